/*
 * Drives the onboarding view through its real widgets with simulated keys and clicks, while
 * scripted fakes stand in for the store and the memory of domain and terms. A test sets the fakes'
 * starting state, builds the view with make(), acts on widgets found by object name, and then
 * publishes snapshots by hand to play the store's side. A normal action is played as a snapshot
 * carrying its busy name, followed by one where that name is cleared. One test uses the state
 * store on a socket backend instead, with its loop on a second thread and its posts drained on the
 * test's thread.
 */
#include "gui/onboarding/onboarding.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "gui/backend/backend.h"
#include "gui/model/friendly.h"
#include "gui/model/store.h"
#include "gui/onboarding/parts.h"
#include "gui/screens/links.h"
#include "gui/screens/screens.h"
#include "gui/screens/testing.h"
#include "gui/theme/icons.h"
#include "gui/theme/theme.h"
#include "gui/window/window.h"
#include "proto/fake_daemon.h"

// The state store meets the screen's Model through the adapter (a compile-time check).
template class tessolink::gui::onboarding::ModelOf<tessolink::gui::model::Store>;

// Readable failures for Qt strings.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace tessolink::gui::onboarding {
namespace {

using model::Snapshot;

// The store as a script: records every call and lets the test publish snapshots by hand.
class FakeModel : public Model {
 public:
  // The arguments are kept in parameter order, so a test can compare the whole vector, as with
  // domain, user and password for "Login".
  struct Call {
    std::string op;
    std::vector<std::string> args;
  };
  // The operations only record. None publishes a snapshot in answer, so a test can stay between
  // the click and the store's first reaction for as long as it needs.
  void CancelSSO() override { calls.push_back({"CancelSSO", {}}); }
  void ChangePassword(std::string o, std::string n) override { calls.push_back({"ChangePassword", {o, n}}); }
  void Login(std::string d, std::string u, std::string p) override { calls.push_back({"Login", {d, u, p}}); }
  void LoginSSO(std::string d, std::string p) override { calls.push_back({"LoginSSO", {d, p}}); }
  void Logout() override { calls.push_back({"Logout", {}}); }
  // Absent by default, which means browser sign-in is not offered. The tests set the list before
  // they build the view.
  std::optional<std::vector<std::string>> SSOProviders() override { return providers; }
  model::Snapshot Snapshot() override { return current; }
  // Holds one subscriber, and a later subscription replaces it. Nothing is delivered on
  // subscribing: the first snapshot arrives with publish(). The returned function captures this
  // fake, so the fake must outlive the view that will call it.
  std::function<void()> Subscribe(std::function<void(model::Snapshot)> fn) override {
    sub = std::move(fn);
    return [this] {
      // Counts calls rather than setting a flag, so that a second unsubscribe by the view would
      // show as 2.
      ++unsubscribed;
      sub = nullptr;
    };
  }

  void publish(const model::Snapshot& s) {
    // Stored before the callback runs, so that Snapshot() called from inside it agrees with the
    // argument. After an unsubscribe the snapshot is stored but not delivered.
    current = s;
    if (sub) sub(s);
  }
  int count(const std::string& op) const {
    int n = 0;
    for (const auto& c : calls) n += c.op == op;
    return n;
  }

  std::vector<Call> calls;
  std::optional<std::vector<std::string>> providers;
  model::Snapshot current;
  std::function<void(model::Snapshot)> sub;
  int unsubscribed = 0;
};

// Both memories live in one object, yet make() hands it over as a DomainMemory. The view therefore
// has to find the terms side on the same object, which DomainOnly does not have.
class FakeMemory : public appconfig::DomainMemory, public appconfig::TermsMemory {
 public:
  std::string LastDomain() override { return last; }
  base::Error SaveLastDomain(const std::string& d) override {
    // Recorded before the result is chosen, so saved also counts the attempts that fail.
    // LastDomain() is not affected: a test that wants the domain remembered sets last itself.
    saved.push_back(d);
    return failSaves ? base::New("disk full") : base::Error{};
  }
  base::Error SaveTermsAccepted() override {
    ++termsSaved;
    // Set even when failSaves makes the call return an error.
    accepted = true;
    return failSaves ? base::New("disk full") : base::Error{};
  }
  bool TermsAccepted() override { return accepted; }

