/*
 * Runs one tunnel at a time and publishes its status. Up, Down, Close and Restore take opMu_ for
 * their whole length, while Status takes just mu_ and so can answer during a slow start. A start
 * reads the stored configuration and keys, stops the previous run, brings up the device, applies
 * the network settings, then hands a run object to a monitor thread. That thread polls the device
 * and turns its statistics into st_. Stopping and an unexpected end of the device compete for the
 * run through its claimed flag, and the winner tears it down.
 */
#include "manager/manager.h"

#include <sodium.h>

#include "base/event.h"
#include "base/strings.h"
#include "health/health.h"

namespace tessolink::manager {

struct Manager::run {
  std::unique_ptr<tunnel::Tunnel> tun;
  netcfg::UndoFunc undo;
  base::Event cancel;
  base::Event exited;
  // Whoever sets this first under mu_ owns the teardown, so the tunnel and the undo function are
  // handled once even if a stop and a device failure coincide.
  bool claimed = false;  // guarded by the manager's mu_
  std::thread monitor;
};

namespace {

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  // The search resumes behind the inserted text, so a replacement that contains the pattern is not
  // matched again. An empty pattern would match at every position and never finish, hence the
  // check above.
  for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) s.replace(p, from.size(), to);
}

// Wipes a device configuration text (it holds the private key in hex) before it is freed.
struct WipeOnExit {
  std::string& s;
  ~WipeOnExit() { sodium_memzero(s.data(), s.size()); }
};

}  // namespace

base::Error Scrub(const base::Error& err, std::string_view privateKey) {
  if (!err) return err;
  std::string_view key = base::TrimSpace(privateKey);
  if (key.empty()) return err;
  std::vector<std::string> forms{std::string(key)};
  // A key that is not valid base64 is searched for only as its trimmed text. For example, "q80="
  // decodes to the bytes AB CD, so "q80=", "abcd", "ABCD" and the two raw bytes are all replaced.
  if (auto raw = base::Base64Decode(key); raw && !raw->empty()) {
    std::string lower = base::HexEncode(*raw);
    std::string upper = lower;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    forms.push_back(lower);
    forms.push_back(upper);
    forms.emplace_back(raw->begin(), raw->end());
    sodium_memzero(raw->data(), raw->size());
  }
  std::string text = err.text();
  const std::string before = text;
  for (const auto& f : forms) ReplaceAll(text, f, "[redacted]");
  for (auto& f : forms) sodium_memzero(f.data(), f.size());
  // Returning the given error when nothing matched keeps its identity, not just its text.
  if (text == before) return err;
  return base::New(std::move(text));
}

Manager::Manager(Deps d) : d_(std::move(d)) {
  if (!d_.Now) d_.Now = [] { return base::Now(); };
  if (d_.PollEvery <= std::chrono::nanoseconds::zero()) d_.PollEvery = std::chrono::seconds(1);
  if (d_.RestartGap <= std::chrono::nanoseconds::zero()) d_.RestartGap = std::chrono::milliseconds(500);
  if (!d_.Logf) d_.Logf = base::StdLog();
  st_.state = kStopped;
  st_.health = health::kNotStarted;
  st_.since = d_.Now();
}

Manager::~Manager() { Close(); }

void Manager::setStopped(const std::string& text) {
  proto::Status s;
  s.state = kStopped;
  s.health = health::kNotStarted;
  s.since = d_.Now();
  s.error = text;
  std::scoped_lock lock(mu_);
  st_ = std::move(s);
}

base::Error Manager::configErr(const base::Error& e) {
  setStopped(e.text());
  return e;
}

base::Error Manager::startErr(const base::Error& e) {
  proto::Status s;
  s.state = kFailed;
  s.health = health::kNotStarted;
  s.since = d_.Now();
  s.error = e.text();
  std::scoped_lock lock(mu_);
  st_ = std::move(s);
  return e;
}

// A run that ended by itself stays in cur_ with claimed set until the next stopLocked joins its
// thread; it does not count as active.
bool Manager::activeLocked() const { return cur_ && !cur_->claimed; }

