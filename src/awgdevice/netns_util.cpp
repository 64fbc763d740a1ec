#include "awgdevice/netns_util.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>

#include <atomic>

#include "awgdevice/crypto.h"

namespace tessolink::awgdevice::testns {

bool TcpTransfer(const std::string& from, const std::string& to, const std::string& addr, int port, size_t bytes) {
  crypto::Init();
  std::vector<uint8_t> data(bytes);
  crypto::RandomBytes(data.data(), data.size());
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);

  int ls = -1;
  {
    InNetns ns(to);
    if (!ns.ok()) return false;
    ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(ls, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0 || listen(ls, 1) < 0) {
      close(ls);
      return false;
    }
  }
  std::vector<uint8_t> got;
  std::thread server([&] {
    pollfd p{ls, POLLIN, 0};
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
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{20, 0};
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (ns.ok() && connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
      size_t off = 0;
      while (off < data.size()) {
        long n = write(s, data.data() + off, data.size() - off);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      sent = off == data.size();
    }
    close(s);
  }
  server.join();
  close(ls);
  return sent && got == data;
}

}  // namespace tessolink::awgdevice::testns
