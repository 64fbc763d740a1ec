#include "gui/onboarding/onboarding.h"

#include <QCheckBox>
#include <QGuiApplication>
#include <QDesktopServices>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <algorithm>
#include <utility>

#include "gui/model/friendly.h"
#include "gui/model/store.h"
#include "gui/onboarding/parts.h"
#include "gui/screens/links.h"
#include "gui/screens/screens.h"
#include "gui/theme/icons.h"
#include "gui/theme/theme.h"
#include "gui/widgets/card.h"

namespace tessolink::gui::onboarding {

namespace {

// Only these four actions lock the pages. With another name, such as "connect", the entries stay
// enabled, so a sign-in can be started and then refused by the store; apply() handles that case.
bool isOnboardBusy(std::string_view busy) {
  return busy == model::kBusyLogin || busy == model::kBusyLoginSSO || busy == model::kBusyChangePassword ||
         busy == model::kBusyLogout;
}

std::string str(const QString& s) { return s.toStdString(); }
// The length is passed explicitly, so the view needs no terminating null.
QString qstr(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

// QChar::isSpace() also matches tabs and the other Unicode spaces. An empty string has none, so
// callers test for emptiness separately.
bool hasSpace(const QString& s) {
  return std::any_of(s.begin(), s.end(), [](QChar c) { return c.isSpace(); });
}

// The domain as the screen may use it: trimmed, display-safe and a single word, else empty.
std::string validDomain(const std::string& text) {
  // Trimming comes first, so that outer blanks neither fail the single-word test below nor reach
  // Sanitize() with its limit of 255: "  session.example " becomes "session.example".
  QString t = qstr(text).trimmed();
  std::string s = model::Sanitize(str(t), 255);
  if (s.empty() || hasSpace(qstr(s))) return {};
  return s;
}

QLabel* caption(const QString& text) {
  auto* l = new QLabel(text);
  l->setTextFormat(Qt::PlainText);
  l->setFont(theme::Font(theme::SizeText, true));
  return l;
}

// Plain text format keeps a label from reading its content as markup. Without the muted flag the
// label keeps the colour it inherits.
QLabel* plainLabel(const QString& text, bool centred, bool wrap, bool muted) {
  auto* l = new QLabel(text);
  l->setTextFormat(Qt::PlainText);
  l->setWordWrap(wrap);
  if (centred) l->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  if (muted) setTextColour(l, theme::ColorMuted);
  return l;
}

// A plain frame line is drawn in the palette's WindowText colour, so that role is the one to
// change.
QFrame* rule() {
  auto* f = new QFrame;
  f->setFrameShape(QFrame::HLine);
  f->setFrameShadow(QFrame::Plain);
  QPalette p = f->palette();
  p.setColor(QPalette::WindowText, theme::ColorSeparator);
  f->setPalette(p);
  return f;
}

// The desktop's own opener; it needs a running GUI application.
base::Error appOpenURL(const QUrl& url) {
  // The cast also gives null when there is no application object at all, so both cases end in the
  // same error.
  if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) == nullptr)
    return base::New("open url: invalid argument: no application");
  if (!QDesktopServices::openUrl(url)) return base::New("open url: the desktop could not open the link");
  return {};
}

}  // namespace

Option OnboardingOpenURL(OpenURLFunc fn) {
  // The stored function is copied out rather than moved, so the same option can be applied more
  // than once.
  return [fn = std::move(fn)](Options& o) {
    if (fn) o.openURL = fn;
  };
}

std::unique_ptr<Onboarding> NewOnboarding(Model& m, appconfig::DomainMemory* mem, window::Window* window,
                                          std::vector<Option> opts) {
  // The constructor is private and this function is its friend; std::make_unique could not reach
  // it.
  return std::unique_ptr<Onboarding>(new Onboarding(m, mem, window, std::move(opts)));
}

