/*
 * Drives the settings screen through its real widgets: a fake store pushes snapshots in and
 * records the calls that come out, while the tests click, type and read labels, focus and dialogs.
 * Options are taken when the screen is made, so a test changes opts before it calls make(). An
 * action has two halves: the click reaches the fake at once, and the end comes when the test
 * pushes a snapshot that no longer carries the action's busy name. TearDown drops the screen
 * before the window that hosts its dialogs.
 */
#include "gui/settings/settings.h"

#include <QApplication>
#include <QCheckBox>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "gui/guitest/cards.h"
#include "gui/licenses/licenses.h"
#include "gui/model/friendly.h"
#include "gui/model/store.h"
#include "gui/screens/screens.h"
#include "gui/screens/testing.h"
#include "gui/theme/theme.h"
#include "gui/window/window.h"

// The state store meets the screen's model through the adapter.
template class tessolink::gui::settings::ModelOf<tessolink::gui::model::Store>;

namespace tessolink::gui::settings {
namespace {

namespace fs = std::filesystem;

using screens::testing::click;
using screens::testing::flushLayouts;

// Only records what the screen asks for. It publishes no busy name of its own, so the test decides
// with Push when an action starts, ends or is refused.
class FakeModel : public screens::testing::FakeStore<SettingsModel> {
 public:
  void ChangePassword(std::string oldPassword, std::string newPassword) override {
    changes.emplace_back(std::move(oldPassword), std::move(newPassword));
  }
  void Logout() override { ++logouts; }

  std::vector<std::pair<std::string, std::string>> changes;
  int logouts = 0;
};

class FakePref : public appconfig::PublicIPPref {
 public:
  base::Error SaveShowPublicIP(bool show) override {
    // Recorded before the failure is returned, so saves also holds refused values, while value
    // keeps what was really stored.
    saves.push_back(show);
    if (fail) return base::New("settings file: read-only file system");
    value = show;
    return {};
  }
  bool ShowPublicIP() override { return value; }

  bool value = false;
  bool fail = false;
  std::vector<bool> saves;
};

// The defaults give an idle session without an error. busy names the running action, as in
// signedIn("connect"), and an empty provider is the case in which the password row is shown.
model::Snapshot signedIn(std::string busy = {}, std::string lastError = {}, std::string provider = {}) {
  model::Snapshot s;
  s.Reachable = true;
  s.Phase = model::PhaseSignedIn;
  s.Session.signedIn = true;
  s.Session.username = "alice";
  s.Session.provider = std::move(provider);
  s.Busy = std::move(busy);
  s.LastError = std::move(lastError);
  return s;
}

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The screen draws the current snapshot while it is being built, so this has to be set before
    // make().
    fake.current = signedIn();
    win = std::make_unique<window::Window>();
    win->resize(800, 900);
    opts.Window = win.get();
    opts.OpenURL = [this](const QUrl& u) -> base::Error {
      // Noted before the failure is decided, so opened lists attempts, the failing ones included.
      opened.push_back(u.toString().toStdString());
      if (openFails) return base::New("open url: no browser");
      return {};
    };
    // Names a file that is never written: a test that wants the licences dialog has to set a path
    // from writeNotices() first.
    opts.NoticesPath = dir() + "/missing.md";
  }

  void TearDown() override {
    // The screen goes first, while the window that its options point to still exists.
    s.reset();
    win->hide();
    QApplication::processEvents();
    win.reset();
    // With an error code remove_all reports a failed cleanup here instead of throwing out of
    // TearDown.
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  // Can run several times in one test. The new screen is built before the assignment destroys the
  // old one, and the content that SetContent hands back is deleted here. A failed ASSERT leaves
  // this helper only, not the test that called it.
  void make() {
    s = NewSettings(fake, opts);
    delete win->SetContent(s->Content());
    win->show();
    win->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(win.get()));
    flushLayouts();
  }

