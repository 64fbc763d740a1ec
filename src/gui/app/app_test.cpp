// The assembly and the self-test, on the offscreen platform.
#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/context.h"
#include "gui/app/app.h"
#include "gui/appconfig/appconfig.h"
#include "gui/backend/demo.h"
#include "gui/shell/shell.h"
#include "gui/window/window.h"
#include "sso/sso.h"

namespace tessolink::gui::app {
namespace {

// Runs the assembled application, its configuration choices and its self-test inside one
// process-wide QApplication. That instance must exist before a test starts, because qapp casts and
// dereferences it unchecked. Tests run on the UI thread, so work queued for that thread moves only
// while a test pumps events or the self-test runs its own event loop. Tests that need a grip on
// the store's polling pass a Counting backend through BackendOverride, wait until a call has
// reached it, then close and wait. A test that holds a poll has to release it, or the store's loop
// cannot end.
QApplication& qapp() { return *static_cast<QApplication*>(QCoreApplication::instance()); }

// Runs the event loop's queued work until cond holds or the time is up.
bool pumpUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // The condition is looked at before the clock, so one that already holds succeeds even with a
  // zero limit, and no events are processed.
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    // processEvents returns as soon as nothing is pending, so without this pause the loop would
    // spin and take processor time from the threads it waits for.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A demo backend that counts the calls reaching it and, when told, holds status polls until
// released, whatever their context says (a backend that ignores cancellation).
class Counting final : public backend::Backend {
 public:
  // With hold set, Session and Status block until release; the other calls go straight to the demo
  // backend.
  explicit Counting(bool hold = false) : hold_(hold) {}
  void release() {
    {
      // The flag changes under the mutex, so a waiter that has just tested it and is about to
      // sleep cannot miss the notification. Nothing sets it again: once released, the backend
      // stays open.
      std::scoped_lock lock(mu_);
      hold_ = false;
    }
    cv_.notify_all();
  }
  int calls() const { return calls_.load(); }

  base::Error ChangePassword(const base::Context& c, std::string_view o, std::string_view n) override {
    calls_++;
    return demo_->ChangePassword(c, o, n);
  }
  base::Error Connect(const base::Context& c) override {
    calls_++;
    return demo_->Connect(c);
  }
  base::Result<proto::ContentPage> Content(const base::Context& c, int64_t p) override {
    calls_++;
    return demo_->Content(c, p);
  }
  base::Error Down(const base::Context& c) override {
    calls_++;
    return demo_->Down(c);
  }
  base::Result<proto::LoginOutcome> Login(const base::Context& c, std::string_view d, std::string_view u,
                                          std::string_view p) override {
    calls_++;
    return demo_->Login(c, d, u, p);
  }
  base::Result<proto::LoginOutcome> LoginSSO(const base::Context& c, std::string_view d, std::string_view p,
                                             std::string_view t) override {
    calls_++;
    return demo_->LoginSSO(c, d, p, t);
  }
  base::Error Logout(const base::Context& c) override {
    calls_++;
    return demo_->Logout(c);
  }
  base::Result<proto::NotificationPage> Notifications(const base::Context& c, int64_t p) override {
    calls_++;
    return demo_->Notifications(c, p);
  }
  base::Result<proto::Profile> Profile(const base::Context& c) override {
    calls_++;
    return demo_->Profile(c);
  }
  base::Result<proto::SessionInfo> Session(const base::Context& c) override {
    // Counted before the hold, so a test that sees calls() rise knows a poll has arrived even
    // while it is still blocked.
    calls_++;
    holdHere();
    return demo_->Session(c);
  }
  base::Result<proto::StatusView> Status(const base::Context& c) override {
    calls_++;
    holdHere();
    return demo_->Status(c);
  }
  base::Error Up(const base::Context& c) override {
    calls_++;
    return demo_->Up(c);
  }
  base::Result<std::vector<proto::Daily>> Usage(const base::Context& c) override {
    calls_++;
    return demo_->Usage(c);
  }

