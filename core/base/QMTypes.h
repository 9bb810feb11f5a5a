#pragma once
// The shared vocabulary of the monitoring core: enumerations whose ordinals are stored, compared and
// sent between threads (members are never reordered), link command codes and names, the messages
// that worker threads post to the main window, and a few process-wide constants.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/DateTime.h"
#include "platform/Format.h"
#include "platform/Messages.h"

// ---------------------------------------------------------------------------------------------
// Enumerations (first member = 0)

enum TProcessState : uint8_t { psStopped, psStartRequested, psRunning, psStopRequested };
enum TScanState : uint8_t { ssNotStarted, ssStartRequested, ssScanning, ssStopRequested, ssAborted, ssComplete };
enum TUserScanType : uint8_t { rtNone, rtSystem, rtString };
enum TScanResult : uint8_t { srScanAborted, srScanComplete };
enum TStartupScanState : uint8_t {
  ssStartPending, ssJustStarted, ssVoltagePending, ssVoltageComplete, ssOhmicPending, ssOhmicAborted,
  ssOhmicComplete
};
enum TOhmicScanPattern : uint8_t { ssSequential, ssNonSequential };
enum TAlarmState : uint8_t { asNoAlarm, asAlarmed, asDisabled, asNoData };
enum TAlarmDirection : uint8_t { adNone, adLow, adHigh };
enum TAlarmResetState : uint8_t { arNotRequested, arRequested };
enum TReadingType : uint8_t { rtVoltage, rtOhmic, rtTemperature, rtCurrent, rtRippleVoltage };
enum TReading_type : uint8_t { v_reading, z_reading, it_reading };
enum TqmAlarmType : uint8_t {
  atNone, atLowTemperature, atHighTemperature, atLowChargeCurrent, atHighDischargeCurrent,
  atLowResistance, atHighResistance, atLowVoltage, atHighVoltage, atRechargeLimit, atRippleLimit,
  atHighStringVoltage, atLowStringVoltage
};
enum TThermalState : uint8_t { trNotStarted, trDetected, trWarn, trCutoff };
enum TChargeType : uint8_t { ctRecharge, ctDischarge };
enum TChargeState : uint8_t { csInactive, csDetected, csQualified };
enum TQMFileType : uint8_t { ftHistory, ftDischarge, ftRecharge, ftSurveillance, ftDaily };
enum TDateIncrement : uint8_t { diSeconds, diDays };
enum TQmNode : uint8_t { cnCell, cnString, cnBattery };
enum TQMElement : uint8_t { elSystem, elBattery, elString, elCell };
enum THardwareType : uint8_t { htUnknown, htControlUnit, htThermalController, htDCMV, htDCMZ };
// The two kinds of control unit, a subrange of THardwareType.
using TControlUnitTypes = THardwareType;
enum TProbeType : uint8_t { ptUnknown, ptCurrent, ptTemperature, ptVoltage, ptVoltageOhmic };
enum TDCMModel : uint8_t { dcm2, dcm3, dcm3s, DCM5 };
enum TBms_alarm : uint8_t { sys_alarm, v_alarm, z_alarm, i_alarm, t_alarm, gen_alarm, com_alarm };
enum TConnectState : uint8_t {
  csDisconnected, csConnectRequest, csConnecting, csConnected, csDisconnecting, csReconnect
};
enum TRS485Mode : uint8_t { rsHalfDuplex, rsFullDuplex };

struct TQMLogConfig {
  enum TLevel : uint8_t { llVerbose, llWarn, llNotice, llError, llAlways };
};

// A set of hardware types.
class THardwareTypeSet {
 public:
  constexpr THardwareTypeSet() = default;
  constexpr THardwareTypeSet(std::initializer_list<THardwareType> types) {
    for (auto t : types) bits_ |= static_cast<uint8_t>(1u << t);
  }
  constexpr bool Contains(THardwareType t) const { return (bits_ >> t) & 1u; }
  constexpr void Include(THardwareType t) { bits_ |= static_cast<uint8_t>(1u << t); }
  constexpr void Exclude(THardwareType t) { bits_ &= static_cast<uint8_t>(~(1u << t)); }
  constexpr bool Empty() const { return bits_ == 0; }
  constexpr bool operator==(const THardwareTypeSet&) const = default;

 private:
  uint8_t bits_ = 0;
};

// Scan types (plain integers): 1 background pass for currents and temperatures, 2 voltage, 3 ohmic.
using TQMScanMode = int;
inline constexpr TQMScanMode smBackground = 1;
inline constexpr TQMScanMode smVoltage = 2;
inline constexpr TQMScanMode smOhmic = 3;

// ---------------------------------------------------------------------------------------------
// Link command codes

