/*
 * Draws a searchable list of downloadable documents and opens one in the desktop's handler when
 * its button is clicked. NewContent builds the widgets first and then has paged_ follow the model,
 * so each snapshot ends in render, as does each edit of the search field while the page is open.
 * render filters the snapshot's items, brings the rows in line with the result and picks the
 * status text. A click goes through openItem, where SafeLink must accept the attachment before
 * open_ sees it. The last filtered list is kept in shown_, so a snapshot that leaves it unchanged
 * touches no row.
 */
#include "gui/content/content.h"

#include <QAction>
#include <QDesktopServices>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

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
constexpr int kIconSize = 24;

// Neither text reaches the screen: openItem answers every error from open_ with kTextOpenFailed.
const base::Error ErrNoApplication = base::Sentinel("no running application to open the link");
const base::Error ErrOpenFailed = base::Sentinel("the desktop could not open the link");

QString q(const std::string& s) { return QString::fromStdString(s); }
QString q(std::string_view s) { return QString::fromUtf8(s.data(), qsizetype(s.size())); }

// Decides both whether a kept row still fits its item and whether the filtered list changed.
// newRow draws from the name, attachment, date and size, so a further field shown there must be
// compared here too, or a stale row would stay.
bool sameItem(const proto::ContentItem& a, const proto::ContentItem& b) {
  return a.id == b.id && a.createdAt == b.createdAt && a.fileName == b.fileName && a.attachment == b.attachment &&
         a.fileSize == b.fileSize;
}

// The part from the last "." that follows the last "/", lower-cased; empty when there is none.
QString extension(const QString& path) {
  const qsizetype slash = path.lastIndexOf('/');
  const qsizetype dot = path.lastIndexOf('.');
  // With no slash at all, slash is -1 and a dot anywhere counts. "/v1.2/readme" gives nothing
  // because its last dot lies before the last slash, while "/docs/Plan.PDF" gives ".pdf".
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

}  // namespace

