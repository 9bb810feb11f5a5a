#pragma once
// The widgets of the controls the history viewer and its progress dialog add to the form kit: the
// date picker (a date field whose calendar drops down; closing the calendar after a pick is the
// control's CloseUp), the tab set (tabs below a row, the operator's choice asking the control
// first), the progress bar and the link label. Each is bound to its control (ControlBinding).
// GUI thread only.

#include <QWidget>

#include "platform/ComCtrls.h"
#include "platform/ExtCtrls.h"
#include "platform/Tabs.h"

namespace graphsqt {

QWidget* CreateDatePicker(plat::TDateTimePicker& aPicker, QWidget* aParent);
QWidget* CreateTabSet(plat::TTabSet& aTabs, QWidget* aParent);
QWidget* CreateProgressBar(plat::TProgressBar& aBar, QWidget* aParent);
QWidget* CreateLinkLabel(plat::TLinkLabel& aLabel, QWidget* aParent);

// Registers them with the widget factory (once).
void RegisterHistoryWidgets();

}  // namespace graphsqt
