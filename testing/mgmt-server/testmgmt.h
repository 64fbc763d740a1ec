// Reaching the management-server double from a C++ test: its program started on loopback with a CA of
// its own, and the password digests and identity-provider tokens it accepts, worked out here rather than
// by the code under test. Built from outside libraries and the tests' process helper only, none of the
// code under test.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "testnetns.h"

namespace tessolink::testmgmt {

// The double's program, as built beside the tests.
const std::string& Program();

// Starts the program with args (the program itself goes first); its stdout and stderr go to the files
// out and err, emptied first (they may be one file). Dropping the process stops it.
testnetns::Process StartProgram(std::vector<std::string> args, const std::string& out, const std::string& err);

// How long a run of the program is given to end by itself, or after a SIGTERM before it is killed
// (a sanitizer build shuts down slowly).
inline constexpr std::chrono::seconds kExitLimit{20};

// The ports a --port-file names, in --listen order, once the file is there (the program writes it whole);
// none when it has not appeared within the limit.
std::vector<int> WaitForPorts(const std::string& file, std::chrono::milliseconds limit = std::chrono::seconds(10));

// The double as the client's tests use it: a CA in dir/ca, the scenario in dir/scenario.json, an HTTPS
// listener and a plain-HTTP one (where the control interface is reached too) on 127.0.0.1, and the
// program's output in dir/server.log. Stopped when dropped.
class Double {
 public:
  // False, with a test failure recorded that names the step and shows what the program wrote, when a
  // step fails.
  bool Start(const std::string& dir, const std::string& scenario);
  void Stop() { proc_.Stop(kExitLimit); }

  std::string CA() const { return dir_ + "/ca/ca.pem"; }
  int HTTPSPort() const { return httpsPort_; }
  int HTTPPort() const { return httpPort_; }

 private:
  std::string dir_;
  testnetns::Process proc_;
  int httpsPort_ = 0, httpPort_ = 0;
};

// The lower-case hex SHA-512 digest of text: what the client sends for a password and the double keeps.
std::string Sha512Hex(const std::string& text);

// An unsigned ID token ({"alg":"none"}) for subject, of the shape the double reads an identity from.
std::string UnsignedIDToken(const std::string& subject);

}  // namespace tessolink::testmgmt
