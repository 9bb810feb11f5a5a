// The keyboard reader on Qt: held keys follow presses and releases that pass the application, an
// auto-repeat neither presses nor lets go, leaving the program lets go of everything, and the
// offscreen platform has no Caps Lock light. A fake installed over it gives the reader back when it
// goes.

#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QWidget>
#include <QtTest/QTest>

#include "platform/KeyState.h"
#include "platform/qt/QtKeyState.h"

using namespace plat;

namespace {

void Send(QWidget& aTarget, QEvent::Type aType, int aKey, bool aRepeat = false) {
  QKeyEvent event(aType, aKey, Qt::NoModifier, QString(), aRepeat);
  QApplication::sendEvent(&aTarget, &event);
}

TEST(QtKeyState, HeldKeysFollowPressAndReleaseButNotRepeats) {
  QtKeyState keys;
  QWidget target;
  ASSERT_EQ(&KeyState(), &keys);

  Send(target, QEvent::KeyPress, Qt::Key_F2);
  Send(target, QEvent::KeyPress, Qt::Key_Q);
  EXPECT_TRUE(KeyState().KeyDown(VK_F2));
  EXPECT_TRUE(KeyState().KeyDown('Q'));
  EXPECT_FALSE(KeyState().KeyDown('E'));

  // A repeat's release comes before the next repeat's press: the key is still held.
  Send(target, QEvent::KeyRelease, Qt::Key_F2, true);
  Send(target, QEvent::KeyPress, Qt::Key_E, true);
  EXPECT_TRUE(KeyState().KeyDown(VK_F2));
  EXPECT_FALSE(KeyState().KeyDown('E'));

  Send(target, QEvent::KeyRelease, Qt::Key_F2);
  EXPECT_FALSE(KeyState().KeyDown(VK_F2));
  EXPECT_TRUE(KeyState().KeyDown('Q'));

  QEvent away(QEvent::ApplicationDeactivate);
  QApplication::sendEvent(qApp, &away);
  EXPECT_FALSE(KeyState().KeyDown('Q'));

  // No light to read without an X11 display.
  EXPECT_FALSE(KeyState().CapsLockOn());
  EXPECT_FALSE(KeyState().KeyDown(VK_CAPITAL));
}

TEST(QtKeyState, VirtualKeyCodes) {
  const struct {
    int qt;
    uint16_t vk;
  } cases[] = {
      {Qt::Key_1, '1'},  {Qt::Key_9, '9'},      {Qt::Key_A, 'A'},        {Qt::Key_T, 0x54},
      {Qt::Key_F2, 0x71}, {Qt::Key_F5, 0x74},   {Qt::Key_F12, 0x7B},     {Qt::Key_Escape, 0x1B},
      {Qt::Key_Enter, 0x0D}, {Qt::Key_Insert, 0x2D}, {Qt::Key_Down, 0x28}, {Qt::Key_Shift, 0},
      {Qt::Key_CapsLock, 0}, {Qt::Key_Eacute, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(QtKeyState::VirtualKeyOf(c.qt), c.vk) << std::hex << c.qt;
}

TEST(QtKeyState, FakeOverTheReaderGivesItBack) {
  QtKeyState keys;
  {
    FakeKeyState fake;
    fake.Shift = true;
    fake.CapsLock = true;
    fake.Held = {VK_F2};
    EXPECT_TRUE(KeyState().ShiftDown());
    EXPECT_TRUE(KeyState().KeyDown(VK_SHIFT));
    EXPECT_TRUE(KeyState().CapsLockOn());
    EXPECT_TRUE(KeyState().KeyDown(VK_F2));
    fake.Release();
    EXPECT_FALSE(KeyState().ShiftDown() || KeyState().CapsLockOn() || KeyState().KeyDown(VK_F2));
  }
  EXPECT_EQ(&KeyState(), &keys);
}

}  // namespace
