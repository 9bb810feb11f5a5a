/*
 * Runs one command-and-reply exchange at a time over a process-wide serial link and judges the
 * answer. TransmitFrame flushes stale input, waits out the rests the units need, writes the frame,
 * reads the reply and records it in the single TLinkState; CheckReply, CheckExtendedReply and the
 * Reply accessors then work on that record. A later exchange overwrites it, so a caller has to
 * hold the link's lock from the exchange until the reply is checked and decoded. A stop request,
 * held outside that state, cuts short the rests and keeps further frames off the wire.
 */
#include "link/QMComms.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <system_error>
#include <vector>

#include "core/base/Log.h"
#include "core/base/QMConfig.h"
#include "core/model/ModelLinks.h"
#include "core/model/ModelLock.h"
#include "link/PComm.h"
#include "link/QM_Calculator.h"
#include "link/QMCommsInternal.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/Format.h"

namespace {

// The stop request, made at load time so that a signal handler never creates it.
struct TLinkStop {
  std::atomic<bool> requested{false};
  // Non-blocking, so clearing a stop that was not requested returns at once instead of waiting for
  // a write. If creation fails the handle is negative and only the flag carries the stop.
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
};
TLinkStop gLinkStop;
static_assert(std::atomic<bool>::is_always_lock_free, "the stop flag is set from a signal handler");

}  // namespace

// The flag is set before the descriptor is written, so a thread woken by the descriptor already
// finds the flag true. Nothing here reads the descriptor back, so it stays readable for every
// waiter until ClearLinkStop.
void RequestLinkStop() {
  gLinkStop.requested.store(true);
  if (gLinkStop.fd >= 0) {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(gLinkStop.fd, &one, sizeof one);
  }
}

bool LinkStopRequested() { return gLinkStop.requested.load(); }

void ClearLinkStop() {
  gLinkStop.requested.store(false);
  if (gLinkStop.fd >= 0) {
    uint64_t value = 0;
    // One read returns the whole eventfd counter and sets it to zero, so several stop requests are
    // cleared together.
    [[maybe_unused]] ssize_t n = ::read(gLinkStop.fd, &value, sizeof value);
  }
}

int LinkStopHandle() { return gLinkStop.fd; }

const std::array<std::string_view, 2> ChargeTypeNames = {"Recharge", "Discharge"};

std::string CommsErrorText(int aCode) {
  std::string_view text = LinkResultText(aCode);
  return text.empty() ? "Err no " + std::to_string(aCode) : std::string(text);
}

namespace linkdetail {
namespace {

// Per command code 0x02 .. 0xC2: the rest a unit needs after its reply before the next command.
constexpr int kFirstTimed = 0x02;
constexpr int kLastTimed = 0xC2;
constexpr size_t kTimedCount = kLastTimed - kFirstTimed + 1;  // 193

// Rests are in milliseconds and indexed by command code minus kFirstTimed, so SVD (0x50) is entry
// 78. Codes not named here get 10 ms.
constexpr std::array<uint8_t, kTimedCount> MakeGaps() {
  std::array<uint8_t, kTimedCount> g{};
  for (auto& v : g) v = 10;
  g[0x50 - kFirstTimed] = 100;  // SVD
  g[0x60 - kFirstTimed] = 50;   // RZD
  g[0xBA - kFirstTimed] = 50;   // GZH
  g[0x66 - kFirstTimed] = 25;   // RVU
  g[0x68 - kFirstTimed] = 25;   // RTU
  return g;
}
constexpr auto kMinGaps = MakeGaps();

// Has to hold before a code is turned into a table index: a code below kFirstTimed would become a
// huge unsigned index.
bool Timed(int aCommand) { return aCommand >= kFirstTimed && aCommand <= kLastTimed; }

// Time stamps are microseconds of the link's stopwatch; 0 is "never", which counts from the start.
struct TCmdTimingData {
  std::array<int64_t, kTimedCount> stamps{};
};
struct TCUTimingObject {
  TCmdTimingData LastSent, LastReceived;
};

}  // namespace

struct TLinkState {
  // Recursive because public calls nest: EnsurePort calls SelectPort, CheckExtendedReply calls
  // CheckReply, and a holder of LockLink calls any of them.
  std::recursive_mutex cs;
  std::shared_ptr<IConnectable> port;
  // Borrowed, not owned: the object set here must outlive its use by the link. It is atomic
  // because the time-out getters read it without taking cs.
  std::atomic<const TTimeoutsConfig*> timeouts{nullptr};
  std::atomic<TQM_Calculator*> calculator{nullptr};
  TQM_Calculator ownCalculator;
  std::atomic<TRS485Mode> mode{rsHalfDuplex};
  std::atomic<bool> rawTraffic{false};
  std::atomic<bool> exchangeTimes{true};
  // Separate from cs, so LogTickCount can write a line while another thread is in the middle of an
  // exchange.
  std::mutex rawMutex;

