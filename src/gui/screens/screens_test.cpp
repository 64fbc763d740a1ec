/*
 * Pins down, with GoogleTest, the behaviour the screens rely on, from the password rule and
 * timestamp reader to list rows and store subscriptions. The pure functions are run over tables
 * whose rows carry an input and the expected result. The widget tests drive real widgets through
 * sent events, focus changes and layouts, and compare state, geometry or grabbed pixels. Tests of
 * the list row share a fixture that places it between two line edits in an active window.
 * Subscriptions run against a small store of integers, and attempts are fed hand-made snapshots,
 * so neither needs the real store.
 */
#include "gui/screens/screens.h"

#include <QAction>
#include <QApplication>
#include <QEnterEvent>
#include <QHBoxLayout>
#include <QImage>
#include <QPainter>
#include <QPointer>
#include <QScrollArea>
#include <QTest>
#include <QVBoxLayout>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gui/model/friendly.h"
#include "gui/theme/theme.h"
#include "gui/window/window.h"

namespace tessolink::gui::screens {
namespace {

// ---- the new-password rule ----

TEST(PasswordFormat, Rule) {
  struct Case {
    // UTF-16 literals let a row hold a character outside the basic plane as a surrogate pair. Such
    // a pair is two units but one code point, which is the difference the length rows turn on.
    const char16_t* text;
    bool ok;
    const char* why;
  };
  // Most refused rows break one part of the rule, so a failure points at the part that went
  // missing. "Abcde1!" has a capital, small letters, a digit and a mark, and falls short by one
  // character alone.
  const Case cases[] = {
      {u"Abcdef1!", true, "one capital, five small, a digit and a mark"},
      {u"Abcdef1-", false, "a hyphen is not one of the marks"},
      {u"Abc def1!", false, "a blank"},
      {u"Abcdef1!\t", false, "a tab"},
      {u"Abcd\u00A0ef1!", false, "a no-break space is white space"},
      {u"Abcd\u3000ef1!", false, "an ideographic space is white space"},
      {u"Abc1!x", false, "six characters"},
      {u"Abcde1!", false, "seven characters"},
      {u"abcdef1!", false, "no capital"},
      {u"ABCDEF1!", false, "no small letter"},
      {u"Abcdefg!", false, "no digit"},
      {u"\u00C4bcdef1!", false, "a capital with an umlaut is no ASCII capital"},
      {u"\u00C4bcdeF1!", true, "the umlaut counts for the length"},
      {u"A\U0001F600cdef1!", true, "eight code points in nine UTF-16 units"},
      {u"A\U0001F600cde1!", false, "seven code points in eight UTF-16 units"},
      {u"Abcdef\u0661!", false, "an Arabic-Indic digit is no ASCII digit"},
      {u"Abcdef1@", true, "@"},
      {u"Abcdef1#", true, "#"},
      {u"Abcdef1$", true, "$"},
      {u"Abcdef1%", true, "%"},
      {u"Abcdef1^", true, "^"},
      {u"Abcdef1&", true, "&"},
      {u"Abcdef1+", true, "+"},
      {u"Abcdef1=", true, "="},
      {u"Abcdef1*", true, "*"},
      {u"Abcdef1?", false, "? is not one of the marks"},
      {u"", false, "empty"},
  };
  for (const Case& c : cases) {
    // A non-fatal check, so one wrong row does not hide the rows after it; the reason is printed
    // to tell them apart.
    EXPECT_EQ(passwordFormatOK(QString::fromUtf16(c.text)), c.ok) << c.why;
  }
}

// The order matters because one submission can fail several checks, and the first failure decides
// the message, the entries to empty and the focus.
TEST(PasswordChange, ChecksInOrder) {
  const QString good = QStringLiteral("Abcdef1!");
  const QString other = QStringLiteral("Zyxwvu2#");
  struct Case {
    QString oldPw, newPw, rep;
    const char* message;  // null: all checks pass
    bool clearNew, clearRep;
    PasswordField focus;
    const char* why;
  };
  // Several rows would fail more than one check. With "old", "short", "other" the format and the
  // repetition are both wrong, and the format message must win. An empty repetition has no message
  // of its own: it differs from the new password, so it counts as a mismatch. For three equal
  // valid passwords the first four checks pass and the last one fails.
  const std::vector<Case> cases = {
      {"", "", "", MsgOldPasswordEmpty, false, false, PasswordField::Old, "everything empty: the old one first"},
      {"", good, good, MsgOldPasswordEmpty, false, false, PasswordField::Old, "only the old one empty"},
      {"old", "", "", MsgNewPasswordEmpty, false, false, PasswordField::New, "new empty"},
      {"old", "", good, MsgNewPasswordEmpty, false, false, PasswordField::New, "new empty, repeated given"},
      {"old", "short", "other", MsgPasswordFormat, true, true, PasswordField::New,
       "the format comes before the mismatch"},
      {"old", good, other, MsgPasswordMismatch, false, true, PasswordField::Repeated, "mismatch"},
      {"old", good, "", MsgPasswordMismatch, false, true, PasswordField::Repeated, "repeated empty"},
      {good, good, good, MsgPasswordUnchanged, true, true, PasswordField::New, "new equals old"},
      {" old ", good, good, nullptr, false, false, PasswordField::Old, "blanks in the old one are its own"},
      {other, good, good, nullptr, false, false, PasswordField::Old, "all pass"},
  };
  for (const Case& c : cases) {
    auto got = checkPasswordChange(c.oldPw, c.newPw, c.rep);
    if (c.message == nullptr) {
      // The streamed text is evaluated only when the expectation fails, that is when a problem
      // exists, so reading the message through got is valid here.
      EXPECT_FALSE(got.has_value()) << c.why << ": " << got->message.toStdString();
      continue;
    }
    // Fatal on purpose: the lines below read through the optional, which must not happen when it
    // is empty.
    ASSERT_TRUE(got.has_value()) << c.why;
    EXPECT_EQ(got->message.toStdString(), c.message) << c.why;
    EXPECT_EQ(got->clearNew, c.clearNew) << c.why;
    EXPECT_EQ(got->clearRepeated, c.clearRep) << c.why;
    EXPECT_EQ(got->focus, c.focus) << c.why;
  }
}

// ---- parseTime ----

TEST(ParseTime, Accepted) {
  struct Case {
    const char* text;
    const char* utc;  // ISO form of the instant in UTC, with milliseconds
    int offset;       // seconds east of UTC that the result keeps
  };
  // The offset is subtracted to reach UTC. For "10:20:30.5-05:30" it is -(5 × 3600 + 30 × 60) =
  // -19800 seconds, so the instant is 15:50:30.500 in UTC. Digits of the fraction past the
  // milliseconds are dropped, which turns .123456789 into .123, and .5 means 500 milliseconds.
  const Case cases[] = {
      {"2024-03-05T10:20:30.123+02:00", "2024-03-05T08:20:30.123Z", 7200},
      {"2024-03-05T10:20:30Z", "2024-03-05T10:20:30.000Z", 0},
      {"2024-03-05T10:20:30.5-05:30", "2024-03-05T15:50:30.500Z", -19800},
      {"2024-03-05T10:20:30.123456789Z", "2024-03-05T10:20:30.123Z", 0},
      {"2024-03-05T23:59:59-00:00", "2024-03-05T23:59:59.000Z", 0},
      {"2024-03-05T10:20:30", "2024-03-05T10:20:30.000Z", 0},
      {"2024-03-05T10:20:30.25", "2024-03-05T10:20:30.250Z", 0},
      {"2024-03-05 10:20:30", "2024-03-05T10:20:30.000Z", 0},
      {"2024-03-05", "2024-03-05T00:00:00.000Z", 0},
      {"2024-02-29", "2024-02-29T00:00:00.000Z", 0},
  };
  for (const Case& c : cases) {
    auto t = parseTime(QString::fromUtf8(c.text));
    ASSERT_TRUE(t.has_value()) << c.text;
    // A local-time result would shift with the time zone of the machine that runs it, so text
    // without an offset must come back as UTC.
    EXPECT_NE(t->timeSpec(), Qt::LocalTime) << c.text;
    EXPECT_EQ(t->offsetFromUtc(), c.offset) << c.text;
    // Comparing the instant as text in UTC covers the date, the time and the milliseconds at once;
    // the offset is checked apart because this conversion loses it.
    EXPECT_EQ(t->toUTC().toString(Qt::ISODateWithMs).toStdString(), c.utc) << c.text;
  }
  // The wall time shown is the one in the text, in its own zone.
  auto t = parseTime(QStringLiteral("2024-03-05T10:20:30+02:00"));
  ASSERT_TRUE(t.has_value());
  // The same instant is 08:20:30 in UTC, so a result already converted to UTC would fail here.
  EXPECT_EQ(t->time(), QTime(10, 20, 30));
  EXPECT_EQ(t->date(), QDate(2024, 3, 5));
}

TEST(ParseTime, Refused) {
  // The rows probe the edges of the accepted forms: missing or single-digit parts, offsets without
  // a colon, lower-case letters, text before or after a valid form, and values out of range.
  // "2023-02-29" is refused because 2023 is no leap year, while "2024-02-29" is accepted by the
  // test above.
  const char* cases[] = {
      "05.03.2024",
      "2024-03-05T10:20",  // no seconds
      "",
      "2024-3-5",
      "24-03-05",
      "2024-03-05T10:20:30+0200",
      "2024-03-05T10:20:30+02",
      "2024-03-05T10:20:30 +02:00",
      "2024-03-05T10:20:30.",
      "2024-03-05T10:20:30Zjunk",
      "2024-03-05T10:20:30Z ",
      " 2024-03-05",
      "2024-03-05 ",
      "2024-03-05t10:20:30Z",
      "2024-03-05T10:20:30z",
      "2024-03-05  10:20:30",
      "2024-03-05 10:20:30.5",  // the blank form is to the second
      "2024-03-05 10:20:30Z",
      "2024-03-05 10:20",
      "2024-02-30",
      "2023-02-29",
      "2024-13-01",
      "2024-00-10",
      "2024-03-05T24:00:00Z",
      "2024-03-05T10:60:00Z",
      "2024-03-05T10:20:60Z",
      "2024-03-05T10:20:30+24:00",
      "2024-03-05T10:20:30+02:60",
      "+2024-03-05",
      "2024-03-05T10:20:30.12a",
  };
  for (const char* c : cases) {
    // The quotes in the failure text make leading and trailing blanks visible.
    EXPECT_FALSE(parseTime(QString::fromUtf8(c)).has_value()) << "'" << c << "'";
  }
  // Digits outside ASCII are no digits here.
  EXPECT_FALSE(parseTime(QString::fromUtf16(u"\uFF12\uFF10\uFF12\uFF14-03-05")).has_value());
  // Here a single digit is foreign and the others are ASCII, so a check of the first characters
  // would not be enough.
  EXPECT_FALSE(parseTime(QString::fromUtf16(u"2024-03-0\u0665")).has_value());
}

// Month names are fixed English words and must not follow the system's locale. The last check uses
// 23:30 on 5 March at -02:00, which is 01:30 on 6 March in UTC, and still expects the 5th.
TEST(DayMonthYear, EveryMonth) {
  const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (int m = 1; m <= 12; ++m) {
    // Months count from 1 in QDate but from 0 in the array, hence the shift by one.
    EXPECT_EQ(dayMonthYear(QDate(2026, m, 5)), std::string("5 ") + months[m - 1] + " 2026") << m;
  }
  EXPECT_EQ(dayMonthYear(QDate(2024, 12, 31)), "31 Dec 2024");
  EXPECT_EQ(dayMonthYear(QDate(987, 1, 9)), "9 Jan 0987");  // always four digits of year
  // The date of a timestamp is the one in the offset it carried.
  EXPECT_EQ(dayMonthYear(parseTime("2024-03-05T23:30:00-02:00")->date()), "5 Mar 2024");
}

// ---- colours ----

TEST(WithAlpha, TakesPremultipliedHighBytes) {
  struct Case {
    QColor in;
    int alpha;
    QColor out;
    const char* why;
  };
  // In the translucent row each component is scaled by 128/255: 200 becomes about 100, 100 about
  // 50 and 50 about 25. The given alpha then replaces the old one without scaling the components
  // again. At alpha 0 the premultiplied components are 0, so the original colour is lost.
  const Case cases[] = {
      {theme::ColorPrimary, 38, QColor(0x17, 0x33, 0x71, 38), "opaque: its own values"},
      {theme::ColorPrimary, 18, QColor(0x17, 0x33, 0x71, 18), "the hover alpha"},
      {QColor(200, 100, 50, 128), 255, QColor(100, 50, 25, 255), "translucent: premultiplied"},
      {QColor(200, 100, 50, 0), 77, QColor(0, 0, 0, 77), "transparent: black"},
      {QColor(1, 2, 3), 300, QColor(1, 2, 3, 255), "alpha clamped above"},
      {QColor(1, 2, 3), -4, QColor(1, 2, 3, 0), "alpha clamped below"},
  };
  for (const Case& c : cases) {
    QColor got = withAlpha(c.in, c.alpha);
    // Compares the packed 8-bit values, because QColor's own equality also looks at the finer
    // 16-bit components.
    EXPECT_EQ(got.rgba(), c.out.rgba()) << c.why << ": got " << got.name(QColor::HexArgb).toStdString();
  }
}

// ---- switches ----

// Counts the show, hide and enable changes a widget receives.
class EventCounter : public QObject {
 public:
  // Plain counters that a test may set back to 0 between its steps.
  int shows = 0, hides = 0, enables = 0;

