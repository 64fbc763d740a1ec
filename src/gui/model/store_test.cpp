/*
 * Checks the Store's rules against a daemon whose replies, clock and timers are in the test's
 * hands. A Harness subscribes a Recorder before the poll loop starts; a test scripts FakeBackend's
 * handlers, calls an operation, and then waits for a snapshot in the Recorder, a counted backend
 * call or an armed timer. Those waits share one generous limit, so a hung task shows up as a
 * failed expectation. Handlers may be set freely before the Store can call them, afterwards
 * through locked(). Gates hold a reply back to force an exact interleaving of requests.
 */
#include "gui/model/store.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "gui/model/friendly.h"
#include "proto/client.h"
#include "proto/errors.h"
#include "sso/sso.h"

namespace tessolink::gui::model {
namespace {

using namespace std::chrono_literals;
using base::Context;
using base::Error;
using base::Result;

// Generous: conditions normally hold within milliseconds.
constexpr auto kWait = 20s;

// A blocking point in a fake call, opened by the test; a call waiting there also returns when its
// context ends (with the context's error) unless the gate ignores contexts.
class Gate {
 public:
  // With ignoreContext set, the gate plays a reply that still arrives in full although its context
  // ended; without it, a cancelled call gives up at once.
  explicit Gate(bool ignoreContext = false) : ignore_(ignoreContext) {}
  void Open() { open_.Close(); }
  bool WaitEntered() { return entered_.WaitFor(kWait); }
  // Reports the entry before it blocks, so once WaitEntered has returned true the call is known to
  // be under way and its request already issued. Calls may share a gate: one Open lets them
  // through, and later callers no longer block.
  Error Pass(const Context& ctx) {
    entered_.Close();
    if (ignore_) {
      open_.Wait();
      return {};
    }
    // WaitAny gives the position of the event that ended the wait: 0 is the gate, 1 the context,
    // whose error is then wrapped as a real backend call would do.
    int i = base::Event::WaitAny({&open_, &ctx.Done()});
    return i == 0 ? Error{} : base::Wrap(ctx.Err(), "fake");
  }

 private:
  bool ignore_;
  base::Event open_, entered_;
};

// Fills the private fields (message, peer, gateway, key, address) whatever the owner is. With the
// owner "other" the Store has to blank them itself, which the redaction test relies on.
proto::StatusView statusView(std::string state, std::string health = "HEALTHY", std::string owner = "you") {
  proto::StatusView v;
  v.status.state = std::move(state);
  v.status.health = std::move(health);
  v.status.message = "msg";
  v.status.peers = std::vector<proto::Peer>{proto::Peer{"ab", {}, 1, 2}};
  v.owner = std::move(owner);
  v.gateways = std::vector<proto::Gateway>{proto::Gateway{"gw", "ab", "key", "h:1"}};
  v.myPublicKey = "mykey";
  v.deviceIp = "10.0.0.2";
  return v;
}

// The username is "alice" even when signedIn is false, so a signed-out reply differs from a
// signed-in one in that flag alone; reset asks for a password change.
proto::SessionInfo sessionInfo(bool signedIn, bool reset = false) {
  return proto::SessionInfo{signedIn, "alice", "https://vpn.example", reset, ""};
}

// Builds the error of a connection that was never made. The errno picks the sentence shown:
// ECONNREFUSED leads to the not-reachable text, EACCES to the permission text.
Error dialErr(int e) { return proto::DialError(base::SysError("dial unix /run/x.sock", e)); }

// Builds one page of a list. A next of 0 means there is no further page, and ids are taken as
// given, duplicates included, so that merging can be tested. The tag marks which reply an item
// came from.
template <typename Page, typename Item>
Page page(std::vector<int64_t> ids, int64_t next, std::string tag = "") {
  Page p;
  p.nextPage = next;
  p.count = static_cast<int64_t>(ids.size());
  for (int64_t id : ids) {
    Item it;
    it.id = id;
    // The two item types name their text field differently, so the choice must be made at compile
    // time: a plain if would have to compile both assignments for either type.
    if constexpr (std::is_same_v<Item, proto::ContentItem>)
      it.fileName = tag;
    else
      it.title = tag;
    p.items.push_back(it);
  }
  return p;
}

// A daemon whose every answer the test scripts; it counts and logs calls.
struct FakeBackend : backend::Backend {
  // Guards the counters, the log, the recorded token and, while the Store may be calling, the
  // handlers below. It is not recursive.
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, int> calls;
  std::vector<std::string> log;
  std::string ssoToken, ssoProvider;

  // The default answers describe a reachable daemon with a stopped tunnel and a signed-in user, so
  // a test that scripts nothing reaches PhaseSignedIn by itself.
  std::function<Result<proto::StatusView>(const Context&)> onStatus = [](const Context&) {
    return Result<proto::StatusView>(statusView("STOPPED", "NOT_STARTED"));
  };
  std::function<Result<proto::SessionInfo>(const Context&)> onSession = [](const Context&) {
    return Result<proto::SessionInfo>(sessionInfo(true));
  };
  std::function<Result<proto::Profile>(const Context&)> onProfile = [](const Context&) {
    proto::Profile p;
    p.username = "alice";
    p.devices = std::vector<proto::ProfileDevice>(1);
    return Result<proto::Profile>(p);
  };
  std::function<Result<std::vector<proto::Daily>>(const Context&)> onUsage = [](const Context&) {
    return Result<std::vector<proto::Daily>>(std::vector<proto::Daily>(7));
  };
  // Derives the ids from the page number so that pages don't overlap: page 1 holds 11 and 12, page
  // 2 holds 21 and 22. The 0 ends the list after whichever page was asked for.
  std::function<Result<proto::ContentPage>(const Context&, int64_t)> onContent = [](const Context&, int64_t p) {
    return Result<proto::ContentPage>(page<proto::ContentPage, proto::ContentItem>({p * 10 + 1, p * 10 + 2}, 0));
  };
  std::function<Result<proto::NotificationPage>(const Context&, int64_t)> onNotes = [](const Context&, int64_t p) {
    return Result<proto::NotificationPage>(page<proto::NotificationPage, proto::Notification>({p}, 0));
  };
  std::function<Result<proto::LoginOutcome>(const Context&)> onLogin = [](const Context&) {
    return Result<proto::LoginOutcome>(proto::LoginOutcome{"alice", false});
  };
  std::function<Result<proto::LoginOutcome>(const Context&)> onLoginSSO = [](const Context&) {
    return Result<proto::LoginOutcome>(proto::LoginOutcome{"alice@sso", false});
  };
  std::function<Error(const Context&)> onLogout = [](const Context&) { return Error{}; };
  std::function<Error(const Context&)> onConnect = [](const Context&) { return Error{}; };
  std::function<Error(const Context&)> onDown = [](const Context&) { return Error{}; };
  std::function<Error(const Context&)> onChangePassword = [](const Context&) { return Error{}; };

  // Changes handlers while the store may be calling them.
  void locked(const std::function<void()>& fn) {
    // fn runs with mu held, so it must not call n, waitCalls or callLog, which lock the same mutex
    // and would deadlock.
    std::scoped_lock l(mu);
    fn();
  }
  // Counts the call and returns a copy of the handler, which the caller runs after the lock is
  // gone. A handler blocked in a Gate therefore holds up neither other calls nor locked(), and
  // replacing a handler doesn't disturb a call in progress. The count rises before the handler
  // runs: it says that a call has begun, not that it has ended.
  template <typename F>
  F take(const std::string& name, const F& f) {
    std::scoped_lock l(mu);
    ++calls[name];
    log.push_back(name);
    cv.notify_all();
    return f;
  }
  int n(const std::string& name) {
    std::scoped_lock l(mu);
    // Indexing adds a zero entry for a name not seen yet, so asking about a call that never came
    // gives 0.
    return calls[name];
  }
  // Waits for at least k calls since the backend was made, not k further ones. Returns false when
  // the time runs out.
  bool waitCalls(const std::string& name, int k) {
    std::unique_lock l(mu);
    return cv.wait_for(l, kWait, [&] { return calls[name] >= k; });
  }
  std::vector<std::string> callLog() {
    std::scoped_lock l(mu);
    return log;
  }

