/*
 * Exercises saving, loading and the desired state on real files in temporary directories. Beyond
 * the values returned, the tests check the bytes and modes on disk, and list the directory to show
 * that no temporary file stays behind after success or failure. Errors are compared by text and by
 * category, since callers can tell a missing configuration from a corrupt one through base::Is.
 */
#include "store/store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/testutil.h"

namespace tessolink::store {
namespace {

using namespace base::testutil;

// A valid configuration, with white space and member order that a re-encoding would not keep.
const std::string kConfig =
    "{\"DNS\":\"1.1.1.1\",  \"device_internal_ip\":\"10.8.0.2/32\",\"vpn_gateways\":[{\"server_name\":\"gw\","
    "\"server_public_key\":\"ERERERERERERERERERERERERERERERERERERERERERE=\",\"server_uri\":\" 192.0.2.1:51820 \","
    "\"allowed_ips\":\"0.0.0.0/0\"}],\"strict\":false, \"unknown\":1}\n";
// A second valid configuration whose address differs from the first, so a test can tell which of
// the two is stored.
const std::string kOther =
    R"({"device_internal_ip":"10.9.0.2/32","vpn_gateways":[{"server_name":"b",)"
    R"("server_public_key":"IiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiI=","server_uri":"192.0.2.2:51820",)"
    R"("allowed_ips":"10.0.0.0/8"}]})";

TEST(SaveConfig, StoresTheBytesUnchanged) {
  TempDir d;
  ScopedUmask um(022);
  // Neither users nor users/1000 exists yet; saving has to create them.
  Store st{d / "users/1000"};
  ASSERT_FALSE(st.SaveConfig(kConfig));
  EXPECT_EQ(ReadFile(d / "users/1000/config.json"), kConfig);
  EXPECT_EQ(Mode(d / "users/1000/config.json"), 0600);
  EXPECT_EQ(Mode(d / "users/1000"), 0700);
  auto cfg = st.LoadConfig();
  ASSERT_TRUE(cfg) << cfg.error().text();
  EXPECT_EQ(cfg->DeviceInternalIP, "10.8.0.2/32");
  ASSERT_EQ(cfg->VpnGateways.size(), 1u);
  // The stored text has blanks around this address. They survive in the file but are gone from the
  // parsed value.
  EXPECT_EQ(cfg->VpnGateways[0].ServerURI, "192.0.2.1:51820");
  ASSERT_FALSE(st.SaveConfig(kOther));
  EXPECT_EQ(st.LoadConfig()->DeviceInternalIP, "10.9.0.2/32");
}

TEST(SaveConfig, InvalidTextIsRefusedAndTheOldFileKept) {
  TempDir d;
  Store st{d.path()};
  ASSERT_FALSE(st.SaveConfig(kConfig));
  // Three ways to fail: no text, broken JSON, and well-formed JSON with an unusable value.
  for (std::string bad : {"", "{", R"({"device_internal_ip":"nope"})"}) {
    base::Error err = st.SaveConfig(bad);
    ASSERT_TRUE(err) << bad;
    // Searching backwards from position 0 can match only at the start, so this tests for the
    // prefix.
    EXPECT_EQ(err.text().rfind("refusing to save invalid config: ", 0), 0u) << err.text();
    EXPECT_TRUE(base::Is(err, vpnconfig::ErrInvalidConfig));
    EXPECT_EQ(ReadFile(d / "config.json"), kConfig);
    EXPECT_EQ(List(d.path()), std::set<std::string>{"config.json"});
  }
  TempDir fresh;
  EXPECT_TRUE(Store{fresh / "u"}.SaveConfig("{"));
  // The text is rejected before the user directory is created, so a bad first save leaves nothing
  // on disk.
  EXPECT_FALSE(Exists(fresh / "u"));
}

TEST(SaveConfig, ReplacesAnInsecureFileOrASymlink) {
  TempDir d;
  WriteFile(d / "config.json", kOther, 0644);
  Store st{d.path()};
  ASSERT_FALSE(st.SaveConfig(kConfig));
  EXPECT_EQ(Mode(d / "config.json"), 0600);
  ASSERT_EQ(::unlink((d / "config.json").c_str()), 0);
  WriteFile(d / "target", kOther);
  ASSERT_EQ(::symlink("target", (d / "config.json").c_str()), 0);
  ASSERT_FALSE(st.SaveConfig(kConfig));
  // The save ends in a rename, which replaces the link itself; writing through it would have
  // changed the target.
  EXPECT_TRUE(IsRegular(d / "config.json"));
  EXPECT_EQ(ReadFile(d / "target"), kOther);
}

TEST(LoadConfig, Failures) {
  TempDir d;
  Store st{d.path()};
  auto missing = st.LoadConfig();
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), ErrNoCachedConfig));
  EXPECT_EQ(missing.error().text(), "no cached config");

  // Valid JSON whose address lacks the prefix length, such as the /32 in kConfig.
  WriteFile(d / "config.json", R"({"device_internal_ip":"10.8.0.2"})");
  auto corrupt = st.LoadConfig();
  ASSERT_FALSE(corrupt);
  EXPECT_EQ(corrupt.error().text(), "cached config.json is corrupt: invalid device_internal_ip: want CIDR");
  EXPECT_TRUE(base::Is(corrupt.error(), vpnconfig::ErrInvalidConfig));
  EXPECT_FALSE(base::Is(corrupt.error(), ErrNoCachedConfig));

  // The content is valid, so the group read bit alone causes the failure, and the error must not
  // look like a configuration error.
  WriteFile(d / "config.json", kConfig, 0640);
  auto open = st.LoadConfig();
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().text(), d / "config.json" + " has insecure permissions 0640; expected 0600");
  EXPECT_FALSE(base::Is(open.error(), vpnconfig::ErrInvalidConfig));

  ASSERT_EQ(::unlink((d / "config.json").c_str()), 0);
  WriteFile(d / "real.json", kConfig, 0600);
  ASSERT_EQ(::symlink("real.json", (d / "config.json").c_str()), 0);
  // Loading follows the link, and the file behind it has the required 0600. Saving, by contrast,
  // would replace the link.
  EXPECT_TRUE(st.LoadConfig());
  ASSERT_EQ(::unlink((d / "config.json").c_str()), 0);
  ASSERT_EQ(::mkdir((d / "config.json").c_str(), 0700), 0);
  EXPECT_EQ(st.LoadConfig().error().text(), "read config.json: is a directory");
}

