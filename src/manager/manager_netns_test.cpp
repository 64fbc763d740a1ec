// The whole tunnel path as the daemon wires it: the manager with the real device, the real ip commands,
// a real state directory and key pair, against a plain WireGuard gateway (Debian's wireguard-go,
// configured with wg) in a namespace of its own. The client side runs in a forked child that has
// joined the client namespace before any thread exists, so nothing here touches the machine's own
// interfaces; the child reports its gtest failures through its exit status.
//
//   client namespace                           gateway namespace
//   tunnel 198.51.100.2/24 ----(tunnel)----->  wg 198.51.100.1/24, 198.18.0.1/32
//   veth 192.0.2.2/24, default via 192.0.2.1   veth 192.0.2.1/24, endpoint 203.0.113.1/32 on lo
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/process.h"
#include "base/strings.h"
#include "health/health.h"
#include "keys/keys.h"
#include "manager/manager.h"
#include "netcfg/netcfg.h"
#include "store/store.h"
#include "testnetns.h"
#include "testresolvectl.h"
#include "tunnel/tunnel.h"

namespace tessolink::manager {
namespace {
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testnetns::WaitFor;

struct Cmd {
  bool ok = false;
  std::string output;
};

Cmd Exec(const std::vector<std::string>& argv) {
  auto r = base::RunProcess(base::Context::Background(), argv);
  if (!r) return {false, r.error().text()};
  return {r->exitCode == 0, r->output};
}

// Runs a command that must succeed; a failure is a test failure with the command line and its output.
std::string Must(const std::vector<std::string>& argv) {
  Cmd c = Exec(argv);
  std::string line;
  for (const auto& a : argv) line += a + " ";
  EXPECT_TRUE(c.ok) << line << "\n" << c.output;
  return c.output;
}

bool Contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

std::string HexOf(const std::string& base64) {
  auto raw = base::Base64Decode(base64);
  return raw ? base::HexEncode(*raw) : std::string();
}

// What a manager logs. A run that goes as planned logs nothing.
struct Logs {
  std::mutex mu;
  std::vector<std::string> lines;

  void ExpectNone() {
    std::scoped_lock l(mu);
    EXPECT_TRUE(lines.empty()) << lines.front();
  }
};

class ManagerNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    if (!Exec({"wireguard-go", "--version"}).ok || !Exec({"wg", "--version"}).ok)
      GTEST_SKIP() << "wireguard-go and wg are needed for the gateway";
    const std::string tag = std::to_string(getpid()) + std::to_string(counter_++);
    client_ = "tl-mgr-c-" + tag;
    gateway_ = "tl-mgr-g-" + tag;
    tunIface_ = "tlmt" + tag;
    gwIface_ = "tlmg" + tag;
    uplink_ = "tlmv" + tag;

    char tmpl[] = "/tmp/tl-mgr-netns-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ASSERT_EQ(chmod(dir_.c_str(), 0700), 0);

    // Child processes get only PATH and HOME from us: the resolvectl stand-in is reached through a
    // wrapper that names its log file.
    dnsLog_ = dir_ + "/resolvectl-calls";
    binDir_ = dir_ + "/bin";
    fs::create_directory(binDir_);
    ASSERT_TRUE(testresolvectl::WriteWrapper(binDir_, dnsLog_));

