// Reading the configuration text. The whole text is parsed and checked into a
// ConfigChange before any of it is applied, so a refused text changes nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "awgdevice/allowed_ips.h"
#include "awgdevice/awgdevice.h"
#include "awgdevice/crypto.h"
#include "awgdevice/wire.h"

namespace tessolink::awgdevice {

struct PeerChange {
  crypto::Key public_key{};
  bool remove = false;
  bool update_only = false;
  std::optional<crypto::Key> preshared_key;
  std::optional<Endpoint> endpoint;
  std::optional<uint16_t> persistent_keepalive;
  bool replace_allowed_ips = false;
  std::vector<Prefix> allowed_ips;
};

struct ConfigChange {
  std::optional<crypto::Key> private_key;
  std::optional<uint16_t> listen_port;
  std::optional<uint32_t> fwmark;
  bool replace_peers = false;
  // jc, jmin, jmax, s1, s2, h1, h2, h3, h4 in this order.
  std::optional<uint32_t> awg[9];
  std::vector<PeerChange> peers;

  ConfigChange() = default;
  ConfigChange(const ConfigChange&) = delete;
  ConfigChange& operator=(const ConfigChange&) = delete;
  ~ConfigChange();  // wipes the keys

  // The current parameters with this change's values put over them.
  AwgParams MergeAwg(const AwgParams& current) const;
};

inline constexpr const char* kAwgKeys[9] = {"jc", "jmin", "jmax", "s1", "s2", "h1", "h2", "h3", "h4"};

// "" on success; otherwise an error naming the refused key or value.
std::string ParseConfig(std::string_view text, ConfigChange* out);

bool ParseHexKey(std::string_view hex, crypto::Key* out);
std::string HexKey(const uint8_t key[32]);

}  // namespace tessolink::awgdevice
