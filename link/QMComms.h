#pragma once
// The RS-485 link to the control units ("CU") and their DCMs: one process-wide link over one
// serial port interface. Every command is framed, exchanged under the link's lock with the rests
// that the units need between commands, and its reply checked against the layout the command
// expects (echo, address + 0x80, DCM error, CRC). The command senders below the link layer build
// each command's frame, run its attempts and turn the raw reply values into volts, amperes,
// degrees Celsius and milliohms.
//
// Threads: the scan thread and the main thread both send. A sender holds the link's lock for each
// whole attempt (port check, exchange, reply check, decoding), so no thread ever checks or decodes
// the reply of another thread's exchange.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "core/base/ControlUnit.h"
#include "core/base/QMTypes.h"
#include "link/QMFrame.h"

class IConnectable;
class TTimeoutsConfig;
class TQM_Calculator;

// ---------------------------------------------------------------------------------------------
// Result codes of exchanges and senders (0 = success)

inline constexpr int lrOK = 0;
inline constexpr int lrNoLoopBack = 4;            // nothing was received
inline constexpr int lrEchoIncorrect = 5;         // the echo group differs
inline constexpr int lrNoDCMData = 6;             // the pattern reaches beyond what was recorded
inline constexpr int lrDCMDataIncorrect = 7;      // a byte after the echo differs, or a DCM error
inline constexpr int lrUnitTooWarm = 8;           // DCM error 1
inline constexpr int lrEchoAndDCMIncorrect = 9;   // echo and later bytes both differ
inline constexpr int lrIncompleteXTR = 10;        // XTR reply not 24 bytes
inline constexpr int lrNotSent = 11;              // the frame could not be written (or port closed)
inline constexpr int lrCRCIncorrect = 12;         // CRC mismatch

// The text of a result code; "Err no " and the code outside 0..13.
std::string CommsErrorText(int aCode);

// "Recharge" and "Discharge", indexed by TChargeType.
extern const std::array<std::string_view, 2> ChargeTypeNames;

// ---------------------------------------------------------------------------------------------
// Link set-up (the controller sets the port interface and the settings once, when it is created)

void SetLinkPort(std::shared_ptr<IConnectable> aPort);
std::shared_ptr<IConnectable> LinkPort();
// The "Timeouts" section of the settings; without it the defaults apply (Default 2000, ILA 500,
// SUA 2000 ms).
void SetLinkTimeouts(const TTimeoutsConfig* aTimeouts);
// The controller's calculator, which RZD fills; without one the link uses its own.
void SetLinkCalculator(TQM_Calculator* aCalculator);
TQM_Calculator& LinkCalculator();

// Half or full duplex wiring (full: the link reads back and drops the four bytes it has sent).
TRS485Mode RS485Mode();
void SetRS485Mode(TRS485Mode aMode);
// Raw traffic to "Raw485data.txt" in the program folder (off at start; written only while the file
// exists) and the exchange-time lines in it (on at start).
bool LogRaw485Data();
void SetLogRaw485Data(bool aOn);
bool LogExchangeTimes();
void SetLogExchangeTimes(bool aOn);

// The link's state is created on first use. Calling this starts it over: timing records, stamps,
// the previous command, the reply and the stopwatch (which runs on the clock in use now).
void InitializeLink();

// The program's stop. Once requested, the wait of an exchange in progress ends at once and no
// further frame goes on the wire (result 11), so start-up and scanning wind down within moments
// whatever the link was waiting for. RequestLinkStop is async-signal-safe: the program's SIGINT
// and SIGTERM handlers call it. ClearLinkStop starts over (tests).
void RequestLinkStop();
bool LinkStopRequested();
void ClearLinkStop();
// A descriptor that becomes readable when the stop is requested (ports wait on it beside the line).
int LinkStopHandle();

// The link's lock (recursive). Senders take it per attempt; a caller may hold it around several
// commands that must not be interleaved with another thread's.
std::unique_lock<std::recursive_mutex> LockLink();
// The lock when it is free now (owns_lock() false when another thread holds it).
std::unique_lock<std::recursive_mutex> TryLockLink();