  // Made at the first call and then reused. SetUp already asks for it, so each test has a
  // directory of its own, which TearDown removes.
  const std::string& dir() {
    if (dir_.empty()) {
      // mkdtemp writes the unique name over the six X characters in place, so the template has to
      // be a writable string and not a literal.
      std::string tmpl = (fs::temp_directory_path() / "tl-settings-XXXXXX").string();
      dir_ = ::mkdtemp(tmpl.data());
    }
    return dir_;
  }

  // Searches the page first and then the password content, which is made with the screen but is
  // not part of the page. That way the entries can be read while their dialog is closed. Both the
  // type and the object name must match.
  template <typename T = QWidget>
  T* part(const char* name) {
    T* w = s->Content()->findChild<T*>(name);
    if (!w && s->PasswordContent()) w = s->PasswordContent()->findChild<T*>(name);
    EXPECT_NE(w, nullptr) << name;
    return w;
  }
  screens::ListRow* row(const char* name) { return part<screens::ListRow>(name); }
  QLineEdit* entry(const char* name) { return part<QLineEdit>(name); }
  // What a message label shows ("" when hidden).
  QString shown(QLabel* l) { return l->isHidden() ? QString() : l->text(); }
  QString msg() { return shown(part<QLabel>("msg")); }
  QString pwMsg() { return shown(part<QLabel>("pwMsg")); }
  // Empty while the label has never been given an importance.
  QString importance(const char* name) { return part<QLabel>(name)->property("importance").toString(); }
  bool rowsEnabled() {
    for (const char* n : {"signOutRow", "pwRow", "termsRow", "licensesRow", "privacyRow"}) {
      if (row(n)->Disabled()) return false;
    }
    return true;
  }
  // Not the opposite of rowsEnabled(): with some rows on and others off both return false, so each
  // of the two proves one state for all five rows.
  bool rowsDisabled() {
    for (const char* n : {"signOutRow", "pwRow", "termsRow", "licensesRow", "privacyRow"}) {
      if (!row(n)->Disabled()) return false;
    }
    return true;
  }
  // Adds to what the entry already holds, so a test that fills the same entry again has to clear
  // it first.
  void type(const char* name, const QString& text) {
    QLineEdit* e = entry(name);
    e->setFocus();
    QTest::keyClicks(e, text);
  }
  void openPasswordDialog() {
    click(row("pwRow"));
    ASSERT_NE(s->PasswordDialog(), nullptr);
    ASSERT_TRUE(s->PasswordDialog()->IsShown());
  }
  // Needs the password dialog to be open. An empty string types nothing, which is how the checks
  // for empty entries are reached.
  void submitPasswords(const QString& oldPw, const QString& newPw, const QString& repPw) {
    type("curPw", oldPw);
    type("newPw", newPw);
    type("repPw", repPw);
    click(part<QPushButton>("pwSubmit"));
  }
  std::string writeNotices(const std::string& bytes) {
    const std::string p = dir() + "/NOTICES.md";
    // Binary mode keeps line endings and the byte count as given. The stream is a temporary that
    // closes at the end of the statement, so the file is complete when its path is returned. A
    // second call overwrites the first file.
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
    return p;
  }

  // fake, opts and win are declared before s, so members are destroyed in an order that also takes
  // the screen before what it refers to.
  FakeModel fake;
  SettingsOptions opts;
  std::unique_ptr<window::Window> win;
  std::unique_ptr<Settings> s;
  std::vector<std::string> opened;
  bool openFails = false;
  std::string dir_;
};

