#include "netcfg/netcfg.h"

#include <array>
#include <cctype>
#include <cstring>
#include <mutex>

#include "base/context.h"
#include "base/process.h"
#include "base/strings.h"

namespace tessolink::netcfg {

namespace {

using Args = std::vector<std::string>;

std::string commandLine(const std::string& program, const Args& args) {
  std::string s = program;
  for (const auto& a : args) {
    s += ' ';
    s += a;
  }
  return s;
}

std::string signalName(int sig) {
  const char* s = strsignal(sig);
  return s ? base::ToLower(s) : fmt::format("signal {}", sig);
}

// The family arguments of ip for an address of this kind.
Args ipFamily(const base::Addr& a) { return a.is6() ? Args{"-6"} : Args{}; }

Args concat(Args a, const Args& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The undo record of one Apply.
struct undoState {
  std::mutex mu;  // the once-guard: held while the first call runs, so a concurrent call waits for it
  bool done = false;
  base::Error result;
  std::vector<Args> routeDels;  // route deletions, in the order the routes were added
  std::shared_ptr<Runner> runner;
  Config cfg;

  base::Error run() {
    std::scoped_lock lock(mu);
    if (done) return result;
    done = true;
    std::vector<base::Error> kept;
    for (const auto& del : routeDels)
      if (auto out = runner->Run("ip", del); out.err) kept.push_back(out.err);
    // The tunnel device normally takes the interface with it before we get here.
    if (auto out = runner->Run("ip", {"link", "del", cfg.Iface});
        out.err && out.err.text().find("Cannot find device") == std::string::npos)
      kept.push_back(out.err);
    if (kept.size() == 1) {
      result = kept[0];
    } else if (!kept.empty()) {
      std::string text;
      for (size_t i = 0; i < kept.size(); ++i) {
        if (i) text += '\n';
        text += kept[i].text();
      }
      result = base::New(std::move(text));
    }
    return result;
  }
};

}  // namespace

RunOutput execRunner::Run(const std::string& program, const std::vector<std::string>& args) {
  Args argv = concat({program}, args);
  auto res = base::RunProcess(base::Context::Background(), argv);
  RunOutput out;
  base::Error failure;
  if (!res) {
    failure = res.error();
  } else {
    out.output = std::move(res->output);
    if (res->termSignal != 0)
      failure = base::New("signal: " + signalName(res->termSignal));
    else if (res->exitCode != 0)
      failure = base::Errorf("exit status {}", res->exitCode);
  }
  if (!failure) return out;
  out.err = base::Wrap(failure, commandLine(program, args));
  if (auto trimmed = base::TrimSpace(out.output); !trimmed.empty())
    out.err = base::WithText(out.err, out.err.text() + ": " + std::string(trimmed));
  return out;
}

std::vector<base::Prefix> splitDefault(const base::Prefix& p) {
  if (!p.valid() || p.bits() != 0) return {p.Masked()};
  if (p.addr().is4())
    return {base::Prefix(base::Addr::V4({0, 0, 0, 0}), 1), base::Prefix(base::Addr::V4({128, 0, 0, 0}), 1)};
  std::array<uint8_t, 16> hi{};
  hi[0] = 0x80;
  return {base::Prefix(base::Addr::V6({}), 1), base::Prefix(base::Addr::V6(hi), 1)};
}

base::Result<RouteGet> ParseRouteGet(std::string_view output) {
  std::string_view line = base::TrimSpace(output);
  if (auto nl = line.find('\n'); nl != std::string_view::npos) line = line.substr(0, nl);

  std::vector<std::string_view> fields;
  for (size_t i = 0; i < line.size();) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    size_t start = i;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }

  RouteGet r;
  bool haveDev = false;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (fields[i] == "dev") {
      if (i + 1 >= fields.size()) return base::Unexpected(base::New("ip route get: missing device after dev"));
      r.Dev = std::string(fields[++i]);
      haveDev = true;
    } else if (fields[i] == "via") {
      size_t j = i + 1;
      if (j < fields.size() && (fields[j] == "inet" || fields[j] == "inet6")) ++j;
      if (j >= fields.size()) return base::Unexpected(base::New("ip route get: missing gateway after via"));
      auto gw = base::ParseAddr(fields[j]);
      if (!gw) return base::Unexpected(base::Errorf("ip route get: bad gateway {}", base::Quote(fields[j])));
      r.Gateway = *gw;
      i = j;
    }
  }
  if (!haveDev) return base::Unexpected(base::Errorf("ip route get: no device in {}", base::Quote(line)));
  return r;
}

