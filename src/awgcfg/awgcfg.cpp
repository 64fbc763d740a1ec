/*
 * Turns a gateway reply into stored configuration text and draws junk values for a user.
 * DecodeGatewaysData checks JSON types only; Normalize then applies the rules of meaning
 * (presence, fallbacks, junk ranges, duplicates) and hands its text to vpnconfig::Parse as a last
 * check. RandomJunk makes three draws through uniform from one RandomSource, and its result has
 * the form Normalize takes as the user's junk. The functions keep no state between calls.
 */
#include "awgcfg/awgcfg.h"

#include <algorithm>
#include <set>
#include <utility>

#include "awg/awg.h"
#include "base/rand.h"
#include "base/strings.h"
#include "vpnconfig/vpnconfig.h"

namespace tessolink::awgcfg {
namespace {

using base::Error;
using base::Unexpected;

base::Result<AwgBlock> readAwg(const base::Json& v) {
  if (Error e = base::RequireObject(v, "awgcfg.AwgBlock")) return Unexpected(e);
  AwgBlock a;
  const std::pair<const char*, std::optional<int64_t>*> ints[] = {
      {"s1", &a.S1}, {"s2", &a.S2}, {"s3", &a.S3}, {"s4", &a.S4}, {"jc", &a.Jc}, {"jmin", &a.Jmin}, {"jmax", &a.Jmax}};
  for (const auto& [key, out] : ints)
    if (Error e = base::ReadOptInt(v, key, *out)) return Unexpected(e);
  const std::pair<const char*, std::optional<uint32_t>*> uints[] = {
      {"h1", &a.H1}, {"h2", &a.H2}, {"h3", &a.H3}, {"h4", &a.H4}};
  for (const auto& [key, out] : uints)
    if (Error e = base::ReadOptUint32(v, key, *out)) return Unexpected(e);
  if (Error e = base::ReadString(v, "public_key", a.PublicKey)) return Unexpected(e);
  if (Error e = base::ReadString(v, "dns", a.DNS)) return Unexpected(e);
  return a;
}

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

}  // namespace

base::Result<GatewaysData> DecodeGatewaysData(const base::Json& data) {
  if (Error e = base::RequireObject(data, "awgcfg.GatewaysData", /*allowNull=*/true)) return Unexpected(e);
  GatewaysData d;
  // Null data gives an empty record, not an error; Normalize then refuses it for lacking an awg
  // block.
  if (data.is_null()) return d;
  if (Error e = base::ReadString(data, "device_internal_ip", d.DeviceInternalIP)) return Unexpected(e);
  if (Error e = base::ReadString(data, "DNS", d.DNS)) return Unexpected(e);
  if (const base::Json* a = base::FindMember(data, "awg"); a && !a->is_null()) {
    auto block = readAwg(*a);
    if (!block) return Unexpected(base::Wrap(block.error(), "member awg"));
    d.Awg = std::move(*block);
  }
  // The flag is not consulted: an absent list and an empty one both leave VpnGateways empty, and
  // Normalize refuses both with the same message.
  bool present = false;
  Error e = base::ReadList(data, "vpn_gateways", present, [&](const base::Json& v) {
    Gateway gw;
    if (Error ge = vpnconfig::DecodeGateway(v, gw)) return ge;
    d.VpnGateways.push_back(std::move(gw));
    return Error{};
  });
  if (e) return Unexpected(e);
  return d;
}

// The order of the checks decides which message is given when several values are wrong. Together
// they also keep jmin at most 1279 and jmax at least 1.
Error Validate(const Junk& j) {
  if (j.Jc < 1 || j.Jc > 128) return base::Errorf("awgcfg: jc {} out of range 1..128", j.Jc);
  if (j.Jmin < 0) return base::Errorf("awgcfg: jmin {} is negative", j.Jmin);
  if (j.Jmax > 1280) return base::Errorf("awgcfg: jmax {} exceeds 1280", j.Jmax);
  if (j.Jmin >= j.Jmax) return base::Errorf("awgcfg: jmin {} must be less than jmax {}", j.Jmin, j.Jmax);
  return {};
}

RandomSource SystemRandom() {
  // Fills the whole span, so uniform needs one read per draw and never sees an end.
  return [](std::span<uint8_t> out) -> base::Result<size_t> {
    base::RandomBytes(out);
    return out.size();
  };
}

base::Result<int64_t> uniform(const RandomSource& src, int64_t low, int64_t high) {
  // A range wider than one 16-bit draw would never end the loop below.
  if (high < low || high - low >= 65536) return Unexpected(base::Errorf("awgcfg: bad range {}..{}", low, high));
  const uint32_t n = static_cast<uint32_t>(high - low + 1);
  // The largest multiple of n that fits in 65536. For 40..100, n is 61 and limit is 61 * 1074 =
  // 65514, so draws 65514..65535 are thrown away; keeping them would make the lowest 22 results
  // slightly likelier.
  const uint32_t limit = (65536 / n) * n;
  while (true) {
    uint8_t b[2];
    size_t got = 0;
    while (got < 2) {
      auto r = src(std::span<uint8_t>(b + got, 2 - got));
      if (!r) return Unexpected(base::Wrap(r.error(), "awgcfg: read randomness"));
      if (*r == 0)
        return Unexpected(base::New(got == 0 ? "awgcfg: read randomness: EOF" : "awgcfg: read randomness: unexpected EOF"));
      // A source may hand over one byte at a time. The cap keeps got at 2 even if a source reports
      // more than it had room for.
      got += std::min<size_t>(*r, 2 - got);
    }
    uint32_t v = static_cast<uint32_t>(b[0]) << 8 | b[1];
    if (v < limit) return low + static_cast<int64_t>(v % n);
  }
}

// These ranges lie within what Validate accepts: the smallest jmax, 500, is above the largest
// jmin, 100. A failed draw returns its error and no partly filled Junk.
base::Result<Junk> RandomJunk(const RandomSource& src) {
  Junk j;
  auto jc = uniform(src, 3, 10);
  if (!jc) return Unexpected(jc.error());
  j.Jc = *jc;
  auto jmin = uniform(src, 40, 100);
  if (!jmin) return Unexpected(jmin.error());
  j.Jmin = *jmin;
  auto jmax = uniform(src, 500, 1000);
  if (!jmax) return Unexpected(jmax.error());
  j.Jmax = *jmax;
  return j;
}

bool validKey(std::string_view text) { return vpnconfig::DecodeKey(text).has_value(); }

base::Result<std::string> Normalize(const GatewaysData& data, const Junk& userJunk) {
  if (!data.Awg) return Unexpected(base::New("awgcfg: response has no awg block"));
  const AwgBlock& a = *data.Awg;

  std::string dip = trimmed(data.DeviceInternalIP);
  if (dip.empty()) return Unexpected(base::New("awgcfg: device_internal_ip is empty"));
  // A bare address is the device's own host address: a single-address prefix of its family.
  if (dip.find('/') == std::string::npos) dip += dip.find(':') == std::string::npos ? "/32" : "/128";

  // ParamsDTO has no place for s3 and s4, so a value other than 0 would be lost silently. Absent
  // and 0 both pass.
  if ((a.S3 && *a.S3 != 0) || (a.S4 && *a.S4 != 0))
    return Unexpected(base::New("awgcfg: unsupported awg parameter s3/s4"));

  const std::pair<const char*, bool> required[] = {
      {"s1", a.S1.has_value()}, {"s2", a.S2.has_value()}, {"h1", a.H1.has_value()},
      {"h2", a.H2.has_value()}, {"h3", a.H3.has_value()}, {"h4", a.H4.has_value()}};
  for (const auto& [key, present] : required)
    if (!present) return Unexpected(base::Errorf("awgcfg: awg.{} missing from response", key));

  Junk junk = userJunk;
  // All three or none: a mix could form a pair neither side chose, such as the reply's jmin 800
  // with the user's jmax 700.
  if (a.Jc && a.Jmin && a.Jmax) junk = Junk{*a.Jc, *a.Jmin, *a.Jmax};
  if (Error e = Validate(junk)) return Unexpected(e);

  vpnconfig::ServerConfig cfg;
  cfg.DNS = trimmed(data.DNS);
  if (cfg.DNS.empty()) cfg.DNS = trimmed(a.DNS);
  cfg.DeviceInternalIP = dip;
  // The values are matched by position, so this list must follow the declared order of ParamsDTO.
  // With the checks above, all nine members are present.
  cfg.Awg = awg::ParamsDTO{junk.Jc, junk.Jmin, junk.Jmax, a.S1, a.S2, a.H1, a.H2, a.H3, a.H4};
  cfg.Keepalive = 25;
  cfg.Strict = true;

  std::set<std::string> seen;
  for (size_t i = 0; i < data.VpnGateways.size(); ++i) {
    const Gateway& gw = data.VpnGateways[i];
    std::string key;
    // The gateway's own key wins, then the block's key. The index in the error is the gateway's
    // place in the reply, counted from 0.
    if (validKey(gw.ServerPublicKey))
      key = trimmed(gw.ServerPublicKey);
    else if (validKey(a.PublicKey))
      key = trimmed(a.PublicKey);
    else
      return Unexpected(base::Errorf("awgcfg: gateway {} has no valid public key", i));
    // Added before the duplicate check, so a gateway dropped below still has its name and key
    // listed here. The decode cannot fail, as key has just passed validKey.
    cfg.Entries.push_back({gw.ServerName, base::HexEncode(*vpnconfig::DecodeKey(key))});

    std::string uri = trimmed(gw.ServerURI);
    // Address and key are compared after trimming, so blanks do not hide a duplicate. The first
    // gateway wins, and a later one is dropped even when its name or AllowedIPs differ.
    if (!seen.insert(uri + "|" + key).second) continue;
    cfg.VpnGateways.push_back({gw.ServerName, key, uri, gw.AllowedIPs});
  }
  if (cfg.VpnGateways.empty()) return Unexpected(base::New("awgcfg: response has no gateways"));

  // Marshal cannot fail: the writer replaces what it cannot encode.
  std::string text = vpnconfig::Marshal(cfg);
  if (auto parsed = vpnconfig::Parse(text); !parsed)
    return Unexpected(base::Wrap(parsed.error(), "awgcfg: normalised config invalid"));
  return text;
}

}  // namespace tessolink::awgcfg
