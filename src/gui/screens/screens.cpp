/*
 * Supplies the building blocks that screens share: a tappable row, labels that wrap anywhere or
 * elide, a password entry with its checks, time parsing, and small helpers for layout and colours.
 * The row and the labels paint themselves from their current state, so a change of state ends in a
 * repaint. The checks and the parser report failure through their return values and touch no
 * widget. Attempt follows one named operation across successive snapshots and reports its end
 * once. Widgets made by the helpers have no parent yet, so the caller has to place or delete them.
 */
#include "gui/screens/screens.h"

#include <QAction>
#include <QIcon>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QApplication>
#include <QPainterPath>
#include <QPalette>
#include <QPixmap>
#include <QPushButton>
#include <QRgba64>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QTextLayout>
#include <QVBoxLayout>
#include <algorithm>
#include <array>
#include <cmath>
#include <fmt/format.h>

#include "gui/model/friendly.h"
#include "gui/theme/theme.h"
#include "gui/window/window.h"

namespace tessolink::gui::screens {

namespace {

// Inset and radius are in pixels, the alphas out of 255: focus tints at about 15 percent, hover at
// about 7, and the veil covers at 60 percent (153 of 255).
constexpr int kRowInset = 4;
constexpr int kRowRadius = 8;
constexpr int kFocusAlpha = 38;
constexpr int kHoverAlpha = 18;
const QColor kVeil{0xFF, 0xFF, 0xFF, 153};

// The white veil over a disabled row's content; lets the pointer through to the row.
class Veil : public QWidget {
 public:
  explicit Veil(QWidget* parent) : QWidget(parent) { setAttribute(Qt::WA_TransparentForMouseEvents); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), kVeil);
  }
};

}  // namespace

// ---- ListRow ----

ListRow::ListRow(QWidget* content, std::function<void()> onTap, QWidget* parent)
    : QWidget(parent), content_(content), fade_(new Veil(this)), onTap_(std::move(onTap)) {
  auto* box = new QVBoxLayout(this);
  box->setContentsMargins(kRowInset, kRowInset, kRowInset, kRowInset);
  box->setSpacing(0);
  if (content_ != nullptr) {
    box->addWidget(content_);
  }
  fade_->hide();
  // The veil became a child before the content was added, so the content would lie above it
  // without this.
  fade_->raise();
  setFocusPolicy(Qt::StrongFocus);
  refresh();
}

void ListRow::Disable() {
  if (disabled_) {
    return;
  }
  // The row keeps a flag of its own and goes on tracking hover while disabled, so Enable can bring
  // the hover colour back without a new pointer movement.
  disabled_ = true;
  setFocusPolicy(Qt::NoFocus);  // Tab passes over a disabled row
  refresh();
}

void ListRow::Enable() {
  if (!disabled_) {
    return;
  }
  disabled_ = false;
  setFocusPolicy(Qt::StrongFocus);
  refresh();
}

// Focus wins over hover, and a disabled row gets neither. The fully transparent result tells
// paintEvent to draw nothing.
QColor ListRow::BackgroundColor() const {
  if (focused_ && !disabled_) {
    return withAlpha(theme::ColorPrimary, kFocusAlpha);
  }
  if (hovered_ && !disabled_) {
    return withAlpha(theme::ColorPrimary, kHoverAlpha);
  }
  return QColor(0, 0, 0, 0);
}

bool ListRow::Veiled() const { return disabled_; }

// Brings cursor, veil and background in line with the flags; whatever changes disabled_, hovered_
// or focused_ has to call it afterwards.
void ListRow::refresh() {
  setCursor(disabled_ ? Qt::ArrowCursor : Qt::PointingHandCursor);
  fade_->setVisible(disabled_);
  fade_->raise();
  update();
}

// Where click and keys meet. The handlers accept their event before calling this, so a disabled
// row swallows the input and its parent does not get it.
void ListRow::tap() {
  if (disabled_ || !onTap_) {
    return;
  }
  auto action = onTap_;  // the action may rebuild the list this row is in
  action();
}

