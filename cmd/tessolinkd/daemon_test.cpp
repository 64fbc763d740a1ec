// The daemon as a process: its run and shutdown with real signals, and the real program started as
// root with directories it has to make.
#include "daemon.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "ctl/test_util.h"

namespace tessolink::daemon {
namespace {

using namespace std::chrono_literals;

// A child process whose standard error the test reads. The test process has no other thread when it
// forks, so the child may run ordinary code.
class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (log_ >= 0) ::close(log_);
  }

  // body runs in the child; what it returns is the child's exit status.
  template <typename F>
  void Start(F body) {
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    pid_ = ::fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      ::dup2(p[1], STDERR_FILENO);
      ::_exit(body());
    }
    ::close(p[1]);
    log_ = p[0];
  }

  // Reads the log until it holds text; false when the child ended or the time ran out first.
  bool WaitLog(const std::string& text, std::chrono::milliseconds limit = 20s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (log.find(text) == std::string::npos) {
      if (!readSome(deadline)) return false;
    }
    return true;
  }

  // Reads the log to its end and returns the exit status; -1 when the child still runs after limit
  // (it is killed then) or did not exit normally.
  int Wait(std::chrono::milliseconds limit = 20s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (readSome(deadline)) {
    }
    if (!eof_) return -1;
    int st = 0;
    pid_t got = ::waitpid(pid_, &st, 0);
    pid_ = -1;
    return got > 0 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }

  bool Running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }
  void Signal(int sig) const { ::kill(pid_, sig); }

  std::string log;

 private:
  // False at the end of the stream or at the deadline.
  bool readSome(std::chrono::steady_clock::time_point deadline) {
    if (eof_) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return false;
    pollfd pf{log_, POLLIN, 0};
    int n = ::poll(&pf, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) return true;
    if (n <= 0) return false;
    char buf[4096];
    ssize_t got = ::read(log_, buf, sizeof buf);
    if (got <= 0) {
      eof_ = true;
      return false;
    }
    log.append(buf, static_cast<size_t>(got));
    return true;
  }

  pid_t pid_ = -1;
  int log_ = -1;
  bool eof_ = false;
};

// Where each line appears in the log, in the given order; the first one missing or out of order is
// named.
std::string InOrder(const std::string& log, const std::vector<std::string>& lines) {
  size_t at = 0;
  for (const auto& l : lines) {
    size_t found = log.find(l, at);
    if (found == std::string::npos) return "\"" + l + "\" missing or out of order";
    at = found + l.size();
  }
  return "";
}

// ---- the run and the shutdown

// Run in a child process with the real signal queue; the control server ends when the test writes
// 'e' (with an error) or when the listener is closed, the restore and the closing of the service
// when the test writes to them.
struct RunChild {
  Child child;
  int serverPipe[2] = {-1, -1};
  int restorePipe[2] = {-1, -1};
  int closePipe[2] = {-1, -1};

