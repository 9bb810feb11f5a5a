#include "core/files/uDataRecorder.h"

#include <array>
#include <cmath>
#include <filesystem>

#include "core/base/ControlUnit.h"
#include "core/base/Log.h"
#include "core/base/QMConfig.h"
#include "core/base/QMUtils.h"
#include "core/files/QMDataGrid.h"
#include "core/model/Battery_string.h"
#include "core/model/Battery_type.h"
#include "core/model/ModelLock.h"
#include "core/model/TProbe_type.h"
#include "core/model/cell_type.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/Format.h"

namespace {

// Header texts of a charge file's data set.
constexpr std::array<std::string_view, kDataSetColCount> kChargeDataSetHeaders{
    "Date/Time", "Current", "Temp", "Volt", "Imp", "Hydgn", "Blank"};

// Where a name stands free: neither it nor the final file it becomes exists yet.
bool NameIsFree(const std::string& aTempName, const std::string& aFinalExt) {
  return !plat::FileExists(aTempName) && !plat::DirectoryExists(aTempName) &&
         !plat::FileExists(plat::ChangeFileExt(aTempName, aFinalExt));
}

}  // namespace

std::string TDataRecorder::Extension(TFileType aFileType) {
  switch (aFileType) {
    case TFileType::ftRecharge: return "rch";
    case TFileType::ftDischarge: return "dis";
    case TFileType::ftSurveillance: return "qmd";
    case TFileType::ftHistory: return "his";
  }
  return {};
}

TDataRecorder::TFileType TDataRecorder::GetFileType(TChargeType aChargeType) {
  return aChargeType == ctRecharge ? TFileType::ftRecharge : TFileType::ftDischarge;
}

std::string TDataRecorder::CreateFile(TFileType aFileType, const std::string& aBatteryName) const {
  return CreateFile(aFileType, aBatteryName, plat::Now());
}

std::string TDataRecorder::CreateFile(TFileType aFileType, const std::string& aBatteryName, TDateTime aLocal) const {
  const std::string stem =
      fOutputFolder + "/" + plat::FormatDateTime("yy-mm-dd_hh-nn-ss_", aLocal) + MakeIdentifier(aBatteryName);
  const std::string ext = ".temp" + Extension(aFileType);
  const std::string finalExt = "." + Extension(aFileType);
  std::string name = stem + ext;
  for (int n = 2; !NameIsFree(name, finalExt); ++n) name = stem + "_" + plat::IntToStr(n) + ext;
  return name;
}

TDataRecorder::~TDataRecorder() = default;

size_t TDataRecorder::WaitingSets() const {
  size_t n = 0;
  for (const auto& [name, w] : fWaiting) n += w.Sets.size() + (w.Start ? 1 : 0);
  return n;
}

void TDataRecorder::Keep(const std::string& aFilename, std::unique_ptr<TQMDataGrid> aSet, bool aStart,
                         const std::string& aError) {
  const bool first = fWaiting.find(aFilename) == fWaiting.end();
  if (WaitingSets() >= kMaxWaitingSets) {
    if (!fToldBound)
      LogErrorFmt("Charge data: %d data sets wait for the disk, the most kept; newer readings are dropped",
                  static_cast<int64_t>(kMaxWaitingSets));
    fToldBound = true;
    return;
  }
  TWaiting& w = fWaiting[aFilename];
  if (aStart)
    w.Start = std::move(aSet);
  else
    w.Sets.push_back(std::move(aSet));
  if (first)
    LogErrorFmt("Charge data for %s waits in memory until the file can be written: %s",
                std::filesystem::path(aFilename).filename().string(), aError);
}

bool TDataRecorder::HasWaiting(const std::string& aFilename) const { return fWaiting.count(aFilename) != 0; }

void TDataRecorder::Discard(const std::string& aFilename) {
  fWaiting.erase(aFilename);
  fFiles.erase(aFilename);
}

bool TDataRecorder::WriteAllWaiting() {
  std::vector<std::string> files;
  for (const auto& [name, w] : fWaiting) files.push_back(name);
  bool all = true;
  for (const std::string& name : files) all = WriteWaiting(name) && all;
  return all;
}

std::map<std::string, size_t> TDataRecorder::WaitingFiles() const {
  std::map<std::string, size_t> files;
  for (const auto& [name, w] : fWaiting) files[name] = w.Sets.size() + (w.Start ? 1 : 0);
  return files;
}

bool TDataRecorder::WriteWaiting(const std::string& aFilename) {
  const auto it = fWaiting.find(aFilename);
  if (it == fWaiting.end()) return true;
  TWaiting& w = it->second;
  try {
    if (w.Start) {
      w.Start->WriteToFile(aFilename, {goRotate});
      w.Start.reset();
    }
    while (!w.Sets.empty()) {
      w.Sets.front()->WriteToFile(aFilename, {goRotate, goAppend});
      w.Sets.pop_front();
    }
  } catch (const EGridFileError&) {
    return false;
  }
  fWaiting.erase(it);
  if (fWaiting.empty()) fToldBound = false;
  LogFmt("Charge data for %s that waited for the disk is written", std::filesystem::path(aFilename).filename().string());
  return true;
}

