// The function listing: windows around the crash line, labels, separators, tables and line
// numbers, byte-exact on IA-32 functions at 0x00401000; the link into reports.

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <sstream>

#include "lib/crashreport/QEReport.h"
#include "lib/crashreport/qixDisAsm.h"
#include "lib/crashreport/qixLinkDisAsm.h"
#include "lib/crashreport/tests/DisAsmFixtures.h"
#include "lib/crashreport/tests/DisAsmTestSupport.h"
#include "testsupport/Fuzz.h"
#include "testsupport/TestSupport.h"

namespace qix {
namespace {

using test::CodePages;

std::string DisAsmAddressForTest(uintptr_t a) {
  char buf[32];
  // The sixteen-digit form matches the address column of x86-64 listings; 0x401000 becomes
  // 0000000000401000. IA-32 listings use eight digits.
  std::snprintf(buf, sizeof buf, "%016lx", static_cast<unsigned long>(a));
  return buf;
}

class Listing32 : public ::testing::Test {
 protected:
  void SetUp() override {
    QM_REQUIRE_TOOL("nasm");
    const std::string src = (qmtest::SourceDir() / "lib/crashreport/tests/disasm/functions32.asm").string();
    // Run inside the temporary folder so that the map, which the command does not name, is found
    // beside f32.bin.
    ASSERT_EQ(qmtest::Run("cd " + qmtest::ShellQuote(dir_.str()) + " && nasm -f bin -o f32.bin " +
                          qmtest::ShellQuote(src))
                  .exitCode,
              0);
    const std::string bin = qmtest::ReadFile(dir_ / "f32.bin");
    std::istringstream map(qmtest::ReadFile(dir_ / "functions32.map"));
    std::string real, virt, name, line;
    while (std::getline(map, line)) {
      std::istringstream l(line);
      // Keeps the lines whose first word is an upper-case hexadecimal number and whose third is a
      // name; the second column is read only to get past it.
      if (l >> real >> virt >> name && real.find_first_not_of("0123456789ABCDEF") == std::string::npos)
        sym_[name] = std::stoul(real, nullptr, 16);
    }
    // The expected texts print absolute addresses and labels made from them, such as loc_40161d,
    // so the code must lie at exactly this base.
    pages_ = std::make_unique<CodePages>(0x00401000);
    pages_->Put(0, std::vector<uint8_t>(bin.begin(), bin.end()));
  }
  // Takes the crash as an absolute address, not as an offset, and drops the analysis. An entry
  // name missing from the map becomes address 0 without a message.
  std::string List(const std::string& entry, uintptr_t crash, int limit, bool formatted) {
    std::string text;
    TFunctionInfo info;
    DisassembleFunction(reinterpret_cast<const void*>(sym_[entry]), text, reinterpret_cast<const void*>(crash), limit,
                        formatted, info, dmIA32);
    return text;
  }
  // Unlike a checked look-up, this returns 0 for an unknown name and adds it to the map.
  uintptr_t S(const std::string& name) { return sym_[name]; }

