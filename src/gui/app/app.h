#pragma once
// The composition root of the desktop program. From one Config, Build chooses the backend (the
// daemon's socket or the demo), the browser sign-in, the settings memory, the public-IP lookup and
// the way work reaches the UI thread, then builds the state store, the master window and the shell.
// The window mode, the self-test and every screenshot scene are built here, differing only in their
// Config. Everything but memDomain and the post function runs on the UI thread.
#include <QLayout>
#include <QPointer>
#include <QSize>
#include <QUrl>
#include <QWidget>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/event.h"
#include "base/result.h"
#include "base/timeutil.h"
#include "gui/appconfig/memory.h"
#include "gui/backend/backend.h"
#include "gui/iplookup/iplookup.h"
#include "gui/model/store.h"

class QApplication;
class QImage;
class QWidget;

namespace tessolink::gui::window {
class Window;
}
namespace tessolink::gui::shell {
class Shell;
}

namespace tessolink::gui::app {

// The window's title.
inline constexpr char kTitle[] = "Calverin";
// The window's initial size and the content's minimum (device-independent units).
inline constexpr int kWindowWidth = 480;
inline constexpr int kWindowHeight = 820;
inline constexpr int kMinWidth = 400;
inline constexpr int kMinHeight = 640;
// What the demo sign-in answers after its second.
inline constexpr char kDemoIDToken[] = "mock.sg.badge";

using PostFunc = model::PostFunc;
using OpenURLFunc = std::function<base::Error(const QUrl& url)>;

struct Config {
  std::string SocketPath;
  bool DemoMode = false;
  std::string AppVersion;
  // Empty: nothing is stored.
  std::string SettingsFile;
  // Empty: the settings screen's own default path.
  std::string NoticesFile;
  // Runs a function on the UI thread; unset: the application's queue (see uiPost).
  PostFunc PostToUI;
  iplookup::Func IPLookup;
  OpenURLFunc URLOpener;
  std::shared_ptr<backend::Backend> BackendOverride;
  model::SSOFunc SignInFunc;
  // For the screens only; unset: PostToUI as given.
  PostFunc ShellPostToUI;
  std::shared_ptr<appconfig::DomainMemory> SettingsMemory;
  model::ClockFunc NowFunc;
  std::shared_ptr<model::Timers> PollTimers;

  // The choices Build makes, one each.
  std::shared_ptr<backend::Backend> backendFor() const;
  std::pair<std::vector<std::string>, model::SSOFunc> ssoFor() const;
  std::shared_ptr<appconfig::DomainMemory> memoryFor() const;
  iplookup::Func lookupFunc() const;
  // PostToUI, else uiPost(app).
  PostFunc post(QApplication& app) const;
};

// The Config of the normal window.
Config ProductionConfig(std::string socketPath, std::string appVersion, std::string settingsFile);

// The toolkit's run-on-UI-thread call: queues fn to the application object. Once the event loop has
// ended (nothing queued would run) or the application is being destroyed it does nothing; the flag
// is cleared under the same lock the queueing holds. Each call makes a queue of its own.
PostFunc uiPost(QApplication& app);

// The handle Build returns. Close is also the window's close hook.
class Running {
 public:
  ~Running();
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

  // The store's run loop on a task of its own; nothing when started or closed already.
  void Start();
  // The first call closes the shell and cancels the store's loop; later calls do nothing.
  void Close();
  // True when the loop ended within d, and at once when it was never started.
  bool Wait(std::chrono::steady_clock::duration d);
  // The self-test's window check: the summary or an error.
  base::Result<std::string> check();

  window::Window* Window() const { return window_.get(); }
  const std::shared_ptr<model::Store>& Store() const { return store_; }
  shell::Shell* Shell() const { return shell_.get(); }
  // The minimum-size container holding the shell's root: what the window must show.
  QWidget* content() const { return content_; }
  const PostFunc& post() const { return post_; }
  bool started() const { return started_; }
  bool closed() const { return closed_; }

 private:
  friend std::unique_ptr<Running> Build(QApplication& app, Config cfg);
  Running() = default;

