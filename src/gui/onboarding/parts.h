#pragma once
// Small pieces the onboarding pages are built from.
#include <QIcon>
#include <QLabel>
#include <QString>
#include <QWidget>
#include <initializer_list>

class QLineEdit;
class QPushButton;

namespace tessolink::gui::onboarding {

// The text colour of a label (messages switch between the error and the muted colour).
void setTextColour(QLabel* label, const QColor& colour);

// Buttons of low importance are flat (those of high importance: screens::highButton).
QPushButton* lowButton(const QString& text);

// The sign-in icon of the browser sign-in buttons: an arrow entering a bracket.
QIcon loginIcon();

// The busy bar of a card: a still stripe (no wall-clock animation, so pictures stay the same).
class BusyBar : public QWidget {
 public:
  BusyBar();
  void SetRunning(bool running);
  bool Running() const { return running_; }
  QSize sizeHint() const override { return {120, 4}; }
  QSize minimumSizeHint() const override { return {24, 4}; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  bool running_ = false;
};

}  // namespace tessolink::gui::onboarding
