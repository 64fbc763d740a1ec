/*
 * Draws the VPN tab and turns its taps into calls on the store behind VPNModel. NewVPN builds the
 * widgets and renders the first snapshot before it subscribes; later ones enter through apply,
 * which replaces snap_, notes a changed connection kind, renders, and may start a public-IP
 * lookup. A lookup runs on its own thread and comes back through post_ to lookupDone, where
 * lookupGen_ and epoch_ sort out answers that no longer count. The other state has no lock, so the
 * methods belong on the UI thread. Callbacks hold a weak copy of life_ to learn whether the screen
 * still exists, and Close ends the subscription and joins the lookup threads.
 */
#include "gui/vpn/vpn.h"

#include <QCoreApplication>
#include <QEvent>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>
#include <cmath>
#include <exception>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "base/error.h"
#include "gui/model/friendly.h"
#include "gui/model/store.h"
#include "gui/screens/screens.h"
#include "gui/theme/theme.h"
#include "gui/widgets/card.h"
#include "gui/widgets/connect_button.h"
#include "gui/widgets/pill.h"
#include "gui/widgets/tap.h"
#include "gui/widgets/usage_bars.h"
#include "gui/window/window.h"

namespace tessolink::gui::vpn {

namespace {

using namespace std::chrono_literals;

constexpr int kPad = theme::SizePadding;
// The base look's sub-heading size; the program's theme sets none of its own.
constexpr int kSubHeadingText = 18;

// Spacing of the public-IP lookups and the time one may take.
constexpr auto kLookupSpacing = 30s;
// Used after the connection kind changed or the lookup was switched on. The shorter gap brings the
// new address soon, while a connection that flips back and forth still starts at most one lookup
// in 2 s.
constexpr auto kForcedLookupSpacing = 2s;
constexpr auto kLookupTimeout = 5s;

// Replaces the label from model::StatusLabel while the tunnel's owner is "other".
constexpr char kPillInUse[] = "VPN:In use by another user";
// Goes out as the copy button's accessible name; the picture itself is drawn by copyIcon.
constexpr char kCopyIcon[] = "contentCopy";

// The dialogs' wanted sizes; the window fits them to itself (within its margins) whenever its size
// changes. A height of 0: the dialog's own minimum height.
constexpr int kPeerDetailsWidth = 480;
constexpr int kPeerDetailsHeight = 440;
constexpr int kPrivacyWidth = 400;

// Label colours, as the screens name them.
enum Importance : int { ImportanceMedium, ImportanceLow, ImportanceSuccess, ImportanceWarning, ImportanceDanger };

// Takes an int so that a plain variable can be passed in. ImportanceMedium has no case of its own
// and gets the foreground colour through default, as would a value outside the enum.
QColor importanceColour(int imp) {
  switch (imp) {
    case ImportanceLow:
      return theme::ColorMuted;
    case ImportanceSuccess:
      return theme::ColorSuccess;
    case ImportanceWarning:
      return theme::ColorWarning;
    case ImportanceDanger:
      return theme::ColorError;
    default:
      return theme::ColorForeground;
  }
}

// Changes the text role in a copy of the label's own palette, so its other colours stay as they
// were.
void setImportance(QLabel* l, int imp) {
  QPalette p = l->palette();
  p.setColor(QPalette::WindowText, importanceColour(imp));
  l->setPalette(p);
}

// A plain-text label: text from outside must never be read as rich text.
template <typename L = QLabel>
L* plainLabel(const QString& text = {}, bool bold = false, int size = theme::SizeText) {
  // The label has no parent yet. A caller has to put it into a layout or a card, which then owns
  // it.
  auto* l = new L(text);
  l->setTextFormat(Qt::PlainText);
  l->setFont(theme::Font(size, bold));
  return l;
}

QLabel* wrapLabel(const QString& text = {}) {
  auto* l = plainLabel(text);
  l->setWordWrap(true);
  return l;
}

QWidget* separator() {
  auto* f = new QFrame;
  f->setFrameShape(QFrame::HLine);
  f->setFrameShadow(QFrame::Plain);
  f->setFixedHeight(1);
  QPalette p = f->palette();
  // A plain HLine frame is painted in the WindowText colour, so the line takes its colour from
  // this role.
  p.setColor(QPalette::WindowText, theme::ColorSeparator);
  f->setPalette(p);
  return f;
}

// The toolkit's copy icon: two overlapping sheets.
QIcon copyIcon() {
  QPixmap pm(20, 20);
  // A new pixmap has undefined contents; without this fill, leftovers would show around the
  // sheets.
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(theme::ColorForeground, 1.6));
  p.setBrush(Qt::NoBrush);
  p.drawRoundedRect(QRectF(3.5, 2.5, 10, 12), 1.5, 1.5);
  // The front sheet is filled, not just outlined, so that it covers the lines of the back sheet
  // where the two overlap.
  p.setBrush(theme::ColorSurface);
  p.drawRoundedRect(QRectF(7.5, 6.5, 10, 12), 1.5, 1.5);
  return QIcon(pm);
}

QString qs(const std::string& s) { return QString::fromStdString(s); }

// Compares field by field and in order. An absent list and a present but empty one count as
// different.
bool usageDiffers(const std::optional<std::vector<proto::Daily>>& a,
                  const std::optional<std::vector<proto::Daily>>& b) {
  if (a.has_value() != b.has_value()) return true;
  // The line above returned if just one side had a value, so here both are absent, which means
  // equal.
  if (!a) return false;
  if (a->size() != b->size()) return true;
  for (size_t i = 0; i < a->size(); i++) {
    const auto& x = (*a)[i];
    const auto& y = (*b)[i];
    if (x.day != y.day || x.percentOfBusiest != y.percentOfBusiest || x.percentOfDay != y.percentOfDay) return true;
  }
  return false;
}

// now − then without going through nanoseconds since the epoch (the zero time lies too far back).
std::chrono::nanoseconds between(const base::Time& then, const base::Time& now) {
  // The nanosecond part may come out negative and then takes away from the seconds: from 10 s +
  // 900,000,000 ns to 12 s + 100,000,000 ns gives 2 s − 0.8 s = 1.2 s. The nanoseconds are widened
  // to 64 bits before the subtraction.
  return std::chrono::seconds(now.sec - then.sec) + std::chrono::nanoseconds(int64_t{now.nsec} - then.nsec);
}

// The default post: a queued event to an object of the UI thread, which runs the function there.
// Pending events die with the object, so nothing runs once the screen is gone.
class postEvent final : public QEvent {
 public:
  explicit postEvent(std::function<void()> fn) : QEvent(type()), fn_(std::move(fn)) {}
  // Registers one event number on first use and keeps it; initialisation of a local static is
  // thread-safe, so a lookup thread may be the first to get here. It hides QEvent::type(), but
  // poster asks through a QEvent pointer and so reads the number of the event at hand.
  static QEvent::Type type() {
    static const auto t = static_cast<QEvent::Type>(QEvent::registerEventType());
    return t;
  }
  void run() {
    if (fn_) fn_();
  }

