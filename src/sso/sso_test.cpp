// Unit tests of the sign-in pieces: providers and settings, the authorization request, the ID-token
// checks, the loopback callback over real sockets, the token request against loopback servers, and
// the browser opener with real child processes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "base/strings.h"
#include "http/http.h"
#include "sso/internal.h"
#include "sso/sso.h"

namespace tessolink::sso {
namespace {

using namespace std::chrono_literals;
using detail::callback;

// The tests alter a known-good value, such as goodSettings() or the payload passed to token(), and
// compare the outcome with a sentinel through base::Is, with an exact text, or with both. Callback
// tests open a listener with callback::listen, send it requests through get() or a raw socket, and
// read result() only after ready() has been signalled. Token-request tests call detail::exchange
// against a TokenServer, whose handler and the test share the recorded bodies under a mutex. The
// browser test starts a real script and learns its arguments from a file renamed into place once
// it is complete. The servers contacted are on loopback.
Settings goodSettings() {
  Settings s;
  s.googleClientID = "123456789012-abcdefghijklmnopqrstuvwxyz012345.apps.googleusercontent.com";
  s.googleClientSecret = "GOCSPX-abcdefghijklmnopqrstuvwxyz1";
  s.entraClientID = "0b5e7d2a-3c1f-4e8b-9a6d-1f2e3d4c5b6a";
  s.entraTenant = "9f8e7d6c-5b4a-4392-8170-6f5e4d3c2b1a";
  return s;
}

// ---------------------------------------------------------------- providers

TEST(Providers, LookupAndAvailable) {
  // A row's change edits a fresh copy of goodSettings(), and available is the exact list, order
  // included, that Available must then return.
  struct Case {
    const char* what;
    std::function<void(Settings&)> change;
    std::vector<std::string> available;
  };
  // A provider drops out when one of its own settings is empty or malformed, and the other one
  // stays. The 201-character client ID shows that length counts too, and the slash row that a
  // tenant must be a single path segment.
  std::vector<Case> cases = {
      {"all set", [](Settings&) {}, {"google", "entra"}},
      {"only entra", [](Settings& s) { s.googleClientID.clear(); }, {"entra"}},
      {"google secret empty", [](Settings& s) { s.googleClientSecret.clear(); }, {"entra"}},
      {"tenant with slash", [](Settings& s) { s.entraTenant = "abc/def"; }, {"google"}},
      {"entra id too long", [](Settings& s) { s.entraClientID = std::string(201, 'a'); }, {"google"}},
      {"none", [](Settings& s) { s = Settings{}; }, {}},
  };
  for (const auto& c : cases) {
    Settings s = goodSettings();
    c.change(s);
    EXPECT_EQ(Available(s), c.available) << c.what;
    for (const char* name : {"google", "entra"}) {
      // The expectation for Lookup is derived from the same list, so a row also proves that Lookup
      // and Available agree.
      bool want = std::find(c.available.begin(), c.available.end(), name) != c.available.end();
      auto p = Lookup(name, s);
      EXPECT_EQ(p.has_value(), want) << c.what << " " << name;
      if (!p) {
        // A malformed setting and an empty one give the same sentinel; the caller cannot tell them
        // apart.
        EXPECT_TRUE(base::Is(p.error(), ErrNotConfigured)) << c.what;
      }
    }
  }
  // The settings are good here, so only the name can be the reason for the refusal. A bad name
  // must give ErrUnknownProvider, not ErrNotConfigured.
  for (const char* name : {"Google", "ENTRA", "github", ""}) {
    auto p = Lookup(name, goodSettings());
    ASSERT_FALSE(p) << name;
    EXPECT_TRUE(base::Is(p.error(), ErrUnknownProvider)) << name;
  }
  // The base::Is checks would pass whatever the sentinel says, so its wording is pinned
  // separately.
  EXPECT_EQ(std::string(sso::ErrUnknownProvider.text()), "unknown sign-in provider");
}

TEST(Providers, Columns) {
  Settings s = goodSettings();
  auto g = Lookup("google", s);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->authURL, "https://accounts.google.com/o/oauth2/v2/auth");
  EXPECT_EQ(g->tokenURL, "https://oauth2.googleapis.com/token");
  EXPECT_EQ(g->clientSecret, s.googleClientSecret);
  EXPECT_EQ(g->scope, "openid email profile");
  // With this false, the token request leaves the scope out, as the first form in
  // Exchange.FormAndReplies shows.
  EXPECT_FALSE(g->scopeInToken);

  auto e = Lookup("entra", s);
  ASSERT_TRUE(e);
  // The tenant sits between the base address and a fixed path, and both endpoints share that
  // prefix.
  std::string base = "https://login.microsoftonline.com/" + s.entraTenant + "/oauth2/v2.0/";
  EXPECT_EQ(e->authURL, base + "authorize");
  EXPECT_EQ(e->tokenURL, base + "token");
  EXPECT_EQ(e->clientID, s.entraClientID);
  // An empty secret is what makes the token request omit the client_secret field altogether.
  EXPECT_EQ(e->clientSecret, "");
  EXPECT_EQ(e->scope, "openid profile email User.Read");
  EXPECT_TRUE(e->scopeInToken);

