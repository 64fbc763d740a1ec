/*
 * Lays out and paints seven equal columns, each with a track, an optional fill and a letter, from
 * whatever rows are stored. The rectangle and letter getters compute from the current size and
 * rows on every call, and paintEvent draws exactly what they return. Columns without a row still
 * get a track and a default letter.
 */
#include "gui/widgets/usage_bars.h"

#include <QPainter>
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "gui/theme/theme.h"
#include "gui/widgets/letter.h"

namespace tessolink::gui::widgets {
namespace {
constexpr int kColumns = 7;
constexpr const char* kDefaultLetters[kColumns] = {"M", "T", "W", "T", "F", "S", "S"};
}  // namespace

double BarFraction(double percent) {
  if (!(percent > 0)) return 0;  // also not-a-number
  // 1 gives 0.06, 6.5 gives 0.065 and 150 gives 1.
  return std::clamp(percent / 100, 0.06, 1.0);
}

QString DayInitial(const QString& day, int i) {
  QString l = detail::FirstLetter(day.trimmed());
  if (!l.isEmpty()) return l;
  return i >= 0 && i < kColumns ? QString::fromLatin1(kDefaultLetters[i]) : QString();
}

UsageBars::UsageBars(std::vector<proto::Daily> rows, QWidget* parent) : QWidget(parent), rows_(std::move(rows)) {}

void UsageBars::SetRows(std::vector<proto::Daily> rows) {
  rows_ = std::move(rows);
  update();
}

QString UsageBars::Header() const {
  double sum = 0;
  const size_t n = std::min<size_t>(rows_.size(), kColumns);
  for (size_t i = 0; i < n; ++i) sum += rows_[i].percentOfDay;
  // Days without a row count as zero: 10, 5 and 6 give 21 / 7 = 3.0.
  return QString::fromStdString(fmt::format("{:.1f}% this week", sum / kColumns));
}

// The bottom 22 units are kept for the letters. At 252 x 102 a column is 36 wide, so the bar is 24
// wide with 6 free on each side, and 80 high.
QRectF UsageBars::TrackRect(int column) const {
  const qreal cw = width() / static_cast<qreal>(kColumns);
  const qreal bw = std::min<qreal>(cw - 4, 24);
  const qreal bh = height() - 22;
  return {column * cw + (cw - bw) / 2, 0, bw, bh};
}

QRectF UsageBars::FillRect(int column) const {
  const double f = column >= 0 && static_cast<size_t>(column) < rows_.size() ? BarFraction(rows_[column].percentOfBusiest) : 0;
  if (f == 0) return {};
  const QRectF track = TrackRect(column);
  // y grows downwards, so the fill starts below the unfilled part: f = 0.5 on an 80 high track
  // gives y = 40 and height 40.
  return {track.x(), track.height() - f * track.height(), track.width(), f * track.height()};
}

QRectF UsageBars::LetterRect(int column) const {
  const qreal cw = width() / static_cast<qreal>(kColumns);
  // 4 units of gap plus an 18 high box use up the 22 units below the track.
  return {column * cw, height() - 22 + 4.0, cw, 18};
}

QString UsageBars::Letter(int column) const {
  const QString day = column >= 0 && static_cast<size_t>(column) < rows_.size()
                          ? QString::fromStdString(rows_[column].day)
                          : QString();
  return DayInitial(day, column);
}

QSize UsageBars::minimumSizeHint() const { return {252, 102}; }
QSize UsageBars::sizeHint() const { return minimumSizeHint(); }

void UsageBars::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::TextAntialiasing);
  p.setFont(theme::Font(12));
  for (int i = 0; i < kColumns; ++i) {
    const QRectF track = TrackRect(i);
    const qreal radius = track.width() / 2;
    p.setPen(Qt::NoPen);
    p.setBrush(theme::ColorDisabledFill);
    p.drawRoundedRect(track, radius, radius);
    const QRectF fill = FillRect(i);
    if (!fill.isEmpty()) {
      p.setBrush(theme::ColorPrimary);
      p.drawRoundedRect(fill, radius, radius);
    }
    p.setPen(theme::ColorMuted);
    p.drawText(LetterRect(i), Qt::AlignCenter, Letter(i));
  }
}

}  // namespace tessolink::gui::widgets
