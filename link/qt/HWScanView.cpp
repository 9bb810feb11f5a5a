/*
 * Shows the hardware search form as a Qt dialog and keeps its widgets in step with the form's
 * controls. State comes in through ControlChanged: the dialog renews its title and menu titles,
 * the grid resets its table model, and the tree makes its items again, at once for a repaint
 * request or in one pass when the event loop next runs. Input goes the other way, from tree items
 * to nodes and from the close box or Escape to the form's Close. Each observer clears its pointer
 * when ControlDestroying arrives, and its destructor unregisters only while that pointer is set.
 */
#include "link/qt/HWScanView.h"

#include <QAbstractTableModel>
#include <QCloseEvent>
#include <QHeaderView>
#include <QMenuBar>
#include <QTimer>
#include <QVBoxLayout>
#include <functional>

#include "link/qt/LinkViewParts.h"
#include "platform/qt/QtFormKit.h"

namespace linkqt {

namespace {

// The control's bounds, visibility and enabled state on its widget.
void ApplyPlacement(QWidget* aWidget, const plat::TControlBase& aControl) {
  aWidget->setGeometry(aControl.Left(), aControl.Top(), aControl.Width(), aControl.Height());
  aWidget->setVisible(aControl.Visible());
  aWidget->setEnabled(aControl.Enabled());
  aWidget->setFont(plat::qt::ToQFont(aControl.Font()));
}

}  // namespace

// -----------------------------------------------------------------------------------------------
// The grid

// The configuration grid's cells as a table: with a fixed row, row 0 gives the column heads and the
// table's rows are the grid's rows after it.
class QmHWGridModel final : public QAbstractTableModel {
 public:
  explicit QmHWGridModel(QObject* aParent) : QAbstractTableModel(aParent) {}

  // Also called with the same control again: the model keeps no copy of the cells, so the reset is
  // what tells the view to ask for counts and texts anew.
  void Reset(const THWGridControl* aControl) {
    beginResetModel();
    control_ = aControl;
    endResetModel();
  }
  // Clamped to the rows there are, so rowCount() cannot go negative: 17 grid rows with 1 fixed
  // give 16 table rows, 0 grid rows with 1 fixed give 0.
  int Fixed() const {
    return control_ ? std::max(0, std::min(control_->FixedRows(), control_->Grid().RowCount())) : 0;
  }
  int rowCount(const QModelIndex& aParent) const override {
    return control_ && !aParent.isValid() ? control_->Grid().RowCount() - Fixed() : 0;
  }
  int columnCount(const QModelIndex& aParent) const override {
    return control_ && !aParent.isValid() ? control_->Grid().ColCount() : 0;
  }
  QVariant data(const QModelIndex& aIndex, int aRole) const override {
    if (!control_ || aRole != Qt::DisplayRole || !aIndex.isValid()) return {};
    // With one fixed row, table row 0 reads grid row 1.
    return Text(control_->Grid().Cells(aIndex.column(), aIndex.row() + Fixed()));
  }
  QVariant headerData(int aSection, Qt::Orientation aOrientation, int aRole) const override {
    if (!control_ || aRole != Qt::DisplayRole || aOrientation != Qt::Horizontal || Fixed() == 0) return {};
    return Text(control_->Grid().Cells(aSection, 0));
  }
  Qt::ItemFlags flags(const QModelIndex& aIndex) const override {
    return aIndex.isValid() ? Qt::ItemIsEnabled | Qt::ItemIsSelectable : Qt::NoItemFlags;
  }

