// The scan schedule's arithmetic: the day's grid of passes and when each is due (see
// QMScanSchedule.h for its clocks and locks).

#include "control/QMScanSchedule.h"

#include <cmath>

#include "platform/Format.h"

namespace {

// The shortest local day (the spring change of summer time).
constexpr double kScheduleShortestDay = 23 * plat::OneHour;

// A time as whole milliseconds, so that equal times compare equal whatever their rounding.
int64_t ScheduleMillis(double aDays) { return std::llround(aDays * plat::MSecsPerDay); }

bool ScheduleNotLater(TDateTime a, TDateTime b) { return ScheduleMillis(a.Days()) <= ScheduleMillis(b.Days()); }

// The span from aFrom to aDue has passed between aFromTick and aTick.
bool ScheduleSpanPassed(TDateTime aFrom, plat::TTick aFromTick, TDateTime aDue, plat::TTick aTick) {
  return ScheduleMillis(aTick.DaysSince(aFromTick)) >= ScheduleMillis(plat::LocalSpan(aFrom, aDue));
}

// A schedule's next pass, after its last at aLast (aLastTick), planned for aNext, is due at aNow
// (aTick): once the span from the last to the next has passed on the monotonic clock, or at once
// when the wall clock now puts the last pass in the future (it was set back across it, and the
// grid starts again from now).
bool ScheduleDue(TDateTime aLast, plat::TTick aLastTick, TDateTime aNext, TDateTime aNow, plat::TTick aTick) {
  return ScheduleMillis(aLast.Days()) > ScheduleMillis(aNow.Days()) ||
         ScheduleSpanPassed(aLast, aLastTick, aNext, aTick);
}

// The start of the hour of a time, plus a span, but not later than the following midnight.
TDateTime NextInDay(TDateTime aLast, double aInterval) {
  const TDateTime date = plat::DateOf(aLast);
  const TDateTime hourStart = date + plat::DecodeTime(aLast).hour * plat::OneHour;
  const TDateTime midnight = date + 1.0;
  const TDateTime next = hourStart + aInterval;
  return ScheduleNotLater(next, midnight) ? next : midnight;
}

}  // namespace

void TScanSchedule::Reset(TDateTime aNow, plat::TTick aTick) {
  DailyTime = 0;
  VInterval = 1;
  ZInterval = 24;
  VoltageSpan = plat::OneHour * 1;
  ImpedanceSpan = plat::OneHour * 24;
  LastV.Store(plat::TMoment::Known(aNow - 1.0, aTick.After(-1.0)));
  LastZ.Store(plat::TMoment::Known(aNow - 1.0, aTick.After(-1.0)));
  LastSave.Store(plat::TMoment::Known(aNow, aTick));
  LastPassTime = aNow;
}

void TScanSchedule::SetVInterval(uint8_t aHours) {
  VInterval = aHours;
  VoltageSpan = plat::OneHour * aHours;
}

void TScanSchedule::SetZInterval(uint8_t aHours) {
  ZInterval = aHours;
  ImpedanceSpan = plat::OneHour * aHours;
}

void TScanSchedule::SetDailyMinutes(int aMinutes) {
  const double days = aMinutes / plat::MinsPerDay;
  DailyTime = days - std::floor(days);
}

int TScanSchedule::DailyMinutes() const { return static_cast<int>(std::lround(DailyTime * plat::MinsPerDay)); }

TDateTime TScanSchedule::NextVScanTime() const {
  return NextInDay(LastV.Load().Local(), VInterval.load() * plat::OneHour);
}

TDateTime TScanSchedule::NextZScanTime(TDateTime aLast) const {
  TDateTime next = NextInDay(aLast, ZInterval.load() * plat::OneHour);
  const TDateTime dailyTime = plat::DateOf(next) + DailyTime.load();
  if (ScheduleMillis(next.Days()) < ScheduleMillis(dailyTime.Days())) next = dailyTime;
  return next;
}

bool TScanSchedule::VScanDue(TDateTime aNow, plat::TTick aTick) const {
  const plat::TMoment last = LastV.Load();
  return ScheduleDue(last.Local(), last.Tick(), NextInDay(last.Local(), VInterval.load() * plat::OneHour), aNow,
                     aTick);
}

bool TScanSchedule::ZScanDue(TDateTime aNow, plat::TTick aTick) const {
  // A step back of seconds does not add an ohmic pass: the last one's start lies in the future
  // only for a step back longer than the time since it started, which is at least as long as that
  // pass lasted. The user's daily limit counts the user's requests alone, so a pass taken as due
  // here neither uses nor passes it.
  const plat::TMoment last = LastZ.Load();
  return ScheduleDue(last.Local(), last.Tick(), NextZScanTime(last.Local()), aNow, aTick);
}

bool TScanSchedule::RolloverDue(TDateTime aNow, plat::TTick aTick) const {
  // A date later than that of the last close: a step forward across one midnight or several closes
  // the day once, a step back across midnight never closes the same date twice.
  const TDateTime today = plat::DateOf(aNow);
  const plat::TMoment closed = LastSave.Load();
  if (today > plat::DateOf(closed.Local())) return true;
  // A clock set back to a date already closed lives that date again: a midnight it passes closes a
  // day too once a day has passed since the last close, or the day would last two.
  return today > plat::DateOf(LastPassTime) && aTick.DaysSince(closed.Tick()) >= kScheduleShortestDay;
}

bool TScanSchedule::DailyTimePassed(plat::TTick aTick) const {
  const plat::TMoment closed = LastSave.Load();
  return ScheduleSpanPassed(closed.Local(), closed.Tick(), plat::DateOf(closed.Local()) + DailyTime.load(), aTick);
}

TDateTime TScanSchedule::NextVScanDue(TDateTime aNow, plat::TTick* aTick) const {
  const plat::TMoment last = LastV.Load();
  const TDateTime next = NextInDay(last.Local(), VInterval.load() * plat::OneHour);
  const plat::TTick tick = plat::TTick::Now();
  const bool due = ScheduleDue(last.Local(), last.Tick(), next, aNow, tick);
  const plat::TTick dueTick = due ? tick : last.Tick().After(plat::LocalSpan(last.Local(), next));
  if (aTick) *aTick = dueTick;
  return due ? aNow : dueTick.AsLocal(next);
}
