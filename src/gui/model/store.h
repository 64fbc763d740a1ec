#pragma once
// The desktop program's single source of truth. The Store keeps what is known of the daemon, the
// account's data and the user's running action, changes it only on its own tasks, and hands every
// change to the screens as a Snapshot through the post function. Every operation returns at once
// and may be called from any thread; the Store is shared (New gives a shared pointer) and its tasks
// hold a reference of their own, so it lives until the last of them has finished.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/event.h"
#include "base/result.h"
#include "base/timeutil.h"
#include "gui/backend/backend.h"
#include "gui/model/snapshot.h"
#include "proto/records.h"

namespace tessolink::gui::model {

// One armed timer: fired closes once the duration has passed; stop cancels a timer that has not
// fired (fired then never closes). stop may be called any number of times.
struct Timer {
  std::shared_ptr<base::Event> fired;
  std::function<void()> stop;
};

// The poll loop's timers. Tests and the screenshot generator pass timers they fire by hand.
class Timers {
 public:
  virtual ~Timers() = default;
  virtual Timer After(std::chrono::steady_clock::duration d) = 0;
};

// Timers on the steady clock, served by one worker thread that the object joins when it goes.
std::shared_ptr<Timers> realTimers();

// Runs one browser sign-in for the provider and returns the ID token.
using SSOFunc = std::function<base::Result<std::string>(const base::Context& ctx, const std::string& provider)>;
// Hands a function to the thread that delivers snapshots (normally the UI thread).
using PostFunc = std::function<void(std::function<void()>)>;
using ClockFunc = std::function<base::Time()>;

class Store;
using Option = std::function<void(Store&)>;

Option WithPost(PostFunc post);
Option WithClock(ClockFunc now);
Option WithTimers(std::shared_ptr<Timers> timers);
// Offers browser sign-in for the providers; without run nothing is offered.
Option WithSSO(std::vector<std::string> providers, SSOFunc run);

// Poll interval while polls succeed, and the back-off after 1, 2, 3, 4 or more failures.
inline constexpr std::chrono::seconds kPollInterval{1};
std::chrono::seconds Backoff(int failures);

// Busy names of the actions.
inline constexpr std::string_view kBusyLogin = "login";
inline constexpr std::string_view kBusyLoginSSO = "login-sso";
inline constexpr std::string_view kBusyChangePassword = "change-password";
inline constexpr std::string_view kBusyConnect = "connect";
inline constexpr std::string_view kBusyDisconnect = "disconnect";
inline constexpr std::string_view kBusyLogout = "logout";
inline constexpr std::string_view kBusyProfile = "profile";

class Store : public std::enable_shared_from_this<Store> {
 public:
  // Use New.
  struct Private {};
  Store(Private, std::shared_ptr<backend::Backend> b);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The poll loop: returns when ctx ends, after the command and fetch tasks it counted have finished.
  // A second Run while one runs returns at once.
  void Run(const base::Context& ctx);

  model::Snapshot Snapshot() const;
  // fn receives every snapshot published from now on, each as its own copy, through post. The
  // returned function ends the subscription (deliveries already handed to post are not made).
  std::function<void()> Subscribe(std::function<void(model::Snapshot)> fn);

  void SetScreen(model::Screen screen);
  void Refresh();

  void LoadMoreContent();
  void LoadMoreNotifications();
  void RefreshContent();
  void RefreshNotifications();

  void Login(std::string domain, std::string username, std::string password);
  void LoginSSO(std::string domain, std::string provider);
  void CancelSSO();
  // The providers offered for browser sign-in; absent when it is not offered.
  std::optional<std::vector<std::string>> SSOProviders() const;
  void ChangePassword(std::string oldPassword, std::string newPassword);
  void Connect();
  void Disconnect();
  void Logout();
  void RefreshProfile();

 private:
  friend std::shared_ptr<Store> New(std::shared_ptr<backend::Backend> b, std::vector<Option> opts);
  friend Option WithPost(PostFunc post);
  friend Option WithClock(ClockFunc now);
  friend Option WithTimers(std::shared_ptr<Timers> timers);
  friend Option WithSSO(std::vector<std::string> providers, SSOFunc run);

