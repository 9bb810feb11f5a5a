/*
 * Lets an engineer send single link commands and see the decoded result beside the raw reply. A
 * click handler first calls PrepareCommand, which checks and steps the four address boxes and
 * copies them to PT_Addr, CU_Addr, UN_Addr and CH_Addr. It then runs its sender inside LinkCall,
 * which disables the buttons and turns a link exception into Err_No, the result the handlers
 * share. After that it fills the value fields or the status pane, and ShowReplyGroups prints the
 * reply. The loop test goes another way: TFOClick starts a timer whose ticks send SUA directly.
 */
#include "link/Sys_Main.h"

#include <cmath>

#include "core/base/ControlUnit.h"
#include "core/base/QMConfig.h"
#include "core/base/QMUtils.h"
#include "core/base/dmLanguage.h"
#include "lib/localisation/lxLngLnk.h"
#include "link/QM_Calculator.h"
#include "link/Sys_Setup.h"
#include "platform/Clock.h"
#include "platform/Dialogs.h"
#include "platform/FieldName.h"
#include "platform/Format.h"
#include "platform/Printers.h"
#include "platform/Screen.h"
#include "platform/WindowRegistry.h"
#include "platform/typeinfo/Describe.h"

BOOST_DESCRIBE_STRUCT(TDiagnostics_Form, (plat::TForm), ())
QM_TYPEINFO_CLASS(TDiagnostics_Form, "Sys_Main")

namespace {

// ---------------------------------------------------------------------------------------------
// Texts of the status lines and boxes

namespace txt {
// Each text pairs a language key with the English wording that Text() falls back to. Texts with
// placeholders go through plat::Format with a fixed argument order, for example relay name, port,
// control unit for SettingRelay, so a translation has to keep that order.
constexpr TDiagnosticsText SendingCmd{"sendingCmdToPt", "Sending %s to PT:"};
constexpr TDiagnosticsText IlaSentOk{"statIlaSentOk", "ILA sent OK"};
constexpr TDiagnosticsText UnitsOnLoop{"statUnitsOnLoop", "Units on this loop "};
constexpr TDiagnosticsText UnitVersionColon{"statUnitVersionColon", "Unit version is : "};
constexpr TDiagnosticsText UnitTypeIs{"statUnitTypeIs", "Unit type is "};
constexpr TDiagnosticsText UnitVersionIs{"statUnitVersionIs", "Unit version is "};
constexpr TDiagnosticsText VoltagesShown{"statVoltagesShown", "Voltages shown in window"};
constexpr TDiagnosticsText CurrentsTempsShown{"statCurrentsTempsShown", "Currents and Temps shown in window"};
constexpr TDiagnosticsText Reading{"statReading", "Reading "};
constexpr TDiagnosticsText AtoDCts{"statAtoDCts", " - A to D Cts = "};
constexpr TDiagnosticsText CalcIR{"statCalcIR", "  Calc IR = "};
constexpr TDiagnosticsText LoopAnswerOk{"statLoopAnswerOk", "Loop answer OK"};
constexpr TDiagnosticsText SettingRelay{"statSettingRelay", "Setting %s relay on PT:%d CU:%d"};
constexpr TDiagnosticsText SetRelay{"statSetRelay", "Set %s relay on PT:%d CU:%d"};
constexpr TDiagnosticsText ClearingRelay{"statClearingRelay", "Clearing %s relay on PT:%d CU:%d"};
constexpr TDiagnosticsText ClearedRelay{"statClearedRelay", "Cleared %s relay on PT:%d CU:%d"};
constexpr TDiagnosticsText RelayVoltage{"statRelayVoltage", "voltage alarm"};
constexpr TDiagnosticsText RelayOhmic{"statRelayOhmic", "ohmic-value alarm"};
constexpr TDiagnosticsText RelayTemperature{"statRelayTemperature", "temperature alarm"};
constexpr TDiagnosticsText RelayCurrent{"statRelayCurrent", "current alarm"};
constexpr TDiagnosticsText CheckingPowerFail{"statCheckingPowerFail", "Checking power fail on all units PT:"};
constexpr TDiagnosticsText SendingMsg{"statSendingMsg", "Sending MSG to Pt:"};
constexpr TDiagnosticsText DataFromCtrl{"statDataFromCtrl", "Data from ctrl unit "};
constexpr TDiagnosticsText StopBit{"statStopBit", "Stop bit : "};
constexpr TDiagnosticsText StartBit{"statStartBit", "Start bit : "};
constexpr TDiagnosticsText HostError{"statHostError", "Host error : "};
constexpr TDiagnosticsText CmdError{"statCmdError", "Cmd error : "};
constexpr TDiagnosticsText DcmCmd{"statDcmCmd", "DCM cmd : "};
constexpr TDiagnosticsText DcmError{"statDcmError", "DCM error : "};
constexpr TDiagnosticsText ResetError{"statResetError", "Reset error : "};
constexpr TDiagnosticsText SendingRst{"statSendingRst", "Sending RST to all ctrls on PT:"};
constexpr TDiagnosticsText Rs485Ok{"statRs485Ok", "RS-485 OK"};
constexpr TDiagnosticsText Rs485Fault{"statRs485Fault", "Fault in RS485"};
constexpr TDiagnosticsText Error{"statError", "Error: "};
constexpr TDiagnosticsText UnitCanMeasure{"statUnitCanMeasure", "Unit can measure:"};
constexpr TDiagnosticsText NoOptions{"statNoOptions", "No options returned."};
constexpr TDiagnosticsText Dcm5Firmware{"textDCM5Firmware", "DCM5 firmware version"};
constexpr TDiagnosticsText RsdUnit{"errRsdUnit", "\"RSD\" command only valid for DCMs (Quellmark Unit >= 1)."};
constexpr TDiagnosticsText RzdUnit{"errRzdUnit", "\"RZD\" command only valid for DCMs (Quellmark Unit >= 1)."};
constexpr TDiagnosticsText XtrUnit{"errXtrUnit",
                                   "\"XTR\" command only valid for Control Units (Quellmark Unit 0)."};
constexpr TDiagnosticsText AtexWarning{"dlgAtexOhmicWarning", "ATEX DCMs detected on your system. "};
constexpr TDiagnosticsText AtexLimit{"dlgAtexOhmicLimit",
                                     "Limit ohmic measurement (RZD or GZH) commands to once every 2 minutes."};
constexpr TDiagnosticsText ChannelRange{"errChannelRange", "Channel out of range 1 to 4"};
constexpr TDiagnosticsText SsfRange{"errSsfRange", "The ohmic measuring frequency must be from 0 to 65535."};
constexpr TDiagnosticsText PortNotNumber{"errPortNotNumber", "The port number is not a valid number."};
constexpr TDiagnosticsText PortNotExist{"errPortNotExist", "The port specified does not exist on this machine."};
constexpr TDiagnosticsText PortRange{"errPortRange", "Please set the port to values between '#13'%d and %d."};
constexpr TDiagnosticsText PortFreeze{"dlgPortFreeze", "Using this port will probably freeze the system."};
constexpr TDiagnosticsText PortStillUse{"dlgPortStillUse", "Do you still want use this port?"};
constexpr TDiagnosticsText NoPrinter{"errNoPrinter", "No printer installed or not working properly"};
constexpr TDiagnosticsText ReverseMode{"lblReverseCurrentMode", "REVERSE CURRENT MODE"};
constexpr TDiagnosticsText RadioVoltage{"radioVoltage", "Voltage"};
constexpr TDiagnosticsText RadioRipple{"radioRipple", "Ripple"};
constexpr TDiagnosticsText RadioTemperature{"radioTemperature", "Temperature"};
constexpr TDiagnosticsText RadioAll{"radioAll", "All"};

// Texts() hands out this array. It is kept by hand: a text added above stays out of it until it is
// listed here too.
constexpr TDiagnosticsText All[] = {
    SendingCmd, IlaSentOk, UnitsOnLoop, UnitVersionColon, UnitTypeIs, UnitVersionIs, VoltagesShown,
    CurrentsTempsShown, Reading, AtoDCts, CalcIR, LoopAnswerOk, SettingRelay, SetRelay, ClearingRelay,
    ClearedRelay, RelayVoltage, RelayOhmic, RelayTemperature, RelayCurrent, CheckingPowerFail, SendingMsg,
    DataFromCtrl, StopBit, StartBit, HostError, CmdError, DcmCmd, DcmError, ResetError, SendingRst, Rs485Ok,
    Rs485Fault, Error, UnitCanMeasure, NoOptions, Dcm5Firmware, RsdUnit, RzdUnit, XtrUnit, AtexWarning,
    AtexLimit, ChannelRange, SsfRange, PortNotNumber, PortNotExist, PortRange, PortFreeze, PortStillUse,
    NoPrinter, ReverseMode, RadioVoltage, RadioRipple, RadioTemperature, RadioAll};
}  // namespace txt

// The trailing space separates the title from the version that PaneMouseDown appends.
constexpr const char* kPrintTitle = "Diagnostics print ";
constexpr const char* kGroupEnd = "_________";
// Limits the port box and the check in PT_EditExit. That method indexes fPortsAvailableArray with
// port - 1, so the array needs at least this many entries.
constexpr int kPortCount = 16;

// The form constructed last, or null. The constructor sets it and the destructor clears it.
TDiagnostics_Form* gCurrent = nullptr;

template <class C>
C* Make(plat::TComponent* aOwner, plat::TControlBase* aParent, const char* aName, int aLeft, int aTop, int aWidth,
        int aHeight) {
  auto* c = new C(aOwner);
  c->SetName(aName);
  c->SetParent(aParent);
  c->SetBounds(aLeft, aTop, aWidth, aHeight);
  return c;
}

// A number field: its text as a whole number (blanks around it ignored); raises plat::EConvertError
// for a text that is none.
int FieldNumber(const plat::TEdit& aField) {
  std::string text = aField.Text();
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.pop_back();
  return plat::StrToInt(text);
}

}  // namespace

