#include "gui/appconfig/appconfig.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/testutil.h"
#include "gui/appconfig/testutil.h"

namespace tessolink::gui::appconfig {
namespace {

namespace fs = std::filesystem;
using base::testutil::ReadFile;
using base::testutil::TempDir;
using testutil::Read;
using testutil::Values;

// Stands for another user, both as the owner of foreign files and as the id RunAs takes on. chown
// and setresuid work with the bare number, so no account has to exist for it.
constexpr uid_t kNobody = 65534;

// Returns void because ASSERT_EQ needs that. A failed assertion leaves only this helper, not the
// calling test.
void WriteFile(const std::string& path, const std::string& content, mode_t mode = 0600) {
  {
    // The inner block closes the stream, so the content is on its way to the file before the mode
    // changes and a caller reads it.
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << content;
  }
  // The mode is set explicitly because the umask could strip bits such as group write at creation,
  // and because truncating an existing file keeps its old mode.
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// Uses lstat, so a symbolic link is reported itself and not its target. The mask drops the file
// type bits and keeps the permission, set-id and sticky bits: 0100600 becomes 0600.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Sorted because directory iteration has no fixed order. Names starting with a dot are included,
// so a leftover temporary file would show up here.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Runs body on a thread of its own whose real user id is ruid and effective user id euid (the raw
// system call changes only the calling thread's ids).
template <typename F>
void RunAs(uid_t ruid, uid_t euid, F body) {
  // The thread is joined before RunAs returns, so body may capture the caller's locals by
  // reference. The changed ids end with the thread and need no restoring.
  std::thread([&] {
    if (::syscall(SYS_setresuid, ruid, euid, euid) != 0) {
      ADD_FAILURE() << "setresuid failed";
      return;
    }
    body();
  }).join();
}

const Values kDefaults{};
// Each value here differs from its default, so a setting that was not read cannot pass unnoticed.
const std::string kFull =
    R"({"last_domain":"vpn.example.org","show_public_ip":false,"terms_accepted":true,)"
    R"("privacy_notice_shown":true,"notifications_seen_id":42})";
const Values kFullValues{"vpn.example.org", false, true, true, 42};

// Restores the named environment variables at the end of the scope, so a test may change them
// freely. The optional tells a variable that was unset from one that was empty.
class EnvGuard {
 public:
  explicit EnvGuard(std::vector<std::string> names) : names_(std::move(names)) {
    for (const auto& n : names_) {
      const char* v = std::getenv(n.c_str());
      // Copied into a string because a later setenv may invalidate the pointer getenv returned.
      saved_.push_back(v ? std::optional<std::string>(v) : std::nullopt);
    }
  }
  ~EnvGuard() {
    for (size_t i = 0; i < names_.size(); ++i) {
      if (saved_[i])
        ::setenv(names_[i].c_str(), saved_[i]->c_str(), 1);
      else
        ::unsetenv(names_[i].c_str());
    }
  }

 private:
  std::vector<std::string> names_;
  // Runs parallel to names_: saved_[i] is the earlier value of names_[i].
  std::vector<std::optional<std::string>> saved_;
};

// Covers the fallback order and the path cleaning. A relative or empty XDG_CONFIG_HOME falls
// through to HOME, and if HOME is not absolute either, the result is empty. Doubled and trailing
// slashes collapse, so "/cfg//sub/" gives "/cfg/sub/tessolink/app.json".
TEST(DefaultPathTest, Table) {
  EnvGuard guard({"XDG_CONFIG_HOME", "HOME"});
  struct Case {
    const char* xdg;  // null: unset
    const char* home;
    std::string want;
  } cases[] = {
      {"/cfg", "/home/u", "/cfg/tessolink/app.json"},
      {"/cfg//sub/", "/home/u", "/cfg/sub/tessolink/app.json"},
      {"relative/cfg", "/home/u", "/home/u/.config/tessolink/app.json"},
      {"", "/home/u/", "/home/u/.config/tessolink/app.json"},
      {nullptr, "//home//u", "/home/u/.config/tessolink/app.json"},
      {"relative", "relative/home", ""},
      {nullptr, "", ""},
      {nullptr, nullptr, ""},
  };
  for (const auto& c : cases) {
    if (c.xdg)
      ::setenv("XDG_CONFIG_HOME", c.xdg, 1);
    else
      ::unsetenv("XDG_CONFIG_HOME");
    if (c.home)
      ::setenv("HOME", c.home, 1);
    else
      ::unsetenv("HOME");
    EXPECT_EQ(DefaultPath(), c.want) << (c.xdg ? c.xdg : "<unset>") << " " << (c.home ? c.home : "<unset>");
  }
}

TEST(StoreTest, NoPath) {
  auto s = Open("");
  EXPECT_EQ(Read(*s), kDefaults);
  // The braces run all five saves before the loop body starts. Their arguments are valid, so the
  // missing path is the only reason to fail.
  for (base::Error e : {s->SaveLastDomain("vpn.example.org"), s->SaveShowPublicIP(false), s->SaveTermsAccepted(),
                        s->SavePrivacyNoticeShown(), s->SaveNotificationsSeenID(5)})
    EXPECT_EQ(e.text(), kErrNoPath);
  // The range is checked before the path.
  EXPECT_EQ(s->SaveNotificationsSeenID(0).text(), kErrIDOutOfRange);
  // Every memory is the same object.
  DomainMemory* d = s.get();
  // d points to one base, and the casts go sideways to its siblings. This works because Store
  // derives publicly from all five and each has virtual functions.
  EXPECT_NE(dynamic_cast<TermsMemory*>(d), nullptr);
  EXPECT_NE(dynamic_cast<SeenMemory*>(d), nullptr);
  EXPECT_NE(dynamic_cast<PrivacyMemory*>(d), nullptr);
  EXPECT_NE(dynamic_cast<PublicIPPref*>(d), nullptr);
}

TEST(StoreTest, MissingFileAndDirectoryReadAsDefaults) {
  TempDir t;
  Store s(t.path() + "/nowhere/app.json");
  EXPECT_EQ(Read(s), kDefaults);
  EXPECT_FALSE(fs::exists(t.path() + "/nowhere"));  // reading creates nothing
}

// The id limits are exact: 1099511627776 is 2^40 and is accepted, while one more reads as 0.
// 18446744073709551615 is 2^64 - 1, which does not fit a signed 64-bit integer, and it must not
// wrap to some other id. Of two equal keys the last one counts.
TEST(StoreTest, DecodesEachKeyOnItsOwn) {
  TempDir t;
  std::string path = t.path() + "/app.json";
  Store s(path);
  struct Case {
    std::string content;
    Values want;
  } cases[] = {
      {kFull, kFullValues},
      {kFull + "\n \n", kFullValues},
      {"{}", kDefaults},
      {R"({"show_public_ip":null})", kDefaults},
      {R"({"show_public_ip":false})", {"", false, false, false, 0}},
      {R"({"show_public_ip":"false"})", kDefaults},
      {R"({"notifications_seen_id":0})", kDefaults},
      {R"({"notifications_seen_id":-1})", kDefaults},
      {R"({"notifications_seen_id":1.5})", kDefaults},
      {R"({"notifications_seen_id":1.0})", kDefaults},
      {R"({"notifications_seen_id":"7"})", kDefaults},
      {R"({"notifications_seen_id":1099511627777})", kDefaults},
      {R"({"notifications_seen_id":18446744073709551615})", kDefaults},
      {R"({"notifications_seen_id":99999999999999999999999})", kDefaults},
      {R"({"notifications_seen_id":1099511627776})", {"", true, false, false, 1099511627776}},
      {R"({"notifications_seen_id":1})", {"", true, false, false, 1}},
      // One bad value leaves only its own setting at the default.
      {R"({"terms_accepted":"true","privacy_notice_shown":true,"last_domain":"a.example"})",
       {"a.example", true, false, true, 0}},
      {R"({"terms_accepted":1,"privacy_notice_shown":null})", kDefaults},
      // Names are matched exactly; a name differing in case is another, unknown key.
      {R"({"Terms_Accepted":true,"LAST_DOMAIN":"x.example"})", kDefaults},
      {R"({"terms_accepted":true,"TERMS_ACCEPTED":false})", {"", true, true, false, 0}},
      {R"({"terms_accepted":false,"terms_accepted":true})", {"", true, true, false, 0}},
      {R"({"unknown":[1,{"a":2}],"privacy_notice_shown":true})", {"", true, false, true, 0}},
      // The address rule applies on reading too.
      {R"({"last_domain":"  vpn.example.org\t"})", {"vpn.example.org", true, false, false, 0}},
      {R"({"last_domain":"vpn example.org","terms_accepted":true})", {"", true, true, false, 0}},
      {R"({"last_domain":"vpn.\u001b[31mexample.org"})", {"vpn.example.org", true, false, false, 0}},
      {R"({"last_domain":42})", kDefaults},
      // Not one JSON object: everything at its default.
      {R"([{"terms_accepted":true}])", kDefaults},
      {R"("terms_accepted")", kDefaults},
      {"null", kDefaults},
      {"", kDefaults},
      {R"({"terms_accepted":true)", kDefaults},
      {R"({"terms_accepted":true} {})", kDefaults},
      {R"({"terms_accepted":true,})", kDefaults},
  };
  for (const auto& c : cases) {
    // Mode 0600 rules out the permission check as the cause of a default.
    WriteFile(path, c.content, 0600);
    EXPECT_EQ(Read(s), c.want) << c.content;
  }
}

TEST(StoreTest, RefusesFilesNotPlainlyTheUsersOwn) {
  TempDir t;
  std::string path = t.path() + "/app.json";
  Store s(path);

  // Readable by others is fine; writable by group or others is not.
  for (mode_t m : {0600, 0644, 0400}) {
    WriteFile(path, kFull, m);
    EXPECT_EQ(Read(s), kFullValues) << std::oct << m;
  }
  // Each refused mode has a bit of 022 set: 0620 has 020 and 0602 has 002, while 0644 above has
  // neither.
  for (mode_t m : {0664, 0646, 0620, 0602, 0666}) {
    WriteFile(path, kFull, m);
    EXPECT_EQ(Read(s), kDefaults) << std::oct << m;
  }

  // The size cap: 4096 bytes are read, 4097 are not.
  std::string padded = kFull + std::string(kMaxFileBytes - kFull.size(), ' ');
  // The padding is blanks after the object, which JSON allows, so size alone decides between the
  // two results.
  ASSERT_EQ(padded.size(), 4096u);
  WriteFile(path, padded);
  EXPECT_EQ(Read(s), kFullValues);
  WriteFile(path, padded + " ");
  EXPECT_EQ(Read(s), kDefaults);

  // Owned by another user.
  WriteFile(path, kFull);
  // Content and mode stay valid, so only the owner can cause the defaults. The file can still be
  // unlinked afterwards, because that depends on the directory and not on the file's owner.
  ASSERT_EQ(::chown(path.c_str(), kNobody, kNobody), 0);
  EXPECT_EQ(Read(s), kDefaults);
  ASSERT_EQ(::unlink(path.c_str()), 0);

  // A symbolic link to a valid file.
  std::string target = t.path() + "/target.json";
  WriteFile(target, kFull);
  // The target is a file the getters would accept, so following the link would give kFullValues.
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
  EXPECT_EQ(Read(s), kDefaults);
  ASSERT_EQ(::unlink(path.c_str()), 0);

  // A FIFO nobody writes to must not hang the reader.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  // A plain open for reading blocks on a FIFO until a writer appears, so the getters have to avoid
  // that wait.
  EXPECT_EQ(Read(s), kDefaults);
  ASSERT_EQ(::unlink(path.c_str()), 0);

  // A directory.
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  EXPECT_EQ(Read(s), kDefaults);
}

TEST(StoreTest, OwnerIsTheRealUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to change user ids";
  TempDir t;
  std::string mine = t.path() + "/mine.json", roots = t.path() + "/roots.json";
  WriteFile(mine, kFull);
  ASSERT_EQ(::chown(mine.c_str(), kNobody, kNobody), 0);
  WriteFile(roots, kFull);
  // mkdtemp made the directory 0700; with 0755 the path itself is no obstacle for either id.
  ASSERT_EQ(::chmod(t.path().c_str(), 0755), 0);
  // Real user nobody, effective user root: only nobody's file counts, although root could read both.
  RunAs(kNobody, 0, [&] {
    Store a(mine), b(roots);
    EXPECT_EQ(Read(a), kFullValues);
    EXPECT_EQ(Read(b), kDefaults);
  });
}

TEST(StoreTest, SavesWriteTheRecordInOrder) {
  TempDir t;
  std::string dir = t.path() + "/a/b/tessolink", path = dir + "/app.json";
  Store s(path);
  EXPECT_TRUE(s.SaveNotificationsSeenID(7).ok());
  // Only the saved setting appears. The others are left out instead of being written as defaults.
  EXPECT_EQ(ReadFile(path), "{\"notifications_seen_id\":7}\n");
  // Missing parents are made private.
  EXPECT_EQ(ModeOf(t.path() + "/a"), 0700u);
  EXPECT_EQ(ModeOf(dir), 0700u);
  EXPECT_EQ(ModeOf(path), 0600u);

  EXPECT_TRUE(s.SavePrivacyNoticeShown().ok());
  EXPECT_TRUE(s.SaveShowPublicIP(true).ok());  // written although true is the default
  EXPECT_TRUE(s.SaveLastDomain(" <vpn>&co.example ").ok());
  EXPECT_TRUE(s.SaveTermsAccepted().ok());
  EXPECT_EQ(ReadFile(path),
            R"({"last_domain":"\u003cvpn\u003e\u0026co.example","show_public_ip":true,"terms_accepted":true,)"
            R"("privacy_notice_shown":true,"notifications_seen_id":7})"
            "\n");
  EXPECT_EQ(Read(s), (Values{"<vpn>&co.example", true, true, true, 7}));

  // A smaller id is stored as given; the flag can go back to false.
  EXPECT_TRUE(s.SaveNotificationsSeenID(3).ok());
  EXPECT_TRUE(s.SaveShowPublicIP(false).ok());
  EXPECT_EQ(Read(s), (Values{"<vpn>&co.example", false, true, true, 3}));
  // Together with the refusal of 0 in NoPath, this pins the accepted range to 1 through 2^40, both
  // ends included.
  EXPECT_EQ(s.SaveNotificationsSeenID(kMaxSeenID + 1).text(), kErrIDOutOfRange);
  EXPECT_EQ(s.SaveNotificationsSeenID(-5).text(), kErrIDOutOfRange);
  EXPECT_TRUE(s.SaveNotificationsSeenID(kMaxSeenID).ok());
  EXPECT_EQ(s.NotificationsSeenID(), kMaxSeenID);

  EXPECT_EQ(Names(dir), std::vector<std::string>{"app.json"});  // no temporary file left
}

// The length is measured after trimming: 2 + 255 + 2 characters are accepted. It is checked before
// inner white space: 253 characters plus " d" make 255 and fail for the blank, while 255 plus " d"
// make 257 and fail as too long. A zero-width space is removed, but a no-break space counts as
// white space.
TEST(StoreTest, SaveLastDomainRules) {
  TempDir t;
  std::string path = t.path() + "/app.json";
  Store s(path);
  struct Case {
    std::string in;
    std::string err;     // empty: accepted
    std::string stored;  // when accepted
  } cases[] = {
      {"  vpn.example.org \n", "", "vpn.example.org"},
      {"vpn.\u200bexample.org", "", "vpn.example.org"},
      {"vpn example.org", std::string(kErrInvalidAddress), ""},
      {"vpn.example.org\nevil", std::string(kErrInvalidAddress), ""},
      {"vpn\u00a0example.org", std::string(kErrInvalidAddress), ""},
      {"vpn\u3000example.org", std::string(kErrInvalidAddress), ""},
      {"   ", std::string(kErrInvalidAddress), ""},
      {"\x1b[0m", std::string(kErrInvalidAddress), ""},
      {std::string(255, 'a'), "", std::string(255, 'a')},
      {"  " + std::string(255, 'b') + "  ", "", std::string(255, 'b')},
      {std::string(256, 'a'), std::string(kErrAddressTooLong), ""},
      {std::string(253, 'c') + " d", std::string(kErrInvalidAddress), ""},
      {std::string(255, 'c') + " d", std::string(kErrAddressTooLong), ""},
  };
  // A known value to start from, so that a refused save which still changed the file would show.
  // It is put back after each accepted case.
  ASSERT_TRUE(s.SaveLastDomain("before.example").ok());
  for (const auto& c : cases) {
    base::Error e = s.SaveLastDomain(c.in);
    EXPECT_EQ(e.text(), c.err) << c.in;
    if (e) {
      EXPECT_EQ(s.LastDomain(), "before.example") << "a refused address must not be saved: " << c.in;
    } else {
      EXPECT_EQ(s.LastDomain(), c.stored) << c.in;
      ASSERT_TRUE(s.SaveLastDomain("before.example").ok());
    }
  }
}

TEST(StoreTest, SaveReplacesARefusedFileAndALink) {
  TempDir t;
  std::string path = t.path() + "/app.json";
  Store s(path);

  // Writable by others: read as defaults, so the save keeps none of its values.
  WriteFile(path, kFull, 0666);
  ASSERT_TRUE(s.SaveNotificationsSeenID(9).ok());
  EXPECT_EQ(ReadFile(path), "{\"notifications_seen_id\":9}\n");
  EXPECT_EQ(ModeOf(path), 0600u);

  // The link is replaced by the file; its target is left alone.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  std::string target = t.path() + "/target.json";
  WriteFile(target, kFull);
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
  ASSERT_TRUE(s.SaveTermsAccepted().ok());
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // A link reads as the defaults, so none of the target's values are carried into the new file.
  EXPECT_EQ(ReadFile(path), "{\"terms_accepted\":true}\n");
  EXPECT_EQ(ReadFile(target), kFull);
}

TEST(StoreTest, SaveChecksTheDirectory) {
  TempDir t;
  // A directory of the user with a loose mode is tightened.
  std::string loose = t.path() + "/loose";
  ASSERT_EQ(::mkdir(loose.c_str(), 0755), 0);
  // The mode given to mkdir passes through the umask. Without this chmod a strict umask could
  // already yield 0700 and leave nothing to tighten.
  ASSERT_EQ(::chmod(loose.c_str(), 0755), 0);
  ASSERT_TRUE(Store(loose + "/app.json").SaveTermsAccepted().ok());
  EXPECT_EQ(ModeOf(loose), 0700u);

  // A symbolic link to a directory is not the directory.
  std::string real = t.path() + "/real", link = t.path() + "/link";
  ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
  ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
  EXPECT_EQ(Store(link + "/app.json").SaveTermsAccepted().text(), kErrNotDirectory);
  // The refusal came before anything was created through the link.
  EXPECT_TRUE(Names(real).empty());

  // A file in the way of the directory: the system's error as it is.
  std::string blocker = t.path() + "/blocker";
  WriteFile(blocker, "x");
  // The error names the component that is in the way, not the deeper directory that was wanted.
  EXPECT_EQ(Store(blocker + "/sub/app.json").SaveTermsAccepted().text(), "mkdir " + blocker + ": not a directory");

  // A failing rename (a directory stands at the path) leaves no temporary file behind.
  std::string busy = t.path() + "/busy";
  ASSERT_EQ(::mkdir(busy.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((busy + "/app.json").c_str(), 0700), 0);
  // The entry inside keeps the directory at app.json from being empty. busy itself passes the
  // directory check, so the save gets as far as the rename.
  ASSERT_EQ(::mkdir((busy + "/app.json/x").c_str(), 0700), 0);
  base::Error e = Store(busy + "/app.json").SaveTermsAccepted();
  ASSERT_TRUE(e);
  // The temporary file stands beside its destination under a hidden name. A rename is atomic only
  // within one file system.
  EXPECT_TRUE(e.text().starts_with("rename " + busy + "/.app.json.")) << e.text();
  EXPECT_NE(e.sysErrno(), 0);
  EXPECT_EQ(Names(busy), std::vector<std::string>{"app.json"});

  // A plain return and not a skip, since the checks above have already run and count.
  if (::geteuid() != 0) return;
  // Another user's directory: refused before anything is written, also though root could write there.
  std::string theirs = t.path() + "/theirs";
  ASSERT_EQ(::mkdir(theirs.c_str(), 0700), 0);
  ASSERT_EQ(::chown(theirs.c_str(), kNobody, kNobody), 0);
  EXPECT_EQ(Store(theirs + "/app.json").SaveTermsAccepted().text(), kErrDirNotOwned);
  EXPECT_TRUE(Names(theirs).empty());
  EXPECT_EQ(ModeOf(theirs), 0700u);

  // As that user (real and effective), the same directory with a loose mode is theirs to use.
  ASSERT_EQ(::chmod(theirs.c_str(), 0775), 0);
  // Here both ids become kNobody, so without this the 0700 parent directory would block the way to
  // theirs.
  ASSERT_EQ(::chmod(t.path().c_str(), 0755), 0);
  RunAs(kNobody, kNobody, [&] {
    Store s(theirs + "/app.json");
    EXPECT_TRUE(s.SaveLastDomain("vpn.example.org").ok());
    EXPECT_EQ(s.LastDomain(), "vpn.example.org");
  });
  EXPECT_EQ(ModeOf(theirs), 0700u);
  struct stat st {};
  ASSERT_EQ(::stat((theirs + "/app.json").c_str(), &st), 0);
  // The file was created under the thread's own ids, so it belongs to that user and not to root.
  EXPECT_EQ(st.st_uid, kNobody);
}

// A save reads the record, changes one setting and writes the whole record back. If two saves
// overlapped, the later write would restore the other thread's old value, so the steps must run as
// one under the Store's lock.
TEST(StoreTest, ConcurrentSavesOfOneStoreKeepEveryChange) {
  TempDir t;
  Store s(t.path() + "/app.json");
  std::thread a([&] {
    // A failed ASSERT inside the lambda ends only this thread's loop; the test still joins both
    // threads.
    for (int i = 1; i <= 40; ++i) ASSERT_TRUE(s.SaveNotificationsSeenID(i).ok());
  });
  std::thread b([&] {
    ASSERT_TRUE(s.SaveTermsAccepted().ok());
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(s.SaveShowPublicIP(i % 2 == 1).ok());
    ASSERT_TRUE(s.SavePrivacyNoticeShown().ok());
  });
  a.join();
  b.join();
  // The last id is 40, and the last flag comes from i = 39, which is odd and therefore true.
  EXPECT_EQ(Read(s), (Values{"", true, true, true, 40}));
}

}  // namespace
}  // namespace tessolink::gui::appconfig
