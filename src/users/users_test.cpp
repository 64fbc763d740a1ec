#include "users/users.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/testutil.h"

namespace tessolink::users {
namespace {

using namespace base::testutil;

TEST(Ensure, CreatesUsersAndTheUserDirectory) {
  TempDir d;
  ScopedUmask um(022);
  auto dir = Ensure(d.path(), 1000);
  ASSERT_TRUE(dir) << dir.error().text();
  EXPECT_EQ(*dir, d / "users/1000");
  EXPECT_EQ(Dir(d.path(), 1000), d / "users/1000");
  EXPECT_EQ(Mode(d / "users"), 0700);
  EXPECT_EQ(Mode(d / "users/1000"), 0700);
  EXPECT_TRUE(Ensure(d.path(), 1000));
  EXPECT_EQ(Dir(d.path(), 0), d / "users/0");
}

TEST(Ensure, RefusesSymlinksAndOpenModes) {
  {
    TempDir d;
    ASSERT_EQ(::mkdir((d / "elsewhere").c_str(), 0700), 0);
    // The link leads to a real directory with mode 0700, so the link itself is the only possible
    // reason for the refusal.
    ASSERT_EQ(::symlink("elsewhere", (d / "users").c_str()), 0);
    auto r = Ensure(d.path(), 1000);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), d / "users" + " is a symlink");
    // The refusal has to come before anything is created through the link.
    EXPECT_FALSE(Exists(d / "elsewhere/1000"));
  }
  {
    TempDir d;
    ASSERT_EQ(::mkdir((d / "users").c_str(), 0700), 0);
    // mkdir filters its mode through the umask and chmod does not, so the exact mode is set in a
    // second step.
    ASSERT_EQ(::chmod((d / "users").c_str(), 0750), 0);
    auto r = Ensure(d.path(), 1000);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), d / "users" + " has insecure permissions 0750; expected 0700");
    // A wrong mode is reported, not repaired, and nothing is created below the directory.
    EXPECT_EQ(Mode(d / "users"), 0750);
    EXPECT_FALSE(Exists(d / "users/1000"));
  }
  {
    TempDir d;
    ASSERT_EQ(::mkdir((d / "users").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((d / "other").c_str(), 0700), 0);
    // A relative target is resolved from the link's own directory, so this leads to "other" beside
    // "users". Here users itself passes and the second level is what gets refused.
    ASSERT_EQ(::symlink("../other", (d / "users/1000").c_str()), 0);
    auto r = Ensure(d.path(), 1000);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), d / "users/1000" + " is a symlink");
  }
  {
    TempDir d;
    ASSERT_EQ(::mkdir((d / "users").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((d / "users/1000").c_str(), 0700), 0);
    // Only bits for others are added, none for the group, so a check of the group bits alone would
    // miss this case.
    ASSERT_EQ(::chmod((d / "users/1000").c_str(), 0705), 0);
    auto r = Ensure(d.path(), 1000);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), d / "users/1000" + " has insecure permissions 0705; expected 0700");
  }
}

TEST(SessionStore, SaveAndLoadRoundTrip) {
  TempDir d;
  SessionStore st(d.path());
  Session s{"https://vpn.example.com", "alice", "tok-a", "tok-r", true, "entra"};
  ASSERT_FALSE(st.Save(s));
  EXPECT_EQ(Mode(d / "session.json"), 0600);
  // Compares the exact bytes: member order, no white space and no final newline.
  EXPECT_EQ(ReadFile(d / "session.json"),
            R"({"domain":"https://vpn.example.com","username":"alice","auth_token":"tok-a",)"
            R"("refresh_token":"tok-r","reset_required":true,"provider":"entra"})");
  auto got = st.Load();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->Domain, s.Domain);
  EXPECT_EQ(got->Username, s.Username);
  EXPECT_EQ(got->AuthToken, s.AuthToken);
  EXPECT_EQ(got->RefreshToken, s.RefreshToken);
  EXPECT_TRUE(got->ResetRequired);
  EXPECT_EQ(got->Provider, "entra");

  s.Provider.clear();
  s.Username = "a<b>&c";
  ASSERT_FALSE(st.Save(s));
  EXPECT_EQ(ReadFile(d / "session.json"),
            R"({"domain":"https://vpn.example.com","username":"a\u003cb\u003e\u0026c","auth_token":"tok-a",)"
            R"("refresh_token":"tok-r","reset_required":true})");
  EXPECT_EQ(st.Load()->Username, "a<b>&c");
}

TEST(SessionStore, LoadIsLenientAboutNamesAndMembers) {
  TempDir d;
  WriteFile(d / "session.json", R"({"DOMAIN":"https://x","Auth_Token":"t","extra":[1,2],"reset_required":null})");
  auto got = SessionStore(d.path()).Load();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->Domain, "https://x");
  EXPECT_EQ(got->AuthToken, "t");
  EXPECT_EQ(got->Username, "");
  EXPECT_FALSE(got->ResetRequired);
  // What is not read is only grammar; a lone surrogate in what is read is U+FFFD.
  WriteFile(d / "session.json", R"({"username":"a\ud800","x":"\udc00","y":1e400,"auth_token":"t"})");
  got = SessionStore(d.path()).Load();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->Username, "a\xEF\xBF\xBD");
  EXPECT_EQ(got->AuthToken, "t");
}

