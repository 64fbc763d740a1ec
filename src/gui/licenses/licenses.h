#pragma once
// The licence notices of the libraries inside the desktop program: reading the notices file
// defensively and showing it as plain text (Markdown marks are not interpreted) in a scrolling
// list of word-wrapped lines. Only the visible lines are drawn. UI thread only (readNotices,
// cleanNotices and wrapLines are pure and may run anywhere).
#include <QSize>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

class QListView;
class QResizeEvent;

namespace tessolink::gui::licenses {

// Where the notices file is installed, and its size limit in bytes.
inline constexpr char kDefaultNoticesPath[] = "/usr/share/doc/tessolink/THIRD-PARTY-NOTICES.md";
inline constexpr size_t kMaxNoticesBytes = 2097152;
// Column counts below this are raised to it.
inline constexpr int kMinColumns = 16;
inline constexpr int kInitialColumns = 80;

// The cleaned text of the notices file, or nullopt (silently) when the path is not a regular file
// (a final symbolic link is not followed), is larger than kMaxNoticesBytes (also when it grew
// while being read), was replaced between the check and the open, or cannot be read. Never
// blocks on a FIFO or device.
std::optional<QString> readNotices(const std::string& path);

// Decodes UTF-8: line feeds stay, a tab becomes four spaces, other control characters (C0, DEL,
// C1, so also carriage returns) are dropped, each byte that is not part of a valid sequence
// becomes U+FFFD.
QString cleanNotices(std::string_view bytes);

// Splits text at line feeds and wraps each line to columns code points: trailing spaces are
// removed; a longer line breaks at the rightmost space among positions columns down to
// columns / 2 + 1, or is cut hard at columns; spaces at the start of a continuation are dropped.
QStringList wrapLines(const QString& text, int columns);

class LinesModel;

// The notices view: the text as a list of wrapped lines, rewrapped when its width changes the
// whole number of columns that fit.
class NoticesView : public QWidget {
  Q_OBJECT
 public:
  explicit NoticesView(QString text, QWidget* parent = nullptr);
  ~NoticesView() override;

  // Wraps to columns (at least kMinColumns); nothing when that is the current count.
  void rewrap(int columns);

  const QString& Text() const { return text_; }
  const QStringList& Lines() const { return lines_; }
  int Columns() const { return cols_; }
  QListView* List() const { return list_; }

  QSize minimumSizeHint() const override { return {120, 160}; }
  QSize sizeHint() const override { return {640, 480}; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  QString text_;
  QStringList lines_;
  int cols_ = 0;
  QListView* list_;
  LinesModel* model_;
};

// A view of text wrapped to 80 columns.
NoticesView* newNoticesView(QString text);

}  // namespace tessolink::gui::licenses
