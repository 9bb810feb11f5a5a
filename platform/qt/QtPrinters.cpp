// Printing on Qt: the system's printers through QPrinterInfo and QPrintDialog, or, with
// QUELLMARK_PRINT_TO_PDF=<folder>, the one printer "PDF" that writes each job to
// "<folder>/<job title>.pdf" and accepts its print dialog at once. Text jobs paint on the printer.

#include <QFile>
#include <QFontMetrics>
#include <QPageLayout>
#include <QPainter>
#include <QPrintDialog>
#include <QPrinter>
#include <QPrinterInfo>
#include <cstdlib>
#include <filesystem>

#include "platform/qt/QtFormKit.h"
#include "platform/qt/QtFormKitParts.h"

namespace plat::qt {

namespace {

// The variable is read anew on each call. Unset and empty mean the same, the system's printers, so
// the null that getenv gives for an unset variable becomes an empty string.
std::string PdfFolder() {
  const char* folder = std::getenv("QUELLMARK_PRINT_TO_PDF");
  return folder ? folder : "";
}

// A job title as a file name: no folder separators or control characters.
std::string FileNameOf(const std::string& aTitle) {
  std::string name = aTitle.empty() ? std::string("print") : aTitle;
  // The cast keeps UTF-8 letters whole: where char is signed, their bytes are negative and would
  // count as below 0x20. "Q1/Q2" becomes "Q1_Q2".
  for (char& c : name)
    if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20) c = '_';
  return name;
}

// A text job on one QPrinter, measured and painted in that printer's pixels. Begin must succeed
// before any text is painted. EndDoc then closes the job, or Abort does, which the destructor
// calls for a job still open.
class QtTextJob final : public TPrintJob {
 public:
  QtTextJob(std::unique_ptr<QPrinter> aPrinter, std::string aPdfFile)
      : printer_(std::move(aPrinter)), pdfFile_(std::move(aPdfFile)) {}
  bool Begin() { return painter_.begin(printer_.get()); }
  ~QtTextJob() override {
    // EndDoc leaves the painter inactive, so a finished PDF is not removed here; a job whose Begin
    // failed skips Abort too.
    if (painter_.isActive()) Abort();
  }
  // The area inside the margins, at the printer's resolution, so it can be compared directly with
  // TextWidth.
  int PageWidth() const override { return printer_->pageLayout().paintRectPixels(printer_->resolution()).width(); }
  int PageHeight() const override { return printer_->pageLayout().paintRectPixels(printer_->resolution()).height(); }
  int Resolution() const override { return printer_->resolution(); }
  int TextWidth(std::string_view aText) const override {
    return QFontMetrics(ToQFont(Font), printer_.get())
        .horizontalAdvance(QString::fromUtf8(aText.data(), static_cast<qsizetype>(aText.size())));
  }
  int TextHeight(std::string_view) const override { return QFontMetrics(ToQFont(Font), printer_.get()).height(); }
  void TextOut(int aX, int aY, std::string_view aText) override {
    painter_.setFont(QFont(ToQFont(Font), printer_.get()));
    // System colours belong to the screen's palette, so on paper they all become black; only a
    // fixed colour is painted as it is.
    painter_.setPen(Font.Color == clWindowText || IsSystemColor(Font.Color) ? QColor(Qt::black)
                                                                           : ToQColor(Font.Color, QPalette()));
    const QFontMetrics metrics(painter_.font(), printer_.get());
    // drawText takes the baseline while aY is the top of the line: with aY 100 and an ascent of 40
    // the baseline lies at 140.
    painter_.drawText(aX, aY + metrics.ascent(), QString::fromUtf8(aText.data(), static_cast<qsizetype>(aText.size())));
  }
  void NewPage() override {
    // Page 1 is open from Begin on, so only a page that the printer really started is counted.
    if (printer_->newPage()) ++page_;
  }
  int PageNumber() const override { return page_; }
  bool EndDoc() override { return painter_.end(); }
  void Abort() override {
    painter_.end();
    // Only a PDF job has a file name here; ending the painter first closes the file that is then
    // removed.
    if (!pdfFile_.empty()) QFile::remove(QString::fromStdString(pdfFile_));
  }

