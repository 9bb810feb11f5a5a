#pragma once
// The view of the alarm-limit form. GUI thread only.

namespace uiqt {

// Registers the view of "TFrmAlarm".
void RegisterAlarmFormView();

}  // namespace uiqt
