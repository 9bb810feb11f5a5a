/*
 * Answers which keys are down from two sources: the modifiers and Caps Lock are read from the
 * window system at each question, the other keys from a set that an application-wide event filter
 * keeps up to date. The constructor installs the object both as that filter and as the program's
 * key reader. VirtualKeyOf translates Qt's codes before they enter the set, so KeyDown can look up
 * virtual key codes directly.
 */
#include "platform/qt/QtKeyState.h"

#include <QGuiApplication>
#include <QKeyEvent>

namespace plat {
namespace {
bool CapsLockLight(Display* aDisplay);
}  // namespace

QtKeyState::QtKeyState() {
  if (QCoreApplication* app = QCoreApplication::instance()) app->installEventFilter(this);
  SetKeyState(this);
}

QtKeyState::~QtKeyState() {
  // A reader installed later stays in place: the object clears the setting only while it is still
  // the current one.
  if (&KeyState() == this) SetKeyState(nullptr);
}

bool QtKeyState::ShiftDown() const {
  return QGuiApplication::queryKeyboardModifiers().testFlag(Qt::ShiftModifier);
}

bool QtKeyState::CtrlDown() const {
  return QGuiApplication::queryKeyboardModifiers().testFlag(Qt::ControlModifier);
}

bool QtKeyState::AltDown() const {
  return QGuiApplication::queryKeyboardModifiers().testFlag(Qt::AltModifier);
}

bool QtKeyState::CapsLockOn() const {
  // Each step can come back empty: no GUI application, a platform other than X11, or no display.
  // Caps Lock then counts as off.
  auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
  if (!app) return false;
  auto* x11 = app->nativeInterface<QNativeInterface::QX11Application>();
  if (!x11 || !x11->display()) return false;
  return CapsLockLight(x11->display());
}

bool QtKeyState::KeyDown(uint16_t aVirtualKey) const {
  switch (aVirtualKey) {
    case VK_SHIFT: return ShiftDown();
    case VK_CONTROL: return CtrlDown();
    case VK_MENU: return AltDown();
    case VK_CAPITAL: return CapsLockOn();
    default: return held_.count(aVirtualKey) != 0;
  }
}

uint16_t QtKeyState::VirtualKeyOf(int aQtKey) {
  if ((aQtKey >= Qt::Key_0 && aQtKey <= Qt::Key_9) || (aQtKey >= Qt::Key_A && aQtKey <= Qt::Key_Z))
    return static_cast<uint16_t>(aQtKey);  // the same codes
  // Both numberings run on without gaps, so F5 gives 0x70 + 4 = 0x74.
  if (aQtKey >= Qt::Key_F1 && aQtKey <= Qt::Key_F24)
    return static_cast<uint16_t>(0x70 + (aQtKey - Qt::Key_F1));
  switch (aQtKey) {
    case Qt::Key_Escape: return 0x1B;
    case Qt::Key_Return:
    case Qt::Key_Enter: return 0x0D;
    case Qt::Key_Space: return 0x20;
    case Qt::Key_Tab: return 0x09;
    case Qt::Key_Backspace: return 0x08;
    case Qt::Key_Insert: return 0x2D;
    case Qt::Key_Delete: return 0x2E;
    case Qt::Key_PageUp: return 0x21;
    case Qt::Key_PageDown: return 0x22;
    case Qt::Key_End: return 0x23;
    case Qt::Key_Home: return 0x24;
    case Qt::Key_Left: return 0x25;
    case Qt::Key_Up: return 0x26;
    case Qt::Key_Right: return 0x27;
    case Qt::Key_Down: return 0x28;
    default: return 0;
  }
}

bool QtKeyState::eventFilter(QObject* aWatched, QEvent* aEvent) {
  const QEvent::Type type = aEvent->type();
  if (type == QEvent::KeyPress || type == QEvent::KeyRelease) {
    const auto* key = static_cast<QKeyEvent*>(aEvent);
    // X11 repeats a held key as releases and presses, which would make it look released for a
    // moment.
    if (!key->isAutoRepeat()) {
      // Keys without a code give 0 and are not stored. Because held_ is a set, a press that passes
      // the filter more than once on its way through windows and widgets still counts once.
      if (const uint16_t vk = VirtualKeyOf(key->key())) {
        if (type == QEvent::KeyPress)
          held_.insert(vk);
        else
          held_.erase(vk);
      }
    }
  } else if (type == QEvent::ApplicationDeactivate) {
    // Releases made while another program has the keyboard never reach us.
    held_.clear();
  }
  // The base class returns false, so the event goes on to its receiver.
  return QObject::eventFilter(aWatched, aEvent);
}

}  // namespace plat

// Xlib's headers define names (None, Bool, KeyPress ...) that clash with Qt's: they come after
// every use of Qt in this file.
#include <X11/XKBlib.h>

namespace plat {
namespace {

bool CapsLockLight(Display* aDisplay) {
  unsigned int state = 0;
  if (XkbGetIndicatorState(aDisplay, XkbUseCoreKbd, &state) != Success) return false;
  // The first indicator of the core keyboard is the Caps Lock light.
  return (state & 1u) != 0;
}

}  // namespace
}  // namespace plat
