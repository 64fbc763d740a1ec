#include "gui/onboarding/parts.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPushButton>

#include "gui/theme/theme.h"

namespace tessolink::gui::onboarding {

void setTextColour(QLabel* label, const QColor& colour) {
  QPalette p = label->palette();
  if (p.color(QPalette::WindowText) == colour) return;
  p.setColor(QPalette::WindowText, colour);
  label->setPalette(p);
}

QPushButton* lowButton(const QString& text) {
  auto* b = new QPushButton(text);
  b->setFlat(true);
  b->setCursor(Qt::PointingHandCursor);
  return b;
}

QIcon loginIcon() {
  // Drawn rather than loaded: the program's icon set has no sign-in picture and there is no icon
  // theme to ask. The same strokes as the set's line icons (primary colour, width 2, round ends).
  QIcon icon;
  for (int side : {24, 48}) {
    QPixmap pm(side, side);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(side / 24.0, side / 24.0);
    QPen pen(theme::ColorPrimary, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    QPainterPath bracket;
    bracket.moveTo(14, 4);
    bracket.lineTo(19, 4);
    bracket.lineTo(19, 20);
    bracket.lineTo(14, 20);
    p.drawPath(bracket);
    p.drawLine(QPointF(4, 12), QPointF(14, 12));
    QPainterPath head;
    head.moveTo(10, 8);
    head.lineTo(14, 12);
    head.lineTo(10, 16);
    p.drawPath(head);
    p.end();
    icon.addPixmap(pm);
  }
  return icon;
}

BusyBar::BusyBar() {
  setObjectName("progress");
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  setFixedHeight(4);
  hide();
}

void BusyBar::SetRunning(bool running) {
  if (running_ == running) return;
  running_ = running;
  update();
}

void BusyBar::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  const qreal r = height() / 2.0;
  p.setBrush(theme::ColorSelectionTint);
  p.drawRoundedRect(rect(), r, r);
  if (!running_) return;
  // A fixed segment in the middle third marks the work in progress.
  const int w = width() / 3;
  p.setBrush(theme::ColorPrimary);
  p.drawRoundedRect(QRect(w, 0, w, height()), r, r);
}

}  // namespace tessolink::gui::onboarding
