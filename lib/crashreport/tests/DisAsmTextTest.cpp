// The instruction text: mnemonics, operands and comments, byte-exact at 0x00401000, in both
// modes.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include "lib/crashreport/qixDisAsm.h"
#include "lib/crashreport/tests/DisAsmTestSupport.h"

namespace qix {
namespace {

using test::CodePages;

// Checks the text that FormatInstruction writes for machine code, first from tables and then for
// the comment after an instruction. Each table row gives a mode, hex bytes and the exact expected
// text; its bytes go to the start of a page mapped at 0x00401000, so addresses and branch targets
// in the text are constant. The comment tests instead build one instruction in gCode, inside the
// program, whose displacement points at another global, and then format it. They share gCode and
// the hook setting, so an instruction must be written before LineAt is called and a hook must be
// removed after use.
struct TextCase {
  // Also decides the width of the address column: 8 digits with dmIA32, 16 with dmX64.
  TDisAsmMode mode;
  // One instruction, starting at its first prefix byte; the spaces are skipped when it is parsed.
  const char* hex;
  // Includes the address column and the padding after the mnemonic. Bytes that form no instruction
  // give one db line each, joined by \r\n with none after the last, as FF FF shows.
  const char* text;
};

class InstructionText : public ::testing::TestWithParam<TextCase> {
 protected:
  // Runs once for each instantiation, IA32 and X64, not once per case. The constructor throws if
  // 0x00401000 is already occupied, because the expected texts hold for that address only.
  static void SetUpTestSuite() { page_ = new CodePages(0x00401000); }
  static void TearDownTestSuite() {
    // Unmaps the pages, which the next instantiation needs: its own mapping at the same address is
    // refused while this one exists.
    delete page_;
    page_ = nullptr;
  }
  // Static because the suite-level functions have no fixture object; the cases of an instantiation
  // write to the same pages in turn.
  static CodePages* page_;
};
CodePages* InstructionText::page_ = nullptr;

TEST_P(InstructionText, Line) {
  const TextCase& c = GetParam();
  // Only the case's own bytes are replaced. What follows them is the 0xCC fill or the tail of a
  // longer earlier case: 0F 01 D0 run after F3 0F 1E FA still has FA behind it. The expected text
  // must therefore depend on the instruction's own bytes alone.
  uint8_t* code = page_->Put(0, c.hex);
  std::string text;
  TDecodedInstruction ins;
  FormatInstruction(code, text, nullptr, ins, false, c.mode);
  // The hex is added to the failure message because the address is the same for every row of a
  // mode.
  EXPECT_EQ(text, c.text) << c.hex;
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(IA32, InstructionText, ::testing::Values(
    TextCase{dmIA32, "8B 45 FC",             "00401000   mov     eax, [ebp-4]"},
    TextCase{dmIA32, "89 45 F8",             "00401000   mov     [ebp-8], eax"},
    TextCase{dmIA32, "C7 45 F0 0A 00 00 00", "00401000   mov     dword ptr [ebp-$10], $a"},
    TextCase{dmIA32, "74 05",                "00401000   jz      +5 ($401007)"},
    TextCase{dmIA32, "EB F0",                "00401000   jmp     -$10 ($400ff2)"},
    TextCase{dmIA32, "0F 10 C1",             "00401000   movups  xmm0, xmm1"},
    TextCase{dmIA32, "66 0F 10 C1",          "00401000   movupd  xmm0, xmm1"},
    TextCase{dmIA32, "F2 0F 10 C1",          "00401000   movsd   xmm0, xmm1"},
    TextCase{dmIA32, "F3 0F 10 C1",          "00401000   movss   xmm0, xmm1"},
    TextCase{dmIA32, "DD D9",                "00401000   fstp    st(1)"},
    TextCase{dmIA32, "D9 E8",                "00401000   fld1"},
    TextCase{dmIA32, "DF E0",                "00401000   fnstsw  ax"},
    TextCase{dmIA32, "D8 C1",                "00401000   fadd    st, st(1)"},
    TextCase{dmIA32, "D8 E1",                "00401000   fsub    st, st(1)"},   // D8's own order
    TextCase{dmIA32, "DC E1",                "00401000   fsubr   st(1), st"},
    TextCase{dmIA32, "DD 45 08",             "00401000   fld     qword ptr [ebp+8]"},
    TextCase{dmIA32, "F3 A5",                "00401000   rep movsd"},
    TextCase{dmIA32, "66 98",                "00401000   cbw"},
    TextCase{dmIA32, "98",                   "00401000   cwde"},
    TextCase{dmIA32, "F0 0F B1 0A",          "00401000   lock cmpxchg [edx], ecx"},
    TextCase{dmIA32, "64 A1 00 00 00 00",    "00401000   mov     eax, fs:[0]"},
    TextCase{dmIA32, "64 FF 35 00 00 00 00", "00401000   push    dword ptr fs:[0]"},
    TextCase{dmIA32, "8B 04 85 00 20 40 00", "00401000   mov     eax, [eax*4+$402000]"},
    TextCase{dmIA32, "8D 4C 24 04",          "00401000   lea     ecx, [esp+4]"},
    TextCase{dmIA32, "83 EC 10",             "00401000   sub     esp, $10"},
    TextCase{dmIA32, "83 C4 F0",             "00401000   add     esp, -$10"},
    TextCase{dmIA32, "6A FF",                "00401000   push    $ffffffff"},
    TextCase{dmIA32, "68 00 10 40 00",       "00401000   push    $401000"},
    TextCase{dmIA32, "C1 E0 04",             "00401000   shl     eax, 4"},
    TextCase{dmIA32, "D1 F8",                "00401000   sar     eax, 1"},
    TextCase{dmIA32, "D3 E2",                "00401000   shl     edx, cl"},
    TextCase{dmIA32, "0F A5 C2",             "00401000   shld    edx, eax, cl"},
    TextCase{dmIA32, "69 C0 E8 03 00 00",    "00401000   imul    eax, eax, $3e8"},
    TextCase{dmIA32, "0F B6 45 08",          "00401000   movzx   eax, byte ptr [ebp+8]"},
    TextCase{dmIA32, "0F 94 C0",             "00401000   setz    al"},
    TextCase{dmIA32, "0F 44 C1",             "00401000   cmovz   eax, ecx"},
    TextCase{dmIA32, "06",                   "00401000   push    es"},
    TextCase{dmIA32, "0F A1",                "00401000   pop     fs"},
    TextCase{dmIA32, "CC",                   "00401000   int     3"},
    TextCase{dmIA32, "C2 08 00",             "00401000   ret     8"},
    TextCase{dmIA32, "C8 10 00 00",          "00401000   enter   $10"},
    TextCase{dmIA32, "C8 10 00 01",          "00401000   enter   $10, $1"},
    TextCase{dmIA32, "9A 78 56 34 12 08 00", "00401000   call    $8:$12345678"},
    TextCase{dmIA32, "EC",                   "00401000   in      al, dx"},
    TextCase{dmIA32, "EF",                   "00401000   out     dx, eax"},
    TextCase{dmIA32, "E6 80",                "00401000   out     $80, al"},
    TextCase{dmIA32, "91",                   "00401000   xchg    eax, ecx"},
    TextCase{dmIA32, "D4 0A",                "00401000   aam"},
    TextCase{dmIA32, "0F 0F C1 B4",          "00401000   pfmul   mm0, mm1"},
    TextCase{dmIA32, "66 0F EF C0",          "00401000   pxor    xmm0, xmm0"},
    TextCase{dmIA32, "0F EF C0",             "00401000   pxor    mm0, mm0"},
    TextCase{dmIA32, "0F AE F8",             "00401000   sfence"},
    TextCase{dmIA32, "0F AE 38",             "00401000   clflush [eax]"},
    TextCase{dmIA32, "0F 20 C0",             "00401000   mov     eax, cr0"},
    TextCase{dmIA32, "67 8B 46 02",          "00401000   mov     eax, [bp+2]"},
    TextCase{dmIA32, "FF FF",                "00401000   db $ff\r\n00401001   db $ff"}));

// Relative operands count from the end of the instruction: E8 FB 0F 00 00 is 5 bytes long, so
// $401005 + $ffb gives $402000. The lea row shows only its displacement, without the target. The
// prefix 40 matters even with no bits set: 88 F7 alone would be mov bh, dh.
INSTANTIATE_TEST_SUITE_P(X64, InstructionText, ::testing::Values(
    TextCase{dmX64, "48 8B 45 F8",          "0000000000401000   mov     rax, [rbp-8]"},
    TextCase{dmX64, "44 89 C7",             "0000000000401000   mov     edi, r8d"},
    TextCase{dmX64, "40 88 F7",             "0000000000401000   mov     dil, sil"},
    TextCase{dmX64, "4C 8D 05 F9 0F 00 00", "0000000000401000   lea     r8, [rip+$ff9]"},
    TextCase{dmX64, "48 63 C7",             "0000000000401000   movsxd  rax, edi"},
    TextCase{dmX64, "48 B8 88 77 66 55 44 33 22 11", "0000000000401000   mov     rax, $1122334455667788"},
    TextCase{dmX64, "48 C7 C0 FF FF FF FF", "0000000000401000   mov     rax, $ffffffffffffffff"},
    TextCase{dmX64, "41 54",                "0000000000401000   push    r12"},
    TextCase{dmX64, "E8 FB 0F 00 00",       "0000000000401000   call    +$ffb ($402000)"},
    TextCase{dmX64, "48 98",                "0000000000401000   cdqe"},
    TextCase{dmX64, "F3 48 AB",             "0000000000401000   rep stosq"},
    TextCase{dmX64, "F3 0F 1E FA",          "0000000000401000   endbr64"},
    // The register rows of 0F 01 are instructions of their own; smsw keeps its register.
    TextCase{dmX64, "0F 01 D0",             "0000000000401000   xgetbv"},
    TextCase{dmX64, "0F 01 F9",             "0000000000401000   rdtscp"},
    TextCase{dmX64, "0F 01 E0",             "0000000000401000   smsw    ax"},
    TextCase{dmX64, "0F 1F 44 00 00",       "0000000000401000   nop     dword ptr [rax+rax]"},
    TextCase{dmX64, "C5 F8 77",             "0000000000401000   vzeroupper"},
    TextCase{dmX64, "66 48 0F 7E C7",       "0000000000401000   movq    rdi, xmm0"},
    TextCase{dmX64, "F2 48 0F 2A C3",       "0000000000401000   cvtsi2sd xmm0, rbx"},
    TextCase{dmX64, "F3 0F B8 C7",          "0000000000401000   popcnt  eax, edi"},
    TextCase{dmX64, "66 41 0F 6F 04 24",    "0000000000401000   movdqa  xmm0, [r12]"},
    // Optimised code: a load of F3 0F 7E, and the register form of 0F 12.
    TextCase{dmX64, "F3 0F 7E 06",          "0000000000401000   movq    xmm0, [rsi]"},
    TextCase{dmX64, "0F 12 D0",             "0000000000401000   movhlps xmm2, xmm0"}));
// clang-format on

// Data and code inside this program, so that comments find a module around them.
char gHello[] = "Hello world";
char gAbc[] = "abc";
uint8_t gCode[64];
// The pointer that the indirect call reads; it must be filled before the call is formatted.
uintptr_t gCell;

// Formats whatever gCode holds now. The address column depends on where the program was loaded, so
// callers compare only the part from the comment marker on.
std::string LineAt(TDisAsmMode mode) {
  std::string text;
  TDecodedInstruction ins;
  FormatInstruction(gCode, text, nullptr, ins, false, mode);
  return text;
}

// Writes the opcode bytes and a 32-bit displacement to the target. The displacement must be the
// instruction's last field, since the processor counts from the instruction's end.
void PutRipRelative(const char* opcodeHex, const void* target) {
  const auto op = test::Hex(opcodeHex);
  std::memcpy(gCode, op.data(), op.size());
  // With gCode at 0x5000, three opcode bytes and a target at 0x5100, the end is 0x5007 and the
  // displacement 0xF9. It fits 32 bits because the targets are globals of the same program.
  const int32_t disp = int32_t(reinterpret_cast<intptr_t>(target) - reinterpret_cast<intptr_t>(gCode + op.size() + 4));
  std::memcpy(gCode + op.size(), &disp, 4);
}

TEST(InstructionComment, StringsNeedFourCharacters) {
  PutRipRelative("48 8D 3D", gHello);  // lea rdi, [rip+gHello]
  const std::string line = LineAt(dmX64);
  ASSERT_GE(line.size(), 48u) << line;
  EXPECT_EQ(line.substr(line.find("  ; ")), "  ; 'Hello world'") << line;
  EXPECT_EQ(line.find("  ; "), 48u) << line;  // padded to 48 characters in x86-64 mode
  PutRipRelative("48 8D 3D", gAbc);
  EXPECT_EQ(LineAt(dmX64).find(';'), std::string::npos) << LineAt(dmX64);
}

TEST(InstructionComment, CallOfAnotherModulesExportNamesItAndTheModule) {
  // The address lies in the C library, outside this program, which is what makes the module name
  // appear in the comment.
  gCell = reinterpret_cast<uintptr_t>(dlsym(RTLD_DEFAULT, "getpid"));
  ASSERT_NE(gCell, 0u);
  PutRipRelative("FF 15", &gCell);  // call [rip+gCell]
  const std::string line = LineAt(dmX64);
  const size_t at = line.find("  ; ");
  ASSERT_NE(at, std::string::npos) << line;
  EXPECT_EQ(at, 48u);
  // A substring is enough, so an alias at the same address, such as __getpid, passes too.
  EXPECT_NE(line.find("getpid", at), std::string::npos) << line;
  EXPECT_NE(line.find(" (libc.so.6)", at), std::string::npos) << line;
}

// Knows one address and returns an empty string for others.
std::string HookName(uintptr_t address) { return address == reinterpret_cast<uintptr_t>(gAbc) ? "TForm1.Button1Click" : ""; }

TEST(InstructionComment, FunctionNameHookNamesOwnFunctions) {
  EXPECT_EQ(ProcNameOfAddress(0, reinterpret_cast<uintptr_t>(gAbc)), "");
  // The setting outlives this test, hence the reset at the end.
  SetDisAsmHooks(&HookName, nullptr);
  EXPECT_EQ(ProcNameOfAddress(0, reinterpret_cast<uintptr_t>(gAbc)), "TForm1.Button1Click");
  // A jump to it: the program is the reporter's own module, so no module name is added.
  PutRipRelative("E9", gAbc);
  // E9 takes a displacement counted from the instruction's end as well, so PutRipRelative serves
  // for a direct jump.
  const std::string line = LineAt(dmX64);
  EXPECT_EQ(line.substr(line.find("  ; ")), "  ; TForm1.Button1Click") << line;
  SetDisAsmHooks(nullptr, nullptr);
}

}  // namespace
}  // namespace qix
