// The namespace helpers against a namespace of the test's own. What a child reports is checked by
// running this binary again on one of the DISABLED_ cases below, since a failure inside the child is
// meant to fail the test that called it.
#include "testnetns.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tessolink::testnetns {
namespace {
using namespace std::chrono_literals;

constexpr const char* kNetnsEnv = "TL_TESTNETNS_NAME";

struct Outcome {
  int status = -1;  // exit status, -1 when it ended by a signal
  std::string output;
};

// Runs argv with extra environment entries, standard output and error together.
Outcome RunCapture(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    close(fds[0]);
    close(fds[1]);
    for (const auto& e : env) putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(fds[1]);
  Outcome r;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) r.output.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

ino_t NetnsInode(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Gone, or a zombie that nobody has reaped yet.
bool Dead(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(f, stat)) return true;
  size_t paren = stat.rfind(')');
  return paren != std::string::npos && stat.compare(paren, 3, ") Z") == 0;
}

size_t Count(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

class Netns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* name = std::getenv(kNetnsEnv)) {  // a case run by RunCase below
      name_ = name;
      return;
    }
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    name_ = "tl-tnetns-" + std::to_string(getpid()) + "-" + std::to_string(counter_++);
    ASSERT_EQ(RunCapture({"ip", "netns", "add", name_}).status, 0) << "cannot create " << name_;
    created_ = true;
  }
  void TearDown() override {
    if (created_) RunCapture({"ip", "netns", "del", name_});
  }

  // Runs one DISABLED_ case of this binary against our namespace.
  Outcome RunCase(const std::string& name) {
    return RunCapture({"/proc/self/exe", "--gtest_also_run_disabled_tests", "--gtest_filter=NetnsCase." + name},
                      {std::string(kNetnsEnv) + "=" + name_});
  }

  std::string name_;
  bool created_ = false;
  static inline int counter_ = 0;
};

TEST_F(Netns, BodyRunsInsideWithPathPrefixed) {
  const ino_t inside = NetnsInode("/run/netns/" + name_);
  const ino_t outside = NetnsInode("/proc/self/ns/net");
  ASSERT_NE(inside, 0u);
  ASSERT_NE(inside, outside);
  const std::string marker = "/tmp/tl-tnetns-ran-" + std::to_string(getpid());
  unlink(marker.c_str());
  RunInNetns(name_, [&] {
    EXPECT_EQ(NetnsInode("/proc/self/ns/net"), inside);
    const std::string path = std::getenv("PATH");
    EXPECT_EQ(path.rfind("/opt/tl-first:", 0), 0u) << path;
    EXPECT_GT(path.size(), std::string("/opt/tl-first:").size()) << "the old PATH is kept behind it";
    std::ofstream(marker) << "ran";
  }, {.path = "/opt/tl-first"});
  EXPECT_EQ(NetnsInode("/proc/self/ns/net"), outside);
  EXPECT_TRUE(std::ifstream(marker).good()) << "the body did not run";
  unlink(marker.c_str());
}

// The cases RunCase starts; each ends the run it is in as a failure.
class NetnsCase : public Netns {};

TEST_F(NetnsCase, DISABLED_FailingBody) {
  RunInNetns(name_, [] { ADD_FAILURE() << "failure-marker"; });
}
TEST_F(NetnsCase, DISABLED_HangingBody) {
  RunInNetns(name_, [] { pause(); }, {.timeout = 300ms});
}
TEST_F(NetnsCase, DISABLED_ThrowingBody) {
  RunInNetns(name_, [] { throw std::runtime_error("throw-marker"); });
}
TEST_F(NetnsCase, DISABLED_MissingNamespace) {
  RunInNetns(name_ + "-missing", [] {});
}

TEST_F(Netns, ChildFailuresFailTheCallingTest) {
  struct Case {
    const char* name;
    std::vector<std::string> want;
  } cases[] = {
      {"DISABLED_FailingBody", {"failure-marker", "failures inside namespace " + name_}},
      {"DISABLED_HangingBody", {"the child in namespace " + name_ + " did not finish within 300 ms"}},
      {"DISABLED_ThrowingBody",
       {"exception inside namespace " + name_ + ": throw-marker", "failures inside namespace " + name_}},
      {"DISABLED_MissingNamespace", {"join network namespace " + name_ + "-missing: No such file or directory"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome r = RunCase(c.name);
    EXPECT_EQ(r.status, 1) << r.output;
    for (const auto& w : c.want) EXPECT_NE(r.output.find(w), std::string::npos) << w << " in\n" << r.output;
    // Only the parent finished the run: a child that got back into the test runner would report too.
    EXPECT_EQ(Count(r.output, "[==========] 1 test from 1 test suite ran."), 1u) << r.output;
    EXPECT_EQ(Count(r.output, "[  FAILED  ] NetnsCase." + std::string(c.name) + " ("), 1u) << r.output;
  }
}

TEST_F(Netns, InNetnsSwitchesTheThreadAndBack) {
  const ino_t outside = NetnsInode("/proc/thread-self/ns/net");
  {
    InNetns in(name_);
    ASSERT_TRUE(in.ok());
    EXPECT_EQ(NetnsInode("/proc/thread-self/ns/net"), NetnsInode("/run/netns/" + name_));
  }
  EXPECT_EQ(NetnsInode("/proc/thread-self/ns/net"), outside);
  {
    InNetns missing(name_ + "-missing");
    EXPECT_FALSE(missing.ok());
    EXPECT_EQ(NetnsInode("/proc/thread-self/ns/net"), outside);
  }
}

TEST(Process, ExitStatusEnvironmentAndTimeout) {
  EXPECT_EQ(Process({"sh", "-c", "exit 7"}).Wait(10s), 7);
  EXPECT_EQ(Process({"sh", "-c", "test \"$TL_X\" = y"}, {"TL_X=y"}).Wait(10s), 0);
  Process sleeper({"sleep", "30"});
  EXPECT_EQ(sleeper.Wait(100ms), -2);
  EXPECT_GT(sleeper.pid(), 0);
  EXPECT_EQ(sleeper.Stop(), -1);  // ended by SIGTERM
  EXPECT_EQ(sleeper.pid(), -1);
}

TEST(Process, StopKillsTheGroupOfAProcessThatIgnoresTerm) {
  const std::string pidFile = "/tmp/tl-tnetns-grandchild-" + std::to_string(getpid());
  unlink(pidFile.c_str());
  // The shell and the sleep it starts both ignore SIGTERM; only the group's SIGKILL ends them.
  Process p({"sh", "-c", "trap '' TERM; sleep 30 & echo $! > " + pidFile + "; wait"});
  pid_t grandchild = 0;
  ASSERT_TRUE(WaitFor([&] { return static_cast<bool>(std::ifstream(pidFile) >> grandchild); }, 10s));
  EXPECT_EQ(p.Stop(200ms), -1);
  // Killed with its shell, the sleep is left for whoever adopts it to reap.
  EXPECT_TRUE(WaitFor([&] { return Dead(grandchild); }, 10s));
  unlink(pidFile.c_str());
}

}  // namespace
}  // namespace tessolink::testnetns
