#pragma once
// The behaviour of the control units and DCMs on the loop: the answer to every command frame,
// faults injected into the answers, and a watch on the rests the link must leave the units
// between commands. Not locked: the simulator serialises its use.

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tools/qmsim/SimInstallation.h"

namespace qmsim {

enum class FaultKind : uint8_t {
  NoReply,   // the unit stays silent
  Short,     // the reply loses its end (the last group, or as many bytes as asked)
  Echo,      // the echo group carries another command code
  DcmError,  // group 1 becomes a DCM error ['(', 0, code, address + 0x80]
  Crc,       // the CRC group does not match
  Warm,      // DCM error 1: the unit is too warm to measure
};

struct SimFault {
  int cu = -1;       // -1 any control unit
  int unit = -1;     // -1 any; 0 the control unit itself; n DCM n
  int command = -1;  // -1 any command code
  FaultKind kind = FaultKind::NoReply;
  int value = -1;      // DcmError: the code (3 when not given); Short: the bytes kept
  int remaining = -1;  // replies still to spoil; -1 until cleared
  int relay = -1;      // 1-16: only SDC and CDC frames for that relay; -1 any frame

  // Parses "<target> <command> <kind>[:<value>] [count] [relay=<n>]", for example
  // "CU1.DCM3 RVD noreply 2", "* * echo", "CU2 XTR short:20", "CU1.DCM1 GZH dcmerror:3",
  // "CU1 SDC noreply 2 relay=10".
  static bool Parse(const std::string& aText, SimFault& aFault, std::string& aError);
};

struct SimStats {
  uint64_t frames = 0;         // complete frames received
  uint64_t replies = 0;        // replies written
  uint64_t gapViolations = 0;  // commands that came before their unit's rest was over
  uint64_t faults = 0;         // replies spoiled by a fault
  uint64_t unknown = 0;        // frames no unit understood
  std::map<int, uint64_t> perCommand;
  std::string lastViolation;

  std::string Text() const;
};

struct SimAnswer {
  std::vector<uint8_t> reply;  // empty: no answer
  int cu = 0;                  // the addressed unit (0 broadcast)
  uint8_t command = 0;
};

class SimEngine {
 public:
  explicit SimEngine(SimInstallation aInstallation = {});

  SimInstallation& Installation() { return fInstallation; }
  const SimInstallation& Installation() const { return fInstallation; }

  // The answer to one frame that arrived at aNowMicros (a monotonic time).
  SimAnswer Handle(const std::array<uint8_t, 4>& aFrame, int64_t aNowMicros);
  // Records when an answer left, the start of the unit's rest.
  void ReplySent(const SimAnswer& aAnswer, int64_t aNowMicros);
  // How late the simulator's own thread has lately woken (microseconds): by that much a frame can
  // be timed late, and so the next one look early, without the link having failed to wait.
  void SetSchedulingSlack(int64_t aMicros) { fSlackMicros = aMicros; }
  // How much shorter than a rest a gap may look before it counts as broken: scheduling jitter
  // between the two processes (5 ms; more on a machine the tests know to be slower, which the
  // qmsim program takes from QM_TEST_TIME_SCALE).
  static constexpr int64_t kRestToleranceMicros = 5000;
  void SetRestTolerance(int64_t aMicros) { fToleranceMicros = aMicros; }

  void AddFault(const SimFault& aFault) { fFaults.push_back(aFault); }
  void ClearFaults() { fFaults.clear(); }
  const SimStats& Stats() const { return fStats; }
  // Clears the counters, also those of every contact (their states stay).
  void ResetStats();

  // Wire time of n bytes at the loop's baud (10 bits a byte), in microseconds.
  int64_t WireMicros(size_t aBytes) const;

  // The rest a unit needs after its reply to a command before the next command (ms).
  static int RestAfter(uint8_t aCommand);

 private:
  void Answer(const std::array<uint8_t, 4>& aFrame, SimAnswer& aOut);
  void CheckRests(uint8_t aCommand, int aCu, int64_t aNowMicros, bool& aTooEarly);
  void ApplyFaults(const std::array<uint8_t, 4>& aFrame, SimAnswer& aOut);

  SimInstallation fInstallation;
  std::vector<SimFault> fFaults;
  SimStats fStats;
  // Rests: the last reply time per unit and command, the last ILA and the last SUA per unit.
  std::map<int, std::map<uint8_t, int64_t>> fLastReply;
  std::map<int, int64_t> fLastSua;
  int64_t fLastIla = -1;
  int fPreviousCommand = -1;
  int64_t fSlackMicros = 0;
  int64_t fToleranceMicros = kRestToleranceMicros;
};

}  // namespace qmsim
