/*
 * Takes one device through a single start and stop, and turns its state text into figures per
 * peer. Up builds the device, stores it in dev_ and starts a thread that waits for it to close;
 * Stats and Down copy that pointer under mu_ and then work without the lock. done_ is the shared
 * end signal: a failed start, Down and the waiting thread close it, and Up and Stats check it
 * first.
 */
#include "tunnel/tunnel.h"

#include <sodium.h>

#include <charconv>

#include "base/strings.h"

namespace tessolink::tunnel {
namespace {

constexpr int kMTU = 1420;

class deviceTunnel final : public Tunnel {
 public:
  deviceTunnel(TunCreator newTUN, BindCreator newBind) : newTUN_(std::move(newTUN)), newBind_(std::move(newBind)) {}

  ~deviceTunnel() override {
    Down();
    // The thread uses done_, so it must end before the members are destroyed. Without a successful
    // Up there is no thread to join.
    if (watcher_.joinable()) watcher_.join();
  }

  const base::Event& Done() override { return done_; }

  base::Error Up(const std::string& config) override {
    std::scoped_lock lock(mu_);
    // Checked before upCalled_, so an Up after a failed start or a Down reports a closed tunnel,
    // not one already up.
    if (done_.IsClosed()) return ErrTunnelClosed;
    if (upCalled_) return ErrTunnelAlreadyUp;
    upCalled_ = true;

    std::string err;
    auto tun = newTUN_(&err);
    if (!tun) {
      done_.Close();
      return base::Wrap(base::New(err.empty() ? "cannot create device" : err), "create tun");
    }
    auto dev = awgdevice::NewDevice(std::move(tun), newBind_(), awgdevice::DefaultLogger());
    // From here on a failure closes both the device and done_, and leaves dev_ empty.
    if (std::string e = dev->IpcSet(config); !e.empty()) {
      dev->Close();
      done_.Close();
      return base::Wrap(base::New(e), "configure device");
    }
    if (std::string e = dev->Up(); !e.empty()) {
      dev->Close();
      done_.Close();
      return base::Wrap(base::New(e), "bring device up");
    }
    dev_ = std::shared_ptr<awgdevice::Device>(std::move(dev));
    // The thread's own shared_ptr keeps the device alive during the wait. It covers a device that
    // stops by itself, with no call to Down.
    watcher_ = std::thread([dev = dev_, this] {
      dev->WaitClosed();
      done_.Close();
    });
    return {};
  }

  base::Result<::tessolink::tunnel::Stats> Stats() override {
    std::shared_ptr<awgdevice::Device> dev;
    {
      std::scoped_lock lock(mu_);
      dev = dev_;
    }
    // dev_ is not reset when the tunnel stops, so done_ has to tell a stopped device from a
    // running one.
    if (!dev || done_.IsClosed()) return base::Unexpected(ErrTunnelNotRunning);
    std::string text;
    if (std::string e = dev->IpcGet(&text); !e.empty())
      return base::Unexpected(base::Wrap(base::New(e), "read device state"));
    auto stats = ParseIpcGet(text);
    // The state text carries the private key: do not leave it in freed memory.
    sodium_memzero(text.data(), text.size());
    return stats;
  }

  base::Error Down() override {
    // Later calls do nothing and also succeed. With no device, done_ is still closed, which makes
    // a later Up fail.
    std::call_once(downOnce_, [this] {
      std::shared_ptr<awgdevice::Device> dev;
      {
        std::scoped_lock lock(mu_);
        dev = dev_;
      }
      if (dev) dev->Close();
      done_.Close();
    });
    return {};
  }

