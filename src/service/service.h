#pragma once
// The daemon's per-user layer between the control server and everything else: sign-in and sessions,
// account requests, tunnel ownership (one owner at a time), the status view each caller may see, and
// the usage sampler. Every operation is keyed by the caller's user id from the socket credentials.
//
// Locks: mu_ (the service lock) serializes every operation that changes state or calls the management
// server, daemon-wide; Session, Status and Usage go around it. Order: mu_, then the connection manager's
// operation lock, then its state lock. pmu_ guards prof_ only and is taken inside mu_ or alone; nothing
// is called while it is held.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "api/api.h"
#include "awgcfg/awgcfg.h"
#include "base/context.h"
#include "base/error.h"
#include "base/event.h"
#include "base/log.h"
#include "base/timeutil.h"
#include "manager/manager.h"
#include "proto/records.h"
#include "store/store.h"
#include "users/users.h"

namespace tessolink::service {

// The service's view of the connection manager.
class TunnelManager {
 public:
  virtual ~TunnelManager() = default;
  virtual void Close() = 0;
  virtual base::Error Down() = 0;
  virtual base::Error Restore() = 0;
  virtual bool SetProfile(store::Store st, manager::KeyLoader keys) = 0;
  virtual proto::Status Status() = 0;
  virtual base::Error Up() = 0;
};

// The real connection manager behind that view.
std::shared_ptr<TunnelManager> WrapManager(std::shared_ptr<manager::Manager> m);

// The service's view of the management-server client; ctx carries the call's cancellation and deadline.
class API {
 public:
  virtual ~API() = default;
  virtual base::Error ChangePassword(const base::Context& ctx, const std::string& token, const std::string& oldHash,
                                     const std::string& newHash) = 0;
  virtual base::Result<proto::ContentPage> Content(const base::Context& ctx, const std::string& token,
                                                   int64_t page) = 0;
  virtual base::Result<api::GatewaysResponse> Gateways(const base::Context& ctx, const std::string& token,
                                                       const api::GatewaysRequest& req) = 0;
  virtual base::Result<api::LoginResult> Login(const base::Context& ctx, const std::string& username,
                                               const std::string& passwordHash, const std::string& clientIP) = 0;
  virtual base::Result<api::LoginResult> LoginSSO(const base::Context& ctx, const std::string& provider,
                                                  const std::string& idToken) = 0;
  virtual base::Error Logout(const base::Context& ctx, const std::string& token, const std::string& refreshToken) = 0;
  virtual base::Result<proto::NotificationPage> Notifications(const base::Context& ctx, const std::string& token,
                                                              int64_t page, const std::string& deviceUUID) = 0;
  virtual base::Result<proto::ProfileData> Profile(const base::Context& ctx, const std::string& token) = 0;
  virtual base::Error Register(const base::Context& ctx, const std::string& token, const api::DeviceInfo& info) = 0;
};

// The management-server client behind that view.
std::unique_ptr<API> WrapClient(api::Client c);

struct Deps {
  std::string Root;
  std::shared_ptr<TunnelManager> Manager;
  std::function<std::unique_ptr<API>(const std::string& baseURL)> NewAPI;
  bool AllowInsecureHTTP = false;
  std::string MachineID;
  std::string HostName;
  std::string OSName;
  awgcfg::RandomSource Rand;              // default: the system's cryptographic source
  std::function<base::Time()> Now;        // default: the current time
  // Time since boot, suspend included (default: CLOCK_BOOTTIME). The time between usage ticks is measured
  // on it: a suspend counts (capped like any long gap), and a step of the wall clock neither books a
  // whole cap nor drops a tick.
  std::function<std::chrono::nanoseconds()> SinceBoot;
  std::function<std::string()> ClientIP;  // default: "0.0.0.0"
  base::LogFunc Logf;                     // default: nothing
  std::chrono::nanoseconds UsageEvery{0}; // default 10 s
};

inline constexpr std::chrono::seconds kAPILimit{60};
inline constexpr size_t kMaxIDToken = 8192;
inline constexpr int64_t kMaxPage = 10000;
inline constexpr int kUsageCapIntervals = 3;

using View = proto::StatusView;

class Service {
 public:
  explicit Service(Deps d);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Ends every outstanding and later management-server call at once. Takes no lock.
  void CancelAPI();

  base::Result<proto::LoginOutcome> Login(int64_t uid, const std::string& domain, const std::string& username,
                                          const std::string& password);
  base::Result<proto::LoginOutcome> LoginSSO(int64_t uid, const std::string& domain, const std::string& provider,
                                             const std::string& idToken);
  base::Error ChangePassword(int64_t uid, const std::string& oldPassword, const std::string& newPassword);
  base::Result<proto::ProfileData> Profile(int64_t uid);
  base::Result<proto::ContentPage> Content(int64_t uid, int64_t page);
  base::Result<proto::NotificationPage> Notifications(int64_t uid, int64_t page);
  base::Error Logout(int64_t uid);
  proto::SessionInfo Session(int64_t uid);

  base::Error Connect(int64_t uid);
  base::Error Up(int64_t uid);
  base::Error Down(int64_t uid);
  base::Error ImportConfig(std::string_view data);
  base::Error Restore();

  View Status(int64_t uid);
  base::Result<std::vector<proto::Daily>> Usage(int64_t uid);
  // Once: cancels the API context, stops the usage sampler, closes the connection manager.
  void Close();

 private:
  struct sessionResult {
    std::string dir;
    users::Session sess;
  };
  template <typename... Args>
  void logf(fmt::format_string<Args...> f, Args&&... args) {
    d_.Logf(fmt::format(f, std::forward<Args>(args)...));
  }
  bool domainAllowed(const std::string& domain) const;
  bool live();
  base::Result<sessionResult> session(int64_t uid);
  base::Error apiErr(int64_t uid, const std::string& dir, const std::string& op, const base::Error& err,
                     users::Session sess);
  base::Result<std::string> loginBase(int64_t uid, const std::string& domain);
  base::Result<proto::LoginOutcome> saveLogin(int64_t uid, const std::string& base, const std::string& provider,
                                              const std::string& op, const std::string& username, bool reset,
                                              const std::string& auth, const std::string& refresh);
  base::Result<std::string> ensureUser(int64_t uid);
  std::pair<base::Context, base::CancelFunc> opContext();
  // A read that needs the caller's session, under the service lock, with apiErr on failure.
  template <typename T, typename Call>
  base::Result<T> signedInRead(int64_t uid, const std::string& op, Call call);

  base::Error checkInUse(int64_t uid);
  base::Error activate(int64_t uid);
  base::Error startLocked(int64_t uid, const std::string& op);
  base::Error downLocked(int64_t uid, bool known);
  base::Error configErr(int64_t uid, const std::string& op, const base::Error& err);

  struct snap {
    proto::Status st;
    uint64_t gen;
    int64_t uid;
    bool set;
  };
  snap snapshot();
  void details(int64_t uid, View& v);
  void usageLoop();
  void recordUsage();

  Deps d_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::mutex mu_;
  int64_t activeUID_ = 0;
  bool hasActive_ = false;
  std::optional<std::chrono::nanoseconds> lastTick_;  // SinceBoot at the last tick; unset until the first
  std::mutex pmu_;
  struct {
    uint64_t gen = 0;
    int64_t uid = 0;
    bool set = false;
  } prof_;
  base::Event stop_, done_;
  std::once_flag closeOnce_;
  std::thread sampler_;
};

// True for a text of three non-empty parts of base64url characters joined by dots.
bool jwtShaped(std::string_view token);

}  // namespace tessolink::service
