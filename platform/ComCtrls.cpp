#include "platform/ComCtrls.h"

#include "platform/Printers.h"
#include "platform/typeinfo/Describe.h"

namespace plat {

BOOST_DESCRIBE_STRUCT(TRichEdit, (TCustomMemo), ())
QM_TYPEINFO_CLASS(TRichEdit, "ComCtrls")

void TRichEdit::Print(const std::string& aTitle) const {
  IPrinters& printers = Printers();
  if (printers.CurrentPrinterIndex() < 0) throw EPrinter("There is no default printer currently selected");
  std::unique_ptr<TPrintJob> job = printers.BeginDoc({aTitle, poPortrait});
  if (!job) throw EPrinter("Printing could not be started");
  job->Font = Font();
  const int margin = job->MillimetresToPixels(10);
  const int line = std::max(1, job->TextHeight("Ag"));
  int y = margin;
  for (int i = 0; i < Lines().Count(); ++i) {
    if (y + line > job->PageHeight() - margin && y > margin) {
      job->NewPage();
      y = margin;
    }
    job->TextOut(margin, y, Lines().Get(i));
    y += line;
  }
  if (!job->EndDoc()) throw EPrinter("Printing failed");
}

}  // namespace plat
