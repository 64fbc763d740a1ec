#pragma once
// The "--screenshots DIR" mode: every scene of the interface, built by the same assembly as the
// window mode on the demo backend, driven by a script that types, taps and waits like a user, and
// captured at the window's normal size and at the content's minimum. Nothing may differ between
// two runs, so each scene runs on a fake clock, its store polls only when the script fires the
// poll timer, and every function handed to the UI thread waits in a queue until the script runs
// it. Everything runs on the calling thread, which is the run's only UI thread.
#include <QImage>
#include <QSize>
#include <QString>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/event.h"
#include "base/result.h"
#include "base/timeutil.h"
#include "gui/backend/demo.h"
#include "gui/model/snapshot.h"
#include "gui/model/store.h"

class QAnimationDriver;
class QApplication;
class QLineEdit;
class QAbstractButton;
class QObject;
class QWidget;

namespace tessolink::gui::app {
class Running;
}
namespace tessolink::gui::window {
class Window;
}

namespace tessolink::gui::shots {

// Writes the 48 files into dir (created when missing) and returns their paths in writing order;
// on a failure the error ("screenshots: ...") and no list, the files written before it staying.
// Sets the offscreen platform and makes a headless QApplication of its own unless one exists
// already (then that one is used: tests); call it on the thread that runs that application.
base::Result<std::vector<std::string>> Screenshots(const std::string& dir, const std::string& version);

// ---- The pieces of a run (exposed for the tests) ----

// The two sizes, in rendering order: the window's normal size, then the content's minimum.
inline constexpr QSize kSizes[] = {QSize(480, 820), QSize(400, 640)};
// Every scene's clock starts at 2026-11-23T09:00:00Z.
base::Time SceneStart();

// An existing directory (not a symbolic link) or one created with mode 0755.
base::Error prepareDir(const std::string& dir);

// The sample licence notices file in the system's temporary directory; removed by the destructor.
class NoticesSample {
 public:
  static base::Result<std::unique_ptr<NoticesSample>> Create();
  ~NoticesSample();
  const std::string& Path() const { return path_; }

 private:
  explicit NoticesSample(std::string path) : path_(std::move(path)) {}
  std::string path_;
};
// The Markdown the sample holds.
extern const char kNoticesSample[];

// A clock that moves only when told to.
class FakeClock {
 public:
  explicit FakeClock(base::Time start) : t_(start.UnixNano()) {}
  base::Time now() const;  // in UTC
  void advance(std::chrono::nanoseconds d) { t_.fetch_add(d.count()); }

 private:
  std::atomic<int64_t> t_;  // nanoseconds since the Unix epoch
};

// Bounded multi-producer queue. Push blocks while full, except on the consumer's own thread (the
// script's functions post too, and waiting there would never end).
template <typename T>
class Chan {
 public:
  explicit Chan(size_t cap) : cap_(cap), owner_(std::this_thread::get_id()) {}
  void Push(T v) {
    std::unique_lock l(mu_);
    if (std::this_thread::get_id() != owner_) notFull_.wait(l, [&] { return items_.size() < cap_; });
    items_.push_back(std::move(v));
    notEmpty_.notify_one();
  }
  std::optional<T> TryPop() {
    std::scoped_lock l(mu_);
    return popLocked();
  }
  std::optional<T> PopFor(std::chrono::steady_clock::duration d) {
    std::unique_lock l(mu_);
    notEmpty_.wait_for(l, d, [&] { return !items_.empty(); });
    return popLocked();
  }
  size_t Size() const {
    std::scoped_lock l(mu_);
    return items_.size();
  }

 private:
  std::optional<T> popLocked() {
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    notFull_.notify_one();
    return v;
  }
  const size_t cap_;
  const std::thread::id owner_;
  mutable std::mutex mu_;
  std::condition_variable notEmpty_, notFull_;
  std::deque<T> items_;
};

using PostQueue = Chan<std::function<void()>>;
inline constexpr size_t kQueueSlots = 16384;
inline constexpr size_t kTimerSlots = 1024;

// The store's poll timers, fired by hand: every timer asked for goes onto ch and fires when the
// script closes its event; the duration is ignored and stop does nothing.
class HandTimers final : public model::Timers {
 public:
  model::Timer After(std::chrono::steady_clock::duration d) override;
  Chan<std::shared_ptr<base::Event>> ch{kTimerSlots};
};

// While it lives, every Qt animation of the calling thread (the busy bars' sweeps, the style's own)
// stands at the frame it started with: a picture must not depend on how long its scene took.
class HeldAnimations {
 public:
  HeldAnimations();
  ~HeldAnimations();
  HeldAnimations(const HeldAnimations&) = delete;
  HeldAnimations& operator=(const HeldAnimations&) = delete;

