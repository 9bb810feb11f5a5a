#pragma once
// The stack tracer: turns the raw stack of one thread of this process into its call stack. Every
// 8-byte stack slot is a possible return address; a value is kept when it follows a call
// instruction inside loaded code, and checked against the function that must hold that call (the
// function analyser). The survivors are linked into caller/callee chains, repeats from recursion are
// removed, the best-rated chain is chosen between sure anchors (the exception address, the slots of
// the frame-pointer chain), and the text stage names every line from the debug information:
// address (16 hexadecimal digits), offset into the function, module, unit, lines, function.
//
// Any thread may trace, several at once: the module and function caches are process-wide, grow
// only, and sit behind one mutex that is held only while an entry is looked up or added; entries
// are shared pointers and never change after they are added except for their approved and rejected
// marks (atomics). A trace keeps its own items. Reads of stacks and code go through the guarded
// reads, so a trace never faults.
//
// Other threads: the capture signal stops a thread of this process inside a real-time signal
// handler, which copies its registers and the used part of its stack into room set aside before
// the stop and lets it go; the tracer walks the copy. Where no copy can be made, TThreadCapture
// keeps the thread parked there until the capture object is released, so its stack holds still
// while it is traced.

#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/crashreport/qixDisAsm.h"

namespace qix {

// One line of a trace in structured form.
struct TStackItem {
  uintptr_t Addr = 0;
  uint64_t relAddr = 0;
  std::string ModuleName, UnitName;
  int32_t Line = 0, relLine = 0;
  std::string FunctionName;
};
using TStackTrace = std::vector<TStackItem>;

struct TTraceParams {
  bool hideUglyItems = false, showRelativeAddrs = false, showRelativeLines = false;
  uintptr_t exceptAddr = 0;
  bool exceptThread = false;
  bool extException = false;  // exceptAddr is the faulting instruction itself
  // The range to scan; 0 means the calling thread's stack pointer and the top of its stack.
  uintptr_t stackBottom = 0, stackTop = 0;
  uintptr_t creatorAddr = 0;  // where the thread was created: the outermost item
  uintptr_t ebp = 0;          // frame pointer: start of the frame chain (0: none)
  // The instruction a stopped thread was at, when stackBottom and ebp are that thread's stack and
  // frame pointers (0: no such register set): the unwind tables then describe its frames through
  // code without frame pointers.
  uintptr_t rip = 0;
  bool bcbTermination = false;
  std::string preparedStack;  // a snapshot of PrepareStackSnapshot to trace instead of the range
  bool noExceptItem = false;
  std::function<void(int)> progress;  // positions 0..1000
  const std::atomic<bool>* abortFlag = nullptr;
  std::vector<std::string>* minDebugInfoList = nullptr;
};

struct TTraceOutput {
  TStackTrace stackTrace;
  uintptr_t firstCodeAddr = 0, exceptFuncAddr = 0, exceptFuncCode = 0;
  uint32_t crcFirst = 0, crcAll = 0;  // call-stack checksums
  bool anyLineNumber = false;
};

// The stack text of one thread: lines separated by CR LF, no trailing line break.
std::string TraceThreadStack(const TTraceParams& params, TTraceOutput* output = nullptr);

// One item for the text stage, outermost first (index 0; the creator item when creatorAddr is set).
struct TStackTextLine {
  uintptr_t Addr = 0;
  std::string ModuleName, UnitName;
  int32_t Line = 0;  // or the offset from the function's first line when PublicLine > 0
  std::string PublicName;
  uintptr_t PublicAddr = 0;
  int32_t PublicLine = 0;  // 0, or the absolute line when relative lines are shown
  bool TopItem = false;
  bool Invalid = false;
};
// The text of the kept items in aligned columns, with the structured lines and checksums in
// `output`; the last stage of TraceThreadStack. An abort flag set on the way ends it with what was
// written (still beginning with its line break).
std::string ComposeStackText(const std::vector<TStackTextLine>& items, const TTraceParams& params,
                             TTraceOutput* output);

// The calling thread's stack between stackBottom and stackTop (0: stack pointer, top of stack) as a
// snapshot: 4 bytes item count n, then n items of 9 bytes (frame-slot flag, 8-byte value). Empty when
// the range cannot be read.
std::string PrepareStackSnapshot(uintptr_t ebp, uintptr_t stackTop, uintptr_t stackBottom);

// The bytes before v end in a call: E8 rel32, or FF /2 or FF /3 of 2 to 7 bytes (a REX byte may
// precede them); in IA-32 mode also 9A (far call). Never for v <= 7 or unreadable bytes.
bool FollowsCallInstruction(uintptr_t v, const TDATryRead* snapshot = nullptr, TDisAsmMode mode = dmNative);

// One line for one code address: "<16 hex digits> [+offset ]module unit [line ][+rel ]function", or
// the digits followed by " +0" (with relAddr) and " ???" without debug information.
std::string FormatStackAddress(uintptr_t address, bool relAddr, bool relLine);
// ">> internal error in " + where.
std::string StackTraceErrorText(std::string_view where, bool relAddr, bool relLine);

// The names that stand for the original runtime's routines in the text stage's cuts.
inline constexpr std::string_view kThrowCutNames[] = {"__cxa_throw", "__cxa_rethrow"};
inline constexpr std::string_view kDispatcherCutName = "__restore_rt";
// The reporter's own throw observer (its crash capture names its observer so).
inline constexpr std::string_view kSnapshotCutName = "qixThrowObserver";

// The stack of a thread: [bottom, top) of the mapping that holds sp.
bool StackRangeOf(uintptr_t sp, uintptr_t& bottom, uintptr_t& top);
// The calling thread's stack from pthread_getattr_np.
bool CallingThreadStack(uintptr_t& bottom, uintptr_t& top);

struct TThreadContext {
  uintptr_t rip = 0, rsp = 0, rbp = 0;
  // The signal stack the thread was stopped on (a thread inside a fault handler), else 0, 0: its
  // stack is then [rsp, signalStackTop), not the mapping around rsp.
  uintptr_t signalStackBottom = 0, signalStackTop = 0;
};
// The stack range of a captured thread: its signal stack when it was stopped on one, else the
// mapping around its stack pointer (StackRangeOf).
bool CapturedStackRange(const TThreadContext& context, uintptr_t& bottom, uintptr_t& top);
// Parks another thread of this process in a signal handler and reads its registers; the thread
// continues when the object is destroyed. Valid() false when the thread did not answer in time.
class TThreadCapture {
 public:
  explicit TThreadCapture(pid_t threadId, int timeoutMs = 2000);
  ~TThreadCapture();
  TThreadCapture(const TThreadCapture&) = delete;
  TThreadCapture& operator=(const TThreadCapture&) = delete;
  bool Valid() const { return valid_; }
  const TThreadContext& Context() const { return context_; }
  struct Slot;  // shared with the signal handler

