// Two devices in one process over an in-memory network: the handshake, transport
// data, cookies, roaming, rekeying and the AmneziaWG additions end to end.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <thread>

#include "awgdevice/config.h"
#include "awgdevice/crypto.h"
#include "awgdevice/forge.h"
#include "awgdevice/memory.h"
#include "awgdevice/sources.h"
#include "awgdevice/testing_hooks.h"
#include "awgdevice/uapi.h"
#include "awgdevice/wire.h"

namespace tessolink::awgdevice {
namespace {

using namespace std::chrono_literals;

// Generates a fresh pair on construction, so a declared Keys is ready for use. The raw bytes feed
// the crypto calls, while Priv() and Pub() give the hex form that IpcSet text takes.
struct Keys {
  uint8_t priv[32], pub[32];
  Keys() {
    crypto::Init();
    crypto::GeneratePrivate(priv);
    crypto::PublicKey(pub, priv);
  }
  std::string Priv() const { return HexKey(priv); }
  std::string Pub() const { return HexKey(pub); }
};

// Builds 10.0.0.last, so Host(2) is 10.0.0.2. The port is left at the Endpoint default, and tests
// that send straight to a device must set it themselves.
Endpoint Host(uint8_t last) {
  Endpoint e;
  e.family = 4;
  e.addr[0] = 10;
  e.addr[3] = last;
  return e;
}

// An IPv4 packet of `payload` bytes from 192.168.0.src to 192.168.0.dst.
std::vector<uint8_t> Ip4(uint8_t src, uint8_t dst, size_t payload, uint8_t fill = 0x5a) {
  // The fill also lands in the header bytes that are not set below, so two packets with different
  // fills differ there too.
  std::vector<uint8_t> p(20 + payload, fill);
  // Version 4 and a header of 5 words, which matches the 20 bytes reserved above.
  p[0] = 0x45;
  p[1] = 0;
  // Total length in big-endian order: a 333-byte payload gives 353 = 0x0161, stored as 0x01, 0x61.
  // WireGuard pads the plaintext to 16 bytes, so the receiver depends on this field to restore the
  // exact packet.
  p[2] = static_cast<uint8_t>(p.size() >> 8);
  p[3] = static_cast<uint8_t>(p.size());
  p[8] = 64;
  p[9] = 17;
  uint8_t s[4] = {192, 168, 0, src}, d[4] = {192, 168, 0, dst};
  std::memcpy(&p[12], s, 4);
  std::memcpy(&p[16], d, 4);
  return p;
}

// Reads one value from the IpcGet text. Peers are counted from 0 in output order, and peer = -1
// selects the device lines that come before the first peer. A key that is absent there gives an
// empty string.
std::string Get(Device& d, const std::string& key, int peer = 0) {
  std::string text;
  EXPECT_EQ(d.IpcGet(&text), "");
  int seen = -1;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl - pos);
    pos = nl + 1;
    // Each public_key line opens a peer section, so the counter goes from -1 to 0 at the first
    // one.
    if (line.rfind("public_key=", 0) == 0) ++seen;
    // Including "=" in the prefix stops a key from matching a longer key that starts the same way.
    // For "rx_bytes=148" this returns "148".
    if (seen == peer && line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
    if (peer < 0 && seen < 0 && line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
  }
  return "";
}

// A datagram shaped as a plain initiation to the holder of responder_pub, random inside,
// with a mac1 that passes (as anyone who knows that key can make) or one that does not.
std::vector<uint8_t> RandomInitiation(const uint8_t responder_pub[32], bool good_mac1) {
  std::vector<uint8_t> m(kInitiationSize);
  crypto::RandomBytes(m.data(), m.size());
  StoreLe32(m.data(), 1);
  if (good_mac1) {
    uint8_t mac1_key[32];
    crypto::Hash(mac1_key, forge::Text("mac1----"), {responder_pub, 32});
    crypto::Mac(m.data() + initiation::kMac1, {mac1_key, 32}, {m.data(), initiation::kMac1});
  }
  std::memset(m.data() + initiation::kMac2, 0, 16);
  return m;
}

// The condition is tested before the clock, so one that already holds succeeds at once. It runs on
// the calling thread every 20 ms, so whatever it reads must be safe to share with the device
// threads.
bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Runs f when the scope ends, however it ends (a failed assertion returns early).
struct OnExit {
  std::function<void()> f;
  ~OnExit() { f(); }
};

// One device with its handles. tun and bind are borrowed pointers to objects whose ownership went
// to dev, so they must not be used once dev is gone.
struct Side {
  Keys keys;
  MemoryTun* tun = nullptr;
  MemoryNetwork::MemBind* bind = nullptr;
  std::unique_ptr<Device> dev;
  std::vector<std::string> errors;
  std::mutex mu;
};

class Pair : public ::testing::Test {
 protected:
  // opt_b, when given, is B's alone (A keeps opt).
  void Make(const DeviceOptions& opt = {}, const std::string& awg_a = "", const std::string& awg_b = "",
            const DeviceOptions* opt_b = nullptr) {
    net = MemoryNetwork::Create();
    for (int i = 0; i < 2; ++i) {
      Side& s = side[i];
      auto tun = std::make_unique<MemoryTun>(i == 0 ? "a" : "b", 1420);
      auto bind = net->NewBind(Host(static_cast<uint8_t>(i + 1)));
      s.tun = tun.get();
      s.bind = static_cast<MemoryNetwork::MemBind*>(bind.get());
      s.dev = NewDeviceWithOptions(std::move(tun), std::move(bind),
                                   [&s](const std::string& m) {
                                     std::scoped_lock l(s.mu);
                                     s.errors.push_back(m);
                                   },
                                   i == 1 && opt_b ? *opt_b : opt);
    }
    Side &a = side[0], &b = side[1];
    ASSERT_EQ(a.dev->IpcSet("private_key=" + a.keys.Priv() + "\nlisten_port=1001\n" + awg_a + "public_key=" +
                            b.keys.Pub() + "\nendpoint=10.0.0.2:1002\nallowed_ip=192.168.0.2/32\n"),
              "");
    ASSERT_EQ(b.dev->IpcSet("private_key=" + b.keys.Priv() + "\nlisten_port=1002\n" + awg_b + "public_key=" +
                            a.keys.Pub() + "\nallowed_ip=192.168.0.1/32\n"),
              "");
    ASSERT_EQ(a.dev->Up(), "");
    ASSERT_EQ(b.dev->Up(), "");
  }

  // Sets the network's filter until the returned guard goes: before the test's locals that
  // the filter sees, since the devices outlive them and may still be sending.
  [[nodiscard]] OnExit Filter(MemoryNetwork::Filter f) {
    net->SetFilter(std::move(f));
    return OnExit{[this] { net->SetFilter(nullptr); }};
  }