// -----------------------------------------------------------------------------------------------
// TChannelList

void TChannelList::Clear() {
  // A slot whose field is null is passed over, so the list can be cleared at any time.
  for (int i = 0; i < Count(); ++i)
    if (plat::TEdit* field = Fields(i)) field->SetText("");
}

// -----------------------------------------------------------------------------------------------
// Creation

TDiagnostics_Form::TDiagnostics_Form(plat::TComponent* AOwner, bool aReverseCurrentMode, bool aAtexMode,
                                     TTimeoutsConfig* aTimeouts, std::string aVersion)
    : plat::TForm(AOwner),
      fAtexMode(aAtexMode),
      fReverseCurrentMode(aReverseCurrentMode),
      fTimeouts(aTimeouts),
      fZChannels(new TChannelList),
      fVersion(std::move(aVersion)) {
  SetName("Diagnostics_Form");
  SetCaption("Diagnostics");
  BorderStyle = plat::bsSingle;
  BorderIcons = plat::biSystemMenu | plat::biMinimize;
  Position = plat::poScreenCenter;
  SetBounds(0, 0, kClientWidth, kClientHeight);
  // Must come before the rest of the constructor: the language component, the channel list, the
  // unit captions and the active page all use controls created here.
  CreateControls();
  // The texts of the active language, once the controls they name exist.
  lxLang1 = CreateFormLangLinked(*this);
  // The handler is attached only after the component exists, so the constructor also calls it once
  // by hand. Without that call GSDChoice would have no items until the first change of language.
  lxLang1->OnChangeLanguage = [this](plat::TObject* s) { lxLang1ChangeLanguage(s); };
  // The GSD choice, and the caption's " - REVERSE CURRENT MODE" in that mode.
  lxLang1ChangeLanguage(lxLang1);

  // All four address fields are used as shown by the first command.
  FPTJustSet = FCUJustSet = FUNJustSet = FCHJustSet = true;
  // Added in channel order, because the ohmic handlers reach the field of channel n as Fields(n -
  // 1).
  for (plat::TEdit* z : Z_Ch) fZChannels->Add(z);
  // The result is kept for the life of the form. PT_EditExit reads it, and sets an entry when the
  // engineer insists on a port that was not found.
  ScanComPorts(fPortsAvailableArray);
  // CreateControls leaves the unit captions of the temperature row empty; they are filled here
  // because the letter comes from TemperatureUnitChar.
  const std::string degrees = std::string("\xC2\xB0") + TemperatureUnitChar(true);
  for (plat::TLabel* unit : T_Unit) unit->SetCaption(degrees);
  PageControl1->SetActivePage(tsGeneral);
  gCurrent = this;
  OnShow = [this](plat::TObject* s) { FormShow(s); };
  DoCreate();
}

TDiagnostics_Form::~TDiagnostics_Form() {
  // The timer is stopped before anything is deleted, so no further tick is started on a form that
  // is going away.
  TFOTimer->SetEnabled(false);
  delete fZChannels;
  fZChannels = nullptr;
  // A newer form may have taken the place meanwhile; its pointer must survive the end of this one.
  if (gCurrent == this) gCurrent = nullptr;
}

TDiagnostics_Form* TDiagnostics_Form::Current() { return gCurrent; }

int TDiagnostics_Form::ShowModal() { return plat::TForm::ShowModal(); }

// Creates a command button and binds its click to a member function of this form. The form is
// passed as owner even when the parent is a tab or a group, and SetButtonsEnabled walks the form's
// components to find the buttons.
plat::TButton* TDiagnostics_Form::CommandButton(plat::TControlBase* aParent, const char* aName, int aLeft, int aTop,
                                                int aWidth, void (TDiagnostics_Form::*aHandler)(plat::TObject*)) {
  auto* b = Make<plat::TButton>(this, aParent, aName, aLeft, aTop, aWidth, 25);
  // The component name doubles as the caption; CreateControls replaces the caption afterwards for
  // DIA and RZN.
  b->SetCaption(aName);
  b->OnClick = [this, aHandler](plat::TObject* s) { (this->*aHandler)(s); };
  return b;
}

