#pragma once
// The hardware search window ("Hardware Scan") as a headless form. It finds the control units and
// DCMs on the RS-485 loops of the ports the engineer ticks, writes one configuration row per
// channel into its grid (the 29 columns of "batconfig.cfg") and builds a tree of ports, control
// units, units and channels, which it saves as "HardwareTree.tvt" in the working folder. "Save
// As..." writes the grid where the engineer chooses and the tree beside it. The window also opens
// the diagnostics window.
//
// Threads: the main thread only, with scanning stopped. The search is synchronous: it talks to the
// hardware through the link senders (which take the link's lock per command) and pauses on the
// platform clock without handling window messages, so no other command can slip in between and
// the operator's input waits until it ends. The status list, the status bar and the tree ask
// their view to paint at once (Repaint) as they change, so the engineer follows the search. It
// takes no model lock. Boxes and questions go through plat::Dialogs().
//
// The form is shown through the form host under its class name "THW_Scan_Form" (the main window
// opens it modally when no configuration exists, and from its menu); its view (link/qt) shows the
// controls and forwards the operator's input to them. The one-second port check runs on the
// form's TTimer. Tests drive the form directly.

#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/files/QMDataGrid.h"
#include "link/QMComms.h"
#include "platform/Controls.h"
#include "platform/Dialogs.h"
#include "platform/ExtCtrls.h"
#include "platform/Forms.h"
#include "platform/Menus.h"
#include "platform/Spin.h"
#include "platform/StdCtrls.h"
#include "platform/Timers.h"

class TTimeoutsConfig;

// ---------------------------------------------------------------------------------------------
// The diagnostics window as the hardware search opens it. The diagnostics unit installs the
// factory; the search creates the window when none exists, shows it modally and frees it when it
// has closed.

class IDiagnosticsWindow {
 public:
  virtual ~IDiagnosticsWindow() = default;
  // Shows the window modally: returns (the modal result) when the engineer has closed it.
  virtual int ShowModal() = 0;
};

// Creates the diagnostics window with the reverse-current mode, the ATEX mode and the "Timeouts"
// settings section (not owned); no port is preset.
using TDiagnosticsWindowFactory = std::function<std::unique_ptr<IDiagnosticsWindow>(
    bool aReverseCurrentMode, bool aAtexMode, TTimeoutsConfig* aTimeouts)>;
// Installs the factory (an empty one removes it).
void SetDiagnosticsWindowFactory(TDiagnosticsWindowFactory aFactory);

// ---------------------------------------------------------------------------------------------

// A text of the form: its key and the English text used when the language data lacks the key.
struct THWScanText {
  std::string_view Key;
  std::string_view English;
};

class TlxLangLinked;

// The hardware grid on the form: the cells of a configuration grid, its first rows fixed (they stay
// in view and are drawn as headings). The view reads the cells, under the grid's own lock, when it
// paints; the form tells it when rows or cells changed.
class THWGridControl : public plat::TControlBase {
 public:
  THWGridControl(plat::TComponent* AOwner, TQMDataGrid& aGrid) : plat::TControlBase(AOwner, nullptr), grid_(aGrid) {}
  const TQMDataGrid& Grid() const { return grid_; }
  int FixedRows() const { return fixedRows_; }
  void SetFixedRows(int aRows);
  // The grid's rows or cells changed.
  void GridChanged() { Changed(plat::chStructure); }

 private:
  TQMDataGrid& grid_;
  int fixedRows_ = 0;
};

class THW_Scan_Form : public plat::TForm {
 public:
  static constexpr int PortCount = 16;
  static constexpr int MinCUs = 1, MaxCUs = 31;
  static constexpr int PortCheckInterval = 1000;  // ms from showing to the port check
  static constexpr int FastPause = 25, SlowPause = 500;  // ms between a unit's type and version
  static constexpr std::array<int, 3> PanelWidths{150, 100, 50};
  static constexpr int kClientWidth = 960, kClientHeight = 600;

  // The working folder (the controller's), the "Reverse current" setting, the "Timeouts" section
  // (not owned; nullptr: the link's defaults) and whether ATEX DCMs were found, for the
  // diagnostics window. The form becomes the process-wide one (Current) until it is freed.
  THW_Scan_Form(std::filesystem::path aWorkingDirectory, bool aReverseCurrent, TTimeoutsConfig* aTimeouts,
                bool aAtexDcmFound, plat::TComponent* AOwner = nullptr);
  ~THW_Scan_Form() override;

  // The one hardware search window, or nullptr; cleared when it is freed, so the main window
  // creates a new one next time.
  static THW_Scan_Form* Current();

  // ---------------------------------------------------------------------------------------------
  // Texts (by key in the active language; the controls take them at creation and at every
  // language change)

  std::string SearchCaption() const;
  std::string CancelCaption() const;
  std::string MaxCUsCaption() const;
  std::string StatusCaption() const;
  std::string GridCaption() const;
  std::string TreeCaption() const;
  // Menus: "File" ("Save As...", "Close"), "Scan speed" ("Fast", "Slow"), "Diagnostics" ("Start
  // Diagnostics"): each menu's caption first, then its items.
  std::vector<std::vector<std::string>> MenuCaptions() const;
  // Every text the form looks up, for the language data.
  static std::span<const THWScanText> Texts();
  // "The value you just entered (%s) is not a whole number from %d to %d." in the active language:
  // the hardware search and the diagnostics window refuse a whole number outside its field alike.
  static std::string FieldRangeText();

