// The client against a real HTTPS server on loopback.
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "api/api.h"
#include "http/testutil.h"

namespace tessolink::api {
namespace {

using namespace std::chrono_literals;

struct Seen {
  std::string method, target, body;
  std::string accept, contentType, authorization;
  bool hasContentType = false, hasAuthorization = false;
};

class ClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new httptest::TempDir();
    certs_ = new httptest::Certs(httptest::MakeCerts(dir_->path(), {"other.test", "redirect.test"}));
  }
  static void TearDownTestSuite() {
    delete certs_;
    delete dir_;
  }

  void SetUp() override {
    ASSERT_FALSE(certs_->ca.empty());
    server_ = std::make_unique<httptest::TestServer>(certs_);
    auto h = [this](const httplib::Request& req, httplib::Response& res) {
      Seen s;
      s.method = req.method;
      s.target = req.target;
      s.body = req.body;
      s.accept = req.get_header_value("Accept");
      s.hasContentType = req.has_header("Content-Type");
      s.contentType = req.get_header_value("Content-Type");
      s.hasAuthorization = req.has_header("Authorization");
      s.authorization = req.get_header_value("Authorization");
      std::function<void(const httplib::Request&, httplib::Response&)> reply;
      {
        std::scoped_lock lock(mu_);
        seen_.push_back(s);
        reply = reply_;
      }
      if (reply) reply(req, res);
    };
    server_->srv().Get(".*", h);
    server_->srv().Post(".*", h);
    server_->Start();
    base_ = "https://localhost:" + std::to_string(server_->port());
  }
  void TearDown() override { server_.reset(); }

  void Reply(int status, std::string body) {
    std::scoped_lock lock(mu_);
    reply_ = [status, body](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, "application/json");
    };
  }
  void ReplyWith(std::function<void(const httplib::Request&, httplib::Response&)> f) {
    std::scoped_lock lock(mu_);
    reply_ = std::move(f);
  }
  std::vector<Seen> seen() {
    std::scoped_lock lock(mu_);
    return seen_;
  }
  void clearSeen() {
    std::scoped_lock lock(mu_);
    seen_.clear();
  }

  Deps TestDeps() const {
    Deps d;
    d.extraCAFile = certs_->ca;
    d.resolve = {"other.test:" + std::to_string(server_->port()) + ":127.0.0.1"};
    return d;
  }
  Client NewClient(std::string proxy = "") const { return NewWithProxy(base_, std::move(proxy), TestDeps()); }

  static httptest::TempDir* dir_;
  static httptest::Certs* certs_;
  std::unique_ptr<httptest::TestServer> server_;
  std::string base_;
  std::mutex mu_;
  std::vector<Seen> seen_;
  std::function<void(const httplib::Request&, httplib::Response&)> reply_;
};
httptest::TempDir* ClientTest::dir_ = nullptr;
httptest::Certs* ClientTest::certs_ = nullptr;

template <typename R>
base::Error ErrOf(const R& r) {
  return r ? base::Error() : r.error();
}

const base::Context& Bg() {
  static base::Context c = base::Context::Background();
  return c;
}

