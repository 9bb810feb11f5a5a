/*
 * Keeps the wanted and the acknowledged state of each named relay and sends the difference to the
 * hardware. SetRelayState and Reset change only wanted states; TRelay::AssertState does the
 * sending and stores the result. A caller that walks the list uses count and GetItems, then calls
 * AssertState with no lock held.
 */
#include "link/RelayList.h"

#include <new>
#include <stdexcept>

#include "core/base/Log.h"
#include "link/QMComms.h"

namespace {

constexpr int kSwitchAttempts = 2;

bool Latching(int aRelayNumber) { return aRelayNumber >= 1 && aRelayNumber <= 4; }

}  // namespace

TRelay::TRelay(int aPort, int aControlUnit, int aUnitNumber, int aRelayNumber)
    : fPort(aPort), fControlUnit(aControlUnit), fUnitNumber(aUnitNumber), fRelayNumber(aRelayNumber) {}

int TRelay::port() const {
  std::lock_guard g(fLock);
  return fPort;
}
void TRelay::Setport(int aValue) {
  std::lock_guard g(fLock);
  fPort = aValue;
}
int TRelay::controlUnit() const {
  std::lock_guard g(fLock);
  return fControlUnit;
}
void TRelay::SetcontrolUnit(int aValue) {
  std::lock_guard g(fLock);
  fControlUnit = aValue;
}
int TRelay::unitNumber() const {
  std::lock_guard g(fLock);
  return fUnitNumber;
}
void TRelay::SetunitNumber(int aValue) {
  std::lock_guard g(fLock);
  fUnitNumber = aValue;
}
int TRelay::relayNumber() const {
  std::lock_guard g(fLock);
  return fRelayNumber;
}
void TRelay::SetrelayNumber(int aValue) {
  std::lock_guard g(fLock);
  fRelayNumber = aValue;
}

bool TRelay::Active() const {
  std::lock_guard g(fLock);
  return fActive;
}

void TRelay::SetActive(bool aValue) {
  std::lock_guard g(fLock);
  // Writing false to relay 3 is ignored and it stays on until ResetState; the same write turns
  // relay 10 off.
  if (aValue || !Latching(fRelayNumber)) fActive = aValue;
}

bool TRelay::ManualReset() const {
  std::lock_guard g(fLock);
  return !Latching(fRelayNumber);
}

bool TRelay::PhysicalState() const {
  std::lock_guard g(fLock);
  return fPhysicalState;
}

void TRelay::ResetState() {
  std::lock_guard g(fLock);
  fActive = false;
}

bool TRelay::Is(int aPort, int aControlUnit, int aUnitNumber, int aRelayNumber) const {
  std::lock_guard g(fLock);
  return fPort == aPort && fControlUnit == aControlUnit && fUnitNumber == aUnitNumber && fRelayNumber == aRelayNumber;
}

void TRelay::AssertState() {
  bool wanted;
  int port, cu, unit, relay;
  {
    std::lock_guard g(fLock);
    // Latching relays are sent on every pass: a unit that restarted has lost its contacts.
    if (fPhysicalState == fActive && !Latching(fRelayNumber)) return;
    // Number and state are copied under one hold of the lock, so the command cannot mix an old
    // address with a new state.
    wanted = fActive;
    port = fPort;
    cu = fControlUnit;
    unit = fUnitNumber;
    relay = fRelayNumber;
  }
  const int result = wanted ? SetVoltFreeContact(port, cu, unit, kSwitchAttempts, relay)
                            : ClearVoltFreeContact(port, cu, unit, kSwitchAttempts, relay);
  if (result != lrOK) return;
  // What the unit acknowledged, even when the wanted state changed meanwhile: the next pass
  // sends the new one.
  std::lock_guard g(fLock);
  fPhysicalState = wanted;
}

TRelays::~TRelays() = default;

int TRelays::SetRelayState(bool aNewState, int aPort, int aControlUnit, int aUnitNumber, int aRelayNumber) {
  if (aRelayNumber < 1 || aRelayNumber > 16) {
    LogErrorFmt("Relay %d of CU %d unit %d not set: relay numbers run from 1 to 16", aRelayNumber, aControlUnit,
                aUnitNumber);
    return kRelayRefused;
  }
  // Search and insertion share one hold of the lock; otherwise two threads naming the same new
  // relay could both add it.
  std::lock_guard g(fLock);
  TRelay* relay = nullptr;
  for (const auto& r : fRelays) {
    if (r->Is(aPort, aControlUnit, aUnitNumber, aRelayNumber)) {
      relay = r.get();
      break;
    }
  }
  if (!relay) {
    try {
      // A new relay starts with both states off. Naming relay 10 with false therefore leads to no
      // command, while relay 2 gets a CDC on the next AssertState because it latches.
      fRelays.push_back(std::make_unique<TRelay>(aPort, aControlUnit, aUnitNumber, aRelayNumber));
    } catch (const std::bad_alloc&) {
      throw std::runtime_error("Internal error creating relay object");
    }
    // The list holds pointers, so this address stays the same when the vector grows.
    relay = fRelays.back().get();
  }
  // Takes the relay's lock inside the list's. Code that holds a relay's lock must not call into
  // the list, or two threads could wait for each other.
  relay->SetActive(aNewState);
  return 0;
}

void TRelays::Reset() {
  std::lock_guard g(fLock);
  for (const auto& r : fRelays) {
    if (!r->ManualReset()) r->ResetState();
  }
}

int TRelays::count() const {
  std::lock_guard g(fLock);
  return static_cast<int>(fRelays.size());
}

TRelay* TRelays::GetItems(int aIndex) const {
  std::lock_guard g(fLock);
  if (aIndex < 0 || static_cast<size_t>(aIndex) >= fRelays.size())
    throw std::out_of_range("Relay index " + std::to_string(aIndex) + " out of bounds");
  return fRelays[static_cast<size_t>(aIndex)].get();
}
