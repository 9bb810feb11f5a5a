// The form host on Qt: each form's view is made by the factory registered for its class, shown
// without waiting or modally (a local event loop that ends when the form's modal result is set and
// the form agrees to close), placed as the form's Position says, and deleted with its form.

#include <QApplication>
#include <QEvent>
#include <QEventLoop>
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QTimer>
#include <QWidget>
#include <map>

#include "platform/Format.h"
#include "platform/qt/QtFormKit.h"
#include "platform/qt/QtFormKitParts.h"

namespace plat::qt {

namespace detail {
namespace {

struct NoCaseLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
      const int x = std::tolower(static_cast<unsigned char>(a[i])), y = std::tolower(static_cast<unsigned char>(b[i]));
      if (x != y) return x < y;
    }
    return a.size() < b.size();
  }
};

// Ends a modal run: watches the form's modal result and its destruction.
class ModalWatch final : public IControlObserver {
 public:
  ModalWatch(TForm& aForm, QEventLoop& aLoop) : form_(&aForm), loop_(aLoop) { aForm.AddObserver(this); }
  ~ModalWatch() override {
    if (form_) form_->RemoveObserver(this);
  }
  void ControlChanged(TControlBase&, unsigned aWhat) override {
    if (!(aWhat & chState) || !form_ || form_->ModalResult() == mrNone || ending_) return;
    // CloseModal runs the form's close handlers, which may change the form again.
    ending_ = true;
    const bool closes = form_->CloseModal();
    ending_ = false;
    if (closes) loop_.quit();
  }
  void ControlDestroying(TControlBase&) override {
    form_ = nullptr;
    loop_.quit();
  }
  bool Gone() const { return form_ == nullptr; }

 private:
  TForm* form_;
  QEventLoop& loop_;
  bool ending_ = false;
};

// Keeps the form's WindowState with its window: an operator who maximizes or restores the window
// changes the form's state, which its position storage then saves. A child of the view, so it goes
// with the view, which goes with the form.
class WindowStateWatch final : public QObject {
 public:
  WindowStateWatch(TForm& aForm, QWidget& aView) : QObject(&aView), form_(aForm) { aView.installEventFilter(this); }
  bool eventFilter(QObject* aObject, QEvent* aEvent) override {
    if (aEvent->type() == QEvent::WindowStateChange) {
      const Qt::WindowStates s = static_cast<QWidget*>(aObject)->windowState();
      form_.WindowState = (s & Qt::WindowMinimized) ? wsMinimized : (s & Qt::WindowMaximized) ? wsMaximized : wsNormal;
    }
    return false;
  }

 private:
  TForm& form_;
};

// Shows the view in the form's window state.
void ShowInState(const TForm& aForm, QWidget& aView) {
  switch (aForm.WindowState) {
    case wsMaximized: aView.showMaximized(); break;
    case wsMinimized: aView.showMinimized(); break;
    default: aView.show(); break;
  }
}

class QtFormHost final : public IFormHost {
 public:
  void Register(const std::string& aClassName, TFormViewFactory aFactory) {
    factories_[aClassName] = std::move(aFactory);
  }

  std::vector<std::string> Registered() const {
    std::vector<std::string> names;
    for (const auto& [name, factory] : factories_)
      if (factory) names.push_back(name);
    return names;
  }

  QWidget* Existing(const TForm& aForm) const {
    auto it = views_.find(&aForm);
    return it == views_.end() ? nullptr : it->second.data();
  }

  QWidget* View(TForm& aForm) {
    if (QWidget* v = Existing(aForm)) return v;
    auto it = factories_.find(FormClassName(aForm));
    if (it == factories_.end() || !it->second) return nullptr;
    QWidget* v = it->second(aForm);
    if (v) {
      views_[&aForm] = v;
      new WindowStateWatch(aForm, *v);
    }
    return v;
  }

  bool ShowForm(TForm& aForm) override {
    QWidget* v = View(aForm);
    if (!v) {
      FormLog(Format("Window not available: %s", FormClassName(aForm)));
      return false;
    }
    if (!v->isVisible()) {
      Place(aForm, *v);
      ShowInState(aForm, *v);
    }
    v->show();
    // A window shown minimised stays so: a window manager restores a window it is asked to activate.
    if (v->isMinimized()) return true;
    v->raise();
    v->activateWindow();
    return true;
  }

  void HideForm(TForm& aForm) override {
    if (QWidget* v = Existing(aForm)) v->hide();
  }

