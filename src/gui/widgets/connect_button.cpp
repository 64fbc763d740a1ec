/*
 * Draws a round button from a stored ButtonState and runs a stored action when it is tapped or
 * activated by key. Mouse and key handlers both end in act(), which asks CanAct() at that moment,
 * so a state change between press and release counts. Changes of state, hover and focus go through
 * refresh(), which brings the cursor, the accessible texts and the picture back in line.
 */
#include "gui/widgets/connect_button.h"

#include <QFontMetricsF>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <algorithm>

#include "gui/theme/theme.h"
#include "gui/widgets/letter.h"

namespace tessolink::gui::widgets {
namespace {
const QColor kHoverFill{0xEE, 0xF1, 0xF8, 255};
}  // namespace

ConnectButton::ConnectButton(QWidget* parent) : QWidget(parent) {
  setFocusPolicy(Qt::StrongFocus);
  refresh();
}

void ConnectButton::SetState(const ButtonState& state, std::function<void()> onTap) {
  state_ = state;
  // Stored before refresh(), because the cursor depends on whether an action is set.
  onTap_ = std::move(onTap);
  refresh();
}

bool ConnectButton::CanAct() const { return state_.Enabled && !state_.Busy && static_cast<bool>(onTap_); }

QSize ConnectButton::minimumSizeHint() const { return {150, 150}; }
QSize ConnectButton::sizeHint() const { return minimumSizeHint(); }

void ConnectButton::refresh() {
  setCursor(CanAct() ? Qt::PointingHandCursor : Qt::ArrowCursor);
  setAccessibleName(state_.Label);
  setAccessibleDescription(state_.Sub);
  update();
}

void ConnectButton::act() {
  if (!CanAct()) return;
  // Calling onTap_ directly would destroy the running function if it called SetState. The copy
  // lives until the call returns, and no member is touched after it.
  auto fn = onTap_;  // the action may replace the state and its own action
  fn();
}

void ConnectButton::paintEvent(QPaintEvent*) {
  QColor fill, ring, label, sub;
  // The order of the cases matters: a busy button skips the disabled look even when it is not
  // Enabled, and Active wins over hover.
  if (!state_.Enabled && !state_.Busy) {
    fill = theme::ColorDisabledFill, ring = theme::ColorSeparator, label = theme::ColorMuted, sub = theme::ColorMuted;
  } else if (state_.Active) {
    fill = theme::ColorPrimary, ring = theme::ColorPrimary, label = theme::ColorSurface, sub = theme::ColorSurface;
  } else if (hovered_ && state_.Enabled && !state_.Busy) {
    fill = kHoverFill, ring = theme::ColorPrimary, label = theme::ColorPrimary, sub = theme::ColorMuted;
  } else {
    fill = theme::ColorSurface, ring = theme::ColorPrimary, label = theme::ColorPrimary, sub = theme::ColorMuted;
  }
  qreal ringWidth = 4;
  // Busy changes just the ring, on top of whichever fill and text colours were chosen above.
  if (state_.Busy) ring = theme::ColorWarning, ringWidth = 6;

  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::TextAntialiasing);
  const qreal w = width(), h = height();
  // The disc uses the shorter side and is centred: 200 x 150 gives d = 150, x0 = 25, y0 = 0.
  const qreal d = std::min(w, h), x0 = (w - d) / 2, y0 = (h - d) / 2;

  // Borders are stroked inside their circles, so the disc keeps its size whatever the ring's width.
  if (focused_) {
    p.setPen(QPen(theme::ColorPrimary, 2));
    p.setBrush(Qt::NoBrush);
    // The focus ring covers the outermost 2 units, which leaves a 2-unit gap before the disc's
    // edge at 4.
    p.drawEllipse(QRectF(x0 + 1, y0 + 1, d - 2, d - 2));
  }
  p.setPen(QPen(ring, ringWidth));
  p.setBrush(fill);
  const qreal half = ringWidth / 2;
  // With d = 150, a ring of 4 gives a rectangle at 6 of size 138 and a ring of 6 one at 7 of size
  // 136; both have their outer edge at 4 and 146.
  p.drawEllipse(QRectF(x0 + 4 + half, y0 + 4 + half, d - 8 - ringWidth, d - 8 - ringWidth));

  const QFont labelFont = theme::Font(20, true);
  const QFont subFont = theme::Font(12);
  const qreal lh = QFontMetricsF(labelFont).height();
  const qreal sh = state_.Sub.isEmpty() ? 0 : QFontMetricsF(subFont).height();
  // Label and small line are centred as one block; with an empty Sub, sh is 0 and the label is
  // centred alone.
  const qreal top = (h - lh - sh) / 2;
  p.setFont(labelFont);
  p.setPen(label);
  p.drawText(QRectF(x0, top, d, lh), Qt::AlignCenter, state_.Label);
  if (sh > 0) {
    p.setFont(subFont);
    p.setPen(sub);
    p.drawText(QRectF(x0, top + lh, d, sh), Qt::AlignCenter, state_.Sub);
  }
}

void ConnectButton::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
  pressed_ = true;
  event->accept();
}

void ConnectButton::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return QWidget::mouseReleaseEvent(event);
  // A tap needs both the press and the release inside the widget; dragging out before letting go
  // cancels it.
  const bool tapped = pressed_ && rect().contains(event->position().toPoint());
  pressed_ = false;
  event->accept();
  // Runs last, once pressed_ is cleared and the event accepted, because the action may change this
  // button.
  if (tapped) act();
}

void ConnectButton::keyPressEvent(QKeyEvent* event) {
  if (!detail::IsActivationKey(event->key())) return QWidget::keyPressEvent(event);
  event->accept();
  act();
}

void ConnectButton::enterEvent(QEnterEvent*) {
  hovered_ = true;
  refresh();
}

void ConnectButton::leaveEvent(QEvent*) {
  hovered_ = false;
  // Drops a pending press, so a later release does nothing without a new press.
  pressed_ = false;
  refresh();
}

void ConnectButton::focusInEvent(QFocusEvent* event) {
  focused_ = true;
  refresh();
  QWidget::focusInEvent(event);
}

void ConnectButton::focusOutEvent(QFocusEvent* event) {
  focused_ = false;
  refresh();
  QWidget::focusOutEvent(event);
}

}  // namespace tessolink::gui::widgets
