/*
 * Sends and receives datagrams over one IPv4 and one IPv6 UDP socket that share a port number,
 * batching system calls and letting the kernel split or join datagrams where it can. Open creates
 * both sockets; Receive then waits on one of them, while Send sorts a batch into runs by address
 * family. Receivers and senders hold a shared lock while they use the sockets, and opening or
 * closing takes it exclusively. Close therefore signals an eventfd first, so that waiting
 * receivers let go of the lock.
 */
#include <netinet/in.h>
#include <netinet/udp.h>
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
// Segments of one offloaded send or coalesced receive: the kernel's own limit for
// sends is 64 on older releases, and UDP payloads stay below 64 KiB.
constexpr size_t kMaxSegments = 64;
constexpr size_t kMaxGsoBytes = 65000;
// The iovec slots are shared by all messages of one sendmmsg call, so 16 full messages of 64
// segments use them up.
constexpr size_t kMaxIov = 1024;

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

// An address of another family leaves the endpoint at family 0, which Valid() reports as unusable.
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
  // The eventfd outlives the sockets: Close signals it, Open resets it, and the destructor closes
  // it.
  LinuxBind() { wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }
  ~LinuxBind() override {
    Close();
    if (wake_ >= 0) ::close(wake_);
  }

  // Waits for the exclusive lock without waking anyone, so receivers waiting on earlier sockets
  // must be released by Close first.
  std::string Open(uint16_t port, uint16_t* actual) override {
    std::unique_lock lock(mu_);
    CloseLocked();
    uint64_t drain;
    // Clears the signal left by an earlier Close, or new receivers would return at once. The
    // eventfd is non-blocking, so the loop ends when its counter is zero.
    while (::read(wake_, &drain, sizeof drain) > 0) {
    }
    std::string err;
    // With a system-chosen port the IPv6 socket must get the IPv4 one's number, which
    // may be taken already: try a few times.
    for (int attempt = 0; attempt < 10; ++attempt) {
      err.clear();
      uint16_t got = 0;
      int s4 = OpenSocket(AF_INET, port, &got, &err);
      // A system without IPv4 is accepted and goes on with IPv6 alone; any other IPv4 failure ends
      // Open.
      if (s4 < 0 && errno != EAFNOSUPPORT) return err;
      uint16_t want6 = s4 >= 0 ? got : port;
      uint16_t got6 = 0;
      std::string err6;
      int s6 = OpenSocket(AF_INET6, want6, &got6, &err6);
      // With port 0, IPv4 may get 40000 while another socket holds 40000 on IPv6. Dropping the
      // IPv4 socket and starting over draws a new number. A port the caller fixed is not retried,
      // as the result would be the same.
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

  // Receiver 0 serves IPv4 and receiver 1 IPv6. If a family has no socket, its receiver gets -1
  // from Receive straight away.
  int ReceiverCount() const override { return 2; }

  int Receive(int receiver, std::span<Datagram> bufs, std::span<Datagram> out) override {
    std::shared_lock lock(mu_);
    int fd = receiver == 0 ? fd4_ : fd6_;
    if (closed_ || fd < 0 || bufs.empty() || out.empty()) return -1;
    // A coalesced buffer holds up to kMaxSegments datagrams: receive no more buffers
    // than out can describe.
    size_t n = std::min({bufs.size(), kMaxBatch, std::max<size_t>(1, out.size() / kMaxSegments)});
    mmsghdr msgs[kMaxBatch];
    iovec iov[kMaxBatch];
    sockaddr_storage from[kMaxBatch];
    alignas(cmsghdr) uint8_t control[kMaxBatch][CMSG_SPACE(sizeof(int))];
    for (;;) {
      // The headers are rebuilt before each call because recvmmsg overwrites the name length,
      // control length and flags.
      for (size_t i = 0; i < n; ++i) {
        iov[i] = {bufs[i].data, bufs[i].cap};
        msgs[i] = {};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_name = &from[i];
        msgs[i].msg_hdr.msg_namelen = sizeof from[i];
        msgs[i].msg_hdr.msg_control = control[i];
        msgs[i].msg_hdr.msg_controllen = sizeof control[i];
      }
      int r = ::recvmmsg(fd, msgs, static_cast<unsigned>(n), MSG_DONTWAIT, nullptr);
      if (r > 0) {
        size_t count = 0;
        for (int i = 0; i < r && count < out.size(); ++i) {
          const msghdr& h = msgs[i].msg_hdr;
          if (h.msg_flags & MSG_TRUNC) continue;  // oversized: dropped as junk
          size_t len = msgs[i].msg_len;
          // Without a UDP_GRO control message the buffer holds one datagram, so the segment size
          // starts as the whole length.
          size_t seg = len;
          for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(const_cast<msghdr*>(&h), c))
            if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
              int v = 0;
              std::memcpy(&v, CMSG_DATA(c), sizeof v);
              if (v > 0) seg = static_cast<size_t>(v);
            }
          Endpoint ep;
          FromSockaddr(from[i], &ep);
          // Coalesced datagrams are all seg bytes long but the last, which may be shorter.
          size_t off = 0;
          // For 3000 bytes with a segment size of 1200, this yields entries of 1200, 1200 and 600
          // bytes that point into the same buffer. The body runs before the test so that an empty
          // datagram still gets its entry.
          do {
            size_t l = std::min(seg, len - off);
            out[count++] = {bufs[i].data + off, l, l, ep};
            off += l;
          } while (off < len && count < out.size());
        }
        if (count > 0) return static_cast<int>(count);
        // Everything received was truncated; returning 0 would tell the caller nothing, so receive
        // again.
        continue;
      }
      if (r < 0 && errno != EAGAIN && errno != EINTR && errno != ECONNREFUSED) {
        if (closed_) return -1;
        // Transient socket errors (ICMP-reported ones included) are not fatal.
      }
      // The shared lock stays held during this wait. The eventfd is not read here, so one signal
      // stays readable and wakes both receivers.
      pollfd p[2] = {{fd, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0 && errno != EINTR) return -1;
      if (p[1].revents || closed_) return -1;
    }
  }

  std::string Send(std::span<const Datagram> batch) override {
    // Checked before locking so that senders stop queuing for the lock once Close has begun, and
    // again after it because Close may have finished in between.
    if (closed_) return "transport is closed";
    std::shared_lock lock(mu_);
    if (closed_) return "transport is closed";
    std::string err;
    size_t i = 0;
    while (i < batch.size()) {
      // One sendmmsg per run of datagrams of one address family; within it, datagrams
      // to one endpoint of one size (the last may be shorter) go as one segmented message.
      mmsghdr msgs[kMaxBatch];
      iovec iov[kMaxIov];
      sockaddr_storage to[kMaxBatch];
      alignas(cmsghdr) uint8_t control[kMaxBatch][CMSG_SPACE(sizeof(uint16_t))];
      size_t first[kMaxBatch + 1];
      const uint8_t family = batch[i].ep.family;
      // Read once per run, so that all messages of the run are built the same way even if another
      // sender clears the flag meanwhile.
      const bool gso = gso_.load(std::memory_order_relaxed);
      size_t nmsg = 0, niov = 0, j = i;
      while (j < batch.size() && nmsg < kMaxBatch && batch[j].ep.family == family) {
        const Datagram& d = batch[j];
        size_t segs = 1, total = d.len;
        if (gso && d.len > 0) {
          // Sizes 1400, 1400, 600, 1400 to one endpoint give a first message of three segments
          // (3400 bytes); the last datagram starts a new message, since nothing may follow a
          // shorter segment.
          while (j + segs < batch.size() && segs < kMaxSegments && niov + segs < kMaxIov) {
            const Datagram& e = batch[j + segs];
            if (!(e.ep == d.ep) || e.len == 0 || e.len > d.len || total + e.len > kMaxGsoBytes) break;
            total += e.len;
            ++segs;
            if (e.len < d.len) break;  // a shorter one ends the message
          }
        }
        // Cannot happen for the first message of a run, when no slot is used yet, so each pass of
        // the outer loop makes progress.
        if (niov + segs > kMaxIov) break;
        socklen_t len = 0;
        ToSockaddr(d.ep, &to[nmsg], &len);
        mmsghdr& m = msgs[nmsg];
        m = {};
        m.msg_hdr.msg_iov = &iov[niov];
        m.msg_hdr.msg_iovlen = segs;
        m.msg_hdr.msg_name = &to[nmsg];
        m.msg_hdr.msg_namelen = len;
        for (size_t k = 0; k < segs; ++k) iov[niov++] = {batch[j + k].data, batch[j + k].len};
        if (segs > 1) {
          m.msg_hdr.msg_control = control[nmsg];
          m.msg_hdr.msg_controllen = sizeof control[nmsg];
          cmsghdr* c = CMSG_FIRSTHDR(&m.msg_hdr);
          c->cmsg_level = SOL_UDP;
          c->cmsg_type = UDP_SEGMENT;
          c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
          uint16_t seg = static_cast<uint16_t>(d.len);
          std::memcpy(CMSG_DATA(c), &seg, sizeof seg);
        }
        // Remembers which datagram each message starts with, for error texts and for resuming
        // after a refused segmented send.
        first[nmsg++] = j;
        j += segs;
      }
      first[nmsg] = j;
      int fd = family == 4 ? fd4_ : family == 6 ? fd6_ : -1;
      if (fd < 0) {
        err = "no socket for the endpoint's address family";
        i = j;
        continue;
      }
      size_t sent = 0;
      bool retry_plain = false;
      while (sent < nmsg) {
        // May send fewer messages than asked; the loop continues after those. The sockets are
        // non-blocking, so a full send buffer is an error here and that message is skipped.
        int r = ::sendmmsg(fd, msgs + sent, static_cast<unsigned>(nmsg - sent), 0);
        if (r < 0) {
          if (errno == EINTR) continue;
          // A control length is set on segmented messages alone, so the same error on a plain
          // message counts as an ordinary send failure.
          if (msgs[sent].msg_hdr.msg_controllen && (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT ||
                                                    errno == EOPNOTSUPP)) {
            // The kernel or the outgoing device refuses segmentation offload: from now
            // on every datagram goes on its own, starting with this message's.
            gso_.store(false, std::memory_order_relaxed);
            retry_plain = true;
            break;
          }
          err = Errno("send udp to " + batch[first[sent]].ep.ToString());
          ++sent;  // skip the failing message, keep the rest
          continue;
        }
        sent += static_cast<size_t>(r);
      }
      // Messages before the refused one have left already, so resuming at its first datagram
      // repeats none of them.
      i = retry_plain ? first[sent] : j;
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
    // The order matters: receivers wait with the shared lock held, so taking the exclusive lock
    // before setting the flag and signalling would block for as long as no datagram arrives.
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
    // Keeps the IPv6 socket off IPv4 traffic, which lets both sockets bind the same port number.
    if (family == AF_INET6) ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    // Coalesced receives; without them (older kernels) every datagram comes on its own.
    ::setsockopt(s, SOL_UDP, UDP_GRO, &one, sizeof one);
    int size = kSocketBuffer;
    // The FORCE variant may exceed the system's limit but needs privileges; the plain option is
    // capped at that limit.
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
      // close may change errno, and Open decides by it whether to retry, go on with one family or
      // fail.
      int e = errno;
      *err = Errno("bind udp port " + std::to_string(port));
      ::close(s);
      errno = e;
      return -1;
    }
    // Reads back the bound address, as the system picks the number when port is 0.
    len = sizeof ss;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&ss), &len);
    Endpoint ep;
    FromSockaddr(ss, &ep);
    *got = ep.port;
    return s;
  }

  // The caller holds the lock in either mode, so the descriptors cannot be replaced meanwhile. If
  // both sockets fail, the later error is returned.
  std::string ApplyMarkLocked() {
    std::string err;
    for (int fd : {fd4_, fd6_})
      if (uint32_t m = mark_; fd >= 0 && ::setsockopt(fd, SOL_SOCKET, SO_MARK, &m, sizeof m) < 0)
        err = Errno("set fwmark");
    return err;
  }

  // Needs the exclusive lock. Setting the descriptors to -1 makes a second call harmless, as when
  // the destructor runs after Close.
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
  // Atomic because SetMark writes it under the shared lock; kept across Close so that Open can
  // apply it to new sockets.
  std::atomic<uint32_t> mark_{0};
  std::atomic<bool> gso_{true};  // cleared for good once the kernel refuses a segmented send
};

}  // namespace

std::unique_ptr<Bind> CreateDefaultBind() { return std::make_unique<LinuxBind>(); }

}  // namespace tessolink::awgdevice