  // Declared in the order they must go: the shell's screens before the window's widgets.
  std::unique_ptr<window::Window> window_;
  std::shared_ptr<model::Store> store_;
  // Objects the screens hold plain pointers to; kept alive as long as the shell.
  std::shared_ptr<appconfig::DomainMemory> memory_;
  std::unique_ptr<shell::Shell> shell_;
  QPointer<QWidget> content_;
  PostFunc post_;
  base::CancelFunc cancel_;
  std::shared_ptr<base::Event> done_ = std::make_shared<base::Event>();
  std::thread loop_;
  bool started_ = false;
  bool closed_ = false;
};

// Builds the application (on the UI thread, before its event loop runs); does not start the store.
std::unique_ptr<Running> Build(QApplication& app, Config cfg);

// The two sign-in functions of the store.
base::Result<std::string> browserSSO(const base::Context& ctx, const std::string& provider);
base::Result<std::string> demoSSO(const base::Context& ctx, const std::string& provider);
// The fixed demo answer, at once and without the network.
base::Result<iplookup::IPInfo> demoLookup(const base::Context& ctx);

// The application's look (installed once per application) and the logo as its icon.
base::Error setupApp(QApplication& app);

// One child at the full size given; its minimum is the larger of min and the child's, dimension by
// dimension, while the child is shown.
class minSizeLayout final : public QLayout {
 public:
  explicit minSizeLayout(QSize min, QWidget* parent = nullptr);
  ~minSizeLayout() override;

  void addItem(QLayoutItem* item) override;
  int count() const override;
  QLayoutItem* itemAt(int index) const override;
  QLayoutItem* takeAt(int index) override;
  void setGeometry(const QRect& rect) override;
  QSize minimumSize() const override;
  QSize sizeHint() const override;
  QSize maximumSize() const override;
  Qt::Orientations expandingDirections() const override;

 private:
  QSize min_;
  std::vector<QLayoutItem*> items_;
};

// A container with a minSizeLayout of that size holding w.
QWidget* withMinSize(QWidget* w, QSize min);

// The in-memory settings memory of demo mode and the screenshot scenes. Safe from any thread;
// nothing is ever written to disk and no save fails.
class memDomain final : public appconfig::DomainMemory, public appconfig::TermsMemory,
                        public appconfig::SeenMemory, public appconfig::PrivacyMemory,
                        public appconfig::PublicIPPref {
 public:
  std::string LastDomain() override;
  base::Error SaveLastDomain(const std::string& domain) override;
  bool ShowPublicIP() override;
  base::Error SaveShowPublicIP(bool show) override;
  bool TermsAccepted() override;
  base::Error SaveTermsAccepted() override;
  bool PrivacyNoticeShown() override;
  base::Error SavePrivacyNoticeShown() override;
  int64_t NotificationsSeenID() override;
  base::Error SaveNotificationsSeenID(int64_t id) override;

 private:
  std::mutex mu;
  std::string last;
  bool hideIP = false;  // stored negated so that a fresh memory shows the public IP
  bool terms = false;
  bool privacy = false;
  int64_t seen = 0;
};

// The self-test (selftest.cpp).

struct SelfTestResult {
  std::string summary;
  base::Error err;
};
// Opens the demo application, checks the window after delay, closes it and checks that the store
// stops. Runs the application's event loop on the calling (main) thread until the window closes.
SelfTestResult SelfTest(QApplication& app, const std::string& version, std::chrono::milliseconds delay);
// The same over another Config (tests) and with a hook that runs on the UI thread right before the
// check (tests change the window there). Waits storeWait for the store to stop.
SelfTestResult SelfTestWith(QApplication& app, Config cfg, std::chrono::milliseconds delay,
                            std::function<void(Running&)> beforeCheck,
                            std::chrono::steady_clock::duration storeWait = std::chrono::seconds(5));
// Distinct premultiplied 16-bit RGBA values among every second pixel in both directions.
int colours(const QImage& image);

}  // namespace tessolink::gui::app
