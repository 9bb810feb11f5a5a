#pragma once
// The process's throw hook: every C++ exception raised with `throw` in a program that links this
// unit passes through it before the unwinder starts, and each registered observer sees the thrown
// object, its type and the address it was raised from. The hook then hands the exception to the
// next definition of the run-time entry (a sanitizer's interceptor or the C++ library), so throwing
// behaves exactly as without it.
//
// Observers run on the throwing thread, inside the throw, before any handler is searched. They may
// not let an exception escape (it would end the process); throwing and catching inside is fine, it
// passes through the hook again. Registration takes a mutex; the hook itself reads the observer
// list without a lock.

#include <exception>
#include <typeinfo>

namespace plat {

struct ThrowEvent {
  void* Object = nullptr;                    // the thrown object
  const std::type_info* Type = nullptr;      // its exact type
  const void* RaiseAddress = nullptr;        // return address of the throw (in the throwing function)
  const void* StackPosition = nullptr;       // the throwing function's stack at the throw
  const std::exception* StdException = nullptr;  // the object as std::exception when it is one
};

using ThrowObserver = void (*)(const ThrowEvent& Event, void* Context);

// Adds an observer (the same pair once); false when all 8 places are taken.
bool AddThrowObserver(ThrowObserver Observer, void* Context);
// Removes it; a throw already running may still call it once.
void RemoveThrowObserver(ThrowObserver Observer, void* Context);

}  // namespace plat
