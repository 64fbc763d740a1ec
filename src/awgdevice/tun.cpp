#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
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

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

class LinuxTun final : public Tun {
 public:
  LinuxTun(int fd, int wake, std::string name, int mtu) : fd_(fd), wake_(wake), name_(std::move(name)), mtu_(mtu) {}
  ~LinuxTun() override {
    Close();
    ::close(wake_);
  }

  const std::string& Name() const override { return name_; }
  int Mtu() const override { return mtu_; }

  long Read(uint8_t* buf, size_t cap, std::string* err) override {
    std::shared_lock lock(mu_);
    if (fd_ < 0) return -1;
    for (;;) {
      long n = ::read(fd_, buf, cap);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      if (errno != EAGAIN) {
        if (closed_.load()) return -1;
        *err = Errno("read tun " + name_);
        return -1;
      }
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

  long TryRead(uint8_t* buf, size_t cap, std::string* err) override {
    std::shared_lock lock(mu_);
    if (fd_ < 0) return -1;
    for (;;) {
      long n = ::read(fd_, buf, cap);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return 0;
      if (closed_.load()) return -1;
      *err = Errno("read tun " + name_);
      return -1;
    }
  }

  std::string Write(const uint8_t* pkt, size_t len) override {
    std::shared_lock lock(mu_);
    if (fd_ < 0) return "tun is closed";
    for (;;) {
      long n = ::write(fd_, pkt, len);
      if (n >= 0) return {};
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return {};  // queue full: the packet is dropped, as a full NIC would
      return Errno("write tun " + name_);
    }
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
  std::shared_mutex mu_;  // readers/writers share the fd; Close takes it exclusively
  int fd_;
  int wake_;
  std::atomic<bool> closed_{false};
  std::string name_;
  int mtu_;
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
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
    *err = Errno("create tun " + name);
    ::close(fd);
    return nullptr;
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
  return std::make_unique<LinuxTun>(fd, wake, actual, mtu);
}

}  // namespace tessolink::awgdevice
