/*
 * Derives what the interface shows from an error or a status snapshot: a line of text, a kind with
 * its label, or an elapsed time. Friendly() matches errors by identity against fixed texts and
 * uses an error's own text only when it is a remote one. That text, like the daemon texts in
 * FailureText(), goes through Sanitize(), which strips escape sequences and invisible characters
 * and limits the length. The functions change no shared state.
 */
#include "gui/model/friendly.h"

#include <cstdint>
#include <limits>
#include <vector>

#include "base/context.h"
#include "proto/client.h"
#include "proto/errors.h"
#include "sso/sso.h"

namespace tessolink::gui::model {

namespace {

// The identity that marks a browser-sign-in failure; its own text never shows.
const base::Error ErrSSOStep = base::Sentinel("browser sign-in");

// Holds a pointer to the sentinel and a view of the text, so both must outlive the table.
struct Row {
  const base::Error* err;
  std::string_view text;
};

// Checked in this order; the sentinels belong to other modules, so the table is built on first use.
const std::vector<Row>& friendlyTable() {
  // The first match wins, so an error whose chain carries two of these identities gets the text of
  // the earlier row.
  static const std::vector<Row> table = {
      {&ErrBusy, kBusyText},
      {&proto::ErrPermissionDenied, kPermissionDeniedText},
      {&proto::ErrDaemonNotReachable, kDaemonNotReachableText},
      {&proto::ErrLoginRequired, kLoginRequiredText},
      {&proto::ErrInvalidCredentials, kInvalidCredentialsText},
      {&proto::ErrInUseByOtherUser, kInUseByOtherUserText},
      {&proto::ErrNotOwner, kNotOwnerText},
      {&proto::ErrPasswordChangeRequired, kPasswordChangeRequiredText},
      {&proto::ErrReconfigureNeeded, kReconfigureNeededText},
      {&proto::ErrAlreadySignedIn, kAlreadySignedInText},
      {&proto::ErrTooManyConnections, kTooManyConnectionsText},
      {&proto::ErrAccountRejected, kAccountRejectedText},
      {&proto::ErrPasswordSignInRequired, kPasswordSignInRequiredText},
      {&sso::ErrSignInCancelled, kSignInCancelledText},
      {&sso::ErrSignInTimedOut, kSignInTimedOutText},
      {&sso::ErrAccessDenied, kAccessDeniedText},
      {&sso::ErrBrowser, kBrowserText},
      {&sso::ErrAlreadyWaiting, kAlreadyWaitingText},
      {&sso::ErrNotConfigured, kNotConfiguredText},
      {&base::ErrDeadlineExceeded, kDeadlineText},
  };
  return table;
}

// The innermost link of the chain that carries the remote category: the daemon's own reply error.
base::Error remoteLink(const base::Error& err) {
  // Moves inward while the cause is still a remote error, which leaves out text added by outer
  // links. Friendly() calls it only for errors already known to be remote.
  base::Error cur = err;
  while (cur) {
    base::Error next = cur.cause();
    if (!proto::IsRemoteError(next)) return cur;
    cur = next;
  }
  return cur;
}

// Decodes one UTF-8 character at s[i]. Returns its length (0 when the bytes there are no valid UTF-8:
// truncated, overlong, a surrogate or above U+10FFFF).
size_t decodeUTF8(std::string_view s, size_t i, char32_t& out) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    out = c;
    return 1;
  }
  size_t n;
  char32_t cp, min;
  // min is the smallest code point that needs this length; a decoded value below it is overlong.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, cp = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, cp = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    unsigned char cc = b(i + k);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Catches what the lead byte alone cannot: E0 80 80 decodes to 0, below 0x800, and is refused.
  // out is written only on success.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  out = cp;
  return n;
}

// Does no range check, as its callers pass decoded characters or U+FFFD. U+2026 takes the
// three-byte branch and becomes E2 80 A6.
void appendUTF8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Overlaps with isInvisible() below 0x20, so Sanitize() asks this one first; otherwise tabs and
// line feeds would vanish and join the words around them.
bool isBreak(char32_t c) { return (c >= 0x09 && c <= 0x0D) || c == 0x2028 || c == 0x2029; }

// Besides control characters this covers zero-width characters, the byte order mark and the
// direction controls, which can reorder the text around them.
bool isInvisible(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
}

