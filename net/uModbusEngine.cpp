/*
 * Answers Modbus TCP requests out of a process-wide list of slave units. ServeModbusConnection
 * reads a header, then exactly the bytes it announces, and hands them to ProcessRequest, which
 * takes the addressed unit out of the list, lets it read or write values, and puts it back before
 * the reply is framed and sent. One mutex guards the list, and a generation counter tells waiting
 * connections that it was replaced. AcquireUnit also records the connection in the unit, and the
 * unit's main-thread accesses refuse to run without it. An exception that leaves ProcessRequest
 * ends the connection's loop.
 */
#include "net/uModbusEngine.h"

#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stop_token>

#include "core/base/Log.h"
#include "platform/MainThreadCall.h"

namespace {

// Index i of slots belongs to index i of owned and to unit identifier base + i. Ownership stays in
// owned, so clearing a slot marks the unit as busy without giving it away.
struct UnitList {
  std::mutex lock;
  std::condition_variable_any returned;
  int base = 1;
  uint64_t generation = 0;  // changes whenever the list is rebuilt or emptied
  std::vector<std::unique_ptr<TModbusSlaveUnit>> owned;
  std::vector<TModbusSlaveUnit*> slots;  // nullptr while a request uses the unit
};

UnitList& Units() {
  static UnitList list;
  return list;
}

std::string HexOf(const uint8_t* bytes, int length) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string s;
  for (int i = 0; i < length; ++i) {
    if (i) s += ' ';
    s += kHex[bytes[i] >> 4];
    s += kHex[bytes[i] & 15];
  }
  return s;
}

// The exception passes through ServeModbusConnection, so the client gets no reply to this request
// and the loop ends.
[[noreturn]] void ThrowTooLong(const uint8_t* request, int length) {
  throw EModbusSlave("Reply length for Modbus request too long. Request : [" + HexOf(request, length) + "]");
}

// Puts the unit back when the request ends, however it ends.
struct UnitHold {
  TModbusSlaveUnit* unit;
  ~UnitHold() { TModbusEngine::ReleaseUnit(unit); }
};

}  // namespace

// Negative values come out as two's complement and large ones wrap: -1 gives 0xFFFF, 2.5 gives 2,
// and 70000 gives 4464 (70000 - 65536). NaN and infinities give 0x8000, the same word as
// kModbusNoValue.
uint16_t ModbusWordOf(double value) {
  if (!std::isfinite(value)) return 0x8000;
  const double r = std::nearbyint(value);  // default rounding mode: ties to even
  // The bounds lie just inside the int64_t range; converting a double beyond that range would be
  // undefined.
  if (r >= 9.2e18 || r <= -9.2e18) return 0x8000;
  return static_cast<uint16_t>(static_cast<uint64_t>(static_cast<int64_t>(r)) & 0xFFFF);
}

// Replacing the list destroys the previous units, including one that a request has taken out, so
// requests must have ended before this is called.
void ModbusSetUnits(int baseId, std::vector<std::unique_ptr<TModbusSlaveUnit>> units) {
  UnitList& l = Units();
  // Declared outside the locked block so that the old units are destroyed after the lock is
  // released.
  std::vector<std::unique_ptr<TModbusSlaveUnit>> old;
  {
    std::lock_guard guard(l.lock);
    old.swap(l.owned);
    l.owned = std::move(units);
    l.slots.clear();
    for (auto& u : l.owned) l.slots.push_back(u.get());
    l.base = baseId;
    ++l.generation;
  }
  // Waiters see the new generation and give up rather than take a unit from the new list.
  l.returned.notify_all();
}

void FreeModbusSlaves() { ModbusSetUnits(1, {}); }

