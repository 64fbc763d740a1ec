/*
 * Plays the daemon from memory: sign-in, tunnel state, profile, usage, content and notifications
 * come from a few fields and fixed records, with no socket and no background thread. Options fill
 * in a Demo before NewDemo hands it out; after that every operation passes enter first, which
 * reports an ended context or the configured dial error. The tunnel's state is not stored by name:
 * beginLocked records a generation and an end time, and Status derives the state by comparing that
 * time with the injected clock. Connect polls the same values under mu_, so Down and Logout end a
 * waiting Connect by raising the generation.
 */
#include "gui/backend/demo.h"

#include <cerrno>
#include <cstdint>

#include "base/strings.h"
#include "proto/client.h"
#include "proto/errors.h"

namespace tessolink::gui::backend {

namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::system_clock::time_point;

// Connect looks at the clock again after this pause instead of sleeping out the remaining delay,
// because an injected clock need not run at the pace of real time.
constexpr auto kCheckEvery = 5ms;
// The peer counts as healthy once its first handshake is this far behind the start.
constexpr auto kHandshakeAfter = 3s;
constexpr int64_t kMaxPage = 10000;

// The gateway's key in hex and the same 32 bytes in base64.
constexpr std::string_view kPeerKeyHex = "b05ee21c5c24c9bf4d74316d461b81b2cd776b1a7b994fc415657e26a1ccab06";
// Has to change together with kPeerKeyHex: the test decodes this one and compares the bytes with
// the hex.
constexpr std::string_view kServerKey = "sF7iHFwkyb9NdDFtRhuBss13axp7mU/EFWV+JqHMqwY=";
constexpr std::string_view kMyPublicKey = "IaznwfUqKzb7TDFRLYJZOJo3v3h1x0BC1B9WWVzgDEk=";
constexpr std::string_view kGatewayHost = "gw.example.net";
constexpr std::string_view kDeviceIp = "10.8.0.2";
constexpr std::string_view kFileHost = "https://files.example.net/content/";

// Refusals are rebuilt from their wire text, so proto::IsRemoteError holds for them as it would
// for an answer from the daemon.
base::Error remote(std::string_view text) { return proto::RemoteError(text); }
base::Error loginRequired() { return remote(proto::ErrLoginRequired.text()); }

base::Time toTime(TimePoint tp) { return base::FromSys(tp).UTC(); }

// Standard base64 of the 32 bytes first, first + 1, ...
std::string countingKey(uint8_t first) {
  uint8_t b[32];
  for (int i = 0; i < 32; i++) b[i] = static_cast<uint8_t>(first + i);
  return base::Base64Encode(b);
}

// The part is appended as it stands to kFileHost, which ends in a slash, so it must not begin with
// one.
proto::ContentItem item(int64_t id, std::string createdAt, std::string name, std::string_view part,
                        std::string size) {
  return proto::ContentItem{id, std::move(createdAt), std::move(name), std::string(kFileHost) + std::string(part),
                            std::move(size)};
}

}  // namespace

DemoOption WithClock(DemoClock now) {
  // An empty clock leaves the one already set.
  return [now = std::move(now)](Demo& d) {
    if (now) d.now_ = now;
  };
}

// An empty function is passed on as an empty DemoClock. Wrapped in the lambda it would look like a
// set clock and throw on its first call.
DemoOption WithClock(std::function<base::Time()> now) {
  if (!now) return WithClock(DemoClock{});
  return WithClock(DemoClock([now = std::move(now)] { return now().ToSys(); }));
}

// Leaves the stored password empty, so ChangePassword then accepts only an empty old password. The
// reset flags stay as they are: WithResetRequired takes effect at a password Login, not here.
DemoOption WithSignedIn(std::string username, std::string domain) {
  return [username = std::move(username), domain = std::move(domain)](Demo& d) {
    std::scoped_lock lock(d.mu_);
    d.signedIn_ = true;
    d.username_ = username;
    d.domain_ = domain;
    d.password_.clear();
    d.provider_.clear();
  };
}

DemoOption WithConnectDelay(std::chrono::nanoseconds delay) {
  return [delay](Demo& d) { d.delay_ = delay; };
}

DemoOption WithConnectError(base::Error err) {
  return [err = std::move(err)](Demo& d) { d.connectErr_ = err; };
}

DemoOption WithOtherOwner() {
  return [](Demo& d) { d.otherOwner_ = true; };
}

DemoOption WithNoGateways() {
  return [](Demo& d) { d.noGateways_ = true; };
}

DemoOption WithUnreachable() {
  return [](Demo& d) { d.dialErr_ = proto::ErrDaemonNotReachable; };
}

DemoOption WithResetRequired() {
  return [](Demo& d) {
    std::scoped_lock lock(d.mu_);
    d.resetPending_ = true;
  };
}

