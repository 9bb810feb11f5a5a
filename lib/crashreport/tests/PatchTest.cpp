// Code patches: jumps with and without trampolines (relocated entries), far replacements, import
// thunks, undo that respects a later party's patch; import redirection with its forward chain,
// modules dlopen'ed later and a refused second redirection.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cxxabi.h>

#include <atomic>
#include <cstring>
#include <stdexcept>

#include "lib/crashreport/qixDisAsm.h"
#include "lib/crashreport/qixPatch.h"
#include "testsupport/TestSupport.h"

extern "C" int QixPatchTarget(int x);

namespace qix {
namespace {

// The patched routine reads a global first, so its entry holds the 6 bytes a jump patch needs
// whatever the optimisation (at -O2 "x * 3 + 1" alone is one 4-byte lea and a ret).
volatile int gOne = 1;
extern "C" __attribute__((noipa)) int QixTripled(int x) { return x * 3 + gOne; }
extern "C" __attribute__((noipa)) int QixQuadrupled(int x) { return x * 4; }
extern "C" __attribute__((noipa)) int QixThirdParty(int) { return -1; }

using Fn = int (*)(int);
Fn gOriginal = nullptr;
__attribute__((noipa)) int Replacement(int x) { return gOriginal(x) + 100; }

int Call(Fn f, int x) {
  volatile Fn v = f;
  return v(x);
}

// Writes bytes into code the way another tool would (no record of ours).
void RawWrite(void* at, const void* bytes, size_t n) {
  uintptr_t page = uintptr_t(at) & ~uintptr_t(4095);
  uintptr_t end = (uintptr_t(at) + n + 4095) & ~uintptr_t(4095);
  ASSERT_EQ(mprotect(reinterpret_cast<void*>(page), end - page, PROT_READ | PROT_WRITE | PROT_EXEC), 0);
  std::memcpy(at, bytes, n);
  mprotect(reinterpret_cast<void*>(page), end - page, PROT_READ | PROT_EXEC);
}

void JumpBytes(uint8_t (&jump)[5], const void* from, const void* to) {
  jump[0] = 0xE9;
  int32_t rel = int32_t(intptr_t(to) - intptr_t(uintptr_t(from) + 5));
  std::memcpy(jump + 1, &rel, 4);
}

class PatchTest : public ::testing::Test {
 protected:
  void TearDown() override {
    FreeCodePatches();
    EXPECT_EQ(CodePatchCount(), 0u);
    EXPECT_EQ(Call(&QixTripled, 5), 16);
    EXPECT_EQ(Call(&QixQuadrupled, 3), 12);
  }
};

TEST_F(PatchTest, JumpWithTrampolineCallsTheOriginalAndUndoRestores) {
  size_t before = CodePatchCount();
  ASSERT_TRUE(WriteJumpPatch(reinterpret_cast<void*>(&QixTripled), reinterpret_cast<void*>(&Replacement),
                             reinterpret_cast<void**>(&gOriginal)));
  EXPECT_EQ(CodePatchCount(), before + 1);
  EXPECT_EQ(Call(&QixTripled, 5), 116);
  EXPECT_EQ(gOriginal(5), 16);
  UndoCodePatches();
  EXPECT_EQ(Call(&QixTripled, 5), 16);
  // A second undo finds nothing of ours in place and changes nothing.
  UndoCodePatches();
  EXPECT_EQ(Call(&QixTripled, 5), 16);
}

TEST_F(PatchTest, BytesEqualToThoseInPlaceAreNotRecorded) {
  uint8_t same[5];
  std::memcpy(same, reinterpret_cast<const void*>(&QixTripled), 5);
  size_t before = CodePatchCount();
  EXPECT_FALSE(AddCodePatch(reinterpret_cast<void*>(&QixTripled), same, 5));
  EXPECT_EQ(CodePatchCount(), before);
}

TEST_F(PatchTest, ReplacementBeyondTwoGigabytesIsReachedThroughAStub) {
  // mov eax, 42; ret — placed 8 GB away from the program's code.
  const uint8_t code[] = {0xB8, 0x2A, 0x00, 0x00, 0x00, 0xC3};
  uintptr_t hint = (uintptr_t(&QixQuadrupled) + (uintptr_t(8) << 30)) & ~uintptr_t(0xFFFF);
  void* far = mmap(reinterpret_cast<void*>(hint), 4096, PROT_READ | PROT_WRITE | PROT_EXEC,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  if (far == MAP_FAILED) far = mmap(nullptr, 4096, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(far, MAP_FAILED);
  std::memcpy(far, code, sizeof code);
  int64_t distance = int64_t(uintptr_t(far)) - int64_t(uintptr_t(&QixQuadrupled));
  ASSERT_GT(distance > 0 ? distance : -distance, int64_t(1) << 31) << "the test needs a far address";
  ASSERT_TRUE(WriteJumpPatch(reinterpret_cast<void*>(&QixQuadrupled), far));
  EXPECT_EQ(Call(&QixQuadrupled, 3), 42);
  FreeCodePatches();
  EXPECT_EQ(Call(&QixQuadrupled, 3), 12);
  munmap(far, 4096);
}

// Import thunks as linkers write them: jmp [rip + cell], and endbr64; bnd jmp [rip + cell].
TEST_F(PatchTest, PatchingAnImportThunkPatchesTheRoutineItLeadsTo) {
  const std::vector<std::vector<uint8_t>> prefixes = {{}, {0xF3, 0x0F, 0x1E, 0xFA, 0xF2}};
  for (const auto& prefix : prefixes) {
    SCOPED_TRACE(prefix.size());
    auto* page = static_cast<uint8_t*>(AllocateExecutableNear(uintptr_t(&QixTripled), 4096));
    ASSERT_NE(page, nullptr);
    std::vector<uint8_t> thunk = prefix;
    thunk.insert(thunk.end(), {0xFF, 0x25, 0, 0, 0, 0});
    uint8_t* cell = page + 64;
    int32_t disp = int32_t(cell - (page + thunk.size()));
    std::memcpy(thunk.data() + thunk.size() - 4, &disp, 4);
    std::memcpy(page, thunk.data(), thunk.size());
    void* target = reinterpret_cast<void*>(&QixTripled);
    std::memcpy(cell, &target, sizeof target);
    std::vector<uint8_t> before(page, page + thunk.size());
    ASSERT_TRUE(WriteJumpPatch(page, reinterpret_cast<void*>(&Replacement), reinterpret_cast<void**>(&gOriginal)));
    EXPECT_EQ(std::vector<uint8_t>(page, page + thunk.size()), before);
    EXPECT_EQ(Call(&QixTripled, 5), 116);
    EXPECT_EQ(Call(reinterpret_cast<Fn>(page), 5), 116);
    FreeCodePatches();
    EXPECT_EQ(Call(&QixTripled, 5), 16);
    FreeExecutable(page, 4096);
  }
}

TEST_F(PatchTest, UndoLeavesAPatchThatAnotherPartyWroteLater) {
  uint8_t original[5];
  std::memcpy(original, reinterpret_cast<const void*>(&QixTripled), 5);
  ASSERT_TRUE(WriteJumpPatch(reinterpret_cast<void*>(&QixTripled), reinterpret_cast<void*>(&Replacement),
                             reinterpret_cast<void**>(&gOriginal)));
  uint8_t theirs[5];
  JumpBytes(theirs, reinterpret_cast<void*>(&QixTripled), reinterpret_cast<void*>(&QixThirdParty));
  RawWrite(reinterpret_cast<void*>(&QixTripled), theirs, 5);
  UndoCodePatches();
  EXPECT_EQ(Call(&QixTripled, 5), -1);
  EXPECT_EQ(std::memcmp(reinterpret_cast<const void*>(&QixTripled), theirs, 5), 0);
  RawWrite(reinterpret_cast<void*>(&QixTripled), original, 5);
}

// Entries that the trampoline must relocate, as bytes: each returns the value given.
struct RelocCase {
  const char* name;
  std::vector<uint8_t> code;
  uintptr_t (*expected)(uintptr_t at);
  bool movable;
};

uintptr_t (*gOriginal0)() = nullptr;
int gReplacementCalls = 0;
__attribute__((noipa)) uintptr_t Replacement0() {
  ++gReplacementCalls;
  return gOriginal0();
}

TEST_F(PatchTest, TrampolineRelocatesTheEntryOrRefusesIt) {
  const RelocCase cases[] = {
      // lea rax, [rip + 0xff9]; ret: an address computed from where the code runs.
      {"rip-relative lea", {0x48, 0x8D, 0x05, 0xF9, 0x0F, 0x00, 0x00, 0xC3}, [](uintptr_t at) { return at + 0x1000; }, true},
      // xor eax, eax; jz +2; int3; int3; add eax, 7; ret: a short branch that must become long.
      {"short conditional jump", {0x31, 0xC0, 0x74, 0x02, 0xCC, 0xCC, 0x83, 0xC0, 0x07, 0xC3}, [](uintptr_t) { return uintptr_t(7); }, true},
      // xor eax, eax; jmp rel32 +1; int3; add eax, 5; ret: a relative jump moved, its target kept.
      {"relative jump", {0x31, 0xC0, 0xE9, 0x01, 0x00, 0x00, 0x00, 0xCC, 0x83, 0xC0, 0x05, 0xC3}, [](uintptr_t) { return uintptr_t(5); }, true},
      // xor ecx, ecx; jrcxz +1; int3; mov eax, 3; ret: no 32-bit form of jrcxz.
      {"jrcxz", {0x31, 0xC9, 0xE3, 0x01, 0xCC, 0xB8, 0x03, 0x00, 0x00, 0x00, 0xC3}, [](uintptr_t) { return uintptr_t(3); }, false},
  };
  for (const RelocCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto* page = static_cast<uint8_t*>(AllocateExecutableNear(0, 4096));
    ASSERT_NE(page, nullptr);
    std::memcpy(page, c.code.data(), c.code.size());
    auto fn = reinterpret_cast<uintptr_t (*)()>(page);
    ASSERT_EQ(fn(), c.expected(uintptr_t(page)));
    size_t before = CodePatchCount();
    gReplacementCalls = 0;
    bool patched = WriteJumpPatch(page, reinterpret_cast<void*>(&Replacement0), reinterpret_cast<void**>(&gOriginal0));
    EXPECT_EQ(patched, c.movable);
    if (patched) {
      EXPECT_EQ(fn(), c.expected(uintptr_t(page)));
      EXPECT_EQ(gReplacementCalls, 1);
      FreeCodePatches();
    } else {
      EXPECT_EQ(CodePatchCount(), before);
      EXPECT_EQ(std::memcmp(page, c.code.data(), c.code.size()), 0);
    }
    EXPECT_EQ(fn(), c.expected(uintptr_t(page)));
    FreeExecutable(page, 4096);
  }
}

// The C++ library's own routines, as the exception hooks patch them: the original still runs.
void (*gEndCatch)() = nullptr;
void (*gFreeException)(void*) = nullptr;
std::atomic<int> gEndCatches{0}, gFreedExceptions{0};
void CountingEndCatch() {
  ++gEndCatches;
  gEndCatch();
}
void CountingFreeException(void* object) {
  ++gFreedExceptions;
  gFreeException(object);
}

TEST_F(PatchTest, RuntimeRoutinesArePatchedWithTrampolines) {
  ASSERT_TRUE(WriteJumpPatch(reinterpret_cast<void*>(&__cxa_end_catch), reinterpret_cast<void*>(&CountingEndCatch),
                             reinterpret_cast<void**>(&gEndCatch)));
  ASSERT_TRUE(WriteJumpPatch(reinterpret_cast<void*>(&__cxa_free_exception),
                             reinterpret_cast<void*>(&CountingFreeException),
                             reinterpret_cast<void**>(&gFreeException)));
  std::string caught;
  try {
    throw std::runtime_error("caught here");
  } catch (const std::exception& e) {
    caught = e.what();
  }
  EXPECT_EQ(caught, "caught here");
  EXPECT_GE(gEndCatches.load(), 1);
  EXPECT_GE(gFreedExceptions.load(), 1);
  FreeCodePatches();
  int before = gEndCatches.load();
  try {
    throw 1;
  } catch (int) {
  }
  EXPECT_EQ(gEndCatches.load(), before);
}

// ---- Import redirection ---------------------------------------------------------------------------

void* gForward = nullptr;
int Redirected(int x) { return reinterpret_cast<int (*)(int)>(gForward)(x) + 1000; }
int Other(int x) { return x; }

// The routine's address as the program takes it: through its GOT (a GLOB_DAT entry).
__attribute__((noipa)) void* AddressOfTarget() { return reinterpret_cast<void*>(&QixPatchTarget); }

int CallTarget(int x) {
  volatile auto f = &QixPatchTarget;  // through the program's import
  (void)f;
  return QixPatchTarget(x);
}

TEST(ImportRedirection, ForwardsToWhatTheEntryHeldAndRefusesASecondRedirect) {
  ASSERT_EQ(CallTarget(5), 11);
  gForward = nullptr;
  ASSERT_TRUE(RedirectImport("QixPatchTarget", reinterpret_cast<void*>(&Redirected), gForward));
  EXPECT_EQ(gForward, dlsym(RTLD_DEFAULT, "QixPatchTarget"));
  EXPECT_EQ(CallTarget(5), 1011);
  EXPECT_EQ(AddressOfTarget(), reinterpret_cast<void*>(&Redirected));
  void* again = nullptr;
  EXPECT_FALSE(RedirectImport("QixPatchTarget", reinterpret_cast<void*>(&Other), again));
  EXPECT_EQ(again, nullptr);
  void* held = gForward;
  EXPECT_FALSE(RedirectImport("QixPatchTarget", reinterpret_cast<void*>(&Redirected), gForward));
  EXPECT_EQ(gForward, held);
  EXPECT_EQ(CallTarget(5), 1011);
  RestoreImport("QixPatchTarget", reinterpret_cast<void*>(&Redirected), gForward);
  EXPECT_EQ(gForward, nullptr);
  EXPECT_EQ(CallTarget(5), 11);
  EXPECT_EQ(AddressOfTarget(), dlsym(RTLD_DEFAULT, "QixPatchTarget"));
}

TEST(ImportRedirection, UnknownSymbolIsRefused) {
  void* forward = nullptr;
  EXPECT_FALSE(RedirectImport("QixNoSuchSymbolAnywhere", reinterpret_cast<void*>(&Other), forward));
  EXPECT_EQ(forward, nullptr);
}

TEST(ImportRedirection, ModuleLoadedLaterIsRedirectedThroughItsLazyEntries) {
  gForward = nullptr;
  ASSERT_TRUE(RedirectImport("QixPatchTarget", reinterpret_cast<void*>(&Redirected), gForward));
  void* lib = dlopen(qmtest::InBuild(QIX_DLOPENED_LIBRARY).c_str(), RTLD_LAZY | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  auto calls = reinterpret_cast<int (*)(int)>(dlsym(lib, "QixDlopenedCallsTarget"));
  ASSERT_NE(calls, nullptr);
  EXPECT_EQ(calls(5), 1011);
  RestoreImport("QixPatchTarget", reinterpret_cast<void*>(&Redirected), gForward);
  EXPECT_EQ(calls(5), 11);
  EXPECT_EQ(CallTarget(5), 11);
  dlclose(lib);
}

}  // namespace
}  // namespace qix
