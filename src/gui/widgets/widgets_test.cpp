/*
 * Checks the widgets from the outside: they are shown at fixed sizes, given synthetic pointer, key
 * and focus events, and judged by their getters and by the pixels of a grabbed image. Helpers
 * bring a widget to a plain state, take its picture and compare colours with a tolerance, since
 * edges and text are antialiased. The pixel positions follow from the widgets' geometry, so a
 * changed margin, stroke or size has to be carried into the numbers here. A QApplication must
 * exist before the tests run.
 */
#include <QApplication>
#include <QEnterEvent>
#include <QFontMetricsF>
#include <QImage>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QTest>
#include <cmath>
#include <limits>
#include <ostream>
#include <vector>

#include <gtest/gtest.h>

#include "gui/theme/theme.h"
#include "gui/widgets/avatar.h"
#include "gui/widgets/card.h"
#include "gui/widgets/connect_button.h"
#include "gui/widgets/nav_bar.h"
#include "gui/widgets/pill.h"
#include "gui/widgets/tap.h"
#include "gui/widgets/usage_bars.h"
#include "proto/codec.h"

// Lets failing checks print Qt values.
inline std::ostream& operator<<(std::ostream& os, const QString& s) { return os << s.toStdString(); }
// The name includes alpha, so two colours that differ just in transparency print differently.
inline std::ostream& operator<<(std::ostream& os, const QColor& c) { return os << c.name(QColor::HexArgb).toStdString(); }
inline std::ostream& operator<<(std::ostream& os, const QSize& s) { return os << s.width() << "x" << s.height(); }

