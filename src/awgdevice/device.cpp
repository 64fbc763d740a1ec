// The device's logging and closing, and the public Device that wraps it (device_impl.h
// lists the other files).
#include "awgdevice/device_impl.h"

namespace tessolink::awgdevice {

// ---------------------------------------------------------------------------
// logging and closing

void DeviceImpl::Log(const std::string& msg) {
  // Workers still running while the device closes meet a closed transport: not an error.
  if (!log_ || stopping_) return;
  {
    // Errors caused by traffic could otherwise flood the log.
    std::scoped_lock lock(logMu_);
    TimePoint now = Clock::now();
    // At most 20 messages go out per window. A window lasts at least 10 seconds, and the first
    // message after that begins the next.
    if (now - logWindow_ > std::chrono::seconds(10)) {
      logWindow_ = now;
      logCount_ = 0;
    }
    if (++logCount_ > 20) return;
  }
  // Called after logMu_ is released, so log_ may run on several threads at once.
  log_(msg);
}

// Close joins the worker threads, so a worker that called it would wait for itself. The request is
// left for the closer thread instead, and the worker can return.
void DeviceImpl::RequestClose() {
  {
    std::scoped_lock lock(closerMu_);
    closeRequested_ = true;
  }
  closerCv_.notify_all();
}

void DeviceImpl::CloserLoop() {
  std::unique_lock lock(closerMu_);
  for (;;) {
    closerCv_.wait(lock, [&] { return closeRequested_ || closerExit_; });
    if (closerExit_) return;
    closeRequested_ = false;
    // Released during Close, which joins the TUN thread: that thread may be waiting for closerMu_
    // in RequestClose, and the two would then wait for each other.
    lock.unlock();
    Close();
    lock.lock();
  }
}

void DeviceImpl::Close() {
  std::scoped_lock up(upMu_);
  if (closed_) return;
  {
    // Set under the locks of the waits it ends, so that a loop between its check and its wait
    // cannot miss the wake-up (the handshake loop's wait has no time limit).
    std::scoped_lock waits(hqMu_, timerMu_);
    stopping_ = true;
  }
  hqCv_.notify_all();
  timerCv_.notify_all();
  tun_->Close();
  bind_->Close();
  if (tunThread_.joinable()) tunThread_.join();
  if (sendThread_.joinable()) sendThread_.join();
  StopReceivers();
  if (hsThread_.joinable()) hsThread_.join();
  if (timerThread_.joinable()) timerThread_.join();
  txPool_.reset();
  rxPool_.reset();
  {
    std::unique_lock lock(cfgMu_);
    for (auto& p : peers_) {
      std::scoped_lock pl(p->mu);
      p->removed = true;
      ClearKeysLocked(*p);
      p->staged.clear();
    }
    peers_.clear();
    byKey_.clear();
    allowed_.Clear();
    std::scoped_lock s(snapMu_);
    identity_.reset();
  }
  {
    std::unique_lock lock(idxMu_);
    index_.clear();
  }
  {
    std::scoped_lock lock(hqMu_);
    hq_.Clear();
  }
  handshakeLimiter_.Clear();
  crypto::Wipe(cookieSecret_, sizeof cookieSecret_);
  up_ = false;
  {
    std::scoped_lock lock(closedMu_);
    closed_ = true;
  }
  uint64_t one = 1;
  (void)!::write(closedFd_, &one, sizeof one);
  closedCv_.notify_all();
}

// ---------------------------------------------------------------------------
// public wrappers

Device::Device(std::unique_ptr<DeviceImpl> impl) : impl_(std::move(impl)) {}
// Defaulted here, where DeviceImpl is a complete type, because unique_ptr needs that to delete it.
Device::~Device() = default;
std::string Device::IpcSet(const std::string& text) { return impl_->IpcSet(text); }
std::string Device::Up() { return impl_->Up(); }
std::string Device::IpcGet(std::string* out) { return impl_->IpcGet(out); }
void Device::Close() { impl_->Close(); }
void Device::WaitClosed() { impl_->WaitClosed(); }
bool Device::IsClosed() const { return impl_->IsClosed(); }
int Device::ClosedFd() const { return impl_->ClosedFd(); }

std::unique_ptr<Device> NewDeviceWithOptions(std::unique_ptr<Tun> tun, std::unique_ptr<Bind> bind, Logger logger,
                                             const DeviceOptions& options) {
  return std::make_unique<Device>(std::make_unique<DeviceImpl>(std::move(tun), std::move(bind), std::move(logger),
                                                                options));
}

std::unique_ptr<Device> NewDevice(std::unique_ptr<Tun> tun, std::unique_ptr<Bind> bind, Logger logger) {
  return NewDeviceWithOptions(std::move(tun), std::move(bind), std::move(logger), DeviceOptions{});
}

// Reaches the private impl_ for the two test functions below, so Device needs no public way to it.
struct DeviceTestAccess {
  static DeviceImpl* Impl(Device& d) { return d.impl_.get(); }
};

void DeliverForTesting(Device& dev, const uint8_t* data, size_t len, const Endpoint& from, bool under_load) {
  DeviceTestAccess::Impl(dev)->DeliverForTesting(data, len, from, under_load);
}

size_t SessionCountForTesting(Device& dev) { return DeviceTestAccess::Impl(dev)->SessionCount(); }

size_t HandshakeSourcesForTesting(Device& dev) { return DeviceTestAccess::Impl(dev)->HandshakeSources(); }

Logger DefaultLogger() {
  return [](const std::string& msg) {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    tm t{};
    localtime_r(&ts.tv_sec, &t);
    char when[32];
    strftime(when, sizeof when, "%Y/%m/%d %H:%M:%S", &t);
    std::string line = "ERROR: awg: " + std::string(when) + " " + msg + "\n";
    // The static belongs to the lambda's body, so copies of this logger share one mutex and their
    // writes do not overlap.
    static std::mutex mu;
    std::scoped_lock lock(mu);
    (void)!::write(1, line.data(), line.size());
  };
}

}  // namespace tessolink::awgdevice
