#include "graphs/historyLoading.h"

#include <algorithm>
#include <cmath>

#include "core/base/QMConfig.h"
#include "core/base/QMUtils.h"
#include "core/base/Log.h"
#include "core/files/QMDataGrid.h"
#include "platform/Clock.h"
#include "platform/Debug.h"
#include "platform/Format.h"
#include "platform/MainThreadCall.h"

namespace {

// The column of a reading, counted back from the last column of its data set.
int TypeOffset(TGraphType aType) {
  switch (aType) {
    case gtVoltage: return 3;
    case gtOhmic: return 2;
    case gtCurrent: return 5;
    case gtTemperature: return 4;
    default: return 0;  // gtRippleVoltage: the seventh column
  }
}

const std::string kNoLabel;
constexpr double kMostNullDays = 3660;

constexpr TGraphType kLoadingSeriesTypes[] = {gtVoltage, gtOhmic, gtCurrent, gtTemperature, gtRippleVoltage};

uint64_t Key(const TGridChannel* aChannel, TGraphType aType) {
  return (static_cast<uint64_t>(reinterpret_cast<uintptr_t>(aChannel)) << 3) | aType;
}

}  // namespace

plat::TColor GraphTypeColor(TGraphType aType) {
  switch (aType) {
    case gtVoltage: return 0xFF0000;
    case gtOhmic: return 0x00A5FF;
    case gtCurrent: return 0x008000;
    case gtTemperature: return 0x0000FF;
    case gtRippleVoltage: return 0xFF00FF;
    default: return plat::clDefault;
  }
}

TLoadProgressFigures LoadProgressFigures(int64_t aDone, int64_t aTotal, double aElapsedSeconds) {
  double p = aTotal > 0 ? static_cast<double>(aDone) / static_cast<double>(aTotal) * 100 : 0;
  p = std::clamp(p, 0.0, 100.0);
  if (p <= 0) return {0, 0};
  const double elapsedDays = std::max(aElapsedSeconds, 0.0) / 86400;
  const double c = std::nearbyint(elapsedDays / (0.8 * p) * (100 - p) * 86400);
  const double remaining = std::nearbyint((1.5 - 0.25 * p / 100) * c);
  return {static_cast<int>(std::nearbyint(p)), static_cast<int64_t>(std::max(remaining, 0.0))};
}

// ---------------------------------------------------------------------------------------------
// THistoryThread

THistoryThread::~THistoryThread() { WaitFor(); }

void THistoryThread::Start() {
  fThread = std::thread([this] {
    try {
      Execute();
    } catch (const std::exception& e) {
      LogException(e);
    }
    fFinished.store(true);
    if (OnTerminate && !plat::QueueToMainThread(OnTerminate))
      plat::OutputDebugString("History thread: no main window to hand the result to");
  });
}

void THistoryThread::WaitFor() {
  if (fThread.joinable()) fThread.join();
}

// ---------------------------------------------------------------------------------------------
// TDiscoverThread

TDiscoverThread::TDiscoverThread(std::string aFolder, plat::IMessageSink* aNotify, bool aUTF8)
    : DateRanges(std::make_unique<TDateRangeList>(aUTF8)), fNotifyHandle(aNotify), fFolder(std::move(aFolder)) {}

TDiscoverThread::~TDiscoverThread() { WaitFor(); }

void TDiscoverThread::Execute() { DateRanges->ReadFolder(fFolder, "*.his", false, fNotifyHandle); }

// ---------------------------------------------------------------------------------------------
// TLoadingThread

// The points of one series read from the present file, by data set (the position in the file's
// span of data sets): a ripple sum adds the rows of several DCMs at the same position.
struct TLoadingThread::TFileSeries {
  size_t loaded;  // index into Loaded
  TGraphType type;
  struct TSlot {
    bool present = false;
    bool null = false;
    double x = 0, y = 0;
  };
  std::vector<TSlot> slots;
};

TLoadingThread::TLoadingThread() = default;
TLoadingThread::~TLoadingThread() { WaitFor(); }

void TLoadingThread::Execute() {
  Success = false;
  LoadHistory();
  Success = !Terminated();
}

void TLoadingThread::CreateMissingSeries(TGridChannel* aChannel, TGraphTypeSet aAbilities) {
  for (TGraphType t : kLoadingSeriesTypes) {
    if (!aAbilities.Contains(t) || fIndex.count(Key(aChannel, t))) continue;
    fIndex.emplace(Key(aChannel, t), Loaded.size());
    Loaded.push_back({aChannel, t, {}});
  }
}

double TLoadingThread::ConvertValue(double aValue, TGraphType aType) const {
  double v = aValue;
  if (aType == gtCurrent && ReverseCurrent) v = -v;
  if (aType == gtTemperature && !DisplayInC) v = CelsiusToFahrenheit(v);
  return v;
}

