#include "gui/window/window.h"

#include <QApplication>
#include <QClipboard>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>
#include <QWindow>
#include <algorithm>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "gui/guitest/cards.h"
#include "gui/theme/theme.h"

// Geometry in failure messages as x,y wxh rather than as bytes.
static void PrintTo(const QRect& r, std::ostream* os) {
  *os << r.x() << "," << r.y() << " " << r.width() << "x" << r.height();
}

namespace tessolink::gui::window {
namespace {

// Delivers the pending deleteLater requests of all objects. Asking for this event type explicitly
// matters, because processEvents can leave such requests waiting when no event loop is running.
void flushDeletes() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

// A changed size hint climbs one layout per turn of the event loop: run the turns it takes.
void settleLayouts() {
  for (int i = 0; i < 8; ++i) {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
  }
}

// A shown, active 480 x 820 window whose content holds an entry and a button, as a screen would.
class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    w_ = std::make_unique<Window>();
    auto* content = new QWidget();
    // The content paints a known opaque background, which the pixel comparisons of the capture
    // test rely on.
    content->setAutoFillBackground(true);
    QPalette pal = content->palette();
    pal.setColor(QPalette::Window, theme::ColorBackground);
    content->setPalette(pal);
    auto* box = new QVBoxLayout(content);
    below_ = new QLineEdit(content);
    belowButton_ = new QPushButton(QStringLiteral("Below"), content);
    QObject::connect(belowButton_, &QPushButton::clicked, [this] { ++belowClicks_; });
    box->addWidget(below_);
    box->addWidget(belowButton_);
    box->addStretch(1);
    // There was no content before, so nothing may be handed back.
    EXPECT_EQ(w_->SetContent(content), nullptr);
    // The fixed size is the basis of the coordinates expected in the tests below.
    w_->resize(480, 820);
    w_->show();
    w_->activateWindow();
    // Real key focus and window shortcuts need an active window, so a test stops here rather than
    // fail later in confusing ways.
    ASSERT_TRUE(QTest::qWaitForWindowActive(w_.get()));
  }
  void TearDown() override {
    // The window goes before the flush, so that whatever deletions its end leaves pending are
    // delivered within the same test.
    w_.reset();
    flushDeletes();
  }

  // A dialog with two entries in its content and a "Close" button.
  Dialog* twoEntryDialog(const QString& title = QStringLiteral("Device details")) {
    auto* content = new QWidget();
    auto* box = new QVBoxLayout(content);
    box->setContentsMargins(0, 0, 0, 0);
    // a_ and b_ refer to the dialog made last and dangle once that dialog is deleted; each call
    // replaces them.
    a_ = new QLineEdit(content);
    b_ = new QLineEdit(content);
    box->addWidget(a_);
    box->addWidget(b_);
    Dialog* d = w_->NewDialog(title, content, QStringLiteral("Close"));
    // Counts closes for the test. A later SetOnClosed replaces this callback and has to count for
    // itself.
    d->SetOnClosed([this] { ++closes_; });
    return d;
  }

  // Clicks at a point of the window the way a pointer would: the widget under it gets the event.
  void clickAt(QPoint p) { QTest::mouseClick(w_->windowHandle(), Qt::LeftButton, {}, p); }

  std::unique_ptr<Window> w_;
  QLineEdit* below_ = nullptr;
  QPushButton* belowButton_ = nullptr;
  QLineEdit* a_ = nullptr;
  QLineEdit* b_ = nullptr;
  // Clicks that got through to the content, which is how a test sees whether the veil let one
  // pass.
  int belowClicks_ = 0;
  int closes_ = 0;
};

TEST_F(WindowTest, DialogIsDrawnInsideTheWindow) {
  // Taken before any layer is up, as the reference for the dimming and for the restored picture.
  const QImage before = w_->Capture();
  Dialog* d = twoEntryDialog();
  EXPECT_TRUE(w_->Overlays().empty());
  d->Resize(QSize(440, 640));
  d->Show();

  EXPECT_EQ(d->parentWidget(), w_.get()) << "a layer of the window, not a window of its own";
  EXPECT_FALSE(d->isWindow());
  EXPECT_TRUE(d->isVisible());
  EXPECT_EQ(d->geometry(), w_->rect()) << "the dimming layer covers the whole canvas";
  EXPECT_EQ(d->CardSize(), QSize(440, 640));
  // (480 - 440) / 2 = 20 and (820 - 640) / 2 = 90.
  EXPECT_EQ(d->Card()->geometry(), QRect(20, 90, 440, 640)) << "centred";
  EXPECT_EQ(d->Title(), QStringLiteral("Device details"));
  ASSERT_NE(d->DismissButton(), nullptr);
  EXPECT_EQ(d->DismissButton()->text(), QStringLiteral("Close"));
  EXPECT_EQ(w_->Overlays(), std::vector<Overlay*>{d});
  EXPECT_EQ(w_->TopOverlay(), d);
  EXPECT_TRUE(w_->HasOverlay());

  // The capture shows the dimmed content around a white card.
  const QImage after = w_->Capture();
  ASSERT_EQ(after.size(), before.size());
  // The card starts at (20, 90), so (5, 5) lies on the veil. (30, 400) is 10 pixels inside the
  // card's left edge, within its 16 pixel margin, where no child widget paints over the surface
  // colour.
  const QPoint outside(5, 5), inCard(30, 400);
  const QColor was = before.pixelColor(outside), now = after.pixelColor(outside);
  EXPECT_LT(now.red() + now.green() + now.blue(), was.red() + was.green() + was.blue()) << "dimmed";
  EXPECT_EQ(after.pixelColor(inCard), theme::ColorSurface);
  // Makes sure the match above comes from the card and not from content of the same colour.
  EXPECT_NE(before.pixelColor(inCard), theme::ColorSurface);

  d->Hide();
  EXPECT_EQ(w_->Capture().pixelColor(outside), was) << "gone from the picture when hidden";
}

