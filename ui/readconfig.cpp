/*
 * Lets the operator view, edit, check and save the battery configuration on a private copy of the
 * grid, fGrid. FormShow fills that copy from the controller, a password and a written backup
 * unlock it, and SaveConfiguration checks the cells before it hands the copy to OnAfterEditConfig.
 * At start-up ValidateGrid takes its caller's grid instead, repeats a modal correction through
 * EditAt until the cells pass or the operator gives up, and then copies the result back. Col, Row,
 * Selection, FixedCols and the Options flags are the state that the key, mouse, block and save
 * handlers share.
 */
#include "ui/readconfig.h"

#include <algorithm>
#include <cstdio>
#include <cmath>
#include <stdexcept>
#include <utility>
#include <vector>

#include "control/QMControl_type.h"
#include "core/base/Log.h"
#include "core/base/QMConfig.h"
#include "core/model/AlarmSettings.h"
#include "core/model/Battery_type.h"
#include "core/model/ModelLock.h"
#include "core/model/uQMSystem.h"
#include "lib/localisation/lxLngLnk.h"
#include "platform/CodePage.h"
#include "platform/Debug.h"
#include "platform/Files.h"
#include "platform/Format.h"
#include "platform/Messages.h"
#include "platform/typeinfo/Describe.h"
#include "ui/FormLanguage.h"
#include "ui/SettingsPasswordHook.h"

BOOST_DESCRIBE_STRUCT(TFrm_readconfig, (plat::TForm), ())
QM_TYPEINFO_CLASS(TFrm_readconfig, "readconfig")

std::function<void()> TFrm_readconfig::TerminateApplication;

namespace {

template <class T>
T* Make(plat::TForm* aForm, int aLeft, int aTop, int aWidth, int aHeight) {
  // The form is both owner and parent. Nothing in these handlers deletes what is made here, so the
  // returned pointer is for use, not for keeping alive.
  auto* c = new T(aForm);
  c->SetParent(aForm);
  c->SetBounds(aLeft, aTop, aWidth, aHeight);
  return c;
}

plat::TMenuItem* Item(plat::TComponent* aOwner, plat::TMenuItem* aParent, const char* aName, const char* aCaption) {
  auto* i = new plat::TMenuItem(aOwner);
  i->SetName(aName);
  i->Caption = aCaption;
  aParent->Add(i);
  return i;
}

void Beep() { plat::MessageBeep(plat::MB_ICONEXCLAMATION); }

}  // namespace

// Builds the controls and menus in code, then the language object, then the handlers. DoCreate
// stays last, so that whatever it sets off finds the controls, the texts and the handlers in
// place.
TFrm_readconfig::TFrm_readconfig(plat::TComponent* aOwner)
    : plat::TForm(aOwner), fGrid(std::make_unique<TQMDataGrid>()) {
  SetName("Frm_readconfig");
  SetCaption(" Quellmark battery system configuration settings");
  FormStyle = plat::fsStayOnTop;
  Position = plat::poScreenCenter;
  SetBounds(0, 0, 900, 560);

  Lstb_system_summary = Make<plat::TListBox>(this, 8, 440, 400, 80);

  Lstb_system_summary->SetName("Lstb_system_summary");
  lblCopying = Make<plat::TLabel>(this, 420, 440, 400, 13);
  lblCopying->SetName("lblCopying");
  lblShiftInsert = Make<plat::TLabel>(this, 420, 460, 400, 13);
  lblShiftInsert->SetName("lblShiftInsert");
  lblShiftInsert->SetCaption("<Ctrl>-Insert to copy");

  MainMenu1 = new plat::TMainMenu(this);
  MainMenu1->SetName("MainMenu1");
  File1 = Item(this, MainMenu1->Items(), "File1", "File");
  Save_config = Item(this, File1, "Save_config", "Save configuration");
  Save_config->Enabled = false;
  Save_config_as = Item(this, File1, "Save_config_as", "Save configuration as");
  Save_config_as->Enabled = false;
  Save_config_and_data = Item(this, File1, "Save_config_and_data", "Save data as");
  Exit3 = Item(this, File1, "Exit3", "Exit");
  Edit1 = Item(this, MainMenu1->Items(), "Edit1", "Edit");
  EditConfigdata1 = Item(this, Edit1, "EditConfigdata1", "Edit Config data");
  PopupMenu1 = new plat::TPopupMenu(this);
  PopupMenu1->SetName("PopupMenu1");
  pmToggleHeaders = Item(this, PopupMenu1->Items(), "pmToggleHeaders", "Toggle headers");
  pmSelectCol = Item(this, PopupMenu1->Items(), "pmSelectCol", "Select entire column");

  // Text() reads through lxLang1, so no text may be asked for before this line has run.
  lxLang1 = CreateFormLanguage(*this);

  Save_config->OnClick = [this](plat::TObject* s) { Save_configClick(s); };
  Save_config_as->OnClick = [this](plat::TObject* s) { Save_config_asClick(s); };
  Save_config_and_data->OnClick = [this](plat::TObject* s) { Save_config_and_dataClick(s); };
  Exit3->OnClick = [this](plat::TObject* s) { Exit3Click(s); };
  Edit1->OnClick = [this](plat::TObject* s) { Edit1Click(s); };
  EditConfigdata1->OnClick = [this](plat::TObject* s) { EditConfigdata1Click(s); };
  pmToggleHeaders->OnClick = [this](plat::TObject* s) { pmToggleHeadersClick(s); };
  pmSelectCol->OnClick = [this](plat::TObject* s) { pmSelectColClick(s); };
  OnCreate = [this](plat::TObject* s) { FormCreate(s); };
  OnShow = [this](plat::TObject* s) { FormShow(s); };
  OnClose = [this](plat::TObject* s, plat::TCloseAction& a) { FormClose(s, a); };
  OnCloseQuery = [this](plat::TObject* s, bool& c) { FormCloseQuery(s, c); };
  OnResize = [this](plat::TObject* s) { FormResize(s); };
  DoCreate();
}

