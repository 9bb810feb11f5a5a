#include "platform/ThrowHook.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdlib>

#include "platform/ObserverList.h"

namespace plat {
namespace {

constinit detail::ObserverList<ThrowObserver> gObservers;

// The std::exception inside a thrown object, found the way a handler `catch (std::exception&)`
// would match it; null when the type does not derive from it (publicly and unambiguously).
const std::exception* AsStdException(void* Object, const std::type_info* Type) {
  if (!Object || !Type) return nullptr;
  void* adjusted = Object;
  if (!typeid(std::exception).__do_catch(Type, &adjusted, 1)) return nullptr;
  return static_cast<const std::exception*>(adjusted);
}

using CxaThrow = void (*)(void*, std::type_info*, void (*)(void*));

CxaThrow NextCxaThrow() {
  static std::atomic<CxaThrow> next{nullptr};
  CxaThrow fn = next.load(std::memory_order_acquire);
  if (!fn) {
    fn = reinterpret_cast<CxaThrow>(dlsym(RTLD_NEXT, "__cxa_throw"));
    if (!fn) std::abort();  // no C++ run-time library behind us: nothing can be thrown
    next.store(fn, std::memory_order_release);
  }
  return fn;
}

}  // namespace

bool AddThrowObserver(ThrowObserver Observer, void* Context) {
  NextCxaThrow();  // resolved now, not inside the first throw
  return gObservers.Add(Observer, Context);
}

void RemoveThrowObserver(ThrowObserver Observer, void* Context) { gObservers.Remove(Observer, Context); }

}  // namespace plat

// The C++ run-time entry of every `throw`. Defined in the program, it comes before the C++ library's
// definition (and an AddressSanitizer interceptor) in symbol lookup; the next definition is found
// with RTLD_NEXT, so the chain behind us stays as it was.
extern "C" [[noreturn]] __attribute__((noinline, visibility("default"))) void __cxa_throw(
    void* thrown, std::type_info* tinfo, void (*dest)(void*)) {
  if (!plat::gObservers.Empty()) {
    plat::ThrowEvent e;
    e.Object = thrown;
    e.Type = tinfo;
    e.RaiseAddress = __builtin_return_address(0);
    e.StackPosition = __builtin_frame_address(0);
    e.StdException = plat::AsStdException(thrown, tinfo);
    plat::gObservers.ForEach([&e](plat::ThrowObserver fn, void* ctx) { fn(e, ctx); });
  }
  plat::NextCxaThrow()(thrown, tinfo, dest);
  __builtin_unreachable();
}
