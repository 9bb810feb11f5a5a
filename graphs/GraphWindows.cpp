#include "graphs/GraphWindows.h"

#include "graphs/QMVZGraph.h"
#include "graphs/frmProgress.h"
#include "graphs/history.h"
#include "graphs/qmGraphAlarms.h"
#include "platform/WindowRegistry.h"
#include "ui/AlarmGraph.h"

namespace {

// The alarm-limit form reaches the process-wide graph window through this; before the window is
// made (or after it is gone) there is nothing to plot.
class ProcessAlarmGraph final : public IAlarmGraph {
 public:
  bool PlotAlarms(plat::TObject* aObject, const std::string& aAlarmType) override {
    return frmGraphAlarms && frmGraphAlarms->PlotAlarms(aObject, aAlarmType);
  }
  void ShowModal() override {
    if (frmGraphAlarms) frmGraphAlarms->ShowModal();
  }
};
ProcessAlarmGraph gAlarmGraph;

}  // namespace

void RegisterGraphWindows() {
  SetAlarmGraph(&gAlarmGraph);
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