base::Result<UndoFunc> Apply(std::shared_ptr<Runner> runner, Config cfg) {
  if (cfg.Iface.empty()) return base::Unexpected(base::New("netcfg: empty interface name"));
  if (!cfg.Address.valid()) return base::Unexpected(base::New("netcfg: invalid tunnel address"));
  if (cfg.MTU < 0) return base::Unexpected(base::Errorf("netcfg: invalid MTU {}", cfg.MTU));
  if (cfg.MTU == 0) cfg.MTU = kDefaultMTU;
  if (!cfg.Logf) cfg.Logf = base::StdLog();

  auto st = std::make_shared<undoState>();
  st->runner = runner;
  st->cfg = cfg;
  const std::string& iface = cfg.Iface;

  auto fail = [&](base::Error err) -> base::Result<UndoFunc> {
    if (base::Error cleanup = st->run())
      err = base::WithText(err, err.text() + " (cleanup: " + cleanup.text() + ")");
    return base::Unexpected(err);
  };

  // Every value below reaches ip as its own argument and is printed from a parsed address or prefix, so
  // it is a literal (digits, hex, dots, colons, slash) and can never be read as an option.
  if (auto out = runner->Run("ip", {"addr", "add", cfg.Address.ToString(), "dev", iface}); out.err)
    return fail(out.err);
  if (auto out = runner->Run("ip", {"link", "set", iface, "up", "mtu", std::to_string(cfg.MTU)}); out.err)
    return fail(out.err);

  std::vector<base::Addr> seen;
  for (const auto& endpoint : cfg.Endpoints) {
    base::Addr ep = endpoint.Unmap();
    if (!ep.valid()) continue;
    bool dup = false;
    for (const auto& s : seen) dup = dup || s == ep;
    if (dup) continue;
    seen.push_back(ep);

    Args fam = ipFamily(ep);
    auto q = runner->Run("ip", concat(fam, {"route", "get", ep.ToString()}));
    if (q.err) return fail(q.err);
    auto route = ParseRouteGet(q.output);
    if (!route) return fail(base::Wrapf(route.error(), "endpoint {}", ep.ToString()));

    base::Addr host = ep.is4() ? base::Addr::V4(ep.As4()) : base::Addr::V6(ep.As16());
    Args tail = {base::Prefix(host, host.BitLen()).ToString()};
    if (route->Gateway.valid()) {
      tail.push_back("via");
      // An IPv4 destination reached through an IPv6 next hop (or the reverse) needs the family named,
      // else ip reads the gateway as one of the destination's family and refuses it.
      if (route->Gateway.is6() != host.is6()) tail.push_back(route->Gateway.is6() ? "inet6" : "inet");
      tail.push_back(route->Gateway.ToString());
    }
    tail.push_back("dev");
    tail.push_back(route->Dev);

    if (auto out = runner->Run("ip", concat(concat(fam, {"route", "replace"}), tail)); out.err) return fail(out.err);
    st->routeDels.push_back(concat(concat(fam, {"route", "del"}), tail));
  }

  // The tunnel routes go away with the interface, so they are not recorded. The address's own network
  // is routed into the interface by the kernel as soon as the address is there; adding that route again
  // would be refused ("File exists") and fail the whole start of a configuration that lists it.
  const base::Prefix own = cfg.Address.Masked();
  const bool ownRouted = own.bits() < own.addr().BitLen();
  for (const auto& allowed : cfg.Allowed) {
    for (const auto& p : splitDefault(allowed)) {
      if (ownRouted && p == own) continue;
      if (auto out = runner->Run("ip", concat(ipFamily(p.addr()), {"route", "add", p.ToString(), "dev", iface}));
          out.err)
        return fail(out.err);
    }
  }

  // DNS is best effort: the tunnel works without it, and the link's settings vanish with the interface.
  if (!cfg.DNS.empty()) {
    Args dns = {"dns", iface};
    for (const auto& a : cfg.DNS) dns.push_back(a.ToString());
    if (auto out = runner->Run("resolvectl", dns); out.err) {
      cfg.Logf(fmt::format("netcfg: setting DNS on {} failed (continuing without tunnel DNS): {}", iface, out.err));
    } else if (auto out2 = runner->Run("resolvectl", {"domain", iface, "~."}); out2.err) {
      cfg.Logf(fmt::format("netcfg: setting DNS routing domain on {} failed: {}", iface, out2.err));
    }
  }

  return UndoFunc([st] { return st->run(); });
}

base::Error RemoveStale(Runner& runner, const std::string& iface) {
  if (runner.Run("ip", {"link", "show", iface}).err) return {};
  auto out = runner.Run("ip", {"link", "del", iface});
  if (!out.err || out.err.text().find("Cannot find device") != std::string::npos) return {};
  return base::Wrapf(out.err, "remove stale interface {}", iface);
}

}  // namespace tessolink::netcfg