TEST_F(WindowTest, CardNeverSmallerThanItsContent) {
  auto* content = new QWidget();
  content->setMinimumSize(300, 200);
  Dialog* d = w_->NewDialog(QStringLiteral("Big"), content, QStringLiteral("Close"));
  // Both sides are below what the content needs, so the minimum has to win in each direction.
  d->Resize(QSize(100, 0));
  d->Show();
  // 32 is the dialog's margin of 16 on both sides. The height is only bounded from below because
  // the title and the button row add to it.
  EXPECT_GE(d->CardSize().width(), 300 + 32);
  EXPECT_GE(d->CardSize().height(), 200 + 32);
  // Holds because the wanted size is smaller than the minimum in both directions; a wider wish
  // would make the two differ.
  EXPECT_EQ(d->CardSize(), d->MinSize());

  // The card stays centred when the window changes size.
  w_->resize(600, 700);
  // Lets pending resize and layout events run before the geometry is read.
  QApplication::processEvents();
  EXPECT_EQ(d->geometry(), w_->rect());
  EXPECT_EQ(d->Card()->geometry().center().x(), w_->rect().center().x());
  EXPECT_EQ(d->Card()->geometry().center().y(), w_->rect().center().y());
}

TEST_F(WindowTest, ConfirmGetsHeightForItsWrappedMessage) {
  // Six repetitions are far too long for one line at a width of 360.
  const QString text = QStringLiteral("Are you sure you want to SignOut? ").repeated(6);
  ConfirmDialog* c = w_->NewConfirm(QStringLiteral("SignOut confirmation"), text, QStringLiteral("OK"),
                                    QStringLiteral("Cancel"), [](bool) {});
  c->Resize(QSize(360, 0));  // "its own minimum height"
  c->Show();
  QApplication::processEvents();
  EXPECT_EQ(c->CardSize().width(), 360);
  auto* message = c->Card()->findChild<QLabel*>();
  ASSERT_NE(message, nullptr);
  QLabel* shown = nullptr;
  // The title is a QLabel as well, so the message label is picked out by its text.
  for (QLabel* l : c->Card()->findChildren<QLabel*>()) {
    if (l->text() == text) {
      shown = l;
    }
  }
  ASSERT_NE(shown, nullptr);
  EXPECT_EQ(shown->textFormat(), Qt::PlainText);
  EXPECT_GE(shown->height(), shown->heightForWidth(shown->width())) << "every wrapped line fits";
  // More than two line heights can only come from wrapping, as the text contains no line breaks.
  EXPECT_GT(shown->height(), 2 * shown->fontMetrics().height()) << "it did wrap";
  EXPECT_EQ(c->Message(), text);
  EXPECT_EQ(c->ConfirmButton()->text(), QStringLiteral("OK"));
  EXPECT_EQ(c->DismissButton()->text(), QStringLiteral("Cancel"));
}

// A card follows the text of its content: set before the first Show (the card was made while the
// label was still empty), changed while shown with nobody resizing, and shortened again. Each
// time the wrapped label gets the height its text needs, no more, and the card stays inside the
// window, at both window sizes.
TEST_F(WindowTest, CardFollowsItsTextWhenShownAndWhenItChanges) {
  const QString twoLines = QStringLiteral("The VPN service is not running. Start it with: sudo systemctl start tessolinkd");
  const QString fourLines = (twoLines + QLatin1Char(' ')).repeated(2).trimmed();
  struct Kind {
    const char* name;
    std::function<Overlay*(QWidget* content)> make;
  };
  const std::vector<Kind> kinds = {
      {"pop-up", [this](QWidget* c) -> Overlay* { return w_->NewPopUp(c); }},
      {"dialog", [this](QWidget* c) -> Overlay* { return w_->NewDialog(QStringLiteral("Status"), c, QStringLiteral("Close")); }},
  };
  for (const QSize size : {QSize(480, 820), QSize(400, 640)}) {
    for (const Kind& kind : kinds) {
      SCOPED_TRACE(std::string(kind.name) + " " + std::to_string(size.width()) + "x" + std::to_string(size.height()));
      w_->resize(size);
      QApplication::processEvents();
      auto* content = new QWidget();
      auto* box = new QVBoxLayout(content);
      box->setContentsMargins(0, 0, 0, 0);
      auto* label = new QLabel(content);
      label->setWordWrap(true);
      box->addWidget(label);
      box->addWidget(new QPushButton(QStringLiteral("Retry"), content));
      Overlay* o = kind.make(content);
      const int width = std::min(380, size.width() - 32);
      auto check = [&](const char* when) {
        SCOPED_TRACE(when);
        EXPECT_EQ(o->CardSize().width(), width);
        EXPECT_TRUE(w_->rect().contains(o->Card()->geometry())) << "the card fits in the window";
        EXPECT_GE(label->height(), label->heightForWidth(label->width())) << "every wrapped line shows";
        EXPECT_LE(label->height(), label->heightForWidth(label->width()) + 1) << "no room kept from another text";
        EXPECT_EQ(o->CardSize(), QSize(width, o->MinSize().height()));
      };

      label->setText(twoLines);
      o->Resize(QSize(width, 0));
      o->Show();
      ASSERT_GE(label->heightForWidth(label->width()), 2 * label->fontMetrics().height()) << "it wraps";
      check("first shown");
      const int two = o->CardSize().height();

      label->setText(fourLines);
      settleLayouts();
      check("longer while shown");
      EXPECT_GT(o->CardSize().height(), two);

      label->setText(QStringLiteral("Down"));
      settleLayouts();
      check("shorter while shown");
      EXPECT_LT(o->CardSize().height(), two);

      o->Hide();
      label->setText(twoLines);
      o->Show();
      check("shown again");
      EXPECT_EQ(o->CardSize().height(), two);
      o->Hide();
      flushDeletes();
    }
  }
}

