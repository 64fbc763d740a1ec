// Text and JSON output of the commands.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "cli.h"
#include "proto/codec.h"

namespace tessolink::cli {
namespace {

// Turns the daemon's replies into what the user reads, as plain text or, for status, as indented
// JSON. The formatters return finished strings and write nothing themselves; the status text takes
// the current time from its caller. Clean decodes its text to code points, drops control sequences
// and encodes the rest again, and the session, profile and error formatters run names and messages
// through it before padding or joining them. HumanBytes, HumanDuration and since supply the
// figures of the status text. No state is kept between calls.
constexpr char32_t kReplacement = 0xFFFD;

// Decodes UTF-8 strictly; every byte that does not start a valid sequence becomes U+FFFD on its own.
std::u32string decodeUTF8(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.push_back(b);
      ++i;
      continue;
    }
    int len = 0;
    char32_t cp = 0, min = 0;
    // The lead byte gives the length, the first payload bits and the smallest code point allowed
    // at that length. C0 and C1 could only start overlong forms and F5 and above start nothing
    // valid, so len stays 0 and they fail like a stray continuation byte.
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2, cp = b & 0x1F, min = 0x80;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3, cp = b & 0x0F, min = 0x800;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4, cp = b & 0x07, min = 0x10000;
    }
    // The length test comes first, so the loop never reads past the end of a truncated sequence.
    // E2 82 AC gives 0x02, then 0x82, then 0x20AC, the euro sign.
    bool ok = len > 0 && i + len <= s.size();
    for (int k = 1; ok && k < len; ++k) {
      auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (c & 0x3F);
    }
    // Rejects overlong forms, surrogates and values beyond Unicode. E0 80 AF has the right shape
    // but yields 0x2F, below the minimum of 0x800, so it ends up as three replacement characters
    // and not as a slash.
    if (ok && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (!ok) {
      out.push_back(kReplacement);
      ++i;
      continue;
    }
    out.push_back(cp);
    i += len;
  }
  return out;
}

void appendUTF8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Counts characters, not bytes, so that names with accents line up like plain ones.
size_t charCount(std::string_view s) {
  size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// Left-aligned in a field of width characters; longer values are not cut.
std::string padRight(std::string_view s, size_t width) {
  std::string out(s);
  // Pads by characters: a value of five bytes but four characters gets six blanks at width 10,
  // where counting bytes would shift the next column.
  for (size_t n = charCount(s); n < width; ++n) out.push_back(' ');
  return out;
}

// The characters that, after ESC, open a string sequence: OSC, DCS, SOS, PM and APC. The body runs
// to a terminator and has to go with its opener, or it would show up as text.
bool isStringIntroducer(char32_t c) { return c == ']' || c == 'P' || c == 'X' || c == '^' || c == '_'; }
// The same five openers as single C1 characters, in the same order; each is the ESC form plus
// 0x40, so ']' (0x5D) becomes 0x9D.
bool isC1StringStart(char32_t c) { return c == 0x9D || c == 0x90 || c == 0x98 || c == 0x9E || c == 0x9F; }

// Nanoseconds from a to b, saturated to the int64 range.
std::chrono::nanoseconds since(const base::Time& from, const base::Time& to) {
  // One second less than the 9223372036 whole seconds that fit, which leaves room for a nanosecond
  // difference of either sign.
  constexpr int64_t kLimitSec = INT64_MAX / 1000000000 - 1;
  int64_t secs = to.sec - from.sec;  // both are within a few hundred billion seconds of the epoch
  if (secs > kLimitSec) return std::chrono::nanoseconds(INT64_MAX);
  if (secs < -kLimitSec) return std::chrono::nanoseconds(INT64_MIN);
  return std::chrono::nanoseconds(secs * 1000000000 + (to.nsec - from.nsec));
}

}  // namespace

