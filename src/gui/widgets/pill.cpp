/*
 * Draws one line of centred text on a fully rounded background, with both colours picked by an
 * integer kind. Measuring and painting take their font from the same helper, so the size reported
 * to a layout fits the text that is later drawn.
 */
#include "gui/widgets/pill.h"

#include <QFontMetricsF>
#include <QPainter>
#include <cmath>

#include "gui/theme/theme.h"

namespace tessolink::gui::widgets {
namespace {

struct PillColours {
  QColor background, text;
};

// The success, warning and error backgrounds are translucent (alpha 38 or 64 of 255), so their
// final tint depends on what lies behind.
PillColours coloursOf(int kind) {
  switch (kind) {
    case PillSuccess:
      return {QColor(0x00, 0xB0, 0x31, 38), QColor(0x00, 0x7A, 0x22)};
    case PillWarning:
      return {QColor(0xFF, 0xC2, 0x00, 64), QColor(0x7A, 0x56, 0x00)};
    case PillError:
      return {QColor(0xCD, 0x3D, 0x50, 38), theme::ColorError};
    default:
      return {theme::ColorDisabledFill, theme::ColorMuted};
  }
}

QFont pillFont() { return theme::Font(12, true); }

}  // namespace

Pill::Pill(const QString& text, int kind, QWidget* parent) : QWidget(parent), text_(text), kind_(kind) {
  setAccessibleName(text_);
}

void Pill::SetText(const QString& text) {
  if (text == text_) return;
  text_ = text;
  setAccessibleName(text_);
  // The size hint depends on the text, so the layout has to ask for it again. A new kind changes
  // colours only, which is why SetKind just repaints.
  updateGeometry();
  update();
}

void Pill::SetKind(int kind) {
  kind_ = kind;
  update();
}

QSize Pill::minimumSizeHint() const {
  const QFontMetricsF fm(pillFont());
  // Rounded up so that a fractional advance is not cut: 50.2 gives 51 + 24 = 75.
  return {static_cast<int>(std::ceil(fm.horizontalAdvance(text_))) + 24, static_cast<int>(std::ceil(fm.height())) + 8};
}

QSize Pill::sizeHint() const { return minimumSizeHint(); }

void Pill::paintEvent(QPaintEvent*) {
  const PillColours c = coloursOf(kind_);
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::TextAntialiasing);
  const QRectF r(0, 0, width(), height());
  p.setPen(Qt::NoPen);
  p.setBrush(c.background);
  p.drawRoundedRect(r, r.height() / 2, r.height() / 2);
  p.setFont(pillFont());
  p.setPen(c.text);
  p.drawText(r, Qt::AlignCenter, text_);
}

}  // namespace tessolink::gui::widgets
