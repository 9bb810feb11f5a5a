#include "core/files/QMDataGrid.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <limits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <utility>

#include "core/base/Log.h"
#include "core/base/QMUtils.h"
#include "core/files/ConfigFiles.h"
#include "core/model/AlarmSettings.h"
#include "core/model/LimitGate.h"
#include "platform/CodePage.h"
#include "platform/Debug.h"
#include "platform/Files.h"
#include "platform/Format.h"

namespace fs = std::filesystem;

const std::array<std::string_view, kConfigColCount> ConfigColumnHeaders{
    "PC",     "PT",     "CU",      "DCM",    "CH",     "TY",     "CT",     "TP",
    "VF",     "VT",     "ZI",      "HY",     "Battlbl", "Strlbl", "Celllbl", "Bat No",
    "Str No", "Blk Fr", "Blk To",  "Ver",    "HV",     "LV",     "HZ",     "LZ",
    "HT",     "LT",     "HC",      "LC",     "SP1"};

const std::array<std::string_view, kDataSetColCount> ConfigDataSetHeaders{
    "Date/time", "Current", "Temp", "Volt", "Res", "Hydgn", "Blank"};

// ---------------------------------------------------------------------------------------------
// File types

const std::array<TFileAssociation, 6>& FileAssociations() {
  static const std::array<TFileAssociation, 6> table{{
      {ftHistory, ".his", "Quellmark.HistoryFile", true, false, diDays, "Quellmark history file"},
      {ftDischarge, ".dis", "Quellmark.DischargeFile", true, false, diSeconds,
       "Quellmark discharge file"},
      {ftRecharge, ".rch", "Quellmark.RechargeFile", true, false, diSeconds,
       "Quellmark recharge file"},
      {ftSurveillance, ".qmd", "Quellmark.SurveillanceFile", true, true, diSeconds,
       "Quellmark surveillance data"},
      {ftDaily, ".dly", "Quellmark.DailyFile", true, false, diSeconds, "Quellmark daily file"},
      {ftSurveillance, ".tempdis", "Quellmark.TempDisFile", false, true, diSeconds,
       "Quellmark Temp Discharge file"},
  }};
  return table;
}

namespace {

std::string LowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string UpperAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Removes blanks and control characters at both ends.
std::string_view TrimView(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
  return s.substr(b, e - b);
}

// The row type of a "TY" cell: its first letter.
THardwareType TypeOfLetter(std::string_view cell) {
  if (cell.empty()) return htUnknown;
  switch (cell[0]) {
    case 'C': return htControlUnit;
    case 'T': return htThermalController;
    case 'V': return htDCMV;
    case 'Z': return htDCMZ;
    default: return htUnknown;
  }
}

// The name's extension (".his"), or empty.
std::string ExtensionOf(std::string_view name) {
  size_t slash = name.find_last_of("/\\");
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  return std::string(name.substr(dot));
}

}  // namespace

TFileAssociation GetFileAssociation(std::string_view aFilename) {
  std::string ext = LowerAscii(ExtensionOf(aFilename));
  if (!ext.empty())
    for (const auto& a : FileAssociations())
      if (a.extension == ext) return a;
  return TFileAssociation{};
}

std::string GetFileTypeExtension(TQMFileType aFileType) {
  for (const auto& a : FileAssociations())
    if (a.fileType == aFileType) return a.extension;
  return {};
}

// ---------------------------------------------------------------------------------------------
// Storage: one text per row with the end offset of every cell. Cells never contain a comma, so a
// row's text is exactly its line in the file and rows are written without joining cells.

namespace {

constexpr size_t kMaxRowBytes = 0xFFFFFF00u;  // offsets are 32-bit

class TCellRow {
 public:
  int Count() const { return static_cast<int>(fEnds.size()); }

  std::string_view Cell(int i) const {
    if (i < 0 || i >= Count()) return {};
    size_t b = i == 0 ? 0 : fEnds[i - 1] + 1;
    return std::string_view(fText).substr(b, fEnds[i] - b);
  }

  void Append(std::string_view v) {
    if (!fEnds.empty()) fText += ',';
    fText.append(v);
    CheckSize();
    fEnds.push_back(static_cast<uint32_t>(fText.size()));
  }

  void Set(int i, std::string_view v) {
    while (Count() < i) Append({});
    if (i == Count()) {
      Append(v);
      return;
    }
    size_t b = i == 0 ? 0 : fEnds[i - 1] + 1;
    size_t e = fEnds[i];
    if (fText.compare(b, e - b, v) == 0) return;
    fText.replace(b, e - b, v);
    CheckSize();
    int64_t delta = static_cast<int64_t>(v.size()) - static_cast<int64_t>(e - b);
    for (size_t j = static_cast<size_t>(i); j < fEnds.size(); ++j)
      fEnds[j] = static_cast<uint32_t>(static_cast<int64_t>(fEnds[j]) + delta);
  }

  void Truncate(int n) {
    if (n >= Count()) return;
    if (n <= 0) {
      fText.clear();
      fEnds.clear();
      return;
    }
    fText.resize(fEnds[n - 1]);
    fEnds.resize(static_cast<size_t>(n));
  }

  // Takes a decoded line whose cells are all kept.
  void AssignLine(std::string&& line) {
    const char* p = line.data();
    const size_t n = line.size();
    if (n > kMaxRowBytes) throw EGridCellText("A grid row cannot hold more than 4 GiB of text");
    fEnds.clear();
    fEnds.reserve(static_cast<size_t>(std::count(p, p + n, ',')) + 1);
    for (size_t i = 0; i < n; ++i)
      if (p[i] == ',') fEnds.push_back(static_cast<uint32_t>(i));
    fEnds.push_back(static_cast<uint32_t>(n));
    fText = std::move(line);
  }

  size_t TextSize() const { return fText.size(); }
  std::string_view Text() const { return fText; }

  // The row as a line of exactly `count` cells (count >= Count()).
  void AppendLine(std::string& out, int count) const {
    if (count <= 0) return;
    out += fText;
    int have = std::max(Count(), 1);
    if (count > have) out.append(static_cast<size_t>(count - have), ',');
  }

 private:
  void CheckSize() const {
    if (fText.size() > kMaxRowBytes) throw EGridCellText("A grid row cannot hold more than 4 GiB of text");
  }
  std::string fText;
  std::vector<uint32_t> fEnds;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// TCellLine

void TCellLine::AssignPlain(std::string_view aLine) {
  fText.assign(aLine);
  // Counted first (a loop the compiler widens), then filled without a check per cell: cells are
  // five bytes on average, too short for a search call each.
  const char* const p = fText.data();
  const size_t n = fText.size();
  fEnds.resize(static_cast<size_t>(std::count(p, p + n, ',')) + 1);
  size_t* end = fEnds.data();
  for (size_t i = 0; i < n; ++i)
    if (p[i] == ',') *end++ = i;
  *end = n;
}

void TCellLine::Set(int i, std::string_view aText) {
  if (i < 0) return;
  while (Count() < i) {
    OpenCell();
    CloseCell();
  }
  if (i == Count()) {
    OpenCell().append(aText);
    CloseCell();
    return;
  }
  const size_t at = static_cast<size_t>(i);
  const size_t b = at == 0 ? 0 : fEnds[at - 1] + 1;
  const size_t e = fEnds[at];
  fText.replace(b, e - b, aText);
  for (size_t j = at; j < fEnds.size(); ++j) fEnds[j] = fEnds[j] - (e - b) + aText.size();
}

TCellList TCellLine::Cells() const {
  TCellList cells;
  cells.reserve(fEnds.size());
  for (int i = 0; i < Count(); ++i) cells.emplace_back(Cell(i));
  return cells;
}

struct TCellTable {
  std::vector<TCellRow> rows;
  int colCount = 0;
  std::map<std::pair<int, int>, void*> objects;  // (column, row)

  int RowCount() const { return static_cast<int>(rows.size()); }

  std::string_view Cell(int col, int row) const {
    if (row < 0 || row >= RowCount()) return {};
    return rows[static_cast<size_t>(row)].Cell(col);
  }

  void Set(int col, int row, std::string_view text) {
    if (row >= RowCount()) rows.resize(static_cast<size_t>(row) + 1);
    if (col >= colCount) colCount = col + 1;
    rows[static_cast<size_t>(row)].Set(col, text);
  }

  void SetColCount(int n) {
    if (n < colCount)
      for (auto& r : rows) r.Truncate(n);
    colCount = n;
    std::erase_if(objects, [n](const auto& e) { return e.first.first >= n; });
  }

  void SetRowCount(int n) {
    rows.resize(static_cast<size_t>(n));
    std::erase_if(objects, [n](const auto& e) { return e.first.second >= n; });
  }
};

// What a grid's cells take: a cell or a whole table that passed the grid's gate (TQMDataGrid::
// GateCell, GateTable), which alone make them, so that an operation that would write a grid's cells
// around the gate does not build. Blank cells of a new size need no pass: blank is "not set", which
// every limit cell takes.
class TGatedCell {
 public:
  int Col() const { return fCol; }
  int Row() const { return fRow; }
  std::string_view Text() const { return fText; }

 private:
  friend TGatedCell TQMDataGrid::GateCell(int, int, std::string_view) const;
  TGatedCell(int aCol, int aRow, std::string_view aText) : fCol(aCol), fRow(aRow), fText(aText) {}
  int fCol, fRow;
  std::string_view fText;
};

class TGatedTable {
 public:
  const TCellTable& Table() const { return fTable; }

 private:
  friend TGatedTable TQMDataGrid::GateTable(TCellTable, std::string_view) const;
  friend class TGridCells;
  explicit TGatedTable(TCellTable&& aTable) : fTable(std::move(aTable)) {}
  TCellTable fTable;
};

// The cells of a grid: read freely, written with the gate's passes alone.
class TGridCells {
 public:
  const TCellTable& Table() const { return fTable; }
  std::string_view Cell(int col, int row) const { return fTable.Cell(col, row); }
  int ColCount() const { return fTable.colCount; }
  int RowCount() const { return fTable.RowCount(); }
  std::map<std::pair<int, int>, void*>& Objects() { return fTable.objects; }
  const std::map<std::pair<int, int>, void*>& Objects() const { return fTable.objects; }