// Counts the events by which the widgets of one window are laid out, sized or moved again. While
// nothing changes there must be none: a card that kept measuring and placing itself anew would
// keep the program busy with nothing to show for it.
class LayoutEvents : public QObject {
 public:
  explicit LayoutEvents(const QWidget* window) : window_(window) { qApp->installEventFilter(this); }
  ~LayoutEvents() override { qApp->removeEventFilter(this); }
  int Count() const { return count_; }

 protected:
  bool eventFilter(QObject* o, QEvent* e) override {
    const QEvent::Type t = e->type();
    if ((t == QEvent::LayoutRequest || t == QEvent::Resize || t == QEvent::Move) && o->isWidgetType()) {
      const auto* w = static_cast<const QWidget*>(o);
      if (w == window_ || window_->isAncestorOf(w)) {
        ++count_;
      }
    }
    return false;
  }

 private:
  const QWidget* window_;
  int count_ = 0;
};

// Open cards follow the window's size. Opened in a large window (and, without a window manager,
// in one below the program's minimum), then the window taken to its minimum 400 x 640 and back,
// below the minimum and up again: after each resize every card has the geometry that the same
// card opened at that size gets, lies inside the window with the margins, and shows every line of
// its wrapped text; at the size it opened at it is as it was. Once settled, nothing moves.
TEST_F(WindowTest, OpenCardsFollowTheWindowSize) {
  const QString text =
      QStringLiteral("The VPN service is not running. Start it with: sudo systemctl start tessolinkd. ").repeated(3).trimmed();
  using Made = std::pair<Overlay*, QLabel*>;  // the card and its wrapped text
  struct Kind {
    const char* name;
    QSize wanted;
    std::function<Made()> make;
  };
  const std::vector<Kind> kinds = {
      {"dialog", QSize(440, 640),
       [&] {
         auto* content = new QWidget();
         content->setMinimumSize(200, 200);
         auto* box = new QVBoxLayout(content);
         box->setContentsMargins(0, 0, 0, 0);
         auto* label = new QLabel(text, content);
         label->setWordWrap(true);
         box->addWidget(label);
         box->addStretch(1);
         return Made{w_->NewDialog(QStringLiteral("Notification"), content, QStringLiteral("Close")), label};
       }},
      {"confirmation", QSize(360, 0),
       [&] {
         ConfirmDialog* c = w_->NewConfirm(QStringLiteral("SignOut confirmation"), text, QStringLiteral("OK"),
                                           QStringLiteral("Cancel"), [](bool) {});
         QLabel* message = nullptr;
         for (QLabel* l : c->Card()->findChildren<QLabel*>()) {
           if (l->text() == text) message = l;
         }
         return Made{c, message};
       }},
      {"pop-up", QSize(380, 0),
       [&] {
         auto* content = new QWidget();
         auto* box = new QVBoxLayout(content);
         box->setContentsMargins(0, 0, 0, 0);
         auto* label = new QLabel(text, content);
         label->setWordWrap(true);
         box->addWidget(label);
         box->addWidget(new QPushButton(QStringLiteral("Retry"), content));
         return Made{w_->NewPopUp(content), label};
       }},
  };
  auto name = [](QSize s) { return std::to_string(s.width()) + "x" + std::to_string(s.height()); };

  for (const QSize opened : {QSize(1200, 1000), QSize(300, 500)}) {
    SCOPED_TRACE("opened at " + name(opened));
    w_->resize(opened);
    QApplication::processEvents();
    std::vector<Made> cards;
    std::vector<QRect> atOpening;
    for (const Kind& kind : kinds) {
      Made made = kind.make();
      ASSERT_NE(made.second, nullptr) << kind.name;
      made.first->Resize(kind.wanted);
      made.first->Show();
      cards.push_back(made);
    }
    settleLayouts();
    for (const Made& made : cards) atOpening.push_back(made.first->Card()->geometry());

    for (const QSize size : {QSize(400, 640), opened, QSize(300, 500), QSize(480, 820), opened}) {
      SCOPED_TRACE("window " + name(size));
      w_->resize(size);
      QApplication::processEvents();
      ASSERT_EQ(w_->size(), size);
      // What each card gets when it opens at this size.
      std::vector<QRect> fresh;
      for (const Kind& kind : kinds) {
        Made twin = kind.make();
        twin.first->Resize(guitest::RuleSize(size, kind.wanted));
        twin.first->Show();
        settleLayouts();
        fresh.push_back(twin.first->Card()->geometry());
        twin.first->Hide();
        delete twin.first;
      }
      auto check = [&](const char* when) {
        SCOPED_TRACE(when);
        for (std::size_t i = 0; i < kinds.size(); ++i) {
          SCOPED_TRACE(kinds[i].name);
          Overlay* o = cards[i].first;
          QLabel* label = cards[i].second;
          const QRect card = o->Card()->geometry();
          EXPECT_EQ(o->geometry(), w_->rect()) << "the dimming layer covers the window";
          EXPECT_EQ(card.width(), guitest::RuleSize(size, kinds[i].wanted).width());
          EXPECT_EQ(card, fresh[i]) << "as if it had opened at this size";
          EXPECT_TRUE(guitest::CardFits(w_.get(), o->Card())) << "inside the window with the margins, texts whole";
          if (size == opened) {
            EXPECT_EQ(card, atOpening[i]) << "as it opened";
          }
          EXPECT_TRUE(label->isVisibleTo(o->Card())) << "its wrapped text is among them";
        }
      };
      check("resized");
      settleLayouts();
      check("settled");

      LayoutEvents events(w_.get());
      for (int i = 0; i < 8; ++i) QApplication::processEvents();
      QTest::qWait(50);
      EXPECT_EQ(events.Count(), 0) << "nothing is laid out again while idle";
    }
    for (Made& made : cards) {
      made.first->Hide();
      delete made.first;
    }
  }
}

