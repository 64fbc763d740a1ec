// tl-app-driver: tessolink-app's window as the program builds it (the assembly with its shell, its
// screens, the socket backend, the settings file and the public-IP lookup), driven through its own
// widgets with Qt's test input, for the whole-system tests. See README.md for the commands.
//
// The event loop is never left to run on its own: between commands and while a command waits for
// its condition, this thread turns it (QTest::qWaitFor), so everything the store posts to the UI
// thread runs here as it would in the program.
#include <QAbstractButton>
#include <QCheckBox>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QRegularExpression>
#include <QSocketNotifier>
#include <QTest>
#include <QWidget>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "entry.h"
#include "gui/app/app.h"
#include "gui/appconfig/appconfig.h"
#include "gui/screens/screens.h"
#include "gui/theme/icons.h"
#include "gui/widgets/connect_button.h"
#include "gui/widgets/nav_bar.h"
#include "gui/widgets/pill.h"
#include "gui/widgets/tap.h"
#include "gui/window/window.h"

namespace {

namespace appentry = tessolink::appentry;
namespace gapp = tessolink::gui::app;
namespace widgets = tessolink::gui::widgets;
namespace screens = tessolink::gui::screens;
using tessolink::gui::window::Window;

constexpr int kDefaultWaitMs = 30000;

// A button's text as the user reads it: "&&" is an ampersand, a single "&" marks a mnemonic.
QString shownText(const QString& raw) {
  QString out;
  for (qsizetype i = 0; i < raw.size(); ++i) {
    if (raw[i] == QLatin1Char('&') && i + 1 < raw.size()) ++i;
    out += raw[i];
  }
  return out;
}

std::optional<QString> textOf(QWidget* w) {
  if (auto* l = qobject_cast<QLabel*>(w)) return l->text();
  if (auto* b = qobject_cast<QAbstractButton*>(w)) return shownText(b->text());
  if (auto* p = qobject_cast<widgets::Pill*>(w)) return p->Text();
  if (auto* c = qobject_cast<widgets::ConnectButton*>(w)) return c->Label();
  if (auto* t = qobject_cast<widgets::NavTab*>(w)) return t->Label();
  return std::nullopt;
}

// Depth first, each widget before its children, skipping hidden ones; stops when visit says so.
bool walkVisible(QWidget* root, const std::function<bool(QWidget*)>& visit) {
  if (!root || !root->isVisible()) return false;
  if (visit(root)) return true;
  for (QObject* child : root->children()) {
    auto* w = qobject_cast<QWidget*>(child);
    if (w && !w->isWindow() && walkVisible(w, visit)) return true;
  }
  return false;
}

// What a condition names: a visible widget whose text fully matches the pattern, and (each when
// given) whose object name is that name, that is an entry with that placeholder, that holds the
// keyboard focus.
struct Match {
  QString name;
  std::optional<QRegularExpression> text;  // none: any text, or none at all
  std::optional<QString> placeholder;
  bool focused = false;
};

class Driver {
 public:
  Driver(appentry::Application& app, gapp::Running& r) : app_(app), r_(r), w_(r.Window()) {
    ::fcntl(0, F_SETFL, ::fcntl(0, F_GETFL) | O_NONBLOCK);
    in_ = std::make_unique<QSocketNotifier>(0, QSocketNotifier::Read);
    QObject::connect(in_.get(), &QSocketNotifier::activated, [this] { readInput(); });
  }

