// The pure parts: address rules, envelope and reply decoding, message cutting, the password digest.
#include <gtest/gtest.h>

#include "api/api.h"
#include "api/decode.h"
#include "api/url.h"
#include "base/alloc_testutil.h"

namespace tessolink::api {
namespace {

// want: the address, or "!" and the error text.
void ExpectAddress(const base::Result<std::string>& r, const std::string& in, const std::string& want) {
  if (want.starts_with("!")) {
    if (r) {
      ADD_FAILURE() << in << " gave " << *r;
      return;
    }
    EXPECT_EQ(r.error().text(), want.substr(1)) << in;
  } else {
    if (!r) {
      ADD_FAILURE() << in << ": " << r.error().text();
      return;
    }
    EXPECT_EQ(*r, want) << in;
  }
}

TEST(NormalizeBaseURL, Table) {
  struct Case {
    std::string in;
    bool allowHTTP;
    std::string want;  // result, or "!" + error text
  } cases[] = {
      {"  VPN.Example.COM/ ", false, "https://vpn.example.com"},
      {"vpn.example.com", false, "https://vpn.example.com"},
      {"https://vpn.example.com:443", false, "https://vpn.example.com:443"},
      {"HTTPS://Vpn.Example.com:8443///", false, "https://vpn.example.com:8443"},
      {"http://127.0.0.1:8080", true, "http://127.0.0.1:8080"},
      {"https://[::1]:8443", false, "https://[::1]:8443"},
      {"", false, "!empty server address"},
      {"   ", false, "!empty server address"},
      {"https://", false, "!missing host"},
      {"https:///", false, "!missing host"},
      {"https://:443", false, "!missing host"},
      {"vpn.example.com/path", false, "!path not allowed"},
      {"https://vpn.example.com/a/b/", false, "!path not allowed"},
      {"https://vpn.example.com:", false, "!empty port"},
      {"https://vpn.example.com:70000", false, "!port must be 1..65535"},
      {"https://vpn.example.com:0", false, "!port must be 1..65535"},
      {"https://vpn.example.com:000443", false, "https://vpn.example.com:000443"},  // still port 443
      {"https://vpn.example.com:0000000000000000000443", false, "https://vpn.example.com:0000000000000000000443"},
      {"https://vpn.example.com:00000", false, "!port must be 1..65535"},
      {"https://vpn.example.com:0065536", false, "!port must be 1..65535"},
      {"https://vpn.example.com:12ab", false, "!invalid server address"},
      {"http://vpn.example.com", false, "!http is not allowed"},
      {"ftp://vpn.example.com", false, "!unsupported scheme"},
      {"ftp://vpn.example.com", true, "!unsupported scheme"},
      {"https://user@vpn.example.com", false, "!credentials in address not allowed"},
      {"https://user:pw@vpn.example.com", false, "!credentials in address not allowed"},
      {"https://vpn.example.com#", false, "!query or fragment not allowed"},
      {"https://vpn.example.com#x", false, "!query or fragment not allowed"},
      {"https://vpn.example.com?", false, "!query or fragment not allowed"},
      {"https://vpn.example.com?a=1", false, "!query or fragment not allowed"},
      {"https://vpn exa.com", false, "!invalid server address"},
      {"https://vpn.example.com\n", false, "https://vpn.example.com"},  // trimmed
      {"https://vpn\x01.com", false, "!invalid server address"},
      {"://vpn.example.com", false, "!invalid server address"},
  };
  for (const auto& tc : cases) ExpectAddress(NormalizeBaseURL(tc.in, tc.allowHTTP), tc.in, tc.want);
}

TEST(ParseProxy, Table) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"http://proxy.local:3128", "http://proxy.local:3128"},
      {" HTTP://Proxy.Local:3128/ ", "http://Proxy.Local:3128"},
      {"http://user:p%40ss@proxy.local:3128/", "http://user:p%40ss@proxy.local:3128"},
      {"https://proxy.local", "https://proxy.local"},
      {"socks5://proxy.local:1080", "!proxy address must start with http:// or https://"},
      {"proxy.local:3128", "!proxy address must start with http:// or https://"},
      {"http://:3128", "!proxy address has no host"},
      {"http://proxy.local:3128/path", "!proxy address must not have a path, query or fragment"},
      {"http://proxy.local:3128?", "!proxy address must not have a path, query or fragment"},
      {"http://proxy.local:3128?a=b", "!proxy address must not have a path, query or fragment"},
      {"http://proxy.local:3128#frag", "!proxy address must not have a path, query or fragment"},
      {"http:opaque", "!proxy address has no host"},
      {"http://proxy.local:", "!proxy port must be 1..65535"},
      {"http://proxy.local:0", "!proxy port must be 1..65535"},
      {"http://proxy.local:65536", "!proxy port must be 1..65535"},
      {"http://proxy.local:65535", "http://proxy.local:65535"},
      {"http://proxy.local:003128", "http://proxy.local:003128"},
      {"http://proxy .local", "!invalid proxy address"},
      {"%zz", "!invalid proxy address"},
  };
  for (const auto& tc : cases) ExpectAddress(ParseProxy(tc.in), tc.in, tc.want);
}