 private:
  Slot* slot_ = nullptr;
  bool valid_ = false;
  TThreadContext context_;
};

// The registers of another thread of this process and the used part of its stack: the bytes that
// stood in [stackBottom, stackTop) of that thread's stack. The capture handler copies them into
// room set aside before the stop and lets the thread go at once, so that the work on the copy may
// need any lock the thread held when it was stopped (the allocator's, say).
struct TThreadStackCopy {
  TThreadContext context;
  uintptr_t stackBottom = 0, stackTop = 0;
  std::unique_ptr<char[]> bytes;  // stackTop - stackBottom of them
};
enum class TStackCopyResult {
  Copied,
  NoAnswer,   // the thread did not answer in time (or is gone)
  NotCopied,  // it answered, but its stack was not found or is larger than the copy may be
};
// The room set aside for the first try; a larger stack is tried again with room for all of it up
// to the bound.
inline constexpr size_t kStackCopyFirstBytes = size_t(256) << 10;
inline constexpr size_t kStackCopyMaxBytes = size_t(64) << 20;
TStackCopyResult CopyThreadStack(pid_t threadId, TThreadStackCopy& copy, int timeoutMs = 2000);
// Whether the stacks of other threads can be copied now: the main thread's is copied as a probe.
bool StackCopiesWork();

// The real-time signal through which TThreadCapture stops a thread.
int CaptureSignalNumber();
// A capture signal whose value is PauseSignalTag() asks the thread to pause: the handler hands it
// to the pause hook (installing the handler when needed) instead of parking for a trace.
using TCaptureSignalHook = void (*)(const siginfo_t* info, void* ucontext);
const void* PauseSignalTag();
void SetPauseSignalHook(TCaptureSignalHook hook);
// While a thread waits inside the pause hook, its ucontext: a trace of it starts there.
void SetPausedContext(const void* ucontext);

// The trace of another thread of this process, or of the calling thread for 0. The tracer walks a
// copy of the thread's stack (CopyThreadStack) while the thread runs on; where no copy can be made,
// the thread is parked while its stack is traced (TraceParkedThread).
std::string TraceOtherThread(pid_t threadId, TTraceParams params, TTraceOutput* output = nullptr);
// The trace of another thread parked in its signal handler while the tracer reads its live stack. A
// thread parked while it holds a lock that the tracer needs holds the trace until the park times out.
std::string TraceParkedThread(pid_t threadId, TTraceParams params, TTraceOutput* output = nullptr);

// Empties the module and function caches (tests).
void ClearTraceCaches();

}  // namespace qix
