/*
 * Holds the printers in use behind one atomic pointer, with a printerless object standing in while
 * it is null, and implements the scripted printers. BeginDoc there appends a record to jobs_ and
 * returns a job object that writes into that record through a reference to its owner, so the
 * ScriptedPrinters object must outlive its jobs. Each job finishes by EndDoc or Abort, or counts
 * as aborted when it is destroyed.
 */
#include "platform/Printers.h"

#include <atomic>
#include <cmath>

namespace plat {

namespace {

class NoPrinters final : public IPrinters {
 public:
  std::vector<std::string> PrinterNames() override { return {}; }
  int DefaultPrinterIndex() override { return -1; }
  bool ExecutePrintDialog(TPrintDialogOptions&) override { return false; }
  std::unique_ptr<TPrintJob> BeginDoc(const TPrintJobOptions&) override { return nullptr; }
};

NoPrinters g_noPrinters;
std::atomic<IPrinters*> g_printers{nullptr};

}  // namespace

int TPrintJob::MillimetresToPixels(double aMillimetres) const {
  // An inch has 25.4 mm: 210 mm at 96 dots per inch is 793.7, rounded to 794.
  return static_cast<int>(std::lround(aMillimetres * Resolution() / 25.4));
}

int IPrinters::CurrentPrinterIndex() {
  const int count = static_cast<int>(PrinterNames().size());
  // A stale index, such as 2 when only two printers remain, falls back to the default.
  if (printerIndex_ >= 0 && printerIndex_ < count) return printerIndex_;
  return DefaultPrinterIndex();
}

IPrinters& Printers() {
  IPrinters* p = g_printers.load();
  return p ? *p : g_noPrinters;
}

void SetPrinters(IPrinters* aPrinters) { g_printers.store(aPrinters); }

// -----------------------------------------------------------------------------------------------

class ScriptedPrinters::RecordingJob final : public TPrintJob {
 public:
  RecordingJob(ScriptedPrinters& owner, size_t index, bool fail) : owner_(owner), index_(index), fail_(fail) {
    Job& j = Current();
    j.Pages = 1;
    const bool landscape = j.Options.Orientation == poLandscape;
    width_ = landscape ? 1123 : 794;
    height_ = landscape ? 794 : 1123;
  }
  ~RecordingJob() override {
    Job& j = Current();
    if (!j.Ended) j.Aborted = true;
  }
  int PageWidth() const override { return width_; }
  int PageHeight() const override { return height_; }
  int Resolution() const override { return 96; }
  int TextWidth(std::string_view aText) const override { return plat::TextWidth(aText, Font); }
  // Converts points to pixels and adds 2 for spacing: size 10 gives (960 + 71) / 72 + 2 = 16.
  int TextHeight(std::string_view) const override { return (Font.Size * 96 + 71) / 72 + 2; }
  void TextOut(int aX, int aY, std::string_view aText) override {
    Job& j = Current();
    j.Lines.push_back({j.Pages, aX, aY, std::string(aText), Font});
  }
  void NewPage() override { ++Current().Pages; }
  int PageNumber() const override { return owner_.jobs_[index_].Pages; }
  bool EndDoc() override {
    Job& j = Current();
    if (fail_) {
      j.Aborted = true;
      return false;
    }
    j.Ended = true;
    return true;
  }
  void Abort() override { Current().Aborted = true; }

 private:
  // Looked up anew on each call, because a later BeginDoc can reallocate jobs_ and would leave a
  // stored reference dangling.
  Job& Current() { return owner_.jobs_[index_]; }
  ScriptedPrinters& owner_;
  size_t index_;
  bool fail_;
  int width_, height_;
};

ScriptedPrinters::ScriptedPrinters(std::vector<std::string> aNames) : names_(std::move(aNames)) {}

ScriptedPrinters::~ScriptedPrinters() {
  // Uninstalls only itself; printers installed since then stay in place.
  if (&Printers() == this) SetPrinters(nullptr);
}

void ScriptedPrinters::AnswerDialog(bool aAccept, std::function<void(TPrintDialogOptions&)> aChoose) {
  answers_.emplace_back(aAccept, std::move(aChoose));
}

bool ScriptedPrinters::ExecutePrintDialog(TPrintDialogOptions& aOptions) {
  ++dialogs_;
  if (names_.empty()) return false;
  if (answers_.empty()) return true;
  // The answer leaves the queue before its callback runs, so the callback may itself queue further
  // answers.
  auto [accept, choose] = std::move(answers_.front());
  answers_.erase(answers_.begin());
  if (choose) choose(aOptions);
  return accept;
}

std::unique_ptr<TPrintJob> ScriptedPrinters::BeginDoc(const TPrintJobOptions& aOptions) {
  const int index = CurrentPrinterIndex();
  if (index < 0) return nullptr;
  Job j;
  j.Options = aOptions;
  j.Printer = names_[static_cast<size_t>(index)];
  jobs_.push_back(std::move(j));
  const bool fail = failNext_;
  // The failure request is used up only by a job that starts; a call that finds no printer returns
  // earlier and keeps it.
  failNext_ = false;
  return std::make_unique<RecordingJob>(*this, jobs_.size() - 1, fail);
}

}  // namespace plat
