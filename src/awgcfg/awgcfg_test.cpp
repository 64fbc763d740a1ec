/*
 * Checks the path from reply text to stored configuration: replies are assembled as JSON text,
 * decoded, normalised against a user's junk values, and then compared as exact text or parsed back
 * and compared by field. Two tests go one step further and build the device text from the stored
 * form. The random draws are tested separately, with sources that replay fixed bytes so that a
 * result can be worked out by hand. Error texts are compared in full, so rewording a message or
 * reordering the checks in the tested code makes tests here fail.
 */
#include "awgcfg/awgcfg.h"

#include <deque>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "vpnconfig/vpnconfig.h"

namespace tessolink::awgcfg {
namespace {

// The same two keys in the base64 form that replies carry and the hex form expected in the stored
// entries. The first two hex digits are enough to tell them apart, which the deduplication test
// relies on.
const std::string kKey1 = "ERERERERERERERERERERERERERERERERERERERERERE=";
const std::string kKey1Hex = "1111111111111111111111111111111111111111111111111111111111111111";
const std::string kKey2 = "IiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiI=";
const std::string kKey2Hex = "2222222222222222222222222222222222222222222222222222222222222222";
// Differs from the junk values of the replies below, so a result shows whether the user's or the
// reply's were chosen.
const Junk kUserJunk{7, 60, 700};

base::Result<GatewaysData> decode(const std::string& text) {
  auto j = base::ParseJson(text);
  if (!j) return base::Unexpected(j.error());
  return DecodeGatewaysData(*j);
}

// A reply that does not decode counts as a test failure here, not just as an error result. The
// refusal tests therefore cannot pass because of a typing slip in their JSON: the refusal has to
// come from Normalize.
base::Result<std::string> normalizeJson(const std::string& text, Junk junk = kUserJunk) {
  auto d = decode(text);
  EXPECT_TRUE(d.has_value()) << text << ": " << (d ? "" : d.error().text());
  if (!d) return base::Unexpected(d.error());
  return Normalize(*d, junk);
}

// Texts go in without JSON escaping, so a quote or backslash in an argument becomes part of the
// syntax. Doubled braces are how fmt writes a single one.
std::string gwJson(std::string_view name, std::string_view key, std::string_view uri, std::string_view allowed) {
  return fmt::format(R"({{"server_name":"{}","server_public_key":"{}","server_uri":"{}","allowed_ips":"{}"}})", name,
                     key, uri, allowed);
}

// A reply around an awg block's members and a gateway list.
std::string reply(std::string_view awgMembers, std::string_view gateways = "",
                  std::string_view dip = "10.0.0.5", std::string_view dns = "9.9.9.9") {
  // An empty list argument means one valid default gateway, not an empty array. Tests of an empty
  // or absent list have to write their JSON out themselves.
  std::string gws = gateways.empty() ? gwJson("g", kKey1, "192.0.2.1:51820", "0.0.0.0/0") : std::string(gateways);
  return fmt::format(R"({{"device_internal_ip":"{}","DNS":"{}","awg":{{{}}},"vpn_gateways":[{}]}})", dip, dns,
                     awgMembers, gws);
}

// The six awg members that a reply must have. Without jc, jmin and jmax the user's junk is used;
// tests append further members after a comma.
const std::string kBase = R"("s1":15,"s2":18,"h1":5,"h2":6,"h3":7,"h4":8)";

TEST(Normalize, FullReplyExactText) {
  // One reply that uses many rules at once: blanks around values, a blank DNS that gives way to
  // the awg block's, a present h1 of 0, an accepted s3 of 0, and gateway A without a key, which
  // takes the common one. A then has the same key and endpoint as B.
  const std::string text = fmt::format(
      R"({{"success":true,"device_internal_ip":" 10.0.0.5 ","DNS":" ","awg":{{"s1":15,"s2":18,"s3":0,"h1":0,)"
      R"("h2":2,"h3":3,"h4":4,"jc":5,"jmin":50,"jmax":600,"public_key":" {} ","dns":" 1.1.1.1, 8.8.8.8 "}},)"
      R"("vpn_gateways":[{},{},{}]}})",
      kKey2, gwJson("A", "", " 192.0.2.1:51820 ", "0.0.0.0/0"), gwJson("B", kKey2, "192.0.2.1:51820", "10.0.0.0/8"),
      gwJson("C", " " + kKey1 + " ", "192.0.2.1:51820", " 10.0.0.0/8 "));
  auto out = normalizeJson(text);
  ASSERT_TRUE(out.has_value()) << out.error().text();
  // B is gone from vpn_gateways as a duplicate of A, although its prefixes differ, yet it keeps
  // its place in entries. Endpoints come out trimmed while allowed_ips keeps its blanks, and s3 is
  // not written. The comparison covers member order and compact spacing too.
  const std::string want =
      R"({"DNS":"1.1.1.1, 8.8.8.8","device_internal_ip":"10.0.0.5/32","vpn_gateways":[)"
      R"({"server_name":"A","server_public_key":")" + kKey2 + R"(","server_uri":"192.0.2.1:51820","allowed_ips":"0.0.0.0/0"},)"
      R"({"server_name":"C","server_public_key":")" + kKey1 + R"(","server_uri":"192.0.2.1:51820","allowed_ips":" 10.0.0.0/8 "}],)"
      R"("awg":{"jc":5,"jmin":50,"jmax":600,"s1":15,"s2":18,"h1":0,"h2":2,"h3":3,"h4":4},"keepalive":25,"strict":true,)"
      R"("entries":[{"name":"A","public_key_hex":")" + kKey2Hex + R"("},{"name":"B","public_key_hex":")" + kKey2Hex +
      R"("},{"name":"C","public_key_hex":")" + kKey1Hex + R"("}]})";
  EXPECT_EQ(*out, want);

  // What is stored passes the strict device configuration.
  auto cfg = vpnconfig::Parse(*out);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().text();
  auto dev = cfg->UAPI(kKey1, nullptr);
  ASSERT_TRUE(dev.has_value()) << dev.error().text();
  // The newlines at both ends make this match whole lines, in this order. The present h1=0 must
  // survive to the device text and not turn into the default 1.
  EXPECT_NE(dev->Text.find("\njc=5\njmin=50\njmax=600\ns1=15\ns2=18\nh1=0\nh2=2\nh3=3\nh4=4\n"), std::string::npos);
}

