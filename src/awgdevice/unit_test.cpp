// Table tests of the pure parts: classification, parameter checks, TAI64N, replay
// window, allowed IPs, the configuration text and the per-source handshake budget.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <random>
#include <thread>

#include "awgdevice/allowed_ips.h"
#include "awgdevice/config.h"
#include "awgdevice/crypto.h"
#include "awgdevice/pool.h"
#include "awgdevice/replay.h"
#include "awgdevice/sources.h"
#include "awgdevice/wire.h"

namespace tessolink::awgdevice {
namespace {

// The 0xAA filler keeps a header read at the wrong offset from matching one of the header values
// used below. A header that would not fit is skipped, so a zero-length message writes nothing.
std::vector<uint8_t> Msg(size_t len, size_t header_at, uint32_t header) {
  std::vector<uint8_t> v(len, 0xAA);
  if (header_at + 4 <= len) StoreLe32(v.data() + header_at, header);
  return v;
}

// Junk rows break the size, the header or both. For example, 163 bytes with 2222 at offset 15 has
// the padded initiation size but not h1, and at offset 0 it reads as 0xAAAAAAAA, which is not h4
// either.
TEST(Classify, Table) {
  AwgParams plain;
  // With s1 = 15 an initiation takes 15 + 148 = 163 bytes, and with s2 = 18 a response takes 18 +
  // 92 = 110. Cookie replies and transport messages carry no padding, so their rows put the header
  // at 0.
  AwgParams awg{.jc = 3, .jmin = 10, .jmax = 50, .s1 = 15, .s2 = 18, .h1 = 1111, .h2 = 2222, .h3 = 3333, .h4 = 4444};
  struct Case {
    const char* name;
    const AwgParams* p;
    std::vector<uint8_t> data;
    MessageKind kind;
    size_t offset;
  } cases[] = {
      {"plain initiation", &plain, Msg(148, 0, 1), MessageKind::kInitiation, 0},
      {"plain response", &plain, Msg(92, 0, 2), MessageKind::kResponse, 0},
      {"plain cookie", &plain, Msg(64, 0, 3), MessageKind::kCookieReply, 0},
      {"plain transport keepalive", &plain, Msg(32, 0, 4), MessageKind::kTransport, 0},
      {"plain transport large", &plain, Msg(1452, 0, 4), MessageKind::kTransport, 0},
      {"transport too short", &plain, Msg(31, 0, 4), MessageKind::kJunk, 0},
      {"initiation one byte long", &plain, Msg(149, 0, 1), MessageKind::kJunk, 0},
      {"response with initiation size", &plain, Msg(148, 0, 2), MessageKind::kJunk, 0},
      {"type with nonzero reserved bytes", &plain, Msg(148, 0, 0x0101), MessageKind::kJunk, 0},
      {"empty", &plain, {}, MessageKind::kJunk, 0},
      {"awg initiation", &awg, Msg(15 + 148, 15, 1111), MessageKind::kInitiation, 15},
      {"awg response", &awg, Msg(18 + 92, 18, 2222), MessageKind::kResponse, 18},
      {"awg cookie", &awg, Msg(64, 0, 3333), MessageKind::kCookieReply, 0},
      {"awg transport", &awg, Msg(100, 0, 4444), MessageKind::kTransport, 0},
      {"awg: plain initiation is junk", &awg, Msg(148, 0, 1), MessageKind::kJunk, 0},
      {"awg: header without padding", &awg, Msg(148, 0, 1111), MessageKind::kJunk, 0},
      {"awg: plain transport is junk", &awg, Msg(100, 0, 4), MessageKind::kJunk, 0},
      {"awg: right size, wrong header", &awg, Msg(15 + 148, 15, 2222), MessageKind::kJunk, 0},
      {"plain: awg initiation is junk", &plain, Msg(15 + 148, 15, 1111), MessageKind::kJunk, 0},
  };
  for (const auto& c : cases) {
    Classified got = Classify(*c.p, c.data.data(), c.data.size());
    EXPECT_EQ(got.kind, c.kind) << c.name;
    // For junk, Classify returns a default Classified, so the offset says nothing there.
    if (got.kind == c.kind && c.kind != MessageKind::kJunk) {
      EXPECT_EQ(got.offset, c.offset) << c.name;
    }
  }
}

// Check stops at the first rule that fails, and a refused row names the key that rule blames. The
// limits 1132 + 148 and 1188 + 92 both come to 1280. With s1 = 10, s2 = 66 is refused because both
// handshake messages would be 158 bytes long, while s2 = 65 passes.
TEST(AwgParams, Checks) {
  struct Case {
    AwgParams p;
    const char* error_names;  // nullptr = accepted
  } cases[] = {
      {{}, nullptr},
      {{.jc = 128, .jmin = 0, .jmax = 1280, .s1 = 1132, .s2 = 1187}, nullptr},
      {{.s1 = 1132, .s2 = 1188}, "s2"},  // s1 + 56 == s2
      {{.jc = 129}, "jc"},
      {{.jmin = 10, .jmax = 5}, "jmin"},
      {{.jmin = 0, .jmax = 1281}, "jmax"},
      {{.s1 = 1133}, "s1"},
      {{.s2 = 1189}, "s2"},
      {{.s1 = 10, .s2 = 66}, "s2"},
      {{.s1 = 0, .s2 = 56}, "s2"},
      {{.s1 = 10, .s2 = 65}, nullptr},
      {{.h1 = 5, .h2 = 5, .h3 = 6, .h4 = 7}, "h2"},
      {{.h1 = 5, .h2 = 6, .h3 = 7, .h4 = 5}, "h4"},
      {{.h1 = 0, .h2 = 4294967295u, .h3 = 7, .h4 = 8}, nullptr},
  };
  for (const auto& c : cases) {
    std::string err = c.p.Check();
    if (!c.error_names) {
      EXPECT_EQ(err, "");
    } else {
      // A message may mention a second key, as in "invalid h4: 5 (equals h1)", so the prefix is
      // needed to pin down which key is blamed.
      EXPECT_NE(err.find(std::string("invalid ") + c.error_names), std::string::npos) << err;
    }
  }
}

TEST(Tai64n, EncodingAndOrder) {
  uint8_t a[12], b[12], c[12];
  EncodeTai64n(a, 0, 0);
  // 2^62 in big-endian form is a leading 0x40, so time zero encodes as 0x40 followed by eleven
  // zero bytes.
  const uint8_t want[12] = {0x40, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(a, want, 12), 0);
  EncodeTai64n(b, 1700000000, 999999999);
  // 1700000000 is 0x6553f100 and 999999999 is 0x3b9ac9ff, both written most significant byte
  // first, which is what lets memcmp put labels in time order.
  const uint8_t want_b[12] = {0x40, 0, 0, 0, 0x65, 0x53, 0xf1, 0x00, 0x3b, 0x9a, 0xc9, 0xff};
  EXPECT_EQ(std::memcmp(b, want_b, 12), 0);
  EncodeTai64n(c, 1700000001, 0);
  EXPECT_TRUE(Tai64nAfter(c, b));   // a later second beats any nanoseconds
  EXPECT_FALSE(Tai64nAfter(b, c));
  EXPECT_FALSE(Tai64nAfter(b, b));  // equal is not newer
  uint8_t now1[12], now2[12];
  Tai64nNow(now1);
  Tai64nNow(now2);
  // now1 was read first, so it must not come out later than now2; equal labels are allowed.
  EXPECT_FALSE(Tai64nAfter(now1, now2));
  EXPECT_TRUE(Tai64nAfter(now1, b));
}

TEST(ReplayWindow, Table) {
  // One window runs through the steps in order, so a result depends on the steps before it. With
  // 20000 as the highest counter, 12000 is 8000 behind and still accepted, while 11000 is 9000
  // behind and refused, so the edge lies between the two.
  ReplayWindow w;
  struct Step {
    uint64_t counter;
    bool accept;
  } steps[] = {
      {0, true},     {0, false},     {1, true},      {1, false},     {3, true},
      {2, true},     {2, false},     {8000, true},   {7999, true},   {100, true},
      {100, false},  {8000, false},  {20000, true},  {11000, false},  // fell behind the window
      {12000, true}, {12000, false}, {19999, true},  {kRejectAfterMessages - 1, true},
      {kRejectAfterMessages, false}, {UINT64_MAX, false}, {20000, false},
  };
  // The counter just below kRejectAfterMessages is still accepted; the limit itself and UINT64_MAX
  // are refused even though they have not been seen before.
  for (const auto& s : steps) EXPECT_EQ(w.Accept(s.counter), s.accept) << "counter " << s.counter;
}

TEST(ReplayWindow, AdvanceClearsStaleBits) {
  ReplayWindow w;
  // These mark the ring positions that the jump below comes back to.
  for (uint64_t c = 0; c < 100; ++c) ASSERT_TRUE(w.Accept(c));
  // Jumping by exactly the ring size must not leave old bits set for the new counters.
  uint64_t base = ReplayWindow::kWords * 64;
  // Counter base + c shares its bit with c, because base is one whole turn of the ring. If the
  // advance left old bits in place, these counters would be refused as duplicates.
  for (uint64_t c = base; c < base + 100; ++c) ASSERT_TRUE(w.Accept(c)) << c;
  // The second pass shows that the first one set its bits, so clearing has not simply switched the
  // check off.
  for (uint64_t c = base; c < base + 100; ++c) ASSERT_FALSE(w.Accept(c)) << c;
}

// EXPECT is used because ASSERT returns without a value and does not compile in a function that
// returns one. A bad literal fails the test, but the caller carries on with p as it stands.
Prefix P(const char* s) {
  Prefix p;
  EXPECT_TRUE(Prefix::Parse(s, &p)) << s;
  return p;
}

TEST(AllowedIps, LongestPrefixAndSourceCheck) {
  // Values start at 1 because Lookup gives 0 when no prefix matches.
  AllowedIps<int> t;
  t.Insert(P("0.0.0.0/0"), 1);
  t.Insert(P("10.0.0.0/8"), 2);
  t.Insert(P("10.1.0.0/16"), 3);
  t.Insert(P("10.1.2.3/32"), 4);
  t.Insert(P("::/0"), 5);
  t.Insert(P("fd00::/64"), 6);
  t.Insert(P("fd00::1/128"), 7);
  struct Case {
    const char* addr;
    int want;
  } cases[] = {
      {"8.8.8.8", 1},   {"10.9.9.9", 2},   {"10.1.9.9", 3}, {"10.1.2.3", 4}, {"10.1.2.4", 3},
      {"2001:db8::1", 5}, {"fd00::2", 6}, {"fd00::1", 7}, {"fd00:0:0:1::1", 5},
  };
  for (const auto& c : cases) {
    uint8_t a[16];
    // A colon marks IPv6. The 16-byte buffer fits both families; IPv4 fills the first four bytes.
    uint8_t fam = std::string(c.addr).find(':') == std::string::npos ? 4 : 6;
    ASSERT_EQ(inet_pton(fam == 4 ? AF_INET : AF_INET6, c.addr, a), 1);
    EXPECT_EQ(t.Lookup(fam, a), c.want) << c.addr;
  }
  // Moving a prefix to another value takes it from the first.
  t.Insert(P("10.1.0.0/16"), 2);
  EXPECT_EQ(t.PrefixesOf(3).size(), 0u);
  ASSERT_EQ(t.PrefixesOf(2).size(), 2u);
  EXPECT_EQ(t.PrefixesOf(2)[1].ToString(), "10.1.0.0/16");
  t.RemoveValue(2);
  uint8_t a[4] = {10, 1, 9, 9};
  EXPECT_EQ(t.Lookup(4, a), 1);
  t.RemoveValue(1);
  EXPECT_EQ(t.Lookup(4, a), 0);  // no owner at all
  uint8_t exact[4] = {10, 1, 2, 3};
  // The /32 must survive the removal of the shorter prefixes that cover it.
  EXPECT_EQ(t.Lookup(4, exact), 4);
}

TEST(Prefix, ParseTable) {
  struct Case {
    const char* text;
    const char* want;  // nullptr = refused
  } cases[] = {
      {"10.1.2.3/8", "10.0.0.0/8"}, {"0.0.0.0/0", "0.0.0.0/0"}, {"192.168.1.255/31", "192.168.1.254/31"},
      {"fd00::1:2/112", "fd00::1:0/112"}, {"::/0", "::/0"}, {"10.0.0.1", nullptr}, {"10.0.0.1/33", nullptr},
      {"fd00::/129", nullptr}, {"10.0.0.1/", nullptr}, {"10.0.0.1/+8", nullptr}, {"x/8", nullptr},
      {"10.0.0.1/8 ", nullptr},
  };
  for (const auto& c : cases) {
    Prefix p;
    bool ok = Prefix::Parse(c.text, &p);
    EXPECT_EQ(ok, c.want != nullptr) << c.text;
    // When a row that should be refused parses after all, want is null and there is no text to
    // compare.
    if (ok && c.want) {
      EXPECT_EQ(p.ToString(), c.want) << c.text;
    }
  }
}

TEST(Endpoint, ParseTable) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"1.2.3.4:51820", "1.2.3.4:51820"},     {"[fd00::1]:1", "[fd00::1]:1"},
      {"[::ffff:1.2.3.4]:5", "1.2.3.4:5"},    {"1.2.3.4", nullptr},
      {"1.2.3.4:0", nullptr},                 {"1.2.3.4:65536", nullptr},
      {"fd00::1:80", nullptr},                {"[fd00::1]80", nullptr},
      {"host.example:80", nullptr},           {"[1.2.3.4]:80", nullptr},
      {"1.2.3.4:-1", nullptr},                {"", nullptr},
  };
  for (const auto& c : cases) {
    Endpoint ep;
    bool ok = Endpoint::Parse(c.text, &ep);
    EXPECT_EQ(ok, c.want != nullptr) << c.text;
    if (ok && c.want) {
      EXPECT_EQ(ep.ToString(), c.want) << c.text;
    }
  }
}

