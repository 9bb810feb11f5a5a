#include "link/UBms.h"

#include <exception>

#include "core/base/Log.h"
#include "platform/Format.h"
#include "platform/Registry.h"
#include "platform/serial/EventSerialPort.h"

namespace {

// Before the first scan: summary and general alarm, so that a BMS sees monitoring is not running.
constexpr uint8_t kInitialFlags = 0x40 | 0x02;
constexpr uint8_t kDetailFlags = 0x3F;

void LogKeyError() { LogFmt("Error: Unable to open registry key:%s", std::string(TBms::kRegistryKey)); }

// Opens (creating it when missing) the key of the port number; logs when it cannot.
bool OpenPortKey(plat::TRegistry& aReg) {
  bool open = false;
  try {
    open = aReg.OpenKey(TBms::kRegistryKey, true);
  } catch (const std::exception&) {
    // A key file that cannot be read counts as a key that cannot be opened.
  }
  if (!open) LogKeyError();
  return open;
}

void LogWriteError(const std::exception& e) {
  LogErrorFmt("Unable to write registry value %s: %s", std::string(TBms::kPortValue), e.what());
}

}  // namespace

TBms::TBms() : FBms_port(std::make_unique<plat::EventSerialPort>()), FData_bits(kInitialFlags) {
  FBms_port->SetOnTriggerAvail([this](plat::EventSerialPort& aPort, int aCount) { TriggerAvail(aPort, aCount); });
  FBms_port->SetBaud(9600);
  const uint8_t port = ReadPortNumber();
  if (port != 0) {
    Fport_id = port;
    FBms_port->SetComNumber(port);
    FPort_setup = true;
  }
}

TBms::~TBms() {
  try {
    FBms_port.reset();
  } catch (...) {
  }
}

uint8_t TBms::ReadPortNumber() {
  plat::TRegistry reg(plat::RootKey::HKEY_LOCAL_MACHINE);
  if (!OpenPortKey(reg)) return 0;
  try {
    int32_t port = -1;
    // A number outside a byte would be cut to another port (300 to 44): it counts as no number.
    if (reg.ValueExists(kPortValue) && plat::TryStrToInt(reg.ReadString(kPortValue), port) && port >= 0 &&
        port <= 255)
      return static_cast<uint8_t>(port);
    reg.WriteString(kPortValue, "0");
  } catch (const std::exception& e) {
    LogWriteError(e);
  }
  return 0;
}

void TBms::WritePortNumber() {
  plat::TRegistry reg(plat::RootKey::HKEY_LOCAL_MACHINE);
  if (!OpenPortKey(reg)) return;
  try {
    reg.WriteString(kPortValue, std::to_string(Fport_id.load()));
  } catch (const std::exception& e) {
    LogWriteError(e);
  }
}

void TBms::Setenabled(bool aValue) {
  FEnabled = aValue;
  if (!FPort_setup) return;
  try {
    FBms_port->SetOpen(aValue);
  } catch (const std::exception&) {
    // A port that cannot be opened leaves the link off; the state below says so.
  }
  FEnabled = FBms_port->Open();
}

void TBms::SetComm_port(uint8_t aValue) {
  LogFmt("BMS serial comms port changed from comm %d to comm %d", static_cast<int>(Fport_id.load()),
         static_cast<int>(aValue));
  Fport_id = aValue;
  if (aValue != 0) FBms_port->SetComNumber(aValue);
}

void TBms::change_port(uint8_t new_port) {
  if (new_port == 0) {
    FBms_port->SetOpen(false);
    FBms_port->SetComNumber(0);
    FPort_setup = false;
    Setenabled(false);
    SetComm_port(0);
    WritePortNumber();
  } else if (new_port == Fport_id) {
    Setenabled(true);
  } else {
    FBms_port->SetOpen(false);
    SetComm_port(new_port);
    WritePortNumber();
    FPort_setup = FBms_port->ComNumber() != 0;
    Setenabled(true);
  }
}

void TBms::set_data(TBms_alarm aAlarmType, bool aAlarmActive) {
  if (aAlarmType == sys_alarm) return;  // derived from the others
  uint8_t bits = FData_bits.load();
  uint8_t next;
  do {
    next = aAlarmActive ? static_cast<uint8_t>(bits | Bit(aAlarmType))
                        : static_cast<uint8_t>(bits & ~Bit(aAlarmType));
    next = static_cast<uint8_t>((next & kDetailFlags) | ((next & kDetailFlags) ? Bit(sys_alarm) : 0));
  } while (!FData_bits.compare_exchange_weak(bits, next));
}

std::string TBms::DataString() const {
  const uint8_t bits = FData_bits.load();
  std::string s(7, '0');
  for (int i = 0; i < 7; ++i) {
    if (bits & Bit(static_cast<TBms_alarm>(i))) s[static_cast<size_t>(i)] = '1';
  }
  return s;
}

std::string TBms::Answer(std::string_view aReceived) const {
  return aReceived.size() == 2 && aReceived[0] == 'S' ? "O:" + DataString() + '\r' : "F:33\r";
}

void TBms::LogAnswer(std::string_view aAnswer) {
  if (!aAnswer.empty() && aAnswer.back() == '\r') aAnswer.remove_suffix(1);
  if (aAnswer == FLastLoggedString) return;
  FLastLoggedString = aAnswer;
  LogIndentedFmt(1, "Sent to BMS - %s", FLastLoggedString);
}

void TBms::TriggerAvail(plat::EventSerialPort& aPort, int aCount) {
  try {
    // Every waiting character: a poll that follows a long burst must not be read as part of it.
    std::string received;
    received.reserve(static_cast<size_t>(aCount));
    for (int i = 0; i < aCount; ++i) received += aPort.GetChar();
    const std::string answer = Answer(received);
    aPort.PutString(answer);
    LogAnswer(answer);
  } catch (const std::exception& e) {
    LogException(e);
  }
}
