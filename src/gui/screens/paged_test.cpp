/*
 * Checks the paged list against a fake store, and the row keeping against a plain column of
 * labels. The first fixture pushes snapshots by hand and counts drawings and button calls, so a
 * test can tell a dropped snapshot from a drawn one. The second counts the rows built and notes
 * the ids of the rows kept, while guarded pointers show which old row widgets were deleted.
 */
#include "gui/screens/paged.h"

#include <QCoreApplication>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gui/screens/testing.h"
#include "gui/widgets/card.h"

namespace tessolink::gui::screens {
namespace {

using testing::click;

class PagedListTest : public testing::ScreenTest {
 protected:
  // The parts in a column of their own; render shows the snapshot's content list with the status
  // line of state.
  void make() {
    paged = std::make_unique<PagedList>(PagedList::Options{
        .rootName = "pagedRoot",
        .pad = QMargins(4, 8, 4, 8),
        .retryText = "Retry",
        .loadMoreText = "Load more",
        .refresh = [this] { ++refresh; },
        .loadMore = [this] { ++loadMore; },
    });
    QVBoxLayout* col = paged->Column();
    col->addWidget(paged->ErrorCard());
    col->addWidget(paged->State());
    col->addWidget(paged->List());
    col->addWidget(paged->More());
    // Follow draws once before it returns, so renders is already 1 at the end of make.
    paged->Follow(store, [this] {
      ++renders;
      paged->SetState(state);
      paged->ShowPaging(paged->Snap().Content);
    });
    root = paged->Root();
    root->resize(300, 400);
    root->show();
  }
  // Sends a snapshot whose content list has no items: only next, loading and error vary, which is
  // what the paging parts depend on.
  void push(int64_t next, bool loading, std::string error = {}) {
    model::Snapshot s;
    s.Content = testing::pagedList<proto::ContentItem>(std::vector<proto::ContentItem>{}, true, next, loading,
                                                       std::move(error));
    store.Push(s);
  }

