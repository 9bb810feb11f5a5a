#pragma once
// Whether the program's disk is full, as its writers find it. A writer that meets "no space left"
// (the event store, the log, the data files) reports it under its own name, and reports it again
// as over when a later write of its own lands; the disk counts as full while any writer says so.
// The operator hears of it at once (the program's observer writes a line to standard error) and
// the REST API's system summary carries the state while it lasts.
//
// Threads: any thread reports and reads. The observer is called on the reporting thread, outside
// the state's own lock, once per change of the whole state (full, then not full again).

#include <functional>
#include <string>
#include <string_view>

// aWriter names the writer ("event store", "log", "data files"); aDetail says what failed (used when
// the state becomes full). Repeated reports of the same state change nothing.
void ReportDiskFull(std::string_view aWriter, bool aFull, std::string_view aDetail = {});
bool IsDiskFull();

// Called with true and the first writer's name and detail when the disk becomes full, with false
// when the last writer that found it full writes again. Empty: nobody is told.
using TDiskFullObserver = std::function<void(bool aFull, const std::string& aWriter, const std::string& aDetail)>;
void SetDiskFullObserver(TDiskFullObserver aObserver);
