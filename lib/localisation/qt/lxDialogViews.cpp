/*
 * Shows a TlxDialogForm as a fixed-size Qt window. The view copies the form's caption, font and
 * size once, then builds a Qt widget for each image, label, edit and button, so later changes to
 * the form's controls do not appear. Input flows back the other way: typed text goes into the
 * edit, clicks, Enter and Escape end in a button's Click, and closing sets the modal result. The
 * view holds references to the form and its controls, which must outlive it.
 */
#include "lib/localisation/qt/lxDialogViews.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QWidget>

#include "lib/localisation/lxDialogs.h"
#include "platform/ExtCtrls.h"
#include "platform/StdCtrls.h"
#include "platform/qt/QtFormKit.h"

namespace lxqt {

namespace {

QString Q(const std::string& s) { return QString::fromStdString(s); }

// Any other name, including an empty one, gets the information icon.
QStyle::StandardPixmap PixmapOf(const std::string& aIcon) {
  if (aIcon == plat::kSystemWarningIcon) return QStyle::SP_MessageBoxWarning;
  if (aIcon == "system-error") return QStyle::SP_MessageBoxCritical;
  if (aIcon == "system-question") return QStyle::SP_MessageBoxQuestion;
  return QStyle::SP_MessageBoxInformation;
}

plat::TShiftState ShiftOf(Qt::KeyboardModifiers m) {
  plat::TShiftState s = 0;
  if (m & Qt::ShiftModifier) s |= plat::ssShift;
  if (m & Qt::ControlModifier) s |= plat::ssCtrl;
  if (m & Qt::AltModifier) s |= plat::ssAlt;
  return s;
}

class DialogView final : public QWidget {
 public:
  explicit DialogView(TlxDialogForm& aForm) : QWidget(nullptr, Qt::Dialog), form_(aForm) {
    setWindowTitle(Q(aForm.Caption()));
    setFont(plat::qt::ToQFont(aForm.Font()));
    setFixedSize(aForm.ClientWidth(), aForm.ClientHeight());
    for (int i = 0; i < aForm.ComponentCount(); ++i) Add(aForm.Components(i));
  }

 protected:
  void keyPressEvent(QKeyEvent* e) override {
    // The form previews every key (Ctrl+C copies the box); then Enter and Escape.
    if (form_.KeyPreview && e->key() >= 0 && e->key() <= 0xFFFF) {
      // Letters are folded to upper case, so 'c' (99) arrives as 67. Qt's special keys, such as
      // Escape, lie above 0xFFFF and skip this preview.
      uint16_t key = static_cast<uint16_t>(e->key() >= 'a' && e->key() <= 'z' ? e->key() - 32 : e->key());
      // KeyDown may change key; 0 means the form has used it up.
      form_.KeyDown(key, ShiftOf(e->modifiers()));
      if (key == 0) return;
    }
    const bool enter = e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter;
    if (enter || e->key() == Qt::Key_Escape) {
      // Enter presses the focused button; from the edit (or nothing focused) the default one.
      if (enter)
        for (auto& [button, control] : buttons_)
          if (button == focusWidget()) {
            if (button->isEnabled()) control->Click();
            return;
          }
      // Reached by Escape, or by Enter when no button has the focus. The first button marked
      // Default or Cancel is clicked; without one the key is swallowed.
      for (auto& [button, control] : buttons_)
        if (enter ? control->Default : control->Cancel) {
          control->Click();
          return;
        }
      return;
    }
    QWidget::keyPressEvent(e);
  }

  // A result that a button has already set is kept.
  void closeEvent(QCloseEvent* e) override {
    // Closing the window is cancelling the box.
    if (form_.Modal() && form_.ModalResult() == plat::mrNone) form_.SetModalResult(plat::mrCancel);
    QWidget::closeEvent(e);
  }

 private:
  void Add(plat::TComponent* c) {
    auto* control = dynamic_cast<plat::TControlBase*>(c);
    // Components that are not controls have nothing to show.
    if (!control) return;
    QWidget* w = nullptr;
    if (auto* image = dynamic_cast<plat::TImage*>(c)) {
      auto* label = new QLabel(this);
      label->setPixmap(style()->standardIcon(PixmapOf(image->Picture().Image)).pixmap(image->Width(), image->Height()));
      w = label;
    } else if (auto* text = dynamic_cast<plat::TLabel*>(c)) {
      auto* label = new QLabel(Q(text->Caption()), this);
      label->setWordWrap(text->WordWrap);
      // Plain text keeps Qt from reading tags in a message as rich text.
      label->setTextFormat(Qt::PlainText);
      label->setAlignment(Qt::AlignLeft | (text->Layout == plat::tlCenter ? Qt::AlignVCenter : Qt::AlignTop));
      w = label;
    } else if (auto* edit = dynamic_cast<plat::TEdit*>(c)) {
      auto* line = new QLineEdit(Q(edit->Text()), this);
      // A MaxLength of 0 means no limit of its own, so QLineEdit's usual 32767 applies.
      line->setMaxLength(edit->MaxLength > 0 ? edit->MaxLength : 32767);
      if (edit->PasswordChar) line->setEchoMode(QLineEdit::Password);
      if (edit->SelLength() > 0) line->setSelection(edit->SelStart(), edit->SelLength());
      // textEdited fires for the user's typing only, not for text set by code.
      QObject::connect(line, &QLineEdit::textEdited, line,
                       [edit](const QString& t) { edit->SetText(t.toStdString()); });
      w = line;
      line->setFocus();
    } else if (auto* button = dynamic_cast<plat::TButton*>(c)) {
      auto* push = new QPushButton(Q(button->Caption()), this);
      push->setObjectName(Q(button->Name()));
      push->setDefault(button->Default);
      push->setAutoDefault(false);
      QObject::connect(push, &QPushButton::clicked, push, [button] { button->Click(); });
      buttons_.emplace_back(push, button);
      // An edit added earlier keeps the focus; one added later takes it from the button.
      if (button->Default && !focusWidget()) push->setFocus();
      w = push;
    }
    if (!w) return;
    // Buttons were named above; the other widgets get their control's name here.
    if (w->objectName().isEmpty()) w->setObjectName(Q(control->Name()));
    w->setGeometry(control->Left(), control->Top(), control->Width(), control->Height());
  }

  TlxDialogForm& form_;
  std::vector<std::pair<QPushButton*, plat::TButton*>> buttons_;
};

}  // namespace

void RegisterDialogViews() {
  // The cast guards the factory: a form of another type gets no view.
  plat::qt::RegisterFormView("TlxDialogForm", [](plat::TForm& f) -> QWidget* {
    auto* form = dynamic_cast<TlxDialogForm*>(&f);
    return form ? new DialogView(*form) : nullptr;
  });
}

}  // namespace lxqt