  // Serves commands until "close" (0 when the program closed cleanly) or the end of the input.
  int Run() {
    for (;;) {
      std::optional<QByteArray> line = nextLine();
      if (!line) {
        std::fprintf(stderr, "tl-app-driver: input ended without \"close\"\n");
        closeWindow();
        return 2;
      }
      QJsonObject reply;
      bool done = false;
      try {
        done = serve(*line, reply);
        app_.rethrow();
      } catch (const std::exception& e) {
        reply = fail(QStringLiteral("the program failed: %1").arg(QString::fromUtf8(e.what())));
        done = true;
        stopped_ = false;
      }
      reply.insert(QStringLiteral("texts"), texts());
      reply.insert(QStringLiteral("named"), named());
      reply.insert(QStringLiteral("focus"), focusInfo());
      const QByteArray out = QJsonDocument(reply).toJson(QJsonDocument::Compact) + '\n';
      std::fwrite(out.data(), 1, static_cast<size_t>(out.size()), stdout);
      std::fflush(stdout);
      if (done) return stopped_ ? 0 : 1;
    }
  }

  bool Stopped() const { return stopped_; }

 private:
  // ---- input ----

  void readInput() {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(0, buf, sizeof buf);
      if (n > 0) {
        input_.append(buf, n);
        continue;
      }
      if (n == 0) {
        eof_ = true;
        in_->setEnabled(false);
      }
      return;
    }
  }

  std::optional<QByteArray> nextLine() {
    auto ready = [&] { return input_.contains('\n') || eof_; };
    while (!ready()) (void)QTest::qWaitFor(ready, 3600 * 1000);
    const qsizetype nl = input_.indexOf('\n');
    if (nl < 0) return std::nullopt;
    QByteArray line = input_.left(nl);
    input_.remove(0, nl + 1);
    return line;
  }

  // ---- the widget tree ----

  // The window's content, then the overlays that are up, bottom to top.
  std::vector<QWidget*> roots() const {
    std::vector<QWidget*> out;
    if (w_->Content()) out.push_back(w_->Content());
    for (auto* o : w_->Overlays()) out.push_back(o);
    return out;
  }

  // Where the user can act: the topmost overlay, or the content when none is up.
  QWidget* topRoot() const {
    if (auto* o = w_->TopOverlay()) return o;
    return w_->Content();
  }

  QJsonArray texts() const {
    QJsonArray out;
    for (QWidget* root : roots()) {
      walkVisible(root, [&](QWidget* o) {
        if (auto t = textOf(o); t && !t->isEmpty()) out.append(*t);
        return false;
      });
    }
    return out;
  }

  QJsonObject named() const {
    QJsonObject out;
    for (QWidget* root : roots()) {
      walkVisible(root, [&](QWidget* o) {
        if (auto t = textOf(o); t && !o->objectName().isEmpty() && !out.contains(o->objectName()))
          out.insert(o->objectName(), *t);
        return false;
      });
    }
    return out;
  }

  QJsonObject focusInfo() const {
    QJsonObject f;
    QWidget* w = w_->Focused();
    if (!w) return f;
    f.insert(QStringLiteral("class"), QString::fromLatin1(w->metaObject()->className()));
    f.insert(QStringLiteral("name"), w->objectName());
    if (auto* e = qobject_cast<QLineEdit*>(w)) f.insert(QStringLiteral("placeholder"), e->placeholderText());
    if (auto t = textOf(w)) f.insert(QStringLiteral("text"), *t);
    return f;
  }

  bool matches(QWidget* o, const Match& m) const {
    if (!m.name.isEmpty() && o->objectName() != m.name) return false;
    if (m.focused && w_->Focused() != o) return false;
    if (m.placeholder) {
      auto* e = qobject_cast<QLineEdit*>(o);
      if (!e || e->placeholderText() != *m.placeholder) return false;
    }
    if (!m.text) return true;
    auto t = textOf(o);
    return t && m.text->match(*t).hasMatch();
  }

  bool visible(const Match& m) const {
    for (QWidget* root : roots())
      if (walkVisible(root, [&](QWidget* o) { return matches(o, m); })) return true;
    return false;
  }

  // The widget a tap on o reaches: o or the nearest of its ancestors that acts on a tap.
  static QWidget* tappable(QWidget* o) {
    for (QWidget* w = o; w; w = w->parentWidget()) {
      if (qobject_cast<QAbstractButton*>(w) || qobject_cast<widgets::ConnectButton*>(w) ||
          qobject_cast<widgets::NavTab*>(w) || qobject_cast<screens::ListRow*>(w) || qobject_cast<widgets::Tap*>(w))
        return w;
      if (w->isWindow()) break;
    }
    return nullptr;
  }