  Error ChangePassword(const Context& ctx, std::string_view, std::string_view) override {
    return take("change-password", onChangePassword)(ctx);
  }
  Error Connect(const Context& ctx) override { return take("connect", onConnect)(ctx); }
  Result<proto::ContentPage> Content(const Context& ctx, int64_t p) override { return take("content", onContent)(ctx, p); }
  Error Down(const Context& ctx) override { return take("down", onDown)(ctx); }
  Result<proto::LoginOutcome> Login(const Context& ctx, std::string_view, std::string_view, std::string_view) override {
    return take("login", onLogin)(ctx);
  }
  Result<proto::LoginOutcome> LoginSSO(const Context& ctx, std::string_view, std::string_view provider,
                                       std::string_view token) override {
    {
      // The token and provider are stored before the call is counted, so whoever sees the count
      // also sees them. The block ends the lock first, because take locks mu again.
      std::scoped_lock l(mu);
      ssoToken = token;
      ssoProvider = provider;
    }
    return take("login-sso", onLoginSSO)(ctx);
  }
  Error Logout(const Context& ctx) override { return take("logout", onLogout)(ctx); }
  Result<proto::NotificationPage> Notifications(const Context& ctx, int64_t p) override {
    return take("notifications", onNotes)(ctx, p);
  }
  Result<proto::Profile> Profile(const Context& ctx) override { return take("profile", onProfile)(ctx); }
  Result<proto::SessionInfo> Session(const Context& ctx) override { return take("session", onSession)(ctx); }
  Result<proto::StatusView> Status(const Context& ctx) override { return take("status", onStatus)(ctx); }
  Error Up(const Context& ctx) override {
    (void)ctx;
    // Only the counting and logging matter here; the 0 stands in for a handler, and the call
    // reports success.
    take<int>("up", 0);
    return {};
  }
  Result<std::vector<proto::Daily>> Usage(const Context& ctx) override { return take("usage", onUsage)(ctx); }
};

// Timers the test fires by hand; every request is kept with its duration.
struct FakeTimers : Timers {
  struct Armed {
    // Copies of an Armed share the event and the flag through their pointers, so firing the copy
    // that wait returns wakes the Store's own timer.
    std::chrono::steady_clock::duration d{};
    std::shared_ptr<base::Event> ev;
    std::shared_ptr<std::atomic<bool>> stopped;
    void fire() const { ev->Close(); }
  };
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Armed> armed;

  Timer After(std::chrono::steady_clock::duration d) override {
    // Records the requested duration without letting it pass. Stopping sets a flag and leaves the
    // event alone, which lets a test tell an abandoned wait from one that is still going on.
    Armed a{d, std::make_shared<base::Event>(), std::make_shared<std::atomic<bool>>(false)};
    {
      std::scoped_lock l(mu);
      armed.push_back(a);
    }
    cv.notify_all();
    return Timer{a.ev, [s = a.stopped] { s->store(true); }};
  }
  // The n-th timer requested (1-based), waiting for it to be requested.
  std::optional<Armed> wait(size_t n) {
    // Entries are not removed, so numbers stay valid for the whole test: with three timers
    // requested, wait(1) still returns the first at once.
    std::unique_lock l(mu);
    if (!cv.wait_for(l, kWait, [&] { return armed.size() >= n; })) return std::nullopt;
    return armed[n - 1];
  }
  size_t count() {
    std::scoped_lock l(mu);
    return armed.size();
  }
};

struct FakeClock {
  // Atomic because the Store reads the time on its tasks while the test moves it. Ages depend on
  // the difference between readings, so the starting value has no meaning of its own.
  std::atomic<int64_t> sec{1'800'000'000};
  base::Time now() const { return base::Time{sec.load(), 0, 0}; }
  void advance(int64_t s) { sec += s; }
};

struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  // Grows only at the end, so a size taken before an operation serves as a marker: snapshots at or
  // after that index were recorded later.
  std::vector<Snapshot> got;

  void add(Snapshot s) {
    std::scoped_lock l(mu);
    got.push_back(std::move(s));
    cv.notify_all();
  }
  // The first snapshot at index >= from that satisfies pred.
  std::optional<Snapshot> waitFor(const std::function<bool(const Snapshot&)>& pred, size_t from = 0) {
    // Looks through what is already recorded before it sleeps, so a snapshot that came before the
    // call is found too. pred runs with mu held and must not call the Recorder. A timeout leaves
    // the result empty.
    std::unique_lock l(mu);
    std::optional<Snapshot> found;
    cv.wait_for(l, kWait, [&] {
      for (size_t i = from; i < got.size(); ++i)
        if (pred(got[i])) {
          found = got[i];
          return true;
        }
      return false;
    });
    return found;
  }
  // The end of an action that starts at or after from: the first idle snapshot after a busy one.
  std::optional<Snapshot> finished(size_t from) {
    std::unique_lock l(mu);
    std::optional<Snapshot> found;
    // Skipping the leading idle snapshots keeps a poll's snapshot from passing for the end of the
    // action. With Busy running "", "connect", "connect", "" from the start index, the fourth is
    // returned. If no action starts, the wait times out.
    cv.wait_for(l, kWait, [&] {
      size_t i = from;
      while (i < got.size() && got[i].Busy.empty()) ++i;
      for (; i < got.size(); ++i)
        if (got[i].Busy.empty()) {
          found = got[i];
          return true;
        }
      return false;
    });
    return found;
  }
  size_t size() {
    std::scoped_lock l(mu);
    return got.size();
  }
  std::vector<Snapshot> all() {
    std::scoped_lock l(mu);
    return got;
  }
};

// Finds the end of an action when the loop isn't running and the action's busy snapshot is the
// first one recorded. With a running loop, idle snapshots come earlier and Recorder::finished is
// needed.
bool idle(const Snapshot& s) { return s.Busy.empty(); }

// Waits until the store's current state satisfies pred.
bool eventually(Store& store, const std::function<bool(const Snapshot&)>& pred) {
  // Polls the current state rather than the recorded history, so an old snapshot that once
  // satisfied pred doesn't count.
  auto deadline = std::chrono::steady_clock::now() + kWait;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred(store.Snapshot())) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// Wires a Store to the fakes and owns the thread of its poll loop. The fakes are shared pointers
// captured by copy, so a task that outlasts the harness after a failure still works on live
// objects. The loop runs only after start(); without it, actions still work.
struct Harness {
  std::shared_ptr<FakeBackend> b = std::make_shared<FakeBackend>();
  std::shared_ptr<FakeTimers> timers = std::make_shared<FakeTimers>();
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
  std::shared_ptr<Store> store;
  std::function<void()> unsub;
  std::optional<Context> ctx;
  base::CancelFunc cancel;
  std::thread runner;
  std::atomic<bool> runReturned{false};

