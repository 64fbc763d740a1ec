// hsflood: sends handshake initiations that pass mac1 (from a key the target does not
// know) to one address as fast as it can, or at a given rate, from several sockets; with
// --mac2 each socket first waits for the target's cookie reply and then sends only
// initiations carrying a valid cookie. With --random-sources the initiations leave a raw
// socket with a random source address (and port) from a range each, and --bad-mac1 makes
// them junk of an initiation's size and header. --probe sends a few valid initiations a
// second from a socket of its own and counts the cookie replies to them: the target
// answers with cookies only while it is under load. Prints what it sent. A load generator
// for scripts/bench-flood; plain WireGuard framing only.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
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
    "               [--random-sources A.B.C.D/LEN] [--bad-mac1] [--probe PER_SECOND]\n"
    "  PUBLIC_KEY is the target's, in base64 (as wg prints it). The rate is the total of all sockets\n"
    "  (default: as fast as they go). --random-sources (IPv4 targets, raw sockets, root) gives every\n"
    "  datagram a random source from the range; --bad-mac1 sends junk with an initiation's size and\n"
    "  header; --probe also sends that many valid initiations a second from a socket of its own and\n"
    "  counts the cookie replies. Prints sent=, seconds=, rate=, armed= (and probes=, cookies=) on exit.\n";

struct Options {
  Endpoint to;
  uint8_t key[32] = {};
  int sockets = 3;
  double seconds = 10;
  double rate = 0;
  bool mac2 = false;
  bool random_sources = false;
  uint32_t source_base = 0, source_mask = 0;  // host order: the range's first address, its host bits
  bool bad_mac1 = false;
  double probe = 0;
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
    } else if (a == "--random-sources") {
      std::string v = value();
      size_t slash = v.find('/');
      in_addr base{};
      int len = slash == std::string::npos ? -1 : std::atoi(v.c_str() + slash + 1);
      if (len < 1 || len > 32 || inet_pton(AF_INET, v.substr(0, slash).c_str(), &base) != 1)
        Usage("--random-sources wants A.B.C.D/LEN");
      o.source_mask = len == 32 ? 0 : (uint32_t(1) << (32 - len)) - 1;
      o.source_base = ntohl(base.s_addr) & ~o.source_mask;
      o.random_sources = true;
    } else if (a == "--bad-mac1") {
      o.bad_mac1 = true;
    } else if (a == "--probe") {
      o.probe = std::atof(value().c_str());
      if (o.probe <= 0) Usage("--probe wants a positive number");
    } else if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else {
      Usage(("unknown argument " + a).c_str());
    }
  }
  if (!have_to || !have_key) Usage("--to and --key are required");
  if (o.random_sources && (o.to.family != 4 || o.mac2)) Usage("--random-sources wants an IPv4 target and no --mac2");
  return o;
}

sockaddr_storage SockAddr(const Endpoint& to, socklen_t* len) {
  sockaddr_storage ss{};
  if (to.family == 4) {
    auto* s = reinterpret_cast<sockaddr_in*>(&ss);
    s->sin_family = AF_INET;
    s->sin_port = htons(to.port);
    std::memcpy(&s->sin_addr, to.addr, 4);
    *len = sizeof *s;
  } else {
    auto* s = reinterpret_cast<sockaddr_in6*>(&ss);
    s->sin6_family = AF_INET6;
    s->sin6_port = htons(to.port);
    std::memcpy(&s->sin6_addr, to.addr, 16);
    s->sin6_scope_id = to.scope_id;
    *len = sizeof *s;
  }
  return ss;
}

int Connect(const Endpoint& to) {
  socklen_t len;
  sockaddr_storage ss = SockAddr(to, &len);
  int fd = socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&ss), len) < 0) {
    std::perror("hsflood: socket");
    std::exit(1);
  }
  return fd;
}

// xorshift64*: fast enough to draw a source for every datagram.
struct Rng {
  uint64_t s;
  uint64_t Next() {
    s ^= s >> 12;
    s ^= s << 25;
    s ^= s >> 27;
    return s * 2685821657736338717ULL;
  }
};

// Datagrams of a raw socket: the IPv4 and UDP headers in front of the message (the kernel
// fills in the IP checksum; the UDP one is left out, as IPv4 allows).
constexpr size_t kRawHeaders = sizeof(iphdr) + sizeof(udphdr);

