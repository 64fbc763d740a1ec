/*
 * Paints one letter centred on a filled ellipse; the constructor and SetLetter both reduce the
 * name to that letter up front, so painting only reads the stored result.
 */
#include "gui/widgets/avatar.h"

#include <QFontMetricsF>
#include <QPainter>
#include <algorithm>
#include <cmath>

#include "gui/theme/theme.h"
#include "gui/widgets/letter.h"

namespace tessolink::gui::widgets {

QString AvatarLetter(const QString& name) {
  QString l = detail::FirstLetter(name);
  return l.isEmpty() ? QStringLiteral("?") : l;
}

Avatar::Avatar(const QString& name, QWidget* parent) : QWidget(parent), letter_(AvatarLetter(name)) {
  setAccessibleName(letter_);
}

void Avatar::SetLetter(const QString& name) {
  letter_ = AvatarLetter(name);
  // Set again with each change, since the accessible name does not follow letter_ by itself.
  setAccessibleName(letter_);
  update();
}

QSize Avatar::minimumSizeHint() const { return {40, 40}; }
QSize Avatar::sizeHint() const { return minimumSizeHint(); }

void Avatar::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::TextAntialiasing);
  const qreal w = width(), h = height();
  p.setPen(Qt::NoPen);
  p.setBrush(theme::ColorPrimary);
  p.drawEllipse(QRectF(0, 0, w, h));

  // The font follows the height: 40 gives lround(18.0) = 18. A height of 1 would round to 0, so
  // the size is held at 1 or more.
  const QFont font = theme::Font(std::max(1, static_cast<int>(std::lround(0.45 * h))), true);
  const qreal lh = QFontMetricsF(font).height();
  p.setFont(font);
  p.setPen(theme::ColorSurface);
  p.drawText(QRectF(0, (h - lh) / 2, w, lh), Qt::AlignCenter, letter_);
}

}  // namespace tessolink::gui::widgets
