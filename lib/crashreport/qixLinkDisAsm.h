#pragma once
// Links the function listing into bug reports: stores DisassembleFunction in the report builder's
// disassembler slot. A program that wants the "disassembling" section calls LinkDisAsm() once at
// start-up. Only the call fills it: the library's sources are compiled in batches, so whether this
// unit's object is in a program says nothing about whether the program asked for it (a start-up
// fill put the section into every report of every program that linked the stack tracer).

namespace qix {

void LinkDisAsm();

}  // namespace qix
