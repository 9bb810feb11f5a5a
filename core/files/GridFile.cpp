// Reading and writing grid files (see GridFile.h for the format), and the grid's side of it:
// loading on demand at the level an access needs, completing a partly loaded grid before an edit
// or a write, the date repair of day files, and writes that leave the grid dirty when they fail.
// The grid's operations here take its lock; a file is read before the lock is taken where the grid
// may stay usable meanwhile, and the bytes of a write are made under it and written after it.

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/Log.h"
#include "core/files/ConfigFiles.h"
#include "core/files/GridFile.h"
#include "core/files/GridText.h"
#include "platform/CodePage.h"
#include "platform/Files.h"
#include "platform/Format.h"

namespace fs = std::filesystem;

namespace gridimpl {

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

TCellTable ReadGridFile(const std::string& name, bool rotate, bool utf8, TQMLoadedData level, bool& bom,
                        int rowColumns) {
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

}  // namespace gridimpl

// ---------------------------------------------------------------------------------------------
// The grid's loading, repair and writing

void TQMDataGrid::Need(TQMLoadedData aLevel) const {
  if (fFilename.empty() || !fLoadOnDemand || gridimpl::Satisfies(fLoadedData, aLevel)) return;
  TGatedTable table = GateTable(gridimpl::ReadGridFile(fFilename, fFileAssociation.dataInRows, fSaveInUTF8, aLevel, fWriteBom),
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
  gridimpl::CheckIndex(aColCount, aRowCount);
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
    gridimpl::RepairDateCells(
        gridimpl::FloorDiv7(fTable->ColCount() - 29), [&](int col) { return fTable->Cell(col, 1); },
        [&](int col, const std::string& text) { fTable->Set(GateCell(col, 1, text)); });
  } catch (const std::exception& e) {
    LogFmt("Error repairing dates in file %s: %s", fFilename, std::string(e.what()));
  }
}

void TQMDataGrid::LoadFromFile(const std::string& aFilename, bool aRotate, bool aUTF8,
                               TQMLoadedData aLoadData, int aRowColumns) {
  // Read without holding the lock: the grid stays usable, and unchanged when the file fails.
  bool bom = false;
  TCellTable table = gridimpl::ReadGridFile(aFilename, aRotate, aUTF8, aLoadData, bom, aRowColumns);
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

void TQMDataGrid::WriteToFile(const std::string& aFilename, TQMGridOptionSet aOptions) {
  std::string data;
  uint64_t editCount;
  {
    std::lock_guard g(fMutex);
    // A grid that holds only part of its file (or only its size) and may load the rest is
    // completed first, so that writing it back cannot cut the file short or blank it.
    if (fLoadedData != ldNone || fSizeOnly) Need(ldAll);
    bool bom = fWriteBom && !aOptions.Contains(goAppend);
    data = gridimpl::EncodeTable(fTable->Table(), aOptions, fSaveInUTF8, bom, aFilename);
    editCount = fEditCount;
  }
  gridimpl::WriteGridData(aFilename, data, aOptions);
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
  gridimpl::WriteGridData(aFilename, gridimpl::EncodeTable(gated.Table(), {}, fSaveInUTF8, bom, aFilename), {});
  fTable->Replace(std::move(gated));
  fDirty = false;
  ++fEditCount;
}
