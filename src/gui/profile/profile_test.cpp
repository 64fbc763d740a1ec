/*
 * Drives the profile screen with hand-made snapshots and checks what its widgets show, then
 * repeats the refresh path against the real store on the demo backend. The fake-backed tests fill
 * model.current before the screen is made, because construction renders it, and push later
 * snapshots to play the store's part. Those pushes are rendered before the call returns, so
 * results are checked on the next line; the store-backed tests receive queued deliveries and have
 * to wait. Widgets are found by object name, which makes those names part of the contract between
 * screen and tests.
 */
#include "gui/profile/profile.h"

#include <QApplication>
#include <QLabel>
#include <QLayout>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gui/backend/demo.h"
#include "gui/guitest/cards.h"
#include "gui/model/friendly.h"
#include "gui/model/store.h"
#include "gui/screens/screens.h"
#include "gui/screens/testing.h"
#include "gui/widgets/avatar.h"
#include "gui/widgets/pill.h"
#include "gui/window/window.h"

// The state store meets the screen's model through the adapter.
template class tessolink::gui::profile::ModelOf<tessolink::gui::model::Store>;

namespace tessolink::gui::profile {
namespace {

using screens::testing::click;
using screens::testing::flushLayouts;

// Counts refresh requests and publishes nothing by itself, so a test decides which snapshots
// follow a tap and in what order.
class FakeModel : public screens::testing::FakeStore<ProfileModel> {
 public:
  void RefreshProfile() override {
    ++refreshes;
    // Calling an empty std::function throws, and most tests leave the hook unset.
    if (onRefresh) onRefresh();
  }

  std::function<void()> onRefresh;
  int refreshes = 0;
};

// Sets just the fields a device row shows. The dialog's other fields, such as model, addresses and
// creation time, keep their defaults unless a test fills them in.
proto::ProfileDevice device(std::string deviceName, std::string name, std::string os, std::string type,
                            bool active) {
  proto::ProfileDevice d;
  d.deviceName = std::move(deviceName);
  d.name = std::move(name);
  d.os = std::move(os);
  d.deviceType = std::move(type);
  d.isActive = active;
  return d;
}

// An idle, reachable, signed-in state; nullopt means the profile has not been fetched yet. The
// session name differs from the profile's "alice", so a test can tell which of the two the header
// took.
model::Snapshot signedIn(std::optional<proto::Profile> p) {
  model::Snapshot s;
  s.Reachable = true;
  s.Phase = model::PhaseSignedIn;
  s.Session.signedIn = true;
  s.Session.username = "session.user";
  s.Profile = std::move(p);
  return s;
}

// The empty contact number has to appear as a dash, and the colour escape in the group name has to
// vanish whole, not just its control byte. An empty device vector still counts as a list that was
// sent, unlike a reset one.
proto::Profile profileWith(std::vector<proto::ProfileDevice> devices) {
  proto::Profile p;
  p.username = "alice";
  p.email = "alice@example.com";
  p.contactNumber = "";
  p.groupName = "Engineering\x1b[31m";
  p.devices = std::move(devices);
  return p;
}

class ProfileTest : public screens::testing::ScreenTest {
 protected:
  // Set model.current first, because NewProfile renders it at once. Without a window the root is
  // shown as a top-level widget of its own, which leaves the screen no window::Window to open
  // dialogs on.
  void make(bool withWindow = true) {
    if (withWindow) {
      win = std::make_unique<window::Window>();
      win->resize(480, 820);
      screen = NewProfile(model, {ProfileWindow(win.get())});
      (void)win->SetContent(screen->Content());
      win->show();
    } else {
      screen = NewProfile(model);
      screen->Content()->resize(400, 700);
      screen->Content()->show();
    }
    root = screen->Content();
    flushLayouts();
  }
  // The screen goes first, while the window and the widgets inside it are still alive. One test
  // destroys them the other way round on purpose; the second reset then finds null and does
  // nothing.
  void TearDown() override {
    screen.reset();
    win.reset();
  }
  // The temporary byte array lives until the end of the full expression, so the name stays valid
  // during the lookup. A missing label would be dereferenced as null.
  QString value(int i) { return part<QLabel>(QString("value%1").arg(i).toUtf8().constData())->text(); }
  // The device rows laid out now, in order.
  QList<screens::ListRow*> rows() {
    QList<screens::ListRow*> out;
    QLayout* box = part<QWidget>("devList")->layout();
    for (int i = 0; i < box->count(); ++i) {
      // Reads the layout instead of searching children, since spare rows remain children after the
      // list shrinks. The cast yields null for separators and for layout items without a widget,
      // which are skipped.
      if (auto* r = qobject_cast<screens::ListRow*>(box->itemAt(i)->widget())) out.push_back(r);
    }
    return out;
  }
  QString rowText(screens::ListRow* r, const char* name) { return r->findChild<QLabel*>(name)->text(); }
  // Returns the values in row order, or an empty list when no dialog is open, so indexing the
  // result needs an open dialog.
  QStringList dialogFields() {
    QStringList out;
    window::Dialog* d = screen->DeviceDialog();
    if (!d) return out;
    for (int i = 0; i < 9; ++i) {
      auto* l = d->findChild<QLabel*>(QString("field%1").arg(i));
      // The placeholder keeps later fields at their own index, so a mismatch points at the label
      // that is absent.
      out << (l ? l->text() : QString("<missing>"));
    }
    return out;
  }

