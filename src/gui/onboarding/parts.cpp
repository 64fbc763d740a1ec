#include "gui/onboarding/parts.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPushButton>
#include <QVariantAnimation>
#include <algorithm>
#include <cmath>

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
  sweep_ = new QVariantAnimation(this);
  sweep_->setStartValue(0.0);
  sweep_->setEndValue(1.0);
  sweep_->setDuration(kPeriodMs);
  sweep_->setLoopCount(-1);
  connect(sweep_, &QVariantAnimation::valueChanged, this, [this] { update(); });
  hide();
}

void BusyBar::SetRunning(bool running) {
  if (running_ == running) return;
  running_ = running;
  sync();
  update();
}

bool BusyBar::Animating() const { return sweep_->state() == QAbstractAnimation::Running; }

qreal BusyBar::Phase() const { return Animating() ? sweep_->currentValue().toReal() : 0.0; }

void BusyBar::showEvent(QShowEvent*) { sync(); }

void BusyBar::hideEvent(QHideEvent*) { sync(); }

// Bars on hidden pages and stopped bars take no animation ticks.
void BusyBar::sync() {
  const bool want = running_ && isVisible();
  if (want && !Animating()) {
    sweep_->start();
  } else if (!want && sweep_->state() != QAbstractAnimation::Stopped) {
    sweep_->stop();
  }
}

void BusyBar::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  const qreal r = height() / 2.0;
  p.setBrush(theme::ColorSelectionTint);
  p.drawRoundedRect(rect(), r, r);
  if (!running_) return;
  // A third of the track goes from the left end to the right end and back. The period starts a
  // quarter in, on the middle third, so that a held sweep marks the middle of the track.
  const int seg = std::max(1, width() / 3);
  const qreal at = std::fmod(Phase() + 0.25, 1.0);
  const qreal f = at < 0.5 ? 2 * at : 2 - 2 * at;  // 0 at the left end, 1 at the right
  const int x = f <= 0.5 ? static_cast<int>(std::lround(2 * f * seg))
                         : seg + static_cast<int>(std::lround((2 * f - 1) * (width() - 2 * seg)));
  p.setBrush(theme::ColorPrimary);
  p.drawRoundedRect(QRect(x, 0, seg, height()), r, r);
}

}  // namespace tessolink::gui::onboarding
