// The built tessolink program on a real pseudo-terminal, talking to a stand-in daemon on a unix socket
// that this test serves: the password prompt switches echo off, and echo comes back after the line is
// read, and also when SIGINT (typed as Ctrl-C) or SIGTERM arrives at the prompt.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/fd.h"
#include "proto/codec.h"

namespace {

using namespace std::chrono_literals;
using tessolink::base::UniqueFd;

// Hang guard only: every wait below normally ends within milliseconds.
constexpr auto kGuard = 30s;

// Reads the flag from the terminal itself, whose settings the program changes. t starts zeroed, so
// a failed tcgetattr marks the test failed and reports echo as off.
bool echoOn(int fd) {
  struct termios t {};
  EXPECT_EQ(::tcgetattr(fd, &t), 0);
  return (t.c_lflag & ECHO) != 0;
}

// A stand-in daemon: answers each request line with the reply that `answer` gives, one line per
// connection, and records the requests together with the echo flag of the terminal ttyFd (when not -1)
// at their arrival.
class FakeDaemon {
 public:
  // One request as it arrived. cmd is "?" when the line could not be decoded, and echoWasOn is
  // false whenever the daemon was given no terminal.
  struct Seen {
    std::string cmd, data;
    bool echoWasOn;
  };

  // The thread starts last, after bind, listen and pipe2 have all succeeded, so it works on fully
  // built members and a client can connect as soon as the constructor returns. If a step fails, no
  // thread runs and ok() tells the test.
  FakeDaemon(std::string path, int ttyFd, std::function<std::string(const std::string& cmd)> answer)
      : path_(std::move(path)), tty_(ttyFd), answer_(std::move(answer)) {
    listen_ = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    struct sockaddr_un sa {};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path_.c_str());
    ok_ = listen_.valid() && ::bind(listen_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
          ::listen(listen_.get(), 16) == 0 && ::pipe2(stop_, O_CLOEXEC) == 0;
    if (ok_) thread_ = std::thread([this] { serve(); });
  }
  ~FakeDaemon() {
    // The byte wakes the poll in serve. The join comes before the descriptors are closed, since
    // the thread still uses them, and unlinking the path lets the next FakeDaemon of the same test
    // bind it again.
    if (thread_.joinable()) {
      char b = 'q';
      [[maybe_unused]] ssize_t n = ::write(stop_[1], &b, 1);
      thread_.join();
    }
    if (ok_) {
      ::close(stop_[0]);
      ::close(stop_[1]);
    }
    ::unlink(path_.c_str());
  }
  bool ok() const { return ok_; }
  std::vector<Seen> seen() {
    // serve may still append from its own thread, so the list is copied under the lock.
    std::scoped_lock lk(mu_);
    return seen_;
  }

 private:
  void serve() {
    while (true) {
      struct pollfd p[2] = {{listen_.get(), POLLIN, 0}, {stop_[0], POLLIN, 0}};
      // Waits without a time limit for a connection or the stop byte; an interrupted poll starts
      // over. The stop pipe is looked at first, so a connection still pending does not hold up the
      // end.
      if (::poll(p, 2, -1) < 0) continue;
      if (p[1].revents) return;
      UniqueFd c(::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!c.valid()) continue;
      std::string line;
      char buf[4096];
      bool gotLine = false;
      while (!gotLine) {
        ssize_t n = ::read(c.get(), buf, sizeof buf);
        if (n <= 0) break;  // the reachability probe closes without a byte
        line.append(buf, static_cast<size_t>(n));
        gotLine = line.find('\n') != std::string::npos;
      }
      // A connection closed before a full line is neither recorded nor answered, which is why the
      // tests can expect exactly one entry per command.
      if (!gotLine) continue;
      line.resize(line.find('\n'));
      auto req = tessolink::proto::DecodeRequest(line);
      std::string cmd = req ? req->cmd : "?";
      {
        std::scoped_lock lk(mu_);
        // Recorded before the reply is written, so once the program has ended on that reply the
        // entry is sure to be there.
        seen_.push_back({cmd, req ? req->data.text : "", tty_ >= 0 && echoOn(tty_)});
      }
      std::string reply = answer_(cmd) + "\n";
      [[maybe_unused]] ssize_t n = ::write(c.get(), reply.data(), reply.size());
    }
  }

