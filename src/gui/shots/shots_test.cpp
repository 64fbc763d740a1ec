// Screenshot runs over the real assembly, screens and demo backend.
#include <QApplication>
#include <QFile>
#include <QImage>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "base/testutil.h"
#include "gui/shots/shots.h"
#include "gui/window/window.h"

namespace tessolink::gui::shots {
namespace {

namespace fs = std::filesystem;

using base::testutil::TempDir;

// Runs the whole screenshot generator, and single scripts on it, inside one existing application.
// The full run is made twice into different directories and compared by name, order, size, mode
// and content, which shows that no state carries over from the first run to the second. The
// fixture tests drive a generator with short scripts that fail or finish at a chosen point, then
// check the error text, the scenes still open and the files left behind. Each of them needs a
// notices sample that outlives the generator using it.
std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The sample notices files in the temporary directory.
std::vector<std::string> noticeSamples() {
  std::vector<std::string> out;
  // Follows TMPDIR at the moment of the call, so it looks into the private directory while one is
  // set.
  for (const auto& e : fs::directory_iterator(fs::temp_directory_path())) {
    const std::string n = e.path().filename().string();
    if (n.starts_with("tessolink-notices-") && n.ends_with(".md")) out.push_back(n);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Points TMPDIR at a directory of the test's own while it lives: other runs on the machine (other
// test processes) make and remove sample files in the shared temporary directory meanwhile.
class PrivateTmp {
 public:
  explicit PrivateTmp(std::string dir) : dir_(std::move(dir)) {
    // The optional tells a variable that was unset from one set to an empty value. The text is
    // copied before setenv can invalidate the pointer.
    if (const char* old = std::getenv("TMPDIR")) saved_ = old;
    fs::create_directories(dir_);
    setenv("TMPDIR", dir_.c_str(), 1);
  }
  ~PrivateTmp() {
    if (saved_) {
      setenv("TMPDIR", saved_->c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
  }

 private:
  std::string dir_;
  std::optional<std::string> saved_;
};

// Needs a QApplication to exist already; these tests borrow it and do not own it.
QApplication& app() { return *qobject_cast<QApplication*>(QCoreApplication::instance()); }

// The order is the order in which the files are expected within each window size.
const std::vector<std::string> kSceneNames = {
    "01-domain",          "02-signin",          "03-signin-error",        "04-change-password",
    "05-vpn-disconnected", "06-vpn-connecting",  "07-vpn-connected",       "08-vpn-failed",
    "09-vpn-other-owner", "10-signin-no-daemon", "11-vpn-empty-gateways", "12-profile-userdata",
    "13-profile-devices", "14-device-dialog",   "15-settings",            "16-signout-dialog",
    "17-update-password-dialog", "18-licenses-dialog", "19-vpn-location-hidden", "20-signin-sso-waiting",
    "21-terms",           "22-content",         "23-notifications",       "24-privacy-notice"};

TEST(Screenshots, TwoRunsWriteTheSame48FilesInOrder) {
  TempDir t;
  // Set before the first run, because the sample notices are created in the temporary directory.
  // Being declared after the outer directory, it restores the variable before that directory is
  // removed.
  PrivateTmp tmp(t / "tmp");
  ASSERT_EQ(fs::temp_directory_path(), fs::path(t / "tmp"));
  // TL_SHOTS_KEEP names a directory that keeps the first run's pictures for a look at them.
  const char* keep = std::getenv("TL_SHOTS_KEEP");
  const std::string dirA = keep && *keep ? std::string(keep) : t / "a/new";  // missing parents are made
  const std::string dirB = t / "b";
  auto a = Screenshots(dirA, "0.1.0");
  ASSERT_TRUE(a.has_value()) << a.error().text();
  auto b = Screenshots(dirB, "0.1.0");
  ASSERT_TRUE(b.has_value()) << b.error().text();

  std::vector<std::string> want;
  // The size is the outer loop: indexes 0 to 23 are the 480x820 pictures and 24 to 47 the 400x640
  // ones, so index 24 is "01-domain-400x640.png".
  for (const char* size : {"480x820", "400x640"})
    for (const auto& n : kSceneNames) want.push_back(n + "-" + size + ".png");
  ASSERT_EQ(a->size(), 48u);
  ASSERT_EQ(b->size(), 48u);
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ((*a)[i], (fs::path(dirA) / want[i]).string());
    EXPECT_EQ((*b)[i], (fs::path(dirB) / want[i]).string());
  }
  // By name the two sizes of a scene are neighbours, with 400x640 first, so the returned order
  // cannot be compared with a directory listing directly.
  std::vector<std::string> sorted = want;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(namesIn(dirA), sorted);  // nothing else, no temporary file
  EXPECT_EQ(namesIn(dirB), sorted);

  for (size_t i = 0; i < want.size(); ++i) {
    struct stat st;
    ASSERT_EQ(::stat((*a)[i].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u) << want[i];
    QImage img(QString::fromStdString((*a)[i]), "PNG");
    ASSERT_FALSE(img.isNull()) << want[i];
    EXPECT_EQ(img.size(), i < 24 ? QSize(480, 820) : QSize(400, 640)) << want[i];
    QFile fa(QString::fromStdString((*a)[i])), fb(QString::fromStdString((*b)[i]));
    ASSERT_TRUE(fa.open(QIODevice::ReadOnly) && fb.open(QIODevice::ReadOnly));
    // Compares the bytes of the files, so any change in pixels or encoding shows. A plain truth
    // check keeps binary data out of the failure message.
    EXPECT_TRUE(fa.readAll() == fb.readAll()) << want[i] << " differs between the runs";
  }
  // The parent directory is made by the run only when the pictures go to the test's own directory.
  if (!keep || !*keep) {
    EXPECT_EQ(fs::status(t / "a").permissions() & fs::perms::mask, static_cast<fs::perms>(0755));
  }
  EXPECT_EQ(noticeSamples(), std::vector<std::string>{}) << "the sample notices file is removed after the run";
}

TEST(Screenshots, DirectoryRefusedBeforeAnyScene) {
  TempDir t;
  // The link leads to a usable directory and is still refused, because the link itself is what
  // gets checked.
  ASSERT_EQ(::symlink(t.path().c_str(), (t / "link").c_str()), 0);
  auto r = Screenshots(t / "link", "0.1.0");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "screenshots: refusing " + (t / "link") + ": it is a symlink");
}

// A notices sample and a generator over the test's application, as a run makes them.
class GeneratorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sample must exist first, since each test passes its path to the generator. It belongs to
    // the fixture, so the file is removed only after the test body and its generator are done.
    auto n = NoticesSample::Create();
    ASSERT_TRUE(n.has_value());
    notices_ = std::move(*n);
  }
  TempDir dir_;
  std::unique_ptr<NoticesSample> notices_;
};

TEST_F(GeneratorTest, AMissingButtonStopsTheRunNamingItAndTheVisibleTexts) {
  Generator g(app(), dir_.path(), "0.1.0", notices_->Path());
  Scene* sc = nullptr;
  bool after = false;
  base::Error err = g.Run([&](Generator& gen) {
    Scene& s = gen.scene({.signedOut = true});
    sc = &s;
    s.until("signed out", [](const model::Snapshot& x) { return x.Phase == model::PhaseSignedOut; });
    gen.shot(s, "01-domain");
    // No such button exists, so this call leaves the script at once and the flag on the next line
    // stays false.
    s.button(QStringLiteral("Nowhere"));
    after = true;
  });
  ASSERT_TRUE(err);
  EXPECT_FALSE(after);
  const std::string text = err.text();
  // The message quotes the missing text and lists the visible ones. Only a few of them are
  // checked, so other texts on the screen may change.
  EXPECT_TRUE(text.starts_with("screenshots: no button \"Nowhere\" (texts [")) << text;
  EXPECT_NE(text.find("\"Domain Name\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"Next\""), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("])")) << text;
  // The scene was closed and forgotten; the file written before stays, nothing temporary does.
  EXPECT_EQ(g.openScenes(), 0u);
  EXPECT_EQ(namesIn(dir_.path()), std::vector<std::string>{"01-domain-480x820.png"});
  EXPECT_EQ(g.written(), std::vector<std::string>{dir_ / "01-domain-480x820.png"});
}

TEST_F(GeneratorTest, AConditionNotMetTimesOutWithItsDescription) {
  Generator g(app(), dir_.path(), "0.1.0", notices_->Path());
  base::Error err = g.Run([&](Generator& gen) {
    Scene& s = gen.scene({.signedOut = true});
    // The scene starts signed out and the script does nothing to sign in, so the condition cannot
    // come true and the wait has to run out.
    s.until("signed in", [](const model::Snapshot& x) { return x.Phase == model::PhaseSignedIn; });
  });
  EXPECT_EQ(err.text(), "screenshots: timed out waiting for signed in");
  EXPECT_EQ(g.openScenes(), 0u);
}

TEST_F(GeneratorTest, AShotThatCannotBeWrittenFailsTheRunAndLeavesNoTemporaryFile) {
  // A directory that is not empty already has the picture's name, so the final rename fails after
  // the temporary file has been written.
  fs::create_directories(dir_ / "01-domain-480x820.png/in-the-way");
  Generator g(app(), dir_.path(), "0.1.0", notices_->Path());
  base::Error err = g.Run([&](Generator& gen) {
    Scene& s = gen.scene({.signedOut = true});
    s.until("signed out", [](const model::Snapshot& x) { return x.Phase == model::PhaseSignedOut; });
    gen.shot(s, "01-domain");
  });
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.text().starts_with("screenshots: writing " + (dir_ / "01-domain-480x820.png") + ": rename "))
      << err.text();
  EXPECT_EQ(namesIn(dir_.path()), std::vector<std::string>{"01-domain-480x820.png"});
  // A path counts as written only after success, so the failed shot is not listed.
  EXPECT_TRUE(g.written().empty());
}

TEST_F(GeneratorTest, TheHiddenIPSceneMakesNoLookupWhileAShownOneDoes) {
  Generator g(app(), dir_.path(), "0.1.0", notices_->Path());
  // Starting at -1 makes the checks below fail if the script never reaches the assignments; 0
  // would pass for the hidden scene.
  int hidden = -1, shown = -1, applied = -1;
  base::Error err = g.Run([&](Generator& gen) {
    // Waiting for the usage data as well as the phase means the scene has loaded more than its
    // sign-in state.
    auto signedIn = [](const model::Snapshot& x) { return x.Phase == model::PhaseSignedIn && x.Usage.has_value(); };
    Scene& h = gen.scene({.hideIP = true});
    h.until("signed in", signedIn);
    h.settle();
    // Read after settling, so that a lookup started late would still be counted, and before the
    // scene is given up.
    hidden = h.lookups();
    gen.done(h);
    Scene& s = gen.scene({});
    s.until("signed in", signedIn);
    s.settle();
    shown = s.lookups();
    applied = s.applied();
    // The lookup's answer reached the screen.
    EXPECT_TRUE(containsVisibleText(s.window(), QStringLiteral("203.0.113.7")));
    gen.done(s);
  });
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(hidden, 0);
  // At least one lookup is required, not an exact number, while the next check demands that each
  // one made was also applied.
  EXPECT_GE(shown, 1);
  EXPECT_EQ(applied, shown);
}

}  // namespace
}  // namespace tessolink::gui::shots