  testing::FakeStore<SnapshotSource> store;
  std::unique_ptr<PagedList> paged;
  QString state;
  int renders = 0, refresh = 0, loadMore = 0;
};

TEST_F(PagedListTest, DrawsTheCurrentSnapshotFirstThenEachLaterOneUntilClosed) {
  // Set before make, so that the first drawing can be told from one of a default snapshot.
  store.current.Content.Loading = true;
  make();
  EXPECT_EQ(renders, 1);
  EXPECT_TRUE(paged->Snap().Content.Loading) << "the first drawing is of the store's current snapshot";
  EXPECT_EQ(store.subs.size(), 1u) << "subscribed after the first drawing";
  EXPECT_EQ(root->objectName(), "pagedRoot");
  EXPECT_EQ(paged->Root()->widget()->layout()->contentsMargins(), QMargins(4, 8, 4, 8));

  push(3, false);
  EXPECT_EQ(renders, 2);
  EXPECT_EQ(paged->Snap().Content.NextPage, 3);

  paged->Close();
  EXPECT_TRUE(paged->Closed());
  EXPECT_EQ(store.unsubscribed, 1);
  push(0, false);
  EXPECT_EQ(renders, 2);
  // Still 3 although the push carried 0: a closed list neither draws a snapshot nor keeps it.
  EXPECT_EQ(paged->Snap().Content.NextPage, 3);
  paged->Close();
  paged.reset();
  EXPECT_EQ(store.unsubscribed, 1) << "closed once, also by the destructor";
}

TEST_F(PagedListTest, ShowsTheStateTheErrorAndTheButtonsOfThePaging) {
  state = "Loading...";
  store.current.Content.Loading = true;
  make();
  auto* err = part<widgets::Card>("errCard");
  auto* errLabel = part<QLabel>("errLabel");
  auto* retry = part<QPushButton>("retry");
  auto* more = part<QPushButton>("more");
  auto* stateLine = part<QLabel>("state");
  EXPECT_TRUE(visible(stateLine));
  EXPECT_EQ(stateLine->text(), "Loading...");
  EXPECT_EQ(stateLine->textFormat(), Qt::PlainText);
  EXPECT_FALSE(visible(err));
  EXPECT_FALSE(visible(more));
  // The button is disabled even while its card is hidden, because its state follows Loading alone.
  EXPECT_FALSE(retry->isEnabled());
  EXPECT_EQ(retry->property("importance").toString(), "high");
  EXPECT_EQ(retry->text(), "Retry");
  EXPECT_EQ(more->text(), "Load more");

  // A failed page: its text cleaned and capped at 200, over whatever the screen shows.
  state.clear();
  push(0, false, "Broken\x1b[31m page " + std::string(300, 'x'));
  EXPECT_FALSE(visible(stateLine));
  EXPECT_TRUE(visible(err));
  // The escape sequence is gone and the cap counts the ellipsis: 12 characters of "Broken page ",
  // 187 of x and 1 ellipsis make 200.
  EXPECT_EQ(errLabel->text(), "Broken page " + QString(187, 'x') + "…");
  EXPECT_EQ(errLabel->textFormat(), Qt::PlainText);
  EXPECT_TRUE(retry->isEnabled());

  // A page loading again with the old error still set: the card stays, but both buttons wait for
  // the answer.
  push(2, true, "Broken page");
  EXPECT_TRUE(visible(err));
  EXPECT_FALSE(retry->isEnabled());
  EXPECT_TRUE(visible(more));
  EXPECT_FALSE(more->isEnabled());

  push(2, false);
  EXPECT_FALSE(visible(err));
  EXPECT_TRUE(visible(more));
  EXPECT_TRUE(more->isEnabled());
  EXPECT_TRUE(retry->isEnabled());

  // Page 0 stands for no further page, so the button goes.
  push(0, false);
  EXPECT_FALSE(visible(more));
}

TEST_F(PagedListTest, ButtonsAskTheStoreOnlyWhileOpen) {
  make();
  push(2, false, "Broken page");
  click(part<QPushButton>("retry"));
  click(part<QPushButton>("more"));
  EXPECT_EQ(refresh, 1);
  EXPECT_EQ(loadMore, 1);

  paged->Close();
  // The buttons are still there and enabled after Close; it is the closed flag tested in their
  // handlers that keeps the counts at 1.
  click(part<QPushButton>("retry"));
  click(part<QPushButton>("more"));
  EXPECT_EQ(refresh, 1);
  EXPECT_EQ(loadMore, 1);
}

TEST_F(PagedListTest, TheRootGoesWithTheListUnlessAdopted) {
  make();
  // The guarded pointer turns null when the widget is deleted, which a raw pointer could not show.
  QPointer<QWidget> alone(root);
  paged.reset();
  EXPECT_TRUE(alone.isNull());

  make();
  auto page = std::make_unique<QWidget>();
  // A parent is what counts as adoption: the page now owns the root and deletes it at the end of
  // the test.
  root->setParent(page.get());
  QPointer<QWidget> adopted(root);
  paged.reset();
  EXPECT_FALSE(adopted.isNull()) << "an adopted root belongs to its parent";
  // One for each of the two lists made here; the destructor unsubscribes whether or not the root
  // was adopted.
  EXPECT_EQ(store.unsubscribed, 2);
}

TEST_F(PagedListTest, DropsSnapshotsOnceItsWindowTookTheRootAlong) {
  make();
  auto page = std::make_unique<QWidget>();
  root->setParent(page.get());
  page.reset();  // the root and every part go
  push(2, false, "Broken page");  // would touch freed widgets without the check (asan)
  EXPECT_EQ(renders, 1);
  // The list outlived its root, so its destructor has to end the subscription without a root to
  // delete.
  paged.reset();
  EXPECT_EQ(store.unsubscribed, 1);
}

struct Item {
  int id;
  std::string text;
};
// Compares the text as well as the id, so an item that keeps its id but changes its text gets a
// new row.
bool sameItem(const Item& a, const Item& b) { return a.id == b.id && a.text == b.text; }

TEST(SameItemsTest, CountAndEveryPlace) {
  const std::vector<Item> ab = {{1, "a"}, {2, "b"}};
  EXPECT_TRUE(sameItems(ab, ab, sameItem));
  EXPECT_TRUE(sameItems(std::vector<Item>{}, std::vector<Item>{}, sameItem));
  EXPECT_FALSE(sameItems(ab, std::vector<Item>{{1, "a"}}, sameItem));
  EXPECT_FALSE(sameItems(ab, std::vector<Item>{{1, "a"}, {2, "B"}}, sameItem));
  EXPECT_FALSE(sameItems(ab, std::vector<Item>{{2, "b"}, {1, "a"}}, sameItem)) << "the order counts";
}

class KeptRowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    box = paddedColumn(&list);
    list.resize(200, 300);
    // Shown up front, since a child reports isVisible only when its parents are shown too.
    list.show();
  }
  void sync(const std::vector<Item>& items) {
    // Cleared at each call, so kept tells of the last sync only, whereas built adds up over the
    // whole test.
    kept.clear();
    rows.Sync(
        box, items,
        [this](const Item& it) {
          ++built;
          return new QLabel(QString::fromStdString(it.text));
        },
        [this](QWidget*, const Item& it) { kept.push_back(it.id); });
  }
  // The rows in the order of the column, as their texts.
  QStringList texts() {
    // Read from the layout and not from rows, so a row put in the wrong place of the column would
    // show.
    QStringList out;
    for (int i = 0; i < box->count(); ++i) out << qobject_cast<QLabel*>(box->itemAt(i)->widget())->text();
    return out;
  }
  QPointer<QWidget> row(size_t i) { return rows.Row(i); }