TEST(checkRedirect, Table) {
  auto req = [](std::string u) { return http::Request{"GET", std::move(u), {}, ""}; };
  std::vector<http::Request> one = {req("https://vpn.example.com:8443/api/x")};
  struct Case {
    std::string next;
    size_t hops;  // requests made so far
    const base::Error* want;
  } cases[] = {
      {"https://vpn.example.com:8443/elsewhere", 1, nullptr},
      {"https://vpn.example.com:8443/elsewhere", 4, nullptr},
      {"https://vpn.example.com:8443/elsewhere", 5, &ErrTooManyRedirects},
      {"http://vpn.example.com:8443/x", 1, &ErrRedirectRefused},
      {"https://other.example.com:8443/x", 1, &ErrRedirectRefused},
      {"https://vpn.example.com/x", 1, &ErrRedirectRefused},  // the port is part of the host
      {"https://VPN.example.com:8443/x", 1, &ErrRedirectRefused},  // compared as written
  };
  for (const auto& tc : cases) {
    std::vector<http::Request> via(tc.hops, one[0]);
    base::Error e = checkRedirect(req(tc.next), via);
    if (!tc.want) {
      EXPECT_FALSE(e) << tc.next << " " << tc.hops << ": " << e.text();
    } else {
      EXPECT_TRUE(base::Is(e, *tc.want)) << tc.next << " " << tc.hops << ": " << e.text();
    }
  }
}

TEST(HashPassword, Digest) {
  EXPECT_EQ(HashPassword(""),
            "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f63b931bd"
            "47417a81a538327af927da3e");
  EXPECT_EQ(HashPassword("abc"),
            "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423"
            "643ce80e2a9ac94fa54ca49f");
  EXPECT_NE(HashPassword(" abc"), HashPassword("abc"));  // nothing trimmed
}

TEST(CutMessage, NeverSplitsACharacter) {
  std::string ascii(500, 'a');
  EXPECT_EQ(CutMessage(ascii).size(), 300u);
  EXPECT_EQ(CutMessage("short"), "short");
  // "é" is two bytes: 299 ASCII bytes then "é" would put the cut inside it.
  std::string s = std::string(299, 'a') + "\xc3\xa9" + "tail";
  EXPECT_EQ(CutMessage(s), std::string(299, 'a'));
  // A four-byte character straddling the limit.
  std::string emoji = std::string(298, 'a') + "\xf0\x9f\x98\x80" + "x";
  EXPECT_EQ(CutMessage(emoji), std::string(298, 'a'));
  std::string exact = std::string(298, 'a') + "\xc3\xa9" + "x";
  EXPECT_EQ(CutMessage(exact), std::string(298, 'a') + "\xc3\xa9");
}

