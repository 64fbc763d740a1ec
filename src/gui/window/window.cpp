#include "gui/window/window.h"

#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLayout>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QShortcut>
#include <QVBoxLayout>
#include <algorithm>

#include "gui/theme/theme.h"

namespace tessolink::gui::window {

namespace {

constexpr int kCardRadius = 8;

// The white panel every overlay centres.
class CardPanel : public QWidget {
 public:
  explicit CardPanel(QWidget* parent) : QWidget(parent) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(theme::ColorSurface);
    p.drawRoundedRect(QRectF(rect()), kCardRadius, kCardRadius);
  }
};

QFont titleFont() { return theme::Font(16, true); }

// The level is stored as a dynamic property, readable through QObject::property. Only a high
// button overrides the palette; a low one keeps the inherited colours.
QPushButton* makeButton(const QString& text, bool high, QWidget* parent) {
  auto* b = new QPushButton(text, parent);
  b->setProperty("importance", high ? "high" : "low");
  if (high) {
    QPalette pal = b->palette();
    pal.setColor(QPalette::Button, theme::ColorPrimary);
    pal.setColor(QPalette::ButtonText, theme::ColorSurface);
    b->setPalette(pal);
  }
  return b;
}

// isAncestorOf is false for the widget itself, hence the equality test. A null w counts as
// outside; ancestor must not be null.
bool inside(const QWidget* ancestor, const QWidget* w) {
  return w != nullptr && (w == ancestor || ancestor->isAncestorOf(w));
}

// Qt passes the focus along the tab chain when the widget holding it is disabled or hidden
// (itself or an ancestor), by the same call a Tab key makes; only then does the focus widget no
// longer take keys. The next widget of the chain (a tab of the navigation bar, a dialog's button)
// would act on the next Space or Return, which the user did not aim at it.
bool losingFocus(const QWidget* f) { return f != nullptr && (!f->isEnabled() || !f->isVisible()); }

}  // namespace

// ---- Overlay ----

Overlay::Overlay(Window* host, QWidget* content)
    : QWidget(host), host_(host), card_(new CardPanel(this)), cardLayout_(new QVBoxLayout(card_)), content_(content) {
  // Qt shows the children of a window along with it unless they were hidden explicitly, so this
  // keeps a new layer invisible until Show.
  hide();
  // Keys typed while only the card holds the focus still reach keyPressEvent (Escape).
  card_->setFocusPolicy(Qt::ClickFocus);
  cardLayout_->setContentsMargins(0, 0, 0, 0);
  cardLayout_->setSpacing(theme::SizePadding);
}

Overlay::~Overlay() {
  // A layer deleted while it is up must leave the stack, or the window would keep a dangling
  // pointer. closed() is not called on this path, so no callback runs.
  if (host_ != nullptr && shown_) {
    host_->forget(this);
  }
}

void Overlay::Show() {
  if (shown_ || host_ == nullptr) {
    return;
  }
  QWidget* before = host_->Focused();
  focusBefore_ = inside(this, before) ? nullptr : before;
  lastInside_ = nullptr;
  shown_ = true;
  host_->push(this);
  raise();
  // Shown before it is placed: the card is measured as it lays out on screen (see settle).
  show();
  place();
  QWidget* now = host_->Focused();
  if (!inside(card_, now)) {
    card_->setFocus(Qt::OtherFocusReason);
  }
}

