/*
 * Builds the Qt widgets for radio buttons, number fields, memos and speed buttons. Each creator
 * makes a widget with a ControlBinding and a sync function that copies the control's state into
 * the widget; sync runs once at creation and then on every notice through OnChanged. User input
 * goes the other way, from Qt signals or an InputForward event filter into the control, and what
 * the widget shows afterwards comes from the control again. The control is fetched from the
 * binding each time and tested for null, as it may go before the widget does.
 */
#include "ui/qt/widgets/InputWidgets.h"

#include <QFocusEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QTextCursor>
#include <QTimer>
#include <QToolButton>
#include <functional>

#include "platform/qt/QtFormKit.h"
#include "ui/qt/widgets/ControlBinding.h"
#include "ui/qt/widgets/ControlText.h"
#include "ui/qt/widgets/WidgetFactory.h"

namespace uiqt {

namespace {

QString Text(const std::string& s) { return QString::fromStdString(s); }

// Hands focus moves inside the window and mouse presses of a part of a widget to its control. A
// window that loses or gets the activation (a box opens over it) moves no focus of its controls.
class InputForward final : public QObject {
 public:
  // The watched widget owns the filter, so the filter needs no other owner and goes with it.
  InputForward(QWidget* aWatched, ControlBinding* aBinding) : QObject(aWatched), binding_(aBinding) {
    aWatched->installEventFilter(this);
  }
  // A callback left empty means the event is not handed on: the memo sets none of them and only
  // turns on ForwardPresses.
  std::function<void(plat::TControlBase&)> OnEnter, OnExit;
  std::function<bool(plat::TControlBase&, QKeyEvent&)> OnKey;
  bool ForwardPresses = false;

 protected:
  bool eventFilter(QObject* aObject, QEvent* aEvent) override {
    plat::TControlBase* c = binding_ ? binding_->Control() : nullptr;
    if (!c) return false;
    switch (aEvent->type()) {
      case QEvent::FocusIn:
      case QEvent::FocusOut: {
        const auto reason = static_cast<QFocusEvent*>(aEvent)->reason();
        // A popup, such as the field's own context menu, takes the focus only for a while, so it
        // does not count as leaving the control either.
        if (reason == Qt::ActiveWindowFocusReason || reason == Qt::PopupFocusReason) return false;
        const auto& handler = aEvent->type() == QEvent::FocusIn ? OnEnter : OnExit;
        if (handler) {
          // After the focus has settled: the handler may open a box or ask for the focus back.
          QPointer<ControlBinding> binding(binding_);
          // The handler is copied into the timer's call, so it does not depend on this filter
          // still being there. The binding and its control are tested again because either may go
          // before the call runs.
          QTimer::singleShot(0, binding_, [binding, handler] {
            if (binding && binding->Control()) handler(*binding->Control());
          });
        }
        // Focus events are only watched: returning false lets the widget handle them as usual.
        return false;
      }
      case QEvent::KeyPress:
        // True swallows the key, so the widget itself never sees it.
        return OnKey && OnKey(*c, *static_cast<QKeyEvent*>(aEvent));
      case QEvent::MouseButtonPress: {
        if (!ForwardPresses) return false;
        auto* m = static_cast<QMouseEvent*>(aEvent);
        // Any button other than right or middle counts as left.
        const plat::TMouseButton button = m->button() == Qt::RightButton    ? plat::mbRight
                                          : m->button() == Qt::MiddleButton ? plat::mbMiddle
                                                                            : plat::mbLeft;
        // The control expects positions in its own widget, but the press may land on an inner
        // part. In a viewport that starts 1 pixel inside its frame, a press at (0, 0) is reported
        // as (1, 1).
        const QPoint at = static_cast<QWidget*>(aObject)->mapTo(binding_->Widget(), m->position().toPoint());
        c->MouseDown(button, ShiftOf(m->modifiers(), m->buttons()), at.x(), at.y());
        return false;
      }
      default: return false;
    }
  }

 private:
  QPointer<ControlBinding> binding_;
};

// A number field: the edit, and the two arrows at its right end.
class QmSpinEdit final : public QWidget {
 public:
  explicit QmSpinEdit(QWidget* aParent) : QWidget(aParent) {
    edit = new QLineEdit(this);
    edit->setObjectName("field");
    up = new QToolButton(this);
    up->setObjectName("up");
    up->setArrowType(Qt::UpArrow);
    down = new QToolButton(this);
    down->setObjectName("down");
    down->setArrowType(Qt::DownArrow);
    for (QToolButton* arrow : {up, down}) {
      // Holding an arrow down repeats its clicked signal, so the value keeps stepping.
      arrow->setAutoRepeat(true);
      // Pressing an arrow must not take the focus out of the field, as that would count as leaving
      // the control.
      arrow->setFocusPolicy(Qt::NoFocus);
    }
    // Setting the focus on the whole widget puts it into the edit.
    setFocusProxy(edit);
  }
  QLineEdit* edit;
  QToolButton *up, *down;

