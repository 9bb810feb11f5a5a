// The history viewer's chart: how its series are made, named, marked and coloured, the hover hint,
// clicks on series, lines and bars, titles, the scaling of a vertical axis, zoom limits and the
// alarm-limit lines.

#include <cmath>
#include <filesystem>
#include <utility>

#include "core/base/QMUtils.h"
#include "core/files/uDataFile.h"
#include "graphs/QMStatChar.h"
#include "graphs/UChartUtils.h"
#include "graphs/history.h"
#include "graphs/uGraphForm.h"
#include "platform/Dialogs.h"
#include "platform/Format.h"

namespace {

// Builds and runs the chart around one link: a series carries a pointer to its channel in Tag, and
// the click and mark handlers go from there to the channel and ask it which graph type the series
// shows. Names, units, hints and margins per type come from a single table. Changing a series
// between line and bar can replace the object, so the new pointer has to be stored back in the
// channel. Axis numbers are 1 for the right axis and anything else for the left. Alarm lines copy
// the x values of a series already loaded, and the left axis is then scaled again to include them.
struct TTypeInfo {
  const char* format;
  const char* unit;        // temperatures: by the window's setting
  const char* name;        // key of the name
  const char* axisFormat;  // temperatures: their own key
  const char* highHint;
  const char* lowHint;
  double topMargin;        // what ScaleVerticalAxis leaves above the largest value
};

// The rows are found by the enum's value, so their order must follow TGraphType, with gtNone
// first. A value past the table gets the "none" entry, whose empty keys GetGraphTypeName and
// GetLimitHint test before they look up a text.
const TTypeInfo& Info(TGraphType aType) {
  static const TTypeInfo none{"%.0f", "", "", "", "", "", 1};
  static const TTypeInfo table[] = {
      none,
      {"%.2f", "V", "IDS_323022", "%s (V)", "hintHVAlarmSeries", "hintLVAlarmSeries", 3},
      {"%.3f", "mOhms", "IDS_323023", "%s (m Ohms)", "hintHZAlarmSeries", "hintLZAlarmSeries", 1},
      {"%.2f", "A", "IDS_323024", "%s (A)", "hintHCAlarmSeries", "hintLCAlarmSeries", 3},
      {"%.2f", "", "IDS_323025", "", "hintHTAlarmSeries", "hintLTAlarmSeries", 10},
      {"%.0f", "V", "titleRippleVoltage", "%s (V)", "hintHRAlarmSeries", "hintLRAlarmSeries", 1},
  };
  return aType < kGraphTypeCount ? table[aType] : none;
}

// Reads back what CreateNewSeries put into Tag. The result is null for a null series and for one
// made without a channel, so callers have to check it.
TGridChannel* ChannelOf(const plat::TChartSeries* aSeries) {
  return aSeries ? reinterpret_cast<TGridChannel*>(aSeries->Tag) : nullptr;
}

}  // namespace

plat::TChartSeries* TFrm_history::CreateNewSeries(TGraphType aDataType, plat::TSeriesKind aSeriesClass,
                                                  TGridChannel* aChannel) {
  if (aDataType == gtNone) throw std::runtime_error("Graph type cannot be gtNone");
  plat::TChartSeries* s = plat::CreateChartSeries(aSeriesClass, this);
  s->OnClick = [this](plat::TChartSeries* series, int i, plat::TMouseButton b, plat::TShiftState sh, int x, int y) {
    SeriesClick(series, i, b, sh, x, y);
  };
  s->SetSeriesColor(GraphTypeColor(aDataType));
  s->Marks.Visible = fShowMarks;
  s->Marks.ArrowLength = 32;
  s->Marks.ArrowColor = plat::clBlack;
  s->Marks.ArrowVisible = true;
  // The handler runs for each point, but GetSeriesMarkText leaves the text empty for nearly all of
  // them, so a series shows its name about once instead of at every value.
  s->OnGetMarkText = [this](plat::TChartSeries* series, int i, std::string& text) { GetSeriesMarkText(series, i, text); };
  if (aChannel) s->Identifier = GetSeriesName(*aChannel, aDataType);
  s->XValuesDateTime = cbTimeScaleX->Checked();
  // A bare pointer without ownership: the channel has to live as long as the series can still be
  // clicked or drawn.
  s->Tag = reinterpret_cast<intptr_t>(aChannel);
  if (auto* bar = dynamic_cast<plat::TBarSeries*>(s)) bar->BarPen.Color = plat::clBlack;
  return s;
}