TEST_F(ClientTest, EveryOperationSendsItsRequest) {
  Client c = NewClient();
  const std::string digest = HashPassword("pw");
  struct Case {
    const char* name;
    std::function<base::Error()> call;
    std::string method, target, body;
    std::string auth;  // empty: no Authorization header
  } cases[] = {
      {"login",
       [&] { return ErrOf(c.Login(Bg(), "<ann&co>", digest, "0.0.0.0")); },
       "POST", "/api/users/mobile/login/",
       R"({"client_ip":"0.0.0.0","password":")" + digest + R"(","username":"\u003cann\u0026co\u003e"})", ""},
      {"login google", [&] { return ErrOf(c.LoginSSO(Bg(), "google", "h.p.s")); }, "POST",
       "/api/users/gsuite/login/", R"({"source":"linux","token_id":"h.p.s"})", ""},
      {"login entra", [&] { return ErrOf(c.LoginSSO(Bg(), "entra", "h.p.s")); }, "POST",
       "/api/users/entra/login/", R"({"id_token":"h.p.s","source":"linux"})", ""},
      {"register",
       [&] {
         return c.Register(Bg(), "tok", {"host1", "host1", "Linux", "Debian GNU/Linux 12", "tesso_link", "uu-id"});
       },
       "POST", "/api/devices/dump-device-info/",
       R"({"device_model":"host1","device_name":"host1","device_type":"Linux","os":"Debian GNU/Linux 12",)"
       R"("ownership":"tesso_link","uuid":"uu-id","apps_and_permission":[],"misc_data":{}})",
       "Bearer tok"},
      {"gateways", [&] { return ErrOf(c.Gateways(Bg(), "tok", {"pub", "0.0.0.0", "uu-id"})); },
       "POST", "/api/vpn/mobile/optimal-connect-user-gateways/",
       R"({"device_public_key":"pub","device_ip":"0.0.0.0","device_uuid":"uu-id"})", "Bearer tok"},
      {"profile", [&] { return ErrOf(c.Profile(Bg(), "tok")); }, "GET",
       "/api/users/mobile/profile-info/", "", "Bearer tok"},
      {"change password", [&] { return c.ChangePassword(Bg(), "tok", "old-d", "new-d"); }, "POST",
       "/api/users/mobile/reset-password/", R"({"new_password":"new-d","old_password":"old-d"})", "Bearer tok"},
      {"logout", [&] { return c.Logout(Bg(), "tok", "ref"); }, "POST", "/api/users/logout/",
       R"({"refresh_token":"ref"})", "Bearer tok"},
      {"content", [&] { return ErrOf(c.Content(Bg(), "tok", 2)); }, "GET",
       "/api/notifications-and-alerts/mobile/get-content/?page=2", "", "Bearer tok"},
      {"notifications", [&] { return ErrOf(c.Notifications(Bg(), "tok", 3, "u u&x")); }, "GET",
       "/api/notifications-and-alerts/mobile/get-notifications/?device_uuid=u+u%26x&page=3", "", "Bearer tok"},
  };
  Reply(200, R"({"success": true, "data": {"auth_token": "a"}})");
  for (const auto& tc : cases) {
    clearSeen();
    base::Error e = tc.call();
    EXPECT_FALSE(e) << tc.name << ": " << e.text();
    auto s = seen();
    ASSERT_EQ(s.size(), 1u) << tc.name;
    EXPECT_EQ(s[0].method, tc.method) << tc.name;
    EXPECT_EQ(s[0].target, tc.target) << tc.name;
    EXPECT_EQ(s[0].body, tc.body) << tc.name;
    EXPECT_EQ(s[0].accept, "application/json") << tc.name;
    EXPECT_EQ(s[0].hasContentType, !tc.body.empty()) << tc.name;
    if (!tc.body.empty()) {
      EXPECT_EQ(s[0].contentType, "application/json") << tc.name;
    }
    EXPECT_EQ(s[0].hasAuthorization, !tc.auth.empty()) << tc.name;
    EXPECT_EQ(s[0].authorization, tc.auth) << tc.name;
  }
}

// The expected outcome of a reply: a sentinel, an APIError, or success.
struct Want {
  Want() = default;
  Want(const base::Error* s) : sentinel(s) {}  // NOLINT: implicit on purpose, for the tables
  Want(std::nullptr_t, int st, std::string m) : status(st), message(std::move(m)) {}
  const base::Error* sentinel = nullptr;
  int status = 0;
  std::string message;
};

void ExpectOutcome(const base::Error& e, const Want& w, const std::string& name) {
  if (w.sentinel) {
    EXPECT_TRUE(base::Is(e, *w.sentinel)) << name << ": " << e.text();
    EXPECT_EQ(e.text(), w.sentinel->text()) << name;
  } else if (w.status) {
    auto a = AsAPIError(e);
    ASSERT_TRUE(a) << name << ": " << e.text();
    EXPECT_EQ(a->status, w.status) << name;
    EXPECT_EQ(a->message, w.message) << name;
    EXPECT_EQ(e.text(), w.message) << name;
  } else {
    EXPECT_FALSE(e) << name << ": " << e.text();
  }
}