TEST_F(SettingsTest, RowsFollowTheSessionProviderAndTheVersionIsCleaned) {
  // The control character at the end must not reach the label, which has to stop after "1.4.2".
  opts.Version = "1.4.2\x01";
  make();
  EXPECT_EQ(part<screens::ElidedLabel>("version")->text(), "Version: 1.4.2");
  EXPECT_TRUE(rowsEnabled());
  EXPECT_TRUE(row("pwRow")->isVisibleTo(s->Content()));
  EXPECT_TRUE(part("pwSep")->isVisibleTo(s->Content()));
  EXPECT_EQ(s->Content()->findChild<QCheckBox*>("showIP"), nullptr);  // no memory, no switch
  EXPECT_EQ(s->Content()->findChild<QWidget*>("ipCard"), nullptr);

  // An account from either provider has no password to change here, so the row goes, and its
  // separator with it.
  for (const char* provider : {"google", "entra"}) {
    fake.Push(signedIn({}, {}, provider));
    EXPECT_FALSE(row("pwRow")->isVisibleTo(s->Content())) << provider;
    EXPECT_FALSE(part("pwSep")->isVisibleTo(s->Content())) << provider;
  }
  // The row is hidden rather than removed: a later snapshot without a provider brings it back.
  fake.Push(signedIn());
  EXPECT_TRUE(row("pwRow")->isVisibleTo(s->Content()));
}

TEST_F(SettingsTest, EmptyVersionShowsDev) {
  // The second value is not empty but has nothing left once it is cleaned, so "dev" has to be
  // chosen after the cleaning and not before it.
  for (const char* v : {"", "\x01\x02"}) {
    opts.Version = v;
    make();
    EXPECT_EQ(part<screens::ElidedLabel>("version")->text(), "Version: dev");
  }
}

TEST_F(SettingsTest, SignOutAsksThenFollowsTheActionToItsEnd) {
  make();
  click(row("signOutRow"));
  window::ConfirmDialog* dlg = s->ConfirmDialog();
  ASSERT_NE(dlg, nullptr);
  EXPECT_EQ(dlg->Title(), "SignOut confirmation");
  EXPECT_EQ(dlg->Message(), "Are you sure you want to SignOut?");
  EXPECT_EQ(dlg->ConfirmButton()->text(), "OK");
  EXPECT_EQ(dlg->DismissButton()->text(), "Cancel");
  // Dismissing ends the question without a call to the store. The counter below would show one.
  click(dlg->DismissButton());
  EXPECT_EQ(s->ConfirmDialog(), nullptr);
  EXPECT_EQ(fake.logouts, 0);

  click(row("signOutRow"));
  ASSERT_NE(s->ConfirmDialog(), nullptr);
  click(s->ConfirmDialog()->ConfirmButton());
  EXPECT_EQ(fake.logouts, 1);
  EXPECT_EQ(s->Attempt(), "logout");
  EXPECT_TRUE(rowsDisabled());  // before the store has even published

  // A snapshot from before the store took the action keeps the attempt.
  fake.Push(signedIn());
  EXPECT_EQ(s->Attempt(), "logout");
  // From here the store names the action itself, so the next snapshot without that name means the
  // action is over.
  fake.Push(signedIn("logout"));
  EXPECT_TRUE(rowsDisabled());
  // Idle again and with an error: the attempt ends as failed, and the text goes to the message
  // line of the page.
  fake.Push(signedIn({}, "The service did not answer."));
  EXPECT_EQ(s->Attempt(), "");
  EXPECT_EQ(msg(), "The service did not answer.");
  EXPECT_EQ(importance("msg"), "danger");
  EXPECT_TRUE(rowsEnabled());
}

TEST_F(SettingsTest, RefusedSignOutEndsAtOnceWithTheRefusalText) {
  make();
  click(row("signOutRow"));
  click(s->ConfirmDialog()->ConfirmButton());
  ASSERT_EQ(s->Attempt(), "logout");
  // Another action holds the store, so "logout" never shows up as the busy name. The refusal text
  // is what tells the screen that its attempt is over; without it the attempt would go on waiting,
  // as after the early snapshot in the test above.
  fake.Push(signedIn("connect", std::string(model::kRefusalText)));
  EXPECT_EQ(s->Attempt(), "");
  EXPECT_EQ(msg(), QString::fromUtf8(model::kRefusalText.data(), qsizetype(model::kRefusalText.size())));
  EXPECT_TRUE(rowsDisabled());  // the other action still runs
}

