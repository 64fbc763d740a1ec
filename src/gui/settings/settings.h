#pragma once
// The settings tab: sign out (after a confirmation), the password change in a dialog with its own
// checks and progress, the maker's terms, privacy and licence pages, the licence notices in a
// dialog, the switch that lets the VPN screen look up the public IP address, a message line and
// the version. It draws from the snapshots only and follows the store actions it starts through
// the snapshots' busy name. UI thread only.
#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <memory>
#include <string>

#include "gui/appconfig/memory.h"
#include "gui/screens/links.h"
#include "gui/screens/screens.h"
#include "gui/model/snapshot.h"
#include "gui/screens/model_of.h"
#include "gui/window/window.h"

class QCheckBox;
class QFrame;
class QLabel;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QWidget;


namespace tessolink::gui::settings {

// The store as this screen sees it.
class SettingsModel : public screens::SnapshotSource {
 public:
  virtual void ChangePassword(std::string oldPassword, std::string newPassword) = 0;
  virtual void Logout() = 0;
};

// Meets SettingsModel with any store that has these operations under the same names (the state
// store, or the shell's wider view of it). The store must outlive the adapter.
template <typename S>
class ModelOf final : public screens::ForwardSnapshots<S, SettingsModel> {
 public:
  using screens::ForwardSnapshots<S, SettingsModel>::ForwardSnapshots;
  void ChangePassword(std::string oldPassword, std::string newPassword) override {
    this->s_.ChangePassword(std::move(oldPassword), std::move(newPassword));
  }
  void Logout() override { this->s_.Logout(); }
};

struct SettingsOptions {
  // Stores the public-IP switch; null: no switch. Must outlive the screen.
  appconfig::PublicIPPref* PublicIP = nullptr;
  // Told every change of the switch (the shell passes the VPN screen's SetShowPublicIP).
  std::function<void(bool)> OnShowPublicIP;
  // Hosts the dialogs; null: no dialog opens.
  window::Window* Window = nullptr;
  // Opens links; empty: the desktop's own opener (an error without a GUI application).
  window::OpenURLFunc OpenURL;
  // Shown at the bottom; empty shows "dev".
  std::string Version;
  // The licence notices file; empty: licenses::kDefaultNoticesPath.
  std::string NoticesPath;
};

// The maker's pages, set by the build.
using screens::LicensesURL;
using screens::PrivacyURL;
using screens::TermsURL;

inline constexpr char kTextTitle[] = "Settings";
inline constexpr char kTextSignOut[] = "SignOut";
inline constexpr char kTextUpdatePassword[] = "Update Password";
inline constexpr char kTextTerms[] = "Term & Conditions";
inline constexpr char kTextLicenses[] = "Licenses";
inline constexpr char kTextPrivacy[] = "Privacy Policy";
inline constexpr char kTextShowIP[] = "Show my public IP and location";
inline constexpr char kTextConfirmTitle[] = "SignOut confirmation";
inline constexpr char kTextConfirmMessage[] = "Are you sure you want to SignOut?";
inline constexpr char kTextOK[] = "OK";
inline constexpr char kTextCancel[] = "Cancel";
inline constexpr char kTextUpdate[] = "Update";
inline constexpr char kTextUpdated[] = "Updated Successfully";
inline constexpr char kTextSaveFailed[] = "Could not save the setting; it applies until the app is closed.";
inline constexpr char kTextLinkFailed[] = "Could not open the link.";
inline constexpr char kTextOpenOnline[] = "Open online";
inline constexpr char kTextClose[] = "Close";
// The busy names of the store actions this screen starts.
inline constexpr char kAttemptLogout[] = "logout";
inline constexpr char kAttemptChangePassword[] = "change-password";

// Object names of the parts, for tests: the rows "signOutRow", "pwRow", "termsRow",
// "licensesRow", "privacyRow", the separator "pwSep", "msg", "version", "showIP" with the note
// "ipNote"; in the password content "curPw", "newPw", "repPw", "pwMsg", "pwProgress", "pwSubmit",
// "pwCancel"; in the licences dialog "notices", "openOnline", "closeLicenses". Message labels
// carry the property "importance": "danger" or "success".
class Settings : public QObject {
  Q_OBJECT
 public:
  ~Settings() override;
  Settings(const Settings&) = delete;
  Settings& operator=(const Settings&) = delete;

