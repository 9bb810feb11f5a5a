/*
 * Drives the window that looks for control units and the units behind them on the ticked ports and
 * turns the answers into a grid with one row per channel and a tree of ports, control units, units
 * and channels. Showing the form starts a one-shot timer that finds the ports present and unlocks
 * their boxes; Search_For_System then works port by port through SearchPort. Err_No carries the
 * link's last result between these steps, and fScanInProgress keeps diagnostics out meanwhile. The
 * search is one synchronous run, so progress shows through the Repaint calls made along the way. A
 * successful search writes its tree to the working folder, while Save As writes grid and tree
 * under a chosen name.
 */
#include "link/Sys_Setup.h"

#include <algorithm>
#include <cctype>
#include <exception>

#include "core/base/Log.h"
#include "core/base/ModelTexts.h"
#include "core/base/dmLanguage.h"
#include "lib/localisation/lxLngLnk.h"
#include "platform/Clock.h"
#include "platform/FieldName.h"
#include "platform/Files.h"
#include "platform/Format.h"
#include "platform/typeinfo/Describe.h"

namespace fs = std::filesystem;

// The last list is empty, so Boost.Describe knows the form's base class but none of its fields.
BOOST_DESCRIBE_STRUCT(THW_Scan_Form, (plat::TForm), ())
QM_TYPEINFO_CLASS(THW_Scan_Form, "Sys_Setup")