bool Manager::SetProfile(store::Store st, KeyLoader keys) {
  std::scoped_lock op(opMu_);
  std::scoped_lock lock(mu_);
  if (activeLocked()) return false;
  // The old status belongs to the previous directory's user. With the same directory it is kept,
  // including a failure.
  if (st.Dir != d_.Store.Dir) {
    st_ = proto::Status{};
    st_.state = kStopped;
    st_.health = health::kNotStarted;
    st_.since = d_.Now();
  }
  d_.Store = std::move(st);
  d_.Keys = std::move(keys);
  return true;
}

base::Error Manager::Up() {
  std::scoped_lock op(opMu_);
  return upLocked();
}

// The caller holds opMu_. Everything that can be checked beforehand is loaded first, so a bad
// configuration or key leaves a running tunnel untouched.
base::Error Manager::upLocked() {
  bool live, active;
  {
    std::scoped_lock lock(mu_);
    live = st_.state == kStarting || st_.state == kStarted;
    active = activeLocked();
  }

  // prepare
  vpnconfig::ServerConfig cfg;
  std::vector<base::Prefix> allowed;
  keys::Pair pair;
  base::Error perr;
  if (auto c = d_.Store.LoadConfig(); !c) {
    perr = c.error();
  } else if (c->VpnGateways.empty()) {
    perr = ErrVPNNotConfigured;
  } else if (auto p = c->Prefixes(); !p) {
    perr = base::Wrap(p.error(), "config");
  } else if (!d_.Keys) {
    perr = base::New("load device keys: no key loader");
  } else if (base::Error ke = d_.Keys(pair)) {
    perr = Scrub(base::Wrap(ke, "load device keys"), pair.Private);
  } else {
    cfg = std::move(*c);
    allowed = std::move(*p);
  }
  if (perr) {
    if (active) return perr;
    // No tunnel is active here, but a run that ended by itself may still have a thread to join.
    stopLocked();
    return configErr(perr);
  }

  // stopLocked must stay on the left so that it runs in every case. The pause applies only when a
  // run was replaced while starting or started; after a failure the next start goes ahead at once.
  if (stopLocked() && live) {
    setStopped("");
    std::this_thread::sleep_for(d_.RestartGap);
  }

  auto dc = cfg.UAPI(pair.Private, d_.Lookup);
  if (!dc) return configErr(Scrub(base::Wrap(dc.error(), "build tunnel config"), pair.Private));
  WipeOnExit wipe{dc->Text};

  {
    proto::Status s;
    s.state = kStarting;
    s.health = health::kNotStarted;
    s.since = d_.Now();
    std::scoped_lock lock(mu_);
    st_ = std::move(s);
  }

  if (d_.RemoveStale) {
    if (base::Error e = d_.RemoveStale())
      return startErr(Scrub(base::Wrap(e, "remove stale interface"), pair.Private));
  }

  std::unique_ptr<tunnel::Tunnel> tun = d_.NewTunnel();
  if (base::Error e = tun->Up(dc->Text)) {
    tun->Down();
    return startErr(Scrub(base::Wrap(e, "start tunnel"), pair.Private));
  }

  netcfg::Config nc;
  nc.Iface = d_.Iface;
  nc.Address = cfg.Address();
  nc.Allowed = allowed;
  nc.Endpoints = dc->Endpoints;
  nc.DNS = cfg.DNSServers();
  nc.MTU = 0;
  nc.Logf = d_.Logf;
  auto undo = d_.ApplyNet(std::move(nc));
  if (!undo) {
    tun->Down();
    return startErr(Scrub(base::Wrap(undo.error(), "configure network"), pair.Private));
  }

  auto r = std::make_shared<run>();
  r->tun = std::move(tun);
  r->undo = std::move(*undo);
  {
    // cur_ and upSince_ must be set before the monitor starts: poll drops its result when cur_ is
    // another run, and it measures health from upSince_.
    std::scoped_lock lock(mu_);
    cur_ = r;
    upSince_ = d_.Now();
  }
  r->monitor = std::thread([this, r] { loop(r); });

  // The tunnel keeps running if this write fails, so an error from here does not mean that the
  // start was undone.
  if (base::Error e = d_.Store.SetDesired(true))
    return base::Wrap(e, "tunnel is up but saving desired state failed");
  return {};
}

