#include "gui/notifications/notifications.h"

#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gui/model/store.h"
#include "gui/screens/testing.h"

// The state store meets the screen's model through the adapter.
template class tessolink::gui::notifications::ModelOf<tessolink::gui::model::Store>;

#include "base/timeutil.h"
#include "gui/widgets/card.h"

namespace tessolink::gui::notifications {
namespace {

using screens::testing::click;

using namespace std::chrono_literals;

// The store as far as the list sees it: snapshots are pushed by hand, calls are counted.
class FakeModel : public screens::testing::FakeStore<NotificationsModel> {
 public:
  // The fakes only count. No snapshot follows a click by itself, so a test pushes the answer it
  // wants.
  void LoadMoreNotifications() override { ++loadMore; }
  void RefreshNotifications() override { ++refresh; }

  int loadMore = 0, refresh = 0;
};

// A time that does not parse fails the test but lets it run on with a default Time.
base::Time at(const char* rfc3339) {
  auto t = base::ParseRFC3339(rfc3339);
  EXPECT_TRUE(t.has_value()) << rfc3339;
  return t.value_or(base::Time{});
}

// announcementId follows id (1 gives 10), so notes with different ids differ in both fields.
proto::Notification note(int64_t id, std::string title, std::string message, std::string created,
                         std::string type = "info") {
  proto::Notification n;
  n.id = id;
  n.announcementId = id * 10;
  n.announcementType = std::move(type);
  n.title = std::move(title);
  n.message = std::move(message);
  n.createdAt = std::move(created);
  return n;
}

const screens::testing::SnapshotOfList<proto::Notification> withNotes{&model::Snapshot::Notifications};

class NotificationsTest : public screens::testing::ScreenTest {
 protected:
  void make() {
    list = NewNotifications(model, [this] { return now; });
    root = list->Content();
    root->resize(400, 600);
    root->show();
  }
  QList<widgets::Card*> rows() { return root->findChildren<widgets::Card*>("noteRow"); }
  QString rowText(widgets::Card* row, const char* name) {
    auto* l = row->findChild<QLabel*>(name);
    return l ? l->text() : QString("<none>");
  }

