#pragma once
// The widgets that show the form kit's controls. Each is bound to its control (ControlBinding):
// owner-drawn ones paint through the control's own drawing routine on a canvas (QtCanvas), under
// the model's read guard; the standard ones (label, button, edit, check box, combo box, group box)
// are Qt's, kept in step with the control and handing the operator's input to it.
//
// GUI thread only.

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QWidget>

#include "platform/Controls.h"
#include "platform/ExtCtrls.h"
#include "platform/StdCtrls.h"
#include "ui/qt/widgets/ControlBinding.h"

namespace uiqt {

// A plain container (a tab sheet, a form's client area, any control without a widget of its own):
// filled with the control's colour.
class QmContainer : public QWidget {
 public:
  QmContainer(plat::TControlBase& aControl, QWidget* aParent);
  ControlBinding* Binding() const { return binding_; }

 protected:
  void paintEvent(QPaintEvent* aEvent) override;
  ControlBinding* binding_;
};

// A panel: bevels, its own fill under any style, and a caption on several lines (a cell).
class QmPanel : public QWidget {
 public:
  QmPanel(plat::TPanelBase& aPanel, QWidget* aParent);

 protected:
  void paintEvent(QPaintEvent* aEvent) override;

 private:
  ControlBinding* binding_;
};

// A page control with its own tab bar in rows (QTabBar has none). Without a custom style the tabs
// are the control's drawing (owner-drawn) or the style's tabs with the control's content; under a
// custom style the style's selected-tab background first for page controls with a tab style hook.
// The operator's click on a tab selects it (the control's OnChange).
class QmPageControl : public QWidget {
 public:
  QmPageControl(plat::TPageControlBase& aControl, QWidget* aParent);

 protected:
  void paintEvent(QPaintEvent* aEvent) override;
  void mousePressEvent(QMouseEvent* aEvent) override;

 private:
  void SyncPages();
  plat::TPageControlBase& control_;
  ControlBinding* binding_;
};

// A list box: rows drawn by the control (owner-drawn) or its texts; a click (with its Ctrl and
// Shift for a multi-select list) selects a row and clicks the control; the wheel scrolls.
class QmListBox : public QWidget {
 public:
  QmListBox(plat::TCustomListBox& aControl, QWidget* aParent);

 protected:
  void paintEvent(QPaintEvent* aEvent) override;
  void mouseReleaseEvent(QMouseEvent* aEvent) override;
  void wheelEvent(QWheelEvent* aEvent) override;

 private:
  plat::TCustomListBox& control_;
  ControlBinding* binding_;
};

class QmStatusBar : public QWidget {
 public:
  QmStatusBar(plat::TStatusBar& aControl, QWidget* aParent);

 protected:
  void paintEvent(QPaintEvent* aEvent) override;

 private:
  plat::TStatusBar& control_;
  ControlBinding* binding_;
};

// The standard controls on Qt's widgets.
QWidget* CreateLabel(plat::TLabel& aLabel, QWidget* aParent);
QWidget* CreateButton(plat::TButton& aButton, QWidget* aParent);
QWidget* CreateEdit(plat::TEdit& aEdit, QWidget* aParent);
QWidget* CreateCheckBox(plat::TCheckBox& aBox, QWidget* aParent);
QWidget* CreateComboBox(plat::TComboBox& aBox, QWidget* aParent);
QWidget* CreateGroupBox(plat::TGroupBox& aBox, QWidget* aParent);
QWidget* CreateImage(plat::TImage& aImage, QWidget* aParent);

}  // namespace uiqt
