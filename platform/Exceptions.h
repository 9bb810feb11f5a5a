#pragma once
// Exceptions of the run-time layer that several subsystems raise.

#include <stdexcept>
#include <string>

namespace plat {

// A call that can only come from a programming error of the caller (the run-time library's
// "Assertion failure").
class EAssertionFailed : public std::logic_error {
 public:
  EAssertionFailed() : std::logic_error("Assertion failure") {}
  explicit EAssertionFailed(const std::string& what) : std::logic_error("Assertion failure: " + what) {}
};

// The silent exception: raised to leave an operation without an error message. The crash reporter
// never reports it; an EAbort that escapes where the program cannot go on ends the program.
class EAbort : public std::runtime_error {
 public:
  explicit EAbort(const std::string& what = "Operation aborted") : std::runtime_error(what) {}
};

}  // namespace plat
