#include "gui/settings/settings.h"

#include <QApplication>
#include <QCheckBox>
#include <QDesktopServices>
#include <QFrame>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPalette>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QUrl>
#include <QVBoxLayout>
#include <memory>

#include "gui/iplookup/iplookup.h"
#include "gui/licenses/licenses.h"
#include "gui/model/friendly.h"
#include "gui/screens/screens.h"
#include "gui/theme/icons.h"
#include "gui/theme/theme.h"
#include "gui/widgets/card.h"

namespace tessolink::gui::settings {

using screens::paddedColumn;
using screens::plainLabel;
using screens::separator;
using screens::setTextColor;

namespace {

constexpr int kCap = 200;
constexpr int kVersionCap = 64;
constexpr char kDanger[] = "danger";
constexpr char kSuccess[] = "success";
// The dialogs' wanted sizes; the window fits them to itself (within its margins) whenever its size
// changes. The confirmation and the password dialog take their own minimum height.
constexpr int kConfirmWidth = 360;
constexpr int kPasswordWidth = 400;
constexpr int kLicencesWidth = 640;
constexpr int kLicencesHeight = 720;

QString q(const std::string& s) { return QString::fromStdString(s); }

// The name is also stored as a property, so that setMessageAs can tell later whether the
// importance changed. The names are compared by content, since comparing the char pointers would
// compare addresses. Whatever isn't kSuccess gets the error colour.
void setImportance(QLabel* l, const char* importance) {
  l->setProperty("importance", importance);
  setTextColor(l, QLatin1String(importance) == QLatin1String(kSuccess) ? theme::ColorSuccess : theme::ColorError);
}

QLabel* iconLabel(theme::Icon icon, int size) {
  auto* l = new QLabel;
  l->setFixedSize(size, size);
  l->setPixmap(theme::IconPixmap(icon, QSize(size, size)));
  return l;
}

// A list row: the icon on the left, the text (cut with an ellipsis) in the middle, a chevron on
// the right.
screens::ListRow* settingsRow(const char* name, const char* text, theme::Icon icon, std::function<void()> tap) {
  auto* content = new QWidget;
  auto* box = new QHBoxLayout(content);
  box->setContentsMargins(0, 0, 0, 0);
  box->setSpacing(theme::SizePadding);
  box->addWidget(iconLabel(icon, 24), 0, Qt::AlignVCenter);
  auto* label = new screens::ElidedLabel(text);
  label->setObjectName("text");
  // The stretch of 1 gives the text all the width the fixed icons leave, so it is the text that
  // gets cut in a narrow window.
  box->addWidget(label, 1, Qt::AlignVCenter);
  box->addWidget(iconLabel(theme::IconChevronRight, 20), 0, Qt::AlignVCenter);
  screens::ListRow* row = screens::newListRow(content, std::move(tap));
  row->setObjectName(name);
  return row;
}

QLabel* boldLabel(const char* text) {
  auto* l = plainLabel(text);
  l->setFont(theme::Font(theme::SizeText, true));
  return l;
}

// The desktop's own opener; it needs a running GUI application.
base::Error appOpenURL(const QUrl& url) {
  // qobject_cast gives null for a missing instance as well as for one without a GUI, so one test
  // covers both.
  if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) == nullptr)
    return base::New("open url: invalid argument: no application");
  if (!QDesktopServices::openUrl(url)) return base::New("open url: the desktop could not open the link");
  return {};
}

QString lookupHost() { return QUrl(QString::fromLatin1(iplookup::kDefaultURL)).host(); }

}  // namespace


// w_ is read from opts_, because the parameter has been moved from by then. Members are
// initialised in the order of their declaration, so opts_ has to stay declared before w_.
Settings::Settings(SettingsModel& m, SettingsOptions opts) : m_(m), opts_(std::move(opts)), w_(opts_.Window) {
  if (opts_.NoticesPath.empty()) opts_.NoticesPath = licenses::kDefaultNoticesPath;
}

Settings::~Settings() {
  Close();
  // The password dialog lives as long as the screen; the window would otherwise keep it.
  if (pwDlg_) {
    delete pwDlg_.data();
  } else if (pwContent_ && !pwContent_->parent()) {
    delete pwContent_.data();
  }
  screens::deleteUnadopted(root_);
}

