// Message layouts, the AmneziaWG parameters and the classification of received datagrams.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace tessolink::awgdevice {

inline constexpr size_t kInitiationSize = 148;
inline constexpr size_t kResponseSize = 92;
inline constexpr size_t kCookieReplySize = 64;
inline constexpr size_t kTransportHeaderSize = 16;
inline constexpr size_t kTransportMinSize = kTransportHeaderSize + 16;
inline constexpr size_t kMaxDatagram = 65535;

// Offsets inside the messages (after any padding).
namespace initiation {
inline constexpr size_t kSender = 4, kEphemeral = 8, kStatic = 40, kTimestamp = 88, kMac1 = 116, kMac2 = 132;
}
namespace response {
inline constexpr size_t kSender = 4, kReceiver = 8, kEphemeral = 12, kEmpty = 44, kMac1 = 60, kMac2 = 76;
}
namespace cookie {
inline constexpr size_t kReceiver = 4, kNonce = 8, kCookie = 32;
}
namespace transport {
inline constexpr size_t kReceiver = 4, kCounter = 8, kData = 16;
}

// Limits that keep a padded handshake message within 1280 bytes.
inline constexpr uint32_t kMaxJunkCount = 128;
inline constexpr uint32_t kMaxJunkSize = 1280;
inline constexpr uint32_t kMaxS1 = 1280 - kInitiationSize;
inline constexpr uint32_t kMaxS2 = 1280 - kResponseSize;

struct AwgParams {
  uint32_t jc = 0, jmin = 0, jmax = 0, s1 = 0, s2 = 0;
  uint32_t h1 = 1, h2 = 2, h3 = 3, h4 = 4;

  // "" when the values may be used together, else an error naming the key.
  std::string Check() const;
  bool operator==(const AwgParams&) const = default;
};

enum class MessageKind { kJunk, kInitiation, kResponse, kCookieReply, kTransport };

struct Classified {
  MessageKind kind = MessageKind::kJunk;
  size_t offset = 0;  // where the message starts (after the padding)
};

// Decides what a received datagram is from its size and header value alone.
Classified Classify(const AwgParams& p, const uint8_t* data, size_t len);

inline uint32_t LoadLe32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint64_t LoadLe64(const uint8_t* p) { return uint64_t(LoadLe32(p)) | uint64_t(LoadLe32(p + 4)) << 32; }
inline void StoreLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void StoreLe64(uint8_t* p, uint64_t v) {
  StoreLe32(p, static_cast<uint32_t>(v));
  StoreLe32(p + 4, static_cast<uint32_t>(v >> 32));
}

// TAI64N label: 8 bytes big-endian (2^62 + seconds), 4 bytes big-endian nanoseconds.
void EncodeTai64n(uint8_t out[12], int64_t unix_seconds, uint32_t nanoseconds);
void Tai64nNow(uint8_t out[12]);
// Whether a is strictly later than b.
inline bool Tai64nAfter(const uint8_t a[12], const uint8_t b[12]) { return std::memcmp(a, b, 12) > 0; }

}  // namespace tessolink::awgdevice
