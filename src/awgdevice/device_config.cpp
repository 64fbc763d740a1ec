// Configuration: applying configuration text, bringing the device up, and the state text.
#include "awgdevice/device_impl.h"

namespace tessolink::awgdevice {
namespace {

constexpr char kLabelMac1[] = "mac1----";
constexpr char kLabelCookie[] = "cookie--";

}  // namespace

void DeviceImpl::RemovePeerLocked(std::shared_ptr<Peer> p) {
  allowed_.RemoveValue(p.get());
  byKey_.erase(p->public_key);
  std::erase(peers_, p);
  std::scoped_lock pl(p->mu);
  p->removed = true;
  ClearKeysLocked(*p);
  p->staged.clear();
}

std::string DeviceImpl::IpcSet(const std::string& text) {
  ConfigChange change;
  std::string err = ParseConfig(text, &change);
  if (!err.empty()) return err;

  std::scoped_lock up(upMu_);
  if (closed_) return "device is closed";
  AwgParams merged = change.MergeAwg(GetAwg());
  err = merged.Check();
  if (!err.empty()) return err;

  // A new port is the only change that can fail late; try it before anything else.
  if (change.listen_port && up_ && *change.listen_port != listenPort_) {
    bind_->Close();
    StopReceivers();
    uint16_t actual = 0;
    err = bind_->Open(*change.listen_port, &actual);
    if (!err.empty()) {
      std::string err2 = bind_->Open(listenPort_ == 0 ? actualPort_ : listenPort_, &actual);
      if (err2.empty()) actualPort_ = actual;
      StartReceivers();
      return "listen_port: " + err;
    }
    actualPort_ = actual;
    StartReceivers();
  }

  std::vector<std::shared_ptr<Peer>> kick;  // peers whose persistent keepalive was switched on
  {
    std::unique_lock lock(cfgMu_);
    {
      std::scoped_lock s(snapMu_);
      awg_ = merged;
    }
    if (change.listen_port) listenPort_ = *change.listen_port;
    if (change.fwmark) {
      fwmark_ = *change.fwmark;
      if (up_) (void)bind_->SetMark(fwmark_);
    }
    if (change.private_key) {
      auto old = GetIdentity();
      bool zero = crypto::IsZero(change.private_key->data(), 32);
      if (!(old && std::memcmp(old->priv, change.private_key->data(), 32) == 0)) {
        std::shared_ptr<Identity> id;
        if (!zero) {
          id = std::make_shared<Identity>();
          std::memcpy(id->priv, change.private_key->data(), 32);
          crypto::PublicKey(id->pub, id->priv);
          crypto::Hash(id->mac1_key, Bytes(kLabelMac1), Bytes(id->pub, 32));
          crypto::Hash(id->cookie_key, Bytes(kLabelCookie), Bytes(id->pub, 32));
          // A peer with our own key cannot be talked to.
          crypto::Key own;
          std::memcpy(own.data(), id->pub, 32);
          if (auto it = byKey_.find(own); it != byKey_.end()) RemovePeerLocked(it->second);
        }
        {
          std::scoped_lock s(snapMu_);
          identity_ = id;
        }
        for (auto& p : peers_) {
          std::scoped_lock pl(p->mu);
          ClearKeysLocked(*p);
          p->ss_valid = id && crypto::Dh(p->static_static, id->priv, p->public_key.data());
        }
      }
    }
    if (change.replace_peers)
      while (!peers_.empty()) RemovePeerLocked(peers_.back());

    auto id = GetIdentity();
    for (PeerChange& pc : change.peers) {
      auto it = byKey_.find(pc.public_key);
      std::shared_ptr<Peer> p = it == byKey_.end() ? nullptr : it->second;
      if (pc.remove) {
        if (p) RemovePeerLocked(p);
        continue;
      }
      if (!p) {
        if (pc.update_only) continue;
        if (id && std::memcmp(id->pub, pc.public_key.data(), 32) == 0) continue;
        p = std::make_shared<Peer>();
        p->public_key = pc.public_key;
        crypto::Hash(p->mac1_key, Bytes(kLabelMac1), Bytes(p->public_key.data(), 32));
        crypto::Hash(p->cookie_key, Bytes(kLabelCookie), Bytes(p->public_key.data(), 32));
        std::scoped_lock pl(p->mu);
        p->ss_valid = id && crypto::Dh(p->static_static, id->priv, p->public_key.data());
        peers_.push_back(p);
        byKey_[p->public_key] = p;
      }
      {
        std::scoped_lock pl(p->mu);
        if (pc.preshared_key) p->preshared = *pc.preshared_key;
        if (pc.endpoint) p->endpoint = *pc.endpoint;
        if (pc.persistent_keepalive) {
          bool was_off = p->keepalive_interval == 0;
          p->keepalive_interval = *pc.persistent_keepalive;
          if (p->keepalive_interval == 0) p->t_persistent.reset();
          if (was_off && p->keepalive_interval && up_) kick.push_back(p);
        }
      }
      if (pc.replace_allowed_ips) allowed_.RemoveValue(p.get());
      for (const Prefix& pre : pc.allowed_ips) allowed_.Insert(pre, p.get());
    }
  }
  for (auto& p : kick) SendKeepalive(p);
  return {};
}

std::string DeviceImpl::Up() {
  std::vector<std::shared_ptr<Peer>> kick;
  {
    std::scoped_lock up(upMu_);
    if (closed_) return "device is closed";
    if (up_) return {};
    uint16_t actual = 0;
    std::string err = bind_->Open(listenPort_, &actual);
    if (!err.empty()) return err;
    actualPort_ = actual;
    if (fwmark_) (void)bind_->SetMark(fwmark_);
    up_ = true;
    txPool_ = std::make_unique<WorkerPool>(WorkerPool::DefaultWorkers());
    rxPool_ = std::make_unique<WorkerPool>(WorkerPool::DefaultWorkers());
    txPipe_.Reset();
    tunThread_ = std::thread([this] { TunLoop(); });
    sendThread_ = std::thread([this] { SendLoop(); });
    hsThread_ = std::thread([this] { HandshakeLoop(); });
    timerThread_ = std::thread([this] { TimerLoop(); });
    StartReceivers();
    std::shared_lock lock(cfgMu_);
    for (auto& p : peers_) {
      std::scoped_lock pl(p->mu);
      if (p->keepalive_interval) kick.push_back(p);
    }
  }
  for (auto& p : kick) SendKeepalive(p);
  return {};
}

std::string DeviceImpl::IpcGet(std::string* out) {
  std::string s;
  std::scoped_lock up(upMu_);
  if (closed_) return "device is closed";
  std::shared_lock lock(cfgMu_);
  auto id = GetIdentity();
  AwgParams a = GetAwg();
  if (id) s += "private_key=" + HexKey(id->priv) + "\n";
  s += "listen_port=" + std::to_string(up_ ? actualPort_ : listenPort_) + "\n";
  if (fwmark_) s += "fwmark=" + std::to_string(fwmark_) + "\n";
  const uint32_t vals[9] = {a.jc, a.jmin, a.jmax, a.s1, a.s2, a.h1, a.h2, a.h3, a.h4};
  for (int i = 0; i < 9; ++i) s += std::string(kAwgKeys[i]) + "=" + std::to_string(vals[i]) + "\n";
  for (auto& p : peers_) {
    s += "public_key=" + HexKey(p->public_key.data()) + "\n";
    std::scoped_lock pl(p->mu);
    s += "preshared_key=" + HexKey(p->preshared.data()) + "\n";
    s += "protocol_version=1\n";
    if (p->endpoint.Valid()) s += "endpoint=" + p->endpoint.ToString() + "\n";
    s += "last_handshake_time_sec=" + std::to_string(p->last_hs_sec) + "\n";
    s += "last_handshake_time_nsec=" + std::to_string(p->last_hs_nsec) + "\n";
    s += "rx_bytes=" + std::to_string(p->rx_bytes.load()) + "\n";
    s += "tx_bytes=" + std::to_string(p->tx_bytes.load()) + "\n";
    s += "persistent_keepalive_interval=" + std::to_string(p->keepalive_interval) + "\n";
    for (const Prefix& pre : allowed_.PrefixesOf(p.get())) s += "allowed_ip=" + pre.ToString() + "\n";
  }
  *out = std::move(s);
  return {};
}

}  // namespace tessolink::awgdevice
