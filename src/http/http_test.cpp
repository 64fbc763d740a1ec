/*
 * Drives Client::Do against servers on loopback and checks both sides of the exchange: what
 * reached the server or proxy, and what came back to the caller, as a reply or as an error matched
 * with base::Is. TLS cases use the HttpsTest fixture, whose certificates are shared by the suite,
 * with a TestServer that gets its handlers first and is then started. Cases that need exact bytes
 * or broken replies use a RawServer instead. Handlers run beside the test's own thread, so results
 * they gather go through a mutex, an atomic, or a value written before the reply is sent. The name
 * lookup case reruns this test binary in its own namespaces.
 */
#include "http/http.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <atomic>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "base/process.h"
#include "http/testutil.h"

namespace tessolink::http {
namespace {

using httptest::Certs;
using httptest::RawServer;
using httptest::TestServer;
using namespace std::chrono_literals;

// Holds what the TLS tests share. The certificates are made once per suite, not per test, and
// cover the extra names other.test and proxied.test, which the redirect and proxy tests use.
class HttpsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The directory has to exist before MakeCerts, which is given its path.
    dir_ = new httptest::TempDir();
    certs_ = new Certs(httptest::MakeCerts(dir_->path(), {"other.test", "proxied.test"}));
  }
  static void TearDownTestSuite() {
    // Teardown runs in reverse order of creation, the certificates before the directory they were
    // made for.
    delete certs_;
    delete dir_;
  }
  // A fatal failure in SetUp keeps googletest from running the test body, so no test goes on with
  // an empty CA path.
  void SetUp() override { ASSERT_FALSE(certs_->ca.empty()); }

  // Returns a fresh copy that each test may change. The limits are generous: they end a hung call
  // as a failed test and should not be reached by a healthy one.
  Options Opts() const {
    Options o;
    o.extraCAFile = certs_->ca;
    o.connectTimeout = 5s;
    o.tlsTimeout = 5s;
    o.totalTimeout = 20s;
    return o;
  }
  // Any host but localhost needs an Options::resolve entry or a proxy to reach the server, since
  // the test names are not expected to resolve.
  static std::string Url(const TestServer& s, const std::string& path, const std::string& host = "localhost") {
    return "https://" + host + ":" + std::to_string(s.port()) + path;
  }

  // Static because googletest builds a new fixture object for each test, while these live from
  // SetUpTestSuite to TearDownTestSuite.
  static httptest::TempDir* dir_;
  static Certs* certs_;
};
httptest::TempDir* HttpsTest::dir_ = nullptr;
Certs* HttpsTest::certs_ = nullptr;

TEST_F(HttpsTest, GetWithExtraCA) {
  TestServer s(certs_);
  // "unset" differs from the handler's "absent", so a handler that did not run cannot pass for a
  // request without an Accept header.
  std::string seenAccept = "unset", seenUA, seenX;
  s.srv().Get("/hello", [&](const httplib::Request& req, httplib::Response& res) {
    seenAccept = req.has_header("Accept") ? req.get_header_value("Accept") : "absent";
    seenUA = req.get_header_value("User-Agent");
    seenX = req.get_header_value("X-Thing");
    res.set_header("X-Reply", "yes");
    res.status = 201;
    res.set_content("hi there", "text/plain");
  });
  s.Start();
  Client c(Opts());
  auto r = c.Do(base::Context::Background(), {"GET", Url(s, "/hello"), {{"X-Thing", "a b"}}, ""});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, "hi there");
  // The server set "X-Reply"; asking in lower case shows that the lookup ignores case.
  ASSERT_NE(r->HeaderValue("x-reply"), nullptr);
  EXPECT_EQ(*r->HeaderValue("x-reply"), "yes");
  EXPECT_EQ(r->url, Url(s, "/hello"));
  EXPECT_EQ(seenAccept, "absent");  // no default Accept from the library
  EXPECT_EQ(seenUA, "tessolink");
  EXPECT_EQ(seenX, "a b");
}