  // Declared before the screen, which keeps a reference to it, so that it is destroyed after the
  // screen.
  FakeModel model;
  std::unique_ptr<window::Window> win;
  std::unique_ptr<Profile> screen;
};

TEST(ShortDateTimeTest, Forms) {
  EXPECT_EQ(shortDateTime("2026-03-05T09:07:00Z"), "5 Mar 2026, 09:07");
  // Surrounding spaces are ignored, and seconds are dropped rather than rounded: 23:59:59.5 stays
  // 23:59. Converted to UTC this would read 6 Mar, 04:59.
  EXPECT_EQ(shortDateTime(" 2026-03-05T23:59:59.5-05:00 "), "5 Mar 2026, 23:59");  // in its own zone
  EXPECT_EQ(shortDateTime("2026-11-20 18:04:00"), "20 Nov 2026, 18:04");
  EXPECT_EQ(shortDateTime("2026-01-02"), "2 Jan 2026, 00:00");
  EXPECT_EQ(shortDateTime("last Tuesday"), "last Tuesday");
  // A time without seconds is not among the accepted forms, so the text comes back as it went in.
  EXPECT_EQ(shortDateTime("2026-03-05T09:07"), "2026-03-05T09:07");
}

// Retry is hidden in one case: the service is unreachable and a reason is given. Reachable without
// a profile shows it, and so does unreachable with an empty reason.
TEST_F(ProfileTest, NoProfileShowsTheLoadingCardWithRetryUnlessTheServiceIsUnreachable) {
  model.current = signedIn(std::nullopt);
  make();
  EXPECT_TRUE(visible(part<QWidget>("loading")));
  EXPECT_TRUE(visible(part<QPushButton>("retry")));
  EXPECT_FALSE(visible(part<QWidget>("userCard")));
  EXPECT_FALSE(visible(part<QWidget>("devCard")));
  EXPECT_FALSE(visible(part<QLabel>("errLabel")));
  EXPECT_EQ(part<screens::ElidedLabel>("username")->text(), "session.user");
  EXPECT_EQ(root->findChild<widgets::Avatar*>()->Letter(), "S");

  auto s = model.current;
  s.Reachable = false;
  s.Reason = "The VPN service is not running.";
  model.Push(s);
  EXPECT_TRUE(visible(part<QWidget>("loading")));
  EXPECT_FALSE(visible(part<QPushButton>("retry")));

  s.Reason.clear();  // unreachable without a reason: the screen offers its own retry
  model.Push(s);
  EXPECT_TRUE(visible(part<QPushButton>("retry")));
}

TEST_F(ProfileTest, UserDataFieldsAreCleanedWithDashesAndTheSessionNameStandsIn) {
  auto p = profileWith({});
  // Spaces around a zero-width space clean down to nothing. The header then falls back to the
  // session name, while the field below shows a dash, because it reports the profile's own value.
  p.username = "  \u200b ";
  p.email = "bob@example.com\r\n";
  // Longer than the cap of 200 characters: 199 are kept and the ellipsis takes the last place.
  p.contactNumber = std::string(250, '5');
  model.current = signedIn(p);
  make();
  EXPECT_FALSE(visible(part<QWidget>("loading")));
  EXPECT_TRUE(visible(part<QWidget>("userCard")));
  EXPECT_FALSE(visible(part<QWidget>("devCard")));
  EXPECT_EQ(part<screens::ElidedLabel>("username")->text(), "session.user");
  EXPECT_EQ(value(0), "—");
  EXPECT_EQ(value(1), "bob@example.com");
  EXPECT_EQ(value(2), QString(199, '5') + "…");
  EXPECT_EQ(value(3), "Engineering");

  // The first letter takes two bytes in UTF-8, so an avatar built from the first byte alone would
  // fail here.
  p.username = "émile";
  model.Push(signedIn(p));
  EXPECT_EQ(part<screens::ElidedLabel>("username")->text(), "émile");
  EXPECT_EQ(root->findChild<widgets::Avatar*>()->Letter(), "É");
  EXPECT_EQ(value(0), "émile");
  // QLabel guesses the format by default, and text from the server that looks like markup would be
  // rendered as such. Plain text shows it literally.
  for (auto* l : root->findChildren<QLabel*>()) {
    EXPECT_EQ(l->textFormat(), Qt::PlainText) << l->objectName().toStdString();
  }
}

// A row's name is deviceName, then name, then a dash, and blanks count as empty: "   " with
// "laptop" gives "laptop", while "Work PC" wins over "ignored". The second line joins system and
// type with a dot, shows a lone part without it, and is a dash when both are empty.
TEST_F(ProfileTest, DeviceRowsNamesSubLinesAndPills) {
  model.current = signedIn(profileWith({
      device("   ", "laptop", "Linux", "", true),
      device("", "", "", "", false),
      device("Work PC", "ignored", "Windows", "desktop", false),
      device("Phone", "", "", "mobile", true),
  }));
  make();
  EXPECT_EQ(part<QPushButton>("userTab")->property("importance").toString(), "high");
  EXPECT_EQ(part<QPushButton>("devTab")->property("importance").toString(), "medium");
  click(part<QPushButton>("devTab"));
  EXPECT_TRUE(screen->DevicesSelected());
  EXPECT_EQ(part<QPushButton>("userTab")->property("importance").toString(), "medium");
  EXPECT_EQ(part<QPushButton>("devTab")->property("importance").toString(), "high");
  EXPECT_TRUE(visible(part<QWidget>("devCard")));
  EXPECT_FALSE(visible(part<QWidget>("userCard")));
  EXPECT_FALSE(visible(part<QLabel>("noDevices")));

  auto r = rows();
  // Stops the test here on a wrong count, since the lines below index the list.
  ASSERT_EQ(r.size(), 4);
  EXPECT_EQ(rowText(r[0], "name"), "laptop");
  EXPECT_EQ(rowText(r[0], "sub"), "Linux");
  EXPECT_EQ(rowText(r[1], "name"), "—");
  EXPECT_EQ(rowText(r[1], "sub"), "—");
  EXPECT_EQ(rowText(r[2], "name"), "Work PC");
  EXPECT_EQ(rowText(r[2], "sub"), "Windows · desktop");
  EXPECT_EQ(rowText(r[3], "sub"), "mobile");
  const std::vector<bool> pills = {true, false, false, true};
  // Text and kind are checked on hidden pills too: only visibility follows the active flag.
  for (int i = 0; i < 4; ++i) {
    auto* pill = r[i]->findChild<widgets::Pill*>("pill");
    EXPECT_EQ(visible(pill), pills[size_t(i)]) << i;
    EXPECT_EQ(pill->Text(), "Active");
    EXPECT_EQ(pill->Kind(), widgets::PillSuccess);
  }

  // Fewer devices: the rows are kept for later, only the first ones are laid out.
  screens::ListRow* first = r[0];
  model.Push(signedIn(profileWith({device("A", "", "", "", false), device("B", "", "", "", false)})));
  r = rows();
  ASSERT_EQ(r.size(), 2);
  // The same widget now shows another device. Its pill was visible for "laptop" and has to be
  // hidden for "A", so reuse must reset every part of a row.
  EXPECT_EQ(r[0], first);
  EXPECT_FALSE(visible(r[0]->findChild<widgets::Pill*>("pill")));
  // The search also finds hidden children. All four rows are therefore still there, while the
  // separators of the longer list are gone: two rows leave one.
  EXPECT_EQ(root->findChildren<screens::ListRow*>("deviceRow").size(), 4);
  EXPECT_EQ(part<QWidget>("devList")->findChildren<QWidget*>("separator").size(), 1);

  // An empty list and an absent one lead to the same message.
  model.Push(signedIn(profileWith({})));
  EXPECT_FALSE(visible(part<QWidget>("devList")));
  EXPECT_TRUE(visible(part<QLabel>("noDevices")));
  EXPECT_EQ(part<QLabel>("noDevices")->text(), "No devices registered.");

  auto none = profileWith({});
  none.devices.reset();  // the server sent none
  model.Push(signedIn(none));
  EXPECT_TRUE(visible(part<QLabel>("noDevices")));

  // The list comes back after being hidden, again with the first row reused and its pill restored.
  model.Push(signedIn(profileWith({device("A", "", "", "", true)})));
  r = rows();
  ASSERT_EQ(r.size(), 1);
  EXPECT_EQ(r[0], first);
  EXPECT_TRUE(visible(r[0]));
  EXPECT_TRUE(visible(r[0]->findChild<widgets::Pill*>("pill")));
}

TEST_F(ProfileTest, DeviceDialogShowsTheDetailsOfTheTappedDevice) {
  auto d0 = device("", "laptop", "Linux", "desktop", false);
  d0.deviceModel = "ThinkPad\x07";
  d0.deviceIp = "198.51.100.7";
  d0.internalIp = "";
  // The dialog keeps the offset's own clock time: 09:07, not 08:07 in UTC.
  d0.createdAt = "2026-03-05T09:07:00+01:00";
  d0.enrollmentType = "manual";
  auto d1 = device("Phone", "", "", "", true);
  d1.createdAt = std::string(230, 'z');
  model.current = signedIn(profileWith({d0, d1}));
  make();
  click(part<QPushButton>("devTab"));
  auto r = rows();
  ASSERT_EQ(r.size(), 2);

  click(r[0]);
  window::Dialog* dlg = screen->DeviceDialog();
  ASSERT_NE(dlg, nullptr);
  EXPECT_TRUE(dlg->IsShown());
  EXPECT_EQ(dlg->Title(), "Device details");
  ASSERT_NE(dlg->DismissButton(), nullptr);
  EXPECT_EQ(dlg->DismissButton()->text(), "Close");
  // The order is name, model, type, system, the two addresses, active, created and enrollment. The
  // empty internal address becomes a dash and the bell character after "ThinkPad" is dropped.
  EXPECT_EQ(dialogFields(), (QStringList{"laptop", "ThinkPad", "desktop", "Linux", "198.51.100.7", "—", "No",
                                         "5 Mar 2026, 09:07", "manual"}));
  EXPECT_LE(dlg->CardSize().width(), 420);
  EXPECT_LE(dlg->CardSize().height(), 560);

  // A copy of the moment it opened: a later snapshot does not change it.
  auto changed = profileWith({device("renamed", "", "", "", true), d1});
  model.Push(signedIn(changed));
  EXPECT_EQ(dialogFields()[0], "laptop");

  // Tapping another device replaces the dialog.
  QPointer<window::Dialog> old = dlg;
  screen->DeviceDialog()->Hide();
  // Hiding clears the screen's pointer before the call returns, without a turn of the event loop.
  EXPECT_EQ(screen->DeviceDialog(), nullptr);
  click(rows()[1]);
  ASSERT_NE(screen->DeviceDialog(), nullptr);
  // The QPointer becomes null if the old dialog is already deleted, so the comparison holds
  // whether that one is gone or merely hidden, and never reads a dangling pointer.
  EXPECT_NE(screen->DeviceDialog(), old.data());
  QStringList f = dialogFields();
  EXPECT_EQ(f[0], "Phone");
  EXPECT_EQ(f[1], "—");
  EXPECT_EQ(f[6], "Yes");
  EXPECT_EQ(f[7], QString(199, 'z') + "…");  // unreadable: shown as it came, cleaned and capped

  // The dismiss button closes it and the screen forgets it.
  click(screen->DeviceDialog()->DismissButton());
  EXPECT_EQ(screen->DeviceDialog(), nullptr);
}

TEST_F(ProfileTest, DeviceDialogOnTheWindowHoldingTheScreenAndClosedBySigningOut) {
  model.current = signedIn(profileWith({device("A", "", "", "", true)}));
  // No window option: the dialog opens on the window that holds the root.
  win = std::make_unique<window::Window>();
  win->resize(300, 400);
  // The root is in no window yet when the screen is made, so the host has to be looked up when the
  // dialog opens, not at construction.
  screen = NewProfile(model);
  root = screen->Content();
  (void)win->SetContent(root);
  win->show();
  click(part<QPushButton>("devTab"));
  click(rows()[0]);
  window::Dialog* dlg = screen->DeviceDialog();
  ASSERT_NE(dlg, nullptr);
  EXPECT_EQ(dlg->Host(), win.get());
  // The window is smaller than the dialog's usual 420 by 560, so the margins decide: at most 268
  // wide and 352 high.
  EXPECT_LE(dlg->CardSize().width(), 300 - 32);
  EXPECT_LE(dlg->CardSize().height(), 400 - 48);

  auto out = model.current;
  out.Phase = model::PhaseSignedOut;
  out.Profile.reset();
  model.Push(out);
  EXPECT_EQ(screen->DeviceDialog(), nullptr);
  // Reads the dialog after the screen has dropped it, so hiding must not destroy it on the spot.
  EXPECT_FALSE(dlg->IsShown());
}

// The device dialog follows the window while it is open: opened in a large window or in the
// smallest one, then the window resized to the smallest and back, it keeps to the window within its
// margins and shows its fields whole (it kept the size of the window it opened in).
TEST_F(ProfileTest, DeviceDialogFollowsTheWindowSize) {
  auto d = device("A workstation with a long name", "", "Linux", "desktop", true);
  // The long model code and the full IPv6 address put pressure on the width, so text that is cut
  // off instead of wrapped would show up.
  d.deviceModel = "ThinkPad-X1-Carbon-Gen-11-21HMCTO1WW-with-a-model-code-longer-than-the-dialog-is-wide";
  d.deviceIp = "2001:db8:85a3:0000:0000:8a2e:0370:7334";
  model.current = signedIn(profileWith({d}));
  make();
  click(part<QPushButton>("devTab"));
  // The helper gets a way to open the card and a way to close it. The row is looked up on every
  // opening, and a null card reports that no dialog appeared.
  const std::vector<guitest::CardKind> kinds = {
      {"device details", QSize(420, 560),
       [&]() -> QWidget* {
         click(rows().at(0));
         return screen->DeviceDialog() ? screen->DeviceDialog()->Card() : nullptr;
       },
       [&] {
         if (screen->DeviceDialog()) screen->DeviceDialog()->Hide();
       },
       {}},
  };
  guitest::ExpectCardsFollowTheWindow(win.get(), kinds, [] {
    QApplication::processEvents();
    flushLayouts();
  });
}

TEST_F(ProfileTest, WithoutAnyWindowNoDialogOpens) {
  model.current = signedIn(profileWith({device("A", "", "", "", true)}));
  // Neither an option nor an enclosing window::Window exists here, so a tap on a row has to end
  // quietly.
  make(false);
  click(part<QPushButton>("devTab"));
  click(rows()[0]);
  EXPECT_EQ(screen->DeviceDialog(), nullptr);
}

TEST_F(ProfileTest, RefreshFollowsItsActionThroughTheSnapshots) {
  model.current = signedIn(std::nullopt);
  make();
  auto* refresh = part<QPushButton>("refresh");
  auto* retry = part<QPushButton>("retry");
  auto* err = part<QLabel>("errLabel");

  // While any action runs both buttons are disabled and taps do nothing.
  auto busy = model.current;
  // Any busy name disables the buttons, not just this screen's own "profile".
  busy.Busy = "connect";
  model.Push(busy);
  EXPECT_FALSE(refresh->isEnabled());
  EXPECT_FALSE(retry->isEnabled());
  click(refresh);
  click(retry);
  EXPECT_EQ(model.refreshes, 0);

  auto idle = signedIn(std::nullopt);
  model.Push(idle);
  ASSERT_TRUE(refresh->isEnabled());
  click(refresh);
  EXPECT_EQ(model.refreshes, 1);
  // An attempt under way: another tap starts nothing even before the store reports it.
  click(retry);
  EXPECT_EQ(model.refreshes, 1);

  // The attempt is followed by name: Busy turns to "profile", and its return to empty ends the
  // attempt. The LastError in that closing snapshot is taken as the outcome.
  auto running = idle;
  running.Busy = "profile";
  model.Push(running);
  auto failed = idle;
  failed.LastError = "The VPN service took too long to answer.";
  model.Push(failed);
  EXPECT_TRUE(visible(err));
  EXPECT_EQ(err->text(), "The VPN service took too long to answer.");

  // The error stays until the next refresh starts, which clears it; success leaves it hidden.
  model.Push(idle);
  EXPECT_TRUE(visible(err));
  click(retry);
  EXPECT_EQ(model.refreshes, 2);
  EXPECT_FALSE(visible(err));
  model.Push(running);
  auto ok = signedIn(profileWith({}));
  model.Push(ok);
  EXPECT_FALSE(visible(err));
  EXPECT_TRUE(visible(part<QWidget>("userCard")));

  // Refused by the store because another action started first: the refusal shows at once.
  click(refresh);
  EXPECT_EQ(model.refreshes, 3);
  // Busy never becomes "profile" here, so waiting for that action to finish would hold the error
  // back. The refusal text ends the attempt even though another action is running.
  auto refused = ok;
  refused.Busy = "disconnect";
  refused.LastError = std::string(model::kRefusalText);
  model.Push(refused);
  EXPECT_TRUE(visible(err));
  // The text is passed with its explicit length, so it needs no terminating zero.
  EXPECT_EQ(err->text(), QString::fromUtf8(model::kRefusalText.data(), qsizetype(model::kRefusalText.size())));
}

TEST_F(ProfileTest, AnActionPublishedFromInsideRefreshProfileIsFollowed) {
  // The store may deliver the busy and the final snapshots before RefreshProfile returns.
  model.current = signedIn(std::nullopt);
  make();
  // Both snapshots arrive while the click is still inside RefreshProfile. The attempt must
  // therefore be recorded before the store is called; begun afterwards, it would miss the error
  // and wait for an end that has already passed.
  model.onRefresh = [this] {
    auto s = signedIn(std::nullopt);
    s.Busy = "profile";
    model.Push(s);
    s.Busy.clear();
    s.LastError = "Please sign in again.";
    model.Push(s);
  };
  click(part<QPushButton>("refresh"));
  EXPECT_EQ(part<QLabel>("errLabel")->text(), "Please sign in again.");
  EXPECT_TRUE(visible(part<QLabel>("errLabel")));
}

TEST_F(ProfileTest, SwitchingSegmentsScrollsBackToTheTop) {
  // Twelve rows and two 180-character fields make both segments taller than the 260-pixel window,
  // so there is something to scroll in either one.
  std::vector<proto::ProfileDevice> many(12, device("A", "", "", "", true));
  auto p = profileWith(many);
  p.email = std::string(180, 'e');
  p.groupName = std::string(180, 'g');
  model.current = signedIn(p);
  make();
  win->resize(420, 260);
  flushLayouts();
  QApplication::processEvents();
  auto* scroll = qobject_cast<QScrollArea*>(root);
  ASSERT_NE(scroll, nullptr);
  QScrollBar* bar = scroll->verticalScrollBar();
  // Without a scroll range the bar would sit at 0 anyway and the check after the switch would
  // prove nothing.
  ASSERT_GT(bar->maximum(), 0);
  bar->setValue(bar->maximum());
  click(part<QPushButton>("devTab"));
  EXPECT_EQ(bar->value(), 0);
  // Tapping the selected segment again changes nothing.
  flushLayouts();
  bar->setValue(bar->maximum());
  // Read back instead of assumed, because setValue clamps to the range of the segment now shown.
  const int at = bar->value();
  click(part<QPushButton>("devTab"));
  EXPECT_EQ(bar->value(), at);
}

TEST_F(ProfileTest, CloseStopsEverything) {
  model.current = signedIn(profileWith({device("A", "", "", "", true)}));
  make();
  click(part<QPushButton>("devTab"));
  click(rows()[0]);
  ASSERT_NE(screen->DeviceDialog(), nullptr);
  screen->Close();
  EXPECT_EQ(screen->DeviceDialog(), nullptr);
  EXPECT_EQ(model.unsubscribed, 1);
  EXPECT_FALSE(part<QPushButton>("refresh")->isEnabled());
  EXPECT_FALSE(part<QPushButton>("retry")->isEnabled());
  // The widgets outlive Close and still receive taps; the screen has to ignore them, so the
  // segment stays on "Devices".
  click(part<QPushButton>("userTab"));
  EXPECT_TRUE(screen->DevicesSelected());
  click(rows()[0]);
  EXPECT_EQ(screen->DeviceDialog(), nullptr);
  // A second Close must not unsubscribe again, which the unchanged count confirms.
  screen->Close();
  EXPECT_EQ(model.unsubscribed, 1);
}

TEST_F(ProfileTest, OutlivesTheWindowThatHeldIt) {
  model.current = signedIn(profileWith({device("A", "", "", "", true)}));
  make();
  click(part<QPushButton>("devTab"));
  click(rows()[0]);
  ASSERT_NE(screen->DeviceDialog(), nullptr);
  win.reset();  // root, rows and dialog go with it
  EXPECT_EQ(screen->Content(), nullptr);
  EXPECT_EQ(screen->DeviceDialog(), nullptr);
  // The subscription is still live, so this snapshot reaches a screen whose widgets are destroyed.
  // It must notice that the root is gone before touching its plain label pointers.
  model.Push(signedIn(profileWith({})));
  screen->Close();
  EXPECT_EQ(model.unsubscribed, 1);
}

// The real store and the demo backend: the busy sequence of an actual RefreshProfile ends the
// screen's attempt with the action's outcome.
class ProfileStoreTest : public ::testing::Test {
 protected:
  void make(std::vector<backend::DemoOption> demoOpts) {
    // Deliveries queue to the UI thread, as the application's post function does.
    store = model::New(backend::NewDemo(std::move(demoOpts)),
                       {model::WithPost([](std::function<void()> fn) {
                         // A queued call runs on a later turn of the event loop, even when posted
                         // from the UI thread. Nothing has reached the screen when a click
                         // returns, so the tests wait with qWaitFor.
                         QMetaObject::invokeMethod(qApp, std::move(fn), Qt::QueuedConnection);
                       })});
    // The adapter refers to the store and the screen to the adapter, which fixes the order of
    // creation here and the reverse order of release in TearDown.
    adapter = std::make_unique<ModelOf<model::Store>>(*store);
    screen = NewProfile(*adapter);
    root = screen->Content();
    root->resize(400, 700);
    root->show();
  }
  void TearDown() override {
    // Let the action's task finish before the store goes.
    EXPECT_TRUE(QTest::qWaitFor([this] { return !store || store->Snapshot().Busy.empty(); }, 10000));
    screen.reset();
    adapter.reset();
    store.reset();
  }
  template <typename T>
  T* part(const char* name) {
    return root->findChild<T*>(name);
  }
  // The action has ended once the screen is idle again and its last snapshot arrived.
  bool settled() {
    // The store can be idle while its last snapshot is still queued, so the button shows whether
    // the screen has caught up. Both may also hold before an action begins, which is why callers
    // wait for a visible result as well.
    return store->Snapshot().Busy.empty() && part<QPushButton>("refresh")->isEnabled();
  }

