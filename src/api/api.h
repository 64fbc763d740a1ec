#pragma once
// The management-server client: the requests of the nine operations, the reply envelope, the mapping
// of transport failures and HTTP statuses to the texts that users see, and the checks of the two
// addresses the daemon takes from outside (server address and proxy). Passwords only ever leave as
// HashPassword's digest. Nothing here logs, and no token, digest or key is put into an error text.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "awgcfg/awgcfg.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "http/http.h"
#include "proto/errors.h"
#include "proto/records.h"

namespace tessolink::api {

// The server refused the credentials or the token.
inline const base::Error ErrServerLoginRequired = base::Sentinel("login required");
// A page number outside 1..10000; no request is made. The control server matches it by identity.
inline const base::Error& ErrPageOutOfRange = proto::ErrPageOutOfRange;
// Our redirect policy refused a hop to another scheme or host, or one hop too many.
inline const base::Error ErrRedirectRefused = base::Sentinel("redirect refused");
inline const base::Error ErrTooManyRedirects = base::Sentinel("too many redirects");

// What a request can end in besides the context's own error and APIError. Compared by identity; the
// texts reach users unchanged. The transport's own error stays in the cause chain.
inline const base::Error ErrEncodeRequest = base::Sentinel("encode request");
inline const base::Error ErrBuildRequest = base::Sentinel("build request");
inline const base::Error ErrTimedOut = base::Sentinel("request to server timed out");
inline const base::Error ErrServerRedirectRefused = base::Sentinel("server redirect refused");
inline const base::Error ErrUnreachable = base::Sentinel("could not reach server");
inline const base::Error ErrReadResponse = base::Sentinel("read response failed");
inline const base::Error ErrResponseTooLarge = base::Sentinel("response too large");
inline const base::Error ErrInvalidResponse = base::Sentinel("invalid response from server");
inline const base::Error ErrInvalidLoginResponse = base::Sentinel("invalid login response from server");
inline const base::Error ErrInvalidProfileResponse = base::Sentinel("invalid profile response from server");

// The category every APIError carries (Is(err, ErrAPI)); use AsAPIError for status and message.
inline const base::Error ErrAPI = base::Sentinel("server error");

// An error reply of the server. As an error value its text is Message alone.
struct APIError {
  int status = 0;
  std::string message;
};
base::Error MakeAPIError(int status, std::string message);
std::optional<APIError> AsAPIError(const base::Error& err);

inline constexpr size_t kMaxBody = 4 * 1024 * 1024;  // reply bodies longer than this are refused
inline constexpr size_t kMaxMessage = 300;           // bytes of a server message kept in an APIError
inline constexpr int kMaxPage = 10000;
inline constexpr size_t kMaxItems = 200;             // items kept of one page, devices kept of a profile
inline constexpr size_t kMaxGateways = vpnconfig::kMaxGateways;  // a gateway reply with more is refused

using proto::ContentItem;
using proto::ContentPage;
using proto::Notification;
using proto::NotificationPage;
using proto::ProfileData;
using proto::ProfileDevice;

struct LoginResult {
  std::string username;        // "user"."username"
  bool resetRequired = false;  // "user"."reset_password_required"
  std::string authToken;       // "auth_token"
  std::string refreshToken;    // "refresh_token"
};

// The registration body.
struct DeviceInfo {
  std::string deviceModel;  // device_model
  std::string deviceName;   // device_name
  std::string deviceType;   // device_type
  std::string os;           // os
  std::string ownership;    // ownership
  std::string uuid;         // uuid
};

struct GatewaysRequest {
  std::string devicePublicKey;  // device_public_key
  std::string deviceIp;         // device_ip
  std::string deviceUuid;       // device_uuid
};

// The gateway reply's data, decoded into the records that the normaliser takes (absent or null awg
// integers stay empty, unlike 0).
using awgcfg::AwgBlock;
using awgcfg::Gateway;
using awgcfg::GatewaysData;

struct GatewaysResponse {
  bool success = false;  // absent reads as false
  std::string message;
  GatewaysData data;
};

// Limits of NewWithProxy's HTTP client.
struct Limits {
  std::chrono::milliseconds connect{10000};
  std::chrono::milliseconds tls{10000};
  std::chrono::milliseconds total{30000};
};

// What NewWithProxy takes besides the addresses. The defaults are the daemon's; tests set the rest.
struct Deps {
  Limits limits;
  // PEM certificates trusted besides the system store. Set by code only (tests), never from a
  // command line or a file the user controls.
  std::string extraCAFile;
  // Fixed name answers "host:port:address" for the HTTP client (tests).
  std::vector<std::string> resolve;
};

struct envelope;  // decode.h

class Client {
 public:
  // baseURL: a NormalizeBaseURL result. Without an HTTP client a default one is made: no time limits,
  // but the body cap and the redirect policy of this module.
  explicit Client(std::string baseURL, std::shared_ptr<const http::Client> httpClient = nullptr);

