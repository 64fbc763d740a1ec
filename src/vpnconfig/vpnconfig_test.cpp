/*
 * Checks the configuration code through its public calls: JSON text goes into Parse, and the
 * result is compared as values, as JSON written back by Marshal, or as the device text that UAPI
 * builds. Small builders write the JSON, so that a case spells out little more than the member it
 * is about. UAPI gets either no lookup or a fake one that answers from a table, so host names are
 * resolved from memory. Several tests damage a configuration after Parse has accepted it, or fill
 * one by hand, to reach the checks that UAPI and Prefixes make on their own.
 */
#include "vpnconfig/vpnconfig.h"

#include <map>

#include <gtest/gtest.h>

#include "base/alloc_testutil.h"

namespace tessolink::vpnconfig {
namespace {

using base::Addr;

// bytes 0..31, 0x11 x 32, 0x22 x 32 and bytes 0..30.
const char* kPriv = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
// A configuration carries keys in base64 while the device text has them in hex, so each base64
// constant and its hex partner must hold the same bytes. Change one without the other and the
// whole-text comparisons fail.
const char* kPrivHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
const char* kKey1 = "ERERERERERERERERERERERERERERERERERERERERERE=";
const char* kKey1Hex = "1111111111111111111111111111111111111111111111111111111111111111";
const char* kKey2 = "IiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiI=";
const char* kKey2Hex = "2222222222222222222222222222222222222222222222222222222222222222";
// Valid base64 that is one byte short, so a refusal comes from the length check and not from
// decoding.
const char* kKey31 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg==";

// The result is dereferenced without a check, so s must be a literal that ParseAddr accepts.
Addr A(const char* s) { return *base::ParseAddr(s); }

// The arguments go into the JSON as they are, without escaping. A caller that wants a tab in a
// value passes a backslash and a t, which the JSON reader turns into the tab; a bare quote would
// end the string early and break the document.
std::string gw(std::string_view uri, std::string_view allowed, std::string_view key = kKey1,
               std::string_view name = "gw") {
  // Doubled braces are fmt's way of writing one literal brace; the single pairs are the places for
  // the arguments.
  return fmt::format(R"({{"server_name":"{}","server_public_key":"{}","server_uri":"{}","allowed_ips":"{}"}})", name,
                     key, uri, allowed);
}

// Text in extra lands right behind the gateway list, so it has to begin with its own comma. It may
// repeat a member written here, as one case does with "DNS".
std::string cfgJson(std::string_view gateways, std::string_view extra = "") {
  return fmt::format(R"({{"DNS":"1.1.1.1","device_internal_ip":"10.8.0.2/32","vpn_gateways":[{}]{}}})", gateways,
                     extra);
}

// Uses EXPECT because the ASSERT macros return without a value and so work only in functions
// returning void. After a failure the caller goes on with a default ServerConfig, which is why
// tests that index into a list check its size first or rely on the text being good.
ServerConfig mustParse(const std::string& text) {
  auto c = Parse(text);
  // error() is read only when there is no value, hence the conditional in the message.
  EXPECT_TRUE(c.has_value()) << text << ": " << (c ? "" : c.error().text());
  return c ? *c : ServerConfig{};
}

// A lookup that answers from a table and counts its calls.
struct FakeLookup {
  std::map<std::string, base::Result<std::vector<Addr>>> answers;
  // Shared and not held by value: std::function copies what the lambda captured, and through the
  // pointer all copies append to the one list that the test reads afterwards.
  std::shared_ptr<std::vector<std::string>> calls = std::make_shared<std::vector<std::string>>();
  LookupFunc fn() const {
    // The table is copied when fn() is called, so answers added later do not reach a function
    // already handed out. The call list is shared with it instead.
    return [answers = answers, calls = calls](const std::string& host) -> base::Result<std::vector<Addr>> {
      calls->push_back(host);
      auto it = answers.find(host);
      // A host that is not in the table gives an error, which is a different case from a host
      // listed with an empty address list.
      if (it == answers.end()) return base::Unexpected(base::New("no such host"));
      return it->second;
    };
  }
};

TEST(Parse, AcceptsAndTrimsURI) {
  // The doubled backslash leaves a JSON escape in the text, so the value ends in a real tab once
  // decoded and the trimming has to remove more than spaces.
  ServerConfig c = mustParse(cfgJson(gw("  vpn.example.net:51820\\t", "10.0.0.0/8"), R"(,"keepalive":25)"));
  ASSERT_EQ(c.VpnGateways.size(), 1u);
  EXPECT_EQ(c.VpnGateways[0].ServerURI, "vpn.example.net:51820");
  EXPECT_EQ(c.VpnGateways[0].ServerName, "gw");
  EXPECT_EQ(c.Keepalive, 25);
  EXPECT_FALSE(c.Awg.has_value());
}

TEST(Parse, AcceptedShapes) {
  struct Case {
    const char* name;
    std::string text;
  };
  // Only acceptance is checked, not the values. The NUL has to be added as a one-character
  // std::string because a plain literal would stop at it; Parse takes a string_view and so sees
  // the bytes behind it. The last row repeats "DNS", which cfgJson has already written, so a
  // repeated member is no error as long as each value has the right type.
  const Case cases[] = {
      {"trailing text after the object", cfgJson(gw("1.2.3.4:51820", "0.0.0.0/0")) + " trailing \"garbage {"},
      {"a NUL and more after the object", cfgJson(gw("1.2.3.4:51820", "0.0.0.0/0")) + std::string(1, '\0') + "{x"},
      {"lone surrogates and a number beyond range where nothing reads them",
       cfgJson(gw("1.2.3.4:51820", "0.0.0.0/0"), R"(,"x":"\ud800","y":[1e400,{"z":"\udfff"}])")},
      {"no gateways", R"({"device_internal_ip":"10.8.0.2/24"})"},
      {"null gateway list", R"({"device_internal_ip":"10.8.0.2/24","vpn_gateways":null})"},
      {"names in other case", fmt::format(R"({{"DEVICE_INTERNAL_IP":"10.8.0.2/32","Vpn_Gateways":[{}]}})",
                                          gw("1.2.3.4:1", "0.0.0.0/0"))},
      {"host bits set, spaces around", R"({"device_internal_ip":"  10.8.0.2/8 "})"},
      {"IPv6 address and bracketed endpoint",
       fmt::format(R"({{"device_internal_ip":"fd00::2/128","vpn_gateways":[{}]}})",
                   gw("[2001:db8::1]:65535", " ::/0 , fd00::/8 "))},
      {"key with spaces around", cfgJson(gw("h:1", "0.0.0.0/0", std::string(" ") + kKey1 + " "))},
      {"port with leading zeros", cfgJson(gw("h:080", "0.0.0.0/0"))},
      {"unknown members and unchecked values",
       cfgJson(gw("h:1", "0.0.0.0/0"), R"(,"DNS":"not an address","extra":{"x":[1,2]},"keepalive":-5,"strict":true,)"
                                       R"("entries":[{"name":"n","public_key_hex":"zz"}])")},
  };
  for (const Case& c : cases) {
    auto r = Parse(c.text);
    EXPECT_TRUE(r.has_value()) << c.name << ": " << (r ? "" : r.error().text());
  }
}

TEST(Parse, Refusals) {
  struct Case {
    std::string text;
    // For reader errors only the start is fixed, because the rest is the JSON reader's own
    // wording.
    std::string want;  // whole text; a trailing '*' matches a prefix
  };
  const std::string ok = gw("1.2.3.4:51820", "0.0.0.0/0");
  // Some rows pin down an order or a limit. "null" decodes without an error and fails only at the
  // missing address. A wrongly typed device_internal_ip is refused even though a good one follows,
  // so the last occurrence does not hide an earlier one. 4294967296 is one more than a uint32_t
  // holds. The gateway rows count from 0, so two good gateways before a bad one give "gateway 2".
  const Case cases[] = {
      {"", "decode config: *"},
      {"   ", "decode config: *"},
      {"[]", "decode config: *"},
      {"{\"device_internal_ip\":", "decode config: *"},
      {R"({"device_internal_ip":5})", "decode config: *"},
      {R"({"device_internal_ip":"10.8.0.2/32","keepalive":1.5})", "decode config: *"},
      {R"({"device_internal_ip":"10.8.0.2/32","strict":"yes"})", "decode config: *"},
      {R"({"device_internal_ip":"10.8.0.2/32","vpn_gateways":{}})", "decode config: *"},
      {R"({"device_internal_ip":"10.8.0.2/32","vpn_gateways":[7]})", "decode config: *"},
      {R"({"device_internal_ip":"10.8.0.2/32","awg":{"h1":-1}})", "decode config: *"},
      {R"({"device_internal_ip":"10.8.0.2/32","awg":{"h2":4294967296}})", "decode config: *"},
      {R"({"device_internal_ip":"10.8.0.2/32","awg":{"jc":2.5}})", "decode config: *"},
      {R"({"device_internal_ip":"10.8.0.2/32","awg":[]})", "decode config: *"},
      {R"({"device_internal_ip":5,"device_internal_ip":"10.8.0.2/32"})", "decode config: *"},
      {R"({"device_internal_ip":"10.8.0.2/32","keepalive":1e400})", "decode config: *"},
      {R"({"device_internal_ip":"10.8.0.2/32","entries":{}})", "decode config: *"},
      {R"({"device_internal_ip":"10.8.0.2/32","entries":[{"name":"a"},{"name":1}]})", "decode config: *"},
      {R"({"device_internal_ip":"10.8.0.2/32","entries":[{"name":1}],"Entries":[]})", "decode config: *"},
      {R"({"device_internal_ip":"10.8.0.2/32","entries":["s"]})", "decode config: *"},
      {"\xEF\xBB\xBF{\"device_internal_ip\":\"10.8.0.2/32\"}", "decode config: *"},
      {"null", "invalid device_internal_ip: want CIDR"},
      {R"({"device_internal_ip":"10.8.0.2"})", "invalid device_internal_ip: want CIDR"},
      {R"({"device_internal_ip":"10.8.0.2/33"})", "invalid device_internal_ip: want CIDR"},
      {R"({"device_internal_ip":"10.8.0.2/+8"})", "invalid device_internal_ip: want CIDR"},
      {R"({"device_internal_ip":"10.8.0.2/08"})", "invalid device_internal_ip: want CIDR"},
      {R"({"device_internal_ip":"010.8.0.2/32"})", "invalid device_internal_ip: want CIDR"},
      {R"({"device_internal_ip":"fe80::1%eth0/64"})", "invalid device_internal_ip: want CIDR"},
      {R"({"device_internal_ip":"fd00::1/129"})", "invalid device_internal_ip: want CIDR"},
      {cfgJson(gw("1.2.3.4:1", "0.0.0.0/0", kKey31)), "gateway 0: server_public_key must be base64 of 32 bytes"},
      {cfgJson(gw("1.2.3.4:1", "0.0.0.0/0", "not base64!")), "gateway 0: server_public_key must be base64 of 32 bytes"},
      {cfgJson(gw("1.2.3.4:1", "0.0.0.0/0", "")), "gateway 0: server_public_key must be base64 of 32 bytes"},
      {cfgJson(gw("1.2.3.4:0", "0.0.0.0/0")), "gateway 0: server_uri must be host:port"},
      {cfgJson(gw("1.2.3.4:65536", "0.0.0.0/0")), "gateway 0: server_uri must be host:port"},
      {cfgJson(gw(":51820", "0.0.0.0/0")), "gateway 0: server_uri must be host:port"},
      {cfgJson(gw("1.2.3.4", "0.0.0.0/0")), "gateway 0: server_uri must be host:port"},
      {cfgJson(gw("1.2.3.4:", "0.0.0.0/0")), "gateway 0: server_uri must be host:port"},
      {cfgJson(gw("1.2.3.4:+80", "0.0.0.0/0")), "gateway 0: server_uri must be host:port"},
      {cfgJson(gw("1.2.3.4:http", "0.0.0.0/0")), "gateway 0: server_uri must be host:port"},
      {cfgJson(gw("2001:db8::1:51820", "0.0.0.0/0")), "gateway 0: server_uri must be host:port"},
      {cfgJson(gw("[2001:db8::1]", "0.0.0.0/0")), "gateway 0: server_uri must be host:port"},
      {cfgJson(gw("", "0.0.0.0/0")), "gateway 0: server_uri must be host:port"},
      {cfgJson(gw("1.2.3.4:1", " , ,, ")), "gateway 0: allowed_ips is empty"},
      {cfgJson(gw("1.2.3.4:1", "")), "gateway 0: allowed_ips is empty"},
      {cfgJson(gw("1.2.3.4:1", "10.0.0.0/8, word")), "gateway 0: invalid allowed_ips entry"},
      {cfgJson(gw("1.2.3.4:1", "10.0.0.0")), "gateway 0: invalid allowed_ips entry"},
      {cfgJson(gw("1.2.3.4:1", "10.0.0.0/8 192.168.0.0/16")), "gateway 0: invalid allowed_ips entry"},
      {cfgJson(ok + "," + gw("1.2.3.4:99999", "0.0.0.0/0")), "gateway 1: server_uri must be host:port"},
      {cfgJson(ok + "," + ok + "," + gw("h:1", "0.0.0.0/0", "x")),
       "gateway 2: server_public_key must be base64 of 32 bytes"},
  };
  for (const Case& c : cases) {
    auto r = Parse(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    const std::string got = r.error().text();
    // back() needs a non-empty string, so each row must give an expected text.
    if (c.want.back() == '*') {
      std::string prefix = c.want.substr(0, c.want.size() - 1);
      EXPECT_EQ(got.substr(0, prefix.size()), prefix) << c.text;
      EXPECT_GT(got.size(), prefix.size()) << "the reader's own words follow: " << c.text;
    } else {
      EXPECT_EQ(got, c.want) << c.text;
    }
    EXPECT_TRUE(base::Is(r.error(), ErrInvalidConfig)) << c.text;
    // The two categories have to stay apart: a refused file must not look like an incomplete
    // strict configuration.
    EXPECT_FALSE(base::Is(r.error(), ErrStrictConfigIncomplete)) << c.text;
  }
}

TEST(Parse, AwgPresenceKeepsZero) {
  // The optional members keep "given as 0" apart from "not given", a difference the strict check
  // depends on. Here jc is present with 0, s2 is null and counts as absent, and jmin is not there
  // at all. 4294967295 is the largest value h1 can hold.
  ServerConfig c = mustParse(cfgJson(gw("h:1", "0.0.0.0/0"), R"(,"awg":{"JC":0,"h1":4294967295,"s2":null})"));
  ASSERT_TRUE(c.Awg.has_value());
  EXPECT_EQ(c.Awg->Jc, std::optional<int64_t>(0));
  EXPECT_EQ(c.Awg->H1, std::optional<uint32_t>(4294967295u));
  EXPECT_FALSE(c.Awg->S2.has_value());
  EXPECT_FALSE(c.Awg->Jmin.has_value());
  // A null block counts as no block, so the optional stays empty instead of holding a block
  // without members.
  EXPECT_FALSE(mustParse(cfgJson(gw("h:1", "0.0.0.0/0"), R"(,"awg":null)")).Awg.has_value());
}

TEST(Marshal, MemberOrderAndOmissions) {
  // Marshal does not check what it writes: this configuration has no address, so Parse would
  // refuse the resulting text.
  EXPECT_EQ(Marshal(ServerConfig{}), R"({"DNS":"","device_internal_ip":"","vpn_gateways":null})");

  // The members stand in the reverse of the order Marshal uses, also inside the gateway, the entry
  // and, in part, the awg block, so that output order cannot come from input order. The address,
  // the key and the URI all have spaces around them.
  const std::string in =
      R"({"entries":[{"public_key_hex":"ab","name":"E"}],"strict":true,"keepalive":-5,)"
      R"("awg":{"h4":9,"jc":0,"s2":7},"vpn_gateways":[{"allowed_ips":"10.0.0.0/8","server_uri":" h:1 ",)"
      R"("server_public_key":" )" + std::string(kKey1) + R"( ","server_name":"<a&b>"}],)"
      R"("device_internal_ip":" 10.8.0.2/24 ","DNS":"9.9.9.9"})";
  const std::string want =
      R"({"DNS":"9.9.9.9","device_internal_ip":" 10.8.0.2/24 ","vpn_gateways":[{"server_name":"\u003ca\u0026b\u003e",)"
      R"("server_public_key":" )" + std::string(kKey1) + R"( ","server_uri":"h:1","allowed_ips":"10.0.0.0/8"}],)"
      R"("awg":{"jc":0,"s2":7,"h4":9},"keepalive":-5,"strict":true,"entries":[{"name":"E","public_key_hex":"ab"}]})";
  ServerConfig c = mustParse(in);
  EXPECT_EQ(Marshal(c), want);
  // What Marshal writes reads back to the same configuration.
  EXPECT_EQ(Marshal(mustParse(want)), want);
}

TEST(ServerConfig, AddressKeepsHostBits) {
  // In the raw string \n is a JSON escape, so the decoded address ends in a line feed that Address
  // has to trim, along with the leading space.
  ServerConfig c = mustParse(R"({"device_internal_ip":" 10.8.0.2/24\n"})");
  EXPECT_EQ(c.Address().ToString(), "10.8.0.2/24");
  c = mustParse(R"({"device_internal_ip":"fd00::2/64"})");
  EXPECT_EQ(c.Address().ToString(), "fd00::2/64");
}

TEST(ServerConfig, PrefixesMaskedAndOncePerConfig) {
  ServerConfig c = mustParse(cfgJson(gw("1.2.3.4:1", "10.1.2.3/8, 10.0.0.0/8,0.0.0.0/0") + "," +
                                     gw("5.6.7.8:1", "0.0.0.0/0 ,192.168.7.9/16, fd00::1/8, 10.2.0.0/8")));
  auto p = c.Prefixes();
  ASSERT_TRUE(p.has_value()) << p.error().text();
  std::vector<std::string> got;
  for (const auto& x : *p) got.push_back(x.ToString());
  EXPECT_EQ(got, (std::vector<std::string>{"10.0.0.0/8", "0.0.0.0/0", "192.168.0.0/16", "fd00::/8"}));

  // Parse refuses such lists, so the damage is done on a copy of an accepted configuration. The
  // error from Prefixes names no gateway, unlike those of Parse and UAPI.
  ServerConfig bad = c;
  bad.VpnGateways[1].AllowedIPs = "10.0.0.0/8, nope";
  auto e = bad.Prefixes();
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().text(), "invalid allowed_ips entry");
  // A list of nothing but separators and white space counts as empty, not as an invalid entry.
  bad.VpnGateways[1].AllowedIPs = " ,";
  EXPECT_EQ(bad.Prefixes().error().text(), "allowed_ips is empty");
}

TEST(ServerConfig, DNSServers) {
  struct Case {
    std::string dns;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"1.1.1.1, 8.8.8.8\tword", {"1.1.1.1", "8.8.8.8"}},
      {"", {}},
      {" ,\t, ", {}},
      {"9.9.9.9,,9.9.9.9  2606:4700:4700::1111", {"9.9.9.9", "9.9.9.9", "2606:4700:4700::1111"}},
      {"1.1.1.1;8.8.8.8 01.2.3.4 300.1.1.1 10.0.0.1", {"10.0.0.1"}},
  };
  for (const Case& c : cases) {
    ServerConfig cfg;
    cfg.DNS = c.dns;
    std::vector<std::string> got;
    for (const auto& a : cfg.DNSServers()) got.push_back(a.ToString());
    EXPECT_EQ(got, c.want) << c.dns;
  }
}

TEST(UAPI, DefaultsWithoutAwgBlock) {
  ServerConfig c = mustParse(cfgJson(gw(" 192.0.2.1:51820 ", "10.1.2.3/8, 10.0.0.0/8")));
  // The private key may have white space around it. An empty lookup is enough because the only
  // endpoint is a literal address.
  auto r = c.UAPI(std::string("  ") + kPriv + "\n", nullptr);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->Text, std::string("private_key=") + kPrivHex +
                         "\njc=0\njmin=0\njmax=0\ns1=0\ns2=0\nh1=1\nh2=2\nh3=3\nh4=4\n"
                         "public_key=" + kKey1Hex +
                         "\nendpoint=192.0.2.1:51820\nreplace_allowed_ips=true\nallowed_ip=10.0.0.0/8\n");
  EXPECT_EQ(r->Endpoints, std::vector<Addr>{A("192.0.2.1")});
}

