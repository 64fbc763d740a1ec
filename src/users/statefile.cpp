#include "users/statefile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>
#include <sodium.h>

#include "base/fd.h"
#include "base/file.h"

namespace tessolink::users {
namespace {

// The empty context leaves only the system's reason; callers put their own step in front, as in
// "create temp file: permission denied".
base::Error Reason(int errnum) { return base::SysError("", errnum); }

}  // namespace

std::string BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  // The size test keeps "/" whole; without it the part after the slash would be empty.
  if (slash == std::string_view::npos || path.size() == 1) return std::string(path);
  return std::string(path.substr(slash + 1));
}

std::string Join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  // "/a" and "/a/" both give "/a/b" for the name "b"; an empty dir gives "/b".
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

bool IsNotExist(const base::Error& err) { return err && err.sysErrno() == ENOENT; }

base::Error WriteAtomic(const std::string& dir, std::string_view name, std::string_view bytes,
                        const AtomicWriteOptions& opts) {
  if (opts.createDir) {
    if (auto err = base::MkdirAll(dir, 0700)) return base::Wrap(err, "create state dir");
  }
  base::AtomicWriteOptions w;
  w.tempPrefix = opts.tempPrefix.empty() ? fmt::format(".tmp-{}-", name) : opts.tempPrefix;
  base::AtomicWriteFailure f = base::WriteFileAtomic(Join(dir, name), bytes, w);
  if (!f) return {};
  switch (f.step) {
    case base::AtomicStep::Create: return base::Wrap(f.reason, "create temp file");
    case base::AtomicStep::Rename:
      return base::Wrap(f.reason, opts.renameContext.empty() ? fmt::format("rename {}", name) : opts.renameContext);
    default: return base::Wrapf(f.reason, "{} temp file", base::AtomicStepName(f.step));
  }
}

base::Result<std::string> ReadSecure(const std::string& path, bool checkMode) {
  // O_NONBLOCK keeps a FIFO planted under a state file's name from hanging the daemon.
  int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (raw < 0) {
    int e = errno;
    // Kept apart from other open failures so that callers can test it with IsNotExist.
    if (e == ENOENT) return base::Unexpected(base::SysError("open " + path, e));
    return base::Unexpected(base::Wrapf(Reason(e), "stat {}", BaseName(path)));
  }
  base::UniqueFd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::Unexpected(base::Wrapf(Reason(errno), "stat {}", BaseName(path)));
  // Only group and other bits count: 0400 passes, while 0640 leaves 0040 and is refused.
  if (checkMode && (st.st_mode & 0077) != 0)
    return base::Unexpected(base::Errorf("{} has insecure permissions {:04o}; expected 0600", path,
                                         static_cast<unsigned>(st.st_mode & 0777)));
  // State files hold keys and tokens: size the buffer up front so that growing it leaves no stray
  // copies, and wipe the stack buffer afterwards.
  std::string out;
  if (S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size) + 1);
  char buf[8192];
  base::Error err;
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = base::Wrapf(Reason(errno), "read {}", BaseName(path));
      break;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  // Done before looking at err, so both outcomes wipe the buffer; unlike a plain memset, the
  // compiler may not drop this call.
  sodium_memzero(buf, sizeof buf);
  if (err) {
    if (!out.empty()) sodium_memzero(out.data(), out.size());
    return base::Unexpected(err);
  }
  return out;
}

base::Error EnsureDir(const std::string& path) {
  struct stat st {};
  // lstat rather than stat, so that a link is seen as a link and refused below.
  if (::lstat(path.c_str(), &st) != 0) {
    int e = errno;
    if (e != ENOENT) return base::Wrapf(Reason(e), "stat {}", path);
    while (::mkdir(path.c_str(), 0700) != 0) {
      if (errno == EINTR) continue;
      return base::Wrapf(Reason(errno), "create {}", path);
    }
    // mkdir's mode is cut by the umask: under 0277 the directory would start as 0500.
    if (::chmod(path.c_str(), 0700) != 0) return base::Wrapf(Reason(errno), "chmod {}", path);
    return {};
  }
  if (S_ISLNK(st.st_mode)) return base::Errorf("{} is a symlink", path);
  if (!S_ISDIR(st.st_mode)) return base::Errorf("{} is not a directory", path);
  if ((st.st_mode & 0077) != 0)
    return base::Errorf("{} has insecure permissions {:04o}; expected 0700", path,
                        static_cast<unsigned>(st.st_mode & 0777));
  return {};
}

}  // namespace tessolink::users