namespace {

// ---------------------------------------------------------------------------------------------
// Texts

namespace txt {
// Texts that are joined to others carry their own spaces: "Port " ends with one and " present"
// begins with one, which gives "Port 3 present". A translation has to keep them, because the
// joining code adds none.
constexpr THWScanText Caption{"lblHwScanCaption", "Hardware Scan"};
constexpr THWScanText Search{"lblHwScanSearch", "Search"};
constexpr THWScanText Cancel{"lblHwScanCancel", "Cancel"};
constexpr THWScanText MaxCUs{"lblHwScanMaxCUs", "Max CUs per port"};
constexpr THWScanText Status{"lblHwScanStatus", "Status"};
constexpr THWScanText Grid{"lblHwScanGrid", "Hardware Grid"};
constexpr THWScanText Tree{"lblHwScanTree", "Hardware Tree"};
constexpr THWScanText MenuFile{"lblHwScanMenuFile", "File"};
constexpr THWScanText MenuSaveAs{"lblHwScanMenuSaveAs", "Save As..."};
constexpr THWScanText MenuClose{"lblHwScanMenuClose", "Close"};
constexpr THWScanText MenuScanSpeed{"lblHwScanMenuScanSpeed", "Scan speed"};
constexpr THWScanText MenuFast{"lblHwScanMenuFast", "Fast"};
constexpr THWScanText MenuSlow{"lblHwScanMenuSlow", "Slow"};
constexpr THWScanText MenuDiagnostics{"lblHwScanMenuDiagnostics", "Diagnostics"};
constexpr THWScanText MenuStartDiagnostics{"lblHwScanMenuStartDiagnostics", "Start Diagnostics"};
constexpr THWScanText CheckingPorts{"statHwCheckingPorts", "Checking ports present...Please wait"};
constexpr THWScanText Port{"lblHwPort", "Port "};
constexpr THWScanText Present{"statHwPortPresent", " present"};
constexpr THWScanText SelectPorts{"statHwSelectPorts", "OK now select ports which system is to use"};
constexpr THWScanText SelectMaxCUs{"statHwSelectMaxCUs", "and the maximum number of CUs per port"};
constexpr THWScanText PressSearch{"statHwPressSearch", "then press Search"};
constexpr THWScanText TreeLoading{"statHwTreeLoading", "Loading system hardware tree from file . . ."};
constexpr THWScanText TreeLoaded{"statHwTreeLoaded", "System hardware tree load complete . . ."};
constexpr THWScanText TreeLoadFailed{"statHwTreeLoadFailed", "System hardware tree file could not be read . . ."};
constexpr THWScanText ScanFailed{"statHwScanFailed", "Scanning not successful due to"};
constexpr THWScanText Error{"statHwError", "Error: "};
constexpr THWScanText ScanComplete{"statHwScanComplete", "Scanning complete...thank you"};
constexpr THWScanText TreeNotSaved{"statHwTreeNotSaved", "The hardware tree could not be saved: "};
constexpr THWScanText Ticked{"statHwTicked", " is ticked"};
constexpr THWScanText NoPort1{"mbHwNoPort1", "You have not selected a port to search"};
constexpr THWScanText NoPort2{"mbHwNoPort2", "for Quellmark hardware on . . ."};
constexpr THWScanText ScanningNow{"statHwScanningNow", "Scanning now...please wait..."};
constexpr THWScanText CheckingHardware{"statHwCheckingHardware", "Checking for attached hardware . . ."};
constexpr THWScanText ScanningCtrl{"statHwScanningCtrl", "Scanning Ctrl unit "};
constexpr THWScanText ScanCompleted{"statHwScanCompleted", "System scan completed . . ."};
// SearchPort passes the port, the number of control units found, the number of the one that gave
// no answer and the error text, in that order; a translation must fit these arguments.
constexpr THWScanText LoopEnds{"statHwLoopEnds", "Port %d: %d control unit(s) found; Ctrl unit %d did not answer (%s)"};
constexpr THWScanText FieldRange{"mbHwFieldRange",
                                 "The value you just entered (%s) is not a whole number from %d to %d."};
constexpr THWScanText TreePC{"lblHwTreePC", "PC"};
constexpr THWScanText Ctrl{"lblHwCtrl", "Ctrl "};
constexpr THWScanText Dcm{"lblHwDCM", "DCM "};
constexpr THWScanText VersionOpen{"lblHwVersionOpen", " ( v"};
constexpr THWScanText VersionClose{"lblHwVersionClose", " )"};
constexpr THWScanText Chan{"lblHwChan", "Chan "};
constexpr THWScanText KindCurrentVoltFree{"lblHwChanCurrentVoltFree", " ( Current & volt free )"};
constexpr THWScanText KindTemperatureVoltFree{"lblHwChanTemperatureVoltFree", " ( Temperature & volt free )"};
constexpr THWScanText KindCurrent{"lblHwChanCurrent", " ( Current )"};
constexpr THWScanText KindTemperature{"lblHwChanTemperature", " ( Temperature )"};
constexpr THWScanText KindVoltageOhmic{"lblHwChanVoltageOhmic", " ( V & IR )"};
constexpr THWScanText NothingToSave{"mbHwNothingToSave", "There is no hardware data to save yet."};
constexpr THWScanText SaveTitle{"dlgHwSaveTitle", "Save Hardware Configuration"};
constexpr THWScanText ConfigFiles{"IDS_222021", "Config files"};
constexpr THWScanText FilesFor{"mbHwFilesFor", " Files for: "};
constexpr THWScanText HaveBeenSaved{"mbHwHaveBeenSaved", " have been saved"};
constexpr THWScanText NotSavedError{"errHwNotSaved", "The hardware configuration has not been saved: "};
constexpr THWScanText FolderMissing{"errHwFolderMissing", "the folder \"%s\" does not exist"};
constexpr THWScanText NotSaved1{"mbHwNotSaved1", "Hardware configuration settings have not been saved."};
constexpr THWScanText NotSaved2{"mbHwNotSaved2", "Save these settings if you are building a new configuration file."};
constexpr THWScanText NotSaved3{"mbHwNotSaved3", "Do you wish to exit without saving?"};
constexpr THWScanText DiagnosticsWhileScanning{"errHwDiagnosticsWhileScanning",
                                               "Diagnostics cannot be run while scanning hardware."};

// Texts() hands out this list, which is kept by hand: a text added above but not here would still
// be shown, yet would be missing from what Texts() returns.
constexpr THWScanText All[] = {
    Caption, Search, Cancel, MaxCUs, Status, Grid, Tree, MenuFile, MenuSaveAs, MenuClose, MenuScanSpeed,
    MenuFast, MenuSlow, MenuDiagnostics, MenuStartDiagnostics, CheckingPorts, Port, Present, SelectPorts,
    SelectMaxCUs, PressSearch, TreeLoading, TreeLoaded, TreeLoadFailed, ScanFailed, Error, ScanComplete,
    TreeNotSaved, Ticked, NoPort1, NoPort2, ScanningNow, CheckingHardware, ScanningCtrl, ScanCompleted,
    LoopEnds, FieldRange, TreePC, Ctrl, Dcm, VersionOpen, VersionClose, Chan, KindCurrentVoltFree,
    KindTemperatureVoltFree, KindCurrent, KindTemperature, KindVoltageOhmic, NothingToSave, SaveTitle,
    ConfigFiles, FilesFor, HaveBeenSaved, NotSavedError, FolderMissing, NotSaved1, NotSaved2, NotSaved3,
    DiagnosticsWhileScanning};
}  // namespace txt

// The English text goes in first and GetLangText works on the same variable, so English remains
// wherever the lookup leaves it alone. The result is a plain copy: a control that was given it
// keeps it until lxLang1ChangeLanguage sets the caption anew.
std::string T(const THWScanText& aText) {
  std::string text(aText.English);
  GetLangText(aText.Key, false, text);
  return text;
}

// The number follows directly, without a space of its own: Port with 3 gives "Port 3" because the
// text ends in a space.
std::string T(const THWScanText& aText, int aNumber) { return T(aText) + std::to_string(aNumber); }

// ---------------------------------------------------------------------------------------------

constexpr std::string_view kTreeFileName = "HardwareTree.tvt";

THW_Scan_Form* gCurrent = nullptr;
// Empty until SetDiagnosticsWindowFactory has been called; StartDiagnostics1Click then logs an
// error and opens nothing.
TDiagnosticsWindowFactory gDiagnosticsFactory;
std::unique_ptr<IDiagnosticsWindow> gDiagnostics;

// aOwner frees the control, while aParent decides where it is shown. The type needs a constructor
// that takes the owner alone, which is why the grid and the tree are made without this helper.
template <class C>
C* Make(plat::TComponent* aOwner, plat::TControlBase* aParent, const char* aName, int aLeft, int aTop, int aWidth,
        int aHeight) {
  auto* c = new C(aOwner);
  c->SetName(aName);
  c->SetParent(aParent);
  c->SetBounds(aLeft, aTop, aWidth, aHeight);
  return c;
}

plat::TMenuItem* MenuItem(plat::TComponent* aOwner, plat::TMenuItem* aParent, const char* aName) {
  auto* item = new plat::TMenuItem(aOwner);
  item->SetName(aName);
  aParent->Add(item);
  return item;
}

// The kind of a channel for its tree node; nullptr for none.
const THWScanText* ChannelKind(int aType, int aChannel) {
  // Types 1 and 2 are the control units, the only ones for which SearchPort goes up to channel 8;
  // the default case therefore stands for channels 7 and 8.
  if (aType == 1 || aType == 2) {
    switch (aChannel) {
      case 1: case 2: return &txt::KindCurrentVoltFree;
      case 3: case 4: return &txt::KindTemperatureVoltFree;
      case 5: case 6: return &txt::KindCurrent;
      default: return &txt::KindTemperature;
    }
  }
  // Type 3 gets nullptr like an unknown type, so its channels appear in the grid but not in the
  // tree.
  return aType == 4 ? &txt::KindVoltageOhmic : nullptr;
}

// The tree file beside a configuration file: its name with ".tvt" for its extension, or with
// ".tvt" added when the configuration itself is called so.
fs::path TreeFileBeside(const fs::path& aConfig) {
  // "site.cfg" gives "site.tvt". For "site.TVT" the changed name differs only in case, so the
  // result is "site.TVT.tvt".
  const std::string config = aConfig.string();
  std::string tree = plat::ChangeFileExt(config, ".tvt");
  const auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  // Case is ignored because a file system that does not tell case apart would take both names for
  // one file, and the tree would then overwrite the grid just written by SaveAs1Click.
  if (lower(tree) == lower(config)) tree = config + ".tvt";
  return tree;
}

}  // namespace