TEST(APIError, CarriesStatusAndMessage) {
  base::Error e = MakeAPIError(400, "Invalid data (uuid)");
  EXPECT_EQ(e.text(), "Invalid data (uuid)");
  EXPECT_TRUE(base::Is(e, ErrAPI));
  auto a = AsAPIError(base::Wrap(e, "register"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 400);
  EXPECT_EQ(a->message, "Invalid data (uuid)");
  EXPECT_FALSE(AsAPIError(base::New("400")));
  EXPECT_FALSE(AsAPIError(ErrServerLoginRequired));
}

TEST(Envelope, Decoding) {
  auto e = decode::DecodeEnvelope(R"({"Success": false, "MESSAGE": "no", "detail": "d", "data": {"a": 1.50},
                                      "error": null, "extra": [1]} trailing)");
  ASSERT_TRUE(e) << e.error().text();
  ASSERT_TRUE(e->success);
  EXPECT_FALSE(*e->success);
  EXPECT_EQ(e->message, "no");
  EXPECT_EQ(e->detail, "d");
  ASSERT_TRUE(e->data);
  EXPECT_EQ(*e->data, R"({"a": 1.50})");
  ASSERT_TRUE(e->error);
  EXPECT_EQ(*e->error, "null");

  auto absent = decode::DecodeEnvelope("{}");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->success);  // absent is not false
  EXPECT_FALSE(absent->data);
  EXPECT_TRUE(decode::DecodeEnvelope("null"));
  for (const char* bad : {"", "<html>", "[1]", "\"s\"", R"({"success": "yes"})", R"({"message": 5})", "{",
                          R"({"success": "yes", "success": true})", R"({"message": 5, "Message": "m"})"})
    EXPECT_FALSE(decode::DecodeEnvelope(bad)) << bad;
  EXPECT_FALSE(decode::DecodeEnvelope(std::string("{\"message\": \"a\0b\"}", 18)));
  // Only the first value is read; what follows it, a NUL included, is not looked at.
  auto nul = decode::DecodeEnvelope(std::string("{\"success\": false, \"message\": \"no\"}\0{\"success\": true}", 43));
  ASSERT_TRUE(nul) << nul.error().text();
  EXPECT_FALSE(nul->success.value_or(true));
  EXPECT_EQ(nul->message, "no");
  // What nobody reads is only checked for its grammar; a lone surrogate in what is read is U+FFFD.
  auto lone = decode::DecodeEnvelope(R"({"message": "cut \ud83d", "x": "\ud800", "y": 1e400, "data": "\udc00"})");
  ASSERT_TRUE(lone) << lone.error().text();
  EXPECT_EQ(lone->message, "cut \xEF\xBF\xBD");
  EXPECT_EQ(*lone->data, R"("\udc00")");
}

TEST(Envelope, ErrorMemberNames) {
  EXPECT_EQ(decode::ErrorMemberNames(R"({"uuid": ["bad"], "device_name": "x", "Z": 1})"), " (Z, device_name, uuid)");
  EXPECT_EQ(decode::ErrorMemberNames(R"({"b": 1, "a": 2, "b": 3, "A": 4})"), " (A, a, b)");
  EXPECT_EQ(decode::ErrorMemberNames(R"({})"), "");
  EXPECT_EQ(decode::ErrorMemberNames(R"(["uuid"])"), "");
  EXPECT_EQ(decode::ErrorMemberNames(R"("text")"), "");
  EXPECT_EQ(decode::ErrorMemberNames(std::nullopt), "");
}

TEST(Decode, Login) {
  auto ok = decode::DecodeLogin(
      std::string(R"({"user": {"username": "ann", "reset_password_required": true}, "auth_token": "a", "refresh_token": ""})"));
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->username, "ann");
  EXPECT_TRUE(ok->resetRequired);
  EXPECT_EQ(ok->authToken, "a");
  EXPECT_EQ(ok->refreshToken, "");
  for (std::optional<std::string> bad : std::initializer_list<std::optional<std::string>>{
           std::nullopt, "null", R"({"auth_token": null})", R"({"auth_token": ""})", R"({"auth_token": 5})",
           R"({"auth_token": "a", "user": "ann"})", R"({"auth_token": "a", "user": {"reset_password_required": "no"}})",
           "[]"}) {
    auto r = decode::DecodeLogin(bad);
    ASSERT_FALSE(r) << bad.value_or("(absent)");
    EXPECT_TRUE(base::Is(r.error(), ErrInvalidLoginResponse));
  }
}