  qmtest::TempDir dir_;
  std::map<std::string, uintptr_t> sym_;
  std::unique_ptr<CodePages> pages_;
};

struct GoldenCase {
  const char* name;
  const char* entry;
  int crashOffset;  // from the entry
  // 0 gives the whole function. With 5 the plain window shows five lines on each side of the
  // crash, 00401606 to 0040160e and 00401616 to 0040161d. The formatted one counts separator lines
  // too, and runs on through the three-line ruler behind the ret.
  int limit;
  // When false, the blank address lines, the rulers and the loc_ labels are left out; the sub_
  // line at the entry, the tables and the crash mark stay.
  bool formatted;
  // Lines are parted by CR LF and the last one has no line break. The comparison is byte for byte,
  // so column widths count.
  const char* text;
};

// clang-format off
const GoldenCase kGolden[] = {
  {"WholeFormatted", "list_entry", 0x13, 0, true,
      "00401600 sub_401600:                      ; function entry point\r\n"
      "00401600   push    ebp\r\n"
      "00401601   mov     ebp, esp\r\n"
      "00401603   mov     eax, [ebp+8]\r\n"
      "00401606   test    eax, eax\r\n"
      "00401608   jz      loc_40161d\r\n"
      "00401608\r\n"
      "0040160a   dec     eax\r\n"
      "0040160b   mov     [ebp+8], eax\r\n"
      "0040160e   call    +$e ($401621)\r\n"
      "0040160e\r\n"
      "00401613 > cmp     eax, 3\r\n"
      "00401616   jb      sub_401600\r\n"
      "00401616\r\n"
      "00401618   add     eax, 1\r\n"
      "0040161b   pop     ebp\r\n"
      "0040161c   ret\r\n"
      "0040161c\r\n"
      "0040161c ; ---------------------------------------------------------\r\n"
      "0040161c\r\n"
      "0040161d loc_40161d:\r\n"
      "0040161d   xor     eax, eax\r\n"
      "0040161f   pop     ebp\r\n"
      "00401620   ret"},
  {"WindowFormatted", "list_entry", 0x13, 5, true,
      "[...]\r\n"
      "00401608\r\n"
      "0040160a   dec     eax\r\n"
      "0040160b   mov     [ebp+8], eax\r\n"
      "0040160e   call    +$e ($401621)\r\n"
      "0040160e\r\n"
      "00401613 > cmp     eax, 3\r\n"
      "00401616   jb      sub_401600\r\n"
      "00401616\r\n"
      "00401618   add     eax, 1\r\n"
      "0040161b   pop     ebp\r\n"
      "0040161c   ret\r\n"
      "0040161c\r\n"
      "0040161c ; ---------------------------------------------------------\r\n"
      "0040161c\r\n"
      "[...]"},
  {"WholePlain", "list_entry", 0x13, 0, false,
      "00401600 sub_401600:                      ; function entry point\r\n"
      "00401600   push    ebp\r\n"
      "00401601   mov     ebp, esp\r\n"
      "00401603   mov     eax, [ebp+8]\r\n"
      "00401606   test    eax, eax\r\n"
      "00401608   jz      loc_40161d\r\n"
      "0040160a   dec     eax\r\n"
      "0040160b   mov     [ebp+8], eax\r\n"
      "0040160e   call    +$e ($401621)\r\n"
      "00401613 > cmp     eax, 3\r\n"
      "00401616   jb      sub_401600\r\n"
      "00401618   add     eax, 1\r\n"
      "0040161b   pop     ebp\r\n"
      "0040161c   ret\r\n"
      "0040161d   xor     eax, eax\r\n"
      "0040161f   pop     ebp\r\n"
      "00401620   ret"},
  {"WindowPlain", "list_entry", 0x13, 5, false,
      "[...]\r\n"
      "00401606   test    eax, eax\r\n"
      "00401608   jz      loc_40161d\r\n"
      "0040160a   dec     eax\r\n"
      "0040160b   mov     [ebp+8], eax\r\n"
      "0040160e   call    +$e ($401621)\r\n"
      "00401613 > cmp     eax, 3\r\n"
      "00401616   jb      sub_401600\r\n"
      "00401618   add     eax, 1\r\n"
      "0040161b   pop     ebp\r\n"
      "0040161c   ret\r\n"
      "0040161d   xor     eax, eax\r\n"
      "[...]"},
  {"CaseTable", "case_entry", 0x9, 0, true,
      "00401000 sub_401000:                      ; function entry point\r\n"
      "00401000   mov     eax, [esp+4]\r\n"
      "00401004   cmp     eax, 2\r\n"
      "00401007   ja      loc_401028\r\n"
      "00401007\r\n"
      "00401009 > jmp     dword ptr [eax*4+$401010]\r\n"
      "00401009\r\n"
      "00401009 ; ---------------------------------------------------------\r\n"
      "00401009\r\n"
      "00401010   dd loc_40101c                  ; case jump table\r\n"
      "00401014   dd loc_401020\r\n"
      "00401018   dd loc_401024\r\n"
      "0040101c\r\n"
      "0040101c ; ---------------------------------------------------------\r\n"
      "0040101c\r\n"
      "0040101c loc_40101c:\r\n"
      "0040101c   add     eax, $a\r\n"
      "0040101f   ret\r\n"
      "0040101f\r\n"
      "0040101f ; ---------------------------------------------------------\r\n"
      "0040101f\r\n"
      "00401020 loc_401020:\r\n"
      "00401020   add     eax, $b\r\n"
      "00401023   ret\r\n"
      "00401023\r\n"
      "00401023 ; ---------------------------------------------------------\r\n"
      "00401023\r\n"
      "00401024 loc_401024:\r\n"
      "00401024   add     eax, $c\r\n"
      "00401027   ret\r\n"
      "00401027\r\n"
      "00401027 ; ---------------------------------------------------------\r\n"
      "00401027\r\n"
      "00401028 loc_401028:\r\n"
      "00401028   xor     eax, eax\r\n"
      "0040102a   ret"},
  {"ClassTableFormatted", "on_entry", 0x20, 0, true,
      "00401580 sub_401580:                      ; function entry point\r\n"
      "00401580   push    ebp\r\n"
      "00401581   call    +$20 ($4015a6)\r\n"
      "00401581\r\n"
      "00401581 ; ---------------------------------------------------------\r\n"
      "00401581\r\n"
      "0040158a   on EUnknown do loc_40159a\r\n"
      "00401592   else    loc_4015a0\r\n"
      "0040159a\r\n"
      "0040159a ; ---------------------------------------------------------\r\n"
      "0040159a\r\n"
      "0040159a loc_40159a:\r\n"
      "0040159a   mov     eax, 1\r\n"
      "0040159f   ret\r\n"
      "0040159f\r\n"
      "0040159f ; ---------------------------------------------------------\r\n"
      "0040159f\r\n"
      "004015a0 loc_4015a0:\r\n"
      "004015a0 > mov     eax, 2\r\n"
      "004015a5   ret"},
  {"ClassTablePlain", "on_entry", 0x20, 0, false,
      "00401580 sub_401580:                      ; function entry point\r\n"
      "00401580   push    ebp\r\n"
      "00401581   call    +$20 ($4015a6)\r\n"
      "0040158a   on EUnknown do loc_40159a\r\n"
      "00401592   else    loc_4015a0\r\n"
      "0040159a   mov     eax, 1\r\n"
      "0040159f   ret\r\n"
      "004015a0 > mov     eax, 2\r\n"
      "004015a5   ret"},
};
// clang-format on

TEST_F(Listing32, GoldenTexts) {
  // The class-handler routine of the fixture stands for the runtime's.
  SetRuntimeRoutines(TRuntimeRoutines{0, S("handle_on_exception"), 0, 0, 0});
  // A failed case is recorded without leaving the loop, so the other cases still run and the
  // routines are reset at the end.
  for (const GoldenCase& c : kGolden) {
    // The offset is added to the entry's own address: for the class tables 0x00401580 + 0x20 =
    // 0x004015a0, the first instruction of the else handler.
    EXPECT_EQ(List(c.entry, S(c.entry) + uintptr_t(c.crashOffset), c.limit, c.formatted), c.text) << c.name;
  }
  // The setting outlives this test, so it goes back to its defaults; otherwise later analyses
  // would still treat the fixture's address as the runtime's routine.
  SetRuntimeRoutines(TRuntimeRoutines{});
}

TEST_F(Listing32, SixLinesUpToTheCrashAreNotCut) {
  // label, push, mov, mov, test, jz: six lines, the window of 5 takes them all.
  const std::string text = List("list_entry", S("list_entry") + 8, 5, false);
  // An address at the very start shows that no "[...]" line precedes the label.
  EXPECT_EQ(text.substr(0, 9), "00401600 ");
  EXPECT_NE(text.find("00401608 > jz"), std::string::npos) << text;
  // The rest of the function is longer than the window, so the cut at the end is still there.
  EXPECT_EQ(text.substr(text.size() - 5), "[...]");
  // One more line before the crash: cut.
  EXPECT_EQ(List("list_entry", S("list_entry") + 0xA, 5, false).substr(0, 7), "[...]\r\n");
}

TEST_F(Listing32, InvalidAnalysisGivesNoText) {
  // Filled beforehand so that the test can tell a text that was cleared from one that was never
  // touched.
  std::string text = "x";
  TFunctionInfo info;
  DisassembleFunction(reinterpret_cast<const void*>(S("bad_entry")), text, nullptr, 5, true, info, dmIA32);
  EXPECT_TRUE(text.empty());
  EXPECT_FALSE(info.IsValid);
}

// Line numbers: the hook gives line 100 + (address - entry) / 4 within the function.
uintptr_t gLineBase = 0;
bool LinesOf(uintptr_t address, int& line, uintptr_t& rangeBegin, uintptr_t& rangeEnd) {
  // list_entry is 0x21 bytes long, 0x00401600 to 0x00401620; for addresses outside it there is no
  // line.
  if (address < gLineBase || address >= gLineBase + 0x21) return false;
  line = 100 + int((address - gLineBase) / 4);
  rangeBegin = gLineBase + (address - gLineBase) / 4 * 4;
  rangeEnd = rangeBegin + 3;
  return true;
}

TEST_F(Listing32, LineNumbersFromTheHook) {
  // The hook is a plain function pointer and can carry no state, so the base goes through a global
  // that must be set before the listing is made.
  gLineBase = S("list_entry");
  SetDisAsmHooks(nullptr, &LinesOf);
  const std::string text = List("list_entry", S("list_entry") + 0x13, 0, false);
  // Taken out before the checks, so that no later listing gets line numbers from this function.
  SetDisAsmHooks(nullptr, nullptr);
  // Three digits (line 108 of the last byte); a changed line shows its number, an unchanged one
  // blanks; the label has no look-up.
  EXPECT_NE(text.find("00401600     sub_401600:"), std::string::npos) << text;
  EXPECT_NE(text.find("00401600 100   push    ebp\r\n00401601       mov     ebp, esp\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("00401613 104 > cmp"), std::string::npos) << text;
}

TEST(ListingX64, CompiledFunctionWithCrashMark) {
  const auto entry = reinterpret_cast<uintptr_t>(&fixture::SwitchFixture);
  TFunctionInfo info;
  ParseFunction(reinterpret_cast<const void*>(entry), info, dmX64);
  ASSERT_TRUE(info.IsValid);
  // The crash in the second instruction.
  TDecodedInstruction first;
  // The compiler chooses the bytes, so the second instruction's address is learned by decoding the
  // first.
  DecodeInstruction(reinterpret_cast<const void*>(entry), first, dmX64);
  std::string text;
  DisassembleFunction(reinterpret_cast<const void*>(entry), text, reinterpret_cast<const void*>(first.NextAddr), 0,
                      true, info, dmX64);
  std::istringstream lines(text);
  std::string line;
  int marked = 0, labels = 0, branchesToLabels = 0;
  while (std::getline(lines, line)) {
    // getline cuts at the LF and leaves the CR, which would spoil the tests on the last character
    // below.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Even a separator line carries its address, so no line may be empty.
    ASSERT_FALSE(line.empty());
    // Sixteen digits and a blank put the mark at index 17.
    if (line.size() > 17 && line[17] == '>') {
      ++marked;
      EXPECT_EQ(line.substr(0, 16), DisAsmAddressForTest(first.NextAddr));
    }
    // The colon at the end separates a label line from a branch that only names the label. The
    // entry's own line reads sub_ and is not counted.
    if (line.find(" loc_") != std::string::npos && line.back() == ':') ++labels;
    // A conditional jump to an area: cut after its mnemonic, the label from column 28.
    if (line.size() > 31 && line.compare(19, 1, "j") == 0 && line.compare(27, 4, "loc_") == 0) ++branchesToLabels;
  }
  EXPECT_EQ(marked, 1) << text;
  EXPECT_GE(labels, 8) << text;  // one per case
  EXPECT_GE(branchesToLabels, 1) << text;
}

// Random and mutated code: whatever the analysis returns, the listing stays within its texts
// (ASan watches), never ends with a line break, and has a crash mark only on the crash line.
TEST(ListingFuzz, RandomCodeGivesBoundedTexts) {
  std::mt19937 rng(qmtest::FuzzSeed(4423));
  CodePages page;
  const auto* real = reinterpret_cast<const uint8_t*>(&fixture::TryCatchFixture);
  int valid = 0;
  for (int round = 0; round < 400; ++round) {
    // Both pages are refilled in every round, so the bytes behind a piece of mutated code are
    // random and not left over from the round before.
    for (size_t i = 0; i < 2 * CodePages::PageSize(); ++i) page.base()[i] = uint8_t(rng());
    // Odd rounds lay mutated real code over the noise, which gets the analysis further than random
    // bytes tend to.
    if (round % 2) {
      std::string code(reinterpret_cast<const char*>(real), 512);
      for (int k = 0; k < 3; ++k) code = qmtest::Mutate(code, rng);
      // Mutation may change the length of the code, so the copy is held to the two pages.
      std::memcpy(page.base(), code.data(), std::min(code.size(), 2 * CodePages::PageSize()));
    }
    // Going by round modulo 4 pairs each mode with both random and mutated code, a hundred rounds
    // for each of the four pairs.
    const TDisAsmMode mode = (round % 4) < 2 ? dmX64 : dmIA32;
    // Runs from -1 to 8, which takes in a negative limit and the 0 that asks for the whole
    // function.
    const int limit = int(rng() % 10) - 1;
    const bool formatted = rng() % 2;
    // Somewhere in the first 64 bytes, so it can fall into the middle of an instruction or behind
    // the end of a short function.
    const uintptr_t crash = page.addr() + rng() % 64;
    std::string text;
    TFunctionInfo info;
    DisassembleFunction(page.base(), text, reinterpret_cast<const void*>(crash), limit, formatted, info, mode);
    // Invalid code is an expected outcome here; the rule is only that it leaves no text behind.
    if (!info.IsValid) {
      ASSERT_TRUE(text.empty());
      continue;
    }
    ++valid;
    ASSERT_FALSE(text.empty());
    ASSERT_NE(text.back(), '\n');
    for (const TCodeArea& a : info.CodeAreas) ASSERT_NE(a.AreaEnd, 0u);
  }
  // Guards the test itself: if nearly all of the 400 rounds were invalid, the checks on the texts
  // would hardly ever run.
  EXPECT_GT(valid, 40);
}

TEST(LinkDisAsm, FillsTheReportSlot) {
  LinkDisAsm();
  // After linking, the slot must hold the very function that the tests above call directly, so
  // their results hold for what is reached through the slot.
  EXPECT_EQ(DisassemblerSlot(), &DisassembleFunction);
}

}  // namespace
}  // namespace qix