// Creates the controls from tables. A row mostly holds the addresses of the form's pointer
// members, and the loop after the table writes the new control through them, so those members are
// unset until their loop has run.
void TDiagnostics_Form::CreateControls() {
  MainMenu1 = new plat::TMainMenu(this);
  MainMenu1->SetName("MainMenu1");
  File1 = new plat::TMenuItem(this);
  File1->SetName("File1");
  File1->Caption = "File";
  Close1 = new plat::TMenuItem(this);
  Close1->SetName("Close1");
  Close1->Caption = "Close";
  Close1->OnClick = [this](plat::TObject* s) { Close1Click(s); };
  File1->Add(Close1);
  MainMenu1->Items()->Add(File1);

  // The address boxes.
  struct Box {
    plat::TGroupBox** group;
    const char *groupName, *caption;
    plat::TSpinEdit** edit;
    const char* editName;
    int min, max, initial;
    plat::TRadioButton **manual, **dec, **inc;
    const char *manualName, *decName, *incName;
  };
  // The row order is the box number used by JustSet and CheckedField: 0 port, 1 control unit, 2
  // unit, 3 channel. The unit range starts at 0 because unit 0 is the control unit itself.
  const Box boxes[] = {
      {&gbPort, "gbPort", " PORT ", &PT_Edit, "PT_Edit", 1, kPortCount, 1, &PT_Manual, &PT_AutoDec, &PT_AutoInc,
       "PT_Manual", "PT_AutoDec", "PT_AutoInc"},
      {&gbControlUnit, "gbControlUnit", " CONTROL UNIT ", &CU_Edit, "CU_Edit", 1, 32, 1, &CU_Manual, &CU_AutoDec,
       &CU_AutoInc, "CU_Manual", "CU_AutoDec", "CU_AutoInc"},
      {&gbUnit, "gbUnit", " QUELLMARK UNIT ", &UN_Edit, "UN_Edit", 0, 255, 0, &UN_Manual, &UN_AutoDec, &UN_AutoInc,
       "UN_Manual", "UN_AutoDec", "UN_AutoInc"},
      {&gbChannel, "gbChannel", " CHANNEL ", &CH_Edit, "CH_Edit", 1, 4, 1, &CH_Manual, &CH_AutoDec, &CH_AutoInc,
       "CH_Manual", "CH_AutoDec", "CH_AutoInc"},
  };
  for (int i = 0; i < 4; ++i) {
    const Box& b = boxes[i];
    auto* group = Make<plat::TGroupBox>(this, this, b.groupName, 8 + i * 196, 8, 190, 92);
    group->SetCaption(b.caption);
    *b.group = group;
    auto* edit = Make<plat::TSpinEdit>(this, group, b.editName, 8, 32, 56, 21);
    edit->MinValue = b.min;
    edit->MaxValue = b.max;
    edit->SetText(std::to_string(b.initial));
    // Entering or editing a box marks its number as chosen by hand, so the next command uses it as
    // shown instead of stepping it first.
    edit->OnEnter = [this, i](plat::TObject*) { JustSet(i); };
    edit->OnChange = [this, i](plat::TObject*) { JustSet(i); };
    *b.edit = edit;
    const char* names[] = {b.manualName, b.decName, b.incName};
    const char* captions[] = {"Manual Select", "Auto Decrement", "Auto Increment"};
    plat::TRadioButton** targets[] = {b.manual, b.dec, b.inc};
    for (int r = 0; r < 3; ++r) {
      auto* radio = Make<plat::TRadioButton>(this, group, names[r], 70, 18 + r * 24, 116, 20);
      radio->SetCaption(captions[r]);
      *targets[r] = radio;
    }
    (*b.manual)->SetChecked(true);
    // Changing the mode marks the box too. With 3 shown and Auto Increment just chosen, the next
    // command goes to 3 and the one after it to 4.
    for (plat::TRadioButton* radio : {*b.manual, *b.dec, *b.inc}) {
      radio->OnClick = [this, i](plat::TObject*) { JustSet(i); };
      radio->OnEnter = [this, i](plat::TObject*) { JustSet(i); };
    }
  }

  // The value fields.
  struct Row {
    plat::TLabel** label;
    const char *labelName, *caption;
    std::array<plat::TEdit*, 4>* fields;
    std::array<plat::TLabel*, 4>* units;
    const char* prefix;
    const char* unit;
  };
  const Row rows[] = {
      {&VoltageLabel, "VoltageLabel", "Voltage", &V_Ch, &V_Unit, "V", "V"},
      {&TemperatureLabel, "TemperatureLabel", "Temperature", &T_Ch, &T_Unit, "T", ""},
      {&CurrentLabel, "CurrentLabel", "Current", &I_Ch, &I_Unit, "I", "A"},
      {&OhmicLabel, "OhmicLabel", "Ohmic-value", &Z_Ch, &Z_Unit, "Z", "m\xCE\xA9"},
  };
  // The four rows start at 110, 136, 162 and 188. Names count channels from 1 and the arrays from
  // 0, so V_Ch[0] is the field named V_Ch1.
  for (int r = 0; r < 4; ++r) {
    const Row& row = rows[r];
    const int top = 110 + r * 26;
    *row.label = Make<plat::TLabel>(this, this, row.labelName, 8, top + 3, 92, 17);
    (*row.label)->SetCaption(row.caption);
    for (int c = 0; c < 4; ++c) {
      const std::string field = std::string(row.prefix) + "_Ch" + std::to_string(c + 1);
      const std::string unit = std::string(row.prefix) + "_Unit" + std::to_string(c + 1);
      auto* edit = Make<plat::TEdit>(this, this, field.c_str(), 104 + c * 150, top, 90, 21);
      edit->ReadOnly = true;
      (*row.fields)[static_cast<size_t>(c)] = edit;
      auto* label = Make<plat::TLabel>(this, this, unit.c_str(), 198 + c * 150, top + 3, 40, 17);
      label->SetCaption(row.unit);
      (*row.units)[static_cast<size_t>(c)] = label;
    }
  }
  // Ripple has a single value and is placed by hand as the fifth row: 110 + 4 * 26 = 214 for the
  // field, and 3 more for the labels.
  RippleLabel = Make<plat::TLabel>(this, this, "RippleLabel", 8, 217, 92, 17);
  RippleLabel->SetCaption("Ripple Voltage");
  RippleEdit = Make<plat::TEdit>(this, this, "RippleEdit", 104, 214, 90, 21);
  RippleEdit->ReadOnly = true;
  RippleUnit = Make<plat::TLabel>(this, this, "RippleUnit", 198, 217, 40, 17);
  RippleUnit->SetCaption("V");

  // The commands.
  PageControl1 = Make<plat::TPageControl>(this, this, "PageControl1", 8, 244, 784, 190);
  tsGeneral = new plat::TTabSheet(this);
  tsGeneral->SetName("tsGeneral");
  tsGeneral->SetCaption("General");
  tsGeneral->SetPageControl(PageControl1);
  tsExtended = new plat::TTabSheet(this);
  tsExtended->SetName("tsExtended");
  tsExtended->SetCaption("Extended");
  tsExtended->SetPageControl(PageControl1);
  tsExtended->OnMouseDown = [this](plat::TObject* s, plat::TMouseButton b, plat::TShiftState sh, int x, int y) {
    ExtendedMouseDown(s, b, sh, x, y);
  };

  using H = void (TDiagnostics_Form::*)(plat::TObject*);
  struct Cmd {
    plat::TButton** button;
    const char* name;
    H handler;
    const char* hint;
  };
  const Cmd row1[] = {
      {&ILA, "ILA", &TDiagnostics_Form::ILAClick, "Initialise loop address (broadcast)"},
      {&SUA, "SUA", &TDiagnostics_Form::SUAClick, "Set unit address"},
      {&SVD, "SVD", &TDiagnostics_Form::SVDClick, "Snapshot voltage data (all DCMs of a control unit at once)"},
      {&RSD, "RSD", &TDiagnostics_Form::RSDClick, "Read snapshot data"},
      {&RTU, "RTU", &TDiagnostics_Form::RTUClick, "Request type of unit"},
      {&RVU, "RVU", &TDiagnostics_Form::RVUClick, "Request version of unit"},
      {&RVD, "RVD", &TDiagnostics_Form::RVDClick, "Request voltage data"},
      {&RZD, "RZD", &TDiagnostics_Form::RZDClick, "Request ohmic-value data"},
      {&ALB, "ALB", &TDiagnostics_Form::ALBClick, "Set LED and buzzer"},
  };
  const Cmd row2[] = {
      {&LED, "LED", &TDiagnostics_Form::LEDClick, "Set LED only"},
      {&SDC, "SDC", &TDiagnostics_Form::SDCClick, "Set volt-free contact (relay)"},
      {&CDC, "CDC", &TDiagnostics_Form::CDCClick, "Clear volt-free contact (relay)"},
      {&CPF, "CPF", &TDiagnostics_Form::CPFClick, "Check power fail"},
      {&XTR, "XTR", &TDiagnostics_Form::XTRClick, "Request extra current and temperature data"},
      {&MSG, "MSG", &TDiagnostics_Form::MSGClick, "Request error counters"},
      {&RST, "RST", &TDiagnostics_Form::RSTClick, "Reset control units (broadcast)"},
  };
  // The limits 9 here and 7 in the next loop are the lengths of row1 and row2; a command added to
  // a table needs its limit raised as well.
  for (int k = 0; k < 9; ++k) {
    *row1[k].button = CommandButton(tsGeneral, row1[k].name, 8 + k * 62, 10, 56, row1[k].handler);
    (*row1[k].button)->SetHint(row1[k].hint);
    (*row1[k].button)->SetShowHint(true);
  }
  for (int k = 0; k < 7; ++k) {
    *row2[k].button = CommandButton(tsGeneral, row2[k].name, 8 + k * 62, 42, 56, row2[k].handler);
    (*row2[k].button)->SetHint(row2[k].hint);
    (*row2[k].button)->SetShowHint(true);
  }
  // Stands in column 7, right after the seven buttons of row2: 8 + 7 * 62 = 442. An eighth command
  // in that table would land on the same spot.
  DIA = CommandButton(tsGeneral, "DIA", 8 + 7 * 62, 42, 118, &TDiagnostics_Form::DIAClick);
  DIA->SetCaption("Test RS485");
  DIA->SetHint("Ask the control unit its version over the RS-485 line");
  DIA->SetShowHint(true);
  TFO = Make<plat::TSpeedButton>(this, tsGeneral, "TFO", 8, 74, 180, 25);
  TFO->SetCaption("Test Fibre Optic Loop");
  TFO->SetHint("Send SUA every second while pressed");
  TFO->SetShowHint(true);
  // A group of its own together with AllowAllUp makes this a toggle: one click leaves it down, the
  // next releases it. TFOClick reads that state to start or stop the test.
  TFO->GroupIndex = 1;
  TFO->AllowAllUp = true;
  TFO->OnClick = [this](plat::TObject* s) { TFOClick(s); };
  TFOTimer = new plat::TTimer(this);
  TFOTimer->SetName("TFOTimer");
  // The timer runs only between a press and a release of TFO, or until PrepareCommand stops it.
  TFOTimer->SetEnabled(false);
  TFOTimer->SetInterval(kTfoInterval);
  TFOTimer->OnTimer = [this](plat::TObject* s) { TFOTimerTimer(s); };

  gbDCM3S = Make<plat::TGroupBox>(this, tsExtended, "gbDCM3S", 8, 6, 240, 150);
  gbDCM3S->SetCaption("DCM3S Only");
  gbDCM5 = Make<plat::TGroupBox>(this, tsExtended, "gbDCM5", 256, 6, 516, 150);
  gbDCM5->SetCaption("DCM5");
  // The group box lies on top of the page, so it shares the page's handler; a click inside the box
  // can then show or hide the extra commands too.
  gbDCM5->OnMouseDown = tsExtended->OnMouseDown;
  struct Ext {
    plat::TButton** button;
    const char* name;
    H handler;
    plat::TGroupBox* group;
    int left, top, labelWidth;
    plat::TLabel** label;
    const char *labelName, *caption;
  };
  // Unlike the addresses in the first two columns, gbDCM3S and gbDCM5 are copied by value here, so
  // both boxes must have been created before this table.
  const Ext ext[] = {
      {&RVN, "RVN", &TDiagnostics_Form::RVNClick, gbDCM3S, 10, 20, 170, &RVNLabel, "RVNLabel", "Get voltage"},
      {&RZN, "RZN", &TDiagnostics_Form::RZNClick, gbDCM3S, 10, 52, 170, &RZNLabel, "RZNLabel", "Get ohmic value"},
      {&SFU, "SFU", &TDiagnostics_Form::SFUClick, gbDCM3S, 10, 84, 170, &SFULabel, "SFULabel", "Get firmware version"},
      {&GTU, "GTU", &TDiagnostics_Form::GTUClick, gbDCM5, 10, 20, 190, &GTULabel, "GTULabel", "Get unit type (options)"},
      {&GSD, "GSD", &TDiagnostics_Form::GSDClick, gbDCM5, 10, 52, 122, &GSDLabel, "GSDLabel", "Get snapshot data"},
      {&GZH, "GZH", &TDiagnostics_Form::GZHClick, gbDCM5, 10, 84, 190, &GZHLabel, "GZHLabel",
       "Read ohmic value (u\xCE\xA9)"},
      {&GVH, "GVH", &TDiagnostics_Form::GVHClick, gbDCM5, 290, 20, 170, &GVHLabel, "GVHLabel", "Read voltages (mV)"},
      {&GFU, "GFU", &TDiagnostics_Form::GFUClick, gbDCM5, 290, 52, 170, &GFULabel, "GFULabel", "Get firmware version"},
  };
  for (const Ext& e : ext) {
    *e.button = CommandButton(e.group, e.name, e.left, e.top, 50, e.handler);
    *e.label = Make<plat::TLabel>(this, e.group, e.labelName, e.left + 56, e.top + 5, e.labelWidth, 17);
    (*e.label)->SetCaption(e.caption);
  }
  // Only the caption differs: the component name, the handler and the sender keep RZN.
  RZN->SetCaption("RZH");
  GSDChoice = Make<plat::TComboBox>(this, gbDCM5, "GSDChoice", 190, 53, 90, 21);
  // The list is left empty here; FillGSDChoice fills it in the active language.
  GSDChoice->Style = plat::csDropDownList;
  SSF = CommandButton(gbDCM5, "SSF", 290, 84, 50, &TDiagnostics_Form::SSFClick);
  SSFEdit = Make<plat::TSpinEdit>(this, gbDCM5, "SSFEdit", 346, 86, 70, 21);
  SSFEdit->MinValue = 0;
  SSFEdit->MaxValue = 65535;
  GSF = CommandButton(gbDCM5, "GSF", 290, 116, 50, &TDiagnostics_Form::GSFClick);
  GSFEdit = Make<plat::TEdit>(this, gbDCM5, "GSFEdit", 346, 118, 70, 21);
  GSFEdit->ReadOnly = true;
  // The frequency commands start hidden, and ExtendedMouseDown shows them.
  for (plat::TControlBase* c : std::initializer_list<plat::TControlBase*>{SSF, SSFEdit, GSF, GSFEdit})
    c->SetVisible(false);

  // The panes.
  plat::TFont mono;
  mono.Name = "Courier New";
  mono.Size = 9;
  gbStatus = Make<plat::TGroupBox>(this, this, "gbStatus", 8, 440, 480, 192);
  gbStatus->SetCaption(" Status ");
  StatusEdit = Make<plat::TRichEdit>(this, gbStatus, "StatusEdit", 8, 18, 464, 166);
  gbComms = Make<plat::TGroupBox>(this, this, "gbComms", 496, 440, 296, 192);
  gbComms->SetCaption("Comms Data");
  CommsEdit = Make<plat::TRichEdit>(this, gbComms, "CommsEdit", 8, 18, 280, 166);
  // Both panes get the same font, scrolling and mouse actions. The lambdas copy the pane pointer,
  // since the loop variable is gone when they run.
  for (plat::TRichEdit* pane : {StatusEdit, CommsEdit}) {
    pane->ReadOnly = true;
    pane->ScrollBars = plat::ssVertical;
    pane->SetFont(mono);
    pane->OnChange = [pane](plat::TObject*) { pane->ScrollBy(1); };
    pane->OnMouseDown = [this](plat::TObject* s, plat::TMouseButton b, plat::TShiftState sh, int x, int y) {
      PaneMouseDown(s, b, sh, x, y);
    };
  }
  // Only the port box is checked on leaving, because it has the extra question about ports that
  // were not found. The other boxes are checked when a command is prepared.
  PT_Edit->OnExit = [this](plat::TObject* s) { PT_EditExit(s); };
}

