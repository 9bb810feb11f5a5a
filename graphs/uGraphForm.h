#pragma once
// The base of the cell-graph and alarm-graph windows (printing of one chart), and the zoom and pan
// hint that every graph window shows over its charts. Main thread.

#include <string>

#include "graphs/uBaseGraphForm.h"

class TGraphForm : public TBaseGraphForm {
 public:
  explicit TGraphForm(plat::TComponent* AOwner) : TBaseGraphForm(AOwner) {}
  void PrintChart(plat::TChart* aChart) { PrintCharts({aChart}); }
};
QM_DECLARE_TYPEINFO(TGraphForm);

// The hint: "Zoom: Drag top left to bottom right." and "Pan : Right click & drag." joined by a CR,
// read from the language module at the first call and kept for the rest of the run (in the language
// of that call). Without the language module the text is left as it is and nothing is kept.
void GetChartHintText(std::string& aText);