  bool canTap(QWidget* w) const {
    if (!w->isEnabled() || !w_->Reachable(w)) return false;
    if (auto* c = qobject_cast<widgets::ConnectButton*>(w)) return c->CanAct();
    if (auto* row = qobject_cast<screens::ListRow*>(w)) return !row->Disabled();
    return true;
  }

  QWidget* findTappable(const Match& m) const {
    QWidget* found = nullptr;
    walkVisible(topRoot(), [&](QWidget* o) {
      if (!matches(o, m)) return false;
      QWidget* t = tappable(o);
      if (t && canTap(t)) found = t;
      return found != nullptr;
    });
    return found;
  }

  QLineEdit* findEntry(const QString& placeholder) const {
    QLineEdit* found = nullptr;
    walkVisible(topRoot(), [&](QWidget* o) {
      auto* e = qobject_cast<QLineEdit*>(o);
      if (e && e->placeholderText() == placeholder && e->isEnabled() && w_->Reachable(e)) found = e;
      return found != nullptr;
    });
    return found;
  }

  // ---- commands ----

  static QJsonObject ok() { return QJsonObject{{QStringLiteral("ok"), true}}; }
  static QJsonObject fail(const QString& why) {
    return QJsonObject{{QStringLiteral("ok"), false}, {QStringLiteral("error"), why}};
  }

  static int waitMs(const QJsonArray& cmd, qsizetype at) {
    if (cmd.size() <= at || !cmd[at].isDouble()) return kDefaultWaitMs;
    return static_cast<int>(cmd[at].toDouble() * 1000);
  }

  // A condition item: a pattern for any visible text, or an object of "name", "text" (a
  // pattern), "placeholder" and "focus" (true).
  static std::optional<Match> parseMatch(const QJsonValue& v, QString& err) {
    Match m;
    QString pattern;
    if (v.isString()) {
      pattern = v.toString();
    } else if (v.isObject()) {
      const QJsonObject o = v.toObject();
      for (const QString& k : o.keys()) {
        if (k != QLatin1String("name") && k != QLatin1String("text") && k != QLatin1String("placeholder") &&
            k != QLatin1String("focus")) {
          err = QStringLiteral("unknown condition member %1").arg(k);
          return std::nullopt;
        }
      }
      m.name = o[QStringLiteral("name")].toString();
      if (o.contains(QStringLiteral("placeholder"))) m.placeholder = o[QStringLiteral("placeholder")].toString();
      m.focused = o[QStringLiteral("focus")].toBool();
      if (o.contains(QStringLiteral("text"))) pattern = o[QStringLiteral("text")].toString();
      if (o.isEmpty()) {
        err = QStringLiteral("an empty condition");
        return std::nullopt;
      }
    } else {
      err = QStringLiteral("a condition is a pattern or an object");
      return std::nullopt;
    }
    if (v.isString() || v.toObject().contains(QStringLiteral("text"))) {
      m.text = QRegularExpression(QRegularExpression::anchoredPattern(pattern));
      if (!m.text->isValid()) {
        err = QStringLiteral("bad pattern %1: %2").arg(pattern, m.text->errorString());
        return std::nullopt;
      }
    }
    return m;
  }

  static std::optional<std::vector<Match>> parseMatches(const QJsonValue& v, QString& err) {
    std::vector<Match> out;
    if (!v.isArray()) {
      err = QStringLiteral("conditions come as a list");
      return std::nullopt;
    }
    for (const QJsonValue& item : v.toArray()) {
      auto m = parseMatch(item, err);
      if (!m) return std::nullopt;
      out.push_back(*m);
    }
    return out;
  }