  std::string path_;
  int tty_;
  std::function<std::string(const std::string&)> answer_;
  UniqueFd listen_;
  int stop_[2] = {-1, -1};
  bool ok_ = false;
  std::thread thread_;
  std::mutex mu_;
  std::vector<Seen> seen_;
};

// tessolink started on a fresh pseudo-terminal as its controlling terminal (standard input, output and
// error), in a session of its own so that Ctrl-C typed on the terminal reaches it.
class PtyRun {
 public:
  // When openpty or fork fails, pid_ is not positive and ok() is false. The parent keeps its own
  // slave descriptor open, so the terminal's settings can still be read after the program has
  // ended.
  explicit PtyRun(const std::vector<std::string>& args) {
    int m = -1, s = -1;
    if (::openpty(&m, &s, nullptr, nullptr, nullptr) != 0) return;
    master_ = UniqueFd(m);
    slave_ = UniqueFd(s);
    // Everything the child needs is made before the fork: it only calls async-signal-safe functions.
    std::string bin = TL_TESSOLINK_BIN;
    // argv points into bin and copy, so neither may be changed or destroyed between filling argv
    // and the execv in the child.
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    argv.push_back(bin.data());
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setsid();
      ::ioctl(s, TIOCSCTTY, 0);
      ::dup2(s, 0);
      ::dup2(s, 1);
      ::dup2(s, 2);
      // With s at 0, 1 or 2 the descriptor is itself one of the standard streams and must stay
      // open.
      if (s > 2) ::close(s);
      ::close(m);
      ::execv(bin.c_str(), argv.data());
      ::_exit(127);
    }
  }
  ~PtyRun() {
    // Ends a program that a failed assertion left waiting at its prompt. After a successful
    // waitpid the process id may belong to another process, so a reaped program is not signalled.
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool ok() const { return pid_ > 0 && master_.valid(); }
  int slave() const { return slave_.get(); }
  pid_t pid() const { return pid_; }

  // Reads the terminal until text has appeared (true) or the guard time passed or the terminal closed.
  bool waitFor(const std::string& text) {
    auto deadline = std::chrono::steady_clock::now() + kGuard;
    // Searches all output collected so far, so text that came earlier matches at once. Waiting
    // twice for the same prompt would not wait the second time.
    while (output_.find(text) == std::string::npos) {
      if (!readSome(deadline)) return false;
    }
    return true;
  }
  // ASSERT_EQ leaves only this method: a short write marks the test failed, but the caller carries
  // on.
  void type(const std::string& s) { ASSERT_EQ(::write(master_.get(), s.data(), s.size()), (ssize_t)s.size()); }

  // Waits for the program to end, collecting the rest of its output; the raw wait status.
  int wait() {
    int st = 0;
    auto deadline = std::chrono::steady_clock::now() + kGuard;
    while (std::chrono::steady_clock::now() < deadline) {
      // Checks without blocking and reads in between, since a program that fills the terminal's
      // buffer would block in write and never end.
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        reaped_ = true;
        break;
      }
      readSome(std::chrono::steady_clock::now() + 50ms);
    }
    // What it wrote last is still in the terminal's buffer.
    while (readSome(std::chrono::steady_clock::now() + 100ms)) {
    }
    // -1 means the program had not ended within the guard time. On Linux it satisfies neither
    // WIFEXITED nor WIFSIGNALED, so the assertions of the tests fail on it.
    return reaped_ ? st : -1;
  }
  const std::string& output() const { return output_; }

 private:
  // One poll and at most one read. False stands for a passed deadline, a failed poll and a closed
  // terminal alike, and less than a millisecond left counts as a passed deadline.
  bool readSome(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    struct pollfd p {master_.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[1024];
    ssize_t n = ::read(master_.get(), buf, sizeof buf);
    if (n <= 0) return false;
    output_.append(buf, static_cast<size_t>(n));
    return true;
  }

  UniqueFd master_, slave_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::string output_;
};

// The directory carries the process id, so test processes running at the same time do not share a
// socket path.
class PtyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("tl-cli-pty-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    socket_ = (dir_ / "ctl.sock").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  static std::string answer(const std::string& cmd) {
    // The program decodes the login outcome from the reply's data, so login needs more than a bare
    // ok.
    if (cmd == "login") return R"({"ok":true,"data":{"username":"alice","reset_required":false}})";
    return R"({"ok":true})";
  }

