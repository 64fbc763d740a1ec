// The whole browser sign-in against the stand-in identity provider over real HTTPS on loopback (a CA
// made for the test run), with the browser stand-in started through the real opener: "xdg-open" is
// found on a PATH that leads to tl-fake-browser.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "base/json.h"
#include "base/strings.h"
#include "fake_idp.h"
#include "http/http.h"
#include "pki.h"
#include "sso/internal.h"
#include "sso/sso.h"

namespace tessolink::sso {
namespace {

using namespace std::chrono_literals;
using testidp::AuthorizeAnswer;
using testidp::FakeIdP;

// These values have to satisfy settingOK, or Lookup reports ErrNotConfigured and the Fixture has
// no provider to copy.
constexpr const char* kGoogleID = "123456789012-abcdefghijklmnopqrstuvwxyz012345.apps.googleusercontent.com";
constexpr const char* kGoogleSecret = "GOCSPX-abcdefghijklmnopqrstuvwxyz1";
constexpr const char* kEntraID = "0b5e7d2a-3c1f-4e8b-9a6d-1f2e3d4c5b6a";
constexpr const char* kTenant = "9f8e7d6c-5b4a-4392-8170-6f5e4d3c2b1a";

class Env : public ::testing::Environment {
 public:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so it needs a writable array; assigning its result to dir
    // copies the name before the array goes away.
    char t[] = "/tmp/sso-login-XXXXXX";
    dir = ::mkdtemp(t);
    auto p = testidp::MakePKI(dir);
    ASSERT_TRUE(p) << p.error().text();
    pki = *p;
    // "xdg-open" on the search path is the browser stand-in.
    std::string bin = dir + "/bin";
    std::filesystem::create_directory(bin);
    std::filesystem::create_symlink(TL_FAKE_BROWSER, bin + "/xdg-open");
    // The old path stays behind the new directory so that other programs are still found; the
    // fallback covers a run with no PATH at all.
    const char* path = std::getenv("PATH");
    ::setenv("PATH", (bin + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
    ::setenv("TL_FAKE_BROWSER_CA", pki.caCert.c_str(), 1);
  }
  void TearDown() override {
    // Setting SSO_TEST_KEEP to any value, even an empty one, leaves the certificates and browser
    // logs in place for inspection.
    if (!std::getenv("SSO_TEST_KEEP")) std::filesystem::remove_all(dir);
  }
  std::string dir;
  testidp::PKI pki;
};
// Set in main before the tests run, because each Fixture reads the certificates and directory
// through it. GoogleTest owns the object once it is registered and deletes it.
Env* env = nullptr;

// One identity provider with a matching Provider, HTTP client and browser log. Tests steer the
// provider through idp, then call Login with options(), adjusted where a case needs it.
struct Fixture {
  std::unique_ptr<FakeIdP> idp;
  Provider provider;
  std::shared_ptr<http::Client> client;
  std::string log;

  explicit Fixture(const std::string& which) {
    bool google = which == "google";
    testidp::Options o;
    o.certFile = env->pki.serverCert;
    o.keyFile = env->pki.serverKey;
    o.clientID = google ? kGoogleID : kEntraID;
    o.clientSecret = google ? kGoogleSecret : "";
    o.scope = google ? "openid email profile" : "openid profile email User.Read";
    o.scopeInToken = !google;
    auto started = FakeIdP::Start(o);
    EXPECT_TRUE(started) << started.error().text();
    idp = std::move(*started);

    // Both providers are configured, and Lookup picks one by name. Google takes its two endpoints
    // directly, whereas the Entra endpoints are built from entraBase and the tenant, so that path
    // building is exercised too.
    Settings s;
    s.googleClientID = kGoogleID;
    s.googleClientSecret = kGoogleSecret;
    s.entraClientID = kEntraID;
    s.entraTenant = kTenant;
    s.googleAuthURL = idp->AuthURL();
    s.googleTokenURL = idp->TokenURL();
    s.entraBase = idp->BaseURL();
    auto p = Lookup(which, s);
    EXPECT_TRUE(p);
    provider = *p;
    http::Options ho;
    // The server certificate comes from the run's own CA, so the token exchange succeeds only with
    // a client that has been given that CA.
    ho.extraCAFile = env->pki.caCert;
    ho.totalTimeout = 30s;
    client = std::make_shared<http::Client>(ho);

    // The counter separates fixtures within one process, and the process id separates processes. A
    // test that builds several fixtures thus never counts browser lines left by an earlier one.
    static int n = 0;
    log = env->dir + "/browser-" + std::to_string(::getpid()) + "-" + std::to_string(n++) + ".log";
    ::setenv("TL_FAKE_BROWSER_LOG", log.c_str(), 1);
  }

