/*
 * Checks the lookup in two layers: decode() alone on literal reply bodies, then functions built by
 * New() against local servers. The fixture shares one throw-away CA and its directory across the
 * suite, while each test gets a fresh TLS server; one test adds a CONNECT proxy and another a raw
 * TCP server. Tests that use the TLS server register their handlers, start it, and only then build
 * URLs, because a URL contains the server's port. Failures are checked by identity with base::Is,
 * and mostly by text as well.
 */
#include "gui/iplookup/iplookup.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/json.h"
#include "http/testutil.h"

namespace tessolink::gui::iplookup {
namespace {

using namespace std::chrono_literals;
using httptest::Certs;
using httptest::TestServer;

// A complete valid reply, shared by the first decode row and most handlers; the lookup tests
// recognise success by its address, 203.0.113.7.
const std::string kGood = R"({"success":true,"ip":"203.0.113.7","country":"Norway","country_code":"NO"})";

TEST(DecodeTest, Table) {
  struct Case {
    std::string body;
    std::string ip, country, code;  // when err is null
    // Points at one of the header's namespace-scope sentinels; null marks a row that must decode.
    const base::Error* err = nullptr;
  } cases[] = {
      {kGood, "203.0.113.7", "Norway", "NO"},
      {R"({"success":true,"ip":"  198.51.100.2 \n","country":"Isle\nof Man","country_code":"im"})", "198.51.100.2",
       "Isle of Man", "IM"},
      {R"({"Success":true,"IP":"2001:0DB8:0000:0000::0001","Country":"X","COUNTRY_CODE":"xY","other":[1]})",
       "2001:db8::1", "X", "XY"},
      {R"({"success":true,"ip":"::ffff:192.0.2.1","country":"","country_code":""})", "192.0.2.1", "", ""},
      {R"({"success":true,"ip":"192.0.2.1","country":"A\u202eB\u200b\u001b[1mC","country_code":"NOR"})",
       "192.0.2.1", "ABC", ""},
      {R"({"success":true,"ip":"192.0.2.1","country_code":"N1"})", "192.0.2.1", "", ""},
      {R"({"success":true,"ip":"192.0.2.1","country_code":"N"})", "192.0.2.1", "", ""},
      {R"({"success":true,"ip":"192.0.2.1","country_code":"\u00c9S"})", "192.0.2.1", "", ""},
      {R"({"success":true,"ip":"192.0.2.1","country":null,"country_code":null})", "192.0.2.1", "", ""},
      {R"({"success":true,"ip":"192.0.2.1","country":")" + std::string(100, 'z') + R"("})", "192.0.2.1",
       std::string(63, 'z') + "\u2026", ""},
      {R"({"ip":"192.0.2.1","country":"N"})", "", "", "", &ErrServiceFailure},
      {R"({"success":null,"ip":"192.0.2.1"})", "", "", "", &ErrServiceFailure},
      {R"({"success":false,"ip":"192.0.2.1"})", "", "", "", &ErrServiceFailure},
      {"null", "", "", "", &ErrServiceFailure},
      {R"({"success":true,"ip":"ip.example.com"})", "", "", "", &ErrNoValidIP},
      {R"({"success":true,"ip":"192.0.2.1/24"})", "", "", "", &ErrNoValidIP},
      {R"({"success":true})", "", "", "", &ErrNoValidIP},
      {R"({"success":"true","ip":"192.0.2.1"})", "", "", "", &ErrMalformedReply},
      {R"({"success":true,"ip":3232235777})", "", "", "", &ErrMalformedReply},
      {R"({"success":true,"ip":"192.0.2.1","country_code":1})", "", "", "", &ErrMalformedReply},
      {R"([{"success":true,"ip":"192.0.2.1"}])", "", "", "", &ErrMalformedReply},
      {R"({"success":true,"ip":"192.0.2.1"} trailing)", "", "", "", &ErrMalformedReply},
      {"<html>busy</html>", "", "", "", &ErrMalformedReply},
      {"", "", "", "", &ErrMalformedReply},
  };
  for (const auto& c : cases) {
    auto r = decode(c.body);
    if (c.err) {
      ASSERT_FALSE(r) << c.body;
      EXPECT_TRUE(base::Is(r.error(), *c.err)) << c.body << ": " << r.error().text();
      // Full equality is stricter than base::Is: decode() has to return the sentinel's text with
      // nothing added, so no part of the reply leaks into the message.
      EXPECT_EQ(r.error().text(), c.err->text()) << c.body;
      continue;
    }
    // A fatal assertion, because the lines below dereference r; it ends the table at the first row
    // that fails.
    ASSERT_TRUE(r) << c.body << ": " << r.error().text();
    EXPECT_EQ(r->IP, c.ip) << c.body;
    EXPECT_EQ(r->Country, c.country) << c.body;
    EXPECT_EQ(r->CountryCode, c.code) << c.body;
  }
}

class LookupTest : public ::testing::Test {
 protected:
  // Runs once before the suite's first test, while no server thread exists yet, so changing the
  // process environment here does not race with the tests' own threads.
  static void SetUpTestSuite() {
    // The default client honours the proxy variables; the tests reach their servers directly.
    for (const char* v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
      ::unsetenv(v);
    // The directory comes first because MakeCerts() is given its path; the tear-down deletes the
    // two in reverse order.
    dir_ = new httptest::TempDir();
    certs_ = new Certs(httptest::MakeCerts(dir_->path()));
  }
  static void TearDownTestSuite() {
    delete certs_;
    delete dir_;
  }
  void SetUp() override {
    // A fatal failure in SetUp() makes GoogleTest skip the test body, so no test runs without a CA
    // file.
    ASSERT_FALSE(certs_->ca.empty());
    // Built anew for each test, so handlers of one test never answer in another. It is not started
    // here, since each test adds its handlers first.
    server_ = std::make_unique<TestServer>(certs_);
  }

  // Options that trust the test CA and ask path on the test server.
  std::vector<Option> Opts(const std::string& path, const std::string& host = "localhost") const {
    // Without this CA file the handshake with the test server fails, which TransportFailures
    // relies on by leaving it out.
    http::Options ho;
    ho.extraCAFile = certs_->ca;
    return {WithClient(ho), WithURL(Url(path, host))};
  }
  // The host is a parameter, but the scheme is fixed to HTTPS; the port is read at the moment of
  // the call.
  std::string Url(const std::string& path, const std::string& host = "localhost") const {
    return "https://" + host + ":" + std::to_string(server_->port()) + path;
  }
  // The target goes into Location unchanged, so handlers can send a bare path as well as an
  // absolute URL.
  static void Redirect(httplib::Response& res, const std::string& to) {
    res.status = 302;
    res.set_header("Location", to);
  }

  // Static because the suite set-up and tear-down are static functions; server_ belongs to the
  // single test.
  static httptest::TempDir* dir_;
  static Certs* certs_;
  std::unique_ptr<TestServer> server_;
};
httptest::TempDir* LookupTest::dir_ = nullptr;
Certs* LookupTest::certs_ = nullptr;

// Each request is logged as the header's value and its count. "tessolink-app|1" therefore shows
// that the name replaces any client default instead of being sent beside it, and two entries for
// two calls show one request per call.
TEST_F(LookupTest, AsksOnceWithItsUserAgent) {
  std::mutex mu;
  std::vector<std::string> agents;
  server_->srv().Get("/", [&](const httplib::Request& req, httplib::Response& res) {
    // Handlers run on the server's threads, so the list is locked here and again when the test
    // reads it.
    std::scoped_lock lock(mu);
    agents.push_back(req.get_header_value("User-Agent") + "|" + std::to_string(req.get_header_value_count("User-Agent")));
    res.set_content(kGood, "application/json");
  });
  server_->Start();
  Func f = New(Opts("/"));
  for (int i = 0; i < 2; ++i) {  // nothing is cached: each call asks again
    auto r = f(base::Context::Background());
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->IP, "203.0.113.7");
    EXPECT_EQ(r->Country, "Norway");
    EXPECT_EQ(r->CountryCode, "NO");
  }
  std::scoped_lock lock(mu);
  EXPECT_EQ(agents, (std::vector<std::string>{"tessolink-app|1", "tessolink-app|1"}));
}

// The 503 reply carries a valid body, so its failure can only come from the status. The two sizes
// sit on either side of kMaxReplyBytes: 65536 bytes pass and 65537 are refused.
TEST_F(LookupTest, StatusAndSizeOfTheReply) {
  server_->srv().Get("/busy", [](const httplib::Request&, httplib::Response& res) {
    res.status = 503;
    res.set_content(kGood, "application/json");
  });
  // The number in the path is the exact length of the body in bytes.
  server_->srv().Get(R"(/size/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    std::string body = kGood;
    body.resize(std::stoul(req.matches[1]), ' ');  // padding after the value is white space
    res.set_content(body, "application/json");
  });
  server_->Start();

  auto busy = New(Opts("/busy"))(base::Context::Background());
  ASSERT_FALSE(busy);
  EXPECT_TRUE(base::Is(busy.error(), ErrUnexpectedStatus));
  // The code is appended to the text, yet base::Is above still finds the sentinel.
  EXPECT_EQ(busy.error().text(), "ip lookup: unexpected reply status 503");

  auto fits = New(Opts("/size/65536"))(base::Context::Background());
  ASSERT_TRUE(fits) << fits.error().text();
  EXPECT_EQ(fits->IP, "203.0.113.7");

  auto big = New(Opts("/size/65537"))(base::Context::Background());
  ASSERT_FALSE(big);
  EXPECT_TRUE(base::Is(big.error(), ErrReplyTooLarge)) << big.error().text();
  EXPECT_EQ(big.error().text(), "ip lookup: reply too large");
}

// Each refused case changes one thing about the target (host, scheme, port or number of hops) and
// leads to a handler or address that must not be used.
TEST_F(LookupTest, Redirects) {
  // /hop/N redirects N more times on the same host and scheme, then answers.
  server_->srv().Get(R"(/hop/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
    int n = std::stoi(req.matches[1]);
    if (n == 0) {
      res.set_content(kGood, "application/json");
      return;
    }
    Redirect(res, "/hop/" + std::to_string(n - 1));
  });
  // Handlers capture this by reference because the port is read only after Start(); it is set
  // before the first request is made.
  int port = 0;
  server_->srv().Get("/to-other-host", [&](const httplib::Request&, httplib::Response& res) {
    // The address reaches the same machine, but the host differs as text from localhost, and that
    // is enough for a refusal.
    Redirect(res, "https://127.0.0.1:" + std::to_string(port) + "/hop/0");
  });
  server_->srv().Get("/to-http", [&](const httplib::Request&, httplib::Response& res) {
    // Host and port stay the same here, so only the change of scheme can cause the refusal.
    Redirect(res, "http://localhost:" + std::to_string(port) + "/hop/0");
  });
  server_->srv().Get("/to-other-port", [&](const httplib::Request&, httplib::Response& res) {
    // Nothing has to listen on port + 1: the expected error is the refusal, not a failed
    // connection.
    Redirect(res, "https://localhost:" + std::to_string(port + 1) + "/hop/0");
  });
  server_->srv().Get("/to-upper-case", [&](const httplib::Request&, httplib::Response& res) {
    Redirect(res, "https://LocalHost:" + std::to_string(port) + "/hop/2");
  });
  server_->Start();
  port = server_->port();

