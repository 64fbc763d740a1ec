/*
 * Answers configuration requests on a Unix socket from one background thread, one connection at a
 * time. Start validates the path, binds the socket and hands the descriptors to a Server, whose
 * Loop accepts clients and passes each to Serve. Serve collects lines through ReadLine, lets
 * UapiHandle turn the request into a device call, and writes the reply back. An eventfd that is
 * written once and never read ends each wait for input at shutdown.
 */
#include "awgdevice/uapi.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace tessolink::awgdevice {
namespace {

constexpr size_t kMaxRequest = 1 << 20;
// Limits each wait for more input, not the whole request. Clients are served in turn, so a silent
// one delays the next by up to this long.
constexpr int kReadTimeoutMs = 5000;

class Server final : public UapiServer {
 public:
  Server(Device* dev, int fd, int wake, std::string path) : dev_(dev), fd_(fd), wake_(wake), path_(std::move(path)) {
    // Started in the constructor body, when the descriptors that Loop uses are already set.
    thread_ = std::thread([this] { Loop(); });
  }
  ~Server() override {
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    // The thread polls both descriptors, so they may be closed only after it has ended.
    thread_.join();
    ::close(fd_);
    ::close(wake_);
    ::unlink(path_.c_str());
  }
  const std::string& Path() const override { return path_; }

 private:
  void Loop() {
    for (;;) {
      pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0 && errno != EINTR) return;
      if (p[1].revents) return;
      // An interrupted poll leaves revents at 0 and lands here too, so the loop just polls again.
      if (!(p[0].revents & POLLIN)) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      Serve(c);
      ::close(c);
    }
  }

  // Reads one line; false on end of input, timeout, overlong request or shutdown.
  bool ReadLine(int c, std::string* buf, std::string* line) {
    for (;;) {
      size_t nl = buf->find('\n');
      if (nl != std::string::npos) {
        *line = buf->substr(0, nl);
        // Bytes after the newline stay in buf for the next call, since one read can bring several
        // lines or even the start of the next request.
        buf->erase(0, nl + 1);
        return true;
      }
      if (buf->size() > kMaxRequest) return false;
      pollfd p[2] = {{c, POLLIN, 0}, {wake_, POLLIN, 0}};
      int r = ::poll(p, 2, kReadTimeoutMs);
      if (r <= 0 || p[1].revents) return false;
      char tmp[4096];
      long n = ::read(c, tmp, sizeof tmp);
      if (n <= 0) return false;
      buf->append(tmp, static_cast<size_t>(n));
    }
  }

  void Serve(int c) {
    std::string buf, line;
    while (ReadLine(c, &buf, &line)) {
      // The next ReadLine calls overwrite line, so the operation is copied first.
      std::string op = line;
      std::string body;
      size_t total = 0;
      bool complete = false;
      while (ReadLine(c, &buf, &line)) {
        if (line.empty()) {
          complete = true;
          break;
        }
        // The added 1 counts the newline, so "a=1" uses 4 bytes of the limit.
        total += line.size() + 1;
        if (total > kMaxRequest) break;
        body += line;
        body += '\n';
      }
      // Without the closing empty line nothing reaches the device, so a request cut short is never
      // applied in part.
      if (!complete) return;
      std::string err;
      std::string reply = UapiHandle(dev_, op, body, &err);
      bool ok = WriteAll(c, reply);
      // Requests and replies may hold keys.
      Wipe(&body);
      Wipe(&reply);
      Wipe(&line);
      // A connection may carry several get and set requests; an unknown operation gets its error
      // reply and then ends it.
      if (!ok || (op != "get=1" && op != "set=1")) break;
    }
    Wipe(&buf);
  }

  static void Wipe(std::string* s) { std::fill(s->begin(), s->end(), '\0'); }

  static bool WriteAll(int c, const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      // send may take only part of the reply, hence the offset. MSG_NOSIGNAL turns a client that
      // hung up into an error return instead of a SIGPIPE, which would by default end the process.
      long n = ::send(c, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }

  Device* dev_;
  int fd_, wake_;
  std::string path_;
  std::thread thread_;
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
  // The name becomes part of a file name, so a slash could move the socket out of dir.
  if (iface.empty() || iface.find('/') != std::string::npos || iface == "." || iface == "..") {
    *err = "invalid interface name \"" + iface + "\"";
    return nullptr;
  }
  ::mkdir(dir.c_str(), 0755);
  std::string path = dir + "/" + iface + ".sock";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Using >= keeps one byte for the terminating NUL that the memcpy below includes.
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
  // lstat does not follow a symbolic link, and only a socket is removed. Another kind of file at
  // this path stays, and bind then fails.
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path.c_str());
  // bind creates the socket file with permissions cut by the umask, so 0077 leaves access to the
  // owner alone from the start.
  mode_t old = ::umask(0077);
  int r = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::umask(old);
  if (r < 0 || ::listen(fd, 16) < 0) {
    *err = "listen on " + path + ": " + std::strerror(errno);
    ::close(fd);
    return nullptr;
  }
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return std::make_unique<Server>(dev, fd, wake, path);
}

}  // namespace tessolink::awgdevice
