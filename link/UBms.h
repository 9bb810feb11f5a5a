#pragma once
// The status line of a building management system (BMS): a serial line of its own, separate from
// the RS-485 link, on which the BMS polls and receives seven alarm flags. TBms owns that port,
// keeps the flags, answers every poll, remembers the port number in the registry value
// "BMS port" and offers the flags as one status byte (Modbus map) and as booleans (web pages).
//
// Threads: the controller creates and frees it on the main thread, which also switches the link
// (enabled, Comm_port, change_port). Polls are answered on the serial port's watcher thread, so
// they are answered while the main thread is busy. set_data runs on the scan thread and wherever
// scanning starts or stops. The unit takes no lock of its own: the flags are one atomic byte, so
// every answer and every status byte shows a whole set of flags with its summary.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/base/QMTypes.h"

namespace plat {
class EventSerialPort;
}

class TBms {
 public:
  // The registry key (HKEY_LOCAL_MACHINE) and value of the port number.
  static constexpr std::string_view kRegistryKey = "\\software\\Tarnholm Data Systems\\Quellmark\\1.0";
  static constexpr std::string_view kPortValue = "BMS port";

  // Flags "1000010" (monitoring is not running), 9600 baud, the port number from the registry.
  // The port is not opened here.
  TBms();
  ~TBms();
  TBms(const TBms&) = delete;
  TBms& operator=(const TBms&) = delete;

  // The link is switched on. Writing it opens or closes the port when a port number is set up,
  // and then holds the port's real open state; without a port number the value is only stored.
  bool enabled() const { return FEnabled.load(); }
  void Setenabled(bool aValue);
  // The port number (COM1 = 1, 0 = none). Writing it logs the change and hands a number other
  // than 0 to the serial port; it neither opens, closes nor stores anything in the registry.
  uint8_t Comm_port() const { return Fport_id.load(); }
  void SetComm_port(uint8_t aValue);
  bool port_setup() const { return FPort_setup.load(); }

  // Sets or clears one flag (v_alarm to com_alarm) and recomputes the summary sys_alarm.
  void set_data(TBms_alarm aAlarmType, bool aAlarmActive);
  // After the operator chose a port: 0 switches the link off and stores 0; the current port
  // switches it on; another port closes the old one, stores the new one and switches it on.
  void change_port(uint8_t new_port);

  // The flags as one byte: 0x40 sys_alarm down to 0x01 com_alarm; bit 7 is 0.
  uint8_t SystemStatus() const { return FData_bits.load(); }
  // The seven flag characters as on the wire, '1' set and '0' clear.
  std::string DataString() const;
  bool isAlarmed() const { return Flag(sys_alarm); }
  bool isVAlarmed() const { return Flag(v_alarm); }
  bool isZAlarmed() const { return Flag(z_alarm); }
  bool isIAlarmed() const { return Flag(i_alarm); }
  bool isTAlarmed() const { return Flag(t_alarm); }
  bool isGenAlarmed() const { return Flag(gen_alarm); }
  bool isComAlarmed() const { return Flag(com_alarm); }

  // The answer to the characters of one data-available event: "O:", the flags and CR for exactly
  // two characters beginning with 'S', else "F:33" and CR.
  std::string Answer(std::string_view aReceived) const;
  // After an answer was sent: one that differs from the last one logged is logged as
  // "Sent to BMS - ..." (without its CR), so the log shows only changes. Called on the watcher
  // thread.
  void LogAnswer(std::string_view aAnswer);

 private:
  static constexpr uint8_t Bit(TBms_alarm a) { return static_cast<uint8_t>(0x40 >> a); }
  bool Flag(TBms_alarm a) const { return (FData_bits.load() & Bit(a)) != 0; }
  void TriggerAvail(plat::EventSerialPort& aPort, int aCount);
  uint8_t ReadPortNumber();
  void WritePortNumber();

  std::atomic<uint8_t> Fport_id{0};
  std::unique_ptr<plat::EventSerialPort> FBms_port;
  std::atomic<bool> FEnabled{false};
  std::atomic<bool> FPort_setup{false};
  std::string FLastLoggedString;  // watcher thread only
  std::atomic<uint8_t> FData_bits;
};
