#include "graphs/GraphWindows.h"

#include "graphs/QMVZGraph.h"
#include "graphs/frmProgress.h"
#include "graphs/history.h"
#include "graphs/qmGraphAlarms.h"
#include "platform/WindowRegistry.h"

void RegisterGraphWindows() {
  plat::WindowRegistry().Register("TFrm_VZGraph", [](plat::TComponent* AOwner) -> plat::TForm* {
    return new TFrm_VZGraph(AOwner);
  });
  plat::WindowRegistry().Register("TfrmGraphAlarms", [](plat::TComponent* AOwner) -> plat::TForm* {
    frmGraphAlarms = new TfrmGraphAlarms(AOwner);
    return frmGraphAlarms;
  });
  plat::WindowRegistry().Register("TFrm_history", [](plat::TComponent* AOwner) -> plat::TForm* {
    return new TFrm_history(AOwner);
  });
  plat::WindowRegistry().Register("TFrmProgress", [](plat::TComponent* AOwner) -> plat::TForm* {
    return new TFrmProgress(AOwner);
  });
}