bool TDataRecorder::Initialize(const std::string& aFilename, const TQMDataGrid& aGrid, int aDataColIdx) {
  // The file's record begins: its data sets are named after it from here on.
  plat::TTimeline& file = fFiles[aFilename] = plat::TTimeline();
  file.Begin();
  auto grid = std::make_unique<TQMDataGrid>(UTF8.load());
  aGrid.CopyTo(*grid, 0, kConfigColCount, false, true);
  // Only a column that ends a data set brings one along.
  if (aDataColIdx >= kConfigColCount + kDataSetColCount - 1)
    aGrid.CopyTo(*grid, aDataColIdx - (kDataSetColCount - 1), aDataColIdx + 1, true, false);
  try {
    grid->WriteToFile(aFilename, {goRotate});
    return true;
  } catch (const EGridFileError& e) {
    if (!e.MayLandLater()) throw;
    Keep(aFilename, std::move(grid), true, e.what());
    return false;
  }
}

bool TDataRecorder::AddData(const TBattery& aBattery, const std::string& aFilename, int aRowCount) {
  auto grid = std::make_unique<TQMDataGrid>(UTF8.load());
  grid->SetRowCount(std::max(aRowCount, 0));
  // Named after the file's previous data set, whatever the wall clock did since.
  FillGrid(aBattery, *grid, fFiles[aFilename].Next().Local());
  // The readings come after those that wait.
  if (!WriteWaiting(aFilename)) {
    Keep(aFilename, std::move(grid), false, std::string());
    return false;
  }
  try {
    grid->WriteToFile(aFilename, {goRotate, goAppend});
    return true;
  } catch (const EGridFileError& e) {
    if (!e.MayLandLater()) throw;
    Keep(aFilename, std::move(grid), false, e.what());
    return false;
  }
}

void TDataRecorder::FillGrid(const TBattery& aBattery, TQMDataGrid& aGrid) { FillGrid(aBattery, aGrid, plat::Now()); }

void TDataRecorder::FillGrid(const TBattery& aBattery, TQMDataGrid& aGrid, TDateTime aLocal) {
  aGrid.SetColCount(kDataSetColCount);
  for (int c = 0; c < kDataSetColCount; ++c) aGrid.SetCells(c, 0, kChargeDataSetHeaders[static_cast<size_t>(c)]);
  aGrid.SetCells(dsoff::DateTime, 1, plat::FormatDateTime("h:nn:ss", aLocal));

  TModelReadGuard guard;
  for (int s = 0; s < aBattery.StringCount(); ++s) {
    const TBattery_string* str = aBattery.Strings(s);
    if (!str) continue;
    if (const TCurrent_clamp* clamp = str->GetCurrentClamps(0))
      aGrid.SetCells(dsoff::Current, clamp->config_loc(), clamp->reading_str());
    for (int p = 0; p < str->TemperatureCount(); ++p)
      if (const Ttemp_probe* probe = str->GetTemperatureProbes(p))
        aGrid.SetCells(dsoff::Temp, probe->config_loc(), probe->reading_str());
    for (int c = 0; c < str->CellCount(); ++c) {
      const TCell_panel* cell = str->GetCells(c);
      if (!cell) continue;
      const int row = cell->config_loc();
      aGrid.SetCells(dsoff::Volt, row, plat::FloatToStr(cell->Voltage()));
      if (cell->CanMeasure(dcmOptTemperature))
        aGrid.SetCells(dsoff::Temp, row, TDCM::FormatTemperature(false, false, cell->Temperature()));
      if (cell->CanMeasure(dcmOptRipple) && cell->Unit_channel() == 1 && cell->DCM())
        aGrid.SetCells(dsoff::Blank, row, plat::FloatToStr(cell->DCM()->Data.Ripple));
    }
  }
}

bool TDataRecorder::Delete(const std::string& aFilename) { return plat::DeleteFile(aFilename); }

