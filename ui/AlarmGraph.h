#pragma once
// The alarm-limit graph as the alarm-limit form sees it. The graph window lives in a layer above the
// operator interface, so that layer registers its window here at start-up and the form reaches it
// through this interface, never by include. Main thread.

#include <string>

#include "platform/typeinfo/TypeInfoFwd.h"

class IAlarmGraph {
 public:
  virtual ~IAlarmGraph() = default;
  // Plots the limits of aObject (nullptr: the whole system; a battery or a string) for a group
  // ("VoltageGroup", "ImpedanceGroup", "TempGroup", "CurrentGroup"); false when there is nothing
  // to show for that object.
  virtual bool PlotAlarms(plat::TObject* aObject, const std::string& aAlarmType) = 0;
  // Shows the window modally.
  virtual void ShowModal() = 0;
};

// The registered graph; nullptr when none is (the form's graph links then do nothing).
IAlarmGraph* AlarmGraph();
// aGraph stays the caller's; nullptr removes it.
void SetAlarmGraph(IAlarmGraph* aGraph);
