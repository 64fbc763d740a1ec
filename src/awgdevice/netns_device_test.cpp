// The kernel TUN device and UDP transport in a namespace of the test's own.
#include <poll.h>

#include "awgdevice/awgdevice.h"
#include "awgdevice/netns_util.h"

namespace tessolink::awgdevice {
namespace {

using namespace std::chrono_literals;
using namespace testns;

bool LinkExists(const std::string& ns, const std::string& name) {
  // Relies on the exit status of ip, which is nonzero when the link does not exist.
  return RunCmd({"ip", "-n", ns, "link", "show", name}, nullptr, true) == 0;
}

class Tunnel : public TwoNamespaces {};

TEST_F(Tunnel, CreateRefusesBadNames) {
  InNetns ns(a);
  ASSERT_TRUE(ns.ok());
  std::string err;
  // Linux allows 16 bytes for an interface name including the terminating zero, which leaves 15
  // usable characters.
  EXPECT_FALSE(CreateTUN("a123456789012345", 1420, &err));  // 16 bytes
  EXPECT_NE(err.find("too long"), std::string::npos) << err;
  err.clear();
  EXPECT_FALSE(CreateTUN("bad/name", 1420, &err));
  EXPECT_NE(err, "");
  auto ok = CreateTUN("a12345678901234", 1420, &err);  // 15 bytes is fine
  EXPECT_TRUE(ok) << err;
}

TEST_F(Tunnel, CloseRemovesInterfaceAndSignals) {
  std::unique_ptr<Device> dev;
  {
    // The interface belongs to the namespace it is created in, so creation happens inside this
    // scope. The device outlives the scope, and the checks below reach the namespace by name.
    InNetns ns(a);
    std::string err;
    auto tun = CreateTUN(Iface("a"), 1380, &err);
    ASSERT_TRUE(tun) << err;
    dev = NewDevice(std::move(tun), CreateDefaultBind(), DefaultLogger());
    ASSERT_EQ(dev->Up(), "");
  }
  std::string out;
  RunCmd({"ip", "-n", a, "link", "show", Iface("a")}, &out);
  EXPECT_NE(out.find("mtu 1380"), std::string::npos) << out;
  // The transport listens on a system-chosen port, on both families.
  std::string state;
  ASSERT_EQ(dev->IpcGet(&state), "");
  size_t at = state.find("listen_port=");
  ASSERT_NE(at, std::string::npos);
  // Skips the 12 characters of "listen_port="; stoi then stops at the first non-digit, the line
  // end.
  int port = std::stoi(state.substr(at + 12));
  EXPECT_GT(port, 0);
  RunCmd({"ip", "netns", "exec", a, "ss", "-uln"}, &out);
  EXPECT_NE(out.find("0.0.0.0:" + std::to_string(port)), std::string::npos) << out;
  EXPECT_NE(out.find("[::]:" + std::to_string(port)), std::string::npos) << out;
  dev->Close();
  // The second call checks that closing twice does no harm.
  dev->Close();
  EXPECT_TRUE(dev->IsClosed());
  EXPECT_FALSE(LinkExists(a, Iface("a")));
}

TEST_F(Tunnel, DeletingInterfaceFromOutsideClosesDevice) {
  std::unique_ptr<Device> dev;
  {
    InNetns ns(a);
    std::string err;
    auto tun = CreateTUN(Iface("a"), 1420, &err);
    ASSERT_TRUE(tun) << err;
    dev = NewDevice(std::move(tun), CreateDefaultBind(), [](const std::string&) {});
    ASSERT_EQ(dev->Up(), "");
  }
  EXPECT_FALSE(dev->IsClosed());
  MustRun({"ip", "-n", a, "link", "del", Iface("a")});
  // The device notices the deletion on its own time, so the test waits up to five seconds for the
  // descriptor to become readable instead of checking at once.
  pollfd p{dev->ClosedFd(), POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 5000), 1);
  EXPECT_TRUE(dev->IsClosed());
  // Has to return immediately on a device already closed; if it blocked, the test would hang here.
  dev->WaitClosed();
}

TEST_F(Tunnel, ListenPortInUseIsAnError) {
  InNetns ns(a);
  std::string err;
  auto tun1 = CreateTUN(Iface("a"), 1420, &err);
  auto tun2 = CreateTUN(Iface("b"), 1420, &err);
  ASSERT_TRUE(tun1 && tun2);
  auto d1 = NewDevice(std::move(tun1), CreateDefaultBind(), nullptr);
  auto d2 = NewDevice(std::move(tun2), CreateDefaultBind(), nullptr);
  ASSERT_EQ(d1->IpcSet("listen_port=40123\n"), "");
  ASSERT_EQ(d1->Up(), "");
  // Setting the port succeeds while the device is down, even though d1 holds it; the conflict
  // shows only when Up binds the socket.
  ASSERT_EQ(d2->IpcSet("listen_port=40123\n"), "");
  EXPECT_NE(d2->Up(), "");
  // Moving the running first device to another port works.
  ASSERT_EQ(d1->IpcSet("listen_port=40124\n"), "");
  // The move released 40123, so the same call that failed above now succeeds, which also shows
  // that a failed Up can be retried.
  EXPECT_EQ(d2->Up(), "");
}

}  // namespace
}  // namespace tessolink::awgdevice
