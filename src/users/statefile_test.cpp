#include "users/statefile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/testutil.h"

namespace tessolink::users {
namespace {

using namespace base::testutil;

TEST(WriteAtomic, WritesMode0600WhateverTheUmask) {
  for (mode_t mask : {mode_t(0), mode_t(022), mode_t(077), mode_t(0777)}) {
    TempDir d;
    ScopedUmask um(mask);
    ASSERT_FALSE(WriteAtomic(d.path(), "session.json", "abc")) << mask;
    EXPECT_EQ(ReadFile(d / "session.json"), "abc");
    EXPECT_EQ(Mode(d / "session.json"), 0600) << "umask " << mask;
    EXPECT_EQ(List(d.path()), std::set<std::string>{"session.json"});
  }
}

TEST(WriteAtomic, ReplacesTheWholeFileAndAnInsecureMode) {
  TempDir d;
  // The old content is longer than the new, so writing in place without truncation would leave a
  // visible tail.
  WriteFile(d / "owner", "a much longer previous content\n", 0644);
  ASSERT_FALSE(WriteAtomic(d.path(), "owner", "7\n"));
  EXPECT_EQ(ReadFile(d / "owner"), "7\n");
  EXPECT_EQ(Mode(d / "owner"), 0600);
}

TEST(WriteAtomic, ReplacesASymlinkInsteadOfFollowingIt) {
  TempDir d;
  WriteFile(d / "elsewhere", "keep", 0644);
  ASSERT_EQ(::symlink((d / "elsewhere").c_str(), (d / "session.json").c_str()), 0);
  ASSERT_FALSE(WriteAtomic(d.path(), "session.json", "new"));
  EXPECT_TRUE(IsRegular(d / "session.json"));
  EXPECT_EQ(ReadFile(d / "session.json"), "new");
  EXPECT_EQ(ReadFile(d / "elsewhere"), "keep");
}

TEST(WriteAtomic, DirectoryInTheWayFailsTheRenameAndLeavesNoTemporary) {
  TempDir d;
  // A directory cannot be replaced by a file, so the failure comes at the last step, when the
  // temporary is already complete and must be removed.
  ASSERT_EQ(::mkdir((d / "session.json").c_str(), 0700), 0);
  WriteFile(d / "session.json/inside", "x");
  base::Error err = WriteAtomic(d.path(), "session.json", "new");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "rename session.json: is a directory");
  EXPECT_EQ(List(d.path()), std::set<std::string>{"session.json"});
  EXPECT_EQ(ReadFile(d / "session.json/inside"), "x");

  // The options change the temporary's name and the error context; the cleanup has to work for the
  // custom prefix too.
  AtomicWriteOptions keyOpts;
  keyOpts.tempPrefix = ".tmp-key-";
  keyOpts.renameContext = "rename key file";
  err = WriteAtomic(d.path(), "session.json", "k", keyOpts);
  EXPECT_EQ(err.text(), "rename key file: is a directory");
  EXPECT_EQ(List(d.path()), std::set<std::string>{"session.json"});
}

TEST(WriteAtomic, UnwritableDirectoryLeavesTheTargetUntouched) {
  TempDir d;
  ASSERT_EQ(::chmod(d.path().c_str(), 0755), 0);
  WriteFile(d / "owner", "1000\n", 0644);
  std::string got = AsNobody([&] { return WriteAtomic(d.path(), "owner", "0\n").text(); });
  EXPECT_EQ(got, "create temp file: permission denied");
  EXPECT_EQ(ReadFile(d / "owner"), "1000\n");
  EXPECT_EQ(List(d.path()), std::set<std::string>{"owner"});
}

TEST(WriteAtomic, MissingDirectoryIsCreatedOnlyWhenAsked) {
  TempDir d;
  base::Error err = WriteAtomic(d / "a/b", "session.json", "x");
  EXPECT_EQ(err.text(), "create temp file: no such file or directory");
  EXPECT_FALSE(Exists(d / "a"));

  ScopedUmask um(022);
  AtomicWriteOptions opts;
  opts.createDir = true;
  ASSERT_FALSE(WriteAtomic(d / "a/b", "usage.json", "{}", opts));
  EXPECT_EQ(Mode(d / "a"), 0700);
  EXPECT_EQ(Mode(d / "a/b"), 0700);
  EXPECT_EQ(ReadFile(d / "a/b/usage.json"), "{}");

  WriteFile(d / "file", "");
  err = WriteAtomic(d / "file/sub", "usage.json", "{}", opts);
  EXPECT_EQ(err.text(), "create state dir: mkdir " + d / "file" + ": not a directory");
}

TEST(WriteAtomic, LeftoverTemporaryFromACrashDoesNotDisturbTheNextWrite) {
  TempDir d;
  WriteFile(d / "session.json", "old");
  // The name has the same form as a real temporary: prefix plus digits. The next write picks its
  // own name and leaves this one alone, as the final listing shows.
  WriteFile(d / ".tmp-session.json-123456", "half writ");
  ASSERT_FALSE(WriteAtomic(d.path(), "session.json", "new"));
  EXPECT_EQ(ReadFile(d / "session.json"), "new");
  auto r = ReadSecure(d / "session.json");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "new");
  EXPECT_EQ(List(d.path()), (std::set<std::string>{"session.json", ".tmp-session.json-123456"}));
}

