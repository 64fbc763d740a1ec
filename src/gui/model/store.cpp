/*
 * Keeps the desktop program's state current by polling the backend and hands it to subscribers as
 * snapshots. Run polls in one loop and starts data fetches on their own threads, while user
 * actions pass through command one at a time and also run on a thread. Backend calls are made
 * without mu_, and their results are applied under it and then published. Because replies can
 * arrive late or out of order, status and session requests are numbered, and fetched data carries
 * the value of gen_ from its start. Methods ending in Locked, and the change functions of actions,
 * expect mu_ to be held.
 */
#include "gui/model/store.h"

#include <algorithm>
#include <map>
#include <thread>
#include <unordered_set>
#include <utility>

#include "gui/model/friendly.h"
#include "proto/client.h"
#include "proto/errors.h"
#include "sso/sso.h"

namespace tessolink::gui::model {

namespace {

using namespace std::chrono_literals;

constexpr auto kStatusTimeout = 30s;
constexpr auto kSessionTimeout = 30s;
constexpr auto kUsageTimeout = 30s;
constexpr auto kProfileTimeout = 150s;
constexpr auto kPageTimeout = 150s;
constexpr int64_t kDataAge = 30;         // seconds: usage, profile, content page 1, notifications while open
constexpr int64_t kNotesClosedAge = 300;  // seconds: notifications while the dialog is closed

// One worker thread serves every armed timer of the object; it is started with the first timer and
// joined when the object goes.
class steadyTimers final : public Timers {
 public:
  // Setting the flag under the mutex keeps the worker from missing it between its check and its
  // wait. Timers still armed when the worker leaves never fire.
  ~steadyTimers() override {
    {
      std::scoped_lock l(st_->mu);
      st_->stopping = true;
    }
    st_->cv.notify_all();
    if (worker_.joinable()) worker_.join();
  }

  Timer After(std::chrono::steady_clock::duration d) override {
    auto ev = std::make_shared<base::Event>();
    uint64_t id;
    {
      std::scoped_lock l(st_->mu);
      id = ++st_->nextId;
      // Two timers can share a deadline, so the map allows equal keys and the ID tells them apart.
      st_->armed.emplace(std::chrono::steady_clock::now() + d, Entry{id, ev});
      // The check and the start happen under the mutex, so concurrent calls cannot start two
      // workers.
      if (!worker_.joinable()) worker_ = std::thread([st = st_] { run(*st); });
    }
    // The worker may be asleep until a later deadline: with a 5 s timer armed, a new 1 s timer has
    // to shorten that wait.
    st_->cv.notify_all();
    // The weak reference lets stop be called after the timers object is gone; it then does
    // nothing.
    std::weak_ptr<State> weak = st_;
    return Timer{ev, [weak, id] {
                   auto st = weak.lock();
                   if (!st) return;
                   std::scoped_lock l(st->mu);
                   // A timer that has fired was already erased, so stopping it finds no entry and
                   // is harmless.
                   for (auto it = st->armed.begin(); it != st->armed.end(); ++it)
                     if (it->second.id == id) {
                       st->armed.erase(it);
                       break;
                     }
                 }};
  }

 private:
  struct Entry {
    uint64_t id;
    std::shared_ptr<base::Event> ev;
  };
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::multimap<std::chrono::steady_clock::time_point, Entry> armed;
    uint64_t nextId = 0;
    bool stopping = false;
  };

  // Holds the mutex except while waiting and while closing events. After each wait it starts over
  // from the map, which covers spurious wakes, a new earliest timer, a stopped one and shutdown.
  static void run(State& st) {
    std::unique_lock l(st.mu);
    while (!st.stopping) {
      if (st.armed.empty()) {
        st.cv.wait(l);
        continue;
      }
      auto first = st.armed.begin()->first;
      if (std::chrono::steady_clock::now() < first) {
        st.cv.wait_until(l, first);
        continue;
      }
      // Due entries leave the map first and their events are closed without the mutex, so a thread
      // woken by one can arm or stop timers at once.
      std::vector<std::shared_ptr<base::Event>> due;
      auto now = std::chrono::steady_clock::now();
      while (!st.armed.empty() && st.armed.begin()->first <= now) {
        due.push_back(st.armed.begin()->second.ev);
        st.armed.erase(st.armed.begin());
      }
      l.unlock();
      for (auto& ev : due) ev->Close();
      l.lock();
    }
  }

