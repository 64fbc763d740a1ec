#pragma once
// The profile tab: the signed-in user's name with an avatar and a refresh button, the account
// fields ("User data") and the enrolled devices ("Devices"), each device opening a dialog with its
// details. It draws from the snapshots only and asks for a fresh profile through the store's
// RefreshProfile, following that action through the snapshots' busy name to show its outcome.
// UI thread only.
#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "gui/model/snapshot.h"
#include "gui/screens/model_of.h"
#include "gui/screens/screens.h"
#include "gui/window/window.h"
#include "proto/records.h"

class QLabel;
class QPushButton;
class QScrollArea;
class QVBoxLayout;
class QWidget;

namespace tessolink::gui::widgets {
class Avatar;
class Card;
class Pill;
}  // namespace tessolink::gui::widgets


namespace tessolink::gui::profile {

// The store as this screen sees it.
class ProfileModel : public screens::SnapshotSource {
 public:
  virtual void RefreshProfile() = 0;
};

// Meets ProfileModel with any store that has these operations under the same names (the state
// store, or the shell's wider view of it). The store must outlive the adapter.
template <typename S>
class ModelOf final : public screens::ForwardSnapshots<S, ProfileModel> {
 public:
  using screens::ForwardSnapshots<S, ProfileModel>::ForwardSnapshots;
  void RefreshProfile() override { this->s_.RefreshProfile(); }
};

inline constexpr char kTextTitle[] = "Profile";
inline constexpr char kTextUserData[] = "User data";
inline constexpr char kTextDevices[] = "Devices";
inline constexpr char kTextLoading[] = "Loading your profile...";
inline constexpr char kTextRetry[] = "Retry";
inline constexpr char kTextNoDevices[] = "No devices registered.";
inline constexpr char kTextActive[] = "Active";
inline constexpr char kTextDialogTitle[] = "Device details";
inline constexpr char kTextDialogClose[] = "Close";
// The busy name of the store's profile fetch started by this screen.
inline constexpr char kAttemptProfile[] = "profile";

// "5 Mar 2026, 09:07" in the zone the timestamp carried; the text unchanged when unreadable.
std::string shortDateTime(std::string_view text);

class Profile;
using Option = std::function<void(Profile&)>;

// The window the device dialog opens on (the shell passes its window). Without it the window that
// holds the screen's root is used.
Option ProfileWindow(window::Window* w);

// Object names of the parts, for tests: "refresh", "userTab", "devTab", "errLabel", "loading"
// (with "retry"), "userCard" (value labels "value0" to "value3"), "devCard" (with "devList" of
// rows "deviceRow", each with "name", "sub" and "pill") and "noDevices". The device dialog's value
// labels are "field0" to "field8" in the order of its rows.
class Profile : public QObject {
  Q_OBJECT
 public:
  ~Profile() override;
  Profile(const Profile&) = delete;
  Profile& operator=(const Profile&) = delete;

  // The scrollable root; the caller places it (a tab page). Without a parent when the screen
  // goes, it goes with the screen.
  QWidget* Content() const;
  // The tab interface of the shell: nothing visible changes.
  void OnShown() {}
  void OnHidden() {}
  // Hides an open device dialog, disables the refresh buttons and ends the subscription; every
  // entry point does nothing afterwards. Later calls do nothing.
  void Close();
  bool Closed() const { return closed_; }

  // The open device dialog, or null.
  window::Dialog* DeviceDialog() const { return dlg_; }
  // Whether the "Devices" segment is selected.
  bool DevicesSelected() const { return devices_; }
  // Snapshots applied since the screen was made.
  int Applied() const { return applied_; }

 private:
  friend std::unique_ptr<Profile> NewProfile(ProfileModel& m, std::vector<Option> opts);
  friend Option ProfileWindow(window::Window* w);
  explicit Profile(ProfileModel& m);

  struct DeviceRow {
    screens::ListRow* row = nullptr;
    QLabel* name = nullptr;
    QLabel* sub = nullptr;
    widgets::Pill* pill = nullptr;
  };

  void build();
  void apply(model::Snapshot s);
  void render();
  void setDevices(const std::vector<proto::ProfileDevice>& devices);
  DeviceRow newDeviceRow(size_t i);
  void refresh();
  void setError(const std::string& text);
  void selectSegment(bool devices);
  void refreshDirty();
  window::Window* window() const;
  void openDevice(size_t i);
  void hideDialog();

  ProfileModel& m_;
  QPointer<window::Window> w_;
  screens::Subscription sub_;
  QPointer<QScrollArea> root_;
  QWidget* column_ = nullptr;
  widgets::Avatar* avatar_ = nullptr;
  QLabel* username_ = nullptr;
  QPushButton* refreshBtn_ = nullptr;
  QPushButton* userTabBtn_ = nullptr;
  QPushButton* devTabBtn_ = nullptr;
  QLabel* errLabel_ = nullptr;
  widgets::Card* userCard_ = nullptr;
  QLabel* values_[4] = {};
  widgets::Card* devCard_ = nullptr;
  QWidget* devList_ = nullptr;
  QVBoxLayout* devBox_ = nullptr;
  std::vector<DeviceRow> devRows_;
  size_t devShown_ = 0;
  QLabel* noDevices_ = nullptr;
  widgets::Card* loading_ = nullptr;
  QPushButton* retryBtn_ = nullptr;
  QPointer<window::Dialog> dlg_;

  model::Snapshot snap_;
  QString avatarName_;
  bool devices_ = false;
  screens::Attempt attempt_;
  bool closed_ = false;
  bool dirty_ = false;
  int applied_ = 0;
};

// Makes the screen, applies the options in order, builds it, renders the store's current
// snapshot and subscribes.
std::unique_ptr<Profile> NewProfile(ProfileModel& m, std::vector<Option> opts = {});

}  // namespace tessolink::gui::profile