 private:
  std::unique_ptr<QAnimationDriver> driver_;
};

// The switches of a scene.
struct SceneFlags {
  bool signedOut = false;
  bool rememberDomain = false;
  bool rejectLogin = false;
  bool hideIP = false;
  bool ssoBlocks = false;
  bool termsPending = false;
  bool privacyPending = false;
};

// The condition a scene waits for.
using Condition = std::function<bool(const model::Snapshot&)>;

// What a scene shares with the tasks that may outlive it.
struct SceneShared {
  explicit SceneShared() : clock(SceneStart()) {}
  FakeClock clock;
  std::shared_ptr<PostQueue> q = std::make_shared<PostQueue>(kQueueSlots);
  std::shared_ptr<HandTimers> timers = std::make_shared<HandTimers>();
  std::atomic<int> lookups{0};  // public-IP lookups started (on the VPN screen's task)
  std::atomic<int> applied{0};  // screen posts run (the applied lookup results)
};

// One application instance and the steps of the script on it. A step that cannot do its job
// raises the run's failure (see Generator::Run).
class Scene {
 public:
  Scene(QApplication& app, const std::string& version, const std::string& notices, QSize size, SceneFlags flags,
        std::vector<backend::DemoOption> opts);
  ~Scene();
  Scene(const Scene&) = delete;
  Scene& operator=(const Scene&) = delete;

  // Subscribes, starts the store and takes its first poll timer.
  void start();
  void until(const std::string& description, const Condition& cond);
  void settle();
  void poll();
  void tap(QWidget* w);
  void typeInto(QLineEdit* e, const QString& text);
  void signIn(const QString& password);
  QLineEdit* entry(const QString& placeholder);
  QAbstractButton* button(const QString& text);
  QAbstractButton* overlayButton(const QString& text);
  QWidget* connectButton();
  QWidget* navTab(int index);
  QWidget* row(const QString& text);
  QAbstractButton* bell();
  // Once: unsubscribes, closes the window (which closes the shell and cancels the store) and
  // waits up to 10 s for the store's loop.
  void close();
  // Runs every function waiting in the queue (and what they queue in turn).
  void drain();

  FakeClock& clock() { return sh_->clock; }
  const model::Snapshot& seen() const { return seen_; }
  int lookups() const { return sh_->lookups.load(); }
  int applied() const { return sh_->applied.load(); }
  window::Window* window() const { return w_; }
  bool closed() const { return closed_; }

 private:
  std::shared_ptr<base::Event> nextTimer();
  // Whether the last snapshot delivered here shows the store's current state (see settle).
  bool caughtUp() const;

  std::shared_ptr<SceneShared> sh_;
  std::shared_ptr<base::Event> timer_;
  std::unique_ptr<app::Running> r_;
  window::Window* w_ = nullptr;
  model::Snapshot seen_;
  std::function<void()> unsub_;
  bool closed_ = false;
};

// The state of one run.
class Generator {
 public:
  Generator(QApplication& app, std::string dir, std::string version, std::string notices);
  ~Generator();

  // Makes a scene at the current size and adds it to the open scenes.
  Scene& scene(SceneFlags flags, std::vector<backend::DemoOption> opts = {});
  // Settles the scene and writes "<name>-<w>x<h>.png".
  void shot(Scene& s, const std::string& name);
  // Closes the scene and forgets it.
  void done(Scene& s);

  // Runs the script; a failed step closes every open scene and gives "screenshots: <step error>".
  base::Error Run(const std::function<void(Generator&)>& script);

  QSize size;
  const std::vector<std::string>& written() const { return written_; }
  size_t openScenes() const { return open_.size(); }

 private:
  QApplication& app_;
  std::string dir_, version_, notices_;
  HeldAnimations held_;
  std::vector<std::string> written_;
  std::vector<std::unique_ptr<Scene>> open_;
};

// The 24 scenes at the generator's current size.
void script(Generator& g);

// The failure of a scene step: it aborts the whole run.
struct ShotFailure {
  base::Error err;
};
// Raises the failure of the step that called it.
[[noreturn]] void fail(base::Error err);
template <typename... Args>
[[noreturn]] void failf(fmt::format_string<Args...> f, Args&&... args) {
  fail(base::New(fmt::format(f, std::forward<Args>(args)...)));
}

// Writes the image as dir/name through a temporary ".shot-*.png" beside it (mode 0644, renamed);
// no temporary file remains on a failure.
base::Result<std::string> writeShot(const std::string& dir, const std::string& name, const QImage& image);

// ---- Widget searches (invisible widgets and everything inside them are skipped) ----

// Depth first, each widget before its children; stops when visit answers true (then true).
bool walkVisible(const std::function<bool(QWidget*)>& visit, QWidget* root);
// The window's content, then the overlays that are up, bottom to top.
std::vector<QWidget*> roots(window::Window* w);
// The text of a label, a button or a widget that draws a text of its own; nothing for others.
std::optional<QString> textOf(QWidget* w);
std::vector<QString> visibleTexts(window::Window* w);
bool containsVisibleText(window::Window* w, const QString& text);
QLineEdit* findEntry(window::Window* w, const QString& placeholder);
QAbstractButton* findButton(window::Window* w, const QString& text);

// Double-quoted with escapes; a list as ["a" "b"].
std::string quote(const QString& s);
std::string quoteList(const std::vector<QString>& texts);

}  // namespace tessolink::gui::shots
