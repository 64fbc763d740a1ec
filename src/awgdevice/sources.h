// Handshake work per source address, so that a flood from one address cannot starve
// the handshakes of peers elsewhere: token buckets that limit what each source may cost
// while the device is under load, and a bounded queue that serves the sources in turn.
//
// A source is an IPv4 address or an IPv6 /64, whatever the port: one host is one source
// however many sockets it opens, and so is everything one IPv6 subnet can send from.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "awgdevice/awgdevice.h"

namespace tessolink::awgdevice {

// The device's table of sources that handshake with a valid cookie holds at most this many.
inline constexpr size_t kMaxHandshakeSources = 4096;

struct SourceKey {
  uint64_t hi = 0, lo = 0;
  bool operator==(const SourceKey&) const = default;
  static SourceKey Of(const Endpoint& ep);
};

// The addresses come from outside (and may be forged): a keyed hash keeps anyone from
// choosing ones that share a bucket.
class SourceHash {
 public:
  SourceHash();  // a random key
  size_t operator()(const SourceKey& k) const;

 private:
  uint8_t key_[16];
};

// Token buckets per source: `per_second` messages a second in bursts of up to `burst`,
// for at most `max_sources` sources at a time (the table's memory bound). An entry left
// alone for a second is full again and is dropped. A source that arrives while the table
// is full takes the place of the entry refilled least recently: that one has waited
// longest, and coming back only gives it the burst that a second's wait gives anyway.
class SourceLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  struct Limits {
    uint32_t per_second = 20;
    uint32_t burst = 5;
    size_t max_sources = 4096;
  };

  explicit SourceLimiter(const Limits& limits);
  // Takes a token from the source's bucket; false when it has none.
  bool Allow(const Endpoint& from, Clock::time_point now);
  size_t Size();
  void Clear();

 private:
  struct Bucket;
  using Table = std::unordered_map<SourceKey, Bucket, SourceHash>;
  struct Bucket {
    Clock::time_point last;
    int64_t tokens;  // in nanoseconds of refill: one message costs cost_
    // The entries in the order of their last refill, oldest first (nodes of the table,
    // which keep their place when it rehashes).
    Table::value_type* older = nullptr;
    Table::value_type* newer = nullptr;
  };
  void Unlink(Table::value_type* e);
  void LinkNewest(Table::value_type* e);
  void EraseOldest();

  const Limits limits_;
  const int64_t cost_, max_;
  std::mutex mu_;
  Table table_;
  Table::value_type* oldest_ = nullptr;
  Table::value_type* newest_ = nullptr;
};

// A bounded queue of items from many sources that serves the sources in turn, one item
// each, so that a source sending more than its share only delays (and loses) its own
// items. A source holds at most `per_source` items. When the queue is full, an arrival
// from a source that holds fewer than the fullest one takes the place of that source's
// oldest item; otherwise the arrival is dropped. Not thread-safe: the owner locks.
template <typename T>
class FairQueue {
 public:
  FairQueue(size_t capacity, size_t per_source)
      : capacity_(capacity), perSource_(per_source), byCount_(per_source + 1, nullptr) {}

  // False when the item was dropped.
  bool Push(const SourceKey& key, const T& item) {
    auto [it, fresh] = sources_.try_emplace(key);
    Source* s = &it->second;
    if (fresh) s->key = key;
    if (s->count >= perSource_) return false;
    if (size_ >= capacity_) {
      Source* h = byCount_[maxCount_];
      if (!h || h == s || h->count <= s->count + 1) {
        if (fresh) sources_.erase(it);
        return false;
      }
      FreeSlot(TakeOldest(h));
    }
    uint32_t slot = NewSlot();
    slots_[slot].item = item;
    slots_[slot].next = kNone;
    if (s->count == 0) {
      s->head = slot;
      Activate(s);
    } else {
      slots_[s->tail].next = slot;
    }
    s->tail = slot;
    Recount(s, s->count + 1);
    ++size_;
    return true;
  }

  // The oldest item of the next source in turn; false when empty.
  bool Pop(T* out) {
    Source* s = activeHead_;
    if (!s) return false;
    uint32_t slot = TakeOldest(s);
    *out = slots_[slot].item;
    FreeSlot(slot);
    activeHead_ = s->nextActive;
    if (!activeHead_) activeTail_ = nullptr;
    s->nextActive = nullptr;
    if (s->count > 0) {
      Activate(s);
    } else {
      SourceKey key = s->key;  // not a reference into the node being erased
      sources_.erase(key);
    }
    return true;
  }

  size_t Size() const { return size_; }
  size_t Sources() const { return sources_.size(); }

  // Empties the queue and gives back its memory.
  void Clear() {
    std::vector<Slot>().swap(slots_);
    free_ = kNone;
    sources_.clear();
    std::fill(byCount_.begin(), byCount_.end(), nullptr);
    maxCount_ = 0;
    activeHead_ = activeTail_ = nullptr;
    size_ = 0;
  }

 private:
  static constexpr uint32_t kNone = UINT32_MAX;
  struct Slot {
    T item;
    uint32_t next = kNone;  // the source's next item, or the next free slot
  };
  struct Source {
    SourceKey key;
    uint32_t head = kNone, tail = kNone;
    size_t count = 0;
    Source* nextActive = nullptr;
    Source* prevSame = nullptr;  // the sources with as many items as this one
    Source* nextSame = nullptr;
  };

  void Activate(Source* s) {
    s->nextActive = nullptr;
    if (activeTail_)
      activeTail_->nextActive = s;
    else
      activeHead_ = s;
    activeTail_ = s;
  }

  // Unlinks the source's oldest item (the source keeps its place in turn).
  uint32_t TakeOldest(Source* s) {
    uint32_t slot = s->head;
    s->head = slots_[slot].next;
    Recount(s, s->count - 1);
    if (s->count == 0) s->tail = kNone;
    --size_;
    return slot;
  }

  // Moves the source to the list of sources with n items (none for 0), so that one with
  // the most items is always at hand: byCount_[maxCount_].
  void Recount(Source* s, size_t n) {
    if (s->count > 0) {
      if (s->prevSame)
        s->prevSame->nextSame = s->nextSame;
      else
        byCount_[s->count] = s->nextSame;
      if (s->nextSame) s->nextSame->prevSame = s->prevSame;
    }
    s->count = n;
    s->prevSame = nullptr;
    s->nextSame = nullptr;
    if (n > 0) {
      s->nextSame = byCount_[n];
      if (s->nextSame) s->nextSame->prevSame = s;
      byCount_[n] = s;
      if (n > maxCount_) maxCount_ = n;
    }
    while (maxCount_ > 0 && !byCount_[maxCount_]) --maxCount_;
  }

  uint32_t NewSlot() {
    if (free_ != kNone) {
      uint32_t slot = free_;
      free_ = slots_[slot].next;
      return slot;
    }
    slots_.emplace_back();  // at most capacity_ of them: size_ < capacity_ here
    return static_cast<uint32_t>(slots_.size() - 1);
  }

  void FreeSlot(uint32_t slot) {
    slots_[slot].next = free_;
    free_ = slot;
  }

  const size_t capacity_, perSource_;
  std::vector<Slot> slots_;  // grows with the backlog, up to capacity_
  uint32_t free_ = kNone;
  std::unordered_map<SourceKey, Source, SourceHash> sources_;  // only sources with items
  std::vector<Source*> byCount_;  // per number of items, the sources holding that many
  size_t maxCount_ = 0;
  Source* activeHead_ = nullptr;
  Source* activeTail_ = nullptr;
  size_t size_ = 0;
};

}  // namespace tessolink::awgdevice