TEST_F(ClientTest, StatusAndEnvelopeMapping) {
  Client c = NewClient();
  std::string long500(500, 'm');
  struct Case {
    const char* name;
    int status;
    std::string body;
    Want want;
  } cases[] = {
      {"401", 401, "{}", {&ErrServerLoginRequired}},
      {"403 html", 403, "<html>no</html>", {&ErrServerLoginRequired}},
      {"200 credentials detail", 200, R"({"detail": "Authentication credentials were not provided."})",
       {&ErrServerLoginRequired}},
      {"400 without envelope", 400, "<html>bad</html>", {nullptr, 400, "Bad request"}},
      {"400 with members", 400, R"({"message": "Invalid data", "error": {"uuid": ["x"], "device_name": ["y"]}})",
       {nullptr, 400, "Invalid data (device_name, uuid)"}},
      {"400 error list", 400, R"({"message": "Invalid data", "error": ["uuid"]})", {nullptr, 400, "Invalid data"}},
      {"400 empty message", 400, R"({"message": "", "error": {"a": 1}})", {nullptr, 400, "Bad request (a)"}},
      {"400 long message", 400, R"({"message": ")" + long500 + R"("})", {nullptr, 400, std::string(300, 'm')}},
      {"200 not json", 200, "<html>ok</html>", {&ErrInvalidResponse}},
      {"502 html", 502, "<html>gateway</html>", {nullptr, 502, "server returned HTTP 502"}},
      {"404 envelope", 404, R"({"message": "nope"})", {nullptr, 404, "server returned HTTP 404"}},
      {"302 not followed", 302, "", {nullptr, 302, "server returned HTTP 302"}},
      {"success false", 200, R"({"success": false, "message": ""})", {nullptr, 200, "request failed"}},
      {"success false message", 201, R"({"success": false, "message": "Device limit reached"})",
       {nullptr, 200, "Device limit reached"}},
      {"success absent", 200, R"({"data": {}})", {}},
      {"success null", 200, R"({"success": null})", {}},
  };
  for (const auto& tc : cases) {
    Reply(tc.status, tc.body);
    ExpectOutcome(c.Logout(Bg(), "tok", "r"), tc.want, tc.name);
  }
}

TEST_F(ClientTest, OperationReplies) {
  Client c = NewClient();
  // Sign-in with "success" absent.
  Reply(200, R"({"data": {"user": {"username": "ann", "reset_password_required": true}, "auth_token": "at",
                 "refresh_token": "rt"}})");
  auto l = c.Login(Bg(), "ann", "d", "0.0.0.0");
  ASSERT_TRUE(l) << l.error().text();
  EXPECT_EQ(l->username, "ann");
  EXPECT_TRUE(l->resetRequired);
  EXPECT_EQ(l->authToken, "at");
  EXPECT_EQ(l->refreshToken, "rt");
  Reply(200, R"({"success": false, "message": ""})");
  ExpectOutcome(c.Login(Bg(), "ann", "d", "0.0.0.0").error(), {nullptr, 200, "request failed"}, "login failed");
  Reply(200, R"({"success": true, "data": {"auth_token": null}})");
  ExpectOutcome(c.LoginSSO(Bg(), "entra", "a.b.c").error(), {&ErrInvalidLoginResponse}, "no auth token");
  Reply(200, R"({"success": true})");
  ExpectOutcome(c.Login(Bg(), "a", "d", "ip").error(), {&ErrInvalidLoginResponse}, "no data");

  // The gateway reply is returned whatever "success" says; only its shape is checked.
  Reply(200, R"({"success": false, "message": "no gateway", "data": null})");
  auto g = c.Gateways(Bg(), "tok", {});
  ASSERT_TRUE(g) << g.error().text();
  EXPECT_FALSE(g->success);
  EXPECT_EQ(g->message, "no gateway");
  Reply(200, R"({"data": {"vpn_gateways": "none"}})");
  ExpectOutcome(c.Gateways(Bg(), "tok", {}).error(), {&ErrInvalidResponse}, "bad gateways");

  // Profile: the inner record with the outer devices.
  Reply(200, R"({"data": {"devices": [{"id": 4, "name": "laptop"}], "user": {"username": "ann", "devices": []}}})");
  auto p = c.Profile(Bg(), "tok");
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->username, "ann");
  ASSERT_TRUE(p->devices);
  ASSERT_EQ(p->devices->size(), 1u);
  EXPECT_EQ((*p->devices)[0].name, "laptop");
  Reply(200, R"({"success": true})");
  ExpectOutcome(c.Profile(Bg(), "tok").error(), {&ErrInvalidProfileResponse}, "profile without data");

  // Content: attachments made absolute, next page, Text members.
  Reply(200, R"({"data": {"count": 12, "next": "https://localhost/api/x/?page=3", "content_obj": [
      {"id": 1, "file_name": "a b.pdf", "attachment": "media/a b.pdf", "file_size": 1024, "created_at": "2024"},
      {"id": 2, "attachment": "ftp://files/x"},
      {"id": 3, "attachment": "https://cdn.example.org/f.pdf"}]}})");
  auto ct = c.Content(Bg(), "tok", 2);
  ASSERT_TRUE(ct) << ct.error().text();
  EXPECT_EQ(ct->count, 12);
  EXPECT_EQ(ct->nextPage, 3);
  ASSERT_EQ(ct->items.size(), 3u);
  EXPECT_EQ(ct->items[0].attachment, base_ + "/media/a%20b.pdf");
  EXPECT_EQ(ct->items[0].fileSize, "1024");
  EXPECT_EQ(ct->items[1].attachment, "");
  EXPECT_EQ(ct->items[2].attachment, "https://cdn.example.org/f.pdf");
  ct = c.Content(Bg(), "tok", 3);
  ASSERT_TRUE(ct);
  EXPECT_EQ(ct->nextPage, 0);  // a link to the same page ends the paging

  Reply(200, R"({"data": null})");
  auto np = c.Notifications(Bg(), "tok", 1, "u");
  ASSERT_TRUE(np) << np.error().text();
  EXPECT_EQ(np->count, 0);
  EXPECT_EQ(np->nextPage, 0);
  EXPECT_TRUE(np->items.empty());
  Reply(200, R"({"data": "nonsense"})");
  ExpectOutcome(c.Notifications(Bg(), "tok", 1, "u").error(), {&ErrInvalidResponse}, "bad page");
}

