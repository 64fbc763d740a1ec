#pragma once
// What every screen's store interface has in common: the current snapshot and a subscription to the
// next ones. Each screen declares the rest (the operations it calls) itself, and its ModelOf<S>
// adapter meets that interface with any store that has those operations under the same names.
#include <functional>
#include <utility>

#include "gui/model/snapshot.h"

namespace tessolink::gui::screens {

class SnapshotSource {
 public:
  virtual ~SnapshotSource() = default;
  virtual model::Snapshot Snapshot() = 0;
  // Returns the function that ends the subscription.
  virtual std::function<void()> Subscribe(std::function<void(model::Snapshot)> fn) = 0;
};

// The half of a screen's adapter that forwards Snapshot and Subscribe to the store s_, which must
// outlive the adapter; the screen's adapter forwards its own operations to s_ as well.
template <typename S, typename Model>
class ForwardSnapshots : public Model {
 public:
  explicit ForwardSnapshots(S& s) : s_(s) {}
  model::Snapshot Snapshot() override { return s_.Snapshot(); }
  std::function<void()> Subscribe(std::function<void(model::Snapshot)> fn) override {
    return s_.Subscribe(std::move(fn));
  }

 protected:
  S& s_;
};

}  // namespace tessolink::gui::screens