TEST_F(SettingsTest, WhileBusyRowsDoNothingAndALateConfirmationIsIgnored) {
  make();
  click(row("signOutRow"));
  window::ConfirmDialog* dlg = s->ConfirmDialog();
  ASSERT_NE(dlg, nullptr);
  // The confirmation was opened while the store was idle and is still up when another action
  // starts behind it.
  fake.Push(signedIn("connect"));
  EXPECT_TRUE(rowsDisabled());
  // Being idle has to be checked again at the moment of confirming, because the check made when
  // the dialog opened no longer holds.
  click(dlg->ConfirmButton());
  EXPECT_EQ(fake.logouts, 0);
  EXPECT_EQ(s->Attempt(), "");

  for (const char* n : {"signOutRow", "pwRow", "termsRow", "licensesRow", "privacyRow"}) click(row(n));
  EXPECT_EQ(s->ConfirmDialog(), nullptr);
  EXPECT_EQ(s->PasswordDialog(), nullptr);
  EXPECT_EQ(s->LicensesDialog(), nullptr);
  EXPECT_TRUE(opened.empty());
}

TEST_F(SettingsTest, PasswordChecksRunInOrderWithTheirMessagesClearingAndFocus) {
  make();
  openPasswordDialog();
  EXPECT_EQ(s->PasswordDialog()->Title(), "Update Password");
  EXPECT_EQ(win->Focused(), entry("curPw"));

  struct Case {
    const char* what;
    QString oldPw, newPw, repPw;
    const char* message;
    // Say what the check leaves in place. They matter only for entries that had text typed into
    // them.
    bool newLeft, repLeft;  // which entries keep their text
    const char* focus;
  };
  // Each case passes the checks of the cases before it, which fixes their order. "Ab#1xyz" mixes
  // cases, a digit and a sign but has seven characters, and is refused, while the nine of
  // "New#pass1" pass the format check and fail only on the repeated entry.
  const Case cases[] = {
      {"all empty", "", "", "", screens::MsgOldPasswordEmpty, false, false, "curPw"},
      {"new empty", "Old#pass1", "", "x", screens::MsgNewPasswordEmpty, false, true, "newPw"},
      {"seven characters", "Old#pass1", "Ab#1xyz", "Ab#1xyz", screens::MsgPasswordFormat, false, false, "newPw"},
      {"mismatch", "Old#pass1", "New#pass1", "New#pass2", screens::MsgPasswordMismatch, true, false, "repPw"},
      {"unchanged", "Old#pass1", "Old#pass1", "Old#pass1", screens::MsgPasswordUnchanged, false, false, "newPw"},
  };
  for (const auto& c : cases) {
    // A refused check keeps the old password in its entry, and type() would add the next one to
    // it.
    for (const char* n : {"curPw", "newPw", "repPw"}) entry(n)->clear();
    submitPasswords(c.oldPw, c.newPw, c.repPw);
    EXPECT_EQ(pwMsg(), c.message) << c.what;
    EXPECT_EQ(importance("pwMsg"), "danger") << c.what;
    EXPECT_EQ(entry("curPw")->text(), c.oldPw) << c.what;
    // Empty is expected either because the check clears the entry or because nothing was typed. In
    // "new empty" the repeated "x" stays, so repLeft is true there; in "mismatch" the new password
    // stays and only the repetition goes.
    EXPECT_EQ(entry("newPw")->text().isEmpty(), !c.newLeft || c.newPw.isEmpty()) << c.what;
    EXPECT_EQ(entry("repPw")->text().isEmpty(), !c.repLeft || c.repPw.isEmpty()) << c.what;
    EXPECT_EQ(win->Focused(), entry(c.focus)) << c.what;
  }
  EXPECT_TRUE(fake.changes.empty());
  EXPECT_EQ(s->Attempt(), "");
}

