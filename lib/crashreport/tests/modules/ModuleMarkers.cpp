// A function of the test library, so that the test program needs it and the tests can find the
// library by an address inside it.
#include "lib/crashreport/tests/modules/ModuleMarkers.h"

extern "C" int QIX_MODULE_MARKER() { return 1; }