// Several cases break two rules at once to pin the order of the checks: the awg block before the
// device address, and s3/s4 before absent members. The texts starting with "normalised config
// invalid" come from the final parse of the finished text. Gateway numbers count from 0, so
// "gateway 1" is the second.
TEST(Normalize, Refusals) {
  struct Case {
    const char* name;
    std::string reply;
    std::string want;
  };
  // Valid in itself, so a case that contains it is refused for its other part.
  const std::string g = gwJson("g", kKey1, "192.0.2.1:51820", "0.0.0.0/0");
  const Case cases[] = {
      {"no awg block", R"({"device_internal_ip":"10.0.0.5","vpn_gateways":[)" + g + "]}",
       "awgcfg: response has no awg block"},
      {"null awg block", R"({"device_internal_ip":"10.0.0.5","awg":null,"vpn_gateways":[)" + g + "]}",
       "awgcfg: response has no awg block"},
      {"blank device address", reply(kBase, "", " \\t "), "awgcfg: device_internal_ip is empty"},
      {"no awg block before empty address", R"({"device_internal_ip":""})", "awgcfg: response has no awg block"},
      {"s3 set", reply(kBase + R"(,"s3":1)"), "awgcfg: unsupported awg parameter s3/s4"},
      {"s4 negative", reply(kBase + R"(,"s3":0,"s4":-1)"), "awgcfg: unsupported awg parameter s3/s4"},
      {"s3 before missing s1", reply(R"("s3":2)"), "awgcfg: unsupported awg parameter s3/s4"},
      {"missing s1", reply(R"("s2":1,"h1":1,"h2":2,"h3":3,"h4":4)"), "awgcfg: awg.s1 missing from response"},
      {"missing h3 with s1 present", reply(R"("s1":1,"s2":1,"h1":1,"h2":2,"h4":4)"),
       "awgcfg: awg.h3 missing from response"},
      {"null h4 is missing", reply(kBase + R"(,"h4":null)"), "awgcfg: awg.h4 missing from response"},
      {"reply junk out of range", reply(kBase + R"(,"jc":0,"jmin":10,"jmax":20)"), "awgcfg: jc 0 out of range 1..128"},
      {"reply junk jmin not below jmax", reply(kBase + R"(,"jc":3,"jmin":100,"jmax":100)"),
       "awgcfg: jmin 100 must be less than jmax 100"},
      {"no valid key anywhere", reply(kBase + R"(,"public_key":"short")", g + "," + gwJson("h", " ", "192.0.2.2:1", "0.0.0.0/0")),
       "awgcfg: gateway 1 has no valid public key"},
      {"empty gateway list", R"({"device_internal_ip":"10.0.0.5","awg":{)" + kBase + R"(},"vpn_gateways":[]})",
       "awgcfg: response has no gateways"},
      {"absent gateway list", R"({"device_internal_ip":"10.0.0.5","awg":{)" + kBase + "}}",
       "awgcfg: response has no gateways"},
      {"bad endpoint", reply(kBase, gwJson("g", kKey1, "192.0.2.1", "0.0.0.0/0")),
       "awgcfg: normalised config invalid: gateway 0: server_uri must be host:port"},
      {"bad prefixes", reply(kBase, g + "," + gwJson("g", kKey2, "192.0.2.1:1", "10.0.0.0/8,ten")),
       "awgcfg: normalised config invalid: gateway 1: invalid allowed_ips entry"},
      {"bad device address", reply(kBase, "", "10.0.0.5/40"),
       "awgcfg: normalised config invalid: invalid device_internal_ip: want CIDR"},
  };
  for (const Case& c : cases) {
    auto out = normalizeJson(c.reply);
    ASSERT_FALSE(out.has_value()) << c.name;
    EXPECT_EQ(out.error().text(), c.want) << c.name;
  }
  // Beyond the text, the wrapped error must still be recognisable as the configuration parser's
  // own sentinel.
  auto bad = normalizeJson(reply(kBase, gwJson("g", kKey1, "192.0.2.1", "0.0.0.0/0")));
  EXPECT_TRUE(base::Is(bad.error(), vpnconfig::ErrInvalidConfig));
}

