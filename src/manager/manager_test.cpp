/*
 * Drives Manager through whole start, stop, restart and restore cycles with fakes in place of the
 * tunnel device, the network setup, the key source and the clock. The fixture writes a
 * configuration into a fresh temporary directory, builds a manager over it, and the fakes log what
 * the manager does into one shared journal. Tests then check the status, the desired-state file
 * and the order of journal entries. Part of the manager's work happens outside the test's own
 * calls, so states are polled for rather than read once.
 */
#include "manager/manager.h"

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <latch>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "health/health.h"

namespace tessolink::manager {
namespace {
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// What the fakes saw, in order.
struct Journal {
  std::mutex mu;
  std::vector<std::string> events;
  void add(std::string e) {
    std::scoped_lock l(mu);
    events.push_back(std::move(e));
  }
  // Returns a copy, so a test can search the events while the manager is still adding more.
  std::vector<std::string> get() {
    std::scoped_lock l(mu);
    return events;
  }
  int count(const std::string& e) {
    // The lock is taken inside get(); holding mu here as well would deadlock, because std::mutex
    // is not recursive.
    auto v = get();
    return static_cast<int>(std::count(v.begin(), v.end(), e));
  }
};

// Stands in for the tunnel device. Up and Down are journalled under the tunnel's number, and a
// single event marks the end of its life, whether the manager closed it or it died by itself.
class FakeTunnel : public tunnel::Tunnel {
 public:
  FakeTunnel(Journal& j, int id, base::Error upErr, std::vector<tunnel::PeerStats> peers)
      : j_(j), id_(id), upErr_(std::move(upErr)), peers_(std::move(peers)) {}
  const base::Event& Done() override { return done_; }
  base::Error Down() override {
    j_.add("tunnel" + std::to_string(id_) + " down");
    done_.Close();
    return {};
  }
  base::Result<tunnel::Stats> Stats() override {
    // Follows the same event as Done(), so a closed tunnel can never still report peers.
    if (done_.IsClosed()) return base::Unexpected(tunnel::ErrTunnelNotRunning);
    return tunnel::Stats{peers_};
  }
  base::Error Up(const std::string& text) override {
    // The call is recorded before the prepared error is returned, so a failed start also shows up
    // as "tunnelN up". The fake does not close itself on failure; a "down" entry after one
    // therefore proves that the manager cleaned up.
    j_.add("tunnel" + std::to_string(id_) + " up");
    config = text;
    return upErr_;
  }
  // Leaves no journal entry, which keeps "tunnelN down" reserved for calls to Down().
  void DieByItself() { done_.Close(); }
  std::string config;