// A layer shown before its window is: placed again once the window shows and lays it out.
TEST(WindowNotShownYet, CardPlacedWhenTheWindowShows) {
  Window w;
  w.resize(400, 640);
  auto* label = new QLabel(QStringLiteral("The VPN service is not running. Start it with: sudo systemctl start tessolinkd"));
  label->setWordWrap(true);
  PopUp* o = w.NewPopUp(label);
  o->Resize(QSize(300, 0));
  o->Show();
  w.show();
  settleLayouts();
  EXPECT_EQ(o->CardSize().width(), 300);
  EXPECT_TRUE(w.rect().contains(o->Card()->geometry()));
  ASSERT_GE(label->heightForWidth(label->width()), 2 * label->fontMetrics().height());
  EXPECT_GE(label->height(), label->heightForWidth(label->width()));
}

TEST_F(WindowTest, DismissButtonAndEscapeCloseOnce) {
  struct Way {
    const char* name;
    std::function<void(Dialog*)> close;
  };
  // The lambdas that use a_ capture the fixture, so they read the entry of the dialog made in the
  // current round, not of the first one.
  const std::vector<Way> ways = {
      {"button", [](Dialog* d) { QTest::mouseClick(d->DismissButton(), Qt::LeftButton); }},
      {"escape in an entry", [this](Dialog*) { QTest::keyClick(a_, Qt::Key_Escape); }},
      {"escape on the card", [](Dialog* d) { QTest::keyClick(d->Card(), Qt::Key_Escape); }},
      {"escape, nothing focused",
       [this](Dialog*) {
         // With the focus cleared, Escape goes to the window and takes the route through
         // Window::keyPressEvent instead of the layer's own handler.
         w_->ClearFocus();
         QTest::keyClick(w_.get(), Qt::Key_Escape);
       }},
      {"Hide", [](Dialog* d) { d->Hide(); }},
  };
  for (const Way& way : ways) {
    closes_ = 0;
    // The QPointer turns null on deletion, which lets the loop tell a closed dialog from a deleted
    // one.
    QPointer<Dialog> d = twoEntryDialog();
    d->Show();
    a_->setFocus();
    way.close(d);
    EXPECT_EQ(closes_, 1) << way.name;
    ASSERT_NE(d, nullptr) << way.name << ": deleted only at the next turn of the loop";
    EXPECT_FALSE(d->IsShown()) << way.name;
    EXPECT_FALSE(w_->HasOverlay()) << way.name;
    // A repeated Hide must return early, and Escape with an empty stack must find no layer to
    // answer.
    d->Hide();
    QTest::keyClick(w_.get(), Qt::Key_Escape);
    EXPECT_EQ(closes_, 1) << way.name << ": a second close reports nothing";
    flushDeletes();
    EXPECT_EQ(d, nullptr) << way.name << ": one-shot dialogs go once closed";
  }
}

