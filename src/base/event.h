#pragma once
// Event: a one-shot signal. Once closed it stays closed. Waitable alone, with a time-out, or together
// with other events (the first that closes wins).
#include <chrono>
#include <condition_variable>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <vector>

namespace tessolink::base {

class Event {
 public:
  using Clock = std::chrono::steady_clock;

  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  ~Event();

  // Closes the event; later calls do nothing. Returns true for the call that closed it.
  bool Close();
  bool IsClosed() const;

  void Wait() const;
  // True when the event closed within the time.
  bool WaitFor(Clock::duration d) const;
  bool WaitUntil(Clock::time_point t) const;

  // Runs fn once when the event closes (at once, on this thread, when already closed). The returned
  // id removes a callback that has not run yet with RemoveCallback, which also waits for callbacks that
  // are running on another thread at that moment, so that what they use may be freed afterwards.
  // fn must not block.
  using CallbackId = unsigned long;
  CallbackId OnClose(std::function<void()> fn);
  void RemoveCallback(CallbackId id);
  // Callbacks still waiting for the close.
  size_t PendingCallbacks() const;

  // Waits until one of the events closes or the deadline passes. Returns the index of a closed event
  // (the lowest one that is closed on return) or -1 on time-out.
  static int WaitAny(std::initializer_list<const Event*> events, Clock::time_point deadline = Clock::time_point::max());
  static int WaitAnyFor(std::initializer_list<const Event*> events, Clock::duration d) {
    return WaitAny(events, Clock::now() + d);
  }

 private:
  struct Waiter {
    std::mutex mu;
    std::condition_variable cv;
    bool fired = false;
  };
  void addWaiter(const std::shared_ptr<Waiter>& w) const;
  void removeWaiter(const std::shared_ptr<Waiter>& w) const;

  mutable std::mutex mu_;
  // Held while the callbacks run; recursive because a callback may remove callbacks itself.
  std::recursive_mutex cbMu_;
  mutable std::condition_variable cv_;
  bool closed_ = false;
  mutable std::vector<std::shared_ptr<Waiter>> waiters_;
  std::vector<std::pair<CallbackId, std::function<void()>>> callbacks_;
  CallbackId nextId_ = 1;
};

}  // namespace tessolink::base
