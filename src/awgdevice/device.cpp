// The device: handshakes, transport data, timers and configuration.
//
// Threads: one reads the TUN device in batches (the TUN device cuts its super-packets
// into MTU-sized ones), numbers them, has them encrypted by itself and a small worker
// pool, and sends them in order with one sendmmsg (segmented where the kernel allows);
// per transport receive queue, one thread receives batches (recvmmsg, coalesced) and
// hands them to a worker that has them decrypted by itself and a second pool, then, in
// receive order, checks replay window and allowed IPs and writes them to the TUN device
// in one batch (joined into super-packets per TCP flow). One thread consumes handshake
// messages (so that their cost can be measured as load and answered with cookies); one
// runs the timers; one closes the device when a worker asks for it. Once a session
// exists, the transport data paths allocate nothing per packet.
//
// Under load, a flood of handshake messages must not keep other peers from handshaking:
// the handshake queue serves source addresses in turn, and each address gets a small
// budget of cookie replies and of handshakes with a valid cookie (sources.h).
//
// Lock order: upMu_ -> cfgMu_ -> Peer::mu -> idxMu_ -> snapMu_/cookieMu_/hqMu_. The
// rate limiters' own locks are taken with nothing else held.
// The transport and TUN device have their own internal locks; only the configuration
// paths call them with upMu_ (and cfgMu_) held.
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
namespace {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using std::chrono::milliseconds;

constexpr char kConstruction[] = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
constexpr char kIdentifier[] = "WireGuard v1 zx2c4 Jason@zx2c4.com";
constexpr char kLabelMac1[] = "mac1----";
constexpr char kLabelCookie[] = "cookie--";

constexpr size_t kMaxQueuedHandshakes = 4096;
// One address alone can still put the device under load, but never fill the queue.
constexpr size_t kMaxQueuedPerSource = kMaxQueuedHandshakes / 4;
constexpr size_t kUnderLoadQueue = kMaxQueuedHandshakes / 8;
constexpr milliseconds kUnderLoadAfter{1000};
// Under load, per source address: cookie replies, and handshake messages with a valid
// cookie, each at most 20 a second in bursts of 5. A peer needs one of each per attempt
// (every 5 s). Each table holds at most 4096 addresses (some 300 KB). Sources beyond
// that still get cookie replies (forged addresses could otherwise fill the table and
// deny everyone a cookie; the queue bounds that work), but no handshake: a valid cookie
// shows that the address is real, so filling that table takes thousands of real ones.
constexpr SourceLimiter::Limits kHandshakeLimits{.per_second = 20, .burst = 5, .max_sources = 4096,
                                                 .allow_when_full = false};
constexpr SourceLimiter::Limits kCookieReplyLimits{.per_second = 20, .burst = 5, .max_sources = 4096,
                                                   .allow_when_full = true};
constexpr milliseconds kInitiationMinInterval{20};  // at most 50 initiations a second per peer
constexpr milliseconds kCookieLatency{5000};
constexpr size_t kMaxStaged = 128;
constexpr int kBatch = 32;
constexpr int kTunBatch = 64;
constexpr size_t kBufSize = 65536;
constexpr size_t kCryptoChunk = 8;  // packets per share of a batch's crypto work

std::span<const uint8_t> Bytes(const char* s) { return {reinterpret_cast<const uint8_t*>(s), std::strlen(s)}; }
std::span<const uint8_t> Bytes(const uint8_t* p, size_t n) { return {p, n}; }

struct KeyHash {
  size_t operator()(const crypto::Key& k) const {
    size_t h;
    std::memcpy(&h, k.data(), sizeof h);
    return h;
  }
};

// The handshake hash and chaining key before any message, which depend only on the
// responder's public key.
void InitialState(const uint8_t responder_pub[32], uint8_t ck[32], uint8_t h[32]) {
  crypto::Hash(ck, Bytes(kConstruction));
  crypto::Hash(h, Bytes(ck, 32), Bytes(kIdentifier));
  crypto::Hash(h, Bytes(h, 32), Bytes(responder_pub, 32));
}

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

}  // namespace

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

  void DeliverForTesting(const uint8_t* data, size_t len, const Endpoint& from, bool under_load) {
    thread_local std::vector<uint8_t> buf(kBufSize);
    len = std::min(len, kBufSize);
    if (len) std::memcpy(buf.data(), data, len);
    Datagram d{buf.data(), len, kBufSize, from};
    std::vector<PacketRef> out;
    HandleDatagram(d, GetAwg(), &out);
    WriteTun(&out);
    for (;;) {
      HandshakeJob job;
      {
        std::scoped_lock lock(hqMu_);
        if (!hq_.Pop(&job)) return;
      }
      HandleHandshake(job, under_load);
    }
  }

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
  // Decrypts transport data in place; the packets for the TUN device are appended to
  // out and written (WriteBatch) once the batch is done.
  void HandleDatagram(const Datagram& d, const AwgParams& awg, std::vector<PacketRef>* out);
  void QueueHandshake(const Datagram& d, const Classified& c);
  void QueueHandshakeLocked(const Datagram& d, const Classified& c);  // hqMu_ held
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
  SourceLimiter cookieLimiter_{kCookieReplyLimits};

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

