#include "base/file.h"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <cstddef>
#include <fstream>
#include <functional>
#include <regex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/rand.h"
#include "base/testutil.h"

namespace tessolink::base {
namespace {

using namespace testutil;

class MkdirAllTest : public ::testing::Test {
 protected:
  TempDir tmp_;
  const std::string dir_ = tmp_.path();
};

// Whatever the umask takes away, what MkdirAll makes gets the asked modes; what was there keeps its own.
TEST_F(MkdirAllTest, CreatesWithTheAskedModesWhateverTheUmask) {
  for (mode_t mask : {mode_t{022}, mode_t{077}, mode_t{0277}}) {
    SCOPED_TRACE(fmt::format("umask {:04o}", mask));
    const std::string top = fmt::format("{}/u{:o}", dir_, mask);
    mode_t old = ::umask(mask);
    Error same = MkdirAll(top + "/a/b/c/", 0750);
    Error split = MkdirAll(top + "/p/q/leaf", 0750, 0755);
    ::umask(old);
    ASSERT_FALSE(same) << same.text();
    ASSERT_FALSE(split) << split.text();
    EXPECT_EQ(Mode(top), 0750);
    for (const char* p : {"/a", "/a/b", "/a/b/c"}) EXPECT_EQ(Mode(top + p), 0750) << p;
    for (const char* p : {"/p", "/p/q"}) EXPECT_EQ(Mode(top + p), 0755) << p;
    EXPECT_EQ(Mode(top + "/p/q/leaf"), 0750);
  }
  // An existing directory is never changed, neither as the target nor as a parent.
  ASSERT_EQ(::mkdir((dir_ + "/keep").c_str(), 0700), 0);
  ASSERT_EQ(::chmod((dir_ + "/keep").c_str(), 0711), 0);
  EXPECT_FALSE(MkdirAll(dir_ + "/keep", 0755));
  EXPECT_FALSE(MkdirAll(dir_ + "/keep/sub", 0750, 0755));
  EXPECT_EQ(Mode(dir_ + "/keep"), 0711);
  EXPECT_EQ(Mode(dir_ + "/keep/sub"), 0750);
  // Through a link to a directory.
  ASSERT_EQ(::symlink("keep", (dir_ + "/l").c_str()), 0);
  EXPECT_FALSE(MkdirAll(dir_ + "/l/d", 0700));
  EXPECT_EQ(Mode(dir_ + "/keep/d"), 0700);
  EXPECT_EQ(Mode(dir_ + "/keep"), 0711);
}

TEST_F(MkdirAllTest, NamesThePathThatFailed) {
  std::ofstream(dir_ + "/file") << "x";
  EXPECT_EQ(MkdirAll(dir_ + "/file", 0700).text(), "mkdir " + dir_ + "/file: not a directory");
  // Nothing below a plain file can be examined, so the recursion climbs to "/file" and the error
  // names that path, not the one asked for.
  EXPECT_EQ(MkdirAll(dir_ + "/file/sub/deeper", 0700).text(), "mkdir " + dir_ + "/file: not a directory");
  base::Error err = MkdirAll(dir_ + "/file/sub", 0700);
  EXPECT_EQ(err.sysErrno(), ENOTDIR);
}

// A pipe stands in for a file whose size is not known up front: the cap is kept while reading.
TEST(ReadAtMost, KeepsTheCapWhileReading) {
  struct Case {
    size_t written, max;
    bool tooLarge;
  };
  for (const Case& c : {Case{0, 4, false}, Case{4, 4, false}, Case{5, 4, true}, Case{3000, 4096, false},
                        Case{4097, 4096, true}}) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    const std::string data(c.written, 'x');
    // The largest payload is 4097 bytes, which fits a Linux pipe's default buffer, so the write
    // completes before anything reads.
    ASSERT_EQ(::write(p[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
    ::close(p[1]);
    auto got = ReadAtMost(p[0], c.max);
    ::close(p[0]);
    if (c.tooLarge) {
      ASSERT_FALSE(got) << c.written;
      EXPECT_TRUE(Is(got.error(), ErrTooLarge));
    } else {
      ASSERT_TRUE(got) << c.written;
      EXPECT_EQ(*got, data);
    }
  }
  auto bad = ReadAtMost(-1, 10);
  ASSERT_FALSE(bad);
  EXPECT_FALSE(Is(bad.error(), ErrTooLarge));
  EXPECT_EQ(bad.error().sysErrno(), EBADF);
}

// Temporary files named ".p-" + digits + ".s".
AtomicWriteOptions Opts(mode_t mode = 0600, bool sync = true) {
  return {.tempPrefix = ".p-", .tempSuffix = ".s", .mode = mode, .sync = sync};
}

TEST(WriteFileAtomic, GivesTheAskedModeWhateverTheUmask) {
  struct Case {
    mode_t mode, umask;
  };
  for (const Case& c : {Case{0600, 0}, Case{0600, 022}, Case{0600, 0777}, Case{0644, 077}, Case{0640, 0}}) {
    SCOPED_TRACE(fmt::format("mode {:04o} umask {:04o}", c.mode, c.umask));
    TempDir d;
    ScopedUmask um(c.umask);
    AtomicWriteFailure f = WriteFileAtomic(d / "state", "abc", Opts(c.mode));
    ASSERT_FALSE(f) << f.reason.text();
    EXPECT_EQ(ReadFile(d / "state"), "abc");
    EXPECT_EQ(Mode(d / "state"), static_cast<int>(c.mode));
    EXPECT_EQ(List(d.path()), std::set<std::string>{"state"});
  }
}

TEST(WriteFileAtomic, ReplacesTheTargetAndALinkThereWithoutFollowingIt) {
  TempDir d;
  const AtomicWriteOptions opts = Opts();
  WriteFile(d / "state", "a much longer previous content", 0644);
  ASSERT_FALSE(WriteFileAtomic(d / "state", "new", opts));
  EXPECT_EQ(ReadFile(d / "state"), "new");
  EXPECT_EQ(Mode(d / "state"), 0600);
  ASSERT_FALSE(WriteFileAtomic(d / "state", "", opts));
  EXPECT_EQ(ReadFile(d / "state"), "");

  WriteFile(d / "elsewhere", "keep", 0644);
  ASSERT_EQ(::symlink("elsewhere", (d / "link").c_str()), 0);
  ASSERT_EQ(::symlink("planted", (d / "dangling").c_str()), 0);
  ASSERT_FALSE(WriteFileAtomic(d / "link", "through?", opts));
  ASSERT_FALSE(WriteFileAtomic(d / "dangling", "through?", opts));
  EXPECT_TRUE(IsRegular(d / "link"));
  EXPECT_TRUE(IsRegular(d / "dangling"));
  EXPECT_EQ(ReadFile(d / "link"), "through?");
  EXPECT_EQ(ReadFile(d / "elsewhere"), "keep");
  EXPECT_EQ(Mode(d / "elsewhere"), 0644);
  EXPECT_FALSE(Exists(d / "planted"));
  EXPECT_EQ(List(d.path()), (std::set<std::string>{"state", "elsewhere", "link", "dangling"}));
}

// The temporary file's path is handed back: prefix, random digits, suffix, beside the target.
void ExpectTemp(const AtomicWriteFailure& f, const std::string& dir) {
  EXPECT_TRUE(std::regex_match(f.temp, std::regex(dir + R"(/\.p-[0-9]+\.s)"))) << f.temp;
  EXPECT_FALSE(Exists(f.temp));
}

TEST(WriteFileAtomic, AFailedCreateOrRenameNamesItsStep) {
  TempDir d;
  const AtomicWriteOptions opts = Opts();

  AtomicWriteFailure f = WriteFileAtomic(d / "gone/state", "x", opts);
  ASSERT_TRUE(f);
  EXPECT_EQ(f.step, AtomicStep::Create);
  EXPECT_EQ(f.reason.text(), "no such file or directory");
  EXPECT_EQ(f.reason.sysErrno(), ENOENT);
  ExpectTemp(f, d / "gone");
  EXPECT_FALSE(Exists(d / "gone"));

  // A non-empty directory in the way cannot be replaced.
  WriteFile(d / "state/inside", "x");
  f = WriteFileAtomic(d / "state", "new", opts);
  ASSERT_TRUE(f);
  EXPECT_EQ(f.step, AtomicStep::Rename);
  EXPECT_EQ(f.reason.sysErrno(), EISDIR);
  ExpectTemp(f, d.path());
  EXPECT_EQ(List(d.path()), std::set<std::string>{"state"});
  EXPECT_EQ(ReadFile(d / "state/inside"), "x");

  ASSERT_EQ(::chmod(d.path().c_str(), 0755), 0);
  WriteFile(d / "owned", "old");
  std::string got = AsNobody([&] {
    AtomicWriteFailure g = WriteFileAtomic(d / "owned", "new", opts);
    return fmt::format("{}: {}", AtomicStepName(g.step), g.reason.text());
  });
  EXPECT_EQ(got, "open: permission denied");
  EXPECT_EQ(ReadFile(d / "owned"), "old");
}

// From here on every call of the system call nr in this process fails with errnum, without effect.
bool FailSyscall(long nr, int errnum) {
#if defined(__x86_64__)
  constexpr __u32 kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr __u32 kArch = AUDIT_ARCH_AARCH64;
#else
  return false;
#endif
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<__u32>(nr), 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<__u32>(errnum) & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog prog{static_cast<unsigned short>(std::size(filter)), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

// Files may grow to one byte: the second write of a longer content fails with EFBIG.
bool LimitFileSize() {
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit one{1, 1};
  return ::setrlimit(RLIMIT_FSIZE, &one) == 0;
}

// The steps after the creation fail for real in a child process, each by its own cause; the old file
// stays as it was and the temporary file is gone.
TEST(WriteFileAtomic, AFailedChmodWriteSyncOrCloseLeavesTheOldFileAndNoTemporary) {
  struct Case {
    const char* what;
    std::function<bool()> inject;
    bool sync;
    std::string want;
  } cases[] = {
      {"chmod", [] { return FailSyscall(SYS_fchmod, EIO); }, true, "chmod: input/output error"},
      {"write", LimitFileSize, true, "write: file too large"},
      {"sync", [] { return FailSyscall(SYS_fsync, EIO); }, true, "sync: input/output error"},
      {"close", [] { return FailSyscall(SYS_close, EIO); }, true, "close: input/output error"},
      // Without the sync a failing fsync is never met.
      {"no sync", [] { return FailSyscall(SYS_fsync, EIO); }, false, "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir d;
    WriteFile(d / "state", "old");
    std::string got = InChild([&] {
      RandomUniform(2);  // the random source is set up before anything is made to fail
      if (!c.inject()) return std::string("could not make the step fail");
      AtomicWriteFailure f = WriteFileAtomic(d / "state", "new content", Opts(0600, c.sync));
      if (!f) return std::string("ok");
      if (!std::regex_match(f.temp, std::regex(d.path() + R"(/\.p-[0-9]+\.s)"))) return "temp " + f.temp;
      return fmt::format("{}: {}", AtomicStepName(f.step), f.reason.text());
    });
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(ReadFile(d / "state"), c.want == "ok" ? "new content" : "old");
    EXPECT_EQ(List(d.path()), std::set<std::string>{"state"});
  }
}

}  // namespace
}  // namespace tessolink::base
