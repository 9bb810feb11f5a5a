/*
 * Writes a text picture of the visible windows and their widgets to a file whenever the process
 * gets SIGUSR1. The signal handler only puts a byte into a pipe; a socket notifier on the Qt event
 * loop takes it, builds the text with DumpWidgets and writes the file. Widget goes down the tree
 * and writes a line for each visible widget, with further lines for drawn parts and menu entries.
 * What a widget shows comes from its own getters, from the parts recorded at its last paint, or
 * from painting it onto a device that keeps only texts. The two flags and the control lookup are
 * plain globals without a lock, so all of this belongs to the GUI thread.
 */
#include "platform/qt/QtWidgetDump.h"

#include <cxxabi.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QPaintEngine>
#include <QPlainTextEdit>
#include <QSocketNotifier>
#include <QItemSelectionModel>
#include <QTabBar>
#include <QTableWidget>
#include <QTreeWidget>
#include <cstdio>
#include <cstdlib>
#include <typeinfo>

#include "platform/Files.h"
#include "platform/Format.h"
#include "platform/StdCtrls.h"
#include "platform/qt/QtFormKit.h"
#include "platform/qt/QtStyles.h"

namespace plat::qt {

namespace {

// Set while a WidgetDumpOnSignal is at work, so that the parts of the last paint are there when a
// dump asks for them.
bool gRecordDrawing = false;
// True only while PaintedTexts renders a widget, so that paint code can tell such a rendering from
// a paint for the screen.
bool gTakingPicture = false;

// Empty until SetWidgetControl is called, so callers test the function before they call it.
TWidgetControl& WidgetControl() {
  static TWidgetControl lookup;
  return lookup;
}

// Keeps the texts a widget paints and draws nothing.
class TextRecorder final : public QPaintEngine {
 public:
  // Claiming every feature makes QPainter hand its calls straight to this engine instead of
  // emulating some of them with other primitives.
  TextRecorder() : QPaintEngine(QPaintEngine::AllFeatures) {}
  bool begin(QPaintDevice*) override { return true; }
  bool end() override { return true; }
  void updateState(const QPaintEngineState&) override {}
  void drawPixmap(const QRectF&, const QPixmap&, const QRectF&) override {}
  void drawPath(const QPainterPath&) override {}
  void drawPolygon(const QPointF*, int, PolygonDrawMode) override {}
  void drawImage(const QRectF&, const QImage&, const QRectF&, Qt::ImageConversionFlags) override {}
  void drawTextItem(const QPointF&, const QTextItem& aItem) override { texts << aItem.text(); }
  Type type() const override { return QPaintEngine::User; }
  QStringList texts;
};

// A paint device with no surface: it exists to lead QPainter to the recorder. The engine is
// mutable because paintEngine is const and yet must hand out a pointer that can be written
// through.
class TextDevice final : public QPaintDevice {
 public:
  QPaintEngine* paintEngine() const override { return &engine; }
  mutable TextRecorder engine;

