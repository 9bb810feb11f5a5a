// The event store's times: local wall-clock times to the UTC the store keeps (by the offset an event
// carries, else by the zone, the repeated hour of autumn taken as standard time), stored UTC times
// written as local text for the export, and the helpers the store's writes share (uStoreTime.h).
// The zone's offsets come from plat::LocalPartsAt, the one conversion of the program. Any thread;
// no lock but the zone's.

#include <charconv>
#include <cmath>
#include <string>

#include "platform/Format.h"
#include "store/uDatastore.h"
#include "store/uStoreTime.h"

TDateTime LocalToUtc(TDateTime aLocal) {
  const int64_t millis = plat::DateTimeToUnixMillis(aLocal);
  int64_t wall = millis / 1000;
  if (millis % 1000 < 0) --wall;  // whole seconds towards the past
  // The wall-clock second maps to every instant u whose local time is it: u + offset(u) = wall.
  // Offsets around it (a day either side covers any transition) give the candidates; a repeated
  // hour has two, of which standard time (the later instant) is taken; a skipped hour has none.
  int64_t best = 0;
  bool found = false, bestIsDst = true;
  for (int64_t probe : {wall - 86400, wall, wall + 86400}) {
    // The zone's offset at an instant, and whether it is daylight time (none known: 0, standard).
    plat::LocalParts at;
    plat::LocalPartsAt(probe, at);
    const int64_t offset = at.utcOffset;
    const int64_t utc = wall - offset;
    plat::LocalParts back;
    plat::LocalPartsAt(utc, back);
    const bool isDst = back.dst;
    if (back.utcOffset != offset) continue;
    const bool better = !found || (bestIsDst && !isDst) || (isDst == bestIsDst && utc > best);
    if (better) {
      best = utc;
      bestIsDst = isDst;
      found = true;
    }
  }
  if (!found)
    throw ELocalTimeInvalid(
        plat::Format("The given \"%s\" local time is invalid (situated within the missing period prior to DST).",
                     plat::DateTimeToStr(aLocal)));
  return plat::UnixMillisToDateTime(millis - (wall - best) * 1000);
}

TDateTime TimeStampToLocal(int64_t aTimeStamp) {
  return plat::UnixMillisToDateTime(aTimeStamp * 1000);
}

TDateTime UtcOf(TDateTime aLocal, std::optional<int32_t> aUtcOffset) {
  if (!aUtcOffset) return LocalToUtc(aLocal);
  return plat::TLocalInstant{aLocal, *aUtcOffset}.Utc();
}

TDateTime UtcOf(const TAlarmEvent& aEvent) { return UtcOf(TimeStampToLocal(aEvent.TimeStamp), aEvent.UtcOffset); }

namespace storetime {

void AppendPadded(std::string& aOut, int64_t aValue, size_t aDigits) {
  char digits[24];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, aValue);
  const auto n = static_cast<size_t>(end - digits);
  if (n < aDigits) aOut.append(aDigits - n, '0');
  aOut.append(digits, n);
}

// The pattern "yyyy-mm-dd hh:nn:ss" with the settings' time separator, the parts read from the
// zone's conversion without going through a local TDateTime. Where that value would not hold the local time (years outside 1 to 9999, a
// leap second), through the TDateTime as the pattern reads it.
void AppendUtcAsLocal(std::string& aOut, TDateTime aTime) {
  if (aTime.value == 0) return;
  const int64_t millis = plat::DateTimeToUnixMillis(aTime);
  const int64_t seconds = millis >= 0 ? millis / 1000 : -((-(millis + 1)) / 1000) - 1;  // floor
  plat::LocalParts p;
  const bool within = plat::LocalPartsAt(seconds, p) && p.year >= 1 && p.year <= 9999 && p.second <= 59;
  if (!within) {
    plat::DateParts d;
    plat::TimeParts t;
    plat::DecodeDateTime(plat::UTCToLocal(aTime), d, t);
    p.year = d.year, p.month = d.month, p.day = d.day, p.hour = t.hour, p.minute = t.minute, p.second = t.second;
  }
  const std::string& colon = plat::FixedFormatSettings().TimeSeparator;
  if (!within || colon.size() != 1) {
    AppendPadded(aOut, p.year, 4);
    aOut += '-';
    AppendPadded(aOut, p.month, 2);
    aOut += '-';
    AppendPadded(aOut, p.day, 2);
    aOut += ' ';
    AppendPadded(aOut, p.hour, 2);
    aOut += colon;
    AppendPadded(aOut, p.minute, 2);
    aOut += colon;
    AppendPadded(aOut, p.second, 2);
    return;
  }
  // Every part within its width (years 1 to 9999): the 19 characters at once.
  char text[19];
  auto two = [&](size_t aAt, int aValue) {
    text[aAt] = static_cast<char>('0' + aValue / 10);
    text[aAt + 1] = static_cast<char>('0' + aValue % 10);
  };
  two(0, p.year / 100);
  two(2, p.year % 100);
  text[4] = '-';
  two(5, p.month);
  text[7] = '-';
  two(8, p.day);
  text[10] = ' ';
  two(11, p.hour);
  text[13] = colon[0];
  two(14, p.minute);
  text[16] = colon[0];
  two(17, p.second);
  aOut.append(text, sizeof text);
}

TDateTime EndAfterStart(TDateTime aUtcStart, TDateTime aUtcEnd) {
  plat::TTimeline row = plat::TTimeline::After(plat::TLocalInstant{aUtcStart, 0});
  return row.Next(plat::TLocalInstant{aUtcEnd, 0}).local;
}

bool SameSecond(TDateTime a, TDateTime b) { return std::fabs(a.value - b.value) < 0.5 / plat::SecsPerDay; }

}  // namespace storetime

std::string FormatUtcAsLocal(TDateTime aTime) {
  std::string out;
  storetime::AppendUtcAsLocal(out, aTime);
  return out;
}