namespace {

// "yy-mm-dd_hh-nn-ss_" at the start of a name: the local time it names.
bool StartOfName(std::string_view aName, TDateTime& aStart) {
  static constexpr std::string_view kShape = "00-00-00_00-00-00_";
  if (aName.size() <= kShape.size()) return false;
  int v[6] = {};
  for (size_t i = 0; i < kShape.size(); ++i) {
    const char c = aName[i];
    if (kShape[i] == '0') {
      if (c < '0' || c > '9') return false;
      v[i / 3] = v[i / 3] * 10 + (c - '0');
    } else if (c != kShape[i]) {
      return false;
    }
  }
  TDateTime date, time;
  if (!plat::TryEncodeDate(2000 + v[0], v[1], v[2], date) || !plat::TryEncodeTime(v[3], v[4], v[5], 0, time))
    return false;
  aStart = TDateTime(date.value + time.value);
  return true;
}

// A data set's "h:nn:ss" as a time of day; false for anything else.
bool TimeOfDay(const std::string& aText, TDateTime& aTime) {
  int part[3] = {};
  size_t n = 0, digits = 0;
  for (const char c : aText) {
    if (c == ':' && digits > 0 && n < 2) {
      ++n;
      digits = 0;
    } else if (c >= '0' && c <= '9' && digits < 2) {
      part[n] = part[n] * 10 + (c - '0');
      ++digits;
    } else {
      return false;
    }
  }
  return n == 2 && digits == 2 && plat::TryEncodeTime(part[0], part[1], part[2], 0, aTime);
}

}  // namespace

bool TDataRecorder::ReadEpisodeFile(const std::string& aPath, TEpisodeFile& aFile, std::string& aError) {
  TEpisodeFile f;
  f.Path = aPath;
  const std::filesystem::path path(aPath);
  const std::string ext = path.extension().string();
  const std::string stem = path.stem().string();
  auto refuse = [&](std::string aWhy) {
    aError = std::move(aWhy);
    return false;
  };
  if (ext == ".tempdis" || ext == ".dis") {
    f.Type = TFileType::ftDischarge;
  } else if (ext == ".temprch" || ext == ".rch") {
    f.Type = TFileType::ftRecharge;
  } else {
    return refuse("not the data file of an episode");
  }
  f.Temporary = ext.rfind(".temp", 0) == 0;
  if (!StartOfName(stem, f.Start)) return refuse("its name carries no start");
  f.Label = stem.substr(18);
  TQMDataGrid grid(UTF8.load());
  try {
    grid.LoadFromFile(aPath, f.Temporary, UTF8.load(), ldAll);
  } catch (const std::exception& e) {
    return refuse(e.what());
  }
  // The first set is the readings before the episode (the day's last data set) unless it was taken
  // at its start (the pass that found the episode adds one at once). Each set after it is named a
  // pass after the one before it: its time of day is taken nearest to that one's, and past midnight
  // the day is counted on.
  f.LastSet = f.Start;
  TDateTime previous = f.Start;
  bool first = true;
  for (int col = kConfigColCount; col + kDataSetColCount <= grid.ColCount(); col += kDataSetColCount) {
    TDateTime time;
    if (!TimeOfDay(grid.Cells(col + dsoff::DateTime, 1), time)) continue;
    if (first) {
      first = false;
      const double afterStart = std::fmod(time.value - plat::TimeOf(f.Start).value + 1.0, 1.0);
      if (afterStart >= plat::OneHour) continue;
    }
    double at = plat::DateOf(previous).value + time.value;
    if (at < previous.value - 0.5) at += 1.0;
    else if (at > previous.value + 0.5) at -= 1.0;
    previous = TDateTime(at);
    if (at < f.Start.value) continue;
    ++f.Sets;
    f.LastSet = previous;
  }
  aFile = std::move(f);
  return true;
}

std::string TDataRecorder::Finalize(TFileType aFileType, const std::string& aFileName) {
  if (aFileType != TFileType::ftRecharge && aFileType != TFileType::ftDischarge) return {};
  const std::string newName = plat::ChangeFileExt(aFileName, "." + Extension(aFileType));
  // The readings that wait belong in the file first; without them it is not finished.
  if (!WriteWaiting(aFileName)) return {};
  try {
    if (!plat::FileExists(aFileName)) throw EGridFileError("the file does not exist");
    // A file or folder that already holds the final name is never replaced.
    if (plat::FileExists(newName) || plat::DirectoryExists(newName))
      throw EGridFileError(plat::Format("\"%s\" already exists", newName));
    // The final file is written in the column form beside the temporary one, which is removed
    // only once the final file is complete: a failure leaves the temporary file as it was.
    const bool utf8 = UTF8.load();
    TQMDataGrid grid(utf8);
    grid.LoadFromFile(aFileName, true, utf8, ldAll);
    grid.WriteToFile(newName);
  } catch (const std::exception& e) {
    // The controller tries again after every pass while the folder is read-only or the disk full:
    // the same failure is said once.
    std::string& told = fToldFinalize[aFileName];
    if (told != e.what()) {
      told = e.what();
      LogErrorFmt("Could not turn %s into %s: %s", aFileName, newName, std::string(e.what()));
    }
    return {};
  }
  fToldFinalize.erase(aFileName);
  fFiles.erase(aFileName);
  if (!plat::DeleteFile(aFileName)) LogErrorFmt("Could not delete the temporary file %s", aFileName);
  return newName;
}