// Both cases reach the server over TCP and must then fail in certificate verification, so the
// error has to be ErrTLS and not ErrConnect.
TEST_F(HttpsTest, TLSFailures) {
  TestServer s(certs_);
  s.srv().Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("x", "text/plain"); });
  s.Start();
  struct Case {
    const char* name;
    bool withCA;
    std::string host;
  } cases[] = {
      {"throw-away CA unknown to the system store", false, "localhost"},
      {"name not in the certificate", true, "wrong.test"},
  };
  for (const auto& tc : cases) {
    Options o = Opts();
    if (!tc.withCA) o.extraCAFile.clear();
    // Points wrong.test at the running server, so only the name check can fail in the second case.
    // The first case uses localhost and does not need the entry.
    o.resolve = {"wrong.test:" + std::to_string(s.port()) + ":127.0.0.1"};
    Client c(o);
    auto r = c.Do(base::Context::Background(), {"GET", Url(s, "/", tc.host), {}, ""});
    ASSERT_FALSE(r) << tc.name;
    EXPECT_TRUE(base::Is(r.error(), ErrTLS)) << tc.name << ": " << r.error().text();
    EXPECT_FALSE(base::Is(r.error(), ErrConnect)) << tc.name;
  }
}

// An unreadable CA file has to fail the request as ErrTLS, not be skipped. Port 1 normally has no
// listener, so a client that ignored the file and dialled anyway would be expected to end with
// ErrConnect instead.
TEST_F(HttpsTest, MissingExtraCAFileFails) {
  Options o = Opts();
  o.extraCAFile = dir_->path() + "/nope.pem";
  Client c(o);
  auto r = c.Do(base::Context::Background(), {"GET", "https://localhost:1/", {}, ""});
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrTLS)) << r.error().text();
}

// Compares the whole request byte for byte, which pins the header order too: Host, User-Agent, the
// caller's headers as given, then Content-Length. The body {"a":"b"} is 9 bytes. An extra header
// added by the library would fail here.
TEST(HttpTest, ExactRequestBytes) {
  std::mutex mu;
  std::string got;
  RawServer raw([&](int fd, RawServer&) {
    std::string req = httptest::ReadHttpRequest(fd);
    {
      // The request is stored before the reply goes out, so got is filled by the time Do can
      // return success.
      std::scoped_lock lock(mu);
      got = req;
    }
    httptest::SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  });
  Client c;
  std::string port = std::to_string(raw.port());
  auto r = c.Do(base::Context::Background(),
                {"POST", "http://127.0.0.1:" + port + "/api/x?page=2",
                 {{"Accept", "application/json"}, {"Content-Type", "application/json"}, {"Authorization", "Bearer t0k"}},
                 R"({"a":"b"})"});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->body, "ok");
  std::scoped_lock lock(mu);
  EXPECT_EQ(got, "POST /api/x?page=2 HTTP/1.1\r\n"
                 "Host: 127.0.0.1:" + port + "\r\n"
                 "User-Agent: tessolink\r\n"
                 "Accept: application/json\r\n"
                 "Content-Type: application/json\r\n"
                 "Authorization: Bearer t0k\r\n"
                 "Content-Length: 9\r\n"
                 "\r\n"
                 R"({"a":"b"})");
}

