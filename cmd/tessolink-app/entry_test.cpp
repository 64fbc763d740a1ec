// The entry's command line and mode choice, driven with substitute drivers.
#include <QCoreApplication>
#include <QTimer>

#include <cstdlib>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "entry.h"

namespace tessolink::appentry {
namespace {

// Keeps one environment variable at a value (or unset) for a test's duration.
class EnvVar {
 public:
  // The old value is copied because setenv may invalidate the pointer that getenv returned. A null
  // value means the variable is unset for the test.
  EnvVar(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~EnvVar() {
    // An old value that was empty is put back as empty, not removed; only a variable that did not
    // exist before is unset.
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive this object; the tests pass string
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

// Substitute drivers that record what run asked of them.
struct Recorder {
  // The names are in call order, so comparing the whole vector checks both which drivers ran and
  // their sequence.
  std::vector<std::string> calls;
  // Stays empty until the gui driver is called, so a test that finds a value here knows the window
  // mode was reached.
  std::optional<gui::app::Config> cfg;
  std::string shotDir, shotVersion;
  // Default-constructed errors mean success; a test sets one to make that driver fail.
  base::Error guiErr, selftestErr, displayErr;
  base::Result<std::vector<std::string>> shots = std::vector<std::string>{"/d/01-domain-480x820.png", "/d/b.png"};
  // When false, make leaves the display driver an empty function, which is the case run treats as
  // a display being present.
  bool withDisplay = true;

  // The lambdas hold a pointer to this recorder, so it must outlive the drivers. They read the
  // error fields when called, but withDisplay is read here, so it must be set before make.
  drivers make() {
    drivers d;
    d.gui = [this](gui::app::Config c) {
      calls.push_back("gui");
      cfg = std::move(c);
      return guiErr;
    };
    d.selftest = [this] {
      calls.push_back("selftest");
      return selftestErr;
    };
    d.screenshots = [this](const std::string& dir, const std::string& version) {
      calls.push_back("screenshots");
      shotDir = dir;
      shotVersion = version;
      return shots;
    };
    if (withDisplay) {
      d.display = [this] {
        calls.push_back("display");
        return displayErr;
      };
    }
    return d;
  }
};

struct Outcome {
  int status;
  std::string out, err;
};

// Runs the entry with both streams held in memory. The drivers are made here, so the recorder has
// to be set up before the call.
Outcome runWith(const std::vector<std::string>& args, Recorder& rec) {
  std::ostringstream out, err;
  const int status = run(args, out, err, rec.make());
  return {status, out.str(), err.str()};
}

TEST(ParseArgs, Defaults) {
  auto o = parseArgs({});
  ASSERT_TRUE(o);
  EXPECT_EQ(o->socket, "/run/tessolink/ctl.sock");
  // The default path is filled in without marking the socket as set; otherwise --demo alone would
  // be refused as a conflict with --socket.
  EXPECT_FALSE(o->socketSet);
  EXPECT_FALSE(o->demo || o->version || o->help || o->screenshotsSet || o->selftest);
}

// Covers the separate and the "=" form of both value flags. "--screenshots=x=y" must give "x=y",
// as only the flag's own equals sign is cut away.
TEST(ParseArgs, Values) {
  struct Case {
    std::vector<std::string> args;
    std::string socket;
    std::string screenshots;
  };
  const std::vector<Case> cases = {
      {{"--socket", "/a.sock"}, "/a.sock", ""},
      {{"--socket=/b.sock"}, "/b.sock", ""},
      {{"--socket", "/a.sock", "--socket=/c.sock"}, "/c.sock", ""},  // the last one counts
      {{"--screenshots", "out"}, "/run/tessolink/ctl.sock", "out"},
      {{"--screenshots=x=y"}, "/run/tessolink/ctl.sock", "x=y"},
  };
  for (const auto& c : cases) {
    auto o = parseArgs(c.args);
    ASSERT_TRUE(o) << c.args[0] << ": " << o.error().text();
    EXPECT_EQ(o->socket, c.socket);
    EXPECT_EQ(o->screenshots, c.screenshots);
    // No case here has an empty directory, so a non-empty expected value also tells whether the
    // flag was given.
    EXPECT_EQ(o->screenshotsSet, !c.screenshots.empty());
  }
}

// The cases also pin the order of the checks: with both values empty the socket is named first,
// and --help does not hide a conflict or an unknown flag.
TEST(ParseArgs, Errors) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"--socket"}, "--socket needs a value"},
      {{"--socket", "--demo"}, "--socket needs a value"},
      {{"--socket", "-"}, "--socket needs a value"},
      {{"--screenshots"}, "--screenshots needs a value"},
      {{"--socket", ""}, "empty socket path"},
      {{"--socket="}, "empty socket path"},
      {{"--screenshots="}, "empty screenshots directory"},
      {{"--screenshots=", "--socket="}, "empty socket path"},
      {{"--demo", "--socket=/x"}, "--demo and --socket are mutually exclusive"},
      {{"--help", "--demo", "--socket", "/x"}, "--demo and --socket are mutually exclusive"},
      {{"--selftest", "--screenshots", "d"}, "--screenshots and --selftest are mutually exclusive"},
      {{"--selftest", "--socket=/x"},
       "--screenshots/--selftest and --socket are mutually exclusive (they never use the daemon)"},
      {{"--screenshots=d", "--socket=/x"},
       "--screenshots/--selftest and --socket are mutually exclusive (they never use the daemon)"},
      {{"--version", "--selftest"}, "--version and --screenshots/--selftest are mutually exclusive"},
      {{"--version", "--screenshots=d"}, "--version and --screenshots/--selftest are mutually exclusive"},
      {{"-demo"}, "unknown flag -demo"},
      {{"--demo=1"}, "unknown flag --demo"},
      {{"--colour=blue"}, "unknown flag --colour"},
      {{"--help", "--nope"}, "unknown flag --nope"},
      {{"word"}, "unexpected argument \"word\""},
      {{""}, "unexpected argument \"\""},
      {{"a\tb"}, "unexpected argument \"a\\tb\""},
      // The first error ends the parse, before the combinations are looked at.
      {{"--demo", "--socket=/x", "stray"}, "unexpected argument \"stray\""},
  };
  for (const auto& c : cases) {
    auto o = parseArgs(c.args);
    ASSERT_FALSE(o) << c.message;
    // Three things must hold together: the sentinel is still found by identity, the full text
    // carries the prefix, and usageMessage takes exactly that prefix off.
    EXPECT_TRUE(base::Is(o.error(), ErrUsage)) << c.message;
    EXPECT_EQ(o.error().text(), "usage error: " + c.message);
    EXPECT_EQ(usageMessage(o.error()), c.message);
  }
}

// The parser sets --demo only against --socket. In these modes run never reads the demo flag, so
// it changes nothing there.
TEST(ParseArgs, DemoWithOtherModesIsAccepted) {
  for (const auto& args : std::vector<std::vector<std::string>>{{"--demo", "--selftest"},
                                                                {"--demo", "--screenshots", "d"},
                                                                {"--demo", "--version"}}) {
    EXPECT_TRUE(parseArgs(args)) << args[1];
  }
}

TEST(UsageErr, FormatsAndKeepsIdentity) {
  base::Error e = usageErr("{} needs a value", "--socket");
  EXPECT_EQ(e.text(), "usage error: --socket needs a value");
  EXPECT_TRUE(base::Is(e, ErrUsage));
  // The same words in a plain error do not make it a usage error; identity comes from the wrapped
  // sentinel.
  EXPECT_FALSE(base::Is(base::New("usage error: x"), ErrUsage));
}

TEST(Run, UsageErrorGoesToStderrWithUsage) {
  Recorder rec;
  auto r = runWith({"--socket"}, rec);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  // The sentinel's "usage error: " is missing from the printed line because run passes the error
  // through usageMessage.
  EXPECT_EQ(r.err, "tessolink-app: --socket needs a value\n" + std::string(kUsage));
  EXPECT_TRUE(rec.calls.empty());
}

// "--help --version" prints only the usage, since run looks at help first. Version together with
// --demo or --socket is valid and still starts nothing.
TEST(Run, HelpAndVersion) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const std::string version = "tessolink-app 0.1.0\n";
  const std::vector<Case> cases = {
      {{"--help"}, std::string(kUsage)},
      {{"-h"}, std::string(kUsage)},
      {{"--help", "--version"}, std::string(kUsage)},
      {{"--version"}, version},
      {{"--version", "--demo"}, version},
      {{"--version", "--socket=/x"}, version},
  };
  for (const auto& c : cases) {
    // A fresh recorder for each case keeps calls from one command line out of the next check.
    Recorder rec;
    auto r = runWith(c.args, rec);
    EXPECT_EQ(r.status, 0) << c.args[0];
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(rec.calls.empty()) << "no driver, not even the display check";
  }
}