  // ---------------------------------------------------------------------------------------------
  // Controls (owned by the form)

  plat::TMainMenu* MainMenu1;
  plat::TMenuItem *File1, *SaveAs1, *Close1, *ScanSpeed1, *Fast1, *Slow1, *Diagnostics1, *StartDiagnostics1;
  // Port boxes "1" to "16" at index 0 to 15; disabled until the port check finds the port.
  std::array<plat::TCheckBox*, PortCount> PortBoxes{};
  plat::TLabel* MaxCUsLabel;
  plat::TSpinEdit* MaxCUsEdit;  // "Max CUs per port", 1 to 31
  plat::TButton *SearchBtn, *CancelBtn;
  plat::TLabel *StatusLabel, *GridLabel, *TreeLabel;
  plat::TListBox* StatusList;
  THWGridControl* HWGrid;
  plat::TTreeViewBase* HWTree;
  plat::TStatusBar* StatusBar1;  // panels 1 to 3 at index 0 to 2
  plat::TTimer* PortCheckTimer;  // one second after showing, once
  TlxLangLinked* lxLang1;

  plat::TCheckBox& PortBox(int aPortNo) const;
  // Ticks or unticks a port's box; a disabled box does not change.
  void SetPortChecked(int aPortNo, bool aChecked);

  // "Max CUs per port": the field's text ("1" at start).
  std::string MaxCUsText() const;
  void SetMaxCUsText(std::string aText);
  // The field's number when it is a whole number from 1 to 31, else nothing (the search refuses it).
  std::optional<int> MaxCUsValue() const;

  std::vector<std::string> StatusLines() const;
  std::array<std::string, 3> Panels() const;

  TQMDataGrid& HW_Grid() { return fGrid; }
  const TQMDataGrid& HW_Grid() const { return fGrid; }
  // The grid's fixed rows: its first row once it has more than one.
  int GridFixedRows() const { return HWGrid->FixedRows(); }
  plat::TTreeViewBase& HW_Tree() { return *HWTree; }
  const plat::TTreeViewBase& HW_Tree() const { return *HWTree; }

  bool FastChecked() const { return Fast1->Checked; }
  bool SlowChecked() const { return Slow1->Checked; }

  // The port-check timer: started when the form is shown, stopped by its first tick.
  bool PortCheckTimerEnabled() const;

  // ---------------------------------------------------------------------------------------------
  // Handlers

  // Showing (OnShow): starts the port-check timer, sets the grid to one row and empties the
  // status list.
  void FormShow();
  // The timer's tick: the ports present, then the saved hardware tree of the working folder.
  void PortCheckTimerTimer();
  // "Search": a "Max CUs per port" that is no whole number from 1 to 31 is refused with a message
  // before anything changes.
  void SearchBtnClick() { Search_For_System(); }
  void Search_For_System();
  // The search itself; false when no port is ticked. A link failure ends it with true and the
  // result code in Err_No; a control unit that does not answer after others on its port did ends
  // that port's loop, not the search.
  bool Do_HW_Search();
  // "File" > "Save As...".
  void SaveAs1Click();
  // "File" > "Close" and "Cancel": the form closes as the close box closes it, when
  // FormCloseQuery agrees. Shown without waiting, it then frees itself (Release); shown modally,
  // its run ends and its opener frees it.
  void Close1Click() { Close(); }
  void CancelBtnClick() { Close(); }
  // Whether the form may close: asks when rows of a search have not been saved.
  bool FormCloseQuery();
  bool CloseQuery() override;
  // "Scan speed" > "Fast" / "Slow".
  void Fast1Click();
  void Slow1Click();
  // "Diagnostics" > "Start Diagnostics".
  void StartDiagnostics1Click();
  // The active language changed: every caption of the form in the new language.
  void lxLang1ChangeLanguage();

  // ---------------------------------------------------------------------------------------------
  // Fields

  bool fScanInProgress = false;
  TPortNumberArray Available_PT_Count{};
  TPortNumberArray System_Ports{};
  // Attempts in, result code out, of the latest link call (0 until a link call has run).
  int Err_No = 0;
  bool FConfig_saved = true;

 protected:
  void DoHide() override;
  void DoClose(plat::TCloseAction& aAction) override;

 private:
  void CreateControls();
  void AddStatus(std::string aLine);
  void SetPanel(int aPanel, std::string aText);
  void GridChanged();
  void AddGridRow(int aPort, int aCU, int aUnit, int aChannel, int aType, const std::string& aVersion);
  bool SearchPort(plat::TTreeNode* aPortNode, int aPort, int aMaxCUs);
  void LoadSavedTree();
  void SaveSearchTree();
  void ErrorBox(const std::string& aText) const;

  std::filesystem::path fWorkingDirectory;
  bool fReverseCurrent;
  TTimeoutsConfig* fTimeouts;
  bool fAtexDcmFound;
  TQMDataGrid fGrid;
};
QM_DECLARE_TYPEINFO(THW_Scan_Form);
