// The scenes of a screenshot run: each one a whole application built by the assembly on the demo
// backend, driven by the script through the real widgets, and the run that writes them all.
#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QCoreApplication>
#include <QEvent>
#include <QIcon>
#include <QLineEdit>
#include <QMessageLogContext>
#include <QtGlobal>
#include <QPixmap>
#include <QRadioButton>
#include <QStyleHints>
#include <QTest>
#include <QWidget>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "gui/app/app.h"
#include "gui/model/friendly.h"
#include "gui/onboarding/onboarding.h"
#include "gui/screens/screens.h"
#include "gui/shots/shots.h"
#include "gui/theme/icons.h"
#include "gui/widgets/connect_button.h"
#include "gui/widgets/nav_bar.h"
#include "gui/widgets/tap.h"
#include "gui/window/window.h"
#include "proto/client.h"
#include "proto/codec.h"

namespace tessolink::gui::shots {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Real time allowed for a condition, a poll timer and the store's stop.
constexpr auto kWaitLimit = 10s;
// The longest single wait for a queued function.
constexpr auto kStep = 2ms;

// The host name of the demo server: the one the domain page shows as its example.
const QString kDemoServer = QString::fromLatin1(onboarding::kExampleDomain);
// The same host name as a std::string, for the backend and the memory; the QString above is for
// text typed into widgets.
const std::string kDemoServerStd = onboarding::kExampleDomain;

// Every password sign-in fails as the daemon reports a wrong password; the rest is the demo's.
class rejectingBackend final : public backend::Backend {
 public:
  // Shares ownership of the wrapped backend and passes each call except Login straight through to
  // it.
  explicit rejectingBackend(std::shared_ptr<backend::Backend> inner) : b_(std::move(inner)) {}

  base::Error ChangePassword(const base::Context& ctx, std::string_view o, std::string_view n) override {
    return b_->ChangePassword(ctx, o, n);
  }
  base::Error Connect(const base::Context& ctx) override { return b_->Connect(ctx); }
  base::Result<proto::ContentPage> Content(const base::Context& ctx, int64_t page) override {
    return b_->Content(ctx, page);
  }
  base::Error Down(const base::Context& ctx) override { return b_->Down(ctx); }
  base::Result<proto::LoginOutcome> Login(const base::Context&, std::string_view, std::string_view,
                                          std::string_view) override {
    // The wrapped backend never hears of the attempt, so its session stays signed out. The error
    // is of the kind a daemon's reply produces, which lets the page show it as a wrong password.
    return base::Unexpected(proto::RemoteError("invalid username or password"));
  }
  base::Result<proto::LoginOutcome> LoginSSO(const base::Context& ctx, std::string_view d, std::string_view p,
                                             std::string_view t) override {
    return b_->LoginSSO(ctx, d, p, t);
  }
  base::Error Logout(const base::Context& ctx) override { return b_->Logout(ctx); }
  base::Result<proto::NotificationPage> Notifications(const base::Context& ctx, int64_t page) override {
    return b_->Notifications(ctx, page);
  }
  base::Result<proto::Profile> Profile(const base::Context& ctx) override { return b_->Profile(ctx); }
  base::Result<proto::SessionInfo> Session(const base::Context& ctx) override { return b_->Session(ctx); }
  base::Result<proto::StatusView> Status(const base::Context& ctx) override { return b_->Status(ctx); }
  base::Error Up(const base::Context& ctx) override { return b_->Up(ctx); }
  base::Result<std::vector<proto::Daily>> Usage(const base::Context& ctx) override { return b_->Usage(ctx); }

