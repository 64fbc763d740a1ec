#include "gui/content/content.h"

#include <QAction>
#include <QDesktopServices>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>
#include <array>
#include <fmt/format.h>

#include "gui/model/friendly.h"
#include "gui/screens/screens.h"
#include "gui/theme/theme.h"
#include "gui/widgets/card.h"

// The module's icons live in a resource of this static library; it must be registered by hand.
static void initContentIcons() { Q_INIT_RESOURCE(content_icons); }

namespace tessolink::gui::content {

using screens::plainLabel;
using screens::separator;
using screens::setTextColor;
using screens::setTextIfDiffers;

namespace {

constexpr int kCapName = 120;
constexpr int kCapShort = 32;  // sizes and unparsed dates
constexpr int kCapError = 200;
constexpr int kIconSize = 24;

const base::Error ErrNoApplication = base::Sentinel("no running application to open the link");
const base::Error ErrOpenFailed = base::Sentinel("the desktop could not open the link");

QString q(const std::string& s) { return QString::fromStdString(s); }
QString q(std::string_view s) { return QString::fromUtf8(s.data(), qsizetype(s.size())); }

bool sameItem(const proto::ContentItem& a, const proto::ContentItem& b) {
  return a.id == b.id && a.createdAt == b.createdAt && a.fileName == b.fileName && a.attachment == b.attachment &&
         a.fileSize == b.fileSize;
}

bool sameItems(const std::vector<proto::ContentItem>& a, const std::vector<proto::ContentItem>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!sameItem(a[i], b[i])) return false;
  }
  return true;
}

// The part from the last "." that follows the last "/", lower-cased; empty when there is none.
QString extension(const QString& path) {
  const qsizetype slash = path.lastIndexOf('/');
  const qsizetype dot = path.lastIndexOf('.');
  if (dot < 0 || dot < slash) return {};
  return path.mid(dot).toLower();
}

// Whether the authority of "scheme://authority..." carries an "@" (user information, even an
// empty one, which the parser does not report apart from none).
bool hasUserInfo(const QString& text) {
  const qsizetype start = text.indexOf(QLatin1String("://"));
  if (start < 0) return false;
  qsizetype end = start + 3;
  while (end < text.size() && text[end] != '/' && text[end] != '?' && text[end] != '#') ++end;
  return text.mid(start + 3, end - start - 3).contains('@');
}

constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

std::optional<QUrl> SafeLink(std::string_view text) {
  const QString t = q(text).trimmed();
  if (t.isEmpty()) return std::nullopt;
  for (QChar c : t) {
    if (c.unicode() < 32 || c.unicode() == 127) return std::nullopt;
  }
  // Document links carry what file names carry (blanks, "|", "{", a lone "%" as in 50%.pdf): the
  // tolerant parser takes them and the URL holds them escaped, so the opener gets a clean link. In
  // the host they still make the link invalid.
  const QUrl u(t, QUrl::TolerantMode);
  if (!u.isValid() || u.scheme() != QLatin1String("https")) return std::nullopt;
  // Opaque: the scheme's colon not followed by "//".
  if (!t.mid(u.scheme().size()).startsWith(QLatin1String("://"))) return std::nullopt;
  if (u.host().isEmpty() || !u.userInfo().isEmpty() || hasUserInfo(t)) return std::nullopt;
  return u;
}

QString fileIcon(std::string_view attachment, std::string_view fileName) {
  QString ext = extension(q(fileName));
  const QUrl u(q(attachment));
  if (u.isValid()) {
    const QString fromPath = extension(u.path());
    if (!fromPath.isEmpty()) ext = fromPath;
  }
  static const QStringList text = {".md", ".txt", ".csv", ".doc", ".docx", ".pdf"};
  static const QStringList image = {".jpg", ".jpeg", ".png", ".gif", ".webp"};
  static const QStringList audio = {".mp3", ".wav", ".ogg"};
  static const QStringList video = {".mp4", ".mov", ".avi", ".mkv"};
  if (text.contains(ext)) return "fileText";
  if (image.contains(ext)) return "fileImage";
  if (audio.contains(ext)) return "fileAudio";
  if (video.contains(ext)) return "fileVideo";
  return "file";
}

QIcon fileQIcon(const QString& name) {
  static const bool registered = (initContentIcons(), true);
  (void)registered;
  QString file = "file.svg";
  if (name == QLatin1String("fileText")) file = "file_text.svg";
  if (name == QLatin1String("fileImage")) file = "file_image.svg";
  if (name == QLatin1String("fileAudio")) file = "file_audio.svg";
  if (name == QLatin1String("fileVideo")) file = "file_video.svg";
  if (name == QLatin1String("search")) file = "search.svg";
  return QIcon(":/tessolink/content/" + file);
}