// Battery, string and channel captions joined by blanks. A missing parent gives an empty part but
// keeps its blank, so a channel without a string starts with two blanks.
std::string TFrm_history::GetSeriesName(const TGridChannel& aChannel, TGraphType aGraphType) const {
  const TGridString* str = aChannel.Parent();
  const TGridBattery* battery = str ? str->Parent() : nullptr;
  return (battery ? GetBatteryCaption(*battery) : std::string()) + " " + (str ? GetStringCaption(*str) : std::string()) +
         " " + GetChannelCaption(aChannel, aGraphType);
}

// Names a series at one point only, the one nearest to a target x. Each series on an axis gets its
// own target, spread over the visible width, so that the names do not pile up in one place.
void TFrm_history::GetSeriesMarkText(plat::TChartSeries* Sender, int ValueIndex, std::string& MarkText) {
  MarkText.clear();
  TGridChannel* channel = ChannelOf(Sender);
  const TGraphType type = channel ? channel->GetDataType(Sender) : gtNone;
  plat::TChart* chart = Sender->ParentChart();
  // With this early return the text stays empty, as it was cleared above; it also keeps the XValue
  // calls below within the series' points.
  if (type == gtNone || !chart || ValueIndex < 0 || ValueIndex >= Sender->Count()) return;
  // The series' place among the shown series of its axis: once per series and picture.
  if (fMarkTarget.series != Sender || fMarkTarget.chart != chart || fMarkTarget.changes != chart->ChangeCount()) {
    int n = 0, c = 0;
    for (int i = 0; i < chart->SeriesCount(); ++i) {
      const plat::TChartSeries* s = chart->Series(i);
      // The alarm lines are not counted, since they carry no name and would only push the other
      // targets aside.
      if (s->VertAxis() != Sender->VertAxis() || !s->Active() || s == fHAlarmSeries || s == fLAlarmSeries) continue;
      ++n;
      if (s == Sender) c = n;
    }
    // A sender that is not among the counted series, for example an inactive one, takes the place
    // after the last.
    if (c == 0) c = n + 1;
    // Two series get 1/3 and 2/3 of the width. Places too near an edge move inwards by 0.2: the
    // first of ten series has 1/11, about 0.09, and goes to 0.29, the last has 0.91 and goes to
    // 0.71.
    double e = static_cast<double>(c) / (n + 1);
    if (e < 0.1) e += 0.2;
    if (e >= 0.9) e -= 0.2;
    double lo, hi;
    chart->BottomAxis().CalcMinMax(lo, hi);
    const double target = lo + (hi - lo) * e;
    // The target is rounded to the grid of the points: whole days, or 1e-5 of a day, a little
    // under a second. The change count is stored with it, so a changed chart has its target worked
    // out anew.
    fMarkTarget = {chart->ChangeCount(), chart, Sender,
                   fMinIncrement == diDays ? std::nearbyint(target) : std::nearbyint(target * 1e5) / 1e5};
  }
  const double target = fMarkTarget.x;
  constexpr double kNone = 2147483647;
  const double d = std::abs(Sender->XValue(ValueIndex) - target);
  // A missing neighbour counts as very far away, so the first and the last point can win as well.
  // With points at 1, 2 and 3 and a target of 2, the distances are 1, 0 and 1 and only the middle
  // point is named.
  const double before = ValueIndex > 0 ? std::abs(Sender->XValue(ValueIndex - 1) - target) : kNone;
  const double after = ValueIndex + 1 < Sender->Count() ? std::abs(Sender->XValue(ValueIndex + 1) - target) : kNone;
  if (d < before && d < after) MarkText = GetSeriesName(*channel, type);
}