  void Set(const TGatedCell& aCell) { fTable.Set(aCell.Col(), aCell.Row(), aCell.Text()); }
  // The cells become the table's, with its objects, or with the objects kept beside these cells.
  void Replace(TGatedTable&& aTable, bool aKeepObjects = false) {
    if (aKeepObjects) aTable.fTable.objects = std::move(fTable.objects);
    fTable = std::move(aTable.fTable);
  }
  // Sizes; the cells a grid grows by are blank.
  void SetColCount(int n) { fTable.SetColCount(n); }
  void SetRowCount(int n) { fTable.SetRowCount(n); }
  void GrowColCount(int n) { fTable.colCount = std::max(fTable.colCount, n); }
  void BlankRow(int row) {
    if (row >= 0 && row < RowCount()) fTable.rows[static_cast<size_t>(row)] = TCellRow();
  }

 private:
  TCellTable fTable;
};

namespace {

void CheckIndex(int col, int row) {
  if (col < 0 || row < 0)
    throw ERangeError(plat::Format("Grid index out of range (column %d, row %d)", col, row));
}

// ---------------------------------------------------------------------------------------------
// Reading grid files

constexpr size_t kReadChunk = 64 * 1024;
constexpr size_t kMaxLineBytes = size_t{256} << 20;

// Lines of a file ending in CR LF, LF or CR; reads only as far as the lines asked for.
class LineReader {
 public:
  LineReader(std::FILE* f, const std::string& name) : f_(f), name_(name) {}

  // The next line (valid until the next call); false at the end of the file.
  bool Next(std::string_view& line) {
    for (;;) {
      const char* p = buf_.data() + start_;
      size_t avail = buf_.size() - start_;
      const char* nl = static_cast<const char*>(std::memchr(p + scanned_, '\n', avail - scanned_));
      size_t limit = nl ? static_cast<size_t>(nl - p) : avail;
      const char* cr = static_cast<const char*>(std::memchr(p + scanned_, '\r', limit - scanned_));
      if (cr) {
        size_t len = static_cast<size_t>(cr - p);
        if (len + 1 < avail) {
          line = std::string_view(p, len);
          Consume(len + 1 + (cr[1] == '\n' ? 1 : 0));
          return true;
        }
        scanned_ = len;  // a CR at the end of what is read: an LF may follow
        if (Fill()) continue;
        line = std::string_view(buf_.data() + start_, len);
        Consume(len + 1);
        return true;
      }
      if (nl) {
        line = std::string_view(p, limit);
        Consume(limit + 1);
        return true;
      }
      scanned_ = avail;
      if (Fill()) continue;
      if (avail == 0) return false;
      line = std::string_view(buf_.data() + start_, avail);
      Consume(avail);
      return true;
    }
  }

  // The byte-order mark of UTF-8 at the start of the file, removed when present.
  bool SkipUtf8Bom() {
    while (buf_.size() - start_ < 3 && Fill()) {
    }
    if (buf_.compare(start_, 3, "\xEF\xBB\xBF") == 0) {
      start_ += 3;
      return true;
    }
    return false;
  }

  int LineNumber() const { return lineNo_; }

 private:
  void Consume(size_t n) {
    start_ += n;
    scanned_ = 0;
    ++lineNo_;
  }

  bool Fill() {
    if (eof_) return false;
    if (start_ > 0) {
      buf_.erase(0, start_);
      start_ = 0;
    }
    if (buf_.size() > kMaxLineBytes)
      throw EGridFileError(plat::Format("Grid file \"%s\": line %d is longer than 256 MiB", name_,
                                        lineNo_ + 1));
    size_t old = buf_.size();
    buf_.resize(old + kReadChunk);
    size_t n = std::fread(buf_.data() + old, 1, kReadChunk, f_);
    buf_.resize(old + n);
    if (n == 0) {
      if (std::ferror(f_))
        throw EGridFileError(plat::Format("Error reading grid file \"%s\": %s", name_,
                                          std::strerror(errno)));
      eof_ = true;
      return false;
    }
    return true;
  }

  std::FILE* f_;
  const std::string& name_;
  std::string buf_;
  size_t start_ = 0;
  size_t scanned_ = 0;  // bytes after start_ known to hold no line end
  bool eof_ = false;
  int lineNo_ = 0;
};

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// The text of the kept part of a line. A file read as UTF-8 whose line is not UTF-8 was written in
// ANSI (the setting changed since): that line is read as ANSI, so nothing is lost. The whole line
// decides, so that its cells read the same at every load level.
std::string DecodeLine(std::string_view kept, std::string_view line, bool utf8) {
  if (plat::IsAscii(kept)) return std::string(kept);
  if (utf8 && plat::IsValidUtf8(line)) return std::string(kept);
  return plat::CodePageToUtf8(kept, plat::CP_ACP);
}

// The leading part of a line that holds its first `limit` cells.
std::string_view CutCells(std::string_view line, int limit) {
  size_t pos = 0;
  for (int cells = 1; cells < limit; ++cells) {
    size_t c = line.find(',', pos);
    if (c == std::string_view::npos) return line;
    pos = c + 1;
  }
  size_t c = line.find(',', pos);
  return c == std::string_view::npos ? line : line.substr(0, c);
}

constexpr int kNoLimit = INT_MAX;

// The columns kept of a row at a level; 0 when the row is not kept at all.
int RowLimit(int row, TQMLoadedData level) {
  switch (level) {
    case ldNone: return 0;
    case ldDates: return row <= 1 ? kNoLimit : 0;
    case ldConfig: return kConfigColCount;
    case ldConfigDates: return row <= 1 ? kNoLimit : kConfigColCount;
    case ldAll: return kNoLimit;
  }
  return 0;
}

bool Satisfies(TQMLoadedData have, TQMLoadedData need) {
  switch (need) {
    case ldNone: return true;
    case ldDates: return have == ldDates || have == ldConfigDates || have == ldAll;
    case ldConfig: return have == ldConfig || have == ldConfigDates || have == ldAll;
    case ldConfigDates: return have == ldConfigDates || have == ldAll;
    case ldAll: return have == ldAll;
  }
  return false;
}

// Reads a grid file into a new table. Every file of the format begins with its header ("PC" is the
// first column name, and the first line of a rotated file too); anything else is refused. A
// byte-order mark makes the file UTF-8 whatever `utf8` says; `bom` tells whether there was one.
TCellTable ReadGridFile(const std::string& name, bool rotate, bool utf8, TQMLoadedData level, bool& bom,
                        int rowColumns = 0) {
  // The columns kept of a row: the level's, and at most rowColumns from row 2 on when given.
  const auto Limit = [level, rowColumns](int row) {
    const int limit = RowLimit(row, level);
    return rowColumns > 0 && row > 1 && limit > rowColumns ? rowColumns : limit;
  };
  // "batconfig.cfg" is never read while a change of the configuration's files stands half written.
  try {
    SettleConfigFilesFor(name);
  } catch (const EConfigFiles& e) {
    throw EGridFileError(plat::Format("Cannot read grid file \"%s\": %s", name, std::string(e.what())));
  }
  errno = 0;
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(name.c_str(), "rb"));
  if (!file)
    throw EGridFileError(plat::Format("Cannot open grid file \"%s\": %s", name,
                                      std::strerror(errno ? errno : ENOENT)));
  LineReader reader(file.get(), name);
  bom = reader.SkipUtf8Bom();
  if (bom) utf8 = true;

