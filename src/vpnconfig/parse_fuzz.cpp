// Parse must refuse or accept any bytes without crashing; what it accepts must survive every derived
// operation and read back the same after Marshal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vpnconfig/vpnconfig.h"

using namespace tessolink;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto cfg = vpnconfig::Parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!cfg) {
    if (!base::Is(cfg.error(), vpnconfig::ErrInvalidConfig)) std::abort();
    return 0;
  }
  if (!cfg->Address().valid()) std::abort();
  if (!cfg->Prefixes()) std::abort();  // every gateway's allowed_ips passed Parse
  (void)cfg->DNSServers();
  auto lookup = [](const std::string&) -> base::Result<std::vector<base::Addr>> {
    return std::vector<base::Addr>{*base::ParseAddr("192.0.2.1")};
  };
  auto dev = cfg->UAPI("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=", lookup);
  if (!dev && !cfg->Strict) std::abort();  // Parse already checked keys, endpoints and prefixes
  std::string text = vpnconfig::Marshal(*cfg);
  auto again = vpnconfig::Parse(text);
  if (!again || vpnconfig::Marshal(*again) != text) std::abort();
  return 0;
}
