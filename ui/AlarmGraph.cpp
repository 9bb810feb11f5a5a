/*
 * Keeps a single pointer to the registered graph and never deletes it.
 */
#include "ui/AlarmGraph.h"

namespace {
IAlarmGraph* gAlarmGraph = nullptr;
}  // namespace

IAlarmGraph* AlarmGraph() { return gAlarmGraph; }
void SetAlarmGraph(IAlarmGraph* aGraph) { gAlarmGraph = aGraph; }