  explicit Harness(std::vector<Option> extra = {}) {
    std::vector<Option> opts{WithTimers(timers), WithClock([c = clock] { return c->now(); })};
    for (auto& o : extra) opts.push_back(std::move(o));
    store = New(b, std::move(opts));
    // Subscribes before anything can be published, so index 0 of the recording is the Store's very
    // first snapshot; several tests check by index.
    unsub = store->Subscribe([r = rec](Snapshot s) { r->add(std::move(s)); });
  }
  void start() {
    // The context and its cancel function must be in place before the thread starts, because the
    // thread reads ctx straight away.
    auto [c, cf] = base::WithCancel(Context::Background());
    ctx = c;
    cancel = cf;
    runner = std::thread([this] {
      store->Run(*ctx);
      runReturned = true;
    });
  }
  void stop() {
    // May be called repeatedly and without a start: cancel is checked for being set, and a thread
    // the test has joined itself is no longer joinable.
    if (cancel) cancel();
    if (runner.joinable()) runner.join();
  }
  // Fires the n-th timer and waits until the loop has armed the next one (its step is done).
  void tick(size_t n) {
    // Timer n is armed at the end of step n, so tick(1) brings about the second poll and returns
    // when that is done. Use the number of the newest timer: with an older one the next is already
    // armed and nothing is waited for. A failed ASSERT leaves tick but not the calling test.
    auto t = timers->wait(n);
    ASSERT_TRUE(t) << "timer " << n << " never armed";
    t->fire();
    ASSERT_TRUE(timers->wait(n + 1)) << "timer " << n + 1 << " never armed";
  }
  ~Harness() {
    // The loop has to end first, since its thread uses this object and its store member.
    // Unsubscribing then ends deliveries before the harness drops its reference.
    stop();
    unsub();
    // Every task holds the store: it is gone once the last of them has finished.
    std::weak_ptr<Store> weak = store;
    // Gives up the harness's own reference, so what still keeps the weak pointer alive is a task,
    // or a copy the test held on to. Polling gives uncounted tasks time to finish.
    store.reset();
    auto deadline = std::chrono::steady_clock::now() + kWait;
    while (!weak.expired() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(weak.expired()) << "a store task did not finish";
  }
};

// ---- publishing ----

TEST(Publish, NothingQueuedWithoutSubscribers) {
  // With the default post, a delivery runs on the publishing thread before the operation returns,
  // so the sizes can be checked without waiting. In the unknown phase LoadMoreContent fetches
  // nothing but still publishes, which makes it a handy trigger.
  auto b = std::make_shared<FakeBackend>();
  auto store = New(b);
  store->LoadMoreContent();  // publishes, but nobody listens
  auto rec = std::make_shared<Recorder>();
  auto unsub = store->Subscribe([rec](Snapshot s) { rec->add(std::move(s)); });
  EXPECT_EQ(rec->size(), 0u);  // nothing delivered at registration
  store->LoadMoreContent();
  EXPECT_EQ(rec->size(), 1u);
  unsub();
  unsub();  // harmless
  store->LoadMoreContent();
  EXPECT_EQ(rec->size(), 1u);
}

// Checks three promises at once: subscribers are served in the order they registered, a
// publication from inside a delivery waits its turn, and no two receivers share the vectors inside
// a snapshot.
TEST(Publish, SubscribersInOrderWithOwnCopiesAndReentrantCalls) {
  Harness h;
  std::mutex mu;
  std::vector<std::string> order;
  std::vector<Snapshot> a, bs;
  // exchange lets the first delivery alone publish again. Without it, each delivery to A would
  // cause another and the queue would never drain.
  std::atomic<bool> first{true};
  auto ua = h.store->Subscribe([&](Snapshot s) {
    {
      std::scoped_lock l(mu);
      order.push_back("A" + std::to_string(a.size()));
      a.push_back(s);
    }
    // Called after the lock is released: the call goes back into the Store and may lead to
    // deliveries that need mu themselves.
    if (first.exchange(false)) h.store->LoadMoreNotifications();  // publishes from inside a delivery
  });
  auto ub = h.store->Subscribe([&](Snapshot s) {
    std::scoped_lock l(mu);
    order.push_back("B" + std::to_string(bs.size()));
    bs.push_back(s);
  });
  h.b->onStatus = [](const Context&) { return Result<proto::StatusView>(statusView("STARTED")); };
  h.start();
  ASSERT_TRUE(h.rec->waitFor([](const Snapshot& s) { return s.Phase == PhaseSignedIn; }));
  // Ending the loop and both subscriptions comes before the checks. The callbacks write to locals
  // of this test, and the equal sizes expected below hold only when no delivery is half way
  // through.
  h.stop();
  ua();
  ub();
  std::scoped_lock l(mu);
  ASSERT_GE(order.size(), 4u);
  // The delivery under way reaches every subscriber before the snapshot published inside it.
  EXPECT_EQ((std::vector<std::string>{order[0], order[1], order[2], order[3]}),
            (std::vector<std::string>{"A0", "B0", "A1", "B1"}));
  ASSERT_EQ(a.size(), bs.size());
  // Equal contents, nothing shared.
  Snapshot& sa = a[0];
  Snapshot& sb = bs[0];
  ASSERT_TRUE(sa.Status.status.peers && sb.Status.status.peers);
  EXPECT_EQ(sa.Status.status.peers->size(), sb.Status.status.peers->size());
  // Emptying A's copy is the proof of separation: B's copy and the Store's own state must each
  // still hold their one peer afterwards.
  sa.Status.status.peers->clear();
  sa.Status.gateways->clear();
  EXPECT_EQ(sb.Status.status.peers->size(), 1u);
  EXPECT_EQ(sb.Status.gateways->size(), 1u);
  EXPECT_EQ(h.store->Snapshot().Status.status.peers->size(), 1u);
}

// Keeps the posted functions instead of running them, as a UI thread with a full queue would. The
// subscription ends between hand-over and delivery, so the posted function has to look at it again
// when it finally runs.
TEST(Publish, DeliveryHandedToPostIsDroppedAfterUnsubscribe) {
  std::mutex mu;
  std::vector<std::function<void()>> queued;
  auto store = New(std::make_shared<FakeBackend>(), {WithPost([&](std::function<void()> fn) {
                     std::scoped_lock l(mu);
                     queued.push_back(std::move(fn));
                   })});
  int gone = 0, stays = 0;
  auto u1 = store->Subscribe([&](Snapshot) { ++gone; });
  auto u2 = store->Subscribe([&](Snapshot) { ++stays; });
  store->LoadMoreContent();
  ASSERT_EQ(queued.size(), 2u);  // one function per subscriber
  // Both functions are already queued here. Running them afterwards must leave gone at 0 while
  // stays becomes 1.
  u1();
  for (auto& f : queued) f();
  EXPECT_EQ(gone, 0);
  EXPECT_EQ(stays, 1);
  u2();
}

// Naming providers is not enough: with a null function the result is absent, not an empty list.
// With a function, the providers come back in the order given.
TEST(Options, BrowserSignInNeedsAFunction) {
  auto b = std::make_shared<FakeBackend>();
  EXPECT_FALSE(New(b)->SSOProviders());
  EXPECT_FALSE(New(b, {WithSSO({"google"}, nullptr)})->SSOProviders());
  auto offered = New(b, {WithSSO({"google", "entra"}, [](const Context&, const std::string&) {
                           return Result<std::string>("t");
                         })})
                     ->SSOProviders();
  ASSERT_TRUE(offered);
  EXPECT_EQ(*offered, (std::vector<std::string>{"google", "entra"}));
}

// ---- the poll loop ----

TEST(Poll, BackoffWhileTheDaemonIsDownThenBackToTheInterval) {
  Harness h;
  // A failed status request ends the poll early, which is why the session count stays 0 until the
  // daemon answers.
  h.b->onStatus = [](const Context&) { return Result<proto::StatusView>(base::Unexpected(dialErr(ECONNREFUSED))); };
  h.start();
  auto t1 = h.timers->wait(1);
  ASSERT_TRUE(t1);
  EXPECT_EQ(h.b->n("status"), 1);  // the first poll runs at once
  EXPECT_EQ(h.b->n("session"), 0);
  auto down = h.store->Snapshot();
  EXPECT_FALSE(down.Reachable);
  EXPECT_EQ(down.Reason, kDaemonNotReachableText);
  EXPECT_EQ(down.Phase, PhaseUnknown);

  // Timer n+1 is armed after n+1 failures, so the five waits show the back-off after 1 to 5
  // failures: 1, 2, 3, 5 and 5 seconds. The last two show that it stops growing.
  std::vector<std::chrono::steady_clock::duration> waits{t1->d};
  for (size_t n = 1; n <= 4; ++n) {
    h.tick(n);
    waits.push_back(h.timers->wait(n + 1)->d);
  }
  EXPECT_EQ(waits, (std::vector<std::chrono::steady_clock::duration>{1s, 2s, 3s, 5s, 5s}));

  h.b->locked([&] { h.b->onStatus = [](const Context&) { return Result<proto::StatusView>(statusView("STOPPED")); }; });
  // One successful poll resets the failure count: timer 6 is back at one second rather than five.
  // This is also the first poll that gets as far as asking for the session.
  h.tick(5);
  EXPECT_EQ(h.timers->wait(6)->d, std::chrono::steady_clock::duration(1s));
  auto up = h.rec->waitFor([](const Snapshot& s) { return s.Reachable && s.Phase == PhaseSignedIn; });
  ASSERT_TRUE(up);
  EXPECT_EQ(up->Reason, "");
  EXPECT_EQ(h.b->n("session"), 1);
}

// Contrasts the two ways of waking the loop. Refresh gives up the current wait and polls, so timer
// 1 is stopped and timer 2 armed; a screen change fetches data but leaves both the timer and the
// status count as they were.
TEST(Poll, RefreshPollsAtOnceAndSetScreenKeepsTheWait) {
  Harness h;
  h.start();
  auto t1 = h.timers->wait(1);
  ASSERT_TRUE(t1);
  h.store->Refresh();
  ASSERT_TRUE(h.b->waitCalls("status", 2));
  auto t2 = h.timers->wait(2);
  ASSERT_TRUE(t2);
  EXPECT_TRUE(t1->stopped->load());

  h.store->SetScreen(ScreenVPN);
  ASSERT_TRUE(h.b->waitCalls("usage", 1));
  ASSERT_TRUE(h.rec->waitFor([](const Snapshot& s) { return s.Usage.has_value(); }));
  // The same screen again still fetches (forced), and the wait goes on.
  h.store->SetScreen(ScreenVPN);
  ASSERT_TRUE(h.b->waitCalls("usage", 2));
  EXPECT_EQ(h.timers->count(), 2u);
  EXPECT_FALSE(t2->stopped->load());
  EXPECT_EQ(h.b->n("status"), 2);
}

TEST(Poll, StatusReplyOlderThanAnAppliedOneIsDropped) {
  Harness h;
  auto gate = std::make_shared<Gate>();
  std::atomic<int> n{0};
  // Request 1 answers STOPPED, request 2 answers STOPPED once the gate opens, and later ones
  // answer STARTED. The old and the new answer can thus be told apart by state.
  h.b->onStatus = [&n, gate](const Context& ctx) -> Result<proto::StatusView> {
    int k = ++n;
    if (k == 2) {
      if (Error e = gate->Pass(ctx)) return base::Unexpected(e);
      return statusView("STOPPED");
    }
    return statusView(k == 1 ? "STOPPED" : "STARTED");
  };
  h.start();
  auto t1 = h.timers->wait(1);
  ASSERT_TRUE(t1);
  t1->fire();
  ASSERT_TRUE(gate->WaitEntered());  // the poll's request 2 hangs
  h.store->Connect();                // its status request 3 answers STARTED
  ASSERT_TRUE(h.rec->waitFor([](const Snapshot& s) { return s.Busy.empty() && s.Status.status.state == "STARTED"; }));
  // Request 2 now answers after request 3 was applied. Replies count by the order in which they
  // were issued, so its STOPPED must be ignored; timer 2 shows that the poll has finished with it.
  gate->Open();
  ASSERT_TRUE(h.timers->wait(2));
  EXPECT_EQ(h.store->Snapshot().Status.status.state, "STARTED");
}

// The poll's session request goes out before the sign-in and says "signed out" after it. Applying
// that late reply would throw the user back to the login screen.
TEST(Poll, SessionReplyFromBeforeASignInIsDropped) {
  Harness h;
  auto gate = std::make_shared<Gate>();
  std::atomic<int> n{0};
  h.b->onSession = [&n, gate](const Context& ctx) -> Result<proto::SessionInfo> {
    if (++n == 1) {
      if (Error e = gate->Pass(ctx)) return base::Unexpected(e);
      return sessionInfo(false);
    }
    auto s = sessionInfo(true);
    s.provider = "";
    return s;
  };
  h.start();
  ASSERT_TRUE(gate->WaitEntered());
  h.store->Login("https://vpn.example", "alice", "pw");
  ASSERT_TRUE(h.rec->waitFor([](const Snapshot& s) { return s.Busy.empty() && s.Phase == PhaseSignedIn; }));
  gate->Open();
  // The first step is held up by the gated session request, so the first timer proves that the
  // late reply has been handled before the state is read.
  ASSERT_TRUE(h.timers->wait(1));
  auto s = h.store->Snapshot();
  EXPECT_EQ(s.Phase, PhaseSignedIn);
  EXPECT_TRUE(s.Session.signedIn);
}

// Unlike the test above, no newer session reply has been applied when the old one arrives.
// Comparing with the last applied reply would let it in; the sign-in itself must rule out requests
// issued before it.
TEST(Poll, SessionReplyFromBeforeASignInIsDroppedEvenWhenItArrivesFirst) {
  Harness h;
  auto before = std::make_shared<Gate>();
  auto after = std::make_shared<Gate>();
  std::atomic<int> n{0};
  h.b->onSession = [&n, before, after](const Context& ctx) -> Result<proto::SessionInfo> {
    int k = ++n;
    if (Error e = (k == 1 ? before : after)->Pass(ctx)) return base::Unexpected(e);
    return sessionInfo(k != 1);
  };
  h.start();
  ASSERT_TRUE(before->WaitEntered());  // the poll asks before the sign-in
  h.store->Login("https://vpn.example", "alice", "pw");
  ASSERT_TRUE(after->WaitEntered());  // the sign-in is applied, its own session request hangs
  before->Open();
  ASSERT_TRUE(h.timers->wait(1));
  EXPECT_EQ(h.store->Snapshot().Phase, PhaseSignedIn);
  after->Open();
  ASSERT_TRUE(h.rec->finished(0));
  // Looks at the whole recording because a brief flip to signed-out would be corrected by the
  // later session reply and so not show in the final state. Snapshots from before the sign-in are
  // still in the unknown phase and are skipped.
  for (const auto& s : h.rec->all()) {
    if (s.Phase != PhaseUnknown) {
      EXPECT_EQ(s.Phase, PhaseSignedIn);
    }
  }
}

// Walks one Store through a series of status answers, a tick for each, so every step also checks
// what survives from the one before: errors change Reachable and Reason but leave the last known
// status standing.
TEST(Poll, StatusErrorsAndTheOwnerRedaction) {
  Harness h;
  h.b->onStatus = [](const Context&) { return Result<proto::StatusView>(statusView("STARTED")); };
  h.start();
  ASSERT_TRUE(h.rec->waitFor([](const Snapshot& s) { return s.Reachable && s.Phase == PhaseSignedIn; }));

  // Another daemon error: reachable, status kept.
  h.b->locked([&] {
    h.b->onStatus = [](const Context&) {
      return Result<proto::StatusView>(base::Unexpected(proto::RemoteError("internal error")));
    };
  });
  h.tick(1);
  auto s = h.store->Snapshot();
  EXPECT_TRUE(s.Reachable);
  EXPECT_EQ(s.Reason, "");
  EXPECT_EQ(s.Status.status.state, "STARTED");

  // A polite refusal counts as unreachable; the status still stays.
  h.b->locked([&] {
    h.b->onStatus = [](const Context&) {
      return Result<proto::StatusView>(base::Unexpected(proto::RemoteError("too many connections")));
    };
  });
  h.tick(2);
  s = h.store->Snapshot();
  EXPECT_FALSE(s.Reachable);
  EXPECT_EQ(s.Reason, kTooManyConnectionsText);
  EXPECT_EQ(s.Status.status.state, "STARTED");
  EXPECT_EQ(s.Phase, PhaseSignedIn);

  // A broken connection without text still explains itself.
  h.b->locked([&] {
    h.b->onStatus = [](const Context&) {
      return Result<proto::StatusView>(base::Unexpected(base::Wrap(base::ErrCanceled, "status")));
    };
  });
  h.tick(3);
  EXPECT_EQ(h.store->Snapshot().Reason, kNoAnswerText);

  // Another user's tunnel: only state, health and owner survive, even if a backend sent more.
  h.b->locked([&] {
    h.b->onStatus = [](const Context&) { return Result<proto::StatusView>(statusView("STARTED", "STALE", "other")); };
  });
  h.tick(4);
  s = h.store->Snapshot();
  EXPECT_TRUE(s.Reachable);
  EXPECT_EQ(s.Status.owner, "other");
  EXPECT_EQ(s.Status.status.health, "STALE");
  EXPECT_EQ(s.Status.status.message, "");
  // The lists must be present but empty. An absent optional would fail here, before the
  // dereferences below.
  ASSERT_TRUE(s.Status.status.peers && s.Status.gateways);
  EXPECT_TRUE(s.Status.status.peers->empty());
  EXPECT_TRUE(s.Status.gateways->empty());
  EXPECT_EQ(s.Status.myPublicKey, "");
  EXPECT_EQ(s.Status.deviceIp, "");
}

TEST(Phase, LoginRequiredSignsOutLocallyAndClearsTheData) {
  struct Case {
    const char* name;
    bool fromStatus;  // else from the usage fetch
  };
  for (Case c : {Case{"status", true}, Case{"usage fetch", false}}) {
    SCOPED_TRACE(c.name);
    Harness h;
    // Choosing the screen before the start makes the usage fetch part of the first signed-in step,
    // so there is data to lose later.
    h.store->SetScreen(ScreenVPN);
    h.start();
    ASSERT_TRUE(h.rec->waitFor([](const Snapshot& s) { return s.Usage && s.Notifications.Loaded; }));
    int sessions = h.b->n("session");
    h.b->locked([&] {
      // The session has to say signed-out as well, otherwise the session request that follows the
      // local sign-out would sign the user in again.
      h.b->onSession = [](const Context&) { return Result<proto::SessionInfo>(sessionInfo(false)); };
      auto lr = base::Unexpected(proto::RemoteError("login_required"));
      if (c.fromStatus)
        h.b->onStatus = [lr](const Context&) { return Result<proto::StatusView>(lr); };
      else
        h.b->onUsage = [lr](const Context&) { return Result<std::vector<proto::Daily>>(lr); };
    });
    h.clock->advance(30);  // usage due again
    // Fires the timer directly instead of using tick: the sign-out is awaited through its
    // snapshot, whichever request brought it about.
    h.timers->wait(1)->fire();
    auto out = h.rec->waitFor([](const Snapshot& s) { return s.Phase == PhaseSignedOut; });
    ASSERT_TRUE(out);
    EXPECT_FALSE(out->Usage);
    EXPECT_FALSE(out->Profile);
    EXPECT_FALSE(out->Notifications.Loaded);
    EXPECT_FALSE(out->Notifications.Items);
    EXPECT_FALSE(out->Session.signedIn);
    EXPECT_EQ(out->Session.username, "alice");  // kept by a local sign-out
    EXPECT_TRUE(h.b->waitCalls("session", sessions + 1));
  }
}

// A session can be signed in and still not be usable: with reset set, the phase is
// PhaseResetRequired. The extra tick gives the loop a full step in which it could wrongly fetch
// for the profile screen.
TEST(Phase, PasswordChangeRequiredClearsTheDataAndFetchesNothing) {
  Harness h;
  h.b->onSession = [](const Context&) { return Result<proto::SessionInfo>(sessionInfo(true, true)); };
  h.store->SetScreen(ScreenProfile);
  h.start();
  ASSERT_TRUE(h.rec->waitFor([](const Snapshot& s) { return s.Phase == PhaseResetRequired; }));
  h.tick(1);
  EXPECT_EQ(h.b->n("profile"), 0);
  EXPECT_EQ(h.b->n("notifications"), 0);
}

// ---- fetches ----

TEST(Fetch, AgesOfUsageAndNotifications) {
  // Usage is due again after 30 seconds, notifications after 300 while their dialog is closed and
  // 30 while it is open. The clock goes to 29 (nothing), 30 (usage) and 300 (notifications), so
  // both sides of the usage limit are covered.
  Harness h;
  h.store->SetScreen(ScreenVPN);
  h.start();
  ASSERT_TRUE(h.rec->waitFor([](const Snapshot& s) { return s.Usage && s.Notifications.Loaded; }));
  EXPECT_EQ(h.b->n("usage"), 1);
  EXPECT_EQ(h.b->n("notifications"), 1);

  h.clock->advance(29);
  h.tick(1);
  EXPECT_EQ(h.b->n("usage"), 1);
  h.clock->advance(1);
  h.tick(2);
  EXPECT_TRUE(h.b->waitCalls("usage", 2));
  EXPECT_EQ(h.b->n("notifications"), 1);  // dialog closed: 300 s

  h.clock->advance(270);
  h.tick(3);
  EXPECT_TRUE(h.b->waitCalls("notifications", 2));

  // Opening the dialog fetches at once, then every 30 s.
  auto notLoading = [](const Snapshot& s) { return !s.Notifications.Loading; };
  // Waits for the running load to end, so that the next request is not asked for while the
  // previous one is still marked as loading.
  ASSERT_TRUE(eventually(*h.store, notLoading));
  h.store->SetScreen(ScreenNotifications);
  EXPECT_TRUE(h.b->waitCalls("notifications", 3));
  ASSERT_TRUE(eventually(*h.store, notLoading));
  h.clock->advance(30);
  h.tick(4);
  EXPECT_TRUE(h.b->waitCalls("notifications", 4));
}

TEST(Fetch, ContentPagesMergeAndOnlyRefreshReloadsPageOne) {
  Harness h;
  // Page 2 repeats id 2 from page 1 and holds 3 twice. Merging {1, 2} with {2, 3, 3, 4} must give
  // 1, 2, 3, 4, which covers duplicates across pages and within one.
  h.b->onContent = [](const Context&, int64_t p) -> Result<proto::ContentPage> {
    if (p == 1) return page<proto::ContentPage, proto::ContentItem>({1, 2}, 2, "p1");
    return page<proto::ContentPage, proto::ContentItem>({2, 3, 3, 4}, 0, "p2");
  };
  h.store->SetScreen(ScreenContent);
  h.start();
  auto first = h.rec->waitFor([](const Snapshot& s) { return s.Content.Loaded && s.Notifications.Loaded; });
  ASSERT_TRUE(first);
  ASSERT_EQ(first->Content.Items->size(), 2u);
  EXPECT_EQ(first->Content.NextPage, 2);

  h.store->LoadMoreContent();
  auto merged = h.rec->waitFor([](const Snapshot& s) { return s.Content.Items && s.Content.Items->size() > 2; });
  ASSERT_TRUE(merged);
  std::vector<int64_t> ids;
  for (auto& it : *merged->Content.Items) ids.push_back(it.id);
  EXPECT_EQ(ids, (std::vector<int64_t>{1, 2, 3, 4}));
  EXPECT_EQ((*merged->Content.Items)[1].fileName, "p1");  // the first occurrence wins
  EXPECT_EQ(merged->Content.NextPage, 0);
  EXPECT_FALSE(merged->Content.Loading);

  // No further page: nothing starts, but a snapshot is published (possibly by a drain under way).
  size_t before = h.rec->size();
  h.store->LoadMoreContent();
  EXPECT_TRUE(h.rec->waitFor([](const Snapshot&) { return true; }, before));

  // With two pages merged neither age nor the screen reloads page 1.
  h.clock->advance(31);
  // Content is more than 30 seconds old by now, yet reloading page 1 would drop the merged second
  // page from under the user. The count must stay at 2, one call for each page.
  h.tick(1);
  h.store->SetScreen(ScreenContent);
  h.tick(2);
  EXPECT_EQ(h.b->n("content"), 2);

  h.store->RefreshContent();
  ASSERT_TRUE(h.b->waitCalls("content", 3));
  // The list shrinks to page 1 again and its next page is 2 once more. The search starts after the
  // marker because the snapshots from the first load also showed two items.
  auto again = h.rec->waitFor(
      [](const Snapshot& s) { return !s.Content.Loading && s.Content.Items && s.Content.Items->size() == 2; },
      before + 1);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Content.NextPage, 2);
}

TEST(Fetch, FailedPageKeepsTheItemsAndShowsTheError) {
  Harness h;
  std::atomic<int> n{0};
  // The short-circuit means n counts requests for page 2 alone: the first one fails, the second
  // succeeds. Page 1 gives 10 and 11, page 2 gives 20 and 21, hence four items in the end.
  h.b->onNotes = [&n](const Context&, int64_t p) -> Result<proto::NotificationPage> {
    if (p == 2 && ++n == 1) return base::Unexpected(dialErr(ECONNREFUSED));
    return page<proto::NotificationPage, proto::Notification>({p * 10, p * 10 + 1}, p == 1 ? 2 : 0);
  };
  h.start();
  ASSERT_TRUE(h.rec->waitFor([](const Snapshot& s) { return s.Notifications.Loaded; }));
  h.store->LoadMoreNotifications();
  auto failed = h.rec->waitFor([](const Snapshot& s) { return !s.Notifications.Error.empty(); });
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->Notifications.Error, kDaemonNotReachableText);
  EXPECT_EQ(failed->Notifications.Items->size(), 2u);
  // The next page stays 2 after the failure, so asking for more repeats the failed page instead of
  // skipping it. The success then clears the error.
  EXPECT_EQ(failed->Notifications.NextPage, 2);
  EXPECT_FALSE(failed->Notifications.Loading);

