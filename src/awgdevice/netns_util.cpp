#include "awgdevice/netns_util.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sodium.h>

#include <atomic>

#include "awgdevice/crypto.h"

namespace tessolink::awgdevice::testns {

std::string Base64(const uint8_t* key) {
  char out[64];
  sodium_bin2base64(out, sizeof out, key, 32, sodium_base64_VARIANT_ORIGINAL);
  return out;
}

bool TcpTransfer(const std::string& from, const std::string& to, const std::string& addr, int port, size_t bytes) {
  crypto::Init();
  std::vector<uint8_t> data(bytes);
  crypto::RandomBytes(data.data(), data.size());
  // IPv4 or IPv6 by the form of addr.
  sockaddr_storage ss{};
  socklen_t sa_len;
  const int family = addr.find(':') == std::string::npos ? AF_INET : AF_INET6;
  if (family == AF_INET) {
    auto* a4 = reinterpret_cast<sockaddr_in*>(&ss);
    a4->sin_family = AF_INET;
    a4->sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, addr.c_str(), &a4->sin_addr) != 1) return false;
    sa_len = sizeof *a4;
  } else {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET6, addr.c_str(), &a6->sin6_addr) != 1) return false;
    sa_len = sizeof *a6;
  }
  auto* sa = reinterpret_cast<sockaddr*>(&ss);

  int ls = -1;
  {
    // A socket stays in the namespace where it was created, so the server thread can accept on it
    // without entering. Listening before the thread starts also means the client cannot connect
    // too early.
    InNetns ns(to);
    if (!ns.ok()) return false;
    ls = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(ls, sa, sa_len) < 0 || listen(ls, 1) < 0) {
      close(ls);
      return false;
    }
  }
  std::vector<uint8_t> got;
  std::thread server([&] {
    pollfd p{ls, POLLIN, 0};
    // Bounds the wait, so that the join below returns even if no client ever connects.
    if (poll(&p, 1, 20000) != 1) return;
    int c = accept(ls, nullptr, nullptr);
    if (c < 0) return;
    timeval tv{20, 0};
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    uint8_t buf[65536];
    long n;
    while ((n = read(c, buf, sizeof buf)) > 0) got.insert(got.end(), buf, buf + n);
    close(c);
  });
  bool sent = false;
  {
    InNetns ns(from);
    int s = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{20, 0};
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (ns.ok() && connect(s, sa, sa_len) == 0) {
      size_t off = 0;
      while (off < data.size()) {
        // A write may take only part of the data, so the loop continues from the offset reached.
        long n = write(s, data.data() + off, data.size() - off);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      sent = off == data.size();
    }
    // Closing must come before the join: it ends the stream, which lets the server's read loop
    // finish without running into its 20-second timeout.
    close(s);
  }
  server.join();
  close(ls);
  return sent && got == data;
}

}  // namespace tessolink::awgdevice::testns