TEST(UAPI, FullConfiguration) {
  const std::string text =
      cfgJson(gw("[2001:db8::7]:443", "0.0.0.0/0, ::/0", kKey1, "a") + "," +
                  gw("vpn.example.net:51820", "0.0.0.0/0", kKey2, "b") + "," +
                  gw("192.0.2.9:0051820", "192.168.1.0/24", kKey1, "c"),
              R"(,"keepalive":25,"strict":true,"awg":{"jc":4,"jmin":40,"jmax":70,"s1":-1,"s2":0,)"
              R"("h1":4294967295,"h2":0,"h3":3,"h4":99})");
  ServerConfig c = mustParse(text);
  FakeLookup fake;
  fake.answers["vpn.example.net"] = std::vector<Addr>{A("2001:db8::9"), A("198.51.100.4"), A("198.51.100.5")};
  auto r = c.UAPI(kPriv, fake.fn());
  ASSERT_TRUE(r.has_value()) << r.error().text();
  // Gateways a and c make up the first peer: a's two prefixes, then c's one, with c's endpoint.
  // The port keeps its text, so 0051820 is not shortened, and s1=-1 and h2=0 pass through as
  // given. The order of the lines is part of the comparison.
  const std::string want = std::string("private_key=") + kPrivHex +
                           "\njc=4\njmin=40\njmax=70\ns1=-1\ns2=0\nh1=4294967295\nh2=0\nh3=3\nh4=99\n"
                           "public_key=" + kKey1Hex +
                           "\npersistent_keepalive_interval=25\nendpoint=192.0.2.9:0051820\n"
                           "replace_allowed_ips=true\nallowed_ip=0.0.0.0/0\nallowed_ip=::/0\n"
                           "allowed_ip=192.168.1.0/24\n"
                           "public_key=" + kKey2Hex +
                           "\npersistent_keepalive_interval=25\nendpoint=198.51.100.4:51820\n"
                           "replace_allowed_ips=true\nallowed_ip=0.0.0.0/0\n";
  EXPECT_EQ(r->Text, want);
  // Gateway c shares a's key and so a's peer, to which it gives its endpoint; a's address still stays
  // out of the tunnel.
  EXPECT_EQ(r->Endpoints, (std::vector<Addr>{A("2001:db8::7"), A("198.51.100.4"), A("192.0.2.9")}));
  // The two literal endpoints are not looked up, which leaves one call for three gateways.
  EXPECT_EQ(*fake.calls, std::vector<std::string>{"vpn.example.net"});
}