  std::string last;
  // True by default, so tests that are not about the terms start past that page.
  bool accepted = true;
  bool failSaves = false;
  std::vector<std::string> saved;
  int termsSaved = 0;
};

// Only a domain memory: the terms then count as accepted.
class DomainOnly : public appconfig::DomainMemory {
 public:
  std::string LastDomain() override { return "only.example"; }
  base::Error SaveLastDomain(const std::string&) override { return {}; }
};

// Builds a snapshot of a reachable service. The session keeps its default values, so a test that
// needs a session domain sets it afterwards. An empty busy name means that no action is running.
Snapshot snap(model::Phase phase, std::string busy = {}, std::string lastError = {}) {
  Snapshot s;
  s.Reachable = true;
  s.Phase = phase;
  s.Busy = std::move(busy);
  s.LastError = std::move(lastError);
  return s;
}

// The snapshot that ends a successful sign-in: signed-in phase, no busy name and no error.
Snapshot signedIn(const std::string& domain) {
  Snapshot s = snap(model::PhaseSignedIn);
  s.Session.signedIn = true;
  s.Session.username = "ann";
  s.Session.domain = domain;
  return s;
}

// The view is built by make() and not by SetUp(), so a test can still change the fakes first. Some
// tests reset onb and call make() again to see a second start.
class OnboardingTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!theme::IconsLoaded()) {
      // The loader returns an error that converts to true, hence ASSERT_FALSE. The guard skips the
      // loading when the icons are already there.
      ASSERT_FALSE(theme::LoadIcons());
    }
  }

  void SetUp() override {
    fake.current = snap(model::PhaseSignedOut);
    win = std::make_unique<window::Window>();
    // A fixed width gives the checks on text wrapping a known basis.
    win->resize(420, 900);
  }

  void TearDown() override {
    // The view goes before the window it was given, and its destruction may still call the
    // unsubscribe function that points into the fake.
    onb.reset();
    // Hidden first, so that the focus leaves the window while it is still whole.
    win->hide();
    QApplication::processEvents();
    win.reset();
  }

  // Builds the screen, puts it into the window and shows the window.
  void make(appconfig::DomainMemory* m, std::vector<Option> opts = {}) {
    onb = NewOnboarding(fake, m, win.get(), std::move(opts));
    // SetContent() returns the widget it replaced and leaves its deletion to the caller. Deleting
    // null does nothing.
    delete win->SetContent(onb->Content());
    win->show();
    win->activateWindow();
    // A failed ASSERT leaves only this helper. The calling test goes on, so its later failures may
    // merely follow from this one.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(win.get()));
    // The request made while the view was hidden waits for the first snapshot.
    fake.publish(fake.current);
  }

  template <typename T>
  T* find(const char* name) {
    // Searches the whole tree by type and object name, hidden pages included. A missing widget is
    // reported and null is returned, so a test that expects absence calls findChild directly.
    T* w = onb->Content()->findChild<T*>(name);
    EXPECT_NE(w, nullptr) << name;
    return w;
  }
  QLineEdit* entry(const char* name) { return find<QLineEdit>(name); }
  QPushButton* button(const char* name) { return find<QPushButton>(name); }
  QLabel* label(const char* name) { return find<QLabel>(name); }
  // What the page's message label shows ("" when hidden).
  QString shown(const char* name) {
    QLabel* l = label(name);
    // Visibility is asked relative to the view's root, so a label on a page that is not current
    // reads as "", even if it still holds text.
    return l->isVisibleTo(onb->Content()) ? l->text() : QString();
  }
  bool visible(QWidget* w) { return w->isVisibleTo(onb->Content()); }
  QWidget* focused() { return win->Focused(); }
  void type(QLineEdit* e, const QString& text) {
    e->setFocus();
    // Key events count as the user's own editing, for which QLineEdit emits textEdited, while
    // setText() does not. Tests that depend on the user having typed must therefore come through
    // here. The keys add to the text already in the entry.
    QTest::keyClicks(e, text);
  }
  void click(QAbstractButton* b) { QTest::mouseClick(b, Qt::LeftButton); }
  // A check box spans its row; its indicator sits at the left end.
  void tick(QCheckBox* b) { QTest::mouseClick(b, Qt::LeftButton, {}, QPoint(8, b->height() / 2)); }

  // Domain and terms remembered: the screen opens on the sign-in page.
  void makeSignIn() {
    mem.last = "vpn.corp.example";
    make(&mem);
    ASSERT_EQ(onb->CurrentStep(), StepSignIn);
  }

  // Members are destroyed in reverse order, so the fakes declared here outlast the window and the
  // view that refer to them.
  FakeModel fake;
  FakeMemory mem;
  std::unique_ptr<window::Window> win;
  std::unique_ptr<Onboarding> onb;
};

TEST_F(OnboardingTest, RememberedDomainOpensSignInWithFocusInUserEntry) {
  makeSignIn();
  EXPECT_EQ(find<QLabel>("serverLine")->text(), "Server: vpn.corp.example");
  EXPECT_TRUE(visible(find<QWidget>("signInPage")));
  EXPECT_FALSE(visible(find<QWidget>("domainPage")));
  EXPECT_EQ(focused(), entry("userEntry"));
  // The entry on the hidden domain page is filled as well, not just the server line.
  EXPECT_EQ(entry("domainEntry")->text(), "vpn.corp.example");
}

// The terms come before the choice between domain and sign-in: even with a domain remembered, the
// view opens on the terms page.
TEST_F(OnboardingTest, TermsNotAcceptedOpenTermsPageFirst) {
  mem.last = "vpn.corp.example";
  mem.accepted = false;
  make(&mem);
  EXPECT_EQ(onb->CurrentStep(), StepTerms);
  EXPECT_EQ(focused(), find<QCheckBox>("privacyBox"));
  // Neither the shell nor the snapshots can get past the terms.
  onb->Show(StepSignIn);
  EXPECT_EQ(onb->CurrentStep(), StepTerms);
  Snapshot s = snap(model::PhaseSignedOut);
  // Without the terms in the way, a session domain moves the view to the sign-in page, as
  // DomainBecomesKnownUntilTheUserActs shows.
  s.Session.domain = "other.example";
  fake.publish(s);
  EXPECT_EQ(onb->CurrentStep(), StepTerms);
}

TEST_F(OnboardingTest, SessionDomainWinsOverRememberedAndTermsWithoutMemoryAreAccepted) {
  // The surrounding spaces are deliberate: "  session.example " must appear as "session.example"
  // in the server line.
  fake.current.Session.domain = "  session.example ";
  mem.last = "vpn.corp.example";
  make(&mem);
  EXPECT_EQ(find<QLabel>("serverLine")->text(), "Server: session.example");

  onb.reset();
  DomainOnly only;
  // Replaced because the session domain set above would win over the one from this memory.
  fake.current = snap(model::PhaseSignedOut);
  make(&only);
  EXPECT_EQ(onb->CurrentStep(), StepSignIn);
  EXPECT_EQ(find<QLabel>("serverLine")->text(), "Server: only.example");

  // The view holds a pointer to the local memory, so it is dropped before that object goes out of
  // scope.
  onb.reset();
  make(nullptr);
  // With no memory there is no domain to use and no terms to ask for, so the view opens on the
  // domain page.
  EXPECT_EQ(onb->CurrentStep(), StepDomain);
  EXPECT_EQ(focused(), entry("domainEntry"));
}