  // Atomic, like receiveStamp, because TickLine reads both without holding cs.
  std::atomic<int64_t> startNanos{0};
  std::vector<TCUTimingObject> timing;  // unit n at n - 1
  int64_t latestILA = 0;
  std::atomic<int64_t> sendStamp{0}, receiveStamp{0};
  // 0 means no command yet; it lies below kFirstTimed, so it calls for no rest.
  uint8_t previousCommand = 0;

  std::array<uint8_t, kReplyBufferSize> rx{};
  int rxCount = 0;
  // Integers rather than bytes, so that -1 can mean "not recorded" and stay distinct from a
  // received 0xFF.
  std::array<int, kReplyBufferSize> received{};
  std::array<int, kReplyBufferSize> pattern{};
  int patternLength = 0;
  TReplyGroups groups;
  int lastGroup = -1;
  // Why each port last failed to open, as logged; a port that opens is taken out.
  std::map<int, std::string> openFailures;

  TLinkState() { Reset(); }

  // The stopwatch and the stamps have to restart together: stamps from the old stopwatch would lie
  // in the future of the new one and make SleepForGap wait far too long. The port, time-outs,
  // calculator and wiring mode are left as they are.
  void Reset() {
    startNanos = plat::Clock().MonotonicNanos();
    timing.clear();
    latestILA = 0;
    sendStamp = 0;
    receiveStamp = 0;
    previousCommand = 0;
    ClearReply();
    pattern.fill(-1);
    patternLength = 0;
    for (auto& g : groups) g.clear();
    lastGroup = -1;
    rawTraffic = false;
    exchangeTimes = true;
    openFailures.clear();
  }

  void ClearReply() {
    rx.fill(0xFF);
    received.fill(-1);
    rxCount = 0;
  }

  int64_t ElapsedMicros() const { return (plat::Clock().MonotonicNanos() - startNanos) / 1000; }

