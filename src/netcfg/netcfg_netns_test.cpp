// Apply, the undo and RemoveStale against the real ip, inside a network namespace made for the test.
// The test body runs in a forked child that has joined the namespace, so this process never touches
// the machine's own routes; the child reports gtest failures through its exit status.
#include "netcfg/netcfg.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "base/context.h"
#include "base/process.h"
#include "testnetns.h"
#include "testresolvectl.h"

namespace tessolink::netcfg {
namespace {

base::Result<base::ProcessResult> Sh(const std::vector<std::string>& argv) {
  return base::RunProcess(base::Context::Background(), argv);
}

// Runs ip and fails the test (from inside the child) when it does not succeed.
std::string Ip(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"ip"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = Sh(argv);
  std::string line;
  for (const auto& a : argv) line += a + " ";
  EXPECT_TRUE(r && r->exitCode == 0) << line << (r ? r->output : r.error().text());
  return r ? r->output : std::string();
}

bool Contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

class NetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    name_ = "tl-netcfg-" + std::to_string(getpid());
    auto r = Sh({"ip", "netns", "add", name_});
    if (!r || r->exitCode != 0) GTEST_SKIP() << "cannot create a network namespace: " << (r ? r->output : "");
    created_ = true;
  }
  void TearDown() override {
    if (created_) Sh({"ip", "netns", "del", name_});
  }

  // Runs body in a child inside the namespace, with path first on its PATH when given; the child's
  // failures count as this test's.
  void InNetns(const std::function<void()>& body, const std::string& path = "") {
    testnetns::RunInNetns(name_, body, {.path = path});
  }

  std::string name_;
  bool created_ = false;
};

