// The stack tracer and its text: the call-instruction rules in both modes, traces of known call
// chains of this thread (recursion collapsed), empty texts for unreadable ranges and a set abort
// flag, the columns and cuts of the text byte for byte, checksums equal across address-space
// randomisation, and three parked threads of a helper process beside gdb and addr2line.

#include <dlfcn.h>
#include <gnu/libc-version.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <map>
#include <sstream>
#include <thread>

#include "lib/crashreport/qixCfiUnwind.h"
#include "lib/crashreport/qixMapFile.h"
#include "lib/crashreport/qixStackTrace.h"
#include "lib/crashreport/qixTools.h"
#include "platform/ThrowHook.h"
#include "testsupport/Fuzz.h"
#include "testsupport/TestSupport.h"

using namespace qix;

// Known call chains. Each function does some work after its call, so the call is never a jump.
extern "C" {
std::string QixProbeLeaf(int depth);
std::string QixProbeChainC(int v);
std::string QixProbeChainB(int v);
std::string QixProbeChainA(int v);
std::string QixProbeRecurse(int n);
std::string QixProbeMutualA(int n);
std::string QixProbeMutualB(int n);
std::string QixProbeMutualC(int n);
std::string QixProbeDeep(int n);
}

namespace {

volatile int gSink = 0;
std::atomic<int> gProbeMode{0};  // 0: trace here; 1: park (child threads)
int gParkFd = -1;

// Set by a test to adjust the next trace of TraceHere.
std::function<void(TTraceParams&)> gAdjust;
uintptr_t gLeafReturn = 0;  // where QixProbeLeaf returns to
uintptr_t gSlotValue = 0;   // a value TraceHere keeps in a stack slot while it traces

std::string TraceHere() {
  volatile uintptr_t slot[2] = {gSlotValue, gSlotValue};
  TTraceParams p;
  if (gAdjust) gAdjust(p);
  p.ebp = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  TTraceOutput out;
  std::string text = TraceThreadStack(p, &out);
  std::string names;
  for (const TStackItem& s : out.stackTrace) names += s.FunctionName + "\n";
  gSink = gSink + int(slot[0] + slot[1]);
  return names + "--\n" + text;
}

}  // namespace

extern "C" {
// The probes stay whole functions at every optimisation level (noipa: not inlined, not cloned for
// a constant argument), so a recursion repeats one call site as the tests expect.
__attribute__((noipa)) std::string QixProbeLeaf(int depth) {
  if (gProbeMode.load() == 1) {
    char c;
    // Parked in a blocking system call until the test ends.
    while (read(gParkFd, &c, 1) < 0 && errno == EINTR) {
    }
    return {};
  }
  gLeafReturn = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  std::string r = TraceHere();
  gSink = gSink + depth;
  return r;
}
__attribute__((noipa)) std::string QixProbeChainC(int v) {
  std::string r = QixProbeLeaf(v + 1);
  gSink = gSink + 3;
  return r;
}
__attribute__((noipa)) std::string QixProbeChainB(int v) {
  std::string r = QixProbeChainC(v + 1);
  gSink = gSink + 2;
  return r;
}
__attribute__((noipa)) std::string QixProbeChainA(int v) {
  std::string r = QixProbeChainB(v + 1);
  gSink = gSink + 1;
  return r;
}
__attribute__((noipa)) std::string QixProbeRecurse(int n) {
  std::string r = n > 0 ? QixProbeRecurse(n - 1) : QixProbeLeaf(n);
  gSink = gSink + n;
  return r;
}
__attribute__((noipa)) std::string QixProbeMutualA(int n) {
  std::string r = n > 0 ? QixProbeMutualB(n) : QixProbeLeaf(n);
  gSink = gSink + 1;
  return r;
}
__attribute__((noipa)) std::string QixProbeMutualB(int n) {
  std::string r = QixProbeMutualC(n);
  gSink = gSink + 2;
  return r;
}
__attribute__((noipa)) std::string QixProbeMutualC(int n) {
  std::string r = QixProbeMutualA(n - 1);
  gSink = gSink + 3;
  return r;
}
// 16 KB of stack a level: a thread parked at its bottom has used more than a first stack copy holds.
__attribute__((noipa)) std::string QixProbeDeep(int n) {
  volatile char pad[16384];
  pad[0] = char(n);
  pad[sizeof pad - 1] = char(n);
  std::string r = n > 0 ? QixProbeDeep(n - 1) : QixProbeChainA(0);
  gSink = gSink + pad[0] + pad[sizeof pad - 1];
  return r;
}
}

