#pragma once
// The daemon's command line: one flag set, "-name" or "--name", text flags taking "=value" or the next
// argument, boolean flags only "=value". Parsing stops at the first argument that is no flag, at "-",
// or after "--".
#include <string>
#include <vector>

namespace tessolink::daemon {

inline constexpr const char* kVersion = "0.1.0";

struct options {
  std::string stateDir = "/var/lib/tessolink";
  std::string socket = "/run/tessolink/ctl.sock";
  std::string iface = "tl0";
  std::string group = "tessolink";
  bool insecureHTTP = false;
  bool showVersion = false;
  std::string proxy;
  bool proxyGiven = false;
};

struct ParseOutcome {
  enum Kind { kOK, kHelp, kUsageError } kind = kOK;
  // For kHelp: the usage text. For kUsageError: what goes to standard error, the final
  // "tessolinkd: ..." line included.
  std::string out;
};

std::string UsageText();
ParseOutcome parseFlags(const std::vector<std::string>& args, options& opts);

// The PRETTY_NAME of an os-release file, "Linux" when there is none.
std::string osPrettyName(const std::string& path);

}  // namespace tessolink::daemon