  // Grows the table up to the unit asked for: unit 3 on an empty table creates three records and
  // returns the one at index 2. Growing can move the records, so a returned pointer must not be
  // kept across a call for a higher unit. Address 0 has no record.
  TCUTimingObject* Timing(int aUnit) {
    if (aUnit <= 0 || aUnit > 255) return nullptr;
    if (timing.size() < static_cast<size_t>(aUnit)) timing.resize(static_cast<size_t>(aUnit));
    return &timing[static_cast<size_t>(aUnit) - 1];
  }
};

TLinkState& State() {
  static TLinkState state;
  return state;
}

// Takes no lock, so the caller must hold the link's. An index out of range gives the same 0xFF as
// an unfilled position; ReplyCount tells how many bytes really came.
uint8_t ReplyByte(int aIndex) {
  auto& st = State();
  return aIndex >= 0 && aIndex < kReplyBufferSize ? st.rx[static_cast<size_t>(aIndex)] : 0xFF;
}

int ReplyCount() { return State().rxCount; }

// Each group is four bytes with its value in the middle two, high byte first; here the upper half
// of the high byte is dropped. Middle bytes 3A 5C give 0xA5C, or 2652, while ReplyValue16 gives
// 0x3A5C, or 14940.
uint16_t ReplyValue12(int aGroup) {
  return static_cast<uint16_t>((ReplyByte(aGroup * 4 + 1) & 0x0F) << 8 | ReplyByte(aGroup * 4 + 2));
}

uint16_t ReplyValue16(int aGroup) {
  return static_cast<uint16_t>(ReplyByte(aGroup * 4 + 1) << 8 | ReplyByte(aGroup * 4 + 2));
}

int DefaultTimeout() {
  const TTimeoutsConfig* t = State().timeouts.load();
  return t ? t->Default() : 2000;
}

int CommandTimeout(TDCMCommand aCommand) {
  const TTimeoutsConfig* t = State().timeouts.load();
  if (t) return t->Get(aCommand);
  return aCommand == dcmcmd::RZD || aCommand == dcmcmd::RZN || aCommand == dcmcmd::GZH ? 15000 : 2000;
}

namespace {

std::string HexBytes(const uint8_t* aBytes, size_t aCount) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string s;
  s.reserve(aCount * 2);
  for (size_t i = 0; i < aCount; ++i) {
    s += kDigits[aBytes[i] >> 4];
    s += kDigits[aBytes[i] & 0x0F];
  }
  return s;
}

// Appends one line to the raw traffic log when its file exists and can be opened. Other programs
// (and other instances) append to the same file, so each line is written under the file's lock.
void RawLogLine(const std::string& aLine) {
  auto& st = State();
  std::lock_guard lock(st.rawMutex);
  std::string path = (plat::ProgramFolder() / "Raw485data.txt").string();
  // Opened without O_CREAT, so a missing file simply means that nothing is logged.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return;
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      // Saved first, because close may overwrite errno before the exception is built.
      int e = errno;
      ::close(fd);
      throw std::system_error(e, std::system_category(), "Raw485data.txt");
    }
  }
  std::string line = aLine + "\r\n";
  const char* p = line.data();
  size_t left = line.size();
  // A write may take only part of the line, so the rest is sent in further rounds under the same
  // lock. An error other than an interruption gives up the remainder silently.
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
  ::close(fd);  // releases the lock
}

std::string TickLine() {
  auto& st = State();
  int64_t ms = st.ElapsedMicros() / 1000;
  // Before the first reply the stamp is 0, so this equals the full tick count. With 5000 ms on the
  // stopwatch and a reply at 4200 ms the line ends in (+800ms).
  int64_t sinceReceive = ms - st.receiveStamp.load() / 1000;
  return "Tick count = " + std::to_string(ms) + " at " + plat::FormatDateTime("hh:nn:ss.zzz", plat::Now()) +
         plat::Format("(+%dms)", sinceReceive);
}

std::string Mnemonic(int aCommand) {
  const auto& names = CommandNames();
  auto it = names.find(static_cast<TDCMCommand>(aCommand));
  return it != names.end() && aCommand >= 0 && aCommand <= 0xFF ? it->second : "???";
}

// Sleeps until aRequiredMs have passed since aSinceMicros.
void SleepForGap(int aCommand, int aRequiredMs, int64_t aSinceMicros) {
  auto& st = State();
  int64_t elapsed = st.ElapsedMicros() - aSinceMicros;
  int64_t required = static_cast<int64_t>(aRequiredMs) * 1000;
  if (elapsed >= required) return;
  int64_t wait = required - elapsed;
  // In slices, so that a stop request ends the rest within one of them.
  constexpr int64_t kSliceMicros = 20000;
  // A wait of 50 ms is slept as 20, 20 and 10 ms.
  for (int64_t left = wait; left > 0 && !LinkStopRequested(); left -= kSliceMicros)
    plat::Clock().SleepFor(std::chrono::microseconds(std::min(left, kSliceMicros)));
  // Reports the planned wait rounded up to whole milliseconds, even when a stop ended it early.
  LogDebugFmt("CMD %.2x (%s) Sleeping for %dms (total required: %dms)..", aCommand, Mnemonic(aCommand),
              static_cast<int>((wait + 999) / 1000), aRequiredMs);
}