TEST(SessionStore, LoadFailures) {
  TempDir d;
  SessionStore st(d.path());
  auto missing = st.Load();
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), ErrNoStoredSession));
  EXPECT_EQ(missing.error().text(), "no stored session");

  struct Case {
    std::string content;
  } corrupt[] = {{""},
                 {"{"},
                 {"[1]"},
                 {R"({"auth_token":"SECRET-TOKEN","reset_required":"yes"})"},
                 {R"({"auth_token":"SECRET-TOKEN","reset_required":"yes","Reset_Required":true})"},
                 {std::string("{\"auth_token\":\"SECRET-TOKEN\"}\0", 30)},
                 {std::string("{\"auth_token\":\"SECRET-TOKEN\"}\0{\"auth_token\":\"x\"}", 48)}};
  for (const auto& c : corrupt) {
    WriteFile(d / "session.json", c.content);
    auto r = st.Load();
    ASSERT_FALSE(r) << c.content;
    EXPECT_FALSE(base::Is(r.error(), ErrNoStoredSession));
    EXPECT_EQ(r.error().text().rfind("session.json is corrupt: ", 0), 0u) << r.error().text();
    EXPECT_EQ(r.error().text().find("SECRET"), std::string::npos);
  }

  WriteFile(d / "session.json", "{}", 0640);
  auto open = st.Load();
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().text(), d / "session.json" + " has insecure permissions 0640; expected 0600");
}

TEST(SessionStore, LoadReadsThroughASymlinkToAPrivateFile) {
  TempDir d;
  WriteFile(d / "real.json", R"({"username":"bob"})", 0600);
  // The mode that counts is the target's: Linux reports 0777 for the link itself, which would
  // never pass as 0600.
  ASSERT_EQ(::symlink("real.json", (d / "session.json").c_str()), 0);
  EXPECT_EQ(SessionStore(d.path()).Load().value_or(Session{}).Username, "bob");
}

TEST(SessionStore, Clear) {
  TempDir d;
  SessionStore st(d.path());
  // Clearing when nothing is stored counts as success.
  EXPECT_FALSE(st.Clear());
  ASSERT_FALSE(st.Save(Session{}));
  ASSERT_FALSE(st.Clear());
  EXPECT_FALSE(Exists(d / "session.json"));
  // A directory with a file in it cannot be removed like a session file, which forces the error
  // path.
  ASSERT_EQ(::mkdir((d / "session.json").c_str(), 0700), 0);
  WriteFile(d / "session.json/x", "");
  EXPECT_EQ(st.Clear().text(), "remove session.json: is a directory");
}

TEST(Owner, ReadOwnerTable) {
  TempDir d;
  // White space around the number is trimmed and the rest must be decimal digits only. INT64_MAX
  // is the largest value accepted; one more would overflow and reads as no owner, just like a
  // sign, an exponent or an inner space.
  struct Case {
    std::string content;
    std::optional<int64_t> want;
  } cases[] = {
      {"1000\n", 1000},
      {"  1000 \n\n", 1000},
      {"\t0\n", 0},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},
      {"+1000", std::nullopt},
      {"-1", std::nullopt},
      {"1e3", std::nullopt},
      {"0x10", std::nullopt},
      {"10 00", std::nullopt},
      {"", std::nullopt},
      {" \n", std::nullopt},
  };
  for (const auto& c : cases) {
    WriteFile(d / "owner", c.content, 0644);  // a plain read: the mode does not matter
    EXPECT_EQ(ReadOwner(d.path()), c.want) << '"' << c.content << '"';
  }
  // A missing file gives the same answer as a malformed one.
  ASSERT_EQ(::unlink((d / "owner").c_str()), 0);
  EXPECT_EQ(ReadOwner(d.path()), std::nullopt);
}

TEST(Owner, WriteAndClear) {
  TempDir d;
  ASSERT_FALSE(WriteOwner(d.path(), 0));
  EXPECT_EQ(ReadFile(d / "owner"), "0\n");
  EXPECT_EQ(Mode(d / "owner"), 0600);
  ASSERT_FALSE(WriteOwner(d.path(), 1000));
  EXPECT_EQ(ReadOwner(d.path()), 1000);
  // The uid is checked before the file is touched, so the 1000 written earlier survives.
  EXPECT_EQ(WriteOwner(d.path(), -5).text(), "invalid uid -5");
  EXPECT_EQ(ReadFile(d / "owner"), "1000\n");
  ASSERT_FALSE(ClearOwner(d.path()));
  EXPECT_FALSE(Exists(d / "owner"));
  EXPECT_FALSE(ClearOwner(d.path()));
  // The directory is empty again, so the writes left no temporary file behind either.
  EXPECT_EQ(List(d.path()), std::set<std::string>{});
}

TEST(MachineID, TrimsAndRefusesEmpty) {
  TempDir d;
  WriteFile(d / "machine-id", "  AbC123\n", 0644);
  EXPECT_EQ(MachineID(d / "machine-id").value_or(""), "AbC123");
  // A file holding only white space is an error and does not yield an empty id.
  WriteFile(d / "machine-id", "\n");
  EXPECT_EQ(MachineID(d / "machine-id").error().text(), "machine id is empty");
  auto missing = MachineID(d / "none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "read machine id: " + d / "none" + ": no such file or directory");
}

// The 32 hex digits are the first 16 of the digest's 32 bytes. The values are pinned because a
// change in the hashed text or the cut would give existing devices a new identity.
TEST(DeviceUUID, IsTheTruncatedDigestAndDiffersPerUser) {
  // printf 'tessolink:abc:1000' | sha256sum
  EXPECT_EQ(DeviceUUID("abc", 1000), "ce04b8ea8723cb395e47b590fc5206b7");
  EXPECT_EQ(DeviceUUID("abc", 0), "f2f53372b58abe4390ebd6ef9138a12a");
}

}  // namespace
}  // namespace tessolink::users
