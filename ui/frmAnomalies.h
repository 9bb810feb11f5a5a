#pragma once
// The review of the cells whose mean ohmic value lies far from their string's before the autoset
// sets limits from them: the operator aborts, or accepts the risk under his name (logged); the list
// can be saved as a checklist on the desktop. Main thread.

#include <array>
#include <string>
#include <vector>

#include "core/files/QMDataGrid.h"
#include "platform/ExtCtrls.h"
#include "platform/Forms.h"
#include "platform/StdCtrls.h"

class TlxLangLinked;

class TFrmAnomalies : public plat::TForm {
 public:
  static constexpr int kClientWidth = 562;
  static constexpr int kClientHeight = 361;
  using TGridRow = std::array<std::string, 4>;

  explicit TFrmAnomalies(plat::TComponent* aOwner);

  plat::TImage* Image1;
  plat::TLabel *lblNotice1, *lblNotice2, *lblName;
  // The string grid sgJars: its bounds, column widths and cells (row 0 the fixed header).
  plat::TPanel* sgJars;
  std::vector<int> ColWidths;
  std::vector<TGridRow> Rows;
  plat::TEdit* edtName;
  plat::TButton *btnContinue, *btnAbort, *btnSave;
  TlxLangLinked* lxLang;

  // Fills the grid from the flagged entries and shows the dialog: mrOk after Continue, mrAbort
  // after Abort.
  int ShowModal(const std::vector<TDataValueList>& aLists, TQMDataGrid& aDataGrid);
  // Only the rows, as ShowModal fills them.
  void Fill(const std::vector<TDataValueList>& aLists, TQMDataGrid& aDataGrid);

  void FormCreate(plat::TObject* Sender);
  void FormResize(plat::TObject* Sender);
  void btnContinueClick(plat::TObject* Sender);
  void btnAbortClick(plat::TObject* Sender);
  // Writes the checklist; the path written (EInOutError-like std::runtime_error on failure).
  void btnSaveClick(plat::TObject* Sender);
  std::string SaveChecklist();

 private:
  std::string Text(const char* aKey) const;
  TQMDataGrid* fDataGrid = nullptr;
};
QM_DECLARE_TYPEINFO(TFrmAnomalies);

// The user's desktop folder: XDG_DESKTOP_DIR of user-dirs.dirs ($HOME expanded), else ~/Desktop.
std::string DesktopFolder();
