#pragma once
// Links the function listing into bug reports: stores DisassembleFunction in the report builder's
// disassembler slot. A program that wants the "disassembling" section calls LinkDisAsm() once at
// start-up (an object file of a static library is linked only when something refers to it; this
// unit's initialization then fills the slot as well).

namespace qix {

void LinkDisAsm();

}  // namespace qix
