#pragma once
// The reporter's x86 decoder and disassembler, and the guarded reads that every reader of code and
// stacks goes through.
//
// Decoder: table-driven, one instruction at a time, in two modes: IA-32 (the 32-bit opcode maps
// with x87, MMX, SSE to SSE3 and 3DNow!) and x86-64 (REX, RIP-relative operands, 64-bit operand
// sizes, the 0F 38 and 0F 3A maps, VEX and EVEX to their length), the mode of the program's own
// code. It reports length, opcode, ModRM details and branch targets, and can follow registers
// loaded with constants (a register state owned by the caller) into calls through them.
// Function analyser: the code areas of a function from its entry, its far calls and unresolved
// branches. Instruction text and function listing: the "disassembling" section of bug reports.
// None of these keeps state between calls; any thread may call them. The two hook slots are
// written once at start-up.
//
// Reads of memory that may not be there: stack slots, code of other modules, cells that hold
// branch targets. A read never faults: the bytes are copied with process_vm_readv on the own
// process, which answers EFAULT for unmapped or inaccessible pages instead of raising SIGSEGV. A
// caller that reads often takes a snapshot of the address space once (from /proc/self/maps) and
// lets every read be tested against it by binary search first.
//
// The snapshot belongs to its caller; the routines keep no state and take no lock, so any thread,
// including a signal handler's report thread, may call them.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qix {

// One area of the address space: [areaBegin, areaEnd), flags 0 not readable, 1 executable only,
// 2 readable.
struct TTryRead {
  uintptr_t areaBegin = 0;
  uintptr_t areaEnd = 0;
  uint8_t flags = 0;
};
// Ordered by address, without gaps, neighbours of the same kind merged; covers the whole address
// space (unmapped stretches are entries of kind 0).
using TDATryRead = std::vector<TTryRead>;

// The areas of the process now; empty when /proc/self/maps cannot be read.
TDATryRead TakeReadSnapshot();
// The kind of the one entry that holds all of [address, address + length); 0 when none does.
uint8_t SnapshotReadKind(const TDATryRead& snapshot, uintptr_t address, size_t length);
// Copies `count` bytes when they can be read (with a snapshot: when one readable entry of it
// holds them all). On failure the destination is left unchanged.
bool GuardedRead(const void* source, void* destination, size_t count, const TDATryRead* snapshot = nullptr);

// While an object of this class lives, the guarded reads of its thread keep every page they read
// (up to a bound) and answer later reads within it from the copy: one system call per page, not per
// instruction, for a trace or report whose code and stacks hold still meanwhile. Scopes nest; the
// outermost one owns the pages.
class TGuardedReadCache {
 public:
  TGuardedReadCache();
  ~TGuardedReadCache();
  TGuardedReadCache(const TGuardedReadCache&) = delete;
  TGuardedReadCache& operator=(const TGuardedReadCache&) = delete;
  struct Pages;

 private:
  Pages* owned_ = nullptr;
};
// While an object of this class lives, the guarded reads of its thread that fall inside
// [base, base + size) are answered from `copy` (the bytes that stood there when the copy was
// taken): a stack copied from a thread that has run on since is read as it was. A read that is only
// partly inside fails, since half of it would come from the changed original. Scopes nest; the
// innermost one counts.
class TGuardedReadOverlay {
 public:
  TGuardedReadOverlay(uintptr_t base, const void* copy, size_t size);
  ~TGuardedReadOverlay();
  TGuardedReadOverlay(const TGuardedReadOverlay&) = delete;
  TGuardedReadOverlay& operator=(const TGuardedReadOverlay&) = delete;
  // The calling thread's overlay holds all of [address, address + length).
  static bool Holds(uintptr_t address, size_t length);

 private:
  friend bool GuardedRead(const void* source, void* destination, size_t count, const TDATryRead* snapshot);
  uintptr_t base_;
  const char* copy_;
  size_t size_;
  const TGuardedReadOverlay* outer_;
};
// A zero-terminated text of at most `max` bytes at address p, read with a guard in pieces (near
// an unreadable page byte by byte, since a text may end just before one); what could be read.
std::string GuardedCString(uintptr_t p, size_t max);
// Linux thread ids are not obfuscated: 0, and not the first layout.
uint32_t ThreadIdObfuscator();
bool ThreadIdObfuscatorIs95();

// ---- Decoder --------------------------------------------------------------------------------

// IA-32: the 32-bit opcode maps; x86-64: the mode of this program's code.
enum TDisAsmMode : uint8_t { dmIA32, dmX64 };
inline constexpr TDisAsmMode dmNative = dmX64;

