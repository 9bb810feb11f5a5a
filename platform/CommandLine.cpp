#include "platform/CommandLine.h"

#include <mutex>
#include <strings.h>

namespace plat {
namespace {
std::mutex g_commandLineMutex;
std::vector<std::string> g_args;
}  // namespace

void SetCommandLine(int argc, const char* const* argv) {
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
  SetCommandLine(std::move(args));
}

void SetCommandLine(std::vector<std::string> args) {
  std::lock_guard lock(g_commandLineMutex);
  g_args = std::move(args);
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
    if (strcasecmp(g_args[i].c_str(), text.c_str()) == 0) return true;
  return false;
}

}  // namespace plat