 protected:
  void resizeEvent(QResizeEvent*) override {
    // At 80 by 21 the edit gets 64 pixels of width, the upper arrow 10 of height and the lower one
    // 11: the lower takes the odd pixel, so no gap is left. A widget narrower than the arrows
    // gives the edit a width of 0, not a negative one.
    const int arrows = 16, h = height();
    edit->setGeometry(0, 0, std::max(0, width() - arrows), h);
    up->setGeometry(width() - arrows, 0, arrows, h / 2);
    down->setGeometry(width() - arrows, h / 2, arrows, h - h / 2);
  }
};

}  // namespace

QWidget* CreateRadioButton(plat::TRadioButton& aButton, QWidget* aParent) {
  auto* w = new QRadioButton(aParent);
  // Qt would otherwise uncheck the sibling buttons by itself. Which button is checked is taken
  // from the controls alone.
  w->setAutoExclusive(false);
  auto* b = new ControlBinding(w, &aButton);
  b->ForwardClicks = false;
  const auto sync = [w, b](unsigned) {
    auto* c = static_cast<plat::TRadioButton*>(b->Control());
    if (!c) return;
    w->setText(CaptionText(c->Caption()));
    w->setChecked(c->Checked());
    ShowFont(*w, *b);
  };
  // Qt has already toggled the button when this runs, so a click on a checked one has just
  // unchecked it. SetChecked(true) may then change nothing in the control, and the sync by hand
  // puts the mark back. The setChecked in sync does not emit clicked, so this does not loop.
  QObject::connect(w, &QRadioButton::clicked, w, [b, sync] {
    if (auto* c = static_cast<plat::TRadioButton*>(b->Control())) c->SetChecked(true);
    sync(plat::chAppearance);
  });
  auto* forward = new InputForward(w, b);
  forward->OnEnter = [](plat::TControlBase& c) { static_cast<plat::TRadioButton&>(c).DoEnter(); };
  forward->OnExit = [](plat::TControlBase& c) { static_cast<plat::TRadioButton&>(c).DoExit(); };
  b->OnChanged = sync;
  sync(plat::chAppearance);
  return w;
}

QWidget* CreateSpinEdit(plat::TSpinEdit& aEdit, QWidget* aParent) {
  auto* w = new QmSpinEdit(aParent);
  QLineEdit* edit = w->edit;
  auto* b = new ControlBinding(w, &aEdit);
  b->ForwardClicks = false;
  const auto sync = [edit, b](unsigned what) {
    auto* c = static_cast<plat::TSpinEdit*>(b->Control());
    if (!c) return;
    const QString text = Text(c->Text());
    // Typing comes back here through SetText and its notice. Setting the same text again would
    // move the cursor to the end on every key, so it is left alone.
    if (edit->text() != text) edit->setText(text);
    edit->setReadOnly(c->ReadOnly);
    ShowFont(*edit, *b);
    // Only a notice about the selection sets it, so other changes leave the user's selection as it
    // is. It must follow setText, which clears the selection.
    if (what & plat::chSelection) edit->setSelection(c->SelStart(), c->SelLength());
  };
  // textEdited reports only the user's edits, not setText, so sync does not write its own text
  // back to the control.
  QObject::connect(edit, &QLineEdit::textEdited, edit, [b](const QString& text) {
    if (auto* c = static_cast<plat::TSpinEdit*>(b->Control())) c->SetText(text.toStdString());
  });
  // The arrows move the focus into the field first, so that leaving it checks what they made.
  const auto arrow = [edit, b](bool aUp) {
    if (!edit->hasFocus()) edit->setFocus(Qt::OtherFocusReason);
    if (auto* c = static_cast<plat::TSpinEdit*>(b->Control())) aUp ? c->UpClick() : c->DownClick();
  };
  QObject::connect(w->up, &QToolButton::clicked, w->up, [arrow] { arrow(true); });
  QObject::connect(w->down, &QToolButton::clicked, w->down, [arrow] { arrow(false); });
  auto* forward = new InputForward(edit, b);
  forward->OnEnter = [](plat::TControlBase& c) { static_cast<plat::TSpinEdit&>(c).DoEnter(); };
  forward->OnExit = [](plat::TControlBase& c) { static_cast<plat::TSpinEdit&>(c).DoExit(); };
  // Up and Down step the value as the arrows do and are consumed; other keys go on to the edit.
  forward->OnKey = [](plat::TControlBase& c, QKeyEvent& k) {
    auto& spin = static_cast<plat::TSpinEdit&>(c);
    if (k.key() == Qt::Key_Up) spin.UpClick();
    else if (k.key() == Qt::Key_Down) spin.DownClick();
    else return false;
    return true;
  };
  b->OnChanged = sync;
  sync(plat::chAppearance);
  return w;
}

QWidget* CreateMemo(plat::TCustomMemo& aMemo, QWidget* aParent) {
  auto* w = new QPlainTextEdit(aParent);
  auto* b = new ControlBinding(w, &aMemo);
  b->ForwardClicks = false;
  // Starts from the present serial, so a scroll asked for before the widget existed is not carried
  // out late. The counter is shared because the copies of sync must see the same one.
  auto serial = std::make_shared<unsigned>(aMemo.LastScroll().Serial);
  // Word wrapping is a plain field of the control: whoever rewrites the lines may switch it off
  // for the time (the translation component does, as a wrapped memo on the original platform lays
  // out at every line) and back on without a notice. It is read once the event is over, so the
  // box neither lays out twice nor stays unwrapped.
  auto wrapPending = std::make_shared<bool>(false);
  const auto showWrap = [w, b] {
    auto* c = static_cast<plat::TCustomMemo*>(b->Control());
    if (!c) return;
    const auto mode = c->WordWrap ? QPlainTextEdit::WidgetWidth : QPlainTextEdit::NoWrap;
    if (w->lineWrapMode() != mode) w->setLineWrapMode(mode);
  };
  const auto sync = [w, b, serial, wrapPending, showWrap](unsigned) {
    auto* c = static_cast<plat::TCustomMemo*>(b->Control());
    if (!c) return;
    if (w->isReadOnly() != c->ReadOnly) w->setReadOnly(c->ReadOnly);
    // Several notices within one event share a single timer. If wrapping goes off, three lines
    // change and wrapping comes back on, showWrap runs once, finds the mode it already has and
    // does nothing.
    if (!*wrapPending) {
      *wrapPending = true;
      QTimer::singleShot(0, b, [wrapPending, showWrap] {
        *wrapPending = false;
        showWrap();
      });
    }
    const bool vertical = c->ScrollBars == plat::ssVertical || c->ScrollBars == plat::ssBoth;
    const bool horizontal = c->ScrollBars == plat::ssHorizontal || c->ScrollBars == plat::ssBoth;
    // Without a bar asked for by the control, one still appears when the text does not fit.
    w->setVerticalScrollBarPolicy(vertical ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAsNeeded);
    w->setHorizontalScrollBarPolicy(horizontal ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAsNeeded);
    ShowFont(*w, *b);
    // The lines come before the scrolling, because the scroll bar's maximum depends on them.
    ShowLines(*w, c->Lines());
    const auto& scroll = c->LastScroll();
    // The serial tells a new scroll request from one already carried out. Without it, every later
    // notice, even a change of font, would scroll again.
    if (scroll.Serial != *serial) {
      *serial = scroll.Serial;
      QScrollBar* bar = w->verticalScrollBar();
      // With a step of 1, a request for -3 lines at position 10 goes to 7. setValue keeps the
      // result within the bar's range.
      bar->setValue(scroll.ToEnd ? bar->maximum() : bar->value() + scroll.Lines * bar->singleStep());
    }
  };
  // In a QPlainTextEdit the mouse presses arrive at the viewport, not at the edit itself, so that
  // is what the filter watches.
  auto* forward = new InputForward(w->viewport(), b);
  forward->ForwardPresses = true;
  b->OnChanged = sync;
  // sync puts the wrapping off until the event is over, so it is set directly here and the first
  // lines are laid out in the right mode.
  showWrap();
  sync(plat::chAppearance);
  return w;
}

QWidget* CreateSpeedButton(plat::TSpeedButton& aButton, QWidget* aParent) {
  auto* w = new QPushButton(aParent);
  // Enter in a dialog never presses it.
  w->setAutoDefault(false);
  auto* b = new ControlBinding(w, &aButton);
  b->ForwardClicks = false;
  const auto sync = [w, b](unsigned) {
    auto* c = static_cast<plat::TSpeedButton*>(b->Control());
    if (!c) return;
    w->setText(CaptionText(c->Caption()));
    // Must come before setChecked, which does nothing on a button that is not checkable. Group
    // index 0 makes a plain push button.
    w->setCheckable(c->GroupIndex != 0);
    w->setChecked(c->Down());
    ShowFont(*w, *b);
  };
  // Qt toggles a checkable button before it emits clicked, but the control may decide otherwise on
  // Down. The sync by hand shows the control's answer even when Click sends no notice.
  QObject::connect(w, &QPushButton::clicked, w, [b, sync] {
    if (auto* c = b->Control()) c->Click();
    sync(plat::chAppearance);
  });
  b->OnChanged = sync;
  sync(plat::chAppearance);
  return w;
}

void RegisterInputWidgets() {
  static bool registered = false;
  if (registered) return;
  registered = true;
  // The casts accept derived classes too, so a descendant of TCustomMemo gets the memo widget.
  // Null means the control is none of these four kinds.
  RegisterWidgetFactory([](plat::TControlBase& c, QWidget* parent) -> QWidget* {
    if (auto* x = dynamic_cast<plat::TSpinEdit*>(&c)) return CreateSpinEdit(*x, parent);
    if (auto* x = dynamic_cast<plat::TRadioButton*>(&c)) return CreateRadioButton(*x, parent);
    if (auto* x = dynamic_cast<plat::TCustomMemo*>(&c)) return CreateMemo(*x, parent);
    if (auto* x = dynamic_cast<plat::TSpeedButton*>(&c)) return CreateSpeedButton(*x, parent);
    return nullptr;
  });
}

}  // namespace uiqt
