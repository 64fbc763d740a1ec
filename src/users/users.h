#pragma once
// Per-user state under the daemon's state directory: the user directories, the session record, the
// tunnel owner file, the machine id with the device identifier derived from it, and the junk parameters.
// Nothing here locks; the service layer serialises every writer.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace tessolink::users {

inline const base::Error ErrNoStoredSession = base::Sentinel("no stored session");

// The signed-in account of one local user (session.json). Tokens never appear in logs or error texts.
struct Session {
  std::string Domain;         // "domain": scheme://host[:port]
  std::string Username;       // "username"
  std::string AuthToken;      // "auth_token"
  std::string RefreshToken;   // "refresh_token"
  bool ResetRequired = false; // "reset_required"
  std::string Provider;       // "provider", omitted when empty: "google" or "entra"
};

// <root>/users/<uid>.
std::string Dir(std::string_view root, int64_t uid);

// Checks or creates <root>/users, then <root>/users/<uid> (mode 0700; symbolic links and group/other bits
// are refused). Returns the user directory.
base::Result<std::string> Ensure(std::string_view root, int64_t uid);

// session.json in one user directory.
class SessionStore {
 public:
  explicit SessionStore(std::string dir) : dir_(std::move(dir)) {}
  const std::string& dir() const { return dir_; }

  // ErrNoStoredSession when there is no file; "session.json is corrupt: %w" when it does not decode.
  base::Result<Session> Load() const;
  base::Error Save(const Session& s) const;
  // A missing file is no error.
  base::Error Clear() const;

 private:
  std::string dir_;
};

// The encoded form of a session (compact, keys in declared order).
std::string EncodeSession(const Session& s);

// The owner file <root>/owner. ReadOwner never fails: anything unreadable or malformed is "no owner".
std::optional<int64_t> ReadOwner(std::string_view root);
base::Error WriteOwner(std::string_view root, int64_t uid);
base::Error ClearOwner(std::string_view root);

// The trimmed contents of the machine id file; "machine id is empty" when nothing is left.
base::Result<std::string> MachineID(const std::string& path);
// The first 32 lower-case hex digits of SHA-256("tessolink:" + machine id + ":" + uid).
std::string DeviceUUID(std::string_view machineId, int64_t uid);

}  // namespace tessolink::users
