/*
 * Keeps one process-wide pointer to the current keyboard reader. It is never null: until a reader
 * is installed, and whenever nullptr is passed, it points at a static object that answers false to
 * every question.
 */
#include "platform/KeyState.h"

namespace plat {
namespace {

class NoKeys final : public IKeyState {
 public:
  bool ShiftDown() const override { return false; }
  bool CtrlDown() const override { return false; }
  bool AltDown() const override { return false; }
  bool CapsLockOn() const override { return false; }
  bool KeyDown(uint16_t) const override { return false; }
};

NoKeys gNoKeys;
IKeyState* gState = &gNoKeys;

}  // namespace

IKeyState& KeyState() { return *gState; }

void SetKeyState(IKeyState* aState) { gState = aState ? aState : &gNoKeys; }

FakeKeyState::FakeKeyState() : previous_(&KeyState()) { SetKeyState(this); }

// Fakes must end in reverse order of creation, since each puts back the reader it found. If the
// pointer already held this object's own address, the default is installed instead.
FakeKeyState::~FakeKeyState() { SetKeyState(previous_ == this ? nullptr : previous_); }

void FakeKeyState::Release() {
  Shift = Ctrl = Alt = CapsLock = false;
  Held.clear();
}

bool FakeKeyState::KeyDown(uint16_t aVirtualKey) const {
  switch (aVirtualKey) {
    case VK_SHIFT: return Shift;
    case VK_CONTROL: return Ctrl;
    case VK_MENU: return Alt;
    case VK_CAPITAL: return CapsLock;
    default: return Held.count(aVirtualKey) != 0;
  }
}

}  // namespace plat
