#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "awgdevice/awgdevice.h"

namespace tessolink::awgdevice {
namespace {

constexpr int kSocketBuffer = 7 << 20;
constexpr size_t kMaxBatch = 64;

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

void ToSockaddr(const Endpoint& ep, sockaddr_storage* ss, socklen_t* len) {
  std::memset(ss, 0, sizeof *ss);
  if (ep.family == 4) {
    auto* s = reinterpret_cast<sockaddr_in*>(ss);
    s->sin_family = AF_INET;
    s->sin_port = htons(ep.port);
    std::memcpy(&s->sin_addr, ep.addr, 4);
    *len = sizeof *s;
  } else {
    auto* s = reinterpret_cast<sockaddr_in6*>(ss);
    s->sin6_family = AF_INET6;
    s->sin6_port = htons(ep.port);
    std::memcpy(&s->sin6_addr, ep.addr, 16);
    s->sin6_scope_id = ep.scope_id;
    *len = sizeof *s;
  }
}

void FromSockaddr(const sockaddr_storage& ss, Endpoint* ep) {
  *ep = Endpoint{};
  if (ss.ss_family == AF_INET) {
    const auto* s = reinterpret_cast<const sockaddr_in*>(&ss);
    ep->family = 4;
    std::memcpy(ep->addr, &s->sin_addr, 4);
    ep->port = ntohs(s->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    const auto* s = reinterpret_cast<const sockaddr_in6*>(&ss);
    ep->family = 6;
    std::memcpy(ep->addr, &s->sin6_addr, 16);
    ep->port = ntohs(s->sin6_port);
    ep->scope_id = s->sin6_scope_id;
  }
}

class LinuxBind final : public Bind {
 public:
  LinuxBind() { wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }
  ~LinuxBind() override {
    Close();
    if (wake_ >= 0) ::close(wake_);
  }

  std::string Open(uint16_t port, uint16_t* actual) override {
    std::unique_lock lock(mu_);
    CloseLocked();
    uint64_t drain;
    while (::read(wake_, &drain, sizeof drain) > 0) {
    }
    std::string err;
    // With a system-chosen port the IPv6 socket must get the IPv4 one's number, which
    // may be taken already: try a few times.
    for (int attempt = 0; attempt < 10; ++attempt) {
      err.clear();
      uint16_t got = 0;
      int s4 = OpenSocket(AF_INET, port, &got, &err);
      if (s4 < 0 && errno != EAFNOSUPPORT) return err;
      uint16_t want6 = s4 >= 0 ? got : port;
      uint16_t got6 = 0;
      std::string err6;
      int s6 = OpenSocket(AF_INET6, want6, &got6, &err6);
      if (s6 < 0 && errno == EADDRINUSE && port == 0 && s4 >= 0) {
        ::close(s4);
        continue;
      }
      if (s6 < 0 && s4 < 0) return err6.empty() ? err : err6;
      if (s6 < 0 && errno != EAFNOSUPPORT && errno != EADDRNOTAVAIL) {
        ::close(s4);
        return err6;
      }
      fd4_ = s4;
      fd6_ = s6;
      port_ = s4 >= 0 ? got : got6;
      *actual = port_;
      closed_ = false;
      if (mark_) ApplyMarkLocked();
      return {};
    }
    return "bind udp: no port free for both address families";
  }

  int ReceiverCount() const override { return 2; }

  int Receive(int receiver, std::span<Datagram> batch) override {
    std::shared_lock lock(mu_);
    int fd = receiver == 0 ? fd4_ : fd6_;
    if (closed_ || fd < 0) return -1;
    size_t n = std::min(batch.size(), kMaxBatch);
    mmsghdr msgs[kMaxBatch];
    iovec iov[kMaxBatch];
    sockaddr_storage from[kMaxBatch];
    for (size_t i = 0; i < n; ++i) {
      iov[i] = {batch[i].data, batch[i].cap};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = &from[i];
      msgs[i].msg_hdr.msg_namelen = sizeof from[i];
    }
    for (;;) {
      int r = ::recvmmsg(fd, msgs, static_cast<unsigned>(n), MSG_DONTWAIT, nullptr);
      if (r > 0) {
        for (int i = 0; i < r; ++i) {
          batch[i].len = msgs[i].msg_len;
          if (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) batch[i].len = 0;  // oversized: dropped as junk
          FromSockaddr(from[i], &batch[i].ep);
        }
        return r;
      }
      if (r < 0 && errno != EAGAIN && errno != EINTR && errno != ECONNREFUSED) {
        if (closed_) return -1;
        // Transient socket errors (ICMP-reported ones included) are not fatal.
      }
      pollfd p[2] = {{fd, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0 && errno != EINTR) return -1;
      if (p[1].revents || closed_) return -1;
    }
  }

  std::string Send(std::span<const Datagram> batch) override {
    if (closed_) return "transport is closed";
    std::shared_lock lock(mu_);
    if (closed_) return "transport is closed";
    std::string err;
    size_t i = 0;
    while (i < batch.size()) {
      mmsghdr msgs[kMaxBatch];
      iovec iov[kMaxBatch];
      sockaddr_storage to[kMaxBatch];
      uint8_t family = batch[i].ep.family;
      size_t n = 0;
      while (i + n < batch.size() && n < kMaxBatch && batch[i + n].ep.family == family) {
        const Datagram& d = batch[i + n];
        socklen_t len = 0;
        ToSockaddr(d.ep, &to[n], &len);
        iov[n] = {d.data, d.len};
        msgs[n] = {};
        msgs[n].msg_hdr.msg_iov = &iov[n];
        msgs[n].msg_hdr.msg_iovlen = 1;
        msgs[n].msg_hdr.msg_name = &to[n];
        msgs[n].msg_hdr.msg_namelen = len;
        ++n;
      }
      int fd = family == 4 ? fd4_ : family == 6 ? fd6_ : -1;
      if (fd < 0) {
        err = "no socket for the endpoint's address family";
      } else {
        size_t sent = 0;
        while (sent < n) {
          int r = ::sendmmsg(fd, msgs + sent, static_cast<unsigned>(n - sent), 0);
          if (r < 0) {
            if (errno == EINTR) continue;
            err = Errno("send udp to " + batch[i + sent].ep.ToString());
            ++sent;  // skip the failing datagram, keep the rest
            continue;
          }
          sent += static_cast<size_t>(r);
        }
      }
      i += n;
    }
    return err;
  }

  std::string SetMark(uint32_t mark) override {
    // Shared: setting an option needs no exclusive use of the sockets, and receivers
    // hold the lock while they wait.
    std::shared_lock lock(mu_);
    mark_ = mark;
    return ApplyMarkLocked();
  }

  void Close() override {
    closed_ = true;
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    std::unique_lock lock(mu_);
    CloseLocked();
  }

 private:
  int OpenSocket(int family, uint16_t port, uint16_t* got, std::string* err) {
    int s = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0) {
      *err = Errno("udp socket");
      return -1;
    }
    int one = 1;
    if (family == AF_INET6) ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    int size = kSocketBuffer;
    if (::setsockopt(s, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) < 0)
      ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    if (::setsockopt(s, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) < 0)
      ::setsockopt(s, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_port = htons(port);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(port);
      len = sizeof *a;
    }
    if (::bind(s, reinterpret_cast<sockaddr*>(&ss), len) < 0) {
      int e = errno;
      *err = Errno("bind udp port " + std::to_string(port));
      ::close(s);
      errno = e;
      return -1;
    }
    len = sizeof ss;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&ss), &len);
    Endpoint ep;
    FromSockaddr(ss, &ep);
    *got = ep.port;
    return s;
  }

  std::string ApplyMarkLocked() {
    std::string err;
    for (int fd : {fd4_, fd6_})
      if (uint32_t m = mark_; fd >= 0 && ::setsockopt(fd, SOL_SOCKET, SO_MARK, &m, sizeof m) < 0)
        err = Errno("set fwmark");
    return err;
  }

  void CloseLocked() {
    if (fd4_ >= 0) ::close(fd4_);
    if (fd6_ >= 0) ::close(fd6_);
    fd4_ = fd6_ = -1;
  }

  std::shared_mutex mu_;  // Receive/Send share the sockets; Open/Close replace them
  int fd4_ = -1, fd6_ = -1;
  int wake_ = -1;
  std::atomic<bool> closed_{true};
  uint16_t port_ = 0;
  std::atomic<uint32_t> mark_{0};
};

}  // namespace

std::unique_ptr<Bind> CreateDefaultBind() { return std::make_unique<LinuxBind>(); }

}  // namespace tessolink::awgdevice
