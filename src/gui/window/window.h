#pragma once
// The master window and the overlays drawn inside it.
//
// Dialogs and pop-ups are never top-level windows of their own: each is a layer over the whole
// window (a translucent dimming veil that takes every pointer event) with a card centred on it.
// A capture of the window therefore shows them, and tests find their buttons as children of the
// window. While a layer is up the keyboard focus stays inside its card: Tab and Shift+Tab cycle
// through the card's focusable widgets, and focus given to anything below is taken back.
//
// A widget that loses the focus because it was disabled or hidden hands it to nothing that would
// act on a key: to the card of the layer it lies in, or else to the window itself (no widget),
// never along the tab chain to the next button or tab.
//
// Layers stack in the order they were shown (the last one shown is on top); hiding one removes
// it from the stack, showing it again puts it on top. Everything here runs on the UI thread.
//
// Lifetime: overlays are children of the window and die with it at the latest. A Dialog or
// ConfirmDialog is one-shot by default: once it has closed (any way) it deletes itself and its
// content at the next turn of the event loop, so callers keep it in a QPointer and simply forget
// it. SetReusable(true) keeps a dialog for later Show calls; SetKeepContent(true) hands the content
// back (hidden, without a parent) instead of deleting it, for content that outlives its dialogs.
// A PopUp is never deleted before the window.
#include <QImage>
#include <QKeySequence>
#include <QPointer>
#include <QSize>
#include <QString>
#include <QUrl>
#include <QWidget>
#include <functional>
#include <vector>

#include "base/error.h"

class QLabel;
class QPushButton;
class QShortcut;
class QVBoxLayout;

namespace tessolink::gui::window {

class Window;

// What a card leaves free of the window's width and height: 16 on the left and on the right, 24
// above and below. No card asks for more of the window than the rest.
inline constexpr QSize kCardMargins(32, 48);

// The size a card that wants `wanted` takes on a canvas of `canvas`: the wanted size within the
// canvas less kCardMargins, never below 0 (a canvas smaller than the margins gives an empty size).
QSize FitCard(QSize wanted, QSize canvas);

// One layer of the overlay stack. Concrete kinds: PopUp, Dialog, ConfirmDialog.
class Overlay : public QWidget {
  Q_OBJECT
 public:
  ~Overlay() override;

  // Puts the layer on top of the stack and shows it (nothing when it is up already). When the
  // focus is not inside the card yet, it goes to the card itself, so keys reach the layer (Escape)
  // and Tab walks into the card; callers focus a widget of their own after Show.
  void Show();
  // Takes the layer off the stack (nothing when it is not up). When the focus was inside, it goes
  // back to the widget that held it before the layer came up if that one is still shown and not
  // covered, else into the overlay now on top, else nowhere. Dialogs then report their close.
  // Keys typed inside a layer never reach the widgets below it (window shortcuts still fire).
  void Hide();
  bool IsShown() const { return shown_; }

  // The card's wanted size. The card takes it within the window less kCardMargins (the screens'
  // dialog size rule), for the window's size of the moment: on Show and again on every resize of
  // the window, so an open card shrinks with the window and grows back to what was wanted, as it
  // would have been sized had it opened at the new size. Hand it the size wanted, not one already
  // fitted to the window: a size fitted when the card opened is all it can grow back to. It is at
  // least the card's minimum size, and at least the height its content needs at that width
  // (word-wrapped text), so a wanted height of 0 means "its own minimum height". Kept across
  // Hide/Show; the card stays centred, and is measured again from its content as it is now on
  // every Show and whenever that content's size changes (a text set, a part shown or hidden).
  void Resize(QSize wanted);
  // The card's minimum size; for word-wrapping content the height is the one needed at the
  // width the card takes (see Resize) when that is wider than the minimum.
  QSize MinSize() const;
  // The card's current size.
  QSize CardSize() const;

  // The card (the centred panel; everything the layer shows lies inside it).
  QWidget* Card() const { return card_; }
  Window* Host() const { return host_; }