// Each request must fail while it is being built, before any connection is made. The error text
// starts with the sentinel's own text and must not repeat the header value, which may be a
// credential.
TEST(HttpTest, BadRequestsAreNeverSent) {
  std::atomic<int> conns{0};
  RawServer raw([&](int, RawServer&) { ++conns; });
  std::string base = "http://127.0.0.1:" + std::to_string(raw.port());
  // The NUL case passes the length 3 explicitly; a string made from the literal alone would end at
  // "a" and be a valid value.
  struct Case {
    const char* name;
    Request req;
  } cases[] = {
      {"CR LF in a value", {"GET", base + "/", {{"Authorization", "Bearer a\r\nX-Evil: 1"}}, ""}},
      {"LF in a value", {"GET", base + "/", {{"Authorization", "Bearer a\nb"}}, ""}},
      {"NUL in a value", {"GET", base + "/", {{"X-T", std::string("a\0b", 3)}}, ""}},
      {"other control byte", {"GET", base + "/", {{"X-T", "a\x01"}}, ""}},
      {"DEL", {"GET", base + "/", {{"X-T", "a\x7f"}}, ""}},
      {"bad header name", {"GET", base + "/", {{"X T", "v"}}, ""}},
      {"bad method", {"G T", base + "/", {}, ""}},
      {"blank in url", {"GET", base + "/a b", {}, ""}},
      {"CR in url", {"GET", base + "/a\r\nb", {}, ""}},
      {"ftp url", {"GET", "ftp://127.0.0.1/", {}, ""}},
      {"no host", {"GET", "http://", {}, ""}},
  };
  Client c;
  for (const auto& tc : cases) {
    auto r = c.Do(base::Context::Background(), tc.req);
    ASSERT_FALSE(r) << tc.name;
    EXPECT_TRUE(base::Is(r.error(), ErrBuildRequest)) << tc.name << ": " << r.error().text();
    EXPECT_TRUE(r.error().text().starts_with("build request: ")) << r.error().text();
    EXPECT_EQ(r.error().text().find("Bearer"), std::string::npos) << "value leaked into the error";
  }
  // Nine of the eleven cases aim at this server; the ftp and empty host URLs do not, so for those
  // two only the error checks count.
  EXPECT_EQ(conns.load(), 0);
  // The counterpart to the refusals: punctuation common in bearer tokens must pass.
  EXPECT_TRUE(ValidHeaderValue("Bearer abc.def-ghi_~+/="));
}

TEST(HttpTest, ConnectionRefused) {
  // The inner scope destroys the server before the request, which leaves a port number that was
  // free a moment ago and now has no listener.
  int port;
  {
    RawServer gone([](int, RawServer&) {});
    port = gone.port();
  }
  Client c;
  auto r = c.Do(base::Context::Background(), {"GET", "http://127.0.0.1:" + std::to_string(port) + "/", {}, ""});
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrConnect)) << r.error().text();
  EXPECT_TRUE(r.error().text().starts_with("could not connect: ")) << r.error().text();
}

// The reply announces 100 bytes and delivers 10. As its headers were complete, the failure must be
// ErrReadBody and not the general ErrTransport.
TEST(HttpTest, BodyReadFailure) {
  RawServer raw([](int fd, RawServer&) {
    httptest::ReadHttpRequest(fd);
    httptest::SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten..");
  });
  Client c;
  auto r = c.Do(base::Context::Background(), {"GET", "http://127.0.0.1:" + std::to_string(raw.port()) + "/", {}, ""});
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrReadBody)) << r.error().text();
}

// X-A is folded over two lines, and the line break with its leading blanks must become one space:
// "one two". X-B has blanks around its value and a continuation line of only blanks, which must
// add nothing: "padded".
TEST(HttpTest, FoldedAndOddHeaderLines) {
  RawServer raw([](int fd, RawServer&) {
    httptest::ReadHttpRequest(fd);
    httptest::SendAll(fd, "HTTP/1.1 200 OK\r\nX-A: one\r\n  two\r\nX-B:   padded  \r\n \t \r\n"
                          "Content-Length: 2\r\nConnection: close\r\n\r\nok");
  });
  Client c;
  auto r = c.Do(base::Context::Background(), {"GET", "http://127.0.0.1:" + std::to_string(raw.port()) + "/", {}, ""});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->body, "ok");
  ASSERT_NE(r->HeaderValue("X-A"), nullptr);
  EXPECT_EQ(*r->HeaderValue("X-A"), "one two");
  ASSERT_NE(r->HeaderValue("x-b"), nullptr);
  EXPECT_EQ(*r->HeaderValue("x-b"), "padded");
}

