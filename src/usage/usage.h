#pragma once
// Seconds of tunnel use per user and local calendar day (usage.json in the user directory, about five
// weeks kept), and the summary of the current week, Monday first, that the "usage" command answers.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/timeutil.h"
#include "proto/records.h"

namespace tessolink::usage {

inline constexpr std::string_view kUsageFile = "usage.json";

// Days before today's date that are still kept; older dates are dropped at the next Add.
inline constexpr int kKeepDays = 35;

struct Store {
  std::string Dir;  // the user directory users/<uid>

  // Adds whole seconds to the local calendar day of now (its own zone offset decides the day).
  // Fewer than 1 second does nothing at all.
  base::Error Add(const base::Time& now, int64_t seconds) const;
  // Seven rows, Monday to Sunday, of the week that holds now's local calendar day.
  base::Result<std::vector<proto::Daily>> Weekly(const base::Time& now) const;
};

}  // namespace tessolink::usage
