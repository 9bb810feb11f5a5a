/*
 * Prints charts and window pictures, shows the about box, handles clicks in lists and recolours
 * chart series. PrintCharts and PrintForm both check for a printer first and then work inside
 * WithPrintDialog, which sets the normal form style for that time. Charts print themselves; a
 * window's picture goes to the one installed image printer shared by all graph windows, or to the
 * headless job if none is set. PrintForm passes the chosen orientation to PrintFormImage through
 * fPrintOrientation, so a direct call of PrintFormImage uses the last one chosen, landscape at
 * first. A print that returns false is logged, while an exception goes on to the caller.
 */
#include "graphs/uBaseGraphForm.h"

#include <cmath>
#include <memory>

#include "core/base/dmLanguage.h"
#include "graphs/uAboutGraphBox.h"
#include "platform/Dialogs.h"
#include "platform/Format.h"
#include "platform/Printers.h"
#include "platform/typeinfo/Describe.h"

BOOST_DESCRIBE_STRUCT(TBaseGraphForm, (plat::TForm), ())
QM_TYPEINFO_CLASS(TBaseGraphForm, "uBaseGraphForm")

namespace {

TFormImagePrinter& InstalledImagePrinter() {
  // Created at the first call, so a printer can be installed even while other static objects are
  // still being set up. It stays empty, which selects the headless job, until SetFormImagePrinter
  // fills it.
  static TFormImagePrinter printer;
  return printer;
}

// Without a window layer: one job whose line says where the picture would stand.
bool PrintImageHeadless(plat::TForm& aForm, const plat::TPrintJobOptions& aOptions) {
  std::unique_ptr<plat::TPrintJob> job = plat::Printers().BeginDoc(aOptions);
  if (!job) return false;
  const plat::TRect r = FitImageToPage(aForm.Width(), aForm.Height(), job->PageWidth(), job->PageHeight());
  job->TextOut(r.Left, r.Top, plat::Format("%dx%d", r.Width(), r.Height()));
  return job->EndDoc();
}

// The chart's title as one line of a job name.
std::string TitleLine(const std::string& aText) {
  std::string out;
  // Each character is replaced on its own, so a CR LF pair becomes two spaces.
  for (char c : aText) out += (c == '\r' || c == '\n') ? ' ' : c;
  return out;
}

}  // namespace

// An 800x600 window on a 2000x3000 page is wider in proportion (1.33 against 0.67), so it gets
// width 2000 and height 2000 / 800 * 600 = 1500. On a 3000x2000 page (1.5) it gets height 2000 and
// width 2667, rounded from 2666.67.
plat::TRect FitImageToPage(int aImageWidth, int aImageHeight, int aPageWidth, int aPageHeight) {
  // Keeps zero sizes out of the divisions below; the result is then a default rectangle.
  if (aImageWidth <= 0 || aImageHeight <= 0 || aPageWidth <= 0 || aPageHeight <= 0) return {};
  // The conversion to double matters: in whole numbers 800 / 600 would be 1 and the comparison
  // would go wrong.
  const double window = double(aImageWidth) / aImageHeight, page = double(aPageWidth) / aPageHeight;
  if (window > page)
    return plat::TRect::Bounds(0, 0, aPageWidth,
                               static_cast<int>(std::lround(double(aPageWidth) / aImageWidth * aImageHeight)));
  return plat::TRect::Bounds(0, 0, static_cast<int>(std::lround(double(aPageHeight) / aImageHeight * aImageWidth)),
                             aPageHeight);
}

void SetFormImagePrinter(TFormImagePrinter aPrinter) { InstalledImagePrinter() = std::move(aPrinter); }

TBaseGraphForm::TBaseGraphForm(plat::TComponent* AOwner) : plat::TForm(AOwner) {}

bool TBaseGraphForm::CheckPrinter() {
  if (!plat::Printers().PrinterNames().empty()) return true;
  std::string first = "Sorry, there are no printers detected on this system.";
  std::string second = "Please install a printer, restart Quellmark, and try again.";
  GetLangText("dlgNoPrinters", false, first);
  GetLangText("dlgInstallPrinter", false, second);
  plat::Dialogs().MessageDlg(first + "\r\n" + second, plat::TMsgDlgType::mtWarning, plat::mbOK);
  return false;
}

void TBaseGraphForm::SetFormStyle(plat::TFormStyle aStyle) {
  if (FormStyle == aStyle) return;
  FormStyle = aStyle;
  Invalidate();
}

void TBaseGraphForm::WithPrintDialog(const std::function<void(plat::TPrinterOrientation)>& aPrint) {
  // The style is put back on both ways out, after a normal end or a cancelled dialog and before an
  // exception is passed on. Landscape is just the dialog's starting value; aPrint gets what
  // options holds after the dialog.
  const plat::TFormStyle style = FormStyle;
  SetFormStyle(plat::fsNormal);
  try {
    plat::TPrintDialogOptions options;
    options.Orientation = plat::poLandscape;
    if (plat::Printers().ExecutePrintDialog(options)) aPrint(options.Orientation);
  } catch (...) {
    SetFormStyle(style);
    throw;
  }
  SetFormStyle(style);
}

