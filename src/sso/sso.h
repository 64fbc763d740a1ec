#pragma once
// Browser sign-in: an OpenID Connect ID token from Google or Microsoft Entra ID through the
// authorization code flow with PKCE (S256) and a loopback redirect. Runs inside a front end as the
// user; only the checked ID token leaves this module.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

namespace tessolink::http {
class Client;
}

namespace tessolink::sso {

// The settings of one identity provider.
struct Provider {
  std::string name;          // "google" or "entra"
  std::string authURL;       // authorization endpoint
  std::string tokenURL;      // token endpoint
  std::string clientID;      // this program's OAuth client identifier
  std::string clientSecret;  // empty for Entra
  std::string scope;         // scopes requested
  bool scopeInToken = false; // send the scope again in the token request
};

// Sentinels of the providers and the flow.
inline const base::Error ErrNotConfigured = base::Sentinel("this sign-in method is not configured in this build");
inline const base::Error ErrUnknownProvider = base::Sentinel("unknown sign-in provider");
inline const base::Error ErrBadProviderSettings = base::Sentinel("invalid sign-in provider settings");
inline const base::Error ErrAlreadyWaiting = base::Sentinel("another sign-in is already waiting for the browser");
inline const base::Error ErrBrowser = base::Sentinel("the browser could not be opened");
inline const base::Error ErrSignInCancelled = base::Sentinel("sign-in was cancelled");
inline const base::Error ErrSignInTimedOut = base::Sentinel("sign-in timed out: the browser did not return in time");

// Sentinels of the loopback callback, the token request and the token checks. ErrExchange and
// ErrUnusableToken often come wrapped with a detail in round brackets: "<text> (<detail>)".
inline const base::Error ErrNoListener = base::Sentinel("could not listen for the browser on localhost");
inline const base::Error ErrAccessDenied = base::Sentinel("access was denied on the sign-in page");
inline const base::Error ErrSignInPageError = base::Sentinel("the sign-in page reported an error");
inline const base::Error ErrExchange = base::Sentinel("the sign-in could not be completed with the identity provider");
inline const base::Error ErrUnusableToken = base::Sentinel("the identity provider returned an unusable ID token");

// Production endpoints of the identity platforms.
inline constexpr std::string_view kGoogleAuthURL = "https://accounts.google.com/o/oauth2/v2/auth";
inline constexpr std::string_view kGoogleTokenURL = "https://oauth2.googleapis.com/token";
inline constexpr std::string_view kEntraBase = "https://login.microsoftonline.com/";

// Environment variable that replaces the built-in Google client secret at run time.
inline constexpr std::string_view kGoogleClientSecretEnv = "TESSOLINK_GOOGLE_CLIENT_SECRET";

// The build's OAuth registrations and the identity platforms' addresses. The endpoint members are
// here so that tests can point the sign-in at a stand-in provider; nothing a user types reaches them.
struct Settings {
  std::string googleClientID;
  std::string googleClientSecret;  // never logged or shown
  std::string entraClientID;
  std::string entraTenant;
  std::string googleAuthURL{kGoogleAuthURL};
  std::string googleTokenURL{kGoogleTokenURL};
  std::string entraBase{kEntraBase};  // ends in "/"
};

// The values compiled into this build; the Google client secret is taken from
// $TESSOLINK_GOOGLE_CLIENT_SECRET instead when that variable is set.
Settings BuildSettings();

// "google" and "entra" only (exact, case-sensitive).
bool ValidName(std::string_view name);

// The provider of that name under the build's settings (or the given ones). Errors:
// ErrUnknownProvider, ErrNotConfigured.
base::Result<Provider> Lookup(std::string_view name);
base::Result<Provider> Lookup(std::string_view name, const Settings& settings);

// "google" then "entra", each only when Lookup succeeds for it.
std::vector<std::string> Available();
std::vector<std::string> Available(const Settings& settings);

Provider GoogleProvider(const Settings& settings);
// The Entra column: endpoints under base (default the identity platform's address) for the tenant.
Provider EntraProvider(std::string_view clientID, std::string_view tenant, std::string_view base = kEntraBase);

// A random source: fills up to n bytes at buf and returns how many it produced (0 when exhausted).
using RandSource = std::function<size_t(uint8_t* buf, size_t n)>;

struct LoginOptions {
  // Called once with the authorization URL before the browser is opened.
  std::function<void(const std::string&)> onURL;
  // Opens the authorization URL (usually OpenBrowser); an error ends the sign-in with ErrBrowser.
  // When absent, nothing is opened.
  std::function<base::Error(const std::string&)> openHook;
  // How long to wait for the browser; zero or negative means 120 s.
  std::chrono::milliseconds timeout{0};
  // Client for the token request; absent means the token client (proxy from the environment,
  // 10 s connect, 10 s TLS handshake, 30 s overall). Redirects are refused either way.
  std::shared_ptr<const http::Client> httpClient;
  // Clock for the expiry check; absent means the system clock.
  std::function<std::chrono::system_clock::time_point()> now;
  // Random source for state, nonce and verifier; absent means the system's cryptographic source.
  RandSource rand;
  // Called once with the redirect address, before the authorization URL is made.
  std::function<void(const std::string&)> onRedirect;
};

// Runs one browser sign-in and returns the raw compact ID token. At most one runs per process at a
// time; a second call meanwhile fails at once with ErrAlreadyWaiting.
base::Result<std::string> Login(const base::Context& ctx, const Provider& provider, const LoginOptions& opts = {});

// Starts "xdg-open" (from the search path, never through a shell) with an https URL and returns at
// once; the child is reaped on a task of its own.
base::Error OpenBrowser(std::string_view url);

}  // namespace tessolink::sso