  size_t from = h.rec->size();
  h.store->LoadMoreNotifications();
  auto ok = h.rec->waitFor([](const Snapshot& s) { return s.Notifications.Items->size() == 4; }, from);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Notifications.Error, "");
}

// Both fetches start while signed in and finish after the sign-out. The gate ignores contexts so
// that they return real data, which the Store must discard rather than show to whoever is signed
// in next.
TEST(Fetch, ResultsArrivingAfterASignOutAreNotApplied) {
  Harness h;
  auto gate = std::make_shared<Gate>(true);
  h.b->onProfile = [gate](const Context& ctx) -> Result<proto::Profile> {
    gate->Pass(ctx);
    proto::Profile p;
    p.username = "stale";
    return p;
  };
  h.b->onNotes = [gate](const Context& ctx, int64_t p) -> Result<proto::NotificationPage> {
    gate->Pass(ctx);
    return page<proto::NotificationPage, proto::Notification>({p}, 0);
  };
  h.store->SetScreen(ScreenProfile);
  h.start();
  ASSERT_TRUE(h.b->waitCalls("profile", 1));
  ASSERT_TRUE(h.b->waitCalls("notifications", 1));
  // After the action the session is asked for again, and it must confirm the sign-out or the phase
  // would go back to signed in.
  h.b->locked([&] { h.b->onSession = [](const Context&) { return Result<proto::SessionInfo>(sessionInfo(false)); }; });
  h.store->Logout();
  ASSERT_TRUE(h.rec->waitFor([](const Snapshot& s) { return s.Busy.empty() && s.Phase == PhaseSignedOut; }));
  size_t from = h.rec->size();
  gate->Open();
  // Each finished fetch publishes once.
  ASSERT_TRUE(h.rec->waitFor([](const Snapshot&) { return true; }, from + 1));
  auto s = h.store->Snapshot();
  EXPECT_FALSE(s.Profile);
  EXPECT_FALSE(s.Notifications.Loaded);
  EXPECT_FALSE(s.Notifications.Items);
  EXPECT_FALSE(s.Notifications.Loading);
}

