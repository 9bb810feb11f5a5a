// The file types of the grid's files and the names of its columns: the header texts of row 0 and
// the six data-file extensions with their types, looked up by a file name's extension in lower
// case. Constant tables and plain functions, safe on any thread.

#include <array>
#include <string>
#include <string_view>

#include "core/files/GridTypes.h"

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

namespace gridimpl {

std::string LowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The name's extension (".his"), or empty.
std::string ExtensionOf(std::string_view name) {
  size_t slash = name.find_last_of("/\\");
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  return std::string(name.substr(dot));
}

}  // namespace gridimpl

TFileAssociation GetFileAssociation(std::string_view aFilename) {
  std::string ext = gridimpl::LowerAscii(gridimpl::ExtensionOf(aFilename));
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
