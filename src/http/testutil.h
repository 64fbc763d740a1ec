#pragma once
// Test helpers for code that talks HTTPS: a throw-away CA with a server certificate, TLS and raw TCP
// servers on loopback, and a small CONNECT proxy. Only tests link this.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "base/testutil.h"

namespace tessolink::httptest {

// The tests' one temporary directory, under the name the HTTPS tests use for their certificates.
using base::testutil::TempDir;

struct Certs {
  std::string ca;    // CA certificate (PEM), the file a client trusts
  std::string cert;  // server certificate
  std::string key;   // server key
};

// Makes a CA and a server certificate for localhost, 127.0.0.1 and every name of hosts, in dir.
// Returns an empty Certs (and records a test failure) when the openssl tool fails.
Certs MakeCerts(const std::string& dir, const std::vector<std::string>& hosts = {});

// A cpp-httplib server on 127.0.0.1 with a port of its own; TLS when certs are given.
class TestServer {
 public:
  explicit TestServer(const Certs* certs);
  ~TestServer();
  httplib::Server& srv() { return *srv_; }
  // Binds and starts serving; handlers must be set before.
  void Start();
  void Stop();
  int port() const { return port_; }

 private:
  std::unique_ptr<httplib::Server> srv_;
  std::thread th_;
  int port_ = 0;
};

// A TCP listener on 127.0.0.1 that hands every accepted connection to handler on a thread of its own.
// Handlers should return when stopping() turns true or the peer goes away.
class RawServer {
 public:
  explicit RawServer(std::function<void(int fd, RawServer&)> handler, int backlog = 16);
  ~RawServer();
  int port() const { return port_; }
  int listenFd() const { return lfd_; }
  bool stopping() const { return stop_; }
  // Accepting can be left off, so that connections queue up in the backlog.
  void StartAccepting();

 private:
  std::function<void(int, RawServer&)> handler_;
  int lfd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> conns_;
};

// Reads from fd until the end of the request headers and of a Content-Length body; returns what was read
// (empty when the peer closed first). Gives up after timeoutMs.
std::string ReadHttpRequest(int fd, int timeoutMs = 5000);

// Sends everything (blocking).
void SendAll(int fd, const std::string& s);

// An HTTP proxy that understands CONNECT only, on 127.0.0.1.
class ConnectProxy {
 public:
  ConnectProxy();
  ~ConnectProxy();
  int port() const { return raw_->port(); }
  // The request heads received so far (request line and headers).
  std::vector<std::string> heads();

 private:
  std::mutex mu_;
  std::vector<std::string> heads_;
  std::unique_ptr<RawServer> raw_;
};

}  // namespace tessolink::httptest