 private:
  std::function<void()> fn_;
};

class poster final : public QObject {
 public:
  bool event(QEvent* e) override {
    if (e->type() == postEvent::type()) {
      // The cast relies on the registered number being given to postEvent objects alone. Qt
      // deletes the event after delivery, so nothing is freed here.
      static_cast<postEvent*>(e)->run();
      return true;
    }
    return QObject::event(e);
  }
};

}  // namespace

std::string humanBytes(int64_t count) {
  if (count < 1024) return fmt::format("{} B", count < 0 ? 0 : count);
  static constexpr const char* units[] = {"KB", "MB", "GB"};
  double v = static_cast<double>(count) / 1024.0;
  size_t u = 0;
  // The limit is 1023.95 and not 1024 because one decimal is printed: 1,048,525 bytes are
  // 1023.9502 KB, which would round to "1024.0 KB", so they become "1.0 MB". The test on u stops
  // at GB, whose number may then grow past 1024.
  while (u < 2 && v >= 1023.95) {
    v /= 1024.0;
    u++;
  }
  return fmt::format("{:.1f} {}", v, units[u]);
}

std::string humanBytes(uint64_t count) {
  // A plain cast of a count above the signed range would turn negative and show as "0 B"; the cap
  // shows the largest signed value instead.
  constexpr auto top = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  return humanBytes(static_cast<int64_t>(count > top ? top : count));
}

std::string formatElapsed(std::chrono::nanoseconds d) {
  int64_t s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  if (s < 0) s = 0;
  // Hours are not reduced to days: 360,123 s give 100 hours, 6002 % 60 = 2 minutes and 3 seconds,
  // so "100:02:03". The cast above drops fractions of a second.
  return fmt::format("{:02d}:{:02d}:{:02d}", s / 3600, (s / 60) % 60, s % 60);
}

// Cuts the scheme, then the path, query and fragment, then any user part. The path must go before
// the search for '@', or an '@' inside the path would be taken for the end of a user part. A port
// stays in the result.
std::string lookupHost() {
  std::string_view u = iplookup::kDefaultURL;
  if (auto p = u.find("://"); p != std::string_view::npos) u.remove_prefix(p + 3);
  if (auto p = u.find_first_of("/?#"); p != std::string_view::npos) u = u.substr(0, p);
  if (auto p = u.rfind('@'); p != std::string_view::npos) u.remove_prefix(p + 1);
  return std::string(u);
}

// With this set, render leaves the screen's own unreachable card hidden and keeps the disabled
// button in view, so the host has to show the reason itself.
VPNOption HostedInShell() {
  return [](VPN& v) { v.hosted_ = true; };
}

// An empty function is ignored, so the default post made in the constructor stays in force.
VPNOption WithPost(PostFunc post) {
  return [post = std::move(post)](VPN& v) {
    if (post) v.post_ = post;
  };
}

VPNOption WithShowPublicIP(bool show) {
  return [show](VPN& v) { v.lookupOff_ = !show; };
}

// The notice appears only when both pointers are set. The window alone is enough for the peer
// details dialog, and without it a tap on the gateways card opens nothing.
VPNOption WithPrivacyNotice(window::Window* window, appconfig::PrivacyMemory* memory) {
  return [window, memory](VPN& v) {
    v.privacyWin_ = window;
    v.privacyMem_ = memory;
  };
}

// The order matters: options are applied before build and the first render, so these already see
// the switches, and the subscription comes last, when there are widgets for apply to write to.
std::unique_ptr<VPN> NewVPN(VPNModel& m, iplookup::Func lookup, ClockFunc clock, std::vector<VPNOption> opts) {
  std::unique_ptr<VPN> v(new VPN(m, std::move(lookup), std::move(clock)));
  for (auto& o : opts) {
    if (o) o(*v);
  }
  v->build();
  v->snap_ = m.Snapshot();
  v->render();
  // This first call just records the starting kind. Without it the first pushed snapshot would be
  // taken as the starting point, and a change it brought would go unnoticed.
  v->trackKind();
  std::weak_ptr<int> life = v->life_;
  VPN* self = v.get();
  v->unsub_ = m.Subscribe([self, life](model::Snapshot s) {
    // Holding the token shows that the screen exists but does not keep it alive, so the store has
    // to deliver on the thread that destroys the screen.
    if (auto l = life.lock()) self->apply(std::move(s));
  });
  return v;
}