  const std::string& BaseURL() const { return baseURL_; }
  const std::shared_ptr<const http::Client>& HTTP() const { return http_; }

  base::Result<LoginResult> Login(const base::Context& ctx, const std::string& username,
                                  const std::string& passwordDigest, const std::string& clientIP) const;
  base::Result<LoginResult> LoginSSO(const base::Context& ctx, const std::string& provider,
                                     const std::string& idToken) const;
  base::Error Register(const base::Context& ctx, const std::string& token, const DeviceInfo& info) const;
  base::Result<GatewaysResponse> Gateways(const base::Context& ctx, const std::string& token,
                                          const GatewaysRequest& req) const;
  base::Result<ProfileData> Profile(const base::Context& ctx, const std::string& token) const;
  base::Error ChangePassword(const base::Context& ctx, const std::string& token, const std::string& oldDigest,
                             const std::string& newDigest) const;
  base::Error Logout(const base::Context& ctx, const std::string& token, const std::string& refreshToken) const;
  base::Result<ContentPage> Content(const base::Context& ctx, const std::string& token, int64_t page) const;
  base::Result<NotificationPage> Notifications(const base::Context& ctx, const std::string& token, int64_t page,
                                               const std::string& deviceUUID) const;

 private:
  base::Result<std::string> do_(const base::Context& ctx, const std::string& method, const std::string& path,
                                const std::string& token, const std::optional<std::string>& body) const;
  base::Result<envelope> doEnvelope(const base::Context& ctx, const std::string& method, const std::string& path,
                                    const std::string& token, const std::optional<std::string>& body) const;
  base::Result<LoginResult> login(const base::Context& ctx, const std::string& path, const std::string& body) const;
  base::Result<envelope> paged(const base::Context& ctx, const std::string& path, const std::string& token,
                                      int64_t page, std::vector<std::pair<std::string, std::string>> params) const;

  std::string baseURL_;
  std::shared_ptr<const http::Client> http_;
};

// A client for baseURL with the daemon's HTTP client: connection 10 s, TLS 10 s, whole request 30 s,
// the given proxy (a ParseProxy result) or none at all, checkRedirect, the system's certificate store.
Client NewWithProxy(std::string baseURL, std::string proxy, Deps deps = {});
// The HTTP options NewWithProxy uses.
http::Options HTTPOptions(const std::string& proxy, const Deps& deps);

// The redirect policy: at most four redirects, each to the scheme and host (name and port as written)
// of the first request.
base::Error checkRedirect(const http::Request& next, const std::vector<http::Request>& via);

// The proxy option: "http(s)://[user:password@]host[:port][/]" -> the address without path, scheme in
// lower case, credentials kept.
base::Result<std::string> ParseProxy(std::string_view text);

// The typed server address -> "scheme://host[:port]" in lower case.
base::Result<std::string> NormalizeBaseURL(std::string_view text, bool allowHTTP);

// 128 lower-case hex digits of SHA-512 over the password's bytes.
std::string HashPassword(std::string_view password);

// Cuts s to at most max bytes without splitting a UTF-8 sequence.
std::string CutMessage(std::string_view s, size_t max = kMaxMessage);

}  // namespace tessolink::api