  std::shared_ptr<State> st_ = std::make_shared<State>();
  std::thread worker_;
};

Phase derivePhase(const proto::SessionInfo& s) {
  if (!s.signedIn) return PhaseSignedOut;
  return s.resetRequired ? PhaseResetRequired : PhaseSignedIn;
}

// now - t >= secs, without overflowing on far-apart instants.
bool ageAtLeast(const base::Time& now, const base::Time& t, int64_t secs) {
  // The nanoseconds decide just when the whole seconds are close to the limit, which keeps the
  // product small. With secs 30, now 100.2 and t 70.5, d is 30 and the nanosecond part is -0.3 s,
  // so the age of 29.7 s is not enough.
  int64_t d = now.sec - t.sec;
  if (d > secs) return true;
  if (d < secs - 1) return false;
  return (d - secs) * 1000000000 + (int64_t(now.nsec) - t.nsec) >= 0;
}

// Page 1 replaces the list, later pages append; the first occurrence of an ID wins.
template <typename T, typename Page>
List<T> mergePage(const List<T>& list, int64_t p, const Page& page) {
  List<T> out;
  std::vector<T> items;
  // Items already held go in first and keep their place: 1, 2, 3 merged with a page of 3, 4 gives
  // 1, 2, 3, 4. For page 1 the old items are left out, so entries gone from the server disappear.
  if (p != 1 && list.Items) items = *list.Items;
  std::unordered_set<int64_t> seen;
  for (const T& it : items) seen.insert(it.id);
  for (const T& it : page.items)
    if (seen.insert(it.id).second) items.push_back(it);
  out.Items = std::move(items);
  out.Loaded = true;
  out.NextPage = page.nextPage;
  // Loading is carried over from the caller's list, while Error stays empty, so a successful page
  // clears the text of an earlier failure.
  out.Loading = list.Loading;
  return out;
}

// Whether a failed mutating action leaves open if the daemon carried it out.
bool unknownOutcome(const base::Error& err) {
  if (!err) return false;
  if (base::Is(err, proto::ErrTooManyConnections)) return true;
  if (isSSOError(err)) return false;
  if (base::Is(err, base::ErrCanceled) || base::Is(err, base::ErrDeadlineExceeded)) return false;
  if (proto::IsRemoteError(err) || base::Is(err, proto::ErrDaemonNotReachable) ||
      base::Is(err, proto::ErrPermissionDenied))
    return false;
  // What remains, such as a stream that ended before the reply, does not tell whether the command
  // was carried out.
  return true;
}

template <typename T>
base::Error errOf(const base::Result<T>& r) {
  return r ? base::Error{} : r.error();
}

}  // namespace

std::shared_ptr<Timers> realTimers() { return std::make_shared<steadyTimers>(); }

// Gives the wait after a number of consecutive failed polls: 1 s, 2 s, 3 s, then 5 s from the
// fourth on. Zero and negative counts are treated like one failure.
std::chrono::seconds Backoff(int failures) {
  switch (failures) {
    case 0:
    case 1: return 1s;
    case 2: return 2s;
    case 3: return 3s;
    default: return failures < 0 ? 1s : 5s;
  }
}

Option WithPost(PostFunc post) {
  return [post = std::move(post)](Store& s) { s.post_ = post; };
}
Option WithClock(ClockFunc now) {
  return [now = std::move(now)](Store& s) { s.now_ = now; };
}
Option WithTimers(std::shared_ptr<Timers> timers) {
  return [timers = std::move(timers)](Store& s) { s.timers_ = timers; };
}
Option WithSSO(std::vector<std::string> providers, SSOFunc run) {
  return [providers = std::move(providers), run = std::move(run)](Store& s) {
    // Without a run function the providers are not stored either, so SSOProviders reports the
    // feature as absent.
    if (!run) return;
    s.ssoProviders_ = providers;
    s.ssoRun_ = run;
  };
}

// The defaults make the Store usable without options. The default post runs subscriber callbacks
// directly on the publishing thread; WithPost replaces it.
Store::Store(Private, std::shared_ptr<backend::Backend> b)
    : b_(std::move(b)),
      now_([] { return base::Now(); }),
      post_([](std::function<void()> fn) { fn(); }),
      timers_(realTimers()),
      wake_(std::make_shared<base::Event>()) {}

Store::~Store() = default;

