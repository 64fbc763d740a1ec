/*
 * Checks formatting, parsing and second carrying against fixed instants, mostly around 1700000000,
 * which is 2023-11-14T22:13:20Z.
 */
#include "base/timeutil.h"

#include <gtest/gtest.h>

namespace tessolink::base {
namespace {

TEST(Time, FormatDropsTrailingZerosAndKeepsOffset) {
  Time t{1700000000, 500000000, 0};
  EXPECT_EQ(FormatRFC3339Nano(t), "2023-11-14T22:13:20.5Z");
  EXPECT_EQ(FormatRFC3339Nano(Time{1700000000, 0, 3600}), "2023-11-14T23:13:20+01:00");
  // The offset is -19800 seconds, so 22:13:20 is shown as 16:43:20.
  EXPECT_EQ(FormatRFC3339Nano(Time{1700000000, 1, -5 * 3600 - 1800}), "2023-11-14T16:43:20.000000001-05:30");
  EXPECT_EQ(FormatRFC3339Nano(Time{}), "0001-01-01T00:00:00Z");
  EXPECT_TRUE(Time{}.IsZero());
}

TEST(Time, ParseRoundTripsAndRefusesJunk) {
  // These texts are already in the form the formatter writes, with no trailing zeros and a capital
  // Z, so they must come back unchanged.
  for (const char* s : {"2023-11-14T22:13:20.5Z", "2023-11-14T23:13:20+01:00", "0001-01-01T00:00:00Z",
                        "2026-02-28T00:00:00.123456789-05:30"}) {
    auto t = ParseRFC3339(s);
    ASSERT_TRUE(t) << s;
    EXPECT_EQ(FormatRFC3339Nano(*t), s);
  }
  EXPECT_TRUE(ParseRFC3339("0001-01-01T00:00:00Z")->IsZero());
  for (const char* bad : {"2023-11-14 22:13:20Z", "2023-02-30T00:00:00Z", "2023-11-14T22:13:20", "yesterday",
                          "2023-11-14T22:13:20.Z", "2023-11-14T24:00:00Z"})
    EXPECT_FALSE(ParseRFC3339(bad)) << bad;
}

TEST(Time, CivilAndCarry) {
  auto c = Civil(Time{1700000000, 0, 0});
  EXPECT_EQ(c.year, 2023);
  EXPECT_EQ(c.month, 11);
  EXPECT_EQ(c.day, 14);
  EXPECT_EQ(c.weekday, 2);  // Tuesday
  // FromUnix applies the machine's local offset, so only sec and nsec are compared here.
  Time t = FromUnix(10, 1500000000);
  EXPECT_EQ(t.sec, 11);
  EXPECT_EQ(t.nsec, 500000000);
  // One nanosecond before second 10 must borrow, giving 9 and 999999999.
  Time neg = FromUnix(10, -1);
  EXPECT_EQ(neg.sec, 9);
  EXPECT_EQ(neg.nsec, 999999999);
}

}  // namespace
}  // namespace tessolink::base