Onboarding::Onboarding(Model& m, appconfig::DomainMemory* mem, window::Window* window, std::vector<Option> opts)
    : m_(m), mem_(mem), w_(window) {
  Options o;
  o.openURL = appOpenURL;
  for (auto& opt : opts)
    if (opt) opt(o);
  openURL_ = std::move(o.openURL);

  if (mem_ != nullptr) {
    remembered_ = validDomain(mem_->LastDomain());
    termsMem_ = dynamic_cast<appconfig::TermsMemory*>(mem_);
    if (termsMem_ != nullptr) termsOK_ = termsMem_->TermsAccepted();
  }

  providers_ = m_.SSOProviders();
  build();

  const model::Snapshot snap = m_.Snapshot();
  domain_ = validDomain(snap.Session.domain);
  if (domain_.empty()) domain_ = remembered_;
  domainEntry_->setText(qstr(domain_));

  Step first = StepDomain;
  if (snap.Phase == model::PhaseResetRequired) {
    auto_ = false;
    first = StepChangePassword;
  } else if (!termsOK_) {
    first = StepTerms;
  } else if (!domain_.empty()) {
    first = StepSignIn;
  }
  show(first);

  wire();
  setBusy(isOnboardBusy(snap.Busy));
  showReason(snap);
  unsub_ = m_.Subscribe([this](model::Snapshot s) { apply(s); });
}

// Close() runs first, so the subscription, whose callback captures this, is gone before any member
// is destroyed.
Onboarding::~Onboarding() {
  Close();
  // A root that nobody adopted is ours to delete; one placed in a view goes with the view.
  if (root_ && root_->parent() == nullptr) delete root_.data();
}

QWidget* Onboarding::Content() const { return root_.data(); }

// Safe to call repeatedly: the flag is set before anything else, so a second call returns without
// unsubscribing again. The passwords are wiped only while root_ lives, because the entry pointers
// are plain ones and dangle once the page tree is deleted.
void Onboarding::Close() {
  if (closed_) return;
  closed_ = true;
  wantFocus_ = nullptr;
  if (root_) clearPasswords();
  if (unsub_) {
    // Moving the function to a local leaves the member empty before the call, so it cannot be run
    // twice.
    auto u = std::move(unsub_);
    unsub_ = nullptr;
    u();
  }
}

// ---- building ----

void Onboarding::build() {
  root_ = new QScrollArea;
  root_->setObjectName("onboardingRoot");
  root_->setWidgetResizable(true);
  root_->setFrameShape(QFrame::NoFrame);
  // The entries take the focus, never the scrolling frame around them.
  root_->setFocusPolicy(Qt::NoFocus);
  root_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  root_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);

  column_ = new QWidget;
  auto* cl = new QVBoxLayout(column_);
  cl->setContentsMargins(16, 24, 16, 24);
  cl->setSpacing(0);

  reason_ = screens::messageLabel();
  reason_->setObjectName("unreachableReason");
  reason_->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  reason_->setContentsMargins(0, 0, 0, theme::SizePadding);
  setTextColour(reason_, theme::ColorError);
  cl->addWidget(reason_);

  body_ = new QWidget;
  auto* bl = new QVBoxLayout(body_);
  bl->setContentsMargins(0, 0, 0, 0);
  bl->setSpacing(0);
  cl->addWidget(body_);
  cl->addStretch(1);

  pages_[StepDomain] = buildDomainPage();
  pages_[StepSignIn] = buildSignInPage();
  pages_[StepChangePassword] = buildChangePasswordPage();
  pages_[StepTerms] = buildTermsPage();
  for (int i = 0; i < 4; ++i) {
    progress_[i]->setObjectName(QString("progress%1").arg(i));
    pages_[i]->hide();
    bl->addWidget(pages_[i]);
  }
  root_->setWidget(column_);
}

// Stacks logo, heading, an optional line and a card holding the given widgets in list order. A
// null line is skipped, as on the terms page.
QWidget* Onboarding::newPage(const QString& heading, QWidget* below, const std::vector<QWidget*>& card) {
  auto* page = new QWidget;
  auto* l = new QVBoxLayout(page);
  l->setContentsMargins(0, 0, 0, 0);
  l->setSpacing(theme::SizePadding);

  auto* logo = new QLabel;
  logo->setObjectName("logo");
  logo->setPixmap(theme::IconPixmap(theme::IconLogo, QSize(88, 88)));
  logo->setFixedSize(88, 88);
  l->addWidget(logo, 0, Qt::AlignHCenter);

  auto* h = new QLabel(heading);
  h->setObjectName("heading");
  h->setTextFormat(Qt::PlainText);
  h->setFont(theme::Font(theme::SizeHeadingText, true));
  h->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  h->setWordWrap(true);
  l->addWidget(h);
  if (below != nullptr) l->addWidget(below);

  auto* c = new widgets::Card(QList<QWidget*>(card.begin(), card.end()));
  l->addWidget(c);
  return page;
}

