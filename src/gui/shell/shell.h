#pragma once
// The root view of the desktop program. The shell builds the six screens, lays them out in three
// views (loading, onboarding, the tabbed main view), picks the view from each snapshot, draws the
// top bar (status chip, unread badge, bell), covers the window while the service can't be reached,
// opens the notifications list in a dialog, and tells the store through SetScreen what the user
// sees. UI thread only.
#include <QPointer>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/timeutil.h"
#include "gui/appconfig/memory.h"
#include "gui/iplookup/iplookup.h"
#include "gui/model/snapshot.h"
#include "gui/window/window.h"

class QLabel;
class QPushButton;
class QWidget;

namespace tessolink::gui::model {
class Store;
}
namespace tessolink::gui::widgets {
class NavBar;
class Pill;
class Card;
}  // namespace tessolink::gui::widgets
namespace tessolink::gui::vpn {
class VPN;
class VPNModel;
}  // namespace tessolink::gui::vpn
namespace tessolink::gui::profile {
class Profile;
class ProfileModel;
}  // namespace tessolink::gui::profile
namespace tessolink::gui::content {
class Content;
class ContentModel;
}  // namespace tessolink::gui::content
namespace tessolink::gui::notifications {
class Notifications;
class NotificationsModel;
}  // namespace tessolink::gui::notifications
namespace tessolink::gui::onboarding {
class Onboarding;
class Model;
}  // namespace tessolink::gui::onboarding
namespace tessolink::gui::settings {
class Settings;
class SettingsModel;
}  // namespace tessolink::gui::settings

namespace tessolink::gui::shell {

// The whole store as the shell and its screens use it. Each screen sees it through its own
// narrower interface.
class ShellModel {
 public:
  virtual ~ShellModel() = default;
  virtual void CancelSSO() = 0;
  virtual void ChangePassword(std::string oldPassword, std::string newPassword) = 0;
  virtual void Connect() = 0;
  virtual void Disconnect() = 0;
  virtual void LoadMoreContent() = 0;
  virtual void LoadMoreNotifications() = 0;
  virtual void Login(std::string domain, std::string username, std::string password) = 0;
  virtual void LoginSSO(std::string domain, std::string provider) = 0;
  virtual void Logout() = 0;
  virtual void Refresh() = 0;
  virtual void RefreshContent() = 0;
  virtual void RefreshNotifications() = 0;
  virtual void RefreshProfile() = 0;
  // Absent when browser sign-in is not offered.
  virtual std::optional<std::vector<std::string>> SSOProviders() = 0;
  virtual void SetScreen(model::Screen screen) = 0;
  virtual model::Snapshot Snapshot() = 0;
  // Returns the function that ends the subscription.
  virtual std::function<void()> Subscribe(std::function<void(model::Snapshot)> fn) = 0;
};

// The state store as a ShellModel; it holds a reference to the store.
class StoreModel final : public ShellModel {
 public:
  explicit StoreModel(std::shared_ptr<model::Store> store);
  void CancelSSO() override;
  void ChangePassword(std::string oldPassword, std::string newPassword) override;
  void Connect() override;
  void Disconnect() override;
  void LoadMoreContent() override;
  void LoadMoreNotifications() override;
  void Login(std::string domain, std::string username, std::string password) override;
  void LoginSSO(std::string domain, std::string provider) override;
  void Logout() override;
  void Refresh() override;
  void RefreshContent() override;
  void RefreshNotifications() override;
  void RefreshProfile() override;
  std::optional<std::vector<std::string>> SSOProviders() override;
  void SetScreen(model::Screen screen) override;
  model::Snapshot Snapshot() override;
  std::function<void()> Subscribe(std::function<void(model::Snapshot)> fn) override;

 private:
  std::shared_ptr<model::Store> s_;
};

using ClockFunc = std::function<base::Time()>;
using PostFunc = std::function<void(std::function<void()>)>;

// What the assembly hands the shell. Every pointer may be null; the objects must outlive the shell.
struct ShellDeps {
  window::Window* Window = nullptr;
  // The settings memory; the shell and the screens find its other memories with dynamic_cast.
  appconfig::DomainMemory* Memory = nullptr;
  iplookup::Func Lookup;
  appconfig::PublicIPPref* PublicIP = nullptr;
  ClockFunc Clock;               // empty: the current time
  window::OpenURLFunc OpenURL;   // empty: the toolkit's own
  std::string Version;
  std::string NoticesPath;
  PostFunc Post;                 // may be empty
};

// Routes of the body stack (the index of the view shown).
inline constexpr int routeNone = -1;
inline constexpr int routeLoading = 0;
inline constexpr int routeOnboarding = 1;
inline constexpr int routeTabs = 2;

// Texts that tests and the screenshot driver compare with.
inline constexpr char kTextLoading[] = "Connecting to the VPN service...";
inline constexpr char kTextRetry[] = "Retry";
inline constexpr char kTextNotesTitle[] = "Notification";
inline constexpr char kTextNotesClose[] = "Close";

// Object names of the parts (QObject::findChild): the views, the top bar's chip, badge and bell,
// the navigation bar, the tab host, and the overlay's reason label and button.
inline constexpr char kNameLoadingView[] = "shellLoading";
inline constexpr char kNameOnboardingView[] = "shellOnboarding";
inline constexpr char kNameMainView[] = "shellMain";
inline constexpr char kNameChip[] = "shellChip";
inline constexpr char kNameBadge[] = "shellBadge";
inline constexpr char kNameBell[] = "shellBell";
inline constexpr char kNameNav[] = "shellNav";
inline constexpr char kNameTabHost[] = "shellTabHost";
inline constexpr char kNameReason[] = "shellReason";
inline constexpr char kNameRetry[] = "shellRetry";

// The badge text for n unread notifications: "99+" from 100, the number from 1, else empty.
QString badgeText(int64_t n);
// The route a snapshot leads to.
int routeFor(const model::Snapshot& s);

class Shell {
 public:
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // The root container (place it in the window).
  QWidget* Content() const;
  // Puts the focus on the onboarding screen's first empty entry when that view shows and the
  // overlay is down.
  void Focus();
  // Ends everything once: unsubscribes, takes the overlay, the shortcuts and the notifications
  // dialog away and closes the screens. Later calls do nothing.
  void Close();

