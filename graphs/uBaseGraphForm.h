#pragma once
// The base of every graph window: printing of charts and of the whole window (with the printer
// check and its warning), the graph about box, the list-box mouse routine of the history viewer's
// lists, and series colouring.
//
// Printing runs on plat::Printers(): a chart prints through the chart printer (platform/Chart.h),
// the window's picture through the installed window printer (graphs/qt grabs the window; headless,
// a job that records where the picture would go). While a print dialog is open the window is an
// ordinary one, not one that stays on top. Main thread.

#include <functional>
#include <string>
#include <vector>

#include "platform/Chart.h"
#include "platform/Forms.h"
#include "platform/StdCtrls.h"

class TAboutGraphBox;

// Where a window's picture lands on a page: at the top-left corner, the page's width wide when the
// window is wider in proportion than the page, else the page's height high, the other side in the
// window's proportion (rounded).
plat::TRect FitImageToPage(int aImageWidth, int aImageHeight, int aPageWidth, int aPageHeight);

// Prints a window's picture as one job on the current printer; false when nothing was printed.
using TFormImagePrinter = std::function<bool(plat::TForm& aForm, const plat::TPrintJobOptions& aOptions)>;
// nullptr: the headless printer.
void SetFormImagePrinter(TFormImagePrinter aPrinter);

class TBaseGraphForm : public plat::TForm {
 public:
  explicit TBaseGraphForm(plat::TComponent* AOwner);

  // Created on first use, owned by the window.
  TAboutGraphBox* fAboutGraphBox = nullptr;

  // A printer is installed; otherwise the warning (OK) and false.
  bool CheckPrinter();
  // The print dialog (landscape), then each chart in order as a job named after the window's
  // caption and the chart's title: margins 5 all round in landscape, else 5 left and right with
  // the chart's own top and bottom; the chart's margins come back afterwards, also after a failure.
  void PrintCharts(const std::vector<plat::TChart*>& aCharts);
  // The print dialog (landscape), then the window's picture (PrintFormImage).
  void PrintForm(plat::TForm& aForm);
  // The window's picture fitted to the page, as a job named after its caption.
  void PrintFormImage(plat::TForm& aForm);
  void ShowAboutBox();
  // A list's OnMouseDown: the right button focuses the item under the mouse (none: -1); the left
  // one scrolls by a row when the focused item is on the last visible row or below it.
  void ListMouseDown(plat::TObject* Sender, plat::TMouseButton Button, plat::TShiftState Shift, int X, int Y);
  // Every point takes the colour and the series too; a line series its pen and area, a bar series
  // its brush (with a black pen). Nothing for no series.
  static void SetSeriesColor(plat::TChartSeries* aSeries, plat::TColor aColor);

  // The form style, told to the window's view.
  void SetFormStyle(plat::TFormStyle aStyle);

 private:
  // Runs aPrint with the form an ordinary window and the print dialog confirmed (landscape first);
  // the style comes back in every case.
  void WithPrintDialog(const std::function<void(plat::TPrinterOrientation)>& aPrint);
  plat::TPrinterOrientation fPrintOrientation = plat::poLandscape;
};
QM_DECLARE_TYPEINFO(TBaseGraphForm);
