#pragma once
// What the hardware search tests share: the configuration rows and tree files a search should
// write, written out as the files hold them, and a form with scripted dialogs and the language
// module.

#include <memory>
#include <string>
#include <vector>

#include "core/base/dmLanguage.h"
#include "link/Sys_Setup.h"
#include "platform/Dialogs.h"

namespace hwscan {

// Columns 20 to 28 of every row the search writes.
inline const std::string kLimits = ",0.00,0.00,0.000,0.000,0,0,0,0,";

inline const std::string kHeader =
    "PC,PT,CU,DCM,CH,TY,CT,TP,VF,VT,ZI,HY,Battlbl,Strlbl,Celllbl,Bat No,Str No,Blk Fr,Blk To,Ver,HV,LV,HZ,LZ,"
    "HT,LT,HC,LC,SP1";

// Columns 0 to 19 as the file holds them, with the limits after them.
inline std::string RowText(const std::string& aFirst20) { return aFirst20 + kLimits; }

// The rows of the grid (header included), one text per row.
inline std::vector<std::string> GridRows(const TQMDataGrid& aGrid) {
  std::vector<std::string> rows;
  for (int r = 0; r < aGrid.RowCount(); ++r) {
    std::string line;
    for (int c = 0; c < aGrid.ColCount(); ++c) line += (c ? "," : "") + aGrid.Cells(c, r);
    rows.push_back(line);
  }
  return rows;
}

// The bytes of a tree file: each line as given (TAB indentation included) and CR LF.
inline std::string TreeFile(const std::vector<std::string>& aLines) {
  std::string out;
  for (const auto& l : aLines) out += l + "\r\n";
  return out;
}

// Scripted dialogs and the language module (English until a test switches) for one test.
class Environment {
 public:
  Environment() {
    plat::SetDialogs(&dialogs);
    TdmLang::CreateInstance();
  }
  ~Environment() {
    TdmLang::DestroyInstance();
    plat::SetDialogs(nullptr);
  }
  Environment(const Environment&) = delete;
  Environment& operator=(const Environment&) = delete;

  plat::ScriptedDialogs dialogs;
};

// The form as the main window opens it, shown and past its port check.
inline std::unique_ptr<THW_Scan_Form> OpenForm(const std::filesystem::path& aWorkingDirectory,
                                               TTimeoutsConfig* aTimeouts) {
  auto form = std::make_unique<THW_Scan_Form>(aWorkingDirectory, false, aTimeouts, false);
  form->FormShow();
  form->PortCheckTimerTimer();
  return form;
}

}  // namespace hwscan
