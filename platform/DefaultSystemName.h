#pragma once
// The name the system takes when it is created: the computer's name as the operating system
// reports it. Any thread; no lock. The controller installs it as the system model's name function
// (SetDefaultSystemNameFunc in core/model/uQMSystem.h), which logs a failure and keeps its default.

#include <string>

namespace plat {

// The host name (at most 100 characters), or aDefault when there is none or it is longer.
std::string GetDefaultSystemName(const std::string& aDefault);

}  // namespace plat