// Frames through the C library, which keeps no frame pointers: a comparator that qsort calls takes
// its registers and unwinds from there by the unwind tables.
std::vector<TCfiFrame> gCfiFrames;
[[gnu::noinline]] TCfiRegisters QixProbeRegisters() {
  const auto* frame = static_cast<const uintptr_t*>(__builtin_frame_address(0));
  return TCfiRegisters{reinterpret_cast<uintptr_t>(__builtin_return_address(0)),
                       reinterpret_cast<uintptr_t>(frame) + 2 * sizeof(uintptr_t), frame[0]};
}
extern "C" __attribute__((noipa)) int QixProbeCompare(const void* a, const void* b) {
  if (gCfiFrames.empty()) {
    TCfiRegisters r = QixProbeRegisters();
    uintptr_t bottom = 0, top = 0;
    if (CallingThreadStack(bottom, top)) gCfiFrames = UnwindByCfi(r, nullptr, r.rsp, top);
  }
  return *static_cast<const int*>(a) - *static_cast<const int*>(b);
}
extern "C" __attribute__((noipa)) void QixProbeSorter() {
  int values[] = {3, 1, 2};
  std::qsort(values, 3, sizeof(int), &QixProbeCompare);
  asm volatile("");
}

namespace {

std::vector<std::string> ProbeNames(const std::string& traced) {
  std::vector<std::string> out;
  std::istringstream in(traced);
  std::string l;
  while (std::getline(in, l) && l != "--")
    if (l.rfind("QixProbe", 0) == 0) out.push_back(l);
  return out;
}

// ---- the call-instruction rules ------------------------------------------------------------------------

struct CallCase {
  const char* what;
  std::vector<uint8_t> before;  // the bytes just before the value
  bool ia32, x64;
};

TEST(StackTraceRules, FollowsCallInstructionInBothModes) {
  const CallCase cases[] = {
      {"call rel32", {0xE8, 0x10, 0x20, 0x30, 0x00}, true, true},
      {"call rax", {0xFF, 0xD0}, true, true},
      {"call r8 (REX)", {0x41, 0xFF, 0xD0}, true, true},
      {"call [rbx+8]", {0xFF, 0x53, 0x08}, true, true},
      {"call [rsp]", {0xFF, 0x14, 0x24}, true, true},
      {"call [rsp+8]", {0xFF, 0x54, 0x24, 0x08}, true, true},
      {"call [rip+disp32]", {0xFF, 0x15, 0x10, 0x20, 0x30, 0x00}, true, true},
      {"call [rsp+disp32]", {0xFF, 0x94, 0x24, 0x10, 0x20, 0x30, 0x00}, true, true},
      {"call [r12+disp32] (REX)", {0x41, 0xFF, 0x94, 0x24, 0x10, 0x20, 0x30, 0x00}, true, true},
      {"far call through memory (FF /3)", {0xFF, 0x1B}, true, true},
      {"jmp rax", {0xFF, 0xE0}, false, false},
      {"jmp [rip+disp32]", {0xFF, 0x25, 0x10, 0x20, 0x30, 0x00}, false, false},
      {"push [rax] (FF /6)", {0xFF, 0x30}, false, false},
      {"far call ptr16:32", {0x9A, 0x10, 0x20, 0x30, 0x00, 0x08, 0x00}, true, false},
      {"no call", {0x48, 0x89, 0xC7}, false, false},
  };
  for (const CallCase& c : cases) {
    std::array<uint8_t, 32> buf;
    buf.fill(0x90);
    const size_t v = 16;
    std::memcpy(buf.data() + v - c.before.size(), c.before.data(), c.before.size());
    const uintptr_t at = reinterpret_cast<uintptr_t>(buf.data()) + v;
    EXPECT_EQ(FollowsCallInstruction(at, nullptr, dmIA32), c.ia32) << c.what;
    EXPECT_EQ(FollowsCallInstruction(at, nullptr, dmX64), c.x64) << c.what;
  }
  for (uintptr_t small : {0u, 1u, 7u}) EXPECT_FALSE(FollowsCallInstruction(small)) << small;
  EXPECT_FALSE(FollowsCallInstruction(0x1008)) << "unreadable bytes";
}

// ---- traces of this thread --------------------------------------------------------------------------------

TEST(StackTraceOwn, ChainOfThisThreadInOrder) {
  gProbeMode = 0;
  std::string traced = QixProbeChainA(1);
  std::vector<std::string> names = ProbeNames(traced);
  std::vector<std::string> expected = {"QixProbeLeaf", "QixProbeChainC", "QixProbeChainB", "QixProbeChainA"};
  EXPECT_EQ(names, expected) << traced;
  // The text names module and unit, and the call's line.
  EXPECT_NE(traced.find("crash_trace_tests StackTraceTest"), std::string::npos) << traced;
}

TEST(StackTraceOwn, UnwindTablesLeadThroughTheCLibraryToItsCaller) {
  gCfiFrames.clear();
  QixProbeSorter();
  ASSERT_FALSE(gCfiFrames.empty());
  // Innermost first: frames of the library's sort, then the function that called it, then on to
  // the start of the thread; every slot higher on the stack than the one before.
  // (Under the sanitizers qsort is the sanitizer library's, which calls the C library's.)
  int firstLibc = -1, sorter = -1;
  for (size_t i = 0; i < gCfiFrames.size(); ++i) {
    if (i > 0) {
      EXPECT_GT(gCfiFrames[i].slot, gCfiFrames[i - 1].slot);
    }
    TModuleHandle module = 0;
    WideString file;
    if (firstLibc < 0 && ModuleOfAddress(gCfiFrames[i].returnAddr, module, file) && module != ProgramModule())
      firstLibc = int(i);
    std::string moduleName, unit, name;
    int32_t line = 0;
    uintptr_t pub = 0;
    if (sorter < 0 && AddressDebugInfo(gCfiFrames[i].returnAddr - 1, moduleName, unit, line, pub, name) &&
        name == "QixProbeSorter")
      sorter = int(i);
  }
  EXPECT_EQ(firstLibc, 0) << "the library's qsort called the comparator";
  EXPECT_GT(sorter, firstLibc) << "the unwind did not get through qsort to its caller";
  EXPECT_GT(gCfiFrames.size(), size_t(sorter + 2)) << "the unwind ended at qsort's caller";
}

// Where the C library's PLT lies in this process: its section in the file, moved by the library's
// load address. 0 when the file has none.
uintptr_t CLibraryPlt(size_t& size) {
  Dl_info info{};
  uintptr_t address = 0;
  if (!dladdr(reinterpret_cast<void*>(&gnu_get_libc_version), &info) || !info.dli_fname ||
      !ElfSectionPlace(info.dli_fname, ".plt", address, size))
    return 0;
  return reinterpret_cast<uintptr_t>(info.dli_fbase) + address;
}

// A thread stopped in a PLT stub (on its way into another library): the linker's unwind table gives
// the stub's frame by an expression over the instruction pointer, since the stub pushes a word
// halfway through. The return address is found on either side of that push.
TEST(StackTraceOwn, UnwindTablesLeadOutOfAPltStub) {
  size_t size = 0;
  const uintptr_t plt = CLibraryPlt(size);
  ASSERT_NE(plt, 0u) << "no .plt in the C library";
  ASSERT_GE(size, 32u);
  const uintptr_t returnAddr = reinterpret_cast<uintptr_t>(&QixProbeSorter) + 8;
  struct PltCase {
    const char* what;
    uintptr_t offset;  // in the stub, from its first byte
    size_t slotAboveRsp;
  } cases[] = {
      {"at the stub's jump through its slot", 0, 0},
      {"at the stub's push", 6, 0},
      {"after the push, at its jump to the resolver", 11, 1},
  };
  for (const PltCase& c : cases) {
    std::array<uintptr_t, 8> stack{};
    const size_t rspAt = 2;
    stack[rspAt + 1 - c.slotAboveRsp] = 0x1234;  // the word the stub pushes, or the caller's frame
    stack[rspAt + c.slotAboveRsp] = returnAddr;
    TCfiRegisters regs{plt + 16 + c.offset, reinterpret_cast<uintptr_t>(&stack[rspAt]), 0};
    const auto lo = reinterpret_cast<uintptr_t>(stack.data());
    const std::vector<TCfiFrame> frames = UnwindByCfi(regs, nullptr, lo, lo + sizeof stack, 1);
    ASSERT_EQ(frames.size(), 1u) << c.what;
    EXPECT_EQ(frames[0].slot, reinterpret_cast<uintptr_t>(&stack[rspAt + c.slotAboveRsp])) << c.what;
    EXPECT_EQ(frames[0].returnAddr, returnAddr) << c.what;
  }
}

TEST(StackTraceOwn, RecursionComesOutOnce) {
  gProbeMode = 0;
  std::string traced = QixProbeRecurse(6);
  std::vector<std::string> names = ProbeNames(traced);
  // The innermost call (to the leaf) and one recursive call site: the repeats of the latter go.
  std::vector<std::string> expected = {"QixProbeLeaf", "QixProbeRecurse", "QixProbeRecurse"};
  EXPECT_EQ(names, expected) << traced;
  // A B C A B C ... is kept once.
  traced = QixProbeMutualA(3);
  names = ProbeNames(traced);
  expected = {"QixProbeLeaf", "QixProbeMutualA", "QixProbeMutualC", "QixProbeMutualB", "QixProbeMutualA"};
  EXPECT_EQ(names, expected) << traced;
}

std::vector<std::string> TracedNames(const std::string& traced) {
  std::vector<std::string> out;
  std::istringstream in(traced);
  std::string l;
  while (std::getline(in, l) && l != "--") out.push_back(l);
  return out;
}

TEST(StackTraceOwn, ExceptionAddressAndCreatorItems) {
  gProbeMode = 0;
  // The exception address met in a stack slot ends the collection: it is the innermost item.
  gAdjust = [](TTraceParams& p) {
    p.exceptThread = true;
    p.exceptAddr = gLeafReturn;
  };
  std::string traced = QixProbeChainA(1);
  std::vector<std::string> names = TracedNames(traced);
  ASSERT_FALSE(names.empty()) << traced;
  EXPECT_EQ(names.front(), "QixProbeChainC") << traced;
  EXPECT_TRUE(ProbeNames(traced) == (std::vector<std::string>{"QixProbeChainC", "QixProbeChainB", "QixProbeChainA"}))
      << traced;

  // An exception address that cannot be read (a jump to nowhere) still gives the innermost item,
  // and a slot that holds the same number does not cut the trace.
  gSlotValue = 0x10;
  gAdjust = [](TTraceParams& p) {
    p.exceptThread = true;
    p.extException = true;
    p.exceptAddr = 0x10;
  };
  traced = QixProbeChainA(1);
  EXPECT_NE(traced.find("--\n0000000000000010 ???"), std::string::npos) << traced;
  gSlotValue = 0;
  names = TracedNames(traced);
  EXPECT_TRUE(std::find(names.begin(), names.end(), "(anonymousnamespace)::TraceHere") != names.end()) << traced;
  ASSERT_FALSE(ProbeNames(traced).empty()) << traced;
  EXPECT_EQ(ProbeNames(traced).front(), "QixProbeLeaf") << traced;

  // The creator address is the outermost item and is kept.
  gAdjust = [](TTraceParams& p) { p.creatorAddr = reinterpret_cast<uintptr_t>(&QixProbeRecurse) + 4; };
  traced = QixProbeChainA(1);
  names = TracedNames(traced);
  ASSERT_FALSE(names.empty()) << traced;
  EXPECT_EQ(names.back(), "QixProbeRecurse") << traced;
  gAdjust = nullptr;
}

TEST(StackTraceOwn, SeededFuzzOfSnapshots) {
  std::mt19937 rng(qmtest::FuzzSeed(4502));
  const std::string real = PrepareStackSnapshot(reinterpret_cast<uintptr_t>(__builtin_frame_address(0)), 0, 0);
  ASSERT_FALSE(real.empty());
  for (int i = 0; i < 200; ++i) {
    TTraceParams p;
    p.preparedStack = qmtest::Mutate(real, rng);
    if (i % 4 == 0) {
      // Random values and a count that claims more than the data holds.
      p.preparedStack.assign(4 + 9 * (rng() % 40), '\0');
      for (char& c : p.preparedStack) c = char(rng());
    }
    TTraceOutput out;
    TraceThreadStack(p, &out);
  }
}

TEST(StackTraceOwn, UnreadableRangeAndAbortGiveEmptyText) {
  TTraceParams p;
  p.stackBottom = 0x1000;
  p.stackTop = 0x3000;
  TTraceOutput out;
  EXPECT_EQ(TraceThreadStack(p, &out), "");
  EXPECT_TRUE(out.stackTrace.empty());
  std::atomic<bool> abort{true};
  TTraceParams q;
  q.abortFlag = &abort;
  EXPECT_EQ(TraceThreadStack(q, &out), "");
  EXPECT_TRUE(out.stackTrace.empty());
  EXPECT_EQ(PrepareStackSnapshot(0, 0x3000, 0x1000), "");
}

TEST(StackTraceOwn, SnapshotTracesLikeTheStack) {
  // A snapshot taken here holds the return addresses of this test's callers.
  std::string snap = PrepareStackSnapshot(reinterpret_cast<uintptr_t>(__builtin_frame_address(0)), 0, 0);
  ASSERT_GE(snap.size(), 4u);
  uint32_t n;
  std::memcpy(&n, snap.data(), 4);
  ASSERT_GT(n, 2u);
  EXPECT_GE(snap.size(), 4 + 9 * size_t(n));
  TTraceParams p;
  p.preparedStack = snap;
  p.noExceptItem = true;
  TTraceOutput out;
  std::string text = TraceThreadStack(p, &out);
  bool named = false;
  for (const TStackItem& s : out.stackTrace)
    if (s.FunctionName.find("SnapshotTracesLikeTheStack") != std::string::npos) named = true;
  EXPECT_TRUE(named) << text;
}

// ---- the text: columns, repeats and cuts -------------------------------------------------------------------

TStackTextLine L(uintptr_t addr, const char* module, const char* unit, int line, const char* name, uintptr_t pub,
                 int pubLine = 0, bool top = false) {
  return TStackTextLine{addr, module, unit, line, name, pub, pubLine, top, false};
}

struct TextCase {
  const char* what;
  bool relAddrs, relLines, hideUgly;
  uintptr_t creator;
  std::vector<TStackTextLine> items;  // outermost first
  const char* text;
};

TEST(StackTraceText, ColumnsRepeatsAndHiddenItemsByteExact) {
  const TextCase cases[] = {
      {"plain columns",
       false, false, false, 0,
       {L(0x401000, "prog", "main", 10, "main", 0x400ff0), L(0x402345, "prog", "Worker", 123, "Worker::Run", 0x402300),
        L(0x7f0000001234, "libc.so.6", "", 0, "read", 0x7f0000001200)},
       "00007f0000001234 libc.so.6            read\r\n"
       "0000000000402345 prog      Worker 123 Worker::Run\r\n"
       "0000000000401000 prog      main    10 main"},
      {"relative addresses and lines",
       true, true, false, 0,
       {L(0x401000, "prog", "main", 2, "main", 0x400ff0, 10), L(0x402345, "prog", "Worker", 23, "Worker::Run", 0x402300, 123),
        L(0x500000, "???", "", 0, "", 0, 0, true)},
       "0000000000500000 +00 ???                 \r\n"
       "0000000000402345 +45 prog Worker 123 +23 Worker::Run\r\n"
       "0000000000401000 +10 prog main    10  +2 main"},
      {"the same address twice gives one line",
       false, false, false, 0,
       {L(0x401000, "prog", "main", 10, "main", 0x400ff0), L(0x401000, "prog", "main", 10, "main", 0x400ff0)},
       "0000000000401000 prog main 10 main"},
      {"hidden: no name, and with hideUgly no line",
       false, false, true, 0,
       {L(0x401000, "prog", "main", 10, "main", 0x400ff0), L(0x402000, "prog", "x", 0, "NoLine", 0x401ff0),
        L(0x403000, "???", "", 0, "", 0)},
       "0000000000401000 prog main 10 main"},
      {"nothing named, hideUgly, no top and no creator: empty",
       false, false, true, 0,
       {L(0x402000, "prog", "x", 0, "NoLine", 0x401ff0), L(0x403000, "???", "", 0, "", 0)},
       ""},
      {"an unnamed creator item is shown",
       false, false, true, 0x401000,
       {L(0x401000, "???", "", 0, "", 0), L(0x402000, "prog", "u", 5, "f", 0x401ff0)},
       "0000000000402000 prog u 5 f\r\n"
       "0000000000401000 ???      "},
  };
  for (const TextCase& c : cases) {
    TTraceParams p;
    p.showRelativeAddrs = c.relAddrs;
    p.showRelativeLines = c.relLines;
    p.hideUglyItems = c.hideUgly;
    p.creatorAddr = c.creator;
    TTraceOutput out;
    EXPECT_EQ(ComposeStackText(c.items, p, &out), c.text) << c.what;
  }
}

TEST(StackTraceText, StructuredLinesAndChecksums) {
  std::vector<TStackTextLine> items = {L(0x401000, "prog", "main", 2, "main", 0x400ff0, 10),
                                       L(0x402345, "prog", "Worker", 23, "Worker::Run", 0x402300, 123)};
  TTraceParams p;
  p.showRelativeLines = true;
  TTraceOutput a, b;
  ComposeStackText(items, p, &a);
  ASSERT_EQ(a.stackTrace.size(), 2u);
  EXPECT_EQ(a.stackTrace[0].Addr, 0x402345u);
  EXPECT_EQ(a.stackTrace[0].relAddr, 0x45u);
  EXPECT_EQ(a.stackTrace[0].Line, 123);
  EXPECT_EQ(a.stackTrace[0].relLine, 23);
  EXPECT_EQ(a.exceptFuncAddr, 0x402300u);
  EXPECT_EQ(a.exceptFuncCode, 0x402345u);
  EXPECT_TRUE(a.anyLineNumber);
  // The same offsets in functions loaded elsewhere give the same checksums; another function not.
  for (TStackTextLine& l : items) {
    l.Addr += 0x10000000;
    l.PublicAddr += 0x10000000;
  }
  ComposeStackText(items, p, &b);
  EXPECT_EQ(a.crcFirst, b.crcFirst);
  EXPECT_EQ(a.crcAll, b.crcAll);
  items[0].PublicName = "other";
  ComposeStackText(items, p, &b);
  EXPECT_EQ(a.crcFirst, b.crcFirst);
  EXPECT_NE(a.crcAll, b.crcAll);
  // An abort flag set during composing leaves what was written.
  std::atomic<bool> abort{true};
  p.abortFlag = &abort;
  EXPECT_EQ(ComposeStackText(items, p, &b), "");
}

TEST(StackTraceText, FormatStackAddressWithoutDebugInformation) {
  EXPECT_EQ(FormatStackAddress(0x1234, true, false), "0000000000001234 +0 ???");
  EXPECT_EQ(FormatStackAddress(0x1234, false, false), "0000000000001234 ???");
  const uintptr_t f = reinterpret_cast<uintptr_t>(&QixProbeChainB);
  std::string t = FormatStackAddress(f + 1, true, false);
  EXPECT_EQ(t.substr(0, 20), FormatStackAddress(f + 1, false, false).substr(0, 16) + " +1 ") << t;
  EXPECT_NE(t.find("crash_trace_tests StackTraceTest"), std::string::npos) << t;
  EXPECT_NE(t.find("QixProbeChainB"), std::string::npos) << t;
  EXPECT_EQ(StackTraceErrorText("InDeepChecks", false, false), ">> internal error in InDeepChecks");
}

// ---- the cuts at the C++ runtime's throw and at the reporter's throw observer ------------------------

struct CutState {
  std::vector<std::string> termination;
  std::string snapshot;
  uintptr_t raise = 0;
};

std::vector<std::string> Names(const TTraceOutput& out) {
  std::vector<std::string> v;
  for (const TStackItem& s : out.stackTrace) v.push_back(s.FunctionName);
  return v;
}

bool Holds(const std::vector<std::string>& v, std::string_view part) {
  for (const std::string& s : v)
    if (s.find(part) != std::string::npos) return true;
  return false;
}

}  // namespace