// Unicode white space, the no-break spaces included.
bool isSpace(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Skips a string of a device control, OSC, PM, APC or SOS sequence and its terminator (BEL, ESC and a
// backslash, or U+009C); without a terminator everything to the end.
size_t skipString(std::string_view s, size_t i) {
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == 0x07) return i + 1;
    if (c == 0x1B && i + 1 < s.size() && s[i + 1] == '\\') return i + 2;
    // U+009C is the byte pair C2 9C in UTF-8, so both bytes are compared.
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x9C) return i + 2;
    ++i;
  }
  return i;
}

// Skips the escape sequence whose ESC stood just before i; returns where ordinary text resumes.
size_t skipEscape(std::string_view s, size_t i) {
  if (i >= s.size()) return i;
  char c = s[i];
  if (c == 'P' || c == 'X' || c == ']' || c == '^' || c == '_') return skipString(s, i + 1);
  // Parameter and intermediate bytes run from 20 to 3F and one final byte from 40 to 7E ends the
  // sequence: after ESC, "[1mC" leaves "C". When the final byte is missing, text resumes at the
  // byte that did not fit.
  if (c == '[') {
    ++i;
    while (i < s.size() && static_cast<unsigned char>(s[i]) >= 0x20 && static_cast<unsigned char>(s[i]) <= 0x3F) ++i;
    if (i < s.size() && static_cast<unsigned char>(s[i]) >= 0x40 && static_cast<unsigned char>(s[i]) <= 0x7E) ++i;
    return i;
  }
  char32_t cp;
  // Any other sequence drops one whole character, so a multi-byte one is not torn into stray
  // bytes.
  size_t n = decodeUTF8(s, i, cp);
  return i + (n == 0 ? 1 : n);
}

// off and len are byte positions in the source string, so text can be counted in characters and
// still be sliced by bytes.
struct Char {
  char32_t cp;
  size_t off, len;
};

std::vector<Char> chars(std::string_view s) {
  std::vector<Char> out;
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t n = decodeUTF8(s, i, cp);
    if (n == 0) cp = 0xFFFD, n = 1;  // cannot happen on our own output
    out.push_back({cp, i, n});
    i += n;
  }
  return out;
}

bool started(const Snapshot& s) { return s.Status.status.state == "STARTED"; }

}  // namespace

// Adds the sign-in identity while keeping the wrapped error's text; an empty error stays empty, so
// success is never marked as a failure.
base::Error ssoError(const base::Error& wrapped) {
  if (!wrapped) return {};
  return base::WithText(base::WrapAs(ErrSSOStep, wrapped), wrapped.text());
}

bool isSSOError(const base::Error& err) { return base::Is(err, ErrSSOStep); }

// An empty result means there is nothing to show: no error, or a cancellation, which is tested
// before the table.
std::string Friendly(const base::Error& err) {
  if (!err || base::Is(err, base::ErrCanceled)) return "";
  for (const Row& r : friendlyTable())
    if (base::Is(err, *r.err)) return std::string(r.text);
  // Comes after the table, so a sign-in failure that matches a row there gets the more specific
  // text.
  if (isSSOError(err)) return std::string(kSSOIncompleteText);
  if (proto::IsRemoteError(err)) {
    std::string text = remoteLink(err).text();
    if (text.empty()) text = proto::ErrRemote.text();
    std::string clean = Sanitize(text, 200);
    // Text made up only of escapes, invisible characters or white space is empty after cleaning.
    if (clean.empty()) return std::string(kRemoteGenericText);
    return clean;
  }
  // Other errors get a fixed text; their own wording is not shown.
  return std::string(kNoAnswerText);
}

// Covers the two states that StatusLabel() can turn into KindFailed, each with its own source
// field, but does not look at Reachable or Phase.
std::string FailureText(const Snapshot& s) {
  const proto::Status& st = s.Status.status;
  if (st.state == "FAILED") return Sanitize(st.error, 200);
  if (started(s) && st.health == "NEVER_CONNECTED") return Sanitize(st.message, 200);
  return "";
}

