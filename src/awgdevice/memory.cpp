#include "awgdevice/memory.h"

#include <algorithm>
#include <cstring>

namespace tessolink::awgdevice {

long MemoryTun::Read(uint8_t* buf, size_t cap, std::string* err) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_ || failed_ || !in_.empty(); });
  // Closing and failing both win over queued packets, which are then no longer returned. Only a
  // failure fills err; a close returns -1 and leaves it untouched.
  if (closed_) return -1;
  if (failed_) {
    *err = "read tun " + name_ + ": File descriptor in bad state";
    return -1;
  }
  auto pkt = std::move(in_.front());
  in_.pop_front();
  // The whole packet leaves the queue even if the buffer is smaller: 1500 bytes read with a cap of
  // 1420 give 1420, and the other 80 are lost.
  size_t n = std::min(cap, pkt.size());
  if (n) std::memcpy(buf, pkt.data(), n);
  return static_cast<long>(n);
}

long MemoryTun::TryRead(uint8_t* buf, size_t cap, std::string* err) {
  {
    // The lock must end with this block, because Read takes the same non-recursive mutex. A closed
    // or failed tunnel goes on to Read to get its -1.
    std::scoped_lock lock(mu_);
    if (in_.empty() && !closed_ && !failed_) return 0;
  }
  return Read(buf, cap, err);
}

std::string MemoryTun::Write(const uint8_t* pkt, size_t len) {
  std::scoped_lock lock(mu_);
  if (closed_) return "tun is closed";
  out_.emplace_back(pkt, pkt + len);
  // Readers and Take callers wait on one condition variable, so waking a single thread could pick
  // one whose queue is still empty.
  cv_.notify_all();
  return {};
}

void MemoryTun::Close() {
  std::scoped_lock lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

void MemoryTun::Inject(std::vector<uint8_t> pkt) {
  std::scoped_lock lock(mu_);
  in_.push_back(std::move(pkt));
  cv_.notify_all();
}

bool MemoryTun::Take(std::vector<uint8_t>* pkt, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, timeout, [&] { return !out_.empty(); })) return false;
  *pkt = std::move(out_.front());
  out_.pop_front();
  return true;
}

void MemoryTun::Fail() {
  std::scoped_lock lock(mu_);
  failed_ = true;
  cv_.notify_all();
}

std::unique_ptr<Bind> MemoryNetwork::NewBind(const Endpoint& host) {
  return std::make_unique<MemBind>(shared_from_this(), host);
}

void MemoryNetwork::SetFilter(Filter f) {
  std::scoped_lock lock(mu_);
  filter_ = std::move(f);
}

size_t MemoryNetwork::Backlog(const Endpoint& to) {
  std::scoped_lock lock(mu_);
  for (MemBind* b : binds_) {
    std::scoped_lock bl(b->mu_);
    if (b->open_ && b->local_ == to) return b->queue_.size();
  }
  return 0;
}

bool MemoryNetwork::Register(MemBind* b, Endpoint* ep) {
  std::scoped_lock lock(mu_);
  // Port 0 asks for a free choice: the first such bind gets 40000, the next 40001. The caller
  // learns it through ep.
  if (ep->port == 0) ep->port = nextPort_++;
  for (MemBind* o : binds_) {
    std::scoped_lock ol(o->mu_);
    if (o->open_ && o->local_ == *ep) return false;
  }
  binds_.push_back(b);
  return true;
}

void MemoryNetwork::Unregister(MemBind* b) {
  std::scoped_lock lock(mu_);
  std::erase(binds_, b);
}

void MemoryNetwork::Deliver(const Endpoint& from, const Endpoint& to, const uint8_t* data, size_t len) {
  std::vector<uint8_t> copy(data, data + len);
  std::scoped_lock lock(mu_);
  if (filter_ && !filter_(from, to, copy)) return;
  for (MemBind* b : binds_) {
    std::scoped_lock bl(b->mu_);
    if (b->open_ && b->local_ == to) {
      if (b->queue_.size() < kReceiveQueue) b->queue_.emplace_back(from, std::move(copy));
      b->cv_.notify_all();
      return;
    }
  }
}

std::string MemoryNetwork::MemBind::Open(uint16_t port, uint16_t* actual) {
  // Reopening first removes the old registration, otherwise this bind would be listed twice.
  Close();
  Endpoint ep;
  {
    std::scoped_lock lock(mu_);
    ep = host_;
  }
  ep.port = port;
  if (!net_->Register(this, &ep)) return "bind: address in use";
  std::scoped_lock lock(mu_);
  local_ = ep;
  open_ = true;
  queue_.clear();
  *actual = ep.port;
  return {};
}

int MemoryNetwork::MemBind::Receive(int, std::span<Datagram> bufs, std::span<Datagram> out) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !open_ || !queue_.empty(); });
  if (!open_) return -1;
  int n = 0;
  // Whatever exceeds the room stays queued: five waiting datagrams and three buffers give 3 now
  // and 2 on the next call.
  size_t room = std::min(bufs.size(), out.size());
  while (!queue_.empty() && static_cast<size_t>(n) < room) {
    auto& [from, data] = queue_.front();
    Datagram& d = out[n];
    d.data = bufs[n].data;
    d.cap = bufs[n].cap;
    ++n;
    d.len = std::min(d.cap, data.size());
    if (d.len) std::memcpy(d.data, data.data(), d.len);
    d.ep = from;
    queue_.pop_front();
  }
  return n;
}

std::string MemoryNetwork::MemBind::Send(std::span<const Datagram> batch) {
  Endpoint from;
  {
    std::scoped_lock lock(mu_);
    if (!open_) return "transport is closed";
    from = local_;
  }
  for (const Datagram& d : batch) net_->Deliver(from, d.ep, d.data, d.len);
  return {};
}

void MemoryNetwork::MemBind::Close() {
  bool was_open;
  {
    std::scoped_lock lock(mu_);
    was_open = open_;
    open_ = false;
    cv_.notify_all();
  }
  // Unregistering only after an actual open makes repeated closes harmless. The destructor also
  // comes through here, so the network keeps no pointer to a destroyed bind.
  if (was_open) net_->Unregister(this);
}

void MemoryNetwork::MemBind::SetHost(const Endpoint& host) {
  std::scoped_lock lock(mu_);
  // The port survives the move, so an open bind is reachable at the new address at once, without
  // another Open.
  uint16_t port = local_.port;
  host_ = host;
  local_ = host;
  local_.port = port;
}

}  // namespace tessolink::awgdevice