// The bar and the labels are created before newPage() because the card list takes their pointers
// as they are at that moment.
QWidget* Onboarding::buildDomainPage() {
  auto* tagline = plainLabel("Connect to your organization via Ventrel for Seamless Corporate Network Access", true,
                             true, false);
  domainEntry_ = new QLineEdit;
  domainEntry_->setObjectName("domainEntry");
  domainEntry_->setPlaceholderText(kExampleDomain);
  domainMsg_ = screens::messageLabel();
  domainMsg_->setObjectName("domainMessage");
  progress_[StepDomain] = new BusyBar;
  next_ = screens::highButton("Next");
  next_->setObjectName("nextButton");
  QWidget* page = newPage("Calverin", tagline,
                          {caption("Domain Name"), domainEntry_, domainMsg_, progress_[StepDomain], next_});
  page->setObjectName("domainPage");
  return page;
}

// The card is collected in a vector because its provider section depends on what the store offers.
// Go Back is appended last, so it stays at the bottom in either case.
QWidget* Onboarding::buildSignInPage() {
  auto* sub = plainLabel("Please sign in to continue", true, false, true);
  server_ = new screens::WrapAnywhereLabel;
  server_->setObjectName("serverLine");
  setTextColour(server_, theme::ColorMuted);
  user_ = new QLineEdit;
  user_->setObjectName("userEntry");
  user_->setPlaceholderText("User Name");
  password_ = screens::passwordEntry("Password");
  password_->setObjectName("passwordEntry");
  signInMsg_ = screens::messageLabel();
  signInMsg_->setObjectName("signInMessage");
  progress_[StepSignIn] = new BusyBar;
  signIn_ = screens::highButton("Sign in");
  signIn_->setObjectName("signInButton");
  signOut_ = lowButton("Sign out");
  signOut_->setObjectName("signInSignOutButton");
  // Stays hidden until finish() learns that a sign-in failed because a session already exists.
  signOut_->hide();

  std::vector<QWidget*> card{server_,    caption("User Name"), user_,   caption("Password"),
                             password_,  signInMsg_,           progress_[StepSignIn],
                             signIn_,    signOut_};

  // Providers without a label here are skipped and the rest keep their order: "entra", "other",
  // "google" gives two buttons, Microsoft then Google.
  if (providers_) {
    for (const std::string& p : *providers_) {
      QString label;
      if (p == "google") label = "Google";
      else if (p == "entra") label = "Microsoft";
      else continue;
      auto* b = new QPushButton(loginIcon(), label);
      b->setObjectName(qstr("sso-" + p));
      b->setCursor(Qt::PointingHandCursor);
      // Connected here rather than in wire() because the provider's id is at hand. It is captured
      // by copy, since the click comes long after the loop has ended.
      QObject::connect(b, &QPushButton::clicked, this, [this, p] { submitSSO(p); });
      providerButtons_.push_back(b);
    }
  }
  // Without a button the divider, the waiting text and Cancel are not created. ssoWait_ and
  // cancel_ then stay null, which wire() and setSSOWaiting() check.
  if (!providerButtons_.empty()) {
    auto* orRow = new QWidget;
    orRow->setObjectName("orRow");
    auto* rl = new QHBoxLayout(orRow);
    rl->setContentsMargins(0, 0, 0, 0);
    rl->setSpacing(theme::SizePadding);
    auto* orText = plainLabel("or", true, false, true);
    orText->setAlignment(Qt::AlignCenter);
    rl->addWidget(rule(), 1);
    rl->addWidget(orText, 1);
    rl->addWidget(rule(), 1);
    card.push_back(orRow);
    for (auto* b : providerButtons_) card.push_back(b);
    ssoWait_ = plainLabel(kTextSSOWaiting, true, true, false);
    ssoWait_->setObjectName("ssoWaiting");
    ssoWait_->hide();
    cancel_ = lowButton("Cancel");
    cancel_->setObjectName("cancelButton");
    cancel_->hide();
    card.push_back(ssoWait_);
    card.push_back(cancel_);
  }
  back_ = lowButton("Go Back");
  back_->setObjectName("goBackButton");
  card.push_back(back_);

  QWidget* page = newPage("Sign In", sub, card);
  page->setObjectName("signInPage");
  return page;
}

