/*
 * Supplies the loopback servers and throw-away certificates that HTTP client tests run against.
 * Certificates come from the openssl tool and are loaded by the TLS variant of the httplib server,
 * which serves on a thread of its own until it is stopped. The raw listener has one accepting
 * thread plus one thread per connection, all joined by its destructor. The CONNECT proxy is a
 * handler on that listener: it records the request head, dials loopback and copies bytes both
 * ways. Accepting and tunnelling wait in 50 ms polls, so the stop flag is noticed soon.
 */
#include "http/testutil.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "base/process.h"

namespace tessolink::httptest {

namespace {

// Failure to run the program and a non-zero exit both record a test failure and give false. argv
// needs at least two elements, because the second message reads argv[1].
bool Run(const std::vector<std::string>& argv) {
  auto r = base::RunProcess(base::Context::Background(), argv);
  if (!r) {
    ADD_FAILURE() << "run " << argv[0] << ": " << r.error().text();
    return false;
  }
  if (r->exitCode != 0) {
    ADD_FAILURE() << argv[0] << " " << argv[1] << " failed: " << r->output;
    return false;
  }
  return true;
}

bool IsIP(const std::string& h) {
  in6_addr a6;
  in_addr a4;
  return inet_pton(AF_INET, h.c_str(), &a4) == 1 || inet_pton(AF_INET6, h.c_str(), &a6) == 1;
}

}  // namespace

Certs MakeCerts(const std::string& dir, const std::vector<std::string>& hosts) {
  Certs c{dir + "/ca.pem", dir + "/server.pem", dir + "/server.key"};
  std::string caKey = dir + "/ca.key", csr = dir + "/server.csr", ext = dir + "/ext.cnf";
  std::string san = "subjectAltName=DNS:localhost,IP:127.0.0.1";
  for (const auto& h : hosts) san += (IsIP(h) ? ",IP:" : ",DNS:") + h;
  {
    // The inner scope closes the stream, so the text is on disk before openssl reads it.
    std::ofstream out(ext);
    out << san << "\n";
  }
  // The order matters: the last step signs the second step's request with the first step's CA key.
  // The request carries only a subject; the host names enter at signing, through -extfile.
  bool ok = Run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                 "-keyout", caKey, "-out", c.ca, "-days", "2", "-subj", "/CN=tessolink test ca"}) &&
            Run({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                 "-keyout", c.key, "-out", csr, "-subj", "/CN=localhost"}) &&
            Run({"openssl", "x509", "-req", "-in", csr, "-CA", c.ca, "-CAkey", caKey, "-CAcreateserial", "-out", c.cert,
                 "-days", "2", "-extfile", ext});
  if (!ok) return {};
  return c;
}

TestServer::TestServer(const Certs* certs) {
  if (certs)
    srv_ = std::make_unique<httplib::SSLServer>(certs->cert.c_str(), certs->key.c_str());
  else
    srv_ = std::make_unique<httplib::Server>();
}

TestServer::~TestServer() { Stop(); }

