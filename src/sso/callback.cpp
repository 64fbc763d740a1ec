// The loopback listener that receives the browser's redirect.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <cerrno>
#include <cstring>

#include <httplib.h>

#include "base/strings.h"
#include "sso/internal.h"

namespace tessolink::sso::detail {

namespace {

constexpr int kPortAttempts = 20;
constexpr size_t kMaxHeaderBytes = 16384;
constexpr std::string_view kPage =
    "<!DOCTYPE html>\n"
    "<html lang=\"en\">\n"
    "<head>\n"
    "<meta charset=\"utf-8\">\n"
    "<title>Calverin</title>\n"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
    "<style>body{font-family:sans-serif;max-width:32em;margin:3em auto;padding:0 1em;color:#1f2937}</style>\n"
    "</head>\n"
    "<body>\n"
    "<h1>Calverin</h1>\n"
    "<p>You can close this tab and return to the app.</p>\n"
    "</body>\n"
    "</html>\n";

// httplib::Server serving a listening socket that we bound ourselves, so that bind errors are ours to
// read and no SO_REUSEADDR/SO_REUSEPORT is set on the redirect's port.
class AdoptingServer : public httplib::Server {
 public:
  void adopt(int fd) { svr_sock_ = fd; }
};

}  // namespace

struct callback::Served {
  AdoptingServer srv;
  std::thread task;
  base::Event finished;
};

BoundSocket bindLoopback(int family, int port) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {-1, errno};
  int rc;
  if (family == AF_INET6) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    a.sin6_addr = in6addr_loopback;
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc == 0) rc = ::listen(fd, 16);
  if (rc != 0) {
    int e = errno;
    ::close(fd);
    return {-1, e};
  }
  return {fd, 0};
}

