/*
 * Stamps messages with local time and writes them to standard error. LogLine holds the mutex that
 * guards the prefix from formatting through the last write, so lines logged by different threads
 * do not mix.
 */
#include "base/log.h"

#include <unistd.h>

#include <ctime>
#include <mutex>

namespace tessolink::base {
namespace {
std::mutex g_mu;
std::string g_prefix;
}  // namespace

void SetLogPrefix(std::string prefix) {
  std::scoped_lock lock(g_mu);
  g_prefix = std::move(prefix);
}

std::string FormatLogLine(std::string_view prefix, std::string_view msg, long long unixSec) {
  time_t t = static_cast<time_t>(unixSec);
  struct tm tm {};
  localtime_r(&t, &tm);
  std::string line = fmt::format("{}{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} {}", prefix, tm.tm_year + 1900,
                                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, msg);
  if (line.empty() || line.back() != '\n') line += '\n';
  return line;
}

void LogLine(std::string_view msg) {
  std::scoped_lock lock(g_mu);
  std::string line = FormatLogLine(g_prefix, msg, static_cast<long long>(time(nullptr)));
  const char* p = line.data();
  size_t n = line.size();
  while (n > 0) {
    ssize_t w = ::write(STDERR_FILENO, p, n);
    // Short writes resume at the first unwritten byte; an error drops the rest of the line and the
    // caller is not told.
    if (w <= 0) break;
    p += w;
    n -= static_cast<size_t>(w);
  }
}

LogFunc StdLog() {
  return [](const std::string& m) { LogLine(m); };
}

}  // namespace tessolink::base
