/*
 * Turns a left press followed by a left release inside the widget into one call of the stored
 * callback. A pressed flag links the two events, and a left release clears it wherever it lands.
 */
#include "gui/widgets/tap.h"

#include <QMouseEvent>
#include <QVBoxLayout>

namespace tessolink::gui::widgets {

Tap::Tap(QWidget* content, std::function<void()> onTap, QWidget* parent)
    : QWidget(parent), content_(content), onTap_(std::move(onTap)) {
  auto* box = new QVBoxLayout(this);
  box->setContentsMargins(0, 0, 0, 0);
  box->setSpacing(0);
  if (content_) {
    // The content only draws: a label or icon inside must not take the tap for itself.
    content_->setAttribute(Qt::WA_TransparentForMouseEvents);
    box->addWidget(content_);
  }
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::NoFocus);
}

void Tap::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
  pressed_ = true;
  event->accept();
}

void Tap::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return QWidget::mouseReleaseEvent(event);
  const bool tapped = pressed_ && rect().contains(event->position().toPoint());
  pressed_ = false;
  event->accept();
  if (tapped && onTap_) {
    // Runs a copy, so the function object outlives the call even if the callback destroys this
    // widget; no member is touched afterwards.
    auto fn = onTap_;
    fn();
  }
}

}  // namespace tessolink::gui::widgets