  FakeModel model;
  base::Time now = at("2024-06-01T12:00:00Z");
  std::unique_ptr<Notifications> list;
};

TEST(TimeAgoTest, Table) {
  const base::Time now = at("2024-04-10T12:00:00Z");
  struct Case {
    std::chrono::seconds ago;
    std::string want;
  };
  // The pairs sit on both sides of each limit. 30 days before 10 April is 11 March; 365 days
  // before it is 11 April 2023, not the 10th, because 29 February 2024 lies between.
  const std::vector<Case> cases = {
      {0s, "Just now"},
      {59s, "Just now"},
      {-3600s, "Just now"},  // in the future
      {60s, "1 minute ago"},
      {61s, "1 minute ago"},
      {5min + 59s, "5 minutes ago"},
      {59min + 59s, "59 minutes ago"},
      {1h, "1 hour ago"},
      {2h + 59min, "2 hours ago"},
      {23h + 59min + 59s, "23 hours ago"},
      {24h, "1 day ago"},
      {29 * 24h + 23h, "29 days ago"},
      {30 * 24h, "11 Mar 2024"},
      {365 * 24h, "11 Apr 2023"},
  };
  for (const auto& c : cases) {
    // The span is subtracted, so the case of -3600s yields a creation time one hour after now.
    const base::Time created = now.Add(-std::chrono::duration_cast<std::chrono::nanoseconds>(c.ago));
    const std::string text = base::FormatRFC3339Nano(created.UTC());
    EXPECT_EQ(TimeAgo(text, now), c.want) << text;
  }
}

TEST(TimeAgoTest, ReadsTheAcceptedFormsAndKeepsTheirZone) {
  // A date alone is midnight UTC: one minute into the day is one minute later.
  EXPECT_EQ(TimeAgo("2024-03-05", at("2024-03-05T00:01:00Z")), "1 minute ago");
  // Surrounding whitespace is ignored and a time without an offset counts as UTC, which makes this
  // exactly 3 hours.
  EXPECT_EQ(TimeAgo("  2024-03-05 10:20:30\n", at("2024-03-05T13:20:30Z")), "3 hours ago");
  // The half second matters: 299.5 s is cut to 299, and 299 / 60 gives 4. Without the fraction it
  // would be 300 s and 5 minutes.
  EXPECT_EQ(TimeAgo("2024-03-05T10:20:30.5", at("2024-03-05T10:25:30Z")), "4 minutes ago");
  // Old enough for its date, which is written in the offset the text carried, not in UTC.
  EXPECT_EQ(TimeAgo("2024-03-05T23:30:00-02:00", at("2024-06-01T00:00:00Z")), "5 Mar 2024");
  // In UTC this is 22:30 on 5 March, and the case above is 01:30 on 6 March, so converting to UTC
  // would give the wrong day in both.
  EXPECT_EQ(TimeAgo("2024-03-06T00:30:00+02:00", at("2024-06-01T00:00:00Z")), "6 Mar 2024");
}

TEST(TimeAgoTest, UnreadableTextIsShownCleanedAndCapped) {
  const base::Time now = at("2024-03-05T00:00:00Z");
  EXPECT_EQ(TimeAgo("yesterday", now), "yesterday");
  EXPECT_EQ(TimeAgo("05.03.2024", now), "05.03.2024");
  // Without seconds the text is not an accepted form, so it comes back unchanged.
  EXPECT_EQ(TimeAgo("2024-03-05T10:20", now), "2024-03-05T10:20");
  EXPECT_EQ(TimeAgo("a\x1b[31mred\x1b[0m", now), "ared");
  const std::string long40(40, 'x');
  // The cap of 32 includes the ellipsis, which leaves 31 of the 40 characters.
  EXPECT_EQ(TimeAgo(long40, now), std::string(31, 'x') + "…");
}

TEST(NoteIconTest, Types) {
  EXPECT_EQ(noteIcon("INFO"), NoteIconInfo);
  EXPECT_EQ(noteIcon("  Alert \t"), NoteIconError);
  EXPECT_EQ(noteIcon("Warning"), NoteIconWarning);
  EXPECT_EQ(noteIcon("maintenance"), NoteIconBell);
  EXPECT_EQ(noteIcon(""), NoteIconBell);
  // The whole word must match; starting with "info" is not enough.
  EXPECT_EQ(noteIcon("informational"), NoteIconBell);
  for (NoteIcon i : {NoteIconInfo, NoteIconError, NoteIconWarning, NoteIconBell}) {
    EXPECT_FALSE(noteQIcon(i).pixmap(24, 24).isNull()) << i;
  }
}

TEST_F(NotificationsTest, LoadingThenEmptyThenItems) {
  model.current = withNotes(std::nullopt, false);
  make();
  auto* state = part<QLabel>("state");
  EXPECT_TRUE(visible(state));
  EXPECT_EQ(state->text(), kTextLoading);
  EXPECT_FALSE(visible(part<QLabel>("header")));
  EXPECT_FALSE(visible(part<QWidget>("errCard")));
  EXPECT_FALSE(visible(part<QPushButton>("more")));
  EXPECT_TRUE(rows().isEmpty());
  EXPECT_GE(root->minimumWidth(), 280);
  EXPECT_GE(root->minimumHeight(), 320);

  // The label found above is still the one in use, because render changes its text and visibility
  // but does not create it anew.
  model.Push(withNotes(std::vector<proto::Notification>{}, true));
  EXPECT_TRUE(visible(state));
  EXPECT_EQ(state->text(), kTextEmpty);
  EXPECT_FALSE(visible(part<QLabel>("header")));

  model.Push(withNotes(std::vector{note(1, "Hello", "World", "2024-06-01T11:58:00Z")}, true));
  EXPECT_FALSE(visible(state));
  EXPECT_TRUE(visible(part<QLabel>("header")));
  ASSERT_EQ(rows().size(), 1);
  EXPECT_EQ(rowText(rows()[0], "title"), "Hello");
  EXPECT_EQ(rowText(rows()[0], "message"), "World");
  EXPECT_EQ(rowText(rows()[0], "time"), "2 minutes ago");
}

TEST_F(NotificationsTest, FailedFirstPageShowsOnlyTheErrorCard) {
  // Error and loading are set together, as when a retry is under way: the error keeps the loading
  // line away while the fetch disables the button.
  model.current = withNotes(std::nullopt, false, 0, true, "The VPN service did not answer.");
  make();
  EXPECT_TRUE(visible(part<QWidget>("errCard")));
  EXPECT_EQ(part<QLabel>("errLabel")->text(), "The VPN service did not answer.");
  EXPECT_FALSE(visible(part<QLabel>("state")));
  EXPECT_FALSE(visible(part<QLabel>("header")));
  auto* retry = part<QPushButton>("retry");
  EXPECT_FALSE(retry->isEnabled());  // a fetch runs
  click(retry, Qt::LeftButton);
  EXPECT_EQ(model.refresh, 0);

  // The line break and the escape sequence at the end are cleaned off, so the label reads the same
  // as before.
  model.Push(withNotes(std::nullopt, false, 0, false, "The VPN service did not answer.\n\x1b]8;;x\x07"));
  EXPECT_TRUE(retry->isEnabled());
  EXPECT_EQ(part<QLabel>("errLabel")->text(), "The VPN service did not answer.");
  click(retry, Qt::LeftButton);
  EXPECT_EQ(model.refresh, 1);

  // A later page failing keeps the loaded rows below the error.
  model.Push(withNotes(std::vector{note(1, "a", "", "2024-06-01T12:00:00Z")}, true, 2, false, "Broken page"));
  EXPECT_TRUE(visible(part<QWidget>("errCard")));
  ASSERT_EQ(rows().size(), 1);
  EXPECT_TRUE(visible(rows()[0]));

  model.Push(withNotes(std::vector{note(1, "a", "", "2024-06-01T12:00:00Z")}, true));
  EXPECT_FALSE(visible(part<QWidget>("errCard")));
}

TEST_F(NotificationsTest, LoadMoreFollowsNextPageAndLoading) {
  const std::vector items = {note(1, "a", "", "2024-06-01T12:00:00Z")};
  model.current = withNotes(items, true, 0);
  make();
  auto* more = part<QPushButton>("more");
  EXPECT_FALSE(visible(more));

  // A next page exists but a fetch is running, so the button is shown and disabled, and the click
  // must not reach the model.
  model.Push(withNotes(items, true, 2, true));
  EXPECT_TRUE(visible(more));
  EXPECT_FALSE(more->isEnabled());
  click(more, Qt::LeftButton);
  EXPECT_EQ(model.loadMore, 0);

  model.Push(withNotes(items, true, 2, false));
  EXPECT_TRUE(more->isEnabled());
  click(more, Qt::LeftButton);
  EXPECT_EQ(model.loadMore, 1);

  list->Close();
  EXPECT_EQ(model.unsubscribed, 1);
  // The last snapshot left this button enabled, so here it is the list's own closed_ test that
  // stops the click.
  click(more, Qt::LeftButton);
  click(part<QPushButton>("retry"), Qt::LeftButton);
  EXPECT_EQ(model.loadMore, 1);
  EXPECT_EQ(model.refresh, 0);
  // Closing again must not unsubscribe a second time.
  list->Close();
  EXPECT_EQ(model.unsubscribed, 1);
}

TEST_F(NotificationsTest, RowsShowCleanedFieldsIconsAndTimes) {
  const std::string longTitle(130, 't');
  // One note per kind of gap: no title, no message, and over-long texts with an unreadable time
  // and an unknown type.
  model.current = withNotes(
      std::vector{
          note(1, "", "only a title and time", "2024-06-01T11:00:00Z", "Warning"),
          note(2, "Maintenance\r\n\u202Etonight", "", "2024-06-01T11:59:30Z", " ALERT "),
          note(3, longTitle, std::string(1100, 'm'), "someday", "news"),
      },
      true);
  make();
  auto r = rows();
  ASSERT_EQ(r.size(), 3);

  EXPECT_EQ(rowText(r[0], "title"), "—");
  EXPECT_EQ(rowText(r[0], "time"), "1 hour ago");
  EXPECT_EQ(r[0]->findChild<QLabel*>("icon")->property("noteIcon").toInt(), NoteIconWarning);

  // The line break and the direction mark U+202E together leave a single space.
  EXPECT_EQ(rowText(r[1], "title"), "Maintenance tonight");
  EXPECT_EQ(r[1]->findChild<QLabel*>("message"), nullptr);  // left out when empty
  EXPECT_EQ(rowText(r[1], "time"), "Just now");
  EXPECT_EQ(r[1]->findChild<QLabel*>("icon")->property("noteIcon").toInt(), NoteIconError);

  // 130 characters are cut to 120: 119 letters and the ellipsis.
  EXPECT_EQ(rowText(r[2], "title"), QString(119, 't') + "…");
  EXPECT_EQ(rowText(r[2], "message").size(), 1000);
  EXPECT_EQ(rowText(r[2], "time"), "someday");
  EXPECT_EQ(r[2]->findChild<QLabel*>("icon")->property("noteIcon").toInt(), NoteIconBell);
  // Plain text everywhere means that markup in a note is shown as typed and not rendered.
  for (auto* l : root->findChildren<QLabel*>()) {
    EXPECT_EQ(l->textFormat(), Qt::PlainText) << l->objectName().toStdString();
  }
}

TEST_F(NotificationsTest, EqualItemsRebuildNothingAndChangedOnesAreRedrawn) {
  const std::vector items = {note(1, "a", "", "2024-06-01T11:55:00Z"), note(2, "b", "", "2024-06-01T11:50:00Z")};
  model.current = withNotes(items, true, 2);
  make();
  auto before = rows();
  ASSERT_EQ(before.size(), 2);
  EXPECT_EQ(rowText(before[0], "time"), "5 minutes ago");

  // Other parts of the snapshot change, the clock moves on: the rows stay as built.
  now = at("2024-06-01T13:00:00Z");
  // Paging and loading differ from the first snapshot but the items do not, and only the items
  // decide whether rows are touched.
  auto s = withNotes(items, true, 0, true);
  s.Busy = "connect";
  s.Reachable = true;
  model.Push(s);
  auto same = rows();
  // This compares pointers: the very same cards must still be there, not equal copies.
  EXPECT_EQ(same, before);
  EXPECT_EQ(rowText(same[0], "time"), "5 minutes ago");

  // One field of one item differs: the rows are drawn again, with times of now.
  auto changed = items;
  changed[1].message = "new text";
  model.Push(withNotes(changed, true));
  auto after = rows();
  ASSERT_EQ(after.size(), 2);
  // The first note did not change, so its card is kept and just its time is renewed: 11:55 to
  // 13:00 is 65 minutes, which gives 1 hour.
  EXPECT_EQ(rowText(after[0], "time"), "1 hour ago");
  EXPECT_EQ(rowText(after[1], "message"), "new text");

  // A page appended, then the list reset to fewer items.
  changed.push_back(note(3, "c", "", "2024-06-01T12:59:00Z"));
  model.Push(withNotes(changed, true));
  ASSERT_EQ(rows().size(), 3);
  EXPECT_EQ(rowText(rows()[2], "title"), "c");
  // The first row is replaced, as id 9 differs from id 1, and the two left over are removed from
  // the end.
  model.Push(withNotes(std::vector{note(9, "z", "", "2024-06-01T12:59:00Z")}, true));
  ASSERT_EQ(rows().size(), 1);
  EXPECT_EQ(rowText(rows()[0], "title"), "z");
}

TEST_F(NotificationsTest, ClosedListIgnoresSnapshots) {
  model.current = withNotes(std::nullopt, false);
  make();
  list->Close();
  model.Push(withNotes(std::vector{note(1, "a", "", "2024-06-01T12:00:00Z")}, true));
  EXPECT_TRUE(rows().isEmpty());
  // The text from before Close must still stand, which shows that render did not run for the
  // pushed snapshot.
  EXPECT_EQ(part<QLabel>("state")->text(), kTextLoading);
}

}  // namespace
}  // namespace tessolink::gui::notifications