Demo::Demo() : now_([] { return std::chrono::system_clock::now(); }) {}

// Later options override earlier ones that set the same field, and empty options are skipped. The
// options write some fields without the lock, which works because no other thread has the Demo
// yet.
std::shared_ptr<Demo> NewDemo(std::vector<DemoOption> opts) {
  auto d = std::make_shared<Demo>();
  for (auto& opt : opts)
    if (opt) opt(*d);
  return d;
}

// Needs no lock, as dialErr_ is fixed once the Demo is built. The context is checked first, so a
// cancelled call reports its cancellation even when the daemon is played as unreachable.
base::Error Demo::enter(const base::Context& ctx) const {
  if (base::Error e = ctx.Err()) return e;
  if (dialErr_) {
    // The same shape as the control client's dial error: the kind's identity, the system text.
    base::Error sys = base::SysError("dial unix /run/tessolink/control.sock: connect", ENOENT);
    return base::WithText(base::WrapAs(dialErr_, sys), std::string(kDemoDialText));
  }
  return {};
}

base::Result<proto::SessionInfo> Demo::Session(const base::Context& ctx) {
  if (base::Error e = enter(ctx)) return base::Unexpected(e);
  std::scoped_lock lock(mu_);
  // Logout leaves resetNeeded_ as it was, so it counts only while signed in. The names and the
  // provider are reported after a sign-out too.
  return proto::SessionInfo{signedIn_, username_, domain_, signedIn_ && resetNeeded_, provider_};
}

base::Result<proto::LoginOutcome> Demo::Login(const base::Context& ctx, std::string_view domain,
                                              std::string_view username, std::string_view password) {
  if (base::Error e = enter(ctx)) return base::Unexpected(e);
  // Two non-empty strings are enough to sign in; there is no account list to check them against.
  if (username.empty() || password.empty()) return base::Unexpected(remote(proto::ErrInvalidCredentials.text()));
  std::scoped_lock lock(mu_);
  signedIn_ = true;
  username_ = username;
  domain_ = domain;
  password_ = password;
  provider_.clear();
  // resetPending_ stays set until ChangePassword succeeds, so signing in again without a change
  // asks for one again.
  resetNeeded_ = resetPending_;
  return proto::LoginOutcome{username_, resetPending_};
}

base::Result<proto::LoginOutcome> Demo::LoginSSO(const base::Context& ctx, std::string_view domain,
                                                 std::string_view provider, std::string_view idToken) {
  if (base::Error e = enter(ctx)) return base::Unexpected(e);
  if (provider != "google" && provider != "entra")
    return base::Unexpected(remote(proto::ErrUnknownSignInProvider.text()));
  if (idToken.empty()) return base::Unexpected(remote(proto::ErrInvalidIDToken.text()));
  std::scoped_lock lock(mu_);
  signedIn_ = true;
  username_ = kDemoSSOUsername;
  domain_ = domain;
  password_.clear();
  provider_ = provider;
  // Lifts the requirement for this session only; resetPending_ is kept, and the next password
  // Login brings it back.
  resetNeeded_ = false;
  return proto::LoginOutcome{username_, false};
}

base::Error Demo::ChangePassword(const base::Context& ctx, std::string_view oldPassword,
                                 std::string_view newPassword) {
  if (base::Error e = enter(ctx)) return e;
  std::scoped_lock lock(mu_);
  if (!signedIn_) return loginRequired();
  // After a browser sign-in the stored password is empty, so only an empty old password matches
  // there.
  if (oldPassword != password_ || newPassword.empty()) return remote(proto::ErrInvalidCredentials.text());
  // Both flags have to go: resetNeeded_ blocks beginLocked now, and resetPending_ would make the
  // next Login ask again.
  resetPending_ = false;
  resetNeeded_ = false;
  password_ = newPassword;
  return {};
}

// The caller holds mu_. The refusals have a fixed order, sign-in before owner before password
// change, and leave gen and started untouched.
base::Error Demo::beginLocked(uint64_t& gen, TimePoint& started) {
  if (!signedIn_) return loginRequired();
  if (otherOwner_) return remote(proto::ErrInUseByOtherUser.text());
  if (resetNeeded_) return remote(proto::ErrPasswordChangeRequired.text());
  TimePoint now = now_();
  // A failed attempt that has run its course makes room for a fresh one; one still under way is joined.
  if (active_ && connectErr_ && !(now < started_)) active_ = false;
  // A running tunnel is still active, so a Connect on it gets the old generation and an end time
  // in the past, and returns at once without a restart.
  if (!active_) {
    active_ = true;
    gen_++;
    // This is the moment the attempt ends, not the moment it was asked for: a connect at 09:00:00
    // with a 2-s delay stores 09:00:02.
    started_ = now + std::chrono::duration_cast<TimePoint::duration>(delay_);
  }
  gen = gen_;
  started = started_;
  return {};
}

