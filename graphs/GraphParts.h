#pragma once
// What the graph windows build their forms from and how they find the model objects they show.
// The windows keep the numbers of a battery, string or cell (TModelRef), never the objects: a
// configuration reload frees the model while a graph stays open, so each use looks its object up
// again under the model's read guard, and an object that is gone is skipped. Main thread.

#include <functional>
#include <string>
#include <string_view>

#include "core/base/QMTypes.h"
#include "platform/Chart.h"
#include "platform/Controls.h"
#include "platform/Menus.h"
#include "platform/StdCtrls.h"

class TBattery;
class TBattery_string;
class TCell_panel;
class TQMSystem;

namespace graphparts {

plat::TMenuItem* NewMenuItem(plat::TComponent* aForm, plat::TMenuItem* aParent, const char* aName,
                             const char* aCaption, std::function<void(plat::TObject*)> aOnClick = {});
// (Components are named where they are made: SetName("...") right there.)
plat::TLabel* NewLabel(plat::TComponent* aForm, plat::TControlBase* aParent, const char* aCaption, plat::TRect aBounds,
                       plat::TAnchors aAnchors = plat::akDefaultAnchors);
// A chart filling its page: white, legend at the top, underlined title, bottom axis stepping by 1
// without minor ticks, left axis set by the plot (from 0), zoom rectangle dashed 2 pixels wide,
// hints shown.
plat::TChart* NewChart(plat::TComponent* aForm, plat::TControlBase* aPage, const char* aName);
template <class S>
S* NewSeries(plat::TComponent* aForm, plat::TChart* aChart, const char* aName, const char* aTitle, plat::TColor aColor,
             plat::TVertAxis aAxis = plat::aLeftAxis) {
  auto* s = new S(aForm);
  s->SetName(aName);
  s->SetTitle(aTitle);
  s->SetSeriesColor(aColor);
  s->SetVertAxis(aAxis);
  if constexpr (std::is_base_of_v<plat::TLineSeries, S>) s->PointerVisible = false;
  if constexpr (std::is_base_of_v<plat::TBarSeries, S>) s->BarPen.Color = plat::clBlack;
  aChart->AddSeries(s);
  return s;
}

// The vertical range after a plot: the largest value plus the margin at the top, 0 at the bottom,
// or, when values fall below 0, the smallest value less the margin (a negative temperature limit
// or reading stays on the chart).
void FitLeftAxis(plat::TChartAxis& aAxis, const plat::TChartSeries& aValues, double aMargin);
void FitLeftAxis(plat::TChartAxis& aAxis, double aLargest, double aSmallest, double aMargin);
// Automatic off, minimum 0, maximum 1, automatic on.
void ResetBottomAxis(plat::TChartAxis& aAxis);
// The zoom guard of the graph windows: a left axis spanning less than 0.1 shows aMessage and
// opens to its centre +- 0.05; then the axis steps follow the new span.
void GuardZoom(plat::TChart& aChart, const std::string& aMessage);

// The model objects of numbers; nullptr when the model has none (or there is no model). Call under
// the model's read guard.
TBattery* FindBattery(int aBatteryNo);
TBattery_string* FindString(const TModelRef& aRef);
TCell_panel* FindCell(const TModelRef& aRef);
TModelRef RefOf(const TBattery_string& aString);
TModelRef RefOf(const TCell_panel& aCell);

// The letters of a text in upper case (Latin letters with and without accents, Greek and
// Cyrillic; other scripts have no case).
std::string UpperText(std::string_view aText);
// Whether a text, upper-cased, begins with aPrefix's first aLength characters.
bool StartsWithUpper(std::string_view aText, std::string_view aPrefix, size_t aLength);
// A cell panel's caption on one line: every carriage return becomes "-".
std::string FormatBarLabel(const std::string& aCaption);
// A text to put into a pattern: '%' stands for itself.
std::string PatternText(std::string_view aText);

}  // namespace graphparts