// The subscription starts last, so that apply finds the widgets built and the first snapshot
// drawn. The Settings object must not move afterwards, as the subscription and the handlers keep
// its address.
std::unique_ptr<Settings> NewSettings(SettingsModel& m, SettingsOptions opts) {
  std::unique_ptr<Settings> s(new Settings(m, std::move(opts)));
  s->build();
  s->snap_ = m.Snapshot();
  s->render();
  s->sub_.Start(m, s.get(), &Settings::apply);
  return s;
}

QWidget* Settings::Content() const { return root_; }

void Settings::Close() {
  if (closed_) return;
  // Set before the dialogs are hidden, so that a callback run by Hide finds idle() false and
  // starts nothing new. It also makes a second call, such as the one from the destructor, do
  // nothing.
  closed_ = true;
  hideDialogs();
  clearPasswords();
  if (root_) {  // the widgets may have gone with a window that was destroyed first
    for (auto* row : {signOutRow_, pwRow_, termsRow_, licensesRow_, privacyRow_}) screens::setEnabled(row, false);
  }
  sub_.End();
}

void Settings::build() {
  const screens::ScrollColumn sc = screens::scrollRoot("settingsRoot", QMargins(16, 24, 16, 24));
  root_ = sc.root;
  column_ = sc.column;
  QVBoxLayout* col = sc.columnBox;

  auto* title = plainLabel(kTextTitle);
  title->setFont(theme::Font(theme::SizeHeadingText, true));
  col->addWidget(title);

  signOutRow_ = settingsRow("signOutRow", kTextSignOut, theme::IconExit, [this] { confirmSignOut(); });
  pwRow_ = settingsRow("pwRow", kTextUpdatePassword, theme::IconKey, [this] { openPassword(); });
  termsRow_ = settingsRow("termsRow", kTextTerms, theme::IconDoc, [this] { openFixedLink(TermsURL()); });
  licensesRow_ = settingsRow("licensesRow", kTextLicenses, theme::IconDoc, [this] { openLicences(); });
  privacyRow_ = settingsRow("privacyRow", kTextPrivacy, theme::IconLock, [this] { openFixedLink(PrivacyURL()); });
  // Kept in a member because render hides it together with the password row. Otherwise two
  // separators would meet where the row was.
  pwSep_ = separator();
  pwSep_->setObjectName("pwSep");
  auto* rows = new widgets::Card({signOutRow_, pwSep_, pwRow_, separator(), termsRow_, separator(), licensesRow_,
                                  separator(), privacyRow_});
  rows->setObjectName("rows");
  col->addWidget(rows);

  // The card exists only when a place to keep the setting was given. Without one, showIP_ isn't
  // created here.
  if (opts_.PublicIP) {
    showIP_ = new QCheckBox(kTextShowIP);
    showIP_->setObjectName("showIP");
    // Set before the handler is attached, so that building saves nothing.
    showIP_->setChecked(opts_.PublicIP->ShowPublicIP());
    connect(showIP_, &QCheckBox::toggled, this, [this](bool on) { setShowPublicIP(on); });
    auto* note = plainLabel(QString("The VPN screen asks ") + lookupHost() +
                            " for this computer's public IP address and country.");
    note->setObjectName("ipNote");
    note->setWordWrap(true);
    setTextColor(note, theme::ColorMuted);
    auto* ipCard = new widgets::Card({showIP_, note});
    ipCard->setObjectName("ipCard");
    col->addWidget(ipCard);
  }

  msg_ = screens::messageLabel();
  msg_->setObjectName("msg");
  setImportance(msg_, kDanger);
  col->addWidget(msg_);

  const std::string v = model::Sanitize(opts_.Version, kVersionCap);
  version_ = new screens::ElidedLabel(QString("Version: ") + (v.empty() ? QString("dev") : q(v)));
  version_->setObjectName("version");
  version_->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
  setTextColor(version_, theme::ColorMuted);
  col->addWidget(version_);

  // Built now but given no parent: it waits for openPassword to hand it to a dialog.
  buildPasswordContent();
}