using TDCMCommand = uint8_t;
namespace dcmcmd {
inline constexpr TDCMCommand DATA = 0x02, CDC = 0x40, SDC = 0x42, LED = 0x44, ILA = 0x4C, RST = 0x4E,
                             SVD = 0x50, RZD = 0x60, SUA = 0x61, RVD = 0x64, RVU = 0x66, MSG = 0x67,
                             RTU = 0x68, RSD = 0x6A, XTR = 0x6B, RVN = 0x8C, RZN = 0x8E, GFU = 0xB0,
                             GTU = 0xB2, GVH = 0xB8, GZH = 0xBA, GSD = 0xBC, SSF = 0xC0, GSF = 0xC2,
                             SFU = 0x94;
}  // namespace dcmcmd

// The 25 named commands.
const std::map<TDCMCommand, std::string>& CommandNames();
// The name of a command, or its code as "0x%.2x".
std::string DcmCommandName(TDCMCommand code);

// The English text of a link result code 0..13 (the link's own table, used by the log); empty for
// any other code.
std::string_view LinkResultText(int code);

// The element names of the API: "system", "battery", "string", "cell" (matched exactly).
const std::map<std::string, TQMElement, std::less<>>& ElementNames();
std::optional<TQMElement> ElementByName(std::string_view name);

class TEnumSerializer {
 public:
  // "ok", "alarmed", "disabled", "noData"; any other ordinal "unknown".
  static std::string AlarmState(int state);
};

// ---------------------------------------------------------------------------------------------
// Notifications to the main window

inline constexpr uint32_t WM_REMOTE_COMMAND = plat::WM_USER + 104;
inline constexpr uint32_t WM_SYSTEM_EVENT = plat::WM_USER + 106;
inline constexpr uint32_t WM_AUTOSET_RESULT = plat::WM_USER + 109;
inline constexpr uint32_t WM_RECORDING_STATE = plat::WM_USER + 111;
inline constexpr uint32_t WM_AUTOSTART_CHANGED = plat::WM_USER + 112;
inline constexpr uint32_t WM_APP_SERVER_STATE = plat::WM_USER + 113;
inline constexpr uint32_t WM_STRING_THERMAL_STATE = plat::WM_USER + 115;
inline constexpr uint32_t WM_SYSTEM_THERMAL_STATE = plat::WM_USER + 116;
inline constexpr uint32_t WM_THERMAL_HARDWARE_ALERT = plat::WM_USER + 117;
inline constexpr uint32_t WM_LOAD_PROGRESS = plat::WM_USER + 119;

// The notifications of WM_SYSTEM_EVENT; the ordinal travels in wParam.
enum TSystemEvent : uint8_t {
  seNotAssigned,              // 0
  seScanningState,            // 1  lParam: new TProcessState
  seScanEndStyle,             // 2  lParam: 2 when the whole system is disabled, else 0
  seAfterRecheckStringV,      // 3
  seScanThreadException,      // 4
  seBeforeRecheckStringV,     // 5
  seBeforeScanLoop,           // 6  lParam: scan type
  seAfterScanLoop,            // 7  lParam: scan type
  seAlive,                    // 8
  seBatteryDischargeDetected,  // 9  payload: the battery
  seBatteryDischargeEnd,      // 10
  seBatteryRechargeDetected,  // 11
  seBatteryRechargeEnd,       // 12
  seBeforeScanBattery,        // 13 lParam: zero-based battery index
  seBeforeScanString,         // 14 payload: the string
  seBuzzerError,              // 15 payload: TBuzzerError
  seAfterCurrentTempScan,     // 16 sent, not posted
  seConsecutiveErrorLimit,    // 17 never sent
  seBatteryDataReady,         // 18 payload: the battery
  seCellStateChange,          // 19 payload: the cell
  seStringDataReady,          // 20 payload: the string
  seAllSystemsDisabled,       // 21
  seAllSystemsRestored,       // 22
  seBatconfig,                // 23 never sent
  seAddStatusMessage,         // 24 never sent
  seSetStatusText,            // 25 never sent
  seSetInfoText,              // 26 never sent
  seClearStatusMessages,      // 27
  seInfoToStatusList,         // 28
  seCellReadError,            // 29 payload: TCellReadError
  seCUDisabled,               // 30 lParam: control-unit number
  seCUError,                  // 31 payload: TLoopRepair
  seCommsStringEnabled,       // 32 payload: the string
  seDischargeStart,           // 33
  seDischargeStop,            // 34
  seModbusThread,             // 35 lParam: 1 started, 0 ended
  seModbusRequest,            // 36 lParam: 1 or 0
  seVReadCount                // 37 never sent
};
inline constexpr int kSystemEventCount = 38;