void Overlay::Hide() {
  if (!shown_) {
    return;
  }
  // Cleared first, so that a nested Hide returns at once and closed() sees IsShown() as false.
  shown_ = false;
  if (host_ != nullptr) {
    // The pop must precede the focus moves below: Reachable and guardFocus look at the top of the
    // stack, and with this layer still on it the focus could not leave the card.
    host_->pop(this);
    // Move the focus out before hiding, or Qt would pass it along the window's tab chain to
    // whatever comes next, possibly a widget under another layer.
    QWidget* now = host_->Focused();
    // Focus held elsewhere, such as in a layer above this one, is left alone. A null focus is
    // handled like one inside, so the earlier holder gets it back.
    if (inside(this, now) || now == nullptr) {
      QWidget* back = focusBefore_;
      // While the layer was up the earlier holder may have been deleted (the QPointer is null
      // then), hidden, disabled or covered by another layer.
      if (back != nullptr && back->isVisible() && back->isEnabled() && host_->Reachable(back)) {
        back->setFocus(Qt::OtherFocusReason);
      } else if (Overlay* top = host_->TopOverlay()) {
        QWidget* last = top->lastInside_;
        if (last != nullptr && last->isVisible() && inside(top->card_, last)) {
          last->setFocus(Qt::OtherFocusReason);
        } else {
          top->card_->setFocus(Qt::OtherFocusReason);
        }
      } else if (now != nullptr) {
        now->clearFocus();
      }
    }
  }
  hide();
  focusBefore_ = nullptr;
  // This stays the last statement: the callbacks run from here may show the layer again or delete
  // it, so no member may be touched afterwards.
  closed();
}

void Overlay::Resize(QSize wanted) {
  wanted_ = wanted;
  if (shown_) {
    place();
  }
}

// Brings the card's layouts up to date now, innermost first. A changed text only marks its own
// layout stale and leaves the outer ones (and the size caches of the items holding their widgets)
// to be redone on later turns of the event loop; measured before that, the card would be sized
// for the text it held before. Not while the layer is off screen (its window not shown yet): Qt
// lays it out when it shows, and the layout request that follows places the card again.
void Overlay::settle() const {
  if (!isVisible()) {
    return;
  }
  const QList<QWidget*> below = card_->findChildren<QWidget*>();
  for (auto it = below.crbegin(); it != below.crend(); ++it) {
    if (QLayout* l = (*it)->layout()) {
      l->activate();
    }
  }
  if (QLayout* l = card_->layout()) {
    l->activate();
  }
}

// The wanted size within the window less the margins, as the window is now. Taken anew on every
// placement rather than once: a card sized only when it opened kept that size when the window
// shrank under it (cut off at the right, pinned to the left edge) and stayed small after the
// window grew again.
QSize Overlay::target() const { return host_ == nullptr ? wanted_ : FitCard(wanted_, host_->CanvasSize()); }

QSize FitCard(QSize wanted, QSize canvas) {
  const QSize room = canvas - kCardMargins;
  return {std::max(0, std::min(wanted.width(), room.width())), std::max(0, std::min(wanted.height(), room.height()))};
}

QSize Overlay::fitted(QSize wanted) const {
  settle();
  QSize min = card_->minimumSizeHint().expandedTo(card_->minimumSize());
  int w = std::max(wanted.width(), min.width());
  int h = std::max(wanted.height(), min.height());
  if (card_->hasHeightForWidth()) {
    h = std::max(h, card_->heightForWidth(w));
  }
  return {w, h};
}

QSize Overlay::MinSize() const {
  settle();
  QSize min = card_->minimumSizeHint().expandedTo(card_->minimumSize());
  int w = std::max(min.width(), target().width());
  int h = min.height();
  if (card_->hasHeightForWidth()) {
    h = std::max(h, card_->heightForWidth(w));
  }
  return {min.width(), h};
}

QSize Overlay::CardSize() const { return card_->size(); }

void Overlay::place() {
  if (host_ == nullptr) {
    return;
  }
  setGeometry(host_->rect());
  QSize s = fitted(target());
  // Centred; a card larger than the window keeps its top left corner inside.
  int x = std::max(0, (width() - s.width()) / 2);
  int y = std::max(0, (height() - s.height()) / 2);
  card_->setGeometry(x, y, s.width(), s.height());
}

bool Overlay::event(QEvent* event) {
  // The card's size hints changed (a text was set, a widget shown or hidden): size it anew.
  if (event->type() == QEvent::LayoutRequest && shown_) {
    place();
  }
  return QWidget::event(event);
}