TFrm_readconfig::~TFrm_readconfig() {
  // Runs in the destructor's body, while the form's members still exist, so the hook's owner can
  // let go of the form before they are destroyed.
  if (OnViewFormFreed) OnViewFormFreed();
}

std::string TFrm_readconfig::Text(const char* aKey) const { return lxLang1->GetTextOrDefault(aKey); }

int TFrm_readconfig::Ask(const std::string& aText, plat::TMsgDlgType aType, unsigned aButtons) {
  return plat::Dialogs().MessageDlg(aText, aType, aButtons);
}

// Sets the flag and the menu's check mark and nothing more. Whether a cell takes text depends on
// goEditing in Options, which SetCellText and the key handlers test, so a caller has to set both.
void TFrm_readconfig::SetCan_Edit(bool aValue) {
  FCan_edit = aValue;
  EditConfigdata1->Checked = aValue;
}

void TFrm_readconfig::FormCreate(plat::TObject*) {}

void TFrm_readconfig::FormResize(plat::TObject*) { lblCopying->SetTop(Lstb_system_summary->Top()); }

// ---------------------------------------------------------------------------------------------
// Selection

void TFrm_readconfig::SelectCell(int aCol, int aRow) {
  // The inner max keeps the upper bound at 0 for a grid without columns or rows; std::clamp must
  // not be given an upper bound below the lower one.
  aCol = std::clamp(aCol, 0, std::max(0, fGrid->ColCount() - 1));
  aRow = std::clamp(aRow, 0, std::max(0, fGrid->RowCount() - 1));
  bool can = true;
  onSelectCell(this, aCol, aRow, can);
  if (!can) return;
  Col = aCol, Row = aRow;
  // While a block is being placed, the selection is the whole destination block that onSelectCell
  // has just worked out, not the single cell.
  if (fBlockCopying) Selection = fBlockDestSelection;
  else Selection = {aCol, aRow, aCol, aRow};
}

// Takes a range selected in the view. During a block copy the range is dropped, since the block's
// size is fixed and the current cell alone decides where it goes. Otherwise the values are used as
// given, without SelectCell's clamping, so the caller must pass cells that exist.
void TFrm_readconfig::SelectRange(const TGridRect& aRange, int aCol, int aRow) {
  if (fBlockCopying) {
    SelectCell(aCol, aRow);
    return;
  }
  Col = aCol, Row = aRow;
  Selection = aRange;
  fLastCellText = fGrid->Cells(aCol, aRow);
}

void TFrm_readconfig::onSelectCell(plat::TObject*, int ACol, int ARow, bool&) {
  if (!fBlockCopying) {
    // Remembers the text before typing starts; onKeyUpConfigGrid compares against it to see
    // whether the cell was changed.
    fLastCellText = fGrid->Cells(ACol, ARow);
    return;
  }
  // A block of the source's size whose bottom-right corner is the new cell, inside the grid's
  // movable part.
  const int w = fBlockSourceSelection.Width(), h = fBlockSourceSelection.Height();
  TGridRect d;
  // A source 2 wide and 3 high with the new cell at column 5, row 4 gives columns 4 to 5 and rows
  // 2 to 4. Near the top left the fixed columns and rows win: with one of each, the cell at column
  // 1, row 1 gives columns 1 to 2 and rows 1 to 3.
  d.Left = std::max(ACol - w + 1, FixedCols);
  d.Top = std::max(ARow - h + 1, FixedRows);
  d.Right = d.Left + w - 1;
  d.Bottom = d.Top + h - 1;
  // Reached when the left edge was raised to FixedCols and the block is wider than what remains. A
  // block 10 wide in a 10-column grid with 2 fixed columns starts as 2 to 11 and is moved back to
  // 0 to 9, so it keeps its size and covers the frozen columns too. Rows are treated alike below.
  if (d.Right > fGrid->ColCount() - 1) {
    d.Left -= d.Right - (fGrid->ColCount() - 1);
    d.Right = fGrid->ColCount() - 1;
  }
  if (d.Bottom > fGrid->RowCount() - 1) {
    d.Top -= d.Bottom - (fGrid->RowCount() - 1);
    d.Bottom = fGrid->RowCount() - 1;
  }
  fBlockDestSelection = d;
  Selection = d;
}

void TFrm_readconfig::onClickConfigGrid(plat::TObject*) {
  if (fBlockCopying) Selection = fBlockDestSelection;
}

void TFrm_readconfig::configgridMouseDown(plat::TObject*, plat::TMouseButton, plat::TShiftState Shift, int, int) {
  // The listed modifier and button bits must be exactly Ctrl, Alt and the left button. An added
  // Shift, a second button or a double click makes the comparison fail; bits outside the mask are
  // ignored.
  if ((Shift & (plat::ssShift | plat::ssAlt | plat::ssCtrl | plat::ssLeft | plat::ssRight | plat::ssMiddle |
                plat::ssDouble)) == (plat::ssCtrl | plat::ssAlt | plat::ssLeft))
    pmToggleHeadersClick(this);
}

void TFrm_readconfig::pmToggleHeadersClick(plat::TObject*) {
  // Switches between one fixed column and the viewing layout. A count of 0, as ShowInvalidCell may
  // leave it, also goes to kViewFrozenCols.
  FixedCols = FixedCols > 1 ? 1 : kViewFrozenCols;
  if (OnViewChanged) OnViewChanged();
}