// This page offers Sign out instead of Go Back. Once the store reports the signed-out phase,
// apply() moves on to the sign-in page.
QWidget* Onboarding::buildChangePasswordPage() {
  auto* sub = plainLabel("Please change your password", true, true, true);
  old_ = screens::passwordEntry("Old Password");
  old_->setObjectName("oldPasswordEntry");
  new_ = screens::passwordEntry("New Password");
  new_->setObjectName("newPasswordEntry");
  retype_ = screens::passwordEntry("Retype Password");
  retype_->setObjectName("retypePasswordEntry");
  pwMsg_ = screens::messageLabel();
  pwMsg_->setObjectName("passwordMessage");
  progress_[StepChangePassword] = new BusyBar;
  update_ = screens::highButton("Update");
  update_->setObjectName("updateButton");
  pwSignOut_ = lowButton("Sign out");
  pwSignOut_->setObjectName("passwordSignOutButton");
  QWidget* page = newPage("Change Password", sub,
                          {caption("Old Password"), old_, caption("New Password"), new_, caption("Retype Password"),
                           retype_, pwMsg_, progress_[StepChangePassword], update_, pwSignOut_});
  page->setObjectName("changePasswordPage");
  return page;
}

QWidget* Onboarding::buildTermsPage() {
  auto* title = caption("Terms & Conditions");
  title->setAlignment(Qt::AlignHCenter);
  auto* confirm = plainLabel(
      "I confirm that I have fully read, understood and accept the terms and conditions of the following document",
      false, true, false);

  // Creates one row and hands its box and button back through the two reference parameters. The
  // name is a prefix: "privacy" gives the object names "privacyBox" and "privacyOpen".
  auto docRow = [this](QCheckBox*& box, QPushButton*& open, const QString& text, const char* name) {
    auto* row = new QWidget;
    auto* l = new QHBoxLayout(row);
    l->setContentsMargins(0, 0, 0, 0);
    l->setSpacing(theme::SizePadding);
    box = new QCheckBox(text);
    box->setObjectName(QString(name) + "Box");
    open = lowButton("Open");
    open->setObjectName(QString(name) + "Open");
    l->addWidget(box, 1);
    l->addWidget(open, 0);
    return row;
  };
  // A check box label takes "&" as a shortcut marker, so the ampersand is doubled.
  QWidget* privacyRow = docRow(privacyBox_, privacyOpen_, "Privacy Policy", "privacy");
  QWidget* termsRow = docRow(termsBox_, termsOpen_, "Term && Conditions", "terms");
  auto* aware = plainLabel(
      "I\u2019m aware and agree that my data will be handled & transmitted ( including to third countries ) as "
      "described in the Privacy Policy. I confirm that I have fully read & understand the Privacy Policy.",
      false, true, false);
  termsMsg_ = screens::messageLabel();
  termsMsg_->setObjectName("termsMessage");
  progress_[StepTerms] = new BusyBar;
  agree_ = screens::highButton("Agree");
  agree_->setObjectName("agreeButton");
  QWidget* page =
      newPage("Calverin", nullptr, {title, confirm, privacyRow, termsRow, aware, termsMsg_, progress_[StepTerms], agree_});
  page->setObjectName("termsPage");
  return page;
}