// -----------------------------------------------------------------------------------------------
// Texts

std::span<const TDiagnosticsText> TDiagnostics_Form::Texts() { return txt::All; }

// Gives the English wording when the language component does not exist yet or returns an empty
// text for the key, so a missing translation still shows something readable.
std::string TDiagnostics_Form::Text(const TDiagnosticsText& aText) const {
  std::string text = lxLang1 ? lxLang1->GetTextOrDefault(aText.Key) : std::string();
  return text.empty() ? std::string(aText.English) : text;
}

void TDiagnostics_Form::FillGSDChoice() {
  // Remembered before the list is cleared. On the first fill nothing is chosen, the index is
  // negative, and item 0 is selected below.
  const int index = GSDChoice->ItemIndex();
  GSDChoice->Items().Clear();
  // The order is part of the protocol with GSDClick, which passes the item index on as the block
  // number: 0 voltage, 1 ripple, 2 temperature, 3 all.
  for (const TDiagnosticsText* t : {&txt::RadioVoltage, &txt::RadioRipple, &txt::RadioTemperature, &txt::RadioAll})
    GSDChoice->Items().Add(Text(*t));
  // The shown text follows the chosen item into the new language.
  GSDChoice->SetItemIndex(-1);
  GSDChoice->SetItemIndex(index < 0 ? 0 : index);
}

void TDiagnostics_Form::lxLang1ChangeLanguage(plat::TObject*) {
  // The captions and hints of the controls and menu items are applied by the component itself.
  FillGSDChoice();
  // The handler runs again on every language change, so the suffix is added only when the caption
  // does not already end with it. "Diagnostics" becomes "Diagnostics - REVERSE CURRENT MODE", and
  // a second run in the same language leaves that as it is.
  if (fReverseCurrentMode) {
    const std::string suffix = " - " + Text(txt::ReverseMode);
    if (Caption().size() < suffix.size() || Caption().compare(Caption().size() - suffix.size(), suffix.size(), suffix))
      SetCaption(Caption() + suffix);
  }
  // The menus' texts are no controls: the view reads them again with the form's.
  Invalidate();
}

// -----------------------------------------------------------------------------------------------
// Showing, port, address boxes

void TDiagnostics_Form::FormShow(plat::TObject*) {
  // Empties the panes and the measured values, so that a form shown again does not present results
  // of an earlier session.
  StatusEdit->Lines().Clear();
  CommsEdit->Lines().Clear();
  for (auto* row : {&V_Ch, &I_Ch, &T_Ch})
    for (plat::TEdit* e : *row) e->SetText("");
  fZChannels->Clear();
  RippleEdit->SetText("");
  // The box goes back to the port of the last prepared command or of SetPortNo; a number typed but
  // never used is dropped.
  PT_Edit->SetText(std::to_string(PT_Addr));
}

// Reads the box, not PT_Addr, so it can differ from the port of the last command. A text that is
// no number gives 0, which lies outside the port range.
int TDiagnostics_Form::PortNo() const {
  try {
    return FieldNumber(*PT_Edit);
  } catch (const plat::EConvertError&) {
    return 0;
  }
}

void TDiagnostics_Form::SetPortNo(int aPortNo) {
  // Both are written: FormShow copies PT_Addr into the box, and would otherwise bring the old port
  // back.
  PT_Addr = aPortNo;
  PT_Edit->SetText(std::to_string(aPortNo));
}

void TDiagnostics_Form::JustSet(int aBox) {
  switch (aBox) {
    case 0: FPTJustSet = true; break;
    case 1: FCUJustSet = true; break;
    case 2: FUNJustSet = true; break;
    default: FCHJustSet = true; break;
  }
}

// Checks the port in three steps: a number at all, within 1 to 16, and present on this machine.
// The first two refuse the entry; a port that was not found is left to the engineer's decision.
void TDiagnostics_Form::PT_EditExit(plat::TObject*) {
  int32_t port = 0;
  std::string text = PT_Edit->Text();
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.pop_back();
  if (!plat::TryStrToInt(text, port)) {
    // The text is replaced before the message, so the box holds a usable number afterwards. A
    // number out of range is left in the box for correction.
    PT_Edit->SetText("1");
    plat::RefuseEntry(*PT_Edit, "", Text(txt::PortNotNumber));
    return;
  }
  if (port < 1 || port > kPortCount) {
    plat::RefuseEntry(*PT_Edit, "", Text(txt::PortNotExist) + "\r" + plat::Format(Text(txt::PortRange), 1, kPortCount));
    return;
  }
  if (fPortsAvailableArray[static_cast<size_t>(port - 1)]) return;
  // Yes is remembered in the array, so the question comes once per port while the form lives. Any
  // other answer returns the focus to the box and leaves the entry unset, so leaving the box asks
  // again.
  const std::string question =
      Text(txt::PortNotExist) + "\r" + Text(txt::PortFreeze) + "\r\r" + Text(txt::PortStillUse);
  if (plat::Dialogs().MessageDlg(question, plat::TMsgDlgType::mtWarning, plat::mbYesNo) == plat::mrYes)
    fPortsAvailableArray[static_cast<size_t>(port - 1)] = true;
  else
    PT_Edit->SetFocus();
}

