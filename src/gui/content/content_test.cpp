#include "gui/content/content.h"

#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "gui/backend/demo.h"
#include "gui/model/store.h"
#include "gui/screens/testing.h"

// The state store meets the screen's model through the adapter.
template class tessolink::gui::content::ModelOf<tessolink::gui::model::Store>;

namespace tessolink::gui::content {
namespace {

using screens::testing::click;

// Counts the two requests and changes nothing else, so a click never alters the snapshot by
// itself. A test that wants the result of a fetch must push the next snapshot, which lets it check
// each stage separately.
class FakeModel : public screens::testing::FakeStore<ContentModel> {
 public:
  void LoadMoreContent() override { ++loadMore; }
  void RefreshContent() override { ++refresh; }

  int loadMore = 0, refresh = 0;
};

// The defaults form a complete row, so a test names only the fields it examines. The default
// attachment ends in .pdf and its extension outranks the file name's, so an icon test has to pass
// its own attachment. The default date and size give the second line "5 Mar 2026 · 1.2 MB".
proto::ContentItem item(int64_t id, std::string name, std::string attachment = "https://files.example/x.pdf",
                        std::string created = "2026-03-05T09:07:00Z", std::string size = "1.2 MB") {
  proto::ContentItem c;
  c.id = id;
  c.fileName = std::move(name);
  c.attachment = std::move(attachment);
  c.createdAt = std::move(created);
  c.fileSize = std::move(size);
  return c;
}

// Builds a snapshot around the Content list. As the tests below use the arguments, a missing list
// differs from an empty one, a nonzero third argument offers another page, the fourth marks a
// fetch in progress and the last is the error text.
const screens::testing::SnapshotOfList<proto::ContentItem> withItems{&model::Snapshot::Content};

TEST(SafeLinkTest, Table) {
  struct Case {
    std::string text;
    bool ok;
    // The link as the opener gets it (toEncoded), when the row pins it.
    std::string encoded = {};
  };
  // Rows without an encoded form check only whether the link is accepted. The refused rows cover
  // the scheme, a missing host, user information, control characters and illegal host characters
  // separately, so a loosened rule shows up as its own failing row.
  const std::vector<Case> cases = {
      {"https://files.example/docs/a.pdf", true, "https://files.example/docs/a.pdf"},
      {"  https://files.example/a.pdf \n", true},  // white space around is ignored
      {"HTTPS://Files.Example/a.pdf", true},       // scheme in capitals
      {"https://files.example:8443/a?x=1#top", true, "https://files.example:8443/a?x=1#top"},
      {"https://[2001:db8::1]/a", true},
      {"https://files.example/caf\u00e9.pdf", true, "https://files.example/caf%C3%A9.pdf"},  // beyond ASCII
      {"https://files.example/a@b.pdf", true},  // "@" in the path is no user information
      {"http://files.example/a.pdf", false},
      {"ftp://files.example/a.pdf", false},
      {"javascript:alert(1)", false},
      {"https:///a.pdf", false},  // no host
      {"https://:443/a.pdf", false},
      {"https:files.example/a.pdf", false},  // opaque
      {"https://user:pw@files.example/a.pdf", false},
      {"https://user@files.example/a.pdf", false},
      {"https://@files.example/a.pdf", false},  // empty user information
      {"https://files.exa\nmple/a.pdf", false},
      {"https://files.example/a\r.pdf", false},
      {"https://files.example/a\t.pdf", false},
      {"https://files.example/a\x7f.pdf", false},
      {"https://files.example/a\x01.pdf", false},
      {"https://files.example/Q3 report.pdf", true, "https://files.example/Q3%20report.pdf"},
      {"https://files example/a.pdf", false},  // but not in the host
      {"https://files.example: 80/a.pdf", false},
      {"https: //files.example/a.pdf", false},
      {"https://user name@files.example/a.pdf", false},
      // Every other character is allowed, and escaped in the link that is opened.
      {"https://files.example/a\"b.pdf", true, "https://files.example/a%22b.pdf"},
      {"https://files.example/a|b{c}^d.pdf", true, "https://files.example/a%7Cb%7Bc%7D%5Ed.pdf"},
      {"https://files.example/<a>\\b`c.pdf", true, "https://files.example/%3Ca%3E%5Cb%60c.pdf"},
      {"https://files.example/get?name=a|b&v={1}", true, "https://files.example/get?name=a%7Cb&v=%7B1%7D"},
      {"https://files.example/a.pdf#p|2", true, "https://files.example/a.pdf#p%7C2"},
      {"https://files.example/50%.pdf", true, "https://files.example/50%25.pdf"},  // a lone "%"
      {"https://files.example/%zz", true, "https://files.example/%25zz"},
      // Escapes already there stay as they are, also beside a lone "%".
      {"https://files.example/50%.pdf?q=%2F%7c", true, "https://files.example/50%25.pdf?q=%2F%7C"},
      {"https://files.example/a%2Fb.pdf", true, "https://files.example/a%2Fb.pdf"},
      // In the host those characters are no host.
      {"https://files.exa|mple/a.pdf", false},
      {"https://files.exa{mple}/a.pdf", false},
      {"https://files.example\\a.pdf", false},
      {"https://files.exa%mple/a.pdf", false},
      {"", false},
      {"   ", false},
      {"files.example/a.pdf", false},
  };
  for (const auto& c : cases) {
    auto u = SafeLink(c.text);
    EXPECT_EQ(u.has_value(), c.ok) << c.text;
    // The has_value check above does not stop the test, so u is tested again before it is
    // dereferenced. A wrongly refused link then fails one row and the loop goes on.
    if (u && !c.encoded.empty()) {
      // The encoded form is compared because QUrl's display form may decode escapes and would hide
      // the difference between "%25" and a bare "%". For example, "50%.pdf" must come out as
      // "50%25.pdf", while an existing "%2F" must not become "%252F".
      EXPECT_EQ(u->toEncoded().toStdString(), c.encoded) << c.text;
      // What is opened is a link a strict reader takes as it is.
      const QUrl again(QString::fromUtf8(u->toEncoded()), QUrl::StrictMode);
      EXPECT_TRUE(again.isValid()) << c.text;
      EXPECT_EQ(again, *u) << c.text;
    }
  }
  // Checks the parsed parts: scheme and host come back in lower case, the surrounding spaces are
  // gone and the port is kept as the number 8443.
  auto u = SafeLink(" HTTPS://Files.Example:8443/a.pdf?x=1 ");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme(), "https");
  EXPECT_EQ(u->host(), "files.example");
  EXPECT_EQ(u->port(), 8443);
  EXPECT_EQ(u->path(), "/a.pdf");
}

TEST(FileIconTest, Table) {
  struct Case {
    std::string attachment, name, want;
  };
  // The attachment's path is asked first and the name only when that path has no extension. So
  // ".MP4" in the link beats the name "notes", "/download" leaves the choice to "photo.JPG", and
  // ".zip" still wins over "report.pdf" although it only yields the plain "file". An extension
  // inside the query, as in "name=a.mp3", does not count.
  const std::vector<Case> cases = {
      {"https://f.example/v/clip.MP4", "notes", "fileVideo"},
      {"https://f.example/download", "photo.JPG", "fileImage"},
      {"https://f.example/download", "archive.zip", "file"},
      {"https://f.example/a.zip", "report.pdf", "file"},  // the link's extension wins
      {"https://f.example/get?name=a.mp3", "readme", "file"},
      {"", "Q3-report.PDF", "fileText"},
      {"", "notes.docx", "fileText"},
      {"", "data.csv", "fileText"},
      {"", "song.Ogg", "fileAudio"},
      {"", "pic.webp", "fileImage"},
      {"", "dir.v2/README", "file"},  // the dot lies before the last "/"
      {"", "noextension", "file"},
      {"not a url at all", "movie.mkv", "fileVideo"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fileIcon(c.attachment, c.name).toStdString(), c.want) << c.attachment << " " << c.name;
  }
  // "search" is not among the names fileIcon returns, yet it must have a drawing too. Making a
  // pixmap needs a running QGuiApplication.
  for (const char* name : {"file", "fileText", "fileImage", "fileAudio", "fileVideo", "search"}) {
    EXPECT_FALSE(fileQIcon(name).pixmap(24, 24).isNull()) << name;
  }
}

TEST(ContentTextTest, DatesAndSubLines) {
  EXPECT_EQ(shortDate("2026-03-05T09:07:00Z"), "5 Mar 2026");
  // In UTC this moment is already 04:30 on 6 March, so converting the zone would show the wrong
  // day. The next case errs the other way: 01:30 at +05:00 is still 5 March in UTC, but 6 March is
  // expected.
  EXPECT_EQ(shortDate(" 2026-03-05T23:30:00-05:00 "), "5 Mar 2026");  // in its own zone
  EXPECT_EQ(shortDate("2026-03-06T01:30:00+05:00"), "6 Mar 2026");
  EXPECT_EQ(shortDate("2026-12-31"), "31 Dec 2026");
  EXPECT_EQ(shortDate("March the fifth"), "March the fifth");
  // The cap of 32 includes the ellipsis and counts characters, not bytes: 31 digits plus "…" make
  // 32 characters, though 34 bytes in UTF-8.
  EXPECT_EQ(shortDate(std::string(40, '7')), std::string(31, '7') + "…");

  EXPECT_EQ(contentSub(item(1, "a", "", "2026-03-05T09:07:00Z", "1.2 MB")), "5 Mar 2026 · 1.2 MB");
  EXPECT_EQ(contentSub(item(1, "a", "", "", "")), "—");
  // Fields holding only white space count as empty, so neither a blank part nor a stray " · " is
  // shown. The size is capped at 32 characters like an unreadable date.
  EXPECT_EQ(contentSub(item(1, "a", "", "  ", "\t")), "—");
  EXPECT_EQ(contentSub(item(1, "a", "", "", "3 KB")), "3 KB");
  EXPECT_EQ(contentSub(item(1, "a", "", "2026-03-05", "")), "5 Mar 2026");
  EXPECT_EQ(contentSub(item(1, "a", "", "", std::string(50, '9'))), std::string(31, '9') + "…");
}

// The model is declared before the screen, so it is destroyed after it and is still alive when the
// screen goes. Keep that order, since the screen works on a reference to the model.
class ContentTest : public screens::testing::ScreenTest {
 protected:
  // Set model.current before calling this, because NewContent renders the current snapshot at
  // once. The opener records the URL first and reads openErr at the moment of the click, so a test
  // can switch to failure after the screen is built.
  void make() {
    screen = NewContent(model, [this](const QUrl& u) {
      opened.push_back(u);
      return openErr;
    });
    root = screen->Root();
    root->resize(400, 700);
    root->show();
  }
  // The rows that show now, top to bottom.
  QList<QWidget*> rows() {
    // Walks the layout instead of using findChildren, whose order follows the object tree and not
    // the position on screen. A row created late but inserted near the top would otherwise be
    // reported in the wrong place. Layout items that hold no widget give null and are skipped.
    QList<QWidget*> out;
    QLayout* box = part<QWidget>("list")->layout();
    for (int i = 0; i < box->count(); ++i) {
      QWidget* entry = box->itemAt(i)->widget();
      auto* r = entry ? entry->findChild<QWidget*>("contentRow") : nullptr;
      if (r && visible(r)) out.push_back(r);
    }
    return out;
  }
  QStringList titles() {
    QStringList t;
    for (auto* r : rows()) t << r->findChild<QLabel*>("title")->text();
    return t;
  }
  // Types through key events, so the filter runs as it does for a user, once for each changed
  // text. Clearing first keeps an earlier search from being extended.
  void search(const QString& text) {
    auto* s = part<QLineEdit>("search");
    s->clear();
    QTest::keyClicks(s, text);
  }