TModbusSlaveUnit* TModbusEngine::AcquireUnit(int unitId, const void* connection) {
  UnitList& l = Units();
  std::unique_lock guard(l.lock);
  const uint64_t generation = l.generation;
  const std::stop_token stop = plat::CurrentCallStopToken();
  for (;;) {
    if (l.generation != generation) return nullptr;
    // With base 1, unit identifier 3 is index 2; identifiers below the base give a negative index
    // and find no unit.
    const long index = static_cast<long>(unitId) - l.base;
    if (index < 0 || index >= static_cast<long>(l.slots.size())) return nullptr;
    if (TModbusSlaveUnit* unit = l.slots[static_cast<size_t>(index)]) {
      l.slots[static_cast<size_t>(index)] = nullptr;
      unit->SetThread(connection);
      return unit;
    }
    // Busy with another connection: wait until it is put back (or the slave stops).
    l.returned.wait(guard, stop, [&] {
      // The generation is tested first because a rebuilt list may be shorter, and index was
      // checked only against the old one.
      return l.generation != generation || l.slots[static_cast<size_t>(index)] != nullptr;
    });
    // Once a stop is requested the wait returns at once, so without this exit the loop would spin
    // while the unit stays busy.
    if (stop.stop_requested()) return nullptr;
  }
}

void TModbusEngine::ReleaseUnit(TModbusSlaveUnit* unit) {
  if (!unit) return;
  UnitList& l = Units();
  {
    std::lock_guard guard(l.lock);
    unit->SetThread(nullptr);
    const long index = static_cast<long>(unit->UnitID()) - l.base;
    // The slot is refilled only if the current list still owns the unit.
    for (auto& u : l.owned) {
      if (u.get() == unit && index >= 0 && index < static_cast<long>(l.slots.size())) {
        l.slots[static_cast<size_t>(index)] = unit;
        break;
      }
    }
  }
  // Connections waiting for different units share this condition; waking just one might pick a
  // waiter whose unit is still out.
  l.returned.notify_all();
}

int TModbusEngine::BuildExceptionReply(uint8_t* reply, uint8_t unit, uint8_t functionCode, uint8_t code) {
  reply[0] = unit;
  // The exception flag is the high bit: a code that already has it (not a Modbus function) keeps it
  // rather than wrapping round into a normal-looking reply.
  reply[1] = static_cast<uint8_t>(functionCode | 0x80);
  reply[2] = code;
  return 3;
}

int TModbusEngine::ProcessRequest(const void* connection, const uint8_t* request, int requestLength,
                                  uint8_t* reply, int replyLength) {
  if (requestLength <= 1) return -1;
  const uint8_t unitId = request[0];
  const uint8_t fc = request[1];
  TModbusSlaveUnit* unit = AcquireUnit(unitId, connection);
  if (!unit) return -1;
  // Created only after the null check, so every later return or throw puts the unit back.
  UnitHold hold{unit};

  const bool hasFields = requestLength >= 6;
  const uint16_t first = hasFields ? MakeWord(request[2], request[3]) : 0;
  const uint16_t second = hasFields ? MakeWord(request[4], request[5]) : 0;

  switch (fc) {
    case 1: {
      if (!hasFields) return BuildExceptionReply(reply, unitId, fc, 3);
      const int bytes = (second + 7) / 8;
      // Keeps the byte count within one byte: 2016 coils need 252 bytes, a 255-byte reply, while
      // 2017 need 253 and are refused.
      if (3 + bytes >= 256 || 3 + bytes > replyLength) ThrowTooLong(request, requestLength);
      reply[0] = unitId;
      reply[1] = fc;
      reply[2] = static_cast<uint8_t>(bytes);
      return 3 + unit->FillCoils(first, second, reply, 3);
    }
    case 3:
    case 4: {
      if (!hasFields) return BuildExceptionReply(reply, unitId, fc, 3);
      const int bytes = 2 * second;
      if (3 + bytes >= 256 || 3 + bytes > replyLength) ThrowTooLong(request, requestLength);
      if (second == 0) return BuildExceptionReply(reply, unitId, fc, 1);
      // The function code selects the register area: address 10 becomes 0x4000A for code 3 and
      // 0x3000A for code 4.
      const int start = (fc == 3 ? 0x40000 : 0x30000) + first;
      reply[0] = unitId;
      reply[1] = fc;
      reply[2] = static_cast<uint8_t>(bytes);
      const int written = unit->FillRegisterInfo(start, start + second, reply, replyLength, 3);
      if (written <= 0) {
        throw EModbusEngine("Error filling reply for FC " + std::to_string(fc) + ", R# " +
                            std::to_string(start));
      }
      return 3 + written;
    }
    case 5: {
      if (!hasFields || (second != 0xFF00 && second != 0)) return BuildExceptionReply(reply, unitId, fc, 3);
      if (!unit->WriteSingleCoil(first, second == 0xFF00)) return BuildExceptionReply(reply, unitId, fc, 3);
      std::memcpy(reply, request, 6);
      return 6;
    }
    case 6: {
      if (!hasFields) return BuildExceptionReply(reply, unitId, fc, 3);
      bool ok = false;
      // A failure inside the unit's register write becomes exception code 3, so the connection
      // goes on.
      try {
        ok = unit->WriteSingleRegister(0x40000 + first, second);
      } catch (const std::exception&) {
        ok = false;
      }
      if (!ok) return BuildExceptionReply(reply, unitId, fc, 3);
      if (requestLength >= 256 || requestLength > replyLength) ThrowTooLong(request, requestLength);
      std::memcpy(reply, request, static_cast<size_t>(requestLength));
      return requestLength;
    }
    case 7: {
      reply[0] = unitId;
      reply[1] = fc;
      // The status word follows the function code directly, with no byte count, which makes the
      // reply 4 bytes.
      if (unit->FillStatusInfo(2, reply) != 2) throw EModbusEngine("Error filling status request");
      return 4;
    }
    default:
      return BuildExceptionReply(reply, unitId, fc, 1);
  }
}

