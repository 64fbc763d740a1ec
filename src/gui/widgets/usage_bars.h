#pragma once
// Seven daily usage bars, Monday first, each a rounded track with a fill growing from the bottom and
// a day letter below; plus the weekly header text the screens show above them. Takes no input.
#include <QRectF>
#include <QString>
#include <QWidget>
#include <vector>

#include "proto/records.h"

namespace tessolink::gui::widgets {

// The filled share of one bar: p / 100 limited to 0.06 .. 1 when p > 0 (a small positive share
// still shows a stub), else 0 (also for not-a-number).
double BarFraction(double percent);

// The letter under column i: the first printable, non-space character of the day text,
// upper-cased; else the i-th of "M", "T", "W", "T", "F", "S", "S".
QString DayInitial(const QString& day, int i);

class UsageBars : public QWidget {
  Q_OBJECT
 public:
  explicit UsageBars(std::vector<proto::Daily> rows = {}, QWidget* parent = nullptr);

  // Keeps its own copy of the rows and redraws.
  void SetRows(std::vector<proto::Daily> rows);
  const std::vector<proto::Daily>& Rows() const { return rows_; }

  // "12.5% this week": the sum of percent_of_day over the first seven rows, divided by 7.
  QString Header() const;

  // The drawing at the current size, per column 0..6: the track, the fill (empty when hidden)
  // and the day letter's box and text.
  QRectF TrackRect(int column) const;
  QRectF FillRect(int column) const;
  QRectF LetterRect(int column) const;
  QString Letter(int column) const;

  QSize minimumSizeHint() const override;  // 252 x 102
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::vector<proto::Daily> rows_;
};

}  // namespace tessolink::gui::widgets