TEST_F(OnboardingTest, DomainValidation) {
  mem.last = "";
  make(&mem);
  ASSERT_EQ(onb->CurrentStep(), StepDomain);
  struct Case {
    QString text;
    bool ok;
  };
  // Spaces around the name are trimmed, but white space or a control character inside it is
  // refused. The length limit is tested on both sides: 255 characters pass and 256 do not.
  const std::vector<Case> cases = {
      {"", false},
      {"   ", false},
      {"vpn corp.example", false},
      {"vpn\tcorp.example", false},
      {QString("vpn") + QChar(0x01) + "corp", false},
      {QString("vpn") + QChar(0x200B) + "corp", false},  // dropped by the sanitizer: not what was typed
      {QString(256, 'a'), false},
      {QString(255, 'a'), true},
      {"  vpn.corp.example  ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.toStdString());
    // An accepted case leaves the view on the sign-in page, so each round has to return first.
    onb->Show(StepDomain);
    entry("domainEntry")->setText(c.text);
    click(button("nextButton"));
    if (c.ok) {
      EXPECT_EQ(onb->CurrentStep(), StepSignIn);
      EXPECT_EQ(find<QLabel>("serverLine")->text(), "Server: " + c.text.trimmed());
      EXPECT_EQ(focused(), entry("userEntry"));
    } else {
      EXPECT_EQ(onb->CurrentStep(), StepDomain);
      EXPECT_EQ(shown("domainMessage"), kTextInvalidDomain);
      EXPECT_EQ(focused(), entry("domainEntry"));
    }
  }
  // Enter in the entry submits too.
  onb->Show(StepDomain);
  // Emptied first because typed keys are added to the text already there.
  entry("domainEntry")->clear();
  type(entry("domainEntry"), "typed.example");
  QTest::keyClick(entry("domainEntry"), Qt::Key_Return);
  EXPECT_EQ(onb->CurrentStep(), StepSignIn);
  EXPECT_EQ(find<QLabel>("serverLine")->text(), "Server: typed.example");

  // "Go Back" returns with the domain in use in the entry.
  entry("domainEntry")->setText("scratch");
  // "scratch" was never submitted, so it is not the domain in use. Going back replaces it with
  // "typed.example", the last domain accepted.
  click(button("goBackButton"));
  EXPECT_EQ(onb->CurrentStep(), StepDomain);
  EXPECT_EQ(entry("domainEntry")->text(), "typed.example");
}

// The same message covers both missing values, and the focus tells them apart: it goes to the
// password entry when only the user is given, and to the user entry when only the password is.
TEST_F(OnboardingTest, SignInNeedsUserAndPassword) {
  makeSignIn();
  type(entry("userEntry"), "ann");
  click(button("signInButton"));
  EXPECT_EQ(shown("signInMessage"), kTextCredentialsRequired);
  // Errors use the error colour, while information in the same label uses the muted one.
  EXPECT_EQ(label("signInMessage")->palette().color(QPalette::WindowText), theme::ColorError);
  EXPECT_EQ(focused(), entry("passwordEntry"));

  entry("userEntry")->clear();
  type(entry("passwordEntry"), "secret");
  click(button("signInButton"));
  EXPECT_EQ(focused(), entry("userEntry"));
  EXPECT_EQ(fake.count("Login"), 0);
}

// Follows one attempt from start to end: the call is sent, the store shows "login" as busy, and
// the name clears. Only the last stage may show the outcome and unlock the form.
TEST_F(OnboardingTest, SignInAttemptEndsWhenBusyClears) {
  makeSignIn();
  type(entry("userEntry"), "  ann ");
  QTest::keyClick(entry("userEntry"), Qt::Key_Return);
  // Return in the user entry moves on to the password. Return in the password entry submits.
  EXPECT_EQ(focused(), entry("passwordEntry"));
  type(entry("passwordEntry"), "pw1");
  QTest::keyClick(entry("passwordEntry"), Qt::Key_Return);
  ASSERT_EQ(fake.count("Login"), 1);
  // The user name is sent trimmed, so "  ann " becomes "ann". The domain is the one the page
  // opened with.
  EXPECT_EQ(fake.calls[0].args, (std::vector<std::string>{"vpn.corp.example", "ann", "pw1"}));
  // The password leaves the entry as soon as it is handed to the store, before any outcome is
  // known.
  EXPECT_TRUE(entry("passwordEntry")->text().isEmpty());

  // A second press before the store has even shown the action sends nothing, and a snapshot
  // published before the action started does not end the attempt.
  type(entry("passwordEntry"), "pw2");
  click(button("signInButton"));
  EXPECT_EQ(fake.count("Login"), 1);
  // This snapshot looks just like the end of an action: no busy name and no error. It must not
  // count as one, because "login" has not been seen yet.
  fake.publish(snap(model::PhaseSignedOut));
  click(button("signInButton"));
  EXPECT_EQ(fake.count("Login"), 1);

  fake.publish(snap(model::PhaseSignedOut, "login"));
  EXPECT_FALSE(entry("userEntry")->isEnabled());
  EXPECT_FALSE(button("signInButton")->isEnabled());
  // The bars are named after the page's step number, and StepSignIn is 1.
  EXPECT_TRUE(visible(find<QWidget>("progress1")));
  // The outcome arrives while the store still refreshes: not the end yet.
  fake.publish(snap(model::PhaseSignedOut, "login", std::string(model::kInvalidCredentialsText)));
  EXPECT_EQ(shown("signInMessage"), "");
  // The same error as before, now with the busy name cleared. That change alone ends the attempt
  // and brings out the message.
  fake.publish(snap(model::PhaseSignedOut, "", std::string(model::kInvalidCredentialsText)));
  EXPECT_EQ(shown("signInMessage"), QString::fromUtf8(model::kInvalidCredentialsText.data()));
  EXPECT_TRUE(entry("userEntry")->isEnabled());
  // The "pw2" typed while the attempt was pending must be gone too.
  EXPECT_TRUE(entry("passwordEntry")->text().isEmpty());
  EXPECT_EQ(focused(), entry("passwordEntry"));
  // The domain is saved only after a successful sign-in, so a refused one leaves the memory
  // untouched.
  EXPECT_TRUE(mem.saved.empty());

  // The error stays while the user types; the next attempt clears it.
  type(entry("passwordEntry"), "pw3");
  EXPECT_EQ(shown("signInMessage"), QString::fromUtf8(model::kInvalidCredentialsText.data()));
  click(button("signInButton"));
  EXPECT_EQ(fake.count("Login"), 2);
  EXPECT_EQ(shown("signInMessage"), "");
}

// An attempt normally ends after its own busy name has come and gone. A refused action never gets
// that far, so here the refusal text ends it although "login" was never published.
TEST_F(OnboardingTest, RefusalEndsTheAttemptAtOnce) {
  makeSignIn();
  type(entry("userEntry"), "ann");
  type(entry("passwordEntry"), "pw");
  click(button("signInButton"));
  // Another action runs (not one of this screen's): the store refused the sign-in.
  fake.publish(snap(model::PhaseSignedOut, "connect", std::string(model::kRefusalText)));
  EXPECT_EQ(shown("signInMessage"), QString::fromUtf8(model::kRefusalText.data()));
  // The store is still busy with "connect", but the form locks only for this screen's own actions.
  EXPECT_TRUE(button("signInButton")->isEnabled());
  // The attempt is over: a new one can start.
  type(entry("passwordEntry"), "pw");
  click(button("signInButton"));
  EXPECT_EQ(fake.count("Login"), 2);
}

TEST_F(OnboardingTest, SuccessfulSignInRemembersTheDomain) {
  mem.last = "";
  make(&mem);
  entry("domainEntry")->setText("new.example");
  click(button("nextButton"));
  type(entry("userEntry"), "ann");
  type(entry("passwordEntry"), "pw");
  click(button("signInButton"));
  fake.publish(snap(model::PhaseSignedOut, "login"));
  fake.publish(signedIn("new.example"));
  // The domain comes from the domain page and was not remembered before. It is saved once the
  // attempt ends in the signed-in phase.
  EXPECT_EQ(mem.saved, std::vector<std::string>{"new.example"});
  EXPECT_EQ(shown("signInMessage"), "");

  // An attempt that ends without an error but still signed out remembers nothing.
  onb->Show(StepSignIn);
  type(entry("userEntry"), "x");
  type(entry("passwordEntry"), "pw");
  click(button("signInButton"));
  fake.publish(snap(model::PhaseSignedOut, "login"));
  fake.publish(snap(model::PhaseSignedOut));
  // A cleared busy name without an error is not enough to save: the phase must be signed in, so
  // the count stays at one.
  EXPECT_EQ(mem.saved.size(), 1u);

  // A failing save costs only the remembering.
  mem.failSaves = true;
  onb->Show(StepSignIn);
  type(entry("userEntry"), "x");
  type(entry("passwordEntry"), "pw");
  click(button("signInButton"));
  fake.publish(snap(model::PhaseSignedIn, "login"));
  fake.publish(signedIn("new.example"));
  // The fake records the domain before it returns the error, so two entries show that the save was
  // tried. The empty message below shows that its failure is not reported to the user.
  EXPECT_EQ(mem.saved.size(), 2u);
  EXPECT_EQ(shown("signInMessage"), "");
}

// This one error brings a sign-out button with it. The button stays, disabled, while "logout"
// runs, and disappears with the message once the action has ended.
TEST_F(OnboardingTest, AlreadySignedInShowsSignOutUntilSignedOut) {
  makeSignIn();
  type(entry("userEntry"), "ann");
  type(entry("passwordEntry"), "pw");
  click(button("signInButton"));
  const std::string already(model::kAlreadySignedInText);
  fake.publish(snap(model::PhaseSignedOut, "login"));
  fake.publish(snap(model::PhaseSignedOut, "", already));
  EXPECT_EQ(shown("signInMessage").toStdString(), already);
  QPushButton* out = button("signInSignOutButton");
  ASSERT_TRUE(visible(out));

  click(out);
  EXPECT_EQ(fake.count("Logout"), 1);
  EXPECT_EQ(shown("signInMessage"), "");
  fake.publish(snap(model::PhaseSignedOut, "logout"));
  EXPECT_FALSE(out->isEnabled());
  fake.publish(snap(model::PhaseSignedOut));
  EXPECT_FALSE(visible(out));
  EXPECT_EQ(shown("signInMessage"), "");
}

TEST_F(OnboardingTest, ProviderButtons) {
  makeSignIn();
  // Absence is expected here, so findChild is used directly: find() would count the missing widget
  // as a failure.
  EXPECT_EQ(onb->Content()->findChild<QWidget*>("orRow"), nullptr);
  EXPECT_EQ(onb->Content()->findChild<QPushButton*>("sso-google"), nullptr);
  EXPECT_EQ(onb->Content()->findChild<QPushButton*>("cancelButton"), nullptr);

  onb.reset();
  // The unknown name sits between two known ones, to show that it is skipped without stopping the
  // buttons after it.
  fake.providers = std::vector<std::string>{"entra", "other", "google"};
  make(&mem);
  EXPECT_TRUE(visible(find<QWidget>("orRow")));
  EXPECT_EQ(button("sso-entra")->text(), "Microsoft");
  EXPECT_EQ(button("sso-google")->text(), "Google");
  EXPECT_EQ(onb->Content()->findChild<QPushButton*>("sso-other"), nullptr);
  // In the store's order.
  EXPECT_LT(button("sso-entra")->mapTo(onb->Content(), QPoint()).y(),
            button("sso-google")->mapTo(onb->Content(), QPoint()).y());

  // Offered but with no button of its own: no row either.
  onb.reset();
  fake.providers = std::vector<std::string>{"other"};
  make(&mem);
  EXPECT_EQ(onb->Content()->findChild<QWidget*>("orRow"), nullptr);
}

TEST_F(OnboardingTest, BrowserSignInWaitsAndCancels) {
  fake.providers = std::vector<std::string>{"google", "entra"};
  makeSignIn();
  // A waiting flag without the browser sign-in running shows nothing.
  Snapshot stale = snap(model::PhaseSignedOut, "connect");
  // The waiting line needs two things at once, the flag and the busy name "login-sso". This
  // snapshot has the flag with another action, and the next but one has the name without the flag.
  stale.SSOWaiting = true;
  fake.publish(stale);
  EXPECT_FALSE(visible(label("ssoWaiting")));
  fake.publish(snap(model::PhaseSignedOut));

  type(entry("passwordEntry"), "typed");
  click(button("sso-google"));
  ASSERT_EQ(fake.count("LoginSSO"), 1);
  EXPECT_EQ(fake.calls.back().args, (std::vector<std::string>{"vpn.corp.example", "google"}));
  // Starting the browser sign-in also discards a password that was typed but not sent.
  EXPECT_TRUE(entry("passwordEntry")->text().isEmpty());
  // The store has published nothing since the first click, so the pending attempt alone has to
  // block a second provider.
  click(button("sso-entra"));
  EXPECT_EQ(fake.count("LoginSSO"), 1);

  fake.publish(snap(model::PhaseSignedOut, "login-sso"));
  EXPECT_FALSE(visible(label("ssoWaiting")));
  Snapshot waiting = snap(model::PhaseSignedOut, "login-sso");
  waiting.SSOWaiting = true;
  fake.publish(waiting);
  EXPECT_TRUE(visible(label("ssoWaiting")));
  EXPECT_EQ(label("ssoWaiting")->text(), kTextSSOWaiting);
  QPushButton* cancel = button("cancelButton");
  ASSERT_TRUE(visible(cancel));
  EXPECT_TRUE(cancel->isEnabled());
  // The lock covers the controls of all pages, not just the current one, so changing the page
  // during an action cannot offer a second one. Cancel, the document links and the terms box stay
  // usable.
  for (const char* name : {"sso-google", "sso-entra", "signInButton", "goBackButton", "nextButton", "updateButton",
                           "passwordSignOutButton", "agreeButton", "signInSignOutButton"})
    EXPECT_FALSE(button(name)->isEnabled()) << name;
  for (const char* name : {"domainEntry", "userEntry", "passwordEntry", "oldPasswordEntry", "newPasswordEntry",
                           "retypePasswordEntry"})
    EXPECT_FALSE(entry(name)->isEnabled()) << name;
  EXPECT_TRUE(button("privacyOpen")->isEnabled());
  EXPECT_TRUE(button("termsOpen")->isEnabled());
  EXPECT_TRUE(find<QCheckBox>("privacyBox")->isEnabled());

  click(cancel);
  EXPECT_EQ(fake.count("CancelSSO"), 1);
  Snapshot cancelled = snap(model::PhaseSignedOut, "login-sso", std::string(model::kSignInCancelledText));
  // The waiting line and Cancel go as soon as the flag drops, although "login-sso" is still busy.
  // The message waits for the busy name to clear in the next snapshot.
  fake.publish(cancelled);
  EXPECT_FALSE(visible(label("ssoWaiting")));
  EXPECT_FALSE(visible(cancel));
  fake.publish(snap(model::PhaseSignedOut, "", std::string(model::kSignInCancelledText)));
  EXPECT_EQ(shown("signInMessage"), QString::fromUtf8(model::kSignInCancelledText.data()));
  EXPECT_TRUE(button("sso-google")->isEnabled());
  // The user entry is empty as well, yet after a failed sign-in the focus goes to the password
  // entry rather than to the first empty one.
  EXPECT_EQ(focused(), entry("passwordEntry"));
}

TEST_F(OnboardingTest, PasswordChangeChecks) {
  fake.current = snap(model::PhaseResetRequired);
  mem.last = "vpn.corp.example";
  make(&mem);  // the remembered domain does not matter: a required change comes first
  ASSERT_EQ(onb->CurrentStep(), StepChangePassword);
  EXPECT_EQ(focused(), entry("oldPasswordEntry"));
  // The two flags say whether the typed text must survive the failed check. The message also names
  // the case in the trace.
  struct Case {
    QString o, n, r;
    const char* msg;
    const char* focus;
    bool newKept, retypeKept;
  };
  // The rows fix the order of the checks: an empty new password is reported before the mismatch
  // with "x". A mismatch clears only the repeated entry, while a wrong format or an unchanged
  // password clears both new entries. The old password is never cleared by these checks.
  const std::vector<Case> cases = {
      {"", "Abcdef1!", "Abcdef1!", screens::MsgOldPasswordEmpty, "oldPasswordEntry", true, true},
      {"Old1!old", "", "x", screens::MsgNewPasswordEmpty, "newPasswordEntry", true, true},
      {"Old1!old", "Abcdef1-", "Abcdef1-", screens::MsgPasswordFormat, "newPasswordEntry", false, false},
      {"Old1!old", "Abcdef1!", "Abcdef1?", screens::MsgPasswordMismatch, "retypePasswordEntry", true, false},
      {"Abcdef1!", "Abcdef1!", "Abcdef1!", screens::MsgPasswordUnchanged, "newPasswordEntry", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.msg);
    // All three entries are set anew, because the previous round may have cleared some of them.
    entry("oldPasswordEntry")->setText(c.o);
    entry("newPasswordEntry")->setText(c.n);
    entry("retypePasswordEntry")->setText(c.r);
    click(button("updateButton"));
    EXPECT_EQ(shown("passwordMessage"), c.msg);
    EXPECT_EQ(focused(), entry(c.focus));
    EXPECT_EQ(entry("newPasswordEntry")->text(), c.newKept ? c.n : QString());
    EXPECT_EQ(entry("retypePasswordEntry")->text(), c.retypeKept ? c.r : QString());
  }
  EXPECT_EQ(fake.count("ChangePassword"), 0);
}

TEST_F(OnboardingTest, SuccessfulPasswordChangeLandsOnSignIn) {
  fake.current = snap(model::PhaseResetRequired);
  mem.last = "vpn.corp.example";
  make(&mem);
  // The helper returns a plain line edit, and the cast gives access to the reveal state.
  auto* oldE = static_cast<screens::PasswordEntry*>(entry("oldPasswordEntry"));
  type(oldE, "Old1!old");
  QTest::keyClick(oldE, Qt::Key_Return);
  EXPECT_EQ(focused(), entry("newPasswordEntry"));
  type(entry("newPasswordEntry"), "Abcdef1!");
  // Key_Enter is the key of the numeric pad and Key_Return the main one. Both must move on to the
  // next entry.
  QTest::keyClick(entry("newPasswordEntry"), Qt::Key_Enter);
  EXPECT_EQ(focused(), entry("retypePasswordEntry"));
  // Shown in clear on purpose: submitting must hide the entry again as well as empty it.
  oldE->SetRevealed(true);
  type(entry("retypePasswordEntry"), "Abcdef1!");
  QTest::keyClick(entry("retypePasswordEntry"), Qt::Key_Return);
  ASSERT_EQ(fake.count("ChangePassword"), 1);
  // The repeated password is only compared on the page. The store gets the old and the new one.
  EXPECT_EQ(fake.calls.back().args, (std::vector<std::string>{"Old1!old", "Abcdef1!"}));
  for (const char* name : {"oldPasswordEntry", "newPasswordEntry", "retypePasswordEntry"})
    EXPECT_TRUE(entry(name)->text().isEmpty()) << name;
  EXPECT_FALSE(oldE->Revealed());

  fake.publish(snap(model::PhaseResetRequired, "change-password"));
  // The phase has moved to signed out while the action is still busy. That is enough to change the
  // page and report success, and the final snapshot must then leave the message alone.
  fake.publish(snap(model::PhaseSignedOut, "change-password"));  // the store signed out
  EXPECT_EQ(onb->CurrentStep(), StepSignIn);
  EXPECT_EQ(shown("signInMessage"), kTextPasswordUpdated);
  EXPECT_EQ(label("signInMessage")->palette().color(QPalette::WindowText), theme::ColorMuted);
  fake.publish(snap(model::PhaseSignedOut));
  EXPECT_EQ(shown("signInMessage"), kTextPasswordUpdated);
  EXPECT_EQ(focused(), entry("userEntry"));
  // Typing removes the information.
  type(entry("userEntry"), "a");
  // Unlike an error, which stays while the user types, information goes at the first key.
  EXPECT_EQ(shown("signInMessage"), "");
}

TEST_F(OnboardingTest, FailedPasswordChangeStaysWithFocusOnOldPassword) {
  fake.current = snap(model::PhaseResetRequired);
  mem.last = "vpn.corp.example";
  make(&mem);
  entry("oldPasswordEntry")->setText("Old1!old");
  entry("newPasswordEntry")->setText("Abcdef1!");
  entry("retypePasswordEntry")->setText("Abcdef1!");
  click(button("updateButton"));
  fake.publish(snap(model::PhaseResetRequired, "change-password"));
  // The busy name clears but the phase still requires the change, so the attempt failed and the
  // page stays with the error.
  fake.publish(snap(model::PhaseResetRequired, "", std::string(model::kInvalidCredentialsText)));
  EXPECT_EQ(onb->CurrentStep(), StepChangePassword);
  EXPECT_EQ(shown("passwordMessage"), QString::fromUtf8(model::kInvalidCredentialsText.data()));
  EXPECT_EQ(focused(), entry("oldPasswordEntry"));

  // "Sign out" of this page signs out, and phase 1 returns to the sign-in page.
  click(button("passwordSignOutButton"));
  EXPECT_EQ(fake.count("Logout"), 1);
  fake.publish(snap(model::PhaseResetRequired, "logout"));
  fake.publish(snap(model::PhaseSignedOut));
  EXPECT_EQ(onb->CurrentStep(), StepSignIn);
  // Leaving by signing out also reaches the sign-in page, but no password was changed, so the
  // success text must not appear.
  EXPECT_EQ(shown("signInMessage"), "");
}

TEST_F(OnboardingTest, TermsNeedBothBoxes) {
  mem.accepted = false;
  mem.last = "";
  make(&mem);
  tick(find<QCheckBox>("privacyBox"));
  click(button("agreeButton"));
  EXPECT_EQ(shown("termsMessage"), kTextAcceptTerms);
  EXPECT_EQ(mem.termsSaved, 0);
  tick(find<QCheckBox>("termsBox"));
  // Ticking a box removes the complaint at once, without another press on the button.
  EXPECT_EQ(shown("termsMessage"), "");
  // A single ampersand in a Qt button text marks a shortcut key, so it is doubled to be shown as
  // one.
  EXPECT_EQ(find<QCheckBox>("termsBox")->text(), "Term && Conditions");
  click(button("agreeButton"));
  EXPECT_EQ(mem.termsSaved, 1);
  // No domain is remembered here, so agreeing leads to the domain page rather than to sign-in.
  EXPECT_EQ(onb->CurrentStep(), StepDomain);
  EXPECT_EQ(focused(), entry("domainEntry"));
}

TEST_F(OnboardingTest, OpenLinks) {
  mem.accepted = false;
  std::vector<QUrl> opened;
  // The opener captures this by reference, so assigning an error later changes what the next click
  // gets. While it is null, opening succeeds.
  base::Error next;
  make(&mem, {OnboardingOpenURL([&](const QUrl& u) {
         opened.push_back(u);
         return next;
       })});
  click(button("privacyOpen"));
  click(button("termsOpen"));
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(opened[0].toString(), screens::PrivacyURL());
  EXPECT_EQ(opened[1].toString(), screens::TermsURL());
  EXPECT_EQ(shown("termsMessage"), "");
  next = base::New("no browser");
  click(button("termsOpen"));
  EXPECT_EQ(shown("termsMessage"), kTextOpenFailed);
}

TEST_F(OnboardingTest, DomainBecomesKnownUntilTheUserActs) {
  mem.last = "";
  make(&mem);
  ASSERT_EQ(onb->CurrentStep(), StepDomain);
  Snapshot s = snap(model::PhaseSignedOut);
  s.Session.domain = "pushed.example";
  fake.publish(s);
  EXPECT_EQ(onb->CurrentStep(), StepSignIn);
  EXPECT_EQ(find<QLabel>("serverLine")->text(), "Server: pushed.example");
  // Setting the entry itself is not the user's doing: a later domain still moves the page.
  s.Session.domain = "second.example";
  fake.publish(s);
  EXPECT_EQ(find<QLabel>("serverLine")->text(), "Server: second.example");
  // The entry follows the pushed domain too. If the view took its own change of the text for
  // typing, the second domain could not have moved it.
  EXPECT_EQ(entry("domainEntry")->text(), "second.example");

  // Once the user has typed, the page is theirs.
  onb.reset();
  fake.current = snap(model::PhaseSignedOut);
  make(&mem);
  // Typed and not set, because only the user's own editing stops the automatic choice of the page.
  // The later domain must then leave the view where it is.
  type(entry("domainEntry"), "mine");
  s.Session.domain = "later.example";
  fake.publish(s);
  EXPECT_EQ(onb->CurrentStep(), StepDomain);
}

// Typing normally keeps snapshots from changing the page. A required password change is the
// exception and takes over all the same.
TEST_F(OnboardingTest, PhaseTwoTakesOverFromAnyPage) {
  makeSignIn();
  type(entry("userEntry"), "ann");
  fake.publish(snap(model::PhaseResetRequired));
  EXPECT_EQ(onb->CurrentStep(), StepChangePassword);
  EXPECT_EQ(focused(), entry("oldPasswordEntry"));
}

TEST_F(OnboardingTest, ShowKeepsPagesConsistent) {
  mem.last = "";
  make(&mem);
  // The sign-in page needs a domain to send, so a request for it without one ends on the domain
  // page.
  onb->Show(StepSignIn);  // no domain yet
  EXPECT_EQ(onb->CurrentStep(), StepDomain);
  entry("domainEntry")->setText("x.example");
  click(button("nextButton"));
  type(entry("passwordEntry"), "pw");
  onb->Show(StepDomain);
  onb->Show(StepSignIn);
  // Moving to another page forgets the typed password, so coming back finds the entry empty.
  EXPECT_TRUE(entry("passwordEntry")->text().isEmpty());
}

TEST_F(OnboardingTest, FocusWaitsForTheViewToShow) {
  mem.last = "vpn.corp.example";
  // Built by hand, since make() would show the view and publish before it could be hidden.
  onb = NewOnboarding(fake, &mem, win.get());
  (void)win->SetContent(onb->Content());
  onb->Content()->hide();
  win->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(win.get()));
  fake.publish(fake.current);
  EXPECT_NE(focused(), entry("userEntry"));
  onb->Content()->show();
  // The view is not told that it has become visible. The pending request is retried with each
  // snapshot, and this is the first one that finds the view showing.
  fake.publish(fake.current);
  EXPECT_EQ(focused(), entry("userEntry"));

  // With the focus taken elsewhere by the user, a snapshot does not pull it back.
  onb->focusFirstEmpty();
  EXPECT_EQ(focused(), entry("userEntry"));
  entry("passwordEntry")->setFocus();
  fake.publish(fake.current);
  // A request is used up once it has been served, so later snapshots leave the focus where the
  // user put it.
  EXPECT_EQ(focused(), entry("passwordEntry"));
}

