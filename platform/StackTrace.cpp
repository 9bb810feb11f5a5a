/*
 * Gathers return addresses in two ways: from the C library's unwinder, and by testing the words on
 * the stack one by one. The scan takes its limits from the bounds cached per thread, and asks the
 * loaded modules whether a word points into executable code before any code byte is read.
 */
#include "platform/StackTrace.h"

#include <execinfo.h>
#include <link.h>
#include <pthread.h>

#include <cstring>

namespace plat {
namespace {

thread_local StackBounds tBounds;
thread_local bool tBoundsKnown = false;

struct CodeQuery {
  uintptr_t from, to;
  bool found;
};

int FindCode(struct dl_phdr_info* info, size_t, void* data) {
  auto* q = static_cast<CodeQuery*>(data);
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD || !(ph.p_flags & PF_X)) continue;
    uintptr_t start = info->dlpi_addr + ph.p_vaddr;
    uintptr_t end = start + ph.p_memsz;
    // The range must fit whole into one segment. Returning non-zero ends the walk over the
    // modules, and zero lets it go on.
    if (q->from >= start && q->to <= end) {
      q->found = true;
      return 1;
    }
  }
  return 0;
}

int FirstModule(struct dl_phdr_info* info, size_t, void* data) {
  *static_cast<uintptr_t*>(data) = info->dlpi_addr;
  return 1;  // the first module is the program itself
}

// The code before a possible return address is a call: a direct near call (E8 rel32) ends at it,
// or an indirect one (FF /2, 2 to 7 bytes long with its ModRM, SIB and displacement).
bool FollowsCall(uintptr_t Address) {
  // Reads up to 7 bytes before Address, so the caller must first have checked that they are loaded
  // code. Example for the indirect form: in FF D0 the second byte gives (D0 >> 3) & 7 = 2, a call.
  const auto* p = reinterpret_cast<const uint8_t*>(Address);
  if (p[-5] == 0xE8) return true;
  for (int back = 2; back <= 7; ++back)
    if (p[-back] == 0xFF && ((p[-back + 1] >> 3) & 7) == 2) return true;
  return false;
}

}  // namespace

uintptr_t ProgramLoadAddress() {
  static const uintptr_t base = [] {
    uintptr_t b = 0;
    dl_iterate_phdr(FirstModule, &b);
    return b;
  }();
  return base;
}

StackBounds ThreadStackBounds() {
  if (tBoundsKnown) return tBounds;
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    void* addr = nullptr;
    size_t size = 0;
    if (pthread_attr_getstack(&attr, &addr, &size) == 0) {
      tBounds.Low = reinterpret_cast<uintptr_t>(addr);
      tBounds.High = tBounds.Low + size;
    }
    pthread_attr_destroy(&attr);
  }
  // Set after a failed query too, so a failure is cached as {0, 0} and not tried again on this
  // thread.
  tBoundsKnown = true;
  return tBounds;
}

void PrepareStackTrace() {
  void* frames[4];
  CaptureStackTrace(frames, 4);
  ThreadStackBounds();
  ProgramLoadAddress();
}

int CaptureStackTrace(void** Frames, int MaxFrames) {
  if (MaxFrames <= 0) return 0;
  return backtrace(Frames, MaxFrames);
}

bool IsLoadedCode(uintptr_t Address, size_t Len) {
  // A range that wraps past the top of the address space would end below its start and could pass
  // the segment test.
  if (Address + Len < Address) return false;
  CodeQuery q{Address, Address + Len, false};
  dl_iterate_phdr(FindCode, &q);
  return q.found;
}

// The words read are other frames' memory, which AddressSanitizer may have marked as red zones.
__attribute__((no_sanitize("address", "thread"))) int ScanStackForReturnAddresses(const void* Position,
                                                                                   void** Frames, int MaxFrames) {
  StackBounds b = ThreadStackBounds();
  uintptr_t p = reinterpret_cast<uintptr_t>(Position);
  if (!p) p = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  // Rounded up to the next multiple of 8, as the scan goes by aligned words: 0x1001 becomes
  // 0x1008.
  p = (p + 7) & ~uintptr_t(7);
  if (b.High == 0 || p < b.Low || p >= b.High) return 0;
  int n = 0;
  for (; p + 8 <= b.High && n < MaxFrames; p += 8) {
    uintptr_t word;
    std::memcpy(&word, reinterpret_cast<const void*>(p), sizeof word);
    // Words pointing back into the stack are dropped first, which spares them the walk over the
    // modules.
    if (word >= b.Low && word < b.High) continue;
    // The test for less than 8 keeps the subtraction from wrapping. The 8 bytes before the word
    // cover all that FollowsCall reads.
    if (word < 8 || !IsLoadedCode(word - 8, 12)) continue;
    if (FollowsCall(word)) Frames[n++] = reinterpret_cast<void*>(word);
  }
  return n;
}

}  // namespace plat
