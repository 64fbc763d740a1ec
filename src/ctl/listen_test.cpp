/*
 * Runs Listen and Close against real sockets and directories below a fresh directory in /tmp. Most
 * cases set up an owner, a mode or a leftover file, call Listen, compare the exact error text and
 * then use lstat to see what was changed or left alone. The tests must run as root, since they
 * give directories to other users, expect uid 0 as owner and connect under other user ids.
 */
#include <fcntl.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "ctl/ctl.h"
#include "ctl/test_util.h"

namespace tessolink::ctl {
namespace {

// A group every Debian system has; the tests need one that exists.
constexpr const char* kGroup = "nogroup";

// Gives each test its own directory and the gid of kGroup. The helpers use lstat, so a symbolic
// link is reported as itself and not as its target.
class ListenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ctl-listen-XXXXXX";
    // mkdtemp creates the directory with mode 0700 for the current user, so it passes the checks
    // made without a group and tests may put a socket straight into it.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    group* g = ::getgrnam(kGroup);
    ASSERT_NE(g, nullptr) << "group " << kGroup << " missing";
    gid_ = g->gr_gid;
  }
  void TearDown() override { std::filesystem::remove_all(base_); }

  static struct stat Lstat(const std::string& p) {
    struct stat st {};
    // EXPECT does not end the test, so after a failure the caller gets a zeroed struct.
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st;
  }
  static bool Exists(const std::string& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
  }
  // A socket file that nobody listens on any more.
  static void StaleSocket(const std::string& p) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, p.data(), p.size());
    // Bind creates the file, and closing the descriptor does not remove it. A later connect is
    // then refused, which the probe reads as stale.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(fd);
  }
  static std::string ErrOf(const base::Result<std::unique_ptr<Listener>>& r) {
    // The placeholder makes an unexpected success show up as a readable mismatch in the
    // comparisons.
    return r ? "<no error>" : r.error().text();
  }

  std::string base_;
  gid_t gid_ = 0;
};

TEST_F(ListenTest, NewDirectoryAndSocketWithKnownGroup) {
  // Neither "run" nor "tl" exists yet, so Listen has to create a parent as well as the socket
  // directory.
  std::string dir = base_ + "/run/tl", path = dir + "/ctl.sock";
  auto l = Listen(path, kGroup);
  ASSERT_TRUE(l) << ErrOf(l);
  struct stat d = Lstat(dir), s = Lstat(path);
  EXPECT_EQ(d.st_mode & 07777, 0750u);
  EXPECT_EQ(d.st_uid, 0u);
  EXPECT_EQ(d.st_gid, gid_);
  EXPECT_TRUE(S_ISSOCK(s.st_mode));
  EXPECT_EQ(s.st_mode & 07777, 0660u);
  EXPECT_EQ(s.st_uid, 0u);
  EXPECT_EQ(s.st_gid, gid_);
  testing::Client c;
  EXPECT_TRUE(c.Dial(path));
  (*l)->Close();
  EXPECT_FALSE(Exists(path));
  (*l)->Close();  // twice is fine
}

// The daemon runs under umask 077. The missing parents of the socket directory must still let the
// group's members through to the socket, while the directory itself stays closed to everyone else.
TEST_F(ListenTest, MissingParentsLetTheGroupThroughUnderTheDaemonsUmask) {
  // The 0700 from mkdtemp would stop the other user ids at base_, before they reach the
  // directories under test.
  ASSERT_EQ(::chmod(base_.c_str(), 0755), 0);  // stands in for /run
  std::string dir = base_ + "/run/tessolink/ctl", path = dir + "/ctl.sock";
  // Under this umask a plain mkdir with 0755 would give 0700. The old value is put back before the
  // first assertion, so a failure cannot leave it set for later tests.
  mode_t old = ::umask(077);
  auto l = Listen(path, kGroup);
  ::umask(old);
  ASSERT_TRUE(l) << ErrOf(l);
  for (const std::string& p : {base_ + "/run", base_ + "/run/tessolink"}) {
    struct stat st = Lstat(p);
    EXPECT_EQ(st.st_mode & 07777, 0755u) << p;
    EXPECT_EQ(st.st_uid, 0u) << p;
  }
  struct stat d = Lstat(dir), s = Lstat(path);
  EXPECT_EQ(d.st_mode & 07777, 0750u);
  EXPECT_EQ(d.st_gid, gid_);
  EXPECT_EQ(s.st_mode & 07777, 0660u);
  EXPECT_EQ(s.st_gid, gid_);

  // Returns errno rather than a plain failure, so the check below can tell a permission error from
  // a missing or dead socket.
  auto dial = [&] {
    testing::Client c;
    return c.Dial(path) ? 0 : errno;
  };
  // The first user has gid_ as a group and passes both the 0750 directory and the 0660 socket. The
  // second has no such group and is stopped at the directory.
  EXPECT_EQ(testing::RunAs(62101, {gid_}, dial), 0) << "a member of the group cannot reach the socket";
  EXPECT_EQ(testing::RunAs(62102, {}, dial), EACCES) << "someone outside the group reached the socket";
}

