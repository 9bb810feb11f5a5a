#pragma once
// The diagnostics window ("Diagnostics") as a headless form. A service engineer sends one link
// command at a time to a chosen port, control unit, unit (0: the control unit itself) and channel,
// and reads what came back three ways: decoded values in fixed fields, lines in the " Status "
// pane, and the reply's 4-byte groups in hexadecimal in the "Comms Data" pane. The main window's
// system test opens it (scanning stopped, port preset) through the window registry, the hardware
// search through the factory of link/Sys_Setup.h (no port); each opening makes a new form, shown
// modally and freed when it has closed. Every address field (and SSF's frequency) is checked
// before a command is built: a field that is no whole number in its range is named in a message
// and nothing is sent.
//
// Threads: the main thread only. A command's link call runs on the main thread and blocks the form
// until its reply or time-out: the buttons are disabled and the form asks its view to paint them
// (Repaint) before the call, and no event is handled until the call returns; every button is
// enabled again afterwards, also after a failure. Releasing TFO polls the link's lock every 10 ms
// for at most 9 s under the wait cursor, handling no input. Boxes and questions go through
// plat::Dialogs(); texts come from the form's own translation component (lxLang1) in the active
// language. The view (link/qt) only shows the controls and hands the operator's input to them.

#include <array>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "link/QMComms.h"
#include "link/Sys_Setup.h"
#include "platform/Buttons.h"
#include "platform/ComCtrls.h"
#include "platform/Forms.h"
#include "platform/Menus.h"
#include "platform/Spin.h"
#include "platform/StdCtrls.h"
#include "platform/Timers.h"

class TlxLangLinked;
class TTimeoutsConfig;

// The window's edit fields of one kind in channel order. Clear empties the text of every field it
// holds; the fields stay in the list (the form owns them).
class TChannelList : public plat::TList {
 public:
  plat::TEdit* Fields(int aIndex) const { return static_cast<plat::TEdit*>(Items(aIndex)); }
  void Clear();
};

// A text of the form: its key and the English text used when the language data lacks the key.
struct TDiagnosticsText {
  std::string_view Key;
  std::string_view English;
};

class TDiagnostics_Form : public plat::TForm, public IDiagnosticsWindow {
 public:
  static constexpr int kClientWidth = 800;
  static constexpr int kClientHeight = 640;
  static constexpr int kTfoInterval = 1000;      // ms between the SUA frames of TFO
  static constexpr int kReleasePoll = 10;        // ms between looks at the link's lock
  static constexpr int kReleaseLimit = 9000;     // ms that releasing TFO waits at most
  static constexpr int kDefaultOhmicTimeout = 5000;  // ms for RZD, RZN and GZH without "RZD" set
  static constexpr int kVersionPause = 25;       // ms between RVU and RVD or RZD

  // Stores the reverse-current mode, the ATEX mode and the "Timeouts" settings section (not
  // owned; nullptr: no override). aVersion is the program's version for the title of printed
  // panes. The form becomes the process-wide one (Current) until it is freed.
  TDiagnostics_Form(plat::TComponent* AOwner, bool aReverseCurrentMode, bool aAtexMode, TTimeoutsConfig* aTimeouts,
                    std::string aVersion = {});
  ~TDiagnostics_Form() override;

  static TDiagnostics_Form* Current();
  // Shows the form modally (IDiagnosticsWindow); returns its modal result.
  int ShowModal() override;

  // The port field's number, 0 when it is not a number. Writing sets PT_Addr and shows it.
  int PortNo() const;
  void SetPortNo(int aPortNo);

  // Every text the form looks up, for the language data.
  static std::span<const TDiagnosticsText> Texts();
  // A text in the active language.
  std::string Text(const TDiagnosticsText& aText) const;

  // ---------------------------------------------------------------------------------------------
  // Controls (owned by the form)