void ListRow::paintEvent(QPaintEvent*) {
  QColor bg = BackgroundColor();
  if (bg.alpha() == 0) {
    return;
  }
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(bg);
  p.drawRoundedRect(QRectF(rect()), kRowRadius, kRowRadius);
}

void ListRow::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) {
    pressed_ = true;
    event->accept();
    return;
  }
  QWidget::mousePressEvent(event);
}

void ListRow::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton && pressed_) {
    // Cleared before tap, whose action may take this row away; no member is used after that call.
    pressed_ = false;
    event->accept();
    // Letting go outside the row cancels the click, as with a button.
    if (rect().contains(event->position().toPoint())) {
      tap();
    }
    return;
  }
  QWidget::mouseReleaseEvent(event);
}

void ListRow::keyPressEvent(QKeyEvent* event) {
  const int key = event->key();
  // Shift and the keypad flag do not matter, since the keypad's Enter arrives with that flag set;
  // Ctrl+Space, for example, is passed on.
  const bool plain = (event->modifiers() & ~(Qt::KeypadModifier | Qt::ShiftModifier)) == Qt::NoModifier;
  if (plain && (key == Qt::Key_Space || key == Qt::Key_Return || key == Qt::Key_Enter)) {
    event->accept();
    tap();
    return;
  }
  QWidget::keyPressEvent(event);  // other keys are not ours
}

void ListRow::enterEvent(QEnterEvent* event) {
  hovered_ = true;
  refresh();
  QWidget::enterEvent(event);
}

void ListRow::leaveEvent(QEvent* event) {
  hovered_ = false;
  refresh();
  QWidget::leaveEvent(event);
}

void ListRow::focusInEvent(QFocusEvent* event) {
  focused_ = true;
  refresh();
  QWidget::focusInEvent(event);
}

void ListRow::focusOutEvent(QFocusEvent* event) {
  focused_ = false;
  refresh();
  QWidget::focusOutEvent(event);
}

void ListRow::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // The veil is not in the layout, so it has to follow the row's size by hand.
  fade_->setGeometry(rect());
}

ListRow* newListRow(QWidget* content, std::function<void()> onTap) { return new ListRow(content, std::move(onTap)); }

// ---- labels ----

QLabel* messageLabel() {
  auto* l = new QLabel();
  l->setTextFormat(Qt::PlainText);
  l->setWordWrap(true);
  // Hidden explicitly, so it takes no room and does not appear along with its parent until a
  // message is shown.
  l->hide();
  return l;
}

namespace {

// Lines break with QChar::LineSeparator inside a QTextLayout.
QString layoutText(QString s) {
  s.replace(QLatin1Char('\n'), QChar::LineSeparator);
  return s;
}

// Lays text out in lines of the given width, breaking anywhere; returns the total height.
qreal layOut(QTextLayout& layout, int width) {
  // Starts from the layout's own option, so an alignment set by the caller survives the change of
  // wrap mode.
  QTextOption opt = layout.textOption();
  opt.setWrapMode(QTextOption::WrapAnywhere);
  layout.setTextOption(opt);
  layout.beginLayout();
  qreal y = 0;
  for (;;) {
    QTextLine line = layout.createLine();
    if (!line.isValid()) {
      break;
    }
    // A label with no room yet can give a width of 0 or less; at least 1 is used in its place.
    line.setLineWidth(std::max(1, width));
    line.setPosition(QPointF(0, y));
    y += line.height();
  }
  layout.endLayout();
  return y;
}

}  // namespace

WrapAnywhereLabel::WrapAnywhereLabel(const QString& text, QWidget* parent) : QLabel(parent) {
  setTextFormat(Qt::PlainText);
  setWordWrap(true);
  QSizePolicy sp(QSizePolicy::Preferred, QSizePolicy::Preferred);
  sp.setHeightForWidth(true);
  setSizePolicy(sp);
  setText(text);
}

