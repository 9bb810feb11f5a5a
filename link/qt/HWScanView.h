#pragma once
// The view of the hardware search window: a dialog with the form's menus ("File", "Scan speed" with
// its check marks, "Diagnostics") above the widgets of its controls at their bounds, its caption
// as title, its client size fixed. The port boxes, the number field, the buttons, the status list
// and the status bar are the form kit's widgets; the grid is a table over the form's configuration
// grid (its first row fixed as the column heads once there are two) and the tree a read-only tree
// of the form's nodes. The close box and Escape ask the form to close (it asks its close query).
// While a search runs on the main thread the view handles nothing; what the form asks to be
// painted at once (status lines, panels, the tree) is painted before the search goes on. GUI
// thread only.

#include <QDialog>
#include <QTableView>
#include <QTreeWidget>

#include "link/Sys_Setup.h"

class QMenuBar;

namespace linkqt {

class QmHWGridModel;

// The hardware grid: rows and cells read from the form's grid when it says they changed.
class QmHWGrid final : public QTableView, public plat::IControlObserver {
 public:
  QmHWGrid(THWGridControl& aControl, QWidget* aParent);
  ~QmHWGrid() override;
  void ControlChanged(plat::TControlBase& aControl, unsigned aWhat) override;
  void ControlDestroying(plat::TControlBase& aControl) override;

 private:
  void ApplyControl();
  THWGridControl* control_;
  QmHWGridModel* model_;
};

// The hardware tree: its items are made again from the control's nodes after a change (at once
// when the form asks for a paint), expanded as the nodes are; the operator's expanding and
// collapsing goes back to the nodes, and with AutoExpand selecting a node expands it.
class QmHWTree final : public QTreeWidget, public plat::IControlObserver {
 public:
  QmHWTree(plat::TTreeViewBase& aControl, QWidget* aParent);
  ~QmHWTree() override;
  void ControlChanged(plat::TControlBase& aControl, unsigned aWhat) override;
  void ControlDestroying(plat::TControlBase& aControl) override;
  // Makes the items again from the nodes now.
  void SyncItems();

 private:
  void ScheduleSync();
  plat::TTreeNode* NodeOf(QTreeWidgetItem* aItem) const;
  plat::TTreeViewBase* control_;
  bool dirty_ = false;
  bool scheduled_ = false;
  bool syncing_ = false;
  bool following_ = false;
};

class QmHWScanView final : public QDialog, public plat::IControlObserver {
 public:
  explicit QmHWScanView(THW_Scan_Form& aForm);
  ~QmHWScanView() override;

  THW_Scan_Form* Form() const { return form_; }
  QMenuBar* MenuBar() const { return menuBar_; }
  // The widget that holds the controls' widgets (the form's client area).
  QWidget* Client() const { return client_; }
  QmHWGrid* Grid() const { return grid_; }
  QmHWTree* Tree() const { return tree_; }

  void ControlChanged(plat::TControlBase& aControl, unsigned aWhat) override;
  void ControlDestroying(plat::TControlBase& aControl) override;

 protected:
  void closeEvent(QCloseEvent* aEvent) override;
  void reject() override;

 private:
  void Sync();
  THW_Scan_Form* form_;
  QMenuBar* menuBar_;
  QWidget* client_;
  QmHWGrid* grid_ = nullptr;
  QmHWTree* tree_ = nullptr;
};

}  // namespace linkqt
