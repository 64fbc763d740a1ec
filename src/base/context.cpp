/*
 * Implements cancellation as a tree of shared states. Ending a state records its error and closes
 * its event, and the callbacks registered there end the children in turn. One timer thread ends
 * states whose deadline has passed, through the same cancel step that the cancel functions use.
 * Children hold their parent strongly, while the parent's callbacks and the timer queue hold weak
 * references, so neither keeps an abandoned child alive.
 */
#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace tessolink::base {

struct ContextState : std::enable_shared_from_this<ContextState> {
  Event done;
  std::mutex mu;
  Error err;
  std::optional<Context::Clock::time_point> deadline;
  std::shared_ptr<ContextState> parent;
  Event::CallbackId parentHook = 0;

  void cancel(const Error& why) {
    Event::CallbackId hook;
    {
      std::scoped_lock lock(mu);
      // The first cause wins; a later cancel changes nothing.
      if (err) return;
      err = why;
      // Taking the id under the lock leaves the destructor nothing to remove a second time.
      hook = std::exchange(parentHook, 0);
    }
    // Closed outside mu, because the children's callbacks lock it to read err. err is set
    // beforehand, so they find the cause.
    done.Close();
    if (parent && hook) parent->done.RemoveCallback(hook);
  }

  // A child that is dropped without being cancelled must not stay registered with its parent.
  ~ContextState() {
    if (parent && parentHook) parent->done.RemoveCallback(parentHook);
  }
};

namespace {

// One timer thread serves every deadline in the process.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer t;
    return t;
  }
  void Add(Context::Clock::time_point at, std::weak_ptr<ContextState> s) {
    {
      std::scoped_lock lock(mu_);
      q_.emplace(at, std::move(s));
    }
    // Wakes the thread in case this deadline is earlier than the one it is sleeping for.
    cv_.notify_one();
  }
  ~DeadlineTimer() {
    {
      std::scoped_lock lock(mu_);
      stop_ = true;
    }
    cv_.notify_one();
  }

 private:
  DeadlineTimer() : th_([this] { run(); }) {}
  void run() {
    std::unique_lock lock(mu_);
    while (!stop_) {
      if (q_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto it = q_.begin();
      if (Context::Clock::now() < it->first) {
        cv_.wait_until(lock, it->first);
        continue;
      }
      auto s = it->second.lock();
      q_.erase(it);
      // Released during cancel, whose callbacks may create a context with a deadline and so call
      // Add, which locks mu_.
      lock.unlock();
      if (s) s->cancel(ErrDeadlineExceeded);
      lock.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Context::Clock::time_point, std::weak_ptr<ContextState>> q_;
  bool stop_ = false;
  // Declared last, so the thread starts after the members it uses exist and is joined before they
  // are destroyed.
  std::jthread th_;
};

}  // namespace

Context Context::Background() {
  static auto bg = std::make_shared<ContextState>();
  return Context(bg);
}

const Event& Context::Done() const { return state_->done; }

Error Context::Err() const {
  std::scoped_lock lock(state_->mu);
  // The timer thread can lag, so a passed deadline counts here even if Done is not closed yet.
  if (!state_->err && state_->deadline && Clock::now() >= *state_->deadline) return ErrDeadlineExceeded;
  return state_->err;
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  std::scoped_lock lock(state_->mu);
  return state_->deadline;
}

Context::Clock::duration Context::Remaining() const {
  auto d = Deadline();
  if (!d) return Clock::duration::max();
  auto now = Clock::now();
  return *d > now ? *d - now : Clock::duration::zero();
}

Context::Hook::Hook(Hook&& o) noexcept : state_(std::move(o.state_)), id_(std::exchange(o.id_, 0)) {}
Context::Hook& Context::Hook::operator=(Hook&& o) noexcept {
  if (this != &o) {
    if (state_ && id_) state_->done.RemoveCallback(id_);
    state_ = std::move(o.state_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}
Context::Hook::~Hook() {
  if (state_ && id_) state_->done.RemoveCallback(id_);
}

Context::Hook Context::OnDone(std::function<void()> fn) const {
  Hook h;
  h.id_ = state_->done.OnClose(std::move(fn));
  // An id of 0 leaves nothing to remove later, so the state is not held.
  if (h.id_) h.state_ = state_;
  return h;
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point deadline) {
  auto s = std::make_shared<ContextState>();
  s->parent = parent.state_;
  auto pd = parent.Deadline();
  if (deadline != Context::Clock::time_point::max()) s->deadline = deadline;
  // The earlier deadline wins: 10 h under a parent with 1 h left becomes 1 h.
  if (pd && (!s->deadline || *pd < *s->deadline)) s->deadline = pd;
  std::weak_ptr<ContextState> weak = s;
  Event::CallbackId hook = parent.state_->done.OnClose([weak, ps = std::weak_ptr<ContextState>(parent.state_)] {
    auto self = weak.lock();
    auto p = ps.lock();
    if (!self) return;
    Error why = ErrCanceled;
    if (p) {
      std::scoped_lock lock(p->mu);
      if (p->err) why = p->err;
    }
    self->cancel(why);
  });
  {
    std::scoped_lock lock(s->mu);
    // A parent that ended meanwhile has already cancelled this child; its callback is spent.
    if (!s->err) s->parentHook = hook;
  }
  if (s->deadline) {
    if (Context::Clock::now() >= *s->deadline)
      s->cancel(ErrDeadlineExceeded);
    else
      DeadlineTimer::Get().Add(*s->deadline, s);
  }
  // Holds the state strongly, so an uncalled cancel function that is kept also keeps the child
  // registered with its parent.
  CancelFunc cancel = [s] { s->cancel(ErrCanceled); };
  return {Context(s), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  return WithDeadline(parent, Context::Clock::time_point::max());
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Context::Clock::duration timeout) {
  return WithDeadline(parent, Context::Clock::now() + timeout);
}

Error SleepFor(const Context& ctx, Context::Clock::duration d) {
  if (ctx.Done().WaitFor(d)) return ctx.Err();
  return {};
}

}  // namespace tessolink::base
