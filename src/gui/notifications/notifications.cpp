/*
 * Draws the store's notifications as a column of row cards and keeps that column current.
 * NewNotifications builds the widgets, draws the first snapshot and only then subscribes; later
 * snapshots go through apply, which keeps them in snap_, to render, which draws from snap_. render
 * compares the items with shown_, the items drawn last, and calls rebuildRows when they differ, so
 * shown_ and the rows in listBox_ must match index for index. The buttons change nothing on screen
 * themselves: they ask the model, and the outcome shows once a snapshot brings it.
 */
#include "gui/notifications/notifications.h"

#include <QApplication>
#include <QFont>
#include <QHBoxLayout>
#include <QLabel>
#include <QPalette>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QVBoxLayout>
#include <array>
#include <fmt/format.h>

#include "gui/model/friendly.h"
#include "gui/screens/screens.h"
#include "gui/theme/icons.h"
#include "gui/theme/theme.h"
#include "gui/widgets/card.h"

namespace tessolink::gui::notifications {

using screens::plainLabel;
using screens::setTextColor;
using screens::setTextIfDiffers;

namespace {

// Limits in characters for model::Sanitize, with the ellipsis counted in: a title of 130
// characters comes out as 119 and "…".
constexpr int kCapTitle = 120;
constexpr int kCapMessage = 1000;
constexpr int kCapError = 200;
constexpr int kCapRawTime = 32;
constexpr int kIconSize = 24;

QString q(const std::string& s) { return QString::fromStdString(s); }

// Adds the plural s unless n is 1. TimeAgo handles spans under a minute first, so n is at least 1
// here.
std::string agoText(int64_t n, const char* unit) {
  if (n == 1) return fmt::format("1 {} ago", unit);
  return fmt::format("{} {}s ago", n, unit);
}

constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

std::string TimeAgo(std::string_view text, const base::Time& now) {
  const QString t = QString::fromUtf8(text.data(), qsizetype(text.size())).trimmed();
  const std::optional<QDateTime> at = screens::parseTime(t);
  if (!at) return model::Sanitize(text, kCapRawTime);
  const int64_t nowMs = now.sec * 1000 + now.nsec / 1000000;
  const int64_t d = (nowMs - at->toMSecsSinceEpoch()) / 1000;  // whole seconds, truncated
  // A timestamp in the future makes d negative and ends here too.
  if (d < 60) return "Just now";
  // Each limit is where the next unit starts, so the division cannot give 0 or a full larger unit:
  // 3599 s is 59 minutes, 3600 s is 1 hour.
  if (d < 3600) return agoText(d / 60, "minute");
  if (d < 86400) return agoText(d / 3600, "hour");
  if (d < 30 * 86400) return agoText(d / 86400, "day");
  const QDate date = at->date();  // in the offset the text carried
  // QDate counts months from 1 and the array from 0, so March, month 3, reads kMonths[2].
  return fmt::format("{} {} {:04d}", date.day(), kMonths[size_t(date.month() - 1)], date.year());
}

NoteIcon noteIcon(std::string_view type) {
  const QString t = QString::fromUtf8(type.data(), qsizetype(type.size())).trimmed().toLower();
  if (t == QLatin1String("info")) return NoteIconInfo;
  if (t == QLatin1String("alert")) return NoteIconError;
  if (t == QLatin1String("warning")) return NoteIconWarning;
  return NoteIconBell;
}

QIcon noteQIcon(NoteIcon icon) {
  QStyle* style = QApplication::style();
  switch (icon) {
    case NoteIconInfo:
      return style->standardIcon(QStyle::SP_MessageBoxInformation);
    case NoteIconError:
      return style->standardIcon(QStyle::SP_MessageBoxCritical);
    case NoteIconWarning:
      return style->standardIcon(QStyle::SP_MessageBoxWarning);
    case NoteIconBell:
      break;
  }
  // Standing after the switch, this also gives the bell to a value outside the enum.
  return theme::IconQIcon(theme::IconBell);
}

namespace {
// Any field that newRow draws must be compared here, or a change to it alone would leave the old
// row on screen.
bool sameNote(const proto::Notification& x, const proto::Notification& y) {
  return x.id == y.id && x.announcementId == y.announcementId && x.announcementType == y.announcementType &&
         x.title == y.title && x.message == y.message && x.createdAt == y.createdAt;
}
}  // namespace

bool sameNotes(const std::vector<proto::Notification>& a, const std::vector<proto::Notification>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!sameNote(a[i], b[i])) return false;
  }
  return true;
}

