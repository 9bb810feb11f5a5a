// The throttle of the log lines that clients cause, on a clock of the test's own: one line a period
// per key with the count of the rest, told with the key's next line, for other keys once their period
// has passed, or at the end; keys beyond the table share one, and keys that have gone quiet give
// their place up.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "net/uClientBounds.h"

namespace {

std::string Told(const std::vector<TLogThrottle::THeld>& aHeld) {
  std::string out;
  for (const auto& h : aHeld) out += (out.empty() ? "" : ", ") + h.Key + ":" + std::to_string(h.Count);
  return out;
}

TEST(LogThrottle, OneLineAPeriodPerKeyWithTheCountOfTheRest) {
  std::chrono::steady_clock::time_point now{};
  TLogThrottle throttle(std::chrono::seconds(60), 2, [&] { return now; });
  struct Step {
    int at;            // seconds
    const char* what;  // "event", "expired" or "flush"
    std::string key;
    std::string expected;  // an event: "full N" (N held before it), "held"; else the counts told
    std::string keyAfter = {};  // the key the event was counted under, when not its own
  } steps[] = {
      {0, "event", "a", "full 0"},
      {1, "event", "a", "held"},
      {2, "event", "a", "held"},
      {3, "event", "b", "full 0"},
      {30, "event", "b", "held"},
      {59, "expired", "", ""},
      {60, "expired", "", "a:2"},
      {61, "event", "a", "full 0"},  // its count was told already
      {62, "event", "a", "held"},
      {121, "event", "a", "full 1"},  // the period passed: its count comes with this line
      {122, "event", "c", "full 0", TLogThrottle::kOtherKey},  // a and b hold the table
      {123, "event", "d", "held", TLogThrottle::kOtherKey},
      {124, "flush", "", "b:1, other clients:1"},
      {182, "event", "e", "full 0"},  // the keys whose period passed with nothing held are forgotten
      {183, "event", "b", "full 0"},  // so b is a new key again
      {184, "event", "f", "full 0", TLogThrottle::kOtherKey},
      {185, "event", "g", "held", TLogThrottle::kOtherKey},
      {186, "flush", "", "other clients:1"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(std::to_string(s.at) + " s " + s.what + " " + s.key);
    now = std::chrono::steady_clock::time_point{} + std::chrono::seconds(s.at);
    const std::string w = s.what;
    if (w == "event") {
      std::string key = s.key;
      const auto due = throttle.Event(key);
      EXPECT_EQ(due ? "full " + std::to_string(*due) : std::string("held"), s.expected);
      EXPECT_EQ(key, s.keyAfter.empty() ? s.key : s.keyAfter);
    } else if (w == "expired") {
      EXPECT_EQ(Told(throttle.TakeExpired()), s.expected);
    } else {
      EXPECT_EQ(Told(throttle.Flush()), s.expected);
    }
  }
}

}  // namespace
