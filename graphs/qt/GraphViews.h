#pragma once
// The Qt views of the graphs: the chart widget for every chart control, the window of the cell
// graph, of the alarm-limit graph and of the history viewer (a menu bar over the form's
// controls; the viewer's "Options" told whether Ctrl is held), the history viewer's progress
// dialog (blocking the other windows) and its controls' widgets, the about box, and
// printing: a chart drawn on the printer at its margins, a window's picture grabbed and fitted to
// the page. GUI thread, after the form kit (platform/qt/QtFormKit.h) and the operator interface's
// views (ui/qt/UiViews.h) are installed.

namespace graphsqt {

// Once; later calls do nothing.
void RegisterGraphViews();
// Takes the printers of charts and windows back to the headless ones.
void UnregisterGraphViews();

}  // namespace graphsqt