TEST_F(WindowTest, EscapeLeavesDialogsWithoutDismissAndPopUps) {
  auto* content = new QPushButton(QStringLiteral("Ok"));
  // No dismiss text is passed, so there is no button and Escape has nothing to trigger.
  Dialog* d = w_->NewDialog(QStringLiteral("Privacy Information"), content);
  d->SetOnClosed([this] { ++closes_; });
  EXPECT_EQ(d->DismissButton(), nullptr);
  d->Show();
  content->setFocus();
  QTest::keyClick(content, Qt::Key_Escape);
  EXPECT_TRUE(d->IsShown());
  EXPECT_EQ(closes_, 0);
  // Only the explicit Hide closes it, and that does report the close.
  d->Hide();
  EXPECT_EQ(closes_, 1);

  auto* retry = new QPushButton(QStringLiteral("Retry"));
  PopUp* p = w_->NewPopUp(retry);
  p->Resize(QSize(380, 0));
  p->Show();
  retry->setFocus();
  // The two key presses take different routes: the first climbs from the button to the layer, the
  // second goes to the window, which forwards it to the top layer.
  QTest::keyClick(retry, Qt::Key_Escape);
  QTest::keyClick(w_.get(), Qt::Key_Escape);
  EXPECT_TRUE(p->IsShown());
  EXPECT_EQ(p->CardSize().width(), 380);
  // A wanted height of 0 loses to the minimum height at the wanted width, which is the height
  // MinSize reports.
  EXPECT_EQ(p->CardSize().height(), p->MinSize().height());
  p->Hide();
  EXPECT_FALSE(w_->HasOverlay());
  // A pop-up schedules no deletion of its own, so p is still valid after the flush.
  flushDeletes();
  EXPECT_FALSE(p->IsShown()) << "pop-ups live on for the next Show";
  p->Show();
  EXPECT_EQ(w_->TopOverlay(), p);
}

TEST_F(WindowTest, ConfirmAnswersOnce) {
  struct Way {
    const char* name;
    std::function<void(ConfirmDialog*)> answer;
    bool want;
  };
  const std::vector<Way> ways = {
      {"confirm", [](ConfirmDialog* c) { QTest::mouseClick(c->ConfirmButton(), Qt::LeftButton); }, true},
      {"dismiss", [](ConfirmDialog* c) { QTest::mouseClick(c->DismissButton(), Qt::LeftButton); }, false},
      {"escape", [](ConfirmDialog* c) { QTest::keyClick(c->ConfirmButton(), Qt::Key_Escape); }, false},
      {"Hide", [](ConfirmDialog* c) { c->Hide(); }, false},
  };
  for (const Way& way : ways) {
    // The callback refers to this local vector, so the dialog has to be gone before the round
    // ends; the flush below sees to that.
    std::vector<bool> answers;
    QPointer<ConfirmDialog> c =
        w_->NewConfirm(QStringLiteral("SignOut confirmation"), QStringLiteral("Are you sure you want to SignOut?"),
                       QStringLiteral("OK"), QStringLiteral("Cancel"), [&](bool yes) { answers.push_back(yes); });
    c->Show();
    c->ConfirmButton()->setFocus();
    way.answer(c);
    // A stop is needed here, since answers[0] is read next.
    ASSERT_EQ(answers.size(), 1u) << way.name;
    EXPECT_EQ(answers[0], way.want) << way.name;
    // The dialog has left the stack already, so this must not report a second answer.
    c->Hide();
    QTest::mouseClick(c->ConfirmButton(), Qt::LeftButton);  // a hidden button cannot answer twice
    EXPECT_EQ(answers.size(), 1u) << way.name;
    flushDeletes();
    EXPECT_EQ(c, nullptr) << way.name;
  }
}

TEST_F(WindowTest, FocusStaysInsideTheCard) {
  below_->setFocus();
  ASSERT_EQ(w_->Focused(), below_);
  Dialog* d = twoEntryDialog();
  d->Show();
  EXPECT_EQ(w_->Focused(), d->Card()) << "the card takes the focus away from the content";

  // Tab and Shift+Tab cycle through the card: a, b, Close, a, ...
  std::vector<QWidget*> seen;
  // Four presses for three Tab stops, so the last one shows the wrap back to the first entry.
  for (int i = 0; i < 4; ++i) {
    // Each key goes to whatever holds the focus now, which is the card itself for the first press.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    seen.push_back(w_->Focused());
  }
  EXPECT_EQ(seen, (std::vector<QWidget*>{a_, b_, d->DismissButton(), a_}));
  QTest::keyClick(a_, Qt::Key_Backtab);
  EXPECT_EQ(w_->Focused(), d->DismissButton());

  // Nothing below can take the focus while the card is up.
  b_->setFocus();
  // setFocus does move the focus for a moment; the window's focus watch then returns it to b_, the
  // last widget focused inside the card.
  below_->setFocus();
  EXPECT_EQ(w_->Focused(), b_);
  // Focus takes another way: it asks Reachable first and so never moves the focus at all.
  w_->Focus(below_);
  EXPECT_EQ(w_->Focused(), b_);
  EXPECT_FALSE(w_->Reachable(below_));
  EXPECT_TRUE(w_->Reachable(b_));

  // Closing gives the focus back to where it was.
  d->Hide();
  // below_ held the focus when Show ran, and it is visible, enabled and no longer covered.
  EXPECT_EQ(w_->Focused(), below_);
  EXPECT_TRUE(w_->Reachable(below_));
  w_->ClearFocus();
  EXPECT_EQ(w_->Focused(), nullptr);
}

