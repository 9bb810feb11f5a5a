// The function analyser: code areas, case and exception tables, far calls and unknown targets,
// on IA-32 functions assembled with nasm and on x86-64 functions compiled from C++.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "lib/crashreport/qixDisAsm.h"
#include "lib/crashreport/qixTools.h"
#include "lib/crashreport/tests/DisAsmFixtures.h"
#include "lib/crashreport/tests/DisAsmTestSupport.h"
#include "testsupport/TestSupport.h"

namespace qix {
namespace {

using test::CodePages;

// The IA-32 fixture assembled at 0x00401000, with its symbol map.
class Functions32 : public ::testing::Test {
 protected:
  void SetUp() override {
    QM_REQUIRE_TOOL("nasm");
    const std::string src = (qmtest::SourceDir() / "lib/crashreport/tests/disasm/functions32.asm").string();
    // The command names only f32.bin, so functions32.map has to come from the assembly source
    // itself. The change of directory puts both files into the temporary folder, where the reads
    // below look for them.
    ASSERT_EQ(qmtest::Run("cd " + qmtest::ShellQuote(dir_.str()) + " && nasm -f bin -o f32.bin " +
                          qmtest::ShellQuote(src))
                  .exitCode,
              0);
    const std::string bin = qmtest::ReadFile(dir_ / "f32.bin");
    std::istringstream map(qmtest::ReadFile(dir_ / "functions32.map"));
    std::string real, virt, name;
    std::string line;
    while (std::getline(map, line)) {
      std::istringstream l(line);
      // Only lines with at least three words and an upper-case hexadecimal first word are symbols,
      // so headings and prose in the map drop out. The check must precede stoul, which throws on a
      // word that is no number.
      if (l >> real >> virt >> name && real.find_first_not_of("0123456789ABCDEF") == std::string::npos)
        sym_[name] = std::stoul(real, nullptr, 16);
    }
    // A map that parses to next to nothing must stop here, because the look-ups below would
    // otherwise turn missing names into address 0.
    ASSERT_GT(sym_.size(), 10u);
    // The base is fixed because the image holds absolute addresses: the case table's first entry,
    // for instance, is 0x0040101c. At another address the symbols and the table entries would
    // point outside the pages.
    pages_ = std::make_unique<CodePages>(0x00401000);
    pages_->Put(0, std::vector<uint8_t>(bin.begin(), bin.end()));
  }
  // An unknown name fails the test but does not stop it: operator[] then inserts the name with
  // address 0, and 0 is returned.
  uintptr_t S(const std::string& name) {
    EXPECT_TRUE(sym_.count(name)) << name;
    return sym_[name];
  }
  // The two optional addresses stand for routines that the analyser treats specially; 0 leaves a
  // routine unnamed. Halt0EndsTheArea parses the same entry both ways to show the difference.
  TFunctionInfo Parse(const std::string& entry, uintptr_t halt0 = 0, uintptr_t onException = 0) {
    TFunctionInfo info;
    ParseFunction(reinterpret_cast<const void*>(S(entry)), nullptr, 0, onException, 0, 0, halt0, info, dmIA32);
    return info;
  }
  // Matches the first byte of an area only, so an address inside one gives null. The pointer leads
  // into info.CodeAreas and dies when info is assigned again.
  static const TCodeArea* AreaAt(const TFunctionInfo& info, uintptr_t begin) {
    for (const TCodeArea& a : info.CodeAreas)
      if (a.AreaBegin == begin) return &a;
    return nullptr;
  }

