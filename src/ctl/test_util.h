#pragma once
// Test helpers: a plain unix-socket client and a way to run a piece of client code as another user in
// a forked child. The client code uses nothing but system calls and strings, so it is safe after fork.
#include <grp.h>
#include <sys/socket.h>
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

// Runs body in a child process under uid (and the same gid) and returns its exit status (or -1 when it
// did not exit normally).
template <typename F>
int RunAs(uid_t uid, F body) {
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(100);
    ::_exit(body());
  }
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

}  // namespace tessolink::ctl::testing
