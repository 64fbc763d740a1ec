#pragma once
// The program log: standard error, "<prefix><yyyy/mm/dd> <hh:mm:ss> <message>" in local time.
#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace tessolink::base {

// A log function as modules take it in their Deps: one finished message per call.
using LogFunc = std::function<void(const std::string&)>;

void SetLogPrefix(std::string prefix);
// Writes one line (a newline is added unless msg ends in one).
void LogLine(std::string_view msg);
// A LogFunc that writes through LogLine.
LogFunc StdLog();

template <typename... Args>
void Logf(fmt::format_string<Args...> f, Args&&... args) {
  LogLine(fmt::format(f, std::forward<Args>(args)...));
}

// Formats the prefix and time as LogLine would (for tests).
std::string FormatLogLine(std::string_view prefix, std::string_view msg, long long unixSec);

}  // namespace tessolink::base