 protected:
  // Describes a 96 dpi screen of 4000 by 4000 pixels. The millimetres are a round figure near the
  // exact one: 4000 / 96 * 25.4 is about 1058.
  int metric(PaintDeviceMetric aMetric) const override {
    switch (aMetric) {
      case PdmWidth:
      case PdmHeight: return 4000;
      case PdmWidthMM:
      case PdmHeightMM: return 1000;
      case PdmDpiX:
      case PdmDpiY:
      case PdmPhysicalDpiX:
      case PdmPhysicalDpiY: return 96;
      case PdmDepth: return 32;
      case PdmNumColors: return 0x7fffffff;
      case PdmDevicePixelRatio: return 1;
      // This metric is the ratio multiplied by Qt's scale factor, so the factor itself means a
      // ratio of 1.
      case PdmDevicePixelRatioScaled: return static_cast<int>(devicePixelRatioFScale());
      default: return 0;
    }
  }
};

// Escapes line breaks, so that a text never splits the line of its widget, and quotes and
// backslashes, so that a reader can find the end of the text. Other bytes, tabs and UTF-8
// included, pass unchanged.
std::string Quoted(const std::string& aText) {
  std::string out = "\"";
  for (char c : aText) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

std::string Quoted(const QString& aText) { return Quoted(aText.toStdString()); }

// Two items give ["a","b"] without spaces, and an empty list gives [].
std::string List(const QStringList& aItems) {
  std::string out = "[";
  // Appended piece by piece: GCC 12 at -O3 warns of a memcpy "exceeding maximum object size" in
  // the insert that `const char* + std::string&&` makes (-Wstringop-overflow, a false positive of
  // its range analysis), with a long trace through the standard headers.
  for (qsizetype i = 0; i < aItems.size(); ++i) {
    if (i) out += ',';
    out += Quoted(aItems[i]);
  }
  return out + "]";
}

std::string Items(const QStringList& aItems) { return "items=" + List(aItems); }

// aLocal is in the widget's own coordinates. A rectangle at 10,20 of 80 by 24 in a widget whose
// corner is at 100,200 on the screen gives "screen=110,220 size=80,24".
std::string Place(const QWidget& aWidget, const QRect& aLocal) {
  const QPoint at = aWidget.mapToGlobal(aLocal.topLeft());
  return Format("screen=%d,%d size=%d,%d", at.x(), at.y(), aLocal.width(), aLocal.height());
}

std::string Colour(TColor aColour, const QPalette& aPalette) {
  return ToQColor(aColour, aPalette).name().toStdString();
}

// The control's C++ class, without its namespace (the registry knows only some of them).
std::string ClassOf(const TControlBase& aControl) {
  // typeid on a reference to a polymorphic object names its actual class, not TControlBase.
  const char* mangled = typeid(aControl).name();
  int status = 0;
  // The demangler allocates its result with malloc, hence std::free as the deleter. If it fails,
  // the mangled name is used.
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  std::string out = status == 0 && name ? name.get() : mangled;
  // Cuts after the last "::", so "outer::inner::Thing" gives "Thing"; a name without one stays
  // whole.
  const size_t colon = out.rfind("::");
  return colon == std::string::npos ? out : out.substr(colon + 2);
}

// A table of cells (not a table widget): its focused cell as row,column from 0 (-1,-1 none) with
// its column's header, its text and its place on the screen, the selected blocks as
// top,left-bottom,right, and whether an editor is open in a cell.
std::string TableShown(QTableView& aTable) {
  // An invalid index has row and column -1, which gives the "-1,-1" for no focused cell.
  const QModelIndex current = aTable.currentIndex();
  std::string out = Format("current=%d,%d", current.row(), current.column());
  if (current.isValid()) {
    out += " header=" + Quoted(aTable.model()->headerData(current.column(), Qt::Horizontal).toString()) +
           " text=" + Quoted(current.data().toString());
    // visualRect is in the viewport's coordinates, so the viewport and not the table is passed to
    // Place. An empty rectangle adds nothing to the line.
    if (const QRect cell = aTable.visualRect(current); !cell.isEmpty()) out += " cell-" + Place(*aTable.viewport(), cell);
  }
  std::string blocks;
  if (const QItemSelectionModel* selection = aTable.selectionModel())
    for (const QItemSelectionRange& r : selection->selection()) {
      if (!blocks.empty()) blocks += ';';  // appended in two steps, as in List
      // Rows 1 to 3 of columns 0 to 2 give "1,0-3,2"; a second block follows after a semicolon.
      blocks += Format("%d,%d-%d,%d", r.top(), r.left(), r.bottom(), r.right());
    }
  out += " selected=" + Quoted(blocks);
  // A cell's editor is a widget of the table's viewport.
  for (const QWidget* editor : aTable.viewport()->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
    if (editor->isVisible()) return out + " editing";
  return out;
}

// The texts an owner-drawn widget's parts put on the screen at its last paint, part by part (an empty
// text puts nothing there).
QStringList DrawnTexts(const IDrawnParts& aWidget) {
  QStringList texts;
  for (const TDrawnPart& part : aWidget.Drawn())
    for (const TRecordingCanvas::TOp& op : part.Ops)
      if (op.Kind == TRecordingCanvas::okText && !op.Text.empty()) texts << QString::fromStdString(op.Text);
  return texts;
}

// The standard widgets say what they show; an owner-drawn one what it drew on the screen (drawn
// again for the picture, it would tell what the model holds now, which the screen may not show
// yet); any other widget draws it.
std::string Shown(QWidget& w) {
  // The order of the tests matters, since the first class that fits decides: a derived class has
  // to stand before its base.
  if (auto* l = qobject_cast<QLabel*>(&w)) return "text=" + Quoted(l->text());
  if (auto* b = qobject_cast<QAbstractButton*>(&w)) {
    std::string s = "text=" + Quoted(b->text());
    if (b->isCheckable()) s += b->isChecked() ? " checked" : " unchecked";
    return s;
  }
  if (auto* g = qobject_cast<QGroupBox*>(&w)) return "title=" + Quoted(g->title());
  if (auto* c = qobject_cast<QComboBox*>(&w)) {
    QStringList items;
    for (int i = 0; i < c->count(); ++i) items << c->itemText(i);
    return "current=" + Quoted(c->currentText()) + " " + Items(items);
  }
  if (auto* t = qobject_cast<QTabBar*>(&w)) {
    QStringList items;
    for (int i = 0; i < t->count(); ++i) items << t->tabText(i);
    return Items(items);
  }
  if (auto* l = qobject_cast<QListWidget*>(&w)) {
    QStringList items;
    for (int i = 0; i < l->count(); ++i) items << l->item(i)->text();
    return Items(items);
  }
  // A QTableWidget is also a QTableView, so it must be caught before the next test. Only its
  // headers are given.
  if (auto* t = qobject_cast<QTableWidget*>(&w)) {
    QStringList headers;
    for (int i = 0; i < t->columnCount(); ++i)
      headers << (t->horizontalHeaderItem(i) ? t->horizontalHeaderItem(i)->text() : QString());
    return "headers=" + List(headers);
  }
  if (auto* t = qobject_cast<QTableView*>(&w)) return TableShown(*t);
  if (auto* e = qobject_cast<QLineEdit*>(&w)) return "text=" + Quoted(e->text());
  if (auto* e = qobject_cast<QPlainTextEdit*>(&w)) return "text=" + Quoted(e->toPlainText());
  // These get no text here: menus have their entries listed by Widget, and scroll areas have child
  // widgets with lines of their own. The test must stay below those for lists, tables and plain
  // text edits, which are scroll areas too.
  if (qobject_cast<QMenuBar*>(&w) || qobject_cast<QMenu*>(&w) || qobject_cast<QHeaderView*>(&w) ||
      qobject_cast<QTreeWidget*>(&w) || qobject_cast<QAbstractScrollArea*>(&w) || w.inherits("QScrollBar"))
    return {};
  const auto* drawn = dynamic_cast<const IDrawnParts*>(&w);
  // Empty render flags leave out DrawChildren, so the children's texts do not appear under their
  // parent as well as on their own lines.
  const QStringList texts = drawn ? DrawnTexts(*drawn) : PaintedTexts(w, QWidget::RenderFlags());
  return texts.isEmpty() ? std::string() : "painted=" + List(texts);
}

// Writes one line for each part and, four spaces deeper, one for each recorded operation in the
// order it was recorded. The four numbers of a part are left, top, width and height, not its right
// and bottom edges.
void Parts(std::string& aOut, const std::string& aIndent, const std::vector<TDrawnPart>& aParts,
           const QPalette& aPalette) {
  for (const TDrawnPart& part : aParts) {
    aOut += aIndent + "part " + Quoted(part.Part) +
            Format(" at=%d,%d,%d,%d\n", part.Rect.Left, part.Rect.Top, part.Rect.Width(), part.Rect.Height());
    for (const TRecordingCanvas::TOp& op : part.Ops) {
      aOut += aIndent + "    ";
      switch (op.Kind) {
        case TRecordingCanvas::okFill: aOut += "fill " + Colour(op.Color, aPalette); break;
        case TRecordingCanvas::okIcon:
          aOut += "icon " + op.Text + Format(" at=%d,%d", op.Rect.Left, op.Rect.Top);
          break;
        case TRecordingCanvas::okText:
          aOut += "text " + Quoted(op.Text) + (op.Font.Bold ? " bold" : "") + " colour=" + Colour(op.Color, aPalette);
          break;
        case TRecordingCanvas::okLine: aOut += "line " + Colour(op.Color, aPalette); break;
      }
      aOut += "\n";
    }
  }
}

// Menu entries are actions, not widgets, so the walk over child widgets does not meet them.
// QMenuBar and QMenu each have an actionGeometry of their own with no common base for it, hence
// the function passed in. It must give rectangles in aWidget's coordinates.
void Entries(std::string& aOut, const std::string& aIndent, const QWidget& aWidget, const QList<QAction*>& aActions,
             const std::function<QRect(QAction*)>& aGeometry) {
  for (QAction* a : aActions) {
    if (a->isSeparator() || !a->isVisible()) continue;
    aOut += aIndent + "entry " + Quoted(a->text()) + " " + Place(aWidget, aGeometry(a)) +
            (a->isEnabled() ? "" : " disabled") + (a->isChecked() ? " checked" : "") + "\n";
  }
}

// Writes the widget's line, then its parts and entries, then its children two spaces deeper. A
// hidden widget ends the walk there, as nothing inside it can be on the screen.
void Widget(std::string& aOut, QWidget& aWidget, int aDepth) {
  if (!aWidget.isVisible()) return;
  const std::string indent(static_cast<size_t>(aDepth) * 2, ' ');
  aOut += indent + aWidget.metaObject()->className() + " " + Quoted(aWidget.objectName()) + " " +
          Place(aWidget, aWidget.rect()) + (aWidget.isEnabled() ? "" : " disabled");
  if (aWidget.isWindow()) {
    const Qt::WindowStates state = aWidget.windowState();
    // Qt can keep the maximised flag on a minimised window, so minimised is tested first.
    aOut += " title=" + Quoted(aWidget.windowTitle()) + " state=" +
            (state & Qt::WindowMinimized ? "minimised" : state & Qt::WindowMaximized ? "maximised" : "normal") +
            " style=" + Quoted(ActiveStyleName());
  }
  // The lookup may be unset, or may give null for a widget that has no control; then these fields
  // are left out.
  if (const TControlBase* c = WidgetControl() ? WidgetControl()(aWidget) : nullptr) {
    aOut += " control=" + ClassOf(*c) + ":" + c->Name();
    if (!c->Caption().empty()) aOut += " caption=" + Quoted(c->Caption());
    if (c->ShowHint()) aOut += " hint=" + Quoted(c->Hint());
    aOut += " colour=" + Colour(c->Color(), aWidget.palette()) +
            " font-colour=" + Colour(c->Font().Color, aWidget.palette());
  }
  if (const std::string shown = Shown(aWidget); !shown.empty()) aOut += " " + shown;
  // A list's lines as it holds them: a row cut to the list's width (its drawn part) shows the whole
  // line on hover.
  if (const auto* list = dynamic_cast<const TCustomListBox*>(WidgetControl() ? WidgetControl()(aWidget) : nullptr)) {
    QStringList lines;
    for (int i = 0; i < list->Count(); ++i) lines << QString::fromStdString(list->Items().Get(i));
    aOut += " lines=" + List(lines);
  }
  if (!aWidget.toolTip().isEmpty()) aOut += " tooltip=" + Quoted(aWidget.toolTip());
  aOut += "\n";
  const std::string inner = indent + "  ";
  if (const auto* drawn = dynamic_cast<const IDrawnParts*>(&aWidget))
    Parts(aOut, inner, drawn->Drawn(), aWidget.palette());
  if (const auto* bar = qobject_cast<const QMenuBar*>(&aWidget))
    Entries(aOut, inner, aWidget, bar->actions(), [bar](QAction* a) { return bar->actionGeometry(a); });
  if (const auto* menu = qobject_cast<const QMenu*>(&aWidget))
    Entries(aOut, inner, aWidget, menu->actions(), [menu](QAction* a) { return menu->actionGeometry(a); });
  // A dialog can be the child of another window. It is skipped here because topLevelWidgets
  // already gives it to DumpWidgets, and it would otherwise appear twice.
  for (QObject* child : aWidget.children())
    if (auto* w = qobject_cast<QWidget*>(child); w && !w->isWindow()) Widget(aOut, *w, aDepth + 1);
}

// Read end, then write end; -1 means not open. Global because a signal handler gets no pointer to
// an object, which also limits the process to one active WidgetDumpOnSignal.
int gPipe[2] = {-1, -1};

// Does no more than write a byte, as few calls are allowed inside a signal handler. The result can
// be ignored: if the pipe is full, the bytes already in it will wake the notifier.
extern "C" void OnDumpSignal(int) {
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = ::write(gPipe[1], &byte, 1);
}

}  // namespace

void SetRecordDrawing(bool aRecord) { gRecordDrawing = aRecord; }
bool RecordDrawing() { return gRecordDrawing; }
bool TakingPicture() { return gTakingPicture; }

void SetWidgetControl(TWidgetControl aLookup) { WidgetControl() = std::move(aLookup); }

QStringList PaintedTexts(QWidget& aWidget, QWidget::RenderFlags aFlags) {
  TextDevice device;
  // Restores the earlier value instead of clearing the flag, so a nested call leaves the outer
  // one's flag set, and does so even if the rendering throws.
  struct Taking {
    bool outer = gTakingPicture;
    Taking() { gTakingPicture = true; }
    ~Taking() { gTakingPicture = outer; }
  } taking;
  // Renders at once, so the texts are what the widget would paint now, in painting order, not what
  // its last paint left on the screen.
  aWidget.render(&device, QPoint(), QRegion(), aFlags);
  return device.engine.texts;
}

// Must run on the GUI thread. The result is empty when no window is visible.
std::string DumpWidgets() {
  std::string out;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->isVisible()) Widget(out, *w, 0);
  return out;
}

WidgetDumpOnSignal::WidgetDumpOnSignal(std::string aPath) : path_(std::move(aPath)) {
  // An empty path, another active object or a failed pipe leaves notifier_ null, and the
  // destructor then does nothing. The order matters: pipe2 must not overwrite descriptors that are
  // in use.
  if (path_.empty() || gPipe[0] >= 0 || ::pipe2(gPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  // The owner-drawn parts are those of the last paint: kept from the start.
  SetRecordDrawing(true);
  notifier_ = std::make_unique<QSocketNotifier>(gPipe[0], QSocketNotifier::Read);
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] {
    char buffer[16];
    // Empties the pipe until read fails, which it does without blocking thanks to O_NONBLOCK.
    // Three signals that arrive before the loop gets here leave three bytes and give one dump.
    while (::read(gPipe[0], buffer, sizeof buffer) > 0) {
    }
    // The program's log lies above this layer: a test that waits for the file finds the reason in
    // the program's standard error.
    if (!TryAtomicWriteFile(path_, DumpWidgets()))
      std::fprintf(stderr, "The widget picture cannot be written to %s\n", path_.c_str());
  });
  struct sigaction action {};
  action.sa_handler = OnDumpSignal;
  // System calls that the signal interrupts are restarted where possible instead of failing with
  // EINTR.
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  // Installed last, when the pipe and its reader are ready for the first signal.
  sigaction(SIGUSR1, &action, nullptr);
}

WidgetDumpOnSignal::~WidgetDumpOnSignal() {
  if (!notifier_) return;
  // The handler goes first, so that it cannot write to a closed descriptor or to one that was
  // reused. From here on SIGUSR1 has its default action again, which ends the process.
  signal(SIGUSR1, SIG_DFL);
  // The notifier watches the read end and must be gone before that is closed.
  notifier_.reset();
  ::close(gPipe[0]);
  ::close(gPipe[1]);
  // Marks the pipe as free, so that a later object can open a new one.
  gPipe[0] = gPipe[1] = -1;
  SetRecordDrawing(false);
}

}  // namespace plat::qt