void TFrm_readconfig::pmSelectColClick(plat::TObject*) {
  if (Col < FixedCols) return;
  // The header row stays out of the selection. With no data rows the max still gives row 1, so the
  // range is never upside down.
  Selection = {Col, 1, Col, std::max(1, fGrid->RowCount() - 1)};
  if (OnViewChanged) OnViewChanged();
}

// ---------------------------------------------------------------------------------------------
// Show, unlock, close

void TFrm_readconfig::FormShow(plat::TObject*) {
  // Resets the form for a new showing, as FormClose hides it and its old state would otherwise
  // come back. The flags are cleared before the correction path leaves, so a correction also
  // starts with nothing changed, nothing saved and no block copy under way.
  TQMControl* control = QMControl();
  EditConfigdata1->Enabled = !(control && control->Scanning());
  fConfigChanged = fConfigSaved = fBlockCopying = false;
  if (fCorrecting) return;  // the correction path keeps the grid, edit mode and selection it prepared
  // The form works on its own copy, so edits reach the controller's grid through a save and
  // closing without one drops them: the next normal showing copies over them.
  if (control) control->Grid().CopyTo(*fGrid);
  Options &= ~(goEditing | goColSizing | goDrawFocusSelected);
  lblShiftInsert->SetVisible(false);
  FixedCols = kViewFrozenCols;
  SetCan_Edit(false);
  Lstb_system_summary->SetFocus();
  if (OnViewChanged) OnViewChanged();
}

void TFrm_readconfig::Edit1Click(plat::TObject*) {
  TQMControl* control = QMControl();
  // Asked again whenever the Edit menu is clicked, because scanning may have started or stopped
  // since the form was shown.
  EditConfigdata1->Enabled = !(control && control->Scanning());
}

// The part of unlocking that EditConfigdata1Click and EditAt share. Each of them sets goEditing
// itself, along with its own choice of fixed columns.
void TFrm_readconfig::EnterEditMode() {
  SetCan_Edit(true);
  Save_config->Enabled = true;
  Save_config_as->Enabled = true;
}

void TFrm_readconfig::EditConfigdata1Click(plat::TObject*) {
  if (FCan_edit) return;
  TQMControl* control = QMControl();
  // While another file waits as the default for the restart, nothing edited here could be saved:
  // the editor says so before the password and before its backup, which would go over the one
  // Load configuration made of the file it replaced.
  if (const std::string why = control ? control->RunningGridRefusal() : std::string(); !why.empty()) {
    LogFmt("The configuration was not opened for editing: %s", why);
    Ask(control->RunningGridRefusal(true), plat::TMsgDlgType::mtWarning, plat::mbOK);
    return;
  }
  const bool valid = CheckSettingsPassword(Text("IDS_222001"));
  PopupAttached = true;
  if (!valid) return;
  const std::string folder = control ? control->working_directory() : plat::ProgramFolder().string();
  const std::string backup = folder + "/batconfig.bak";
  // Editing starts with the backup written: a folder that refuses it (read-only, full) is said,
  // naming the file and the reason, and the editor stays as it was.
  try {
    // fGrid still holds what FormShow copied, since goEditing is not set yet; the backup is
    // therefore the state before the first edit.
    fGrid->WriteToFile(backup);
  } catch (const std::exception& e) {
    LogFmt("The configuration was not opened for editing: %s", std::string(e.what()));
    Ask(Text("errBackupNotWritten") + "\r\r" + e.what(), plat::TMsgDlgType::mtError, plat::mbOK);
    return;
  }
  Log("User editing configuration file.");
  EnterEditMode();
  Ask(plat::Format(Text("IDS_222017"), backup), plat::TMsgDlgType::mtInformation, plat::mbOK);
  Options |= goEditing;
  lblShiftInsert->SetVisible(true);
  FixedCols = kEditFrozenCols;
  if (OnViewChanged) OnViewChanged();
}

void TFrm_readconfig::FormClose(plat::TObject*, plat::TCloseAction& Action) {
  Save_config->Enabled = false;
  Save_config_as->Enabled = false;
  Action = plat::caHide;
}

void TFrm_readconfig::Exit3Click(plat::TObject*) { Close(); }