void RawHeaders(uint8_t* pkt, const Options& o, size_t msg_len) {
  auto* ip = reinterpret_cast<iphdr*>(pkt);
  *ip = {};
  ip->version = 4;
  ip->ihl = 5;
  ip->ttl = 64;
  ip->protocol = IPPROTO_UDP;
  ip->tot_len = htons(static_cast<uint16_t>(kRawHeaders + msg_len));
  std::memcpy(&ip->daddr, o.to.addr, 4);
  auto* udp = reinterpret_cast<udphdr*>(pkt + sizeof(iphdr));
  *udp = {};
  udp->dest = htons(o.to.port);
  udp->len = htons(static_cast<uint16_t>(sizeof(udphdr) + msg_len));
}

void RandomSource(uint8_t* pkt, const Options& o, Rng& rng) {
  uint64_t r = rng.Next();
  auto* ip = reinterpret_cast<iphdr*>(pkt);
  ip->saddr = htonl(o.source_base | (static_cast<uint32_t>(r) & o.source_mask));
  reinterpret_cast<udphdr*>(pkt + sizeof(iphdr))->source = htons(static_cast<uint16_t>(1024 + (r >> 32) % 60000));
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
  const std::vector<uint8_t> valid = initiation;
  if (o.bad_mac1) initiation[initiation::kMac1] ^= 1;
  std::atomic<uint64_t> sent{0}, probes{0}, cookies{0};
  std::atomic<int> armed{0};
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
  const double per_socket = o.rate / o.sockets;
  std::vector<std::thread> threads;
  for (int i = 0; i < o.sockets; ++i) {
    threads.emplace_back([&, i] {
      constexpr unsigned kBatch = 64;
      int fd;
      socklen_t to_len = 0;
      sockaddr_storage to = SockAddr(o.to, &to_len);
      size_t stride = initiation.size();
      std::vector<uint8_t> m;
      if (o.random_sources) {
        fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
        if (fd < 0) {
          std::perror("hsflood: raw socket");
          std::exit(1);
        }
        stride = kRawHeaders + initiation.size();
        m.resize(stride * kBatch);
        for (unsigned k = 0; k < kBatch; ++k) {
          RawHeaders(m.data() + k * stride, o, initiation.size());
          std::memcpy(m.data() + k * stride + kRawHeaders, initiation.data(), initiation.size());
        }
      } else {
        fd = Connect(o.to);
        m = initiation;
      }
      Rng rng{0x9e3779b97f4a7c15ULL * static_cast<uint64_t>(i + 1) ^
              static_cast<uint64_t>(Clock::now().time_since_epoch().count())};
      std::vector<mmsghdr> msgs(kBatch);
      std::vector<iovec> iov(kBatch);
      for (unsigned k = 0; k < kBatch; ++k) {
        iov[k] = o.random_sources ? iovec{m.data() + k * stride, stride} : iovec{m.data(), m.size()};
        msgs[k] = {};
        msgs[k].msg_hdr.msg_iov = &iov[k];
        msgs[k].msg_hdr.msg_iovlen = 1;
        if (o.random_sources) {
          msgs[k].msg_hdr.msg_name = &to;
          msgs[k].msg_hdr.msg_namelen = to_len;
        }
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
        if (o.random_sources)
          for (unsigned k = 0; k < count; ++k) RandomSource(m.data() + k * stride, o, rng);
        int r = sendmmsg(fd, msgs.data(), count, 0);
        if (r > 0) {
          mine += static_cast<uint64_t>(r);
          sent += static_cast<uint64_t>(r);
        }
      }
      close(fd);
    });
  }
  if (o.probe > 0) {
    // One valid initiation every 1/probe seconds from a socket of our own; a cookie reply
    // to it means the target was under load when it handled it.
    threads.emplace_back([&] {
      int fd = Connect(o.to);
      const auto every = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1 / o.probe));
      auto next = Clock::now();
      for (auto now = next; now < end; now = Clock::now()) {
        uint8_t reply[256];
        long n;
        while ((n = recv(fd, reply, sizeof reply, MSG_DONTWAIT)) > 0) {
          std::vector<uint8_t> m = valid;
          if (forge::ApplyCookieReply(reply, static_cast<size_t>(n), o.key, m)) ++cookies;
        }
        if (now >= next) {
          if (send(fd, valid.data(), valid.size(), 0) > 0) ++probes;
          next += every;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      close(fd);
    });
  }
  for (auto& t : threads) t.join();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("sent=%llu seconds=%.2f rate=%.0f armed=%d/%d", static_cast<unsigned long long>(sent.load()), secs,
              static_cast<double>(sent.load()) / secs, armed.load(), o.sockets);
  if (o.probe > 0)
    std::printf(" probes=%llu cookies=%llu", static_cast<unsigned long long>(probes.load()),
                static_cast<unsigned long long>(cookies.load()));
  std::printf("\n");
  return 0;
}
