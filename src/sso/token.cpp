// The token request and the checks made on the ID token before it is handed on.
#include <openssl/crypto.h>

#include <cmath>

#include "base/strings.h"
#include "http/http.h"
#include "sso/internal.h"
#include "sso/sso.h"

namespace tessolink::sso::detail {

namespace {

constexpr size_t kMaxIDToken = 8192;
constexpr size_t kMaxTokenReply = 1048576;

// "<sentinel text> (<detail>)", still identical to the sentinel for base::Is.
base::Error withDetail(const base::Error& sentinel, std::string_view detail) {
  // WrapAs gives the sentinel's identity and WithText changes only the wording, so callers still
  // match the category.
  return base::WithText(base::WrapAs(sentinel, base::Error{}), sentinel.text() + " (" + std::string(detail) + ")");
}

// The code comes from the remote reply and ends up in an error text, so only 1 to 64 lowercase
// letters and underscores pass. "invalid_grant" passes, while "Invalid grant" makes exchange
// report the HTTP status instead.
bool errorCodeOK(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || c == '_')) return false;
  return true;
}

}  // namespace

bool audContains(const base::Json& aud, std::string_view clientID) {
  if (aud.is_string()) return aud.get_ref<const std::string&>() == clientID;
  if (!aud.is_array()) return false;
  // The whole array is checked before a match counts, so ["app", 5] fails even for "app". The
  // second loop relies on this, because get_ref throws on a value that is not a string.
  for (const auto& v : aud)
    if (!v.is_string()) return false;
  for (const auto& v : aud)
    if (v.get_ref<const std::string&>() == clientID) return true;
  return false;
}

// After the size limit, shape and types are checked and fail with the bare sentinel; then
// audience, nonce and expiry each add a detail. The first failure is returned, and an empty error
// means success.
base::Error verifyIDToken(std::string_view token, std::string_view clientID, std::string_view nonce,
                          std::chrono::system_clock::time_point now) {
  if (token.size() > kMaxIDToken) return withDetail(ErrUnusableToken, "too large");
  auto parts = base::Split(token, '.');
  if (parts.size() != 3 || parts[0].empty() || parts[1].empty() || parts[2].empty()) return ErrUnusableToken;

  std::string_view payloadText = parts[1];
  while (!payloadText.empty() && payloadText.back() == '=') payloadText.remove_suffix(1);
  auto payload = base64URLDecode(payloadText);
  if (!payload) return ErrUnusableToken;

  auto doc = base::ParseJson(*payload);
  if (!doc || !doc->is_object()) return ErrUnusableToken;
  base::Json aud;  // null when absent
  if (const base::Json* a = base::FindMember(*doc, "aud")) aud = *a;
  std::string gotNonce;
  if (base::ReadString(*doc, "nonce", gotNonce)) return ErrUnusableToken;
  // A missing or null exp passes the type check but leaves fresh false below, so it ends as
  // "expired".
  const base::Json* exp = base::FindMember(*doc, "exp");
  if (exp && !exp->is_null() && !exp->is_number()) return ErrUnusableToken;

  if (!audContains(aud, clientID)) return withDetail(ErrUnusableToken, "issued for another application");
  // CRYPTO_memcmp reads nonce.size() bytes from both buffers, so the lengths must match first; its
  // running time does not depend on where the bytes differ. An empty nonce is refused even if the
  // expected one is empty too.
  if (gotNonce.empty() || gotNonce.size() != nonce.size() ||
      CRYPTO_memcmp(gotNonce.data(), nonce.data(), nonce.size()) != 0)
    return withDetail(ErrUnusableToken, "nonce mismatch");

  bool fresh = false;
  if (exp && exp->is_number()) {
    double v = exp->get<double>();
    if (std::isfinite(v) && v > 0) {
      // Whole seconds toward zero; beyond the clock's range it is simply far in the future.
      double whole = std::trunc(v);
      // A 64-bit count of nanoseconds ends near 9.22e9 seconds, so stopping at 9.0e9 keeps the
      // conversion below from overflowing.
      if (whole >= 9.0e9) {
        fresh = true;
      } else {
        auto expTP = std::chrono::system_clock::time_point(std::chrono::seconds(static_cast<int64_t>(whole)));
        // An expiry equal to now has already passed, and 1700000000.9 counts as 1700000000.
        fresh = expTP > now;
      }
    }
  }
  if (!fresh) return withDetail(ErrUnusableToken, "expired");
  return {};
}

base::Result<std::string> exchange(const base::Context& ctx, const http::Client* client, std::string_view code,
                                   std::string_view redirect, std::string_view verifier, const Provider& provider) {
  // Names in byte order.
  FormFields fields;
  fields.emplace_back("client_id", provider.clientID);
  if (!provider.clientSecret.empty()) fields.emplace_back("client_secret", provider.clientSecret);
  fields.emplace_back("code", code);
  fields.emplace_back("code_verifier", verifier);
  fields.emplace_back("grant_type", "authorization_code");
  fields.emplace_back("redirect_uri", redirect);
  if (provider.scopeInToken) fields.emplace_back("scope", provider.scope);

  http::Options opts;
  // The options are copied, so the redirect policy and body limit set below do not touch the
  // caller's client.
  if (client) {
    opts = client->options();
  } else {
    opts.proxyFromEnvironment = true;
    opts.connectTimeout = std::chrono::seconds(10);
    opts.tlsTimeout = std::chrono::seconds(10);
    opts.totalTimeout = std::chrono::seconds(30);
  }
  // The form carries the code, the verifier and perhaps the secret, so no redirect may take them
  // to another address.
  opts.redirectPolicy = [](const http::Request&, const std::vector<http::Request>&) { return errRedirectRefused; };
  opts.maxBodyBytes = kMaxTokenReply;
  http::Client tokenClient(std::move(opts));

  http::Request req;
  req.method = "POST";
  req.url = provider.tokenURL;
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
  req.body = formEncode(fields);

  auto resp = tokenClient.Do(ctx, req);
  if (!resp) {
    const base::Error& e = resp.error();
    if (base::Is(e, errRedirectRefused) || base::Is(e, http::ErrRedirectRefused))
      return base::Unexpected(withDetail(ErrExchange, "redirect refused"));
    if (base::Is(e, http::ErrBodyTooLarge)) return base::Unexpected(withDetail(ErrExchange, "response too large"));
    if (base::Is(e, http::ErrBuildRequest) || base::Is(e, http::ErrReadBody)) return base::Unexpected(ErrExchange);
    return base::Unexpected(withDetail(ErrExchange, "could not reach it"));
  }

  std::string idToken, errCode;
  bool decoded = false;
  // Parsed before the status is looked at, because both outcomes need it: the token on 200, the
  // error code otherwise.
  if (auto doc = base::ParseJson(resp->body); doc && doc->is_object()) {
    decoded = !base::ReadString(*doc, "id_token", idToken) && !base::ReadString(*doc, "error", errCode);
  }
  if (resp->status == 200) {
    if (!decoded || idToken.empty()) return base::Unexpected(ErrUnusableToken);
    return idToken;
  }
  // A 400 with "invalid_grant" gives that code as the detail; a 502 with an HTML body gives "HTTP
  // 502".
  if (decoded && errorCodeOK(errCode)) return base::Unexpected(withDetail(ErrExchange, errCode));
  return base::Unexpected(withDetail(ErrExchange, "HTTP " + std::to_string(resp->status)));
}

}  // namespace tessolink::sso::detail
