// A fault for the end-to-end tests, loaded into the real program with LD_PRELOAD: from the moment
// the program's QApplication exists, F12 pressed in any of its windows, or the middle mouse button
// released over one, raises an exception out of that widget's event handling, as a handler that
// fails does. Everything that follows (the application's catch, the log, the crash reporter and
// its dialog) is the program's own.

#include <QApplication>
#include <QEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <stdexcept>

namespace {

class HandlerThrower final : public QObject {
 public:
  using QObject::QObject;
  bool eventFilter(QObject* aReceiver, QEvent* aEvent) override {
    // Once per input: the event reaches the window first and then its widget.
    if (!aReceiver->isWidgetType()) return false;
    if (aEvent->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(aEvent)->key() == Qt::Key_F12)
      throw std::runtime_error("F12 handler failed (test fault)");
    if (aEvent->type() == QEvent::MouseButtonRelease &&
        static_cast<QMouseEvent*>(aEvent)->button() == Qt::MiddleButton)
      throw std::runtime_error("middle-click handler failed (test fault)");
    return false;
  }
};

void InstallHandlerThrower() { qApp->installEventFilter(new HandlerThrower(qApp)); }

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(InstallHandlerThrower)
