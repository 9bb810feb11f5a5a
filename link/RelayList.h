#pragma once
// The alarm relays (volt-free contacts) of the control units: the wanted state of every relay
// that anyone has named, and the pass that brings each relay's hardware into line through SDC
// (set) and CDC (clear). Relays 1 to 4 latch: once on they stay on until the list is reset; the
// callers reset the list at the start of every scan pass and assert every relay after it.
//
// Threads: the scan thread (resets, scan events, passes) and the main thread (the operator clears
// relay 10). The list and each relay's numbers and states are guarded by mutexes (the list's
// before a relay's); no link exchange runs under them: AssertState takes the wanted state under
// the relay's lock, sends, then records what the unit acknowledged.

#include <memory>
#include <mutex>
#include <vector>

// One relay output, identified by (port, control unit, unit, relay number).
class TRelay {
 public:
  TRelay(int aPort, int aControlUnit, int aUnitNumber, int aRelayNumber);
  TRelay(const TRelay&) = delete;
  TRelay& operator=(const TRelay&) = delete;

  int port() const;
  void Setport(int aValue);
  int controlUnit() const;  // 1-based
  void SetcontrolUnit(int aValue);
  int unitNumber() const;  // 0 = the control unit itself
  void SetunitNumber(int aValue);
  int relayNumber() const;
  void SetrelayNumber(int aValue);

  // The wanted state. Writing true always stores it; writing false stores it only for relays that
  // do not latch (ManualReset).
  bool Active() const;
  void SetActive(bool aValue);
  // True for relay numbers outside 1 to 4: they follow every write of Active.
  bool ManualReset() const;
  // The last state the hardware acknowledged.
  bool PhysicalState() const;

  // Sends SDC (wanted on) or CDC (wanted off) with 2 attempts when the acknowledged state differs
  // from the wanted one, and for relays 1 to 4 on every call. A failed command leaves the
  // acknowledged state, so the next pass sends again.
  void AssertState();
  // Wanted state off, whatever the relay number.
  void ResetState();

 private:
  friend class TRelays;
  bool Is(int aPort, int aControlUnit, int aUnitNumber, int aRelayNumber) const;

  mutable std::mutex fLock;
  int fPort;
  int fControlUnit;
  int fUnitNumber;
  int fRelayNumber;
  bool fActive = false;
  bool fPhysicalState = false;
};

// The installation's relays, in the order they were first named. Relays are never removed while
// the list lives, so the pointers that GetItems returns stay valid.
class TRelays {
 public:
  // SetRelayState's result for a relay number that the frame cannot carry.
  static constexpr int kRelayRefused = -1;

  TRelays() = default;
  ~TRelays();
  TRelays(const TRelays&) = delete;
  TRelays& operator=(const TRelays&) = delete;

  // Writes the state to the relay of that identity, creating it when it is new. Sends nothing.
  // Returns 0; a relay number outside 1 to 16 is refused with an error line in the log and
  // kRelayRefused, since SDC and CDC carry the relay in four bits.
  int SetRelayState(bool aNewState, int aPort, int aControlUnit, int aUnitNumber, int aRelayNumber);
  // ResetState on every latching relay (1 to 4); the others keep their state. Sends nothing.
  void Reset();

  int count() const;
  // The relay at an index; std::out_of_range outside 0 to count - 1.
  TRelay* GetItems(int aIndex) const;

 private:
  mutable std::mutex fLock;
  std::vector<std::unique_ptr<TRelay>> fRelays;
};