// The parentheses matter: braces would pick the initializer-list constructor and make a string of
// two characters. The 64 hex digits stand for 32 key bytes.
const std::string kKey1(64, '1');
const std::string kKey2 = "a8" + std::string(62, '0');

TEST(ConfigText, Accepted) {
  // Order matters in this text: device keys come first, public_key opens a peer, and the lines
  // after it apply to that peer until the next public_key.
  ConfigChange c;
  std::string text = "private_key=" + kKey1 + "\nlisten_port=51820\nfwmark=0\nreplace_peers=true\njc=4\njmin=10\n"
                     "jmax=50\ns1=0\ns2=0\nh1=1\nh2=2\nh3=3\nh4=4\npublic_key=" + kKey2 +
                     "\npreshared_key=" + kKey1 + "\nprotocol_version=1\nendpoint=[fd00::2]:9\n"
                     "persistent_keepalive_interval=25\nreplace_allowed_ips=true\nallowed_ip=10.0.0.0/8\n"
                     "allowed_ip=fd00::/64\nupdate_only=true\npublic_key=" + kKey1 + "\nremove=true\n";
  // ASSERT ends the test here on failure, before the optionals below are dereferenced.
  ASSERT_EQ(ParseConfig(text, &c), "");
  ASSERT_TRUE(c.private_key);
  EXPECT_EQ(HexKey(c.private_key->data()), kKey1);
  EXPECT_EQ(*c.listen_port, 51820);
  EXPECT_TRUE(c.replace_peers);
  // The awg array follows the order of the fields in AwgParams, so index 0 is jc and index 2 is
  // jmax.
  EXPECT_EQ(*c.awg[0], 4u);
  EXPECT_EQ(*c.awg[2], 50u);
  // public_key appears twice, hence two peers; update_only lands on the first and remove on the
  // second.
  ASSERT_EQ(c.peers.size(), 2u);
  EXPECT_EQ(HexKey(c.peers[0].public_key.data()), kKey2);
  EXPECT_EQ(c.peers[0].endpoint->ToString(), "[fd00::2]:9");
  EXPECT_EQ(*c.peers[0].persistent_keepalive, 25);
  EXPECT_TRUE(c.peers[0].replace_allowed_ips);
  EXPECT_TRUE(c.peers[0].update_only);
  EXPECT_EQ(c.peers[0].allowed_ips.size(), 2u);
  EXPECT_TRUE(c.peers[1].remove);
  // MergeAwg lays the parsed values over the given base, here the defaults, in which jc and jmin
  // are 0.
  AwgParams merged = c.MergeAwg(AwgParams{});
  EXPECT_EQ(merged.jc, 4u);
  EXPECT_EQ(merged.jmin, 10u);
  EXPECT_EQ(merged.h4, 4u);
}

