#include "awgdevice/uapi.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <list>
#include <system_error>
#include <thread>

namespace tessolink::awgdevice {
namespace {

constexpr size_t kMaxRequest = 1 << 20;
// How long one request may take to arrive (or the next one to begin, or a reply to be taken). Each
// connection has a handler of its own, so this bounds only how long a silent client keeps its slot.
constexpr int kRequestTimeoutMs = 5000;

using Clock = std::chrono::steady_clock;

// Connections have their own handler threads so that a client that connects and stays silent holds
// nobody else. At most kUapiMaxConnections run at once; further clients wait in the listen queue
// until one ends. Only the accept thread adds and reaps handlers; the destructor joins them all.
class Server final : public UapiServer {
 public:
  Server(Device* dev, int fd, int wake, int freed, std::string path)
      : dev_(dev), fd_(fd), wake_(wake), freed_(freed), path_(std::move(path)) {
    thread_ = std::thread([this] { Loop(); });
  }
  ~Server() override {
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);  // stays readable, so every handler sees it
    thread_.join();
    for (Conn& c : conns_) c.thread.join();
    ::close(fd_);
    ::close(wake_);
    ::close(freed_);
    ::unlink(path_.c_str());
  }
  const std::string& Path() const override { return path_; }

 private:
  struct Conn {
    int fd = -1;
    std::atomic<bool> done{false};
    std::thread thread;
  };

  void Loop() {
    for (;;) {
      Reap();
      bool room = conns_.size() < kUapiMaxConnections;
      pollfd p[3] = {{wake_, POLLIN, 0}, {freed_, POLLIN, 0}, {fd_, static_cast<short>(room ? POLLIN : 0), 0}};
      if (::poll(p, 3, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (p[0].revents) return;
      if (p[1].revents) {
        uint64_t n;
        (void)!::read(freed_, &n, sizeof n);
        continue;
      }
      if (!(p[2].revents & POLLIN)) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      Conn& conn = conns_.emplace_back();
      conn.fd = c;
      try {
        conn.thread = std::thread([this, &conn] {
          Serve(conn.fd);
          ::close(conn.fd);
          conn.done.store(true, std::memory_order_release);
          uint64_t one = 1;
          (void)!::write(freed_, &one, sizeof one);
        });
      } catch (const std::system_error&) {
        ::close(c);
        conns_.pop_back();
      }
    }
  }

  void Reap() {
    for (auto it = conns_.begin(); it != conns_.end();) {
      if (!it->done.load(std::memory_order_acquire)) {
        ++it;
        continue;
      }
      it->thread.join();
      it = conns_.erase(it);
    }
  }

  // Waits until c is ready for `events` or the deadline passes; false on timeout, error or shutdown.
  bool WaitReady(int c, short events, Clock::time_point deadline) {
    for (;;) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p[2] = {{c, events, 0}, {wake_, POLLIN, 0}};
      int r = ::poll(p, 2, static_cast<int>(left));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0 || p[1].revents) return false;
      return true;
    }
  }

  // Reads one line; false on end of input, timeout, overlong request or shutdown.
  bool ReadLine(int c, Clock::time_point deadline, std::string* buf, std::string* line) {
    for (;;) {
      size_t nl = buf->find('\n');
      if (nl != std::string::npos) {
        *line = buf->substr(0, nl);
        buf->erase(0, nl + 1);
        return true;
      }
      if (buf->size() > kMaxRequest) return false;
      if (!WaitReady(c, POLLIN, deadline)) return false;
      char tmp[4096];
      long n = ::read(c, tmp, sizeof tmp);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buf->append(tmp, static_cast<size_t>(n));
    }
  }

