#include "awgdevice/offload.h"

#include <algorithm>
#include <cstring>

namespace tessolink::awgdevice::offload {
namespace {

constexpr uint8_t kTcp = 6, kUdp = 17;
constexpr uint8_t kFin = 0x01, kPsh = 0x08, kAck = 0x10, kCwr = 0x80;

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t Be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
void PutBe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void PutBe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
// Checksums are summed over words in memory order; the folded result goes back the
// same way, so no byte swapping is needed on either kind of machine.
void PutSum(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }

// Sum of the pseudo-header of a transport segment of l4_len bytes.
uint64_t PseudoSum(const uint8_t* ip, bool v6, uint8_t proto, size_t l4_len) {
  uint8_t tail[8] = {};
  if (v6) {
    PutBe32(tail, static_cast<uint32_t>(l4_len));
    tail[7] = proto;
    return Sum(tail, 8, Sum(ip + 8, 32));
  }
  tail[1] = proto;
  PutBe16(tail + 2, static_cast<uint16_t>(l4_len));
  return Sum(tail, 4, Sum(ip + 12, 8));
}

void SetIpv4Checksum(uint8_t* ip, size_t ihl) {
  ip[10] = ip[11] = 0;
  PutSum(ip + 10, static_cast<uint16_t>(~Fold(Sum(ip, ihl))));
}

// Network and transport header lengths of an IPv4 or IPv6 packet carrying proto
// directly (no IPv6 extension headers); false when it is anything else or truncated.
bool ParseHeaders(const uint8_t* p, size_t len, uint8_t proto, size_t* l3, size_t* hdr, bool* v6) {
  if (len < 20) return false;
  uint8_t version = p[0] >> 4;
  if (version == 4) {
    *l3 = size_t(p[0] & 15) * 4;
    if (*l3 < 20 || p[9] != proto) return false;
    *v6 = false;
  } else if (version == 6) {
    *l3 = 40;
    if (len < 40 || p[6] != proto) return false;
    *v6 = true;
  } else {
    return false;
  }
  if (proto == kTcp) {
    if (len < *l3 + 20) return false;
    size_t doff = size_t(p[*l3 + 12] >> 4) * 4;
    if (doff < 20) return false;
    *hdr = *l3 + doff;
  } else {
    *hdr = *l3 + 8;
  }
  return *hdr <= len;
}

}  // namespace

uint16_t Fold(uint64_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

uint64_t Sum(const uint8_t* p, size_t n, uint64_t sum) {
  // 32-bit words into a 64-bit accumulator: no carry is lost below 2^32 words.
  while (n >= 16) {
    uint32_t w[4];
    std::memcpy(w, p, 16);
    sum += uint64_t(w[0]) + w[1] + w[2] + w[3];
    p += 16;
    n -= 16;
  }
  while (n >= 4) {
    uint32_t w;
    std::memcpy(&w, p, 4);
    sum += w;
    p += 4;
    n -= 4;
  }
  if (n >= 2) {
    uint16_t w;
    std::memcpy(&w, p, 2);
    sum += w;
    p += 2;
    n -= 2;
  }
  if (n) {
    uint16_t w = 0;
    std::memcpy(&w, p, 1);  // the odd byte, padded with a zero byte after it
    sum += w;
  }
  return sum;
}

// ---------------------------------------------------------------------------
// cutting super-packets

bool Segmenter::Reset(const VnetHdr& h, uint8_t* pkt, size_t len) {
  count_ = 0;
  pkt_ = pkt;
  len_ = len;
  if (len == 0 || len > kMaxPacket) return false;
  uint8_t type = h.gso_type & ~kGsoEcn;
  if (type == kGsoNone) {
    if (h.flags & kNeedsCsum) {
      // The kernel left the transport checksum to us; the field holds the pseudo-header sum.
      size_t start = h.csum_start, field = size_t(h.csum_start) + h.csum_offset;
      if (field + 2 > len || start > len) return false;
      uint16_t v = static_cast<uint16_t>(~Fold(Sum(pkt + start, len - start)));
      if (v == 0 && h.csum_offset == 6) v = 0xffff;  // UDP: zero means "no checksum"
      PutSum(pkt + field, v);
    }
    gso_ = false;
    count_ = 1;
    return true;
  }
  if (type == kGsoTcp4 || type == kGsoTcp6) {
    tcp_ = true;
  } else if (type == kGsoUdpL4) {
    tcp_ = false;
  } else {
    return false;
  }
  if (!ParseHeaders(pkt, len, tcp_ ? kTcp : kUdp, &l3_, &hdr_, &v6_)) return false;
  if (tcp_ && v6_ != (type == kGsoTcp6)) return false;
  mss_ = h.gso_size;
  if (mss_ == 0) return false;
  size_t payload = len - hdr_;
  gso_ = true;
  count_ = payload == 0 ? 1 : (payload + mss_ - 1) / mss_;
  return true;
}

size_t Segmenter::Segment(size_t i, uint8_t* out, size_t cap) const {
  if (i >= count_) return 0;
  if (!gso_) {
    if (len_ > cap) return 0;
    std::memcpy(out, pkt_, len_);
    return len_;
  }
  size_t off = hdr_ + i * mss_;
  size_t plen = std::min(mss_, len_ - off);
  size_t n = hdr_ + plen;
  if (n > cap) return 0;
  std::memcpy(out, pkt_, hdr_);
  std::memcpy(out + hdr_, pkt_ + off, plen);
  if (v6_) {
    PutBe16(out + 4, static_cast<uint16_t>(n - 40));
  } else {
    PutBe16(out + 2, static_cast<uint16_t>(n));
    PutBe16(out + 4, static_cast<uint16_t>(Be16(pkt_ + 4) + i));
    SetIpv4Checksum(out, l3_);
  }
  uint8_t* l4 = out + l3_;
  size_t field;
  if (tcp_) {
    PutBe32(l4 + 4, static_cast<uint32_t>(Be32(pkt_ + l3_ + 4) + i * mss_));
    if (i + 1 < count_) l4[13] &= static_cast<uint8_t>(~(kFin | kPsh));
    if (i > 0) l4[13] &= static_cast<uint8_t>(~kCwr);
    field = 16;
  } else {
    PutBe16(l4 + 4, static_cast<uint16_t>(n - l3_));
    field = 6;
  }
  l4[field] = l4[field + 1] = 0;
  uint16_t v = static_cast<uint16_t>(~Fold(Sum(l4, n - l3_, PseudoSum(out, v6_, tcp_ ? kTcp : kUdp, n - l3_))));
  if (v == 0 && !tcp_) v = 0xffff;
  PutSum(l4 + field, v);
  return n;
}

// ---------------------------------------------------------------------------
// joining segments

namespace {

// A TCP segment that may be joined to others: plain data with ACK (and maybe PSH), no
// IPv4 options or fragments, no IPv6 extension headers, right checksums.
struct Segment {
  size_t l3 = 0, hdr = 0, payload = 0;
  bool v6 = false;
  uint32_t seq = 0;
  bool psh = false;
};

bool Joinable(const PacketRef& p, Segment* s) {
  if (!ParseHeaders(p.data, p.len, kTcp, &s->l3, &s->hdr, &s->v6)) return false;
  const uint8_t* ip = p.data;
  if (s->v6) {
    if (size_t(Be16(ip + 4)) + 40 != p.len) return false;
  } else {
    if (s->l3 != 20 || Be16(ip + 2) != p.len) return false;
    if ((Be16(ip + 6) & 0x3fff) != 0) return false;  // a fragment
    if (Fold(Sum(ip, 20)) != 0xffff) return false;
  }
  if (p.len + kVnetHdrLen > kMaxPacket) return false;
  const uint8_t* tcp = ip + s->l3;
  uint8_t flags = tcp[13];
  if ((flags & ~(kAck | kPsh)) != 0 || !(flags & kAck)) return false;
  s->payload = p.len - s->hdr;
  if (s->payload == 0) return false;
  size_t l4 = p.len - s->l3;
  if (Fold(Sum(tcp, l4, PseudoSum(ip, s->v6, kTcp, l4))) != 0xffff) return false;
  s->seq = Be32(tcp + 4);
  s->psh = flags & kPsh;
  return true;
}

// Same addresses and ports.
bool SameFlow(const PacketRef& a, size_t a_l3, bool a_v6, const PacketRef& b, size_t b_l3, bool b_v6) {
  if (a_v6 != b_v6) return false;
  bool addrs = a_v6 ? std::memcmp(a.data + 8, b.data + 8, 32) == 0 : std::memcmp(a.data + 12, b.data + 12, 8) == 0;
  return addrs && std::memcmp(a.data + a_l3, b.data + b_l3, 4) == 0;
}

// Everything but lengths, IDs, sequence number, PSH and checksums equal.
bool SameHeaders(const PacketRef& a, const PacketRef& b, size_t l3, size_t hdr, bool v6) {
  const uint8_t* x = a.data;
  const uint8_t* y = b.data;
  if (v6) {
    if (std::memcmp(x, y, 4) != 0 || x[7] != y[7]) return false;
  } else {
    if (x[1] != y[1] || x[8] != y[8] || (x[6] & 0x40) != (y[6] & 0x40)) return false;
  }
  const uint8_t* t = x + l3;
  const uint8_t* u = y + l3;
  if (std::memcmp(t + 8, u + 8, 5) != 0) return false;  // ack number, data offset
  if (std::memcmp(t + 14, u + 14, 2) != 0) return false;  // window
  return std::memcmp(t + 20, u + 20, hdr - l3 - 20) == 0;  // options
}

}  // namespace

void Coalescer::Plan(std::span<const PacketRef> pkts) {
  pkts_ = pkts;
  units_.clear();
  open_.clear();
  next_.assign(pkts.size(), -1);
  constexpr size_t kMaxOpen = 8;
  for (size_t i = 0; i < pkts.size(); ++i) {
    const PacketRef& p = pkts[i];
    Segment s;
    bool joinable = Joinable(p, &s);
    // The open unit of this packet's flow, if any.
    size_t at = open_.size();
    size_t l3 = 0, hdr = 0;
    bool v6 = false;
    if (joinable || ParseHeaders(p.data, p.len, kTcp, &l3, &hdr, &v6)) {
      if (joinable) l3 = s.l3, v6 = s.v6;
      for (size_t k = 0; k < open_.size(); ++k) {
        const Unit& u = units_[open_[k]];
        if (SameFlow(pkts[u.first], u.l3, u.v6, p, l3, v6)) {
          at = k;
          break;
        }
      }
    }
    if (at < open_.size()) {
      Unit& u = units_[open_[at]];
      if (joinable && u.next_seq == s.seq && s.payload <= u.mss && u.count < kMaxMembers && s.hdr == u.hdr &&
          u.hdr + u.payload + s.payload <= kMaxPacket && SameHeaders(pkts[u.first], p, u.l3, u.hdr, u.v6)) {
        next_[u.last] = static_cast<int>(i);
        u.last = static_cast<int>(i);
        ++u.count;
        u.payload += s.payload;
        u.next_seq += static_cast<uint32_t>(s.payload);
        u.psh = s.psh;
        // A short segment or a push ends the run, as on the wire.
        if (s.payload < u.mss || s.psh) {
          u.open = false;
          open_.erase(open_.begin() + static_cast<long>(at));
        }
        continue;
      }
      // Later segments of this flow must not overtake this packet.
      u.open = false;
      open_.erase(open_.begin() + static_cast<long>(at));
    }
    Unit u;
    u.first = u.last = static_cast<int>(i);
    u.count = 1;
    if (joinable && !s.psh) {
      u.payload = u.mss = s.payload;
      u.l3 = s.l3;
      u.hdr = s.hdr;
      u.v6 = s.v6;
      u.next_seq = s.seq + static_cast<uint32_t>(s.payload);
      u.open = true;
      if (open_.size() == kMaxOpen) {
        units_[open_.front()].open = false;
        open_.erase(open_.begin());
      }
      open_.push_back(units_.size());
    }
    units_.push_back(u);
  }
}

size_t Coalescer::Gather(size_t index, VnetHdr* h, uint8_t* head, iovec* iov) const {
  const Unit& u = units_[index];
  const PacketRef& first = pkts_[u.first];
  *h = {};
  iov[0] = {h, kVnetHdrLen};
  if (u.count == 1) {
    iov[1] = {const_cast<uint8_t*>(first.data), first.len};
    return 2;
  }
  size_t total = u.hdr + u.payload;
  std::memcpy(head, first.data, u.hdr);
  if (u.v6) {
    PutBe16(head + 4, static_cast<uint16_t>(total - 40));
  } else {
    PutBe16(head + 2, static_cast<uint16_t>(total));
    SetIpv4Checksum(head, u.l3);
  }
  uint8_t* tcp = head + u.l3;
  if (u.psh) tcp[13] |= kPsh;
  // The kernel completes the checksum from here: the field holds the pseudo-header sum.
  tcp[16] = tcp[17] = 0;
  PutSum(tcp + 16, Fold(PseudoSum(head, u.v6, kTcp, total - u.l3)));
  h->flags = kNeedsCsum;
  h->gso_type = u.v6 ? kGsoTcp6 : kGsoTcp4;
  h->hdr_len = static_cast<uint16_t>(u.hdr);
  h->gso_size = static_cast<uint16_t>(u.mss);
  h->csum_start = static_cast<uint16_t>(u.l3);
  h->csum_offset = 16;
  iov[1] = {head, u.hdr};
  size_t n = 2;
  for (int i = u.first; i >= 0; i = next_[i])
    iov[n++] = {const_cast<uint8_t*>(pkts_[i].data + u.hdr), pkts_[i].len - u.hdr};
  return n;
}

}  // namespace tessolink::awgdevice::offload