// Each rest is measured from its own stamp, so the rests overlap and the longest decides. With
// default settings and a first exchange 300 ms after the start, the ILA rest sleeps 200 ms and the
// SUA rest another 1500 ms, ending at 2000 ms. The caller holds the link's lock.
void WaitCommandGaps(int aPreviousCommand, int aAddress) {
  auto& st = State();
  const TTimeoutsConfig* t = st.timeouts.load();
  SleepForGap(dcmcmd::ILA, t ? t->ILA() : 500, st.latestILA);
  TCUTimingObject* unit = st.Timing(aAddress);
  // Address 0 has no record, so only the ILA rest applies to it.
  if (!unit) return;
  SleepForGap(dcmcmd::SUA, t ? t->SUA() : 2000, unit->LastSent.stamps[dcmcmd::SUA - kFirstTimed]);
  // The first exchange has no previous command, and a code outside the table has no rest.
  if (Timed(aPreviousCommand)) {
    size_t i = static_cast<size_t>(aPreviousCommand - kFirstTimed);
    // Looks up the previous command in the record of the unit addressed now. If that command went
    // to another unit, its reply does not hold up this one.
    SleepForGap(aPreviousCommand, kMinGaps[i], unit->LastReceived.stamps[i]);
  }
}

void StampCommandSent(int aCommand, int aAddress) {
  auto& st = State();
  int64_t now = st.ElapsedMicros();
  // Kept outside the unit records because the ILA rest applies to the next command whatever its
  // address.
  if (aCommand == dcmcmd::ILA) st.latestILA = now;
  TCUTimingObject* unit = st.Timing(aAddress);
  if (unit && Timed(aCommand)) unit->LastSent.stamps[static_cast<size_t>(aCommand - kFirstTimed)] = now;
}

// Copies receiveStamp, which must therefore be set first. TransmitFrame also calls this after a
// silent time-out, so the rest then counts from the end of the wait.
void StampReplyReceived(int aCommand, int aAddress) {
  auto& st = State();
  TCUTimingObject* unit = st.Timing(aAddress);
  if (unit && Timed(aCommand))
    unit->LastReceived.stamps[static_cast<size_t>(aCommand - kFirstTimed)] = st.receiveStamp.load();
}

void FlushInputLocked() {
  auto& st = State();
  if (!st.port) return;
  uint8_t sink[64];
  // Bounded, so that a line that never stops talking cannot hold the link for ever.
  for (int rounds = 0; rounds < 1024; ++rounds) {
    int waiting = st.port->CountRX();
    if (waiting < 1 || waiting > 65534) return;
    // Reads with no waiting time and at most 64 bytes a round, so one flush drops no more than
    // 65536 bytes.
    if (st.port->ReadData(sink, std::min<int>(waiting, sizeof sink), 0) <= 0) return;
  }
}

}  // namespace
}  // namespace linkdetail

using linkdetail::State;

void SetLinkPort(std::shared_ptr<IConnectable> aPort) {
  auto& st = State();
  std::lock_guard lock(st.cs);
  st.port = std::move(aPort);
}

// The returned pointer shares ownership, so the port object stays alive for the caller even if
// SetLinkPort replaces it meanwhile.
std::shared_ptr<IConnectable> LinkPort() {
  auto& st = State();
  std::lock_guard lock(st.cs);
  return st.port;
}

void SetLinkTimeouts(const TTimeoutsConfig* aTimeouts) { State().timeouts = aTimeouts; }

void SetLinkCalculator(TQM_Calculator* aCalculator) { State().calculator = aCalculator; }

TQM_Calculator& LinkCalculator() {
  auto& st = State();
  TQM_Calculator* c = st.calculator.load();
  return c ? *c : st.ownCalculator;
}

TRS485Mode RS485Mode() { return State().mode.load(); }
void SetRS485Mode(TRS485Mode aMode) { State().mode = aMode; }
bool LogRaw485Data() { return State().rawTraffic.load(); }
void SetLogRaw485Data(bool aOn) { State().rawTraffic = aOn; }
bool LogExchangeTimes() { return State().exchangeTimes.load(); }
void SetLogExchangeTimes(bool aOn) { State().exchangeTimes = aOn; }

void InitializeLink() {
  auto& st = State();
  std::lock_guard lock(st.cs);
  st.Reset();
}

// The caller must keep the returned object: dropping it releases the lock at once.
std::unique_lock<std::recursive_mutex> LockLink() { return std::unique_lock(State().cs); }
std::unique_lock<std::recursive_mutex> TryLockLink() { return std::unique_lock(State().cs, std::try_to_lock); }

int SendCommand(TDCMCommand aCommand, uint8_t aParam1, uint8_t aParam2, int aTimeout, int& aResult,
                int aExpected, uint8_t aAddress) {
  return TransmitFrame(BuildFrame(aCommand, aParam1, aParam2, 1, aAddress), aExpected, aResult, aTimeout);
}

