// The desktop settings file of any content, read through the Store as the program reads it (from a
// real file in a directory of the target's own, on a memory file system when there is one). What the
// getters answer is within the rules of each setting, and a save rewrites the file without changing any
// other setting: a save of a value the store itself answered reads back the same five values.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "gui/appconfig/appconfig.h"
#include "gui/appconfig/testutil.h"

using namespace tessolink::gui::appconfig;

namespace {

using testutil::Read;
using testutil::Values;

std::string makeDir() {
  namespace fs = std::filesystem;
  fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  std::string tmpl = (base / "tl-settings-fuzz-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) std::abort();
  // Removed when the fuzzer exits normally.
  static std::string keep = tmpl;
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(keep, ec);
  });
  return tmpl;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string dir = makeDir();
  static const std::string path = dir + "/tessolink/app.json";
  static Store store(path);
  std::filesystem::create_directories(dir + "/tessolink");

  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  for (size_t off = 0; off < size;) {
    ssize_t n = ::write(fd, data + off, size - off);
    if (n <= 0) std::abort();
    off += static_cast<size_t>(n);
  }
  ::close(fd);

  Values v = Read(store);
  if (!v.lastDomain.empty() && clean(v.lastDomain) != v.lastDomain) std::abort();
  if (v.seenID < 0 || v.seenID > kMaxSeenID) std::abort();

  if (store.SaveShowPublicIP(v.showPublicIP)) std::abort();
  if (!(Read(store) == v)) std::abort();
  if (!v.lastDomain.empty()) {
    if (store.SaveLastDomain(v.lastDomain)) std::abort();
    if (!(Read(store) == v)) std::abort();
  }
  if (v.seenID != 0) {
    if (store.SaveNotificationsSeenID(v.seenID)) std::abort();
    if (!(Read(store) == v)) std::abort();
  }
  return 0;
}
