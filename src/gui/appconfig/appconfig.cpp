#include "gui/appconfig/appconfig.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/file.h"
#include "base/json.h"
#include "base/strings.h"
#include "gui/model/friendly.h"

namespace tessolink::gui::appconfig {

namespace {

// Sanitize caps: the stored address keeps at most 255 characters; a text that still has 256 after
// cleaning is too long to be an address at all.
constexpr int kCleanMax = 255;
constexpr int kLengthProbe = 256;

// Decodes one code point of valid UTF-8 at s[i] (Sanitize output is always valid); advances i.
char32_t NextRune(std::string_view s, size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  int n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  char32_t r = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  for (int k = 1; k < n && i + k < s.size(); ++k) r = (r << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += n;
  return r;
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) NextRune(s, i);
  return n;
}

// Unicode white space (the White_Space property).
bool IsUnicodeSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

bool HasSpace(std::string_view s) {
  for (size_t i = 0; i < s.size();)
    if (IsUnicodeSpace(NextRune(s, i))) return true;
  return false;
}

std::string DirOf(const std::string& path) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  return dir.empty() ? "." : dir;
}

// The file's contents, raw and unchecked; nullopt when it is not plainly the user's own small regular
// file. The open neither follows a link nor blocks, so a FIFO or device standing there can't hang us.
std::optional<std::string> ReadOwnFile(const std::string& path) {
  base::UniqueFd f(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!f.valid()) return std::nullopt;
  struct stat st {};
  if (::fstat(f.get(), &st) != 0) return std::nullopt;
  if (!S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(kMaxFileBytes) || (st.st_mode & 022) != 0 ||
      st.st_uid != ::getuid())
    return std::nullopt;
  // The size may have changed since fstat; the capped read notices.
  auto bytes = base::ReadAtMost(f.get(), kMaxFileBytes);
  if (!bytes) return std::nullopt;
  return *std::move(bytes);
}

}  // namespace

struct file {
  std::string lastDomain;
  std::optional<bool> showPublicIP;
  bool termsAccepted = false;
  bool privacyNoticeShown = false;
  int64_t notificationsSeenID = 0;
};

namespace {

// Member names are matched exactly here, unlike the lenient reading elsewhere: the document is
// validated as a whole, then its top-level members are taken by their exact names (the last of equal
// names counts) and each value is decoded on its own.
file Decode(std::string_view text) {
  file f;
  auto doc = base::ParseJson(text);
  if (!doc || !doc->is_object()) return f;
  auto members = base::RawObjectMembers(text);
  if (!members) return f;
  const std::string_view* raw[5] = {};
  static constexpr std::string_view kKeys[5] = {"last_domain", "show_public_ip", "terms_accepted",
                                                "privacy_notice_shown", "notifications_seen_id"};
  for (const auto& m : *members)
    for (int k = 0; k < 5; ++k)
      if (m.name == kKeys[k]) raw[k] = &m.raw;
  auto value = [&](int k) -> std::optional<base::Json> {
    if (!raw[k]) return std::nullopt;
    auto v = base::ParseJson(*raw[k]);
    if (!v) return std::nullopt;
    return std::move(*v);
  };
  if (auto v = value(0); v && v->is_string()) f.lastDomain = clean(v->get<std::string>());
  if (auto v = value(1); v && v->is_boolean()) f.showPublicIP = v->get<bool>();
  if (auto v = value(2); v && v->is_boolean()) f.termsAccepted = v->get<bool>();
  if (auto v = value(3); v && v->is_boolean()) f.privacyNoticeShown = v->get<bool>();
  if (auto v = value(4); v && (v->is_number_integer() || v->is_number_unsigned())) {
    // Unsigned values beyond the signed range are out of range anyway.
    if (v->is_number_unsigned() ? v->get<uint64_t>() <= static_cast<uint64_t>(kMaxSeenID)
                                : v->get<int64_t>() >= 1 && v->get<int64_t>() <= kMaxSeenID)
      f.notificationsSeenID = v->get<int64_t>();
  }
  if (f.notificationsSeenID < 1) f.notificationsSeenID = 0;
  return f;
}

std::string Encode(const file& f) {
  base::Json j = base::Json::object();
  if (!f.lastDomain.empty()) j["last_domain"] = f.lastDomain;
  if (f.showPublicIP) j["show_public_ip"] = *f.showPublicIP;
  if (f.termsAccepted) j["terms_accepted"] = true;
  if (f.privacyNoticeShown) j["privacy_notice_shown"] = true;
  if (f.notificationsSeenID != 0) j["notifications_seen_id"] = f.notificationsSeenID;
  return base::DumpJson(j) + "\n";
}

// Writes content to a fresh temporary file beside path and renames it over path. The rename replaces
// whatever entry stands at path (a symbolic link is replaced, its target left alone).
base::Error WriteAtomic(const std::string& path, const std::string& content) {
  if (base::Error e = ensureDir(DirOf(path))) return e;
  base::AtomicWriteOptions opts;
  opts.tempPrefix = ".app.json.";
  opts.tempSuffix = ".tmp";
  base::AtomicWriteFailure f = base::WriteFileAtomic(path, content, opts);
  if (!f) return {};
  // The system's error as it is, naming the temporary file (and the target, for the rename).
  std::string op = fmt::format("{} {}", base::AtomicStepName(f.step), f.temp);
  if (f.step == base::AtomicStep::Rename) op += " " + path;
  return base::Wrap(f.reason, op);
}

}  // namespace