// Using this as the context object ends the connections with the screen, even if the widgets live
// longer. Enter walks through a page's entries and submits from the last one.
void Onboarding::wire() {
  connect(domainEntry_, &QLineEdit::returnPressed, this, [this] { submitDomain(); });
  connect(user_, &QLineEdit::returnPressed, this, [this] { focusOn(password_); });
  connect(password_, &QLineEdit::returnPressed, this, [this] { submitSignIn(); });
  connect(old_, &QLineEdit::returnPressed, this, [this] { focusOn(new_); });
  connect(new_, &QLineEdit::returnPressed, this, [this] { focusOn(retype_); });
  connect(retype_, &QLineEdit::returnPressed, this, [this] { submitChangePassword(); });
  // textChanged also fires for setText(), unlike textEdited, so entryChanged() relies on quiet_ to
  // tell the two apart. The list type is spelled out because the entries have different pointer
  // types.
  for (QLineEdit* e : std::initializer_list<QLineEdit*>{domainEntry_, user_, password_, old_, new_, retype_})
    connect(e, &QLineEdit::textChanged, this, [this] { entryChanged(); });
  for (QCheckBox* b : {privacyBox_, termsBox_}) connect(b, &QCheckBox::toggled, this, [this] { termsEdited(); });

  connect(next_, &QPushButton::clicked, this, [this] { submitDomain(); });
  connect(signIn_, &QPushButton::clicked, this, [this] { submitSignIn(); });
  connect(signOut_, &QPushButton::clicked, this, [this] { signOut(); });
  connect(pwSignOut_, &QPushButton::clicked, this, [this] { signOut(); });
  connect(back_, &QPushButton::clicked, this, [this] { changeServer(); });
  connect(update_, &QPushButton::clicked, this, [this] { submitChangePassword(); });
  connect(agree_, &QPushButton::clicked, this, [this] { agree(); });
  connect(privacyOpen_, &QPushButton::clicked, this, [this] { openDoc(screens::PrivacyURL()); });
  connect(termsOpen_, &QPushButton::clicked, this, [this] { openDoc(screens::TermsURL()); });
  if (cancel_ != nullptr) connect(cancel_, &QPushButton::clicked, this, [this] { cancelSSO(); });
}

// ---- pages and focus ----

void Onboarding::Show(Step s) {
  // The pages may have gone with the view that held them.
  if (closed_ || !root_) return;
  // A request from the shell counts as a decision, so a later snapshot's domain no longer moves
  // the page.
  auto_ = false;
  // The two redirects build on each other: asking for sign-in with no domain and unaccepted terms
  // becomes the domain page, then the terms page. A request for the password change passes through
  // untouched.
  if (s == StepSignIn && domain_.empty()) s = StepDomain;
  if (!termsOK_ && (s == StepDomain || s == StepSignIn)) s = StepTerms;
  show(s);
}

// step_ already holds StepDomain before anything is visible, so pageShown_ is what makes the first
// show(StepDomain) count as a change. Showing the current page again keeps its texts and message
// but still hides revealed passwords and asks for the focus.
void Onboarding::show(Step s) {
  if (s < StepDomain || s > StepTerms) return;
  const bool changed = s != step_ || !pageShown_;
  step_ = s;
  concealAll();
  // Passwords and messages do not survive a change of page: going from sign-in to the domain page
  // and back leaves the password entry empty.
  if (changed) {
    clearMessage();
    clearPasswords();
    for (int i = 0; i < 4; ++i) screens::toggle(pages_[i], i == s);
    pageShown_ = true;
    if (root_) root_->verticalScrollBar()->setValue(0);
  }
  // Fills an empty entry only, so text already typed there is kept.
  if (s == StepDomain && domainEntry_->text().isEmpty()) setQuiet(domainEntry_, qstr(domain_));
  if (s == StepSignIn) {
    const QString line = "Server: " + qstr(domain_);
    if (server_->text() != line) server_->setText(line);
  }
  focusFirstEmpty();
}