void TFrm_history::Chart_vMouseMove(plat::TObject*, plat::TShiftState, int X, int Y) {
  // A repeated event at the same position ends here, which saves the search through the series.
  if (X == fLastHintPos.X && Y == fLastHintPos.Y) return;
  fLastHintPos = {X, Y};
  int index = -1;
  plat::TChartSeries* s = Chart->SeriesAt(X, Y, index);
  std::string hint = Chart->Hint();
  if (!s) {
    GetChartHintText(hint);
  } else if (s == fHAlarmSeries || s == fLAlarmSeries) {
    hint = s->Title();
  } else {
    const std::string& label = s->Label(index);
    // The point's label is preferred; a point without one shows its x value as a number.
    hint = plat::Format("[%s] %s %s = %s", label.empty() ? plat::FloatToStr(s->XValue(index)) : label, s->Identifier,
                        Chart->VertAxisOf(*s).Title(), plat::FloatToStr(s->YValue(index)));
  }
  Chart->SetShowHint(true);
  if (Chart->Hint() != hint) Chart->SetHint(hint);
}

void TFrm_history::SeriesClick(plat::TChartSeries* Sender, int, plat::TMouseButton Button, plat::TShiftState, int,
                               int) {
  if (Button == plat::mbLeft)
    HideSeries(Sender);
  else if (Button == plat::mbRight)
    PickSeriesColor(Sender);
}

// Hides the whole channel and not just the clicked series. The list box is then set from the
// channels' own flags, before OnCellsClick is called to act on the new selection. A series without
// a channel is left alone.
void TFrm_history::HideSeries(plat::TChartSeries* aSeries) {
  TGridChannel* channel = ChannelOf(aSeries);
  if (!channel) return;
  channel->SetSelected(false);
  channel->SetAllSeriesActive(false);
  for (int i = 0; i < static_cast<int>(fCellEntries.size()); ++i)
    Lstb_cells->SetSelected(i, fCellEntries[static_cast<size_t>(i)]->Selected());
  OnCellsClick(nullptr);
}

void TFrm_history::PickSeriesColor(plat::TChartSeries* aSeries) {
  if (!aSeries) return;
  TGridChannel* channel = ChannelOf(aSeries);
  const TGraphType type = channel ? channel->GetDataType(aSeries) : gtNone;
  const std::string title =
      type != gtNone ? plat::Format(Text("IDS_323007"), GetSeriesName(*channel, type)) : Text("IDS_323008");
  const std::optional<plat::TColor> colour = plat::Dialogs().PickColor(aSeries->SeriesColor(), title);
  if (!colour) return;
  WithHourGlass([&] {
    SetSeriesColor(aSeries, *colour);
    if (!channel) return;
    // The channel's voltage, ohmic and temperature series share one colour, so the other ones
    // follow the clicked series. Current and ripple series change only when they are clicked
    // themselves.
    for (TGraphType t : {gtVoltage, gtOhmic, gtTemperature})
      if (t != type) SetSeriesColor(channel->GetSeries(t), *colour);
  });
}

void TFrm_history::mnuColorAllClick(plat::TObject*) {
  const std::optional<plat::TColor> colour = plat::Dialogs().PickColor(plat::clBlack, {});
  if (!colour) return;
  const TGraphType type = fSeriesSelector->GetGraphTypeOnActiveAxis();
  for (TGridChannel* c : fCellEntries) {
    // Voltage and ohmic series are coloured as a pair, whichever of the two is on the active axis;
    // another type is coloured alone.
    if (type == gtVoltage || type == gtOhmic) {
      SetSeriesColor(c->GetSeries(gtVoltage), *colour);
      SetSeriesColor(c->GetSeries(gtOhmic), *colour);
    } else {
      SetSeriesColor(c->GetSeries(type), *colour);
    }
  }
}

