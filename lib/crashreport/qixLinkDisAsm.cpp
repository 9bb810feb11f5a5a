/*
 * Puts DisassembleFunction into the report builder's slot when LinkDisAsm is called.
 */
#include "lib/crashreport/qixLinkDisAsm.h"

#include "lib/crashreport/QEReport.h"
#include "lib/crashreport/qixDisAsm.h"

namespace qix {

void LinkDisAsm() { SetDisassemblerSlot(&DisassembleFunction); }

}  // namespace qix
