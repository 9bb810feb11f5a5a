// The throttle of the log lines that clients cause, on a clock of the test's own: one line a period
// per key with the count of the rest, told with the key's next line, for other keys once their period
// has passed, or at the end; keys beyond the table share one, and keys that have gone quiet give
// their place up. A server's refused connections on that clock: the count held back is told when
// its minute ends, on the server's tick, and at the server's stop.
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

// Refused connections by key (the server at its limit: "", one address at its share): the first of
// a key told at once, the rest of its minute when the minute ends, as the server's tick finds it
// (the next minute then counts from there), and whatever is held at the stop. 500 refusals in a
// minute and a quiet minute after them: two lines, 1 and 499.
TEST(RefusalLog, HeldCountsAreToldWhenTheirMinuteEndsAndAtTheStop) {
  std::chrono::steady_clock::time_point now{};
  std::vector<std::string> told;
  TRefusalLog log([&](const std::string& aKey, int aClosed) { told.push_back(aKey + ":" + std::to_string(aClosed)); },
                  [&] { return now; });
  struct Step {
    int at;            // seconds
    const char* what;  // "refused" (aCount times), "tick" or "stop"
    std::string key;
    int count;
    std::string expected;  // what is told, lines joined by ", "
  } steps[] = {
      {0, "refused", "", 500, ":1"},
      {30, "tick", "", 0, ""},
      {45, "refused", "10.0.0.1", 3, "10.0.0.1:1"},
      {59, "tick", "", 0, ""},
      {60, "tick", "", 0, ":499"},
      {61, "refused", "", 1, ""},  // its minute runs from the tick that told the count
      {104, "tick", "", 0, ""},
      {105, "tick", "", 0, "10.0.0.1:2"},
      {119, "tick", "", 0, ""},
      {120, "tick", "", 0, ":1"},
      {180, "tick", "", 0, ""},  // nothing held
      {200, "refused", "", 4, ":1"},
      {201, "stop", "", 0, ":3"},
      {202, "stop", "", 0, ""},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(std::to_string(s.at) + " s " + s.what);
    now = std::chrono::steady_clock::time_point{} + std::chrono::seconds(s.at);
    told.clear();
    const std::string w = s.what;
    if (w == "refused") {
      for (int i = 0; i < s.count; ++i) log.Refused(s.key);
    } else {
      log.Tick(w == "stop");
    }
    std::string lines;
    for (const auto& t : told) lines += (lines.empty() ? "" : ", ") + t;
    EXPECT_EQ(lines, s.expected);
  }
}

}  // namespace
