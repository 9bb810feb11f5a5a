#pragma once
// The unwinder's lookup of the frame description that covers an address (libgcc). The run-time
// library has no header for it; the unwinder and the function analyser share this one declaration,
// so that the structure has one definition wherever both are compiled together.

struct dwarf_eh_bases {
  void* tbase;
  void* dbase;
  void* func;
};
extern "C" const void* _Unwind_Find_FDE(void* pc, struct dwarf_eh_bases* bases);
