// Receiving: the one dispatch of received datagrams (classifying them, queueing handshake
// messages, transport data opened on any thread, then checked, replay window and allowed
// IPs, in receive order), and the measure of load beside it.
#include "awgdevice/device_impl.h"

namespace tessolink::awgdevice {

namespace {

// Under load once the handshake queue holds this many messages, and for a second after.
constexpr size_t kUnderLoadQueue = kMaxQueuedHandshakes / 8;
constexpr milliseconds kUnderLoadAfter{1000};

}  // namespace

void DeviceImpl::Dispatch(const Datagram* d, int n, RxItem* items, const AwgParams& awg, WorkerPool* pool,
                          std::vector<PacketRef>* out) {
  // Classification here (it looks at sizes and headers only), decryption in parallel;
  // replay window, peer state and delivery in receive order. A batch without transport
  // data (a handshake flood, say) wakes no worker.
  int transport = 0, handshakes = 0;
  for (int i = 0; i < n; ++i) {
    Classified& c = items[i].c;
    c = d[i].len > 0 ? Classify(awg, d[i].data, d[i].len) : Classified{MessageKind::kJunk, 0};
    transport += c.kind == MessageKind::kTransport;
    handshakes += c.kind != MessageKind::kTransport && c.kind != MessageKind::kJunk;
  }
  if (transport > 0) {
    // Two words of capture, so that the pool's std::function holds it without allocating.
    struct Batch {
      const Datagram* d;
      RxItem* items;
    } batch{d, items};
    auto open = [this, &batch](size_t from, size_t to) {
      for (size_t i = from; i < to; ++i)
        if (batch.items[i].c.kind == MessageKind::kTransport)
          OpenTransport(batch.d[i].data, batch.d[i].len, &batch.items[i].o);
    };
    if (pool)
      pool->Run(static_cast<size_t>(n), kCryptoChunk, open);
    else
      open(0, static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      RxItem& r = items[i];
      if (r.c.kind != MessageKind::kTransport) continue;
      if (r.o.ok) FinishTransport(d[i].data, d[i].len, d[i].ep, r.o, out);
      r.o = Opened{};
    }
  }
  // Handshake messages are handled on their own thread: queued after the transport data,
  // all under one lock (a flood arrives in full batches).
  if (handshakes > 0) {
    {
      std::scoped_lock lock(hqMu_);
      for (int i = 0; i < n; ++i) {
        MessageKind k = items[i].c.kind;
        if (k != MessageKind::kTransport && k != MessageKind::kJunk) QueueHandshakeLocked(d[i], items[i].c);
      }
    }
    hqCv_.notify_one();
  }
}

bool DeviceImpl::UnderLoadLocked(TimePoint now) {
  if (opt_.under_load) return opt_.under_load();
  if (hq_.Size() >= kUnderLoadQueue) lastUnderLoad_ = now;
  return lastUnderLoad_ && now - *lastUnderLoad_ < kUnderLoadAfter;
}

void DeviceImpl::DeliverForTesting(const uint8_t* data, size_t len, const Endpoint& from, bool under_load) {
  thread_local std::vector<uint8_t> buf(kBufSize);
  len = std::min(len, kBufSize);
  if (len) std::memcpy(buf.data(), data, len);
  Datagram d{buf.data(), len, kBufSize, from};
  RxItem item;
  std::vector<PacketRef> out;
  Dispatch(&d, 1, &item, GetAwg(), nullptr, &out);
  WriteTun(&out);
  // The handshake thread's part, here; under_load adds to the device's own measure.
  for (;;) {
    HandshakeJob job;
    bool load;
    {
      std::scoped_lock lock(hqMu_);
      if (!hq_.Pop(&job)) return;
      load = UnderLoadLocked(Clock::now()) || under_load;
    }
    HandleHandshake(job, load);
  }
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
