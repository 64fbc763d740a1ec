/*
 * Ties a store's snapshots to the widgets that show a list loaded page by page. The constructor
 * makes the parts and leaves placing them to the screen. Follow keeps and draws the current
 * snapshot, then subscribes; apply does the same for later ones until Close, or until the root is
 * gone. The screen's render function reads the kept snapshot and comes back here to set the status
 * line and the paging.
 */
#include "gui/screens/paged.h"

#include <QLabel>
#include <QPushButton>
#include <QScrollArea>

#include "gui/model/friendly.h"
#include "gui/theme/theme.h"
#include "gui/widgets/card.h"

namespace tessolink::gui::screens {

namespace {
constexpr int kCapError = 200;
}  // namespace

PagedList::PagedList(Options o) : refresh_(std::move(o.refresh)), loadMore_(std::move(o.loadMore)) {
  const ScrollColumn sc = scrollRoot(o.rootName, o.pad);
  root_ = sc.root;
  column_ = sc.column;
  columnBox_ = sc.columnBox;

  errLabel_ = plainLabel();
  errLabel_->setObjectName("errLabel");
  errLabel_->setWordWrap(true);
  setTextColor(errLabel_, theme::ColorError);
  retry_ = new QPushButton(o.retryText);
  retry_->setObjectName("retry");
  setHighImportance(retry_);
  // The list as context object cuts the connection when it is destroyed, since an adopted root and
  // its buttons can outlive it.
  connect(retry_, &QPushButton::clicked, this, [this] {
    if (!closed_ && refresh_) refresh_();
  });
  errCard_ = new widgets::Card({errLabel_, retry_});
  errCard_->setObjectName("errCard");
  errCard_->hide();

  state_ = plainLabel();
  state_->setObjectName("state");
  state_->setWordWrap(true);
  setTextColor(state_, theme::ColorMuted);

  list_ = new QWidget;
  list_->setObjectName("list");
  listBox_ = paddedColumn(list_);

  more_ = new QPushButton(o.loadMoreText);
  more_->setObjectName("more");
  connect(more_, &QPushButton::clicked, this, [this] {
    if (!closed_ && loadMore_) loadMore_();
  });
  more_->hide();
}

PagedList::~PagedList() {
  Close();
  deleteUnadopted(root_);
}

void PagedList::Follow(SnapshotSource& m, std::function<void()> render) {
  render_ = std::move(render);
  snap_ = m.Snapshot();
  if (render_) render_();
  // Last, so that render_ and snap_ are set before apply can run.
  sub_.Start(m, this, &PagedList::apply);
}

void PagedList::apply(model::Snapshot s) {
  if (closed_ || !root_) return;  // the widgets may have gone with the window that held them
  snap_ = std::move(s);
  if (render_) render_();
}

void PagedList::Close() {
  if (closed_) return;
  // Set before End, so a snapshot that still arrives meanwhile is dropped by apply.
  closed_ = true;
  sub_.End();
}

QScrollArea* PagedList::Root() const { return root_; }

void PagedList::SetState(const QString& text) {
  setTextIfDiffers(state_, text);
  toggle(state_, !text.isEmpty());
}

void PagedList::showPaging(const std::string& error, bool loading, int64_t nextPage) {
  // The card follows the cleaned text: an error that cleans to nothing shows no card.
  const QString err = QString::fromStdString(model::Sanitize(error, kCapError));
  setTextIfDiffers(errLabel_, err);
  toggle(errCard_, !err.isEmpty());

  setEnabled(retry_, !loading);
  toggle(more_, nextPage > 0);
  setEnabled(more_, !loading);
  Relayout();
}

void PagedList::Relayout() {
  column_->updateGeometry();
  column_->update();
}

void placeRow(QVBoxLayout* box, QWidget* old, QWidget* row) {
  if (old != nullptr) {
    // replaceWidget hands back the layout item of old, which the caller owns; deleting it leaves
    // the widget, so old goes separately.
    delete box->replaceWidget(old, row);
    delete old;
  } else {
    box->addWidget(row);
  }
  row->show();
}

}  // namespace tessolink::gui::screens