// ---- TModbusVCLSlaveUnit

TModbusVCLSlaveUnit::TModbusVCLSlaveUnit(TModbusReadCoilMethod readCoil, TModbusWriteCoilMethod writeCoil,
                                         TModbusReadRegisterMethod readRegister,
                                         TModbusWriteRegisterMethod writeRegister, TModbusMainThreadRunner runner)
    : readCoil_(std::move(readCoil)),
      writeCoil_(std::move(writeCoil)),
      readRegister_(std::move(readRegister)),
      writeRegister_(std::move(writeRegister)),
      runner_(std::move(runner)) {
  // Only the register reader is required. Without a coil reader coils read as 0, and without a
  // writer the write returns false, which ProcessRequest answers with exception code 3.
  if (!readRegister_) throw EModbusSlave("No access method specified for ModbusUserSlaveUnit");
}

// Callers pass lambdas that capture their locals by reference, so the runner must finish the call
// before it returns.
void TModbusVCLSlaveUnit::RunOnMain(const std::function<void()>& fn) {
  if (runner_) {
    runner_(fn);
  } else {
    plat::RunOnMainThread(fn);
  }
}

void TModbusVCLSlaveUnit::RunRead(const std::function<void()>& fn) {
  if (fReadsHere)
    fn();
  else
    RunOnMain(fn);
}

double TModbusVCLSlaveUnit::ReadMainThreadValue(int reg) {
  if (!FThread) throw EModbusSlave("No thread specified, in ReadMainThreadValue");
  double value = kModbusNoValue;
  RunRead([&] { value = readRegister_ ? readRegister_(reg) : kModbusNoValue; });
  return value;
}

bool TModbusVCLSlaveUnit::WriteMainThreadValue(int reg, uint16_t value) {
  if (!FThread) throw EModbusSlave("No thread specified, in WriteMainThreadValue");
  bool result = false;
  RunOnMain([&] { result = writeRegister_ ? writeRegister_(reg, value) : false; });
  return result;
}