// Lays the text out as paintEvent does, with the same font and wrapping, so that the height asked
// for fits what is drawn. With side margins of 5, a width of 120 leaves 110 for the text; a layout
// 44.5 high is rounded up to 45 before the top and bottom margins are added. Empty text still
// takes one line.
int WrapAnywhereLabel::heightForWidth(int width) const {
  QMargins m = contentsMargins();
  int inner = width - m.left() - m.right();
  int h = fontMetrics().height();
  if (!text().isEmpty()) {
    QTextLayout layout(layoutText(text()), font());
    h = std::max(h, static_cast<int>(std::ceil(layOut(layout, inner))));
  }
  return h + m.top() + m.bottom();
}

QSize WrapAnywhereLabel::sizeHint() const {
  QMargins m = contentsMargins();
  int w = fontMetrics().horizontalAdvance(layoutText(text())) + m.left() + m.right();
  return {w, heightForWidth(w)};
}

QSize WrapAnywhereLabel::minimumSizeHint() const {
  // Any width works: the text breaks between characters. One character wide at least.
  QMargins m = contentsMargins();
  int w = fontMetrics().horizontalAdvance(QLatin1Char('W')) + m.left() + m.right();
  return {w, fontMetrics().height() + m.top() + m.bottom()};
}

void WrapAnywhereLabel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  QRect r = contentsRect();
  QTextLayout layout(layoutText(text()), font());
  QTextOption opt;
  // Only the horizontal part is used: drawing starts at the top of the contents whatever the
  // vertical alignment.
  opt.setAlignment(alignment() & Qt::AlignHorizontal_Mask);
  layout.setTextOption(opt);
  layOut(layout, r.width());
  // Takes the colour from the palette, so setTextColor works here although QLabel's own painting
  // is bypassed.
  p.setPen(palette().color(foregroundRole()));
  layout.draw(&p, r.topLeft());
}

ElidedLabel::ElidedLabel(const QString& text, QWidget* parent) : QLabel(parent) {
  setTextFormat(Qt::PlainText);
  setWordWrap(false);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  setText(text);
}

// Worked out from the current width at each call; text() keeps the full string, so widening the
// label brings the rest back.
QString ElidedLabel::ShownText() const {
  QString t = text();
  t.replace(QLatin1Char('\n'), QLatin1Char(' '));
  return fontMetrics().elidedText(t, Qt::ElideRight, contentsRect().width());
}

QSize ElidedLabel::minimumSizeHint() const {
  QMargins m = contentsMargins();
  // Room for the ellipsis alone, so a layout may shrink the label far below the width of its text.
  int w = fontMetrics().horizontalAdvance(QChar(0x2026)) + m.left() + m.right();
  return {w, fontMetrics().height() + m.top() + m.bottom()};
}

void ElidedLabel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setFont(font());
  p.setPen(palette().color(foregroundRole()));
  p.drawText(contentsRect(), static_cast<int>(alignment()) | Qt::TextSingleLine, ShownText());
}

// ---- password entries ----