VPN::VPN(VPNModel& m, iplookup::Func lookup, ClockFunc clock)
    : m_(m), lookupFn_(std::move(lookup)), clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return base::Now(); };
  // Qt runs posted events in the thread the receiver belongs to, which is the one that creates it
  // here. NewVPN must therefore be called on the UI thread. The receiver also has to exist before
  // post_ captures its address.
  poster_ = std::make_unique<poster>();
  // postEvent is thread-safe, and the receiver outlives every lookup thread (Close joins them
  // before the receiver goes).
  post_ = [target = poster_.get()](std::function<void()> fn) {
    // Qt's event queue takes over the new event and deletes it, delivered or not.
    QCoreApplication::postEvent(target, new postEvent(std::move(fn)));
  };
}

VPN::~VPN() {
  // Runs while the members are still whole, because joined threads and the unsubscribe call still
  // use them. After an earlier Close it does nothing.
  Close();
  // From here on, callbacks that outlive the screen, such as an Ok button in a dialog or a queued
  // lookup result, find the token expired and return.
  life_.reset();
  // The tab host normally owns the root; one that was never placed goes with the screen.
  if (root_ && !root_->parent()) delete root_.data();
}

QWidget* VPN::Content() const { return root_.data(); }

// ---- Layout ----

void VPN::build() {
  root_ = new QScrollArea;
  root_->setWidgetResizable(true);
  // With no sideways scrolling, the content has to fit the width, so the longer texts below wrap
  // or use a label class made for it.
  root_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  root_->setFrameShape(QFrame::NoFrame);

  auto* inner = new QWidget;
  auto* padBox = new QVBoxLayout(inner);
  padBox->setContentsMargins(16, 24, 16, 24);
  padBox->setSpacing(0);
  column_ = new QWidget;
  auto* col = new QVBoxLayout(column_);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(kPad);
  // The column keeps its own height at the top when the tab is taller than it.
  padBox->addWidget(column_, 0, Qt::AlignTop);

  // 1. Pill.
  pill_ = new widgets::Pill(qs(std::string(model::kLabelDisconnected)), widgets::PillNeutral);
  pill_->setObjectName(kNamePill);
  col->addWidget(pill_, 0, Qt::AlignHCenter);

  // 2. Title.
  title_ = plainLabel(kTitle, true, kSubHeadingText);
  title_->setAlignment(Qt::AlignHCenter);
  col->addWidget(title_);

  // 3. The connect button.
  buttonBox_ = new QWidget;
  auto* bb = new QHBoxLayout(buttonBox_);
  bb->setContentsMargins(0, 0, 0, 0);
  bb->setSpacing(0);
  button_ = new widgets::ConnectButton;
  button_->setObjectName(kNameButton);
  bb->addWidget(button_, 0, Qt::AlignHCenter);
  col->addWidget(buttonBox_);

  // 4. Another user's tunnel.
  inUse_ = wrapLabel(kInUseText);
  inUse_->setObjectName(kNameInUse);
  inUse_->setAlignment(Qt::AlignHCenter);
  // A widget hidden explicitly stays hidden when its parent is shown, so the sentence does not
  // flash up before render decides. The other hide calls in build serve the same end.
  inUse_->hide();
  col->addWidget(inUse_);

  // 5. The unreachable-service card (only when not hosted in the shell).
  reason_ = wrapLabel();
  reason_->setObjectName(kNameReason);
  tryAgain_ = screens::highButton("Try again");
  tryAgain_->setObjectName(kNameTryAgain);
  {
    std::weak_ptr<int> life = life_;
    VPN* self = this;
    QObject::connect(tryAgain_, &QPushButton::clicked, tryAgain_, [self, life] {
      auto l = life.lock();
      if (!l || self->closed_) return;
      // Goes straight to the store and leaves pending_ alone, so a retry does not turn the connect
      // button to "Please wait".
      self->m_.Refresh();
    });
  }
  unreachCard_ = new widgets::Card({reason_, tryAgain_});
  unreachCard_->setObjectName(kNameUnreachCard);
  unreachCard_->hide();
  col->addWidget(unreachCard_);

  // 6. Failure text.
  failure_ = wrapLabel();
  failure_->setObjectName(kNameFailure);
  failure_->setAlignment(Qt::AlignHCenter);
  setImportance(failure_, ImportanceDanger);
  failure_->hide();
  col->addWidget(failure_);

  // 7. Stale settings.
  prompt_ = wrapLabel(kPromptText);
  prompt_->setObjectName(kNamePrompt);
  prompt_->setAlignment(Qt::AlignHCenter);
  setImportance(prompt_, ImportanceLow);
  prompt_->hide();
  col->addWidget(prompt_);

  // 8. Gateways card.
  gwHead_ = new QWidget;
  gwHead_->setObjectName(kNameGatewaysHead);
  {
    auto* g = new QGridLayout(gwHead_);
    g->setContentsMargins(0, 0, 0, 0);
    g->setHorizontalSpacing(kPad);
    g->setVerticalSpacing(kPad);
    const char* heads[] = {"Name", "Receive", "Transmit"};
    for (int i = 0; i < 3; i++) {
      g->addWidget(plainLabel(heads[i], true), 0, i);
      // All three columns stretch alike, and setRows does the same for its rows. The head and each
      // row are separate grids, so equal stretches are what keeps them lined up.
      g->setColumnStretch(i, 1);
    }
  }
  gwHead_->hide();
  gwTable_ = new QWidget;
  gwTable_->setObjectName(kNameGatewaysTable);
  gwTableBox_ = new QVBoxLayout(gwTable_);
  gwTableBox_->setContentsMargins(0, 0, 0, 0);
  gwTableBox_->setSpacing(kPad);
  gwTable_->hide();
  gwEmpty_ = wrapLabel(kNotConfiguredText);
  gwEmpty_->setObjectName(kNameGatewaysEmpty);
  gwEmpty_->hide();
  gwCard_ = new widgets::Card({gwHead_, gwTable_, gwEmpty_});
  {
    std::weak_ptr<int> life = life_;
    VPN* self = this;
    gwTap_ = new widgets::Tap(gwCard_, [self, life] {
      if (auto l = life.lock()) self->showPeerDetails();
    });
  }
  gwTap_->setObjectName(kNameGatewaysTap);
  gwTap_->hide();
  col->addWidget(gwTap_);

  // 9. Status card.
  statusLine_ = plainLabel("Not Connected", true);
  statusLine_->setObjectName(kNameStatusLine);
  setImportance(statusLine_, ImportanceLow);
  // Remembers the colour just set, so render can compare importances and leave the palette alone
  // when nothing changed.
  statusImportance_ = ImportanceLow;
  gatewayLine_ = plainLabel<screens::ElidedLabel>();
  gatewayLine_->setObjectName(kNameGatewayLine);
  gatewayLine_->hide();
  ipLine_ = plainLabel<screens::ElidedLabel>("Public IP: unknown");
  ipLine_->setObjectName(kNameIPLine);
  countryLine_ = plainLabel<screens::ElidedLabel>("Country: unknown");
  countryLine_->setObjectName(kNameCountryLine);
  lookupNote_ = wrapLabel();
  lookupNote_->setObjectName(kNameLookupNote);
  setImportance(lookupNote_, ImportanceLow);
  col->addWidget(new widgets::Card(
      {plainLabel("Status", true), statusLine_, gatewayLine_, ipLine_, countryLine_, lookupNote_}));

  // 10. Usage card.
  bars_ = new widgets::UsageBars;
  bars_->setObjectName(kNameUsageBars);
  // The header text is worked out by the bars, so they must exist before this label.
  usageHeader_ = plainLabel(bars_->Header());
  usageHeader_->setObjectName(kNameUsageHeader);
  setImportance(usageHeader_, ImportanceLow);
  auto* usageRow = new QWidget;
  {
    auto* h = new QHBoxLayout(usageRow);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(kPad);
    h->addWidget(plainLabel("Usage", true));
    h->addStretch(1);
    h->addWidget(usageHeader_);
  }
  col->addWidget(new widgets::Card({usageRow, bars_}));

  // The scroll area becomes the owner of inner and the column in it, so deleting root_ takes these
  // widgets along.
  root_->setWidget(inner);
}

