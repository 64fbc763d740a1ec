/*
 * Turns text into endpoints, prefixes, keys and a whole ConfigChange, and formats the first three
 * back into text. ParseConfig walks the text line by line and leaves the values to the smaller
 * parsers, which write their result only after the input has passed. The first public_key line
 * moves it from device settings to peer settings, and from then on lines apply to the latest
 * public_key. An error ends the parse with a message and may leave the change partly filled, so a
 * caller has to drop it then.
 */
#include "awgdevice/config.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <charconv>
#include <cstring>

namespace tessolink::awgdevice {

// ---- Endpoint ----

bool Endpoint::operator==(const Endpoint& o) const {
  // Family and port are compared before the address, so two unset endpoints (family 0) match when
  // their ports do. For IPv4 just the first 4 bytes of addr count.
  if (family != o.family || port != o.port) return false;
  if (family == 0) return true;
  return std::memcmp(addr, o.addr, family == 4 ? 4 : 16) == 0 && scope_id == o.scope_id;
}

std::string Endpoint::ToString() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (family == 4) {
    inet_ntop(AF_INET, addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(port);
  }
  if (family == 6) {
    inet_ntop(AF_INET6, addr, buf, sizeof buf);
    std::string s = "[" + std::string(buf);
    // scope_id 0 means no zone. An index whose interface is gone is printed as a number, which
    // Parse reads back as an index.
    if (scope_id) {
      char ifname[IF_NAMESIZE] = {};
      if (if_indextoname(scope_id, ifname))
        s += "%" + std::string(ifname);
      else
        s += "%" + std::to_string(scope_id);
    }
    return s + "]:" + std::to_string(port);
  }
  return "";
}

namespace {

bool ParseUint(std::string_view s, uint64_t max, uint64_t* out) {
  // 20 digits are the longest a uint64_t can need; from_chars then refuses a 20-digit value that
  // overflows. The digit check keeps out signs and spaces, while leading zeros pass: 00080 gives
  // 80.
  if (s.empty() || s.size() > 20) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v > max) return false;
  *out = v;
  return true;
}

}  // namespace

bool Endpoint::Parse(std::string_view text, Endpoint* out) {
  Endpoint ep;
  std::string_view host, port;
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find(']');
    // The bracket must be followed by a colon. With ']' at index 9 the host is the 8 characters
    // from index 1 and the port starts at index 11.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return false;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    std::string h(host);
    size_t pct = h.find('%');
    if (pct != std::string::npos) {
      std::string zone = h.substr(pct + 1);
      h.resize(pct);
      if (zone.empty()) return false;
      uint64_t idx = 0;
      // A zone of digits that fits 32 bits is taken as an interface index; other text must name an
      // interface that exists now, or the endpoint is refused.
      if (ParseUint(zone, UINT32_MAX, &idx)) {
        ep.scope_id = static_cast<uint32_t>(idx);
      } else {
        ep.scope_id = if_nametoindex(zone.c_str());
        if (ep.scope_id == 0) return false;
      }
    }
    if (inet_pton(AF_INET6, h.c_str(), ep.addr) != 1) return false;
    ep.family = 6;
  } else {
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return false;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    std::string h(host);
    // inet_pton takes numeric addresses, so a host name is refused rather than looked up, and so
    // is an IPv6 address without brackets.
    if (inet_pton(AF_INET, h.c_str(), ep.addr) != 1) return false;
    ep.family = 4;
  }
  uint64_t p = 0;
  if (!ParseUint(port, 65535, &p) || p == 0) return false;
  ep.port = static_cast<uint16_t>(p);
  // An IPv4-mapped address is sent to as plain IPv4.
  static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (ep.family == 6 && std::memcmp(ep.addr, kMapped, 12) == 0) {
    uint8_t v4[4];
    // The last four bytes go through v4 because clearing addr would wipe them. With the tail and
    // scope_id zeroed, the result equals the same endpoint written as IPv4.
    std::memcpy(v4, ep.addr + 12, 4);
    std::memset(ep.addr, 0, sizeof ep.addr);
    std::memcpy(ep.addr, v4, 4);
    ep.family = 4;
    ep.scope_id = 0;
  }
  *out = ep;
  return true;
}

