// The pieces of a screenshot run that need no application instance.
#include <QCheckBox>
#include <QCoreApplication>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "base/testutil.h"
#include "gui/onboarding/parts.h"
#include "gui/shots/shots.h"
#include "gui/theme/theme.h"
#include "gui/window/window.h"

namespace tessolink::gui::shots {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using base::testutil::TempDir;

// Exercises the helpers of a screenshot run against real files, threads and Qt widgets. The file
// tests work in temporary directories, compare whole error texts where these are predictable, and
// look at what is left on disk afterwards. The time tests let real time pass to show that clock,
// timers and animations stay put until told otherwise. The search tests share a fixture whose
// shown window holds both visible and hidden widgets, with look-alikes that a careless search
// would confuse.
mode_t modeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // Drops the file type and keeps the permission and special bits, so a directory with mode 040755
  // gives 0755.
  return st.st_mode & 07777;
}

std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // Directory iteration has no fixed order, so the names are sorted to be comparable.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(PrepareDir, Cases) {
  TempDir t;
  // Mode 0700 differs from the 0755 given to new directories, so the last check would notice if an
  // existing one were changed.
  ASSERT_EQ(::mkdir((t / "dir").c_str(), 0700), 0);
  ASSERT_EQ(::symlink((t / "dir").c_str(), (t / "link").c_str()), 0);
  std::ofstream(t / "file") << "x";
  struct Case {
    std::string dir, want;
  };
  // An empty text stands for success. The last two cases have a regular file in the middle of the
  // path, so they already fail at the first lstat and never reach the creation step.
  const std::vector<Case> cases = {
      {"", "screenshots: empty directory"},
      {t / "dir", ""},
      {t / "link", "screenshots: refusing " + (t / "link") + ": it is a symlink"},
      {t / "file", "screenshots: " + (t / "file") + " is not a directory"},
      {(t / "file") + "/sub", "screenshots: lstat " + (t / "file") + "/sub: not a directory"},
      {(t / "file") + "/sub/x", "screenshots: lstat " + (t / "file") + "/sub/x: not a directory"},
  };
  for (const auto& c : cases) EXPECT_EQ(prepareDir(c.dir).text(), c.want) << c.dir;
  // An existing directory is left as it was.
  EXPECT_EQ(modeOf(t / "dir"), 0700u);
}

TEST(PrepareDir, CreatesMissingParentsWithMode0755WhateverTheUmask) {
  TempDir t;
  // Under this umask a plain mkdir with 0755 yields 0700, so the test passes only if the mode is
  // set afterwards. The umask belongs to the whole process and is put back before any assertion
  // can leave the test.
  const mode_t old = ::umask(077);
  const std::string dir = t / "a/b/c";
  // The trailing slash must not add an extra directory or change the result.
  base::Error err = prepareDir(dir + "/");
  ::umask(old);
  ASSERT_FALSE(err) << err.text();
  for (const char* p : {"a", "a/b", "a/b/c"}) EXPECT_EQ(modeOf(t / p), 0755u) << p;
  // The temporary directory itself was not touched.
  EXPECT_EQ(modeOf(t.path()), 0700u);
}

TEST(NoticesSample, WrittenThenRemoved) {
  std::string path;
  {
    auto s = NoticesSample::Create();
    ASSERT_TRUE(s.has_value()) << s.error().text();
    // The path is copied out because the sample object, and its file with it, is gone at the end
    // of this block.
    path = (*s)->Path();
    EXPECT_EQ(fs::path(path).parent_path(), fs::temp_directory_path());
    const std::string name = fs::path(path).filename().string();
    EXPECT_TRUE(name.starts_with("tessolink-notices-") && name.ends_with(".md")) << name;
    std::stringstream got;
    got << std::ifstream(path).rdbuf();
    EXPECT_EQ(got.str(), kNoticesSample);
    EXPECT_TRUE(got.str().starts_with("# ")) << got.str();
    EXPECT_NE(got.str().find("\"/usr/share/doc/tessolink/\""), std::string::npos);
  }
  EXPECT_FALSE(fs::exists(path));
}

TEST(NoticesSample, UnusableTemporaryDirectory) {
  TempDir t;
  const char* old = std::getenv("TMPDIR");
  // The value is copied before the variable changes, since the pointer from getenv may not outlast
  // setenv.
  std::string saved = old ? old : "";
  setenv("TMPDIR", (t / "missing").c_str(), 1);
  auto s = NoticesSample::Create();
  // Restored before the first assertion, so a failure here cannot disturb later tests. A variable
  // that was unset is unset again and not left empty.
  if (old) setenv("TMPDIR", saved.c_str(), 1); else unsetenv("TMPDIR");
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().text(),
            "screenshots: open " + (t / "missing") + "/tessolink-notices-*.md: no such file or directory");
}