// ---- Derived conditions ----

bool VPN::usable() const { return snap_.Reachable && snap_.Phase == model::PhaseSignedIn; }
bool VPN::inUse() const { return usable() && snap_.Status.owner == "other"; }
bool VPN::unreachableWithReason() const { return !snap_.Reachable && !snap_.Reason.empty(); }

// render runs on each snapshot, so equal text is left alone. A real change only sets dirty_, and
// refreshIfDirty then lays out once for the whole pass.
void VPN::setText(QLabel* l, const QString& text) {
  if (l->text() == text) return;
  l->setText(text);
  dirty_ = true;
}

void VPN::setVisible(QWidget* w, bool visible) {
  // isHidden gives the widget's own flag. isVisible would also be false while a parent or the
  // whole tab is out of sight, and would report a change where there is none. The two values being
  // unequal means the widget is already as wanted.
  if (w->isHidden() != visible) return;
  screens::toggle(w, visible);
  dirty_ = true;
}

void VPN::refreshIfDirty() {
  if (!dirty_) return;
  dirty_ = false;
  if (!root_) return;
  if (auto* w = root_->widget()) w->updateGeometry();
  root_->update();
}

// ---- Snapshots ----

void VPN::apply(model::Snapshot s) {
  // Also when the tab host has already destroyed the widgets without a Close.
  if (closed_ || !root_) return;
  // A set Busy means the store has an action under way and can speak for itself, so the local mark
  // goes. With Busy empty the mark stays, because such a snapshot may have been made before the
  // store saw the tap. It must be read before s is moved.
  if (!s.Busy.empty()) pending_.clear();
  snap_ = std::move(s);
  // Comes before render because a changed kind resets the address and marks it stale; the other
  // way round, the old address would be drawn once more.
  trackKind();
  render();
  maybeLookup();
}

// The cases are tried in order: not usable, connecting, disconnecting, then the connection kind.
// The flags in a ButtonState stand for Busy, Active and Enabled in that order, and tap is other
// than none exactly when Enabled is true.
void VPN::buttonState(model::Kind kind, widgets::ButtonState& st, tapAction& tap) const {
  st = widgets::ButtonState{"Connect", "", false, false, false};
  tap = tapAction::none;
  if (!usable()) return;
  // The store's own word wins; pending_ fills the gap between a tap and the store's first answer.
  const std::string& action = snap_.Busy.empty() ? pending_ : snap_.Busy;
  if (action == model::kBusyConnect || kind == model::KindConnecting) {
    st = {"Connecting", "Please wait", true, false, false};
    return;
  }
  if (action == model::kBusyDisconnect) {
    st = {"Disconnect", "Please wait", true, true, false};
    return;
  }
  const QString elapsed = qs(formatElapsed(model::Elapsed(clock_(), snap_)));
  const std::string& state = snap_.Status.status.state;
  if (kind == model::KindConnected || kind == model::KindReconnecting) {
    st = {"Disconnect", elapsed, false, true, true};
    tap = tapAction::disconnect;
  } else if (kind == model::KindFailed && state == "STARTED") {
    // The tunnel is up although it counts as failed, so it can still be ended and shows its time,
    // but it is not drawn as active.
    st = {"Disconnect", elapsed, false, false, true};
    tap = tapAction::disconnect;
  } else if (kind == model::KindFailed && state == "FAILED") {
    st = {"Retry", "", false, false, true};
    tap = tapAction::connect;
  } else {
    st = {"Connect", "", false, false, true};
    tap = tapAction::connect;
  }
  // Another action of the store (profile, sign-out, password change) blocks this one.
  if (!action.empty()) {
    // Label and elapsed time stay and just the tap is taken away: during "logout" a connected
    // tunnel still reads "Disconnect" with its time running.
    st.Enabled = false;
    tap = tapAction::none;
  }
}