// ---- Prefix ----

void MaskAddress(const uint8_t* addr, int bytes, int len, std::array<uint8_t, 16>* out) {
  // out is cleared first, so it must not share storage with addr; Mask passes a separate array for
  // that reason. For len 20, bytes 0 and 1 are copied whole, byte 2 has 20 - 16 = 4 bits left and
  // is masked with 0xf0, and the rest stay zero.
  out->fill(0);
  for (int i = 0; i < bytes; ++i) {
    int bits = len - 8 * i;
    if (bits >= 8)
      (*out)[i] = addr[i];
    else if (bits > 0)
      (*out)[i] = addr[i] & static_cast<uint8_t>(0xff << (8 - bits));
    else
      break;
  }
}

void Prefix::Mask() {
  std::array<uint8_t, 16> m{};
  MaskAddress(addr.data(), family == 4 ? 4 : 16, len, &m);
  addr = m;
}

bool Prefix::Parse(std::string_view text, Prefix* out) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return false;
  std::string host(text.substr(0, slash));
  Prefix p;
  uint64_t len = 0;
  if (inet_pton(AF_INET, host.c_str(), p.addr.data()) == 1) {
    p.family = 4;
    if (!ParseUint(text.substr(slash + 1), 32, &len)) return false;
  } else if (inet_pton(AF_INET6, host.c_str(), p.addr.data()) == 1) {
    p.family = 6;
    if (!ParseUint(text.substr(slash + 1), 128, &len)) return false;
  } else {
    return false;
  }
  p.len = static_cast<uint8_t>(len);
  // Host bits are dropped, so two spellings of one network give the same bytes.
  p.Mask();
  *out = p;
  return true;
}

std::string Prefix::ToString() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(family == 4 ? AF_INET : AF_INET6, addr.data(), buf, sizeof buf);
  return std::string(buf) + "/" + std::to_string(len);
}

// ---- keys ----

bool ParseHexKey(std::string_view hex, crypto::Key* out) {
  if (hex.size() != 64) return false;
  crypto::Key k{};
  for (size_t i = 0; i < 32; ++i) {
    int v = 0;
    for (int j = 0; j < 2; ++j) {
      char c = hex[2 * i + j];
      int d;
      if (c >= '0' && c <= '9')
        d = c - '0';
      else if (c >= 'a' && c <= 'f')
        d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        d = c - 'A' + 10;
      else
        return false;
      // The first digit is the high half: a5 gives 10 * 16 + 5 = 165.
      v = v * 16 + d;
    }
    k[i] = static_cast<uint8_t>(v);
  }
  *out = k;
  crypto::Wipe(k.data(), k.size());
  return true;
}

std::string HexKey(const uint8_t key[32]) {
  static const char* kDigits = "0123456789abcdef";
  std::string s(64, '0');
  for (int i = 0; i < 32; ++i) {
    s[2 * i] = kDigits[key[i] >> 4];
    s[2 * i + 1] = kDigits[key[i] & 15];
  }
  return s;
}

// ---- configuration text ----

ConfigChange::~ConfigChange() {
  if (private_key) crypto::Wipe(private_key->data(), 32);
  for (auto& p : peers)
    if (p.preshared_key) crypto::Wipe(p.preshared_key->data(), 32);
}

AwgParams ConfigChange::MergeAwg(const AwgParams& c) const {
  AwgParams r = c;
  // The order here has to match kAwgKeys, since ParseConfig stores a value in awg under the index
  // of its name there.
  uint32_t* fields[9] = {&r.jc, &r.jmin, &r.jmax, &r.s1, &r.s2, &r.h1, &r.h2, &r.h3, &r.h4};
  for (int i = 0; i < 9; ++i)
    if (awg[i]) *fields[i] = *awg[i];
  return r;
}