 protected:
  bool eventFilter(QObject*, QEvent* e) override {
    switch (e->type()) {
      case QEvent::Show: ++shows; break;
      case QEvent::Hide: ++hides; break;
      case QEvent::EnabledChange: ++enables; break;
      default: break;
    }
    // False lets the event go on to the watched widget, so counting does not change how it
    // behaves.
    return false;
  }
};

TEST(Toggle, TouchesOnlyWhatChanges) {
  QWidget top;
  auto* w = new QWidget(&top);
  // Shown before the filter is installed, so the show event the child gets together with its
  // parent is not counted.
  top.show();
  EventCounter n;
  w->installEventFilter(&n);

  toggle(w, true);  // shown already
  // A call that asks for the present state must send no event at all.
  EXPECT_EQ(n.shows + n.hides, 0);
  toggle(w, false);
  EXPECT_TRUE(w->isHidden());
  EXPECT_EQ(n.hides, 1);
  toggle(w, false);  // hidden already
  EXPECT_EQ(n.hides, 1);
  toggle(w, true);
  EXPECT_FALSE(w->isHidden());
  EXPECT_EQ(n.shows, 1);

  // The widget's own flag decides, not its parent's: a child of a hidden parent is not hidden.
  top.hide();
  n.shows = n.hides = 0;
  toggle(w, true);
  // isHidden reads the widget's own flag. isVisible would be false throughout this part, since the
  // parent is hidden, and could not tell the two states apart.
  EXPECT_FALSE(w->isHidden());
  toggle(w, false);
  EXPECT_TRUE(w->isHidden());
  toggle(w, true);
  EXPECT_FALSE(w->isHidden());
  toggle(nullptr, true);  // no crash
}

// Counts change events as well as reading the state, since a needless second call would leave the
// state right and go unnoticed.
TEST(SetEnabled, TouchesOnlyWhatChanges) {
  QWidget parent;
  auto* w = new QWidget(&parent);
  EventCounter n;
  w->installEventFilter(&n);

  setEnabled(w, true);
  EXPECT_EQ(n.enables, 0);
  setEnabled(w, false);
  EXPECT_FALSE(w->isEnabled());
  EXPECT_EQ(n.enables, 1);
  setEnabled(w, false);
  EXPECT_EQ(n.enables, 1);
  setEnabled(w, true);
  EXPECT_TRUE(w->isEnabled());
  EXPECT_EQ(n.enables, 2);

  // Under a disabled parent the child's own state is still "enabled": nothing to do.
  parent.setEnabled(false);
  // Disabling the parent also sends the child an enabled-change event, so the count starts again
  // before the call under test.
  n.enables = 0;
  setEnabled(w, true);
  EXPECT_EQ(n.enables, 0);
  // The child already reports itself disabled because of its parent. The effect of this call shows
  // once the parent is enabled again and the child stays disabled.
  setEnabled(w, false);
  parent.setEnabled(true);
  EXPECT_FALSE(w->isEnabled()) << "its own flag was set";
}

// ---- dialogSize ----

TEST(DialogSize, CanvasLessMargins) {
  struct Case {
    QSize canvas, wanted, want;
  };
  // With an 800 by 600 canvas the limits are 768 and 552, so the width stays 440 and the height
  // drops from 640 to 552. At 400 by 300 both sides are cut, to 368 and 252. At 20 by 30 both
  // limits are negative and become 0. A wanted height of 0 stays 0.
  const Case cases[] = {
      {{800, 600}, {440, 640}, {440, 552}},
      {{400, 300}, {440, 640}, {368, 252}},
      {{480, 820}, {400, 0}, {400, 0}},
      {{400, 640}, {480, 440}, {368, 440}},
      {{20, 30}, {440, 640}, {0, 0}},
  };
  for (const Case& c : cases) {
    window::Window w;
    w.resize(c.canvas);
    // The expected sizes are worked out from the canvas, so they hold only if it has the size the
    // window was given.
    ASSERT_EQ(w.CanvasSize(), c.canvas);
    EXPECT_EQ(dialogSize(&w, c.wanted.width(), c.wanted.height()), c.want)
        << c.canvas.width() << "x" << c.canvas.height();
  }
  // Without a window there is nothing to fit to, and the wanted size comes back uncut.
  EXPECT_EQ(dialogSize(nullptr, 440, 640), QSize(440, 640));
}

// ---- labels ----

TEST(Labels, MessageLabel) {
  // The label has no parent that would delete it, so the test owns it.
  std::unique_ptr<QLabel> l(messageLabel());
  EXPECT_TRUE(l->isHidden());
  EXPECT_TRUE(l->wordWrap());
  EXPECT_EQ(l->textFormat(), Qt::PlainText);
  EXPECT_TRUE(l->text().isEmpty());
  EXPECT_FALSE(l->font().bold());
}

TEST(Labels, WrapAnywhereBreaksInsideWords) {
  const QString text(60, QLatin1Char('x'));  // one word, no place for a word wrap
  WrapAnywhereLabel any(text);
  QLabel word(text);
  word.setWordWrap(true);
  // 10000 pixels is wide enough for the 60 characters to stay on one line, which gives the height
  // of a line to measure the wrapped cases against.
  const int line = any.heightForWidth(10000);  // one line
  // The extra pixel leaves room for rounding.
  EXPECT_LE(line, any.fontMetrics().lineSpacing() + 1);
  EXPECT_GE(any.heightForWidth(100), 3 * line) << "60 characters in 100 pixels take several lines";
  EXPECT_LT(any.minimumSizeHint().width(), 100) << "it can be narrow";
  EXPECT_EQ(any.text(), text);

  // Laid out in a narrow column, it grows downwards instead of widening the column.
  QWidget top;
  auto* outer = new QVBoxLayout(&top);
  auto* col = new QWidget(&top);
  auto* box = new QVBoxLayout(col);
  box->setContentsMargins(0, 0, 0, 0);
  auto* inCol = new WrapAnywhereLabel(text, col);
  box->addWidget(inCol);
  // The window is 400 pixels wide, but the column is held at 120, so the label has to gain its
  // space in height.
  col->setFixedWidth(120);
  outer->addWidget(col);
  // Takes up the spare height below the column. Without it the label could pass the height checks
  // merely by being stretched to fill the window.
  outer->addStretch(1);
  top.resize(400, 400);
  top.show();
  // Lets pending layout work finish before the geometry is read.
  QApplication::processEvents();
  EXPECT_EQ(inCol->width(), 120);
  EXPECT_GE(inCol->height(), inCol->heightForWidth(120));
  EXPECT_GE(inCol->height(), 3 * line);

  // Rich-text-looking text is shown as it stands.
  WrapAnywhereLabel rich(QStringLiteral("<b>key</b>"));
  EXPECT_EQ(rich.textFormat(), Qt::PlainText);
  EXPECT_EQ(rich.text(), QStringLiteral("<b>key</b>"));
}

TEST(Labels, ElidedEndsInEllipsis) {
  const QString text = QStringLiteral("A rather long device name that does not fit");
  ElidedLabel l(text);
  // The label is never shown; its width alone decides what ShownText returns.
  l.resize(80, l.sizeHint().height());
  EXPECT_EQ(l.text(), text);
  const QString shown = l.ShownText();
  EXPECT_TRUE(shown.endsWith(QChar(0x2026))) << shown.toStdString();
  EXPECT_LT(shown.size(), text.size());
  // The ellipsis counts towards the width, so the cut must leave room for it.
  EXPECT_LE(l.fontMetrics().horizontalAdvance(shown), 80);
  EXPECT_LT(l.minimumSizeHint().width(), 80) << "a layout may squeeze it";

  // Ten pixels more than the full text needs, so nothing may be cut.
  l.resize(l.fontMetrics().horizontalAdvance(text) + 10, l.height());
  EXPECT_EQ(l.ShownText(), text);
}

// ---- password entries ----

TEST(PasswordEntries, RevealAndConceal) {
  std::unique_ptr<PasswordEntry> a(passwordEntry(QStringLiteral("Old Password")));
  std::unique_ptr<PasswordEntry> b(passwordEntry(QStringLiteral("New Password")));
  EXPECT_EQ(a->placeholderText(), QStringLiteral("Old Password"));
  EXPECT_EQ(a->echoMode(), QLineEdit::Password);
  ASSERT_NE(a->RevealAction(), nullptr);
  // An action added to a line edit is listed among the widget's actions, which is how its place in
  // the entry can be checked without painting.
  EXPECT_TRUE(a->actions().contains(a->RevealAction())) << "the reveal button sits in the entry";

  a->setText(QStringLiteral("secret"));
  a->RevealAction()->trigger();  // the user taps the eye
  EXPECT_TRUE(a->Revealed());
  EXPECT_EQ(a->echoMode(), QLineEdit::Normal);
  EXPECT_TRUE(a->RevealAction()->isChecked());
  EXPECT_FALSE(b->Revealed());

  // The list mixes a revealed entry, one already masked and a null pointer; the null must be
  // skipped.
  concealPasswords({a.get(), b.get(), nullptr});
  EXPECT_EQ(a->echoMode(), QLineEdit::Password);
  // The echo mode and the action's checked state have to move together. If the action stayed
  // checked, the next tap would uncheck it and the text would stay masked.
  EXPECT_FALSE(a->RevealAction()->isChecked()) << "the button shows the masked state again";
  EXPECT_EQ(b->echoMode(), QLineEdit::Password);
  EXPECT_EQ(a->text(), QStringLiteral("secret")) << "masking keeps the text";

  // After being concealed, one tap reveals again (the button's state followed).
  a->RevealAction()->trigger();
  EXPECT_TRUE(a->Revealed());
  a->RevealAction()->trigger();
  EXPECT_FALSE(a->Revealed());
}

// ---- listRow ----

// Content that paints one solid colour, so pictures show where it lies and what covers it.
class Solid : public QWidget {
 public:
  // This minimum is what the row's own minimum size is worked out from.
  explicit Solid(QColor c) : c_(c) { setMinimumSize(100, 30); }

