#pragma once
// Child processes from an argument vector, never a shell: C locale, the default signal mask and
// dispositions, standard input from /dev/null, standard output and error collected together.
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace tessolink::base {

struct ProcessResult {
  int exitCode = -1;      // exit status, or -1 when ended by a signal
  int termSignal = 0;     // the signal that ended it, else 0
  std::string output;     // standard output and error, interleaved as written
};

struct ProcessOptions {
  // Extra "KEY=value" entries; the child gets PATH and HOME of this process, LC_ALL=C, LANG=C and these.
  std::vector<std::string> env;
  // Output beyond this is dropped (the child still runs to its end).
  size_t maxOutput = 1 << 20;
};

// Runs argv[0] (looked up in PATH when it has no slash) to completion. Fails when the program cannot be
// started or ctx ends (the child is killed then); a non-zero exit is not an error here.
Result<ProcessResult> RunProcess(const Context& ctx, const std::vector<std::string>& argv,
                                 const ProcessOptions& opts = {});

}  // namespace tessolink::base
