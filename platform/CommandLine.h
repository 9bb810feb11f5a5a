#pragma once
// The program's command line, kept at start-up for the parts that read switches later.

#include <string>
#include <vector>

namespace plat {

void SetCommandLine(int argc, const char* const* argv);
void SetCommandLine(std::vector<std::string> args);  // args[0] is the program
int ParamCount();                  // the number of parameters after the program
std::string ParamStr(int index);   // 0 = the program; empty outside the range
// True when a parameter equals the switch, compared without regard to case.
bool FindCmdLineSwitchExact(const std::string& text);

}  // namespace plat
