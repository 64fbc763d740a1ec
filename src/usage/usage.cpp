#include "usage/usage.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "base/json.h"
#include "users/statefile.h"

namespace tessolink::usage {
namespace {

using History = std::map<std::string, int64_t>;  // sorted: oldest date first

constexpr const char* kDayNames[7] = {"MONDAY", "TUESDAY", "WEDNESDAY", "THURSDAY",
                                      "FRIDAY", "SATURDAY", "SUNDAY"};

// A local calendar date as the UTC midnight of that date: stepping by days never meets a
// daylight-saving change.
std::chrono::sys_days dayOf(const base::Time& t) {
  base::CivilTime c = base::Civil(t);
  return std::chrono::sys_days(std::chrono::year_month_day(std::chrono::year(c.year),
                                                           std::chrono::month(static_cast<unsigned>(c.month)),
                                                           std::chrono::day(static_cast<unsigned>(c.day))));
}

std::string dateKey(std::chrono::sys_days d) {
  std::chrono::year_month_day ymd(d);
  return fmt::format("{:04d}-{:02d}-{:02d}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

// "2026-03-09" exactly: four-digit year, two-digit month and day, a real date.
std::optional<std::chrono::sys_days> parseDate(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  auto num = [&](size_t pos, size_t n) -> std::optional<int> {
    int v = 0;
    for (size_t i = pos; i < pos + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  auto y = num(0, 4), m = num(5, 2), d = num(8, 2);
  if (!y || !m || !d) return std::nullopt;
  std::chrono::year_month_day ymd(std::chrono::year(*y), std::chrono::month(static_cast<unsigned>(*m)),
                                  std::chrono::day(static_cast<unsigned>(*d)));
  if (!ymd.ok()) return std::nullopt;
  return std::chrono::sys_days(ymd);
}

// A damaged file reads as an empty history (it is replaced at the next Add); only a file that cannot be
// read, or is open to group or other, is an error.
base::Result<History> load(const std::string& dir) {
  auto data = users::ReadSecure(users::Join(dir, kUsageFile));
  if (!data) {
    if (users::IsNotExist(data.error())) return History{};
    return base::Unexpected(data.error());
  }
  auto j = base::ParseJson(*data);
  if (!j || !j->is_object()) return History{};
  History h;
  for (auto it = j->begin(); it != j->end(); ++it) {
    int64_t v = 0;
    if (!it.value().is_null() && base::AsInt(it.value(), v)) return History{};
    h[it.key()] = v;
  }
  return h;
}

}  // namespace

base::Error Store::Add(const base::Time& now, int64_t seconds) const {
  if (seconds < 1) return {};
  auto hist = load(Dir);
  if (!hist) return hist.error();
  auto today = dayOf(now);
  int64_t& slot = (*hist)[dateKey(today)];
  // A tampered file could hold a count near the limit; saturate rather than overflow.
  slot = slot > std::numeric_limits<int64_t>::max() - seconds ? std::numeric_limits<int64_t>::max() : slot + seconds;

  auto cutoff = today - std::chrono::days(kKeepDays);
  std::erase_if(*hist, [&](const auto& kv) {
    auto d = parseDate(kv.first);
    return d && *d < cutoff;
  });

  base::Json j = base::Json::object();
  for (const auto& [k, v] : *hist) j[k] = v;
  users::AtomicWriteOptions opts;
  opts.createDir = true;
  return users::WriteAtomic(Dir, kUsageFile, base::DumpJson(j), opts);
}

base::Result<std::vector<proto::Daily>> Store::Weekly(const base::Time& now) const {
  auto hist = load(Dir);
  if (!hist) return base::Unexpected(hist.error());
  auto today = dayOf(now);
  unsigned weekday = std::chrono::weekday(today).c_encoding();  // Sunday = 0
  auto monday = today - std::chrono::days((weekday + 6) % 7);

  int64_t secs[7];
  int64_t busiest = 0;
  for (int i = 0; i < 7; ++i) {
    auto it = hist->find(dateKey(monday + std::chrono::days(i)));
    secs[i] = it == hist->end() ? 0 : std::max<int64_t>(it->second, 0);
    busiest = std::max(busiest, secs[i]);
  }
  std::vector<proto::Daily> out;
  out.reserve(7);
  for (int i = 0; i < 7; ++i) {
    proto::Daily d;
    d.day = kDayNames[i];
    d.percentOfBusiest = busiest >= 1 ? static_cast<double>(secs[i]) / static_cast<double>(busiest) * 100 : 0;
    d.percentOfDay = std::min(static_cast<double>(secs[i]) / 86400.0 * 100, 100.0);
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace tessolink::usage
