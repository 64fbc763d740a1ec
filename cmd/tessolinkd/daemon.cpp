#include "daemon.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <iostream>
#include <mutex>
#include <thread>

#include "api/api.h"
#include "api/url.h"
#include "base/context.h"
#include "base/log.h"
#include "flags.h"
#include "keys/keys.h"
#include "manager/manager.h"
#include "netcfg/netcfg.h"
#include "proto/codec.h"
#include "statedir/statedir.h"
#include "tunnel/tunnel.h"
#include "users/users.h"
#include "vpnconfig/lookup.h"

namespace tessolink::daemon {

// The forwarders add no checks or locking of their own and return the service's errors and results
// unchanged; Status is the exception. ImportConfig is the one call that carries no uid.
base::Error handlerAdapter::ChangePassword(int64_t uid, const std::string& o, const std::string& n) {
  return svc_.ChangePassword(uid, o, n);
}
base::Error handlerAdapter::Connect(int64_t uid) { return svc_.Connect(uid); }
base::Result<proto::ContentPage> handlerAdapter::Content(int64_t uid, int64_t page) { return svc_.Content(uid, page); }
base::Error handlerAdapter::Down(int64_t uid) { return svc_.Down(uid); }
base::Error handlerAdapter::ImportConfig(std::string_view data) { return svc_.ImportConfig(data); }
base::Result<proto::LoginOutcome> handlerAdapter::Login(int64_t uid, const std::string& domain,
                                                        const std::string& username, const std::string& password) {
  return svc_.Login(uid, domain, username, password);
}
base::Result<proto::LoginOutcome> handlerAdapter::LoginSSO(int64_t uid, const std::string& domain,
                                                           const std::string& provider, const std::string& idToken) {
  return svc_.LoginSSO(uid, domain, provider, idToken);
}
base::Error handlerAdapter::Logout(int64_t uid) { return svc_.Logout(uid); }
base::Result<proto::NotificationPage> handlerAdapter::Notifications(int64_t uid, int64_t page) {
  return svc_.Notifications(uid, page);
}
base::Result<proto::ProfileData> handlerAdapter::Profile(int64_t uid) { return svc_.Profile(uid); }
proto::SessionInfo handlerAdapter::Session(int64_t uid) { return svc_.Session(uid); }
// Works on its own View: Reduce runs first, then a missing gateway list becomes an empty one, so
// the caller gets a list in every case.
ctl::StatusView handlerAdapter::Status(int64_t uid) {
  service::View v = svc_.Status(uid);
  proto::Reduce(v);
  if (!v.gateways) v.gateways = std::vector<proto::Gateway>{};
  return v;
}
base::Error handlerAdapter::Up(int64_t uid) { return svc_.Up(uid); }
base::Result<std::vector<proto::Daily>> handlerAdapter::Usage(int64_t uid) { return svc_.Usage(uid); }

// An address that does not parse, or that has no password, comes back as it was. The fixed
// five-letter mask does not show the length of the real password.
std::string maskProxy(const std::string& proxy) {
  auto u = api::url::Parse(proxy);
  if (!u || !u->user || !u->user->passwordSet) return proxy;
  u->user->password = "xxxxx";
  return u->String();
}

// Scans argv by itself and accepts the same four spellings as parseFlags: one or two dashes, with
// "=value" or the next argument. The text is changed in place and keeps its length, so a user part
// of bob:abc@ becomes bob:xxx@.
void hideProxyPassword(int argc, char** argv) {
  bool nextIsProxy = false;
  for (int i = 1; i < argc; ++i) {
    char* a = argv[i];
    char* value = nullptr;
    // Tested before anything else because the argument after a bare -proxy is its value whatever
    // it looks like, even "--"; parseFlags takes it the same way.
    if (nextIsProxy) {
      value = a;
      nextIsProxy = false;
    } else if (!std::strcmp(a, "-proxy") || !std::strcmp(a, "--proxy")) {
      nextIsProxy = true;
      continue;
    } else if (!std::strncmp(a, "-proxy=", 7)) {
      value = a + 7;
    } else if (!std::strncmp(a, "--proxy=", 8)) {
      value = a + 8;
    } else if (!std::strcmp(a, "--")) {
      break;
    }
    if (!value) continue;
    char* scheme = std::strstr(value, "://");
    if (!scheme) continue;
    char* user = scheme + 3;
    char* at = std::strchr(user, '@');
    if (!at) continue;
    // The search ends at the '@', so the colon before a port number is not mistaken for the start
    // of a password.
    char* colon = static_cast<char*>(std::memchr(user, ':', static_cast<size_t>(at - user)));
    if (!colon) continue;
    for (char* p = colon + 1; p < at; ++p) *p = 'x';
  }
}

namespace {

// The write end of the signal queue's pipe, for the handler.
std::atomic<int> g_sigWrite{-1};

void onSignal(int sig) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  [[maybe_unused]] auto n = ::write(g_sigWrite.load(), &b, 1);
  errno = saved;
}

const char* signalName(int sig) { return sig == SIGINT ? "interrupt" : sig == SIGTERM ? "terminated" : "signal"; }

std::string hostName() {
  // The zeroed buffer and the size less one keep a final zero byte even when a long name is cut
  // off.
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "linux";
  return buf;
}

}  // namespace