// The chain is circular, so the walk starts after the window and ends when it comes back to it.
// The result is rebuilt for each Tab press and thus follows widgets that were hidden or disabled
// meanwhile.
QList<QWidget*> Overlay::focusables() const {
  QList<QWidget*> out;
  if (host_ == nullptr) {
    return out;
  }
  // The window's tab chain, in order, restricted to this card.
  for (QWidget* w = host_->nextInFocusChain(); w != nullptr && w != host_; w = w->nextInFocusChain()) {
    // A widget with a focus proxy is skipped because setFocus on it focuses the proxy instead; the
    // next lookup of the focused widget would then not find it in this list.
    if (w != card_ && card_->isAncestorOf(w) && w->isVisible() && w->isEnabled() &&
        (w->focusPolicy() & Qt::TabFocus) != 0 && w->focusProxy() == nullptr) {
      out.push_back(w);
    }
  }
  return out;
}

bool Overlay::focusNextPrevChild(bool next) {
  if (!shown_) {
    return QWidget::focusNextPrevChild(next);
  }
  if (host_ != nullptr && losingFocus(host_->focusWidget())) {
    // The card itself: it keeps the keys inside the layer (Escape still answers) and acts on none.
    card_->setFocus(Qt::OtherFocusReason);
    return true;
  }
  QList<QWidget*> list = focusables();
  if (list.isEmpty()) {
    return true;  // nothing to go to: the focus stays where it is
  }
  QWidget* now = host_ != nullptr ? host_->Focused() : nullptr;
  qsizetype i = list.indexOf(now);
  qsizetype n = list.size();
  qsizetype to = 0;
  if (i < 0) {
    to = next ? 0 : n - 1;
  } else {
    to = next ? (i + 1) % n : (i + n - 1) % n;
  }
  list[to]->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
  return true;
}

// A parent is painted before its children, so the veil lies beneath the card.
void Overlay::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), theme::ColorShadow);
}

// The dimming layer takes the pointer: nothing below it sees a press, release or wheel.
void Overlay::mousePressEvent(QMouseEvent* event) { event->accept(); }
// Accepting is what stops these events: Qt passes an ignored one on to the parent, which here is
// the window.
void Overlay::mouseReleaseEvent(QMouseEvent* event) { event->accept(); }
void Overlay::mouseDoubleClickEvent(QMouseEvent* event) { event->accept(); }
void Overlay::wheelEvent(QWheelEvent* event) { event->accept(); }

void Overlay::keyPressEvent(QKeyEvent* event) {
  // Keys that a widget in the card ignores climb to this handler. Escape with a modifier, or on a
  // layer that is not on top, fails the test and is merely swallowed.
  if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier && shown_ && host_ != nullptr &&
      host_->TopOverlay() == this) {
    event->accept();
    escapePressed();
    return;
  }
  // Keys end here: an overlay passes nothing to the window below it.
  event->accept();
}

// ---- PopUp ----

PopUp::PopUp(Window* host, QWidget* content) : Overlay(host, content) {
  cardLayout()->setContentsMargins(theme::SizePadding, theme::SizePadding, theme::SizePadding, theme::SizePadding);
  if (content != nullptr) {
    cardLayout()->addWidget(content, 1);
    // Content that was hidden explicitly before would otherwise stay invisible in a visible card.
    content->show();
  }
}

// ---- Dialog ----

Dialog::Dialog(Window* host, const QString& title, QWidget* content, const QString& dismiss)
    : Overlay(host, content), title_(new QLabel(title, Card())) {
  cardLayout()->setContentsMargins(16, 16, 16, 16);
  // Without a fixed format QLabel guesses, and a title that looks like markup would be rendered as
  // rich text.
  title_->setTextFormat(Qt::PlainText);
  title_->setFont(titleFont());
  cardLayout()->addWidget(title_);
  if (content != nullptr) {
    cardLayout()->addWidget(content, 1);
    // Needed above all for content kept from an earlier dialog, which ~Dialog left hidden.
    content->show();
  }
  // Without a text dismiss_ stays null, and escapePressed reads that as permission to ignore
  // Escape.
  if (!dismiss.isEmpty()) {
    dismiss_ = makeButton(dismiss, false, Card());
    auto* row = new QHBoxLayout();
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(theme::SizePadding);
    row->addStretch(1);
    row->addWidget(dismiss_);
    row->addStretch(1);
    cardLayout()->addLayout(row);
    connect(dismiss_, &QPushButton::clicked, this, [this] { Hide(); });
  }
}

