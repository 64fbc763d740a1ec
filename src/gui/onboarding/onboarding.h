#pragma once
// The onboarding view: server domain, sign-in (password or browser), the forced password change and
// the terms. It never talks to the service: it starts store actions and learns their outcome from the
// published snapshots, matching the store's busy names to tell when its own action has ended.
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "gui/appconfig/memory.h"
#include "gui/model/snapshot.h"
#include "gui/screens/model_of.h"
#include "gui/screens/screens.h"
#include "gui/window/window.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QWidget;

namespace tessolink::gui::onboarding {

enum Step : int {
  StepDomain = 0,
  StepSignIn = 1,
  StepChangePassword = 2,
  StepTerms = 3,
};

// The store as this screen sees it.
class Model : public screens::SnapshotSource {
 public:
  virtual void CancelSSO() = 0;
  virtual void ChangePassword(std::string oldPassword, std::string newPassword) = 0;
  virtual void Login(std::string domain, std::string username, std::string password) = 0;
  virtual void LoginSSO(std::string domain, std::string provider) = 0;
  virtual void Logout() = 0;
  // Absent when browser sign-in is not offered.
  virtual std::optional<std::vector<std::string>> SSOProviders() = 0;
};

// Meets Model with any store that has these operations under the same names (the state store, or
// the shell's wider view of it). The store must outlive the adapter.
template <typename S>
class ModelOf final : public screens::ForwardSnapshots<S, Model> {
 public:
  using screens::ForwardSnapshots<S, Model>::ForwardSnapshots;
  void CancelSSO() override { this->s_.CancelSSO(); }
  void ChangePassword(std::string o, std::string n) override { this->s_.ChangePassword(std::move(o), std::move(n)); }
  void Login(std::string d, std::string u, std::string p) override {
    this->s_.Login(std::move(d), std::move(u), std::move(p));
  }
  void LoginSSO(std::string d, std::string p) override { this->s_.LoginSSO(std::move(d), std::move(p)); }
  void Logout() override { this->s_.Logout(); }
  std::optional<std::vector<std::string>> SSOProviders() override { return this->s_.SSOProviders(); }
};

// Opens a URL outside the program; a null error means it was handed over.
using OpenURLFunc = window::OpenURLFunc;

struct Options {
  OpenURLFunc openURL;
};
using Option = std::function<void(Options&)>;

// Replaces the application's own URL opener (an empty function keeps it).
Option OnboardingOpenURL(OpenURLFunc fn);

// Pages' fixed texts that tests and the other screens compare with.
inline constexpr char kTextInvalidDomain[] = "Enter Valid domain";
inline constexpr char kTextCredentialsRequired[] = "User name and password required!";
inline constexpr char kTextAcceptTerms[] = "Please accept Terms and Condition";
inline constexpr char kTextOpenFailed[] = "Could not open the link.";
inline constexpr char kTextPasswordUpdated[] = "Password updated. Please sign in with your new password.";
inline constexpr char kTextSSOWaiting[] = "Waiting for your browser... Finish signing in there.";

// The host name shown as an example of a domain (the maker's documents: gui/screens/links.h).
inline constexpr char kExampleDomain[] = "vpn.example.com";

class Onboarding : public QObject {
 public:
  ~Onboarding() override;
  Onboarding(const Onboarding&) = delete;
  Onboarding& operator=(const Onboarding&) = delete;

  // Moves to a page on the shell's request; stops the automatic choice of the page.
  void Show(Step s);
  // Asks for the keyboard focus on the current page's first empty entry.
  void focusFirstEmpty();
  // The scrollable root to place in a view.
  QWidget* Content() const;
  // Ends the subscription and forgets the passwords; snapshots are ignored afterwards.
  void Close();

  Step CurrentStep() const { return step_; }

 private:
  friend std::unique_ptr<Onboarding> NewOnboarding(Model& m, appconfig::DomainMemory* mem, window::Window* window,
                                                   std::vector<Option> opts);
  Onboarding(Model& m, appconfig::DomainMemory* mem, window::Window* window, std::vector<Option> opts);

