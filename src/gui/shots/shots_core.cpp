// The parts of the screenshot run that need no application instance: the target directory, the
// sample notices, the fake clock and hand timers, file writing, the widget searches and quoting.
#include <QAbstractAnimation>
#include <QAbstractButton>
#include <QBuffer>
#include <QByteArray>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QWidget>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/file.h"
#include "gui/shots/shots.h"
#include "gui/widgets/connect_button.h"
#include "gui/widgets/nav_bar.h"
#include "gui/widgets/pill.h"
#include "gui/window/window.h"

namespace tessolink::gui::shots {

namespace fs = std::filesystem;

// Provides the parts that make a screenshot run repeatable: a fixed starting instant, an animation
// driver that stands still, and a clock and timers that wait for the script. Around them sit the
// file steps, where the target directory is checked or made before pictures are written into it,
// each picture being encoded in memory and then put in place in one atomic step. The widget
// searches all start from the window's content and overlays and share one walk that skips whatever
// is not visible. Quoting turns the texts they find into one readable line for error messages.
base::Time SceneStart() {
  using namespace std::chrono;
  // A day in system time counts from the Unix epoch in UTC, so adding nine hours gives 2026-11-23
  // 09:00:00 UTC whatever time zone the machine uses.
  const auto t = sys_days{year{2026} / November / 23} + hours{9};
  return base::FromUnix(duration_cast<seconds>(t.time_since_epoch()).count(), 0).UTC();
}

// Leaves by exception, so nothing after a call to it runs and script steps need not pass errors
// back by hand.
void fail(base::Error err) { throw ShotFailure{std::move(err)}; }

// ---- held animations ----

namespace {

// Animation time comes from the installed driver; this one never moves it on.
class StillDriver final : public QAnimationDriver {
 public:
  void advance() override {}
  // With elapsed time stuck at zero, an animation started under this driver keeps its first value
  // however long the event loop runs.
  qint64 elapsed() const override { return 0; }
};

}  // namespace

// Install the hold before starting an animation whose first frame is wanted.
HeldAnimations::HeldAnimations() : driver_(std::make_unique<StillDriver>()) { driver_->install(); }

// Qt's default driver takes over again here, so animations that are still running start to move.
HeldAnimations::~HeldAnimations() { driver_->uninstall(); }

// ---- target directory ----

namespace {

// mkdir -p, each directory it makes given mode 0755 whatever the umask.
base::Error makeDirs(const std::string& dir) {
  std::vector<std::string> missing;
  fs::path p = fs::path(dir).lexically_normal();
  // A trailing slash leaves the path without a file name: "a/b/" becomes "a/b", so the same
  // directory is not listed twice.
  if (p.has_filename() == false && p.has_parent_path()) p = p.parent_path();
  // Climbs from the deepest directory to the first one that exists, noting the missing ones. A
  // relative path ends the climb when its parent becomes empty.
  for (fs::path cur = p; !cur.empty(); cur = cur.parent_path()) {
    struct stat st;
    if (::lstat(cur.c_str(), &st) == 0) break;
    if (errno != ENOENT) return base::Errno("stat " + cur.string());
    missing.push_back(cur.string());
    // The root is its own parent, so without this stop the climb would not end.
    if (cur == cur.parent_path()) break;
  }
  // The list is deepest first, so it is walked backwards: for "a/b/c" it holds c, b, a and the
  // directories are made as a, b, c.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // Another process may make the directory between the check and this call, so an existing one
    // is accepted.
    if (::mkdir(it->c_str(), 0755) != 0 && errno != EEXIST) return base::Errno("mkdir " + *it);
    // The umask also cuts the mode given to mkdir: 077 would turn 0755 into 0700. Ancestors that
    // the climb found are not in the list and keep their modes.
    if (::chmod(it->c_str(), 0755) != 0) return base::Errno("chmod " + *it);
  }
  return {};
}

}  // namespace

base::Error prepareDir(const std::string& dir) {
  if (dir.empty()) return base::New("screenshots: empty directory");
  struct stat st;
  // Looks at the name itself instead of following it, which is what lets a symlink be told from
  // the directory it points to.
  if (::lstat(dir.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) return base::Errorf("screenshots: refusing {}: it is a symlink", dir);
    if (!S_ISDIR(st.st_mode)) return base::Errorf("screenshots: {} is not a directory", dir);
    return {};
  }
  // Only a missing path leads on to creation. A path below a regular file fails with "not a
  // directory" and is reported before anything is made.
  if (errno != ENOENT) return base::Wrap(base::Errno("lstat " + dir), "screenshots");
  if (auto err = makeDirs(dir)) return base::Wrap(err, "screenshots");
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return base::Errorf("screenshots: {} could not be created", dir);
  return {};
}

