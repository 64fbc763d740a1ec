/*
 * Keeps the server configuration and the desired tunnel state as two files in Dir. Both are
 * written through one atomic helper and read through users::ReadSecure, with the mode check turned
 * off for the desired state.
 */
#include "store/store.h"

#include "base/strings.h"
#include "users/statefile.h"

namespace tessolink::store {
namespace {

base::Error Write(const std::string& dir, std::string_view name, std::string_view bytes) {
  users::AtomicWriteOptions opts;
  opts.createDir = true;
  return users::WriteAtomic(dir, name, bytes, opts);
}

}  // namespace

base::Error Store::SaveConfig(std::string_view bytes) const {
  // Parsed only as a check: the caller's bytes are stored, not a re-encoding.
  if (auto cfg = vpnconfig::Parse(bytes); !cfg) return base::Wrap(cfg.error(), "refusing to save invalid config");
  return Write(Dir, kConfigFile, bytes);
}

base::Result<vpnconfig::ServerConfig> Store::LoadConfig() const {
  auto data = users::ReadSecure(users::Join(Dir, kConfigFile));
  if (!data) {
    // Only a missing file becomes ErrNoCachedConfig; other read failures keep their own error.
    if (users::IsNotExist(data.error())) return base::Unexpected(ErrNoCachedConfig);
    return base::Unexpected(data.error());
  }
  auto cfg = vpnconfig::Parse(*data);
  if (!cfg) return base::Unexpected(base::Wrapf(cfg.error(), "cached {} is corrupt", kConfigFile));
  return cfg;
}

bool Store::Desired() const {
  auto data = users::ReadSecure(users::Join(Dir, kDesiredFile), /*checkMode=*/false);
  return data && base::TrimSpace(*data) == "up";
}

base::Error Store::SetDesired(bool up) const { return Write(Dir, kDesiredFile, up ? "up\n" : "down\n"); }

}  // namespace tessolink::store