  int RunModal(TForm& aForm) override {
    QWidget* v = View(aForm);
    if (!v) {
      FormLog(Format("Window not available: %s", FormClassName(aForm)));
      return mrCancel;
    }
    QPointer<QWidget> view(v);
    QEventLoop loop;
    ModalWatch watch(aForm, loop);
    view->setWindowModality(Qt::ApplicationModal);
    Place(aForm, *view);
    ShowInState(aForm, *view);
    view->raise();
    view->activateWindow();
    loop.exec();
    if (watch.Gone()) return mrCancel;
    if (view) {
      view->hide();
      view->setWindowModality(Qt::NonModal);
    }
    return aForm.ModalResult() == mrNone ? int(mrCancel) : aForm.ModalResult();
  }

  void ReleaseForm(TForm& aForm) override {
    // Freed once the event being handled is over, unless something freed it before.
    struct Guard final : IControlObserver {
      TForm* form;
      explicit Guard(TForm* f) : form(f) { f->AddObserver(this); }
      void ControlChanged(TControlBase&, unsigned) override {}
      void ControlDestroying(TControlBase&) override { form = nullptr; }
    };
    auto* guard = new Guard(&aForm);
    QTimer::singleShot(0, [guard] {
      if (guard->form) {
        guard->form->RemoveObserver(guard);
        delete guard->form;
      }
      delete guard;
    });
  }

  void FormDestroying(TForm& aForm) override {
    auto it = views_.find(&aForm);
    if (it == views_.end()) return;
    QPointer<QWidget> v = it->second;
    views_.erase(it);
    if (v) {
      v->hide();
      v->deleteLater();
    }
  }

 private:
  // Where the form's Position puts the view: centred on its owner form's view, on the active
  // window or on the screen; at its bounds when designed.
  void Place(TForm& aForm, QWidget& aView) {
    aView.adjustSize();
    const QSize size = aView.frameGeometry().size();
    QRect area;
    switch (aForm.Position) {
      case poOwnerFormCenter:
      case poMainFormCenter: {
        QWidget* over = nullptr;
        if (auto* owner = dynamic_cast<TForm*>(aForm.Owner())) over = Existing(*owner);
        if (!over) over = QApplication::activeWindow();
        if (over && over != &aView && over->isVisible()) area = over->frameGeometry();
        [[fallthrough]];
      }
      case poScreenCenter:
      case poDesktopCenter:
        if (area.isNull()) {
          QScreen* screen = QGuiApplication::primaryScreen();
          if (screen) area = screen->availableGeometry();
        }
        if (!area.isNull()) aView.move(Uncovering(aView, area.center() - QPoint(size.width() / 2, size.height() / 2)));
        break;
      case poDesigned: aView.move(aForm.Left(), aForm.Top()); break;
      default: break;
    }
  }

  // Where a window of aView's size centred at aAt goes so that it hides no open window whole: two
  // windows of one kind centred on one owner (two notices of one event, the second opened while
  // the first waits for its OK) would stand exactly on each other, the later one hiding the
  // earlier. The later one goes just below the one it would cover, or above it when the screen has
  // no room below, and so on past every window it would cover in turn.
  QPoint Uncovering(const QWidget& aView, QPoint aAt) const {
    const QScreen* screen = QGuiApplication::primaryScreen();
    const QRect room = screen ? screen->availableGeometry() : QRect();
    for (size_t tries = 0; tries <= views_.size(); ++tries) {
      const QWidget* under = nullptr;
      for (const auto& [form, view] : views_)
        if (view && view != &aView && view->isVisible() && view->pos() == aAt && view->size() == aView.size())
          under = view;
      if (!under) break;
      const QRect frame = under->frameGeometry();
      const QPoint below(aAt.x(), frame.bottom() + 1 + kUncoverGap);
      const QPoint above(aAt.x(), frame.top() - kUncoverGap - frame.height());
      const bool fitsBelow = room.isNull() || below.y() + frame.height() <= room.bottom() + 1;
      aAt = fitsBelow || above.y() < room.top() ? below : above;
    }
    return aAt;
  }
  static constexpr int kUncoverGap = 8;

  std::map<std::string, TFormViewFactory, NoCaseLess> factories_;
  std::map<const TForm*, QPointer<QWidget>> views_;
};

QtFormHost& Host() {
  static QtFormHost host;
  return host;
}

}  // namespace

IFormHost& QtHost() { return Host(); }

}  // namespace detail

void RegisterFormView(const std::string& aClassName, TFormViewFactory aFactory) {
  detail::Host().Register(aClassName, std::move(aFactory));
}

QWidget* FormView(const TForm& aForm) { return detail::Host().Existing(aForm); }

std::vector<std::string> RegisteredFormViews() { return detail::Host().Registered(); }

}  // namespace plat::qt
