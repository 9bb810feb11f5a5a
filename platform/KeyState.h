#pragma once
// What the keyboard holds at this moment, for handlers that change their answer while the operator
// keeps a key down: menus that show engineer items under Shift with Caps Lock, the service keys that
// need Alt, F2 or Q held. The window layer installs a reader of the real keyboard; without one
// nothing is held and Caps Lock is off. Main thread only (the reader may look at the display).

#include <cstdint>
#include <set>

namespace plat {

// Virtual key codes of the held keys that handlers ask about (the letters and digits are their
// upper-case character codes).
inline constexpr uint16_t VK_SHIFT = 0x10;
inline constexpr uint16_t VK_CONTROL = 0x11;
inline constexpr uint16_t VK_MENU = 0x12;  // Alt
inline constexpr uint16_t VK_CAPITAL = 0x14;
inline constexpr uint16_t VK_F2 = 0x71;
inline constexpr uint16_t VK_F5 = 0x74;

class IKeyState {
 public:
  virtual ~IKeyState() = default;
  virtual bool ShiftDown() const = 0;
  virtual bool CtrlDown() const = 0;
  virtual bool AltDown() const = 0;
  // The lock's toggle (its light), not whether the key is pressed.
  virtual bool CapsLockOn() const = 0;
  // Whether the key with this virtual code is held down; the modifier codes answer as above.
  virtual bool KeyDown(uint16_t aVirtualKey) const = 0;
};

IKeyState& KeyState();
// Installs the reader in use; nullptr restores the default (nothing held). The caller keeps it alive.
void SetKeyState(IKeyState* aState);

// A keyboard that tests set by hand; installs itself for its lifetime.
class FakeKeyState final : public IKeyState {
 public:
  FakeKeyState();
  ~FakeKeyState() override;
  FakeKeyState(const FakeKeyState&) = delete;
  FakeKeyState& operator=(const FakeKeyState&) = delete;

  bool Shift = false;
  bool Ctrl = false;
  bool Alt = false;
  bool CapsLock = false;
  std::set<uint16_t> Held;

  // Lets go of everything and turns Caps Lock off.
  void Release();

  bool ShiftDown() const override { return Shift; }
  bool CtrlDown() const override { return Ctrl; }
  bool AltDown() const override { return Alt; }
  bool CapsLockOn() const override { return CapsLock; }
  bool KeyDown(uint16_t aVirtualKey) const override;

 private:
  IKeyState* previous_;
};

}  // namespace plat