// Replaces the factory set before. Passing an empty function withdraws it, and the menu item then
// only logs an error.
void SetDiagnosticsWindowFactory(TDiagnosticsWindowFactory aFactory) { gDiagnosticsFactory = std::move(aFactory); }

// An unchanged number returns early, so GridChanged can call it after each added row without
// announcing a new structure each time.
void THWGridControl::SetFixedRows(int aRows) {
  if (aRows == fixedRows_) return;
  fixedRows_ = aRows;
  Changed(plat::chStructure);
}

// -----------------------------------------------------------------------------------------------
// Creation

THW_Scan_Form::THW_Scan_Form(fs::path aWorkingDirectory, bool aReverseCurrent, TTimeoutsConfig* aTimeouts,
                             bool aAtexDcmFound, plat::TComponent* AOwner)
    : plat::TForm(AOwner),
      fWorkingDirectory(std::move(aWorkingDirectory)),
      fReverseCurrent(aReverseCurrent),
      fTimeouts(aTimeouts),
      fAtexDcmFound(aAtexDcmFound) {
  SetName("HW_Scan_Form");
  BorderStyle = plat::bsSingle;
  BorderIcons = plat::biSystemMenu | plat::biMinimize;
  Position = plat::poScreenCenter;
  SetBounds(0, 0, kClientWidth, kClientHeight);
  // Row 0 is the heading row, so a row count of 1 means a grid without data; SaveAs1Click,
  // FormCloseQuery and GridChanged all rely on this.
  fGrid.SetColCount(kConfigColCount);
  fGrid.SetRowCount(1);
  CreateControls();
  // The controls have to exist by now, since lxLang1ChangeLanguage sets their captions through the
  // member pointers. Calling it once by hand gives the form its first texts; later calls come from
  // the component.
  lxLang1 = CreateFormLangLinked(*this);
  lxLang1->OnChangeLanguage = [this](plat::TObject*) { lxLang1ChangeLanguage(); };
  lxLang1ChangeLanguage();
  OnShow = [this](plat::TObject*) { FormShow(); };
  gCurrent = this;
  DoCreate();
}

THW_Scan_Form::~THW_Scan_Form() {
  PortCheckTimer->SetEnabled(false);
  // The grid control shows a member of this form, which goes before the form's components.
  delete HWGrid;
  HWGrid = nullptr;
  // A form made later may have put itself here, and its entry must survive the end of an earlier
  // one.
  if (gCurrent == this) gCurrent = nullptr;
}

THW_Scan_Form* THW_Scan_Form::Current() { return gCurrent; }