 private:
  void holdHere() {
    std::unique_lock lock(mu_);
    // The predicate covers spurious wake-ups and lets a call through at once when nothing is held.
    cv_.wait(lock, [this] { return !hold_; });
  }
  std::shared_ptr<backend::Demo> demo_ = backend::NewDemo();
  std::atomic<int> calls_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_;
};

Config demoConfig() {
  Config c;
  c.DemoMode = true;
  c.AppVersion = "9.9.9";
  return c;
}

TEST(Build, WindowContentAndCloseHook) {
  auto r = Build(qapp(), demoConfig());
  ASSERT_TRUE(r->Window());
  EXPECT_EQ(r->Window()->windowTitle(), "Calverin");
  EXPECT_FALSE(r->Window()->windowIcon().isNull());
  EXPECT_FALSE(qapp().windowIcon().isNull());
  EXPECT_EQ(r->Window()->size(), QSize(480, 820));
  EXPECT_EQ(r->Window()->Content(), r->content());
  ASSERT_TRUE(r->Shell());
  // The shell's widget sits inside a container, and it is the container that the window shows as
  // its content.
  EXPECT_EQ(r->Shell()->Content()->parentWidget(), r->content());
  EXPECT_EQ(qapp().style()->name().toLower(), "fusion");

  r->Start();
  EXPECT_TRUE(r->started());
  // Closing the window is the same as Close: the store's loop ends.
  r->Window()->close();
  EXPECT_TRUE(r->closed());
  // Closing only asks the loop to stop; it ends in its own time, hence the bounded wait.
  EXPECT_TRUE(r->Wait(std::chrono::seconds(10)));
}

TEST(Build, WiresTheStoreToTheChoices) {
  // Browser sign-in given outside demo mode: both providers offered.
  Config c;
  c.SocketPath = "/nonexistent/h10-app-test.sock";
  c.SignInFunc = [](const base::Context&, const std::string&) -> base::Result<std::string> { return "t"; };
  auto r = Build(qapp(), c);
  EXPECT_EQ(r->Store()->SSOProviders(), (std::vector<std::string>{"google", "entra"}));

  // The given post function carries the store's deliveries (and nothing reaches the app's queue).
  std::mutex mu;
  // Declared before the application that posts into it, as is the mutex, so both outlive it:
  // locals are destroyed in reverse order.
  std::vector<std::function<void()>> queued;
  Config p = demoConfig();
  p.PostToUI = [&](std::function<void()> fn) {
    std::scoped_lock lock(mu);
    queued.push_back(std::move(fn));
  };
  auto posted = Build(qapp(), p);
  posted->Start();
  ASSERT_TRUE(pumpUntil([&] {
    std::scoped_lock lock(mu);
    return !queued.empty();
  }));
  posted->Close();
  EXPECT_TRUE(posted->Wait(std::chrono::seconds(10)));
  std::vector<std::function<void()>> run;
  {
    std::scoped_lock lock(mu);
    // The functions are taken out under the lock and run without it, since one that posted again
    // would otherwise lock the same non-recursive mutex twice.
    run.swap(queued);
  }
  for (auto& fn : run) fn();  // deliveries after Close change nothing and do not crash
}

TEST(Running, CloseTwiceStartTwice) {
  auto r = Build(qapp(), demoConfig());
  r->Start();
  r->Start();  // a second loop would replace a running task (and end the process)
  r->Close();
  r->Close();
  EXPECT_TRUE(r->closed());
  EXPECT_TRUE(r->Wait(std::chrono::seconds(10)));
  r->Window()->close();  // the close hook reaches Close once more: nothing happens
  r->Start();
  // A zero limit leaves no time for a loop to finish, so true here means that the last Start left
  // nothing running.
  EXPECT_TRUE(r->Wait(std::chrono::milliseconds(0)));
}

TEST(Running, StartAfterCloseRunsNoLoop) {
  auto backend = std::make_shared<Counting>();
  Config c = demoConfig();
  c.BackendOverride = backend;
  auto r = Build(qapp(), c);
  r->Close();
  r->Start();
  EXPECT_FALSE(r->started());
  EXPECT_TRUE(r->Wait(std::chrono::milliseconds(0)));
  // Gives a wrongly started loop time to make its first call; a count of zero read at once would
  // prove little.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(backend->calls(), 0) << "no loop polls the backend";
}

TEST(Running, WaitNeverStartedAndTimeout) {
  {
    auto r = Build(qapp(), demoConfig());
    // The hour is deliberate: a Wait that really waited would stall the test instead of passing by
    // luck.
    EXPECT_TRUE(r->Wait(std::chrono::hours(1))) << "true at once when never started";
  }
  auto backend = std::make_shared<Counting>(/*hold=*/true);
  Config c = demoConfig();
  c.BackendOverride = backend;
  auto r = Build(qapp(), c);
  r->Start();
  // Close must come after the loop has entered the held poll, otherwise the loop could end early
  // and the next Wait would succeed.
  ASSERT_TRUE(pumpUntil([&] { return backend->calls() > 0; }));
  r->Close();
  EXPECT_FALSE(r->Wait(std::chrono::milliseconds(300))) << "the loop waits for the held poll";
  backend->release();
  // A Wait that timed out gives nothing up: the same object can be waited on again once the poll
  // returns.
  EXPECT_TRUE(r->Wait(std::chrono::seconds(10)));
}

TEST(Config, DemoDefaults) {
  Config c = demoConfig();
  auto b = c.backendFor();
  ASSERT_TRUE(std::dynamic_pointer_cast<backend::Demo>(b));
  // The simulated connect takes 2 s: not done within 1 s, done within a few more.
  auto ctx = base::Context::Background();
  // Mind the two conventions: a Result tests true on success, while a base::Error tests true when
  // there is an error. Hence ASSERT_TRUE for Login and EXPECT_FALSE for the Connect that succeeds.
  ASSERT_TRUE(b->Login(ctx, "vpn.example.com", "alice", "pw"));
  {
    auto [short_, cancel] = base::WithTimeout(ctx, std::chrono::seconds(1));
    EXPECT_TRUE(base::Is(b->Connect(short_), base::ErrDeadlineExceeded));
    cancel();
  }
  {
    auto [longer, cancel] = base::WithTimeout(ctx, std::chrono::seconds(20));
    EXPECT_FALSE(b->Connect(longer));
    cancel();
  }

  auto [names, fn] = c.ssoFor();
  EXPECT_EQ(names, (std::vector<std::string>{"google", "entra"}));
  ASSERT_TRUE(fn);

  auto info = c.lookupFunc()(ctx);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->IP, "203.0.113.7");
  EXPECT_EQ(info->Country, "Pakistan");
  EXPECT_EQ(info->CountryCode, "PK");

