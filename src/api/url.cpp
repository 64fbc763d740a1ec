/*
 * Splits URLs into parts, prints them back and resolves relative ones against a base. Parse cuts
 * off the fragment, then ParseNoFrag takes the scheme, query, authority and path in that order.
 * Paths and fragments are stored decoded, with the original spelling kept beside them when the
 * default escaping would not reproduce it; printing uses that spelling only while it still decodes
 * to the stored value. The query stays encoded until QueryValue looks for a key. A Mode value
 * selects the character rules shared by escaping and unescaping.
 */
#include "api/url.h"

#include <algorithm>

#include "base/error.h"

namespace tessolink::api::url {
namespace {

// Names the part of a URL being handled, because the same character can be plain text in one part
// and a delimiter in another.
enum class Mode { Path, PathSegment, Host, Zone, UserPassword, QueryComponent, Fragment };

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Returns 0 for a character that is not a hex digit, so Unescape checks with IsHex first.
int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}
bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Also serves as a validity test: Unescape refuses a plain ASCII character in a host when this
// returns true. Spaces, percent signs and bytes outside ASCII come out true in every mode.
bool ShouldEscape(char c, Mode mode) {
  if (IsAlnum(c)) return false;
  // Brackets and colons must stay plain in a host, or an address such as [::1]:80 would be
  // mangled.
  if (mode == Mode::Host || mode == Mode::Zone) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';':
      case '=': case ':': case '[': case ']': case '<': case '>': case '"':
        return false;
      default: break;
    }
  }
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?': case '@':
      // For Host and Zone the characters still left here are /, ? and @, which would end the host
      // or the userinfo; they fall through to true.
      switch (mode) {
        case Mode::UserPassword: return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::PathSegment: return c == '/' || c == ';' || c == ',' || c == '?';
        case Mode::QueryComponent: return true;
        case Mode::Fragment: return false;
        // In a path just the question mark would be misread, as the start of the query.
        case Mode::Path: return c == '?';
        default: break;
      }
      break;
    default: break;
  }
  if (mode == Mode::Fragment) {
    switch (c) {
      case '!': case '(': case ')': case '*': return false;
      default: break;
    }
  }
  return true;
}

base::Result<std::string> Unescape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Covers an escape cut off by the end of the text as well, such as "%4".
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2]))
        return base::Unexpected(base::New("invalid URL escape"));
      // In a host only non-ASCII bytes may be escaped (and %25 for a zone).
      if (mode == Mode::Host && Unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25")
        return base::Unexpected(base::New("invalid URL escape in host"));
      if (mode == Mode::Zone) {
        // A zone may escape the percent sign, a space, or a character that could also stand
        // plainly in a host; other escapes are refused.
        int v = Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]);
        if (s.substr(i, 3) != "%25" && v != ' ' && ShouldEscape(static_cast<char>(v), Mode::Host))
          return base::Unexpected(base::New("invalid URL escape in zone"));
      }
      out += static_cast<char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
      i += 2;
      continue;
    }
    if (c == '+') {
      // A plus sign means a space in query text alone; elsewhere it is an ordinary character.
      out += mode == Mode::QueryComponent ? ' ' : '+';
      continue;
    }
    // Bytes of 0x80 and above pass unescaped, so a UTF-8 host name is accepted, while a plain
    // space is not.
    if ((mode == Mode::Host || mode == Mode::Zone) && static_cast<unsigned char>(c) < 0x80 && ShouldEscape(c, mode))
      return base::Unexpected(base::New("invalid character in host name"));
    out += c;
  }
  return out;
}

std::string Escape(std::string_view s, Mode mode) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (ShouldEscape(c, mode)) {
      if (c == ' ' && mode == Mode::QueryComponent) {
        out += '+';
      } else {
        // char may be signed; without the cast, a byte such as 0xC3 could give a negative table
        // index. It becomes %C3.
        auto u = static_cast<unsigned char>(c);
        out += '%';
        out += hex[u >> 4];
        out += hex[u & 15];
      }
    } else {
      out += c;
    }
  }
  return out;
}

