#pragma once
// The configuration grid editor: shows a copy of the configuration grid, checks it cell by cell and
// for a consistent battery/string assignment (ValidateGrid, also at start-up), and, after the
// settings password, edits it with keyboard commands (block copy, row insert and delete, typing
// into a selection), saves it through the main window, saves it under another name and exports the
// whole grid. The editor works on its own grid; the view shows that grid and hands over the
// operator's keys, clicks and cell edits. Main thread, modal.

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/files/QMDataGrid.h"
#include "platform/Dialogs.h"
#include "platform/Forms.h"
#include "platform/Menus.h"
#include "platform/StdCtrls.h"

class TlxLangLinked;

// A block of grid cells, edges included.
struct TGridRect {
  int Left = 0, Top = 0, Right = 0, Bottom = 0;
  int Width() const { return Right - Left + 1; }
  int Height() const { return Bottom - Top + 1; }
  bool operator==(const TGridRect&) const = default;
};

// Options of the grid view, as a bit set.
enum TGridOption : unsigned {
  goFixedVertLine = 1u << 0, goFixedHorzLine = 1u << 1, goVertLine = 1u << 2, goHorzLine = 1u << 3,
  goRangeSelect = 1u << 4, goDrawFocusSelected = 1u << 5, goColSizing = 1u << 6, goEditing = 1u << 7,
  goThumbTracking = 1u << 8
};

// Virtual keys the editor looks at.
namespace vk {
inline constexpr uint16_t Shift = 0x10, Control = 0x11, Menu = 0x12, Escape = 0x1B, Prior = 0x21, Down = 0x28,
                          Insert = 0x2D, Delete = 0x2E, C = 0x43, V = 0x56;
// A key that types a character and has no code of its own among these (a punctuation key: "-",
// "."), as the OEM keys are.
inline constexpr uint16_t Character = 0xDF;
}

class TFrm_readconfig : public plat::TForm {
 public:
  static constexpr int kDefaultColWidth = 40;
  static constexpr int kDefaultRowHeight = 15;
  static constexpr int kViewFrozenCols = 6;
  static constexpr int kEditFrozenCols = 5;

  explicit TFrm_readconfig(plat::TComponent* aOwner);
  ~TFrm_readconfig() override;

  // --- the grid and its view state
  TQMDataGrid& configgrid() { return *fGrid; }
  unsigned Options = goFixedVertLine | goFixedHorzLine | goVertLine | goHorzLine | goRangeSelect |
                     goDrawFocusSelected | goColSizing | goThumbTracking;
  // The header row stays fixed: it is never edited, pasted into or deleted.
  int FixedRows = 1;
  int FixedCols = 0;
  // The focused cell and the selection (which holds it).
  int Col = 0, Row = 1;
  TGridRect Selection{0, 1, 0, 1};
  bool PopupAttached = false;
  // The focused cell becomes (aCol, aRow) and the selection that cell; onSelectCell first.
  void SelectCell(int aCol, int aRow);
  // A range selected with the mouse or shifted arrows, aCol/aRow being the focused corner.
  void SelectRange(const TGridRect& aRange, int aCol, int aRow);

  plat::TListBox* Lstb_system_summary;
  plat::TLabel *lblCopying, *lblShiftInsert;
  plat::TMainMenu* MainMenu1;
  plat::TMenuItem *File1, *Save_config, *Save_config_as, *Save_config_and_data, *Exit3, *Edit1, *EditConfigdata1;
  plat::TPopupMenu* PopupMenu1;
  plat::TMenuItem *pmToggleHeaders, *pmSelectCol;
  TlxLangLinked* lxLang1;

  // The grid, its frozen columns, options or selection changed outside the view's own input (menu
  // commands, unlocking, showing): the view shows them again.
  std::function<void()> OnViewChanged;
  // The form is being freed, its grid first: a view stops reading it from here on (its window may
  // still resize or repaint on the way out).
  std::function<void()> OnViewFormFreed;
  // Ends an edit open in a cell, its text taken (set by the view): what is saved or checked is what
  // the operator typed, also when no key ended the edit.
  std::function<void()> OnEndCellEdit;

  // Called after "Save configuration" with the editor's grid (the main window copies it into the
  // controller's grid, writes the file and refreshes its display).
  std::function<void(TQMDataGrid& aGrid)> OnAfterEditConfig;

  bool Initialised() const { return fInitialized; }
  bool Can_Edit() const { return FCan_edit; }
  void SetCan_Edit(bool aValue);
  bool BlockCopying() const { return fBlockCopying; }
  bool ConfigChanged() const { return fConfigChanged; }
  bool ConfigSaved() const { return fConfigSaved; }
  const TGridRect& BlockSource() const { return fBlockSourceSelection; }
  const TGridRect& BlockDest() const { return fBlockDestSelection; }

