#pragma once
// A rounded white panel with a soft shadow that frames a group of widgets, stacked vertically with
// the theme's padding between them. The panel keeps a 3-unit margin for the shadow and a 16-unit
// margin around the content, so the content sits at (19, 19) and the minimum size is the
// content's plus 38 each way. Takes no input itself.
#include <QList>
#include <QVBoxLayout>
#include <QWidget>

namespace tessolink::gui::widgets {

class Card : public QWidget {
  Q_OBJECT
 public:
  explicit Card(const QList<QWidget*>& objects = {}, QWidget* parent = nullptr);

  // Appends a widget below the others (the card takes it as a child of its content).
  void AddWidget(QWidget* widget);
  // The content box (a child widget holding a QVBoxLayout with zero margins and padding spacing).
  QWidget* Content() const { return content_; }
  QVBoxLayout* ContentLayout() const { return box_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QWidget* content_ = nullptr;
  QVBoxLayout* box_ = nullptr;
};

}  // namespace tessolink::gui::widgets
