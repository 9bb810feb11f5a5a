#pragma once
// The event store's own time helpers, shared by its sources (uStoreTime.cpp defines them) and by
// nothing else: the stored UTC times written as the export writes them, a row's end named after its
// start, and two stored times compared to the second. The conversions callers use (LocalToUtc,
// UtcOf, FormatUtcAsLocal) are declared in uDatastore.h. Any thread; no lock but the zone's.

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/DateTime.h"

namespace storetime {

// A number with at least aDigits digits, zeros in front, as the date-time patterns write one.
void AppendPadded(std::string& aOut, int64_t aValue, size_t aDigits);
// FormatUtcAsLocal into aOut (an export writes two a row).
void AppendUtcAsLocal(std::string& aOut, TDateTime aTime);
// A row's end named after its stored start, on the row's timeline known by that start alone (a row
// an earlier run left open, closed now; a cycle reopened by this run): never before it, whatever the
// clock did since. The store's times are UTC: instants with no offset.
TDateTime EndAfterStart(TDateTime aUtcStart, TDateTime aUtcEnd);
// Two times that are stored as the same second.
bool SameSecond(TDateTime a, TDateTime b);

}  // namespace storetime