// Decides whether text can be printed as it stands. It is laxer than ShouldEscape: "/a[1]" passes
// and keeps its brackets, though Escape would write %5B and %5D. A percent sign passes without a
// look at its digits, so callers also run Unescape.
bool ValidEncoded(std::string_view s, Mode mode) {
  for (char c : s) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';':
      case '=': case ':': case '@': case '[': case ']': case '%':
        break;
      default:
        if (ShouldEscape(c, mode)) return false;
    }
  }
  return true;
}

bool ValidOptionalPort(std::string_view port) {
  // Accepts nothing at all, a lone colon, or a colon with digits. The size of the number is not
  // checked.
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool ValidUserinfo(std::string_view s) {
  for (char c : s) {
    if (IsAlnum(c)) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'': case '(':
      // The @ is allowed because the authority is split at its last one, so earlier ones belong to
      // the userinfo.
      case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

bool HasCtl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    // The cast keeps bytes of 0x80 and above from counting as negative, and so as control
    // characters.
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

base::Result<std::string> ParseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    size_t i = host.rfind(']');
    if (i == std::string_view::npos) return base::Unexpected(base::New("missing ']' in host"));
    if (!ValidOptionalPort(host.substr(i + 1))) return base::Unexpected(base::New("invalid port after host"));
    size_t zone = host.substr(0, i).find("%25");
    // The parts around the zone marker follow different rules, so they are decoded separately:
    // "[fe80::1%25en0]:80" splits into "[fe80::1", "%25en0" and "]:80" and is stored as
    // "[fe80::1%en0]:80".
    if (zone != std::string_view::npos) {
      auto h1 = Unescape(host.substr(0, zone), Mode::Host);
      if (!h1) return h1;
      auto h2 = Unescape(host.substr(zone, i - zone), Mode::Zone);
      if (!h2) return h2;
      auto h3 = Unescape(host.substr(i), Mode::Host);
      if (!h3) return h3;
      return *h1 + *h2 + *h3;
    }
  } else if (size_t i = host.rfind(':'); i != std::string_view::npos) {
    if (!ValidOptionalPort(host.substr(i))) return base::Unexpected(base::New("invalid port after host"));
  }
  return Unescape(host, Mode::Host);
}

base::Error SetPath(URL& u, std::string_view p) {
  auto path = Unescape(p, Mode::Path);
  if (!path) return path.error();
  u.path = *path;
  std::string esc = Escape(u.path, Mode::Path);
  // The original is kept only when it carries something the decoded path has lost. "/a%20b" is
  // reproduced by Escape and needs no copy; "/a%2Fb" decodes to "/a/b", so rawPath holds the
  // original. A failed decode leaves u unchanged.
  u.rawPath = (p == esc) ? std::string() : std::string(p);
  return {};
}

base::Error SetFragment(URL& u, std::string_view f) {
  auto frag = Unescape(f, Mode::Fragment);
  if (!frag) return frag.error();
  u.fragment = *frag;
  std::string esc = Escape(u.fragment, Mode::Fragment);
  // Same rule as for the path. The text arrives without its leading #.
  u.rawFragment = (f == esc) ? std::string() : std::string(f);
  return {};
}

base::Result<URL> ParseNoFrag(std::string_view raw) {
  if (HasCtl(raw)) return base::Unexpected(base::New("invalid control character in URL"));
  URL u;
  if (raw == "*") {
    u.path = "*";
    return u;
  }
  std::string_view rest = raw;
  // Scheme.
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      // A scheme cannot start with a digit or sign, so the text is treated as having none; "1a:b"
      // is then refused by the colon check further down.
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return base::Unexpected(base::New("missing protocol scheme"));
      u.scheme = raw.substr(0, i);
      rest = raw.substr(i + 1);
    }
    break;
  }
  for (char& c : u.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

  if (!rest.empty() && rest.back() == '?' && std::count(rest.begin(), rest.end(), '?') == 1) {
    u.forceQuery = true;
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    // Cut off before the authority is looked for, so slashes and @ signs in the query cannot be
    // taken for parts of it.
    u.rawQuery = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }

  if (rest.empty() || rest[0] != '/') {
    if (!u.scheme.empty()) {
      u.opaque = rest;  // a rootless path
      return u;
    }
    // Such text could be mistaken for a scheme; "./a:b" passes because its first segment is just
    // the dot.
    std::string_view seg = rest.substr(0, rest.find('/'));
    if (seg.find(':') != std::string_view::npos)
      return base::Unexpected(base::New("first path segment in URL cannot contain colon"));
  }

  if ((!u.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t i = authority.find('/'); i != std::string_view::npos) {
      rest = authority.substr(i);
      authority = authority.substr(0, i);
    }
    size_t at = authority.rfind('@');
    auto host = ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
    if (!host) return base::Unexpected(host.error());
    u.host = *host;
    if (at != std::string_view::npos) {
      std::string_view ui = authority.substr(0, at);
      if (!ValidUserinfo(ui)) return base::Unexpected(base::New("invalid userinfo"));
      UserInfo info;
      size_t colon = ui.find(':');
      auto name = Unescape(ui.substr(0, colon), Mode::UserPassword);
      if (!name) return base::Unexpected(name.error());
      info.username = *name;
      if (colon != std::string_view::npos) {
        auto pw = Unescape(ui.substr(colon + 1), Mode::UserPassword);
        if (!pw) return base::Unexpected(pw.error());
        info.password = *pw;
        // Keeps "u:@h", with an empty password, apart from "u@h", with none.
        info.passwordSet = true;
      }
      u.user = info;
    }
  } else if (!u.scheme.empty() && rest.starts_with("/")) {
    u.omitHost = true;
  }
  if (base::Error e = SetPath(u, rest)) return base::Unexpected(e);
  return u;
}