  struct Subscription {
    std::function<void(model::Snapshot)> fn;
    std::atomic<bool> active{true};
  };
  enum class ListId { Content, Notes };
  // What an action gives back: its error and, on success, a change applied under mu.
  struct Outcome {
    base::Error err;
    std::function<void()> change;  // runs with mu held
  };
  using ActionFunc = std::function<Outcome(const base::Context&)>;

  // Publishing.
  void publish();
  model::Snapshot snapshotLocked() const;
  void kick();

  // Poll loop (store.cpp).
  bool step(const base::Context& ctx);
  bool poll(const base::Context& ctx);
  bool refreshStatus(const base::Context& ctx);
  void refreshSession(const base::Context& ctx);
  void applySessionLocked(const proto::SessionInfo& info);
  void signedOutLocked();
  void clearDataLocked();

  // Fetches.
  void fetchDataLocked(bool forced);
  void fetchData(bool forced);
  void goFetchLocked(std::function<void(const base::Context&, uint64_t gen)> fn);
  void startPageLocked(ListId which, int64_t page);
  void fetchUsage(const base::Context& ctx, uint64_t gen);
  void fetchProfile(const base::Context& ctx, uint64_t gen);
  void fetchPage(const base::Context& ctx, uint64_t gen, ListId which, int64_t page);
  void afterFetch(const base::Context& ctx, uint64_t gen, const base::Error& err);
  void loadMore(ListId which);
  void reload(ListId which);

  // Actions.
  void command(std::string_view name, std::chrono::seconds timeout, bool mutating, ActionFunc action);
  void runCommand(const base::Context& base, std::chrono::seconds timeout, bool mutating, const ActionFunc& action);
  Outcome loginSSOAction(const base::Context& ctx, const std::string& domain, const std::string& provider);
  std::function<void()> signedInChange(const std::string& domain, const proto::LoginOutcome& out);

  // Task counting of the poll loop.
  void wgAdd();
  void wgDone();
  void wgWait();

  // Wiring, fixed once New returns.
  std::shared_ptr<backend::Backend> b_;
  ClockFunc now_;
  PostFunc post_;
  std::chrono::steady_clock::duration interval_ = kPollInterval;
  std::shared_ptr<Timers> timers_;
  std::vector<std::string> ssoProviders_;
  SSOFunc ssoRun_;

  // The wake-up queue with room for one pending signal: a closed event is a pending signal.
  mutable std::mutex wakeMu_;
  std::shared_ptr<base::Event> wake_;

  // wg: tasks started while the poll loop runs.
  std::mutex wgMu_;
  std::condition_variable wgCv_;
  int wgCount_ = 0;

  mutable std::mutex mu_;
  // Published state.
  bool reachable_ = false;
  std::string reason_;
  proto::SessionInfo session_;
  model::Phase phase_ = PhaseUnknown;
  proto::StatusView status_;
  std::string busy_;
  std::string lastError_;
  std::shared_ptr<const proto::Profile> profile_;
  std::optional<std::vector<proto::Daily>> usage_;
  List<proto::ContentItem> content_;
  List<proto::Notification> notes_;
  base::CancelFunc ssoCancel_;
  model::Screen screen_ = ScreenNone;
  // Run state.
  bool running_ = false;
  std::optional<base::Context> runCtx_;
  // Poll bookkeeping.
  bool needSession_ = true;
  bool pollDue_ = false;
  bool dataDue_ = false;
  uint64_t sessIssued_ = 0, sessApplied_ = 0, sessFloor_ = 0;
  uint64_t statIssued_ = 0, statApplied_ = 0;
  bool checking_ = false;
  uint64_t checkingAfter_ = 0;
  // Data bookkeeping.
  uint64_t gen_ = 0;
  base::Time profileAt_, usageAt_, contentAt_, notesAt_;
  bool profileBusy_ = false, usageBusy_ = false;
  int64_t contentPages_ = 0, notesPages_ = 0;
  // Publishing.
  std::vector<std::shared_ptr<Subscription>> subs_;
  std::deque<model::Snapshot> queue_;
  bool draining_ = false;
};

// A Store over the backend with the options applied in order. Defaults: the system clock, post that
// runs the delivery at once on the publishing task, realTimers, no browser sign-in.
std::shared_ptr<Store> New(std::shared_ptr<backend::Backend> b, std::vector<Option> opts = {});

}  // namespace tessolink::gui::model