void Settings::buildPasswordContent() {
  auto* content = new QWidget;
  content->setObjectName("pwContent");
  pwContent_ = content;
  QVBoxLayout* box = paddedColumn(content);
  curPw_ = screens::passwordEntry("Old Password");
  curPw_->setObjectName("curPw");
  newPw_ = screens::passwordEntry("New Password");
  newPw_->setObjectName("newPw");
  repPw_ = screens::passwordEntry("Retype Password");
  repPw_->setObjectName("repPw");
  box->addWidget(boldLabel("Old Password"));
  box->addWidget(curPw_);
  box->addWidget(boldLabel("New Password"));
  box->addWidget(newPw_);
  box->addWidget(boldLabel("Retype Password"));
  box->addWidget(repPw_);
  pwMsg_ = screens::messageLabel();
  pwMsg_->setObjectName("pwMsg");
  setImportance(pwMsg_, kDanger);
  box->addWidget(pwMsg_);
  pwProgress_ = new QProgressBar;
  pwProgress_->setObjectName("pwProgress");
  pwProgress_->setRange(0, 1);  // stopped
  pwProgress_->setTextVisible(false);
  pwProgress_->hide();
  box->addWidget(pwProgress_);
  auto* buttons = new QWidget;
  auto* grid = new QGridLayout(buttons);
  grid->setContentsMargins(0, 0, 0, 0);
  grid->setHorizontalSpacing(theme::SizePadding);
  pwCancel_ = new QPushButton(kTextCancel);
  pwCancel_->setObjectName("pwCancel");
  pwSubmit_ = new QPushButton(kTextUpdate);
  pwSubmit_->setObjectName("pwSubmit");
  screens::setHighImportance(pwSubmit_);
  grid->addWidget(pwCancel_, 0, 0);
  grid->addWidget(pwSubmit_, 0, 1);
  box->addWidget(buttons);

  // Return walks through the entries from top to bottom and submits from the last one, the same as
  // the button does.
  connect(curPw_, &QLineEdit::returnPressed, this, [this] { focus(newPw_); });
  connect(newPw_, &QLineEdit::returnPressed, this, [this] { focus(repPw_); });
  connect(repPw_, &QLineEdit::returnPressed, this, [this] { submitPassword(); });
  connect(pwSubmit_, &QPushButton::clicked, this, [this] { submitPassword(); });
  connect(pwCancel_, &QPushButton::clicked, this, [this] {
    // Only hides the dialog. The closed callback set in openPassword then resets pwOpen_ and wipes
    // the entries, so each way of closing ends the same.
    if (pwDlg_ && pwOpen_) pwDlg_->Hide();
  });
}

bool Settings::idle() const { return !closed_ && snap_.Busy.empty() && !attempt_.Pending(); }

void Settings::apply(model::Snapshot s) {
  if (closed_ || !root_) return;
  snap_ = std::move(s);
  if (snap_.Phase != model::PhaseSignedIn) hideDialogs();
  if (std::optional<std::string> was = attempt_.Follow(snap_)) finish(*was);
  render();
}

void Settings::render() {
  if (!root_) return;
  const bool enabled = idle();
  for (auto* row : {signOutRow_, pwRow_, termsRow_, licensesRow_, privacyRow_}) screens::setEnabled(row, enabled);
  const bool pw = snap_.Session.provider.empty();
  bool changed = pwRow_->isHidden() == pw;
  screens::toggle(pwRow_, pw);
  screens::toggle(pwSep_, pw);
  if (changed) column_->updateGeometry();
  lockPassword(snap_.Busy == kAttemptChangePassword || attempt_.Name() == kAttemptChangePassword);
}

void Settings::lockPassword(bool locked) {
  // render calls this for each snapshot. Leaving early when nothing changed keeps the progress bar
  // from being restarted and the dialog from being laid out again.
  if (locked == locked_ || !pwContent_) return;
  locked_ = locked;
  for (QWidget* w : std::initializer_list<QWidget*>{curPw_, newPw_, repPw_, pwSubmit_, pwCancel_})
    screens::setEnabled(w, !locked);
  if (locked) {
    pwProgress_->setRange(0, 0);  // endless
    pwProgress_->show();
  } else {
    pwProgress_->setRange(0, 1);
    pwProgress_->hide();
  }
  relayoutPassword();
}

void Settings::relayoutPassword() {
  if (!pwDlg_ || !pwOpen_) return;
  pwDlg_->Resize(QSize(kPasswordWidth, 0));
}