 protected:
  // The temporary painter lives until the end of the statement, so painting has ended when the
  // method returns.
  void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), c_); }

 private:
  QColor c_;
};

// Fixture with a row between two line edits, which serve as places for the focus to come from and
// go to. Deleting the window deletes the three children, so the raw pointers do not own them.
class ListRowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    top_ = std::make_unique<QWidget>();
    auto* box = new QVBoxLayout(top_.get());
    box->setContentsMargins(10, 10, 10, 10);
    before_ = new QLineEdit(top_.get());
    box->addWidget(before_);
    // The row has no parent until it is added to the layout. Adding it here, before the second
    // line edit is created, gives the Tab order before_, row_, after_ that the test of a disabled
    // row depends on.
    row_ = newListRow(new Solid(Qt::black), [this] { ++taps_; });
    box->addWidget(row_);
    after_ = new QLineEdit(top_.get());
    box->addWidget(after_);
    top_->resize(300, 200);
    top_->show();
    top_->activateWindow();
    // Focus events reach a widget only in the active window. A failure here is fatal and skips the
    // test body, which would otherwise report misleading focus errors.
    ASSERT_TRUE(QTest::qWaitForWindowActive(top_.get()));
  }

  // Renders the row with its children into an image and reads one point. The point is taken as an
  // image pixel, which matches the row's coordinates at a device pixel ratio of 1.
  QColor pixel(QPoint p) { return row_->grab().toImage().pixelColor(p); }

  std::unique_ptr<QWidget> top_;
  QLineEdit* before_ = nullptr;
  QLineEdit* after_ = nullptr;
  ListRow* row_ = nullptr;
  int taps_ = 0;
};

