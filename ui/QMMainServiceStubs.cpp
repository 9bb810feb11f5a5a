// Placeholders for the database service actions, filled by the service actions of the main window
// (reset and download checks); until then they refuse, so that nothing touches the store.

#include "control/QMControl_type.h"
#include "platform/Dialogs.h"
#include "ui/QMMainForm.h"

bool TFrmQMMain::CheckScanningStopped() {
  if (fControl->Stopped()) return true;
  plat::Dialogs().MessageDlg(Text("dlgStopQuellmark"), plat::TMsgDlgType::mtError, plat::mbOK);
  return false;
}

void TFrmQMMain::mnuResetDBClick(plat::TObject*) {
  if (!CheckScanningStopped()) return;
}