TEST(ReadSecure, RefusesGroupOrOtherBitsNamingThePathAndMode) {
  TempDir d;
  // Each mode has at least one bit within 0077; 0601 and 0610 show that an execute bit alone is
  // enough for a refusal.
  for (mode_t mode : {mode_t(0640), mode_t(0604), mode_t(0644), mode_t(0601), mode_t(0610)}) {
    WriteFile(d / "session.json", "x", mode);
    auto r = ReadSecure(d / "session.json");
    ASSERT_FALSE(r) << mode;
    EXPECT_EQ(r.error().text(), fmt::format("{} has insecure permissions {:04o}; expected 0600", d / "session.json",
                                            static_cast<unsigned>(mode)));
  }
  // The mode need not be exactly 0600: with no group or other bits, a read-only file passes.
  WriteFile(d / "session.json", "x", 0400);
  EXPECT_TRUE(ReadSecure(d / "session.json"));
  // Without the check (plain reads), any mode will do.
  WriteFile(d / "public.key", "p", 0644);
  EXPECT_EQ(ReadSecure(d / "public.key", false).value_or(""), "p");
}

TEST(ReadSecure, LooksThroughSymlinksAtTheTarget) {
  TempDir d;
  WriteFile(d / "real", "content", 0600);
  WriteFile(d / "open", "content", 0644);
  // Relative link targets are resolved from the link's own directory, so "real" means the file
  // created above.
  ASSERT_EQ(::symlink("real", (d / "good").c_str()), 0);
  ASSERT_EQ(::symlink("open", (d / "bad").c_str()), 0);
  ASSERT_EQ(::symlink("nothing", (d / "dangling").c_str()), 0);
  EXPECT_EQ(ReadSecure(d / "good").value_or(""), "content");
  auto bad = ReadSecure(d / "bad");
  ASSERT_FALSE(bad);
  // The mode comes from the file behind the link, but the message names the path the caller gave.
  EXPECT_EQ(bad.error().text(), d / "bad" + " has insecure permissions 0644; expected 0600");
  auto dangling = ReadSecure(d / "dangling");
  // A link to nothing fails in open with ENOENT and so counts as a missing file.
  ASSERT_FALSE(dangling);
  EXPECT_TRUE(IsNotExist(dangling.error()));
}

TEST(ReadSecure, MissingFileIsTheSystemsNotExistError) {
  TempDir d;
  auto r = ReadSecure(d / "nope");
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsNotExist(r.error()));
  EXPECT_FALSE(IsNotExist(base::New("other")));
  // An empty error means success and must not be taken for a missing file.
  EXPECT_FALSE(IsNotExist(base::Error()));
}

TEST(ReadSecure, DirectoryAndFifoFailWithoutHanging) {
  TempDir d;
  // A directory can be opened read-only and its 0700 mode passes the check, so the failure appears
  // only at the first read.
  ASSERT_EQ(::mkdir((d / "usage.json").c_str(), 0700), 0);
  auto r = ReadSecure(d / "usage.json");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "read usage.json: is a directory");

  ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);
  auto f = ReadSecure(d / "fifo");  // no writer: reads as empty instead of blocking
  ASSERT_TRUE(f);
  EXPECT_EQ(*f, "");
}

TEST(EnsureDir, CreatesAMissingDirectoryWithMode0700) {
  for (mode_t mask : {mode_t(0), mode_t(077)}) {
    TempDir d;
    ScopedUmask um(mask);
    ASSERT_FALSE(EnsureDir(d / "users"));
    EXPECT_EQ(Mode(d / "users"), 0700) << mask;
    EXPECT_FALSE(EnsureDir(d / "users"));  // an existing good one is accepted
  }
}

TEST(EnsureDir, Refusals) {
  TempDir d;
  ASSERT_EQ(::mkdir((d / "real").c_str(), 0700), 0);
  ASSERT_EQ(::symlink("real", (d / "link").c_str()), 0);
  ASSERT_EQ(::mkdir((d / "open").c_str(), 0750), 0);
  // mkdir's mode is subject to the umask: with 077, 0750 would become 0700 and the case would test
  // nothing. chmod sets the bits exactly.
  ASSERT_EQ(::chmod((d / "open").c_str(), 0750), 0);
  WriteFile(d / "file", "");
  ASSERT_EQ(::mkdir((d / "sticky").c_str(), 0701), 0);
  ASSERT_EQ(::chmod((d / "sticky").c_str(), 0701), 0);

  // The last two cases fail at different steps. Below a regular file lstat reports ENOTDIR, so
  // creation is not tried; below a missing directory it reports ENOENT, and mkdir then fails
  // because it makes one level only.
  struct Case {
    std::string path, want;
  } cases[] = {
      {d / "link", d / "link" + " is a symlink"},
      {d / "open", d / "open" + " has insecure permissions 0750; expected 0700"},
      {d / "sticky", d / "sticky" + " has insecure permissions 0701; expected 0700"},
      {d / "file", d / "file" + " is not a directory"},
      {d / "file/sub", "stat " + d / "file/sub" + ": not a directory"},
      {d / "missing/sub", "create " + d / "missing/sub" + ": no such file or directory"},
  };
  for (const auto& c : cases) EXPECT_EQ(EnsureDir(c.path).text(), c.want) << c.path;
  EXPECT_EQ(Mode(d / "open"), 0750);  // never repaired
}

TEST(Paths, BaseNameAndJoin) {
  EXPECT_EQ(BaseName("/var/lib/x/session.json"), "session.json");
  EXPECT_EQ(BaseName("session.json"), "session.json");
  // Trailing slashes are dropped before the last element is taken.
  EXPECT_EQ(BaseName("/a/b/"), "b");
  EXPECT_EQ(Join("/a", "b"), "/a/b");
  EXPECT_EQ(Join("/a/", "b"), "/a/b");
}

}  // namespace
}  // namespace tessolink::users
