#pragma once
// Widgets for control objects: the widget that shows a control (by its class: page control, tab
// sheet, panel, label, button, edit, check box, combo box, list box, group box, image, status bar,
// else a plain container), bound to it, with the widgets of its child controls inside. Later views
// add their own widget classes with RegisterWidgetFactory; the newest registration that answers
// wins. GUI thread only.

#include <QWidget>
#include <functional>

#include "platform/Controls.h"

namespace uiqt {

// Makes the widget of a control, or nullptr to leave the control to the next factory.
using TWidgetFactory = std::function<QWidget*(plat::TControlBase& aControl, QWidget* aParent)>;
void RegisterWidgetFactory(TWidgetFactory aFactory);

// The bound widget of aControl under aParent, with its children, at the control's bounds.
QWidget* CreateControlWidget(plat::TControlBase& aControl, QWidget* aParent);

// The widget under aRoot (itself included) that shows aControl, nullptr when none.
QWidget* FindControlWidget(QWidget* aRoot, const plat::TControlBase* aControl);

}  // namespace uiqt
