#include "ui/qt/widgets/ControlBinding.h"

#include <QContextMenuEvent>
#include <QHelpEvent>
#include <QMouseEvent>
#include <QTimer>
#include <QToolTip>
#include <unordered_map>

#include "platform/ChangeBatch.h"
#include "platform/Menus.h"
#include "platform/qt/QtFormKit.h"
#include "platform/typeinfo/TypeInfo.h"
#include "ui/qt/widgets/ControlText.h"
#include "ui/qt/widgets/WidgetFactory.h"

namespace uiqt {

namespace {
constexpr const char* kBindingProperty = "qmControlBinding";

// The binding of each control that has a widget (the last one made, when a control has several).
std::unordered_map<const plat::TControlBase*, ControlBinding*>& Bindings() {
  static std::unordered_map<const plat::TControlBase*, ControlBinding*> bindings;
  return bindings;
}

// Widgets whose updates wait for the end of a change batch, each once, with every kind of change
// it had; a binding that goes meanwhile leaves an empty place. Each binding keeps its own place in
// the list, so noting a change costs no look-up: a language switch notes thousands.
struct THeld {
  ControlBinding* binding;
  unsigned what;
};
std::vector<THeld>& Held() {
  static std::vector<THeld> held;
  return held;
}

void ShowHeld() {
  // The list is kept (not moved out) so its storage serves the next batch; updates that a widget
  // brings about here are shown at once, no batch being open.
  std::vector<THeld>& held = Held();
  for (size_t i = 0; i < held.size(); ++i) {
    ControlBinding* b = held[i].binding;
    if (!b) continue;
    const unsigned what = held[i].what;
    held[i].binding = nullptr;
    b->ReleaseHeld();
    if (b->Control()) b->ControlChanged(*b->Control(), what);
  }
  held.clear();
}

// Screen points of the window system into a control's client area, through its widget.
plat::TPoint ScreenToClientOfWidget(const plat::TControlBase& aControl, plat::TPoint aPoint) {
  ControlBinding* binding = ControlBinding::ForControl(&aControl);
  if (!binding || !binding->Widget()) {
    for (const plat::TControlBase* c = &aControl; c; c = c->Parent()) {
      aPoint.X -= c->Left();
      aPoint.Y -= c->Top();
    }
    return aPoint;
  }
  const QPoint local = binding->Widget()->mapFromGlobal(QPoint(aPoint.X, aPoint.Y)) - binding->ClientOffset;
  return plat::TPoint{local.x(), local.y()};
}

// The program opens a control's hint at once (the tabs' hints as the mouse moves over them).
void ShowHintNow(const plat::TControlBase& aControl, plat::TPoint aPoint, const std::string& aText) {
  ControlBinding* binding = ControlBinding::ForControl(&aControl);
  if (!binding || !binding->Widget()) return;
  QWidget* w = binding->Widget();
  const QPoint at = w->mapToGlobal(QPoint(aPoint.X, aPoint.Y) + binding->ClientOffset);
  if (aText.empty())
    QToolTip::hideText();
  else
    QToolTip::showText(at, CaptionText(aText), w, QRect(), HintTime());
}

plat::TMouseButton ButtonOf(Qt::MouseButton b) {
  switch (b) {
    case Qt::RightButton: return plat::mbRight;
    case Qt::MiddleButton: return plat::mbMiddle;
    default: return plat::mbLeft;
  }
}
}  // namespace

int HintTime() { return plat::HintHidePause() > 0 ? plat::HintHidePause() : -1; }

plat::TShiftState ShiftOf(Qt::KeyboardModifiers m, Qt::MouseButtons b) {
  plat::TShiftState s = 0;
  if (m & Qt::ShiftModifier) s |= plat::ssShift;
  if (m & Qt::ControlModifier) s |= plat::ssCtrl;
  if (m & Qt::AltModifier) s |= plat::ssAlt;
  if (b & Qt::LeftButton) s |= plat::ssLeft;
  if (b & Qt::RightButton) s |= plat::ssRight;
  if (b & Qt::MiddleButton) s |= plat::ssMiddle;
  return s;
}

ControlBinding::ControlBinding(QWidget* aWidget, plat::TControlBase* aControl)
    : QObject(aWidget), widget_(aWidget), control_(aControl) {
  aWidget->setProperty(kBindingProperty, QVariant::fromValue(static_cast<QObject*>(this)));
  aWidget->installEventFilter(this);
  aWidget->setMouseTracking(true);
  if (control_) {
    control_->AddObserver(this);
    Bindings()[control_] = this;
  }
  static const bool hooked = [] {
    plat::SetScreenToClientHook(&ScreenToClientOfWidget);
    plat::SetActivateHintHook(&ShowHintNow);
    plat::TChangeBatch::AddEndHandler(&ShowHeld);
    return true;
  }();
  (void)hooked;
}

ControlBinding::~ControlBinding() {
  Forget();
  if (control_) {
    control_->RemoveObserver(this);
    auto it = Bindings().find(control_);
    if (it != Bindings().end() && it->second == this) Bindings().erase(it);
  }
}

bool ControlBinding::UsesParentFont() {
  if (!control_) return false;
  if (!parentFontLooked_) {
    parentFontLooked_ = true;
    const plat::TClassInfo* ci = plat::ClassInfoOf(control_);
    const plat::TPropInfo* p = ci ? ci->FindProp("ParentFont") : nullptr;
    parentFontProp_ = p && p->PropType == plat::TypeInfoOf<bool>() ? p : nullptr;
  }
  if (!parentFontProp_) return false;
  bool parent = false;
  parentFontProp_->GetValue(control_, &parent);
  return parent;
}

void ControlBinding::Forget() {
  if (heldAt_ == kNotHeld) return;
  Held()[heldAt_].binding = nullptr;
  heldAt_ = kNotHeld;
}

ControlBinding* ControlBinding::ForControl(const plat::TControlBase* aControl) {
  auto it = Bindings().find(aControl);
  return it == Bindings().end() ? nullptr : it->second;
}

ControlBinding* ControlBinding::Of(const QWidget* aWidget) {
  if (!aWidget) return nullptr;
  return static_cast<ControlBinding*>(aWidget->property(kBindingProperty).value<QObject*>());
}

void ControlBinding::ApplyAll() {
  ApplyBounds();
  ApplyState();
  ApplyVisible();
}

void ControlBinding::ApplyBounds() {
  if (!control_) return;
  if (TopLevel) {
    widget_->resize(control_->Width() + ClientOffset.x(), control_->Height() + ClientOffset.y());
    return;
  }
  const ControlBinding* parent = Of(widget_->parentWidget());
  const QPoint o = parent ? parent->ClientOffset : QPoint();
  widget_->setGeometry(control_->Left() + o.x(), control_->Top() + o.y(), control_->Width(), control_->Height());
}

void ControlBinding::ApplyVisible() {
  if (!control_ || TopLevel) return;
  widget_->setVisible(VisibleRule ? VisibleRule() : control_->Visible());
}

void ControlBinding::ApplyState() {
  if (!control_) return;
  widget_->setEnabled(control_->Enabled());
  if (control_->Cursor() == plat::crDefault)
    widget_->unsetCursor();
  else
    widget_->setCursor(plat::qt::ToCursorShape(control_->Cursor()));
  widget_->setLayoutDirection(control_->UseRightToLeftAlignment() ? Qt::RightToLeft : Qt::LeftToRight);
}

void ControlBinding::ScheduleChildSync() {
  if (syncPending_) return;
  syncPending_ = true;
  QTimer::singleShot(0, this, [this] {
    syncPending_ = false;
    if (control_) SyncChildWidgets(widget_, *control_);
  });
}

void ControlBinding::ControlChanged(plat::TControlBase&, unsigned aWhat) {
  if (plat::TChangeBatch::Active() && !(aWhat & plat::chRepaint)) {
    // Read the control once the batch is over, as it is then (asking now would cost each of
    // thousands of notices a trip to the widget's memory).
    if (heldAt_ == kNotHeld) {
      heldAt_ = Held().size();
      Held().push_back({this, aWhat});
    } else {
      Held()[heldAt_].what = plat::MergeChanges(Held()[heldAt_].what, aWhat);
    }
    return;
  }
  if (aWhat & plat::chBounds) ApplyBounds();
  if (aWhat & plat::chState) ApplyState();
  if (aWhat & plat::chVisible) ApplyVisible();
  if (aWhat & plat::chStructure) ScheduleChildSync();
  if (OnChanged) OnChanged(aWhat);
  if (aWhat & (plat::chAppearance | plat::chStructure)) {
    if (UpdateLook)
      UpdateLook();
    else
      widget_->update();
  }
  if (aWhat & plat::chFocus) widget_->setFocus(Qt::OtherFocusReason);
  if (aWhat & plat::chRepaint) widget_->repaint();
}

void ControlBinding::ControlAreaChanged(plat::TControlBase&, const plat::TRect& aRect) {
  widget_->update(QRect(aRect.Left, aRect.Top, aRect.Width(), aRect.Height()).translated(ClientOffset));
}

void ControlBinding::ControlDestroying(plat::TControlBase&) {
  Forget();
  auto it = Bindings().find(control_);
  if (it != Bindings().end() && it->second == this) Bindings().erase(it);
  control_ = nullptr;
  widget_->hide();
  widget_->deleteLater();
}

bool ControlBinding::Mouse(QEvent* e) {
  auto* m = static_cast<QMouseEvent*>(e);
  // A press that a widget leaves unaccepted goes on to its parents: the control under the mouse
  // has it already, the controls it lies on do not get it again.
  if (e->type() != QEvent::MouseMove) {
    struct Seen {
      QEvent::Type type = QEvent::None;
      quint64 timestamp = 0;
      QPointF global;
      Qt::MouseButton button = Qt::NoButton;
    };
    static Seen last;
    const Seen now{e->type(), m->timestamp(), m->globalPosition(), m->button()};
    if (now.type == last.type && now.timestamp == last.timestamp && now.global == last.global &&
        now.button == last.button)
      return false;
    last = now;
  }
  const QPoint p = m->position().toPoint() - ClientOffset;
  const plat::TShiftState shift = ShiftOf(m->modifiers(), m->buttons());
  switch (e->type()) {
    case QEvent::MouseButtonPress:
      pressed_ = m->button() == Qt::LeftButton;
      control_->MouseDown(ButtonOf(m->button()), shift | ShiftOf({}, m->button()), p.x(), p.y());
      break;
    case QEvent::MouseButtonRelease: {
      const bool click = pressed_ && m->button() == Qt::LeftButton && widget_->rect().contains(p);
      pressed_ = false;
      plat::TControlBase* c = control_;
      c->MouseUp(ButtonOf(m->button()), shift, p.x(), p.y());
      if (click && ForwardClicks && control_) control_->Click();
      break;
    }
    case QEvent::MouseButtonDblClick:
      control_->MouseDown(ButtonOf(m->button()), shift | plat::ssDouble, p.x(), p.y());
      if (control_) control_->DblClick();
      break;
    case QEvent::MouseMove: control_->MouseMove(shift, p.x(), p.y()); break;
    default: break;
  }
  return false;
}

bool ControlBinding::eventFilter(QObject* aObject, QEvent* aEvent) {
  if (aObject != widget_ || !control_) return QObject::eventFilter(aObject, aEvent);
  switch (aEvent->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove: return Mouse(aEvent);
    case QEvent::ContextMenu: {
      plat::TPopupMenu* menu = control_->PopupMenu();
      if (!menu || !menu->AutoPopup) return false;
      const auto* c = static_cast<QContextMenuEvent*>(aEvent);
      menu->PopupComponent = control_;
      menu->Popup(c->globalPos().x(), c->globalPos().y());
      return true;
    }
    case QEvent::ToolTip: {
      // The hint is read now (it may be computed from the model, under its own guard).
      const std::string hint = control_->ShowHint() ? control_->Hint() : std::string();
      const auto* h = static_cast<QHelpEvent*>(aEvent);
      if (hint.empty())
        QToolTip::hideText();
      else
        QToolTip::showText(h->globalPos(), CaptionText(hint), widget_, QRect(), HintTime());
      return true;
    }
    default: return false;
  }
}

void SyncChildWidgets(QWidget* aWidget, plat::TControlBase& aControl) {
  for (int i = 0; i < aControl.ControlCount(); ++i) {
    plat::TControlBase* child = aControl.Controls(i);
    QWidget* existing = nullptr;
    for (QObject* o : aWidget->children()) {
      auto* w = qobject_cast<QWidget*>(o);
      ControlBinding* b = ControlBinding::Of(w);
      if (b && b->Control() == child) existing = w;
    }
    if (existing) {
      ControlBinding::Of(existing)->ApplyAll();
      continue;
    }
    if (QWidget* w = CreateControlWidget(*child, aWidget)) w->show(), ControlBinding::Of(w)->ApplyAll();
  }
}

}  // namespace uiqt