int SendCommandCode(int aCommand, uint8_t aParam1, uint8_t aParam2, int aTimeout, int& aResult,
                    int aExpected, uint8_t aAddress) {
  return SendCommand(static_cast<TDCMCommand>(aCommand), aParam1, aParam2, aTimeout, aResult, aExpected,
                     aAddress);
}

// Makes one attempt and leaves the reply for CheckReply, which sets its own result code. A return
// of 99 means "not sent or cut short" and is no byte count, so aResult has to be looked at before
// the return value is used.
int TransmitFrame(const TSerialDataTransmit& aFrame, int aExpected, int& aResult, int aTimeout) {
  using namespace linkdetail;
  // Bytes 0 and 3 are read below as the command and the address.
  if (aFrame.size() < 4) throw EAssertionFailed();
  // An exchange can take seconds: holding the model lock through it would stall every reader and
  // the main thread.
  if (TModelLock::Held()) throw EModelAssertion("a link exchange is made while the model lock is held");
  auto& st = State();
  const uint8_t command = aFrame[0];
  const uint8_t address = aFrame[3];
  if (aTimeout == -1) aTimeout = DefaultTimeout();

  std::lock_guard lock(st.cs);
  if (!st.port || !st.port->Connected() || LinkStopRequested()) {
    // Nothing goes on the wire; a reply left from an earlier exchange must not be checked as the
    // answer to this one.
    st.ClearReply();
    st.lastGroup = -1;
    aResult = lrNotSent;
    return 99;
  }
  // Its destructor notes the command on every way out from here on, including a failed write or an
  // exception. WaitCommandGaps below therefore still sees the earlier command, and the update
  // happens before the lock is released.
  struct PreviousCommand {
    TLinkState& st;
    uint8_t command;
    ~PreviousCommand() { st.previousCommand = command; }
  } previous{st, command};

  aResult = lrOK;
  st.lastGroup = -1;
  // Late bytes of an earlier reply would otherwise be read as the start of this one and shift
  // every group.
  FlushInputLocked();
  WaitCommandGaps(st.previousCommand, address);
  // A stop also ends the rests early, so the unit may not be ready and the frame must not go out.
  if (LinkStopRequested()) {
    st.ClearReply();
    aResult = lrNotSent;
    return 99;
  }

  // Read once, so that the sending and receiving lines of an exchange appear together even if
  // logging is switched in between.
  const bool raw = st.rawTraffic.load();
  if (raw) {
    RawLogLine("");
    RawLogLine(TickLine());
    RawLogLine("Sending: " + HexBytes(aFrame.data(), aFrame.size()));
  }

  st.sendStamp = st.ElapsedMicros();
  const int length = static_cast<int>(aFrame.size());
  int written = st.port->SendData(aFrame.data(), length, 500);
  if (written < length) {
    aResult = lrNotSent;
    st.ClearReply();
    return 99;
  }
  StampCommandSent(command, address);

  st.ClearReply();
  const bool full = st.mode.load() == rsFullDuplex;
  // The buffer bounds what can be asked for; in full duplex the echo of the frame comes first.
  const int expected = std::clamp(aExpected, 0, full ? kReplyBufferSize - 4 : kReplyBufferSize);
  int kept;
  bool nothing;
  if (full) {
    // For 8 expected bytes this asks for 12. All 12 leave 8 after the echo is dropped; exactly 4
    // are the echo alone and count as nothing received.
    int n = st.port->ReadData(st.rx.data(), expected + 4, aTimeout);
    kept = n - 4;
    nothing = n == 0 || n == 4;
    if (kept > 0) {
      std::memmove(st.rx.data(), st.rx.data() + 4, static_cast<size_t>(kept));
      // Moving the reply down leaves its last bytes standing a second time behind it; they are
      // overwritten with the filler.
      std::fill(st.rx.begin() + kept, st.rx.end(), 0xFF);
    } else {
      st.rx.fill(0xFF);
    }
  } else {
    kept = st.port->ReadData(st.rx.data(), expected, aTimeout);
    nothing = kept == 0;
  }
  // kept is negative when less than the four echo bytes arrived.
  st.rxCount = std::max(kept, 0);
  // A read that the stop cut short is no answer of the unit: nothing may be concluded from it.
  if (LinkStopRequested() && kept < expected) {
    st.ClearReply();
    aResult = lrNotSent;
    return 99;
  }

  st.receiveStamp = st.ElapsedMicros();
  StampReplyReceived(command, address);

  if (raw) {
    RawLogLine(plat::Format("Received[%d] : ", st.rxCount) + HexBytes(st.rx.data(), static_cast<size_t>(st.rxCount)));
    int64_t tx = st.sendStamp.load() / 1000, rxs = st.receiveStamp.load() / 1000;
    if (st.exchangeTimes.load() && rxs >= tx)
      RawLogLine(plat::Format("Elapsed time : %d mSecs (TX @ %d, RX @ %d ticks)", static_cast<int>(rxs - tx),
                              static_cast<uint32_t>(tx), static_cast<uint32_t>(rxs)));
  }

  // A full-duplex read of part of the echo keeps nothing but is not "nothing received": the check
  // that follows sees the unfilled buffer. A silent line is "nothing received" in either mode.
  if (!nothing) {
    const int last = std::min(expected, kReplyBufferSize - 1);
    // Positions that a short reply did not fill are recorded as 0xFF, not -1. With 8 bytes
    // expected and 5 received, a pattern asking for 0 at byte 5 finds a wrong byte
    // (lrDCMDataIncorrect), not a missing one (lrNoDCMData).
    for (int i = 0; i <= last; ++i) st.received[static_cast<size_t>(i)] = st.rx[static_cast<size_t>(i)];
    // Only whole groups are turned into text: 10 bytes give two, and the last 2 bytes are left
    // out. Texts beyond lastGroup may still be those of an earlier reply.
    for (int g = 0; g + 4 <= st.rxCount && st.lastGroup + 1 < static_cast<int>(st.groups.size()); g += 4) {
      st.groups[static_cast<size_t>(++st.lastGroup)] = HexBytes(&st.rx[static_cast<size_t>(g)], 4);
    }
  } else {
    aResult = lrNoLoopBack;
  }
  return st.rxCount;
}

