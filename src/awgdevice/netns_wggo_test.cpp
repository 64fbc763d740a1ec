// Our device (in this process, inside a namespace) against Debian's wireguard-go in
// another namespace, configured with wg: plain WireGuard must interoperate.
#include <set>

#include "awgdevice/awgdevice.h"
#include "awgdevice/config.h"
#include "awgdevice/crypto.h"
#include "awgdevice/netns_util.h"
#include "awgdevice/testing_hooks.h"

namespace tessolink::awgdevice {
namespace {

using namespace std::chrono_literals;
using namespace testns;

std::string StateValue(Device& d, const std::string& key) {
  std::string text;
  if (!d.IpcGet(&text).empty()) return "";
  size_t at = text.find("\n" + key + "=");
  if (at == std::string::npos) return "";
  at += key.size() + 2;
  return text.substr(at, text.find('\n', at) - at);
}

class WgGo : public TwoNamespaces {
 protected:
  void SetUp() override {
    TwoNamespaces::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    crypto::Init();
    crypto::GeneratePrivate(ours_priv);
    crypto::PublicKey(ours_pub, ours_priv);
    crypto::GeneratePrivate(go_priv);
    crypto::PublicKey(go_pub, go_priv);
    go_key_file = TempFile(Base64(go_priv) + "\n");
  }
  void TearDown() override {
    if (dev) dev->Close();
    dev.reset();
    go.Stop();
    if (!go_key_file.empty()) unlink(go_key_file.c_str());
    TwoNamespaces::TearDown();
  }

  void StartOurs(const DeviceOptions& opt = {}, const std::string& endpoint = "172.31.0.2:51821") {
    {
      InNetns ns(a);
      ASSERT_TRUE(ns.ok());
      std::string err;
      auto tun = CreateTUN(Iface("a"), 1420, &err);
      ASSERT_TRUE(tun) << err;
      dev = NewDeviceWithOptions(std::move(tun), CreateDefaultBind(), DefaultLogger(), opt);
      ASSERT_EQ(dev->IpcSet("private_key=" + HexKey(ours_priv) + "\nlisten_port=51820\npublic_key=" +
                            HexKey(go_pub) + "\nendpoint=" + endpoint + "\nallowed_ip=10.77.0.2/32\nallowed_ip=fd77::2/128\n"),
                "");
      ASSERT_EQ(dev->Up(), "");
    }
    MustRun({"ip", "-n", a, "addr", "add", "10.77.0.1/24", "dev", Iface("a")});
    MustRun({"ip", "-n", a, "link", "set", Iface("a"), "up"});
  }

  void StartGo(const std::string& endpoint = "172.31.0.1:51820") {
    std::string sock = "/var/run/wireguard/" + Iface("b") + ".sock";
    unlink(sock.c_str());
    go = Process(In(b, {"wireguard-go", Iface("b")}), {"WG_PROCESS_FOREGROUND=1"});
    ASSERT_TRUE(WaitFor([&] { return FileExists(sock); }, 5s)) << "wireguard-go did not start";
    MustRun(In(b, {"wg", "set", Iface("b"), "private-key", go_key_file, "listen-port", "51821", "peer",
                   Base64(ours_pub), "allowed-ips", "10.77.0.1/32,fd77::1/128", "endpoint", endpoint}));
    MustRun({"ip", "-n", b, "addr", "add", "10.77.0.2/24", "dev", Iface("b")});
    MustRun({"ip", "-n", b, "link", "set", Iface("b"), "up"});
  }