// ---- sample notices ----

const char kNoticesSample[] =
    "# Licence notices of the libraries used (sample)\n"
    "\n"
    "This is a shortened sample: the installed packages ship the full text in \"/usr/share/doc/tessolink/\".\n"
    "\n"
    "## Qt\n"
    "\n"
    "Copyright (C) The Qt Company Ltd.\n"
    "Qt is used under the terms of the GNU Lesser General Public License version 3.\n"
    "The source code of the Qt libraries used is available from the distribution's source packages.\n"
    "\n"
    "## OpenSSL\n"
    "\n"
    "Copyright 1998-2024 The OpenSSL Project Authors.\n"
    "Licensed under the Apache License 2.0 (the \"License\").\n"
    "You may not use this file except in compliance with the License.\n";

base::Result<std::unique_ptr<NoticesSample>> NoticesSample::Create() {
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = tmp && *tmp ? tmp : "/tmp";
  std::string templ = (fs::path(dir) / "tessolink-notices-XXXXXX.md").string();
  // The 3 is the length of ".md", which must stay behind the six replaced characters. The call
  // writes the chosen name back into the template, so the path is known only afterwards.
  int fd = ::mkstemps(templ.data(), 3);
  if (fd < 0) {
    return base::Unexpected(
        base::Wrap(base::Errno("open " + (fs::path(dir) / "tessolink-notices-*.md").string()), "screenshots"));
  }
  // Ownership is taken before the first write, so a failed write also removes the partial file
  // when this object is destroyed.
  std::unique_ptr<NoticesSample> out(new NoticesSample(templ));
  const char* p = kNoticesSample;
  // Leaves out the terminating zero of the array.
  size_t left = sizeof(kNoticesSample) - 1;
  bool ok = true;
  // A write may take fewer bytes than asked, so the loop moves on by what was taken. An
  // interrupted call is repeated from the same place.
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  // Closing can report a write error that came late, so it counts as a failure too.
  if (::close(fd) != 0) ok = false;
  if (!ok) return base::Unexpected(base::New("screenshots: writing the sample notices failed"));
  return out;
}

NoticesSample::~NoticesSample() { ::unlink(path_.c_str()); }

// ---- clock and timers ----

base::Time FakeClock::now() const {
  // One atomic load feeds both parts, so seconds and nanoseconds belong to the same instant.
  const int64_t ns = t_.load();
  int64_t sec = ns / 1000000000, nsec = ns % 1000000000;
  // Division rounds towards zero, which leaves a negative remainder before 1970: -1500000000 gives
  // -1 s and -500000000 ns, corrected to -2 s and 500000000 ns.
  if (nsec < 0) {
    nsec += 1000000000;
    --sec;
  }
  return base::FromUnix(sec, nsec).UTC();
}

// The duration is ignored: the event is queued for the script and shared with the returned timer,
// so closing it on one side shows on the other. Stopping does nothing and leaves the event in the
// queue.
model::Timer HandTimers::After(std::chrono::steady_clock::duration) {
  auto ev = std::make_shared<base::Event>();
  ch.Push(ev);
  return model::Timer{ev, [] {}};
}

// ---- writing a shot ----

base::Result<std::string> writeShot(const std::string& dir, const std::string& name, const QImage& image) {
  const std::string path = (fs::path(dir) / name).string();
  QByteArray bytes;
  {
    QBuffer buf(&bytes);
    buf.open(QIODevice::WriteOnly);
    // Encoding comes before any file is touched, so a null or unencodable image leaves nothing in
    // the directory.
    if (image.isNull() || !image.save(&buf, "PNG"))
      return base::Unexpected(base::Errorf("writing {}: png: the image could not be encoded", path));
  }
  base::AtomicWriteOptions opts;
  opts.tempPrefix = ".shot-";
  opts.tempSuffix = ".png";
  opts.mode = 0644;
  opts.sync = false;  // a lost shot is made again by the next run
  base::AtomicWriteFailure f =
      base::WriteFileAtomic(path, std::string_view(bytes.constData(), static_cast<size_t>(bytes.size())), opts);
  if (!f) return path;
  // When the temporary file could not be created there is no name to report, so the message shows
  // the pattern.
  if (f.step == base::AtomicStep::Create)
    return base::Unexpected(base::Wrap(f.reason, "open " + (fs::path(dir) / ".shot-*.png").string()));
  std::string op = fmt::format("{} {}", base::AtomicStepName(f.step), f.temp);
  if (f.step == base::AtomicStep::Rename) op += " " + path;
  return base::Unexpected(base::Errorf("writing {}: {}", path, base::Wrap(f.reason, op)));
}

