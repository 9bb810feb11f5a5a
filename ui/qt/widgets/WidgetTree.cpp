/*
 * Writes the visible widgets out as indented text and, when asked through the environment, keeps a
 * file up to date with it. WidgetTreeText starts at each visible top-level window and Widget
 * recurses through the children, adding the control behind each widget, the parts kept from its
 * last paint and its menu entries. The parts exist only if recording was on when the widget
 * painted, so StartWidgetTreeFromEnvironment turns recording on before it starts the timer.
 */
#include "ui/qt/widgets/WidgetTree.h"

#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QTimer>
#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>
#include <filesystem>

#include "core/base/Log.h"
#include "platform/Files.h"
#include "platform/Format.h"
#include "platform/qt/QtFormKit.h"
#include "ui/qt/widgets/ControlBinding.h"
#include "ui/qt/widgets/Widgets.h"

namespace uiqt {

namespace {

// Escaping line breaks keeps each entry on one line whatever its text holds. For example, a
// caption of a, a quote and b comes out as "a\"b". Other characters, tabs included, pass
// unchanged.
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

// The control's C++ class, without its namespace (the registry knows only some of them).
std::string ClassOf(const plat::TControlBase& aControl) {
  const char* mangled = typeid(aControl).name();
  int status = 0;
  // The demangled name is allocated with malloc, so it is released with free, not delete. If
  // demangling fails, the mangled name is used instead.
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  std::string out = status == 0 && name ? name.get() : mangled;
  // Cuts after the last "::", so plat::TLabel becomes TLabel; a name without one stays whole.
  const size_t colon = out.rfind("::");
  return colon == std::string::npos ? out : out.substr(colon + 2);
}

// The palette resolves colours that depend on it, so callers pass that of the widget being
// described. The result has the form #rrggbb.
std::string Colour(plat::TColor aColour, const QPalette& aPalette) {
  return plat::qt::ToQColor(aColour, aPalette).name().toStdString();
}

// aLocal is in the widget's own coordinates; only its corner is mapped to the screen, its size is
// kept.
std::string Place(const QWidget& aWidget, const QRect& aLocal) {
  const QPoint at = aWidget.mapToGlobal(aLocal.topLeft());
  return plat::Format("screen=%d,%d size=%d,%d", at.x(), at.y(), aLocal.width(), aLocal.height());
}

void Parts(std::string& aOut, const std::string& aIndent, const std::vector<TDrawnPart>& aParts,
           const QPalette& aPalette) {
  for (const TDrawnPart& part : aParts) {
    // The place is left, top, width and height within the widget, not on the screen: a rect from
    // 2,0 to 102,20 gives at=2,0,100,20. Add the widget's own screen= to point at it.
    aOut += aIndent + "part " + Quoted(part.Part) +
            plat::Format(" at=%d,%d,%d,%d\n", part.Rect.Left, part.Rect.Top, part.Rect.Width(), part.Rect.Height());
    for (const plat::TRecordingCanvas::TOp& op : part.Ops) {
      aOut += aIndent + "    ";
      switch (op.Kind) {
        case plat::TRecordingCanvas::okFill: aOut += "fill " + Colour(op.Color, aPalette); break;
        case plat::TRecordingCanvas::okIcon:
          aOut += "icon " + op.Text + plat::Format(" at=%d,%d", op.Rect.Left, op.Rect.Top);
          break;
        case plat::TRecordingCanvas::okText:
          aOut += "text " + Quoted(op.Text) + (op.Font.Bold ? " bold" : "") + " colour=" + Colour(op.Color, aPalette);
          break;
        case plat::TRecordingCanvas::okLine: aOut += "line " + Colour(op.Color, aPalette); break;
      }
      aOut += "\n";
    }
  }
}

// The geometry comes in as a function because QMenuBar and QMenu each have their own
// actionGeometry, with no shared base that offers it.
void Entries(std::string& aOut, const std::string& aIndent, const QWidget& aWidget, const QList<QAction*>& aActions,
             const std::function<QRect(QAction*)>& aGeometry) {
  for (QAction* a : aActions) {
    if (a->isSeparator() || !a->isVisible()) continue;
    aOut += aIndent + "entry " + Quoted(a->text().toStdString()) + " " + Place(aWidget, aGeometry(a)) +
            (a->isEnabled() ? "" : " disabled") + (a->isChecked() ? " checked" : "") + "\n";
  }
}

void Widget(std::string& aOut, const QWidget& aWidget, int aDepth) {
  // Leaves out the whole subtree, as nothing inside a hidden widget shows either.
  if (!aWidget.isVisible()) return;
  const std::string indent(static_cast<size_t>(aDepth) * 2, ' ');
  aOut += indent + aWidget.metaObject()->className() + " " + Quoted(aWidget.objectName().toStdString()) + " " +
          Place(aWidget, aWidget.rect()) + (aWidget.isEnabled() ? "" : " disabled");
  const ControlBinding* binding = ControlBinding::Of(&aWidget);
  // The binding may be absent, or its control may be null; either way the line has no control
  // details, and a plain QLabel gives its text instead.
  if (const plat::TControlBase* c = binding ? binding->Control() : nullptr) {
    aOut += " control=" + ClassOf(*c) + ":" + c->Name();
    if (!c->Caption().empty()) aOut += " caption=" + Quoted(c->Caption());
    if (c->ShowHint()) aOut += " hint=" + Quoted(c->Hint());
    aOut += " colour=" + Colour(c->Color(), aWidget.palette()) + " font-colour=" + Colour(c->Font().Color, aWidget.palette());
  } else if (const auto* label = qobject_cast<const QLabel*>(&aWidget)) {
    aOut += " text=" + Quoted(label->text().toStdString());
  }
  aOut += "\n";
  const std::string inner = indent + "  ";
  if (const auto* pc = dynamic_cast<const QmPageControl*>(&aWidget)) Parts(aOut, inner, pc->Drawn(), aWidget.palette());
  if (const auto* lb = dynamic_cast<const QmListBox*>(&aWidget)) Parts(aOut, inner, lb->Drawn(), aWidget.palette());
  if (const auto* sb = dynamic_cast<const QmStatusBar*>(&aWidget)) Parts(aOut, inner, sb->Drawn(), aWidget.palette());
  if (const auto* bar = qobject_cast<const QMenuBar*>(&aWidget))
    Entries(aOut, inner, aWidget, bar->actions(), [bar](QAction* a) { return bar->actionGeometry(a); });
  if (const auto* menu = qobject_cast<const QMenu*>(&aWidget))
    Entries(aOut, inner, aWidget, menu->actions(), [menu](QAction* a) { return menu->actionGeometry(a); });
  // A child that is a window of its own, such as a dialog or an open menu, is skipped here because
  // topLevelWidgets lists it too; otherwise it would appear twice.
  for (QObject* child : aWidget.children())
    if (const auto* w = qobject_cast<const QWidget*>(child); w && !w->isWindow()) Widget(aOut, *w, aDepth + 1);
}

}  // namespace

std::string WidgetTreeText() {
  std::string out;
  for (const QWidget* w : QApplication::topLevelWidgets())
    if (w->isVisible()) Widget(out, *w, 0);
  return out;
}

void StartWidgetTreeFromEnvironment() {
  static bool started = false;
  const char* file = std::getenv("QUELLMARK_WIDGET_TREE");
  // Only a start that succeeds sets the flag, so a call made with the variable unset or empty
  // leaves a later one free to start.
  if (started || !file || !*file) return;
  started = true;
  SetRecordDrawing(true);
  const std::filesystem::path path(file);
  // Owned by qApp, so the application object must exist before this call. The first file appears
  // half a second after the event loop can run the timer.
  auto* timer = new QTimer(qApp);
  timer->setInterval(500);
  QObject::connect(timer, &QTimer::timeout, qApp, [path] {
    // A failed write is logged and the timer keeps running, so the next tick tries again with a
    // fresh tree.
    if (!plat::TryAtomicWriteFile(path, WidgetTreeText())) LogError("The widget tree cannot be written to " + path.string());
  });
  timer->start();
}

}  // namespace uiqt