    // The device's pair as the daemon keeps it; the gateway gets a pair of its own.
    userDir_ = dir_ + "/user";
    auto dev = keys::LoadOrCreate(userDir_);
    ASSERT_TRUE(dev) << dev.error().text();
    devicePub_ = dev->Public;
    auto gw = keys::Generate();
    ASSERT_TRUE(gw);
    gatewayPub_ = gw->Public;
    const std::string gwKeyFile = dir_ + "/gateway.key";
    {
      int fd = open(gwKeyFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0);
      std::string line = gw->Private + "\n";
      ASSERT_EQ(write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
      close(fd);
    }
    ASSERT_FALSE(store::Store{userDir_}.SaveConfig(
        R"({"DNS":"198.51.100.1","device_internal_ip":"198.51.100.2/24","vpn_gateways":[{"server_name":"gw",)"
        R"("server_public_key":")" + gatewayPub_ + R"(","server_uri":"203.0.113.1:51820",)"
        R"("allowed_ips":"198.51.100.0/24, 0.0.0.0/0"}]})"));

    ASSERT_TRUE(Exec({"ip", "netns", "add", client_}).ok) << "cannot create a network namespace";
    haveClient_ = true;
    ASSERT_TRUE(Exec({"ip", "netns", "add", gateway_}).ok);
    haveGateway_ = true;

    Must({"ip", "link", "add", uplink_ + "c", "netns", client_, "type", "veth", "peer", "name", uplink_ + "g",
          "netns", gateway_});
    Must({"ip", "-n", client_, "link", "set", "lo", "up"});
    Must({"ip", "-n", client_, "addr", "add", "192.0.2.2/24", "dev", uplink_ + "c"});
    Must({"ip", "-n", client_, "link", "set", uplink_ + "c", "up"});
    Must({"ip", "-n", client_, "route", "add", "default", "via", "192.0.2.1"});
    Must({"ip", "-n", gateway_, "link", "set", "lo", "up"});
    Must({"ip", "-n", gateway_, "addr", "add", "203.0.113.1/32", "dev", "lo"});
    Must({"ip", "-n", gateway_, "addr", "add", "192.0.2.1/24", "dev", uplink_ + "g"});
    Must({"ip", "-n", gateway_, "link", "set", uplink_ + "g", "up"});

    startGateway(gwKeyFile);
    ASSERT_FALSE(HasFailure());
  }

  void TearDown() override {
    stopGateway();
    if (haveClient_) Exec({"ip", "netns", "del", client_});
    if (haveGateway_) Exec({"ip", "netns", "del", gateway_});
    if (!dir_.empty()) {
      std::error_code ec;
      fs::remove_all(dir_, ec);
    }
  }

  void startGateway(const std::string& keyFile) {
    const std::string sock = "/var/run/wireguard/" + gwIface_ + ".sock";
    unlink(sock.c_str());
    gwProc_ = testnetns::Process({"ip", "netns", "exec", gateway_, "wireguard-go", "-f", gwIface_},
                                 {"WG_PROCESS_FOREGROUND=1"}, /*quiet=*/true);
    struct stat st {};
    ASSERT_TRUE(WaitFor([&] { return stat(sock.c_str(), &st) == 0; }, 10s)) << "wireguard-go did not start";
    Must({"ip", "netns", "exec", gateway_, "wg", "set", gwIface_, "private-key", keyFile, "listen-port", "51820",
          "peer", devicePub_, "allowed-ips", "198.51.100.2/32"});
    Must({"ip", "-n", gateway_, "addr", "add", "198.51.100.1/24", "dev", gwIface_});
    Must({"ip", "-n", gateway_, "addr", "add", "198.18.0.1/32", "dev", gwIface_});
    Must({"ip", "-n", gateway_, "link", "set", gwIface_, "up"});
  }

  void stopGateway() { gwProc_.Stop(5s); }

  // Runs body in a child inside the client namespace, with the resolvectl stand-in first on PATH. A
  // child that hangs is killed; its TUN device goes with it and the namespace removal in TearDown takes
  // the rest.
  void InClient(const std::function<void()>& body) {
    testnetns::RunInNetns(client_, body, {.path = binDir_, .timeout = 150s});
  }

