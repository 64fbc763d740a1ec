#pragma once
// Context: cancellation with an optional deadline, passed to every blocking call that can outlive its
// caller. A child ends when its parent ends. Blocking I/O registers a wake hook (OnDone) so that it
// returns at once when the context ends.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.h"
#include "base/event.h"

namespace tessolink::base {

inline const Error ErrCanceled = Sentinel("context canceled");
inline const Error ErrDeadlineExceeded = Sentinel("context deadline exceeded");

class Context;
using CancelFunc = std::function<void()>;

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that never ends.
  static Context Background();

  // Closed when the context ends.
  const Event& Done() const;
  // Null while live; ErrCanceled or ErrDeadlineExceeded once ended.
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const;
  // Time left before the deadline (Clock::duration::max() without one; zero when passed).
  Clock::duration Remaining() const;

  // Runs fn once when the context ends (at once when it has already ended). While the Hook lives the
  // registration stands; dropping it removes a callback that has not run. fn must not block.
  class Hook {
   public:
    Hook() = default;
    Hook(Hook&&) noexcept;
    Hook& operator=(Hook&&) noexcept;
    Hook(const Hook&) = delete;
    Hook& operator=(const Hook&) = delete;
    ~Hook();

   private:
    friend class Context;
    std::shared_ptr<struct ContextState> state_;
    unsigned long id_ = 0;
  };
  [[nodiscard]] Hook OnDone(std::function<void()> fn) const;

 private:
  friend std::pair<Context, CancelFunc> WithDeadline(const Context&, Clock::time_point);
  friend std::pair<Context, CancelFunc> WithCancel(const Context&);
  explicit Context(std::shared_ptr<ContextState> s) : state_(std::move(s)) {}
  std::shared_ptr<ContextState> state_;
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Context::Clock::duration timeout);

// Sleeps for d unless ctx ends first; returns ctx's error in that case.
Error SleepFor(const Context& ctx, Context::Clock::duration d);

}  // namespace tessolink::base
