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

}  // namespace plat
