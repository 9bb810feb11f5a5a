// The event database's service actions of the main window: the reset (the old file is kept under
// "backup/" in the program folder and the store starts empty) and the download of a copy. Both run
// only while scanning is stopped. Main thread; the controller swaps the store under its store lock,
// so the HTTP threads that page the alarms meet the old store or the new one, never a closed one.
// The window waits for that lock only a moment, and the engine only a moment for another program's
// lock on the database: while the store's writer holds the store through another program's lock, or
// another program holds the database, the action is refused as the database in use (a box, a line
// in the log: an expected state, not a fault) rather than freezing the window; nothing is changed.

#include <exception>
#include <string>

#include "control/QMControl_type.h"
#include "core/base/Log.h"
#include "platform/Dialogs.h"
#include "store/uDatastore.h"
#include "ui/QMMainForm.h"
#include "ui/frmAnomalies.h"

bool TFrmQMMain::CheckScanningStopped() {
  if (fControl && fControl->Stopped()) return true;
  plat::Dialogs().MessageDlg(Text("dlgStopQuellmark"), plat::TMsgDlgType::mtError, plat::mbOK);
  return false;
}

void TFrmQMMain::DatabaseInUse(const std::string& aAction, const std::exception& aWhy) {
  LogFmt("Event database %s refused: %s", aAction, std::string(aWhy.what()));
  plat::Dialogs().MessageDlg(Text("dlgDBInUse"), plat::TMsgDlgType::mtWarning, plat::mbOK);
}

void TFrmQMMain::mnuResetDBClick(plat::TObject*) {
  if (!CheckScanningStopped()) return;
  if (!RequestPassword()) return;
  if (plat::Dialogs().MessageDlg(Text("dlgDBResetPrompt"), plat::TMsgDlgType::mtWarning, plat::mbOKCancel) !=
      plat::mrOk)
    return;
  // Shown to the operator relative to the program folder, where the copy goes whatever the
  // process's working directory is.
  const std::string target = "backup/" + TDataStore::GetBackupFilename();
  try {
    fControl->MoveDataStore(fControl->working_directory() + "/" + target, false);
  } catch (const EStoreBusy& e) {
    DatabaseInUse("reset", e);
    return;
  } catch (const std::exception& e) {
    LogException(e);
    plat::Dialogs().MessageDlg(Text("dlgDBResetErr") + "\n\n" + e.what(), plat::TMsgDlgType::mtError, plat::mbOK);
    return;
  }
  Log("Event database reset; the old one was saved as " + target);
  plat::Dialogs().MessageDlg(Text("dlgDBResetConf") + "\n" + target, plat::TMsgDlgType::mtInformation, plat::mbOK);
}

void TFrmQMMain::mnuDownloadDBClick(plat::TObject*) {
  if (!CheckScanningStopped()) return;
  plat::TSaveDialogOptions options;
  options.title = Text("titleDBSaveCopy");
  options.filter = Text("fltDBFiles");
  options.initialDir = DesktopFolder();
  options.fileName = TDataStore::GetBackupFilename();
  options.defaultExt = "db3";
  const auto chosen = plat::Dialogs().PromptForSaveFile(options);
  if (!chosen) return;
  try {
    // The controller refuses the live file however the name is spelled.
    fControl->MoveDataStore(*chosen, true);
  } catch (const EStoreBusy& e) {
    DatabaseInUse("copy", e);
    return;
  } catch (const std::exception& e) {
    LogException(e);
    plat::Dialogs().MessageDlg(Text("dlgDBSaveErr") + e.what(), plat::TMsgDlgType::mtError, plat::mbOK);
    return;
  }
  plat::Dialogs().MessageDlg(Text("dlgDBSaved"), plat::TMsgDlgType::mtInformation, plat::mbOK);
}
