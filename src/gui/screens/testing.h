#pragma once
// Test fixtures shared by the screens' widget tests: a store stand-in whose snapshots are pushed by
// hand and whose subscriptions are counted, snapshots of a paged list, the lookup of a screen's
// parts, a post function whose deliveries the test runs by hand, and a pointer tap that waits for
// pending layouts. Only tests include this header.
#include <QCoreApplication>
#include <QEvent>
#include <QTest>
#include <QWidget>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gui/model/snapshot.h"

namespace tessolink::gui::screens::testing {

// Runs the pending layout passes; each pass may ask the parent for one more.
inline void flushLayouts() {
  for (int i = 0; i < 8; ++i) QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
}

// A pointer tap in the middle of the widget, once the pending layouts have placed it.
inline void click(QWidget* w, Qt::MouseButton button = Qt::LeftButton) {
  flushLayouts();
  QTest::mouseClick(w, button);
}

// The snapshot half of a screen's model (Snapshot and Subscribe): Push makes s the current
// snapshot and hands it to every live subscriber. A test derives from it for the actions of the
// screen's own model interface.
template <typename Model>
class FakeStore : public Model {
 public:
  model::Snapshot Snapshot() override { return current; }
  std::function<void()> Subscribe(std::function<void(model::Snapshot)> fn) override {
    subs.push_back(std::move(fn));
    const size_t i = subs.size() - 1;
    return [this, i] {
      ++unsubscribed;
      subs[i] = nullptr;
    };
  }
  void Push(const model::Snapshot& s) {
    current = s;
    for (auto& f : subs) {
      if (f) f(s);
    }
  }

  model::Snapshot current;
  std::vector<std::function<void(model::Snapshot)>> subs;
  int unsubscribed = 0;
};

// A paged list in the given state (what the store publishes for the content and notifications).
template <typename T>
model::List<T> pagedList(std::optional<std::vector<T>> items, bool loaded, int64_t next = 0, bool loading = false,
                         std::string error = {}) {
  model::List<T> l;
  l.Items = std::move(items);
  l.Loaded = loaded;
  l.NextPage = next;
  l.Loading = loading;
  l.Error = std::move(error);
  return l;
}

// Makes snapshots whose paged list at member (&model::Snapshot::Content, ...) is in the given
// state, as pagedList does; the rest of the snapshot is empty.
template <typename T>
struct SnapshotOfList {
  model::List<T> model::Snapshot::*member;

  model::Snapshot operator()(std::optional<std::vector<T>> items, bool loaded, int64_t next = 0, bool loading = false,
                             std::string error = {}) const {
    model::Snapshot s;
    s.*member = pagedList(std::move(items), loaded, next, loading, std::move(error));
    return s;
  }
};

// Posted functions wait here until the test (the UI thread) runs them.
class PostQueue {
 public:
  // The post function to hand to the store or a screen; it may be called from any thread.
  std::function<void(std::function<void()>)> Func() {
    return [this](std::function<void()> fn) {
      std::scoped_lock l(mu_);
      q_.push_back(std::move(fn));
      cv_.notify_all();
    };
  }
  // Waits (real time only as a limit) until n functions are queued.
  bool WaitFor(size_t n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(10), [&] { return q_.size() >= n; });
  }
  size_t Size() {
    std::scoped_lock l(mu_);
    return q_.size();
  }
  // Runs what is queued now, outside the lock (a function may post again).
  void Drain() {
    std::deque<std::function<void()>> q;
    {
      std::scoped_lock l(mu_);
      q.swap(q_);
    }
    for (auto& f : q) f();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> q_;
};

// A fixture for a screen's widget tests: root is the screen's root once the test made it.
class ScreenTest : public ::testing::Test {
 protected:
  // The part of that object name below root; a missing part fails the test.
  template <typename T>
  T* part(const char* name) {
    T* w = root->findChild<T*>(name);
    EXPECT_NE(w, nullptr) << name;
    return w;
  }
  // Whether w shows when root does.
  bool visible(QWidget* w) { return w && w->isVisibleTo(root); }

  QWidget* root = nullptr;
};

}  // namespace tessolink::gui::screens::testing
