#pragma once
// The daemon's one tunnel: start it from the current user's stored configuration and device key, keep
// the status that every status view starts from, poll the device once a second, notice when it stops
// by itself, tear it down on request, and remember whether it should be up so that a restart of the
// daemon brings it back. There is no automatic restart.
//
// Lock order: the service lock (outside), then opMu_, then mu_. mu_ is held only for short reads and
// writes of the status and the current run, never across a call into the tunnel, the network
// commands, the store or the key loader.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "base/log.h"
#include "base/timeutil.h"
#include "keys/keys.h"
#include "netcfg/netcfg.h"
#include "proto/records.h"
#include "store/store.h"
#include "tunnel/tunnel.h"
#include "vpnconfig/vpnconfig.h"

namespace tessolink::manager {

inline constexpr std::string_view kStopped = "STOPPED";
inline constexpr std::string_view kStarting = "STARTING";
inline constexpr std::string_view kStarted = "STARTED";
inline constexpr std::string_view kFailed = "FAILED";

inline const base::Error ErrVPNNotConfigured =
    base::Sentinel("Your VPN settings haven't been configured. Contact your IT department.");

inline constexpr std::string_view kStoppedUnexpectedly = "tunnel stopped unexpectedly";

// The manager's status record shares its members with the wire's Status.
using Status = proto::Status;
using PeerView = proto::Peer;

// Loads (or creates) the current user's key pair. On failure it may still fill the pair with what it
// read, so that the error can be cleaned of the private key.
using KeyLoader = std::function<base::Error(keys::Pair&)>;

struct Deps {
  store::Store Store;
  KeyLoader Keys;
  std::function<std::unique_ptr<tunnel::Tunnel>()> NewTunnel;
  std::function<base::Result<netcfg::UndoFunc>(netcfg::Config)> ApplyNet;
  std::function<base::Error()> RemoveStale;  // skipped when empty
  std::string Iface;
  vpnconfig::LookupFunc Lookup;
  std::function<base::Time()> Now;                // default: the system clock
  std::chrono::nanoseconds PollEvery{0};          // default 1 s
  std::chrono::nanoseconds RestartGap{0};         // default 500 ms
  base::LogFunc Logf;                             // default: the daemon's log
};

// Removes every form of the private key (standard base64 text, its bytes as lower- and upper-case hex
// and as raw bytes) from err's text. A changed text becomes a plain error.
base::Error Scrub(const base::Error& err, std::string_view privateKey);

class Manager {
 public:
  explicit Manager(Deps d);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Switches to another user's directory and key loader; false while a run is active.
  bool SetProfile(store::Store st, KeyLoader keys);
  base::Error Up();
  base::Error Down();
  // Takes the tunnel down and leaves the desired state as it is.
  void Close();
  // Starts the tunnel when the desired state is "up".
  base::Error Restore();
  proto::Status Status() const;

 private:
  struct run;
  base::Error upLocked();
  bool stopLocked();
  void teardown(run& r);
  void loop(std::shared_ptr<run> r);
  void poll(const std::shared_ptr<run>& r);
  void setStopped(const std::string& text);
  base::Error configErr(const base::Error& e);
  base::Error startErr(const base::Error& e);
  bool activeLocked() const;

  Deps d_;
  std::mutex opMu_;
  mutable std::mutex mu_;
  std::shared_ptr<run> cur_;
  proto::Status st_;
  base::Time upSince_;
};

}  // namespace tessolink::manager
