#include "ui/qt/SmallDialogViews.h"

#include <QAbstractSpinBox>
#include <QDesktopServices>
#include <QFocusEvent>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QScreen>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QProxyStyle>
#include <QTimer>
#include <QUrl>
#include <cstdlib>

#include "platform/qt/QtFormKit.h"
#include "ui/QMSpinEdit.h"
#include "ui/UrlOpener.h"
#include "ui/aboutquellmark.h"
#include "ui/passwordcheck.h"
#include "ui/qt/AlarmFormView.h"
#include "ui/qt/widgets/ControlBinding.h"
#include "ui/qt/widgets/FormView.h"
#include "ui/qt/widgets/WidgetFactory.h"

namespace uiqt {

namespace {

// ---- the number field

// The field's text and arrows belong to the control: the spin box shows its text, hands typing,
// steps and the focus moves to it, and never reads or corrects a number itself (so the decimal
// separator is '.' whatever the locale).
class QMSpinBox final : public QAbstractSpinBox {
 public:
  QMSpinBox(TQMSpinEdit& aEdit, QWidget* aParent) : QAbstractSpinBox(aParent), binding_(new ControlBinding(this, &aEdit)) {
    binding_->ForwardClicks = false;
    setObjectName(QString::fromStdString(aEdit.Name()));
    setCorrectionMode(QAbstractSpinBox::CorrectToPreviousValue);
    connect(lineEdit(), &QLineEdit::textEdited, this, [this](const QString& text) {
      if (TQMSpinEdit* e = Edit()) e->SetText(text.toStdString());
    });
    binding_->OnChanged = [this](unsigned what) { Sync(what); };
    Sync(plat::chAppearance);
  }

  TQMSpinEdit* Edit() const { return static_cast<TQMSpinEdit*>(binding_->Control()); }

  void stepBy(int aSteps) override {
    for (int i = 0; i < std::abs(aSteps); ++i) {
      TQMSpinEdit* e = Edit();
      if (!e) return;
      aSteps > 0 ? e->UpClick() : e->DownClick();
    }
  }
  QValidator::State validate(QString&, int&) const override { return QValidator::Acceptable; }
  void fixup(QString&) const override {}

 protected:
  StepEnabled stepEnabled() const override { return StepUpEnabled | StepDownEnabled; }

  void keyPressEvent(QKeyEvent* aEvent) override {
    // Enter belongs to the dialog (its default button), not to a number the box would read.
    if (aEvent->key() == Qt::Key_Return || aEvent->key() == Qt::Key_Enter) return aEvent->ignore();
    QAbstractSpinBox::keyPressEvent(aEvent);
  }

  void focusInEvent(QFocusEvent* aEvent) override {
    QAbstractSpinBox::focusInEvent(aEvent);
    Forward(aEvent, true);
  }

  void focusOutEvent(QFocusEvent* aEvent) override {
    // The spin box's own focus-out would interpret the text; the control checks it instead.
    lineEdit()->deselect();
    QWidget::focusOutEvent(aEvent);
    Forward(aEvent, false);
  }

 private:
  void Sync(unsigned aWhat) {
    TQMSpinEdit* e = Edit();
    if (!e) return;
    const QString text = QString::fromStdString(e->Text());
    if (lineEdit()->text() != text) lineEdit()->setText(text);
    // Read-only is the control's: the arrows still reach it, which beeps.
    lineEdit()->setReadOnly(e->ReadOnly);
    setFont(plat::qt::ToQFont(e->Font()));
    if (aWhat & plat::chSelection) lineEdit()->setSelection(e->SelStart(), e->SelLength());
  }

  void Forward(QFocusEvent* aEvent, bool aEnter) {
    // A box opening over the window moves no focus of the field.
    if (aEvent->reason() == Qt::ActiveWindowFocusReason || aEvent->reason() == Qt::PopupFocusReason) return;
    // After the focus has settled: the check may open a box or take the focus back.
    QPointer<QMSpinBox> self(this);
    QTimer::singleShot(0, this, [self, aEnter] {
      if (!self) return;
      if (TQMSpinEdit* e = self->Edit()) aEnter ? e->DoEnter() : e->DoExit();
    });
  }

  ControlBinding* binding_;
};

// ---- the credits surface

class CreditsWidget final : public QWidget {
 public:
  CreditsWidget(TCreditsPaintBox& aBox, QWidget* aParent) : QWidget(aParent), binding_(new ControlBinding(this, &aBox)) {
    setObjectName(QString::fromStdString(aBox.Name()));
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    auto* box = static_cast<TCreditsPaintBox*>(binding_->Control());
    if (!box) return;
    QPainter painter(this);
    painter.fillRect(rect(), palette().color(QPalette::Window));
    plat::qt::QtCanvas canvas(painter, palette());
    box->Paint(canvas);
  }

