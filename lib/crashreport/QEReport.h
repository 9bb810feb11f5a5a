#pragma once
// The crash reporter's entry points for code that reports an exception it has caught: make the
// exception object of the exception being handled and append its bug report, silently, to the
// report file "diagnostics.txt" beside the program.

#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include "lib/crashreport/qixReport.h"

using IQEException = qix::IQEException;

// Called inside an exception handler: the exception object of the exception being handled on the
// calling thread (a report of the current state when none is being handled).
std::shared_ptr<IQEException> CreateExceptionObject();

// Appends a bug-report text to the report file of the settings (none: the program's), without
// showing anything. False when it could not be written (a full disk); never raises.
bool SaveBugReportText(const std::string& bugReport, qix::IQESettings* settings = nullptr);

namespace qix {
// The program's keeper of reports that the report file does not take now (a full disk, a program
// folder that refuses new files): the automatic save of an exception the reporter handles (its box,
// its console text) hands its report over, so that it waits and is written as the reports of the
// program's log are. Without a keeper such a report is lost. Called on the handling thread.
using TReportKeeper = void (*)(const std::string& bugReport);
void SetReportKeeper(TReportKeeper keeper);
// The program's log, for the one thing the reporter must say there itself: an exception it could
// not show before it ended the program. Called on the handling thread.
using TReporterLog = void (*)(const std::string& line);
void SetReporterLog(TReporterLog log);

struct TFunctionInfo;
enum TDisAsmMode : uint8_t;
// The report builder's disassembler slot: the listing of the "disassembling" section. Empty
// (no disassembly in reports) until the program calls LinkDisAsm (qixLinkDisAsm.h).
using TDisassembleFunctionProc = void (*)(const void* code, std::string& text, const void* crashAddress, int limit,
                                          bool formatted, TFunctionInfo& info, TDisAsmMode mode);
void SetDisassemblerSlot(TDisassembleFunctionProc proc);
TDisassembleFunctionProc DisassemblerSlot();
}  // namespace qix

// The class name and message of a caught exception (class names demangled).
std::string ExceptionClassName(const std::exception& e);
