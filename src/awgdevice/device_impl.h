// The device's implementation class, declared once for the files that implement it
// (private to this module; nothing outside src/awgdevice includes it):
//   device.cpp            logging, closing, the public wrappers and the test hooks
//   device_handshake.cpp  index table and keypairs, handshake messages, cookies, the
//                         handling of a queued handshake message (MACs, budget under load)
//   device_send.cpp       sending: transport data, keepalives, initiations with junk
//   device_receive.cpp    receiving: the one dispatch of received datagrams (receive loop
//                         and test hook alike), the measure of load, opening transport data
//   device_loops.cpp      the worker threads' loops and the timers
//   device_config.cpp     configuration text, state text, bringing the device up
//
// Threads: one reads the TUN device in batches (the TUN device cuts its super-packets
// into MTU-sized ones), numbers them, has them encrypted by itself and a small worker
// pool, and sends them in order with one sendmmsg (segmented where the kernel allows);
// per transport receive queue, one thread receives batches (recvmmsg, coalesced) and
// hands them to a worker that dispatches them (Dispatch): transport data decrypted by
// itself and a second pool, then, in receive order, checked against replay window and
// allowed IPs and written to the TUN device in one batch (joined into super-packets per
// TCP flow); handshake messages queued. One thread consumes handshake messages (so that
// their cost can be measured as load and answered with cookies); one runs the timers; one
// closes the device when a worker asks for it. Once a session exists, the transport data
// paths allocate nothing per packet.
//
// Under load, a flood of handshake messages must not keep other peers from handshaking:
// every message has its mac1 checked first (one MAC); the handshake queue serves source
// addresses in turn, messages without a valid cookie get a cookie reply, and each address
// with a valid cookie gets a small budget of handshakes (sources.h).
//
// Lock order: upMu_ -> cfgMu_ -> Peer::mu -> idxMu_. Close takes hqMu_ and timerMu_
// together, with upMu_ held. The others are leaves, taken last and holding nothing
// while held: snapMu_, cookieMu_, hqMu_, timerMu_, logMu_, closedMu_, closerMu_,
// Keypair::replay_mu, the source limiter's lock, and the pipes' and pools' own locks.
// Up, Close and IpcSet call the transport (open, close, mark) and Close the TUN device
// with upMu_ held (IpcSet's mark with cfgMu_ as well), and Close and IpcSet join worker
// threads with it: no worker takes upMu_ (a worker that wants the device closed asks
// the closer thread). The transport and TUN device have their own internal locks, and
// the workers call them with no lock of ours held.
#pragma once

#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "awgdevice/allowed_ips.h"
#include "awgdevice/awgdevice.h"
#include "awgdevice/config.h"
#include "awgdevice/crypto.h"
#include "awgdevice/pool.h"
#include "awgdevice/replay.h"
#include "awgdevice/sources.h"
#include "awgdevice/testing_hooks.h"
#include "awgdevice/wire.h"

namespace tessolink::awgdevice {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using std::chrono::milliseconds;

inline constexpr size_t kMaxQueuedHandshakes = 4096;
// One address alone can still put the device under load, but never fill the queue.
inline constexpr size_t kMaxQueuedPerSource = kMaxQueuedHandshakes / 4;
// Under load, per source address, handshake messages with a valid cookie: at most 20 a
// second in bursts of 5 (a peer needs one per attempt, every 5 s). A valid cookie shows
// that the address is real; when more such addresses than the table holds (some 300 KB)
// handshake at once, a new one takes the place of the one heard from least recently.
// Messages without a valid cookie have no budget of their own: the queue's share per
// source bounds what their cookie replies cost.
inline constexpr SourceLimiter::Limits kHandshakeLimits{.per_second = 20, .burst = 5,
                                                        .max_sources = kMaxHandshakeSources};
inline constexpr int kBatch = 32;
inline constexpr int kTunBatch = 64;
inline constexpr size_t kBufSize = 65536;
inline constexpr size_t kCryptoChunk = 8;  // packets per share of a batch's crypto work

inline std::span<const uint8_t> Bytes(const char* s) { return {reinterpret_cast<const uint8_t*>(s), std::strlen(s)}; }
inline std::span<const uint8_t> Bytes(const uint8_t* p, size_t n) { return {p, n}; }

struct KeyHash {
  size_t operator()(const crypto::Key& k) const {
    size_t h;
    std::memcpy(&h, k.data(), sizeof h);
    return h;
  }
};

struct Identity {
  uint8_t priv[32] = {};
  uint8_t pub[32] = {};
  uint8_t mac1_key[32] = {};    // HASH(label-mac1 || own public key): checks received mac1
  uint8_t cookie_key[32] = {};  // HASH(label-cookie || own public key): seals our cookie replies
  ~Identity() { crypto::Wipe(priv, sizeof priv); }
};

struct Keypair {
  uint8_t send[32] = {};
  uint8_t recv[32] = {};
  std::atomic<uint64_t> send_nonce{0};
  std::mutex replay_mu;
  ReplayWindow replay;
  TimePoint created;
  bool initiator = false;
  uint32_t local_index = 0;
  uint32_t remote_index = 0;
  ~Keypair() {
    crypto::Wipe(send, sizeof send);
    crypto::Wipe(recv, sizeof recv);
  }
};

enum class HsState { kZeroed, kInitiationSent };

struct Peer : std::enable_shared_from_this<Peer> {
  crypto::Key public_key{};
  uint8_t mac1_key[32] = {};    // HASH(label-mac1 || peer key): our mac1 to this peer
  uint8_t cookie_key[32] = {};  // HASH(label-cookie || peer key): opens its cookie replies

