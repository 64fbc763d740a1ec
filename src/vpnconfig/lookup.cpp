#include "vpnconfig/lookup.h"

#include <netdb.h>
#include <netinet/in.h>
#include <net/if.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace tessolink::vpnconfig {
namespace {

using Clock = std::chrono::steady_clock;

// A blocking getaddrinfo cannot be interrupted, so names are resolved with getaddrinfo_a, which runs
// them on the C library's own workers, and the caller waits in short slices so that it notices its
// context ending. Nothing is notified by signal or callback: a request is only ever polled.
struct Request {
  std::string name;
  addrinfo hints{};
  gaicb cb{};
  ~Request() {
    if (cb.ar_result) freeaddrinfo(cb.ar_result);
  }
};

// Requests given up on while the C library was still working on them. Their memory must stay valid
// until that work ends, so they wait here and are reaped by later lookups. Never destroyed: a worker
// may still write into one while the process exits.
struct Abandoned {
  std::mutex mu;
  std::vector<std::unique_ptr<Request>> list;

  void add(std::unique_ptr<Request> r) {
    std::scoped_lock lock(mu);
    list.push_back(std::move(r));
  }
  void reap() {
    std::scoped_lock lock(mu);
    std::erase_if(list, [](const std::unique_ptr<Request>& r) { return gai_error(&r->cb) != EAI_INPROGRESS; });
  }
};
Abandoned& abandoned() {
  static auto* a = new Abandoned;
  return *a;
}

std::string lowerFirst(std::string s) {
  if (s.size() > 1 && std::isupper(static_cast<unsigned char>(s[0])) &&
      !std::isupper(static_cast<unsigned char>(s[1])))
    s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// savedErrno is 0 when the failure happened on a worker of the C library, whose errno is out of reach.
base::Error gaiError(int rc, int savedErrno) {
  if (rc == EAI_SYSTEM && savedErrno != 0) return base::SysError("", savedErrno);
  return base::New(lowerFirst(gai_strerror(rc)));
}

base::Addr fromSockaddr(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    std::array<uint8_t, 4> b{};
    std::memcpy(b.data(), &in->sin_addr, 4);
    return base::Addr::V4(b);
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    std::array<uint8_t, 16> b{};
    std::memcpy(b.data(), &in6->sin6_addr, 16);
    std::string zone;
    if (in6->sin6_scope_id != 0) {
      char ifname[IF_NAMESIZE] = {};
      zone = if_indextoname(in6->sin6_scope_id, ifname) ? ifname : std::to_string(in6->sin6_scope_id);
    }
    return base::Addr::V6(b, zone);
  }
  return {};
}

base::Result<std::vector<base::Addr>> lookupOnce(const base::Context& parent, std::chrono::milliseconds limit,
                                                 const std::string& host) {
  if (host.empty() || host.find('\0') != std::string::npos) return base::Unexpected(base::New("invalid host name"));
  abandoned().reap();

  auto [ctx, cancel] = base::WithTimeout(parent, limit);
  if (base::Error e = ctx.Err()) {
    cancel();
    return base::Unexpected(e);
  }

  auto req = std::make_unique<Request>();
  req->name = host;
  req->hints.ai_family = AF_UNSPEC;
  req->hints.ai_socktype = SOCK_DGRAM;  // one entry per address instead of one per socket type
  req->cb.ar_name = req->name.c_str();
  req->cb.ar_request = &req->hints;
  gaicb* list[1] = {&req->cb};
  if (int rc = getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr); rc != 0) {
    cancel();
    return base::Unexpected(gaiError(rc, errno));
  }

  constexpr auto kSlice = std::chrono::milliseconds(50);
  while (gai_error(&req->cb) == EAI_INPROGRESS && !ctx.Err()) {
    auto slice = std::min<Clock::duration>(kSlice, ctx.Remaining());
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(slice).count();
    timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    const gaicb* wait[1] = {&req->cb};
    gai_suspend(wait, 1, &ts);  // EAI_AGAIN on time-out, EAI_INTR on a signal: both just loop
  }
  base::Error ctxErr = ctx.Err();
  cancel();

  int rc = gai_error(&req->cb);
  if (rc == EAI_INPROGRESS) {
    // A request still queued is removed; one already running has to finish on its own.
    if (gai_cancel(&req->cb) == EAI_NOTCANCELED) abandoned().add(std::move(req));
    return base::Unexpected(ctxErr ? ctxErr : base::ErrDeadlineExceeded);
  }
  if (rc != 0) return base::Unexpected(gaiError(rc, 0));

  std::vector<base::Addr> out;
  for (const addrinfo* ai = req->cb.ar_result; ai; ai = ai->ai_next) {
    if (!ai->ai_addr) continue;
    base::Addr a = fromSockaddr(ai->ai_addr);
    if (a.valid() && std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
  if (out.empty()) return base::Unexpected(base::New("no addresses"));
  return out;
}

}  // namespace

LookupFunc SystemLookup(base::Context ctx, std::chrono::milliseconds limit) {
  return [ctx = std::move(ctx), limit](const std::string& host) { return lookupOnce(ctx, limit, host); };
}

}  // namespace tessolink::vpnconfig