  auto mem = c.memoryFor();
  ASSERT_TRUE(std::dynamic_pointer_cast<memDomain>(mem));
  // The settings memory's own interface does not offer the public IP preference; it is found by a
  // cast across to a second interface, which the same object must also implement.
  auto* pref = dynamic_cast<appconfig::PublicIPPref*>(mem.get());
  ASSERT_TRUE(pref);
  EXPECT_TRUE(pref->ShowPublicIP());
  // The first memory is still alive here, so a new one cannot happen to get the same address.
  EXPECT_NE(c.memoryFor(), mem) << "a fresh memory each time";
}

TEST(Config, Overrides) {
  Config c;
  // The provider's name is echoed into the token, so "entra" giving "tok-entra" shows that this
  // very function was handed back and received its argument.
  c.SignInFunc = [](const base::Context&, const std::string& p) -> base::Result<std::string> { return "tok-" + p; };
  auto [names, fn] = c.ssoFor();
  EXPECT_EQ(names, (std::vector<std::string>{"google", "entra"})) << "offered whatever the build has";
  EXPECT_EQ(*fn(base::Context::Background(), "entra"), "tok-entra");

  // Neither demo nor a file: the settings file store with an empty path.
  auto mem = c.memoryFor();
  auto* store = dynamic_cast<appconfig::Store*>(mem.get());
  ASSERT_TRUE(store);
  // With an empty path the store reads as defaults and refuses saves before touching the disk.
  EXPECT_EQ(store->path(), "");
  EXPECT_EQ(mem->LastDomain(), "");
  EXPECT_EQ(mem->SaveLastDomain("vpn.example.com").text(), appconfig::kErrNoPath);

  c.SettingsFile = "/tmp/h10-app-test/app.json";
  auto* withPath = dynamic_cast<appconfig::Store*>(c.memoryFor().get());
  ASSERT_TRUE(withPath);

  auto given = std::make_shared<memDomain>();
  c.SettingsMemory = given;
  c.DemoMode = true;
  // The given memory wins although a settings file and demo mode are both set by now. The lookup
  // and backend given below win over demo mode in the same way.
  EXPECT_EQ(c.memoryFor(), given);

  iplookup::Func lookup = [](const base::Context&) -> base::Result<iplookup::IPInfo> {
    return iplookup::IPInfo{"192.0.2.1", "X", "XX"};
  };
  c.IPLookup = lookup;
  EXPECT_EQ(c.lookupFunc()(base::Context::Background())->IP, "192.0.2.1");

  auto b = std::make_shared<Counting>();
  c.BackendOverride = b;
  EXPECT_EQ(c.backendFor(), b);

  // A new Config, because c now carries overrides that would hide the plain socket choice.
  Config sock;
  sock.SocketPath = "/nonexistent/h10.sock";
  EXPECT_FALSE(std::dynamic_pointer_cast<backend::Demo>(sock.backendFor()));
  auto [none, browser] = sock.ssoFor();
  // Compared with what sso::Available reports rather than a fixed list, since with no sign-in
  // function given the providers depend on the build.
  EXPECT_EQ(none, sso::Available());
  ASSERT_TRUE(browser);
}

TEST(ProductionConfig, OnlyTheThreeFields) {
  Config c = ProductionConfig("/run/x.sock", "0.1.0", "/home/u/.config/tessolink/app.json");
  EXPECT_EQ(c.SocketPath, "/run/x.sock");
  EXPECT_EQ(c.AppVersion, "0.1.0");
  EXPECT_EQ(c.SettingsFile, "/home/u/.config/tessolink/app.json");
  EXPECT_FALSE(c.DemoMode);
  EXPECT_TRUE(c.NoticesFile.empty());
  // Fails if at least one of these is set, but the message won't tell which.
  EXPECT_FALSE(c.PostToUI || c.IPLookup || c.URLOpener || c.BackendOverride || c.SignInFunc || c.ShellPostToUI ||
               c.SettingsMemory || c.NowFunc || c.PollTimers);
}

TEST(SignIn, DemoAndBrowser) {
  // The demo sign-in takes whatever provider name it is given.
  auto tok = demoSSO(base::Context::Background(), "whatever");
  ASSERT_TRUE(tok);
  EXPECT_EQ(*tok, "mock.sg.badge");

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread t([c = cancel] {
    // The cancel must land while demoSSO is still waiting: a sign-in that finished within 100 ms
    // would return a token and fail the test.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    c();
  });
  auto cancelled = demoSSO(ctx, "google");
  // Joined before the assertions, because a failing ASSERT returns from the test and destroying a
  // joinable thread ends the process.
  t.join();
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(base::Is(cancelled.error(), sso::ErrSignInCancelled));
  EXPECT_EQ(cancelled.error().text(), "sign-in was cancelled");

  // An unknown provider ends before any browser is involved, with the lookup's own error.
  auto unknown = browserSSO(base::Context::Background(), "github");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(base::Is(unknown.error(), sso::ErrUnknownProvider));
}

TEST(memDomain, DefaultsAndSaves) {
  memDomain m;
  EXPECT_EQ(m.LastDomain(), "");
  EXPECT_TRUE(m.ShowPublicIP());
  EXPECT_FALSE(m.TermsAccepted());
  EXPECT_FALSE(m.PrivacyNoticeShown());
  EXPECT_EQ(m.NotificationsSeenID(), 0);

  // Kept as given, spaces included. The file store differs: it trims this to "not cleaned", finds
  // the inner space and refuses the address.
  EXPECT_FALSE(m.SaveLastDomain("  not cleaned  "));
  EXPECT_EQ(m.LastDomain(), "  not cleaned  ");
  EXPECT_FALSE(m.SaveShowPublicIP(false));
  EXPECT_FALSE(m.ShowPublicIP());
  EXPECT_FALSE(m.SaveShowPublicIP(true));
  EXPECT_TRUE(m.ShowPublicIP());
  EXPECT_FALSE(m.SaveTermsAccepted());
  EXPECT_TRUE(m.TermsAccepted());
  EXPECT_FALSE(m.SavePrivacyNoticeShown());
  EXPECT_TRUE(m.PrivacyNoticeShown());
  EXPECT_FALSE(m.SaveNotificationsSeenID(int64_t{1} << 50));  // no range check
  EXPECT_EQ(m.NotificationsSeenID(), int64_t{1} << 50);
  // The file store would refuse this one, as it takes no ID below 1.
  EXPECT_FALSE(m.SaveNotificationsSeenID(-3));
  EXPECT_EQ(m.NotificationsSeenID(), -3);
}

TEST(memDomain, ConcurrentUse) {
  memDomain m;
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) {
    // The index is captured by value because the loop changes it while the threads run.
    ts.emplace_back([&m, i] {
      for (int k = 0; k < 500; ++k) {
        (void)m.SaveNotificationsSeenID(k);
        (void)m.SaveLastDomain("d" + std::to_string(i));
        (void)m.LastDomain();
        (void)m.SaveShowPublicIP(k % 2 == 0);
      }
    });
  }
  for (auto& t : ts) t.join();
  // Which thread saves last is open, but each value is "d" and one digit, so an intact one has
  // length 2.
  EXPECT_EQ(m.LastDomain().size(), 2u);
}

