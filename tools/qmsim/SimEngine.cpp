/*
 * Plays the units of a loop by turning each four-byte command frame into a reply. Handle counts
 * the frame, checks it against the recorded rest times, lets Answer change the installation and
 * build the reply, and lets ApplyFaults spoil that reply last. The caller sends the bytes and
 * reports the time to ReplySent, from which CheckRests measures later frames. Replies are made of
 * four-byte groups put together by Builder, the first echoing the command. SimFault::Parse turns a
 * line of text into a fault for the engine's list.
 */
#include "tools/qmsim/SimEngine.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <sstream>

#include "link/QMFrame.h"

namespace qmsim {
namespace {

// Command codes of the loop.
enum : uint8_t {
  DATA = 0x02, CDC = 0x40, SDC = 0x42, LED = 0x44, ALB = 0x46, CPF = 0x4A, ILA = 0x4C, RST = 0x4E,
  SVD = 0x50, RZD = 0x60, SUA = 0x61, RVD = 0x64, RVU = 0x66, MSG = 0x67, RTU = 0x68, RSD = 0x6A,
  XTR = 0x6B, RVN = 0x8C, RZN = 0x8E, SFU = 0x94, GFU = 0xB0, GTU = 0xB2, GVH = 0xB8, GZH = 0xBA,
  GSD = 0xBC, SSF = 0xC0, GSF = 0xC2
};

struct Name {
  const char* name;
  uint8_t code;
};
// Serves both directions: Parse looks up a code by name, Text a name by code. A command left out
// here can still be given to Parse as a hexadecimal code.
constexpr Name kNames[] = {{"DATA", DATA}, {"CDC", CDC}, {"SDC", SDC}, {"LED", LED}, {"ALB", ALB},
                           {"CPF", CPF},   {"ILA", ILA}, {"RST", RST}, {"SVD", SVD}, {"RZD", RZD},
                           {"SUA", SUA},   {"RVD", RVD}, {"RVU", RVU}, {"MSG", MSG}, {"RTU", RTU},
                           {"RSD", RSD},   {"XTR", XTR}, {"RVN", RVN}, {"RZN", RZN}, {"SFU", SFU},
                           {"GFU", GFU},   {"GTU", GTU}, {"GVH", GVH}, {"GZH", GZH}, {"GSD", GSD},
                           {"SSF", SSF},   {"GSF", GSF}};

// Commands that need a DCM in byte 2. RVD, RVU and RTU are absent because with byte 2 zero the
// control unit answers them itself; Answer handles that case.
bool DcmAddressed(uint8_t c) {
  switch (c) {
    case RZD: case RSD: case RVN: case RZN: case SFU: case GFU: case GTU: case GVH: case GZH: case GSD:
    case SSF: case GSF:
      return true;
    default:
      return false;
  }
}

// Collects a reply in groups of four bytes, each ending in the unit's address plus 0x80, so unit 1
// signs with 0x81.
class Builder {
 public:
  explicit Builder(int aCu) : fAddress(static_cast<uint8_t>((aCu + 0x80) & 0xFF)) {}
  void Group(int b0, int b1, int b2) {
    bytes.insert(bytes.end(), {static_cast<uint8_t>(b0), static_cast<uint8_t>(b1), static_cast<uint8_t>(b2), fAddress});
  }
  // Clamped before splitting, so an out-of-range value sticks at the limit instead of wrapping:
  // 5000 becomes 4095 and is sent as 0x0F, 0xFF.
  void Value12(long v) {
    v = std::clamp(v, 0L, 4095L);
    Group(0, static_cast<int>(v >> 8), static_cast<int>(v & 0xFF));
  }
  void Value16(long v) {
    v = std::clamp(v, 0L, 65535L);
    Group(0, static_cast<int>(v >> 8), static_cast<int>(v & 0xFF));
  }
  // The CRC group, computed by the link's own reply code.
  void Crc() {
    // The group goes in with zeros first, because the reply code is given the whole reply
    // including it. The result then replaces the two zeros, high byte first. Call this last: a
    // group added later would not be covered.
    Group(4, 0, 0);
    uint16_t crc = TQMResponse(bytes).CalculateCRC();
    bytes[bytes.size() - 3] = static_cast<uint8_t>(crc >> 8);
    bytes[bytes.size() - 2] = static_cast<uint8_t>(crc & 0xFF);
  }
  std::vector<uint8_t> bytes;