// -----------------------------------------------------------------------------------------------
// Preparing and running commands

// Whether the address field of a box (0 port, 1 control unit, 2 unit, 3 channel) holds a whole
// number within its range; otherwise the engineer is told which field and what it takes, the field
// gets the focus with its text selected, and nothing is sent.
bool TDiagnostics_Form::CheckedField(int aBox) {
  // Both arrays follow the box numbers of CreateControls; a changed order would blame the wrong
  // field.
  plat::TGroupBox* const groups[] = {gbPort, gbControlUnit, gbUnit, gbChannel};
  plat::TSpinEdit* const edits[] = {PT_Edit, CU_Edit, UN_Edit, CH_Edit};
  plat::TSpinEdit* edit = edits[aBox];
  // The limits come from the control itself, so a range changed in CreateControls applies here and
  // in the message.
  if (plat::WholeNumberIn(edit->Text(), edit->MinValue, edit->MaxValue)) return true;
  std::string name, text;
  if (edit == PT_Edit) {
    // The port has the texts its own check gives when the field is left.
    if (plat::WholeNumberIn(edit->Text(), INT32_MIN, INT32_MAX))
      text = Text(txt::PortNotExist) + "\r" + plat::Format(Text(txt::PortRange), edit->MinValue, edit->MaxValue);
    else
      text = Text(txt::PortNotNumber);
  } else if (edit == CH_Edit) {
    text = Text(txt::ChannelRange);
  } else {
    // Named as the settings forms name a field: its box's caption, then what was typed and the range.
    name = plat::FieldName({groups[aBox]->Caption()});
    text = plat::Format(THW_Scan_Form::FieldRangeText(), plat::Typed(edit->Text()), edit->MinValue, edit->MaxValue);
  }
  plat::RefuseEntry(*edit, name, text);
  return false;
}

// The common first step of a command. On true the four addresses hold what the boxes show and the
// old results are gone. On false the engineer has been told why, and the caller must return
// without sending.
bool TDiagnostics_Form::PrepareCommand() {
  // A loop test still running would put its own SUA frames between this command and its reply
  // display.
  TFOTimer->SetEnabled(false);
  // Every address field first: a refused field leaves the addresses and their steps as they were.
  for (int box = 0; box < 4; ++box)
    if (!CheckedField(box)) return false;
  struct Step {
    bool& justSet;
    plat::TSpinEdit* edit;
    plat::TRadioButton *manual, *dec;
  };
  const Step steps[] = {{FPTJustSet, PT_Edit, PT_Manual, PT_AutoDec},
                        {FCUJustSet, CU_Edit, CU_Manual, CU_AutoDec},
                        {FUNJustSet, UN_Edit, UN_Manual, UN_AutoDec},
                        {FCHJustSet, CH_Edit, CH_Manual, CH_AutoDec}};
  // Steps a box only when it is in an automatic mode and was not touched since the last command.
  // Unit 5 in Auto Increment, used once, becomes 6 here on the next click, and 4 in Auto
  // Decrement.
  for (const Step& s : steps)
    if (!s.justSet && !s.manual->Checked()) s.edit->SetValue(s.edit->Value() + (s.dec->Checked() ? -1 : 1));
  // Cleared after the steps, since a changed value can fire OnChange, which calls JustSet.
  // Clearing first could leave a flag set by the form's own step, and the next command would then
  // not step.
  FPTJustSet = FCUJustSet = FUNJustSet = FCHJustSet = false;
  // Read back from the boxes after the step, so the address sent is the one on the screen.
  PT_Addr = FieldNumber(*PT_Edit);
  CU_Addr = FieldNumber(*CU_Edit);
  UN_Addr = FieldNumber(*UN_Edit);
  CH_Addr = FieldNumber(*CH_Edit);
  // Old values go before the exchange: if the command fails, the empty fields show that nothing
  // was measured.
  for (auto* row : {&V_Ch, &I_Ch, &T_Ch})
    for (plat::TEdit* e : *row) e->SetText("");
  fZChannels->Clear();
  RippleEdit->SetText("");
  GSFEdit->SetText("");
  return true;
}

// Covers push buttons and speed buttons among the form's components and leaves other controls
// alone. aExcept keeps its state; TFOClick uses it so that TFO can still be released.
void TDiagnostics_Form::SetButtonsEnabled(bool aEnabled, const plat::TControlBase* aExcept) {
  for (int i = 0; i < ComponentCount(); ++i) {
    auto* c = Components(i);
    if (c == aExcept) continue;
    if (auto* b = dynamic_cast<plat::TButton*>(c))
      b->SetEnabled(aEnabled);
    else if (auto* s = dynamic_cast<plat::TSpeedButton*>(c))
      s->SetEnabled(aEnabled);
  }
}

// Runs one or more link exchanges with the buttons disabled. It returns false only for an
// EQMCommsException, whose number is then in Err_No. A sender that reports an error through a
// parameter or a return value still gives true, so its caller has to look at that result.
bool TDiagnostics_Form::LinkCall(const std::function<void()>& aCall) {
  // The buttons show disabled before the call: nothing is painted until it returns.
  SetButtonsEnabled(false);
  Repaint();
  // The destructor enables the buttons on every way out, including exceptions that are not caught
  // here and pass on to the caller.
  struct Enable {
    TDiagnostics_Form* form;
    ~Enable() { form->SetButtonsEnabled(true); }
  } enable{this};
  try {
    aCall();
  } catch (const EQMCommsException& e) {
    // Overwrites whatever the caller or the sender had put there, so AddError afterwards names the
    // error that ended the call.
    Err_No = e.ErrorNo;
    return false;
  }
  return true;
}

void TDiagnostics_Form::AddStatus(const std::string& aLine) { StatusEdit->Lines().Add(aLine); }

void TDiagnostics_Form::AddError() { AddStatus(Text(txt::Error) + GetCommsErrorText(Err_No, false)); }

// Prints the groups of the latest reply and closes them with a rule, so that replies of successive
// commands stay apart. It has to run before another exchange replaces the reply.
void TDiagnostics_Form::ShowReplyGroups() {
  GetReplyGroups(Hex_Data, Data_Len);
  // Data_Len is treated as the last index to show: with 2, entries 0, 1 and 2 are printed. The
  // second test keeps the loop inside the array whatever the length says.
  for (int i = 0; i <= Data_Len && i < static_cast<int>(Hex_Data.size()); ++i)
    CommsEdit->Lines().Add(Hex_Data[static_cast<size_t>(i)]);
  CommsEdit->Lines().Add(kGroupEnd);
  StatusEdit->ScrollToEnd();
  CommsEdit->ScrollToEnd();
}

// Starts with the bare port number because the texts before it end in "PT:" or "Pt:". Port 3,
// control unit 2, unit 5 and channel 1 give "3 CU:2 UN:5:1".
std::string TDiagnostics_Form::Address(bool aCU, bool aUnit, bool aChannel) const {
  std::string s = std::to_string(PT_Addr);
  if (aCU) s += " CU:" + std::to_string(CU_Addr);
  if (aUnit) s += " UN:" + std::to_string(UN_Addr);
  if (aChannel) s += ":" + std::to_string(CH_Addr);
  return s;
}

std::string TDiagnostics_Form::Sending(const char* aCommand) const {
  return plat::Format(Text(txt::SendingCmd), std::string(aCommand));
}

// Tests UN_Addr, so it is meaningful only after PrepareCommand has set it. aDCM true asks for a
// unit from 1 up, false for unit 0. On false the message has been given and nothing may be sent.
bool TDiagnostics_Form::NeedsUnit(bool aDCM, const TDiagnosticsText& aError) {
  if (aDCM ? UN_Addr >= 1 : UN_Addr == 0) return true;
  plat::RefuseEntry(*UN_Edit, "", Text(aError));
  return false;
}

// Asks only in ATEX mode; otherwise it agrees at once. Closing the box in any way but OK counts as
// a refusal.
bool TDiagnostics_Form::AtexConfirmed() {
  if (!fAtexMode) return true;
  const std::string text = Text(txt::AtexWarning) + "\r\n\r\n" + Text(txt::AtexLimit);
  return plat::Dialogs().MessageDlg(text, plat::TMsgDlgType::mtWarning, plat::mbOKCancel) == plat::mrOk;
}

