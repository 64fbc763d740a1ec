// The demo backend on a clock that the tests move by hand.
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "gui/backend/demo.h"
#include "proto/client.h"
#include "proto/errors.h"

namespace tessolink::gui::backend {
namespace {

using namespace std::chrono_literals;
using SysTime = std::chrono::system_clock::time_point;

// 2026-11-23T09:00:00Z.
constexpr int64_t kStartUnix = 1795424400;

// Time stands still here except through advance. The count is atomic because a Connect on another
// thread reads it while the test moves it.
class FakeClock {
 public:
  FakeClock() : ns_(kStartUnix * 1000000000) {}
  // The cast is needed where the system clock ticks more coarsely than a nanosecond; there the
  // remainder is dropped.
  SysTime now() const { return SysTime(std::chrono::duration_cast<SysTime::duration>(std::chrono::nanoseconds(ns_.load()))); }
  void advance(std::chrono::nanoseconds d) { ns_ += d.count(); }
  // The option keeps a pointer to this clock, so the clock has to outlive every Demo built with
  // it.
  DemoOption option() {
    return WithClock([this] { return now(); });
  }

 private:
  std::atomic<int64_t> ns_;
};

// Comparing times as text makes a failed check print two readable dates.
std::string rfc3339(SysTime t) { return base::FormatRFC3339Nano(base::FromSys(t).UTC()); }

// Waits in real time (at most 10 s) until cond holds.
bool eventually(const std::function<bool()>& cond) {
  // The limit runs on the steady clock, independent of the fake one, so a condition that never
  // holds ends in a failed check and not in a hang.
  auto until = std::chrono::steady_clock::now() + 10s;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A Connect running on a thread of its own.
class PendingConnect {
 public:
  // The thread starts here and uses the backend and the context by reference, so both must outlive
  // this object.
  PendingConnect(Backend& b, const base::Context& ctx) : t_([this, &b, ctx] {
      err_ = b.Connect(ctx);
      // Set after err_ is stored, so whoever sees done() true knows that the result is in place.
      done_ = true;
    }) {}
  bool done() const { return done_.load(); }
  // The connect's error once it returned; fails the test when it does not return within 10 s.
  base::Error wait() {
    EXPECT_TRUE(eventually([this] { return done(); })) << "connect did not return";
    // Joining before reading err_ orders the read after the thread's write. It also means wait may
    // be called once only, as a second join would throw.
    t_.join();
    return err_;
  }

 private:
  base::Error err_;
  std::atomic<bool> done_{false};
  // Declared last on purpose: err_ and done_ exist before the thread starts to use them, and on
  // destruction the thread is joined before they go.
  std::jthread t_;
};

// GoogleTest builds a new fixture for each test, so every test begins at kStartUnix. The clock is
// a member and the Demos are locals of the test body, so the clock outlives them.
class DemoTest : public ::testing::Test {
 protected:
  // The extra options come after the defaults and are applied in order, so a test can override the
  // clock or the user.
  std::shared_ptr<Demo> signedIn(std::vector<DemoOption> more = {}) {
    std::vector<DemoOption> opts = {clock_.option(), WithSignedIn("Alice", "https://vpn.example.com")};
    for (auto& o : more) opts.push_back(std::move(o));
    return NewDemo(std::move(opts));
  }
  proto::StatusView status(Demo& d) {
    auto s = d.Status(bg_);
    EXPECT_TRUE(s) << s.error().text();
    // On an error the check above has already failed the test; the empty view lets the caller go
    // on without reading a value that is not there.
    return s ? *s : proto::StatusView{};
  }
  std::string state(Demo& d) { return status(d).status.state; }

  FakeClock clock_;
  base::Context bg_ = base::Context::Background();
};

TEST_F(DemoTest, ConnectTimelineStartingThenStartedThenHealthy) {
  auto d = signedIn();
  // The clock does not move before the attempt begins, so t0 is also the attempt's starting point
  // and its end is t0 + 2 s.
  const SysTime t0 = clock_.now();
  EXPECT_EQ(state(*d), "STOPPED");
  EXPECT_EQ(status(*d).owner, "none");

  PendingConnect c(*d, bg_);
  // The clock may move only after the other thread has begun its attempt. Moved earlier, it would
  // shift the end time, and the millisecond steps below would no longer fit.
  ASSERT_TRUE(eventually([&] { return state(*d) == "STARTING"; }));
  clock_.advance(1999ms);
  auto s = status(*d);
  EXPECT_EQ(s.status.state, "STARTING");
  EXPECT_EQ(s.status.health, "NOT_STARTED");
  EXPECT_EQ(s.owner, "you");
  ASSERT_TRUE(s.status.peers && s.gateways);
  EXPECT_TRUE(s.status.peers->empty());
  EXPECT_TRUE(s.gateways->empty());
  // Real time, long enough for several of Connect's 5-ms polls, so it has had the chance to return
  // too early at 1999 ms.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(c.done()) << "connect returned before its delay had passed on the clock";

  clock_.advance(1ms);
  // An error converts to true when set, so EXPECT_FALSE means success, here and in the other
  // tests. The delay ends at exactly 2000 ms, as the comparison is a strict less-than.
  EXPECT_FALSE(c.wait());
  s = status(*d);
  EXPECT_EQ(s.status.state, "STARTED");
  EXPECT_EQ(s.status.health, "NOT_STARTED");
  EXPECT_EQ(rfc3339(s.status.since.ToSys()), rfc3339(t0 + 2s));
  ASSERT_TRUE(s.status.peers);
  ASSERT_EQ(s.status.peers->size(), 1u);
  const proto::Peer& p0 = s.status.peers->front();
  // At the very start no time has elapsed: the peer is listed already, but with no traffic and no
  // handshake.
  EXPECT_EQ(p0.rxBytes, 0u);
  EXPECT_TRUE(p0.lastHandshake.IsZero());
  EXPECT_EQ(p0.publicKeyHex.size(), 64u);
  EXPECT_EQ(base::ToLower(p0.publicKeyHex), p0.publicKeyHex);
  ASSERT_TRUE(s.gateways);
  ASSERT_EQ(s.gateways->size(), 2u);
  EXPECT_EQ((*s.gateways)[0].name, "New 34  Server gateway");
  EXPECT_EQ((*s.gateways)[1].name, "new1");
  for (const auto& g : *s.gateways) {
    EXPECT_EQ(g.publicKeyHex, p0.publicKeyHex);
    // The base64 key is the same 32 bytes as the hex one.
    auto raw = base::Base64Decode(g.serverPublicKey);
    ASSERT_TRUE(raw);
    EXPECT_EQ(base::HexEncode(*raw), p0.publicKeyHex);
  }
  EXPECT_TRUE((*s.gateways)[0].serverUri.ends_with(":51820"));
  EXPECT_TRUE((*s.gateways)[1].serverUri.ends_with(":51821"));
  EXPECT_EQ(s.myPublicKey.size(), 44u);
  EXPECT_TRUE(base::Base64Decode(s.myPublicKey));
  EXPECT_EQ(s.deviceIp, "10.8.0.2");

  // One millisecond short of the 3 s that make the tunnel healthy. The counters round down: 2999 *
  // 4096 / 1000 is 12283 and 2999 * 1536 / 1000 is 4606.
  clock_.advance(2999ms);
  s = status(*d);
  EXPECT_EQ(s.status.health, "NOT_STARTED");
  EXPECT_EQ(s.status.peers->front().rxBytes, 2999u * 4096 / 1000);
  EXPECT_EQ(s.status.peers->front().txBytes, 2999u * 1536 / 1000);
  EXPECT_TRUE(s.status.peers->front().lastHandshake.IsZero());

  clock_.advance(1ms);
  s = status(*d);
  EXPECT_EQ(s.status.state, "STARTED");
  EXPECT_EQ(s.status.health, "HEALTHY");
  // The 2-s delay plus the 3 s to the handshake, counted from t0.
  EXPECT_EQ(rfc3339(s.status.peers->front().lastHandshake.ToSys()), rfc3339(t0 + 5s));
  EXPECT_EQ(s.status.peers->front().rxBytes, 12288u);
  EXPECT_EQ(s.status.peers->front().txBytes, 4608u);

  // A connect while connected joins the connection instead of restarting it.
  EXPECT_FALSE(d->Connect(bg_));
  // A restart would have put the tunnel back to NOT_STARTED, and Connect would have waited for a
  // clock that nobody moves.
  EXPECT_EQ(status(*d).status.health, "HEALTHY");

  EXPECT_FALSE(d->Down(bg_));
  s = status(*d);
  EXPECT_EQ(s.status.state, "STOPPED");
  EXPECT_EQ(s.owner, "none");
}

TEST_F(DemoTest, UpStartsWithoutWaitingAndTheClockAloneMakesItHealthy) {
  auto d = signedIn({WithNoGateways()});
  EXPECT_FALSE(d->Up(bg_));
  EXPECT_EQ(state(*d), "STARTING");
  // One jump passes both the 2-s delay and the 3-s handshake mark. No call has to happen in
  // between, because Status works out the state from the clock alone.
  clock_.advance(5s + 1ms);
  auto s = status(*d);
  EXPECT_EQ(s.status.state, "STARTED");
  EXPECT_EQ(s.status.health, "HEALTHY");
  ASSERT_TRUE(s.gateways);
  EXPECT_TRUE(s.gateways->empty());
  EXPECT_TRUE(s.myPublicKey.empty());
  EXPECT_TRUE(s.deviceIp.empty());
  // WithNoGateways takes away the gateways, the own key and the address, while the peer with its
  // counters stays.
  EXPECT_EQ(s.status.peers->size(), 1u);
}

TEST_F(DemoTest, AWaitingConnectEndsWithDownLogoutOrItsContext) {
  struct Case {
    std::string name;
    std::function<void(Demo&, const base::CancelFunc&)> interrupt;
    std::function<bool(const base::Error&)> want;
  };
  // Down and Logout both end the wait through the changed generation and give the same text; a
  // cancelled context ends it in the sleep and gives the context's own error.
  const std::vector<Case> cases = {
      {"down", [this](Demo& d, const base::CancelFunc&) { EXPECT_FALSE(d.Down(bg_)); },
       [](const base::Error& e) { return e.text() == "connect cancelled"; }},
      {"logout", [this](Demo& d, const base::CancelFunc&) { EXPECT_FALSE(d.Logout(bg_)); },
       [](const base::Error& e) { return e.text() == "connect cancelled"; }},
      {"context", [](Demo&, const base::CancelFunc& cancel) { cancel(); },
       [](const base::Error& e) { return base::Is(e, base::ErrCanceled); }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto d = signedIn();
    auto [ctx, cancel] = base::WithCancel(bg_);
    // Declared after the demo and the context, so it is destroyed before them and its thread never
    // outlives what it refers to.
    PendingConnect c(*d, ctx);
    // The interruption must meet an attempt under way. A Down that came before it would stop
    // nothing, and Connect would then wait on a clock that stands still.
    ASSERT_TRUE(eventually([&] { return state(*d) == "STARTING"; }));
    tc.interrupt(*d, cancel);
    base::Error err = c.wait();
    EXPECT_TRUE(tc.want(err)) << err.text();
    cancel();
  }
}

TEST_F(DemoTest, ConnectErrorFailsAfterTheDelayUntilDownLogoutOrANewConnect) {
  const base::Error boom = base::New("handshake did not complete");
  // Each way of leaving the failed state gets a Demo of its own. The clock is shared and keeps its
  // advances, which does no harm because delays count from the moment of the connect.
  for (std::string end : {"down", "logout", "connect"}) {
    SCOPED_TRACE(end);
    auto d = signedIn({WithConnectDelay(1s), WithConnectError(boom)});
    PendingConnect c(*d, bg_);
    ASSERT_TRUE(eventually([&] { return state(*d) == "STARTING"; }));
    clock_.advance(1s);
    base::Error err = c.wait();
    // The configured error comes back with its identity, not just its text, unlike the refusals
    // that are built as remote errors.
    EXPECT_TRUE(base::Is(err, boom)) << err.text();
    auto s = status(*d);
    EXPECT_EQ(s.status.state, "FAILED");
    EXPECT_EQ(s.status.health, "NOT_STARTED");
    EXPECT_EQ(s.status.error, "handshake did not complete");
    EXPECT_EQ(s.owner, "you");
    clock_.advance(10s);
    // A failure does not expire: ten seconds later it is still reported, until one of the three
    // ends below.
    EXPECT_EQ(state(*d), "FAILED");
    if (end == "down") {
      EXPECT_FALSE(d->Down(bg_));
      EXPECT_EQ(state(*d), "STOPPED");
    } else if (end == "logout") {
      EXPECT_FALSE(d->Logout(bg_));
      EXPECT_EQ(state(*d), "STOPPED");
    } else {
      // A fresh attempt, with a delay of its own.
      PendingConnect again(*d, bg_);
      // Seeing STARTING again proves that the failed attempt was dropped. Joining it would have
      // returned the error at once and left the state at FAILED.
      ASSERT_TRUE(eventually([&] { return state(*d) == "STARTING"; }));
      clock_.advance(1s);
      EXPECT_TRUE(base::Is(again.wait(), boom));
      EXPECT_EQ(state(*d), "FAILED");
    }
  }
}

TEST_F(DemoTest, ResetRequiredUntilThePasswordIsChanged) {
  // No WithSignedIn here, since the requirement takes hold at a password sign-in. The zero delay
  // lets Connect return without the clock being moved.
  auto d = NewDemo({clock_.option(), WithResetRequired(), WithConnectDelay(0s)});
  auto out = d->Login(bg_, "https://vpn.example.com", "alice", "first-pw");
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(out->username, "alice");
  EXPECT_TRUE(out->resetRequired);
  auto sess = d->Session(bg_);
  ASSERT_TRUE(sess);
  EXPECT_TRUE(sess->signedIn);
  EXPECT_TRUE(sess->resetRequired);

  base::Error err = d->Connect(bg_);
  EXPECT_TRUE(base::Is(err, proto::ErrPasswordChangeRequired)) << err.text();
  EXPECT_TRUE(proto::IsRemoteError(err));
  // The refusal comes before an attempt is recorded, so nothing is left behind to report as
  // starting.
  EXPECT_EQ(state(*d), "STOPPED");

  // Neither refused change may touch the stored password or the requirement; the third call works
  // only if "first-pw" is still in force.
  EXPECT_TRUE(base::Is(d->ChangePassword(bg_, "not-it", "second-pw"), proto::ErrInvalidCredentials));
  EXPECT_TRUE(base::Is(d->ChangePassword(bg_, "first-pw", ""), proto::ErrInvalidCredentials));
  EXPECT_FALSE(d->ChangePassword(bg_, "first-pw", "second-pw"));
  sess = d->Session(bg_);
  ASSERT_TRUE(sess);
  EXPECT_FALSE(sess->resetRequired);
  EXPECT_FALSE(d->Connect(bg_));
  EXPECT_EQ(state(*d), "STARTED");

  // The change is remembered: the old password no longer works for a change, and a new sign-in
  // asks for none.
  EXPECT_TRUE(base::Is(d->ChangePassword(bg_, "first-pw", "third"), proto::ErrInvalidCredentials));
  out = d->Login(bg_, "https://vpn.example.com", "alice", "second-pw");
  ASSERT_TRUE(out);
  EXPECT_FALSE(out->resetRequired);
}

TEST_F(DemoTest, SignInRulesAndTheSessionAfterSignOut) {
  auto d = NewDemo({clock_.option()});
  auto sess = d->Session(bg_);
  ASSERT_TRUE(sess);
  EXPECT_FALSE(sess->signedIn);
  EXPECT_TRUE(base::Is(d->Connect(bg_), proto::ErrLoginRequired));
  // The stored password is empty too, so the old password would match. Only the sign-in check,
  // which comes first, can refuse this call.
  EXPECT_TRUE(base::Is(d->ChangePassword(bg_, "", "x"), proto::ErrLoginRequired));

  struct Refusal {
    std::string name;
    std::function<base::Error()> op;
    std::string text;
  };
  // The sign-in calls and ChangePassword differ in what they return; this reduces a result of
  // whatever type to its error, empty on success.
  auto errOf = [](const auto& r) { return r ? base::Error{} : r.error(); };
  const std::vector<Refusal> refusals = {
      {"empty password", [&] { return errOf(d->Login(bg_, "d", "alice", "")); }, "invalid username or password"},
      {"empty user", [&] { return errOf(d->Login(bg_, "d", "", "pw")); }, "invalid username or password"},
      {"provider", [&] { return errOf(d->LoginSSO(bg_, "d", "github", "a.b.c")); }, "unknown sign-in provider"},
      {"empty token", [&] { return errOf(d->LoginSSO(bg_, "d", "google", "")); }, "invalid id token"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    base::Error err = r.op();
    EXPECT_EQ(err.text(), r.text);
    EXPECT_TRUE(proto::IsRemoteError(err));
  }
  // None of the refused sign-ins may have left a session behind.
  EXPECT_FALSE(d->Session(bg_)->signedIn);

  // The token only has to be non-empty; its content is not looked at.
  auto out = d->LoginSSO(bg_, "https://vpn.example.com", "entra", "a.b.c");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->username, kDemoSSOUsername);
  EXPECT_FALSE(out->resetRequired);
  sess = d->Session(bg_);
  ASSERT_TRUE(sess);
  EXPECT_TRUE(sess->signedIn);
  EXPECT_EQ(sess->provider, "entra");
  EXPECT_EQ(sess->domain, "https://vpn.example.com");
  auto prof = d->Profile(bg_);
  ASSERT_TRUE(prof);
  // The user name already holds an '@', so no second domain is added.
  EXPECT_EQ(prof->email, kDemoSSOUsername);

  // Signing out keeps the last session's names, and stops the tunnel.
  EXPECT_FALSE(d->Up(bg_));
  // Up has left an attempt under way, so the STOPPED below can only come from this sign-out.
  EXPECT_FALSE(d->Logout(bg_));
  sess = d->Session(bg_);
  ASSERT_TRUE(sess);
  EXPECT_FALSE(sess->signedIn);
  EXPECT_EQ(sess->username, kDemoSSOUsername);
  EXPECT_EQ(sess->provider, "entra");
  EXPECT_EQ(state(*d), "STOPPED");
  EXPECT_TRUE(base::Is(d->Profile(bg_).error(), proto::ErrLoginRequired));
}

TEST_F(DemoTest, UnreachableAndEndedContextFailEveryOperation) {
  struct Op {
    std::string name;
    std::function<base::Error(Demo&, const base::Context&)> run;
  };
  auto e = [](const auto& r) { return r ? base::Error{} : r.error(); };
  // The arguments are chosen loosely because enter must answer before they are examined. The wrong
  // old password for ChangePassword, for one, would otherwise bring a credentials error.
  const std::vector<Op> ops = {
      {"ChangePassword", [](Demo& d, const base::Context& c) { return d.ChangePassword(c, "a", "b"); }},
      {"Connect", [](Demo& d, const base::Context& c) { return d.Connect(c); }},
      {"Content", [&](Demo& d, const base::Context& c) { return e(d.Content(c, 1)); }},
      {"Down", [](Demo& d, const base::Context& c) { return d.Down(c); }},
      {"Login", [&](Demo& d, const base::Context& c) { return e(d.Login(c, "d", "u", "p")); }},
      {"LoginSSO", [&](Demo& d, const base::Context& c) { return e(d.LoginSSO(c, "d", "google", "t")); }},
      {"Logout", [](Demo& d, const base::Context& c) { return d.Logout(c); }},
      {"Notifications", [&](Demo& d, const base::Context& c) { return e(d.Notifications(c, 1)); }},
      {"Profile", [&](Demo& d, const base::Context& c) { return e(d.Profile(c)); }},
      {"Session", [&](Demo& d, const base::Context& c) { return e(d.Session(c)); }},
      {"Status", [&](Demo& d, const base::Context& c) { return e(d.Status(c)); }},
      {"Up", [](Demo& d, const base::Context& c) { return d.Up(c); }},
      {"Usage", [&](Demo& d, const base::Context& c) { return e(d.Usage(c)); }},
  };
  // Signed in, so that a missing sign-in cannot be the reason for a failure in the loop.
  auto unreachable = signedIn({WithUnreachable()});
  auto reachable = signedIn();
  auto [ended, cancel] = base::WithCancel(bg_);
  cancel();
  for (const auto& op : ops) {
    SCOPED_TRACE(op.name);
    base::Error err = op.run(*unreachable, bg_);
    EXPECT_TRUE(base::Is(err, proto::ErrDaemonNotReachable)) << err.text();
    EXPECT_EQ(err.text(), kDemoDialText);
    // The dial error arises before the daemon could answer, so it must not pass for something the
    // daemon said.
    EXPECT_FALSE(proto::IsRemoteError(err));
    // An ended context comes first, on a reachable and an unreachable demo alike.
    EXPECT_TRUE(base::Is(op.run(*unreachable, ended), base::ErrCanceled));
    EXPECT_TRUE(base::Is(op.run(*reachable, ended), base::ErrCanceled));
  }
  // Connect and Up were among the calls with an ended context, and neither may have begun an
  // attempt.
  EXPECT_EQ(state(*reachable), "STOPPED");
}

TEST_F(DemoTest, OtherOwnersTunnel) {
  auto d = NewDemo({clock_.option(), WithOtherOwner(), WithConnectDelay(0s)});
  // Status needs no sign-in, so the other user's tunnel is visible before the login below.
  auto s = status(*d);
  EXPECT_EQ(s.status.state, "STARTED");
  EXPECT_EQ(s.status.health, "HEALTHY");
  EXPECT_EQ(s.owner, "other");
  ASSERT_TRUE(s.status.peers && s.gateways);
  EXPECT_TRUE(s.status.peers->empty());
  EXPECT_TRUE(s.gateways->empty());
  EXPECT_TRUE(s.status.since.IsZero());
  EXPECT_TRUE(s.myPublicKey.empty());
  // Both refusals apply at this point; the missing sign-in is the one reported first. Only after
  // the login does the owner come up.
  EXPECT_TRUE(base::Is(d->Connect(bg_), proto::ErrLoginRequired));
  ASSERT_TRUE(d->Login(bg_, "https://vpn.example.com", "alice", "pw"));
  base::Error err = d->Connect(bg_);
  EXPECT_TRUE(base::Is(err, proto::ErrInUseByOtherUser)) << err.text();
  EXPECT_EQ(status(*d).owner, "other");
}

TEST_F(DemoTest, ContentAndNotificationPages) {
  // A clock between two seconds: notification times are still given to the second.
  clock_.advance(750ms);
  auto d = signedIn();
  auto p1 = d->Content(bg_, 1);
  ASSERT_TRUE(p1) << p1.error().text();
  EXPECT_EQ(p1->count, 5);
  EXPECT_EQ(p1->nextPage, 2);
  ASSERT_EQ(p1->items.size(), 4u);
  EXPECT_EQ(p1->items[0].id, 31);
  EXPECT_EQ(p1->items[0].fileName, "Employee Handbook.pdf");
  EXPECT_EQ(p1->items[0].fileSize, "1.2 MB");
  EXPECT_EQ(p1->items[3].id, 28);
  for (const auto& it : p1->items) EXPECT_TRUE(it.attachment.starts_with("https://")) << it.attachment;
  // Checks that the file's path is joined to the host's content folder with exactly one slash.
  EXPECT_TRUE(p1->items[2].attachment.ends_with("/content/q4-briefing.pptx"));
  auto p2 = d->Content(bg_, 2);
  ASSERT_TRUE(p2);
  EXPECT_EQ(p2->count, 5);
  // Zero marks the last page; the count stays at the total of 5 although this page has one item.
  EXPECT_EQ(p2->nextPage, 0);
  ASSERT_EQ(p2->items.size(), 1u);
  EXPECT_EQ(p2->items[0].id, 27);
  EXPECT_EQ(p2->items[0].createdAt, "2026-10-28T16:45:00Z");

  auto n1 = d->Notifications(bg_, 1);
  ASSERT_TRUE(n1);
  EXPECT_EQ(n1->count, 3);
  EXPECT_EQ(n1->nextPage, 0);
  ASSERT_EQ(n1->items.size(), 3u);
  EXPECT_EQ(n1->items[0].id, 103);
  EXPECT_EQ(n1->items[0].announcementType, "alert");
  // The clock reads 09:00:00.750. Twenty-five minutes earlier is 08:35:00.750, and the fraction is
  // dropped.
  EXPECT_EQ(n1->items[0].createdAt, "2026-11-23T08:35:00Z");
  EXPECT_EQ(n1->items[1].createdAt, "2026-11-23T04:00:00Z");
  EXPECT_EQ(n1->items[2].createdAt, "2026-11-20T09:00:00Z");
  EXPECT_EQ(n1->items[2].title, "Welcome to Calverin");

  // The first page past the data and the highest page accepted: both succeed and are empty.
  for (int64_t page : {3, 10000}) {
    auto c = d->Content(bg_, page);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->count, 0);
    EXPECT_EQ(c->nextPage, 0);
    EXPECT_TRUE(c->items.empty());
  }
  auto n2 = d->Notifications(bg_, 2);
  ASSERT_TRUE(n2);
  EXPECT_EQ(n2->count, 0);
  EXPECT_TRUE(n2->items.empty());
  // The values just outside the range of 1 to 10000, and a negative one.
  for (int64_t page : {0, -1, 10001}) {
    SCOPED_TRACE(page);
    // As from the daemon: known by its text alone, like every reported text outside the wire table.
    for (const base::Error& err : {d->Content(bg_, page).error(), d->Notifications(bg_, page).error()}) {
      EXPECT_EQ(err.text(), "page out of range");
      EXPECT_TRUE(proto::IsRemoteError(err));
    }
  }

  auto out = NewDemo({clock_.option()});
  EXPECT_TRUE(base::Is(out->Content(bg_, 1).error(), proto::ErrLoginRequired));
  // Page 0 is out of range as well, but a signed-out caller is told about the sign-in first.
  EXPECT_TRUE(base::Is(out->Notifications(bg_, 0).error(), proto::ErrLoginRequired));
}

TEST_F(DemoTest, ProfileAndUsage) {
  auto d = signedIn();
  auto p = d->Profile(bg_);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->username, "Alice");
  EXPECT_EQ(p->email, std::string("alice@") + std::string(kDemoMailDomain));
  EXPECT_EQ(p->contactNumber, "+92 300 0000000");
  EXPECT_EQ(p->groupName, "vpn-test-group");
  ASSERT_TRUE(p->devices);
  ASSERT_EQ(p->devices->size(), 2u);
  const auto& dev1 = (*p->devices)[0];
  const auto& dev2 = (*p->devices)[1];
  EXPECT_EQ(dev1.id, 101);
  EXPECT_EQ(dev2.deviceName, "ubuntu-laptop");
  EXPECT_EQ(dev2.deviceModel, "ThinkPad T14");
  EXPECT_EQ(dev1.internalIp, "10.8.0.2");
  EXPECT_EQ(dev2.createdAt, "2026-11-02T08:05:00Z");
  std::vector<uint8_t> k1, k2;
  // Builds the expected keys independently of the demo's own helper: 1 to 32 for the first device
  // and 40 to 71 for the second.
  for (int i = 0; i < 32; i++) {
    k1.push_back(static_cast<uint8_t>(1 + i));
    k2.push_back(static_cast<uint8_t>(40 + i));
  }
  EXPECT_EQ(dev1.devicePublicKey, base::Base64Encode(k1));
  EXPECT_EQ(dev2.devicePublicKey, base::Base64Encode(k2));
  // Base64 turns each started group of 3 bytes into 4 characters, so 32 bytes make 11 groups and
  // 44 characters.
  EXPECT_EQ(dev1.devicePublicKey.size(), 44u);

  auto u = d->Usage(bg_);
  ASSERT_TRUE(u);
  ASSERT_EQ(u->size(), 7u);
  EXPECT_EQ((*u)[0].day, "MONDAY");
  EXPECT_EQ((*u)[6].day, "SUNDAY");
  EXPECT_EQ((*u)[3].percentOfBusiest, 100);
  // The busiest day is 4 of 24 hours, a sixth, or about 16.67 percent. The comparison allows for
  // rounding, as the demo reaches the value by several multiplications and divisions.
  EXPECT_DOUBLE_EQ((*u)[3].percentOfDay, 100.0 / 6);
  EXPECT_DOUBLE_EQ((*u)[1].percentOfDay, 12.5 / 6);
  EXPECT_EQ((*u)[5].percentOfDay, 0);
}

}  // namespace
}  // namespace tessolink::gui::backend