void TFrm_history::mnuToggleLineBarClick(plat::TObject*) {
  TDataFile* newest = NewestFile();
  const plat::TSeriesKind to = fPresentChartSeriesClass == fDefaultLineSeries ? plat::skBar : fDefaultLineSeries;
  if (newest) {
    // Taken first: each change replaces the series in its channel.
    std::vector<std::pair<TGridChannel*, TGraphType>> all;
    newest->EachSeries([&](plat::TChartSeries* s, TGridChannel* c) { all.emplace_back(c, c->GetDataType(s)); });
    for (auto [channel, type] : all) {
      plat::TChartSeries* s = channel->GetSeries(type);
      // The call may put a different object into s, so the next line must hand it to the channel,
      // or the channel would keep the old pointer.
      ChangeSeriesClass(s, to);
      channel->SetSeries(type, s);
    }
  }
  fPresentChartSeriesClass = to;
}

// The series is passed by reference because the platform call can replace it; the caller has to
// store the new pointer. A series that is on no chart is left as it is and gets its kind later, in
// AttachSeriesToAxis.
void TFrm_history::ChangeSeriesClass(plat::TChartSeries*& aSeries, plat::TSeriesKind aClass) {
  if (!aSeries || !aSeries->ParentChart()) return;
  // The bars take the last point's colour; a series without points (a load cancelled at once)
  // has none, and takes its own.
  const plat::TColor colour = aSeries->Count() > 0 ? aSeries->ValueColor(aSeries->Count() - 1) : aSeries->SeriesColor();
  if (aClass == plat::skBar) {
    plat::ChangeSeriesClass(aSeries, plat::skBar);
    auto* bar = static_cast<plat::TBarSeries*>(aSeries);
    bar->BarBrushColor = colour;
    bar->BarPen.Color = plat::clBlack;
    bar->CustomBarWidth = 0;
    bar->BarWidthPercent = 50;
    bar->Repaint();
  } else {
    // Every kind but bar ends up as the window's default line kind, whatever aClass says.
    plat::ChangeSeriesClass(aSeries, fDefaultLineSeries);
  }
}

void TFrm_history::AttachSeriesToAxis(TGridChannel& aChannel, TGraphType aGraphType, plat::TSeriesKind aClass,
                                      int aAxis, plat::TChart& aChart) {
  plat::TChartSeries* s = aChannel.GetSeries(aGraphType);
  if (!s) return;
  // The chart must be set before the kind is changed, since ChangeSeriesClass does nothing for a
  // series without one.
  s->SetParentChart(&aChart);
  s->SetVertAxis(aAxis == 1 ? plat::aRightAxis : plat::aLeftAxis);
  if (s->Kind() != aClass) {
    ChangeSeriesClass(s, aClass);
    aChannel.SetSeries(aGraphType, s);
  }
}

void TFrm_history::RemoveSeriesOfAxis(plat::TChart& aChart, int aAxis) {
  const plat::TVertAxis axis = aAxis == 1 ? plat::aRightAxis : plat::aLeftAxis;
  // Runs backwards because a removal shifts the later series down by one; going forwards would
  // skip the neighbour of each removed series.
  for (int i = aChart.SeriesCount() - 1; i >= 0; --i)
    if (plat::TChartSeries* s = aChart.Series(i); s->VertAxis() == axis) aChart.RemoveSeries(s);
}

void TFrm_history::SetMarksVisible(const TGridChannelList& aChannels, bool aVisible) {
  aChannels.EachSeries([&](plat::TChartSeries* s, TGridChannel*) {
    if (s->Marks.Visible == aVisible) return;
    s->Marks.Visible = aVisible;
    s->Repaint();
  });
}