void Settings::finish(const std::string& was) {
  const std::string& err = snap_.LastError;
  if (was != kAttemptChangePassword) {
    setMessageAs(err, kDanger);
    return;
  }
  clearPasswords();
  if (err.empty()) {
    if (pwOpen_ && pwDlg_) pwDlg_->Hide();
    setMessageAs(kTextUpdated, kSuccess);
  } else if (pwOpen_ && pwDlg_) {
    setPwMessage(err, kDanger);
    // The entries take the focus only once unlocked.
    lockPassword(snap_.Busy == kAttemptChangePassword);
    focus(curPw_);
  } else {
    setMessageAs(err, kDanger);
  }
}

void Settings::setMessageAs(const std::string& text, const char* importance) {
  if (!msg_ || !root_) return;
  const QString t = q(model::Sanitize(text, kCap));
  // All three have to match before the update is skipped. The same text can come back with another
  // importance, which changes its colour.
  if (msg_->text() == t && msg_->isHidden() == t.isEmpty() &&
      msg_->property("importance").toString() == QLatin1String(importance))
    return;
  setImportance(msg_, importance);
  msg_->setText(t);
  screens::toggle(msg_, !t.isEmpty());
  column_->updateGeometry();
  column_->update();
}

void Settings::setPwMessage(const std::string& text, const char* importance) {
  if (!pwContent_) return;
  const QString t = q(model::Sanitize(text, kCap));
  setImportance(pwMsg_, importance);
  if (pwMsg_->text() != t) pwMsg_->setText(t);
  screens::toggle(pwMsg_, !t.isEmpty());
  // A message that appears or goes changes the height the content needs, so an open dialog is
  // sized again.
  relayoutPassword();
}

void Settings::confirmSignOut() {
  if (!idle() || !w_) return;
  hideDialogs();
  // The answer needs to know its own dialog, which exists only after the callback was given.
  auto self = std::make_shared<QPointer<window::ConfirmDialog>>();
  auto* dlg = w_->NewConfirm(kTextConfirmTitle, kTextConfirmMessage, kTextOK, kTextCancel,
                             [this, screen = QPointer<Settings>(this), self](bool yes) {
                               if (!screen) return;
                               if (confirmDlg_ == *self) confirmDlg_ = nullptr;
                               if (!yes || !idle()) return;
                               attempt_.Begin(kAttemptLogout);
                               setMessageAs({}, kDanger);
                               render();
                               m_.Logout();
                             });
  *self = dlg;
  confirmDlg_ = dlg;
  dlg->Resize(QSize(kConfirmWidth, 0));
  dlg->Show();
}

void Settings::openPassword() {
  if (!idle() || !w_ || !pwContent_) return;
  hideDialogs();
  if (!pwDlg_) {
    pwDlg_ = w_->NewDialog(kTextUpdatePassword, pwContent_, QString());
    pwDlg_->SetReusable(true);
    pwDlg_->SetOnClosed([self = QPointer<Settings>(this)] {
      if (!self) return;
      self->pwOpen_ = false;
      self->clearPasswords();
    });
  }
  clearPasswords();
  setPwMessage({}, kDanger);
  pwOpen_ = true;
  pwDlg_->Resize(QSize(kPasswordWidth, 0));
  pwDlg_->Show();
  focus(curPw_);
}

void Settings::submitPassword() {
  if (!pwOpen_ || !idle() || !pwContent_) return;
  const QString oldText = curPw_->text(), newText = newPw_->text(), repText = repPw_->text();
  if (auto problem = screens::checkPasswordChange(oldText, newText, repText)) {
    if (problem->clearNew && !newPw_->text().isEmpty()) newPw_->clear();
    if (problem->clearRepeated && !repPw_->text().isEmpty()) repPw_->clear();
    screens::concealPasswords({curPw_, newPw_, repPw_});
    setPwMessage(problem->message.toStdString(), kDanger);
    switch (problem->focus) {
      case screens::PasswordField::Old:
        focus(curPw_);
        break;
      case screens::PasswordField::New:
        focus(newPw_);
        break;
      case screens::PasswordField::Repeated:
        focus(repPw_);
        break;
    }
    return;
  }
  setPwMessage({}, kDanger);
  attempt_.Begin(kAttemptChangePassword);
  std::string oldPassword = oldText.toStdString();
  std::string newPassword = newText.toStdString();
  clearPasswords();
  render();
  m_.ChangePassword(std::move(oldPassword), std::move(newPassword));
}