  // Overridden endpoints (tests only) reach both columns.
  s.googleAuthURL = "https://127.0.0.1:1/a";
  // The final slash is needed, because the tenant is appended directly to this text.
  s.entraBase = "https://127.0.0.1:2/";
  EXPECT_EQ(Lookup("google", s)->authURL, "https://127.0.0.1:1/a");
  EXPECT_EQ(Lookup("entra", s)->tokenURL, "https://127.0.0.1:2/" + s.entraTenant + "/oauth2/v2.0/token");
}

TEST(Providers, SecretFromEnvironment) {
  ::unsetenv("TESSOLINK_GOOGLE_CLIENT_SECRET");
  // Read with the variable unset, so this is the compiled-in value whatever environment the test
  // was started in.
  std::string built = BuildSettings().googleClientSecret;
  ::setenv("TESSOLINK_GOOGLE_CLIENT_SECRET", "GOCSPX-from-the-environment", 1);
  EXPECT_EQ(BuildSettings().googleClientSecret, "GOCSPX-from-the-environment");
  ::unsetenv("TESSOLINK_GOOGLE_CLIENT_SECRET");
  // Getting the built-in value back shows that the variable is read on each call of BuildSettings
  // and not remembered from the first one.
  EXPECT_EQ(BuildSettings().googleClientSecret, built);
}

TEST(Providers, Check) {
  Provider good = *Lookup("entra", goodSettings());
  // A base::Error tests true when it holds an error, so EXPECT_FALSE means success here. For a
  // Result it is the other way round: false means that the call failed.
  EXPECT_FALSE(detail::check(good));
  std::vector<std::pair<const char*, std::function<void(Provider&)>>> bad = {
      {"name", [](Provider& p) { p.name = "Entra"; }},
      {"client id", [](Provider& p) { p.clientID.clear(); }},
      {"http auth", [](Provider& p) { p.authURL = "http://login.example.test/a"; }},
      {"no host", [](Provider& p) { p.authURL = "https:///a"; }},
      {"opaque", [](Provider& p) { p.tokenURL = "https:login.example.test"; }},
      {"relative", [](Provider& p) { p.tokenURL = "/token"; }},
  };
  for (auto& [what, change] : bad) {
    Provider p = good;
    change(p);
    EXPECT_TRUE(base::Is(detail::check(p), ErrBadProviderSettings)) << what;
  }
  Provider upper = good;
  upper.authURL = "HTTPS://login.example.test/a";
  EXPECT_FALSE(detail::check(upper));
  // Login checks before anything else.
  Provider p = good;
  p.clientID.clear();
  // No openHook and no timeout are given, so a Login that skipped the check would wait out the
  // default 120 s.
  auto r = Login(base::Context::Background(), p);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrBadProviderSettings));
}

// ---------------------------------------------------------------- authorization request

