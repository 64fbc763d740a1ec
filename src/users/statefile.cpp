/*
 * Carries out file access with raw system calls, turning each errno into an error that names the
 * failed step. Writing builds a complete temporary file beside the target and renames it into
 * place, so every step before the rename can fail without touching the target. Reading opens first
 * and checks afterwards on the same descriptor. Buffers that held file content are wiped when they
 * are dropped here.
 */
#include "users/statefile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>
#include <sodium.h>

#include "base/fd.h"
#include "base/file.h"
#include "base/rand.h"

namespace tessolink::users {
namespace {

// How often a clash of temporary names is retried before giving up.
constexpr int kTempAttempts = 10000;

// The empty context leaves only the system's reason; callers put their own step in front, as in
// "create temp file: permission denied".
base::Error Reason(int errnum) { return base::SysError("", errnum); }

base::Error WriteFull(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Reason(errno);
    }
    // write may take fewer bytes than asked: if 4 of 10 are taken, the next round sends the
    // remaining 6.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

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
  std::string prefix = opts.tempPrefix.empty() ? fmt::format(".tmp-{}-", name) : opts.tempPrefix;
  std::string tmp;
  base::UniqueFd fd;
  for (int attempt = 0;; ++attempt) {
    tmp = Join(dir, prefix + std::to_string(base::RandomUniform(1000000000)));
    // O_EXCL refuses a name that already exists, even a symbolic link. The file lies in dir itself
    // so that the rename stays within one directory.
    int raw = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (raw >= 0) {
      fd.reset(raw);
      break;
    }
    int e = errno;
    // Name clashes end after kTempAttempts opens; an interrupted open is retried whatever the
    // count.
    if ((e == EEXIST && attempt + 1 < kTempAttempts) || e == EINTR) continue;
    return base::Wrap(Reason(e), "create temp file");
  }
  // Callers evaluate Reason(errno) as an argument, before the cleanup here can overwrite errno.
  auto fail = [&](const base::Error& err, const char* what) {
    fd.reset();
    ::unlink(tmp.c_str());
    return base::Wrap(err, what);
  };
  // The umask must neither widen nor narrow the mode of a secret file.
  if (::fchmod(fd.get(), 0600) != 0) return fail(Reason(errno), "chmod temp file");
  if (auto err = WriteFull(fd.get(), bytes)) return fail(err, "write temp file");
  // Must come before the rename: otherwise a crash could leave the final name on a file whose data
  // never reached the disk.
  if (::fsync(fd.get()) != 0) return fail(Reason(errno), "sync temp file");
  // release gives up ownership first, so the descriptor is not closed a second time by fail or the
  // destructor.
  if (::close(fd.release()) != 0) return fail(Reason(errno), "close temp file");
  std::string target = Join(dir, name);
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    // Saved because unlink may change errno.
    int e = errno;
    ::unlink(tmp.c_str());
    std::string ctx = opts.renameContext.empty() ? fmt::format("rename {}", name) : opts.renameContext;
    return base::Wrap(Reason(e), ctx);
  }
  return {};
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