  // Opens the URL through the real OpenBrowser and leaves now and rand unset, so Login falls back
  // to the system clock and system randomness.
  LoginOptions options() const {
    LoginOptions o;
    o.openHook = [](const std::string& url) { return OpenBrowser(url); };
    o.httpClient = client;
    o.timeout = 20s;
    return o;
  }

  // The browser's log once it has the given number of lines.
  std::vector<std::string> browserLog(size_t lines) const {
    std::vector<std::string> out;
    // The browser is a separate process and may write its last line after Login has returned.
    // Polls up to 1000 times at 10 ms, about 10 s, then returns what is there so that the caller's
    // comparison shows the shortfall.
    for (int i = 0; i < 1000; i++) {
      out.clear();
      std::ifstream f(log);
      for (std::string l; std::getline(f, l);) out.push_back(l);
      if (out.size() >= lines) return out;
      std::this_thread::sleep_for(10ms);
    }
    return out;
  }

  // Decodes the middle of the token's three dot-separated parts, the claims. No signature is
  // checked here; the tests only compare claim values.
  base::Json payload(const std::string& token) const {
    auto parts = base::Split(token, '.');
    auto raw = detail::base64URLDecode(parts.at(1));
    EXPECT_TRUE(raw);
    return *base::ParseJson(*raw);
  }
};

TEST(Login, SucceedsForBothProviders) {
  for (std::string which : {"google", "entra"}) {
    SCOPED_TRACE(which);
    Fixture fx(which);
    std::string seenURL, seenRedirect;
    auto o = fx.options();
    o.onURL = [&](const std::string& u) { seenURL = u; };
    o.onRedirect = [&](const std::string& r) {
      // Login calls onRedirect before onURL, so seenURL must still be empty at this point.
      EXPECT_TRUE(seenURL.empty()) << "redirect must be reported before the URL";
      seenRedirect = r;
    };
    auto tok = Login(base::Context::Background(), fx.provider, o);
    ASSERT_TRUE(tok) << tok.error().text();
    EXPECT_TRUE(fx.idp->Violations().empty()) << fmt::format("{}", fmt::join(fx.idp->Violations(), "; "));

    auto auths = fx.idp->Authorizations();
    ASSERT_EQ(auths.size(), 1u);
    if (which == "entra") {
      EXPECT_EQ(auths[0].path, std::string("/") + kTenant + "/oauth2/v2.0/authorize");
    }
    EXPECT_EQ(auths[0].params.find("redirect_uri")->second, seenRedirect);
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(seenURL.rfind(fx.provider.authURL + "?", 0), 0u);
    base::Json claims = fx.payload(*tok);
    // The nonce has to travel from the authorization request into the token, which ties the token
    // to this very sign-in.
    EXPECT_EQ(claims["nonce"], auths[0].params.find("nonce")->second);
    EXPECT_EQ(claims["aud"], fx.provider.clientID);

    auto tokens = fx.idp->TokenRequests();
    ASSERT_EQ(tokens.size(), 1u);
    EXPECT_EQ(tokens[0].params.count("client_secret"), which == "google" ? 1u : 0u);
    EXPECT_EQ(tokens[0].params.count("scope"), which == "entra" ? 1u : 0u);
    // One line for the provider's redirect and one for the loopback page. Comparing the byte count
    // with pageBody shows that the browser received the whole page.
    EXPECT_EQ(fx.browserLog(2), (std::vector<std::string>{"authorize 302", "callback 200 " +
                                                              std::to_string(detail::pageBody().size())}));
  }
}

TEST(Login, PageOutcomes) {
  struct Case {
    AuthorizeAnswer answer;
    base::Error want;
  };
  for (const auto& c : std::vector<Case>{{AuthorizeAnswer::AccessDenied, ErrAccessDenied},
                                         {AuthorizeAnswer::PageError, ErrSignInPageError},
                                         {AuthorizeAnswer::NoCode, ErrSignInPageError}}) {
    // A new fixture for each case keeps the request list and browser log empty at the start, so
    // the checks below see this case alone.
    Fixture fx("entra");
    fx.idp->SetAuthorizeAnswer(c.answer);
    auto tok = Login(base::Context::Background(), fx.provider, fx.options());
    ASSERT_FALSE(tok);
    EXPECT_TRUE(base::Is(tok.error(), c.want)) << tok.error().text();
    EXPECT_TRUE(fx.idp->TokenRequests().empty()) << "no code may be exchanged after " << c.want.text();
    // The browser gets the page with status 200 even when the sign-in failed; the failure is
    // reported through Login's result.
    EXPECT_EQ(fx.browserLog(2).at(1).rfind("callback 200", 0), 0u);
  }
}

TEST(Login, CancelAndTimeOut) {
  Fixture fx("google");
  fx.idp->SetAuthorizeAnswer(AuthorizeAnswer::Stay);  // the user never finishes

  // The user cancels (the front end cancels the context) while the browser is open.
  {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    auto o = fx.options();
    // Far longer than the 10 s allowed below, so an early finish can only come from the
    // cancellation, not from the sign-in's own limit.
    o.timeout = 60s;
    auto fut = std::async(std::launch::async, [&, c = ctx] { return Login(c, fx.provider, o); });
    // Waits until the browser has reached the provider; cancelling earlier could end Login before
    // the wait that this case is about.
    ASSERT_TRUE(fx.idp->Authorized().WaitFor(20s));
    cancel();
    ASSERT_EQ(fut.wait_for(10s), std::future_status::ready) << "cancelling must end the wait at once";
    auto tok = fut.get();
    ASSERT_FALSE(tok);
    EXPECT_TRUE(base::Is(tok.error(), ErrSignInCancelled)) << tok.error().text();
  }
  // The sign-in's own limit, and a caller's deadline, both read as a time-out.
  {
    // The background context is never cancelled, so only Login's own 700 ms limit can end the
    // wait.
    auto o = fx.options();
    o.timeout = 700ms;
    auto tok = Login(base::Context::Background(), fx.provider, o);
    ASSERT_FALSE(tok);
    EXPECT_TRUE(base::Is(tok.error(), ErrSignInTimedOut)) << tok.error().text();
  }
  {
    // Here the caller's 700 ms deadline comes well before the 20 s from options().
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 700ms);
    auto tok = Login(ctx, fx.provider, fx.options());
    cancel();
    ASSERT_FALSE(tok);
    EXPECT_TRUE(base::Is(tok.error(), ErrSignInTimedOut)) << tok.error().text();
  }
  EXPECT_TRUE(fx.idp->TokenRequests().empty());
}

TEST(Login, WrongStateDoesNotUseUpTheCallback) {
  Fixture fx("google");
  auto o = fx.options();
  std::string redirect;
  int wrongStatus = 0;
  // Login reports the redirect before it calls openHook, so the hook below can read the port from
  // it.
  o.onRedirect = [&](const std::string& r) { redirect = r; };
  o.openHook = [&](const std::string& url) {
    // Another local program gets to the loopback port first, with a forged state.
    int port = std::stoi(redirect.substr(std::string("http://localhost:").size()));
    httplib::Client c("127.0.0.1", port);
    // The Host header carries the name and port of the redirect URL, as a browser's request would,
    // leaving the forged state as the reason for the refusal.
    auto r = c.Get("/?state=forged&code=attacker-code", {{"Host", "localhost:" + std::to_string(port)}});
    // No reply at all becomes -1, which cannot be mistaken for the expected 400.
    wrongStatus = r ? r->status : -1;
    return OpenBrowser(url);
  };
  auto tok = Login(base::Context::Background(), fx.provider, o);
  ASSERT_TRUE(tok) << tok.error().text();
  EXPECT_EQ(wrongStatus, 400);
  EXPECT_TRUE(fx.idp->Violations().empty()) << fmt::format("{}", fmt::join(fx.idp->Violations(), "; "));

  // A provider that sends the browser back with another state never completes the sign-in.
  fx.idp->SetRedirectState("s-some-other-state-01234567890123456789012345");
  o = fx.options();
  // Login has to run into its limit here, because a callback with the wrong state is answered but
  // yields no result; a short limit keeps the test quick.
  o.timeout = 1500ms;
  auto bad = Login(base::Context::Background(), fx.provider, o);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(base::Is(bad.error(), ErrSignInTimedOut)) << bad.error().text();
  // Both sign-ins of this fixture write to the same log, two lines each, so index 3 is the
  // callback of the second one.
  auto lines = fx.browserLog(4);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[3].rfind("callback 400", 0), 0u);
}

TEST(Login, UnusableTokens) {
  struct Case {
    const char* what;
    testidp::TokenShape shape;
    std::string want;
  };
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                 .count();
  std::string u = ErrUnusableToken.text();
  // Starts from the default token shape and changes one thing, so each case fails for the reason
  // it names.
  auto shape = [](auto change) {
    testidp::TokenShape s;
    change(s);
    return s;
  };
  using S = testidp::TokenShape;
  // The expected texts tell the causes apart, while base::Is still has to match ErrUnusableToken
  // for all of them. The malformed token carries no added reason.
  std::vector<Case> cases = {
      {"wrong nonce", shape([](S& s) { s.nonce = "n-not-the-one-we-sent-0123456789012345678901"; }),
       u + " (nonce mismatch)"},
      {"expired", shape([&](S& s) { s.exp = base::Json(now - 60); }), u + " (expired)"},
      {"other audience", shape([](S& s) { s.aud = base::Json::array({"someone-else"}); }),
       u + " (issued for another application)"},
      {"malformed", shape([](S& s) { s.raw = "not-a-jwt"; }), u},
      {"too large", shape([](S& s) { s.raw = "a." + std::string(9000, 'A') + ".b"; }), u + " (too large)"},
  };
  Fixture fx("entra");
  for (const auto& c : cases) {
    // One fixture serves all the cases, so the shape must be replaced before each Login; each call
    // draws a fresh state and nonce.
    fx.idp->SetTokenShape(c.shape);
    auto tok = Login(base::Context::Background(), fx.provider, fx.options());
    ASSERT_FALSE(tok) << c.what;
    EXPECT_TRUE(base::Is(tok.error(), ErrUnusableToken)) << c.what;
    EXPECT_EQ(tok.error().text(), c.want) << c.what;
  }
  EXPECT_TRUE(fx.idp->Violations().empty()) << fmt::format("{}", fmt::join(fx.idp->Violations(), "; "));
}

TEST(Login, TokenEndpointFailures) {
  Fixture fx("google");
  std::string ex = ErrExchange.text();
  struct Case {
    testidp::TokenReply reply;
    std::string want;
  };
  // Covers an OAuth error code, a failure without a JSON body that is reported by its status, and
  // a redirect that must be refused rather than followed.
  std::vector<Case> cases = {
      {{400, R"({"error":"invalid_grant"})", "application/json", "", 0ms}, ex + " (invalid_grant)"},
      {{502, "<html>bad gateway</html>", "text/html", "", 0ms}, ex + " (HTTP 502)"},
      {{302, "", "text/plain", "https://127.0.0.1:1/elsewhere", 0ms}, ex + " (redirect refused)"},
  };
  for (const auto& c : cases) {
    fx.idp->SetTokenReply(c.reply);
    auto tok = Login(base::Context::Background(), fx.provider, fx.options());
    ASSERT_FALSE(tok);
    EXPECT_EQ(tok.error().text(), c.want);
    EXPECT_TRUE(base::Is(tok.error(), ErrExchange));
  }
  // Without the test CA the provider's certificate is not trusted: the exchange cannot reach it.
  fx.idp->SetTokenReply(std::nullopt);
  // Only the HTTP client is swapped. The browser has the CA through its own environment variable,
  // so the sign-in still gets as far as the exchange.
  auto o = fx.options();
  o.httpClient = std::make_shared<http::Client>(http::Options{});
  auto tok = Login(base::Context::Background(), fx.provider, o);
  ASSERT_FALSE(tok);
  EXPECT_EQ(tok.error().text(), ex + " (could not reach it)");
}

TEST(Login, CancelDuringTheExchange) {
  Fixture fx("entra");
  // The 3 s delay holds the token request open long enough to cancel it, and the token is never
  // looked at.
  fx.idp->SetTokenReply(testidp::TokenReply{200, R"({"id_token":"a.b.c"})", "application/json", "", 3s});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto o = fx.options();
  auto fut = std::async(std::launch::async, [&, c = ctx] { return Login(c, fx.provider, o); });
  // Gives the request up to 2000 times 5 ms, about 10 s, to arrive, so that the cancellation falls
  // into the exchange and not into the browser wait.
  for (int i = 0; i < 2000 && fx.idp->TokenRequests().empty(); i++) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(fx.idp->TokenRequests().size(), 1u);
  cancel();
  // Two seconds is less than the reply's 3 s delay, so a Login that sat out the reply would fail
  // here.
  ASSERT_EQ(fut.wait_for(2s), std::future_status::ready) << "cancelling must end the token request";
  auto tok = fut.get();
  ASSERT_FALSE(tok);
  EXPECT_TRUE(base::Is(tok.error(), ErrSignInCancelled)) << tok.error().text();

  // The sign-in's own limit passing during the exchange reads as a time-out.
  o.timeout = 1500ms;
  tok = Login(base::Context::Background(), fx.provider, o);
  ASSERT_FALSE(tok);
  EXPECT_TRUE(base::Is(tok.error(), ErrSignInTimedOut)) << tok.error().text();
  // The count includes the cancelled request. A second one proves that the limit passed during the
  // exchange and not while waiting for the browser.
  EXPECT_EQ(fx.idp->TokenRequests().size(), 2u);
}

TEST(Login, OneAtATime) {
  Fixture fx("google");
  fx.idp->SetAuthorizeAnswer(AuthorizeAnswer::Stay);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto o = fx.options();
  auto first = std::async(std::launch::async, [&, c = ctx] { return Login(c, fx.provider, o); });
  // Once the provider has been reached, the first Login surely holds the process-wide flag;
  // without this wait the second call could win it.
  ASSERT_TRUE(fx.idp->Authorized().WaitFor(20s));

  auto second = Login(base::Context::Background(), fx.provider, fx.options());
  ASSERT_FALSE(second);
  EXPECT_TRUE(base::Is(second.error(), ErrAlreadyWaiting));
  // A time-out of this short wait is the wanted outcome: the refused call has neither ended the
  // first sign-in nor cleared its flag.
  EXPECT_EQ(first.wait_for(200ms), std::future_status::timeout) << "the first sign-in must go on";

  cancel();
  auto r = first.get();
  EXPECT_TRUE(base::Is(r.error(), ErrSignInCancelled)) << r.error().text();

  fx.idp->SetAuthorizeAnswer(AuthorizeAnswer::Code);
  // Succeeds only if the cancelled sign-in gave the flag back on its way out.
  auto again = Login(base::Context::Background(), fx.provider, fx.options());
  EXPECT_TRUE(again) << again.error().text();
}

TEST(Login, BrowserThatCannotStart) {
  Fixture fx("google");
  const char* saved = std::getenv("PATH");
  // Copies the value, since the setenv below may invalidate the pointer from getenv. The directory
  // it names is never created, so no xdg-open can be found.
  std::string keep = saved ? saved : "";
  ::setenv("PATH", (env->dir + "/empty-bin").c_str(), 1);
  auto tok = Login(base::Context::Background(), fx.provider, fx.options());
  ::setenv("PATH", keep.c_str(), 1);
  ASSERT_FALSE(tok);
  EXPECT_TRUE(base::Is(tok.error(), ErrBrowser)) << tok.error().text();
  EXPECT_TRUE(fx.idp->Authorizations().empty());
}

}  // namespace
}  // namespace tessolink::sso

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Has to precede RUN_ALL_TESTS, which runs SetUp before the first test and TearDown after the
  // last.
  tessolink::sso::env = new tessolink::sso::Env();
  ::testing::AddGlobalTestEnvironment(tessolink::sso::env);
  return RUN_ALL_TESTS();
}