TEST_F(ClientTest, NoRequestIsMadeForRefusedArguments) {
  Client c = NewClient();
  Reply(200, "{}");
  for (int64_t page : {0, -1, 10001}) {
    auto r = c.Content(Bg(), "tok", page);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), ErrPageOutOfRange));
    auto n = c.Notifications(Bg(), "tok", page, "u");
    ASSERT_FALSE(n);
    EXPECT_TRUE(base::Is(n.error(), ErrPageOutOfRange));
  }
  auto sso = c.LoginSSO(Bg(), "github", "a.b.c");
  ASSERT_FALSE(sso);
  EXPECT_EQ(sso.error().text(), "unknown sign-in provider");
  // A token holding a line break (say, one taken from a server reply) is never sent.
  for (std::string token : {std::string("tok\r\nX-Injected: 1"), std::string("tok\0x", 5), std::string("tok\x1b")}) {
    base::Error e = c.Logout(Bg(), token, "r");
    EXPECT_TRUE(base::Is(e, ErrBuildRequest)) << e.text();
    EXPECT_EQ(e.text(), "build request");
  }
  EXPECT_TRUE(seen().empty());
  // A base address the HTTP layer cannot use.
  Client bad("https://bad host", c.HTTP());
  base::Error e = bad.Logout(Bg(), "tok", "r");
  EXPECT_TRUE(base::Is(e, ErrBuildRequest)) << e.text();
}

TEST_F(ClientTest, BodyCap) {
  Client c = NewClient();
  std::string prefix = R"({"data": ")", suffix = R"("})";
  std::string exact = prefix + std::string(kMaxBody - prefix.size() - suffix.size(), 'x') + suffix;
  ASSERT_EQ(exact.size(), kMaxBody);
  Reply(200, exact);
  EXPECT_FALSE(c.Logout(Bg(), "tok", "r"));
  std::string over = prefix + std::string(kMaxBody + 1 - prefix.size() - suffix.size(), 'x') + suffix;
  Reply(200, over);
  ExpectOutcome(c.Logout(Bg(), "tok", "r"), {&ErrResponseTooLarge}, "one byte over");
}

TEST_F(ClientTest, RedirectPolicy) {
  Client c = NewClient();
  int port = server_->port();
  std::mutex startMu;
  std::string start;
  // The operation's path redirects to start; /hop/N redirects to /hop/N-1 (relative and absolute by turns)
  // until /hop/0, which answers.
  ReplyWith([&, port](const httplib::Request& req, httplib::Response& res) {
    std::string p = req.path;
    std::string loc;
    if (p.starts_with("/hop/")) {
      int n = std::stoi(p.substr(5));
      if (n == 0) {
        res.set_content(R"({"success": true})", "application/json");
        return;
      }
      loc = n % 2 ? "/hop/" + std::to_string(n - 1)
                  : "https://localhost:" + std::to_string(port) + "/hop/" + std::to_string(n - 1);
    } else if (p == "/to-http") {
      loc = "http://localhost:" + std::to_string(port) + "/hop/0";
    } else if (p == "/to-other") {
      loc = "https://other.test:" + std::to_string(port) + "/hop/0";
    } else {
      std::scoped_lock lock(startMu);
      loc = start;
    }
    res.status = 307;
    res.set_header("Location", loc);
  });
  auto call = [&](const std::string& to) {
    {
      std::scoped_lock lock(startMu);
      start = to;
    }
    clearSeen();
    return c.Register(Bg(), "tok", {});
  };
  EXPECT_FALSE(call("../../../hop/3"));  // four redirects are followed, relative and absolute
  EXPECT_EQ(seen().size(), 5u);
  base::Error five = call("/hop/4");
  ExpectOutcome(five, {&ErrServerRedirectRefused}, "fifth redirect");
  EXPECT_TRUE(base::Is(five, ErrTooManyRedirects));
  EXPECT_EQ(seen().size(), 5u);  // the sixth request is never made
  for (const char* p : {"/to-http", "/to-other"}) {
    base::Error e = call(p);
    ExpectOutcome(e, {&ErrServerRedirectRefused}, p);
    EXPECT_TRUE(base::Is(e, ErrRedirectRefused)) << p;
    EXPECT_EQ(seen().size(), 2u) << p;  // the refused hop is never requested
  }
}