 private:
  TunCreator newTUN_;
  BindCreator newBind_;
  std::mutex mu_;
  std::shared_ptr<awgdevice::Device> dev_;
  bool upCalled_ = false;
  base::Event done_;
  std::once_flag downOnce_;
  std::thread watcher_;
};

// The instants a handshake time may name: the years 1 to 9999 in UTC, what the status reply can carry.
// Beyond them the carry of the nanoseconds and the calendar arithmetic behind the reply would overflow.
constexpr int64_t kFirstHandshakeSec = base::Time::kZeroUnix;  // 0001-01-01T00:00:00Z
constexpr int64_t kLastHandshakeSec = 253402300799;             // 9999-12-31T23:59:59Z

// Succeeds only if the whole of v is a number that fits T: "12x", an empty value and "-1" for an
// unsigned T all fail.
template <typename T>
bool ParseDecimal(std::string_view v, T& out) {
  if (v.empty()) return false;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  return ec == std::errc() && p == v.data() + v.size();
}

}  // namespace

std::unique_ptr<Tunnel> NewDevice(TunCreator newTUN, BindCreator newBind) {
  return std::make_unique<deviceTunnel>(std::move(newTUN), std::move(newBind));
}

std::unique_ptr<Tunnel> NewLinuxTunnel(const std::string& iface) {
  // iface is captured by value because the lambda runs in Up, after this function has returned.
  return NewDevice([iface](std::string* err) { return awgdevice::CreateTUN(iface, kMTU, err); },
                   [] { return awgdevice::CreateDefaultBind(); });
}

base::Result<Stats> ParseIpcGet(std::string_view text) {
  Stats out;
  bool havePeer = false;
  PeerStats cur;
  int64_t sec = 0, nsec = 0;
  // Stores the peer read so far; runs when the next public_key starts and once more at the end of
  // the text. Combining the two time fields only here lets them come in either order.
  auto finish = [&]() -> base::Error {
    if (!havePeer) return {};
    if (sec != 0) {
      if (sec < kFirstHandshakeSec || sec > kLastHandshakeSec)
        return base::New("ipc get: invalid last_handshake_time_sec");
      // The nanoseconds' carry by floor division and remainder: no product that could overflow, and
      // the bounded seconds plus a carry below 2^34 stay far inside 64 bits.
      int64_t carry = nsec / 1'000'000'000, rest = nsec % 1'000'000'000;
      // Division truncates toward zero: -1 ns gives carry 0 and rest -1, which becomes carry -1
      // and rest 999999999.
      if (rest < 0) {
        carry -= 1;
        rest += 1'000'000'000;
      }
      if (sec + carry < kFirstHandshakeSec || sec + carry > kLastHandshakeSec)
        return base::New("ipc get: invalid last_handshake_time_nsec");
      cur.LastHandshake = base::FromUnix(sec + carry, rest);
    }
    out.Peers.push_back(std::move(cur));
    cur = PeerStats{};
    return {};
  };
  for (std::string_view raw : base::Split(text, '\n')) {
    std::string_view line = base::TrimSpace(raw);
    if (line.empty()) continue;
    auto eq = line.find('=');
    if (eq == std::string_view::npos) return base::Unexpected(base::New("ipc get: malformed line"));
    std::string_view key = line.substr(0, eq), val = line.substr(eq + 1);
    if (key == "public_key") {
      if (base::Error e = finish()) return base::Unexpected(e);
      havePeer = true;
      cur.PublicKeyHex = std::string(val);
      sec = nsec = 0;
    } else if (key == "rx_bytes" || key == "tx_bytes") {
      if (!havePeer) return base::Unexpected(base::Errorf("ipc get: {} before any public_key", key));
      uint64_t v = 0;
      if (!ParseDecimal(val, v)) return base::Unexpected(base::Errorf("ipc get: invalid {}", key));
      (key == "rx_bytes" ? cur.RxBytes : cur.TxBytes) = v;
    } else if (key == "last_handshake_time_sec" || key == "last_handshake_time_nsec") {
      if (!havePeer) return base::Unexpected(base::Errorf("ipc get: {} before any public_key", key));
      int64_t v = 0;
      if (!ParseDecimal(val, v)) return base::Unexpected(base::Errorf("ipc get: invalid {}", key));
      (key == "last_handshake_time_sec" ? sec : nsec) = v;
    }
  }
  if (base::Error e = finish()) return base::Unexpected(e);
  return out;
}

}  // namespace tessolink::tunnel