  // Checks aGrid, lets the operator correct it here, writes the result back; the summary lines go
  // to Lstb_system_summary.
  bool ValidateGrid(TQMDataGrid& aGrid);
  // The first cell that fails the grid's cell check, as (row, col); false when every cell passes.
  bool FindInvalidCell(int& aRow, int& aCol);
  // Every cell that fails the grid's cell check, as (row, col), row by row.
  std::vector<std::pair<int, int>> InvalidCells();
  // Why a failing cell fails, for the log and the console: a limit cell as the gate of the grid says
  // it ("HV of row 5 1E300 is out of range: it cannot be higher than 9999."), any other with its
  // text ("Ver of row 3 \"9.9\" is not valid.").
  std::string CellRefusal(int aRow, int aCol);
  // The start of the box that asks whether to correct the failing cells: each of the first ten
  // (InvalidCellText), then how many more.
  std::string InvalidCellsText(const std::vector<std::pair<int, int>>& aCells);
  int EditAt(int aRow, int aCol);
  // The failing cell (aRow, aCol) shown to the operator: selected, outside the frozen columns, and
  // named with its column and row in the summary list.
  void ShowInvalidCell(int aRow, int aCol);
  // Saves through OnAfterEditConfig; false when the save did not happen: the operator went back to
  // a failing cell, a limit cell is no limit (its range said), or the save failed (said with the
  // file and the reason). A save that did not happen changes nothing outside the editor.
  bool SaveConfiguration();
  void ApplyPortToAllRows();
  // The battery names into the grid's rows; the names the model's batteries take once the save
  // is done (none before the model is built).
  std::vector<std::pair<int, std::string>> ApplyBatteryNames();
  // What is wrong with a failing cell, as the summary and a refused save say it: a limit cell's
  // range ("Column HV, row 4: 1e300 is out of range: it cannot be higher than 9999."), else that
  // the value is not valid.
  std::string InvalidCellText(int aRow, int aCol);
  void BeginBlockCopy();
  void PasteBlock();
  int get_strings_per_batt(int aBattery);
  void SaveAndShowConfirmation(const std::string& aFilename);

  // A cell edited in place: row 0 and a text the grid refuses are not taken (a message for the
  // latter); false when the cell keeps its text.
  bool SetCellText(int aCol, int aRow, const std::string& aText);

  // Handlers.
  void FormCreate(plat::TObject* Sender);
  void FormShow(plat::TObject* Sender);
  void FormClose(plat::TObject* Sender, plat::TCloseAction& Action);
  void FormCloseQuery(plat::TObject* Sender, bool& CanClose);
  void FormResize(plat::TObject* Sender);
  void Edit1Click(plat::TObject* Sender);
  void EditConfigdata1Click(plat::TObject* Sender);
  void Save_configClick(plat::TObject* Sender);
  void Save_config_asClick(plat::TObject* Sender);
  void Save_config_and_dataClick(plat::TObject* Sender);
  void Exit3Click(plat::TObject* Sender);
  void pmToggleHeadersClick(plat::TObject* Sender);
  void pmSelectColClick(plat::TObject* Sender);
  void onKeyDownConfigGrid(plat::TObject* Sender, uint16_t& Key, plat::TShiftState Shift);
  void onKeyUpConfigGrid(plat::TObject* Sender, uint16_t& Key, plat::TShiftState Shift);
  void onKeyPressConfigGrid(plat::TObject* Sender, char32_t& Key);
  void onSelectCell(plat::TObject* Sender, int ACol, int ARow, bool& CanSelect);
  void onClickConfigGrid(plat::TObject* Sender);
  void configgridMouseDown(plat::TObject* Sender, plat::TMouseButton Button, plat::TShiftState Shift, int X, int Y);

  // Ends the program after the operator chose to quit (the main window's normal close); unset,
  // the application is only marked as terminating.
  static std::function<void()> TerminateApplication;

 private:
  std::string Text(const char* aKey) const;
  int Ask(const std::string& aText, plat::TMsgDlgType aType, unsigned aButtons);
  bool CellsValid();
  // The first limit cell that is no limit, shown and said; false when there is none.
  bool LimitCellsRefused();
  // The question before a save with a failing cell: true when the operator saves anyway (No);
  // otherwise the first failing cell is shown.
  bool SaveDespiteInvalidCell();
  void EndCellEdit();
  // The summary's line naming a failing cell goes (the cell was corrected or another is named).
  void ForgetInvalidCell();
  void EnterEditMode();
  void CopyBlock(const TGridRect& aSource, const TGridRect& aDest);
  void DeleteSelectedRows();
  void InsertRowCopy();
  void WriteExport(const std::string& aFilename);

  std::unique_ptr<TQMDataGrid> fGrid;
  TQMDataGrid* fSourceGrid = nullptr;  // what a show copies: the grid being validated, else the controller's
  bool fCorrecting = false;
  bool fPasswordRefused = false;
  bool fQuit = false;  // the operator chose to quit the program on closing
  bool fInitialized = false;
  bool FCan_edit = false;
  bool fBlockCopying = false;
  TGridRect fBlockSourceSelection, fBlockDestSelection;
  bool fConfigChanged = false;
  bool fConfigSaved = false;
  int fLastCellRow = -1, fLastCellCol = -1;
  std::string fLastCellText;
  std::string fInvalidCellLine;  // the summary's line naming the failing cell, empty when none
};
QM_DECLARE_TYPEINFO(TFrm_readconfig);
