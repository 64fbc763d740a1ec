// The command line and the choice of mode; nothing here touches Qt.
#include "entry.h"

#include <cstdlib>

#include "base/strings.h"
#include "gui/appconfig/appconfig.h"

namespace tessolink::appentry {

namespace {
constexpr std::string_view kUsagePrefix = "usage error: ";

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
}  // namespace

// WrapAs keeps the sentinel's identity, so base::Is(err, ErrUsage) still matches, and WithText
// then fixes the visible text to exactly the prefix and the message.
base::Error usageErrText(std::string message) {
  return base::WithText(base::WrapAs(ErrUsage, base::New(message)), std::string(kUsagePrefix) + message);
}

std::string usageMessage(const base::Error& err) {
  std::string t = err.text();
  // An error without the prefix passes through unchanged.
  if (startsWith(t, kUsagePrefix)) t.erase(0, kUsagePrefix.size());
  return t;
}

base::Result<appOptions> parseArgs(const std::vector<std::string>& args) {
  appOptions o;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--socket" || a == "--screenshots") {
      // A following argument that starts with a dash is not taken as the value: "--socket --demo"
      // reports a missing value instead of using "--demo" as a path. An empty one is let through,
      // so the check after the loop can name it as empty. The "=" forms skip this test, so
      // "--socket=-x" gives "-x".
      if (i + 1 >= args.size() || (!args[i + 1].empty() && args[i + 1][0] == '-')) {
        return base::Unexpected(usageErr("{} needs a value", a));
      }
      const std::string& v = args[++i];
      if (a == "--socket") {
        o.socket = v;
        o.socketSet = true;
      } else {
        o.screenshots = v;
        o.screenshotsSet = true;
      }
    } else if (startsWith(a, "--socket=")) {
      // 9 is the length of "--socket=", as 14 is that of "--screenshots=" below. Later equals
      // signs stay in the value.
      o.socket = a.substr(9);
      o.socketSet = true;
    } else if (startsWith(a, "--screenshots=")) {
      o.screenshots = a.substr(14);
      o.screenshotsSet = true;
    } else if (a == "--demo") {
      o.demo = true;
    } else if (a == "--version") {
      o.version = true;
    } else if (a == "--selftest") {
      o.selftest = true;
    } else if (a == "--help" || a == "-h") {
      o.help = true;
    } else if (startsWith(a, "-")) {
      // Without an equals sign, find gives npos and substr keeps the whole flag; "--demo=1" is
      // reported as "--demo".
      return base::Unexpected(usageErr("unknown flag {}", a.substr(0, a.find('='))));
    } else {
      return base::Unexpected(usageErr("unexpected argument {}", base::Quote(a)));
    }
  }
  // These checks run once the loop has accepted the whole command line, and their order decides
  // which message wins.
  if (o.socketSet && o.socket.empty()) return base::Unexpected(usageErr("empty socket path"));
  if (o.screenshotsSet && o.screenshots.empty()) return base::Unexpected(usageErr("empty screenshots directory"));
  // The Set flags are tested, not the values, so naming the default socket explicitly still
  // conflicts with --demo.
  if (o.demo && o.socketSet) return base::Unexpected(usageErr("--demo and --socket are mutually exclusive"));
  if (o.screenshotsSet && o.selftest) {
    return base::Unexpected(usageErr("--screenshots and --selftest are mutually exclusive"));
  }
  if ((o.screenshotsSet || o.selftest) && o.socketSet) {
    return base::Unexpected(
        usageErr("--screenshots/--selftest and --socket are mutually exclusive (they never use the daemon)"));
  }
  if (o.version && (o.screenshotsSet || o.selftest)) {
    return base::Unexpected(usageErr("--version and --screenshots/--selftest are mutually exclusive"));
  }
  return o;
}

base::Error displayCheck() {
  const char* x = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  // A variable that is set but empty counts as unset.
  if ((x && *x) || (w && *w)) return {};
  return base::New(std::string(kNoDisplay));
}

int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, const drivers& d) {
  auto parsed = parseArgs(args);
  if (!parsed) {
    err << kProgram << ": " << usageMessage(parsed.error()) << "\n" << kUsage;
    err.flush();
    return 2;
  }
  const appOptions& o = *parsed;
  // Help wins over version, but a bad command line has already returned 2 above, even with --help
  // in it.
  if (o.help) {
    out << kUsage;
    out.flush();
    return 0;
  }
  if (o.version) {
    out << kProgram << " " << kVersion << "\n";
    out.flush();
    return 0;
  }

  const std::string version(kVersion);
  base::Error e;
  if (o.screenshotsSet) {
    // Headless: no display is needed, so none is looked for.
    auto paths = d.screenshots ? d.screenshots(o.screenshots, version)
                               : base::Result<std::vector<std::string>>(
                                     base::Unexpected(base::New("screenshots: not built")));
    if (paths) {
      for (const auto& p : *paths) out << p << "\n";
      out.flush();
      return 0;
    }
    e = paths.error();
  } else if (d.display && (e = d.display())) {
    // reported below
  } else if (o.selftest) {
    // A missing driver leaves e empty and the run ends with status 0.
    if (d.selftest) e = d.selftest();
  } else {
    gui::app::Config cfg;
    if (o.demo) {
      cfg.DemoMode = true;
      cfg.AppVersion = version;
    } else {
      cfg = gui::app::ProductionConfig(o.socket, version, gui::appconfig::DefaultPath());
    }
    if (d.gui) e = d.gui(std::move(cfg));
  }
  if (e) {
    err << kProgram << ": " << e.text() << "\n";
    err.flush();
    return 1;
  }
  return 0;
}

std::string durationText(std::chrono::steady_clock::duration d) {
  using namespace std::chrono;
  // The cast drops fractions of a millisecond, so 500 microseconds comes out as "0s".
  const auto ms = duration_cast<milliseconds>(d).count();
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  if (ms >= 1000) return fmt::format("{}s", static_cast<double>(ms) / 1000.0);
  return fmt::format("{}ms", ms);
}

OneShot::OneShot(std::chrono::steady_clock::duration limit, std::function<void()> fn) {
  // The deadline is fixed before the thread starts, so a slow thread start does not lengthen the
  // limit.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  thread_ = std::thread([this, deadline, fn = std::move(fn)] {
    {
      std::unique_lock lock(mu_);
      // The predicate covers a Stop that came before the wait began, and spurious wake-ups. False
      // means the deadline passed without a Stop.
      if (cv_.wait_until(lock, deadline, [this] { return stopped_; })) return;
    }
    // The lock is released here, so a Stop during fn can set its flag and go on to wait in join.
    fn();
  });
}

// Destroying a std::thread that is still joinable would terminate the program.
OneShot::~OneShot() { Stop(); }

void OneShot::Stop() {
  {
    std::scoped_lock lock(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
  // After the first join the thread is no longer joinable, which makes a repeated Stop harmless.
  // The id test lets fn itself call Stop, since a thread cannot join itself.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

}  // namespace tessolink::appentry
