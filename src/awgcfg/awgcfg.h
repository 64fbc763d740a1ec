#pragma once
// Turns the management server's gateway reply into the stored server configuration text, and supplies
// the per-user junk-packet parameters that the reply may leave out.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "vpnconfig/vpnconfig.h"

namespace tessolink::awgcfg {

// The "awg" block of the gateway reply. Absent or null integers are not 0.
struct AwgBlock {
  std::optional<int64_t> S1, S2, S3, S4, Jc, Jmin, Jmax;
  std::optional<uint32_t> H1, H2, H3, H4;
  std::string PublicKey;  // "public_key": fallback key for gateways without a valid one
  std::string DNS;        // "dns": fallback when the reply's "DNS" is empty
};

// A gateway of the reply: the same four texts under the same keys as a stored gateway.
using Gateway = vpnconfig::Gateway;

// The reply's "data". The management-server client decodes its gateway reply into this record, so
// that what it returns is what Normalize takes.
struct GatewaysData {
  std::string DeviceInternalIP;  // "device_internal_ip"
  std::string DNS;               // "DNS"
  std::optional<AwgBlock> Awg;   // "awg"
  std::vector<Gateway> VpnGateways;  // "vpn_gateways"
};

// Reads a "data" object leniently (names without case, unknown members ignored). A null "awg" is
// absent; a wrong JSON type, a fraction or an out-of-range integer is an error.
base::Result<GatewaysData> DecodeGatewaysData(const base::Json& data);

// Junk packets sent before a handshake: how many, and their smallest and largest size in bytes.
struct Junk {
  int64_t Jc = 0;
  int64_t Jmin = 0;
  int64_t Jmax = 0;
};

// Null when jc is in 1..128, jmin is not negative, jmax is at most 1280 and jmin < jmax.
base::Error Validate(const Junk& j);

// Fills some of the span; returns how many bytes were filled, 0 when the source has ended.
using RandomSource = std::function<base::Result<size_t>(std::span<uint8_t>)>;
// The system's cryptographic random generator; never fails.
RandomSource SystemRandom();

// jc in 3..10, jmin in 40..100, jmax in 500..1000, drawn in that order. Fails only when the source
// fails or ends ("awgcfg: read randomness: %w").
base::Result<Junk> RandomJunk(const RandomSource& src);

// Uniform in low..high (high - low < 65536) from 16-bit big-endian draws, rejecting the top values that
// would bias a modulo.
base::Result<int64_t> uniform(const RandomSource& src, int64_t low, int64_t high);

// True when text, trimmed, is standard base64 of exactly 32 bytes.
bool validKey(std::string_view text);

// The configuration text (compact JSON in the form of vpnconfig::ServerConfig) for a reply and the
// user's junk values, which are used unless the reply carries all of jc, jmin and jmax. The text is
// checked with vpnconfig::Parse before it is returned.
base::Result<std::string> Normalize(const GatewaysData& data, const Junk& junk);

}  // namespace tessolink::awgcfg