// The longest instruction the processor accepts; a longer one (too many prefixes) is invalid.
inline constexpr int MaxInstructionLength = 15;

struct TDecodedInstruction {
  bool Decoded = false;
  uint16_t OpcodeValue = 0;      // the byte, or 0x0F00 + the second byte (0F 38 xx, 0F 3A xx: 0x0F38, 0x0F3A)
  uint8_t ModRmByte = 0;
  uint32_t DispValue = 0;        // zero-extended from 1 or 2 bytes
  uintptr_t DispAddr = 0;        // address after ModRM and LXB (SIB)
  bool IsCall = false;
  bool IsJump = false;
  bool RelativeTarget = false;
  uintptr_t TargetAddr = 0;
  uintptr_t TargetFieldAddr = 0;
  uintptr_t TargetCellAddr = 0;
  int32_t TargetFieldSize = 0;
  bool Retargetable = false;
  uintptr_t StartAddr = 0;
  uintptr_t NextAddr = 0;
};

// One general register: unknown (field 0), or the address of a field in memory holding its value
// (size 4 or 8 bytes, as a rule the immediate that loaded it), or, in x86-64 mode, a value
// computed by a RIP-relative lea (size 0, field = address of the lea's displacement).
struct TRegisterEntry {
  uintptr_t field = 0;
  uintptr_t value = 0;
  int8_t size = 0;  // 4, 8, or -4 for a 4-byte field sign-extended to 64 bits
  bool Known() const { return field != 0; }
  bool operator==(const TRegisterEntry&) const = default;
};
// Register state, in the order eax, ecx, edx, ebx, esp, ebp, esi, edi (r8 to r15 in x86-64 mode).
struct TRegisterState {
  std::array<TRegisterEntry, 16> r{};
  void Clear() { r = {}; }
  bool operator==(const TRegisterState&) const = default;
};

// What one decode saw besides the record: the instruction text reads it.
struct TInstructionDetail {
  TDisAsmMode mode = dmIA32;
  uint8_t segment = 0;           // 0 none, 1 es, 2 cs, 3 ss, 4 ds, 5 fs, 6 gs
  bool opSizePrefix = false, addrSizePrefix = false, lock = false, repne = false, rep = false;
  uint8_t rex = 0;               // the REX byte (x86-64), 0 without
  uint8_t opSize = 4;            // 2, 4 or 8
  uint16_t flags = 0;
  uint8_t mnemonic = 0;          // pattern number, 0 none
  uint8_t map = 0;               // 0 one-byte, 1 0F, 2 0F 38, 3 0F 3A
  bool vex = false;              // a VEX or EVEX instruction (no text beyond its name)
  uint8_t opcode = 0;            // the last opcode byte
  bool hasModRm = false, memForm = false;
  uint8_t modRm = 0;
  int8_t regField = 0;           // with REX.R
  int8_t rmReg = -1;             // rm register or memory base (with REX.B), -1 none
  int8_t indexReg = -1;
  uint8_t scale = 0;             // 0 without index
  bool ripRelative = false;
  uint8_t dispSize = 0;
  int64_t disp = 0;
  uint32_t dispUnsigned = 0;
  uintptr_t dispAddr = 0;
  uint8_t immSize = 0;
  int64_t imm = 0;
  uint64_t immRaw = 0;           // the immediate's bytes, also of sizes 3 and 6
  uintptr_t immAddr = 0;
  uint8_t suffix = 0;            // 3DNow! suffix byte
  uint8_t opcode3 = 0;           // the third opcode byte of the 0F 38 and 0F 3A maps
  uint8_t vexV = 0;              // VEX/EVEX vvvv register
  std::string_view name;         // a name outside the patterns (x86-64 additions), empty else
};

// Decodes the instruction at `code`. The register state (optional) is updated for its effect;
// useRegisterTargets lets a register-held value serve as a branch target; the snapshot (optional)
// guards the one read outside the instruction (a target cell). Never faults.
void DecodeInstruction(const void* code, TRegisterState* registerState, bool useRegisterTargets,
                       TDecodedInstruction& instruction, const TDATryRead* readSnapshot,
                       TDisAsmMode mode = dmNative, TInstructionDetail* detail = nullptr);
void DecodeInstruction(const void* code, TDecodedInstruction& instruction, TDisAsmMode mode = dmNative);
void DecodeInstruction(const void* code, const TDATryRead* readSnapshot, TDecodedInstruction& instruction,
                       TDisAsmMode mode = dmNative);