// ---------------------------------------------------------------------------------------------
// Titles

std::string TFrm_history::GetGraphTypeName(TGraphType aType) const {
  const char* key = Info(aType).name;
  return *key ? Text(key) : std::string();
}

std::string TFrm_history::GetAxisTitle(TGraphType aType) const {
  if (aType == gtNone) return {};
  // The bracket is closed here, so the text behind the key has to open it and end just before the
  // unit letter.
  if (aType == gtTemperature) return Text("IDS_323016") + (fDisplayTempInC ? "C" : "F") + " ) ";
  return plat::Format(Info(aType).axisFormat, GetGraphTypeName(aType));
}

std::string TFrm_history::GetFileTitle(const TDataFile& aFile) const {
  const char* key = "IDS_323021";
  switch (aFile.FileType()) {
    case ftHistory: key = "IDS_323021"; break;
    case ftDischarge: key = "titleDischargeData"; break;
    case ftRecharge: key = "titleRechargeData"; break;
    case ftSurveillance: key = "titleSurveillance"; break;
    case ftDaily: key = "titleDailyData"; break;
  }
  const std::string title = Text(key);
  // Plain history, and types after ftDaily in the enum, show the title alone; the others add the
  // file name without its folder. The test relies on the enum's order.
  if (aFile.FileType() == ftHistory || aFile.FileType() > ftDaily) return title;
  return plat::Format("%s: %s", title, std::filesystem::path(aFile.Filename()).filename().string());
}

void TFrm_history::UpdateTitles(plat::TChart& aChart, TGraphType aLeft, TGraphType aRight) {
  if (!fDateRange) return;
  TDataFile* newest = NewestFile();
  if (!newest) {
    plat::Dialogs().ShowMessage(Text("dlgNoFilesInRange"));
    return;
  }
  plat::TChartAxis& bottom = aChart.BottomAxis();
  if (fDateRange->MinIncrement() == diDays) {
    bottom.SetIncrement(1);
    bottom.DateTimeFormat = plat::FixedFormatSettings().ShortDateFormat;
    bottom.SetTitle(Text("IDS_323026"));
  } else {
    // Date values count in days, so 1/86400 is one second.
    bottom.SetIncrement(1.0 / 86400);
    bottom.DateTimeFormat = plat::FixedFormatSettings().LongTimeFormat;
    bottom.SetTitle(Text("titleTime"));
  }
  aChart.SetTitleText({});
  const std::string file = GetFileTitle(*newest);
  SetCaption(file);
  if (aRight != gtNone)
    aChart.SetTitleText(plat::Format("%s - %s & %s", file, GetGraphTypeName(aLeft), GetGraphTypeName(aRight)));
  else
    aChart.SetTitleText(plat::Format("%s - %s", file, GetGraphTypeName(aLeft)));
  aChart.LeftAxis().SetTitle(GetAxisTitle(aLeft));
  aChart.RightAxis().SetTitle(GetAxisTitle(aRight));
}

// ---------------------------------------------------------------------------------------------
// Axes and zoom