TEST(Decode, Profile) {
  auto both = decode::DecodeProfile(std::string(R"({
      "username": "outer", "devices": [{"id": 1, "name": "top", "created_at": 1700000000, "is_active": true}],
      "user": {"username": "inner", "email": "e@x", "group_name": "g", "devices": []}})"));
  ASSERT_TRUE(both) << both.error().text();
  EXPECT_EQ(both->username, "inner");
  EXPECT_EQ(both->email, "e@x");
  ASSERT_TRUE(both->devices);
  ASSERT_EQ(both->devices->size(), 1u);
  EXPECT_EQ((*both->devices)[0].name, "top");
  EXPECT_EQ((*both->devices)[0].createdAt, "1700000000");
  EXPECT_TRUE((*both->devices)[0].isActive);

  auto inner = decode::DecodeProfile(std::string(
      R"({"devices": [{"id": 1}], "user": {"username": "u", "devices": [{"id": 2, "enrollment_type": true}, {"id": 3}]}})"));
  ASSERT_TRUE(inner);
  ASSERT_EQ(inner->devices->size(), 2u);
  EXPECT_EQ((*inner->devices)[0].id, 2);
  EXPECT_EQ((*inner->devices)[0].enrollmentType, "true");

  auto outer = decode::DecodeProfile(std::string(R"({"username": "o", "user": null, "devices": []})"));
  ASSERT_TRUE(outer);
  EXPECT_EQ(outer->username, "o");
  ASSERT_TRUE(outer->devices);  // [] stays an empty list
  EXPECT_TRUE(outer->devices->empty());

  auto none = decode::DecodeProfile(std::string(R"({"username": "o"})"));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->devices);  // null when the server sent none

  auto null = decode::DecodeProfile(std::string("null"));
  ASSERT_TRUE(null);
  EXPECT_EQ(null->username, "");

  for (std::optional<std::string> bad : std::initializer_list<std::optional<std::string>>{
           std::nullopt, R"("x")", R"({"devices": [{"id": "1"}]})", R"({"devices": [{"id": 1.5}]})",
           R"({"user": {"email": 5}})", R"({"user": []})", R"({"devices": {}})"}) {
    auto r = decode::DecodeProfile(bad);
    ASSERT_FALSE(r) << bad.value_or("(absent)");
    EXPECT_TRUE(base::Is(r.error(), ErrInvalidProfileResponse));
  }
}

TEST(Decode, Gateways) {
  auto g = decode::DecodeGateways(R"({"success": true, "message": "ok", "data": {
      "device_internal_ip": "10.0.0.2/32", "DNS": "1.1.1.1",
      "awg": {"s1": 0, "s2": null, "jc": 4, "h1": 4294967295, "public_key": "k", "dns": "9.9.9.9"},
      "vpn_gateways": [{"server_name": "a", "server_public_key": "p", "server_uri": "1.2.3.4:51820", "allowed_ips": "0.0.0.0/0"}]}})");
  ASSERT_TRUE(g) << g.error().text();
  EXPECT_TRUE(g->success);
  EXPECT_EQ(g->data.DNS, "1.1.1.1");
  ASSERT_TRUE(g->data.Awg);
  EXPECT_EQ(g->data.Awg->S1, 0);  // present zero
  EXPECT_FALSE(g->data.Awg->S2);  // null is not 0
  EXPECT_FALSE(g->data.Awg->S3);  // absent is not 0
  EXPECT_EQ(g->data.Awg->H1, 4294967295u);
  EXPECT_EQ(g->data.Awg->DNS, "9.9.9.9");
  ASSERT_EQ(g->data.VpnGateways.size(), 1u);
  EXPECT_EQ(g->data.VpnGateways[0].ServerURI, "1.2.3.4:51820");

  // What the client returns is what the normaliser takes, with nothing copied in between.
  auto full = decode::DecodeGateways(R"({"success": true, "data": {"device_internal_ip": " 10.0.0.2 ", "DNS": "",
      "awg": {"s1": 1, "s2": 2, "h1": 5, "h2": 6, "h3": 7, "h4": 8, "jc": 4, "jmin": 40, "jmax": 70,
              "public_key": "ERERERERERERERERERERERERERERERERERERERERERE=", "dns": " 9.9.9.9 "},
      "vpn_gateways": [{"server_name": "a", "server_uri": " 192.0.2.1:51820 ", "allowed_ips": "0.0.0.0/0"}]}})");
  ASSERT_TRUE(full) << full.error().text();
  auto text = awgcfg::Normalize(full->data, awgcfg::Junk{3, 50, 600});
  ASSERT_TRUE(text) << text.error().text();
  EXPECT_EQ(*text,
            R"({"DNS":"9.9.9.9","device_internal_ip":"10.0.0.2/32","vpn_gateways":[{"server_name":"a",)"
            R"("server_public_key":"ERERERERERERERERERERERERERERERERERERERERERE=","server_uri":"192.0.2.1:51820",)"
            R"("allowed_ips":"0.0.0.0/0"}],"awg":{"jc":4,"jmin":40,"jmax":70,"s1":1,"s2":2,"h1":5,"h2":6,"h3":7,)"
            R"("h4":8},"keepalive":25,"strict":true,"entries":[{"name":"a","public_key_hex":")" +
                std::string(64, '1') + R"("}]})");

  auto noSuccess = decode::DecodeGateways(R"({"data": null})");
  ASSERT_TRUE(noSuccess);
  EXPECT_FALSE(noSuccess->success);
  EXPECT_FALSE(noSuccess->data.Awg);

  for (const char* bad : {"<html>", R"({"success": 1})", R"({"data": {"awg": {"h1": -1}}})",
                          R"({"data": {"awg": {"h1": 4294967296}}})", R"({"data": {"awg": {"jc": 1.5}}})",
                          R"({"data": {"awg": {"jc": "4"}}})", R"({"data": {"vpn_gateways": [1]}})",
                          R"({"data": {"vpn_gateways": [{"server_uri": 5}]}})"}) {
    auto r = decode::DecodeGateways(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(base::Is(r.error(), ErrInvalidResponse)) << bad;
  }
}

