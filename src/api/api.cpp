#include "api/api.h"

#include <openssl/evp.h>

#include <algorithm>
#include <map>

#include "api/decode.h"
#include "api/url.h"
#include "base/json.h"
#include "base/strings.h"

namespace tessolink::api {
namespace {

using base::Json;

const std::map<std::string, std::string, std::less<>>& providerPaths() {
  static const std::map<std::string, std::string, std::less<>> m = {
      {"google", "/api/users/gsuite/login/"},
      {"entra", "/api/users/entra/login/"},
  };
  return m;
}

const std::map<std::string, std::string, std::less<>>& providerTokenKeys() {
  static const std::map<std::string, std::string, std::less<>> m = {
      {"google", "token_id"},
      {"entra", "id_token"},
  };
  return m;
}

// Builds a body from a name-to-text table: members in sorted key order.
std::string SortedBody(const std::map<std::string, std::string>& m) {
  Json j = Json::object();
  for (const auto& [k, v] : m) j[k] = v;
  return base::DumpJson(j);
}

// A decimal number in 1..65535; leading zeros do not change the number.
base::Result<int64_t> PortNumber(std::string_view port) {
  if (port.empty() || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return base::Unexpected(base::New("bad port"));
  int64_t v = 0;
  for (char c : port) {
    v = v * 10 + (c - '0');
    if (v > 65535) return base::Unexpected(base::New("bad port"));
  }
  if (v < 1) return base::Unexpected(base::New("bad port"));
  return v;
}

// The transport's failure as the texts users see; the cause stays in the chain.
base::Error MapTransport(const base::Context& ctx, const base::Error& e) {
  if (base::Error ce = ctx.Err()) return ce;
  if (base::Is(e, base::ErrCanceled) || base::Is(e, base::ErrDeadlineExceeded)) return e;
  if (base::Is(e, http::ErrBuildRequest)) return base::WrapAs(ErrBuildRequest, e);
  if (base::Is(e, http::ErrTimeout)) return base::WrapAs(ErrTimedOut, e);
  // Decided by what refused the hop, never by the words of an error text.
  if (base::Is(e, http::ErrRedirectRefused)) return base::WrapAs(ErrServerRedirectRefused, e);
  if (base::Is(e, http::ErrBodyTooLarge)) return base::WrapAs(ErrResponseTooLarge, e);
  if (base::Is(e, http::ErrReadBody)) return base::WrapAs(ErrReadResponse, e);
  return base::WrapAs(ErrUnreachable, e);
}

}  // namespace

base::Error MakeAPIError(int status, std::string message) {
  // The status rides in the cause, the message is the whole text.
  base::Error inner = base::New(std::to_string(status));
  return base::WithCategory(base::WithText(base::Wrap(inner, "status"), std::move(message)), ErrAPI);
}

std::optional<APIError> AsAPIError(const base::Error& err) {
  base::Error found;
  for (base::Error e = err; e; e = e.cause())
    if (base::Is(e, ErrAPI)) found = e;
  if (!found || !found.cause()) return std::nullopt;
  APIError a;
  std::string s = found.cause().text();
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    a.status = a.status * 10 + (c - '0');
  }
  a.message = found.text();
  return a;
}

std::string CutMessage(std::string_view s, size_t max) {
  if (s.size() <= max) return std::string(s);
  size_t cut = max;
  // Step back over continuation bytes so that no character is split.
  for (int i = 0; i < 3 && cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80; ++i) --cut;
  return std::string(s.substr(0, cut));
}

std::string HashPassword(std::string_view password) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(password.data(), password.size(), md, &len, EVP_sha512(), nullptr);
  return base::HexEncode(std::span<const uint8_t>(md, len));
}

base::Result<std::string> NormalizeBaseURL(std::string_view text, bool allowHTTP) {
  std::string s(base::TrimSpace(text));
  if (s.empty()) return base::Unexpected(base::New("empty server address"));
  if (s.find("://") == std::string::npos) s = "https://" + s;
  while (!s.empty() && s.back() == '/') s.pop_back();
  if (s.ends_with("://")) return base::Unexpected(base::New("missing host"));
  auto u = url::Parse(s);
  if (!u) return base::Unexpected(base::New("invalid server address"));
  if (u->scheme == "http" && !allowHTTP) return base::Unexpected(base::New("http is not allowed"));
  if (u->scheme != "http" && u->scheme != "https") return base::Unexpected(base::New("unsupported scheme"));
  if (u->host.empty() || u->Hostname().empty()) return base::Unexpected(base::New("missing host"));
  if (u->user) return base::Unexpected(base::New("credentials in address not allowed"));
  if (!u->rawQuery.empty() || u->forceQuery || !u->fragment.empty() || s.find('#') != std::string::npos)
    return base::Unexpected(base::New("query or fragment not allowed"));
  if (!u->path.empty()) return base::Unexpected(base::New("path not allowed"));
  if (u->host.ends_with(":")) return base::Unexpected(base::New("empty port"));
  if (std::string port = u->Port(); !port.empty() && !PortNumber(port))
    return base::Unexpected(base::New("port must be 1..65535"));
  return base::ToLower(u->scheme + "://" + u->host);
}

