#include "lib/crashreport/qixLinkDisAsm.h"

#include "lib/crashreport/QEReport.h"
#include "lib/crashreport/qixDisAsm.h"

namespace qix {

void LinkDisAsm() { SetDisassemblerSlot(&DisassembleFunction); }

namespace {
// Initialization of the unit.
const bool gLinked = (LinkDisAsm(), true);
}  // namespace

}  // namespace qix
