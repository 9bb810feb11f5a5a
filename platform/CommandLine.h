#pragma once
// The program's command line, kept at start-up (before any part that reads it is created) for the
// parts that read switches later: the window's "min", the settings' "/FASTZSCAN" and the flag of
// "/debug". Any thread may read it.

#include <string>
#include <string_view>
#include <vector>

namespace plat {

void SetCommandLine(int argc, const char* const* argv);
void SetCommandLine(std::vector<std::string> args);  // args[0] is the program
int ParamCount();                  // the number of parameters after the program
std::string ParamStr(int index);   // 0 = the program; empty outside the range
// True when a parameter equals the switch, compared without regard to case.
bool FindCmdLineSwitchExact(const std::string& text);
// True when a parameter is '/' or '-' followed by the switch, compared without regard to case.
bool FindCmdLineSwitch(const std::string& aSwitch);

// Whether a parameter is one of the switches the program's parts read (any letter case): "min"
// after '/' or '-' (the main window starts minimised), "/debug" and "/FASTZSCAN" (ohmic reads of
// ATEX DCMs without their rest).
bool IsProgramSwitch(std::string_view aParam);
// The flag of "/debug", read when the command line is set. Nothing acts on it: the log's detail
// follows the operator's "Verbose error logging".
bool DebugSwitch();

}  // namespace plat