std::string Clean(std::string_view s) {
  // Works on code points because the bytes 0x80 to 0x9F also occur as continuation bytes of
  // ordinary characters; only after decoding does 0x9B mean a control character.
  std::u32string r = decodeUTF8(s);
  std::string out;
  out.reserve(s.size());
  const size_t n = r.size();
  // Skips a control sequence whose parameters start at i: up to and including its final character.
  auto skipCSI = [&](size_t i) {
    while (i < n && !(r[i] >= 0x40 && r[i] <= 0x7E)) ++i;
    return i < n ? i + 1 : n;
  };
  // Skips a string sequence whose body starts at i: up to and including BEL, ST or ESC "\".
  auto skipString = [&](size_t i) {
    // An unterminated string swallows the rest of the text, so no part of its body is printed. An
    // ESC without a backslash after it does not end the string.
    while (i < n) {
      if (r[i] == 0x07 || r[i] == 0x9C) return i + 1;
      if (r[i] == 0x1B && i + 1 < n && r[i + 1] == '\\') return i + 2;
      ++i;
    }
    return n;
  };
  size_t i = 0;
  // Each branch moves i forward, so the loop ends. For ESC [31m followed by "red", skipCSI returns
  // the position after the m and only "red" is emitted.
  while (i < n) {
    char32_t c = r[i];
    if (c == 0x1B) {
      if (i + 1 >= n) break;
      char32_t nx = r[i + 1];
      if (nx == '[') {
        i = skipCSI(i + 2);
      } else if (isStringIntroducer(nx)) {
        i = skipString(i + 2);
      } else {
        i += 2;
      }
    } else if (c == 0x9B) {
      i = skipCSI(i + 1);
    } else if (isC1StringStart(c)) {
      i = skipString(i + 1);
    } else if (c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F)) {
      // Drops the remaining control characters, tab and newline included, so a cleaned value stays
      // on one line of a table or message.
      ++i;
    } else {
      appendUTF8(out, c);
      ++i;
    }
  }
  return out;
}

std::string FriendlyError(std::string_view text) {
  if (text.empty()) return "daemon reported failure";
  if (text == "not_owner") return "only the user who connected (or root) can disconnect";
  if (text == "login_required") return "not signed in: run \"tessolink login\"";
  if (text == "reconfigure_needed") return "stored configuration is no longer valid: run \"tessolink connect\"";
  if (text == "in_use_by_other_user") return "the VPN is in use by another user";
  if (text == "password_change_required") return "password change required: run \"tessolink passwd\"";
  // Other texts can carry the management server's own words: keep them from driving the terminal.
  return Clean(text);
}

std::string HumanBytes(uint64_t n) {
  if (n < 1024) return fmt::format("{} B", n);
  static constexpr const char* units[] = {"KiB", "MiB", "GiB", "TiB", "PiB"};
  double q = static_cast<double>(n);
  size_t u = 0;
  for (;; ++u) {
    // Divides first and tests afterwards, so u names the unit of the value already divided. 1536
    // stops at once as 1.5 KiB; 1048576 takes two rounds and gives 1.0 MiB. The last unit takes
    // all larger values, which keeps the index in range.
    q /= 1024;
    if (q < 1024 || u == std::size(units) - 1) break;
  }
  return fmt::format("{:.1f} {}", q, units[u]);
}

std::string HumanDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  // A start time ahead of this clock gives a negative span, which counts as zero.
  if (ns < 0) ns = 0;
  // Whole seconds, halves rounded up (away from zero, as the value is never negative here).
  int64_t secs = ns / 1000000000 + (ns % 1000000000 >= 500000000 ? 1 : 0);
  // Hours are not folded into days, and zero parts after the first unit shown stay: 3725 s gives
  // 1h2m5s, 3600 s gives 1h0m0s.
  int64_t h = secs / 3600, m = secs / 60 % 60, s = secs % 60;
  if (h > 0) return fmt::format("{}h{}m{}s", h, m, s);
  if (m > 0) return fmt::format("{}m{}s", m, s);
  return fmt::format("{}s", s);
}

