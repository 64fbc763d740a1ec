// Socket directory preparation, stale-socket handling and the listening socket.
#include <fcntl.h>
#include <grp.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/file.h"
#include "ctl/ctl.h"

namespace tessolink::ctl {
namespace {

using base::Error;

// One byte stays free for the terminating NUL; on Linux this gives 107.
constexpr size_t kMaxSunPath = sizeof(sockaddr_un::sun_path) - 1;
// The group may list and enter the directory but not write to it, so its members cannot replace
// the socket.
constexpr mode_t kDirMode = 0750;
// Missing parents must let the socket group through to the socket directory; they hold nothing else.
constexpr mode_t kParentMode = 0755;

// Returns -1 for an empty name, an unknown group and a failed lookup alike; callers take any of
// these as "no group".
int64_t LookupGroup(const std::string& group) {
  if (group.empty()) return -1;
  std::vector<char> buf(16384);
  struct group gr {};
  struct group* res = nullptr;
  while (true) {
    int rc = getgrnam_r(group.c_str(), &gr, buf.data(), buf.size(), &res);
    // The buffer doubles from 16 KiB up to 1 MiB; if that is still too small, the lookup counts as
    // failed.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || res == nullptr) return -1;
    return static_cast<int64_t>(res->gr_gid);
  }
}

// Makes the socket directory safe to hold the socket and returns a descriptor of it; every check and
// change after the creation goes through that descriptor, which was opened without following a link.
base::Result<base::UniqueFd> PrepareDir(const std::string& dir, int64_t gid) {
  struct stat st {};
  // Recorded before MkdirAll, because afterwards a new directory looks like an old one. Without a
  // group, only a new one gets its mode set.
  bool existed = true;
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) existed = false;
  } else if (S_ISLNK(st.st_mode)) {
    return base::Unexpected(base::Errorf("socket dir {} is a symbolic link", dir));
  }
  if (Error e = base::MkdirAll(dir, kDirMode, kParentMode)) return base::Unexpected(base::Wrap(e, "create socket dir"));
  // O_NOFOLLOW makes the open fail if a link took the directory's place after the lstat above.
  base::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ELOOP) return base::Unexpected(base::Errorf("socket dir {} is a symbolic link", dir));
    return base::Unexpected(base::Errno("open socket dir " + dir));
  }
  if (::fstat(fd.get(), &st) != 0) return base::Unexpected(base::Errno("stat " + dir));

  // With a group the directory is taken over whoever owned it: 1234:1234 with mode 0775 ends as
  // the effective user, gid and 0750. Group write alone is accepted because the fchmod removes it.
  if (gid >= 0) {
    // Taking over a shared directory such as /tmp would hand it to the daemon's group: refuse those.
    if ((st.st_mode & S_IWOTH) || (st.st_mode & S_ISVTX))
      return base::Unexpected(base::Errorf("socket dir {} is group or world writable", dir));
    if (::fchown(fd.get(), ::geteuid(), static_cast<gid_t>(gid)) != 0)
      return base::Unexpected(base::Wrap(base::Errno("chown " + dir), "chown socket dir"));
    if (::fchmod(fd.get(), kDirMode) != 0)
      return base::Unexpected(base::Wrap(base::Errno("chmod " + dir), "chmod socket dir"));
    return fd;
  }

  if (!existed && ::fchmod(fd.get(), kDirMode) != 0)
    return base::Unexpected(base::Wrap(base::Errno("chmod " + dir), "chmod socket dir"));
  // Read again because the fchmod above may have changed the mode. Without a group nothing is
  // taken over, so owner and mode must already be acceptable.
  if (::fstat(fd.get(), &st) != 0) return base::Unexpected(base::Errno("stat " + dir));
  if (st.st_uid != 0 && st.st_uid != ::geteuid())
    return base::Unexpected(base::Errorf("socket dir {} has untrusted owner", dir));
  if (st.st_mode & 0022) return base::Unexpected(base::Errorf("socket dir {} is group or world writable", dir));
  return fd;
}

// The caller must have checked that path has at most kMaxSunPath bytes, since the copy has no
// bound. The zeroed struct supplies the final NUL.
sockaddr_un Address(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.data(), path.size());
  return a;
}

// Only kStale lets Listen remove the existing file; the other outcomes make it fail and leave the
// file in place.
enum class Probe { kListening, kStale, kBusy, kFailed };

// A connection attempt of at most one second. Only a refusal (or the path having gone) proves that no
// one listens; a full backlog or a time-out may well be a live daemon.
Probe ProbeSocket(const std::string& path, int* err) {
  base::UniqueFd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s.valid()) {
    *err = errno;
    return Probe::kFailed;
  }
  // The socket is blocking, so connect waits for room in a full backlog; the send timeout ends
  // that wait after one second.
  timeval tv{1, 0};
  ::setsockopt(s.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_un a = Address(path);
  if (::connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return Probe::kListening;
  *err = errno;
  switch (*err) {
    // ENOENT means the file went away between Listen's check and this connect.
    case ECONNREFUSED:
    case ENOENT: return Probe::kStale;
    case EAGAIN:
    case ETIMEDOUT:
    case EINPROGRESS: return Probe::kBusy;
    default: return Probe::kFailed;
  }
}

}  // namespace

