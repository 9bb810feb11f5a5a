#pragma once
// Printing. The printers of the system by name with a default one, the print dialog, and text jobs:
// a job has pages of a size in device pixels, a font, and places lines of text where the caller
// lays them out; NewPage starts the next page. Views that paint (charts, grabbed windows) print
// through the Qt interface's plat::qt::BeginPrintJob (platform/qt/QtPrinting.h) on the printer
// chosen here.
//
// The Qt interface installs the system's printers; with QUELLMARK_PRINT_TO_PDF=<folder> it offers
// the one printer "PDF", which writes each job as "<folder>/<job title>.pdf" and whose print dialog
// accepts at once. Tests install ScriptedPrinters, which record every job; without either there is
// no printer. Main thread.

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Graphics.h"

namespace plat {

enum TPrinterOrientation { poPortrait, poLandscape };

// A print that could not be made: no printer, a job that did not start or did not finish.
class EPrinter : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct TPrintJobOptions {
  std::string Title;  // the job's name; a PDF's file name
  TPrinterOrientation Orientation = poPortrait;
};

// What the print dialog offers and the operator chose.
struct TPrintDialogOptions {
  int Copies = 1;
  TPrinterOrientation Orientation = poPortrait;
  int FromPage = 0, ToPage = 0, MinPage = 0, MaxPage = 0;  // 0: all pages
};

class TPrintJob {
 public:
  virtual ~TPrintJob() = default;
  // The printable page in device pixels, and the device's dots per inch.
  virtual int PageWidth() const = 0;
  virtual int PageHeight() const = 0;
  virtual int Resolution() const = 0;
  int MillimetresToPixels(double aMillimetres) const;
  // The font of the next texts (its Size in points).
  TFont Font;
  virtual int TextWidth(std::string_view aText) const = 0;
  virtual int TextHeight(std::string_view aText) const = 0;
  // A line of text with its top-left corner at (x, y) on the current page.
  virtual void TextOut(int aX, int aY, std::string_view aText) = 0;
  virtual void NewPage() = 0;
  // Pages so far (1 on the first page).
  virtual int PageNumber() const = 0;
  // Ends the job; false when it failed (nothing or not everything printed).
  virtual bool EndDoc() = 0;
  // Drops the job: nothing is printed.
  virtual void Abort() = 0;
};

class IPrinters {
 public:
  virtual ~IPrinters() = default;
  virtual std::vector<std::string> PrinterNames() = 0;
  // -1 when there is no printer.
  virtual int DefaultPrinterIndex() = 0;
  // The printer the next job goes to: set by the program or the print dialog; -1 for the default.
  int PrinterIndex() const { return printerIndex_; }
  void SetPrinterIndex(int aIndex) { printerIndex_ = aIndex; }
  // The index a job uses: PrinterIndex when it names a printer, else the default (-1: none).
  int CurrentPrinterIndex();
  // Shows the print dialog; false when the operator cancelled (or there is no printer).
  virtual bool ExecutePrintDialog(TPrintDialogOptions& aOptions) = 0;
  // Starts a job on the current printer; nullptr when there is none or it cannot start.
  virtual std::unique_ptr<TPrintJob> BeginDoc(const TPrintJobOptions& aOptions) = 0;

 private:
  int printerIndex_ = -1;
};

IPrinters& Printers();
// Installs the printers in use; nullptr restores the default (no printer). The caller keeps them.
void SetPrinters(IPrinters* aPrinters);

// Printers for tests: the names given (the first the default), print dialog answers from a script
// (accepting when empty), and every job recorded line by line. A job fails at EndDoc when asked.
class ScriptedPrinters final : public IPrinters {
 public:
  struct Line {
    int Page, X, Y;
    std::string Text;
    TFont Font;
  };
  struct Job {
    TPrintJobOptions Options;
    std::string Printer;
    std::vector<Line> Lines;
    int Pages = 0;
    bool Ended = false, Aborted = false;
  };

  explicit ScriptedPrinters(std::vector<std::string> aNames = {"Printer"});
  ~ScriptedPrinters() override;
  // The next print dialog: false cancels; aChoose runs on the options first (the operator's choice).
  void AnswerDialog(bool aAccept, std::function<void(TPrintDialogOptions&)> aChoose = nullptr);
  void FailNextJob() { failNext_ = true; }
  // Pages of 210 x 297 mm at 96 dots per inch (portrait), turned for landscape.
  const std::vector<Job>& Jobs() const { return jobs_; }
  int DialogsShown() const { return dialogs_; }

  std::vector<std::string> PrinterNames() override { return names_; }
  int DefaultPrinterIndex() override { return names_.empty() ? -1 : 0; }
  bool ExecutePrintDialog(TPrintDialogOptions& aOptions) override;
  std::unique_ptr<TPrintJob> BeginDoc(const TPrintJobOptions& aOptions) override;

 private:
  class RecordingJob;
  std::vector<std::string> names_;
  std::vector<std::pair<bool, std::function<void(TPrintDialogOptions&)>>> answers_;
  std::vector<Job> jobs_;
  bool failNext_ = false;
  int dialogs_ = 0;
};

}  // namespace plat
