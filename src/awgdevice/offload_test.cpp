// Cutting TUN super-packets and joining TCP segments: lengths, sequence numbers, flags
// and checksums, checked against a plain byte-by-byte checksum written here.
#include "awgdevice/offload.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

namespace tessolink::awgdevice::offload {
namespace {

using Bytes = std::vector<uint8_t>;

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t Be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
// Takes 32 bits so that callers can pass sizes and sums without a cast; the upper half is dropped,
// which Put32 relies on for its second call.
void Put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void Put32(uint8_t* p, uint32_t v) {
  Put16(p, v >> 16);
  Put16(p + 2, v);
}

// RFC 1071, big-endian words, one byte at a time.
uint32_t RefSum(const uint8_t* p, size_t n, uint32_t sum = 0) {
  // Even offsets are the high byte of a word, so an odd last byte counts as if a zero followed it:
  // 12 34 56 gives 0x1234 + 0x5600 = 0x6834. A sum passed in must therefore come from an even
  // number of bytes. Even 65535 bytes stay below 2^32, so the accumulator does not overflow.
  for (size_t i = 0; i < n; ++i) sum += (i % 2 == 0) ? uint32_t(p[i]) << 8 : p[i];
  return sum;
}
// Loops because adding the carry can itself carry: 0x1ffff becomes 0x10000, then 1.
uint16_t RefFold(uint32_t s) {
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return static_cast<uint16_t>(s);
}
// Takes the transport length from the size of the buffer, not from the header's length fields, so
// a wrong length field does not distort it.
uint32_t RefPseudo(const Bytes& pkt, uint8_t proto) {
  bool v6 = pkt[0] >> 4 == 6;
  size_t l3 = v6 ? 40 : size_t(pkt[0] & 15) * 4;
  uint32_t len = static_cast<uint32_t>(pkt.size() - l3);
  uint32_t s = v6 ? RefSum(pkt.data() + 8, 32) : RefSum(pkt.data() + 12, 8);
  // The protocol is the low byte of an otherwise zero word, so it is added as it is; the length
  // goes in as two 16-bit halves, the upper one being zero for these packet sizes.
  return s + proto + (len >> 16) + (len & 0xffff);
}
// IPv6 has no header checksum, so it passes at once. For IPv4 the sum includes the stored
// checksum, and a right one brings the total to 0xffff. Assumes a header without options.
bool Ipv4HeaderOk(const Bytes& p) { return p[0] >> 4 == 6 || RefFold(RefSum(p.data(), 20)) == 0xffff; }
bool L4ChecksumOk(const Bytes& p, uint8_t proto) {
  size_t l3 = p[0] >> 4 == 6 ? 40 : 20;
  return RefFold(RefSum(p.data() + l3, p.size() - l3, RefPseudo(p, proto))) == 0xffff;
}
// Call this after the other bytes are in place, since the sums cover them. The version nibble must
// be set too, as it selects the layout. Both fields are zeroed first so that an old value does not
// enter its own sum.
void SetChecksums(Bytes& p, uint8_t proto) {
  bool v6 = p[0] >> 4 == 6;
  size_t l3 = v6 ? 40 : 20;
  if (!v6) {
    p[10] = p[11] = 0;
    Put16(&p[10], static_cast<uint16_t>(~RefFold(RefSum(p.data(), 20))));
  }
  size_t field = l3 + (proto == 6 ? 16 : 6);
  p[field] = p[field + 1] = 0;
  Put16(&p[field], static_cast<uint16_t>(~RefFold(RefSum(p.data() + l3, p.size() - l3, RefPseudo(p, proto)))));
}

// Make is called with designated initializers, which must follow the order of declaration; moving
// a field here breaks those calls.
struct Spec {
  bool v6 = false;
  uint8_t proto = 6;
  size_t payload = 0;
  uint32_t seq = 1000;
  uint8_t flags = 0x10;  // ACK
  uint16_t id = 7;
  uint16_t sport = 40000, dport = 5201;
  uint8_t ts = 1;  // a TCP timestamp option byte, to tell segments' options apart
  uint8_t fill = 0;
};

// A whole IP packet with right checksums; payload bytes count up from fill.
Bytes Make(const Spec& s) {
  size_t l3 = s.v6 ? 40 : 20;
  size_t l4 = s.proto == 6 ? 32 : 8;  // TCP with a 12-byte option block
  Bytes p(l3 + l4 + s.payload);
  if (s.v6) {
    p[0] = 0x60;
    Put16(&p[4], static_cast<uint32_t>(l4 + s.payload));
    p[6] = s.proto;
    p[7] = 64;
    // Source and destination get different bytes, so mixing up the two addresses or reading at a
    // wrong offset changes what is compared.
    for (int i = 0; i < 16; ++i) p[8 + i] = static_cast<uint8_t>(0xfd), p[24 + i] = static_cast<uint8_t>(i);
    p[23] = 1;
  } else {
    p[0] = 0x45;
    Put16(&p[2], static_cast<uint32_t>(p.size()));
    Put16(&p[4], s.id);
    p[6] = 0x40;  // DF
    p[8] = 64;
    p[9] = s.proto;
    const uint8_t src[4] = {10, 251, 0, 1}, dst[4] = {10, 251, 0, 2};
    std::memcpy(&p[12], src, 4);
    std::memcpy(&p[16], dst, 4);
  }
  uint8_t* t = &p[l3];
  Put16(t, s.sport);
  Put16(t + 2, s.dport);
  if (s.proto == 6) {
    Put32(t + 4, s.seq);
    Put32(t + 8, 555);
    // The data offset counts 32-bit words in the upper four bits: 8 words are the 32 header bytes
    // reserved above.
    t[12] = 8 << 4;
    t[13] = s.flags;
    Put16(t + 14, 512);
    // Two no-op bytes pad the 10-byte timestamp option to 12. The byte from ts is the lowest of
    // the timestamp value, so changing it alters the options but no length.
    const uint8_t opt[12] = {1, 1, 8, 10, 0, 0, 0, s.ts, 0, 0, 0, 9};
    std::memcpy(t + 20, opt, 12);
  } else {
    Put16(t + 4, static_cast<uint32_t>(l4 + s.payload));
  }
  for (size_t i = 0; i < s.payload; ++i) p[l3 + l4 + i] = static_cast<uint8_t>(s.fill + i);
  SetChecksums(p, s.proto);
  return p;
}

// Sets ACK, PSH, FIN and CWR on the super-packet so that the flag rules show up at both ends of
// the run, then puts the payloads together again to prove that no byte is lost, repeated or moved.
TEST(Segmenter, CutsSuperPacketsIntoRightPackets) {
  struct Case {
    const char* name;
    bool v6;
    uint8_t proto;
    uint8_t gso;
    size_t payload, mss;
  };
  // Expected cuts: 10000 bytes by 1368 give 8 segments with 424 in the last; 4000 by 1000 give 4
  // full ones; 3001 by 1200 give 3 with 601 in the last; 65000 by 1400 give 47 with 600 in the
  // last.
  const Case cases[] = {
      {"tcp4", false, 6, kGsoTcp4, 10000, 1368},
      {"tcp6", true, 6, kGsoTcp6, 4000, 1000},  // ends on a whole segment
      {"udp4", false, 17, kGsoUdpL4, 3001, 1200},
      {"udp6", true, 17, kGsoUdpL4, 65000, 1400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Spec s{.v6 = c.v6, .proto = c.proto, .payload = c.payload, .flags = 0x10 | 0x08 | 0x01 | 0x80};
    Bytes big = Make(s);
    size_t hdr = (c.v6 ? 40 : 20) + (c.proto == 6 ? 32 : 8);
    VnetHdr h;
    // csum_start and csum_offset may stay zero here: for super-packets Reset finds the headers
    // itself and Segment computes the checksums from scratch.
    h.flags = kNeedsCsum;
    h.gso_type = c.gso;
    h.gso_size = static_cast<uint16_t>(c.mss);
    Segmenter seg;
    ASSERT_TRUE(seg.Reset(h, big.data(), big.size()));
    size_t want = (c.payload + c.mss - 1) / c.mss;
    ASSERT_EQ(seg.Count(), want);
    Bytes joined;
    for (size_t i = 0; i < seg.Count(); ++i) {
      Bytes out(2000);
      size_t n = seg.Segment(i, out.data(), out.size());
      ASSERT_GT(n, hdr);
      out.resize(n);
      size_t plen = std::min(c.mss, c.payload - i * c.mss);
      EXPECT_EQ(n, hdr + plen);
      EXPECT_TRUE(Ipv4HeaderOk(out)) << i;
      EXPECT_TRUE(L4ChecksumOk(out, c.proto)) << i;
      if (c.v6) {
        EXPECT_EQ(Be16(&out[4]), n - 40);
      } else {
        EXPECT_EQ(Be16(&out[2]), n);
        // Make's default ID is 7, and Segment adds the segment's index to it.
        EXPECT_EQ(Be16(&out[4]), 7 + i);
      }
      size_t l3 = c.v6 ? 40 : 20;
      if (c.proto == 6) {
        EXPECT_EQ(Be32(&out[l3 + 4]), 1000 + i * c.mss);
        bool last = i + 1 == seg.Count();
        EXPECT_EQ((out[l3 + 13] & 0x09) != 0, last) << "FIN and PSH only on the last";
        EXPECT_EQ((out[l3 + 13] & 0x80) != 0, i == 0) << "CWR only on the first";
        EXPECT_EQ(out[l3 + 13] & 0x10, 0x10);
      } else {
        EXPECT_EQ(Be16(&out[l3 + 4]), n - l3);
      }
      joined.insert(joined.end(), out.begin() + static_cast<long>(hdr), out.end());
    }
    EXPECT_TRUE(std::equal(joined.begin(), joined.end(), big.begin() + static_cast<long>(hdr), big.end()));
    // One byte less than the first segment needs; the payload exceeds the segment size in all four
    // cases, so segment 0 is a full one.
    Bytes small(hdr + c.mss - 1);
    EXPECT_EQ(seg.Segment(0, small.data(), small.size()), 0u) << "a segment that does not fit is refused";
  }
}

TEST(Segmenter, CompletesChecksumLeftToIt) {
  for (uint8_t proto : {uint8_t(6), uint8_t(17)}) {
    Bytes p = Make({.proto = proto, .payload = 777});
    size_t field = 20 + (proto == 6 ? 16 : 6);
    // What the kernel leaves: the pseudo-header sum in the field.
    p[field] = p[field + 1] = 0;
    // Stored without inverting, because Reset sums from csum_start with this field included and
    // inverts the total once.
    Put16(&p[field], RefFold(RefPseudo(p, proto)));
    VnetHdr h;
    h.flags = kNeedsCsum;
    h.csum_start = 20;
    // Reset recognises UDP by the offset 6, where a computed zero has to be sent as 0xffff.
    h.csum_offset = proto == 6 ? 16 : 6;
    Segmenter seg;
    ASSERT_TRUE(seg.Reset(h, p.data(), p.size()));
    ASSERT_EQ(seg.Count(), 1u);
    Bytes out(p.size());
    ASSERT_EQ(seg.Segment(0, out.data(), out.size()), p.size());
    EXPECT_TRUE(L4ChecksumOk(out, proto)) << int(proto);
  }
}

// The VnetHdr values are, in order, flags, gso_type, hdr_len, gso_size, csum_start and
// csum_offset. The packet is 3052 bytes long: 30 bytes cut into its TCP header, and a checksum
// field at 20 + 4000 lies beyond its end.
TEST(Segmenter, RefusesMalformedHeaders) {
  Bytes p = Make({.payload = 3000});
  struct Case {
    const char* name;
    VnetHdr h;
    size_t len;
  };
  const Case cases[] = {
      {"segment size 0", {0, kGsoTcp4, 0, 0, 0, 0}, p.size()},
      {"unknown kind", {0, 3, 0, 1000, 0, 0}, p.size()},
      {"tcp6 kind on ipv4", {0, kGsoTcp6, 0, 1000, 0, 0}, p.size()},
      {"udp kind on tcp", {0, kGsoUdpL4, 0, 1000, 0, 0}, p.size()},
      {"truncated headers", {0, kGsoTcp4, 0, 1000, 0, 0}, 30},
      {"checksum field past the end", {kNeedsCsum, kGsoNone, 0, 0, 20, 4000}, p.size()},
      {"empty", {0, kGsoNone, 0, 0, 0, 0}, 0},
  };
  for (const Case& c : cases) {
    Segmenter seg;
    // Reset may write a checksum into the packet, so each case works on its own copy.
    Bytes copy = p;
    EXPECT_FALSE(seg.Reset(c.h, copy.data(), c.len)) << c.name;
    EXPECT_EQ(seg.Count(), 0u) << c.name;
  }
}

// The references point into pkts, so those buffers must not be changed in size or freed while the
// result is in use. Coalescer keeps a span of the result as well, so that vector must outlive
// calls to Gather.
std::vector<PacketRef> Refs(const std::vector<Bytes>& pkts) {
  std::vector<PacketRef> r;
  for (const Bytes& p : pkts) r.push_back({p.data(), p.size()});
  return r;
}

// Unit u as the kernel would get it: header and packet bytes.
Bytes Unit(const Coalescer& c, size_t u, VnetHdr* h) {
  uint8_t head[kMaxHeaders];
  iovec iov[2 + Coalescer::kMaxMembers];
  size_t n = c.Gather(u, h, head, iov);
  Bytes out;
  // Entry 0 is the virtio-net header, already available through h. The bytes are copied out
  // because head, which one of the entries may point to, ends with this function.
  for (size_t i = 1; i < n; ++i) {
    const uint8_t* b = static_cast<const uint8_t*>(iov[i].iov_base);
    out.insert(out.end(), b, b + iov[i].iov_len);
  }
  return out;
}

std::vector<size_t> MembersOf(const Coalescer& c, size_t u) {
  std::vector<size_t> m;
  c.Members(u, [&](size_t i) { m.push_back(i); });
  return m;
}

// A run of full segments of one flow, the last one shorter and pushed.
std::vector<Bytes> Flow(bool v6, int count, size_t mss, uint32_t seq = 1000, uint16_t sport = 40000) {
  std::vector<Bytes> pkts;
  for (int i = 0; i < count; ++i) {
    bool last = i + 1 == count;
    pkts.push_back(Make({.v6 = v6,
                         .payload = last ? mss / 2 : mss,
                         .seq = seq,
                         .flags = static_cast<uint8_t>(last ? 0x18 : 0x10),
                         .id = static_cast<uint16_t>(7 + i),
                         .sport = sport,
                         .fill = static_cast<uint8_t>(i * 31)}));
    // Advances by the payload alone: 72 is the IPv6 header plus 32 bytes of TCP header, 52 the
    // same for IPv4.
    seq += static_cast<uint32_t>(pkts.back().size() - (v6 ? 72 : 52));
  }
  return pkts;
}

TEST(Coalescer, JoinsARunAndCuttingItGivesTheSegmentsBack) {
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "ipv6" : "ipv4");
    // Payload is 39 * 1368 + 684 = 54036 bytes, so 40 members fit both the member limit and the
    // packet size and must form one unit.
    auto pkts = Flow(v6, 40, 1368);
    auto refs = Refs(pkts);
    Coalescer c;
    c.Plan(refs);
    ASSERT_EQ(c.Units(), 1u);
    VnetHdr h;
    Bytes big = Unit(c, 0, &h);
    size_t l3 = v6 ? 40 : 20;
    EXPECT_EQ(h.gso_type, v6 ? kGsoTcp6 : kGsoTcp4);
    EXPECT_EQ(h.flags, kNeedsCsum);
    EXPECT_EQ(h.gso_size, 1368);
    EXPECT_EQ(h.hdr_len, l3 + 32);
    EXPECT_EQ(h.csum_start, l3);
    EXPECT_EQ(h.csum_offset, 16);
    EXPECT_EQ(big[l3 + 13] & 0x08, 0x08) << "the push of the last segment";
    // Completing the checksum as the kernel would gives a right one for the whole.
    Bytes done = big;
    // The field already holds the pseudo-header sum, so a plain sum over the segment covers
    // everything the checksum needs.
    uint32_t s = RefSum(done.data() + l3, done.size() - l3);
    Put16(&done[l3 + 16], static_cast<uint16_t>(~RefFold(s)));
    EXPECT_TRUE(L4ChecksumOk(done, 6));
    EXPECT_TRUE(Ipv4HeaderOk(done));
    Segmenter seg;
    ASSERT_TRUE(seg.Reset(h, big.data(), big.size()));
    ASSERT_EQ(seg.Count(), pkts.size());
    for (size_t i = 0; i < pkts.size(); ++i) {
      Bytes out(2000);
      out.resize(seg.Segment(i, out.data(), out.size()));
      // Holds for whole packets, checksums included, because Flow numbers the IPv4 IDs one by one
      // and sets PSH on the last segment, just what Segment recreates.
      EXPECT_EQ(out, pkts[i]) << i;
    }
  }
}

// Starts from six segments with sequence numbers 1000 to 6000, the last one short and pushed, and
// disturbs one thing per case. A packet of the same flow that cannot join closes the open unit, so
// later segments start a new one and do not overtake it; packets of another flow or protocol leave
// the unit open.
TEST(Coalescer, KeepsApartWhatMustNotBeJoined) {
  struct Case {
    const char* name;
    std::function<void(std::vector<Bytes>&)> edit;
    std::vector<std::vector<size_t>> units;  // members of each unit, in order
  };
  // Flips a payload bit and leaves the checksum stale. Cases that call Make get right checksums
  // instead, so they are kept apart by the property they name and not by a bad sum.
  auto corrupt_payload = [](Bytes& p) { p.back() ^= 1; };
  const Case cases[] = {
      {"a bad TCP checksum", [&](auto& v) { corrupt_payload(v[2]); }, {{0, 1}, {2}, {3, 4, 5}}},
      {"a bad IPv4 header checksum", [](auto& v) { v[1][8] = 63; }, {{0}, {1}, {2, 3, 4, 5}}},
      {"a gap in the sequence", [](auto& v) { v[3] = Make({.payload = 1000, .seq = 999999, .id = 10}); },
       {{0, 1, 2}, {3}, {4, 5}}},
      {"a FIN", [](auto& v) { v[2] = Make({.payload = 1000, .seq = 3000, .flags = 0x11, .id = 9}); },
       {{0, 1}, {2}, {3, 4, 5}}},
      {"other TCP options", [](auto& v) { v[2] = Make({.payload = 1000, .seq = 3000, .id = 9, .ts = 2}); },
       {{0, 1}, {2}, {3, 4, 5}}},
      {"a short segment ends the run", [](auto& v) { v[1] = Make({.payload = 500, .seq = 2000, .id = 8}); },
       {{0, 1}, {2, 3, 4, 5}}},
      {"another flow in between", [](auto& v) { v.insert(v.begin() + 2, Make({.payload = 1000, .sport = 1})); },
       {{0, 1, 3, 4, 5, 6}, {2}}},
      {"a UDP packet in between", [](auto& v) { v.insert(v.begin() + 2, Make({.proto = 17, .payload = 100})); },
       {{0, 1, 3, 4, 5, 6}, {2}}},
      {"a pure ACK", [](auto& v) { v[0] = Make({.payload = 0, .seq = 1000}); }, {{0}, {1, 2, 3, 4, 5}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pkts = Flow(false, 6, 1000);
    c.edit(pkts);
    auto refs = Refs(pkts);
    Coalescer co;
    co.Plan(refs);
    std::vector<std::vector<size_t>> got;
    for (size_t u = 0; u < co.Units(); ++u) got.push_back(MembersOf(co, u));
    EXPECT_EQ(got, c.units);
    // Every packet written alone is written unchanged.
    for (size_t u = 0; u < co.Units(); ++u) {
      if (got[u].size() != 1) continue;
      VnetHdr h;
      // Also covers the damaged packets: they must go out with their wrong checksums intact, not
      // repaired.
      EXPECT_EQ(Unit(co, u, &h), pkts[got[u][0]]);
      EXPECT_EQ(h.gso_type, kGsoNone);
      EXPECT_EQ(h.flags, 0);
    }
  }
}

// Here the size limit applies before the member limit: 46 segments make 46 * 1400 + 52 = 64452
// bytes and a 47th would pass 65535. 200 segments thus need five units, four of 46 and one of 16.
TEST(Coalescer, StaysBelowTheSizeOfOnePacket) {
  auto pkts = Flow(false, 200, 1400);
  auto refs = Refs(pkts);
  Coalescer c;
  c.Plan(refs);
  size_t total = 0;
  ASSERT_GT(c.Units(), 4u);
  for (size_t u = 0; u < c.Units(); ++u) {
    VnetHdr h;
    Bytes b = Unit(c, u, &h);
    EXPECT_LE(b.size(), kMaxPacket);
    EXPECT_LE(MembersOf(c, u).size(), Coalescer::kMaxMembers);
    total += MembersOf(c, u).size();
  }
  // Splitting at the limit must neither drop the segment that did not fit nor count it twice.
  EXPECT_EQ(total, pkts.size());
}

}  // namespace
}  // namespace tessolink::awgdevice::offload
