#pragma once
// Trace requests from other processes: a diagnostic tool of the same user creates the shared
// memory object "/qixTraceProcessMap" (shm_open) of bufferSize bytes and sends this process the
// trace signal with sigqueue, bufferSize as the value. The signal handler only queues the request;
// the thread "qixExcept - TraceProcessThread" builds the report of the current state (listing the
// reporter's own threads too), writes it as zero-terminated Ansi text, cut to the object's real
// size − 1, into the object when that object belongs to our user, and answers the asking process
// with the same signal carrying minus the number of bytes written (zero included), or 0 when
// nothing was written; a request carries a positive size, so an answer is never taken for one. A
// jump to source has no meaning here.
//
// Threads: InstallTraceRequests and RemoveTraceRequests at start-up and shut-down; requests are
// served one at a time on the trace thread.

#include <sys/types.h>

#include <string>

namespace qix {

// The real-time signal of a trace request and of its answer.
int TraceSignalNumber();
inline constexpr const char* kTraceMapName = "/qixTraceProcessMap";

// The report of the current state of the process (all threads), complete.
std::string BuildCurrentBugReport();
// Serves one request: builds the report and writes it into the trace object (see above). Returns
// the bytes written including the zero, or -1. The calling thread carries the trace thread's name
// meanwhile.
int qixTraceProcess(int bufferSize);
// True while a trace request builds its report: the report then lists the reporter's threads.
bool TraceInProgress();

// Starts the trace thread and installs the signal handler / stops both.
bool InstallTraceRequests();
void RemoveTraceRequests();

// The asking side (tests, tools): creates the object, sends the request to `pid`, waits up to
// `timeoutMs` for the answer and reads the text. False on any failure. The answer arrives as the
// trace signal, whose handler this routine installs.
// `objectSize` (0: bufferSize) makes the object differ from the size the request names (tests).
bool RequestTrace(pid_t pid, int bufferSize, std::string& report, int timeoutMs = 30000, int objectSize = 0);

}  // namespace qix
