#pragma once
// The tunnel interface's address, link settings, routes and DNS, set and taken away again by running
// `ip` and `resolvectl` as child processes through a replaceable Runner.
//
// Every prefix to route goes into the tunnel interface (a default route as its two halves, so the
// existing default route stays underneath); each gateway endpoint gets a host route along the path the
// system used before, so that the encrypted traffic never enters the tunnel. No marks, rule tables or
// firewall settings.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/netip.h"
#include "base/result.h"

namespace tessolink::netcfg {

// What one command gave back: its combined standard output and error (in every case), and the failure.
struct RunOutput {
  std::string output;
  base::Error err;
};

class Runner {
 public:
  virtual ~Runner() = default;
  // Runs program with args to its end.
  virtual RunOutput Run(const std::string& program, const std::vector<std::string>& args) = 0;
};

// The real Runner: the program is looked up in this process's PATH and started from an argument vector
// (never a shell) with a C locale, so that "Cannot find device" can be compared, and the default signal
// mask and dispositions. A failure (could not start, non-zero exit, killed by a signal) reads
// "<program> <args...>: <failure>[: <trimmed output>]".
class execRunner final : public Runner {
 public:
  RunOutput Run(const std::string& program, const std::vector<std::string>& args) override;
};

// The input of Apply.
struct Config {
  std::string Iface;                  // tunnel interface name
  base::Prefix Address;               // the device's tunnel address with its prefix length
  std::vector<base::Prefix> Allowed;  // prefixes routed into the tunnel
  std::vector<base::Addr> Endpoints;  // gateway endpoint addresses
  std::vector<base::Addr> DNS;        // DNS servers for the tunnel link; may be empty
  int MTU = 0;                        // link MTU; 0 means 1420
  base::LogFunc Logf;                 // warnings; none means the daemon's standard log
};

inline constexpr int kDefaultMTU = 1420;

// Takes away what one Apply set up: the host routes to the endpoints, then the interface. Runs its
// commands once; later calls (from any thread) return the first call's result.
using UndoFunc = std::function<base::Error()>;

// Configures cfg.Iface for one tunnel run. On failure everything added so far has been removed again
// (the interface included) and no undo is returned. The runner is kept by the undo. A routed prefix that
// is the tunnel address's own network is left to the route the kernel made for the address.
base::Result<UndoFunc> Apply(std::shared_ptr<Runner> runner, Config cfg);

// Deletes an interface of this name left over from an earlier run; none there is no error.
base::Error RemoveStale(Runner& runner, const std::string& iface);

// The answer of "ip route get": the next hop (invalid when the destination is on the local network)
// and the device the route leaves through.
struct RouteGet {
  base::Addr Gateway;
  std::string Dev;
};
base::Result<RouteGet> ParseRouteGet(std::string_view output);

// The routes that stand for p: p masked to its length, or for a default route its two halves.
std::vector<base::Prefix> splitDefault(const base::Prefix& p);

}  // namespace tessolink::netcfg