// The device keeps one peer per key: a second section for a key would replace the first one's
// prefixes and endpoint, so gateways that share a key must arrive as one peer, with the endpoint of the
// last of them (the one the status view names); every gateway's address still stays out of the tunnel.
TEST(UAPI, GatewaysSharingAKeyBecomeOnePeer) {
  const std::string head = std::string("private_key=") + kPrivHex +
                           "\njc=0\njmin=0\njmax=0\ns1=0\ns2=0\nh1=1\nh2=2\nh3=3\nh4=4\n";
  // Builds the section expected for one peer. It has no keepalive line, so it fits only
  // configurations whose keepalive is 0 or less.
  auto peer = [](std::string_view keyHex, std::string_view endpoint, std::initializer_list<const char*> allowed) {
    std::string s = fmt::format("public_key={}\nendpoint={}\nreplace_allowed_ips=true\n", keyHex, endpoint);
    for (const char* a : allowed) s += fmt::format("allowed_ip={}\n", a);
    return s;
  };
  struct Case {
    const char* name;
    std::string gateways;
    std::string wantPeers;
    std::vector<Addr> wantEndpoints;
  };
  const Case cases[] = {
      {"two prefixes under one key", gw("192.0.2.1:51820", "10.1.0.0/16") + "," + gw("192.0.2.2:51820", "10.2.0.0/16"),
       peer(kKey1Hex, "192.0.2.2:51820", {"10.1.0.0/16", "10.2.0.0/16"}), {A("192.0.2.1"), A("192.0.2.2")}},
      {"overlap dropped after masking, order kept",
       gw("192.0.2.1:1", "10.1.2.3/16, ::/0") + "," + gw("192.0.2.1:2", "10.1.0.0/16, 10.3.0.0/16, 10.1.9.9/16"),
       peer(kKey1Hex, "192.0.2.1:2", {"10.1.0.0/16", "::/0", "10.3.0.0/16"}), {A("192.0.2.1")}},
      {"keys interleaved: peers in order of first appearance, endpoints of the last",
       gw("192.0.2.1:1", "10.1.0.0/16") + "," + gw("192.0.2.2:1", "10.2.0.0/16", kKey2) + "," +
           gw("[2001:db8::3]:1", "10.3.0.0/16") + "," + gw("192.0.2.4:1", "10.4.0.0/16", kKey2),
       peer(kKey1Hex, "[2001:db8::3]:1", {"10.1.0.0/16", "10.3.0.0/16"}) +
           peer(kKey2Hex, "192.0.2.4:1", {"10.2.0.0/16", "10.4.0.0/16"}),
       {A("192.0.2.1"), A("192.0.2.2"), A("2001:db8::3"), A("192.0.2.4")}},
      {"the same key written with white space around",
       gw("[2001:db8::1]:7", "fd00::/8") + "," + gw("192.0.2.2:8", "10.2.0.0/16", std::string(" ") + kKey1 + "\\t"),
       peer(kKey1Hex, "192.0.2.2:8", {"fd00::/8", "10.2.0.0/16"}), {A("2001:db8::1"), A("192.0.2.2")}},
      {"different keys keep a shared prefix each",
       gw("192.0.2.1:1", "10.0.0.0/8") + "," + gw("192.0.2.2:1", "10.0.0.0/8", kKey2),
       peer(kKey1Hex, "192.0.2.1:1", {"10.0.0.0/8"}) + peer(kKey2Hex, "192.0.2.2:1", {"10.0.0.0/8"}),
       {A("192.0.2.1"), A("192.0.2.2")}},
  };
  for (const Case& c : cases) {
    ServerConfig cfg = mustParse(cfgJson(c.gateways));
    auto r = cfg.UAPI(kPriv, nullptr);
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().text();
    EXPECT_EQ(r->Text, head + c.wantPeers) << c.name;
    EXPECT_EQ(r->Endpoints, c.wantEndpoints) << c.name;
  }
}

