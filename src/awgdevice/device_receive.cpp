// Receiving: classifying datagrams, queueing handshake messages, and transport data
// opened on any thread, then checked (replay window, allowed IPs) in receive order.
#include "awgdevice/device_impl.h"

namespace tessolink::awgdevice {

void DeviceImpl::HandleDatagram(const Datagram& d, const AwgParams& awg, std::vector<PacketRef>* out) {
  Classified c = Classify(awg, d.data, d.len);
  switch (c.kind) {
    case MessageKind::kJunk:
      return;
    case MessageKind::kTransport: {
      Opened o;
      OpenTransport(d.data, d.len, &o);
      if (o.ok) FinishTransport(d.data, d.len, d.ep, o, out);
      return;
    }
    default:
      QueueHandshake(d, c);
  }
}

void DeviceImpl::QueueHandshake(const Datagram& d, const Classified& c) {
  {
    std::scoped_lock lock(hqMu_);
    QueueHandshakeLocked(d, c);
  }
  hqCv_.notify_one();
}

void DeviceImpl::QueueHandshakeLocked(const Datagram& d, const Classified& c) {
  HandshakeJob job;
  job.kind = c.kind;
  job.len = c.kind == MessageKind::kInitiation ? kInitiationSize
            : c.kind == MessageKind::kResponse ? kResponseSize
                                               : kCookieReplySize;
  job.wire_len = d.len;
  std::memcpy(job.msg, d.data + c.offset, job.len);
  job.from = d.ep;
  (void)hq_.Push(SourceKey::Of(d.ep), job);
}

void DeviceImpl::OpenTransport(uint8_t* msg, size_t len, Opened* o) {
  uint32_t receiver = LoadLe32(msg + transport::kReceiver);
  {
    std::shared_lock lock(idxMu_);
    auto it = index_.find(receiver);
    if (it == index_.end() || !it->second.keypair) return;
    o->peer = it->second.peer;
    o->kp = it->second.keypair;
  }
  if (Clock::now() - o->kp->created >= opt_.timers.reject_after_time) return;
  o->counter = LoadLe64(msg + transport::kCounter);
  if (o->counter >= opt_.timers.reject_after_messages) return;
  o->ok = crypto::Open(msg + transport::kData, o->kp->recv, o->counter, msg + transport::kData,
                       len - kTransportHeaderSize, nullptr, 0);
}

void DeviceImpl::FinishTransport(uint8_t* msg, size_t len, const Endpoint& from, Opened& o,
                                 std::vector<PacketRef>* out) {
  const std::shared_ptr<Peer>& peer = o.peer;
  const std::shared_ptr<Keypair>& kp = o.kp;
  const uint64_t counter = o.counter;
  TimePoint now = Clock::now();
  size_t plen = len - kTransportHeaderSize - crypto::kTagLen;
  uint8_t* plain = msg + transport::kData;
  {
    std::scoped_lock rl(kp->replay_mu);
    if (!kp->replay.Accept(counter)) return;
  }
  bool confirmed = false, rekey = false;
  {
    std::scoped_lock pl(peer->mu);
    if (peer->removed) return;
    peer->endpoint = from;  // roaming: follow the last authenticated source
    if (peer->next == kp) {
      DropKeypairLocked(peer->previous);
      peer->previous = std::move(peer->current);
      peer->current = std::move(peer->next);
      peer->next.reset();
      OnHandshakeCompleteLocked(*peer);
      confirmed = true;
    }
    if (peer->current == kp && kp->initiator && !peer->sent_lastminute_handshake &&
        now - kp->created >= opt_.timers.reject_after_time - opt_.timers.keepalive_timeout - opt_.timers.rekey_timeout) {
      peer->sent_lastminute_handshake = true;
      rekey = true;
    }
    OnAuthReceivedLocked(*peer);
    OnTraversalLocked(*peer, now);
    peer->rx_bytes.fetch_add(len, std::memory_order_relaxed);
    if (plen > 0) OnDataReceivedLocked(*peer, now);
  }
  if (confirmed) SendStaged(peer);
  if (rekey) SendInitiation(peer, false);
  if (plen == 0) return;  // keepalive

  // Only whole IP packets from the peer's own allowed IPs go to the TUN device.
  uint8_t version = plain[0] >> 4;
  size_t pkt_len;
  const uint8_t* src;
  uint8_t family;
  if (version == 4 && plen >= 20) {
    pkt_len = size_t(plain[2]) << 8 | plain[3];
    src = plain + 12;
    family = 4;
  } else if (version == 6 && plen >= 40) {
    pkt_len = (size_t(plain[4]) << 8 | plain[5]) + 40;
    src = plain + 8;
    family = 6;
  } else {
    return;
  }
  if (pkt_len > plen || pkt_len < (family == 4 ? 20u : 40u)) return;
  {
    std::shared_lock lock(cfgMu_);
    if (allowed_.Lookup(family, src) != peer.get()) return;
  }
  out->push_back({plain, pkt_len});
}

}  // namespace tessolink::awgdevice
