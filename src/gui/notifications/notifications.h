#pragma once
// The organization's notifications as a scrollable column of cards, in the order the store keeps
// them: an icon by announcement type, the title, the message and how long ago it was created.
// The list never fetches by itself; it only asks the store for the next page or a fresh first
// page, and draws whatever the snapshots then say. UI thread only.
#include <QIcon>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/timeutil.h"
#include "gui/screens/model_of.h"
#include "gui/screens/paged.h"
#include "proto/records.h"

class QLabel;
class QWidget;

namespace tessolink::gui::notifications {

// The store as this list sees it.
class NotificationsModel : public screens::SnapshotSource {
 public:
  virtual void LoadMoreNotifications() = 0;
  virtual void RefreshNotifications() = 0;
};

// Meets NotificationsModel with any store that has these operations under the same names (the
// state store, or the shell's wider view of it). The store must outlive the adapter.
template <typename S>
class ModelOf final : public screens::ForwardSnapshots<S, NotificationsModel> {
 public:
  using screens::ForwardSnapshots<S, NotificationsModel>::ForwardSnapshots;
  void LoadMoreNotifications() override { this->s_.LoadMoreNotifications(); }
  void RefreshNotifications() override { this->s_.RefreshNotifications(); }
};

// The wall clock the relative times are measured against.
using ClockFunc = std::function<base::Time()>;

inline constexpr char kTextHeader[] = "New";
inline constexpr char kTextEmpty[] = "No Notifications yet";
inline constexpr char kTextLoading[] = "Loading notifications...";
inline constexpr char kTextRetry[] = "Retry";
inline constexpr char kTextLoadMore[] = "Load more";

// How long before now the timestamp text lies: "Just now", "1 minute ago", "5 hours ago",
// "29 days ago", and from 30 days on the date in the timestamp's own zone ("5 Mar 2024").
// Unreadable text comes back as received, sanitized and capped at 32 characters.
std::string TimeAgo(std::string_view text, const base::Time& now);

// The icon of an announcement type (trimmed, case ignored): "info", "alert" and "warning" pick
// the information, error and warning icons; anything else the bell.
enum NoteIcon : int { NoteIconInfo = 0, NoteIconError, NoteIconWarning, NoteIconBell };
NoteIcon noteIcon(std::string_view type);
// The picture of a NoteIcon at 24 × 24.
QIcon noteQIcon(NoteIcon icon);

// Whether two item lists are the same for drawing: same count, every item equal in all six fields.
bool sameNotes(const std::vector<proto::Notification>& a, const std::vector<proto::Notification>& b);

// Object names of the parts, for the shell and tests to find them: the root holds the error card
// "errCard" (with "errLabel" and "retry"), the header "header", the status line "state", the list
// "list" of row cards "noteRow" (each with "icon", "title", "message" when not empty, and "time"),
// and the button "more". A row's icon label carries its NoteIcon in the property "noteIcon".
class Notifications : public QObject {
  Q_OBJECT
 public:
  ~Notifications() override;
  Notifications(const Notifications&) = delete;
  Notifications& operator=(const Notifications&) = delete;

  // The scrollable root; the caller places it (a dialog's content). Without a parent when the
  // list goes, it goes with the list.
  QWidget* Content() const;
  // Ends the subscription for good; the buttons do nothing afterwards. Later calls do nothing.
  void Close() { paged_.Close(); }
  bool Closed() const { return paged_.Closed(); }

 private:
  friend std::unique_ptr<Notifications> NewNotifications(NotificationsModel& m, ClockFunc clock);
  Notifications(NotificationsModel& m, ClockFunc clock);

  void build();
  void render();
  void rebuildRows(const std::vector<proto::Notification>& items);
  QWidget* newRow(const proto::Notification& n, const base::Time& now);

  ClockFunc clock_;
  QLabel* header_ = nullptr;
  std::vector<proto::Notification> shown_;
  screens::KeptRows<proto::Notification> rows_;
  // Last, so that it goes first: the root it deletes holds the widgets above.
  screens::PagedList paged_;
};

// Builds the views, renders the store's current snapshot, then subscribes. Without a clock the
// current time is used.
std::unique_ptr<Notifications> NewNotifications(NotificationsModel& m, ClockFunc clock = {});

}  // namespace tessolink::gui::notifications