  void Start() {
    ASSERT_EQ(::pipe2(serverPipe, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(restorePipe, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(closePipe, O_CLOEXEC), 0);
    child.Start([this] {
      ::close(restorePipe[1]);
      ::close(closePipe[1]);
      base::SetLogPrefix("tessolinkd: ");
      auto q = SignalQueue::Install();
      if (!q) return 99;
      // Waits in poll, as the signal queue does: under the thread sanitizer a signal that comes to a
      // thread sitting in read() is handled only once read returns.
      auto wait = [](int fd) {
        pollfd pf{fd, POLLIN, 0};
        while (::poll(&pf, 1, -1) < 0 && errno == EINTR) {
        }
        char c = 0;
        while (::read(fd, &c, 1) < 0 && errno == EINTR) {
        }
        return c;
      };
      RunDeps d;
      d.Serve = [&] { return wait(serverPipe[0]) == 'e' ? base::New("accept: injected failure") : base::Error(); };
      d.Restore = [&] {
        wait(restorePipe[0]);
        return base::Error();
      };
      d.CancelAPI = [] { base::Logf("test: requests cancelled"); };
      d.CloseListener = [&] {
        base::Logf("test: listener closed");
        [[maybe_unused]] auto n = ::write(serverPipe[1], "c", 1);
      };
      d.CloseService = [&] {
        base::Logf("test: service closing");
        wait(closePipe[0]);
        base::Logf("test: service closed");
      };
      d.RemoveSocket = [] { base::Logf("test: socket removed"); };
      base::Logf("test: ready");
      return Run(d, **q);
    });
    ::close(serverPipe[0]);
    ::close(restorePipe[0]);
    ::close(closePipe[0]);
  }
  ~RunChild() {
    for (int fd : {serverPipe[1], restorePipe[1], closePipe[1]})
      if (fd >= 0) ::close(fd);
  }
  void EndServer() { ASSERT_EQ(::write(serverPipe[1], "e", 1), 1); }
  void EndRestore() { ASSERT_EQ(::write(restorePipe[1], "r", 1), 1); }
  void EndClose() { ASSERT_EQ(::write(closePipe[1], "c", 1), 1); }
};

TEST(Run, ShutdownAfterASignalOrTheServersOwnEnd) {
  struct Case {
    const char* name;
    bool serverEnds;         // the control server ends by itself; else a SIGTERM starts the shutdown
    bool restoreEnds;        // the slow restore ends; else a signal comes while the shutdown waits for it
    bool signalDuringClose;  // after the restore: a signal comes while the service closes
    int status;
    std::vector<std::string> inOrder, absent;
  };
  const std::vector<Case> cases = {
      {"server ends by itself, the next signal forces the exit",
       true,
       false,
       false,
       1,
       {"control server stopped: accept: injected failure", "control server exited unexpectedly, shutting down",
        "test: requests cancelled", "test: listener closed", "second signal, forcing exit"},
       {"test: service closing", "shutdown complete", "restore complete"}},
      {"server ends by itself, the shutdown completes",
       true,
       true,
       false,
       1,
       {"control server exited unexpectedly, shutting down", "test: requests cancelled", "test: listener closed",
        "restore complete", "test: service closed", "test: socket removed", "shutdown complete"},
       {"second signal"}},
      {"server ends by itself, a signal while the service closes leaves the status of its end",
       true,
       true,
       true,
       1,
       {"control server exited unexpectedly, shutting down", "restore complete", "test: service closing",
        "second signal, forcing exit", "test: service closed", "test: socket removed", "shutdown complete"},
       {}},
      {"a signal, then a second one forces the exit",
       false,
       false,
       false,
       1,
       {"received terminated, shutting down", "test: requests cancelled", "test: listener closed",
        "second signal, forcing exit"},
       {"test: service closing", "shutdown complete", "control server stopped"}},
      {"a signal, then a second one while the service closes: the close still runs to its end",
       false,
       true,
       true,
       0,
       {"received terminated, shutting down", "test: listener closed", "restore complete", "test: service closing",
        "second signal, forcing exit", "test: service closed", "test: socket removed", "shutdown complete"},
       {"control server stopped"}},
      {"a signal, the shutdown completes",
       false,
       true,
       false,
       0,
       {"received terminated, shutting down", "test: requests cancelled", "test: listener closed",
        "restore complete", "test: service closed", "test: socket removed", "shutdown complete"},
       {"second signal", "control server stopped"}},
  };
  // A child that exited early must fail the write below, not end the test with SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunChild r;
    r.Start();
    ASSERT_TRUE(r.child.WaitLog("test: ready")) << r.child.log;
    if (c.serverEnds)
      r.EndServer();
    else
      r.child.Signal(SIGTERM);
    // The shutdown has begun and waits for the restore, which waits for the test.
    ASSERT_TRUE(r.child.WaitLog("test: listener closed")) << r.child.log;
    ASSERT_TRUE(r.child.Running());
    if (c.restoreEnds) {
      r.EndRestore();
      ASSERT_TRUE(r.child.WaitLog("test: service closing")) << r.child.log;
      if (c.signalDuringClose) {
        r.child.Signal(SIGINT);
        ASSERT_TRUE(r.child.WaitLog("second signal, forcing exit")) << r.child.log;
      }
      r.EndClose();
    } else {
      r.child.Signal(c.serverEnds ? SIGTERM : SIGINT);
    }
    // Without a forced exit the restore would hold the shutdown until the child is killed.
    EXPECT_EQ(r.child.Wait(), c.status) << r.child.log;
    EXPECT_EQ(InOrder(r.child.log, c.inOrder), "") << r.child.log;
    for (const auto& a : c.absent) EXPECT_EQ(r.child.log.find(a), std::string::npos) << a << "\n" << r.child.log;
  }
}

// ---- the real program

#ifdef TL_DAEMON_BINARY

std::string Json(const std::string& line, const char* key) {
  auto j = nlohmann::json::parse(line, nullptr, false);
  if (j.is_discarded() || !j.contains(key)) return "<" + line + ">";
  return j[key].dump();
}

int Mode(const std::string& p, uid_t* uid = nullptr, gid_t* gid = nullptr) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return -1;
  if (uid) *uid = st.st_uid;
  if (gid) *gid = st.st_gid;
  return static_cast<int>(st.st_mode & 07777);
}