std::shared_ptr<Store> New(std::shared_ptr<backend::Backend> b, std::vector<Option> opts) {
  auto s = std::make_shared<Store>(Store::Private{}, std::move(b));
  // Options write the fields without a lock, which is fine here because the Store has not been
  // handed out yet.
  for (auto& o : opts)
    if (o) o(*s);
  return s;
}

// ---- publishing ----

model::Snapshot Store::snapshotLocked() const {
  model::Snapshot s;
  s.Reachable = reachable_;
  s.Reason = reason_;
  s.Session = session_;
  s.Status = status_;
  s.Phase = phase_;
  s.Busy = busy_;
  s.LastError = lastError_;
  // The Store shares its profile through a pointer, but the snapshot gets its own copy.
  if (profile_) s.Profile = *profile_;
  s.Usage = usage_;
  // The cancel function is set just while the browser step runs, so its presence doubles as the
  // waiting flag.
  s.SSOWaiting = static_cast<bool>(ssoCancel_);
  s.Content = content_;
  s.Notifications = notes_;
  return s;
}

model::Snapshot Store::Snapshot() const {
  std::scoped_lock l(mu_);
  return snapshotLocked();
}

std::function<void()> Store::Subscribe(std::function<void(model::Snapshot)> fn) {
  auto sub = std::make_shared<Subscription>();
  sub->fn = std::move(fn);
  {
    std::scoped_lock l(mu_);
    subs_.push_back(sub);
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::weak_ptr<Store> weak = weak_from_this();
  return [weak, sub, done] {
    // A second call of the returned function does nothing.
    if (done->exchange(true)) return;
    // Clearing active first stops deliveries that publish has already copied or posted; removing
    // the entry from subs_ alone would not reach those.
    sub->active.store(false);
    if (auto self = weak.lock()) {
      std::scoped_lock l(self->mu_);
      auto& subs = self->subs_;
      subs.erase(std::remove(subs.begin(), subs.end(), sub), subs.end());
    }
  };
}

// Queues a snapshot, and one thread at a time empties the queue, so subscribers are posted to in
// the order the snapshots were taken. A caller that finds draining_ set leaves its snapshot to
// that thread, which also covers a subscriber that causes another publish from inside its
// callback.
void Store::publish() {
  std::unique_lock l(mu_);
  if (subs_.empty()) return;
  queue_.push_back(snapshotLocked());
  if (draining_) return;
  draining_ = true;
  while (!queue_.empty()) {
    model::Snapshot snap = std::move(queue_.front());
    queue_.pop_front();
    auto subs = subs_;
    // post_ may run callbacks at once, and those may call back into the Store, so mu_ must be free
    // here.
    l.unlock();
    // Copies for the later subscribers first, so the first one can take the snapshot itself.
    std::vector<model::Snapshot> copies;
    copies.reserve(subs.size());
    for (size_t i = 1; i < subs.size(); ++i) copies.push_back(snap);
    for (size_t i = 0; i < subs.size(); ++i) {
      model::Snapshot mine = i == 0 ? std::move(snap) : std::move(copies[i - 1]);
      post_([sub = subs[i], s = std::move(mine)]() mutable {
        if (sub->active.load()) sub->fn(std::move(s));
      });
    }
    l.lock();
  }
  // Still under the mutex that saw the queue empty, so no snapshot can slip in between and be left
  // behind.
  draining_ = false;
}

void Store::kick() {
  std::scoped_lock l(wakeMu_);
  // Callers set their due flag before this, so that the loop finds it once it wakes. Closing an
  // event that is already closed merges several requests into one wake.
  wake_->Close();
}

void Store::SetScreen(model::Screen screen) {
  {
    std::scoped_lock l(mu_);
    screen_ = screen;
    dataDue_ = true;
  }
  kick();
}

void Store::Refresh() {
  {
    std::scoped_lock l(mu_);
    pollDue_ = true;
  }
  kick();
}

// ---- task counting ----

void Store::wgAdd() {
  std::scoped_lock l(wgMu_);
  ++wgCount_;
}

void Store::wgDone() {
  std::scoped_lock l(wgMu_);
  // Notifying with the mutex held keeps wgWait from returning, and the Store from going away,
  // while wgCv_ is still in use.
  if (--wgCount_ == 0) wgCv_.notify_all();
}

void Store::wgWait() {
  std::unique_lock l(wgMu_);
  wgCv_.wait(l, [this] { return wgCount_ == 0; });
}

// ---- the poll loop ----

void Store::Run(const base::Context& ctx) {
  {
    std::scoped_lock l(mu_);
    // A second call while the loop runs returns at once and leaves the first one's context in
    // place.
    if (running_) return;
    running_ = true;
    runCtx_ = ctx;
    // Older requests can be dropped, since the first step polls and looks for due data anyway.
    pollDue_ = false;
    dataDue_ = false;
  }
  int failures = 0;
  auto doStep = [&] {
    bool ok = poll(ctx);
    // A poll cut short by the end of the context says nothing about the service, so it does not
    // count as a failure.
    if (ctx.Err()) return;
    failures = ok ? 0 : failures + 1;
    fetchData(false);
  };

  doStep();
  while (!ctx.Err()) {
    // After a good poll the normal interval applies; after two failures in a row the next attempt
    // comes in 2 s.
    Timer t = timers_->After(failures == 0 ? interval_ : std::chrono::steady_clock::duration(Backoff(failures)));
    bool leave = false;
    while (true) {
      std::shared_ptr<base::Event> w;
      {
        std::scoped_lock l(wakeMu_);
        w = wake_;
      }
      // The indexes below follow the order of this list: context, timer, wake signal.
      int idx = base::Event::WaitAny({&ctx.Done(), t.fired.get(), w.get()});
      if (idx == 0) {
        leave = true;
        break;
      }
      if (idx == 1) break;
      {
        // The signal is taken before the due flags are read, so a kick after the read wakes us again.
        std::scoped_lock l(wakeMu_);
        if (wake_ == w) wake_ = std::make_shared<base::Event>();
      }
      bool pd, dd;
      {
        std::scoped_lock l(mu_);
        pd = pollDue_;
        dd = dataDue_;
        pollDue_ = dataDue_ = false;
      }
      // A screen change fetches data without leaving the inner loop, so the running timer keeps
      // its deadline and frequent switching cannot push back the next poll.
      if (dd) fetchData(true);
      if (pd) break;
    }
    if (t.stop) t.stop();
    if (leave) break;
    doStep();
  }

  {
    std::scoped_lock l(mu_);
    // From here on no new task is counted, because wgAdd is called under mu_ and after a check of
    // running_. That makes the wait below final.
    running_ = false;
    runCtx_.reset();
  }
  // Waits without mu_, which the remaining tasks need in order to finish.
  wgWait();
}

bool Store::poll(const base::Context& ctx) {
  bool ok = refreshStatus(ctx);
  bool need;
  {
    std::scoped_lock l(mu_);
    need = needSession_;
  }
  // needSession_ stays set when the session request fails, so the next successful status poll
  // tries again.
  if (ok && need) refreshSession(ctx);
  if (!ctx.Err()) publish();
  return ok;
}

bool Store::refreshStatus(const base::Context& ctx) {
  uint64_t n;
  {
    std::scoped_lock l(mu_);
    // Numbers are given out in the order of sending. If request 6 is answered before request 5,
    // statApplied_ is 6 and the late reply to 5 is dropped.
    n = ++statIssued_;
  }
  auto [c, cancel] = base::WithTimeout(ctx, kStatusTimeout);
  auto r = b_->Status(c);
  cancel();
  base::Error err = errOf(r);
  // A failure after the caller's context ended leaves the shown reachability as it was. The
  // timeout of c alone does not end ctx, so that case still counts as no answer.
  if (err && ctx.Err()) return false;
  // An error reported by the daemon proves that it answered, so it counts as reachable, with too
  // many connections as the exception.
  bool reachable = proto::IsRemoteError(err) ? !base::Is(err, proto::ErrTooManyConnections) : !err;

  std::scoped_lock l(mu_);
  if (statApplied_ >= n) return reachable;
  statApplied_ = n;
  if (reachable) {
    reachable_ = true;
    reason_.clear();
    // Just a status request sent after the doubtful action ended may settle it. With
    // checkingAfter_ 7, reply 7 may predate the outcome and reply 8 clears the text.
    if (checking_ && checkingAfter_ < n) {
      checking_ = false;
      // The comparison protects a newer message that has replaced the text in the meantime.
      if (lastError_ == kUnknownOutcomeText) lastError_.clear();
    }
    if (base::Is(err, proto::ErrLoginRequired))
      signedOutLocked();
    else if (!err)
      status_ = proto::Redacted(*r);
    return true;
  }
  reachable_ = false;
  reason_ = Friendly(err);
  // Friendly returns nothing for a cancellation, but an unreachable service needs a reason to
  // show.
  if (reason_.empty()) reason_ = Friendly(base::New("no answer"));
  return false;
}

void Store::refreshSession(const base::Context& ctx) {
  uint64_t n;
  {
    std::scoped_lock l(mu_);
    n = ++sessIssued_;
  }
  auto [c, cancel] = base::WithTimeout(ctx, kSessionTimeout);
  auto r = b_->Session(c);
  cancel();

  std::scoped_lock l(mu_);
  if (!r) {
    needSession_ = true;
    return;
  }
  // Drops replies to requests sent before the last sign-in or sign-out, as well as those overtaken
  // by a newer reply.
  if (n < sessFloor_ || sessApplied_ >= n) return;
  sessApplied_ = n;
  needSession_ = false;
  applySessionLocked(*r);
}

void Store::applySessionLocked(const proto::SessionInfo& info) {
  Phase old = phase_;
  session_ = info;
  phase_ = derivePhase(info);
  if (phase_ == PhaseSignedIn) {
    // A repeated signed-in reply must keep the loaded data and the fetches under way; just the
    // change into this phase starts a new generation.
    if (old == PhaseSignedIn) return;
    ++gen_;
    // Zero times count as due, so the next fetchData loads at once what the current screen needs.
    profileAt_ = usageAt_ = contentAt_ = notesAt_ = base::Time{};
    return;
  }
  clearDataLocked();
}

void Store::signedOutLocked() {
  session_.signedIn = false;
  session_.resetRequired = false;
  phase_ = PhaseSignedOut;
  // Requests already sent may still answer with the old session. With sessIssued_ 4 the floor
  // becomes 5, so reply 4 is ignored and the next request is accepted.
  sessFloor_ = sessIssued_ + 1;
  needSession_ = true;
  clearDataLocked();
}

void Store::clearDataLocked() {
  profile_.reset();
  usage_.reset();
  profileAt_ = usageAt_ = contentAt_ = notesAt_ = base::Time{};
  content_ = List<proto::ContentItem>{};
  notes_ = List<proto::Notification>{};
  contentPages_ = notesPages_ = 0;
  // Fetches still under way carry the old number, so their results cannot bring back data of the
  // session that ended.
  ++gen_;
}

// ---- data fetches ----

void Store::fetchData(bool forced) {
  std::scoped_lock l(mu_);
  fetchDataLocked(forced);
}

void Store::fetchDataLocked(bool forced) {
  // The running_ check also guards goFetchLocked, which dereferences runCtx_.
  if (phase_ != PhaseSignedIn || !running_) return;
  base::Time now = now_();
  auto due = [&](const base::Time& at, int64_t age) { return at.IsZero() || ageAtLeast(now, at, age); };

  if (screen_ == ScreenVPN && !usageBusy_ && (forced || due(usageAt_, kDataAge))) {
    usageBusy_ = true;
    // The time is taken at the start, not on success, so a failed fetch is not repeated on each
    // poll but after the usual age.
    usageAt_ = now;
    goFetchLocked([this](const base::Context& ctx, uint64_t gen) { fetchUsage(ctx, gen); });
  }
  if (screen_ == ScreenProfile && !profileBusy_ && (forced || due(profileAt_, kDataAge))) {
    profileBusy_ = true;
    profileAt_ = now;
    goFetchLocked([this](const base::Context& ctx, uint64_t gen) { fetchProfile(ctx, gen); });
  }
  // Page 1 replaces the list, so once further pages are loaded this refresh stops, or it would
  // take them away from a user who has scrolled down.
  if (screen_ == ScreenContent && !content_.Loading && (forced || due(contentAt_, kDataAge)) && contentPages_ <= 1)
    startPageLocked(ListId::Content, 1);
  bool open = screen_ == ScreenNotifications;
  // Notifications are fetched on other screens too, at the slower age. Opening the dialog forces
  // page 1 even when more pages are loaded.
  if (!notes_.Loading && (notesAt_.IsZero() || (forced && open) ||
                          (ageAtLeast(now, notesAt_, open ? kDataAge : kNotesClosedAge) && notesPages_ <= 1)))
    startPageLocked(ListId::Notes, 1);
}

void Store::goFetchLocked(std::function<void(const base::Context&, uint64_t gen)> fn) {
  // Captured under mu_ together with the decision to fetch, so the number belongs to the session
  // the request is made for.
  uint64_t gen = gen_;
  base::Context ctx = *runCtx_;
  wgAdd();
  auto task = std::make_unique<std::function<void()>>([self = shared_from_this(), fn = std::move(fn), ctx, gen] {
    fn(ctx, gen);
  });
  // Run waits for the count, so the Store outlives wgDone; everything the task holds goes first.
  std::thread([this, task = std::move(task)]() mutable {
    (*task)();
    task.reset();
    wgDone();
  }).detach();
}

void Store::startPageLocked(ListId which, int64_t page) {
  if (which == ListId::Content) {
    // Set before the thread starts, so a second request under mu_ sees the load and does not start
    // another.
    content_.Loading = true;
    contentAt_ = now_();
  } else {
    notes_.Loading = true;
    notesAt_ = now_();
  }
  goFetchLocked([this, which, page](const base::Context& ctx, uint64_t gen) { fetchPage(ctx, gen, which, page); });
}

void Store::fetchUsage(const base::Context& ctx, uint64_t gen) {
  auto [c, cancel] = base::WithTimeout(ctx, kUsageTimeout);
  auto r = b_->Usage(c);
  cancel();
  {
    std::scoped_lock l(mu_);
    // Cleared for an outdated generation too, since clearDataLocked leaves this flag alone and a
    // skipped reset would block later fetches. The data itself is stored just for the current
    // generation.
    usageBusy_ = false;
    if (r && gen == gen_) usage_ = *r;
  }
  afterFetch(ctx, gen, errOf(r));
}

void Store::fetchProfile(const base::Context& ctx, uint64_t gen) {
  auto [c, cancel] = base::WithTimeout(ctx, kProfileTimeout);
  auto r = b_->Profile(c);
  cancel();
  {
    std::scoped_lock l(mu_);
    profileBusy_ = false;
    if (r && gen == gen_) profile_ = std::make_shared<const proto::Profile>(*r);
  }
  afterFetch(ctx, gen, errOf(r));
}

void Store::fetchPage(const base::Context& ctx, uint64_t gen, ListId which, int64_t page) {
  auto [c, cancel] = base::WithTimeout(ctx, kPageTimeout);
  base::Error err;
  if (which == ListId::Content) {
    auto r = b_->Content(c, page);
    cancel();
    err = errOf(r);
    std::scoped_lock l(mu_);
    // Unlike the usage flag, Loading lives in the list, which sign-out replaces. An outdated reply
    // must not touch it, as the new list may have a load of its own running.
    if (gen == gen_) {
      content_.Loading = false;
      if (err) {
        content_.Error = Friendly(err);
      } else {
        content_ = mergePage(content_, page, *r);
        // A reloaded first page starts the count again at 1; otherwise the highest page reached is
        // kept.
        contentPages_ = page == 1 ? 1 : std::max(contentPages_, page);
      }
    }
  } else {
    auto r = b_->Notifications(c, page);
    cancel();
    err = errOf(r);
    std::scoped_lock l(mu_);
    if (gen == gen_) {
      notes_.Loading = false;
      if (err) {
        notes_.Error = Friendly(err);
      } else {
        notes_ = mergePage(notes_, page, *r);
        notesPages_ = page == 1 ? 1 : std::max(notesPages_, page);
      }
    }
  }
  afterFetch(ctx, gen, err);
}

void Store::afterFetch(const base::Context& ctx, uint64_t gen, const base::Error& err) {
  if (ctx.Err()) return;
  bool signedOut = false;
  {
    std::scoped_lock l(mu_);
    // A login-required reply from an earlier session must not sign out the current one.
    if (gen == gen_ && base::Is(err, proto::ErrLoginRequired)) {
      signedOutLocked();
      signedOut = true;
    }
  }
  if (signedOut) {
    // Shows the signed-out state right away, before the session request, which can take up to its
    // timeout.
    publish();
    refreshSession(ctx);
  }
  publish();
}

void Store::loadMore(ListId which) {
  {
    std::scoped_lock l(mu_);
    const auto& loading = which == ListId::Content ? content_.Loading : notes_.Loading;
    int64_t next = which == ListId::Content ? content_.NextPage : notes_.NextPage;
    // next is 0 when there is no further page and before the first one, so scrolling cannot start
    // a load then.
    if (phase_ == PhaseSignedIn && running_ && !loading && next > 0) startPageLocked(which, next);
  }
  publish();
}

void Store::reload(ListId which) {
  {
    std::scoped_lock l(mu_);
    bool loading = which == ListId::Content ? content_.Loading : notes_.Loading;
    if (phase_ == PhaseSignedIn && running_ && !loading) startPageLocked(which, 1);
  }
  publish();
}

void Store::LoadMoreContent() { loadMore(ListId::Content); }
void Store::LoadMoreNotifications() { loadMore(ListId::Notes); }
void Store::RefreshContent() { reload(ListId::Content); }
void Store::RefreshNotifications() { reload(ListId::Notes); }

// ---- user actions ----

void Store::command(std::string_view name, std::chrono::seconds timeout, bool mutating, ActionFunc action) {
  std::optional<base::Context> base;
  bool counted = false;
  {
    std::scoped_lock l(mu_);
    // busy_ is the lock for actions: tested and set in one critical section, so two quick clicks
    // cannot both pass. A refused action leaves base empty and goes no further than showing the
    // text.
    if (!busy_.empty()) {
      lastError_ = kRefusalText;
    } else {
      busy_ = name;
      lastError_.clear();
      counted = running_;
      // Without a running loop the action still works, on a background context that just its own
      // timeout ends.
      base = counted ? *runCtx_ : base::Context::Background();
      if (counted) wgAdd();
    }
  }
  publish();
  if (!base) return;

  auto task = std::make_unique<std::function<void()>>(
      [self = shared_from_this(), base = *base, timeout, mutating, action = std::move(action)] {
        self->runCommand(base, timeout, mutating, action);
      });
  // A counted task drops everything it holds before Run may return (see goFetchLocked); an uncounted
  // one runs on its own and keeps the Store alive until it has finished.
  Store* raw = this;
  std::thread([raw, counted, task = std::move(task)]() mutable {
    (*task)();
    task.reset();
    if (counted) raw->wgDone();
  }).detach();
}

// Applies the outcome, publishes it, reads session and status again, and releases busy_ last.
// Until then further actions are refused, so the next one starts from refreshed state.
void Store::runCommand(const base::Context& base, std::chrono::seconds timeout, bool mutating,
                       const ActionFunc& action) {
  Outcome o;
  {
    auto [c, cancel] = base::WithTimeout(base, timeout);
    o = action(c);
    cancel();
  }
  {
    std::scoped_lock l(mu_);
    if (o.err) {
      if (mutating && unknownOutcome(o.err)) {
        lastError_ = kUnknownOutcomeText;
        checking_ = true;
        // Marks the latest status request sent so far, so that refreshStatus waits for a newer one
        // before it clears the text.
        checkingAfter_ = statIssued_;
      } else {
        lastError_ = Friendly(o.err);
        if (base::Is(o.err, proto::ErrLoginRequired)) signedOutLocked();
      }
    } else {
      lastError_.clear();
      // Runs under mu_ in the same step as clearing the error, so a snapshot cannot show one
      // without the other. A change function must therefore not lock mu_ or publish.
      if (o.change) o.change();
    }
  }
  publish();
  // When Run is ending, the extra requests would only fail and delay it.
  if (!base.Err()) {
    refreshSession(base);
    refreshStatus(base);
  }
  {
    std::scoped_lock l(mu_);
    busy_.clear();
  }
  publish();
}

std::function<void()> Store::signedInChange(const std::string& domain, const proto::LoginOutcome& out) {
  proto::SessionInfo s;
  s.signedIn = true;
  s.username = out.username;
  s.domain = domain;
  s.resetRequired = out.resetRequired;
  return [this, s] {
    // Session replies already under way were asked for before this login and could show the user
    // as signed out again.
    sessFloor_ = sessIssued_ + 1;
    applySessionLocked(s);
  };
}

void Store::Login(std::string domain, std::string username, std::string password) {
  command(kBusyLogin, 150s, true,
          [this, domain = std::move(domain), username = std::move(username),
           password = std::move(password)](const base::Context& ctx) -> Outcome {
            auto r = b_->Login(ctx, domain, username, password);
            if (!r) return {r.error(), nullptr};
            return {{}, signedInChange(domain, *r)};
          });
}

void Store::LoginSSO(std::string domain, std::string provider) {
  bool offered = ssoRun_ && std::find(ssoProviders_.begin(), ssoProviders_.end(), provider) != ssoProviders_.end();
  if (offered) {
    command(kBusyLoginSSO, 270s, true,
            [this, domain = std::move(domain), provider = std::move(provider)](const base::Context& ctx) {
              return loginSSOAction(ctx, domain, provider);
            });
    return;
  }
  {
    std::scoped_lock l(mu_);
    // While another action runs, its own message is left in place.
    if (busy_.empty()) lastError_ = Friendly(ssoError(sso::ErrNotConfigured));
  }
  publish();
}

Store::Outcome Store::loginSSOAction(const base::Context& ctx, const std::string& domain,
                                     const std::string& provider) {
  auto [sctx, scancel] = base::WithCancel(ctx);
  {
    std::scoped_lock l(mu_);
    // From here CancelSSO can end the browser step, and the publish below lets the screen show
    // that it is waiting.
    ssoCancel_ = scancel;
  }
  publish();
  base::Result<std::string> token = ssoRun_(sctx, provider);
  {
    std::scoped_lock l(mu_);
    ssoCancel_ = nullptr;
  }
  // Must be read before scancel(), which would make sctx look cancelled in every case. If ctx has
  // ended too, the cause was the timeout or shutdown, not the user.
  bool cancelledByUser = sctx.Err() && !ctx.Err();
  scancel();
  // The cancellation wins even if a token arrived at the same moment, so no login follows.
  if (cancelledByUser) return {ssoError(sso::ErrSignInCancelled), nullptr};
  if (!token) return {ssoError(token.error()), nullptr};
  publish();
  // Uses ctx rather than sctx: once the browser step is over, the login itself can no longer be
  // cancelled by CancelSSO.
  auto r = b_->LoginSSO(ctx, domain, provider, *token);
  if (!r) return {r.error(), nullptr};
  return {{}, signedInChange(domain, *r)};
}

void Store::CancelSSO() {
  base::CancelFunc cancel;
  {
    std::scoped_lock l(mu_);
    cancel = ssoCancel_;
  }
  // Called on a copy without mu_, so code woken by the cancellation can take the mutex. Outside
  // the browser step there is nothing to cancel.
  if (cancel) cancel();
}

std::optional<std::vector<std::string>> Store::SSOProviders() const {
  // No value means browser sign-in is not set up, which differs from an empty list of providers.
  if (!ssoRun_) return std::nullopt;
  return ssoProviders_;
}

void Store::ChangePassword(std::string oldPassword, std::string newPassword) {
  bool wasReset;
  {
    std::scoped_lock l(mu_);
    // Read before the action starts, because the phase may have changed by the time the password
    // is accepted.
    wasReset = phase_ == PhaseResetRequired;
  }
  command(kBusyChangePassword, 150s, true,
          [this, wasReset, oldPassword = std::move(oldPassword),
           newPassword = std::move(newPassword)](const base::Context& ctx) -> Outcome {
            // A failed logout after a successful change is not reported as an error, since the new
            // password is already in force; the session refresh in runCommand then sets the phase.
            if (base::Error e = b_->ChangePassword(ctx, oldPassword, newPassword)) return {e, nullptr};
            // After a forced change the daemon's session is stale: sign out so the user signs in anew.
            if (wasReset && !b_->Logout(ctx)) return {{}, [this] { signedOutLocked(); }};
            return {};
          });
}

void Store::Connect() {
  command(kBusyConnect, 150s, true, [this](const base::Context& ctx) -> Outcome { return {b_->Connect(ctx), nullptr}; });
}

void Store::Disconnect() {
  command(kBusyDisconnect, 30s, true, [this](const base::Context& ctx) -> Outcome { return {b_->Down(ctx), nullptr}; });
}

void Store::Logout() {
  command(kBusyLogout, 150s, true, [this](const base::Context& ctx) -> Outcome {
    if (base::Error e = b_->Logout(ctx)) return {e, nullptr};
    return {{}, [this] { signedOutLocked(); }};
  });
}

void Store::RefreshProfile() {
  // Not marked as mutating, so a lost reply shows an ordinary error instead of the text about
  // checking the state.
  command(kBusyProfile, 150s, false, [this](const base::Context& ctx) -> Outcome {
    uint64_t gen;
    {
      std::scoped_lock l(mu_);
      // If the session changes during the request, the numbers differ and the fetched profile is
      // discarded instead of being shown to the next user.
      gen = gen_;
    }
    auto r = b_->Profile(ctx);
    if (!r) return {r.error(), nullptr};
    auto p = std::make_shared<const proto::Profile>(std::move(*r));
    return {{}, [this, gen, p] {
              if (gen_ == gen) profile_ = p;
            }};
  });
}

}  // namespace tessolink::gui::model