namespace {

// An eye, open (click to reveal) or struck through (click to mask again). Drawn here because
// there is no icon theme to ask offscreen.
QIcon eyeIcon(bool struck) {
  QPixmap pm(20, 20);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  QPen pen(theme::ColorMuted, 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  p.setPen(pen);
  QPainterPath eye;
  // The lids are two quadratic curves between (2,10) and (18,10). Their control points at y 2 and
  // 18 are not reached: the curves peak halfway, at y 6 and 14, which leaves room for the pupil of
  // radius 2.5 around (10,10).
  eye.moveTo(2, 10);
  eye.quadTo(10, 2, 18, 10);
  eye.quadTo(10, 18, 2, 10);
  p.drawPath(eye);
  p.setBrush(theme::ColorMuted);
  p.drawEllipse(QPointF(10, 10), 2.5, 2.5);
  if (struck) {
    p.drawLine(QPointF(4, 16), QPointF(16, 4));
  }
  // Painting has to end before the pixmap is handed to the icon.
  p.end();
  return QIcon(pm);
}

}  // namespace

PasswordEntry::PasswordEntry(const QString& placeholder, QWidget* parent) : QLineEdit(parent) {
  setEchoMode(QLineEdit::Password);
  setPlaceholderText(placeholder);
  reveal_ = addAction(eyeIcon(false), QLineEdit::TrailingPosition);
  reveal_->setCheckable(true);
  reveal_->setText(QStringLiteral("Show password"));
  connect(reveal_, &QAction::toggled, this, [this](bool on) { SetRevealed(on); });
}

void PasswordEntry::SetRevealed(bool revealed) {
  if (Revealed() != revealed) {
    setEchoMode(revealed ? QLineEdit::Normal : QLineEdit::Password);
  }
  // Setting the check mark would emit toggled, which calls this method again. The mark must still
  // be set here, because concealPasswords comes in without a click on the action.
  QSignalBlocker block(reveal_);
  reveal_->setChecked(revealed);
  reveal_->setIcon(eyeIcon(revealed));
  reveal_->setText(revealed ? QStringLiteral("Hide password") : QStringLiteral("Show password"));
  update();
}

PasswordEntry* passwordEntry(const QString& placeholder) { return new PasswordEntry(placeholder); }

void concealPasswords(const QList<PasswordEntry*>& entries) {
  for (PasswordEntry* e : entries) {
    if (e != nullptr && e->Revealed()) {
      e->SetRevealed(false);
    }
  }
}

// Wants at least 8 characters with an ASCII digit, lower case letter, upper case letter and one of
// the listed specials, and no white space anywhere. "Abcdef1!" passes with exactly 8, "Abcdef12"
// fails for want of a special. Other characters, such as accented letters, are allowed and count
// towards the length but meet none of the four demands.
bool passwordFormatOK(const QString& password) {
  const QList<uint> cps = password.toUcs4();  // lone surrogates count as one character each
  if (cps.size() < 8) {
    return false;
  }
  bool digit = false, lower = false, upper = false, special = false;
  const std::u32string_view specials = U"@#$%^&+=!*";
  for (uint cp : cps) {
    if (QChar::isSpace(static_cast<char32_t>(cp))) {
      return false;
    }
    digit = digit || (cp >= '0' && cp <= '9');
    lower = lower || (cp >= 'a' && cp <= 'z');
    upper = upper || (cp >= 'A' && cp <= 'Z');
    special = special || specials.find(static_cast<char32_t>(cp)) != std::u32string_view::npos;
  }
  return digit && lower && upper && special;
}

// Returns the first problem in a fixed order, or nothing when the change may go ahead. The old
// password is only checked for being empty, never for its format. A mismatch is reported only once
// the new password has a good format, and an unchanged password only once the repetition matches.
std::optional<PasswordProblem> checkPasswordChange(const QString& oldPassword, const QString& newPassword,
                                                   const QString& repeated) {
  if (oldPassword.isEmpty()) {
    return PasswordProblem{QString::fromUtf8(MsgOldPasswordEmpty), false, false, PasswordField::Old};
  }
  if (newPassword.isEmpty()) {
    return PasswordProblem{QString::fromUtf8(MsgNewPasswordEmpty), false, false, PasswordField::New};
  }
  if (!passwordFormatOK(newPassword)) {
    return PasswordProblem{QString::fromUtf8(MsgPasswordFormat), true, true, PasswordField::New};
  }
  if (repeated != newPassword) {
    return PasswordProblem{QString::fromUtf8(MsgPasswordMismatch), false, true, PasswordField::Repeated};
  }
  if (newPassword == oldPassword) {
    return PasswordProblem{QString::fromUtf8(MsgPasswordUnchanged), true, true, PasswordField::New};
  }
  return std::nullopt;
}

// ---- switches ----

void toggle(QWidget* w, bool visible) {
  if (w == nullptr) {
    return;
  }
  // isHidden tells the widget's own flag. isVisible would also be false for a widget whose window
  // is not shown yet, and hiding such a widget would be skipped.
  if (visible && w->isHidden()) {
    w->show();
  } else if (!visible && !w->isHidden()) {
    w->hide();
  }
}

void setEnabled(QWidget* w, bool enabled) {
  if (w == nullptr) {
    return;
  }
  if (auto* row = qobject_cast<ListRow*>(w)) {
    // Equal means wrong here: one side says disabled, the other enabled. Rows go through their own
    // methods because those also handle veil, cursor and focus.
    if (row->Disabled() == enabled) {
      enabled ? row->Enable() : row->Disable();
    }
    return;
  }
  // The widget's own flag: a child of a disabled parent is not "disabled" itself.
  const bool ownEnabled = !w->testAttribute(Qt::WA_ForceDisabled);
  if (ownEnabled != enabled) {
    w->setEnabled(enabled);
  }
}

QSize dialogSize(const window::Window* w, int wantedWidth, int wantedHeight) {
  // Without a window there is nothing to fit into, so the wanted size is returned unchanged.
  if (w == nullptr) {
    return {wantedWidth, wantedHeight};
  }
  // The window's own rule, which it applies to every open card anew when it is resized.
  return window::FitCard(QSize(wantedWidth, wantedHeight), w->CanvasSize());
}

// ---- parseTime ----

namespace {

// A strict left-to-right reader over ASCII; anything else fails.
class Reader {
 public:
  // Keeps a reference only, so the string has to outlive the reader.
  explicit Reader(const QString& s) : s_(s) {}