TEST(Decode, PagesAndText) {
  const std::string base = "https://vpn.example.com:8443";
  auto n = decode::DecodeNotificationPage(std::string(R"({"count": 7, "next": "https://h/x?page=3",
      "announcements": [
        {"id": 1, "announcement_id": 9, "title": 5, "message": 1.50, "created_at": "2024-01-01", "announcement_type": true},
        {"id": 2, "announcement_id": 9, "title": {"a": 1}, "message": null, "created_at": [1]},
        null]})"),
                                          2);
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(n->count, 7);
  EXPECT_EQ(n->nextPage, 3);
  ASSERT_EQ(n->items.size(), 3u);
  EXPECT_EQ(n->items[0].title, "5");
  EXPECT_EQ(n->items[0].message, "1.50");  // the literal as written
  EXPECT_EQ(n->items[0].announcementType, "true");
  EXPECT_EQ(n->items[0].createdAt, "2024-01-01");
  EXPECT_EQ(n->items[1].title, "");
  EXPECT_EQ(n->items[1].message, "");
  EXPECT_EQ(n->items[1].createdAt, "");
  EXPECT_EQ(n->items[2].id, 0);

  for (std::optional<std::string> empty :
       std::initializer_list<std::optional<std::string>>{std::nullopt, "null", R"({"count": 3})"}) {
    auto p = decode::DecodeContentPage(empty, 1, base);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->nextPage, 0);
    EXPECT_TRUE(p->items.empty());
  }

  std::string many = R"({"count": 250, "content_obj": [)";
  for (int i = 0; i < 250; ++i) many += (i ? "," : "") + std::string(R"({"id": )") + std::to_string(i) + "}";
  many += "]}";
  auto p = decode::DecodeContentPage(many, 1, base);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->count, 250);
  ASSERT_EQ(p->items.size(), 200u);
  EXPECT_EQ(p->items[199].id, 199);

  for (const char* bad : {R"("x")", R"({"count": "3"})", R"({"count": 1.5})", R"({"content_obj": {}})",
                          R"({"content_obj": [{"id": "1"}]})", R"({"content_obj": [1]})",
                          R"({"count": "3", "count": 3})", R"({"content_obj": [{"id": 1.5, "ID": 1}]})",
                          R"({"count": 1e400})"}) {
    auto r = decode::DecodeContentPage(std::string(bad), 1, base);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(base::Is(r.error(), ErrInvalidResponse)) << bad;
  }
  // Nothing but white space may follow the data, a NUL no more than anything else.
  EXPECT_FALSE(decode::DecodeContentPage(std::string("{\"count\": 3}\0", 13), 1, base));
  EXPECT_FALSE(decode::DecodeContentPage(std::string("{\"count\": 3}\0{}", 15), 1, base));
  EXPECT_TRUE(decode::DecodeContentPage(std::string("{\"count\": 3} \r\n"), 1, base));
  // A bad item beyond the kept ones still spoils the page.
  std::string lateBad = many.substr(0, many.size() - 2) + R"(,{"id": "x"}]})";
  EXPECT_FALSE(decode::DecodeContentPage(lateBad, 1, base));
}

