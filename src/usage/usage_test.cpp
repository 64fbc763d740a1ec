#include "usage/usage.h"

#include <sys/stat.h>

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

#include "base/testutil.h"

namespace tessolink::usage {
namespace {

using namespace base::testutil;

base::Time At(std::string_view rfc3339) { return base::ParseRFC3339(rfc3339).value(); }

// Seconds per row, Monday to Sunday, recovered from percent_of_day.
std::vector<long> Seconds(const std::vector<proto::Daily>& rows) {
  std::vector<long> out;
  for (const auto& r : rows) out.push_back(std::lround(r.percentOfDay * 864));
  return out;
}

TEST(Add, NothingBelowOneSecond) {
  TempDir d;
  Store st{d / "users/1000"};
  EXPECT_FALSE(st.Add(At("2026-03-09T12:00:00Z"), 0));
  EXPECT_FALSE(st.Add(At("2026-03-09T12:00:00Z"), -30));
  EXPECT_FALSE(Exists(d / "users"));
  // Not even read: a file that would fail the read is not noticed.
  WriteFile(d / "open/usage.json", "{}", 0644);
  EXPECT_FALSE(Store{d / "open"}.Add(At("2026-03-09T12:00:00Z"), 0));
}

TEST(Add, CreatesTheDirectoryAndAccumulates) {
  TempDir d;
  ScopedUmask um(022);
  Store st{d / "users/1000"};
  ASSERT_FALSE(st.Add(At("2026-03-09T12:00:00Z"), 30));
  EXPECT_EQ(Mode(d / "users"), 0700);
  EXPECT_EQ(Mode(d / "users/1000"), 0700);
  EXPECT_EQ(Mode(d / "users/1000/usage.json"), 0600);
  EXPECT_EQ(ReadFile(d / "users/1000/usage.json"), R"({"2026-03-09":30})");
  ASSERT_FALSE(st.Add(At("2026-03-09T23:59:59Z"), 45));
  EXPECT_EQ(ReadFile(d / "users/1000/usage.json"), R"({"2026-03-09":75})");
  ASSERT_FALSE(st.Add(At("2026-03-08T10:00:00Z"), 5));
  EXPECT_EQ(ReadFile(d / "users/1000/usage.json"), R"({"2026-03-08":5,"2026-03-09":75})");
}

TEST(Add, DropsDatesBeforeTheCutoffOnly) {
  TempDir d;
  WriteFile(d / "usage.json",
            R"({"2026-02-01":7,"notes":3,"2026-02-02":9,"2026-2-01":4,"2025-12-31":1,"2026-03-10":2})");
  ASSERT_FALSE(Store{d.path()}.Add(At("2026-03-09T08:00:00Z"), 10));
  // 2026-02-02 is exactly 35 days back and stays; names that are not dates stay untouched.
  EXPECT_EQ(ReadFile(d / "usage.json"),
            R"({"2026-02-02":9,"2026-03-09":10,"2026-03-10":2,"2026-2-01":4,"notes":3})");
}

TEST(Add, TheLocalDateOfNowDecidesTheDay) {
  TempDir d;
  Store st{d.path()};
  // One instant, 2026-03-09 22:30 UTC: still Monday the 9th in UTC and New York, Tuesday in Berlin.
  ASSERT_FALSE(st.Add(At("2026-03-09T22:30:00Z"), 1));
  ASSERT_FALSE(st.Add(At("2026-03-10T00:30:00+02:00"), 2));
  ASSERT_FALSE(st.Add(At("2026-03-09T18:30:00-04:00"), 4));
  EXPECT_EQ(ReadFile(d / "usage.json"), R"({"2026-03-09":5,"2026-03-10":2})");
}

TEST(Add, DamagedFileIsReplacedAndInsecureFileRefused) {
  for (std::string content : {"[1,2]", "null", "not json", R"({"2026-03-09":1.5})", R"({"2026-03-09":"60"})"}) {
    TempDir d;
    WriteFile(d / "usage.json", content);
    Store st{d.path()};
    auto rows = st.Weekly(At("2026-03-09T12:00:00Z"));
    ASSERT_TRUE(rows) << content;
    EXPECT_EQ(Seconds(*rows), std::vector<long>(7, 0)) << content;
    ASSERT_FALSE(st.Add(At("2026-03-09T12:00:00Z"), 60));
    EXPECT_EQ(ReadFile(d / "usage.json"), R"({"2026-03-09":60})") << content;
  }
  TempDir d;
  WriteFile(d / "usage.json", R"({"2026-03-09":60})", 0644);
  std::string want = d / "usage.json" + " has insecure permissions 0644; expected 0600";
  EXPECT_EQ(Store{d.path()}.Add(At("2026-03-09T12:00:00Z"), 60).text(), want);
  EXPECT_EQ(Store{d.path()}.Weekly(At("2026-03-09T12:00:00Z")).error().text(), want);
  EXPECT_EQ(ReadFile(d / "usage.json"), R"({"2026-03-09":60})");
}

TEST(Add, SaturatesInsteadOfOverflowing) {
  TempDir d;
  WriteFile(d / "usage.json", R"({"2026-03-09":9223372036854775800})");
  ASSERT_FALSE(Store{d.path()}.Add(At("2026-03-09T12:00:00Z"), 100));
  EXPECT_EQ(ReadFile(d / "usage.json"), R"({"2026-03-09":9223372036854775807})");
}

TEST(Weekly, PercentagesOfBusiestAndOfDay) {
  TempDir d;
  // Monday 2026-03-09 .. Sunday 2026-03-15; the Monday before and the Monday after lie outside.
  WriteFile(d / "usage.json",
            R"({"2026-03-02":99999,"2026-03-09":3600,"2026-03-10":7200,"2026-03-13":-50,"2026-03-16":86400})");
  auto rows = Store{d.path()}.Weekly(At("2026-03-11T09:00:00Z"));
  ASSERT_TRUE(rows) << rows.error().text();
  ASSERT_EQ(rows->size(), 7u);
  const char* names[] = {"MONDAY", "TUESDAY", "WEDNESDAY", "THURSDAY", "FRIDAY", "SATURDAY", "SUNDAY"};
  for (int i = 0; i < 7; ++i) EXPECT_EQ((*rows)[i].day, names[i]);
  EXPECT_DOUBLE_EQ((*rows)[0].percentOfBusiest, 50);
  EXPECT_DOUBLE_EQ((*rows)[1].percentOfBusiest, 100);
  EXPECT_NEAR((*rows)[0].percentOfDay, 4.1667, 1e-4);
  EXPECT_NEAR((*rows)[1].percentOfDay, 8.3333, 1e-4);
  for (int i = 2; i < 7; ++i) {
    EXPECT_EQ((*rows)[i].percentOfBusiest, 0) << i;  // a negative count is 0
    EXPECT_EQ((*rows)[i].percentOfDay, 0) << i;
  }
}

TEST(Weekly, CapsTheDayAndNeverDividesByZero) {
  TempDir d;
  Store st{d.path()};
  auto empty = st.Weekly(At("2026-03-11T09:00:00Z"));  // no file at all
  ASSERT_TRUE(empty);
  for (const auto& r : *empty) {
    EXPECT_EQ(r.percentOfBusiest, 0);
    EXPECT_EQ(r.percentOfDay, 0);
  }
  WriteFile(d / "usage.json", R"({"2026-03-09":0,"2026-03-12":90000})");
  auto rows = st.Weekly(At("2026-03-11T09:00:00Z"));
  ASSERT_TRUE(rows);
  EXPECT_EQ((*rows)[3].percentOfDay, 100);
  EXPECT_EQ((*rows)[3].percentOfBusiest, 100);
  EXPECT_EQ((*rows)[0].percentOfBusiest, 0);
}

TEST(Weekly, WeekBoundaries) {
  TempDir d;
  WriteFile(d / "usage.json",
            R"({"2025-12-28":1,"2025-12-29":2,"2026-01-01":3,"2026-01-04":4,"2026-01-05":5,)"
            R"("2026-03-08":6,"2026-03-09":7,"2026-03-15":8})");
  Store st{d.path()};
  struct Case {
    const char* now;
    std::vector<long> want;
  } cases[] = {
      // A Sunday: the six days before and today.
      {"2026-03-15T23:59:59Z", {7, 0, 0, 0, 0, 0, 8}},
      // The Monday after starts afresh.
      {"2026-03-16T00:00:00Z", {0, 0, 0, 0, 0, 0, 0}},
      // A Monday: that day first; the Sunday before belongs to the previous week.
      {"2026-03-09T00:00:00Z", {7, 0, 0, 0, 0, 0, 8}},
      {"2026-03-08T12:00:00Z", {0, 0, 0, 0, 0, 0, 6}},
      // Across the year: Thursday 2026-01-01 is in the week of Monday 2025-12-29.
      {"2026-01-01T12:00:00Z", {2, 0, 0, 3, 0, 0, 4}},
      {"2026-01-04T12:00:00Z", {2, 0, 0, 3, 0, 0, 4}},
      {"2026-01-05T12:00:00Z", {5, 0, 0, 0, 0, 0, 0}},
      // The same instant late on Sunday in UTC is already Monday east of it.
      {"2026-03-15T23:30:00Z", {7, 0, 0, 0, 0, 0, 8}},
      {"2026-03-16T01:30:00+02:00", {0, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    auto rows = st.Weekly(At(c.now));
    ASSERT_TRUE(rows) << c.now;
    EXPECT_EQ(Seconds(*rows), c.want) << c.now;
  }
}

// The daemon passes the machine's local time; its zone, daylight saving included, decides the day.
class LocalZone : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("TZ");
    hadTZ_ = old != nullptr;
    if (old) oldTZ_ = old;
    // Central European rules without relying on a zone database: summer time from the last Sunday of
    // March 02:00 to the last Sunday of October 03:00.
    ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    ::tzset();
  }
  void TearDown() override {
    if (hadTZ_)
      ::setenv("TZ", oldTZ_.c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

 private:
  bool hadTZ_ = false;
  std::string oldTZ_;
};

TEST_F(LocalZone, DaysFollowTheLocalCalendarAcrossDaylightSaving) {
  TempDir d;
  Store st{d.path()};
  auto local = [](const char* utc) { return At(utc).Local(); };
  // Saturday 2026-03-28 23:30 CET (22:30 UTC).
  ASSERT_FALSE(st.Add(local("2026-03-28T22:30:00Z"), 10));
  // Sunday 2026-03-29 00:30 CET (23:30 UTC on Saturday): already Sunday locally.
  ASSERT_FALSE(st.Add(local("2026-03-28T23:30:00Z"), 20));
  // Sunday 23:30 CEST (21:30 UTC), after the clocks went forward: a 23-hour day, still Sunday.
  ASSERT_FALSE(st.Add(local("2026-03-29T21:30:00Z"), 40));
  // Monday 2026-03-30 00:30 CEST (22:30 UTC on Sunday).
  ASSERT_FALSE(st.Add(local("2026-03-29T22:30:00Z"), 80));
  EXPECT_EQ(ReadFile(d / "usage.json"), R"({"2026-03-28":10,"2026-03-29":60,"2026-03-30":80})");

  auto sunday = st.Weekly(local("2026-03-29T21:59:59Z"));
  ASSERT_TRUE(sunday);
  EXPECT_EQ(Seconds(*sunday), (std::vector<long>{0, 0, 0, 0, 0, 10, 60}));
  auto monday = st.Weekly(local("2026-03-29T22:00:00Z"));
  ASSERT_TRUE(monday);
  EXPECT_EQ(Seconds(*monday), (std::vector<long>{80, 0, 0, 0, 0, 0, 0}));

  // The cutoff counts calendar days, not 24-hour spans, across the change: 35 days before
  // 2026-04-02 is 2026-02-26.
  WriteFile(d / "usage.json", R"({"2026-02-25":1,"2026-02-26":2})");
  ASSERT_FALSE(st.Add(local("2026-04-01T22:30:00Z"), 1));  // 00:30 CEST on 2026-04-02
  EXPECT_EQ(ReadFile(d / "usage.json"), R"({"2026-02-26":2,"2026-04-02":1})");
}

}  // namespace
}  // namespace tessolink::usage
