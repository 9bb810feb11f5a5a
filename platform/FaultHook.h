#pragma once
// The process's fault hook: the processor faults SIGFPE, SIGSEGV, SIGBUS and SIGILL are caught (on
// an alternate stack where the thread has one), shown to each registered observer with the class
// and Windows exception code the platform maps them to, and then handed to the handler that was
// installed before, or to the default action, so the process ends exactly as it would have.
//
// The handlers are installed when the first observer is added. Observers run inside the signal
// handler on the faulting thread: they should do as little as they can and must not return into
// the faulting code by other means. A fault inside an observer skips the remaining observers and
// ends the process as the first fault would have. Registration takes a mutex; the handler reads
// the observer list without a lock.

#include <signal.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <typeinfo>

namespace plat {

// The classes that faults map to, named as the original run-time library named them. They are never
// thrown by the hook; they give faults an identity that exception filters can name.
class EExternal : public std::runtime_error {
 public:
  explicit EExternal(const std::string& Msg = std::string()) : std::runtime_error(Msg) {}
};
class EExternalException : public EExternal { using EExternal::EExternal; };
class EAccessViolation : public EExternal { using EExternal::EExternal; };
class EPrivilege : public EExternal { using EExternal::EExternal; };
class EStackOverflow : public EExternal { using EExternal::EExternal; };
class EIntError : public EExternal { using EExternal::EExternal; };
class EDivByZero : public EIntError { using EIntError::EIntError; };
class EIntOverflow : public EIntError { using EIntError::EIntError; };
class ERangeError : public EIntError { using EIntError::EIntError; };
class EMathError : public EExternal { using EExternal::EExternal; };
class EInvalidOp : public EMathError { using EMathError::EMathError; };
class EZeroDivide : public EMathError { using EMathError::EMathError; };
class EOverflow : public EMathError { using EMathError::EMathError; };
class EUnderflow : public EMathError { using EMathError::EMathError; };

// The exception code of a C++ exception (the original run-time library's language exceptions).
inline constexpr uint32_t kLanguageExceptionCode = 0x0EEDFADE;

struct FaultClass {
  const std::type_info* Type;  // one of the classes above
  const char* Name;            // its name ("EDivByZero")
  uint32_t ExceptionCode;      // 0xC0000094 ...
};
// The class of a signal and its si_code: integer division by zero EDivByZero 0xC0000094, integer
// overflow EIntOverflow 0xC0000095, the floating-point codes EZeroDivide, EOverflow, EUnderflow,
// EInvalidOp and ERangeError with their codes, SIGSEGV and SIGBUS EAccessViolation 0xC0000005, a
// privileged instruction EPrivilege 0xC0000096, any other SIGILL EExternalException 0xC000001D.
FaultClass MapFault(int Signal, int Code);

struct FaultEvent {
  int Signal = 0;
  const siginfo_t* Info = nullptr;
  const ucontext_t* Context = nullptr;
  FaultClass Class{};
  const void* Address = nullptr;        // the faulting instruction
  const void* DataAddress = nullptr;    // the address the instruction touched (si_addr)
  const void* StackPosition = nullptr;  // the stack pointer at the fault
};

using FaultObserver = void (*)(const FaultEvent& Event, void* Context);

// Adds an observer (the same pair once) and, with the first one, installs the handlers and an
// alternate stack for the calling thread. False when all 8 places are taken.
bool AddFaultObserver(FaultObserver Observer, void* Context);
void RemoveFaultObserver(FaultObserver Observer, void* Context);

// Gives the calling thread an alternate signal stack of 256 KiB (unless it has one at least that
// large), so that a fault from a stack overflow can still be shown. Threads without one handle
// faults on their own stack.
void InstallFaultAltStack();

}  // namespace plat