namespace tessolink::gui::widgets {
namespace {

using namespace theme;

// Declared ahead because place needs it.
void hover(QWidget& w, bool in);

// A top-level widget at a fixed size, shown so that its layout and children are in place. A shown
// window gives its first focusable widget the focus, and the pointer may rest where an earlier test
// left it: both are taken away, so that a picture shows the plain state.
template <typename W>
W& place(W& w, int width, int height) {
  w.resize(width, height);
  w.show();
  // Showing the window is what hands out the focus, so its events must run before the focus can be
  // cleared below.
  QApplication::processEvents();
  if (QWidget* f = QApplication::focusWidget()) f->clearFocus();
  hover(w, false);
  // Hover state is kept per widget and a sent event goes to one target, so the children need their
  // own Leave events.
  for (QWidget* c : w.template findChildren<QWidget*>()) hover(*c, false);
  // Lets the repaints requested by the lost focus and hover happen before the caller looks.
  QApplication::processEvents();
  return w;
}

// grab renders the widget and its children afresh, so pending repaints need not be flushed first.
// Coordinates are the widget's own; they equal image pixels at a device pixel ratio of 1.
QImage shot(QWidget& w) { return w.grab().toImage(); }

bool near(QColor a, QColor b, int tol = 3) {
  // Channels are compared one by one and alpha is ignored, so translucent colours must go through
  // over first. With the default tolerance 0xEE and 0xF1 still match, being 3 apart.
  return std::abs(a.red() - b.red()) <= tol && std::abs(a.green() - b.green()) <= tol &&
         std::abs(a.blue() - b.blue()) <= tol;
}

// An opaque view of a translucent colour laid over another.
QColor over(QColor top, QColor below) {
  // For black at alpha 14 the weight is 14 / 255, about 0.055, so a channel of 255 below it
  // becomes 241. The result is opaque.
  const double a = top.alphaF();
  return QColor::fromRgbF(top.redF() * a + below.redF() * (1 - a), top.greenF() * a + below.greenF() * (1 - a),
                          top.blueF() * a + below.blueF() * (1 - a));
}

// How many pixels of a region are close to a colour.
int count(const QImage& img, QRect r, QColor c, int tol = 3) {
  int n = 0;
  // Clipping lets callers pass a region that reaches past the image; an empty intersection counts
  // 0.
  r = r.intersected(img.rect());
  for (int y = r.top(); y <= r.bottom(); ++y)
    for (int x = r.left(); x <= r.right(); ++x) n += near(img.pixelColor(x, y), c, tol);
  return n;
}

// Mean row of the pixels of a region close to a colour (-1 when none).
double meanRow(const QImage& img, QRect r, QColor c, int tol) {
  // The region is not clipped as in count, so it must lie inside the image. A result of -1 cannot
  // be a real row, which lets callers detect missing ink.
  double sum = 0;
  int n = 0;
  for (int y = r.top(); y <= r.bottom(); ++y)
    for (int x = r.left(); x <= r.right(); ++x)
      if (near(img.pixelColor(x, y), c, tol)) sum += y, ++n;
  return n ? sum / n : -1;
}

// sendEvent delivers before it returns and does not take ownership, so the events can live on the
// stack and the hover state can be checked right after the call.
void hover(QWidget& w, bool in) {
  if (in) {
    QEnterEvent e(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QApplication::sendEvent(&w, &e);
  } else {
    QEvent e(QEvent::Leave);
    QApplication::sendEvent(&w, &e);
  }
}

// Gives w the keyboard focus for real (its window active), as a user's Tab would.
bool focus(QWidget& w) {
  // The window is shown and activated before setFocus, because hasFocus stays false while the
  // window is inactive. Callers assert the result, since a focus picture means nothing without
  // real focus.
  QWidget* win = w.window();
  win->show();
  win->activateWindow();
  QApplication::setActiveWindow(win);
  w.setFocus(Qt::TabFocusReason);
  QApplication::processEvents();
  return w.hasFocus();
}

// ---- Avatar

TEST(Avatar, LetterIsFirstPrintableNonSpaceUpperCased) {
  // Blank names and names of unprintable characters fall back to "?", while a leading digit is a
  // valid letter and stays as it is.
  const struct {
    QString name, want;
  } cases[] = {
      {"", "?"},
      {"   \t ", "?"},
      {QString::fromUtf8("  émile"), QString::fromUtf8("É")},
      {"7 of 9", "7"},
      {"\u200Bzoe", "Z"},  // a zero-width space is not printable
      {"anna", "A"},
      {QString::fromUtf8("ß"), QString::fromUtf8("ß")},  // the simple mapping has no one-letter upper case
      {QString::fromUtf8("𐐨x"), QString::fromUtf8("𐐀")},  // outside the basic plane
  };
  for (const auto& c : cases) EXPECT_EQ(AvatarLetter(c.name), c.want) << c.name;

  Avatar a("");
  EXPECT_EQ(a.Letter(), "?");
  a.SetLetter("2nd");
  EXPECT_EQ(a.Letter(), "2");
  EXPECT_EQ(a.minimumSizeHint(), QSize(40, 40));
}

TEST(Avatar, DrawsWhiteLetterOnPrimaryDisc) {
  Avatar a("bob");
  place(a, 40, 40);
  const QImage img = shot(a);
  // Row 3 lies inside the disc but above the letter. The corner is about 28 units from the centre,
  // beyond the radius of 20, so it shows the window.
  EXPECT_TRUE(near(img.pixelColor(20, 3), ColorPrimary)) << img.pixelColor(20, 3);
  EXPECT_TRUE(near(img.pixelColor(0, 0), ColorBackground)) << "outside the disc";
  EXPECT_GT(count(img, QRect(10, 10, 20, 20), Qt::white, 10), 10) << "the letter";
  // The letter is drawn at 0.45 of the height (a capital's ink is about three quarters of that),
  // centred vertically.
  Avatar big("bob");
  place(big, 100, 100);
  const QImage bigImg = shot(big);
  int top = -1, bottom = -1;
  // Rows 10 to 89 and columns 20 to 79 stay inside the disc, which at row 10 spans x = 20 to 80.
  // White found there belongs to the letter, not to the surroundings.
  for (int y = 10; y < 90; ++y) {
    if (count(bigImg, QRect(20, y, 60, 1), Qt::white, 10) > 0) {
      if (top < 0) top = y;
      bottom = y;
    }
  }
  ASSERT_GE(top, 0);
  // 0.45 of 100 is 45, and three quarters of that is about 33 rows of ink; the margin of 4 covers
  // differences between fonts.
  EXPECT_NEAR(bottom - top + 1, 33, 4);
  EXPECT_NEAR((top + bottom) / 2.0, 50, 4);
}

// ---- Card

TEST(Card, MinimumIsContentPlus38AndObjectsStackWithPadding) {
  auto* a = new QWidget;
  a->setMinimumSize(100, 50);
  auto* b = new QWidget;
  b->setMinimumSize(60, 30);
  Card card({a, b});
  // Width takes the wider object (100 + 38 = 138), while height adds both objects and one padding
  // between them.
  EXPECT_EQ(card.minimumSizeHint(), QSize(100 + 38, 50 + SizePadding + 30 + 38));
  place(card, 200, 160);
  EXPECT_EQ(a->mapTo(&card, QPoint(0, 0)), QPoint(19, 19));
  // The height is read back from a instead of assuming 50: the card is taller than its minimum,
  // and the layout may give some of the extra to a.
  EXPECT_EQ(b->mapTo(&card, QPoint(0, 0)).y(), 19 + a->height() + SizePadding);
  EXPECT_EQ(a->width(), 200 - 38);
  EXPECT_EQ(card.Content()->geometry(), QRect(19, 19, 200 - 38, 160 - 38));
}

TEST(Card, DrawsPanelBorderAndShadowBelow) {
  Card card({new QLabel("x")});
  place(card, 200, 120);
  const QImage img = shot(card);
  // Well inside the panel and away from the short label at its left, so plain panel colour is
  // expected.
  EXPECT_TRUE(near(img.pixelColor(100, 60), ColorSurface)) << "panel";
  // The panel starts after the 3-unit margin, so row 3 is its border.
  EXPECT_TRUE(near(img.pixelColor(100, 3), ColorSeparator, 6)) << img.pixelColor(100, 3);
  EXPECT_TRUE(near(img.pixelColor(0, 60), ColorBackground)) << "the shadows start one unit in";
  // Below the panel the shadows overlap (two of them at 118): darker than the window, far from black.
  const QColor below = img.pixelColor(100, 118);
  // The expected value is built in layers: a white channel of 255 drops to 245 under alpha 10 and
  // then to about 232 under alpha 14.
  EXPECT_TRUE(near(below, over(QColor(0, 0, 0, 14), over(QColor(0, 0, 0, 10), ColorBackground)), 3)) << below;
  // Across, the right edge shows only the outer shadow one unit beyond the others.
  EXPECT_TRUE(near(img.pixelColor(199, 60), ColorBackground)) << img.pixelColor(199, 60);
  // Column 198 has the alpha 10 shadow alone, one unit inside the widget's last column, which
  // stays clear.
  EXPECT_TRUE(near(img.pixelColor(198, 60), over(QColor(0, 0, 0, 10), ColorBackground), 2)) << img.pixelColor(198, 60);
}

// ---- ConnectButton

struct ButtonLook {
  const char* name;
  // The tables fill this by position as Label, Sub, Busy, Active, Enabled. Three bools in a row
  // still compile when swapped, so a new order in ButtonState must be carried into the cases.
  ButtonState state;
  bool hovered;
  QColor fill, ring;
  // True when the ring is 6 wide, so that it still covers row 9.
  bool wideRing;
};

TEST(ConnectButton, StateDecidesColours) {
  const QColor hoverFill(0xEE, 0xF1, 0xF8);
  // The rows fix which flag wins. Busy sets the ring whatever the other flags are, Active sets the
  // fill even while busy, and hovering changes the fill just for a button that is enabled, not
  // busy and not active.
  const ButtonLook cases[] = {
      {"disabled", {"Connect", "", false, false, false}, false, ColorDisabledFill, ColorSeparator, false},
      {"disabled hovered", {"Connect", "", false, false, false}, true, ColorDisabledFill, ColorSeparator, false},
      {"enabled", {"Connect", "Tap", false, false, true}, false, ColorSurface, ColorPrimary, false},
      {"hovered", {"Connect", "Tap", false, false, true}, true, hoverFill, ColorPrimary, false},
      {"active", {"Disconnect", "", false, true, true}, true, ColorPrimary, ColorPrimary, false},
      {"busy not enabled", {"Connecting", "", true, false, false}, false, ColorSurface, ColorWarning, true},
      {"busy hovered", {"Connecting", "", true, false, true}, true, ColorSurface, ColorWarning, true},
      {"busy active", {"Stopping", "", true, true, true}, false, ColorPrimary, ColorWarning, true},
  };
  for (const auto& c : cases) {
    ConnectButton b;
    b.SetState(c.state, [] {});
    place(b, 150, 150);
    // Comes after place, which ends any hover.
    hover(b, c.hovered);
    const QImage img = shot(b);
    // Disc from 4 to 146; the ring is stroked inside it, 4 wide (6 when busy).
    EXPECT_TRUE(near(img.pixelColor(75, 30), c.fill)) << c.name << " fill " << img.pixelColor(75, 30);
    // The ring covers 4 to 8, or 4 to 10 when busy. Row 6 is therefore ring in both cases, and row
    // 9 tells the two widths apart.
    EXPECT_TRUE(near(img.pixelColor(75, 6), c.ring)) << c.name << " ring " << img.pixelColor(75, 6);
    EXPECT_TRUE(near(img.pixelColor(75, 9), c.wideRing ? c.ring : c.fill)) << c.name << " ring width";
    // Row 1 is outside the disc, where the focus ring would be drawn.
    EXPECT_TRUE(near(img.pixelColor(75, 1), ColorBackground)) << c.name << " no focus ring";
  }
}

TEST(ConnectButton, TextColoursFollowTheState) {
  struct Case {
    ButtonState state;
    QColor label, sub;
  } cases[] = {
      {{"Connect", "Tap to start", false, false, false}, ColorMuted, ColorMuted},
      {{"Connect", "Tap to start", false, false, true}, ColorPrimary, ColorMuted},
      {{"Connected", "00:12", false, true, true}, ColorSurface, ColorSurface},
  };
  for (const auto& c : cases) {
    ConnectButton b;
    // No action is needed here: the colours depend on the state, while the action affects whether
    // a tap does anything.
    b.SetState(c.state, nullptr);
    place(b, 150, 150);
    const QImage img = shot(b);
    // The label is searched in rows 55 to 79 and the small line in rows 82 to 99, so neither can
    // satisfy the other's check when both have the same colour.
    EXPECT_GT(count(img, QRect(20, 55, 110, 25), c.label, 8), 20) << c.state.Label;
    EXPECT_GT(count(img, QRect(20, 82, 110, 18), c.sub, 8), 5) << c.state.Sub;
  }
}

TEST(ConnectButton, LabelAloneIsCentredAndSubPushesItUp) {
  ConnectButton alone, both;
  alone.SetState({"Connect", "", false, false, true}, nullptr);
  both.SetState({"Connect", "Tap to start", false, false, true}, nullptr);
  place(alone, 150, 150);
  place(both, 150, 150);
  // Keeps out nearly all of the ring, which has the label's colour and would otherwise outweigh it
  // in the mean.
  const QRect inner(25, 25, 100, 100);
  const double a = meanRow(shot(alone), inner, ColorPrimary, 30);
  const double b = meanRow(shot(both), inner, ColorPrimary, 30);
  // meanRow gives -1 when no label pixel was found, and the comparisons below would then be
  // meaningless.
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  EXPECT_NEAR(a, 75, 4) << "label ink centred";
  const double subHeight = QFontMetricsF(Font(12)).height();
  EXPECT_NEAR(a - b, subHeight / 2, 2) << "the label rises by half the sub-label's height";
}

TEST(ConnectButton, WideAreaDrawsCentredCircleOfTheSmallerSide) {
  ConnectButton b;
  b.SetState({"Go", "", false, false, true}, nullptr);
  // The disc is 142 wide around x = 150, so it runs from 79 to 221. That puts 76 and 223 outside,
  // 81 and 218 on the ring and 90 on the fill.
  place(b, 300, 150);
  const QImage img = shot(b);
  EXPECT_TRUE(near(img.pixelColor(76, 75), ColorBackground)) << "left of the disc";
  EXPECT_TRUE(near(img.pixelColor(81, 75), ColorPrimary)) << "ring at the disc's left";
  EXPECT_TRUE(near(img.pixelColor(90, 75), ColorSurface));
  EXPECT_TRUE(near(img.pixelColor(218, 75), ColorPrimary)) << "ring at the disc's right";
  EXPECT_TRUE(near(img.pixelColor(223, 75), ColorBackground));
  EXPECT_TRUE(near(img.pixelColor(150, 6), ColorPrimary)) << "ring at the top";
}

TEST(ConnectButton, ActsOnTapAndActivationKeysOnlyWhenItCan) {
  struct Case {
    const char* name;
    ButtonState state;
    bool withAction;
    bool acts;
  } cases[] = {
      {"enabled", {"Connect", "", false, false, true}, true, true},
      {"active enabled", {"Disconnect", "", false, true, true}, true, true},
      {"not enabled", {"Connect", "", false, false, false}, true, false},
      {"busy and enabled", {"Connecting", "", true, false, true}, true, false},
      {"busy, not enabled", {"Connecting", "", true, false, false}, true, false},
      {"no action", {"Connect", "", false, false, true}, false, false},
  };
  for (const auto& c : cases) {
    ConnectButton b;
    int taps = 0;
    // An empty function stands for a button without an action; it must make the button inert even
    // though the state is enabled.
    b.SetState(c.state, c.withAction ? std::function<void()>([&] { ++taps; }) : nullptr);
    place(b, 150, 150);
    QTest::mouseClick(&b, Qt::LeftButton, {}, QPoint(75, 75));
    QTest::keyClick(&b, Qt::Key_Space);
    QTest::keyClick(&b, Qt::Key_Return);
    QTest::keyClick(&b, Qt::Key_Enter, Qt::KeypadModifier);
    QTest::keyClick(&b, Qt::Key_A);
    QTest::keyClick(&b, Qt::Key_Escape);
    QTest::mouseClick(&b, Qt::RightButton, {}, QPoint(75, 75));
    // Left click, Space, Return and keypad Enter make 4. The letter, Escape and the right click
    // must add nothing.
    EXPECT_EQ(taps, c.acts ? 4 : 0) << c.name;
    EXPECT_EQ(b.CanAct(), c.acts) << c.name;
    // The cursor has to agree with CanAct, so that the hand is not shown on a button that would
    // ignore the tap.
    EXPECT_EQ(b.cursor().shape(), c.acts ? Qt::PointingHandCursor : Qt::ArrowCursor) << c.name;
  }
}

TEST(ConnectButton, PressThenLeaveIsNoTap) {
  ConnectButton b;
  int taps = 0;
  b.SetState({"Connect", "", false, false, true}, [&] { ++taps; });
  place(b, 150, 150);
  QTest::mousePress(&b, Qt::LeftButton, {}, QPoint(75, 75));
  // x = 400 is far outside the 150-wide button. The release still goes to the button, as Qt
  // delivers it to the widget that took the press.
  QTest::mouseRelease(&b, Qt::LeftButton, {}, QPoint(400, 75));
  EXPECT_EQ(taps, 0);
}

TEST(ConnectButton, ActionMayReplaceTheState) {
  ConnectButton b;
  int taps = 0;
  // The callback replaces the stored function while it is running, so the button has to call a
  // copy; otherwise the running closure would be destroyed along with its captures.
  b.SetState({"Connect", "", false, false, true}, [&] {
    ++taps;
    b.SetState({"Connecting", "", true, false, true}, nullptr);  // drops the running action
  });
  place(b, 150, 150);
  QTest::mouseClick(&b, Qt::LeftButton, {}, QPoint(75, 75));
  // The state is now busy and the action empty, so Space must not run the first action again and
  // the count stays at 1.
  QTest::keyClick(&b, Qt::Key_Space);
  EXPECT_EQ(taps, 1);
  EXPECT_EQ(b.Label(), "Connecting");
  EXPECT_TRUE(b.State().Busy);
  EXPECT_EQ(b.cursor().shape(), Qt::ArrowCursor);
}

TEST(ConnectButton, HoverAndFocusShowAndClear) {
  QWidget win;
  // A second focusable widget gives the focus somewhere to go, so that losing it can be tested.
  // Both children belong to win.
  auto* other = new QWidget(&win);
  other->setFocusPolicy(Qt::StrongFocus);
  auto* b = new ConnectButton(&win);
  b->SetState({"Connect", "", false, false, true}, [] {});
  b->setGeometry(0, 0, 150, 150);
  other->setGeometry(0, 160, 10, 10);
  place(win, 150, 170);

  hover(*b, true);
  EXPECT_TRUE(b->Hovered());
  hover(*b, false);
  EXPECT_FALSE(b->Hovered());
  EXPECT_TRUE(near(shot(*b).pixelColor(75, 30), ColorSurface));

  ASSERT_TRUE(focus(*b));
  // Row 1 lies between the widget's edge and the disc at 4, where nothing but the focus ring
  // draws.
  EXPECT_TRUE(near(shot(*b).pixelColor(75, 1), ColorPrimary)) << "focus ring outside the disc";
  ASSERT_TRUE(focus(*other));
  EXPECT_TRUE(near(shot(*b).pixelColor(75, 1), ColorBackground));
  EXPECT_EQ(b->minimumSizeHint(), QSize(150, 150));
  // Masked because a focus policy is a set of bits: policies that add click focus pass too.
  EXPECT_EQ(b->focusPolicy() & Qt::TabFocus, Qt::TabFocus);
}

TEST(ConnectButton, StartsEmptyAndInert) {
  ConnectButton b;
  // Compares texts and flags together through the defaulted operator== of ButtonState.
  EXPECT_EQ(b.State(), ButtonState{});
  EXPECT_FALSE(b.CanAct());
  EXPECT_EQ(b.cursor().shape(), Qt::ArrowCursor);
}

// ---- NavBar

std::vector<NavItem> threeItems() {
  // The order matters: tests address tabs by index and expect "Profile" at 1.
  return {{"VPN", IconTabVPN}, {"Profile", IconTabProfile}, {"Settings", IconTabSettings}};
}

TEST(NavBar, SelectChangesOnlyValidIndexesAndNeverCallsBack) {
  // Declared before the bar so that it outlives the callback, which holds a reference to it.
  std::vector<int> calls;
  NavBar bar(threeItems(), [&](int i) { calls.push_back(i); });
  EXPECT_EQ(bar.Selected(), 0);
  EXPECT_TRUE(bar.Tab(0)->IsSelected());
  // With three items, 3 is the first index past the end and -1 the last before the start.
  for (int bad : {-1, 3, 100}) {
    bar.Select(bad);
    EXPECT_EQ(bar.Selected(), 0) << bad;
  }
  bar.Select(2);
  EXPECT_EQ(bar.Selected(), 2);
  EXPECT_FALSE(bar.Tab(0)->IsSelected());
  EXPECT_FALSE(bar.Tab(1)->IsSelected());
  EXPECT_TRUE(bar.Tab(2)->IsSelected());
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(bar.Tab(3), nullptr);
  EXPECT_EQ(bar.Tab(-1), nullptr);
}

TEST(NavBar, TabsActOnTapAndKeysAlsoWhenSelected) {
  std::vector<int> calls;
  NavBar bar(threeItems(), [&](int i) { calls.push_back(i); });
  // Gives tabs 100 wide, so the point (50, 30), in the tab's own coordinates, is near its middle.
  place(bar, 300, 60);
  QTest::mouseClick(bar.Tab(1), Qt::LeftButton, {}, QPoint(50, 30));
  EXPECT_EQ(bar.Selected(), 1);
  EXPECT_TRUE(bar.Tab(1)->IsSelected());
  EXPECT_FALSE(bar.Tab(0)->IsSelected());
  QTest::mouseClick(bar.Tab(1), Qt::LeftButton, {}, QPoint(50, 30));  // already selected
  QTest::keyClick(bar.Tab(2), Qt::Key_Space);
  QTest::keyClick(bar.Tab(0), Qt::Key_Return);
  QTest::keyClick(bar.Tab(1), Qt::Key_Enter, Qt::KeypadModifier);
  QTest::keyClick(bar.Tab(2), Qt::Key_X);
  QTest::mouseClick(bar.Tab(2), Qt::RightButton, {}, QPoint(50, 30));
  // Two taps on tab 1, then Space on 2, Return on 0 and Enter on 1. The second 1 shows that an
  // already selected tab reports again; the X key and the right click leave no entry.
  EXPECT_EQ(calls, (std::vector<int>{1, 1, 2, 0, 1}));
  EXPECT_EQ(bar.Selected(), 1);

  // activate tests the function before calling it, as calling an empty std::function would throw.
  NavBar silent(threeItems(), nullptr);
  QTest::keyClick(silent.Tab(2), Qt::Key_Space);
  EXPECT_EQ(silent.Selected(), 2) << "no action still selects";
}

// The focus frame shows only where the keyboard put the focus: a tapped tab takes none, and a tap
// takes it from the tab that held it (which the tap does not select).
TEST(NavBar, TappedTabShowsNoFocusFrame) {
  QWidget win;
  auto* bar = new NavBar(threeItems(), nullptr, &win);
  bar->setGeometry(0, 0, 300, 60);
  place(win, 300, 60);
  auto frameOn = [&](int tab) {
    const QImage img = shot(*bar);
    // The frame's left stroke covers x = 4 to 6 of a tab, and tabs start at 100 * tab. Row 31 is
    // near mid-height, away from the rounded corners.
    return near(img.pixelColor(100 * tab + 5, 31), ColorPrimary, 10);
  };

  QTest::mouseClick(bar->Tab(1), Qt::LeftButton, {}, QPoint(50, 30));
  EXPECT_EQ(bar->Selected(), 1);
  EXPECT_FALSE(bar->Tab(1)->hasFocus());
  QApplication::processEvents();
  EXPECT_FALSE(frameOn(1)) << "tapped, not focused";

  ASSERT_TRUE(focus(*bar->Tab(2)));  // as Tab would
  EXPECT_TRUE(frameOn(2));
  // The tap lands on a different tab from the focused one, so this covers the press handler
  // clearing the focus of a sibling.
  QTest::mouseClick(bar->Tab(0), Qt::LeftButton, {}, QPoint(50, 30));
  EXPECT_EQ(bar->Selected(), 0);
  // The focus must be gone altogether, not moved to the tapped tab or a neighbour.
  EXPECT_EQ(QApplication::focusWidget(), nullptr);
  QApplication::processEvents();
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(frameOn(i)) << i;

  // The keyboard still walks the tabs.
  EXPECT_EQ(bar->Tab(0)->focusPolicy() & Qt::TabFocus, Qt::TabFocus);
  ASSERT_TRUE(focus(*bar->Tab(1)));
  // Qt walks focusable widgets in the order they were created, and the bar creates its tabs from
  // left to right, so 2 follows 1.
  QTest::keyClick(bar->Tab(1), Qt::Key_Tab);
  EXPECT_TRUE(bar->Tab(2)->hasFocus());
  EXPECT_TRUE(frameOn(2));
}

TEST(NavBar, GeometryOwnsAndCursor) {
  NavBar bar(threeItems(), nullptr);
  EXPECT_EQ(bar.minimumSizeHint(), QSize(288, 60));
  // Without items the width is 96 * 0, and the height does not depend on the count.
  EXPECT_EQ(NavBar({}, nullptr).minimumSizeHint(), QSize(0, 60));
  EXPECT_EQ(bar.Tab(0)->minimumSizeHint(), QSize(72, 59));
  place(bar, 300, 64);
  // The separator takes row 0, so a bar of 64 leaves 63 for the tabs.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(bar.Tab(i)->geometry(), QRect(100 * i, 1, 100, 63)) << i;
  place(bar, 301, 60);  // edges rounded, no gaps
  // QRect::right() is left + width - 1, hence the + 1 here and 300 as the last column of a bar 301
  // wide.
  EXPECT_EQ(bar.Tab(0)->geometry().right() + 1, bar.Tab(1)->geometry().left());
  EXPECT_EQ(bar.Tab(2)->geometry().right(), 300);

  NavBar other(threeItems(), nullptr);
  EXPECT_TRUE(bar.Owns(bar.Tab(2)));
  // The other bar has an equal tab at the same index; ownership goes by pointer, not by label or
  // position.
  EXPECT_FALSE(bar.Owns(other.Tab(2)));
  EXPECT_FALSE(bar.Owns(&bar));
  EXPECT_FALSE(bar.Owns(nullptr));
  EXPECT_EQ(bar.Tab(1)->Label(), "Profile");
  EXPECT_EQ(bar.Tab(1)->Index(), 1);
  EXPECT_EQ(bar.Tab(1)->cursor().shape(), Qt::ArrowCursor);
}

TEST(NavBar, SelectedTabDrawsInPrimaryOthersMuted) {
  QWidget win;
  auto* bar = new NavBar(threeItems(), nullptr, &win);
  bar->setGeometry(0, 0, 300, 60);
  place(win, 300, 60);
  const QImage img = shot(*bar);
  EXPECT_TRUE(near(img.pixelColor(150, 0), ColorSeparator)) << "top line";
  EXPECT_TRUE(near(img.pixelColor(150, 1), ColorSurface)) << "background";
  const QRect tab0(0, 1, 100, 59), tab1(100, 1, 100, 59);
  // Selected: a fully opaque icon and a bold primary label; unselected: a faded icon, a muted label.
  EXPECT_GT(count(img, tab0, ColorPrimary, 10), 30);
  // Checks for absence use the wider tolerance of 30, so even a roughly primary pixel would fail
  // them, while checks for presence ask for a closer match.
  EXPECT_EQ(count(img, tab1, ColorPrimary, 30), 0);
  EXPECT_GT(count(img, tab1, ColorMuted, 10), 5);
  // Alpha 102 of 255 is 0.4, the opacity nav_bar.cpp gives to unselected icons.
  EXPECT_GT(count(img, tab1, over(QColor(0x17, 0x33, 0x71, 102), ColorSurface), 12), 5) << "icon at 40 %";

  bar->Select(1);
  QApplication::processEvents();
  const QImage after = shot(*bar);
  EXPECT_EQ(count(after, tab0, ColorPrimary, 30), 0);
  EXPECT_GT(count(after, tab1, ColorPrimary, 10), 30);

  // Focus draws a primary rounded outline 4 units inside the tab.
  ASSERT_TRUE(focus(*bar->Tab(2)));
  const QImage focused = shot(*bar);  // tab 2 starts at (200, 1)
  EXPECT_TRUE(near(focused.pixelColor(205, 31), ColorPrimary, 10)) << focused.pixelColor(205, 31);
  // x = 202 is inside tab 2 but outside its frame, which shows that the outline is inset and does
  // not fill the tab's edge.
  EXPECT_TRUE(near(focused.pixelColor(202, 31), ColorSurface));
  EXPECT_TRUE(near(focused.pixelColor(105, 31), ColorSurface)) << "only the focused tab";
  ASSERT_TRUE(focus(*bar->Tab(0)));
  // Tab 2 must drop its frame once the focus has moved to tab 0.
  EXPECT_TRUE(near(shot(*bar).pixelColor(205, 31), ColorSurface));
}

// ---- Pill

TEST(Pill, KindDecidesColoursUnknownIsNeutral) {
  const struct {
    int kind;
    QColor background, text;
  } cases[] = {
      {PillNeutral, ColorDisabledFill, ColorMuted},
      {PillSuccess, QColor(0x00, 0xB0, 0x31, 38), QColor(0x00, 0x7A, 0x22)},
      {PillWarning, QColor(0xFF, 0xC2, 0x00, 64), QColor(0x7A, 0x56, 0x00)},
      {PillError, QColor(0xCD, 0x3D, 0x50, 38), ColorError},
      {7, ColorDisabledFill, ColorMuted},
      {-1, ColorDisabledFill, ColorMuted},
  };
  for (const auto& c : cases) {
    // Values outside the enum, 7 and -1, are passed as plain ints and must look the same as
    // PillNeutral.
    Pill pill("Connected", c.kind);
    place(pill, pill.minimumSizeHint().width(), pill.minimumSizeHint().height());
    const QImage img = shot(pill);
    const int h = img.height();
    // Some backgrounds are translucent, so the expected colour is first blended over the window's.
    // x = 7 at mid-height falls in the space left of the text.
    EXPECT_TRUE(near(img.pixelColor(7, h / 2), over(c.background, ColorBackground), 2))
        << c.kind << " " << img.pixelColor(7, h / 2);
    EXPECT_TRUE(near(img.pixelColor(0, 0), ColorBackground)) << c.kind << " rounded ends";
    EXPECT_GT(count(img, img.rect(), c.text, 12), 10) << c.kind;
    EXPECT_EQ(pill.Kind(), c.kind);
  }
}

TEST(Pill, MinimumFitsBoldTextWithMarginsAndFollowsText) {
  Pill empty("");
  const QSize e = empty.minimumSizeHint();
  // Empty text measures 0, which leaves the fixed 24.
  EXPECT_EQ(e.width(), 24);
  EXPECT_GE(e.height(), 12 + 8);
  Pill pill("Reconnecting", PillWarning);
  QFont bold = Font(12, true);
  // The 0.5 allows for rounding of the fractional text width.
  EXPECT_GE(pill.minimumSizeHint().width() - 24, QFontMetricsF(bold).horizontalAdvance("Reconnecting") - 0.5);
  // Shows that the check above means something: bold text is wider, so a width measured with the
  // regular font would be too small.
  EXPECT_GT(QFontMetricsF(bold).horizontalAdvance("Reconnecting"), QFontMetricsF(Font(12)).horizontalAdvance("Reconnecting"));
  // The height comes from the font's line height, so it is the same for empty and long text.
  EXPECT_EQ(pill.minimumSizeHint().height(), e.height());
  pill.SetText("On");
  EXPECT_EQ(pill.Text(), "On");
  EXPECT_LT(pill.minimumSizeHint().width(), 60);
}

// ---- Tap

TEST(Tap, TapAnywhereOnContentRunsActionWithHandCursor) {
  int taps = 0;
  auto* label = new QLabel("Open the page");
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);  // would otherwise keep the press
  Tap tap(label, [&] { ++taps; });
  place(tap, 200, 40);
  // The tap adds no margins of its own around the content.
  EXPECT_EQ(tap.minimumSizeHint(), label->minimumSizeHint());
  QTest::mouseClick(&tap, Qt::LeftButton, {}, label->geometry().center());
  EXPECT_EQ(taps, 1);
  QTest::mouseClick(&tap, Qt::RightButton, {}, QPoint(5, 5));
  QTest::mousePress(&tap, Qt::LeftButton, {}, QPoint(5, 5));
  // A release outside the 200-wide tap cancels the press, so neither this nor the right click
  // changes the count.
  QTest::mouseRelease(&tap, Qt::LeftButton, {}, QPoint(500, 5));
  EXPECT_EQ(taps, 1);
  EXPECT_EQ(tap.cursor().shape(), Qt::PointingHandCursor);
  EXPECT_EQ(tap.focusPolicy(), Qt::NoFocus);
  EXPECT_EQ(tap.Content(), label);
  EXPECT_EQ(label->geometry(), tap.rect());
}

TEST(Tap, ClickOnTheContentWidgetReachesTheTap) {
  // A real pointer press lands on the topmost widget under it; the content must let it through.
  int taps = 0;
  auto* content = new QWidget;
  auto* row = new QHBoxLayout(content);
  auto* label = new QLabel("Row");
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  row->addWidget(label);
  // A line edit normally handles presses itself, which makes it a strict check that nested
  // children let them through.
  row->addWidget(new QLineEdit("drawn only"));
  QWidget win;
  auto* tap = new Tap(content, [&] { ++taps; }, &win);
  tap->setGeometry(0, 0, 300, 40);
  place(win, 300, 40);
  // childAt skips widgets that are transparent for mouse events, so it finds the tap although the
  // label is drawn on top of it.
  EXPECT_EQ(win.childAt(label->mapTo(&win, QPoint(5, 5))), tap);
  // Through the window, as the platform delivers a pointer press.
  QTest::mouseClick(win.windowHandle(), Qt::LeftButton, {}, label->mapTo(&win, label->rect().center()));
  // This second click is near the right end, away from the label, and brings the count to 2.
  QTest::mouseClick(win.windowHandle(), Qt::LeftButton, {}, QPoint(290, 20));
  EXPECT_EQ(taps, 2);
}

// ---- UsageBars

TEST(UsageBars, BarFraction) {
  // 5.9 and 6.5 lie on either side of the 6 % floor. Not-a-number fails the p > 0 comparison and
  // gives 0, while infinity passes it and is capped at 1.
  const struct {
    double p, want;
  } cases[] = {{0, 0}, {-5, 0}, {std::numeric_limits<double>::quiet_NaN(), 0}, {1, 0.06}, {5.9, 0.06},
               {6.5, 0.065}, {50, 0.5}, {100, 1}, {150, 1}, {std::numeric_limits<double>::infinity(), 1}};
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(BarFraction(c.p), c.want) << c.p;
}

TEST(UsageBars, HeaderAveragesTheFirstSevenOverSeven) {
  auto rows = [](std::vector<double> pod) {
    std::vector<proto::Daily> out;
    // The header uses the third field, percent_of_day; the second, percent_of_busiest, drives the
    // bar heights and is left at 0.
    for (double d : pod) out.push_back({"DAY", 0, d});
    return out;
  };
  // The divisor stays 7 however many rows there are: 10 + 5 + 6 = 21 gives 3.0. In the eight-row
  // case the 70 is ignored, so 70 / 7 gives 10.0.
  const struct {
    std::vector<proto::Daily> rows;
    const char* want;
  } cases[] = {
      {{}, "0.0% this week"},
      {rows({10, 5, 6}), "3.0% this week"},
      {rows({10, 10, 10, 10, 10, 10, 10, 70}), "10.0% this week"},
      {rows({87.5}), "12.5% this week"},
      {rows({100, 100, 100, 100, 100, 100, 100}), "100.0% this week"},
  };
  for (const auto& c : cases) EXPECT_EQ(UsageBars(c.rows).Header(), c.want) << c.want;
}

TEST(UsageBars, LettersFromDaysOrDefaults) {
  UsageBars none;
  QString letters;
  for (int i = 0; i < 7; ++i) letters += none.Letter(i);
  EXPECT_EQ(letters, "MTWTFSS");

  // Just four rows are given, so column 4 has no row at all and must use its default, as the blank
  // days do.
  UsageBars some({{"  saturday", 0, 0}, {"", 0, 0}, {QString::fromUtf8("\t\u00fcber").toStdString(), 0, 0}, {"   ", 0, 0}});
  EXPECT_EQ(some.Letter(0), "S");
  EXPECT_EQ(some.Letter(1), "T") << "empty day: the column's default";
  EXPECT_EQ(some.Letter(2), QString::fromUtf8("Ü"));
  EXPECT_EQ(some.Letter(3), "T");
  EXPECT_EQ(some.Letter(4), "F");
  // Index 9 is past the seven default letters. A day text still supplies its own letter, and a
  // blank one gives an empty string.
  EXPECT_EQ(DayInitial("x", 9), "X");
  EXPECT_EQ(DayInitial("", 9), "");
}

// Reads a column at the current size: the track colour and the fill colour by height.
TEST(UsageBars, DrawsFillsFromTheBottomOfTheirTracks) {
  // The daemon's reply to "usage", decoded as the desktop receives it.
  std::vector<proto::Daily> rows;
  // DecodeData's result converts to false on success and the rows come back through the second
  // argument. An assert is used because the checks below need the data.
  ASSERT_FALSE(proto::DecodeData(R"([{"day":"MONDAY","percent_of_busiest":100,"percent_of_day":8.33},
      {"day":"TUESDAY","percent_of_busiest":50,"percent_of_day":4.17},
      {"day":"WEDNESDAY","percent_of_busiest":1,"percent_of_day":0.08},
      {"day":"THURSDAY","percent_of_busiest":0,"percent_of_day":0},
      {"day":"FRIDAY","percent_of_busiest":150,"percent_of_day":12}])",
                                 rows));
  ASSERT_EQ(rows.size(), 5u);
  UsageBars bars(rows);
  EXPECT_EQ(bars.minimumSizeHint(), QSize(252, 102));
  // 8.33 + 4.17 + 0.08 + 0 + 12 = 24.58, and divided by 7 that is about 3.51.
  EXPECT_EQ(bars.Header(), "3.5% this week");
  place(bars, 252, 102);
  const QImage img = shot(bars);
  // The lowest 22 units are kept for the day letters, so the tracks are 80 high.
  const int bh = 102 - 22;
  // 252 / 7 makes columns 36 wide, with their centres 18 in.
  auto px = [&](int col, int y) { return img.pixelColor(36 * col + 18, y); };  // column centre
  // Column 0 is at 100 and column 4 at 150, which is capped to the same full bar.
  for (int col : {0, 4}) {  // full
    EXPECT_TRUE(near(px(col, 3), ColorPrimary)) << col;
    EXPECT_TRUE(near(px(col, bh - 3), ColorPrimary)) << col;
  }
  // At 50 % the fill is 40 high and covers rows 40 to 79, so row 20 is track and row 60 is fill.
  EXPECT_TRUE(near(px(1, bh / 4), ColorDisabledFill)) << "upper half of a 50 % bar is track";
  EXPECT_TRUE(near(px(1, bh * 3 / 4), ColorPrimary));
  EXPECT_TRUE(near(px(2, bh - 2), ColorPrimary, 40)) << "a 1 % day still shows a 6 % stub " << px(2, bh - 2);
  // The stub is 0.06 * 80 = 4.8 high and starts at 75.2, so row 72 is already above it.
  EXPECT_TRUE(near(px(2, bh - 8), ColorDisabledFill));
  // Column 3 has a row with 0 %, while 5 and 6 have no row; both cases show a bare track.
  for (int col : {3, 5, 6}) {
    EXPECT_TRUE(near(px(col, bh - 3), ColorDisabledFill)) << col << " empty track";
    EXPECT_TRUE(near(px(col, 3), ColorDisabledFill)) << col;
    EXPECT_TRUE(bars.FillRect(col).isEmpty()) << col;
  }
  // A 24-wide track centred in a 36-wide column runs from 6 to 30, so x = 3 is outside it.
  EXPECT_TRUE(near(img.pixelColor(3, 40), ColorBackground)) << "between tracks";
  EXPECT_GT(count(img, QRect(0, bh + 4, 252, 18), ColorMuted, 10), 20) << "day letters";
  EXPECT_DOUBLE_EQ(bars.FillRect(2).height(), 0.06 * bh);
  // The fill keeps its lower edge on the track's bottom whatever its height.
  EXPECT_DOUBLE_EQ(bars.FillRect(2).bottom(), bh);

