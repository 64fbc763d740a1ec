#include "gui/profile/profile.h"

#include <QApplication>
#include <QFrame>
#include <QGridLayout>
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
#include "gui/widgets/avatar.h"
#include "gui/widgets/card.h"
#include "gui/widgets/pill.h"
#include "gui/window/window.h"

namespace tessolink::gui::profile {

using screens::paddedColumn;
using screens::plainLabel;
using screens::separator;
using screens::setTextColor;
using screens::setTextIfDiffers;

namespace {

constexpr int kCap = 200;
constexpr char kDash[] = "—";
// The device dialog's wanted size; the window fits it to itself (within its margins) whenever its
// size changes.
constexpr int kDialogWidth = 420;
constexpr int kDialogHeight = 560;

QString q(const std::string& s) { return QString::fromStdString(s); }

// High importance: the primary colour with white text; medium: the plain button. The property
// "importance" ("high" or "medium") tells tests and the next render which one a button has.
void setImportance(QPushButton* b, bool high) {
  // A new button has no such property, reads as an empty string and so matches neither name: the
  // first call always styles it, and later calls with the same choice return early.
  const char* want = high ? "high" : "medium";
  if (b->property("importance").toString() == QLatin1String(want)) return;
  b->setProperty("importance", want);
  // Starts from the application's palette rather than the button's own, so that going from high to
  // medium drops the primary colours without having to undo them.
  QPalette p = QApplication::palette(b);
  if (high) {
    p.setColor(QPalette::Button, theme::ColorPrimary);
    p.setColor(QPalette::ButtonText, theme::ColorSurface);
  }
  b->setPalette(p);
}

// Callers sanitize first and ask for the dash last, so text of which Sanitize leaves nothing also
// shows as a dash instead of a blank line.
std::string orDash(std::string s) { return s.empty() ? std::string(kDash) : s; }

// A title in the helper-text size, muted, above its value label.
QWidget* fieldRow(const QString& title, QLabel* value) {
  auto* w = new QWidget;
  auto* box = new QVBoxLayout(w);
  box->setContentsMargins(0, 0, 0, 0);
  box->setSpacing(0);
  auto* t = plainLabel(title);
  t->setFont(theme::Font(theme::SizeHelperText));
  setTextColor(t, theme::ColorMuted);
  box->addWidget(t);
  box->addWidget(value);
  return w;
}

// Prefers deviceName and falls back to name when the first is empty after sanitizing; with both
// empty the result is the dash.
std::string deviceName(const proto::ProfileDevice& d) {
  std::string n = model::Sanitize(d.deviceName, kCap);
  if (n.empty()) n = model::Sanitize(d.name, kCap);
  return orDash(std::move(n));
}

// Joins the system and the type, leaving out the separator when one is missing: "Linux" and
// "Laptop" give "Linux · Laptop", "Linux" alone stays "Linux", and two empty parts give the dash.
// The joined text is sanitized once more so that kCap applies to the whole line and not just to
// each half.
std::string deviceSub(const proto::ProfileDevice& d) {
  const std::string os = model::Sanitize(d.os, kCap);
  const std::string type = model::Sanitize(d.deviceType, kCap);
  std::string joined = os;
  if (!type.empty()) joined = joined.empty() ? type : joined + " · " + type;
  return orDash(model::Sanitize(joined, kCap));
}

}  // namespace

std::string shortDateTime(std::string_view text) {
  const QString t = QString::fromUtf8(text.data(), qsizetype(text.size())).trimmed();
  const std::optional<QDateTime> at = screens::parseTime(t);
  if (!at) return std::string(text);
  const QTime tm = at->time();
  return fmt::format("{}, {:02d}:{:02d}", screens::dayMonthYear(at->date()), tm.hour(), tm.minute());
}

Option ProfileWindow(window::Window* w) {
  return [w](Profile& p) { p.w_ = w; };
}

Profile::Profile(ProfileModel& m) : m_(m) {}

// Close comes first because it still reaches the buttons under root_, which may be gone after
// deleteUnadopted.
Profile::~Profile() {
  Close();
  screens::deleteUnadopted(root_);
}

// The order matters: options are applied before anything is built, render needs the widgets that
// build makes and the snapshot taken after it, and the subscription starts last so that apply
// finds a complete page. Empty options are skipped.
std::unique_ptr<Profile> NewProfile(ProfileModel& m, std::vector<Option> opts) {
  std::unique_ptr<Profile> p(new Profile(m));
  for (auto& opt : opts) {
    if (opt) opt(*p);
  }
  p->build();
  p->snap_ = m.Snapshot();
  p->render();
  p->sub_.Start(m, p.get(), &Profile::apply);
  return p;
}

QWidget* Profile::Content() const { return root_; }

// Can be called repeatedly; the destructor calls it again after an explicit Close. closed_ is set
// before the dialog is hidden, so anything that hiding it triggers already finds the page closed.
void Profile::Close() {
  if (closed_) return;
  closed_ = true;
  hideDialog();
  if (root_) {  // the widgets may have gone with a window that was destroyed first
    screens::setEnabled(refreshBtn_, false);
    screens::setEnabled(retryBtn_, false);
  }
  sub_.End();
}

// Runs once and only creates the widgets, top to bottom; which cards show is left to render. The
// connections name this as their context, so Qt drops them with the Profile even where a window
// keeps the buttons alive.
void Profile::build() {
  const screens::ScrollColumn sc = screens::scrollRoot("profileRoot", QMargins(16, 24, 16, 24));
  root_ = sc.root;
  column_ = sc.column;
  QVBoxLayout* col = sc.columnBox;

  auto* title = plainLabel(kTextTitle);
  title->setFont(theme::Font(theme::SizeHeadingText, true));
  col->addWidget(title);

  // The header card: avatar, name, refresh.
  auto* head = new QWidget;
  auto* headBox = new QHBoxLayout(head);
  headBox->setContentsMargins(0, 0, 0, 0);
  headBox->setSpacing(theme::SizePadding);
  avatar_ = new widgets::Avatar;
  avatar_->setFixedSize(40, 40);
  username_ = new screens::ElidedLabel;
  username_->setObjectName("username");
  username_->setFont(theme::Font(theme::SizeText, true));
  refreshBtn_ = new QPushButton;
  refreshBtn_->setObjectName("refresh");
  refreshBtn_->setIcon(QApplication::style()->standardIcon(QStyle::SP_BrowserReload));
  refreshBtn_->setFlat(true);
  refreshBtn_->setToolTip("Refresh");
  connect(refreshBtn_, &QPushButton::clicked, this, [this] { refresh(); });
  headBox->addWidget(avatar_, 0, Qt::AlignVCenter);
  headBox->addWidget(username_, 1, Qt::AlignVCenter);
  headBox->addWidget(refreshBtn_, 0, Qt::AlignVCenter);
  col->addWidget(new widgets::Card({head}));

  // The segments.
  auto* seg = new QWidget;
  auto* grid = new QGridLayout(seg);
  grid->setContentsMargins(0, 0, 0, 0);
  grid->setHorizontalSpacing(theme::SizePadding);
  grid->setVerticalSpacing(theme::SizePadding);
  userTabBtn_ = new QPushButton(kTextUserData);
  userTabBtn_->setObjectName("userTab");
  devTabBtn_ = new QPushButton(kTextDevices);
  devTabBtn_->setObjectName("devTab");
  connect(userTabBtn_, &QPushButton::clicked, this, [this] { selectSegment(false); });
  connect(devTabBtn_, &QPushButton::clicked, this, [this] { selectSegment(true); });
  grid->addWidget(userTabBtn_, 0, 0);
  grid->addWidget(devTabBtn_, 0, 1);
  col->addWidget(seg);

  errLabel_ = screens::messageLabel();
  errLabel_->setObjectName("errLabel");
  setTextColor(errLabel_, theme::ColorError);
  col->addWidget(errLabel_);

  auto* loadingText = plainLabel(kTextLoading);
  loadingText->setWordWrap(true);
  setTextColor(loadingText, theme::ColorMuted);
  retryBtn_ = new QPushButton(kTextRetry);
  retryBtn_->setObjectName("retry");
  setImportance(retryBtn_, true);
  connect(retryBtn_, &QPushButton::clicked, this, [this] { refresh(); });
  loading_ = new widgets::Card({loadingText, retryBtn_});
  loading_->setObjectName("loading");
  col->addWidget(loading_);

  userCard_ = new widgets::Card;
  userCard_->setObjectName("userCard");
  // The order must match the fields array in render, which fills values_ by the same index:
  // values_[1], named "value1", is the email.
  const std::array<const char*, 4> titles = {"Name", "Email", "Contact Number", "Assigned Group"};
  for (size_t i = 0; i < titles.size(); ++i) {
    if (i > 0) userCard_->AddWidget(separator());
    values_[i] = new screens::WrapAnywhereLabel(kDash);
    values_[i]->setObjectName(QString("value%1").arg(i));
    userCard_->AddWidget(fieldRow(titles[i], values_[i]));
  }
  col->addWidget(userCard_);

  devList_ = new QWidget;
  devList_->setObjectName("devList");
  devBox_ = paddedColumn(devList_);
  noDevices_ = plainLabel(kTextNoDevices);
  noDevices_->setObjectName("noDevices");
  noDevices_->setWordWrap(true);
  setTextColor(noDevices_, theme::ColorMuted);
  noDevices_->hide();
  devCard_ = new widgets::Card({devList_, noDevices_});
  devCard_->setObjectName("devCard");
  col->addWidget(devCard_);
}

void Profile::apply(model::Snapshot s) {
  if (closed_ || !root_) return;
  ++applied_;
  snap_ = std::move(s);
  if (attempt_.Follow(snap_)) setError(snap_.LastError);
  if (snap_.Phase != model::PhaseSignedIn) hideDialog();
  render();
}

// Brings every widget in line with snap_, devices_ and closed_. It runs on each snapshot and each
// change of segment, so it compares before it writes and asks for a new layout only when dirty_
// was set.
void Profile::render() {
  const auto& prof = snap_.Profile;
  std::string name;
  if (prof) name = model::Sanitize(prof->username, kCap);
  // Without a profile, or with a user name that sanitizes to nothing, the session's name heads the
  // page.
  if (name.empty()) name = model::Sanitize(snap_.Session.username, kCap);
  const QString qname = q(name);
  // Until the first snapshot is applied the letter is set regardless: an empty name equals the
  // initial avatarName_ and would otherwise never reach the avatar.
  if (applied_ == 0 || qname != avatarName_) {
    avatarName_ = qname;
    avatar_->SetLetter(qname);
  }
  setTextIfDiffers(username_, qname);

  const bool idle = snap_.Busy.empty() && !closed_;
  screens::setEnabled(refreshBtn_, idle);
  screens::setEnabled(retryBtn_, idle);

  setImportance(userTabBtn_, !devices_);
  setImportance(devTabBtn_, devices_);

  const bool has = prof.has_value();
  auto vis = [this](QWidget* w, bool v) {
    // isHidden tells whether the widget itself was hidden, whatever its parents do, so the test
    // also works before the page is on screen. Hidden and wanted, or shown and unwanted, both
    // count as a change.
    if (w->isHidden() == v) dirty_ = true;
    screens::toggle(w, v);
  };
  vis(loading_, !has);
  // Retry goes away only when the model is unreachable and gives a reason; unreachable without a
  // reason still offers it.
  vis(retryBtn_, !(!snap_.Reachable && !snap_.Reason.empty()));
  vis(userCard_, has && !devices_);
  vis(devCard_, has && devices_);

  if (has) {
    const std::array<const std::string*, 4> fields = {&prof->username, &prof->email, &prof->contactNumber,
                                                      &prof->groupName};
    for (size_t i = 0; i < fields.size(); ++i) {
      setTextIfDiffers(values_[i], q(orDash(model::Sanitize(*fields[i], kCap))));
    }
    // Static, so that the reference handed to setDevices has something to bind to when the profile
    // carries no device list; that case is treated as an empty list.
    static const std::vector<proto::ProfileDevice> kNone;
    setDevices(prof->devices ? *prof->devices : kNone);
  }
  refreshDirty();
}

// Gathers the layout changes noted in dirty_ into a single pass. The flag is cleared first, and
// nothing happens when only texts changed.
void Profile::refreshDirty() {
  if (!dirty_) return;
  dirty_ = false;
  column_->updateGeometry();
  column_->update();
  root_->update();
}

// Updates existing rows in place and creates more only when the list outgrows them. Rows are never
// deleted here: going from three devices to two leaves rows 0 and 1 with one separator between
// them, and row 2 hidden for later use.
void Profile::setDevices(const std::vector<proto::ProfileDevice>& devices) {
  for (size_t i = 0; i < devices.size(); ++i) {
    if (i >= devRows_.size()) devRows_.push_back(newDeviceRow(i));
    DeviceRow& r = devRows_[i];
    const auto& d = devices[i];
    setTextIfDiffers(r.name, q(deviceName(d)));
    setTextIfDiffers(r.sub, q(deviceSub(d)));
    if (r.pill->isHidden() == d.isActive) {
      screens::toggle(r.pill, d.isActive);
      r.row->update();
    }
  }
  // Only a change in the count alters the layout; the same number of devices with other contents
  // was dealt with by the loop above.
  if (devices.size() != devShown_) {
    // Rows stay with the list; only the first devices.size() are laid out, with separators between.
    while (QLayoutItem* item = devBox_->takeAt(0)) {
      QWidget* w = item->widget();
      // takeAt hands over the layout item but not its widget. Separators are made anew below and
      // so are deleted, while rows must survive because devRows_ still points to them.
      if (w && w->objectName() == QLatin1String("separator")) delete w;
      delete item;
    }
    for (size_t i = 0; i < devRows_.size(); ++i) {
      QWidget* row = devRows_[i].row;
      if (i < devices.size()) {
        if (i > 0) devBox_->addWidget(separator());
        devBox_->addWidget(row);
        screens::toggle(row, true);
      } else {
        screens::toggle(row, false);
      }
    }
    devShown_ = devices.size();
    devList_->updateGeometry();
    dirty_ = true;
  }
  if (devList_->isHidden() == !devices.empty()) dirty_ = true;
  screens::toggle(devList_, !devices.empty());
  screens::toggle(noDevices_, devices.empty());
}

// Builds row i, hidden and without texts; setDevices fills it in and lays it out.
Profile::DeviceRow Profile::newDeviceRow(size_t i) {
  DeviceRow r;
  auto* content = new QWidget;
  auto* box = new QHBoxLayout(content);
  box->setContentsMargins(0, 0, 0, 0);
  box->setSpacing(theme::SizePadding);

  auto* texts = new QVBoxLayout;
  texts->setContentsMargins(0, 0, 0, 0);
  texts->setSpacing(0);
  r.name = new screens::ElidedLabel;
  r.name->setObjectName("name");
  r.name->setFont(theme::Font(theme::SizeText, true));
  r.sub = new screens::ElidedLabel;
  r.sub->setObjectName("sub");
  setTextColor(r.sub, theme::ColorMuted);
  texts->addWidget(r.name);
  texts->addWidget(r.sub);
  box->addLayout(texts, 1);

  auto* right = new QHBoxLayout;
  right->setContentsMargins(0, 0, 0, 0);
  right->setSpacing(theme::SizePadding);
  r.pill = new widgets::Pill(kTextActive, widgets::PillSuccess);
  r.pill->setObjectName("pill");
  r.pill->hide();
  auto* chevron = new QLabel;
  chevron->setFixedSize(20, 20);
  chevron->setPixmap(theme::IconPixmap(theme::IconChevronRight, QSize(20, 20)));
  right->addWidget(r.pill, 0, Qt::AlignVCenter);
  right->addWidget(chevron, 0, Qt::AlignVCenter);
  box->addLayout(right);

  // The click keeps the index, not the device, so a reused row opens whatever the latest snapshot
  // holds at that place.
  r.row = screens::newListRow(content, [this, i] { openDevice(i); });
  r.row->setObjectName("deviceRow");
  // Parented at once, so that devList_ owns the row even while it is in no layout.
  r.row->setParent(devList_);
  r.row->hide();
  return r;
}

void Profile::refresh() {
  if (closed_ || !snap_.Busy.empty() || attempt_.Pending()) return;
  attempt_.Begin(kAttemptProfile);
  setError({});
  m_.RefreshProfile();
}

// Empty text hides the label. It flushes dirty_ itself because refresh calls it without a render
// to follow.
void Profile::setError(const std::string& text) {
  const QString t = q(model::Sanitize(text, kCap));
  setTextIfDiffers(errLabel_, t);
  if (errLabel_->isHidden() == !t.isEmpty()) dirty_ = true;
  screens::toggle(errLabel_, !t.isEmpty());
  refreshDirty();
}

// Switches between user data and devices, then scrolls to the top so that the new card is seen
// from its start.
void Profile::selectSegment(bool devices) {
  if (closed_ || devices == devices_) return;
  devices_ = devices;
  render();
  QScrollBar* bar = root_->verticalScrollBar();
  if (bar->value() != bar->minimum()) bar->setValue(bar->minimum());
}

// The window given through ProfileWindow wins; otherwise the parents of root_ are searched. The
// result is null while the page sits in no Window, and openDevice then does nothing.
window::Window* Profile::window() const {
  if (w_) return w_;
  for (QWidget* p = root_ ? root_->parentWidget() : nullptr; p; p = p->parentWidget()) {
    if (auto* w = qobject_cast<window::Window*>(p)) return w;
  }
  return nullptr;
}

void Profile::hideDialog() {
  if (!dlg_) return;
  // dlg_ is cleared before Hide, so the dialog's closed callback finds nothing left to clear and a
  // nested call returns at once.
  QPointer<window::Dialog> d = dlg_;
  dlg_ = nullptr;
  d->Hide();
}

void Profile::openDevice(size_t i) {
  if (closed_ || !snap_.Profile) return;
  const auto& devs = snap_.Profile->devices;
  if (!devs || i >= devs->size()) return;
  window::Window* w = window();
  if (!w) return;
  const proto::ProfileDevice d = (*devs)[i];
  hideDialog();

  auto value = [](const std::string& raw) { return orDash(model::Sanitize(raw, kCap)); };
  const std::array<std::pair<const char*, std::string>, 9> rows = {{
      {"Name", deviceName(d)},
      {"Model", value(d.deviceModel)},
      {"Type", value(d.deviceType)},
      {"OS", value(d.os)},
      {"IP", value(d.deviceIp)},
      {"Internal IP", value(d.internalIp)},
      {"Active", d.isActive ? "Yes" : "No"},
      {"Enrollment Time", value(shortDateTime(d.createdAt))},
      {"Enrollment Type", value(d.enrollmentType)},
  }};
  auto* inner = new QWidget;
  auto* box = paddedColumn(inner);
  for (size_t k = 0; k < rows.size(); ++k) {
    if (k > 0) box->addWidget(separator());
    auto* v = new screens::WrapAnywhereLabel(q(rows[k].second));
    v->setObjectName(QString("field%1").arg(k));
    box->addWidget(fieldRow(rows[k].first, v));
  }
  box->addStretch(1);
  auto* scroll = new QScrollArea;
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setWidget(inner);
  // The rows lie on the dialog's own card, not on a panel of the window's colour.
  scroll->viewport()->setAutoFillBackground(false);
  inner->setAutoFillBackground(false);

  window::Dialog* dlg = w->NewDialog(kTextDialogTitle, scroll, kTextDialogClose);
  dlg_ = dlg;
  dlg->SetOnClosed([this, self = QPointer<Profile>(this), dp = QPointer<window::Dialog>(dlg)] {
    if (self && dlg_ == dp) dlg_ = nullptr;
  });
  dlg->Resize(QSize(kDialogWidth, kDialogHeight));
  dlg->Show();
}

}  // namespace tessolink::gui::profile
