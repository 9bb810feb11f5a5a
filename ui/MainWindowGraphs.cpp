/*
 * Keeps the graph interface in one unlocked global; the last registration replaces any earlier
 * one.
 */
#include "ui/MainWindowGraphs.h"

namespace {
IMainWindowGraphs* gGraphs = nullptr;
}

IMainWindowGraphs* MainWindowGraphs() { return gGraphs; }

void SetMainWindowGraphs(IMainWindowGraphs* aGraphs) { gGraphs = aGraphs; }