void Demo::stopLocked() {
  active_ = false;
  // The flag alone would not do: a Down and an Up between two polls leave active_ true again, and
  // only the new generation tells the waiting Connect that its own attempt is gone.
  gen_++;
}

base::Error Demo::Connect(const base::Context& ctx) {
  if (base::Error e = enter(ctx)) return e;
  uint64_t gen = 0;
  TimePoint started;
  {
    std::scoped_lock lock(mu_);
    if (base::Error e = beginLocked(gen, started)) return e;
  }
  while (true) {
    {
      // Held for one look only and released before the sleep, so Status, Down and Logout can get
      // in while a Connect waits.
      std::scoped_lock lock(mu_);
      // Checked before the time, so an attempt stopped after its delay but before the next poll
      // still counts as cancelled.
      if (gen_ != gen || !active_) return base::New("connect cancelled");
      if (!(now_() < started)) return connectErr_;
    }
    // An ended context ends the wait, not the attempt: active_ stays set and Status goes on
    // reporting the connection.
    if (base::Error e = base::SleepFor(ctx, kCheckEvery)) return e;
  }
}

base::Error Demo::Up(const base::Context& ctx) {
  if (base::Error e = enter(ctx)) return e;
  uint64_t gen = 0;
  TimePoint started;
  std::scoped_lock lock(mu_);
  // The generation and end time are dropped because nobody waits here; a configured connect error
  // shows up in Status alone.
  return beginLocked(gen, started);
}

base::Error Demo::Down(const base::Context& ctx) {
  if (base::Error e = enter(ctx)) return e;
  std::scoped_lock lock(mu_);
  stopLocked();
  return {};
}

base::Error Demo::Logout(const base::Context& ctx) {
  if (base::Error e = enter(ctx)) return e;
  std::scoped_lock lock(mu_);
  signedIn_ = false;
  password_.clear();
  stopLocked();
  return {};
}

base::Result<proto::StatusView> Demo::Status(const base::Context& ctx) {
  if (base::Error e = enter(ctx)) return base::Unexpected(e);
  std::scoped_lock lock(mu_);
  proto::StatusView v;
  // The two lists are made present but empty, so every answer, stopped or starting ones included,
  // has them to read.
  v.status.peers.emplace();
  v.gateways.emplace();
  v.status.health = "NOT_STARTED";
  // Comes before the look at active_, as another user's tunnel hides this user's state; no peers,
  // gateways or start time are given away.
  if (otherOwner_) {
    v.status.state = "STARTED";
    v.status.health = "HEALTHY";
    v.owner = "other";
    return v;
  }
  if (!active_) {
    v.status.state = "STOPPED";
    v.owner = "none";
    return v;
  }
  v.owner = "you";
  TimePoint now = now_();
  if (now < started_) {
    v.status.state = "STARTING";
    return v;
  }
  if (connectErr_) {
    v.status.state = "FAILED";
    v.status.error = connectErr_.text();
    return v;
  }
  auto elapsed = now - started_;
  auto ms = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  v.status.state = "STARTED";
  v.status.since = toTime(started_);
  proto::Peer peer;
  peer.publicKeyHex = kPeerKeyHex;
  // Multiplying before dividing keeps the part of a second: 1500 ms gives 6144 bytes received and
  // 2304 sent, at 4096 and 1536 a second.
  peer.rxBytes = ms * 4096 / 1000;
  peer.txBytes = ms * 1536 / 1000;
  if (elapsed >= kHandshakeAfter) {
    v.status.health = "HEALTHY";
    // The handshake time is fixed at 3 s after the start and does not move on with later calls.
    peer.lastHandshake = toTime(started_ + kHandshakeAfter);
  }
  v.status.peers->push_back(std::move(peer));
  if (!noGateways_) {
    std::string host(kGatewayHost);
    v.gateways->push_back({"New 34  Server gateway", std::string(kPeerKeyHex), std::string(kServerKey), host + ":51820"});
    v.gateways->push_back({"new1", std::string(kPeerKeyHex), std::string(kServerKey), host + ":51821"});
    v.myPublicKey = kMyPublicKey;
    v.deviceIp = kDeviceIp;
  }
  return v;
}