// Redraws from snap_ and the few flags beside it, so it may run at any time and any number of
// times. The steps are not free to move: the gateways come before the gateway name, and the
// refresh comes last.
void VPN::render() {
  if (!root_) return;
  const auto [kind, label] = model::StatusLabel(snap_);
  const bool use = usable();
  const bool busyUse = inUse();
  const bool unreach = unreachableWithReason();
  const bool own = unreach && !hosted_;

  // 1. Pill.
  QString pillText = qs(label);
  int pillKind = widgets::PillNeutral;
  if (busyUse) {
    pillText = kPillInUse;
    pillKind = widgets::PillWarning;
  } else {
    switch (kind) {
      case model::KindConnecting:
      case model::KindReconnecting:
        pillKind = widgets::PillWarning;
        break;
      case model::KindConnected:
        pillKind = widgets::PillSuccess;
        break;
      case model::KindFailed:
        pillKind = widgets::PillError;
        break;
      default:
        pillKind = widgets::PillNeutral;
    }
  }
  if (pill_->Text() != pillText) {
    pill_->SetText(pillText);
    dirty_ = true;
  }
  if (pill_->Kind() != pillKind) {
    pill_->SetKind(pillKind);
    dirty_ = true;
  }

  // 2. Connect button.
  widgets::ButtonState st;
  tapAction tap = tapAction::none;
  buttonState(kind, st, tap);
  // buttonState does not look at who owns the tunnel and would offer "Disconnect" for another
  // user's. This puts the plain disabled button back.
  if (busyUse || unreach) {
    st = widgets::ButtonState{"Connect", "", false, false, false};
    tap = tapAction::none;
  }
  // Equal states can keep the old handler, since the action follows from label and Enabled:
  // "Connect" and "Retry" connect, "Disconnect" disconnects, and a disabled button has none. While
  // connected, the elapsed text changes the state and sets the handler anew.
  if (!(button_->State() == st)) {
    std::function<void()> fn;
    if (tap != tapAction::none) {
      std::weak_ptr<int> life = life_;
      VPN* self = this;
      const bool isConnect = tap == tapAction::connect;
      fn = [self, life, isConnect] {
        auto l = life.lock();
        if (!l) return;
        if (isConnect) {
          self->connect();
        } else {
          self->disconnect();
        }
      };
    }
    button_->SetState(st, std::move(fn));
    dirty_ = true;
  }

  // 3. Button or the in-use sentence.
  setVisible(buttonBox_, !busyUse && !own);
  setVisible(inUse_, busyUse);

  // 4. Own unreachable card.
  if (own) setText(reason_, qs(snap_.Reason));
  setVisible(unreachCard_, own);

  // 5. Failure text, without repeating the in-use sentence or the unreachable reason.
  std::string fail = snap_.LastError;
  // The error of the last action goes before the failure of the tunnel. With another user's tunnel
  // the second is not asked for, as that failure would not be this user's.
  if (fail.empty() && !busyUse) fail = model::FailureText(snap_);
  if (busyUse && fail == model::kInUseByOtherUserText) fail.clear();
  if (unreach && fail == snap_.Reason) fail.clear();
  // The two comparisons above work on the raw text, so cleaning comes after them. Visibility then
  // follows the cleaned text, and one with nothing left hides the label.
  const std::string shownFail = model::Sanitize(fail, 200);
  setText(failure_, qs(shownFail));
  setVisible(failure_, !shownFail.empty());

  // 6. Stale settings.
  const bool reconf = snap_.LastError == model::kReconfigureNeededText;
  setVisible(prompt_, use && !busyUse && reconf);

  // 7. Gateways.
  renderGateways(use && !busyUse);

  // 8. Status line.
  QString statusText = "Not Connected";
  // A failed connection has no branch below and keeps "Not Connected"; the pill and the failure
  // text tell the rest.
  int imp = ImportanceLow;
  if (busyUse) {
    statusText = "In use by another user";
    imp = ImportanceWarning;
  } else if (kind == model::KindConnected) {
    statusText = "Connected";
    imp = ImportanceSuccess;
  } else if (kind == model::KindReconnecting) {
    statusText = "Reconnecting";
    imp = ImportanceWarning;
  } else if (kind == model::KindConnecting) {
    statusText = "Connecting";
    imp = ImportanceWarning;
  }
  setText(statusLine_, statusText);
  if (statusImportance_ != imp) {
    setImportance(statusLine_, imp);
    statusImportance_ = imp;
    dirty_ = true;
  }

  // 9. First gateway's name.
  QString gw;
  // gwShown_ was set by renderGateways just above. It is 0 for an unusable session, another user's
  // tunnel or the not-configured notice, so the name goes away together with the rows.
  if (gwShown_ > 0 && snap_.Status.gateways && !snap_.Status.gateways->empty()) {
    gw = qs(model::Sanitize(snap_.Status.gateways->front().name, 200));
  }
  setText(gatewayLine_, gw);
  setVisible(gatewayLine_, !gw.isEmpty());

  // 10. Public IP.
  renderLookup();

  // 11. Usage.
  renderUsage();

  // 12.
  refreshIfDirty();
}

