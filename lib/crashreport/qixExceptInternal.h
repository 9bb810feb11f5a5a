#pragma once
// What the interception, the handling flow, the freeze watch and the start-up share among
// themselves; not for the program.

#include <signal.h>

#include <exception>
#include <string>
#include <typeinfo>
#include <vector>

#include "lib/crashreport/qixExceptCapture.h"

namespace plat {
struct ThrowEvent;
}

namespace qix {

// The calling thread's eventfd for waiting on its requests (made on first use; closed when the
// thread ends).
int ThreadEventFd();
// The write end of the handling thread's pipe (-1: none, requests go nowhere).
void SetRequestPipe(int writeEnd);
// Called by a requester once its eventfd said "done": the handling thread's work is visible.
void RequestDone();
// The main thread's wait for its request: its queues are served meanwhile.
void WaitOnMainThread(int eventFd);

void AllocateEmergencyReserve();
void ReleaseEmergencyReserve();
// Slots that hold a region now (tests).
int EmergencyReserveCount();

// The thrown object of an exception_ptr (its std::exception when it is one) and its type.
const void* ExceptionObjectOf(const std::exception_ptr& e, const std::type_info** type);
// Objects that ProcessException reported, so that a hidden-exception check skips them once.
void MarkReported(const void* object);
bool TakeReported(const void* object);

// The throw observer, the fault and abort handlers, the terminate handler and the main-thread
// call hook.
bool InstallExceptionHooks();
void RemoveExceptionHooks();
// Jump patches on __cxa_end_catch (the hidden-exception check) and __cxa_free_exception (the
// release of a thrown object's record); the patches themselves go with FreeCodePatches.
bool PatchRuntimeRoutines();
void UnpatchRuntimeRoutines();

// From the handler lists: exception handlers run on the main thread now; a hidden-exception
// handler is registered.
bool HandlersFiringOnMainThread();
bool HiddenHandlersRegistered();
// From the thread exception memory: the calling thread remembers this object as its exception.
bool ThreadRemembers(const void* object);

// The freeze watch runs and is paused now (tests).
bool FreezeWatchPaused();

// Restarts and closes: the exception times are shifted in for every exception that is not hidden.
void PushExceptionTime(uint64_t utcSeconds);

// The arguments the program was started with, from /proc/self/cmdline.
std::vector<std::string> ProgramArguments();

}  // namespace qix
