#pragma once
// The graph windows by class name: the program registers their factories in the window registry
// at start-up, and the main window (and the alarm-limit form) opens them through it. Making the
// alarm-limit graph also sets its process-wide reference (frmGraphAlarms), which the alarm-limit
// form reaches through the graph interface registered here (ui/AlarmGraph.h). The history viewer
// ("TFrm_history") is made per request and freed when closed; "TFrmProgress" is the progress
// dialog the main block makes once. Main thread.

void RegisterGraphWindows();