 protected:
  Overlay(Window* host, QWidget* content);

  // Called by Hide after the layer left the stack.
  virtual void closed() {}
  // Escape while this layer is on top (or has the focus): nothing by default.
  virtual void escapePressed() {}

  QVBoxLayout* cardLayout() const { return cardLayout_; }
  QWidget* content() const { return content_; }

  bool event(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  bool focusNextPrevChild(bool next) override;

 private:
  friend class Window;
  void place();
  void settle() const;
  QSize target() const;
  QSize fitted(QSize wanted) const;
  QList<QWidget*> focusables() const;

  Window* host_;
  QWidget* card_;
  QVBoxLayout* cardLayout_;
  QPointer<QWidget> content_;
  QSize wanted_;  // as given to Resize; target() fits it to the window of the moment
  bool shown_ = false;
  QPointer<QWidget> focusBefore_;  // the window's focus when the layer came up
  QPointer<QWidget> lastInside_;   // the last widget inside the card that held the focus
};

// A modal pop-up: the content on a plain card (padding 8), no title, no buttons; Escape and taps
// outside do nothing. The caller decides when it goes.
class PopUp : public Overlay {
  Q_OBJECT
 public:
  // Takes content as a child of the card. Starts hidden.
  PopUp(Window* host, QWidget* content);
};

// A custom dialog: title (bold, 16 px), the content, and below it the dismiss button when a
// dismiss text is given (a dialog "without buttons" passes an empty text and closes itself through
// its own content). The dismiss button and Escape (only when there is a dismiss button) hide it.
class Dialog : public Overlay {
  Q_OBJECT
 public:
  // Takes content as a child of the card. Starts hidden; the caller sizes it and calls Show.
  Dialog(Window* host, const QString& title, QWidget* content, const QString& dismiss = {});
  ~Dialog() override;

  // Runs once each time the dialog closes after having been shown, whatever closed it (its
  // button, Escape, Hide). Runs after the dialog left the stack; it may show other overlays.
  void SetOnClosed(std::function<void()> onClosed) { onClosed_ = std::move(onClosed); }
  void SetReusable(bool reusable) { reusable_ = reusable; }
  void SetKeepContent(bool keep) { keepContent_ = keep; }

  QString Title() const;
  QPushButton* DismissButton() const { return dismiss_; }  // null without a dismiss text

 protected:
  void closed() override;
  void escapePressed() override;

 private:
  QLabel* title_;
  QPushButton* dismiss_ = nullptr;
  std::function<void()> onClosed_;
  bool reusable_ = false;
  bool keepContent_ = false;
};

// A confirmation dialog: title, a word-wrapped plain-text message, and a row of the dismiss
// button (left) and the confirm button (right, "high" importance, the default button).
// The callback runs once per showing: true for the confirm button, false for the dismiss
// button, Escape or Hide. One-shot (deleted after it closed) unless SetReusable(true).
class ConfirmDialog : public Overlay {
  Q_OBJECT
 public:
  ConfirmDialog(Window* host, const QString& title, const QString& message, const QString& confirm,
                const QString& dismiss, std::function<void(bool)> callback);

  void SetReusable(bool reusable) { reusable_ = reusable; }

  QString Title() const;
  QString Message() const;
  QPushButton* ConfirmButton() const { return confirm_; }
  QPushButton* DismissButton() const { return dismiss_; }

 protected:
  void closed() override;
  void escapePressed() override;

 private:
  void answer(bool yes);

  QLabel* title_;
  QLabel* message_;
  QPushButton* confirm_;
  QPushButton* dismiss_;
  std::function<void(bool)> callback_;
  bool answer_ = false;
  bool reusable_ = false;
};

// Shortcuts: an id for RemoveShortcut.
using ShortcutId = int;
// Whether a shortcut acts while an overlay is up.
enum class WhenCovered { Ignore, Run };

// Puts text on the clipboard.
using ClipboardFunc = std::function<void(const QString& text)>;
// Opens a URL outside the program; returns an error when it could not.
using OpenURLFunc = std::function<base::Error(const QUrl& url)>;

class Window : public QWidget {
  Q_OBJECT
 public:
  explicit Window(QWidget* parent = nullptr);
  ~Window() override;