// A TUN interface as the tunnel device makes it: it lives while fd stays open.
int OpenTun(const std::string& name) {
  int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return -1;
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  name.copy(ifr.ifr_name, IFNAMSIZ - 1);
  if (ioctl(fd, TUNSETIFF, &ifr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The previous path: a veth pair "up0" with IPv4 and IPv6 default routes, and a network reached through
// an IPv6 next hop.
void MakeUplink() {
  Ip({"link", "set", "lo", "up"});
  Ip({"link", "add", "up0", "type", "veth", "peer", "name", "up0p"});
  Ip({"link", "set", "up0p", "up"});
  Ip({"link", "set", "up0", "up"});
  Ip({"addr", "add", "192.0.2.2/24", "dev", "up0"});
  Ip({"-6", "addr", "add", "2001:db8:1::2/64", "dev", "up0", "nodad"});
  Ip({"-6", "addr", "add", "fe80::2/64", "dev", "up0", "nodad"});
  Ip({"route", "add", "default", "via", "192.0.2.1"});
  Ip({"-6", "route", "add", "default", "via", "2001:db8:1::1", "dev", "up0"});
  Ip({"route", "add", "198.51.100.0/24", "via", "inet6", "fe80::1", "dev", "up0"});
}

std::string Routes() { return Ip({"route", "show"}) + "--\n" + Ip({"-6", "route", "show"}); }

Config TunConfig(base::LogFunc logf) {
  auto P = [](const char* s) { return *base::ParsePrefix(s); };
  auto A = [](const char* s) { return *base::ParseAddr(s); };
  return {"tltest0",
          P("10.66.0.2/24"),
          // the tunnel's own network, which the kernel routes into the interface once it has the address
          {P("0.0.0.0/0"), P("::/0"), P("10.77.1.2/16"), P("10.66.0.0/24")},
          {A("203.0.113.5"), A("2001:db8:2::5"), A("198.51.100.7"), A("192.0.2.9"), A("::ffff:203.0.113.5")},
          {A("10.66.0.1"), A("fd00::53")},
          0,
          std::move(logf)};
}

TEST_F(NetnsTest, ApplyAndUndoWithRealIp) {
  // Child processes get only PATH and HOME from us, so the stand-in is reached through a wrapper in a
  // directory of this test's own that names the log file.
  char tmpl[] = "/tmp/tl-netcfg-dns-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl, log = dir + "/calls", wrapper = dir + "/resolvectl";
  struct Cleanup {
    std::string log, wrapper, dir;
    ~Cleanup() {
      unlink(log.c_str());
      unlink(wrapper.c_str());
      rmdir(dir.c_str());
    }
  } cleanup{log, wrapper, dir};
  ASSERT_TRUE(testresolvectl::WriteWrapper(dir, log));

  InNetns([&] {
    MakeUplink();
    int tun = OpenTun("tltest0");
    ASSERT_GE(tun, 0) << "cannot create the TUN interface";
    const std::string before = Routes();

    std::vector<std::string> warnings;
    auto undo = Apply(std::make_shared<execRunner>(),
                      TunConfig([&](const std::string& m) { warnings.push_back(m); }));
    ASSERT_TRUE(undo) << undo.error().text();
    EXPECT_TRUE(warnings.empty()) << warnings.front();

    std::string link = Ip({"addr", "show", "dev", "tltest0"});
    EXPECT_TRUE(Contains(link, "mtu 1420")) << link;
    EXPECT_TRUE(Contains(link, "inet 10.66.0.2/24")) << link;

    std::string v4 = Ip({"route", "show"});
    for (const char* want : {"0.0.0.0/1 dev tltest0", "128.0.0.0/1 dev tltest0", "10.77.0.0/16 dev tltest0",
                             "default via 192.0.2.1 dev up0", "203.0.113.5 via 192.0.2.1 dev up0",
                             "198.51.100.7 via inet6 fe80::1 dev up0", "192.0.2.9 dev up0"})
      EXPECT_TRUE(Contains(v4, want)) << want << " in\n" << v4;
    std::string v6 = Ip({"-6", "route", "show"});
    for (const char* want : {"::/1 dev tltest0", "8000::/1 dev tltest0", "2001:db8:2::5 via 2001:db8:1::1 dev up0",
                             "default via 2001:db8:1::1 dev up0"})
      EXPECT_TRUE(Contains(v6, want)) << want << " in\n" << v6;

    // The gateways stay on the previous path, everything else enters the tunnel.
    EXPECT_TRUE(Contains(Ip({"route", "get", "203.0.113.5"}), "dev up0"));
    EXPECT_TRUE(Contains(Ip({"route", "get", "198.51.100.7"}), "via inet6 fe80::1 dev up0"));
    EXPECT_TRUE(Contains(Ip({"-6", "route", "get", "2001:db8:2::5"}), "dev up0"));
    EXPECT_TRUE(Contains(Ip({"route", "get", "203.0.113.6"}), "dev tltest0"));
    EXPECT_TRUE(Contains(Ip({"-6", "route", "get", "2001:db8:2::6"}), "dev tltest0"));

    EXPECT_EQ(testresolvectl::ReadLog(log),
              "\"dns\" \"tltest0\" \"10.66.0.1\" \"fd00::53\"\n\"domain\" \"tltest0\" \"~.\"\n");

    // The tunnel device closes first and takes the interface with it; the undo then finds it gone.
    close(tun);
    EXPECT_FALSE((*undo)()) << (*undo)().text();
    EXPECT_EQ(Routes(), before);
    EXPECT_FALSE(Contains(Ip({"link", "show"}), "tltest0"));
    EXPECT_FALSE((*undo)());
  }, dir);
}

TEST_F(NetnsTest, UndoDeletesAnInterfaceStillThere) {
  InNetns([] {
    MakeUplink();
    int tun = OpenTun("tltest0");
    ASSERT_GE(tun, 0);
    const std::string before = Routes();
    Config cfg = TunConfig({});
    cfg.DNS.clear();
    cfg.MTU = 1380;
    auto undo = Apply(std::make_shared<execRunner>(), cfg);
    ASSERT_TRUE(undo) << undo.error().text();
    EXPECT_TRUE(Contains(Ip({"link", "show", "tltest0"}), "mtu 1380"));
    EXPECT_FALSE((*undo)()) << (*undo)().text();
    EXPECT_FALSE(Contains(Ip({"link", "show"}), "tltest0"));
    EXPECT_EQ(Routes(), before);
    close(tun);
  });
}

TEST_F(NetnsTest, FailedApplyLeavesNothing) {
  InNetns([] {
    MakeUplink();
    int tun = OpenTun("tltest0");
    ASSERT_GE(tun, 0);
    Config cfg = TunConfig({});
    // 10.77.9.9/16 is the same route as 10.77.1.2/16 once masked: the kernel refuses the second one
    cfg.Allowed.push_back(*base::ParsePrefix("10.77.9.9/16"));
    const std::string before = Routes();
    auto undo = Apply(std::make_shared<execRunner>(), cfg);
    ASSERT_FALSE(undo);
    EXPECT_EQ(undo.error().text(), "ip route add 10.77.0.0/16 dev tltest0: exit status 2: RTNETLINK answers: File exists");
    EXPECT_FALSE(Contains(Ip({"link", "show"}), "tltest0"));
    EXPECT_EQ(Routes(), before);
    close(tun);
  });
}

TEST_F(NetnsTest, RemoveStaleWithRealIp) {
  InNetns([] {
    execRunner r;
    EXPECT_FALSE(RemoveStale(r, "tlstale0"));
    Ip({"tuntap", "add", "dev", "tlstale0", "mode", "tun"});
    ASSERT_TRUE(Contains(Ip({"link", "show"}), "tlstale0"));
    EXPECT_FALSE(RemoveStale(r, "tlstale0"));
    EXPECT_FALSE(Contains(Ip({"link", "show"}), "tlstale0"));
  });
}

}  // namespace
}  // namespace tessolink::netcfg
