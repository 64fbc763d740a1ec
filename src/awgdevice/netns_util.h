// Test helpers of the device's namespace tests: each fixture makes its own uniquely named
// namespaces and veth pair and removes them again, and runs commands without a shell. Joining a
// namespace, waiting and background processes come from the helpers all namespace tests share.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testnetns.h"

namespace tessolink::awgdevice::testns {

using testnetns::InNetns;
using testnetns::Process;
using testnetns::WaitFor;

// Runs argv, returns its exit status; its standard output goes to *out when given.
inline int RunCmd(const std::vector<std::string>& argv, std::string* out = nullptr, bool quiet = false,
                  bool merge_stderr = false) {
  int pipefd[2];
  if (pipe(pipefd) < 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(pipefd[1], 1);
    if (merge_stderr) dup2(pipefd[1], 2);
    if (quiet) {
      int dn = open("/dev/null", O_WRONLY);
      dup2(dn, 2);
    }
    close(pipefd[0]);
    close(pipefd[1]);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    setenv("LC_ALL", "C", 1);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(pipefd[1]);
  std::string buf;
  char tmp[4096];
  long n;
  while ((n = read(pipefd[0], tmp, sizeof tmp)) > 0) buf.append(tmp, static_cast<size_t>(n));
  close(pipefd[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (out) *out = buf;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline void MustRun(const std::vector<std::string>& argv) {
  std::string out;
  int rc = RunCmd(argv, &out);
  std::string cmd;
  for (auto& a : argv) cmd += a + " ";
  ASSERT_EQ(rc, 0) << cmd << out;
}

inline bool FileExists(const std::string& p) {
  struct stat st{};
  return stat(p.c_str(), &st) == 0;
}

// Two namespaces joined by a veth pair: A has 172.31.<n>.1/24, B has 172.31.<n>.2/24.
class TwoNamespaces : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    tag_ = std::to_string(getpid() % 100000) + std::to_string(counter_++);
    a = "awga" + tag_;
    b = "awgb" + tag_;
    MustRun({"ip", "netns", "add", a});
    MustRun({"ip", "netns", "add", b});
    MustRun({"ip", "link", "add", "va" + tag_, "netns", a, "type", "veth", "peer", "name", "vb" + tag_, "netns", b});
    MustRun({"ip", "-n", a, "addr", "add", "172.31.0.1/24", "dev", "va" + tag_});
    MustRun({"ip", "-n", b, "addr", "add", "172.31.0.2/24", "dev", "vb" + tag_});
    for (auto* ns : {&a, &b}) {
      MustRun({"ip", "-n", *ns, "link", "set", "lo", "up"});
      MustRun({"ip", "-n", *ns, "link", "set", (ns == &a ? "va" : "vb") + tag_, "up"});
    }
  }
  void TearDown() override {
    if (a.empty()) return;
    RunCmd({"ip", "netns", "del", a}, nullptr, true);
    RunCmd({"ip", "netns", "del", b}, nullptr, true);
  }

  std::vector<std::string> In(const std::string& ns, std::vector<std::string> argv) {
    std::vector<std::string> r = {"ip", "netns", "exec", ns};
    r.insert(r.end(), argv.begin(), argv.end());
    return r;
  }
  bool Ping(const std::string& ns, const std::string& addr, int count = 3) {
    return RunCmd(In(ns, {"ping", "-c", std::to_string(count), "-i", "0.2", "-W", "2", addr}), nullptr, true) == 0;
  }
  // Pings until one answer comes back or the timeout passes.
  bool PingWithin(const std::string& ns, const std::string& addr, std::chrono::milliseconds timeout) {
    return WaitFor([&] { return RunCmd(In(ns, {"ping", "-c", "1", "-W", "1", addr}), nullptr, true) == 0; }, timeout);
  }
  std::string Iface(const std::string& side) { return "awg" + side + tag_; }

  std::string tag_, a, b;
  static inline int counter_ = 0;
};

// Writes text to a new temporary file readable only by us and returns its path.
inline std::string TempFile(const std::string& text) {
  char path[] = "/tmp/awgtestXXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return "";
  (void)!write(fd, text.data(), text.size());
  close(fd);
  return path;
}

// A 32-byte key in the base64 form wg reads and writes.
std::string Base64(const uint8_t* key);

// Sends `bytes` random bytes over TCP from namespace `from` to addr:port served in
// namespace `to`; true when the receiver got exactly those bytes.
bool TcpTransfer(const std::string& from, const std::string& to, const std::string& addr, int port, size_t bytes);

}  // namespace tessolink::awgdevice::testns