// When no entry is empty, the page's first one is chosen. On the sign-in page, a filled user name
// and an empty password lead to the password entry.
void Onboarding::focusFirstEmpty() {
  if (closed_ || !root_) return;
  QWidget* want = nullptr;
  auto firstEmpty = [](std::initializer_list<QLineEdit*> entries) -> QLineEdit* {
    for (QLineEdit* e : entries)
      if (e->text().isEmpty()) return e;
    return *entries.begin();
  };
  switch (step_) {
    case StepTerms: want = privacyBox_; break;
    case StepSignIn: want = firstEmpty({user_, password_}); break;
    case StepChangePassword: want = firstEmpty({old_, new_, retype_}); break;
    case StepDomain: want = domainEntry_; break;
  }
  wantFocus_ = want;
  tryFocus(true);
}

void Onboarding::focusOn(QWidget* w) {
  wantFocus_ = w;
  tryFocus(true);
}

// A forced call takes the focus wherever it is; the unforced one from apply() acts only while
// nothing in the window has it. If something else has it by then, the pending request is dropped,
// so a late snapshot cannot pull the user away.
void Onboarding::tryFocus(bool force) {
  if (!wantFocus_ || !w_) return;
  if (force || w_->Focused() == nullptr) {
    QWidget* want = wantFocus_.data();
    // A hidden or disabled widget cannot take it yet: the request waits for a later snapshot.
    w_->Focus(want);
    // The request is forgotten only once the focus has really arrived. Until then each snapshot
    // tries again, which covers a view that is still hidden.
    if (want->isVisible() && w_->Focused() == want) wantFocus_ = nullptr;
  } else {
    wantFocus_ = nullptr;
  }
}

// ---- messages and entries ----

QLabel* Onboarding::currentMessage() const {
  switch (step_) {
    case StepSignIn: return signInMsg_;
    case StepChangePassword: return pwMsg_;
    case StepTerms: return termsMsg_;
    default: return domainMsg_;
  }
}

// Writes to the current step's label, so a caller that changes the page must call show() first.
// The text is sanitised with a limit of 200, and an empty result hides the label.
void Onboarding::setMessage(const std::string& text, bool error) {
  QLabel* l = currentMessage();
  const QString t = qstr(model::Sanitize(text, 200));
  setTextColour(l, error ? theme::ColorError : theme::ColorMuted);
  if (l->text() != t) l->setText(t);
  screens::toggle(l, !t.isEmpty());
  // Marks a message as information, which the next keystroke removes. Errors stay until an action
  // or a page change clears them.
  info_ = !error;
}

// Clears the labels of all pages, because show() has already set step_ when it calls this and the
// text to remove is on the page being left.
void Onboarding::clearMessage() {
  info_ = false;
  for (QLabel* l : {domainMsg_, signInMsg_, pwMsg_, termsMsg_}) {
    if (!l->text().isEmpty()) l->clear();
    screens::toggle(l, false);
  }
}

// setText() emits textChanged before it returns, so entryChanged() runs while the counter is
// raised. A counter rather than a flag keeps nested calls right.
void Onboarding::setQuiet(QLineEdit* e, const QString& text) {
  if (e->text() == text) return;
  ++quiet_;
  e->setText(text);
  --quiet_;
}

void Onboarding::concealAll() { screens::concealPasswords({password_, old_, new_, retype_}); }

void Onboarding::clearPasswords() {
  // The user name is left alone; only secrets are emptied.
  for (QLineEdit* e : std::initializer_list<QLineEdit*>{password_, old_, new_, retype_})
    if (!e->text().isEmpty()) setQuiet(e, {});
  concealAll();
}

// Real typing ends the automatic choice of page and removes an information message, but leaves an
// error readable.
void Onboarding::entryChanged() {
  if (quiet_ > 0) return;
  auto_ = false;
  if (info_) clearMessage();
}

// ---- busy state ----

void Onboarding::setBusy(bool b) {
  // The lock covers the entries of all pages, not just the visible one, so a page shown during an
  // action is locked too. The check boxes, the Open buttons and Cancel are left out on purpose and
  // stay usable.
  if (b == busy_) return;
  busy_ = b;
  for (QWidget* w : std::initializer_list<QWidget*>{domainEntry_, user_, password_, old_, new_, retype_, next_, signIn_,
                                                    back_, update_, signOut_, pwSignOut_, agree_})
    screens::setEnabled(w, !b);
  for (QPushButton* p : providerButtons_) screens::setEnabled(p, !b);
  for (QWidget* p : progress_) {
    // The cast holds because each page builder stores a BusyBar in its slot.
    static_cast<BusyBar*>(p)->SetRunning(b);
    screens::toggle(p, b);
  }
}

