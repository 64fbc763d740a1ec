// Sending: transport data (numbered in send order, then encrypted), staged packets,
// keepalives, and handshake initiations with their junk datagrams and padding.
#include "awgdevice/device_impl.h"

namespace tessolink::awgdevice {
namespace {

constexpr size_t kMaxStaged = 128;

}  // namespace

void DeviceImpl::SendDatagram(const std::shared_ptr<Peer>& peer, const Endpoint& ep, const uint8_t* data,
                              size_t len) {
  Datagram d{const_cast<uint8_t*>(data), len, len, ep};
  std::string err = bind_->Send({&d, 1});
  if (!err.empty()) {
    Log("send to peer " + HexKey(peer->public_key.data()).substr(0, 8) + ": " + err);
    return;
  }
  peer->tx_bytes.fetch_add(len, std::memory_order_relaxed);
}

void DeviceImpl::SendInitiation(const std::shared_ptr<Peer>& peer, bool retry) {
  auto id = GetIdentity();
  if (!id || stopping_) return;
  AwgParams awg = GetAwg();
  std::vector<uint8_t> wire(awg.s1 + kInitiationSize);
  Endpoint ep;
  {
    std::scoped_lock pl(peer->mu);
    if (peer->removed) return;
    if (!retry) peer->handshake_attempts = 0;
    TimePoint now = Clock::now();
    if (peer->last_sent_handshake && now - *peer->last_sent_handshake < opt_.timers.rekey_timeout) return;
    if (!peer->endpoint.Valid()) return;
    if (!CreateInitiationLocked(*peer, *id, wire.data() + awg.s1, awg)) return;
    ep = peer->endpoint;
    peer->last_sent_handshake = now;
    peer->t_retransmit = now + opt_.timers.rekey_timeout + Jitter();
    OnTraversalLocked(*peer, now);
    OnAuthSentLocked(*peer);
  }
  crypto::RandomBytes(wire.data(), awg.s1);
  // Junk first, then the padded initiation, in one batch so they leave in order.
  std::vector<std::vector<uint8_t>> junk(awg.jc);
  std::vector<Datagram> batch;
  batch.reserve(awg.jc + 1);
  for (auto& j : junk) {
    j.resize(awg.jmin + crypto::RandomBelow(awg.jmax - awg.jmin + 1));
    crypto::RandomBytes(j.data(), j.size());
    batch.push_back({j.data(), j.size(), j.size(), ep});
  }
  batch.push_back({wire.data(), wire.size(), wire.size(), ep});
  std::string err = bind_->Send(batch);
  if (!err.empty()) {
    Log("send handshake initiation to peer " + HexKey(peer->public_key.data()).substr(0, 8) + ": " + err);
    return;
  }
  size_t total = 0;
  for (auto& d : batch) total += d.len;
  peer->tx_bytes.fetch_add(total, std::memory_order_relaxed);
}

bool DeviceImpl::Prepare(const std::shared_ptr<Peer>& peer, const uint8_t* pkt, size_t len, Sealed* sealed) {
  TimePoint now = Clock::now();
  std::shared_ptr<Keypair> kp;
  std::scoped_lock pl(peer->mu);
  if (peer->removed) return false;
  kp = peer->current;
  sealed->ep = peer->endpoint;
  if (kp && KeypairUsable(*kp, now) && sealed->ep.Valid()) {
    sealed->nonce = kp->send_nonce.fetch_add(1, std::memory_order_relaxed);
    if (sealed->nonce >= opt_.timers.reject_after_messages) kp.reset();
  } else {
    kp.reset();
  }
  if (!kp) {
    if (peer->staged.size() >= kMaxStaged) peer->staged.pop_front();
    peer->staged.emplace_back(pkt, pkt + len);
    sealed->need_handshake = true;
    return false;
  }
  sealed->rekey = (kp->initiator && now - kp->created >= opt_.timers.rekey_after_time) ||
                  sealed->nonce >= opt_.timers.rekey_after_messages;
  sealed->kp = std::move(kp);
  sealed->keepalive = len == 0;
  sealed->need_handshake = false;
  return true;
}

void DeviceImpl::Encrypt(uint8_t* pkt, size_t len, size_t cap, uint32_t h4, uint8_t* out, Sealed* sealed) {
  // pkt points kTransportHeaderSize bytes into a buffer of cap bytes, with room for
  // padding and the tag after it.
  size_t padded = (len + 15) & ~size_t(15);
  size_t mtu = static_cast<size_t>(tun_->Mtu());
  if (padded > mtu) padded = len > mtu ? len : mtu;
  if (padded + kTransportHeaderSize + crypto::kTagLen > cap) padded = len;
  std::memset(pkt + len, 0, padded - len);
  const Keypair& kp = *sealed->kp;
  StoreLe32(out, h4);
  StoreLe32(out + transport::kReceiver, kp.remote_index);
  StoreLe64(out + transport::kCounter, sealed->nonce);
  crypto::Seal(out + transport::kData, kp.send, sealed->nonce, pkt, padded, nullptr, 0);
  sealed->len = kTransportHeaderSize + padded + crypto::kTagLen;
}

void DeviceImpl::AfterSend(const std::shared_ptr<Peer>& peer, const Sealed& sealed) {
  TimePoint now = Clock::now();
  {
    std::scoped_lock pl(peer->mu);
    OnAuthSentLocked(*peer);
    OnTraversalLocked(*peer, now);
    if (!sealed.keepalive) OnDataSentLocked(*peer, now);
  }
  if (sealed.rekey) SendInitiation(peer, false);
}

void DeviceImpl::SendData(const std::shared_ptr<Peer>& peer, uint8_t* pkt, size_t len, size_t cap) {
  thread_local std::vector<uint8_t> out(kBufSize + 64);
  Sealed sealed;
  if (!Prepare(peer, pkt, len, &sealed)) {
    if (sealed.need_handshake) SendInitiation(peer, false);
    return;
  }
  Encrypt(pkt, len, cap, GetAwg().h4, out.data(), &sealed);
  sealed.kp.reset();
  SendDatagram(peer, sealed.ep, out.data(), sealed.len);
  AfterSend(peer, sealed);
}

void DeviceImpl::SendStaged(const std::shared_ptr<Peer>& peer) {
  std::deque<std::vector<uint8_t>> packets;
  {
    std::unique_lock pl(peer->mu);
    if (peer->staged.empty()) return;
    // Without a usable key they stay staged until a handshake completes.
    if (!peer->current || !KeypairUsable(*peer->current, Clock::now())) {
      pl.unlock();
      SendInitiation(peer, false);
      return;
    }
    packets.swap(peer->staged);
  }
  std::vector<uint8_t> buf(kBufSize + 64);
  for (auto& p : packets) {
    size_t n = std::min(p.size(), kBufSize - 64);
    if (n) std::memcpy(buf.data() + kTransportHeaderSize, p.data(), n);
    SendData(peer, buf.data() + kTransportHeaderSize, n, buf.size());
  }
}

void DeviceImpl::SendKeepalive(const std::shared_ptr<Peer>& peer) {
  bool empty;
  {
    std::scoped_lock pl(peer->mu);
    empty = peer->staged.empty();
  }
  if (!empty) {
    SendStaged(peer);
    std::scoped_lock pl(peer->mu);
    if (peer->staged.empty()) return;
  }
  uint8_t buf[kTransportHeaderSize + 16 + crypto::kTagLen] = {};
  SendData(peer, buf + kTransportHeaderSize, 0, sizeof buf);
}

}  // namespace tessolink::awgdevice