  struct Case {
    std::string path;
    bool followed;
  } cases[] = {
      {"/hop/1", true},
      {"/hop/3", true},   // three redirects are followed
      {"/hop/4", false},  // a fourth is not
      {"/to-upper-case", true},  // host compared without case; 1 + 2 redirects
      {"/to-other-host", false},
      {"/to-http", false},
      {"/to-other-port", false},
  };
  for (const auto& c : cases) {
    // A new function for each case, so no client state carries over from one path to the next.
    auto r = New(Opts(c.path))(base::Context::Background());
    if (c.followed) {
      ASSERT_TRUE(r) << c.path << ": " << r.error().text();
      EXPECT_EQ(r->IP, "203.0.113.7");
      continue;
    }
    ASSERT_FALSE(r) << c.path;
    EXPECT_TRUE(base::Is(r.error(), ErrRedirectRefused)) << c.path << ": " << r.error().text();
    EXPECT_TRUE(r.error().text().starts_with("ip lookup: ")) << r.error().text();
    // A search instead of equality leaves room for text around the sentinel's, such as the prefix
    // checked above.
    EXPECT_NE(r.error().text().find("ip lookup: redirect to another host refused"), std::string::npos)
        << r.error().text();
  }
}

// The first and last parts check that the HTTP layer's own error identity survives under the "ip
// lookup: " prefix; the middle part checks which route the request takes.
TEST_F(LookupTest, TransportFailures) {
  server_->srv().Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kGood, "application/json");
  });
  server_->Start();
  // The default client trusts only the system's store, where the throw-away CA is not.
  auto untrusted = New({WithURL(Url("/"))})(base::Context::Background());
  ASSERT_FALSE(untrusted);
  EXPECT_TRUE(base::Is(untrusted.error(), http::ErrTLS)) << untrusted.error().text();
  EXPECT_TRUE(untrusted.error().text().starts_with("ip lookup: ")) << untrusted.error().text();

  // The default client goes through the proxy the environment names.
  {
    // The variable is set for this one lookup only and removed before the assertions, since a
    // fatal one would leave the test and pass the proxy on to later tests. The lookup fails
    // whatever the proxy does, as this client lacks the test CA; the recorded CONNECT line is the
    // evidence.
    httptest::ConnectProxy proxy;
    ::setenv("https_proxy", ("http://127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);
    auto viaProxy = New({WithURL(Url("/"))})(base::Context::Background());
    ::unsetenv("https_proxy");
    ASSERT_FALSE(viaProxy);
    auto heads = proxy.heads();
    // Exactly one head means one connection attempt, without a retry.
    ASSERT_EQ(heads.size(), 1u);
    EXPECT_TRUE(heads[0].starts_with("CONNECT localhost:" + std::to_string(server_->port()) + " ")) << heads[0];
  }

  // Nobody listens on the port the server had.
  std::string url = Url("/");
  server_->Stop();
  // The CA is supplied this time, so a missing trust anchor cannot be the reason for the failure.
  http::Options ho;
  ho.extraCAFile = certs_->ca;
  auto refused = New({WithClient(ho), WithURL(url)})(base::Context::Background());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), http::ErrConnect)) << refused.error().text();
  EXPECT_TRUE(refused.error().text().starts_with("ip lookup: ")) << refused.error().text();
}

