// TStoreWriter: the queue of the event store's writes, its thread, the retries and the pending file.

#include "store/uStoreWriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/base/DiskFull.h"

namespace {

constexpr std::string_view kPendingHeader = "quellmark pending rows 1";
// Room kept for the pending file while nothing waits, so that the waiting rows can still be kept
// when the disk has filled up (writes into space already given to the file need no more).
constexpr off_t kPendingReserve = 1 << 20;
constexpr auto kFirstRetry = std::chrono::seconds(1);
constexpr auto kLongestRetry = std::chrono::seconds(5);
constexpr std::string_view kWriterName = "event store";

// ---- the line form ----

void AppendField(std::string& aLine, std::string_view aText) {
  aLine += '\t';
  for (char c : aText) {
    switch (c) {
      case '\\': aLine += "\\\\"; break;
      case '\t': aLine += "\\t"; break;
      case '\n': aLine += "\\n"; break;
      case '\r': aLine += "\\r"; break;
      case '\0': aLine += "\\0"; break;
      default: aLine += c;
    }
  }
}

void AppendNumber(std::string& aLine, int64_t aValue) { AppendField(aLine, std::to_string(aValue)); }

void AppendNumber(std::string& aLine, double aValue) {
  char buffer[64];
  const auto r = std::to_chars(buffer, buffer + sizeof buffer, aValue);
  AppendField(aLine, std::string_view(buffer, static_cast<size_t>(r.ptr - buffer)));
}

// Splits a line at its tabs and undoes the escapes; false on an escape that is not one.
bool SplitFields(std::string_view aLine, std::vector<std::string>& aFields) {
  aFields.assign(1, std::string());
  for (size_t i = 0; i < aLine.size(); ++i) {
    const char c = aLine[i];
    if (c == '\t') {
      aFields.emplace_back();
    } else if (c == '\\') {
      if (++i == aLine.size()) return false;
      switch (aLine[i]) {
        case '\\': aFields.back() += '\\'; break;
        case 't': aFields.back() += '\t'; break;
        case 'n': aFields.back() += '\n'; break;
        case 'r': aFields.back() += '\r'; break;
        case '0': aFields.back() += '\0'; break;
        default: return false;
      }
    } else if (c == '\n' || c == '\r') {
      return false;
    } else {
      aFields.back() += c;
    }
  }
  return true;
}

template <class T>
bool ReadInt(const std::string& aText, T& aValue) {
  const auto r = std::from_chars(aText.data(), aText.data() + aText.size(), aValue);
  return r.ec == std::errc() && r.ptr == aText.data() + aText.size() && !aText.empty();
}

bool ReadDouble(const std::string& aText, double& aValue) {
  const auto r = std::from_chars(aText.data(), aText.data() + aText.size(), aValue);
  return r.ec == std::errc() && r.ptr == aText.data() + aText.size() && !aText.empty() && std::isfinite(aValue);
}

bool ReadFloat(const std::string& aText, float& aValue) {
  double d = 0;
  if (!ReadDouble(aText, d) || std::fabs(d) > 3.4e38) return false;
  aValue = static_cast<float>(d);
  return true;
}

// Times from outside the program: within the years 1 to 9999, as the program's dates are.
bool ReadStamp(const std::string& aText, int64_t& aValue) {
  return ReadInt(aText, aValue) && aValue >= -62135596800 && aValue <= 253402300799;
}

bool ReadDate(const std::string& aText, TDateTime& aValue) {
  return ReadDouble(aText, aValue.value) && aValue.value >= -693593.0 && aValue.value < 2958466.0;
}

// A log line with exactly one "%d" and no other directive.
bool PlainCountLine(const std::string& aText) {
  size_t directives = 0;
  for (size_t i = 0; i < aText.size(); ++i) {
    if (aText[i] != '%') continue;
    if (i + 1 >= aText.size() || aText[i + 1] != 'd') return false;
    ++directives;
    ++i;
  }
  return directives <= 1;
}

bool WriteAllAt(int aFd, std::string_view aText) {
  size_t done = 0;
  while (done < aText.size()) {
    const ssize_t n = write(aFd, aText.data() + done, aText.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string LowerAscii(std::string aText) {
  for (char& c : aText) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return aText;
}

}  // namespace

std::string EncodeStoreWrite(const TStoreWrite& w) {
  static constexpr char kKinds[] = {'A', 'E', 'C', 'S', 'T', 'F'};
  std::string line(1, kKinds[w.Kind]);
  AppendNumber(line, static_cast<int64_t>(w.Seq));
  switch (w.Kind) {
    case TStoreWrite::wkAlarmStart:
    case TStoreWrite::wkAlarmEnd:
      AppendNumber(line, int64_t{w.BatteryNo});
      AppendField(line, w.BatteryLabel);
      AppendNumber(line, int64_t{w.StringNo});
      AppendField(line, w.StringLabel);
      AppendNumber(line, int64_t{w.BlkFr});
      AppendNumber(line, int64_t{w.BlkTo});
      AppendField(line, w.CellLabel);
      AppendNumber(line, int64_t{w.ProbeNumber});
      AppendField(line, w.AlarmType);
      AppendNumber(line, w.TimeStamp);
      if (w.Kind == TStoreWrite::wkAlarmStart) {
        AppendNumber(line, double{w.HighLimit});
        AppendNumber(line, double{w.LowLimit});
        AppendNumber(line, double{w.Value});
      } else {
        AppendNumber(line, int64_t{w.UserEnded ? 1 : 0});
      }
      break;
    case TStoreWrite::wkCloseActive:
      AppendNumber(line, int64_t{w.Style});
      AppendNumber(line, w.Time.value);
      AppendField(line, w.LandedLog);
      break;
    case TStoreWrite::wkChargeStart:
      AppendNumber(line, int64_t{w.Episode});
      AppendNumber(line, int64_t{w.ChargeType});
      AppendNumber(line, w.Time.value);
      AppendNumber(line, int64_t{w.BatteryNo});
      AppendField(line, w.BatteryName);
      break;
    case TStoreWrite::wkChargeTotals:
      AppendNumber(line, int64_t{w.Episode});
      AppendNumber(line, w.AmpHours);
      AppendNumber(line, w.WattHours);
      break;
    case TStoreWrite::wkChargeEnd:
      AppendNumber(line, int64_t{w.Episode});
      AppendNumber(line, int64_t{w.ChargeType});
      AppendNumber(line, w.Time.value);
      AppendNumber(line, w.AmpHours);
      AppendNumber(line, w.WattHours);
      break;
  }
  return line;
}

bool DecodeStoreWrite(std::string_view aLine, TStoreWrite& aWrite, std::string& aError) {
  std::vector<std::string> f;
  if (!SplitFields(aLine, f)) {
    aError = "a broken escape or line break";
    return false;
  }
  TStoreWrite w;
  static const std::string kKinds = "AECSTF";
  const size_t kind = f[0].size() == 1 ? kKinds.find(f[0][0]) : std::string::npos;
  if (kind == std::string::npos) {
    aError = "no kind of write";
    return false;
  }
  w.Kind = static_cast<TStoreWrite::TKind>(kind);
  static constexpr size_t kFieldCount[] = {15, 13, 5, 7, 5, 7};
  if (f.size() != kFieldCount[kind]) {
    aError = "a write of " + std::to_string(f.size()) + " fields";
    return false;
  }
  bool ok = ReadInt(f[1], w.Seq) && w.Seq > 0;
  auto chargeType = [&](const std::string& aText) {
    int type = -1;
    ok = ok && ReadInt(aText, type) && (type == ctRecharge || type == ctDischarge);
    if (ok) w.ChargeType = static_cast<TChargeType>(type);
  };
  switch (w.Kind) {
    case TStoreWrite::wkAlarmStart:
    case TStoreWrite::wkAlarmEnd:
      ok = ok && ReadInt(f[2], w.BatteryNo) && ReadInt(f[4], w.StringNo) && ReadInt(f[6], w.BlkFr) &&
           ReadInt(f[7], w.BlkTo) && ReadInt(f[9], w.ProbeNumber) && ReadStamp(f[11], w.TimeStamp);
      w.BatteryLabel = f[3];
      w.StringLabel = f[5];
      w.CellLabel = f[8];
      w.AlarmType = f[10];
      if (w.Kind == TStoreWrite::wkAlarmStart) {
        ok = ok && ReadFloat(f[12], w.HighLimit) && ReadFloat(f[13], w.LowLimit) && ReadFloat(f[14], w.Value);
      } else {
        int ended = -1;
        ok = ok && ReadInt(f[12], ended) && (ended == 0 || ended == 1);
        w.UserEnded = ended == 1;
      }
      break;
    case TStoreWrite::wkCloseActive: {
      int style = 0;
      ok = ok && ReadInt(f[2], style) && style >= esEnded && style <= esEndedBySystem && ReadDate(f[3], w.Time) &&
           PlainCountLine(f[4]);
      w.Style = static_cast<TQmEndStyle>(style);
      w.LandedLog = f[4];
      break;
    }
    case TStoreWrite::wkChargeStart:
      ok = ok && ReadInt(f[2], w.Episode) && w.Episode > 0;
      chargeType(f[3]);
      ok = ok && ReadDate(f[4], w.Time) && ReadInt(f[5], w.BatteryNo);
      w.BatteryName = f[6];
      break;
    case TStoreWrite::wkChargeTotals:
      ok = ok && ReadInt(f[2], w.Episode) && w.Episode > 0 && ReadDouble(f[3], w.AmpHours) &&
           ReadDouble(f[4], w.WattHours);
      break;
    case TStoreWrite::wkChargeEnd:
      ok = ok && ReadInt(f[2], w.Episode) && w.Episode > 0;
      chargeType(f[3]);
      ok = ok && ReadDate(f[4], w.Time) && ReadDouble(f[5], w.AmpHours) && ReadDouble(f[6], w.WattHours);
      break;
  }
  if (!ok) {
    aError = "a field out of its range";
    return false;
  }
  aWrite = std::move(w);
  return true;
}

// ---- the writer ------------------------------------------------------------------------------------------

TStoreWriter::TStoreWriter(TStoreSource aStore, std::string aPendingFile)
    : fStore(std::move(aStore)), fPendingFile(std::move(aPendingFile)) {}

TStoreWriter::~TStoreWriter() { Stop(std::chrono::milliseconds(0)); }

TStoreWriter::TAlarmKey TStoreWriter::KeyOf(const TStoreWrite& aWrite) {
  // The type column ignores case, so an end finds its start whatever the case.
  return {aWrite.BatteryNo, aWrite.StringNo, aWrite.ProbeNumber, LowerAscii(aWrite.AlarmType)};
}

void TStoreWriter::Start() {
  if (fThread.joinable()) return;
  ReplayPendingFile();
  fThread = std::jthread([this](std::stop_token aStop) { Run(aStop); });
}

void TStoreWriter::Stop(std::chrono::milliseconds aGrace) {
  if (fThread.joinable()) {
    if (aGrace.count() > 0) Flush(aGrace);
    fThread.request_stop();
    {
      std::lock_guard g(fLock);
      fChanged.notify_all();
    }
    fThread.join();
  }
  std::lock_guard g(fLock);
  // What still waits is written at the next start.
  if (!fWaiting.empty() && !fKeeping) KeepPendingLocked();
  if (fPendingFd >= 0) close(fPendingFd);
  fPendingFd = -1;
  fKeeping = false;
}

// ---- queueing ----

void TStoreWriter::SaveAlarm(const TAlarmEvent& aEvent) {
  TStoreWrite w;
  if (const auto* start = dynamic_cast<const TAlarmStartEvent*>(&aEvent)) {
    w.Kind = TStoreWrite::wkAlarmStart;
    w.HighLimit = start->HighLimit;
    w.LowLimit = start->LowLimit;
    w.Value = start->Value;
  } else if (const auto* end = dynamic_cast<const TAlarmEndEvent*>(&aEvent)) {
    w.Kind = TStoreWrite::wkAlarmEnd;
    w.UserEnded = end->UserEnded;
  } else {
    return;
  }
  w.BatteryLabel = aEvent.BatteryLabel;
  w.BatteryNo = aEvent.BatteryNo;
  w.StringLabel = aEvent.StringLabel;
  w.StringNo = aEvent.StringNo;
  w.BlkFr = aEvent.BlkFr;
  w.BlkTo = aEvent.BlkTo;
  w.CellLabel = aEvent.CellLabel;
  w.ProbeNumber = aEvent.ProbeNumber;
  w.AlarmType = aEvent.AlarmType;
  w.TimeStamp = aEvent.TimeStamp;
  Push(std::move(w));
}

void TStoreWriter::CloseActive(TQmEndStyle aStyle, TDateTime aUtcTime, std::string aLandedLog) {
  TStoreWrite w;
  w.Kind = TStoreWrite::wkCloseActive;
  w.Style = aStyle;
  w.Time = aUtcTime;
  w.LandedLog = PlainCountLine(aLandedLog) ? std::move(aLandedLog) : std::string();
  Push(std::move(w));
}

int32_t TStoreWriter::ChargeStart(TChargeType aType, TDateTime aLocalStart, int32_t aBattNo,
                                  const std::string& aBattName) {
  TStoreWrite w;
  w.Kind = TStoreWrite::wkChargeStart;
  w.ChargeType = aType;
  w.Time = aLocalStart;
  w.BatteryNo = aBattNo;
  w.BatteryName = aBattName;
  {
    std::lock_guard g(fLock);
    w.Episode = fNextEpisode++;
  }
  const int32_t episode = w.Episode;
  Push(std::move(w));
  return episode;
}

void TStoreWriter::ChargeTotals(int32_t aEpisode, double aAmpHours, double aWattHours) {
  if (aEpisode <= 0) return;
  TStoreWrite w;
  w.Kind = TStoreWrite::wkChargeTotals;
  w.Episode = aEpisode;
  w.AmpHours = aAmpHours;
  w.WattHours = aWattHours;
  Push(std::move(w));
}

void TStoreWriter::ChargeEnd(int32_t aEpisode, TChargeType aType, TDateTime aLocalStop, double aAmpHours,
                             double aWattHours) {
  if (aEpisode <= 0) return;
  TStoreWrite w;
  w.Kind = TStoreWrite::wkChargeEnd;
  w.Episode = aEpisode;
  w.ChargeType = aType;
  w.Time = aLocalStop;
  w.AmpHours = aAmpHours;
  w.WattHours = aWattHours;
  Push(std::move(w));
}

bool TStoreWriter::DropLocked(const TStoreWrite& w) {
  const bool full = fWaiting.size() >= kMaxWaiting;
  switch (w.Kind) {
    case TStoreWrite::wkAlarmStart:
      if (!full) return false;
      fDroppedStarts.insert(KeyOf(w));
      return true;
    case TStoreWrite::wkAlarmEnd: {
      // The end of a start that was dropped has no row to end.
      const auto it = fDroppedStarts.find(KeyOf(w));
      if (it == fDroppedStarts.end()) return false;
      fDroppedStarts.erase(it);
      return true;
    }
    case TStoreWrite::wkChargeStart:
      if (!full) return false;
      fDroppedEpisodes.insert(w.Episode);
      return true;
    case TStoreWrite::wkChargeTotals:
      return fDroppedEpisodes.count(w.Episode) != 0;
    case TStoreWrite::wkChargeEnd:
      return fDroppedEpisodes.erase(w.Episode) != 0;
    case TStoreWrite::wkCloseActive:
      return false;
  }
  return false;
}

bool TStoreWriter::Push(TStoreWrite aWrite) {
  bool firstDrop = false;
  {
    std::lock_guard g(fLock);
    if (DropLocked(aWrite)) {
      // Only starts are counted: an end or a step goes with its start.
      if (aWrite.Kind == TStoreWrite::wkAlarmStart || aWrite.Kind == TStoreWrite::wkChargeStart) {
        ++fDropped;
        firstDrop = fDroppedInSpell++ == 0;
      }
    } else {
      bool merged = false;
      if (aWrite.Kind == TStoreWrite::wkChargeTotals) {
        // The newest totals of an episode replace those still waiting (not the one being written).
        const auto it = fWaitingTotals.find(aWrite.Episode);
        if (it != fWaitingTotals.end()) {
          // The queue is in the order of its numbers.
          const auto at = std::lower_bound(fWaiting.begin(), fWaiting.end(), it->second,
                                           [](const TStoreWrite& w, uint64_t seq) { return w.Seq < seq; });
          if (at != fWaiting.end() && at->Seq == it->second && !(at == fWaiting.begin() && fApplying)) {
            at->AmpHours = aWrite.AmpHours;
            at->WattHours = aWrite.WattHours;
            aWrite.Seq = at->Seq;
            merged = true;
          }
        }
      }
      if (!merged) {
        aWrite.Seq = fNextSeq++;
        if (aWrite.Kind == TStoreWrite::wkChargeTotals) fWaitingTotals[aWrite.Episode] = aWrite.Seq;
        fWaiting.push_back(aWrite);
      }
      // A line of a number already in the file replaces that write when the file is read.
      if (fKeeping) AppendPendingLocked(EncodeStoreWrite(aWrite));
      fChanged.notify_all();
      return true;
    }
  }
  if (firstDrop)
    Log("Event store: %d rows wait for the database, the most it keeps; new alarm and charge starts are not kept "
        "until it takes rows again",
        static_cast<int64_t>(kMaxWaiting));
  return false;
}

bool TStoreWriter::Flush(std::chrono::milliseconds aTimeout) {
  std::unique_lock g(fLock);
  const uint64_t target = fNextSeq - 1;
  return fChanged.wait_for(g, aTimeout, [&] { return fLanded >= target || (fWaiting.empty() && !fApplying); });
}

size_t TStoreWriter::Waiting() const {
  std::lock_guard g(fLock);
  return fWaiting.size();
}

bool TStoreWriter::Failing() const {
  std::lock_guard g(fLock);
  return fFailing;
}

uint64_t TStoreWriter::Dropped() const {
  std::lock_guard g(fLock);
  return fDropped;
}

// ---- the thread ----

TStoreWriter::TOutcome TStoreWriter::Apply(const TStoreWrite& w, std::string& aMessage, bool& aDiskFull,
                                           int32_t& aCount) {
  aDiskFull = false;
  aCount = 0;
  try {
    TDataStoreAccess store = fStore ? fStore() : TDataStoreAccess({}, nullptr);
    if (!store) {
      aMessage = "The event store is not open";
      return TOutcome::Retry;
    }
    switch (w.Kind) {
      case TStoreWrite::wkAlarmStart:
      case TStoreWrite::wkAlarmEnd: {
        TAlarmStartEvent start;
        TAlarmEndEvent end;
        TAlarmEvent& e =
            w.Kind == TStoreWrite::wkAlarmStart ? static_cast<TAlarmEvent&>(start) : static_cast<TAlarmEvent&>(end);
        e.BatteryLabel = w.BatteryLabel;
        e.BatteryNo = w.BatteryNo;
        e.StringLabel = w.StringLabel;
        e.StringNo = w.StringNo;
        e.BlkFr = w.BlkFr;
        e.BlkTo = w.BlkTo;
        e.CellLabel = w.CellLabel;
        e.ProbeNumber = w.ProbeNumber;
        e.AlarmType = w.AlarmType;
        e.TimeStamp = w.TimeStamp;
        start.HighLimit = w.HighLimit;
        start.LowLimit = w.LowLimit;
        start.Value = w.Value;
        end.UserEnded = w.UserEnded;
        if (w.Kind == TStoreWrite::wkAlarmStart)
          store->WriteAlarmStart(start, w.Once);
        else
          aCount = store->WriteAlarmEnd(end);
        break;
      }
      case TStoreWrite::wkCloseActive:
        aCount = store->WriteCloseActive(w.Style, w.Time);
        break;
      case TStoreWrite::wkChargeStart:
        fEventIds[w.Episode] = store->WriteChargeStart(w.ChargeType, w.Time, w.BatteryNo, w.BatteryName, w.Once);
        break;
      case TStoreWrite::wkChargeTotals: {
        // An episode whose start never landed has no event to update.
        const auto it = fEventIds.find(w.Episode);
        if (it != fEventIds.end()) store->WriteChargeTotals(it->second, w.AmpHours, w.WattHours);
        break;
      }
      case TStoreWrite::wkChargeEnd: {
        const auto it = fEventIds.find(w.Episode);
        if (it == fEventIds.end()) break;
        store->WriteChargeEnd(it->second, w.ChargeType, w.Time, w.AmpHours, w.WattHours);
        fEventIds.erase(it);
        break;
      }
    }
    return TOutcome::Landed;
  } catch (const EStoreWrite& e) {
    aMessage = e.what();
    aDiskFull = e.DiskFull();
    return e.Transient() ? TOutcome::Retry : TOutcome::GiveUp;
  } catch (const std::exception& e) {
    // The write itself cannot be made (a local time that does not exist, a faulty record).
    aMessage = e.what();
    return TOutcome::GiveUp;
  }
}

void TStoreWriter::Run(std::stop_token aStop) {
  auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(kFirstRetry);
  std::string lastMessage;
  bool reportedFull = false;
  std::chrono::steady_clock::time_point spellStart;
  std::unique_lock g(fLock);
  while (!aStop.stop_requested()) {
    if (!fChanged.wait(g, aStop, [&] { return !fWaiting.empty(); })) break;
    const TStoreWrite write = fWaiting.front();
    fApplying = true;
    g.unlock();
    std::string message;
    bool diskFull = false;
    int32_t count = 0;
    const TOutcome outcome = Apply(write, message, diskFull, count);
    // What a write's landing says is in the log before Flush sees it landed.
    if (outcome == TOutcome::GiveUp) Log("%s; the row is given up", message);
    if (outcome == TOutcome::Landed && !write.LandedLog.empty()) Log(write.LandedLog, static_cast<int64_t>(count));
    g.lock();
    fApplying = false;
    if (outcome == TOutcome::Retry) {
      const bool first = !fFailing;
      if (first) {
        fFailing = true;
        spellStart = std::chrono::steady_clock::now();
        // From now on a program killed while the writes wait finds them at its next start.
        if (!fKeeping) KeepPendingLocked();
      }
      const size_t waiting = fWaiting.size();
      g.unlock();
      if (first || message != lastMessage)
        Log("%s; kept with %d waiting rows and written when the database takes them", message,
            static_cast<int64_t>(waiting));
      lastMessage = message;
      if (diskFull && !reportedFull) ReportDiskFull(kWriterName, true, message);
      reportedFull = reportedFull || diskFull;
      g.lock();
      fChanged.notify_all();
      fChanged.wait_for(g, aStop, delay, [] { return false; });
      delay = std::min(delay * 2, std::chrono::duration_cast<std::chrono::milliseconds>(kLongestRetry));
      continue;
    }
    // Landed, or given up: either way it leaves the queue.
    fWaiting.pop_front();
    fLanded = write.Seq;
    if (write.Kind == TStoreWrite::wkChargeTotals) {
      const auto it = fWaitingTotals.find(write.Episode);
      if (it != fWaitingTotals.end() && it->second == write.Seq) fWaitingTotals.erase(it);
    }
    if (fKeeping) {
      if (fWaiting.empty())
        DropPendingLocked();
      else
        AppendPendingLocked("D\t" + std::to_string(write.Seq));
    }
    const bool wasFailing = fFailing && outcome == TOutcome::Landed;
    if (outcome == TOutcome::Landed) fFailing = false;
    const bool drained = fWaiting.empty();
    const uint64_t droppedInSpell = drained ? fDroppedInSpell : 0;
    if (drained) fDroppedInSpell = 0;
    fChanged.notify_all();
    g.unlock();
    delay = std::chrono::duration_cast<std::chrono::milliseconds>(kFirstRetry);
    if (wasFailing) {
      lastMessage.clear();
      if (reportedFull) ReportDiskFull(kWriterName, false);
      reportedFull = false;
      const auto seconds =
          std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - spellStart).count();
      Log("Event store: the database takes rows again after %d s", static_cast<int64_t>(seconds));
    }
    if (droppedInSpell)
      Log("Event store: %d alarm or charge starts were not kept while the database could not be written",
          static_cast<int64_t>(droppedInSpell));
    g.lock();
  }
}

// ---- the pending file ----

bool TStoreWriter::AppendPendingLocked(const std::string& aLine) {
  if (fPendingFd < 0) return false;
  const off_t end = lseek(fPendingFd, 0, SEEK_END);
  if (WriteAllAt(fPendingFd, aLine + "\n")) return true;
  // A line cut short is no line: cut back to where it began.
  if (end >= 0 && ftruncate(fPendingFd, end) != 0) {
  }
  return false;
}

bool TStoreWriter::KeepPendingLocked() {
  if (fPendingFd < 0) {
    fPendingFd = open(fPendingFile.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fPendingFd < 0) return false;
  }
  // The file is empty whenever nothing waits, and then keeps its reserved room, which cutting it
  // would give back.
  struct stat st {};
  if (fstat(fPendingFd, &st) != 0 || (st.st_size > 0 && ftruncate(fPendingFd, 0) != 0)) return false;
  std::string text(kPendingHeader);
  text += '\n';
  for (const TStoreWrite& w : fWaiting) text += EncodeStoreWrite(w) + '\n';
  if (!WriteAllAt(fPendingFd, text)) {
    if (ftruncate(fPendingFd, 0) != 0) {
    }
    return false;
  }
  fKeeping = true;
  return true;
}

void TStoreWriter::DropPendingLocked() {
  fKeeping = false;
  if (fPendingFd < 0) return;
  if (ftruncate(fPendingFd, 0) != 0) return;
  // Room for the next spell, taken while the disk still has it.
  if (fallocate(fPendingFd, FALLOC_FL_KEEP_SIZE, 0, kPendingReserve) != 0) {
  }
}

void TStoreWriter::ReplayPendingFile() {
  std::lock_guard g(fLock);
  fPendingFd = open(fPendingFile.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fPendingFd < 0) {
    Log("Event store: the pending file %s cannot be opened: %s", fPendingFile, std::string(std::strerror(errno)));
    return;
  }
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = pread(fPendingFd, buffer, sizeof buffer, static_cast<off_t>(text.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  if (text.empty()) {
    DropPendingLocked();
    return;
  }
  std::map<uint64_t, TStoreWrite> writes;
  uint64_t landed = 0;
  size_t bad = 0;
  size_t at = 0;
  bool header = true;
  while (at < text.size()) {
    const size_t end = text.find('\n', at);
    // A last line without its end was cut short by the stop: it is no write.
    if (end == std::string::npos) {
      ++bad;
      break;
    }
    const std::string_view line(text.data() + at, end - at);
    at = end + 1;
    if (header) {
      header = false;
      if (line != kPendingHeader) {
        Log("Event store: %s is no pending file of this program; it is left as %s.bad", fPendingFile, fPendingFile);
        close(fPendingFd);
        fPendingFd = -1;
        std::rename(fPendingFile.c_str(), (fPendingFile + ".bad").c_str());
        fPendingFd = open(fPendingFile.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        DropPendingLocked();
        return;
      }
      continue;
    }
    if (line.size() > 2 && line.substr(0, 2) == "D\t") {
      uint64_t seq = 0;
      if (ReadInt(std::string(line.substr(2)), seq))
        landed = std::max(landed, seq);
      else
        ++bad;
      continue;
    }
    TStoreWrite w;
    std::string error;
    if (DecodeStoreWrite(line, w, error))
      writes[w.Seq] = std::move(w);  // a later line of the same number replaces the earlier (totals)
    else
      ++bad;
  }
  if (bad) Log("Event store: %d lines of the pending file could not be read", static_cast<int64_t>(bad));
  bool first = true;
  for (auto& [seq, w] : writes) {
    fNextSeq = std::max(fNextSeq, seq + 1);
    if (w.Episode >= fNextEpisode) fNextEpisode = w.Episode + 1;
    if (seq <= landed) continue;
    // The first write after the last noted one may have landed without its note.
    w.Once = first;
    first = false;
    if (w.Kind == TStoreWrite::wkChargeTotals) fWaitingTotals[w.Episode] = w.Seq;
    fWaiting.push_back(std::move(w));
  }
  fLanded = fWaiting.empty() ? fNextSeq - 1 : fWaiting.front().Seq - 1;
  if (fWaiting.empty()) {
    DropPendingLocked();
    return;
  }
  // The file already holds these writes under their numbers; new ones and notes go after them.
  fKeeping = true;
  Log("Event store: %d rows kept from the last run are written first", static_cast<int64_t>(fWaiting.size()));
}
