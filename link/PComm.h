#pragma once
// The serial-port component behind the RS-485 link: a port chosen by number, its line settings,
// and reads and writes with millisecond time-outs. The link reaches it through IConnectable.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace plat {
class SerialPort;
struct SerialLineSettings;
}

// What the link needs of a port.
class IConnectable {
 public:
  virtual ~IConnectable() = default;
  virtual int GetComPort() const = 0;
  virtual void SetComPort(int aPort) = 0;
  virtual bool Connected() const = 0;
  virtual bool Connect() = 0;
  // Why the last Connect failed: the device's path and the system's reason; empty when it opened
  // (or when the port cannot tell).
  virtual std::string OpenError() const { return {}; }
  // Bytes waiting in the input queue; 65535 when the port is closed.
  virtual int CountRX() const = 0;
  virtual void Disconnect() = 0;
  virtual bool ReadByte(uint8_t& aByte) = 0;
  virtual bool SendByte(uint8_t aByte) = 0;
  // Reads up to aSize bytes within aTimeout ms; returns the number read (0 when closed).
  virtual int ReadData(uint8_t* aBuffer, int aSize, int aTimeout) = 0;
  // Writes aSize bytes within aTimeout ms; returns the number written (0 when closed).
  virtual int SendData(const uint8_t* aBuffer, int aSize, int aTimeout) = 0;
};

enum TBaudRate : uint8_t { br1200, br2400, br4800, br9600, br14400, br19200, br38400, br57600 };
enum TDataBits : uint8_t { db5BITS, db6BITS, db7BITS, db8BITS };
enum TStopBits : uint8_t { sb1BITS, sb1HALFBITS, sb2BITS };
enum TParity : uint8_t { ptNONE, ptODD, ptEVEN, ptMARK, ptSPACE };
enum THwFlowControl : uint8_t { hhNONE, hhNONERTSON, hhRTSCTS };
enum TSwFlowControl : uint8_t { shNONE, shXONXOFF };

// The rate of a TBaudRate (1200 ... 57600).
uint32_t BaudRateValue(TBaudRate aRate);

// The port of number ComPort ("COM<n>": the device of plat::SerialPort::DeviceForPort). Not
// locked: the link's lock serialises every use.
class TPComm final : public IConnectable {
 public:
  TPComm();
  ~TPComm() override;
  TPComm(const TPComm&) = delete;
  TPComm& operator=(const TPComm&) = delete;

  int GetComPort() const override { return fComPort; }
  // Ignored while the port is open.
  void SetComPort(int aPort) override;
  bool Connected() const override;
  // Opens the port (closing it first when it is open); true when it is open.
  bool Connect() override;
  std::string OpenError() const override { return fOpenError; }
  int CountRX() const override;
  void Disconnect() override;
  bool ReadByte(uint8_t& aByte) override;
  bool SendByte(uint8_t aByte) override;
  int ReadData(uint8_t* aBuffer, int aSize, int aTimeout) override;
  int SendData(const uint8_t* aBuffer, int aSize, int aTimeout) override;
  // OutBufSize minus the bytes waiting to be sent; 65535 when closed.
  int OutFreeSpace() const;

  TBaudRate BaudRate() const { return fBaudRate; }
  TDataBits DataBits() const { return fDataBits; }
  TStopBits StopBits() const { return fStopBits; }
  TParity Parity() const { return fParity; }
  THwFlowControl HwFlowControl() const { return fHwFlowControl; }
  TSwFlowControl SwFlowControl() const { return fSwFlowControl; }
  uint16_t InBufSize() const { return fInBufSize; }
  uint16_t OutBufSize() const { return fOutBufSize; }
  // Each setter stores the value and, while the port is open, applies all line settings again.
  void SetBaudRate(TBaudRate v);
  void SetDataBits(TDataBits v);
  void SetStopBits(TStopBits v);
  void SetParity(TParity v);
  void SetHwFlowControl(THwFlowControl v);
  void SetSwFlowControl(TSwFlowControl v);
  // Change only while the port is closed.
  void SetInBufSize(uint16_t v);
  void SetOutBufSize(uint16_t v);

 private:
  bool ApplySettings();
  plat::SerialLineSettings LineSettings() const;

  int fComPort = 2;
  TBaudRate fBaudRate = br9600;
  TDataBits fDataBits = db8BITS;
  TStopBits fStopBits = sb1BITS;
  TParity fParity = ptNONE;
  THwFlowControl fHwFlowControl = hhNONERTSON;
  TSwFlowControl fSwFlowControl = shNONE;
  uint16_t fInBufSize = 2000;
  uint16_t fOutBufSize = 2000;
  std::string fOpenError;
  std::unique_ptr<plat::SerialPort> fPort;
};

// The link's data module: holds the one serial component of the link.
class TPComm_Form {
 public:
  TPComm_Form() : PComm1(std::make_shared<TPComm>()) {}
  std::shared_ptr<TPComm> PComm1;
};
