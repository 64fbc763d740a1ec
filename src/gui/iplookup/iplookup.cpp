/*
 * Looks up the caller's public IP address and country with one HTTP GET to a JSON service. New
 * folds the options into a configuration, builds one client and returns a function that runs a
 * lookup per call: Get sends the request and sorts the errors, then decode checks and cleans the
 * reply. RedirectRule is installed in the client and decides on each redirect.
 */
#include "gui/iplookup/iplookup.h"

#include <curl/curl.h>

#include <memory>

#include <fmt/format.h>

#include "base/json.h"
#include "base/netip.h"
#include "base/strings.h"
#include "gui/model/friendly.h"

namespace tessolink::gui::iplookup {

namespace {

constexpr int kCountryMax = 64;

// Scheme (lower case as the URL parser gives it) and host with any explicit port, of an absolute URL.
bool SchemeAndHost(const std::string& url, std::string& scheme, std::string& host) {
  // Frees the handle on every return path; curl_url gives null when memory runs out.
  struct U {
    CURLU* h = curl_url();
    ~U() { curl_url_cleanup(h); }
  } u;
  if (!u.h || curl_url_set(u.h, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return false;
  auto part = [&](CURLUPart p, std::string& out) {
    char* v = nullptr;
    CURLUcode rc = curl_url_get(u.h, p, &v, 0);
    // The text belongs to curl, so it is copied before it is freed; on failure out is left as it
    // was.
    if (rc == CURLUE_OK) out = v;
    curl_free(v);
    return rc;
  };
  std::string port;
  if (part(CURLUPART_SCHEME, scheme) != CURLUE_OK || part(CURLUPART_HOST, host) != CURLUE_OK) return false;
  // A missing port is normal and leaves the host bare. A written default port is kept, so
  // "a.example:443" and "a.example" count as different hosts.
  CURLUcode rc = part(CURLUPART_PORT, port);
  if (rc != CURLUE_OK && rc != CURLUE_NO_PORT) return false;
  if (!port.empty()) host += ":" + port;
  return true;
}

// Follows a redirect only to the first request's host (and port) and scheme, and only three times.
base::Error RedirectRule(const http::Request& next, const std::vector<http::Request>& via) {
  // With a limit of 3, via may hold 1 to 3 requests and a fourth is refused. An empty via has no
  // first request to compare with.
  if (via.empty() || static_cast<int>(via.size()) > kMaxRedirects) return ErrRedirectRefused;
  std::string s0, h0, s1, h1;
  if (!SchemeAndHost(via.front().url, s0, h0) || !SchemeAndHost(next.url, s1, h1)) return ErrRedirectRefused;
  if (s0 != s1 || !base::EqualFold(h0, h1)) return ErrRedirectRefused;
  return {};
}

// Gives the code in capitals, "de" as "DE"; "DEU" or "D1" gives an empty string, which does not
// fail the lookup.
std::string CountryCode(std::string_view code) {
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (code.size() != 2 || !letter(code[0]) || !letter(code[1])) return {};
  std::string out(code);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

base::Result<IPInfo> Get(const base::Context& ctx, const http::Client& client, const std::string& url) {
  http::Request req;
  req.method = "GET";
  req.url = url;
  req.headers.push_back({"User-Agent", kUserAgent});
  auto resp = client.Do(ctx, req);
  if (!resp) {
    if (base::Is(resp.error(), http::ErrBodyTooLarge)) return base::Unexpected(ErrReplyTooLarge);
    if (base::Is(resp.error(), http::ErrReadBody))
      return base::Unexpected(base::Wrap(resp.error(), "ip lookup: reading the reply"));
    return base::Unexpected(base::Wrap(resp.error(), "ip lookup"));
  }
  if (resp->status != 200)
    return base::Unexpected(base::WithText(ErrUnexpectedStatus, fmt::format("{} {}", ErrUnexpectedStatus.text(),
                                                                             resp->status)));
  return decode(resp->body);
}

}  // namespace

Option WithURL(std::string url) {
  return [url = std::move(url)](config& c) { c.url = url; };
}

Option WithTimeout(std::chrono::milliseconds timeout) {
  return [timeout](config& c) { c.timeout = timeout; };
}

Option WithClient(http::Options opts) {
  return [opts = std::move(opts)](config& c) { c.client = opts; };
}

Func New(const std::vector<Option>& opts) {
  config cfg;
  // Options apply in order, so a later one wins; calling an empty function would throw.
  for (const Option& o : opts)
    if (o) o(cfg);
  http::Options ho;
  if (cfg.client) {
    ho = *cfg.client;
  } else {
    ho.proxyFromEnvironment = true;
  }
  // Set after the caller's client options are copied, so these three limits hold even with
  // WithClient.
  ho.totalTimeout = cfg.timeout;
  ho.maxBodyBytes = kMaxReplyBytes;
  ho.redirectPolicy = RedirectRule;
  // Shared, so copies of the returned function use the same client and keep it alive.
  auto client = std::make_shared<const http::Client>(std::move(ho));
  return [client, url = cfg.url, timeout = cfg.timeout](const base::Context& parent) -> base::Result<IPInfo> {
    auto [ctx, cancel] = base::WithTimeout(parent, timeout);
    auto r = Get(ctx, *client, url);
    cancel();
    return r;
  };
}

base::Result<IPInfo> decode(std::string_view body) {
  auto doc = base::ParseJson(body);
  if (!doc || !(doc->is_object() || doc->is_null())) return base::Unexpected(ErrMalformedReply);
  bool success = false;
  std::string ip, country, code;
  // A JSON null reads no fields, so success stays false and the result is ErrServiceFailure, not
  // ErrMalformedReply.
  if (!doc->is_null()) {
    if (base::ReadBool(*doc, "success", success) || base::ReadString(*doc, "ip", ip) ||
        base::ReadString(*doc, "country", country) || base::ReadString(*doc, "country_code", code))
      return base::Unexpected(ErrMalformedReply);
  }
  if (!success) return base::Unexpected(ErrServiceFailure);
  auto addr = base::ParseAddr(base::TrimSpace(ip));
  if (!addr) return base::Unexpected(ErrNoValidIP);
  IPInfo info;
  info.IP = addr->Unmap().ToString();
  info.Country = model::Sanitize(country, kCountryMax);
  info.CountryCode = CountryCode(code);
  return info;
}

}  // namespace tessolink::gui::iplookup
