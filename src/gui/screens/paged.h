#pragma once
// What the content screen and the notifications list share: a list that the store loads page by
// page (a model::List of the snapshots), drawn in a scrollable column. PagedList holds the tie to
// the store (the current snapshot drawn first, then every later one until Close) and the parts that
// show the paging: the error card with "Retry" while the last page failed, the status line, the
// column of rows and "Load more" while the server has further pages. KeptRows keeps the rows of
// that column, one per item. Each screen places the parts in its own layout, brings its own texts
// and draws its own rows. UI thread only.
#include <QMargins>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVBoxLayout>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "gui/model/snapshot.h"
#include "gui/screens/model_of.h"
#include "gui/screens/screens.h"

class QLabel;
class QPushButton;
class QScrollArea;

namespace tessolink::gui::widgets {
class Card;
}

namespace tessolink::gui::screens {

// Whether two item lists are the same for drawing: the same count, and same true for the items at
// every place.
template <typename T, typename Same>
bool sameItems(const std::vector<T>& a, const std::vector<T>& b, Same same) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!same(a[i], b[i])) return false;
  }
  return true;
}

// Object names of the parts: "errCard" (with "errLabel" and "retry"), "state", "list" and "more".
class PagedList : public QObject {
  Q_OBJECT
 public:
  struct Options {
    QString rootName;  // the scrollable root's object name
    QMargins pad;      // around the column
    QString retryText;
    QString loadMoreText;
    std::function<void()> refresh;   // what "Retry" asks of the store: a fresh first page
    std::function<void()> loadMore;  // what "Load more" asks: the next page
  };
  // Builds the root and the parts (the error card and "Load more" hidden); the column is left
  // empty for the screen to fill.
  explicit PagedList(Options o);
  // Closes, and deletes the root unless something adopted it.
  ~PagedList() override;
  PagedList(const PagedList&) = delete;
  PagedList& operator=(const PagedList&) = delete;

  // Takes the store's current snapshot and draws it with render, then subscribes: each later
  // snapshot is kept and drawn the same way, unless the list is closed or its root went with the
  // window that held it.
  void Follow(SnapshotSource& m, std::function<void()> render);
  // The snapshot drawn last.
  const model::Snapshot& Snap() const { return snap_; }
  // Ends the subscription for good; the buttons do nothing afterwards. Later calls do nothing.
  void Close();
  bool Closed() const { return closed_; }

  // The scrollable root: a vertical-only scroll around the column, padded. Without a parent when
  // the list goes, it goes with the list.
  QScrollArea* Root() const;
  // The column the screen fills with the parts below and its own, in its order.
  QVBoxLayout* Column() const { return columnBox_; }
  widgets::Card* ErrorCard() const { return errCard_; }
  QLabel* State() const { return state_; }
  QWidget* List() const { return list_; }
  QVBoxLayout* ListBox() const { return listBox_; }
  QPushButton* More() const { return more_; }

  // The status line: text, shown exactly when it is not empty.
  void SetState(const QString& text);
  // Shows l's paging: its error cleaned and capped at 200 characters in the error card, shown
  // exactly when that is not empty (also over rows already loaded: a later page failed); "Retry"
  // enabled and "Load more" enabled while no page loads, "Load more" shown while there is a next
  // page. Then the column is laid out anew.
  template <typename T>
  void ShowPaging(const model::List<T>& l) {
    showPaging(l.Error, l.Loading, l.NextPage);
  }
  // Lays the column out anew, after the screen changed what shows in it.
  void Relayout();

 private:
  void apply(model::Snapshot s);
  void showPaging(const std::string& error, bool loading, int64_t nextPage);

  std::function<void()> refresh_;
  std::function<void()> loadMore_;
  std::function<void()> render_;
  Subscription sub_;
  QPointer<QScrollArea> root_;
  QWidget* column_ = nullptr;
  QVBoxLayout* columnBox_ = nullptr;
  QLabel* errLabel_ = nullptr;
  QPushButton* retry_ = nullptr;
  widgets::Card* errCard_ = nullptr;
  QLabel* state_ = nullptr;
  QWidget* list_ = nullptr;
  QVBoxLayout* listBox_ = nullptr;
  QPushButton* more_ = nullptr;
  model::Snapshot snap_;
  bool closed_ = false;
};

// Puts row in old's place in box (deleting old), or at the end when there is no old, and shows it:
// a row the toolkit would show by itself later could undo a screen hiding it meanwhile.
void placeRow(QVBoxLayout* box, QWidget* old, QWidget* row);

// The rows of a list, one per item in item order, in a column. Sync keeps the row of every item
// that is the same at its place (and hands it to keep, which may bring it up to date), builds the
// others anew with make and drops the rows past the end: a new page or one changed item builds no
// other row again.
template <typename T>
class KeptRows {
 public:
  using Same = bool (*)(const T&, const T&);
  explicit KeptRows(Same same) : same_(same) {}

  // make: const T& → QWidget* (a new row, without a parent); keep: (QWidget* row, const T&).
  template <typename Make, typename Keep>
  void Sync(QVBoxLayout* box, const std::vector<T>& items, Make make, Keep keep) {
    for (size_t i = 0; i < items.size(); ++i) {
      if (i < rows_.size() && same_(rows_[i].item, items[i])) {
        keep(rows_[i].row, items[i]);
        continue;
      }
      QWidget* row = make(items[i]);
      if (i < rows_.size()) {
        placeRow(box, rows_[i].row, row);
        rows_[i] = Entry{items[i], row};
      } else {
        placeRow(box, nullptr, row);
        rows_.push_back(Entry{items[i], row});
      }
    }
    while (rows_.size() > items.size()) {
      delete rows_.back().row;
      rows_.pop_back();
    }
  }
  template <typename Make>
  void Sync(QVBoxLayout* box, const std::vector<T>& items, Make make) {
    Sync(box, items, make, [](QWidget*, const T&) {});
  }

  size_t Size() const { return rows_.size(); }
  const T& Item(size_t i) const { return rows_[i].item; }
  QWidget* Row(size_t i) const { return rows_[i].row; }

 private:
  struct Entry {
    T item;
    QWidget* row;
  };
  Same same_;
  std::vector<Entry> rows_;
};

}  // namespace tessolink::gui::screens
