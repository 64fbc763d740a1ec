/*
 * Turns each snapshot's notification list into a column of cards with icon, title, message and
 * relative time. NewNotifications builds the fixed widgets first and then follows the model, whose
 * snapshots arrive in render through paged_. render compares the new list with shown_ and calls
 * rebuildRows on a difference, then updates the state text, header and paging. rows_ decides
 * through sameNote which row widgets to keep. TimeAgo and noteIcon are free functions that the row
 * code calls for each note.
 */
#include "gui/notifications/notifications.h"

#include <QApplication>
#include <QFont>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QStyle>
#include <QVBoxLayout>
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

// Caps in code points, passed to Sanitize; longer text ends in an ellipsis.
constexpr int kCapTitle = 120;
constexpr int kCapMessage = 1000;
constexpr int kCapRawTime = 32;
constexpr int kIconSize = 24;

QString q(const std::string& s) { return QString::fromStdString(s); }

std::string agoText(int64_t n, const char* unit) {
  if (n == 1) return fmt::format("1 {} ago", unit);
  return fmt::format("{} {}s ago", n, unit);
}

}  // namespace

// Each unit is a truncating division: 7199 seconds gives 7199 / 3600 = 1, so "1 hour ago", and
// 7200 gives "2 hours ago". Counting in days ends at 29; from 30 days on the date is shown. Text
// that does not parse as a time is shown itself, sanitized.
std::string TimeAgo(std::string_view text, const base::Time& now) {
  const QString t = QString::fromUtf8(text.data(), qsizetype(text.size())).trimmed();
  const std::optional<QDateTime> at = screens::parseTime(t);
  if (!at) return model::Sanitize(text, kCapRawTime);
  const int64_t nowMs = now.sec * 1000 + now.nsec / 1000000;
  const int64_t d = (nowMs - at->toMSecsSinceEpoch()) / 1000;  // whole seconds, truncated
  // A time in the future makes d negative and lands here too, so no negative count is ever shown.
  if (d < 60) return "Just now";
  if (d < 3600) return agoText(d / 60, "minute");
  if (d < 86400) return agoText(d / 3600, "hour");
  if (d < 30 * 86400) return agoText(d / 86400, "day");
  return screens::dayMonthYear(at->date());  // in the offset the text carried
}

// Case and surrounding spaces do not matter, so " Alert " gives the error icon. An empty or
// unknown type falls back to the bell.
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
  return theme::IconQIcon(theme::IconBell);
}

namespace {
// Has to cover every field that newRow displays: a difference missed here would leave the old card
// on screen.
bool sameNote(const proto::Notification& x, const proto::Notification& y) {
  return x.id == y.id && x.announcementId == y.announcementId && x.announcementType == y.announcementType &&
         x.title == y.title && x.message == y.message && x.createdAt == y.createdAt;
}
}  // namespace

bool sameNotes(const std::vector<proto::Notification>& a, const std::vector<proto::Notification>& b) {
  return screens::sameItems(a, b, sameNote);
}

Notifications::Notifications(NotificationsModel& m, ClockFunc clock)
    : clock_(std::move(clock)),
      rows_(sameNote),
      paged_({.rootName = "notificationsRoot",
              .pad = QMargins(4, 4, 4, 4),
              .retryText = kTextRetry,
              .loadMoreText = kTextLoadMore,
              .refresh = [&m] { m.RefreshNotifications(); },
              .loadMore = [&m] { m.LoadMoreNotifications(); }}) {
  // rebuildRows calls clock_ without a check, and calling an empty std::function throws.
  if (!clock_) clock_ = [] { return base::Now(); };
}

Notifications::~Notifications() = default;

std::unique_ptr<Notifications> NewNotifications(NotificationsModel& m, ClockFunc clock) {
  std::unique_ptr<Notifications> n(new Notifications(m, std::move(clock)));
  // Must precede Follow, because render uses header_, which build creates.
  n->build();
  // The callback holds a plain pointer, which stays valid when the unique_ptr is moved, since the
  // object itself stays put on the heap.
  n->paged_.Follow(m, [n = n.get()] { n->render(); });
  return n;
}

QWidget* Notifications::Content() const { return paged_.Root(); }

void Notifications::build() {
  paged_.Root()->setMinimumSize(280, 320);

  header_ = plainLabel(kTextHeader);
  header_->setObjectName("header");
  header_->setFont(theme::Font(theme::SizeText, true));

  QVBoxLayout* col = paged_.Column();
  col->addWidget(paged_.ErrorCard());
  col->addWidget(header_);
  col->addWidget(paged_.State());
  col->addWidget(paged_.List());
  col->addWidget(paged_.More());
}

void Notifications::render() {
  const auto& l = paged_.Snap().Notifications;
  static const std::vector<proto::Notification> kNone;
  const auto& items = l.Items ? *l.Items : kNone;

  // Relative times are computed when the list changes, not on every snapshot.
  if (!sameNotes(items, shown_)) {
    rebuildRows(items);
    shown_ = items;
  }

  // Stays empty when there are rows, and also when the first load failed, so "loading" is not
  // shown beside an error.
  QString state;
  if (l.Loaded && items.empty()) {
    state = kTextEmpty;
  } else if (!l.Loaded && l.Error.empty()) {
    state = kTextLoading;
  }
  paged_.SetState(state);
  screens::toggle(header_, !items.empty());
  paged_.ShowPaging(l);
}

// Rows of items that did not change are kept; their relative times are computed again, so the
// result is the same as building every row anew but stays cheap on long lists.
void Notifications::rebuildRows(const std::vector<proto::Notification>& items) {
  // Read once, so all rows of one pass measure their age from the same instant.
  const base::Time now = clock_();
  rows_.Sync(
      paged_.ListBox(), items, [this, &now](const proto::Notification& n) { return newRow(n, now); },
      [&now](QWidget* row, const proto::Notification& n) {
        // Finds the label by the object name that newRow sets; the two names must stay equal or
        // kept rows would show old times.
        if (auto* time = row->findChild<QLabel*>("time")) setTextIfDiffers(time, q(TimeAgo(n.createdAt, now)));
      });
  paged_.List()->updateGeometry();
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
  // The fixed size keeps the text columns aligned even if the style supplies a smaller pixmap.
  icon->setFixedSize(kIconSize, kIconSize);
  icon->setPixmap(noteQIcon(which).pixmap(kIconSize, kIconSize));
  auto* left = new QVBoxLayout;
  left->setContentsMargins(0, 0, 0, 0);
  left->setSpacing(0);
  left->addWidget(icon);
  // Takes the spare height, holding the icon at the top beside a long message.
  left->addStretch(1);
  box->addLayout(left);

  auto* mid = new QVBoxLayout;
  mid->setContentsMargins(0, 0, 0, 0);
  mid->setSpacing(0);
  std::string title = model::Sanitize(n.title, kCapTitle);
  // Tested after sanitizing, so a title made only of removed characters gets the dash too. An
  // empty message, by contrast, adds no label.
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
