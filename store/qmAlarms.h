#pragma once
// How an alarm occurrence ended, as the event store keeps it in AlarmRecord.EndStyle. The values are
// stored, so they are fixed: 1 while the alarm is active, then how it ended.

#include <cstdint>

enum TQmEndStyle : int32_t {
  esActive = 1,         // still active
  esEnded = 2,          // its end event arrived
  esUserEnded = 3,      // closed by a user's reset on the central server
  esEndedBySystem = 4,  // left active at the last shut-down, closed at start-up
};