// The daemon runs under its own umask of 077 and has to make the state directory and the socket
// directory below directories that do not exist yet. A member of the socket group, as another user,
// still reaches the socket and gets a reply; someone outside the group does not.
TEST(Daemon, GroupMemberReachesASocketBelowMissingDirectories) {
  if (::geteuid() != 0) GTEST_SKIP() << "the daemon runs as root";
  const char* groupName = "nogroup";  // every Debian system has it
  struct group* g = ::getgrnam(groupName);
  ASSERT_NE(g, nullptr);
  const gid_t gid = g->gr_gid;

  char tmpl[] = "/tmp/tl-daemon-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string base = tmpl;
  struct Cleanup {
    std::string dir;
    ~Cleanup() { std::filesystem::remove_all(dir); }
  } cleanup{base};
  ASSERT_EQ(::chmod(base.c_str(), 0755), 0);  // stands in for / : open to everyone
  const std::string stateDir = base + "/var/lib/tessolink";
  const std::string sock = base + "/run/tessolink/ctl.sock";

  // Built before the fork: the child only execs. It gets a network namespace of its own, so nothing the
  // daemon might do to interfaces reaches the machine's.
  std::vector<std::string> args = {"tessolinkd", "-state-dir", stateDir, "-socket", sock, "-group", groupName,
                                   "-iface", fmt::format("tle{}", ::getpid())};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  Child d;
  d.Start([&] {
    ::umask(022);  // what the daemon inherits; it sets its own
    if (::unshare(CLONE_NEWNET) != 0) return 98;
    ::execv(TL_DAEMON_BINARY, argv.data());
    return 97;
  });
  ASSERT_TRUE(d.WaitLog("listening on " + sock)) << d.log;
  ASSERT_TRUE(d.WaitLog("restore complete")) << d.log;

  uid_t uid = 99;
  gid_t dgid = 99;
  for (const std::string& p : {base + "/var", base + "/var/lib", base + "/run"}) {
    EXPECT_EQ(Mode(p, &uid), 0755) << p;
    EXPECT_EQ(uid, 0u) << p;
  }
  EXPECT_EQ(Mode(stateDir), 0700);
  EXPECT_EQ(Mode(base + "/run/tessolink", &uid, &dgid), 0750);
  EXPECT_EQ(dgid, gid);
  EXPECT_EQ(Mode(sock, &uid, &dgid), 0660);
  EXPECT_EQ(dgid, gid);

  std::string reply;
  int err = ctl::testing::RunAs(62121, {gid}, [&] {
    ctl::testing::Client c;
    if (!c.Dial(sock)) return errno;
    reply = c.Ask(R"({"cmd":"status"})");
    return 0;
  });
  EXPECT_EQ(err, 0) << "a member of the group cannot reach the socket: " << std::strerror(err);
  EXPECT_EQ(Json(reply, "ok"), "true") << reply;
  EXPECT_NE(Json(reply, "status").find(R"("owner":"none")"), std::string::npos) << reply;
  err = ctl::testing::RunAs(62122, {}, [&] {
    ctl::testing::Client c;
    return c.Dial(sock) ? 0 : errno;
  });
  EXPECT_EQ(err, EACCES) << "someone outside the group reached the socket";

  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(), 0) << d.log;
  EXPECT_EQ(InOrder(d.log, {"received terminated, shutting down", "shutdown complete"}), "") << d.log;
  EXPECT_EQ(Mode(sock), -1);
}

#endif

}  // namespace
}  // namespace tessolink::daemon