  // What tests and the screenshot driver read.
  int Route() const { return cur_; }
  int Tab() const { return tab_; }
  bool OverlayShown() const { return overlayShown_; }
  window::PopUp* Overlay() const { return overlay_; }
  window::Dialog* NotificationsDialog() const { return notesDlg_; }
  int64_t Seen() const { return seen_; }
  bool Closed() const { return closed_; }
  vpn::VPN* VPNScreen() const { return vpn_.get(); }
  profile::Profile* ProfileScreen() const { return profile_.get(); }
  content::Content* ContentScreen() const { return content_.get(); }
  notifications::Notifications* NotificationsScreen() const { return notes_.get(); }
  onboarding::Onboarding* OnboardingScreen() const { return onb_.get(); }
  settings::Settings* SettingsScreen() const { return settings_.get(); }
  widgets::NavBar* Nav() const { return nav_; }
  // The bell's action, as a tap would run it.
  void OpenNotifications() { openNotifications(); }
  // A tab choice, as the navigation bar or a shortcut makes it.
  void SelectTab(int i) { selectTab(i); }

 private:
  friend std::unique_ptr<Shell> NewShell(ShellModel& m, ShellDeps deps);
  friend std::unique_ptr<Shell> NewShell(std::shared_ptr<model::Store> store, ShellDeps deps);
  Shell(ShellModel& m, ShellDeps deps, std::unique_ptr<ShellModel> owned);
  void init();

  struct tabScreen {
    std::function<void()> OnShown;
    std::function<void()> OnHidden;
  };

  void build();
  void addShortcuts();
  void apply(model::Snapshot s);
  void route();
  void showTab(int i);
  void selectTab(int i);
  void dropHiddenFocus();
  void showOverlay(const std::string& reason);
  void hideOverlay();
  void renderTopBar();
  void markSeen();
  void openNotifications();
  void forgetNotesDialog();
  bool onboardingFocusable() const;

  ShellModel& m_;
  ShellDeps deps_;
  // The window, forgotten should it go first.
  QPointer<window::Window> win_;
  // The model owned when the shell was made from a state store (see NewShell below).
  std::unique_ptr<ShellModel> owned_;
  // Each screen's view of m_; declared before the screens so that they go after them.
  std::unique_ptr<vpn::VPNModel> vpnModel_;
  std::unique_ptr<profile::ProfileModel> profileModel_;
  std::unique_ptr<content::ContentModel> contentModel_;
  std::unique_ptr<notifications::NotificationsModel> notesModel_;
  std::unique_ptr<settings::SettingsModel> settingsModel_;
  std::unique_ptr<onboarding::Model> onbModel_;

  // Closures handed to widgets, the window and the store hold a weak reference to this token.
  std::shared_ptr<int> life_ = std::make_shared<int>(0);

  QPointer<QWidget> root_;
  QWidget* body_ = nullptr;
  QWidget* views_[3] = {};

  std::unique_ptr<vpn::VPN> vpn_;
  std::unique_ptr<profile::Profile> profile_;
  std::unique_ptr<content::Content> content_;
  std::unique_ptr<notifications::Notifications> notes_;
  std::unique_ptr<settings::Settings> settings_;
  std::unique_ptr<onboarding::Onboarding> onb_;

  widgets::NavBar* nav_ = nullptr;
  QWidget* tabHost_ = nullptr;
  std::vector<tabScreen> tabs_;
  std::vector<QWidget*> tabContent_;
  int tab_ = 0;

  widgets::Pill* chip_ = nullptr;
  QPushButton* bell_ = nullptr;
  widgets::Pill* badge_ = nullptr;
  QPointer<window::Dialog> notesDlg_;
  int64_t seen_ = 0;
  appconfig::SeenMemory* seenMem_ = nullptr;

  QPointer<window::PopUp> overlay_;
  widgets::Card* overlayCard_ = nullptr;
  QLabel* reason_ = nullptr;
  QPushButton* retry_ = nullptr;
  // The overlay's card when there is no window to hold it.
  std::unique_ptr<QWidget> lonelyCard_;
  bool overlayShown_ = false;
  bool focusStale_ = false;

  std::vector<window::ShortcutId> shortcuts_;
  std::function<void()> unsub_;
  model::Snapshot snap_;
  int cur_ = routeNone;
  bool closed_ = false;
};

// Builds the screens, the views and the shortcuts, subscribes and applies the store's current
// snapshot. m must outlive the shell.
std::unique_ptr<Shell> NewShell(ShellModel& m, ShellDeps deps);
// The same over the state store (which must be held by a shared pointer, as model::New makes it):
// the shell owns a StoreModel over it.
std::unique_ptr<Shell> NewShell(model::Store& store, ShellDeps deps);
std::unique_ptr<Shell> NewShell(std::shared_ptr<model::Store> store, ShellDeps deps);

}  // namespace tessolink::gui::shell