TEST(AuthRequest, ChallengeIsS256) {
  // The example of RFC 7636, appendix B.
  EXPECT_EQ(detail::challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(AuthRequest, RandomString) {
  auto s = detail::randomString([](uint8_t* b, size_t n) {
    for (size_t i = 0; i < n; i++) b[i] = 0xff;
    return n;
  });
  ASSERT_TRUE(s);
  // 32 bytes of 0xff are 256 one bits. 42 characters take 252 of them, each with the value 63,
  // which is "_" in base64url. The last four bits are filled up with two zeros to 111100, or 60,
  // which is "8".
  EXPECT_EQ(*s, std::string(42, '_') + "8");  // base64url without padding, not "/" nor "="
  // A source that delivers in pieces is read until 32 bytes are there.
  auto pieces = detail::randomString([](uint8_t* b, size_t) {
    // The source ignores the size asked for and yields one byte per call, so 32 calls are needed
    // for one string.
    b[0] = 0;
    return size_t{1};
  });
  ASSERT_TRUE(pieces);
  // 256 bits at six bits a character round up to 43 characters; a string made from the first piece
  // alone would be shorter.
  EXPECT_EQ(pieces->size(), 43u);
  int calls = 0;
  // The first call yields at most 31 bytes and later ones 0, which means exhausted. One byte short
  // must be a failure, not a shorter string or an endless loop.
  auto short31 = detail::randomString([&](uint8_t* b, size_t n) -> size_t {
    if (calls++) return 0;
    size_t k = std::min<size_t>(n, 31);
    std::fill(b, b + k, 1);
    return k;
  });
  EXPECT_FALSE(short31);
}

TEST(AuthRequest, EntraURL) {
  Provider p = EntraProvider("client-1", "tenant-1", "https://login.example.test/");
  // The parameters are expected in byte order of their names, so the whole URL can be compared as
  // one text.
  std::string url = detail::authURL(p, "http://localhost:4711/", "st", "no", "ch");
  EXPECT_EQ(url,
            "https://login.example.test/tenant-1/oauth2/v2.0/authorize?client_id=client-1&code_challenge=ch"
            "&code_challenge_method=S256&nonce=no&prompt=select_account"
            "&redirect_uri=http%3A%2F%2Flocalhost%3A4711%2F&response_type=code"
            "&scope=openid+profile+email+User.Read&state=st");
  p.authURL = "https://login.example.test/authorize?tenant=x";
  // The address already has a query, so the parameters must be joined with "&" and not with a
  // second "?". rfind with position 0 is a test for a prefix.
  EXPECT_EQ(detail::authURL(p, "r", "s", "n", "c").rfind("https://login.example.test/authorize?tenant=x&client_id=", 0),
            0u);
  // Form encoding turns a space into "+" and escapes byte by byte, so the two UTF-8 bytes of "é"
  // become %C3%A9, while "~" stays as it is.
  EXPECT_EQ(detail::formEscape("a b&c=d/é~"), "a+b%26c%3Dd%2F%C3%A9~");
}

TEST(AuthRequest, NoRandomnessBeforeListening) {
  LoginOptions o;
  bool redirected = false;
  o.onRedirect = [&](const std::string&) { redirected = true; };
  int calls = 0;
  // The same exhausted source as in RandomString: 31 bytes, then nothing, so not even the first
  // random string can be completed.
  o.rand = [&](uint8_t* b, size_t n) -> size_t {
    if (calls++) return 0;
    size_t k = std::min<size_t>(n, 31);
    std::fill(b, b + k, 7);
    return k;
  };
  auto r = Login(base::Context::Background(), *Lookup("entra", goodSettings()), o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "sign-in: no randomness available");
  // onRedirect was not called, so Login gave up before it announced a redirect address.
  EXPECT_FALSE(redirected);
  // The waiting flag is free again.
  o.rand = nullptr;
  // Without an openHook no browser opens and nothing calls back, so a short limit ends this
  // sign-in. Had the failed run left the waiting flag set, the error would be ErrAlreadyWaiting
  // instead of the time-out.
  o.timeout = 50ms;
  auto again = Login(base::Context::Background(), *Lookup("entra", goodSettings()), o);
  EXPECT_TRUE(base::Is(again.error(), ErrSignInTimedOut));
}

// ---------------------------------------------------------------- ID token checks

std::string b64url(std::string_view s) { return detail::base64URL(s); }

// Builds a compact token of three dot-separated parts. The header and the third part are constant,
// so tokens made here differ only in their payload.
std::string token(const base::Json& payload) {
  return b64url(R"({"alg":"RS256","typ":"JWT"})") + "." + b64url(base::DumpJson(payload)) + ".c2ln";
}

TEST(IDToken, Checks) {
  // The clock stands 250 ms past a whole second, so the rows around 1800000000 show how fractions
  // are treated on both sides of the comparison.
  auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000)) + 250ms;
  const std::string cid = "client-1", nonce = "n-0123456789";
  base::Json ok = {{"aud", cid}, {"nonce", nonce}, {"exp", 1'800'000'100}, {"iss", "whatever"}};
  // Returns a token that differs from the good one in a single claim, which is either replaced or,
  // for a discarded value, removed.
  auto with = [&](const char* k, base::Json v) {
    base::Json j = ok;
    if (v.is_discarded())
      j.erase(k);
    else
      j[k] = v;
    return token(j);
  };
  // A discarded value serves as the mark for removal because null is itself a valid JSON value and
  // could not be told from a claim set to null.
  base::Json gone(base::Json::value_t::discarded);
  // A payload whose base64url text needs padding, written with it.
  base::Json padJ = ok;
  std::string pad = b64url(base::DumpJson(padJ));
  // Unpadded base64url has a length divisible by four only when the JSON length is divisible by
  // three. One more "x" changes that, so the loop body runs at most once and the text then needs
  // one or two "=".
  while (pad.size() % 4 == 0) {
    padJ["iss"] = padJ["iss"].get<std::string>() + "x";
    pad = b64url(base::DumpJson(padJ));
  }
  while (pad.size() % 4) pad += "=";
  // Put together by hand because token() writes its parts without padding.
  std::string padded = b64url(R"({"alg":"none"})") + "." + pad + ".sig";
  struct Case {
    const char* what;
    std::string tok;
    const char* detail;  // nullptr: passes; "" : unusable without a detail
  };
  // The expiry is cut to whole seconds and must be later than now: 1800000000.9 counts as
  // 1800000000 and is expired, while 1800000001 passes. A missing exp is treated as expired. An
  // exp or nonce of the wrong JSON type makes the token unusable without a detail, but an aud of
  // the wrong type counts as another application's. The last row has 2 + 8190 + 2 = 8194 bytes,
  // and its detail shows that size is judged before content.
  std::vector<Case> cases = {
      {"good", token(ok), nullptr},
      {"aud list", with("aud", base::Json::array({"other", cid})), nullptr},
      {"padded payload", padded, nullptr},
      {"exp fraction", with("exp", 1'800'000'000.9), "expired"},
      {"exp one second later", with("exp", 1'800'000'001), nullptr},
      {"exp equal to now's second", with("exp", 1'800'000'000), "expired"},
      {"exp in the past", with("exp", 1'700'000'000), "expired"},
      {"exp missing", with("exp", gone), "expired"},
      {"exp zero", with("exp", 0), "expired"},
      {"exp as text", with("exp", "1800000100"), ""},
      {"aud number", with("aud", 42), "issued for another application"},
      {"aud other", with("aud", "client-2"), "issued for another application"},
      {"aud list without us", with("aud", base::Json::array({"a", "b"})), "issued for another application"},
      {"aud missing", with("aud", gone), "issued for another application"},
      {"nonce other", with("nonce", "n-0123456788"), "nonce mismatch"},
      {"nonce empty", with("nonce", ""), "nonce mismatch"},
      {"nonce missing", with("nonce", gone), "nonce mismatch"},
      {"nonce number", with("nonce", 5), ""},
      {"two parts", "abc.def", ""},
      {"empty part", b64url("{}") + ".." + "x", ""},
      {"four parts", token(ok) + ".x", ""},
      {"payload not base64url", "a.b*c.d", ""},
      {"payload not json", "a." + b64url("nope") + ".d", ""},
      {"payload an array", "a." + b64url("[1]") + ".d", ""},
      {"too large", "a." + std::string(8190, 'A') + ".b", "too large"},
  };
  for (const auto& c : cases) {
    base::Error e = detail::verifyIDToken(c.tok, cid, nonce, now);
    if (!c.detail) {
      EXPECT_FALSE(e) << c.what << ": " << e.text();
      continue;
    }
    ASSERT_TRUE(base::Is(e, ErrUnusableToken)) << c.what << ": " << e.text();
    // The full text is the sentinel's, followed by the detail in round brackets where there is
    // one. Comparing it whole also catches a detail that should not be there.
    std::string want = ErrUnusableToken.text();
    if (*c.detail) want += std::string(" (") + c.detail + ")";
    EXPECT_EQ(e.text(), want) << c.what;
  }
  // Exactly 8192 bytes is not refused for its size.
  std::string big = token(ok);
  // The filler goes in front of the last four characters, which are the whole third part of the
  // token. The payload therefore stays readable, and only the total length changes.
  big.insert(big.size() - 4, std::string(8192 - big.size(), 'A'));
  ASSERT_EQ(big.size(), 8192u);
  EXPECT_FALSE(detail::verifyIDToken(big, cid, nonce, now));
}

// ---------------------------------------------------------------- loopback callback

std::string kState = "s-right-state-0123456789012345678901234567";

// A status of 0 means that no HTTP reply arrived at all.
struct Reply {
  int status = 0;
  std::string body;
  httplib::Headers headers;
};

// The address connected to and the Host header are separate arguments, so a request can reach the
// loopback listener while claiming another host. Methods other than "GET" are sent as a POST with
// a small body.
Reply get(const std::string& host, int port, const std::string& target, const std::string& hostHeader,
          const std::string& method = "GET") {
  httplib::Client c(host, port);
  c.set_connection_timeout(5, 0);
  httplib::Headers h = {{"Host", hostHeader}};
  httplib::Result r = method == "GET" ? c.Get(target.c_str(), h) : c.Post(target.c_str(), h, "x=1", "text/plain");
  // A refused or broken connection becomes an empty Reply, which lets a test check for a closed
  // listener by its status of 0.
  if (!r) return {};
  return {r->status, r->body, r->headers};
}

std::string hostFor(int port) { return "localhost:" + std::to_string(port); }

TEST(Callback, ChecksInOrder) {
  auto cb = callback::listen(kState);
  ASSERT_TRUE(cb);
  int port = (*cb)->port();
  std::string ok = "/?state=" + kState + "&code=the-code";

  // The target is fully valid apart from the method, so the 405 can only come from the method
  // check.
  auto r = get("127.0.0.1", port, ok, hostFor(port), "POST");
  EXPECT_EQ(r.status, 405);
  // Refusals and the accepted request show the same page, so the body does not tell the browser's
  // user or a script which check failed.
  EXPECT_EQ(r.body, detail::pageBody());
  auto allow = r.headers.find("Allow");
  ASSERT_NE(allow, r.headers.end());
  EXPECT_EQ(allow->second, "GET");

  // The Host header must carry an accepted loopback name together with the listener's own port.
  // These three requests have a foreign name, no port, and a port one too high.
  EXPECT_EQ(get("127.0.0.1", port, ok, "example.test:" + std::to_string(port)).status, 400);
  EXPECT_EQ(get("127.0.0.1", port, ok, "localhost").status, 400);
  EXPECT_EQ(get("127.0.0.1", port, ok, "localhost:" + std::to_string(port + 1)).status, 400);
  // The state is right here, so the 404 shows that the path is checked as well. Browsers ask for
  // this icon by themselves, and that must not end the sign-in.
  r = get("127.0.0.1", port, "/favicon.ico?state=" + kState + "&code=c", hostFor(port));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, detail::pageBody());
  EXPECT_EQ(get("127.0.0.1", port, "/?state=wrong&code=c", hostFor(port)).status, 400);
  EXPECT_EQ(get("127.0.0.1", port, "/?code=c", hostFor(port)).status, 400);
  // kState has 42 characters, so substr keeps it whole and the request carries the right state
  // with one character too many. Comparing only as far as the expected length would accept it.
  EXPECT_EQ(get("127.0.0.1", port, "/?state=" + kState.substr(0, 42) + "X&code=c", hostFor(port)).status, 400);
  {
    // Request headers beyond 16384 bytes are refused, even with the right state.
    httplib::Client c("127.0.0.1", port);
    httplib::Headers h = {{"Host", hostFor(port)}};
    // Four headers of 4500 bytes make 18000 in all. The sum passes the limit although no single
    // header does.
    for (int i = 0; i < 4; i++) h.emplace("X-Pad-" + std::to_string(i), std::string(4500, 'p'));
    auto big = c.Get(ok.c_str(), h);
    ASSERT_TRUE(big);
    EXPECT_EQ(big->status, 431);
  }
  EXPECT_FALSE((*cb)->ready().IsClosed()) << "refused requests must not use the callback up";

  // The redirect names localhost, but 127.0.0.1 in the Host header is accepted too, in any case.
  r = get("127.0.0.1", port, ok, "LOCALHOST:" + std::to_string(port));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, detail::pageBody());
  for (auto [k, v] : std::vector<std::pair<std::string, std::string>>{
           {"Content-Type", "text/html; charset=utf-8"},
           {"Cache-Control", "no-store"},
           {"Referrer-Policy", "no-referrer"},
           {"X-Content-Type-Options", "nosniff"},
           {"X-Frame-Options", "DENY"},
           {"Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'"}}) {
    // Counted first because find returns just one entry, and a header sent twice would go
    // unnoticed.
    EXPECT_EQ(r.headers.count(k), 1u) << k;
    auto it = r.headers.find(k);
    if (it != r.headers.end()) {
      EXPECT_EQ(it->second, v) << k;
    }
  }
  // Waiting, instead of asking IsClosed once, allows for a signal that comes shortly after the
  // reply. result() is read only after it.
  ASSERT_TRUE((*cb)->ready().WaitFor(5s));
  auto res = (*cb)->result();
  EXPECT_FALSE(res.err);
  EXPECT_EQ(res.code, "the-code");
  // A second valid request (a reload) is refused.
  EXPECT_EQ(get("127.0.0.1", port, ok, "127.0.0.1:" + std::to_string(port)).status, 400);

  (*cb)->close();
  (*cb)->close();
  // The repeated close above must be harmless, and afterwards the port no longer accepts
  // connections.
  EXPECT_EQ(get("127.0.0.1", port, ok, hostFor(port)).status, 0) << "closed listener still answers";
}

TEST(Callback, PageErrors) {
  struct Case {
    std::string query;
    base::Error want;
  };
  // An error parameter wins even when a code comes with it, and only access_denied has a sentinel
  // of its own. With no error, a missing code and an empty one are both page errors.
  std::vector<Case> cases = {
      {"error=access_denied&code=c", ErrAccessDenied},
      {"error=temporarily_unavailable", ErrSignInPageError},
      {"error=temporarily_unavailable&code=c", ErrSignInPageError},
      {"", ErrSignInPageError},
      {"code=", ErrSignInPageError},
  };
  for (const auto& c : cases) {
    // A listener is used up by the first request with the right state, so each row needs a new
    // one.
    auto cb = callback::listen(kState);
    ASSERT_TRUE(cb);
    int port = (*cb)->port();
    auto r = get("127.0.0.1", port, "/?state=" + kState + (c.query.empty() ? "" : "&" + c.query), hostFor(port));
    // Unlike the refused requests in ChecksInOrder, these carry the right state. They are answered
    // with 200 and complete the sign-in, with an error as its result.
    EXPECT_EQ(r.status, 200) << c.query;
    ASSERT_TRUE((*cb)->ready().WaitFor(5s)) << c.query;
    auto res = (*cb)->result();
    EXPECT_TRUE(base::Is(res.err, c.want)) << c.query << ": " << res.err.text();
    // Where the query had both an error and "code=c", the code must not be passed on.
    EXPECT_EQ(res.code, "") << c.query;
  }
}

TEST(Callback, BothLoopbackFamilies) {
  auto cb = callback::listen(kState);
  ASSERT_TRUE(cb);
  int port = (*cb)->port();
  ASSERT_TRUE((*cb)->dualStack()) << "this machine has ::1; the callback must listen there too";
  // An IPv6 address in a Host header stands in square brackets, which separate it from the port;
  // the connection itself takes the bare address.
  auto r = get("::1", port, "/?state=" + kState + "&code=v6", "[::1]:" + std::to_string(port));
  EXPECT_EQ(r.status, 200);
  ASSERT_TRUE((*cb)->ready().WaitFor(5s));
  EXPECT_EQ((*cb)->result().code, "v6");
}

// Returns the port and hands the open socket to the caller through holder, who must close it. On
// failure it returns 0 and leaves holder unchanged.
int freeV6Port(int& holder) {
  // Hold a port on [::1] whose IPv4 twin is free.
  for (int i = 0; i < 50; i++) {
    // Port 0 lets the system choose a free one, so the real number has to be read back with
    // getsockname.
    auto v6 = detail::bindLoopback(AF_INET6, 0);
    if (v6.fd < 0) return 0;
    sockaddr_in6 a{};
    socklen_t len = sizeof a;
    getsockname(v6.fd, reinterpret_cast<sockaddr*>(&a), &len);
    int port = ntohs(a.sin6_port);
    // Binding the same number on IPv4 proves that it is free there. This socket is closed again,
    // so the callback later meets a conflict on IPv6 only.
    auto v4 = detail::bindLoopback(AF_INET, port);
    if (v4.fd >= 0) {
      ::close(v4.fd);
      holder = v6.fd;
      return port;
    }
    ::close(v6.fd);
  }
  return 0;
}

TEST(Callback, PortTakenOnOneFamilyMovesBoth) {
  int holder = -1;
  int taken = freeV6Port(holder);
  ASSERT_GT(taken, 0);
  std::vector<int> tried;
  detail::ListenOptions o;
  // Attempt 0 is steered to the occupied port, and any later attempt gets 0, which leaves the
  // choice to the system.
  o.port = [&](int attempt) {
    tried.push_back(attempt);
    return attempt == 0 ? taken : 0;
  };
  auto cb = callback::listen(kState, o);
  ::close(holder);
  ASSERT_TRUE(cb);
  // IPv4 could have kept the first port, but both families must share one number, since the
  // redirect names localhost and the browser may pick either address.
  EXPECT_NE((*cb)->port(), taken);
  EXPECT_TRUE((*cb)->dualStack());
  // Attempts count from 0, and one retry is enough; a third entry would mean that a good port had
  // been thrown away.
  EXPECT_EQ(tried, (std::vector<int>{0, 1}));
}

TEST(Callback, IPv6FailureOtherThanAPortInUseLeavesIPv4Alone) {
  // [::1] refused for a reason of its own (no IPv6 loopback, a policy, no descriptors left): the
  // sign-in goes on with 127.0.0.1 alone and does not try other ports for it.
  for (int v6err : {EADDRNOTAVAIL, EAFNOSUPPORT, EACCES, EMFILE}) {
    SCOPED_TRACE(v6err);
    int v6tries = 0;
    detail::ListenOptions o;
    // Only the IPv6 bind is faked, with descriptor -1 and the error number in question. IPv4 gets
    // a real socket, so the listener can be used below.
    o.bind = [&](int family, int port) -> detail::BoundSocket {
      if (family == AF_INET6) {
        v6tries++;
        return {-1, v6err};
      }
      return detail::bindLoopback(family, port);
    };
    auto cb = callback::listen(kState, o);
    ASSERT_TRUE(cb) << cb.error().text();
    EXPECT_FALSE((*cb)->dualStack());
    // A port in use leads to another attempt, as in the test above; these errors would be the same
    // on any port, so one try must do.
    EXPECT_EQ(v6tries, 1);
    int port = (*cb)->port();
    EXPECT_EQ(get("127.0.0.1", port, "/?state=" + kState + "&code=v4", hostFor(port)).status, 200);
    ASSERT_TRUE((*cb)->ready().WaitFor(5s));
    EXPECT_EQ((*cb)->result().code, "v4");
  }
}

// A raw TCP connection to 127.0.0.1:port, for requests no HTTP client would send.
int rawConnect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // EXPECT is used because the ASSERT macros need a function that returns void. The caller owns
  // the returned descriptor and closes it.
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

// True once the peer has closed its side (or reset the connection) within the wait.
bool closedByPeer(int fd, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
  char buf[4096];
  while (true) {
    // poll promises only that the first read will not block, so the later ones use MSG_DONTWAIT.
    // Zero bytes mean an orderly end, and an error other than EAGAIN counts as a reset.
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN)) return true;
    // What had arrived is now read, but the connection is still open. The full wait starts again,
    // so the whole call can last longer than the wait given.
    if (n < 0) return closedByPeer(fd, wait);  // a reply came first; its end follows
  }
}

TEST(Callback, CloseEndsConnectionsThatAreStillOpen) {
  auto cb = callback::listen(kState);
  ASSERT_TRUE(cb);
  int port = (*cb)->port();
  // A browser that started a request and stalls in the middle of its headers.
  int stalled = rawConnect(port);
  std::string part = "GET /?state=" + kState + "&code=c HTTP/1.1\r\nHost: " + hostFor(port) + "\r\n";
  // The blank line that ends the headers is missing, so the server has to keep waiting for more.
  // MSG_NOSIGNAL turns a broken connection into an error return instead of a SIGPIPE that would
  // end the test program.
  ASSERT_EQ(::send(stalled, part.data(), part.size(), MSG_NOSIGNAL), static_cast<ssize_t>(part.size()));
  std::this_thread::sleep_for(100ms);  // let the server take the connection up

  (*cb)->close();
  // close has joined the server's tasks; nothing of them is left holding the connection.
  EXPECT_TRUE(closedByPeer(stalled, 5s)) << "the stalled connection outlived close";
  ::close(stalled);
  // The stalled request line held the right state and a code, yet an incomplete request must not
  // count as the browser's return.
  EXPECT_FALSE((*cb)->ready().IsClosed());
}

TEST(Callback, OversizedRequestIsCutOffWhileItIsRead) {
  auto cb = callback::listen(kState);
  ASSERT_TRUE(cb);
  int port = (*cb)->port();
  int fd = rawConnect(port);
  // If the server stopped reading but kept the connection open, send would block for good. After
  // 10 s it fails instead, and the loop ends.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  // Far more header lines than any socket buffer holds: a server that keeps reading them takes all.
  constexpr size_t kFlood = 32u << 20;
  std::string head = "GET /?state=" + kState + "&code=c HTTP/1.1\r\nHost: " + hostFor(port) + "\r\n";
  std::string line = "X-Pad: " + std::string(4000, 'p') + "\r\n";
  size_t sent = 0;
  bool ok = ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size());
  // The loop ends when a send fails or when 32 MiB have gone out. One line has 4009 bytes, so the
  // 16384-byte limit is already passed with the fifth.
  while (ok && sent < kFlood) {
    ssize_t n = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
    ok = n > 0;
    if (ok) sent += static_cast<size_t>(n);
  }
  ::close(fd);
  // Only the upper bound is checked, because bytes that merely sit in socket buffers count as sent
  // too.
  EXPECT_LT(sent, kFlood) << "the server read the whole flood of headers";
  EXPECT_FALSE((*cb)->ready().IsClosed());
}

TEST(Callback, RequestMustArriveWithinTheTimeLimitHoweverSlowly) {
  detail::ListenOptions o;
  // Shortened for the test. With a five-digit port the request has 307 bytes, about 31 s at ten
  // bytes a second, so the cut must come long before its end.
  o.timeLimit = 1s;
  auto cb = callback::listen(kState, o);
  ASSERT_TRUE(cb);
  int port = (*cb)->port();
  int fd = rawConnect(port);
  // One header byte every 100 ms: never idle long enough for a per-read time-out, but the request as
  // a whole takes far longer than its limit.
  std::string req = "GET /?state=" + kState + "&code=c HTTP/1.1\r\nHost: " + hostFor(port) + "\r\nX-Slow: " +
                    std::string(200, 's') + "\r\n\r\n";
  bool cut = false;
  for (size_t i = 0; i < req.size() && !cut; i++) {
    // A failed send also shows that the server has ended the connection, so it counts as cut off.
    if (::send(fd, &req[i], 1, MSG_NOSIGNAL) != 1) {
      cut = true;
      break;
    }
    // This call is also the pause between two bytes: it waits up to 100 ms for the connection to
    // end and returns false if it is still open.
    cut = closedByPeer(fd, 100ms);
  }
  ::close(fd);
  EXPECT_TRUE(cut) << "a request that trickled in for " << req.size() / 10 << " s was still being read";
  EXPECT_FALSE((*cb)->ready().IsClosed()) << "a request cut off must not complete the sign-in";
}

// ---------------------------------------------------------------- token request

class TokenServer {
 public:
  // The handler given is stored by value and runs for every POST to /token, after the body has
  // been recorded. When the constructor returns, the port is known and the server is running.
  explicit TokenServer(std::function<void(const httplib::Request&, httplib::Response&)> h) {
    srv_.Post("/token", [this, h](const httplib::Request& req, httplib::Response& res) {
      {
        // Handlers run on the server's own threads. The lock covers only the recording and is
        // released before h runs, so a slow handler does not hold up bodies().
        std::scoped_lock lock(mu_);
        bodies_.push_back(req.body);
      }
      h(req, res);
    });
    // Bound before the thread starts, so url() has the real port as soon as the object exists.
    port_ = srv_.bind_to_any_port("127.0.0.1");
    task_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~TokenServer() {
    // stop makes the listening call return, and only then can join finish. Destroying a
    // std::thread that has not been joined would end the program.
    srv_.stop();
    task_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/token"; }
  std::vector<std::string> bodies() {
    // The list is copied under the lock, so the caller's copy stays stable while requests still
    // come in.
    std::scoped_lock lock(mu_);
    return bodies_;
  }

 private:
  httplib::Server srv_;
  int port_ = 0;
  std::thread task_;
  std::mutex mu_;
  std::vector<std::string> bodies_;
};

Provider tokenProvider(const std::string& url, bool entra) {
  // The space in "client 1" is there to be escaped; it appears as "client+1" in the second form of
  // FormAndReplies.
  Provider p = entra ? EntraProvider("client 1", "t") : GoogleProvider(goodSettings());
  p.tokenURL = url;
  return p;
}

TEST(Exchange, FormAndReplies) {
  struct Case {
    const char* what;
    int status;
    std::string body;
    std::string want;  // error text, or "token:" + id token
  };
  std::string ex = ErrExchange.text();
  // The token's key matches in any letter case. On a failure status, "invalid_grant" is repeated
  // in the detail, while "Invalid-Grant" gives way to the HTTP status, and the description does
  // not appear. The size limit is 1048576 bytes: the last row's JSON has 20 bytes and is filled up
  // with spaces to exactly that, and the row before it is one byte over.
  std::vector<Case> cases = {
      {"ok", 200, R"({"access_token":"a","ID_TOKEN":"x.y.z"})", "token:x.y.z"},
      {"ok without token", 200, R"({"access_token":"a"})", ErrUnusableToken.text()},
      {"ok with token of wrong type", 200, R"({"id_token":5})", ErrUnusableToken.text()},
      {"ok not json", 200, "<html>", ErrUnusableToken.text()},
      {"invalid_grant", 400, R"({"error":"invalid_grant","error_description":"bad"})", ex + " (invalid_grant)"},
      {"odd code", 400, R"({"error":"Invalid-Grant"})", ex + " (HTTP 400)"},
      {"html 502", 502, "<html>bad gateway</html>", ex + " (HTTP 502)"},
      {"too large", 200, std::string(1048577, ' '), ex + " (response too large)"},
      {"just fits", 200, R"({"id_token":"a.b.c"})" + std::string(1048576 - 20, ' '), "token:a.b.c"},
  };
  for (const auto& c : cases) {
    TokenServer srv([&](const httplib::Request&, httplib::Response& res) {
      res.status = c.status;
      res.set_content(c.body, "application/json");
    });
    // A null client selects the default token client. exchange is called directly, so the provider
    // does not pass through the check that Login makes.
    auto r = detail::exchange(base::Context::Background(), nullptr, "the code", "http://localhost:1234/", "verifier",
                              tokenProvider(srv.url(), false));
    std::string got = r ? "token:" + *r : r.error().text();
    EXPECT_EQ(got, c.want) << c.what;
    // The text may carry a detail, so base::Is is asked as well: wrapping must not hide the
    // sentinel from callers.
    if (!r && c.want.rfind(ex, 0) == 0) {
      EXPECT_TRUE(base::Is(r.error(), ErrExchange)) << c.what;
    }
    if (!r && c.want.rfind(ErrUnusableToken.text(), 0) == 0) {
      EXPECT_TRUE(base::Is(r.error(), ErrUnusableToken));
    }
  }

  // The form: names in byte order; the secret only when set, the scope only for Entra.
  TokenServer srv([](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"id_token":"a.b.c"})", "application/json");
  });
  ASSERT_TRUE(detail::exchange(base::Context::Background(), nullptr, "c/1", "http://localhost:1234/", "v",
                               tokenProvider(srv.url(), false)));
  ASSERT_TRUE(detail::exchange(base::Context::Background(), nullptr, "c/1", "http://localhost:1234/", "v",
                               tokenProvider(srv.url(), true)));
  auto bodies = srv.bodies();
  ASSERT_EQ(bodies.size(), 2u);
  // This form has the secret and no scope, while the second has the scope and no client_secret
  // field, not even an empty one.
  EXPECT_EQ(bodies[0], "client_id=" + detail::formEscape(goodSettings().googleClientID) + "&client_secret=" +
                           detail::formEscape(goodSettings().googleClientSecret) +
                           "&code=c%2F1&code_verifier=v&grant_type=authorization_code"
                           "&redirect_uri=http%3A%2F%2Flocalhost%3A1234%2F");
  EXPECT_EQ(bodies[1],
            "client_id=client+1&code=c%2F1&code_verifier=v&grant_type=authorization_code"
            "&redirect_uri=http%3A%2F%2Flocalhost%3A1234%2F&scope=openid+profile+email+User.Read");
}

TEST(Exchange, RedirectsAreRefused) {
  // The target would hand out a good token, so following the redirect could end in success instead
  // of an error.
  TokenServer target([](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"id_token":"a.b.c"})", "application/json");
  });
  TokenServer srv([&](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", target.url());
  });
  http::Options followAll;
  // An empty error from the policy permits the redirect. exchange must refuse it even with a
  // client set up this way.
  followAll.redirectPolicy = [](const http::Request&, const std::vector<http::Request>&) { return base::Error{}; };
  http::Client permissive(followAll);
  for (const http::Client* c : std::vector<const http::Client*>{nullptr, &permissive}) {
    auto r = detail::exchange(base::Context::Background(), c, "c", "http://localhost:1/", "v",
                              tokenProvider(srv.url(), false));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), ErrExchange.text() + " (redirect refused)");
    EXPECT_TRUE(base::Is(r.error(), ErrExchange));
  }
  // The form, with its code and client secret, was not posted to the address named in the
  // redirect.
  EXPECT_TRUE(target.bodies().empty());
}

TEST(Exchange, Unreachable) {
  // The bind serves only to find a free port number. Once the socket is closed nothing listens
  // there, and a connection is refused at once.
  int fd = detail::bindLoopback(AF_INET, 0).fd;  // bound, never listening for HTTP: closed at once
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  ::close(fd);
  auto r = detail::exchange(base::Context::Background(), nullptr, "c", "http://localhost:1/", "v",
                            tokenProvider("http://127.0.0.1:" + std::to_string(port) + "/token", false));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), ErrExchange.text() + " (could not reach it)");
}