void Onboarding::setSSOWaiting(bool w) {
  if (w == ssoWaiting_) return;
  ssoWaiting_ = w;
  if (ssoWait_ == nullptr) return;
  screens::toggle(ssoWait_, w);
  screens::toggle(cancel_, w);
  // Cancel is needed exactly while everything around it is locked, so it is enabled here.
  if (w) screens::setEnabled(cancel_, true);
}

void Onboarding::showReason(const model::Snapshot& snap) {
  QString text;
  if (!snap.Reachable && !snap.Reason.empty()) text = qstr(model::Sanitize(snap.Reason, 200));
  if (reason_->text() != text) reason_->setText(text);
  screens::toggle(reason_, !text.isEmpty());
}

// ---- user actions ----

void Onboarding::begin(const char* attempt) {
  attempt_.Begin(attempt);
}

void Onboarding::submitDomain() {
  if (closed_ || !idle()) return;
  auto_ = false;
  const QString t = domainEntry_->text().trimmed();
  const bool control = std::any_of(t.begin(), t.end(), [](QChar c) { return c.category() == QChar::Other_Control; });
  const std::string s = str(t);
  // The last test rejects text that sanitising would alter, so what is used is what was typed: a
  // zero-width space inside the name fails, 255 letters pass and 256 do not.
  if (!t.isEmpty() && !hasSpace(t) && !control && validDomain(s) == s) {
    domain_ = s;
    show(StepSignIn);
    return;
  }
  showError(kTextInvalidDomain);
  focusOn(domainEntry_);
}

void Onboarding::submitSignIn() {
  if (closed_ || !idle()) return;
  auto_ = false;
  // The user name is trimmed, so "  ann " is sent as "ann". The password goes as typed, because
  // blanks may belong to it.
  const std::string user = str(user_->text().trimmed());
  const std::string pass = str(password_->text());
  if (user.empty() || pass.empty()) {
    showError(kTextCredentialsRequired);
    focusOn(user.empty() ? static_cast<QWidget*>(user_) : password_);
    return;
  }
  clearMessage();
  begin("login");
  setQuiet(password_, {});
  m_.Login(domain_, user, pass);
}

// The domain page normally supplies domain_; should it be empty, the click is ignored without a
// message. A half-typed password is wiped, as this way of signing in does not use it.
void Onboarding::submitSSO(const std::string& provider) {
  if (closed_ || !idle() || domain_.empty()) return;
  auto_ = false;
  clearMessage();
  clearPasswords();
  begin("login-sso");
  m_.LoginSSO(domain_, provider);
}

void Onboarding::cancelSSO() {
  if (closed_) return;
  auto_ = false;
  if (attempt_.Name() == model::kBusyLoginSSO) m_.CancelSSO();
}

void Onboarding::submitChangePassword() {
  if (closed_ || !idle()) return;
  auto_ = false;
  // The check returns the first problem with its text, the entries to empty and the one to focus.
  // If the repetition differs, for example, just that entry is emptied and the new password is
  // kept.
  if (auto problem = screens::checkPasswordChange(old_->text(), new_->text(), retype_->text())) {
    showError(str(problem->message));
    if (problem->clearNew) setQuiet(new_, {});
    if (problem->clearRepeated) setQuiet(retype_, {});
    switch (problem->focus) {
      case screens::PasswordField::Old: focusOn(old_); break;
      case screens::PasswordField::New: focusOn(new_); break;
      case screens::PasswordField::Repeated: focusOn(retype_); break;
    }
    return;
  }
  // Both values are copied before clearPasswords() empties the entries they come from.
  const std::string o = str(old_->text());
  const std::string n = str(new_->text());
  clearMessage();
  begin("change-password");
  clearPasswords();
  m_.ChangePassword(o, n);
}

