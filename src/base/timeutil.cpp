/*
 * Converts between system clock values, Unix seconds, civil dates and RFC 3339 text. Time values
 * are kept with nsec in 0..999999999, so instants before the epoch borrow from sec, and FloorDiv
 * provides the rounding for that. The offset affects only how an instant is shown: Civil adds it
 * to sec and ParseRFC3339 subtracts it again. Times built from the clock or from Unix seconds pass
 * through FromUnix and take the local offset, while parsed ones keep the offset written in the
 * text.
 */
#include "base/timeutil.h"

#include <ctime>

#include <fmt/format.h>

namespace tessolink::base {
namespace {

int32_t LocalOffset(int64_t sec) {
  time_t t = static_cast<time_t>(sec);
  struct tm tm {};
  // An instant that cannot be converted is shown as UTC.
  if (!localtime_r(&t, &tm)) return 0;
  return static_cast<int32_t>(tm.tm_gmtoff);
}

// Rounds toward minus infinity where plain division rounds toward zero: -1 / 1000000000 is 0 with
// a remainder, so the result is -1.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

Time Time::Local() const { return In(LocalOffset(sec)); }

std::chrono::system_clock::time_point Time::ToSys() const {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(sec) +
                                                                      std::chrono::nanoseconds(nsec)));
}

Time Time::Add(std::chrono::nanoseconds d) const {
  // Whole seconds are split off first so the sum stays small. With nsec 200000000 and d of -500
  // ms, total is -300000000, so one second is borrowed and nsec becomes 700000000.
  int64_t total = static_cast<int64_t>(nsec) + d.count() % 1000000000;
  int64_t s = sec + d.count() / 1000000000 + FloorDiv(total, 1000000000);
  total -= FloorDiv(total, 1000000000) * 1000000000;
  return Time{s, static_cast<int32_t>(total), offset};
}

Time FromUnix(int64_t sec, int64_t nsec) {
  // The carry must be taken from nsec before the next line reduces it.
  sec += FloorDiv(nsec, 1000000000);
  nsec -= FloorDiv(nsec, 1000000000) * 1000000000;
  Time t{sec, static_cast<int32_t>(nsec), 0};
  return t.Local();
}

Time FromSys(std::chrono::system_clock::time_point tp) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  return FromUnix(FloorDiv(ns, 1000000000), ns - FloorDiv(ns, 1000000000) * 1000000000);
}

Time Now() { return FromSys(std::chrono::system_clock::now()); }

CivilTime Civil(const Time& t) {
  using namespace std::chrono;
  // Shifts to the zone's wall clock first, so the day boundary falls at local midnight.
  int64_t local = t.sec + t.offset;
  // For 1700000000 at offset 0 this is day 19675, with 80000 seconds left, which is 22:13:20.
  // Flooring keeps the remainder in 0..86399 before 1970 too.
  int64_t days = FloorDiv(local, 86400);
  int64_t secs = local - days * 86400;
  sys_days sd{std::chrono::days(days)};
  year_month_day ymd{sd};
  weekday wd{sd};
  return CivilTime{static_cast<int>(ymd.year()), static_cast<int>(static_cast<unsigned>(ymd.month())),
                   static_cast<int>(static_cast<unsigned>(ymd.day())), static_cast<int>(secs / 3600),
                   static_cast<int>(secs / 60 % 60), static_cast<int>(secs % 60),
                   static_cast<int>(wd.c_encoding())};
}

std::string FormatRFC3339Nano(const Time& t) {
  CivilTime c = Civil(t);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", c.year, c.month, c.day, c.hour,
                                c.minute, c.second);
  if (t.nsec) {
    // Padding to nine digits keeps the leading zeros that give the fraction its value: 1 becomes
    // 000000001, and 500000000 is cut to 5.
    std::string frac = fmt::format("{:09d}", t.nsec);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  if (t.offset == 0) {
    out += "Z";
  } else {
    int off = t.offset;
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    out += fmt::format("{}{:02d}:{:02d}", sign, off / 3600, off / 60 % 60);
  }
  return out;
}

Result<Time> ParseRFC3339(std::string_view s) {
  auto bad = [&] { return Unexpected(Errorf("parsing time \"{}\": not RFC 3339", std::string(s))); };
  auto num = [&](size_t pos, size_t n, int& out) {
    if (pos + n > s.size()) return false;
    out = 0;
    for (size_t i = pos; i < pos + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int Y, M, D, h, m, sec;
  // The shortest accepted text is 19 characters plus "Z", so the length test must come first to
  // keep the fixed indexes in range. A failed field returns before any unset number is read.
  if (s.size() < 20 || !num(0, 4, Y) || s[4] != '-' || !num(5, 2, M) || s[7] != '-' || !num(8, 2, D) ||
      (s[10] != 'T' && s[10] != 't') || !num(11, 2, h) || s[13] != ':' || !num(14, 2, m) || s[16] != ':' ||
      !num(17, 2, sec))
    return bad();
  size_t p = 19;
  int64_t nsec = 0;
  if (p < s.size() && s[p] == '.') {
    ++p;
    size_t start = p;
    int digits = 0;
    while (p < s.size() && s[p] >= '0' && s[p] <= '9') {
      // Digits past the ninth are read but dropped, not rounded. Shorter fractions are scaled up
      // after the loop: "5" takes eight more factors of ten and becomes 500000000.
      if (digits < 9) {
        nsec = nsec * 10 + (s[p] - '0');
        ++digits;
      }
      ++p;
    }
    if (p == start) return bad();
    while (digits++ < 9) nsec *= 10;
  }
  int32_t offset = 0;
  if (p < s.size() && (s[p] == 'Z' || s[p] == 'z')) {
    ++p;
  } else if (p < s.size() && (s[p] == '+' || s[p] == '-')) {
    int oh, om;
    if (!num(p + 1, 2, oh) || p + 3 >= s.size() || s[p + 3] != ':' || !num(p + 4, 2, om) || oh > 23 || om > 59)
      return bad();
    // "-05:30" gives (18000 + 1800) * -1 = -19800.
    offset = (oh * 3600 + om * 60) * (s[p] == '-' ? -1 : 1);
    p += 6;
  } else {
    return bad();
  }
  // The zone must end the text; anything after it is refused.
  if (p != s.size()) return bad();
  using namespace std::chrono;
  year_month_day ymd{year(Y), month(static_cast<unsigned>(M)), day(static_cast<unsigned>(D))};
  // The calendar check refuses dates such as February 30 before the day count is computed. Second
  // 60 is refused as well.
  if (!ymd.ok() || h > 23 || m > 59 || sec > 59) return bad();
  int64_t days = sys_days(ymd).time_since_epoch().count();
  // Subtracting the offset turns wall time into UTC: 23:13:20+01:00 is stored as the instant
  // 22:13:20Z.
  int64_t unix = days * 86400 + h * 3600 + m * 60 + sec - offset;
  return Time{unix, static_cast<int32_t>(nsec), offset};
}

}  // namespace tessolink::base