// Reads back the stored awg block and device address of a normalised reply.
vpnconfig::ServerConfig normalized(const std::string& text, Junk junk = kUserJunk) {
  auto out = normalizeJson(text, junk);
  EXPECT_TRUE(out.has_value()) << text << ": " << (out ? "" : out.error().text());
  // ASSERT macros cannot be used in a function that returns a value, so a failure is recorded and
  // an empty configuration handed back. Callers check Awg before they dereference it.
  if (!out) return {};
  auto cfg = vpnconfig::Parse(*out);
  EXPECT_TRUE(cfg.has_value());
  return cfg ? *cfg : vpnconfig::ServerConfig{};
}

TEST(Normalize, AbsentNullAndZero) {
  struct Case {
    const char* name;
    std::string awg;
    Junk want;
  };
  // The junk values are taken as a set. With jc 4 and jmin 10 but no jmax, the result is the
  // user's 7, 60, 700 and not a mixture such as 4, 10, 700. The first case also sits on two limits
  // that are still allowed, jmin 0 and jmax 1280.
  const Case cases[] = {
      {"all three from the reply", kBase + R"(,"jc":4,"jmin":0,"jmax":1280)", {4, 0, 1280}},
      {"only jc and jmin: the user's whole", kBase + R"(,"jc":4,"jmin":10)", kUserJunk},
      {"none: the user's", kBase, kUserJunk},
      {"null jc: the user's", kBase + R"(,"jc":null,"jmin":10,"jmax":20)", kUserJunk},
      {"s3 and s4 zero accepted", kBase + R"(,"s3":0,"s4":0,"jc":1,"jmin":1,"jmax":2)", {1, 1, 2}},
      {"s3 null accepted", kBase + R"(,"s3":null)", kUserJunk},
  };
  for (const Case& c : cases) {
    auto cfg = normalized(reply(c.awg));
    ASSERT_TRUE(cfg.Awg.has_value()) << c.name;
    EXPECT_EQ(cfg.Awg->Jc, c.want.Jc) << c.name;
    EXPECT_EQ(cfg.Awg->Jmin, c.want.Jmin) << c.name;
    EXPECT_EQ(cfg.Awg->Jmax, c.want.Jmax) << c.name;
  }
  // Zeros that are present satisfy the presence check and are stored as 0; treating them as absent
  // would refuse the reply.
  auto zeros = normalized(reply(R"("s1":0,"s2":0,"h1":0,"h2":0,"h3":0,"h4":0)"));
  ASSERT_TRUE(zeros.Awg.has_value());
  EXPECT_EQ(zeros.Awg->S1, 0);
  EXPECT_EQ(zeros.Awg->H1, 0u);
  EXPECT_EQ(zeros.Awg->H4, 0u);

  // The user's junk is checked too when it is the one chosen.
  auto bad = normalizeJson(reply(kBase), Junk{0, 1, 2});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "awgcfg: jc 0 out of range 1..128");
}

