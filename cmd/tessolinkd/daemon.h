#pragma once
#include <functional>
#include <memory>

#include "ctl/ctl.h"
#include "service/service.h"

namespace tessolink::daemon {

// Presents the service to the control server.
class handlerAdapter final : public ctl::Handler {
 public:
  explicit handlerAdapter(service::Service& svc) : svc_(svc) {}
  base::Error ChangePassword(int64_t uid, const std::string& o, const std::string& n) override;
  base::Error Connect(int64_t uid) override;
  base::Result<proto::ContentPage> Content(int64_t uid, int64_t page) override;
  base::Error Down(int64_t uid) override;
  base::Error ImportConfig(std::string_view data) override;
  base::Result<proto::LoginOutcome> Login(int64_t uid, const std::string& domain, const std::string& username,
                                          const std::string& password) override;
  base::Result<proto::LoginOutcome> LoginSSO(int64_t uid, const std::string& domain, const std::string& provider,
                                             const std::string& idToken) override;
  base::Error Logout(int64_t uid) override;
  base::Result<proto::NotificationPage> Notifications(int64_t uid, int64_t page) override;
  base::Result<proto::ProfileData> Profile(int64_t uid) override;
  proto::SessionInfo Session(int64_t uid) override;
  ctl::StatusView Status(int64_t uid) override;
  base::Error Up(int64_t uid) override;
  base::Result<std::vector<proto::Daily>> Usage(int64_t uid) override;

 private:
  service::Service& svc_;
};

// The proxy address as the log shows it: a password replaced by "xxxxx".
std::string maskProxy(const std::string& proxy);
// Overwrites the password of a proxy address in the process's own argument strings, so that other
// users cannot read it from the process list.
void hideProxyPassword(int argc, char** argv);

// SIGINT and SIGTERM queued on a pipe, together with the daemon's own notes, in the order they
// happened: the handler writes each signal's number, the main task and the shutdown's watcher take
// the entries off one at a time. One queue per process.
class SignalQueue {
 public:
  static constexpr int kWake = 0;            // lets a task blocked in Next go
  static constexpr int kServerEnded = 255;   // the control server has returned

  // Installs the handlers.
  static base::Result<std::unique_ptr<SignalQueue>> Install();
  ~SignalQueue();
  SignalQueue(const SignalQueue&) = delete;
  SignalQueue& operator=(const SignalQueue&) = delete;

  // Blocks for the next entry: a signal's number, one of the notes above, or -1 when the queue cannot
  // be read.
  int Next();
  void Post(int note);
  // From now on a signal changes nothing.
  void Ignore();

 private:
  SignalQueue(int r, int w) : read_(r), write_(w) {}
  int read_, write_;
};

// What the running daemon and its shutdown act on; Main passes the real control server, restore and
// service, tests their own.
struct RunDeps {
  std::function<base::Error()> Serve;    // serves until the listener is closed (no error) or fails
  std::function<base::Error()> Restore;  // the service's restore at start
  std::function<void()> CancelAPI;       // ends every outstanding management-server request
  std::function<void()> CloseListener;   // closes the listening socket, which removes its file
  std::function<void()> CloseService;
  std::function<void()> RemoveSocket;    // the socket path once more, errors ignored
};

// Runs the control server beside the restore until a signal or the server's own end, then shuts down in
// order. Returns the exit status (0 after a signal, 1 after the server's own end). A signal while the
// shutdown waits for the server or the restore ends the process at once with status 1 and leaves the
// service unclosed; one that comes once the service's close has begun is logged and changes nothing.
int Run(const RunDeps& d, SignalQueue& signals);

// The whole program; returns the exit status.
int Main(int argc, char** argv);

}  // namespace tessolink::daemon
