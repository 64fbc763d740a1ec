// tl-cli-sso: the command-line client with its browser sign-in pointed at a stand-in identity
// provider started in this process. Test-only; never installed.
//
//   tl-cli-sso --sub SUBJECT [--token-file FILE] -- <tessolink arguments>
//
// The provider (testing/idp) gets a throw-away CA of its own and a client registration of its own
// for each column ("google", "entra"); the ID token it issues carries SUBJECT as "sub". Everything
// past the provider is the real client: argument grammar, control client, OpenBrowser (xdg-open
// from PATH), the loopback callback and the token request.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "base/json.h"
#include "cli.h"
#include "fake_idp.h"
#include "http/http.h"
#include "pki.h"
#include "sso/sso.h"

namespace {

using namespace tessolink;

constexpr int kExitSetup = 64;      // bad options of this wrapper, or the stand-in could not start
constexpr int kExitViolation = 70;  // the client broke a rule of the sign-in protocol

struct Stand {
  std::string dir;
  testidp::PKI pki;
  std::string subject;
  std::string tokenFile;
  std::string googleSecret;
  std::unique_ptr<testidp::FakeIdP> idp;
  std::string idpFor;  // the provider column the stand-in was started for
  std::shared_ptr<const http::Client> client;
  std::optional<sso::Provider> provider;  // as the client looked it up
  std::mutex mu;
  base::CancelFunc cancel;  // of the sign-in under way
};

Stand g_stand;

std::string randomHex(size_t bytes) {
  std::string out;
  FILE* f = std::fopen("/dev/urandom", "rb");
  for (size_t i = 0; f && i < bytes; ++i) out += fmt::format("{:02x}", std::fgetc(f) & 0xff);
  if (f) std::fclose(f);
  return out;
}

sso::Settings settingsFor(const testidp::FakeIdP& idp) {
  sso::Settings s;
  s.googleClientID = "tl-cli-sso-google";
  s.googleClientSecret = g_stand.googleSecret;
  s.entraClientID = "tl-cli-sso-entra";
  s.entraTenant = "tl-cli-sso-tenant";
  s.googleAuthURL = idp.AuthURL();
  s.googleTokenURL = idp.TokenURL();
  s.entraBase = idp.BaseURL();
  return s;
}

// The stand-in is started at the first look-up, with what that identity platform expects of the
// client written down here (not taken from the client's own provider columns).
base::Result<sso::Provider> lookupStandIn(std::string_view name) {
  if (!sso::ValidName(name)) return sso::Lookup(name, sso::Settings{});
  if (!g_stand.idp) {
    bool google = name == "google";
    testidp::Options o;
    o.certFile = g_stand.pki.serverCert;
    o.keyFile = g_stand.pki.serverKey;
    o.clientID = google ? "tl-cli-sso-google" : "tl-cli-sso-entra";
    o.clientSecret = google ? g_stand.googleSecret : "";
    o.scope = google ? "openid email profile" : "openid profile email User.Read";
    o.scopeInToken = !google;
    auto started = testidp::FakeIdP::Start(o);
    if (!started) return base::Unexpected(started.error());
    std::scoped_lock lock(g_stand.mu);
    g_stand.idp = std::move(*started);
    g_stand.idpFor = std::string(name);
  } else if (g_stand.idpFor != name) {
    return base::Unexpected(base::New("tl-cli-sso: one provider per run"));
  }
  auto p = sso::Lookup(name, settingsFor(*g_stand.idp));
  if (p) g_stand.provider = *p;
  return p;
}

std::optional<std::string> queryParam(std::string_view url, std::string_view key) {
  auto q = url.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view rest = url.substr(q + 1);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    auto eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == key) return std::string(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
  return std::nullopt;
}

// The stand-in signs its ID tokens for a fixed subject; the token for ours is made here from the
// authorization request's nonce, before the browser is opened, so it is in place before the code
// can be exchanged.
void scriptToken(const sso::Provider& provider, const std::string& url) {
  auto nonce = queryParam(url, "nonce");
  if (!nonce) return;  // the stand-in records the missing nonce itself
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  base::Json payload = {
      {"iss", g_stand.idp->BaseURL()},
      {"sub", g_stand.subject},
      {"aud", provider.clientID},
      {"email", g_stand.subject},
      {"email_verified", true},
      {"nonce", *nonce},
      {"iat", now},
      {"exp", now + 3600},
  };
  testidp::TokenShape shape;
  shape.raw = g_stand.idp->Sign(payload);
  g_stand.idp->SetTokenShape(shape);
}

void saveToken(const std::string& token) {
  if (g_stand.tokenFile.empty()) return;
  int fd = ::open(g_stand.tokenFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ssize_t n = ::write(fd, token.data(), token.size());
  (void)n;
  ::close(fd);
}

// The client's own sign-in runs; its token request trusts the stand-in's CA, the stand-in is told
// which token to issue once the authorization request is known, and a broken rule ends the wait.
void adjustSignIn(sso::LoginOptions& opts, const base::CancelFunc& cancel) {
  opts.httpClient = g_stand.client;
  auto shown = opts.onURL;
  opts.onURL = [shown](const std::string& url) {
    if (g_stand.provider) scriptToken(*g_stand.provider, url);
    if (shown) shown(url);
  };
  std::scoped_lock lock(g_stand.mu);
  g_stand.cancel = cancel;
}

base::Result<std::string> signIn(std::string_view providerName, std::ostream& out) {
  auto token = cli::RunBrowserSignIn(providerName, out);
  {
    std::scoped_lock lock(g_stand.mu);
    g_stand.cancel = nullptr;
  }
  if (token) saveToken(*token);
  return token;
}

int usage() {
  std::cerr << "usage: tl-cli-sso --sub SUBJECT [--token-file FILE] -- <tessolink arguments>\n";
  return kExitSetup;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  size_t i = 0;
  for (; i < args.size() && args[i] != "--"; ++i) {
    if (args[i] == "--sub" && i + 1 < args.size()) {
      g_stand.subject = args[++i];
    } else if (args[i] == "--token-file" && i + 1 < args.size()) {
      g_stand.tokenFile = args[++i];
    } else {
      return usage();
    }
  }
  if (i == args.size() || g_stand.subject.empty()) return usage();
  std::vector<std::string> cliArgs(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());

  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/tl-cli-sso-XXXXXX";
  if (!::mkdtemp(tmpl.data())) {
    std::perror("tl-cli-sso: mkdtemp");
    return kExitSetup;
  }
  g_stand.dir = tmpl;
  int status = kExitSetup;
  {
    auto pki = testidp::MakePKI(g_stand.dir);
    if (!pki) {
      std::cerr << "tl-cli-sso: " << pki.error().text() << "\n";
    } else {
      g_stand.pki = *pki;
      g_stand.googleSecret = "secret-" + randomHex(12);
      // The stand-in browser trusts the same CA.
      ::setenv("TL_FAKE_BROWSER_CA", g_stand.pki.caCert.c_str(), 1);
      http::Options ho;
      ho.extraCAFile = g_stand.pki.caCert;
      ho.connectTimeout = std::chrono::seconds(10);
      ho.tlsTimeout = std::chrono::seconds(10);
      ho.totalTimeout = std::chrono::seconds(30);
      g_stand.client = std::make_shared<http::Client>(ho);
      cli::ssoLookupHook = lookupStandIn;
      cli::ssoOptionsHook = adjustSignIn;
      cli::ssoHook = signIn;

      // A request the stand-in refuses leaves the browser on an error page and the client waiting
      // for two minutes; a broken rule ends the wait at once instead (reported below).
      // The lock is held only to look; the pause between looks holds nothing, so the sign-in's
      // own threads never wait for the watcher.
      std::jthread watch([](std::stop_token stop) {
        std::mutex pauseMu;
        std::condition_variable_any pause;
        while (!stop.stop_requested()) {
          const testidp::FakeIdP* idp = nullptr;
          base::CancelFunc cancel;
          {
            std::scoped_lock lock(g_stand.mu);
            idp = g_stand.idp.get();
            cancel = g_stand.cancel;
          }
          if (idp && cancel && !idp->Violations().empty()) cancel();
          std::unique_lock lock(pauseMu);
          pause.wait_for(lock, stop, std::chrono::milliseconds(50), [] { return false; });
        }
      });
      status = tessolink::cli::Run(cliArgs, std::cout, std::cerr, tessolink::cli::DefaultCtlCall);
      watch.request_stop();
      watch.join();

      if (g_stand.idp) {
        auto violations = g_stand.idp->Violations();
        for (const auto& v : violations) std::cerr << "tl-cli-sso: identity provider: " << v << "\n";
        if (!violations.empty()) status = kExitViolation;
      }
      g_stand.idp.reset();
      g_stand.client.reset();
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(g_stand.dir, ec);
  return status;
}