void Onboarding::signOut() {
  if (closed_ || !idle()) return;
  auto_ = false;
  clearMessage();
  clearPasswords();
  begin("logout");
  m_.Logout();
}

void Onboarding::changeServer() {
  if (closed_ || !idle()) return;
  auto_ = false;
  // Unsubmitted text is replaced by the domain in use. domain_ itself changes only when
  // submitDomain() accepts a new one.
  setQuiet(domainEntry_, qstr(domain_));
  show(StepDomain);
}

void Onboarding::agree() {
  if (closed_ || !idle() || step_ != StepTerms) return;
  auto_ = false;
  if (privacyBox_->isChecked() && termsBox_->isChecked()) {
    // The acceptance holds for this screen even if saving it fails, which is why the result is
    // ignored.
    termsOK_ = true;
    if (termsMem_ != nullptr) (void)termsMem_->SaveTermsAccepted();
    show(domain_.empty() ? StepDomain : StepSignIn);
    return;
  }
  showError(kTextAcceptTerms);
}

// The check boxes and "Open" stay usable while an action runs, so these two ignore the busy state.
void Onboarding::termsEdited() {
  if (closed_) return;
  auto_ = false;
  // Once both boxes are ticked the request to accept has been met, so the message goes without
  // waiting for Agree.
  if (step_ == StepTerms && privacyBox_->isChecked() && termsBox_->isChecked() && termsMsg_->isVisibleTo(root_))
    clearMessage();
}

void Onboarding::openDoc(const QString& url) {
  if (closed_) return;
  auto_ = false;
  const QUrl u(url, QUrl::StrictMode);
  // An error object tests true when it holds a failure, so the negated call means success. An
  // invalid URL or a missing opener falls through to the message.
  if (u.isValid() && openURL_ && !openURL_(u)) return;
  showError(kTextOpenFailed);
}

// ---- snapshots ----

void Onboarding::apply(const model::Snapshot& snap) {
  if (closed_ || !root_) return;
  setBusy(isOnboardBusy(snap.Busy));
  setSSOWaiting(snap.SSOWaiting && snap.Busy == model::kBusyLoginSSO);
  showReason(snap);

  if (auto_ && snap.Phase != model::PhaseResetRequired && step_ != StepTerms) {
    std::string d = validDomain(snap.Session.domain);
    if (d.empty()) d = remembered_;
    if (!d.empty() && d != domain_) {
      domain_ = d;
      setQuiet(domainEntry_, qstr(d));
      show(StepSignIn);
    }
  }

  if (snap.Phase == model::PhaseSignedOut && step_ == StepChangePassword) {
    show(StepSignIn);
    if (snap.LastError.empty() && attempt_.Name() == model::kBusyChangePassword) showInfo(kTextPasswordUpdated);
  } else if (snap.Phase == model::PhaseResetRequired && step_ != StepChangePassword) {
    auto_ = false;
    show(StepChangePassword);
  }

  if (std::optional<std::string> was = attempt_.Follow(snap)) finish(snap, *was);
  tryFocus(false);
}

void Onboarding::finish(const model::Snapshot& snap, const std::string& attempt) {
  clearPasswords();

  if (!snap.LastError.empty()) {
    showError(snap.LastError);
    if (attempt == model::kBusyLogin && snap.LastError == model::kAlreadySignedInText) screens::toggle(signOut_, true);
    if (step_ == StepSignIn) focusOn(password_);
    else if (step_ == StepChangePassword) focusOn(old_);
    return;
  }
  if (attempt == model::kBusyLogin || attempt == model::kBusyLoginSSO) {
    if (snap.Phase >= model::PhaseResetRequired || snap.Session.signedIn) {
      if (mem_ != nullptr) (void)mem_->SaveLastDomain(domain_);
      remembered_ = domain_;
    }
  } else if (attempt == model::kBusyLogout) {
    screens::toggle(signOut_, false);
    clearMessage();
  } else if (attempt == model::kBusyChangePassword) {
    if (step_ == StepSignIn) {
      if (!info_) showInfo(kTextPasswordUpdated);
      focusFirstEmpty();
    }
  }
}

}  // namespace tessolink::gui::onboarding
