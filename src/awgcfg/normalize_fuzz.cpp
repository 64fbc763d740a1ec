// A gateway reply (the JSON of its "data") is either refused or turned into a configuration that the
// daemon can store and bring up: Parse accepts it and the strict device configuration builds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "awgcfg/awgcfg.h"
#include "vpnconfig/vpnconfig.h"

using namespace tessolink;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto j = base::ParseJson(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!j) return 0;
  auto reply = awgcfg::DecodeGatewaysData(*j);
  if (!reply) return 0;
  auto text = awgcfg::Normalize(*reply, awgcfg::Junk{4, 40, 600});
  if (!text) return 0;
  auto cfg = vpnconfig::Parse(*text);
  if (!cfg || !cfg->Strict || cfg->Keepalive != 25 || cfg->VpnGateways.empty()) std::abort();
  if (cfg->Entries.size() != reply->VpnGateways.size()) std::abort();
  auto junk = awgcfg::Junk{*cfg->Awg->Jc, *cfg->Awg->Jmin, *cfg->Awg->Jmax};
  if (awgcfg::Validate(junk)) std::abort();
  auto lookup = [](const std::string&) -> base::Result<std::vector<base::Addr>> {
    return std::vector<base::Addr>{*base::ParseAddr("2001:db8::1")};
  };
  if (!cfg->UAPI("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=", lookup)) std::abort();
  return 0;
}
