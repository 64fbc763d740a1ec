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
#include <system_error>
#include <thread>
#include <vector>

#include "base/event.h"

namespace tessolink::vpnconfig {
namespace {

std::string lowerFirst(std::string s) {
  if (s.size() > 1 && std::isupper(static_cast<unsigned char>(s[0])) &&
      !std::isupper(static_cast<unsigned char>(s[1])))
    s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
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

base::Result<std::vector<base::Addr>> resolveBlocking(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;  // one entry per address instead of one per socket type
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc == EAI_SYSTEM) return base::Unexpected(base::SysError("", errno));
  if (rc != 0) return base::Unexpected(base::New(lowerFirst(gai_strerror(rc))));
  std::vector<base::Addr> out;
  for (const addrinfo* ai = res; ai; ai = ai->ai_next) {
    if (!ai->ai_addr) continue;
    base::Addr a = fromSockaddr(ai->ai_addr);
    if (a.valid() && std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
  freeaddrinfo(res);
  if (out.empty()) return base::Unexpected(base::New("no addresses"));
  return out;
}

// A blocking getaddrinfo cannot be interrupted, so every name is resolved on a worker thread of its own
// while the caller waits for the first of the answer, the limit and its context. A worker that is given
// up on runs to its end (the resolver's own time-outs end it) and is joined by a later lookup or, at the
// latest, when the last copy of the lookup function goes away.
struct Request {
  std::string host;
  base::Event done;
  base::Result<std::vector<base::Addr>> result = base::Unexpected(base::New("lookup did not finish"));
};

class Workers {
 public:
  ~Workers() {
    std::scoped_lock lock(mu_);
    for (auto& [req, t] : left_) t.join();
  }
  void Reap() {
    std::scoped_lock lock(mu_);
    std::erase_if(left_, [](auto& w) {
      if (!w.first->done.IsClosed()) return false;
      w.second.join();
      return true;
    });
  }
  void Leave(std::shared_ptr<Request> req, std::thread t) {
    std::scoped_lock lock(mu_);
    left_.emplace_back(std::move(req), std::move(t));
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::shared_ptr<Request>, std::thread>> left_;
};

base::Result<std::vector<base::Addr>> lookupOnce(Workers& workers, const base::Context& parent,
                                                 std::chrono::milliseconds limit, const std::string& host) {
  if (host.empty() || host.find('\0') != std::string::npos) return base::Unexpected(base::New("invalid host name"));
  workers.Reap();
  if (base::Error e = parent.Err()) return base::Unexpected(e);

  auto req = std::make_shared<Request>();
  req->host = host;
  std::thread worker;
  try {
    worker = std::thread([req] {
      req->result = resolveBlocking(req->host);
      req->done.Close();
    });
  } catch (const std::system_error& e) {
    return base::Unexpected(base::SysError("start lookup", e.code().value()));
  }

  auto [ctx, cancel] = base::WithTimeout(parent, limit);
  int first = base::Event::WaitAny({&req->done, &ctx.Done()});
  base::Error ctxErr = ctx.Err();
  cancel();
  if (first == 0) {
    worker.join();
    return req->result;
  }
  workers.Leave(std::move(req), std::move(worker));
  return base::Unexpected(ctxErr ? ctxErr : base::ErrDeadlineExceeded);
}

}  // namespace

LookupFunc SystemLookup(base::Context ctx, std::chrono::milliseconds limit) {
  auto workers = std::make_shared<Workers>();
  return [workers, ctx = std::move(ctx), limit](const std::string& host) {
    return lookupOnce(*workers, ctx, limit, host);
  };
}

}  // namespace tessolink::vpnconfig
