#pragma once
// The keyboard as the Qt application sees it: Shift, Ctrl and Alt from the window system's
// modifiers at the moment of asking, Caps Lock from the keyboard's indicator on an X11 display (off
// under the offscreen and Wayland platforms, which offer no such reading), and the other held keys
// from the key presses and releases that pass the application (auto-repeats ignored). Main thread.

#include <QObject>
#include <cstdint>
#include <set>

#include "platform/KeyState.h"

namespace plat {

class QtKeyState final : public QObject, public IKeyState {
 public:
  // Filters the application's events and installs itself as the keyboard reader until destroyed.
  // Needs a QGuiApplication.
  QtKeyState();
  ~QtKeyState() override;

  bool ShiftDown() const override;
  bool CtrlDown() const override;
  bool AltDown() const override;
  bool CapsLockOn() const override;
  bool KeyDown(uint16_t aVirtualKey) const override;

  // The virtual key code of a Qt key, 0 for keys that have none here.
  static uint16_t VirtualKeyOf(int aQtKey);

 protected:
  bool eventFilter(QObject* aWatched, QEvent* aEvent) override;

 private:
  std::set<uint16_t> held_;
};

}  // namespace plat
