#pragma once
// The daemon's side of the control protocol: the unix socket (Listen) and the server that reads request
// lines, identifies each caller by the socket's peer credentials and hands the commands to a Handler
// (Serve). The peer's user id is the only identity the server knows; nothing a client writes changes it.
//
// Typical use (the daemon entry):
//   auto l = ctl::Listen("/run/tessolink/ctl.sock", "tessolink");
//   std::jthread server([&] { err = ctl::Serve(**l, handler); });
//   ... on shutdown: (*l)->Close();  server.join();   // Serve returns once every connection task ended
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "base/result.h"
#include "proto/records.h"

namespace tessolink::ctl {

// The server's status view has the protocol's members one for one (the manager's status record is
// proto::Status), so Wire is a plain copy.
using StatusView = proto::StatusView;
inline proto::StatusView Wire(const StatusView& v) { return v; }

// What the server calls, from many connection tasks at once. uid is the caller's user id from the peer
// credentials.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual base::Error ChangePassword(int64_t uid, const std::string& oldPassword, const std::string& newPassword) = 0;
  virtual base::Error Connect(int64_t uid) = 0;
  virtual base::Result<proto::ContentPage> Content(int64_t uid, int64_t page) = 0;
  virtual base::Error Down(int64_t uid) = 0;
  // data: the raw JSON text of the request's data member, byte for byte as received.
  virtual base::Error ImportConfig(std::string_view data) = 0;
  virtual base::Result<proto::LoginOutcome> Login(int64_t uid, const std::string& domain, const std::string& username,
                                                  const std::string& password) = 0;
  virtual base::Result<proto::LoginOutcome> LoginSSO(int64_t uid, const std::string& domain,
                                                     const std::string& provider, const std::string& idToken) = 0;
  virtual base::Error Logout(int64_t uid) = 0;
  virtual base::Result<proto::NotificationPage> Notifications(int64_t uid, int64_t page) = 0;
  virtual base::Result<proto::ProfileData> Profile(int64_t uid) = 0;
  virtual proto::SessionInfo Session(int64_t uid) = 0;
  virtual StatusView Status(int64_t uid) = 0;
  virtual base::Error Up(int64_t uid) = 0;
  virtual base::Result<std::vector<proto::Daily>> Usage(int64_t uid) = 0;
};

// A listening unix socket made by Listen.
class Listener {
 public:
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();  // Close(), then the descriptor goes; Serve on it must have returned

  // Stops accepting (new connections are refused), wakes Serve and removes the socket file (when it is
  // still the one this listener made). Safe from any thread and more than once.
  void Close();
  bool IsClosed() const;
  const std::string& Path() const { return path_; }

  // For Serve: the listening socket and an eventfd that becomes readable on Close.
  int Fd() const { return fd_.get(); }
  int CloseFd() const { return closeEv_.get(); }

 private:
  friend base::Result<std::unique_ptr<Listener>> Listen(const std::string& path, const std::string& group);
  Listener(base::UniqueFd fd, std::string path, dev_t dev, ino_t ino);

  base::UniqueFd fd_;
  base::UniqueFd closeEv_;
  std::string path_;
  dev_t dev_;
  ino_t ino_;
  mutable std::mutex mu_;
  bool closed_ = false;
};

// Prepares the socket directory, clears a stale socket and listens on path with mode 0660 and the
// given group (0600 when group is empty or unknown). path must be absolute and fit a unix socket
// address.
base::Result<std::unique_ptr<Listener>> Listen(const std::string& path, const std::string& group);

// The settable part of the server record. Production values are the defaults; tests shorten them.
struct ServerConfig {
  // Identifies the peer of an accepted connection (default: PeerUID).
  std::function<base::Result<int64_t>(int fd)> peerUID;
  // Read and write limit of a polite refusal.
  std::chrono::milliseconds refuseWait{1000};
  // Called under the server lock when a refusal starts: (uid, refusals in progress, of them this uid's).
  // Must not block.
  std::function<void(int64_t uid, int refusing, int refusingUID)> refuseHook;
  // Limit for each request line, for each reply, and for the discard after an over-long line.
  std::chrono::milliseconds readTimeout{30000};
  std::chrono::milliseconds writeTimeout{30000};
  std::chrono::milliseconds drainWait{1000};
};
using Option = std::function<void(ServerConfig&)>;

Option WithPeerUID(std::function<base::Result<int64_t>(int fd)> fn);
Option WithRefuseWait(std::chrono::milliseconds d);
Option WithRefuseHook(std::function<void(int64_t uid, int refusing, int refusingUID)> fn);
Option WithTimeouts(std::chrono::milliseconds read, std::chrono::milliseconds write,
                    std::chrono::milliseconds drain);

// Serves until the listener is closed (then returns no error) or accepting fails for good (then returns
// that error). Either way it shuts every served connection first and returns only after every
// connection and refusal task has ended and been joined.
base::Error Serve(Listener& listener, Handler& handler, const std::vector<Option>& options = {});

// The peer's user id from SO_PEERCRED; "not a unix socket" for any other kind of socket.
base::Result<int64_t> PeerUID(int fd);

// Limits (exposed for tests).
inline constexpr size_t kMaxTracked = 64;
inline constexpr int kMaxPerUID = 4;
inline constexpr int kMaxRefusing = 16;
inline constexpr int kMaxRefusingPerUID = 2;
inline constexpr size_t kMaxLine = 1048576;
inline constexpr size_t kReadBuffer = 65536;
inline constexpr size_t kRefuseBuffer = 4096;
inline constexpr size_t kMaxDiscard = 8388608;

}  // namespace tessolink::ctl