TEST_F(OnboardingTest, PendingFocusRequestYieldsToFocusElsewhere) {
  mem.last = "vpn.corp.example";
  onb = NewOnboarding(fake, &mem, win.get());
  // The holder gives the view a sibling entry, so something else in the same window can have the
  // focus while the view is hidden. The window takes the holder over as its content.
  auto* holder = new QWidget;
  auto* other = new QLineEdit(holder);
  other->setObjectName("other");
  onb->Content()->setParent(holder);
  onb->Content()->hide();
  delete win->SetContent(holder);
  win->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(win.get()));
  other->setFocus();
  ASSERT_EQ(focused(), other);
  // The request made while the view was hidden is dropped: the user is busy elsewhere.
  fake.publish(fake.current);
  // With the focus free and the view shown, nothing would hold back a request that was still
  // pending. Finding no focus afterwards proves that it was dropped, not just delayed.
  win->ClearFocus();
  onb->Content()->show();
  fake.publish(fake.current);
  EXPECT_EQ(focused(), nullptr);
}

TEST_F(OnboardingTest, CloseEndsSubscriptionAndForgetsPasswords) {
  makeSignIn();
  type(entry("userEntry"), "ann");
  type(entry("passwordEntry"), "pw");
  onb->Close();
  EXPECT_EQ(fake.unsubscribed, 1);
  EXPECT_TRUE(entry("passwordEntry")->text().isEmpty());
  click(button("signInButton"));
  EXPECT_EQ(fake.count("Login"), 0);
  // Closing twice is allowed. The unsubscribe function must not run again, so the count stays at
  // one.
  onb->Close();
  EXPECT_EQ(fake.unsubscribed, 1);
}

