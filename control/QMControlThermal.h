#pragma once
// TThermalProtection: the controller's handling of thermal runaway of cells and strings: the log
// lines, the thermal alarm records, the control unit's thermal contacts and relays, a string's
// disconnect and reconnect, and the posts to the main window. It keeps no state of its own: the
// model holds the thermal states, the relay list the wanted relays; it reaches them, the settings
// and the alarm road through the controller's public interface.
//
// Threads and locks: the handlers run on the scan thread; DisconnectString and ReconnectString
// also on the main thread. The model is read and changed under the model's write lock; the contact
// commands (SDC, CDC) go out after it is released; relays 10 and the disconnect relays only get
// wanted states (the relay list's own lock), switched at the end of the pass.

#include "core/base/QMTypes.h"

class TBattery_string;
class TCell_panel;
class TQMControl;
struct TThermalObject;
namespace plat {
class TObject;
}

class TThermalProtection {
 public:
  explicit TThermalProtection(TQMControl& aControl) : fControl(aControl) {}

  void OnCellThermalStateChange(TCell_panel* aSender, TThermalState aPrevState, TThermalState aNewState);
  // Raises EThermalRunaway for a string without a current clamp.
  void OnStringThermalStateChange(TBattery_string* aString, TThermalObject aAlarmObject, TThermalState aPrevState,
                                  TThermalState aNewState);
  void OnSystemThermalStateChange(plat::TObject* aSender, TThermalState aPrevState, TThermalState aNewState);
  void DisconnectString(TBattery_string* aString);
  void ReconnectString(TBattery_string* aString);
  void PublishCellThermalAlarm(TThermalState aPrevState, TThermalState aNewState, TCell_panel* aCell);
  void PublishStringThermalAlarm(TThermalState aPrevState, TThermalState aNewState, TBattery_string* aString);

 private:
  TQMControl& fControl;
};