TEST(UAPI, KeepaliveOnlyWhenPositive) {
  for (int64_t ka : {0, -5}) {
    ServerConfig c = mustParse(cfgJson(gw("192.0.2.1:1", "0.0.0.0/0")));
    // 0 is the boundary and -5 stands for the values below it. Parse accepts a negative keepalive,
    // so UAPI has to cope with one.
    c.Keepalive = ka;
    auto r = c.UAPI(kPriv, nullptr);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->Text.find("persistent_keepalive_interval"), std::string::npos) << ka;
  }
}

TEST(UAPI, StrictCheck) {
  struct Case {
    std::string extra;
    std::string want;  // empty: accepted
  };
  const std::string all = R"("jc":1,"jmin":2,"jmax":3,"s1":4,"s2":5,"h1":6,"h2":7,"h3":8,"h4":9)";
  // The error names the first missing member in the order jc, jmin, jmax, s1, s2, h1 to h4: with
  // only jc and jmax given, that is jmin. Presence decides and not the value, so a block of zeros
  // passes while "h4":null counts as missing. An incomplete block without strict is accepted.
  const Case cases[] = {
      {R"(,"strict":true)", "strict config: awg block missing"},
      {R"(,"strict":true,"awg":{"jc":1,"jmin":2,"jmax":3,"s1":4,"h1":6,"h2":7,"h3":8,"h4":9})",
       "strict config: awg.s2 missing"},
      {R"(,"strict":true,"awg":{"jc":1,"jmax":3})", "strict config: awg.jmin missing"},
      {R"(,"strict":true,"awg":{})", "strict config: awg.jc missing"},
      {R"(,"strict":true,"awg":{"jc":1,"jmin":2,"jmax":3,"s1":4,"s2":5,"h1":6,"h2":7,"h3":8,"h4":null})",
       "strict config: awg.h4 missing"},
      {R"(,"strict":true,"awg":{"jc":0,"jmin":0,"jmax":0,"s1":0,"s2":0,"h1":0,"h2":0,"h3":0,"h4":0})", ""},
      {R"(,"strict":true,"awg":{)" + all + "}", ""},
      {R"(,"strict":false,"awg":{"jc":1})", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    ServerConfig cfg = mustParse(cfgJson(gw("192.0.2.1:1", "0.0.0.0/0"), c.extra));
    auto r = cfg.UAPI(kPriv, nullptr);
    if (c.want.empty()) {
      EXPECT_TRUE(r.has_value()) << c.extra << ": " << (r ? "" : r.error().text());
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.extra;
    EXPECT_EQ(r.error().text(), c.want);
    // A caller can tell this failure by its category without reading the text.
    EXPECT_TRUE(base::Is(r.error(), ErrStrictConfigIncomplete)) << c.extra;
    EXPECT_FALSE(base::Is(r.error(), ErrInvalidConfig)) << c.extra;
  }
}

TEST(UAPI, MissingMemberTakesDefaultWhenNotStrict) {
  ServerConfig cfg = mustParse(cfgJson(
      gw("192.0.2.1:1", "0.0.0.0/0"), R"(,"awg":{"jc":1,"jmin":2,"jmax":3,"s1":4,"h1":6,"h3":8,"h4":9})"));
  auto r = cfg.UAPI(kPriv, nullptr);
  ASSERT_TRUE(r.has_value());
  // Defaults are filled in for each member separately: the missing s2 becomes 0 and the missing h2
  // becomes 2 while their neighbours keep the given values. The leading line feed ties the match
  // to the start of a line.
  EXPECT_NE(r->Text.find("\ns1=4\ns2=0\nh1=6\nh2=2\nh3=8\n"), std::string::npos) << r->Text;
}

TEST(UAPI, Failures) {
  // Combined with a 31-byte private key this configuration has two faults, and the expected text
  // shows that the key is checked before the strict rule.
  ServerConfig strictNoAwg = mustParse(cfgJson(gw("192.0.2.1:1", "0.0.0.0/0"), R"(,"strict":true)"));
  ServerConfig twoGw = mustParse(cfgJson(gw("192.0.2.1:1", "0.0.0.0/0") + "," + gw("192.0.2.2:1", "0.0.0.0/0")));

  struct Case {
    const char* name;
    ServerConfig cfg;
    std::string priv;
    std::string want;
  };
  std::vector<Case> cases;
  cases.push_back({"31-byte private key before the strict check", strictNoAwg, kKey31,
                   "invalid private key: want base64 of 32 bytes"});
  cases.push_back({"private key not base64", twoGw, "zz", "invalid private key: want base64 of 32 bytes"});
  cases.push_back({"empty private key", twoGw, "", "invalid private key: want base64 of 32 bytes"});
  {
    // Each block changes its own copy of a configuration that Parse accepted. Adding a case copies
    // c again, so changing c further for the next case leaves the earlier one as it was.
    ServerConfig c = twoGw;
    c.VpnGateways[1].ServerPublicKey = kKey31;
    cases.push_back({"gateway key", c, kPriv, "gateway 1: invalid server_public_key"});
  }
  {
    ServerConfig c = twoGw;
    c.VpnGateways[0].ServerURI = "192.0.2.1";
    cases.push_back({"endpoint without port", c, kPriv, "gateway 0: server_uri must be host:port"});
    c.VpnGateways[0].ServerURI = "[]:5";
    cases.push_back({"empty bracketed host", c, kPriv, "gateway 0: server_uri must be host:port"});
  }
  {
    ServerConfig c = twoGw;
    c.VpnGateways[1].AllowedIPs = "10.0.0.0/8,x";
    cases.push_back({"allowed prefixes", c, kPriv, "gateway 1: invalid allowed_ips entry"});
    c.VpnGateways[1].AllowedIPs = ",";
    cases.push_back({"empty allowed prefixes", c, kPriv, "gateway 1: allowed_ips is empty"});
  }
  {
    ServerConfig c = twoGw;
    // Parse takes host names, so this configuration is valid and fails only when UAPI has to
    // resolve the name without a lookup. The text names the host, not the gateway number.
    c.VpnGateways[1].ServerURI = "vpn.example.net:1";
    cases.push_back({"host name without a resolver", c, kPriv, "resolve \"vpn.example.net\": no resolver"});
  }
  for (const Case& c : cases) {
    auto r = c.cfg.UAPI(c.priv, nullptr);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().text(), c.want) << c.name;
    // Some of these texts equal those of Parse, but the errors do not carry its category: matching
    // ErrInvalidConfig is reserved here for a refusal by Parse itself.
    EXPECT_FALSE(base::Is(r.error(), ErrInvalidConfig)) << c.name;
    EXPECT_FALSE(base::Is(r.error(), ErrStrictConfigIncomplete)) << c.name;
  }
}

TEST(UAPI, EndpointResolution) {
  // Kept as a sentinel so that the test can later ask whether the error UAPI returns still matches
  // it.
  const base::Error down = base::Sentinel("resolver down");
  FakeLookup fake;
  fake.answers["v6first"] = std::vector<Addr>{A("2001:db8::1"), A("192.0.2.1")};
  fake.answers["v6only"] = std::vector<Addr>{A("2001:db8::2"), A("2001:db8::3")};
  fake.answers["mapped"] = std::vector<Addr>{A("2001:db8::4"), A("::ffff:198.51.100.7")};
  // A default Addr is not a valid address, so it is passed over. An answer made up of nothing else
  // ends like an empty one, with "no addresses".
  fake.answers["skip-invalid"] = std::vector<Addr>{Addr(), A("2001:db8::5")};
  fake.answers["none"] = std::vector<Addr>{};
  fake.answers["only-invalid"] = std::vector<Addr>{Addr(), Addr()};
  fake.answers["fails"] = base::Unexpected(down);
  fake.answers["quote\"me"] = std::vector<Addr>{};

  struct Case {
    std::string uri;
    std::string wantEndpoint;  // empty when an error is expected
    std::string wantErr;
  };
  // IPv4 is preferred over IPv6, and among IPv6 addresses the first is taken and put in brackets.
  // An IPv4-mapped address counts as IPv4 and is written in plain form, whether it came from the
  // lookup or stood in the URI. A zone stays part of a literal host. A quote in a host name is
  // escaped in the error text.
  const Case cases[] = {
      {"v6first:51820", "192.0.2.1:51820", ""},
      {"v6only:51820", "[2001:db8::2]:51820", ""},
      {"mapped:51820", "198.51.100.7:51820", ""},
      {"skip-invalid:1", "[2001:db8::5]:1", ""},
      {"[::ffff:192.0.2.77]:9", "192.0.2.77:9", ""},
      {"[fe80::1%eth0]:9", "[fe80::1%eth0]:9", ""},
      {"none:1", "", "resolve \"none\": no addresses"},
      {"only-invalid:1", "", "resolve \"only-invalid\": no addresses"},
      {"fails:1", "", "resolve \"fails\": resolver down"},
      {"unknown.example:1", "", "resolve \"unknown.example\": no such host"},
      {"quote\"me:1", "", "resolve \"quote\\\"me\": no addresses"},
  };
  for (const Case& c : cases) {
    ServerConfig cfg;
    cfg.DeviceInternalIP = "10.8.0.2/32";
    cfg.VpnGateways.push_back({"g", kKey1, c.uri, "0.0.0.0/0"});
    auto r = cfg.UAPI(kPriv, fake.fn());
    if (c.wantErr.empty()) {
      ASSERT_TRUE(r.has_value()) << c.uri << ": " << r.error().text();
      EXPECT_NE(r->Text.find("\nendpoint=" + c.wantEndpoint + "\n"), std::string::npos) << r->Text;
      ASSERT_EQ(r->Endpoints.size(), 1u);
      // Unmapping must also reach the address list, not just the text.
      EXPECT_FALSE(r->Endpoints[0].is4In6());
    } else {
      ASSERT_FALSE(r.has_value()) << c.uri;
      EXPECT_EQ(r.error().text(), c.wantErr);
    }
  }
  // Runs at once and keeps the whole result, so that the error can be examined as an object and
  // not only by its text.
  auto failing = [&] {
    ServerConfig cfg;
    cfg.VpnGateways.push_back({"g", kKey1, "fails:1", "0.0.0.0/0"});
    return cfg.UAPI(kPriv, fake.fn());
  }();
  EXPECT_TRUE(base::Is(failing.error(), down)) << "the lookup's error stays reachable";
  // Literal hosts never reach the lookup.
  for (const auto& host : *fake.calls) EXPECT_EQ(host.find(':'), std::string::npos) << host;
}

TEST(UAPI, EachGatewayResolvedOnItsOwnEndpointsOnce) {
  FakeLookup fake;
  fake.answers["a.example"] = std::vector<Addr>{A("192.0.2.1")};
  fake.answers["b.example"] = std::vector<Addr>{A("192.0.2.1")};
  ServerConfig cfg = mustParse(cfgJson(gw("a.example:1", "0.0.0.0/0") + "," + gw("a.example:2", "0.0.0.0/0", kKey2) +
                                       "," + gw("b.example:3", "10.0.0.0/8") + "," + gw("192.0.2.1:4", "::/0")));
  auto r = cfg.UAPI(kPriv, fake.fn());
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->Endpoints, std::vector<Addr>{A("192.0.2.1")});
  // a.example is asked for twice: an answer is not reused for the next gateway with the same host.
  EXPECT_EQ(*fake.calls, (std::vector<std::string>{"a.example", "a.example", "b.example"}));
  // Both gateways listing 0.0.0.0/0 each get the line.
  size_t n = 0;
  // The step past each match keeps find from returning the same position again.
  for (size_t p = 0; (p = r->Text.find("allowed_ip=0.0.0.0/0\n", p)) != std::string::npos; ++p) ++n;
  EXPECT_EQ(n, 2u);
}