TEST(ConfigText, Refused) {
  // Peer keys need an open peer section, so rows that test them start with a valid public_key
  // line.
  const std::string peer = "public_key=" + kKey2 + "\n";
  // Several numeric rows sit one past the range: 65536 for 16 bits and 4294967296 for 32 bits. For
  // the boolean keys, yes and 1 are refused where the test above has true accepted.
  struct Case {
    std::string text;
    const char* names;  // must appear in the error
  } cases[] = {
      {"private_key=123\n", "private_key"},
      {"private_key=" + std::string(63, '1') + "g\n", "private_key"},
      {"listen_port=65536\n", "listen_port"},
      {"listen_port=-1\n", "listen_port"},
      {"fwmark=4294967296\n", "fwmark"},
      {"replace_peers=yes\n", "replace_peers"},
      {"jc=-1\n", "jc"},
      {"jmin=abc\n", "jmin"},
      {"h1=4294967296\n", "h1"},
      {"s1=\n", "s1"},
      {"bogus=1\n", "bogus"},
      {"no equals sign\n", "malformed line 1"},
      {"public_key=zz\n", "public_key"},
      {peer + "endpoint=1.2.3.4\n", "endpoint"},
      {peer + "endpoint=example.com:1\n", "endpoint"},
      {peer + "persistent_keepalive_interval=65536\n", "persistent_keepalive_interval"},
      {peer + "allowed_ip=10.0.0.0/40\n", "allowed_ip"},
      {peer + "protocol_version=2\n", "protocol_version"},
      {peer + "remove=1\n", "remove"},
      {peer + "listen_port=1\n", "listen_port"},  // device key inside a peer
      {peer + "preshared_key=00\n", "preshared_key"},
  };
  for (const auto& c : cases) {
    // A fresh ConfigChange per row keeps whatever was parsed before an error out of the next row.
    ConfigChange change;
    std::string err = ParseConfig(c.text, &change);
    EXPECT_NE(err.find(c.names), std::string::npos) << "text: " << c.text << " error: " << err;
  }
  // Secret values are not echoed in errors.
  ConfigChange change;
  // The text is 64 characters long, so its length is right and it fails on the x, which is not a
  // hex digit.
  std::string secret = std::string(63, 'a') + "x";
  std::string err = ParseConfig("private_key=" + secret + "\n", &change);
  EXPECT_EQ(err.find(secret), std::string::npos);
}

