#pragma once
// Thread wrapping: pthread_create is redirected in every loaded module (and in modules dlopen'ed
// later), so that the start routine of every new thread runs inside a wrapper. The wrapper gives
// the thread an alternate signal stack and its eventfd (on which a faulting thread waits for the
// handling thread), records in the thread registry who created it (the creating thread, the first
// return address outside the C++ and C run-time libraries and, for a std::thread that runs a member
// function, the class of its object), and reports an exception that escapes the start routine
// through the thread-exception hook. Forced unwinding (pthread_exit, cancellation) passes through.
//
// Threads: InstallThreadHooks and RemoveThreadHooks at start-up and shut-down (under the import
// redirection's mutex); the wrapper runs on each new thread; the hook is called on the thread whose
// exception escaped, inside its catch block, so std::current_exception() is the exception.

#include <pthread.h>
#include <sys/types.h>

#include <cstdint>
#include <string>

#include "lib/crashreport/qixReport.h"

namespace qix {

// Reports an exception that escaped a wrapped thread. `source` is esTThreadExecute for a
// std::thread that runs a member function of an object (relatedObject: that object), else
// esThreadFrame (relatedObject nullptr). Called inside the wrapper's catch block; it may block
// until the report is handled. After it returns the thread ends with the exit value 0xFFFFFFFF
// (not PTHREAD_CANCELED).
using TThreadExceptionHook = void (*)(TExceptSource source, const void* relatedObject);
// The handling flow sets it at start-up; nullptr (the default) means: write nothing, end the thread.
void SetThreadExceptionHook(TThreadExceptionHook hook);
TThreadExceptionHook ThreadExceptionHook();

// Redirects pthread_create (and dlopen, to reach later modules) in every loaded module. True when
// the thread hooks are installed (also when they already were).
bool InstallThreadHooks();
void RemoveThreadHooks();
bool ThreadHooksInstalled();

// The replacement of pthread_create: wraps start/arg and calls what pthread_create was bound to.
int PthreadCreateReplacement(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg);

// The eventfd of the calling thread (made on the first call; async-signal-safe after that, and the
// wrapper makes it before the thread's own code runs). -1 when none could be made. Defined weak
// here: the handling flow's definition takes over where it is linked in.
int ThreadEventFd();

// The creator search of the replacement: the first return address of the calling stack, `skip`
// frames up, that lies outside the run-time libraries (C, C++, unwinder, sanitizer runtime) and
// outside the std:: templates instantiated in the caller; 0 when none is found.
uintptr_t FindCreatorAddress(int skip = 0);
// The class of the object whose member function a std::thread runs, from the thread's state object
// (the argument libstdc++ hands pthread_create), and that object; empty text when the state is
// not of that kind.
WideString StdThreadCreatorText(const void* threadState, const void** object = nullptr);

}  // namespace qix