  std::mutex mu;  // guards everything below
  bool removed = false;
  crypto::Key preshared{};
  uint8_t static_static[32] = {};
  bool ss_valid = false;
  Endpoint endpoint;
  uint16_t keepalive_interval = 0;

  HsState hs_state = HsState::kZeroed;
  uint8_t hs_hash[32] = {};
  uint8_t hs_ck[32] = {};
  uint8_t hs_eph_priv[32] = {};
  uint32_t hs_local_index = 0;
  uint8_t latest_timestamp[12] = {};
  std::optional<TimePoint> last_initiation_consumed;

  uint8_t cookie[16] = {};
  std::optional<TimePoint> cookie_time;
  uint8_t last_mac1[16] = {};
  bool have_sent_mac1 = false;

  std::shared_ptr<Keypair> current, previous, next;

  std::optional<TimePoint> t_retransmit, t_send_keepalive, t_new_handshake, t_zero_keys, t_persistent;
  int handshake_attempts = 0;
  bool need_another_keepalive = false;
  bool sent_lastminute_handshake = false;
  std::optional<TimePoint> last_sent_handshake;

  int64_t last_hs_sec = 0, last_hs_nsec = 0;
  std::atomic<uint64_t> rx_bytes{0}, tx_bytes{0};

  std::deque<std::vector<uint8_t>> staged;

  ~Peer() {
    crypto::Wipe(preshared.data(), preshared.size());
    crypto::Wipe(static_static, sizeof static_static);
    crypto::Wipe(hs_hash, sizeof hs_hash);
    crypto::Wipe(hs_ck, sizeof hs_ck);
    crypto::Wipe(hs_eph_priv, sizeof hs_eph_priv);
    crypto::Wipe(cookie, sizeof cookie);
  }
};

struct IndexEntry {
  std::shared_ptr<Peer> peer;
  std::shared_ptr<Keypair> keypair;  // null for a handshake in progress
};

// A transport packet whose session was found and which was decrypted (ok) or not.
struct Opened {
  std::shared_ptr<Peer> peer;
  std::shared_ptr<Keypair> kp;
  uint64_t counter = 0;
  bool ok = false;
};

struct HandshakeJob {
  MessageKind kind;
  uint8_t msg[kInitiationSize];
  size_t len;         // message length without padding
  size_t wire_len;    // datagram length
  Endpoint from;
};

class DeviceImpl {
 public:
  DeviceImpl(std::unique_ptr<Tun> tun, std::unique_ptr<Bind> bind, Logger logger, const DeviceOptions& opt)
      : tun_(std::move(tun)), bind_(std::move(bind)), log_(std::move(logger)), opt_(opt) {
    crypto::Init();
    closedFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    crypto::RandomBytes(cookieSecret_, sizeof cookieSecret_);
    cookieSecretTime_ = Clock::now();
    closer_ = std::thread([this] { CloserLoop(); });
  }

  ~DeviceImpl() {
    Close();
    {
      std::scoped_lock lock(closerMu_);
      closerExit_ = true;
    }
    closerCv_.notify_all();
    closer_.join();
    ::close(closedFd_);
  }

  std::string IpcSet(const std::string& text);
  std::string Up();
  std::string IpcGet(std::string* out);
  void Close();
  void WaitClosed() {
    std::unique_lock lock(closedMu_);
    closedCv_.wait(lock, [&] { return closed_.load(); });
  }
  bool IsClosed() const { return closed_.load(); }
  int ClosedFd() const { return closedFd_; }

  size_t SessionCount() {
    std::shared_lock lock(idxMu_);
    return index_.size();
  }