  std::filesystem::path dir_;
  std::string socket_;
};

// The program starts before the daemon because FakeDaemon needs its terminal. That works since a
// login with domain and username given contacts the daemon only after the password is read. Locals
// are destroyed in reverse order, so the daemon's thread has stopped before the slave descriptor
// it reads is closed.
TEST_F(PtyTest, LoginPasswordIsReadWithEchoOffAndEchoComesBack) {
  PtyRun run({"--socket", socket_, "login", "--domain", "vpn.example", "--username", "alice"});
  ASSERT_TRUE(run.ok());
  FakeDaemon daemon(socket_, run.slave(), answer);
  ASSERT_TRUE(daemon.ok());
  ASSERT_TRUE(echoOn(run.slave()));

  ASSERT_TRUE(run.waitFor("Password: ")) << run.output();
  // Checked as soon as the prompt is seen, so the program has to switch echo off before it prints
  // the prompt.
  EXPECT_FALSE(echoOn(run.slave())) << "echo must be off while the password is typed";
  run.type("hunter2 x\n");
  int st = run.wait();
  ASSERT_TRUE(WIFEXITED(st)) << st;
  EXPECT_EQ(WEXITSTATUS(st), 0) << run.output();
  EXPECT_TRUE(echoOn(run.slave()));

  EXPECT_EQ(run.output().find("hunter2"), std::string::npos) << run.output();
  // The terminal turns each newline the program writes into \r\n.
  EXPECT_NE(run.output().find("Password: \r\nsigned in as alice\r\n"), std::string::npos) << run.output();

  auto seen = daemon.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].cmd, "login");
  EXPECT_TRUE(seen[0].echoWasOn) << "echo is back before the request goes out";
  tessolink::proto::LoginData sent;
  ASSERT_FALSE(tessolink::proto::DecodeData(seen[0].data, sent));
  EXPECT_EQ(sent.domain, "vpn.example");
  EXPECT_EQ(sent.username, "alice");
  EXPECT_EQ(sent.password, "hunter2 x");
}

TEST_F(PtyTest, PasswdPromptsThreeTimesWithoutEcho) {
  PtyRun run({"--socket", socket_, "passwd"});
  ASSERT_TRUE(run.ok());
  FakeDaemon daemon(socket_, run.slave(), answer);
  ASSERT_TRUE(daemon.ok());
  for (const auto& [prompt, typed] : {std::pair{"Current password: ", "old-one\n"},
                                      std::pair{"New password: ", "new-one\n"},
                                      std::pair{"Repeat new password: ", "new-one\n"}}) {
    // The capital N keeps "New password: " from matching inside "Repeat new password: ", so each
    // wait sees its own prompt. Typing ahead of a prompt could meet a terminal with echo still on.
    ASSERT_TRUE(run.waitFor(prompt)) << run.output();
    EXPECT_FALSE(echoOn(run.slave())) << prompt;
    run.type(typed);
  }
  int st = run.wait();
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0) << run.output();
  EXPECT_TRUE(echoOn(run.slave()));
  // Both passwords end in "-one", so a single search covers all three entries.
  EXPECT_EQ(run.output().find("-one"), std::string::npos) << run.output();
  auto seen = daemon.seen();
  // Three prompts but one request: the repeated password is compared in the program and not sent.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].cmd, "change-password");
  EXPECT_EQ(seen[0].data, R"({"old":"old-one","new":"new-one"})");
}

TEST_F(PtyTest, SignalAtThePromptRestoresEchoAndEndsTheProgram) {
  struct Case {
    const char* name;
    int sig;
    bool typed;  // Ctrl-C on the terminal rather than kill()
  };
  for (const Case& c : {Case{"ctrl-c", SIGINT, true}, Case{"sigint", SIGINT, false}, Case{"sigterm", SIGTERM, false}}) {
    SCOPED_TRACE(c.name);
    PtyRun run({"--socket", socket_, "login", "--domain", "d", "--username", "u"});
    ASSERT_TRUE(run.ok());
    FakeDaemon daemon(socket_, run.slave(), answer);
    ASSERT_TRUE(daemon.ok());
    ASSERT_TRUE(run.waitFor("Password: ")) << run.output();
    ASSERT_FALSE(echoOn(run.slave()));
    run.type("half-typed");
    if (c.typed) {
      // Byte 3 is the terminal's default interrupt character, which it turns into SIGINT for the
      // foreground process group. This case therefore also needs signal keys to stay enabled while
      // echo is off.
      run.type("\x03");
    } else {
      ::kill(run.pid(), c.sig);
    }
    int st = run.wait();
    // An ordinary exit status is not enough: the program has to put echo back and then die of the
    // signal itself, so that its parent can see which signal ended it.
    ASSERT_TRUE(WIFSIGNALED(st)) << st << " " << run.output();
    EXPECT_EQ(WTERMSIG(st), c.sig);
    EXPECT_TRUE(echoOn(run.slave()));
    EXPECT_TRUE(daemon.seen().empty());
    EXPECT_EQ(run.output().find("half-typed"), std::string::npos) << run.output();
  }
}

}  // namespace

