#pragma once
// The stored server configuration (config.json) and the desired tunnel state (desired) of one user
// directory. Nothing here locks: the service layer and the manager serialise the writers, and readers
// see the old or the new file because every write ends in a rename.
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "vpnconfig/vpnconfig.h"

namespace tessolink::store {

inline const base::Error ErrNoCachedConfig = base::Sentinel("no cached config");

inline constexpr std::string_view kConfigFile = "config.json";
inline constexpr std::string_view kDesiredFile = "desired";

struct Store {
  std::string Dir;  // the user directory users/<uid>

  // Stores the text byte for byte once vpnconfig::Parse accepts it; otherwise
  // "refusing to save invalid config: %w" and nothing is written.
  base::Error SaveConfig(std::string_view bytes) const;
  // ErrNoCachedConfig when there is none; a stored text that no longer parses gives
  // "cached config.json is corrupt: %w", which keeps the configuration error's category.
  base::Result<vpnconfig::ServerConfig> LoadConfig() const;
  // True only when desired holds "up" (white space around it ignored); every failure reads as false.
  bool Desired() const;
  // Writes "up\n" or "down\n" atomically.
  base::Error SetDesired(bool up) const;
};

}  // namespace tessolink::store
