#include "gui/app/app.h"

#include <QApplication>
#include <QLayoutItem>
#include <QMetaObject>
#include <QObject>
#include <QVariant>
#include <QWidget>
#include <algorithm>

#include "gui/appconfig/appconfig.h"
#include "gui/backend/demo.h"
#include "gui/shell/shell.h"
#include "gui/theme/icons.h"
#include "gui/theme/theme.h"
#include "gui/window/window.h"
#include "sso/sso.h"

namespace tessolink::gui::app {

namespace {

constexpr const char* kProviderGoogle = "google";
constexpr const char* kProviderEntra = "entra";
// Set on an application once its look is installed: every scene of the screenshots builds on the
// same application, and the fonts need registering only once.
constexpr const char* kLookProperty = "tessolinkLookInstalled";

// What uiPost's functions share: the application to queue to while it lives.
struct PostState {
  std::mutex mu;
  QApplication* app = nullptr;  // null once the application is going
};

// A child of the application whose destruction (inside the application's own destructor, before
// its memory goes) closes the queue. The lock makes a post either finish its queueing first or
// see the queue closed.
class PostGuard final : public QObject {
 public:
  PostGuard(QApplication* app, std::shared_ptr<PostState> state) : QObject(app), state_(std::move(state)) {
    // aboutToQuit comes earlier, when the event loop ends: what is queued after it never runs, so
    // it is not queued at all.
    QObject::connect(app, &QCoreApplication::aboutToQuit, this, [s = state_] {
      std::scoped_lock lock(s->mu);
      s->app = nullptr;
    });
  }
  ~PostGuard() override {
    std::scoped_lock lock(state_->mu);
    state_->app = nullptr;
  }