// An operation that can't start still publishes, so a screen that asked gets an answer. Three
// calls give three snapshots, hence index before + 2. The tick then shows that no request was kept
// for later.
TEST(Fetch, ListOperationsOutsideTheSignedInPhaseStartNothing) {
  Harness h;
  h.b->onSession = [](const Context&) { return Result<proto::SessionInfo>(sessionInfo(false)); };
  h.start();
  ASSERT_TRUE(h.rec->waitFor([](const Snapshot& s) { return s.Phase == PhaseSignedOut; }));
  size_t before = h.rec->size();
  h.store->RefreshContent();
  h.store->RefreshNotifications();
  h.store->LoadMoreNotifications();
  EXPECT_TRUE(h.rec->waitFor([](const Snapshot&) { return true; }, before + 2));  // each one published
  h.tick(1);
  EXPECT_EQ(h.b->n("content"), 0);
  EXPECT_EQ(h.b->n("notifications"), 0);
}

// ---- actions ----

TEST(Action, RefusedWhileAnotherRunsAndThreeSnapshotsPerAction) {
  Harness h;  // the loop does not run: the action uses a background context
  auto gate = std::make_shared<Gate>();
  h.b->onLogin = [gate](const Context& ctx) -> Result<proto::LoginOutcome> {
    if (Error e = gate->Pass(ctx)) return base::Unexpected(e);
    return proto::LoginOutcome{"alice", false};
  };
  h.store->Login("https://vpn.example", "alice", "pw");
  ASSERT_TRUE(gate->WaitEntered());
  h.store->Connect();
  // The refusal changes LastError but leaves Busy with the running action's name: Connect is
  // turned down at once and not queued, so its backend count is still 0 at the end.
  auto refused = h.store->Snapshot();
  EXPECT_EQ(refused.LastError, kRefusalText);
  EXPECT_EQ(refused.Busy, "login");
  EXPECT_EQ(h.rec->all().back().LastError, kRefusalText);  // published at once
  gate->Open();
  auto done = h.rec->waitFor([](const Snapshot& s) { return s.Busy.empty(); });
  ASSERT_TRUE(done);
  EXPECT_EQ(done->LastError, "");
  EXPECT_EQ(done->Phase, PhaseSignedIn);
  EXPECT_EQ(h.b->n("connect"), 0);

  // busy set, outcome with busy set, then idle after the refresh.
  auto all = h.rec->all();
  std::vector<std::string> busy;
  for (auto& s : all) busy.push_back(s.Busy);
  // The order is: 0 busy, 1 the refusal, 2 the outcome still marked busy, 3 idle. The outcome
  // clears the refusal text and already carries the signed-in phase, before the session request
  // has been made.
  ASSERT_GE(all.size(), 4u);
  EXPECT_EQ(all[0].Busy, "login");
  EXPECT_EQ(all[0].LastError, "");
  EXPECT_EQ(all[0].Phase, PhaseUnknown);
  EXPECT_EQ(all[1].LastError, kRefusalText);
  EXPECT_EQ(all[2].Busy, "login");
  EXPECT_EQ(all[2].Phase, PhaseSignedIn);
  EXPECT_EQ(all[2].Session.domain, "https://vpn.example");
  EXPECT_EQ(all[3].Busy, "");
  // An action ends by asking for the session and then the status. With no loop running, nothing
  // else is requested, so the log can be compared exactly.
  EXPECT_EQ(h.b->callLog(), (std::vector<std::string>{"login", "session", "status"}));
}