  void build();
  QWidget* buildDomainPage();
  QWidget* buildSignInPage();
  QWidget* buildChangePasswordPage();
  QWidget* buildTermsPage();
  QWidget* newPage(const QString& heading, QWidget* below, const std::vector<QWidget*>& card);
  void wire();

  void show(Step s);
  void tryFocus(bool force);
  void focusOn(QWidget* w);
  void apply(const model::Snapshot& snap);
  void finish(const model::Snapshot& snap, const std::string& attempt);
  void setBusy(bool b);
  void setSSOWaiting(bool w);
  void showReason(const model::Snapshot& snap);

  QLabel* currentMessage() const;
  void setMessage(const std::string& text, bool error);
  void showError(const std::string& text) { setMessage(text, true); }
  void showInfo(const std::string& text) { setMessage(text, false); }
  void clearMessage();
  void clearPasswords();
  void concealAll();
  void setQuiet(QLineEdit* e, const QString& text);
  void entryChanged();

  bool idle() const { return !busy_ && !attempt_.Pending(); }
  void submitDomain();
  void submitSignIn();
  void submitSSO(const std::string& provider);
  void cancelSSO();
  void submitChangePassword();
  void signOut();
  void changeServer();
  void agree();
  void termsEdited();
  void openDoc(const QString& url);
  void begin(const char* attempt);

  Model& m_;
  appconfig::DomainMemory* mem_ = nullptr;
  QPointer<window::Window> w_;
  appconfig::TermsMemory* termsMem_ = nullptr;
  bool termsOK_ = true;
  OpenURLFunc openURL_;
  std::optional<std::vector<std::string>> providers_;

  QPointer<QScrollArea> root_;
  QWidget* column_ = nullptr;
  // The store's reason while the service cannot be reached (the shell's overlay waits for the phase).
  QLabel* reason_ = nullptr;
  QWidget* body_ = nullptr;
  QWidget* pages_[4] = {};
  Step step_ = StepDomain;
  bool pageShown_ = false;
  std::function<void()> unsub_;
  bool ssoWaiting_ = false;
  QWidget* progress_[4] = {};
  std::string domain_;
  std::string remembered_;
  bool auto_ = true;
  bool busy_ = false;
  screens::Attempt attempt_;
  bool info_ = false;
  int quiet_ = 0;
  QPointer<QWidget> wantFocus_;
  bool closed_ = false;

  // Domain page.
  QLineEdit* domainEntry_ = nullptr;
  QLabel* domainMsg_ = nullptr;
  QPushButton* next_ = nullptr;
  // Sign-in page.
  QLabel* server_ = nullptr;
  QLineEdit* user_ = nullptr;
  screens::PasswordEntry* password_ = nullptr;
  QLabel* signInMsg_ = nullptr;
  QPushButton* signIn_ = nullptr;
  QPushButton* signOut_ = nullptr;
  std::vector<QPushButton*> providerButtons_;
  QLabel* ssoWait_ = nullptr;
  QPushButton* cancel_ = nullptr;
  QPushButton* back_ = nullptr;
  // Password-change page.
  screens::PasswordEntry* old_ = nullptr;
  screens::PasswordEntry* new_ = nullptr;
  screens::PasswordEntry* retype_ = nullptr;
  QLabel* pwMsg_ = nullptr;
  QPushButton* update_ = nullptr;
  QPushButton* pwSignOut_ = nullptr;
  // Terms page.
  QCheckBox* privacyBox_ = nullptr;
  QCheckBox* termsBox_ = nullptr;
  QPushButton* privacyOpen_ = nullptr;
  QPushButton* termsOpen_ = nullptr;
  QLabel* termsMsg_ = nullptr;
  QPushButton* agree_ = nullptr;
};

// Builds the screen and subscribes it to the store. mem and window may be null: without a memory
// nothing is remembered (and the terms count as accepted), without a window focus requests are dropped.
std::unique_ptr<Onboarding> NewOnboarding(Model& m, appconfig::DomainMemory* mem, window::Window* window,
                                          std::vector<Option> opts = {});

}  // namespace tessolink::gui::onboarding