 private:
  std::shared_ptr<PostState> state_;
};

}  // namespace

PostFunc uiPost(QApplication& app) {
  auto state = std::make_shared<PostState>();
  state->app = &app;
  new PostGuard(&app, state);  // owned by the application
  return [state](std::function<void()> fn) {
    if (!fn) return;
    std::scoped_lock lock(state->mu);
    if (!state->app) return;
    // Taking the lock once more before running orders the run after the queueing for race
    // detectors, which cannot see the synchronisation inside Qt's event queue.
    QMetaObject::invokeMethod(
        state->app,
        [state, fn = std::move(fn)] {
          { std::scoped_lock again(state->mu); }
          fn();
        },
        Qt::QueuedConnection);
  };
}

// ---- Config ----

Config ProductionConfig(std::string socketPath, std::string appVersion, std::string settingsFile) {
  Config c;
  c.SocketPath = std::move(socketPath);
  c.AppVersion = std::move(appVersion);
  c.SettingsFile = std::move(settingsFile);
  return c;
}

std::shared_ptr<backend::Backend> Config::backendFor() const {
  if (BackendOverride) return BackendOverride;
  if (DemoMode) {
    // The system clock and a 2-s connect are the demo's own defaults.
    return backend::NewDemo({backend::WithConnectDelay(std::chrono::seconds(2))});
  }
  return backend::NewSocket(SocketPath, std::chrono::milliseconds(100));
}

std::pair<std::vector<std::string>, model::SSOFunc> Config::ssoFor() const {
  if (SignInFunc) return {{kProviderGoogle, kProviderEntra}, SignInFunc};
  if (DemoMode) return {{kProviderGoogle, kProviderEntra}, demoSSO};
  return {sso::Available(), browserSSO};
}

std::shared_ptr<appconfig::DomainMemory> Config::memoryFor() const {
  if (SettingsMemory) return SettingsMemory;
  if (DemoMode) return std::make_shared<memDomain>();
  return std::shared_ptr<appconfig::DomainMemory>(appconfig::Open(SettingsFile));
}

iplookup::Func Config::lookupFunc() const {
  if (IPLookup) return IPLookup;
  if (DemoMode) return demoLookup;
  return iplookup::New();
}

PostFunc Config::post(QApplication& app) const {
  if (PostToUI) return PostToUI;
  return uiPost(app);
}

// ---- sign-in and lookup ----

base::Result<std::string> browserSSO(const base::Context& ctx, const std::string& provider) {
  auto p = sso::Lookup(provider);
  if (!p) return base::Unexpected(p.error());
  sso::LoginOptions opts;
  opts.openHook = [](const std::string& url) { return sso::OpenBrowser(url); };
  return sso::Login(ctx, *p, opts);
}

base::Result<std::string> demoSSO(const base::Context& ctx, const std::string& /*provider*/) {
  if (base::SleepFor(ctx, std::chrono::seconds(1))) return base::Unexpected(sso::ErrSignInCancelled);
  return std::string(kDemoIDToken);
}

base::Result<iplookup::IPInfo> demoLookup(const base::Context& /*ctx*/) {
  return iplookup::IPInfo{"203.0.113.7", "Pakistan", "PK"};
}

base::Error setupApp(QApplication& app) {
  base::Error err;
  if (!app.property(kLookProperty).toBool()) {
    err = theme::Install(app);
    if (!err) app.setProperty(kLookProperty, true);
  }
  app.setWindowIcon(theme::IconQIcon(theme::IconLogo));
  return err;
}

// ---- minSizeLayout ----

minSizeLayout::minSizeLayout(QSize min, QWidget* parent) : QLayout(parent), min_(min) {
  setContentsMargins(0, 0, 0, 0);
  setSpacing(0);
}

minSizeLayout::~minSizeLayout() {
  while (QLayoutItem* item = takeAt(0)) delete item;
}

void minSizeLayout::addItem(QLayoutItem* item) {
  items_.push_back(item);
  invalidate();
}

int minSizeLayout::count() const { return static_cast<int>(items_.size()); }

QLayoutItem* minSizeLayout::itemAt(int index) const {
  if (index < 0 || index >= count()) return nullptr;
  return items_[static_cast<size_t>(index)];
}

QLayoutItem* minSizeLayout::takeAt(int index) {
  if (index < 0 || index >= count()) return nullptr;
  QLayoutItem* item = items_[static_cast<size_t>(index)];
  items_.erase(items_.begin() + index);
  invalidate();
  return item;
}

void minSizeLayout::setGeometry(const QRect& rect) {
  QLayout::setGeometry(rect);
  for (QLayoutItem* item : items_) item->setGeometry(rect);
}

QSize minSizeLayout::minimumSize() const {
  QSize m = min_;
  for (QLayoutItem* item : items_) {
    if (item->isEmpty()) continue;  // a hidden child does not count
    m = m.expandedTo(item->minimumSize());
  }
  return m;
}

QSize minSizeLayout::sizeHint() const { return minimumSize(); }

QSize minSizeLayout::maximumSize() const { return QSize(QLAYOUTSIZE_MAX, QLAYOUTSIZE_MAX); }

Qt::Orientations minSizeLayout::expandingDirections() const { return Qt::Horizontal | Qt::Vertical; }

QWidget* withMinSize(QWidget* w, QSize min) {
  auto* box = new QWidget;
  auto* layout = new minSizeLayout(min, box);
  if (w) layout->addWidget(w);
  return box;
}

// ---- memDomain ----

std::string memDomain::LastDomain() {
  std::scoped_lock lock(mu);
  return last;
}
base::Error memDomain::SaveLastDomain(const std::string& domain) {
  std::scoped_lock lock(mu);
  last = domain;
  return {};
}
bool memDomain::ShowPublicIP() {
  std::scoped_lock lock(mu);
  return !hideIP;
}
base::Error memDomain::SaveShowPublicIP(bool show) {
  std::scoped_lock lock(mu);
  hideIP = !show;
  return {};
}
bool memDomain::TermsAccepted() {
  std::scoped_lock lock(mu);
  return terms;
}
base::Error memDomain::SaveTermsAccepted() {
  std::scoped_lock lock(mu);
  terms = true;
  return {};
}
bool memDomain::PrivacyNoticeShown() {
  std::scoped_lock lock(mu);
  return privacy;
}
base::Error memDomain::SavePrivacyNoticeShown() {
  std::scoped_lock lock(mu);
  privacy = true;
  return {};
}
int64_t memDomain::NotificationsSeenID() {
  std::scoped_lock lock(mu);
  return seen;
}
base::Error memDomain::SaveNotificationsSeenID(int64_t id) {
  std::scoped_lock lock(mu);
  seen = id;
  return {};
}

// ---- Build and Running ----

std::unique_ptr<Running> Build(QApplication& app, Config cfg) {
  // A look that cannot be installed (a font missing) leaves the toolkit's default look; the
  // program still works, so the failure does not stop it.
  (void)setupApp(app);

  std::unique_ptr<Running> r(new Running());
  r->post_ = cfg.post(app);

  std::vector<model::Option> opts;
  opts.push_back(model::WithPost(r->post_));
  if (cfg.NowFunc) opts.push_back(model::WithClock(cfg.NowFunc));
  if (cfg.PollTimers) opts.push_back(model::WithTimers(cfg.PollTimers));
  auto [providers, ssoRun] = cfg.ssoFor();
  opts.push_back(model::WithSSO(std::move(providers), std::move(ssoRun)));
  r->store_ = model::New(cfg.backendFor(), std::move(opts));

  r->window_ = std::make_unique<window::Window>();
  r->window_->setWindowTitle(QString::fromUtf8(kTitle));
  r->window_->setWindowIcon(theme::IconQIcon(theme::IconLogo));
  // The master window: closing it ends the event loop (it is the only top-level window).
  r->window_->setAttribute(Qt::WA_QuitOnClose, true);

  window::Window* w = r->window_.get();
  if (cfg.URLOpener) w->SetOpenURL(cfg.URLOpener);
  // Without an opener of its own the window uses the desktop's.
  OpenURLFunc openURL = cfg.URLOpener ? cfg.URLOpener : OpenURLFunc([w](const QUrl& url) { return w->OpenURL(url); });

  r->memory_ = cfg.memoryFor();
  appconfig::PublicIPPref* publicIP = dynamic_cast<appconfig::PublicIPPref*>(r->memory_.get());

  shell::ShellDeps deps;
  deps.Window = w;
  deps.Memory = r->memory_.get();
  deps.Lookup = cfg.lookupFunc();
  deps.PublicIP = publicIP;
  deps.Clock = cfg.NowFunc;
  deps.OpenURL = openURL;
  deps.Version = cfg.AppVersion;
  deps.NoticesPath = cfg.NoticesFile;
  // Screens never queue work themselves, so without a post of their own they get the store's.
  deps.Post = cfg.ShellPostToUI ? cfg.ShellPostToUI : (cfg.PostToUI ? cfg.PostToUI : r->post_);
  r->shell_ = shell::NewShell(r->store_, std::move(deps));

  r->content_ = withMinSize(r->shell_->Content(), QSize(kMinWidth, kMinHeight));
  (void)w->SetContent(r->content_);
  r->shell_->Focus();
  w->resize(kWindowWidth, kWindowHeight);
  Running* raw = r.get();
  w->SetCloseHook([raw] { raw->Close(); });
  return r;
}

Running::~Running() {
  if (window_) window_->SetCloseHook({});
  Close();
  if (loop_.joinable()) {
    // The task holds the store and done itself; a loop that has not returned is left to finish
    // (or to the process's exit).
    if (done_->IsClosed()) {
      loop_.join();
    } else {
      loop_.detach();
    }
  }
  shell_.reset();
  memory_.reset();
  window_.reset();
}

void Running::Start() {
  if (started_ || closed_) return;
  started_ = true;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel_ = cancel;
  loop_ = std::thread([store = store_, done = done_, ctx = ctx] {
    store->Run(ctx);
    done->Close();
  });
}

void Running::Close() {
  if (closed_) return;
  closed_ = true;
  if (shell_) shell_->Close();
  if (cancel_) cancel_();
}

bool Running::Wait(std::chrono::steady_clock::duration d) {
  if (!started_) return true;
  return done_->WaitFor(d);
}

}  // namespace tessolink::gui::app
