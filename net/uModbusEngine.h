#pragma once
// The Modbus TCP slave protocol: MBAP framing, the engine that turns one request PDU into a reply
// PDU, and the process-wide list of slave units addressed by unit identifier.
// Threads: every connection has its own engine on its own thread. The unit list's lock is held only
// while a unit is taken out of its slot or put back; a unit serves one request at a time, and a
// second connection addressing a busy unit waits until it is put back.

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

class EModbusEngine : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
class EModbusSlave : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Value that means "no value" in every register.
inline constexpr double kModbusNoValue = 32768.0;
// Reply PDU room after the MBAP header, and the largest PDU length accepted in a header.
inline constexpr int kModbusReplyRoom = 260;
inline constexpr int kModbusMaxRequestLength = 254;

class TModbusSlaveUnit {
 public:
  virtual ~TModbusSlaveUnit() = default;
  void SetUnitID(int id) { FUnitID = id; }
  int UnitID() const { return FUnitID; }
  void SetThread(const void* connection) { FThread = connection; }
  const void* Thread() const { return FThread; }

  // Results are bytes written into `buffer` from `offset`.
  virtual int FillCoils(int startCoil, int count, uint8_t* buffer, int offset) = 0;
  // 2, or -1 when the status cannot be read.
  virtual int FillStatusInfo(int offset, uint8_t* buffer) = 0;
  virtual int FillRegisterInfo(int startRegister, int endRegister, uint8_t* buffer, int bufferLength,
                               int offset) = 0;
  virtual bool WriteSingleCoil(int coil, bool value) = 0;
  virtual bool WriteSingleRegister(int reg, uint16_t value) = 0;

 protected:
  int FUnitID = 0;
  const void* FThread = nullptr;
};

using TModbusReadRegisterMethod = std::function<double(int reg)>;
using TModbusWriteRegisterMethod = std::function<bool(int reg, uint16_t value)>;
using TModbusReadCoilMethod = std::function<bool(int coil)>;
using TModbusWriteCoilMethod = std::function<bool(int coil, bool value)>;
// Runs a call on the main thread and waits for it (throws when it cannot run).
using TModbusMainThreadRunner = std::function<void(const std::function<void()>&)>;

// A unit over four methods. Register reads run on the calling thread; coil reads and writes,
// register writes and the status read run on the main thread through the runner.
class TModbusVCLSlaveUnit : public TModbusSlaveUnit {
 public:
  TModbusVCLSlaveUnit(TModbusReadCoilMethod readCoil, TModbusWriteCoilMethod writeCoil,
                      TModbusReadRegisterMethod readRegister, TModbusWriteRegisterMethod writeRegister,
                      TModbusMainThreadRunner runner = {});

  int FillCoils(int startCoil, int count, uint8_t* buffer, int offset) override;
  int FillStatusInfo(int offset, uint8_t* buffer) override;
  int FillRegisterInfo(int startRegister, int endRegister, uint8_t* buffer, int bufferLength,
                       int offset) override;
  bool WriteSingleCoil(int coil, bool value) override;
  bool WriteSingleRegister(int reg, uint16_t value) override;

  double ReadMainThreadValue(int reg);
  bool WriteMainThreadValue(int reg, uint16_t value);
  // Coil reads and the status read run on the calling thread too, as register reads do: for units
  // whose read methods only read the model under its lock and flags kept as atomics, so that a main
  // thread that is busy (scanning starting after a restart, a dialog) keeps no client waiting.
  void SetReadsOnCallingThread(bool aValue) { fReadsHere = aValue; }

 private:
  void RunOnMain(const std::function<void()>& fn);
  // Runs a read on the main thread, or here when the unit reads here.
  void RunRead(const std::function<void()>& fn);
  bool fReadsHere = false;
  TModbusReadCoilMethod readCoil_;
  TModbusWriteCoilMethod writeCoil_;
  TModbusReadRegisterMethod readRegister_;
  TModbusWriteRegisterMethod writeRegister_;
  TModbusMainThreadRunner runner_;
};

// Rounds to an integer (ties to even) and keeps the low 16 bits.
uint16_t ModbusWordOf(double value);

// The process-wide unit list. A unit with identifier u sits at index u - base.
void ModbusSetUnits(int baseId, std::vector<std::unique_ptr<TModbusSlaveUnit>> units);
void FreeModbusSlaves();

class TModbusEngine {
 public:
  // `request` starts at the unit identifier; the reply PDU (from the unit identifier on) goes into
  // `reply` of `replyLength` bytes. Result: the reply length, -1 for no reply (close).
  int ProcessRequest(const void* connection, const uint8_t* request, int requestLength, uint8_t* reply,
                     int replyLength);
  static TModbusSlaveUnit* AcquireUnit(int unitId, const void* connection);
  static void ReleaseUnit(TModbusSlaveUnit* unit);
  static uint16_t MakeWord(uint8_t high, uint8_t low) { return static_cast<uint16_t>(high << 8 | low); }
  static int BuildExceptionReply(uint8_t* reply, uint8_t unit, uint8_t functionCode, uint8_t code);
};

// Checks a 6-byte MBAP header: the PDU length, or -1 when the protocol identifier is not 0 or the
// length is 0 or above 254 (the connection is closed without reading further).
int ParseModbusTCPHeader(const uint8_t* header);

// Serves one connection: reads MBAP requests of exact lengths, answers through its own engine,
// returns when the peer closes or a request gets no reply. `readExact` and `write` throw to end.
void ServeModbusConnection(const std::function<void(void*, size_t)>& readExact,
                           const std::function<void(const void*, size_t)>& write, const void* connection);