  bool atEnd() const { return i_ == s_.size(); }
  bool peek(char c) const { return i_ < s_.size() && s_[i_] == QLatin1Char(c); }
  // Moves on only when the character matches, which lets a caller try 'Z', '+' and '-' in turn at
  // the same place.
  bool take(char c) {
    if (!peek(c)) {
      return false;
    }
    ++i_;
    return true;
  }
  bool isDigit() const { return i_ < s_.size() && s_[i_] >= QLatin1Char('0') && s_[i_] <= QLatin1Char('9'); }
  // Reads exactly n digits. On failure out is untouched, but the digits already read stay
  // consumed, so the callers give up instead of trying something else.
  bool digits(int n, int& out) {
    int v = 0;
    for (int k = 0; k < n; ++k) {
      if (!isDigit()) {
        return false;
      }
      v = v * 10 + (s_[i_].unicode() - '0');
      ++i_;
    }
    out = v;
    return true;
  }

 private:
  const QString& s_;
  qsizetype i_ = 0;
};

bool readDate(Reader& r, QDate& out) {
  int y = 0, m = 0, d = 0;
  if (!r.digits(4, y) || !r.take('-') || !r.digits(2, m) || !r.take('-') || !r.digits(2, d)) {
    return false;
  }
  // Turns down days that the calendar lacks, such as 2023-02-29.
  if (!QDate::isValid(y, m, d)) {
    return false;
  }
  out = QDate(y, m, d);
  return true;
}

bool readClock(Reader& r, bool fraction, QTime& out) {
  int h = 0, mi = 0, s = 0;
  if (!r.digits(2, h) || !r.take(':') || !r.digits(2, mi) || !r.take(':') || !r.digits(2, s)) {
    return false;
  }
  // The hour 24 and the second 60 are refused.
  if (h > 23 || mi > 59 || s > 59) {
    return false;
  }
  int ms = 0;
  if (fraction && r.take('.')) {
    // At least one digit; milliseconds are kept, finer digits read and dropped.
    int n = 0;
    int d = 0;
    while (r.isDigit()) {
      r.digits(1, d);
      if (n < 3) {
        ms = ms * 10 + d;
      }
      ++n;
    }
    if (n == 0) {
      return false;
    }
    // Scales short fractions up: ".5" gives ms 5 with n 1, then two rounds make it 500. ".123456"
    // stops adding at 123 and needs no round.
    for (int k = n; k < 3; ++k) {
      ms *= 10;
    }
  }
  out = QTime(h, mi, s, ms);
  return true;
}

std::optional<QDateTime> build(QDate d, QTime t, int offsetSeconds) {
  QDateTime dt(d, t, Qt::OffsetFromUTC, offsetSeconds);
  if (!dt.isValid()) {
    return std::nullopt;
  }
  return dt;
}

// Layouts 1 and 2: date T time[.fraction], then (withOffset) Z or ±hh:mm, or (without) nothing.
std::optional<QDateTime> readDateTimeT(const QString& text, bool withOffset) {
  Reader r(text);
  QDate d;
  QTime t;
  if (!readDate(r, d) || !r.take('T') || !readClock(r, true, t)) {
    return std::nullopt;
  }
  int offset = 0;
  if (withOffset) {
    if (r.take('Z')) {
      offset = 0;
    } else {
      int sign = 0;
      if (r.take('+')) {
        sign = 1;
      } else if (r.take('-')) {
        sign = -1;
      } else {
        return std::nullopt;
      }
      int oh = 0, om = 0;
      if (!r.digits(2, oh) || !r.take(':') || !r.digits(2, om) || oh > 23 || om > 59) {
        return std::nullopt;
      }
      // "+05:30" gives 5 * 3600 + 30 * 60 = 19800 seconds, "-03:00" gives -10800.
      offset = sign * (oh * 3600 + om * 60);
    }
  }
  // Anything left over fails the whole text; without withOffset this also turns down a trailing Z.
  if (!r.atEnd()) {
    return std::nullopt;
  }
  return build(d, t, offset);
}

std::optional<QDateTime> readDateBlankTime(const QString& text) {
  Reader r(text);
  QDate d;
  QTime t;
  if (!readDate(r, d) || !r.take(' ') || !readClock(r, false, t) || !r.atEnd()) {
    return std::nullopt;
  }
  // A text without an offset is taken as UTC.
  return build(d, t, 0);
}

std::optional<QDateTime> readDateOnly(const QString& text) {
  Reader r(text);
  QDate d;
  if (!readDate(r, d) || !r.atEnd()) {
    return std::nullopt;
  }
  return build(d, QTime(0, 0), 0);
}

}  // namespace

// Tries the layouts in turn, each reading the text from its start. "2024-05-01T10:00:00" fails the
// first for want of an offset and passes the second as UTC; "2024-05-01" gets as far as the last
// and becomes midnight UTC. Text that fits none gives an empty result.
std::optional<QDateTime> parseTime(const QString& text) {
  if (auto t = readDateTimeT(text, true)) {
    return t;
  }
  if (auto t = readDateTimeT(text, false)) {
    return t;
  }
  if (auto t = readDateBlankTime(text)) {
    return t;
  }
  return readDateOnly(text);
}

// Gives "5 Mar 2024" for 2024-03-05, with English month names whatever the locale. The date must
// be valid: an invalid one has month 0, which has no place in the table.
std::string dayMonthYear(const QDate& d) {
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return fmt::format("{} {} {:04d}", d.day(), kMonths[size_t(d.month() - 1)], d.year());
}

QColor withAlpha(const QColor& c, int alpha) {
  // The channels have 16 bits, so the shift keeps the upper 8: 0x3333 becomes 0x33. An opaque
  // colour keeps its values, while a translucent one is darkened by its old alpha first: red 255
  // at alpha 128 ends at about 128.
  const QRgba64 p = c.rgba64().premultiplied();
  return QColor(p.red() >> 8, p.green() >> 8, p.blue() >> 8, std::clamp(alpha, 0, 255));
}

void Attempt::Begin(std::string name) {
  // A name still being followed is replaced, and its end will not be reported.
  name_ = std::move(name);
  sawBusy_ = false;
}

// Gives the name back once, when the operation is over. After Begin("save"), a snapshot with Busy
// still empty changes nothing, one with Busy "save" sets sawBusy_, and the next with another Busy
// returns "save".
std::optional<std::string> Attempt::Follow(const model::Snapshot& s) {
  if (name_.empty()) return std::nullopt;
  if (s.Busy == name_) {
    sawBusy_ = true;
    return std::nullopt;
  }
  // An operation not yet seen busy counts as over in one case only: another one is busy and the
  // last error is the refusal text, so this one was turned down and will not show up as busy.
  if (!sawBusy_ && !(!s.Busy.empty() && s.LastError == model::kRefusalText)) return std::nullopt;
  sawBusy_ = false;
  // Empties name_ as it returns it, so later snapshots report nothing until the next Begin.
  return std::exchange(name_, {});
}

QVBoxLayout* paddedColumn(QWidget* w) {
  auto* box = new QVBoxLayout(w);
  // The column has no margins of its own; the theme's padding is only the gap between its items.
  box->setContentsMargins(0, 0, 0, 0);
  box->setSpacing(theme::SizePadding);
  return box;
}

ScrollColumn scrollRoot(const QString& objectName, const QMargins& pad) {
  ScrollColumn sc;
  sc.root = new QScrollArea;
  sc.root->setObjectName(objectName);
  // Lets the content take the viewport's width, which it needs because there is no horizontal
  // scroll bar to reach a wider one.
  sc.root->setWidgetResizable(true);
  sc.root->setFrameShape(QFrame::NoFrame);
  sc.root->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* padded = new QWidget;
  auto* padBox = new QVBoxLayout(padded);
  padBox->setContentsMargins(pad);
  padBox->setSpacing(0);
  sc.column = new QWidget;
  sc.columnBox = paddedColumn(sc.column);
  padBox->addWidget(sc.column);
  // Takes up the spare height, so that a short column stays at the top at its natural height.
  padBox->addStretch(1);
  sc.root->setWidget(padded);
  return sc;
}

QLabel* plainLabel(const QString& text) {
  auto* l = new QLabel(text);
  l->setTextFormat(Qt::PlainText);
  return l;
}

void setTextIfDiffers(QLabel* l, const QString& text) {
  if (l->text() != text) l->setText(text);
}

void setTextColor(QWidget* w, const QColor& c) {
  QPalette p = w->palette();
  // Labels draw with WindowText and text fields with Text, so setting both serves either kind.
  // Without a group named, the colour also holds for the disabled state.
  p.setColor(QPalette::WindowText, c);
  p.setColor(QPalette::Text, c);
  w->setPalette(p);
}

QFrame* separator() {
  auto* f = new QFrame;
  f->setObjectName("separator");
  f->setFixedHeight(1);
  // A plain widget does not paint its Window colour by itself; without this the line would not
  // show.
  f->setAutoFillBackground(true);
  QPalette p = f->palette();
  p.setColor(QPalette::Window, theme::ColorSeparator);
  f->setPalette(p);
  return f;
}

void setHighImportance(QPushButton* b) {
  b->setProperty("importance", "high");
  // Starts from the application's palette for buttons and not from the button's own, so earlier
  // colour changes on it are dropped.
  QPalette p = QApplication::palette(b);
  p.setColor(QPalette::Button, theme::ColorPrimary);
  p.setColor(QPalette::ButtonText, theme::ColorSurface);
  // The disabled colours have to come after the general ones, because setColor without a group
  // writes to every group and would overwrite them.
  p.setColor(QPalette::Disabled, QPalette::Button, theme::ColorDisabledFill);
  p.setColor(QPalette::Disabled, QPalette::ButtonText, theme::ColorMuted);
  b->setPalette(p);
}

QPushButton* highButton(const QString& text) {
  auto* b = new QPushButton(text);
  setHighImportance(b);
  b->setCursor(Qt::PointingHandCursor);
  return b;
}

}  // namespace tessolink::gui::screens