TEST_F(OnboardingTest, BusyBarSweepsInTheWindowWhileTheActionRuns) {
  makeSignIn();
  // Builds the object name from the step, for example "progress1" for StepSignIn. The cast yields
  // null if the widget found is not a BusyBar.
  auto bar = [&](int step) { return dynamic_cast<BusyBar*>(find<QWidget>(qPrintable(QString("progress%1").arg(step)))); };
  ASSERT_NE(bar(StepSignIn), nullptr);
  EXPECT_FALSE(visible(bar(StepSignIn)));
  EXPECT_FALSE(bar(StepSignIn)->Animating());

  // Nothing was clicked: the busy name in the snapshot is enough to start the bar.
  fake.publish(snap(model::PhaseSignedOut, "login"));
  BusyBar* b = bar(StepSignIn);
  ASSERT_TRUE(b->isVisible());
  EXPECT_TRUE(b->Running());
  EXPECT_TRUE(b->Animating());
  // The bars of the pages not shown run too, but take no animation ticks until their page shows.
  for (int step : {StepDomain, StepChangePassword, StepTerms}) {
    // Running follows the action, while Animating also needs the bar to be on screen.
    EXPECT_TRUE(bar(step)->Running()) << step;
    EXPECT_FALSE(bar(step)->Animating()) << step;
  }
  // The sweep moves between two paints.
  const QImage first = b->grab().toImage();
  // The wait processes events, so the animation advances between the grabs. It ends at the first
  // picture that differs from the first one, or fails after five seconds.
  EXPECT_TRUE(QTest::qWaitFor([&] { return b->grab().toImage() != first; }, 5000)) << "the bar stands still";

  fake.publish(snap(model::PhaseSignedOut));
  EXPECT_FALSE(visible(b));
  EXPECT_FALSE(b->Running());
  EXPECT_FALSE(b->Animating());
  // The sweep is set back to its start when it stops.
  EXPECT_EQ(b->Phase(), 0.0);
}