// Maps failures to the sentence shown. What matters is whether the daemon may have acted: a
// mutation whose reply was lost has an unknown outcome, while a failed dial or a plain refusal is
// certain. A read changes nothing, so the same lost reply gets an ordinary error text there.
TEST(Action, FailureTable) {
  struct Case {
    const char* name;
    std::string busy;
    std::function<void(Store&)> act;
    std::function<void(FakeBackend&, Error)> fail;
    Error err;
    std::string want;
    // True when the outcome can't be known. Such a message is expected in the second snapshot and
    // gone from the last one.
    bool unknown;
  };
  auto connect = [](Store& s) { s.Connect(); };
  auto down = [](Store& s) { s.Disconnect(); };
  auto login = [](Store& s) { s.Login("https://vpn.example", "alice", "wrong"); };
  auto profile = [](Store& s) { s.RefreshProfile(); };
  auto failConnect = [](FakeBackend& b, Error e) { b.onConnect = [e](const Context&) { return e; }; };
  auto failDown = [](FakeBackend& b, Error e) { b.onDown = [e](const Context&) { return e; }; };
  auto failLogin = [](FakeBackend& b, Error e) {
    b.onLogin = [e](const Context&) { return Result<proto::LoginOutcome>(base::Unexpected(e)); };
  };
  auto failProfile = [](FakeBackend& b, Error e) {
    b.onProfile = [e](const Context&) { return Result<proto::Profile>(base::Unexpected(e)); };
  };
  const std::string unknown(kUnknownOutcomeText);
  const Case cases[] = {
      {"daemon refused", "connect", connect, failConnect, proto::RemoteError("in_use_by_other_user"),
       std::string(kInUseByOtherUserText), false},
      {"daemon down", "connect", connect, failConnect, dialErr(ECONNREFUSED), std::string(kDaemonNotReachableText),
       false},
      {"no access", "connect", connect, failConnect, dialErr(EACCES), std::string(kPermissionDeniedText), false},
      {"timeout", "connect", connect, failConnect, base::Wrap(base::ErrDeadlineExceeded, "connect"),
       std::string(kDeadlineText), false},
      {"no reply", "connect", connect, failConnect, proto::ErrEndOfStream, unknown, true},
      {"too many on a mutation", "connect", connect, failConnect, proto::RemoteError("too many connections"), unknown,
       true},
      {"broken connection", "disconnect", down, failDown, base::New("read: connection reset by peer"), unknown, true},
      {"not owner", "disconnect", down, failDown, proto::RemoteError("not_owner"), std::string(kNotOwnerText), false},
      {"wrong password", "login", login, failLogin, proto::RemoteError("invalid username or password"),
       std::string(kInvalidCredentialsText), false},
      {"sign-in without reply", "login", login, failLogin, proto::ErrMalformedResponse, unknown, true},
      {"too many on a read", "profile", profile, failProfile, proto::RemoteError("too many connections"),
       std::string(kTooManyConnectionsText), false},
      {"read without reply", "profile", profile, failProfile, proto::ErrEndOfStream, std::string(kNoAnswerText),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    c.fail(*h.b, c.err);
    c.act(*h.store);
    auto done = h.rec->waitFor(idle);
    ASSERT_TRUE(done);
    auto all = h.rec->all();
    // No loop runs, so the snapshots belong to the action alone: 0 is its start, 1 its outcome
    // with busy still set, and a later one is idle.
    ASSERT_GE(all.size(), 3u);
    EXPECT_EQ(all[0].Busy, c.busy);
    EXPECT_EQ(all[1].Busy, c.busy);
    EXPECT_EQ(all[1].LastError, c.want);
    // The action's own status request reached the daemon, so an unknown outcome is already resolved.
    EXPECT_EQ(done->LastError, c.unknown ? "" : c.want);
    EXPECT_TRUE(done->Reachable);
  }
}

// The counterpart to the table above: here the action's own status request fails as well, so the
// text has to stay. It survives tick 1, where the daemon is still down, and goes with tick 2, the
// first status that gets through.
TEST(Action, UnknownOutcomeStaysUntilAStatusPollReachesTheDaemon) {
  Harness h;
  h.start();
  ASSERT_TRUE(h.timers->wait(1));
  h.b->locked([&] {
    h.b->onDown = [](const Context&) { return proto::ErrEndOfStream; };
    h.b->onStatus = [](const Context&) { return Result<proto::StatusView>(base::Unexpected(dialErr(ECONNREFUSED))); };
  });
  size_t from = h.rec->size();
  h.store->Disconnect();
  auto done = h.rec->finished(from);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->LastError, kUnknownOutcomeText);
  EXPECT_FALSE(done->Reachable);
  h.tick(1);  // still down
  EXPECT_EQ(h.store->Snapshot().LastError, kUnknownOutcomeText);
  h.b->locked([&] { h.b->onStatus = [](const Context&) { return Result<proto::StatusView>(statusView("STOPPED")); }; });
  h.tick(2);
  auto s = h.store->Snapshot();
  EXPECT_TRUE(s.Reachable);
  EXPECT_EQ(s.LastError, "");
}

