#include "lib/crashreport/QEReport.h"

#include <cxxabi.h>

#include <atomic>
#include <cstdlib>
#include <typeinfo>

std::string ExceptionClassName(const std::exception& e) {
  int status = 0;
  char* d = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
  std::string name = (status == 0 && d) ? d : typeid(e).name();
  std::free(d);
  // Our own classes carry no namespace; show the library's ones without the "std::".
  if (name.rfind("std::", 0) == 0) name = name.substr(5);
  return name;
}

namespace qix {
namespace {
std::atomic<TDisassembleFunctionProc> gDisassembler{nullptr};
}  // namespace
void SetDisassemblerSlot(TDisassembleFunctionProc proc) { gDisassembler.store(proc); }
TDisassembleFunctionProc DisassemblerSlot() { return gDisassembler.load(); }
}  // namespace qix