// A widget that loses the focus by being disabled or hidden hands it to nothing that acts on a key:
// the next widget of the chain (here the button below the entry, a dialog's Close button) must
// not take it, or the user's next Space would press it. Tab still walks the chain afterwards.
TEST_F(WindowTest, FocusOfADisabledOrHiddenWidgetGoesToNothingThatActs) {
  struct Way {
    const char* name;
    std::function<void(QWidget*)> lose;
    std::function<void(QWidget*)> undo;
  };
  const std::vector<Way> ways = {
      {"disabled", [](QWidget* w) { w->setEnabled(false); }, [](QWidget* w) { w->setEnabled(true); }},
      {"hidden", [](QWidget* w) { w->hide(); }, [](QWidget* w) { w->show(); }},
      {"parent hidden", [](QWidget* w) { w->parentWidget()->hide(); }, [](QWidget* w) { w->parentWidget()->show(); }},
  };
  QWindow* keys = w_->windowHandle();
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    // In the window's content.
    auto* holder = new QWidget(w_->Content());
    auto* box = new QHBoxLayout(holder);
    auto* entry = new QLineEdit(holder);
    box->addWidget(entry);
    w_->Content()->layout()->addWidget(holder);
    holder->show();
    QWidget::setTabOrder(entry, belowButton_);  // the button comes next in the chain
    w_->Focus(entry);
    ASSERT_EQ(w_->Focused(), entry);
    way.lose(entry);
    EXPECT_EQ(w_->Focused(), nullptr);
    for (Qt::Key k : {Qt::Key_Space, Qt::Key_Return, Qt::Key_Enter}) QTest::keyClick(keys, k);
    EXPECT_EQ(belowClicks_, 0);
    way.undo(entry);
    QTest::keyClick(keys, Qt::Key_Tab);
    EXPECT_NE(w_->Focused(), nullptr) << "Tab starts the chain again";
    delete holder;

    // Inside a dialog: the card keeps the focus, so Escape still answers and Space presses nothing.
    // A key sent to the window's handle is delivered at once, and the delivery runs the posted
    // events: the dialog that Escape closed may be gone when the key click returns.
    QPointer<Dialog> d = twoEntryDialog();
    d->Show();
    a_->setFocus();
    ASSERT_EQ(w_->Focused(), a_);
    way.lose(a_);  // "parent hidden": the dialog's content, b_ with it; Close stays
    EXPECT_EQ(w_->Focused(), d->Card());
    for (Qt::Key k : {Qt::Key_Space, Qt::Key_Return, Qt::Key_Enter}) QTest::keyClick(keys, k);
    ASSERT_FALSE(d.isNull()) << "a key closed the dialog";
    EXPECT_TRUE(d->IsShown());
    EXPECT_EQ(closes_, 0);
    QTest::keyClick(keys, Qt::Key_Tab);
    EXPECT_TRUE(d->Card()->isAncestorOf(w_->Focused())) << "Tab walks the card";
    QTest::keyClick(keys, Qt::Key_Escape);
    EXPECT_TRUE(d.isNull() || !d->IsShown());
    EXPECT_EQ(closes_, 1);
    closes_ = 0;
    flushDeletes();
  }
}

TEST_F(WindowTest, FocusNotRestoredToHiddenWidget) {
  below_->setFocus();
  Dialog* d = twoEntryDialog();
  d->Show();
  a_->setFocus();
  below_->hide();  // the view changed under the dialog
  d->Hide();
  // The remembered widget is hidden and no other layer is up, so Hide just clears the focus from
  // a_.
  EXPECT_EQ(w_->Focused(), nullptr);
}

TEST_F(WindowTest, PointerDoesNotReachTheContent) {
  // Mapped to window coordinates, since clickAt aims at the window and lets Qt find the widget
  // under the point.
  const QPoint onButton = belowButton_->mapTo(w_.get(), belowButton_->rect().center());
  clickAt(onButton);
  ASSERT_EQ(belowClicks_, 1) << "the click reaches the content without an overlay";
  PopUp* p = w_->NewPopUp(new QLabel(QStringLiteral("The service is unreachable")));
  p->Resize(QSize(200, 0));
  p->Show();
  // The point must lie on the veil; if the card covered it, the next click would prove nothing
  // about the dimming layer.
  ASSERT_FALSE(p->Card()->geometry().contains(onButton));
  clickAt(onButton);
  EXPECT_EQ(belowClicks_, 1);
  EXPECT_TRUE(p->IsShown()) << "a tap outside does not close a pop-up";
  p->Hide();
  // The same click works again after Hide, so it was the layer that held it back.
  clickAt(onButton);
  EXPECT_EQ(belowClicks_, 2);
}