// Asks up to three questions in a fixed order: about invalid cells, about unsaved changes, and
// about ending the program after a save. Each can keep the form open by clearing CanClose, and the
// return beside it skips the questions that follow.
void TFrm_readconfig::FormCloseQuery(plat::TObject*, bool& CanClose) {
  CanClose = true;
  // Must come first: text still in an open cell editor has to be in the grid before the cells are
  // checked and fConfigChanged is read.
  EndCellEdit();
  if (!CellsValid()) {
    if (Ask(Text("IDS_222018") + "\r" + Text("IDS_222045"), plat::TMsgDlgType::mtError, plat::mbYesNo) ==
        plat::mrYes) {
      CanClose = false;
      return;
    }
    // The operator leaves with invalid cells in place, so a modal caller gets mrCancel. The form
    // is not closed yet, as the questions below still follow.
    SetModalResult(plat::mrCancel);
  }
  if (fConfigChanged) {
    const int answer =
        Ask(Text("IDS_222046") + "\r" + Text("IDS_222047"), plat::TMsgDlgType::mtWarning, plat::mbYesNoCancel);
    if (answer == plat::mrCancel) {
      CanClose = false;
      return;
    }
    // A save that did not happen (refused, or the file could not be written) keeps the editor
    // open with the changes.
    if (answer == plat::mrYes && !SaveConfiguration()) {
      CanClose = false;
      return;
    }
  }
  // Not an alternative to the block above: a save made there sets fConfigSaved, so the same
  // closing goes on to this question.
  if (fConfigSaved) {
    const int answer =
        Ask(Text("IDS_222048") + "\r" + Text("IDS_222049"), plat::TMsgDlgType::mtWarning, plat::mbYesNoCancel);
    if (answer == plat::mrCancel) {
      CanClose = false;
      return;
    }
    if (answer == plat::mrYes && !plat::ApplicationTerminating()) {
      // ValidateGrid reads fQuit after its modal editor returns and then stops asking about cells.
      // The termination hook is used when one is set, otherwise the platform's own flag.
      fQuit = true;
      if (TerminateApplication) TerminateApplication();
      else plat::SetApplicationTerminating(true);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Cells

bool TFrm_readconfig::FindInvalidCell(int& aRow, int& aCol) {
  // Goes row by row from row 1, past the header, and over the configuration columns alone; the
  // data columns after kConfigColCount are not checked. aRow and aCol are written just when a cell
  // fails, so a caller must not read them after false.
  for (int r = 1; r < fGrid->RowCount(); ++r)
    for (int c = 0; c < kConfigColCount; ++c)
      if (!fGrid->ValidateCell(r, c)) {
        aRow = r, aCol = c;
        return true;
      }
  return false;
}

// Walks in the same order as FindInvalidCell, so the first entry is the cell that method would
// report.
std::vector<std::pair<int, int>> TFrm_readconfig::InvalidCells() {
  std::vector<std::pair<int, int>> cells;
  for (int r = 1; r < fGrid->RowCount(); ++r)
    for (int c = 0; c < kConfigColCount; ++c)
      if (!fGrid->ValidateCell(r, c)) cells.emplace_back(r, c);
  return cells;
}

// The wording for the log and the console, with the column's name from ConfigColumnHeaders rather
// than from the grid's header row. A limit cell gets its own reason; an empty answer from
// LimitCellRefusal leads to the general sentence.
std::string TFrm_readconfig::CellRefusal(int aRow, int aCol) {
  const std::string text = fGrid->Cells(aCol, aRow);
  const std::string field = plat::Format("%s of row %d", std::string(ConfigColumnHeaders[aCol]), aRow);
  if (std::string refusal = LimitCellRefusal(aCol, text, field); !refusal.empty()) return refusal;
  return plat::Format("%s \"%s\" is not valid.", field, text);
}

std::string TFrm_readconfig::InvalidCellsText(const std::vector<std::pair<int, int>>& aCells) {
  // The first ten cells, then how many more: the box stays within the screen.
  constexpr size_t kNamed = 10;
  std::string text = Text("IDS_222003") + "\r\r";
  for (size_t i = 0; i < aCells.size() && i < kNamed; ++i)
    text += InvalidCellText(aCells[i].first, aCells[i].second) + "\r";
  // With 13 failing cells the loop names 10 and this line reports the other 3; with exactly 10 it
  // adds nothing.
  if (aCells.size() > kNamed)
    text += plat::Format(Text("errMoreInvalidCells"), static_cast<int>(aCells.size() - kNamed)) + "\r";
  return text + "\r";
}

bool TFrm_readconfig::CellsValid() {
  int r, c;
  return !FindInvalidCell(r, c);
}

void TFrm_readconfig::EndCellEdit() {
  if (OnEndCellEdit) OnEndCellEdit();
}

// The summary list also holds other lines, so the one about the invalid cell is found by its text.
// An empty fInvalidCellLine means that none was added, and the list is then not searched.
void TFrm_readconfig::ForgetInvalidCell() {
  plat::TStrings& lines = Lstb_system_summary->Items();
  if (const int line = fInvalidCellLine.empty() ? -1 : lines.IndexOf(fInvalidCellLine); line >= 0) lines.Delete(line);
  fInvalidCellLine.clear();
}

// True means that the save may go on, either because every checked cell is valid or because the
// operator answered No to going back. False means that the save is off and the grid stands at the
// failing cell. Limits get no such choice: the callers run LimitCellsRefused afterwards.
bool TFrm_readconfig::SaveDespiteInvalidCell() {
  EndCellEdit();
  int row, col;
  if (!FindInvalidCell(row, col)) {
    ForgetInvalidCell();
    return true;
  }
  if (Ask(Text("IDS_222018") + "\r" + Text("IDS_222019"), plat::TMsgDlgType::mtError, plat::mbYesNo) == plat::mrNo)
    return true;
  // Back to the grid at the cell to correct.
  ShowInvalidCell(row, col);
  return false;
}

void TFrm_readconfig::ShowInvalidCell(int aRow, int aCol) {
  // Block copying has to end before SelectCell below, which would otherwise select a destination
  // block instead of the failing cell.
  if (fBlockCopying) {
    fBlockCopying = false;
    lblCopying->SetCaption("");
  }
  // A cell among the frozen columns would lie under them: they are let go.
  if (aCol < FixedCols) FixedCols = 0;
  Options |= goDrawFocusSelected;
  SelectCell(aCol, aRow);
  // Drops the line of the previous cell first, so the summary shows one invalid cell at a time.
  ForgetInvalidCell();
  fInvalidCellLine = InvalidCellText(aRow, aCol);
  Lstb_system_summary->Items().Add(fInvalidCellLine);
  if (OnViewChanged) OnViewChanged();
}

std::string TFrm_readconfig::InvalidCellText(int aRow, int aCol) {
  std::string column = fGrid->Cells(aCol, 0);
  // A column with an empty header cell is named by its index, so the message still points
  // somewhere.
  if (column.empty()) column = plat::IntToStr(aCol);
  // A limit cell says its range, as the alarm-limit form does, in the words of the gate's one
  // reader's verdict.
  const std::string text = fGrid->Cells(aCol, aRow);
  if (const std::optional<TLimitVerdict> verdict = LimitCellVerdict(aCol, text)) {
    const std::string bound = plat::Format("%.10g", verdict->bound);
    switch (verdict->check) {
      case TLimitRange::TCheck::lcNotANumber: return plat::Format(Text("errLimitNotANumber"), column, aRow, text);
      case TLimitRange::TCheck::lcTooHigh: return plat::Format(Text("errLimitTooHigh"), column, aRow, text, bound);
      case TLimitRange::TCheck::lcTooLow: return plat::Format(Text("errLimitTooLow"), column, aRow, text, bound);
      case TLimitRange::TCheck::lcTaken: break;
    }
  }
  // Reached by cells that have no limit verdict, and by limit cells whose value was taken, which
  // leave the switch through its break.
  return plat::Format(Text("errInvalidCell"), column, aRow);
}

// The entry point for text typed into a cell. False means the text was not put in: the cell is in
// the header or outside the rows, editing is off, or the grid refused the text. Unchanged text
// counts as success without a write.
bool TFrm_readconfig::SetCellText(int aCol, int aRow, const std::string& aText) {
  if (aRow < FixedRows || aRow >= fGrid->RowCount() || aCol < 0 || !(Options & goEditing)) return false;
  if (fGrid->Cells(aCol, aRow) == aText) return true;
  try {
    fGrid->SetCells(aCol, aRow, aText);
  } catch (const EGridCellText&) {
    Ask(Text("errCellText"), plat::TMsgDlgType::mtError, plat::mbOK);
    return false;
  }
  return true;
}

// The size comes from the source, so both ranges must be equally large. Cells that already hold
// the text are not written, which leaves fConfigChanged alone when a paste changes nothing.
void TFrm_readconfig::CopyBlock(const TGridRect& s, const TGridRect& d) {
  const int w = s.Width(), h = s.Height();
  auto copy = [&](int kc, int kr, bool fromLeft, bool fromTop) {
    const int sc = fromLeft ? s.Left + kc : s.Right - kc, dc = fromLeft ? d.Left + kc : d.Right - kc;
    const int sr = fromTop ? s.Top + kr : s.Bottom - kr, dr = fromTop ? d.Top + kr : d.Bottom - kr;
    if (dr < FixedRows || dc < 0 || sr < 0 || sc < 0) return;  // the header row is never written
    const std::string text = fGrid->Cells(sc, sr);
    if (fGrid->Cells(dc, dr) != text) {
      fGrid->SetCells(dc, dr, text);
      fConfigChanged = true;
    }
  };
  // Counted from the edges that keep overlapping blocks intact: a block moving left (up) is copied
  // from its left (top) edge, one moving right (down) from its right (bottom) edge.
  const bool fromLeft = d.Left < s.Left, fromTop = d.Top < s.Top;
  for (int kr = 0; kr < h; ++kr)
    for (int kc = 0; kc < w; ++kc) copy(kc, kr, fromLeft, fromTop);
}

void TFrm_readconfig::PasteBlock() {
  if (fBlockDestSelection.Left == fBlockSourceSelection.Left && fBlockDestSelection.Top == fBlockSourceSelection.Top) {
    Ask(Text("IDS_222031"), plat::TMsgDlgType::mtError, plat::mbOK);
    return;
  }
  CopyBlock(fBlockSourceSelection, fBlockDestSelection);
  // The pasted block becomes the next source. Pasting again without moving therefore meets the
  // message above, and after a move the copy is taken from the last place pasted.
  fBlockSourceSelection = fBlockDestSelection;
}

void TFrm_readconfig::BeginBlockCopy() {
  fBlockSourceSelection = Selection;
  // Source and destination start out equal, so a paste before the operator moves is answered with
  // PasteBlock's message.
  fBlockDestSelection = Selection;
  fBlockCopying = true;
  lblCopying->SetCaption(Text("IDS_222032"));
  lblShiftInsert->SetCaption(Text("IDS_222033") + Text("IDS_222034") + Text("IDS_222035") + Text("IDS_222036"));
}

void TFrm_readconfig::InsertRowCopy() {
  if (Row < FixedRows) {
    Beep();
    return;
  }
  if (Ask(Text("IDS_222040"), plat::TMsgDlgType::mtConfirmation, plat::mbYesNo) != plat::mrYes) return;
  const int oldLast = fGrid->RowCount() - 1, lastCol = fGrid->ColCount() - 1;
  // The row has to exist before the block moves down into it. With Row 3 and last row 5, the grid
  // grows to last row 6 and rows 3 to 5 are copied to 4 to 6; row 3 keeps its text, so rows 3 and
  // 4 are now the same.
  fGrid->SetRowCount(oldLast + 2);
  fBlockSourceSelection = {0, Row, lastCol, oldLast};
  fBlockDestSelection = {0, Row + 1, lastCol, oldLast + 1};
  PasteBlock();
  // Set here as well because CopyBlock sets it for differing cells alone, while the added row is a
  // change in itself.
  fConfigChanged = true;
}

void TFrm_readconfig::DeleteSelectedRows() {
  if (fBlockCopying) {
    Ask(Text("IDS_222041") + "\r" + Text("IDS_222042"), plat::TMsgDlgType::mtError, plat::mbOK);
    return;
  }
  // The header row is not the operator's to delete.
  const int top = std::max(Selection.Top, FixedRows), bottom = Selection.Bottom;
  if (bottom < top) {
    Beep();
    return;
  }
  const int count = bottom - top + 1;
  const std::string question = count == 1 ? Text("IDS_222043") : plat::Format(Text("IDS_222044"), count);
  if (Ask(question, plat::TMsgDlgType::mtWarning, plat::mbYesNo) != plat::mrYes) return;
  const int last = fGrid->RowCount() - 1, lastCol = fGrid->ColCount() - 1;
  // The rows below move up over the deleted ones, then the tail is cut off. Deleting rows 3 to 4
  // of a grid with last row 7 copies 5 to 7 onto 3 to 5 and takes 2 rows off the end. When the
  // selection reaches the last row there is nothing to move.
  if (bottom < last) {
    fBlockSourceSelection = {0, bottom + 1, lastCol, last};
    fBlockDestSelection = {0, top, lastCol, top + (last - bottom - 1)};
    PasteBlock();
  }
  fGrid->SetRowCount(fGrid->RowCount() - count);
  fConfigChanged = true;
  // The cursor stays at the place of the deletion, or goes to the new last row when the end of the
  // grid was deleted.
  const int row = std::min(top, fGrid->RowCount() - 1);
  Col = std::min(Col, fGrid->ColCount() - 1), Row = row;
  Selection = {Col, row, Col, row};
}

// ---------------------------------------------------------------------------------------------
// Keys

void TFrm_readconfig::onKeyDownConfigGrid(plat::TObject*, uint16_t& Key, plat::TShiftState Shift) {
  // Without editing, modifier and navigation keys pass through to the grid. Other keys beep and
  // are cleared, so they have no further effect.
  if (!(Options & goEditing)) {
    const bool modifier = Key >= vk::Shift && Key <= vk::Menu;
    const bool navigation = Key >= vk::Prior && Key <= vk::Down;
    if (!modifier && !navigation) {
      Beep();
      Key = 0;
    }
    return;
  }
  const bool ctrl = Shift & plat::ssCtrl, shift = Shift & plat::ssShift;
  if (Key == vk::Escape) {
    fBlockCopying = false;
    lblCopying->SetCaption("");
    lblShiftInsert->SetCaption(Text("IDS_222037") + Text("IDS_222034") + Text("IDS_222038") + Text("IDS_222039"));
    Selection = {Col, Row, Col, Row};
  } else if (ctrl && (Key == vk::Insert || Key == vk::C)) {
    BeginBlockCopy();
    if (Key == vk::C) Key = 0;
  } else if (shift && !ctrl && Key == vk::Insert) {
    if (fBlockCopying) PasteBlock();
    else InsertRowCopy();
  } else if (ctrl && Key == vk::Delete) {
    DeleteSelectedRows();
  } else if (ctrl && Key == vk::V) {
    // Outside a block copy Ctrl+V keeps its key code and goes on as an ordinary key; during one it
    // is used up by the paste.
    if (fBlockCopying) {
      PasteBlock();
      Key = 0;
    }
  }
  // Recorded after the commands above have run, so text that a paste or a deletion put into the
  // current cell is the new starting point and key-up does not take it for typing.
  fLastCellRow = Row;
  fLastCellCol = Col;
  fLastCellText = fGrid->Cells(Col, Row);
}

void TFrm_readconfig::onKeyPressConfigGrid(plat::TObject*, char32_t& Key) {
  if (!fBlockCopying) return;
  // Typing is blocked while a block is being placed. Codes 3 and 22 are the control characters of
  // Ctrl+C and Ctrl+V, which key-down deals with, so they are dropped without a beep.
  if (Key != 3 && Key != 22) Beep();
  Key = 0;
}

void TFrm_readconfig::onKeyUpConfigGrid(plat::TObject*, uint16_t&, plat::TShiftState) {
  // Goes on only if the cursor is still on the cell that key-down recorded. Otherwise the
  // difference in text would come from moving to another cell, not from typing.
  if (!(Options & goEditing) || Row != fLastCellRow || Col != fLastCellCol) return;
  const std::string text = fGrid->Cells(Col, Row);
  if (text == fLastCellText) return;
  fConfigChanged = true;
  if (Selection.Width() == 1 && Selection.Height() == 1) return;
  // Typing into one cell of a larger selection fills the rest of it. With rows 2 to 4 of a column
  // selected and the cursor on row 2, its new text is also written to rows 3 and 4. The header row
  // is left out.
  for (int r = std::max(Selection.Top, FixedRows); r <= Selection.Bottom; ++r)
    for (int c = Selection.Left; c <= Selection.Right; ++c)
      if (r != Row || c != Col) fGrid->SetCells(c, r, text);
}

// ---------------------------------------------------------------------------------------------
// Saving

void TFrm_readconfig::ApplyPortToAllRows() {
  // The port in the first data row counts for the whole configuration, so a different port typed
  // into a later row is replaced at the save.
  const std::string port = fGrid->Cells(gridcol::PT, 1);
  for (int r = 2; r < fGrid->RowCount(); ++r)
    if (fGrid->Cells(gridcol::PT, r) != port) fGrid->SetCells(gridcol::PT, r, port);
}

// Gives the rows of each battery the name from the first row with its number, and returns the
// number and name pairs for the model. The model is not written here, since the save can still be
// refused afterwards.
std::vector<std::pair<int, std::string>> TFrm_readconfig::ApplyBatteryNames() {
  std::vector<std::pair<int, std::string>> names;
  try {
    TQMControl* control = QMControl();
    // The start-up check runs before the model is built: the names go into the grid alone, and the
    // model takes them from there when it is built.
    int modelBatteries = 0;
    if (control) {
      // The read guard covers the count alone and is released before the grid work and before the
      // warning box can open.
      TModelReadGuard guard;
      modelBatteries = control->System().Batteries().Count();
    }
    const int batteries = fGrid->MaxBatteryNo();
    for (int n = 1; n <= batteries; ++n) {
      const std::string number = plat::IntToStr(n);
      int first = 0;
      for (int r = 1; r < fGrid->RowCount() && !first; ++r)
        if (fGrid->Cells(gridcol::BatNo, r) == number) first = r;
      if (!first) continue;
      // An empty name in the battery's first row leaves its other rows as they are, even where one
      // of them has a name.
      const std::string name = fGrid->Cells(gridcol::Battlbl, first);
      if (name.empty()) continue;
      if (modelBatteries > 0) {
        // Caught at the end of this method, so it ends the loop but not the save. With 2 batteries
        // in the model and 3 in the grid, the pairs for 1 and 2 are returned after the warning.
        if (n > modelBatteries) throw ERangeError(plat::Format("Battery %d does not exist", n));
        names.emplace_back(n, name);
      }
      for (int r = 1; r < fGrid->RowCount(); ++r)
        if (fGrid->Cells(gridcol::BatNo, r) == number) fGrid->SetCells(gridcol::Battlbl, r, name);
    }
  } catch (const std::exception&) {
    Ask(Text("IDS_222027") + "\r\r" + Text("IDS_222028"), plat::TMsgDlgType::mtWarning, plat::mbOK);
  }
  return names;
}

bool TFrm_readconfig::LimitCellsRefused() {
  for (int r = 1; r < fGrid->RowCount(); ++r)
    for (int c = gridcol::HV; c <= gridcol::LC; ++c)
      if (!fGrid->ValidateCell(r, c)) {
        ShowInvalidCell(r, c);
        Ask(InvalidCellText(r, c), plat::TMsgDlgType::mtError, plat::mbOK);
        return true;
      }
  return false;
}

// The order matters: questions and refusals come first, then ports and names are evened out in
// fGrid, then OnAfterEditConfig takes the grid, and the model's names follow last. True means that
// the save went through, which FormCloseQuery needs before it lets the form close.
bool TFrm_readconfig::SaveConfiguration() {
  if (!SaveDespiteInvalidCell()) return false;
  // Other cells may be saved as they are when the operator says so; a limit never: the
  // controller's grid takes only limits, and the refusal names the cell and its range here first.
  if (LimitCellsRefused()) return false;
  ApplyPortToAllRows();
  const std::vector<std::pair<int, std::string>> names = ApplyBatteryNames();
  if (OnAfterEditConfig) {
    try {
      OnAfterEditConfig(*fGrid);
    } catch (const std::exception& e) {
      // Nothing was taken: the controller's grid, the model and the file are as they were, and
      // the editor keeps the changes for a later save.
      LogFmt("Edited configuration file not saved: %s", std::string(e.what()));
      Ask(Text("errConfigNotSaved") + "\r\r" + e.what(), plat::TMsgDlgType::mtError, plat::mbOK);
      return false;
    }
  }
  // The file holds the names now: the model's batteries take them.
  if (!names.empty()) {
    // Taken after the hook has returned, so the write guard is held just for setting the names.
    // Battery numbers start at 1 and the list at 0, hence n - 1.
    TModelWriteGuard guard;
    if (TQMControl* control = QMControl())
      for (const auto& [n, name] : names)
        if (TBattery* battery = control->System().Batteries().Items(n - 1)) battery->Setbattery_name(name);
  }
  if (fConfigChanged) Log("Edited configuration file saved.");
  fConfigChanged = false;
  // Set even when nothing had changed, so closing after such a save still asks about ending the
  // program.
  fConfigSaved = true;
  return true;
}

void TFrm_readconfig::Save_configClick(plat::TObject*) { SaveConfiguration(); }

void TFrm_readconfig::SaveAndShowConfirmation(const std::string& aFilename) {
  fGrid->WriteToFile(aFilename);
  Ask(plat::Format(Text("IDS_222017"), aFilename), plat::TMsgDlgType::mtInformation, plat::mbOK);
}

// Writes the grid to a file of the operator's choice and leaves the controller alone.
// fConfigChanged keeps its value, so closing the form still asks about unsaved changes.
void TFrm_readconfig::Save_config_asClick(plat::TObject*) {
  if (!SaveDespiteInvalidCell() || LimitCellsRefused()) return;
  TQMControl* control = QMControl();
  plat::TSaveDialogOptions o;
  o.title = Text("IDS_222020");
  o.initialDir = control ? control->working_directory() : plat::ProgramFolder().string();
  o.defaultExt = "CFG";
  o.filter = Text("IDS_222021") + " (*.cfg)|*.CFG|" + Text("IDS_222022") + " (*.csv)|*.CSV";
  const auto name = plat::Dialogs().PromptForSaveFile(o);
  if (!name) return;
  if (plat::FileExists(*name) && Ask(Text("IDS_222023") + "\r" + Text("IDS_222024"), plat::TMsgDlgType::mtWarning,
                                     plat::mbYes | plat::mbCancel) != plat::mrYes) {
    Ask(Text("IDS_222025"), plat::TMsgDlgType::mtInformation, plat::mbOK);
    return;
  }
  try {
    SaveAndShowConfirmation(*name);
  } catch (const EGridFileError& e) {
    LogFmt("Configuration not saved as %s: %s", *name, std::string(e.what()));
    Ask(Text("errConfigNotSaved") + "\r\r" + e.what(), plat::TMsgDlgType::mtError, plat::mbOK);
  }
}

void TFrm_readconfig::WriteExport(const std::string& aFilename) {
  // A copy of the whole grid, header and data sets included, through the grid writer: the file is
  // replaced whole, and names that ANSI cannot hold are kept (UTF-8 with its mark).
  TQMDataGrid copy(UTF8.load());
  fGrid->CopyTo(copy);
  // Set after CopyTo, so the copy is written in the chosen encoding whatever came over with the
  // grid, and fGrid's own setting is not touched.
  copy.SetSaveInUTF8(UTF8.load());
  copy.WriteToFile(aFilename);
}

void TFrm_readconfig::Save_config_and_dataClick(plat::TObject*) {
  // Takes in text from an open cell editor. No cell check follows: the export writes the grid as
  // it stands.
  EndCellEdit();
  TQMControl* control = QMControl();
  plat::TSaveDialogOptions o;
  o.title = Text("IDS_222029");
  o.initialDir = control ? control->working_directory() : plat::ProgramFolder().string();
  o.defaultExt = "CSV";
  o.filter = Text("IDS_222022") + " (*.csv)|*.CSV";
  const auto name = plat::Dialogs().PromptForSaveFile(o);
  if (!name) return;
  try {
    WriteExport(*name);
  } catch (const EGridFileError& e) {
    LogFmt("Configuration and data not saved as %s: %s", *name, std::string(e.what()));
    Ask(Text("errConfigNotSaved") + "\r\r" + e.what(), plat::TMsgDlgType::mtError, plat::mbOK);
    return;
  }
  Ask(plat::Format(Text("IDS_222030"), *name), plat::TMsgDlgType::mtInformation, plat::mbOK);
}

// ---------------------------------------------------------------------------------------------
// Validation

int TFrm_readconfig::get_strings_per_batt(int aBattery) {
  const std::string number = plat::IntToStr(aBattery);
  int most = 0;
  for (int r = fGrid->RowCount() - 1; r >= 1; --r) {
    if (fGrid->Cells(gridcol::BatNo, r) != number) continue;
    int32_t s;
    // A string number is a byte: anything outside 1..255 is bad data, not a count.
    if (!plat::TryStrToInt(fGrid->Cells(gridcol::StrNo, r), s) || s < 1 || s > kMaxGridNumber) {
      Ask(Text("IDS_222014") + "\r\r" + plat::Format(Text("IDS_222015"), r), plat::TMsgDlgType::mtWarning,
          plat::mbOK);
      return 0;
    }
    most = std::max(most, s);
  }
  return most;
}

// Opens the editor modally on one failing cell during validation. Unlike the menu's way in, it
// writes no backup and frees the frozen columns when the cell lies among them.
int TFrm_readconfig::EditAt(int aRow, int aCol) {
  SelectCell(aCol, aRow);
  Options |= goDrawFocusSelected;
  fPasswordRefused = !CheckSettingsPassword(Text("IDS_222001"));
  if (fPasswordRefused) return plat::mrCancel;
  EnterEditMode();
  Options |= goEditing | goColSizing | goDrawFocusSelected;
  lblShiftInsert->SetVisible(true);
  FixedCols = aCol < kEditFrozenCols ? 0 : kEditFrozenCols;
  ShowInvalidCell(aRow, aCol);
  // Has to be set before ShowModal: FormShow would otherwise copy the controller's grid over the
  // one being checked and switch editing off.
  fCorrecting = true;
  const int result = plat::TForm::ShowModal();
  fCorrecting = false;
  return result;
}

// Returns true when the cells, the version and the string numbers all pass. fInitialized stays
// false until the end, so each early return leaves it that way.
bool TFrm_readconfig::ValidateGrid(TQMDataGrid& aGrid) {
  aGrid.CopyTo(*fGrid);
  fInitialized = false;
  bool logged = false, valid = true;
  for (;;) {
    // Each round checks the whole grid again, as correcting one cell may leave others failing or
    // spoil another. The log and console list is written in the first round alone.
    const std::vector<std::pair<int, int>> cells = InvalidCells();
    valid = cells.empty();
    if (valid) break;
    const auto [row, col] = cells.front();
    if (!logged) {
      // Each failing cell with its value and why, in the log and on the console, as the headless
      // start and Load configuration name them.
      LogIndented(4, "Critical Error: Configuration error in system initialization.");
      std::fprintf(stderr, "quellmark: the configuration file \"%s\" has cells that fail their check:\n",
                   aGrid.Filename().c_str());
      for (const auto& [r, c] : cells) {
        const std::string refusal = CellRefusal(r, c);
        LogIndented(6, refusal);
        std::fprintf(stderr, "quellmark:   %s\n", refusal.c_str());
      }
      std::fflush(stderr);
      logged = true;
    }
    if (Ask(InvalidCellsText(cells) + Text("IDS_222004"), plat::TMsgDlgType::mtError, plat::mbYesNo) != plat::mrYes)
      break;
    EditAt(row, col);
    // A refused password, or the operator quit the program from the editor: no more questions.
    if (fPasswordRefused || fQuit) break;
  }
  if (valid) ForgetInvalidCell();
  FixedRows = 1;
  FixedCols = kViewFrozenCols;
  if (!fGrid->ValidVersion()) {
    Ask(Text("IDS_222005") + "\r" + Text("IDS_222006") + "\r\r" + Text("IDS_222007"), plat::TMsgDlgType::mtWarning,
        plat::mbOK);
    return false;
  }
  const int batteries = fGrid->MaxBatteryNo();
  Lstb_system_summary->Items().Add(plat::Format(Text("IDS_222008"), batteries));
  for (int n = batteries; n >= 1; --n) {
    const int strings = get_strings_per_batt(n);
    if (strings == 0) {
      Ask(Text("IDS_222012") + "\r\r" + plat::Format(Text("IDS_222013"), n), plat::TMsgDlgType::mtWarning, plat::mbOK);
      return false;
    }
    Lstb_system_summary->Items().Add(plat::Format(Text("IDS_222011"), n, strings));
  }
  fInitialized = valid;
  // Corrections go back to the caller even when invalid cells remain and the result is false. The
  // two early returns above come before this, so they leave aGrid as it was.
  fGrid->CopyTo(aGrid);
  return fInitialized;
}
