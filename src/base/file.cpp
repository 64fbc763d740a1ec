/*
 * Both helpers report failures as error values. MkdirAll recurses towards the root until it meets
 * an existing path, then creates directories on the way back down. ReadAtMost recognises an
 * oversized file by leaving room for one extra byte.
 */
#include "base/file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tessolink::base {

Error MkdirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? Error() : SysError("mkdir " + path, ENOTDIR);
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  // For "/a/b/" end is 4 and slash is 2, so the parent is "/a". A slash at 0 means the parent is
  // the root, which ends the recursion.
  size_t slash = end == 0 ? std::string::npos : path.rfind('/', end - 1);
  if (slash != std::string::npos && slash > 0) {
    if (Error err = MkdirAll(path.substr(0, slash), mode)) return err;
  }
  while (::mkdir(path.c_str(), mode) != 0) {
    int e = errno;
    if (e == EINTR) continue;
    // Someone else may have made it meanwhile; only a directory is good enough.
    if (e == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return SysError("mkdir " + path, e);
  }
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