  // Sends one packet each way and checks both arrive unchanged.
  void Exchange(std::chrono::milliseconds wait = 3s) {
    // A must go first, because its packet starts the handshake that gives B an endpoint. The two
    // packets differ in size and fill (120 bytes of one, 353 of the other), so a leftover in got
    // cannot pass for the reply.
    auto p1 = Ip4(1, 2, 100);
    side[0].tun->Inject(p1);
    std::vector<uint8_t> got;
    ASSERT_TRUE(side[1].tun->Take(&got, wait));
    EXPECT_EQ(got, p1);
    auto p2 = Ip4(2, 1, 333, 0x11);
    side[1].tun->Inject(p2);
    ASSERT_TRUE(side[0].tun->Take(&got, wait));
    EXPECT_EQ(got, p2);
  }

  // Members are destroyed in reverse order, so the devices in side go before this reference to the
  // network does.
  std::shared_ptr<MemoryNetwork> net;
  Side side[2];
};

TEST_F(Pair, HandshakeAndDataBothWays) {
  Make();
  Exchange();
  for (int i = 0; i < 2; ++i) {
    // Each side has a single peer, so the default index 0 finds it.
    EXPECT_NE(Get(*side[i].dev, "last_handshake_time_sec"), "0");
    EXPECT_NE(Get(*side[i].dev, "rx_bytes"), "0");
    EXPECT_NE(Get(*side[i].dev, "tx_bytes"), "0");
  }
  // The responder learned the initiator's endpoint from its handshake.
  EXPECT_EQ(Get(*side[1].dev, "endpoint"), "10.0.0.1:1001");
  // A burst (read and sent in batches) arrives complete and in order.
  std::vector<std::vector<uint8_t>> burst;
  // Sizes repeat every 200 packets and fills every 256, so no two of the 300 are equal: packet 200
  // has the size of packet 0 but another fill. A lost or swapped packet therefore fails the
  // comparison.
  for (int i = 0; i < 300; ++i) burst.push_back(Ip4(1, 2, 10 + i % 200, static_cast<uint8_t>(i)));
  for (auto& p : burst) side[0].tun->Inject(p);
  for (auto& p : burst) {
    std::vector<uint8_t> got;
    ASSERT_TRUE(side[1].tun->Take(&got, 2s));
    ASSERT_EQ(got, p);
  }
  // Many packets of all sizes, in order.
  for (size_t n = 0; n < 1400; n += 37) {
    auto p = Ip4(1, 2, n, static_cast<uint8_t>(n));
    side[0].tun->Inject(p);
    std::vector<uint8_t> got;
    ASSERT_TRUE(side[1].tun->Take(&got, 2s)) << n;
    EXPECT_EQ(got, p);
  }
}

TEST_F(Pair, PresharedKeyMustMatch) {
  Make();
  // 64 hex digits are the 32 bytes of a key.
  std::string psk1(64, '7'), psk2(64, '8');
  ASSERT_EQ(side[0].dev->IpcSet("public_key=" + side[1].keys.Pub() + "\npreshared_key=" + psk1 + "\n"), "");
  ASSERT_EQ(side[1].dev->IpcSet("public_key=" + side[0].keys.Pub() + "\npreshared_key=" + psk2 + "\n"), "");
  // This packet starts the handshake and is the only one injected. The same packet must arrive
  // later, once the keys agree, so it has to stay queued at A across failed attempts.
  side[0].tun->Inject(Ip4(1, 2, 10));
  std::vector<uint8_t> got;
  EXPECT_FALSE(side[1].tun->Take(&got, 1s));
  // The preshared key enters the WireGuard handshake in the response, so A is the side that cannot
  // complete it.
  EXPECT_EQ(Get(*side[0].dev, "last_handshake_time_sec"), "0");
  ASSERT_EQ(side[1].dev->IpcSet("public_key=" + side[0].keys.Pub() + "\npreshared_key=" + psk1 + "\n"), "");
  // The next attempt (after the retry interval) succeeds.
  ASSERT_TRUE(side[1].tun->Take(&got, 8s));
  EXPECT_EQ(Get(*side[1].dev, "preshared_key"), psk1);
}

TEST_F(Pair, SourceOutsideAllowedIpsIsDropped) {
  Make();
  Exchange();
  side[0].tun->Inject(Ip4(9, 2, 10));  // 192.168.0.9 is not one of A's prefixes at B
  // The payload is one byte longer than in the refused packet, so the size tells them apart: 20 +
  // 11 = 31 against 30.
  side[0].tun->Inject(Ip4(1, 2, 11));
  std::vector<uint8_t> got;
  ASSERT_TRUE(side[1].tun->Take(&got, 2s));
  EXPECT_EQ(got.size(), 31u);
  EXPECT_FALSE(side[1].tun->Take(&got, 300ms));
}

TEST_F(Pair, ReplayedAndTamperedTransportIsDropped) {
  std::mutex mu;
  std::vector<std::vector<uint8_t>> captured;
  Make();
  OnExit unfilter = Filter([&](const Endpoint&, const Endpoint&, std::vector<uint8_t>& d) {
    if (d.size() > 32 && LoadLe32(d.data()) == 4) {
      std::scoped_lock l(mu);
      captured.push_back(d);
    }
    return true;
  });
  Exchange();
  std::vector<uint8_t> data_pkt;
  {
    std::scoped_lock l(mu);
    ASSERT_FALSE(captured.empty());
    data_pkt = captured.front();
  }
  auto attacker = net->NewBind(Host(66));
  uint16_t port;
  ASSERT_EQ(attacker->Open(0, &port), "");
  Endpoint to_b = Host(2);
  to_b.port = 1002;
  auto tampered = data_pkt;
  tampered[40] ^= 1;
  for (auto* d : {&data_pkt, &tampered}) {
    Datagram dg{d->data(), d->size(), d->size(), to_b};
    ASSERT_EQ(attacker->Send({&dg, 1}), "");
  }
  std::vector<uint8_t> got;
  EXPECT_FALSE(side[1].tun->Take(&got, 500ms));
  // The replay did not move B's idea of A's endpoint either.
  EXPECT_EQ(Get(*side[1].dev, "endpoint"), "10.0.0.1:1001");
}

TEST_F(Pair, ReplayedInitiationIsRefused) {
  std::mutex mu;
  std::vector<uint8_t> initiation;
  std::atomic<int> responses_to_attacker{0};
  Make();
  Endpoint attacker_host = Host(66);
  OnExit unfilter = Filter([&](const Endpoint&, const Endpoint& to, std::vector<uint8_t>& d) {
    if (d.size() == 148 && LoadLe32(d.data()) == 1) {
      std::scoped_lock l(mu);
      if (initiation.empty()) initiation = d;
    }
    if (d.size() == 92 && to.addr[3] == 66) ++responses_to_attacker;
    return true;
  });
  Exchange();
  auto attacker = net->NewBind(attacker_host);
  uint16_t port;
  ASSERT_EQ(attacker->Open(0, &port), "");
  Endpoint to_b = Host(2);
  to_b.port = 1002;
  std::vector<uint8_t> copy;
  {
    std::scoped_lock l(mu);
    copy = initiation;
  }
  ASSERT_FALSE(copy.empty());
  std::this_thread::sleep_for(100ms);  // past the flood limit, so only the timestamp can refuse it
  Datagram dg{copy.data(), copy.size(), copy.size(), to_b};
  ASSERT_EQ(attacker->Send({&dg, 1}), "");
  std::this_thread::sleep_for(300ms);
  // Its timestamp is not newer than the one accepted: no response, no endpoint change.
  EXPECT_EQ(responses_to_attacker.load(), 0);
  EXPECT_EQ(Get(*side[1].dev, "endpoint"), "10.0.0.1:1001");
  Exchange();
}

TEST_F(Pair, HostileDatagramsAreIgnored) {
  Make();
  Exchange();
  auto attacker = net->NewBind(Host(66));
  uint16_t port;
  ASSERT_EQ(attacker->Open(0, &port), "");
  Endpoint to_b = Host(2);
  to_b.port = 1002;
  std::vector<uint8_t> buf(2000);
  for (int i = 0; i < 3000; ++i) {
    // Lengths range from 0 to just under 2000, so truncated headers and oversized messages both
    // occur.
    size_t len = crypto::RandomBelow(static_cast<uint32_t>(buf.size()));
    crypto::RandomBytes(buf.data(), len);
    // A valid little-endian type from 1 to 4 carries the noise past the type check and into the
    // code for that message.
    if (len >= 4) StoreLe32(buf.data(), 1 + crypto::RandomBelow(4));
    // Every fourth datagram gets the exact size of an initiation, response, cookie reply or empty
    // transport message, so that it also passes length checks. When the new length is larger, the
    // tail holds bytes from earlier rounds.
    if (i % 4 == 0) len = std::vector<size_t>{148, 92, 64, 32}[crypto::RandomBelow(4)];
    Datagram dg{buf.data(), len, len, to_b};
    (void)attacker->Send({&dg, 1});
  }
  Exchange();
  EXPECT_EQ(Get(*side[1].dev, "endpoint"), "10.0.0.1:1001");
}

TEST_F(Pair, RoamingFollowsAuthenticatedSource) {
  Make();
  Exchange();
  Endpoint moved = Host(77);
  // Only the address changes and the port stays 1001. A sends first in the next Exchange(), so B
  // sees an authenticated packet from the new address before it has to reply to it.
  side[0].bind->SetHost(moved);
  Exchange();
  EXPECT_EQ(Get(*side[1].dev, "endpoint"), "10.0.0.77:1001");
}

TEST_F(Pair, AmneziaParametersOnBothSides) {
  std::atomic<int> junk{0}, plain_types{0}, bad_junk{0};
  std::atomic<bool> seen_initiation{false};
  const std::string awg = "jc=5\njmin=20\njmax=60\ns1=17\ns2=29\nh1=123456\nh2=234567\nh3=345678\nh4=456789\n";
  Make({}, awg, "jc=2\njmin=0\njmax=10\ns1=17\ns2=29\nh1=123456\nh2=234567\nh3=345678\nh4=456789\n");
  OnExit unfilter = Filter([&](const Endpoint&, const Endpoint&, std::vector<uint8_t>& d) {
    if (d.size() == 17 + 148) seen_initiation = true;
    if (!seen_initiation) {
      ++junk;
      if (d.size() < 20 || d.size() > 60) ++bad_junk;
    }
    if (d.size() >= 4 && LoadLe32(d.data()) >= 1 && LoadLe32(d.data()) <= 4) ++plain_types;
    return true;
  });
  Exchange();
  EXPECT_EQ(junk.load(), 5);  // A's junk went out just before its initiation
  EXPECT_EQ(bad_junk.load(), 0);
  EXPECT_EQ(plain_types.load(), 0);
  EXPECT_EQ(Get(*side[0].dev, "s1", -1), "17");
  EXPECT_EQ(Get(*side[0].dev, "h4", -1), "456789");
  EXPECT_NE(Get(*side[1].dev, "last_handshake_time_sec"), "0");
}

// a and b are extra device lines for A and B. The flags say how far the handshake gets: a
// difference in s1 or h1 spoils the initiation, in s2 or h2 the response, and in h4 only the
// transport data.
struct Mismatch {
  const char* name;
  std::string a, b;
  bool responder_accepts_initiation;  // only the later messages differ
  bool initiator_completes;           // only the transport header differs
};

TEST(PairMismatch, NothingConnects) {
  const Mismatch cases[] = {
      {"s1", "s1=10\n", "s1=11\n", false, false},
      {"s2", "s2=10\n", "s2=0\n", true, false},
      {"h1", "h1=100\n", "", false, false},
      {"h2", "h2=100\n", "h2=101\n", true, false},
      {"h4", "h4=100\n", "h4=101\n", true, true},
      {"awg vs plain", "s1=5\ns2=7\nh1=11\nh2=12\nh3=13\nh4=14\n", "", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Gives each case a fresh pair of devices within one test. TestBody is pure virtual in the
    // base and must be defined, and the using lines make the protected members reachable from
    // here.
    class P : public Pair {
     public:
      void TestBody() override {}
      using Pair::Make;
      using Pair::side;
    } p;
    DeviceOptions opt;
    // The short retry interval fits several attempts into the 1500 ms wait below.
    opt.timers.rekey_timeout = 200ms;
    p.Make(opt, c.a, c.b);
    for (int i = 0; i < 5; ++i) p.side[0].tun->Inject(Ip4(1, 2, 10));
    std::vector<uint8_t> got;
    EXPECT_FALSE(p.side[1].tun->Take(&got, 1500ms));
    EXPECT_FALSE(p.side[0].tun->Take(&got, 10ms));
    // The mismatch shows as no handshake on the responder (and on the initiator unless it got a response).
    EXPECT_EQ(Get(*p.side[1].dev, "last_handshake_time_sec"), "0");
    // Turns "has a handshake time" into a bool to compare with the flag. In the h4 case A
    // completes on the response, while B, never getting a readable transport message, stays at 0.
    EXPECT_EQ(Get(*p.side[0].dev, "last_handshake_time_sec") != "0", c.initiator_completes);
    // B counts received bytes only for messages it accepts, so a non-zero count shows that the
    // initiation got through.
    EXPECT_EQ(Get(*p.side[1].dev, "rx_bytes") != "0", c.responder_accepts_initiation);
  }
}

TEST_F(Pair, CookieReplyUnderLoadThenMac2Accepted) {
  std::atomic<bool> load{true};
  std::atomic<int> cookies{0}, initiations{0};
  DeviceOptions opt;
  opt.under_load = [&] { return load.load(); };
  opt.timers.rekey_timeout = 300ms;
  Make(opt);
  OnExit unfilter = Filter([&](const Endpoint&, const Endpoint&, std::vector<uint8_t>& d) {
    if (d.size() == 64 && LoadLe32(d.data()) == 3) ++cookies;
    if (d.size() == 148 && LoadLe32(d.data()) == 1) {
      ++initiations;
      // The first initiation has no cookie yet; a retry after the cookie must carry mac2.
      bool mac2_zero = crypto::IsZero(d.data() + 132, 16);
      if (initiations == 1) {
        EXPECT_TRUE(mac2_zero);
      }
    }
    return true;
  });
  // Both sides are "under load": every initiation/response without valid mac2 is answered with a cookie.
  Exchange(5s);
  EXPECT_GE(cookies.load(), 1);
  EXPECT_GE(initiations.load(), 2);
}

TEST_F(Pair, FloodOfInitiationsIsAnsweredWithCookies) {
  // Anyone who knows B's public key can make initiations with a valid mac1; a flood of
  // them must put B under load, where it answers with cookie replies instead of doing
  // the expensive work for each.
  Make();
  std::atomic<int> cookies_to_attacker{0};
  OnExit unfilter = Filter([&](const Endpoint&, const Endpoint& to, std::vector<uint8_t>& d) {
    if (to.addr[3] == 66 && d.size() == 64 && LoadLe32(d.data()) == 3) ++cookies_to_attacker;
    return true;
  });
  auto attacker = net->NewBind(Host(66));
  uint16_t port;
  ASSERT_EQ(attacker->Open(0, &port), "");
  Endpoint to_b = Host(2);
  to_b.port = 1002;
  std::vector<std::vector<uint8_t>> msgs(64);
  std::vector<Datagram> batch(64);
  for (int round = 0; round < 60; ++round) {
    for (size_t i = 0; i < 64; ++i) {
      msgs[i] = RandomInitiation(side[1].keys.pub, true);
      batch[i] = {msgs[i].data(), kInitiationSize, kInitiationSize, to_b};
    }
    ASSERT_EQ(attacker->Send(batch), "");
  }
  EXPECT_TRUE(WaitUntil([&] { return cookies_to_attacker.load() > 0; }, 5s));
  // The real peer still gets through (with a cookie, if need be).
  Exchange(15s);
}

// One address floods B with initiations from a key B does not know, from several
// sockets, as fast as B's transport takes them (the flooders keep B's receive queue
// below its limit, so the network itself never drops the real peer's datagrams). With
// mac2 set, each flooding socket first obtains a cookie from B and then sends only
// initiations that carry a valid one. Meanwhile the real peer A, at another address,
// must complete a new handshake.
class HandshakeFlood : public Pair, public ::testing::WithParamInterface<bool> {};

TEST_P(HandshakeFlood, PeerAtAnotherAddressStillCompletesHandshake) {
  const bool with_mac2 = GetParam();
  Make();
  const uint8_t* b_pub = side[1].keys.pub;
  Endpoint to_b = Host(2);
  to_b.port = 1002;

  std::mutex mu;
  std::map<uint16_t, std::vector<uint8_t>> cookie_reply_to;  // the first one per flooding port
  std::atomic<int> cookies_to_flooder{0};
  OnExit unfilter = Filter([&](const Endpoint&, const Endpoint& to, std::vector<uint8_t>& d) {
    if (to.addr[3] == 66 && d.size() == kCookieReplySize && LoadLe32(d.data()) == 3) {
      ++cookies_to_flooder;
      std::scoped_lock l(mu);
      cookie_reply_to.try_emplace(to.port, d);
    }
    return true;
  });

  constexpr int kSockets = 3;
  Keys stranger;
  const std::vector<uint8_t> initiation = forge::Initiation(stranger.priv, stranger.pub, b_pub);
  ASSERT_FALSE(initiation.empty());
  std::vector<std::unique_ptr<Bind>> flooders;
  std::vector<uint16_t> ports;
  for (int i = 0; i < kSockets; ++i) {
    flooders.push_back(net->NewBind(Host(66)));
    uint16_t port = 0;
    ASSERT_EQ(flooders.back()->Open(0, &port), "");
    ports.push_back(port);
  }
  std::atomic<bool> stop{false};
  std::atomic<int> armed{0};  // sockets that send a valid mac2
  std::atomic<uint64_t> sent{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kSockets; ++i) {
    threads.emplace_back([&, i] {
      std::vector<uint8_t> m = initiation;
      std::vector<Datagram> batch(32, Datagram{m.data(), m.size(), m.size(), to_b});
      bool have_mac2 = false;
      while (!stop) {
        if (with_mac2 && !have_mac2) {
          std::vector<uint8_t> reply;
          {
            std::scoped_lock l(mu);
            if (auto it = cookie_reply_to.find(ports[i]); it != cookie_reply_to.end()) reply = it->second;
          }
          if (!reply.empty() && forge::ApplyCookieReply(reply.data(), reply.size(), b_pub, m)) {
            have_mac2 = true;
            ++armed;
          }
        }
        if (net->Backlog(to_b) > MemoryNetwork::kReceiveQueue / 2) {
          std::this_thread::sleep_for(50us);
          continue;
        }
        (void)flooders[static_cast<size_t>(i)]->Send(batch);
        sent += batch.size();
      }
    });
  }
  auto stop_flood = [&] {
    stop = true;
    for (auto& t : threads)
      if (t.joinable()) t.join();
  };
  OnExit joiner{stop_flood};

  // The flood puts B under load (it answers with cookies), and with mac2 every socket is
  // armed with one.
  ASSERT_TRUE(WaitUntil([&] { return cookies_to_flooder.load() > 0; }, 10s));
  if (with_mac2) {
    ASSERT_TRUE(WaitUntil([&] { return armed.load() == kSockets; }, 10s));
  }

  auto start = std::chrono::steady_clock::now();
  uint64_t sent_before = sent.load();
  auto pkt = Ip4(1, 2, 100);
  side[0].tun->Inject(pkt);
  std::vector<uint8_t> got;
  bool through = side[1].tun->Take(&got, 10s);
  auto took = std::chrono::steady_clock::now() - start;
  uint64_t flood_during = sent.load() - sent_before;
  stop_flood();
  double secs = std::chrono::duration<double>(took).count();
  std::printf("flood%s: handshake after %.2f s, %.0f initiations/s from the flooding address\n",
              with_mac2 ? " with mac2" : "", secs, static_cast<double>(flood_during) / secs);
  ASSERT_TRUE(through) << "no handshake within 10 s of flood";
  EXPECT_EQ(got, pkt);
  EXPECT_NE(Get(*side[1].dev, "last_handshake_time_sec"), "0");
}

INSTANTIATE_TEST_SUITE_P(Device, HandshakeFlood, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ValidMac2" : "Mac1Only"; });

// Anyone who knows B's public key can make initiations with a valid mac1 and send them
// with A's address. 2000 of them a second from another port of A's address must not keep
// A from the cookie it needs while B is under load: A's fresh handshake completes after
// one cookie round trip (its 5 s retry).
TEST_F(Pair, ForgerAtPeersAddressDoesNotKeepItsHandshakeOut) {
  DeviceOptions loaded;
  loaded.under_load = [] { return true; };
  Make({}, "", "", &loaded);
  auto forger = net->NewBind(Host(1));
  uint16_t port = 0;
  ASSERT_EQ(forger->Open(0, &port), "");
  Endpoint to_b = Host(2);
  to_b.port = 1002;
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> forged{0};
  std::thread sender([&] {
    // Evenly, 2000 a second: whatever is due every millisecond or so.
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::vector<uint8_t>> msgs(32);
    std::vector<Datagram> batch(32);
    while (!stop) {
      double due = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() * 2000 -
                   static_cast<double>(forged.load());
      size_t n = static_cast<size_t>(std::clamp(due, 0.0, 32.0));
      for (size_t i = 0; i < n; ++i) {
        msgs[i] = RandomInitiation(side[1].keys.pub, true);
        batch[i] = {msgs[i].data(), kInitiationSize, kInitiationSize, to_b};
      }
      if (n) (void)forger->Send({batch.data(), n});
      forged += n;
      std::this_thread::sleep_for(1ms);
    }
  });
  OnExit joiner{[&] {
    stop = true;
    if (sender.joinable()) sender.join();
  }};
  std::this_thread::sleep_for(200ms);  // the forger is at its rate before A starts
  auto start = std::chrono::steady_clock::now();
  auto pkt = Ip4(1, 2, 100);
  side[0].tun->Inject(pkt);
  std::vector<uint8_t> got;
  bool through = side[1].tun->Take(&got, 10s);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  uint64_t sent = forged.load();
  joiner.f();
  std::printf("forger: %.0f initiations/s from A's address; A's handshake after %.2f s\n",
              static_cast<double>(sent) / (secs + 0.2), secs);
  ASSERT_TRUE(through) << "no handshake within 10 s";
  EXPECT_EQ(got, pkt);
}

// Every source in B's table of cookie-carrying handshakes has proved its address with a
// cookie. More such sources than the table holds keep handshaking (unknown keys, so each
// costs B a DH and comes to nothing); A, proven too, still gets in: the table makes room
// from the source heard from least recently, and never holds more than its bound.
TEST_F(Pair, FullHandshakeTableMakesRoomForNewProvenSource) {
  DeviceOptions loaded;
  loaded.under_load = [] { return true; };
  DeviceOptions a_opt;
  a_opt.timers.rekey_timeout = 300ms;
  Make(a_opt, "", "", &loaded);
  Device& b = *side[1].dev;
  const uint8_t* b_pub = side[1].keys.pub;
  constexpr size_t kSources = kMaxHandshakeSources + 500;
  auto source = [](size_t i) {
    Endpoint e;
    e.family = 4;
    e.addr[0] = 10;
    e.addr[1] = static_cast<uint8_t>(100 + i / 65536);
    e.addr[2] = static_cast<uint8_t>(i / 256);
    e.addr[3] = static_cast<uint8_t>(i);
    e.port = 7000;
    return e;
  };
  std::mutex mu;
  std::map<std::pair<uint32_t, uint16_t>, std::vector<uint8_t>> replies;  // B's cookie replies to the sources
  OnExit unfilter = Filter([&](const Endpoint&, const Endpoint& to, std::vector<uint8_t>& d) {
    if (to.family == 4 && to.addr[1] >= 100 && d.size() == kCookieReplySize && LoadLe32(d.data()) == 3) {
      std::scoped_lock l(mu);
      replies[{LoadLe32(to.addr), to.port}] = d;
    }
    return true;
  });
  Keys stranger;
  const std::vector<uint8_t> initiation = forge::Initiation(stranger.priv, stranger.pub, b_pub);
  ASSERT_FALSE(initiation.empty());
  // Each source asks for its cookie (B is under load), then handshakes with it.
  std::vector<std::vector<uint8_t>> proven(kSources, initiation);
  for (size_t i = 0; i < kSources; ++i) {
    Endpoint from = source(i);
    DeliverForTesting(b, initiation.data(), initiation.size(), from, true);
    std::vector<uint8_t> reply;
    // B's own handshake thread may be the one that answers.
    ASSERT_TRUE(WaitUntil(
        [&] {
          std::scoped_lock l(mu);
          auto it = replies.find({LoadLe32(from.addr), from.port});
          if (it != replies.end()) reply = it->second;
          return !reply.empty();
        },
        5s))
        << i;
    ASSERT_TRUE(forge::ApplyCookieReply(reply.data(), reply.size(), b_pub, proven[i])) << i;
    DeliverForTesting(b, proven[i].data(), proven[i].size(), from, true);
  }
  EXPECT_EQ(HandshakeSourcesForTesting(b), kMaxHandshakeSources);
  // They keep handshaking, each a few times a second, while A makes its first one.
  std::atomic<bool> stop{false};
  std::thread refresher([&] {
    for (size_t i = 0; !stop; i = (i + 1) % kSources) {
      Endpoint from = source(i);
      DeliverForTesting(b, proven[i].data(), proven[i].size(), from, true);
      if (i == 0) {
        EXPECT_LE(HandshakeSourcesForTesting(b), kMaxHandshakeSources);
      }
    }
  });
  OnExit joiner{[&] {
    stop = true;
    if (refresher.joinable()) refresher.join();
  }};
  auto pkt = Ip4(1, 2, 100);
  side[0].tun->Inject(pkt);
  std::vector<uint8_t> got;
  bool through = side[1].tun->Take(&got, 10s);
  joiner.f();
  ASSERT_TRUE(through) << "A never got into the full table";
  EXPECT_EQ(got, pkt);
  EXPECT_LE(HandshakeSourcesForTesting(b), kMaxHandshakeSources);
}

// Datagrams handed to B the way its receive loop hands them on: each takes the path its
// size, header and MACs give it, under load or not. What B sends back to the sender shows
// which path that was; a marker after each row (a valid-mac1 initiation under load, which
// earns a cookie reply) shows that B has handled the row.
TEST_F(Pair, EachDatagramTakesItsPath) {
  std::atomic<bool> load{false};
  DeviceOptions b_opt;
  b_opt.under_load = [&] { return load.load(); };
  Make({}, "", "", &b_opt);
  Exchange();
  // Past the least interval between two initiations B takes from a peer, so that only the
  // MACs and the load decide what becomes of A's initiation below.
  std::this_thread::sleep_for(100ms);
  Device& b = *side[1].dev;
  const uint8_t* b_pub = side[1].keys.pub;
  std::mutex mu;
  std::map<uint16_t, std::map<uint32_t, int>> to_port;  // what B sent to each port of 10.0.0.9, by type
  OnExit unfilter = Filter([&](const Endpoint&, const Endpoint& to, std::vector<uint8_t>& d) {
    if (to.addr[3] == 9 && d.size() >= 4) {
      std::scoped_lock l(mu);
      ++to_port[to.port][LoadLe32(d.data())];
    }
    return true;
  });
  auto sent = [&](uint16_t port, uint32_t type) {
    std::scoped_lock l(mu);
    return to_port[port][type];
  };
  std::vector<uint8_t> transport(64, 0x33);
  StoreLe32(transport.data(), 4);  // a receiver index B never gave out
  std::vector<uint8_t> cookie(kCookieReplySize, 0x44);
  StoreLe32(cookie.data(), 3);
  struct Row {
    const char* name;
    std::vector<uint8_t> data;
    bool under_load;
    uint32_t reply_type;  // 0: nothing
  };
  std::vector<Row> rows = {
      {"zero length", {}, false, 0},
      {"zero length, under load", {}, true, 0},
      {"three bytes", {1, 0, 0}, true, 0},
      {"initiation size, bad mac1", RandomInitiation(b_pub, false), false, 0},
      {"initiation size, bad mac1, under load", RandomInitiation(b_pub, false), true, 0},
      {"unknown key, good mac1", RandomInitiation(b_pub, true), false, 0},
      {"unknown key, good mac1, under load", RandomInitiation(b_pub, true), true, 3},
      {"transport for no session", transport, false, 0},
      {"cookie reply for no handshake", cookie, true, 0},
      {"A's initiation, under load without a cookie", forge::Initiation(side[0].keys.priv, side[0].keys.pub, b_pub),
       true, 3},
      {"A's initiation", forge::Initiation(side[0].keys.priv, side[0].keys.pub, b_pub), false, 2},
  };
  uint16_t port = 9000;
  const std::vector<uint8_t> marker = RandomInitiation(b_pub, true);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Endpoint from = Host(9);
    from.port = ++port;
    load = r.under_load;
    DeliverForTesting(b, r.data.data(), r.data.size(), from, r.under_load);
    if (r.reply_type) {
      EXPECT_TRUE(WaitUntil([&] { return sent(port, r.reply_type) == 1; }, 5s));
    }
    load = true;
    DeliverForTesting(b, marker.data(), marker.size(), from, true);
    EXPECT_TRUE(WaitUntil([&] { return sent(port, 3) == (r.reply_type == 3 ? 2 : 1); }, 5s));
    std::scoped_lock l(mu);
    int total = 0;
    for (auto& [type, n] : to_port[port]) total += n;
    EXPECT_EQ(total, r.reply_type ? 2 : 1);
  }
  EXPECT_EQ(Get(b, "endpoint"), "10.0.0.9:" + std::to_string(port));  // A's initiation came from there
}

TEST_F(Pair, RekeyByTimeKeepsTrafficFlowing) {
  DeviceOptions opt;
  opt.timers.rekey_after_time = 1500ms;
  opt.timers.reject_after_time = 4000ms;
  opt.timers.rekey_timeout = 300ms;
  opt.timers.keepalive_timeout = 500ms;
  std::atomic<int> initiations{0};
  Make(opt);
  OnExit unfilter = Filter([&](const Endpoint&, const Endpoint&, std::vector<uint8_t>& d) {
    if (d.size() == 148) ++initiations;
    return true;
  });
  auto deadline = std::chrono::steady_clock::now() + 6s;
  int delivered = 0, sent = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    side[0].tun->Inject(Ip4(1, 2, 50));
    ++sent;
    std::vector<uint8_t> got;
    if (side[1].tun->Take(&got, 1s)) ++delivered;
    std::this_thread::sleep_for(100ms);
  }
  // Past the reject time of the first session, data still flows: new sessions replaced it.
  EXPECT_GE(initiations.load(), 3);
  EXPECT_GE(delivered, sent - 3);
}

TEST_F(Pair, RekeyByMessageCount) {
  DeviceOptions opt;
  opt.timers.rekey_after_messages = 20;
  opt.timers.rekey_timeout = 100ms;
  std::atomic<int> initiations{0};
  Make(opt);
  OnExit unfilter = Filter([&](const Endpoint&, const Endpoint&, std::vector<uint8_t>& d) {
    if (d.size() == 148) ++initiations;
    return true;
  });
  int delivered = 0;
  for (int i = 0; i < 100; ++i) {
    side[0].tun->Inject(Ip4(1, 2, 40));
    std::vector<uint8_t> got;
    if (side[1].tun->Take(&got, 1s)) ++delivered;
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_GE(initiations.load(), 3);  // a new session after every ~20 messages (rate limited)
  EXPECT_GE(delivered, 97);
}

TEST_F(Pair, KeysErasedAndHandshakeGivesUp) {
  DeviceOptions opt;
  opt.timers.rekey_timeout = 100ms;
  opt.timers.rekey_attempt_time = 500ms;
  std::atomic<int> initiations{0};
  std::atomic<bool> drop{true};
  Make(opt);
  OnExit unfilter = Filter([&](const Endpoint&, const Endpoint&, std::vector<uint8_t>& d) {
    if (d.size() == 148) ++initiations;
    return !drop.load();
  });
  side[0].tun->Inject(Ip4(1, 2, 10));
  std::this_thread::sleep_for(2500ms);
  int after_give_up = initiations.load();
  // 1 + attempts; retries stop after the attempt time.
  EXPECT_GE(after_give_up, 4);
  EXPECT_LE(after_give_up, 8);
  std::this_thread::sleep_for(800ms);
  EXPECT_EQ(initiations.load(), after_give_up);
  // The staged packet was dropped when giving up: a new packet starts a fresh handshake.
  drop = false;
  side[0].tun->Inject(Ip4(1, 2, 12));
  std::vector<uint8_t> got;
  ASSERT_TRUE(side[1].tun->Take(&got, 2s));
  EXPECT_EQ(got.size(), 32u);
}

TEST_F(Pair, PassiveKeepaliveAndNewHandshakeWhenPeerGoesQuiet) {
  DeviceOptions opt;
  opt.timers.keepalive_timeout = 400ms;
  opt.timers.rekey_timeout = 300ms;
  std::atomic<int> keepalives_from_b{0}, initiations_from_a{0};
  std::atomic<bool> drop_b{false};
  Make(opt);
  Exchange();
  OnExit unfilter = Filter([&](const Endpoint& from, const Endpoint&, std::vector<uint8_t>& d) {
    if (from.addr[3] == 2) {
      if (d.size() == 32 && LoadLe32(d.data()) == 4) ++keepalives_from_b;
      return !drop_b.load();
    }
    if (d.size() == 148) ++initiations_from_a;
    return true;
  });
  // B received data and has nothing to send: it answers with a keepalive after the timeout.
  side[0].tun->Inject(Ip4(1, 2, 10));
  std::vector<uint8_t> got;
  ASSERT_TRUE(side[1].tun->Take(&got, 1s));
  EXPECT_TRUE(WaitUntil([&] { return keepalives_from_b.load() == 1; }, 2s));
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(keepalives_from_b.load(), 1);  // one per received burst, not a stream
  // B goes quiet: A keeps sending and, hearing nothing back, starts a new handshake.
  drop_b = true;
  EXPECT_EQ(initiations_from_a.load(), 0);
  for (int i = 0; i < 15 && initiations_from_a.load() == 0; ++i) {
    side[0].tun->Inject(Ip4(1, 2, 10));
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_GE(initiations_from_a.load(), 1);
}

TEST_F(Pair, KeysErasedAfterThreeRejectTimes) {
  DeviceOptions opt;
  opt.timers.reject_after_time = 400ms;
  opt.timers.rekey_after_time = 300ms;
  opt.timers.keepalive_timeout = 10s;  // no keepalive keeps the session alive meanwhile
  opt.timers.rekey_timeout = 200ms;
  Make(opt);
  Exchange();
  // A count above zero first, so that the later wait for zero proves an erasure and not a session
  // that never existed.
  EXPECT_GE(SessionCountForTesting(*side[0].dev), 1u);
  EXPECT_GE(SessionCountForTesting(*side[1].dev), 1u);
  // Without new traffic no new handshake happens, and after 3 x 400 ms all keys go.
  EXPECT_TRUE(WaitUntil([&] { return SessionCountForTesting(*side[0].dev) == 0; }, 3s));
  EXPECT_TRUE(WaitUntil([&] { return SessionCountForTesting(*side[1].dev) == 0; }, 3s));
  // New traffic starts over with a new handshake.
  Exchange();
}

TEST_F(Pair, PersistentKeepaliveStartsHandshake) {
  Make();
  // No packet is injected in this test. Setting the interval on a running device must be enough to
  // start the handshake.
  ASSERT_EQ(side[0].dev->IpcSet("public_key=" + side[1].keys.Pub() + "\npersistent_keepalive_interval=1\n"), "");
  for (int i = 0; i < 40 && Get(*side[1].dev, "last_handshake_time_sec") == "0"; ++i)
    std::this_thread::sleep_for(100ms);
  EXPECT_NE(Get(*side[1].dev, "last_handshake_time_sec"), "0");
  std::string rx1 = Get(*side[1].dev, "rx_bytes");
  // 2.2 s spans two of the 1 s intervals, so at least one more keepalive should have been counted.
  std::this_thread::sleep_for(2200ms);
  EXPECT_GT(std::stoull(Get(*side[1].dev, "rx_bytes")), std::stoull(rx1));  // keepalives keep arriving
}

TEST(Device, OutboundPeerByLongestPrefix) {
  // A has B for everything and C for one address; each packet goes to the longest match.
  auto net = MemoryNetwork::Create();
  Keys k[3];
  // Borrowed pointers, as the devices own the tunnels.
  MemoryTun* tun[3];
  std::unique_ptr<Device> dev[3];
  for (int i = 0; i < 3; ++i) {
    auto t = std::make_unique<MemoryTun>("t", 1420);
    tun[i] = t.get();
    dev[i] = NewDevice(std::move(t), net->NewBind(Host(static_cast<uint8_t>(i + 1))), nullptr);
    ASSERT_EQ(dev[i]->IpcSet("private_key=" + k[i].Priv() + "\nlisten_port=" + std::to_string(2000 + i) + "\n"), "");
  }
  // Only A is given endpoints. B and C learn A's address from its handshakes.
  ASSERT_EQ(dev[0]->IpcSet("public_key=" + k[1].Pub() + "\nendpoint=10.0.0.2:2001\nallowed_ip=0.0.0.0/0\n"
                           "public_key=" + k[2].Pub() + "\nendpoint=10.0.0.3:2002\nallowed_ip=192.168.0.3/32\n"),
            "");
  for (int i = 1; i < 3; ++i)
    ASSERT_EQ(dev[i]->IpcSet("public_key=" + k[0].Pub() + "\nallowed_ip=192.168.0.1/32\n"), "");
  for (auto& d : dev) ASSERT_EQ(d->Up(), "");
  auto to_c = Ip4(1, 3, 20), to_b = Ip4(1, 9, 21);
  tun[0]->Inject(to_c);
  tun[0]->Inject(to_b);
  std::vector<uint8_t> got;
  ASSERT_TRUE(tun[2]->Take(&got, 3s));
  EXPECT_EQ(got, to_c);
  ASSERT_TRUE(tun[1]->Take(&got, 3s));
  EXPECT_EQ(got, to_b);
  EXPECT_FALSE(tun[1]->Take(&got, 200ms));
  EXPECT_FALSE(tun[2]->Take(&got, 10ms));
  // B may send from any source (A allows it 0.0.0.0/0), C only from 192.168.0.3.
  tun[2]->Inject(Ip4(7, 1, 5));
  EXPECT_FALSE(tun[0]->Take(&got, 300ms));
  auto from_c = Ip4(3, 1, 6);
  tun[2]->Inject(from_c);
  ASSERT_TRUE(tun[0]->Take(&got, 2s));
  EXPECT_EQ(got, from_c);
}

TEST(Device, RefusedTextChangesNothing) {
  auto net = MemoryNetwork::Create();
  auto dev = NewDevice(std::make_unique<MemoryTun>("t", 1420), net->NewBind(Host(1)), nullptr);
  Keys k, p;
  // Sets the values that some cases collide with, such as jmin=5 for the jmax=4 case.
  ASSERT_EQ(dev->IpcSet("private_key=" + k.Priv() + "\njc=3\njmin=5\njmax=10\n"), "");
  std::string before;
  ASSERT_EQ(dev->IpcGet(&before), "");
  // names is the key the error has to mention. Several cases put valid lines before the bad one,
  // which must not take effect either. With s1=10 and s2=66 the padded initiation and response
  // would both be 158 bytes (10 + 148 and 66 + 92), and h4=1 clashes with the default h1.
  struct Case {
    std::string text;
    const char* names;
  } cases[] = {
      {"listen_port=5\njc=129\n", "jc"},
      {"jmax=4\n", "jmin"},  // current jmin 5 > new jmax
      {"s1=10\ns2=66\n", "s2"},
      {"h1=7\nh2=7\n", "h2"},
      {"h4=1\n", "h4"},
      {"replace_peers=true\npublic_key=" + p.Pub() + "\nallowed_ip=10.0.0.0/8\nendpoint=bad\n", "endpoint"},
      {"private_key=" + p.Priv() + "\nfoo=1\n", "foo"},
  };
  for (const auto& c : cases) {
    std::string err = dev->IpcSet(c.text);
    EXPECT_NE(err.find(c.names), std::string::npos) << err;
    std::string after;
    ASSERT_EQ(dev->IpcGet(&after), "");
    // Comparing the whole text catches a partly applied change to any setting or peer that it
    // lists.
    EXPECT_EQ(after, before) << c.text;
  }
}

TEST(Device, ConfigurationAndStateText) {
  auto net = MemoryNetwork::Create();
  auto dev = NewDevice(std::make_unique<MemoryTun>("t", 1420), net->NewBind(Host(1)), nullptr);
  Keys k, p1, p2;
  ASSERT_EQ(dev->IpcSet("private_key=" + k.Priv() + "\nlisten_port=7777\nfwmark=5\npublic_key=" + p1.Pub() +
                        "\nendpoint=10.0.0.9:1\npersistent_keepalive_interval=25\nallowed_ip=10.1.0.0/16\n"
                        "allowed_ip=10.2.0.1/32\npublic_key=" + p2.Pub() + "\nallowed_ip=10.1.0.0/16\n"),
            "");
  std::string text;
  ASSERT_EQ(dev->IpcGet(&text), "");
  // The text is compared exactly, so the order of lines matters. The second peer has no endpoint
  // line because none was configured.
  std::string want = "private_key=" + k.Priv() + "\nlisten_port=7777\nfwmark=5\njc=0\njmin=0\njmax=0\ns1=0\ns2=0\n"
                     "h1=1\nh2=2\nh3=3\nh4=4\npublic_key=" + p1.Pub() + "\npreshared_key=" + std::string(64, '0') +
                     "\nprotocol_version=1\nendpoint=10.0.0.9:1\nlast_handshake_time_sec=0\n"
                     "last_handshake_time_nsec=0\nrx_bytes=0\ntx_bytes=0\npersistent_keepalive_interval=25\n"
                     "allowed_ip=10.2.0.1/32\npublic_key=" + p2.Pub() + "\npreshared_key=" + std::string(64, '0') +
                     "\nprotocol_version=1\nlast_handshake_time_sec=0\nlast_handshake_time_nsec=0\nrx_bytes=0\n"
                     "tx_bytes=0\npersistent_keepalive_interval=0\nallowed_ip=10.1.0.0/16\n";
  EXPECT_EQ(text, want);  // 10.1.0.0/16 moved to the second peer
  // update_only does not create; remove deletes; replace_allowed_ips clears.
  Keys p3;
  // The unknown p3 is skipped together with its allowed_ip line, and the peers after it in the
  // same text are still handled.
  ASSERT_EQ(dev->IpcSet("public_key=" + p3.Pub() + "\nupdate_only=true\nallowed_ip=10.3.0.0/16\npublic_key=" +
                        p1.Pub() + "\nremove=true\npublic_key=" + p2.Pub() +
                        "\nreplace_allowed_ips=true\nallowed_ip=10.4.0.0/16\n"),
            "");
  ASSERT_EQ(dev->IpcGet(&text), "");
  EXPECT_EQ(text.find(p3.Pub()), std::string::npos);
  EXPECT_EQ(text.find(p1.Pub()), std::string::npos);
  EXPECT_NE(text.find("allowed_ip=10.4.0.0/16\n"), std::string::npos);
  EXPECT_EQ(text.find("10.1.0.0/16"), std::string::npos);
  // With no peers following, this leaves the list empty.
  ASSERT_EQ(dev->IpcSet("replace_peers=true\n"), "");
  ASSERT_EQ(dev->IpcGet(&text), "");
  EXPECT_EQ(text.find("public_key="), std::string::npos);
}

TEST(Uapi, SocketServesGetAndSetOnOneConnection) {
  auto net = MemoryNetwork::Create();
  auto dev = NewDevice(std::make_unique<MemoryTun>("t", 1420), net->NewBind(Host(1)), nullptr);
  // mkdtemp writes the generated name over the X characters, so this has to be a writable array.
  char dir[] = "/tmp/awguapiXXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  std::string err;
  // The server is given a raw device pointer and is reset below while the device still exists.
  auto server = UapiServer::Start(dev.get(), dir, "uapi0", &err);
  ASSERT_TRUE(server) << err;
  int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, server->Path().c_str());
  ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // A reply ends with an empty line and may arrive in pieces. On end of file or error the partial
  // text is returned, so the comparison fails and shows it instead of hanging.
  auto reply = [&] {
    std::string r;
    char buf[512];
    while (r.find("\n\n") == std::string::npos) {
      long n = read(s, buf, sizeof buf);
      if (n <= 0) break;
      r.append(buf, n);
    }
    return r;
  };
  // A request split over several writes, then a refused one, then a read, on one connection.
  Keys k;
  std::string set = "set=1\nprivate_key=" + k.Priv() + "\nlisten_port=4321\njc=2\n\n";
  // Seven-byte pieces split keys and values across reads, and the pause makes it likely that the
  // server sees them separately.
  for (size_t i = 0; i < set.size(); i += 7) {
    ASSERT_GT(write(s, set.data() + i, std::min<size_t>(7, set.size() - i)), 0);
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_EQ(reply(), "errno=0\n\n");
  // errno 22 is EINVAL. The refusal must leave the connection open for the next request.
  std::string bad = "set=1\njc=200\n\n";
  ASSERT_GT(write(s, bad.data(), bad.size()), 0);
  EXPECT_EQ(reply(), "errno=22\n\n");
  ASSERT_GT(write(s, "get=1\n\n", 7), 0);
  std::string got = reply();
  // jc is still 2 after the refused 200. fwmark was never set and has no line.
  EXPECT_EQ(got, "private_key=" + k.Priv() + "\nlisten_port=4321\njc=2\njmin=0\njmax=0\ns1=0\ns2=0\nh1=1\nh2=2\nh3=3\n"
                 "h4=4\nerrno=0\n\n");
  close(s);
  // The path is copied first because the server object is gone after the reset.
  std::string path = server->Path();
  server.reset();
  EXPECT_NE(access(path.c_str(), F_OK), 0);  // the socket file goes with the server
  // rmdir removes only an empty directory, so it relies on the socket file being gone.
  rmdir(dir);
}

TEST(Device, TunFailureClosesDevice) {
  auto net = MemoryNetwork::Create();
  auto tun = std::make_unique<MemoryTun>("t", 1420);
  MemoryTun* raw = tun.get();
  // Declared before the device so that they outlive it, since its callback writes to them.
  std::vector<std::string> errors;
  std::mutex mu;
  auto dev = NewDevice(std::move(tun), net->NewBind(Host(1)), [&](const std::string& m) {
    std::scoped_lock l(mu);
    errors.push_back(m);
  });
  ASSERT_EQ(dev->Up(), "");
  EXPECT_FALSE(dev->IsClosed());
  raw->Fail();
  // Nobody has called Close() yet, so this returns only because the failed read makes the device
  // close itself.
  dev->WaitClosed();
  EXPECT_TRUE(dev->IsClosed());
  // The descriptor must become readable on closing, so that a caller can wait for it in its own
  // poll loop.
  pollfd p{dev->ClosedFd(), POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 1000), 1);
  std::scoped_lock l(mu);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("read tun"), std::string::npos);
  dev->Close();  // idempotent after closing itself
  std::string text;
  // A closed device answers with an error text instead of its state.
  EXPECT_NE(dev->IpcGet(&text), "");
}

}  // namespace
}  // namespace tessolink::awgdevice