// Checks the cap at its edge, both with an announced length and with chunks: 65536 bytes are
// accepted, 65537 are refused.
TEST_F(HttpsTest, BodyCap) {
  constexpr size_t kCap = 64 * 1024;
  TestServer s(certs_);
  s.srv().Get(R"(/len/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(std::string(std::stoul(req.matches[1]), 'x'), "text/plain");
  });
  // Chunked, so the size is not known in advance.
  s.srv().Get(R"(/chunked/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    size_t n = std::stoul(req.matches[1]);
    // The provider is called again with off, the count of bytes written so far, until done() is
    // called. For n = 65537 it sends 65 parts of 1000 bytes, then one of 537.
    res.set_chunked_content_provider("text/plain", [n](size_t off, httplib::DataSink& sink) {
      if (off >= n) {
        sink.done();
        return true;
      }
      std::string part(std::min<size_t>(1000, n - off), 'y');
      sink.write(part.data(), part.size());
      return true;
    });
  });
  s.Start();
  Options o = Opts();
  o.maxBodyBytes = kCap;
  Client c(o);
  for (std::string kind : {"len", "chunked"}) {
    auto ok = c.Do(base::Context::Background(), {"GET", Url(s, "/" + kind + "/" + std::to_string(kCap)), {}, ""});
    ASSERT_TRUE(ok) << kind << ": " << ok.error().text();
    EXPECT_EQ(ok->body.size(), kCap);
    // One byte over the cap. In the chunked form the excess shows only while the body is being
    // read.
    auto big = c.Do(base::Context::Background(), {"GET", Url(s, "/" + kind + "/" + std::to_string(kCap + 1)), {}, ""});
    ASSERT_FALSE(big) << kind;
    EXPECT_TRUE(base::Is(big.error(), ErrBodyTooLarge)) << kind << ": " << big.error().text();
  }
}

// Stands for a caller's own sentinel, to show that a policy's error can still be found in the
// cause chain of the refusal.
inline const base::Error ErrMine = base::Sentinel("mine says no");