TEST(Crypto, KdfAndAeadRoundTrip) {
  ASSERT_TRUE(crypto::Init());
  uint8_t ck[32] = {1}, a[32], b[32], c[32], a2[32];
  crypto::Kdf(ck, {}, a, b, c);
  // Null pointers leave out the second and third outputs.
  crypto::Kdf(ck, {}, a2, nullptr, nullptr);
  EXPECT_EQ(std::memcmp(a, a2, 32), 0);  // the first output does not depend on how many are asked for
  EXPECT_NE(std::memcmp(a, b, 32), 0);
  EXPECT_NE(std::memcmp(b, c, 32), 0);
  // sealed holds 5 bytes of ciphertext and a 16-byte tag, 21 in total.
  uint8_t key[32] = {7}, msg[5] = {1, 2, 3, 4, 5}, sealed[21], opened[5];
  // Here a doubles as 32 bytes of associated data: it is authenticated but not part of the sealed
  // output, so Open must be given the same bytes again.
  crypto::Seal(sealed, key, 42, msg, 5, a, 32);
  EXPECT_TRUE(crypto::Open(opened, key, 42, sealed, 21, a, 32));
  EXPECT_EQ(std::memcmp(opened, msg, 5), 0);
  EXPECT_FALSE(crypto::Open(opened, key, 43, sealed, 21, a, 32));  // nonce bound
  EXPECT_FALSE(crypto::Open(opened, key, 42, sealed, 21, b, 32));  // data bound
  // One flipped ciphertext bit must be enough to make Open fail.
  sealed[0] ^= 1;
  EXPECT_FALSE(crypto::Open(opened, key, 42, sealed, 21, a, 32));
  uint8_t priv1[32], priv2[32], pub1[32], pub2[32], s1[32], s2[32];
  crypto::GeneratePrivate(priv1);
  crypto::GeneratePrivate(priv2);
  crypto::PublicKey(pub1, priv1);
  crypto::PublicKey(pub2, priv2);
  ASSERT_TRUE(crypto::Dh(s1, priv1, pub2));
  ASSERT_TRUE(crypto::Dh(s2, priv2, pub1));
  // Each side combines its own private key with the other's public key, and both must reach the
  // same secret.
  EXPECT_EQ(std::memcmp(s1, s2, 32), 0);
  uint8_t zero[32] = {};
  EXPECT_FALSE(crypto::Dh(s1, priv1, zero));  // low-order point
}