Dialog::~Dialog() {
  QWidget* c = content();
  // The content must be detached here, before the QWidget base deletes the children. The ancestor
  // test leaves content alone that has moved to another dialog meanwhile, and the pointer is null
  // if it was deleted. This also applies when the window's destruction takes the dialog along.
  if (keepContent_ && c != nullptr && Card()->isAncestorOf(c)) {
    c->hide();
    c->setParent(nullptr);
  }
}

QString Dialog::Title() const { return title_->text(); }

void Dialog::escapePressed() {
  if (dismiss_ != nullptr) {
    Hide();
  }
}

void Dialog::closed() {
  // The callback may delete the dialog; the QPointer turns null then and the members are not read
  // again.
  QPointer<Dialog> self(this);
  if (onClosed_) {
    auto cb = onClosed_;  // the callback may replace itself
    cb();
  }
  // A callback that shows the dialog again keeps it alive until its next close. The deletion is
  // deferred because Hide may be running inside the clicked signal of the dialog's own button.
  if (self != nullptr && !reusable_ && !IsShown()) {
    deleteLater();
  }
}

// ---- ConfirmDialog ----

ConfirmDialog::ConfirmDialog(Window* host, const QString& title, const QString& message, const QString& confirm,
                             const QString& dismiss, std::function<void(bool)> callback)
    : Overlay(host, nullptr),
      title_(new QLabel(title, Card())),
      message_(new QLabel(message, Card())),
      confirm_(makeButton(confirm, true, Card())),
      dismiss_(makeButton(dismiss, false, Card())),
      callback_(std::move(callback)) {
  cardLayout()->setContentsMargins(16, 16, 16, 16);
  title_->setTextFormat(Qt::PlainText);
  title_->setFont(titleFont());
  message_->setTextFormat(Qt::PlainText);
  // Wrapping gives the label a height that depends on its width, which is what fitted and MinSize
  // ask the card for.
  message_->setWordWrap(true);
  cardLayout()->addWidget(title_);
  cardLayout()->addWidget(message_, 1);
  auto* row = new QHBoxLayout();
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(theme::SizePadding);
  row->addStretch(1);
  row->addWidget(dismiss_);
  row->addWidget(confirm_);
  row->addStretch(1);
  cardLayout()->addLayout(row);
  connect(confirm_, &QPushButton::clicked, this, [this] { answer(true); });
  connect(dismiss_, &QPushButton::clicked, this, [this] { answer(false); });
}

QString ConfirmDialog::Title() const { return title_->text(); }
QString ConfirmDialog::Message() const { return message_->text(); }

void ConfirmDialog::answer(bool yes) {
  // A click or Escape arriving after the close must not overwrite answer_, which would leak into
  // the next showing.
  if (!IsShown()) {
    return;
  }
  // Set before Hide, since closed() runs inside Hide and reads it.
  answer_ = yes;
  Hide();
}

void ConfirmDialog::escapePressed() { answer(false); }

void ConfirmDialog::closed() {
  // Read and reset before the callback, which may delete the dialog or show it again. The reset
  // makes a plain Hide of a reusable dialog report false, even after an earlier yes.
  bool yes = answer_;
  answer_ = false;
  QPointer<ConfirmDialog> self(this);
  if (callback_) {
    auto cb = callback_;
    cb(yes);
  }
  if (self != nullptr && !reusable_ && !IsShown()) {
    deleteLater();
  }
}

// ---- Window ----

