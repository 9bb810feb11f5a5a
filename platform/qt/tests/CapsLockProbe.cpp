// Reads Caps Lock on the X11 display, presses the key through xdotool, reads again, and presses it
// once more so the display is left as found. Prints both readings; exits 0 when the second differs
// from the first and the third equals the first.

#include <QApplication>
#include <QThread>
#include <cstdio>
#include <cstdlib>

#include "platform/KeyState.h"
#include "platform/qt/QtKeyState.h"

namespace {

bool PressCapsLock() { return std::system("xdotool key Caps_Lock") == 0; }

bool Reading() {
  QApplication::processEvents();
  return plat::KeyState().CapsLockOn();
}

// The server applies the synthetic key on its own time: a few reads before giving up.
bool ReadingBecomes(bool aWanted) {
  for (int i = 0; i < 50; ++i) {
    if (Reading() == aWanted) return true;
    QThread::msleep(20);
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  plat::QtKeyState keys;
  const bool before = Reading();
  if (!PressCapsLock()) {
    std::puts("xdotool failed");
    return 2;
  }
  const bool toggled = ReadingBecomes(!before);
  std::printf("before %d after %d\n", before, Reading());
  if (!PressCapsLock()) return 2;
  const bool back = ReadingBecomes(before);
  std::printf("restored %d\n", Reading());
  return toggled && back ? 0 : 1;
}