// Known answers for the BLAKE2s constructions (RFC 7693 test vector for "abc").
TEST(Crypto, Blake2sKnownAnswer) {
  ASSERT_TRUE(crypto::Init());
  uint8_t h[32];
  const uint8_t abc[3] = {'a', 'b', 'c'};
  crypto::Hash(h, {abc, 3});
  EXPECT_EQ(HexKey(h), "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
  // Splitting the input in two does not change the hash.
  uint8_t h2[32];
  // The pieces are hashed as one stream, "a" then "bc", so a caller need not join its inputs in a
  // buffer first.
  crypto::Hash(h2, {abc, 1}, {abc + 1, 2});
  EXPECT_EQ(std::memcmp(h, h2, 32), 0);
}

// Every item of every job runs exactly once, also with several threads submitting at
// once, and Run returns only after all of its items ran (the results are read at once).
TEST(WorkerPool, EachItemOnceAndDoneOnReturn) {
  // Jobs must also finish with 0 workers, while two threads share the pool.
  for (int workers : {0, 1, 3}) {
    WorkerPool pool(workers);
    auto submit = [&](int seed) {
      // The sizes sit around the 8 passed to Run: zero, below it, an exact fit, one over, and
      // larger multiples.
      for (size_t n : {size_t(0), size_t(1), size_t(7), size_t(8), size_t(9), size_t(64), size_t(1000)}) {
        // hits lives for one pass of this loop and is captured by reference, so a callback still
        // running after Run returned would write to freed memory.
        std::vector<int> hits(n, 0);
        pool.Run(n, 8, [&](size_t b, size_t e) {
          // The += is not atomic and depends on no two ranges overlapping. An item run twice shows
          // as 2 * seed, a skipped one as 0.
          for (size_t i = b; i < e; ++i) hits[i] += seed;
        });
        // A failed ASSERT leaves the lambda, not the whole test, so the remaining rounds still
        // run.
        for (size_t i = 0; i < n; ++i) ASSERT_EQ(hits[i], seed) << "workers " << workers << " n " << n << " i " << i;
      }
    };
    // Runs alongside the loop below, so that jobs from two threads can overlap in the pool.
    std::thread other([&] {
      for (int r = 0; r < 20; ++r) submit(2);
    });
    for (int r = 0; r < 20; ++r) submit(1);
    // The join has to come before pool goes out of scope, since the other thread still submits to
    // it. Destroying a std::thread that is still joinable would also end the process.
    other.join();
  }
}

Endpoint Ep(const char* text) {
  Endpoint e;
  EXPECT_TRUE(Endpoint::Parse(text, &e)) << text;
  return e;
}

TEST(SourceKey, OneHostOrOneIpv6SubnetIsOneSource) {
  struct Case {
    const char *a, *b;
    bool same;
  } cases[] = {
      {"10.0.0.1:1", "10.0.0.1:65000", true},
      {"10.0.0.1:1", "10.0.0.2:1", false},
      {"[fd00:1:2:3::1]:1", "[fd00:1:2:3:ffff::9]:2", true},
      {"[fd00:1:2:3::1]:1", "[fd00:1:2:4::1]:1", false},
      {"[::a00:1]:1", "10.0.0.1:1", false},  // the same bits in the other family
      {"[::ffff:10.0.0.1]:1", "10.0.0.1:2", true},  // IPv4 through a dual-stack socket
      {"[::ffff:10.0.0.1]:1", "[::ffff:10.0.0.2]:1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(SourceKey::Of(Ep(c.a)) == SourceKey::Of(Ep(c.b)), c.same) << c.a << " " << c.b;
}

using LimiterClock = SourceLimiter::Clock;
using std::chrono::milliseconds;

// A burst of 5, then one message every 50 ms; a quiet source earns no more than a burst.
TEST(SourceLimiter, BurstThenTwentyASecond) {
  SourceLimiter lim({});
  auto t = LimiterClock::now();
  Endpoint a = Ep("10.0.0.1:1000"), a2 = Ep("10.0.0.1:2000"), b = Ep("10.0.0.2:1000");
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(lim.Allow(i % 2 ? a : a2, t)) << i;
  EXPECT_FALSE(lim.Allow(a2, t));  // the ports of one address share the bucket
  EXPECT_TRUE(lim.Allow(b, t));    // another address has its own
  EXPECT_FALSE(lim.Allow(a, t + milliseconds(49)));
  EXPECT_TRUE(lim.Allow(a, t + milliseconds(50)));
  EXPECT_FALSE(lim.Allow(a, t + milliseconds(60)));
  // Quiet for 900 ms (less than a second, so the entry stays): a full bucket, no more.
  t += milliseconds(950);
  int allowed = 0;
  for (int i = 0; i < 20; ++i) allowed += lim.Allow(a, t);
  EXPECT_EQ(allowed, 5);
  // A source asking every millisecond for 10 s gets the rate and the burst, not more.
  allowed = 0;
  for (int ms = 0; ms < 10'000; ++ms) allowed += lim.Allow(b, t + milliseconds(ms));
  EXPECT_GE(allowed, 200);
  EXPECT_LE(allowed, 205);
}

// The table never holds more than max_sources. A newcomer to a full table takes the place
// of the entry refilled least recently (a source that keeps sending keeps its bucket, and
// with it its limit); idle entries go after a second.
TEST(SourceLimiter, FullTableMakesRoomFromTheLeastRecentlyRefilled) {
  SourceLimiter lim({.per_second = 20, .burst = 5, .max_sources = 100});
  auto t = LimiterClock::now();
  auto source = [](int i) {
    char text[32];
    std::snprintf(text, sizeof text, "10.1.%d.%d:1", i / 256, i % 256);
    return Ep(text);
  };
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(lim.Allow(source(i), t + milliseconds(i))) << i;
  EXPECT_EQ(lim.Size(), 100u);
  // Source 0 spends its burst (refilled by then) and is refilled last; source 1 is now the
  // least recent.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(lim.Allow(source(0), t + milliseconds(100)));
  EXPECT_FALSE(lim.Allow(source(0), t + milliseconds(100)));
  // 1000 newcomers, each into the full table; each pushes out the least recent.
  for (int i = 100; i < 1100; ++i) {
    EXPECT_TRUE(lim.Allow(source(i), t + milliseconds(101))) << i;
    ASSERT_LE(lim.Size(), 100u);
  }
  EXPECT_EQ(lim.Size(), 100u);
  // The newest 100 are the ones tracked: the last of them still has its spent bucket...
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(lim.Allow(source(1099), t + milliseconds(101)));
  EXPECT_FALSE(lim.Allow(source(1099), t + milliseconds(101)));
  // ...while source 0, pushed out, comes back as a newcomer with a fresh burst.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(lim.Allow(source(0), t + milliseconds(102))) << i;
  EXPECT_FALSE(lim.Allow(source(0), t + milliseconds(102)));
  // One of them keeps sending; a second after the rest were last refilled, they are gone.
  EXPECT_TRUE(lim.Allow(source(1099), t + milliseconds(600)));
  EXPECT_TRUE(lim.Allow(Ep("10.9.9.9:1"), t + milliseconds(1101)));
  EXPECT_EQ(lim.Size(), 3u);  // 0 (at 102 ms), 1099 (at 600 ms) and the new one
  EXPECT_TRUE(lim.Allow(Ep("10.9.9.8:1"), t + milliseconds(1200)));
  EXPECT_EQ(lim.Size(), 3u);  // 0 went
  lim.Clear();
  EXPECT_EQ(lim.Size(), 0u);
  EXPECT_TRUE(lim.Allow(source(5), t + milliseconds(1300)));
  EXPECT_EQ(lim.Size(), 1u);
}

// Items of one source in order; sources in turn, one item each.
TEST(FairQueue, SourcesServedInTurn) {
  FairQueue<int> q(64, 16);
  SourceKey a = SourceKey::Of(Ep("10.0.0.1:1")), b = SourceKey::Of(Ep("10.0.0.2:1")),
            c = SourceKey::Of(Ep("[fd00::1]:1"));
  for (int i = 0; i < 20; ++i) EXPECT_EQ(q.Push(a, 100 + i), i < 16) << i;  // a's share is 16
  EXPECT_TRUE(q.Push(b, 200));
  EXPECT_TRUE(q.Push(c, 300));
  EXPECT_TRUE(q.Push(b, 201));
  EXPECT_EQ(q.Size(), 19u);
  EXPECT_EQ(q.Sources(), 3u);
  std::vector<int> order;
  for (int v; q.Pop(&v);) order.push_back(v);
  std::vector<int> want = {100, 200, 300, 101, 201, 102, 103, 104, 105, 106, 107,
                           108, 109, 110, 111, 112, 113, 114, 115};
  EXPECT_EQ(order, want);
  EXPECT_EQ(q.Size(), 0u);
  EXPECT_EQ(q.Sources(), 0u);
  // A source that comes back joins the end of the turn.
  EXPECT_TRUE(q.Push(a, 1));
  EXPECT_TRUE(q.Push(b, 2));
  EXPECT_TRUE(q.Push(a, 3));
  int v;
  ASSERT_TRUE(q.Pop(&v));
  EXPECT_EQ(v, 1);
  EXPECT_TRUE(q.Push(c, 4));
  order.clear();
  while (q.Pop(&v)) order.push_back(v);
  EXPECT_EQ(order, (std::vector<int>{2, 3, 4}));
}

// When the queue is full, a lighter source takes the place of the heaviest's oldest item;
// the heaviest itself, or sources no lighter than it, are dropped.
TEST(FairQueue, FullQueueMakesRoomFromTheHeaviest) {
  FairQueue<int> q(8, 8);
  SourceKey a = SourceKey::Of(Ep("10.0.0.1:1")), b = SourceKey::Of(Ep("10.0.0.2:1")),
            c = SourceKey::Of(Ep("10.0.0.3:1"));
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(q.Push(a, i));
  EXPECT_FALSE(q.Push(a, 8));
  EXPECT_TRUE(q.Push(b, 100));  // replaces a's 0
  EXPECT_TRUE(q.Push(c, 200));  // replaces a's 1
  EXPECT_TRUE(q.Push(b, 101));  // b has 1, a has 6: replaces a's 2
  EXPECT_EQ(q.Size(), 8u);
  std::vector<int> order;
  for (int v; q.Pop(&v);) order.push_back(v);
  EXPECT_EQ(order, (std::vector<int>{3, 100, 200, 4, 101, 5, 6, 7}));

  // Room is made from whichever source is the fullest now, also after the one that was the
  // fullest has lost items to make room: a holds 5 and b 3, and six newcomers each push one.
  q.Clear();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(q.Push(a, i));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(q.Push(b, 100 + i));
  for (int i = 0; i < 6; ++i) {
    char text[32];
    std::snprintf(text, sizeof text, "10.1.0.%d:1", i);
    EXPECT_TRUE(q.Push(SourceKey::Of(Ep(text)), 300 + i)) << i;
  }
  EXPECT_FALSE(q.Push(c, 200));  // now everyone holds one
  order.clear();
  for (int v; q.Pop(&v);) order.push_back(v);
  EXPECT_EQ(order, (std::vector<int>{4, 102, 300, 301, 302, 303, 304, 305}));

  // Eight sources with one item each: a ninth cannot push anyone out.
  for (int i = 0; i < 8; ++i) {
    char text[32];
    std::snprintf(text, sizeof text, "10.2.0.%d:1", i);
    ASSERT_TRUE(q.Push(SourceKey::Of(Ep(text)), i));
  }
  EXPECT_FALSE(q.Push(a, 9));
  EXPECT_EQ(q.Sources(), 8u);
  q.Clear();
  EXPECT_EQ(q.Size(), 0u);
  EXPECT_TRUE(q.Push(a, 1));
}

// Random pushes and pops from a few sources of very different rates: the bound always
// holds, each source's items come out in order, and an item is lost only to make room
// for another source's when the queue is full.
TEST(FairQueue, RandomTrafficKeepsBoundsAndOrder) {
  std::mt19937 rng(7);
  FairQueue<std::pair<int, int>> q(64, 24);
  std::vector<SourceKey> keys;
  for (int i = 0; i < 6; ++i) {
    char text[32];
    std::snprintf(text, sizeof text, "10.3.0.%d:1", i);
    keys.push_back(SourceKey::Of(Ep(text)));
  }
  std::vector<int> next(6, 0), last_popped(6, -1);
  size_t accepted = 0, accepted_when_full = 0, popped = 0;
  for (int step = 0; step < 200'000; ++step) {
    if (rng() % 100 < 70) {
      int src = static_cast<int>(rng() % 100 < 80 ? rng() % 3 : 3 + rng() % 3);  // sources 0..2 flood
      bool full = q.Size() == 64;
      if (q.Push(keys[static_cast<size_t>(src)], {src, next[static_cast<size_t>(src)]++})) {
        ++accepted;
        accepted_when_full += full;
      }
      ASSERT_LE(q.Size(), 64u);
    } else {
      std::pair<int, int> item;
      if (!q.Pop(&item)) continue;
      ++popped;
      ASSERT_GT(item.second, last_popped[static_cast<size_t>(item.first)]);
      last_popped[static_cast<size_t>(item.first)] = item.second;
    }
  }
  EXPECT_GT(accepted_when_full, 0u);  // the queue did fill up
  for (std::pair<int, int> item; q.Pop(&item); ++popped) {
    ASSERT_GT(item.second, last_popped[static_cast<size_t>(item.first)]);
    last_popped[static_cast<size_t>(item.first)] = item.second;
  }
  EXPECT_EQ(popped, accepted - accepted_when_full);  // each of those pushed out exactly one
  EXPECT_EQ(q.Sources(), 0u);
}
}  // namespace
}  // namespace tessolink::awgdevice