// The text is spelled out again instead of being derived from kUsage, so a change to the help must
// be made in both places on purpose.
TEST(Run, UsageTextIsExact) {
  EXPECT_EQ(std::string(kUsage),
            "usage: tessolink-app [--socket PATH | --demo] [--screenshots DIR | --selftest | --version]\n\n"
            "  --socket PATH       the daemon's control socket (default /run/tessolink/ctl.sock)\n"
            "  --demo              run on the built-in demo backend (no daemon, nothing saved)\n"
            "  --screenshots DIR   render every screen to DIR as PNG files without a display, then exit\n"
            "  --selftest          open the demo window for 2 seconds, check it rendered, exit\n"
            "  --version           print the version and exit\n"
            "  --help              show this help\n\n"
            "exit codes: 0 success, 1 error, 2 usage error\n");
}

TEST(Run, WindowModeGetsTheProductionConfig) {
  // Fixes the base directory of the settings file, so the expected path below does not depend on
  // the user's home or environment.
  EnvVar xdg("XDG_CONFIG_HOME", "/tmp/xdg-entry-test");
  Recorder rec;
  auto r = runWith({}, rec);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out + r.err, "");
  // The display check has to come before the window driver.
  ASSERT_EQ(rec.calls, (std::vector<std::string>{"display", "gui"}));
  ASSERT_TRUE(rec.cfg);
  EXPECT_FALSE(rec.cfg->DemoMode);
  EXPECT_EQ(rec.cfg->SocketPath, "/run/tessolink/ctl.sock");
  EXPECT_EQ(rec.cfg->AppVersion, "0.1.0");
  EXPECT_EQ(rec.cfg->SettingsFile, "/tmp/xdg-entry-test/tessolink/app.json");
  EXPECT_FALSE(rec.cfg->BackendOverride || rec.cfg->PostToUI || rec.cfg->SettingsMemory);

  // The repeated flag is followed through to the driver: the later path must reach the config, not
  // just the parsed options.
  Recorder rec2;
  runWith({"--socket", "/tmp/x.sock", "--socket=/tmp/y.sock"}, rec2);
  ASSERT_TRUE(rec2.cfg);
  EXPECT_EQ(rec2.cfg->SocketPath, "/tmp/y.sock");
}