TEST_F(ListRowTest, StartsEnabledAndGeometry) {
  EXPECT_FALSE(row_->Disabled());
  EXPECT_FALSE(row_->Focused());
  EXPECT_FALSE(row_->Hovered());
  // The content's minimum of 100 by 30 plus 4 pixels on each of the four sides.
  EXPECT_EQ(row_->minimumSizeHint(), QSize(108, 38));
  EXPECT_EQ(row_->Content()->geometry(), QRect(4, 4, row_->width() - 8, row_->height() - 8));
  EXPECT_EQ(row_->cursor().shape(), Qt::PointingHandCursor);
}

TEST_F(ListRowTest, TapsAndKeys) {
  QTest::mouseClick(row_, Qt::LeftButton, {}, QPoint(20, 10));
  EXPECT_EQ(taps_, 1);
  QTest::mouseClick(row_, Qt::RightButton, {}, QPoint(20, 10));
  EXPECT_EQ(taps_, 1) << "only the primary button taps";
  // A press that ends outside the row is no tap.
  QTest::mousePress(row_, Qt::LeftButton, {}, QPoint(20, 10));
  // The release is sent to the row itself with a point 30 pixels past its right edge, so the row
  // has to look at the position and not just at the button.
  QTest::mouseRelease(row_, Qt::LeftButton, {}, QPoint(row_->width() + 30, 10));
  EXPECT_EQ(taps_, 1);

  row_->setFocus();
  struct Key {
    Qt::Key key;
    Qt::KeyboardModifiers mods;
    int taps;
  };
  // Keypad Enter arrives with the keypad modifier, which must not stop the tap, whereas Control
  // with Return must.
  const Key keys[] = {
      {Qt::Key_Space, Qt::NoModifier, 1},   {Qt::Key_Return, Qt::NoModifier, 1},
      {Qt::Key_Enter, Qt::KeypadModifier, 1}, {Qt::Key_A, Qt::NoModifier, 0},
      {Qt::Key_Return, Qt::ControlModifier, 0}, {Qt::Key_Escape, Qt::NoModifier, 0},
  };
  for (const Key& k : keys) {
    // Taps add up over the loop, so each key is judged by the difference it makes.
    int before = taps_;
    QTest::keyClick(row_, k.key, k.mods);
    EXPECT_EQ(taps_ - before, k.taps) << "key " << k.key;
  }
}