TEST(Normalize, DeviceAddressAndDNS) {
  struct Case {
    std::string dip, dns, awgDNS, wantDip, wantDNS;
  };
  // A bare address gets the full length of its family, /32 or /128, while a given length stays,
  // host bits included. The reply's own DNS wins over the awg block's unless it is blank; with
  // both blank the stored text is empty.
  const Case cases[] = {
      {"10.0.0.5", "9.9.9.9", "1.1.1.1", "10.0.0.5/32", "9.9.9.9"},
      {" 10.0.0.5/24 ", " 9.9.9.9 ", "", "10.0.0.5/24", "9.9.9.9"},
      {"fd00::5", "", " 1.1.1.1 ", "fd00::5/128", "1.1.1.1"},
      {"10.0.0.5", " ", "  ", "10.0.0.5/32", ""},
  };
  for (const Case& c : cases) {
    auto cfg = normalized(reply(kBase + R"(,"dns":")" + c.awgDNS + "\"", "", c.dip, c.dns));
    EXPECT_EQ(cfg.DeviceInternalIP, c.wantDip) << c.dip;
    EXPECT_EQ(cfg.DNS, c.wantDNS) << c.dip;
  }
}

TEST(Normalize, GatewayDeduplication) {
  // Duplicates are judged by effective key and trimmed endpoint. Gateway b equals a once the
  // blanks are off; d has no usable key, takes the common one and so equals c; e has a's key but
  // another port and stays.
  auto cfg = normalized(reply(kBase + R"(,"public_key":")" + kKey2 + "\"",
                              gwJson("a", kKey1, " h.example:1 ", "10.0.0.0/8") + "," +
                                  gwJson("b", kKey1, "h.example:1", "0.0.0.0/0") + "," +
                                  gwJson("c", kKey2, "h.example:1", "0.0.0.0/0") + "," +
                                  gwJson("d", "not a key", "h.example:1", "::/0") + "," +
                                  gwJson("e", kKey1, "h.example:2", "::/0")));
  std::vector<std::string> names;
  for (const auto& g : cfg.VpnGateways) names.push_back(g.ServerName + "=" + g.ServerURI + "," + g.AllowedIPs);
  EXPECT_EQ(names, (std::vector<std::string>{"a=h.example:1,10.0.0.0/8", "c=h.example:1,0.0.0.0/0",
                                             "e=h.example:2,::/0"}));
  std::vector<std::string> entries;
  for (const auto& e : cfg.Entries) entries.push_back(e.Name + "=" + e.PublicKeyHex.substr(0, 2));
  // Entries are not deduplicated: five gateways give five, in reply order, and d is listed under
  // the common key.
  EXPECT_EQ(entries, (std::vector<std::string>{"a=11", "b=11", "c=22", "d=22", "e=11"}));
}

