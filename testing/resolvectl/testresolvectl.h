// Reaching the resolvectl stand-in from a test: the code under test hands its child processes only PATH
// and HOME, so the name of the call log travels in a wrapper script that the test puts first on PATH.
#pragma once

#include <string>

namespace tessolink::testresolvectl {

// Writes dir/resolvectl, which runs the stand-in with its calls logged to log; false when it cannot.
bool WriteWrapper(const std::string& dir, const std::string& log);

// The calls logged so far, one line each (the arguments quoted); empty when there were none.
std::string ReadLog(const std::string& log);

}  // namespace tessolink::testresolvectl
