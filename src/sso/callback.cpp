// The loopback listener that receives the browser's redirect.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>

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

constexpr size_t kKeepAliveRequests = 5;

// True on a thread that is serving one of our connections.
thread_local bool tServing = false;

// Bytes a request may take before it is cut off: the header cap and, as the refusal with 431 needs
// the headers read, a margin for the request line and the line ends.
constexpr size_t kMaxRequestBytes = kMaxHeaderBytes + 4096;

// One accepted connection. Every wait has a deadline of its own: the request (headers included) must
// arrive within the time limit of its start, however slowly it trickles in, and each write gets the
// same limit. A request is also cut off after kMaxRequestBytes, so that no sender can make the
// server hold more than that.
class ConnStream : public httplib::Stream {
 public:
  ConnStream(int sock, std::chrono::milliseconds limit) : sock_(sock), limit_(limit) { startRequest(); }

  void startRequest() {
    readDeadline_ = std::chrono::steady_clock::now() + limit_;
    taken_ = 0;
  }
  // Waits for the next request; false when the connection is idle past the limit or stop says so.
  bool awaitRequest(const std::atomic<bool>& stopping) const {
    auto deadline = std::chrono::steady_clock::now() + limit_;
    while (true) {
      if (pos_ < len_ || ready(POLLIN, std::chrono::steady_clock::now())) return true;
      if (stopping.load() || std::chrono::steady_clock::now() >= deadline) return false;
      // Short slices, so that a stopping server lets its idle connections go at once.
      ready(POLLIN, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(50)));
    }
  }

  bool is_readable() const override { return pos_ < len_ || ready(POLLIN, readDeadline_); }
  bool is_writable() const override { return ready(POLLOUT, std::chrono::steady_clock::now() + limit_); }
  // The server reads a request a byte at a time: serve it from a buffer.
  ssize_t read(char* ptr, size_t size) override {
    if (taken_ >= kMaxRequestBytes) return -1;
    if (pos_ == len_) {
      if (!is_readable()) return -1;
      ssize_t n;
      do {
        n = ::recv(sock_, buf_, sizeof buf_, 0);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) return n;
      pos_ = 0;
      len_ = static_cast<size_t>(n);
    }
    size_t n = std::min({size, len_ - pos_, kMaxRequestBytes - taken_});
    std::memcpy(ptr, buf_ + pos_, n);
    pos_ += n;
    taken_ += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    ssize_t n;
    do {
      n = ::send(sock_, ptr, size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override { address(::getpeername, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address(::getsockname, ip, port); }
  int socket() const override { return sock_; }

 private:
  // True when the socket is ready for events (or has failed, which the next call reports) before
  // the deadline.
  bool ready(short events, std::chrono::steady_clock::time_point deadline) const {
    while (true) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{sock_, events, 0};
      int r = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
      if (r < 0 && errno == EINTR) continue;
      return r > 0;
    }
  }
  template <typename F>
  void address(F get, std::string& ip, int& port) const {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ip.clear();
    port = 0;
    if (get(sock_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return;
    char buf[INET6_ADDRSTRLEN] = {};
    if (ss.ss_family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      ::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
      port = ntohs(a->sin_port);
    } else if (ss.ss_family == AF_INET6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      ::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
      port = ntohs(a->sin6_port);
    }
    ip = buf;
  }

  int sock_;
  std::chrono::milliseconds limit_;
  std::chrono::steady_clock::time_point readDeadline_;
  size_t taken_ = 0;  // bytes of the current request handed to the server
  char buf_[4096];
  size_t pos_ = 0, len_ = 0;
};

// httplib::Server serving a listening socket that we bound ourselves (so that bind errors are ours to
// read and no SO_REUSEADDR/SO_REUSEPORT is set on the redirect's port), and running each connection
// itself: the library offers no way to end its open connections, and a stopped server must not leave
// a worker behind that outlives the sign-in.
class CallbackServer : public httplib::Server {
 public:
  explicit CallbackServer(std::chrono::milliseconds limit) : limit_(limit) {}
  void adopt(int fd) { svr_sock_ = fd; }

  // Stopping: idle connections are let go; requests under way may finish.
  void beginStop() {
    stopping_ = true;
    stop();
  }
  // Ends every connection that is still open at once.
  void endConnections() {
    std::scoped_lock lock(mu_);
    closing_ = true;
    for (int sock : open_) ::shutdown(sock, SHUT_RDWR);
  }

 private:
  bool process_and_close_socket(int sock) override {
    tServing = true;
    struct Reset {
      ~Reset() { tServing = false; }
    } reset;
    {
      std::scoped_lock lock(mu_);
      if (closing_) {
        ::close(sock);
        return false;
      }
      open_.insert(sock);
    }
    ConnStream strm(sock, limit_);
    bool ret = false;
    for (size_t left = kKeepAliveRequests; left > 0 && strm.awaitRequest(stopping_); left--) {
      strm.startRequest();
      bool closed = false;
      ret = process_request(strm, left == 1 || stopping_, closed, nullptr);
      if (!ret || closed) break;
    }
    {
      // Out of the set before the descriptor is closed, so that endConnections never touches a
      // descriptor number that has been reused.
      std::scoped_lock lock(mu_);
      open_.erase(sock);
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ret;
  }

  std::chrono::milliseconds limit_;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  bool closing_ = false;
  std::set<int> open_;
};

}  // namespace

struct callback::Served {
  explicit Served(std::chrono::milliseconds limit) : srv(limit) {}
  CallbackServer srv;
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
    // Reading a request, writing a reply and an idle keep-alive connection are each limited to
    // timeLimit (10 s) by the server's own connection handling.
    auto s = std::make_shared<Served>(opts.timeLimit);
    auto& srv = s->srv;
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
    if (tServing) {
      // The last reference went with a request being served (the callback was dropped without
      // close): a server cannot wait for its own task. Its connections end now, and the tasks, which
      // own what they use, finish by themselves.
      for (auto& s : servers_) {
        s->srv.beginStop();
        s->srv.endConnections();
        s->task.detach();
      }
      return;
    }
    // Gracefully for up to 1 s (a reply that is being written gets out), then at once.
    for (auto& s : servers_) s->srv.beginStop();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    for (auto& s : servers_)
      if (!s->finished.WaitUntil(deadline)) s->srv.endConnections();
    for (auto& s : servers_) s->task.join();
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