// Gateways without a key of their own all take the awg block's: the stored configuration keeps each of
// them, and the device gets them as one peer that routes both prefixes, at the last one's endpoint.
TEST(Normalize, GatewaysTakingTheCommonKeyShareOnePeer) {
  const std::string text = reply(kBase + R"(,"jc":5,"jmin":50,"jmax":600,"public_key":")" + kKey2 + "\"",
                                 gwJson("x", "", "192.0.2.1:51820", "10.1.0.0/16") + "," +
                                     gwJson("y", " ", "192.0.2.2:51820", "10.2.0.0/16"));
  auto cfg = normalized(text);
  std::vector<std::string> stored;
  for (const auto& g : cfg.VpnGateways) stored.push_back(g.ServerName + "=" + g.ServerPublicKey + "," + g.AllowedIPs);
  EXPECT_EQ(stored, (std::vector<std::string>{"x=" + kKey2 + ",10.1.0.0/16", "y=" + kKey2 + ",10.2.0.0/16"}));
  std::vector<std::string> entries;
  for (const auto& e : cfg.Entries) entries.push_back(e.Name + "=" + e.PublicKeyHex);
  EXPECT_EQ(entries, (std::vector<std::string>{"x=" + kKey2Hex, "y=" + kKey2Hex}));

  auto dev = cfg.UAPI(kKey1, nullptr);
  ASSERT_TRUE(dev.has_value()) << dev.error().text();
  // Cuts off the interface settings before the first peer. Comparing the whole remainder then also
  // proves that no second peer follows.
  const std::string peers = dev->Text.substr(dev->Text.find("public_key="));
  EXPECT_EQ(peers, "public_key=" + kKey2Hex +
                       "\npersistent_keepalive_interval=25\nendpoint=192.0.2.2:51820\nreplace_allowed_ips=true\n"
                       "allowed_ip=10.1.0.0/16\nallowed_ip=10.2.0.0/16\n");
}

TEST(DecodeGatewaysData, TypesAndCase) {
  auto d = decode(R"({"Device_Internal_IP":"10.0.0.1","dns":"x","AWG":{"S1":-2,"H1":4294967295,"Public_Key":"k"},)"
                  R"("vpn_gateways":[null,{"SERVER_URI":"u"}],"unknown":[1]})");
  ASSERT_TRUE(d.has_value()) << d.error().text();
  EXPECT_EQ(d->DeviceInternalIP, "10.0.0.1");
  EXPECT_EQ(d->DNS, "x");
  ASSERT_TRUE(d->Awg.has_value());
  EXPECT_EQ(d->Awg->S1, -2);
  EXPECT_EQ(d->Awg->H1, 4294967295u);
  EXPECT_FALSE(d->Awg->S2.has_value());
  EXPECT_EQ(d->Awg->PublicKey, "k");
  // A null element still takes up a place in the list, so the gateway after it stays at index 1.
  ASSERT_EQ(d->VpnGateways.size(), 2u);
  EXPECT_EQ(d->VpnGateways[1].ServerURI, "u");

  // The h values are unsigned 32-bit: 4294967295 above is the largest accepted, and 4294967296
  // here is one too many. Numbers in quotes are not converted, even "0".
  for (const char* bad : {R"({"awg":{"h1":-1}})", R"({"awg":{"h2":4294967296}})", R"({"awg":{"jc":1.5}})",
                          R"({"awg":{"s3":"0"}})", R"({"awg":[]})", R"({"vpn_gateways":{}})",
                          R"({"vpn_gateways":[1]})", R"({"DNS":7})", "[]"}) {
    EXPECT_FALSE(decode(bad).has_value()) << bad;
  }
}