 private:
  std::shared_ptr<backend::Backend> b_;
};

// Layout requests, deferred deletions and the like: the toolkit's own posted events, never its
// timers (those run on real time and would make two runs differ).
void flushToolkit() {
  // Outside a running event loop the general call leaves deferred deletions alone, so the second
  // call asks for them by type. Without it, widgets given to deleteLater would pile up between
  // scenes.
  QCoreApplication::sendPostedEvents();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Check boxes and radio buttons are also QAbstractButtons in Qt. They are left out so that a
// search by button text cannot return one of them.
bool isButton(QWidget* o) {
  return qobject_cast<QAbstractButton*>(o) && !qobject_cast<QCheckBox*>(o) && !qobject_cast<QRadioButton*>(o);
}

// Widgets that take a click as a whole. row uses this to find the container around a label, and
// skips whatever isButton already accepts.
bool isTappable(QWidget* o) {
  return qobject_cast<screens::ListRow*>(o) || qobject_cast<widgets::Tap*>(o) || qobject_cast<widgets::NavTab*>(o) ||
         qobject_cast<widgets::ConnectButton*>(o);
}

// QIcon has no comparison of its own, so both icons are drawn at the same size and their pixels
// compared. A null icon or an empty size is refused first, because two empty images would compare
// as equal.
bool sameIcon(const QIcon& icon, theme::Icon want, QSize size) {
  if (icon.isNull() || !size.isValid() || size.isEmpty()) return false;
  return icon.pixmap(size).toImage() == theme::IconQIcon(want).pixmap(size).toImage();
}

// The conditions of the script.
bool signedOut(const model::Snapshot& s) { return s.Phase == model::PhaseSignedOut; }
// Waits for the usage figures as well as the phase, so a shot taken next does not depend on
// whether they had arrived.
bool signedIn(const model::Snapshot& s) { return s.Phase == model::PhaseSignedIn && s.Usage.has_value(); }
// An error alone is not enough: Busy must be empty too, which means that the action which failed
// has ended.
bool busyEmptyWithError(const model::Snapshot& s) { return s.Busy.empty() && !s.LastError.empty(); }
// The connected label can come before the gateway list and the usage, so all three are required. A
// scene without gateways can never meet this and needs a condition of its own.
bool connected(const model::Snapshot& s) {
  return model::StatusLabel(s).first == model::KindConnected && s.Status.gateways && !s.Status.gateways->empty() &&
         s.Usage.has_value();
}
bool busyIs(const model::Snapshot& s, std::string_view name) { return s.Busy == name; }

// The offscreen platform says this once for every window it shows; the run shows 48 of them.
QtMessageHandler previousHandler = nullptr;
void quietHandler(QtMsgType type, const QMessageLogContext& ctx, const QString& msg) {
  // Drops only a warning with exactly this text. Everything else goes to the handler that was
  // installed before, or to stderr if there was none.
  if (type == QtWarningMsg && msg == QLatin1String("This plugin does not support propagateSizeHints()")) return;
  if (previousHandler) {
    previousHandler(type, ctx, msg);
  } else {
    std::fprintf(stderr, "%s\n", qPrintable(msg));
  }
}

}  // namespace

// ---- Scene ----

Scene::Scene(QApplication& app, const std::string& version, const std::string& notices, QSize size, SceneFlags f,
             std::vector<backend::DemoOption> sceneOpts)
    : sh_(std::make_shared<SceneShared>()) {
  // The callbacks below hold this shared state and not the scene itself, so it stays valid for as
  // long as the application keeps them.
  std::shared_ptr<SceneShared> sh = sh_;
  std::function<base::Time()> now = [sh] { return sh->clock.now(); };

  std::vector<backend::DemoOption> opts;
  opts.push_back(backend::WithClock(now));
  for (auto& o : sceneOpts) opts.push_back(std::move(o));
  // The demo backend starts with alice signed in unless the scene asks otherwise, so a scene with
  // default flags opens on the main view.
  if (!f.signedOut) opts.push_back(backend::WithSignedIn("alice", kDemoServerStd));
  std::shared_ptr<backend::Backend> b = backend::NewDemo(std::move(opts));
  if (f.rejectLogin) b = std::make_shared<rejectingBackend>(std::move(b));

  // The memory is filled before the application is built from it. With default flags the terms are
  // accepted and the privacy notice is marked as shown, so neither gets in the way; the two
  // pending flags leave them open.
  auto mem = std::make_shared<app::memDomain>();
  if (f.rememberDomain) (void)mem->SaveLastDomain(kDemoServerStd);
  if (f.hideIP) (void)mem->SaveShowPublicIP(false);
  if (!f.termsPending) (void)mem->SaveTermsAccepted();
  if (!f.privacyPending) (void)mem->SavePrivacyNoticeShown();

  app::Config cfg;
  cfg.DemoMode = true;
  cfg.AppVersion = version;
  cfg.NoticesFile = notices;
  cfg.PostToUI = [q = sh->q](std::function<void()> fn) {
    if (fn) q->Push(std::move(fn));
  };
  cfg.IPLookup = [sh](const base::Context& ctx) {
    // Counted when the lookup starts, while applied counts when its result has run on the UI side.
    // The two being equal is how settle knows that no lookup is under way.
    sh->lookups.fetch_add(1);
    return app::demoLookup(ctx);
  };
  // Reports success without opening anything, so that a run never starts a browser.
  cfg.URLOpener = [](const QUrl&) { return base::Error(); };
  cfg.BackendOverride = b;
  if (f.ssoBlocks) {
    // A browser sign-in that never completes.
    cfg.SignInFunc = [](const base::Context& ctx, const std::string&) -> base::Result<std::string> {
      // Blocks until the context is cancelled and then returns the context's error, so the wait
      // lasts until the application gives up on it.
      ctx.Done().Wait();
      return base::Unexpected(ctx.Err());
    };
  }
  cfg.ShellPostToUI = [sh](std::function<void()> fn) {
    if (!fn) return;
    // The function is stored in a queue that the shared state owns. A strong pointer inside it
    // would keep that state alive through its own queue, so it holds a weak one.
    std::weak_ptr<SceneShared> weak = sh;
    sh->q->Push([fn = std::move(fn), weak] {
      fn();
      // Counts after fn has run: when the numbers match, the result is already in the widgets and
      // not merely queued.
      if (auto s = weak.lock()) s->applied.fetch_add(1);
    });
  };
  cfg.SettingsMemory = mem;
  cfg.NowFunc = now;
  cfg.PollTimers = sh->timers;

  r_ = app::Build(app, std::move(cfg));
  w_ = r_->Window();
  w_->resize(size);
  w_->show();
  QApplication::setActiveWindow(w_);
  flushToolkit();
}

void Scene::start() {
  // Subscribes before Start so that no snapshot is missed. The callback writes into this scene,
  // which is why close ends the subscription.
  unsub_ = r_->Store()->Subscribe([this](model::Snapshot s) { seen_ = std::move(s); });
  r_->Start();
  // Takes the first timer the store arms; poll needs one in hand to fire.
  timer_ = nextTimer();
}

// A destructor must not throw, so a failing close is swallowed. A close that has already failed is
// not tried again because closed_ is set by then.
Scene::~Scene() {
  if (!closed_ && r_) {
    try {
      close();
    } catch (const ShotFailure&) {
      // Closing after a failure: the run reports the failure it already has.
    }
  }
  r_.reset();
  // Deletes what the application left to deleteLater, so that none of it lives on into the next
  // scene.
  flushToolkit();
}

// Waits in real time until the store arms its next poll timer and returns the event that fires it.
// failf leaves by exception, so the dereference below is reached only with a timer.
std::shared_ptr<base::Event> Scene::nextTimer() {
  auto t = sh_->timers->ch.PopFor(kWaitLimit);
  if (!t) failf("no poll timer armed");
  return *t;
}

void Scene::drain() {
  while (true) {
    auto fn = sh_->q->TryPop();
    if (!fn) {
      flushToolkit();
      // Flushing the toolkit can queue new functions, so the queue is looked at again and the loop
      // ends only when both have run dry.
      if (sh_->q->Size() == 0) return;
      continue;
    }
    (*fn)();
  }
}

// Runs one queued function at a time and checks the condition after each, so a state that lasts
// for a single snapshot is still noticed. The final drain runs whatever is left, so seen_ may
// already have moved past the condition on return.
void Scene::until(const std::string& description, const Condition& cond) {
  const auto start = Clock::now();
  while (!cond(seen_)) {
    if (Clock::now() - start > kWaitLimit) failf("timed out waiting for {}", description);
    if (auto fn = sh_->q->PopFor(kStep)) {
      (*fn)();
      flushToolkit();
    }
  }
  drain();
}

// Closing the event makes the timer fire. The next timer being armed shows that the store has gone
// round its poll, and drain then brings the resulting snapshot into the scene.
void Scene::poll() {
  timer_->Close();
  timer_ = nextTimer();
  drain();
}

// Compares the last delivered snapshot with the store's current one, using JSON text for the
// nested status. A status that cannot be encoded counts as not caught up. The lists are left to
// settle's own check.
bool Scene::caughtUp() const {
  const model::Snapshot now = r_->Store()->Snapshot();
  auto seenStatus = proto::ToJson(seen_.Status), nowStatus = proto::ToJson(now.Status);
  return seenStatus && nowStatus && *seenStatus == *nowStatus && seen_.Phase == now.Phase &&
         seen_.Reachable == now.Reachable && seen_.Busy == now.Busy && seen_.LastError == now.LastError;
}

void Scene::settle() {
  // A signed-in scene must also have its notifications loaded, not just idle, because the badge on
  // the bell depends on them.
  auto listsQuiet = [](const model::Snapshot& s) {
    return !s.Content.Loading && !s.Notifications.Loading &&
           (s.Phase != model::PhaseSignedIn || s.Notifications.Loaded);
  };
  until("the window to settle", [&](const model::Snapshot& s) {
    // Connecting and waiting for the browser count as idle, since some shots are taken in the
    // middle of them and would otherwise time out here.
    const bool idle = s.Busy.empty() || s.Busy == model::kBusyConnect || s.SSOWaiting;
    return idle && lookups() == applied() && listsQuiet(s);
  });
  // Each shot moves the scene's clock on by three seconds, so adding a shot in the middle of a
  // scene changes the times that its later shots see.
  clock().advance(3s);
  poll();
  // The poll's snapshot can still be on its way when the queue runs dry: the store lets whichever task
  // is already delivering (a fetch finishing, say) deliver for everyone, so the shot also waits until
  // what was delivered here is the store's current state.
  until("the lookup to finish", [&](const model::Snapshot& s) {
    return lookups() == applied() && !containsVisibleText(w_, QString::fromLatin1("Looking up...")) && listsQuiet(s) &&
           caughtUp();
  });
}

// Clicks just inside the top-left corner of the given widget, so callers pass the widget that
// should react and not a label inside it. Draining afterwards lets the next step see what the
// click caused.
void Scene::tap(QWidget* w) {
  QTest::mouseClick(w, Qt::LeftButton, Qt::NoModifier, QPoint(1, 1));
  drain();
}

// The existing text is not cleared, so this suits an empty entry.
void Scene::typeInto(QLineEdit* e, const QString& text) {
  w_->Focus(e);
  QTest::keyClicks(e, text);
  drain();
}

// Needs the sign-in page to be showing, or entry fails the run. It does not wait for the outcome;
// the caller follows with until and the result it expects.
void Scene::signIn(const QString& password) {
  typeInto(entry(QStringLiteral("User Name")), QStringLiteral("alice"));
  typeInto(entry(QStringLiteral("Password")), password);
  tap(button(QStringLiteral("Sign in")));
}

// Never returns null: a missing entry ends the run with the texts on screen in the message. The
// script also calls it, and the button finders, only to prove that a page or dialog is open.
QLineEdit* Scene::entry(const QString& placeholder) {
  QLineEdit* e = findEntry(w_, placeholder);
  if (!e) failf("no entry {} (texts {})", quote(placeholder), quoteList(visibleTexts(w_)));
  return e;
}

QAbstractButton* Scene::button(const QString& text) {
  QAbstractButton* b = findButton(w_, text);
  if (!b) failf("no button {} (texts {})", quote(text), quoteList(visibleTexts(w_)));
  return b;
}

QAbstractButton* Scene::overlayButton(const QString& text) {
  QAbstractButton* found = nullptr;
  // Looks only in the topmost overlay, so a button with the same text on the page below cannot be
  // picked by mistake.
  if (window::Overlay* top = w_->TopOverlay()) {
    walkVisible(
        [&](QWidget* o) {
          if (isButton(o) && static_cast<QAbstractButton*>(o)->text() == text) found = static_cast<QAbstractButton*>(o);
          return found != nullptr;
        },
        top);
  }
  if (!found) failf("no button {} in a dialog (texts {})", quote(text), quoteList(visibleTexts(w_)));
  return found;
}

QWidget* Scene::connectButton() {
  QWidget* found = nullptr;
  walkVisible(
      [&](QWidget* o) {
        if (qobject_cast<widgets::ConnectButton*>(o)) found = o;
        return found != nullptr;
      },
      w_->Content());
  if (!found) failf("no connect button (texts {})", quoteList(visibleTexts(w_)));
  return found;
}

// Walks twice: first to find the bar, then to collect its tabs in the order they are met. The
// second walk returns false throughout so that it does not stop at the first tab. Indexes start at
// 0, and one past the last tab fails the run.
QWidget* Scene::navTab(int index) {
  widgets::NavBar* bar = nullptr;
  walkVisible(
      [&](QWidget* o) {
        bar = qobject_cast<widgets::NavBar*>(o);
        return bar != nullptr;
      },
      w_->Content());
  if (!bar) failf("no navigation bar");
  std::vector<QWidget*> tabs;
  walkVisible(
      [&](QWidget* o) {
        if (auto* t = qobject_cast<widgets::NavTab*>(o); t && t->Bar() == bar) tabs.push_back(t);
        return false;
      },
      bar);
  if (index < 0 || index >= static_cast<int>(tabs.size())) failf("no tab {}", index);
  return tabs[static_cast<size_t>(index)];
}

// A row's text sits in a widget inside it, so each tappable container is searched for an exact
// match and the container is returned. One without the text does not end the outer walk.
QWidget* Scene::row(const QString& text) {
  QWidget* found = nullptr;
  walkVisible(
      [&](QWidget* o) {
        if (isButton(o) || !isTappable(o)) return false;
        const bool holds = walkVisible(
            [&](QWidget* inner) {
              auto t = textOf(inner);
              return t && *t == text;
            },
            o);
        if (holds) found = o;
        return holds;
      },
      w_->Content());
  if (!found) failf("no row {} (texts {})", quote(text), quoteList(visibleTexts(w_)));
  return found;
}

QAbstractButton* Scene::bell() {
  QAbstractButton* found = nullptr;
  walkVisible(
      [&](QWidget* o) {
        if (isButton(o)) {
          auto* b = static_cast<QAbstractButton*>(o);
          // The bell is recognised by its drawn icon and not by a text.
          if (sameIcon(b->icon(), theme::IconBell, b->iconSize())) found = b;
        }
        return found != nullptr;
      },
      w_->Content());
  if (!found) failf("no notifications bell");
  return found;
}

void Scene::close() {
  if (closed_ || !r_) return;
  // Set before anything here can fail, so that the destructor does not go through the same wait a
  // second time.
  closed_ = true;
  if (unsub_) unsub_();
  w_->close();
  flushToolkit();
  if (!r_->Wait(kWaitLimit)) failf("the store did not stop");
}

// ---- Generator ----

Generator::Generator(QApplication& app, std::string dir, std::string version, std::string notices)
    : size(kSizes[0]), app_(app), dir_(std::move(dir)), version_(std::move(version)), notices_(std::move(notices)) {}

Generator::~Generator() { open_.clear(); }

Scene& Generator::scene(SceneFlags flags, std::vector<backend::DemoOption> opts) {
  // The list holds pointers, so the reference returned below stays good while more scenes are
  // opened. It ends with done.
  open_.push_back(std::make_unique<Scene>(app_, version_, notices_, size, flags, std::move(opts)));
  // Open before it starts, so that a scene whose first poll timer never comes is still closed.
  open_.back()->start();
  return *open_.back();
}

// The file name joins the shot's name and the size: "01-domain" at 480 by 820 would become
// "01-domain-480x820.png". A failed write ends the run through the same exception as a failed
// step.
void Generator::shot(Scene& s, const std::string& name) {
  s.settle();
  QImage image = s.window()->Capture();
  const std::string file = fmt::format("{}-{}x{}.png", name, size.width(), size.height());
  auto path = writeShot(dir_, file, image);
  if (!path) fail(path.error());
  written_.push_back(*path);
}

// The caller's reference is dead afterwards. If close fails, the scene is still in the list and
// Run disposes of it.
void Generator::done(Scene& s) {
  s.close();
  for (auto it = open_.begin(); it != open_.end(); ++it) {
    if (it->get() == &s) {
      open_.erase(it);
      break;
    }
  }
}

// Turns a ShotFailure from any depth of the script into a returned error; other exceptions pass
// through. The paths of shots written before the failure stay in written_.
base::Error Generator::Run(const std::function<void(Generator&)>& run) {
  try {
    run(*this);
  } catch (const ShotFailure& f) {
    // Every scene still open is closed (the destructor ignores a store that does not stop then).
    while (!open_.empty()) {
      std::unique_ptr<Scene> s = std::move(open_.back());
      open_.pop_back();
      s.reset();
    }
    return base::Wrap(f.err, "screenshots");
  }
  return {};
}

// ---- the script ----

void script(Generator& g) {
  using backend::WithConnectDelay;
  const QString server = kDemoServer;

  {  // The domain page, then the sign-in page it leads to.
    Scene& s = g.scene({.signedOut = true});
    s.until("signed out", signedOut);
    g.shot(s, "01-domain");
    s.typeInto(s.entry(server), server);
    s.tap(s.button(QStringLiteral("Next")));
    // The result is ignored: the call only checks that Next led to the sign-in page before the
    // shot.
    s.entry(QStringLiteral("User Name"));
    g.shot(s, "02-signin");
    g.done(s);
  }
  {
    Scene& s = g.scene({.signedOut = true, .rememberDomain = true, .rejectLogin = true});
    s.until("signed out", signedOut);
    s.signIn(QStringLiteral("wrong-password"));
    s.until("the sign-in error", busyEmptyWithError);
    g.shot(s, "03-signin-error");
    g.done(s);
  }
  {
    Scene& s = g.scene({.signedOut = true, .rememberDomain = true}, {backend::WithResetRequired()});
    s.until("signed out", signedOut);
    s.signIn(QStringLiteral("Initial-1234"));
    s.until("the password change",
            [](const model::Snapshot& x) { return x.Phase == model::PhaseResetRequired && x.Busy.empty(); });
    g.shot(s, "04-change-password");
    g.done(s);
  }
  {
    // The delay is measured on the scene's clock, not in real time, so the connect stays pending
    // until the script moves that clock.
    Scene& s = g.scene({}, {WithConnectDelay(5s)});
    s.until("signed in", signedIn);
    g.shot(s, "05-vpn-disconnected");
    s.tap(s.connectButton());
    s.until("connect running", [](const model::Snapshot& x) { return busyIs(x, model::kBusyConnect); });
    const auto start = Clock::now();
    // The store learns of the new tunnel state only by polling, so the loop polls until it shows.
    // The clock stands still meanwhile, which keeps the connect from finishing early.
    while (s.seen().Status.status.state != "STARTING") {
      if (Clock::now() - start > kWaitLimit) failf("timed out waiting for {}", "the tunnel to start");
      s.poll();
    }
    g.shot(s, "06-vpn-connecting");
    // The shot above already moved the clock by 3 seconds, so this makes 8 since the connect
    // began, past its delay of 5.
    s.clock().advance(5s);
    s.until("connect done", [](const model::Snapshot& x) { return x.Busy.empty(); });
    s.clock().advance(65s);
    s.poll();
    s.until("connected", connected);
    g.shot(s, "07-vpn-connected");
    g.done(s);
  }
  {
    Scene& s = g.scene({}, {WithConnectDelay(0s), backend::WithConnectError(proto::RemoteError("handshake failed"))});
    s.until("signed in", signedIn);
    s.tap(s.connectButton());
    s.until("connect failed", busyEmptyWithError);
    s.poll();
    g.shot(s, "08-vpn-failed");
    g.done(s);
  }
  {
    Scene& s = g.scene({}, {backend::WithOtherOwner()});
    s.until("signed in", signedIn);
    g.shot(s, "09-vpn-other-owner");
    g.done(s);
  }
  {
    // The scene is not marked signed out, but with the service unreachable the application falls
    // back to onboarding. The remembered domain takes it straight to the sign-in page that signIn
    // needs.
    Scene& s = g.scene({.rememberDomain = true}, {backend::WithUnreachable()});
    s.until("the unreachable reason", [](const model::Snapshot& x) { return !x.Reason.empty(); });
    s.signIn(QStringLiteral("any-password"));
    s.until("the sign-in error", busyEmptyWithError);
    g.shot(s, "10-signin-no-daemon");
    g.done(s);
  }
  {
    Scene& s = g.scene({}, {WithConnectDelay(0s), backend::WithNoGateways()});
    s.until("signed in", signedIn);
    s.tap(s.connectButton());
    s.until("connect done",
            [](const model::Snapshot& x) { return x.Busy.empty() && x.Status.status.state == "STARTED"; });
    s.clock().advance(5s);
    s.poll();
    // Asks for the label alone, because connected also wants at least one gateway and this scene
    // has none.
    s.until("connected", [](const model::Snapshot& x) { return model::StatusLabel(x).first == model::KindConnected; });
    g.shot(s, "11-vpn-empty-gateways");
    g.done(s);
  }
  {  // The profile and settings tabs with their dialogs.
    Scene& s = g.scene({});
    s.until("signed in", signedIn);
    s.tap(s.navTab(1));
    s.until("the profile", [](const model::Snapshot& x) { return x.Profile.has_value(); });
    g.shot(s, "12-profile-userdata");
    s.tap(s.button(QStringLiteral("Devices")));
    g.shot(s, "13-profile-devices");
    s.tap(s.row(QStringLiteral("Pixel 6")));
    s.overlayButton(QStringLiteral("Close"));
    g.shot(s, "14-device-dialog");
    s.tap(s.overlayButton(QStringLiteral("Close")));
    s.tap(s.navTab(3));
    g.shot(s, "15-settings");
    s.tap(s.row(QStringLiteral("SignOut")));
    g.shot(s, "16-signout-dialog");
    s.tap(s.overlayButton(QStringLiteral("Cancel")));
    s.tap(s.row(QStringLiteral("Update Password")));
    g.shot(s, "17-update-password-dialog");
    s.tap(s.overlayButton(QStringLiteral("Cancel")));
    s.tap(s.row(QStringLiteral("Licenses")));
    s.overlayButton(QStringLiteral("Open online"));
    g.shot(s, "18-licenses-dialog");
    g.done(s);
  }
  {
    Scene& s = g.scene({.hideIP = true});
    s.until("signed in", signedIn);
    g.shot(s, "19-vpn-location-hidden");
    // Checked after the shot, when settle has given a lookup time to start. Settling works here
    // because zero lookups equal zero results.
    if (int n = s.lookups(); n != 0) failf("{} IP lookups with the setting off", n);
    g.done(s);
  }
  {
    Scene& s = g.scene({.signedOut = true, .rememberDomain = true, .ssoBlocks = true});
    s.until("signed out", signedOut);
    s.tap(s.button(QStringLiteral("Google")));
    s.until("the browser wait", [](const model::Snapshot& x) { return x.SSOWaiting; });
    g.shot(s, "20-signin-sso-waiting");
    g.done(s);
  }
  {
    Scene& s = g.scene({.signedOut = true, .termsPending = true});
    s.until("signed out", signedOut);
    s.button(QStringLiteral("Agree"));
    g.shot(s, "21-terms");
    g.done(s);
  }
  {
    Scene& s = g.scene({});
    s.until("signed in", signedIn);
    s.tap(s.navTab(2));
    s.until("the content", [](const model::Snapshot& x) { return x.Content.Loaded && !x.Content.Loading; });
    g.shot(s, "22-content");
    s.tap(s.bell());
    s.overlayButton(QStringLiteral("Close"));
    g.shot(s, "23-notifications");
    g.done(s);
  }
  {
    Scene& s = g.scene({.privacyPending = true});
    s.until("signed in", signedIn);
    // With the notice pending, the tap brings up its dialog, and the Ok button is looked up only
    // to confirm that.
    s.tap(s.connectButton());
    s.overlayButton(QStringLiteral("Ok"));
    g.shot(s, "24-privacy-notice");
    g.done(s);
  }
}

// ---- the run ----

base::Result<std::vector<std::string>> Screenshots(const std::string& dir, const std::string& version) {
  if (auto err = prepareDir(dir)) return base::Unexpected(err);
  auto notices = NoticesSample::Create();
  if (!notices) return base::Unexpected(notices.error());

  // The headless application: the offscreen platform draws in memory and needs no display.
  std::unique_ptr<QApplication> own;
  // An application that already exists is used as it is. Only one made here is owned, and it is
  // destroyed on return.
  auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
  if (!app) {
    // Has to be set before the QApplication is constructed, which is when the platform is chosen.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // QApplication keeps references to argc and argv for its whole life, so they are static and
    // not locals of this block.
    static int argc = 1;
    static char arg0[] = "tessolink-app";
    static char* argv[] = {arg0, nullptr};
    own = std::make_unique<QApplication>(argc, argv);
    app = own.get();
  }
  if (!theme::IconsLoaded()) {
    if (auto err = theme::LoadIcons()) return base::Unexpected(base::Wrap(err, "screenshots"));
  }
  if (auto err = app::setupApp(*app)) return base::Unexpected(base::Wrap(err, "screenshots"));

  // A steady text cursor, and no quitting when a scene's window closes.
  const int flash = QGuiApplication::styleHints()->cursorFlashTime();
  const bool quitOnClose = QGuiApplication::quitOnLastWindowClosed();
  QGuiApplication::styleHints()->setCursorFlashTime(0);
  QGuiApplication::setQuitOnLastWindowClosed(false);
  previousHandler = qInstallMessageHandler(quietHandler);

  std::vector<std::string> written;
  base::Error err;
  {
    // The inner block destroys the generator, and with it any open scene, while the message filter
    // and the changed settings are still in force.
    Generator g(*app, dir, version, (*notices)->Path());
    err = g.Run([](Generator& gen) {
      for (QSize size : kSizes) {
        // scene and shot both read the size, so it is set before the whole script runs again for
        // each one.
        gen.size = size;
        script(gen);
      }
    });
    written = g.written();
  }
  qInstallMessageHandler(previousHandler);
  previousHandler = nullptr;
  QGuiApplication::styleHints()->setCursorFlashTime(flash);
  QGuiApplication::setQuitOnLastWindowClosed(quitOnClose);
  // On failure the list of paths is dropped, although files written before it remain in the
  // directory.
  if (err) return base::Unexpected(err);
  return written;
}

}  // namespace tessolink::gui::shots
