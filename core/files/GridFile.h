#pragma once
// Reading and writing the grid's files, for the grid's own sources (internal: no other source
// includes it). The format: one line per row (per column for the files that keep their data in
// rows), cells separated by commas, CR LF written and CR LF, LF or CR read, ANSI or UTF-8 (a UTF-8
// byte-order mark decides), the header "PC" first. A file is read at a level (TQMLoadedData: the
// dates, the configuration columns, both, or all), cutting off the cells the level does not keep
// before decoding them; it is written whole and atomically, or appended with the appended part
// taken back on failure. Day files get their year-change date repaired as they are read.
//
// These functions touch no grid: the grid calls them under its lock (a write outside it) and
// swaps in what they read.

#include <string>

#include "core/files/GridCells.h"
#include "platform/DateTime.h"

namespace gridimpl {

// Whether cells loaded at level `have` hold what level `need` asks for.
bool Satisfies(TQMLoadedData have, TQMLoadedData need);

// Reads a grid file into a new table. Every file of the format begins with its header ("PC" is the
// first column name, and the first line of a rotated file too); anything else is refused. A
// byte-order mark makes the file UTF-8 whatever `utf8` says; `bom` tells whether there was one.
TCellTable ReadGridFile(const std::string& name, bool rotate, bool utf8, TQMLoadedData level, bool& bom,
                        int rowColumns = 0);

// The bytes of a table as a grid file: one line per row (per column when rotated), CR LF, in the
// grid's encoding. An ANSI grid whose cells ANSI cannot hold is written in UTF-8 with a byte-order
// mark (aBom becomes true), unless it is appended, which fails.
std::string EncodeTable(const TCellTable& t, TQMGridOptionSet aOptions, bool aUTF8, bool& aBom,
                        const std::string& aFilename);

// The bytes into the file: replaced atomically, or appended (the appended part taken back on
// failure). EGridFileError names the file and the reason.
void WriteGridData(const std::string& aFilename, const std::string& aData, TQMGridOptionSet aOptions);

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

}  // namespace gridimpl