// Only 15 of the 100 promised bytes arrive. The outcome must be a read error and not
// ErrMalformedReply, so the shortened body never reaches the JSON checks as if it were whole.
TEST_F(LookupTest, BodyCutShort) {
  // Plain HTTP from a raw server: the headers promise more than is sent before the connection closes.
  httptest::RawServer raw([](int fd, httptest::RawServer&) {
    // The request is read first because closing a TCP socket with unread input can send a reset,
    // which may discard the bytes just sent.
    httptest::ReadHttpRequest(fd);
    httptest::SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"success\":true");
  });
  auto r = New({WithURL("http://127.0.0.1:" + std::to_string(raw.port()) + "/")})(base::Context::Background());
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), http::ErrReadBody)) << r.error().text();
  EXPECT_TRUE(r.error().text().starts_with("ip lookup: reading the reply: ")) << r.error().text();
}

// A reply whose headers and first bytes arrive at once and whose rest never comes.
void Stall(TestServer& s, std::atomic<bool>& started) {
  s.srv().Get("/stall", [&started](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/json", [&started](size_t off, httplib::DataSink& sink) {
      // off counts the body bytes sent so far, so this branch runs on the first call; 16 is the
      // length of the fragment written.
      if (off == 0) {
        sink.write("{\"success\":true,", 16);
        // Set after the write, so whoever waits on it knows the first bytes were handed over.
        started = true;
        return true;
      }
      // Sends nothing but keeps the response open while the client is connected; the pause avoids
      // a busy loop, and a false result ends the handler once the client has gone.
      std::this_thread::sleep_for(20ms);
      return sink.is_writable();
    });
  });
}

