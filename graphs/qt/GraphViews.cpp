#include "graphs/qt/GraphViews.h"

#include <QCloseEvent>
#include <QDialog>
#include <QGraphicsLayout>
#include <QGuiApplication>
#include <QMenuBar>
#include <QMouseEvent>
#include <QPrinter>
#include <QTimer>
#include <functional>
#include <memory>

#include "graphs/history.h"
#include "graphs/qt/HistoryWidgets.h"
#include "graphs/qt/QmChartView.h"
#include "graphs/uBaseGraphForm.h"
#include "platform/Menus.h"
#include "platform/qt/QtFormKit.h"
#include "ui/qt/widgets/FormView.h"
#include "ui/qt/widgets/Menus.h"
#include "ui/qt/widgets/WidgetFactory.h"

namespace graphsqt {

namespace {

// What a graph window does as one of its menus opens, before its entries are built: the menu's
// item and whether Ctrl is held.
using TMenuOpening = std::function<void(plat::TMenuItem& aItem, bool aCtrl)>;

// A graph window: its menu bar over the client area that holds the form's controls at their
// bounds. The form decides its size, caption, whether it stays on top and whether it takes input;
// the operator's resizing goes back to the form (whose controls follow their anchors), the close
// box asks the form.
class QmGraphFormView final : public QDialog, public plat::IControlObserver {
 public:
  explicit QmGraphFormView(plat::TForm& aForm, TMenuOpening aOpening = {})
      : QDialog(nullptr), form_(&aForm), opening_(std::move(aOpening)) {
    setObjectName(QString::fromStdString(aForm.Name()));
    for (int i = 0; i < aForm.ComponentCount(); ++i)
      if (auto* menu = dynamic_cast<plat::TMainMenu*>(aForm.Components(i))) {
        bar_ = CreateMenuBar(*menu);
        break;
      }
    client_ = new QWidget(this);
    client_->setAutoFillBackground(true);
    for (int i = 0; i < aForm.ControlCount(); ++i)
      if (plat::TControlBase* c = aForm.Controls(i)) uiqt::CreateControlWidget(*c, client_);
    aForm.AddObserver(this);
    Apply();
  }
  ~QmGraphFormView() override {
    if (form_) form_->RemoveObserver(this);
  }

  void ControlChanged(plat::TControlBase&, unsigned) override {
    // A form that disables itself (a history load starting) takes no input from here on: the
    // clicks queued behind the one that started the load would otherwise reach it meanwhile.
    if (form_ && !form_->Enabled() && client_) {
      client_->setEnabled(false);
      if (bar_) bar_->setEnabled(false);
    }
    // Noted now, read later: the form may be in the middle of a change.
    if (applyPending_) return;
    applyPending_ = true;
    QTimer::singleShot(0, this, [this] {
      applyPending_ = false;
      Apply();
    });
  }
  void ControlDestroying(plat::TControlBase&) override { form_ = nullptr; }

 protected:
  void resizeEvent(QResizeEvent* aEvent) override {
    QDialog::resizeEvent(aEvent);
    Layout();
    if (applying_ || !form_) return;
    const int h = height() - MenuHeight();
    if (form_->Width() != width() || form_->Height() != h) form_->SetBounds(form_->Left(), form_->Top(), width(), h);
  }
  // The keys held when the operator pressed on the menu bar: the menu opens within that press.
  bool eventFilter(QObject* aObject, QEvent* aEvent) override {
    if (aObject == bar_ && aEvent->type() == QEvent::MouseButtonPress)
      pressModifiers_ = static_cast<QMouseEvent*>(aEvent)->modifiers();
    return QDialog::eventFilter(aObject, aEvent);
  }
  void closeEvent(QCloseEvent* aEvent) override {
    aEvent->ignore();
    if (form_) form_->Close();
  }
  void reject() override {
    if (form_) form_->Close();
  }

 private:
  // The main menu's entries, each filled as it opens (a top entry's click runs first).
  QMenuBar* CreateMenuBar(plat::TMainMenu& aMenu) {
    auto* bar = new QMenuBar(this);
    bar->installEventFilter(this);
    plat::TMenuItem* root = aMenu.Items();
    for (int i = 0; i < root->Count(); ++i) {
      plat::TMenuItem* top = root->Items(i);
      if (!top->Visible) continue;
      QMenu* menu = bar->addMenu(QString::fromStdString(top->Caption));
      menu->setObjectName(QString::fromStdString(top->Name()));
      QObject::connect(menu, &QMenu::aboutToShow, menu, [this, menu, top] {
        menu->clear();
        const bool ctrl = ((pressModifiers_ | QGuiApplication::queryKeyboardModifiers()) & Qt::ControlModifier) != 0;
        pressModifiers_ = Qt::NoModifier;
        if (opening_) opening_(*top, ctrl);
        if (top->OnClick) top->OnClick(top);
        uiqt::FillMenu(*menu, *top);
      });
    }
    return bar;
  }
  int MenuHeight() const { return bar_ ? bar_->sizeHint().height() : 0; }
  void Layout() {
    const int m = MenuHeight();
    if (bar_) bar_->setGeometry(0, 0, width(), m);
    client_->setGeometry(0, m, width(), height() - m);
  }
  void Apply() {
    if (!form_) return;
    applying_ = true;
    setWindowTitle(QString::fromStdString(form_->Caption()));
    const bool onTop = form_->FormStyle == plat::fsStayOnTop;
    if (onTop != bool(windowFlags() & Qt::WindowStaysOnTopHint)) {
      const bool shown = isVisible();
      Qt::WindowFlags flags = Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint |
                              Qt::WindowMinMaxButtonsHint;
      if (onTop) flags |= Qt::WindowStaysOnTopHint;
      setWindowFlags(flags);
      if (shown) show();
    }
    // A window at work (a history load) takes no input.
    client_->setEnabled(form_->Enabled());
    if (bar_) bar_->setEnabled(form_->Enabled());
    const QSize size(form_->ClientWidth(), form_->ClientHeight() + MenuHeight());
    if (this->size() != size) resize(size);
    Layout();
    applying_ = false;
  }