void TLoadingThread::ReadFileDates(const TDataRow& aDates, const std::vector<double>& aRead, int aEarliest,
                                   int aLatest) {
  fFileDates.clear();
  fFileDateErrors.clear();
  fFileLabels.clear();
  const int span = std::max(aLatest - aEarliest + 1, 0);
  fFileDates.reserve(static_cast<size_t>(span));
  fFileDateErrors.resize(static_cast<size_t>(span));
  if (!AutoLabelXAxis) fFileLabels.resize(static_cast<size_t>(span));
  for (int k = aEarliest; k <= aLatest; ++k) {
    const size_t at = static_cast<size_t>(k - aEarliest);
    try {
      // A date that did not read raises here again, to say why.
      const size_t i = static_cast<size_t>(k);
      const TDateTime date =
          (i < aRead.size() && !std::isnan(aRead[i]) ? TDateTime(aRead[i]) : aDates.GetDatasetDate(k)) - LabelDays;
      fFileDates.push_back(date.value);
      if (!AutoLabelXAxis) fFileLabels[at] = plat::FormatDateTime(LabelFormat, date);
    } catch (const std::exception& e) {
      fFileDates.push_back(std::nan(""));
      fFileDateErrors[at] = e.what();
    }
  }
}

int TLoadingThread::LoadRow(const TDataRow& aSource, TGridChannel* aChannel, TGraphTypeSet aAbilities, bool aAddMode,
                            int aStartIndex, int aLatest, int aEarliest) {
  // The file's series of this channel, made on first use with a slot per data set of the span.
  const int span = std::max(aLatest - aEarliest + 1, 0);
  size_t at[kGraphTypeCount] = {};
  for (TGraphType t : kLoadingSeriesTypes) {
    if (!aAbilities.Contains(t)) continue;
    auto [it, added] = fFileIndex.emplace(Key(aChannel, t), fFileSeries.size());
    if (added) fFileSeries.push_back({fIndex.at(Key(aChannel, t)), t, std::vector<TFileSeries::TSlot>(span)});
    at[t] = it->second + 1;
  }
  // Pointers once the list no longer grows.
  TFileSeries* series[kGraphTypeCount] = {};
  for (TGraphType t : kLoadingSeriesTypes)
    if (at[t]) series[t] = &fFileSeries[at[t] - 1];
  int p = aStartIndex - 1;
  for (int k = aEarliest; k <= aLatest; ++k) {
    ++p;
    const size_t slotAt = static_cast<size_t>(k - aEarliest);
    // The file's dates were read once, from its first data row.
    if (slotAt >= fFileDates.size() || std::isnan(fFileDates[slotAt])) {
      plat::OutputDebugString(plat::Format("Skipping datapoint %d - %s", p,
                                           slotAt < fFileDateErrors.size() ? fFileDateErrors[slotAt] : std::string()));
      continue;
    }
    const double date = fFileDates[slotAt];
    try {
      for (TGraphType t : kLoadingSeriesTypes) {
        TFileSeries* s = series[t];
        if (!s) continue;
        // Read in place: a day's row holds 86,400 of them.
        const std::optional<double> value = aSource.CellValue(TDataSet::GetEndCol(k) - TypeOffset(t));
        TFileSeries::TSlot& slot = s->slots[slotAt];
        if (aAddMode && slot.present) {
          slot.y += ConvertValue(value.value_or(0), t);
          continue;
        }
        slot.present = true;
        slot.x = TimeScaleXAxis ? date : p;
        slot.null = !value;
        slot.y = slot.null ? 0 : ConvertValue(*value, t);
      }
    } catch (const std::exception& e) {
      plat::OutputDebugString(plat::Format("Skipping datapoint %d - %s", p, e.what()));
    }
  }
  return p + 1;
}

// The present file's points join their series. With null dates, every whole day between two
// points that has none gets a null point, so the line breaks there; this runs once the file's
// last row is read, so that a ripple sum of several DCMs stays on its data sets.
void TLoadingThread::FlushFile() {
  for (TFileSeries& f : fFileSeries) {
    plat::TChartPoints& points = Loaded[f.loaded].Points;
    const plat::TColor colour = GraphTypeColor(f.type);
    points.Reserve(points.Count() + static_cast<int>(f.slots.size()));
    for (size_t at = 0; at < f.slots.size(); ++at) {
      const TFileSeries::TSlot& slot = f.slots[at];
      if (!slot.present) continue;
      const std::string& label = at < fFileLabels.size() ? fFileLabels[at] : kNoLabel;
      if (!AddNullDates) {
        if (slot.null)
          points.AddNull(slot.x, label);
        else
          points.Add(slot.x, slot.y, label, colour);
        continue;
      }
      const double day = std::nearbyint(slot.x);
      if (!points.Empty()) {
        const double last = points.X(points.Count() - 1);
        if (day <= last) {
          plat::OutputDebugString(plat::Format("Skipping datapoint on %s - not after the one before",
                                               plat::DateToStr(TDateTime(slot.x))));
          continue;
        }
        // A null point a day breaks the line over the missing days; a gap beyond ten years (no
        // history the program keeps, but a stray date such as 1/1/1 in a file) gets them for ten
        // years only: the first breaks the line already, and millions a series would not fit.
        const double fill = std::min(day - 1, last + kMostNullDays);
        for (double d = last + 1; d <= fill; ++d) points.AddNull(d);
      }
      if (slot.null)
        points.AddNull(day);
      else
        points.Add(day, slot.y, {}, colour);
    }
  }
  fFileSeries.clear();
  fFileIndex.clear();
}

