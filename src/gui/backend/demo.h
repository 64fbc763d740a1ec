#pragma once
// Demo: an in-memory stand-in for the daemon behind the Backend interface, for demo mode, the
// self-test and the screenshots. It answers with the same records and the same error values as the
// socket backend (remote errors with the daemon's wire texts, dial errors), so the store and the
// screens cannot tell the two apart.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/timeutil.h"
#include "gui/backend/backend.h"

namespace tessolink::gui::backend {

// The Demo's clock: everything it reports and every connect timeline is reckoned on it.
using DemoClock = std::function<std::chrono::system_clock::time_point()>;

class Demo;
using DemoOption = std::function<void(Demo&)>;

DemoOption WithClock(DemoClock now);
// The same, for a clock that answers base::Time.
DemoOption WithClock(std::function<base::Time()> now);
// Signed in from the start with that user name and domain (password and provider empty).
DemoOption WithSignedIn(std::string username, std::string domain);
// How long a connect takes (2 s when not given).
DemoOption WithConnectDelay(std::chrono::nanoseconds delay);
// Every connect ends with err once its delay has passed; the status then reports "FAILED".
DemoOption WithConnectError(base::Error err);
// The tunnel runs for another user.
DemoOption WithOtherOwner();
// A connected status lists no gateways, no own key and no device address.
DemoOption WithNoGateways();
// Every operation fails with the dial error of an absent daemon.
DemoOption WithUnreachable();
// The next password sign-in requires a password change.
DemoOption WithResetRequired();

// The user name that a browser sign-in yields.
inline constexpr std::string_view kDemoSSOUsername = "demo.user@example.com";
// The mail domain of the profile's e-mail address.
inline constexpr std::string_view kDemoMailDomain = "example.com";
// The dial error's system text when the Demo plays an unreachable daemon.
inline constexpr std::string_view kDemoDialText =
    "dial unix /run/tessolink/control.sock: connect: no such file or directory";

class Demo final : public Backend {
 public:
  Demo();

  base::Error ChangePassword(const base::Context& ctx, std::string_view oldPassword,
                             std::string_view newPassword) override;
  base::Error Connect(const base::Context& ctx) override;
  base::Result<proto::ContentPage> Content(const base::Context& ctx, int64_t page) override;
  base::Error Down(const base::Context& ctx) override;
  base::Result<proto::LoginOutcome> Login(const base::Context& ctx, std::string_view domain,
                                          std::string_view username, std::string_view password) override;
  base::Result<proto::LoginOutcome> LoginSSO(const base::Context& ctx, std::string_view domain,
                                             std::string_view provider, std::string_view idToken) override;
  base::Error Logout(const base::Context& ctx) override;
  base::Result<proto::NotificationPage> Notifications(const base::Context& ctx, int64_t page) override;
  base::Result<proto::Profile> Profile(const base::Context& ctx) override;
  base::Result<proto::SessionInfo> Session(const base::Context& ctx) override;
  base::Result<proto::StatusView> Status(const base::Context& ctx) override;
  base::Error Up(const base::Context& ctx) override;
  base::Result<std::vector<proto::Daily>> Usage(const base::Context& ctx) override;

 private:
  friend DemoOption WithClock(DemoClock);
  friend DemoOption WithSignedIn(std::string, std::string);
  friend DemoOption WithConnectDelay(std::chrono::nanoseconds);
  friend DemoOption WithConnectError(base::Error);
  friend DemoOption WithOtherOwner();
  friend DemoOption WithNoGateways();
  friend DemoOption WithUnreachable();
  friend DemoOption WithResetRequired();

  using TimePoint = std::chrono::system_clock::time_point;

  base::Error enter(const base::Context& ctx) const;
  // Starts a connection attempt, or joins the one under way; gives its generation and end.
  base::Error beginLocked(uint64_t& gen, TimePoint& started);
  void stopLocked();
  base::Error list(const base::Context& ctx, int64_t page);

  // Set by NewDemo and the options, never changed afterwards.
  DemoClock now_;
  std::chrono::nanoseconds delay_{std::chrono::seconds(2)};
  base::Error dialErr_;     // null: the daemon is reachable
  base::Error connectErr_;  // null: a connect succeeds
  bool noGateways_ = false;
  bool otherOwner_ = false;

  std::mutex mu_;  // guards everything below
  bool signedIn_ = false;
  std::string username_, domain_, password_, provider_;
  bool resetPending_ = false;
  bool resetNeeded_ = false;
  bool active_ = false;
  uint64_t gen_ = 0;
  TimePoint started_{};
};

// A Demo on the system clock with a 2-s connect delay, then the options applied in order.
std::shared_ptr<Demo> NewDemo(std::vector<DemoOption> opts = {});

}  // namespace tessolink::gui::backend