// The daemon says there is no session to end. The error is still shown, but the user's goal is
// met, so the phase becomes signed-out instead of leaving them stuck.
TEST(Action, LogoutAnsweredWithLoginRequiredSignsOutAnyway) {
  Harness h;
  h.b->onLogout = [](const Context&) { return proto::RemoteError("login_required"); };
  h.b->onSession = [](const Context&) { return Result<proto::SessionInfo>(sessionInfo(false)); };
  h.store->Logout();
  auto done = h.rec->waitFor(idle);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->LastError, kLoginRequiredText);
  EXPECT_EQ(done->Phase, PhaseSignedOut);
}

// After a forced change the same action also sends a logout, so the user signs in with the new
// password. If that logout fails, the change itself still succeeded: no error is shown and the
// phase stays PhaseResetRequired. A voluntary change sends no logout.
TEST(Action, ChangePasswordSignsOutOnlyAfterAForcedChange) {
  struct Case {
    const char* name;
    bool reset;        // phase 2 at the call
    bool logoutFails;  // the sign-out that follows a forced change fails
    Phase want;
  };
  const Case cases[] = {
      {"phase 2", true, false, PhaseSignedOut},
      {"phase 2, sign-out fails", true, true, PhaseResetRequired},
      {"phase 3", false, false, PhaseSignedIn},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.b->onSession = [&c](const Context&) { return Result<proto::SessionInfo>(sessionInfo(true, c.reset)); };
    if (c.logoutFails) h.b->onLogout = [](const Context&) { return proto::RemoteError("server says no"); };
    h.start();
    Phase before = c.reset ? PhaseResetRequired : PhaseSignedIn;
    ASSERT_TRUE(h.rec->waitFor([before](const Snapshot& s) { return s.Phase == before; }));
    // The session requests after the change fail, so the phase shows only what the action applied.
    h.b->locked([&] {
      h.b->onSession = [](const Context&) { return Result<proto::SessionInfo>(base::Unexpected(dialErr(ECONNREFUSED))); };
    });
    size_t from = h.rec->size();
    h.store->ChangePassword("old", "new");
    // The loop has already recorded idle snapshots, so the end must be looked for behind the
    // marker, as an idle snapshot following a busy one.
    auto done = h.rec->finished(from);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->LastError, "");
    EXPECT_EQ(done->Phase, c.want);
    EXPECT_EQ(h.b->n("change-password"), 1);
    EXPECT_EQ(h.b->n("logout"), c.reset ? 1 : 0);
  }
}

// The logout depends on the change having worked. After a wrong old password the session has to
// remain, so that the user can try again from the same phase.
TEST(Action, FailedPasswordChangeSendsNoSignOut) {
  Harness h;
  h.b->onSession = [](const Context&) { return Result<proto::SessionInfo>(sessionInfo(true, true)); };
  h.b->onChangePassword = [](const Context&) { return proto::RemoteError("invalid username or password"); };
  h.start();
  ASSERT_TRUE(h.rec->waitFor([](const Snapshot& s) { return s.Phase == PhaseResetRequired; }));
  size_t from = h.rec->size();
  h.store->ChangePassword("bad", "new");
  auto done = h.rec->finished(from);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->LastError, kInvalidCredentialsText);
  EXPECT_EQ(done->Phase, PhaseResetRequired);
  EXPECT_EQ(h.b->n("logout"), 0);
}