TEST(Validate, Ranges) {
  struct Case {
    Junk j;
    std::string want;
  };
  // Cases with more than one fault pin the order: jc, then a negative jmin, then jmax, then the
  // comparison of the two. For example {5, 2000, 1281} reports jmax although jmin is larger still.
  // An empty text stands for success.
  const Case cases[] = {
      {{1, 0, 1}, ""},
      {{128, 1279, 1280}, ""},
      {{3, 40, 500}, ""},
      {{0, 0, 1}, "awgcfg: jc 0 out of range 1..128"},
      {{129, 0, 1}, "awgcfg: jc 129 out of range 1..128"},
      {{-1, -1, 2000}, "awgcfg: jc -1 out of range 1..128"},
      {{5, -1, 1}, "awgcfg: jmin -1 is negative"},
      {{5, -1, 2000}, "awgcfg: jmin -1 is negative"},
      {{5, 0, 1281}, "awgcfg: jmax 1281 exceeds 1280"},
      {{5, 2000, 1281}, "awgcfg: jmax 1281 exceeds 1280"},
      {{5, 100, 100}, "awgcfg: jmin 100 must be less than jmax 100"},
      {{5, 101, 100}, "awgcfg: jmin 101 must be less than jmax 100"},
  };
  for (const Case& c : cases) {
    base::Error e = Validate(c.j);
    EXPECT_EQ(e.text(), c.want) << c.j.Jc << " " << c.j.Jmin << " " << c.j.Jmax;
  }
}

// Hands out fixed bytes, at most maxChunk per read, then reports the end.
RandomSource bytes(std::vector<uint8_t> b, size_t maxChunk = 64) {
  // The queue is shared because a std::function may be copied; copies continue from the same
  // position instead of replaying the bytes. That lets several draws run through one source.
  auto q = std::make_shared<std::deque<uint8_t>>(b.begin(), b.end());
  return [q, maxChunk](std::span<uint8_t> out) -> base::Result<size_t> {
    size_t n = std::min({out.size(), q->size(), maxChunk});
    for (size_t i = 0; i < n; ++i) {
      out[i] = q->front();
      q->pop_front();
    }
    return n;
  };
}

TEST(Uniform, RejectionAndByteOrder) {
  struct Case {
    std::vector<uint8_t> feed;
    int64_t low, high;
    int64_t want;
  };
  // For 40..100 there are 61 values, and 61 * 1074 = 65514, so draws from 65514 up are thrown away
  // and the others give low + draw % 61. For 500..1000 there are 501 values and the limit is 501 *
  // 130 = 65130.
  const Case cases[] = {
      {{0xFF, 0xF5, 0x00, 0x07}, 40, 100, 47},      // 65525 rejected
      {{0xFF, 0xEA, 0x00, 0x00}, 40, 100, 40},      // 65514 is the first rejected value
      {{0xFF, 0xE9}, 40, 100, 40 + 65513 % 61},     // 65513 is the last accepted one
      {{0xFF, 0xFF}, 3, 10, 10},                    // nothing is rejected over 8 values
      {{0x01, 0x00}, 3, 10, 3},                     // big-endian: 256
      {{0x00, 0x01}, 3, 10, 4},
      {{0xFE, 0x6A, 0xFF, 0xFF, 0x01, 0xF4}, 500, 1000, 1000},  // 65130 and 65535 rejected, then 500
  };
  for (const Case& c : cases) {
    // With one byte per read, both halves of a draw arrive separately and must be joined; the
    // result may not depend on how the source splits its data.
    for (size_t chunk : {size_t{1}, size_t{64}}) {
      auto r = uniform(bytes(c.feed, chunk), c.low, c.high);
      ASSERT_TRUE(r.has_value()) << r.error().text();
      EXPECT_EQ(*r, c.want) << c.low << ".." << c.high << " chunk " << chunk;
    }
  }
}

TEST(Uniform, SourceFailures) {
  // An end before the first byte of a draw is "EOF", an end between its two bytes "unexpected
  // EOF".
  EXPECT_EQ(uniform(bytes({}), 3, 10).error().text(), "awgcfg: read randomness: EOF");
  EXPECT_EQ(uniform(bytes({0x01}), 3, 10).error().text(), "awgcfg: read randomness: unexpected EOF");
  // Ends while drawing again after a rejected value.
  EXPECT_EQ(uniform(bytes({0xFF, 0xFF}), 40, 100).error().text(), "awgcfg: read randomness: EOF");
  const base::Error broken = base::Sentinel("device gone");
  auto r = uniform([&](std::span<uint8_t>) -> base::Result<size_t> { return base::Unexpected(broken); }, 3, 10);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "awgcfg: read randomness: device gone");
  EXPECT_TRUE(base::Is(r.error(), broken));
  // Enough bytes are supplied here, so only the range can be the cause. A width of 65536 is one
  // more than 16 bits can cover; 0..65535 still works and returns the draw unchanged.
  EXPECT_EQ(uniform(bytes({0, 0}), 0, 65536).error().text(), "awgcfg: bad range 0..65536");
  EXPECT_EQ(uniform(bytes({0, 0}), 5, 4).error().text(), "awgcfg: bad range 5..4");
  EXPECT_EQ(*uniform(bytes({0xAB, 0xCD}), 0, 65535), 0xABCD);
}