// run fills in only the demo flag and the version here. The empty socket and settings paths show
// that ProductionConfig was not used, although the parsed options still hold the default socket.
TEST(Run, DemoModeSavesNothing) {
  Recorder rec;
  auto r = runWith({"--demo"}, rec);
  EXPECT_EQ(r.status, 0);
  ASSERT_TRUE(rec.cfg);
  EXPECT_TRUE(rec.cfg->DemoMode);
  EXPECT_EQ(rec.cfg->AppVersion, "0.1.0");
  EXPECT_EQ(rec.cfg->SocketPath, "");
  EXPECT_EQ(rec.cfg->SettingsFile, "");
}

// A driver's error text is printed unchanged after the program name, with status 1 and without the
// usage text that a status of 2 brings. The last block fails the display check, which must keep
// the self-test driver from being called.
TEST(Run, DriverErrorsAreStatusOne) {
  {
    Recorder rec;
    rec.guiErr = base::New("cannot open a window: boom");
    auto r = runWith({"--demo"}, rec);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tessolink-app: cannot open a window: boom\n");
    EXPECT_EQ(r.out, "");
  }
  {
    Recorder rec;
    rec.selftestErr = base::New("selftest: the window looks blank (1 colours)");
    auto r = runWith({"--selftest"}, rec);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(rec.calls, (std::vector<std::string>{"display", "selftest"}));
    EXPECT_EQ(r.err, "tessolink-app: selftest: the window looks blank (1 colours)\n");
  }
  {
    Recorder rec;
    rec.displayErr = base::New(std::string(kNoDisplay));
    auto r = runWith({"--selftest"}, rec);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(rec.calls, (std::vector<std::string>{"display"})) << "the window is never attempted";
    EXPECT_EQ(r.err, "tessolink-app: no display found (neither DISPLAY nor WAYLAND_DISPLAY is set)\n");
  }
}