base::Result<std::unique_ptr<SignalQueue>> SignalQueue::Install() {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return base::Unexpected(base::Errno("pipe"));
  // The handler must never block; a full pipe drops the signal, and the shutdown needs only two.
  fcntl(p[1], F_SETFL, O_NONBLOCK);
  std::unique_ptr<SignalQueue> q(new SignalQueue(p[0], p[1]));
  g_sigWrite = p[1];
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  return q;
}

SignalQueue::~SignalQueue() {
  Ignore();
  g_sigWrite = -1;
  ::close(read_);
  ::close(write_);
}

int SignalQueue::Next() {
  unsigned char b;
  while (true) {
    // Wait in poll, then read what is there. Under the thread sanitizer a handler whose signal comes
    // while its thread sits in read() runs only once read returns, which only the handler could
    // bring about; in poll it runs at once.
    pollfd pf{read_, POLLIN, 0};
    if (::poll(&pf, 1, -1) < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    ssize_t n = ::read(read_, &b, 1);
    if (n < 0 && errno == EINTR) continue;
    return n == 1 ? b : -1;
  }
}

void SignalQueue::Post(int note) {
  unsigned char b = static_cast<unsigned char>(note);
  [[maybe_unused]] auto n = ::write(write_, &b, 1);
}

void SignalQueue::Ignore() {
  signal(SIGINT, SIG_IGN);
  signal(SIGTERM, SIG_IGN);
}

int Run(const RunDeps& d, SignalQueue& signals) {
  std::thread server([&] {
    if (base::Error e = d.Serve()) base::Logf("control server stopped: {}", e.text());
    signals.Post(SignalQueue::kServerEnded);
  });
  std::thread restore([&] {
    if (base::Error e = d.Restore())
      base::Logf("restore failed: {}", e.text());
    else
      base::Logf("restore complete");
  });

  // Whatever comes first, a signal or the server's end. A signal leaves the queue only when it is
  // taken, so the watcher below counts exactly the signals that follow the start of the shutdown.
  int first = signals.Next();
  int status = 0;
  if (first != SignalQueue::kServerEnded) {
    base::Logf("received {}, shutting down", signalName(first));
  } else {
    base::Logf("control server exited unexpectedly, shutting down");
    status = 1;
  }

  // A further signal while the shutdown waits for the server or the restore ends the process at once
  // (a restore stuck on a slow server would otherwise hold it forever); the service is not closed then.
  // Once the close has begun it runs to its end instead, so the tunnel's routes and DNS are undone: the
  // signal is only logged. The lock makes the watcher's choice and the start of the close one or the
  // other, never both.
  std::mutex phaseMu;
  bool closing = false;
  std::thread watcher([&] {
    int got;
    while ((got = signals.Next()) == SignalQueue::kServerEnded) {
    }
    if (got <= 0) return;  // woken at the end of a shutdown that was not forced
    std::scoped_lock lock(phaseMu);
    base::Logf("second signal, forcing exit");
    if (closing) return;
    std::cerr.flush();
    _exit(1);
  });

  d.CancelAPI();
  d.CloseListener();
  server.join();
  restore.join();
  {
    std::scoped_lock lock(phaseMu);
    closing = true;
  }
  d.CloseService();
  d.RemoveSocket();
  base::Logf("shutdown complete");
  signals.Ignore();
  signals.Post(SignalQueue::kWake);
  watcher.join();
  return status;
}

int Main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  options opts;
  ParseOutcome po = parseFlags(args, opts);
  if (po.kind == ParseOutcome::kHelp) {
    std::cerr << po.out;
    return 0;
  }
  if (po.kind == ParseOutcome::kUsageError) {
    std::cerr << po.out;
    return 2;
  }
  hideProxyPassword(argc, argv);
  if (opts.showVersion) {
    std::cout << "tessolinkd " << kVersion << "\n";
    return 0;
  }

  base::SetLogPrefix("tessolinkd: ");
  base::LogFunc logf = base::StdLog();

  if (geteuid() != 0) {
    std::cerr << "tessolinkd: must be run as root\n";
    return 1;
  }
  // Every file and directory the daemon makes gets its mode set on purpose; a permissive umask must
  // not open the control socket to everyone between its bind and its chmod.
  ::umask(077);
  // A request line or a server reply can take up to a few MiB for a moment. With a fixed threshold
  // such blocks come from and go back to the system at once, instead of staying in the per-thread
  // arenas after a burst of large requests (the dynamic threshold rises past them).
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);

  if (base::Error e = statedir::prepareState(opts.stateDir, logf)) {
    base::Logf("state dir: {}", e.text());
    return 1;
  }
  auto machineID = users::MachineID("/etc/machine-id");
  if (!machineID) {
    base::Logf("cannot read /etc/machine-id (needed for the device identity): {}", machineID.error().text());
    return 1;
  }
  std::string host = hostName();
  auto rootDir = users::Ensure(opts.stateDir, 0);
  if (!rootDir) {
    base::Logf("state dir: {}", rootDir.error().text());
    return 1;
  }
  if (auto k = keys::LoadOrCreate(*rootDir); !k) {
    base::Logf("device key: {}", k.error().text());
    return 1;
  }
  base::Logf("starting {} (state dir {}, iface {})", kVersion, opts.stateDir, opts.iface);
  if (opts.insecureHTTP)
    base::Logf("WARNING: --allow-insecure-http is set; http:// backends are accepted (development only)");
  std::string proxy;
  if (!opts.proxy.empty()) {
    proxy = *api::ParseProxy(opts.proxy);
    base::Logf("backend requests go through the proxy given with --proxy ({})", maskProxy(proxy));
  }

  auto [lookupCtx, cancelLookups] = base::WithCancel(base::Context::Background());
  auto runner = std::make_shared<netcfg::execRunner>();
  manager::Deps md;
  md.Store = store::Store{*rootDir};
  md.Keys = [dir = *rootDir](keys::Pair& out) -> base::Error {
    auto p = keys::LoadOrCreate(dir);
    if (!p) return p.error();
    out = std::move(*p);
    return {};
  };
  md.NewTunnel = [iface = opts.iface] { return tunnel::NewLinuxTunnel(iface); };
  md.ApplyNet = [runner](netcfg::Config c) { return netcfg::Apply(runner, std::move(c)); };
  md.RemoveStale = [runner, iface = opts.iface] { return netcfg::RemoveStale(*runner, iface); };
  md.Iface = opts.iface;
  md.Lookup = vpnconfig::SystemLookup(lookupCtx);
  md.Logf = logf;
  auto mgr = std::make_shared<manager::Manager>(std::move(md));

  std::string osName = osPrettyName("/etc/os-release");

  service::Deps sd;
  sd.Root = opts.stateDir;
  sd.Manager = service::WrapManager(mgr);
  sd.NewAPI = [proxy](const std::string& baseURL) { return service::WrapClient(api::NewWithProxy(baseURL, proxy)); };
  sd.AllowInsecureHTTP = opts.insecureHTTP;
  sd.MachineID = *machineID;
  sd.HostName = host;
  sd.OSName = osName;
  sd.Logf = logf;
  auto svc = std::make_unique<service::Service>(std::move(sd));

  auto listener = ctl::Listen(opts.socket, opts.group);
  if (!listener) {
    base::Logf("listen: {}", listener.error().text());
    svc->Close();
    return 1;
  }
  base::Logf("listening on {}", opts.socket);

  auto signals = SignalQueue::Install();
  if (!signals) {
    base::Logf("signal queue: {}", signals.error().text());
    svc->Close();
    return 1;
  }

  handlerAdapter handler(*svc);
  RunDeps run;
  run.Serve = [&] { return ctl::Serve(**listener, handler); };
  run.Restore = [&] { return svc->Restore(); };
  run.CancelAPI = [&] {
    svc->CancelAPI();
    cancelLookups();
  };
  run.CloseListener = [&] { (*listener)->Close(); };
  run.CloseService = [&] { svc->Close(); };
  run.RemoveSocket = [&] { ::unlink(opts.socket.c_str()); };
  return Run(run, **signals);
}

}  // namespace tessolink::daemon