TEST_F(SettingsTest, EnterWalksThroughTheEntriesAndSubmitsFromTheLast) {
  make();
  openPasswordDialog();
  type("curPw", "Old#pass1");
  QTest::keyClick(entry("curPw"), Qt::Key_Return);
  EXPECT_EQ(win->Focused(), entry("newPw"));
  QTest::keyClicks(entry("newPw"), "New#pass1");
  // Qt reports the keypad's Enter as a key other than Return, so both have to move the focus on.
  QTest::keyClick(entry("newPw"), Qt::Key_Enter, Qt::KeypadModifier);
  EXPECT_EQ(win->Focused(), entry("repPw"));
  QTest::keyClicks(entry("repPw"), "New#pass1");
  QTest::keyClick(entry("repPw"), Qt::Key_Return);
  ASSERT_EQ(fake.changes.size(), 1u);
  EXPECT_EQ(fake.changes[0].second, "New#pass1");
}

TEST_F(SettingsTest, FailedCheckMasksRevealedEntriesAgain) {
  make();
  openPasswordDialog();
  auto* cur = part<screens::PasswordEntry>("curPw");
  cur->SetRevealed(true);
  // The new password is missing, so the check fails after the old one was typed in plain view. The
  // old one stays in its entry but has to be masked again.
  submitPasswords("Old#pass1", "", "");
  EXPECT_FALSE(cur->Revealed());
}

TEST_F(SettingsTest, SuccessfulChangeLocksThenClosesTheDialogAndSaysSo) {
  make();
  openPasswordDialog();
  submitPasswords("Old#pass1", "New#pass1", "New#pass1");
  ASSERT_EQ(fake.changes.size(), 1u);
  EXPECT_EQ(fake.changes[0], (std::pair<std::string, std::string>{"Old#pass1", "New#pass1"}));
  // The entries are emptied as soon as the store has the passwords, not at the end of the action,
  // so the texts do not stay in the widgets while it runs.
  for (const char* n : {"curPw", "newPw", "repPw"}) {
    EXPECT_TRUE(entry(n)->text().isEmpty()) << n;
    EXPECT_FALSE(entry(n)->isEnabled()) << n;
  }
  EXPECT_FALSE(part<QPushButton>("pwSubmit")->isEnabled());
  EXPECT_FALSE(part<QPushButton>("pwCancel")->isEnabled());
  EXPECT_FALSE(part<QProgressBar>("pwProgress")->isHidden());
  // Submitting again while locked does nothing.
  part<QPushButton>("pwSubmit")->click();
  EXPECT_EQ(fake.changes.size(), 1u);

  fake.Push(signedIn("change-password"));
  EXPECT_NE(s->PasswordDialog(), nullptr);
  // Idle without an error counts as success. The dialog closes, so the message has to appear on
  // the page.
  fake.Push(signedIn());
  EXPECT_EQ(s->PasswordDialog(), nullptr);
  EXPECT_EQ(msg(), "Updated Successfully");
  EXPECT_EQ(importance("msg"), "success");
  // The property alone would not show that the label was redrawn, so the colour in use is compared
  // as well.
  EXPECT_EQ(part<QLabel>("msg")->palette().color(QPalette::WindowText), theme::ColorSuccess);
  EXPECT_TRUE(part<QProgressBar>("pwProgress")->isHidden());

  // The dialog object is reused: the next opening starts clean and unlocked.
  openPasswordDialog();
  EXPECT_TRUE(entry("curPw")->isEnabled());
  EXPECT_EQ(pwMsg(), "");
}

