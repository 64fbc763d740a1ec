/*
 * Tests the VPN screen from outside, by pushing snapshots into a fake store and reading the texts
 * and states of the widgets by object name. The fixture holds the clock, which moves only when a
 * test sets it, and a queue for posted functions, so a lookup's answer reaches the screen when the
 * test drains it. Lookups still run on real threads, and the tests therefore wait for the post
 * before they look. Two tests leave this frame: one uses the default post with the Qt event loop,
 * the other the real store over the demo backend.
 */
#include "gui/vpn/vpn.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>
#include <QToolButton>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/error.h"
#include "base/event.h"
#include "gui/backend/demo.h"
#include "gui/guitest/cards.h"
#include "gui/model/friendly.h"
#include "gui/model/store.h"
#include "gui/screens/testing.h"
#include "gui/widgets/connect_button.h"
#include "gui/widgets/pill.h"
#include "gui/widgets/tap.h"
#include "gui/widgets/usage_bars.h"
#include "gui/window/window.h"

// Readable QString values in failure messages.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace tessolink::gui::vpn {
namespace {

using namespace std::chrono_literals;
using screens::testing::PostQueue;

// The store as the screen sees it: snapshots are pushed by hand.
class FakeModel : public screens::testing::FakeStore<VPNModel> {
 public:
  int connects = 0, disconnects = 0, refreshes = 0;
  // Runs inside Connect, so a test can see what the screen shows at the moment the store is
  // called.
  std::function<void()> onConnect;

  void Connect() override {
    connects++;
    if (onConnect) onConnect();
  }
  void Disconnect() override { disconnects++; }
  void Refresh() override { refreshes++; }
};

// A lookup that answers a fixed address, or, while held, waits for its context to end or for a
// release. It records each call's context.
class FakeLookup {
 public:
  // Atomic because the lookup thread uses them while the test thread reads or sets them.
  std::atomic<int> calls{0};
  std::atomic<bool> hold{false};
  std::atomic<bool> fail{false};
  // Plain strings that the lookup thread copies without a lock, so they have to be set before a
  // lookup starts.
  std::string ip = "203.0.113.7";
  std::string country = "Pakistan";

  iplookup::Func Func() {
    // Captures this, so the object must outlive the lookup threads; Close joins them first.
    return [this](const base::Context& ctx) -> base::Result<iplookup::IPInfo> {
      {
        std::scoped_lock l(mu_);
        ctxs_.push_back(ctx);
      }
      // Counted after the context is stored, so once a test sees a call it can ask CtxErr for that
      // call.
      calls++;
      // Read once on entry: setting hold to false later affects new calls, not one already
      // waiting. When the context ends, a held call still returns its address, which gives the
      // tests a late result that has to be dropped.
      if (hold) {
        while (!ctx.Done().WaitFor(5ms)) {
          if (release_.IsClosed()) break;
        }
      }
      if (fail) return base::Unexpected(base::New("ip lookup: the service reported failure"));
      return iplookup::IPInfo{ip, country, "PK"};
    };
  }
  base::Error CtxErr(size_t i) {
    std::scoped_lock l(mu_);
    return ctxs_.at(i).Err();
  }
  void Release() { release_.Close(); }