// One server serves all the redirect scenarios. The handlers add to seen under mu, and a block
// that checks it clears it first, so indexes count from the start of that block's chain.
TEST_F(HttpsTest, Redirects) {
  TestServer s(certs_);
  std::mutex mu;
  std::vector<std::string> seen;  // method path body auth
  // Turns a request into one comparable line, such as "GET /final [] Bearer a localhost". The port
  // is cut from Host because it differs between runs. Without Authorization two blanks stand side
  // by side, as in "GET /chain/2 []  other.test".
  auto note = [&](const httplib::Request& req) {
    std::scoped_lock lock(mu);
    seen.push_back(req.method + " " + req.path + " [" + req.body + "] " + req.get_header_value("Authorization") +
                   " " + req.get_header_value("Host").substr(0, req.get_header_value("Host").find(':')));
  };
  std::string port = std::to_string(0);
  s.srv().Post(R"(/r/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
    note(req);
    res.status = std::stoi(req.matches[1]);
    // A relative Location with a query: resolved against /r/301, ".." leads to the root, giving
    // /final?x=1.
    res.set_header("Location", "../final?x=1");
  });
  s.srv().Get("/chain/1", [&](const httplib::Request& req, httplib::Response& res) {
    note(req);
    res.status = 302;
    // Same server and port under another host name, so the hop changes origin while the
    // certificate still matches.
    res.set_header("Location", "https://other.test:" + std::to_string(s.port()) + "/chain/2");
  });
  s.srv().Get("/chain/2", [&](const httplib::Request& req, httplib::Response& res) {
    note(req);
    res.status = 301;
    // Gives only a path, so the second hop stays on other.test. Authorization, dropped one hop
    // earlier, must not come back.
    res.set_header("Location", "/final");
  });
  s.srv().Get("/loop", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "/loop");
  });
  // Registered for GET and POST alike, so the line in seen tells which method the client chose.
  auto final = [&](const httplib::Request& req, httplib::Response& res) {
    note(req);
    res.set_content("done", "text/plain");
  };
  s.srv().Get("/final", final);
  s.srv().Post("/final", final);
  s.Start();
  std::string other = "other.test:" + std::to_string(s.port()) + ":127.0.0.1";

  // Without a policy the redirect comes back as it is.
  {
    Client c(Opts());
    auto r = c.Do(base::Context::Background(), {"GET", Url(s, "/chain/1"), {}, ""});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status, 302);
    EXPECT_NE(r->HeaderValue("Location"), nullptr);
  }
  // Method and body handling per status; Authorization stays on the same origin.
  struct Case {
    int status;
    std::string want;
  } cases[] = {
      {301, "GET /final [] Bearer a localhost"},
      {302, "GET /final [] Bearer a localhost"},
      {303, "GET /final [] Bearer a localhost"},
      {307, "POST /final [payload] Bearer a localhost"},
      {308, "POST /final [payload] Bearer a localhost"},
  };
  for (const auto& tc : cases) {
    Options o = Opts();
    std::vector<std::string> asked;
    o.redirectPolicy = [&](const Request& next, const std::vector<Request>& via) {
      // Records what the policy was shown. After a single redirect, via holds just the caller's
      // request, so its size is 1 and via[0] is the start URL.
      asked.push_back(next.method + " " + next.url + " via " + std::to_string(via.size()) + " " + via[0].url);
      return base::Error();
    };
    Client c(o);
    {
      std::scoped_lock lock(mu);
      seen.clear();
    }
    std::string start = Url(s, "/r/" + std::to_string(tc.status));
    auto r = c.Do(base::Context::Background(),
                  {"POST", start, {{"Authorization", "Bearer a"}, {"Content-Type", "text/plain"}}, "payload"});
    ASSERT_TRUE(r) << tc.status << ": " << r.error().text();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "done");
    EXPECT_EQ(r->url, Url(s, "/final?x=1"));
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0], std::string(tc.want.substr(0, tc.want.find(' '))) + " " + Url(s, "/final?x=1") + " via 1 " + start);
    std::scoped_lock lock(mu);
    // seen[0] is the POST to /r/<status>; seen[1] is the request made for the redirect.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1], tc.want);
  }
  // Another host: Authorization is dropped; the policy sees every hop.
  {
    Options o = Opts();
    o.resolve = {other};
    int calls = 0;
    o.redirectPolicy = [&](const Request&, const std::vector<Request>& via) {
      ++calls;
      // via grows by one with each hop: 1 request on the first call, 2 on the second.
      EXPECT_EQ(static_cast<int>(via.size()), calls);
      return base::Error();
    };
    Client c(o);
    {
      std::scoped_lock lock(mu);
      seen.clear();
    }
    auto r = c.Do(base::Context::Background(), {"GET", Url(s, "/chain/1"), {{"Authorization", "Bearer a"}}, ""});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->url, Url(s, "/final", "other.test"));
    EXPECT_EQ(calls, 2);
    std::scoped_lock lock(mu);
    // Three requests for two redirects: /chain/1 on localhost, then /chain/2 and /final on
    // other.test.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[1], "GET /chain/2 []  other.test");
    EXPECT_EQ(seen[2], "GET /final []  other.test");
  }
  // A refusal carries both the library's and the policy's sentinel, and nothing more is requested.
  {
    Options o = Opts();
    o.resolve = {other};
    o.redirectPolicy = [&](const Request&, const std::vector<Request>&) { return ErrMine; };
    Client c(o);
    {
      std::scoped_lock lock(mu);
      seen.clear();
    }
    auto r = c.Do(base::Context::Background(), {"GET", Url(s, "/chain/1"), {}, ""});
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), ErrRedirectRefused)) << r.error().text();
    EXPECT_TRUE(base::Is(r.error(), ErrMine));
    std::scoped_lock lock(mu);
    // Only /chain/1 was requested; the refused target saw nothing.
    EXPECT_EQ(seen.size(), 1u);
  }
  // A policy that allows everything still stops at the hop limit.
  {
    Options o = Opts();
    // /loop redirects to itself, so only kMaxHops ends the chain short of the total time limit,
    // which would give ErrTimeout instead.
    o.redirectPolicy = [](const Request&, const std::vector<Request>&) { return base::Error(); };
    Client c(o);
    auto r = c.Do(base::Context::Background(), {"GET", Url(s, "/loop"), {}, ""});
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), ErrRedirectRefused)) << r.error().text();
  }
}

// A reply whose body trickles for a long time.
void Trickle(TestServer& s) {
  // One byte per 100 ms up to 300 bytes makes about 30 s, longer than the 20 s total limit of
  // Opts(). A test that uses this path therefore has to see the transfer cut short.
  s.srv().Get("/slow", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [](size_t off, httplib::DataSink& sink) {
      if (off >= 300) {
        sink.done();
        return true;
      }
      std::this_thread::sleep_for(100ms);
      sink.write("x", 1);
      return true;
    });
  });
}

