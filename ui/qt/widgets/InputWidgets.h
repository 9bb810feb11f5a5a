#pragma once
// The widgets of the form kit's input controls beyond the standard ones: radio buttons, number
// fields with arrows, memos and rich edits (read as lines, scrolled as the control asks, mouse
// presses with their keys handed back), and buttons that stay down. Each is bound to its control
// (ControlBinding); focus moves inside the window reach the controls' OnEnter and OnExit. GUI
// thread only.

#include <QWidget>

#include "platform/Buttons.h"
#include "platform/Spin.h"
#include "platform/StdCtrls.h"

namespace uiqt {

QWidget* CreateRadioButton(plat::TRadioButton& aButton, QWidget* aParent);
// An edit with an up and a down arrow beside it; the arrows (and the Up and Down keys) move the
// focus into the field, then step the control.
QWidget* CreateSpinEdit(plat::TSpinEdit& aEdit, QWidget* aParent);
QWidget* CreateMemo(plat::TCustomMemo& aMemo, QWidget* aParent);
QWidget* CreateSpeedButton(plat::TSpeedButton& aButton, QWidget* aParent);

// Registers them with the widget factory (once).
void RegisterInputWidgets();

}  // namespace uiqt
