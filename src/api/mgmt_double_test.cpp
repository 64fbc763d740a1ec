// The client against the management-server double (tl-mgmt-server), over HTTPS on loopback.
#include <filesystem>

#include <gtest/gtest.h>

#include "api/api.h"
#include "http/testutil.h"
#include "testmgmt.h"

namespace tessolink::api {
namespace {

using namespace std::chrono_literals;

// Runs the API client through real requests, with the JSON below as the double's whole starting
// state. The fixture starts one double per test, trusts its CA and reaches it by two routes: the
// client under test speaks HTTPS, while faults are queued over plain HTTP. One test walks an
// account from sign-in to logout, each step relying on the server state left by the earlier ones;
// the other queues a fault and then checks which error a logout call reports.
const char* kScenario = R"({
  "page_size": 2,
  "content": [
    {"id": 1, "created_at": "2026-12-01T09:00:00Z", "file_name": "Welcome.pdf", "attachment": "media/wel come.pdf", "file_size": 12},
    {"id": 2, "attachment": "https://docs.example.org/g.pdf"},
    {"id": 3, "attachment": "ftp://x/y"}
  ],
  "notifications": [
    {"id": 1, "announcement_id": 11, "announcement_type": "info", "title": 5, "message": "m", "created_at": "t"}
  ],
  "users": [
    {"username": "ann", "password": "ann-pw", "profile": {"email": "ann@example.org"},
     "gateways": {"device_internal_ip": "10.77.0.2", "DNS": "10.77.0.1",
                  "awg": {"s1": 0, "h1": 1, "public_key": "", "dns": ""},
                  "vpn_gateways": [{"server_name": "gw", "server_public_key": "k", "server_uri": "192.0.2.1:51820", "allowed_ips": "0.0.0.0/0"}]}}
  ]
})";

// GoogleTest builds a new fixture for each test, so a changed password or a leftover fault stays
// with the double of the test that caused it.
class DoubleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip or a failed assertion in SetUp keeps the test body from running, so the bodies can
    // rely on the ports and the CA file being set.
    if (!std::filesystem::exists(testmgmt::Program())) GTEST_SKIP() << "tl-mgmt-server not built";
    ASSERT_TRUE(double_.Start(dir_.path(), kScenario));
    caFile_ = double_.CA();
    httpsPort_ = double_.HTTPSPort();
    httpPort_ = double_.HTTPPort();
    base_ = "https://127.0.0.1:" + std::to_string(httpsPort_);
  }

  Client NewClient() const {
    Deps d;
    d.extraCAFile = caFile_;
    return NewWithProxy(base_, "", d);
  }
  // Queues faults through the double's control interface (plain HTTP listener).
  void Faults(const std::string& json) {
    http::Client hc;
    auto r = hc.Do(base::Context::Background(),
                   {"POST", "http://127.0.0.1:" + std::to_string(httpPort_) + "/__control/faults",
                    {{"X-Mgmt-Control", "1"}, {"Content-Type", "application/json"}}, json});
    // ASSERT_TRUE returns only from this helper: the test is marked failed, but its body carries
    // on.
    ASSERT_TRUE(r && r->status == 200) << (r ? r->body : r.error().text());
  }

  // Declared before double_ and so destroyed after it: the directory outlives the double that was
  // started in it.
  httptest::TempDir dir_;
  testmgmt::Double double_;
  std::string caFile_, base_;
  int httpsPort_ = 0, httpPort_ = 0;
};