// A server that cuts a text in the middle of a character does not spoil its page: a lone surrogate
// reads as U+FFFD wherever a text is read, and where nothing is read it is only grammar, as is a
// number beyond the range of a double.
TEST(Decode, LoneSurrogatesAndNumbersBeyondRange) {
  const std::string r = "\xEF\xBF\xBD";
  auto n = decode::DecodeNotificationPage(
      std::string(R"({"count": 1, "skip": ["\ud800", 1e400], "announcements": [
          {"id": 1, "announcement_id": 2, "title": "Sale \ud83d", "message": "\ude00 and \ud83d\ude00",
           "extra": "\udfff", "big": -1e999}]})"),
      1);
  ASSERT_TRUE(n) << n.error().text();
  ASSERT_EQ(n->items.size(), 1u);
  EXPECT_EQ(n->items[0].title, "Sale " + r);
  EXPECT_EQ(n->items[0].message, r + " and \xF0\x9F\x98\x80");
  auto c = decode::DecodeContentPage(std::string(R"({"content_obj": [{"id": 3, "file_name": "a\udbff.pdf", "z": 1e400}]})"),
                                     1, "https://h");
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->items[0].fileName, "a" + r + ".pdf");
  // A number that a read member cannot hold still fails the reply.
  EXPECT_FALSE(decode::DecodeContentPage(std::string(R"({"content_obj": [{"id": 1e400}]})"), 1, "https://h"));
  auto p = decode::DecodeProfile(std::string(R"({"username": "\ud83du", "devices": [{"id": 1, "name": "n\udc00"}]})"));
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->username, r + "u");
  EXPECT_EQ(p->devices->at(0).name, "n" + r);
  auto g = decode::DecodeGateways(R"({"success": true, "message": "\ud800", "x": 1e400,
      "data": {"vpn_gateways": [{"server_name": "gw \ud83d", "other": "\udc00"}]}})");
  ASSERT_TRUE(g) << g.error().text();
  EXPECT_EQ(g->message, r);
  EXPECT_EQ(g->data.VpnGateways.at(0).ServerName, "gw " + r);
}

std::string Fill(std::string head, std::string_view piece, std::string_view tail, size_t size) {
  while (head.size() + piece.size() + tail.size() <= size) head += piece;
  if (head.back() == ',') head.pop_back();
  return head + std::string(tail);
}

// A reply costs a few times its size whatever its structure: members nobody reads are not built, and
// lists of records are taken one element at a time.
TEST(Decode, RepliesHoldLittleBeyondThemselves) {
  constexpr size_t kBody = 1 << 20;
  struct Case {
    const char* what;
    std::string body;
    std::function<bool(const envelope&)> decode;
  } cases[] = {
      {"ignored members", Fill(R"({"success":true,"message":"m","x":[)", "[],", "]}", kBody),
       [](const envelope& e) { return e.message == "m"; }},
      {"page of empty items", Fill(R"({"data":{"count":1,"content_obj":[)", "{},", "]}}", kBody),
       [](const envelope& e) {
         auto p = decode::DecodeContentPage(e.data, 1, "https://h");
         return p && p->items.size() == kMaxItems;
       }},
      {"item with ignored members", Fill(R"({"data":{"announcements":[{"id":1,"x":[)", R"("",)", "]}]}})", kBody),
       [](const envelope& e) {
         auto p = decode::DecodeNotificationPage(e.data, 1);
         return p && p->items.size() == 1 && p->items[0].id == 1;
       }},
      {"profile of empty devices", Fill(R"({"data":{"user":{"username":"u"},"devices":[)", "{},", "]}}", kBody),
       [](const envelope& e) {
         auto p = decode::DecodeProfile(e.data);
         return p && p->username == "u" && p->devices && p->devices->size() == kMaxItems;
       }},
      {"sign-in with ignored members", Fill(R"({"data":{"auth_token":"t","user":{"x":[)", "{},", "]}}})", kBody),
       [](const envelope& e) { return decode::DecodeLogin(e.data).has_value(); }},
      {"error of many members", Fill(R"({"message":"m","error":{)", R"("k":0,)", "}}", kBody),
       [](const envelope& e) { return decode::ErrorMemberNames(e.error) == " (k)"; }},
  };
  for (const auto& c : cases) {
    size_t peak = testutil::PeakHeapBytes([&] {
      auto env = decode::DecodeEnvelope(c.body);
      ASSERT_TRUE(env) << c.what << ": " << env.error().text();
      EXPECT_TRUE(c.decode(*env)) << c.what;
    });
    EXPECT_LT(peak, 3 * c.body.size()) << c.what;
  }

  std::string gateways = Fill(R"({"success":true,"data":{"x":[)", "[],", "]}}", kBody);
  size_t peak = testutil::PeakHeapBytes([&] { ASSERT_TRUE(decode::DecodeGateways(gateways)); });
  EXPECT_LT(peak, 3 * gateways.size());
}

