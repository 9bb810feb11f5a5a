#include "ui/qt/AutosetViews.h"

#include <QAbstractTableModel>
#include <QContextMenuEvent>
#include <QHeaderView>
#include <QKeyEvent>
#include <QPointer>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <QTableView>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

#include "platform/qt/QtFormKit.h"
#include "ui/frmAnomalies.h"
#include "ui/readconfig.h"
#include "ui/qt/widgets/ControlBinding.h"
#include "ui/qt/widgets/FormView.h"
#include "ui/qt/widgets/Menus.h"
#include "ui/qt/widgets/WidgetFactory.h"

namespace uiqt {

namespace {

// ---------------------------------------------------------------------------------------------
// Anomalies: the generic dialog with the rows of sgJars in a table at its bounds.

void FillJarTable(QTableWidget& aTable, TFrmAnomalies& aForm) {
  aForm.FormResize(&aForm);
  const int rows = static_cast<int>(aForm.Rows.size());
  aTable.setColumnCount(4);
  aTable.setRowCount(std::max(0, rows - 1));
  for (int c = 0; c < 4; ++c) {
    aTable.setHorizontalHeaderItem(c, new QTableWidgetItem(QString::fromStdString(aForm.Rows[0][static_cast<size_t>(c)])));
    aTable.setColumnWidth(c, aForm.ColWidths[static_cast<size_t>(c)]);
  }
  for (int r = 1; r < rows; ++r)
    for (int c = 0; c < 4; ++c) {
      auto* item = new QTableWidgetItem(QString::fromStdString(aForm.Rows[static_cast<size_t>(r)][static_cast<size_t>(c)]));
      item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
      aTable.setItem(r - 1, c, item);
    }
}

QWidget* CreateAnomaliesView(plat::TForm& aForm) {
  auto& form = static_cast<TFrmAnomalies&>(aForm);
  QWidget* view = CreateFormView(aForm);
  auto* table = new QTableWidget(view);
  table->setObjectName("sgJars");
  table->setGeometry(form.sgJars->Left(), form.sgJars->Top(), form.sgJars->Width(), form.sgJars->Height());
  table->verticalHeader()->hide();
  table->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
  table->verticalHeader()->setDefaultSectionSize(20);
  FillJarTable(*table, form);
  return view;
}

// ---------------------------------------------------------------------------------------------
// The grid editor.

// The form's grid as the tables see it. Its shape is the one last shown: a grid that grew or shrank
// is shown anew (the tables' editors close with it); new texts in a grid of the same shape are only
// repainted, so that an editor open in a cell stays the view's own.
class ConfigModel : public QAbstractTableModel {
 public:
  explicit ConfigModel(TFrm_readconfig& aForm)
      : form_(aForm), rows_(aForm.configgrid().RowCount()), cols_(aForm.configgrid().ColCount()) {}
  int rowCount(const QModelIndex& = {}) const override { return rows_; }
  int columnCount(const QModelIndex& = {}) const override { return cols_; }
  QVariant data(const QModelIndex& i, int role) const override {
    if (gone_ || (role != Qt::DisplayRole && role != Qt::EditRole) || !InGrid(i.row(), i.column())) return {};
    return QString::fromStdString(form_.configgrid().Cells(i.column(), i.row()));
  }
  // The header row is shown as the column headers: it stays while the grid scrolls.
  QVariant headerData(int section, Qt::Orientation o, int role) const override {
    if (gone_ || role != Qt::DisplayRole) return {};
    if (o == Qt::Horizontal) return InGrid(0, section) ? QString::fromStdString(form_.configgrid().Cells(section, 0)) : QString();
    return section;
  }
  Qt::ItemFlags flags(const QModelIndex& i) const override {
    Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    if (gone_) return f;
    if ((form_.Options & goEditing) && i.row() >= form_.FixedRows) f |= Qt::ItemIsEditable;
    return f;
  }
  bool setData(const QModelIndex& i, const QVariant& v, int role) override {
    if (gone_ || role != Qt::EditRole || !InGrid(i.row(), i.column())) return false;
    const bool ok = form_.SetCellText(i.column(), i.row(), v.toString().toStdString());
    if (!ok) return false;
    emit dataChanged(i, i);
    if (OnCellEdited) OnCellEdited();
    return true;
  }
  void Refresh() {
    if (gone_) return;
    const int rows = form_.configgrid().RowCount(), cols = form_.configgrid().ColCount();
    if (rows != rows_ || cols != cols_) {
      beginResetModel();
      rows_ = rows, cols_ = cols;
      endResetModel();
      return;
    }
    if (rows_ == 0 || cols_ == 0) return;
    emit dataChanged(index(0, 0), index(rows_ - 1, cols_ - 1));
    emit headerDataChanged(Qt::Horizontal, 0, cols_ - 1);
  }
  // The form is going: the tables see an empty grid from now on.
  void FormFreed() {
    beginResetModel();
    gone_ = true;
    rows_ = cols_ = 0;
    endResetModel();
  }
  // A cell took an edited text (the delegate closes its editor after this returns).
  std::function<void()> OnCellEdited;

