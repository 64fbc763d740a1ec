/*
 * Runs the directory checks and the migration against real temporary directories and compares
 * exact error texts, modes and file listings. The Migrate fixture provides a valid root; each of
 * its tests lays out files, calls for one or more starts, then inspects the disk and the captured
 * log lines. Interrupted runs are imitated by building the half-finished layout by hand. An empty
 * error converts to false, so ASSERT_FALSE around a call means that it succeeded.
 */
#include "statedir/statedir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/testutil.h"
#include "users/users.h"

namespace tessolink::statedir {
namespace {

using namespace base::testutil;

// Repeats the wording of the mode refusal. The octal format adds no leading zero, so 0755 appears
// as 755.
std::string ModeText(const std::string& path, int mode) {
  return fmt::format("state dir {} has mode {:o}; it must not be accessible to group/other (fix with chmod 700)",
                     path, mode);
}

struct Log {
  std::vector<std::string> lines;
  // The returned function keeps a pointer to this Log, so the Log has to outlive every use of it.
  base::LogFunc fn() {
    return [this](const std::string& s) { lines.push_back(s); };
  }
};

// A state directory as the daemon finds it: mode 0700, owned by us.
class Migrate : public ::testing::Test {
 protected:
  std::string root() const { return dir_ / "state"; }
  std::string at(const std::string& rel) const { return root() + "/" + rel; }
  std::string staging() const { return at("users/.legacy-0"); }

  // Created directly and not through ensureStateDir, so a fault there shows up in start() and not
  // in the set-up.
  void SetUp() override { ASSERT_EQ(::mkdir(root().c_str(), 0700), 0); }

  base::Error start() { return prepareState(root(), log_.fn()); }

