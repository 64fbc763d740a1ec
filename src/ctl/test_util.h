#pragma once
// Test helpers: a plain unix-socket client and a way to run a piece of client code as another user
// on a thread of its own.
#include <grp.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tessolink::ctl::testing {

struct Client {
  int fd = -1;
  std::string buf;

  Client() = default;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  Client(Client&& o) noexcept : fd(o.fd), buf(std::move(o.buf)) { o.fd = -1; }
  ~Client() {
    if (fd >= 0) ::close(fd);
  }

  // Connects; a read that waits longer than 20 s fails (a guard against hanging tests, not a timing check).
  bool Dial(const std::string& path) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    timeval tv{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.data(), path.size());
    return ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }

  bool Send(std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      s.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // The next line without its newline; nullopt at the end of the stream or on an error.
  std::optional<std::string> Line() {
    while (true) {
      size_t nl = buf.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        return line;
      }
      char tmp[65536];
      ssize_t n = ::read(fd, tmp, sizeof tmp);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      buf.append(tmp, static_cast<size_t>(n));
    }
  }

  // True when the server closed the connection without sending anything (more).
  bool ClosedSilently() {
    if (!buf.empty()) return false;
    char c;
    while (true) {
      ssize_t n = ::read(fd, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      return n == 0 || (n < 0 && errno == ECONNRESET);
    }
  }

  // Sends one request and returns its reply line ("<none>" when the connection ended).
  std::string Ask(std::string_view line) {
    if (!Send(std::string(line) + "\n")) return "<send failed>";
    auto reply = Line();
    return reply ? *reply : "<none>";
  }
};

// Runs body as uid (and the same gid) with the supplementary groups given, and returns what it returns.
template <typename F>
int RunAs(uid_t uid, std::vector<gid_t> groups, F body) {
  // The raw system calls change the ids of the calling thread only (the C library's wrappers would
  // change every thread's), so the body runs as that user on a thread of its own instead of in a fork
  // of this many-threaded process, where a lock held by another thread at the fork would never be
  // released. The peer credentials the server reads are the connecting thread's.
  int result = -1;
  std::thread([&] {
    if (::syscall(SYS_setgroups, groups.size(), groups.data()) != 0 || ::syscall(SYS_setresgid, uid, uid, uid) != 0 ||
        ::syscall(SYS_setresuid, uid, uid, uid) != 0) {
      result = 100;
      return;
    }
    result = body();
  }).join();
  return result;
}

template <typename F>
int RunAs(uid_t uid, F body) {
  return RunAs(uid, {}, std::move(body));
}

}  // namespace tessolink::ctl::testing
