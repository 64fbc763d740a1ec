#pragma once
// The desktop program's settings file: one small JSON object in the user's configuration directory,
// read defensively on every getter (a file that is not plainly the user's own reads as the defaults)
// and replaced atomically on every save.
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "gui/appconfig/memory.h"

namespace tessolink::gui::appconfig {

// Error texts of the saves.
inline constexpr std::string_view kErrNoPath = "appconfig: no config path";
inline constexpr std::string_view kErrAddressTooLong = "appconfig: server address too long";
inline constexpr std::string_view kErrInvalidAddress = "appconfig: empty or invalid server address";
inline constexpr std::string_view kErrIDOutOfRange = "appconfig: notification id out of range";
inline constexpr std::string_view kErrNotDirectory = "appconfig: config path is not a directory";
inline constexpr std::string_view kErrDirNotOwned = "appconfig: config directory not owned by the current user";

// The largest notification id that is stored (2^40).
inline constexpr int64_t kMaxSeenID = int64_t{1} << 40;
// Larger files are not read.
inline constexpr size_t kMaxFileBytes = 4096;

// $XDG_CONFIG_HOME/tessolink/app.json, else $HOME/.config/tessolink/app.json (each only when absolute);
// empty when neither is usable.
std::string DefaultPath();

// The record the file holds (defined where it is read and written).
struct file;

// The settings file behind all five memories. An empty path is allowed: the getters then answer the
// defaults and every save fails with kErrNoPath. Safe for use from several threads.
class Store final : public DomainMemory, public TermsMemory, public SeenMemory, public PrivacyMemory,
                    public PublicIPPref {
 public:
  explicit Store(std::string path) : path_(std::move(path)) {}
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::string& path() const { return path_; }

  std::string LastDomain() override;
  base::Error SaveLastDomain(const std::string& domain) override;
  base::Error SaveTermsAccepted() override;
  bool TermsAccepted() override;
  int64_t NotificationsSeenID() override;
  base::Error SaveNotificationsSeenID(int64_t id) override;
  bool PrivacyNoticeShown() override;
  base::Error SavePrivacyNoticeShown() override;
  base::Error SaveShowPublicIP(bool show) override;
  bool ShowPublicIP() override;

 private:
  file readLocked();
  base::Error writeLocked(const file& f);
  template <typename Change>
  base::Error update(Change change);

  const std::string path_;
  std::mutex mu_;
};

// Nothing is touched until the first getter or save.
std::unique_ptr<Store> Open(std::string path);

// The server-address rule: trimmed and cleaned for display (at most 255 characters); empty when the
// result is empty or still holds white space inside.
std::string clean(std::string_view address);

// Creates dir (and missing parents) with mode 0700 and checks that it is a real directory owned by the
// real user; sets its mode to exactly 0700 when it differs.
base::Error ensureDir(const std::string& dir);

}  // namespace tessolink::gui::appconfig