TEST(Run, ScreenshotsNeedNoDisplay) {
  Recorder rec;
  // The display is made to fail on purpose: if run asked for it, the status would be 1 and
  // "display" would show up in the calls.
  rec.displayErr = base::New(std::string(kNoDisplay));
  auto r = runWith({"--screenshots", "/d", "--demo"}, rec);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"screenshots"}));
  EXPECT_EQ(rec.shotDir, "/d");
  EXPECT_EQ(rec.shotVersion, "0.1.0");
  EXPECT_EQ(r.out, "/d/01-domain-480x820.png\n/d/b.png\n");
  EXPECT_EQ(r.err, "");

  Recorder failing;
  // The result now holds an error instead of paths, so run takes it over and goes to the common
  // error line.
  failing.shots = base::Unexpected(base::New("screenshots: refusing /d: it is a symlink"));
  auto f = runWith({"--screenshots=/d"}, failing);
  EXPECT_EQ(f.status, 1);
  EXPECT_EQ(f.out, "") << "no paths are listed after a failure";
  EXPECT_EQ(f.err, "tessolink-app: screenshots: refusing /d: it is a symlink\n");
}

// An empty std::function throws when called, so run has to test for the display driver before
// using it.
TEST(Run, MissingDisplayDriverCountsAsPresent) {
  Recorder rec;
  rec.withDisplay = false;
  auto r = runWith({"--selftest"}, rec);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"selftest"}));
}

TEST(DisplayCheck, EitherVariable) {
  struct Case {
    const char* display;
    const char* wayland;
    bool ok;
  };
  for (const Case& c : {Case{nullptr, nullptr, false}, Case{"", "", false}, Case{":0", nullptr, true},
                        Case{"", "wayland-0", true}, Case{nullptr, "wayland-1", true}}) {
    // Both variables are set or removed in each round, so the environment of the test run has no
    // influence. They are restored at the end of the round.
    EnvVar d("DISPLAY", c.display);
    EnvVar w("WAYLAND_DISPLAY", c.wayland);
    base::Error e = displayCheck();
    EXPECT_EQ(!e, c.ok) << (c.display ? c.display : "(unset)") << " " << (c.wayland ? c.wayland : "(unset)");
    if (e) {
      EXPECT_EQ(e.text(), kNoDisplay);
    }
  }
}

TEST(GuardWindow, TurnsThrowsIntoOneLine) {
  // Errors that are returned, not thrown, pass through as they are: "plain error" gets no window
  // prefix.
  EXPECT_FALSE(guardWindow([] { return base::Error(); }));
  EXPECT_EQ(guardWindow([] { return base::New("plain error"); }).text(), "plain error");
  struct Case {
    std::function<base::Error()> op;
    std::string want;
  };
  // The text is cut at the first newline, then trimmed and cleaned. " \n" leaves nothing and gets
  // the fallback text, as does the thrown 42, which is no std::exception and carries no message.
  // With the limit of 200, 300 letters become 199 and an ellipsis, written here as its three UTF-8
  // bytes.
  const std::vector<Case> cases = {
      {[]() -> base::Error { throw std::runtime_error("  no GL context\nsecond line"); },
       "cannot open a window: no GL context"},
      {[]() -> base::Error { throw std::runtime_error("bad \x1b[31mred\x1b[0m driver"); },
       "cannot open a window: bad red driver"},
      {[]() -> base::Error { throw std::runtime_error(" \n"); }, "cannot open a window: the graphics driver failed"},
      {[]() -> base::Error { throw 42; }, "cannot open a window: the graphics driver failed"},
      {[]() -> base::Error { throw std::runtime_error(std::string(300, 'x')); },
       "cannot open a window: " + std::string(199, 'x') + "\xE2\x80\xA6"},
  };
  for (const auto& c : cases) EXPECT_EQ(guardWindow(c.op).text(), c.want);
}