TEST_F(ListRowTest, NoActionStillPointsAndDoesNothing) {
  // A null action becomes an empty std::function. Calling that would throw, so the row has to test
  // it before running it.
  std::unique_ptr<ListRow> bare(newListRow(new Solid(Qt::black), nullptr));
  EXPECT_EQ(bare->cursor().shape(), Qt::PointingHandCursor);
  QTest::mouseClick(bare.get(), Qt::LeftButton);
  QTest::keyClick(bare.get(), Qt::Key_Space);  // no crash, nothing to run
}

TEST_F(ListRowTest, FocusAndHoverTints) {
  // The content begins at x = 4, so x = 2 shows bare tint. Half-way down, the point is also clear
  // of the rounded corners.
  const QPoint margin(2, row_->height() / 2);  // under the tint, outside the content
  // Taken before any tint is drawn, so the expected colours do not depend on the background of the
  // platform's style.
  const QColor plain = pixel(margin);
  // Source-over blending on 8-bit channels. A background of 240 under a tint component of 23 at
  // alpha 38 gives (240 × 217 + 23 × 38) / 255 = 207.
  auto blend = [&](int alpha) {
    const QColor p = theme::ColorPrimary;
    auto mix = [&](int a, int b) { return (a * (255 - alpha) + b * alpha) / 255; };
    return QColor(mix(plain.red(), p.red()), mix(plain.green(), p.green()), mix(plain.blue(), p.blue()));
  };
  // Allows a difference of 2 per channel, since the painter may round differently from the integer
  // division above.
  auto near = [](QColor a, QColor b) {
    return std::abs(a.red() - b.red()) <= 2 && std::abs(a.green() - b.green()) <= 2 &&
           std::abs(a.blue() - b.blue()) <= 2;
  };

  row_->setFocus();
  EXPECT_TRUE(row_->Focused());
  EXPECT_EQ(row_->BackgroundColor().rgba(), withAlpha(theme::ColorPrimary, 38).rgba());
  EXPECT_TRUE(near(pixel(margin), blend(38))) << pixel(margin).name().toStdString();
  before_->setFocus();
  EXPECT_FALSE(row_->Focused());
  EXPECT_EQ(row_->BackgroundColor().alpha(), 0);

  // Enter and leave events are sent by hand, so the result does not depend on where the real
  // pointer is.
  QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
  QApplication::sendEvent(row_, &enter);
  EXPECT_TRUE(row_->Hovered());
  EXPECT_EQ(row_->BackgroundColor().rgba(), withAlpha(theme::ColorPrimary, 18).rgba());
  EXPECT_TRUE(near(pixel(margin), blend(18))) << pixel(margin).name().toStdString();
  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(row_, &leave);
  EXPECT_FALSE(row_->Hovered());
  EXPECT_TRUE(near(pixel(margin), plain));

  // Focus wins over hover.
  QApplication::sendEvent(row_, &enter);
  row_->setFocus();
  // The row is hovered and focused at once here, and the alpha of 38 shows that the tints are not
  // added up.
  EXPECT_EQ(row_->BackgroundColor().alpha(), 38);
}