// Covers a cancel during the transfer, a context deadline that passes, and a context cancelled
// before the call. In each case the context's own error has to come back.
TEST_F(HttpsTest, CancelStopsATransferAtOnce) {
  TestServer s(certs_);
  Trickle(s);
  s.Start();
  Client c(Opts());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The init capture gives the thread its own copy of the cancel function.
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(400ms);
    cancel();
  });
  auto t0 = std::chrono::steady_clock::now();
  auto r = c.Do(ctx, {"GET", Url(s, "/slow"), {}, ""});
  auto took = std::chrono::steady_clock::now() - t0;
  // Joined before the first ASSERT, because a failed ASSERT returns from the test and destroying a
  // joinable std::thread ends the process.
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled)) << r.error().text();
  EXPECT_LT(took, 10s);  // the whole body would take 30 s

  // The context's 300 ms run out well before the client's 20 s, so the error must be
  // ErrDeadlineExceeded and not one of the client's own timeouts.
  auto [dctx, dcancel] = base::WithTimeout(base::Context::Background(), 300ms);
  auto d = c.Do(dctx, {"GET", Url(s, "/slow"), {}, ""});
  // Called only after Do has returned, so the cancel cannot take the place of the deadline as the
  // reason.
  dcancel();
  ASSERT_FALSE(d);
  EXPECT_TRUE(base::Is(d.error(), base::ErrDeadlineExceeded)) << d.error().text();

  auto [ectx, ecancel] = base::WithCancel(base::Context::Background());
  ecancel();
  auto e = c.Do(ectx, {"GET", Url(s, "/slow"), {}, ""});
  ASSERT_FALSE(e);
  EXPECT_TRUE(base::Is(e.error(), base::ErrCanceled));
}

// Provokes each limit by itself and expects the general ErrTimeout together with the finer
// sentinel for that phase.
TEST_F(HttpsTest, TimeLimits) {
  TestServer s(certs_);
  Trickle(s);
  s.Start();
  // Accepts and never speaks: the TLS handshake cannot finish.
  RawServer mute([](int fd, RawServer& rs) {
    char b[512];
    // Reads and discards whatever the client sends. The 50 ms poll lets the loop notice
    // stopping(), and a closed or failed connection ends it.
    while (!rs.stopping()) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 50) > 0 && read(fd, b, sizeof b) <= 0) return;
    }
  });
  // Never accepts, and its backlog is full: connection attempts hang.
  RawServer full([](int, RawServer&) {}, 0);
  std::vector<int> fillers;
  // These connections take up the queue of a listener made with backlog 0. Linux then leaves
  // further attempts unanswered instead of refusing them, so the client's connect hangs. The
  // sockets are non-blocking, so the loop itself does not wait, and they stay open until the cases
  // are done.
  for (int i = 0; i < 4; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(full.port()));
    connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(fd);
  }
  // Gives the pending connections time to settle in the queue before the first case dials.
  std::this_thread::sleep_for(100ms);

  // Each case shortens only the limit it is about, so that a slow machine (sanitizers, load) cannot
  // trip another limit first.
  struct Case {
    const char* name;
    std::string url;
    const base::Error* want;
    std::chrono::milliseconds connect, tls, total;
  } cases[] = {
      {"connect", "https://127.0.0.1:" + std::to_string(full.port()) + "/", &ErrConnectTimeout, 300ms, 10s, 20s},
      {"tls", "https://127.0.0.1:" + std::to_string(mute.port()) + "/", &ErrTLSTimeout, 10s, 300ms, 20s},
      {"whole request", Url(s, "/slow"), &ErrRequestTimeout, 10s, 10s, 1500ms},
  };
  for (const auto& tc : cases) {
    Options o = Opts();
    o.connectTimeout = tc.connect;
    o.tlsTimeout = tc.tls;
    o.totalTimeout = tc.total;
    Client c(o);
    auto r = c.Do(base::Context::Background(), {"GET", tc.url, {}, ""});
    ASSERT_FALSE(r) << tc.name;
    EXPECT_TRUE(base::Is(r.error(), ErrTimeout)) << tc.name << ": " << r.error().text();
    EXPECT_TRUE(base::Is(r.error(), *tc.want)) << tc.name << ": " << r.error().text();
  }
  for (int fd : fillers) close(fd);
}

