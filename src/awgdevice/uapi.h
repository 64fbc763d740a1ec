// The userspace configuration socket (<dir>/<iface>.sock): "get=1" or "set=1"
// requests ended by an empty line, answered with the state text (for get) and
// "errno=N" and an empty line, so the standard wg tool can drive the device.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "awgdevice/awgdevice.h"

namespace tessolink::awgdevice {

inline constexpr const char* kDefaultSocketDir = "/var/run/wireguard";
// Connections the socket serves at once, each on its own thread; more wait to be accepted.
inline constexpr size_t kUapiMaxConnections = 16;

class UapiServer {
 public:
  // Serves dev (which must outlive the server) on dir/<iface>.sock.
  static std::unique_ptr<UapiServer> Start(Device* dev, const std::string& dir, const std::string& iface,
                                           std::string* err);
  virtual ~UapiServer() = default;
  virtual const std::string& Path() const = 0;
};

// One request (the text after "get=1\n" / "set=1\n" up to the empty line) answered as the
// socket does; exposed for tests and fuzzing.
std::string UapiHandle(Device* dev, const std::string& op, const std::string& body, std::string* error_text);

}  // namespace tessolink::awgdevice