TEST(Action, CancelledRunSkipsTheRefreshAndRunWaitsForTheTask) {
  Harness h;
  // The gate ignores the context so that the action is certainly still running when the loop is
  // cancelled; Run then has something to wait for.
  auto gate = std::make_shared<Gate>(true);
  h.b->onConnect = [gate](const Context& ctx) {
    gate->Pass(ctx);
    return base::Wrap(ctx.Err(), "connect");
  };
  h.start();
  ASSERT_TRUE(h.timers->wait(1));
  h.store->Connect();
  ASSERT_TRUE(gate->WaitEntered());
  // Taken while the action is blocked and compared after Run has returned: equal counts show that
  // a cancelled action doesn't go on to ask for session and status.
  int status = h.b->n("status"), session = h.b->n("session");
  h.cancel();
  gate->Open();
  // Joined here so that Run has returned before the recording is read. The harness's stop later
  // finds the thread no longer joinable and skips it.
  h.runner.join();
  // Run returned only after the counted task had published its last snapshot.
  auto last = h.rec->all().back();
  EXPECT_EQ(last.Busy, "");
  EXPECT_EQ(last.LastError, "");  // a cancellation has no sentence
  EXPECT_EQ(h.b->n("status"), status);
  EXPECT_EQ(h.b->n("session"), session);
}

// A task that still held the store after Run returned would keep it (and its backend) alive on a
// thread nobody waits for, past the point where the caller believes everything has stopped.
TEST(Action, NoCountedTaskHoldsTheStoreOnceRunReturned) {
  // The order in which a task drops its reference and reports itself finished is a matter of
  // timing, so one round proves little; many rounds make a wrong order likely to show.
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    Harness h;
    auto connect = std::make_shared<Gate>();
    // Two gates keep one task of each kind, a fetch and an action, in progress when the loop is
    // stopped. They follow their contexts, so the cancel in stop releases both.
    auto usage = std::make_shared<Gate>();
    h.b->onConnect = [connect](const Context& ctx) { return connect->Pass(ctx); };
    h.b->onUsage = [usage](const Context& ctx) -> Result<std::vector<proto::Daily>> {
      if (Error e = usage->Pass(ctx)) return base::Unexpected(e);
      return std::vector<proto::Daily>(7);
    };
    h.store->SetScreen(ScreenVPN);
    h.start();
    ASSERT_TRUE(usage->WaitEntered());
    h.store->Connect();
    ASSERT_TRUE(connect->WaitEntered());
    h.stop();
    // The one reference left is the harness's own. The runner thread reaches the store through the
    // harness and holds no reference itself.
    EXPECT_EQ(h.store.use_count(), 1);
  }
}

// ---- browser sign-in ----

SSOFunc blockingSSO() {
  // Plays a browser window the user never completes: it returns when the context ends and not
  // before.
  return [](const Context& ctx, const std::string&) -> Result<std::string> {
    ctx.Done().Wait();
    return base::Unexpected(ctx.Err());  // whatever it returns, a cancel by the user says so
  };
}

// Covers both ways of not being offered: "google" is listed but there is no function, or there is
// a function and "entra" is not listed. The refusal happens within the call and sets no busy name,
// so the state can be read at once.
TEST(SSO, ProviderNotOffered) {
  for (bool withFunc : {false, true}) {
    Harness h({WithSSO({"google"}, withFunc ? blockingSSO() : nullptr)});
    h.store->LoginSSO("https://vpn.example", withFunc ? "entra" : "google");
    auto s = h.store->Snapshot();
    EXPECT_EQ(s.LastError, kNotConfiguredText);
    EXPECT_EQ(s.Busy, "");
    ASSERT_GE(h.rec->size(), 1u);
    EXPECT_EQ(h.rec->all().back().LastError, kNotConfiguredText);
    EXPECT_EQ(h.b->n("login-sso"), 0);
  }
  // While another action runs the refusal is not overwritten.
  Harness h;
  auto gate = std::make_shared<Gate>();
  h.b->onConnect = [gate](const Context& ctx) { return gate->Pass(ctx); };
  h.store->Connect();
  ASSERT_TRUE(gate->WaitEntered());
  // Login is refused because Connect is running. The browser sign-in that follows isn't offered
  // either, but its text must not replace the refusal.
  h.store->Login("d", "u", "p");
  h.store->LoginSSO("https://vpn.example", "google");
  EXPECT_EQ(h.store->Snapshot().LastError, kRefusalText);
  gate->Open();
  ASSERT_TRUE(h.rec->waitFor(idle));
}

// The cancel comes after SSOWaiting has been seen, when there is a browser part to end. The user
// gets the cancelled text, although a cancelled context otherwise has no sentence, and no token
// reaches the daemon.
TEST(SSO, CancelWhileTheBrowserWaits) {
  Harness h({WithSSO({"google", "entra"}, blockingSSO())});
  h.store->LoginSSO("https://vpn.example", "entra");
  ASSERT_TRUE(h.rec->waitFor([](const Snapshot& s) { return s.SSOWaiting && s.Busy == "login-sso"; }));
  h.store->CancelSSO();
  auto done = h.rec->waitFor(idle);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->LastError, kSignInCancelledText);
  EXPECT_FALSE(done->SSOWaiting);
  EXPECT_EQ(h.b->n("login-sso"), 0);
  h.store->CancelSSO();  // nothing waits: nothing happens
}

// Splits the sign-in at the token. Failures before it come from the browser part and never involve
// the daemon, so their outcome is known; after it, the daemon's own refusal decides the text.
TEST(SSO, TokenGoesToTheDaemonAndFailuresAreTheSignInsOwn) {
  {
    Harness h({WithSSO({"google"}, [](const Context&, const std::string& p) -> Result<std::string> {
      return p == "google" ? Result<std::string>("aa.bb.cc") : base::Unexpected(base::New("wrong provider"));
    })});
    h.store->LoginSSO("https://vpn.example", "google");
    auto done = h.rec->waitFor(idle);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->LastError, "");
    EXPECT_EQ(done->Phase, PhaseSignedIn);
    // The fields are written on the action's task, so they are read under the backend's lock. The
    // lock is declared after the harness and is therefore released before the harness is torn
    // down.
    std::scoped_lock l(h.b->mu);
    EXPECT_EQ(h.b->ssoToken, "aa.bb.cc");
    EXPECT_EQ(h.b->ssoProvider, "google");
  }
  struct Case {
    Error err;
    std::string_view want;
  };
  for (const Case& c : {Case{base::Wrap(sso::ErrExchange, "token"), kSSOIncompleteText},
                        Case{sso::ErrAccessDenied, kAccessDeniedText},
                        Case{base::New("connection reset"), kSSOIncompleteText}}) {
    SCOPED_TRACE(c.want);
    Harness h({WithSSO({"google"}, [e = c.err](const Context&, const std::string&) -> Result<std::string> {
      return base::Unexpected(e);
    })});
    h.store->LoginSSO("https://vpn.example", "google");
    auto done = h.rec->waitFor(idle);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->LastError, c.want);  // never the unknown-outcome text
    EXPECT_EQ(h.b->n("login-sso"), 0);
  }
  // The daemon's refusal after the browser part is the daemon's text.
  Harness h({WithSSO({"google"}, [](const Context&, const std::string&) { return Result<std::string>("a.b.c"); })});
  // The browser part succeeds here and the daemon rejects the account, so the text has to come
  // from the daemon's error and not be the general incomplete-sign-in sentence.
  h.b->onLoginSSO = [](const Context&) {
    return Result<proto::LoginOutcome>(base::Unexpected(proto::RemoteError(proto::ErrAccountRejected.text())));
  };
  h.store->LoginSSO("https://vpn.example", "google");
  auto done = h.rec->waitFor(idle);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->LastError, kAccountRejectedText);
}

// ---- the real timers ----

TEST(RealTimers, FireAndStop) {
  // The short timer has to close by itself, and the hour-long one is stopped well before its time.
  // The second stop shows that repeating it does no harm, and a stopped timer's event stays open.
  auto t = realTimers();
  Timer a = t->After(10ms);
  Timer b = t->After(1h);
  EXPECT_TRUE(a.fired->WaitFor(kWait));
  b.stop();
  b.stop();
  EXPECT_FALSE(b.fired->IsClosed());
}

}  // namespace
}  // namespace tessolink::gui::model
