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
#include <QScrollBar>
#include <QWidget>
#include <string>
#include <optional>
#include <vector>

#include "platform/Controls.h"
#include "platform/ExtCtrls.h"
#include "platform/StdCtrls.h"
#include "platform/qt/QtWidgetDump.h"
#include "ui/qt/widgets/ControlBinding.h"

namespace uiqt {

// What an owner-drawn widget drew at its last paint, part by part, kept while drawings are recorded
// (the widget picture of a test run, platform/qt/QtWidgetDump.h).
using plat::qt::TDrawnPart;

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
// The operator's click on a tab selects it (the control's OnChange); one line of tabs that does not
// fit gets the two scroll buttons at its right end.
class QmPageControl : public QWidget, public plat::qt::IDrawnParts {
 public:
  QmPageControl(plat::TPageControlBase& aControl, QWidget* aParent);
  const std::vector<TDrawnPart>& Drawn() const override { return drawn_; }

 protected:
  void paintEvent(QPaintEvent* aEvent) override;
  void mousePressEvent(QMouseEvent* aEvent) override;

 private:
  void SyncPages();
  void PaintScrollButtons(QPainter& aPainter, const plat::TPageControlBase& aControl);
  plat::TPageControlBase& control_;
  ControlBinding* binding_;
  std::vector<TDrawnPart> drawn_;
};

// A list box: rows drawn by the control (owner-drawn) or its texts; a click (with its Ctrl and
// Shift for a multi-select list) selects a row and clicks the control; the wheel and the vertical
// scroll bar (while rows do not fit, or always with DisableNoScroll) scroll.
class QmListBox : public QWidget, public plat::qt::IDrawnParts {
 public:
  QmListBox(plat::TCustomListBox& aControl, QWidget* aParent);
  const std::vector<TDrawnPart>& Drawn() const override { return drawn_; }
  QScrollBar* ScrollBar() const { return bar_; }

 protected:
  void paintEvent(QPaintEvent* aEvent) override;
  void mouseReleaseEvent(QMouseEvent* aEvent) override;
  void wheelEvent(QWheelEvent* aEvent) override;
  void resizeEvent(QResizeEvent* aEvent) override;

 private:
  // What the rows of a list of texts (not owner-drawn) show: a change that leaves it as it was
  // drawn (a status list cleared and filled with the same lines) repaints nothing.
  struct TRow {
    std::string text;
    plat::TRect rect;
    unsigned state = 0;
    bool operator==(const TRow&) const = default;
  };
  struct TRowsLook {
    std::vector<TRow> rows;
    plat::TColor color = plat::clWindow;
    plat::TFont font;
    bool operator==(const TRowsLook&) const = default;
  };
  // None for an owner-drawn list (its rows show what it draws, not its texts).
  std::optional<TRowsLook> RowsLook() const;
  // Calls aRow(index, rect, state) for each row the list shows, top down: the one walk of the rows
  // that the paint and RowsLook share.
  template <class F>
  void ForEachShownRow(F&& aRow) const;
  QRect RowsArea() const;
  void SyncScrollBar();
  // The rows the list's height holds, at least one.
  int VisibleRows() const;
  plat::TCustomListBox& control_;
  ControlBinding* binding_;
  QScrollBar* bar_;
  std::vector<TDrawnPart> drawn_;
  std::optional<TRowsLook> shown_;  // as the last paint of the whole rows drew them
  bool lookPending_ = false;
};

class QmStatusBar : public QWidget, public plat::qt::IDrawnParts {
 public:
  QmStatusBar(plat::TStatusBar& aControl, QWidget* aParent);
  const std::vector<TDrawnPart>& Drawn() const override { return drawn_; }

 protected:
  void paintEvent(QPaintEvent* aEvent) override;

 private:
  plat::TStatusBar& control_;
  ControlBinding* binding_;
  std::vector<TDrawnPart> drawn_;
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
