#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd.h"

namespace tessolink::base {

Error MkdirAll(const std::string& path, mode_t mode, mode_t parentMode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? Error() : SysError("mkdir " + path, ENOTDIR);
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  size_t slash = end == 0 ? std::string::npos : path.rfind('/', end - 1);
  if (slash != std::string::npos && slash > 0) {
    if (Error err = MkdirAll(path.substr(0, slash), parentMode, parentMode)) return err;
  }
  while (::mkdir(path.c_str(), mode) != 0) {
    int e = errno;
    if (e == EINTR) continue;
    // Someone else may have made it meanwhile; only a directory is good enough, and it is theirs.
    if (e == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return SysError("mkdir " + path, e);
  }
  // The umask narrowed what mkdir made. The mode is set through a descriptor opened without following
  // a link, so it lands on the directory just made even if the name was swapped meanwhile.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid() || ::fchmod(fd.get(), mode & 07777) != 0) return Errno("chmod " + path);
  return {};
}

Result<std::string> ReadAtMost(int fd, size_t max) {
  std::string buf(max + 1, '\0');
  size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Unexpected(SysError("read", errno));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > max) return Unexpected(ErrTooLarge);
  buf.resize(got);
  return buf;
}

}  // namespace tessolink::base