void TFrm_history::ScaleVerticalAxis(plat::TChart& aChart, int aAxis, TGraphType aGraphType) {
  plat::TChartAxis& axis = aAxis == 1 ? aChart.RightAxis() : aChart.LeftAxis();
  const plat::TVertAxis which = aAxis == 1 ? plat::aRightAxis : plat::aLeftAxis;
  axis.SetMinMax(0, 1);
  bool any = false;
  double minY = 0, maxY = 0;
  for (int i = 0; i < aChart.SeriesCount(); ++i) {
    const plat::TChartSeries* s = aChart.Series(i);
    if (!s->Active() || s->VertAxis() != which) continue;
    bool values = false;
    // One value that is not null is enough. A series of nulls alone is skipped, so it cannot
    // influence the range.
    for (int k = 0; k < s->Count() && !values; ++k) values = !s->IsNull(k);
    if (!values) continue;
    minY = any ? std::min(minY, s->MinYValue()) : s->MinYValue();
    maxY = any ? std::max(maxY, s->MaxYValue()) : s->MaxYValue();
    any = true;
  }
  const bool many = aChart.SeriesCount() >= 2;
  // Used only for the lower bound below. The switch adds the same amounts as plain numbers, so a
  // new margin has to be changed in both places.
  const double margin = Info(aGraphType).topMargin;
  double lo = 0, hi = 1;
  switch (aGraphType) {
    case gtVoltage:
      // A largest voltage of 2.25 gives a top of 5.25. The 0 to 1 range is kept only if the chart
      // has two or more series, counting both axes and inactive ones, and the top would not exceed
      // 1.
      if (!(many && maxY + 3 <= 1)) hi = maxY + 3;
      break;
    case gtOhmic:
      if (!(many && maxY <= 1)) hi = maxY + 1;
      break;
    case gtCurrent:
      // Current shows at least -100 to 100 and grows only beyond that: values from -20 to 150 give
      // -100 to 153.
      lo = std::min(minY - 3, -100.0);
      hi = std::max(maxY + 3, 100.0);
      break;
    case gtTemperature:
      if (!(many && maxY <= 1)) hi = maxY + 10;
      break;
    default:
      if (!(many && maxY < 1)) hi = maxY + 1;
      break;
  }
  // Values below 0 (relative ohmic values, temperatures) stay on the chart.
  if (aGraphType != gtCurrent && minY < 0) lo = minY - margin;
  axis.SetMinMax(lo, hi);
}

void TFrm_history::CheckChartZoom(plat::TObject*) {
  AdjustAxisIncrements(Chart);
  bool widened = false;
  for (plat::TChartAxis* axis : {&Chart->LeftAxis(), &Chart->RightAxis()}) {
    double lo, hi;
    axis->CalcMinMax(lo, hi);
    // A range under 0.1 is widened around its centre: 2.10 to 2.14 becomes 2.07 to 2.17. The flag
    // makes it one message even if both axes were too narrow.
    if (std::abs(hi - lo) >= 0.1) continue;
    const double centre = (lo + hi) / 2;
    axis->SetMinMax(centre - 0.05, centre + 0.05);
    widened = true;
  }
  if (widened) plat::Dialogs().MessageDlg(Text("IDS_323019"), plat::TMsgDlgType::mtInformation, plat::mbOK);
}

void TFrm_history::Chart_zUndoZoom(plat::TObject*) { AdjustAxisIncrements(Chart); }

void TFrm_history::Chart_vDblClick(plat::TObject*) { Chart->UndoZoom(); }

// ---------------------------------------------------------------------------------------------
// Alarm limits

std::string TFrm_history::GetLimitHint(TGraphType aGraphType, double aValue, bool aHigh) const {
  const TTypeInfo& info = Info(aGraphType);
  const char* key = aHigh ? info.highHint : info.lowHint;
  std::string unit = info.unit;
  // The literals are split because C and F are hex digits and would otherwise be read as part of
  // the \xB0 escape.
  if (aGraphType == gtTemperature) unit = fDisplayTempInC ? "\xC2\xB0" "C" : "\xC2\xB0" "F";
  return (*key ? Text(key) : std::string()) + " = " + plat::Format(info.format, aValue) + " " + unit;
}

