/*
 * Turns the notices file into rows of a scrolling list. readNotices() checks and reads the file
 * and passes the bytes to cleanNotices(); the view keeps that text and has wrapLines() cut it into
 * lines for the current width. LinesModel holds only a pointer to the view's list of lines, so a
 * change to that list has to run inside Reset(). A resize works out how many columns fit, and
 * rewrap() does the work only when that number differs.
 */
#include "gui/licenses/licenses.h"

#include <QAbstractListModel>
#include <QAbstractItemView>
#include <QFontMetricsF>
#include <QListView>
#include <QResizeEvent>
#include <QVBoxLayout>
#include <cerrno>
#include <functional>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fd.h"
#include "base/file.h"
#include "gui/theme/theme.h"

namespace tessolink::gui::licenses {

namespace {

bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The length of the valid UTF-8 sequence at bytes[i] and its code point, or 0 when the byte at i
// does not start one (overlong forms, surrogates and values above U+10FFFF are not valid).
size_t decodeOne(std::string_view bytes, size_t i, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(bytes[i]);
  const size_t left = bytes.size() - i;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
  // C0 and C1 could only begin overlong forms of ASCII, so two-byte leads start at C2.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
    // After E0 a second byte below A0 would encode less than U+0800 (overlong); after ED one above
    // 9F would give a surrogate.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
    // After F0 a second byte below 90 would encode less than U+10000; after F4 one above 8F would
    // pass U+10FFFF.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // Keeps the reads below inside the buffer when a sequence is cut short at the end.
  if (left < len) return 0;
  const auto b1 = static_cast<unsigned char>(bytes[i + 1]);
  if (b1 < lo || b1 > hi) return 0;
  // Each further byte adds six bits: C3 A9 starts with 3, and 3 << 6 | 0x29 gives U+00E9.
  cp = (cp << 6) | (b1 & 0x3F);
  for (size_t k = 2; k < len; ++k) {
    const auto b = static_cast<unsigned char>(bytes[i + k]);
    if (!continuation(b)) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  return len;
}

}  // namespace

std::optional<QString> readNotices(const std::string& path) {
  if (path.empty()) return std::nullopt;
  struct stat before {};
  // lstat() describes a link itself, not its target, so a symbolic link fails the regular-file
  // check.
  if (::lstat(path.c_str(), &before) != 0) return std::nullopt;
  if (!S_ISREG(before.st_mode) || before.st_size < 0 || static_cast<size_t>(before.st_size) > kMaxNoticesBytes)
    return std::nullopt;
  // Non-blocking, so that a FIFO swapped in after the check cannot hang the UI thread on open.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) return std::nullopt;
  struct stat now {};
  if (::fstat(fd.get(), &now) != 0) return std::nullopt;
  // Device and inode together identify a file, so this confirms that the opened file is the one
  // checked above.
  if (!S_ISREG(now.st_mode) || now.st_dev != before.st_dev || now.st_ino != before.st_ino) return std::nullopt;
  // The size seen earlier was a snapshot, so the cap is applied again to what is really read.
  auto bytes = base::ReadAtMost(fd.get(), kMaxNoticesBytes);
  if (!bytes) return std::nullopt;
  return cleanNotices(*bytes);
}

QString cleanNotices(std::string_view bytes) {
  std::u32string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    char32_t cp = 0;
    const size_t len = decodeOne(bytes, i, cp);
    if (len == 0) {
      out.push_back(U'\uFFFD');
      // Only one byte is skipped, so a valid character right after a bad byte is still decoded.
      ++i;
      continue;
    }
    i += len;
    if (cp == U'\n') {
      out.push_back(cp);
    } else if (cp == U'\t') {
      out.append(U"    ");
    } else if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
      // dropped
    } else {
      out.push_back(cp);
    }
  }
  return QString::fromStdU32String(out);
}