  size_t HandshakeSources() { return handshakeLimiter_.Size(); }

  // One datagram through Dispatch, then the queued handshake work on the calling thread.
  void DeliverForTesting(const uint8_t* data, size_t len, const Endpoint& from, bool under_load);

 private:
  // ---- workers ----
  void TunLoop();
  // A receiver thread and its processing worker pass two batch buffers back and forth,
  // so that receiving overlaps decryption without allocating.
  struct RxItem {
    Classified c;
    Opened o;
  };
  struct RxBatch {
    // Not zero-filled: only the pages that datagrams actually reach get touched.
    std::unique_ptr<uint8_t[]> storage = std::make_unique_for_overwrite<uint8_t[]>(size_t(kBatch) * kBufSize);
    Datagram bufs[kBatch];
    // The transport may coalesce up to 64 datagrams into one buffer.
    std::unique_ptr<Datagram[]> d = std::make_unique<Datagram[]>(size_t(kBatch) * 64);
    std::unique_ptr<RxItem[]> items = std::make_unique<RxItem[]>(size_t(kBatch) * 64);
    int n = 0;
  };
  class RxPipe {
   public:
    RxPipe() {
      for (auto& b : batches_) free_[nfree_++] = &b;
    }
    RxBatch* TakeFree() {
      std::unique_lock l(mu_);
      cv_.wait(l, [&] { return closed_ || nfree_ > 0; });
      return closed_ ? nullptr : free_[--nfree_];
    }
    void PutFree(RxBatch* b) {
      std::scoped_lock l(mu_);
      free_[nfree_++] = b;
      cv_.notify_all();
    }
    // Full batches keep their order; after Close the worker still drains them.
    RxBatch* TakeFull() {
      std::unique_lock l(mu_);
      cv_.wait(l, [&] { return closed_ || nfull_ > 0; });
      if (nfull_ == 0) return nullptr;
      RxBatch* b = full_[0];
      full_[0] = full_[1];
      --nfull_;
      return b;
    }
    void PutFull(RxBatch* b) {
      std::scoped_lock l(mu_);
      full_[nfull_++] = b;
      cv_.notify_all();
    }
    void Close() {
      std::scoped_lock l(mu_);
      closed_ = true;
      cv_.notify_all();
    }

   private:
    RxBatch batches_[2];
    std::mutex mu_;
    std::condition_variable cv_;
    RxBatch* free_[2] = {};
    RxBatch* full_[2] = {};
    int nfree_ = 0, nfull_ = 0;
    bool closed_ = false;
  };
  struct Sealed {
    Endpoint ep;
    std::shared_ptr<Keypair> kp;
    uint64_t nonce = 0;
    size_t len = 0;
    bool keepalive = false;
    bool rekey = false;           // the session is due for renewal
    bool need_handshake = false;  // staged for want of a session
  };
  // Batches from the TUN reading thread to the sending one, handed over in turn.
  static constexpr size_t kTxSlot = kBufSize + 64;
  struct TxBatch {
    // Not zero-filled: only the pages that packets actually reach get touched.
    std::unique_ptr<uint8_t[]> in = std::make_unique_for_overwrite<uint8_t[]>(size_t(kTunBatch) * kTxSlot);
    std::unique_ptr<uint8_t[]> out = std::make_unique_for_overwrite<uint8_t[]>(size_t(kTunBatch) * kTxSlot);
    long lens[kTunBatch] = {};
    std::shared_ptr<Peer> peers[kTunBatch];
    Sealed sealed[kTunBatch];
    int prepared[kTunBatch] = {};  // slots with a packet to send, in read order
    int np = 0;
    Datagram batch[kTunBatch];
  };
  class TxPipe {
   public:
    static constexpr size_t kDepth = 2;
    void Reset() {
      std::scoped_lock l(mu_);
      for (size_t i = 0; i < kDepth; ++i) full_[i] = false;
      closed_ = false;
    }
    // Batch seq goes to slot seq % kDepth: the order is the sequence itself.
    TxBatch* TakeFree(size_t seq) {
      std::unique_lock l(mu_);
      cv_.wait(l, [&] { return closed_ || !full_[seq % kDepth]; });
      return closed_ ? nullptr : &batches_[seq % kDepth];
    }
    void PutFull(TxBatch* b) { Set(b, true); }
    // After Close the sending side still takes what was handed over.
    TxBatch* TakeFull(size_t seq) {
      std::unique_lock l(mu_);
      cv_.wait(l, [&] { return closed_ || full_[seq % kDepth]; });
      return full_[seq % kDepth] ? &batches_[seq % kDepth] : nullptr;
    }
    void PutFree(TxBatch* b) { Set(b, false); }
    void Close() {
      std::scoped_lock l(mu_);
      closed_ = true;
      cv_.notify_all();
    }