void VPN::renderUsage() {
  // usage_ holds the rows last handed to the bars, so they are set again only on a real
  // difference.
  if (!usageDiffers(snap_.Usage, usage_)) return;
  usage_ = snap_.Usage;
  bars_->SetRows(usage_ ? *usage_ : std::vector<proto::Daily>{});
  setText(usageHeader_, bars_->Header());
  dirty_ = true;
}

// ---- Gateways ----

void VPN::renderGateways(bool usableHere) {
  static const std::vector<proto::Gateway> none;
  const auto& gws = snap_.Status.gateways;
  const bool reconf = snap_.LastError == model::kReconfigureNeededText;
  // Two cases lead to the notice: the store asks for a reconfiguration, or the tunnel is started
  // without a gateway. A stopped tunnel with no gateways shows no card at all.
  const bool notConfigured =
      usableHere && (reconf || (snap_.Status.status.state == "STARTED" && (!gws || gws->empty())));
  // Both branches are lvalues of the same const type, so rows refers to the list in snap_ or to
  // the static empty one and nothing is copied.
  const auto& rows = (usableHere && !notConfigured && gws) ? *gws : none;
  setRows(rows, snap_.Status.status.peers);
  setVisible(gwEmpty_, notConfigured);
  const bool any = !rows.empty();
  setVisible(gwHead_, any);
  setVisible(gwTable_, any);
  setVisible(gwTap_, notConfigured || any);
}

void VPN::setRows(const std::vector<proto::Gateway>& gateways, const std::optional<std::vector<proto::Peer>>& peers) {
  // The views point into the caller's lists, so neither may change while this runs.
  std::unordered_map<std::string_view, const proto::Peer*> byKey;
  if (peers) {
    for (const auto& p : *peers) byKey.emplace(p.publicKeyHex, &p);  // the first of a key counts
  }
  // Traffic of one peer is credited to one gateway. If two gateways carry the same key, the first
  // gets the numbers and the second shows zero.
  std::unordered_set<std::string_view> taken;
  for (size_t i = 0; i < gateways.size(); i++) {
    const auto& g = gateways[i];
    // Rows are made on demand and reused by position, so a list that shrinks and grows again makes
    // no new widgets.
    if (i >= gwRows_.size()) {
      gwRow r;
      r.obj = new QWidget;
      auto* grid = new QGridLayout(r.obj);
      grid->setContentsMargins(0, 0, 0, 0);
      grid->setHorizontalSpacing(kPad);
      r.name = plainLabel<screens::ElidedLabel>();
      r.name->setObjectName(kNameRowName);
      r.rx = plainLabel();
      r.rx->setObjectName(kNameRowRx);
      r.tx = plainLabel();
      r.tx->setObjectName(kNameRowTx);
      grid->addWidget(r.name, 0, 0);
      grid->addWidget(r.rx, 0, 1);
      grid->addWidget(r.tx, 0, 2);
      for (int c = 0; c < 3; c++) grid->setColumnStretch(c, 1);
      // A new row is made only when more gateways arrive than before, so the count differs from
      // gwShown_ and the loop at the end shows it.
      r.obj->hide();
      gwTableBox_->addWidget(r.obj);
      gwRows_.push_back(r);
    }
    uint64_t rx = 0, tx = 0;
    if (!g.publicKeyHex.empty() && !taken.contains(g.publicKeyHex)) {
      if (auto it = byKey.find(g.publicKeyHex); it != byKey.end()) {
        rx = it->second->rxBytes;
        tx = it->second->txBytes;
        taken.insert(g.publicKeyHex);
      }
    }
    // Taken after the push_back above, which may move the rows to new memory.
    const gwRow& r = gwRows_[i];
    setText(r.name, qs(model::Sanitize(g.name, 200)));
    setText(r.rx, qs(humanBytes(rx)));
    setText(r.tx, qs(humanBytes(tx)));
  }
  if (gateways.size() != gwShown_) {
    // The table holds exactly the first n rows; the others stay made but out of sight.
    for (size_t i = 0; i < gwRows_.size(); i++) gwRows_[i].obj->setVisible(i < gateways.size());
    gwShown_ = gateways.size();
    gwTable_->updateGeometry();
    dirty_ = true;
  }
}

