#pragma once
// Pausing the program's other threads while an exception is handled. The listed threads (those the
// thread registry says were created by code of a module that carries the reporter) are stopped by
// the capture signal: each waits inside its signal handler until the pause ends, and a stack trace
// taken meanwhile starts from the registers it was stopped with. The main thread is held at its
// message fetch: a handler message posted to its handler window makes it wait in PauseIfRequested.
//
// Threads: PauseOtherThreads runs on the handling thread; the pause counter, the list of paused
// threads and both events change together under one lock, so that overlapping pauses nest and a
// resume never lets threads run while another pause is still on. Waiting threads use a futex word
// only (async-signal-safe); a paused thread records itself in a fixed slot reserved by atomic
// exchange.

#include <sys/types.h>

#include <cstdint>
#include <vector>

namespace qix {

// Pauses (pause true) or resumes the other threads that IsReporterThread names, sparing the calling
// thread, the main thread (held through its handler window instead) and spareThreadId. Pauses
// nest: the threads run again at the matching last resume. Returns the threads that were asked to
// pause (empty on resume).
std::vector<pid_t> PauseOtherThreads(bool pause, pid_t spareThreadId);
// The calling thread is never paused from now on (spare), or again like the others. The reporter's
// own workers that a paused program waits for (a report completed on a thread of its own) call it
// first: a pause that lists them would stop the work the handling thread is waiting for.
void SpareFromPause(bool spare);
// Blocks the calling thread while it is to pause (the main thread: while the main pause event is
// reset; another thread: while it is listed). Keeps errno.
void PauseIfRequested();
// Stops the main thread at its next handler message / releases it. ReleaseMainThread is true when
// it was held.
void HoldMainThread();
bool ReleaseMainThread();
// The thread was created by code of a module that carries the reporter's debug information (its
// registry record's creator address lies in such a module); false after 50 ms on a locked registry.
bool IsReporterThread(pid_t threadId);
// Lets tests name the threads that count as the reporter's (nullptr: the module check above).
using TReporterThreadCheck = bool (*)(pid_t threadId);
void SetReporterThreadCheck(TReporterThreadCheck check);
// The threads that are stopped inside their signal handler right now (tests, reports).
std::vector<pid_t> PausedThreadIds();
// Posts the handler message (wParam, lParam) to the main thread's handler window; false when there
// is none (StartHandlerWindow was not called).
bool PostHandlerMessage(uint64_t wParam, int64_t lParam);
// Shut-down: ends every pause, releases the main thread, forgets the state.
void ShutdownPausing();

}  // namespace qix