void TBaseGraphForm::PrintCharts(const std::vector<plat::TChart*>& aCharts) {
  if (!CheckPrinter()) return;
  WithPrintDialog([&](plat::TPrinterOrientation aOrientation) {
    for (plat::TChart* chart : aCharts) {
      if (!chart) continue;
      chart->PrintProportional = false;
      const plat::TRect saved = chart->PrintMargins;
      // Saved margins of left 10, top 15, right 10, bottom 20 print in portrait as 5, 15, 5, 20.
      if (aOrientation == plat::poLandscape)
        chart->PrintMargins = plat::TRect{5, 5, 5, 5};
      else
        chart->PrintMargins = plat::TRect{5, saved.Top, 5, saved.Bottom};
      bool printed = false;
      // An exception ends the whole run, but this chart's margins are restored first. A plain
      // false is logged and the next chart still prints.
      try {
        printed = chart->Print({Caption() + " - " + TitleLine(chart->Title().Text), aOrientation});
      } catch (...) {
        chart->PrintMargins = saved;
        throw;
      }
      chart->PrintMargins = saved;
      if (!printed) plat::FormLog(plat::Format("Printing the chart \"%s\" failed", TitleLine(chart->Title().Text)));
    }
  });
}

void TBaseGraphForm::PrintForm(plat::TForm& aForm) {
  if (!CheckPrinter()) return;
  WithPrintDialog([&](plat::TPrinterOrientation aOrientation) {
    // To the front; the grab draws the window as it is, no pending messages are processed for it.
    if (aForm.Visible()) plat::FormHost().ShowForm(aForm);
    // Must be set before PrintFormImage, which takes the orientation from this field and not from
    // a parameter.
    fPrintOrientation = aOrientation;
    PrintFormImage(aForm);
  });
}

void TBaseGraphForm::PrintFormImage(plat::TForm& aForm) {
  const plat::TPrintJobOptions options{aForm.Caption(), fPrintOrientation};
  const TFormImagePrinter& printer = InstalledImagePrinter();
  const bool printed = printer ? printer(aForm, options) : PrintImageHeadless(aForm, options);
  if (!printed) plat::FormLog(plat::Format("Printing the window \"%s\" failed", aForm.Caption()));
}

void TBaseGraphForm::ShowAboutBox() {
  if (!fAboutGraphBox) fAboutGraphBox = new TAboutGraphBox(this);
  fAboutGraphBox->Show();
}

void TBaseGraphForm::ListMouseDown(plat::TObject* Sender, plat::TMouseButton Button, plat::TShiftState, int X, int Y) {
  auto* list = dynamic_cast<plat::TCustomListBox*>(Sender);
  if (!list) return;
  if (Button == plat::mbRight) {
    list->SetItemIndex(list->ItemAtPos({X, Y}, true));
  } else if (Button == plat::mbLeft && list->ItemHeight() > 0) {
    // Whole rows only, since the division drops a partly visible one. The check on ItemHeight
    // above keeps zero out of it.
    const int rows = list->Height() / list->ItemHeight();
    const int focused = list->ItemIndex();
    // With 5 rows and top index 3, rows 3 to 7 show. A click on 7 gives 7 - 5 + 1 = 3, which
    // reaches the top index, so the top becomes 4 and row 8 comes into view. A click on 6 gives 2
    // and scrolls nothing.
    if (focused - rows + 1 >= list->TopIndex()) list->SetTopIndex(focused - rows + 2);
  }
}

void TBaseGraphForm::SetSeriesColor(plat::TChartSeries* aSeries, plat::TColor aColor) {
  if (!aSeries) return;
  // A computed series takes its points from its source again: its colour is the series colour.
  if (!aSeries->FunctionType() && aSeries->Count() > 0) {
    // The points are recoloured in a local copy and handed back in one call, not changed one by
    // one in the series.
    plat::TChartPoints points = aSeries->Points();
    for (int i = 0; i < points.Count(); ++i) points.SetColor(i, aColor);
    aSeries->SetPoints(std::move(points));
  }
  aSeries->SetSeriesColor(aColor);
  if (auto* line = dynamic_cast<plat::TLineSeries*>(aSeries)) {
    line->LinePen.Color = aColor;
    line->AreaColor = aColor;
  } else if (auto* bar = dynamic_cast<plat::TBarSeries*>(aSeries)) {
    bar->BarPen.Color = plat::clBlack;
    bar->BarBrushColor = aColor;
  }
  aSeries->Repaint();
}