TEST_F(ListenTest, UnknownOrEmptyGroupGivesRootOnlySocket) {
  // The name becomes part of the path, so the two rounds use separate directories, with the empty
  // group using "/d" alone.
  for (const char* group : {"tl-no-such-group", ""}) {
    std::string dir = base_ + "/d" + group, path = dir + "/ctl.sock";
    auto l = Listen(path, group);
    ASSERT_TRUE(l) << ErrOf(l);
    struct stat d = Lstat(dir), s = Lstat(path);
    EXPECT_EQ(d.st_mode & 07777, 0750u) << group;
    EXPECT_EQ(s.st_mode & 07777, 0600u) << group;
    // No chown happens without a group, so the socket keeps the group of the process that made it.
    EXPECT_EQ(s.st_gid, ::getegid()) << group;
  }
}

TEST_F(ListenTest, ExistingPath) {
  std::string path = base_ + "/ctl.sock";
  std::ofstream(path) << "keep";
  EXPECT_EQ(ErrOf(Listen(path, "")), path + " exists and is not a socket");
  EXPECT_TRUE(Exists(path));
  std::filesystem::remove(path);

  // A socket nobody listens on is replaced.
  StaleSocket(path);
  auto l = Listen(path, "");
  ASSERT_TRUE(l) << ErrOf(l);
  testing::Client c;
  EXPECT_TRUE(c.Dial(path));

  // A live one stops the start and stays in place.
  EXPECT_EQ(ErrOf(Listen(path, "")), "another process is listening on " + path);
  // The group call changes the directory's group and mode before it probes the socket, yet it must
  // still leave the live socket alone.
  EXPECT_EQ(ErrOf(Listen(path, kGroup)), "another process is listening on " + path);
  // A second connection shows that the file still leads to the first listener after both refused
  // attempts.
  testing::Client c2;
  EXPECT_TRUE(c2.Dial(path));
}

TEST_F(ListenTest, BusyListenerIsNotTakenForStale) {
  // A listener whose backlog is full makes the probe wait and time out; that is no proof of a dead
  // socket, so the file must stay.
  std::string path = base_ + "/ctl.sock";
  int lfd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.data(), path.size());
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Even a backlog of 0 lets some connections queue, so the loop below fills it until the kernel
  // refuses more.
  ASSERT_EQ(::listen(lfd, 0), 0);
  std::vector<int> fill;
  while (true) {
    // Non-blocking, so a full backlog gives EAGAIN at once instead of hanging the test.
    int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ASSERT_EQ(errno, EAGAIN);
      ::close(c);
      break;
    }
    fill.push_back(c);
    ASSERT_LT(fill.size(), 100u);
  }
  // The probe uses up its one-second send timeout here, and the result is reported with the same
  // text as a listener that answers.
  EXPECT_EQ(ErrOf(Listen(path, "")), "another process is listening on " + path);
  EXPECT_TRUE(Exists(path));
  for (int c : fill) ::close(c);
  ::close(lfd);
}

TEST_F(ListenTest, DirectoryChecksWithoutGroup) {
  std::string dir = base_ + "/sock";
  // Mode 0750 passes the write check, which leaves the owner as the only reason for the refusal.
  ASSERT_EQ(::mkdir(dir.c_str(), 0750), 0);
  ASSERT_EQ(::chown(dir.c_str(), 1234, 1234), 0);
  EXPECT_EQ(ErrOf(Listen(dir + "/ctl.sock", "")), "socket dir " + dir + " has untrusted owner");
  EXPECT_EQ(Lstat(dir).st_uid, 1234u);

  ASSERT_EQ(::chown(dir.c_str(), 0, 0), 0);
  // 0770 has the group write bit and 0757 the one for others; either is enough to match the 0022
  // mask.
  for (mode_t m : {0770, 0757}) {
    ASSERT_EQ(::chmod(dir.c_str(), m), 0);
    EXPECT_EQ(ErrOf(Listen(dir + "/ctl.sock", "")), "socket dir " + dir + " is group or world writable") << m;
    EXPECT_EQ(Lstat(dir).st_mode & 07777, m);
  }
  // An existing directory keeps its (safe) mode when no group is known.
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  auto l = Listen(dir + "/ctl.sock", "");
  ASSERT_TRUE(l) << ErrOf(l);
  EXPECT_EQ(Lstat(dir).st_mode & 07777, 0755u);
}