// Copies the texts out of snap_ when it opens, so snapshots that arrive later do not change an
// open dialog.
void VPN::showPeerDetails() {
  if (closed_ || !privacyWin_ || !root_) return;
  window::Window* win = privacyWin_.data();
  const proto::StatusView& sv = snap_.Status;

  auto* box = new QWidget;
  auto* v = new QVBoxLayout(box);
  v->setContentsMargins(kPad, kPad, kPad, kPad);
  v->setSpacing(kPad);
  QPointer<window::Window> winPtr = win;
  // The lambda refers to locals of this function and is called only within it. The click handler
  // lives longer, so it gets its own copies of the window pointer and the text.
  auto field = [&](const QString& title, const std::string& value) {
    std::string shown = model::Sanitize(value, 200);
    // An empty value shows as kUnknown, and the copy button hands out that same word: it copies
    // what is on show, not the raw field.
    if (shown.empty()) shown = kUnknown;
    const QString text = qs(shown);
    auto* f = new QWidget;
    auto* fv = new QVBoxLayout(f);
    fv->setContentsMargins(0, 0, 0, 0);
    fv->setSpacing(0);
    auto* row = new QWidget;
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(kPad);
    h->addWidget(plainLabel(title, true));
    h->addStretch(1);
    auto* copy = new QToolButton;
    copy->setObjectName(kNameFieldCopy);
    copy->setIcon(copyIcon());
    copy->setAutoRaise(true);
    copy->setToolTip("Copy");
    copy->setAccessibleName(kCopyIcon);
    copy->setCursor(Qt::PointingHandCursor);
    QObject::connect(copy, &QToolButton::clicked, copy, [winPtr, text] {
      if (winPtr) winPtr->CopyToClipboard(text);
    });
    h->addWidget(copy);
    fv->addWidget(row);
    auto* val = plainLabel<screens::WrapAnywhereLabel>(text);
    val->setObjectName(kNameFieldValue);
    fv->addWidget(val);
    v->addWidget(f);
  };

  field("My Public Key", sv.myPublicKey);
  field("Device Ip", sv.deviceIp);
  v->addWidget(separator());
  v->addWidget(plainLabel("Gateways info", true));
  if (sv.gateways) {
    bool first = true;
    for (const auto& g : *sv.gateways) {
      if (!first) v->addWidget(separator());
      first = false;
      auto* name = plainLabel(qs(model::Sanitize(g.name, 200)), true);
      name->setWordWrap(true);  // a long name must not widen the box past the scroll
      v->addWidget(name);
      field("Public Key", g.serverPublicKey);
      field("Ip Address", g.serverUri);
    }
  }
  v->addStretch(1);

  auto* scroll = new QScrollArea;
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidget(box);
  // The dialog's card shows through.
  scroll->viewport()->setAutoFillBackground(false);
  box->setAutoFillBackground(false);
  // Only a minimum height. The width is the card's less its margins (so at least the card's width
  // less 40), and the window fits the card to itself on every resize; a minimum width taken from
  // the window the dialog opened in held the card at that width when the window shrank, its right
  // edge cut off.
  scroll->setMinimumHeight(360);

  window::Dialog* dlg = win->NewDialog(kPeerDetailsTitle, scroll, "Close");
  dlg->Resize(QSize(kPeerDetailsWidth, kPeerDetailsHeight));
  dlg->Show();
}

// ---- Actions ----

void VPN::connect() {
  if (closed_) return;
  // A missing window or memory skips the notice and connects at once. Retry arrives here too, so
  // it meets the same check.
  if (privacyMem_ && privacyWin_ && !privacyMem_->PrivacyNoticeShown()) {
    showPrivacy();
    return;
  }
  run("connect", &VPNModel::Connect);
}

void VPN::disconnect() { run("disconnect", &VPNModel::Disconnect); }

void VPN::run(const char* action, void (VPNModel::*op)()) {
  // One action at a time: a tap is dropped while an earlier one waits for the store or the store
  // is busy with anything.
  if (closed_ || !pending_.empty() || !snap_.Busy.empty()) return;
  // The word has to equal model::kBusyConnect or model::kBusyDisconnect, because buttonState
  // compares it with them.
  pending_ = action;
  render();  // "Please wait" before the store answers
  (m_.*op)();
}

void VPN::showPrivacy() {
  if (closed_ || privacyDlg_ || !privacyWin_) return;
  window::Window* win = privacyWin_.data();

  auto* content = new QWidget;
  auto* v = new QVBoxLayout(content);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(kPad);
  v->addWidget(wrapLabel(kPrivacyText));
  auto* ok = screens::highButton("Ok");
  v->addWidget(ok);

  // The empty last argument leaves out the dismiss button, so Ok is the one button on the card.
  window::Dialog* dlg = win->NewDialog(kPrivacyTitle, content, {});
  privacyDlg_ = dlg;
  std::weak_ptr<int> life = life_;
  VPN* self = this;
  QPointer<window::Dialog> dp = dlg;
  dlg->SetOnClosed([self, life, dp] {
    auto l = life.lock();
    // Clears the pointer only if it still names this dialog, so a late callback cannot wipe out a
    // newer one.
    if (l && self->privacyDlg_ == dp.data()) self->privacyDlg_ = nullptr;
  });
  QObject::connect(ok, &QPushButton::clicked, ok, [self, life, dp] {
    auto l = life.lock();
    if (!l) return;
    if (dp) dp->Hide();
    self->privacyDlg_ = nullptr;
    // A failed save only means the notice comes again next time.
    if (self->privacyMem_) (void)self->privacyMem_->SavePrivacyNoticeShown();
    // Calls run and not connect: after a failed save, connect would find the notice unread and
    // open it again without connecting.
    if (!self->closed_) self->run("connect", &VPNModel::Connect);
  });
  dlg->Resize(QSize(kPrivacyWidth, 0));
  dlg->Show();
}

// ---- Public IP ----

void VPN::OnShown() {
  if (closed_) return;
  shown_ = true;
  // Each showing of the tab wants a fresh address but does not force one, so the 30 s spacing
  // still applies. The render after it matters because a stale address reads differently once the
  // tab is shown.
  want_ = true;
  renderLookup();
  refreshIfDirty();
  maybeLookup();
}

void VPN::OnHidden() {
  if (closed_) return;
  // A running lookup is left to finish, and its answer is stored for the next showing; only the
  // start of new ones depends on shown_.
  shown_ = false;
}

void VPN::SetShowPublicIP(bool show) {
  if (closed_ || show == !lookupOff_) return;
  lookupOff_ = !show;
  ip_ = kUnknown;
  country_ = kUnknown;
  // Makes an answer that is already queued, and so can no longer be cancelled, fail the check in
  // lookupDone.
  epoch_++;
  cancelLookup();
  // With stale_ off, a lookup still held back by the spacing shows the address as unknown and not
  // as being looked up.
  stale_ = false;
  want_ = show;
  forced_ = show;
  renderLookup();
  refreshIfDirty();
  maybeLookup();
}

