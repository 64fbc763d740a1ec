// The built tessolink-app as a user starts it: help, version and usage errors without any display,
// the refusal without a display, a display that cannot be reached, and the self-test on a virtual X
// server (Xvfb) started on a free display number of its own choosing.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace {

std::string readFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/tl-app-program-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() {
    std::string cmd = "rm -rf '" + path_ + "'";
    (void)std::system(cmd.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

struct Result {
  int status = -1;
  std::string out, err;
};

// Starts the program with exactly the environment given (plus PATH), its output in files in dir.
pid_t spawnApp(const std::vector<std::string>& args, std::vector<std::string> env, const std::string& outPath,
               const std::string& errPath) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> argv{TL_APP_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  env.push_back(std::string("PATH=") + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"));
  env.push_back("LC_ALL=C");
  // A sanitizer build of the program needs the options (suppressions, halting) that ctest gave us.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"})
    if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
  std::vector<char*> cenv;
  for (auto& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, TL_APP_BIN, &fa, nullptr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

// Runs the program to its end (killed after the time limit).
Result runApp(const std::vector<std::string>& args, std::vector<std::string> env, int timeoutSec = 90) {
  TempDir dir;
  const std::string outPath = dir.path() + "/out", errPath = dir.path() + "/err";
  const pid_t pid = spawnApp(args, std::move(env), outPath, errPath);
  Result r;
  if (pid < 0) {
    r.err = "spawn failed";
    return r;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSec);
  int st = 0;
  for (;;) {
    const pid_t w = waitpid(pid, &st, WNOHANG);
    if (w == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &st, 0);
      r.err = "killed after the time limit";
      return r;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  r.out = readFile(outPath);
  r.err = readFile(errPath);
  return r;
}

// A virtual X server on the first free display number (it picks and reports it itself, so parallel
// tests never collide). Stopped by the destructor.
class Xvfb {
 public:
  Xvfb() {
    int fds[2];
    if (pipe(fds) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    const std::string fd = std::to_string(fds[1]);
    std::vector<std::string> argv{"Xvfb", "-displayfd", fd, "-screen", "0", "1280x1024x24", "-nolisten", "tcp"};
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    const int rc = posix_spawnp(&pid_, "Xvfb", &fa, nullptr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    if (rc != 0) {
      pid_ = -1;
      close(fds[0]);
      return;
    }
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline && number.find('\n') == std::string::npos) {
      if (poll(&p, 1, 200) > 0) {
        char buf[32];
        const ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        number.append(buf, static_cast<size_t>(n));
      }
    }
    close(fds[0]);
    if (auto nl = number.find('\n'); nl != std::string::npos) display_ = ":" + number.substr(0, nl);
  }
  ~Xvfb() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// A private runtime directory keeps Qt from warning about a missing one.
std::vector<std::string> baseEnv(const TempDir& home) {
  const std::string runtime = home.path() + "/run";
  mkdir(runtime.c_str(), 0700);
  return {"HOME=" + home.path(), "XDG_RUNTIME_DIR=" + runtime, "XDG_CONFIG_HOME=" + home.path() + "/config"};
}

TEST(Program, HelpVersionAndUsageNeedNoDisplay) {
  TempDir home;
  auto env = baseEnv(home);
  auto help = runApp({"--help"}, env);
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("usage: tessolink-app [--socket PATH | --demo]", 0), 0u) << help.out;
  EXPECT_NE(help.out.find("\nexit codes: 0 success, 1 error, 2 usage error\n"), std::string::npos);
  EXPECT_EQ(help.err, "");

  auto version = runApp({"--version"}, env);
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "tessolink-app 0.1.0\n");
  EXPECT_EQ(version.err, "");

  auto usage = runApp({"--demo", "--socket", "/tmp/x.sock"}, env);
  EXPECT_EQ(usage.status, 2);
  EXPECT_EQ(usage.out, "");
  EXPECT_EQ(usage.err, "tessolink-app: --demo and --socket are mutually exclusive\n" + help.out);
}

TEST(Program, NoDisplay) {
  TempDir home;
  for (const auto& args : std::vector<std::vector<std::string>>{{"--selftest"}, {"--demo"}, {}}) {
    auto r = runApp(args, baseEnv(home));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "tessolink-app: no display found (neither DISPLAY nor WAYLAND_DISPLAY is set)\n");
  }
}

TEST(Program, DisplayThatCannotBeReached) {
  TempDir home;
  auto env = baseEnv(home);
  env.push_back("DISPLAY=:64999");  // no server there
  for (const auto& args : std::vector<std::vector<std::string>>{{"--selftest"}, {"--demo"}}) {
    auto r = runApp(args, env);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "tessolink-app: cannot open a window: could not connect to display :64999\n");
  }
}

TEST(Program, SelfTestUnderXvfb) {
  Xvfb x;
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  TempDir home;
  auto env = baseEnv(home);
  env.push_back("DISPLAY=" + x.display());
  auto r = runApp({"--selftest"}, env);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(std::regex_match(
      r.out, std::regex(R"(selftest: ok \(window 480x820, [0-9]+ colours, phase 1, daemon reachable true\)\n)")))
      << r.out;
  // Demo mode saves nothing.
  struct stat st;
  EXPECT_NE(stat((home.path() + "/config/tessolink").c_str(), &st), 0);
}

// The window mode opens its window and keeps running (the start-up watchdog stays quiet) until the
// window goes away; here the process is ended from outside.
TEST(Program, DemoWindowKeepsRunning) {
  Xvfb x;
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  TempDir home;
  auto env = baseEnv(home);
  env.push_back("DISPLAY=" + x.display());
  const pid_t pid = spawnApp({"--demo"}, env, home.path() + "/out", home.path() + "/err");
  ASSERT_GT(pid, 0);
  std::this_thread::sleep_for(std::chrono::seconds(4));
  int st = 0;
  const pid_t w = waitpid(pid, &st, WNOHANG);
  EXPECT_EQ(w, 0) << "ended early: " << readFile(home.path() + "/err");
  kill(pid, SIGKILL);
  waitpid(pid, &st, 0);
  EXPECT_EQ(readFile(home.path() + "/out"), "");
  EXPECT_EQ(readFile(home.path() + "/err").find("tessolink-app:"), std::string::npos)
      << readFile(home.path() + "/err");
}

// The screenshot mode needs no display and lists every file it wrote, in writing order.
TEST(Program, ScreenshotsWithoutADisplay) {
  TempDir home;
  const std::string dir = home.path() + "/shots/new";
  auto r = runApp({"--screenshots", dir}, baseEnv(home), 600);
  if (r.status == 1 && r.err == "tessolink-app: screenshots: not built\n") GTEST_SKIP() << "no generator in this build";
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines;
  std::stringstream ss(r.out);
  for (std::string line; std::getline(ss, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 48u) << r.out;
  EXPECT_EQ(lines.front(), dir + "/01-domain-480x820.png");
  EXPECT_EQ(lines[24], dir + "/01-domain-400x640.png");
  EXPECT_EQ(lines.back(), dir + "/24-privacy-notice-400x640.png");
  for (const auto& l : lines) {
    struct stat st;
    EXPECT_EQ(stat(l.c_str(), &st), 0) << l;
  }
}

}  // namespace
