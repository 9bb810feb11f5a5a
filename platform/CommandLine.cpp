/*
 * Keeps one process-wide copy of the arguments and answers questions about it. Both SetCommandLine
 * forms end in the vector one, which replaces the copy and works out the debug flag under the same
 * mutex the readers take. Searches for switches start at index 1, so the program's own name never
 * matches.
 */
#include "platform/CommandLine.h"

#include <mutex>
#include <strings.h>

namespace plat {
namespace {
std::mutex g_commandLineMutex;
std::vector<std::string> g_args;
bool g_debug = false;

bool SameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool IsSwitch(std::string_view aParam, std::string_view aSwitch) {
  // The mark is cut off before comparing, so "-MIN" matches the switch "min", while a bare "min"
  // or an empty parameter does not.
  return !aParam.empty() && (aParam[0] == '/' || aParam[0] == '-') && SameText(aParam.substr(1), aSwitch);
}
}  // namespace

void SetCommandLine(int argc, const char* const* argv) {
  std::vector<std::string> args;
  // A null entry becomes an empty string, because a std::string cannot be built from null.
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
  SetCommandLine(std::move(args));
}

void SetCommandLine(std::vector<std::string> args) {
  std::lock_guard lock(g_commandLineMutex);
  g_args = std::move(args);
  g_debug = false;
  for (size_t i = 1; i < g_args.size(); ++i) g_debug = g_debug || SameText(g_args[i], "/debug");
}

int ParamCount() {
  std::lock_guard lock(g_commandLineMutex);
  return g_args.empty() ? 0 : static_cast<int>(g_args.size()) - 1;
}

std::string ParamStr(int index) {
  std::lock_guard lock(g_commandLineMutex);
  if (index < 0 || index >= static_cast<int>(g_args.size())) return {};
  return g_args[static_cast<size_t>(index)];
}

bool FindCmdLineSwitchExact(const std::string& text) {
  std::lock_guard lock(g_commandLineMutex);
  for (size_t i = 1; i < g_args.size(); ++i)
    if (SameText(g_args[i], text)) return true;
  return false;
}

bool FindCmdLineSwitch(const std::string& aSwitch) {
  std::lock_guard lock(g_commandLineMutex);
  for (size_t i = 1; i < g_args.size(); ++i)
    if (IsSwitch(g_args[i], aSwitch)) return true;
  return false;
}

bool IsProgramSwitch(std::string_view aParam) {
  return IsSwitch(aParam, "min") || SameText(aParam, "/debug") || SameText(aParam, "/FASTZSCAN");
}

bool DebugSwitch() {
  std::lock_guard lock(g_commandLineMutex);
  return g_debug;
}

}  // namespace plat
