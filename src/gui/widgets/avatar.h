#pragma once
// A capital letter in a primary-coloured disc (the profile screen's avatar). Takes no input.
#include <QString>
#include <QWidget>

namespace tessolink::gui::widgets {

// The first printable, non-space character of name, upper-cased; "?" when there is none.
QString AvatarLetter(const QString& name);

class Avatar : public QWidget {
  Q_OBJECT
 public:
  explicit Avatar(const QString& name = {}, QWidget* parent = nullptr);

  QString Letter() const { return letter_; }
  // Shows AvatarLetter(name).
  void SetLetter(const QString& name);

  QSize minimumSizeHint() const override;  // 40 x 40
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString letter_;
};

}  // namespace tessolink::gui::widgets