// A failure thrown by an event handler ends the loop and is reported like one thrown while the
// window was made.
TEST(GuardWindow, ThrowInsideTheEventLoop) {
  // Must be set before the application object is made, because Qt picks its platform plugin then.
  // The offscreen one needs no display.
  EnvVar platform("QT_QPA_PLATFORM", "offscreen");
  bool after = false;
  base::Error e = guardWindow([&]() -> base::Error {
    // Qt keeps references to argc and argv, so they are declared before the application and
    // outlive it.
    int argc = 1;
    char arg0[] = "t";
    char* argv[] = {arg0, nullptr};
    Application app(argc, argv);
    // The timer fires only once the loop runs. The throw is caught in Application::notify, which
    // keeps the text and ends the loop; run then throws it again as a runtime_error for
    // guardWindow.
    QTimer::singleShot(0, &app, [] { throw std::runtime_error("no GL context\ndetails"); });
    QTimer::singleShot(20000, &app, [&] { app.quit(); });  // not reached when the throw ends the loop
    app.run();
    // Reached only if run returns normally, so the check below shows that the failure left run as
    // an exception.
    after = true;
    return {};
  });
  EXPECT_FALSE(after);
  EXPECT_EQ(e.text(), "cannot open a window: no GL context");
}

// One value for each way of writing: whole seconds, a fraction from one second up, and
// milliseconds below that.
TEST(DurationText, Forms) {
  using namespace std::chrono;
  EXPECT_EQ(durationText(seconds(30)), "30s");
  EXPECT_EQ(durationText(milliseconds(1500)), "1.5s");
  EXPECT_EQ(durationText(milliseconds(200)), "200ms");
}

TEST(OneShot, FiresOnceUnlessStopped) {
  // Declared before the timers so that it outlives their threads, which write to it.
  std::atomic<int> fired{0};
  {
    OneShot t(std::chrono::milliseconds(20), [&] { fired++; });
    // Ten times the limit, to leave room for a slow machine before the timer is stopped.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // By now fn has run, so these calls must neither run it again nor fail on a thread already
    // joined. The destructor adds a third Stop.
    t.Stop();
    t.Stop();
  }
  EXPECT_EQ(fired.load(), 1);
  {
    // Stop has to wake the waiting thread; otherwise the join would last the full 30 seconds. An
    // unchanged count afterwards shows that fn was skipped.
    OneShot t(std::chrono::seconds(30), [&] { fired++; });
    t.Stop();
  }
  EXPECT_EQ(fired.load(), 1);
}

// Never enters the event loop, so the watchdog's zero-time timer stays queued and its flag stays
// false. The watchdog should end the process after 100 ms, long before the sleep is over; if it
// does not, the exit status is 0 and the test fails.
void stuckBeforeTheLoop() {
  int argc = 1;
  char arg0[] = "t";
  char* argv[] = {arg0, nullptr};
  QCoreApplication app(argc, argv);
  auto w = startWatchdog(app, std::chrono::milliseconds(100));
  std::this_thread::sleep_for(std::chrono::seconds(5));
  std::exit(0);
}

// The loop runs until 800 ms, well past the 300 ms limit, so the watchdog's function does run but
// finds the flag set and returns.
void loopOutlivesTheLimit() {
  int argc = 1;
  char arg0[] = "t";
  char* argv[] = {arg0, nullptr};
  QCoreApplication app(argc, argv);
  auto w = startWatchdog(app, std::chrono::milliseconds(300));
  QTimer::singleShot(800, &app, [&] { app.quit(); });
  app.exec();
  // std::exit does not destroy local objects, so the watchdog's thread is joined explicitly first.
  w->Stop();
  // 7 differs from the watchdog's status 1 and from an ordinary 0, so it can only come from
  // reaching this line.
  std::exit(7);
}

// The watchdog ends the process when the event loop never turns...
TEST(WatchdogDeathTest, EndsTheProcessWhenTheLoopNeverRuns) {
  // This style runs the test binary afresh for the child instead of carrying on from a bare fork,
  // which matters because threads are involved.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The last argument is a pattern searched for in the child's error stream, so the status and the
  // message are both checked.
  EXPECT_EXIT(stuckBeforeTheLoop(), ::testing::ExitedWithCode(1),
              "tessolink-app: cannot open a window: it did not start within 100ms");
}

// ...and is disarmed by the loop's first turn, not by anything before it.
TEST(WatchdogDeathTest, DisarmedOnceTheLoopRuns) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The empty pattern matches whatever the child printed; only the exit status decides here.
  EXPECT_EXIT(loopOutlivesTheLimit(), ::testing::ExitedWithCode(7), "");
}

}  // namespace
}  // namespace tessolink::appentry
