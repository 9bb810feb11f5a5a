#pragma once
// The gate of the alarm limits: the one reader of a limit's text and the one check of a number
// against its range (the kinds of the table in AlarmSettings.h). It alone makes a TLimit of a kind,
// "not set" included, and the model's limit fields and the configuration grid's limit cells take
// nothing else, each field a limit of its own kind, so whichever road brings a limit (a file, a
// request, a form, autoset, the editor) hands its text or its number to this gate with the kind of
// the field it is for, and a road around it does not build. Stateless; any thread.

#include <optional>
#include <string>
#include <string_view>

#include "core/base/Limit.h"
#include "core/model/AlarmSettings.h"

// How a limit column's text is read beyond its range: where -1 means "not set" as 0 does (a cell's
// voltage and ohmic limits), and where the magnitude is checked and the limit held negative (the
// discharge current, HC).
struct TLimitForm {
  bool minusOneNotSet = false;
  bool negativeMagnitude = false;
};

// What the gate's reader finds in a text: a limit, or why the text is none.
struct TLimitVerdict {
  TLimitRange::TCheck check = TLimitRange::TCheck::lcTaken;
  double value = 0;           // the limit as it is held (HC negative), when taken
  double number = 0;          // the number checked against the range (HC by its magnitude)
  double bound = 0;           // the bound a refused number crosses (Lowest() below, Max above)
  bool beyondDouble = false;  // a decimal number beyond a double's range (too low or too high)
  std::string text;           // the text without the blanks and control characters at its ends
  bool Taken() const { return check == TLimitRange::TCheck::lcTaken; }
};

// A limit column of the configuration grid: its number, its kind and how its text is read. The
// grid's table (limitcol, core/files/QMDataGrid.h) holds one of each column, and nothing else can
// make one.
template <class Tag>
class TLimitColumn {
 public:
  TLimitColumn(const TLimitColumn&) = delete;
  TLimitColumn& operator=(const TLimitColumn&) = delete;
  constexpr int Col() const { return fCol; }
  constexpr const TLimitKind<Tag>& Kind() const { return fKind; }
  constexpr TLimitForm Form() const { return fForm; }

 private:
  friend struct TLimitColumnTable;
  constexpr TLimitColumn(int aCol, const TLimitKind<Tag>& aKind, TLimitForm aForm)
      : fCol(aCol), fKind(aKind), fForm(aForm) {}
  int fCol;
  const TLimitKind<Tag>& fKind;
  TLimitForm fForm;
};

class TLimitGate {
 public:
  // The one reader of a limit's text. Blanks and control characters at both ends are no part of it
  // (a cell written "13.800" and a vertical tab holds 13.8, for every reader); what is left is empty
  // ("not set"), or a decimal number with '.' within the kind's range (a column's "-1" where its
  // form says so), or 0. Any other text (letters, hexadecimal, "inf", "nan", a number beyond a
  // double, a NUL inside, bytes that are no characters) is no limit: nullopt, and aRefusal says
  // why, aField named first ("HV of row 8 \"13.8abc\" is not a number.").
  template <class Tag>
  static std::optional<TLimit<Tag>> Read(const TLimitKind<Tag>& aKind, std::string_view aText, std::string_view aField,
                                         std::string& aRefusal) {
    return Made<Tag>(aKind, Judge(aKind, aText), aField, aRefusal);
  }
  template <class Tag>
  static std::optional<TLimit<Tag>> Read(const TLimitColumn<Tag>& aColumn, std::string_view aText,
                                         std::string_view aField, std::string& aRefusal) {
    return Made<Tag>(aColumn.Kind(), Judge(aColumn.Kind(), aText, aColumn.Form()), aField, aRefusal);
  }
  // A number that a road holds already (a form's field, a request's number): the limit, or nullopt
  // and why (TLimitRange::Refusal).
  template <class Tag>
  static std::optional<TLimit<Tag>> Take(const TLimitKind<Tag>& aKind, double aValue, std::string_view aField,
                                         std::string& aRefusal) {
    aRefusal = aKind.Refusal(aField, aValue);
    if (!aRefusal.empty()) return std::nullopt;
    return TLimit<Tag>(aValue);
  }
  // The same, raising EAlarmSettings with the refusal.
  template <class Tag>
  static TLimit<Tag> Require(const TLimitKind<Tag>& aKind, double aValue, std::string_view aField) {
    std::string refusal;
    std::optional<TLimit<Tag>> limit = Take(aKind, aValue, aField, refusal);
    if (!limit) Refuse(refusal);
    return *limit;
  }
  // "Not set", which every kind takes.
  template <class Tag>
  static TLimit<Tag> NotSet(const TLimitKind<Tag>&) {
    return TLimit<Tag>();
  }

  // The reader's verdict on a text, for those who say why in words of their own (the window's
  // list of failing cells, autoset) or need only the number as read (a row view of any grid): it
  // makes no limit, so any range may be asked.
  static TLimitVerdict Judge(const TLimitRange& aRange, std::string_view aText, TLimitForm aForm = {});
  // Why the verdict refuses its text, aField named first, as Read says it; empty when it is taken.
  static std::string Refusal(const TLimitRange& aRange, const TLimitVerdict& aVerdict, std::string_view aField);

 private:
  template <class Tag>
  static std::optional<TLimit<Tag>> Made(const TLimitKind<Tag>& aKind, const TLimitVerdict& aVerdict,
                                         std::string_view aField, std::string& aRefusal) {
    aRefusal = Refusal(aKind, aVerdict, aField);
    if (!aVerdict.Taken()) return std::nullopt;
    return TLimit<Tag>(aVerdict.value);
  }
  [[noreturn]] static void Refuse(const std::string& aRefusal);
};