Window::Window(QWidget* parent) : QWidget(parent), layout_(new QVBoxLayout(this)) {
  layout_->setContentsMargins(0, 0, 0, 0);
  layout_->setSpacing(0);
  // The signal covers the whole application, so guardFocus has to sort out other windows itself.
  // It also means the QApplication must exist before a Window is made.
  focusWatch_ = connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) { guardFocus(now); });
}

Window::~Window() {
  // The QWidget base moves the focus while it deletes the children; by then this is no Window.
  disconnect(focusWatch_);
  // Overlays die with the QWidget base, after this object's members: cut them loose first.
  stack_.clear();
  // The search covers hidden layers as well, which are not on the stack. With host_ null, ~Overlay
  // no longer calls back into the window.
  for (Overlay* o : findChildren<Overlay*>(Qt::FindDirectChildrenOnly)) {
    o->host_ = nullptr;
  }
}

QWidget* Window::SetContent(QWidget* content) {
  QWidget* old = content_;
  // Null tells the caller that no widget changes hands, here as well as when there was no content
  // before.
  if (old == content) {
    return nullptr;
  }
  if (old != nullptr) {
    layout_->removeWidget(old);
    old->hide();
    old->setParent(nullptr);
  }
  content_ = content;
  if (content != nullptr) {
    layout_->addWidget(content);
    content->lower();  // under every overlay
    content->show();
  }
  return old;
}

QImage Window::Capture() { return grab().toImage(); }

Dialog* Window::NewDialog(const QString& title, QWidget* content, const QString& dismiss) {
  return new Dialog(this, title, content, dismiss);
}

ConfirmDialog* Window::NewConfirm(const QString& title, const QString& message, const QString& confirm,
                                  const QString& dismiss, std::function<void(bool)> callback) {
  return new ConfirmDialog(this, title, message, confirm, dismiss, std::move(callback));
}

PopUp* Window::NewPopUp(QWidget* content) { return new PopUp(this, content); }

// The caller gets a copy of the list, so hiding layers while walking it does not disturb the walk.
std::vector<Overlay*> Window::Overlays() const { return stack_; }

Overlay* Window::TopOverlay() const { return stack_.empty() ? nullptr : stack_.back(); }

bool Window::Reachable(const QWidget* w) const {
  if (w == nullptr || !(w == this || isAncestorOf(w))) {
    return false;
  }
  if (stack_.empty()) {
    return true;
  }
  // The test is against the card, not the layer, so the veil, lower layers and the window itself
  // are all unreachable while something is up.
  return inside(stack_.back()->card_, w);
}

void Window::push(Overlay* o) {
  // Removing any earlier entry first keeps each layer on the stack at most once.
  stack_.erase(std::remove(stack_.begin(), stack_.end(), o), stack_.end());
  stack_.push_back(o);
}

void Window::pop(Overlay* o) { stack_.erase(std::remove(stack_.begin(), stack_.end(), o), stack_.end()); }

void Window::forget(Overlay* o) { pop(o); }

// Each setFocus below triggers focusChanged and so enters this function again. That inner call
// finds the focus inside the top card, records it and returns, which ends the recursion.
void Window::guardFocus(QWidget* now) {
  // Null means that no widget of the application holds the focus. That, and focus in another
  // window, is not this window's concern.
  if (now == nullptr || stack_.empty() || !(now == this || isAncestorOf(now))) {
    return;
  }
  Overlay* top = stack_.back();
  if (inside(top->card_, now)) {
    top->lastInside_ = now;
    return;
  }
  QWidget* last = top->lastInside_;
  if (last != nullptr && last->isVisible() && inside(top->card_, last)) {
    last->setFocus(Qt::OtherFocusReason);
  } else {
    top->card_->setFocus(Qt::OtherFocusReason);
  }
}

