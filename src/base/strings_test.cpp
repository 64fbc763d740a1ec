/*
 * Pins down the exact output of the text helpers with literal inputs, including the malformed
 * ones: broken UTF-8, odd-length hex and non-canonical base64.
 */
#include "base/strings.h"

#include <gtest/gtest.h>

namespace tessolink::base {
namespace {

TEST(Strings, Quote) {
  EXPECT_EQ(Quote("plain"), "\"plain\"");
  EXPECT_EQ(Quote("a\"b\\c\n\t\x01"), "\"a\\\"b\\\\c\\n\\t\\x01\"");
  EXPECT_EQ(Quote("h\xc3\xa9" "\xff"), "\"h\xc3\xa9\\xff\"");
}

TEST(Strings, HexAndBase64) {
  std::vector<uint8_t> b = {0x00, 0xab, 0xff};
  EXPECT_EQ(HexEncode(b), "00abff");
  EXPECT_EQ(*HexDecode("00ABff"), b);
  EXPECT_FALSE(HexDecode("0"));
  EXPECT_FALSE(HexDecode("zz"));
  EXPECT_EQ(Base64Encode(b), "AKv/");
  EXPECT_EQ(*Base64Decode("AKv/"), b);
  EXPECT_EQ(Base64Encode(std::vector<uint8_t>{1}), "AQ==");
  ASSERT_TRUE(Base64Decode(""));
  EXPECT_TRUE(Base64Decode("")->empty());
  // The first three fail on length, "AKv_" uses a character of the URL-safe alphabet, and "AR=="
  // leaves the bits 0001 over after its single byte.
  for (const char* bad : {"AQ=", "AQ", "A Q==", "AKv_", "AR=="})
    EXPECT_FALSE(Base64Decode(bad)) << bad;
}

TEST(Strings, SplitTrimFold) {
  auto parts = Split("a,,b", ',');
  // Stops the test here on a wrong count, since the next line indexes parts[1].
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[1], "");
  EXPECT_EQ(TrimSpace("  x y \r\n"), "x y");
  EXPECT_TRUE(EqualFold("Status", "sTATUS"));
  EXPECT_FALSE(EqualFold("status", "statu"));
  EXPECT_TRUE(ValidUTF8("h\xc3\xa9"));
  EXPECT_FALSE(ValidUTF8("\xed\xa0\x80"));  // a surrogate
}

TEST(Strings, ToValidUTF8ReplacesEachBadByte) {
  const std::string r = "\xEF\xBF\xBD";
  // The literal with 0xff is split before b because a hex escape would otherwise take b as one
  // more digit.
  struct {
    std::string in, want;
  } cases[] = {
      {"h\xc3\xa9 <ok>", "h\xc3\xa9 <ok>"},
      {"a\xff" "b", "a" + r + "b"},
      {"\xe2\x80x", r + r + "x"},          // a cut-off sequence: one per byte
      {"\xed\xa0\x80", r + r + r},         // a surrogate
      {"\xc0\xaf", r + r},                 // an overlong form
      {"end\xf0\x9f\x98", "end" + r + r + r},
  };
  for (const auto& c : cases) EXPECT_EQ(ToValidUTF8(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace tessolink::base