// A device list is read like a page's items: every device must decode, the first kMaxItems are kept.
TEST(Decode, ProfileKeepsTheFirstDevices) {
  std::string devices = R"({"devices": [)";
  for (size_t i = 0; i < kMaxItems + 50; ++i) devices += fmt::format(R"({}{{"id": {}}})", i ? "," : "", i);
  auto p = decode::DecodeProfile(devices + "]}");
  ASSERT_TRUE(p) << p.error().text();
  ASSERT_EQ(p->devices->size(), kMaxItems);
  EXPECT_EQ(p->devices->back().id, static_cast<int64_t>(kMaxItems) - 1);
  auto lateBad = decode::DecodeProfile(devices + R"(,{"id": "x"}]})");
  ASSERT_FALSE(lateBad);
  EXPECT_TRUE(base::Is(lateBad.error(), ErrInvalidProfileResponse));
}

// A gateway list longer than any deployment has is refused before it is built.
TEST(Decode, GatewayListLimit) {
  auto reply = [](size_t n) {
    std::string s = R"({"success": true, "data": {"vpn_gateways": [)";
    for (size_t i = 0; i < n; ++i) s += i ? ",{}" : "{}";
    return s + "]}}";
  };
  auto most = decode::DecodeGateways(reply(kMaxGateways));
  ASSERT_TRUE(most) << most.error().text();
  EXPECT_EQ(most->data.VpnGateways.size(), kMaxGateways);
  auto more = decode::DecodeGateways(reply(kMaxGateways + 1));
  ASSERT_FALSE(more);
  EXPECT_TRUE(base::Is(more.error(), ErrInvalidResponse));
  EXPECT_EQ(more.error().text(), ErrInvalidResponse.text());
  // A refused reply is the server's message, however many gateways, or whatever data, it carries.
  for (std::string failed : {reply(kMaxGateways + 1), std::string(R"({"success": true, "data": 5})")}) {
    failed.replace(failed.find("true"), 4, R"(false, "message": "device not enrolled")");
    auto r = decode::DecodeGateways(failed);
    ASSERT_TRUE(r) << failed.substr(0, 80) << ": " << r.error().text();
    EXPECT_FALSE(r->success);
    EXPECT_EQ(r->message, "device not enrolled");
    EXPECT_TRUE(r->data.VpnGateways.empty());
  }
  // Without an outcome the reply is read whole, and the limit holds.
  std::string noOutcome = reply(kMaxGateways + 1).replace(1, 17, "");
  ASSERT_EQ(noOutcome.substr(0, 9), R"({"data": )");
  EXPECT_FALSE(decode::DecodeGateways(noOutcome));
}

// Of an error object with more names than a message can show, the message comes out as it would with
// every name listed.
TEST(Envelope, ManyErrorMemberNamesCutAsAllOfThem) {
  std::vector<std::string> names;
  std::string raw = "{";
  for (int i = 999; i >= 0; --i) {
    names.push_back(fmt::format("f{:03}", i));
    raw += fmt::format(R"({}"{}": ["bad"])", i == 999 ? "" : ",", names.back());
  }
  raw += "}";
  std::sort(names.begin(), names.end());
  std::string all = " (";
  for (size_t i = 0; i < names.size(); ++i) all += (i ? ", " : "") + names[i];
  all += ")";
  for (const std::string& message : {std::string(), std::string("Invalid data"), std::string(280, 'm')})
    EXPECT_EQ(CutMessage(message + decode::ErrorMemberNames(raw)), CutMessage(message + all)) << message;
}