void THW_Scan_Form::CreateControls() {
  MainMenu1 = new plat::TMainMenu(this);
  MainMenu1->SetName("MainMenu1");
  File1 = MenuItem(this, MainMenu1->Items(), "File1");
  SaveAs1 = MenuItem(this, File1, "SaveAs1");
  SaveAs1->OnClick = [this](plat::TObject*) { SaveAs1Click(); };
  Close1 = MenuItem(this, File1, "Close1");
  Close1->OnClick = [this](plat::TObject*) { Close1Click(); };
  ScanSpeed1 = MenuItem(this, MainMenu1->Items(), "ScanSpeed1");
  Fast1 = MenuItem(this, ScanSpeed1, "Fast1");
  Fast1->Checked = true;
  Fast1->OnClick = [this](plat::TObject*) { Fast1Click(); };
  Slow1 = MenuItem(this, ScanSpeed1, "Slow1");
  Slow1->OnClick = [this](plat::TObject*) { Slow1Click(); };
  // One shared group of radio items; Fast1Click and Slow1Click nevertheless clear the marks
  // themselves, and SearchPort reads only Slow1's mark to choose its pause.
  for (plat::TMenuItem* item : {Fast1, Slow1}) {
    item->RadioItem = true;
    item->GroupIndex = 1;
  }
  Diagnostics1 = MenuItem(this, MainMenu1->Items(), "Diagnostics1");
  StartDiagnostics1 = MenuItem(this, Diagnostics1, "StartDiagnostics1");
  StartDiagnostics1->OnClick = [this](plat::TObject*) { StartDiagnostics1Click(); };

  // The ports in one row, the search's settings and buttons below them.
  for (int p = 1; p <= PortCount; ++p) {
    // Boxes stand 50 pixels apart, so port 3 starts at 8 + 2 * 50 = 108. Box p is kept at index p
    // - 1, as are the entries of System_Ports and Available_PT_Count. Each box stays disabled
    // until the port check has found its port.
    const std::string name = "PortBox" + std::to_string(p);
    auto* box = Make<plat::TCheckBox>(this, this, name.c_str(), 8 + (p - 1) * 50, 8, 46, 21);
    box->SetCaption(std::to_string(p));
    box->SetEnabled(false);
    PortBoxes[static_cast<size_t>(p - 1)] = box;
  }
  MaxCUsLabel = Make<plat::TLabel>(this, this, "MaxCUsLabel", 8, 43, 120, 17);
  MaxCUsEdit = Make<plat::TSpinEdit>(this, this, "MaxCUsEdit", 132, 40, 56, 21);
  // The limits on the field do not replace the check in MaxCUsValue, which reads the text as it
  // stands when the search begins.
  MaxCUsEdit->MinValue = MinCUs;
  MaxCUsEdit->MaxValue = MaxCUs;
  MaxCUsEdit->SetText("1");
  SearchBtn = Make<plat::TButton>(this, this, "SearchBtn", 204, 38, 90, 25);
  SearchBtn->Default = true;
  SearchBtn->OnClick = [this](plat::TObject*) { SearchBtnClick(); };
  CancelBtn = Make<plat::TButton>(this, this, "CancelBtn", 302, 38, 90, 25);
  CancelBtn->OnClick = [this](plat::TObject*) { CancelBtnClick(); };

  // The status list on the left, the grid and the tree on the right, the status bar below.
  StatusLabel = Make<plat::TLabel>(this, this, "StatusLabel", 8, 74, 300, 17);
  StatusList = Make<plat::TListBox>(this, this, "StatusList", 8, 92, 300, 478);
  GridLabel = Make<plat::TLabel>(this, this, "GridLabel", 316, 74, 636, 17);
  // The control works on the form's own fGrid instead of a copy, so it must not outlive that
  // member; the destructor deletes it first for this reason.
  HWGrid = new THWGridControl(this, fGrid);
  HWGrid->SetName("HWGrid");
  HWGrid->SetParent(this);
  HWGrid->SetBounds(316, 92, 636, 250);
  TreeLabel = Make<plat::TLabel>(this, this, "TreeLabel", 316, 350, 636, 17);
  // A tree view is also made without an owner (as the model's controls are): owner and parent given.
  HWTree = new plat::TTreeViewBase(this, this);
  HWTree->SetName("HWTree");
  HWTree->SetBounds(316, 368, 636, 202);
  HWTree->SetReadOnly(true);
  HWTree->SetAutoExpand(true);
  StatusBar1 = Make<plat::TStatusBar>(this, this, "StatusBar1", 0, 578, kClientWidth, 22);
  for (int width : PanelWidths) {
    plat::TStatusPanel panel;
    panel.Width = width;
    StatusBar1->AddPanel(panel);
  }

  // Created switched off: FormShow starts it, and its first tick switches it off again.
  PortCheckTimer = new plat::TTimer(this);
  PortCheckTimer->SetName("PortCheckTimer");
  PortCheckTimer->SetEnabled(false);
  PortCheckTimer->SetInterval(PortCheckInterval);
  PortCheckTimer->OnTimer = [this](plat::TObject*) { PortCheckTimerTimer(); };
}

// -----------------------------------------------------------------------------------------------
// Texts

std::string THW_Scan_Form::SearchCaption() const { return T(txt::Search); }
std::string THW_Scan_Form::CancelCaption() const { return T(txt::Cancel); }
std::string THW_Scan_Form::MaxCUsCaption() const { return T(txt::MaxCUs); }
std::string THW_Scan_Form::StatusCaption() const { return T(txt::Status); }
std::string THW_Scan_Form::GridCaption() const { return T(txt::Grid); }
std::string THW_Scan_Form::TreeCaption() const { return T(txt::Tree); }

// The first text of each row is the menu's own, the others are its items from top to bottom.
// lxLang1ChangeLanguage pairs them by position with its table of items, so both must change
// together.
std::vector<std::vector<std::string>> THW_Scan_Form::MenuCaptions() const {
  return {{T(txt::MenuFile), T(txt::MenuSaveAs), T(txt::MenuClose)},
          {T(txt::MenuScanSpeed), T(txt::MenuFast), T(txt::MenuSlow)},
          {T(txt::MenuDiagnostics), T(txt::MenuStartDiagnostics)}};
}

// The span refers to a constant array that lasts as long as the program, so a caller may keep it.
std::span<const THWScanText> THW_Scan_Form::Texts() { return txt::All; }

std::string THW_Scan_Form::FieldRangeText() { return T(txt::FieldRange); }

