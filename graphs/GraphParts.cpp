/*
 * Shared building blocks for the graph windows: they create menu items, labels and charts, fit
 * axis ranges, look model objects up by their numbers and prepare text. The lookups form a chain,
 * FindCell calling FindString and that calling FindBattery, so a number missing at one level gives
 * nullptr at the levels below it. RefOf goes the other way and turns an object into the numbers a
 * window may keep. GuardZoom serves a zoom event, while FitLeftAxis reads values that are already
 * plotted.
 */
#include "graphs/GraphParts.h"

#include <cmath>

#include "core/model/Battery_string.h"
#include "core/model/Battery_type.h"
#include "core/model/cell_type.h"
#include "core/model/uQMSystem.h"
#include "graphs/UChartUtils.h"
#include "platform/CodePage.h"
#include "platform/Dialogs.h"

namespace graphparts {

// An empty aOnClick is allowed and leaves the item without an action, as for submenu headings and
// separators.
plat::TMenuItem* NewMenuItem(plat::TComponent* aForm, plat::TMenuItem* aParent, const char* aName,
                             const char* aCaption, std::function<void(plat::TObject*)> aOnClick) {
  auto* item = new plat::TMenuItem(aForm);
  item->SetName(aName);
  item->Caption = aCaption;
  item->OnClick = std::move(aOnClick);
  aParent->Add(item);
  return item;
}

plat::TLabel* NewLabel(plat::TComponent* aForm, plat::TControlBase* aParent, const char* aCaption, plat::TRect aBounds,
                       plat::TAnchors aAnchors) {
  auto* l = new plat::TLabel(aForm);
  l->SetParent(aParent);
  l->SetCaption(aCaption);
  l->SetBounds(aBounds.Left, aBounds.Top, aBounds.Width(), aBounds.Height());
  l->SetAnchors(aAnchors);
  return l;
}

plat::TChart* NewChart(plat::TComponent* aForm, plat::TControlBase* aPage, const char* aName) {
  auto* chart = new plat::TChart(aForm);
  chart->SetName(aName);
  chart->SetParent(aPage);
  chart->SetBounds(0, 0, aPage->Width(), aPage->Height());
  chart->SetAnchors(plat::akAllSides);
  chart->SetColor(plat::clWhite);
  chart->SetShowHint(true);
  chart->SetLegend({true, plat::laTop});
  // The title is edited as a copy, so the underline takes effect only once SetTitle hands the copy
  // back.
  plat::TChartTitle title = chart->Title();
  title.Font.Underline = true;
  chart->SetTitle(title);
  chart->BottomAxis().SetIncrement(1);
  chart->BottomAxis().MinorTicksVisible = false;
  chart->LeftAxis().SetMinMax(0, 10);
  chart->RightAxis().SetMinMax(0, 10);
  chart->Zoom.Pen = plat::TChartPen{plat::clBlack, 2, plat::psDash, true};
  return chart;
}

void FitLeftAxis(plat::TChartAxis& aAxis, double aLargest, double aSmallest, double aMargin) {
  const double top = aLargest + aMargin;
  // With a margin of 3, values from 2 to 12 give an axis from 0 to 15, and values from -2 to 12
  // give -5 to 15.
  const double bottom = aSmallest < 0 ? aSmallest - aMargin : 0.0;
  // Keeps the minimum from lying above the maximum, even if the largest value passed in is below
  // the smallest.
  aAxis.SetMinimum(std::min(bottom, top));
  aAxis.SetMaximum(top);
}

void FitLeftAxis(plat::TChartAxis& aAxis, const plat::TChartSeries& aValues, double aMargin) {
  FitLeftAxis(aAxis, aValues.MaxYValue(), aValues.MinYValue(), aMargin);
}

void ResetBottomAxis(plat::TChartAxis& aAxis) {
  aAxis.SetAutomatic(false);
  aAxis.SetMinimum(0);
  aAxis.SetMaximum(1);
  aAxis.SetAutomatic(true);
}

void GuardZoom(plat::TChart& aChart, const std::string& aMessage) {
  plat::TChartAxis& left = aChart.LeftAxis();
  double lo, hi;
  left.CalcMinMax(lo, hi);
  if (std::abs(hi - lo) < 0.1) {
    plat::Dialogs().MessageDlg(aMessage, plat::TMsgDlgType::mtInformation, plat::mbOK);
    // A zoom to 2.10 through 2.14 spans 0.04, so the axis opens around 2.12 to 2.07 through 2.17.
    const double centre = (lo + hi) / 2;
    left.SetMinMax(centre - 0.05, centre + 0.05);
  }
  AdjustAxisIncrements(&aChart);
}

TBattery* FindBattery(int aBatteryNo) {
  TQMSystem* system = QMSystemRef();
  // Numbers start at 1, so the 0 of an unset reference finds nothing. The search compares ids and
  // not list positions, and skips null entries.
  if (!system || aBatteryNo < 1) return nullptr;
  const TBatteryList& list = system->Batteries();
  for (int i = 0; i < list.Count(); ++i)
    if (TBattery* b = list.Items(i); b && b->battery_id() == aBatteryNo) return b;
  return nullptr;
}

TBattery_string* FindString(const TModelRef& aRef) {
  TBattery* battery = FindBattery(aRef.battery);
  if (!battery || aRef.string < 1) return nullptr;
  for (int i = 0; i < battery->StringCount(); ++i)
    if (TBattery_string* s = battery->Strings(i); s && s->string_id() == aRef.string) return s;
  return nullptr;
}

TCell_panel* FindCell(const TModelRef& aRef) {
  TBattery_string* string = FindString(aRef);
  // Cell numbers count from 1 and GetCells from 0: cell 1 is index 0. A string's reference carries
  // cell 0 and so yields nullptr here.
  return string && aRef.cell >= 1 ? string->GetCells(aRef.cell - 1) : nullptr;
}

TModelRef RefOf(const TBattery_string& aString) { return TModelRef{aString.BatteryNo(), aString.string_id(), 0}; }

TModelRef RefOf(const TCell_panel& aCell) { return aCell.ModelRef(); }

namespace {
char16_t Upper(char16_t c) {
  if (c >= 'a' && c <= 'z') return static_cast<char16_t>(c - 32);
  // U+00F7 is the division sign, which has no case; subtracting 32 would turn it into the
  // multiplication sign.
  if ((c >= 0xE0 && c <= 0xFE && c != 0xF7)) return static_cast<char16_t>(c - 32);  // Latin-1 letters
  // The capital of this letter lies outside Latin-1, so the fixed distance of 32 does not apply.
  if (c == 0xFF) return u'\u0178';
  if (c >= 0x100 && c <= 0x17F && c != 0x130 && c != 0x131 && c != 0x138 && c != 0x149) {
    // Latin Extended-A: pairs, upper case first (from U+0139 on, lower case first).
    const bool shifted = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
    // U+0101 is odd and becomes U+0100; in the shifted ranges U+013A is even and becomes U+0139.
    if (shifted ? (c % 2 == 0) : (c % 2 == 1)) return static_cast<char16_t>(c - 1);
    return c;
  }
  // The final sigma U+03C2 stays as it is, because 32 below it there is no letter.
  if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) return static_cast<char16_t>(c - 32);  // Greek
  if (c >= 0x430 && c <= 0x44F) return static_cast<char16_t>(c - 32);                // Cyrillic
  if (c >= 0x450 && c <= 0x45F) return static_cast<char16_t>(c - 80);
  return c;
}
}  // namespace

std::string UpperText(std::string_view aText) {
  // Upper works on one UTF-16 unit at a time and replaces it with one unit; surrogate halves match
  // none of its ranges and pass through.
  std::u16string wide = plat::Utf8ToUtf16(aText);
  for (char16_t& c : wide) c = Upper(c);
  return plat::Utf16ToUtf8(wide);
}

// Only aText is upper-cased, so aPrefix has to arrive in upper case. aLength counts UTF-16 units;
// a text shorter than the compared part of the prefix does not match.
bool StartsWithUpper(std::string_view aText, std::string_view aPrefix, size_t aLength) {
  const std::u16string text = plat::Utf8ToUtf16(UpperText(aText));
  const std::u16string prefix = plat::Utf8ToUtf16(aPrefix);
  return text.substr(0, aLength) == prefix.substr(0, aLength);
}

std::string FormatBarLabel(const std::string& aCaption) {
  std::string out;
  for (char c : aCaption) out += c == '\r' ? '-' : c;
  return out;
}

std::string PatternText(std::string_view aText) {
  std::string out;
  for (char c : aText) {
    out += c;
    // "50%" becomes "50%%", which a format pattern prints as "50%" again.
    if (c == '%') out += '%';
  }
  return out;
}

}  // namespace graphparts