  TempDir dir_;
  Log log_;
};

// 077 is the daemon's own umask; the modes must not depend on it.
TEST(EnsureStateDir, CreatesMissingParentsAndItself) {
  // 0277 also takes away the owner's write bit: plain mkdir calls would turn both 0755 and 0700
  // into 0500. The expected modes therefore hold only if they are set regardless of the mask.
  for (mode_t mask : {mode_t{022}, mode_t{077}, mode_t{0277}}) {
    SCOPED_TRACE(fmt::format("umask {:04o}", mask));
    TempDir d;
    std::string path = d / "var/lib/tessolink";
    {
      // The temporary directory is made before the mask applies, and the block confines the mask
      // to the call under test.
      ScopedUmask um(mask);
      ASSERT_FALSE(ensureStateDir(path));
    }
    EXPECT_EQ(Mode(d / "var"), 0755);
    EXPECT_EQ(Mode(d / "var/lib"), 0755);
    EXPECT_EQ(Mode(path), 0700);
    // The second call takes the other path, where the directory exists and is only checked.
    EXPECT_FALSE(ensureStateDir(path));
  }
}

TEST(EnsureStateDir, Refusals) {
  TempDir d;
  ASSERT_EQ(::mkdir((d / "open").c_str(), 0700), 0);
  // The mode given to mkdir is reduced by the umask, so the exact bits are set with chmod
  // afterwards.
  ASSERT_EQ(::chmod((d / "open").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((d / "groupx").c_str(), 0700), 0);
  ASSERT_EQ(::chmod((d / "groupx").c_str(), 0710), 0);
  ASSERT_EQ(::mkdir((d / "real").c_str(), 0700), 0);
  ASSERT_EQ(::symlink("real", (d / "link").c_str()), 0);
  WriteFile(d / "file", "");
  ASSERT_EQ(::mkdir((d / "foreign").c_str(), 0700), 0);
  // Giving a directory to another uid needs privilege, so this assertion fails when the tests run
  // as an ordinary user. The mode stays 0700, which leaves ownership as the only ground for
  // refusal.
  ASSERT_EQ(::chown((d / "foreign").c_str(), 4321, 4321), 0);
  // A regular file in the middle of a path makes lstat fail with ENOTDIR. Only ENOENT counts as
  // missing, so the case notdir/sub must report the error and not try to create anything.
  WriteFile(d / "notdir", "");

  struct Case {
    std::string path, want;
  } cases[] = {
      {d / "open", ModeText(d / "open", 0755)},
      {d / "groupx", ModeText(d / "groupx", 0710)},
      {d / "link", "state dir " + d / "link" + " is not a directory"},
      {d / "file", "state dir " + d / "file" + " is not a directory"},
      {d / "foreign", fmt::format("state dir {} is not owned by uid {}", d / "foreign", ::geteuid())},
      {d / "notdir/sub", "lstat " + d / "notdir/sub" + ": not a directory"},
  };
  for (const auto& c : cases) EXPECT_EQ(ensureStateDir(c.path).text(), c.want) << c.path;
  EXPECT_EQ(Mode(d / "open"), 0755);  // refused, never repaired

  // Nothing but the mode changes here, which shows that the mode was the sole reason for the
  // refusal above.
  ASSERT_EQ(::chmod((d / "open").c_str(), 0700), 0);
  EXPECT_FALSE(ensureStateDir(d / "open"));
}

TEST(PrepareState, StateDirErrorIsUnwrappedMigrationErrorWrapped) {
  TempDir d;
  ASSERT_EQ(::mkdir((d / "s").c_str(), 0755), 0);
  ASSERT_EQ(::chmod((d / "s").c_str(), 0755), 0);
  EXPECT_EQ(prepareState(d / "s", nullptr).text(), ModeText(d / "s", 0755));
  ASSERT_EQ(::chmod((d / "s").c_str(), 0700), 0);
  // The link's target does not exist. lstat looks at the link itself, so the entry is found and
  // refused instead of being taken for a missing file.
  ASSERT_EQ(::symlink("elsewhere", (d / "s/private.key").c_str()), 0);
  EXPECT_EQ(prepareState(d / "s", nullptr).text(),
            "migrate legacy state: legacy private.key is not a regular file; refusing to migrate");
}

TEST_F(Migrate, NothingToDoOnAnEmptyOrCurrentLayout) {
  ASSERT_FALSE(start());
  // With no legacy file and no staging directory the migration returns before it creates users.
  EXPECT_EQ(List(root()), std::set<std::string>{});
  EXPECT_TRUE(log_.lines.empty());

  // users/0 present: the top-level files stay where they are.
  ASSERT_TRUE(users::Ensure(root(), 0));
  WriteFile(at("config.json"), "top");
  // Were the migration to run, this "up" would lead to an owner file; its absence below confirms
  // the early return.
  WriteFile(at("desired"), "up\n");
  ASSERT_FALSE(start());
  EXPECT_EQ(ReadFile(at("config.json")), "top");
  EXPECT_EQ(List(at("users/0")), std::set<std::string>{});
  EXPECT_FALSE(Exists(at("owner")));
  EXPECT_TRUE(log_.lines.empty());
}

TEST_F(Migrate, MovesTheLegacyFilesAndRecordsRootAsOwner) {
  ScopedUmask um(022);
  WriteFile(at("config.json"), "{\"cfg\":1}");
  WriteFile(at("desired"), "up\n");
  // This name is not in kLegacyFiles, so it has to stay at the top level.
  WriteFile(at("session.json"), "not legacy");
  ASSERT_FALSE(start());
  EXPECT_EQ(List(at("users/0")), (std::set<std::string>{"config.json", "desired"}));
  EXPECT_EQ(ReadFile(at("users/0/config.json")), "{\"cfg\":1}");
  EXPECT_EQ(ReadFile(at("users/0/desired")), "up\n");
  EXPECT_EQ(ReadFile(at("owner")), "0\n");
  EXPECT_EQ(List(root()), (std::set<std::string>{"owner", "session.json", "users"}));
  // Only "0" is left because staging was renamed, not copied.
  EXPECT_EQ(List(at("users")), std::set<std::string>{"0"});
  EXPECT_EQ(Mode(at("users")), 0700);
  EXPECT_EQ(Mode(at("users/0")), 0700);
  EXPECT_EQ(log_.lines, std::vector<std::string>{"migrated 2 legacy file(s) to " + at("users/0")});

  // The next start finds the current layout.
  ASSERT_FALSE(start());
  // Still the one line from the first start: users/0 now exists, so the second start returned
  // without logging.
  EXPECT_EQ(log_.lines.size(), 1u);
}

TEST_F(Migrate, AllFourFilesKeepContentAndMode) {
  WriteFile(at("config.json"), "c");
  WriteFile(at("private.key"), "priv\n", 0600);
  WriteFile(at("public.key"), "pub\n", 0644);
  WriteFile(at("desired"), "down\n");
  ASSERT_FALSE(start());
  EXPECT_EQ(ReadFile(at("users/0/private.key")), "priv\n");
  // A rename carries the mode along, so each key file arrives with the bits it had, 0644 for the
  // public one included.
  EXPECT_EQ(Mode(at("users/0/private.key")), 0600);
  EXPECT_EQ(Mode(at("users/0/public.key")), 0644);
  EXPECT_EQ(List(at("users/0")), (std::set<std::string>{"config.json", "desired", "private.key", "public.key"}));
  EXPECT_FALSE(Exists(at("owner")));  // desired down: no tunnel to bring back
  EXPECT_EQ(log_.lines, std::vector<std::string>{"migrated 4 legacy file(s) to " + at("users/0")});
}

TEST_F(Migrate, AnExistingOwnerIsKept) {
  WriteFile(at("desired"), "up");
  // The desired state is "up", so only the owner already on record keeps root from being written
  // here.
  WriteFile(at("owner"), "1000\n");
  ASSERT_FALSE(start());
  EXPECT_EQ(ReadFile(at("owner")), "1000\n");
  EXPECT_EQ(ReadFile(at("users/0/desired")), "up");
}

TEST_F(Migrate, RefusesAnythingButRegularFilesBeforeMovingAny) {
  WriteFile(at("config.json"), "c");
  // "desired" is the last name looked for, so config.json has already been accepted when the
  // refusal comes. That it stays in place shows that the survey ends before the moves start.
  ASSERT_EQ(::mkdir(at("desired").c_str(), 0700), 0);
  auto err = start();
  EXPECT_EQ(err.text(), "migrate legacy state: legacy desired is not a regular file; refusing to migrate");
  EXPECT_EQ(ReadFile(at("config.json")), "c");
  // users is created only after the survey has passed, so a refusal leaves no new directory
  // behind.
  EXPECT_FALSE(Exists(at("users")));

  ASSERT_EQ(::rmdir(at("desired").c_str()), 0);
  // The link now points to an existing regular file, and it is refused all the same because links
  // are not followed.
  WriteFile(at("real.key"), "k");
  ASSERT_EQ(::symlink("real.key", at("private.key").c_str()), 0);
  EXPECT_EQ(start().text(), "migrate legacy state: legacy private.key is not a regular file; refusing to migrate");
  EXPECT_FALSE(Exists(at("users")));
  EXPECT_TRUE(log_.lines.empty());
}

TEST_F(Migrate, InsecureUsersDirectoryStopsBeforeAnyMove) {
  WriteFile(at("config.json"), "c");
  ASSERT_EQ(::mkdir(at("users").c_str(), 0700), 0);
  ASSERT_EQ(::chmod(at("users").c_str(), 0755), 0);
  EXPECT_EQ(start().text(), "migrate legacy state: " + ModeText(at("users"), 0755));
  EXPECT_EQ(ReadFile(at("config.json")), "c");
  // The check of users comes before staging is created, so the directory is still empty.
  EXPECT_EQ(List(at("users")), std::set<std::string>{});
}

// Each point at which a previous start could have stopped, built on disk; the next start finishes.
TEST_F(Migrate, StoppedAfterCreatingTheStagingDirectory) {
  // Both directories are made with 0700 because the next start puts them through the same checks
  // as the root.
  ASSERT_EQ(::mkdir(at("users").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(staging().c_str(), 0700), 0);
  WriteFile(at("config.json"), "c");
  WriteFile(at("public.key"), "p");
  ASSERT_FALSE(start());
  EXPECT_EQ(List(at("users/0")), (std::set<std::string>{"config.json", "public.key"}));
  EXPECT_FALSE(Exists(staging()));
  EXPECT_EQ(log_.lines, std::vector<std::string>{"migrated 2 legacy file(s) to " + at("users/0")});
}

TEST_F(Migrate, StoppedHalfwayThroughTheMoves) {
  ASSERT_EQ(::mkdir(at("users").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(staging().c_str(), 0700), 0);
  WriteFile(staging() + "/config.json", "c");
  WriteFile(staging() + "/private.key", "k");
  WriteFile(at("public.key"), "p");
  WriteFile(at("desired"), "up\n");
  ASSERT_FALSE(start());
  EXPECT_EQ(List(at("users/0")), (std::set<std::string>{"config.json", "desired", "private.key", "public.key"}));
  EXPECT_EQ(ReadFile(at("owner")), "0\n");
  // Four files end up in users/0, but two were staged beforehand, so this start counts only
  // public.key and desired.
  EXPECT_EQ(log_.lines, std::vector<std::string>{"migrated 2 legacy file(s) to " + at("users/0")});
}

TEST_F(Migrate, StoppedAfterAllMovesBeforeTheOwnerWasWritten) {
  ASSERT_EQ(::mkdir(at("users").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(staging().c_str(), 0700), 0);
  WriteFile(staging() + "/config.json", "c");
  // The blanks around the word are ignored when the state is read, so this still counts as "up"
  // and root becomes the owner.
  WriteFile(staging() + "/desired", " up \n");
  ASSERT_FALSE(start());
  EXPECT_EQ(ReadFile(at("owner")), "0\n");
  EXPECT_EQ(List(at("users/0")), (std::set<std::string>{"config.json", "desired"}));
  EXPECT_FALSE(Exists(staging()));
  // Nothing was left at the top level; the existing staging directory alone kept the migration
  // going, with zero moves.
  EXPECT_EQ(log_.lines, std::vector<std::string>{"migrated 0 legacy file(s) to " + at("users/0")});
}

TEST_F(Migrate, StoppedAfterTheOwnerBeforeTheFinalRename) {
  ASSERT_EQ(::mkdir(at("users").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(staging().c_str(), 0700), 0);
  WriteFile(staging() + "/desired", "up\n");
  // With the owner already recorded, only the final rename remains to be done.
  WriteFile(at("owner"), "0\n");
  ASSERT_FALSE(start());
  EXPECT_EQ(ReadFile(at("owner")), "0\n");
  EXPECT_EQ(List(at("users/0")), std::set<std::string>{"desired"});
  EXPECT_EQ(log_.lines, std::vector<std::string>{"migrated 0 legacy file(s) to " + at("users/0")});
}

TEST_F(Migrate, EmptyStagingDirectoryStillBecomesUsers0) {
  ASSERT_EQ(::mkdir(at("users").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(staging().c_str(), 0700), 0);
  ASSERT_FALSE(start());
  EXPECT_TRUE(Exists(at("users/0")));
  EXPECT_FALSE(Exists(staging()));
  // An empty staging directory holds no desired file, which reads as not up, so no owner is
  // written.
  EXPECT_FALSE(Exists(at("owner")));
}

TEST_F(Migrate, InsecureStagingDirectoryIsRefused) {
  ASSERT_EQ(::mkdir(at("users").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(staging().c_str(), 0700), 0);
  // users itself passes here; the refusal comes from the separate check of staging, which still
  // precedes the first move.
  ASSERT_EQ(::chmod(staging().c_str(), 0777), 0);
  WriteFile(at("config.json"), "c");
  EXPECT_EQ(start().text(), "migrate legacy state: " + ModeText(staging(), 0777));
  EXPECT_EQ(ReadFile(at("config.json")), "c");
}

TEST_F(Migrate, ANameOnBothSidesIsNeverOverwritten) {
  ASSERT_EQ(::mkdir(at("users").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(staging().c_str(), 0700), 0);
  WriteFile(at("config.json"), "top config");
  WriteFile(at("private.key"), "top key");
  // config.json comes before private.key in the order, so it is moved before the clash is met.
  // Clashes are looked for file by file during the moves, unlike the file type check, which covers
  // all names first.
  WriteFile(staging() + "/private.key", "staged key");
  auto err = start();
  EXPECT_EQ(err.text(),
            "migrate legacy state: legacy private.key exists both at the top level and in " + staging());
  EXPECT_EQ(ReadFile(at("private.key")), "top key");
  EXPECT_EQ(ReadFile(staging() + "/private.key"), "staged key");
  // Names before it in the order have moved; nothing has become users/0.
  EXPECT_EQ(ReadFile(staging() + "/config.json"), "top config");
  EXPECT_FALSE(Exists(at("users/0")));
  EXPECT_TRUE(log_.lines.empty());

  // Once the administrator removes one copy, the next start completes.
  ASSERT_EQ(::unlink(at("private.key").c_str()), 0);
  ASSERT_FALSE(start());
  EXPECT_EQ(List(at("users/0")), (std::set<std::string>{"config.json", "private.key"}));
  EXPECT_EQ(ReadFile(at("users/0/private.key")), "staged key");
  // Zero, because config.json was moved by the failed start and the private.key that survives was
  // already staged.
  EXPECT_EQ(log_.lines, std::vector<std::string>{"migrated 0 legacy file(s) to " + at("users/0")});
}

TEST_F(Migrate, WorksWithoutALogFunction) {
  WriteFile(at("config.json"), "c");
  // Calls the migration directly with an empty log function, which has to be skipped and not
  // called.
  ASSERT_FALSE(migrateLegacy(root(), nullptr));
  EXPECT_EQ(ReadFile(at("users/0/config.json")), "c");
}

}  // namespace
}  // namespace tessolink::statedir
