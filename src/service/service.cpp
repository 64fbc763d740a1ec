/*
 * Serves per-user requests by combining stored sessions, keys and configurations under the state
 * root with backend API calls and control of one shared tunnel. A typical signed-in request takes
 * mu_, loads the uid's session, calls the backend through a client made for that session's domain,
 * and stores the outcome before it touches the tunnel. Status, Session and Usage do without mu_,
 * so they can answer while a slow backend call holds it. A sampler thread started by the
 * constructor credits tunnel time to the recorded owner; Close ends that thread before it closes
 * the manager.
 */
#include "service/service.h"

#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <time.h>

#include "base/file.h"
#include "base/netip.h"
#include "base/strings.h"
#include "keys/keys.h"
#include "proto/codec.h"
#include "proto/errors.h"
#include "usage/usage.h"
#include "users/junk.h"
#include "vpnconfig/vpnconfig.h"

namespace tessolink::service {
namespace {

// The boot clock includes time spent suspended and ignores changes to the wall clock, so
// recordUsage sees a suspend as one long interval, which its cap then trims.
std::chrono::nanoseconds sinceBoot() {
  timespec ts{};
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

class managerAdapter final : public TunnelManager {
 public:
  explicit managerAdapter(std::shared_ptr<manager::Manager> m) : m_(std::move(m)) {}
  void Close() override { m_->Close(); }
  base::Error Down() override { return m_->Down(); }
  base::Error Restore() override { return m_->Restore(); }
  bool SetProfile(store::Store st, manager::KeyLoader keys) override {
    return m_->SetProfile(std::move(st), std::move(keys));
  }
  proto::Status Status() override { return m_->Status(); }
  base::Error Up() override { return m_->Up(); }

 private:
  std::shared_ptr<manager::Manager> m_;
};

// Arguments pass through unchanged, so passwords must arrive already hashed, as Service::Login and
// Service::ChangePassword do.
class clientAdapter final : public API {
 public:
  explicit clientAdapter(api::Client c) : c_(std::move(c)) {}
  base::Error ChangePassword(const base::Context& ctx, const std::string& token, const std::string& oldHash,
                             const std::string& newHash) override {
    return c_.ChangePassword(ctx, token, oldHash, newHash);
  }
  base::Result<proto::ContentPage> Content(const base::Context& ctx, const std::string& token, int64_t page) override {
    return c_.Content(ctx, token, page);
  }
  base::Result<api::GatewaysResponse> Gateways(const base::Context& ctx, const std::string& token,
                                               const api::GatewaysRequest& req) override {
    return c_.Gateways(ctx, token, req);
  }
  base::Result<api::LoginResult> Login(const base::Context& ctx, const std::string& username,
                                       const std::string& passwordHash, const std::string& clientIP) override {
    return c_.Login(ctx, username, passwordHash, clientIP);
  }
  base::Result<api::LoginResult> LoginSSO(const base::Context& ctx, const std::string& provider,
                                          const std::string& idToken) override {
    return c_.LoginSSO(ctx, provider, idToken);
  }
  base::Error Logout(const base::Context& ctx, const std::string& token, const std::string& refreshToken) override {
    return c_.Logout(ctx, token, refreshToken);
  }
  base::Result<proto::NotificationPage> Notifications(const base::Context& ctx, const std::string& token,
                                                      int64_t page, const std::string& deviceUUID) override {
    return c_.Notifications(ctx, token, page, deviceUUID);
  }
  base::Result<proto::ProfileData> Profile(const base::Context& ctx, const std::string& token) override {
    return c_.Profile(ctx, token);
  }
  base::Error Register(const base::Context& ctx, const std::string& token, const api::DeviceInfo& info) override {
    return c_.Register(ctx, token, info);
  }

 private:
  api::Client c_;
};

// The loader owns a copy of dir because it can outlive the caller's string. It reads the keys when
// it is called, not when it is made, so a pair rotated later is still picked up although activate
// keeps the old loader for an unchanged uid. On failure out is left untouched.
manager::KeyLoader keyLoaderFor(const std::string& dir) {
  return [dir](keys::Pair& out) -> base::Error {
    auto p = keys::LoadOrCreate(dir);
    if (!p) return p.error();
    out = std::move(*p);
    return {};
  };
}

// Starting counts as live, so another user is refused already while a tunnel is coming up.
bool isLive(const proto::Status& s) { return s.state == proto::kStateStarting || s.state == proto::kStateStarted; }

bool base64urlChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

std::shared_ptr<TunnelManager> WrapManager(std::shared_ptr<manager::Manager> m) {
  return std::make_shared<managerAdapter>(std::move(m));
}

std::unique_ptr<API> WrapClient(api::Client c) { return std::make_unique<clientAdapter>(std::move(c)); }

// Checks the shape alone: three non-empty dot-separated parts in the unpadded base64url alphabet.
// "a.b.c" passes; "a.b" has too few parts and "a..c" an empty one. Signature and claims are not
// looked at here.
bool jwtShaped(std::string_view token) {
  auto parts = base::Split(token, '.');
  if (parts.size() != 3) return false;
  for (auto p : parts) {
    if (p.empty()) return false;
    for (char c : p)
      if (!base64urlChar(c)) return false;
  }
  return true;
}

// Optional dependencies get defaults, while Manager and NewAPI have none and must be supplied. An
// interval of zero or less becomes 10 s, since usageLoop would otherwise run without waiting. The
// thread starts last because it reads d_ at once.
Service::Service(Deps d) : d_(std::move(d)), ctx_(base::Context::Background()) {
  if (!d_.Rand) d_.Rand = awgcfg::SystemRandom();
  if (!d_.Now) d_.Now = [] { return base::Now(); };
  if (!d_.SinceBoot) d_.SinceBoot = sinceBoot;
  if (!d_.ClientIP) d_.ClientIP = [] { return std::string("0.0.0.0"); };
  if (!d_.Logf) d_.Logf = [](const std::string&) {};
  if (d_.UsageEvery < std::chrono::nanoseconds(1)) d_.UsageEvery = std::chrono::seconds(10);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  ctx_ = ctx;
  cancel_ = cancel;
  sampler_ = std::thread([this] { usageLoop(); });
}

// Close may have run before, which call_once allows for. The join is still needed, as destroying a
// joinable std::thread ends the process.
Service::~Service() {
  Close();
  if (sampler_.joinable()) sampler_.join();
}

// Cancels the parent of the contexts that opContext hands out. It is not replaced, so later API
// calls start out cancelled too; the tunnel is left alone.
void Service::CancelAPI() { cancel_(); }

// The time limit covers everything done under one returned context: in Connect, registration and
// the gateway request share it.
std::pair<base::Context, base::CancelFunc> Service::opContext() { return base::WithTimeout(ctx_, kAPILimit); }

bool Service::domainAllowed(const std::string& domain) const {
  return static_cast<bool>(api::NormalizeBaseURL(domain, d_.AllowInsecureHTTP));
}

bool Service::live() { return isLive(d_.Manager->Status()); }

base::Result<std::string> Service::ensureUser(int64_t uid) {
  if (base::Error e = base::MkdirAll(d_.Root, 0700)) return base::Unexpected(base::Wrap(e, "create state root"));
  return users::Ensure(d_.Root, uid);
}

// Callers hold mu_, because this can rewrite the session file. A missing session and an empty
// token both give ErrLoginRequired; other load errors are passed on.
base::Result<Service::sessionResult> Service::session(int64_t uid) {
  std::string dir = users::Dir(d_.Root, uid);
  auto s = users::SessionStore(dir).Load();
  if (!s) {
    if (base::Is(s.error(), users::ErrNoStoredSession)) return base::Unexpected(proto::ErrLoginRequired);
    return base::Unexpected(s.error());
  }
  if (s->AuthToken.empty()) return base::Unexpected(proto::ErrLoginRequired);
  // The address is checked again on each use because AllowInsecureHTTP may differ from when the
  // session was saved. Only the tokens are dropped; user name, domain and provider stay for
  // Session to report.
  if (!domainAllowed(s->Domain)) {
    users::Session cleared = *s;
    cleared.AuthToken.clear();
    cleared.RefreshToken.clear();
    if (users::SessionStore(dir).Save(cleared)) logf("uid {}: clearing insecure session failed", uid);
    logf("uid {}: stored server address is not allowed now (insecure); login required", uid);
    return base::Unexpected(proto::ErrLoginRequired);
  }
  return sessionResult{dir, std::move(*s)};
}

// Only the server's demand for a new login erases the tokens. Other failures, such as a timeout,
// keep the session and go back unchanged. The session is taken by value, so clearing it does not
// alter the caller's copy.
base::Error Service::apiErr(int64_t uid, const std::string& dir, const std::string& op, const base::Error& err,
                            users::Session sess) {
  if (base::Is(err, api::ErrServerLoginRequired)) {
    sess.AuthToken.clear();
    sess.RefreshToken.clear();
    if (users::SessionStore(dir).Save(sess)) logf("uid {}: clearing rejected token failed", uid);
    logf("uid {} {}: session rejected, login required", uid, op);
    return proto::ErrLoginRequired;
  }
  logf("uid {} {} failed", uid, op);
  return err;
}

// Signing in again at the same server is allowed, but moving to another one needs a logout first.
// The comparison works because saveLogin stores the normalized address returned here. A session
// that fails to load does not block a new login.
base::Result<std::string> Service::loginBase(int64_t uid, const std::string& domain) {
  auto base = api::NormalizeBaseURL(domain, d_.AllowInsecureHTTP);
  if (!base) return base::Unexpected(base.error());
  auto s = users::SessionStore(users::Dir(d_.Root, uid)).Load();
  if (s && !s->AuthToken.empty() && s->Domain != *base) return base::Unexpected(proto::ErrAlreadySignedIn);
  return *base;
}

base::Result<proto::LoginOutcome> Service::saveLogin(int64_t uid, const std::string& base,
                                                     const std::string& provider, const std::string& op,
                                                     const std::string& username, bool reset,
                                                     const std::string& auth, const std::string& refresh) {
  auto dir = ensureUser(uid);
  if (!dir) return base::Unexpected(dir.error());
  users::Session s{base, username, auth, refresh, reset, provider};
  if (base::Error e = users::SessionStore(*dir).Save(s)) return base::Unexpected(e);
  auto owner = users::ReadOwner(d_.Root);
  // The device key is replaced at login unless this uid's own tunnel is live, so the key files do
  // not change under a running tunnel. If rotation fails, the login still stands, as the session
  // is already saved.
  if (!(owner && *owner == uid && live())) {
    if (auto r = keys::Rotate(*dir); !r) logf("uid {} new device key failed", uid);
  }
  logf("uid {} {} ok", uid, op);
  return proto::LoginOutcome{username, reset};
}

base::Result<proto::LoginOutcome> Service::Login(int64_t uid, const std::string& domain, const std::string& username,
                                                 const std::string& password) {
  std::scoped_lock lock(mu_);
  auto base = loginBase(uid, domain);
  if (!base) return base::Unexpected(base.error());
  auto [ctx, cancel] = opContext();
  auto client = d_.NewAPI(*base);
  auto res = client->Login(ctx, username, api::HashPassword(password), d_.ClientIP());
  cancel();
  if (!res) {
    logf("uid {} login failed", uid);
    // No token was sent, so the server's login-required answer means that the credentials were
    // refused. Going through apiErr instead would clear tokens of a session that is not at fault.
    if (base::Is(res.error(), api::ErrServerLoginRequired)) return base::Unexpected(proto::ErrInvalidCredentials);
    return base::Unexpected(res.error());
  }
  // The server's form of the user name wins; the typed one is used only when the reply has none.
  std::string name = res->username.empty() ? username : res->username;
  return saveLogin(uid, *base, "", "login", name, res->resetRequired, res->authToken, res->refreshToken);
}

base::Result<proto::LoginOutcome> Service::LoginSSO(int64_t uid, const std::string& domain,
                                                    const std::string& provider, const std::string& idToken) {
  // These checks come before the lock, so bad input neither waits behind a slow call nor reaches
  // the network. The size check precedes jwtShaped to bound the text it has to split.
  if (provider != "google" && provider != "entra") return base::Unexpected(proto::ErrUnknownSignInProvider);
  if (idToken.size() > kMaxIDToken) return base::Unexpected(proto::ErrIDTokenTooLarge);
  if (!jwtShaped(idToken)) return base::Unexpected(proto::ErrInvalidIDToken);
  std::scoped_lock lock(mu_);
  auto base = loginBase(uid, domain);
  if (!base) return base::Unexpected(base.error());
  auto [ctx, cancel] = opContext();
  auto client = d_.NewAPI(*base);
  auto res = client->LoginSSO(ctx, provider, idToken);
  cancel();
  if (!res) {
    logf("uid {} login ({}) failed", uid, provider);
    if (base::Is(res.error(), api::ErrServerLoginRequired)) return base::Unexpected(proto::ErrAccountRejected);
    return base::Unexpected(res.error());
  }
  // Nothing has been saved at this point, so an earlier session survives the refusal. It also
  // means saveLogin below can be given false for the reset flag.
  if (res->resetRequired) {
    logf("uid {} login ({}) refused: server asks for a password change", uid, provider);
    return base::Unexpected(proto::ErrPasswordSignInRequired);
  }
  return saveLogin(uid, *base, provider, "login (" + provider + ")", res->username, false, res->authToken,
                   res->refreshToken);
}

// Works while ResetRequired is set, since session does not test that flag. This is how a user gets
// past the refusal in Connect.
base::Error Service::ChangePassword(int64_t uid, const std::string& oldPassword, const std::string& newPassword) {
  std::scoped_lock lock(mu_);
  auto s = session(uid);
  if (!s) return s.error();
  auto [ctx, cancel] = opContext();
  auto client = d_.NewAPI(s->sess.Domain);
  base::Error e = client->ChangePassword(ctx, s->sess.AuthToken, api::HashPassword(oldPassword),
                                         api::HashPassword(newPassword));
  cancel();
  if (e) return apiErr(uid, s->dir, "change password", e, s->sess);
  s->sess.ResetRequired = false;
  // A failed save is returned as an error even though the server has already accepted the new
  // password.
  if (base::Error se = users::SessionStore(s->dir).Save(s->sess)) return se;
  logf("uid {} password changed", uid);
  return {};
}

// Shared path of Profile, Content and Notifications. T appears only in the return type, so callers
// must name it. The callback runs before this returns, under mu_, and must not keep the client,
// context or token references it is given.
template <typename T, typename Call>
base::Result<T> Service::signedInRead(int64_t uid, const std::string& op, Call call) {
  std::scoped_lock lock(mu_);
  auto s = session(uid);
  if (!s) return base::Unexpected(s.error());
  auto [ctx, cancel] = opContext();
  auto client = d_.NewAPI(s->sess.Domain);
  base::Result<T> r = call(*client, ctx, s->sess.AuthToken);
  cancel();
  if (!r) return base::Unexpected(apiErr(uid, s->dir, op, r.error(), s->sess));
  return r;
}

base::Result<proto::ProfileData> Service::Profile(int64_t uid) {
  return signedInRead<proto::ProfileData>(uid, "profile", [](API& c, const base::Context& ctx, const std::string& t) {
    return c.Profile(ctx, t);
  });
}

base::Result<proto::ContentPage> Service::Content(int64_t uid, int64_t page) {
  if (page < 1 || page > kMaxPage) return base::Unexpected(proto::ErrPageOutOfRange);
  return signedInRead<proto::ContentPage>(uid, "content", [page](API& c, const base::Context& ctx,
                                                                 const std::string& t) {
    return c.Content(ctx, t, page);
  });
}

base::Result<proto::NotificationPage> Service::Notifications(int64_t uid, int64_t page) {
  if (page < 1 || page > kMaxPage) return base::Unexpected(proto::ErrPageOutOfRange);
  // The same machine ID and uid go into the UUID that Connect registers, so the server can match
  // the device. The lambda may capture it by reference because signedInRead calls it
  // synchronously.
  std::string device = users::DeviceUUID(d_.MachineID, uid);
  return signedInRead<proto::NotificationPage>(
      uid, "notifications",
      [page, &device](API& c, const base::Context& ctx, const std::string& t) {
        return c.Notifications(ctx, t, page, device);
      });
}

// Signing out locally does not depend on the backend: a failed or skipped server logout is logged
// and the stored session is cleared anyway. A session that cannot be loaded skips the server call
// and goes straight to Clear.
base::Error Service::Logout(int64_t uid) {
  std::scoped_lock lock(mu_);
  std::string dir = users::Dir(d_.Root, uid);
  users::SessionStore st(dir);
  if (auto s = st.Load(); s && !s->AuthToken.empty()) {
    if (!domainAllowed(s->Domain)) {
      logf("uid {} backend logout skipped (insecure server address)", uid);
    } else {
      auto [ctx, cancel] = opContext();
      auto client = d_.NewAPI(s->Domain);
      if (client->Logout(ctx, s->AuthToken, s->RefreshToken)) logf("uid {} backend logout failed (ignored)", uid);
      cancel();
    }
  }
  if (base::Error e = st.Clear()) return e;
  logf("uid {} logged out", uid);
  // Only the owner's logout stops the tunnel. By now the session is gone, so an error from
  // downLocked leaves the user signed out.
  if (auto owner = users::ReadOwner(d_.Root); owner && *owner == uid) return downLocked(uid, true);
  return {};
}

// Answers from the stored file without network or writes. A token the server has revoked still
// counts as signed in until some API call is rejected and apiErr clears it.
proto::SessionInfo Service::Session(int64_t uid) {
  auto s = users::SessionStore(users::Dir(d_.Root, uid)).Load();
  if (!s) {
    if (!base::Is(s.error(), users::ErrNoStoredSession))
      logf("uid {} session: stored session file is unreadable, corrupt or has insecure permissions; "
           "reporting not signed in",
           uid);
    return {};
  }
  proto::SessionInfo out;
  out.signedIn = !s->AuthToken.empty() && domainAllowed(s->Domain);
  out.username = s->Username;
  out.domain = s->Domain;
  out.resetRequired = s->ResetRequired;
  out.provider = s->Provider;
  return out;
}

// ---- tunnel ownership

base::Error Service::checkInUse(int64_t uid) {
  // An owner record alone does not block others. With owner 1000, a request from 1001 is refused
  // while the tunnel is live; once it has stopped, 1001 passes and startLocked overwrites the
  // record.
  auto owner = users::ReadOwner(d_.Root);
  if (owner && *owner != uid && live()) return proto::ErrInUseByOtherUser;
  return {};
}

// Points the manager at the uid's profile, with mu_ held by the caller. The remembered uid changes
// only after SetProfile agrees, so a refused switch leaves the previous profile active.
base::Error Service::activate(int64_t uid) {
  if (hasActive_ && activeUID_ == uid) return {};
  std::string dir = users::Dir(d_.Root, uid);
  if (!d_.Manager->SetProfile(store::Store{dir}, keyLoaderFor(dir))) return proto::ErrInUseByOtherUser;
  activeUID_ = uid;
  hasActive_ = true;
  // The uid and the generation change together under pmu_, which lets snapshot notice a switch
  // recorded while it was asking the manager for its status.
  std::scoped_lock lock(pmu_);
  prof_.gen++;
  prof_.uid = uid;
  prof_.set = true;
  return {};
}

// Three kinds of unusable configuration become one error that tells the user to configure again;
// the details go to the log. Anything else passes unchanged, including the empty error of a
// successful Up.
base::Error Service::configErr(int64_t uid, const std::string& op, const base::Error& err) {
  if (base::Is(err, store::ErrNoCachedConfig) || base::Is(err, vpnconfig::ErrInvalidConfig) ||
      base::Is(err, vpnconfig::ErrStrictConfigIncomplete)) {
    logf("uid {} {}: stored configuration unusable: {}", uid, op, err.text());
    return proto::ErrReconfigureNeeded;
  }
  return err;
}

// Callers hold mu_ and have passed checkInUse. Up can return an error and still leave a live
// tunnel; that tunnel gets its owner recorded like a clean start, and the error is returned at the
// end.
base::Error Service::startLocked(int64_t uid, const std::string& op) {
  if (base::Error e = activate(uid)) return e;
  base::Error err = configErr(uid, op, d_.Manager->Up());
  bool nowLive = live();
  if (!nowLive && err) {
    logf("uid {} {}: tunnel start failed", uid, op);
    return err;
  }
  // Down recognizes an ordinary user by this record. Without it the user who started the tunnel
  // could not stop it, so a failed write undoes the start.
  if (base::Error we = users::WriteOwner(d_.Root, uid)) {
    logf("uid {} {}: recording owner failed", uid, op);
    if (live()) {
      if (d_.Manager->Down()) logf("uid {} {}: stopping unowned tunnel failed", uid, op);
      return base::Wrap(we, "could not save the owner record; tunnel stopped");
    }
    // Reached when Up reported success but the tunnel is not live. Down is still called, so that
    // the start request does not stay in force without an owner.
    if (d_.Manager->Down()) logf("uid {} {}: clearing desired state failed", uid, op);
    return base::Wrap(we, "could not save the owner record");
  }
  if (!err) {
    logf("uid {} {} ok", uid, op);
    return {};
  }
  logf("uid {} {}: tunnel up with an error", uid, op);
  return err;
}

base::Error Service::Connect(int64_t uid) {
  std::scoped_lock lock(mu_);
  if (base::Error e = checkInUse(uid)) return e;
  auto s = session(uid);
  if (!s) return s.error();
  if (s->sess.ResetRequired) return proto::ErrPasswordChangeRequired;
  auto dir = ensureUser(uid);
  if (!dir) return dir.error();
  // The public half goes to the server below, and the manager's key loader later reads the same
  // directory, so the tunnel uses the matching private key.
  auto pair = keys::LoadOrCreate(*dir);
  if (!pair) return base::Wrap(pair.error(), "device key");

  auto client = d_.NewAPI(s->sess.Domain);
  std::string uuid = users::DeviceUUID(d_.MachineID, uid);
  auto [ctx, cancel] = opContext();
  api::DeviceInfo info;
  info.deviceModel = d_.HostName;
  info.deviceName = d_.HostName;
  info.deviceType = "Linux";
  info.os = d_.OSName;
  info.ownership = "tesso_link";
  info.uuid = uuid;
  if (base::Error e = client->Register(ctx, s->sess.AuthToken, info)) {
    cancel();
    return apiErr(uid, s->dir, "register", e, s->sess);
  }
  api::GatewaysRequest req;
  req.devicePublicKey = pair->Public;
  req.deviceIp = d_.ClientIP();
  req.deviceUuid = uuid;
  auto gw = client->Gateways(ctx, s->sess.AuthToken, req);
  cancel();
  if (!gw) return apiErr(uid, s->dir, "gateways", gw.error(), s->sess);
  // A reply can arrive intact and still carry a refusal. It is reported as an API error with
  // status 200 and the server's message, or "request failed" when that is empty.
  if (!gw->success) {
    logf("uid {} gateways refused by server", uid);
    return api::MakeAPIError(200, gw->message.empty() ? "request failed" : gw->message);
  }
  auto junk = users::LoadOrCreateJunk(*dir, d_.Rand);
  if (!junk) return junk.error();
  // Normalizing comes before saving, so a reply that cannot be used leaves the previously stored
  // configuration in place.
  auto text = awgcfg::Normalize(gw->data, *junk);
  if (!text) return text.error();
  if (base::Error e = store::Store{*dir}.SaveConfig(*text)) return e;
  return startLocked(uid, "connect");
}

// Starts from the stored configuration without a session or a backend call. If none is stored,
// configErr turns the failure into ErrReconfigureNeeded.
base::Error Service::Up(int64_t uid) {
  std::scoped_lock lock(mu_);
  if (base::Error e = checkInUse(uid)) return e;
  if (auto dir = ensureUser(uid); !dir) return dir.error();
  return startLocked(uid, "up");
}

base::Error Service::Down(int64_t uid) {
  std::scoped_lock lock(mu_);
  auto owner = users::ReadOwner(d_.Root);
  // Uid 0 may stop a tunnel of any owner. With owner 1000 recorded, Down(0) acts for 1000; with no
  // record the second argument is false and downLocked picks the uid. Others get ErrNotOwner for a
  // live tunnel and plain success when nothing runs.
  if (uid == 0 || (owner && *owner == uid)) return downLocked(owner.value_or(0), owner.has_value());
  if (live()) return proto::ErrNotOwner;
  return {};
}

// Switches to the owner's profile first, so that Down applies to it. Callers hold mu_. If the uid
// is not known, the active profile is used, or uid 0 when there is none.
base::Error Service::downLocked(int64_t uid, bool known) {
  if (!known) uid = hasActive_ ? activeUID_ : 0;
  if (auto dir = ensureUser(uid); !dir) {
    // With nothing running, an unusable directory is an error. With a live tunnel, stopping it
    // matters more, so the current run is stopped under whatever profile is active.
    if (!live()) return dir.error();
    logf("down: state dir for uid {} unusable; stopping the current run", uid);
  } else if (activate(uid)) {
    logf("down: profile for uid {} not switchable; stopping the current run", uid);
  }
  if (base::Error e = d_.Manager->Down()) return e;
  // The record goes only after a successful stop; if Down fails, the owner is still known and can
  // try again.
  if (base::Error e = users::ClearOwner(d_.Root)) return e;
  logf("uid {} tunnel down", uid);
  return {};
}

// Stores the text under uid 0 and starts nothing; a later Up by uid 0 uses it.
base::Error Service::ImportConfig(std::string_view data) {
  std::scoped_lock lock(mu_);
  auto dir = ensureUser(0);
  if (!dir) return dir.error();
  return store::Store{*dir}.SaveConfig(data);
}

// The owner record decides whose profile comes back. Without a readable one there is nothing to
// restore, which counts as success.
base::Error Service::Restore() {
  std::scoped_lock lock(mu_);
  auto owner = users::ReadOwner(d_.Root);
  if (!owner) return {};
  if (base::Error e = activate(*owner)) return e;
  if (base::Error e = d_.Manager->Restore()) {
    logf("uid {} restore failed", *owner);
    return configErr(*owner, "restore", e);
  }
  logf("uid {} restore done", *owner);
  return {};
}

// ---- status view and usage

Service::snap Service::snapshot() {
  // Pairs the manager's status with the profile it belongs to, without holding pmu_ during the
  // Status call. If generation 4 with uid 1000 is read and a switch to 1001 makes it 5 meanwhile,
  // the pass is repeated and returns 1001. After 11 passes the last result is used as it is.
  snap s{};
  for (int i = 0; i < 11; ++i) {
    uint64_t gen;
    {
      std::scoped_lock lock(pmu_);
      gen = prof_.gen;
      s.uid = prof_.uid;
      s.set = prof_.set;
    }
    s.st = d_.Manager->Status();
    s.gen = gen;
    std::scoped_lock lock(pmu_);
    if (prof_.gen == gen) break;
  }
  return s;
}

void Service::details(int64_t uid, View& v) {
  std::string dir = users::Dir(d_.Root, uid);
  // Set before the first return, since an empty list and an absent one are written differently on
  // the wire.
  v.gateways = std::vector<proto::Gateway>{};
  auto cfg = store::Store{dir}.LoadConfig();
  if (!cfg) return;
  // Entries carry the server key in hex but the gateway list has it in base64, so each key is
  // converted before the lookup: "010203" becomes "AQID". A repeated key keeps its last URI. An
  // entry whose hex does not decode is still listed, without server key or URI.
  std::map<std::string, std::string> uriByKey;
  for (const auto& g : cfg->VpnGateways) uriByKey[g.ServerPublicKey] = g.ServerURI;
  for (const auto& e : cfg->Entries) {
    proto::Gateway g;
    g.name = e.Name;
    g.publicKeyHex = e.PublicKeyHex;
    if (auto raw = base::HexDecode(e.PublicKeyHex)) {
      g.serverPublicKey = base::Base64Encode(*raw);
      if (auto it = uriByKey.find(g.serverPublicKey); it != uriByKey.end()) g.serverUri = it->second;
    }
    v.gateways->push_back(std::move(g));
  }
  // Reads the file directly instead of using LoadOrCreate, so asking for the status does not
  // create a key. If the file is missing, the field stays empty.
  std::ifstream pub(dir + "/" + std::string(keys::kPublicKeyFile));
  if (pub) {
    std::stringstream ss;
    ss << pub.rdbuf();
    v.myPublicKey = std::string(base::TrimSpace(ss.str()));
  }
  std::string ip(base::TrimSpace(cfg->DeviceInternalIP));
  if (auto p = base::ParsePrefix(ip))
    v.deviceIp = p->addr().ToString();
  else
    v.deviceIp = ip;
}

View Service::Status(int64_t uid) {
  snap s = snapshot();
  auto owner = users::ReadOwner(d_.Root);
  View v;
  v.status = s.st;
  v.owner = proto::kOwnerNone;
  v.gateways = std::vector<proto::Gateway>{};
  bool isLiveNow = isLive(s.st);
  // While live, the active profile outranks the owner file, because startLocked writes that file
  // only after Up. With profile 1000 live, uid 1001 sees "other"; once stopped, 1001 sees "none"
  // even if the file still names 1000.
  if (isLiveNow && s.set)
    v.owner = uid == s.uid ? proto::kOwnerYou : proto::kOwnerOther;
  else if (isLiveNow)
    v.owner = owner && *owner == uid ? proto::kOwnerYou : proto::kOwnerOther;
  else
    v.owner = owner && *owner == uid ? proto::kOwnerYou : proto::kOwnerNone;
  // A stopped tunnel's last message, error and peers belong to the user whose profile is active,
  // so other users get them blanked; state and health remain.
  if (!isLiveNow && (!s.set || uid != s.uid)) {
    v.status.message.clear();
    v.status.since = base::Time{};
    v.status.error.clear();
    v.status.peers = std::vector<proto::Peer>{};
  }
  if (v.owner == proto::kOwnerYou) details(uid, v);
  if (v.owner == proto::kOwnerOther) proto::Reduce(v);
  return v;
}

base::Result<std::vector<proto::Daily>> Service::Usage(int64_t uid) {
  return usage::Store{users::Dir(d_.Root, uid)}.Weekly(d_.Now());
}

void Service::usageLoop() {
  // The schedule advances from the due time, not from the end of the work, so short delays do not
  // add up.
  auto next = std::chrono::steady_clock::now() + d_.UsageEvery;
  while (!stop_.WaitUntil(next)) {
    recordUsage();
    next += d_.UsageEvery;
    auto now = std::chrono::steady_clock::now();
    // After a long wait for mu_ the missed turns are dropped instead of being run in a burst. With
    // a 10 s interval due at 100 and finished at 125, the next turn would be 110, so it moves to
    // 135.
    if (next < now) next = now + d_.UsageEvery;
  }
  done_.Close();
}

void Service::recordUsage() {
  std::scoped_lock lock(mu_);
  auto tick = d_.SinceBoot();
  auto prev = lastTick_;
  // Stored even when nothing is counted below, so idle time is not credited later: stopped at tick
  // 10 and started at tick 20 counts 10 s, not the time before. The first sample only sets the
  // starting point.
  lastTick_ = tick;
  if (!prev) return;
  if (d_.Manager->Status().state != proto::kStateStarted) return;
  auto owner = users::ReadOwner(d_.Root);
  if (!owner) return;
  auto elapsed = tick - *prev;
  if (elapsed <= std::chrono::nanoseconds::zero()) return;
  // Limits what one sample can credit after a suspend or a long wait for the lock. Fractions of a
  // second are cut off, so 10.9 s counts as 10.
  auto cap = std::chrono::duration_cast<std::chrono::nanoseconds>(d_.UsageEvery) * kUsageCapIntervals;
  int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(std::min(elapsed, cap)).count();
  // The interval is the boot clock's; the day it counts for is the wall clock's.
  if (base::Error e = usage::Store{users::Dir(d_.Root, *owner)}.Add(d_.Now(), seconds))
    logf("usage: record for uid {}: {}", *owner, e.text());
}

// The order matters. Cancelling first lets a request that holds mu_ during a backend call finish
// early. The sampler must be done before mu_ is taken, since recordUsage needs that lock and
// waiting for it while holding mu_ would deadlock. The manager is closed under mu_, so no locked
// operation is halfway through using it.
void Service::Close() {
  std::call_once(closeOnce_, [this] {
    cancel_();
    stop_.Close();
    done_.Wait();
    std::scoped_lock lock(mu_);
    d_.Manager->Close();
  });
}

}  // namespace tessolink::service