  qmtest::TempDir dir_;
  std::map<std::string, uintptr_t> sym_;
  std::unique_ptr<CodePages> pages_;
};

TEST_F(Functions32, CaseStatementGivesOneAreaPerEntryAndTheTable) {
  const TFunctionInfo info = Parse("case_entry");
  ASSERT_TRUE(info.IsValid) << info.LastErrorStr;
  // The table follows directly on its seven-byte jump: 0x00401010 - 7 = 0x00401009.
  const uintptr_t jmp = S("case_table") - 7;  // FF 24 85 disp32
  const TCodeArea* table = AreaAt(info, S("case_table"));
  ASSERT_NE(table, nullptr);
  EXPECT_TRUE(table->CaseBlock);
  // AreaEnd is the last byte of the area, not the one after it, hence the + 1: 0x00401010 to
  // 0x0040101b makes 12 bytes.
  EXPECT_EQ(table->AreaEnd - table->AreaBegin + 1, 12u);  // 4 x (2 + 1)
  for (const char* c : {"case_0", "case_1", "case_2"}) {
    const TCodeArea* a = AreaAt(info, S(c));
    ASSERT_NE(a, nullptr) << c;
    EXPECT_EQ(a->CalledFrom, jmp) << c;
    EXPECT_EQ(a->AreaEnd, S(c) + 3) << c;  // add eax, imm8; ret
  }
  const TCodeArea* def = AreaAt(info, S("case_default"));
  ASSERT_NE(def, nullptr);
  // The bounds check is a two-byte short jump directly before the indirect one, at 0x00401007.
  EXPECT_EQ(def->CalledFrom, jmp - 2);  // the ja
  // The entry, the table, the three cases and the default; a split or a doubled area would change
  // the sum.
  EXPECT_EQ(info.CodeAreas.size(), 6u);
  EXPECT_TRUE(info.UnknownTargets.empty());
  EXPECT_EQ(info.CodeBegin, S("case_entry"));
  // The default case comes last and is three bytes long, so the function covers 0x00401028 + 3 -
  // 0x00401000 = 43 bytes, with the table counted in.
  EXPECT_EQ(uintptr_t(info.CodeLen), S("case_default") + 3 - S("case_entry"));
  EXPECT_EQ(info.Copy.BufferLen, info.CodeLen + 4);
  EXPECT_TRUE(info.Copy.IsValid);
}

TEST_F(Functions32, ExceptionFrameHandlerStartsAnArea) {
  const TFunctionInfo info = Parse("frame_entry");
  ASSERT_TRUE(info.IsValid) << info.LastErrorStr;
  EXPECT_NE(AreaAt(info, S("frame_handler")), nullptr);
}

TEST_F(Functions32, Halt0EndsTheArea) {
  // With the routine known, the bytes after its call are never walked.
  TFunctionInfo info = Parse("halt_entry", S("halt0"));
  ASSERT_TRUE(info.IsValid) << info.LastErrorStr;
  ASSERT_EQ(info.CodeAreas.size(), 1u);
  // One byte precedes the call. Its opcode is at offset 1 and its displacement at 2 to 5, so
  // offset 5 is the last byte of the area and offset 2 is the PTarget checked below.
  EXPECT_EQ(info.CodeAreas[0].AreaEnd, S("halt_entry") + 5);
  ASSERT_EQ(info.FarCalls.size(), 1u);
  EXPECT_TRUE(info.FarCalls[0].Call);
  EXPECT_EQ(info.FarCalls[0].Target, S("halt0"));
  EXPECT_TRUE(info.FarCalls[0].RelTarget);
  EXPECT_EQ(info.FarCalls[0].PTarget, S("halt_entry") + 2);
  // Without it they are, and they do not decode.
  info = Parse("halt_entry");
  EXPECT_FALSE(info.IsValid);
  EXPECT_EQ(info.LastErrorNo, 0x00770001u);
  EXPECT_EQ(info.LastErrorStr, "Invalid code!");
}

TEST_F(Functions32, ClassHandlersGiveATableAndAnAreaEach) {
  const TFunctionInfo info = Parse("on_entry", 0, S("handle_on_exception"));
  ASSERT_TRUE(info.IsValid) << info.LastErrorStr;
  // The table starts behind a one-byte push and a five-byte call, and the routine being called is
  // the one passed to Parse. That is how the analyser can tell these bytes from code.
  const TCodeArea* table = AreaAt(info, S("on_entry") + 6);
  ASSERT_NE(table, nullptr);
  EXPECT_TRUE(table->OnExceptBlock);
  // A four-byte head and two entries of eight bytes: the table runs from 0x00401586 to 0x00401599,
  // and the first handler starts right behind it.
  EXPECT_EQ(table->AreaEnd - table->AreaBegin + 1, 20u);
  EXPECT_NE(AreaAt(info, S("on_handler1")), nullptr);
  EXPECT_NE(AreaAt(info, S("on_handler2")), nullptr);
}

TEST_F(Functions32, RegisterHeldTargetIsResolved) {
  const TFunctionInfo info = Parse("reg_entry");
  ASSERT_TRUE(info.IsValid) << info.LastErrorStr;
  const TCodeArea* a = AreaAt(info, S("reg_target"));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->CalledFrom, S("reg_entry") + 5);
  EXPECT_TRUE(info.UnknownTargets.empty());
}

TEST_F(Functions32, LoopSplitsItsAreaAndInterceptionNeedsSixPlainBytes) {
  TFunctionInfo info = Parse("loop_entry");
  ASSERT_TRUE(info.IsValid) << info.LastErrorStr;
  const TCodeArea* head = AreaAt(info, S("loop_entry"));
  const TCodeArea* body = AreaAt(info, S("loop_back"));
  ASSERT_NE(head, nullptr);
  ASSERT_NE(body, nullptr);
  // The backward jump is met after its target has been walked as part of the first area, so that
  // area has to be cut in two, with no gap and no overlap.
  EXPECT_EQ(head->AreaEnd, S("loop_back") - 1);
  EXPECT_EQ(body->CalledFrom, S("loop_back") + 4);  // the jne
  // The second half carries the same register state as the first half it was cut from.
  EXPECT_EQ(body->Registers, head->Registers);
  EXPECT_FALSE(info.Interceptable);
  // head and body point into the old result, so they must not be used from here on.
  info = Parse("jecxz_entry");
  ASSERT_TRUE(info.IsValid);
  EXPECT_FALSE(info.Interceptable);
  info = Parse("plain_entry");
  ASSERT_TRUE(info.IsValid);
  EXPECT_TRUE(info.Interceptable);
}

TEST_F(Functions32, UndecodableCodeAndUncommittedEntry) {
  TFunctionInfo info = Parse("bad_entry");
  EXPECT_FALSE(info.IsValid);
  EXPECT_EQ(info.LastErrorNo, 0x00770001u);
  // The error address has to name the place of the failure further in, not the entry.
  EXPECT_GT(info.LastErrorAddr, S("bad_entry") + 1);
  // The first address behind the pages. Here the failure is at the entry itself, so LastErrorAddr
  // equals it, and the reused info must come back without areas.
  ParseFunction(reinterpret_cast<const void*>(pages_->end()), info, dmIA32);
  EXPECT_FALSE(info.IsValid);
  EXPECT_EQ(info.LastErrorNo, 87u);
  EXPECT_EQ(info.LastErrorAddr, pages_->end());
  EXPECT_FALSE(info.LastErrorStr.empty());
  EXPECT_TRUE(info.CodeAreas.empty());
}

// ---- x86-64: compiled functions ----------------------------------------------------------------

TEST(FunctionsX64, SwitchGivesAnAreaPerCase) {
  TFunctionInfo info;
  ParseFunction(reinterpret_cast<const void*>(&fixture::SwitchFixture), info, dmX64);
  ASSERT_TRUE(info.IsValid) << info.LastErrorStr;
  // The compiler decides where the switch's jump lies, so it is found by its effect: areas are
  // grouped by the instruction that leads to them, and the one with the most distinct targets is
  // taken. Areas with no caller are left out.
  std::map<uintptr_t, std::set<uintptr_t>> byCaller;
  for (const TCodeArea& a : info.CodeAreas)
    if (a.CalledFrom) byCaller[a.CalledFrom].insert(a.AreaBegin);
  size_t most = 0;
  uintptr_t jump = 0;
  for (const auto& [caller, begins] : byCaller)
    if (begins.size() > most) {
      most = begins.size();
      jump = caller;
    }
  EXPECT_GE(most, 8u) << "the eight cases from one indirect jump";
  TDecodedInstruction ins;
  TInstructionDetail d;
  DecodeInstruction(reinterpret_cast<const void*>(jump), nullptr, false, ins, nullptr, dmX64, &d);
  EXPECT_TRUE(ins.IsJump);
  // FF is a whole opcode group that also holds indirect calls, so IsJump above is needed to tell
  // the two apart.
  EXPECT_EQ(d.opcode, 0xFF);
  EXPECT_TRUE(info.UnknownTargets.empty());
  // The table lies outside the function: no area is a table.
  for (const TCodeArea& a : info.CodeAreas) EXPECT_FALSE(a.CaseBlock || a.OnExceptBlock);
}

// The analysis in words, for failure messages.
std::string Describe(const TFunctionInfo& info) {
  std::ostringstream s;
  s << std::hex << "valid " << info.IsValid << " entry " << info.EntryPoint << "\n";
  for (const TCodeArea& a : info.CodeAreas) s << "  area " << a.AreaBegin << "-" << a.AreaEnd << " from " << a.CalledFrom << "\n";
  for (const TFarCall& f : info.FarCalls) {
    TModuleHandle m = 0;
    WideString file;
    ModuleOfAddress(f.Target, m, file);
    s << "  far " << (f.Call ? "call " : "jump ") << f.CodeAddr1 << " -> " << f.Target << " "
      << ProcNameOfAddress(m, f.Target) << "\n";
  }
  for (const TUnknownTarget& u : info.UnknownTargets) s << "  unknown " << u.CodeAddr1 << "\n";
  return s.str();
}

// True when a far call, not a jump, leads to a routine whose name contains the given text. The
// name is looked up through the target's module first and then with handle 0. Being a substring
// match, it also accepts longer names.
bool CallsExport(const TFunctionInfo& info, const char* name) {
  for (const TFarCall& f : info.FarCalls) {
    if (!f.Call) continue;
    const std::string n = ProcNameOfAddress(0, f.Target);
    TModuleHandle m = 0;
    WideString file;
    if (ModuleOfAddress(f.Target, m, file) && ProcNameOfAddress(m, f.Target).find(name) != std::string::npos) return true;
    if (n.find(name) != std::string::npos) return true;
  }
  return false;
}

// No instruction branches to a landing pad; the unwinder enters it. The two calls below can
// therefore only be found when the analyser starts areas from the function's exception data.
TEST(FunctionsX64, LandingPadsAreWalked) {
  TFunctionInfo info;
  ParseFunction(reinterpret_cast<const void*>(&fixture::TryCatchFixture), info, dmX64);
  ASSERT_TRUE(info.IsValid) << info.LastErrorStr;
  // __cxa_begin_catch is called only from the landing pad; _Unwind_Resume from the cleanup.
  EXPECT_TRUE(CallsExport(info, "__cxa_begin_catch")) << Describe(info);
  EXPECT_TRUE(CallsExport(info, "_Unwind_Resume")) << Describe(info);
  EXPECT_TRUE(info.UnknownTargets.empty());
}

TEST(FunctionsX64, CallThatNeverReturnsEndsTheArea) {
  TFunctionInfo info;
  ParseFunction(reinterpret_cast<const void*>(&fixture::NoReturnFixture), info, dmX64);
  ASSERT_TRUE(info.IsValid) << info.LastErrorStr;
  // This must be fatal: without a far call the loop below would check nothing and still pass.
  ASSERT_TRUE(CallsExport(info, "abort")) << Describe(info);
  for (const TFarCall& f : info.FarCalls) {
    if (!f.Call) continue;
    // The area holding the call ends with it, and nothing starts behind it.
    for (const TCodeArea& a : info.CodeAreas) {
      if (a.AreaBegin <= f.CodeAddr1 && f.CodeAddr1 <= a.AreaEnd) {
        // CodeAddr2 is the address behind the call, so the byte before it is the call's last.
        EXPECT_EQ(a.AreaEnd, f.CodeAddr2 - 1);
      }
      EXPECT_NE(a.AreaBegin, f.CodeAddr2);
    }
  }
}

TEST(FunctionsX64, RipRelativeOperandsMustStayReachableForInterception) {
  CodePages page;
  // lea rax, [rip+disp]; ret: interceptable while the target lies well within reach of a copy
  // placed near the function, not when it lies at the edge of the 2 GB a displacement spans.
  page.Put(0, "48 8D 05 00 01 00 00 C3");
  TFunctionInfo info;
  ParseFunction(page.base(), info, dmX64);
  ASSERT_TRUE(info.IsValid) << info.LastErrorStr;
  EXPECT_TRUE(info.Interceptable);
  // The displacement is now 0x7FFFFFF0, only 15 below the largest that fits. A copy placed 16 or
  // more bytes lower could no longer encode the distance to the same target.
  page.Put(0, "48 8D 05 F0 FF FF 7F C3");
  ParseFunction(page.base(), info, dmX64);
  ASSERT_TRUE(info.IsValid) << info.LastErrorStr;
  EXPECT_FALSE(info.Interceptable);
}

TEST(FunctionsX64, RealFunctionsAreValid) {
  using Short = void (*)(const void*, TFunctionInfo&, TDisAsmMode);
  using Text = void (*)(const void*, std::string&, TRegisterState*, TDecodedInstruction&, bool, TDisAsmMode);
  // The casts pick one overload each; the address of an overloaded name alone would not compile.
  const std::vector<const void*> functions = {reinterpret_cast<const void*>(static_cast<Short>(&ParseFunction)),
                                              reinterpret_cast<const void*>(static_cast<Text>(&FormatInstruction)),
                                              reinterpret_cast<const void*>(&std::getenv)};
  for (const void* f : functions) {
    TFunctionInfo info;
    const TDATryRead snapshot = TakeReadSnapshot();
    ParseFunction(f, &snapshot, 0, 0, 0, 0, 0, info, dmX64);
    EXPECT_TRUE(info.IsValid) << info.LastErrorStr << " at " << std::hex << info.LastErrorAddr;
    EXPECT_GT(info.CodeLen, 0);
  }
}

}  // namespace
}  // namespace qix
