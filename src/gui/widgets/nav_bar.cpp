/*
 * Lays out and draws a row of tabs and keeps the selected index. A completed tap or an activation
 * key on a tab ends in activate, which stores the index, copies the result into the tabs and then
 * runs the callback; Select takes the same route without the callback. Tabs hold just an index and
 * a pointer to their bar, and read label and icon from the bar's items when they need them.
 */
#include "gui/widgets/nav_bar.h"

#include <QFontMetricsF>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <cmath>

#include "gui/theme/theme.h"
#include "gui/widgets/letter.h"

namespace tessolink::gui::widgets {
namespace {
constexpr int kIcon = 24;
constexpr qreal kUnselectedOpacity = 0.4;
}  // namespace

// Label reads the bar's item list here, so the bar must have filled items_ before it creates tabs;
// its initialiser list does that. The bar is also the parent and deletes the tab.
NavTab::NavTab(NavBar* bar, int idx) : QWidget(bar), bar_(bar), idx_(idx) {
  // Reached by Tab only: a tapped tab takes no focus, so it shows no focus frame (see the press).
  setFocusPolicy(Qt::TabFocus);
  setAccessibleName(Label());
}

QString NavTab::Label() const { return bar_->items_[idx_].Label; }

QSize NavTab::minimumSizeHint() const { return {72, 59}; }
QSize NavTab::sizeHint() const { return minimumSizeHint(); }

void NavTab::setSelected(bool selected) {
  // syncTabs calls this for the whole row, so the check limits repaints to the tabs whose state
  // really changes.
  if (selected_ == selected) return;
  selected_ = selected;
  update();
}

void NavTab::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::TextAntialiasing);
  const qreal w = width(), h = height();
  if (focused_) {
    p.setPen(QPen(theme::ColorPrimary, 2));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(QRectF(5, 5, w - 10, h - 10), 7, 7);  // stroked inside (4, 4, W-8, H-8)
  }
  const QFont font = theme::Font(12, selected_);
  const qreal lh = QFontMetricsF(font).height();
  // Icon, a gap of 2 and the text line are centred as one block: with h = 59 and lh = 15 the icon
  // starts at 9 and the text at 35.
  const qreal iconTop = (h - kIcon - lh - 2) / 2;
  const QPixmap icon = theme::IconPixmap(bar_->items_[idx_].Icon, QSize(kIcon, kIcon), devicePixelRatioF());
  // The fading applies to the icon alone. Opacity goes back to 1 before the text, which shows the
  // unselected state by colour.
  p.setOpacity(selected_ ? 1.0 : kUnselectedOpacity);
  p.drawPixmap(QPointF((w - kIcon) / 2, iconTop), icon);
  p.setOpacity(1.0);
  p.setFont(font);
  p.setPen(selected_ ? theme::ColorPrimary : theme::ColorMuted);
  p.drawText(QRectF(0, iconTop + 26, w, lh), Qt::AlignCenter, Label());
}

void NavTab::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
  pressed_ = true;
  event->accept();
  // A tab the keyboard had reached gives the focus up: its frame would stay on a tab the tap does
  // not select, and Space would act on it.
  if (QWidget* f = window()->focusWidget(); f != nullptr && bar_->Owns(f)) f->clearFocus();
}

void NavTab::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return QWidget::mouseReleaseEvent(event);
  // Qt sends the release to the widget that got the press, even when the pointer has left it, so
  // the position decides whether this was a tap.
  const bool tapped = pressed_ && rect().contains(event->position().toPoint());
  pressed_ = false;
  event->accept();
  // Must stay last: the callback may destroy this tab, so no member is touched afterwards.
  if (tapped) bar_->activate(idx_);
}

void NavTab::keyPressEvent(QKeyEvent* event) {
  if (!detail::IsActivationKey(event->key())) return QWidget::keyPressEvent(event);
  event->accept();
  bar_->activate(idx_);
}

void NavTab::focusInEvent(QFocusEvent* event) {
  focused_ = true;
  update();
  QWidget::focusInEvent(event);
}

void NavTab::focusOutEvent(QFocusEvent* event) {
  focused_ = false;
  update();
  QWidget::focusOutEvent(event);
}

NavBar::NavBar(std::vector<NavItem> items, std::function<void(int)> onSelect, QWidget* parent)
    : QWidget(parent), items_(std::move(items)), onSelect_(std::move(onSelect)) {
  // Tabs are added in item order, so tabs_[i] belongs to items_[i]. The vector does not own them.
  for (int i = 0; i < Count(); ++i) tabs_.push_back(new NavTab(this, i));
  syncTabs();
  layoutTabs();
}

void NavBar::Select(int i) {
  if (i < 0 || i >= Count()) return;
  selected_ = i;
  syncTabs();
}

// The index is not checked, because the callers are tabs passing their own idx_. The selection is
// stored first, so the callback already sees it through Selected().
void NavBar::activate(int i) {
  selected_ = i;
  syncTabs();
  if (onSelect_) {
    auto fn = onSelect_;  // the action may rebuild what owns the bar
    fn(i);
  }
}

void NavBar::syncTabs() {
  for (NavTab* t : tabs_) t->setSelected(t->idx_ == selected_);
}

bool NavBar::Owns(const QWidget* w) const {
  for (const NavTab* t : tabs_) {
    if (t == w) return true;
  }
  return false;
}

NavTab* NavBar::Tab(int i) const { return i >= 0 && i < Count() ? tabs_[i] : nullptr; }

QSize NavBar::minimumSizeHint() const { return {96 * Count(), 60}; }
QSize NavBar::sizeHint() const { return minimumSizeHint(); }

void NavBar::layoutTabs() {
  const int n = Count();
  // Guards the division by n below.
  if (n == 0) return;
  const qreal tw = static_cast<qreal>(width()) / n;
  for (int i = 0; i < n; ++i) {
    // Edges rounded one by one, so the tabs tile the bar without gaps.
    const int left = static_cast<int>(std::lround(i * tw));
    // For 301 units and 3 tabs the edges are 0, 100, 201 and 301, giving widths 100, 101 and 100.
    const int right = static_cast<int>(std::lround((i + 1) * tw));
    tabs_[i]->setGeometry(left, 1, right - left, height() - 1);
  }
}

void NavBar::resizeEvent(QResizeEvent* event) {
  layoutTabs();
  QWidget::resizeEvent(event);
}

void NavBar::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), theme::ColorSurface);
  // Drawn after the background, in the row that layoutTabs leaves free by starting the tabs at y =
  // 1.
  p.fillRect(QRect(0, 0, width(), 1), theme::ColorSeparator);
}

}  // namespace tessolink::gui::widgets