Notifications::Notifications(NotificationsModel& m, ClockFunc clock) : m_(m), clock_(std::move(clock)) {
  // Calling an empty std::function throws, so the default must be in place before the first render
  // reads the clock.
  if (!clock_) clock_ = [] { return base::Now(); };
}

Notifications::~Notifications() {
  Close();
  screens::deleteUnadopted(root_);
}

std::unique_ptr<Notifications> NewNotifications(NotificationsModel& m, ClockFunc clock) {
  std::unique_ptr<Notifications> n(new Notifications(m, std::move(clock)));
  n->build();
  n->snap_ = m.Snapshot();
  n->render();
  // The subscription gets a bare pointer to the list, which is why the destructor closes before
  // anything else.
  n->sub_.Start(m, n.get(), &Notifications::apply);
  return n;
}

QWidget* Notifications::Content() const { return root_; }

void Notifications::Close() {
  if (closed_) return;
  // Set before End, so a click or snapshot arriving meanwhile already finds the list closed.
  closed_ = true;
  sub_.End();
}

void Notifications::build() {
  const screens::ScrollColumn sc = screens::scrollRoot("notificationsRoot", QMargins(4, 4, 4, 4));
  root_ = sc.root;
  root_->setMinimumSize(280, 320);
  column_ = sc.column;
  QVBoxLayout* col = sc.columnBox;

  errLabel_ = plainLabel();
  errLabel_->setObjectName("errLabel");
  errLabel_->setWordWrap(true);
  setTextColor(errLabel_, theme::ColorError);
  retry_ = new QPushButton(kTextRetry);
  retry_->setObjectName("retry");
  screens::setHighImportance(retry_);
  // With this as context the connection ends with the list, even if the button lives on in a
  // dialog. The closed_ test covers a list that is closed but still exists.
  connect(retry_, &QPushButton::clicked, this, [this] {
    if (!closed_) m_.RefreshNotifications();
  });
  errCard_ = new widgets::Card({errLabel_, retry_});
  errCard_->setObjectName("errCard");
  errCard_->hide();

  header_ = plainLabel(kTextHeader);
  header_->setObjectName("header");
  header_->setFont(theme::Font(theme::SizeText, true));

  state_ = plainLabel();
  state_->setObjectName("state");
  state_->setWordWrap(true);
  setTextColor(state_, theme::ColorMuted);

  list_ = new QWidget;
  list_->setObjectName("list");
  listBox_ = screens::paddedColumn(list_);

  more_ = new QPushButton(kTextLoadMore);
  more_->setObjectName("more");
  connect(more_, &QPushButton::clicked, this, [this] {
    if (!closed_) m_.LoadMoreNotifications();
  });
  more_->hide();

  // This is the order on screen: the error card comes first, so a failed later page is reported
  // above the rows already loaded.
  col->addWidget(errCard_);
  col->addWidget(header_);
  col->addWidget(state_);
  col->addWidget(list_);
  col->addWidget(more_);
}

void Notifications::apply(model::Snapshot s) {
  // root_ is a QPointer and turns null when the scroll area is deleted; the plain pointers to the
  // widgets inside it do not, so they must not be touched past that point.
  if (closed_ || !root_) return;  // the widgets may have gone with the window that held them
  snap_ = std::move(s);
  render();
}

void Notifications::render() {
  const auto& l = snap_.Notifications;
  // A lasting empty list lets items bind by reference in both cases, without copying the store's
  // list.
  static const std::vector<proto::Notification> kNone;
  const auto& items = l.Items ? *l.Items : kNone;

  if (!sameNotes(items, shown_)) {
    // rebuildRows reads shown_ as the state before the change, so shown_ may be replaced only
    // afterwards.
    rebuildRows(items);
    shown_ = items;
  }

  // Stays empty, and so hidden, when there are rows or when the first load failed; in the latter
  // case the error card speaks alone.
  QString state;
  if (l.Loaded && items.empty()) {
    state = kTextEmpty;
  } else if (!l.Loaded && l.Error.empty()) {
    state = kTextLoading;
  }
  setTextIfDiffers(state_, state);
  screens::toggle(state_, !state.isEmpty());

  screens::toggle(header_, !items.empty());

  const QString err = q(model::Sanitize(l.Error, kCapError));
  setTextIfDiffers(errLabel_, err);
  screens::toggle(errCard_, !err.isEmpty());

  screens::setEnabled(retry_, !l.Loading);
  // A NextPage of 0 hides the button; during a fetch it stays visible but disabled, which prevents
  // a second request.
  screens::toggle(more_, l.NextPage > 0);
  screens::setEnabled(more_, !l.Loading);

  column_->updateGeometry();
  column_->update();
}