// No configuration, imported or stored, holds more gateways than a gateway reply may carry; entries
// have no bound, and a file of any number of them is read (and kept) without building them.
TEST(Parse, GatewayLimitButAnyNumberOfEntries) {
  // All gateways are identical, so the limit is seen to count list elements and not distinct keys.
  auto gateways = [](size_t n) {
    std::string list;
    for (size_t i = 0; i < n; ++i) list += (i ? "," : "") + gw("1.2.3.4:51820", "0.0.0.0/0");
    return list;
  };
  auto entries = [](size_t n) {
    std::string list = R"(,"entries":[)";
    for (size_t i = 0; i < n; ++i) list += fmt::format(R"({}{{"name":"e{}","public_key_hex":"{}"}})", i ? "," : "", i, i);
    return list + "]";
  };
  EXPECT_EQ(mustParse(cfgJson(gateways(kMaxGateways))).VpnGateways.size(), kMaxGateways);
  // The limit itself is accepted and one more is refused, while the list is being decoded: the
  // text names the member and not a gateway number.
  auto more = Parse(cfgJson(gateways(kMaxGateways + 1)));
  ASSERT_FALSE(more);
  EXPECT_TRUE(base::Is(more.error(), ErrInvalidConfig));
  EXPECT_EQ(more.error().text(),
            fmt::format("decode config: json: member vpn_gateways: list longer than {} elements", kMaxGateways));

  // One entry more than the gateway limit, which would fail if the same bound held for entries.
  const std::string text = cfgJson(gateways(1), entries(kMaxGateways + 1));
  ServerConfig c = mustParse(text);
  EXPECT_EQ(c.Entries.size(), kMaxGateways + 1);
  size_t i = 0;
  for (const Entry& e : c.Entries) {
    EXPECT_EQ(e.Name, fmt::format("e{}", i));
    EXPECT_EQ(e.PublicKeyHex, std::to_string(i));
    ++i;
  }
  EXPECT_EQ(i, kMaxGateways + 1);
  // Written out again, every entry is there.
  ServerConfig again = mustParse(Marshal(c));
  EXPECT_EQ(again.Entries.size(), kMaxGateways + 1);
  // Added to, the read entries stay in front.
  c.Entries.push_back({"last", "ff"});
  // 1001 entries came from the text and one was added, which makes 1002. In the vector below,
  // index 1000 is therefore the last one read, e1000, and the added one stands at 1001.
  ASSERT_EQ(c.Entries.size(), kMaxGateways + 2);
  auto it = c.Entries.begin();
  EXPECT_EQ(it->Name, "e0");
  // These are input iterators, so the vector is filled in a single pass. The copies stay valid,
  // whereas the Entry an iterator refers to lasts only until it moves on.
  std::vector<Entry> all(c.Entries.begin(), c.Entries.end());
  EXPECT_EQ(all.back().Name, "last");
  EXPECT_EQ(all[kMaxGateways].Name, fmt::format("e{}", kMaxGateways));

  // Empty, null and absent lists, null entries, lone surrogates.
  EXPECT_TRUE(mustParse(cfgJson(gateways(1), R"(,"entries":[ ])")).Entries.empty());
  EXPECT_TRUE(mustParse(cfgJson(gateways(1), R"(,"entries":null)")).Entries.empty());
  // A null element still counts as an entry, with both texts empty. The lone surrogate in the name
  // becomes U+FFFD, the three bytes EF BF BD in UTF-8, and the one in the unknown member "x" does
  // no harm.
  ServerConfig odd = mustParse(cfgJson(gateways(1), R"(,"ENTRIES":[null, {"name":"cut \ud83d","x":"\udc00"}])"));
  std::vector<Entry> oddAll(odd.Entries.begin(), odd.Entries.end());
  ASSERT_EQ(oddAll.size(), 2u);
  EXPECT_EQ(oddAll[0].Name, "");
  EXPECT_EQ(oddAll[1].Name, "cut \xEF\xBF\xBD");
}