// Decodes from bytes the caller holds (a file, a copy), as if they lay at `address`; no memory
// outside the bytes is read, so indirect targets stay unknown. For tests and benchmarks.
void DecodeBuffer(const uint8_t* bytes, size_t length, uintptr_t address, TDecodedInstruction& instruction,
                  TDisAsmMode mode = dmNative, TInstructionDetail* detail = nullptr);

// ---- Function analyser --------------------------------------------------------------------------

struct TCodeArea {
  uintptr_t AreaBegin = 0;
  uintptr_t AreaEnd = 0;       // last byte; 0 while waiting to be walked
  bool CaseBlock = false;
  bool OnExceptBlock = false;
  uintptr_t CalledFrom = 0;
  TRegisterState Registers;
};
struct TFarCall {
  bool Call = false;
  uintptr_t CodeAddr1 = 0, CodeAddr2 = 0, Target = 0;
  bool RelTarget = false;
  uintptr_t PTarget = 0, PPTarget = 0;
};
struct TUnknownTarget {
  bool Call = false;
  uintptr_t CodeAddr1 = 0, CodeAddr2 = 0;
};
struct TFunctionCopyInfo {
  bool IsValid = false;
  int BufferLen = 0;
  uintptr_t LastErrorAddr = 0;
  uint32_t LastErrorNo = 0;
  std::string LastErrorStr;
};
struct TFunctionInfo {
  bool IsValid = false;
  uintptr_t EntryPoint = 0;
  uintptr_t CodeBegin = 0;
  int CodeLen = 0;
  uintptr_t LastErrorAddr = 0;
  uint32_t LastErrorNo = 0;
  std::string LastErrorStr;
  std::vector<TCodeArea> CodeAreas;
  std::vector<TFarCall> FarCalls;
  std::vector<TUnknownTarget> UnknownTargets;
  bool Interceptable = false;
  TFunctionCopyInfo Copy;
};

// The runtime routines that shape functions: "@HandleAnyException", "@HandleOnException",
// "@HandleAutoException", "@HandleFinally", "@Halt0". This runtime has none of them; its stand-ins
// are the routines that never return (they end an area as "@Halt0" does) and the unwind data of
// the function (its landing pads start areas as the handler tables do).
struct TRuntimeRoutines {
  uintptr_t handleAnyException = 0, handleOnException = 0, handleAutoException = 0, handleFinally = 0,
            halt0 = 0;
};

// The routines that stand for nil arguments of ParseFunction; all nil unless the program sets
// them once at start-up (this runtime has no routines of those names).
void SetRuntimeRoutines(const TRuntimeRoutines& routines);
TRuntimeRoutines RuntimeRoutines();

void ParseFunction(const void* entry, const TDATryRead* readSnapshot, uintptr_t handleAnyException,
                   uintptr_t handleOnException, uintptr_t handleAutoException, uintptr_t handleFinally,
                   uintptr_t halt0, TFunctionInfo& info, TDisAsmMode mode = dmNative);
void ParseFunction(const void* entry, TFunctionInfo& info, TDisAsmMode mode = dmNative);

// ---- Instruction text and listing -----------------------------------------------------------------

// The name of the function that starts exactly at an address; filled by the debug information.
using TAddressFunctionName = std::string (*)(uintptr_t address);
// The source line of an address and the address range [rangeBegin, rangeEnd] it covers; false
// (line 0) when unknown.
using TFunctionStartLine = bool (*)(uintptr_t address, int& line, uintptr_t& rangeBegin, uintptr_t& rangeEnd);
void SetDisAsmHooks(TAddressFunctionName functionName, TFunctionStartLine startLine);
TAddressFunctionName AddressFunctionNameHook();
TFunctionStartLine FunctionStartLineHook();

// The mnemonic of a decoded instruction (the expanded pattern).
std::string InstructionMnemonic(const TInstructionDetail& detail);
// Decodes the instruction at `code` and gives its line ("address   mnemonic operands  ; comment").
void FormatInstruction(const void* code, std::string& text, TRegisterState* registerState,
                       TDecodedInstruction& instruction, bool useRegisterTargets, TDisAsmMode mode = dmNative);
// The export name of the address in the module (demangled with its unit), else the function-name
// hook's answer, else empty.
std::string ProcNameOfAddress(uintptr_t module, uintptr_t address);

// The listing of the function at `code`, crash instruction marked ">", windowed to `limit` lines
// around it (0 or less: whole). Empty when the analysis is invalid.
void DisassembleFunction(const void* code, std::string& text, const void* crashAddress, int limit,
                         bool formatted, TFunctionInfo& info, TDisAsmMode mode = dmNative);

}  // namespace qix
