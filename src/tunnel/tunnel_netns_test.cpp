// The real TUN device in a network namespace of the test's own: deleting the interface from outside ends
// the tunnel.
#include <sched.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "base/process.h"
#include "tunnel/tunnel.h"

namespace tessolink::tunnel {
namespace {
using namespace std::chrono_literals;

class NetnsEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    // The whole test process moves into a namespace of its own before any thread exists, so nothing
    // here can touch the machine's interfaces.
    ASSERT_EQ(unshare(CLONE_NEWNET), 0) << "unshare(CLONE_NEWNET) needs root";
  }
};
const auto* env = ::testing::AddGlobalTestEnvironment(new NetnsEnv);

std::string Sh(const std::vector<std::string>& argv) {
  auto r = base::RunProcess(base::Context::Background(), argv);
  return r ? r->output : r.error().text();
}

TEST(LinuxTunnel, InterfaceDeletedFromOutsideEndsTheRun) {
  auto t = NewLinuxTunnel("tltun0");
  ASSERT_FALSE(t->Up("private_key=" + std::string(63, '0') + "1\n"));
  EXPECT_NE(Sh({"ip", "link", "show", "tltun0"}).find("mtu 1420"), std::string::npos);
  EXPECT_TRUE(t->Stats());
  Sh({"ip", "link", "del", "tltun0"});
  ASSERT_TRUE(t->Done().WaitFor(10s));
  EXPECT_TRUE(base::Is(t->Stats().error(), ErrTunnelNotRunning));
  EXPECT_FALSE(t->Down());
}

TEST(LinuxTunnel, DownRemovesTheInterface) {
  auto t = NewLinuxTunnel("tltun1");
  ASSERT_FALSE(t->Up("private_key=" + std::string(63, '0') + "1\n"));
  EXPECT_FALSE(t->Down());
  EXPECT_TRUE(t->Done().WaitFor(5s));
  EXPECT_NE(Sh({"ip", "link", "show", "tltun1"}).find("does not exist"), std::string::npos);
}

TEST(LinuxTunnel, NameTheKernelRefuses) {
  auto t = NewLinuxTunnel(std::string(16, 'x'));
  base::Error e = t->Up("private_key=" + std::string(63, '0') + "1\n");
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text().rfind("create tun: ", 0), 0u) << e.text();
  EXPECT_TRUE(t->Done().IsClosed());
}

}  // namespace
}  // namespace tessolink::tunnel
