// The self-test: the demo application on a real display, checked after a short while, then closed.
#include <QApplication>
#include <QCheckBox>
#include <QImage>
#include <QLayout>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QRgba64>
#include <QTextEdit>
#include <QTimer>
#include <exception>
#include <fmt/format.h>
#include <unordered_set>

#include "gui/app/app.h"
#include "gui/window/window.h"

namespace tessolink::gui::app {

namespace {

// Sizes are written as "{width height}".
std::string sizeText(QSize s) { return fmt::format("{{{} {}}}", s.width(), s.height()); }

bool takesTyping(const QWidget* w) {
  return qobject_cast<const QLineEdit*>(w) || qobject_cast<const QCheckBox*>(w) ||
         qobject_cast<const QTextEdit*>(w) || qobject_cast<const QPlainTextEdit*>(w);
}

// The kind of object that holds the focus, for the message; nothing focused reads as the type of
// the absent value.
std::string typeName(const QWidget* w) {
  if (!w) return "nullptr";
  return w->metaObject()->className();
}

}  // namespace

int colours(const QImage& image) {
  if (image.isNull()) return 0;
  const QImage img = image.convertToFormat(QImage::Format_RGBA64_Premultiplied);
  std::unordered_set<quint64> seen;
  for (int y = 0; y < img.height(); y += 2) {
    const auto* line = reinterpret_cast<const QRgba64*>(img.constScanLine(y));
    for (int x = 0; x < img.width(); x += 2) seen.insert(static_cast<quint64>(line[x]));
  }
  return static_cast<int>(seen.size());
}

base::Result<std::string> Running::check() {
  try {
    window::Window* w = window_.get();
    if (!w || !content_ || w->Content() != content_.data()) {
      return base::Unexpected(base::New("the window does not show the app's content"));
    }
    const QSize want(kMinWidth, kMinHeight);
    // The minimum a layout would give the container: its own hint and any explicit minimum.
    const QSize min = QLayout::closestAcceptableSize(content_, QSize(0, 0));
    if (min != want) {
      return base::Unexpected(
          base::Errorf("content minimum size {}, want {}", sizeText(min), sizeText(want)));
    }
    const QSize canvas = w->CanvasSize();
    if (canvas.width() < kMinWidth || canvas.height() < kMinHeight) {
      return base::Unexpected(base::Errorf("window size {} below the minimum", sizeText(canvas)));
    }
    const QImage img = w->Capture();
    if (img.isNull()) return base::Unexpected(base::New("the canvas could not be captured"));
    const int n = colours(img);
    if (n <= 7) return base::Unexpected(base::Errorf("the window looks blank ({} colours)", n));
    const model::Snapshot s = store_->Snapshot();
    if (s.Reachable && s.Phase == model::PhaseSignedOut) {
      QWidget* f = w->Focused();
      if (!takesTyping(f)) {
        return base::Unexpected(
            base::Errorf("the sign-in screen's entry has no keyboard focus ({})", typeName(f)));
      }
    }
    return fmt::format("window {}x{}, {} colours, phase {}, daemon reachable {}", canvas.width(),
                       canvas.height(), n, static_cast<int>(s.Phase), s.Reachable ? "true" : "false");
  } catch (const std::exception& e) {
    return base::Unexpected(base::Errorf("panic while checking the window: {}", e.what()));
  } catch (...) {
    return base::Unexpected(base::New("panic while checking the window: unknown exception"));
  }
}

SelfTestResult SelfTest(QApplication& app, const std::string& version, std::chrono::milliseconds delay) {
  Config cfg;
  cfg.DemoMode = true;
  cfg.AppVersion = version;
  return SelfTestWith(app, std::move(cfg), delay, {});
}

SelfTestResult SelfTestWith(QApplication& app, Config cfg, std::chrono::milliseconds delay,
                            std::function<void(Running&)> beforeCheck,
                            std::chrono::steady_clock::duration storeWait) {
  std::unique_ptr<Running> r = Build(app, std::move(cfg));
  r->Start();

  SelfTestResult out{{}, base::New("selftest: the window did not run")};
  // A Qt timer fires on the UI thread itself, so the check runs there without another hop.
  QTimer timer;
  timer.setSingleShot(true);
  timer.setInterval(delay);
  QObject::connect(&timer, &QTimer::timeout, [&] {
    if (beforeCheck) beforeCheck(*r);
    auto res = r->check();
    if (res) {
      out = {*res, {}};
    } else {
      out = {{}, base::Wrap(res.error(), "selftest")};
    }
    // Closing the master window ends the event loop; its close hook closes the shell and the store.
    r->Window()->close();
  });
  timer.start();

  window::Window* w = r->Window();
  w->show();
  // There may be no window manager (Xvfb): ask for the keyboard ourselves.
  w->raise();
  w->activateWindow();
  app.exec();
  timer.stop();
  // The loop may also have ended some other way; the store is stopped either way.
  r->Close();

  if (!r->Wait(storeWait)) return {out.summary, base::New("selftest: the store did not stop")};
  return out;
}

}  // namespace tessolink::gui::app
