#pragma once
// Asks an outside public-IP lookup service once for the machine's public address and country.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "http/http.h"

namespace tessolink::gui::iplookup {

struct IPInfo {
  std::string IP;           // canonical text form
  std::string Country;      // cleaned, at most 64 characters
  std::string CountryCode;  // two upper-case ASCII letters, or empty
};

using Func = std::function<base::Result<IPInfo>(const base::Context&)>;

// The service asked by default: an HTTPS endpoint that answers a GET of its root with a JSON object
// holding "success", "ip", "country" and "country_code".
inline constexpr const char* kDefaultURL = "https://ipwho.is/";
inline constexpr std::chrono::milliseconds kDefaultTimeout{5000};
// Longer reply bodies are refused.
inline constexpr size_t kMaxReplyBytes = 65536;
// Redirects followed at most, each to the first request's host and scheme.
inline constexpr int kMaxRedirects = 3;
inline constexpr const char* kUserAgent = "tessolink-app";

// The status code follows the text: "ip lookup: unexpected reply status 503".
inline const base::Error ErrUnexpectedStatus = base::Sentinel("ip lookup: unexpected reply status");
inline const base::Error ErrReplyTooLarge = base::Sentinel("ip lookup: reply too large");
inline const base::Error ErrMalformedReply = base::Sentinel("ip lookup: malformed reply");
inline const base::Error ErrServiceFailure = base::Sentinel("ip lookup: the service reported failure");
inline const base::Error ErrNoValidIP = base::Sentinel("ip lookup: the reply has no valid IP address");
inline const base::Error ErrRedirectRefused = base::Sentinel("ip lookup: redirect to another host refused");

// The settings of one lookup function.
struct config {
  std::string url = kDefaultURL;        // HTTPS base URL of the service (path "/")
  std::optional<http::Options> client;  // HTTP client settings to copy; none: the default client
  std::chrono::milliseconds timeout = kDefaultTimeout;
};

using Option = std::function<void(config&)>;

Option WithURL(std::string url);
Option WithTimeout(std::chrono::milliseconds timeout);
// Copies these client settings (extra CA trust, proxy, fixed name answers, ...); the time limit, body
// cap and redirect rule of the lookup replace theirs.
Option WithClient(http::Options opts);

// Builds the HTTP client once; the function it returns may be called from any thread, also at once.
Func New(const std::vector<Option>& opts = {});

// Reads a service reply (exposed for tests).
base::Result<IPInfo> decode(std::string_view body);


}  // namespace tessolink::gui::iplookup