std::string shortDate(std::string_view text) {
  const QString t = q(text).trimmed();
  const std::optional<QDateTime> at = screens::parseTime(t);
  if (!at) return model::Sanitize(t.toStdString(), kCapShort);
  const QDate d = at->date();
  return fmt::format("{} {} {:04d}", d.day(), kMonths[size_t(d.month() - 1)], d.year());
}

std::string contentSub(const proto::ContentItem& item) {
  std::string date = shortDate(item.createdAt);
  std::string size = model::Sanitize(item.fileSize, kCapShort);
  if (date.empty() && size.empty()) return "—";
  if (date.empty()) return size;
  if (size.empty()) return date;
  return date + " · " + size;
}

Content::Content(ContentModel& m, OpenLink open) : m_(m), open_(std::move(open)) {
  if (!open_) {
    open_ = [](const QUrl& url) -> base::Error {
      if (!QGuiApplication::instance()) return ErrNoApplication;
      if (!QDesktopServices::openUrl(url)) return ErrOpenFailed;
      return {};
    };
  }
}

Content::~Content() {
  Close();
  screens::deleteUnadopted(root_);
}

std::unique_ptr<Content> NewContent(ContentModel& m, OpenLink open) {
  std::unique_ptr<Content> c(new Content(m, std::move(open)));
  c->build();
  c->snap_ = m.Snapshot();
  c->render();
  c->sub_.Start(m, c.get(), &Content::apply);
  return c;
}

QWidget* Content::Root() const { return root_; }

void Content::Close() {
  if (closed_) return;
  closed_ = true;
  sub_.End();
}

void Content::build() {
  const screens::ScrollColumn sc = screens::scrollRoot("contentRoot", QMargins(16, 24, 16, 24));
  root_ = sc.root;
  column_ = sc.column;
  QVBoxLayout* col = sc.columnBox;

  auto* title = plainLabel(kTextTitle);
  title->setFont(theme::Font(theme::SizeHeadingText, true));

  search_ = new QLineEdit;
  search_->setObjectName("search");
  search_->setPlaceholderText(kTextSearch);
  search_->addAction(fileQIcon("search"), QLineEdit::TrailingPosition);
  connect(search_, &QLineEdit::textChanged, this, [this] {
    if (!closed_) render();
  });

  errLabel_ = plainLabel();
  errLabel_->setObjectName("errLabel");
  errLabel_->setWordWrap(true);
  setTextColor(errLabel_, theme::ColorError);
  retry_ = new QPushButton(kTextRetry);
  retry_->setObjectName("retry");
  screens::setHighImportance(retry_);
  connect(retry_, &QPushButton::clicked, this, [this] {
    if (!closed_) m_.RefreshContent();
  });
  errCard_ = new widgets::Card({errLabel_, retry_});
  errCard_->setObjectName("errCard");
  errCard_->hide();

  msg_ = screens::messageLabel();
  msg_->setObjectName("msg");
  setTextColor(msg_, theme::ColorError);

  list_ = new QWidget;
  list_->setObjectName("list");
  listBox_ = screens::paddedColumn(list_);
  state_ = plainLabel();
  state_->setObjectName("state");
  state_->setWordWrap(true);
  setTextColor(state_, theme::ColorMuted);
  card_ = new widgets::Card({list_, state_});
  card_->setObjectName("card");

  more_ = new QPushButton(kTextLoadMore);
  more_->setObjectName("more");
  connect(more_, &QPushButton::clicked, this, [this] {
    if (!closed_) m_.LoadMoreContent();
  });
  more_->hide();

  col->addWidget(title);
  col->addWidget(search_);
  col->addWidget(errCard_);
  col->addWidget(msg_);
  col->addWidget(card_);
  col->addWidget(more_);
}

void Content::apply(model::Snapshot s) {
  if (closed_ || !root_) return;  // the widgets may have gone with the window that held them
  snap_ = std::move(s);
  render();
}

std::vector<proto::ContentItem> Content::filtered() const {
  std::vector<proto::ContentItem> out;
  const auto& items = snap_.Content.Items;
  if (!items) return out;
  const QString query = search_->text().trimmed().toLower();
  for (const auto& it : *items) {
    if (query.isEmpty() || q(it.fileName).toLower().contains(query)) out.push_back(it);
  }
  return out;
}

