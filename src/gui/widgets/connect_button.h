#pragma once
// The large round connect button of the VPN screen: a disc with a bold label and a small line below.
// It acts on a pointer tap and on Space, Return or keypad Enter while focused, only when the state
// is Enabled, not Busy, and an action is set.
#include <QString>
#include <QWidget>
#include <functional>

namespace tessolink::gui::widgets {

struct ButtonState {
  QString Label;  // the large line
  QString Sub;    // the small line below it, may be empty
  bool Busy = false;
  bool Active = false;
  bool Enabled = false;

  bool operator==(const ButtonState&) const = default;
};

class ConnectButton : public QWidget {
  Q_OBJECT
 public:
  // An empty state (no texts, not enabled, not busy, not active) and no action.
  explicit ConnectButton(QWidget* parent = nullptr);

  // Stores both and redraws; onTap may be empty.
  void SetState(const ButtonState& state, std::function<void()> onTap);
  const ButtonState& State() const { return state_; }
  // The texts as drawn (tests and the screenshot driver read them here).
  QString Label() const { return state_.Label; }
  QString Sub() const { return state_.Sub; }

  bool Hovered() const { return hovered_; }
  // Whether a tap or key would run the action now (also decides the cursor).
  bool CanAct() const;

  QSize minimumSizeHint() const override;  // 150 x 150
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;

 private:
  void refresh();
  void act();

  ButtonState state_;
  std::function<void()> onTap_;
  bool hovered_ = false;
  bool focused_ = false;
  bool pressed_ = false;
};

}  // namespace tessolink::gui::widgets