TEST_F(ListRowTest, DisabledIgnoresInputAndIsVeiled) {
  const QPoint inContent(row_->width() / 2, row_->height() / 2);
  EXPECT_EQ(pixel(inContent), QColor(Qt::black));

  // Focus and hover are set first, so the missing tint below is due to the disabled state and not
  // to a row that had none to show.
  row_->setFocus();
  QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
  QApplication::sendEvent(row_, &enter);
  row_->Disable();
  EXPECT_TRUE(row_->Disabled());
  EXPECT_TRUE(row_->isEnabled()) << "the content keeps its own colours under the veil";
  EXPECT_EQ(row_->cursor().shape(), Qt::ArrowCursor);
  EXPECT_EQ(row_->BackgroundColor().alpha(), 0) << "no focus or hover tint while disabled";
  EXPECT_TRUE(row_->Veiled());
  // Black under white at 153/255: 153 in every channel.
  const QColor veiled = pixel(inContent);
  EXPECT_NEAR(veiled.red(), 153, 1);
  EXPECT_NEAR(veiled.green(), 153, 1);
  EXPECT_NEAR(veiled.blue(), 153, 1);

  QTest::mouseClick(row_, Qt::LeftButton, {}, inContent);
  // Key events are sent straight to the row, whether or not it has the focus, so the row must
  // refuse them itself.
  QTest::keyClick(row_, Qt::Key_Space);
  QTest::keyClick(row_, Qt::Key_Return);
  EXPECT_EQ(taps_, 0);

  // Tab passes over it.
  before_->setFocus();
  QTest::keyClick(before_, Qt::Key_Tab);
  // The focus goes from the first line edit straight to the last one, past the row between them.
  EXPECT_EQ(QApplication::focusWidget(), after_);

  // Enabling has to undo every effect of Disable: the cursor, the veil, the refused input and the
  // skipped Tab stop, which the rest of the test goes through.
  row_->Enable();
  EXPECT_EQ(row_->cursor().shape(), Qt::PointingHandCursor);
  EXPECT_FALSE(row_->Veiled());
  EXPECT_EQ(pixel(inContent), QColor(Qt::black));
  QTest::mouseClick(row_, Qt::LeftButton, {}, inContent);
  EXPECT_EQ(taps_, 1);
  before_->setFocus();
  QTest::keyClick(before_, Qt::Key_Tab);
  EXPECT_EQ(QApplication::focusWidget(), row_);
}

