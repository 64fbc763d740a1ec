/*
 * Joins the app's screens to one state store and shows one of three views: loading, onboarding or
 * the main view with its tabs. Each snapshot goes through apply(), which picks the view, redraws
 * the status chip and the notification badge, and raises or lowers the overlay for an unreachable
 * service. init() has to run once after construction: it makes the screens, builds the widgets
 * round their roots and subscribes the shell last. Close() ends the subscription before it closes
 * the screens, and the destructor then releases them.
 */
#include "gui/shell/shell.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QPalette>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>
#include <algorithm>
#include <utility>

#include "gui/content/content.h"
#include "gui/model/friendly.h"
#include "gui/model/store.h"
#include "gui/notifications/notifications.h"
#include "gui/onboarding/onboarding.h"
#include "gui/profile/profile.h"
#include "gui/screens/screens.h"
#include "gui/settings/settings.h"
#include "gui/theme/icons.h"
#include "gui/theme/theme.h"
#include "gui/vpn/vpn.h"
#include "gui/widgets/card.h"
#include "gui/widgets/nav_bar.h"
#include "gui/widgets/pill.h"

namespace tessolink::gui::shell {

// ---- StoreModel ----

StoreModel::StoreModel(std::shared_ptr<model::Store> store) : s_(std::move(store)) {}
void StoreModel::CancelSSO() { s_->CancelSSO(); }
// The strings are taken by value and moved on, so this layer makes no further copy of a password.
void StoreModel::ChangePassword(std::string o, std::string n) { s_->ChangePassword(std::move(o), std::move(n)); }
void StoreModel::Connect() { s_->Connect(); }
void StoreModel::Disconnect() { s_->Disconnect(); }
void StoreModel::LoadMoreContent() { s_->LoadMoreContent(); }
void StoreModel::LoadMoreNotifications() { s_->LoadMoreNotifications(); }
void StoreModel::Login(std::string d, std::string u, std::string p) {
  s_->Login(std::move(d), std::move(u), std::move(p));
}
void StoreModel::LoginSSO(std::string d, std::string p) { s_->LoginSSO(std::move(d), std::move(p)); }
void StoreModel::Logout() { s_->Logout(); }
void StoreModel::Refresh() { s_->Refresh(); }
void StoreModel::RefreshContent() { s_->RefreshContent(); }
void StoreModel::RefreshNotifications() { s_->RefreshNotifications(); }
void StoreModel::RefreshProfile() { s_->RefreshProfile(); }
std::optional<std::vector<std::string>> StoreModel::SSOProviders() { return s_->SSOProviders(); }
void StoreModel::SetScreen(model::Screen screen) { s_->SetScreen(screen); }
model::Snapshot StoreModel::Snapshot() { return s_->Snapshot(); }
// Passes on the store's own function for ending the subscription; the caller has to keep it and
// call it.
std::function<void()> StoreModel::Subscribe(std::function<void(model::Snapshot)> fn) {
  return s_->Subscribe(std::move(fn));
}

namespace {

// The position in kTabs is the tab number everywhere: in the navigation bar, tabContent_, tabs_
// and the shortcuts. All of them have to keep the same order, while screen is what the store is
// told.
struct tabInfo {
  const char* label;
  theme::Icon icon;
  model::Screen screen;
};
// In tab order; the Settings screen is the fourth tab although its Screen number is 3.
constexpr tabInfo kTabs[4] = {
    {"VPN", theme::IconTabVPN, model::ScreenVPN},
    {"Profile", theme::IconTabProfile, model::ScreenProfile},
    {"Content", theme::IconTabContent, model::ScreenContent},
    {"Settings", theme::IconTabSettings, model::ScreenSettings},
};
// Also bounds the loops over tabContent_ and the shortcuts, so a new tab needs an entry in each
// list and a new count here.
constexpr int kTabCount = 4;

// Wanted sizes: the window makes the overlay and the notifications dialog smaller when it has less
// room.
constexpr int kOverlayWidth = 380;
constexpr int kNotesWidth = 440;
constexpr int kNotesHeight = 640;
constexpr int kLogoSize = 88;

QString qstr(const std::string& s) { return QString::fromStdString(s); }

// A plain container whose layout counts only its shown children, so a stack of pages of which one
// is shown asks for that page's size only.
QWidget* pageStack(QVBoxLayout** box) {
  // Has no parent yet; the layout it is added to gives it one. The caller fills it through the
  // layout handed out in box.
  auto* w = new QWidget;
  auto* l = new QVBoxLayout(w);
  l->setContentsMargins(0, 0, 0, 0);
  l->setSpacing(0);
  *box = l;
  return w;
}

// Reconnecting looks the same as connecting, and a failed connection reads as disconnected. The
// return after the switch also serves any kind that has no case.
std::pair<const char*, int> chipFor(model::Kind kind) {
  switch (kind) {
    case model::KindConnecting:
    case model::KindReconnecting:
      return {"VPN:Connecting", widgets::PillWarning};
    case model::KindConnected:
      return {"VPN:Connected", widgets::PillSuccess};
    case model::KindDisconnected:
    case model::KindFailed:
      break;
  }
  return {"VPN:Disconnected", widgets::PillNeutral};
}

// A widget is refreshed after its shown children changed.
void refresh(QWidget* w) {
  if (w == nullptr) return;
  w->updateGeometry();
  w->update();
}

}  // namespace

// Gives 1 to 99 as they are, "99+" from 100 on, and an empty string for zero or less, which
// renderTopBar() takes as the sign to hide the badge.
QString badgeText(int64_t n) {
  if (n >= 100) return QStringLiteral("99+");
  if (n >= 1) return QString::number(n);
  return {};
}

// Once the phase is known it decides alone: a signed-in session stays on the tabs even while the
// service is unreachable, and apply() puts the overlay on top of them.
int routeFor(const model::Snapshot& s) {
  switch (s.Phase) {
    case model::PhaseSignedOut:
    case model::PhaseResetRequired:
      return routeOnboarding;
    case model::PhaseSignedIn:
      return routeTabs;
    case model::PhaseUnknown:
      break;
  }
  // Before the sign-in phase is known, an unreachable service is explained on the onboarding view.
  if (!s.Reachable && !s.Reason.empty()) return routeOnboarding;
  // Also reached when the service is unreachable but gives no reason, since there would be nothing
  // to explain yet.
  return routeLoading;
}

// ---- Shell ----

Shell::Shell(ShellModel& m, ShellDeps deps, std::unique_ptr<ShellModel> owned)
    : m_(m), deps_(std::move(deps)), win_(deps_.Window), owned_(std::move(owned)) {}

Shell::~Shell() {
  // Ends the subscription and closes the screens first, so no snapshot arrives while they are
  // destroyed one by one below. The screens go here, before the model adapters they refer to,
  // which are members and last until after this body.
  Close();
  vpn_.reset();
  profile_.reset();
  content_.reset();
  settings_.reset();
  onb_.reset();
  // A dialog that closed still holds the list until it is deleted, and would hand it back to
  // nobody then: the list goes with its screen.
  if (QWidget* list = notes_ ? notes_->Content() : nullptr; list != nullptr && list->parentWidget() != nullptr) {
    // Without a parent the list is no longer deleted together with the dialog, so it has one owner
    // left.
    list->hide();
    list->setParent(nullptr);
  }
  notes_.reset();
  // A root that was never placed goes with the shell; one placed in a window goes with it.
  if (root_ && root_->parentWidget() == nullptr) delete root_.data();
}

void Shell::init() {
  // May be null. The shell then works without shortcuts, notifications dialog or overlay.
  window::Window* w = win_.data();

  // Each screen subscribes in its constructor: this order is the delivery order.
  vpnModel_ = std::make_unique<vpn::ModelOf<ShellModel>>(m_);
  std::vector<vpn::VPNOption> vopts{vpn::HostedInShell()};
  if (deps_.Post) vopts.push_back(vpn::WithPost(deps_.Post));
  if (deps_.PublicIP != nullptr) vopts.push_back(vpn::WithShowPublicIP(deps_.PublicIP->ShowPublicIP()));
  // A null Memory and a Memory without this interface both give null here, and the privacy notice
  // is then left out. It needs a window as well.
  if (auto* privacy = dynamic_cast<appconfig::PrivacyMemory*>(deps_.Memory); privacy != nullptr && w != nullptr) {
    vopts.push_back(vpn::WithPrivacyNotice(w, privacy));
  }
  vpn_ = vpn::NewVPN(*vpnModel_, deps_.Lookup, deps_.Clock, std::move(vopts));

  profileModel_ = std::make_unique<profile::ModelOf<ShellModel>>(m_);
  profile_ = profile::NewProfile(*profileModel_, {profile::ProfileWindow(w)});

  contentModel_ = std::make_unique<content::ModelOf<ShellModel>>(m_);
  content_ = content::NewContent(*contentModel_, deps_.OpenURL);

  notesModel_ = std::make_unique<notifications::ModelOf<ShellModel>>(m_);
  notes_ = notifications::NewNotifications(*notesModel_, deps_.Clock);

  if (auto* seen = dynamic_cast<appconfig::SeenMemory*>(deps_.Memory); seen != nullptr) {
    seenMem_ = seen;
    // Read before the first apply(); otherwise the badge would count notifications that were seen
    // in an earlier run.
    seen_ = seen->NotificationsSeenID();
  }

  settingsModel_ = std::make_unique<settings::ModelOf<ShellModel>>(m_);
  settings::SettingsOptions sopts;
  sopts.PublicIP = deps_.PublicIP;
  // A plain pointer is enough: the destructor closes the settings screen before it destroys the
  // VPN screen, and a closed settings screen does nothing any more.
  vpn::VPN* v = vpn_.get();
  sopts.OnShowPublicIP = [v](bool show) { v->SetShowPublicIP(show); };
  sopts.Window = w;
  sopts.OpenURL = deps_.OpenURL;
  sopts.Version = deps_.Version;
  sopts.NoticesPath = deps_.NoticesPath;
  settings_ = settings::NewSettings(*settingsModel_, std::move(sopts));

  onbModel_ = std::make_unique<onboarding::ModelOf<ShellModel>>(m_);
  onb_ = onboarding::NewOnboarding(*onbModel_, deps_.Memory, w, {onboarding::OnboardingOpenURL(deps_.OpenURL)});

  // Takes the root widgets of the screens, so all of them have to exist by now.
  build();
  addShortcuts();
  // The callbacks hold a weak pointer to life_, which goes with the shell. One that runs late sees
  // that it has expired and returns before it touches this.
  std::weak_ptr<int> life = life_;
  unsub_ = m_.Subscribe([this, life](model::Snapshot s) {
    if (life.expired()) return;
    apply(std::move(s));
  });
  // Subscribing comes first, so that no change is missed between the two steps. This call then
  // shows the first view without waiting for a change.
  apply(m_.Snapshot());
}

void Shell::build() {
  std::weak_ptr<int> life = life_;

  // Loading view.
  auto* loading = new QWidget;
  loading->setObjectName(kNameLoadingView);
  {
    auto* col = new QVBoxLayout(loading);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(theme::SizePadding);
    col->addStretch(1);
    auto* logo = new QLabel;
    logo->setPixmap(theme::IconPixmap(theme::IconLogo, QSize(kLogoSize, kLogoSize), loading->devicePixelRatioF()));
    logo->setFixedSize(kLogoSize, kLogoSize);
    logo->setAlignment(Qt::AlignCenter);
    col->addWidget(logo, 0, Qt::AlignHCenter);
    auto* text = new QLabel(QString::fromUtf8(kTextLoading));
    text->setTextFormat(Qt::PlainText);
    text->setAlignment(Qt::AlignCenter);
    screens::setTextColor(text, theme::ColorMuted);
    col->addWidget(text, 0, Qt::AlignHCenter);
    col->addStretch(1);
  }

  // Onboarding view.
  auto* onbView = new QWidget;
  onbView->setObjectName(kNameOnboardingView);
  {
    auto* l = new QVBoxLayout(onbView);
    l->setContentsMargins(0, 0, 0, 0);
    l->setSpacing(0);
    l->addWidget(onb_->Content());
  }

  // Main view: the top bar, the tab host, the navigation bar.
  auto* mainView = new QWidget;
  mainView->setObjectName(kNameMainView);
  {
    auto* border = new QVBoxLayout(mainView);
    border->setContentsMargins(0, 0, 0, 0);
    border->setSpacing(0);

    auto* bar = new QWidget;
    auto* layers = new QGridLayout(bar);
    layers->setContentsMargins(16, 4, 16, 0);
    layers->setSpacing(0);
    chip_ = new widgets::Pill(QStringLiteral("VPN:Disconnected"), widgets::PillNeutral);
    chip_->setObjectName(kNameChip);
    auto* row = new QWidget;
    auto* rowBox = new QHBoxLayout(row);
    rowBox->setContentsMargins(0, 0, 0, 0);
    rowBox->setSpacing(theme::SizePadding);
    rowBox->addStretch(1);
    badge_ = new widgets::Pill(QString(), widgets::PillError);
    badge_->setObjectName(kNameBadge);
    badge_->hide();
    rowBox->addWidget(badge_, 0, Qt::AlignVCenter);
    bell_ = new QPushButton;
    bell_->setObjectName(kNameBell);
    bell_->setFlat(true);
    bell_->setIcon(theme::IconQIcon(theme::IconBell));
    bell_->setIconSize(QSize(24, 24));
    bell_->setCursor(Qt::PointingHandCursor);
    bell_->setAccessibleName(QStringLiteral("Notifications"));
    // The button as context ends the connection when the button is deleted, and the life check
    // covers the other order, in which the shell goes first.
    QObject::connect(bell_, &QPushButton::clicked, bell_, [this, life] {
      if (!life.expired()) openNotifications();
    });
    rowBox->addWidget(bell_, 0, Qt::AlignVCenter);
    // The row and the chip share one grid cell, so the chip stays in the middle of the bar whether
    // the badge is shown or not.
    layers->addWidget(row, 0, 0);
    layers->addWidget(chip_, 0, 0, Qt::AlignCenter);
    border->addWidget(bar);

    QVBoxLayout* hostBox = nullptr;
    tabHost_ = pageStack(&hostBox);
    tabHost_->setObjectName(kNameTabHost);
    tabContent_ = {vpn_->Content(), profile_->Content(), content_->Root(), settings_->Content()};
    for (int i = 0; i < kTabCount; ++i) {
      hostBox->addWidget(tabContent_[i], 1);
      // The first tab stays visible, as route() reports the VPN screen as shown whenever it enters
      // the main view.
      if (i != 0) tabContent_[i]->hide();
    }
    border->addWidget(tabHost_, 1);

    std::vector<widgets::NavItem> items;
    for (const tabInfo& t : kTabs) items.push_back({QString::fromUtf8(t.label), t.icon});
    nav_ = new widgets::NavBar(std::move(items), [this, life](int i) {
      if (!life.expired()) selectTab(i);
    });
    nav_->setObjectName(kNameNav);
    border->addWidget(nav_);
  }
  vpn::VPN* v = vpn_.get();
  profile::Profile* p = profile_.get();
  content::Content* c = content_.get();
  tabs_ = {
      {[v] { v->OnShown(); }, [v] { v->OnHidden(); }},
      {[p] { p->OnShown(); }, [p] { p->OnHidden(); }},
      {[c] { c->OnShown(); }, [c] { c->OnHidden(); }},
      {[] {}, [] {}},  // settings: nothing changes with its visibility
  };

  // The route number is the index, and route() compares its loop counter with it.
  views_[routeLoading] = loading;
  views_[routeOnboarding] = onbView;
  views_[routeTabs] = mainView;
  QVBoxLayout* bodyBox = nullptr;
  body_ = pageStack(&bodyBox);
  for (QWidget* view : views_) {
    // No view is visible until the first snapshot has picked one.
    view->hide();
    bodyBox->addWidget(view, 1);
  }
  QVBoxLayout* rootBox = nullptr;
  root_ = pageStack(&rootBox);
  rootBox->addWidget(body_, 1);

  // The unreachable-service overlay.
  reason_ = new QLabel;
  reason_->setObjectName(kNameReason);
  reason_->setTextFormat(Qt::PlainText);
  reason_->setWordWrap(true);
  reason_->setAlignment(Qt::AlignCenter);
  retry_ = screens::highButton(QString::fromUtf8(kTextRetry));
  retry_->setObjectName(kNameRetry);
  // m_.Refresh() is the whole retry. The overlay stays up until a snapshot says that the service
  // answers again.
  QObject::connect(retry_, &QPushButton::clicked, retry_, [this, life] {
    if (life.expired() || closed_) return;
    m_.Refresh();
  });
  overlayCard_ = new widgets::Card({reason_, retry_});
  if (win_) {
    overlay_ = win_->NewPopUp(overlayCard_);
  } else {
    // No pop-up takes the card in this case, so the shell owns it. The label inside has to stay
    // valid, because showOverlay() sets its text before it looks for a window.
    lonelyCard_.reset(overlayCard_);
  }
}

void Shell::addShortcuts() {
  window::Window* w = win_.data();
  if (w == nullptr) return;
  std::weak_ptr<int> life = life_;
  for (int i = 0; i < kTabCount; ++i) {
    // Qt numbers the digit keys in sequence, so i = 0 gives Ctrl+1 and i = 3 gives Ctrl+4.
    const QKeySequence keys(QKeyCombination(Qt::ControlModifier, static_cast<Qt::Key>(Qt::Key_1 + i)));
    shortcuts_.push_back(w->AddShortcut(keys, [this, life, i, w] {
      if (life.expired() || closed_) return;
      // The shortcut belongs to the whole window, so it has to stay quiet on the other views and
      // while a dialog or the overlay covers the tabs.
      if (cur_ != routeTabs || overlayShown_ || w->HasOverlay()) return;
      selectTab(i);
    }));
  }
}

// Null once the window has destroyed the widgets.
QWidget* Shell::Content() const { return root_.data(); }

// The fields take the focus only while their view is the current one and nothing covers it;
// otherwise the keyboard would act on something the user cannot reach.
bool Shell::onboardingFocusable() const {
  return !closed_ && root_ && cur_ == routeOnboarding && !overlayShown_;
}

void Shell::Focus() {
  if (onboardingFocusable()) onb_->focusFirstEmpty();
}

void Shell::apply(model::Snapshot s) {
  // Also when the window has already destroyed the views (and the screens' pages) without a Close.
  if (closed_ || !root_) return;
  // Stored first, since the steps below read snap_ and not the argument.
  snap_ = std::move(s);
  // Runs while an overlay from the previous snapshot may still be up. dropHiddenFocus() then only
  // notes that the focus is out of date, and hideOverlay() catches up.
  route();
  renderTopBar();
  // With an unknown phase the onboarding view already explains the reason, so the overlay waits
  // until the phase is known. An empty reason never raises it.
  if (!snap_.Reachable && !snap_.Reason.empty() && snap_.Phase != model::PhaseUnknown) {
    showOverlay(snap_.Reason);
  } else {
    hideOverlay();
  }
}

void Shell::route() {
  const int r = routeFor(snap_);
  // Most snapshots end here when the view stays the same, so they neither change the chosen tab
  // nor move the focus.
  if (r == cur_) return;
  const int old = cur_;
  if (old == routeTabs) {
    // Goes before the tab changes, so the list does not stay open over another view.
    forgetNotesDialog();
    // Has to come before showTab(0), which overwrites tab_: the tab being left is the one to be
    // told. The next sign-in then starts on the VPN tab.
    tabs_[tab_].OnHidden();
    showTab(0);
  }
  cur_ = r;
  for (int i = 0; i < 3; ++i) screens::toggle(views_[i], i == r);
  refresh(body_);
  dropHiddenFocus();
  switch (r) {
    case routeOnboarding:
      // On the very first route the store is not told, as no screen has been reported to it that
      // would have to be withdrawn.
      if (old != routeNone) m_.SetScreen(model::ScreenNone);
      // After a sign-out from the tabs the user goes straight to the sign-in step. A required
      // password reset also leads to this view but does not choose that step.
      if (old == routeTabs && snap_.Phase == model::PhaseSignedOut) onb_->Show(onboarding::StepSignIn);
      if (onboardingFocusable()) onb_->focusFirstEmpty();
      break;
    case routeTabs:
      m_.SetScreen(model::ScreenVPN);
      tabs_[0].OnShown();
      break;
    default:
      if (old != routeNone) m_.SetScreen(model::ScreenNone);
      break;
  }
}

// Changes only the widgets and tab_. Telling the store and calling OnShown and OnHidden is left to
// the callers, because route() and selectTab() need them at different moments.
void Shell::showTab(int i) {
  tab_ = i;
  for (int k = 0; k < kTabCount; ++k) screens::toggle(tabContent_[k], k == i);
  if (i >= 0 && i < nav_->Count()) nav_->Select(i);
  refresh(tabHost_);
}

void Shell::selectTab(int i) {
  if (!root_) return;
  if (closed_ || cur_ != routeTabs || i == tab_ || i < 0 || i >= kTabCount) {
    // A refused choice leaves no stray highlight.
    nav_->Select(tab_);
    return;
  }
  // The old tab is told while tab_ still names it, and the new one is told last, when its page is
  // visible and the store knows the screen.
  tabs_[tab_].OnHidden();
  showTab(i);
  dropHiddenFocus();
  m_.SetScreen(kTabs[i].screen);
  tabs_[i].OnShown();
}

void Shell::dropHiddenFocus() {
  window::Window* w = win_.data();
  if (w == nullptr) return;
  if (overlayShown_) {
    // While the overlay is up its button holds the focus, which must not be taken away. The flag
    // leaves the work to hideOverlay().
    focusStale_ = true;
    return;
  }
  QWidget* f = w->Focused();
  if (f == nullptr) return;
  // The navigation bar is visible on every tab, so a keyboard user can go on choosing tabs from
  // it. Focus anywhere else is dropped, as its page may just have been hidden.
  if (cur_ == routeTabs && nav_->Owns(f)) return;
  w->ClearFocus();
}

void Shell::showOverlay(const std::string& reason) {
  const QString text = qstr(model::Sanitize(reason, 200));
  // Set only when it differs, so repeated snapshots with the same reason cause no new layout.
  if (reason_->text() != text) reason_->setText(text);
  window::Window* w = win_.data();
  if (w == nullptr || !overlay_) return;
  // The wanted width itself: the window fits it to its size of the moment (as dialogSize does) now
  // and on every later resize, so the card keeps up with the window between snapshots.
  overlay_->Resize(QSize(kOverlayWidth, 0));
  // Only the first snapshot of an outage shows the overlay and moves the focus; later ones just
  // update the text.
  if (!overlayShown_) {
    overlay_->Show();
    overlayShown_ = true;
    w->Focus(retry_);
  }
}

void Shell::hideOverlay() {
  if (overlayShown_) {
    // Cleared before the focus work below, because dropHiddenFocus() and onboardingFocusable()
    // both refuse to act while it is set.
    overlayShown_ = false;
    if (overlay_) overlay_->Hide();
  }
  // Set when the view changed under the overlay, for example by a sign-out during an outage. The
  // focus is dropped now and, on the onboarding view, goes to the first empty field.
  if (focusStale_) {
    focusStale_ = false;
    dropHiddenFocus();
    if (onboardingFocusable()) onb_->focusFirstEmpty();
  }
}

void Shell::renderTopBar() {
  const auto [text, kind] = chipFor(model::StatusLabel(snap_).first);
  const QString chipText = QString::fromUtf8(text);
  if (chip_->Text() != chipText || chip_->Kind() != kind) {
    chip_->SetText(chipText);
    chip_->SetKind(kind);
  }
  // Comes before the count, so notifications that arrive while the list is open never show up in
  // the badge.
  if (notesDlg_) markSeen();
  int64_t n = 0;
  // Items can be unset, which counts as none. With seen_ at 5 and the ids 4, 6 and 7 the badge
  // shows 2.
  if (snap_.Notifications.Items) {
    for (const proto::Notification& note : *snap_.Notifications.Items) {
      if (note.id > seen_) ++n;
    }
  }
  const QString badge = badgeText(n);
  if (badge_->Text() != badge) badge_->SetText(badge);
  screens::toggle(badge_, !badge.isEmpty());
}

void Shell::markSeen() {
  int64_t newest = 0;
  if (snap_.Notifications.Items) {
    // Takes the highest id, so the order of the list does not matter.
    for (const proto::Notification& note : *snap_.Notifications.Items) newest = std::max(newest, note.id);
  }
  // The mark only moves forward: with seen_ at 7, a list whose highest id is 5 changes nothing and
  // is not saved.
  if (newest <= seen_) return;
  seen_ = newest;
  // A failed save only costs the badge of the next run.
  if (seenMem_ != nullptr) (void)seenMem_->SaveNotificationsSeenID(seen_);
}

void Shell::openNotifications() {
  window::Window* w = win_.data();
  // A dialog that is already open makes a second click on the bell do nothing, so the one list is
  // never placed in two dialogs.
  if (closed_ || !root_ || cur_ != routeTabs || notesDlg_ || w == nullptr) return;
  QWidget* list = notes_->Content();
  window::Dialog* dlg = w->NewDialog(QString::fromUtf8(kTextNotesTitle), list, QString::fromUtf8(kTextNotesClose));
  // The list outlives its dialogs: each one hands it back when it goes.
  dlg->SetKeepContent(true);
  list->show();
  // Fitted to the window by the window itself, now and whenever it changes size (see showOverlay).
  dlg->Resize(QSize(kNotesWidth, kNotesHeight));
  notesDlg_ = dlg;
  std::weak_ptr<int> life = life_;
  QPointer<window::Dialog> self(dlg);
  dlg->SetOnClosed([this, life, self] {
    // Acts only if this dialog is still the current one. When forgetNotesDialog() has closed it,
    // the member is already cleared and the store is not told.
    if (life.expired() || self.isNull() || notesDlg_ != self) return;
    notesDlg_ = nullptr;
    // The list lay over a tab, so the store returns to the screen of that tab.
    if (!closed_ && cur_ == routeTabs) m_.SetScreen(kTabs[tab_].screen);
  });
  dlg->Show();
  m_.SetScreen(model::ScreenNotifications);
  // Marks the loaded notifications as seen and hides the badge at once instead of at the next
  // snapshot.
  renderTopBar();
}

void Shell::forgetNotesDialog() {
  window::Dialog* d = notesDlg_.data();
  if (d == nullptr) return;
  // Cleared before Hide(), so the closed handler no longer recognises the dialog and does not
  // report a tab's screen while the shell is leaving the tabs or closing.
  notesDlg_ = nullptr;
  d->Hide();
}

void Shell::Close() {
  if (closed_) return;
  // Set before anything is taken down, so callbacks triggered by the steps below return early. It
  // also makes a second call, such as the destructor's, do nothing.
  closed_ = true;
  if (unsub_) {
    // Moved out before the call, so the member is already empty while the store's function runs.
    auto unsub = std::move(unsub_);
    unsub_ = nullptr;
    unsub();
  }
  hideOverlay();
  if (win_) {
    for (window::ShortcutId id : shortcuts_) win_->RemoveShortcut(id);
  }
  shortcuts_.clear();
  // Kept in a local, because forgetNotesDialog() clears the member and the list still has to be
  // taken out of this dialog.
  window::Dialog* d = notesDlg_.data();
  forgetNotesDialog();
  // Take the list back from the dialog at once, so that it goes with its screen.
  if (d != nullptr && notes_ && notes_->Content() != nullptr && d->isAncestorOf(notes_->Content())) {
    notes_->Content()->hide();
    notes_->Content()->setParent(nullptr);
  }
  // The screens are checked for null because they are made in init(), not in the constructor.
  if (vpn_) vpn_->Close();
  if (profile_) profile_->Close();
  if (content_) content_->Close();
  if (settings_) settings_->Close();
  if (onb_) onb_->Close();
  if (notes_) notes_->Close();
}

// ---- construction ----

std::unique_ptr<Shell> NewShell(ShellModel& m, ShellDeps deps) {
  std::unique_ptr<Shell> s(new Shell(m, std::move(deps), nullptr));
  s->init();
  return s;
}

std::unique_ptr<Shell> NewShell(std::shared_ptr<model::Store> store, ShellDeps deps) {
  auto owned = std::make_unique<StoreModel>(std::move(store));
  // Taken before owned is moved away. The adapter itself stays where it is, so the reference
  // remains valid for as long as the shell owns it.
  ShellModel& m = *owned;
  std::unique_ptr<Shell> s(new Shell(m, std::move(deps), std::move(owned)));
  s->init();
  return s;
}

std::unique_ptr<Shell> NewShell(model::Store& store, ShellDeps deps) {
  // Works only for a store that a shared_ptr already owns; for any other, shared_from_this throws
  // std::bad_weak_ptr. The shell then shares the ownership.
  return NewShell(store.shared_from_this(), std::move(deps));
}

}  // namespace tessolink::gui::shell