// Identifiers that posted notifications carry in place of model objects (numbers are the
// configuration's own: battery, string and cell numbers from 1; 0 = not given).
struct TModelRef {
  int battery = 0;
  int string = 0;
  int cell = 0;
  bool operator==(const TModelRef&) const = default;
  // One number per battery, string and cell: the key of a notice about it (plat PostNotice).
  uint64_t Key() const {
    return (uint64_t{static_cast<uint16_t>(battery)} << 48) | (uint64_t{static_cast<uint16_t>(string)} << 32) |
           static_cast<uint32_t>(cell);
  }
};

// Payload of seBuzzerError.
struct TBuzzerError {
  int32_t port = 0;
  int32_t controlUnit = 0;
  uint8_t resultCode = 0;
};

// Payload of seCUError: nothing came back from a control unit and its loop is being healed (SUA
// attempts), or the healing ended: the unit answers again, or it was given up (its strings are
// disabled next, or scanning stopped meanwhile).
enum TLoopRepairStage : uint8_t { lsHealing, lsHealed, lsGivenUp };
struct TLoopRepair {
  int32_t PortNo = 0;
  int32_t CUNo = 0;
  int32_t Attempts = 0;  // how many the healing makes at most
  TLoopRepairStage Stage = lsHealing;
};

// ---------------------------------------------------------------------------------------------
// Records

struct TAddress {
  uint8_t port = 0, loop = 0, dcm = 0, chan = 0;
};

struct TDcm_reading {
  TAddress address;
  TReading_type reading_type = v_reading;
  std::string hardware_version;
  std::array<int32_t, 4> chan_cts{};
};

struct TDCMChannelData {
  std::array<double, 4> values{};  // index 0 = channel 1
  double& operator[](size_t i) { return values[i]; }
  double operator[](size_t i) const { return values[i]; }
};

struct TSnapshotResult {
  TDCMChannelData Voltage, Temp, Ohmic;
  double Ripple = 0;
};

struct TFileAssociation {
  TQMFileType fileType = ftHistory;
  std::string extension;
  std::string name;
  bool visible = false;
  bool dataInRows = false;
  TDateIncrement minIncrement = diSeconds;
  std::string description;
};

// Progress of a surveillance recording pass (posted with WM_RECORDING_STATE code 2).
class TRecordingStatus {
 public:
  int32_t DCMCount = 0, CUReadCount = 0, DCMReadCount = 0, TotalReadingCount = 0;
  bool NewDataReady = false;
  double Rate = 0;  // seconds since the present recording pass began
};

// A failed hardware command during surveillance recording (codes 3 and 4).
class THWCmdError {
 public:
  int32_t CU = 0, DCM = 0;
  TDCMCommand CMD = 0;
};

class ERemoteCommand : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
class EUnexpectedUrlPart : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// ---------------------------------------------------------------------------------------------
// Procedure and event types

// A log sink: a format and its arguments.
using TLogProc = std::function<void(std::string_view format, std::span<const plat::FormatArg> args)>;
// Hands a format and its arguments to a log sink; nothing when none is assigned.
template <class... A>
void CallLog(const TLogProc& aLog, std::string_view aFormat, const A&... aArgs) {
  if (!aLog) return;
  const plat::FormatArg list[] = {plat::FormatArg(aArgs)..., plat::FormatArg(0)};
  aLog(aFormat, std::span<const plat::FormatArg>(list, sizeof...(A)));
}
// Writes one line.
using TNotifyStrProc = std::function<void(const std::string& line)>;
// Fired when a new day's log file is created; the argument writes lines into it.
using TNotifyFileReady = std::function<void(const TNotifyStrProc& aWriteLn)>;
using TCommPortNotify = std::function<void(int aPortNo)>;
using TEvent = std::function<void()>;
// The averaging step of a temperature probe.
using TAddAReadingFunction = std::function<float(float value)>;

// ---------------------------------------------------------------------------------------------
// Process-wide values

struct TProgramVersion {
  int Major = 0, Minor = 0, Release = 0, Build = 0;
};
// Filled by ReadProgramVersion during start-up; all zero when the version record cannot be read.
const TProgramVersion& ProgramVersion();
void ReadProgramVersion();

// "Blank", "Hydgn", "Imp", "Volt", "Temp", "Current", "Date/Time".
extern const std::array<std::string_view, 7> ReadingCaptions;

// ("02.03", "02.20", "03.01") and ("01.01", "02.20").
extern const std::array<std::array<std::string_view, 3>, 2> SupportedFirmwareVersions;
bool IsSupportedFirmwareVersion(std::string_view version);

// Whole seconds from 1970-01-01 00:00 to a local date-time, to the nearest second (halves to even);
// 0 for anything earlier.
int64_t SecondsSinceStart(TDateTime aDateTime);

// Blocks the calling thread for the given seconds (to the nearest millisecond).
void SleepSeconds(float seconds);
