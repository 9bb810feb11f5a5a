#pragma once
// The common controls: the rich edit, a memo (platform/StdCtrls.h) whose lines can be printed as
// a text job; the date picker with its calendar; the progress bar. Main thread.

#include <stdexcept>
#include <string>

#include "platform/DateTime.h"

#include "platform/StdCtrls.h"

namespace plat {

class TRichEdit : public TCustomMemo {
 public:
  using TCustomMemo::TCustomMemo;
  // Prints the lines as a text job titled aTitle on the current printer (platform/Printers.h): the
  // control's font, margins of 10 mm, one printed line per line of the control,
  // a new page where the next line would pass the bottom margin. Raises EPrinter when there is no
  // printer or the job does not start or fails.
  void Print(const std::string& aTitle) const;
};

// A date the picker's limits refuse ("Date exceeds maximum of %s", "Date is less than minimum of %s",
// a minimum above the maximum).
class EDateTimeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A date (and time) chosen by the operator, with a calendar that drops down. A limit of 0 is none.
// The date is kept within the limits: a new limit moves it in; a limit past the other one raises
// EDateTimeError and changes nothing.
class TDateTimePicker : public TControlBase {
 public:
  explicit TDateTimePicker(TComponent* AOwner);
  TDateTime DateTime() const { return dateTime_; }
  // By program: no OnChange, as on the original platform.
  void SetDateTime(TDateTime aValue);
  TDateTime Date() const;
  void SetDate(TDateTime aValue) { SetDateTime(aValue); }
  TDateTime MinDate() const { return minDate_; }
  TDateTime MaxDate() const { return maxDate_; }
  void SetMinDate(TDateTime aValue);
  void SetMaxDate(TDateTime aValue);
  TNotifyEvent OnChange;
  TNotifyEvent OnCloseUp;

  // The operator: a new date typed or picked (kept within the limits), then OnChange when it
  // changed; the calendar closed, then OnCloseUp.
  void ChangeDate(TDateTime aValue);
  void CloseUp();

 private:
  TDateTime Clamped(TDateTime aValue) const;
  TDateTime dateTime_, minDate_, maxDate_;
};

// A bar that fills from Min to Max as Position grows (kept within them).
class TProgressBar : public TControlBase {
 public:
  explicit TProgressBar(TComponent* AOwner) : TControlBase(AOwner, nullptr) {}
  int Min() const { return min_; }
  int Max() const { return max_; }
  void SetRange(int aMin, int aMax);
  int Position() const { return position_; }
  void SetPosition(int aPosition);

 private:
  int min_ = 0, max_ = 100, position_ = 0;
};

QM_DECLARE_TYPEINFO(TRichEdit);
QM_DECLARE_TYPEINFO(TDateTimePicker);
QM_DECLARE_TYPEINFO(TProgressBar);

}  // namespace plat