ShortcutId Window::AddShortcut(const QKeySequence& keys, std::function<void()> action, WhenCovered covered) {
  // Ids count upwards and are not reused after a removal, so a stale id cannot hit a later
  // shortcut.
  ShortcutId id = nextShortcut_++;
  auto* sc = new QShortcut(keys, this);
  sc->setContext(Qt::WindowShortcut);
  // The id is captured rather than a pointer to the record, because shortcuts_ may move its
  // elements when it grows or shrinks.
  connect(sc, &QShortcut::activated, this, [this, id] { runShortcut(id); });
  shortcuts_.push_back(Shortcut{id, sc, keys, std::move(action), covered});
  return id;
}

void Window::RemoveShortcut(ShortcutId id) {
  auto it = std::find_if(shortcuts_.begin(), shortcuts_.end(), [id](const Shortcut& s) { return s.id == id; });
  if (it == shortcuts_.end()) {
    return;
  }
  delete it->shortcut;
  shortcuts_.erase(it);
}

bool Window::runShortcut(ShortcutId id) {
  auto it = std::find_if(shortcuts_.begin(), shortcuts_.end(), [id](const Shortcut& s) { return s.id == id; });
  if (it == shortcuts_.end()) {
    return false;
  }
  if (it->covered == WhenCovered::Ignore && HasOverlay()) {
    return false;
  }
  auto action = it->action;  // the action may remove its own shortcut
  if (action) {
    action();
  }
  // An empty action also counts as success: the shortcut was found and not blocked.
  return true;
}

bool Window::TriggerShortcut(const QKeySequence& keys) {
  for (const Shortcut& s : shortcuts_) {
    if (s.keys == keys) {
      // The loop must end here, since the action may change shortcuts_ and invalidate s. If two
      // records share the keys, only the first is tried, even when an overlay blocks it.
      return runShortcut(s.id);
    }
  }
  return false;
}

bool Window::focusNextPrevChild(bool next) {
  if (QWidget* f = focusWidget(); f != this && losingFocus(f)) {
    // Nowhere: keys go to the window itself, and the next Tab starts the chain again.
    f->clearFocus();
    return true;
  }
  return QWidget::focusNextPrevChild(next);
}

QWidget* Window::Focused() const {
  // focusWidget() may name the window itself; that is reported as no focus.
  QWidget* f = focusWidget();
  return f == this ? nullptr : f;
}

void Window::Focus(QWidget* w) {
  if (w == nullptr || !Reachable(w) || !w->isVisible() || !w->isEnabled()) {
    return;
  }
  w->setFocus(Qt::OtherFocusReason);
}

void Window::ClearFocus() {
  if (QWidget* f = focusWidget()) {
    f->clearFocus();
  }
}

void Window::SetClipboard(ClipboardFunc clipboard) { clipboard_ = std::move(clipboard); }

void Window::SetOpenURL(OpenURLFunc open) { openURL_ = std::move(open); }

void Window::CopyToClipboard(const QString& text) {
  if (clipboard_) {
    clipboard_(text);
    return;
  }
  if (QClipboard* cb = QGuiApplication::clipboard()) {
    cb->setText(text);
  }
}

base::Error Window::OpenURL(const QUrl& url) {
  if (openURL_) {
    return openURL_(url);
  }
  if (!QDesktopServices::openUrl(url)) {
    return base::New("the desktop could not open the link");
  }
  return {};
}

void Window::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // Hidden layers are not resized here; Show places them when they come up.
  for (Overlay* o : stack_) {
    o->place();
  }
}

void Window::closeEvent(QCloseEvent* event) {
  if (!closed_) {
    // Set before the hook runs, so a hook that closes the window again does not start a second
    // run. It is not reset when the window is shown again.
    closed_ = true;
    if (closeHook_) {
      auto hook = closeHook_;
      hook();
    }
  }
  QWidget::closeEvent(event);
}

void Window::keyPressEvent(QKeyEvent* event) {
  // With nothing focused keys come to the window itself; Escape still answers the top overlay.
  if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
    if (Overlay* top = TopOverlay()) {
      // Escape is used up here even when the top layer does nothing with it, as a pop-up does.
      event->accept();
      top->escapePressed();
      return;
    }
  }
  QWidget::keyPressEvent(event);
}

}  // namespace tessolink::gui::window