// A megabyte of empty entries costs a read about the file once more, not a tree and a record for each.
TEST(Parse, EntriesCostTheirTextOnly) {
  // Each "{}," takes three bytes, so a megabyte holds about 349,500 entries, which the lower bound
  // of 340,000 below relies on. The last comma is then overwritten by the closing bracket, as JSON
  // allows no comma before it.
  std::string list = R"(,"entries":[)";
  while (list.size() < (1u << 20)) list += "{},";
  list.back() = ']';
  const std::string text = cfgJson(gw("1.2.3.4:51820", "0.0.0.0/0"), list);
  size_t n = 0;
  // The configuration lives and dies inside the lambda, so its memory falls within the measurement
  // and just the count is carried out. A failed ASSERT leaves the lambda only, and n then stays 0
  // and fails the next check.
  size_t peak = testutil::PeakHeapBytes([&] {
    auto c = Parse(text);
    ASSERT_TRUE(c) << c.error().text();
    n = c->Entries.size();
  });
  EXPECT_GT(n, 340000u);
  // Leaves room for one copy of the text and 256 KiB besides. A vector of built entries, with two
  // strings for each, would need many times that.
  EXPECT_LT(peak, text.size() + (256u << 10));
  // Walking them holds one at a time.
  ServerConfig c = mustParse(text);
  size_t walked = 0;
  // The configuration was parsed before the measurement, so the figure covers the walk alone.
  // Adding up the empty names also proves that each element was decoded and visited once.
  peak = testutil::PeakHeapBytes([&] {
    for (const Entry& e : c.Entries) walked += e.Name.empty() ? 1 : 0;
  });
  EXPECT_EQ(walked, n);
  EXPECT_LT(peak, 64u << 10);
}

}  // namespace
}  // namespace tessolink::vpnconfig