QStringList wrapLines(const QString& text, int columns) {
  // A width of zero would make every cut empty, and the wrapping loop would never end.
  const size_t w = columns < 1 ? 1 : static_cast<size_t>(columns);
  // With UTF-32, positions are code points and no cut can split a surrogate pair.
  const std::u32string all = text.toStdU32String();
  QStringList out;
  size_t start = 0;
  while (true) {
    const size_t end = all.find(U'\n', start);
    std::u32string rest = all.substr(start, end == std::u32string::npos ? std::u32string::npos : end - start);
    while (!rest.empty() && rest.back() == U' ') rest.pop_back();
    while (rest.size() > w) {
      size_t cut = w;
      // With w = 20 this tries positions 20 down to 11. Position 20 is the character just past the
      // width, so a word of exactly 20 stays whole; it exists because rest is longer than w. The
      // lower bound is at least 1, so the unsigned p cannot wrap around and cut is never 0.
      for (size_t p = w; p >= w / 2 + 1; --p) {
        if (rest[p] == U' ') {
          cut = p;
          break;
        }
      }
      // When the break falls in a run of spaces, those before the cut stay at the end of this
      // piece.
      out.push_back(QString::fromStdU32String(rest.substr(0, cut)));
      size_t next = cut;
      while (next < rest.size() && rest[next] == U' ') ++next;
      rest.erase(0, next);
    }
    out.push_back(QString::fromStdU32String(rest));
    // A final line feed has already produced an empty last line here, and an empty text yields one
    // empty line.
    if (end == std::u32string::npos) break;
    start = end + 1;
  }
  return out;
}

// The lines as a list model; the list view makes items only for the rows it draws.
class LinesModel : public QAbstractListModel {
 public:
  explicit LinesModel(const QStringList* lines, QObject* parent) : QAbstractListModel(parent), lines_(lines) {}

  int rowCount(const QModelIndex& parent) const override {
    // A flat list: only the invisible root has rows.
    return parent.isValid() ? 0 : static_cast<int>(lines_->size());
  }
  QVariant data(const QModelIndex& index, int role) const override {
    if (!index.isValid() || index.row() < 0 || index.row() >= lines_->size()) return {};
    switch (role) {
      case Qt::DisplayRole:
        return lines_->at(index.row());
      case Qt::ForegroundRole:
        return theme::ColorForeground;
      case Qt::FontRole:
        return theme::Font(theme::SizeText);
      default:
        return {};
    }
  }
  Qt::ItemFlags flags(const QModelIndex& index) const override {
    return index.isValid() ? Qt::ItemIsEnabled : Qt::NoItemFlags;
  }
  // The change runs between the two reset signals, so attached views drop their old indexes and
  // row counts along with the old lines.
  void Reset(const std::function<void()>& change) {
    beginResetModel();
    change();
    endResetModel();
  }

 private:
  // Not owned; it points at the view's lines_.
  const QStringList* lines_;
};

NoticesView::NoticesView(QString text, QWidget* parent) : QWidget(parent), text_(std::move(text)) {
  auto* box = new QVBoxLayout(this);
  box->setContentsMargins(0, 0, 0, 0);
  box->setSpacing(0);
  list_ = new QListView;
  list_->setObjectName("noticesList");
  list_->setFrameShape(QFrame::NoFrame);
  // Lets the view measure one row for all, which fits because each row is a single line in the
  // same font.
  list_->setUniformItemSizes(true);
  // wrapLines() has already done the wrapping; a second wrap here would break the uniform row
  // height.
  list_->setWordWrap(false);
  list_->setTextElideMode(Qt::ElideNone);
  list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  list_->setSelectionMode(QAbstractItemView::NoSelection);
  list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  list_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  list_->setFont(theme::Font(theme::SizeText));
  // The lines lie on the dialog's card.
  list_->viewport()->setAutoFillBackground(false);
  model_ = new LinesModel(&lines_, this);
  list_->setModel(model_);
  box->addWidget(list_);
  // Needs model_ to be set. cols_ is still 0, so this first call does wrap.
  rewrap(kInitialColumns);
}

NoticesView::~NoticesView() = default;

void NoticesView::rewrap(int columns) {
  // Raised before the comparison, so going from one too narrow width to another does no work.
  if (columns < kMinColumns) columns = kMinColumns;
  if (columns == cols_) return;
  model_->Reset([&] {
    cols_ = columns;
    lines_ = wrapLines(text_, cols_);
  });
  list_->updateGeometry();
  list_->viewport()->update();
}

void NoticesView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  static const QString sample = QStringLiteral("abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVWXYZ");
  // The sample has 53 characters (26 + 1 + 26), so this is the average advance of one.
  const qreal avg = QFontMetricsF(theme::Font(theme::SizeText)).horizontalAdvance(sample) / 53.0;
  if (avg > 0) {
    const qreal usable = event->size().width() - 4 * theme::SizePadding;
    // The 8 percent margin allows for text wider than the sample, as there is no horizontal
    // scrolling. With 545 usable pixels and an average of 5, 545 / 5.4 gives 100 columns. A
    // negative width ends at kMinColumns in rewrap().
    rewrap(static_cast<int>(usable / (avg * 1.08)));
  }
}

NoticesView* newNoticesView(QString text) { return new NoticesView(std::move(text)); }

}  // namespace tessolink::gui::licenses
