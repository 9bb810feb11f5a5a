/*
 * Turns a tree of controls into a tree of bound Qt widgets. CreateControlWidget has CreateOwn pick
 * the widget for one control, first from the registered factories and then from the built-in
 * classes, and then calls itself for the child controls. FindControlWidget goes the other way,
 * from a control to its widget, through the ControlBinding.
 */
#include "ui/qt/widgets/WidgetFactory.h"

#include <vector>

#include "ui/qt/widgets/Widgets.h"

namespace uiqt {

namespace {

// A local static is built on first use, so a registration works however early it comes.
std::vector<TWidgetFactory>& Factories() {
  static std::vector<TWidgetFactory> factories;
  return factories;
}

QWidget* CreateOwn(plat::TControlBase& c, QWidget* parent) {
  // Walks from the newest registration back; a factory that returns nullptr passes the control on,
  // so a registered factory can also replace a built-in widget.
  for (auto it = Factories().rbegin(); it != Factories().rend(); ++it)
    if (QWidget* w = (*it)(c, parent)) return w;
  if (auto* x = dynamic_cast<plat::TPageControlBase*>(&c)) return new QmPageControl(*x, parent);
  if (auto* x = dynamic_cast<plat::TTabSheetBase*>(&c)) {
    auto* w = new QmContainer(c, parent);
    // A sheet shows only while it is its page control's active page and visible itself; one
    // without a page control stays hidden.
    w->Binding()->VisibleRule = [x] {
      const plat::TPageControlBase* pc = x->PageControl();
      return pc && pc->ActivePage() == x && x->Visible();
    };
    return w;
  }
  if (auto* x = dynamic_cast<plat::TPanelBase*>(&c)) return new QmPanel(*x, parent);
  if (auto* x = dynamic_cast<plat::TCustomListBox*>(&c)) return new QmListBox(*x, parent);
  if (auto* x = dynamic_cast<plat::TStatusBar*>(&c)) return new QmStatusBar(*x, parent);
  if (auto* x = dynamic_cast<plat::TLabel*>(&c)) return CreateLabel(*x, parent);
  if (auto* x = dynamic_cast<plat::TButton*>(&c)) return CreateButton(*x, parent);
  if (auto* x = dynamic_cast<plat::TEdit*>(&c)) return CreateEdit(*x, parent);
  if (auto* x = dynamic_cast<plat::TCheckBox*>(&c)) return CreateCheckBox(*x, parent);
  if (auto* x = dynamic_cast<plat::TComboBox*>(&c)) return CreateComboBox(*x, parent);
  if (auto* x = dynamic_cast<plat::TGroupBox*>(&c)) return CreateGroupBox(*x, parent);
  if (auto* x = dynamic_cast<plat::TImage*>(&c)) return CreateImage(*x, parent);
  return new QmContainer(c, parent);
}

}  // namespace

void RegisterWidgetFactory(TWidgetFactory aFactory) { Factories().push_back(std::move(aFactory)); }

QWidget* CreateControlWidget(plat::TControlBase& aControl, QWidget* aParent) {
  QWidget* w = CreateOwn(aControl, aParent);
  // A widget without a binding is returned as it is: its child controls get no widgets and nothing
  // is applied to it.
  ControlBinding* b = ControlBinding::Of(w);
  if (!b) return w;
  for (int i = 0; i < aControl.ControlCount(); ++i)
    if (plat::TControlBase* child = aControl.Controls(i)) CreateControlWidget(*child, w);
  // Comes after the children, each of which has already applied its own state: for a label on a
  // panel, the label first, then the panel.
  b->ApplyAll();
  return w;
}

QWidget* FindControlWidget(QWidget* aRoot, const plat::TControlBase* aControl) {
  if (!aRoot) return nullptr;
  if (ControlBinding* b = ControlBinding::Of(aRoot); b && b->Control() == aControl) return aRoot;
  // findChildren searches all levels below aRoot, not just its direct children.
  for (QWidget* w : aRoot->findChildren<QWidget*>())
    if (ControlBinding* b = ControlBinding::Of(w); b && b->Control() == aControl) return w;
  return nullptr;
}

}  // namespace uiqt