 private:
  Journal& j_;
  int id_;
  base::Error upErr_;
  std::vector<tunnel::PeerStats> peers_;
  base::Event done_;
};

const char* kGoodConfig =
    R"({"DNS":"10.8.0.1","device_internal_ip":"10.8.0.2/24","vpn_gateways":[{"server_name":"gw",)"
    R"("server_public_key":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=","server_uri":"192.0.2.1:51820",)"
    R"("allowed_ips":"0.0.0.0/0"}]})";

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/tl-manager-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    chmod(dir_.c_str(), 0700);
    auto p = keys::Generate();
    ASSERT_TRUE(p);
    pair_ = *p;
  }
  void TearDown() override {
    // The manager goes first because its callbacks capture this fixture and its store lives in the
    // directory removed next.
    mgr_.reset();
    fs::remove_all(dir_);
  }

  void saveConfig(const std::string& json) { ASSERT_FALSE(store::Store{dir_}.SaveConfig(json)); }

  // Puts a new manager into mgr_, replacing any earlier one. The journal, the tunnel counter and
  // the directory carry over, so a second call acts like a daemon restart on the same state.
  std::unique_ptr<Manager> make(std::chrono::nanoseconds gap = 50ms) {
    Deps d;
    d.Store = store::Store{dir_};
    d.Keys = [this](keys::Pair& out) {
      out = pair_;
      return keyErr_;
    };
    d.NewTunnel = [this]() -> std::unique_ptr<tunnel::Tunnel> {
      // Numbers start at 1 and are not reused within a test, so "tunnel2" in the journal means the
      // second device created.
      int id = ++tunnels_;
      journal_.add("new tunnel" + std::to_string(id));
      // upErr_ and peers_ are copied into the fake here; changing them later affects only tunnels
      // created afterwards.
      auto t = std::make_unique<FakeTunnel>(journal_, id, upErr_, peers_);
      // A borrowed pointer: the manager owns the tunnel, so last_ may be used only while the
      // manager still keeps it.
      last_ = t.get();
      return t;
    };
    d.ApplyNet = [this](netcfg::Config c) -> base::Result<netcfg::UndoFunc> {
      journal_.add("apply " + c.Iface + " " + c.Address.ToString());
      applied_ = c;
      // The call is journalled before this wait, and the wait holds the manager in the middle of a
      // start for as long as a test needs. Once counted down, the latch stays open for later
      // calls.
      if (applyGate_) applyGate_->wait();
      // A failed apply hands out no undo, so each "undo" entry belongs to an apply that succeeded.
      if (applyErr_) return base::Unexpected(applyErr_);
      return netcfg::UndoFunc([this] {
        journal_.add("undo");
        return base::Error{};
      });
    };
    d.RemoveStale = [this] {
      journal_.add("remove stale");
      return base::Error{};
    };
    d.Iface = "tl0";
    d.Now = [this] { return base::Time{now_.load(), 0, 0}; };
    d.PollEvery = 5ms;
    d.RestartGap = gap;
    d.Logf = [this](const std::string& m) { journal_.add("log " + m); };
    mgr_ = std::make_unique<Manager>(std::move(d));
    return nullptr;
  }

  // Waits until the status satisfies pred.
  Status waitFor(const std::function<bool(const Status&)>& pred) {
    // Gives up after 500 rounds of 5 ms, about 2.5 seconds. The failure is non-fatal, so the
    // caller carries on with the latest status.
    for (int i = 0; i < 500; ++i) {
      Status s = mgr_->Status();
      if (pred(s)) return s;
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "status never reached the expected value: " << mgr_->Status().state;
    return mgr_->Status();
  }

  // Gives an empty string when the file does not exist, which is how tests see that the desired
  // state was never written.
  std::string desired() {
    std::ifstream f(dir_ + "/desired");
    std::string s;
    std::getline(f, s);
    return s;
  }

  std::string dir_;
  keys::Pair pair_;
  base::Error keyErr_, upErr_, applyErr_;
  std::vector<tunnel::PeerStats> peers_;
  std::unique_ptr<std::latch> applyGate_;
  Journal journal_;
  std::atomic<int> tunnels_{0};
  FakeTunnel* last_ = nullptr;
  netcfg::Config applied_;
  // Fake clock in seconds. It moves only when a test changes it, and is atomic because the manager
  // may read it from another thread.
  std::atomic<int64_t> now_{1'700'000'000};
  std::unique_ptr<Manager> mgr_;
};

TEST_F(ManagerTest, NewManagerIsStopped) {
  make();
  Status s = mgr_->Status();
  EXPECT_EQ(s.state, kStopped);
  EXPECT_EQ(s.health, health::kNotStarted);
  EXPECT_EQ(s.error, "");
  EXPECT_EQ(s.since.sec, now_.load());
  EXPECT_FALSE(s.peers);
}

TEST_F(ManagerTest, UpRunsAndPollsThenDownUndoes) {
  // The last handshake lies 5 seconds before the fake clock, recent enough to count as healthy.
  peers_ = {{std::string(64, 'a'), base::Time{now_.load() - 5, 0, 0}, 100, 200}};
  saveConfig(kGoodConfig);
  make();
  ASSERT_FALSE(mgr_->Up());
  Status s = waitFor([](const Status& s) { return s.state == kStarted; });
  EXPECT_EQ(s.health, health::kHealthy);
  ASSERT_TRUE(s.peers);
  ASSERT_EQ(s.peers->size(), 1u);
  EXPECT_EQ((*s.peers)[0].rxBytes, 100u);
  EXPECT_EQ(desired(), "up");
  EXPECT_EQ(applied_.Iface, "tl0");
  EXPECT_EQ(applied_.Address.ToString(), "10.8.0.2/24");
  ASSERT_EQ(applied_.Allowed.size(), 1u);
  ASSERT_EQ(applied_.Endpoints.size(), 1u);
  EXPECT_EQ(applied_.Endpoints[0].ToString(), "192.0.2.1");
  ASSERT_EQ(applied_.DNS.size(), 1u);
  // The device text carries the key in hex, never the base64 form alone.
  auto raw = base::Base64Decode(pair_.Private);
  EXPECT_NE(last_->config.find("private_key=" + base::HexEncode(*raw)), std::string::npos);

  ASSERT_FALSE(mgr_->Down());
  s = mgr_->Status();
  EXPECT_EQ(s.state, kStopped);
  EXPECT_EQ(s.error, "");
  EXPECT_EQ(desired(), "down");
  auto ev = journal_.get();
  // An event that is missing gets the index ev.size(), so a comparison fails when its left-hand
  // event never happened.
  auto pos = [&](const std::string& e) { return std::find(ev.begin(), ev.end(), e) - ev.begin(); };
  EXPECT_LT(pos("remove stale"), pos("new tunnel1"));
  EXPECT_LT(pos("tunnel1 up"), pos("apply tl0 10.8.0.2/24"));
  EXPECT_LT(pos("tunnel1 down"), pos("undo"));
  EXPECT_EQ(journal_.count("undo"), 1);
}

TEST_F(ManagerTest, ConfigurationFailuresStopWithTheirText) {
  make();
  base::Error e = mgr_->Up();
  EXPECT_TRUE(base::Is(e, store::ErrNoCachedConfig));
  EXPECT_EQ(mgr_->Status().state, kStopped);
  EXPECT_EQ(mgr_->Status().error, e.text());

  // This configuration parses but names no gateways, which is a different error from having no
  // configuration at all.
  saveConfig(R"({"device_internal_ip":"10.8.0.2/24"})");
  e = mgr_->Up();
  EXPECT_TRUE(base::Is(e, ErrVPNNotConfigured));
  EXPECT_EQ(mgr_->Status().error, "Your VPN settings haven't been configured. Contact your IT department.");
  // Both errors are found before a device is created, and they leave the state stopped, not
  // failed.
  EXPECT_EQ(tunnels_, 0);
  EXPECT_EQ(desired(), "");
}

TEST_F(ManagerTest, StartFailuresAreFailedAndScrubbed) {
  saveConfig(kGoodConfig);
  auto raw = *base::Base64Decode(pair_.Private);
  std::string upper = base::HexEncode(raw);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string leak;
  } cases[] = {{pair_.Private}, {base::HexEncode(raw)}, {upper}, {std::string(raw.begin(), raw.end())}};
  make();
  for (const auto& c : cases) {
    upErr_ = base::New("device said " + c.leak + " is bad");
    base::Error e = mgr_->Up();
    ASSERT_TRUE(e);
    EXPECT_EQ(e.text(), "start tunnel: device said [redacted] is bad");
    Status s = mgr_->Status();
    EXPECT_EQ(s.state, kFailed);
    EXPECT_EQ(s.error, "start tunnel: device said [redacted] is bad");
  }
  // With the device error cleared, the fifth start gets past the tunnel and fails in the network
  // step instead.
  upErr_ = {};
  applyErr_ = base::New("RTNETLINK answers: File exists");
  base::Error e = mgr_->Up();
  EXPECT_EQ(e.text(), "configure network: RTNETLINK answers: File exists");
  EXPECT_EQ(mgr_->Status().state, kFailed);
  // The failed starts closed their devices, and the desired state was not touched.
  for (int i = 1; i <= tunnels_; ++i) EXPECT_EQ(journal_.count("tunnel" + std::to_string(i) + " down"), 1) << i;
  EXPECT_EQ(desired(), "");
}