TEST_F(DoubleTest, AccountRoundTrip) {
  const auto& bg = base::Context::Background();
  Client c = NewClient();

  auto bad = c.Login(bg, "ann", HashPassword("wrong"), "0.0.0.0");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(base::Is(bad.error(), ErrServerLoginRequired)) << bad.error().text();
  // The typed password itself is refused: only the digest signs in.
  EXPECT_FALSE(c.Login(bg, "ann", "ann-pw", "0.0.0.0"));

  auto l = c.Login(bg, "ann", HashPassword("ann-pw"), "0.0.0.0");
  ASSERT_TRUE(l) << l.error().text();
  EXPECT_EQ(l->username, "ann");
  ASSERT_FALSE(l->authToken.empty());
  const std::string tok = l->authToken;

  // Calls that return a base::Error are true on failure, so ASSERT_FALSE means success here. The
  // uuid must match the one in the Gateways call below, which supplies the public key that the
  // profile later shows for this device.
  ASSERT_FALSE(c.Register(bg, tok, {"host1", "host1", "Linux", "Debian", "tesso_link", "uuid-1"}));
  auto g = c.Gateways(bg, tok, {"pubkey", "0.0.0.0", "uuid-1"});
  ASSERT_TRUE(g) << g.error().text();
  EXPECT_TRUE(g->success);
  EXPECT_EQ(g->data.DeviceInternalIP, "10.77.0.2");
  ASSERT_TRUE(g->data.Awg);
  // The scenario gives s1 as 0 and leaves s2 out: a zero that was sent must stay distinct from an
  // absent value.
  EXPECT_EQ(g->data.Awg->S1, 0);
  EXPECT_FALSE(g->data.Awg->S2);
  ASSERT_EQ(g->data.VpnGateways.size(), 1u);

  auto p = c.Profile(bg, tok);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->email, "ann@example.org");
  ASSERT_TRUE(p->devices);
  ASSERT_EQ(p->devices->size(), 1u);
  EXPECT_EQ((*p->devices)[0].uuid, "uuid-1");
  EXPECT_EQ((*p->devices)[0].devicePublicKey, "pubkey");

  auto c1 = c.Content(bg, tok, 1);
  ASSERT_TRUE(c1) << c1.error().text();
  EXPECT_EQ(c1->count, 3);
  // Three items at two per page: page 1 links to page 2, which is after it and so accepted; page 2
  // holds the last item and yields 0, meaning no further page.
  EXPECT_EQ(c1->nextPage, 2);
  ASSERT_EQ(c1->items.size(), 2u);
  EXPECT_EQ(c1->items[0].attachment, base_ + "/media/wel%20come.pdf");
  EXPECT_EQ(c1->items[0].fileSize, "12");
  EXPECT_EQ(c1->items[1].attachment, "https://docs.example.org/g.pdf");
  auto c2 = c.Content(bg, tok, 2);
  ASSERT_TRUE(c2) << c2.error().text();
  EXPECT_EQ(c2->nextPage, 0);
  ASSERT_EQ(c2->items.size(), 1u);
  // An ftp address resolves to empty text, but the item itself stays in the list.
  EXPECT_EQ(c2->items[0].attachment, "");
  auto c3 = c.Content(bg, tok, 3);  // past the end: the double answers 404
  ASSERT_FALSE(c3);
  ASSERT_TRUE(AsAPIError(c3.error()));
  EXPECT_EQ(AsAPIError(c3.error())->status, 404);

  auto n = c.Notifications(bg, tok, 1, "uuid 1");
  ASSERT_TRUE(n) << n.error().text();
  ASSERT_EQ(n->items.size(), 1u);
  // The scenario's title is the number 5; text members take a number as its literal.
  EXPECT_EQ(n->items[0].title, "5");

  ASSERT_FALSE(c.ChangePassword(bg, tok, HashPassword("ann-pw"), HashPassword("new-pw")));
  // The first change already replaced ann-pw, so giving it again as the old password must fail.
  // The name in parentheses is the member of the reply's error object, appended to the message.
  auto wrongOld = c.ChangePassword(bg, tok, HashPassword("ann-pw"), HashPassword("x"));
  ASSERT_TRUE(AsAPIError(wrongOld)) << wrongOld.text();
  EXPECT_EQ(AsAPIError(wrongOld)->status, 400);
  EXPECT_EQ(wrongOld.text(), "Old password is incorrect. (old_password)");
  EXPECT_TRUE(c.Login(bg, "ann", HashPassword("new-pw"), "0.0.0.0"));

  // The token from before the password change still works here; only after this logout is it
  // refused.
  ASSERT_FALSE(c.Logout(bg, tok, l->refreshToken));
  auto after = c.Profile(bg, tok);
  ASSERT_FALSE(after);
  EXPECT_TRUE(base::Is(after.error(), ErrServerLoginRequired));
  auto none = c.Profile(bg, "");
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), ErrServerLoginRequired));  // "credentials were not provided"
}

TEST_F(DoubleTest, Faults) {
  const auto& bg = base::Context::Background();
  Client c = NewClient();
  std::string https = "https://127.0.0.1:" + std::to_string(httpsPort_);
  std::string plain = "http://127.0.0.1:" + std::to_string(httpPort_);
  // The faults are one JSON object or a list of them. A fault is used up by one request, which is
  // why the redirect chain can end at the logout path again and get the real reply.
  struct Case {
    const char* name;
    std::string faults;
    const base::Error* want;  // null: success
  } cases[] = {
      // Redirects on the same server are followed (the real reply then refuses the missing token).
      {"same-server redirects",
       R"([{"path": "/api/users/logout/", "status": 308, "redirect": "/hop/1"},
           {"path": "/hop/1", "status": 307, "redirect": ")" + https + R"(/api/users/logout/"}])",
       &ErrServerLoginRequired},
      {"to plain http", R"({"path": "/api/users/logout/", "redirect": ")" + plain + R"(/api/users/logout/"})",
       &ErrServerRedirectRefused},
      {"one byte over 4 MiB", R"({"path": "/api/users/logout/", "json": {"success": true}, "pad_to": 4194305})",
       &ErrResponseTooLarge},
      {"exactly 4 MiB", R"({"path": "/api/users/logout/", "json": {"success": true}, "pad_to": 4194304})", nullptr},
      {"cut short", R"({"path": "/api/users/logout/", "truncate_at": 5})", &ErrReadResponse},
      {"dropped", R"({"path": "/api/users/logout/", "drop": true})", &ErrUnreachable},
  };
  for (const auto& tc : cases) {
    Faults(tc.faults);
    // With empty tokens the real reply would be a refusal, so the success expected at exactly 4
    // MiB (4 * 1024 * 1024 = 4194304 bytes) can only come from the queued reply.
    base::Error e = c.Logout(bg, "", "");
    if (tc.want) {
      EXPECT_TRUE(base::Is(e, *tc.want)) << tc.name << ": " << e.text();
      // Equal text also shows that no further detail was added to the error on its way up.
      EXPECT_EQ(e.text(), tc.want->text()) << tc.name;
    } else {
      EXPECT_FALSE(e) << tc.name << ": " << e.text();
    }
  }
  Faults(R"({"path": "/api/users/logout/", "status": 502, "body": "<html>bad</html>", "content_type": "text/html"})");
  // The body is HTML rather than a JSON envelope, so the message falls back to the status and
  // shows nothing of the body.
  EXPECT_EQ(c.Logout(bg, "", "").text(), "server returned HTTP 502");
}

}  // namespace
}  // namespace tessolink::api