std::chrono::nanoseconds Elapsed(const base::Time& now, const Snapshot& s) {
  const proto::Status& st = s.Status.status;
  if ((st.state != "STARTED" && st.state != "STARTING") || st.since.IsZero()) return std::chrono::nanoseconds(0);
  // Seconds first, so that an absurd since cannot overflow the nanosecond count.
  int64_t secs = now.sec - st.since.sec;
  // May be negative: from 8 s 900 ns to 10 s 100 ns gives 2 s and -800 ns, together 1999999200 ns.
  int64_t nanos = int64_t(now.nsec) - st.since.nsec;
  // One second less than the largest whole number of seconds, which leaves room for adding nanos.
  constexpr int64_t maxSecs = std::numeric_limits<int64_t>::max() / 1000000000 - 1;
  if (secs > maxSecs) return std::chrono::nanoseconds(std::numeric_limits<int64_t>::max());
  int64_t total = secs * 1000000000 + nanos;
  if (secs < -maxSecs || total <= 0) return std::chrono::nanoseconds(0);
  return std::chrono::nanoseconds(total);
}

std::pair<Kind, std::string> StatusLabel(const Snapshot& s) {
  // Stays in force when the daemon is unreachable, nobody is signed in, or the state is none of
  // those named below.
  Kind k = KindDisconnected;
  const proto::Status& st = s.Status.status;
  if (s.Reachable && s.Phase == PhaseSignedIn) {
    if (st.state == "FAILED") {
      k = KindFailed;
    } else if (st.state == "STARTING") {
      k = KindConnecting;
    } else if (st.state == "STARTED") {
      // Health matters only once started; a value not listed counts as still connecting.
      if (st.health == "STALE")
        k = KindReconnecting;
      else if (st.health == "HEALTHY")
        k = KindConnected;
      else if (st.health == "NEVER_CONNECTED")
        k = KindFailed;
      else
        k = KindConnecting;
    }
  }
  std::string_view label;
  switch (k) {
    case KindDisconnected: label = kLabelDisconnected; break;
    case KindConnecting: label = kLabelConnecting; break;
    case KindConnected: label = kLabelConnected; break;
    case KindReconnecting: label = kLabelReconnecting; break;
    case KindFailed: label = kLabelFailed; break;
  }
  return {k, std::string(label)};
}

// Works in two passes: the first cleans into out, the second trims and cuts by characters, so
// removed characters do not count towards the limit.
std::string Sanitize(std::string_view text, int maxChars) {
  if (maxChars < 1) maxChars = 200;
  const size_t max = static_cast<size_t>(maxChars);
  // Bounds the work on huge input while leaving far more than the result can use: 13824 bytes for
  // 200 characters.
  const size_t stopAt = 64 * max + 1024;
  std::string out;
  out.reserve(std::min(text.size(), 4 * max + 8));

  bool lastBreak = false;  // the last output was the space of a line break
  for (size_t i = 0; i < text.size();) {
    char32_t cp;
    size_t n = decodeUTF8(text, i, cp);
    if (n == 0) {
      appendUTF8(out, 0xFFFD);
      ++i;
      lastBreak = false;
      if (out.size() > stopAt) break;
      continue;
    }
    i += n;
    if (cp == 0x1B) {
      // lastBreak is left alone, so two line breaks with only an escape sequence between them
      // still give one space.
      i = skipEscape(text, i);
      continue;
    }
    if (isBreak(cp)) {
      // A run of breaks gives a single space: "a", CR, LF, tab, "b" becomes "a b".
      if (!lastBreak) out.push_back(' ');
      lastBreak = true;
      continue;
    }
    if (isInvisible(cp)) continue;
    appendUTF8(out, cp);
    lastBreak = false;
    if (out.size() > stopAt) break;
  }

  std::vector<Char> cs = chars(out);
  size_t b = 0, e = cs.size();
  while (b < e && isSpace(cs[b].cp)) ++b;
  while (e > b && isSpace(cs[e - 1].cp)) --e;
  if (e - b <= max) {
    if (b == e) return "";
    return out.substr(cs[b].off, cs[e - 1].off + cs[e - 1].len - cs[b].off);
  }
  // keep is an exclusive end that leaves one character for the ellipsis, and spaces before it are
  // dropped: "abc defg" with a limit of 5 gives "abc" and the ellipsis.
  size_t keep = b + max - 1;
  while (keep > b && cs[keep - 1].cp == ' ') --keep;
  // With a limit of 1 nothing is kept and the result is the ellipsis alone.
  std::string res = keep > b ? out.substr(cs[b].off, cs[keep - 1].off + cs[keep - 1].len - cs[b].off) : std::string();
  res += "\u2026";
  return res;
}

}  // namespace tessolink::gui::model
