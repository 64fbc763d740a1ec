#pragma once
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

// The whole program; returns the exit status.
int Main(int argc, char** argv);

}  // namespace tessolink::daemon