// ---------------------------------------------------------------------------
// logging and closing

void DeviceImpl::Log(const std::string& msg) {
  // Workers still running while the device closes meet a closed transport: not an error.
  if (!log_ || stopping_) return;
  {
    // Errors caused by traffic could otherwise flood the log.
    std::scoped_lock lock(logMu_);
    TimePoint now = Clock::now();
    if (now - logWindow_ > std::chrono::seconds(10)) {
      logWindow_ = now;
      logCount_ = 0;
    }
    if (++logCount_ > 20) return;
  }
  log_(msg);
}

void DeviceImpl::RequestClose() {
  {
    std::scoped_lock lock(closerMu_);
    closeRequested_ = true;
  }
  closerCv_.notify_all();
}

void DeviceImpl::CloserLoop() {
  std::unique_lock lock(closerMu_);
  for (;;) {
    closerCv_.wait(lock, [&] { return closeRequested_ || closerExit_; });
    if (closerExit_) return;
    closeRequested_ = false;
    lock.unlock();
    Close();
    lock.lock();
  }
}

void DeviceImpl::Close() {
  std::scoped_lock up(upMu_);
  if (closed_) return;
  stopping_ = true;
  hqCv_.notify_all();
  timerCv_.notify_all();
  tun_->Close();
  bind_->Close();
  if (tunThread_.joinable()) tunThread_.join();
  if (sendThread_.joinable()) sendThread_.join();
  StopReceivers();
  if (hsThread_.joinable()) hsThread_.join();
  if (timerThread_.joinable()) timerThread_.join();
  txPool_.reset();
  rxPool_.reset();
  {
    std::unique_lock lock(cfgMu_);
    for (auto& p : peers_) {
      std::scoped_lock pl(p->mu);
      p->removed = true;
      ClearKeysLocked(*p);
      p->staged.clear();
    }
    peers_.clear();
    byKey_.clear();
    allowed_.Clear();
    std::scoped_lock s(snapMu_);
    identity_.reset();
  }
  {
    std::unique_lock lock(idxMu_);
    index_.clear();
  }
  {
    std::scoped_lock lock(hqMu_);
    hq_.Clear();
  }
  handshakeLimiter_.Clear();
  cookieLimiter_.Clear();
  crypto::Wipe(cookieSecret_, sizeof cookieSecret_);
  up_ = false;
  {
    std::scoped_lock lock(closedMu_);
    closed_ = true;
  }
  uint64_t one = 1;
  (void)!::write(closedFd_, &one, sizeof one);
  closedCv_.notify_all();
}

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
// sending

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

// ---------------------------------------------------------------------------
// receiving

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

// ---------------------------------------------------------------------------
// workers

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
    AwgParams awg = GetAwg();
    // Classification here (it looks at sizes and headers only), decryption in
    // parallel; replay window, peer state and delivery in receive order. A batch
    // without transport data (a handshake flood, say) wakes no worker.
    int transport = 0, handshakes = 0;
    for (int i = 0; i < b->n; ++i) {
      const Datagram& d = b->d[i];
      Classified& c = b->items[i].c;
      c = d.len > 0 ? Classify(awg, d.data, d.len) : Classified{MessageKind::kJunk, 0};
      transport += c.kind == MessageKind::kTransport;
      handshakes += c.kind != MessageKind::kTransport && c.kind != MessageKind::kJunk;
    }
    if (transport > 0) {
      rxPool_->Run(static_cast<size_t>(b->n), kCryptoChunk, [&](size_t from, size_t to) {
        for (size_t i = from; i < to; ++i) {
          RxItem& r = b->items[i];
          if (r.c.kind == MessageKind::kTransport) OpenTransport(b->d[i].data, b->d[i].len, &r.o);
        }
      });
      for (int i = 0; i < b->n; ++i) {
        RxItem& r = b->items[i];
        const Datagram& d = b->d[i];
        if (r.c.kind != MessageKind::kTransport) continue;
        if (r.o.ok) FinishTransport(d.data, d.len, d.ep, r.o, &out);
        r.o = Opened{};
      }
    }
    // Handshake messages are handled on their own thread anyway: queued after the
    // transport data, all under one lock (a flood arrives in full batches).
    if (handshakes > 0) {
      {
        std::scoped_lock lock(hqMu_);
        for (int i = 0; i < b->n; ++i) {
          MessageKind k = b->items[i].c.kind;
          if (k != MessageKind::kTransport && k != MessageKind::kJunk) QueueHandshakeLocked(b->d[i], b->items[i].c);
        }
      }
      hqCv_.notify_one();
    }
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
      TimePoint now = Clock::now();
      if (opt_.under_load) {
        under_load = opt_.under_load();
      } else {
        if (hq_.Size() >= kUnderLoadQueue) lastUnderLoad_ = now;
        under_load = lastUnderLoad_ && now - *lastUnderLoad_ < kUnderLoadAfter;
      }
    }
    for (int i = 0; i < n && !stopping_; ++i) HandleHandshake(jobs[static_cast<size_t>(i)], under_load);
  }
}

