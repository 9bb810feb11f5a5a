#pragma once
// What the program shows, as text, for the tests that run the real program under a display: every
// visible window and its visible widgets, one line each, indented by depth. A line names the
// widget's class and object name, its rectangle on the screen and what it shows: a window's title,
// a label's, button's or group box's text, the items of a list, combo box or tab bar, a menu's
// entries (each with its rectangle, so a test can click it), the tooltip, and for a widget that
// draws itself the texts it paints. Texts are quoted, with '\' and '"' escaped and line breaks as
// "\n".
//
// With QUELLMARK_WIDGET_DUMP naming a file, the window program writes the picture there (temporary
// file and rename) each time it receives SIGUSR1, from the GUI thread, also while a modal box runs
// its own loop. GUI thread only.

#include <memory>
#include <string>

class QSocketNotifier;

namespace plat::qt {

// The picture of the windows shown now.
std::string DumpWidgets();

// Writes DumpWidgets to aPath on every SIGUSR1 while it lives; nothing when aPath is empty.
class WidgetDumpOnSignal {
 public:
  explicit WidgetDumpOnSignal(std::string aPath);
  ~WidgetDumpOnSignal();
  WidgetDumpOnSignal(const WidgetDumpOnSignal&) = delete;
  WidgetDumpOnSignal& operator=(const WidgetDumpOnSignal&) = delete;

 private:
  std::string path_;
  std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace plat::qt
