// TUN offloads: the kernel hands the device TCP (and UDP) super-packets of up to 64 KiB
// behind a virtio-net header, which are cut here into MTU-sized packets; in the other
// direction, consecutive TCP segments of one flow are written back as one super-packet,
// so that the kernel's TCP stack sees one packet instead of dozens.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "awgdevice/awgdevice.h"

namespace tessolink::awgdevice::offload {

// The virtio-net header in front of every packet on a TUN device opened with
// IFF_VNET_HDR (the kernel's header is C only), in host byte order.
struct VnetHdr {
  uint8_t flags = 0;
  uint8_t gso_type = 0;
  uint16_t hdr_len = 0;
  uint16_t gso_size = 0;
  uint16_t csum_start = 0;
  uint16_t csum_offset = 0;
};
static_assert(sizeof(VnetHdr) == 10);
inline constexpr uint8_t kNeedsCsum = 1;
inline constexpr uint8_t kGsoNone = 0, kGsoTcp4 = 1, kGsoTcp6 = 4, kGsoUdpL4 = 5, kGsoEcn = 0x80;
// Offload flags for TUNSETOFFLOAD newer than the kernel headers this is built with.
inline constexpr unsigned kTunUso4 = 0x20, kTunUso6 = 0x40;

inline constexpr size_t kVnetHdrLen = sizeof(VnetHdr);
inline constexpr size_t kMaxPacket = 65535;
// IPv6 header plus the largest TCP header.
inline constexpr size_t kMaxHeaders = 40 + 60;

// Internet checksum: ones' complement sum folded to 16 bits (not inverted).
uint16_t Fold(uint64_t sum);
uint64_t Sum(const uint8_t* p, size_t n, uint64_t sum = 0);

// A super-packet read from the TUN device, ready to be cut.
class Segmenter {
 public:
  // Takes the packet behind the header (it must stay valid while segments are taken).
  // False when the header or the packet is malformed or of a kind not offered; the
  // packet is then dropped.
  bool Reset(const VnetHdr& h, uint8_t* pkt, size_t len);
  size_t Count() const { return count_; }
  // Writes segment i (a whole IP packet with its checksums) to out; its length, or 0
  // when it does not fit in cap.
  size_t Segment(size_t i, uint8_t* out, size_t cap) const;

 private:
  uint8_t* pkt_ = nullptr;
  size_t len_ = 0;
  size_t count_ = 0;
  size_t l3_ = 0, hdr_ = 0, mss_ = 0;
  bool v6_ = false, tcp_ = false, gso_ = false;
};

// Groups the packets of one write batch into units to be written: runs of TCP segments
// of one flow become one super-packet, everything else goes on its own. Per flow the
// order is kept. A segment is only joined after its checksums were found right, so no
// check the kernel would make is skipped.
class Coalescer {
 public:
  void Plan(std::span<const PacketRef> pkts);
  size_t Units() const { return units_.size(); }
  // Fills iov with unit u: its virtio-net header (in *h), then the packet, or the edited
  // headers of the first segment (in head, kMaxHeaders bytes) and every segment's
  // payload. iov needs room for 2 + kMaxMembers entries. Returns the entries used.
  size_t Gather(size_t u, VnetHdr* h, uint8_t* head, iovec* iov) const;
  // Writes unit u as separate packets instead (when the kernel refuses super-packets):
  // calls back with each member's index into the batch.
  template <typename F>
  void Members(size_t u, F&& f) const {
    for (int i = units_[u].first; i >= 0; i = next_[i]) f(static_cast<size_t>(i));
  }
  static constexpr size_t kMaxMembers = 64;

 private:
  struct Unit {
    int first = -1, last = -1;
    size_t count = 0;
    size_t payload = 0;  // bytes after the headers, all members
    size_t mss = 0;      // payload of the first member
    size_t l3 = 0, hdr = 0;
    uint32_t next_seq = 0;
    bool v6 = false;
    bool open = false;  // more segments may join
    bool psh = false;
  };
  std::span<const PacketRef> pkts_;
  std::vector<size_t> open_;  // units that more segments may join
  std::vector<Unit> units_;
  std::vector<int> next_;
};

}  // namespace tessolink::awgdevice::offload