// Covers captions and menus only. Lines already in the status list, tree nodes and status bar
// panels keep the language they were written in.
void THW_Scan_Form::lxLang1ChangeLanguage() {
  SetCaption(T(txt::Caption));
  SearchBtn->SetCaption(SearchCaption());
  CancelBtn->SetCaption(CancelCaption());
  MaxCUsLabel->SetCaption(MaxCUsCaption());
  StatusLabel->SetCaption(StatusCaption());
  GridLabel->SetCaption(GridCaption());
  TreeLabel->SetCaption(TreeCaption());
  const auto menus = MenuCaptions();
  const std::vector<std::vector<plat::TMenuItem*>> items = {
      {File1, SaveAs1, Close1}, {ScanSpeed1, Fast1, Slow1}, {Diagnostics1, StartDiagnostics1}};
  // The bounds come from the items table, so a caption row shorter than its item row would be read
  // past its end.
  for (size_t m = 0; m < items.size(); ++m)
    for (size_t i = 0; i < items[m].size(); ++i) items[m][i]->Caption = menus[m][i];
  // The menus' texts are no controls: the view reads them again with the form's.
  Invalidate();
}

// -----------------------------------------------------------------------------------------------
// Controls

plat::TCheckBox& THW_Scan_Form::PortBox(int aPortNo) const {
  // Port numbers count from 1. A wrong number throws here, whereas SetPortChecked ignores it.
  if (aPortNo < 1 || aPortNo > PortCount) throw std::out_of_range(plat::Format("No port box %d", aPortNo));
  return *PortBoxes[static_cast<size_t>(aPortNo - 1)];
}

void THW_Scan_Form::SetPortChecked(int aPortNo, bool aChecked) {
  if (aPortNo < 1 || aPortNo > PortCount) return;
  plat::TCheckBox& box = PortBox(aPortNo);
  // A disabled box belongs to a port not found, or not yet looked for, and is left as it is; a
  // tick set before the port check has run is thus dropped without a message.
  if (box.Enabled()) box.SetChecked(aChecked);
}

std::string THW_Scan_Form::MaxCUsText() const { return MaxCUsEdit->Text(); }

void THW_Scan_Form::SetMaxCUsText(std::string aText) { MaxCUsEdit->SetText(std::move(aText)); }

// Empty optional when the text is no whole number from MinCUs to MaxCUs; Search_For_System then
// refuses to start.
std::optional<int> THW_Scan_Form::MaxCUsValue() const { return plat::WholeNumberIn(MaxCUsText(), MinCUs, MaxCUs); }

std::vector<std::string> THW_Scan_Form::StatusLines() const {
  std::vector<std::string> lines;
  for (int i = 0; i < StatusList->Count(); ++i) lines.push_back(StatusList->Items().Get(i));
  return lines;
}

std::array<std::string, 3> THW_Scan_Form::Panels() const {
  return {StatusBar1->Panel(0).Text, StatusBar1->Panel(1).Text, StatusBar1->Panel(2).Text};
}

bool THW_Scan_Form::PortCheckTimerEnabled() const { return PortCheckTimer->Enabled(); }

// A line at the end of the status list, kept in view and painted before the form goes on.
void THW_Scan_Form::AddStatus(std::string aLine) {
  StatusList->Items().Add(aLine);
  const int rows = std::max(1, StatusList->Height() / std::max(1, StatusList->ItemHeight()));
  StatusList->SetTopIndex(std::max(0, StatusList->Count() - rows));
  StatusList->Repaint();
}

void THW_Scan_Form::SetPanel(int aPanel, std::string aText) {
  StatusBar1->SetPanelText(aPanel, std::move(aText));
  // Painted at once, because the search calls this between link calls that give the form no chance
  // to paint.
  StatusBar1->Repaint();
}

void THW_Scan_Form::GridChanged() {
  // The heading is held fixed only while data rows follow it; with the heading row alone no row is
  // fixed.
  HWGrid->SetFixedRows(fGrid.RowCount() > 1 ? 1 : 0);
  HWGrid->GridChanged();
}

void THW_Scan_Form::ErrorBox(const std::string& aText) const {
  plat::Dialogs().MessageDlg(aText, plat::TMsgDlgType::mtError, plat::mbOK);
}

// -----------------------------------------------------------------------------------------------
// Showing and the port check

void THW_Scan_Form::FormShow() {
  // The port check is left to the timer's tick, so it runs after this handler has emptied the grid
  // and the status list; its lines are appended to the cleared list.
  PortCheckTimer->SetEnabled(true);
  fGrid.SetRowCount(1);
  GridChanged();
  StatusList->Items().Clear();
}

void THW_Scan_Form::PortCheckTimerTimer() {
  // Switched off before anything else, so the check runs once for each showing and cannot be
  // started again by a further tick.
  PortCheckTimer->SetEnabled(false);
  AddStatus(T(txt::CheckingPorts));
  AddStatus("");
  ScanComPorts(Available_PT_Count);
  for (int p = 1; p <= PortCount; ++p) {
    plat::TCheckBox& box = PortBox(p);
    const bool present = Available_PT_Count[static_cast<size_t>(p - 1)];
    // Do_HW_Search looks only at the tick and not at whether the box is enabled, so a tick left on
    // a port that has gone would still be searched. It is cleared directly, since SetPortChecked
    // refuses a disabled box.
    if (!present) box.SetChecked(false);
    box.SetEnabled(present);
    if (present) AddStatus(T(txt::Port, p) + T(txt::Present));
  }
  AddStatus("");
  AddStatus(T(txt::SelectPorts));
  AddStatus(T(txt::SelectMaxCUs));
  AddStatus(T(txt::PressSearch));
  AddStatus("");
  LoadSavedTree();
}