TEST_F(SettingsTest, WrongOldPasswordKeepsTheDialogWithTheStoreText) {
  make();
  openPasswordDialog();
  submitPasswords("Wrong#pass1", "New#pass1", "New#pass1");
  fake.Push(signedIn("change-password"));
  // The action ran and failed: its text stays in the dialog and the page message stays empty, so
  // it is shown in one place.
  fake.Push(signedIn({}, "The old password is not correct."));
  ASSERT_NE(s->PasswordDialog(), nullptr);
  EXPECT_EQ(pwMsg(), "The old password is not correct.");
  EXPECT_EQ(msg(), "");
  for (const char* n : {"curPw", "newPw", "repPw"}) {
    EXPECT_TRUE(entry(n)->text().isEmpty()) << n;
    EXPECT_TRUE(entry(n)->isEnabled()) << n;
  }
  // All three entries were emptied when the passwords were handed over, so typing starts again at
  // the first one.
  EXPECT_EQ(win->Focused(), entry("curPw"));
}

TEST_F(SettingsTest, CancelAndSigningOutElsewhereCloseTheDialogsAndEmptyTheEntries) {
  make();
  openPasswordDialog();
  type("curPw", "secret");
  click(part<QPushButton>("pwCancel"));
  EXPECT_EQ(s->PasswordDialog(), nullptr);
  EXPECT_TRUE(entry("curPw")->text().isEmpty());

  openPasswordDialog();
  type("curPw", "secret");
  model::Snapshot out;
  out.Reachable = true;
  out.Phase = model::PhaseSignedOut;
  // The dialogs belong to the session: signing out by any other way takes them down and must not
  // leave typed text behind.
  fake.Push(out);
  EXPECT_EQ(s->PasswordDialog(), nullptr);
  EXPECT_FALSE(win->HasOverlay());
  EXPECT_TRUE(entry("curPw")->text().isEmpty());

  fake.Push(signedIn());
  opts.NoticesPath = writeNotices("notices");
  // The screen took its own copy of the options, so the new notices path only counts for a screen
  // made after this line.
  s.reset();
  make();
  click(row("licensesRow"));
  ASSERT_NE(s->LicensesDialog(), nullptr);
  fake.Push(out);
  EXPECT_EQ(s->LicensesDialog(), nullptr);
  EXPECT_FALSE(win->HasOverlay());
}

TEST_F(SettingsTest, PublicIPSwitchSavesTellsTheVPNScreenAndReportsAFailedSave) {
  FakePref pref;
  pref.value = true;
  std::vector<bool> told;
  opts.PublicIP = &pref;
  opts.OnShowPublicIP = [&](bool on) { told.push_back(on); };
  make();
  auto* box = part<QCheckBox>("showIP");
  EXPECT_EQ(box->text(), "Show my public IP and location");
  EXPECT_TRUE(box->isChecked());
  EXPECT_TRUE(pref.saves.empty());  // building saves nothing
  EXPECT_EQ(part<QLabel>("ipNote")->text(),
            "The VPN screen asks ipwho.is for this computer's public IP address and country.");

  // The switch starts on, so this click turns it off. The save fails, yet the VPN screen is told
  // false all the same, because the choice holds until the app is closed; the stored value stays
  // true.
  pref.fail = true;
  box->click();
  EXPECT_EQ(pref.saves, std::vector<bool>{false});
  EXPECT_EQ(told, std::vector<bool>{false});
  EXPECT_EQ(msg(), kTextSaveFailed);
  EXPECT_EQ(importance("msg"), "danger");

  // The second click turns it on again: told becomes false, true, and the save that works clears
  // the earlier message.
  pref.fail = false;
  box->click();
  EXPECT_EQ(told, (std::vector<bool>{false, true}));
  EXPECT_EQ(msg(), "");
  EXPECT_TRUE(pref.value);
}