TEST(Desired, ReadsOnlyAnExactUp) {
  TempDir d;
  Store st{d.path()};
  // No file has been written yet, and a missing one reads as not up.
  EXPECT_FALSE(st.Desired());
  struct Case {
    std::string content;
    bool want;
  } cases[] = {{"up\n", true}, {"up", true}, {"  up \t\n", true}, {"UP\n", false}, {"Up", false},
               {"down\n", false}, {"", false}, {"up up", false}, {"upx", false}};
  for (const auto& c : cases) {
    // Only white space at the ends is dropped and case matters, so "  up \t\n" is true while
    // "UP\n" and "up up" are false.
    WriteFile(d / "desired", c.content, 0644);  // a plain read: the mode does not matter
    EXPECT_EQ(st.Desired(), c.want) << '"' << c.content << '"';
  }
}

TEST(SetDesired, WritesUpOrDownAtomically) {
  TempDir d;
  Store st{d / "users/7"};
  ASSERT_FALSE(st.SetDesired(true));
  EXPECT_EQ(ReadFile(d / "users/7/desired"), "up\n");
  EXPECT_EQ(Mode(d / "users/7/desired"), 0600);
  EXPECT_TRUE(st.Desired());
  ASSERT_FALSE(st.SetDesired(false));
  EXPECT_EQ(ReadFile(d / "users/7/desired"), "down\n");
  EXPECT_FALSE(st.Desired());
  // A single name in the listing means that neither write left its temporary file.
  EXPECT_EQ(List(d / "users/7"), std::set<std::string>{"desired"});

  ASSERT_EQ(::unlink((d / "users/7/desired").c_str()), 0);
  // A file cannot be renamed over a directory, so the write gets as far as its last step and fails
  // there.
  ASSERT_EQ(::mkdir((d / "users/7/desired").c_str(), 0700), 0);
  WriteFile(d / "users/7/desired/x", "");
  EXPECT_EQ(st.SetDesired(true).text(), "rename desired: is a directory");
  // The temporary file has to be removed after the failed rename as well.
  EXPECT_EQ(List(d / "users/7"), std::set<std::string>{"desired"});
}

}  // namespace
}  // namespace tessolink::store
