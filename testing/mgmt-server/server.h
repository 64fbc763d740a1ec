#pragma once

// A stand-in for the organization's management server: the HTTPS/JSON endpoints the daemon
// calls, with its state taken from a scenario file, plus a control interface under
// /__control/ through which tests script faults and read back what the client sent.

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tessolink::mgmtserver {

struct ListenSpec {
  std::string scheme;  // "https", "http", or "stall" (accepts TCP and never answers)
  std::string host;    // without brackets
  int port = 0;        // 0: the system chooses
};

// "[scheme://]host:port" with an IPv6 host in brackets; the scheme defaults to https.
bool ParseListen(const std::string& text, ListenSpec& out, std::string& err);

struct Options {
  std::vector<ListenSpec> listens;
  std::string certFile;
  std::string keyFile;
  std::string scenarioFile;  // empty: no users
  // Applied to the gateway reply of every user at every (re)load; see README.
  std::vector<std::pair<std::string, std::string>> gatewaySets;
  // Gateway name (server_name in the gateway replies) -> its WireGuard configuration socket:
  // every gateway request adds its device key there as a peer, as the organization's server
  // does with its gateways. See README.
  std::vector<std::pair<std::string, std::string>> gatewaySockets;
  bool quiet = false;
};

class Server {
 public:
  explicit Server(Options opts);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Loads the scenario and binds every listener; returns an error text or empty.
  std::string Start();
  // Bound listeners in the order given, as "scheme://host:port" (IPv6 hosts bracketed).
  std::vector<std::string> URLs() const;
  std::vector<int> Ports() const;
  // Serves until Stop; Stop may be called from another thread.
  void Run();
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessolink::mgmtserver
