#pragma once
// Pieces of the instruction text that the listing shares (internal to the disassembler's units).

#include <string>
#include <vector>

#include "lib/crashreport/qixDisAsm.h"

namespace qix {

// "$" and lower-case hexadecimal digits above 9, plain decimal otherwise.
std::string DisAsmNumber(uint64_t value);
// The address at the start of a line: 8 hexadecimal digits (16 in x86-64 mode).
std::string DisAsmAddress(uintptr_t address, TDisAsmMode mode);
// A general register by number (0-15) and size in bytes; `rex` names spl to dil for 4-7.
std::string RegisterName(int n, int size, bool rex);
std::vector<std::string> InstructionOperands(const TInstructionDetail& detail, const TDecodedInstruction& instruction);
// The comments: padded to their column, appended; false when none applies.
bool AppendFunctionComment(std::string& line, uintptr_t address, TDisAsmMode mode);
bool AppendStringComment(std::string& line, uintptr_t address, bool follow, TDisAsmMode mode);
// FormatInstruction that also hands out the detail view.
void FormatInstructionEx(const void* code, std::string& text, TRegisterState* registerState,
                         TDecodedInstruction& instruction, bool useRegisterTargets, TDisAsmMode mode,
                         TInstructionDetail* detail);

}  // namespace qix
