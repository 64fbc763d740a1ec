#include "testnetns.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <thread>

namespace tessolink::testnetns {

bool JoinNetns(const std::string& name) {
  int fd = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = setns(fd, CLONE_NEWNET) == 0;
  const int err = errno;
  close(fd);
  errno = err;
  return ok;
}

InNetns::InNetns(const std::string& name) {
  self_ = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  ok_ = JoinNetns(name);
}

InNetns::~InNetns() {
  if (self_ >= 0) {
    (void)setns(self_, CLONE_NEWNET);
    close(self_);
  }
}

bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return cond();
}

namespace {

[[noreturn]] void ChildMain(const std::string& name, const std::function<void()>& body, const ChildOptions& options) {
  if (!JoinNetns(name)) {
    std::fprintf(stderr, "join network namespace %s: %s\n", name.c_str(), std::strerror(errno));
    _exit(3);
  }
  if (!options.path.empty()) {
    const char* old = std::getenv("PATH");
    setenv("PATH", (old && *old ? options.path + ":" + old : options.path).c_str(), 1);
  }
  // An exception must end the child here: caught by gtest instead, the child would go on to run the
  // rest of the suite inside the namespace.
  try {
    body();
  } catch (const std::exception& e) {
    ADD_FAILURE() << "exception inside namespace " << name << ": " << e.what();
  } catch (...) {
    ADD_FAILURE() << "exception inside namespace " << name;
  }
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(::testing::Test::HasFailure() ? 1 : 0);
}

}  // namespace

void RunInNetns(const std::string& name, const std::function<void()>& body, const ChildOptions& options) {
  std::fflush(stdout);  // or the child writes out the parent's buffered output a second time
  std::fflush(stderr);
  pid_t pid = fork();
  ASSERT_GE(pid, 0) << std::strerror(errno);
  if (pid == 0) ChildMain(name, body, options);
  int status = 0;
  if (!WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, options.timeout)) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    FAIL() << "the child in namespace " << name << " did not finish within " << options.timeout.count() << " ms";
  }
  ASSERT_TRUE(WIFEXITED(status)) << "the child in namespace " << name << " ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "failures inside namespace " << name << " (see above)";
}

namespace {

// Forks the process of argv in a group of its own; in the child, streams runs before the exec (only
// calls that are safe after a fork).
pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const std::function<void()>& streams) {
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    streams();
    for (auto& e : env) putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  return pid;
}

}  // namespace

Process::Process(const std::vector<std::string>& argv, const std::vector<std::string>& env, bool quiet) {
  pid_ = Spawn(argv, env, [quiet] {
    if (!quiet) return;
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
  });
}

Process Process::Logged(const std::vector<std::string>& argv, const std::string& out, const std::string& err) {
  Process p;
  p.pid_ = Spawn(argv, {}, [&] {
    constexpr int kFlags = O_WRONLY | O_CREAT | O_TRUNC | O_APPEND;
    dup2(open(out.c_str(), kFlags, 0600), 1);
    dup2(open(err.c_str(), kFlags, 0600), 2);
  });
  return p;
}

Process& Process::operator=(Process&& o) noexcept {
  Stop();
  pid_ = o.pid_;
  o.pid_ = -1;
  return *this;
}

int Process::Stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return -1;
  kill(pid_, SIGTERM);
  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + grace;
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(-pid_, SIGKILL);
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      pid_ = -1;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int Process::Wait(std::chrono::milliseconds timeout) {
  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) return -2;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace tessolink::testnetns
