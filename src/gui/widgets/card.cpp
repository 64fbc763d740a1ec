/*
 * Stacks the given widgets in an inner box and paints a shadow and a bordered panel behind them;
 * the layout margin must match the painted rectangles to keep the content off the border.
 */
#include "gui/widgets/card.h"

#include <QPainter>

#include "gui/theme/theme.h"

namespace tessolink::gui::widgets {
namespace {
constexpr qreal kRadius = 16;
constexpr int kShadowAlpha[3] = {10, 14, 18};  // outermost first
constexpr int kInset = 19;                      // 3 for the shadow, 16 inside the panel
}  // namespace

Card::Card(const QList<QWidget*>& objects, QWidget* parent) : QWidget(parent) {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(kInset, kInset, kInset, kInset);
  outer->setSpacing(0);
  content_ = new QWidget(this);
  box_ = new QVBoxLayout(content_);
  box_->setContentsMargins(0, 0, 0, 0);
  box_->setSpacing(theme::SizePadding);
  outer->addWidget(content_);
  for (QWidget* w : objects) AddWidget(w);
}

void Card::AddWidget(QWidget* widget) {
  // Null entries are skipped, also those in the constructor's list.
  if (widget) box_->addWidget(widget);
}

void Card::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const qreal w = width(), h = height();
  p.setPen(Qt::NoPen);
  for (int k = 0; k < 3; ++k) {
    p.setBrush(QColor(0, 0, 0, kShadowAlpha[k]));
    // The layers overlap, so the darkness adds up towards the panel. All sit one unit low: the
    // shadow reaches 3 units below the panel but 1 above it.
    p.drawRoundedRect(QRectF(1 + k, 2 + k, w - 2 - 2 * k, h - 2 - 2 * k), kRadius, kRadius);
  }
  // The border is stroked inside the panel's rectangle.
  p.setPen(QPen(theme::ColorSeparator, 1));
  p.setBrush(theme::ColorSurface);
  // The 1-unit pen centred on 3.5 covers 3 to 4, and radius 15.5 puts the outer edge at 16.
  p.drawRoundedRect(QRectF(3.5, 3.5, w - 7, h - 7), kRadius - 0.5, kRadius - 0.5);
}

}  // namespace tessolink::gui::widgets
