#pragma once
// What the program shows, as text, for the tests that drive the real program from outside it:
// every visible top-level window (tooltips and open menus included) and its visible widgets, one
// line each, indented by depth, with where each lies on the screen so that a script can point the
// mouse at it. Lines:
//   <indent><Qt class> "<object name>" screen=x,y size=w,h [disabled]
//     [title="..." state=<normal|minimised|maximised> style="..."]
//     [control=<class>:<name> [caption="..."] [hint="..."] colour=#rrggbb font-colour=#rrggbb]
//     [<shown>] [lines=[...]] [tooltip="..."]
//   <indent+2>part "<tab i [active] | row i | panel i>" at=x,y,w,h
//   <indent+6>fill #rrggbb | icon <name> at=x,y | text "..." [bold] colour=#rrggbb | line #rrggbb
//   <indent+2>entry "<text>" screen=x,y size=w,h [disabled] [checked]
// A window has its title, its window state and the name of the application's style
// (platform/qt/QtStyles.h); a widget that shows a control (the hook below) its control's class,
// name, caption, hint and colours. <shown> is what the widget shows: a label's, button's or edit's
// text="..." (a checkable button: checked or unchecked), a group box's title="...", a combo box's
// current="..." items=[...], a tab bar's or list's items=[...], a table's headers=[...], for an
// owner-drawn widget painted=[...] the texts of its parts as its last paint put them on the screen,
// and for any other widget painted=[...], the texts it paints. A list box control adds lines=[...],
// its lines as it holds them (a row drawn cut shows its whole line on hover). The parts are what an owner-drawn widget drew
// at its last paint (texts with their font and colour, icons by name, fills); the entries are those
// of menu bars and menus. Texts are quoted with \", \\, \r and \n escaped.
//
// With QUELLMARK_WIDGET_DUMP naming a file, the window program records its drawings from the start
// and writes the picture there (temporary file and rename) each time it receives SIGUSR1, from the
// GUI thread, also while a modal box runs its own loop. GUI thread only.

#include <QWidget>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/Controls.h"
#include "platform/Graphics.h"

class QSocketNotifier;

namespace plat::qt {

// What an owner-drawn widget drew at its last paint, part by part (a tab, a row, a panel), as a
// recording canvas saw it; kept only while drawings are recorded.
struct TDrawnPart {
  std::string Part;
  TRect Rect;
  std::vector<TRecordingCanvas::TOp> Ops;
};
// A widget that keeps its drawn parts (the interface's owner-drawn widgets) implements this.
class IDrawnParts {
 public:
  virtual const std::vector<TDrawnPart>& Drawn() const = 0;

 protected:
  virtual ~IDrawnParts() = default;
};
// Whether owner-drawn widgets keep what they draw (on while a WidgetDumpOnSignal runs; tests may
// switch it on by themselves).
void SetRecordDrawing(bool aRecord);
bool RecordDrawing();

// True while the picture's texts are drawn into a device of their own (PaintedTexts): a widget
// painting then draws for the picture, not for the screen, and changes nothing it keeps about what
// the screen shows (its drawn parts, the looks its control remembers).
bool TakingPicture();

// The control a widget shows, nullptr when none: filled by the interface that binds widgets to
// controls (ui/qt).
using TWidgetControl = std::function<const TControlBase*(const QWidget& aWidget)>;
void SetWidgetControl(TWidgetControl aLookup);

// The picture of the windows shown now.
std::string DumpWidgets();

// The texts a widget paints, in order, drawing nothing (aFlags: with its children or not). The
// widget's paint runs for the picture only (TakingPicture).
QStringList PaintedTexts(QWidget& aWidget, QWidget::RenderFlags aFlags);

// Writes DumpWidgets to aPath on every SIGUSR1 and records drawings while it lives; nothing when
// aPath is empty.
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