  // The rows of a data file stand for the configuration's rows of the same index, so every line of
  // one is a row. A configuration file (any grid file of no data-file type) has no row in a blank
  // line: an editor may leave one, at the end say, and no writer makes one.
  const bool skipBlankLines = !rotate && GetFileAssociation(name).extension.empty();
  TCellTable table;
  std::string_view raw;
  bool first = true;
  int lineIdx = 0;
  for (;; ++lineIdx) {
    // Stop before reading a line that the level does not keep.
    if (!first && (rotate ? lineIdx >= Limit(0) : Limit(table.RowCount()) == 0)) break;
    if (!reader.Next(raw)) break;
    if (first) {
      first = false;
      std::string_view firstCell = TrimView(CutCells(raw, 1));
      if (UpperAscii(firstCell) != "PC")
        throw EGridFileError(plat::Format(
            "\"%s\" is not a grid file: line 1 does not begin with the header \"PC\"", name));
    } else if (skipBlankLines && raw.find_first_not_of(" \t") == std::string_view::npos) {
      continue;
    }
    if (!rotate) {
      int limit = Limit(table.RowCount());
      if (limit == 0) break;
      // The cells past the limit are cut off before decoding (a comma is a comma in both
      // encodings, and never part of a UTF-8 sequence).
      std::string text = DecodeLine(limit == kNoLimit ? raw : CutCells(raw, limit), raw, utf8);
      table.rows.emplace_back();
      table.rows.back().AssignLine(std::move(text));
      table.colCount = std::max(table.colCount, table.rows.back().Count());
    } else {
      const int col = lineIdx;
      if (col >= Limit(0)) break;
      std::string text = DecodeLine(raw, raw, utf8);
      std::string_view rest = text;
      for (int row = 0;; ++row) {
        if (col >= Limit(row)) break;
        size_t c = rest.find(',');
        std::string_view cell = rest.substr(0, c);
        if (row >= table.RowCount()) table.rows.resize(static_cast<size_t>(row) + 1);
        table.rows[static_cast<size_t>(row)].Set(col, cell);
        if (c == std::string_view::npos) break;
        rest.remove_prefix(c + 1);
      }
      table.colCount = col + 1;
    }
  }
  if (first)
    throw EGridFileError(plat::Format("\"%s\" is not a grid file: it is empty (no header row)", name));
  return table;
}

std::string FormatVersion(double v) {
  std::string s = plat::FloatToStrFixed(std::fabs(v), 2);
  if (s.find('.') == 1) s.insert(0, 1, '0');
  if (v < 0 && s != "00.00") s.insert(0, 1, '-');
  return s;
}

int FloorDiv7(int n) { return n >= 0 ? n / 7 : -((-n + 6) / 7); }

bool OhmicValueInAlarm(std::string_view resCell, double hz, double lz) {
  if (resCell.empty()) return false;
  double v = SafeStrToFloat(resCell);
  return (TDataRow::AlarmIsSet(hz) && hz < v) || (TDataRow::AlarmIsSet(lz) && v < lz);
}

// A limit cell of any grid (a data file's too) as the gate reads it; a text that is no limit is
// "not set" here, since only the model's reading, which refuses it, decides an alarm.
double LimitFromCell(int col, std::string_view cell) {
  const std::optional<TLimitVerdict> verdict = LimitCellVerdict(col, cell);
  return verdict && verdict->Taken() ? verdict->value : 0.0;
}

// The date repair of day-increment files on the data-set dates of one row: the day's data saved at
// the year change is dated 1 January of the old year; after a set of that year it is moved to the
// new year. A single data set shows no year change, and the repaired date is not repaired again,
// so loading and saving a file keeps its dates.
template <class Get, class Set>
void RepairDateCells(int setCount, const Get& get, const Set& set) {
  using plat::EncodeDate;
  if (setCount < 2) return;
  int lastCol = 29 + 7 * (setCount - 1);
  TDateTime last = TDataSet::ParseDateTime(get(lastCol));
  int year = plat::DecodeDate(TDataSet::ParseDateTime(get(lastCol - 7))).year;
  if (last == EncodeDate(year, 1, 1)) set(lastCol, TDataSet::FormatDate(EncodeDate(year + 1, 1, 1)));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TQMStringGrid

TQMStringGrid::TQMStringGrid() : fTable(std::make_unique<TGridCells>()) {}
TQMStringGrid::~TQMStringGrid() = default;

void TQMStringGrid::CheckCellText(std::string_view text) {
  if (text.find_first_of(",\"\r\n") != std::string_view::npos)
    throw EGridCellText(plat::Format(
        "A grid cell cannot hold a comma, a double quote or a line break: \"%s\"", text));
}

std::string TQMStringGrid::GetCells(int col, int row) const {
  std::lock_guard g(fMutex);
  return std::string(fTable->Cell(col, row));
}

int TQMStringGrid::GetColCount() const {
  std::lock_guard g(fMutex);
  return fTable->ColCount();
}

int TQMStringGrid::GetRowCount() const {
  std::lock_guard g(fMutex);
  return fTable->RowCount();
}

void TQMStringGrid::SetColCount(int n) {
  CheckIndex(n, 0);
  std::lock_guard g(fMutex);
  fTable->SetColCount(n);
}

void TQMStringGrid::SetRowCount(int n) {
  CheckIndex(0, n);
  std::lock_guard g(fMutex);
  fTable->SetRowCount(n);
}

void* TQMStringGrid::GetObject(int col, int row) const {
  std::lock_guard g(fMutex);
  auto it = fTable->Objects().find({col, row});
  return it == fTable->Objects().end() ? nullptr : it->second;
}

void TQMStringGrid::SetObject(int col, int row, void* object) {
  CheckIndex(col, row);
  std::lock_guard g(fMutex);
  if (!object) {
    fTable->Objects().erase({col, row});
    return;
  }
  if (row >= fTable->RowCount()) fTable->SetRowCount(row + 1);
  fTable->GrowColCount(col + 1);
  fTable->Objects()[{col, row}] = object;
}

// ---------------------------------------------------------------------------------------------
// TDataSet

TDateTime TDataSet::ParseDateTime(std::string_view text) {
  TDateTime t;
  if (!plat::TryStrToDateTime(text, t, plat::FixedFormatSettings()))
    throw plat::EConvertError(plat::Format("'%s' is not a valid date and time", text));
  return t;
}

std::string TDataSet::FormatDate(TDateTime date) { return plat::FormatDateTime("d/m/yyyy", date); }

TDateTime TDataSet::DateTime() const {
  std::lock_guard g(fGrid->fMutex);
  if (fGrid->RawColCount() < 7 * Index + 36)
    throw EInvalidGridOperation(plat::Format("Data set index beyond range of grid: %d", Index));
  return ParseDateTime(fGrid->RawCell(StartCol(), 1));
}

bool TDataSet::InOhmicAlarm(int aBattNo, int aStrNo, const TQMDataGrid& aConfigGrid) const {
  std::scoped_lock g(fGrid->fMutex, aConfigGrid.fMutex);
  const std::string bat = plat::IntToStr(aBattNo), str = plat::IntToStr(aStrNo);
  for (int r = 1; r < fGrid->RawRowCount(); ++r) {
    if (fGrid->RawCell(gridcol::BatNo, r) != bat || fGrid->RawCell(gridcol::StrNo, r) != str) continue;
    if (TypeOfLetter(fGrid->RawCell(gridcol::TY, r)) != htDCMZ) continue;
    double hz = LimitFromCell(gridcol::HZ, aConfigGrid.RawCell(gridcol::HZ, r));
    double lz = LimitFromCell(gridcol::LZ, aConfigGrid.RawCell(gridcol::LZ, r));
    if (OhmicValueInAlarm(fGrid->RawCell(33 + 7 * Index, r), hz, lz)) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// TDataRow

// The cells a row view reads, with the grid's lock held while they are read.
struct TDataRow::Access {
  std::unique_lock<std::recursive_mutex> lock;
  const TCellRow* row = nullptr;
  const TCellList* items = nullptr;
  const TCellLine* line = nullptr;
  int count = 0;

  std::string_view Cell(int i) const {
    if (line) return line->Cell(i);
    if (items) return i >= 0 && i < count ? std::string_view((*items)[static_cast<size_t>(i)]) : std::string_view();
    if (row && i < count) return row->Cell(i);
    return {};
  }
  bool Empty(int i) const { return Cell(i).empty(); }
};

TDataRow::Access TDataRow::Read() const {
  Access a;
  if (fLine) {
    a.line = fLine;
    a.count = fLine->Count();
  } else if (fItems) {
    a.items = fItems;
    a.count = static_cast<int>(fItems->size());
  } else if (fGrid) {
    a.lock = std::unique_lock(fGrid->fMutex);
    const TCellTable& t = fGrid->fTable->Table();
    if (fIndex >= 0 && fIndex < t.RowCount()) {
      a.row = &t.rows[static_cast<size_t>(fIndex)];
      a.count = t.colCount;
    }
  }
  return a;
}

TDataRow::TDataRow() = default;
TDataRow::TDataRow(TQMDataGrid* aGrid, int aIndex) : fGrid(aGrid), fIndex(aIndex) {}

TDataRow::TDataRow(const TDataRow& o)
    : fGrid(o.fGrid),
      fIndex(o.fIndex),
      fItems(o.fOwnsItems && o.fItems ? new TCellList(*o.fItems) : o.fItems),
      fOwnsItems(o.fOwnsItems && o.fItems),
      fLine(o.fOwnsLine && o.fLine ? new TCellLine(*o.fLine) : o.fLine),
      fOwnsLine(o.fOwnsLine && o.fLine),
      fFileType(o.fFileType),
      fMatchBattery(o.fMatchBattery),
      fMatchString(o.fMatchString),
      fMatchUnitType(o.fMatchUnitType) {}

TDataRow& TDataRow::operator=(const TDataRow& o) {
  if (this != &o) {
    TDataRow copy(o);
    *this = std::move(copy);
  }
  return *this;
}

TDataRow::TDataRow(TDataRow&& o) noexcept
    : fGrid(o.fGrid),
      fIndex(o.fIndex),
      fItems(o.fItems),
      fOwnsItems(o.fOwnsItems),
      fLine(o.fLine),
      fOwnsLine(o.fOwnsLine),
      fFileType(o.fFileType),
      fMatchBattery(std::move(o.fMatchBattery)),
      fMatchString(std::move(o.fMatchString)),
      fMatchUnitType(o.fMatchUnitType) {
  o.fItems = nullptr;
  o.fOwnsItems = false;
  o.fLine = nullptr;
  o.fOwnsLine = false;
}

TDataRow& TDataRow::operator=(TDataRow&& o) noexcept {
  if (this != &o) {
    FreeItems();
    fGrid = o.fGrid;
    fIndex = o.fIndex;
    fItems = o.fItems;
    fOwnsItems = o.fOwnsItems;
    fLine = o.fLine;
    fOwnsLine = o.fOwnsLine;
    fFileType = o.fFileType;
    fMatchBattery = std::move(o.fMatchBattery);
    fMatchString = std::move(o.fMatchString);
    fMatchUnitType = o.fMatchUnitType;
    o.fItems = nullptr;
    o.fOwnsItems = false;
    o.fLine = nullptr;
    o.fOwnsLine = false;
  }
  return *this;
}

TDataRow::~TDataRow() { FreeItems(); }

void TDataRow::FreeItems() {
  if (fOwnsItems) delete fItems;
  fItems = nullptr;
  fOwnsItems = false;
  if (fOwnsLine) delete fLine;
  fLine = nullptr;
  fOwnsLine = false;
}

void TDataRow::SetIndex(int aIndex) {
  fIndex = aIndex;
  if (fGrid) FreeItems();
}

void TDataRow::SetItems(TCellList* aItems) {
  bool owns = fOwnsItems;
  if (aItems != fItems || fLine) {
    FreeItems();
    fItems = aItems;
  }
  fOwnsItems = owns && fItems;
}

void TDataRow::SetLine(TCellLine* aLine) {
  if (aLine == fLine && !fItems) return;
  FreeItems();
  fLine = aLine;
}

void TDataRow::AssignLine(TCellLine aLine) {
  FreeItems();
  fLine = new TCellLine(std::move(aLine));
  fOwnsLine = true;
}

void TDataRow::AssignItems(TCellList aItems) {
  FreeItems();
  fItems = new TCellList(std::move(aItems));
  fOwnsItems = true;
}

bool TDataRow::Next() {
  if (!fGrid) return false;
  if (fIndex >= fGrid->RowCount() - 1) return false;
  SetIndex(fIndex + 1);
  return true;
}

int TDataRow::CellCount() const { return Read().count; }

std::string TDataRow::Cell(int col) const { return std::string(Read().Cell(col)); }

std::optional<double> TDataRow::CellValue(int col) const {
  const Access a = Read();
  const std::string_view text = a.Cell(col);
  if (text.empty()) return std::nullopt;
  return SafeStrToFloat(text);
}

void TDataRow::SetCell(int col, std::string_view text) {
  if (fLine) {
    CheckIndex(col, 0);
    TQMStringGrid::CheckCellText(text);
    fLine->Set(col, text);
  } else if (fItems) {
    CheckIndex(col, 0);
    TQMStringGrid::CheckCellText(text);
    if (static_cast<size_t>(col) >= fItems->size()) fItems->resize(static_cast<size_t>(col) + 1);
    (*fItems)[static_cast<size_t>(col)] = std::string(text);
  } else if (fGrid) {
    fGrid->SetCells(col, fIndex, text);
  } else {
    throw EInvalidGridOperation("The row has no cells to write");
  }
}

void TDataRow::MatchBattery(int n) { fMatchBattery = n == 0 ? std::string() : plat::IntToStr(n); }
void TDataRow::MatchString(int n) { fMatchString = n == 0 ? std::string() : plat::IntToStr(n); }
void TDataRow::MatchUnitType(THardwareTypeSet aTypes) { fMatchUnitType = aTypes; }

void TDataRow::ResetMatchFilter() {
  fMatchBattery.clear();
  fMatchString.clear();
  fMatchUnitType = {};
}

bool TDataRow::Matches() const {
  if (!fMatchUnitType.Empty() && !fMatchUnitType.Contains(HardwareType())) return false;
  Access a = Read();
  if (!fMatchBattery.empty() && a.Cell(gridcol::BatNo) != fMatchBattery) return false;
  if (!fMatchString.empty() && a.Cell(gridcol::StrNo) != fMatchString) return false;
  return true;
}

THardwareType TDataRow::HardwareType() const { return TypeOfLetter(Read().Cell(gridcol::TY)); }

void TDataRow::SetHardwareType(THardwareType aType) {
  static constexpr std::string_view letters[] = {"", "C", "T", "V", "Z"};
  SetCell(gridcol::TY, aType <= htDCMZ ? letters[aType] : std::string_view());
}

TProbeType TDataRow::ProbeType() const {
  Access a = Read();
  switch (TypeOfLetter(a.Cell(gridcol::TY))) {
    case htControlUnit:
    case htThermalController:
      if (!a.Empty(gridcol::CT)) return ptCurrent;
      if (!a.Empty(gridcol::TP)) return ptTemperature;
      return ptUnknown;
    case htDCMV: return ptVoltage;
    case htDCMZ: return ptVoltageOhmic;
    default: return ptUnknown;
  }
}

TDCMOptionSet TDataRow::Options() const {
  Access a = Read();
  switch (TypeOfLetter(a.Cell(gridcol::TY))) {
    case htDCMV: return TDCMOptionSet{dcmOptVoltage};
    case htDCMZ: {
      TDCMOptionSet s{dcmOptOhmic, dcmOptVoltage};
      std::string_view hy = a.Cell(gridcol::HY);
      if (hy.find('T') != std::string_view::npos) s.Include(dcmOptTemperature);
      if (hy.find('R') != std::string_view::npos) s.Include(dcmOptRipple);
      return s;
    }
    default: return {};
  }
}

void TDataRow::SetOptions(TDCMOptionSet aOptions) {
  std::string letters;
  if (aOptions.Contains(dcmOptOhmic)) letters += 'Z';
  if (aOptions.Contains(dcmOptVoltage)) letters += 'V';
  if (aOptions.Contains(dcmOptTemperature)) letters += 'T';
  if (aOptions.Contains(dcmOptRipple)) letters += 'R';
  SetCell(gridcol::HY, letters);
}

bool TDataRow::AssignedToString() const {
  Access a = Read();
  return a.count >= 18 && !a.Empty(gridcol::BatNo) && !a.Empty(gridcol::StrNo);
}

std::string TDataRow::CellLabel() const {
  Access a = Read();
  if (!a.Empty(gridcol::Celllbl)) return std::string(a.Cell(gridcol::Celllbl));
  THardwareType t = TypeOfLetter(a.Cell(gridcol::TY));
  if (t == htControlUnit || t == htThermalController) {
    if (!a.Empty(gridcol::CT)) return std::string(a.Cell(gridcol::CT));
    if (!a.Empty(gridcol::TP)) return std::string(a.Cell(gridcol::TP));
    return {};
  }
  if (t == htDCMV || t == htDCMZ) {
    if (a.Empty(gridcol::BlkTo)) return std::string(a.Cell(gridcol::BlkFr));
    return plat::Format("%s - %s", a.Cell(gridcol::BlkFr), a.Cell(gridcol::BlkTo));
  }
  return {};
}

void TDataRow::SetCellLabel(std::string_view aLabel) { SetCell(gridcol::Celllbl, aLabel); }

namespace {
int IntOrZero(std::string_view cell) {
  int32_t v;
  return plat::TryStrToInt(cell, v) ? v : 0;
}
}  // namespace

int TDataRow::BattNo() const { return IntOrZero(Read().Cell(gridcol::BatNo)); }
void TDataRow::SetBattNo(int n) { SetCell(gridcol::BatNo, plat::IntToStr(n)); }
int TDataRow::StrNo() const { return IntOrZero(Read().Cell(gridcol::StrNo)); }
void TDataRow::SetStrNo(int n) { SetCell(gridcol::StrNo, plat::IntToStr(n)); }
int TDataRow::CUNo() const { return IntOrZero(Read().Cell(gridcol::CU)); }
int TDataRow::DCMNo() const { return IntOrZero(Read().Cell(gridcol::DCM)); }
int TDataRow::PortNumber() const { return IntOrZero(Read().Cell(gridcol::PT)); }

int TDataRow::Channel() const {
  int32_t v;
  if (plat::TryStrToInt(Read().Cell(gridcol::CH), v)) return v;
  plat::OutputDebugString(
      plat::Format("Exception parsing to int row %d col %d of config grid", fIndex, gridcol::CH));
  return 0;
}

std::string TDataRow::BatteryName() const { return Cell(gridcol::Battlbl); }
void TDataRow::SetBatteryName(std::string_view aName) { SetCell(gridcol::Battlbl, aName); }
std::string TDataRow::StringName() const { return Cell(gridcol::Strlbl); }
void TDataRow::SetStringName(std::string_view aName) { SetCell(gridcol::Strlbl, aName); }
std::string TDataRow::Version() const { return Cell(gridcol::Ver); }

int TDataRow::DatasetCount() const {
  Access a = Read();
  if (!a.row && !a.items && !a.line) return 0;
  return FloorDiv7(a.count - 29);
}

bool TDataRow::HasDataset(int i) const {
  Access a = Read();
  if (i < 0 || a.count < 29 + 7 * i) return false;
  for (int c = 30 + 7 * i; c <= 35 + 7 * i; ++c)
    if (!a.Empty(c)) return true;
  return false;
}

TDateTime TDataRow::GetDatasetDate(int i) const {
  std::string cell;
  {
    Access a = Read();
    int end = 35 + 7 * i;
    if (i < 0 || end >= a.count)
      throw ERangeError(plat::Format("Index %d does is greater than length of items (%d)", end, a.count));
    cell = std::string(a.Cell(29 + 7 * i));
  }
  return TDataSet::ParseDateTime(cell);
}

std::vector<double> TDataRow::GetDatasetDates() const {
  std::vector<double> dates;
  const Access a = Read();
  if (!a.row && !a.items && !a.line) return dates;
  const int n = FloorDiv7(a.count - 29);
  dates.reserve(static_cast<size_t>(std::max(n, 0)));
  for (int i = 0; i < n; ++i) {
    TDateTime t;
    const bool read = 35 + 7 * i < a.count && plat::TryStrToDateTime(a.Cell(29 + 7 * i), t, plat::FixedFormatSettings());
    dates.push_back(read ? t.value : std::numeric_limits<double>::quiet_NaN());
  }
  return dates;
}

int TDataRow::EarliestDatasetIndex(const std::vector<double>& aDates, TDateTime aDate) {
  for (size_t i = 0; i < aDates.size(); ++i)
    if (!std::isnan(aDates[i]) && aDates[i] >= aDate.value) return static_cast<int>(i);
  return -1;
}

int TDataRow::LatestDatasetIndex(const std::vector<double>& aDates, TDateTime aDate) {
  for (size_t i = 0; i < aDates.size(); ++i)
    if (!std::isnan(aDates[i]) && aDates[i] > aDate.value) return static_cast<int>(i) - 1;
  return static_cast<int>(aDates.size()) - 1;
}

TDateTime TDataRow::GetStartDate() const {
  int n = DatasetCount();
  for (int i = 0; i < n; ++i) {
    try {
      return GetDatasetDate(i);
    } catch (const std::exception& e) {
      plat::OutputDebugString(std::string("TDataRow.GetStartDate: ") + e.what());
    }
  }
  return TDateTime();
}

TDateTime TDataRow::GetEndDate() const {
  for (int i = DatasetCount() - 1; i >= 0; --i) {
    try {
      return GetDatasetDate(i);
    } catch (const std::exception& e) {
      plat::OutputDebugString(std::string("TDataRow.GetStartDate: ") + e.what());
    }
  }
  return TDateTime();
}

int TDataRow::GetEarliestDatasetIndex(TDateTime aDate) const { return EarliestDatasetIndex(GetDatasetDates(), aDate); }

int TDataRow::GetLatestDatasetIndex(TDateTime aDate) const { return LatestDatasetIndex(GetDatasetDates(), aDate); }

bool TDataRow::InOhmicAlarm(int aDatasetIdx, const TDataRow& aConfigRow) const {
  std::string res;
  {
    Access a = Read();
    if (TypeOfLetter(a.Cell(gridcol::TY)) != htDCMZ) return false;
    res = std::string(a.Cell(33 + 7 * aDatasetIdx));
  }
  if (res.empty()) return false;
  return OhmicValueInAlarm(res, aConfigRow.HZ(), aConfigRow.LZ());
}

void TDataRow::RepairDates() {
  try {
    RepairDateCells(
        DatasetCount(), [&](int col) { return Cell(col); },
        [&](int col, const std::string& text) { SetCell(col, text); });
  } catch (const std::exception&) {
  }
}

double TDataRow::GetAlarmValue(int aCol) const { return LimitFromCell(aCol, Read().Cell(aCol)); }

void TDataRow::SetAlarmValue(int aCol, double aValue) {
  const TLimitRange* range = LimitColumnRange(aCol);
  if (!range) throw ERangeError(plat::Format("Invalid alarm column index: %d", aCol));
  SetCell(aCol, aValue == 0 ? std::string() : plat::FloatToStrFixed(aValue, range->Decimals));
}

bool TDataRow::AlarmIsSet(double aValue) { return aValue != 0 && aValue != -1; }

namespace {

// Calls aRead with the limit column of aCol (limitcol); false for a column that holds no limit.
template <class Read>
bool WithLimitColumn(int aCol, Read&& aRead) {
  switch (aCol) {
    case gridcol::HV: aRead(limitcol::HV); return true;
    case gridcol::LV: aRead(limitcol::LV); return true;
    case gridcol::HZ: aRead(limitcol::HZ); return true;
    case gridcol::LZ: aRead(limitcol::LZ); return true;
    case gridcol::HT: aRead(limitcol::HT); return true;
    case gridcol::LT: aRead(limitcol::LT); return true;
    case gridcol::HC: aRead(limitcol::HC); return true;
    case gridcol::LC: aRead(limitcol::LC); return true;
    default: return false;
  }
}

}  // namespace

const TLimitRange* LimitColumnRange(int aCol) {
  const TLimitRange* range = nullptr;
  WithLimitColumn(aCol, [&](const auto& aColumn) { range = &aColumn.Kind(); });
  return range;
}

bool NotSetByMinusOne(int aCol) {
  bool minusOne = false;
  WithLimitColumn(aCol, [&](const auto& aColumn) { minusOne = aColumn.Form().minusOneNotSet; });
  return minusOne;
}

std::optional<TLimitVerdict> LimitCellVerdict(int aCol, std::string_view aText) {
  std::optional<TLimitVerdict> verdict;
  WithLimitColumn(aCol, [&](const auto& aColumn) { verdict = TLimitGate::Judge(aColumn.Kind(), aText, aColumn.Form()); });
  return verdict;
}

std::optional<double> ReadLimitCell(int aCol, std::string_view aText, std::string_view aField, std::string& aRefusal) {
  aRefusal.clear();
  const std::optional<TLimitVerdict> verdict = LimitCellVerdict(aCol, aText);
  if (!verdict) return std::nullopt;
  aRefusal = TLimitGate::Refusal(*LimitColumnRange(aCol), *verdict, aField);
  if (!verdict->Taken()) return std::nullopt;
  return verdict->value;
}

std::string LimitCellRefusal(int aCol, std::string_view aText, std::string_view aField) {
  std::string refusal;
  ReadLimitCell(aCol, aText, aField, refusal);
  return refusal;
}

std::string LimitCellField(int aCol, int aRow) {
  return plat::Format("%s of row %d", std::string(ConfigColumnHeaders[static_cast<size_t>(aCol)]), aRow);
}

namespace {

std::string JoinRefusals(const std::vector<std::string>& aRefusals, std::string_view aWhere) {
  std::string text = aWhere.empty() ? std::string("Alarm limits refused: ")
                                    : plat::Format("Alarm limits of %s refused: ", std::string(aWhere));
  for (size_t i = 0; i < aRefusals.size(); ++i) text += (i ? " " : "") + aRefusals[i];
  return text;
}

// Why each limit cell of rows 1 on of a table is no limit.
std::vector<std::string> TableLimitRefusals(const TCellTable& aTable) {
  std::vector<std::string> refusals;
  for (int r = 1; r < aTable.RowCount(); ++r)
    for (int c = gridcol::HV; c <= gridcol::LC && c < aTable.colCount; ++c) {
      const std::string_view text = aTable.Cell(c, r);
      if (text.empty()) continue;
      if (std::string refusal = LimitCellRefusal(c, text, LimitCellField(c, r)); !refusal.empty()) refusals.push_back(std::move(refusal));
    }
  return refusals;
}

}  // namespace

EGridLimit::EGridLimit(std::vector<std::string> aRefusals, std::string_view aWhere)
    : std::invalid_argument(JoinRefusals(aRefusals, aWhere)), fRefusals(std::move(aRefusals)) {}

// ---------------------------------------------------------------------------------------------
// TRowDataset

bool TRowDataset::Has(int offset) const {
  return !fRow->Read().Empty(29 + 7 * Index + offset);
}

double TRowDataset::Value(int offset) const {
  std::string cell = fRow->Cell(29 + 7 * Index + offset);
  return cell.empty() ? 0.0 : SafeStrToFloat(cell);
}

bool TRowDataset::HasCurrent() const { return Has(dsoff::Current); }
bool TRowDataset::HasTemperature() const { return Has(dsoff::Temp); }
bool TRowDataset::HasVoltage() const { return Has(dsoff::Volt); }
bool TRowDataset::HasOhmic() const { return Has(dsoff::Res); }
double TRowDataset::Current() const { return Value(dsoff::Current); }
double TRowDataset::Temperature() const { return Value(dsoff::Temp); }
double TRowDataset::Voltage() const { return Value(dsoff::Volt); }
double TRowDataset::Ohmic() const { return Value(dsoff::Res); }

// ---------------------------------------------------------------------------------------------
// TQMDataGrid

TQMDataGrid::TQMDataGrid(bool aFileFormatUTF8, const std::string& aFilename)
    : fSaveInUTF8(aFileFormatUTF8) {
  SetFilename(aFilename);
}

TQMDataGrid::~TQMDataGrid() = default;

std::string_view TQMDataGrid::RawCell(int col, int row) const { return fTable->Cell(col, row); }
int TQMDataGrid::RawColCount() const { return fTable->ColCount(); }
int TQMDataGrid::RawRowCount() const { return fTable->RowCount(); }

TGatedTable TQMDataGrid::GateTable(TCellTable aTable, std::string_view aWhere) const {
  if (fLimitGate)
    if (std::vector<std::string> refusals = TableLimitRefusals(aTable); !refusals.empty())
      throw EGridLimit(std::move(refusals), aWhere);
  return TGatedTable(std::move(aTable));
}

TGatedCell TQMDataGrid::GateCell(int aCol, int aRow, std::string_view aText) const {
  if (fLimitGate && aRow >= 1 && aCol >= gridcol::HV && aCol <= gridcol::LC)
    if (std::string refusal = LimitCellRefusal(aCol, aText, LimitCellField(aCol, aRow)); !refusal.empty())
      throw EGridLimit({refusal});
  return TGatedCell(aCol, aRow, aText);
}

void TQMDataGrid::SetLimitGate(bool aOn) {
  std::lock_guard g(fMutex);
  fLimitGate = aOn;
}

bool TQMDataGrid::LimitGate() const {
  std::lock_guard g(fMutex);
  return fLimitGate;
}

std::vector<std::string> TQMDataGrid::LimitRefusals() const {
  std::lock_guard g(fMutex);
  Need(ldConfig);
  return TableLimitRefusals(fTable->Table());
}

void TQMDataGrid::MarkDirty() {
  fDirty = true;
  ++fEditCount;
}

void TQMDataGrid::Need(TQMLoadedData aLevel) const {
  if (fFilename.empty() || !fLoadOnDemand || Satisfies(fLoadedData, aLevel)) return;
  TGatedTable table = GateTable(ReadGridFile(fFilename, fFileAssociation.dataInRows, fSaveInUTF8, aLevel, fWriteBom),
                                plat::Format("\"%s\"", fFilename));
  if (fWriteBom) fSaveInUTF8 = true;
  fTable->Replace(std::move(table), true);
  fLoadedData = aLevel;
  fSizeOnly = false;
  RepairGridDates();
}

void TQMDataGrid::BeforeEdit() {
  // Loading on demand replaces the cells with the file's: an edit of a grid that holds part of its
  // file (or only its size) first loads the rest, so that no later load replaces what was set. A
  // grid that has loaded nothing of its file holds what the program puts in it, and has nothing
  // left to load.
  if (!fFilename.empty() && fLoadOnDemand && fLoadedData != ldAll) {
    if (fLoadedData == ldNone && !fSizeOnly)
      fLoadedData = ldAll;
    else
      Need(ldAll);
  }
  // Whatever the grid holds from now on is its own, also where nothing loads on demand.
  fSizeOnly = false;
}

void TQMDataGrid::SetFileSize(int aColCount, int aRowCount) {
  CheckIndex(aColCount, aRowCount);
  std::lock_guard g(fMutex);
  // Objects stay with the cells that remain, as when the grid is shrunk and grown again.
  fTable->SetColCount(std::min(aColCount, 1));
  fTable->SetRowCount(std::min(aRowCount, 1));
  fTable->BlankRow(0);
  fTable->SetColCount(aColCount);
  fTable->SetRowCount(aRowCount);
  fLoadedData = ldNone;
  fSizeOnly = true;
}

void TQMDataGrid::RepairGridDates() const {
  if (fFileAssociation.minIncrement != diDays) return;
  if (fLoadedData != ldDates && fLoadedData != ldConfigDates && fLoadedData != ldAll) return;
  try {
    RepairDateCells(
        FloorDiv7(fTable->ColCount() - 29), [&](int col) { return fTable->Cell(col, 1); },
        [&](int col, const std::string& text) { fTable->Set(GateCell(col, 1, text)); });
  } catch (const std::exception& e) {
    LogFmt("Error repairing dates in file %s: %s", fFilename, std::string(e.what()));
  }
}

std::string TQMDataGrid::GetCells(int col, int row) const {
  std::lock_guard g(fMutex);
  Need(row <= 0 ? ldDates : col > 28 ? ldAll : ldConfig);
  return std::string(RawCell(col, row));
}

void TQMDataGrid::SetCells(int col, int row, std::string_view text) {
  CheckIndex(col, row);
  CheckCellText(text);
  std::lock_guard g(fMutex);
  BeforeEdit();
  bool grows = row >= RawRowCount() || col >= RawColCount();
  if (!grows && RawCell(col, row) == text) return;
  fTable->Set(GateCell(col, row, text));
  MarkDirty();
}

int TQMDataGrid::GetColCount() const {
  std::lock_guard g(fMutex);
  Need(ldDates);
  return RawColCount();
}

int TQMDataGrid::GetRowCount() const {
  std::lock_guard g(fMutex);
  Need(ldConfig);
  return RawRowCount();
}

void TQMDataGrid::SetColCount(int n) {
  CheckIndex(n, 0);
  std::lock_guard g(fMutex);
  BeforeEdit();
  if (n == RawColCount()) return;
  fTable->SetColCount(n);
  MarkDirty();
}

void TQMDataGrid::SetRowCount(int n) {
  CheckIndex(0, n);
  std::lock_guard g(fMutex);
  BeforeEdit();
  if (n == RawRowCount()) return;
  fTable->SetRowCount(n);
  MarkDirty();
}

// -- files

void TQMDataGrid::LoadFromFile(const std::string& aFilename, bool aRotate, bool aUTF8,
                               TQMLoadedData aLoadData, int aRowColumns) {
  // Read without holding the lock: the grid stays usable, and unchanged when the file fails.
  bool bom = false;
  TCellTable table = ReadGridFile(aFilename, aRotate, aUTF8, aLoadData, bom, aRowColumns);
  std::lock_guard g(fMutex);
  fTable->Replace(GateTable(std::move(table), plat::Format("\"%s\"", aFilename)));
  fFilename = aFilename;
  fLoadedData = aLoadData;
  // The grid writes back in the encoding its file was read in (a byte-order mark included), so
  // that no character is lost and the next load reads the same text.
  fSaveInUTF8 = aUTF8 || bom;
  fWriteBom = bom;
  fSizeOnly = false;
  fDirty = false;
  ++fEditCount;
  RepairGridDates();
}

void TQMDataGrid::LoadFromFile(const std::string& aFilename, bool aRotate) {
  LoadFromFile(aFilename, aRotate, SaveInUTF8(), ldAll);
}

namespace {

// The bytes of a table as a grid file: one line per row (per column when rotated), CR LF, in the
// grid's encoding. An ANSI grid whose cells ANSI cannot hold is written in UTF-8 with a byte-order
// mark (aBom becomes true), unless it is appended, which fails.
std::string EncodeTable(const TCellTable& t, TQMGridOptionSet aOptions, bool aUTF8, bool& aBom,
                        const std::string& aFilename) {
  std::string data;
  if (!aOptions.Contains(goRotate)) {
    size_t size = 0;
    for (const auto& row : t.rows) size += row.TextSize() + static_cast<size_t>(t.colCount) + 2;
    data.reserve(size);
    for (const auto& row : t.rows) {
      row.AppendLine(data, t.colCount);
      data += "\r\n";
    }
  } else {
    for (int c = 0; c < t.colCount; ++c) {
      for (int r = 0; r < t.RowCount(); ++r) {
        if (r) data += ',';
        data.append(t.rows[static_cast<size_t>(r)].Cell(c));
      }
      data += "\r\n";
    }
  }
  if (!aUTF8 && !plat::IsAscii(data)) {
    bool lossless = true;
    std::string ansi = plat::Utf8ToAnsi(data, &lossless);
    if (lossless) {
      data = std::move(ansi);
    } else if (aOptions.Contains(goAppend)) {
      throw EGridFileError(plat::Format(
          "Error writing grid file \"%s\": its cells hold characters that ANSI cannot hold", aFilename));
    } else {
      // Characters that ANSI cannot hold would become '?': the file is written in UTF-8 with a
      // byte-order mark instead, which every later load reads as UTF-8.
      aBom = true;
    }
  }
  if (aBom) data.insert(0, "\xEF\xBB\xBF");
  return data;
}

// The bytes into the file: replaced atomically, or appended (the appended part taken back on
// failure). EGridFileError names the file and the reason.
void WriteGridData(const std::string& aFilename, const std::string& aData, TQMGridOptionSet aOptions) {
  fs::path path(aFilename);
  std::error_code ec;
  fs::path folder = path.parent_path();
  if (!folder.empty() && !fs::is_directory(folder, ec)) {
    fs::create_directory(folder, ec);
    if (ec)
      throw EGridFileError(plat::Format("Error writing grid file \"%s\": cannot create the folder: %s",
                                        aFilename, ec.message()));
  }
  // "batconfig.cfg" is never written while a change of the configuration's files stands half
  // written: that change's putting back would take the file's place again.
  try {
    SettleConfigFilesFor(path);
  } catch (const EConfigFiles& e) {
    throw EGridFileError(plat::Format("Error writing grid file \"%s\": %s", aFilename, std::string(e.what())), EAGAIN);
  }
  std::string error;
  // The write's own error, not errno: its clean-up runs after the call that failed.
  const plat::WriteResult written = aOptions.Contains(goAppend) ? plat::TryAppendFile(path, aData, &error)
                                                                : plat::TryAtomicWriteFile(path, aData, &error);
  if (!written)
    throw EGridFileError(plat::Format("Error writing grid file \"%s\": %s", aFilename, error), written.error);
}

}  // namespace

void TQMDataGrid::WriteToFile(const std::string& aFilename, TQMGridOptionSet aOptions) {
  std::string data;
  uint64_t editCount;
  {
    std::lock_guard g(fMutex);
    // A grid that holds only part of its file (or only its size) and may load the rest is
    // completed first, so that writing it back cannot cut the file short or blank it.
    if (fLoadedData != ldNone || fSizeOnly) Need(ldAll);
    bool bom = fWriteBom && !aOptions.Contains(goAppend);
    data = EncodeTable(fTable->Table(), aOptions, fSaveInUTF8, bom, aFilename);
    editCount = fEditCount;
  }
  WriteGridData(aFilename, data, aOptions);
  std::lock_guard g(fMutex);
  if (fEditCount == editCount) fDirty = false;
}

void TQMDataGrid::ReplaceAndWrite(const TQMDataGrid& aSource, const std::string& aFilename) {
  if (&aSource == this) return WriteToFile(aFilename);
  std::scoped_lock g(fMutex, aSource.fMutex);
  aSource.Need(ldAll);
  TCellTable t;
  t.rows = aSource.fTable->Table().rows;
  t.colCount = aSource.fTable->ColCount();
  TGatedTable gated = GateTable(std::move(t), {});
  BeforeEdit();
  bool bom = fWriteBom;
  WriteGridData(aFilename, EncodeTable(gated.Table(), {}, fSaveInUTF8, bom, aFilename), {});
  fTable->Replace(std::move(gated));
  fDirty = false;
  ++fEditCount;
}

void TQMDataGrid::Rotate() {
  std::lock_guard g(fMutex);
  BeforeEdit();
  const TCellTable& old = fTable->Table();
  TCellTable t;
  t.colCount = old.RowCount();
  t.rows.resize(static_cast<size_t>(old.colCount));
  for (int c = 0; c < old.colCount; ++c) {
    TCellRow& row = t.rows[static_cast<size_t>(c)];
    for (int r = 0; r < old.RowCount(); ++r) row.Append(old.Cell(c, r));
  }
  for (const auto& [key, obj] : old.objects) t.objects[{key.second, key.first}] = obj;
  fTable->Replace(GateTable(std::move(t), {}));
  MarkDirty();
}

void TQMDataGrid::CopyTo(TQMDataGrid& aDest) const {
  if (&aDest == this) return;
  std::scoped_lock g(fMutex, aDest.fMutex);
  Need(ldAll);
  TCellTable t;
  t.rows = fTable->Table().rows;
  t.colCount = fTable->ColCount();
  TGatedTable gated = aDest.GateTable(std::move(t), {});
  aDest.BeforeEdit();
  aDest.fTable->Replace(std::move(gated));
  aDest.MarkDirty();
}

void TQMDataGrid::Assign(const TQMDataGrid& aSource) {
  if (&aSource == this) return;
  std::scoped_lock g(fMutex, aSource.fMutex);
  TCellTable t;
  t.rows = aSource.fTable->Table().rows;
  t.colCount = aSource.fTable->ColCount();
  fTable->Replace(GateTable(std::move(t), {}));
  fFilename = aSource.fFilename;
  fFileAssociation = aSource.fFileAssociation;
  fFileType = aSource.fFileType;
  fLoadedData = aSource.fLoadedData;
  fSaveInUTF8 = aSource.fSaveInUTF8;
  fWriteBom = aSource.fWriteBom;
  fSizeOnly = aSource.fSizeOnly;
  fDirty = aSource.fDirty;
  ++fEditCount;
}

void TQMDataGrid::CopyTo(TQMDataGrid& aDest, int aStartIdx, int aEndIdx, bool aAppend,
                         bool aShrinkTarget) const {
  std::scoped_lock g(fMutex, aDest.fMutex);
  Need(ldAll);
  aDest.BeforeEdit();
  // Copy from a snapshot so that a grid may copy into itself.
  const TCellTable src = &aDest == this ? fTable->Table() : TCellTable();
  const TCellTable& s = &aDest == this ? src : fTable->Table();
  int cols = s.colCount;
  int start = std::max(aStartIdx, 0);
  if (start >= cols) return;
  int end = (aEndIdx == 0 || aEndIdx >= cols) ? cols : aEndIdx;
  int n = end - start;
  if (n <= 0) return;
  TGridCells& d = *aDest.fTable;
  int base = aAppend ? d.ColCount() : 0;
  // Every cell first, so that a refusal leaves the destination as it was.
  for (int r = 1; r < s.RowCount(); ++r)
    for (int k = 0; k < n; ++k) aDest.GateCell(base + k, r, s.Cell(start + k, r));
  if (aAppend) {
    base = d.ColCount();
    d.GrowColCount(base + n);
    if (d.RowCount() < s.RowCount()) d.SetRowCount(s.RowCount());
  } else {
    if (aShrinkTarget || d.ColCount() < n) d.SetColCount(n);
    if (aShrinkTarget || d.RowCount() < s.RowCount()) d.SetRowCount(s.RowCount());
  }
  for (int r = 0; r < s.RowCount(); ++r)
    for (int k = 0; k < n; ++k) {
      std::string_view cell = s.Cell(start + k, r);
      if (!cell.empty() || d.Cell(base + k, r) != cell) d.Set(aDest.GateCell(base + k, r, cell));
    }
  aDest.MarkDirty();
}

int TQMDataGrid::CopyDaysFromEndTo(TQMDataGrid& aDest, int aDaysFromEnd, int aDaysToCopy) const {
  std::scoped_lock g(fMutex, aDest.fMutex);
  Need(ldAll);
  aDest.BeforeEdit();
  const TCellTable src = &aDest == this ? fTable->Table() : TCellTable();
  const TCellTable& s = &aDest == this ? src : fTable->Table();
  TGridCells& d = *aDest.fTable;
  if (d.ColCount() < 29 + 7 * aDaysToCopy)
    throw EInvalidGridOperation("No enough cols in destination grid.");
  // The days' source and destination end columns, the destination's limit cells checked before
  // anything is copied.
  std::vector<std::pair<int, int>> days;
  for (int k = 0; static_cast<int>(days.size()) < aDaysToCopy; ++k) {
    int srcEnd = s.colCount - 1 - 7 * k;
    int destEnd = d.ColCount() - 7 * aDaysFromEnd - 7 * k - 1;
    if (srcEnd < 30 || destEnd - 6 < 0) break;
    for (int r = 1; r < s.RowCount(); ++r)
      for (int o = 0; o < 7; ++o) aDest.GateCell(destEnd - 6 + o, r, s.Cell(srcEnd - 6 + o, r));
    days.emplace_back(srcEnd, destEnd);
  }
  if (d.RowCount() < s.RowCount()) d.SetRowCount(s.RowCount());
  int copied = 0;
  for (const auto& [srcEnd, destEnd] : days) {
    for (int r = 0; r < s.RowCount(); ++r)
      for (int o = 0; o < 7; ++o) {
        std::string_view cell = s.Cell(srcEnd - 6 + o, r);
        if (!cell.empty() || d.Cell(destEnd - 6 + o, r) != cell) d.Set(aDest.GateCell(destEnd - 6 + o, r, cell));
      }
    ++copied;
  }
  if (copied) aDest.MarkDirty();
  return copied;
}

// -- properties

std::string TQMDataGrid::Filename() const {
  std::lock_guard g(fMutex);
  return fFilename;
}

void TQMDataGrid::SetFilename(const std::string& aFilename) {
  std::lock_guard g(fMutex);
  if (aFilename == fFilename) return;
  fFilename = aFilename;
  fFileAssociation = GetFileAssociation(aFilename);
  fFileType = fFileAssociation.fileType;
  fLoadedData = ldNone;
  // Blank cells sized after another file are no one's but the program's now.
  fSizeOnly = false;
}

bool TQMDataGrid::LoadOnDemand() const {
  std::lock_guard g(fMutex);
  return fLoadOnDemand;
}
void TQMDataGrid::SetLoadOnDemand(bool aOn) {
  std::lock_guard g(fMutex);
  fLoadOnDemand = aOn;
}
bool TQMDataGrid::Dirty() const {
  std::lock_guard g(fMutex);
  return fDirty;
}
void TQMDataGrid::SetDirty(bool aDirty) {
  if (!aDirty) return;
  std::lock_guard g(fMutex);
  MarkDirty();
}
bool TQMDataGrid::SaveInUTF8() const {
  std::lock_guard g(fMutex);
  return fSaveInUTF8;
}
void TQMDataGrid::SetSaveInUTF8(bool aUTF8) {
  std::lock_guard g(fMutex);
  fSaveInUTF8 = aUTF8;
  if (!aUTF8) fWriteBom = false;
}
TQMLoadedData TQMDataGrid::LoadedData() const {
  std::lock_guard g(fMutex);
  return fLoadedData;
}
TQMFileType TQMDataGrid::FileType() const {
  std::lock_guard g(fMutex);
  return fFileType;
}
TFileAssociation TQMDataGrid::FileInfo() const {
  std::lock_guard g(fMutex);
  return fFileAssociation;
}

int TQMDataGrid::DataSetCount() const {
  std::lock_guard g(fMutex);
  Need(ldDates);
  return DataSetCountOf(RawColCount());
}

int TQMDataGrid::DataSetCountOf(int aColCount) { return FloorDiv7(aColCount - 29); }

bool TQMDataGrid::HasData() const { return ColCount() > 35; }

int TQMDataGrid::FirstVDataRow() {
  std::lock_guard g(fMutex);
  std::string ver = GetCells(gridcol::Ver, 1);
  double v;
  if (plat::TryStrToFloat(ver, v)) {
    SetCells(gridcol::Ver, 1, FormatVersion(v));
  } else {
    plat::OutputDebugString(plat::Format("'%s' is not a valid floating point value", ver));
  }
  return GetCells(gridcol::Ver, 1) == "02.20" ? 5 : 9;
}

// The highest number (0..255) in a column of rows 1..; -1 when none. Cells that are not such a
// number are skipped with a line to the debugger output.
int TQMDataGrid::MaxInColumn(int aCol) const {
  int best = -1;
  for (int r = 1; r < RawRowCount(); ++r) {
    std::string_view cell = RawCell(aCol, r);
    if (cell.empty()) continue;
    int32_t v;
    if (!plat::TryStrToInt(cell, v)) {
      plat::OutputDebugString(plat::Format("'%s' is not a valid integer value", cell));
    } else if (v < 0 || v > kMaxGridNumber) {
      plat::OutputDebugString(plat::Format("%d is out of range (0 to %d) in row %d col %d of grid", v,
                                           kMaxGridNumber, r, aCol));
    } else {
      best = std::max(best, v);
    }
  }
  return best;
}

int TQMDataGrid::MaxBatteryNo() const {
  std::lock_guard g(fMutex);
  Need(ldConfig);
  return std::max(MaxInColumn(gridcol::BatNo), 1);
}

int TQMDataGrid::MaxCUNumber() const {
  std::lock_guard g(fMutex);
  Need(ldConfig);
  return std::max(MaxInColumn(gridcol::CU), 1);
}

int TQMDataGrid::MaxDCMNumber() const {
  std::lock_guard g(fMutex);
  Need(ldConfig);
  return std::max(MaxInColumn(gridcol::DCM), 1);
}

int TQMDataGrid::PortNumber() const { return plat::StrToInt(GetCells(gridcol::PT, 1)); }

bool TQMDataGrid::ValidVersion() const { return GetCells(gridcol::Ver, 0) == "Ver"; }

// -- lookups

int TQMDataGrid::GetBatteryCount() const {
  std::lock_guard g(fMutex);
  Need(ldConfig);
  return std::max(MaxInColumn(gridcol::BatNo), 0);
}

std::string TQMDataGrid::GetBatteryName(int aBattery) const {
  std::lock_guard g(fMutex);
  Need(ldConfig);
  const std::string bat = plat::IntToStr(aBattery);
  int r = 1;
  while (r < RawRowCount() && RawCell(gridcol::BatNo, r) != bat) ++r;
  for (; r < RawRowCount() && RawCell(gridcol::BatNo, r) == bat; ++r) {
    std::string_view name = TrimView(RawCell(gridcol::Battlbl, r));
    if (!name.empty()) return std::string(name);
  }
  return {};
}

int TQMDataGrid::GetStringCount(int aBattery) const {
  std::lock_guard g(fMutex);
  Need(ldConfig);
  const std::string bat = plat::IntToStr(aBattery);
  int best = 0;
  for (int r = 1; r < RawRowCount(); ++r) {
    if (RawCell(gridcol::BatNo, r) != bat) continue;
    int32_t v;
    if (plat::TryStrToInt(RawCell(gridcol::StrNo, r), v) && v >= 0 && v <= kMaxGridNumber)
      best = std::max(best, v);
  }
  return best;
}

std::string TQMDataGrid::GetStringName(int aBattery, int aString) const {
  std::lock_guard g(fMutex);
  Need(ldConfig);
  const std::string bat = plat::IntToStr(aBattery), str = plat::IntToStr(aString);
  for (int r = 1; r < RawRowCount(); ++r) {
    if (RawCell(gridcol::BatNo, r) != bat || RawCell(gridcol::StrNo, r) != str) continue;
    std::string_view name = TrimView(RawCell(gridcol::Strlbl, r));
    if (!name.empty()) return std::string(name);
  }
  return {};
}

int TQMDataGrid::GetDCMCount(int aControlUnit) const {
  std::lock_guard g(fMutex);
  Need(ldConfig);
  if (RawRowCount() < 2) return -1;
  int best = -1;
  for (int r = 1; r < RawRowCount(); ++r) {
    int32_t cu, dcm;
    if (!plat::TryStrToInt(RawCell(gridcol::CU, r), cu) || cu != aControlUnit) continue;
    if (plat::TryStrToInt(RawCell(gridcol::DCM, r), dcm) && dcm >= 0 && dcm <= kMaxGridNumber)
      best = std::max(best, dcm);
  }
  return best;
}

bool TQMDataGrid::HeadersMatch(const TQMDataGrid& aOther) const {
  if (RowCount() != aOther.RowCount()) return false;
  int batteries = GetBatteryCount();
  if (batteries != aOther.GetBatteryCount()) return false;
  for (int b = 1; b <= batteries; ++b) {
    if (UpperAscii(GetBatteryName(b)) != UpperAscii(aOther.GetBatteryName(b))) return false;
    int strings = GetStringCount(b);
    if (strings != aOther.GetStringCount(b)) return false;
    for (int s = 1; s <= strings; ++s)
      if (UpperAscii(GetStringName(b, s)) != UpperAscii(aOther.GetStringName(b, s))) return false;
  }
  return true;
}

bool TQMDataGrid::HWAssigned(int aRow) const {
  std::lock_guard g(fMutex);
  Need(ldConfig);
  return !RawCell(gridcol::BatNo, aRow).empty() && !RawCell(gridcol::StrNo, aRow).empty();
}

int TQMDataGrid::GetDCMStartRow(int aBattery, int aString) const {
  std::lock_guard g(fMutex);
  Need(ldConfig);
  const std::string bat = plat::IntToStr(aBattery), str = plat::IntToStr(aString);
  for (int r = 0; r < RawRowCount(); ++r) {
    if (RawCell(gridcol::BatNo, r) != bat || RawCell(gridcol::StrNo, r) != str) continue;
    THardwareType t = TypeOfLetter(RawCell(gridcol::TY, r));
    if (t == htDCMV || t == htDCMZ) return r;
  }
  return -1;
}

bool TQMDataGrid::OhmicAlarmsTheSame(int aBattery, int aString) const {
  std::lock_guard g(fMutex);
  Need(ldConfig);
  const std::string bat = plat::IntToStr(aBattery), str = plat::IntToStr(aString);
  bool first = true;
  double hz = 0, lz = 0;
  for (int r = 1; r < RawRowCount(); ++r) {
    if (RawCell(gridcol::BatNo, r) != bat || RawCell(gridcol::StrNo, r) != str) continue;
    if (TypeOfLetter(RawCell(gridcol::TY, r)) != htDCMZ) continue;
    double h = LimitFromCell(gridcol::HZ, RawCell(gridcol::HZ, r));
    double l = LimitFromCell(gridcol::LZ, RawCell(gridcol::LZ, r));
    if (first) {
      hz = h;
      lz = l;
      first = false;
    } else if (h != hz || l != lz) {
      return false;
    }
  }
  return true;
}

bool TQMDataGrid::InOhmicAlarm(int aBattNo, int aStrNo, int aDataSetCount,
                               const TQMDataGrid& aConfig) const {
  std::scoped_lock g(fMutex, aConfig.fMutex);
  Need(ldAll);
  int n = std::min(aDataSetCount, FloorDiv7(RawColCount() - 29));
  for (int i = 0; i < n; ++i)
    if (TDataSet(this, i).InOhmicAlarm(aBattNo, aStrNo, aConfig)) return true;
  return false;
}

std::optional<TDataValueList> TQMDataGrid::CalculateZAverages(int aBattNo, int aStrNo,
                                                              int aCount) const {
  if (aCount <= 0)
    throw EInvalidGridOperation(
        plat::Format("Number of datapoints to average must be greater than 0 (was %d)", aCount));
  try {
    std::lock_guard g(fMutex);
    Need(ldAll);
    const std::string bat = plat::IntToStr(aBattNo), str = plat::IntToStr(aStrNo);
    TDataValueList list;
    for (int r = 1; r < RawRowCount(); ++r) {
      if (RawCell(gridcol::BatNo, r) != bat || RawCell(gridcol::StrNo, r) != str) continue;
      if (TypeOfLetter(RawCell(gridcol::TY, r)) != htDCMZ) continue;
      TDataValue v;
      v.RowIdx = r;
      list.push_back(v);
    }
    int walked = 0;
    for (int i = FloorDiv7(RawColCount() - 29) - 1; i >= 0 && walked < aCount; --i, ++walked) {
      if (TDataSet::GetEndCol(i) <= 34) break;
      const int col = 33 + 7 * i;
      for (auto& v : list) {
        std::string_view cell = RawCell(col, v.RowIdx);
        // An empty cell means "no reading": it is not a zero and stays out of the mean.
        if (cell.empty()) continue;
        double value;
        if (!plat::TryStrToFloat(cell, value)) {
          plat::OutputDebugString(plat::Format(
              "CalculateZAverages - Error: parsing floating point value in cell:[%d,%d]", col,
              v.RowIdx));
          continue;
        }
        v.Avg = (v.AvgCount * v.Avg + value) / (v.AvgCount + 1);
        ++v.AvgCount;
      }
    }
    return list;
  } catch (const std::exception& e) {
    plat::OutputDebugString(std::string("CalculateZAverages: ") + e.what());
    return std::nullopt;
  }
}

void TQMDataGrid::SetControlUnitType(int aIndex, TControlUnitTypes aHardwareType) {
  std::string_view letter;
  if (aHardwareType == htControlUnit) letter = "C";
  else if (aHardwareType == htThermalController) letter = "T";
  else throw ERangeError(plat::Format("Invalid control unit type: %d", static_cast<int>(aHardwareType)));
  std::lock_guard g(fMutex);
  Need(ldConfig);
  for (int r = 1; r < RawRowCount(); ++r) {
    int32_t cu;
    if (!plat::TryStrToInt(RawCell(gridcol::CU, r), cu) || cu != aIndex) continue;
    std::string_view ty = RawCell(gridcol::TY, r);
    THardwareType t = TypeOfLetter(ty);
    if ((t == htControlUnit || t == htThermalController) && ty != letter) {
      BeforeEdit();
      fTable->Set(GateCell(gridcol::TY, r, letter));
      MarkDirty();
    }
  }
}

bool TQMDataGrid::ValidateCell(int aRow, int aCol) {
  try {
    std::lock_guard g(fMutex);
    std::string text(TrimView(GetCells(aCol, aRow)));
    SetCells(aCol, aRow, text);
    if (text.empty()) return true;
    if (aCol == gridcol::Ver) {
      double v;
      if (!plat::TryStrToFloat(text, v)) return false;
      std::string ver = FormatVersion(v);
      SetCells(aCol, aRow, ver);
      return IsSupportedFirmwareVersion(ver);
    }
    switch (aCol) {
      case 0: case 1: case 2: case 3: case 4: case 6: case 7: case 8: case 9: case 10: case 15:
      case 16: {
        int32_t i;
        return plat::TryStrToInt(text, i);
      }
      case 20: case 21: case 22: case 23: case 24: case 25: case 26: case 27:
        // A number within the range of its limit, the alarm-limit form's and the REST API's.
        return LimitCellRefusal(aCol, text, ConfigColumnHeaders[aCol]).empty();
      default: return true;
    }
  } catch (const std::exception&) {
    return false;
  }
}

TDataSet TQMDataGrid::GetDataSet(int aDataIdx) const {
  std::lock_guard g(fMutex);
  Need(ldDates);
  if (aDataIdx < 0)
    throw ERangeError(plat::Format("TQMDataGrid.GetDataSet out of bounds: %d", aDataIdx));
  if (aDataIdx > (RawColCount() - 29) / 7.0)
    throw ERangeError(plat::Format("TQMDataGrid.GetDataSet out of bounds:%d", aDataIdx));
  return TDataSet(this, aDataIdx);
}

TCellList TQMDataGrid::GetRow(int i) const {
  std::lock_guard g(fMutex);
  Need(i > 1 ? ldAll : ldDates);
  TCellList cells;
  if (i < 0 || i >= RawRowCount()) return cells;
  cells.reserve(static_cast<size_t>(RawColCount()));
  for (int c = 0; c < RawColCount(); ++c) cells.emplace_back(RawCell(c, i));
  return cells;
}

TCellLine TQMDataGrid::GetRowLine(int i) const {
  std::lock_guard g(fMutex);
  Need(i > 1 ? ldAll : ldDates);
  TCellLine line;
  const int count = RawColCount();
  if (i < 0 || i >= RawRowCount() || count <= 0) return line;
  const TCellRow& row = fTable->Table().rows[static_cast<size_t>(i)];
  if (row.Count() > count) {
    for (int c = 0; c < count; ++c) line.Set(c, row.Cell(c));
    return line;
  }
  // No cell of a grid holds a comma: the row's text is its line.
  line.AssignPlain(row.Text());
  if (line.Count() < count) line.Set(count - 1, {});
  return line;
}

int TQMDataGrid::RowCellCount(int i) const {
  std::lock_guard g(fMutex);
  const TCellTable& t = fTable->Table();
  return i >= 0 && i < t.RowCount() ? t.rows[static_cast<size_t>(i)].Count() : 0;
}

TDataRow TQMDataGrid::GetDataRow(int i) {
  std::lock_guard g(fMutex);
  Need(i > 1 ? ldAll : ldDates);
  return TDataRow(this, i);
}

TDateTime TQMDataGrid::RawDataSetDate(int i) const { return TDataSet(this, i).DateTime(); }

TDateTime TQMDataGrid::GetEndDate() const {
  std::lock_guard g(fMutex);
  Need(ldDates);
  int n = FloorDiv7(RawColCount() - 29);
  if (n <= 0) return TDateTime();
  if (n == 1) return RawDataSetDate(0);
  for (int i = n - 2; i >= 0; --i) {
    TDateTime a = RawDataSetDate(i), b = RawDataSetDate(i + 1);
    int year = plat::DecodeDate(a).year;
    if (b == plat::EncodeDate(year, 1, 1)) return plat::EncodeDate(year + 1, 1, 1);
    if (b > a) return b;
  }
  return RawDataSetDate(0);
}

TDateTime TQMDataGrid::GetStartDate() const {
  std::lock_guard g(fMutex);
  Need(ldDates);
  if (RawColCount() < 30) return TDateTime();
  TDateTime t;
  if (!plat::TryStrToDateTime(RawCell(29, 1), t, plat::FixedFormatSettings())) return TDateTime();
  return t;
}

double TQMDataGrid::GetTimeSpan(bool aIgnoreFirst) const {
  std::lock_guard g(fMutex);
  Need(ldDates);
  int n = FloorDiv7(RawColCount() - 29);
  int s = aIgnoreFirst ? 1 : 0;
  while (s < n - 1 && RawCell(29 + 7 * s, 1).empty()) ++s;
  int e = n - 1;
  while (e > 0 && RawCell(29 + 7 * e, 1).empty()) --e;
  if (e < 0) return 0;
  std::string_view st = RawCell(29 + 7 * s, 1), et = RawCell(29 + 7 * e, 1);
  if (st.empty() || et.empty() || st == et) return 0;
  bool sDate = st.find('/') != std::string_view::npos, eDate = et.find('/') != std::string_view::npos;
  TDateTime a, b;
  if (!sDate && !eDate) {
    if (!plat::TryStrToTime(st, a) || !plat::TryStrToTime(et, b)) return 0;
    double span = b - a;
    return b < a ? span + 1 : span;
  }
  if (sDate && eDate) {
    plat::FormatSettings dmy = plat::FixedFormatSettings();
    dmy.ShortDateFormat = "d/m/y";
    if (!plat::TryStrToDate(st, a, dmy) || !plat::TryStrToDate(et, b, dmy)) return 0;
    return b - a;
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------
// TGridCellEdit

void TGridCellEdit::Set(int aCol, int aRow, std::string_view aText) {
  const std::string old = fGrid.Cells(aCol, aRow);
  if (old == aText) return;
  fGrid.SetCells(aCol, aRow, aText);
  fOld.push_back({aCol, aRow, old});
}

TGridCellEdit::~TGridCellEdit() {
  // Newest first, so that a cell set twice ends with the text it had before the first.
  for (auto it = fOld.rbegin(); it != fOld.rend(); ++it) {
    try {
      fGrid.SetCells(it->col, it->row, it->text);
    } catch (const std::exception& e) {
      LogErrorFmt("Grid cell (%d, %d) could not be set back: %s", it->col, it->row, std::string(e.what()));
    }
  }
}