// The configured time-out applies only when a configuration was given and its override is switched
// on; a null pointer leads to the default.
int TDiagnostics_Form::OhmicTimeout() const {
  return fTimeouts && fTimeouts->RZDOverride() ? fTimeouts->RZD() : kDefaultOhmicTimeout;
}

// The channel box selects the relay here, so relay numbers and alarm names share the range 1 to 4;
// other numbers give an empty name.
std::string TDiagnostics_Form::RelayName(int aChannel) const {
  switch (aChannel) {
    case 1: return Text(txt::RelayVoltage);
    case 2: return Text(txt::RelayOhmic);
    case 3: return Text(txt::RelayTemperature);
    case 4: return Text(txt::RelayCurrent);
    default: return {};
  }
}

void TDiagnostics_Form::ShowVoltages(const TLinkValues& aValues) {
  for (size_t c = 0; c < 4; ++c) V_Ch[c]->SetText(TDCM::FormatVoltage(aValues[c]));
}

void TDiagnostics_Form::ShowCurrentsAndTemps(const TLinkValues& aValues, int aFirstChannel) {
  // Values 0 and 1 are currents, 2 and 3 temperatures, of channels aFirstChannel and the next; the
  // other two channels' current and temperature fields are emptied.
  const double sign = fReverseCurrentMode ? -1 : 1;
  for (size_t c = 0; c < 4; ++c) {
    I_Ch[c]->SetText("");
    T_Ch[c]->SetText("");
  }
  // With aFirstChannel 3, value 0 goes to I_Ch[2] and value 2 to T_Ch[2], then values 1 and 3 to
  // index 3. aFirstChannel must lie from 1 to 3, or the index leaves the arrays.
  for (size_t k = 0; k < 2; ++k) {
    const size_t c = static_cast<size_t>(aFirstChannel - 1) + k;
    I_Ch[c]->SetText(TControlUnit::FormatCurrent(sign * aValues[k]));
    T_Ch[c]->SetText(TDCM::FormatTemperature(true, false, aValues[k + 2]));
  }
}

// -----------------------------------------------------------------------------------------------
// "General"

void TDiagnostics_Form::ILAClick(plat::TObject*) {
  if (!PrepareCommand()) return;
  AddStatus(Sending("ILA") + Address(false, false, false));
  // Err_No goes both ways in this kind of sender: it goes in as 1, where TFOTimerTimer passes its
  // attempts, and comes back as the result. It must be set again before each such call.
  Err_No = 1;
  // The returned flag can be ignored, because an exception also ends up in Err_No and the test
  // below covers both ways of failing.
  LinkCall([&] { InitialiseLoopAddress(PT_Addr, Err_No); });
  if (Err_No == lrOK)
    AddStatus(Text(txt::IlaSentOk));
  else
    AddError();
  ShowReplyGroups();
}

void TDiagnostics_Form::SUAClick(plat::TObject*) {
  if (!PrepareCommand()) return;
  AddStatus(Sending("SUA") + Address(true, false, false));
  Err_No = 1;
  LinkCall([&] { SetUnitAddress(PT_Addr, CU_Addr, UN_Qty, Err_No); });
  if (Err_No == lrOK)
    AddStatus(Text(txt::UnitsOnLoop) + std::to_string(UN_Qty));
  else
    AddError();
  ShowReplyGroups();
}

void TDiagnostics_Form::SVDClick(plat::TObject*) {
  if (!PrepareCommand()) return;
  AddStatus(Sending("SVD") + Address(true, false, false));
  Err_No = 1;
  LinkCall([&] { SnapshotVoltageData(PT_Addr, CU_Addr, Err_No); });
  // Success adds no line of its own: the units have only stored the snapshot, and RSD reads it
  // out.
  if (Err_No != lrOK) AddError();
  ShowReplyGroups();
}

void TDiagnostics_Form::RSDClick(plat::TObject*) {
  if (!PrepareCommand()) return;
  if (!NeedsUnit(true, txt::RsdUnit)) return;
  TLinkValues values{};
  // Both exchanges run in one call because the second needs the version the first one brings. An
  // exception in the version request skips the read and its status line.
  LinkCall([&] {
    Err_No = 1;
    RequestUnitVersion(PT_Addr, CU_Addr, UN_Addr, Err_No, UN_Version);
    AddStatus(Text(txt::UnitVersionColon) + UN_Version);
    AddStatus(Sending("RSD") + Address(true, true, false));
    // The version request has put its own result here, so the starting value is restored for the
    // second sender.
    Err_No = 1;
    ReadSnapshotData(PT_Addr, CU_Addr, UN_Addr, Err_No, values, UN_Version);
  });
  if (Err_No == lrOK)
    ShowVoltages(values);
  else
    AddError();
  ShowReplyGroups();
}

void TDiagnostics_Form::RTUClick(plat::TObject*) {
  if (!PrepareCommand()) return;
  AddStatus(Sending("RTU") + Address(true, true, false));
  Err_No = 1;
  LinkCall([&] { RequestUnitType(PT_Addr, CU_Addr, UN_Addr, Err_No, UN_Type); });
  if (Err_No == lrOK)
    AddStatus(Text(txt::UnitTypeIs) + UN_Type);
  else
    AddError();
  ShowReplyGroups();
}

void TDiagnostics_Form::RVUClick(plat::TObject*) {
  if (!PrepareCommand()) return;
  AddStatus(Sending("RVU") + Address(true, true, false));
  Err_No = 1;
  LinkCall([&] { RequestUnitVersion(PT_Addr, CU_Addr, UN_Addr, Err_No, UN_Version); });
  if (Err_No == lrOK)
    AddStatus(Text(txt::UnitVersionIs) + UN_Version);
  else
    AddError();
  ShowReplyGroups();
}

void TDiagnostics_Form::RVDClick(plat::TObject*) {
  if (!PrepareCommand()) return;
  TLinkValues values{};
  LinkCall([&] {
    Err_No = 1;
    RequestUnitVersion(PT_Addr, CU_Addr, UN_Addr, Err_No, UN_Version);
    AddStatus(Text(txt::UnitVersionColon) + UN_Version);
    AddStatus(Sending("RVD") + Address(true, true, false));
    // Leaves the unit a pause between the version reply and the next command.
    plat::Sleep(kVersionPause);
    Err_No = 1;
    RequestVoltageData(PT_Addr, CU_Addr, UN_Addr, Err_No, values, UN_Version);
  });
  // The four values mean different things by unit: for a DCM they are the voltages of its four
  // channels, for unit 0 two currents followed by two temperatures.
  if (Err_No != lrOK) {
    AddError();
  } else if (UN_Addr >= 1) {
    ShowVoltages(values);
    AddStatus(Text(txt::VoltagesShown));
  } else {
    ShowCurrentsAndTemps(values, 1);
    AddStatus(Text(txt::CurrentsTempsShown));
  }
  ShowReplyGroups();
}

void TDiagnostics_Form::RZDClick(plat::TObject*) {
  if (!PrepareCommand()) return;
  if (!NeedsUnit(true, txt::RzdUnit)) return;
  // Asked last, so the warning appears only for a command that would really be sent.
  if (!AtexConfirmed()) return;
  double value = 0;
  LinkCall([&] {
    Err_No = 1;
    RequestUnitVersion(PT_Addr, CU_Addr, UN_Addr, Err_No, UN_Version);
    AddStatus(Text(txt::UnitVersionColon) + UN_Version);
    AddStatus("");
    AddStatus(Sending("RZD") + Address(true, true, true));
    plat::Sleep(kVersionPause);
    Err_No = 1;
    // The sender returns the value of the channel in the box, and its reading stays in the link's
    // calculator, where the lines below take the details from.
    value = RequestOhmicData(PT_Addr, CU_Addr, UN_Addr, OhmicTimeout(), Err_No, UN_Version, CH_Addr);
  });
  if (Err_No == lrOK) {
    // PrepareCommand steps the channel after checking it, so the number is tested again before it
    // serves as an index.
    if (CH_Addr >= 1 && CH_Addr <= 4) fZChannels->Fields(CH_Addr - 1)->SetText(plat::Format("%.3f", value));
    const TQM_Calculator& calc = LinkCalculator();
    for (size_t i = 0; i < 4; ++i) {
      // Lists all four channels, not just the one asked for, with counts beside converted values.
      // On the default scale 1000 counts show as 6.3000 mOhm.
      AddStatus(Text(txt::Reading) + std::to_string(i + 1) + Text(txt::AtoDCts) +
                std::to_string(calc.dcm_reading().chan_cts[i]));
      AddStatus(Text(txt::CalcIR) + plat::Format("%.4f ", static_cast<double>(calc.z_values()[i])) + "mOhm");
    }
  } else {
    AddError();
  }
  ShowReplyGroups();
}

