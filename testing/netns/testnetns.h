// What the network-namespace tests share: joining a namespace that `ip netns add` made, running a test
// body in a child inside one, and background processes that are killed when dropped.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace tessolink::testnetns {

// Moves the calling thread into the named namespace; false (with errno set) when that fails.
bool JoinNetns(const std::string& name);

// Switches the calling thread into a named namespace for its lifetime.
class InNetns {
 public:
  explicit InNetns(const std::string& name);
  ~InNetns();
  InNetns(const InNetns&) = delete;
  InNetns& operator=(const InNetns&) = delete;
  bool ok() const { return ok_; }

 private:
  int self_ = -1;
  bool ok_ = false;
};

// Asks cond every 50 ms until it holds or the timeout has passed, then once more.
bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout);

struct ChildOptions {
  std::string path = {};  // put in front of the child's PATH when not empty
  std::chrono::milliseconds timeout = std::chrono::seconds(60);
};

// Runs body in a forked child that has joined the named namespace, so that nothing it does touches the
// machine's own interfaces; call it before the test starts a thread, since threads do not cross a fork.
// The child's gtest failures are printed by the child and count for the calling test through its exit
// status. A child still running at the timeout is killed (what it made in the namespace goes when the
// namespace is removed) and fails the test.
void RunInNetns(const std::string& name, const std::function<void()>& body, const ChildOptions& options = {});

// A background process in a process group of its own, killed (SIGTERM, then SIGKILL to the group) when
// dropped. env entries are "NAME=value" added to the child's environment; quiet sends its standard
// streams to /dev/null.
class Process {
 public:
  Process() = default;
  explicit Process(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                   bool quiet = false);
  // The same, with its standard output and error in the files out and err, emptied first (they may be
  // one file: both are appended to).
  static Process Logged(const std::vector<std::string>& argv, const std::string& out, const std::string& err);
  Process(Process&& o) noexcept : pid_(o.pid_) { o.pid_ = -1; }
  Process& operator=(Process&& o) noexcept;
  ~Process() { Stop(); }
  // Returns the exit status, or -1 when it had to be killed.
  int Stop(std::chrono::milliseconds grace = std::chrono::milliseconds(3000));
  // Waits for it to exit by itself; -2 on timeout.
  int Wait(std::chrono::milliseconds timeout);
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

}  // namespace tessolink::testnetns