TEST_F(SettingsTest, LinksOpenTheConfiguredPagesAndReportAFailingOpener) {
  make();
  EXPECT_TRUE(QString(TermsURL()).startsWith("https://"));
  click(row("termsRow"));
  click(row("privacyRow"));
  // Compares the pages in the order of the clicks, so two rows with swapped links would fail here.
  EXPECT_EQ(opened, (std::vector<std::string>{TermsURL(), PrivacyURL()}));
  EXPECT_EQ(msg(), "");

  openFails = true;
  click(row("termsRow"));
  EXPECT_EQ(msg(), kTextLinkFailed);
  openFails = false;
  click(row("privacyRow"));
  EXPECT_EQ(msg(), "");  // success clears it
}

TEST_F(SettingsTest, UnreadableNoticesOpenTheOnlinePage) {
  struct Case {
    const char* what;
    std::string path;
  };
  // One byte over the limit, the smallest file that has to be refused.
  const std::string big = writeNotices(std::string(licenses::kMaxNoticesBytes + 1, 'a'));
  const std::string bigCopy = dir() + "/big.md";
  fs::rename(big, bigCopy);
  // Three different ways to fail: nothing at the path, a file that is too long, and a path that
  // exists but is no file.
  const Case cases[] = {{"missing", dir() + "/missing.md"}, {"too large", bigCopy}, {"directory", dir()}};
  for (const auto& c : cases) {
    opened.clear();
    opts.NoticesPath = c.path;
    make();
    click(row("licensesRow"));
    EXPECT_EQ(s->LicensesDialog(), nullptr) << c.what;
    // The page opens at once and no empty dialog appears first.
    EXPECT_EQ(opened, std::vector<std::string>{LicensesURL()}) << c.what;
  }
}

TEST_F(SettingsTest, NoticesShowInADialogWithOnlineAndCloseButtons) {
  // The carriage return has to go and the tab has to become four spaces, while the asterisks and
  // the hash sign stay, as the text is shown without being interpreted.
  opts.NoticesPath = writeNotices("# Third-party notices\r\n\n**zlib**\tfree\n");
  make();
  click(row("licensesRow"));
  window::Dialog* dlg = s->LicensesDialog();
  ASSERT_NE(dlg, nullptr);
  EXPECT_EQ(dlg->Title(), "Licenses");
  auto* view = dlg->findChild<licenses::NoticesView*>("notices");
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->Text(), "# Third-party notices\n\n**zlib**    free\n");  // Markdown stays as it is
  // The window is 800 wide, so the card could take more; its own wanted width limits it.
  EXPECT_LE(dlg->CardSize().width(), 640);

  click(dlg->findChild<QPushButton*>("openOnline"));
  EXPECT_EQ(opened, std::vector<std::string>{LicensesURL()});
  EXPECT_EQ(s->LicensesDialog(), dlg);  // stays open
  click(dlg->findChild<QPushButton*>("closeLicenses"));
  EXPECT_EQ(s->LicensesDialog(), nullptr);
  EXPECT_FALSE(win->HasOverlay());
}