  QWidget list;
  QVBoxLayout* box = nullptr;
  KeptRows<Item> rows{sameItem};
  int built = 0;
  std::vector<int> kept;
};

TEST_F(KeptRowsTest, KeepsWhatIsUnchangedAtItsPlaceAndBuildsTheRest) {
  sync({{1, "a"}, {2, "b"}});
  EXPECT_EQ(built, 2);
  EXPECT_EQ(texts(), (QStringList{"a", "b"}));
  // Guarded pointers taken before the next sync tell a kept row (same widget) from a rebuilt one
  // (null).
  QPointer<QWidget> a = row(0), b = row(1);

  // A page appended: only its row is built.
  sync({{1, "a"}, {2, "b"}, {3, "c"}});
  EXPECT_EQ(built, 3);
  EXPECT_EQ(kept, (std::vector<int>{1, 2}));
  EXPECT_EQ(row(0), a);
  EXPECT_EQ(row(1), b);
  EXPECT_EQ(texts(), (QStringList{"a", "b", "c"}));
  ASSERT_EQ(rows.Size(), 3u);
  EXPECT_EQ(rows.Item(2).text, "c");

  // One item changed: its row is built again in its place, the old one goes.
  QPointer<QWidget> c = row(2);
  // Only place 1 differs, so built goes from 3 to 4 and the ids 1 and 3 are kept.
  sync({{1, "a"}, {2, "B"}, {3, "c"}});
  EXPECT_EQ(built, 4);
  EXPECT_EQ(kept, (std::vector<int>{1, 3}));
  EXPECT_TRUE(b.isNull());
  EXPECT_EQ(row(2), c);
  EXPECT_EQ(texts(), (QStringList{"a", "B", "c"}));

  // The list reset to fewer items: the rows past the end go.
  QPointer<QWidget> bb = row(1);
  // Place 0 holds another item, so its row is replaced, which makes the fifth one built; the rows
  // at places 1 and 2 are past the end and deleted.
  sync({{9, "z"}});
  EXPECT_EQ(built, 5);
  EXPECT_TRUE(kept.empty());
  EXPECT_TRUE(a.isNull());
  EXPECT_TRUE(bb.isNull());
  EXPECT_TRUE(c.isNull());
  EXPECT_EQ(texts(), QStringList{"z"});
  EXPECT_EQ(rows.Size(), 1u);

  sync({});
  EXPECT_EQ(box->count(), 0);
  EXPECT_EQ(rows.Size(), 0u);
}

// A new row shows at once; so one the screen hides straight away stays hidden once the event loop
// has run (a row the toolkit was left to show would come back then).
TEST_F(KeptRowsTest, NewRowsShowAtOnceAndStayAsTheScreenSetsThem) {
  sync({{1, "a"}, {2, "b"}, {3, "c"}});
  for (size_t i = 0; i < rows.Size(); ++i) EXPECT_TRUE(rows.Row(i)->isVisible()) << i;
  // Hides a row that the next sync keeps: keeping must not show it again, since only new rows are
  // shown.
  toggle(rows.Row(1), false);
  sync({{1, "a"}, {2, "b"}, {3, "c"}, {4, "d"}});
  toggle(rows.Row(3), false);
  // Gives any delayed showing of a child the chance to happen before the checks.
  QCoreApplication::processEvents();
  QCoreApplication::sendPostedEvents();
  EXPECT_TRUE(rows.Row(0)->isVisible());
  EXPECT_FALSE(rows.Row(1)->isVisible());
  EXPECT_TRUE(rows.Row(2)->isVisible());
  EXPECT_FALSE(rows.Row(3)->isVisible());
}

}  // namespace
}  // namespace tessolink::gui::screens