base::Result<std::string> ParseProxy(std::string_view text) {
  auto u = url::Parse(base::TrimSpace(text));
  if (!u) return base::Unexpected(base::New("invalid proxy address"));
  if (u->scheme != "http" && u->scheme != "https")
    return base::Unexpected(base::New("proxy address must start with http:// or https://"));
  if (u->Hostname().empty()) return base::Unexpected(base::New("proxy address has no host"));
  if ((!u->path.empty() && u->path != "/") || !u->rawQuery.empty() || u->forceQuery || !u->fragment.empty() ||
      !u->opaque.empty())
    return base::Unexpected(base::New("proxy address must not have a path, query or fragment"));
  if ((!u->Port().empty() || u->host.ends_with(":")) && !PortNumber(u->Port()))
    return base::Unexpected(base::New("proxy port must be 1..65535"));
  u->path.clear();
  u->rawPath.clear();
  return u->String();
}

base::Error checkRedirect(const http::Request& next, const std::vector<http::Request>& via) {
  if (via.size() >= 5) return ErrTooManyRedirects;
  if (via.empty()) return ErrRedirectRefused;
  auto n = url::Parse(next.url);
  auto first = url::Parse(via.front().url);
  if (!n || !first || n->host != first->host || n->scheme != first->scheme) return ErrRedirectRefused;
  return {};
}

http::Options HTTPOptions(const std::string& proxy, const Deps& deps) {
  http::Options o;
  o.connectTimeout = deps.limits.connect;
  o.tlsTimeout = deps.limits.tls;
  o.totalTimeout = deps.limits.total;
  o.maxBodyBytes = kMaxBody;
  o.proxy = proxy;
  o.proxyFromEnvironment = false;
  o.redirectPolicy = checkRedirect;
  o.extraCAFile = deps.extraCAFile;
  o.resolve = deps.resolve;
  return o;
}

Client NewWithProxy(std::string baseURL, std::string proxy, Deps deps) {
  return Client(std::move(baseURL), std::make_shared<const http::Client>(HTTPOptions(proxy, deps)));
}

Client::Client(std::string baseURL, std::shared_ptr<const http::Client> httpClient)
    : baseURL_(std::move(baseURL)), http_(std::move(httpClient)) {
  if (!http_) {
    http::Options o;
    o.maxBodyBytes = kMaxBody;
    o.redirectPolicy = checkRedirect;
    http_ = std::make_shared<const http::Client>(std::move(o));
  }
}

base::Result<std::string> Client::do_(const base::Context& ctx, const std::string& method, const std::string& path,
                                      const std::string& token, const std::optional<std::string>& body) const {
  http::Request req;
  req.method = method;
  req.url = baseURL_ + path;
  req.headers.push_back({"Accept", "application/json"});
  if (body) {
    req.headers.push_back({"Content-Type", "application/json"});
    req.body = *body;
  }
  if (!token.empty()) req.headers.push_back({"Authorization", "Bearer " + token});

  auto r = http_->Do(ctx, req);
  if (!r) return base::Unexpected(MapTransport(ctx, r.error()));
  // A caller-supplied client may not cap the body itself.
  if (r->body.size() > kMaxBody) return base::Unexpected(ErrResponseTooLarge);

  auto env = decode::DecodeEnvelope(r->body);
  int status = r->status;
  if (status == 401 || status == 403 ||
      (env && env->detail.find("credentials were not provided") != std::string::npos))
    return base::Unexpected(ErrServerLoginRequired);
  if (status == 400) {
    std::string msg = env && !env->message.empty() ? env->message : "Bad request";
    if (env) msg += decode::ErrorMemberNames(env->error);
    return base::Unexpected(MakeAPIError(400, CutMessage(msg)));
  }
  if (status >= 200 && status <= 299) {
    if (!env) return base::Unexpected(ErrInvalidResponse);
    return std::move(r->body);
  }
  return base::Unexpected(MakeAPIError(status, fmt::format("server returned HTTP {}", status)));
}

base::Result<envelope> Client::doEnvelope(const base::Context& ctx, const std::string& method, const std::string& path,
                                          const std::string& token, const std::optional<std::string>& body) const {
  auto raw = do_(ctx, method, path, token, body);
  if (!raw) return base::Unexpected(raw.error());
  auto env = decode::DecodeEnvelope(*raw);
  if (!env) return base::Unexpected(ErrInvalidResponse);
  if (env->success && !*env->success)
    return base::Unexpected(MakeAPIError(200, CutMessage(env->message.empty() ? "request failed" : env->message)));
  return env;
}