// Inside fresh mount and network namespaces: name lookups go to a server on loopback that never answers.
void LookupChild() {
  // A new network namespace starts with its loopback interface down.
  auto up = base::RunProcess(base::Context::Background(), {"ip", "link", "set", "lo", "up"});
  ASSERT_TRUE(up && up->exitCode == 0);
  httptest::TempDir dir;
  std::string resolv = dir.path() + "/resolv.conf", nss = dir.path() + "/nsswitch.conf";
  // Three attempts of 5 s each keep the resolver busy for 15 s, far beyond the client's limit.
  std::ofstream(resolv) << "nameserver 127.0.0.1\noptions timeout:5 attempts:3\n";
  // Leaves DNS as the only source, so /etc/hosts or another service cannot answer first.
  std::ofstream(nss) << "hosts: dns\n";
  // The bind mounts cover the real files only inside this process's own mount namespace; the
  // host's configuration stays as it was.
  ASSERT_EQ(mount(resolv.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr), 0);
  ASSERT_EQ(mount(nss.c_str(), "/etc/nsswitch.conf", nullptr, MS_BIND, nullptr), 0);
  int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(53);
  // With a socket bound to port 53, queries are swallowed. An unbound port would be reported as
  // unreachable, and the lookup could fail early instead of hanging.
  ASSERT_EQ(bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);  // held, never read

  Options o;
  // No total limit is set, so connectTimeout has to bound the lookup by itself.
  o.connectTimeout = 300ms;
  o.tlsTimeout = 300ms;
  Client c(o);
  auto t0 = std::chrono::steady_clock::now();
  auto r = c.Do(base::Context::Background(), {"GET", "https://never-answers.test/", {}, ""});
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrConnectTimeout)) << r.error().text();
  EXPECT_LT(took, 5s);  // the resolver alone would keep trying for 15 s

  // Cancelling during the lookup returns at once as well, without waiting for the resolver thread.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread t([cancel = cancel] {
    std::this_thread::sleep_for(200ms);
    cancel();
  });
  // Default options set no time limit, so only the cancel can end this call early.
  Client slow;
  t0 = std::chrono::steady_clock::now();
  auto rc = slow.Do(ctx, {"GET", "https://never-answers.test/", {}, ""});
  took = std::chrono::steady_clock::now() - t0;
  t.join();
  ASSERT_FALSE(rc);
  EXPECT_TRUE(base::Is(rc.error(), base::ErrCanceled)) << rc.error().text();
  EXPECT_LT(took, 5s);
  close(udp);
}

// The test starts its own binary again under unshare, filtered to this one test, and the
// environment variable makes that second run take the LookupChild branch. Assertions that fail
// there reach the parent through the exit code and the output.
TEST(HttpTest, NameLookupIsBounded) {
  // Has to come first: the child runs as root too and would otherwise start yet another child.
  if (getenv("TL_HTTP_LOOKUP_CHILD")) return LookupChild();
  if (geteuid() != 0) GTEST_SKIP() << "needs root for namespaces";
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  base::ProcessOptions po;
  po.env = {"TL_HTTP_LOOKUP_CHILD=1"};
  auto r = base::RunProcess(base::Context::Background(),
                            {"unshare", "--mount", "--net", "--", self, "--gtest_filter=HttpTest.NameLookupIsBounded"}, po);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->exitCode, 0) << r->output;
  // A filter that matches nothing also exits with 0, so the summary line is needed to show that
  // the child ran its test and passed.
  EXPECT_NE(r->output.find("[  PASSED  ] 1 test"), std::string::npos) << r->output;
}