// The tree of an earlier search, when the working folder holds one. A file that cannot be read
// leaves an empty tree rather than a part of one.
void THW_Scan_Form::LoadSavedTree() {
  // The name is matched in any case. No file is the normal state before a first search and passes
  // without a message.
  const auto file = plat::FindFileNoCase(fWorkingDirectory, kTreeFileName);
  if (!file) return;
  SetPanel(2, T(txt::TreeLoading));
  try {
    HWTree->LoadFromFile(*file);
  } catch (const plat::ETreeFileError& e) {
    HWTree->Clear();
    SetPanel(2, T(txt::TreeLoadFailed));
    // The reason goes to the log alone; the operator sees only the short text in the status bar.
    LogError(plat::Format("Hardware tree \"%s\" not loaded: %s", file->string(), e.what()));
    return;
  }
  HWTree->FullExpand();
  SetPanel(2, T(txt::TreeLoaded));
}

// -----------------------------------------------------------------------------------------------
// The search

void THW_Scan_Form::Search_For_System() {
  // The number of control units is checked before anything is emptied or sent.
  if (!MaxCUsValue()) {
    // The message shows what was typed together with the permitted range, and RefuseEntry gets the
    // field and its caption so that the entry at fault is named.
    const std::string text = modeltext::Format(FieldRangeText(), plat::Typed(MaxCUsText()), MinCUs, MaxCUs);
    plat::RefuseEntry(*MaxCUsEdit, plat::FieldName({MaxCUsCaption()}), text);
    return;
  }
  // Only the heading row is blanked cell by cell; the data rows go with the row count.
  // Do_HW_Search writes the headings back once it knows that a port is ticked.
  for (int c = 0; c < kConfigColCount; ++c) fGrid.SetCells(c, 0, "");
  fGrid.SetRowCount(1);
  fGrid.SetColCount(kConfigColCount);
  GridChanged();
  HWTree->Clear();

  // Two separate outcomes: false means that no port was ticked, while a link failure returns true
  // and is told by Err_No. Either way the tree file of an earlier search stays untouched.
  if (!Do_HW_Search() || Err_No != lrOK) {
    AddStatus(T(txt::ScanFailed));
    AddStatus(T(txt::Error) + GetCommsErrorText(Err_No, false));
    AddStatus("");
    return;
  }
  AddStatus(T(txt::ScanComplete));
  AddStatus("");
  SaveSearchTree();
}

// The search's tree into the working folder, over the file an earlier search wrote whatever the
// case of its name.
void THW_Scan_Form::SaveSearchTree() {
  // An existing "hardwaretree.TVT" is written again under that name, which avoids a second file
  // differing only in case where the file system allows it.
  const fs::path file =
      plat::FindFileNoCase(fWorkingDirectory, kTreeFileName).value_or(fWorkingDirectory / kTreeFileName);
  std::string error;
  // Failure to write costs only the file: it is reported in the status list and the log, and the
  // results stay in the window for Save As.
  if (HWTree->SaveToFile(file, &error)) return;
  AddStatus(T(txt::TreeNotSaved) + error);
  LogError(plat::Format("Hardware tree \"%s\" not saved: %s", file.string(), error));
}

// Notes the ticked ports in System_Ports, then searches them in rising order. The return value
// says only whether there was a port to search; callers must look at Err_No for the result of the
// link calls.
bool THW_Scan_Form::Do_HW_Search() {
  plat::TTreeNode* pc = HWTree->AddChild(nullptr, T(txt::TreePC));
  System_Ports.fill(false);
  bool anyPort = false;
  for (int p = 1; p <= PortCount; ++p) {
    if (!PortBox(p).Checked()) continue;
    AddStatus(std::to_string(p) + T(txt::Ticked));
    AddStatus("");
    System_Ports[static_cast<size_t>(p - 1)] = true;
    anyPort = true;
  }
  if (!anyPort) {
    plat::Dialogs().MessageDlg(T(txt::NoPort1) + "\r\r" + T(txt::NoPort2), plat::TMsgDlgType::mtWarning,
                               plat::mbOK);
    return false;
  }

  // Search_For_System has already refused a bad entry, so the fallback to MinCUs matters only if
  // this is reached with an invalid text.
  const int maxCUs = MaxCUsValue().value_or(MinCUs);
  AddStatus(T(txt::ScanningNow));
  SetPanel(2, T(txt::CheckingHardware));
  AddStatus("");
  // From here on the grid's rows count as unsaved, and FormCloseQuery asks before they are lost,
  // even when the search breaks off halfway.
  FConfig_saved = false;
  for (int c = 0; c < kConfigColCount; ++c) fGrid.SetCells(c, 0, ConfigColumnHeaders[static_cast<size_t>(c)]);
  GridChanged();

  fScanInProgress = true;
  // However the search ends, the bar no longer names the control unit and unit it was asking.
  struct TScanGuard {
    THW_Scan_Form& form;
    // Also runs when a link call throws; otherwise fScanInProgress would stay set and
    // StartDiagnostics1Click would refuse from then on.
    ~TScanGuard() {
      form.fScanInProgress = false;
      form.SetPanel(0, "");
      form.SetPanel(1, "");
    }
  } guard{*this};

  // A port that returns false ends the whole search and leaves the higher ports unasked. The rows
  // and nodes gathered up to then remain.
  for (int p = 1; p <= PortCount; ++p) {
    if (!System_Ports[static_cast<size_t>(p - 1)]) continue;
    if (!SearchPort(HWTree->AddChild(pc, T(txt::Port, p)), p, maxCUs)) break;
  }
  // The bar says complete when the search is reported so.
  SetPanel(2, Err_No == lrOK ? T(txt::ScanCompleted) : std::string());
  return true;
}

