#pragma once
// The decoder's tables (internal to the disassembler's units): the opcode flag words of the one-
// and two-byte maps, the x87 and F6/F7 group table, the mnemonic patterns and the index tables that
// give each opcode its pattern.

#include <array>
#include <cstdint>
#include <string_view>

namespace qix::disasm {

// Flag word bits.
inline constexpr uint16_t fInvalid = 0xFFFF;
inline constexpr uint16_t fRegKind = 0x0007;
inline constexpr uint16_t fModRmKind = 0x0038;
inline constexpr uint16_t fModRmGroup = 0x0008;
inline constexpr uint16_t fRegSize66 = 0x0040;
inline constexpr uint16_t fModRmSize66 = 0x0080;
inline constexpr uint16_t fShowSize = 0x0100;
inline constexpr uint16_t fModRmFirst = 0x0200;
inline constexpr uint16_t fImmSize = 0x0C00;
inline constexpr uint16_t fRelative = 0x1000;
inline constexpr uint16_t fEffect = 0xE000;

extern const std::array<uint16_t, 256> OneByteOpcodeFlags;
extern const std::array<uint16_t, 256> TwoByteOpcodeFlags;

struct TOpcodeGroup {
  uint8_t opcode;
  uint16_t memory[8];
  uint16_t reg[8];
};
extern const std::array<TOpcodeGroup, 10> OpcodeGroupTable;
// The entry of an opcode, nullptr when it has none.
const TOpcodeGroup* FindOpcodeGroup(uint8_t opcode);

inline constexpr int MnemonicPatternCount = 241;
// Numbered from 1; entry 0 is empty.
extern const std::array<std::string_view, MnemonicPatternCount + 1> MnemonicPatterns;
extern const std::array<uint8_t, 256> OneByteMnemonicIndex;
extern const std::array<uint8_t, 256> TwoByteMnemonicIndex;

inline constexpr std::string_view ConditionCodeNames = "o|no|b|nb|z|nz|be|a|s|ns|p|np|l|ge|le|g";
// The name of a 3DNow! suffix byte; empty for a suffix that names no instruction.
std::string_view ThreeDNowName(uint8_t suffix);

}  // namespace qix::disasm