  // What the daemon's entry builds, with a shorter poll so the test needs less waiting.
  std::unique_ptr<Manager> newManager(Logs* logs) {
    auto runner = std::make_shared<netcfg::execRunner>();
    Deps d;
    d.Store = store::Store{userDir_};
    d.Keys = [dir = userDir_](keys::Pair& out) -> base::Error {
      auto p = keys::LoadOrCreate(dir);
      if (!p) return p.error();
      out = std::move(*p);
      return {};
    };
    d.NewTunnel = [iface = tunIface_] { return tunnel::NewLinuxTunnel(iface); };
    d.ApplyNet = [runner](netcfg::Config c) { return netcfg::Apply(runner, std::move(c)); };
    d.RemoveStale = [runner, iface = tunIface_] { return netcfg::RemoveStale(*runner, iface); };
    d.Iface = tunIface_;
    d.PollEvery = 200ms;
    d.Logf = [logs](const std::string& m) {
      std::scoped_lock l(logs->mu);
      logs->lines.push_back(m);
    };
    return std::make_unique<Manager>(std::move(d));
  }

  static Status WaitStatus(Manager& m, const std::function<bool(const Status&)>& pred,
                           std::chrono::milliseconds timeout = 20s) {
    Status s;
    bool ok = WaitFor([&] {
      s = m.Status();
      return pred(s);
    }, timeout);
    EXPECT_TRUE(ok) << "status stayed " << s.state << " " << s.health << " " << s.error;
    return s;
  }

  bool PingThroughTunnel(const std::string& addr) {
    return WaitFor([&] { return Exec({"ping", "-c", "1", "-W", "1", addr}).ok; }, 15s);
  }

  std::string Routes() { return Must({"ip", "route", "show"}); }