// ---- widget searches ----

bool walkVisible(const std::function<bool(QWidget*)>& visit, QWidget* root) {
  // A widget inside a hidden parent counts as invisible as well, so a hidden branch ends here.
  if (!root || !root->isVisible()) return false;
  // A visitor returning true ends the whole walk, because each level passes the true upwards.
  // Parents are visited before their children.
  if (visit(root)) return true;
  for (QObject* child : root->children()) {
    auto* w = qobject_cast<QWidget*>(child);
    if (!w || w->isWindow()) continue;
    if (walkVisible(visit, w)) return true;
  }
  return false;
}

// The order decides which match a search finds first: content, then overlays. A null window gives
// no roots, so searches on it find nothing.
std::vector<QWidget*> roots(window::Window* w) {
  std::vector<QWidget*> out;
  if (!w) return out;
  if (w->Content()) out.push_back(w->Content());
  for (window::Overlay* o : w->Overlays()) out.push_back(o);
  return out;
}

// No value means the widget is of a kind that carries no text here, unlike an empty string. Line
// edits belong to that group, so typed text and placeholders are not reported.
std::optional<QString> textOf(QWidget* w) {
  if (auto* l = qobject_cast<QLabel*>(w)) return l->text();
  if (auto* b = qobject_cast<QAbstractButton*>(w)) return b->text();
  if (auto* p = qobject_cast<widgets::Pill*>(w)) return p->Text();
  if (auto* c = qobject_cast<widgets::ConnectButton*>(w)) return c->Label();
  if (auto* t = qobject_cast<widgets::NavTab*>(w)) return t->Label();
  return std::nullopt;
}

std::vector<QString> visibleTexts(window::Window* w) {
  std::vector<QString> out;
  for (QWidget* r : roots(w)) {
    walkVisible(
        [&](QWidget* o) {
          if (auto t = textOf(o); t && !t->isEmpty()) out.push_back(*t);
          return false;
        },
        r);
  }
  return out;
}

bool containsVisibleText(window::Window* w, const QString& text) {
  for (const QString& t : visibleTexts(w))
    if (t.contains(text)) return true;
  return false;
}

// The placeholder must match exactly, and the first visible match wins; no match gives null.
QLineEdit* findEntry(window::Window* w, const QString& placeholder) {
  QLineEdit* found = nullptr;
  for (QWidget* r : roots(w)) {
    if (walkVisible(
            [&](QWidget* o) {
              auto* e = qobject_cast<QLineEdit*>(o);
              if (e && e->placeholderText() == placeholder) found = e;
              return found != nullptr;
            },
            r))
      break;
  }
  return found;
}

namespace {
// A push or tool button: check boxes and radio buttons are buttons to Qt but not to a user.
bool isButton(QWidget* o) {
  return qobject_cast<QAbstractButton*>(o) && !qobject_cast<QCheckBox*>(o) && !qobject_cast<QRadioButton*>(o);
}
}  // namespace

QAbstractButton* findButton(window::Window* w, const QString& text) {
  QAbstractButton* found = nullptr;
  for (QWidget* r : roots(w)) {
    if (walkVisible(
            [&](QWidget* o) {
              if (isButton(o) && static_cast<QAbstractButton*>(o)->text() == text)
                found = static_cast<QAbstractButton*>(o);
              return found != nullptr;
            },
            r))
      break;
  }
  return found;
}

// ---- quoting ----

std::string quote(const QString& s) {
  // Works on whole code points, so a character stored as a surrogate pair is handled once.
  std::string out = "\"";
  const std::u32string cps = s.toStdU32String();
  for (char32_t c : cps) {
    switch (c) {
      // The continue belongs to the for loop and skips the range checks below.
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(c));
    } else if ((c >= 0x80 && c < 0xa0) || c == 0xfeff || (c >= 0x200b && c <= 0x200f) ||
               (c >= 0x2028 && c <= 0x202e)) {
      out += c > 0xffff ? fmt::format("\\U{:08x}", static_cast<unsigned>(c))
                        : fmt::format("\\u{:04x}", static_cast<unsigned>(c));
    } else {
      out += QString::fromUcs4(&c, 1).toStdString();
    }
  }
  out += "\"";
  return out;
}

std::string quoteList(const std::vector<QString>& texts) {
  std::string out = "[";
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i) out += " ";
    out += quote(texts[i]);
  }
  out += "]";
  return out;
}

}  // namespace tessolink::gui::shots
