// tl-mgmt-server: the management-server double used by the client's tests, the whole-system
// tests and the demo. See README.md for the command line, the scenario and the control interface.

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "ca.h"
#include "server.h"

namespace {

constexpr const char* kUsage = R"(usage:
  tl-mgmt-server --make-ca DIR [--host NAME]...
      Write a throw-away CA (DIR/ca.pem, DIR/ca.key) and a server certificate signed by it
      (DIR/server.pem, DIR/server.key) for 127.0.0.1, ::1, localhost and every --host, then exit.

  tl-mgmt-server [--listen [SCHEME://]HOST:PORT]... [--tls-dir DIR | --cert FILE --key FILE]
                 [--scenario FILE] [--gateway-set FIELD=VALUE]... [--gateway-socket NAME=PATH]...
                 [--port-file FILE] [--quiet]
      Serve the management-server endpoints until SIGINT or SIGTERM.
      --listen       SCHEME is https (default), http or stall (accepts TCP, never answers);
                     PORT 0 lets the system choose. Repeatable; default https://127.0.0.1:0.
      --tls-dir DIR  use DIR/server.pem and DIR/server.key (as written by --make-ca).
      --cert, --key  certificate chain and private key files in PEM.
      --scenario     the JSON scenario (users, gateway replies, pages); none: no users.
      --gateway-set  override a field of every user's gateway reply at every (re)load:
                     server_name, server_public_key, server_uri, allowed_ips (every gateway),
                     device_internal_ip, DNS, or awg.KEY (VALUE read as JSON when it parses).
      --gateway-socket the gateway whose server_name is NAME is configured through the WireGuard
                     configuration socket PATH: every gateway request adds its device key there
                     as a peer (allowed IP: the reply's device_internal_ip), replacing the key
                     handed there before for the same user and device. Repeatable.
      --port-file    after binding, write the bound ports there, one line per --listen in order.
      --quiet        no log line per request on stderr.
      Each bound listener is printed on stdout as "listening URL".
)";

// Returns 2, so a caller can tell a bad command line from a failure while making the CA or
// starting the server, which exits with 1.
int usageError(const std::string& msg) {
  std::fprintf(stderr, "tl-mgmt-server: %s\n\n%s", msg.c_str(), kUsage);
  return 2;
}

// Returns false when the temporary file cannot be opened or written, or cannot be renamed. An
// existing file at path is replaced.
bool writePortFile(const std::string& path, const std::vector<int>& ports) {
  std::string tmp = path + ".tmp";
  {
    // The inner block closes the stream before the rename below.
    std::ofstream out(tmp, std::ios::trunc);
    for (int p : ports) out << p << '\n';
    // A failed open leaves the stream in a failed state, so this one check covers opening as well
    // as writing.
    if (!out.flush()) return false;
  }
  // Renamed into place so that a reader never sees a half-written file.
  return std::rename(tmp.c_str(), path.c_str()) == 0;
}

}  // namespace

// The plain-HTTP connection drop scans descriptors that other workers may be closing; see
// shutdownConnection. Only read by thread-sanitizer builds.
extern "C" const char* __tsan_default_suppressions() { return "race:*shutdownConnection*\n"; }

int main(int argc, char** argv) {
  using namespace tessolink::mgmtserver;
  Options opts;
  std::string makeCA, tlsDir, portFile;
  std::vector<std::string> hosts;
  std::vector<std::string> args(argv + 1, argv + argc);
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= args.size()) return false;
      out = args[++i];
      return true;
    };
    std::string v;
    if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a == "--quiet") {
      opts.quiet = true;
    } else if (a == "--make-ca" || a == "--host" || a == "--listen" || a == "--tls-dir" || a == "--cert" ||
               a == "--key" || a == "--scenario" || a == "--gateway-set" || a == "--gateway-socket" ||
               a == "--port-file") {
      if (!value(v)) return usageError(a + " needs a value");
      if (a == "--make-ca") makeCA = v;
      else if (a == "--host") hosts.push_back(v);
      else if (a == "--tls-dir") tlsDir = v;
      else if (a == "--cert") opts.certFile = v;
      else if (a == "--key") opts.keyFile = v;
      else if (a == "--scenario") opts.scenarioFile = v;
      else if (a == "--port-file") portFile = v;
      else if (a == "--listen") {
        ListenSpec spec;
        std::string err;
        if (!ParseListen(v, spec, err)) return usageError(err);
        opts.listens.push_back(spec);
      } else if (a == "--gateway-socket") {
        auto eq = v.find('=');
        if (eq == std::string::npos || eq == 0 || eq + 1 == v.size())
          return usageError("--gateway-socket wants NAME=PATH");
        opts.gatewaySockets.emplace_back(v.substr(0, eq), v.substr(eq + 1));
      } else {
        auto eq = v.find('=');
        if (eq == std::string::npos || eq == 0) return usageError("--gateway-set wants FIELD=VALUE");
        opts.gatewaySets.emplace_back(v.substr(0, eq), v.substr(eq + 1));
      }
    } else {
      return usageError(fmt::format("unknown argument {}", a));
    }
  }

  if (!makeCA.empty()) {
    if (std::string err = MakeCA(makeCA, hosts); !err.empty()) {
      std::fprintf(stderr, "tl-mgmt-server: make CA: %s\n", err.c_str());
      return 1;
    }
    return 0;
  }
  if (!hosts.empty()) return usageError("--host only goes with --make-ca");
  if (!tlsDir.empty()) {
    if (!opts.certFile.empty() || !opts.keyFile.empty()) return usageError("give --tls-dir or --cert/--key");
    opts.certFile = tlsDir + "/server.pem";
    opts.keyFile = tlsDir + "/server.key";
  }
  if (opts.listens.empty()) opts.listens.push_back(ListenSpec{"https", "127.0.0.1", 0});

  // Signals are taken by sigwait below, so every thread must have them blocked.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  // A client that goes away mid-reply must not end the server.
  signal(SIGPIPE, SIG_IGN);

  Server server(opts);
  if (std::string err = server.Start(); !err.empty()) {
    std::fprintf(stderr, "tl-mgmt-server: %s\n", err.c_str());
    return 1;
  }
  for (const auto& url : server.URLs()) std::printf("listening %s\n", url.c_str());
  std::fflush(stdout);
  if (!portFile.empty() && !writePortFile(portFile, server.Ports())) {
    std::fprintf(stderr, "tl-mgmt-server: cannot write %s\n", portFile.c_str());
    return 1;
  }
  std::thread waiter([&] {
    int sig = 0;
    sigwait(&sigs, &sig);
    server.Stop();
  });
  server.Run();
  waiter.join();
  return 0;
}
