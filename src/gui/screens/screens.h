#pragma once
// Small helpers that every screen shares: the tappable list row, message and password entries,
// the new-password rule with the order of checks of both password forms, switches that touch a
// widget only when its state really changes, the dialog size rule, the strict timestamp reader, the
// short date, the following of a started action and a colour helper. Everything here runs on the UI thread (parseTime, passwordFormatOK,
// checkPasswordChange, dayMonthYear and withAlpha are pure and may run anywhere).
#include <QColor>
#include <QDateTime>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QList>
#include <QMargins>
#include <QPointer>
#include <QSize>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "gui/model/snapshot.h"

class QAction;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace tessolink::gui::window {
class Window;
}

namespace tessolink::gui::screens {

// A focusable, tappable row of the profile and settings lists. The content lies at (4, 4) with
// the row's size less 8 each way (minimum: the content's minimum plus 8). Under it a rounded
// (radius 8) tint: ColorPrimary at alpha 38 while focused, 18 while hovered, none while disabled;
// over it a white veil at alpha 153 while disabled. A tap, or Space, Return or keypad Enter while
// focused, runs the action when the row is enabled. The cursor is the pointing hand unless the
// row is disabled. A disabled row keeps its QWidget enabled (so the content is drawn in its own
// colours under the veil) but takes no focus from Tab.
class ListRow : public QWidget {
  Q_OBJECT
 public:
  // Takes content as its child; onTap may be empty.
  ListRow(QWidget* content, std::function<void()> onTap, QWidget* parent = nullptr);

  void Disable();
  void Enable();
  bool Disabled() const { return disabled_; }
  bool Focused() const { return focused_; }
  bool Hovered() const { return hovered_; }
  QWidget* Content() const { return content_; }
  // The tint drawn under the content now (transparent when none) and whether the veil shows.
  QColor BackgroundColor() const;
  bool Veiled() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void tap();
  void refresh();

  QWidget* content_;
  QWidget* fade_;
  std::function<void()> onTap_;
  bool disabled_ = false;
  bool focused_ = false;
  bool hovered_ = false;
  bool pressed_ = false;
};

// A row that is enabled, unfocused and not hovered (the caller owns it until it is placed).
ListRow* newListRow(QWidget* content, std::function<void()> onTap);

// An empty, word-wrapped, plain-text label in the regular style, hidden.
QLabel* messageLabel();

// A label whose text wraps at any character (long keys, addresses, server names). text() is the
// whole text; the label always shows it as plain text.
class WrapAnywhereLabel : public QLabel {
  Q_OBJECT
 public:
  explicit WrapAnywhereLabel(const QString& text = {}, QWidget* parent = nullptr);

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
};

// A one-line label cut at its right end with an ellipsis when it is narrower than its text.
// text() is the whole text; ShownText() what is drawn at the current width.
class ElidedLabel : public QLabel {
  Q_OBJECT
 public:
  explicit ElidedLabel(const QString& text = {}, QWidget* parent = nullptr);

  QString ShownText() const;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
};

// A masked password entry with a reveal action at its right end (an eye that shows the text
// while toggled on, and masks it again when toggled off).
class PasswordEntry : public QLineEdit {
  Q_OBJECT
 public:
  explicit PasswordEntry(const QString& placeholder = {}, QWidget* parent = nullptr);

  bool Revealed() const { return echoMode() == QLineEdit::Normal; }
  void SetRevealed(bool revealed);
  QAction* RevealAction() const { return reveal_; }