  plat::TMainMenu* MainMenu1;
  plat::TMenuItem *File1, *Close1;
  // The four address boxes: a number field with arrows and the three ways the next command
  // changes it. Index 0 port, 1 control unit, 2 unit, 3 channel.
  plat::TGroupBox *gbPort, *gbControlUnit, *gbUnit, *gbChannel;
  plat::TSpinEdit *PT_Edit, *CU_Edit, *UN_Edit, *CH_Edit;
  plat::TRadioButton *PT_Manual, *PT_AutoDec, *PT_AutoInc;
  plat::TRadioButton *CU_Manual, *CU_AutoDec, *CU_AutoInc;
  plat::TRadioButton *UN_Manual, *UN_AutoDec, *UN_AutoInc;
  plat::TRadioButton *CH_Manual, *CH_AutoDec, *CH_AutoInc;
  // The value fields (read-only) with their labels and unit labels, channels 1 to 4.
  plat::TLabel *VoltageLabel, *TemperatureLabel, *CurrentLabel, *OhmicLabel, *RippleLabel;
  std::array<plat::TEdit*, 4> V_Ch, T_Ch, I_Ch, Z_Ch;
  std::array<plat::TLabel*, 4> V_Unit, T_Unit, I_Unit, Z_Unit;
  plat::TEdit* RippleEdit;
  plat::TLabel* RippleUnit;
  // The panes.
  plat::TGroupBox *gbStatus, *gbComms;
  plat::TRichEdit *StatusEdit, *CommsEdit;
  // The commands.
  plat::TPageControl* PageControl1;
  plat::TTabSheet *tsGeneral, *tsExtended;
  plat::TButton *ILA, *SUA, *SVD, *RSD, *RTU, *RVU, *RVD, *RZD, *ALB, *LED, *SDC, *CDC, *CPF, *XTR, *MSG, *RST, *DIA;
  plat::TSpeedButton* TFO;
  plat::TGroupBox *gbDCM3S, *gbDCM5;
  plat::TButton *RVN, *RZN, *SFU, *GTU, *GSD, *GZH, *GVH, *GFU, *SSF, *GSF;
  plat::TLabel *RVNLabel, *RZNLabel, *SFULabel, *GTULabel, *GSDLabel, *GZHLabel, *GVHLabel, *GFULabel;
  plat::TComboBox* GSDChoice;
  plat::TSpinEdit* SSFEdit;
  plat::TEdit* GSFEdit;
  plat::TTimer* TFOTimer;
  TlxLangLinked* lxLang1;

  // ---------------------------------------------------------------------------------------------
  // Fields

  bool fAtexMode;
  bool fReverseCurrentMode;
  TTimeoutsConfig* fTimeouts;
  TPortNumberArray fPortsAvailableArray{};
  int PT_Addr = 0, CU_Addr = 0, UN_Addr = 0, CH_Addr = 0;
  int Err_No = 0;
  std::string UN_Type, UN_Version;
  int UN_Qty = 0;
  TReplyGroups Hex_Data;
  int Data_Len = -1;
  bool FPTJustSet = true, FCUJustSet = true, FUNJustSet = true, FCHJustSet = true;
  TChannelList* fZChannels;
  std::string fVersion;

  // ---------------------------------------------------------------------------------------------
  // Handlers