void Content::render() {
  const auto& l = snap_.Content;
  const size_t count = l.Items ? l.Items->size() : 0;
  std::vector<proto::ContentItem> f = filtered();

  if (!sameItems(f, shown_)) {
    rebuildRows(f);
    shown_ = std::move(f);
  }

  QString state;
  if (l.Loaded) {
    if (count == 0) {
      state = kTextEmpty;
    } else if (shown_.empty()) {
      state = kTextNoMatch;
    }
  } else if (l.Error.empty()) {
    state = kTextLoading;
  }
  setTextIfDiffers(state_, state);
  screens::toggle(state_, !state.isEmpty());
  screens::toggle(list_, !shown_.empty());
  screens::toggle(card_, l.Loaded || l.Error.empty());

  const QString err = q(model::Sanitize(l.Error, kCapError));
  setTextIfDiffers(errLabel_, err);
  screens::toggle(errCard_, !err.isEmpty());

  screens::setEnabled(retry_, !l.Loading);
  screens::toggle(more_, l.NextPage > 0);
  screens::setEnabled(more_, !l.Loading);

  column_->updateGeometry();
  column_->update();
}

// Rows are kept per item of the whole list and the search only shows or hides them, so typing in
// the search field or a new page builds no row twice; what shows is the same as rows built anew
// for the filtered items.
void Content::rebuildRows(const std::vector<proto::ContentItem>& items) {
  static const std::vector<proto::ContentItem> kNone;
  const auto& all = snap_.Content.Items ? *snap_.Content.Items : kNone;
  for (size_t i = 0; i < all.size(); ++i) {
    if (i < rows_.size() && sameItem(rows_[i].item, all[i])) continue;
    Row r{all[i], nullptr, nullptr};
    r.entry = new QWidget;
    QVBoxLayout* box = screens::paddedColumn(r.entry);
    r.sep = separator();
    box->addWidget(r.sep);
    box->addWidget(newRow(all[i]));
    if (i < rows_.size()) {
      delete listBox_->replaceWidget(rows_[i].entry, r.entry);
      delete rows_[i].entry;
      rows_[i] = r;
    } else {
      listBox_->addWidget(r.entry);
      rows_.push_back(r);
    }
  }
  while (rows_.size() > all.size()) {
    delete rows_.back().entry;
    rows_.pop_back();
  }
  // items is an ordered subsequence of the whole list: walk both together.
  size_t k = 0;
  bool first = true;
  for (auto& r : rows_) {
    const bool in = k < items.size() && sameItem(r.item, items[k]);
    if (in) ++k;
    screens::toggle(r.entry, in);
    if (in) {
      screens::toggle(r.sep, !first);
      first = false;
    }
  }
  list_->updateGeometry();
}

QWidget* Content::newRow(const proto::ContentItem& item) {
  auto* row = new QWidget;
  row->setObjectName("contentRow");
  auto* box = new QHBoxLayout(row);
  box->setContentsMargins(0, 0, 0, 0);
  box->setSpacing(theme::SizePadding);

  const QString iconName = fileIcon(item.attachment, item.fileName);
  auto* icon = new QLabel;
  icon->setObjectName("icon");
  icon->setTextFormat(Qt::PlainText);
  icon->setProperty("fileIcon", iconName);
  icon->setFixedSize(kIconSize, kIconSize);
  icon->setPixmap(fileQIcon(iconName).pixmap(kIconSize, kIconSize));
  box->addWidget(icon, 0, Qt::AlignVCenter);

  auto* mid = new QVBoxLayout;
  mid->setContentsMargins(0, 0, 0, 0);
  mid->setSpacing(0);
  std::string name = model::Sanitize(item.fileName, kCapName);
  if (name.empty()) name = "—";
  auto* title = new screens::WrapAnywhereLabel(q(name));
  title->setObjectName("title");
  title->setFont(theme::Font(theme::SizeText, true));
  mid->addWidget(title);
  auto* sub = new screens::WrapAnywhereLabel(q(contentSub(item)));
  sub->setObjectName("sub");
  sub->setFont(theme::Font(theme::SizeHelperText));
  setTextColor(sub, theme::ColorMuted);
  mid->addWidget(sub);
  box->addLayout(mid, 1);

  auto* open = new QPushButton(kTextOpen);
  open->setObjectName("open");
  open->setFlat(true);
  connect(open, &QPushButton::clicked, this, [this, attachment = item.attachment] { openItem(attachment); });
  box->addWidget(open, 0, Qt::AlignVCenter);
  return row;
}

void Content::openItem(const std::string& attachment) {
  if (closed_) return;
  const std::optional<QUrl> url = SafeLink(attachment);
  if (!url) {
    setMsg(kTextNotSecure);
    return;
  }
  if (base::Error err = open_(*url)) {
    setMsg(kTextOpenFailed);
    return;
  }
  setMsg({});
}

void Content::setMsg(const QString& text) {
  setTextIfDiffers(msg_, text);
  screens::toggle(msg_, !text.isEmpty());
  column_->updateGeometry();
  column_->update();
}

}  // namespace tessolink::gui::content