 private:
  // Not owned. Null before the first Reset and after the control is gone; the counts are then 0
  // and the texts empty.
  const THWGridControl* control_ = nullptr;
};

QmHWGrid::QmHWGrid(THWGridControl& aControl, QWidget* aParent)
    : QTableView(aParent), control_(&aControl), model_(new QmHWGridModel(this)) {
  setObjectName(Text(aControl.Name()));
  setModel(model_);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setWordWrap(false);
  verticalHeader()->hide();
  verticalHeader()->setDefaultSectionSize(24);
  horizontalHeader()->setDefaultSectionSize(64);
  horizontalHeader()->setSectionsClickable(false);
  aControl.AddObserver(this);
  ApplyControl();
}

QmHWGrid::~QmHWGrid() {
  if (control_) control_->RemoveObserver(this);
}

void QmHWGrid::ApplyControl() {
  if (!control_) return;
  ApplyPlacement(this, *control_);
  model_->Reset(control_);
  horizontalHeader()->setVisible(model_->Fixed() > 0);
}

void QmHWGrid::ControlChanged(plat::TControlBase&, unsigned aWhat) {
  ApplyControl();
  // repaint() paints before it returns; update() would wait for the event loop, which does not run
  // while a search holds the main thread.
  if (aWhat & plat::chRepaint) repaint();
}

// The model has its own pointer to the control, so it is reset too; otherwise a later paint would
// read a destroyed grid.
void QmHWGrid::ControlDestroying(plat::TControlBase&) {
  control_ = nullptr;
  model_->Reset(nullptr);
  hide();
}

// -----------------------------------------------------------------------------------------------
// The tree

namespace {
// The item data role that holds the address of the item's node.
constexpr int kNodeRole = Qt::UserRole + 1;
}

QmHWTree::QmHWTree(plat::TTreeViewBase& aControl, QWidget* aParent) : QTreeWidget(aParent), control_(&aControl) {
  setObjectName(Text(aControl.Name()));
  setHeaderHidden(true);
  setColumnCount(1);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setSelectionMode(QAbstractItemView::SingleSelection);
  // The operator's expanding and collapsing goes to the nodes (never while the items wait for a
  // sync: their nodes may be gone).
  const auto follow = [this](QTreeWidgetItem* aItem, bool aExpanded) {
    if (syncing_) return;
    plat::TTreeNode* node = NodeOf(aItem);
    if (!node) return;
    // The items show it already: the node's change notice needs no new items.
    following_ = true;
    aExpanded ? node->Expand(false) : node->Collapse(false);
    following_ = false;
  };
  connect(this, &QTreeWidget::itemExpanded, this, [follow](QTreeWidgetItem* i) { follow(i, true); });
  connect(this, &QTreeWidget::itemCollapsed, this, [follow](QTreeWidgetItem* i) { follow(i, false); });
  connect(this, &QTreeWidget::currentItemChanged, this, [this](QTreeWidgetItem* aNow, QTreeWidgetItem* aBefore) {
    // Clearing and refilling the tree can move the current item as well; that is not the
    // operator's choice and must not expand or collapse nodes.
    if (syncing_ || !control_ || !control_->AutoExpand()) return;
    // Selecting a node expands it; the one left collapses unless the new one lies under it.
    if (aBefore && aNow) {
      bool ancestor = false;
      // Looks for the item left among the parents of the new one: going from "Port 2" to "Ctrl 1"
      // below it keeps "Port 2" open, going to an item outside it collapses it. The setExpanded
      // calls emit the signals above, so the nodes follow.
      for (QTreeWidgetItem* p = aNow->parent(); p && !ancestor; p = p->parent()) ancestor = p == aBefore;
      if (!ancestor) aBefore->setExpanded(false);
    }
    if (aNow) aNow->setExpanded(true);
  });
  aControl.AddObserver(this);
  ApplyPlacement(this, aControl);
  SyncItems();
}

QmHWTree::~QmHWTree() {
  if (control_) control_->RemoveObserver(this);
}

// Gives null while dirty_ is set: the items still hold the addresses of nodes that may have been
// deleted since the last sync.
plat::TTreeNode* QmHWTree::NodeOf(QTreeWidgetItem* aItem) const {
  if (!aItem || dirty_ || !control_) return nullptr;
  return static_cast<plat::TTreeNode*>(aItem->data(0, kNodeRole).value<void*>());
}

void QmHWTree::SyncItems() {
  dirty_ = false;
  if (!control_) return;
  // Mutes the handlers for expanding, collapsing and selecting, which would otherwise write back
  // to the nodes being read.
  syncing_ = true;
  clear();
  std::function<void(plat::TTreeNode*, QTreeWidgetItem*)> add = [&](plat::TTreeNode* aNode, QTreeWidgetItem* aItem) {
    aItem->setText(0, Text(aNode->Text()));
    aItem->setData(0, kNodeRole, QVariant::fromValue(static_cast<void*>(aNode)));
    for (int i = 0; i < aNode->Count(); ++i) add(aNode->Item(i), new QTreeWidgetItem(aItem));
  };
  for (int r = 0; r < control_->RootCount(); ++r) add(control_->Root(r), new QTreeWidgetItem(this));
  // Expanded as the nodes are, parents first.
  std::function<void(QTreeWidgetItem*)> expand = [&](QTreeWidgetItem* aItem) {
    auto* node = static_cast<plat::TTreeNode*>(aItem->data(0, kNodeRole).value<void*>());
    aItem->setExpanded(node->Expanded());
    for (int i = 0; i < aItem->childCount(); ++i) expand(aItem->child(i));
  };
  for (int i = 0; i < topLevelItemCount(); ++i) expand(topLevelItem(i));
  syncing_ = false;
}

// Many changes in a row give one rebuild: the first starts a zero timer, the later ones find
// scheduled_ set. With the tree as its context, the timer's call is dropped if the tree is deleted
// first.
void QmHWTree::ScheduleSync() {
  if (scheduled_) return;
  scheduled_ = true;
  QTimer::singleShot(0, this, [this] {
    scheduled_ = false;
    // A repaint request may have synced the items since the timer was set; then nothing is left to
    // do.
    if (dirty_) SyncItems();
  });
}

void QmHWTree::ControlChanged(plat::TControlBase&, unsigned aWhat) {
  // This notice answers the call made in follow. A rebuild here would throw away the selection on
  // each click that expands or collapses.
  if (following_) return;
  // Set before the sync, so that from here on NodeOf() gives out no old address.
  dirty_ = true;
  if (aWhat & plat::chRepaint) {
    // The form goes on working on the main thread: the nodes are whole now, shown at once.
    ApplyPlacement(this, *control_);
    SyncItems();
    repaint();
    return;
  }
  ScheduleSync();
}

// The items go too, as they hold node addresses. A sync still waiting on the timer finds no
// control and returns.
void QmHWTree::ControlDestroying(plat::TControlBase&) {
  control_ = nullptr;
  syncing_ = true;
  clear();
  syncing_ = false;
  hide();
}

// -----------------------------------------------------------------------------------------------
// The window

QmHWScanView::QmHWScanView(THW_Scan_Form& aForm) : QDialog(nullptr), form_(&aForm) {
  setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::CustomizeWindowHint | Qt::WindowSystemMenuHint |
                 Qt::WindowCloseButtonHint | Qt::WindowMinimizeButtonHint);
  setObjectName(Text(aForm.Name()));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  // Holds the dialog at its size hint, the menu bar plus the fixed client area, so it cannot be
  // resized.
  layout->setSizeConstraint(QLayout::SetFixedSize);
  menuBar_ = new QMenuBar(this);
  FillMenuBar(menuBar_, *aForm.MainMenu1);
  layout->setMenuBar(menuBar_);
  client_ = new QWidget(this);
  client_->setFixedSize(aForm.ClientWidth(), aForm.ClientHeight());
  client_->setAutoFillBackground(true);
  layout->addWidget(client_);
  for (int i = 0; i < aForm.ControlCount(); ++i) {
    plat::TControlBase* c = aForm.Controls(i);
    if (!c) continue;
    QWidget* w = nullptr;
    // The grid and the tree get the widgets of this file; the form kit makes the others and may
    // give null.
    if (c == aForm.HWGrid)
      w = grid_ = new QmHWGrid(*aForm.HWGrid, client_);
    else if (c == aForm.HWTree)
      w = tree_ = new QmHWTree(*aForm.HWTree, client_);
    else
      w = plat::qt::CreateControlWidget(*c, client_);
    if (w) w->setVisible(c->Visible());
  }
  aForm.AddObserver(this);
  Sync();
}

QmHWScanView::~QmHWScanView() {
  if (form_) form_->RemoveObserver(this);
}

// Renews titles only; the entries below them are read when a menu opens.
void QmHWScanView::Sync() {
  if (!form_) return;
  setWindowTitle(Text(form_->Caption()));
  SyncMenuTitles(menuBar_, *form_->MainMenu1);
}

void QmHWScanView::ControlChanged(plat::TControlBase&, unsigned aWhat) {
  // Titles come first, so that a notice with both bits paints the new ones.
  if (aWhat & plat::chAppearance) Sync();
  if (aWhat & plat::chRepaint) repaint();
}

void QmHWScanView::ControlDestroying(plat::TControlBase&) {
  form_ = nullptr;
  hide();
}

void QmHWScanView::closeEvent(QCloseEvent* aEvent) {
  // The form decides (it asks when rows are unsaved): a modal run ends with its close.
  aEvent->ignore();
  if (form_) form_->Close();
}

// Escape arrives here. QDialog::reject() is not called, since it would hide the window before the
// form had decided.
void QmHWScanView::reject() {
  if (form_) form_->Close();
}

}  // namespace linkqt