// Joins ref to the directory of base and removes the dot segments. Base "/a/b/d" with "../c"
// becomes "/a/b/../c" and then "/a/c". Both arguments are expected in escaped form.
std::string ResolvePath(std::string_view base, std::string_view ref) {
  std::string full;
  if (ref.empty()) {
    full = base;
  } else if (ref[0] != '/') {
    size_t i = base.rfind('/');
    full = std::string(base.substr(0, i == std::string_view::npos ? 0 : i + 1)) + std::string(ref);
  } else {
    full = ref;
  }
  if (full.empty()) return "";
  // The leading slash is put in up front. A full path begins with an empty element, so it builds
  // up as "//a/b"; the surplus slash is removed at the end.
  std::string dst = "/";
  bool first = true;
  std::string_view remaining = full;
  std::string_view elem;
  bool found = true;
  while (found) {
    size_t i = remaining.find('/');
    // The part after the last slash is handled too, even when empty, which is how "/a/" keeps its
    // final slash.
    found = i != std::string_view::npos;
    elem = remaining.substr(0, i);
    remaining = found ? remaining.substr(i + 1) : std::string_view();
    if (elem == ".") {
      first = false;
      continue;
    }
    if (elem == "..") {
      std::string str = dst.substr(1);
      size_t index = str.rfind('/');
      dst = "/";
      // Nothing is left to drop, so the result stays at the root: "/../x" gives "/x".
      if (index == std::string::npos)
        first = true;
      else
        dst += str.substr(0, index);
    } else {
      if (!first) dst += '/';
      dst += elem;
      first = false;
    }
  }
  // A final dot segment names a directory, so "/a/b/.." gives "/a/" and not "/a".
  if (elem == "." || elem == "..") dst += '/';
  if (dst.size() > 1 && dst[1] == '/') dst.erase(0, 1);
  return dst;
}

}  // namespace

base::Result<URL> Parse(std::string_view raw) {
  // The fragment goes first because a ? or / after the # belongs to it.
  size_t hash = raw.find('#');
  auto u = ParseNoFrag(raw.substr(0, hash));
  if (!u) return u;
  if (hash != std::string_view::npos)
    if (base::Error e = SetFragment(*u, raw.substr(hash + 1))) return base::Unexpected(e);
  return u;
}

std::string URL::Hostname() const {
  std::string_view h = host;
  size_t colon = h.rfind(':');
  // In "[::1]" the last colon is followed by "1]", which is no port, so the address stays whole;
  // "[::1]:80" loses ":80". The brackets are then removed, and both give "::1".
  if (colon != std::string_view::npos && ValidOptionalPort(h.substr(colon))) h = h.substr(0, colon);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return std::string(h);
}

std::string URL::Port() const {
  std::string_view h = host;
  size_t colon = h.rfind(':');
  // The same test as in Hostname, so the two agree on where the host ends.
  if (colon != std::string_view::npos && ValidOptionalPort(h.substr(colon))) return std::string(h.substr(colon + 1));
  return {};
}