// Covers an explicit proxy, proxy variables from the environment with and without consent, and a
// proxy that is down. The proxy's recorded CONNECT heads show which path a request took.
TEST_F(HttpsTest, Proxy) {
  TestServer s(certs_);
  s.srv().Get("/via", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.get_header_value("Host"), "text/plain");
  });
  s.Start();
  httptest::ConnectProxy proxy;
  std::string target = "https://proxied.test:" + std::to_string(s.port()) + "/via";

  // An explicit proxy, with credentials; the name is resolved by the proxy, not by us.
  {
    Options o = Opts();
    // %40 stands for the @ in the user name, where a bare one would be confused with the end of
    // the credentials. The client must decode it, so the proxy sees us@er.
    o.proxy = "http://us%40er:pw@127.0.0.1:" + std::to_string(proxy.port());
    Client c(o);
    auto r = c.Do(base::Context::Background(), {"GET", target, {{"Authorization", "Bearer secret-token"}}, ""});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->body, "proxied.test:" + std::to_string(s.port()));
    auto heads = proxy.heads();
    ASSERT_EQ(heads.size(), 1u);
    EXPECT_TRUE(heads[0].starts_with("CONNECT proxied.test:" + std::to_string(s.port()) + " HTTP/1.1\r\n")) << heads[0];
    // base64("us@er:pw")
    EXPECT_NE(heads[0].find("Proxy-Authorization: Basic dXNAZXI6cHc="), std::string::npos) << heads[0];
    // The Authorization header belongs inside the TLS tunnel; the CONNECT request is readable by
    // the proxy.
    EXPECT_EQ(heads[0].find("secret-token"), std::string::npos) << "the request's headers reached the proxy";
  }

  // The environment's proxy variables count only when asked for.
  std::string envProxy = "http://127.0.0.1:" + std::to_string(proxy.port());
  // setenv changes the whole process, so the variables are removed again after the block.
  setenv("https_proxy", envProxy.c_str(), 1);
  setenv("HTTPS_PROXY", envProxy.c_str(), 1);
  setenv("ALL_PROXY", envProxy.c_str(), 1);
  {
    Options o = Opts();
    // Without the proxy nobody else resolves proxied.test, so the direct connection needs this
    // fixed answer.
    o.resolve = {"proxied.test:" + std::to_string(s.port()) + ":127.0.0.1"};
    Client c(o);
    auto r = c.Do(base::Context::Background(), {"GET", target, {}, ""});
    ASSERT_TRUE(r) << r.error().text();
    // Still the one CONNECT from the explicit proxy above.
    EXPECT_EQ(proxy.heads().size(), 1u);  // not through the proxy
    o.proxyFromEnvironment = true;
    // A new client is needed: c took its options by value, so the change to o does not reach it.
    Client envc(o);
    auto e = envc.Do(base::Context::Background(), {"GET", target, {}, ""});
    ASSERT_TRUE(e) << e.error().text();
    EXPECT_EQ(proxy.heads().size(), 2u);
  }
  unsetenv("https_proxy");
  unsetenv("HTTPS_PROXY");
  unsetenv("ALL_PROXY");

  // A proxy that cannot be reached is a connection failure.
  {
    int dead;
    {
      // Same trick as in ConnectionRefused: the port is taken from a server that is gone before
      // the request.
      RawServer gone([](int, RawServer&) {});
      dead = gone.port();
    }
    Options o = Opts();
    o.proxy = "http://127.0.0.1:" + std::to_string(dead);
    Client c(o);
    auto r = c.Do(base::Context::Background(), {"GET", target, {}, ""});
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), ErrConnect)) << r.error().text();
  }
}

// Eight threads make five calls each on one Client, 40 in all. Each reply echoes the caller's
// number, so a reply handed to the wrong thread lowers the count just as a failed call does.
TEST_F(HttpsTest, ConcurrentCallsShareOneClient) {
  TestServer s(certs_);
  s.srv().Get("/n", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.get_param_value("i"), "text/plain");
  });
  s.Start();
  Client c(Opts());
  std::vector<std::thread> ts;
  std::atomic<int> good{0};
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&, i] {
      for (int k = 0; k < 5; ++k) {
        auto r = c.Do(base::Context::Background(), {"GET", Url(s, "/n?i=" + std::to_string(i)), {}, ""});
        if (r && r->body == std::to_string(i)) ++good;
      }
    });
  // All threads must end before the count is read and before the client and server they refer to
  // are destroyed.
  for (auto& t : ts) t.join();
  EXPECT_EQ(good.load(), 40);
}

}  // namespace
}  // namespace tessolink::http
