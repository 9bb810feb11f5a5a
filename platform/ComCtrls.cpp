/*
 * Prints a rich edit's lines page by page and keeps the values of a date picker and a progress bar
 * within their limits. The setters bring a value into range before they store it, then call
 * Changed. In the picker, program calls and operator actions take separate paths, and OnChange
 * fires on the operator's path alone.
 */
#include "platform/ComCtrls.h"

#include <algorithm>
#include <cmath>

#include "platform/Format.h"
#include "platform/Printers.h"
#include "platform/typeinfo/Describe.h"

namespace plat {

BOOST_DESCRIBE_STRUCT(TRichEdit, (TCustomMemo), ())
QM_TYPEINFO_CLASS(TRichEdit, "ComCtrls")
BOOST_DESCRIBE_STRUCT(TDateTimePicker, (TControlBase), ())
QM_TYPEINFO_CLASS(TDateTimePicker, "ComCtrls")
BOOST_DESCRIBE_STRUCT(TProgressBar, (TControlBase), ())
QM_TYPEINFO_CLASS(TProgressBar, "ComCtrls")

void TRichEdit::Print(const std::string& aTitle) const {
  IPrinters& printers = Printers();
  if (printers.CurrentPrinterIndex() < 0) throw EPrinter("There is no default printer currently selected");
  std::unique_ptr<TPrintJob> job = printers.BeginDoc({aTitle, poPortrait});
  if (!job) throw EPrinter("Printing could not be started");
  job->Font = Font();
  const int margin = job->MillimetresToPixels(10);
  // At least one pixel, so that y moves on even if the measured height is 0.
  const int line = std::max(1, job->TextHeight("Ag"));
  int y = margin;
  for (int i = 0; i < Lines().Count(); ++i) {
    // With a page height of 1000, a margin of 100 and lines of 300, lines go at 100 and 400; at
    // 700 the next would reach 1000, past 900, so a page is added. The y > margin test lets a line
    // too tall for the page print anyway, without an empty page before it.
    if (y + line > job->PageHeight() - margin && y > margin) {
      job->NewPage();
      y = margin;
    }
    job->TextOut(margin, y, Lines().Get(i));
    y += line;
  }
  if (!job->EndDoc()) throw EPrinter("Printing failed");
}

// ---------------------------------------------------------------------------------------------
// Date picker

TDateTimePicker::TDateTimePicker(TComponent* AOwner) : TControlBase(AOwner, nullptr) {
  SetColor(clWindow);
}

// The day is the whole part and the time the fraction: 45000.75 gives 45000.
TDateTime TDateTimePicker::Date() const { return TDateTime(std::floor(dateTime_.value)); }

TDateTime TDateTimePicker::Clamped(TDateTime aValue) const {
  if (minDate_.value != 0 && aValue < minDate_) aValue = minDate_;
  if (maxDate_.value != 0 && aValue > maxDate_) aValue = maxDate_;
  return aValue;
}

void TDateTimePicker::SetDateTime(TDateTime aValue) {
  // Clamped before the comparison, so a date beyond a limit that lands on the current one changes
  // nothing.
  aValue = Clamped(aValue);
  if (aValue == dateTime_) return;
  dateTime_ = aValue;
  Changed(chAppearance);
}

void TDateTimePicker::SetMinDate(TDateTime aValue) {
  // Tested before anything is stored, so a refused limit leaves the picker as it was.
  if (aValue.value != 0 && maxDate_.value != 0 && aValue > maxDate_)
    throw EDateTimeError(Format("Date exceeds maximum of %s", DateToStr(maxDate_)));
  minDate_ = aValue;
  dateTime_ = Clamped(dateTime_);
  Changed(chAppearance);
}

void TDateTimePicker::SetMaxDate(TDateTime aValue) {
  if (aValue.value != 0 && minDate_.value != 0 && aValue < minDate_)
    throw EDateTimeError(Format("Date is less than minimum of %s", DateToStr(minDate_)));
  maxDate_ = aValue;
  dateTime_ = Clamped(dateTime_);
  Changed(chAppearance);
}

void TDateTimePicker::ChangeDate(TDateTime aValue) {
  aValue = Clamped(aValue);
  if (aValue == dateTime_) return;
  dateTime_ = aValue;
  Changed(chAppearance);
  // Comes last, so the handler sees the new date. It may call SetDateTime without setting off
  // OnChange again.
  if (OnChange) OnChange(this);
}

void TDateTimePicker::CloseUp() {
  if (OnCloseUp) OnCloseUp(this);
}

// ---------------------------------------------------------------------------------------------
// Progress bar

void TProgressBar::SetRange(int aMin, int aMax) {
  min_ = aMin;
  // Raises a maximum below the minimum: SetRange(10, 5) gives 10 to 10. std::clamp is undefined
  // when its bounds are reversed, and SetPosition relies on this order too.
  max_ = std::max(aMin, aMax);
  position_ = std::clamp(position_, min_, max_);
  Changed(chAppearance);
}

void TProgressBar::SetPosition(int aPosition) {
  aPosition = std::clamp(aPosition, min_, max_);
  if (aPosition == position_) return;
  position_ = aPosition;
  Changed(chAppearance);
}

}  // namespace plat
