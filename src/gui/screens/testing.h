#pragma once
// Test fixtures shared by the screens' widget tests: a store stand-in whose snapshots are pushed by
// hand and whose subscriptions are counted, snapshots of a paged list, the lookup of a screen's
// parts, and a pointer tap that waits for pending layouts. Only tests include this header.
#include <QCoreApplication>
#include <QEvent>
#include <QTest>
#include <QWidget>
#include <cstdint>
#include <functional>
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