base::Result<proto::Profile> Demo::Profile(const base::Context& ctx) {
  if (base::Error e = enter(ctx)) return base::Unexpected(e);
  std::scoped_lock lock(mu_);
  if (!signedIn_) return base::Unexpected(loginRequired());
  proto::Profile p;
  p.username = username_;
  // A user name that already is an address (a browser sign-in's) is not given a second domain.
  std::string lower = base::ToLower(username_);
  p.email = lower.find('@') != std::string::npos ? lower : lower + "@" + std::string(kDemoMailDomain);
  p.contactNumber = "+92 300 0000000";
  p.groupName = "vpn-test-group";
  p.devices = std::vector<proto::ProfileDevice>{
      {101, "Pixel 6", "Pixel 6", "Pixel 6", "Android 14", "6f1c2a52-0d0e-4a77-9a55-1b2f3c4d5e61", "Android",
       "203.0.113.10", "10.8.0.2", countingKey(1), "personal", true, "2026-09-14T10:22:31Z", "self"},
      {102, "ubuntu-laptop", "ubuntu-laptop", "ThinkPad T14", "Ubuntu 24.04", "a3b7d9e0-5c11-4f3e-8d22-7e6f5a4b3c2d",
       "Linux", "203.0.113.11", "10.8.0.3", countingKey(40), "personal", true, "2026-11-02T08:05:00Z", "self"},
  };
  return p;
}

base::Result<std::vector<proto::Daily>> Demo::Usage(const base::Context& ctx) {
  if (base::Error e = enter(ctx)) return base::Unexpected(e);
  std::scoped_lock lock(mu_);
  if (!signedIn_) return base::Unexpected(loginRequired());
  static constexpr std::pair<std::string_view, double> kWeek[] = {
      {"MONDAY", 0},  {"TUESDAY", 12.5}, {"WEDNESDAY", 40}, {"THURSDAY", 100},
      {"FRIDAY", 7},  {"SATURDAY", 0},   {"SUNDAY", 0},
  };
  // The third value is the share of a whole day. As 14400 s is a sixth of 86400 s, it is the
  // second divided by 6: 12.5 gives about 2.08.
  std::vector<proto::Daily> out;
  // The busiest day stands for 4 hours of a 24-hour day.
  for (auto [day, busiest] : kWeek)
    out.push_back({std::string(day), busiest, busiest / 100 * 14400 / 86400 * 100});
  return out;
}

// Sign-in is tested before the page, so a signed-out caller hears about the sign-in even for page
// 0. The lock is released on return, and callers must not hold it.
base::Error Demo::list(const base::Context& ctx, int64_t page) {
  if (base::Error e = enter(ctx)) return e;
  std::scoped_lock lock(mu_);
  if (!signedIn_) return loginRequired();
  if (page < 1 || page > kMaxPage) return remote(proto::ErrPageOutOfRange.text());
  return {};
}

// count is the total over both pages, hence 5 next to four items. Pages 3 to 10000 are valid and
// come back empty with a count of 0.
base::Result<proto::ContentPage> Demo::Content(const base::Context& ctx, int64_t page) {
  if (base::Error e = list(ctx, page)) return base::Unexpected(e);
  proto::ContentPage p;
  if (page == 1) {
    p.count = 5;
    p.nextPage = 2;
    p.items = {
        item(31, "2026-11-20T09:15:00Z", "Employee Handbook.pdf", "employee-handbook.pdf", "1.2 MB"),
        item(30, "2026-11-18T14:02:00Z", "VPN Setup Guide.docx", "vpn-setup-guide.docx", "356 KB"),
        item(29, "2026-11-12T08:40:00Z", "Q4 Security Briefing.pptx", "q4-briefing.pptx", "4.8 MB"),
        item(28, "2026-11-03T11:30:00Z", "Office Network Map.png", "network-map.png", "820 KB"),
    };
  } else if (page == 2) {
    p.count = 5;
    p.items = {item(27, "2026-10-28T16:45:00Z", "Travel Policy.xlsx", "travel-policy.xlsx", "64 KB")};
  }
  return p;
}

base::Result<proto::NotificationPage> Demo::Notifications(const base::Context& ctx, int64_t page) {
  if (base::Error e = list(ctx, page)) return base::Unexpected(e);
  proto::NotificationPage p;
  if (page != 1) return p;
  TimePoint now;
  {
    std::scoped_lock lock(mu_);
    // One reading serves all three ages. The clock is called with mu_ held, here as elsewhere, so
    // a clock function must not call back into the Demo.
    now = now_();
  }
  auto at = [&](std::chrono::system_clock::duration age) {
    base::Time t = toTime(now - age);
    t.nsec = 0;  // shown to the second
    return base::FormatRFC3339Nano(t);
  };
  p.count = 3;
  p.items = {
      {103, 13, "alert", "Planned maintenance",
       "The VPN gateways restart tonight at 23:00. Expect a short disconnect.", at(25min)},
      {102, 12, "info", "New content available", "The updated Employee Handbook is in the Content tab.", at(5h)},
      {101, 11, "announcement", "Welcome to Calverin", "Your device is enrolled. Contact IT if anything looks wrong.",
       at(std::chrono::days(3))},
  };
  return p;
}

}  // namespace tessolink::gui::backend
