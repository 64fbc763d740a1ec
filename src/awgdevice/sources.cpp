#include "awgdevice/sources.h"

#include <algorithm>
#include <cstring>

#include "awgdevice/crypto.h"

namespace tessolink::awgdevice {

SourceKey SourceKey::Of(const Endpoint& ep) {
  static constexpr uint8_t kV4Mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  SourceKey k;
  // An IPv4 host seen through a dual-stack socket is still that host, not one of the
  // whole IPv4 space that shares the mapped addresses' /64.
  bool mapped = ep.family == 6 && std::memcmp(ep.addr, kV4Mapped, 12) == 0;
  if (ep.family == 4 || mapped) {
    uint32_t a;
    std::memcpy(&a, ep.addr + (mapped ? 12 : 0), 4);
    k.hi = 4;
    k.lo = a;
  } else if (ep.family == 6) {
    std::memcpy(&k.lo, ep.addr, 8);  // the /64
    k.hi = 6;
  }
  return k;
}

// A table may be built before anything else of the device has set up the random source.
SourceHash::SourceHash() {
  crypto::Init();
  crypto::RandomBytes(key_, sizeof key_);
}

size_t SourceHash::operator()(const SourceKey& k) const {
  uint8_t in[16];
  std::memcpy(in, &k.hi, 8);
  std::memcpy(in + 8, &k.lo, 8);
  return static_cast<size_t>(crypto::ShortHash(key_, in, sizeof in));
}

SourceLimiter::SourceLimiter(const Limits& limits)
    : limits_(limits),
      cost_(1'000'000'000 / std::max<uint32_t>(1, limits.per_second)),
      max_(cost_ * std::max<uint32_t>(1, limits.burst)) {}

void SourceLimiter::Unlink(Table::value_type* e) {
  Bucket& b = e->second;
  (b.older ? b.older->second.newer : oldest_) = b.newer;
  (b.newer ? b.newer->second.older : newest_) = b.older;
  b.older = b.newer = nullptr;
}

void SourceLimiter::LinkNewest(Table::value_type* e) {
  e->second.older = newest_;
  e->second.newer = nullptr;
  (newest_ ? newest_->second.newer : oldest_) = e;
  newest_ = e;
}

void SourceLimiter::EraseOldest() {
  Table::value_type* e = oldest_;
  Unlink(e);
  SourceKey key = e->first;  // not a reference into the node being erased
  table_.erase(key);
}

bool SourceLimiter::Allow(const Endpoint& from, Clock::time_point now) {
  SourceKey key = SourceKey::Of(from);
  std::scoped_lock lock(mu_);
  // Entries alone for a second are full again, the same as none: they go, oldest first.
  while (oldest_ && now - oldest_->second.last >= std::chrono::seconds(1)) EraseOldest();
  if (auto it = table_.find(key); it != table_.end()) {
    Bucket& b = it->second;
    if (now > b.last) {
      int64_t elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - b.last).count();
      b.tokens = std::min(max_, b.tokens + std::min(elapsed, max_));
      b.last = now;
      Unlink(&*it);
      LinkNewest(&*it);
    }
    if (b.tokens < cost_) return false;
    b.tokens -= cost_;
    return true;
  }
  if (oldest_ && table_.size() >= limits_.max_sources) EraseOldest();
  auto it = table_.emplace(key, Bucket{.last = now, .tokens = max_ - cost_}).first;
  LinkNewest(&*it);
  return true;
}

size_t SourceLimiter::Size() {
  std::scoped_lock lock(mu_);
  return table_.size();
}

void SourceLimiter::Clear() {
  std::scoped_lock lock(mu_);
  table_ = {};
  oldest_ = newest_ = nullptr;
}

}  // namespace tessolink::awgdevice
