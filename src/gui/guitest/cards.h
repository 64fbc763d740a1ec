#pragma once
// Checks for the cards that dialogs and pop-ups lay over a window: the size rule they follow, that
// a card lies inside its window within the margins with every text whole, and that an open card
// follows the window as it is resized. Written against plain widgets (the window, the card panel),
// so every widget test can use them. Only tests include this header.
#include <QLabel>
#include <QPointer>
#include <QRect>
#include <QSize>
#include <QString>
#include <QWidget>
#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace tessolink::gui::guitest {

inline std::string Text(QSize s) { return std::to_string(s.width()) + "x" + std::to_string(s.height()); }
inline std::string Text(const QRect& r) {
  return std::to_string(r.x()) + "," + std::to_string(r.y()) + " " + Text(r.size());
}

// The part of a window of that size that a card may take: all but 16 on the left and on the
// right, and 24 above and below.
inline QRect CardRoom(QSize window) { return {16, 24, window.width() - 32, window.height() - 48}; }

// The size that the card rule gives a card that wants wanted in a window of that size: the wanted
// size within CardRoom, never below 0 (a wanted height of 0 leaves the height to the card).
inline QSize RuleSize(QSize window, QSize wanted) {
  return {std::max(0, std::min(wanted.width(), window.width() - 32)),
          std::max(0, std::min(wanted.height(), window.height() - 48))};
}

// Whether card lies inside window within CardRoom and shows all of every text it holds: each label
// that shows (with a text) lies across its whole width inside every widget between it and the
// card, so nothing cuts it off at a side, and one that wraps is at least as tall as its text needs
// at its width. At least one label shows.
inline ::testing::AssertionResult CardFits(const QWidget* window, const QWidget* card) {
  const QRect at(card->mapTo(window, QPoint(0, 0)), card->size());
  const QRect room = CardRoom(window->size());
  if (!room.contains(at)) {
    return ::testing::AssertionFailure() << "the card " << Text(at) << " leaves the room " << Text(room);
  }
  int labels = 0;
  for (const QLabel* l : card->findChildren<QLabel*>()) {
    if (!l->isVisibleTo(card) || l->text().isEmpty()) continue;
    ++labels;
    const std::string what = "the text \"" + l->text().left(40).toStdString() + "\"";
    for (const QWidget* p = l->parentWidget(); p != nullptr; p = p->parentWidget()) {
      const int left = l->mapTo(p, QPoint(0, 0)).x();
      if (left < 0 || left + l->width() > p->width()) {
        return ::testing::AssertionFailure() << what << " (x " << left << ", width " << l->width() << ") is cut off by "
                                             << p->metaObject()->className() << " \"" << p->objectName().toStdString()
                                             << "\" of width " << p->width();
      }
      if (p == card) break;
    }
    if (l->hasHeightForWidth() && l->height() < l->heightForWidth(l->width())) {
      return ::testing::AssertionFailure() << what << " is " << l->height() << " high at width " << l->width()
                                           << ", its lines need " << l->heightForWidth(l->width());
    }
  }
  if (labels == 0) return ::testing::AssertionFailure() << "the card shows no text";
  return ::testing::AssertionSuccess();
}

// One kind of card for ExpectCardsFollowTheWindow: its name, the size it asks for, how to open it
// over the window as the window is now (returning its card panel, or null when nothing opened)
// and to close it again, and checks of its own content to run besides CardFits (may be empty).
struct CardKind {
  std::string name;
  QSize wanted;
  std::function<QWidget*()> open;
  std::function<void()> close;
  std::function<void(const QWidget* card)> check;
};

// The window sizes the check takes a card through: the program's smallest window, a large one and
// the one it starts with.
inline constexpr QSize kSmallestWindow(400, 640);
inline constexpr QSize kLargeWindow(1200, 1000);
inline constexpr QSize kStartWindow(480, 820);

// Each kind is opened in a large window and in one of the program's smallest size, and the window
// is then taken to the smallest size, the large one, the starting one, and back to the size it
// opened at. After opening and after each resize the card fits the window (CardFits), is as wide
// as the card rule gives for the window's size and, when it wants a height, at least as high; and
// at each window size it has the same place and size, however it opened and whatever sizes the
// window had before: as if it had opened at that size. window is shown; settle runs the pending
// layouts after each resize.
inline void ExpectCardsFollowTheWindow(QWidget* window, const std::vector<CardKind>& kinds,
                                       const std::function<void()>& settle) {
  for (const CardKind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    std::map<std::pair<int, int>, QRect> seen;  // by window size, the card's first geometry there
    for (const QSize opened : {kLargeWindow, kSmallestWindow}) {
      SCOPED_TRACE("opened at " + Text(opened));
      window->resize(opened);
      settle();
      ASSERT_EQ(window->size(), opened);
      QPointer<QWidget> card = kind.open();
      ASSERT_NE(card, nullptr) << "it opens";
      settle();
      for (const QSize size : {opened, kSmallestWindow, kLargeWindow, kStartWindow, opened}) {
        SCOPED_TRACE("window " + Text(size));
        window->resize(size);
        settle();
        ASSERT_EQ(window->size(), size);
        ASSERT_NE(card, nullptr) << "it stays open";
        EXPECT_TRUE(CardFits(window, card));
        if (kind.check) kind.check(card);
        const QSize rule = RuleSize(size, kind.wanted);
        EXPECT_EQ(card->width(), rule.width()) << "as wide as the rule gives";
        EXPECT_GE(card->height(), rule.height()) << "at least as high as it wants within the window";
        const QRect at(card->mapTo(window, QPoint(0, 0)), card->size());
        const auto [first, fresh] = seen.emplace(std::pair(size.width(), size.height()), at);
        if (!fresh) {
          EXPECT_EQ(Text(at), Text(first->second)) << "as it was at this size before";
        }
      }
      kind.close();
      settle();
      EXPECT_TRUE(card.isNull() || !card->isVisible()) << "it closes";
    }
  }
}

}  // namespace tessolink::gui::guitest