TEST(Decode, nextPage) {
  struct Case {
    std::string next;
    int64_t page;
    int64_t want;
  } cases[] = {
      {"https://vpn.example.com/api/x/?page=3", 2, 3},
      {"https://vpn.example.com/api/x/?page=3", 3, 0},
      {"https://vpn.example.com/api/x/?page=2", 3, 0},
      {"/api/x/?device_uuid=u&page=4", 3, 4},
      {"?page=4&page=9", 1, 4},
      {"https://vpn.example.com/api/x/", 1, 0},
      {"https://vpn.example.com/api/x/?page=abc", 1, 0},
      {"https://vpn.example.com/api/x/?page=10000", 1, 10000},
      {"https://vpn.example.com/api/x/?page=10001", 1, 0},
      {"https://vpn.example.com/api/x/?page=%33", 1, 3},
      {"https://vpn.example.com/api/x/?page=0000000000000000000003", 1, 3},  // leading zeros are still 3
      {"https://vpn.example.com/api/x/?page=-3", 1, 0},
      {"https://vpn.example.com/api/x/?page=99999999999999999999", 1, 0},  // past int64
      {"https://vpn.example.com/api/x/?page=3x", 1, 0},
      {"%zz?page=3", 1, 0},  // not an address
      {"", 1, 0},
  };
  for (const auto& tc : cases) EXPECT_EQ(decode::nextPage(tc.next, tc.page), tc.want) << tc.next << " @" << tc.page;
  // A next link given as a JSON number is the text "3", which names no page.
  auto p = decode::DecodeContentPage(std::string(R"({"next": 3})"), 1, "https://h");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->nextPage, 0);
}

TEST(Decode, Attachments) {
  const std::string base = "https://vpn.example.com:8443";
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"media/a b.pdf", "https://vpn.example.com:8443/media/a%20b.pdf"},
      {"/media/a b.pdf", "https://vpn.example.com:8443/media/a%20b.pdf"},
      {"  media/x.pdf  ", "https://vpn.example.com:8443/media/x.pdf"},
      {"../../etc/passwd", "https://vpn.example.com:8443/etc/passwd"},
      {"media/x.pdf?v=1#p", "https://vpn.example.com:8443/media/x.pdf?v=1#p"},
      {"https://cdn.other.com/f/a b.pdf", "https://cdn.other.com/f/a%20b.pdf"},
      {"HTTP://cdn.other.com/f", "http://cdn.other.com/f"},
      {"ftp://cdn.other.com/f", ""},
      {"https:relative", ""},
      {"mailto:someone@example.com", ""},
      {"//cdn.other.com/f", ""},
      {"javascript:alert(1)", ""},
      {"%zz", ""},
      {"", ""},
      {"   ", ""},
  };
  for (const auto& tc : cases) EXPECT_EQ(decode::resolve(tc.in, base), tc.want) << tc.in;
}

TEST(URL, RoundTrips) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"https://h/a%2Fb", "https://h/a%2Fb"},
      {"https://h/a!b(c)", "https://h/a!b(c)"},
      {"https://u:p@h:1/x?q=a b#f g", "https://u:p@h:1/x?q=a b#f%20g"},
      {"HTTPS://H/", "https://H/"},
      {"a/b", "a/b"},
  };
  for (const auto& tc : cases) {
    auto u = url::Parse(tc.in);
    ASSERT_TRUE(u) << tc.in << ": " << u.error().text();
    EXPECT_EQ(u->String(), tc.want) << tc.in;
  }
  for (const char* bad : {"http://h/%", "http://h/%zz", "http://[::1", "http://h:x/", "http://h\x7f/", ":x"})
    EXPECT_FALSE(url::Parse(bad)) << bad;
  EXPECT_EQ(url::QueryEscape("a b&c=d/é"), "a+b%26c%3Dd%2F%C3%A9");
}

}  // namespace
}  // namespace tessolink::api