void TLoadingThread::LoadHistory() {
  Loaded.clear();
  fIndex.clear();
  if (!DateRange) return;
  int64_t s = 0;        // points read so far
  int q = 0;            // the largest next point index any channel reached
  int64_t reportedS = 0;
  const uint64_t start = plat::GetTickCount64();
  uint64_t reportTick = start;
  TDataFileList& files = DateRange->DataFiles();
  for (int fi = files.Count() - 1; fi >= 0 && !Terminated(); --fi) {
    TDataFile* file = files[fi];
    if (!(file->GetEndDate() >= FromDate && file->GetStartDate() <= ToDate)) continue;
    const int r = q;
    std::shared_ptr<IIteratable> it = file->GetIterator();
    TDataRow dates;
    int earliest = 0, latest = -1;
    ReadFileDates(dates, {}, earliest, latest);  // none until its first data row
    // Ripple channels whose points of this file were counted (one row per string counts).
    std::vector<const TGridChannel*> rippleCounted;
    while (!Terminated() && it->Next()) {
      const int idx = it->GetRowIdx();
      TDataRow& row = it->GetRow();
      if (idx == 1) {
        if (const TCellLine* line = row.Line()) {
          dates.AssignLine(*line);
        } else {
          TCellList cells;
          for (int c = 0; c < row.CellCount(); ++c) cells.push_back(row.Cell(c));
          dates.AssignItems(std::move(cells));
        }
        dates.SetFileType(file->FileType());
        dates.RepairDates();
        plat::OutputDebugString("Col count: " + plat::IntToStr(dates.CellCount()));
        // Each date read once, for the span and the points alike.
        const std::vector<double> read = dates.GetDatasetDates();
        earliest = TDataRow::EarliestDatasetIndex(read, FromDate);
        latest = TDataRow::LatestDatasetIndex(read, ToDate);
        if (earliest < 0) earliest = dates.DatasetCount();  // nothing at or after FromDate
        ReadFileDates(dates, read, earliest, latest);
      }
      if (idx < 1 || idx >= static_cast<int>(Plan.size()) || !Plan[static_cast<size_t>(idx)].Channel) continue;
      const TLoadPlanRow& plan = Plan[static_cast<size_t>(idx)];
      if (plan.RippleNeedsData && plan.Ripple) {
        const THardwareType hw = row.HardwareType();
        if ((hw == htDCMV || hw == htDCMZ) && row.Channel() == 1) {
          CreateMissingSeries(plan.Ripple, {gtRippleVoltage});
          const int result = LoadRow(row, plan.Ripple, {gtRippleVoltage}, true, r, latest, earliest);
          q = std::max(q, result);
          if (std::find(rippleCounted.begin(), rippleCounted.end(), plan.Ripple) == rippleCounted.end()) {
            rippleCounted.push_back(plan.Ripple);
            s += result - r;
          }
        }
      }
      if (plan.NeedsData) {
        CreateMissingSeries(plan.Channel, plan.Abilities);
        const int result = LoadRow(row, plan.Channel, plan.Abilities, false, r, latest, earliest);
        s += result - r;
        q = std::max(q, result);
      }
      const uint64_t tick = plat::GetTickCount64();
      if (s != reportedS && tick - reportTick >= 100) {
        const TLoadProgressFigures f = LoadProgressFigures(s, Total, static_cast<double>(tick - start) / 1000);
        if (f.Percent > 0) {
          plat::OutputDebugString("Tick count delta: " + plat::IntToStr(static_cast<int64_t>(tick - reportTick)));
          plat::OutputDebugString(plat::Format("History loading percentage: %d Time remaining: %d Points remaining: %d",
                                               f.Percent, f.SecondsRemaining, std::max<int64_t>(Total - s, 0)));
          if (NotifyHandle) NotifyHandle->Post(WM_LOAD_PROGRESS, static_cast<uint64_t>(f.Percent), f.SecondsRemaining);
          reportTick = tick;
          reportedS = s;
        }
      }
    }
    FlushFile();
    it->Reset();
  }
}