std::string URL::EscapedPath() const {
  if (!rawPath.empty() && ValidEncoded(rawPath, Mode::Path)) {
    auto p = Unescape(rawPath, Mode::Path);
    // If path was changed after parsing, rawPath no longer decodes to it and is ignored.
    if (p && *p == path) return rawPath;
  }
  // Escape would turn the lone star into %2A.
  if (path == "*") return "*";
  return Escape(path, Mode::Path);
}

std::string URL::String() const {
  std::string buf;
  if (!scheme.empty()) buf += scheme + ":";
  if (!opaque.empty()) {
    buf += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || user) {
      if (!(omitHost && host.empty() && !user)) {
        if (!host.empty() || !path.empty() || user) buf += "//";
        if (user) {
          buf += Escape(user->username, Mode::UserPassword);
          if (user->passwordSet) buf += ":" + Escape(user->password, Mode::UserPassword);
          buf += "@";
        }
        // Escaping turns the percent sign of a zone back into %25, the form ParseHost looks for.
        if (!host.empty()) buf += Escape(host, Mode::Host);
      }
    }
    std::string p = EscapedPath();
    // Without the slash, a relative path would run into the host name.
    if (!p.empty() && p[0] != '/' && !host.empty()) buf += '/';
    if (buf.empty()) {
      // A first segment with a colon would read as a scheme.
      size_t slash = p.find('/');
      if (p.substr(0, slash).find(':') != std::string::npos) buf += "./";
    }
    buf += p;
  }
  if (forceQuery || !rawQuery.empty()) buf += "?" + rawQuery;
  if (!fragment.empty()) {
    buf += "#";
    if (!rawFragment.empty() && ValidEncoded(rawFragment, Mode::Fragment)) {
      auto f = Unescape(rawFragment, Mode::Fragment);
      buf += (f && *f == fragment) ? rawFragment : Escape(fragment, Mode::Fragment);
    } else {
      buf += Escape(fragment, Mode::Fragment);
    }
  }
  return buf;
}

URL URL::ResolveReference(const URL& ref) const {
  URL u = ref;
  if (ref.scheme.empty()) u.scheme = scheme;
  // A reference with its own host or scheme keeps its own authority and query; just the dot
  // segments of its path are cleaned up.
  if (!ref.scheme.empty() || !ref.host.empty() || ref.user) {
    SetPath(u, ResolvePath(ref.EscapedPath(), ""));
    return u;
  }
  if (!ref.opaque.empty()) {
    u.user.reset();
    u.host.clear();
    u.path.clear();
    return u;
  }
  // An empty reference or a bare "#x" points into the same document, so the base query is kept,
  // and the base fragment too if the reference has none.
  if (ref.path.empty() && !ref.forceQuery && ref.rawQuery.empty()) {
    u.rawQuery = rawQuery;
    if (ref.fragment.empty()) {
      u.fragment = fragment;
      u.rawFragment = rawFragment;
    }
  }
  u.host = host;
  u.user = user;
  // Works on the escaped forms, so an encoded slash is not taken for a separator: "c%2Fd" against
  // "/a/b" gives "/a/c%2Fd".
  SetPath(u, ResolvePath(EscapedPath(), ref.EscapedPath()));
  return u;
}

std::optional<std::string> URL::QueryValue(std::string_view key) const {
  std::string_view q = rawQuery;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    // Pairs that contain a semicolon or fail to decode are passed over, not reported, so one bad
    // pair does not hide a good one after it.
    if (pair.find(';') != std::string_view::npos || pair.empty()) continue;
    size_t eq = pair.find('=');
    auto k = Unescape(pair.substr(0, eq), Mode::QueryComponent);
    if (!k) continue;
    auto v = Unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), Mode::QueryComponent);
    if (!v) continue;
    // The first match wins: "page=2&page=3" gives 2. A key without an equals sign gives an empty
    // value, which differs from nullopt for a missing key.
    if (*k == key) return *v;
  }
  return std::nullopt;
}

// For a single key or value, not a whole query: & and = are escaped too, and a space becomes a
// plus sign.
std::string QueryEscape(std::string_view s) { return Escape(s, Mode::QueryComponent); }

}  // namespace tessolink::api::url
