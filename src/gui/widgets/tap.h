#pragma once
// Makes any drawn content tappable: the content fills the Tap's whole area, a pointer tap anywhere
// on it runs onTap, the cursor is the pointing hand. Takes no keyboard focus. The content only
// draws: pointer events go through it to the Tap.
#include <QWidget>
#include <functional>

namespace tessolink::gui::widgets {

class Tap : public QWidget {
  Q_OBJECT
 public:
  // Takes content as its child; onTap is always given.
  Tap(QWidget* content, std::function<void()> onTap, QWidget* parent = nullptr);

  QWidget* Content() const { return content_; }

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  QWidget* content_;
  std::function<void()> onTap_;
  bool pressed_ = false;
};

}  // namespace tessolink::gui::widgets