 private:
  bool InGrid(int aRow, int aCol) const {
    return aRow >= 0 && aCol >= 0 && aRow < form_.configgrid().RowCount() && aCol < form_.configgrid().ColCount();
  }
  TFrm_readconfig& form_;
  bool gone_ = false;
  int rows_ = 0, cols_ = 0;
};

// A table's delegate that knows the editor it has open, so that a save takes what was typed into
// a cell no key has ended yet.
class CellDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  QWidget* createEditor(QWidget* aParent, const QStyleOptionViewItem& aOption, const QModelIndex& aIndex) const override {
    QWidget* editor = QStyledItemDelegate::createEditor(aParent, aOption, aIndex);
    editor_ = editor;
    return editor;
  }
  void destroyEditor(QWidget* aEditor, const QModelIndex& aIndex) const override {
    if (editor_ == aEditor) editor_ = nullptr;
    QStyledItemDelegate::destroyEditor(aEditor, aIndex);
  }
  // The open editor's text goes into its cell and the editor closes, as Return does.
  void EndEdit() {
    QWidget* editor = editor_;
    if (!editor) return;
    emit commitData(editor);
    emit closeEditor(editor, QAbstractItemDelegate::NoHint);
  }

 private:
  mutable QPointer<QWidget> editor_;
};

class ReadConfigView;
ReadConfigView* ViewOf(const plat::TForm& aForm);

class ReadConfigView : public QmFormView {
 public:
  explicit ReadConfigView(TFrm_readconfig& aForm) : QmFormView(aForm), form_(aForm), model_(aForm) {
    setObjectName("Frm_readconfig");
    auto* bar = CreateMenuBar(*aForm.MainMenu1, this);
    bar->setGeometry(0, 0, aForm.ClientWidth(), 22);
    grid_ = new QTableView(this);
    grid_->setObjectName("configgrid");
    grid_->setGeometry(0, 24, aForm.ClientWidth(), aForm.Lstb_system_summary->Top() - 30);
    frozen_ = new QTableView(grid_);
    frozen_->setObjectName("configgridFrozen");
    for (QTableView* t : {grid_, frozen_}) {
      t->setModel(&model_);
      t->setItemDelegate(new CellDelegate(t));
      t->verticalHeader()->hide();
      t->horizontalHeader()->setDefaultSectionSize(TFrm_readconfig::kDefaultColWidth);
      t->verticalHeader()->setDefaultSectionSize(TFrm_readconfig::kDefaultRowHeight + 4);
      t->setSelectionMode(QAbstractItemView::ContiguousSelection);
      t->setEditTriggers(QAbstractItemView::AnyKeyPressed | QAbstractItemView::DoubleClicked |
                         QAbstractItemView::EditKeyPressed);
      t->installEventFilter(this);
      t->viewport()->installEventFilter(this);
      t->setContextMenuPolicy(Qt::DefaultContextMenu);
    }
    frozen_->setFocusPolicy(Qt::NoFocus);
    frozen_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    frozen_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    frozen_->setStyleSheet("QTableView { background-color: palette(button); }");
    connect(grid_->verticalScrollBar(), &QScrollBar::valueChanged, frozen_->verticalScrollBar(), &QScrollBar::setValue);
    connect(frozen_->verticalScrollBar(), &QScrollBar::valueChanged, grid_->verticalScrollBar(), &QScrollBar::setValue);
    connect(grid_->horizontalHeader(), &QHeaderView::sectionResized, this,
            [this](int, int, int) { PlaceFrozen(); });
    connect(grid_->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] { SelectionFromView(); });
    connect(frozen_->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] { SelectionFromView(); });
    // An edited cell is the end of the operator's typing: the form copies the text into the rest
    // of the selection. The tables show that once the delegate has closed its editor.
    model_.OnCellEdited = [this] {
      uint16_t key = 0;
      form_.onKeyUpConfigGrid(&form_, key, 0);
      QTimer::singleShot(0, this, [this] { Refresh(); });
    };
    aForm.OnViewChanged = [this] { Refresh(); };
    aForm.OnEndCellEdit = [this] {
      for (QTableView* t : {grid_, frozen_})
        if (auto* delegate = dynamic_cast<CellDelegate*>(t->itemDelegate())) delegate->EndEdit();
    };
    aForm.OnViewFormFreed = [this] {
      formFreed_ = true;
      form_.OnViewChanged = nullptr;
      form_.OnEndCellEdit = nullptr;
      model_.FormFreed();
    };
    QTimer::singleShot(0, this, [this] { Refresh(); });
  }
  // The form may be gone first (its view is deleted later).
  ~ReadConfigView() override {
    if (Live()) {
      form_.OnViewChanged = nullptr;
      form_.OnEndCellEdit = nullptr;
      form_.OnViewFormFreed = nullptr;
    }
  }

  QTableView* Grid() const { return grid_; }
  QTableView* Frozen() const { return frozen_; }

  // The form's grid, frozen columns, selection and options, shown.
  void Refresh() {
    if (syncing_ || !Live()) return;
    syncing_ = true;
    model_.Refresh();
    for (QTableView* t : {grid_, frozen_}) {
      t->setRowHidden(0, true);
      t->setEditTriggers((form_.Options & goEditing) ? (QAbstractItemView::AnyKeyPressed | QAbstractItemView::DoubleClicked |
                                                         QAbstractItemView::EditKeyPressed)
                                                      : QAbstractItemView::NoEditTriggers);
    }
    for (int c = 0; c < model_.columnCount(); ++c) frozen_->setColumnHidden(c, c >= form_.FixedCols);
    frozen_->setVisible(form_.FixedCols > 0);
    const TGridRect& s = form_.Selection;
    for (QTableView* t : {grid_, frozen_}) {
      QItemSelection sel(model_.index(s.Top, s.Left), model_.index(s.Bottom, s.Right));
      t->selectionModel()->select(sel, QItemSelectionModel::ClearAndSelect);
      t->selectionModel()->setCurrentIndex(model_.index(form_.Row, form_.Col), QItemSelectionModel::NoUpdate);
    }
    PlaceFrozen();
    // The focused cell in sight (a failing cell the form chose may lie beyond the visible part).
    if (form_.Col >= form_.FixedCols) grid_->scrollTo(model_.index(form_.Row, form_.Col));
    syncing_ = false;
  }

 protected:
  bool eventFilter(QObject* aObject, QEvent* aEvent) override {
    if (!Live()) return false;
    if (aEvent->type() == QEvent::KeyPress && (aObject == grid_ || aObject == frozen_)) {
      auto* k = static_cast<QKeyEvent*>(aEvent);
      uint16_t key = VirtualKeyOf(k->key());
      // A character without a key code of its own ("-", ".", "é") is a character key, not the code
      // its character happens to share: "-" is 0x2D, the Insert key's code, and "." the Delete key's.
      if (!key && !k->text().isEmpty() && k->text().at(0).isPrint()) key = vk::Character;
      const plat::TShiftState shift = ShiftOf(k->modifiers(), {});
      if (k->modifiers() & Qt::ControlModifier && (k->key() == Qt::Key_C || k->key() == Qt::Key_V))
        key = static_cast<uint16_t>(k->key());
      const uint16_t pressed = key;
      form_.onKeyDownConfigGrid(&form_, key, shift);
      if (form_.BlockCopying() || !key) {
        char32_t ch = k->text().isEmpty() ? 0 : k->text().at(0).unicode();
        if (form_.BlockCopying() && ch) form_.onKeyPressConfigGrid(&form_, ch);
        Refresh();
        if (!key || form_.BlockCopying() || pressed == vk::Insert || pressed == vk::Delete || pressed == vk::Escape)
          return true;
      }
      if (pressed == vk::Insert || pressed == vk::Delete || pressed == vk::Escape) {
        Refresh();
        return true;
      }
      return false;
    }
    if (aEvent->type() == QEvent::KeyRelease && (aObject == grid_ || aObject == frozen_)) {
      auto* k = static_cast<QKeyEvent*>(aEvent);
      uint16_t key = VirtualKeyOf(k->key());
      form_.onKeyUpConfigGrid(&form_, key, ShiftOf(k->modifiers(), {}));
      return false;
    }
    if (aEvent->type() == QEvent::MouseButtonPress && (aObject == grid_->viewport() || aObject == frozen_->viewport())) {
      auto* m = static_cast<QMouseEvent*>(aEvent);
      form_.configgridMouseDown(&form_, m->button() == Qt::RightButton ? plat::mbRight : plat::mbLeft,
                                ShiftOf(m->modifiers(), m->buttons()), m->position().toPoint().x(),
                                m->position().toPoint().y());
      if ((m->modifiers() & Qt::ControlModifier) && (m->modifiers() & Qt::AltModifier)) {
        Refresh();
        return true;
      }
    }
    if (aEvent->type() == QEvent::MouseButtonRelease && (aObject == grid_->viewport() || aObject == frozen_->viewport())) {
      form_.onClickConfigGrid(&form_);
      if (form_.BlockCopying()) QTimer::singleShot(0, this, [this] { Refresh(); });
    }
    if (aEvent->type() == QEvent::ContextMenu && (aObject == grid_ || aObject == frozen_) && form_.PopupAttached) {
      auto* c = static_cast<QContextMenuEvent*>(aEvent);
      form_.PopupMenu1->PopupComponent = &form_;
      form_.PopupMenu1->Popup(c->globalPos().x(), c->globalPos().y());
      Refresh();
      return true;
    }
    return QmFormView::eventFilter(aObject, aEvent);
  }

  void resizeEvent(QResizeEvent* e) override {
    QmFormView::resizeEvent(e);
    PlaceFrozen();
  }

 private:
  // The form is whole: neither freed nor being freed.
  bool Live() const { return !formFreed_ && Form(); }

  void PlaceFrozen() {
    if (!Live()) return;
    int width = 0;
    for (int c = 0; c < form_.FixedCols && c < model_.columnCount(); ++c) width += grid_->columnWidth(c);
    for (int c = 0; c < model_.columnCount(); ++c) frozen_->setColumnWidth(c, grid_->columnWidth(c));
    frozen_->setGeometry(grid_->frameWidth(), grid_->frameWidth(), width,
                         grid_->viewport()->height() + grid_->horizontalHeader()->height());
    frozen_->verticalScrollBar()->setValue(grid_->verticalScrollBar()->value());
    // The scrolling part starts where the frozen columns end: scrolling moves from there.
    grid_->setHorizontalScrollMode(QAbstractItemView::ScrollPerItem);
  }

  void SelectionFromView() {
    if (syncing_ || !Live()) return;
    auto* source = qobject_cast<QItemSelectionModel*>(sender());
    if (!source) return;
    const QModelIndex current = source->currentIndex();
    const QItemSelection sel = source->selection();
    if (!current.isValid()) return;
    if (form_.BlockCopying()) {
      form_.SelectCell(current.column(), current.row());
    } else if (!sel.isEmpty()) {
      const QItemSelectionRange& r = sel.first();
      form_.SelectRange({r.left(), r.top(), r.right(), r.bottom()}, current.column(), current.row());
    } else {
      form_.SelectCell(current.column(), current.row());
    }
    QTimer::singleShot(0, this, [this] { Refresh(); });
  }

  TFrm_readconfig& form_;
  ConfigModel model_;
  QTableView* grid_;
  QTableView* frozen_;
  bool syncing_ = false;
  bool formFreed_ = false;
};

QWidget* CreateReadConfigView(plat::TForm& aForm) { return new ReadConfigView(static_cast<TFrm_readconfig&>(aForm)); }

ReadConfigView* ViewOf(const plat::TForm& aForm) { return dynamic_cast<ReadConfigView*>(plat::qt::FormView(aForm)); }

}  // namespace

QTableView* ReadConfigGrid(const plat::TForm& aForm) {
  ReadConfigView* v = ViewOf(aForm);
  return v ? v->Grid() : nullptr;
}

QTableView* ReadConfigFrozenGrid(const plat::TForm& aForm) {
  ReadConfigView* v = ViewOf(aForm);
  return v ? v->Frozen() : nullptr;
}

void RegisterAutosetViews() {
  // The calculate dialog keeps its size (a dialog border); the anomalies review is 562 x 361.
  plat::qt::RegisterFormView("TCalculateAlarmsForm", &CreateFormView);
  plat::qt::RegisterFormView("TFrmAnomalies", &CreateAnomaliesView);
  plat::qt::RegisterFormView("TFrm_readconfig", &CreateReadConfigView);
}

}  // namespace uiqt
