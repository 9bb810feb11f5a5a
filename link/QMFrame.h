#pragma once
// Frames of the RS-485 link and the CRC of its replies. A frame is N groups of 4 bytes: group 0
// holds [command, parameter 1, parameter 2, address], every further group [0, 0, 0, address].
// Replies come in 4-byte groups too: the echo group, value groups [0, high, low, address + 0x80]
// and, for the commands of the CRC set, a last group [4, CRC high, CRC low, address + 0x80]. The
// CRC is CRC-16/XMODEM over bytes 0 to 2 of every group between the echo and the CRC group.
// The hardware simulator builds its replies with the same code.

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <vector>

#include "platform/Exceptions.h"

using TSerialDataTransmit = std::vector<uint8_t>;
using TPacketData = std::vector<uint8_t>;

// Raised where the link finds a call that can only come from a programming error.
using plat::EAssertionFailed;

// A frame of aGroupCount groups (at least 1; less raises EAssertionFailed).
TSerialDataTransmit BuildFrame(uint8_t aCommand, uint8_t aParam1, uint8_t aParam2, int aGroupCount,
                               uint8_t aAddress);

// Whether the reply of a command ends in a CRC group: 0xB0, 0xB2, 0xB6, 0xB8, 0xBA, 0xBC, 0xC2,
// 0xC4.
bool IsCrcCommand(uint8_t aCommand);

// CRC-16/XMODEM: polynomial 0x1021, initial value 0, no reflection, no final XOR.
uint16_t Crc16Xmodem(std::span<const uint8_t> aBytes, uint16_t aCrc = 0);

// A frame held for inspection.
class TQMDataPacket {
 public:
  TQMDataPacket() = default;
  explicit TQMDataPacket(std::span<const uint8_t> aBytes) { SetData(aBytes); }
  void SetData(std::span<const uint8_t> aBytes) { fData.assign(aBytes.begin(), aBytes.end()); }
  const TPacketData& Data() const { return fData; }
  // Byte 3 and byte 2 (0 when the frame is shorter).
  uint8_t CUNo() const { return fData.size() > 3 ? fData[3] : 0; }
  uint8_t DCMNo() const { return fData.size() > 2 ? fData[2] : 0; }
  // The 16-bit value of group i (bytes 1 and 2, high first); 0 beyond the frame.
  uint16_t GetData(int i) const;
  // The CRC the frame carries: bytes 1 and 2 of its last group; 0 when the length is not a
  // multiple of 4.
  uint16_t CRC() const;

 protected:
  TPacketData fData;
};

// A reply.
class TQMResponse : public TQMDataPacket {
 public:
  using TQMDataPacket::TQMDataPacket;
  // The CRC of bytes 0 to 2 of every group but the first and the last; 0 when the length is not
  // a multiple of 4 or there are fewer than 3 groups.
  uint16_t CalculateCRC() const;
};