// One port's loop; false when the search ends here (a link failure, or a control unit with no
// units behind it). The loop's control units take their addresses in turn: once one has answered,
// the first that does not is past the end of the loop, and the port's search ends with the units
// found.
bool THW_Scan_Form::SearchPort(plat::TTreeNode* aPortNode, int aPort, int aMaxCUs) {
  Err_No = lrOK;
  int ilaResult = lrOK;
  InitialiseLoopAddress(aPort, ilaResult);

  for (int c = 1; c <= aMaxCUs; ++c) {
    SetPanel(0, T(txt::ScanningCtrl, c));
    Err_No = 1;
    int units = 0;
    SetUnitAddress(aPort, c, units, Err_No);
    // With control units 1 to 3 answering and 4 silent, the status line reports 3 found, Err_No is
    // put back to lrOK and true lets the next port have its turn. Without that reset the search
    // would be reported as failed. Silence from control unit 1 is no end of loop and falls through
    // to the failure below.
    if (Err_No != lrOK && c > 1) {
      AddStatus(modeltext::Format(T(txt::LoopEnds), aPort, c - 1, c, GetCommsErrorText(Err_No, false)));
      AddStatus("");
      Err_No = lrOK;
      return true;
    }
    // Added before the result is tested, so when control unit 1 fails or has no units, the tree
    // still shows where the search stopped.
    plat::TTreeNode* ctrlNode = HWTree->AddChild(aPortNode, T(txt::Ctrl, c));
    if (Err_No != lrOK || units == 0) return false;

    // Unit 0 is the control unit itself, so 2 units mean three passes: 0, 1 and 2.
    for (int u = 0; u <= units; ++u) {
      SetPanel(1, T(txt::Dcm, u));
      Err_No = 1;
      std::string typeText;
      const int type = RequestUnitType(aPort, c, u, Err_No, typeText);
      // The type decides the channels and the grid columns, so without it the unit cannot be
      // entered and the search ends, unlike with a missing version.
      if (Err_No != lrOK) return false;
      // Separates the type request from the version request to the same unit. The length follows
      // the Scan speed menu and is read anew for each unit.
      plat::Sleep(Slow1->Checked ? SlowPause : FastPause);
      // A failed version request does not end the search; its result stays in Err_No.
      Err_No = 1;
      std::string version;
      RequestUnitVersion(aPort, c, u, Err_No, version);
      plat::TTreeNode* unitNode =
          HWTree->AddChild(ctrlNode, T(txt::Dcm, u) + T(txt::VersionOpen) + version + T(txt::VersionClose));

      const bool controlUnit = type == 1 || type == 2;
      // The version is compared as text: a control unit with exactly "01.01" has 4 channels, with
      // other text 8. Units of other types, unknown ones included, get 4.
      const int channels = controlUnit && version != "01.01" ? 8 : 4;
      for (int h = 1; h <= channels; ++h) {
        AddGridRow(aPort, c, u, h, type, version);
        // Each channel gets a grid row, but a tree node only where ChannelKind knows a
        // description.
        if (const THWScanText* kind = ChannelKind(type, h)) HWTree->AddChild(unitNode, T(txt::Chan, h) + T(*kind));
      }
    }
    // The tree is opened and painted after each control unit, so the operator can follow a long
    // search.
    HWTree->FullExpand();
    HWTree->Repaint();
  }
  return true;
}

// Writes one channel as a new grid row. The type decides which of the numbering columns are
// filled; the others are left alone, and the closing block gives each row the same starting
// values.
void THW_Scan_Form::AddGridRow(int aPort, int aCU, int aUnit, int aChannel, int aType, const std::string& aVersion) {
  using namespace gridcol;
  // The row count is the index just past the last row: 1 for the first channel, directly below the
  // headings.
  TDataRow row(&fGrid, fGrid.RowCount());
  const auto number = [&row](int aCol, int aValue) { row.SetCell(aCol, std::to_string(aValue)); };
  row.SetCell(PC, "1");
  number(PT, aPort);
  number(CU, aCU);
  number(DCM, aUnit);
  number(CH, aChannel);
  // The cast is made only for 1 to 4; other numbers become htUnknown instead of a value outside
  // these types.
  row.SetHardwareType(aType >= 1 && aType <= 4 ? static_cast<THardwareType>(aType) : htUnknown);
  const int h = aChannel;
  if (aType == 1 || aType == 2) {
    // Current clamps on channels 1, 2, 5, 6 and probes on 3, 4, 7, 8, each numbered 1 to 4.
    const int numberInKind = h <= 2 ? h : h <= 4 ? h - 2 : h <= 6 ? h - 2 : h - 4;
    const bool clamp = h <= 2 || h == 5 || h == 6;
    // Channel 5 is clamp 3 (5 - 2) and goes to CT; channel 7 is probe 3 (7 - 4) and goes to TP.
    // Celllbl takes the same number, so a clamp and a probe of one control unit can share it.
    number(clamp ? CT : TP, numberInKind);
    number(Celllbl, numberInKind);
    // Channels 1 to 4 are the ones that ChannelKind describes as volt free, and the two must
    // agree.
    if (h <= 4) number(VF, h);
  }
  if (aType == 3 || aType == 4) {
    number(VT, h);
    number(BlkFr, h);
    number(Celllbl, h);
  }
  // Type 4 alone has the ohmic measurement, matching its "V & IR" text in the tree.
  if (aType == 4) number(ZI, h);
  row.SetCell(Battlbl, "1");
  row.SetCell(Strlbl, "1");
  number(BatNo, 1);
  number(StrNo, 1);
  row.SetCell(Ver, aVersion);
  row.SetCell(HV, "0.00");
  row.SetCell(LV, "0.00");
  row.SetCell(HZ, "0.000");
  row.SetCell(LZ, "0.000");
  for (int col : {HT, LT, HC, LC}) row.SetCell(col, "0");
  // Called per row, so the grid grows while the search runs; the first data row also turns the
  // heading into a fixed row.
  GridChanged();
}

