// Userspace AmneziaWG device: WireGuard's protocol plus junk datagrams, handshake
// padding and replaceable message-type values. This module depends on nothing else
// of tessolink; its errors are plain texts (empty means success) so it can stand on
// its own (and be fuzzed with another compiler) without the base library.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

namespace tessolink::awgdevice {

// A UDP endpoint: IPv4 or IPv6 address and port.
struct Endpoint {
  uint8_t family = 0;  // 0 = none, 4 or 6
  uint8_t addr[16] = {};
  uint16_t port = 0;
  uint32_t scope_id = 0;

  bool Valid() const { return family == 4 || family == 6; }
  bool operator==(const Endpoint& o) const;
  std::string ToString() const;  // "a.b.c.d:port" or "[v6]:port"
  // Parses "a.b.c.d:port" or "[v6]:port" (zone allowed); false when malformed.
  static bool Parse(std::string_view text, Endpoint* out);
};

// One datagram slot of a batch. The owner provides the buffer.
struct Datagram {
  uint8_t* data = nullptr;
  size_t len = 0;
  size_t cap = 0;
  Endpoint ep;
};

// A packet in a buffer owned by someone else.
struct PacketRef {
  const uint8_t* data = nullptr;
  size_t len = 0;
};

// The TUN device. Read blocks until a packet arrives or the device is closed.
class Tun {
 public:
  virtual ~Tun() = default;
  virtual const std::string& Name() const = 0;
  virtual int Mtu() const = 0;
  // Returns the packet length; -1 when closed (err empty) or failed (err set).
  virtual long Read(uint8_t* buf, size_t cap, std::string* err) = 0;
  // Like Read but returns 0 at once when no packet is waiting.
  virtual long TryRead(uint8_t*, size_t, std::string*) { return 0; }
  virtual std::string Write(const uint8_t* pkt, size_t len) = 0;
  // Writes the packets in order (per flow: a device may write consecutive TCP segments
  // as one); the first error, after trying them all.
  virtual std::string WriteBatch(std::span<const PacketRef> pkts) {
    std::string first;
    for (const PacketRef& p : pkts)
      if (std::string e = Write(p.data, p.len); !e.empty() && first.empty()) first = std::move(e);
    return first;
  }
  // Idempotent; wakes a blocked Read. Closing a kernel TUN removes the interface.
  virtual void Close() = 0;
};

// The UDP transport.
class Bind {
 public:
  virtual ~Bind() = default;
  // Opens the sockets on port (0 = the system chooses); the port in use goes to *actual.
  virtual std::string Open(uint16_t port, uint16_t* actual) = 0;
  // Number of independent receive queues (one receiver thread each).
  virtual int ReceiverCount() const = 0;
  // Blocks until datagrams arrive. They are received into the buffers of `bufs` (data and
  // cap) and described in `out` (data, len, ep); a transport that coalesces on receive
  // puts several datagrams into one buffer. Returns the number described in out, or -1
  // once closed.
  virtual int Receive(int receiver, std::span<Datagram> bufs, std::span<Datagram> out) = 0;
  // Datagrams that follow each other to one endpoint may leave as one segmented send.
  virtual std::string Send(std::span<const Datagram> batch) = 0;
  virtual std::string SetMark(uint32_t mark) = 0;
  // Wakes receivers and closes the sockets; Open may be called again afterwards.
  virtual void Close() = 0;
};

using Logger = std::function<void(const std::string&)>;

// Creates a kernel TUN interface (IFF_TUN|IFF_NO_PI) with the given name and MTU.
std::unique_ptr<Tun> CreateTUN(const std::string& name, int mtu, std::string* err);
// UDP on all local addresses of both families.
std::unique_ptr<Bind> CreateDefaultBind();
// Writes "ERROR: awg: <date time> <msg>" lines to standard output.
Logger DefaultLogger();

class DeviceImpl;
struct DeviceTestAccess;

class Device {
 public:
  explicit Device(std::unique_ptr<DeviceImpl> impl);
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // Applies key=value configuration text; "" on success. A refused text changes nothing.
  std::string IpcSet(const std::string& text);
  // Opens the transport and starts the workers.
  std::string Up();
  // The state text (holds the private key: keep it no longer than needed).
  std::string IpcGet(std::string* out);
  // Idempotent: stops the workers, closes the TUN device and the transport.
  void Close();
  void WaitClosed();
  bool IsClosed() const;
  // Becomes readable once the device has closed, for poll() together with other fds.
  // Poll it only: reading it would reset it.
  int ClosedFd() const;

 private:
  friend struct DeviceTestAccess;
  std::unique_ptr<DeviceImpl> impl_;
};

std::unique_ptr<Device> NewDevice(std::unique_ptr<Tun> tun, std::unique_ptr<Bind> bind, Logger logger);

}  // namespace tessolink::awgdevice