int TModbusVCLSlaveUnit::FillCoils(int startCoil, int count, uint8_t* buffer, int offset) {
  if (!FThread) throw EModbusSlave("No thread specified, in ReadCoilFromMainThread");
  const int bytes = (count + 7) / 8;
  std::memset(buffer + offset, 0, static_cast<size_t>(bytes));
  if (count == 0) return 0;
  // All coils of one request in one call: one round trip to the main thread, one consistent picture.
  RunRead([&] {
    for (int i = 0; i < count; ++i) {
      // Coils are packed from the low bit up: the tenth coil (i = 9) is bit 1 of the second byte.
      if (readCoil_ && readCoil_(startCoil + i)) buffer[offset + i / 8] |= static_cast<uint8_t>(1u << (i % 8));
    }
  });
  return bytes;
}

int TModbusVCLSlaveUnit::FillStatusInfo(int offset, uint8_t* buffer) {
  double value = kModbusNoValue;
  try {
    // Register -1 stands for the status word here. A failed read is logged and returned as -1,
    // which ProcessRequest turns into an EModbusEngine.
    value = ReadMainThreadValue(-1);
  } catch (const std::exception& e) {
    LogException(e);
    return -1;
  }
  if (value == kModbusNoValue) return -1;
  const uint16_t w = ModbusWordOf(value);
  buffer[offset] = static_cast<uint8_t>(w >> 8);
  buffer[offset + 1] = static_cast<uint8_t>(w & 0xFF);
  return 2;
}

int TModbusVCLSlaveUnit::FillRegisterInfo(int startRegister, int endRegister, uint8_t* buffer, int bufferLength,
                                          int offset) {
  int at = offset;
  // bufferLength counts from the start of buffer, not from offset; the loop stops before a word
  // that would not fit whole.
  for (int r = startRegister; r < endRegister && at + 2 <= bufferLength; ++r) {
    const uint16_t w = ModbusWordOf(readRegister_(r));
    buffer[at++] = static_cast<uint8_t>(w >> 8);
    buffer[at++] = static_cast<uint8_t>(w & 0xFF);
  }
  return at - offset;
}

bool TModbusVCLSlaveUnit::WriteSingleCoil(int coil, bool value) {
  if (!FThread) throw EModbusSlave("No thread specified, in WriteMainThreadValue");
  if (!writeCoil_) return false;
  bool result = false;
  RunOnMain([&] { result = writeCoil_(coil, value); });
  return result;
}

bool TModbusVCLSlaveUnit::WriteSingleRegister(int reg, uint16_t value) {
  if (!writeRegister_) return false;
  return WriteMainThreadValue(reg, value);
}

// ---- framing

int ParseModbusTCPHeader(const uint8_t* header) {
  if (header[2] != 0 || header[3] != 0) return -1;
  const int length = TModbusEngine::MakeWord(header[4], header[5]);
  if (length <= 0 || length > kModbusMaxRequestLength) return -1;
  return length;
}

// Each pass handles one request completely before the next header is read, so replies leave in
// request order.
void ServeModbusConnection(const std::function<void(void*, size_t)>& readExact,
                           const std::function<void(const void*, size_t)>& write, const void* connection) {
  TModbusEngine engine;
  uint8_t header[6];
  // ParseModbusTCPHeader accepts no length above this size, so the read below cannot overrun it.
  uint8_t request[kModbusMaxRequestLength];
  uint8_t reply[6 + kModbusReplyRoom + 1];
  for (;;) {
    readExact(header, sizeof header);
    const int length = ParseModbusTCPHeader(header);
    if (length <= 0) return;
    readExact(request, static_cast<size_t>(length));
    std::memset(reply, 0xFF, sizeof reply);
    // The client's transaction and protocol identifiers go back unchanged; the length field is
    // filled in once the reply is known.
    std::memcpy(reply, header, 4);
    const int result = engine.ProcessRequest(connection, request, length, reply + 6, kModbusReplyRoom);
    // The shortest reply is 3 bytes, an exception, so anything less means there is nothing to
    // send.
    if (result <= 2) return;
    if (result >= 256) ThrowTooLong(request, length);
    // The length excludes the 6 header bytes: reading two registers gives 7, so 13 bytes are
    // written.
    reply[4] = static_cast<uint8_t>(result >> 8);
    reply[5] = static_cast<uint8_t>(result & 0xFF);
    write(reply, static_cast<size_t>(result) + 6);
  }
}