// -----------------------------------------------------------------------------------------------
// Saving and closing

void THW_Scan_Form::SaveAs1Click() {
  if (fGrid.RowCount() <= 1) {
    plat::Dialogs().MessageDlg(T(txt::NothingToSave), plat::TMsgDlgType::mtWarning, plat::mbOK);
    return;
  }
  plat::TSaveDialogOptions options;
  options.title = T(txt::SaveTitle);
  options.initialDir = fWorkingDirectory.string();
  options.filter = T(txt::ConfigFiles) + " (*.cfg)|*.CFG";
  options.defaultExt = "txt";
  options.fileName = "batconfig.cfg";
  const std::optional<std::string> chosen = plat::Dialogs().PromptForSaveFile(options);
  // Cancelled or no name given: nothing is written and nothing is said.
  if (!chosen || chosen->empty()) return;

  fs::path config(*chosen);
  // A bare name is placed in the working folder, not in whatever directory the process currently
  // has.
  if (config.is_relative()) config = fWorkingDirectory / config;
  const fs::path folder = config.parent_path();
  if (!plat::DirectoryExists(folder)) {
    ErrorBox(T(txt::NotSavedError) + modeltext::Format(T(txt::FolderMissing), folder.string()));
    return;
  }
  try {
    // The grid is written first, then the tree beside it. A failure of either returns before
    // FConfig_saved is set, so unsaved results still bring up the question on closing.
    fGrid.WriteToFile(config.string());
  } catch (const EGridFileError& e) {
    ErrorBox(T(txt::NotSavedError) + e.what());
    return;
  }
  std::string error;
  if (!HWTree->SaveToFile(TreeFileBeside(config), &error)) {
    ErrorBox(T(txt::NotSavedError) + error);
    return;
  }
  FConfig_saved = true;
  // Shown without extension because the name stands for two files: "site" for "site.cfg" and
  // "site.tvt".
  plat::Dialogs().ShowMessage(T(txt::FilesFor) + plat::ChangeFileExt(config.string(), "") + T(txt::HaveBeenSaved));
}

// True lets the window close. The question is whether to exit without saving, so Yes gives true
// and any other answer keeps the form open; an empty grid or a saved one closes without it.
bool THW_Scan_Form::FormCloseQuery() {
  if (fGrid.RowCount() < 2 || FConfig_saved) return true;
  const std::string text = T(txt::NotSaved1) + "\r" + T(txt::NotSaved2) + "\r\r" + T(txt::NotSaved3);
  return plat::Dialogs().MessageDlg(text, plat::TMsgDlgType::mtWarning, plat::mbYesNo) == plat::mrYes;
}

// The form's own question comes first; if the operator stays, the base class is not asked.
bool THW_Scan_Form::CloseQuery() { return FormCloseQuery() && plat::TForm::CloseQuery(); }

void THW_Scan_Form::DoClose(plat::TCloseAction& aAction) {
  // Closed without waiting, the window goes; a modal run ends and its opener frees it.
  if (aAction == plat::caHide && !Modal()) aAction = plat::caFree;
  plat::TForm::DoClose(aAction);
}

void THW_Scan_Form::DoHide() {
  // A form hidden before the first tick must not start the port check afterwards; FormShow starts
  // the timer again at the next showing.
  PortCheckTimer->SetEnabled(false);
  plat::TForm::DoHide();
}

// -----------------------------------------------------------------------------------------------
// Menus

// Every item of the menu unchecked, the chosen one checked.
void THW_Scan_Form::Fast1Click() {
  for (int i = 0; i < ScanSpeed1->Count(); ++i) ScanSpeed1->Items(i)->Checked = false;
  Fast1->Checked = true;
  Invalidate();
}

void THW_Scan_Form::Slow1Click() {
  for (int i = 0; i < ScanSpeed1->Count(); ++i) ScanSpeed1->Items(i)->Checked = false;
  Slow1->Checked = true;
  Invalidate();
}

// Refused during a search, since both would use the link. Otherwise the factory makes a window
// with the settings this form was constructed with, and the call returns only after the modal run
// has ended.
void THW_Scan_Form::StartDiagnostics1Click() {
  if (fScanInProgress) {
    ErrorBox(T(txt::DiagnosticsWhileScanning));
    return;
  }
  if (!gDiagnostics) {
    if (!gDiagnosticsFactory) {
      LogError("The diagnostics window is not available");
      return;
    }
    gDiagnostics = gDiagnosticsFactory(fReverseCurrent, fAtexDcmFound, fTimeouts);
    // The factory may decline by returning nothing; the click then has no effect.
    if (!gDiagnostics) return;
  }
  gDiagnostics->ShowModal();
  // The window frees itself when it closes.
  gDiagnostics.reset();
}