// ---------------------------------------------------------------- browser opener

class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the chosen name over the X characters, so the template must be a writable
    // array and not a literal.
    char t[] = "/tmp/sso-test-XXXXXX";
    path_ = ::mkdtemp(t);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Looks every 10 ms, up to 500 times, so for about 5 s, and returns an empty string if no line
// ending in a newline turns up.
std::string waitForFile(const std::string& path) {
  for (int i = 0; i < 500; i++) {
    std::ifstream f(path);
    std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (!s.empty() && s.back() == '\n') return s;
    std::this_thread::sleep_for(10ms);
  }
  return {};
}

TEST(Browser, OpensHttpsOnlyWithoutShell) {
  TempDir dir;
  std::string marker = dir.path() + "/args";
  std::string prog = dir.path() + "/opener";
  {
    // The inner block closes the file before the script is run; Linux refuses to execute a file
    // that is still open for writing.
    std::ofstream f(prog);
    // The script puts each argument in brackets and ends with a newline. It writes to a temporary
    // name and then renames the file, so waitForFile does not see half of it.
    f << "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done > " << marker << ".tmp\necho >> " << marker
      << ".tmp\nmv " << marker << ".tmp " << marker << "\n";
  }
  ::chmod(prog.c_str(), 0755);

  for (const char* url : {"http://example.test/", "https:/", "HTTPS://example.test/", "ftp://x", ""}) {
    base::Error e = detail::openWith(prog, url);
    EXPECT_EQ(e.text(), "refusing to open a non-https URL") << url;
  }
  // Gives a program started by mistake time to write its file; without the pause, the next check
  // could pass too early.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(std::filesystem::exists(marker)) << "a refused URL started the program";

  // Characters a shell would act on reach the program as one argument, untouched.
  std::string url = "https://example.test/a?b=1&c=$(touch " + dir.path() + "/pwned);d=`x` e";
  EXPECT_FALSE(detail::openWith(prog, url));
  // A single pair of brackets around the whole URL proves that the space did not split it and that
  // nothing in it was expanded.
  EXPECT_EQ(waitForFile(marker), "[" + url + "]\n");
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/pwned"));

  // A program that cannot be started must be reported to the caller, although a successful start
  // returns without waiting for the child.
  EXPECT_TRUE(detail::openWith(dir.path() + "/missing", "https://example.test/"));
}

}  // namespace
}  // namespace tessolink::sso
