#pragma once
// Wall-clock instants with the zone offset they are shown in, RFC 3339 text, and the zero time
// (year 1, January 1, 00:00:00 UTC) that stands for "never".
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tessolink::base {

struct Time {
  int64_t sec = kZeroUnix;   // seconds since the Unix epoch
  int32_t nsec = 0;          // 0..999999999
  int32_t offset = 0;        // seconds east of UTC of the zone it is shown in

  static constexpr int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z

  bool IsZero() const { return sec == kZeroUnix && nsec == 0; }
  // Same instant, shown in another zone.
  Time In(int32_t newOffset) const { return Time{sec, nsec, newOffset}; }
  // Same instant in the machine's local zone (offset as of that instant).
  Time Local() const;
  Time UTC() const { return In(0); }
  std::chrono::system_clock::time_point ToSys() const;
  int64_t UnixNano() const { return sec * 1000000000 + nsec; }
  Time Add(std::chrono::nanoseconds d) const;
  // Instant comparison (the offset does not matter).
  bool Before(const Time& o) const { return sec < o.sec || (sec == o.sec && nsec < o.nsec); }
  bool Equal(const Time& o) const { return sec == o.sec && nsec == o.nsec; }
};

// The instant in the local zone.
Time FromSys(std::chrono::system_clock::time_point tp);
Time FromUnix(int64_t sec, int64_t nsec);  // local zone, nanoseconds carried into seconds
Time Now();

// "2006-01-02T15:04:05.999999999Z07:00": fraction without trailing zeros, no point when zero.
std::string FormatRFC3339Nano(const Time& t);
// Also accepts fractions of any length (up to nine digits) and "z"/"Z" or a ±hh:mm offset.
Result<Time> ParseRFC3339(std::string_view s);

// Civil date of t in its own zone.
struct CivilTime {
  int year, month, day, hour, minute, second, weekday;  // weekday 0 = Sunday
};
CivilTime Civil(const Time& t);

}  // namespace tessolink::base
