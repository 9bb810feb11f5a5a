#include "ui/qt/AlarmFormView.h"

#include <QEvent>
#include <QMouseEvent>
#include <QWidget>

#include "platform/qt/QtFormKit.h"
#include "ui/Frm_alarms.h"
#include "ui/qt/widgets/ControlBinding.h"
#include "ui/qt/widgets/FormView.h"
#include "ui/qt/widgets/WidgetFactory.h"

namespace uiqt {

namespace {

plat::TShiftState ModifiersOf(Qt::KeyboardModifiers aModifiers) {
  plat::TShiftState s = 0;
  if (aModifiers & Qt::ShiftModifier) s |= plat::ssShift;
  if (aModifiers & Qt::ControlModifier) s |= plat::ssCtrl;
  if (aModifiers & Qt::AltModifier) s |= plat::ssAlt;
  return s;
}

// The generic form view, plus what the form learns from the mouse: a disabled group box takes no
// clicks, so presses and moves over the four boxes of the hit test go to the form in its own
// coordinates (a greyed box opens its graph, or with Ctrl is made uniform), except on the box's
// links, which act as links; and the pointer over Cancel silences the range messages, so that
// leaving an edit by clicking Cancel shows none.
class AlarmFormView final : public QmFormView {
 public:
  explicit AlarmFormView(TFrmAlarm& aForm) : QmFormView(aForm), form_(&aForm) {
    for (plat::TGroupBox* box : {aForm.VoltageGroup, aForm.ImpedanceGroup, aForm.CurrentGroup, aForm.TempGroup})
      if (QWidget* w = FindControlWidget(this, box)) {
        w->installEventFilter(this);
        w->setMouseTracking(true);
      }
    if (QWidget* cancel = FindControlWidget(this, aForm.Btn_cancel)) {
      cancel_ = cancel;
      cancel->installEventFilter(this);
    }
  }

 protected:
  bool eventFilter(QObject* aObject, QEvent* aEvent) override {
    TFrmAlarm* f = Form() ? form_ : nullptr;
    if (!f) return QmFormView::eventFilter(aObject, aEvent);
    auto* widget = qobject_cast<QWidget*>(aObject);
    if (widget && widget == cancel_) {
      if (aEvent->type() == QEvent::Enter) f->onMouseEnterCancel(f->Btn_cancel);
      if (aEvent->type() == QEvent::Leave) f->onMouseLeaveCancel(f->Btn_cancel);
      return QmFormView::eventFilter(aObject, aEvent);
    }
    if (widget && !widget->isEnabled() &&
        (aEvent->type() == QEvent::MouseButtonPress || aEvent->type() == QEvent::MouseMove)) {
      auto* m = static_cast<QMouseEvent*>(aEvent);
      // A press on the box's own links is theirs: "Reset all" makes the family uniform on its
      // release, "Graph" plots; neither is the box's graph.
      if (OnLink(*f, widget, m->position().toPoint())) return QmFormView::eventFilter(aObject, aEvent);
      const QPoint p = widget->mapTo(this, m->position().toPoint());
      const plat::TShiftState shift = ModifiersOf(m->modifiers());
      if (aEvent->type() == QEvent::MouseMove) {
        f->FormMouseMove(f, shift, p.x(), p.y());
      } else if (m->button() == Qt::LeftButton) {
        f->FormMouseDown(f, plat::mbLeft, shift | plat::ssLeft, p.x(), p.y());
        return true;
      }
    }
    return QmFormView::eventFilter(aObject, aEvent);
  }

 private:
  static bool OnLink(const TFrmAlarm& aForm, const QWidget* aBox, QPoint aAt) {
    const ControlBinding* binding = ControlBinding::Of(aBox->childAt(aAt));
    const plat::TControlBase* control = binding ? binding->Control() : nullptr;
    if (!control) return false;
    for (const plat::TLabel* link : aForm.fResetLabels)
      if (control == link) return true;
    return control == aForm.lblGraphTemp || control == aForm.lblGraphVoltage || control == aForm.lblGraphCurrent ||
           control == aForm.lblGraphOhmic;
  }

  TFrmAlarm* form_;
  QWidget* cancel_ = nullptr;
};

}  // namespace

void RegisterAlarmFormView() {
  plat::qt::RegisterFormView("TFrmAlarm",
                             [](plat::TForm& f) -> QWidget* { return new AlarmFormView(static_cast<TFrmAlarm&>(f)); });
}

}  // namespace uiqt