  std::shared_ptr<model::Store> store;
  std::unique_ptr<ModelOf<model::Store>> adapter;
  std::unique_ptr<Profile> screen;
  QWidget* root = nullptr;
};

TEST_F(ProfileStoreTest, RefreshShowsTheFetchedProfile) {
  make({backend::WithSignedIn("Demo.User", "vpn.example.com")});
  // Being signed in does not bring a profile by itself: the loading card stays until the refresh
  // below. isVisibleTo judges visibility relative to the root, whether or not the root itself is
  // on screen.
  EXPECT_TRUE(part<QWidget>("loading")->isVisibleTo(root));
  click(part<QPushButton>("refresh"));
  ASSERT_TRUE(QTest::qWaitFor([this] { return settled() && part<QWidget>("userCard")->isVisibleTo(root); }, 10000));
  EXPECT_EQ(part<QLabel>("value0")->text(), "Demo.User");
  EXPECT_EQ(part<QLabel>("value3")->text(), "vpn-test-group");
  EXPECT_FALSE(part<QLabel>("errLabel")->isVisibleTo(root));
  EXPECT_FALSE(part<QWidget>("loading")->isVisibleTo(root));
}

TEST_F(ProfileStoreTest, AFailedRefreshShowsTheFriendlyText) {
  make({backend::WithUnreachable()});
  click(part<QPushButton>("retry"));
  ASSERT_TRUE(QTest::qWaitFor([this] { return settled() && part<QLabel>("errLabel")->isVisibleTo(root); }, 10000));
  EXPECT_EQ(part<QLabel>("errLabel")->text(), QString::fromUtf8(model::kDaemonNotReachableText.data(),
                                                                qsizetype(model::kDaemonNotReachableText.size())));
  // A failed fetch brings no profile, so the loading card stays up together with the error.
  EXPECT_TRUE(part<QWidget>("loading")->isVisibleTo(root));
}

}  // namespace
}  // namespace tessolink::gui::profile