TEST(withMinSize, LargerOfMinAndTheVisibleChild) {
  auto* child = new QWidget;
  std::unique_ptr<QWidget> box(withMinSize(child, QSize(400, 640)));
  ASSERT_TRUE(box->layout());
  EXPECT_EQ(box->minimumSizeHint(), QSize(400, 640));

  child->setMinimumSize(300, 700);
  // Drops what the layout may have cached, so that the next hint is worked out from the child's
  // new minimum.
  box->layout()->invalidate();
  // The larger value is taken for width and height separately: 300x700 against 400x640 gives
  // 400x700, and 420x100 below gives 420x640.
  EXPECT_EQ(box->minimumSizeHint(), QSize(400, 700));
  child->setMinimumSize(420, 100);
  box->layout()->invalidate();
  EXPECT_EQ(box->minimumSizeHint(), QSize(420, 640));

  child->hide();  // a hidden child does not count
  box->layout()->invalidate();
  EXPECT_EQ(box->minimumSizeHint(), QSize(400, 640));
  // The box itself is never shown, so the child is not visible on screen even now; the layout has
  // to go by whether the child itself was hidden.
  child->show();

  // The child fills the container from its origin, and the container may grow.
  box->resize(900, 1000);
  box->layout()->activate();
  // Qt holds back resize events for a widget that is not visible, so the layout is given its
  // rectangle directly.
  box->layout()->setGeometry(QRect(0, 0, 900, 1000));
  EXPECT_EQ(child->geometry(), QRect(0, 0, 900, 1000));
  EXPECT_EQ(box->layout()->maximumSize(), QSize(QLAYOUTSIZE_MAX, QLAYOUTSIZE_MAX));
}