std::string FormatStatus(const base::Time& now, const proto::StatusView& view) {
  const proto::Status& st = view.status;
  std::string out = fmt::format("State:   {}\nHealth:  {}\n", st.state, st.health);
  if (!st.message.empty()) out += fmt::format("Message: {}\n", st.message);
  if ((st.state == proto::kStateStarted || st.state == proto::kStateStarting) && !st.since.IsZero()) {
    out += fmt::format("Uptime:  {}\n", HumanDuration(since(st.since, now)));
  }
  if (st.peers) {
    for (const proto::Peer& p : *st.peers) {
      // First eight characters of the key; cut on a character boundary.
      size_t cut = 0;
      for (size_t chars = 0; cut < p.publicKeyHex.size() && chars < 8; ++chars) {
        ++cut;
        while (cut < p.publicKeyHex.size() && (static_cast<unsigned char>(p.publicKeyHex[cut]) & 0xC0) == 0x80) ++cut;
      }
      out += fmt::format("Peer {}\u2026\n", std::string_view(p.publicKeyHex).substr(0, cut));
      out += fmt::format("  RX: {}\n", HumanBytes(p.rxBytes));
      out += fmt::format("  TX: {}\n", HumanBytes(p.txBytes));
      if (p.lastHandshake.IsZero()) {
        out += "  Last handshake: never\n";
      } else {
        out += fmt::format("  Last handshake: {} ago\n", HumanDuration(since(p.lastHandshake, now)));
      }
    }
  }
  return out;
}

std::string FormatSession(const proto::SessionInfo& s) {
  // Cleaned before the emptiness tests, so a name made up only of control characters counts as
  // missing.
  std::string user = Clean(s.username), domain = Clean(s.domain);
  if (!s.signedIn) {
    if (domain.empty()) return "not signed in\n";
    return fmt::format("not signed in (last server: {})\n", domain);
  }
  std::string out = "signed in";
  if (!user.empty()) out += " as " + user;
  if (!domain.empty()) out += " on " + domain;
  if (s.resetRequired) out += " (password change required: run \"tessolink passwd\")";
  out += "\n";
  return out;
}

std::string FormatProfile(const proto::Profile& p) {
  std::string out;
  out += fmt::format("Name:           {}\n", Clean(p.username));
  out += fmt::format("Email:          {}\n", Clean(p.email));
  out += fmt::format("Contact Number: {}\n", Clean(p.contactNumber));
  out += fmt::format("Assigned Group: {}\n", Clean(p.groupName));
  if (p.devices && !p.devices->empty()) {
    // The header and the device rows share this lambda, which keeps their columns aligned. The
    // last column is not padded, so lines carry no trailing blanks.
    auto row = [](std::string_view a, std::string_view b, std::string_view c, std::string_view d,
                  std::string_view e, std::string_view f) {
      return fmt::format("  {} {} {} {} {} {}\n", padRight(a, 20), padRight(b, 16), padRight(c, 10), padRight(d, 10),
                         padRight(e, 16), f);
    };
    out += "\nDevices:\n";
    out += row("NAME", "MODEL", "TYPE", "OS", "IP", "ACTIVE");
    for (const proto::ProfileDevice& d : *p.devices) {
      out += row(Clean(d.name), Clean(d.deviceModel), Clean(d.deviceType), Clean(d.os), Clean(d.deviceIp),
                 d.isActive ? "true" : "false");
    }
  }
  return out;
}

std::string FormatUsage(const std::vector<proto::Daily>& days) {
  double sum = 0;
  for (const proto::Daily& d : days) sum += d.percentOfDay;
  // No days give a mean of 0 and just the summary line, without a division by zero. Days of 10, 20
  // and 60 percent give 30.0%.
  double mean = days.empty() ? 0 : sum / static_cast<double>(days.size());
  std::string out = fmt::format("{:.1f}% this week\n", mean);
  for (const proto::Daily& d : days) {
    out += fmt::format("{} {:5.0f}% of busiest  {:5.1f}% of day\n", padRight(d.day, 10), d.percentOfBusiest,
                       d.percentOfDay);
  }
  return out;
}

base::Result<std::string> StatusJson(const proto::StatusView& view) {
  auto j = proto::ToJson(view);
  if (!j) return base::Unexpected(j.error());
  std::string raw;
  try {
    // Invalid UTF-8 in a value is replaced and does not make dump throw. Characters beyond ASCII
    // stay unescaped, which is why the pass below looks for the raw bytes of U+2028 and U+2029.
    raw = j->dump(2, ' ', false, nlohmann::detail::error_handler_t::replace);
  } catch (const std::exception& e) {
    return base::Unexpected(base::New(e.what()));
  }
  // The same escapes as on the wire. These bytes cannot occur outside strings in JSON text, and
  // indentation adds only blanks and newlines, so a plain pass is safe.
  std::string out;
  out.reserve(raw.size() + 16);
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < raw.size() && raw[i + 1] == '\x80' &&
               (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
      out += raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  out += "\n";
  return out;
}

}  // namespace tessolink::cli
