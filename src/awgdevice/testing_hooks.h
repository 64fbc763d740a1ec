// Options for tests only: shortened protocol timers and a forced "under load" state.
// Production code uses NewDevice, which always takes the protocol's own values.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "awgdevice/awgdevice.h"
#include "awgdevice/replay.h"

namespace tessolink::awgdevice {

struct TimerConfig {
  std::chrono::milliseconds rekey_after_time{120'000};
  std::chrono::milliseconds reject_after_time{180'000};
  std::chrono::milliseconds rekey_attempt_time{90'000};
  std::chrono::milliseconds rekey_timeout{5'000};
  std::chrono::milliseconds keepalive_timeout{10'000};
  std::chrono::milliseconds cookie_refresh_time{120'000};
  uint64_t rekey_after_messages = kRekeyAfterMessages;
  uint64_t reject_after_messages = kRejectAfterMessages;
};

struct DeviceOptions {
  TimerConfig timers;
  // When set, replaces the queue-length measure of "under load".
  std::function<bool()> under_load;
};

// Processes one received datagram synchronously, handshake included (tests and fuzzing).
void DeliverForTesting(Device& dev, const uint8_t* data, size_t len, const Endpoint& from, bool under_load);
// Handshakes in progress and sessions whose keys the device still holds.
size_t SessionCountForTesting(Device& dev);
// Sources in the table of handshakes that carried a valid cookie (at most kMaxHandshakeSources).
size_t HandshakeSourcesForTesting(Device& dev);

std::unique_ptr<Device> NewDeviceWithOptions(std::unique_ptr<Tun> tun, std::unique_ptr<Bind> bind, Logger logger,
                                             const DeviceOptions& options);

}  // namespace tessolink::awgdevice