  // The scrollable root; the caller places it (a tab page). Without a parent when the screen
  // goes, it goes with the screen.
  QWidget* Content() const;
  // The tab interface of the shell: nothing visible changes.
  void OnShown() {}
  void OnHidden() {}
  // Hides every dialog, clears the password entries, disables the rows and ends the
  // subscription; every entry point does nothing afterwards. Later calls do nothing.
  void Close();
  bool Closed() const { return closed_; }

  // The open sign-out confirmation, licences dialog and password dialog (null when none).
  window::ConfirmDialog* ConfirmDialog() const { return confirmDlg_; }
  window::Dialog* LicensesDialog() const { return licencesDlg_; }
  window::Dialog* PasswordDialog() const { return pwOpen_ ? pwDlg_.data() : nullptr; }
  // The password dialog's content (made with the screen; the dialog takes it at its first opening).
  QWidget* PasswordContent() const { return pwContent_; }
  // The store action under way that this screen started ("logout", "change-password" or empty).
  const std::string& Attempt() const { return attempt_.Name(); }

 private:
  friend std::unique_ptr<Settings> NewSettings(SettingsModel& m, SettingsOptions opts);
  Settings(SettingsModel& m, SettingsOptions opts);

  void build();
  void buildPasswordContent();
  void apply(model::Snapshot s);
  void render();
  void lockPassword(bool locked);
  void finish(const std::string& was);
  void setMessageAs(const std::string& text, const char* importance);
  void setPwMessage(const std::string& text, const char* importance);
  void confirmSignOut();
  void openPassword();
  void submitPassword();
  void setShowPublicIP(bool on);
  void openFixedLink(const char* url);
  void openLink(const QString& text);
  void openLicences();
  void hideDialogs();
  void clearPasswords();
  void focus(QWidget* w);
  void relayoutPassword();
  bool idle() const;

  SettingsModel& m_;
  SettingsOptions opts_;
  QPointer<window::Window> w_;
  screens::Subscription sub_;
  QPointer<QScrollArea> root_;
  QWidget* column_ = nullptr;
  screens::ListRow* signOutRow_ = nullptr;
  screens::ListRow* pwRow_ = nullptr;
  screens::ListRow* termsRow_ = nullptr;
  screens::ListRow* licensesRow_ = nullptr;
  screens::ListRow* privacyRow_ = nullptr;
  QFrame* pwSep_ = nullptr;
  QLabel* msg_ = nullptr;
  QLabel* version_ = nullptr;
  QCheckBox* showIP_ = nullptr;
  QPointer<window::ConfirmDialog> confirmDlg_;
  QPointer<window::Dialog> licencesDlg_;
  QPointer<window::Dialog> pwDlg_;
  QPointer<QWidget> pwContent_;
  screens::PasswordEntry* curPw_ = nullptr;
  screens::PasswordEntry* newPw_ = nullptr;
  screens::PasswordEntry* repPw_ = nullptr;
  QLabel* pwMsg_ = nullptr;
  QProgressBar* pwProgress_ = nullptr;
  QPushButton* pwSubmit_ = nullptr;
  QPushButton* pwCancel_ = nullptr;
  bool pwOpen_ = false;
  model::Snapshot snap_;
  screens::Attempt attempt_;
  bool locked_ = false;
  bool closed_ = false;
};

// Fills the defaults, builds the screen, renders the store's current snapshot and subscribes.
std::unique_ptr<Settings> NewSettings(SettingsModel& m, SettingsOptions opts);

}  // namespace tessolink::gui::settings