  void Serve(int c) {
    std::string buf, line;
    for (;;) {
      auto deadline = Clock::now() + std::chrono::milliseconds(kRequestTimeoutMs);
      if (!ReadLine(c, deadline, &buf, &line)) break;
      std::string op = line;
      std::string body;
      size_t total = 0;
      bool complete = false;
      while (ReadLine(c, deadline, &buf, &line)) {
        if (line.empty()) {
          complete = true;
          break;
        }
        total += line.size() + 1;
        if (total > kMaxRequest) break;
        body += line;
        body += '\n';
      }
      if (!complete) {
        Wipe(&body);
        break;
      }
      std::string err;
      std::string reply = UapiHandle(dev_, op, body, &err);
      bool ok = WriteAll(c, reply, Clock::now() + std::chrono::milliseconds(kRequestTimeoutMs));
      // Requests and replies may hold keys.
      Wipe(&body);
      Wipe(&reply);
      if (!ok || (op != "get=1" && op != "set=1")) break;
    }
    Wipe(&line);
    Wipe(&buf);
  }

  static void Wipe(std::string* s) { std::fill(s->begin(), s->end(), '\0'); }

  // A client that does not take its reply is dropped at the deadline instead of holding the handler
  // (and the server's close) in a blocked send.
  bool WriteAll(int c, const std::string& s, Clock::time_point deadline) {
    size_t off = 0;
    while (off < s.size()) {
      long n = ::send(c, s.data() + off, s.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!WaitReady(c, POLLOUT, deadline)) return false;
        continue;
      }
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }

  Device* dev_;
  int fd_, wake_, freed_;
  std::string path_;
  std::thread thread_;
  std::list<Conn> conns_;  // the accept thread's; the destructor's once that thread has ended
};

}  // namespace

// Failures reach the client only as an errno number: EIO for a failed get, EINVAL for a failed set
// or an unknown operation. The readable reason goes to error_text, which is left untouched on
// success.
std::string UapiHandle(Device* dev, const std::string& op, const std::string& body, std::string* error_text) {
  if (op == "get=1") {
    std::string state;
    std::string err = dev->IpcGet(&state);
    if (!err.empty()) {
      *error_text = err;
      return "errno=" + std::to_string(EIO) + "\n\n";
    }
    std::string reply = state + "errno=0\n\n";
    std::fill(state.begin(), state.end(), '\0');
    return reply;
  }
  if (op == "set=1") {
    std::string err = dev->IpcSet(body);
    if (!err.empty()) {
      *error_text = err;
      return "errno=" + std::to_string(EINVAL) + "\n\n";
    }
    return "errno=0\n\n";
  }
  *error_text = "unknown request";
  return "errno=" + std::to_string(EINVAL) + "\n\n";
}

std::unique_ptr<UapiServer> UapiServer::Start(Device* dev, const std::string& dir, const std::string& iface,
                                              std::string* err) {
  if (iface.empty() || iface.find('/') != std::string::npos || iface == "." || iface == "..") {
    *err = "invalid interface name \"" + iface + "\"";
    return nullptr;
  }
  ::mkdir(dir.c_str(), 0755);
  std::string path = dir + "/" + iface + ".sock";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    *err = "socket path too long: " + path;
    return nullptr;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *err = std::string("unix socket: ") + std::strerror(errno);
    return nullptr;
  }
  // A socket left behind by a process that died is replaced; a live one is not.
  int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe >= 0 && ::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    ::close(probe);
    ::close(fd);
    *err = "another process serves " + path;
    return nullptr;
  }
  if (probe >= 0) ::close(probe);
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path.c_str());
  mode_t old = ::umask(0077);
  int r = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::umask(old);
  if (r < 0 || ::listen(fd, 16) < 0) {
    *err = "listen on " + path + ": " + std::strerror(errno);
    ::close(fd);
    return nullptr;
  }
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  int freed = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0 || freed < 0) {
    *err = std::string("eventfd: ") + std::strerror(errno);
    if (wake >= 0) ::close(wake);
    if (freed >= 0) ::close(freed);
    ::close(fd);
    ::unlink(path.c_str());
    return nullptr;
  }
  return std::make_unique<Server>(dev, fd, wake, freed, path);
}

}  // namespace tessolink::awgdevice