void DeviceImpl::HandleHandshake(HandshakeJob& job, bool under_load) {
  auto id = GetIdentity();
  if (!id) return;
  AwgParams awg = GetAwg();
  if (job.kind == MessageKind::kCookieReply) {
    ConsumeCookieReply(job.msg);
    return;
  }
  TimePoint now = Clock::now();
  if (under_load) {
    // What the message may cost depends on its mac2: a cookie reply, or a handshake.
    // When the source's budget for that is used up, the message goes before its mac1 is
    // checked, so that a flood costs little more than receiving it; a budget is only
    // spent on messages with a valid mac1.
    bool mac2 = CheckMac2(job.msg, job.len, job.from);
    SourceLimiter& budget = mac2 ? handshakeLimiter_ : cookieLimiter_;
    if (!budget.WouldAllow(job.from, now) || !CheckMac1(*id, job.msg, job.len) || !budget.Allow(job.from, now))
      return;
    if (!mac2) {
      uint32_t sender = LoadLe32(job.msg + 4);  // both messages carry the sender index here
      SendCookieReply(*id, job.msg, job.len, sender, job.from, awg);
      return;
    }
  } else if (!CheckMac1(*id, job.msg, job.len)) {
    return;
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

// ---------------------------------------------------------------------------
// configuration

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

// ---------------------------------------------------------------------------
// public wrappers

Device::Device(std::unique_ptr<DeviceImpl> impl) : impl_(std::move(impl)) {}
Device::~Device() = default;
std::string Device::IpcSet(const std::string& text) { return impl_->IpcSet(text); }
std::string Device::Up() { return impl_->Up(); }
std::string Device::IpcGet(std::string* out) { return impl_->IpcGet(out); }
void Device::Close() { impl_->Close(); }
void Device::WaitClosed() { impl_->WaitClosed(); }
bool Device::IsClosed() const { return impl_->IsClosed(); }
int Device::ClosedFd() const { return impl_->ClosedFd(); }

std::unique_ptr<Device> NewDeviceWithOptions(std::unique_ptr<Tun> tun, std::unique_ptr<Bind> bind, Logger logger,
                                             const DeviceOptions& options) {
  return std::make_unique<Device>(std::make_unique<DeviceImpl>(std::move(tun), std::move(bind), std::move(logger),
                                                                options));
}

std::unique_ptr<Device> NewDevice(std::unique_ptr<Tun> tun, std::unique_ptr<Bind> bind, Logger logger) {
  return NewDeviceWithOptions(std::move(tun), std::move(bind), std::move(logger), DeviceOptions{});
}

struct DeviceTestAccess {
  static DeviceImpl* Impl(Device& d) { return d.impl_.get(); }
};

void DeliverForTesting(Device& dev, const uint8_t* data, size_t len, const Endpoint& from, bool under_load) {
  DeviceTestAccess::Impl(dev)->DeliverForTesting(data, len, from, under_load);
}

size_t SessionCountForTesting(Device& dev) { return DeviceTestAccess::Impl(dev)->SessionCount(); }

Logger DefaultLogger() {
  return [](const std::string& msg) {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    tm t{};
    localtime_r(&ts.tv_sec, &t);
    char when[32];
    strftime(when, sizeof when, "%Y/%m/%d %H:%M:%S", &t);
    std::string line = "ERROR: awg: " + std::string(when) + " " + msg + "\n";
    static std::mutex mu;
    std::scoped_lock lock(mu);
    (void)!::write(1, line.data(), line.size());
  };
}

}  // namespace tessolink::awgdevice