TEST(RandomJunk, DrawOrderFromOneSource) {
  // jc 3 + 7, jmin 40 + 60, jmax 500 + 500, in that order.
  auto j = RandomJunk(bytes({0x00, 0x07, 0x00, 0x3C, 0x01, 0xF4}));
  ASSERT_TRUE(j.has_value()) << j.error().text();
  EXPECT_EQ(j->Jc, 10);
  EXPECT_EQ(j->Jmin, 100);
  EXPECT_EQ(j->Jmax, 1000);
  auto cut = RandomJunk(bytes({0x00, 0x07, 0x00, 0x3C, 0x01}));
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().text(), "awgcfg: read randomness: unexpected EOF");
}

TEST(RandomJunk, SeededDrawsCoverTheRanges) {
  // A constant seed makes the coverage counts below the same on every run.
  auto rng = std::make_shared<std::mt19937>(20261221);
  RandomSource seeded = [rng](std::span<uint8_t> out) -> base::Result<size_t> {
    for (auto& b : out) b = static_cast<uint8_t>((*rng)() & 0xFF);
    return out.size();
  };
  std::set<int64_t> jc, jmin, jmax;
  for (int i = 0; i < 4000; ++i) {
    auto j = RandomJunk(seeded);
    ASSERT_TRUE(j.has_value());
    ASSERT_TRUE(Validate(*j).ok()) << Validate(*j).text();
    ASSERT_TRUE(j->Jc >= 3 && j->Jc <= 10) << j->Jc;
    ASSERT_TRUE(j->Jmin >= 40 && j->Jmin <= 100) << j->Jmin;
    ASSERT_TRUE(j->Jmax >= 500 && j->Jmax <= 1000) << j->Jmax;
    jc.insert(j->Jc);
    jmin.insert(j->Jmin);
    jmax.insert(j->Jmax);
  }
  // Seeing 8 and 61 distinct values means that both ends of 3..10 and 40..100 are reached.
  EXPECT_EQ(jc.size(), 8u);
  EXPECT_EQ(jmin.size(), 61u);
  EXPECT_GT(jmax.size(), 450u);  // 4000 draws over 501 values leave almost none out

  // The system's values differ from run to run, so only their validity can be checked.
  auto sys = RandomJunk(SystemRandom());
  ASSERT_TRUE(sys.has_value());
  EXPECT_TRUE(Validate(*sys).ok());
}

TEST(ValidKey, Forms) {
  EXPECT_TRUE(validKey(kKey1));
  EXPECT_TRUE(validKey(" \t" + kKey1 + "\n"));
  // The text length alone cannot decide: 31 bytes also encode to 44 characters, just as 32 do, so
  // the decoded size has to be checked.
  EXPECT_FALSE(validKey(""));
  EXPECT_FALSE(validKey("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg=="));    // 31 bytes
  EXPECT_FALSE(validKey("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gIQ=="));  // 34 bytes
  EXPECT_FALSE(validKey("ERERERERERERERERERERERERERERERERERERERERERE"));   // padding missing
  EXPECT_FALSE(validKey("ERERERERERERERERERERERERERERERERERERERERERE_"));  // URL alphabet
  // Trimming applies to the ends only; a blank inside the text makes it invalid.
  EXPECT_FALSE(validKey("ERERERERERERERERERER ERERERERERERERERERERERE="));
}

}  // namespace
}  // namespace tessolink::awgcfg