 private:
  std::mutex mu_;
  std::vector<base::Context> ctxs_;
  base::Event release_;
};

class PrivacyMem : public appconfig::PrivacyMemory {
 public:
  bool shown = false;
  int saves = 0;
  bool failSave = false;
  bool PrivacyNoticeShown() override { return shown; }
  base::Error SavePrivacyNoticeShown() override {
    saves++;
    // A failing save leaves shown false, so the notice stays due.
    if (failSave) return base::New("disk full");
    shown = true;
    return {};
  }
};

// A fixed start for both the tunnel and the clock, so elapsed times come out as exact numbers.
const base::Time kStart = base::FromUnix(1'800'000'000, 0);

model::Snapshot signedIn(const std::string& state = "STOPPED", const std::string& health = "") {
  model::Snapshot s;
  s.Reachable = true;
  s.Phase = model::PhaseSignedIn;
  s.Status.status.state = state;
  s.Status.status.health = health;
  // A stopped tunnel belongs to nobody, and in any other state it is this user's. The start time
  // below is set only for the two states in which a tunnel runs or comes up.
  s.Status.owner = state == "STOPPED" ? "none" : "you";
  if (state == "STARTED" || state == "STARTING") s.Status.status.since = kStart;
  return s;
}

// The peer carries the same key as the gateway, "aa11", so its traffic of 2048 and 1536 bytes
// lands in that gateway's row.
model::Snapshot connected() {
  auto s = signedIn("STARTED", "HEALTHY");
  s.Status.gateways = std::vector<proto::Gateway>{{"Frankfurt", "aa11", "srvkey1", "vpn1.example.net:51820"}};
  s.Status.status.peers = std::vector<proto::Peer>{{"aa11", {}, 2048, 1536}};
  return s;
}

class VPNTest : public ::testing::Test {
 protected:
  void make(std::vector<VPNOption> opts = {}, bool withLookup = true) {
    // The queue goes in front, so an option given by a test is applied after it and could replace
    // it.
    opts.insert(opts.begin(), WithPost(posts.Func()));
    v = NewVPN(m, withLookup ? lookup.Func() : iplookup::Func{}, [this] { return now; }, std::move(opts));
    root = v->Content();
    root->resize(400, 900);
    // Shown at a fixed size so that mouse clicks have a laid-out widget to land on.
    root->show();
  }
  void TearDown() override {
    // Close joins the lookup threads, so no post can arrive after the drain below.
    if (v) v->Close();
    posts.Drain();
  }

  template <typename T = QLabel>
  T* find(const char* name) {
    auto* w = root->findChild<T*>(name);
    // A missing widget fails the test here under its name; the null pointer is still returned to
    // the caller.
    EXPECT_NE(w, nullptr) << name;
    return w;
  }
  QString text(const char* name) { return find(name)->text(); }
  // Asks for the widget's own hidden flag. One inside a hidden parent still counts as visible,
  // which is why the connect button is checked through its parent.
  bool visible(const char* name) { return !root->findChild<QWidget*>(name)->isHidden(); }
  widgets::ConnectButton* button() { return find<widgets::ConnectButton>(kNameButton); }
  widgets::Pill* pill() { return find<widgets::Pill>(kNamePill); }
  void tapButton() { QTest::mouseClick(button(), Qt::LeftButton); }
  void advance(std::chrono::seconds d) { now = now.Add(d); }
  // Runs the posted lookup results once the running lookup has handed its result over.
  void finishLookup() {
    // Waits for the lookup thread to post, then the drain runs lookupDone on this thread. The
    // checks that follow a call therefore see a finished lookup.
    ASSERT_TRUE(posts.WaitFor(1));
    posts.Drain();
  }

  FakeModel m;
  PostQueue posts;
  FakeLookup lookup;
  // The screen reads this through a reference. Moving it draws nothing by itself; a snapshot or a
  // call has to follow.
  base::Time now = kStart;
  // Declared after the model, the queue and the lookup, so it is destroyed before the things it
  // uses.
  std::unique_ptr<VPN> v;
  QWidget* root = nullptr;
};

TEST(HumanBytes, Units) {
  struct Case {
    int64_t n;
    const char* want;
  } cases[] = {
      {-5, "0 B"},
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {1'048'524, "1023.9 KB"},
      {1'048'525, "1.0 MB"},
      {int64_t{1} << 30, "1.0 GB"},
      {int64_t{5} << 40, "5120.0 GB"},
  };
  // The pair 1,048,524 and 1,048,525 straddles the change of unit, 1023.949 KB against 1023.9502
  // KB. The last case shows that there is no unit above GB.
  for (const auto& c : cases) EXPECT_EQ(humanBytes(c.n), c.want) << c.n;
  // Counts beyond the signed range show as the largest signed value.
  EXPECT_EQ(humanBytes(~uint64_t{0}), humanBytes(std::numeric_limits<int64_t>::max()));
}

// Covers a third digit for the hours, a fraction of a second that is dropped and not rounded up,
// and a negative time held at zero.
TEST(FormatElapsed, HoursAreNotWrapped) {
  EXPECT_EQ(formatElapsed(100h + 2min + 3s), "100:02:03");
  EXPECT_EQ(formatElapsed(59min + 59s + 999ms), "00:59:59");
  EXPECT_EQ(formatElapsed(-5s), "00:00:00");
}

// Compares with the constant itself, so the test holds whatever service the constant names.
TEST(LookupHost, NamesTheServiceHost) {
  const std::string host = lookupHost();
  EXPECT_FALSE(host.empty());
  EXPECT_EQ(host.find('/'), std::string::npos);
  EXPECT_NE(std::string(iplookup::kDefaultURL).find(host), std::string::npos);
}

TEST_F(VPNTest, BeforeTheFirstSessionReply) {
  // No snapshot is pushed, so the checks see what the constructor drew from the store's first one.
  make();
  EXPECT_EQ(pill()->Text(), "VPN:Disconnected");
  EXPECT_EQ(pill()->Kind(), widgets::PillNeutral);
  EXPECT_EQ(text(kNameStatusLine), "Not Connected");
  EXPECT_EQ(button()->Label(), "Connect");
  EXPECT_FALSE(button()->State().Enabled);
  EXPECT_FALSE(button()->CanAct());
  // The click has to be lost on a disabled button, as the count below shows.
  tapButton();
  EXPECT_EQ(m.connects, 0);
  EXPECT_FALSE(visible(kNameGatewaysTap));
}

// The button per connection kind and running action, and what a tap does.
TEST_F(VPNTest, ButtonFollowsStateAndAction) {
  // The three flags are the expected Busy, Active and Enabled; the last two numbers are the store
  // calls one tap should cause. Rows with a "profile", "logout" or "change-password" action keep
  // the label of their state but take no tap.
  struct Case {
    const char* name;
    std::string state, health, busy;
    QString label, sub;
    bool busyFlag, active, enabled;
    int connects, disconnects;
  } cases[] = {
      {"stopped", "STOPPED", "", "", "Connect", "", false, false, true, 1, 0},
      {"starting", "STARTING", "", "", "Connecting", "Please wait", true, false, false, 0, 0},
      {"healthy", "STARTED", "HEALTHY", "", "Disconnect", "00:01:05", false, true, true, 0, 1},
      {"stale", "STARTED", "STALE", "", "Disconnect", "00:01:05", false, true, true, 0, 1},
      {"never connected", "STARTED", "NEVER_CONNECTED", "", "Disconnect", "00:01:05", false, false, true, 0, 1},
      {"failed", "FAILED", "", "", "Retry", "", false, false, true, 1, 0},
      {"store connects", "STOPPED", "", "connect", "Connecting", "Please wait", true, false, false, 0, 0},
      {"store disconnects", "STARTED", "HEALTHY", "disconnect", "Disconnect", "Please wait", true, true, false, 0, 0},
      {"profile fetch, stopped", "STOPPED", "", "profile", "Connect", "", false, false, false, 0, 0},
      {"sign-out, connected", "STARTED", "HEALTHY", "logout", "Disconnect", "00:01:05", false, true, false, 0, 0},
      {"password change, failed", "FAILED", "", "change-password", "Retry", "", false, false, false, 0, 0},
  };
  make();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m.connects = m.disconnects = 0;
    // The tunnel started at kStart, so the running rows expect 65 s as "00:01:05".
    now = kStart.Add(65s);
    auto s = signedIn(c.state, c.health);
    s.Busy = c.busy;
    m.Push(s);
    const auto& st = button()->State();
    EXPECT_EQ(st.Label, c.label);
    EXPECT_EQ(st.Sub, c.sub);
    EXPECT_EQ(st.Busy, c.busyFlag);
    EXPECT_EQ(st.Active, c.active);
    EXPECT_EQ(st.Enabled, c.enabled);
    // Tapped in each case, the disabled ones too, where both counts have to stay 0.
    tapButton();
    EXPECT_EQ(m.connects, c.connects);
    EXPECT_EQ(m.disconnects, c.disconnects);
    // Whatever the tap started, a snapshot with Busy set ends the pending action before the next case.
    auto done = s;
    done.Busy = "connect";
    m.Push(done);
  }
}

TEST_F(VPNTest, ConnectShowsPleaseWaitAtOnceAndRunsOnce) {
  make();
  m.Push(signedIn());
  QString labelInside;
  // Records the label from within the store's Connect, which proves that the screen was drawn
  // before the call.
  m.onConnect = [&] { labelInside = button()->Label(); };
  tapButton();
  EXPECT_EQ(m.connects, 1);
  // Rendered before the store was called, and before any snapshot came back.
  EXPECT_EQ(labelInside, "Connecting");
  EXPECT_EQ(button()->Sub(), "Please wait");
  EXPECT_TRUE(button()->State().Busy);
  // The pending action keeps further taps away, as does the store's own Busy afterwards.
  QTest::keyClick(button(), Qt::Key_Return);
  EXPECT_EQ(m.connects, 1);

  auto running = signedIn("STARTING");
  running.Busy = "connect";
  // This snapshot has Busy set and so ends the pending mark; without it the connected one below
  // would still show "Connecting".
  m.Push(running);
  EXPECT_EQ(button()->Label(), "Connecting");
  m.Push(connected());
  EXPECT_EQ(button()->Label(), "Disconnect");
  EXPECT_TRUE(button()->State().Enabled);
}

TEST_F(VPNTest, RefusedConnectShowsTheRefusalAndFreesTheButton) {
  make();
  m.Push(signedIn());
  tapButton();
  auto refused = signedIn();
  // Any set Busy clears the pending connect, not just "connect", so the refusal leaves no mark
  // behind.
  refused.Busy = "profile";
  refused.LastError = std::string(model::kRefusalText);
  m.Push(refused);
  EXPECT_EQ(text(kNameFailure), QString::fromUtf8(model::kRefusalText.data(), model::kRefusalText.size()));
  EXPECT_TRUE(visible(kNameFailure));
  EXPECT_FALSE(button()->State().Enabled);  // the profile fetch still runs
  m.Push(signedIn());
  EXPECT_TRUE(button()->State().Enabled);
  tapButton();
  // The second call gets through only if the refused tap no longer counts as pending.
  EXPECT_EQ(m.connects, 2);
}

TEST_F(VPNTest, AnotherUsersTunnel) {
  make();
  auto s = connected();
  // All else says connected, so whatever differs below comes from the owner alone.
  s.Status.owner = "other";
  s.LastError = std::string(model::kInUseByOtherUserText);
  m.Push(s);
  // Wants a lookup, which must still not start: the address would be that of another user's
  // tunnel.
  v->OnShown();
  EXPECT_EQ(pill()->Text(), "VPN:In use by another user");
  EXPECT_EQ(pill()->Kind(), widgets::PillWarning);
  // The box around the button is what gets hidden.
  EXPECT_TRUE(find<QWidget>(kNameButton)->parentWidget()->isHidden());
  EXPECT_TRUE(visible(kNameInUse));
  EXPECT_EQ(text(kNameInUse), kInUseText);
  EXPECT_FALSE(visible(kNameFailure));  // the sentence is not repeated
  EXPECT_EQ(text(kNameStatusLine), "In use by another user");
  EXPECT_FALSE(visible(kNameGatewaysTap));
  EXPECT_FALSE(visible(kNameGatewayLine));
  EXPECT_EQ(text(kNameIPLine), "Public IP: unknown");
  EXPECT_EQ(text(kNameCountryLine), "Country: unknown");
  EXPECT_EQ(lookup.calls, 0);
  EXPECT_EQ(v->LookupsStarted(), 0u);
}

TEST_F(VPNTest, FailureTexts) {
  make();
  // A tunnel that started but never completed a handshake.
  now = kStart.Add(7s);
  auto s = signedIn("STARTED", "NEVER_CONNECTED");
  // Colour sequences and a line break stand for text from outside; the label has to show the words
  // alone.
  s.Status.status.message = "no handshake \x1b[31myet\x1b[0m\n";
  m.Push(s);
  EXPECT_EQ(pill()->Text(), "VPN:Connection failed");
  EXPECT_EQ(pill()->Kind(), widgets::PillError);
  EXPECT_EQ(text(kNameStatusLine), "Not Connected");
  EXPECT_EQ(button()->Label(), "Disconnect");
  // The tunnel counts as failed, yet its time still runs: 7 s since kStart.
  EXPECT_EQ(button()->Sub(), "00:00:07");
  EXPECT_FALSE(button()->State().Active);
  EXPECT_TRUE(button()->State().Enabled);
  EXPECT_EQ(text(kNameFailure), "no handshake yet");
  EXPECT_TRUE(visible(kNameFailure));

  // The action's own error comes first.
  s.LastError = "Only the user who connected (or an administrator) can disconnect the VPN.";
  m.Push(s);
  // The status message is still in the snapshot, so this shows which of the two texts wins.
  EXPECT_EQ(text(kNameFailure), QString::fromStdString(s.LastError));

  // A failed tunnel shows its error; Retry connects.
  auto f = signedIn("FAILED");
  f.Status.status.error = "handshake failed";
  m.Push(f);
  EXPECT_EQ(text(kNameFailure), "handshake failed");
  EXPECT_EQ(button()->Label(), "Retry");
  tapButton();
  EXPECT_EQ(m.connects, 1);

  // Nothing to say: hidden.
  m.Push(signedIn());
  EXPECT_FALSE(visible(kNameFailure));
}

TEST_F(VPNTest, UnreachableServiceOwnCardOrShell) {
  for (bool hosted : {false, true}) {
    SCOPED_TRACE(hosted ? "hosted" : "own card");
    // Gives each round fresh counters. The screen of the round before was closed at the end of the
    // loop, so it no longer hangs on the old model.
    m = FakeModel{};
    std::vector<VPNOption> opts;
    if (hosted) opts.push_back(HostedInShell());
    make(opts);
    auto s = connected();
    s.Reachable = false;
    s.Reason = std::string(model::kDaemonNotReachableText);
    // The same sentence arrives as reason and as error, as it must to test that it is shown once.
    s.LastError = s.Reason;
    m.Push(s);
    EXPECT_EQ(button()->Label(), "Connect");
    EXPECT_FALSE(button()->State().Enabled);
    EXPECT_FALSE(visible(kNameFailure));  // the reason is not repeated as a failure
    EXPECT_EQ(pill()->Text(), "VPN:Disconnected");
    EXPECT_EQ(visible(kNameUnreachCard), !hosted);
    // Its own card takes the button's place, while under a shell the disabled button stays in
    // view.
    EXPECT_EQ(find<QWidget>(kNameButton)->parentWidget()->isHidden(), !hosted);
    if (!hosted) {
      EXPECT_EQ(text(kNameReason), QString::fromStdString(s.Reason));
      QTest::mouseClick(find<QPushButton>(kNameTryAgain), Qt::LeftButton);
      EXPECT_EQ(m.refreshes, 1);
    }
    m.Push(connected());
    EXPECT_FALSE(visible(kNameUnreachCard));
    v->Close();
    v.reset();
  }
}

TEST_F(VPNTest, ElapsedAdvancesWithSnapshots) {
  make();
  now = kStart.Add(100h + 2min + 3s);
  m.Push(connected());
  EXPECT_EQ(button()->Sub(), "100:02:03");
  // The new time shows only after the next push, since the screen has no timer of its own.
  advance(1s);
  m.Push(connected());
  EXPECT_EQ(button()->Sub(), "100:02:04");
  now = kStart.Add(-30s);  // a clock behind the tunnel's start
  m.Push(connected());
  EXPECT_EQ(button()->Sub(), "00:00:00");
}

TEST_F(VPNTest, GatewayRowsAndTraffic) {
  make();
  auto s = connected();
  // Paris repeats the key of Frankfurt, and Nowhere has none; both must end up with zero traffic.
  s.Status.gateways = std::vector<proto::Gateway>{
      {"Frankfurt", "k1", "", ""}, {"Paris", "k1", "", ""}, {"Oslo", "k2", "", ""}, {"Nowhere", "", "", ""}};
  // The second "k1" peer must be ignored in favour of the first, and the peer with an empty key
  // must not match the gateway without one. The largest unsigned count checks the cap in
  // humanBytes.
  s.Status.status.peers = std::vector<proto::Peer>{
      {"k1", {}, 1'048'525, 1023}, {"k1", {}, 5, 5}, {"k2", {}, ~uint64_t{0}, 1536}, {"", {}, 77, 77}};
  m.Push(s);
  EXPECT_TRUE(visible(kNameGatewaysTap));
  EXPECT_TRUE(visible(kNameGatewaysHead));
  EXPECT_TRUE(visible(kNameGatewaysTable));
  EXPECT_FALSE(visible(kNameGatewaysEmpty));
  EXPECT_EQ(text(kNameGatewayLine), "Frankfurt");

  auto rows = [&] {
    std::vector<std::vector<QString>> out;
    auto* table = find<QWidget>(kNameGatewaysTable);
    auto names = table->findChildren<QLabel*>(kNameRowName);
    auto rx = table->findChildren<QLabel*>(kNameRowRx);
    auto tx = table->findChildren<QLabel*>(kNameRowTx);
    // The three lists come in the order the rows were made, so one index belongs to one row. Rows
    // kept for reuse are hidden and are skipped through their parent.
    for (qsizetype i = 0; i < names.size(); i++) {
      if (names[i]->parentWidget()->isHidden()) continue;
      out.push_back({names[i]->text(), rx[i]->text(), tx[i]->text()});
    }
    return out;
  };
  using R = std::vector<std::vector<QString>>;
  EXPECT_EQ(rows(), (R{{"Frankfurt", "1.0 MB", "1023 B"},
                       {"Paris", "0 B", "0 B"},  // the key was taken by the first gateway
                       {"Oslo", QString::fromStdString(humanBytes(std::numeric_limits<int64_t>::max())), "1.5 KB"},
                       {"Nowhere", "0 B", "0 B"}}));

  // Fewer gateways: the table shows only those; rows are reused when they come back.
  s.Status.gateways->resize(1);
  m.Push(s);
  EXPECT_EQ(rows().size(), 1u);
  auto* firstRow = find<QWidget>(kNameGatewaysTable)->findChildren<QLabel*>(kNameRowName).at(0);
  // The name ends in a direction override and a control character, and both have to be gone from
  // the label.
  s.Status.gateways->push_back({"Rome\u202e\x07", "k2", "", ""});
  m.Push(s);
  EXPECT_EQ(rows(), (R{{"Frankfurt", "1.0 MB", "1023 B"},
                       {"Rome", QString::fromStdString(humanBytes(std::numeric_limits<int64_t>::max())), "1.5 KB"}}));
  // Two rows are on show, but the four made at first still exist; the same first pointer below
  // proves that they are reused.
  EXPECT_EQ(find<QWidget>(kNameGatewaysTable)->findChildren<QLabel*>(kNameRowName).size(), 4);
  EXPECT_EQ(find<QWidget>(kNameGatewaysTable)->findChildren<QLabel*>(kNameRowName).at(0), firstRow);

  // Disconnected with no gateways: no card at all.
  m.Push(signedIn());
  EXPECT_FALSE(visible(kNameGatewaysTap));
  EXPECT_FALSE(visible(kNameGatewayLine));
}

TEST_F(VPNTest, NotConfiguredNotice) {
  window::Window win;
  win.resize(480, 820);
  // A window without a memory allows the details dialog but brings no privacy notice.
  make({WithPrivacyNotice(&win, nullptr)});
  struct Case {
    const char* name;
    model::Snapshot s;
    bool prompt;
  };
  auto empty = connected();
  empty.Status.gateways = std::vector<proto::Gateway>{};
  auto absent = connected();
  absent.Status.gateways.reset();
  auto reconf = connected();
  // This snapshot still has its gateway, so the notice must come from the error alone and the rows
  // must give way to it.
  reconf.LastError = std::string(model::kReconfigureNeededText);
  for (const auto& c : {Case{"started, empty list", empty, false}, Case{"started, no list", absent, false},
                        Case{"reconfigure needed", reconf, true}}) {
    SCOPED_TRACE(c.name);
    m.Push(c.s);
    EXPECT_TRUE(visible(kNameGatewaysTap));
    EXPECT_TRUE(visible(kNameGatewaysEmpty));
    EXPECT_FALSE(visible(kNameGatewaysHead));
    EXPECT_FALSE(visible(kNameGatewaysTable));
    EXPECT_FALSE(visible(kNameGatewayLine));
    EXPECT_EQ(visible(kNamePrompt), c.prompt);
    // Puts the screen back to no card between the cases, so that each has to bring the notice up
    // itself.
    m.Push(signedIn());
  }
  // It can still be tapped.
  m.Push(empty);
  QTest::mouseClick(find<widgets::Tap>(kNameGatewaysTap), Qt::LeftButton);
  ASSERT_EQ(win.Overlays().size(), 1u);
  EXPECT_EQ(qobject_cast<window::Dialog*>(win.TopOverlay())->Title(), kPeerDetailsTitle);
}

TEST_F(VPNTest, PeerDetailsDialog) {
  window::Window win;
  win.resize(480, 820);
  QString clip = "nothing";
  // Catches copied text in a variable and leaves the system clipboard alone.
  win.SetClipboard([&](const QString& t) { clip = t; });
  make({WithPrivacyNotice(&win, nullptr)});
  auto s = connected();
  s.Status.myPublicKey = "MYKEY0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  // Has neither a server key nor an address, which accounts for the last two "unknown" values
  // below.
  s.Status.gateways->push_back({"Paris", "bb22", "", ""});
  m.Push(s);

  QTest::mouseClick(find<widgets::Tap>(kNameGatewaysTap), Qt::LeftButton);
  ASSERT_EQ(win.Overlays().size(), 1u);
  auto* dlg = qobject_cast<window::Dialog*>(win.TopOverlay());
  ASSERT_NE(dlg, nullptr);
  EXPECT_EQ(dlg->Title(), "Peer details");
  ASSERT_NE(dlg->DismissButton(), nullptr);
  EXPECT_EQ(dlg->DismissButton()->text(), "Close");
  EXPECT_EQ(dlg->CardSize().width(), 448);  // 480 wanted, at most the canvas less 32

  auto values = dlg->findChildren<QLabel*>(kNameFieldValue);
  auto copies = dlg->findChildren<QToolButton*>(kNameFieldCopy);
  std::vector<QString> got;
  for (auto* l : values) got.push_back(l->text());
  // The order is own key, device address, then key and address of each gateway. That makes six
  // values, and each has a copy button at the same index.
  EXPECT_EQ(got, (std::vector<QString>{QString::fromStdString(s.Status.myPublicKey), "unknown", "srvkey1",
                                       "vpn1.example.net:51820", "unknown", "unknown"}));
  ASSERT_EQ(copies.size(), 6);
  QTest::mouseClick(copies[1], Qt::LeftButton);  // the absent device address
  EXPECT_EQ(clip, "unknown");
  QTest::mouseClick(copies[0], Qt::LeftButton);
  EXPECT_EQ(clip, QString::fromStdString(s.Status.myPublicKey));

  // A snapshot of the moment: later changes leave it as it was.
  auto later = s;
  later.Status.myPublicKey = "OTHER";
  m.Push(later);
  // The screen has moved on to "OTHER" by now, while the open dialog keeps the key it was opened
  // with.
  EXPECT_EQ(dlg->findChildren<QLabel*>(kNameFieldValue).at(0)->text(), QString::fromStdString(s.Status.myPublicKey));
  QTest::mouseClick(dlg->DismissButton(), Qt::LeftButton);
  EXPECT_TRUE(win.Overlays().empty());
}

// The screen's dialogs follow the window while they are open: opened in a large window or in the
// smallest one, then the window resized to the smallest and back, each keeps to the window within
// its margins and shows its texts whole (the peer details kept the width of the window they opened
// in, and the privacy notice never grew past it).
TEST_F(VPNTest, DialogsFollowTheWindowSize) {
  window::Window win;
  win.show();
  PrivacyMem mem;
  make({WithPrivacyNotice(&win, &mem)});
  auto details = connected();
  details.Status.myPublicKey = "MYKEY0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  details.Status.deviceIp = "10.8.0.2";
  details.Status.gateways->push_back({"A gateway with a name long enough to take two lines in a narrow dialog",
                                      "bb22", "c2VydmVyLWtleS1vZi10aGUtc2Vjb25kLWdhdGV3YXktMDEyMzQ1Njc4OQ==",
                                      "vpn2.example.net:51820"});
  // Gives the card and not the overlay, since the sizes to check are those of the card; null when
  // nothing is open.
  auto top = [&]() -> QWidget* { return win.TopOverlay() ? win.TopOverlay()->Card() : nullptr; };
  auto hideTop = [&] {
    if (win.TopOverlay()) win.TopOverlay()->Hide();
  };
  // Each entry holds a name, the wanted size, how to open and how to close the card, and an
  // optional check of its inside.
  const std::vector<guitest::CardKind> kinds = {
      {"peer details", QSize(480, 440),
       [&] {
         m.Push(details);
         QTest::mouseClick(find<widgets::Tap>(kNameGatewaysTap), Qt::LeftButton);
         return top();
       },
       hideTop,
       [](const QWidget* card) {
         auto* scroll = card->findChild<QScrollArea*>();
         ASSERT_NE(scroll, nullptr);
         // The 40 are the card's margins. A scroll area narrower than that would mean that the
         // fields do not use the width they have.
         EXPECT_GE(scroll->width(), card->width() - 40) << "the fields take the dialog's width";
         EXPECT_GE(scroll->height(), 360);
       }},
      {"privacy notice", QSize(400, 0),
       [&] {
         // Nothing is ever saved in this test, so each tap finds the notice still due and opens it
         // again.
         m.Push(signedIn());
         tapButton();
         return top();
       },
       hideTop, {}},
  };
  guitest::ExpectCardsFollowTheWindow(&win, kinds, [] {
    QApplication::processEvents();
    screens::testing::flushLayouts();
  });
  // Closing the notice in any of the rounds must not count as consent.
  EXPECT_EQ(m.connects, 0);
}

TEST_F(VPNTest, PeerDetailsNeedAWindow) {
  make();
  m.Push(connected());
  // A dialog without a window would be a new top-level widget, so the count is taken before and
  // after the tap.
  const auto before = QApplication::topLevelWidgets().size();
  QTest::mouseClick(find<widgets::Tap>(kNameGatewaysTap), Qt::LeftButton);  // nothing to open it on
  EXPECT_EQ(QApplication::topLevelWidgets().size(), before);
}

TEST_F(VPNTest, UsageCard) {
  make();
  EXPECT_EQ(text(kNameUsageHeader), "0.0% this week");
  auto s = signedIn();
  s.Usage = std::vector<proto::Daily>{{"Mon", 100, 7}, {"Tue", 50, 14}};
  m.Push(s);
  // The figure fits a mean over seven days, although only two rows are given: (7 + 14) / 7 = 3.0,
  // and with 49 in place of 14 it is 56 / 7 = 8.0.
  EXPECT_EQ(text(kNameUsageHeader), "3.0% this week");
  EXPECT_EQ(find<widgets::UsageBars>(kNameUsageBars)->Rows().size(), 2u);
  (*s.Usage)[1].percentOfDay = 49;
  // A single field of one row differs from the last push, and that has to be enough for a redraw.
  m.Push(s);
  EXPECT_EQ(text(kNameUsageHeader), "8.0% this week");
  s.Usage.reset();
  m.Push(s);
  EXPECT_EQ(text(kNameUsageHeader), "0.0% this week");
  EXPECT_TRUE(find<widgets::UsageBars>(kNameUsageBars)->Rows().empty());
}

// ---- Public IP ----

TEST_F(VPNTest, LookupOnShowSpacedThirtySeconds) {
  make();
  m.Push(connected());
  // The wish to look up comes with OnShown; a snapshot by itself starts nothing on a hidden tab.
  EXPECT_EQ(lookup.calls, 0);  // not while the tab is hidden
  EXPECT_EQ(text(kNameIPLine), "Public IP: unknown");
  v->OnShown();
  EXPECT_EQ(text(kNameIPLine), "Public IP: Looking up...");
  EXPECT_EQ(text(kNameCountryLine), "Country: Looking up...");
  finishLookup();
  EXPECT_EQ(lookup.calls, 1);
  EXPECT_EQ(text(kNameIPLine), "Public IP: 203.0.113.7");
  EXPECT_EQ(text(kNameCountryLine), "Country: Pakistan");
  EXPECT_EQ(text(kNameLookupNote),
            QString::fromStdString("Looked up via " + lookupHost() + " (you can turn this off in Settings)"));

  v->OnHidden();
  advance(20s);
  v->OnShown();
  m.Push(connected());
  // The second showing comes 20 s after the first lookup began, which is under the 30 s spacing,
  // so the address from before stays.
  EXPECT_EQ(v->LookupsStarted(), 1u);
  EXPECT_EQ(text(kNameIPLine), "Public IP: 203.0.113.7");

  // The wish stays while the spacing holds it back; a later snapshot starts it.
  advance(10s);
  m.Push(connected());
  // 20 s and 10 s make exactly 30 s. The gap is only refused while it is smaller than the spacing,
  // so the lookup starts.
  EXPECT_EQ(v->LookupsStarted(), 2u);
  finishLookup();
  EXPECT_EQ(lookup.calls, 2);
}

TEST_F(VPNTest, StateChangeCancelsTheRunningLookupAndDropsItsResult) {
  make();
  m.Push(connected());
  // Held so that the lookup is still running when the state changes.
  lookup.hold = true;
  v->OnShown();
  ASSERT_EQ(v->LookupsStarted(), 1u);
  // The tunnel goes to reconnecting: the running lookup is cancelled, a forced one wanted.
  advance(1s);
  m.Push(signedIn("STARTED", "STALE"));
  // False as soon as the lookup is cancelled, even if its thread has not ended yet, hence the wait
  // below.
  EXPECT_FALSE(v->LookupRunning());
  ASSERT_TRUE(posts.WaitFor(1));
  EXPECT_TRUE(base::Is(lookup.CtxErr(0), base::ErrCanceled));
  EXPECT_EQ(text(kNameIPLine), "Public IP: Looking up...");  // stale while shown
  posts.Drain();  // the old result arrives late and is dropped
  EXPECT_EQ(text(kNameIPLine), "Public IP: Looking up...");
  EXPECT_EQ(v->LookupsStarted(), 1u);  // 2 s have not passed since the first began
  // The next call must answer at once, without waiting for its context.
  lookup.hold = false;
  advance(1s);
  m.Push(signedIn("STARTED", "STALE"));
  // Two seconds have passed since the first start, so the forced lookup may begin; the ordinary
  // spacing would hold it for 28 s more.
  EXPECT_EQ(v->LookupsStarted(), 2u);
  finishLookup();
  EXPECT_EQ(text(kNameIPLine), "Public IP: 203.0.113.7");
}

TEST_F(VPNTest, StateChangeWhileHiddenWaitsForTheTab) {
  make();
  m.Push(connected());
  v->OnShown();
  finishLookup();
  v->OnHidden();
  advance(5s);
  m.Push(signedIn("STARTED", "STALE"));
  // The same kind again is no change, and the wish left by the first push has to outlast it.
  m.Push(signedIn("STARTED", "STALE"));
  EXPECT_EQ(v->LookupsStarted(), 1u);  // nothing while the tab is hidden
  // The old address is dropped at once. As no lookup is coming while the tab is hidden, it reads
  // as unknown.
  EXPECT_EQ(text(kNameIPLine), "Public IP: unknown");
  v->OnShown();  // forced: 2 s spacing, long passed
  EXPECT_EQ(v->LookupsStarted(), 2u);
  EXPECT_EQ(text(kNameIPLine), "Public IP: Looking up...");
  finishLookup();
  EXPECT_EQ(text(kNameIPLine), "Public IP: 203.0.113.7");
}

TEST_F(VPNTest, FailedLookupShowsUnknown) {
  make();
  // Set before OnShown, which starts the thread that reads it.
  lookup.fail = true;
  m.Push(connected());
  v->OnShown();
  finishLookup();
  EXPECT_EQ(text(kNameIPLine), "Public IP: unknown");
  EXPECT_EQ(text(kNameCountryLine), "Country: unknown");
  EXPECT_FALSE(v->LookupRunning());
}

TEST_F(VPNTest, LookupResultIsCleaned) {
  // Carries a terminal sequence behind the address, of which nothing may reach the label.
  lookup.ip = "203.0.113.9\x1b]8;;https://evil.example\x07";
  lookup.country = "";
  make();
  m.Push(connected());
  v->OnShown();
  finishLookup();
  EXPECT_EQ(text(kNameIPLine), "Public IP: 203.0.113.9");
  EXPECT_EQ(text(kNameCountryLine), "Country: unknown");  // an empty answer stays unknown
}

TEST_F(VPNTest, SwitchOffAndOn) {
  make();
  m.Push(connected());
  lookup.hold = true;
  v->OnShown();
  ASSERT_EQ(v->LookupsStarted(), 1u);
  v->SetShowPublicIP(false);
  EXPECT_FALSE(visible(kNameIPLine));
  EXPECT_FALSE(visible(kNameCountryLine));
  EXPECT_EQ(text(kNameLookupNote), kLookupHiddenNote);
  ASSERT_TRUE(posts.WaitFor(1));
  EXPECT_TRUE(base::Is(lookup.CtxErr(0), base::ErrCanceled));
  lookup.hold = false;
  posts.Drain();  // a result after the switch went off is not shown
  EXPECT_FALSE(visible(kNameIPLine));
  advance(60s);
  // Even a changed kind, which forces a lookup, must not start one while the switch is off.
  m.Push(signedIn("STARTED", "STALE"));
  v->OnShown();
  EXPECT_EQ(v->LookupsStarted(), 1u);  // nothing while off
  m.Push(connected());

  // On again within 2 s of a lookup's start: the lines come back as unknown and wait.
  auto vv = v.get();
  v->SetShowPublicIP(true);
  EXPECT_EQ(vv->LookupsStarted(), 2u);  // the last began 60 s ago
  EXPECT_TRUE(visible(kNameIPLine));
  EXPECT_EQ(text(kNameIPLine), "Public IP: Looking up...");
  finishLookup();
  EXPECT_EQ(text(kNameIPLine), "Public IP: 203.0.113.7");
  v->SetShowPublicIP(false);
  v->SetShowPublicIP(true);
  // The clock has not moved since the last start, so the forced lookup is held back by the 2 s
  // spacing, and the wish waits for a later snapshot.
  EXPECT_EQ(v->LookupsStarted(), 2u);
  // The address known before the switch went off is not brought back.
  EXPECT_EQ(text(kNameIPLine), "Public IP: unknown");
  advance(2s);
  m.Push(connected());
  EXPECT_EQ(v->LookupsStarted(), 3u);
  finishLookup();
}

TEST_F(VPNTest, SwitchedOffAtStartNeverLooksUp) {
  // Passed as an option, so it is in force before the first render; no call to SetShowPublicIP is
  // involved.
  make({WithShowPublicIP(false)});
  m.Push(connected());
  v->OnShown();
  advance(60s);
  m.Push(signedIn("STARTED", "STALE"));
  m.Push(connected());
  EXPECT_EQ(lookup.calls, 0);
  EXPECT_EQ(v->LookupsStarted(), 0u);
  EXPECT_FALSE(visible(kNameIPLine));
  EXPECT_EQ(text(kNameLookupNote), kLookupHiddenNote);
}

TEST_F(VPNTest, NoLookupWhileSignedOutOrUnreachable) {
  make();
  // Leaves a wish standing, so it is the condition of the session that keeps the lookup back in
  // both cases.
  v->OnShown();
  auto s = connected();
  s.Reachable = false;
  m.Push(s);
  s = connected();
  s.Phase = model::PhaseSignedOut;
  m.Push(s);
  EXPECT_EQ(v->LookupsStarted(), 0u);
  EXPECT_EQ(text(kNameIPLine), "Public IP: unknown");
}

TEST_F(VPNTest, CloseCancelsAndJoinsTheRunningLookup) {
  make();
  m.Push(connected());
  // Keeps the thread waiting on its context, so Close meets a lookup that is still under way. The
  // loop below also makes sure its context has been recorded before it is asked for.
  lookup.hold = true;
  v->OnShown();
  ASSERT_EQ(v->LookupsStarted(), 1u);
  while (lookup.calls == 0) std::this_thread::sleep_for(1ms);
  v->Close();
  // Close has waited for the thread: its result is already queued, and its context was cancelled.
  EXPECT_EQ(posts.Size(), 1u);
  EXPECT_TRUE(base::Is(lookup.CtxErr(0), base::ErrCanceled));
  EXPECT_EQ(m.unsubscribed, 1);
  // The screen goes before the queue is drained, so the posted function has to notice by the
  // expired token that nobody is left.
  v.reset();
  posts.Drain();  // the late result finds no screen and does nothing

  // After Close nothing renders or starts.
  lookup.hold = false;
  // The snapshot the next screen starts from. It makes the button enabled, so the last tap below
  // is stopped by Close and not by a disabled button.
  m.current = signedIn();
  make();
  v->Close();
  m.Push(connected());
  v->OnShown();
  v->SetShowPublicIP(false);
  EXPECT_EQ(v->LookupsStarted(), 0u);
  EXPECT_EQ(pill()->Text(), "VPN:Disconnected");
  // SetShowPublicIP(false) came after Close and is ignored, so the address lines are still there.
  EXPECT_TRUE(visible(kNameIPLine));
  tapButton();
  EXPECT_EQ(m.connects, 0);
}

TEST_F(VPNTest, DefaultPostDeliversOnTheUIThread) {
  // Made without the fixture's queue, so results travel as Qt events to the thread that created
  // the screen.
  v = NewVPN(m, lookup.Func(), [this] { return now; }, {});
  root = v->Content();
  m.Push(connected());
  v->OnShown();
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (text(kNameIPLine) != "Public IP: 203.0.113.7" && std::chrono::steady_clock::now() < until) {
    // Posted events run only while the event loop turns. The limit of 10 s ends the test if
    // nothing arrives.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  EXPECT_EQ(text(kNameIPLine), "Public IP: 203.0.113.7");
}

// ---- Privacy notice ----

TEST_F(VPNTest, PrivacyNoticeBeforeTheFirstConnect) {
  window::Window win;
  win.resize(480, 820);
  PrivacyMem mem;
  make({WithPrivacyNotice(&win, &mem)});
  m.Push(signedIn());
  tapButton();
  EXPECT_EQ(m.connects, 0);
  ASSERT_EQ(win.Overlays().size(), 1u);
  auto* dlg = qobject_cast<window::Dialog*>(win.TopOverlay());
  ASSERT_NE(dlg, nullptr);
  EXPECT_EQ(dlg->Title(), kPrivacyTitle);
  // Ok is the button that records consent, so no second button may suggest another way through.
  EXPECT_EQ(dlg->DismissButton(), nullptr);
  EXPECT_EQ(dlg->CardSize().width(), 400);
  // A second click while it is open opens no second dialog.
  tapButton();
  EXPECT_EQ(win.Overlays().size(), 1u);

  QPushButton* ok = nullptr;
  for (auto* b : dlg->findChildren<QPushButton*>()) {
    if (b->text() == "Ok") ok = b;
  }
  ASSERT_NE(ok, nullptr);
  QTest::mouseClick(ok, Qt::LeftButton);
  EXPECT_TRUE(win.Overlays().empty());
  EXPECT_EQ(mem.saves, 1);
  EXPECT_EQ(m.connects, 1);
  // Ok has gone through the same path as a plain tap, so the pending text shows before any
  // snapshot.
  EXPECT_EQ(button()->Label(), "Connecting");

  // Remembered: the next connect goes straight on.
  auto running = signedIn("STARTING");
  running.Busy = "connect";
  // Ends the pending connect; without this push the next tap would be dropped.
  m.Push(running);
  m.Push(signedIn());
  tapButton();
  EXPECT_EQ(m.connects, 2);
  EXPECT_TRUE(win.Overlays().empty());
}

TEST_F(VPNTest, PrivacyNoticeClosedOtherwiseSavesNothing) {
  window::Window win;
  win.resize(480, 820);
  PrivacyMem mem;
  make({WithPrivacyNotice(&win, &mem)});
  auto f = signedIn("FAILED");
  m.Push(f);
  tapButton();  // Retry goes through the notice too
  ASSERT_EQ(win.Overlays().size(), 1u);
  // Closes the dialog without Ok. The closed callback has to free the screen's pointer, or the
  // next tap would find the notice still open and do nothing.
  win.TopOverlay()->Hide();
  EXPECT_EQ(mem.saves, 0);
  EXPECT_EQ(m.connects, 0);
  // It comes again, and a failing save still lets the connect run.
  mem.failSave = true;
  tapButton();
  ASSERT_EQ(win.Overlays().size(), 1u);
  for (auto* b : win.TopOverlay()->findChildren<QPushButton*>()) {
    if (b->text() == "Ok") QTest::mouseClick(b, Qt::LeftButton);
  }
  // One attempt to save is made, and its failure does not stand in the way of the connect below.
  EXPECT_EQ(mem.saves, 1);
  EXPECT_EQ(m.connects, 1);
}

TEST_F(VPNTest, PrivacyNoticeNeedsWindowAndMemory) {
  PrivacyMem mem;
  window::Window win;
  win.resize(480, 820);
  // Round 0 has a memory but no window, round 1 a window but no memory. Either way the connect
  // must run without a notice.
  for (int which : {0, 1}) {
    SCOPED_TRACE(which);
    m = FakeModel{};
    make({which == 0 ? WithPrivacyNotice(nullptr, &mem) : WithPrivacyNotice(&win, nullptr)});
    m.Push(signedIn());
    tapButton();
    EXPECT_EQ(m.connects, 1);
    EXPECT_EQ(mem.saves, 0);
    EXPECT_TRUE(win.Overlays().empty());
    v->Close();
    v.reset();
  }
}

TEST_F(VPNTest, CloseHidesThePrivacyNotice) {
  window::Window win;
  win.resize(480, 820);
  PrivacyMem mem;
  make({WithPrivacyNotice(&win, &mem)});
  m.Push(signedIn());
  tapButton();
  ASSERT_EQ(win.Overlays().size(), 1u);
  // The notice lies in the window and not in the screen, so Close has to take it down itself.
  v->Close();
  EXPECT_TRUE(win.Overlays().empty());
  EXPECT_EQ(m.connects, 0);
  EXPECT_EQ(mem.saves, 0);
}

// The screen over the real store and the demo backend: the adapter meets the store, a tap reaches
// the backend, and the store's snapshots, delivered through post, drive the button to the end.
TEST(VPNWithStore, ConnectThroughTheStore) {
  PostQueue posts;
  // The store delivers through its own post into the queue the test drains on this thread.
  auto store = model::New(backend::NewDemo({backend::WithSignedIn("demo", "example.com"),
                                       backend::WithConnectDelay(0s)}),
                     {model::WithPost(posts.Func())});
  ModelOf<model::Store> adapter(*store);
  FakeLookup lookup;
  // The empty clock makes the screen use base::Now, as the store's start times are real here.
  auto v = NewVPN(adapter, lookup.Func(), {}, {WithPost(posts.Func())});
  QWidget* root = v->Content();
  root->resize(400, 900);
  root->show();
  auto* button = root->findChild<widgets::ConnectButton*>(kNameButton);
  ASSERT_NE(button, nullptr);

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The store runs on a thread of its own, so the screen may be touched only by what this thread
  // drains.
  std::thread loop([&, c = ctx] { store->Run(c); });
  // Drains both the store's snapshots and the lookup's result until the condition holds or 10 s
  // have passed, then asks once more, so the answer is that of the last state.
  auto until = [&](const std::function<bool()>& cond) {
    const auto limit = std::chrono::steady_clock::now() + 10s;
    while (!cond() && std::chrono::steady_clock::now() < limit) {
      posts.Drain();
      std::this_thread::sleep_for(2ms);
    }
    return cond();
  };
  EXPECT_TRUE(until([&] { return button->CanAct() && button->Label() == "Connect"; }));
  v->OnShown();
  QTest::mouseClick(button, Qt::LeftButton);
  // Checked before any drain, so the text can only come from the tap itself.
  EXPECT_EQ(button->Label(), "Connecting");
  EXPECT_TRUE(until([&] { return button->Label() == "Disconnect" && button->CanAct(); }));
  // The count alone would be too early: LookupRunning turns false once the result has come through
  // the queue.
  EXPECT_TRUE(until([&] { return lookup.calls > 0 && !v->LookupRunning(); }));

  // The screen lets go of the store first, then the loop is told to stop and joined, and what is
  // still queued is drained while the store is alive.
  v->Close();
  cancel();
  loop.join();
  posts.Drain();
}

}  // namespace
}  // namespace tessolink::gui::vpn