  std::string client_, gateway_, tunIface_, gwIface_, uplink_;
  std::string dir_, binDir_, dnsLog_, userDir_, devicePub_, gatewayPub_;
  bool haveClient_ = false, haveGateway_ = false;
  testnetns::Process gwProc_;
  static inline int counter_ = 0;
};

TEST_F(ManagerNetns, UpIsHealthyAndRoutedThenDownRemovesEverything) {
  InClient([&] {
    const std::string before = Routes();
    ASSERT_TRUE(Contains(before, "default via 192.0.2.1 dev " + uplink_ + "c")) << before;
    Logs logs;
    auto m = newManager(&logs);

    ASSERT_FALSE(m->Up());
    Status s = WaitStatus(*m, [](const Status& s) { return s.state == kStarted; });
    EXPECT_EQ(store::Store{userDir_}.Desired(), true);

    // Every address but the gateway's endpoint enters the tunnel; the endpoint keeps the old path.
    std::string routes = Routes();
    for (const std::string& want : {"0.0.0.0/1 dev " + tunIface_, "128.0.0.0/1 dev " + tunIface_,
                                    "203.0.113.1 via 192.0.2.1 dev " + uplink_ + "c",
                                    "default via 192.0.2.1 dev " + uplink_ + "c"})
      EXPECT_TRUE(Contains(routes, want)) << want << " in\n" << routes;
    EXPECT_TRUE(Contains(Must({"ip", "route", "get", "203.0.113.1"}), "via 192.0.2.1 dev " + uplink_ + "c"));
    EXPECT_TRUE(Contains(Must({"ip", "route", "get", "198.18.0.1"}), "dev " + tunIface_));
    std::string link = Must({"ip", "addr", "show", "dev", tunIface_});
    EXPECT_TRUE(Contains(link, "mtu 1420")) << link;
    EXPECT_TRUE(Contains(link, "inet 198.51.100.2/24")) << link;
    EXPECT_EQ(testresolvectl::ReadLog(dnsLog_),
              "\"dns\" \"" + tunIface_ + "\" \"198.51.100.1\"\n\"domain\" \"" + tunIface_ + "\" \"~.\"\n");

    // The gateway answers only through the tunnel: its inside addresses exist nowhere else.
    EXPECT_TRUE(PingThroughTunnel("198.51.100.1"));
    EXPECT_TRUE(PingThroughTunnel("198.18.0.1"));

    s = WaitStatus(*m, [](const Status& s) { return s.health == health::kHealthy; });
    EXPECT_EQ(s.state, kStarted);
    EXPECT_EQ(s.message, "");
    EXPECT_EQ(s.error, "");
    ASSERT_TRUE(s.peers);
    ASSERT_EQ(s.peers->size(), 1u);
    const PeerView& p = (*s.peers)[0];
    EXPECT_EQ(p.publicKeyHex, HexOf(gatewayPub_));
    // A handshake of moments ago: a device time read in the wrong unit would land far off and could
    // still pass for HEALTHY when it lay in the future.
    EXPECT_LT(std::abs(p.lastHandshake.sec - base::Now().sec), 60) << base::FormatRFC3339Nano(p.lastHandshake);
    EXPECT_GT(p.rxBytes, 0u);
    EXPECT_GT(p.txBytes, 0u);
    std::string hs = Must({"ip", "netns", "exec", gateway_, "wg", "show", gwIface_, "latest-handshakes"});
    EXPECT_TRUE(Contains(hs, devicePub_)) << hs;
    EXPECT_FALSE(Contains(hs, "\t0\n")) << hs;

    // A second start while the tunnel runs replaces it: the same interface name is free again for the
    // new device, and the endpoint keeps exactly one host route.
    ASSERT_FALSE(m->Up());
    WaitStatus(*m, [](const Status& s) { return s.state == kStarted; });
    EXPECT_TRUE(PingThroughTunnel("198.51.100.1"));
    routes = Routes();
    EXPECT_EQ(routes.find("203.0.113.1 "), routes.rfind("203.0.113.1 ")) << routes;
    EXPECT_TRUE(Contains(routes, "203.0.113.1 via 192.0.2.1 dev " + uplink_ + "c")) << routes;

    ASSERT_FALSE(m->Down());
    s = m->Status();
    EXPECT_EQ(s.state, kStopped);
    EXPECT_EQ(s.health, health::kNotStarted);
    EXPECT_FALSE(s.peers);
    EXPECT_FALSE(store::Store{userDir_}.Desired());
    EXPECT_FALSE(Exec({"ip", "link", "show", tunIface_}).ok);
    EXPECT_EQ(Routes(), before);
    logs.ExpectNone();
  });
}

TEST_F(ManagerNetns, InterfaceDeletedFromOutsideFailsAndLeavesNoHostRoute) {
  InClient([&] {
    const std::string before = Routes();
    Logs logs;
    auto m = newManager(&logs);

    ASSERT_FALSE(m->Up());
    WaitStatus(*m, [](const Status& s) { return s.state == kStarted; });
    EXPECT_TRUE(PingThroughTunnel("198.51.100.1"));
    ASSERT_TRUE(Contains(Routes(), "203.0.113.1 via 192.0.2.1"));

    Must({"ip", "link", "del", tunIface_});
    Status s = WaitStatus(*m, [](const Status& s) { return s.state == kFailed; });
    EXPECT_EQ(s.error, "tunnel stopped unexpectedly");
    EXPECT_EQ(s.health, health::kNotStarted);
    EXPECT_FALSE(s.peers);
    // The monitor tears the run down right after it reported the failure.
    EXPECT_TRUE(WaitFor([&] { return Routes() == before; }, 10s)) << Routes();
    EXPECT_TRUE(store::Store{userDir_}.Desired());  // only Down changes what the user asked for
    logs.ExpectNone();

    // The next start needs no pause and finds nothing left to clean.
    ASSERT_FALSE(m->Up());
    WaitStatus(*m, [](const Status& s) { return s.state == kStarted; });
    EXPECT_TRUE(PingThroughTunnel("198.51.100.1"));
    m->Close();
    EXPECT_EQ(Routes(), before);
    EXPECT_FALSE(Exec({"ip", "link", "show", tunIface_}).ok);
    EXPECT_TRUE(store::Store{userDir_}.Desired());

    // As after a restart of the daemon: a new manager restores what was up.
    m = newManager(&logs);
    ASSERT_FALSE(m->Restore());
    WaitStatus(*m, [](const Status& s) { return s.state == kStarted; });
    EXPECT_TRUE(PingThroughTunnel("198.51.100.1"));
    ASSERT_FALSE(m->Down());
    EXPECT_EQ(Routes(), before);
    logs.ExpectNone();
  });
}

TEST_F(ManagerNetns, GatewaysSharingAKeyRouteBothPrefixesThroughOnePeer) {
  InClient([&] {
    // Two gateways under the gateway's one key, as when both take the reply's common key. Only the
    // second one's address reaches the gateway, which never starts a handshake itself: the tunnel
    // becomes healthy only when the one peer uses the endpoint of the last gateway with its key, the
    // one the status view names.
    ASSERT_FALSE(store::Store{userDir_}.SaveConfig(
        R"({"device_internal_ip":"198.51.100.2/24","vpn_gateways":[{"server_name":"first",)"
        R"("server_public_key":")" + gatewayPub_ + R"(","server_uri":"203.0.113.2:51820",)"
        R"("allowed_ips":"198.51.100.0/24"},{"server_name":"second","server_public_key":")" + gatewayPub_ +
        R"(","server_uri":"203.0.113.1:51820","allowed_ips":"198.18.0.0/24"}]})"));
    const std::string before = Routes();
    Logs logs;
    auto m = newManager(&logs);

