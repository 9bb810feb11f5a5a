#pragma once
// The tie between a widget and the control object it shows: the control's bounds, visibility,
// enabled state and cursor go to the widget as they change, its hint shows as the tooltip, and the
// operator's mouse (press, release, click, double click, moves) and context menu go back to the
// control (its pop-up menu opens at the point, OnPopup first). Changes that add or remove child
// controls rebuild the widget's children once the event is over, when the new controls are whole.
// When the control is destroyed the widget hides and goes. A view paints under the model's read
// guard (ReadGuardedPaint) and reads the control only when it paints, never from a change notice.
//
// GUI thread only.

#include <QObject>
#include <QWidget>
#include <functional>

#include "platform/Controls.h"

class QEvent;
class QMouseEvent;

namespace uiqt {

// Bindings start at a line of memory: what a notice and the end of a batch read then lies on the
// first three lines, whatever the allocator hands out.
class alignas(64) ControlBinding final : public QObject, public plat::IControlObserver {
  // What every change notice reads comes first, beside the object's own pointers: a language switch
  // sends thousands of notices, and each line of memory a binding spreads them over is another wait.
  // A plain pointer to the widget: the binding is the widget's child and goes with it, so the
  // widget outlives it (a guarded pointer would cost each notice a trip to its own block of memory).
  QWidget* const widget_;
  plat::TControlBase* control_;
  static constexpr size_t kNotHeld = static_cast<size_t>(-1);
  // The place of this binding's changes among those held for the end of a batch.
  size_t heldAt_ = kNotHeld;
  const plat::TPropInfo* parentFontProp_ = nullptr;
  bool parentFontLooked_ = false;
  bool pressed_ = false;
  bool syncPending_ = false;

 public:
  // The caption as last shown (labels): a notice about anything else, or a repeat language switch,
  // then costs a comparison, not a new QString. Beside the widget's handler, on the line after the
  // pointers: at the end of a switch each label reads both.
  std::string ShownCaption;
  // Extra work of the widget for a change (the bits of plat::TControlChange).
  std::function<void(unsigned aWhat)> OnChanged;
  // What the widget marks for its next paint when the control's look changed; by default the whole
  // widget (with the child widgets on it). A widget whose children show nothing of the control (a
  // list's scroll bar) marks only its own part, so they are not painted again with it.
  std::function<void()> UpdateLook;
  // What the widget last showed of the control's font and colours (ControlText.h): a change notice
  // about anything else then costs a comparison, not a new font and palette. What is compared first
  // comes first, the whole on one line.
  struct TShown {
    bool fontKnown = false;
    bool parentFont = false;
    bool coloursKnown = false;
    bool background = false;
    plat::TColor textColour = plat::clWindowText;
    plat::TColor backgroundColour = plat::clBtnFace;
    plat::TFont font;
  };
  TShown Shown;

  // Binds aWidget to aControl; the binding belongs to the widget and goes with it.
  ControlBinding(QWidget* aWidget, plat::TControlBase* aControl);
  ~ControlBinding() override;

  plat::TControlBase* Control() const { return control_; }
  QWidget* Widget() const { return widget_; }
  // The binding of a widget, nullptr when it shows no control.
  static ControlBinding* Of(const QWidget* aWidget);

  // A press and release inside the widget runs the control's Click (widgets that click themselves,
  // like buttons, turn it off).
  bool ForwardClicks = true;
  // Top-level views take only the size of their control.
  bool TopLevel = false;
  // Where the control's client area starts in the widget (a window's menu bar lies above it): the
  // child controls' widgets are placed that much further, and a top-level view is that much larger.
  QPoint ClientOffset;
  // Whether the widget shows now (a tab sheet: only while its page is active); default the
  // control's Visible.
  std::function<bool()> VisibleRule;
  // The binding that shows a control, nullptr when none does.
  static ControlBinding* ForControl(const plat::TControlBase* aControl);

  // Whether the control takes its parent's font (a published ParentFont that is true); where its
  // class publishes it is looked up once, not at every notice.
  bool UsesParentFont();

  // Applies bounds, visibility, enabled state and cursor now.
  void ApplyAll();
  // Rebuilds the child widgets after the current event (the control's children changed).
  void ScheduleChildSync();

  void ControlChanged(plat::TControlBase& aControl, unsigned aWhat) override;
  // Marks only that part of the widget for its next paint.
  void ControlAreaChanged(plat::TControlBase& aControl, const plat::TRect& aRect) override;
  void ControlDestroying(plat::TControlBase& aControl) override;
  // The end of a change batch took this binding's held changes.
  void ReleaseHeld() { heldAt_ = kNotHeld; }

 protected:
  bool eventFilter(QObject* aObject, QEvent* aEvent) override;

 private:
  void ApplyBounds();
  void ApplyVisible();
  void ApplyState();
  bool Mouse(QEvent* aEvent);
  // Gives up the place in the changes held for the end of a batch.
  void Forget();
};

// The keys and buttons of a Qt event as a shift state.
plat::TShiftState ShiftOf(Qt::KeyboardModifiers aModifiers, Qt::MouseButtons aButtons);

// How long a tooltip stays up, for QToolTip::showText: the application's hint pause
// (plat::HintHidePause), else -1 for Qt's own time.
int HintTime();

// Creates the widgets of every child control of aControl that has none yet, under aWidget, and
// gives the existing ones their bounds again.
void SyncChildWidgets(QWidget* aWidget, plat::TControlBase& aControl);

}  // namespace uiqt