// Overwrites the result of the exchange, so a silent line shows here as a mismatch and no longer
// as lrNoLoopBack.
int CheckReply(std::span<const int> aPattern, int& aResult) {
  auto& st = State();
  std::lock_guard lock(st.cs);
  st.pattern.fill(-1);
  st.patternLength = static_cast<int>(std::min<size_t>(aPattern.size(), linkdetail::kReplyBufferSize));
  std::copy_n(aPattern.begin(), st.patternLength, st.pattern.begin());

  aResult = lrOK;
  for (size_t i = 0; i < aPattern.size(); ++i) {
    const int want = aPattern[i];
    const int got = i < st.received.size() ? st.received[i] : -1;
    if (want == -1 || want == got) continue;
    // An echo mismatch does not end the comparison, because a later wrong byte must still turn 5
    // into 9. The first mismatch after the echo does end it.
    if (i < 4) {
      aResult = lrEchoIncorrect;
      continue;
    }
    if (got == -1) {
      if (aResult == lrOK) aResult = lrNoDCMData;
    } else {
      aResult = aResult == lrEchoIncorrect ? lrEchoAndDCMIncorrect : lrDCMDataIncorrect;
    }
    break;
  }

  int dcmError = 0;
  // A second group starting with 0x28 carries an error code in its third byte. A cleared buffer
  // holds 0xFF at byte 4 and so reports no error.
  if (st.rx[4] == 0x28 && st.rx[6] > 0) {
    dcmError = st.rx[6];
    LogErrorFmt("DCM error code %d returned from unit", dcmError);
    if (aResult == lrOK) aResult = lrDCMDataIncorrect;
    else if (aResult == lrEchoIncorrect) aResult = lrEchoAndDCMIncorrect;
    // Error 1 replaces whatever the comparison found. Other codes turn 0 into 7 and 5 into 9, and
    // leave 6 standing.
    if (dcmError == 1) aResult = lrUnitTooWarm;
  }
  return dcmError;
}