TEST_F(WindowTest, StackingOrder) {
  Dialog* first = twoEntryDialog(QStringLiteral("first"));
  first->Resize(QSize(400, 400));
  auto* okButton = new QPushButton(QStringLiteral("Ok"));
  int oks = 0;
  QObject::connect(okButton, &QPushButton::clicked, [&] { ++oks; });
  Dialog* second = w_->NewDialog(QStringLiteral("second"), okButton, QStringLiteral("Close"));
  // The second dialog is closed and shown again below, which a one-shot dialog would not survive
  // once deletions are delivered.
  second->SetReusable(true);
  second->Resize(QSize(200, 100));

  first->Show();
  second->Show();
  EXPECT_EQ(w_->Overlays(), (std::vector<Overlay*>{first, second}));
  EXPECT_EQ(w_->TopOverlay(), second);
  // The top one is drawn and hit above the other.
  const QPoint centre = w_->rect().center();
  // isAncestorOf does not count the card itself, so a hit on its bare surface needs the second
  // test.
  EXPECT_TRUE(second->Card()->isAncestorOf(w_->childAt(centre)) || w_->childAt(centre) == second->Card());
  // Only what lies in the top card is reachable; the lower dialog's entries are not.
  EXPECT_FALSE(w_->Reachable(a_));
  // The first card is 400 by 400 and so starts at (40, 210). The point (45, 215) lies in it but
  // outside the much smaller second card.
  const QPoint firstCorner = first->Card()->geometry().topLeft() + QPoint(5, 5);
  EXPECT_EQ(w_->childAt(firstCorner), second) << "the top layer's veil covers the lower card";

  // Escape answers the top one only.
  QTest::keyClick(okButton, Qt::Key_Escape);
  EXPECT_EQ(w_->Overlays(), std::vector<Overlay*>{first});
  EXPECT_TRUE(first->IsShown());
  // Only the first dialog counts its closes, so a zero shows that Escape did not reach it.
  EXPECT_EQ(closes_, 0);

  // Showing again puts it on top; showing the one up already changes nothing.
  second->Show();
  // first is up already, so its Show returns early and does not move it above second.
  first->Show();
  EXPECT_EQ(w_->Overlays(), (std::vector<Overlay*>{first, second}));
  // Hiding a layer from the middle or bottom of the stack leaves the ones above it in place.
  first->Hide();
  EXPECT_EQ(w_->Overlays(), std::vector<Overlay*>{second});
  EXPECT_EQ(closes_, 1);
  EXPECT_TRUE(w_->Reachable(okButton));
  clickAt(okButton->mapTo(w_.get(), okButton->rect().center()));
  EXPECT_EQ(oks, 1);
  second->Hide();
  flushDeletes();
  second->Show();  // reusable: still there
  EXPECT_EQ(w_->TopOverlay(), second);
}

TEST_F(WindowTest, ClosingOneDialogCanOpenAnother) {
  Dialog* first = twoEntryDialog();
  QPointer<Dialog> next;
  // Replaces the counting callback of twoEntryDialog, hence the increment here.
  first->SetOnClosed([&] {
    ++closes_;
    next = w_->NewDialog(QStringLiteral("next"), new QLabel(QStringLiteral("x")), QStringLiteral("Close"));
    // This runs inside the Hide of first, which has already left the stack, so next ends up as the
    // only entry.
    next->Show();
  });
  first->Show();
  QTest::mouseClick(first->DismissButton(), Qt::LeftButton);
  EXPECT_EQ(closes_, 1);
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(w_->Overlays(), std::vector<Overlay*>{next.data()});
  EXPECT_TRUE(w_->Reachable(next->DismissButton()));
}

TEST_F(WindowTest, ShortcutsIgnoredWhileCovered) {
  int tabs = 0, always = 0;
  const ShortcutId id = w_->AddShortcut(QKeySequence(Qt::CTRL | Qt::Key_2), [&] { ++tabs; });
  // The Run variant shows that the block depends on the shortcut's own setting and not on the
  // overlay alone.
  w_->AddShortcut(QKeySequence(Qt::CTRL | Qt::Key_9), [&] { ++always; }, WhenCovered::Run);

  // The key goes to the entry, yet the shortcut acts, because its context is the whole window.
  QTest::keyClick(below_, Qt::Key_2, Qt::ControlModifier);
  EXPECT_EQ(tabs, 1) << "a real key press reaches the shortcut";
  EXPECT_TRUE(w_->TriggerShortcut(QKeySequence(Qt::CTRL | Qt::Key_2)));
  EXPECT_EQ(tabs, 2);

  Dialog* d = twoEntryDialog();
  d->Show();
  a_->setFocus();
  QTest::keyClick(a_, Qt::Key_2, Qt::ControlModifier);
  // The binding is found but blocked, which counts as not acted.
  EXPECT_FALSE(w_->TriggerShortcut(QKeySequence(Qt::CTRL | Qt::Key_2)));
  EXPECT_EQ(tabs, 2) << "nothing acts under a dialog";
  QTest::keyClick(a_, Qt::Key_9, Qt::ControlModifier);
  EXPECT_EQ(always, 1);
  d->Hide();

  // A pop-up has no buttons or title, but it is on the same stack and blocks in the same way.
  PopUp* p = w_->NewPopUp(new QLabel(QStringLiteral("unreachable")));
  p->Show();
  QTest::keyClick(w_.get(), Qt::Key_2, Qt::ControlModifier);
  EXPECT_EQ(tabs, 2) << "nor under a pop-up";
  p->Hide();
  QTest::keyClick(below_, Qt::Key_2, Qt::ControlModifier);
  EXPECT_EQ(tabs, 3);

  w_->RemoveShortcut(id);
  QTest::keyClick(below_, Qt::Key_2, Qt::ControlModifier);
  // With the record removed no binding matches, so the answer is false even with no overlay up.
  EXPECT_FALSE(w_->TriggerShortcut(QKeySequence(Qt::CTRL | Qt::Key_2)));
  EXPECT_EQ(tabs, 3);
  w_->RemoveShortcut(id);  // twice: nothing
}

