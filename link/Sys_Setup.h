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
// platform clock without handling window messages, so no other command can slip in between. It
// takes no model lock. Boxes and questions go through plat::Dialogs().
//
// The operator interface's window shows this form: it forwards the port boxes, the number field,
// the buttons and menus to the handlers below, runs the one-second port-check timer while
// PortCheckTimerEnabled is set, and redraws on OnChange. Tests drive the form directly.

#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/files/QMDataGrid.h"
#include "link/QMComms.h"
#include "platform/Controls.h"
#include "platform/Dialogs.h"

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

class THW_Scan_Form {
 public:
  using TNotify = std::function<void()>;

  static constexpr int PortCount = 16;
  static constexpr int MinCUs = 1, MaxCUs = 31;
  static constexpr int PortCheckInterval = 1000;  // ms from showing to the port check
  static constexpr int FastPause = 25, SlowPause = 500;  // ms between a unit's type and version
  static constexpr std::array<int, 3> PanelWidths{150, 100, 50};

  // The working folder (the controller's), the "Reverse current" setting, the "Timeouts" section
  // (not owned; nullptr: the link's defaults) and whether ATEX DCMs were found, for the
  // diagnostics window. The form becomes the process-wide one (Current) until it is freed.
  THW_Scan_Form(std::filesystem::path aWorkingDirectory, bool aReverseCurrent, TTimeoutsConfig* aTimeouts,
                bool aAtexDcmFound);
  ~THW_Scan_Form();
  THW_Scan_Form(const THW_Scan_Form&) = delete;
  THW_Scan_Form& operator=(const THW_Scan_Form&) = delete;

  // The one hardware search window, or nullptr; cleared when it is freed, so the main window
  // creates a new one next time.
  static THW_Scan_Form* Current();

  // ---------------------------------------------------------------------------------------------
  // Texts (by key in the active language)

  std::string Caption() const;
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

  // ---------------------------------------------------------------------------------------------
  // Controls

  struct TCheckBox {
    std::string Caption;
    bool Enabled = false;
    bool Checked = false;
  };
  // Port boxes "1" to "16"; disabled until the port check finds the port.
  const TCheckBox& PortBox(int aPortNo) const;
  // Ticks or unticks a port's box; a disabled box does not change.
  void SetPortChecked(int aPortNo, bool aChecked);

  // "Max CUs per port": the field's text ("1" at start).
  const std::string& MaxCUsText() const { return fMaxCUsText; }
  void SetMaxCUsText(std::string aText);
  // The field's number, kept within 1 to 31; a text that is no number raises plat::EConvertError.
  int MaxCUsValue() const;

  const std::vector<std::string>& StatusLines() const { return fStatus; }
  // Status bar panels 1 to 3 at index 0 to 2.
  const std::array<std::string, 3>& Panels() const { return fPanels; }

  TQMDataGrid& HW_Grid() { return fGrid; }
  const TQMDataGrid& HW_Grid() const { return fGrid; }
  // The grid's fixed rows: its first row once it has more than one.
  int GridFixedRows() const { return fGridFixedRows; }
  plat::TTreeViewBase& HW_Tree() { return fTree; }
  const plat::TTreeViewBase& HW_Tree() const { return fTree; }

  bool FastChecked() const { return fFast; }
  bool SlowChecked() const { return fSlow; }

  // The port-check timer: started when the form is shown, stopped by its first tick.
  bool PortCheckTimerEnabled() const { return fPortCheckTimer; }
  // True once the form has closed: its owner frees it.
  bool Closed() const { return fClosed; }

  // ---------------------------------------------------------------------------------------------
  // Handlers

  // Showing: starts the port-check timer, sets the grid to one row and empties the status list.
  void FormShow();
  // The timer's tick: the ports present, then the saved hardware tree of the working folder.
  void PortCheckTimerTimer();
  // "Search".
  void SearchBtnClick() { Search_For_System(); }
  void Search_For_System();
  // The search itself; false when no port is ticked. A link failure ends it with true and the
  // result code in Err_No.
  bool Do_HW_Search();
  // "File" > "Save As...".
  void SaveAs1Click();
  // "File" > "Close", "Cancel" and the close box: true when the form closed.
  bool Close1Click() { return Close(); }
  bool CancelBtnClick() { return Close(); }
  bool Close();
  // Whether the form may close: asks when rows of a search have not been saved.
  bool FormCloseQuery();
  // "Scan speed" > "Fast" / "Slow".
  void Fast1Click();
  void Slow1Click();
  // "Diagnostics" > "Start Diagnostics".
  void StartDiagnostics1Click();

  // A visible part of the form changed (status line, panel, tree, boxes).
  TNotify OnChange;
  // The form closed (after Close returned true).
  TNotify OnClose;

  // ---------------------------------------------------------------------------------------------
  // Fields

  bool fScanInProgress = false;
  TPortNumberArray Available_PT_Count{};
  TPortNumberArray System_Ports{};
  // Attempts in, result code out, of the latest link call (0 until a link call has run).
  int Err_No = 0;
  bool FConfig_saved = true;

 private:
  void AddStatus(std::string aLine);
  void SetPanel(int aPanel, std::string aText);
  void Changed();
  void AddGridRow(int aPort, int aCU, int aUnit, int aChannel, int aType, const std::string& aVersion);
  bool SearchPort(plat::TTreeNode* aPortNode, int aPort, int aMaxCUs);
  void LoadSavedTree();
  void SaveSearchTree();
  void ErrorBox(const std::string& aText) const;

  std::filesystem::path fWorkingDirectory;
  bool fReverseCurrent;
  TTimeoutsConfig* fTimeouts;
  bool fAtexDcmFound;

  std::array<TCheckBox, PortCount> fPortBoxes;
  std::string fMaxCUsText = "1";
  std::vector<std::string> fStatus;
  std::array<std::string, 3> fPanels;
  TQMDataGrid fGrid;
  int fGridFixedRows = 0;
  plat::TTreeViewBase fTree;
  bool fFast = true, fSlow = false;
  bool fPortCheckTimer = false;
  bool fClosed = false;
};