TEST_F(ManagerTest, RestartOfALiveTunnelPausesStopped) {
  saveConfig(kGoodConfig);
  make(150ms);
  ASSERT_FALSE(mgr_->Up());
  waitFor([](const Status& s) { return s.state == kStarted; });
  std::atomic<bool> sawStopped{false}, done{false};
  // Up blocks during the restart pause, so a second thread has to watch for the stopped state;
  // sampling every 2 ms fits many times into the 150 ms gap.
  std::thread reader([&] {
    while (!done) {
      if (mgr_->Status().state == kStopped) sawStopped = true;
      std::this_thread::sleep_for(2ms);
    }
  });
  ASSERT_FALSE(mgr_->Up());
  done = true;
  reader.join();
  EXPECT_TRUE(sawStopped);
  auto ev = journal_.get();
  auto pos = [&](const std::string& e) { return std::find(ev.begin(), ev.end(), e) - ev.begin(); };
  EXPECT_LT(pos("undo"), pos("new tunnel2"));
  EXPECT_LT(pos("tunnel1 down"), pos("undo"));
  waitFor([](const Status& s) { return s.state == kStarted; });
}

TEST_F(ManagerTest, TunnelStoppingByItselfFailsOnceAndUnblocksProfile) {
  saveConfig(kGoodConfig);
  make(10s);  // a restart pause would show as a hang
  ASSERT_FALSE(mgr_->Up());
  waitFor([](const Status& s) { return s.state == kStarted; });
  // A profile switch is refused while a tunnel runs.
  EXPECT_FALSE(mgr_->SetProfile(store::Store{dir_ + "/other"}, nullptr));
  last_->DieByItself();
  Status s = waitFor([](const Status& s) { return s.state == kFailed; });
  EXPECT_EQ(s.error, "tunnel stopped unexpectedly");
  // The failed status can become visible before the undo has run, so this allows it up to about
  // half a second.
  for (int i = 0; i < 100 && journal_.count("undo") == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(journal_.count("undo"), 1);
  auto start = std::chrono::steady_clock::now();
  ASSERT_FALSE(mgr_->Up());
  // Waiting out the 10 s restart gap would break this limit; a run that already ended needs no
  // pause.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(journal_.count("undo"), 1);  // the failed run is not torn down twice
  ASSERT_FALSE(mgr_->Down());
  EXPECT_EQ(journal_.count("undo"), 2);
}

TEST_F(ManagerTest, UpBesideARunningTunnelWithBrokenConfigChangesNothing) {
  saveConfig(kGoodConfig);
  make();
  ASSERT_FALSE(mgr_->Up());
  waitFor([](const Status& s) { return s.state == kStarted; });
  {
    // Written directly to the file, so the broken text is in place without going through
    // SaveConfig.
    std::ofstream f(dir_ + "/config.json", std::ios::trunc);
    f << "{not json";
  }
  base::Error e = mgr_->Up();
  ASSERT_TRUE(e);
  Status s = mgr_->Status();
  EXPECT_EQ(s.state, kStarted);
  EXPECT_EQ(s.error, "");
  EXPECT_FALSE(last_->Done().IsClosed());
  EXPECT_EQ(tunnels_, 1);
}

TEST_F(ManagerTest, CloseKeepsDesiredAndRestoreBringsItBack) {
  saveConfig(kGoodConfig);
  make();
  EXPECT_FALSE(mgr_->Restore());  // no desired file: nothing happens
  EXPECT_EQ(tunnels_, 0);
  ASSERT_FALSE(mgr_->Up());
  mgr_->Close();
  EXPECT_EQ(mgr_->Status().state, kStopped);
  // Close stops the tunnel but, unlike Down, leaves the desired state at "up", which is what
  // Restore acts on.
  EXPECT_EQ(desired(), "up");
  make();
  ASSERT_FALSE(mgr_->Restore());
  waitFor([](const Status& s) { return s.state == kStarted; });
  ASSERT_FALSE(mgr_->Down());
  EXPECT_FALSE(mgr_->Restore());
  // One tunnel from Up and one from the first Restore; the Restore after Down started none.
  EXPECT_EQ(tunnels_, 2);
}

TEST_F(ManagerTest, RestoreFailureIsFailedEvenForConfiguration) {
  saveConfig(R"({"device_internal_ip":"10.8.0.2/24"})");
  ASSERT_FALSE(store::Store{dir_}.SetDesired(true));
  make();
  base::Error e = mgr_->Restore();
  EXPECT_TRUE(base::Is(e, ErrVPNNotConfigured));
  // The same error leaves the state stopped when it comes from Up; a failed Restore reports it as
  // failed.
  EXPECT_EQ(mgr_->Status().state, kFailed);
  EXPECT_EQ(mgr_->Status().error, e.text());
}

TEST_F(ManagerTest, ProfileSwitchResetsStatusAndStatusNeverWaits) {
  saveConfig(kGoodConfig);
  make();
  upErr_ = base::New("boom");
  EXPECT_TRUE(mgr_->Up());
  EXPECT_EQ(mgr_->Status().state, kFailed);
  EXPECT_TRUE(mgr_->SetProfile(store::Store{dir_}, nullptr));
  EXPECT_EQ(mgr_->Status().state, kFailed);  // same directory keeps the status
  EXPECT_TRUE(mgr_->SetProfile(store::Store{dir_ + "/x"}, nullptr));
  EXPECT_EQ(mgr_->Status().state, kStopped);
  EXPECT_EQ(mgr_->Status().error, "");
  ASSERT_TRUE(mgr_->SetProfile(store::Store{dir_}, [this](keys::Pair& p) {
    p = pair_;
    return base::Error{};
  }));

  upErr_ = {};
  applyGate_ = std::make_unique<std::latch>(1);
  // Up stays blocked at the gate on this thread. If Status waited for a start to finish, the
  // kStarting state below could not be seen.
  std::thread starter([&] { EXPECT_FALSE(mgr_->Up()); });
  waitFor([](const Status& s) { return s.state == kStarting; });
  applyGate_->count_down();
  starter.join();
  waitFor([](const Status& s) { return s.state == kStarted; });
}

TEST_F(ManagerTest, HealthFollowsHandshakesAndTheClock) {
  peers_ = {{std::string(64, 'b'), base::Time{}, 0, 0}};
  saveConfig(kGoodConfig);
  make();
  ASSERT_FALSE(mgr_->Up());
  Status s = waitFor([](const Status& s) { return s.state == kStarted; });
  EXPECT_EQ(s.health, health::kNotStarted);
  base::Time since = s.since;
  // Moves the clock just past the 30 seconds allowed for a first handshake; the peer's zero time
  // means it has had none.
  now_ += 31;
  s = waitFor([](const Status& s) { return s.health == health::kNeverConnected; });
  EXPECT_EQ(s.message, "Attempting to connect to server after 30 seconds of no response.");
  EXPECT_EQ(s.since.sec, since.sec);  // STARTED keeps the time it was entered
}

TEST(Scrub, LeavesOtherErrorsAlone) {
  base::Error e = base::Sentinel("no key here");
  EXPECT_TRUE(base::Is(Scrub(e, "AAAA"), e));
  EXPECT_TRUE(base::Is(Scrub(e, ""), e));
  EXPECT_FALSE(Scrub(base::Error{}, "AAAA"));
  // The key is trimmed before the search: "  AAAA\n" matches as "AAAA", so both spaces in the text
  // survive.
  EXPECT_EQ(Scrub(base::New("x  AAAA y"), "  AAAA\n").text(), "x  [redacted] y");
}

}  // namespace
}  // namespace tessolink::manager
