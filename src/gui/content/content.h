#pragma once
// The organization's published documents: a list filtered by file name, each row with an icon by
// file type, its name, date and size and an "Open" button. A document's link goes to the browser
// only when it is a clean https link; anything else is refused with a message. Paging belongs to
// the store: the screen only asks for the next page or a fresh first page. UI thread only.
#include <QIcon>
#include <QObject>
#include <QString>
#include <QUrl>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "gui/screens/model_of.h"
#include "gui/screens/paged.h"
#include "proto/records.h"

class QLabel;
class QLineEdit;
class QWidget;

namespace tessolink::gui::widgets {
class Card;
}

namespace tessolink::gui::content {

// The store as this screen sees it.
class ContentModel : public screens::SnapshotSource {
 public:
  virtual void LoadMoreContent() = 0;
  virtual void RefreshContent() = 0;
};

// Meets ContentModel with any store that has these operations under the same names (the state
// store, or the shell's wider view of it). The store must outlive the adapter.
template <typename S>
class ModelOf final : public screens::ForwardSnapshots<S, ContentModel> {
 public:
  using screens::ForwardSnapshots<S, ContentModel>::ForwardSnapshots;
  void LoadMoreContent() override { this->s_.LoadMoreContent(); }
  void RefreshContent() override { this->s_.RefreshContent(); }
};

// Opens a parsed URL outside the program; a null error means it was handed over.
using OpenLink = std::function<base::Error(const QUrl&)>;

inline constexpr char kTextTitle[] = "Content";
inline constexpr char kTextSearch[] = "Search";
inline constexpr char kTextRetry[] = "Retry";
inline constexpr char kTextLoadMore[] = "Load more";
inline constexpr char kTextOpen[] = "Open";
inline constexpr char kTextEmpty[] = "No Content yet";
inline constexpr char kTextNoMatch[] = "No content matches your search.";
inline constexpr char kTextLoading[] = "Loading content...";
inline constexpr char kTextNotSecure[] = "This file has no secure (https) link, so it was not opened.";
inline constexpr char kTextOpenFailed[] = "Could not open the link.";

// The URL when text (trimmed of surrounding white space) is a clean https link: no character
// below 32 and no 127 (every other character is allowed and comes out escaped in the URL), scheme
// https (any case), a host, no user information (not even an empty one) and not opaque. Anything
// else: nullopt.
std::optional<QUrl> SafeLink(std::string_view text);

// The icon name of a document by its extension ("fileText", "fileImage", "fileAudio",
// "fileVideo" or "file"): the attachment URL's path extension when it has one, else the file
// name's.
QString fileIcon(std::string_view attachment, std::string_view fileName);
// The picture for an icon name of fileIcon (24 × 24 SVG drawings of this module).
QIcon fileQIcon(const QString& name);

// "5 Mar 2026" in the zone the timestamp carried; unreadable text sanitized and capped at 32.
std::string shortDate(std::string_view text);
// The second line of a row: the date and the size joined by " · ", or "—" when both are empty.
std::string contentSub(const proto::ContentItem& item);

// Object names of the parts, for tests: "search", "errCard" (with "errLabel" and "retry"), "msg",
// "card" (with "list" of rows "contentRow", shown while they match the search, each with "icon",
// "title", "sub" and "open", and the state line "state") and "more". A row's icon label carries its
// fileIcon name in "fileIcon".
class Content : public QObject {
  Q_OBJECT
 public:
  ~Content() override;
  Content(const Content&) = delete;
  Content& operator=(const Content&) = delete;

  // The scrollable root; the caller places it (a tab page). Without a parent when the screen
  // goes, it goes with the screen.
  QWidget* Root() const;
  // The tab interface: the store fetches when the shell reports the screen, so nothing here.
  void OnShown() {}
  void OnHidden() {}
  // Ends the subscription; nothing renders and the buttons do nothing afterwards.
  void Close() { paged_.Close(); }
  bool Closed() const { return paged_.Closed(); }

 private:
  friend std::unique_ptr<Content> NewContent(ContentModel& m, OpenLink open);
  Content(ContentModel& m, OpenLink open);

  void build();
  void render();
  std::vector<proto::ContentItem> filtered() const;
  void rebuildRows(const std::vector<proto::ContentItem>& items);
  QWidget* newRow(const proto::ContentItem& item);
  void openItem(const std::string& attachment);
  void setMsg(const QString& text);

  OpenLink open_;
  QLineEdit* search_ = nullptr;
  widgets::Card* card_ = nullptr;
  QLabel* msg_ = nullptr;
  std::vector<proto::ContentItem> shown_;
  // One entry per item of the whole list: a separator above the row, both shown while it matches.
  screens::KeptRows<proto::ContentItem> rows_;
  // Last, so that it goes first: the root it deletes holds the widgets above.
  screens::PagedList paged_;
};

// Builds the screen, renders the store's current snapshot, then subscribes. Without open, links
// go to the running application's URL opener (an error when no application runs).
std::unique_ptr<Content> NewContent(ContentModel& m, OpenLink open = {});

}  // namespace tessolink::gui::content