  FakeModel model;
  std::unique_ptr<Content> screen;
  std::vector<QUrl> opened;
  base::Error openErr;
};

TEST_F(ContentTest, States) {
  // No list yet and a fetch running: the card shows with only its state line. The error card and
  // message line exist but stay hidden.
  model.current = withItems(std::nullopt, false, 0, true);
  make();
  EXPECT_EQ(part<QLineEdit>("search")->placeholderText(), "Search");
  auto* state = part<QLabel>("state");
  EXPECT_TRUE(visible(part<QWidget>("card")));
  EXPECT_TRUE(visible(state));
  EXPECT_EQ(state->text(), kTextLoading);
  EXPECT_FALSE(visible(part<QWidget>("list")));
  EXPECT_FALSE(visible(part<QWidget>("errCard")));
  EXPECT_FALSE(visible(part<QLabel>("msg")));

  // A failed first page: only the error card.
  model.Push(withItems(std::nullopt, false, 0, false, "The VPN service took too long to answer."));
  EXPECT_FALSE(visible(part<QWidget>("card")));
  EXPECT_TRUE(visible(part<QWidget>("errCard")));
  EXPECT_EQ(part<QLabel>("errLabel")->text(), "The VPN service took too long to answer.");
  auto* retry = part<QPushButton>("retry");
  ASSERT_TRUE(retry->isEnabled());
  click(retry, Qt::LeftButton);
  EXPECT_EQ(model.refresh, 1);
  // While the retry is under way the old error is still in the snapshot, so the button must be
  // disabled by the loading flag and not by the error going away.
  model.Push(withItems(std::nullopt, false, 0, true, "The VPN service took too long to answer."));
  EXPECT_FALSE(retry->isEnabled());

  // An empty list that has arrived is not the same as no list: it gives the "No Content yet" text
  // instead of the loading text or the error card.
  model.Push(withItems(std::vector<proto::ContentItem>{}, true));
  EXPECT_TRUE(visible(part<QWidget>("card")));
  EXPECT_EQ(state->text(), kTextEmpty);
  EXPECT_FALSE(visible(part<QWidget>("errCard")));

  // A later page failed: the error card over the loaded rows.
  model.Push(withItems(std::vector{item(1, "a.pdf")}, true, 2, false, "Later page failed"));
  EXPECT_TRUE(visible(part<QWidget>("errCard")));
  EXPECT_TRUE(visible(part<QWidget>("card")));
  EXPECT_EQ(titles(), QStringList{"a.pdf"});
  EXPECT_FALSE(visible(state));
}

TEST_F(ContentTest, SearchIsTrimmedCaseInsensitiveAndKeepsOrder) {
  // The item without a name is shown as "—", so its row is still there to be seen and opened.
  model.current = withItems(
      std::vector{item(1, "Q3-report.pdf"), item(2, "photo.jpg"), item(3, "annual REPORT.docx"), item(4, "")}, true);
  make();
  EXPECT_EQ(titles(), (QStringList{"Q3-report.pdf", "photo.jpg", "annual REPORT.docx", "—"}));

  search("  REPORT ");
  EXPECT_EQ(titles(), (QStringList{"Q3-report.pdf", "annual REPORT.docx"}));
  EXPECT_FALSE(visible(part<QLabel>("state")));

  search("nothing like it");
  EXPECT_TRUE(titles().isEmpty());
  EXPECT_FALSE(visible(part<QWidget>("list")));
  EXPECT_TRUE(visible(part<QWidget>("card")));
  EXPECT_EQ(part<QLabel>("state")->text(), kTextNoMatch);

  // A new page while a search is typed: the new match shows in list order.
  search("report");
  auto s = model.current;
  // The list becomes ids 1, 5, 2, 3, 4. With "report" typed, 1, 5 and 3 match, so the new row must
  // land between two rows that already exist and not at the end.
  s.Content.Items->insert(s.Content.Items->begin() + 1, item(5, "report-draft.txt"));
  model.Push(s);
  EXPECT_EQ(titles(), (QStringList{"Q3-report.pdf", "report-draft.txt", "annual REPORT.docx"}));

  part<QLineEdit>("search")->clear();
  EXPECT_EQ(titles().size(), 5);
  // One separator fewer than rows shows.
  int seps = 0;
  for (auto* f : part<QWidget>("list")->findChildren<QWidget*>("separator")) seps += visible(f) ? 1 : 0;
  EXPECT_EQ(seps, 4);
}

// Rows that arrive while a search hides them stay hidden once the event loop has run (a row added
// to a shown list is otherwise shown by the toolkit later, whatever the search says).
TEST_F(ContentTest, RowsHiddenBySearchStayHiddenAfterTheEventLoop) {
  model.current = withItems(std::vector{item(1, "Q3-report.pdf"), item(2, "photo.jpg")}, true, 2);
  make();
  search("report");
  auto s = model.current;
  s.Content.Items->push_back(item(3, "holiday.png"));                         // a new page, appended
  s.Content.Items->insert(s.Content.Items->begin(), item(4, "report-v2.txt"));  // and one that moves the rest
  // The list is now ids 4, 1, 2, 3, of which 4 and 1 match. The titles are checked both before and
  // after the event loop runs, because a late show event would only spoil the second check.
  model.Push(s);
  EXPECT_EQ(titles(), (QStringList{"report-v2.txt", "Q3-report.pdf"}));
  QCoreApplication::processEvents();
  QCoreApplication::sendPostedEvents();
  EXPECT_EQ(titles(), (QStringList{"report-v2.txt", "Q3-report.pdf"}));
  int seps = 0;
  for (auto* f : part<QWidget>("list")->findChildren<QWidget*>("separator")) seps += visible(f) ? 1 : 0;
  EXPECT_EQ(seps, 1);
}

TEST_F(ContentTest, RowsShowCleanedNamesIconsAndSubLines) {
  model.current = withItems(
      std::vector{item(1, std::string(130, 'n') + ".pdf", "https://f.example/a.pdf", "2026-03-05T09:07:00Z", "2 MB"),
                  item(2, "clip\x1b[1m\u200b.mov", "https://f.example/get", "", ""),
                  item(3, "x", "https://f.example/a.pdf", "not a date", "")},
      true);
  make();
  auto r = rows();
  ASSERT_EQ(r.size(), 3);
  // Titles are capped at 120 characters including the ellipsis: 119 letters plus "…". The cut
  // removes the ".pdf" of the name, but the icon is unaffected because it comes from the
  // attachment.
  EXPECT_EQ(r[0]->findChild<QLabel*>("title")->text(), QString(119, 'n') + "…");
  EXPECT_EQ(r[0]->findChild<QLabel*>("sub")->text(), "5 Mar 2026 · 2 MB");
  EXPECT_EQ(r[0]->findChild<QLabel*>("icon")->property("fileIcon").toString(), "fileText");
  // Cleaning removes the whole terminal sequence, including its printable "[1m", and the
  // zero-width space. The link "/get" has no extension, so the icon falls back to the name's
  // ".mov".
  EXPECT_EQ(r[1]->findChild<QLabel*>("title")->text(), "clip.mov");
  EXPECT_EQ(r[1]->findChild<QLabel*>("sub")->text(), "—");
  EXPECT_EQ(r[1]->findChild<QLabel*>("icon")->property("fileIcon").toString(), "fileVideo");
  EXPECT_EQ(r[2]->findChild<QLabel*>("sub")->text(), "not a date");
  // Names, dates and errors come from outside the program. With QLabel's default format, text that
  // looks like HTML would be drawn as markup, so the check covers each label under the root.
  for (auto* l : root->findChildren<QLabel*>()) {
    EXPECT_EQ(l->textFormat(), Qt::PlainText) << l->objectName().toStdString();
  }
}

TEST_F(ContentTest, OpenHandsOnlyCleanLinksToTheOpener) {
  model.current = withItems(std::vector{item(1, "good.pdf", " HTTPS://files.example/good.pdf "),
                                        item(2, "plain.pdf", "http://files.example/plain.pdf"),
                                        item(3, "broken.pdf", "https://files.exa\nmple/b.pdf"),
                                        item(4, "50%.pdf", "https://files.example/50%.pdf?v={2}|x")},
                            true);
  make();
  auto r = rows();
  ASSERT_EQ(r.size(), 4);
  auto* msg = part<QLabel>("msg");

  // A refused link must not reach the opener at all; the empty list proves that the refusal comes
  // before the call, not from its result.
  click(r[1]->findChild<QPushButton*>("open"), Qt::LeftButton);
  EXPECT_TRUE(opened.empty());
  EXPECT_TRUE(visible(msg));
  EXPECT_EQ(msg->text(), kTextNotSecure);
  click(r[2]->findChild<QPushButton*>("open"), Qt::LeftButton);
  EXPECT_TRUE(opened.empty());
  EXPECT_EQ(msg->text(), kTextNotSecure);

  // A successful open also clears the message left by the refused one, and the opener gets the
  // trimmed link with its scheme in lower case.
  click(r[0]->findChild<QPushButton*>("open"), Qt::LeftButton);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], QUrl("https://files.example/good.pdf"));
  EXPECT_FALSE(visible(msg));
  EXPECT_TRUE(msg->text().isEmpty());

  // Ordinary characters of a file name open, escaped.
  click(r[3]->findChild<QPushButton*>("open"), Qt::LeftButton);
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(opened[1].toEncoded(), "https://files.example/50%25.pdf?v=%7B2%7D%7Cx");
  EXPECT_FALSE(visible(msg));
  // Drops this entry so that the count is back at one and the next open is again seen as two.
  opened.pop_back();

  // The opener records the URL before it returns the error, so the count still rises to two while
  // the screen shows the failure text.
  openErr = base::Sentinel("no browser");
  click(r[0]->findChild<QPushButton*>("open"), Qt::LeftButton);
  EXPECT_EQ(opened.size(), 2u);
  EXPECT_TRUE(visible(msg));
  EXPECT_EQ(msg->text(), kTextOpenFailed);

  // The message stays across snapshots until the next open.
  model.Push(model.current);
  EXPECT_EQ(msg->text(), kTextOpenFailed);

  // Closing leaves the widgets in place: the button can still be clicked, but the opener must not
  // be called again.
  screen->Close();
  click(r[0]->findChild<QPushButton*>("open"), Qt::LeftButton);
  EXPECT_EQ(opened.size(), 2u);
}

