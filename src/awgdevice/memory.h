// In-memory TUN device and transport, so that devices can be run and attacked in a
// test process without privileges, kernel interfaces or timing on real networks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "awgdevice/awgdevice.h"

namespace tessolink::awgdevice {

class MemoryTun final : public Tun {
 public:
  MemoryTun(std::string name, int mtu) : name_(std::move(name)), mtu_(mtu) {}
  const std::string& Name() const override { return name_; }
  int Mtu() const override { return mtu_; }
  long Read(uint8_t* buf, size_t cap, std::string* err) override;
  long TryRead(uint8_t* buf, size_t cap, std::string* err) override;
  std::string Write(const uint8_t* pkt, size_t len) override;
  void Close() override;

  // A packet "sent by the host" into the tunnel.
  void Inject(std::vector<uint8_t> pkt);
  // Next packet the device delivered to the host; false on timeout.
  bool Take(std::vector<uint8_t>* pkt, std::chrono::milliseconds timeout);
  // Makes the next Read fail, as a deleted interface does.
  void Fail();

 private:
  std::string name_;
  int mtu_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<uint8_t>> in_, out_;
  bool closed_ = false, failed_ = false;
};

// A switch that delivers datagrams between the binds created from it by address.
class MemoryNetwork : public std::enable_shared_from_this<MemoryNetwork> {
 public:
  // Datagrams a transport holds before the network drops what arrives for it.
  static constexpr size_t kReceiveQueue = 4096;
  // Sees every datagram; returning false drops it.
  using Filter = std::function<bool(const Endpoint& from, const Endpoint& to, std::vector<uint8_t>& data)>;

  static std::shared_ptr<MemoryNetwork> Create() { return std::shared_ptr<MemoryNetwork>(new MemoryNetwork); }
  // A transport whose sockets have the address of `host` (family and address; port from Open).
  std::unique_ptr<Bind> NewBind(const Endpoint& host);
  void SetFilter(Filter f);
  // Datagrams waiting at the transport bound to `to` (0 when there is none): lets a
  // flooding sender keep below the receive queue's limit, so that the network itself
  // drops nothing of anyone else's.
  size_t Backlog(const Endpoint& to);

  class MemBind;

 private:
  MemoryNetwork() = default;
  friend class MemBind;
  void Deliver(const Endpoint& from, const Endpoint& to, const uint8_t* data, size_t len);
  bool Register(MemBind* b, Endpoint* ep);
  void Unregister(MemBind* b);
  std::mutex mu_;
  std::vector<MemBind*> binds_;
  Filter filter_;
  uint16_t nextPort_ = 40000;
};

class MemoryNetwork::MemBind final : public Bind {
 public:
  MemBind(std::shared_ptr<MemoryNetwork> net, Endpoint host) : net_(std::move(net)), host_(host) {}
  ~MemBind() override { Close(); }
  std::string Open(uint16_t port, uint16_t* actual) override;
  int ReceiverCount() const override { return 1; }
  int Receive(int receiver, std::span<Datagram> bufs, std::span<Datagram> out) override;
  std::string Send(std::span<const Datagram> batch) override;
  std::string SetMark(uint32_t) override { return {}; }
  void Close() override;

  // Moves this transport to another address (roaming).
  void SetHost(const Endpoint& host);

 private:
  friend class MemoryNetwork;
  void Push(const Endpoint& from, const uint8_t* data, size_t len);
  std::shared_ptr<MemoryNetwork> net_;
  std::mutex mu_;
  std::condition_variable cv_;
  Endpoint host_;
  Endpoint local_;
  bool open_ = false;
  std::deque<std::pair<Endpoint, std::vector<uint8_t>>> queue_;
};

}  // namespace tessolink::awgdevice