// dev and ino identify the socket file that bind created, so Close can tell it from a later file
// at the same path.
Listener::Listener(base::UniqueFd fd, std::string path, dev_t dev, ino_t ino)
    : fd_(std::move(fd)), closeEv_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), path_(std::move(path)), dev_(dev),
      ino_(ino) {}

Listener::~Listener() { Close(); }

bool Listener::IsClosed() const {
  std::scoped_lock lock(mu_);
  return closed_;
}

// The lock is held to the end, so a second caller returns only after the first has finished the
// shutdown and the removal.
void Listener::Close() {
  std::scoped_lock lock(mu_);
  if (closed_) return;
  closed_ = true;
  // The descriptor stays open until the destructor: Serve may be polling it right now.
  ::shutdown(fd_.get(), SHUT_RDWR);
  uint64_t one = 1;
  // A non-zero counter makes the eventfd readable, which wakes a poll on CloseFd().
  [[maybe_unused]] auto n = ::write(closeEv_.get(), &one, sizeof one);
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) ::unlink(path_.c_str());
}

// The order matters: the directory is settled first, then a leftover file is judged, then bind
// creates the socket. Each later failure removes the new file again.
base::Result<std::unique_ptr<Listener>> Listen(const std::string& path, const std::string& group) {
  if (path.empty() || path[0] != '/') return base::Unexpected(base::Errorf("socket path {} is not absolute", path));
  if (path.size() > kMaxSunPath)
    return base::Unexpected(base::Errorf("socket path {} is too long for a unix socket address ({} bytes, at most {})",
                                         path, path.size(), kMaxSunPath));
  size_t slash = path.rfind('/');
  // For "/ctl.sock" the slash is at 0, so the directory is "/" rather than an empty string.
  std::string dir = slash == 0 ? "/" : path.substr(0, slash);
  std::string name = path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..")
    return base::Unexpected(base::Errorf("socket path {} does not name a file", path));

  int64_t gid = LookupGroup(group);
  auto dirFd = PrepareDir(dir, gid);
  if (!dirFd) return base::Unexpected(dirFd.error());
  // Borrowed from dirFd, which stays open until this function returns. Names looked up through it
  // refer to the checked directory even if its path changes.
  int dfd = dirFd->get();

  struct stat st {};
  if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISSOCK(st.st_mode)) return base::Unexpected(base::Errorf("{} exists and is not a socket", path));
    int err = 0;
    switch (ProbeSocket(path, &err)) {
      case Probe::kListening:
      case Probe::kBusy: return base::Unexpected(base::Errorf("another process is listening on {}", path));
      case Probe::kFailed: return base::Unexpected(base::SysError("probe " + path, err));
      case Probe::kStale:
        // ENOENT is fine here: the stale file is already gone, which is all that bind needs.
        if (::unlinkat(dfd, name.c_str(), 0) != 0 && errno != ENOENT)
          return base::Unexpected(base::Wrap(base::Errno("remove " + path), "remove stale socket"));
    }
  } else if (errno != ENOENT) {
    return base::Unexpected(base::Errno("lstat " + path));
  }

  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return base::Unexpected(base::Errno("listen unix " + path + ": socket"));
  sockaddr_un a = Address(path);
  // Bind creates the file and fails if another one has appeared at the path in the meantime.
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    return base::Unexpected(base::Errno("listen unix " + path + ": bind"));
  if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    Error e = base::Errno("lstat " + path);
    ::unlink(path.c_str());
    return base::Unexpected(e);
  }
  // Plain new is used because the constructor is private and std::make_unique could not call it.
  // From here on, Close does the cleanup on errors.
  std::unique_ptr<Listener> l(new Listener(std::move(fd), path, st.st_dev, st.st_ino));
  if (::listen(l->Fd(), SOMAXCONN) != 0) {
    Error e = base::Errno("listen unix " + path + ": listen");
    l->Close();
    return base::Unexpected(e);
  }
  // A uid of -1 leaves the owner as it is and changes only the group.
  if (gid >= 0 && ::fchownat(dfd, name.c_str(), static_cast<uid_t>(-1), static_cast<gid_t>(gid), AT_SYMLINK_NOFOLLOW) != 0) {
    Error e = base::Wrap(base::Errno("chown " + path), "chown socket");
    l->Close();
    return base::Unexpected(e);
  }
  // Connecting needs write permission on the socket file, so 0660 admits the group and 0600 only
  // the owner. The group is already set when its bits are granted here.
  if (::fchmodat(dfd, name.c_str(), gid >= 0 ? 0660 : 0600, 0) != 0) {
    Error e = base::Wrap(base::Errno("chmod " + path), "chmod socket");
    l->Close();
    return base::Unexpected(e);
  }
  return l;
}

}  // namespace tessolink::ctl
