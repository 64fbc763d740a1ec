// Sliding window over received transport counters (a ring of bit words, so advancing
// the window costs at most one pass over the ring).
#pragma once

#include <cstdint>
#include <cstring>

namespace tessolink::awgdevice {

inline constexpr uint64_t kRejectAfterMessages = UINT64_MAX - (uint64_t(1) << 13);  // 2^64 - 2^13 - 1
inline constexpr uint64_t kRekeyAfterMessages = uint64_t(1) << 60;

class ReplayWindow {
 public:
  static constexpr unsigned kWords = 128;  // 8192 bits
  static constexpr uint64_t kWindow = kWords * 64 - 64;

  void Reset() {
    greatest_ = 0;
    std::memset(bits_, 0, sizeof bits_);
  }

  // Accepts each counter below the message limit once, unless it fell behind the window.
  bool Accept(uint64_t counter) {
    if (counter >= kRejectAfterMessages) return false;
    uint64_t c = counter + 1;  // 0 stands for "nothing received yet"
    if (c + kWindow < greatest_) return false;
    uint64_t index = c >> 6;
    if (c > greatest_) {
      uint64_t current = greatest_ >> 6;
      uint64_t steps = index - current;
      if (steps > kWords) steps = kWords;
      for (uint64_t i = 1; i <= steps; ++i) bits_[(current + i) & (kWords - 1)] = 0;
      greatest_ = c;
    }
    uint64_t bit = uint64_t(1) << (c & 63);
    uint64_t& word = bits_[index & (kWords - 1)];
    if (word & bit) return false;
    word |= bit;
    return true;
  }

 private:
  uint64_t greatest_ = 0;
  uint64_t bits_[kWords] = {};
};

}  // namespace tessolink::awgdevice
