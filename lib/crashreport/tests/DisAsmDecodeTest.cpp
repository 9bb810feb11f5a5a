// The instruction decoder: lengths and validity of opcode rows in both modes, branch targets,
// register tracking, unreadable bytes, and random byte streams.

#include <gtest/gtest.h>

#include <random>

#include "lib/crashreport/qixDisAsm.h"
#include "lib/crashreport/tests/DisAsmTestSupport.h"
#include "testsupport/Fuzz.h"

namespace qix {
namespace {

using test::CodePages;
using test::Hex;

struct LengthCase {
  TDisAsmMode mode;
  const char* hex;
  int length;  // bytes consumed
  bool decoded;
  uint16_t opcode;
};

class DecodeLengths : public ::testing::TestWithParam<LengthCase> {};

TEST_P(DecodeLengths, LengthValidityAndOpcode) {
  const LengthCase& c = GetParam();
  CodePages page;
  uint8_t* code = page.Put(64, c.hex);
  TDecodedInstruction ins;
  DecodeInstruction(code, ins, c.mode);
  EXPECT_EQ(ins.StartAddr, reinterpret_cast<uintptr_t>(code));
  EXPECT_EQ(int(ins.NextAddr - ins.StartAddr), c.length) << c.hex;
  EXPECT_EQ(ins.Decoded, c.decoded) << c.hex;
  if (c.decoded) {
    EXPECT_EQ(ins.OpcodeValue, c.opcode) << c.hex;
  }
  // The same from a buffer.
  const auto bytes = Hex(c.hex);
  TDecodedInstruction fromBuffer;
  DecodeBuffer(bytes.data(), bytes.size(), 0x1000, fromBuffer, c.mode);
  EXPECT_EQ(int(fromBuffer.NextAddr - 0x1000), c.length) << c.hex;
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(IA32, DecodeLengths, ::testing::Values(
    LengthCase{dmIA32, "8B 45 FC", 3, true, 0x8B},
    LengthCase{dmIA32, "C7 45 F0 0A 00 00 00", 7, true, 0xC7},
    LengthCase{dmIA32, "66 C7 45 F0 0A 00", 6, true, 0xC7},
    LengthCase{dmIA32, "8B 04 85 00 10 40 00", 7, true, 0x8B},        // LXB with disp32, no base
    LengthCase{dmIA32, "8B 44 24 08", 4, true, 0x8B},
    LengthCase{dmIA32, "67 8B 46 02", 4, true, 0x8B},                 // 16-bit addressing [bp+2]
    LengthCase{dmIA32, "67 8B 06 34 12", 5, true, 0x8B},              // 16-bit [disp16]
    LengthCase{dmIA32, "67 8B 80 34 12", 5, true, 0x8B},              // 16-bit [bx+si+disp16]
    LengthCase{dmIA32, "A1 00 10 40 00", 5, true, 0xA1},
    LengthCase{dmIA32, "67 A1 00 10", 4, true, 0xA1},
    LengthCase{dmIA32, "9A 00 00 00 00 08 00", 7, true, 0x9A},        // far call: six bytes
    LengthCase{dmIA32, "66 9A 00 00 08 00", 6, true, 0x9A},           // four with 66
    LengthCase{dmIA32, "EA 00 00 00 00 08 00", 7, true, 0xEA},
    LengthCase{dmIA32, "C8 10 00 00", 4, true, 0xC8},                 // enter skips three
    LengthCase{dmIA32, "DB E3", 2, true, 0xDB},
    LengthCase{dmIA32, "DB E5", 2, false, 0},
    LengthCase{dmIA32, "DF E0", 2, true, 0xDF},
    LengthCase{dmIA32, "DF E1", 2, false, 0},
    LengthCase{dmIA32, "D9 D0", 2, true, 0xD9},
    LengthCase{dmIA32, "D9 D1", 2, false, 0},
    LengthCase{dmIA32, "0F 0F C1 0C", 4, true, 0x0F0F},               // 3DNow! pi2fw
    LengthCase{dmIA32, "0F 0F C1 0E", 4, false, 0},
    // An invalid opcode still skips a ModRM byte and an immediate of the operand size.
    LengthCase{dmIA32, "F7 C8 01 00 00 00", 6, false, 0},             // F7 /1
    LengthCase{dmIA32, "0F 04 C0 01 02 03 04", 7, false, 0},
    LengthCase{dmIA32, "F7 D0", 2, true, 0xF7},
    LengthCase{dmIA32, "F6 45 08 01", 4, true, 0xF6},
    LengthCase{dmIA32, "FF 30", 2, true, 0xFF},
    LengthCase{dmIA32, "FF D8", 2, false, 0},                         // call far needs memory
    LengthCase{dmIA32, "FF F8", 2, false, 0},                         // FF /7
    LengthCase{dmIA32, "8D C0", 2, false, 0},                         // lea of a register
    LengthCase{dmIA32, "C4 C0", 2, false, 0},                         // a VEX prefix, not les
    LengthCase{dmIA32, "0F 38 C0 00 00 00 00", 7, false, 0},        // no 0F 38 map in IA-32
    LengthCase{dmIA32, "0F 0B C0 00 00 00 00", 7, false, 0},
    LengthCase{dmIA32, "0F 1F 44 00 00", 5, true, 0x0F1F},
    LengthCase{dmIA32, "0F 18 08", 3, true, 0x0F18},
    LengthCase{dmIA32, "0F 18 C0", 3, false, 0},
    LengthCase{dmIA32, "0F 71 D0 04", 4, true, 0x0F71},
    LengthCase{dmIA32, "0F 71 00 04", 4, false, 0},
    LengthCase{dmIA32, "0F 6C C1", 3, false, 0},
    LengthCase{dmIA32, "66 0F 6C C1", 4, true, 0x0F6C},
    LengthCase{dmIA32, "0F AE F8", 3, true, 0x0FAE},                  // sfence
    LengthCase{dmIA32, "0F AE 20", 3, false, 0},                      // reg 4 never
    LengthCase{dmIA32, "0F BA E0 05", 4, true, 0x0FBA},
    LengthCase{dmIA32, "0F BA C0 05", 4, false, 0},
    LengthCase{dmIA32, "F2 0F F0 00", 4, true, 0x0FF0},
    LengthCase{dmIA32, "0F 84 00 01 00 00", 6, true, 0x0F84},
    LengthCase{dmIA32, "66 0F 84 00 01", 5, true, 0x0F84},
    LengthCase{dmIA32, "40", 1, true, 0x40},                          // inc eax, not a REX
    LengthCase{dmIA32, "26 2E 36 3E 64 65 F0 F2 F3 66 67 90", 12, true, 0x90},
    // More than 15 bytes: the processor refuses it.
    LengthCase{dmIA32, "66 66 66 66 66 66 66 66 66 66 66 66 66 66 05 00 00", 15, false, 0}));

INSTANTIATE_TEST_SUITE_P(X64, DecodeLengths, ::testing::Values(
    LengthCase{dmX64, "48 8B 45 F8", 4, true, 0x8B},
    LengthCase{dmX64, "48 B8 01 02 03 04 05 06 07 08", 10, true, 0xB8},   // mov r64, imm64
    LengthCase{dmX64, "B8 01 02 03 04", 5, true, 0xB8},
    LengthCase{dmX64, "48 C7 C0 01 00 00 00", 7, true, 0xC7},
    LengthCase{dmX64, "48 63 C7", 3, true, 0x63},                          // movsxd
    LengthCase{dmX64, "48 8D 05 00 10 00 00", 7, true, 0x8D},              // lea rax, [rip+...]
    LengthCase{dmX64, "42 8B 04 A5 00 00 00 00", 8, true, 0x8B},           // index r12
    LengthCase{dmX64, "41 8B 45 00", 4, true, 0x8B},                       // [r13+0]
    LengthCase{dmX64, "A0 01 02 03 04 05 06 07 08", 9, true, 0xA0},
    LengthCase{dmX64, "67 A0 01 02 03 04", 6, true, 0xA0},
    LengthCase{dmX64, "66 E8 00 01", 4, true, 0xE8},
    LengthCase{dmX64, "06 C0 00 00 00 00", 6, false, 0},
    LengthCase{dmX64, "9A 00 00 00 00 08 00", 6, false, 0},
    LengthCase{dmX64, "F3 0F 1E FA", 4, true, 0x0F1E},                     // endbr64
    LengthCase{dmX64, "66 2E 0F 1F 84 00 00 00 00 00", 10, true, 0x0F1F},  // padding
    LengthCase{dmX64, "0F 0B", 2, true, 0x0F0B},
    LengthCase{dmX64, "F3 0F B8 C0", 4, true, 0x0FB8},
    LengthCase{dmX64, "0F 01 D0", 3, true, 0x0F01},                        // xgetbv
    LengthCase{dmX64, "0F AE 20", 3, true, 0x0FAE},                        // xsave
    LengthCase{dmX64, "0F C7 60 40", 4, true, 0x0FC7},                     // xsavec
    LengthCase{dmX64, "66 0F 38 00 C1", 5, true, 0x0F38},                  // pshufb
    LengthCase{dmX64, "66 0F 3A 0F C1 08", 6, true, 0x0F3A},               // palignr
    LengthCase{dmX64, "F2 48 0F 38 F1 C1", 6, true, 0x0F38},               // crc32
    LengthCase{dmX64, "C5 F8 77", 3, true, 0x0F77},                        // vzeroupper
    LengthCase{dmX64, "C5 FD 6F 44 24 20", 6, true, 0x0F6F},               // vmovdqa
    LengthCase{dmX64, "C4 E3 7D 18 C1 01", 6, true, 0x0F3A},               // vinsertf128
    LengthCase{dmX64, "C4 E2 7D 00 C1", 5, true, 0x0F38},
    LengthCase{dmX64, "62 F1 FE 48 6F 44 24 01", 8, true, 0x0F6F},         // vmovdqu64 zmm
    LengthCase{dmX64, "62 F3 7D 48 1F C1 00", 7, true, 0x0F3A},
    LengthCase{dmX64, "66 C5 F8 77", 4, false, 0},
    LengthCase{dmX64, "41 54", 2, true, 0x54},                             // push r12
    LengthCase{dmX64, "48 66 90", 3, true, 0x90},                          // REX before 66 is dropped
    LengthCase{dmX64, "66 66 66 66 66 66 66 66 66 66 66 66 66 66 05 00 00", 15, false, 0}));
// clang-format on

TEST(Decode, CallToNextInstructionIsNoBranch) {
  CodePages page;
  uint8_t* code = page.Put(0, "E8 00 00 00 00");
  for (TDisAsmMode mode : {dmIA32, dmX64}) {
    TDecodedInstruction ins;
    DecodeInstruction(code, ins, mode);
    EXPECT_TRUE(ins.Decoded);
    EXPECT_FALSE(ins.IsCall);
    EXPECT_EQ(ins.TargetAddr, 0u);
    EXPECT_EQ(ins.TargetFieldAddr, 0u);
    EXPECT_EQ(ins.TargetFieldSize, 0);
    EXPECT_EQ(ins.NextAddr, ins.StartAddr + 5);
  }
}

TEST(Decode, RelativeBranches) {
  CodePages page;
  struct Case {
    const char* hex;
    TDisAsmMode mode;
    int fieldOffset, fieldSize;
    int64_t delta;  // target - next
    bool call, retargetable;
  } cases[] = {
      {"E8 10 00 00 00", dmIA32, 1, 4, 0x10, true, true},
      {"66 E8 10 00", dmIA32, 2, 2, 0x10, true, true},
      {"E2 FE", dmIA32, 1, 1, -2, false, false},  // loop
      {"E3 05", dmIA32, 1, 1, 5, false, false},   // jecxz
      {"74 05", dmIA32, 1, 1, 5, false, true},
      {"0F 85 F0 FF FF FF", dmIA32, 2, 4, -16, false, true},
      {"E9 00 01 00 00", dmX64, 1, 4, 0x100, false, true},
  };
  for (const Case& c : cases) {
    uint8_t* code = page.Put(256, c.hex);
    TDecodedInstruction ins;
    DecodeInstruction(code, ins, c.mode);
    SCOPED_TRACE(c.hex);
    ASSERT_TRUE(ins.Decoded);
    EXPECT_TRUE(ins.RelativeTarget);
    EXPECT_EQ(ins.IsCall, c.call);
    EXPECT_EQ(ins.IsJump, !c.call);
    EXPECT_EQ(ins.TargetFieldAddr, reinterpret_cast<uintptr_t>(code) + uintptr_t(c.fieldOffset));
    EXPECT_EQ(ins.TargetFieldSize, c.fieldSize);
    EXPECT_EQ(int64_t(ins.TargetAddr - ins.NextAddr), c.delta);
    EXPECT_EQ(ins.Retargetable, c.retargetable);
  }
}

TEST(Decode, IndirectThroughAbsoluteCell) {
  // IA-32 [disp32]: the cell address is the displacement; the page at 0x00401000 holds it.
  CodePages page(0x00401000);
  page.Put(0x100, "78 56 34 12");
  uint8_t* code = page.Put(0, "FF 15 00 11 40 00");
  TDecodedInstruction ins;
  DecodeInstruction(code, ins, dmIA32);
  EXPECT_TRUE(ins.Decoded);
  EXPECT_TRUE(ins.IsCall);
  EXPECT_EQ(ins.TargetAddr, 0x12345678u);
  EXPECT_EQ(ins.TargetCellAddr, 0x00401002u);
  EXPECT_EQ(ins.TargetFieldSize, 4);
  EXPECT_TRUE(ins.Retargetable);
  // An unreadable cell: not decoded, no target.
  page.Put(0, "FF 25 00 00 00 00");
  DecodeInstruction(code, ins, dmIA32);
  EXPECT_FALSE(ins.Decoded);
  EXPECT_TRUE(ins.IsJump);
  EXPECT_EQ(ins.TargetAddr, 0u);
  EXPECT_EQ(ins.NextAddr, 0x00401006u);
  // The same with fs: decodes, and nothing is read.
  page.Put(0, "64 FF 15 00 00 00 00");
  DecodeInstruction(code, ins, dmIA32);
  EXPECT_TRUE(ins.Decoded);
  EXPECT_TRUE(ins.IsCall);
  EXPECT_EQ(ins.TargetAddr, 0u);
  // A snapshot that leaves the cell out makes the read fail too.
  page.Put(0, "FF 15 00 11 40 00");
  TDATryRead none{{0, UINTPTR_MAX, 0}};
  DecodeInstruction(code, &none, ins, dmIA32);
  EXPECT_FALSE(ins.Decoded);
}

TEST(Decode, RipRelativeCallReadsItsCell) {
  CodePages page;
  const uintptr_t target = 0x7f0012345678;
  std::memcpy(page.base() + 0x200, &target, 8);
  // call [rip+0x1FA]: next = base+6, cell = base+0x200.
  uint8_t* code = page.Put(0, "FF 15 FA 01 00 00");
  TDecodedInstruction ins;
  DecodeInstruction(code, ins, dmX64);
  EXPECT_TRUE(ins.Decoded);
  EXPECT_TRUE(ins.IsCall);
  EXPECT_EQ(ins.TargetAddr, target);
  EXPECT_EQ(ins.TargetCellAddr, page.addr() + 2);
  EXPECT_TRUE(ins.Retargetable);
  // A cell in the unreadable page.
  const int32_t disp = int32_t(page.end() - (page.addr() + 6));
  std::vector<uint8_t> bytes = Hex("FF 25 00 00 00 00");
  std::memcpy(bytes.data() + 2, &disp, 4);
  page.Put(0, bytes);
  DecodeInstruction(code, ins, dmX64);
  EXPECT_FALSE(ins.Decoded);
  EXPECT_TRUE(ins.IsJump);
  EXPECT_EQ(ins.TargetAddr, 0u);
}

TEST(Decode, RegisterStateFollowsConstantsIntoCalls) {
  CodePages page(0x00401000);
  uint8_t* mov = page.Put(0, "B8 78 56 34 12 FF D0");
  TRegisterState regs;
  TDecodedInstruction ins;
  DecodeInstruction(mov, &regs, false, ins, nullptr, dmIA32);
  ASSERT_TRUE(ins.Decoded);
  EXPECT_EQ(regs.r[0].field, 0x00401001u);
  DecodeInstruction(reinterpret_cast<void*>(ins.NextAddr), &regs, true, ins, nullptr, dmIA32);
  EXPECT_TRUE(ins.Decoded);
  EXPECT_TRUE(ins.IsCall);
  EXPECT_EQ(ins.TargetAddr, 0x12345678u);
  EXPECT_EQ(ins.TargetFieldAddr, 0x00401001u);
  EXPECT_EQ(ins.TargetFieldSize, 4);
  // Without register targets the call has none.
  DecodeInstruction(mov + 5, &regs, false, ins, nullptr, dmIA32);
  EXPECT_EQ(ins.TargetAddr, 0u);
  // A 16-bit load leaves eax unknown.
  page.Put(0x40, "66 B8 34 12");
  DecodeInstruction(page.base() + 0x40, &regs, false, ins, nullptr, dmIA32);
  EXPECT_FALSE(regs.r[0].Known());
  // A copy to another register carries the field; a call through [ecx] reads the cell.
  page.Put(0x80, "B9 00 11 40 00 8B D1 FF 12");
  page.Put(0x100, "EF BE AD DE");
  DecodeInstruction(page.base() + 0x80, &regs, false, ins, nullptr, dmIA32);
  DecodeInstruction(page.base() + 0x85, &regs, false, ins, nullptr, dmIA32);
  EXPECT_EQ(regs.r[2], regs.r[1]);
  DecodeInstruction(page.base() + 0x87, &regs, true, ins, nullptr, dmIA32);
  EXPECT_TRUE(ins.Decoded);
  EXPECT_EQ(ins.TargetCellAddr, 0x00401081u);
  EXPECT_EQ(ins.TargetAddr, 0xDEADBEEFu);
}

TEST(Decode, RegisterStateEffects) {
  CodePages page(0x00401000);
  struct Case {
    const char* hex;
    TDisAsmMode mode;
    std::vector<int> unknownAfter;
    std::vector<int> keptAfter;
  } cases[] = {
      {"F3 A5", dmIA32, {1, 6, 7}, {0, 2, 3, 5}},      // rep movsd
      {"F3 AB", dmIA32, {1, 7}, {6, 0}},               // rep stosd
      {"61", dmIA32, {0, 1, 2, 3, 4, 5, 6, 7}, {}},    // popad
      {"99", dmIA32, {2}, {0, 1}},                     // cdq
      {"0F A2", dmIA32, {0, 1, 2, 3}, {5, 6, 7}},      // cpuid
      {"01 D8", dmIA32, {0}, {3}},                     // add eax, ebx
      {"03 D8", dmIA32, {3}, {0}},                     // add ebx, eax
      {"88 E0", dmIA32, {0}, {4}},                     // mov al, ah: ah is part of eax
      {"83 C1 04", dmIA32, {1}, {0}},                  // add ecx, 4
      {"83 F9 04", dmIA32, {}, {1}},                   // cmp ecx, 4
      {"F7 E1", dmIA32, {0, 2}, {1}},                  // mul ecx
      {"5E", dmIA32, {6}, {0}},                        // pop esi
      {"41 5E", dmX64, {14}, {6}},                     // pop r14
      {"4D 31 C0", dmX64, {8}, {0}},                   // xor r8, r8
      {"0F 05", dmX64, {0, 1, 11}, {2}},               // syscall
      {"C5 FD 6F C1", dmX64, {0, 1}, {2}},             // vex: reg and rm registers unknown
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    TRegisterState regs;
    for (int i = 0; i < 16; ++i) regs.r[size_t(i)] = TRegisterEntry{0x00402000u + uintptr_t(4 * i), 0, 4};
    uint8_t* code = page.Put(0x200, c.hex);
    TDecodedInstruction ins;
    DecodeInstruction(code, &regs, false, ins, nullptr, c.mode);
    ASSERT_TRUE(ins.Decoded);
    for (int n : c.unknownAfter) EXPECT_FALSE(regs.r[size_t(n)].Known()) << n;
    for (int n : c.keptAfter) EXPECT_TRUE(regs.r[size_t(n)].Known()) << n;
  }
}

TEST(Decode, X64RegisterTargets) {
  CodePages page;
  const uintptr_t target = 0x55aa00112233;
  std::memcpy(page.base() + 0x300, &target, 8);
  // lea rax, [rip+x]; call rax
  std::vector<uint8_t> lea = Hex("48 8D 05 00 00 00 00 FF D0");
  const int32_t disp = 0x300 - 7;
  std::memcpy(lea.data() + 3, &disp, 4);
  uint8_t* code = page.Put(0, lea);
  TRegisterState regs;
  TDecodedInstruction ins;
  DecodeInstruction(code, &regs, false, ins, nullptr, dmX64);
  DecodeInstruction(code + 7, &regs, true, ins, nullptr, dmX64);
  EXPECT_TRUE(ins.IsCall);
  EXPECT_EQ(ins.TargetAddr, page.addr() + 0x300);
  EXPECT_EQ(ins.TargetFieldAddr, page.addr() + 3);
  // ... and call [rax] reads the cell it points to.
  page.Put(7, "FF 10");
  DecodeInstruction(code + 7, &regs, true, ins, nullptr, dmX64);
  EXPECT_EQ(ins.TargetAddr, target);
  // mov r11, imm64; jmp r11
  std::vector<uint8_t> movabs = Hex("49 BB 00 00 00 00 00 00 00 00 41 FF E3");
  std::memcpy(movabs.data() + 2, &target, 8);
  code = page.Put(0x40, movabs);
  DecodeInstruction(code, &regs, false, ins, nullptr, dmX64);
  EXPECT_EQ(regs.r[11].size, 8);
  DecodeInstruction(code + 10, &regs, true, ins, nullptr, dmX64);
  EXPECT_TRUE(ins.IsJump);
  EXPECT_EQ(ins.TargetAddr, target);
  EXPECT_EQ(ins.TargetFieldAddr, page.addr() + 0x42);
  EXPECT_EQ(ins.TargetFieldSize, 8);
}

TEST(Decode, UnreadableBytesEndTheDecodeThere) {
  CodePages page;
  // mov eax, imm32 whose last two bytes lie in the unreadable page.
  const size_t off = page.end() - page.addr() - 3;
  uint8_t* code = page.Put(off, "B8 78 56");
  TDecodedInstruction ins;
  DecodeInstruction(code, ins, dmIA32);
  EXPECT_FALSE(ins.Decoded);
  EXPECT_EQ(ins.NextAddr, page.end());
  DecodeInstruction(reinterpret_cast<void*>(page.end()), ins, dmX64);
  EXPECT_FALSE(ins.Decoded);
  EXPECT_EQ(ins.NextAddr, page.end());
  // An instruction that ends exactly at the page end decodes.
  code = page.Put(page.end() - page.addr() - 5, "B8 78 56 34 12");
  DecodeInstruction(code, ins, dmIA32);
  EXPECT_TRUE(ins.Decoded);
  EXPECT_EQ(ins.NextAddr, page.end());
  // nil decodes nothing.
  DecodeInstruction(nullptr, ins, dmIA32);
  EXPECT_FALSE(ins.Decoded);
  EXPECT_EQ(ins.NextAddr, 0u);
}

// Random windows of 16 bytes, both modes, with a register state and register targets: no crash,
// never more than 15 bytes, the buffer and memory decodes agree. The comparison with capstone's
// lengths is in the peer test.
TEST(Decode, RandomWindowsStayBounded) {
  std::mt19937 rng(qmtest::FuzzSeed(4401));
  CodePages page;
  const int windows = 200000;
  for (int i = 0; i < windows; ++i) {
    uint8_t bytes[16];
    for (auto& b : bytes) b = uint8_t(rng());
    const size_t off = (size_t(rng()) % 200) * 16;
    std::memcpy(page.base() + off, bytes, 16);
    const TDisAsmMode mode = (i & 1) ? dmX64 : dmIA32;
    TRegisterState regs;
    regs.r[0] = TRegisterEntry{page.addr() + off, 0, 4};
    TDecodedInstruction ins;
    DecodeInstruction(page.base() + off, &regs, true, ins, nullptr, mode);
    const auto len = ins.NextAddr - ins.StartAddr;
    ASSERT_LE(len, 15u);
    if (ins.Decoded) {
      ASSERT_GT(len, 0u);
    }
    TDecodedInstruction fromBuffer;
    DecodeBuffer(bytes, 16, page.addr() + off, fromBuffer, mode);
    ASSERT_EQ(fromBuffer.NextAddr, ins.NextAddr);
  }
}

}  // namespace
}  // namespace qix
