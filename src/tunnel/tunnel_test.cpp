/*
 * Checks the state text parser on literal input, then the life of a tunnel built on an in-memory
 * TUN device. The parser cases compare exact error texts and the limits of the handshake time. The
 * tunnel cases use the real device code and transport, and FakeTun stands in for the interface, so
 * a device failure can be set off on demand. An Error converts to true when something failed, so
 * EXPECT_FALSE around Up or Down means success.
 */
#include "tunnel/tunnel.h"

#include <condition_variable>

#include <gtest/gtest.h>

namespace tessolink::tunnel {
namespace {
using namespace std::chrono_literals;

// The second peer has spaces around its line and a blank line after it, both of which the parser
// drops. Its zero seconds leave the handshake at the zero time although the nanoseconds are 7.
// Keys the parser does not know, such as allowed_ip and errno, are skipped inside a peer as well
// as before the first one.
TEST(ParseIpcGet, ReadsPeersAndSkipsDeviceKeys) {
  auto s = ParseIpcGet(
      "private_key=aa\nlisten_port=51820\njc=4\nh1=77\n"
      "public_key=" + std::string(64, 'a') + "\nrx_bytes=10\ntx_bytes=20\n"
      "last_handshake_time_sec=1700000000\nlast_handshake_time_nsec=500000000\nallowed_ip=10.0.0.0/8\n"
      "  public_key=" + std::string(64, 'b') + "  \n\nlast_handshake_time_sec=0\nlast_handshake_time_nsec=7\n"
      "errno=0\n");
  ASSERT_TRUE(s) << s.error().text();
  ASSERT_EQ(s->Peers.size(), 2u);
  EXPECT_EQ(s->Peers[0].PublicKeyHex, std::string(64, 'a'));
  EXPECT_EQ(s->Peers[0].RxBytes, 10u);
  EXPECT_EQ(s->Peers[0].TxBytes, 20u);
  EXPECT_EQ(s->Peers[0].LastHandshake.sec, 1700000000);
  EXPECT_EQ(s->Peers[0].LastHandshake.nsec, 500000000);
  EXPECT_EQ(s->Peers[1].PublicKeyHex, std::string(64, 'b'));
  EXPECT_TRUE(s->Peers[1].LastHandshake.IsZero());
}

// Which time field an error names depends on the step that found it: seconds out of range by
// themselves blame the seconds, and seconds pushed out by the carry blame the nanoseconds. For
// example, 253402300000 is in range, but the largest nanosecond value adds 9223372036 seconds and
// takes it past the end of year 9999.
TEST(ParseIpcGet, Failures) {
  struct Case {
    const char* text;
    const char* err;
  } cases[] = {
      {"rx_bytes=1\n", "ipc get: rx_bytes before any public_key"},
      {"last_handshake_time_nsec=1\n", "ipc get: last_handshake_time_nsec before any public_key"},
      {"public_key=ab\ntx_bytes=-1\n", "ipc get: invalid tx_bytes"},
      {"public_key=ab\nrx_bytes=\n", "ipc get: invalid rx_bytes"},
      {"public_key=ab\nlast_handshake_time_sec=x\n", "ipc get: invalid last_handshake_time_sec"},
      {"public_key=ab\nnonsense\n", "ipc get: malformed line"},
      // Handshake times beyond the years 1 to 9999, alone or after the nanoseconds' carry, and the same
      // in a first peer whose fault shows only when the next one starts.
      {"public_key=ab\nlast_handshake_time_sec=9223372036854775807\nlast_handshake_time_nsec=1000000000\n",
       "ipc get: invalid last_handshake_time_sec"},
      {"public_key=ab\nlast_handshake_time_sec=-9223372036854775808\nlast_handshake_time_nsec=-1\n",
       "ipc get: invalid last_handshake_time_sec"},
      {"public_key=ab\nlast_handshake_time_sec=253402300800\n", "ipc get: invalid last_handshake_time_sec"},
      {"public_key=ab\nlast_handshake_time_sec=-62135596801\n", "ipc get: invalid last_handshake_time_sec"},
      {"public_key=ab\nlast_handshake_time_sec=253402300799\nlast_handshake_time_nsec=1000000000\n",
       "ipc get: invalid last_handshake_time_nsec"},
      {"public_key=ab\nlast_handshake_time_sec=-62135596800\nlast_handshake_time_nsec=-1\n",
       "ipc get: invalid last_handshake_time_nsec"},
      {"public_key=ab\nlast_handshake_time_sec=253402300000\nlast_handshake_time_nsec=9223372036854775807\n",
       "ipc get: invalid last_handshake_time_nsec"},
      {"public_key=ab\nlast_handshake_time_sec=999999999999\npublic_key=cd\nrx_bytes=1\n",
       "ipc get: invalid last_handshake_time_sec"},
  };
  for (const auto& c : cases) {
    auto s = ParseIpcGet(c.text);
    ASSERT_FALSE(s) << c.text;
    EXPECT_EQ(s.error().text(), c.err);
  }
  // Text without a single public_key is a valid state with no peers, not an error.
  auto none = ParseIpcGet("private_key=00\n");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->Peers.empty());
  // Nanoseconds outside one second carry into the seconds.
  auto carry = ParseIpcGet("public_key=ab\nlast_handshake_time_sec=10\nlast_handshake_time_nsec=1500000000\n");
  ASSERT_TRUE(carry);
  EXPECT_EQ(carry->Peers[0].LastHandshake.sec, 11);
  EXPECT_EQ(carry->Peers[0].LastHandshake.nsec, 500000000);
  // The last instants of the range are accepted; zero seconds mean no handshake whatever the nanoseconds.
  auto edges = ParseIpcGet(
      "public_key=ab\nlast_handshake_time_sec=253402300799\nlast_handshake_time_nsec=999999999\n"
      "public_key=cd\nlast_handshake_time_sec=-62135596799\nlast_handshake_time_nsec=-999999999\n"
      "public_key=ef\nlast_handshake_time_sec=0\nlast_handshake_time_nsec=-9223372036854775808\n"
      "public_key=01\nlast_handshake_time_sec=1\nlast_handshake_time_nsec=-9223372036854775808\n");
  ASSERT_TRUE(edges) << edges.error().text();
  ASSERT_EQ(edges->Peers.size(), 4u);
  EXPECT_EQ(edges->Peers[0].LastHandshake.sec, 253402300799);
  EXPECT_EQ(edges->Peers[0].LastHandshake.nsec, 999999999);
  // -999999999 ns gives carry -1 and rest 1, so -62135596799 becomes -62135596800, the very first
  // second allowed.
  EXPECT_EQ(edges->Peers[1].LastHandshake.sec, -62135596800);
  EXPECT_EQ(edges->Peers[1].LastHandshake.nsec, 1);
  EXPECT_TRUE(edges->Peers[2].LastHandshake.IsZero());
  // The most negative nanoseconds carry without overflow: 1 s - 9223372036.854775808 s.
  EXPECT_EQ(edges->Peers[3].LastHandshake.sec, 1 - 9223372037);
  // The remainder is -854775808; adding 1000000000 gives 145224192 and takes one more second from
  // the carry.
  EXPECT_EQ(edges->Peers[3].LastHandshake.nsec, 145224192);
}

// A TUN device in memory: Read blocks until Close or until the test makes it fail.
class FakeTun : public awgdevice::Tun {
 public:
  const std::string& Name() const override { return name_; }
  int Mtu() const override { return 1420; }
  long Read(uint8_t*, size_t, std::string* err) override {
    std::unique_lock lock(mu_);
    // The flags are tested under the lock, so a Close or Fail that comes before Read is not
    // missed. They are never cleared, so later reads return at once too.
    cv_.wait(lock, [&] { return closed_ || failed_; });
    // Only a failure fills in the error text; after a plain Close the caller sees just -1.
    if (failed_ && err) *err = "device gone";
    return -1;
  }
  std::string Write(const uint8_t*, size_t) override { return {}; }
  void Close() override {
    std::scoped_lock lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  void Fail() {
    std::scoped_lock lock(mu_);
    failed_ = true;
    cv_.notify_all();
  }

 private:
  std::string name_ = "fake0";
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false, failed_ = false;
};

// A tunnel over an in-memory TUN device (tun points at it once Up made it) and the real transport.
std::unique_ptr<Tunnel> withFakeTun(FakeTun*& tun) {
  // The lambda holds a reference to the caller's pointer and writes to it during Up, so that
  // variable must still exist then.
  return NewDevice(
      [&tun](std::string*) {
        auto f = std::make_unique<FakeTun>();
        // The address is taken before ownership moves on; the test keeps a plain pointer that is
        // valid only while the object lives.
        tun = f.get();
        return std::unique_ptr<awgdevice::Tun>(std::move(f));
      },
      [] { return awgdevice::CreateDefaultBind(); });
}

// A key pair the device accepts: any 32 bytes make a private key.
const std::string kConfig = "private_key=" + std::string(63, '0') + "1\n";

TEST(DeviceTunnel, LifecycleUpTwiceDownAndClosed) {
  FakeTun* tun = nullptr;
  auto t = withFakeTun(tun);
  EXPECT_FALSE(t->Stats());
  ASSERT_FALSE(t->Up(kConfig)) << "first up";
  ASSERT_NE(tun, nullptr);
  // The second Up is refused before the factory runs, so the first device keeps working, as the
  // Stats call below shows.
  EXPECT_TRUE(base::Is(t->Up(kConfig), ErrTunnelAlreadyUp));
  auto st = t->Stats();
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_TRUE(st->Peers.empty());
  EXPECT_FALSE(t->Done().IsClosed());
  EXPECT_FALSE(t->Down());
  EXPECT_TRUE(t->Done().WaitFor(5s));
  EXPECT_FALSE(t->Down());
  // The tunnel has been both started and stopped by now; the closed state is the one reported.
  EXPECT_TRUE(base::Is(t->Up(kConfig), ErrTunnelClosed));
  auto after = t->Stats();
  ASSERT_FALSE(after);
  EXPECT_TRUE(base::Is(after.error(), ErrTunnelNotRunning));
}

// Down on a tunnel that was never started closes Done at once. The counter shows that the Up after
// it returns without asking for a TUN device.
TEST(DeviceTunnel, DownBeforeUpSpendsTheValue) {
  int created = 0;
  auto t = NewDevice(
      [&](std::string*) {
        ++created;
        return std::unique_ptr<awgdevice::Tun>(std::make_unique<FakeTun>());
      },
      [] { return awgdevice::CreateDefaultBind(); });
  EXPECT_FALSE(t->Down());
  EXPECT_TRUE(t->Done().IsClosed());
  EXPECT_TRUE(base::Is(t->Up(kConfig), ErrTunnelClosed));
  EXPECT_EQ(created, 0);
}

// Covers a start that fails before a device exists and one that fails when the device rejects its
// configuration. Both must close Done, or a caller waiting on it would wait forever.
TEST(DeviceTunnel, FailedStartsLeaveNothingRunning) {
  auto failTun = NewDevice([](std::string* err) {
    *err = "no access";
    return std::unique_ptr<awgdevice::Tun>();
  }, [] { return awgdevice::CreateDefaultBind(); });
  base::Error e = failTun->Up(kConfig);
  EXPECT_EQ(e.text(), "create tun: no access");
  EXPECT_TRUE(failTun->Done().IsClosed());

  FakeTun* tun = nullptr;
  auto badCfg = withFakeTun(tun);
  e = badCfg->Up("private_key=zz\n");
  ASSERT_TRUE(e);
  // rfind with position 0 tests for a prefix, so the wording that the device itself adds is left
  // open.
  EXPECT_EQ(e.text().rfind("configure device: ", 0), 0u) << e.text();
  EXPECT_TRUE(badCfg->Done().IsClosed());
  // The failed start never stored a device, so Down has nothing to close and still succeeds.
  EXPECT_FALSE(badCfg->Down());
}

// Nobody calls Down here: the failing read makes the device close itself, and the thread started
// by Up then closes Done.
TEST(DeviceTunnel, DeviceFailureClosesDone) {
  FakeTun* tun = nullptr;
  auto t = withFakeTun(tun);
  ASSERT_FALSE(t->Up(kConfig));
  tun->Fail();
  // Done is closed from another thread, hence a wait with a limit instead of a direct IsClosed
  // check.
  EXPECT_TRUE(t->Done().WaitFor(5s));
  EXPECT_TRUE(base::Is(t->Stats().error(), ErrTunnelNotRunning));
}

}  // namespace
}  // namespace tessolink::tunnel
