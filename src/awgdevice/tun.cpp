#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "awgdevice/awgdevice.h"
#include "awgdevice/offload.h"

namespace tessolink::awgdevice {
namespace {

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

class LinuxTun final : public Tun {
 public:
  // vnet: packets carry a virtio-net header (offloads may then be on).
  LinuxTun(int fd, int wake, std::string name, int mtu, bool vnet)
      : fd_(fd), wake_(wake), name_(std::move(name)), mtu_(mtu), vnet_(vnet) {
    if (vnet_) raw_ = std::make_unique_for_overwrite<uint8_t[]>(kRawSize);
  }
  ~LinuxTun() override {
    Close();
    ::close(wake_);
  }

  const std::string& Name() const override { return name_; }
  int Mtu() const override { return mtu_; }

  long Read(uint8_t* buf, size_t cap, std::string* err) override { return ReadPacket(buf, cap, err, true); }
  long TryRead(uint8_t* buf, size_t cap, std::string* err) override { return ReadPacket(buf, cap, err, false); }

  std::string Write(const uint8_t* pkt, size_t len) override {
    std::shared_lock lock(mu_);
    if (fd_ < 0) return "tun is closed";
    offload::VnetHdr h{};
    iovec iov[2] = {{&h, offload::kVnetHdrLen}, {const_cast<uint8_t*>(pkt), len}};
    return vnet_ ? WriteLocked(iov + 0, 2) : WriteLocked(iov + 1, 1);
  }

  std::string WriteBatch(std::span<const PacketRef> pkts) override {
    if (!vnet_ || !coalesce_.load(std::memory_order_relaxed) || pkts.size() < 2) return Tun::WriteBatch(pkts);
    // One planner per writing thread: its buffers are reused from batch to batch.
    thread_local offload::Coalescer plan;
    plan.Plan(pkts);
    std::shared_lock lock(mu_);
    if (fd_ < 0) return "tun is closed";
    std::string first;
    iovec iov[2 + offload::Coalescer::kMaxMembers];
    uint8_t head[offload::kMaxHeaders];
    offload::VnetHdr h;
    for (size_t u = 0; u < plan.Units(); ++u) {
      size_t n = plan.Gather(u, &h, head, iov);
      int eno = 0;
      std::string e = WriteLocked(iov, n, &eno);
      if (!e.empty() && n > 2 && eno == EINVAL) {
        // The kernel refuses super-packets: from now on every packet goes on its own.
        coalesce_.store(false, std::memory_order_relaxed);
        e.clear();
        plan.Members(u, [&](size_t i) {
          offload::VnetHdr z{};
          iovec one[2] = {{&z, offload::kVnetHdrLen}, {const_cast<uint8_t*>(pkts[i].data), pkts[i].len}};
          if (std::string e2 = WriteLocked(one, 2); !e2.empty() && e.empty()) e = std::move(e2);
        });
      }
      if (!e.empty() && first.empty()) first = std::move(e);
    }
    return first;
  }

  void Close() override {
    if (closed_.exchange(true)) return;
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    std::unique_lock lock(mu_);
    ::close(fd_);
    fd_ = -1;
  }

 private:
  static constexpr size_t kRawSize = offload::kVnetHdrLen + offload::kMaxPacket + 1;

  std::string WriteLocked(const iovec* iov, size_t n, int* eno = nullptr) {
    for (;;) {
      long r = ::writev(fd_, iov, static_cast<int>(n));
      if (r >= 0) return {};
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return {};  // queue full: the packet is dropped, as a full NIC would
      if (eno) *eno = errno;
      return Errno("write tun " + name_);
    }
  }