namespace {

std::string Invalid(std::string_view key, std::string_view value) {
  // Keys are never echoed back: a refused key value may be secret material.
  if (key == "private_key" || key == "preshared_key") return "invalid value for " + std::string(key);
  std::string v(value.substr(0, 64));
  return "invalid value for " + std::string(key) + ": \"" + v + "\"";
}

// Flags can be switched on but not off: "false" is refused like other text.
bool ParseTrue(std::string_view v) { return v == "true"; }

}  // namespace

std::string ParseConfig(std::string_view text, ConfigChange* out) {
  PeerChange* peer = nullptr;
  size_t pos = 0;
  size_t lineno = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    // A last line without a newline is still read; pos then lands on the end and stops the loop.
    // Empty lines count towards lineno.
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    ++lineno;
    if (line.empty()) continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return "malformed line " + std::to_string(lineno) + ": want key=value";
    std::string_view key = line.substr(0, eq);
    std::string_view value = line.substr(eq + 1);
    uint64_t n = 0;

    if (key == "public_key") {
      PeerChange pc;
      if (!ParseHexKey(value, &pc.public_key)) return Invalid(key, value);
      out->peers.push_back(std::move(pc));
      // push_back may move the earlier entries, so the pointer is taken again after it.
      peer = &out->peers.back();
      continue;
    }
    if (!peer) {
      if (key == "private_key") {
        crypto::Key k;
        if (!ParseHexKey(value, &k)) return Invalid(key, value);
        out->private_key = k;
        crypto::Wipe(k.data(), k.size());
      } else if (key == "listen_port") {
        if (!ParseUint(value, 65535, &n)) return Invalid(key, value);
        out->listen_port = static_cast<uint16_t>(n);
      } else if (key == "fwmark") {
        if (!ParseUint(value, UINT32_MAX, &n)) return Invalid(key, value);
        out->fwmark = static_cast<uint32_t>(n);
      } else if (key == "replace_peers") {
        if (!ParseTrue(value)) return Invalid(key, value);
        out->replace_peers = true;
      } else {
        int idx = -1;
        for (int i = 0; i < 9; ++i)
          if (key == kAwgKeys[i]) idx = i;
        // A peer key placed before the first public_key ends up here too and is reported as an
        // unknown device key.
        if (idx < 0) return "unknown device key: \"" + std::string(key.substr(0, 64)) + "\"";
        if (!ParseUint(value, UINT32_MAX, &n)) return Invalid(key, value);
        out->awg[idx] = static_cast<uint32_t>(n);
      }
      continue;
    }
    if (key == "remove") {
      if (!ParseTrue(value)) return Invalid(key, value);
      peer->remove = true;
    } else if (key == "update_only") {
      if (!ParseTrue(value)) return Invalid(key, value);
      peer->update_only = true;
    } else if (key == "preshared_key") {
      crypto::Key k;
      if (!ParseHexKey(value, &k)) return Invalid(key, value);
      peer->preshared_key = k;
      crypto::Wipe(k.data(), k.size());
    } else if (key == "endpoint") {
      Endpoint ep;
      if (!Endpoint::Parse(value, &ep)) return Invalid(key, value);
      peer->endpoint = ep;
    } else if (key == "persistent_keepalive_interval") {
      if (!ParseUint(value, 65535, &n)) return Invalid(key, value);
      peer->persistent_keepalive = static_cast<uint16_t>(n);
    } else if (key == "replace_allowed_ips") {
      if (!ParseTrue(value)) return Invalid(key, value);
      peer->replace_allowed_ips = true;
    } else if (key == "allowed_ip") {
      Prefix p;
      if (!Prefix::Parse(value, &p)) return Invalid(key, value);
      peer->allowed_ips.push_back(p);
    } else if (key == "protocol_version") {
      // The version is checked and then dropped, as PeerChange has no field for it.
      if (value != "1") return Invalid(key, value);
    } else {
      return "unknown peer key: \"" + std::string(key.substr(0, 64)) + "\"";
    }
  }
  return {};
}

}  // namespace tessolink::awgdevice
