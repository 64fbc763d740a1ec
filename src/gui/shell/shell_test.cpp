#include "gui/shell/shell.h"

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QWindow>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "gui/backend/demo.h"
#include "gui/guitest/cards.h"
#include "gui/model/friendly.h"
#include "gui/model/store.h"
#include "gui/notifications/notifications.h"
#include "gui/onboarding/onboarding.h"
#include "gui/profile/profile.h"
#include "gui/screens/testing.h"
#include "gui/settings/settings.h"
#include "gui/vpn/vpn.h"
#include "gui/widgets/nav_bar.h"
#include "gui/widgets/pill.h"
#include "gui/window/window.h"

namespace tessolink::gui::shell {
namespace {

using namespace std::chrono_literals;

// Handling one layout request can raise another further up the widget tree, so several rounds run
// before processEvents takes the remaining events. Tests call this before they rely on sizes or on
// widgets that have just appeared.
void flush() {
  for (int i = 0; i < 8; ++i) QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
  QCoreApplication::processEvents();
}

class FakeModel : public ShellModel {
 public:
  void CancelSSO() override {}
  void ChangePassword(std::string, std::string) override {}
  void Connect() override {}
  void Disconnect() override {}
  void LoadMoreContent() override {}
  void LoadMoreNotifications() override {}
  void Login(std::string, std::string, std::string) override {}
  void LoginSSO(std::string, std::string) override {}
  void Logout() override { ++logouts; }
  void Refresh() override { ++refreshes; }
  void RefreshContent() override {}
  void RefreshNotifications() override {}
  void RefreshProfile() override { ++profileRefreshes; }
  std::optional<std::vector<std::string>> SSOProviders() override { return std::nullopt; }
  void SetScreen(model::Screen s) override { screens.push_back(s); }
  model::Snapshot Snapshot() override { return current; }
  std::function<void()> Subscribe(std::function<void(model::Snapshot)> fn) override {
    subs.push_back(std::move(fn));
    ends.push_back(0);
    const size_t i = subs.size() - 1;
    return [this, i] {
      ++ends[i];
      subs[i] = nullptr;
    };
  }
  void Push(const model::Snapshot& s) {
    current = s;
    for (size_t i = 0; i < subs.size(); ++i) {
      if (subs[i]) subs[i](s);
    }
  }

  model::Snapshot current;
  std::vector<std::function<void(model::Snapshot)>> subs;
  std::vector<int> ends;
  std::vector<model::Screen> screens;
  int refreshes = 0;
  int profileRefreshes = 0;
  int logouts = 0;
};

// Every memory the shell and its screens look for.
class FakeMemory : public appconfig::DomainMemory, public appconfig::TermsMemory, public appconfig::SeenMemory,
                   public appconfig::PrivacyMemory, public appconfig::PublicIPPref {
 public:
  std::string LastDomain() override { return domain; }
  base::Error SaveLastDomain(const std::string& d) override {
    domain = d;
    return {};
  }
  base::Error SaveTermsAccepted() override {
    terms = true;
    return {};
  }
  bool TermsAccepted() override { return terms; }
  int64_t NotificationsSeenID() override { return seen; }
  base::Error SaveNotificationsSeenID(int64_t id) override {
    // Records the attempt before the failure check: saved lists every id the shell tried to store,
    // while seen changes only when the save succeeds.
    saved.push_back(id);
    if (failSave) return base::New("disk full");
    seen = id;
    return {};
  }
  // These four are fixed answers: the privacy notice counts as shown, the public IP as hidden, and
  // saving either succeeds without changing later reads.
  bool PrivacyNoticeShown() override { return true; }
  base::Error SavePrivacyNoticeShown() override { return {}; }
  base::Error SaveShowPublicIP(bool) override { return {}; }
  bool ShowPublicIP() override { return false; }

  std::string domain = "vpn.example.com";
  bool terms = true;
  int64_t seen = 0;
  bool failSave = false;
  std::vector<int64_t> saved;
};

// Builds the smallest snapshot for a phase. The session is filled for the reset-required phase as
// well as the signed-in one, since a user who must change the password already has a session;
// other phases keep the default session.
model::Snapshot snap(model::Phase phase, bool reachable = true, std::string reason = "") {
  model::Snapshot s;
  s.Phase = phase;
  s.Reachable = reachable;
  s.Reason = std::move(reason);
  if (phase == model::PhaseSignedIn || phase == model::PhaseResetRequired) {
    s.Session.signedIn = true;
    s.Session.username = "alice";
  }
  return s;
}

// Lists ids from high to low, both ends included: from 1 to 7 gives seven notes starting with id
// 7. The creation time is the same for all, so only the ids tell newer from older. A from above to
// gives a loaded but empty list.
model::Snapshot withNotes(model::Snapshot s, int64_t from, int64_t to) {
  std::vector<proto::Notification> items;
  for (int64_t id = to; id >= from; --id) {
    proto::Notification n;
    n.id = id;
    n.title = "note " + std::to_string(id);
    n.createdAt = "2026-03-05T09:07:00Z";
    items.push_back(n);
  }
  s.Notifications.Items = std::move(items);
  s.Notifications.Loaded = true;
  return s;
}

// Works because Qt numbers the digit keys consecutively from Key_0. The shortcuts count from one
// and the tabs from zero, so ctrl(3) selects tab 2.
QKeySequence ctrl(int digit) {
  return QKeySequence(QKeyCombination(Qt::ControlModifier, static_cast<Qt::Key>(Qt::Key_0 + digit)));
}

class ShellTest : public ::testing::Test {
 protected:
  // The model's snapshot has to be in place before NewShell, which takes its first route from it.
  // Without a window the content widget is sized and shown on its own, leaving win null for part
  // and TearDown to notice.
  void make(model::Snapshot first, bool withWindow = true) {
    m.current = std::move(first);
    ShellDeps deps;
    if (withWindow) {
      win = std::make_unique<window::Window>();
      win->resize(480, 820);
      deps.Window = win.get();
    }
    // One object serves as both the general memory and the public-IP preference, so the screens
    // and the test look at the same state.
    deps.Memory = &mem;
    deps.PublicIP = &mem;
    deps.Version = "1.2.3";
    sh = NewShell(m, std::move(deps));
    if (win) {
      (void)win->SetContent(sh->Content());
      win->show();
      win->activateWindow();
    } else {
      sh->Content()->resize(480, 820);
      sh->Content()->show();
    }
    flush();
  }
  // The shell goes before the window whose widgets it uses. Tests that loop over cases call this
  // themselves at the end of each round; the later call by the framework then finds null pointers
  // and does nothing.
  void TearDown() override {
    sh.reset();
    win.reset();
  }
  template <typename T>
  T* part(const char* name) {
    // Searching from the window rather than the shell's content also finds widgets inside dialogs
    // and overlays. The result is null when no widget has both that name and that type.
    QWidget* root = win ? static_cast<QWidget*>(win.get()) : sh->Content();
    return root->findChild<T*>(QString::fromUtf8(name));
  }
  QWidget* view(const char* name) { return part<QWidget>(name); }
  // isVisible is true only if all ancestors are shown too, so a widget on a hidden view or tab
  // counts as not visible.
  bool visible(const char* name) { return view(name) != nullptr && view(name)->isVisible(); }

