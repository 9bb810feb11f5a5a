#include "core/files/uDataFile.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <utility>

#include "core/base/Log.h"
#include "core/base/QMConfig.h"
#include "platform/Clock.h"
#include "platform/CodePage.h"
#include "platform/Debug.h"
#include "platform/Files.h"
#include "platform/Format.h"

namespace fs = std::filesystem;

namespace {

// A line longer than this is no line of a data file; the iterator stops there.
constexpr size_t kDataFileMaxLineBytes = size_t{256} << 20;

// The text of a line: UTF-8 when the file is read as UTF-8 and the line is valid UTF-8, else the
// system code page (a line written before the setting changed), as the grid loader reads it.
std::string DecodeLine(std::string_view raw, bool utf8) {
  if (utf8 && plat::IsValidUtf8(raw)) return std::string(raw);
  return plat::AnsiToUtf8(raw);
}

bool IsChargeFile(TQMFileType t) { return t == ftDischarge || t == ftRecharge; }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Iterators

TGridIterator::TGridIterator(TQMDataGrid& aGrid) : fGrid(aGrid) { fRow = TDataRow(&aGrid); }

bool TGridIterator::Next() {
  if (fRowIdx >= fGrid.RowCount() - 1) return false;
  ++fRowIdx;
  fRow.SetIndex(fRowIdx);
  plat::OutputDebugString(plat::Format("Length of fGrid.Rows[i] = %d", fRow.CellCount()));
  return true;
}

TFileIterator::TFileIterator(std::string aFilename, bool aUTF8)
    : fFilename(std::move(aFilename)), fUTF8(aUTF8) {
  fRow.SetLine(&fCells);
}

TFileIterator::~TFileIterator() { Close(); }

void TFileIterator::Close() {
  if (fTextFile) std::fclose(fTextFile);
  fTextFile = nullptr;
  fOpened = false;
  fBuf.clear();
  fPos = 0;
  fEof = false;
}

void TFileIterator::Reset() {
  fRowIdx = -1;
  Close();
}

// The next line without its line end (CR LF or LF), valid until the next read; false at the end
// of the file or on a read failure.
bool TFileIterator::ReadLine(std::string_view& aLine) {
  size_t scanned = 0;
  for (;;) {
    const char* p = fBuf.data() + fPos;
    const size_t avail = fBuf.size() - fPos;
    const char* nl = static_cast<const char*>(std::memchr(p + scanned, '\n', avail - scanned));
    size_t len = nl ? static_cast<size_t>(nl - p) : avail;
    if (nl || (fEof && avail > 0)) {
      aLine = std::string_view(p, len);
      fPos += nl ? len + 1 : len;
      if (!aLine.empty() && aLine.back() == '\r') aLine.remove_suffix(1);
      return true;
    }
    if (fEof || avail > kDataFileMaxLineBytes) return false;
    scanned = avail;
    fBuf.erase(0, fPos);
    fPos = 0;
    const size_t old = fBuf.size();
    fBuf.resize(old + 64 * 1024);
    const size_t n = std::fread(fBuf.data() + old, 1, 64 * 1024, fTextFile);
    fBuf.resize(old + n);
    if (n == 0) {
      if (std::ferror(fTextFile)) return false;
      fEof = true;
    }
  }
}

bool TFileIterator::Next() {
  if (!fOpened) {
    fTextFile = std::fopen(fFilename.c_str(), "rb");
    if (!fTextFile) return false;
    fOpened = true;
    fFileUTF8 = fUTF8;
  }
  if (!fTextFile) return false;
  std::string_view line;
  if (!ReadLine(line)) return false;
  // A byte-order mark makes the whole file UTF-8, as for the grid loader.
  if (fRowIdx < 0 && line.starts_with("\xEF\xBB\xBF")) {
    line.remove_prefix(3);
    fFileUTF8 = true;
  }
  // Text in ASCII reads the same in either encoding (every number and time the program writes).
  if (plat::IsAscii(line))
    SplitCommaText(line, fCells);
  else
    SplitCommaText(DecodeLine(line, fFileUTF8), fCells);
  ++fRowIdx;
  return true;
}

TCellList TFileIterator::SplitCommaText(std::string_view aLine) {
  TCellLine cells;
  SplitCommaText(aLine, cells);
  return cells.Cells();
}

void TFileIterator::SplitCommaText(std::string_view aLine, TCellLine& aCells) {
  aCells.Clear();
  if (aLine.empty()) return;
  // A line without quotes (every line the program writes) is its own text.
  if (aLine.find('"') == std::string_view::npos) {
    aCells.AssignPlain(aLine);
    return;
  }
  size_t i = 0;
  const size_t n = aLine.size();
  for (;;) {
    std::string& cell = aCells.OpenCell();
    if (i < n && aLine[i] == '"') {
      for (++i; i < n; ++i) {
        if (aLine[i] != '"') {
          cell += aLine[i];
        } else if (i + 1 < n && aLine[i + 1] == '"') {
          cell += '"';
          ++i;
        } else {
          ++i;
          break;
        }
      }
      // Text between the closing quote and the next comma stays with the cell.
      size_t c = std::min(aLine.find(',', i), n);
      cell.append(aLine.substr(i, c - i));
      i = c;
    } else {
      size_t c = std::min(aLine.find(',', i), n);
      cell.append(aLine.substr(i, c - i));
      i = c;
    }
    aCells.CloseCell();
    if (i >= n) break;
    ++i;  // the comma; a comma at the end leaves one more empty cell
  }
}

// ---------------------------------------------------------------------------------------------
// TDataFile

TDataFile::TDataFile(const std::string& aFilename, bool aUTF8, bool aAutoDiscover, bool aLoadOnDemand)
    : TQMDataGrid(aUTF8, aFilename) {
  SetLoadOnDemand(aLoadOnDemand);
  if (aAutoDiscover) {
    Discover();
    fAutoDiscover = true;
  }
}

TDataFile::~TDataFile() = default;

void TDataFile::Discover(TDiscoverSettings aSettings) {
  const std::string name = Filename();
  if (!plat::FileExists(name) || plat::DirectoryExists(name)) throw EDataFile("File not found: " + name);

  fStartDate = fEndDate = TDateTime();
  fChannels.Clear();
  fBatteries.Clear();
  fHeaderRow.reset();
  {
    std::lock_guard lock(fDatesMutex);
    fDatasetDates.reset();
  }
  fDiscoveredRowCount = 1;
  fDatesColCount = -1;
  // The grid keeps only the file's size; cells loaded before are forgotten, and with load on
  // demand the readings come from the file when they are needed.
  SetFileSize(1, 1);

  const TFileAssociation assoc = FileInfo();
  const bool charge = IsChargeFile(assoc.fileType);
  // The temporary grid has no name of its own: the dates of its header row are repaired once,
  // below, and not also by the loader.
  TQMDataGrid tmp(SaveInUTF8());
  // A charge file's rows take part when they hold the second data set: its readings are read up
  // to there, not the day of them that the file may hold.
  tmp.LoadFromFile(name, assoc.dataInRows, SaveInUTF8(), charge ? ldAll : ldConfigDates,
                   charge ? kConfigColCount + 2 * kDataSetColCount : 0);

  // The file's own column count, so that DataSetCount is known without loading the readings.
  const int colCount = tmp.ColCount();
  // Its first two rows are read whole, as loading the grid's dates reads them.
  const int datesColCount = std::max(tmp.RowCellCount(0), tmp.RowCellCount(1));

  if (tmp.RowCount() > 1) {
    fHeaderRow = std::make_unique<TDataRow>();
    fHeaderRow->AssignLine(tmp.GetRowLine(1));
    fHeaderRow->SetFileType(assoc.fileType);
    if (fHeaderRow->DatasetCount() >= 1) {
      if (assoc.minIncrement == diDays) fHeaderRow->RepairDates();
      fStartDate = fHeaderRow->GetStartDate();
      fEndDate = fHeaderRow->GetEndDate();
    }
  }

  TDataRow row(&tmp);
  row.SetFileType(assoc.fileType);
  const int rows = tmp.RowCount();
  for (int r = 1; r < rows; ++r) {
    try {
      row.SetIndex(r);
      if (!row.AssignedToString()) continue;
      const int battNo = row.BattNo(), strNo = row.StrNo();
      // Check both numbers before anything is created, so a failing row leaves no trace.
      if (battNo < 1 || battNo > kMaxGridNumber || strNo < 1 || strNo > kMaxGridNumber)
        throw ERangeError(plat::Format("Row %d: battery %d or string %d out of range (1 to %d)", r,
                                       battNo, strNo, kMaxGridNumber));
      TGridBattery* battery = fBatteries.AddBattNo(battNo, row.BatteryName());
      TGridString* str = battery->Strings().AddStrNo(strNo, row.StringName(), battery);
      if (!charge || row.HasDataset(1)) AddChannel(row, *str, aSettings);
      fDiscoveredRowCount = r + 1;
    } catch (const std::exception& e) {
      plat::OutputDebugString(e.what());
    }
  }
  SetFileSize(colCount, fDiscoveredRowCount);
  fDatesColCount = datesColCount;
}

int TDataFile::DataSetCount() const {
  if (fDatesColCount >= 0 && !Filename().empty() && LoadOnDemand() && LoadedData() == ldNone)
    return DataSetCountOf(fDatesColCount);
  return TQMDataGrid::DataSetCount();
}

void TDataFile::AddChannel(const TDataRow& aRow, TGridString& aString, TDiscoverSettings aSettings) {
  const THardwareType hw = aRow.HardwareType();
  TGridChannel* channel = nullptr;
  switch (hw) {
    case htControlUnit:
    case htThermalController:
      switch (aRow.ProbeType()) {
        case ptCurrent: channel = aString.CTs().AddNew(hw, {gtCurrent}, &aString); break;
        case ptTemperature: channel = aString.TPs().AddNew(hw, {gtTemperature}, &aString); break;
        default: break;
      }
      break;
    case htDCMV:
    case htDCMZ: {
      const TDCMOptionSet options = aRow.Options();
      TGraphTypeSet abilities;
      if (options.Contains(dcmOptOhmic)) abilities.Include(gtOhmic);
      if (options.Contains(dcmOptVoltage)) abilities.Include(gtVoltage);
      if (options.Contains(dcmOptTemperature)) abilities.Include(gtTemperature);
      channel = aString.Jars().AddNew(hw, abilities, &aString);
      if (options.Contains(dcmOptRipple) && aString.Ripples().Count() == 0)
        aString.Ripples().AddNew(hw, {gtRippleVoltage}, &aString);
      break;
    }
    default: break;
  }
  if (!channel) return;

  channel->Name = aRow.CellLabel();
  channel->RowIdx = aRow.Index();
  if (aSettings.Contains(dsAlarmLevels)) {
    const TGraphTypeSet a = channel->Abilities();
    auto load = [&](TGraphType t, double low, double high) {
      channel->SetLowLimit(t, low);
      channel->SetHighLimit(t, high);
    };
    if (hw == htControlUnit || hw == htThermalController) {
      if (a.Contains(gtCurrent)) load(gtCurrent, aRow.LC(), aRow.HC());
      if (a.Contains(gtTemperature)) load(gtTemperature, aRow.LT(), aRow.HT());
    } else {
      if (a.Contains(gtVoltage)) load(gtVoltage, aRow.LV(), aRow.HV());
      if (a.Contains(gtOhmic)) load(gtOhmic, aRow.LZ(), aRow.HZ());
      if (a.Contains(gtTemperature)) load(gtTemperature, aRow.LT(), aRow.HT());
    }
  }
  fChannels.Put(aRow.Index(), channel);
}

TDateTime TDataFile::GetEndDate() const { return fAutoDiscover ? fEndDate : TQMDataGrid::GetEndDate(); }

TDateTime TDataFile::GetStartDate() const {
  return fAutoDiscover ? fStartDate : TQMDataGrid::GetStartDate();
}

int TDataFile::GetDatasetCount(TDateTime aFrom, TDateTime aTo) const {
  std::lock_guard lock(fDatesMutex);
  if (!fHeaderRow) return 0;
  if (!fDatasetDates) {
    fDatasetDates = fHeaderRow->GetDatasetDates();
    for (size_t i = 0; i < fDatasetDates->size(); ++i) {
      if (!std::isnan((*fDatasetDates)[i])) continue;
      try {
        fHeaderRow->GetDatasetDate(static_cast<int>(i));  // raises again, to say why
      } catch (const std::exception& e) {
        plat::OutputDebugString(std::string("TDataFile.GetDatasetCount ") + e.what());
      }
    }
  }
  int count = 0;
  for (const double d : *fDatasetDates) {
    if (std::isnan(d)) continue;
    if (d > aTo.value) break;
    if (d >= aFrom.value) ++count;
  }
  return count;
}

std::shared_ptr<IIteratable> TDataFile::GetIterator() {
  if (FileInfo().dataInRows) {
    if (LoadedData() != ldAll) LoadFromFile(Filename(), true, SaveInUTF8(), ldAll);
    return std::make_shared<TGridIterator>(*this);
  }
  return std::make_shared<TFileIterator>(Filename(), SaveInUTF8());
}

void TDataFile::EachSeries(const TSeriesProc& aSeriesProc) const {
  for (int b = 0; b < fBatteries.Count(); ++b) {
    const TGridBattery* battery = fBatteries.Items(b);
    if (!battery) continue;
    for (int s = 0; s < battery->Strings().Count(); ++s)
      if (const TGridString* str = battery->Strings().Items(s)) str->EachSeries(aSeriesProc);
  }
}

std::string TDataFile::GetExt(TQMFileType aFileType) { return GetFileTypeExtension(aFileType); }

TQMFileType TDataFile::GetFileType(const std::string& aFilename) {
  return GetFileAssociation(aFilename).fileType;
}

bool TDataFile::Rotate(const std::string& aFilename) {
  if (!plat::FileExists(aFilename)) return false;
  const bool utf8 = UTF8.load();
  TQMDataGrid grid(utf8);
  grid.LoadFromFile(aFilename, true, utf8, ldAll);
  grid.WriteToFile(aFilename);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Lists

int64_t TFilenameList::GetTotalFileSize() const {
  int64_t total = 0;
  for (const auto& e : fItems) total += std::max<int64_t>(e.Size, 0);
  return total;
}

void TFilenameList::Sort() {
  auto lower = [](const std::string& s) {
    std::string out(s);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  };
  std::sort(fItems.begin(), fItems.end(), [&](const TEntry& a, const TEntry& b) {
    std::string la = lower(a.Name), lb = lower(b.Name);
    return la != lb ? la < lb : a.Name < b.Name;
  });
}

TDataFile* TDataFileList::Items(int aIndex) const {
  return aIndex >= 0 && aIndex < Count() ? fItems[static_cast<size_t>(aIndex)].get() : nullptr;
}

std::unique_ptr<TDataFile> TDataFileList::Extract(int aIndex) {
  if (aIndex < 0 || aIndex >= Count()) return nullptr;
  auto file = std::move(fItems[static_cast<size_t>(aIndex)]);
  fItems.erase(fItems.begin() + aIndex);
  return file;
}

namespace {

// Progress of a folder read: the share of the bytes read and the time still needed at the pace
// so far. Both stay sound for empty totals and before anything was read.
class TLoadProgress {
 public:
  TLoadProgress(plat::IMessageSink* aSink, int64_t aTotalBytes, int aFileCount)
      : fSink(aSink), fTotal(aTotalBytes), fFiles(aFileCount), fStart(plat::GetTickCount64()) {}

  void FileDone(int64_t aFileBytes) {
    fRead += std::max<int64_t>(aFileBytes, 0);
    ++fDone;
    if (!fSink) return;
    double share = fTotal > 0 ? static_cast<double>(fRead) / static_cast<double>(fTotal)
                   : fFiles > 0 ? static_cast<double>(fDone) / fFiles
                                : 1.0;
    int percent = static_cast<int>(std::nearbyint(std::clamp(share, 0.0, 1.0) * 100));
    // Percentages never fall, whatever the file sizes did meanwhile.
    fPercent = std::max(fPercent, percent);
    const double elapsed = static_cast<double>(plat::GetTickCount64() - fStart) / 1000.0;
    const int64_t remainingBytes = std::max<int64_t>(fTotal - fRead, 0);
    double seconds = fRead > 0 ? elapsed * static_cast<double>(remainingBytes) / static_cast<double>(fRead) : 0;
    seconds = std::clamp(std::nearbyint(seconds), 0.0, 1e12);
    fSink->Post(WM_LOAD_PROGRESS, static_cast<uint64_t>(fPercent), static_cast<int64_t>(seconds));
  }

  // A folder without files still tells the window that loading is complete.
  void Finish() {
    if (fSink && fFiles == 0) fSink->Post(WM_LOAD_PROGRESS, 100, 0);
  }

 private:
  plat::IMessageSink* fSink;
  int64_t fTotal;
  int fFiles;
  uint64_t fStart;
  int64_t fRead = 0;
  int fDone = 0;
  int fPercent = 0;
};

}  // namespace

void TDataFileList::ReadFolder(const std::string& aFolder, const std::string& aFileMask,
                               bool aLoadOnDemand, plat::IMessageSink* aNotify) {
  TFilenameList names;
  for (const auto& e : plat::ListDirectory(aFolder, aFileMask))
    if (!e.isDirectory) names.Add((fs::path(aFolder) / e.name).string(), e.size);
  names.Sort();

  TLoadProgress progress(aNotify, names.GetTotalFileSize(), names.Count());
  struct TWork {
    int64_t endDay;
    std::unique_ptr<TDataFile> file;
  };
  std::vector<TWork> work;
  for (int i = 0; i < names.Count(); ++i) {
    try {
      auto file = std::make_unique<TDataFile>(names[i].Name, fUTF8, true, aLoadOnDemand);
      const double end = file->GetEndDate().value;
      if (!std::isfinite(end)) throw EDataFile("No end date in " + names[i].Name);
      work.push_back({static_cast<int64_t>(std::nearbyint(end)), std::move(file)});
    } catch (const std::exception&) {
      // A file that cannot be read is left out of the listing.
    }
    progress.FileDone(names[i].Size);
  }
  progress.Finish();

  // By end day as a number (equal days keep the name order).
  std::stable_sort(work.begin(), work.end(), [](const TWork& a, const TWork& b) { return a.endDay < b.endDay; });

  for (size_t i = 0; i < work.size(); ++i) {
    std::unique_ptr<TDataFile>& cur = work[i].file;
    if (i + 1 == work.size()) {
      Add(std::move(cur));
      break;
    }
    std::unique_ptr<TDataFile>& next = work[i + 1].file;
    TDateTime curStart, nextStart;
    try {
      curStart = cur->GetStartDate();
      nextStart = next->GetStartDate();
    } catch (const std::exception&) {
      plat::OutputDebugString(plat::Format("Unable to read the start date from %s", cur->Filename()));
      cur.reset();
      continue;
    }
    if (nextStart > curStart) {
      TDataFile* taken = cur.get();
      Add(std::move(cur));
      try {
        if (taken->GetEndDate() >= next->GetEndDate()) {
          // The next file lies within this one.
          next.reset();
          ++i;
        }
      } catch (const std::exception& e) {
        LogException(e);
      }
    } else {
      plat::OutputDebugString(plat::Format("Ignored %s as it was a backup copy.", cur->Filename()));
      cur.reset();
    }
  }
}