TEST_F(WindowTest, ShortcutMayRemoveItself) {
  int runs = 0;
  // Declared ahead and captured by reference, because the id is known only after AddShortcut has
  // returned, while the lambda needs it later.
  ShortcutId id = 0;
  id = w_->AddShortcut(QKeySequence(Qt::CTRL | Qt::Key_1), [&] {
    ++runs;
    w_->RemoveShortcut(id);
  });
  QTest::keyClick(below_, Qt::Key_1, Qt::ControlModifier);
  QTest::keyClick(below_, Qt::Key_1, Qt::ControlModifier);
  // The second press finds no binding any more.
  EXPECT_EQ(runs, 1);
}

TEST_F(WindowTest, ContentCloseHookAndOutsideHooks) {
  // Replacing the content hands the old one back, detached.
  auto* next = new QLabel(QStringLiteral("other"));
  // The returned widget belongs to the caller, and the unique_ptr takes that on. It holds below_
  // and belowButton_, so they end with it at the close of this test.
  std::unique_ptr<QWidget> old(w_->SetContent(next));
  ASSERT_NE(old, nullptr);
  EXPECT_EQ(old->parentWidget(), nullptr);
  EXPECT_EQ(w_->Content(), next);
  EXPECT_EQ(next->parentWidget(), w_.get());
  QApplication::processEvents();
  // The window's layout has no margins, so the content gets the full rectangle.
  EXPECT_EQ(next->geometry(), w_->rect());

  // The content's minimum size is the window's minimum size.
  next->setMinimumSize(400, 640);
  QApplication::processEvents();
  EXPECT_EQ(w_->minimumSizeHint().expandedTo(w_->minimumSize()), QSize(400, 640));

  // Clipboard and opener: injected ones are used, empty ones restore the desktop's.
  std::vector<QString> copied;
  w_->SetClipboard([&](const QString& t) { copied.push_back(t); });
  w_->CopyToClipboard(QStringLiteral("10.0.0.2"));
  EXPECT_EQ(copied, std::vector<QString>{QStringLiteral("10.0.0.2")});
  // An empty function makes CopyToClipboard fall back to QClipboard, which the text check below
  // reads directly.
  w_->SetClipboard({});
  w_->CopyToClipboard(QStringLiteral("unknown"));
  EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("unknown"));
  EXPECT_EQ(copied.size(), 1u);

  std::vector<QUrl> opened;
  w_->SetOpenURL([&](const QUrl& u) {
    opened.push_back(u);
    // The injected opener's error has to come back to the caller unchanged.
    return base::New("no browser");
  });
  base::Error err = w_->OpenURL(QUrl(QStringLiteral("https://example.org/terms")));
  EXPECT_EQ(err.text(), "no browser");
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].host(), QStringLiteral("example.org"));
  EXPECT_TRUE(static_cast<bool>(w_->OpenURLFunction()));

  int hooks = 0;
  w_->SetCloseHook([&] { ++hooks; });
  w_->close();
  EXPECT_EQ(hooks, 1);
  // Showing the window again does not arm the hook a second time.
  w_->show();
  w_->close();
  EXPECT_EQ(hooks, 1) << "the close hook runs once";
}

TEST_F(WindowTest, KeptContentOutlivesItsDialog) {
  QPointer<QWidget> list = new QLabel(QStringLiteral("notifications"));
  QPointer<Dialog> d = w_->NewDialog(QStringLiteral("Notification"), list, QStringLiteral("Close"));
  d->SetKeepContent(true);
  d->Show();
  // A one-shot dialog: its deletion at the flush is the moment at which the content must be
  // detached.
  d->Hide();
  flushDeletes();
  EXPECT_EQ(d, nullptr);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->parentWidget(), nullptr);
  // The same content goes into the next dialog.
  Dialog* again = w_->NewDialog(QStringLiteral("Notification"), list, QStringLiteral("Close"));
  again->Show();
  EXPECT_TRUE(again->Card()->isAncestorOf(list));
  EXPECT_TRUE(list->isVisible());
  // Deleting a child widget also takes it out of its parent, so the window does not delete it a
  // second time.
  delete list.data();

  // Without keeping, the content goes with its dialog.
  QPointer<QWidget> owned = new QLabel(QStringLiteral("details"));
  QPointer<Dialog> d2 = w_->NewDialog(QStringLiteral("Device details"), owned, QStringLiteral("Close"));
  d2->Show();
  d2->Hide();
  flushDeletes();
  EXPECT_EQ(owned, nullptr);
}

TEST(WindowLifetime, DestroyedWithOverlaysUp) {
  int closes = 0;
  QPointer<Dialog> d;
  {
    // The window lives only in this inner block, while d and closes stay outside it to be checked
    // after its destruction.
    Window w;
    w.resize(400, 640);
    w.show();
    d = w.NewDialog(QStringLiteral("t"), new QLabel(QStringLiteral("x")), QStringLiteral("Close"));
    d->SetOnClosed([&] { ++closes; });
    d->Show();
    // A second layer on top makes the window die with more than one entry on its stack.
    w.NewPopUp(new QLabel(QStringLiteral("y")))->Show();
  }
  EXPECT_EQ(d, nullptr);
  // ~Overlay does not call closed(), so the callback is not run on this path.
  EXPECT_EQ(closes, 0) << "a window going away closes nothing on the screens' behalf";
}

}  // namespace
}  // namespace tessolink::gui::window