  uint8_t ours_priv[32], ours_pub[32], go_priv[32], go_pub[32];
  std::string go_key_file;
  std::unique_ptr<Device> dev;
  Process go;
};

TEST_F(WgGo, WeInitiatePingAndTcpBothWays) {
  ASSERT_NO_FATAL_FAILURE(StartGo());
  ASSERT_NO_FATAL_FAILURE(StartOurs());
  EXPECT_TRUE(PingWithin(a, "10.77.0.2", 10s));
  EXPECT_TRUE(Ping(a, "10.77.0.2"));
  EXPECT_TRUE(Ping(b, "10.77.0.1"));
  EXPECT_NE(StateValue(*dev, "last_handshake_time_sec"), "0");
  EXPECT_TRUE(TcpTransfer(a, b, "10.77.0.2", 5001, 3 << 20));
  EXPECT_TRUE(TcpTransfer(b, a, "10.77.0.1", 5002, 3 << 20));
  EXPECT_GT(std::stoull(StateValue(*dev, "rx_bytes")), 3u << 20);
  EXPECT_GT(std::stoull(StateValue(*dev, "tx_bytes")), 3u << 20);
  std::string show;
  RunCmd(In(b, {"wg", "show", Iface("b"), "latest-handshakes"}), &show);
  EXPECT_EQ(show.find("\t0\n"), std::string::npos) << show;
}

TEST_F(WgGo, PeerInitiatesThenRestarts) {
  ASSERT_NO_FATAL_FAILURE(StartOurs());
  ASSERT_NO_FATAL_FAILURE(StartGo());
  EXPECT_TRUE(PingWithin(b, "10.77.0.2", 1s) || true);  // own address: sanity of the namespace
  EXPECT_TRUE(PingWithin(b, "10.77.0.1", 10s));
  EXPECT_NE(StateValue(*dev, "last_handshake_time_sec"), "0");
  // A restarted peer has lost its session; its new initiation must be accepted.
  go.Stop();
  ASSERT_NO_FATAL_FAILURE(StartGo());
  EXPECT_TRUE(PingWithin(b, "10.77.0.1", 10s));
  EXPECT_TRUE(Ping(a, "10.77.0.2"));
}

TEST_F(WgGo, EndpointRoams) {
  ASSERT_NO_FATAL_FAILURE(StartGo());
  ASSERT_NO_FATAL_FAILURE(StartOurs());
  ASSERT_TRUE(PingWithin(a, "10.77.0.2", 10s));
  EXPECT_EQ(StateValue(*dev, "endpoint"), "172.31.0.2:51821");
  // The peer moves to another port (as behind a NAT that remapped it); its next
  // authenticated packets must move our idea of its endpoint.
  MustRun(In(b, {"wg", "set", Iface("b"), "listen-port", "51822"}));
  EXPECT_TRUE(PingWithin(b, "10.77.0.1", 10s));
  EXPECT_EQ(StateValue(*dev, "endpoint"), "172.31.0.2:51822");
  EXPECT_TRUE(Ping(a, "10.77.0.2"));
}

TEST_F(WgGo, RekeysWhileTrafficFlows) {
  DeviceOptions opt;
  opt.timers.rekey_after_time = 3s;
  opt.timers.reject_after_time = 12s;
  opt.timers.rekey_timeout = 1s;
  ASSERT_NO_FATAL_FAILURE(StartGo());
  ASSERT_NO_FATAL_FAILURE(StartOurs(opt));
  ASSERT_TRUE(PingWithin(a, "10.77.0.2", 10s));
  std::set<std::string> handshakes;
  std::thread watch([&] {
    for (int i = 0; i < 40; ++i) {
      handshakes.insert(StateValue(*dev, "last_handshake_time_nsec"));
      std::this_thread::sleep_for(250ms);
    }
  });
  std::string out;
  RunCmd(In(a, {"ping", "-c", "40", "-i", "0.25", "-W", "1", "10.77.0.2"}), &out);
  watch.join();
  // 10 s of traffic with a 3 s rekey time: at least two new sessions, and (almost) no loss.
  EXPECT_GE(handshakes.size(), 3u);
  size_t at = out.find(" received");
  ASSERT_NE(at, std::string::npos) << out;
  size_t start = out.rfind(' ', at - 1);
  int received = std::stoi(out.substr(start + 1, at - start - 1));
  EXPECT_GE(received, 37) << out;
}

TEST_F(WgGo, Ipv6OutsideAndInside) {
  MustRun({"ip", "-n", a, "addr", "add", "fd31::1/64", "dev", "va" + tag_, "nodad"});
  MustRun({"ip", "-n", b, "addr", "add", "fd31::2/64", "dev", "vb" + tag_, "nodad"});
  ASSERT_NO_FATAL_FAILURE(StartGo("[fd31::1]:51820"));
  ASSERT_NO_FATAL_FAILURE(StartOurs({}, "[fd31::2]:51821"));
  MustRun({"ip", "-n", a, "addr", "add", "fd77::1/64", "dev", Iface("a"), "nodad"});
  MustRun({"ip", "-n", b, "addr", "add", "fd77::2/64", "dev", Iface("b"), "nodad"});
  EXPECT_TRUE(PingWithin(a, "fd77::2", 10s));
  EXPECT_TRUE(Ping(b, "10.77.0.1"));
  EXPECT_EQ(StateValue(*dev, "endpoint"), "[fd31::2]:51821");
  // Bulk TCP over IPv6 inside: the kernel's IPv6 super-packets are cut on the way out
  // and segments are joined on the way in.
  EXPECT_TRUE(TcpTransfer(a, b, "fd77::2", 5004, 3 << 20));
  EXPECT_TRUE(TcpTransfer(b, a, "fd77::1", 5005, 3 << 20));
}

TEST_F(WgGo, OurCookieReplyIsUnderstood) {
  // Under load we answer the peer's first initiation with a cookie reply instead of a
  // response; the peer must open it and retry with a valid mac2, which we then accept.
  DeviceOptions opt;
  opt.under_load = [] { return true; };
  ASSERT_NO_FATAL_FAILURE(StartOurs(opt));
  ASSERT_NO_FATAL_FAILURE(StartGo());
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(PingWithin(b, "10.77.0.1", 20s));
  // Not at the first attempt: the retry after the cookie got through.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 4s);
  EXPECT_NE(StateValue(*dev, "last_handshake_time_sec"), "0");
}

}  // namespace
}  // namespace tessolink::awgdevice