TEST_F(ListRowTest, SetEnabledReachesTheRow) {
  // The static type is the base class, so setEnabled must find out at run time that this is a
  // ListRow. Calling QWidget's own setEnabled would turn off isEnabled and grey the content.
  QWidget* asWidget = row_;
  setEnabled(asWidget, false);
  EXPECT_TRUE(row_->Disabled());
  EXPECT_TRUE(row_->isEnabled());
  // isEnabled is still true for a disabled row, so a repeated call has to go by Disabled() to see
  // that nothing needs changing.
  setEnabled(asWidget, false);
  EXPECT_TRUE(row_->Disabled());
  setEnabled(row_, true);
  EXPECT_FALSE(row_->Disabled());
}

// A store of int snapshots that counts how often each subscription was ended.
struct IntStore {
  // Slots are emptied but never removed, so the index a subscription remembers stays valid while
  // others come and go.
  std::vector<std::function<void(int)>> subs;
  int ended = 0;
  std::function<void()> Subscribe(std::function<void(int)> fn) {
    subs.push_back(std::move(fn));
    const size_t i = subs.size() - 1;
    // The returned function holds the store's address, so the store must outlive every
    // subscription to it. The tests declare the store first, which makes it go last.
    return [this, i] {
      // Counts each call, even a repeated one for the same slot, so ending a subscription twice
      // would show up in the total.
      ++ended;
      subs[i] = nullptr;
    };
  }
  void Push(int v) {
    // A callback must not subscribe from within this loop, since growing the vector would
    // invalidate the iteration.
    for (auto& f : subs) {
      if (f) f(v);
    }
  }
};

// Derives from QObject because Subscription guards its screen with a QPointer, which works on
// QObjects alone.
class IntScreen : public QObject {
 public:
  void apply(int v) { got.push_back(v); }
  std::vector<int> got;
};

TEST(SubscriptionTest, DeliversUntilEndedAndEndsOnce) {
  IntStore store;
  IntScreen screen;
  {
    Subscription sub;
    sub.Start(store, &screen, &IntScreen::apply);
    EXPECT_TRUE(sub.Active());
    store.Push(1);
    sub.End();
    // The first End has already emptied the stored function, so this call finds nothing to run.
    sub.End();
    EXPECT_FALSE(sub.Active());
    // The slot is empty by now, so the value 2 must not appear in the screen's list.
    store.Push(2);
  }  // the destructor does not end it a second time
  EXPECT_EQ(store.ended, 1);
  EXPECT_EQ(screen.got, std::vector<int>{1});

  {
    Subscription sub;
    sub.Start(store, &screen, &IntScreen::apply);
  }
  EXPECT_EQ(store.ended, 2) << "a subscription that goes ends itself";
}

TEST(SubscriptionTest, DropsSnapshotsAfterTheScreenWent) {
  IntStore store;
  Subscription sub;
  auto screen = std::make_unique<IntScreen>();
  sub.Start(store, screen.get(), &IntScreen::apply);
  // The subscription is still active and the store still holds its callback; the guard inside that
  // callback has become null.
  screen.reset();
  store.Push(3);  // would touch freed memory without the guard (asan)
  sub.End();
  // Ending does not need the screen: the function it calls belongs to the store.
  EXPECT_EQ(store.ended, 1);
}