TEST_F(ClientTest, TransportFailures) {
  int closed;
  {
    httptest::RawServer gone([](int, httptest::RawServer&) {});
    closed = gone.port();
  }
  // A server whose name holds the word "redirect" is still just unreachable.
  {
    Deps d = TestDeps();
    d.resolve = {"redirect.test:" + std::to_string(closed) + ":127.0.0.1"};
    Client c = NewWithProxy("https://redirect.test:" + std::to_string(closed), "", d);
    ExpectOutcome(c.Logout(Bg(), "tok", "r"), {&ErrUnreachable}, "redirect in the name");
  }
  // A certificate the system store does not trust.
  {
    Deps d = TestDeps();
    d.extraCAFile.clear();
    Client c = NewWithProxy(base_, "", d);
    base::Error e = c.Logout(Bg(), "tok", "r");
    ExpectOutcome(e, {&ErrUnreachable}, "untrusted certificate");
    EXPECT_TRUE(base::Is(e, http::ErrTLS));
  }
  // Limits, made short.
  ReplyWith([](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(1500ms);
    res.set_content("{}", "application/json");
  });
  {
    Deps d = TestDeps();
    d.limits = {300ms, 300ms, 400ms};
    Client c = NewWithProxy(base_, "", d);
    base::Error e = c.Logout(Bg(), "tok", "r");
    ExpectOutcome(e, {&ErrTimedOut}, "whole-request limit");
    httptest::RawServer mute([](int fd, httptest::RawServer& rs) {
      char b[256];
      while (!rs.stopping()) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) > 0 && read(fd, b, sizeof b) <= 0) return;
      }
    });
    Client m = NewWithProxy("https://localhost:" + std::to_string(mute.port()), "", d);
    ExpectOutcome(m.Logout(Bg(), "tok", "r"), {&ErrTimedOut}, "tls handshake limit");
  }
  // The caller's own context: its error comes back unchanged.
  {
    Client c = NewClient();
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 300ms);
    base::Error e = c.Logout(ctx, "tok", "r");
    cancel();
    EXPECT_TRUE(base::Is(e, base::ErrDeadlineExceeded)) << e.text();
    EXPECT_EQ(e.text(), "context deadline exceeded");
    auto [cctx, ccancel] = base::WithCancel(base::Context::Background());
    std::thread t([cancel = ccancel] {
      std::this_thread::sleep_for(200ms);
      cancel();
    });
    e = c.Logout(cctx, "tok", "r");
    t.join();
    EXPECT_TRUE(base::Is(e, base::ErrCanceled)) << e.text();
  }
  // A body cut short.
  {
    httptest::RawServer partial([](int fd, httptest::RawServer&) {
      httptest::ReadHttpRequest(fd);
      httptest::SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n{\"data\":");
    });
    Client c("http://127.0.0.1:" + std::to_string(partial.port()));
    ExpectOutcome(c.Logout(Bg(), "tok", "r"), {&ErrReadResponse}, "short body");
  }
}

TEST_F(ClientTest, ThroughProxy) {
  httptest::ConnectProxy proxy;
  Reply(200, R"({"success": true})");
  Client c = NewClient("http://user:secret@127.0.0.1:" + std::to_string(proxy.port()));
  EXPECT_FALSE(c.Logout(Bg(), "tok", "r"));
  auto heads = proxy.heads();
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_TRUE(heads[0].starts_with("CONNECT localhost:" + std::to_string(server_->port()) + " ")) << heads[0];
  EXPECT_NE(heads[0].find("Proxy-Authorization: Basic dXNlcjpzZWNyZXQ="), std::string::npos);
  EXPECT_EQ(seen().size(), 1u);
}

}  // namespace
}  // namespace tessolink::api
