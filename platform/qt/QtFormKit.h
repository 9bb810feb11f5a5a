#pragma once
// The form kit on Qt: text widths from QFontMetrics, the screen cursor as Qt's override cursor,
// TTimers on QTimers, the form host that makes each form's view (registered by form class), the
// system's printers (or the PDF printer of QUELLMARK_PRINT_TO_PDF), and what views draw with: a
// TCanvas on a QPainter, colours and fonts, and pictures by name.
//
// GUI thread only: install after the QApplication exists, uninstall before it goes.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QColor>
#include <QCursor>
#include <QFont>
#include <QPalette>
#include <QPixmap>

#include "platform/Forms.h"
#include "platform/Graphics.h"
#include "platform/Printers.h"
#include "platform/Screen.h"

class QPainter;
class QPrinter;
class QWidget;

namespace plat::qt {

// Installs the text-width hook, the cursor hook, the Qt timer driver, the Qt form host and the Qt
// printers; UninstallFormKit restores the headless ones.
void InstallFormKit();
void UninstallFormKit();

// --- forms
// Makes the view of a form (a top-level widget; the host owns it until the form goes).
using TFormViewFactory = std::function<QWidget*(TForm& aForm)>;
// Registers the view of a form class (replacing an earlier one).
void RegisterFormView(const std::string& aClassName, TFormViewFactory aFactory);
// The view the host shows for a form, nullptr when it has none (yet).
QWidget* FormView(const TForm& aForm);
// The form classes that have a view, in class-name order.
std::vector<std::string> RegisteredFormViews();

// --- widgets of controls
// The operator interface installs its widget set (ui/qt/widgets): the bound widget of any control,
// with the widgets of its children. Views of lower layers (link/qt) build their controls' widgets
// through it. CreateControlWidget gives nullptr while none is installed.
using TControlWidgetFactory = std::function<QWidget*(TControlBase& aControl, QWidget* aParent)>;
void SetControlWidgetFactory(TControlWidgetFactory aFactory);
QWidget* CreateControlWidget(TControlBase& aControl, QWidget* aParent);

// --- drawing
QColor ToQColor(TColor aColor, const QPalette& aPalette);
QFont ToQFont(const TFont& aFont);
Qt::CursorShape ToCursorShape(TCursor aCursor);
// A date-time pattern of the program's (FormatDateTime's "dd/m/yyyy hh:nn") in Qt's words
// ("dd/M/yyyy hh:mm"), for the widgets that Qt spells dates in.
QString ToQtDateFormat(const std::string& aPattern);

// Pictures by name (platform/Graphics.h TIcon): painters registered by the interface; the
// system's pictures ("system-information", "system-warning") come from the style.
using TIconPainter = std::function<void(QPainter& aPainter, int aSize)>;
void RegisterIcon(const std::string& aName, TIconPainter aPainter);
// A transparent picture of aSize pixels; empty for an unknown name.
QPixmap IconPixmap(const std::string& aName, int aSize);

// A TCanvas that paints with a QPainter; system colours from the palette.
class QtCanvas final : public TCanvas {
 public:
  // A canvas made while a picture of the windows is taken (TakingPicture) does not reach the screen.
  QtCanvas(QPainter& aPainter, const QPalette& aPalette);
  void FillRect(const TRect& r) override;
  void Draw(int x, int y, const TIcon& icon) override;
  void DrawText(std::string_view text, const TRect& r, unsigned flags) override;
  void Line(TPoint from, TPoint to, TColor color) override;

 private:
  QPainter& painter_;
  const QPalette& palette_;
  // The Qt font of the last text's font: a view draws many texts in one font.
  TFont fontKey_;
  QFont font_;
  bool hasFont_ = false;
};

// --- printing
// A printer set up for a job on the printer chosen in plat::Printers() (the PDF printer writes
// "<folder>/<title>.pdf"), for views that paint; nullptr when there is no printer.
std::unique_ptr<QPrinter> BeginPrintJob(const TPrintJobOptions& aOptions);

}  // namespace plat::qt
