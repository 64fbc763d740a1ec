// Bytes of any content as a TUN super-packet (header and packet, as the kernel hands
// them over) and as a write batch of decrypted packets (what a peer sends): cutting and
// joining must stay inside their buffers, and what they produce must hold together.
#include <cstdint>
#include <cstring>
#include <vector>

#include "awgdevice/offload.h"

using namespace tessolink::awgdevice;
using namespace tessolink::awgdevice::offload;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kVnetHdrLen) return 0;
  VnetHdr h;
  std::memcpy(&h, data, sizeof h);
  std::vector<uint8_t> pkt(data + kVnetHdrLen, data + size);
  Segmenter seg;
  if (seg.Reset(h, pkt.data(), pkt.size())) {
    std::vector<uint8_t> out(2048);
    size_t count = seg.Count();
    for (size_t i = 0; i < count && i < 4096; ++i)
      if (seg.Segment(i, out.data(), out.size()) > out.size()) __builtin_trap();
  }

  // The same bytes as a batch: packets of lengths taken from the first bytes.
  std::vector<PacketRef> batch;
  size_t off = 0;
  const uint8_t* p = data + kVnetHdrLen;
  size_t n = size - kVnetHdrLen;
  while (off < n && batch.size() < 128) {
    size_t len = std::min<size_t>(n - off, 20 + (p[off] << 4));
    batch.push_back({p + off, len});
    off += len;
  }
  Coalescer c;
  c.Plan(batch);
  std::vector<int> seen(batch.size(), 0);
  uint8_t head[kMaxHeaders];
  iovec iov[2 + Coalescer::kMaxMembers];
  for (size_t u = 0; u < c.Units(); ++u) {
    VnetHdr vh;
    size_t k = c.Gather(u, &vh, head, iov);
    size_t total = 0;
    for (size_t i = 1; i < k; ++i) total += iov[i].iov_len;
    if (total > kMaxPacket) __builtin_trap();
    c.Members(u, [&](size_t i) { ++seen[i]; });
  }
  for (int s : seen)
    if (s != 1) __builtin_trap();  // every packet is written exactly once
  return 0;
}
