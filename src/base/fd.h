#pragma once
// File descriptors with ownership, and I/O that waits with a deadline and ends early when a context ends.
#include <chrono>
#include <cstddef>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

namespace tessolink::base {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

inline const Error ErrTimeout = Sentinel("i/o timeout");

using SteadyTime = std::chrono::steady_clock::time_point;

// Waits until fd is readable (events POLLIN) or writable (POLLOUT) before deadline. A non-null wake fd
// (an eventfd) that becomes readable ends the wait with ErrCanceled.
Error WaitFd(int fd, short events, SteadyTime deadline, int wakeFd = -1);

// An eventfd that becomes readable when ctx ends, for use as WaitFd's wake fd.
class ContextWaker {
 public:
  explicit ContextWaker(const Context& ctx);
  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
  Context::Hook hook_;
};

// Reads up to n bytes (at least one) before the deadline. 0 means end of stream.
Result<size_t> ReadSome(int fd, void* buf, size_t n, SteadyTime deadline, int wakeFd = -1);
// Writes everything before the deadline (MSG_NOSIGNAL for sockets).
Error WriteAll(int fd, const void* buf, size_t n, SteadyTime deadline, int wakeFd = -1);

void SetNonBlocking(int fd, bool on);

}  // namespace tessolink::base