// Stops a stalled body in two ways: first by the caller's context, then by the lookup's own time
// limit.
TEST_F(LookupTest, CancelWhileTheBodyIsRead) {
  std::atomic<bool> started{false};
  Stall(*server_, started);
  server_->Start();
  Func f = New(Opts("/stall"));

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread canceller([&, cancel = cancel] {
    while (!started) std::this_thread::sleep_for(5ms);
    // Extra time for the client to get from the headers into reading the body before the cancel
    // arrives.
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto r = f(ctx);
  // Joined before any assertion: a fatal one returns from the test, and destroying a joinable
  // thread terminates the process.
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled)) << r.error().text();
  // Cancelling also breaks off the read, but the caller must see the cancellation and not a body
  // error.
  EXPECT_FALSE(base::Is(r.error(), http::ErrReadBody)) << r.error().text();
  EXPECT_TRUE(r.error().text().starts_with("ip lookup: ")) << r.error().text();

  // The lookup's own limit ends a stalled body too.
  started = false;
  auto opts = Opts("/stall");
  opts.push_back(WithTimeout(500ms));
  auto slow = New(opts)(base::Context::Background());
  ASSERT_FALSE(slow);
  // Shows that the body had begun, so the limit ended a stalled read and not a slow connection.
  EXPECT_TRUE(started);
  // The context's deadline and the HTTP client's timeout can each fire first, so both identities
  // are accepted.
  EXPECT_TRUE(base::Is(slow.error(), base::ErrDeadlineExceeded) || base::Is(slow.error(), http::ErrTimeout))
      << slow.error().text();
}

// Eight threads call one function, and so share the single client that New() built.
TEST_F(LookupTest, ConcurrentCalls) {
  server_->srv().Get("/", [](const httplib::Request&, httplib::Response& res) {
    // The delay makes the requests overlap instead of finishing one after another.
    std::this_thread::sleep_for(20ms);
    res.set_content(kGood, "application/json");
  });
  server_->srv().set_read_timeout(60, 0);
  server_->Start();
  // A generous limit: TLS set-ups at once are slow in sanitizer builds.
  auto opts = Opts("/");
  opts.push_back(WithTimeout(60s));
  Func f = New(opts);
  std::atomic<int> ok{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&] {
      auto r = f(base::Context::Background());
      // Threads only count successes; the one assertion runs after all of them are joined.
      if (r && r->IP == "203.0.113.7") ++ok;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok, 8);
}

}  // namespace
}  // namespace tessolink::gui::iplookup