  // One packet: straight from the device, or the next piece of a super-packet. Only
  // one thread reads.
  long ReadPacket(uint8_t* buf, size_t cap, std::string* err, bool block) {
    std::shared_lock lock(mu_);
    if (fd_ < 0) return -1;
    if (!vnet_) return ReadLocked(buf, cap, err, block);
    for (;;) {
      while (next_ < seg_.Count()) {
        size_t n = seg_.Segment(next_++, buf, cap);
        if (n > 0) return static_cast<long>(n);
      }
      long n = ReadLocked(raw_.get(), kRawSize, err, block);
      if (n <= 0) return n;
      next_ = 0;
      offload::VnetHdr h;
      if (static_cast<size_t>(n) < offload::kVnetHdrLen) continue;
      std::memcpy(&h, raw_.get(), sizeof h);
      // A malformed packet is dropped (Count() is then 0).
      seg_.Reset(h, raw_.get() + offload::kVnetHdrLen, static_cast<size_t>(n) - offload::kVnetHdrLen);
    }
  }

  long ReadLocked(uint8_t* buf, size_t cap, std::string* err, bool block) {
    for (;;) {
      long n = ::read(fd_, buf, cap);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      if (errno != EAGAIN) {
        if (closed_.load()) return -1;
        *err = Errno("read tun " + name_);
        return -1;
      }
      if (!block) return 0;
      pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      int r = ::poll(p, 2, -1);
      if (r < 0 && errno != EINTR) {
        *err = Errno("poll tun " + name_);
        return -1;
      }
      if (p[1].revents) return -1;
      if (p[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
        // Read once more to learn the error the kernel reports.
        n = ::read(fd_, buf, cap);
        if (n >= 0) return n;
        *err = Errno("read tun " + name_);
        return -1;
      }
    }
  }

  std::shared_mutex mu_;  // readers/writers share the fd; Close takes it exclusively
  int fd_;
  int wake_;
  std::atomic<bool> closed_{false};
  std::string name_;
  int mtu_;
  const bool vnet_;
  std::atomic<bool> coalesce_{true};
  std::unique_ptr<uint8_t[]> raw_;  // the last packet read, with its header
  offload::Segmenter seg_;
  size_t next_ = 0;  // next segment of seg_ to hand out
};

}  // namespace

std::unique_ptr<Tun> CreateTUN(const std::string& name, int mtu, std::string* err) {
  if (name.size() >= IFNAMSIZ) {
    *err = "interface name \"" + name + "\" is too long (at most 15 bytes)";
    return nullptr;
  }
  if (mtu < 576 || mtu > 65535) {
    *err = "invalid mtu " + std::to_string(mtu);
    return nullptr;
  }
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    *err = Errno("open /dev/net/tun");
    return nullptr;
  }
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  bool vnet = true;
  if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
    // Without virtio-net headers: no offloads, one packet per read and write.
    vnet = false;
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
      *err = Errno("create tun " + name);
      ::close(fd);
      return nullptr;
    }
  }
  if (vnet) {
    // Super-packets from the kernel's TCP (and, where known, UDP) segmentation, and
    // checksums left to us. An older kernel refuses the UDP part, or all of it.
    unsigned tcp = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;
    if (::ioctl(fd, TUNSETOFFLOAD, tcp | offload::kTunUso4 | offload::kTunUso6) < 0 &&
        ::ioctl(fd, TUNSETOFFLOAD, tcp) < 0)
      (void)::ioctl(fd, TUNSETOFFLOAD, 0u);
  }
  std::string actual(ifr.ifr_name, strnlen(ifr.ifr_name, IFNAMSIZ));
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) s = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq mr{};
  std::memcpy(mr.ifr_name, actual.data(), actual.size());
  mr.ifr_mtu = mtu;
  if (s < 0 || ::ioctl(s, SIOCSIFMTU, &mr) < 0) {
    *err = Errno("set mtu of " + actual);
    if (s >= 0) ::close(s);
    ::close(fd);
    return nullptr;
  }
  ::close(s);
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    *err = Errno("eventfd");
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<LinuxTun>(fd, wake, actual, mtu, vnet);
}

}  // namespace tessolink::awgdevice