   private:
    void Set(TxBatch* b, bool full) {
      std::scoped_lock l(mu_);
      full_[static_cast<size_t>(b - batches_)] = full;
      cv_.notify_all();
    }
    TxBatch batches_[kDepth];
    bool full_[kDepth] = {};
    bool closed_ = false;
    std::mutex mu_;
    std::condition_variable cv_;
  };
  void SendLoop();
  void ReceiveLoop(int receiver, RxPipe* pipe);
  void ProcessLoop(RxPipe* pipe);
  void HandshakeLoop();
  void TimerLoop();
  void CloserLoop();
  void RequestClose();
  void StartReceivers();
  void StopReceivers();

  // ---- packet paths ----
  // Every received datagram goes through here, from the receive loop and from the test
  // hook alike: classified (zero-length ones and junk dropped), transport data decrypted
  // in place (on the pool too, when given) and its packets for the TUN device appended to
  // out, to be written (WriteTun) once the batch is done; handshake messages queued.
  void Dispatch(const Datagram* d, int n, RxItem* items, const AwgParams& awg, WorkerPool* pool,
                std::vector<PacketRef>* out);
  void QueueHandshakeLocked(const Datagram& d, const Classified& c);  // hqMu_ held
  // Whether the handshake work is under load: the queue has been long within the last
  // second (or what the test options say). hqMu_ held.
  bool UnderLoadLocked(TimePoint now);
  // Transport data in two steps: finding the session and decrypting in place may run on
  // any thread; the rest (replay window, peer state, allowed IPs) runs in receive order.
  void OpenTransport(uint8_t* msg, size_t len, Opened* o);
  void FinishTransport(uint8_t* msg, size_t len, const Endpoint& from, Opened& o, std::vector<PacketRef>* out);
  void WriteTun(std::vector<PacketRef>* out) {
    if (out->empty()) return;
    std::string err = tun_->WriteBatch(*out);
    if (!err.empty()) Log(err);
    out->clear();
  }
  void HandleHandshake(HandshakeJob& job, bool under_load);
  // Picks the session and counter for one packet to peer (in send order); false when it
  // was staged (or the peer is gone).
  bool Prepare(const std::shared_ptr<Peer>& peer, const uint8_t* pkt, size_t len, Sealed* sealed);
  // Encrypts a prepared packet into out (any thread).
  void Encrypt(uint8_t* pkt, size_t len, size_t cap, uint32_t h4, uint8_t* out, Sealed* sealed);
  void AfterSend(const std::shared_ptr<Peer>& peer, const Sealed& sealed);
  void SendData(const std::shared_ptr<Peer>& peer, uint8_t* pkt, size_t len, size_t cap);
  void SendStaged(const std::shared_ptr<Peer>& peer);
  void SendKeepalive(const std::shared_ptr<Peer>& peer);
  void SendInitiation(const std::shared_ptr<Peer>& peer, bool retry);
  void SendDatagram(const std::shared_ptr<Peer>& peer, const Endpoint& ep, const uint8_t* data, size_t len);

  // ---- handshake crypto (peer->mu held where the name says Locked) ----
  bool CreateInitiationLocked(Peer& p, const Identity& id, uint8_t msg[kInitiationSize], const AwgParams& awg);
  std::shared_ptr<Peer> ConsumeInitiation(const uint8_t* msg, const Identity& id, uint8_t resp[kResponseSize],
                                          const AwgParams& awg);
  std::shared_ptr<Peer> ConsumeResponse(const uint8_t* msg, const Identity& id);
  void ConsumeCookieReply(const uint8_t* msg);
  void AddMacsLocked(Peer& p, uint8_t* msg, size_t len);
  bool CheckMac1(const Identity& id, const uint8_t* msg, size_t len);
  void CookieFor(const Endpoint& from, uint8_t cookie[16]);
  bool CheckMac2(const uint8_t* msg, size_t len, const Endpoint& from);
  void SendCookieReply(const Identity& id, const uint8_t* msg, size_t len, uint32_t sender, const Endpoint& from,
                       const AwgParams& awg);

