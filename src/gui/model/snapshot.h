#pragma once
// What the desktop program knows, as one immutable value handed to the screens. Every Snapshot is
// a deep copy (value members only), and an absent list or profile stays apart from an empty one.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "proto/records.h"

namespace tessolink::gui::model {

enum Phase : int {
  PhaseUnknown = 0,        // no session reply applied yet
  PhaseSignedOut = 1,
  PhaseResetRequired = 2,  // signed in, a password change is required
  PhaseSignedIn = 3,
};

enum Screen : int {
  ScreenNone = 0,  // loading or onboarding
  ScreenVPN = 1,
  ScreenProfile = 2,
  ScreenSettings = 3,
  ScreenContent = 4,
  ScreenNotifications = 5,  // the notifications dialog is open
};

enum Kind : int {
  KindDisconnected = 0,
  KindConnecting = 1,
  KindConnected = 2,
  KindReconnecting = 3,
  KindFailed = 4,
};

// One paged list (content items or notifications).
template <typename T>
struct List {
  std::optional<std::vector<T>> Items;  // absent before the first page
  bool Loaded = false;                  // a page was merged since the last reset
  int64_t NextPage = 0;                 // 0: no further page
  bool Loading = false;
  std::string Error;  // friendly text of the last failed page fetch

};

struct Snapshot {
  bool Reachable = false;
  std::string Reason;
  proto::SessionInfo Session;
  proto::StatusView Status;
  model::Phase Phase = PhaseUnknown;
  std::string Busy;
  std::string LastError;
  std::optional<proto::Profile> Profile;  // a copy of the store's profile, absent until fetched
  std::optional<std::vector<proto::Daily>> Usage;
  bool SSOWaiting = false;
  List<proto::ContentItem> Content;
  List<proto::Notification> Notifications;
};

}  // namespace tessolink::gui::model
