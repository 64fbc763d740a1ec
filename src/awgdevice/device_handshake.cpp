// Handshakes and cookies: the index table of sessions and handshakes in progress, keypair
// rotation, the three handshake messages with their MACs, and the handling of a queued
// handshake message (cookie replies and budgets under load).
#include "awgdevice/device_impl.h"

namespace tessolink::awgdevice {
namespace {

constexpr char kConstruction[] = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
constexpr char kIdentifier[] = "WireGuard v1 zx2c4 Jason@zx2c4.com";
constexpr milliseconds kInitiationMinInterval{20};  // at most 50 initiations a second per peer
constexpr milliseconds kCookieLatency{5000};

// The handshake hash and chaining key before any message, which depend only on the
// responder's public key.
void InitialState(const uint8_t responder_pub[32], uint8_t ck[32], uint8_t h[32]) {
  crypto::Hash(ck, Bytes(kConstruction));
  crypto::Hash(h, Bytes(ck, 32), Bytes(kIdentifier));
  crypto::Hash(h, Bytes(h, 32), Bytes(responder_pub, 32));
}

}  // namespace

// ---------------------------------------------------------------------------
// index table and keypairs

uint32_t DeviceImpl::NewIndex(IndexEntry entry) {
  std::unique_lock lock(idxMu_);
  for (;;) {
    uint32_t idx = crypto::RandomU32();
    if (idx == 0 || index_.count(idx)) continue;
    index_.emplace(idx, std::move(entry));
    return idx;
  }
}

void DeviceImpl::DropIndex(uint32_t index) {
  if (!index) return;
  std::unique_lock lock(idxMu_);
  index_.erase(index);
}

void DeviceImpl::SetHandshakeIndexLocked(Peer& p) {
  DropIndex(p.hs_local_index);
  p.hs_local_index = NewIndex({p.shared_from_this(), nullptr});
}

void DeviceImpl::ClearHandshakeLocked(Peer& p) {
  DropIndex(p.hs_local_index);
  p.hs_local_index = 0;
  p.hs_state = HsState::kZeroed;
  crypto::Wipe(p.hs_hash, 32);
  crypto::Wipe(p.hs_ck, 32);
  crypto::Wipe(p.hs_eph_priv, 32);
}

void DeviceImpl::DropKeypairLocked(std::shared_ptr<Keypair>& kp) {
  if (!kp) return;
  DropIndex(kp->local_index);
  kp.reset();
}

void DeviceImpl::ClearKeysLocked(Peer& p) {
  DropKeypairLocked(p.current);
  DropKeypairLocked(p.previous);
  DropKeypairLocked(p.next);
  ClearHandshakeLocked(p);
}

void DeviceImpl::InstallKeypairLocked(Peer& p, std::shared_ptr<Keypair> kp) {
  if (kp->initiator) {
    if (p.next) {
      DropKeypairLocked(p.previous);
      p.previous = std::move(p.next);
      p.next.reset();
      DropKeypairLocked(p.current);
    } else {
      DropKeypairLocked(p.previous);
      p.previous = std::move(p.current);
    }
    p.current = std::move(kp);
  } else {
    // Not usable for sending until the initiator proves it has it too.
    DropKeypairLocked(p.next);
    p.next = std::move(kp);
    DropKeypairLocked(p.previous);
  }
}

// ---------------------------------------------------------------------------
// handshake messages

void DeviceImpl::AddMacsLocked(Peer& p, uint8_t* msg, size_t len) {
  uint8_t* mac1 = msg + len - 32;
  uint8_t* mac2 = msg + len - 16;
  crypto::Mac(mac1, Bytes(p.mac1_key, 32), Bytes(msg, len - 32));
  std::memcpy(p.last_mac1, mac1, 16);
  p.have_sent_mac1 = true;
  if (p.cookie_time && Clock::now() - *p.cookie_time < opt_.timers.cookie_refresh_time - kCookieLatency)
    crypto::Mac(mac2, Bytes(p.cookie, 16), Bytes(msg, len - 16));
  else
    std::memset(mac2, 0, 16);
}

bool DeviceImpl::CreateInitiationLocked(Peer& p, const Identity& id, uint8_t msg[kInitiationSize],
                                        const AwgParams& awg) {
  if (!p.ss_valid) return false;
  uint8_t ck[32], h[32], k[32], dh[32], eph_pub[32], ts[12];
  InitialState(p.public_key.data(), ck, h);
  crypto::GeneratePrivate(p.hs_eph_priv);
  crypto::PublicKey(eph_pub, p.hs_eph_priv);
  SetHandshakeIndexLocked(p);

  std::memset(msg, 0, kInitiationSize);
  StoreLe32(msg, awg.h1);
  StoreLe32(msg + initiation::kSender, p.hs_local_index);
  std::memcpy(msg + initiation::kEphemeral, eph_pub, 32);
  crypto::Kdf(Bytes(ck, 32), Bytes(eph_pub, 32), ck, nullptr, nullptr);
  crypto::Hash(h, Bytes(h, 32), Bytes(eph_pub, 32));
  bool ok = crypto::Dh(dh, p.hs_eph_priv, p.public_key.data());
  if (ok) {
    crypto::Kdf(Bytes(ck, 32), Bytes(dh, 32), ck, k, nullptr);
    crypto::Seal(msg + initiation::kStatic, k, 0, id.pub, 32, h, 32);
    crypto::Hash(h, Bytes(h, 32), Bytes(msg + initiation::kStatic, 48));
    crypto::Kdf(Bytes(ck, 32), Bytes(p.static_static, 32), ck, k, nullptr);
    Tai64nNow(ts);
    crypto::Seal(msg + initiation::kTimestamp, k, 0, ts, 12, h, 32);
    crypto::Hash(h, Bytes(h, 32), Bytes(msg + initiation::kTimestamp, 28));
    AddMacsLocked(p, msg, kInitiationSize);
    std::memcpy(p.hs_ck, ck, 32);
    std::memcpy(p.hs_hash, h, 32);
    p.hs_state = HsState::kInitiationSent;
  } else {
    ClearHandshakeLocked(p);
  }
  crypto::Wipe(ck, 32);
  crypto::Wipe(k, 32);
  crypto::Wipe(dh, 32);
  return ok;
}

std::shared_ptr<Peer> DeviceImpl::ConsumeInitiation(const uint8_t* msg, const Identity& id,
                                                    uint8_t resp[kResponseSize], const AwgParams& awg) {
  uint8_t ck[32], h[32], k[32], dh[32], peer_static[32], ts[12], eph_i[32];
  InitialState(id.pub, ck, h);
  std::memcpy(eph_i, msg + initiation::kEphemeral, 32);
  crypto::Kdf(Bytes(ck, 32), Bytes(eph_i, 32), ck, nullptr, nullptr);
  crypto::Hash(h, Bytes(h, 32), Bytes(eph_i, 32));
  std::shared_ptr<Peer> result;
  std::shared_ptr<Peer> peer;
  if (!crypto::Dh(dh, id.priv, eph_i)) goto out;
  crypto::Kdf(Bytes(ck, 32), Bytes(dh, 32), ck, k, nullptr);
  if (!crypto::Open(peer_static, k, 0, msg + initiation::kStatic, 48, h, 32)) goto out;
  crypto::Hash(h, Bytes(h, 32), Bytes(msg + initiation::kStatic, 48));
  {
    crypto::Key key;
    std::memcpy(key.data(), peer_static, 32);
    std::shared_lock lock(cfgMu_);
    auto it = byKey_.find(key);
    if (it == byKey_.end()) goto out;
    peer = it->second;
  }
  {
    std::unique_lock pl(peer->mu);
    if (peer->removed || !peer->ss_valid) goto out;
    crypto::Kdf(Bytes(ck, 32), Bytes(peer->static_static, 32), ck, k, nullptr);
    if (!crypto::Open(ts, k, 0, msg + initiation::kTimestamp, 28, h, 32)) goto out;
    crypto::Hash(h, Bytes(h, 32), Bytes(msg + initiation::kTimestamp, 28));
    TimePoint now = Clock::now();
    // Replayed or too frequent initiations are refused.
    if (!Tai64nAfter(ts, peer->latest_timestamp)) goto out;
    if (peer->last_initiation_consumed && now - *peer->last_initiation_consumed < kInitiationMinInterval) goto out;
    std::memcpy(peer->latest_timestamp, ts, 12);
    peer->last_initiation_consumed = now;

    // The response.
    uint8_t eph_priv[32], eph_pub[32], tau[32];
    crypto::GeneratePrivate(eph_priv);
    crypto::PublicKey(eph_pub, eph_priv);
    std::memset(resp, 0, kResponseSize);
    StoreLe32(resp, awg.h2);
    StoreLe32(resp + response::kReceiver, LoadLe32(msg + initiation::kSender));
    std::memcpy(resp + response::kEphemeral, eph_pub, 32);
    crypto::Kdf(Bytes(ck, 32), Bytes(eph_pub, 32), ck, nullptr, nullptr);
    crypto::Hash(h, Bytes(h, 32), Bytes(eph_pub, 32));
    bool ok = crypto::Dh(dh, eph_priv, eph_i);
    if (ok) crypto::Kdf(Bytes(ck, 32), Bytes(dh, 32), ck, nullptr, nullptr);
    ok = ok && crypto::Dh(dh, eph_priv, peer->public_key.data());
    if (ok) {
      crypto::Kdf(Bytes(ck, 32), Bytes(dh, 32), ck, nullptr, nullptr);
      crypto::Kdf(Bytes(ck, 32), Bytes(peer->preshared.data(), 32), ck, tau, k);
      crypto::Hash(h, Bytes(h, 32), Bytes(tau, 32));
      crypto::Seal(resp + response::kEmpty, k, 0, nullptr, 0, h, 32);
      auto kp = std::make_shared<Keypair>();
      crypto::Kdf(Bytes(ck, 32), {}, kp->recv, kp->send, nullptr);
      kp->created = now;
      kp->initiator = false;
      kp->remote_index = LoadLe32(msg + initiation::kSender);
      kp->local_index = NewIndex({peer, kp});
      StoreLe32(resp + response::kSender, kp->local_index);
      AddMacsLocked(*peer, resp, kResponseSize);
      // A fresh initiation from the peer supersedes our own attempt.
      ClearHandshakeLocked(*peer);
      InstallKeypairLocked(*peer, std::move(kp));
      OnSessionDerivedLocked(*peer, now);
      result = peer;
    }
    crypto::Wipe(eph_priv, 32);
    crypto::Wipe(tau, 32);
  }
out:
  crypto::Wipe(ck, 32);
  crypto::Wipe(h, 32);
  crypto::Wipe(k, 32);
  crypto::Wipe(dh, 32);
  return result;
}

std::shared_ptr<Peer> DeviceImpl::ConsumeResponse(const uint8_t* msg, const Identity& id) {
  uint32_t receiver = LoadLe32(msg + response::kReceiver);
  std::shared_ptr<Peer> peer;
  {
    std::shared_lock lock(idxMu_);
    auto it = index_.find(receiver);
    if (it == index_.end() || it->second.keypair) return nullptr;
    peer = it->second.peer;
  }
  std::unique_lock pl(peer->mu);
  if (peer->removed || peer->hs_state != HsState::kInitiationSent || peer->hs_local_index != receiver) return nullptr;
  uint8_t ck[32], h[32], k[32], dh[32], tau[32], eph_r[32];
  std::memcpy(ck, peer->hs_ck, 32);
  std::memcpy(h, peer->hs_hash, 32);
  std::memcpy(eph_r, msg + response::kEphemeral, 32);
  crypto::Kdf(Bytes(ck, 32), Bytes(eph_r, 32), ck, nullptr, nullptr);
  crypto::Hash(h, Bytes(h, 32), Bytes(eph_r, 32));
  bool ok = crypto::Dh(dh, peer->hs_eph_priv, eph_r);
  if (ok) crypto::Kdf(Bytes(ck, 32), Bytes(dh, 32), ck, nullptr, nullptr);
  ok = ok && crypto::Dh(dh, id.priv, eph_r);
  if (ok) {
    crypto::Kdf(Bytes(ck, 32), Bytes(dh, 32), ck, nullptr, nullptr);
    crypto::Kdf(Bytes(ck, 32), Bytes(peer->preshared.data(), 32), ck, tau, k);
    crypto::Hash(h, Bytes(h, 32), Bytes(tau, 32));
    ok = crypto::Open(nullptr, k, 0, msg + response::kEmpty, 16, h, 32);
  }
  std::shared_ptr<Peer> result;
  if (ok) {
    TimePoint now = Clock::now();
    auto kp = std::make_shared<Keypair>();
    crypto::Kdf(Bytes(ck, 32), {}, kp->send, kp->recv, nullptr);
    kp->created = now;
    kp->initiator = true;
    kp->remote_index = LoadLe32(msg + response::kSender);
    kp->local_index = peer->hs_local_index;
    {
      std::unique_lock lock(idxMu_);
      index_[kp->local_index] = IndexEntry{peer, kp};
    }
    peer->hs_local_index = 0;  // now owned by the keypair
    ClearHandshakeLocked(*peer);
    InstallKeypairLocked(*peer, std::move(kp));
    OnSessionDerivedLocked(*peer, now);
    OnHandshakeCompleteLocked(*peer);
    result = peer;
  }
  crypto::Wipe(ck, 32);
  crypto::Wipe(h, 32);
  crypto::Wipe(k, 32);
  crypto::Wipe(dh, 32);
  crypto::Wipe(tau, 32);
  return result;
}

void DeviceImpl::ConsumeCookieReply(const uint8_t* msg) {
  uint32_t receiver = LoadLe32(msg + cookie::kReceiver);
  std::shared_ptr<Peer> peer;
  {
    std::shared_lock lock(idxMu_);
    auto it = index_.find(receiver);
    if (it == index_.end()) return;
    peer = it->second.peer;
  }
  std::scoped_lock pl(peer->mu);
  if (peer->removed || !peer->have_sent_mac1) return;
  uint8_t c[16];
  if (!crypto::XOpen(c, peer->cookie_key, msg + cookie::kNonce, msg + cookie::kCookie, 32, peer->last_mac1, 16))
    return;
  std::memcpy(peer->cookie, c, 16);
  peer->cookie_time = Clock::now();
  peer->have_sent_mac1 = false;
  crypto::Wipe(c, 16);
}

bool DeviceImpl::CheckMac1(const Identity& id, const uint8_t* msg, size_t len) {
  uint8_t mac[16];
  crypto::Mac(mac, Bytes(id.mac1_key, 32), Bytes(msg, len - 32));
  return crypto::ConstantTimeEqual(mac, msg + len - 32, 16);
}

void DeviceImpl::CookieFor(const Endpoint& from, uint8_t out[16]) {
  uint8_t src[18];
  size_t n = from.family == 4 ? 4 : 16;
  std::memcpy(src, from.addr, n);
  src[n] = static_cast<uint8_t>(from.port >> 8);
  src[n + 1] = static_cast<uint8_t>(from.port);
  std::scoped_lock lock(cookieMu_);
  TimePoint now = Clock::now();
  if (now - cookieSecretTime_ >= opt_.timers.cookie_refresh_time) {
    crypto::RandomBytes(cookieSecret_, sizeof cookieSecret_);
    cookieSecretTime_ = now;
  }
  crypto::Mac(out, Bytes(cookieSecret_, 32), Bytes(src, n + 2));
}

bool DeviceImpl::CheckMac2(const uint8_t* msg, size_t len, const Endpoint& from) {
  uint8_t c[16], mac[16];
  CookieFor(from, c);
  crypto::Mac(mac, Bytes(c, 16), Bytes(msg, len - 16));
  crypto::Wipe(c, 16);
  return crypto::ConstantTimeEqual(mac, msg + len - 16, 16);
}

void DeviceImpl::SendCookieReply(const Identity& id, const uint8_t* msg, size_t len, uint32_t sender,
                                 const Endpoint& from, const AwgParams& awg) {
  uint8_t reply[kCookieReplySize] = {};
  uint8_t c[16];
  CookieFor(from, c);
  StoreLe32(reply, awg.h3);
  StoreLe32(reply + cookie::kReceiver, sender);
  crypto::RandomBytes(reply + cookie::kNonce, crypto::kXNonceLen);
  crypto::XSeal(reply + cookie::kCookie, id.cookie_key, reply + cookie::kNonce, c, 16, msg + len - 32, 16);
  crypto::Wipe(c, 16);
  Datagram d{reply, sizeof reply, sizeof reply, from};
  (void)bind_->Send({&d, 1});
}

// ---------------------------------------------------------------------------
// queued handshake messages

void DeviceImpl::HandleHandshake(HandshakeJob& job, bool under_load) {
  auto id = GetIdentity();
  if (!id) return;
  AwgParams awg = GetAwg();
  if (job.kind == MessageKind::kCookieReply) {
    ConsumeCookieReply(job.msg);
    return;
  }
  // mac1 first, on every message: one MAC, and all that a flood of junk costs beyond its
  // receiving. Only then, under load, the mac2 (the cookie derivation and a second MAC).
  if (!CheckMac1(*id, job.msg, job.len)) return;
  TimePoint now = Clock::now();
  if (under_load) {
    // Without a valid mac2 the message gets a cookie reply, without a budget: a valid mac1
    // proves nothing about the source address (anyone who knows our public key can make
    // one and send it with any address), so a per-address budget would be spent by
    // forgers for the address's real owner. The reply goes to the address the message
    // names and costs a MAC and a seal; the handshake queue's share per source bounds it.
    if (!CheckMac2(job.msg, job.len, job.from)) {
      uint32_t sender = LoadLe32(job.msg + 4);  // both messages carry the sender index here
      SendCookieReply(*id, job.msg, job.len, sender, job.from, awg);
      return;
    }
    // A valid mac2 proves the address: its handshakes have a budget of their own.
    if (!handshakeLimiter_.Allow(job.from, now)) return;
  }
  if (job.kind == MessageKind::kInitiation) {
    std::vector<uint8_t> wire(awg.s2 + kResponseSize);
    auto peer = ConsumeInitiation(job.msg, *id, wire.data() + awg.s2, awg);
    if (!peer) return;
    crypto::RandomBytes(wire.data(), awg.s2);
    {
      std::scoped_lock pl(peer->mu);
      peer->endpoint = job.from;
      peer->rx_bytes.fetch_add(job.wire_len, std::memory_order_relaxed);
      OnAuthReceivedLocked(*peer);
      OnTraversalLocked(*peer, now);
      OnAuthSentLocked(*peer);
    }
    SendDatagram(peer, job.from, wire.data(), wire.size());
    return;
  }
  auto peer = ConsumeResponse(job.msg, *id);
  if (!peer) return;
  {
    std::scoped_lock pl(peer->mu);
    peer->endpoint = job.from;
    peer->rx_bytes.fetch_add(job.wire_len, std::memory_order_relaxed);
    OnAuthReceivedLocked(*peer);
    OnTraversalLocked(*peer, now);
  }
  // Confirms the new session to the responder at once: staged packets, or a keepalive.
  SendKeepalive(peer);
}

}  // namespace tessolink::awgdevice
