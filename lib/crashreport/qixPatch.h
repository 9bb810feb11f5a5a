#pragma once
// Code patching: the reporter's hooks change code and function pointers of the running process.
// Every code patch is recorded with the bytes it replaced, so that shut-down can put them back;
// a patch that somebody else has overwritten since is left alone. Import redirection rewrites the
// GOT entries (JUMP_SLOT and GLOB_DAT relocations, lazy and RELRO alike) that bind a symbol in
// every loaded module, and keeps what they held as the routine to forward to, so that whatever
// was bound before (a sanitizer's interceptor, the C library) stays in the chain. Modules loaded
// later with dlopen get every active redirection as soon as dlopen returns.
//
// Any thread may call these, but the writes themselves are plain stores into code that other
// threads may be running: patch at start-up and shut-down. The patch list and the redirection list
// each have a mutex; neither is held while the other is taken. Inside either, one innermost lock
// lets one write at a time change page access. Nothing here raises: failures are false.

#include <cstddef>
#include <cstdint>
#include <string>

namespace qix {

// Writes `count` bytes at `address` (write access granted around the write) when they differ from
// what is there, and records the patch with its executable `buffer` (a stub, released by
// FreeCodePatches; may be nullptr) of `bufferSize` bytes. False when nothing was written.
bool AddCodePatch(void* address, const void* newBytes, size_t count, void* buffer = nullptr,
                  size_t bufferSize = 0);
// Puts back the old bytes of every patch whose new bytes are still in place.
void UndoCodePatches();
// UndoCodePatches, then releases the patches' buffers and empties the list.
void FreeCodePatches();
// The number of recorded patches (tests).
size_t CodePatchCount();

// A 5-byte relative jump (E9) at the routine's entry to `replacement`. A routine that begins with
// an indirect jump through a pointer (FF 25, a PLT entry) is patched where that pointer leads. When
// `replacement` lies beyond ±2 GB of the routine, the jump goes to a stub near it that jumps on.
// With `original`, the routine's first instructions are first copied (relocated) into a trampoline
// that ends with a jump behind them: *original then calls the routine as it was. Fails when the
// function analyser does not find the routine interceptable.
bool WriteJumpPatch(void* routine, const void* replacement, void** original = nullptr);
// A 5-byte relative call (E8) at `site`.
bool WriteCallPatch(void* site, const void* replacement);
// One 32-bit value at `site` (a call displacement, a memory operand).
bool WriteDwordPatch(void* site, uint32_t value);
// One pointer at `site`; `buffer` (may be nullptr) belongs to the patch.
bool WritePointerPatch(void* site, const void* pointer, void* buffer = nullptr, size_t bufferSize = 0);

// Executable memory of `size` bytes within ±2 GB of `near` (0: anywhere); nullptr when none.
void* AllocateExecutableNear(uintptr_t near, size_t size);
void FreeExecutable(void* buffer, size_t size);

// Redirects the symbol `functionName` to `replacement` in the GOT of every loaded module (the
// program, its shared objects, later dlopen'ed ones). `forward` receives what the entries held (the
// definition they were bound to; for a still unresolved lazy entry, the symbol's default
// definition). False when `forward` is already set (redirected before), the symbol has no
// definition, or no entry was found.
bool RedirectImport(const char* functionName, void* replacement, void*& forward);
// Puts `forward` back into every entry that still holds `replacement`, stops redirecting modules
// loaded later, and clears `forward`.
void RestoreImport(const char* functionName, void* replacement, void*& forward);
// The GOT entries of one module (its base address as dl_iterate_phdr gives it, 0: the program) that
// bind `functionName`, rewritten from `oldAddress` (nullptr: any value) to `newAddress`. Returns
// how many were written.
size_t PatchModuleImports(uintptr_t moduleBase, const char* functionName, void* oldAddress, void* newAddress);

}  // namespace qix
