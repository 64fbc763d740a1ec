#pragma once
// The desktop program reaches the daemon only through Backend: the socket backend sends each
// operation as a control command, the demo backend simulates a daemon in memory. Every operation
// takes a context first and returns at the latest when it ends; implementations are safe for
// concurrent use (the store calls from its poll loop, fetch tasks and command task at once).
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "proto/records.h"

namespace tessolink::gui::backend {

class Backend {
 public:
  virtual ~Backend() = default;

  virtual base::Error ChangePassword(const base::Context& ctx, std::string_view oldPassword,
                                     std::string_view newPassword) = 0;
  virtual base::Error Connect(const base::Context& ctx) = 0;
  virtual base::Result<proto::ContentPage> Content(const base::Context& ctx, int64_t page) = 0;
  virtual base::Error Down(const base::Context& ctx) = 0;
  virtual base::Result<proto::LoginOutcome> Login(const base::Context& ctx, std::string_view domain,
                                                  std::string_view username, std::string_view password) = 0;
  virtual base::Result<proto::LoginOutcome> LoginSSO(const base::Context& ctx, std::string_view domain,
                                                     std::string_view provider, std::string_view idToken) = 0;
  virtual base::Error Logout(const base::Context& ctx) = 0;
  virtual base::Result<proto::NotificationPage> Notifications(const base::Context& ctx, int64_t page) = 0;
  virtual base::Result<proto::Profile> Profile(const base::Context& ctx) = 0;
  virtual base::Result<proto::SessionInfo> Session(const base::Context& ctx) = 0;
  virtual base::Result<proto::StatusView> Status(const base::Context& ctx) = 0;
  virtual base::Error Up(const base::Context& ctx) = 0;
  virtual base::Result<std::vector<proto::Daily>> Usage(const base::Context& ctx) = 0;
};

// The socket backend for the control socket at path; wait is the pause before a read's retry.
std::shared_ptr<Backend> NewSocket(std::string path,
                                   std::chrono::milliseconds wait = std::chrono::milliseconds(100));

}  // namespace tessolink::gui::backend