// True only if all selected channels with this type have exactly the same pair of limits and at
// least one of the two is not 0. On false the outputs may still hold the first channel's limits,
// so the result must be checked first.
bool TFrm_history::GetCommonAlarmLimits(const TGridChannelList& aChannels, TGraphType aGraphType, double& aHigh,
                                        double& aLow) const {
  aHigh = aLow = 0;
  // Ripple voltages have no limits in the files.
  if (aGraphType < gtVoltage || aGraphType > gtTemperature) return false;
  bool counted = false, common = true;
  aChannels.EachSeries(
      [&](plat::TChartSeries*, TGridChannel* c) {
        if (!c->Selected()) return;
        const double high = c->GetHighLimit(aGraphType), low = c->GetLowLimit(aGraphType);
        if (!counted) {
          aHigh = high;
          aLow = low;
          counted = true;
        } else if (high != aHigh || low != aLow) {
          common = false;
        }
      },
      {aGraphType});
  return counted && common && (aHigh != 0 || aLow != 0);
}

// Goes by the channel's selection, not by the series' Active flag, and returns null if no selected
// channel has a series of this type.
plat::TChartSeries* TFrm_history::GetFirstActiveSeries(const TGridChannelList& aChannels, TGraphType aGraphType) const {
  for (int i = 0; i < aChannels.Count(); ++i)
    if (TGridChannel* c = aChannels[i]; c && c->Selected() && c->GetSeries(aGraphType)) return c->GetSeries(aGraphType);
  return nullptr;
}

void TFrm_history::TryPlotAlarmLimits() {
  TDataFile* newest = NewestFile();
  if (!fConfigGrid || !fHistoryMatchesConfig || !newest) return;
  fHAlarmSeries->Clear();
  fLAlarmSeries->Clear();
  const TGraphType type = fSeriesSelector->GetGraphTypeByAxis(0);
  double high = 0, low = 0;
  // The limits are drawn for a single graph type on the left axis, so a second type on the right
  // axis rules them out just as differing limits do.
  if (fSeriesSelector->GetGraphTypeByAxis(1) != gtNone || !GetCommonAlarmLimits(newest->Channels(), type, high, low)) {
    cbAlarmLevels->SetEnabled(false);
    if (cbAlarmLevels->Checked()) SetAlarmInfo("lblAlarmInfoWarn", plat::clRed);
    return;
  }
  // Unit and sign are changed in the same way as ConvertValue does for the loaded points, so that
  // the lines and the readings can be compared.
  if (type == gtTemperature && !fDisplayTempInC) {
    high = CelsiusToFahrenheit(high);
    low = CelsiusToFahrenheit(low);
  }
  if (type == gtCurrent && ReverseCurrent) {
    high = -high;
    low = -low;
  }
  cbAlarmLevels->SetEnabled(true);
  SetAlarmInfo("lblAlarmInfoDefault", plat::clWindowText);
  const plat::TChartSeries* reference = GetFirstActiveSeries(newest->Channels(), type);
  if (!reference || !cbAlarmLevels->Checked()) return;
  plat::TChartPoints highs, lows;
  highs.Reserve(reference->Count());
  lows.Reserve(reference->Count());
  // One limit point per point of the reference series makes the lines cover the same stretch of
  // the x axis, whether it holds dates or plain positions.
  for (int i = 0; i < reference->Count(); ++i) {
    highs.Add(reference->XValue(i), high, {}, plat::clRed);
    lows.Add(reference->XValue(i), low, {}, plat::clRed);
  }
  fHAlarmSeries->SetPoints(std::move(highs));
  fLAlarmSeries->SetPoints(std::move(lows));
  fHAlarmSeries->SetTitle(GetLimitHint(type, high, true));
  fLAlarmSeries->SetTitle(GetLimitHint(type, low, false));
  for (auto [line, limit] : {std::pair{fHAlarmSeries, high}, std::pair{fLAlarmSeries, low}}) {
    if (limit == 0) continue;
    line->SetParentChart(Chart);
    line->SetVertAxis(plat::aLeftAxis);
    line->SetActive(true);
  }
  // Has to come after the lines are active and on the left axis, as only such series count for the
  // range; a limit above all readings would otherwise lie outside the picture.
  ScaleVerticalAxis(*Chart, 0, type);
}