  // One command; true when it was the last.
  bool serve(const QByteArray& line, QJsonObject& reply) {
    QJsonParseError perr{};
    const QJsonDocument doc = QJsonDocument::fromJson(line, &perr);
    if (!doc.isArray() || doc.array().isEmpty() || !doc.array()[0].isString()) {
      reply = fail(QStringLiteral("a command is a JSON list that starts with its name"));
      return false;
    }
    const QJsonArray cmd = doc.array();
    const QString name = cmd[0].toString();
    QString err;

    if (name == QLatin1String("wait") || name == QLatin1String("gone")) {
      auto ms = parseMatches(cmd.size() > 1 ? cmd[1] : QJsonValue(), err);
      if (!ms) {
        reply = fail(err);
        return false;
      }
      const bool all = name == QLatin1String("wait");
      auto holds = [&] {
        for (const Match& m : *ms)
          if (visible(m) != all) return false;
        return true;
      };
      reply = QTest::qWaitFor(holds, waitMs(cmd, 2))
                  ? ok()
                  : fail(all ? QStringLiteral("timed out waiting for %1").arg(describe(cmd[1]))
                             : QStringLiteral("timed out waiting for %1 to go").arg(describe(cmd[1])));
      return false;
    }

    if (name == QLatin1String("click")) {
      auto m = parseMatch(cmd.size() > 1 ? cmd[1] : QJsonValue(), err);
      if (!m) {
        reply = fail(err);
        return false;
      }
      QWidget* target = nullptr;
      if (!QTest::qWaitFor([&] { return (target = findTappable(*m)) != nullptr; }, waitMs(cmd, 2))) {
        reply = fail(QStringLiteral("nothing to tap for %1").arg(describe(cmd[1])));
        return false;
      }
      tap(target);
      reply = ok();
      reply.insert(QStringLiteral("tapped"), QString::fromLatin1(target->metaObject()->className()));
      return false;
    }

    if (name == QLatin1String("type")) {
      if (cmd.size() < 3 || !cmd[1].isString() || !cmd[2].isString()) {
        reply = fail(QStringLiteral("type wants a placeholder and a text"));
        return false;
      }
      QLineEdit* e = nullptr;
      if (!QTest::qWaitFor([&] { return (e = findEntry(cmd[1].toString())) != nullptr; }, waitMs(cmd, 3))) {
        reply = fail(QStringLiteral("no entry %1 to type into").arg(cmd[1].toString()));
        return false;
      }
      // As a user retypes a field: everything in it selected first, the typing replaces it.
      w_->Focus(e);
      QTest::keyClick(e, Qt::Key_A, Qt::ControlModifier);
      QTest::keyClicks(e, cmd[2].toString());
      reply = ok();
      return false;
    }

    if (name == QLatin1String("keys") || name == QLatin1String("key")) {
      // Into whatever holds the keyboard focus, as a user types without pointing first.
      QWidget* f = w_->Focused();
      if (!f) {
        reply = fail(QStringLiteral("nothing holds the keyboard focus"));
        return false;
      }
      if (cmd.size() < 2 || !cmd[1].isString()) {
        reply = fail(QStringLiteral("%1 wants a text").arg(name));
        return false;
      }
      if (name == QLatin1String("keys")) {
        if (!qobject_cast<QLineEdit*>(f)) {
          reply = fail(QStringLiteral("the focus is on a %1, not an entry").arg(f->metaObject()->className()));
          return false;
        }
        QTest::keyClicks(f, cmd[1].toString());
      } else {
        static const std::pair<const char*, Qt::Key> keys[] = {
            {"Return", Qt::Key_Return}, {"Tab", Qt::Key_Tab}, {"Space", Qt::Key_Space}, {"Escape", Qt::Key_Escape}};
        std::optional<Qt::Key> k;
        for (const auto& [n, key] : keys)
          if (cmd[1].toString() == QLatin1String(n)) k = key;
        if (!k) {
          reply = fail(QStringLiteral("unknown key %1").arg(cmd[1].toString()));
          return false;
        }
        QTest::keyClick(f, *k);
      }
      reply = ok();
      return false;
    }

    if (name == QLatin1String("texts")) {
      // Lets the events that are due run first, so the answer is what the window shows now.
      (void)QTest::qWaitFor([] { return false; }, 50);
      reply = ok();
      return false;
    }

    if (name == QLatin1String("close")) {
      reply = closeWindow() ? ok() : fail(QStringLiteral("the store did not stop within 10 s"));
      return true;
    }

    reply = fail(QStringLiteral("unknown command %1").arg(name));
    return false;
  }