TEST_F(ContentTest, LoadMoreAndClose) {
  const std::vector items = {item(1, "a.pdf")};
  model.current = withItems(items, true, 0);
  make();
  auto* more = part<QPushButton>("more");
  EXPECT_FALSE(visible(more));
  // While a page is being fetched the button stays visible but disabled, which prevents a second
  // request for the same page.
  model.Push(withItems(items, true, 3, true));
  EXPECT_TRUE(visible(more));
  EXPECT_FALSE(more->isEnabled());
  model.Push(withItems(items, true, 3, false));
  ASSERT_TRUE(more->isEnabled());
  click(more, Qt::LeftButton);
  EXPECT_EQ(model.loadMore, 1);

  screen->Close();
  EXPECT_EQ(model.unsubscribed, 1);
  click(more, Qt::LeftButton);
  EXPECT_EQ(model.loadMore, 1);
  // Closing twice must unsubscribe only once, so the counter stays at one.
  screen->Close();
  EXPECT_EQ(model.unsubscribed, 1);
}

// The real store's poll loop over the demo backend: the first page arrives when the screen is the
// one shown, "Load more" appends the last page and the button goes.
TEST(ContentStoreTest, PagesFromTheStore) {
  auto store = model::New(backend::NewDemo({backend::WithSignedIn("demo", "vpn.example.com")}),
                          {model::WithPost([](std::function<void()> fn) {
                            // The store's loop runs on another thread while widgets may be touched
                            // only on the UI thread. The queued call moves each posted function to
                            // the thread of qApp, where it runs once the event loop turns, here
                            // inside qWaitFor.
                            QMetaObject::invokeMethod(qApp, std::move(fn), Qt::QueuedConnection);
                          })});
  ModelOf<model::Store> adapter(*store);
  auto screen = NewContent(adapter, [](const QUrl&) { return base::Error(); });
  QWidget* root = screen->Root();
  root->resize(400, 900);
  root->show();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The thread gets its own copy of the context, and the store is captured by reference, so the
  // store must outlive the join below.
  std::thread loop([&store, ctx = ctx] { store->Run(ctx); });
  // The screen's OnShown does nothing, so the store has to be told here which screen is showing
  // before it fetches the list.
  store->SetScreen(model::ScreenContent);

  auto* more = root->findChild<QPushButton*>("more");
  auto rowCount = [root] {
    int n = 0;
    for (auto* r : root->findChildren<QWidget*>("contentRow")) n += r->isVisibleTo(root) ? 1 : 0;
    return n;
  };
  // Waits for the button to be enabled too, since a click on a disabled button is ignored. EXPECT
  // is used and not ASSERT: an early return would destroy a thread that is still joinable, which
  // ends the whole process.
  EXPECT_TRUE(QTest::qWaitFor([&] { return rowCount() > 0 && more->isVisibleTo(root) && more->isEnabled(); }, 10000));
  const int first = rowCount();
  click(more);
  EXPECT_TRUE(QTest::qWaitFor([&] { return !more->isVisibleTo(root) && rowCount() > first; }, 10000));
  EXPECT_FALSE(root->findChild<QWidget*>("errCard")->isVisibleTo(root));

  // Cancel first, then join, or the join would wait for a loop that was never told to stop. Only
  // then is the screen closed, when the store's thread can post nothing more.
  cancel();
  loop.join();
  screen->Close();
}

}  // namespace
}  // namespace tessolink::gui::content
