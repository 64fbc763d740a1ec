#pragma once
// The entry of tessolink-app: the command line, help and version, and the choice of one mode (the
// screenshots, the self-test or the window). run takes the modes as drivers so that tests can drive
// it with substitutes; the real ones need Qt and a display.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <QApplication>
#include <fmt/format.h>
#include <optional>

#include "base/error.h"
#include "base/result.h"
#include "gui/app/app.h"

class QCoreApplication;

namespace tessolink::appentry {

inline constexpr std::string_view kVersion = "0.1.0";
inline constexpr std::string_view kDefaultSocket = "/run/tessolink/ctl.sock";
inline constexpr std::string_view kProgram = "tessolink-app";
// The application identifier given to the toolkit (the window's application id on Wayland).
inline constexpr std::string_view kAppID = "com.quorvane.tessolink.linux";

inline constexpr std::string_view kUsage =
    "usage: tessolink-app [--socket PATH | --demo] [--screenshots DIR | --selftest | --version]\n"
    "\n"
    "  --socket PATH       the daemon's control socket (default /run/tessolink/ctl.sock)\n"
    "  --demo              run on the built-in demo backend (no daemon, nothing saved)\n"
    "  --screenshots DIR   render every screen to DIR as PNG files without a display, then exit\n"
    "  --selftest          open the demo window for 2 seconds, check it rendered, exit\n"
    "  --version           print the version and exit\n"
    "  --help              show this help\n"
    "\n"
    "exit codes: 0 success, 1 error, 2 usage error\n";

inline constexpr std::string_view kNoDisplay = "no display found (neither DISPLAY nor WAYLAND_DISPLAY is set)";

// Every argument error is this sentinel around its message: "usage error: <message>".
inline const base::Error ErrUsage = base::Sentinel("usage error");

base::Error usageErrText(std::string message);
template <typename... Args>
base::Error usageErr(fmt::format_string<Args...> f, Args&&... args) {
  return usageErrText(fmt::format(f, std::forward<Args>(args)...));
}
// The message of a usage error without the sentinel's text in front.
std::string usageMessage(const base::Error& err);

struct appOptions {
  std::string socket{kDefaultSocket};
  bool socketSet = false;
  bool demo = false;
  bool version = false;
  bool help = false;
  std::string screenshots;
  bool screenshotsSet = false;
  bool selftest = false;
};

base::Result<appOptions> parseArgs(const std::vector<std::string>& args);

struct drivers {
  std::function<base::Error(gui::app::Config)> gui;
  std::function<base::Error()> selftest;
  std::function<base::Result<std::vector<std::string>>(const std::string& dir, const std::string& version)>
      screenshots;
  // Missing: a display counts as present.
  std::function<base::Error()> display;
};

// The exit status: 0 success, 1 error, 2 usage error.
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, const drivers& d);

// The display check of the real drivers.
base::Error displayCheck();

// The program's application object. Exceptions never cross the event loop: one thrown by an event
// handler ends the loop, and run (or rethrow, after an exec of one's own) throws it again on the
// main thread, where guardWindow reports it.
class Application final : public QApplication {
 public:
  Application(int& argc, char** argv);
  bool notify(QObject* receiver, QEvent* event) override;
  // Runs the event loop; rethrows a failure caught inside it.
  void run();
  // Throws the failure that ended an event loop, if one did.
  void rethrow() const;

 private:
  void fail(std::string what);
  std::optional<std::string> failure_;
};

// Runs op on this thread; a failure thrown out of it becomes "cannot open a window: <first line of
// what was thrown, cleaned>" ("the graphics driver failed" when that is empty).
base::Error guardWindow(const std::function<base::Error()>& op);

// A one-shot timer on a thread of its own: fn runs once after the limit unless Stop came first.
// Stop waits for a running fn and is safe to call more than once.
class OneShot {
 public:
  OneShot(std::chrono::steady_clock::duration limit, std::function<void()> fn);
  ~OneShot();
  OneShot(const OneShot&) = delete;
  OneShot& operator=(const OneShot&) = delete;
  void Stop();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  std::thread thread_;
};

// "30s", "1.5s", "200ms": how a limit is written in messages.
std::string durationText(std::chrono::steady_clock::duration d);

// Ends the process with status 1 and the line "tessolink-app: cannot open a window: it did not start
// within <limit>" on fd unless the application's event loop has turned within the limit. The sign of
// life is a zero-time timer queued on the application before its event loop runs: Qt serves it on
// the loop's first turn, never earlier.
std::unique_ptr<OneShot> startWatchdog(QCoreApplication& app, std::chrono::steady_clock::duration limit,
                                       int fd = 2);

// Installs (once) the message handler that turns Qt's fatal start-up failure (no display to
// connect to) into "tessolink-app: cannot open a window: <reason>" and status 1; every other
// message goes to the handler that was there before.
void installMessageHandler();

// The real drivers. The self-test writes its success line to out.
drivers realDrivers(std::ostream& out);

// The screenshot mode's driver (one line in drivers.cpp names it).
base::Result<std::vector<std::string>> screenshotsDriver(const std::string& dir, const std::string& version);

}  // namespace tessolink::appentry
