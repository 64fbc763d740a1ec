#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd.h"
#include "base/rand.h"

namespace tessolink::base {
namespace {

// How often a clash of temporary names is retried before giving up.
constexpr int kTempAttempts = 10000;

}  // namespace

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
  // a link, so that a link put in the directory's place meanwhile is refused rather than followed.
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

std::string_view AtomicStepName(AtomicStep step) {
  switch (step) {
    case AtomicStep::Create: return "open";
    case AtomicStep::Chmod: return "chmod";
    case AtomicStep::Write: return "write";
    case AtomicStep::Sync: return "sync";
    case AtomicStep::Close: return "close";
    case AtomicStep::Rename: return "rename";
  }
  return "write";
}

AtomicWriteFailure WriteFileAtomic(const std::string& path, std::string_view bytes,
                                   const AtomicWriteOptions& opts) {
  // The directory part as the caller wrote it (empty for a bare name), so that the temporary file's
  // path reads like the target's.
  const std::string dir = path.substr(0, path.rfind('/') + 1);
  AtomicWriteFailure out;
  UniqueFd fd;
  for (int attempt = 0;; ++attempt) {
    out.temp = dir + opts.tempPrefix + std::to_string(RandomUniform(1000000000)) + opts.tempSuffix;
    int raw = ::open(out.temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (raw >= 0) {
      fd.reset(raw);
      break;
    }
    int e = errno;
    if (e == EINTR || (e == EEXIST && attempt + 1 < kTempAttempts)) continue;
    out.reason = SysError("", e);
    return out;
  }
  auto fail = [&](AtomicStep step, int errnum) {
    fd.reset();
    ::unlink(out.temp.c_str());
    out.step = step;
    out.reason = SysError("", errnum);
    return out;
  };
  if (::fchmod(fd.get(), opts.mode) != 0) return fail(AtomicStep::Chmod, errno);
  while (!bytes.empty()) {
    ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(AtomicStep::Write, errno);
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  if (opts.sync && ::fsync(fd.get()) != 0) return fail(AtomicStep::Sync, errno);
  if (::close(fd.release()) != 0) return fail(AtomicStep::Close, errno);
  if (::rename(out.temp.c_str(), path.c_str()) != 0) return fail(AtomicStep::Rename, errno);
  return {};
}

}  // namespace tessolink::base
