#include "users/users.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>

#include <fmt/format.h>
#include <sodium.h>

#include "base/json.h"
#include "base/strings.h"
#include "users/statefile.h"

namespace tessolink::users {
namespace {

constexpr std::string_view kSessionFile = "session.json";
constexpr std::string_view kOwnerFile = "owner";

// A plain read of a small file, no permission check.
std::optional<std::string> ReadPlain(const std::string& path) {
  // Missing, unreadable and failed reads all become nullopt, so callers cannot tell them apart.
  auto r = ReadSecure(path, /*checkMode=*/false);
  if (!r) return std::nullopt;
  return std::move(*r);
}

}  // namespace

// Root "/srv" and uid 1000 give "/srv/users/1000".
std::string Dir(std::string_view root, int64_t uid) { return Join(Join(root, "users"), std::to_string(uid)); }

base::Result<std::string> Ensure(std::string_view root, int64_t uid) {
  // The parent comes first because EnsureDir creates a single level.
  if (auto err = EnsureDir(Join(root, "users"))) return base::Unexpected(err);
  std::string dir = Dir(root, uid);
  if (auto err = EnsureDir(dir)) return base::Unexpected(err);
  return dir;
}

std::string EncodeSession(const Session& s) {
  base::Json j = base::Json::object();
  j["domain"] = s.Domain;
  j["username"] = s.Username;
  j["auth_token"] = s.AuthToken;
  j["refresh_token"] = s.RefreshToken;
  j["reset_required"] = s.ResetRequired;
  if (!s.Provider.empty()) j["provider"] = s.Provider;
  return base::DumpJson(j);
}

base::Result<Session> SessionStore::Load() const {
  auto data = ReadSecure(Join(dir_, kSessionFile));
  if (!data) {
    if (IsNotExist(data.error())) return base::Unexpected(ErrNoStoredSession);
    return base::Unexpected(data.error());
  }
  auto corrupt = [](const base::Error& err) {
    return base::Unexpected(base::Wrapf(err, "{} is corrupt", kSessionFile));
  };
  // Only the record's own members are built.
  using T = base::JsonShape::Type;
  static const base::JsonShape kShape = base::JsonShape::Typed({{"domain", T::kString},
                                                                {"username", T::kString},
                                                                {"auth_token", T::kString},
                                                                {"refresh_token", T::kString},
                                                                {"reset_required", T::kBool},
                                                                {"provider", T::kString}});
  base::JsonParseOptions opts;
  opts.keep = &kShape;
  auto j = base::ParseJson(*data, opts);
  if (!j) return corrupt(j.error());
  Session s;
  if (j->is_null()) return s;  // null decodes to the empty record
  if (auto err = base::RequireObject(*j, "session")) return corrupt(err);
  base::Error err;
  if (!err) err = base::ReadString(*j, "domain", s.Domain);
  if (!err) err = base::ReadString(*j, "username", s.Username);
  if (!err) err = base::ReadString(*j, "auth_token", s.AuthToken);
  if (!err) err = base::ReadString(*j, "refresh_token", s.RefreshToken);
  if (!err) err = base::ReadBool(*j, "reset_required", s.ResetRequired);
  if (!err) err = base::ReadString(*j, "provider", s.Provider);
  if (err) return corrupt(err);
  return s;
}

base::Error SessionStore::Save(const Session& s) const {
  std::string bytes = EncodeSession(s);
  base::Error err = WriteAtomic(dir_, kSessionFile, bytes);
  // The encoded text holds both tokens. The result is kept in err so that the wipe happens whether
  // or not the write succeeded.
  sodium_memzero(bytes.data(), bytes.size());
  return err;
}

base::Error SessionStore::Clear() const {
  std::string path = Join(dir_, kSessionFile);
  // ENOENT counts as done, so clearing twice succeeds.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return base::Wrapf(base::SysError("", errno), "remove {}", kSessionFile);
  return {};
}

std::optional<int64_t> ReadOwner(std::string_view root) {
  auto data = ReadPlain(Join(root, kOwnerFile));
  if (!data) return std::nullopt;
  // t is a view into data, which must stay alive until parsing ends.
  std::string_view t = base::TrimSpace(*data);
  if (t.empty()) return std::nullopt;
  // from_chars would accept a leading minus, so "-5" has to be stopped here.
  for (char c : t)
    if (c < '0' || c > '9') return std::nullopt;
  int64_t uid = 0;
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), uid);
  // Catches overflow: 9223372036854775808 is all digits but one more than int64_t can hold.
  if (ec != std::errc() || ptr != t.data() + t.size()) return std::nullopt;
  return uid;
}

base::Error WriteOwner(std::string_view root, int64_t uid) {
  // ReadOwner rejects a minus sign, so a negative uid would read back as no owner.
  if (uid < 0) return base::Errorf("invalid uid {}", uid);
  return WriteAtomic(std::string(root), kOwnerFile, fmt::format("{}\n", uid));
}

base::Error ClearOwner(std::string_view root) {
  std::string path = Join(root, kOwnerFile);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return base::Wrapf(base::SysError("", errno), "remove {}", kOwnerFile);
  return {};
}

base::Result<std::string> MachineID(const std::string& path) {
  auto data = ReadSecure(path, /*checkMode=*/false);
  if (!data) {
    // Here the whole read is one step, whichever call of it failed.
    int e = data.error().sysErrno();
    // With an errno the error is rebuilt around the path, dropping the step that ReadSecure named;
    // without one it is wrapped as it is.
    return base::Unexpected(base::Wrap(e ? base::SysError(path, e) : data.error(), "read machine id"));
  }
  std::string_view t = base::TrimSpace(*data);
  if (t.empty()) return base::Unexpected(base::New("machine id is empty"));
  return std::string(t);
}

std::string DeviceUUID(std::string_view machineId, int64_t uid) {
  // sodium_init returns 1 when the library is already initialised, so repeated calls are fine;
  // only a negative result stops the process.
  if (sodium_init() < 0) __builtin_trap();
  std::string input = fmt::format("tessolink:{}:{}", machineId, uid);
  uint8_t digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(input.data()), input.size());
  // The 32-byte digest gives 64 hex digits; the first 32 keep 128 bits.
  return base::HexEncode(digest).substr(0, 32);
}

}  // namespace tessolink::users