void VPN::trackKind() {
  // One number holds the whole condition: −2 for an unusable session, −1 for another user's
  // tunnel, otherwise the model's kind. Any move between them, such as connected to reconnecting,
  // makes the known address doubtful.
  int v = -2;
  if (usable()) v = inUse() ? -1 : static_cast<int>(model::StatusLabel(snap_).first);
  if (haveKind_ && v != kind_) {
    want_ = true;
    forced_ = true;
    stale_ = true;
    ip_ = kUnknown;
    country_ = kUnknown;
    epoch_++;
    cancelLookup();
  }
  kind_ = v;
  haveKind_ = true;
}

// Asks the lookup to stop but does not wait for it. The thread stays in tasks_ until it is reaped,
// while the cleared flag lets the next lookup start.
void VPN::cancelLookup() {
  if (lookupCancel_) lookupCancel_();
  lookupCancel_ = nullptr;
  lookupBusy_ = false;
}

void VPN::reapLookups(bool all) {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    // Without all, only threads that have set done are joined. They have nothing left to do, so
    // the UI thread is not held up.
    if (all || it->done->load()) {
      if (it->thread.joinable()) it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

void VPN::maybeLookup() {
  if (closed_ || lookupOff_ || !shown_ || !want_ || lookupBusy_ || !lookupFn_) return;
  if (!usable() || inUse()) return;
  const base::Time now = clock_();
  // A zero time means that no lookup has started yet, and the first one need not wait.
  if (!lookupAt_.IsZero()) {
    const auto spacing = forced_ ? std::chrono::nanoseconds(kForcedLookupSpacing)
                                 : std::chrono::nanoseconds(kLookupSpacing);
    // want stays set: the next snapshot (one a second while the store polls) tries again.
    if (between(lookupAt_, now) < spacing) return;
  }
  want_ = false;
  forced_ = false;
  lookupBusy_ = true;
  // The spacing counts from the start of a lookup, so a slow one does not push the next further
  // away.
  lookupAt_ = now;
  const uint64_t gen = ++lookupGen_;
  const uint64_t ep = epoch_;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kLookupTimeout);
  lookupCancel_ = cancel;
  renderLookup();
  refreshIfDirty();

  reapLookups(false);
  // Shared by the thread and its entry in tasks_, so neither depends on how long the other lives.
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::weak_ptr<int> life = life_;
  VPN* self = this;
  // The thread reads only what it was given here and reaches the screen only through post.
  std::jthread th([fn = lookupFn_, ctx = ctx, cancel = cancel, post = post_, self, life, gen, ep, done] {
    std::string ip, country;
    bool failed = true;
    try {
      // Runs off the UI thread, and a cancelled call may still be ending when the next begins, so
      // the lookup function must bear overlapping calls.
      base::Result<iplookup::IPInfo> r = fn(ctx);
      if (r) {
        ip = std::move(r->IP);
        country = std::move(r->Country);
        failed = false;
      }
    } catch (const std::exception&) {
      // A lookup that throws counts as a failed one.
    }
    cancel();
    post([self, life, gen, ep, ip = std::move(ip), country = std::move(country), failed]() mutable {
      if (auto l = life.lock()) self->lookupDone(gen, ep, std::move(ip), std::move(country), failed);
    });
    // Set after the post, so a thread reaped for its flag has already handed over its result.
    done->store(true);
  });
  tasks_.push_back(lookupTask{done, std::move(th)});
}

void VPN::lookupDone(uint64_t gen, uint64_t epoch, std::string ip, std::string country, bool failed) {
  // Done even for a result that is then dropped. This lookup's own thread may not have set its
  // flag yet and is then taken by a later call.
  reapLookups(false);
  // Leaves before touching lookupBusy_ and lookupCancel_: with an outdated number these may
  // already belong to a newer lookup.
  if (closed_ || lookupOff_ || gen != lookupGen_ || epoch != epoch_) return;
  lookupBusy_ = false;
  lookupCancel_ = nullptr;
  stale_ = false;
  ip_ = kUnknown;
  country_ = kUnknown;
  if (!failed && usable() && !inUse()) {
    // An answer that is empty, or has nothing left after cleaning, keeps the kUnknown set above;
    // address and country are judged separately.
    if (auto s = model::Sanitize(ip, 200); !s.empty()) ip_ = std::move(s);
    if (auto s = model::Sanitize(country, 200); !s.empty()) country_ = std::move(s);
  }
  renderLookup();
  refreshIfDirty();
}

void VPN::renderLookup() {
  if (!root_) return;
  setVisible(ipLine_, !lookupOff_);
  setVisible(countryLine_, !lookupOff_);
  if (lookupOff_) {
    setText(lookupNote_, kLookupHiddenNote);
    return;
  }
  setText(lookupNote_, qs(fmt::format("Looked up via {} (you can turn this off in Settings)", lookupHost())));
  std::string ipv, cv;
  if (!usable() || inUse()) {
    ipv = cv = kUnknown;
  } else if (lookupBusy_ || (stale_ && shown_)) {
    ipv = cv = kLookingUp;
  } else {
    ipv = ip_;
    cv = country_;
  }
  setText(ipLine_, qs("Public IP: " + ipv));
  setText(countryLine_, qs("Country: " + cv));
}

// ---- Close ----

void VPN::Close() {
  if (closed_) return;
  // Set before the steps below, so that a callback they set off finds the screen closed and starts
  // nothing.
  closed_ = true;
  if (privacyDlg_) {
    QPointer<window::Dialog> d = privacyDlg_;
    // Cleared before Hide, so the dialog's closed callback finds another pointer here and has
    // nothing to do.
    privacyDlg_ = nullptr;
    d->Hide();
  }
  cancelLookup();
  if (unsub_) {
    auto u = std::move(unsub_);
    unsub_ = nullptr;
    u();
  }
  // The cancelled lookups end at once (their context is done); wait for their threads so that none
  // outlives the screen. Their posted results find the screen closed and are dropped.
  reapLookups(true);
}

}  // namespace tessolink::gui::vpn
