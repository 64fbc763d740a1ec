#pragma once
// IP addresses and prefixes, parsed and printed the way the rest of the program expects:
// dotted quads without leading zeros, IPv6 in its shortest form ("::ffff:1.2.3.4" for mapped addresses),
// an optional zone after "%" for IPv6.
#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tessolink::base {

class Addr {
 public:
  Addr() = default;  // the invalid address
  static Addr V4(std::array<uint8_t, 4> b);
  static Addr V6(std::array<uint8_t, 16> b, std::string zone = {});

  bool valid() const { return family_ != 0; }
  bool is4() const { return family_ == 4; }
  bool is6() const { return family_ == 6; }
  bool is4In6() const;
  // An IPv4-mapped IPv6 address as IPv4; anything else unchanged.
  Addr Unmap() const;
  int BitLen() const { return is4() ? 32 : is6() ? 128 : 0; }
  const std::string& zone() const { return zone_; }
  bool IsUnspecified() const;
  bool IsLoopback() const;
  bool IsLinkLocalUnicast() const;
  bool IsPrivate() const;

  // 4 or 16 meaningful bytes.
  const uint8_t* bytes() const { return b_.data(); }
  std::array<uint8_t, 4> As4() const;
  std::array<uint8_t, 16> As16() const { return b_; }

  std::string ToString() const;
  auto operator<=>(const Addr&) const = default;

 private:
  int family_ = 0;
  std::array<uint8_t, 16> b_{};
  std::string zone_;
};

Result<Addr> ParseAddr(std::string_view s);

class Prefix {
 public:
  Prefix() = default;
  Prefix(Addr a, int bits) : addr_(std::move(a)), bits_(bits) {}
  bool valid() const { return addr_.valid() && bits_ >= 0 && bits_ <= addr_.BitLen(); }
  const Addr& addr() const { return addr_; }
  int bits() const { return bits_; }
  // The prefix with the host bits cleared.
  Prefix Masked() const;
  bool Contains(const Addr& a) const;
  bool IsSingleIP() const { return valid() && bits_ == addr_.BitLen(); }
  std::string ToString() const;
  auto operator<=>(const Prefix&) const = default;

 private:
  Addr addr_;
  int bits_ = -1;
};

// "addr/bits"; no zone allowed, bits in range, no leading zeros or sign in bits.
Result<Prefix> ParsePrefix(std::string_view s);

struct AddrPort {
  Addr addr;
  uint16_t port = 0;
  bool valid() const { return addr.valid(); }
  // "1.2.3.4:51820" or "[v6]:51820"
  std::string ToString() const;
  auto operator<=>(const AddrPort&) const = default;
};
Result<AddrPort> ParseAddrPort(std::string_view s);

// host:port split the usual way ("[v6]:port" takes the brackets off). Fails on a missing port.
Error SplitHostPort(std::string_view hostport, std::string& host, std::string& port);
// Adds brackets around hosts that contain a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace tessolink::base
