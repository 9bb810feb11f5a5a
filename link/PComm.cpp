/*
 * Adapts a platform serial port to the calls the link makes. The settings live in the component's
 * fields and are gathered into one set of line settings when the port opens or when a line setting
 * changes while it is open. Reads, writes and queue queries test Connected first and return a
 * fixed value for a closed port.
 */
#include "link/PComm.h"

#include <algorithm>
#include <filesystem>

#include "link/QMComms.h"
#include "platform/serial/SerialPort.h"

uint32_t BaudRateValue(TBaudRate aRate) {
  static constexpr uint32_t kRates[] = {1200, 2400, 4800, 9600, 14400, 19200, 38400, 57600};
  // The enum value is the index, so br9600 (3) gives 9600; a value beyond br57600 also gives 9600.
  return aRate <= br57600 ? kRates[aRate] : 9600;
}

TPComm::TPComm() : fPort(std::make_unique<plat::SerialPort>()) {
  // The link's stop request ends the port's waits.
  fPort->SetWakeHandle(LinkStopHandle());
}

TPComm::~TPComm() { Disconnect(); }

// Connect turns this number into a device, so changing ports means disconnecting, setting the
// number and connecting again.
void TPComm::SetComPort(int aPort) {
  if (!Connected()) fComPort = aPort;
}

bool TPComm::Connected() const { return fPort->IsOpen(); }

plat::SerialLineSettings TPComm::LineSettings() const {
  plat::SerialLineSettings s;
  s.baud = BaudRateValue(fBaudRate);
  // The enum starts at five bits: db8BITS is 3 and gives 8.
  s.dataBits = fDataBits + 5;
  // These casts carry the bare number across, so the platform's enums must keep the same order as
  // the ones here.
  s.stopBits = static_cast<plat::SerialStopBits>(fStopBits);
  s.parity = static_cast<plat::SerialParity>(fParity);
  s.hwFlow = static_cast<plat::SerialHwFlow>(fHwFlowControl);
  s.xonXoff = fSwFlowControl == shXONXOFF;
  return s;
}

bool TPComm::Connect() {
  if (Connected()) Disconnect();
  fOpenError.clear();
  const std::filesystem::path device = plat::SerialPort::DeviceForPort(fComPort);
  if (device.empty()) {
    fOpenError = "there is no device for this port number";
    return false;
  }
  return fPort->Open(device, LineSettings(), &fOpenError);
}

bool TPComm::ApplySettings() {
  if (!Connected()) return false;
  return fPort->Apply(LineSettings());
}

void TPComm::Disconnect() { fPort->Close(); }

int TPComm::CountRX() const {
  if (!Connected()) return 65535;
  int n = fPort->InQueue();
  // A negative queue length is reported as nothing waiting.
  return n < 0 ? 0 : n;
}

int TPComm::OutFreeSpace() const {
  if (!Connected()) return 65535;
  int n = fPort->OutQueue();
  // With a buffer size of 2000 and 300 bytes still queued the result is 1700.
  return static_cast<int>(fOutBufSize) - (n < 0 ? 0 : n);
}

int TPComm::ReadData(uint8_t* aBuffer, int aSize, int aTimeout) {
  if (!Connected() || aSize <= 0) return 0;
  return static_cast<int>(fPort->Read(aBuffer, static_cast<size_t>(aSize), aTimeout));
}

int TPComm::SendData(const uint8_t* aBuffer, int aSize, int aTimeout) {
  if (!Connected() || aSize <= 0) return 0;
  return static_cast<int>(fPort->Write(aBuffer, static_cast<size_t>(aSize), aTimeout));
}

bool TPComm::ReadByte(uint8_t& aByte) { return ReadData(&aByte, 1, 100) == 1; }

bool TPComm::SendByte(uint8_t aByte) { return SendData(&aByte, 1, 100) == 1; }

void TPComm::SetBaudRate(TBaudRate v) {
  fBaudRate = v;
  ApplySettings();
}
void TPComm::SetDataBits(TDataBits v) {
  fDataBits = v;
  ApplySettings();
}
void TPComm::SetStopBits(TStopBits v) {
  fStopBits = v;
  ApplySettings();
}
void TPComm::SetParity(TParity v) {
  fParity = v;
  ApplySettings();
}
void TPComm::SetHwFlowControl(THwFlowControl v) {
  fHwFlowControl = v;
  ApplySettings();
}
void TPComm::SetSwFlowControl(TSwFlowControl v) {
  fSwFlowControl = v;
  ApplySettings();
}
void TPComm::SetInBufSize(uint16_t v) {
  if (!Connected()) fInBufSize = v;
}
void TPComm::SetOutBufSize(uint16_t v) {
  if (!Connected()) fOutBufSize = v;
}