// Everything of the view a user can see or use, except the unreachable reason.
struct ViewState {
  std::vector<std::string> widgets;
  QWidget* focus = nullptr;
  Step step = StepDomain;
  // Compares the descriptions in tree order, the step, and the focus by pointer, so the same
  // widget must hold it.
  bool operator==(const ViewState&) const = default;
};

// Records class, name, text, visibility and enabled state for the widgets under the root.
// Positions are left out, so a page that shifts when the reason appears above it still compares
// equal.
ViewState viewState(Onboarding& onb, QWidget* focus) {
  ViewState v;
  QWidget* root = onb.Content();
  for (QWidget* w : root->findChildren<QWidget*>()) {
    // The reason is the one widget expected to change between the compared states, so it is left
    // out.
    if (w->objectName() == "unreachableReason") continue;
    QString text;
    if (auto* l = qobject_cast<QLabel*>(w)) text = l->text();
    if (auto* b = qobject_cast<QAbstractButton*>(w)) text = b->text();
    if (auto* e = qobject_cast<QLineEdit*>(w)) text = e->text();
    v.widgets.push_back(fmt::format("{} {} {} visible={} enabled={}", w->metaObject()->className(),
                                    w->objectName().toStdString(), text.toStdString(), w->isVisibleTo(root),
                                    w->isEnabled()));
  }
  v.focus = focus;
  v.step = onb.CurrentStep();
  return v;
}