extern "C" __attribute__((noinline)) void qixThrowObserver(const plat::ThrowEvent& e, void* context) {
  auto* st = static_cast<CutState*>(context);
  if (!st || !st->snapshot.empty()) return;
  TTraceParams p;
  p.bcbTermination = true;
  p.ebp = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  TTraceOutput out;
  TraceThreadStack(p, &out);
  st->termination = Names(out);
  st->snapshot = PrepareStackSnapshot(reinterpret_cast<uintptr_t>(__builtin_frame_address(0)), 0, 0);
  st->raise = reinterpret_cast<uintptr_t>(e.RaiseAddress);
}

extern "C" __attribute__((noinline)) void QixProbeThrower(int v) {
  if (v > 0) throw std::runtime_error("probe");
  gSink = gSink + v;
}

namespace {

TEST(StackTraceText, CutsAtTheThrowAndAtTheThrowObserver) {
  CutState st;
  ASSERT_TRUE(plat::AddThrowObserver(&qixThrowObserver, &st));
  try {
    QixProbeThrower(1);
  } catch (const std::exception&) {
  }
  plat::RemoveThrowObserver(&qixThrowObserver, &st);
  // An abnormal termination drops everything from the runtime's throw inward.
  ASSERT_FALSE(st.termination.empty());
  EXPECT_EQ(st.termination.front(), "QixProbeThrower");
  EXPECT_FALSE(Holds(st.termination, "qixThrowObserver"));
  EXPECT_FALSE(Holds(st.termination, "__cxa_throw"));
  EXPECT_TRUE(Holds(st.termination, "CutsAtTheThrowAndAtTheThrowObserver"));

  // The snapshot taken in the observer, traced later: the raise address stays innermost, the
  // observer and everything inside it go.
  ASSERT_FALSE(st.snapshot.empty());
  TTraceParams p;
  p.preparedStack = st.snapshot;
  p.exceptAddr = st.raise;
  TTraceOutput out;
  std::string text = TraceThreadStack(p, &out);
  std::vector<std::string> names = Names(out);
  ASSERT_FALSE(names.empty()) << text;
  EXPECT_EQ(names.front(), "QixProbeThrower") << text;
  EXPECT_FALSE(Holds(names, "qixThrowObserver")) << text;
  EXPECT_FALSE(Holds(names, "PrepareStackSnapshot")) << text;
  EXPECT_TRUE(Holds(names, "__cxa_throw")) << text;
  EXPECT_TRUE(Holds(names, "CutsAtTheThrowAndAtTheThrowObserver")) << text;
}

// ---- checksums across runs ---------------------------------------------------------------------------------

TEST(StackTraceChild, DISABLED_PrintChecksums) {
  gProbeMode = 0;
  TTraceParams p;
  TTraceOutput out;
  // Through the chain, so the innermost lines are the same in every run.
  std::string text = QixProbeChainA(1);
  (void)text;
  p.ebp = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  TraceThreadStack(p, &out);
  std::printf("crc=%08x,%08x base=%lx\n", out.crcFirst, out.crcAll, static_cast<unsigned long>(ProgramModule()));
}

TEST(StackTraceOwn, ChecksumsEqualAcrossAddressSpaceRandomisation) {
  const std::string self = qmtest::ShellQuote(WideToUtf8(GetModulePath(0)));
  auto run = [&] {
    qmtest::CommandResult r =
        qmtest::Run(self + " --gtest_also_run_disabled_tests --gtest_filter=StackTraceChild.DISABLED_PrintChecksums");
    size_t at = r.output.find("crc=");
    EXPECT_NE(at, std::string::npos) << r.output;
    return at == std::string::npos ? std::string() : r.output.substr(at, r.output.find('\n', at) - at);
  };
  std::string a = run(), b = run();
  ASSERT_FALSE(a.empty());
  EXPECT_EQ(a.substr(0, 21), b.substr(0, 21));
  EXPECT_NE(a.substr(22), b.substr(22)) << "the program was loaded at the same address twice";
}

// ---- three parked threads beside gdb and addr2line ---------------------------------------------------------

// Whether thread `tid` of this process (0: not started yet) is parked: it waits in its read
// (system call 0).
bool ParkedInRead(pid_t tid) {
  if (tid == 0) return false;
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/syscall");
  std::string nr;
  return f >> nr && nr == "0";
}

std::string Park1() { return QixProbeChainA(1); }
std::string Park2() { return QixProbeRecurse(4); }
std::string Park3() { return QixProbeMutualB(1); }

TEST(StackTraceChild, DISABLED_ParkedThreads) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  gParkFd = fds[0];
  gProbeMode = 1;
  std::atomic<pid_t> tids[3] = {0, 0, 0};
  std::thread t1([&] { tids[0] = pid_t(syscall(SYS_gettid)); Park1(); });
  std::thread t2([&] { tids[1] = pid_t(syscall(SYS_gettid)); Park2(); });
  std::thread t3([&] { tids[2] = pid_t(syscall(SYS_gettid)); Park3(); });
  // Traced once all three wait in their reads: a fixed pause was too short on a busy machine.
  while (!ParkedInRead(tids[0]) || !ParkedInRead(tids[1]) || !ParkedInRead(tids[2]))
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
  const uintptr_t base = ProgramModule();
  for (int i = 0; i < 3; ++i) {
    TTraceParams p;
    TTraceOutput out;
    TraceOtherThread(tids[i], p, &out);
    std::printf("thread %d", int(tids[i]));
    for (const TStackItem& s : out.stackTrace)
      std::printf(" %s@%lx@%d", s.FunctionName.empty() ? "?" : s.FunctionName.c_str(),
                  static_cast<unsigned long>(s.Addr - base), s.relLine);
    std::printf("\n");
  }
  std::printf("READY\n");
  std::fflush(stdout);
  // Parked for the debugger until the test closes our standard input.
  char c;
  while (read(0, &c, 1) > 0) {
  }
  for (int i = 0; i < 3; ++i) (void)!write(fds[1], "x", 1);
  t1.join();
  t2.join();
  t3.join();
}

