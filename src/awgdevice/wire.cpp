/*
 * Checks a parameter set, sorts received datagrams by size and header, and writes TAI64N time
 * labels. Classify relies on what Check enforces: distinct headers, and paddings that give the two
 * handshake messages different sizes. The functions keep no state between calls.
 */
#include "awgdevice/wire.h"

#include <time.h>

#include <string>

namespace tessolink::awgdevice {

std::string AwgParams::Check() const {
  if (jc > kMaxJunkCount) return "invalid jc: " + std::to_string(jc) + " (want 0..128)";
  if (jmax > kMaxJunkSize) return "invalid jmax: " + std::to_string(jmax) + " (want at most 1280)";
  // jmax was bounded just above, so this also caps jmin at 1280.
  if (jmin > jmax)
    return "invalid jmin: " + std::to_string(jmin) + " (must not exceed jmax " + std::to_string(jmax) + ")";
  if (s1 > kMaxS1) return "invalid s1: " + std::to_string(s1) + " (want at most 1132)";
  if (s2 > kMaxS2) return "invalid s2: " + std::to_string(s2) + " (want at most 1188)";
  // 56 is 148 - 92, the size gap between the unpadded messages.
  if (uint64_t(s1) + 56 == s2)
    return "invalid s2: " + std::to_string(s2) + " (s1 + 56 must differ from s2, or both handshake messages have one size)";
  const uint32_t h[4] = {h1, h2, h3, h4};
  for (int i = 0; i < 4; ++i)
    for (int j = i + 1; j < 4; ++j)
      if (h[i] == h[j])
        return "invalid h" + std::to_string(j + 1) + ": " + std::to_string(h[j]) + " (equals h" +
               std::to_string(i + 1) + ")";
  return {};
}

Classified Classify(const AwgParams& p, const uint8_t* data, size_t len) {
  // The size is tested first, which keeps the header read inside the buffer.
  if (len == size_t(p.s1) + kInitiationSize && LoadLe32(data + p.s1) == p.h1)
    return {MessageKind::kInitiation, p.s1};
  if (len == size_t(p.s2) + kResponseSize && LoadLe32(data + p.s2) == p.h2) return {MessageKind::kResponse, p.s2};
  if (len == kCookieReplySize && LoadLe32(data) == p.h3) return {MessageKind::kCookieReply, 0};
  // Transport has a minimum size and no exact one, so it is tried after the fixed sizes.
  if (len >= kTransportMinSize && LoadLe32(data) == p.h4) return {MessageKind::kTransport, 0};
  return {};
}

void EncodeTai64n(uint8_t out[12], int64_t unix_seconds, uint32_t nanoseconds) {
  // The unsigned sum also handles times before 1970: -1 gives 2^62 - 1.
  uint64_t secs = (uint64_t(1) << 62) + static_cast<uint64_t>(unix_seconds);
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(secs >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<uint8_t>(nanoseconds >> (24 - 8 * i));
}

void Tai64nNow(uint8_t out[12]) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  EncodeTai64n(out, ts.tv_sec, static_cast<uint32_t>(ts.tv_nsec));
}

}  // namespace tessolink::awgdevice