  static QString describe(const QJsonValue& v) {
    if (v.isString()) return QStringLiteral("\"%1\"").arg(v.toString());
    if (v.isArray()) return QString::fromUtf8(QJsonDocument(v.toArray()).toJson(QJsonDocument::Compact));
    if (v.isObject()) return QString::fromUtf8(QJsonDocument(v.toObject()).toJson(QJsonDocument::Compact));
    return QStringLiteral("(nothing)");
  }

  void tap(QWidget* w) {
    // Pending layouts first, so the widget sits where it is drawn.
    for (int i = 0; i < 8; ++i) QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    QPoint at = w->rect().center();
    // A check box takes taps on its box and its label only; its box is at the left end.
    if (qobject_cast<QCheckBox*>(w) || qobject_cast<QRadioButton*>(w)) at = QPoint(6, w->height() / 2);
    QTest::mouseClick(w, Qt::LeftButton, Qt::NoModifier, at);
  }

  // As the user closes the window: its close hook closes the shell and cancels the store.
  bool closeWindow() {
    if (closed_) return stopped_;
    closed_ = true;
    w_->close();
    r_.Close();
    stopped_ = r_.Wait(std::chrono::seconds(10));
    return stopped_;
  }

  appentry::Application& app_;
  gapp::Running& r_;
  Window* w_;
  std::unique_ptr<QSocketNotifier> in_;
  QByteArray input_;
  bool eof_ = false;
  bool closed_ = false;
  bool stopped_ = false;
};

// Qt keeps the arguments by reference for the application's whole life.
int gArgc = 1;
char gArg0[] = "tessolink-app";
char* gArgv[] = {gArg0, nullptr};

}  // namespace

int main(int argc, char** argv) {
  std::string socket;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--socket") == 0 && i + 1 < argc) {
      socket = argv[++i];
    } else {
      std::fprintf(stderr, "usage: tl-app-driver --socket PATH   (commands on stdin; see README.md)\n");
      return 2;
    }
  }
  if (socket.empty()) {
    std::fprintf(stderr, "tl-app-driver: --socket is required\n");
    return 2;
  }
  // As tessolink-app starts its window (main.cpp, drivers.cpp): icons, the message handler, the
  // application id, the production configuration.
  if (auto err = tessolink::gui::theme::LoadIcons()) {
    std::fprintf(stderr, "%s\n", err.text().c_str());
    return 1;
  }
  appentry::installMessageHandler();
  QGuiApplication::setDesktopFileName(QString::fromUtf8(appentry::kAppID.data(), appentry::kAppID.size()));
  auto* app = new appentry::Application(gArgc, gArgv);
  std::unique_ptr<gapp::Running> r = gapp::Build(
      *app, gapp::ProductionConfig(socket, std::string(appentry::kVersion), tessolink::gui::appconfig::DefaultPath()));
  r->Start();
  r->Window()->show();
  r->Window()->activateWindow();
  int status = 0;
  bool stopped = false;
  {
    Driver d(*app, *r);
    status = d.Run();
    stopped = d.Stopped();
  }
  std::fflush(nullptr);
  // A store that did not stop still has a task on the objects; leave without tearing them down,
  // as the program itself does.
  if (stopped) {
    r.reset();
    delete app;
  }
  ::_exit(status);
}
