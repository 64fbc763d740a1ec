/*
 * Turns a provider name and a set of settings into the Provider that Login works with. Lookup
 * checks the settings of the named provider alone and then calls its builder, and Available asks
 * Lookup which names would work. The overloads without settings read BuildSettings afresh on each
 * call. The detail functions hold the validity rules, and Login applies check to whatever Provider
 * it is handed, even one that did not come from Lookup.
 */
#include <cctype>
#include <cstdlib>

#include "sso/internal.h"
#include "sso/sso.h"

// The build's OAuth registrations come from CMake cache settings (see CMakeLists.txt).
#include "sso/build_settings.h"

namespace tessolink::sso {

namespace detail {

bool settingOK(std::string_view v) {
  // Refusing the empty string is what makes a setting left blank count as not configured in
  // Lookup.
  if (v.empty() || v.size() > 200) return false;
  for (unsigned char c : v) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-';
    if (!ok) return false;
  }
  return true;
}

bool httpsURLOK(std::string_view url) {
  // scheme ":" "//" authority; the scheme compared in lower case as URL parsers do.
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string scheme;
  for (size_t i = 0; i < colon; i++) {
    unsigned char c = static_cast<unsigned char>(url[i]);
    bool ok = std::isalpha(c) || (i > 0 && (std::isdigit(c) || c == '+' || c == '-' || c == '.'));
    if (!ok) return false;
    scheme.push_back(static_cast<char>(std::tolower(c)));
  }
  if (scheme != "https") return false;
  std::string_view rest = url.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return false;
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  // An IPv6 address contains colons, so its end is found by the bracket; cutting at the last colon
  // would split the address when no port follows.
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    host = host.substr(0, close + 1);
  } else if (size_t c = host.rfind(':'); c != std::string_view::npos) {
    // For ":443" this leaves an empty host, which the final test refuses.
    host = host.substr(0, c);
  }
  for (unsigned char c : host)
    if (c <= 0x20 || c == 0x7f) return false;
  return !host.empty();
}

// An empty client secret passes, since Entra sign-ins have none. The empty error returned on
// success tests as false in Login.
base::Error check(const Provider& p) {
  if (!ValidName(p.name) || p.clientID.empty() || !httpsURLOK(p.authURL) || !httpsURLOK(p.tokenURL))
    return ErrBadProviderSettings;
  return {};
}

}  // namespace detail

Settings BuildSettings() {
  Settings s;
  s.googleClientID = TL_SSO_GOOGLE_CLIENT_ID;
  s.googleClientSecret = TL_SSO_GOOGLE_CLIENT_SECRET;
  s.entraClientID = TL_SSO_ENTRA_CLIENT_ID;
  s.entraTenant = TL_SSO_ENTRA_TENANT_ID;
  // A variable that is set but empty still replaces the built-in secret, and Lookup then reports
  // Google as not configured.
  if (const char* v = std::getenv(std::string(kGoogleClientSecretEnv).c_str())) s.googleClientSecret = v;
  return s;
}

bool ValidName(std::string_view name) { return name == "google" || name == "entra"; }

Provider GoogleProvider(const Settings& s) {
  return Provider{
      .name = "google",
      .authURL = s.googleAuthURL,
      .tokenURL = s.googleTokenURL,
      .clientID = s.googleClientID,
      .clientSecret = s.googleClientSecret,
      .scope = "openid email profile",
      .scopeInToken = false,
  };
}

Provider EntraProvider(std::string_view clientID, std::string_view tenant, std::string_view base) {
  // The tenant is one path segment; the settings pattern admits nothing that escaping would change,
  // but a tenant handed in directly is escaped all the same.
  std::string seg;
  for (unsigned char c : tenant) {
    bool keep = std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
    if (keep) {
      seg.push_back(static_cast<char>(c));
    } else {
      static const char* hex = "0123456789ABCDEF";
      seg.push_back('%');
      seg.push_back(hex[c >> 4]);
      seg.push_back(hex[c & 15]);
    }
  }
  std::string prefix = std::string(base) + seg + "/oauth2/v2.0/";
  return Provider{
      .name = "entra",
      .authURL = prefix + "authorize",
      .tokenURL = prefix + "token",
      .clientID = std::string(clientID),
      .clientSecret = "",
      .scope = "openid profile email User.Read",
      .scopeInToken = true,
  };
}

// A known name with unusable settings gives ErrNotConfigured; a name outside the two gives
// ErrUnknownProvider, whatever the settings are.
base::Result<Provider> Lookup(std::string_view name, const Settings& s) {
  if (name == "entra") {
    if (!detail::settingOK(s.entraClientID) || !detail::settingOK(s.entraTenant))
      return base::Unexpected(ErrNotConfigured);
    return EntraProvider(s.entraClientID, s.entraTenant, s.entraBase);
  }
  if (name == "google") {
    if (!detail::settingOK(s.googleClientID) || !detail::settingOK(s.googleClientSecret))
      return base::Unexpected(ErrNotConfigured);
    return GoogleProvider(s);
  }
  return base::Unexpected(ErrUnknownProvider);
}

base::Result<Provider> Lookup(std::string_view name) { return Lookup(name, BuildSettings()); }

// Keeps the fixed order google, entra, and returns an empty list when neither is configured.
std::vector<std::string> Available(const Settings& s) {
  std::vector<std::string> out;
  for (const char* n : {"google", "entra"})
    if (Lookup(n, s)) out.emplace_back(n);
  return out;
}

std::vector<std::string> Available() { return Available(BuildSettings()); }

}  // namespace tessolink::sso