TEST(FakeClock, StartsAtTheSceneInstantInUTCAndMovesOnlyWhenAdvanced) {
  FakeClock c(SceneStart());
  EXPECT_EQ(base::FormatRFC3339Nano(c.now()), "2026-11-23T09:00:00Z");
  // Real time passes here, and the second reading must still match the first.
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(base::FormatRFC3339Nano(c.now()), "2026-11-23T09:00:00Z");
  // 65.25 seconds on from 09:00:00 is 09:01:05.25; the format drops the trailing zeros of the
  // fraction.
  c.advance(65s + 250ms);
  EXPECT_EQ(base::FormatRFC3339Nano(c.now()), "2026-11-23T09:01:05.25Z");
  EXPECT_EQ(c.now().offset, 0);
}

TEST(HandTimers, EachTimerGoesToTheScriptAndFiresOnlyByHand) {
  HandTimers t;
  // The durations are far apart on purpose: neither 1 ms nor 1 h has any effect on when a timer
  // fires.
  model::Timer a = t.After(1ms);
  model::Timer b = t.After(1h);
  ASSERT_TRUE(a.fired && b.fired && a.stop);
  a.stop();  // does nothing
  // Far longer than the first timer's 1 ms, so a timer driven by real time would have fired by
  // now.
  std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(a.fired->IsClosed());
  auto first = t.ch.TryPop();
  auto second = t.ch.TryPop();
  ASSERT_TRUE(first && second);
  // Comparing addresses shows that the queue and the timer share one event. That is why closing
  // the popped event fires the timer, and only that one.
  EXPECT_EQ(first->get(), a.fired.get());
  EXPECT_EQ(second->get(), b.fired.get());
  EXPECT_FALSE(t.ch.TryPop());
  (*second)->Close();
  EXPECT_TRUE(b.fired->IsClosed());
  EXPECT_FALSE(a.fired->IsClosed());
}

TEST(Chan, PushFromAnotherThreadWaitsForRoom) {
  // There is room for one item, so the second push from this thread already goes over the limit
  // without blocking.
  Chan<int> ch(1);
  ch.Push(1);
  ch.Push(2);  // the owner's thread never waits
  EXPECT_EQ(ch.Size(), 2u);
  std::atomic<bool> pushed{false};
  std::thread other([&] {
    ch.Push(3);
    pushed = true;
  });
  // Gives the other thread time to reach its push, which must still be waiting because two items
  // are queued.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(pushed.load());
  // The items must be taken out before the join: the other thread is waiting for room, and joining
  // first would hang the test.
  EXPECT_EQ(ch.TryPop(), 1);
  EXPECT_EQ(ch.TryPop(), 2);
  other.join();
  EXPECT_TRUE(pushed.load());
  // The join guarantees that the third item has arrived, so even a short wait finds it. The next
  // wait runs out and gives no value.
  EXPECT_EQ(ch.PopFor(1ms), 3);
  EXPECT_EQ(ch.PopFor(1ms), std::nullopt);
}

TEST(WriteShot, WritesAPNGWithMode0644AndNoTemporaryFile) {
  TempDir t;
  QImage img(40, 30, QImage::Format_ARGB32);
  img.fill(QColor(0x17, 0x33, 0x71));
  // A strict umask would reduce 0644 to 0600, so this shows that the file mode does not depend on
  // it.
  const mode_t old = ::umask(077);
  auto p = writeShot(t.path(), "01-domain-40x30.png", img);
  ::umask(old);
  ASSERT_TRUE(p.has_value()) << p.error().text();
  EXPECT_EQ(*p, t / "01-domain-40x30.png");
  EXPECT_EQ(modeOf(*p), 0644u);
  QImage back(QString::fromStdString(*p), "PNG");
  ASSERT_FALSE(back.isNull());
  EXPECT_EQ(back.size(), img.size());
  // PNG is lossless, so the colour must come back exactly.
  EXPECT_EQ(back.pixelColor(3, 3), QColor(0x17, 0x33, 0x71));
  EXPECT_EQ(namesIn(t.path()), std::vector<std::string>{"01-domain-40x30.png"});
}

