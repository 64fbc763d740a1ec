/*
 * Parses, classifies and prints IP addresses, prefixes and address-port pairs. Text goes through
 * inet_pton into a family tag and a 16-byte array; IPv4 uses the first four bytes and leaves the
 * rest zero, so the defaulted comparisons can look at the whole array. The prefix and address-port
 * parsers cut their text apart first and hand the address part to ParseAddr.
 */
#include "base/netip.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

#include "base/strings.h"

namespace tessolink::base {

Addr Addr::V4(std::array<uint8_t, 4> b) {
  Addr a;
  a.family_ = 4;
  std::memcpy(a.b_.data(), b.data(), 4);
  return a;
}

Addr Addr::V6(std::array<uint8_t, 16> b, std::string zone) {
  Addr a;
  a.family_ = 6;
  a.b_ = b;
  a.zone_ = std::move(zone);
  return a;
}

bool Addr::is4In6() const {
  if (!is6()) return false;
  static const uint8_t pre[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(b_.data(), pre, 12) == 0;
}

Addr Addr::Unmap() const {
  if (!is4In6()) return *this;
  return V4({b_[12], b_[13], b_[14], b_[15]});
}

// For IPv6 this takes the last four bytes, which are an embedded IPv4 address only when is4In6
// holds.
std::array<uint8_t, 4> Addr::As4() const {
  if (is4()) return {b_[0], b_[1], b_[2], b_[3]};
  return {b_[12], b_[13], b_[14], b_[15]};
}

bool Addr::IsUnspecified() const {
  // BitLen is 0 for the invalid address, so without this check the loop would not run and the
  // address would count as unspecified.
  if (!valid()) return false;
  for (int i = 0; i < BitLen() / 8; ++i)
    if (b_[i]) return false;
  return true;
}

bool Addr::IsLoopback() const {
  if (is4()) return b_[0] == 127;
  if (!is6()) return false;
  for (int i = 0; i < 15; ++i)
    if (b_[i]) return false;
  return b_[15] == 1;
}

bool Addr::IsLinkLocalUnicast() const {
  if (is4()) return b_[0] == 169 && b_[1] == 254;
  // fe80::/10: the mask keeps the top two bits of the second byte, so 0x80 to 0xbf match.
  return is6() && b_[0] == 0xfe && (b_[1] & 0xc0) == 0x80;
}

bool Addr::IsPrivate() const {
  if (is4()) return b_[0] == 10 || (b_[0] == 172 && (b_[1] & 0xf0) == 16) || (b_[0] == 192 && b_[1] == 168);
  return is6() && (b_[0] & 0xfe) == 0xfc;
}

std::string Addr::ToString() const {
  char buf[INET6_ADDRSTRLEN];
  if (is4()) {
    inet_ntop(AF_INET, b_.data(), buf, sizeof buf);
    return buf;
  }
  if (is6()) {
    inet_ntop(AF_INET6, b_.data(), buf, sizeof buf);
    std::string s = buf;
    if (!zone_.empty()) s += "%" + zone_;
    return s;
  }
  return "invalid IP";
}

Result<Addr> ParseAddr(std::string_view s) {
  // inet_pton reads a C string: text with a NUL inside must not parse as its first part.
  if (s.find('\0') != std::string_view::npos)
    return Unexpected(Errorf("ParseAddr({}): unexpected character", Quote(s)));
  std::string str(s);
  std::string zone;
  if (auto pct = str.find('%'); pct != std::string::npos) {
    zone = str.substr(pct + 1);
    str.resize(pct);
    if (zone.empty()) return Unexpected(Errorf("ParseAddr({}): zone must be a non-empty string", Quote(s)));
  }
  // The colon alone picks the family, so a name such as example.com goes to the IPv4 parser and
  // fails there.
  if (str.find(':') == std::string::npos) {
    if (!zone.empty()) return Unexpected(Errorf("ParseAddr({}): IPv4 addresses cannot have a zone", Quote(s)));
    std::array<uint8_t, 4> b{};
    if (inet_pton(AF_INET, str.c_str(), b.data()) != 1)
      return Unexpected(Errorf("ParseAddr({}): unable to parse IP", Quote(s)));
    return Addr::V4(b);
  }
  std::array<uint8_t, 16> b{};
  if (inet_pton(AF_INET6, str.c_str(), b.data()) != 1)
    return Unexpected(Errorf("ParseAddr({}): unable to parse IP", Quote(s)));
  return Addr::V6(b, zone);
}

Prefix Prefix::Masked() const {
  if (!valid()) return *this;
  auto b = addr_.As16();
  int n = addr_.BitLen() / 8;
  for (int i = 0; i < n; ++i) {
    // keep is how many leading bits of byte i belong to the prefix. With 2001:db8::1/33, bytes 0
    // to 3 stay whole, byte 4 has keep 1 and mask 0x80, and the later bytes become zero.
    int keep = bits_ - i * 8;
    if (keep >= 8) continue;
    b[i] = keep <= 0 ? 0 : static_cast<uint8_t>(b[i] & (0xff << (8 - keep)));
  }
  if (addr_.is4()) return Prefix(Addr::V4({b[0], b[1], b[2], b[3]}), bits_);
  return Prefix(Addr::V6(b), bits_);
}

bool Prefix::Contains(const Addr& a) const {
  if (!valid() || !a.valid() || a.is4() != addr_.is4() || !a.zone().empty()) return false;
  Prefix p(Addr(a.is4() ? Addr::V4(a.As4()) : Addr::V6(a.As16())), bits_);
  return p.Masked().addr() == Masked().addr();
}

std::string Prefix::ToString() const {
  if (!valid()) return "invalid Prefix";
  return addr_.ToString() + "/" + std::to_string(bits_);
}

Result<Prefix> ParsePrefix(std::string_view s) {
  auto slash = s.rfind('/');
  if (slash == std::string_view::npos)
    return Unexpected(Errorf("ParsePrefix({}): no '/'", Quote(s)));
  auto a = ParseAddr(s.substr(0, slash));
  if (!a) return Unexpected(Errorf("ParsePrefix({}): {}", Quote(s), a.error().text()));
  if (!a->zone().empty())
    return Unexpected(Errorf("ParsePrefix({}): IPv6 zones cannot be present in a prefix", Quote(s)));
  std::string_view bs = s.substr(slash + 1);
  // Stays -1 unless the text passes the digit checks, so the range test below also refuses an
  // empty part, "08" and "-1". The cap of three digits rules out overflow in from_chars.
  int bits = -1;
  bool digitsOnly = !bs.empty() && bs.size() <= 3;
  for (char c : bs) digitsOnly = digitsOnly && c >= '0' && c <= '9';
  if (digitsOnly && !(bs.size() > 1 && bs[0] == '0')) std::from_chars(bs.data(), bs.data() + bs.size(), bits);
  if (bits < 0 || bits > a->BitLen())
    return Unexpected(Errorf("ParsePrefix({}): bad bits after slash: {}", Quote(s), Quote(bs)));
  return Prefix(*a, bits);
}

std::string AddrPort::ToString() const {
  // Built by appending: g++ 12 at -O3 warns falsely (-Wrestrict) on "[" + std::string.
  std::string out;
  if (addr.is6()) out += '[';
  out += addr.ToString();
  if (addr.is6()) out += ']';
  out += ':';
  out += std::to_string(port);
  return out;
}

// The port is only checked for stray colons and may come back empty or non-numeric; ParseAddrPort
// does the number check. The outputs may already be overwritten when the bracketed form fails on
// extra colons.
Error SplitHostPort(std::string_view hp, std::string& host, std::string& port) {
  if (hp.empty()) return New("missing port in address");
  if (hp[0] == '[') {
    auto close = hp.find(']');
    if (close == std::string_view::npos) return Errorf("address {}: missing ']' in address", std::string(hp));
    if (close + 1 >= hp.size() || hp[close + 1] != ':')
      return Errorf("address {}: missing port in address", std::string(hp));
    // close - 1 characters lie between the brackets: in "[::1]:80" close is 4, which gives the
    // three characters "::1".
    host = std::string(hp.substr(1, close - 1));
    port = std::string(hp.substr(close + 2));
    if (port.find(':') != std::string::npos) return Errorf("address {}: too many colons in address", std::string(hp));
    return {};
  }
  auto colon = hp.rfind(':');
  if (colon == std::string_view::npos) return Errorf("address {}: missing port in address", std::string(hp));
  // Without brackets the end of an IPv6 address is ambiguous: "2001:db8::1:5" could be all
  // address.
  if (hp.substr(0, colon).find(':') != std::string_view::npos)
    return Errorf("address {}: too many colons in address", std::string(hp));
  host = std::string(hp.substr(0, colon));
  port = std::string(hp.substr(colon + 1));
  return {};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  const bool bracket = host.find(':') != std::string_view::npos;
  std::string out;
  // Room for two brackets and the colon.
  out.reserve(host.size() + port.size() + 3);
  if (bracket) out += '[';
  out += host;
  if (bracket) out += ']';
  out += ':';
  out += port;
  return out;
}

Result<AddrPort> ParseAddrPort(std::string_view s) {
  std::string host, port;
  if (Error e = SplitHostPort(s, host, port)) return Unexpected(e);
  auto a = ParseAddr(host);
  if (!a) return Unexpected(a.error());
  if (s[0] != '[' && a->is6()) return Unexpected(Errorf("invalid ip:port {}, square brackets can only be used with IPv6 addresses", Quote(s)));
  if (s[0] == '[' && a->is4()) return Unexpected(Errorf("invalid ip:port {}, square brackets can only be used with IPv6 addresses", Quote(s)));
  unsigned v = 0;
  auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
  // from_chars stops at the first non-digit without an error, so ptr must have reached the end;
  // "70000" parses but exceeds 16 bits.
  if (port.empty() || ec != std::errc() || ptr != port.data() + port.size() || v > 65535)
    return Unexpected(Errorf("invalid port {} parsing {}", Quote(port), Quote(s)));
  return AddrPort{*a, static_cast<uint16_t>(v)};
}

}  // namespace tessolink::base