base::Result<LoginResult> Client::login(const base::Context& ctx, const std::string& path,
                                        const std::string& body) const {
  auto env = doEnvelope(ctx, "POST", path, "", body);
  if (!env) return base::Unexpected(env.error());
  return decode::DecodeLogin(env->data);
}

base::Result<LoginResult> Client::Login(const base::Context& ctx, const std::string& username,
                                        const std::string& passwordDigest, const std::string& clientIP) const {
  Json j = Json::object();
  j["client_ip"] = clientIP;
  j["password"] = passwordDigest;
  j["username"] = username;
  return login(ctx, "/api/users/mobile/login/", base::DumpJson(j));
}

base::Result<LoginResult> Client::LoginSSO(const base::Context& ctx, const std::string& provider,
                                           const std::string& idToken) const {
  auto path = providerPaths().find(provider);
  auto key = providerTokenKeys().find(provider);
  if (path == providerPaths().end() || key == providerTokenKeys().end())
    return base::Unexpected(base::New("unknown sign-in provider"));
  return login(ctx, path->second, SortedBody({{"source", "linux"}, {key->second, idToken}}));
}

base::Error Client::Register(const base::Context& ctx, const std::string& token, const DeviceInfo& info) const {
  Json j = Json::object();
  j["device_model"] = info.deviceModel;
  j["device_name"] = info.deviceName;
  j["device_type"] = info.deviceType;
  j["os"] = info.os;
  j["ownership"] = info.ownership;
  j["uuid"] = info.uuid;
  j["apps_and_permission"] = Json::array();
  j["misc_data"] = Json::object();
  auto env = doEnvelope(ctx, "POST", "/api/devices/dump-device-info/", token, base::DumpJson(j));
  return env ? base::Error() : env.error();
}

base::Result<GatewaysResponse> Client::Gateways(const base::Context& ctx, const std::string& token,
                                                const GatewaysRequest& req) const {
  Json j = Json::object();
  j["device_public_key"] = req.devicePublicKey;
  j["device_ip"] = req.deviceIp;
  j["device_uuid"] = req.deviceUuid;
  auto raw = do_(ctx, "POST", "/api/vpn/mobile/optimal-connect-user-gateways/", token, base::DumpJson(j));
  if (!raw) return base::Unexpected(raw.error());
  return decode::DecodeGateways(*raw);
}

base::Result<ProfileData> Client::Profile(const base::Context& ctx, const std::string& token) const {
  auto env = doEnvelope(ctx, "GET", "/api/users/mobile/profile-info/", token, std::nullopt);
  if (!env) return base::Unexpected(env.error());
  return decode::DecodeProfile(env->data);
}

base::Error Client::ChangePassword(const base::Context& ctx, const std::string& token, const std::string& oldDigest,
                                   const std::string& newDigest) const {
  Json j = Json::object();
  j["new_password"] = newDigest;
  j["old_password"] = oldDigest;
  auto env = doEnvelope(ctx, "POST", "/api/users/mobile/reset-password/", token, base::DumpJson(j));
  return env ? base::Error() : env.error();
}

base::Error Client::Logout(const base::Context& ctx, const std::string& token, const std::string& refreshToken) const {
  Json j = Json::object();
  j["refresh_token"] = refreshToken;
  auto env = doEnvelope(ctx, "POST", "/api/users/logout/", token, base::DumpJson(j));
  return env ? base::Error() : env.error();
}

base::Result<envelope> Client::paged(const base::Context& ctx, const std::string& path, const std::string& token,
                                         int64_t page, std::vector<std::pair<std::string, std::string>> params) const {
  if (page < 1 || page > kMaxPage) return base::Unexpected(ErrPageOutOfRange);
  params.emplace_back("page", std::to_string(page));
  std::sort(params.begin(), params.end());
  std::string query;
  for (const auto& [k, v] : params) query += (query.empty() ? "" : "&") + url::QueryEscape(k) + "=" + url::QueryEscape(v);
  return doEnvelope(ctx, "GET", path + "?" + query, token, std::nullopt);
}

base::Result<ContentPage> Client::Content(const base::Context& ctx, const std::string& token, int64_t page) const {
  auto env = paged(ctx, "/api/notifications-and-alerts/mobile/get-content/", token, page, {});
  if (!env) return base::Unexpected(env.error());
  return decode::DecodeContentPage(env->data, page, baseURL_);
}

base::Result<NotificationPage> Client::Notifications(const base::Context& ctx, const std::string& token, int64_t page,
                                                     const std::string& deviceUUID) const {
  auto env = paged(ctx, "/api/notifications-and-alerts/mobile/get-notifications/", token, page,
                       {{"device_uuid", deviceUUID}});
  if (!env) return base::Unexpected(env.error());
  return decode::DecodeNotificationPage(env->data, page);
}

}  // namespace tessolink::api
