/*
 * ReadSome and WriteAll try the system call first, go to WaitFd only when it would block, and then
 * try again. WaitFd turns an expired deadline or a signalled wake descriptor into an error, which
 * both hand on unchanged. ContextWaker supplies such a wake descriptor by writing to an eventfd
 * when its context ends.
 */
#include "base/fd.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace tessolink::base {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

void SetNonBlocking(int fd, bool on) {
  int fl = fcntl(fd, F_GETFL);
  if (fl < 0) return;
  fcntl(fd, F_SETFL, on ? fl | O_NONBLOCK : fl & ~O_NONBLOCK);
}

Error WaitFd(int fd, short events, SteadyTime deadline, int wakeFd) {
  while (true) {
    int timeoutMs = -1;
    if (deadline != SteadyTime::max()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        // one last non-blocking look so that ready data is not lost to a rounding of the deadline
        timeoutMs = 0;
      } else {
        // The cast rounds down, so 2.7 ms left becomes 2 and the wait is 3 ms, not a series of
        // early wake-ups. The cap keeps the value within int; a longer wait just goes round the
        // loop again.
        timeoutMs = static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30));
      }
    }
    pollfd p[2] = {{fd, events, 0}, {wakeFd, POLLIN, 0}};
    int r = ::poll(p, wakeFd >= 0 ? 2 : 1, timeoutMs);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Errno("poll");
    }
    // Tested before the data, so cancellation wins when both are ready.
    if (wakeFd >= 0 && (p[1].revents & POLLIN)) return ErrCanceled;
    // POLLERR and POLLHUP count as ready too; the caller's next read or write gets the real
    // outcome.
    if (r > 0 && p[0].revents) return {};
    if (timeoutMs == 0) return ErrTimeout;
  }
}

ContextWaker::ContextWaker(const Context& ctx) : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  int fd = fd_.get();
  hook_ = ctx.OnDone([fd] {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
  });
}

Result<size_t> ReadSome(int fd, void* buf, size_t n, SteadyTime deadline, int wakeFd) {
  while (true) {
    // The deadline needs a non-blocking fd, since a blocking one would wait in here.
    ssize_t r = ::read(fd, buf, n);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Unexpected(Errno("read"));
    if (Error e = WaitFd(fd, POLLIN, deadline, wakeFd)) return Unexpected(e);
  }
}

Error WriteAll(int fd, const void* buf, size_t n, SteadyTime deadline, int wakeFd) {
  auto p = static_cast<const char*>(buf);
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w < 0 && errno == ENOTSOCK) w = ::write(fd, p, n);
    if (w >= 0) {
      p += w;
      n -= static_cast<size_t>(w);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Errno("write");
    if (Error e = WaitFd(fd, POLLOUT, deadline, wakeFd)) return e;
  }
  return {};
}

}  // namespace tessolink::base
