// The worker threads: reading the TUN device and sending, receiving and processing,
// consuming handshake messages, and the timers.
#include "awgdevice/device_impl.h"

namespace tessolink::awgdevice {
void DeviceImpl::TunLoop() {
  // Packets are read in batches (one blocking read, then whatever else is waiting) so
  // that their datagrams leave in one sendmmsg call. While the sending thread (and the
  // pool) encrypt and send one batch, this one reads and numbers the next.
  const size_t room = kTxSlot - kTransportHeaderSize - crypto::kTagLen - 16;
  for (size_t seq = 0; !stopping_; ++seq) {
    TxBatch* b = txPipe_.TakeFree(seq);
    if (!b) break;
    uint8_t* in = b->in.get();
    std::string err;
    int count = 0;
    b->lens[0] = tun_->Read(in + kTransportHeaderSize, room, &err);
    if (b->lens[0] > 0) {
      count = 1;
      while (count < kTunBatch) {
        long n = tun_->TryRead(in + size_t(count) * kTxSlot + kTransportHeaderSize, room, &err);
        if (n <= 0) break;
        b->lens[count++] = n;
      }
    }
    b->np = 0;
    if (count > 0) {
      {
        std::shared_lock lock(cfgMu_);
        for (int i = 0; i < count; ++i) {
          const uint8_t* pkt = in + size_t(i) * kTxSlot + kTransportHeaderSize;
          uint8_t version = pkt[0] >> 4;
          Peer* p = nullptr;
          if (version == 4 && b->lens[i] >= 20)
            p = allowed_.Lookup(4, pkt + 16);
          else if (version == 6 && b->lens[i] >= 40)
            p = allowed_.Lookup(6, pkt + 24);
          // No peer for the destination: dropped, as a kernel device without a route does.
          b->peers[i] = p ? p->shared_from_this() : nullptr;
        }
      }
      // Counters in read order; encryption and sending on the other side of the pipe.
      for (int i = 0; i < count; ++i) {
        if (!b->peers[i]) continue;
        uint8_t* pkt = in + size_t(i) * kTxSlot + kTransportHeaderSize;
        b->sealed[i] = Sealed{};
        if (!Prepare(b->peers[i], pkt, static_cast<size_t>(b->lens[i]), &b->sealed[i])) {
          if (b->sealed[i].need_handshake) SendInitiation(b->peers[i], false);
          b->peers[i].reset();
          continue;
        }
        b->prepared[b->np++] = i;
      }
    }
    txPipe_.PutFull(b);
    if (!err.empty()) {
      // The TUN device failed (the interface was deleted, say): the device ends.
      if (!stopping_) {
        Log(err);
        RequestClose();
      }
      break;
    }
    if (b->lens[0] < 0) break;  // closed
  }
  txPipe_.Close();
}

void DeviceImpl::SendLoop() {
  for (size_t seq = 0;; ++seq) {
    TxBatch* b = txPipe_.TakeFull(seq);
    if (!b) return;
    const uint32_t h = GetAwg().h4;
    uint8_t* in = b->in.get();
    uint8_t* out = b->out.get();
    txPool_->Run(static_cast<size_t>(b->np), kCryptoChunk, [&](size_t from, size_t to) {
      for (size_t k = from; k < to; ++k) {
        int i = b->prepared[k];
        Encrypt(in + size_t(i) * kTxSlot + kTransportHeaderSize, static_cast<size_t>(b->lens[i]), kTxSlot, h,
                out + size_t(i) * kTxSlot, &b->sealed[i]);
      }
    });
    for (int k = 0; k < b->np; ++k) {
      int i = b->prepared[k];
      b->sealed[i].kp.reset();
      b->batch[k] = {out + size_t(i) * kTxSlot, b->sealed[i].len, b->sealed[i].len, b->sealed[i].ep};
    }
    if (b->np > 0) {
      std::string send_err = bind_->Send({b->batch, static_cast<size_t>(b->np)});
      if (!send_err.empty()) Log("send: " + send_err);
    }
    for (int k = 0; k < b->np; ++k) {
      int i = b->prepared[k];
      b->peers[i]->tx_bytes.fetch_add(b->sealed[i].len, std::memory_order_relaxed);
      AfterSend(b->peers[i], b->sealed[i]);
      b->peers[i].reset();
    }
    b->np = 0;
    txPipe_.PutFree(b);
  }
}

void DeviceImpl::ReceiveLoop(int receiver, RxPipe* pipe) {
  // Receives into whichever batch the worker is not processing.
  for (;;) {
    RxBatch* b = pipe->TakeFree();
    if (!b) return;
    for (int i = 0; i < kBatch; ++i) b->bufs[i] = {b->storage.get() + size_t(i) * kBufSize, 0, kBufSize, {}};
    int n = bind_->Receive(receiver, {b->bufs, kBatch}, {b->d.get(), size_t(kBatch) * 64});
    if (n < 0 || stopping_) {
      pipe->PutFree(b);
      pipe->Close();
      return;
    }
    b->n = n;
    pipe->PutFull(b);
  }
}

void DeviceImpl::ProcessLoop(RxPipe* pipe) {
  std::vector<PacketRef> out;
  out.reserve(size_t(kBatch) * 64);
  for (;;) {
    RxBatch* b = pipe->TakeFull();
    if (!b) return;
    Dispatch(b->d.get(), b->n, b->items.get(), GetAwg(), rxPool_.get(), &out);
    WriteTun(&out);  // before the buffers go back to the receiver
    pipe->PutFree(b);
  }
}

void DeviceImpl::HandshakeLoop() {
  // A few jobs per turn of the lock, so that a flood of cheap ones does not make the
  // receiving side wait for it; they still come out of the queue in its fair order.
  constexpr int kJobsPerTurn = 8;
  std::vector<HandshakeJob> jobs(kJobsPerTurn);
  for (;;) {
    int n = 0;
    bool under_load;
    {
      std::unique_lock lock(hqMu_);
      hqCv_.wait(lock, [&] { return stopping_ || hq_.Size() > 0; });
      if (stopping_) return;
      while (n < kJobsPerTurn && hq_.Pop(&jobs[static_cast<size_t>(n)])) ++n;
      under_load = UnderLoadLocked(Clock::now());
    }
    for (int i = 0; i < n && !stopping_; ++i) HandleHandshake(jobs[static_cast<size_t>(i)], under_load);
  }
}

void DeviceImpl::TimerLoop() {
  const milliseconds tick{std::max<int64_t>(20, std::min<int64_t>(100, opt_.timers.rekey_timeout.count() / 20))};
  const int max_attempts = static_cast<int>(opt_.timers.rekey_attempt_time / opt_.timers.rekey_timeout);
  for (;;) {
    {
      std::unique_lock lock(timerMu_);
      timerCv_.wait_for(lock, tick, [&] { return stopping_.load(); });
      if (stopping_) return;
    }
    std::vector<std::shared_ptr<Peer>> peers;
    {
      std::shared_lock lock(cfgMu_);
      peers = peers_;
    }
    TimePoint now = Clock::now();
    for (auto& p : peers) {
      bool retry = false, initiate = false, keepalive = false;
      {
        std::scoped_lock pl(p->mu);
        if (p->removed) continue;
        if (p->t_retransmit && now >= *p->t_retransmit) {
          p->t_retransmit.reset();
          if (p->handshake_attempts > max_attempts) {
            // Give up: drop what waited for this handshake; keys expire later.
            p->t_send_keepalive.reset();
            p->staged.clear();
            if (!p->t_zero_keys) p->t_zero_keys = now + 3 * opt_.timers.reject_after_time;
          } else {
            ++p->handshake_attempts;
            retry = true;
          }
        }
        if (p->t_send_keepalive && now >= *p->t_send_keepalive) {
          p->t_send_keepalive.reset();
          keepalive = true;
          if (p->need_another_keepalive) {
            p->need_another_keepalive = false;
            p->t_send_keepalive = now + opt_.timers.keepalive_timeout;
          }
        }
        if (p->t_new_handshake && now >= *p->t_new_handshake) {
          p->t_new_handshake.reset();
          initiate = true;
        }
        if (p->t_zero_keys && now >= *p->t_zero_keys) {
          p->t_zero_keys.reset();
          ClearKeysLocked(*p);
        }
        if (p->t_persistent && now >= *p->t_persistent) {
          p->t_persistent.reset();
          if (p->keepalive_interval) keepalive = true;
        }
      }
      if (retry) SendInitiation(p, true);
      if (initiate) SendInitiation(p, false);
      if (keepalive) SendKeepalive(p);
    }
  }
}

void DeviceImpl::StartReceivers() {
  for (int i = 0; i < bind_->ReceiverCount(); ++i) {
    auto pipe = std::make_unique<RxPipe>();
    RxPipe* p = pipe.get();
    pipes_.push_back(std::move(pipe));
    receivers_.emplace_back([this, i, p] { ReceiveLoop(i, p); });
    receivers_.emplace_back([this, p] { ProcessLoop(p); });
  }
}

void DeviceImpl::StopReceivers() {
  // The transport has been closed: receivers return and close their pipes, and the
  // workers finish what was received before that.
  for (auto& p : pipes_) p->Close();
  for (auto& t : receivers_)
    if (t.joinable()) t.join();
  receivers_.clear();
  pipes_.clear();
}

}  // namespace tessolink::awgdevice
