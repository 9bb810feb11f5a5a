#pragma once
// The small readings of cell texts that the grid's own sources share (QMDataGrid.cpp and the
// Grid*.cpp beside it): ASCII case and trimming, a row's type letter, data-set counts, index
// checks, and a limit cell read as a number. Internal to the grid: no other source includes it.
//
// They live in namespace gridimpl and the grid's sources call them by that name, so that a source
// compiled in one unity batch with theirs never meets a helper of the same name.

#include <string>
#include <string_view>

#include "core/base/QMTypes.h"
#include "core/files/GridTypes.h"
#include "platform/Format.h"

namespace gridimpl {

inline std::string UpperAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Removes blanks and control characters at both ends.
inline std::string_view TrimView(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
  return s.substr(b, e - b);
}

// The row type of a "TY" cell: its first letter.
inline THardwareType TypeOfLetter(std::string_view cell) {
  if (cell.empty()) return htUnknown;
  switch (cell[0]) {
    case 'C': return htControlUnit;
    case 'T': return htThermalController;
    case 'V': return htDCMV;
    case 'Z': return htDCMZ;
    default: return htUnknown;
  }
}

inline int FloorDiv7(int n) { return n >= 0 ? n / 7 : -((-n + 6) / 7); }

inline void CheckIndex(int col, int row) {
  if (col < 0 || row < 0)
    throw ERangeError(plat::Format("Grid index out of range (column %d, row %d)", col, row));
}

// A limit cell of any grid (a data file's too) as the gate reads it; a text that is no limit is
// "not set" here, since only the model's reading, which refuses it, decides an alarm.
double LimitFromCell(int col, std::string_view cell);
// An ohmic value above a set high limit or below a set low one; an empty cell is no reading.
bool OhmicValueInAlarm(std::string_view resCell, double hz, double lz);

}  // namespace gridimpl