std::optional<QUrl> SafeLink(std::string_view text) {
  const QString t = q(text).trimmed();
  if (t.isEmpty()) return std::nullopt;
  for (QChar c : t) {
    // Runs on the trimmed text: a newline at the end is already gone, one in the middle rejects
    // the link.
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
  // The static's initialiser registers the resource once, on the first call, before any icon path
  // below is looked up. A name not listed here falls back to file.svg.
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

// Text that does not parse as a time is shown as it came, sanitized and capped, so the result can
// be empty; contentSub allows for that.
std::string shortDate(std::string_view text) {
  const QString t = q(text).trimmed();
  const std::optional<QDateTime> at = screens::parseTime(t);
  if (!at) return model::Sanitize(t.toStdString(), kCapShort);
  return screens::dayMonthYear(at->date());
}

std::string contentSub(const proto::ContentItem& item) {
  std::string date = shortDate(item.createdAt);
  std::string size = model::Sanitize(item.fileSize, kCapShort);
  if (date.empty() && size.empty()) return "—";
  if (date.empty()) return size;
  if (size.empty()) return date;
  return date + " · " + size;
}

// The paging callbacks hold m by reference, so the model must outlive every call they make. No
// widget of the page's own exists until build has run.
Content::Content(ContentModel& m, OpenLink open)
    : open_(std::move(open)),
      rows_(sameItem),
      paged_({.rootName = "contentRoot",
              .pad = QMargins(16, 24, 16, 24),
              .retryText = kTextRetry,
              .loadMoreText = kTextLoadMore,
              .refresh = [&m] { m.RefreshContent(); },
              .loadMore = [&m] { m.LoadMoreContent(); }}) {
  if (!open_) {
    open_ = [](const QUrl& url) -> base::Error {
      if (!QGuiApplication::instance()) return ErrNoApplication;
      if (!QDesktopServices::openUrl(url)) return ErrOpenFailed;
      return {};
    };
  }
}

Content::~Content() = default;

std::unique_ptr<Content> NewContent(ContentModel& m, OpenLink open) {
  std::unique_ptr<Content> c(new Content(m, std::move(open)));
  // render uses search_, msg_ and card_, which build creates, so build has to come before Follow.
  // The raw pointer in the callback stays valid when the unique_ptr is handed to the caller, since
  // the object itself does not move.
  c->build();
  c->paged_.Follow(m, [c = c.get()] { c->render(); });
  return c;
}

QWidget* Content::Root() const { return paged_.Root(); }

void Content::build() {
  QVBoxLayout* col = paged_.Column();

  auto* title = plainLabel(kTextTitle);
  title->setFont(theme::Font(theme::SizeHeadingText, true));

  search_ = new QLineEdit;
  search_->setObjectName("search");
  search_->setPlaceholderText(kTextSearch);
  search_->addAction(fileQIcon("search"), QLineEdit::TrailingPosition);
  // Searching works on the items already in the snapshot and asks the model for nothing.
  connect(search_, &QLineEdit::textChanged, this, [this] {
    if (!paged_.Closed()) render();
  });

  msg_ = screens::messageLabel();
  msg_->setObjectName("msg");
  setTextColor(msg_, theme::ColorError);

  card_ = new widgets::Card({paged_.List(), paged_.State()});
  card_->setObjectName("card");

  col->addWidget(title);
  col->addWidget(search_);
  col->addWidget(paged_.ErrorCard());
  col->addWidget(msg_);
  col->addWidget(card_);
  col->addWidget(paged_.More());
}

// Keeps the order of the snapshot, which rebuildRows relies on. The match is a case-blind
// substring test on the full file name, not on the capped title, so " plan " finds
// "FloorPLAN.pdf". A blank query keeps every item.
std::vector<proto::ContentItem> Content::filtered() const {
  std::vector<proto::ContentItem> out;
  const auto& items = paged_.Snap().Content.Items;
  if (!items) return out;
  const QString query = search_->text().trimmed().toLower();
  for (const auto& it : *items) {
    if (query.isEmpty() || q(it.fileName).toLower().contains(query)) out.push_back(it);
  }
  return out;
}

void Content::render() {
  const auto& l = paged_.Snap().Content;
  const size_t count = l.Items ? l.Items->size() : 0;
  std::vector<proto::ContentItem> f = filtered();

  // When a new page brings no match for the current query, the filtered list stays equal and no
  // rows are built for that page yet; they follow once the filtered list changes, for instance
  // when the query is cleared.
  if (!screens::sameItems(f, shown_, sameItem)) {
    rebuildRows(f);
    shown_ = std::move(f);
  }

  // count is the whole list and shown_ the filtered one, which tells an empty library from a
  // search without hits: three items and no match give kTextNoMatch. A first load that failed
  // leaves the text empty.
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
  paged_.SetState(state);
  screens::toggle(paged_.List(), !shown_.empty());
  // Hidden only when nothing has loaded and there is an error. An error after a successful load
  // leaves the card and its rows in place.
  screens::toggle(card_, l.Loaded || l.Error.empty());
  paged_.ShowPaging(l);
}

// Rows are kept per item of the whole list and the search only shows or hides them, so typing in
// the search field or a new page builds no row twice; what shows is the same as rows built anew
// for the filtered items.
void Content::rebuildRows(const std::vector<proto::ContentItem>& items) {
  static const std::vector<proto::ContentItem> kNone;
  const auto& list = paged_.Snap().Content.Items;
  rows_.Sync(paged_.ListBox(), list ? *list : kNone, [this](const proto::ContentItem& item) {
    auto* entry = new QWidget;
    QVBoxLayout* box = screens::paddedColumn(entry);
    box->addWidget(separator());
    box->addWidget(newRow(item));
    return entry;
  });
  // items is an ordered subsequence of the whole list: walk both together.
  size_t k = 0;
  // For rows A, B, C, D and items B, D: A is hidden, B matches and loses its separator as the
  // first visible row, C is hidden, D matches and shows its separator. Separators are set again on
  // each pass because a search can make any row the first.
  bool first = true;
  for (size_t i = 0; i < rows_.Size(); ++i) {
    const bool in = k < items.size() && sameItem(rows_.Item(i), items[k]);
    if (in) ++k;
    QWidget* entry = rows_.Row(i);
    screens::toggle(entry, in);
    if (in) {
      screens::toggle(entry->findChild<QWidget*>("separator", Qt::FindDirectChildrenOnly), !first);
      first = false;
    }
  }
  paged_.List()->updateGeometry();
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
  // The attachment is copied into the handler, since item is only a reference and the click comes
  // later. The link is checked at the click, so a row whose link is refused still has its button.
  connect(open, &QPushButton::clicked, this, [this, attachment = item.attachment] { openItem(attachment); });
  box->addWidget(open, 0, Qt::AlignVCenter);
  return row;
}

void Content::openItem(const std::string& attachment) {
  if (paged_.Closed()) return;
  const std::optional<QUrl> url = SafeLink(attachment);
  if (!url) {
    setMsg(kTextNotSecure);
    return;
  }
  // The opener gets the parsed URL, not the raw attachment text.
  if (base::Error err = open_(*url)) {
    setMsg(kTextOpenFailed);
    return;
  }
  // A successful open clears the message left by an earlier failure.
  setMsg({});
}

void Content::setMsg(const QString& text) {
  setTextIfDiffers(msg_, text);
  screens::toggle(msg_, !text.isEmpty());
  paged_.Relayout();
}

}  // namespace tessolink::gui::content