// The screen's dialogs follow the window while they are open: opened in a large window or in the
// smallest one, then the window resized to the smallest and back, each keeps to the window within
// its margins and shows its texts whole (they never grew past the window they opened in): the
// confirmation, the password dialog with its wrapped format message, and the notices, whose lines
// are wrapped anew to the width they get.
TEST_F(SettingsTest, DialogsFollowTheWindowSize) {
  std::string notices;
  // Many long lines, so the text has to be wrapped again when the window gets narrow.
  for (int i = 0; i < 40; ++i) {
    notices += "this library is free software and comes with its own notice, line " + std::to_string(i) + "\n";
  }
  opts.NoticesPath = writeNotices(notices);
  make();
  // A dialog that a tap on the row opens: dialog gives the one the screen has open, then is what the
  // test does in it once it is up, check what it checks of its content after each resize.
  auto opensFromRow = [&](std::string name, QSize wanted, const char* rowName, std::function<window::Overlay*()> dialog,
                          std::function<void()> then = {},
                          std::function<void(const QWidget*)> check = {}) -> guitest::CardKind {
    // The inner functions take copies, because the parameters of opensFromRow are gone by the time
    // the kinds are used.
    return {std::move(name), wanted,
            [this, rowName, dialog, then]() -> QWidget* {
              click(row(rowName));
              // Asked for anew after each click, since the dialog of an earlier opening may be
              // gone.
              window::Overlay* o = dialog();
              if (o && then) then();
              return o ? o->Card() : nullptr;
            },
            [dialog] {
              if (window::Overlay* o = dialog()) o->Hide();
            },
            std::move(check)};
  };
  const std::vector<guitest::CardKind> kinds = {
      opensFromRow("sign-out confirmation", QSize(360, 0), "signOutRow", [&] { return s->ConfirmDialog(); }),
      opensFromRow("password", QSize(400, 0), "pwRow", [&] { return s->PasswordDialog(); },
                   [&] {
                     // "short" fails the format check, which puts the long, wrapped message into
                     // the dialog. The comparison takes the first 23 characters, the length of
                     // "Invalid Password Format".
                     submitPasswords("old-Secret1!", "short", "short");
                     EXPECT_EQ(pwMsg().left(23), "Invalid Password Format");
                   }),
      opensFromRow("licences", QSize(640, 720), "licensesRow", [&] { return s->LicensesDialog(); }, {},
                   [](const QWidget* card) {
                     auto* view = card->findChild<licenses::NoticesView*>("notices");
                     ASSERT_NE(view, nullptr);
                     const QWidget* lines = view->List()->viewport();
                     const QFontMetrics metrics(view->List()->font());
                     // Measured in the list's own font against the width it has now: a line still
                     // wrapped for a wider window would be too long here.
                     for (const QString& line : view->Lines()) {
                       EXPECT_LE(metrics.horizontalAdvance(line), lines->width()) << line.toStdString();
                     }
                   }),
  };
  guitest::ExpectCardsFollowTheWindow(win.get(), kinds, [] {
    QApplication::processEvents();
    flushLayouts();
  });
  // Opening, resizing and hiding must never count as a confirmation or as a submitted password
  // change.
  EXPECT_EQ(fake.logouts, 0);
  EXPECT_TRUE(fake.changes.empty());
}

TEST_F(SettingsTest, WithoutAWindowNoDialogOpensAndNoticesGoOnline) {
  opts.Window = nullptr;
  opts.NoticesPath = writeNotices("notices");
  // make() is not used, as it would place the content in the window. Here the content is shown by
  // itself.
  s = NewSettings(fake, opts);
  s->Content()->resize(400, 800);
  s->Content()->show();
  flushLayouts();
  click(row("signOutRow"));
  click(row("pwRow"));
  click(row("licensesRow"));
  EXPECT_EQ(s->ConfirmDialog(), nullptr);
  EXPECT_EQ(s->PasswordDialog(), nullptr);
  // The notices file can be read this time, but there is nothing to show a dialog in, so the
  // online page has to do.
  EXPECT_EQ(opened, std::vector<std::string>{LicensesURL()});
}

TEST_F(SettingsTest, CloseHidesDialogsDisablesRowsAndUnsubscribes) {
  make();
  openPasswordDialog();
  type("curPw", "secret");
  // Called with the dialog open and text typed, so it has to clean up both and not just end the
  // subscription.
  s->Close();
  EXPECT_FALSE(win->HasOverlay());
  EXPECT_TRUE(entry("curPw")->text().isEmpty());
  EXPECT_TRUE(rowsDisabled());
  EXPECT_EQ(fake.unsubscribed, 1);
  // The row is still there after Close(), but a click must not open the link.
  click(row("termsRow"));
  EXPECT_TRUE(opened.empty());
  s->Close();
  // Still one: the second Close() must not end the subscription again.
  EXPECT_EQ(fake.unsubscribed, 1);
}

}  // namespace
}  // namespace tessolink::gui::settings