TEST(WriteShot, AFailedRenameRemovesTheTemporaryFile) {
  TempDir t;
  // A non-empty directory in the way: the rename cannot replace it.
  fs::create_directories(t / "01-domain-40x30.png/x");
  QImage img(4, 4, QImage::Format_ARGB32);
  img.fill(Qt::white);
  auto p = writeShot(t.path(), "01-domain-40x30.png", img);
  ASSERT_FALSE(p.has_value());
  // The temporary name is not predictable, so only the start and the end of the message are
  // compared.
  const std::string want = "writing " + (t / "01-domain-40x30.png") + ": rename ";
  EXPECT_TRUE(p.error().text().starts_with(want)) << p.error().text();
  EXPECT_TRUE(p.error().text().ends_with(": is a directory")) << p.error().text();
  // The directory in the way is all that remains; a name starting with ".shot-" would mean the
  // temporary file was left behind.
  EXPECT_EQ(namesIn(t.path()), std::vector<std::string>{"01-domain-40x30.png"});
}

TEST(WriteShot, AnImageThatCannotBeEncodedLeavesNothing) {
  TempDir t;
  auto p = writeShot(t.path(), "x.png", QImage());
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().text(), "writing " + (t / "x.png") + ": png: the image could not be encoded");
  EXPECT_TRUE(namesIn(t.path()).empty());
}

TEST(WriteShot, NoDirectory) {
  TempDir t;
  auto p = writeShot(t / "gone", "x.png", QImage(2, 2, QImage::Format_ARGB32));
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().text(), "open " + (t / "gone") + "/.shot-*.png: no such file or directory");
}

TEST(HeldAnimations, ABusyBarStandsOnTheMiddleThirdUntilTheHoldEnds) {
  // The hold comes before the bar starts running, so its animation starts at phase zero and stays
  // there. Holding it by pointer lets the test end it halfway.
  auto hold = std::make_unique<HeldAnimations>();
  QWidget top;
  auto* l = new QVBoxLayout(&top);
  l->setContentsMargins(0, 0, 0, 0);
  auto* bar = new onboarding::BusyBar;
  l->addWidget(bar);
  // A width of 300 makes each third 100 pixels wide, so the pixels at 50, 150 and 250 used below
  // lie in the middle of each.
  top.resize(300, 4);
  bar->SetRunning(true);
  bar->show();
  top.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&top));
  ASSERT_TRUE(bar->Animating());
  ASSERT_EQ(bar->width(), 300);

  const QImage first = bar->grab().toImage();
  // Time passes, and animation ticks would have come many times over.
  QTest::qWait(300);
  EXPECT_EQ(bar->Phase(), 0.0);
  EXPECT_EQ(bar->grab().toImage(), first);
  const QImage img = first.convertToFormat(QImage::Format_ARGB32);
  // Allows a difference below 40 in each channel, so slight blending does not matter.
  auto near = [](QColor a, QColor b) {
    return std::abs(a.red() - b.red()) < 40 && std::abs(a.green() - b.green()) < 40 &&
           std::abs(a.blue() - b.blue()) < 40;
  };
  EXPECT_TRUE(near(img.pixelColor(150, 2), theme::ColorPrimary)) << "the segment on the middle third";
  EXPECT_FALSE(near(img.pixelColor(50, 2), theme::ColorPrimary)) << "the track's first third is empty";
  EXPECT_FALSE(near(img.pixelColor(250, 2), theme::ColorPrimary)) << "the track's last third is empty";

  // Without the hold the same bar moves on.
  hold.reset();
  // Waits until a frame differs, for 5 seconds at most, so a slow machine does not fail the test
  // and a fast one loses no time.
  EXPECT_TRUE(QTest::qWaitFor([&] { return bar->grab().toImage() != first; }, 5000));
  EXPECT_GT(bar->Phase(), 0.0);
}

TEST(Quote, LikeGo) {
  EXPECT_EQ(quote(QStringLiteral("Sign in")), "\"Sign in\"");
  // The control character becomes \x01 while the dash, printable though not ASCII, stays as it is.
  EXPECT_EQ(quote(QString::fromUtf8("a\"b\\c\nd\te\x01—")), "\"a\\\"b\\\\c\\nd\\te\\x01—\"");
  EXPECT_EQ(quoteList({}), "[]");
  EXPECT_EQ(quoteList({QStringLiteral("VPN"), QStringLiteral("Sign \"in\"")}), "[\"VPN\" \"Sign \\\"in\\\"\"]");
}