// Repeated frames and blocks of frames (the same return addresses) kept once.
std::vector<std::string> Collapse(const std::vector<std::string>& v) {
  std::vector<std::string> out;
  for (const std::string& s : v)
    if (out.empty() || out.back() != s) out.push_back(s);
  // Repeated blocks (A B C A B C) once, as the tracer keeps them.
  for (bool changed = true; changed;) {
    changed = false;
    for (size_t len = 1; len * 2 <= out.size() && !changed; ++len)
      for (size_t i = 0; i + 2 * len <= out.size() && !changed; ++i)
        if (std::equal(out.begin() + long(i), out.begin() + long(i + len), out.begin() + long(i + len))) {
          out.erase(out.begin() + long(i + len), out.begin() + long(i + 2 * len));
          changed = true;
        }
  }
  return out;
}

TEST(StackTraceOther, ParkedThreadsAgreeWithGdbAndAddr2line) {
  QM_REQUIRE_TOOL("gdb");
  QM_REQUIRE_TOOL("addr2line");
  const std::string self = WideToUtf8(GetModulePath(0));
  int toChild[2], fromChild[2];
  ASSERT_EQ(pipe(toChild), 0);
  ASSERT_EQ(pipe(fromChild), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(toChild[0], 0);
    dup2(fromChild[1], 1);
    close(toChild[1]);
    close(fromChild[0]);
    execl(self.c_str(), self.c_str(), "--gtest_also_run_disabled_tests", "--gtest_filter=StackTraceChild.DISABLED_ParkedThreads",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  close(toChild[0]);
  close(fromChild[1]);
  std::string out;
  char buf[4096];
  while (out.find("READY\n") == std::string::npos) {
    ssize_t n = read(fromChild[0], buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, size_t(n));
  }
  qmtest::CommandResult gdb =
      qmtest::Run("gdb -batch -nx -p " + std::to_string(pid) + " -ex 'thread apply all bt' 2>/dev/null");
  close(toChild[1]);
  close(fromChild[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_NE(out.find("READY"), std::string::npos) << out;

  // gdb: per thread (LWP n) the frames' function names.
  std::map<int, std::vector<std::string>> theirs;  // "name@return address"
  {
    std::istringstream in(gdb.output);
    std::string l;
    int lwp = 0;
    while (std::getline(in, l)) {
      size_t at = l.find("(LWP ");
      if (l.rfind("Thread ", 0) == 0 && at != std::string::npos) lwp = std::atoi(l.c_str() + at + 5);
      size_t probe = l.find("QixProbe");
      if (lwp && l.rfind("#", 0) == 0 && probe != std::string::npos) {
        size_t end = l.find_first_of(" (", probe);
        size_t hex = l.find(" 0x");
        theirs[lwp].push_back(l.substr(probe, end - probe) + "@" +
                              (hex != std::string::npos && hex < probe ? l.substr(hex + 1, 18) : std::string()));
      }
    }
  }
  ASSERT_FALSE(theirs.empty()) << gdb.output;
  std::istringstream in(out);
  std::string l;
  int threads = 0, lines = 0;
  while (std::getline(in, l)) {
    if (l.rfind("thread ", 0) != 0) continue;
    std::istringstream w(l.substr(7));
    int tid;
    w >> tid;
    std::vector<std::string> ours;
    std::string item;
    std::vector<std::pair<std::string, int>> withLines;
    while (w >> item) {
      size_t a = item.find('@'), b = item.rfind('@');
      std::string name = item.substr(0, a);
      if (name.rfind("QixProbe", 0) == 0) ours.push_back(name);
      int line = std::atoi(item.c_str() + b + 1);
      if (line > 0) withLines.emplace_back(item.substr(a + 1, b - a - 1), line);
    }
    ++threads;
    // Recursion repeats return addresses; the tracer keeps each repeated block once.
    std::vector<std::string> expected;
    for (const std::string& f : Collapse(theirs[tid])) expected.push_back(f.substr(0, f.find('@')));
    EXPECT_EQ(ours, expected) << l << "\n" << gdb.output;
    EXPECT_GE(ours.size(), 2u) << l;
    for (const auto& [addr, line] : withLines) {
      qmtest::CommandResult r = qmtest::Run("addr2line -f -C -e " + qmtest::ShellQuote(self) + " 0x" + addr);
      size_t colon = r.output.rfind(':');
      ASSERT_NE(colon, std::string::npos) << r.output;
      EXPECT_EQ(std::atoi(r.output.c_str() + colon + 1), line) << addr << ": " << r.output;
      ++lines;
    }
  }
  EXPECT_EQ(threads, 3) << out;
  EXPECT_GE(lines, 6);
}

// ---- threads of this process: a copy of the stack against the parked thread --------------------------------

// The same thread traced from a copy of its stack and parked (its live stack read): the same text,
// also for a stack larger than the first copy's room.
TEST(StackTraceOther, CopiedStackTracesLikeTheParkedThread) {
  struct Case {
    const char* what;
    std::string (*park)();
    std::vector<std::string> innermost;  // the probe functions the trace begins with
    bool large;                          // more stack used than the first copy holds
  };
  const std::vector<Case> cases = {
      {"call chain", [] { return QixProbeChainA(1); },
       {"QixProbeLeaf", "QixProbeChainC", "QixProbeChainB", "QixProbeChainA"}, false},
      {"deep stack", [] { return QixProbeDeep(24); },
       {"QixProbeLeaf", "QixProbeChainC", "QixProbeChainB", "QixProbeChainA", "QixProbeDeep"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    gParkFd = fds[0];
    gProbeMode = 1;
    std::atomic<pid_t> tid{0};
    std::thread t([&] {
      tid = pid_t(syscall(SYS_gettid));
      c.park();
    });
    while (!ParkedInRead(tid.load())) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    gProbeMode = 0;

    TThreadStackCopy copy;
    ASSERT_EQ(CopyThreadStack(tid, copy), TStackCopyResult::Copied);
    EXPECT_EQ(copy.stackTop - copy.stackBottom > kStackCopyFirstBytes, c.large);
    TTraceOutput copied, parked;
    const std::string copiedText = TraceOtherThread(tid, TTraceParams{}, &copied);
    const std::string parkedText = TraceParkedThread(tid, TTraceParams{}, &parked);
    EXPECT_EQ(copiedText, parkedText);
    std::vector<std::string> names;
    for (const TStackItem& item : copied.stackTrace)
      if (item.FunctionName.rfind("QixProbe", 0) == 0 &&
          (names.empty() || names.back() != item.FunctionName))
        names.push_back(item.FunctionName);
    EXPECT_EQ(names, c.innermost) << copiedText;

    ASSERT_EQ(write(fds[1], "x", 1), 1);
    t.join();
    close(fds[0]);
    close(fds[1]);
  }
}

}  // namespace