  void FormShow(plat::TObject* Sender);
  void Close1Click(plat::TObject* Sender);
  // "General"
  void ILAClick(plat::TObject* Sender);
  void SUAClick(plat::TObject* Sender);
  void SVDClick(plat::TObject* Sender);
  void RSDClick(plat::TObject* Sender);
  void RTUClick(plat::TObject* Sender);
  void RVUClick(plat::TObject* Sender);
  void RVDClick(plat::TObject* Sender);
  void RZDClick(plat::TObject* Sender);
  void ALBClick(plat::TObject* Sender);
  void LEDClick(plat::TObject* Sender);
  void SDCClick(plat::TObject* Sender);
  void CDCClick(plat::TObject* Sender);
  void CPFClick(plat::TObject* Sender);
  void XTRClick(plat::TObject* Sender);
  void MSGClick(plat::TObject* Sender);
  void RSTClick(plat::TObject* Sender);
  void DIAClick(plat::TObject* Sender);
  void TFOClick(plat::TObject* Sender);
  void TFOTimerTimer(plat::TObject* Sender);
  // "Extended"
  void RVNClick(plat::TObject* Sender);
  void RZNClick(plat::TObject* Sender);
  void SFUClick(plat::TObject* Sender);
  void GTUClick(plat::TObject* Sender);
  void GSDClick(plat::TObject* Sender);
  void GZHClick(plat::TObject* Sender);
  void GVHClick(plat::TObject* Sender);
  void GFUClick(plat::TObject* Sender);
  void SSFClick(plat::TObject* Sender);
  void GSFClick(plat::TObject* Sender);
  // The port field lost the focus: the port check.
  void PT_EditExit(plat::TObject* Sender);
  // A pane: Shift + left click empties it, Ctrl + left click prints it.
  void PaneMouseDown(plat::TObject* Sender, plat::TMouseButton Button, plat::TShiftState Shift, int X, int Y);
  // The "Extended" tab or the "DCM5" group: Ctrl + Alt + right click shows or hides SSF and GSF.
  void ExtendedMouseDown(plat::TObject* Sender, plat::TMouseButton Button, plat::TShiftState Shift, int X,
                         int Y);
  // The active language changed: the GSD choice is filled again.
  void lxLang1ChangeLanguage(plat::TObject* Sender);

 private:
  void CreateControls();
  plat::TButton* CommandButton(plat::TControlBase* aParent, const char* aName, int aLeft, int aTop, int aWidth,
                               void (TDiagnostics_Form::*aHandler)(plat::TObject*));
  void JustSet(int aBox);
  // Stops TFO's timer, checks the address fields, steps the addresses, reads them and empties the
  // value fields. False (nothing stepped, read or emptied) when a field is refused.
  bool PrepareCommand();
  bool CheckedField(int aBox);
  // Runs a link call with every button disabled (painted first); a raised link failure sets Err_No.
  // False when the call raised EQMCommsException.
  bool LinkCall(const std::function<void()>& aCall);
  void SetButtonsEnabled(bool aEnabled, const plat::TControlBase* aExcept = nullptr);
  void AddStatus(const std::string& aLine);
  void AddError();
  void ShowReplyGroups();
  std::string Address(bool aCU, bool aUnit, bool aChannel) const;
  std::string Sending(const char* aCommand) const;
  bool NeedsUnit(bool aDCM, const TDiagnosticsText& aError);
  bool AtexConfirmed();
  int OhmicTimeout() const;
  std::string RelayName(int aChannel) const;
  void ShowVoltages(const TLinkValues& aValues);
  void ShowCurrentsAndTemps(const TLinkValues& aValues, int aFirstChannel);
  void FillGSDChoice();
  void SwitchRelay(bool aSet);
  void ReadOhmicExtended(bool aGZH);
  void ReadVoltagesExtended(bool aGVH);
};
QM_DECLARE_TYPEINFO(TDiagnostics_Form);

// ---------------------------------------------------------------------------------------------
// Start-up of the window program

// What each opening from the window registry is made with: the "Reverse current" setting, whether
// the controller found ATEX DCMs, and the "Timeouts" section (not owned).
struct TDiagnosticsOptions {
  bool ReverseCurrentMode = false;
  bool AtexMode = false;
  TTimeoutsConfig* Timeouts = nullptr;
};

// Makes the window available: the hardware search's factory (SetDiagnosticsWindowFactory) and the
// window registry's class "TDiagnostics_Form" (options read at each opening). aVersion is the
// program's version (TQMControl::GetVersionString) for the title of printed panes.
void InstallDiagnosticsWindow(std::string aVersion, std::function<TDiagnosticsOptions()> aOptions);
void UninstallDiagnosticsWindow();