// A window whose content holds a label, an entry, a button, a check box and a hidden column.
class SearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    w_ = std::make_unique<window::Window>();
    auto* content = new QWidget();
    auto* box = new QVBoxLayout(content);
    box->addWidget(new QLabel(QStringLiteral("Sign In")));
    user_ = new QLineEdit();
    user_->setPlaceholderText(QStringLiteral("User Name"));
    box->addWidget(user_);
    // It comes before the push button with the same text, so a search that took check boxes for
    // buttons would stop here.
    box->addWidget(new QCheckBox(QStringLiteral("Next")));  // a check box is not a button
    next_ = new QPushButton(QStringLiteral("Next"));
    box->addWidget(next_);
    hidden_ = new QWidget();
    auto* hb = new QVBoxLayout(hidden_);
    auto* hiddenEntry = new QLineEdit();
    hiddenEntry->setPlaceholderText(QStringLiteral("Password"));
    hb->addWidget(hiddenEntry);
    hb->addWidget(new QPushButton(QStringLiteral("Hidden")));
    hb->addWidget(new QLabel(QStringLiteral("Looking up...")));
    box->addWidget(hidden_);
    // Hiding the column makes everything in it invisible without hiding each child.
    hidden_->hide();
    (void)w_->SetContent(content);
    w_->resize(480, 820);
    w_->show();
  }
  void TearDown() override {
    w_.reset();
    // Objects given to deleteLater wait for an event loop that may not run between tests, so their
    // deletion is forced here.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  window::Dialog* dialog(const QString& title, const QString& dismiss) {
    auto* c = new QLabel(title + QStringLiteral(" body"));
    window::Dialog* d = w_->NewDialog(title, c, dismiss);
    d->Resize(QSize(300, 0));
    d->Show();
    return d;
  }

  std::unique_ptr<window::Window> w_;
  // These point into the content's widget tree, which owns the widgets, so they are valid only
  // while the window lives.
  QLineEdit* user_ = nullptr;
  QPushButton* next_ = nullptr;
  QWidget* hidden_ = nullptr;
};

TEST_F(SearchTest, WalkIsDepthFirstAndStopsEarly) {
  std::vector<QWidget*> seen;
  // The visitor stops at the entry, so the check box and the button after it are not visited.
  EXPECT_TRUE(walkVisible(
      [&](QWidget* o) {
        seen.push_back(o);
        return o == user_;
      },
      w_->Content()));
  ASSERT_EQ(seen.size(), 3u);  // the content, the label, the entry
  EXPECT_EQ(seen.front(), w_->Content());
  EXPECT_FALSE(walkVisible([](QWidget*) { return false; }, hidden_));
}

TEST_F(SearchTest, InvisibleWidgetsAndTheirInsidesAreSkipped) {
  EXPECT_EQ(findEntry(w_.get(), QStringLiteral("User Name")), user_);
  EXPECT_EQ(findEntry(w_.get(), QStringLiteral("Password")), nullptr);
  EXPECT_EQ(findButton(w_.get(), QStringLiteral("Next")), next_);
  EXPECT_EQ(findButton(w_.get(), QStringLiteral("Hidden")), nullptr);
  EXPECT_FALSE(containsVisibleText(w_.get(), QStringLiteral("Looking up")));
  // Showing the column is enough: its children were never hidden themselves and become visible
  // with it.
  hidden_->show();
  EXPECT_TRUE(containsVisibleText(w_.get(), QStringLiteral("Looking up")));
  EXPECT_NE(findEntry(w_.get(), QStringLiteral("Password")), nullptr);
}

TEST_F(SearchTest, RootsAreTheContentThenTheOverlaysBottomToTop) {
  window::Dialog* a = dialog(QStringLiteral("First"), QStringLiteral("Close"));
  window::Dialog* b = dialog(QStringLiteral("Second"), QStringLiteral("Ok"));
  const std::vector<QWidget*> want = {w_->Content(), a, b};
  EXPECT_EQ(roots(w_.get()), want);
  const std::vector<QString> texts = visibleTexts(w_.get());
  // "Next" appears twice, for the check box and then the button. The entry adds nothing and the
  // hidden column is left out.
  const std::vector<QString> wantTexts = {
      QStringLiteral("Sign In"), QStringLiteral("Next"), QStringLiteral("Next"),
      QStringLiteral("First"),   QStringLiteral("First body"), QStringLiteral("Close"),
      QStringLiteral("Second"),  QStringLiteral("Second body"), QStringLiteral("Ok")};
  EXPECT_EQ(texts, wantTexts);
  EXPECT_EQ(findButton(w_.get(), QStringLiteral("Close")), a->DismissButton());
  // A hidden dialog drops out of the roots, while the one below it stays.
  b->Hide();
  EXPECT_EQ(roots(w_.get()), (std::vector<QWidget*>{w_->Content(), a}));
}

}  // namespace
}  // namespace tessolink::gui::shots
