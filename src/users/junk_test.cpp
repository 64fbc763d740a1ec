#include "users/junk.h"

#include <gtest/gtest.h>

#include "base/testutil.h"

namespace tessolink::users {
namespace {

using namespace base::testutil;

// A source that hands out the given bytes, then ends; counts what was taken.
struct Bytes {
  std::vector<uint8_t> data;
  size_t pos = 0;
  // The lambda captures this: the Bytes object must outlive the source, and pos can be checked
  // after the call.
  awgcfg::RandomSource source() {
    return [this](std::span<uint8_t> out) -> base::Result<size_t> {
      // Once data is used up, n is 0, which the reader sees as the end of the randomness.
      size_t n = std::min(out.size(), data.size() - pos);
      std::copy_n(data.begin() + static_cast<long>(pos), n, out.begin());
      pos += n;
      return n;
    };
  }
};

// jc 3+2, jmin 40+10, jmax 500+100.
std::vector<uint8_t> Draw5_50_600() { return {0x00, 0x02, 0x00, 0x0A, 0x00, 0x64}; }

// Fails on the first read, so a successful load proves that the stored file alone was enough.
awgcfg::RandomSource Untouchable() {
  return [](std::span<uint8_t>) -> base::Result<size_t> { return base::Unexpected(base::New("must not be read")); };
}

TEST(LoadOrCreateJunk, DrawsAndStoresOnFirstUse) {
  TempDir d;
  Bytes src{Draw5_50_600()};
  auto j = LoadOrCreateJunk(d.path(), src.source());
  ASSERT_TRUE(j) << j.error().text();
  EXPECT_EQ(j->Jc, 5);
  EXPECT_EQ(j->Jmin, 50);
  EXPECT_EQ(j->Jmax, 600);
  EXPECT_EQ(ReadFile(d / "junk.json"), R"({"jc":5,"jmin":50,"jmax":600})");
  EXPECT_EQ(Mode(d / "junk.json"), 0600);

  // Kept from then on: the source is not touched again.
  auto again = LoadOrCreateJunk(d.path(), Untouchable());
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->Jmax, 600);
}

TEST(LoadOrCreateJunk, ValidStoredValuesAreUsedAsTheyAre) {
  TempDir d;
  // Key case is ignored and so is the unknown key. The file is not rewritten in normal form
  // either.
  WriteFile(d / "junk.json", R"({"JC":128,"Jmin":0,"jmax":1280,"other":true})");
  auto j = LoadOrCreateJunk(d.path(), Untouchable());
  ASSERT_TRUE(j) << j.error().text();
  EXPECT_EQ(j->Jc, 128);
  EXPECT_EQ(j->Jmin, 0);
  EXPECT_EQ(j->Jmax, 1280);
  EXPECT_EQ(ReadFile(d / "junk.json"), R"({"JC":128,"Jmin":0,"jmax":1280,"other":true})");
}

TEST(LoadOrCreateJunk, DamagedOrOutOfRangeFilesAreReplaced) {
  for (std::string bad : std::initializer_list<std::string>{R"({"jc":0,"jmin":50,"jmax":600})", R"({"jc":5,"jmin":100,"jmax":100})",
                          R"({"jc":5,"jmin":50,"jmax":1281})", R"({"jc":5,"jmin":-1,"jmax":600})",
                          R"({"jc":"5","jmin":50,"jmax":600})", R"({"jc":5.5,"jmin":50,"jmax":600})",
                          R"({"jmin":50,"jmax":600})", "[5,50,600]", "null", "", "garbage",
                          R"({"jc":"5","jc":5,"jmin":50,"jmax":600})",
                          std::string("{\"jc\":5,\"jmin\":50,\"jmax\":600}\0", 30)}) {
    TempDir d;
    WriteFile(d / "junk.json", bad);
    Bytes src{Draw5_50_600()};
    auto j = LoadOrCreateJunk(d.path(), src.source());
    ASSERT_TRUE(j) << bad << ": " << j.error().text();
    EXPECT_EQ(j->Jc, 5) << bad;
    EXPECT_EQ(ReadFile(d / "junk.json"), R"({"jc":5,"jmin":50,"jmax":600})") << bad;
    EXPECT_EQ(src.pos, 6u);
  }
}

TEST(LoadOrCreateJunk, Failures) {
  TempDir d;
  WriteFile(d / "junk.json", R"({"jc":5,"jmin":50,"jmax":600})", 0644);
  auto open = LoadOrCreateJunk(d.path(), Untouchable());
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().text(), d / "junk.json" + " has insecure permissions 0644; expected 0600");
  EXPECT_EQ(Mode(d / "junk.json"), 0644);

  // The mode is good but the content is unusable, so the draw starts and runs out after three
  // bytes. The old file survives because writing comes after drawing.
  WriteFile(d / "junk.json", "{}", 0600);
  Bytes shortSrc{{0x00, 0x02, 0x00}};
  auto ended = LoadOrCreateJunk(d.path(), shortSrc.source());
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().text().rfind("generate junk: awgcfg: read randomness", 0), 0u) << ended.error().text();
  EXPECT_EQ(ReadFile(d / "junk.json"), "{}");

  // A missing directory first looks like a missing file; only the write, which does not create
  // directories, reports it.
  Bytes src{Draw5_50_600()};
  auto noDir = LoadOrCreateJunk(d / "missing", src.source());
  ASSERT_FALSE(noDir);
  EXPECT_EQ(noDir.error().text(), "create temp file: no such file or directory");
  EXPECT_EQ(List(d.path()), std::set<std::string>{"junk.json"});
}

}  // namespace
}  // namespace tessolink::users