 private:
  QAction* reveal_;
};

// A masked entry showing placeholder while empty.
PasswordEntry* passwordEntry(const QString& placeholder);

// Masks again every entry of the list whose text was revealed; masked ones are left alone.
void concealPasswords(const QList<PasswordEntry*>& entries);

// The new-password format rule: at least 8 code points, no white space, an ASCII digit, an
// ASCII lower-case and an ASCII upper-case letter, and one of "@#$%^&+=!*".
bool passwordFormatOK(const QString& password);

// The messages of the password-change checks.
inline constexpr const char* MsgOldPasswordEmpty = "Enter your old password.";
inline constexpr const char* MsgNewPasswordEmpty = "Enter a new password.";
inline constexpr const char* MsgPasswordFormat =
    "Invalid Password Format. Please use a combination of lowercase and uppercase letters, at least "
    "one special character, one number, and ensure the minimum length is 8 characters.";
inline constexpr const char* MsgPasswordMismatch = "Passwords mismatch";
inline constexpr const char* MsgPasswordUnchanged = "The new password must be different from the old one.";

// The three entries of a password-change form.
enum class PasswordField { Old, New, Repeated };

// The first failed check of a password-change submission: its message (to show in the error
// style), which entries to empty, and which entry takes the focus.
struct PasswordProblem {
  QString message;
  bool clearNew = false;
  bool clearRepeated = false;
  PasswordField focus = PasswordField::Old;
};

// The checks both password forms run, in order: old empty, new empty, new format, repeated
// differs, new equals old. None failed: nullopt (the form then clears its message, empties the
// entries and sends the change).
std::optional<PasswordProblem> checkPasswordChange(const QString& oldPassword, const QString& newPassword,
                                                   const QString& repeated);

// Shows w when visible and it is hidden, hides it when not visible and it is shown (its own
// flag, whatever its parents); otherwise nothing happens.
void toggle(QWidget* w, bool visible);

// Enables or disables w only when its own state differs (a ListRow through Enable/Disable).
void setEnabled(QWidget* w, bool enabled);

// min(wanted width, canvas width − 32) × min(wanted height, canvas height − 48), never below 0
// (window::FitCard on the canvas). Without a window the wanted size. The size a card gets
// at the window's size of the moment: hand the card itself the wanted size (Overlay::Resize), which
// the window fits to this rule on every resize.
QSize dialogSize(const window::Window* w, int wantedWidth, int wantedHeight);

// Reads a timestamp: RFC 3339 (T, optional fraction, Z or ±hh:mm); the same without an offset
// (UTC); date, one blank, time to the second (UTC); or the date alone (midnight UTC). The first
// layout that reads the whole text wins. The result keeps the offset the text carried
// (offsetFromUtc(); dates are shown in that zone): its timeSpec is Qt::OffsetFromUTC, or Qt::UTC
// for an offset of 0 (Z, ±00:00 and the forms without an offset). Nothing fits: nullopt.
std::optional<QDateTime> parseTime(const QString& text);

// The date as "5 Mar 2026": the day of the month without a leading zero, the English three-letter
// month and the four-digit year.
std::string dayMonthYear(const QDate& d);

// The colour's 8-bit red, green and blue (the high bytes of its premultiplied 16-bit
// components) with alpha (clamped to 0–255), not premultiplied.
QColor withAlpha(const QColor& c, int alpha);

// An action a screen started, followed through the store's snapshots by its busy name. It has ended
// once the store was seen busy with it and no longer is, or at once when the store refused it
// because another action was running (busy with that one, and the refusal as its last error).
class Attempt {
 public:
  // Follows the action of that busy name from now on, in place of any other.
  void Begin(std::string name);
  // Whether an action is followed; its busy name (empty when none).
  bool Pending() const { return !name_.empty(); }
  const std::string& Name() const { return name_; }
  // Reads the next snapshot. When the action has ended with it, the action is no longer followed
  // and its name comes back; otherwise nullopt.
  std::optional<std::string> Follow(const model::Snapshot& s);

 private:
  std::string name_;
  bool sawBusy_ = false;
};

// A screen's subscription to the store. Start subscribes a member function of the screen through
// a guard, so that a snapshot delivered after the screen went is dropped; End ends it once (later
// calls, and the destructor, do nothing more).
class Subscription {
 public:
  Subscription() = default;
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() { End(); }

  template <typename Model, typename Screen, typename Snap>
  void Start(Model& m, Screen* screen, void (Screen::*apply)(Snap)) {
    End();
    unsub_ = m.Subscribe([p = QPointer<Screen>(screen), apply](Snap s) {
      if (p) (p.data()->*apply)(std::move(s));
    });
  }
  void End() {
    if (!unsub_) return;
    auto unsub = std::move(unsub_);
    unsub_ = nullptr;
    unsub();
  }
  bool Active() const { return bool(unsub_); }

 private:
  std::function<void()> unsub_;
};

// Deletes a root that nobody adopted; an adopted one belongs to its parent.
template <typename W>
void deleteUnadopted(const QPointer<W>& w) {
  if (w && !w->parent()) delete w.data();
}

// A vertical box without margins and with the theme's padding between its children, set on w.
QVBoxLayout* paddedColumn(QWidget* w);

// A screen's scrollable root: a vertical-only scroll without a frame around a container padded by
// pad, which holds column (a paddedColumn, its box in columnBox) over a stretch.
struct ScrollColumn {
  QScrollArea* root = nullptr;
  QWidget* column = nullptr;
  QVBoxLayout* columnBox = nullptr;
};
ScrollColumn scrollRoot(const QString& objectName, const QMargins& pad);

// A label that shows text as plain text.
QLabel* plainLabel(const QString& text = {});

// Sets the label's text only when it differs.
void setTextIfDiffers(QLabel* l, const QString& text);

// The widget's text colour (window text and text roles).
void setTextColor(QWidget* w, const QColor& c);

// A one-pixel line in the theme's separator colour (object name "separator").
QFrame* separator();

// A button of high importance: the primary colour with white text (property "importance" is "high").
void setHighImportance(QPushButton* b);
// A new button of high importance (setHighImportance) with the pointing-hand cursor.
QPushButton* highButton(const QString& text);

}  // namespace tessolink::gui::screens
