#pragma once
// The bottom tab bar of the shell: one NavTab per item, side by side in equal widths below a
// one-unit separator line. A tab acts on a pointer tap and on Space, Return or keypad Enter while
// focused: it becomes the selected one and onSelect runs with its index (also when it already was).
// Tabs take the keyboard focus from Tab and Shift+Tab only, and show their focus frame while they
// hold it; a tap takes the focus from any tab of the bar, so no frame is left on one.
#include <QString>
#include <QWidget>
#include <functional>
#include <vector>

#include "gui/theme/icons.h"

namespace tessolink::gui::widgets {

struct NavItem {
  QString Label;
  theme::Icon Icon = theme::IconLogo;
};

class NavBar;

// One tab of a NavBar (a child widget of the bar, in item order).
class NavTab : public QWidget {
  Q_OBJECT
 public:
  NavBar* Bar() const { return bar_; }
  int Index() const { return idx_; }
  bool IsSelected() const { return selected_; }
  QString Label() const;

  QSize minimumSizeHint() const override;  // 72 x 59
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;

 private:
  friend class NavBar;
  NavTab(NavBar* bar, int idx);
  void setSelected(bool selected);

  NavBar* bar_;
  int idx_;
  bool selected_ = false;
  bool focused_ = false;
  bool pressed_ = false;
};

class NavBar : public QWidget {
  Q_OBJECT
 public:
  // Tab 0 selected. The items never change afterwards. onSelect may be empty.
  NavBar(std::vector<NavItem> items, std::function<void(int)> onSelect, QWidget* parent = nullptr);

  // Selects tab i without calling onSelect; an index outside 0..n-1 changes nothing.
  void Select(int i);
  int Selected() const { return selected_; }
  // Whether w is one of this bar's tabs.
  bool Owns(const QWidget* w) const;

  int Count() const { return static_cast<int>(items_.size()); }
  NavTab* Tab(int i) const;  // null outside 0..n-1
  const std::vector<NavItem>& Items() const { return items_; }

  QSize minimumSizeHint() const override;  // (96 x n) x 60
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  friend class NavTab;
  void activate(int i);
  void syncTabs();
  void layoutTabs();

  std::vector<NavItem> items_;
  std::function<void(int)> onSelect_;
  int selected_ = 0;
  std::vector<NavTab*> tabs_;
};

}  // namespace tessolink::gui::widgets