// Rows of items that did not change are kept; their relative times are computed again, so the
// result is the same as building every row anew but stays cheap on long lists.
void Notifications::rebuildRows(const std::vector<proto::Notification>& items) {
  const base::Time now = clock_();
  // Rows are matched by position, not by id. If items 1, 2 become 3, 1, 2, the first two rows are
  // replaced and a third is added.
  for (size_t i = 0; i < items.size(); ++i) {
    QLayoutItem* at = listBox_->itemAt(int(i));
    QWidget* old = at ? at->widget() : nullptr;
    if (old && i < shown_.size() && sameNote(shown_[i], items[i])) {
      if (auto* time = old->findChild<QLabel*>("time")) {
        setTextIfDiffers(time, q(TimeAgo(items[i].createdAt, now)));
      }
      continue;
    }
    QWidget* row = newRow(items[i], now);
    if (old) {
      // replaceWidget hands back the old layout item, which the caller must delete; the old widget
      // is separate and goes next.
      delete listBox_->replaceWidget(old, row);
      delete old;
    } else {
      listBox_->addWidget(row);
    }
    row->show();  // a child added to a shown list stays hidden otherwise
  }
  // The loop above leaves at least one row per item, so any surplus is at the end: going from 3
  // items to 1 removes the rows at index 2 and 1.
  while (listBox_->count() > int(items.size())) {
    QLayoutItem* item = listBox_->takeAt(listBox_->count() - 1);
    delete item->widget();
    delete item;
  }
  list_->updateGeometry();
}

QWidget* Notifications::newRow(const proto::Notification& n, const base::Time& now) {
  auto* row = new QWidget;
  auto* box = new QHBoxLayout(row);
  box->setContentsMargins(0, 0, 0, 0);
  box->setSpacing(theme::SizePadding);

  const NoteIcon which = noteIcon(n.announcementType);
  auto* icon = new QLabel;
  icon->setObjectName("icon");
  icon->setTextFormat(Qt::PlainText);
  icon->setProperty("noteIcon", int(which));
  icon->setFixedSize(kIconSize, kIconSize);
  icon->setPixmap(noteQIcon(which).pixmap(kIconSize, kIconSize));
  auto* left = new QVBoxLayout;
  left->setContentsMargins(0, 0, 0, 0);
  left->setSpacing(0);
  left->addWidget(icon);
  // The stretch keeps the icon at the top beside a tall message.
  left->addStretch(1);
  box->addLayout(left);

  auto* mid = new QVBoxLayout;
  mid->setContentsMargins(0, 0, 0, 0);
  mid->setSpacing(0);
  std::string title = model::Sanitize(n.title, kCapTitle);
  if (title.empty()) title = "—";
  auto* t = plainLabel(q(title));
  t->setObjectName("title");
  t->setWordWrap(true);
  t->setFont(theme::Font(theme::SizeText, true));
  mid->addWidget(t);
  const std::string message = model::Sanitize(n.message, kCapMessage);
  if (!message.empty()) {
    auto* msg = plainLabel(q(message));
    msg->setObjectName("message");
    msg->setWordWrap(true);
    mid->addWidget(msg);
  }
  auto* time = plainLabel(q(TimeAgo(n.createdAt, now)));
  // rebuildRows finds the label by this name to refresh a kept row, so both places must use the
  // same one.
  time->setObjectName("time");
  time->setFont(theme::Font(theme::SizeHelperText));
  setTextColor(time, theme::ColorMuted);
  mid->addWidget(time);
  box->addLayout(mid, 1);

  auto* card = new widgets::Card({row});
  card->setObjectName("noteRow");
  return card;
}

}  // namespace tessolink::gui::notifications
