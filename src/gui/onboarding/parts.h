#pragma once
// Small pieces the onboarding pages are built from.
#include <QIcon>
#include <QLabel>
#include <QString>
#include <QWidget>
#include <initializer_list>

class QLineEdit;
class QPushButton;
class QVariantAnimation;

namespace tessolink::gui::onboarding {

// The text colour of a label (messages switch between the error and the muted colour).
void setTextColour(QLabel* label, const QColor& colour);

// Buttons of low importance are flat (those of high importance: screens::highButton).
QPushButton* lowButton(const QString& text);

// The sign-in icon of the browser sign-in buttons: an arrow entering a bracket.
QIcon loginIcon();

// The busy bar of a card: while running, a segment sweeps back and forth along the track. The
// sweep is a Qt animation, so it moves only while the bar is visible, and it stands still at its
// first frame (the segment on the middle third) where animations are held, as in screenshots.
class BusyBar : public QWidget {
 public:
  // One sweep there and back.
  static constexpr int kPeriodMs = 1600;

  BusyBar();
  void SetRunning(bool running);
  bool Running() const { return running_; }
  // Whether the sweep moves now (running and visible).
  bool Animating() const;
  // How far the sweep is through its period, from 0 up to 1; 0 while it does not run.
  qreal Phase() const;
  QSize sizeHint() const override { return {120, 4}; }
  QSize minimumSizeHint() const override { return {24, 4}; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void sync();

  bool running_ = false;
  QVariantAnimation* sweep_ = nullptr;
};

}  // namespace tessolink::gui::onboarding
