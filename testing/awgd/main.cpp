// awgd: runs one userspace AmneziaWG device on a named TUN interface and serves the
// standard configuration socket, so that `wg` can configure and read it.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "awgdevice/awgdevice.h"
#include "awgdevice/uapi.h"

namespace {

// Turns the command line into an interface name, an MTU and key=value configuration text, then
// builds the device in stages: block signals, create the TUN, wrap it in a device, configure it,
// bring it up, open the socket. A failure at any of the checked stages prints one message and ends
// with status 1. After start-up the main thread just sleeps in poll on two descriptors, one for
// signals and one for the device closing, and the one that wakes it decides the exit status.
constexpr const char* kUsage =
    "usage: awgd [options] <interface>\n"
    "\n"
    "Runs a userspace AmneziaWG device on a new TUN interface until SIGINT or SIGTERM,\n"
    "or until the interface disappears. Configure it with `wg set` / `wg setconf` through\n"
    "<socket-dir>/<interface>.sock; read it with `wg show` / `wg showconf`.\n"
    "\n"
    "options:\n"
    "  --mtu N            interface MTU (default 1420)\n"
    "  --config FILE      configuration text (key=value lines: private_key, listen_port,\n"
    "                     jc, ..., public_key, endpoint, allowed_ip, ...) applied at start\n"
    "  --jc N --jmin N --jmax N --s1 N --s2 N --h1 N --h2 N --h3 N --h4 N\n"
    "                     AmneziaWG parameters (wg does not know these keys)\n"
    "  --listen-port N    UDP port (default: chosen by the system)\n"
    "  --socket-dir DIR   directory of the configuration socket (default /var/run/wireguard)\n"
    "  -h, --help         this text\n"
    "\n"
    "exit status: 0 after a signal, 1 on a start-up error, 2 when the device closed by itself\n";

// Binary mode keeps the bytes as they are. A failed open returns false and leaves *out alone; an
// empty file succeeds with an empty string, which main later skips.
bool ReadFile(const std::string& path, std::string* out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  std::ostringstream ss;
  ss << f.rdbuf();
  *out = ss.str();
  return true;
}

// Accepts one or more ASCII digits and nothing else, so "", "-1", "+5" and "14x" are all refused
// before atoi sees them.
bool IsDecimal(const char* s) {
  if (!*s) return false;
  for (; *s; ++s)
    if (*s < '0' || *s > '9') return false;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tessolink::awgdevice;
  std::string iface, config_file, socket_dir = kDefaultSocketDir, extra;
  int mtu = 1420;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Captures i by reference and advances it, so the option loop steps over the value. The next
    // argument is taken as it is, even if it starts with a dash.
    auto value = [&](const char* name) -> const char* {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "awgd: %s needs a value\n", name);
        std::exit(1);
      }
      return argv[++i];
    };
    if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a == "--mtu") {
      const char* v = value("--mtu");
      if (!IsDecimal(v)) {
        std::fprintf(stderr, "awgd: invalid --mtu %s\n", v);
        return 1;
      }
      mtu = std::atoi(v);
    } else if (a == "--config") {
      config_file = value("--config");
    } else if (a == "--socket-dir") {
      socket_dir = value("--socket-dir");
    } else if (a == "--listen-port") {
      extra += std::string("listen_port=") + value("--listen-port") + "\n";
    } else if (a == "--jc" || a == "--jmin" || a == "--jmax" || a == "--s1" || a == "--s2" || a == "--h1" ||
               a == "--h2" || a == "--h3" || a == "--h4") {
      // Dropping the two dashes yields the configuration key: "--jc 4" becomes the line "jc=4".
      // The values are not checked here; IpcSet reports a bad one.
      extra += a.substr(2) + "=" + value(a.c_str()) + "\n";
    } else if (!a.empty() && a[0] == '-') {
      std::fprintf(stderr, "awgd: unknown option %s\n%s", a.c_str(), kUsage);
      return 1;
    } else if (iface.empty()) {
      iface = a;
    } else {
      std::fprintf(stderr, "awgd: more than one interface given\n");
      return 1;
    }
  }
  if (iface.empty()) {
    std::fputs(kUsage, stderr);
    return 1;
  }
  std::string text;
  if (!config_file.empty() && !ReadFile(config_file, &text)) {
    std::fprintf(stderr, "awgd: cannot read %s: %s\n", config_file.c_str(), std::strerror(errno));
    return 1;
  }
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGINT);
  sigaddset(&mask, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &mask, nullptr);  // before any thread starts
  // A blocked signal stays pending instead of ending the process, which lets signalfd deliver it
  // as a readable descriptor for the poll below.
  int sfd = signalfd(-1, &mask, SFD_CLOEXEC);

  std::string err;
  auto tun = CreateTUN(iface, mtu, &err);
  if (!tun) {
    std::fprintf(stderr, "awgd: create tun: %s\n", err.c_str());
    return 1;
  }
  auto dev = NewDevice(std::move(tun), CreateDefaultBind(), DefaultLogger());
  // The file first, then the flags, so that a flag overrides the file.
  for (const std::string* t : {&text, &extra}) {
    // With neither file nor flags the device starts unconfigured and can be set up through the
    // socket.
    if (t->empty()) continue;
    err = dev->IpcSet(*t);
    if (!err.empty()) {
      std::fprintf(stderr, "awgd: configure device: %s\n", err.c_str());
      return 1;
    }
  }
  err = dev->Up();
  if (!err.empty()) {
    std::fprintf(stderr, "awgd: bring device up: %s\n", err.c_str());
    return 1;
  }
  auto server = UapiServer::Start(dev.get(), socket_dir, iface, &err);
  if (!server) {
    std::fprintf(stderr, "awgd: configuration socket: %s\n", err.c_str());
    return 1;
  }
  std::fprintf(stderr, "awgd: %s up, configuration socket %s\n", iface.c_str(), server->Path().c_str());
  pollfd p[2] = {{sfd, POLLIN, 0}, {dev->ClosedFd(), POLLIN, 0}};
  // A negative timeout waits without limit; an interrupted wait is simply started again.
  while (::poll(p, 2, -1) < 0 && errno == EINTR) {
  }
  // If both descriptors are ready at once, the signal wins and the status is 0.
  bool by_signal = p[0].revents != 0;
  // The server was given a bare pointer to the device, so it has to go before the device is
  // closed.
  server.reset();
  dev->Close();
  return by_signal ? 0 : 2;
}
