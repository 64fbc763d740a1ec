#pragma once
// An HTTP client over libcurl for everything that talks to servers outside the machine.
//
// Rules that hold for every request:
// - TLS verification is always on, against the system's certificate store; Options::extraCAFile adds
//   trust (tests pass their throw-away CA) and is set only by code, never from a command line.
// - No proxy unless Options::proxy names one; the environment's proxy variables count only when
//   Options::proxyFromEnvironment says so.
// - Redirects are never followed by the library: with a RedirectPolicy the client follows them itself
//   and asks the policy before every hop; without one, the 3xx reply is returned as it is.
// - The reply body is capped while it is read.
// - A header value or URL holding a control byte is never sent.
// - Nothing is logged, libcurl's verbose output is never on.
//
// Failures are classified by identity (base::Is) with the sentinels below; the caller's context ending
// gives the context's own error (base::ErrCanceled or base::ErrDeadlineExceeded), unchanged.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

namespace tessolink::http {

// The request could not be built (bad URL, method, header name, or a control byte in a value).
inline const base::Error ErrBuildRequest = base::Sentinel("build request");
// Name resolution, connection set-up or the proxy failed.
inline const base::Error ErrConnect = base::Sentinel("could not connect");
// TLS handshake or certificate verification failed.
inline const base::Error ErrTLS = base::Sentinel("tls failure");
// Any time limit of Options passed (connection, TLS handshake, whole request). Each failure also
// carries one of the three finer sentinels below.
inline const base::Error ErrTimeout = base::Sentinel("timed out");
inline const base::Error ErrConnectTimeout = base::Sentinel("connect timed out");
inline const base::Error ErrTLSTimeout = base::Sentinel("tls handshake timed out");
inline const base::Error ErrRequestTimeout = base::Sentinel("request timed out");
// The reply body (of any hop) was longer than Options::maxBodyBytes.
inline const base::Error ErrBodyTooLarge = base::Sentinel("response body too large");
// A redirect was not followed: the policy refused it (its error is in the cause chain, so callers can
// test their own sentinel too), the Location was unusable, or the hop limit was reached.
inline const base::Error ErrRedirectRefused = base::Sentinel("redirect refused");
// The reply's headers arrived, then reading its body failed.
inline const base::Error ErrReadBody = base::Sentinel("read response body");
// Any other transport failure (connection closed early, malformed reply, ...).
inline const base::Error ErrTransport = base::Sentinel("request failed");

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method = "GET";
  std::string url;  // absolute http:// or https:// URL
  std::vector<Header> headers;
  std::string body;  // sent when not empty, and always for POST (then possibly empty)
};

struct Response {
  int status = 0;
  std::vector<Header> headers;  // of the final reply, in arrival order
  std::string body;
  std::string url;  // the URL that produced this reply (after followed redirects)

  // The first header of that name (without regard to case), or null.
  const std::string* HeaderValue(std::string_view name) const;
};

// Asked before each redirect is followed: next is the request that would be sent, via the requests
// made so far in this chain, oldest (the caller's) first. A non-null error refuses the redirect.
using RedirectPolicy = std::function<base::Error(const Request& next, const std::vector<Request>& via)>;

struct Options {
  // Zero means no limit of that kind.
  std::chrono::milliseconds connectTimeout{0};  // name lookup and TCP connection (to the proxy, if any)
  std::chrono::milliseconds tlsTimeout{0};      // from TCP connected to ready to send (TLS, proxy tunnel)
  std::chrono::milliseconds totalTimeout{0};    // the whole Do call: every hop, up to the end of the body
  size_t maxBodyBytes = 0;                      // a longer body fails with ErrBodyTooLarge; 0: no cap
  std::string proxy;                            // "http://[user:pass@]host:port" or https://; empty: none
  bool proxyFromEnvironment = false;            // with no proxy given, honour http_proxy, https_proxy, ...
  RedirectPolicy redirectPolicy;                // null: 3xx replies are returned, not followed
  std::string extraCAFile;                      // PEM certificates trusted besides the system store
  std::vector<std::string> resolve;             // fixed answers "host:port:address" (tests)
  std::string userAgent = "tessolink";
};

// Method and body handling on a followed redirect: 301 and 302 turn a POST into a GET, 303 turns any
// method but HEAD into a GET, each without body; 307 and 308 repeat method and body. Authorization and
// Cookie headers are dropped when a hop changes scheme, host or port. At most kMaxHops redirects are
// followed even when the policy allows more.
inline constexpr int kMaxHops = 20;

// Safe for concurrent use. Connections are kept open between calls of one Client and closed with it.
class Client {
 public:
  explicit Client(Options opts = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  base::Result<Response> Do(const base::Context& ctx, const Request& req) const;

  const Options& options() const { return opts_; }

 private:
  struct Pool;
  Options opts_;
  std::string extraCAPem_;
  base::Error caErr_;
  std::unique_ptr<Pool> pool_;
};

// Checks a header value the way Do does: false when it holds a control byte (below 0x20, or 0x7f).
bool ValidHeaderValue(std::string_view v);

}  // namespace tessolink::http