 private:
  uint8_t fAddress;
};

long Round(double v) { return std::lround(v); }

// "02.20" -> 0x02, 0x20.
std::pair<int, int> FirmwareBytes(const std::string& f) {
  // The digits are read as hexadecimal, so each decimal digit keeps its own nibble. Text that is
  // not five characters long gives 0, 0; the separator at index 2 is skipped unchecked.
  auto hex = [](std::string_view s) {
    int v = 0;
    std::from_chars(s.data(), s.data() + s.size(), v, 16);
    return v;
  };
  if (f.size() != 5) return {0, 0};
  return {hex(std::string_view(f).substr(0, 2)), hex(std::string_view(f).substr(3, 2))};
}

// Sums the values from the last to the first, so each entry holds its own value plus those after
// it: {1, 2, 3, 4} gives {10, 9, 7, 4}.
std::array<double, 4> Taps(const std::array<double, 4>& v) {
  std::array<double, 4> t{};
  t[3] = v[3];
  for (int i = 2; i >= 0; --i) t[static_cast<size_t>(i)] = v[static_cast<size_t>(i)] + t[static_cast<size_t>(i) + 1];
  return t;
}

double VoltageMultiplier(const std::string& firmware) { return firmware == "02.03" ? 62.83636 : 68.21282; }

// The control unit's analogue block by its firmware: two currents, two temperatures.
std::array<long, 4> AnalogueBlock(const SimCu& c, bool aExtra) {
  // A current of 0 is sent as 2048 in both scalings, which leaves room for negative ones. The
  // scalings differ otherwise: a temperature of 25 gives 2441 on firmware 01.01 and 1250
  // elsewhere. With aExtra the newer scaling applies whatever the firmware.
  std::array<long, 4> x{};
  const bool old = !aExtra && c.firmware == "01.01";
  for (size_t i = 0; i < 2; ++i)
    x[i] = old ? Round(c.current[i] * 0.001 * 4096 / 10 + 2048) : Round(c.current[i] * 2 + 2048);
  for (size_t i = 0; i < 2; ++i)
    x[i + 2] = old ? Round((c.temperature[i] + 273) / 0.12207034) : Round(c.temperature[i] / 0.02);
  return x;
}

double OhmicPerCount(const std::string& firmware) {
  return firmware == "02.03" ? 0.00160153 * 0.001220703125 * 1000 : 0.0063;
}

// The high nibble plus one, held to 1 to 4 so that callers can index the four ohmic values with it
// minus one: 0x20 gives 3, 0xF0 gives 4.
int Channel(uint8_t aParam1) { return std::clamp((aParam1 >> 4) + 1, 1, 4); }

// The relay a frame's byte 1 addresses: its high nibble, 1 to 16.
int RelayOf(uint8_t aParam1) { return (aParam1 >> 4) + 1; }

}  // namespace

bool SimFault::Parse(const std::string& aText, SimFault& f, std::string& err) {
  std::istringstream in(aText);
  std::string target, command, kind, count, relay;
  in >> target >> command >> kind;
  // A missing kind takes the same error path as a surplus option, as both break the expected form.
  bool extra = kind.empty();
  // Count and relay may come in either order. A slot that is already filled means the option was
  // given twice, which ends the loop with an error.
  for (std::string option; !extra && in >> option;) {
    std::string& slot = option.rfind("relay=", 0) == 0 ? relay : count;
    extra = !slot.empty();
    slot = option;
  }
  if (extra) {
    err = "expected: <target> <command> <kind>[:<value>] [count] [relay=<n>]";
    return false;
  }
  // From here on the fields are filled one by one, so after a failure f may hold part of the
  // fault; use it only when the result is true.
  f = SimFault{};
  // Accepts a number only if it takes up the whole text, so "2x" and empty text fail.
  auto number = [](std::string_view s, int& out) {
    auto r = std::from_chars(s.data(), s.data() + s.size(), out);
    return !s.empty() && r.ec == std::errc() && r.ptr == s.data() + s.size();
  };
  std::string t = target;
  for (char& c : t) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (t != "*") {
    size_t dot = t.find(".DCM");
    // The prefix test must come first, since substr(2) would throw on a shorter text. For
    // "CU1.DCM3" the dot is at 3: one character from index 2 gives unit 1, and the rest from index
    // 7 gives DCM 3.
    if (t.rfind("CU", 0) != 0 || !number(std::string_view(t).substr(2, dot == std::string::npos ? std::string::npos : dot - 2), f.cu) ||
        (dot != std::string::npos && !number(std::string_view(t).substr(dot + 4), f.unit))) {
      err = "target must be *, CU<n> or CU<n>.DCM<m> (DCM0: the control unit itself)";
      return false;
    }
  }
  std::string c = command;
  for (char& ch : c) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  if (c != "*") {
    for (const auto& n : kNames) {
      if (c == n.name) f.command = n.code;
    }
    // Still -1 means no name matched. The text is in upper case by now, hence the prefix "0X";
    // "0x4c" gives 76, the code of ILA.
    if (f.command < 0) {
      int code = 0;
      if (c.rfind("0X", 0) == 0) {
        auto r = std::from_chars(c.data() + 2, c.data() + c.size(), code, 16);
        if (r.ec == std::errc() && r.ptr == c.data() + c.size() && code >= 0 && code <= 255) f.command = code;
      }
    }
    if (f.command < 0) {
      err = "unknown command '" + command + "'";
      return false;
    }
  }
  std::string k = kind, value;
  // "short:20" splits into the kind "short" and the value "20". With nothing after the colon the
  // value stays -1, as if none had been given.
  if (size_t colon = k.find(':'); colon != std::string::npos) {
    value = k.substr(colon + 1);
    k.resize(colon);
  }
  for (char& ch : k) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (k == "noreply") f.kind = FaultKind::NoReply;
  else if (k == "short") f.kind = FaultKind::Short;
  else if (k == "echo") f.kind = FaultKind::Echo;
  else if (k == "dcmerror") f.kind = FaultKind::DcmError;
  else if (k == "crc") f.kind = FaultKind::Crc;
  else if (k == "warm") f.kind = FaultKind::Warm;
  else {
    err = "kind must be noreply, short[:bytes], echo, dcmerror[:code], crc or warm";
    return false;
  }
  if (!value.empty() && (!number(value, f.value) || f.value < 0 || f.value > 255)) {
    err = "bad value '" + value + "'";
    return false;
  }
  if (!count.empty() && (!number(count, f.remaining) || f.remaining < 1)) {
    err = "count must be a positive number";
    return false;
  }
  // Index 6 is the first character after "relay=".
  if (!relay.empty() && (!number(std::string_view(relay).substr(6), f.relay) || f.relay < 1 || f.relay > 16)) {
    err = "relay must be 1 to 16";
    return false;
  }
  return true;
}

// One line of blank-separated key=value pairs. The violation text is joined with hyphens so that
// it stays a single word at the end.
std::string SimStats::Text() const {
  std::string s = "frames=" + std::to_string(frames) + " replies=" + std::to_string(replies) +
                  " gap-violations=" + std::to_string(gapViolations) + " faults=" + std::to_string(faults) +
                  " unknown=" + std::to_string(unknown);
  // Frames per command, by name ("ALB=3"), in code order.
  for (const auto& [code, count] : perCommand) {
    std::string name;
    for (const Name& n : kNames)
      if (n.code == code) name = n.name;
    if (name.empty()) name = "0x" + std::to_string(code);
    s += " " + name + "=" + std::to_string(count);
  }
  if (!lastViolation.empty()) s += " last-violation=" + lastViolation;
  return s;
}

SimEngine::SimEngine(SimInstallation aInstallation) : fInstallation(std::move(aInstallation)) {}

int64_t SimEngine::WireMicros(size_t aBytes) const {
  // Four bytes at 9600 baud take 4166 microseconds, rounded down. A baud of 0 counts as 1 to avoid
  // dividing by zero.
  return static_cast<int64_t>(aBytes) * 10 * 1'000'000 / std::max<uint32_t>(fInstallation.loop.baud, 1);
}

int SimEngine::RestAfter(uint8_t aCommand) {
  switch (aCommand) {
    case SVD: return 100;
    case RZD: case GZH: return 50;
    case RVU: case RTU: return 25;
    default: return 10;
  }
}

// Compares the time since each relevant event with the rest it demands. One frame can break
// several rests; each is counted, and lastViolation keeps the last.
void SimEngine::CheckRests(uint8_t aCommand, int aCu, int64_t aNow, bool& aTooEarly) {
  auto violation = [&](const std::string& what, int64_t since, int restMs) {
    // What is missing from the rest, in microseconds: 97 ms into a rest of 100 ms leaves 3000,
    // within the default tolerance of 5000, while 90 ms leaves 10000 and counts as a violation
    // when the slack is 0.
    int64_t left = static_cast<int64_t>(restMs) * 1000 - (aNow - since);
    // A rest measured a little short is scheduling jitter between the two processes, not a link
    // that failed to wait.
    if (left <= fToleranceMicros + fSlackMicros) return;
    aTooEarly = true;
    ++fStats.gapViolations;
    char buf[160];
    std::snprintf(buf, sizeof buf, "0x%02X-to-CU%d-%lldus-into-%s-rest-slack-%lldus", aCommand, aCu,
                  static_cast<long long>(aNow - since), what.c_str(), static_cast<long long>(fSlackMicros));
    fStats.lastViolation = buf;
  };
  const SimLoop& loop = fInstallation.loop;
  // The rest after ILA binds every later frame, so it is checked before broadcasts leave; the
  // rests below belong to a single unit.
  if (fLastIla >= 0) violation("ILA", fLastIla, loop.ilaRest);
  if (aCu < 1) return;
  if (auto it = fLastSua.find(aCu); it != fLastSua.end()) violation("SUA", it->second, loop.suaRest);
  // Looks up when this unit last answered the command code handled just before this frame; -1
  // means there was no earlier frame. Without a recorded reply there is no rest to check.
  if (fPreviousCommand >= 0) {
    auto unit = fLastReply.find(aCu);
    if (unit != fLastReply.end()) {
      auto it = unit->second.find(static_cast<uint8_t>(fPreviousCommand));
      if (it != unit->second.end()) {
        char name[16];
        std::snprintf(name, sizeof name, "0x%02X", static_cast<unsigned>(fPreviousCommand & 0xFF));
        violation(name, it->second, RestAfter(static_cast<uint8_t>(fPreviousCommand)));
      }
    }
  }
}

// Rest times and faults are kept, so the next frame is still measured against what came before the
// reset.
void SimEngine::ResetStats() {
  fStats = {};
  for (auto& [n, cu] : fInstallation.cus) {
    for (auto& [at, contact] : cu.contacts) contact.sdc = contact.cdc = contact.changes = 0;
  }
}

SimAnswer SimEngine::Handle(const std::array<uint8_t, 4>& aFrame, int64_t aNow) {
  SimAnswer out;
  const uint8_t cmd = aFrame[0];
  out.command = cmd;
  out.cu = aFrame[3];
  ++fStats.frames;
  ++fStats.perCommand[cmd];
  bool tooEarly = false;
  // Must run before this frame updates fPreviousCommand, fLastIla and fLastSua, or the frame would
  // be measured against itself.
  CheckRests(cmd, out.cu, aNow, tooEarly);
  fPreviousCommand = cmd;

  // ILA and RST return before Answer and ApplyFaults, so they get no reply and use up no fault.
  if (cmd == ILA) {
    fLastIla = aNow;
    return out;
  }
  if (cmd == RST) {
    for (auto& [n, cu] : fInstallation.cus) {
      // Opens the contacts without touching their counters, so a reset does not show up as a
      // change.
      for (auto& [at, contact] : cu.contacts) contact.closed = false;
      cu.ledUnit = cu.ledCode = -1;
      cu.buzzer = false;
      cu.pendingSsfDcm = -1;
      for (auto& d : cu.dcms) d.hasSnapshot = false;
    }
    return out;
  }
  // This rest runs from the arrival of the frame, not from the reply, and is noted even if no unit
  // has that number.
  if (cmd == SUA) fLastSua[out.cu] = aNow;
  Answer(aFrame, out);
  // Answer has already run, so the command takes effect although the reply is dropped. ApplyFaults
  // then sees an empty reply and leaves the fault counts alone.
  if (tooEarly && fInstallation.loop.strictGaps) out.reply.clear();
  ApplyFaults(aFrame, out);
  return out;
}

// Handle cannot note this time itself, because the rest starts when the reply has left. Without
// this call CheckRests has no reply to measure from.
void SimEngine::ReplySent(const SimAnswer& aAnswer, int64_t aNow) {
  ++fStats.replies;
  if (aAnswer.cu >= 1) fLastReply[aAnswer.cu][aAnswer.command] = aNow;
}

// Builds the reply in b and moves it to out just before returning; a path that returns without the
// move leaves the unit silent.
void SimEngine::Answer(const std::array<uint8_t, 4>& f, SimAnswer& out) {
  const uint8_t cmd = f[0], p1 = f[1], p2 = f[2];
  SimCu* cu = fInstallation.FindCu(f[3]);
  if (!cu) return;  // no unit of that number on the loop
  Builder b(f[3]);
  b.Group(cmd, p1, p2);  // the echo

  SimDcm* dcm = p2 >= 1 ? fInstallation.FindDcm(f[3], p2) : nullptr;
  // Past this block the DCM commands may use dcm without a test. For RVD, RVU and RTU a null dcm
  // then means the control unit itself.
  if (DcmAddressed(cmd) || ((cmd == RVD || cmd == RVU || cmd == RTU) && p2 != 0)) {
    if (!dcm || !dcm->Understands(cmd)) {
      // The control unit passes the command on; no DCM answers it.
      if (dcm) ++cu->errors[4];
      out.reply = std::move(b.bytes);
      return;
    }
  }

  auto ack = [&] { out.reply = std::move(b.bytes); };
  switch (cmd) {
    case DATA:
      // Completes an SSF: the two bytes are the value for the DCM that SSF named, high byte first,
      // so 0x01, 0x2C gives 300. The pending number is then dropped, so one SSF serves one DATA.
      if (SimDcm* d = fInstallation.FindDcm(f[3], cu->pendingSsfDcm)) d->ohmicFrequency = static_cast<uint16_t>(p1 << 8 | p2);
      cu->pendingSsfDcm = -1;
      return ack();
    case CDC:
    case SDC: {
      // The unit switches on every frame it hears, also when a fault spoils its reply.
      SimContact& k = cu->contacts[{p2, RelayOf(p1)}];
      const bool close = cmd == SDC;
      ++(close ? k.sdc : k.cdc);
      // Compared before the new state is stored: closing a closed contact raises sdc but not
      // changes.
      if (k.closed != close) ++k.changes;
      k.closed = close;
      return ack();
    }
    case LED:
    case ALB:
      cu->ledUnit = p2;
      cu->ledCode = p1 >> 4;
      cu->buzzer = cmd == ALB;
      return ack();
    case CPF:
      return ack();
    case SVD:
      // Freezes the voltages of all the unit's DCMs at once, for RSD to read one after another
      // later.
      for (auto& d : cu->dcms) {
        d.snapshot = d.voltage;
        d.hasSnapshot = true;
      }
      return ack();
    case SUA:
      // Overwrites byte 2 of the echo with the number of DCMs plus one, so three DCMs report 4;
      // the cap keeps it within a byte.
      b.bytes[2] = static_cast<uint8_t>(std::min<size_t>(cu->dcms.size() + 1, 255));
      return ack();
    case SSF:
      cu->pendingSsfDcm = p2;
      return ack();
    case RVD:
    case RSD: {
      if (!dcm) {
        for (long x : AnalogueBlock(*cu, false)) b.Value12(x);
      } else {
        // RSD falls back to the present voltage when no SVD came since the last reset; RVD ignores
        // the snapshot.
        const auto& v = cmd == RSD && dcm->hasSnapshot ? dcm->snapshot : dcm->voltage;
        const double m = VoltageMultiplier(dcm->firmware);
        for (double t : Taps(v)) b.Value12(Round(t * m));
      }
      b.Group(0, 0, 0);
      return ack();
    }
    case XTR:
      for (long x : AnalogueBlock(*cu, true)) b.Value12(x);
      b.Group(0, 0, 0);
      return ack();
    case RZD: {
      // The same reading fills all four groups. With the 0.0063 scale, an ohmic value of 0.63
      // gives 100 counts.
      const long counts = Round(dcm->ohmic[static_cast<size_t>(Channel(p1) - 1)] / OhmicPerCount(dcm->firmware));
      for (int i = 0; i < 4; ++i) b.Value12(counts);
      b.Group(0, 0, 0);
      return ack();
    }
    case RVU: {
      auto [hi, lo] = FirmwareBytes(dcm ? dcm->firmware : cu->firmware);
      b.Group('"', hi, lo);
      return ack();
    }
    case RTU: {
      std::string t = dcm ? dcm->TypeText() : std::string(1, cu->type);
      // A two-character type sends its leading digit and its last character; a single character,
      // as the control unit has, sends 0 for the digit.
      int digit = t.size() == 2 ? t[0] - '0' : 0;
      b.Group('$', digit, t.back());
      return ack();
    }
    case MSG:
      for (uint8_t e : cu->errors) b.Group(0, 0, e);
      return ack();
    case RVN:
      // Counts of 0.002, so a sum of 2.1 is sent as 1050.
      for (double t : Taps(dcm->voltage)) b.Value16(Round(t / 0.002));
      b.Group(0, 0, 0);
      return ack();
    case RZN:
      b.Value16(Round(dcm->ohmic[static_cast<size_t>(Channel(p1) - 1)] * 1000));
      return ack();
    case SFU: {
      auto [hi, lo] = FirmwareBytes(dcm->firmware);
      b.Group(SFU, hi & 0x0F, lo);
      return ack();
    }
    case GFU: {
      auto [hi, lo] = FirmwareBytes(dcm->firmware);
      b.Group(0, hi, lo);
      b.Crc();
      return ack();
    }
    case GTU:
      b.Value16(dcm->options);
      b.Crc();
      return ack();
    case GVH:
      for (double t : Taps(dcm->voltage)) b.Value16(Round(t / 0.002));
      b.Crc();
      return ack();
    case GZH:
      b.Value16(Round(dcm->ohmic[static_cast<size_t>(Channel(p1) - 1)] * 1000));
      b.Crc();
      return ack();
    case GSF:
      b.Value16(dcm->ohmicFrequency);
      b.Crc();
      return ack();
    case GSD: {
      if (p1 > 3) {
        out.reply = std::move(b.bytes);
        return;
      }
      // Parameter 0 selects voltages, 1 ripple, 2 temperatures and 3 all of them in that order; a
      // higher one gets the bare echo.
      if (p1 == 0 || p1 == 3)
        for (double t : Taps(dcm->voltage)) b.Value16(Round(t / 0.002));
      if (p1 == 1 || p1 == 3) b.Value16(Round(dcm->ripple * 1000));
      if (p1 == 2 || p1 == 3)
        for (double t : dcm->temperature) b.Value16(Round(t * 100));
      b.Crc();
      return ack();
    }
    default:
      ++fStats.unknown;
      ++cu->errors[3];
      return;  // a command no unit knows gets no answer
  }
}

// Runs through the faults in list order, and several may spoil the same reply. One that matches
// but changes nothing is not counted and keeps its remaining number.
void SimEngine::ApplyFaults(const std::array<uint8_t, 4>& f, SimAnswer& out) {
  if (out.reply.empty()) return;
  // Byte 2 of a DATA frame is part of its value, not a DCM number, so the frame counts as
  // addressed to the control unit.
  const int unit = f[0] == DATA ? 0 : f[2];
  for (auto it = fFaults.begin(); it != fFaults.end();) {
    SimFault& fault = *it;
    const bool match = (fault.cu < 0 || fault.cu == out.cu) && (fault.unit < 0 || fault.unit == unit) &&
                       (fault.command < 0 || fault.command == f[0]) &&
                       (fault.relay < 0 || ((f[0] == SDC || f[0] == CDC) && RelayOf(f[1]) == fault.relay));
    bool applied = false;
    auto& r = out.reply;
    if (match && !r.empty()) {
      switch (fault.kind) {
        case FaultKind::NoReply:
          r.clear();
          applied = true;
          break;
        case FaultKind::Short: {
          // Without a value the last group goes: 12 bytes become 8, while a bare echo of 4 is cut
          // to 2. A length not below the reply's leaves it whole.
          size_t keep = fault.value >= 0 ? static_cast<size_t>(fault.value) : (r.size() > 4 ? r.size() - 4 : r.size() / 2);
          if (keep < r.size()) {
            r.resize(keep);
            applied = true;
          }
          break;
        }
        case FaultKind::Echo:
          r[0] ^= 0x01;
          applied = true;
          break;
        case FaultKind::DcmError:
        case FaultKind::Warm:
          // Overwrites the group after the echo, so a bare echo cannot carry this fault. A code of
          // 0 or none becomes 3.
          if (r.size() >= 8) {
            r[4] = '(';
            r[5] = 0;
            r[6] = static_cast<uint8_t>(fault.kind == FaultKind::Warm ? 1 : (fault.value > 0 ? fault.value : 3));
            r[7] = static_cast<uint8_t>((out.cu + 0x80) & 0xFF);
            applied = true;
          }
          break;
        case FaultKind::Crc:
          // Inverts the low byte of the checksum, which is second to last because the address
          // follows it. Twelve bytes are an echo, one value and the CRC group.
          if (IsCrcCommand(f[0]) && r.size() >= 12) {
            r[r.size() - 2] ^= 0xFF;
            applied = true;
          }
          break;
      }
    }
    if (applied) {
      ++fStats.faults;
      // A fault without a count stays at -1 and is never erased here. After an erase the iterator
      // already points at the next fault, so the increment must be skipped.
      if (fault.remaining > 0 && --fault.remaining == 0) {
        it = fFaults.erase(it);
        continue;
      }
    }
    ++it;
  }
}

}  // namespace qmsim
