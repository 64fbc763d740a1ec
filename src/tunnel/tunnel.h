#pragma once
// The tunnel device as the connection manager drives it: bring one device up from a device
// configuration text, read per-peer statistics, take it down, and learn when it stopped by itself.
// A Tunnel serves exactly one run; the manager asks its factory for a new one before every start.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "awgdevice/awgdevice.h"
#include "base/error.h"
#include "base/event.h"
#include "base/result.h"
#include "base/timeutil.h"

namespace tessolink::tunnel {

inline const base::Error ErrTunnelClosed = base::Sentinel("tunnel is closed");
inline const base::Error ErrTunnelAlreadyUp = base::Sentinel("tunnel is already up");
inline const base::Error ErrTunnelNotRunning = base::Sentinel("tunnel is not running");

struct PeerStats {
  std::string PublicKeyHex;
  base::Time LastHandshake;  // local zone; the zero time when there was none
  uint64_t RxBytes = 0;
  uint64_t TxBytes = 0;
};

struct Stats {
  std::vector<PeerStats> Peers;
};

class Tunnel {
 public:
  virtual ~Tunnel() = default;
  // Closed once the tunnel has stopped, whatever stopped it; stays closed.
  virtual const base::Event& Done() = 0;
  virtual base::Error Down() = 0;
  virtual base::Result<::tessolink::tunnel::Stats> Stats() = 0;
  virtual base::Error Up(const std::string& config) = 0;
};

using TunCreator = std::function<std::unique_ptr<awgdevice::Tun>(std::string* err)>;
using BindCreator = std::function<std::unique_ptr<awgdevice::Bind>()>;

std::unique_ptr<Tunnel> NewDevice(TunCreator newTUN, BindCreator newBind);
// A TUN interface of that name with an MTU of 1420 and the default UDP transport.
std::unique_ptr<Tunnel> NewLinuxTunnel(const std::string& iface);

base::Result<Stats> ParseIpcGet(std::string_view text);

}  // namespace tessolink::tunnel