namespace {

// The whole program over a real socket: the control client's outcomes reach the right text and status.
TEST_F(PtyTest, RepliesAndFailuresOverTheRealSocket) {
  std::string cfg = (dir_ / "cfg.json").string();
  {
    FILE* f = std::fopen(cfg.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("{ \"server\" : \"vpn.example\",\n  \"tags\": [ \"<a>\" ] }\n", f);
    std::fclose(f);
  }
  std::string notSocket = (dir_ / "plain-file").string();
  std::filesystem::copy_file(cfg, notSocket);
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string reply;  // empty: no daemon at all
    int exit;
    // Needs to occur only somewhere in the terminal's output, so a case may give just the start of
    // a message.
    std::string output;
    std::string sentData = {};
  };
  const std::vector<Case> cases = {
      {"no daemon", {"--socket", (dir_ / "missing.sock").string(), "status"}, "", 3,
       "tessolink: cannot reach the daemon at " + (dir_ / "missing.sock").string() +
           " (dial unix " + (dir_ / "missing.sock").string() + ": no such file or directory)\r\n" +
           "Start it with: systemctl start tessolinkd (or run tessolinkd as root)\r\n"},
      {"not a socket", {"--socket", notSocket, "up"}, "", 3, "tessolink: cannot reach the daemon at " + notSocket},
      {"wire code", {"--socket", socket_, "down"}, R"({"ok":false,"error":"not_owner","status":{"state":"STARTED"}})",
       1, "tessolink: only the user who connected (or root) can disconnect\r\n"},
      {"daemon text", {"--socket", socket_, "connect"}, R"({"ok":false,"error":"unknown command"})", 1,
       "tessolink: unknown command\r\n"},
      {"status", {"--socket", socket_, "status"},
       R"({"ok":true,"status":{"state":"STOPPED","health":"NOT_STARTED","peers":null,"owner":"none","gateways":[]}})",
       0, "State:   STOPPED\r\nHealth:  NOT_STARTED\r\n"},
      {"malformed", {"--socket", socket_, "status"}, "this is no JSON", 1, "tessolink: malformed response\r\n"},
      {"whoami json", {"--socket", socket_, "whoami", "--json"},
       R"({"ok":true,"data":{"signed_in":true,"username":"a","domain":"https://d","reset_required":false}})", 0,
       "{\"signed_in\":true,\"username\":\"a\",\"domain\":\"https://d\",\"reset_required\":false}\r\n"},
      {"config import", {"--socket", socket_, "config", "import", cfg}, R"({"ok":true,"status":{}})", 0,
       "config imported\r\n", R"({"server":"vpn.example","tags":["\u003ca\u003e"]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Here the daemon has to listen before the program starts, as these commands connect without
    // waiting for input. No terminal exists yet at that point, hence the -1.
    std::unique_ptr<FakeDaemon> daemon;
    if (!c.reply.empty()) {
      daemon = std::make_unique<FakeDaemon>(socket_, -1, [&c](const std::string&) { return c.reply; });
      ASSERT_TRUE(daemon->ok());
    }
    PtyRun run(c.args);
    ASSERT_TRUE(run.ok());
    int st = run.wait();
    ASSERT_TRUE(WIFEXITED(st)) << st;
    EXPECT_EQ(WEXITSTATUS(st), c.exit) << run.output();
    EXPECT_NE(run.output().find(c.output), std::string::npos) << run.output();
    if (daemon && !c.sentData.empty()) {
      auto seen = daemon->seen();
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_EQ(seen[0].data, c.sentData);
    }
  }
}

}  // namespace
