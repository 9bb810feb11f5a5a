/*
 * Builds request frames, picks out the commands whose replies end in a CRC group, and reads or
 * computes values of a reply held in memory. A check compares CRC(), which reads the last group,
 * with CalculateCRC(), which works from the groups before it; both give 0 for a length that does
 * not divide by 4.
 */
#include "link/QMFrame.h"

TSerialDataTransmit BuildFrame(uint8_t aCommand, uint8_t aParam1, uint8_t aParam2, int aGroupCount,
                               uint8_t aAddress) {
  if (aGroupCount <= 0) throw EAssertionFailed();
  TSerialDataTransmit frame(static_cast<size_t>(aGroupCount) * 4, 0);
  frame[0] = aCommand;
  frame[1] = aParam1;
  frame[2] = aParam2;
  for (size_t g = 0; g < frame.size(); g += 4) frame[g + 3] = aAddress;
  return frame;
}

bool IsCrcCommand(uint8_t aCommand) {
  switch (aCommand) {
    case 0xB0: case 0xB2: case 0xB6: case 0xB8: case 0xBA: case 0xBC: case 0xC2: case 0xC4:
      return true;
    default:
      return false;
  }
}

uint16_t Crc16Xmodem(std::span<const uint8_t> aBytes, uint16_t aCrc) {
  uint32_t crc = aCrc;
  for (uint8_t b : aBytes) {
    crc ^= static_cast<uint32_t>(b) << 8;
    // Bit 15 decides on the XOR before the shift; bits pushed above it are cut after each byte.
    for (int i = 0; i < 8; ++i) crc = (crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1;
    crc &= 0xFFFF;
  }
  return static_cast<uint16_t>(crc);
}

uint16_t TQMDataPacket::GetData(int i) const {
  if (i < 0) return 0;
  size_t at = static_cast<size_t>(i) * 4;
  // Only bytes 1 and 2 must exist: with 7 bytes, group 1 starts at 4 and still has a value.
  if (at + 2 >= fData.size()) return 0;
  return static_cast<uint16_t>(fData[at + 1] << 8 | fData[at + 2]);
}

uint16_t TQMDataPacket::CRC() const {
  if (fData.size() < 4 || fData.size() % 4 != 0) return 0;
  size_t last = fData.size() - 4;
  return static_cast<uint16_t>(fData[last + 1] << 8 | fData[last + 2]);
}

uint16_t TQMResponse::CalculateCRC() const {
  if (fData.size() % 4 != 0 || fData.size() < 12) return 0;
  uint16_t crc = 0;
  // Passing crc back in chains the groups, which leaves out each address byte.
  for (size_t g = 4; g + 4 < fData.size(); g += 4) crc = Crc16Xmodem({&fData[g], 3}, crc);
  return crc;
}
