#pragma once
// Addresses as the management-server client reads them: RFC 3986 references split into scheme,
// user information, host, path, query and fragment, with percent-escapes decoded where they are
// stored decoded, and written back in one canonical form (String). Relative references resolve
// against a base (ResolveReference). Parsing lower-cases the scheme and fails on control bytes, bad
// percent-escapes, bad characters in the host and ports that are not all digits.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tessolink::api::url {

struct UserInfo {
  std::string username;
  std::string password;
  bool passwordSet = false;
};

struct URL {
  std::string scheme;       // lower case
  std::string opaque;       // "mailto:x" has opaque "x"
  std::optional<UserInfo> user;
  std::string host;         // host or host:port, decoded
  std::string path;         // decoded
  std::string rawPath;      // the path as written, when it is not the default encoding of path
  bool omitHost = false;    // "scheme:/path" without "//"
  bool forceQuery = false;  // ends in "?" with nothing after
  std::string rawQuery;     // as written
  std::string fragment;     // decoded
  std::string rawFragment;

  std::string Hostname() const;  // host without port and brackets
  std::string Port() const;      // digits after the host's last colon, or empty
  std::string EscapedPath() const;
  std::string String() const;
  URL ResolveReference(const URL& ref) const;
  // The first value of each query parameter, decoded form-style (pairs that do not decode are skipped).
  std::optional<std::string> QueryValue(std::string_view key) const;
};

base::Result<URL> Parse(std::string_view raw);

// Form encoding of one query component: letters, digits and "-_.~" stay, a blank becomes "+", every other
// byte %XX.
std::string QueryEscape(std::string_view s);

}  // namespace tessolink::api::url