// The state store on the socket backend: first at a path where no daemon listens, then with a
// daemon stand-in answering there.
TEST_F(OnboardingTest, UnreachableReasonShowsAboveTheFormUntilTheDaemonAnswers) {
  // A writable array is needed, because mkdtemp replaces the X characters in place.
  char t[] = "/tmp/onboarding-socket-XXXXXX";
  ASSERT_NE(::mkdtemp(t), nullptr);
  const std::string dir = t;
  const std::string path = dir + "/ctl.sock";

  screens::testing::PostQueue posts;
  // Waits up to ten seconds for the condition, checking it before each round. Draining the queue
  // is what carries the store's posted work to this thread, so without it the view would never see
  // a new snapshot.
  auto waitFor = [&](const std::function<bool()>& cond) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!cond()) {
      if (std::chrono::steady_clock::now() > limit) return false;
      posts.Drain();
      QApplication::processEvents();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  };

  auto store = model::New(backend::NewSocket(path, std::chrono::milliseconds(10)), {model::WithPost(posts.Func())});
  ModelOf<model::Store> storeModel(*store);
  mem.last = "vpn.corp.example";
  onb = NewOnboarding(storeModel, &mem, win.get());
  delete win->SetContent(onb->Content());
  win->show();
  win->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(win.get()));
  QLabel* reason = label("unreachableReason");
  ASSERT_NE(reason, nullptr);
  EXPECT_FALSE(visible(reason)) << "nothing is known before the first poll";
  // Taken before the loop starts. The later states, with and without the reason, are compared with
  // this one.
  const ViewState before = viewState(*onb, focused());
  ASSERT_EQ(before.step, StepSignIn);

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The store handle and the context are copied into the lambda, so the thread does not refer to
  // this function's variables.
  std::thread loop([store, c = ctx] { store->Run(c); });
  // However the test ends, a failed assertion included, the loop ends before the store goes.
  struct Finally {
    std::function<void()> f;
    ~Finally() { f(); }
  } stopLoop{[&] {
    // In a full run the test has already cancelled and joined, so this second cancel must be
    // harmless and the join is skipped. After an early return the thread is still joinable, and
    // destroying it in that state would end the program.
    cancel();
    if (loop.joinable()) loop.join();
  }};

  ASSERT_TRUE(waitFor([&] { return visible(reason); })) << "no reason while the socket is missing";
  EXPECT_EQ(reason->text(), QString::fromUtf8(model::kDaemonNotReachableText.data(),
                                               static_cast<qsizetype>(model::kDaemonNotReachableText.size())));
  EXPECT_EQ(reason->palette().color(QPalette::WindowText), theme::ColorError);
  EXPECT_EQ(reason->textFormat(), Qt::PlainText);
  // Wrapped at the window's width, on two lines here.
  EXPECT_TRUE(reason->wordWrap());
  EXPECT_LE(reason->width(), onb->Content()->width());
  // At least two line heights, which shows that the text really wrapped and was not cut off.
  EXPECT_GE(reason->height(), 2 * reason->fontMetrics().lineSpacing());
  // Above the form: above the logo that tops the page.
  QWidget* logo = find<QWidget>("signInPage")->findChild<QWidget*>("logo");
  ASSERT_NE(logo, nullptr);
  // Both points are mapped to the root's coordinates: the lower edge of the reason must not lie
  // below the top of the logo.
  EXPECT_LE(reason->mapTo(onb->Content(), QPoint(0, reason->height())).y(), logo->mapTo(onb->Content(), QPoint()).y());
  EXPECT_EQ(viewState(*onb, focused()), before) << "the rest of the view changed";

  {
    // The daemon answers now: signed out, the tunnel down.
    proto::FakeDaemon daemon(path, [](int fd, const std::string& line, const base::Event&) {
      // The answer to any request other than the two handled below.
      std::string reply = R"({"ok":false,"error":"unknown command"})";
      if (line.find(R"("cmd":"status")") != std::string::npos)
        reply = R"({"ok":true,"status":{"state":"STOPPED","health":"","peers":[],"owner":"","gateways":[]}})";
      else if (line.find(R"("cmd":"session")") != std::string::npos)
        reply = R"({"ok":true,"data":{"signed_in":false,"username":"","domain":"","reset_required":false}})";
      // A newline ends each reply.
      proto::WriteAll(fd, reply + "\n");
    });
    store->Refresh();
    // Two conditions, because the store's own snapshot and the view can change at different
    // moments: the view follows only once the posted work has been drained.
    ASSERT_TRUE(waitFor([&] { return !visible(reason) && store->Snapshot().Phase == model::PhaseSignedOut; }))
        << "the reason stays once the daemon answers";
    EXPECT_TRUE(store->Snapshot().Reachable);
    EXPECT_EQ(viewState(*onb, focused()), before) << "the rest of the view changed";

    onb->Close();
    cancel();
    loop.join();
  }
  // Runs what the loop had still posted before it ended.
  posts.Drain();
  std::filesystem::remove_all(dir);
}

// The view that holds the pages may be destroyed before the screen: the shell's later requests
// must not reach the pages.
TEST_F(OnboardingTest, RequestsAfterThePagesWentDoNothing) {
  makeSignIn();
  // Takes the view out of the window and destroys it with its pages, while the Onboarding object
  // lives on.
  delete win->SetContent(nullptr);
  ASSERT_EQ(onb->Content(), nullptr);
  onb->Show(StepDomain);
  onb->focusFirstEmpty();
  fake.publish(fake.current);
  // The request for the domain page was dropped entirely: even the recorded step stays as it was.
  EXPECT_EQ(onb->CurrentStep(), StepSignIn);
  // Closing must also work once the password entries it would clear are gone.
  onb->Close();
}

}  // namespace
}  // namespace tessolink::gui::onboarding