// ---------------------------------------------------------------------------------------------
// Exchanges and reply checks

// BuildFrame with one group, then TransmitFrame; returns the bytes received.
int SendCommand(TDCMCommand aCommand, uint8_t aParam1, uint8_t aParam2, int aTimeout, int& aResult,
                int aExpected, uint8_t aAddress);
int SendCommandCode(int aCommand, uint8_t aParam1, uint8_t aParam2, int aTimeout, int& aResult,
                    int aExpected, uint8_t aAddress);
// One exchange: pacing, write (500 ms), read of aExpected bytes within aTimeout ms (-1: the
// "Default" time-out). Returns the reply bytes kept (0 to 51), or 99 when the frame was not
// written (result 11, also when the port is closed). Result 4 when nothing was received.
int TransmitFrame(const TSerialDataTransmit& aFrame, int aExpected, int& aResult, int aTimeout);
// Compares the latest reply with a pattern (-1 = any byte); returns the DCM error code found in
// the reply (0 when none) and sets aResult to 0, 5, 6, 7, 8 or 9.
int CheckReply(std::span<const int> aPattern, int& aResult);
// Checks an extended reply of aValueCount value groups (and the CRC for the CRC set); returns the
// result code.
int CheckExtendedReply(TDCMCommand aCommand, uint8_t aAddress, int aValueCount);

// The groups of the latest reply as 8 upper-case hexadecimal digits, and the index of the last one
// (-1 when there is none).
using TReplyGroups = std::array<std::string, 13>;
void GetReplyGroups(TReplyGroups& aTexts, int& aLastIndex);

// Switches to a port unless the port interface has that number and is open.
void EnsurePort(int aPortNo);
// Closes the port, sets the number and opens it.
void SelectPort(int aPortNo);
void DisconnectPort();
bool PortConnected();
// Tries ports 1 to 16 in turn; the port interface is left set to port 16.
using TPortNumberArray = std::array<bool, 16>;
void ScanComPorts(TPortNumberArray& aFound);
// Drops what waits in the input queue.
void FlushInput();
// Writes the tick line to the raw traffic log.
void LogTickCount();

// ---------------------------------------------------------------------------------------------
// Command senders. Each takes the port first, then the control unit, then (where the command
// addresses one) the DCM or unit number; 0 means the control unit itself. aAttempts: on entry the
// number of attempts (0 or less: 1), on exit the result code of the last attempt.

using TLinkValues = std::array<double, 4>;
using TExtendedValues = std::array<uint16_t, 4>;
using TErrorCounters = std::array<uint16_t, 8>;

// ILA, broadcast; nothing received counts as success.
void InitialiseLoopAddress(int aPortNo, int& aResult);
// RST, broadcast; no reply expected.
void ResetControlUnits(int aPortNo);
// SUA; aUnitCount = the units behind the control unit.
void SetUnitAddress(int aPortNo, int aCUNo, int& aUnitCount, int& aAttempts);
// SVD; 200 ms pause before every attempt after the first.
void SnapshotVoltageData(int aPortNo, int aCUNo, int& aAttempts);
// RVD: four channel voltages of a DCM, or for DCM 0 the control unit's currents (values 1, 2) and
// temperatures (values 3, 4) by the unit's firmware text.
void RequestVoltageData(int aPortNo, int aCUNo, int aDCMNo, int& aAttempts, TLinkValues& aValues,
                        const std::string& aFirmware);
// RSD: the voltages of the latest SVD snapshot.
void ReadSnapshotData(int aPortNo, int aCUNo, int aDCMNo, int& aAttempts, TLinkValues& aValues,
                      const std::string& aFirmware);
// RZD: the ohmic value of a channel (1..4) in milliohms; 0 when every attempt failed.
double RequestOhmicData(int aPortNo, int aCUNo, int aDCMNo, int aTimeout, int& aAttempts,
                        const std::string& aFirmware, int aChannel);