  // Members are destroyed in reverse order, so the model and the memory, which the shell refers
  // to, outlive both the shell and the window.
  FakeModel m;
  FakeMemory mem;
  std::unique_ptr<window::Window> win;
  std::unique_ptr<Shell> sh;
};

// An unknown phase stays on the loading view until there is a reason for being unreachable; being
// unreachable without one is not enough. Once signed in, the tabs stay even when the service is
// gone, and a required password reset belongs to onboarding.
TEST(RouteFor, Phases) {
  struct Case {
    model::Phase phase;
    bool reachable;
    std::string reason;
    int want;
  } cases[] = {
      {model::PhaseUnknown, true, "", routeLoading},
      {model::PhaseUnknown, false, "", routeLoading},
      {model::PhaseUnknown, false, "socket missing", routeOnboarding},
      {model::PhaseSignedOut, true, "", routeOnboarding},
      {model::PhaseResetRequired, true, "", routeOnboarding},
      {model::PhaseSignedIn, true, "", routeTabs},
      {model::PhaseSignedIn, false, "gone", routeTabs},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(routeFor(snap(c.phase, c.reachable, c.reason)), c.want) << c.phase << " " << c.reason;
  }
}

// 99 is the last count shown as a number. Zero and negative counts give an empty text, which is
// how the badge comes to be hidden.
TEST(BadgeText, Counts) {
  EXPECT_EQ(badgeText(0), "");
  EXPECT_EQ(badgeText(-3), "");
  EXPECT_EQ(badgeText(1), "1");
  EXPECT_EQ(badgeText(7), "7");
  EXPECT_EQ(badgeText(99), "99");
  EXPECT_EQ(badgeText(100), "99+");
  EXPECT_EQ(badgeText(150), "99+");
}

// The first route sends SetScreen only when it lands on the main view.
TEST_F(ShellTest, FirstRoute) {
  struct Case {
    const char* name;
    model::Snapshot first;
    const char* view;
    std::vector<model::Screen> screens;
  } cases[] = {
      {"loading", snap(model::PhaseUnknown), kNameLoadingView, {}},
      {"unreachable before the phase", snap(model::PhaseUnknown, false, "no socket"), kNameOnboardingView, {}},
      {"signed out", snap(model::PhaseSignedOut), kNameOnboardingView, {}},
      {"signed in", snap(model::PhaseSignedIn), kNameMainView, {model::ScreenVPN}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh model clears the recorded screens and subscriptions. This is only possible because
    // TearDown ended the previous shell: its unsubscribe functions index into the vectors replaced
    // here.
    m = FakeModel();
    make(c.first);
    EXPECT_TRUE(visible(c.view));
    int shown = 0;
    // Counting the visible views proves that the other two are hidden, which the check of the
    // expected view alone would not.
    for (const char* v : {kNameLoadingView, kNameOnboardingView, kNameMainView}) shown += visible(v) ? 1 : 0;
    EXPECT_EQ(shown, 1);
    EXPECT_EQ(m.screens, c.screens);
    EXPECT_FALSE(sh->OverlayShown());
    EXPECT_EQ(sh->Tab(), 0);
    TearDown();
  }
}

// Four pushes give three SetScreen calls: signed out sends ScreenNone, signed in sends ScreenVPN,
// the repeated signed-in snapshot sends nothing, and the unknown phase sends ScreenNone again. The
// initial loading route sends nothing either.
TEST_F(ShellTest, LaterRoutesTellTheStore) {
  make(snap(model::PhaseUnknown));
  m.Push(snap(model::PhaseSignedOut));
  EXPECT_TRUE(visible(kNameOnboardingView));
  m.Push(snap(model::PhaseSignedIn));
  EXPECT_TRUE(visible(kNameMainView));
  m.Push(snap(model::PhaseSignedIn));  // the same route: nothing more
  m.Push(snap(model::PhaseUnknown));
  EXPECT_TRUE(visible(kNameLoadingView));
  EXPECT_EQ(m.screens, (std::vector<model::Screen>{model::ScreenNone, model::ScreenVPN, model::ScreenNone}));
}

TEST_F(ShellTest, TabsSendTheirScreenAndTheMainViewReopensOnTheVPNTab) {
  make(snap(model::PhaseSignedIn));
  m.screens.clear();
  auto* nav = part<widgets::NavBar>(kNameNav);
  ASSERT_NE(nav, nullptr);
  // The order begins at tab 1 and ends at tab 0 so that each click is a real change. Clicking the
  // current tab sends nothing and would break the count of four below.
  const std::pair<int, model::Screen> order[] = {
      {1, model::ScreenProfile}, {2, model::ScreenContent}, {3, model::ScreenSettings}, {0, model::ScreenVPN}};
  for (auto [tab, screen] : order) {
    QTest::mouseClick(nav->Tab(tab), Qt::LeftButton);
    EXPECT_EQ(sh->Tab(), tab);
    EXPECT_EQ(nav->Selected(), tab);
    ASSERT_FALSE(m.screens.empty());
    EXPECT_EQ(m.screens.back(), screen);
  }
  EXPECT_EQ(m.screens.size(), 4u);

  ASSERT_TRUE(win->TriggerShortcut(ctrl(3)));
  EXPECT_EQ(sh->Tab(), 2);
  // Leaving the main view from tab 2 and coming back must reset the tab, the bar's selection and
  // the store's screen together.
  m.Push(snap(model::PhaseUnknown));
  m.Push(snap(model::PhaseSignedIn));
  EXPECT_EQ(sh->Tab(), 0);
  EXPECT_EQ(nav->Selected(), 0);
  EXPECT_EQ(m.screens.back(), model::ScreenVPN);
  EXPECT_TRUE(sh->VPNScreen() != nullptr);
  auto* host = view(kNameTabHost);
  ASSERT_NE(host, nullptr);
  // Checks the pages themselves: resetting the tab number without hiding the old page would leave
  // two pages visible here.
  int shownPages = 0;
  for (QObject* o : host->children()) {
    auto* w = qobject_cast<QWidget*>(o);
    if (w != nullptr && w->isVisible()) ++shownPages;
  }
  EXPECT_EQ(shownPages, 1);
}

// Signing out from the Settings tab lands on the sign-in page, or where onboarding must start.
TEST_F(ShellTest, SignOutFromSettingsLandsOnSignIn) {
  // The expected step is the first one still missing, and terms come before the domain: with a
  // known domain but no accepted terms the user lands on StepTerms.
  struct Case {
    const char* name;
    std::string domain;
    bool terms;
    onboarding::Step want;
  } cases[] = {
      {"domain known", "vpn.example.com", true, onboarding::StepSignIn},
      {"no domain", "", true, onboarding::StepDomain},
      {"terms not accepted", "vpn.example.com", false, onboarding::StepTerms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m = FakeModel();
    mem = FakeMemory();
    mem.domain = c.domain;
    mem.terms = c.terms;
    // The user went through the required password change before reaching the main view.
    make(snap(model::PhaseResetRequired));
    m.Push(snap(model::PhaseSignedIn));
    ASSERT_TRUE(win->TriggerShortcut(ctrl(4)));
    EXPECT_EQ(sh->Tab(), 3);
    m.Push(snap(model::PhaseSignedOut));
    EXPECT_TRUE(visible(kNameOnboardingView));
    EXPECT_EQ(sh->OnboardingScreen()->CurrentStep(), c.want);
    EXPECT_EQ(m.screens.back(), model::ScreenNone);
    EXPECT_EQ(sh->Tab(), 0);
    // Nothing of the hidden main view keeps the keyboard focus.
    QWidget* f = win->Focused();
    // No focus at all is acceptable. If some widget has it, it must lie inside the onboarding view
    // and not on the settings page that was just hidden.
    if (f != nullptr) {
      EXPECT_TRUE(view(kNameOnboardingView)->isAncestorOf(f));
    }
    TearDown();
  }
}

// Runs through the refused cases in turn, with the recorded screens checked once after the first
// four. Any of them reaching the store would leave an entry in that list.
TEST_F(ShellTest, RefusedTabChoicesChangeNothing) {
  make(snap(model::PhaseSignedIn));
  auto* nav = part<widgets::NavBar>(kNameNav);
  m.screens.clear();

  // The current tab again.
  QTest::mouseClick(nav->Tab(0), Qt::LeftButton);
  EXPECT_EQ(sh->Tab(), 0);
  // A shortcut while a dialog lies on the window.
  auto* dlg = win->NewDialog("Other", new QLabel("x"), "OK");
  dlg->Show();
  win->TriggerShortcut(ctrl(2));
  EXPECT_EQ(sh->Tab(), 0);
  dlg->Hide();
  // A shortcut while the overlay is up.
  m.Push(snap(model::PhaseSignedIn, false, "gone"));
  ASSERT_TRUE(sh->OverlayShown());
  win->TriggerShortcut(ctrl(2));
  EXPECT_EQ(sh->Tab(), 0);
  // Out of range.
  sh->SelectTab(4);
  sh->SelectTab(-1);
  EXPECT_EQ(sh->Tab(), 0);
  EXPECT_TRUE(m.screens.empty());
  EXPECT_EQ(nav->Selected(), 0);

  // A shortcut outside the main view.
  m.Push(snap(model::PhaseSignedOut));
  // The route to onboarding has itself sent ScreenNone, so the list is cleared again to show only
  // what the refused choices send.
  m.screens.clear();
  win->TriggerShortcut(ctrl(2));
  sh->SelectTab(2);
  EXPECT_EQ(sh->Tab(), 0);
  EXPECT_TRUE(m.screens.empty());

  // Once the way is clear the same shortcut acts.
  m.Push(snap(model::PhaseSignedIn));
  m.screens.clear();
  // Shows that the shortcut is bound and working, so the refusals above came from the state of the
  // window and not from a missing key binding.
  EXPECT_TRUE(win->TriggerShortcut(ctrl(2)));
  EXPECT_EQ(sh->Tab(), 1);
  EXPECT_EQ(m.screens, std::vector<model::Screen>{model::ScreenProfile});
}

// The settings tab reaches the store through the shell's model and its public-IP switch reaches the
// VPN screen.
TEST_F(ShellTest, SettingsTabWiring) {
  make(snap(model::PhaseSignedIn));
  auto* ipLine = part<QWidget>(vpn::kNameIPLine);
  ASSERT_NE(ipLine, nullptr);
  EXPECT_TRUE(ipLine->isHidden());  // the memory says hidden
  ASSERT_TRUE(win->TriggerShortcut(ctrl(4)));
  flush();
  auto* box = part<QCheckBox>("showIP");
  ASSERT_NE(box, nullptr);
  ASSERT_TRUE(box->isVisible());
  EXPECT_FALSE(box->isChecked());
  // A check box reacts only within its indicator and label. The default click position is the
  // widget's centre, which in a wide row can fall past the label, so the click goes near the left
  // edge.
  QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(8, box->height() / 2));
  EXPECT_TRUE(box->isChecked());
  // isHidden reads the line's own flag. isVisible would be false here in any case, because the
  // settings tab is showing and the VPN page is not.
  EXPECT_FALSE(ipLine->isHidden());

  auto* row = part<QWidget>("signOutRow");
  ASSERT_NE(row, nullptr);
  // The row only opens the confirmation; the logout is counted once the dialog's own button is
  // clicked.
  QTest::mouseClick(row, Qt::LeftButton);
  window::ConfirmDialog* confirm = sh->SettingsScreen()->ConfirmDialog();
  ASSERT_NE(confirm, nullptr);
  // The confirmation covers the window: no tab shortcut acts.
  EXPECT_FALSE(win->TriggerShortcut(ctrl(1)));
  EXPECT_EQ(sh->Tab(), 3);
  QTest::mouseClick(confirm->ConfirmButton(), Qt::LeftButton);
  EXPECT_EQ(m.logouts, 1);
}

// A started tunnel counts as connected only with a healthy report: STARTED with STALE gives the
// same warning as STARTING. A failed one looks the same as a stopped one.
TEST_F(ShellTest, ChipFollowsTheConnection) {
  make(snap(model::PhaseSignedIn));
  auto* chip = part<widgets::Pill>(kNameChip);
  ASSERT_NE(chip, nullptr);
  EXPECT_EQ(chip->Text(), "VPN:Disconnected");
  EXPECT_EQ(chip->Kind(), widgets::PillNeutral);
  struct Case {
    const char* state;
    const char* health;
    const char* text;
    int kind;
  } cases[] = {
      {"STARTING", "", "VPN:Connecting", widgets::PillWarning},
      {"STARTED", "HEALTHY", "VPN:Connected", widgets::PillSuccess},
      {"STARTED", "STALE", "VPN:Connecting", widgets::PillWarning},
      {"FAILED", "", "VPN:Disconnected", widgets::PillNeutral},
      {"STOPPED", "", "VPN:Disconnected", widgets::PillNeutral},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    model::Snapshot s = snap(model::PhaseSignedIn);
    s.Status.status.state = c.state;
    s.Status.status.health = c.health;
    m.Push(s);
    // Only a reachable, signed-in snapshot shows a connection.
    if (std::string(c.text) == "VPN:Connected") {
      model::Snapshot away = s;
      away.Reachable = false;
      m.Push(away);
      EXPECT_EQ(chip->Text(), "VPN:Disconnected");
      // Pushes the reachable state again so that the checks after this block see the connected
      // chip and not the unreachable copy.
      m.Push(s);
    }
    EXPECT_EQ(chip->Text(), c.text);
    EXPECT_EQ(chip->Kind(), c.kind);
  }
}

// The badge counts notes with an id above the highest one seen, starting from 0. Ids 1 to 7
// therefore show "7", and opening the dialog raises the seen id to 7, saves it and empties the
// badge.
TEST_F(ShellTest, BadgeCountsUnseenAndTheDialogMarksThemSeen) {
  make(withNotes(snap(model::PhaseSignedIn), 1, 150));
  auto* badge = part<widgets::Pill>(kNameBadge);
  ASSERT_NE(badge, nullptr);
  EXPECT_EQ(badge->Text(), "99+");
  EXPECT_TRUE(badge->isVisible());
  EXPECT_EQ(badge->Kind(), widgets::PillError);

  m.Push(withNotes(snap(model::PhaseSignedIn), 1, 7));
  EXPECT_EQ(badge->Text(), "7");

  m.screens.clear();
  QTest::mouseClick(part<QPushButton>(kNameBell), Qt::LeftButton);
  window::Dialog* dlg = sh->NotificationsDialog();
  ASSERT_NE(dlg, nullptr);
  EXPECT_TRUE(dlg->IsShown());
  EXPECT_EQ(dlg->Title(), "Notification");
  EXPECT_EQ(m.screens, std::vector<model::Screen>{model::ScreenNotifications});
  EXPECT_EQ(badge->Text(), "");
  EXPECT_FALSE(badge->isVisible());
  EXPECT_EQ(sh->Seen(), 7);
  EXPECT_EQ(mem.saved, std::vector<int64_t>{7});

  // Loaded while open: seen at once.
  m.Push(withNotes(snap(model::PhaseSignedIn), 1, 12));
  EXPECT_FALSE(badge->isVisible());
  EXPECT_EQ(mem.saved, (std::vector<int64_t>{7, 12}));
  // The bell again does nothing while the dialog is open.
  sh->OpenNotifications();
  EXPECT_EQ(sh->NotificationsDialog(), dlg);

  // Closing it returns the store to the current tab's screen.
  QTest::mouseClick(dlg->DismissButton(), Qt::LeftButton);
  EXPECT_EQ(sh->NotificationsDialog(), nullptr);
  EXPECT_EQ(m.screens.back(), model::ScreenVPN);
  // Seen stands at 12 from the list that arrived while the dialog was open, so ids 13 and 14 make
  // the "2". With the dialog closed nothing more is saved.
  m.Push(withNotes(snap(model::PhaseSignedIn), 1, 14));
  EXPECT_EQ(badge->Text(), "2");
  EXPECT_EQ(mem.saved.size(), 2u);

  // It opens again with the same list, on another tab too.
  ASSERT_TRUE(win->TriggerShortcut(ctrl(3)));
  flush();
  sh->OpenNotifications();
  ASSERT_NE(sh->NotificationsDialog(), nullptr);
  // The screen's content widget is kept and placed in each new dialog, so it must now lie under
  // the second dialog.
  EXPECT_TRUE(sh->NotificationsDialog()->isAncestorOf(sh->NotificationsScreen()->Content()));
  QTest::mouseClick(sh->NotificationsDialog()->DismissButton(), Qt::LeftButton);
  // Closing returns to the screen of whichever tab is current, here tab 2, and not always to the
  // VPN screen.
  EXPECT_EQ(m.screens.back(), model::ScreenContent);
}

// With 20 seen in memory, ids 21 to 27 give "7". The save fails, yet the shell keeps 27 as its own
// seen value, so the badge clears, and it tries the save only once.
TEST_F(ShellTest, SeenComesFromMemoryAndAFailedSaveStillClearsTheBadge) {
  mem.seen = 20;
  mem.failSave = true;
  make(withNotes(snap(model::PhaseSignedIn), 1, 27));
  auto* badge = part<widgets::Pill>(kNameBadge);
  EXPECT_EQ(badge->Text(), "7");
  sh->OpenNotifications();
  EXPECT_FALSE(badge->isVisible());
  EXPECT_EQ(sh->Seen(), 27);
  EXPECT_EQ(mem.saved, std::vector<int64_t>{27});
}

// A route away from the main view forgets the dialog: its close sends nothing.
TEST_F(ShellTest, LeavingTheMainViewForgetsTheDialog) {
  make(snap(model::PhaseSignedIn));
  sh->OpenNotifications();
  // QPointer turns null when the dialog is deleted, so the check below is valid whether the shell
  // deletes the dialog or merely hides it.
  QPointer<window::Dialog> dlg = sh->NotificationsDialog();
  ASSERT_TRUE(dlg);
  m.screens.clear();
  m.Push(snap(model::PhaseSignedOut));
  EXPECT_EQ(sh->NotificationsDialog(), nullptr);
  EXPECT_TRUE(dlg.isNull() || !dlg->IsShown());
  // The one entry comes from the route change. A dialog closing in the usual way would have added
  // ScreenVPN.
  EXPECT_EQ(m.screens, std::vector<model::Screen>{model::ScreenNone});
  // Not on the main view: the bell does nothing.
  sh->OpenNotifications();
  EXPECT_EQ(sh->NotificationsDialog(), nullptr);
}

TEST_F(ShellTest, OverlayCoversTheMainViewWithFocusOnRetry) {
  make(snap(model::PhaseSignedIn));
  // The reason carries a terminal colour sequence and a double line break. The label must drop the
  // sequence and turn the breaks into one space.
  m.Push(snap(model::PhaseSignedIn, false, "The service\x1b[31m is\n\ndown"));
  EXPECT_TRUE(visible(kNameMainView));
  ASSERT_TRUE(sh->OverlayShown());
  ASSERT_NE(sh->Overlay(), nullptr);
  EXPECT_TRUE(sh->Overlay()->IsShown());
  auto* reason = part<QLabel>(kNameReason);
  auto* retry = part<QPushButton>(kNameRetry);
  ASSERT_NE(reason, nullptr);
  ASSERT_NE(retry, nullptr);
  EXPECT_EQ(reason->text(), "The service is down");
  EXPECT_EQ(win->Focused(), retry);
  flush();
  EXPECT_LE(sh->Overlay()->CardSize().width(), 380);

  // A newer reason replaces the text; the overlay stays.
  m.Push(snap(model::PhaseSignedIn, false, "Still down"));
  EXPECT_EQ(reason->text(), "Still down");
  // A size of one shows that the new reason reused the overlay instead of stacking another on top.
  EXPECT_EQ(win->Overlays().size(), 1u);

  QTest::mouseClick(retry, Qt::LeftButton);
  EXPECT_EQ(m.refreshes, 1);

  m.Push(snap(model::PhaseSignedIn));
  EXPECT_FALSE(sh->OverlayShown());
  EXPECT_FALSE(sh->Overlay()->IsShown());
  EXPECT_TRUE(win->Overlays().empty());
}

// Profile's Retry, pressed and then disabled while its refresh runs, gives the focus to nothing
// that acts on a key: not along the chain to the VPN tab, whose frame would show on a tab that is
// not selected and which Space or Return would select. A tab tapped with the mouse shows no frame.
TEST_F(ShellTest, RetryDisabledDuringItsRefreshLeavesTheTabsAlone) {
  make(snap(model::PhaseSignedIn));
  auto* nav = part<widgets::NavBar>(kNameNav);
  QWindow* input = win->windowHandle();
  auto tap = [&](QWidget* w) { QTest::mouseClick(input, Qt::LeftButton, {}, w->mapTo(win.get(), w->rect().center())); };

  tap(nav->Tab(1));
  ASSERT_EQ(sh->Tab(), 1);
  EXPECT_FALSE(nav->Tab(1)->hasFocus()) << "a tapped tab takes no focus, so it draws no frame";
  auto* retry = sh->ProfileScreen()->Content()->findChild<QPushButton*>("retry");
  ASSERT_NE(retry, nullptr);
  ASSERT_TRUE(retry->isVisible());
  tap(retry);
  ASSERT_EQ(m.profileRefreshes, 1);
  ASSERT_EQ(win->Focused(), retry);

  auto busy = snap(model::PhaseSignedIn);
  busy.Busy = "profile";
  m.Push(busy);
  ASSERT_FALSE(retry->isEnabled());
  QWidget* f = win->Focused();
  EXPECT_FALSE(nav->Owns(f)) << "the focus went to tab " << (nav->Owns(f) ? static_cast<widgets::NavTab*>(f)->Index() : -1);
  for (int i = 0; i < nav->Count(); ++i) EXPECT_FALSE(nav->Tab(i)->hasFocus()) << i;

  m.screens.clear();
  for (Qt::Key k : {Qt::Key_Space, Qt::Key_Return, Qt::Key_Enter}) QTest::keyClick(input, k);
  EXPECT_EQ(sh->Tab(), 1);
  EXPECT_EQ(nav->Selected(), 1);
  EXPECT_TRUE(m.screens.empty());

  // The refresh ends: Retry is back, and the keys still select nothing by themselves.
  m.Push(snap(model::PhaseSignedIn));
  EXPECT_TRUE(retry->isEnabled());
  QTest::keyClick(input, Qt::Key_Space);
  EXPECT_EQ(sh->Tab(), 1);
  EXPECT_TRUE(m.screens.empty());
}

// The card is sized for the reason it shows now, at both window sizes: the real two-line reason
// is whole (the label is as tall as its wrapped text needs), a shorter one shrinks the card
// again, and the card lies inside the window at the width rule's width.
TEST_F(ShellTest, OverlayCardFitsItsReason) {
  const std::string twoLines(model::kDaemonNotReachableText);
  for (const QSize size : {QSize(480, 820), QSize(400, 640)}) {
    SCOPED_TRACE(std::to_string(size.width()) + "x" + std::to_string(size.height()));
    m = FakeModel();
    make(snap(model::PhaseSignedIn));
    win->resize(size);
    flush();
    auto* reason = part<QLabel>(kNameReason);
    ASSERT_NE(reason, nullptr);
    const int lineHeight = reason->fontMetrics().height();
    auto check = [&](const char* when) {
      SCOPED_TRACE(when);
      window::PopUp* o = sh->Overlay();
      EXPECT_EQ(o->CardSize().width(), std::min(380, size.width() - 32));
      EXPECT_TRUE(win->rect().contains(o->Card()->geometry())) << "the card fits in the window";
      EXPECT_TRUE(o->Card()->rect().contains(QRect(reason->mapTo(o->Card(), QPoint(0, 0)), reason->size())))
          << "the label lies inside the card";
      EXPECT_GE(reason->height(), reason->heightForWidth(reason->width())) << "every wrapped line shows";
      EXPECT_LE(reason->height(), reason->heightForWidth(reason->width()) + 1) << "no room left from a longer text";
    };

    m.Push(snap(model::PhaseSignedIn, false, twoLines));
    ASSERT_TRUE(sh->OverlayShown());
    EXPECT_EQ(reason->text().toStdString(), twoLines);
    ASSERT_GE(reason->heightForWidth(reason->width()), 2 * lineHeight) << "the reason wraps";
    check("two lines, as shown");
    flush();
    check("two lines, settled");
    const int tall = sh->Overlay()->CardSize().height();

    m.Push(snap(model::PhaseSignedIn, false, "Down"));
    check("one line, as shown");
    flush();
    check("one line, settled");
    EXPECT_LT(sh->Overlay()->CardSize().height(), tall) << "the card shrank with its text";

    // Gone and back with the long reason: sized for it again.
    m.Push(snap(model::PhaseSignedIn));
    ASSERT_FALSE(sh->OverlayShown());
    m.Push(snap(model::PhaseSignedIn, false, twoLines));
    check("shown again");
    EXPECT_EQ(sh->Overlay()->CardSize().height(), tall);
    TearDown();
  }
}

// The notifications dialog and the overlay follow the window while they are up. The dialog opened
// in a 1200 x 1000 window fits the window's minimum 400 x 640 with its margins once the window
// shrinks, rows and all, and is as it opened when the window grows back; the overlay raised over
// it in a window narrower than the overlay's width (below the program's minimum, which no window
// manager prevents) takes its full width as soon as the window grows, before any new snapshot.
TEST_F(ShellTest, NotificationsAndOverlayFollowTheWindowSize) {
  make(withNotes(snap(model::PhaseSignedIn), 1, 3));
  auto resize = [&](QSize s) {
    win->resize(s);
    flush();
    ASSERT_EQ(win->size(), s);
  };
  // Inside the window with the margins, and every text of the card whole inside it.
  auto fits = [&](window::Overlay* o, const char* what) { EXPECT_TRUE(guitest::CardFits(win.get(), o->Card())) << what; };

  resize(QSize(1200, 1000));
  sh->OpenNotifications();
  window::Dialog* notes = sh->NotificationsDialog();
  ASSERT_NE(notes, nullptr);
  flush();
  const QRect opened = notes->Card()->geometry();
  EXPECT_EQ(opened.size(), QSize(440, 640));

  resize(QSize(400, 640));
  EXPECT_EQ(notes->Card()->geometry(), QRect(16, 24, 368, 592));
  fits(notes, "notifications at the minimum");

  resize(QSize(1200, 1000));
  EXPECT_EQ(notes->Card()->geometry(), opened);

  // As small as the window lets itself be made here (the program's own minimum is the assembly's).
  const QSize smallest = win->minimumSize();
  ASSERT_LT(smallest.width() - 32, 380);
  resize(smallest);
  m.Push(withNotes(snap(model::PhaseSignedIn, false, std::string(model::kDaemonNotReachableText)), 1, 3));
  flush();
  ASSERT_TRUE(sh->OverlayShown());
  EXPECT_EQ(sh->Overlay()->CardSize().width(), smallest.width() - 32);
  EXPECT_EQ(notes->CardSize().width(), smallest.width() - 32);

  resize(QSize(480, 820));
  EXPECT_EQ(sh->Overlay()->CardSize().width(), 380) << "the width it gets at this size, with no new snapshot";
  EXPECT_EQ(notes->CardSize(), QSize(440, 640));
  fits(sh->Overlay(), "overlay after the window grew");
  fits(notes, "notifications after the window grew");
}

// A view change under the overlay leaves the focus alone until the overlay goes; then the hidden
// focus is dropped and the onboarding's first empty entry takes it.
TEST_F(ShellTest, SkippedFocusCleanUpRunsWhenTheOverlayGoes) {
  make(snap(model::PhaseSignedIn));
  m.Push(snap(model::PhaseSignedIn, false, "gone"));
  ASSERT_TRUE(sh->OverlayShown());
  // The view changes to onboarding while the service is still unreachable, so the retry button has
  // to keep the focus although the page beneath it is a different one.
  m.Push(snap(model::PhaseSignedOut, false, "gone"));
  EXPECT_TRUE(visible(kNameOnboardingView));
  EXPECT_TRUE(sh->OverlayShown());
  EXPECT_EQ(win->Focused(), part<QPushButton>(kNameRetry));

  m.Push(snap(model::PhaseSignedOut));
  EXPECT_FALSE(sh->OverlayShown());
  QWidget* f = win->Focused();
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(view(kNameOnboardingView)->isAncestorOf(f));
  auto* entry = qobject_cast<QLineEdit*>(f);
  ASSERT_NE(entry, nullptr);
  EXPECT_TRUE(entry->text().isEmpty());
}

TEST_F(ShellTest, NoOverlayBeforeThePhaseIsKnown) {
  make(snap(model::PhaseUnknown));
  m.Push(snap(model::PhaseUnknown, false, "no socket"));
  EXPECT_TRUE(visible(kNameOnboardingView));
  EXPECT_FALSE(sh->OverlayShown());
  EXPECT_TRUE(win->Overlays().empty());
}

// Overlays and dialogs need a window. Without one an unreachable service shows no overlay and the
// bell opens nothing, so the three notes stay unseen, while routes and tabs work as usual.
TEST_F(ShellTest, WithoutAWindow) {
  make(withNotes(snap(model::PhaseSignedIn, false, "gone"), 1, 3), false);
  EXPECT_TRUE(visible(kNameMainView));
  EXPECT_FALSE(sh->OverlayShown());
  EXPECT_EQ(sh->Overlay(), nullptr);
  sh->OpenNotifications();
  EXPECT_EQ(sh->NotificationsDialog(), nullptr);
  EXPECT_EQ(part<widgets::Pill>(kNameBadge)->Text(), "3");
  sh->SelectTab(1);
  EXPECT_EQ(m.screens.back(), model::ScreenProfile);
}

TEST_F(ShellTest, CloseEndsEverythingOnce) {
  make(withNotes(snap(model::PhaseSignedIn), 1, 3));
  // The overlay is raised, dropped and raised again over an open dialog, so that Close meets both
  // at the same time.
  m.Push(withNotes(snap(model::PhaseSignedIn, false, "gone"), 1, 3));
  ASSERT_TRUE(sh->OverlayShown());
  m.Push(withNotes(snap(model::PhaseSignedIn), 1, 3));
  sh->OpenNotifications();
  ASSERT_NE(sh->NotificationsDialog(), nullptr);
  m.Push(withNotes(snap(model::PhaseSignedIn, false, "gone"), 1, 3));
  ASSERT_TRUE(sh->OverlayShown());
  // Six screens and the shell subscribed, the shell last.
  ASSERT_EQ(m.subs.size(), 7u);
  m.screens.clear();

  sh->Close();
  sh->Close();
  EXPECT_TRUE(sh->Closed());
  // Seven ones mean that each subscription was ended exactly once, although Close ran twice.
  EXPECT_EQ(m.ends, std::vector<int>(7, 1));
  EXPECT_FALSE(sh->OverlayShown());
  EXPECT_EQ(sh->NotificationsDialog(), nullptr);
  EXPECT_TRUE(win->Overlays().empty());
  EXPECT_FALSE(win->TriggerShortcut(ctrl(2)));
  // Closing the dialog that way sent nothing.
  EXPECT_TRUE(m.screens.empty());
  // The notifications content must have been taken out of the dialog, or it would be deleted along
  // with it.
  EXPECT_EQ(sh->NotificationsScreen()->Content()->parentWidget(), nullptr);

  // The widgets outlive Close inside the window, so they can still be clicked. None of these
  // clicks may reach the model or move the tab.
  QTest::mouseClick(part<QPushButton>(kNameRetry), Qt::LeftButton);
  sh->OpenNotifications();
  auto* nav = part<widgets::NavBar>(kNameNav);
  QTest::mouseClick(nav->Tab(2), Qt::LeftButton);
  EXPECT_EQ(nav->Selected(), 0);
  EXPECT_EQ(sh->Tab(), 0);
  EXPECT_EQ(m.refreshes, 0);
  EXPECT_TRUE(m.screens.empty());
  EXPECT_EQ(sh->NotificationsDialog(), nullptr);
}

// The state store over the demo backend is the shell's model.
TEST(ShellWithStore, RoutesFromTheStoresSnapshots) {
  screens::testing::PostQueue posts;
  auto store =
      model::New(backend::NewDemo({backend::WithSignedIn("demo", "example.com")}), {model::WithPost(posts.Func())});
  window::Window win;
  win.resize(480, 820);
  ShellDeps deps;
  deps.Window = &win;
  deps.Post = posts.Func();
  auto sh = NewShell(*store, std::move(deps));
  (void)win.SetContent(sh->Content());
  win.show();
  EXPECT_EQ(sh->Route(), routeLoading);

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread loop([store, c = ctx] { store->Run(c); });
  const auto limit = std::chrono::steady_clock::now() + 10s;
  while (sh->Route() != routeTabs && std::chrono::steady_clock::now() < limit) {
    posts.Drain();
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_EQ(sh->Route(), routeTabs);
  EXPECT_EQ(sh->Tab(), 0);
  sh->Close();
  cancel();
  loop.join();
  posts.Drain();
  sh.reset();
}


// The window may go first (it owns the views and the screens' pages): the shell must not reach
// into them afterwards, whatever still arrives before its Close.
TEST_F(ShellTest, AWindowGoneBeforeCloseLeavesTheShellInert) {
  make(withNotes(snap(model::PhaseSignedIn), 1, 3));
  sh->OpenNotifications();
  flush();
  ASSERT_NE(sh->NotificationsDialog(), nullptr);
  // From here on the count must not grow. The snapshot pushed after the window is gone would
  // normally change the route and send ScreenNone.
  const size_t sent = m.screens.size();
  win.reset();
  m.Push(snap(model::PhaseSignedOut, false, "gone"));
  sh->SelectTab(1);
  sh->OpenNotifications();
  sh->Focus();
  EXPECT_EQ(sh->Route(), routeTabs);
  EXPECT_EQ(sh->Tab(), 0);
  EXPECT_EQ(m.screens.size(), sent);
  sh->Close();
  sh.reset();
}

}  // namespace
}  // namespace tessolink::gui::shell
