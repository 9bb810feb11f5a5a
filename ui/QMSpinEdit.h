#pragma once
// A number field for real numbers with up and down arrows, whose field may stay blank to mean that
// no value is set, and that checks the range when the operator leaves it. The settings forms use it
// for alarm limits and thresholds; the diagnostics window reads its fields through GetValue. Numbers
// are read and written with '.' as decimal separator whatever the locale. Main thread.

#include <functional>
#include <string>

#include "platform/StdCtrls.h"

// Called when the field is left with a value outside the range: Value as entered, Limit the nearest
// end of the range; answering Continue = false keeps the focus in the field (the entry stays as
// typed either way).
using TQMSpinCorrectedEvent = std::function<void(plat::TObject* Sender, double Value, double Limit, bool& Continue)>;

class TQMSpinEdit : public plat::TEdit {
 public:
  // The text "0", no range, no decimals, steps of 1.
  explicit TQMSpinEdit(plat::TComponent* AOwner);

  // 0 is shown as a blank field and a blank field reads as 0.
  bool ClearOnZero() const { return fClearOnZero; }
  void SetClearOnZero(bool aValue) { fClearOnZero = aValue; }
  // The field holds no value: blank, or 0 with ClearOnZero.
  bool Cleared() const;
  // Decimals shown.
  int Precision() const { return fPrecision; }
  void SetPrecision(int aValue) { fPrecision = aValue < 0 ? 0 : aValue; }
  // Reading: 0 for a blank ClearOnZero field, MinValue for another blank or unreadable text (no
  // "nan", no infinity, nothing out of the double range). Writing: blank for 0 with ClearOnZero,
  // else CheckValue(x) with Precision decimals (at most 7 significant digits). A value that is no
  // finite number is written as MinValue.
  double Value() const;
  void SetValue(double aValue);
  // Shows a value as it is stored elsewhere (a limit of the configuration), whatever the range and
  // the decimals: with at least Precision decimals and as many more as it needs. While the text
  // stays as shown, Value reads this value exactly and the entry counts as valid, so a value the
  // operator did not touch (a negative charge limit written by hand) is given back as it was read.
  void ShowStored(double aValue);
  double GetValue() const { return Value(); }
  // MinValue equal to MaxValue (both 0 at first): no range. MinValue is also what a blank or
  // unreadable field reads without ClearOnZero.
  double MaxValue() const { return fMaxValue; }
  void SetMaxValue(double aValue) { fMaxValue = aValue; }
  double MinValue() const { return fMinValue; }
  void SetMinValue(double aValue) { fMinValue = aValue; }
  TQMSpinCorrectedEvent OnInvalidEntry;
  int Increment = 1;

  // x unchanged without a range or for 0 with ClearOnZero; else x brought into the range. With
  // ClearOnZero the range of other values begins at one unit of the last decimal at least (0.4 in a
  // field without decimals would be written as 0, which means "not set").
  double CheckValue(double x) const;

  // The entry as a form checks it when the operator confirms (OK, Save): leaving a field is not
  // enough, Enter confirms without leaving it.
  enum class TEntry {
    enValid,        // a finite number within the range; or blank or 0 with ClearOnZero (not set); or
                    // the stored value as ShowStored showed it
    enNotANumber,   // text that reads as no finite number ("abc", "1e400"); Value would read MinValue
    enOutOfRange,   // a number outside the range: aValue as entered, aLimit the nearest limit
  };
  TEntry CheckEntry(double& aValue, double& aLimit) const;
  // The trimmed text is blank or a finite number.
  bool Readable() const;
  // The text as it stands unchanged since ShowStored.
  bool Untouched() const;
  // An entry (not the stored value as ShowStored showed it) with more decimals than the field
  // keeps: true, and aKept the value with Precision decimals (12.6 in a field without decimals is
  // kept as 13).
  bool Rounds(double& aKept) const;
  // The arrows (buttons or the Up and Down keys): Value +/- Increment, written as SetValue writes;
  // in a read-only field the default beep.
  void UpClick();
  void DownClick();
  // Leaving the field: an entry outside the range asks OnInvalidEntry and stays as typed (never
  // moved into the range), the focus taken back when the handler answers Continue = false; a 0 with
  // ClearOnZero is blanked. Text that is no number stays as typed too: the form's check refuses
  // both with what the field takes. Then OnExit.
  void DoExit() override;

 private:
  bool fClearOnZero = false;
  bool fHasStored = false;
  double fStored = 0.0;
  std::string fStoredText;
  int fPrecision = 0;
  double fMaxValue = 0.0;
  double fMinValue = 0.0;
};
QM_DECLARE_TYPEINFO(TQMSpinEdit);

// What the settings forms say about an entry outside a field's range, in the form's own texts (aText
// looks a key up): "dlgWarnOutOfRange" with the value entered, then on a line of its own
// "dlgWarnHighValue" or "dlgWarnLowValue" with the limit; both numbers with at most 10 significant
// digits.
std::string OutOfRangeText(double aValue, double aLimit, const std::function<std::string(const char* aKey)>& aText);