  plat::TForm* form_;
  TMenuOpening opening_;
  Qt::KeyboardModifiers pressModifiers_ = Qt::NoModifier;
  QMenuBar* bar_ = nullptr;
  QWidget* client_ = nullptr;
  bool applying_ = false;
  bool applyPending_ = false;
};

QWidget* CreateGraphFormView(plat::TForm& aForm) {
  QmGraphFormView* view;
  if (auto* history = dynamic_cast<TFrm_history*>(&aForm))
    // "Options" shows its advanced entries while Ctrl is held.
    view = new QmGraphFormView(aForm, [history](plat::TMenuItem& aItem, bool aCtrl) {
      if (&aItem == history->mnuOptions) history->fCtrlHeld = aCtrl;
    });
  else
    view = new QmGraphFormView(aForm);
  // The first flags: an ordinary top-level window, on top when the form says so.
  view->ControlChanged(aForm, plat::chAppearance);
  return view;
}

// A chart on the printer: drawn by a view of its own, inside the chart's print margins (percent of
// the page), stretched to them unless printing keeps the chart's proportions.
bool PrintChartOnQt(plat::TChart& aChart, const plat::TPrintJobOptions& aOptions) {
  std::unique_ptr<QPrinter> printer = plat::qt::BeginPrintJob(aOptions);
  if (!printer) return false;
  QPainter painter;
  if (!painter.begin(printer.get())) return false;
  const int w = painter.device()->width(), h = painter.device()->height();
  const plat::TRect& m = aChart.PrintMargins;
  QRect target(w * m.Left / 100, h * m.Top / 100, w * (100 - m.Left - m.Right) / 100, h * (100 - m.Top - m.Bottom) / 100);
  QmChartView view(aChart, nullptr, QmChartView::vmPrint);
  view.setAttribute(Qt::WA_DontShowOnScreen);
  const int logicalWidth = 1100;
  view.resize(logicalWidth, std::max(200, logicalWidth * target.height() / std::max(target.width(), 1)));
  if (aChart.PrintProportional && aChart.Width() > 0 && aChart.Height() > 0) {
    view.resize(aChart.Width(), aChart.Height());
    const plat::TRect fit = FitImageToPage(aChart.Width(), aChart.Height(), target.width(), target.height());
    target = QRect(target.left(), target.top(), fit.Width(), fit.Height());
  }
  view.show();
  // The chart lays itself out for the view's size (its layout requests only, nothing else); the
  // axes' steps follow the plot's size, which follows the axes' labels: twice settles it.
  for (int pass = 0; pass < 3; ++pass) {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    if (view.chart()->layout()) view.chart()->layout()->activate();
    if (pass < 2) view.Sync();
  }
  view.render(&painter, target, view.rect(), Qt::IgnoreAspectRatio);
  return painter.end();
}

// A window's picture, grabbed as it is drawn, fitted to the page at its top-left corner.
bool PrintFormImageOnQt(plat::TForm& aForm, const plat::TPrintJobOptions& aOptions) {
  QWidget* view = plat::qt::FormView(aForm);
  if (!view) return false;
  const QPixmap picture = view->grab();
  if (picture.isNull()) return false;
  std::unique_ptr<QPrinter> printer = plat::qt::BeginPrintJob(aOptions);
  if (!printer) return false;
  QPainter painter;
  if (!painter.begin(printer.get())) return false;
  const plat::TRect r =
      FitImageToPage(picture.width(), picture.height(), painter.device()->width(), painter.device()->height());
  painter.drawPixmap(QRect(r.Left, r.Top, r.Width(), r.Height()), picture);
  return painter.end();
}

}  // namespace

void RegisterGraphViews() {
  static bool done = false;
  if (!done) {
    done = true;
    uiqt::RegisterWidgetFactory(&CreateChartWidget);
    plat::qt::RegisterFormView("TFrm_VZGraph", &CreateGraphFormView);
    plat::qt::RegisterFormView("TfrmGraphAlarms", &CreateGraphFormView);
    plat::qt::RegisterFormView("TAboutGraphBox", &uiqt::CreateFormView);
    plat::qt::RegisterFormView("TFrm_history", &CreateGraphFormView);
    // The progress dialog blocks the other windows without a loop of its own: the history viewer
    // shows it with Show while its thread works.
    plat::qt::RegisterFormView("TFrmProgress", [](plat::TForm& aForm) -> QWidget* {
      QWidget* view = uiqt::CreateFormView(aForm);
      view->setWindowModality(Qt::ApplicationModal);
      return view;
    });
    RegisterHistoryWidgets();
  }
  plat::SetChartPrinter(&PrintChartOnQt);
  SetFormImagePrinter(&PrintFormImageOnQt);
}

void UnregisterGraphViews() {
  plat::SetChartPrinter(nullptr);
  SetFormImagePrinter(nullptr);
}

}  // namespace graphsqt
