#pragma once
// A rounded, coloured status label (bold text at 12 on a fully rounded background). Takes no input.
#include <QString>
#include <QWidget>

namespace tessolink::gui::widgets {

enum PillKind : int {
  PillNeutral = 0,
  PillSuccess = 1,
  PillWarning = 2,
  PillError = 3,  // any other value draws as PillNeutral
};

class Pill : public QWidget {
  Q_OBJECT
 public:
  explicit Pill(const QString& text = {}, int kind = PillNeutral, QWidget* parent = nullptr);

  void SetText(const QString& text);
  void SetKind(int kind);
  QString Text() const { return text_; }
  int Kind() const { return kind_; }

  // Bold text at 12 measured, plus 24 in width and 8 in height.
  QSize minimumSizeHint() const override;
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString text_;
  int kind_;
};

}  // namespace tessolink::gui::widgets