 private:
  std::unique_ptr<QPrinter> printer_;
  std::string pdfFile_;
  // Declared after the printer it paints on, so that it is destroyed before it.
  QPainter painter_;
  int page_ = 1;
};

class QtPrinters final : public IPrinters {
 public:
  std::vector<std::string> PrinterNames() override {
    if (!PdfFolder().empty()) return {"PDF"};
    std::vector<std::string> names;
    for (const QString& n : QPrinterInfo::availablePrinterNames()) names.push_back(n.toStdString());
    return names;
  }
  int DefaultPrinterIndex() override {
    const std::vector<std::string> names = PrinterNames();
    if (names.empty()) return -1;
    if (!PdfFolder().empty()) return 0;
    const std::string def = QPrinterInfo::defaultPrinterName().toStdString();
    for (size_t i = 0; i < names.size(); ++i)
      if (names[i] == def) return static_cast<int>(i);
    // The system's default is not in the list, or there is none: the first printer stands in.
    return 0;
  }
  bool ExecutePrintDialog(TPrintDialogOptions& aOptions) override {
    const int index = CurrentPrinterIndex();
    if (index < 0) return false;
    if (!PdfFolder().empty()) return true;  // a file: nothing to choose
    QPrinter printer;
    printer.setPrinterName(QString::fromStdString(PrinterNames()[static_cast<size_t>(index)]));
    printer.setPageOrientation(aOptions.Orientation == poLandscape ? QPageLayout::Landscape : QPageLayout::Portrait);
    printer.setCopyCount(aOptions.Copies);
    QPrintDialog dialog(&printer);
    // With MaxPage 0 the dialog gets no page limits.
    if (aOptions.MaxPage > 0) dialog.setMinMax(aOptions.MinPage, aOptions.MaxPage);
    if (dialog.exec() != QDialog::Accepted) return false;
    const std::vector<std::string> names = PrinterNames();
    // The user may have picked another printer in the dialog. Its place in the list becomes the
    // current index, which BeginPrintJob reads later.
    for (size_t i = 0; i < names.size(); ++i)
      if (names[i] == printer.printerName().toStdString()) SetPrinterIndex(static_cast<int>(i));
    aOptions.Orientation = printer.pageLayout().orientation() == QPageLayout::Landscape ? poLandscape : poPortrait;
    aOptions.Copies = printer.copyCount();
    // Qt gives 0 for both pages when no range was chosen, which stands for the whole document.
    aOptions.FromPage = printer.fromPage();
    aOptions.ToPage = printer.toPage();
    return true;
  }
  std::unique_ptr<TPrintJob> BeginDoc(const TPrintJobOptions& aOptions) override {
    std::unique_ptr<QPrinter> printer = BeginPrintJob(aOptions);
    if (!printer) return nullptr;
    // Read before the printer is moved into the job, which needs the name to remove the file on
    // Abort.
    std::string pdf = printer->outputFormat() == QPrinter::PdfFormat ? printer->outputFileName().toStdString() : "";
    auto job = std::make_unique<QtTextJob>(std::move(printer), std::move(pdf));
    if (!job->Begin()) return nullptr;
    return job;
  }
};

}  // namespace

namespace detail {
IPrinters& QtPrintersInstance() {
  static QtPrinters printers;
  return printers;
}
}  // namespace detail

// Sets up a printer for the current index without starting to paint, or returns null when no
// printer is chosen. BeginDoc builds its text job on it.
std::unique_ptr<QPrinter> BeginPrintJob(const TPrintJobOptions& aOptions) {
  IPrinters& printers = Printers();
  const int index = printers.CurrentPrinterIndex();
  if (index < 0) return nullptr;
  auto printer = std::make_unique<QPrinter>(QPrinter::HighResolution);
  const std::string folder = PdfFolder();
  if (!folder.empty()) {
    std::error_code ec;
    // The error code keeps a folder that cannot be made from throwing here.
    std::filesystem::create_directories(folder, ec);
    printer->setOutputFormat(QPrinter::PdfFormat);
    printer->setOutputFileName(QString::fromStdString((std::filesystem::path(folder) / (FileNameOf(aOptions.Title) + ".pdf")).string()));
  } else {
    printer->setPrinterName(QString::fromStdString(printers.PrinterNames()[static_cast<size_t>(index)]));
  }
  printer->setDocName(QString::fromStdString(aOptions.Title));
  printer->setCreator(QStringLiteral("Quellmark"));
  printer->setPageSize(QPageSize(QPageSize::A4));
  printer->setPageOrientation(aOptions.Orientation == poLandscape ? QPageLayout::Landscape : QPageLayout::Portrait);
  return printer;
}

}  // namespace plat::qt
