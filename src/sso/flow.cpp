/*
 * Runs one browser sign-in, an OAuth authorization code flow with PKCE, and hands back the
 * verified ID token as text. Login draws the state, nonce and verifier, starts the loopback
 * listener, offers the URL to the hooks and waits for the redirect or the end of the context. It
 * then trades the code for a token and verifies it, returning at the first step that fails. The
 * process-wide flag gWaiting keeps sign-ins to one at a time.
 */
#include <openssl/sha.h>

#include <atomic>
#include <chrono>
#include <span>

#include "base/rand.h"
#include "base/strings.h"
#include "sso/internal.h"
#include "sso/sso.h"

namespace tessolink::sso {

namespace detail {

std::string formEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Unsigned, so that the shift below stays within the table for bytes above 0x7F: 0xC3 becomes
  // "%C3".
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::string formEncode(const FormFields& fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    // After the first pair out holds at least "=", so the separator is right even when a name and
    // value are both empty.
    if (!out.empty()) out.push_back('&');
    out += formEscape(k);
    out.push_back('=');
    out += formEscape(v);
  }
  return out;
}

std::string base64URL(std::string_view bytes) {
  std::string s = base::Base64Encode(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (char& c : s) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return s;
}

std::optional<std::string> base64URLDecode(std::string_view s) {
  // Four characters carry three bytes; a remainder of one holds 6 bits, too few for a byte.
  // Remainders 2 and 3 are padded below.
  if (s.size() % 4 == 1) return std::nullopt;
  std::string std;
  std.reserve(s.size() + 3);
  for (char c : s) {
    if (c == '+' || c == '/' || c == '=') return std::nullopt;
    std.push_back(c == '-' ? '+' : c == '_' ? '/' : c);
  }
  while (std.size() % 4) std.push_back('=');
  auto raw = base::Base64Decode(std);
  if (!raw) return std::nullopt;
  return std::string(raw->begin(), raw->end());
}

base::Result<std::string> randomString(const RandSource& src) {
  uint8_t buf[32];
  size_t got = 0;
  while (got < sizeof buf) {
    size_t n = src(buf + got, sizeof buf - got);
    // A source may deliver fewer bytes than asked and is called again for the rest; zero ends the
    // attempt, or the loop would never finish.
    if (n == 0) return base::Unexpected(errNoRandomness);
    got += std::min(n, sizeof buf - got);
  }
  return base64URL(std::string_view(reinterpret_cast<const char*>(buf), sizeof buf));
}

std::string challenge(std::string_view verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  // Hashes the verifier's text as sent to the token endpoint, not the random bytes behind it.
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return base64URL(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

std::string authURL(const Provider& p, std::string_view redirect, std::string_view state, std::string_view nonce,
                    std::string_view challengeText) {
  // Byte order of the parameter names.
  std::string q = formEncode({
      {"client_id", p.clientID},
      {"code_challenge", challengeText},
      {"code_challenge_method", "S256"},
      {"nonce", nonce},
      {"prompt", "select_account"},
      {"redirect_uri", redirect},
      {"response_type", "code"},
      {"scope", p.scope},
      {"state", state},
  });
  std::string url = p.authURL;
  url.push_back(url.find('?') == std::string::npos ? '?' : '&');
  return url + q;
}

}  // namespace detail

namespace {

// 1 while a Login runs anywhere in the process.
std::atomic<int> gWaiting{0};

size_t systemRandom(uint8_t* buf, size_t n) {
  base::RandomBytes(std::span<uint8_t>(buf, n));
  return n;
}

base::Error ctxErr(const base::Context& caller) {
  // Looks at the caller's context, not the derived one: if Login's own limit ran out, the caller's
  // shows no cancellation and the result is a time-out.
  return base::Is(caller.Err(), base::ErrCanceled) ? ErrSignInCancelled : ErrSignInTimedOut;
}

struct FlagRelease {
  ~FlagRelease() { gWaiting.exchange(0); }
};

}  // namespace

base::Result<std::string> Login(const base::Context& ctx, const Provider& provider, const LoginOptions& optsIn) {
  if (base::Error e = detail::check(provider)) return base::Unexpected(e);

  int idle = 0;
  if (!gWaiting.compare_exchange_strong(idle, 1)) return base::Unexpected(ErrAlreadyWaiting);
  // Built only after the flag was won, so a refused second call cannot clear it. Being the first
  // guard, it is destroyed last, after the listener has been closed.
  FlagRelease release;

  LoginOptions opts = optsIn;
  if (opts.timeout <= std::chrono::milliseconds::zero()) opts.timeout = std::chrono::seconds(120);
  if (!opts.now) opts.now = [] { return std::chrono::system_clock::now(); };
  if (!opts.rand) opts.rand = systemRandom;

  auto state = detail::randomString(opts.rand);
  auto nonce = detail::randomString(opts.rand);
  auto verifier = detail::randomString(opts.rand);
  if (!state || !nonce || !verifier) return base::Unexpected(detail::errNoRandomness);

  auto [waitCtx, cancelWait] = base::WithTimeout(ctx, opts.timeout);
  struct CancelOnReturn {
    base::CancelFunc fn;
    ~CancelOnReturn() { fn(); }
  } cancelOnReturn{cancelWait};

  auto cb = detail::callback::listen(*state);
  if (!cb) return base::Unexpected(cb.error());
  struct CloseOnReturn {
    std::shared_ptr<detail::callback> cb;
    ~CloseOnReturn() { cb->close(); }
  } closeOnReturn{*cb};

  std::string redirect = "http://localhost:" + std::to_string((*cb)->port()) + "/";
  if (opts.onRedirect) opts.onRedirect(redirect);

  std::string url = detail::authURL(provider, redirect, *state, *nonce, detail::challenge(*verifier));
  if (opts.onURL) opts.onURL(url);
  // Without an openHook nothing is opened here, and the caller has to present the URL it got
  // through onURL.
  if (opts.openHook) {
    if (opts.openHook(url)) return base::Unexpected(ErrBrowser);
  }

  // A result that is already there wins over a context that ended at the same moment.
  base::Event::WaitAny({&(*cb)->ready(), &waitCtx.Done()});
  if (!(*cb)->ready().IsClosed()) return base::Unexpected(ctxErr(ctx));
  detail::callbackResult res = (*cb)->result();
  (*cb)->close();
  if (res.err) return base::Unexpected(res.err);

  // Runs under waitCtx, so the browser wait and the exchange share one time limit. The redirect
  // and verifier must be those behind the authorization URL.
  auto token = detail::exchange(waitCtx, opts.httpClient.get(), res.code, redirect, *verifier, provider);
  if (!token) {
    if (waitCtx.Err()) return base::Unexpected(ctxErr(ctx));
    return base::Unexpected(token.error());
  }
  if (base::Error e = detail::verifyIDToken(*token, provider.clientID, *nonce, opts.now())) return base::Unexpected(e);
  return *token;
}

}  // namespace tessolink::sso
