/*
 * Builds grids, dates and counts for a run of history files, and splits a folder's files into such
 * runs. ReadFolder takes the files out of a TDataFileList and hands them to TDateRange::Add, which
 * keeps them from then on. The order of the files carries the rest: index 0 is the newest, so
 * loops that append data sets oldest first run from the last index down. The multi-file grids
 * start with NewGridWithConfig and get their data sets to the right of it.
 */
#include "core/files/uDateRange.h"

#include <algorithm>
#include <cmath>

#include "core/base/Log.h"
#include "core/base/QMConfig.h"
#include "platform/Format.h"

namespace {

// Rounding comes before subtracting, so times of day count: 45000.25 to 45002.75 becomes 45000 to
// 45003 and gives 4. An end that rounds below the start gives 0, and the clamp keeps the cast
// within int.
int DaySpanOf(TDateTime aStart, TDateTime aEnd) {
  const double span = std::nearbyint(aEnd.value) - std::nearbyint(aStart.value) + 1;
  return static_cast<int>(std::clamp(span, 0.0, 1e9));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TDateRange

TDateRange::TDateRange() : fDataFiles(UTF8.load()) {}

void TDateRange::Add(std::unique_ptr<TDataFile> aFile) {
  if (!aFile) return;
  // Read before the move below empties aFile.
  const TDateIncrement inc = aFile->FileInfo().minIncrement;
  if (inc < fMinIncrement) fMinIncrement = inc;
  fDataFiles.Add(std::move(aFile));
}

TDateTime TDateRange::StartDate() const {
  const int n = fDataFiles.Count();
  return n == 0 ? TDateTime(kNoDate) : fDataFiles[n - 1]->GetStartDate();
}

TDateTime TDateRange::EndDate() const {
  return fDataFiles.Count() == 0 ? TDateTime(kNoDate) : fDataFiles[0]->GetEndDate();
}

int TDateRange::DaySpan() const { return fDataFiles.Count() == 0 ? 0 : DaySpanOf(StartDate(), EndDate()); }

int TDateRange::DataSetCount() const {
  int total = 0;
  for (int i = 0; i < fDataFiles.Count(); ++i) {
    try {
      // A negative count is taken as 0, which also keeps the upper limit of the clamp in
      // GetDaysIntoPast from falling below its lower one.
      total += std::max(fDataFiles[i]->DataSetCount(), 0);
    } catch (const std::exception& e) {
      LogException(e);
    }
  }
  return total;
}

int TDateRange::GetDatasetCount(TDateTime aFrom, TDateTime aTo) const {
  int total = 0;
  for (int i = fDataFiles.Count() - 1; i >= 0; --i) total += fDataFiles[i]->GetDatasetCount(aFrom, aTo);
  return total;
}

// Needs at least one file; the callers return an empty grid before they get here without one.
std::unique_ptr<TQMDataGrid> TDateRange::NewGridWithConfig() const {
  const TDataFile* newest = fDataFiles[0];
  auto grid = std::make_unique<TQMDataGrid>(newest->SaveInUTF8());
  if (newest->LoadedData() == ldAll) {
    newest->CopyTo(*grid, 0, kConfigColCount, false, true);
  } else {
    // Only the configuration columns are read: the readings of the newest file are not needed
    // unless its data sets are.
    grid->LoadFromFile(newest->Filename(), newest->FileInfo().dataInRows, newest->SaveInUTF8(), ldConfig);
    grid->SetFilename({});
    grid->SetColCount(kConfigColCount);
  }
  return grid;
}

std::unique_ptr<TQMDataGrid> TDateRange::GetGrid() const {
  if (fDataFiles.Count() == 0) return std::make_unique<TQMDataGrid>(UTF8.load());
  if (fDataFiles.Count() == 1) {
    auto grid = std::make_unique<TQMDataGrid>(fDataFiles[0]->SaveInUTF8());
    fDataFiles[0]->CopyTo(*grid);
    return grid;
  }
  auto grid = NewGridWithConfig();
  for (int i = fDataFiles.Count() - 1; i >= 0; --i) fDataFiles[i]->CopyTo(*grid, kConfigColCount, 0, true, false);
  return grid;
}

std::unique_ptr<TQMDataGrid> TDateRange::GetGrid(TDateTime aStart, TDateTime aEnd) const {
  if (fDataFiles.Count() == 0) return std::make_unique<TQMDataGrid>(UTF8.load());
  auto grid = NewGridWithConfig();
  const TDateTime from = plat::DateOf(aStart);
  const TDateTime to = plat::DateOf(aEnd) + 1 - plat::OneMillisecond;
  for (int f = fDataFiles.Count() - 1; f >= 0; --f) {
    const TDataFile& file = *fDataFiles[f];
    // Runs of consecutive data sets in the window are copied at once.
    int runStart = -1, runEnd = -1;
    // Copies the open run, if any, and closes it. With sets 1, 2 and 4 in the window and the date
    // of set 3 unreadable, sets 1 to 2 go in one copy and set 4 in another.
    auto flush = [&] {
      if (runStart >= 0)
        file.CopyTo(*grid, TDataSet(&file, runStart).StartCol(), TDataSet(&file, runEnd).EndCol() + 1, true, false);
      runStart = runEnd = -1;
    };
    const int n = file.DataSetCount();
    for (int i = 0; i < n; ++i) {
      TDateTime d;
      try {
        d = file.GetDataSet(i).DateTime();
      } catch (const std::exception& e) {
        LogErrorFmt("Data set %d of %s skipped: %s", i, file.Filename(), std::string(e.what()));
        flush();
        continue;
      }
      // Relies on ascending dates within a file: the first set past the window ends the scan, and
      // the flush after the loop copies the run still open.
      if (d > to) break;
      if (d >= from) {
        if (runStart < 0) runStart = i;
        runEnd = i;
      } else {
        flush();
      }
    }
    flush();
  }
  return grid;
}

std::unique_ptr<TQMDataGrid> TDateRange::GetDaysIntoPast(int aDayCount) const {
  if (fDataFiles.Count() == 0) return std::make_unique<TQMDataGrid>(UTF8.load());
  auto grid = NewGridWithConfig();
  // Only as many data sets as the range holds, so that no empty (dateless) data set leads the grid.
  const int wanted = std::clamp(aDayCount, 0, DataSetCount());
  // Full width comes first because the files are visited newest first. With 10 wanted, 6 sets in
  // the newest file and 8 in the next, the calls pass 0 and 10, then 6 and 4.
  grid->SetColCount(kConfigColCount + kDataSetColCount * wanted);
  int copied = 0;
  for (int i = 0; i < fDataFiles.Count() && copied < wanted; ++i)
    copied += fDataFiles[i]->CopyDaysFromEndTo(*grid, copied, wanted - copied);
  return grid;
}

// ---------------------------------------------------------------------------------------------
// TDateRangeList

std::unique_ptr<TDateRange> TDateRangeList::Extract(int aIndex) {
  if (aIndex < 0 || aIndex >= Count()) return nullptr;
  auto range = std::move(fItems[static_cast<size_t>(aIndex)]);
  // Later ranges move down one index.
  fItems.erase(fItems.begin() + aIndex);
  return range;
}

TDateRange* TDateRangeList::Items(int aIndex) const {
  return aIndex >= 0 && aIndex < Count() ? fItems[static_cast<size_t>(aIndex)].get() : nullptr;
}

void TDateRangeList::ReadFolder(const std::string& aFolder, const std::string& aFileMask,
                                bool aLoadOnDemand, plat::IMessageSink* aNotify) {
  fItems.clear();
  TDataFileList files(fUTF8);
  files.ReadFolder(aFolder, aFileMask, aLoadOnDemand, aNotify);
  TDateRange* range = nullptr;
  const TDataFile* reference = nullptr;
  // Taking files from the end leaves the indices of the remaining ones unchanged.
  for (int i = files.Count() - 1; i >= 0; --i) {
    std::unique_ptr<TDataFile> file = files.Extract(i);
    // The comparison is with the first file of the current range alone, so equipment A, A, B, A
    // gives three ranges. The first file finds no reference and opens a range, so range is set
    // before its first use.
    const bool joins = reference && file->DiscoveredRowCount() == reference->DiscoveredRowCount() &&
                       file->Batteries().MatchesConfig(reference->Batteries());
    if (!joins) {
      fItems.push_back(std::make_unique<TDateRange>());
      range = fItems.back().get();
      reference = file.get();
    }
    range->Add(std::move(file));
  }
}

TDateTime TDateRangeList::StartDate() const {
  return fItems.empty() ? TDateTime(kNoDate) : fItems.back()->StartDate();
}

TDateTime TDateRangeList::EndDate() const {
  return fItems.empty() ? TDateTime(kNoDate) : fItems.front()->EndDate();
}

// Gaps between ranges count too, since only the two outer dates enter.
int TDateRangeList::DaySpan() const { return fItems.empty() ? 0 : DaySpanOf(StartDate(), EndDate()); }