bool Manager::stopLocked() {
  std::shared_ptr<run> r;
  bool mine;
  {
    std::scoped_lock lock(mu_);
    r = std::move(cur_);
    cur_.reset();
    if (!r) return false;
    mine = !r->claimed;
    r->claimed = true;
  }
  // mu_ is released before waiting because the monitor may need it to finish a poll. Teardown
  // follows the join, so no poll is still using the device.
  r->cancel.Close();
  r->exited.Wait();
  if (r->monitor.joinable()) r->monitor.join();
  if (mine) teardown(*r);
  return true;
}

void Manager::teardown(run& r) {
  // Errors are logged rather than returned, so a device that fails to go down does not prevent the
  // network cleanup.
  if (base::Error e = r.tun->Down()) d_.Logf(fmt::format("manager: tunnel down: {}", e.text()));
  if (r.undo) {
    if (base::Error e = r.undo()) d_.Logf(fmt::format("manager: network cleanup: {}", e.text()));
  }
}

void Manager::loop(std::shared_ptr<run> r) {
  auto next = std::chrono::steady_clock::now();
  while (true) {
    poll(r);
    next += d_.PollEvery;
    // 0 means the device ended, 1 means stopLocked asked for the end, and another result means the
    // interval passed.
    int which = base::Event::WaitAny({&r->tun->Done(), &r->cancel}, next);
    if (which == 1) break;
    if (which == 0) {
      bool mine = false;
      {
        std::scoped_lock lock(mu_);
        if (!r->claimed) {
          r->claimed = true;
          mine = true;
          st_ = proto::Status{};
          st_.state = kFailed;
          st_.health = health::kNotStarted;
          st_.since = d_.Now();
          st_.error = kStoppedUnexpectedly;
        }
      }
      if (mine) teardown(*r);
      break;
    }
    // Missed ticks are not made up for: the next poll is one interval from now.
    auto now = std::chrono::steady_clock::now();
    // With a 1 s interval and a first poll of 2.5 s, next moves from 1 s to 2.5 s, and the
    // deadline after the following poll is 3.5 s.
    if (next < now) next = now;
  }
  r->exited.Close();
}

void Manager::poll(const std::shared_ptr<run>& r) {
  auto stats = r->tun->Stats();
  if (!stats) return;
  std::vector<PeerView> peers;
  std::vector<health::Peer> hp;
  peers.reserve(stats->Peers.size());
  for (const auto& p : stats->Peers) {
    peers.push_back(PeerView{p.PublicKeyHex, p.LastHandshake, p.RxBytes, p.TxBytes});
    hp.push_back(health::Peer{p.LastHandshake});
  }
  base::Time now = d_.Now();
  std::scoped_lock lock(mu_);
  // Stats ran without mu_, so the run may have been claimed meanwhile; publishing now would
  // overwrite STOPPED or FAILED with STARTED.
  if (r->claimed || cur_ != r) return;
  std::string h = health::Evaluate(hp, now, upSince_);
  // The first successful poll sets the start time and later ones carry it over.
  base::Time since = st_.state == kStarted ? st_.since : now;
  proto::Status s;
  s.state = kStarted;
  s.health = h;
  s.message = health::Message(h);
  s.since = since;
  s.peers = std::move(peers);
  st_ = std::move(s);
}

base::Error Manager::Down() {
  std::scoped_lock op(opMu_);
  stopLocked();
  // The status is already STOPPED if saving the desired state then fails.
  setStopped("");
  if (base::Error e = d_.Store.SetDesired(false)) return base::Wrap(e, "save desired state");
  return {};
}

void Manager::Close() {
  std::scoped_lock op(opMu_);
  stopLocked();
  setStopped("");
}

base::Error Manager::Restore() {
  std::scoped_lock op(opMu_);
  if (!d_.Store.Desired()) return {};
  base::Error e = upLocked();
  if (!e) return {};
  // A tunnel that still runs (only its desired-state write failed, or the configuration could not be
  // read beside a running tunnel) keeps the status it has.
  std::scoped_lock lock(mu_);
  // A configuration error left the status at STOPPED; a failed restore shows as FAILED instead.
  if (!activeLocked()) {
    st_ = proto::Status{};
    st_.state = kFailed;
    st_.health = health::kNotStarted;
    st_.since = d_.Now();
    st_.error = e.text();
  }
  return e;
}

proto::Status Manager::Status() const {
  std::scoped_lock lock(mu_);
  proto::Status s = st_;
  if (s.peers && s.peers->empty()) s.peers.reset();
  return s;
}

}  // namespace tessolink::manager