std::string DefaultPath() {
  namespace fs = std::filesystem;
  auto usable = [](const char* v) { return v != nullptr && v[0] == '/'; };
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (usable(xdg)) return (fs::path(xdg) / "tessolink" / "app.json").lexically_normal().string();
  const char* home = std::getenv("HOME");
  if (usable(home)) return (fs::path(home) / ".config" / "tessolink" / "app.json").lexically_normal().string();
  return {};
}

std::unique_ptr<Store> Open(std::string path) { return std::make_unique<Store>(std::move(path)); }

std::string clean(std::string_view address) {
  std::string s = model::Sanitize(std::string(base::TrimSpace(address)), kCleanMax);
  if (s.empty() || HasSpace(s)) return {};
  return s;
}

base::Error ensureDir(const std::string& dir) {
  if (base::Error e = base::MkdirAll(dir, 0700)) return e;
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return base::Errno("lstat " + dir);
  if (!S_ISDIR(st.st_mode)) return base::New(std::string(kErrNotDirectory));
  if (st.st_uid != ::getuid()) return base::New(std::string(kErrDirNotOwned));
  if ((st.st_mode & 0777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) return base::Errno("chmod " + dir);
  return {};
}

file Store::readLocked() {
  auto text = ReadOwnFile(path_);
  return text ? Decode(*text) : file{};
}

base::Error Store::writeLocked(const file& f) { return WriteAtomic(path_, Encode(f)); }

template <typename Change>
base::Error Store::update(Change change) {
  std::scoped_lock lock(mu_);
  // A file that reading refuses counts as the defaults: the save replaces it.
  file f = readLocked();
  change(f);
  return writeLocked(f);
}

std::string Store::LastDomain() {
  if (path_.empty()) return {};
  std::scoped_lock lock(mu_);
  return readLocked().lastDomain;
}

bool Store::ShowPublicIP() {
  if (path_.empty()) return true;
  std::scoped_lock lock(mu_);
  return readLocked().showPublicIP.value_or(true);
}

bool Store::TermsAccepted() {
  if (path_.empty()) return false;
  std::scoped_lock lock(mu_);
  return readLocked().termsAccepted;
}

bool Store::PrivacyNoticeShown() {
  if (path_.empty()) return false;
  std::scoped_lock lock(mu_);
  return readLocked().privacyNoticeShown;
}

int64_t Store::NotificationsSeenID() {
  if (path_.empty()) return 0;
  std::scoped_lock lock(mu_);
  return readLocked().notificationsSeenID;
}

base::Error Store::SaveLastDomain(const std::string& domain) {
  if (path_.empty()) return base::New(std::string(kErrNoPath));
  if (RuneCount(model::Sanitize(std::string(base::TrimSpace(domain)), kLengthProbe)) >= kLengthProbe)
    return base::New(std::string(kErrAddressTooLong));
  std::string c = clean(domain);
  if (c.empty()) return base::New(std::string(kErrInvalidAddress));
  return update([&](file& f) { f.lastDomain = c; });
}

base::Error Store::SaveShowPublicIP(bool show) {
  if (path_.empty()) return base::New(std::string(kErrNoPath));
  return update([&](file& f) { f.showPublicIP = show; });
}

base::Error Store::SaveTermsAccepted() {
  if (path_.empty()) return base::New(std::string(kErrNoPath));
  return update([](file& f) { f.termsAccepted = true; });
}

base::Error Store::SavePrivacyNoticeShown() {
  if (path_.empty()) return base::New(std::string(kErrNoPath));
  return update([](file& f) { f.privacyNoticeShown = true; });
}

base::Error Store::SaveNotificationsSeenID(int64_t id) {
  if (id < 1 || id > kMaxSeenID) return base::New(std::string(kErrIDOutOfRange));
  if (path_.empty()) return base::New(std::string(kErrNoPath));
  return update([&](file& f) { f.notificationsSeenID = id; });
}

}  // namespace tessolink::gui::appconfig
