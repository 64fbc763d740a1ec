/*
 * Closing sets closed_ once under mu_, takes both lists out under that same lock, then wakes
 * waiters and runs callbacks with mu_ released. A wait on one event sleeps on its own condition
 * variable, while WaitAny registers one shared Waiter with several events. RemoveCallback blocks
 * on cbMu_, which Close holds until its callbacks are done.
 */
#include "base/event.h"

#include <algorithm>

namespace tessolink::base {

Event::~Event() = default;

bool Event::Close() {
  std::vector<std::shared_ptr<Waiter>> waiters;
  std::vector<std::pair<CallbackId, std::function<void()>>> callbacks;
  // Must come before mu_: whoever sees closed_ as true then finds cbMu_ already held, so
  // RemoveCallback cannot return before the callbacks have even started.
  std::unique_lock running(cbMu_);
  {
    std::scoped_lock lock(mu_);
    if (closed_) return false;
    closed_ = true;
    waiters.swap(waiters_);
    callbacks.swap(callbacks_);
  }
  cv_.notify_all();
  for (auto& w : waiters) {
    {
      std::scoped_lock lock(w->mu);
      w->fired = true;
    }
    w->cv.notify_all();
  }
  for (auto& [id, fn] : callbacks) fn();
  return true;
}

bool Event::IsClosed() const {
  std::scoped_lock lock(mu_);
  return closed_;
}

void Event::Wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_; });
}

bool Event::WaitFor(Clock::duration d) const { return WaitUntil(Clock::now() + d); }

bool Event::WaitUntil(Clock::time_point t) const {
  std::unique_lock lock(mu_);
  if (t == Clock::time_point::max()) {
    cv_.wait(lock, [&] { return closed_; });
    return true;
  }
  return cv_.wait_until(lock, t, [&] { return closed_; });
}

Event::CallbackId Event::OnClose(std::function<void()> fn) {
  {
    std::scoped_lock lock(mu_);
    if (!closed_) {
      CallbackId id = nextId_++;
      callbacks_.emplace_back(id, std::move(fn));
      return id;
    }
  }
  // Returns 0 afterwards, an id no stored callback has, since nextId_ starts at 1.
  fn();
  return 0;
}

void Event::RemoveCallback(CallbackId id) {
  {
    std::scoped_lock lock(mu_);
    if (!closed_) {
      std::erase_if(callbacks_, [&](const auto& p) { return p.first == id; });
      return;
    }
  }
  // Closed: the callback has run or is running now; wait for the running ones to finish.
  std::scoped_lock wait(cbMu_);
}

size_t Event::PendingCallbacks() const {
  std::scoped_lock lock(mu_);
  return callbacks_.size();
}

void Event::addWaiter(const std::shared_ptr<Waiter>& w) const {
  bool fire = false;
  {
    std::scoped_lock lock(mu_);
    if (closed_)
      fire = true;
    else
      waiters_.push_back(w);
  }
  // Close has already emptied its list and will not look again, so the waiter is marked here.
  // WaitAny is not asleep yet and needs no notify.
  if (fire) {
    std::scoped_lock lock(w->mu);
    w->fired = true;
  }
}

void Event::removeWaiter(const std::shared_ptr<Waiter>& w) const {
  std::scoped_lock lock(mu_);
  std::erase(waiters_, w);
}

int Event::WaitAny(std::initializer_list<const Event*> events, Clock::time_point deadline) {
  auto w = std::make_shared<Waiter>();
  for (const Event* e : events)
    if (e) e->addWaiter(w);
  {
    std::unique_lock lock(w->mu);
    if (deadline == Clock::time_point::max())
      w->cv.wait(lock, [&] { return w->fired; });
    else
      w->cv.wait_until(lock, deadline, [&] { return w->fired; });
  }
  for (const Event* e : events)
    if (e) e->removeWaiter(w);
  // The answer comes from the events themselves, not from who fired. A null entry is skipped but
  // still counts: for {null, closed} the result is 1.
  int i = 0;
  for (const Event* e : events) {
    if (e && e->IsClosed()) return i;
    ++i;
  }
  return -1;
}

}  // namespace tessolink::base
