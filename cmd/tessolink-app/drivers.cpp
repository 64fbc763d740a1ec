// The real drivers: the window, the self-test and the display, and the safety nets around them.
#include <QApplication>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QTimer>
#include <QtGlobal>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "base/strings.h"
#include "entry.h"
#include "gui/model/friendly.h"
#include "gui/window/window.h"
#ifdef TL_HAVE_SHOTS
#include "gui/shots/shots.h"
#endif

namespace tessolink::appentry {

namespace {

constexpr std::string_view kNoWindow = "cannot open a window: ";
constexpr std::string_view kDriverFailed = "the graphics driver failed";

// Writes the whole text to fd (the error stream of a process about to end: no buffering).
void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::write(fd, s.data(), s.size());
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

std::string firstLineCleaned(std::string_view text) {
  text = text.substr(0, text.find('\n'));
  return gui::model::Sanitize(base::TrimSpace(text), 200);
}

// Qt keeps the arguments by reference for the application's whole life.
int gArgc = 1;
char gArg0[] = "tessolink-app";
char* gArgv[] = {gArg0, nullptr};

// The message handler's state: the handler that was installed before ours, and Qt's reason for a
// failed display connection (it comes as a warning right before the fatal message).
QtMessageHandler gPrevHandler = nullptr;
std::mutex gDisplayMu;
std::string gDisplayReason;

void messageHandler(QtMsgType type, const QMessageLogContext& ctx, const QString& msg) {
  const std::string text = msg.toStdString();
  // Both come right before the fatal message and are reported in our own line with it.
  if (text.find("could not connect to display") != std::string::npos) {
    std::scoped_lock lock(gDisplayMu);
    gDisplayReason = text;
    return;
  }
  if (text.starts_with("Could not load the Qt platform plugin")) {
    std::scoped_lock lock(gDisplayMu);
    if (gDisplayReason.empty()) gDisplayReason = text;
    return;
  }
  if (type == QtFatalMsg) {
    std::string reason;
    {
      std::scoped_lock lock(gDisplayMu);
      reason = gDisplayReason;
    }
    if (reason.empty()) reason = text;
    std::string line = firstLineCleaned(reason);
    if (line.empty()) line = kDriverFailed;
    std::fflush(stdout);
    writeAll(2, fmt::format("{}: {}{}\n", kProgram, kNoWindow, line));
    ::_exit(1);
  }
  if (gPrevHandler) {
    gPrevHandler(type, ctx, msg);
  } else {
    std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, ctx, msg)));
  }
}

void setIdentity() { QGuiApplication::setDesktopFileName(QString::fromUtf8(kAppID.data(), kAppID.size())); }

base::Error guiDriver(gui::app::Config cfg) {
  std::optional<Application> app;
  std::unique_ptr<gui::app::Running> r;
  std::unique_ptr<OneShot> watchdog;
  installMessageHandler();
  base::Error err = guardWindow([&]() -> base::Error {
    setIdentity();
    app.emplace(gArgc, gArgv);
    watchdog = startWatchdog(*app, std::chrono::seconds(30));
    r = gui::app::Build(*app, std::move(cfg));
    r->Start();
    r->Window()->show();
    app->run();
    return {};
  });
  if (r) {
    r->Close();
    // Not reported: the program ends either way (main flushes and exits without waiting further).
    (void)r->Wait(std::chrono::seconds(3));
  }
  if (watchdog) watchdog->Stop();
  r.reset();
  app.reset();
  return err;
}

base::Error selftestDriver(std::ostream& out) {
  OneShot timeout(std::chrono::seconds(60), [] {
    std::fflush(stdout);
    writeAll(2, fmt::format("{}: selftest: timed out\n", kProgram));
    ::_exit(1);
  });
  installMessageHandler();
  std::optional<Application> app;
  gui::app::SelfTestResult res;
  base::Error err = guardWindow([&]() -> base::Error {
    setIdentity();
    app.emplace(gArgc, gArgv);
    res = gui::app::SelfTest(*app, std::string(kVersion), std::chrono::seconds(2));
    app->rethrow();
    return res.err;
  });
  app.reset();
  if (err) {
    timeout.Stop();
    return err;
  }
  out << "selftest: ok (" << res.summary << ")\n";
  out.flush();
  timeout.Stop();
  return {};
}

}  // namespace

Application::Application(int& argc, char** argv) : QApplication(argc, argv) {}

bool Application::notify(QObject* receiver, QEvent* event) {
  try {
    return QApplication::notify(receiver, event);
  } catch (const std::exception& e) {
    fail(e.what());
  } catch (...) {
    fail("");
  }
  return false;
}

void Application::run() {
  exec();
  rethrow();
}

void Application::rethrow() const {
  if (failure_) throw std::runtime_error(*failure_);
}

void Application::fail(std::string what) {
  if (!failure_) failure_ = std::move(what);
  exit(1);
}

base::Error guardWindow(const std::function<base::Error()>& op) {
  std::string what;
  try {
    return op();
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what.clear();
  }
  std::string line = firstLineCleaned(what);
  if (line.empty()) line = kDriverFailed;
  return base::New(std::string(kNoWindow) + line);
}

std::unique_ptr<OneShot> startWatchdog(QCoreApplication& app, std::chrono::steady_clock::duration limit, int fd) {
  auto started = std::make_shared<std::atomic<bool>>(false);
  // Served on the event loop's first turn: the loop's own sign that it runs.
  QTimer::singleShot(0, &app, [started] { started->store(true); });
  const std::string line =
      fmt::format("{}: {}it did not start within {}\n", kProgram, kNoWindow, durationText(limit));
  return std::make_unique<OneShot>(limit, [started, line, fd] {
    if (started->load()) return;
    std::fflush(stdout);
    writeAll(fd, line);
    ::_exit(1);
  });
}

void installMessageHandler() {
  static std::once_flag once;
  std::call_once(once, [] { gPrevHandler = qInstallMessageHandler(messageHandler); });
}

// The screenshot mode: the generator itself, in a build that has it.
base::Result<std::vector<std::string>> screenshotsDriver([[maybe_unused]] const std::string& dir,
                                                         [[maybe_unused]] const std::string& version) {
#ifdef TL_HAVE_SHOTS
  return gui::shots::Screenshots(dir, version);
#else
  return base::Unexpected(base::New("screenshots: not built"));
#endif
}

drivers realDrivers(std::ostream& out) {
  drivers d;
  d.gui = guiDriver;
  d.selftest = [&out] { return selftestDriver(out); };
  d.screenshots = screenshotsDriver;
  d.display = displayCheck;
  return d;
}

}  // namespace tessolink::appentry