TEST(withMinSize, WindowNeverSmallerThanTheMinimum) {
  auto r = Build(qapp(), demoConfig());
  r->Window()->show();
  r->Window()->resize(100, 100);
  QCoreApplication::processEvents();
  EXPECT_GE(r->Window()->width(), 400);
  EXPECT_GE(r->Window()->height(), 640);
  r->Window()->close();
}

TEST(uiPost, RunsOnTheUIThreadLater) {
  PostFunc post = uiPost(qapp());
  std::atomic<bool> ran{false};
  std::atomic<bool> onUI{false};
  std::thread t([&] {
    post([&] {
      // Stored before ran, so once the test sees ran as true this answer is final.
      onUI = QThread::currentThread() == qapp().thread();
      ran = true;
    });
  });
  t.join();
  // The UI thread has not pumped events yet, so the function could have run by now only if post
  // had called it directly.
  EXPECT_FALSE(ran.load()) << "queued, not run by the posting thread";
  ASSERT_TRUE(pumpUntil([&] { return ran.load(); }));
  EXPECT_TRUE(onUI.load());
  post(nullptr);  // an empty function is ignored
}

// The self-test, with fixtures that break one check each.

struct Sabotage {
  std::string name;
  // Called on the UI thread just before the check, once the window has been up for the given
  // delay.
  std::function<void(Running&)> change;
  std::string want;
};

TEST(SelfTest, SucceedsOnTheDemo) {
  SelfTestResult res = SelfTest(qapp(), "0.1.0", std::chrono::seconds(2));
  ASSERT_FALSE(res.err) << res.err.text();
  // The number of colours between this prefix and the suffix below depends on how the platform
  // draws, so it is left open.
  EXPECT_TRUE(res.summary.starts_with("window 480x820, ")) << res.summary;
  EXPECT_TRUE(res.summary.ends_with(" colours, phase 1, daemon reachable true")) << res.summary;
}