namespace {

int boundPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding of a query component: "+" is a blank, %XX a byte. nullopt on a bad escape.
std::optional<std::string> queryUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexVal(s[i + 1]), lo = hexVal(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The first value of name in the request target's query (empty when absent). The server library
// leaves "+" undecoded in queries; browsers and providers use it for blanks, so the query is read here.
std::string firstQueryValue(std::string_view target, std::string_view name) {
  size_t q = target.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view query = target.substr(q + 1);
  if (size_t hash = query.find('#'); hash != std::string_view::npos) query = query.substr(0, hash);
  for (auto pair : base::Split(query, '&')) {
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    auto key = queryUnescape(pair.substr(0, eq));
    auto val = queryUnescape(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    if (!key || !val) continue;  // a malformed pair is skipped
    if (*key == name) return *val;
  }
  return {};
}

size_t headerBytes(const httplib::Request& req) {
  size_t n = req.method.size() + req.target.size() + req.version.size() + 4;
  for (const auto& [k, v] : req.headers) n += k.size() + v.size() + 4;
  return n;
}

}  // namespace

void page(httplib::Response& res, int status) {
  res.set_header("Content-Type", "text/html; charset=utf-8");
  res.set_header("Cache-Control", "no-store");
  res.set_header("Referrer-Policy", "no-referrer");
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("X-Frame-Options", "DENY");
  res.set_header("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'");
  res.status = status;
  res.body = std::string(kPage);
}

std::string_view pageBody() { return kPage; }

base::Result<std::shared_ptr<callback>> callback::listen(std::string state, const ListenOptions& opts) {
  // Both loopback families on one port, or IPv4 alone when [::1] cannot be had. A port that is free
  // on 127.0.0.1 but taken on [::1] is given up for another: whoever holds it on [::1] would receive
  // the redirect of a browser that resolves localhost to ::1 first.
  auto bindOne = opts.bind ? opts.bind : bindLoopback;
  std::vector<int> fds;
  for (int attempt = 0; attempt < kPortAttempts && fds.empty(); attempt++) {
    int want = opts.port ? opts.port(attempt) : 0;
    BoundSocket v4 = bindOne(AF_INET, want);
    if (v4.fd < 0) {
      if (v4.err == EADDRINUSE && want != 0) continue;
      return base::Unexpected(ErrNoListener);
    }
    int port = boundPort(v4.fd);
    BoundSocket v6 = bindOne(AF_INET6, port);
    if (v6.fd >= 0) {
      fds = {v4.fd, v6.fd};
    } else if (v6.err == EADDRINUSE) {
      ::close(v4.fd);
    } else {
      fds = {v4.fd};
    }
  }
  if (fds.empty()) return base::Unexpected(ErrNoListener);

  std::shared_ptr<callback> cb(new callback());
  cb->port_ = boundPort(fds[0]);
  cb->state_ = std::move(state);
  std::weak_ptr<callback> weak = cb;
  for (int fd : fds) {
    auto s = std::make_shared<Served>();
    auto& srv = s->srv;
    srv.set_read_timeout(10, 0);
    srv.set_write_timeout(10, 0);
    srv.set_keep_alive_timeout(10);
    srv.set_payload_max_length(kMaxHeaderBytes);
    srv.new_task_queue = [] { return new httplib::ThreadPool(4); };
    auto handler = [weak](const httplib::Request& req, httplib::Response& res) {
      if (auto c = weak.lock()) {
        c->serve(req, res);
      } else {
        page(res, 400);
      }
      return httplib::Server::HandlerResponse::Handled;
    };
    srv.set_pre_routing_handler(handler);
    // Requests the library refuses itself (unparsable lines) get the page too.
    srv.set_error_handler([](const httplib::Request&, httplib::Response& res) {
      if (res.body.empty()) page(res, res.status);
    });
    srv.adopt(fd);
    cb->servers_.push_back(std::move(s));
  }
  for (auto& s : cb->servers_) {
    // The task holds its own reference, so that a server that does not stop within close's grace
    // period can finish on its own after Login has returned.
    s->task = std::thread([s] {
      s->srv.listen_after_bind();
      s->finished.Close();
    });
  }
  // stop() acts only on a running server: wait until each has entered its accept loop.
  for (auto& s : cb->servers_) {
    while (!s->srv.is_running() && !s->finished.IsClosed()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return cb;
}

callback::~callback() { close(); }

callbackResult callback::result() {
  std::scoped_lock lock(mu_);
  return result_.value_or(callbackResult{});
}

void callback::close() {
  std::call_once(closeOnce_, [this] {
    for (auto& s : servers_) s->srv.stop();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    for (auto& s : servers_) {
      if (s->finished.WaitUntil(deadline)) {
        s->task.join();
      } else {
        // A connection still in its read time-out: the listener is closed already; the task ends
        // on its own and owns what it uses.
        s->task.detach();
      }
    }
  });
}

bool callback::hostOK(std::string_view host) const {
  std::string h = base::ToLower(host);
  std::string suffix = ":" + std::to_string(port_);
  for (const char* name : {"localhost", "127.0.0.1", "[::1]"})
    if (h == name + suffix) return true;
  return false;
}

void callback::serve(const httplib::Request& req, httplib::Response& res) {
  if (headerBytes(req) > kMaxHeaderBytes) {
    page(res, 431);
    return;
  }
  if (req.method != "GET") {
    page(res, 405);
    res.set_header("Allow", "GET");
    return;
  }
  if (!hostOK(req.get_header_value("Host"))) {
    page(res, 400);
    return;
  }
  if (req.path != "/") {
    page(res, 404);
    return;
  }
  std::string gotState = firstQueryValue(req.target, "state");
  {
    std::unique_lock lock(mu_);
    bool stateOK = gotState.size() == state_.size() &&
                   CRYPTO_memcmp(gotState.data(), state_.data(), state_.size()) == 0;
    if (done_ || !stateOK) {
      lock.unlock();
      page(res, 400);
      return;
    }
    done_ = true;
  }
  std::string err = firstQueryValue(req.target, "error");
  std::string code = firstQueryValue(req.target, "code");
  callbackResult r;
  if (err == "access_denied") {
    r.err = ErrAccessDenied;
  } else if (!err.empty() || code.empty()) {
    r.err = ErrSignInPageError;
  } else {
    r.code = std::move(code);
  }
  page(res, 200);
  {
    std::scoped_lock lock(mu_);
    result_ = std::move(r);
  }
  ready_.Close();
}

}  // namespace tessolink::sso::detail