TEST_F(ListenTest, KnownGroupTakesOverDirectory) {
  std::string dir = base_ + "/sock";
  ASSERT_EQ(::mkdir(dir.c_str(), 0775), 0);
  // The umask may have reduced the mode given to mkdir, for example 0775 to 0755 under 022, so it
  // is set again explicitly.
  ASSERT_EQ(::chmod(dir.c_str(), 0775), 0);
  ASSERT_EQ(::chown(dir.c_str(), 1234, 1234), 0);
  auto l = Listen(dir + "/ctl.sock", kGroup);
  ASSERT_TRUE(l) << ErrOf(l);
  struct stat d = Lstat(dir);
  EXPECT_EQ(d.st_uid, 0u);
  EXPECT_EQ(d.st_gid, gid_);
  // The group write bit of 0775 did not cause a refusal; it was removed in the takeover.
  EXPECT_EQ(d.st_mode & 07777, 0750u);
}

TEST_F(ListenTest, SharedDirectoriesAreNeverTakenOver) {
  // Covers both bits, a world-writable directory without the sticky bit, and the sticky bit alone,
  // since either one is reason to refuse.
  for (mode_t m : {01777, 0757, 01755}) {
    std::string dir = base_ + fmt::format("/shared{:o}", m);
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(dir.c_str(), m), 0);
    ASSERT_EQ(::chown(dir.c_str(), 1234, 1234), 0);
    EXPECT_EQ(ErrOf(Listen(dir + "/ctl.sock", kGroup)), "socket dir " + dir + " is group or world writable");
    // The refusal comes before the chown and chmod, so owner, group and mode must be exactly as
    // set above.
    struct stat d = Lstat(dir);
    EXPECT_EQ(d.st_mode & 07777, m);
    EXPECT_EQ(d.st_uid, 1234u);
    EXPECT_EQ(d.st_gid, 1234u);
    EXPECT_FALSE(Exists(dir + "/ctl.sock"));
  }
}

TEST_F(ListenTest, SymlinkedDirectoryIsRefused) {
  std::string real = base_ + "/real", link = base_ + "/link";
  ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
  ASSERT_EQ(::chown(real.c_str(), 1234, 1234), 0);
  ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
  // The link check comes before the group makes a difference, so both calls must fail with the
  // same text.
  for (const char* group : {"", kGroup})
    EXPECT_EQ(ErrOf(Listen(link + "/ctl.sock", group)), "socket dir " + link + " is a symbolic link") << group;
  // The link's target must keep its owner and mode, which shows that nothing was applied through
  // the link.
  struct stat r = Lstat(real);
  EXPECT_EQ(r.st_uid, 1234u);
  EXPECT_EQ(r.st_mode & 07777, 0700u);
  EXPECT_FALSE(Exists(real + "/ctl.sock"));
}

TEST_F(ListenTest, PathRules) {
  EXPECT_EQ(ErrOf(Listen("run/ctl.sock", "")), "socket path run/ctl.sock is not absolute");
  EXPECT_EQ(ErrOf(Listen("", "")), "socket path  is not absolute");
  // The longest path a unix socket address holds (107 bytes) works; one more byte is refused, not cut.
  std::string prefix = base_ + "/";
  // The prefix is 23 bytes long ("/tmp/ctl-listen-", six random characters and a slash), so 84
  // letters fill the path up to 107.
  std::string longest = prefix + std::string(107 - prefix.size(), 'a');
  ASSERT_EQ(longest.size(), 107u);
  auto l = Listen(longest, "");
  ASSERT_TRUE(l) << ErrOf(l);
  std::string tooLong = longest + "b";
  EXPECT_EQ(ErrOf(Listen(tooLong, "")),
            "socket path " + tooLong + " is too long for a unix socket address (108 bytes, at most 107)");
  EXPECT_FALSE(Exists(tooLong));
  // A file in the way of the directory.
  std::ofstream(base_ + "/file") << "x";
  // The failure comes from creating the directory, so the text carries the "create socket dir"
  // prefix that PrepareDir adds.
  EXPECT_EQ(ErrOf(Listen(base_ + "/file/ctl.sock", "")),
            "create socket dir: mkdir " + base_ + "/file: not a directory");
}

TEST_F(ListenTest, CloseKeepsASocketThatIsNoLongerOurs) {
  std::string path = base_ + "/ctl.sock";
  auto l = Listen(path, "");
  ASSERT_TRUE(l);
  // Someone replaced the file: closing must not remove theirs.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  // The open listener still holds the inode of its unlinked socket, so this new file cannot get
  // the same inode number and pass for it.
  std::ofstream(path) << "theirs";
  (*l)->Close();
  EXPECT_TRUE(Exists(path));
}

}  // namespace
}  // namespace tessolink::ctl