TEST(SelfTest, CheckFailures) {
  // The check stops at its first failure, in the order content, minimum size, window size,
  // colours, focus. Each fixture must therefore leave the earlier checks passing: hiding the
  // shell's content, for example, still gives the 400x640 minimum, because a hidden child does not
  // count, and so reaches the colour count.
  const std::vector<Sabotage> cases = {
      {"content replaced",
       [](Running& r) {
         QWidget* old = r.Window()->SetContent(new QLabel("something else"));
         old->setParent(r.Window());  // keep it alive with the window; only the shown content changes
       },
       "selftest: the window does not show the app's content"},
      {"a wider screen", [](Running& r) { r.Shell()->Content()->setMinimumWidth(420); },
       "selftest: content minimum size {420 640}, want {400 640}"},
      {"nothing drawn", [](Running& r) { r.Shell()->Content()->hide(); },
       "selftest: the window looks blank (1 colours)"},
      {"focus on a button",
       [](Running& r) {
         QPushButton* button = nullptr;
         for (QPushButton* b : r.content()->findChildren<QPushButton*>()) {
           if (b->isVisible() && b->isEnabled()) {
             button = b;
             break;
           }
         }
         // Inside a lambda this returns from the lambda only; the self-test then goes on with the
         // focus unchanged.
         ASSERT_TRUE(button);
         button->setFocusPolicy(Qt::StrongFocus);
         // Focus is checked only when the store reports the daemon reachable and the user signed
         // out, so this case needs the demo to have answered within the delay.
         r.Window()->Focus(button);
       },
       "selftest: the sign-in screen's entry has no keyboard focus (QPushButton)"},
  };
  for (const auto& c : cases) {
    // Each case builds its own application, so one fixture's damage does not carry over to the
    // next.
    SelfTestResult res = SelfTestWith(qapp(), demoConfig(), std::chrono::milliseconds(1500), c.change);
    ASSERT_TRUE(res.err) << c.name;
    EXPECT_EQ(res.err.text(), c.want) << c.name;
  }
}

TEST(SelfTest, TheLoopEndsBeforeTheCheck) {
  // Fires inside the self-test's own event loop, long before its 30 s timer. The result still
  // holds the error it was set up with, because only the check replaces it.
  QTimer::singleShot(100, &qapp(), [] { QCoreApplication::quit(); });
  bool checked = false;
  SelfTestResult res =
      SelfTestWith(qapp(), demoConfig(), std::chrono::seconds(30), [&](Running&) { checked = true; });
  EXPECT_FALSE(checked);
  ASSERT_TRUE(res.err);
  EXPECT_EQ(res.err.text(), "selftest: the window did not run");
}

TEST(SelfTest, TheStoreDoesNotStop) {
  // A backend that ignores cancellation keeps the store's loop busy past the wait.
  auto held = std::make_shared<Counting>(/*hold=*/true);
  Config c = demoConfig();
  c.BackendOverride = held;
  // The check runs after 300 ms, then the store gets 500 ms to stop. The held poll outlasts that,
  // and the stop error takes the place of whatever the check found.
  SelfTestResult stuck = SelfTestWith(qapp(), c, std::chrono::milliseconds(300), {}, std::chrono::milliseconds(500));
  // Released before the assertions, since an early return from the test would leave the poll
  // blocked.
  held->release();
  ASSERT_TRUE(stuck.err);
  EXPECT_EQ(stuck.err.text(), "selftest: the store did not stop");
}

TEST(colours, CountsEverySecondPixel) {
  QImage img(8, 8, QImage::Format_ARGB32);
  img.fill(Qt::white);
  EXPECT_EQ(colours(img), 1);
  // Odd rows and columns are not sampled.
  img.setPixelColor(1, 0, Qt::red);
  img.setPixelColor(0, 1, Qt::green);
  EXPECT_EQ(colours(img), 1);
  img.setPixelColor(2, 2, Qt::red);
  img.setPixelColor(4, 6, QColor(0, 0, 255, 128));
  img.setPixelColor(6, 6, QColor(0, 0, 255, 127));
  // White, the red at (2,2) and two blues: an alpha of 128 against 127 is enough to make them
  // different colours.
  EXPECT_EQ(colours(img), 4);
  // Fully transparent pixels are one colour whatever their red, green and blue (premultiplied).
  QImage clear(4, 4, QImage::Format_ARGB32);
  clear.fill(QColor(0, 0, 0, 0));
  // Writes the raw value, so the red stays in the image although the pixel is fully transparent;
  // premultiplying turns it to zero like its neighbours.
  clear.setPixel(2, 2, qRgba(255, 0, 0, 0));
  EXPECT_EQ(colours(clear), 1);
  EXPECT_EQ(colours(QImage()), 0);
}

}  // namespace
}  // namespace tessolink::gui::app