 private:
  ControlBinding* binding_;
};

// ---- the password dialog

class PasswordStyle final : public QProxyStyle {
 public:
  int styleHint(StyleHint aHint, const QStyleOption* aOption, const QWidget* aWidget,
                QStyleHintReturn* aReturn) const override {
    if (aHint == QStyle::SH_LineEdit_PasswordCharacter) return '*';
    return QProxyStyle::styleHint(aHint, aOption, aWidget, aReturn);
  }
};

// Enter in the entry field is the form's key 13 (OK).
class EnterAsKeyPress final : public QObject {
 public:
  EnterAsKeyPress(QWidget* aWatched, plat::TEdit* aEdit) : QObject(aWatched), edit_(aEdit) {
    aWatched->installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject*, QEvent* aEvent) override {
    if (aEvent->type() != QEvent::KeyPress) return false;
    const int key = static_cast<QKeyEvent*>(aEvent)->key();
    if (key != Qt::Key_Return && key != Qt::Key_Enter) return false;
    char32_t k = 13;
    if (edit_->OnKeyPress) edit_->OnKeyPress(edit_, k);
    return true;
  }

 private:
  plat::TEdit* edit_;
};

class PasswordView final : public QmFormView {
 public:
  explicit PasswordView(TFrm_pw_edit& aForm) : QmFormView(aForm), form_(&aForm) {
    if (auto* edit = qobject_cast<QLineEdit*>(FindControlWidget(this, aForm.Edt_pw_entry))) {
      auto* style = new PasswordStyle;
      style->setParent(edit);
      edit->setStyle(style);
      new EnterAsKeyPress(edit, aForm.Edt_pw_entry);
    }
  }

 protected:
  void showEvent(QShowEvent* aEvent) override {
    QmFormView::showEvent(aEvent);
    // Centred on the parent form's window as it stands on the screen; on its bounds without one.
    TFrm_pw_edit* f = form_;
    if (!f) return;
    if (!f->ParentForm()) {
      // No form to sit on (the main window is not known here): the middle of the screen.
      if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        f->CentreOn(plat::TRect::Bounds(area.x(), area.y(), area.width(), area.height()));
        move(f->Left(), f->Top());
      }
      return;
    }
    if (QWidget* parent = plat::qt::FormView(*f->ParentForm()); parent && parent->isVisible()) {
      const QRect g = parent->frameGeometry();
      f->CentreOn(plat::TRect::Bounds(g.x(), g.y(), g.width(), g.height()));
    } else {
      f->FormActivate(f);
    }
    move(f->Left(), f->Top());
  }

 private:
  TFrm_pw_edit* form_;
};

// ---- the about box

// Every typed character reaches the form first (key preview): a capital L changes the language.
class AboutView final : public QmFormView {
 public:
  using QmFormView::QmFormView;

 protected:
  void keyPressEvent(QKeyEvent* aEvent) override {
    plat::TForm* f = Form();
    const QString text = aEvent->text();
    if (f && f->KeyPreview && text.size() == 1) {
      char32_t key = text.at(0).unicode();
      f->KeyPress(key);
      if (!key) return;
    }
    QmFormView::keyPressEvent(aEvent);
  }
};

void PaintKey(QPainter& p, int aSize) {
  // A gold key across the picture: the ring, the shaft and two teeth.
  p.setRenderHint(QPainter::Antialiasing);
  const double s = aSize / 48.0;
  const QColor gold(220, 170, 30), edge(120, 84, 10);
  p.setPen(QPen(gold, 6.0 * s));
  p.setBrush(Qt::NoBrush);
  p.drawEllipse(QRectF(7 * s, 17 * s, 14 * s, 14 * s));
  QPainterPath shaft;
  shaft.addRect(QRectF(24 * s, 21 * s, 20 * s, 6 * s));
  shaft.addRect(QRectF(37 * s, 27 * s, 4 * s, 7 * s));
  shaft.addRect(QRectF(30 * s, 27 * s, 4 * s, 5 * s));
  p.setPen(QPen(edge, 1.0 * s));
  p.setBrush(gold);
  p.drawPath(shaft.simplified());
}

}  // namespace

void RegisterSmallDialogViews() {
  plat::qt::RegisterIcon("settings-password", &PaintKey);
  RegisterWidgetFactory([](plat::TControlBase& c, QWidget* parent) -> QWidget* {
    if (auto* x = dynamic_cast<TQMSpinEdit*>(&c)) return new QMSpinBox(*x, parent);
    if (auto* x = dynamic_cast<TCreditsPaintBox*>(&c)) return new CreditsWidget(*x, parent);
    return nullptr;
  });
  plat::qt::RegisterFormView("TFrm_pw_edit", [](plat::TForm& f) -> QWidget* {
    return new PasswordView(static_cast<TFrm_pw_edit&>(f));
  });
  plat::qt::RegisterFormView("TFrmQmDialog", &CreateFormView);
  plat::qt::RegisterFormView("TFrm_qmsettings", &CreateFormView);
  plat::qt::RegisterFormView("TFrmThermalSettings", &CreateFormView);
  RegisterAlarmFormView();
  plat::qt::RegisterFormView("TAboutBox", [](plat::TForm& f) -> QWidget* { return new AboutView(f); });
  SetAboutTextHeight([](std::string_view aText, const plat::TFont& aFont) {
    (void)aText;
    return QFontMetrics(plat::qt::ToQFont(aFont)).height();
  });
  SetUrlOpener([](const std::string& aUrl) { return QDesktopServices::openUrl(QUrl(QString::fromStdString(aUrl))); });
}

}  // namespace uiqt
