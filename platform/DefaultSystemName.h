#pragma once
// The name the system takes when it is created: the computer's name as the operating system
// reports it. Any thread; no lock. The program installs it as the system model's name function
// (SetDefaultSystemNameFunc in core/model/uQMSystem.h) at start-up.

#include <string>

// The host name (at most 100 characters), or aDefault when it cannot be had. A failure inside is
// logged as an exception and the default kept.
std::string GetDefaultSystemName(const std::string& aDefault);
