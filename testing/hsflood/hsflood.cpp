// hsflood: sends handshake initiations that pass mac1 (from a key the target does not
// know) to one address as fast as it can, or at a given rate, from several sockets; with
// --mac2 each socket first waits for the target's cookie reply and then sends only
// initiations carrying a valid cookie. Prints what it sent. A load generator for
// scripts/bench-flood; plain WireGuard framing only.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "awgdevice/awgdevice.h"
#include "awgdevice/crypto.h"
#include "awgdevice/forge.h"

namespace {

using namespace tessolink::awgdevice;
using Clock = std::chrono::steady_clock;

constexpr const char* kUsage =
    "usage: hsflood --to ADDR:PORT --key PUBLIC_KEY [--sockets N] [--seconds S] [--rate PER_SECOND] [--mac2]\n"
    "  PUBLIC_KEY is the target's, in base64 (as wg prints it). The rate is the total of all sockets\n"
    "  (default: as fast as they go). Prints sent=, seconds=, rate=, armed= on exit.\n";

struct Options {
  Endpoint to;
  uint8_t key[32] = {};
  int sockets = 3;
  double seconds = 10;
  double rate = 0;
  bool mac2 = false;
};

[[noreturn]] void Usage(const char* why) {
  std::fprintf(stderr, "hsflood: %s\n%s", why, kUsage);
  std::exit(2);
}

Options Parse(int argc, char** argv) {
  Options o;
  bool have_to = false, have_key = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Usage((a + " needs a value").c_str());
      return argv[++i];
    };
    if (a == "--to") {
      if (!Endpoint::Parse(value(), &o.to)) Usage("--to wants ADDR:PORT");
      have_to = true;
    } else if (a == "--key") {
      std::string k = value();
      size_t n = 0;
      if (sodium_base642bin(o.key, sizeof o.key, k.c_str(), k.size(), nullptr, &n, nullptr,
                            sodium_base64_VARIANT_ORIGINAL) != 0 ||
          n != 32)
        Usage("--key wants a base64 public key");
      have_key = true;
    } else if (a == "--sockets") {
      o.sockets = std::atoi(value().c_str());
      if (o.sockets < 1 || o.sockets > 64) Usage("--sockets wants 1..64");
    } else if (a == "--seconds") {
      o.seconds = std::atof(value().c_str());
      if (o.seconds <= 0) Usage("--seconds wants a positive number");
    } else if (a == "--rate") {
      o.rate = std::atof(value().c_str());
      if (o.rate <= 0) Usage("--rate wants a positive number");
    } else if (a == "--mac2") {
      o.mac2 = true;
    } else if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else {
      Usage(("unknown argument " + a).c_str());
    }
  }
  if (!have_to || !have_key) Usage("--to and --key are required");
  return o;
}

int Connect(const Endpoint& to) {
  sockaddr_storage ss{};
  socklen_t len;
  if (to.family == 4) {
    auto* s = reinterpret_cast<sockaddr_in*>(&ss);
    s->sin_family = AF_INET;
    s->sin_port = htons(to.port);
    std::memcpy(&s->sin_addr, to.addr, 4);
    len = sizeof *s;
  } else {
    auto* s = reinterpret_cast<sockaddr_in6*>(&ss);
    s->sin6_family = AF_INET6;
    s->sin6_port = htons(to.port);
    std::memcpy(&s->sin6_addr, to.addr, 16);
    s->sin6_scope_id = to.scope_id;
    len = sizeof *s;
  }
  int fd = socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&ss), len) < 0) {
    std::perror("hsflood: socket");
    std::exit(1);
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  Options o = Parse(argc, argv);
  if (!crypto::Init()) {
    std::fprintf(stderr, "hsflood: crypto init failed\n");
    return 1;
  }
  uint8_t priv[32], pub[32];
  crypto::GeneratePrivate(priv);
  crypto::PublicKey(pub, priv);
  std::vector<uint8_t> initiation = forge::Initiation(priv, pub, o.key);
  if (initiation.empty()) {
    std::fprintf(stderr, "hsflood: unusable target key\n");
    return 1;
  }
  std::atomic<uint64_t> sent{0};
  std::atomic<int> armed{0};
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
  const double per_socket = o.rate / o.sockets;
  std::vector<std::thread> threads;
  for (int i = 0; i < o.sockets; ++i) {
    threads.emplace_back([&] {
      int fd = Connect(o.to);
      std::vector<uint8_t> m = initiation;
      constexpr unsigned kBatch = 64;
      std::vector<mmsghdr> msgs(kBatch);
      std::vector<iovec> iov(kBatch);
      for (unsigned k = 0; k < kBatch; ++k) {
        iov[k] = {m.data(), m.size()};
        msgs[k] = {};
        msgs[k].msg_hdr.msg_iov = &iov[k];
        msgs[k].msg_hdr.msg_iovlen = 1;
      }
      bool have_mac2 = !o.mac2;
      uint64_t mine = 0;
      for (auto now = Clock::now(); now < end; now = Clock::now()) {
        if (!have_mac2) {
          uint8_t reply[256];
          long n;
          while ((n = recv(fd, reply, sizeof reply, MSG_DONTWAIT)) > 0)
            if (forge::ApplyCookieReply(reply, static_cast<size_t>(n), o.key, m)) {
              have_mac2 = true;
              ++armed;
              break;
            }
        }
        unsigned count = kBatch;
        if (per_socket > 0) {
          double due = std::chrono::duration<double>(now - start).count() * per_socket - static_cast<double>(mine);
          if (due < 1) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            continue;
          }
          count = static_cast<unsigned>(std::min<double>(kBatch, due));
        }
        int r = sendmmsg(fd, msgs.data(), count, 0);
        if (r > 0) {
          mine += static_cast<uint64_t>(r);
          sent += static_cast<uint64_t>(r);
        }
      }
      close(fd);
    });
  }
  for (auto& t : threads) t.join();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("sent=%llu seconds=%.2f rate=%.0f armed=%d/%d\n", static_cast<unsigned long long>(sent.load()), secs,
              static_cast<double>(sent.load()) / secs, armed.load(), o.sockets);
  return 0;
}