  // ---- state helpers ----
  std::shared_ptr<const Identity> GetIdentity() {
    std::scoped_lock lock(snapMu_);
    return identity_;
  }
  AwgParams GetAwg() {
    std::scoped_lock lock(snapMu_);
    return awg_;
  }
  uint32_t NewIndex(IndexEntry entry);
  void DropIndex(uint32_t index);
  void SetHandshakeIndexLocked(Peer& p);
  void ClearHandshakeLocked(Peer& p);
  void DropKeypairLocked(std::shared_ptr<Keypair>& kp);
  void ClearKeysLocked(Peer& p);
  void InstallKeypairLocked(Peer& p, std::shared_ptr<Keypair> kp);
  bool KeypairUsable(const Keypair& kp, TimePoint now) const {
    return now - kp.created < opt_.timers.reject_after_time &&
           kp.send_nonce.load(std::memory_order_relaxed) < opt_.timers.reject_after_messages;
  }
  // Up to 333 ms with the protocol's 5 s retry interval; shortened test timers get
  // proportionally less, so that they stay ordered as in production.
  milliseconds Jitter() const {
    auto max = std::min<int64_t>(333, opt_.timers.rekey_timeout.count() / 15);
    return milliseconds(crypto::RandomBelow(static_cast<uint32_t>(max) + 1));
  }
  void RemovePeerLocked(std::shared_ptr<Peer> p);  // by value: callers pass references into the maps it edits
  void Log(const std::string& msg);

  // timer events (peer->mu held)
  void OnDataSentLocked(Peer& p, TimePoint now) {
    if (!p.t_new_handshake) p.t_new_handshake = now + opt_.timers.keepalive_timeout + opt_.timers.rekey_timeout + Jitter();
  }
  void OnDataReceivedLocked(Peer& p, TimePoint now) {
    if (!p.t_send_keepalive)
      p.t_send_keepalive = now + opt_.timers.keepalive_timeout;
    else
      p.need_another_keepalive = true;
  }
  void OnAuthSentLocked(Peer& p) { p.t_send_keepalive.reset(); }
  void OnAuthReceivedLocked(Peer& p) { p.t_new_handshake.reset(); }
  void OnTraversalLocked(Peer& p, TimePoint now) {
    if (p.keepalive_interval) p.t_persistent = now + std::chrono::seconds(p.keepalive_interval);
  }
  void OnHandshakeCompleteLocked(Peer& p) {
    p.t_retransmit.reset();
    p.handshake_attempts = 0;
    p.sent_lastminute_handshake = false;
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    p.last_hs_sec = ts.tv_sec;
    p.last_hs_nsec = ts.tv_nsec;
  }
  void OnSessionDerivedLocked(Peer& p, TimePoint now) { p.t_zero_keys = now + 3 * opt_.timers.reject_after_time; }

  std::unique_ptr<Tun> tun_;
  std::unique_ptr<Bind> bind_;
  Logger log_;
  DeviceOptions opt_;

  std::mutex upMu_;  // serialises Up, Close and rebinding
  bool up_ = false;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> closed_{false};
  std::mutex closedMu_;
  std::condition_variable closedCv_;
  int closedFd_ = -1;

  std::shared_mutex cfgMu_;
  std::vector<std::shared_ptr<Peer>> peers_;
  std::unordered_map<crypto::Key, std::shared_ptr<Peer>, KeyHash> byKey_;
  AllowedIps<Peer*> allowed_;
  uint16_t listenPort_ = 0;
  uint16_t actualPort_ = 0;
  uint32_t fwmark_ = 0;

  std::mutex snapMu_;
  std::shared_ptr<const Identity> identity_;
  AwgParams awg_;

  std::shared_mutex idxMu_;
  std::unordered_map<uint32_t, IndexEntry> index_;

  std::mutex cookieMu_;
  uint8_t cookieSecret_[32];
  TimePoint cookieSecretTime_;

  std::mutex hqMu_;
  std::condition_variable hqCv_;
  FairQueue<HandshakeJob> hq_{kMaxQueuedHandshakes, kMaxQueuedPerSource};
  std::optional<TimePoint> lastUnderLoad_;
  SourceLimiter handshakeLimiter_{kHandshakeLimits};

  std::mutex timerMu_;
  std::condition_variable timerCv_;

  std::mutex logMu_;
  TimePoint logWindow_{};
  int logCount_ = 0;

  std::thread tunThread_, sendThread_, hsThread_, timerThread_;
  TxPipe txPipe_;
  std::unique_ptr<WorkerPool> txPool_, rxPool_;  // while up
  std::vector<std::thread> receivers_;  // receivers and their processing workers
  std::vector<std::unique_ptr<RxPipe>> pipes_;

  std::mutex closerMu_;
  std::condition_variable closerCv_;
  bool closeRequested_ = false;
  bool closerExit_ = false;
  std::thread closer_;
};

}  // namespace tessolink::awgdevice