void TDiagnostics_Form::ALBClick(plat::TObject*) {
  if (!PrepareCommand()) return;
  AddStatus(Sending("ALB") + Address(true, true, true));
  Err_No = 1;
  LinkCall([&] { SetLedAndBuzzer(PT_Addr, CU_Addr, UN_Addr, Err_No, CH_Addr); });
  if (Err_No == lrOK)
    AddStatus(Text(txt::LoopAnswerOk));
  else
    AddError();
  ShowReplyGroups();
}

void TDiagnostics_Form::LEDClick(plat::TObject*) {
  if (!PrepareCommand()) return;
  AddStatus(Sending("LED") + Address(true, true, true));
  Err_No = 1;
  LinkCall([&] { SetLedOnly(PT_Addr, CU_Addr, UN_Addr, Err_No, CH_Addr); });
  if (Err_No == lrOK)
    AddStatus(Text(txt::LoopAnswerOk));
  else
    AddError();
  ShowReplyGroups();
}

// Shared by SDC and CDC. It talks to the unit directly and not through TRelays, so the wanted and
// acknowledged states kept there do not change.
void TDiagnostics_Form::SwitchRelay(bool aSet) {
  if (!PrepareCommand()) return;
  const std::string relay = RelayName(CH_Addr);
  AddStatus(plat::Format(Text(aSet ? txt::SettingRelay : txt::ClearingRelay), relay, PT_Addr, CU_Addr));
  Err_No = 1;
  LinkCall([&] {
    // These senders return their result instead of writing it through a parameter. The 1 is the
    // number of attempts, where TRelay::AssertState uses 2; a manual test should show the first
    // failure.
    Err_No = aSet ? SetVoltFreeContact(PT_Addr, CU_Addr, UN_Addr, 1, CH_Addr)
                  : ClearVoltFreeContact(PT_Addr, CU_Addr, UN_Addr, 1, CH_Addr);
  });
  if (Err_No == lrOK)
    AddStatus(plat::Format(Text(aSet ? txt::SetRelay : txt::ClearedRelay), relay, PT_Addr, CU_Addr));
  else
    AddError();
  ShowReplyGroups();
}

void TDiagnostics_Form::SDCClick(plat::TObject*) { SwitchRelay(true); }

void TDiagnostics_Form::CDCClick(plat::TObject*) { SwitchRelay(false); }

void TDiagnostics_Form::CPFClick(plat::TObject*) {
  if (!PrepareCommand()) return;
  AddStatus(Text(txt::CheckingPowerFail) + Address(true, false, false));
  Err_No = 1;
  LinkCall([&] { CheckPowerFail(PT_Addr, CU_Addr, UN_Addr, Err_No, CH_Addr); });
  if (Err_No == lrOK)
    AddStatus(Text(txt::LoopAnswerOk));
  else
    AddError();
  ShowReplyGroups();
}

void TDiagnostics_Form::XTRClick(plat::TObject*) {
  if (!PrepareCommand()) return;
  if (!NeedsUnit(false, txt::XtrUnit)) return;
  AddStatus(Sending("XTR") + Address(true, true, false));
  TLinkValues values{};
  Err_No = 1;
  LinkCall([&] { RequestExtraData(PT_Addr, CU_Addr, values, Err_No); });
  if (Err_No == lrOK) {
    // XTR carries channels 3 and 4 in the layout RVD uses for channels 1 and 2 of unit 0, so only
    // the first channel differs.
    ShowCurrentsAndTemps(values, 3);
    AddStatus(Text(txt::CurrentsTempsShown));
  } else {
    AddError();
  }
  ShowReplyGroups();
}

void TDiagnostics_Form::MSGClick(plat::TObject*) {
  if (!PrepareCommand()) return;
  AddStatus(Text(txt::SendingMsg) + Address(true, false, false));
  TErrorCounters words{};
  bool ok = false;
  // Success comes as a return value. ok stays false when an exception ends the call, and the
  // counters are then not printed.
  LinkCall([&] { ok = RequestErrorCounters(PT_Addr, CU_Addr, words); });
  if (ok) {
    AddStatus(Text(txt::DataFromCtrl) + std::to_string(CU_Addr));
    const TDiagnosticsText* labels[] = {&txt::StopBit, &txt::StartBit, &txt::HostError, &txt::CmdError,
                                        &txt::DcmCmd,  &txt::DcmError, &txt::ResetError};
    // Word 0 is skipped: label 0, the stop bit, belongs to words[1], and label 6, the reset error,
    // to words[7].
    for (size_t i = 0; i < 7; ++i) AddStatus(Text(*labels[i]) + std::to_string(words[i + 1]));
  }
  ShowReplyGroups();
}

void TDiagnostics_Form::RSTClick(plat::TObject*) {
  if (!PrepareCommand()) return;
  AddStatus(Text(txt::SendingRst) + Address(false, false, false));
  LinkCall([&] { ResetControlUnits(PT_Addr); });
  // The broadcast is followed by no display of reply groups, which would otherwise do the
  // scrolling.
  StatusEdit->ScrollToEnd();
}

void TDiagnostics_Form::DIAClick(plat::TObject*) {
  if (!PrepareCommand()) return;
  // The test concerns the control unit, whatever the unit box says. The box keeps its text, and
  // the next PrepareCommand reads it again.
  UN_Addr = 0;
  std::string version;
  Err_No = 1;
  LinkCall([&] { RequestUnitVersion(PT_Addr, CU_Addr, 0, Err_No, version); });
  // Only the outcome matters here. The version is received into a local, so UN_Version keeps the
  // result of the last real request.
  AddStatus(Text(Err_No == lrOK ? txt::Rs485Ok : txt::Rs485Fault));
  ShowReplyGroups();
}

// Starts the loop test when the button goes down and ends it when it comes up. While it runs the
// other buttons stay disabled, and the ticks of TFOTimer send the frames.
void TDiagnostics_Form::TFOClick(plat::TObject*) {
  if (TFO->Down()) {
    // The frames go to the control unit in its field: a field that is no control unit sends none.
    if (!CheckedField(1)) {
      // The refused click has already pressed the button, so it is released again to match the
      // stopped timer.
      TFO->SetDown(false);
      return;
    }
    TFOTimer->SetEnabled(true);
    SetButtonsEnabled(false, TFO);
    return;
  }
  TFOTimer->SetEnabled(false);
  // Another thread's exchange may still hold the link: wait for it (no input is handled meanwhile).
  const plat::TCursor cursor = plat::ScreenCursor();
  plat::SetScreenCursor(plat::crHourGlass);
  // Polls until the link is free or kReleaseLimit has passed, so a stuck exchange cannot block the
  // form for good. The lock obtained by a successful try is a temporary and is released at the end
  // of the condition; only the fact that it was free counts.
  const uint64_t start = plat::GetTickCount64();
  while (!TryLockLink().owns_lock() && plat::GetTickCount64() - start < kReleaseLimit) plat::Sleep(kReleasePoll);
  // Restores the cursor found at the start, which need not have been the default one.
  plat::SetScreenCursor(cursor);
  SetButtonsEnabled(true);
}

// One tick of the loop test. It does not use PrepareCommand, which would stop this timer, and it
// leaves the panes and Err_No alone.
void TDiagnostics_Form::TFOTimerTimer(plat::TObject*) {
  // The field may change while TFO runs: a tick with no control unit in it sends nothing.
  const auto cu = plat::WholeNumberIn(CU_Edit->Text(), CU_Edit->MinValue, CU_Edit->MaxValue);
  if (!cu) return;
  int units = 0, attempts = 1;
  // The port is that of PT_Addr, while the control unit is read from its box on each tick. Both
  // results are dropped, since the aim is steady traffic on the loop.
  SetUnitAddress(PT_Addr, *cu, units, attempts);
}

// -----------------------------------------------------------------------------------------------
// "Extended"

void TDiagnostics_Form::ReadVoltagesExtended(bool aGVH) {
  if (!PrepareCommand()) return;
  TLinkValues values{};
  // The senders of this page that take no error parameter report by exception. Err_No therefore
  // starts as lrOK, and the flag from LinkCall decides between values and error line.
  Err_No = lrOK;
  const bool ok = LinkCall([&] {
    if (aGVH)
      ReadVoltagesGVH(PT_Addr, CU_Addr, UN_Addr, values, 1);
    else
      RequestVoltagesRVN(PT_Addr, CU_Addr, UN_Addr, values, 1);
  });
  if (ok)
    ShowVoltages(values);
  else
    AddError();
  ShowReplyGroups();
}

void TDiagnostics_Form::RVNClick(plat::TObject*) { ReadVoltagesExtended(false); }

void TDiagnostics_Form::GVHClick(plat::TObject*) { ReadVoltagesExtended(true); }