void TestServer::Start() {
  // The port is known before the serving thread exists, and the wait below lets a caller connect
  // as soon as Start returns.
  port_ = srv_->bind_to_any_port("127.0.0.1");
  th_ = std::thread([this] { srv_->listen_after_bind(); });
  while (!srv_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void TestServer::Stop() {
  // Makes a second call harmless, such as the destructor's after an explicit Stop, and covers a
  // server that was never started.
  if (th_.joinable()) {
    srv_->stop();
    th_.join();
  }
}

RawServer::RawServer(std::function<void(int, RawServer&)> handler, int backlog) : handler_(std::move(handler)) {
  lfd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(lfd_, backlog) != 0) {
    ADD_FAILURE() << "raw server: bind/listen failed";
    return;
  }
  // The port was left at zero, so the kernel chose a free one; it is read back here in network
  // byte order.
  socklen_t len = sizeof a;
  getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  // With a backlog of 0 nothing is accepted until the test calls StartAccepting.
  if (backlog > 0) StartAccepting();
}

void RawServer::StartAccepting() {
  // Assigning to a thread that is still joinable would terminate the process, so a repeated call
  // does nothing.
  if (acceptor_.joinable()) return;
  acceptor_ = std::thread([this] {
    while (!stop_) {
      pollfd p{lfd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      int fd = accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::scoped_lock lock(mu_);
      conns_.emplace_back([this, fd] {
        handler_(fd, *this);
        // The descriptor is closed here, so a handler must not close it itself.
        close(fd);
      });
    }
  });
}

// The acceptor is joined first, so no connection is added while the handlers' threads are
// collected. A handler that ignores stopping() and never returns blocks this destructor. The
// listening socket goes last because the acceptor polls it.
RawServer::~RawServer() {
  stop_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> conns;
  {
    std::scoped_lock lock(mu_);
    conns.swap(conns_);
  }
  for (auto& t : conns) t.join();
  if (lfd_ >= 0) close(lfd_);
}

std::string ReadHttpRequest(int fd, int timeoutMs) {
  std::string got;
  // The total length to wait for; npos until the end of the headers has been seen.
  size_t want = std::string::npos;
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < until) {
    if (want != std::string::npos && got.size() >= want) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
    size_t end = got.find("\r\n\r\n");
    if (end != std::string::npos && want == std::string::npos) {
      size_t len = 0;
      std::string head = got.substr(0, end);
      for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      size_t cl = head.find("\r\ncontent-length:");
      // 17 is the length of "\r\ncontent-length:"; strtoul skips the space that follows. The
      // search works on a lower-cased copy, so the case of the header name does not matter.
      if (cl != std::string::npos) len = std::strtoul(head.c_str() + cl + 17, nullptr, 10);
      // With the headers ending at offset 60 and a Content-Length of 5, want is 60 + 4 + 5 = 69.
      want = end + 4 + len;
    }
  }
  return got;
}

void SendAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // end the test process. send may take only part of the data, hence the offset.
    ssize_t n = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

ConnectProxy::ConnectProxy() {
  raw_ = std::make_unique<RawServer>([this](int fd, RawServer& rs) {
    std::string head;
    char c;
    // Reads single bytes so that nothing past the blank line is consumed; what follows belongs to
    // the tunnel.
    while (head.find("\r\n\r\n") == std::string::npos) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 5000) <= 0 || read(fd, &c, 1) != 1) return;
      head += c;
    }
    {
      std::scoped_lock lock(mu_);
      heads_.push_back(head);
    }
    if (!head.starts_with("CONNECT ")) {
      SendAll(fd, "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    // Skips the 8 characters of "CONNECT " and stops at the next space: "CONNECT a.test:8443
    // HTTP/1.1" gives "a.test:8443", hence port 8443.
    std::string target = head.substr(8, head.find(' ', 8) - 8);
    size_t colon = target.rfind(':');
    int port = std::atoi(target.c_str() + colon + 1);
    int up = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // every name leads to loopback here
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(up);
      SendAll(fd, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    SendAll(fd, "HTTP/1.1 200 Connection established\r\n\r\n");
    pollfd ps[2] = {{fd, POLLIN, 0}, {up, POLLIN, 0}};
    char buf[16384];
    while (!rs.stopping()) {
      if (poll(ps, 2, 50) <= 0) continue;
      bool done = false;
      for (int i = 0; i < 2; ++i) {
        if (!(ps[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = read(ps[i].fd, buf, sizeof buf);
        if (n <= 0) {
          done = true;
          break;
        }
        // 1 - i picks the opposite side: bytes from the client (0) go to the upstream (1) and the
        // reverse.
        SendAll(ps[1 - i].fd, std::string(buf, static_cast<size_t>(n)));
      }
      if (done) break;
    }
    close(up);
  });
}

// raw_ is declared last and so destroyed first, which joins the handler threads while mu_ and
// heads_ still exist.
ConnectProxy::~ConnectProxy() = default;

std::vector<std::string> ConnectProxy::heads() {
  std::scoped_lock lock(mu_);
  return heads_;
}

}  // namespace tessolink::httptest