    ASSERT_FALSE(m->Up());
    WaitStatus(*m, [](const Status& s) { return s.state == kStarted; });
    EXPECT_TRUE(Contains(Must({"ip", "route", "get", "198.18.0.1"}), "dev " + tunIface_));
    EXPECT_TRUE(PingThroughTunnel("198.51.100.1"));
    EXPECT_TRUE(PingThroughTunnel("198.18.0.1"));
    Status s = WaitStatus(*m, [](const Status& s) { return s.health == health::kHealthy; });
    ASSERT_TRUE(s.peers);
    ASSERT_EQ(s.peers->size(), 1u);
    EXPECT_EQ((*s.peers)[0].publicKeyHex, HexOf(gatewayPub_));
    // Both gateway addresses keep the path outside the tunnel.
    std::string routes = Routes();
    for (const char* host : {"203.0.113.1 via 192.0.2.1", "203.0.113.2 via 192.0.2.1"})
      EXPECT_TRUE(Contains(routes, host)) << host << " in\n" << routes;

    ASSERT_FALSE(m->Down());
    EXPECT_EQ(Routes(), before);
    logs.ExpectNone();
  });
}

TEST_F(ManagerNetns, RefusedRouteFailsTheStartAndLeavesNothing) {
  InClient([&] {
    // The local network already routes a prefix that the gateway asks for: the kernel refuses the
    // tunnel's route for it.
    Must({"ip", "route", "add", "10.200.0.0/16", "via", "192.0.2.1"});
    const std::string before = Routes();
    ASSERT_FALSE(store::Store{userDir_}.SaveConfig(
        R"({"device_internal_ip":"198.51.100.2/24","vpn_gateways":[{"server_name":"gw",)"
        R"("server_public_key":")" + gatewayPub_ + R"(","server_uri":"203.0.113.1:51820",)"
        R"("allowed_ips":"0.0.0.0/0, 10.200.0.0/16"}]})"));
    Logs logs;
    auto m = newManager(&logs);

    base::Error e = m->Up();
    const std::string want = "configure network: ip route add 10.200.0.0/16 dev " + tunIface_ +
                             ": exit status 2: RTNETLINK answers: File exists";
    EXPECT_EQ(e.text(), want);
    Status s = m->Status();
    EXPECT_EQ(s.state, kFailed);
    EXPECT_EQ(s.error, want);
    EXPECT_EQ(Routes(), before);
    EXPECT_FALSE(Exec({"ip", "link", "show", tunIface_}).ok);
    EXPECT_FALSE(store::Store{userDir_}.Desired());  // a failed start leaves the desired state alone
    m->Close();
  });
}

}  // namespace
}  // namespace tessolink::manager