void TDiagnostics_Form::ReadOhmicExtended(bool aGZH) {
  // Asked before PrepareCommand, so a refusal leaves the automatic steps and the old results
  // untouched.
  if (!AtexConfirmed()) return;
  if (!PrepareCommand()) return;
  // The box was checked before its step: 4 in Auto Increment asks for 5, which could not index a
  // field below.
  if (CH_Addr < 1 || CH_Addr > 4) {
    plat::Dialogs().ShowMessage(Text(txt::ChannelRange));
    return;
  }
  double value = 0;
  Err_No = lrOK;
  const bool ok = LinkCall([&] {
    value = aGZH ? ReadOhmicValueGZH(PT_Addr, CU_Addr, UN_Addr, OhmicTimeout(), 1, CH_Addr)
                 : RequestOhmicValueRZN(PT_Addr, CU_Addr, UN_Addr, OhmicTimeout(), 1, CH_Addr);
  });
  if (ok)
    fZChannels->Fields(CH_Addr - 1)->SetText(plat::Format("%.3f", value));
  else
    AddError();
  ShowReplyGroups();
}

void TDiagnostics_Form::RZNClick(plat::TObject*) { ReadOhmicExtended(false); }

void TDiagnostics_Form::GZHClick(plat::TObject*) { ReadOhmicExtended(true); }

void TDiagnostics_Form::SFUClick(plat::TObject*) {
  if (!PrepareCommand()) return;
  AddStatus(Sending("SFU") + Address(true, true, false));
  std::string firmware;
  Err_No = lrOK;
  if (LinkCall([&] { RequestFirmwareVersion(PT_Addr, CU_Addr, UN_Addr, firmware); }))
    AddStatus(Text(txt::UnitVersionIs) + firmware);
  else
    AddError();
  ShowReplyGroups();
}

void TDiagnostics_Form::GFUClick(plat::TObject*) {
  if (!PrepareCommand()) return;
  int major = 0, minor = 0;
  Err_No = lrOK;
  // Major 2 and minor 3 are shown as " - 02.03": the format pads both numbers to two digits.
  if (LinkCall([&] { GetFirmwareVersion(PT_Addr, CU_Addr, UN_Addr, major, minor, 1); }))
    AddStatus(Text(txt::Dcm5Firmware) + plat::Format(" - %.2d.%.2d", major, minor));
  else
    AddError();
  ShowReplyGroups();
}

void TDiagnostics_Form::GTUClick(plat::TObject*) {
  if (!PrepareCommand()) return;
  TDCMOptionSet options;
  Err_No = lrOK;
  if (LinkCall([&] { options = GetUnitOptions(PT_Addr, CU_Addr, UN_Addr, 1); })) {
    // A unit that answers without any option gets a line of its own, which tells it apart from a
    // failed request.
    if (options.Empty()) {
      AddStatus(Text(txt::NoOptions));
    } else {
      AddStatus(Text(txt::UnitCanMeasure));
      // The list fixes the order of the lines; a bit that is not named in it would not be shown.
      for (uint8_t bit : {dcmOptOhmic, dcmOptVoltage, dcmOptTemperature, dcmOptRipple, dcmOptAtex}) {
        if (!options.Contains(bit)) continue;
        std::string name;
        GetUnitOptionText(bit, name);
        AddStatus(" - " + name);
      }
    }
  } else {
    AddError();
  }
  ShowReplyGroups();
}

void TDiagnostics_Form::GSDClick(plat::TObject*) {
  if (!PrepareCommand()) return;
  // With nothing chosen the index is negative, and block 0, the voltages, is read.
  const int block = std::max(GSDChoice->ItemIndex(), 0);
  TSnapshotResult data;
  Err_No = lrOK;
  if (LinkCall([&] { ReadSnapshotBlock(PT_Addr, CU_Addr, UN_Addr, data, 1, block); })) {
    // Block 3 passes all three tests and fills every row. For the other blocks the remaining
    // fields stay empty, as PrepareCommand left them.
    if (block == 0 || block == 3)
      for (size_t c = 0; c < 4; ++c) V_Ch[c]->SetText(TDCM::FormatVoltage(data.Voltage[c]));
    if (block == 1 || block == 3) RippleEdit->SetText(plat::Format("%.3f", data.Ripple));
    if (block == 2 || block == 3)
      for (size_t c = 0; c < 4; ++c) T_Ch[c]->SetText(TDCM::FormatTemperature(true, false, data.Temp[c]));
  } else {
    AddError();
  }
  ShowReplyGroups();
}

void TDiagnostics_Form::SSFClick(plat::TObject*) {
  // The sender carries 16 bits: a frequency outside them, or no number, is refused, not cut.
  double entered = 0;
  // Parsed as a floating-point number, so a decimal or very large entry can be judged before it is
  // narrowed to 16 bits.
  const bool number = plat::TryStrToFloat(SSFEdit->Text(), entered);
  const double frequency = std::nearbyint(entered);
  // Tests the rounded value: 65535.4 is taken as 65535, while 65535.6 rounds to 65536 and is
  // refused. Writing the range as a negated condition also refuses a value that is not a number.
  if (!number || !(frequency >= 0 && frequency <= 65535)) {
    plat::RefuseEntry(*SSFEdit, "", Text(txt::SsfRange));
    return;
  }
  // Runs after the check of the frequency, so a refused entry does not step the address boxes.
  if (!PrepareCommand()) return;
  Err_No = 1;
  LinkCall([&] {
    SetOhmicFrequency(PT_Addr, CU_Addr, UN_Addr, 1, static_cast<uint16_t>(frequency), Err_No);
  });
  if (Err_No != lrOK) AddError();
  ShowReplyGroups();
}

void TDiagnostics_Form::GSFClick(plat::TObject*) {
  if (!PrepareCommand()) return;
  int frequency = 0;
  Err_No = 1;
  LinkCall([&] { frequency = GetOhmicFrequency(PT_Addr, CU_Addr, UN_Addr, 1, Err_No); });
  // The unit is written into the text, which is fine for a read-only field; PrepareCommand empties
  // it before the next command.
  if (Err_No == lrOK)
    GSFEdit->SetText(plat::Format("%dHz", frequency));
  else
    AddError();
  ShowReplyGroups();
}

// -----------------------------------------------------------------------------------------------
// Panes, hidden commands, closing

void TDiagnostics_Form::PaneMouseDown(plat::TObject* Sender, plat::TMouseButton Button, plat::TShiftState Shift,
                                      int, int) {
  auto* pane = dynamic_cast<plat::TRichEdit*>(Sender);
  if (!pane || Button != plat::mbLeft) return;
  // Shift is tested first, so with Shift and Ctrl together the pane is cleared and not printed. A
  // plain click does nothing here.
  if (Shift & plat::ssShift) {
    pane->Lines().Clear();
  } else if (Shift & plat::ssCtrl) {
    // Only printer errors are turned into a message; other exceptions pass on.
    try {
      pane->Print(kPrintTitle + fVersion);
    } catch (const plat::EPrinter&) {
      plat::Dialogs().ShowMessage(Text(txt::NoPrinter));
    }
  }
}

void TDiagnostics_Form::ExtendedMouseDown(plat::TObject*, plat::TMouseButton Button, plat::TShiftState Shift, int,
                                          int) {
  // Ctrl and Alt must both be held with the right button. The mask ignores other keys, so Shift in
  // addition does not matter.
  if (Button != plat::mbRight || (Shift & (plat::ssCtrl | plat::ssAlt)) != (plat::ssCtrl | plat::ssAlt)) return;
  // SSF stands for the group: all four controls take the opposite of its state, so they cannot
  // drift apart.
  const bool show = !SSF->Visible();
  for (plat::TControlBase* c : std::initializer_list<plat::TControlBase*>{SSF, SSFEdit, GSF, GSFEdit})
    c->SetVisible(show);
}

void TDiagnostics_Form::Close1Click(plat::TObject*) { Close(); }

// -----------------------------------------------------------------------------------------------
// Start-up

void InstallDiagnosticsWindow(std::string aVersion, std::function<TDiagnosticsOptions()> aOptions) {
  // The first of two ways to create the window: here the caller supplies the modes and time-outs
  // and owns the form through the returned pointer.
  SetDiagnosticsWindowFactory([aVersion](bool aReverse, bool aAtex, TTimeoutsConfig* aTimeouts) {
    return std::make_unique<TDiagnostics_Form>(nullptr, aReverse, aAtex, aTimeouts, aVersion);
  });
  plat::WindowRegistry().Register("TDiagnostics_Form", [aVersion, aOptions](plat::TComponent* AOwner) {
    // The options are asked for at each creation, so a form gets the settings of that moment; an
    // empty function gives the defaults. Whatever aOptions refers to must live until the window is
    // unregistered.
    const TDiagnosticsOptions o = aOptions ? aOptions() : TDiagnosticsOptions{};
    return new TDiagnostics_Form(AOwner, o.ReverseCurrentMode, o.AtexMode, o.Timeouts, aVersion);
  });
}

void UninstallDiagnosticsWindow() {
  // Undoes both registrations, which also drops the copies of the version text and the options
  // function they hold.
  SetDiagnosticsWindowFactory(nullptr);
  plat::WindowRegistry().Unregister("TDiagnostics_Form");
}