// Builds a snapshot from the two fields that Attempt goes by, leaving the others at their
// defaults.
model::Snapshot busyWith(std::string busy, std::string lastError = {}) {
  model::Snapshot s;
  s.Busy = std::move(busy);
  s.LastError = std::move(lastError);
  return s;
}

TEST(AttemptTest, EndsOnceSeenBusyAndNoLonger) {
  Attempt a;
  EXPECT_FALSE(a.Pending());
  EXPECT_EQ(a.Follow(busyWith("")), std::nullopt) << "nothing followed";

  a.Begin("profile");
  EXPECT_TRUE(a.Pending());
  EXPECT_EQ(a.Name(), "profile");
  // An idle store is ambiguous: the action may be over or not yet begun. Until the store was seen
  // busy with it, the attempt has to keep waiting.
  EXPECT_EQ(a.Follow(busyWith("")), std::nullopt) << "a snapshot from before the store took it up";
  EXPECT_EQ(a.Follow(busyWith("profile")), std::nullopt);
  EXPECT_EQ(a.Follow(busyWith("profile")), std::nullopt);
  // The name comes back for a failed action too. It tells that the action ended, not that it
  // succeeded.
  EXPECT_EQ(a.Follow(busyWith("", "Could not load your profile.")), "profile");
  EXPECT_FALSE(a.Pending());
  EXPECT_EQ(a.Name(), "");
  EXPECT_EQ(a.Follow(busyWith("")), std::nullopt) << "ended once";

  // Seen busy, then the store is busy with something else: this one has ended.
  a.Begin("logout");
  EXPECT_EQ(a.Follow(busyWith("logout")), std::nullopt);
  // The end is seen from the busy name no longer matching, so no idle snapshot is needed in
  // between.
  EXPECT_EQ(a.Follow(busyWith("connect")), "logout");
}

TEST(AttemptTest, EndsAtOnceWhenRefused) {
  const std::string refusal(model::kRefusalText);
  Attempt a;
  a.Begin("logout");
  EXPECT_EQ(a.Follow(busyWith("connect")), std::nullopt) << "another action runs, but this one was not refused";
  // A last error can outlive the action that caused it, so the refusal text counts only while
  // another action is running.
  EXPECT_EQ(a.Follow(busyWith("", refusal)), std::nullopt) << "an old refusal while nothing runs";
  // Both signs are present, another action's busy name and the refusal, so the attempt ends
  // although it was never seen busy.
  EXPECT_EQ(a.Follow(busyWith("connect", refusal)), "logout");
  EXPECT_FALSE(a.Pending());
}

TEST(AttemptTest, BeginFollowsAnewInPlaceOfTheLastOne) {
  Attempt a;
  a.Begin("profile");
  EXPECT_EQ(a.Follow(busyWith("profile")), std::nullopt);
  // Begin must also forget that the last action was seen busy. If it did not, the idle snapshot
  // below would at once report "password" as ended.
  a.Begin("password");
  EXPECT_EQ(a.Follow(busyWith("")), std::nullopt) << "the new one was not seen busy yet";
  EXPECT_EQ(a.Follow(busyWith("password")), std::nullopt);
  EXPECT_EQ(a.Follow(busyWith("")), "password");
}

TEST(ScrollRootTest, PaddedColumnInAVerticalScroll) {
  ScrollColumn sc = scrollRoot("someRoot", QMargins(16, 24, 16, 8));
  // The QPointer turns null when the scroll area is deleted, which lets the test see the deletion
  // without touching freed memory.
  QPointer<QScrollArea> root(sc.root);
  EXPECT_EQ(root->objectName(), "someRoot");
  EXPECT_TRUE(root->widgetResizable());
  EXPECT_EQ(root->frameShape(), QFrame::NoFrame);
  EXPECT_EQ(root->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
  // The padding sits on this container between the scroll area and the column, so the column's own
  // box keeps margins of 0.
  QWidget* padded = root->widget();
  ASSERT_NE(padded, nullptr);
  EXPECT_EQ(padded->layout()->contentsMargins(), QMargins(16, 24, 16, 8));
  EXPECT_EQ(sc.column->parentWidget(), padded);
  EXPECT_EQ(sc.column->layout(), sc.columnBox);
  EXPECT_EQ(sc.columnBox->spacing(), theme::SizePadding);
  EXPECT_EQ(sc.columnBox->contentsMargins(), QMargins());

  deleteUnadopted(root);
  EXPECT_TRUE(root.isNull()) << "an unadopted root goes";

  QWidget page;
  ScrollColumn adopted = scrollRoot("adopted", QMargins());
  QPointer<QScrollArea> kept(adopted.root);
  // From here on the page owns the scroll area and deletes it when the test ends.
  kept->setParent(&page);
  deleteUnadopted(kept);
  EXPECT_FALSE(kept.isNull()) << "an adopted root belongs to its parent";
}

TEST(PlainLabelTest, ShowsMarkupAsText) {
  std::unique_ptr<QLabel> l(plainLabel("<b>x</b>"));
  // QLabel's default format detects markup by itself and would show a bold x, so the format has to
  // be set explicitly.
  EXPECT_EQ(l->textFormat(), Qt::PlainText);
  EXPECT_EQ(l->text(), "<b>x</b>");
}

}  // namespace
}  // namespace tessolink::gui::screens