// XTR: currents and temperatures of a control unit; a reply other than 24 bytes is result 10.
bool RequestExtraData(int aPortNo, int aCUNo, TLinkValues& aValues, int& aAttempts);
// MSG: word 0 the control unit, words 1..7 its error counters; true when 32 bytes arrived.
bool RequestErrorCounters(int aPortNo, int aCUNo, TErrorCounters& aWords);
// RTU: 1 'C', 2 'T', 3 'V', 4 'Z', else 0; aType the letter with its digit ("4Z").
int RequestUnitType(int aPortNo, int aCUNo, int aDCMNo, int& aAttempts, std::string& aType);
// RVU: the version number (2.03 for "02.03"), -1 when every attempt failed.
double RequestUnitVersion(int aPortNo, int aCUNo, int aDCMNo, int& aAttempts, std::string& aVersion);
// SFU (dcm3s): one attempt; raises EQMCommsException.
void RequestFirmwareVersion(int aPortNo, int aCUNo, int aDCMNo, std::string& aFirmware);
// LED and ALB: the LED of a channel (1..4) of the unit.
void SetLedOnly(int aPortNo, int aCUNo, int aUnit, int& aAttempts, int aChannel);
void SetLedAndBuzzer(int aPortNo, int aCUNo, int aUnit, int& aAttempts, int aChannel);
// SDC and CDC: set or clear a volt-free contact (relay 1 to 16); returns the result code. A relay
// number outside 1 to 16 sends nothing and returns 11.
int SetVoltFreeContact(int aPortNo, int aCUNo, int aUnit, int aAttempts, int aRelay);
int ClearVoltFreeContact(int aPortNo, int aCUNo, int aUnit, int aAttempts, int aRelay);
// CPF.
void CheckPowerFail(int aPortNo, int aCUNo, int aUnit, int& aAttempts, int aChannel);
// Any extended read (GFU, GZH, RZN, RVN, GVH, GSF): aValueCount values (the first four are kept);
// aTimeout -1 = the command's time-out; aChannel 0 = none. Raises EQMCommsException after the
// last failed attempt.
void ReadExtendedValues(int aPortNo, int aCUNo, int aDCMNo, TExtendedValues& aValues, int aTimeout,
                        int aAttempts, int aValueCount, TDCMCommand aCommand, int aChannel);
// GFU (DCM5): the firmware's major and minor number; raises.
void GetFirmwareVersion(int aPortNo, int aCUNo, int aDCMNo, int& aMajor, int& aMinor, int aAttempts);
// GZH (DCM5) and RZN (dcm3s): the ohmic value of a channel in milliohms; raise.
double ReadOhmicValueGZH(int aPortNo, int aCUNo, int aDCMNo, int aTimeout, int aAttempts, int aChannel);
double RequestOhmicValueRZN(int aPortNo, int aCUNo, int aDCMNo, int aTimeout, int aAttempts,
                            int aChannel);
// RVN (dcm3s) and GVH (DCM5): four channel voltages; raise.
void RequestVoltagesRVN(int aPortNo, int aCUNo, int aDCMNo, TLinkValues& aValues, int aAttempts);
void ReadVoltagesGVH(int aPortNo, int aCUNo, int aDCMNo, TLinkValues& aValues, int aAttempts);
// GTU (DCM5): the abilities; one attempt whatever aAttempts says; raises.
TDCMOptionSet GetUnitOptions(int aPortNo, int aCUNo, int aDCMNo, int aAttempts);
// GSD (DCM5): block 0 voltages, 1 ripple, 2 temperatures, 3 all; writes only the fields of the
// block read; raises after the last failed attempt.
void ReadSnapshotBlock(int aPortNo, int aCUNo, int aDCMNo, TSnapshotResult& aResult, int aAttempts,
                       int aBlock);
// SSF and its DATA payload (DCM5): the ohmic measuring frequency.
void SetOhmicFrequency(int aPortNo, int aCUNo, int aDCMNo, int aAttempts, uint16_t aValue,
                       int& aResult);
// GSF (DCM5): the ohmic measuring frequency; a link failure sets aResult instead of raising.
int GetOhmicFrequency(int aPortNo, int aCUNo, int aDCMNo, int aAttempts, int& aResult);