  bars.SetRows({});
  QApplication::processEvents();
  EXPECT_TRUE(near(shot(bars).pixelColor(18, bh - 3), ColorDisabledFill)) << "new rows drawn";
  EXPECT_EQ(bars.Header(), "0.0% this week");
}

TEST(UsageBars, NarrowColumnsNarrowTheBarsAndKeepThemCentred) {
  UsageBars bars({{"MONDAY", 100, 0}, {"TUESDAY", 100, 0}, {"W", 100, 0}, {"T", 100, 0}});
  place(bars, 140, 102);  // column 20 wide: bars 16 wide, 2 from each side
  const QImage img = shot(bars);
  for (int col = 0; col < 4; ++col) {
    // The bar covers 2 to 18 of its column, so 1 and 18 show the window while 3 and 16 are fill.
    EXPECT_TRUE(near(img.pixelColor(20 * col + 1, 40), ColorBackground)) << col;
    EXPECT_TRUE(near(img.pixelColor(20 * col + 3, 40), ColorPrimary)) << col;
    EXPECT_TRUE(near(img.pixelColor(20 * col + 16, 40), ColorPrimary)) << col;
    EXPECT_TRUE(near(img.pixelColor(20 * col + 18, 40), ColorBackground)) << col;
  }
  // Column 3 starts at 60, and the 2 units of side space put the track at 62.
  EXPECT_EQ(bars.TrackRect(3), QRectF(62, 0, 16, 80));
  // Wide columns cap the bars at 24.
  place(bars, 700, 102);
  // Columns are now 100 wide, and (100 - 24) / 2 = 38 keeps the capped bar centred.
  EXPECT_EQ(bars.TrackRect(0), QRectF(38, 0, 24, 80));
}

}  // namespace
}  // namespace tessolink::gui::widgets