  // The content fills the window below the overlays. The window takes content as its child; the
  // previous content (if any) is hidden, detached and returned, and belongs to the caller then.
  [[nodiscard]] QWidget* SetContent(QWidget* content);
  QWidget* Content() const { return content_; }

  // The drawing area's size (the whole window, in device-independent units).
  QSize CanvasSize() const { return size(); }
  // A picture of the window as it is drawn now, overlays included.
  QImage Capture();

  // Convenience constructors; the window owns the result (see Lifetime above). Each is made
  // hidden and unsized: size it (Resize) and Show it.
  Dialog* NewDialog(const QString& title, QWidget* content, const QString& dismiss = {});
  ConfirmDialog* NewConfirm(const QString& title, const QString& message, const QString& confirm,
                            const QString& dismiss, std::function<void(bool)> callback);
  PopUp* NewPopUp(QWidget* content);

  // The overlays that are up, bottom to top; the topmost or null; whether any is up.
  std::vector<Overlay*> Overlays() const;
  Overlay* TopOverlay() const;
  bool HasOverlay() const { return !stack_.empty(); }
  // Whether w lies inside the topmost overlay (always true when none is up and w is inside
  // the window): the check for "nothing lies on top of it".
  bool Reachable(const QWidget* w) const;

  // Keyboard shortcuts of the whole window. With WhenCovered::Ignore (the default) the action
  // does not run while any overlay is up.
  ShortcutId AddShortcut(const QKeySequence& keys, std::function<void()> action,
                         WhenCovered covered = WhenCovered::Ignore);
  void RemoveShortcut(ShortcutId id);
  // Runs the action of the shortcut bound to keys, as a key press would (tests, screenshot
  // scripts); returns whether some shortcut matched and acted.
  bool TriggerShortcut(const QKeySequence& keys);

  // The widget of this window that holds (or, with the window inactive, will get) the keyboard
  // focus, or null. Focus moves the focus there when w is shown, enabled and not covered by an
  // overlay (else nothing happens); ClearFocus takes it from whatever holds it.
  QWidget* Focused() const;
  void Focus(QWidget* w);
  void ClearFocus();

  // Runs once when the window closes (the assembly closes the shell and the store there).
  void SetCloseHook(std::function<void()> hook) { closeHook_ = std::move(hook); }

  // The clipboard and the URL opener; the defaults are the desktop's own. Empty functions
  // restore the defaults.
  void SetClipboard(ClipboardFunc clipboard);
  void SetOpenURL(OpenURLFunc open);
  void CopyToClipboard(const QString& text);
  base::Error OpenURL(const QUrl& url);
  // The injected opener (empty while the desktop's own is used).
  const OpenURLFunc& OpenURLFunction() const { return openURL_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  bool focusNextPrevChild(bool next) override;

 private:
  friend class Overlay;
  void push(Overlay* o);
  void pop(Overlay* o);
  void forget(Overlay* o);
  void guardFocus(QWidget* now);
  bool runShortcut(ShortcutId id);

  struct Shortcut {
    ShortcutId id;
    QShortcut* shortcut;
    QKeySequence keys;
    std::function<void()> action;
    WhenCovered covered;
  };

  QVBoxLayout* layout_;
  QPointer<QWidget> content_;
  std::vector<Overlay*> stack_;
  std::vector<Shortcut> shortcuts_;
  ShortcutId nextShortcut_ = 1;
  std::function<void()> closeHook_;
  bool closed_ = false;
  ClipboardFunc clipboard_;
  OpenURLFunc openURL_;
  QMetaObject::Connection focusWatch_;
};

}  // namespace tessolink::gui::window