int CheckExtendedReply(TDCMCommand aCommand, uint8_t aAddress, int aValueCount) {
  auto& st = State();
  std::lock_guard lock(st.cs);
  // More values than the buffer holds compare as missing data (6), so the count needs no other bound.
  const int n = std::clamp(aValueCount, 0, linkdetail::kReplyBufferSize / 4);
  const bool crc = IsCrcCommand(aCommand);
  // Address 5 is answered as 0x85; the mask wraps higher ones, so 0x90 becomes 0x10.
  const int a = (aAddress + 0x80) & 0xFF;
  std::vector<int> pattern;
  pattern.reserve(static_cast<size_t>(n + 2) * 4);
  // The expected layout is the command's own group, then one group per value starting with 0, then
  // for CRC commands a group starting with 4. Two values with a CRC make 16 bytes.
  pattern.insert(pattern.end(), {aCommand, -1, -1, a});
  for (int i = 0; i < n; ++i) pattern.insert(pattern.end(), {0, -1, -1, a});
  if (crc) pattern.insert(pattern.end(), {4, -1, -1, a});
  int result = lrOK;
  CheckReply(pattern, result);
  // The CRC is compared only once the layout fits, so a layout failure keeps its own, more exact
  // code.
  if (result == lrOK && crc) {
    TQMResponse response(std::span<const uint8_t>(st.rx.data(), static_cast<size_t>(st.rxCount)));
    if (response.CalculateCRC() != response.CRC()) result = lrCRCIncorrect;
  }
  return result;
}

// Entries after aLastIndex can be left over from earlier replies and must not be used.
void GetReplyGroups(TReplyGroups& aTexts, int& aLastIndex) {
  auto& st = State();
  std::lock_guard lock(st.cs);
  aTexts = st.groups;
  aLastIndex = st.lastGroup;
}

// Closes and reopens even when the port already has this number; EnsurePort is the call that
// leaves a working port alone. Failure is only logged, so callers learn of it from PortConnected
// or from lrNotSent.
void SelectPort(int aPortNo) {
  auto& st = State();
  std::lock_guard lock(st.cs);
  if (!st.port) return;
  st.port->Disconnect();
  st.port->SetComPort(aPortNo);
  if (st.port->Connect()) {
    st.openFailures.erase(aPortNo);
    return;
  }
  // Every sender asks for the port before its attempts: why it does not open is said once, and
  // again when the reason changes or after it opened in between.
  const std::string why = st.port->OpenError();
  const auto told = st.openFailures.find(aPortNo);
  if (told != st.openFailures.end() && told->second == why) return;
  st.openFailures[aPortNo] = why;
  LogErrorFmt("Port COM%d could not be opened: %s", aPortNo, why.empty() ? std::string("no reason given") : why);
}

void EnsurePort(int aPortNo) {
  auto& st = State();
  std::lock_guard lock(st.cs);
  if (!st.port) return;
  if (st.port->GetComPort() == aPortNo && st.port->Connected()) return;
  SelectPort(aPortNo);
}

void DisconnectPort() {
  auto& st = State();
  std::lock_guard lock(st.cs);
  if (st.port) st.port->Disconnect();
}

bool PortConnected() {
  auto& st = State();
  std::lock_guard lock(st.cs);
  return st.port && st.port->Connected();
}

// Holds the link's lock for the whole search, so exchanges of other threads wait until it ends.
// The port in use before is closed and not restored; the caller has to select one afterwards. Port
// 5 is reported at index 4.
void ScanComPorts(TPortNumberArray& aFound) {
  auto& st = State();
  std::lock_guard lock(st.cs);
  aFound.fill(false);
  if (!st.port) return;
  for (int n = 1; n <= 16; ++n) {
    st.port->Disconnect();
    st.port->SetComPort(n);
    aFound[static_cast<size_t>(n - 1)] = st.port->Connect();
    // A search expects ports that do not open and says nothing of them.
    if (aFound[static_cast<size_t>(n - 1)]) st.openFailures.erase(n);
  }
}

void FlushInput() {
  auto& st = State();
  std::lock_guard lock(st.cs);
  linkdetail::FlushInputLocked();
}

// Writes whether or not raw logging is switched on; only the log file has to exist.
void LogTickCount() { linkdetail::RawLogLine(linkdetail::TickLine()); }