void Settings::setShowPublicIP(bool on) {
  if (closed_ || !opts_.PublicIP) return;
  if (base::Error err = opts_.PublicIP->SaveShowPublicIP(on)) {
    setMessageAs(kTextSaveFailed, kDanger);
  } else if (msg_ && !msg_->isHidden() && msg_->text() == QLatin1String(kTextSaveFailed)) {
    setMessageAs({}, kDanger);
  }
  // Told of the choice whether or not it could be saved.
  if (opts_.OnShowPublicIP) opts_.OnShowPublicIP(on);
}

void Settings::openFixedLink(const char* url) {
  if (!idle()) return;
  openLink(QString::fromUtf8(url));
}

void Settings::openLink(const QString& text) {
  const QUrl url(text, QUrl::StrictMode);
  base::Error err;
  // A scheme and a host are both required: "example" has no scheme, and "mailto:someone" has no
  // host, so neither reaches an opener. An injected opener comes first, then the window, then the
  // desktop.
  if (text.isEmpty() || !url.isValid() || url.scheme().isEmpty() || url.host().isEmpty()) {
    err = base::New("open url: not a valid address");
  } else if (opts_.OpenURL) {
    err = opts_.OpenURL(url);
  } else if (w_) {
    err = w_->OpenURL(url);  // the window's hook, the desktop's own opener unless one was injected
  } else {
    err = appOpenURL(url);
  }
  // A link that opens clears whatever message stood on the page.
  setMessageAs(err ? std::string(kTextLinkFailed) : std::string(), kDanger);
}

void Settings::openLicences() {
  if (!idle()) return;
  std::optional<QString> text = licenses::readNotices(opts_.NoticesPath);
  if (!text || !w_) {
    openLink(QString::fromUtf8(LicensesURL()));
    return;
  }
  hideDialogs();
  auto* content = new QWidget;
  QVBoxLayout* box = paddedColumn(content);
  licenses::NoticesView* view = licenses::newNoticesView(std::move(*text));
  view->setObjectName("notices");
  box->addWidget(view, 1);
  auto* buttons = new QWidget;
  auto* grid = new QGridLayout(buttons);
  grid->setContentsMargins(0, 0, 0, 0);
  grid->setHorizontalSpacing(theme::SizePadding);
  auto* online = new QPushButton(kTextOpenOnline);
  online->setObjectName("openOnline");
  auto* close = new QPushButton(kTextClose);
  close->setObjectName("closeLicenses");
  screens::setHighImportance(close);
  grid->addWidget(online, 0, 0);
  grid->addWidget(close, 0, 1);
  box->addWidget(buttons);

  window::Dialog* dlg = w_->NewDialog(kTextLicenses, content, QString());
  licencesDlg_ = dlg;
  QPointer<window::Dialog> dp(dlg);
  QPointer<Settings> self(this);
  connect(online, &QPushButton::clicked, this, [this] {
    if (!closed_) openLink(QString::fromUtf8(LicensesURL()));
  });
  connect(close, &QPushButton::clicked, this, [dp] {
    if (dp) dp->Hide();
  });
  dlg->SetOnClosed([self, dp] {
    if (self && self->licencesDlg_ == dp) self->licencesDlg_ = nullptr;
  });
  dlg->Resize(QSize(kLicencesWidth, kLicencesHeight));
  dlg->Show();
}

void Settings::hideDialogs() {
  if (confirmDlg_) {
    QPointer<window::ConfirmDialog> d = confirmDlg_;
    // The member is emptied before Hide, because Hide may run the dialog's callback, which looks
    // at the same member. The local pointer keeps the dialog within reach.
    confirmDlg_ = nullptr;
    d->Hide();
  }
  if (licencesDlg_) {
    QPointer<window::Dialog> d = licencesDlg_;
    licencesDlg_ = nullptr;
    d->Hide();
  }
  if (pwOpen_) {
    if (pwDlg_) {
      pwDlg_->Hide();
    }
    // Hiding normally does this through the closed callback. Setting it here also covers a dialog
    // that has already been destroyed.
    pwOpen_ = false;
  }
}

void Settings::clearPasswords() {
  if (!pwContent_) return;
  for (auto* e : {curPw_, newPw_, repPw_}) {
    if (!e->text().isEmpty()) e->clear();
  }
  // Masks the entries as well, so a password typed next isn't readable because an earlier one had
  // been revealed.
  screens::concealPasswords({curPw_, newPw_, repPw_});
}

void Settings::focus(QWidget* w) {
  if (w_ && w) w_->Focus(w);
}

}  // namespace tessolink::gui::settings
