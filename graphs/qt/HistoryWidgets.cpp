/*
 * Builds Qt widgets for four kinds of platform control and keeps each showing its control's state.
 * Each builder makes the widget, ties it to the control with a ControlBinding, and sets up a sync
 * function that copies the control's state into the widget; it runs once at creation and is then
 * left as the binding's OnChanged. In the date picker and tab set, the operator's input travels
 * the other way, through Qt signals into the control. Every path fetches the control from the
 * binding again and does nothing when that yields null.
 */
#include "graphs/qt/HistoryWidgets.h"

#include <QCalendarWidget>
#include <QDateEdit>
#include <QLabel>
#include <QProgressBar>
#include <QSignalBlocker>
#include <QTabBar>
#include <QTimer>
#include <cmath>

#include "platform/Format.h"
#include "platform/qt/QtFormKit.h"
#include "ui/qt/widgets/ControlBinding.h"
#include "ui/qt/widgets/WidgetFactory.h"

namespace graphsqt {

using plat::qt::ToQFont;
using uiqt::ControlBinding;

namespace {

const QDate kDayZero(1899, 12, 30);

// The floor drops the time of day: 45000.75 gives day 45000, 15 March 2023.
QDate ToQDate(plat::TDateTime aValue) { return kDayZero.addDays(static_cast<qint64>(std::floor(aValue.value))); }
plat::TDateTime FromQDate(const QDate& aDate) { return plat::TDateTime(static_cast<double>(kDayZero.daysTo(aDate))); }

}  // namespace

QWidget* CreateDatePicker(plat::TDateTimePicker& aPicker, QWidget* aParent) {
  auto* w = new QDateEdit(aParent);
  auto* b = new ControlBinding(w, &aPicker);
  b->ForwardClicks = false;
  w->setCalendarPopup(true);
  // The short date format, as every date of the program and the history chart's axis spell it.
  w->setDisplayFormat(plat::qt::ToQtDateFormat(plat::FixedFormatSettings().ShortDateFormat));
  const auto sync = [w, b](unsigned) {
    auto* c = static_cast<plat::TDateTimePicker*>(b->Control());
    if (!c) return;
    // Setting the range or the date below can emit dateChanged, which would write the widget's
    // value back into the control.
    const QSignalBlocker block(w);
    // Day zero is no date: the field stays blank (the special text of its lowest date).
    const bool none = c->DateTime().value == 0;
    // A limit of zero means no limit. With no date set, MinDate is passed over as well, so the
    // blank stands on 1 January 100 and not on a day the operator might pick.
    w->setMinimumDate(c->MinDate().value != 0 && !none ? ToQDate(c->MinDate()) : QDate(100, 1, 1));
    w->setMaximumDate(c->MaxDate().value != 0 ? ToQDate(c->MaxDate()) : QDate(9999, 12, 31));
    w->setSpecialValueText(none ? QStringLiteral(" ") : QString());
    // The range has to be in place first, because QDateEdit forces a date into its current range.
    w->setDate(none ? w->minimumDate() : ToQDate(c->DateTime()));
    w->setFont(ToQFont(c->Font()));
  };
  // A date typed or picked: the control's date (the time of day it had is kept).
  QObject::connect(w, &QDateEdit::dateChanged, w, [b](const QDate& d) {
    auto* c = static_cast<plat::TDateTimePicker*>(b->Control());
    if (!c || ToQDate(c->DateTime()) == d) return;
    // The fraction is the time of day: 45000.75 with the next day picked becomes 45001.75.
    const double time = c->DateTime().value - std::floor(c->DateTime().value);
    c->ChangeDate(FromQDate(d) + time);
  });
  // A pick in the calendar closes it: once the date is in, the control hears of the close.
  QObject::connect(w->calendarWidget(), &QCalendarWidget::clicked, w, [b, w] {
    QTimer::singleShot(0, w, [b] {
      if (auto* c = static_cast<plat::TDateTimePicker*>(b->Control())) c->CloseUp();
    });
  });
  b->OnChanged = sync;
  sync(plat::chAppearance);
  return w;
}

QWidget* CreateTabSet(plat::TTabSet& aTabs, QWidget* aParent) {
  auto* w = new QTabBar(aParent);
  auto* b = new ControlBinding(w, &aTabs);
  b->ForwardClicks = false;
  w->setShape(QTabBar::RoundedSouth);
  w->setDrawBase(false);
  w->setExpanding(false);
  const auto sync = [w, b](unsigned) {
    auto* c = static_cast<plat::TTabSet*>(b->Control());
    if (!c) return;
    // Adding or removing tabs can move the current one, and the signal would then pass for the
    // operator's choice and change the control's TabIndex.
    const QSignalBlocker block(w);
    while (w->count() > c->Tabs().Count()) w->removeTab(w->count() - 1);
    // Existing tabs are renamed in place and only the missing ones added: a bar of two tabs given
    // three captions gets two new texts and one new tab.
    for (int i = 0; i < c->Tabs().Count(); ++i) {
      const QString text = QString::fromStdString(c->Tabs().Get(i));
      if (i < w->count())
        w->setTabText(i, text);
      else
        w->addTab(text);
    }
    w->setCurrentIndex(c->TabIndex());
    w->setFont(ToQFont(c->Font()));
  };
  // The operator's tab: the control decides (it may refuse), the bar shows what it decided.
  QObject::connect(w, &QTabBar::currentChanged, w, [b, sync](int index) {
    // If the control refuses, its TabIndex is unchanged and the sync moves the bar back; signals
    // are blocked there, so this handler is not entered again.
    if (auto* c = static_cast<plat::TTabSet*>(b->Control())) c->SetTabIndex(index);
    sync(plat::chAppearance);
  });
  b->OnChanged = sync;
  sync(plat::chAppearance);
  return w;
}

QWidget* CreateProgressBar(plat::TProgressBar& aBar, QWidget* aParent) {
  auto* w = new QProgressBar(aParent);
  auto* b = new ControlBinding(w, &aBar);
  w->setTextVisible(false);
  const auto sync = [w, b](unsigned) {
    auto* c = static_cast<plat::TProgressBar*>(b->Control());
    if (!c) return;
    // Range before value: QProgressBar ignores a value outside its current range.
    w->setRange(c->Min(), c->Max());
    w->setValue(c->Position());
  };
  b->OnChanged = sync;
  sync(plat::chAppearance);
  return w;
}

QWidget* CreateLinkLabel(plat::TLinkLabel& aLabel, QWidget* aParent) {
  auto* w = new QLabel(aParent);
  auto* b = new ControlBinding(w, &aLabel);
  w->setStyleSheet("QLabel { color: #0000FF; text-decoration: underline; } QLabel:disabled { color: #808080; }");
  const auto sync = [w, b](unsigned) {
    auto* c = b->Control();
    if (!c) return;
    w->setText(QString::fromStdString(c->Caption()));
    w->setFont(ToQFont(c->Font()));
  };
  b->OnChanged = sync;
  sync(plat::chAppearance);
  return w;
}

void RegisterHistoryWidgets() {
  // Keeps a second call from registering the same factory again.
  static bool done = false;
  if (done) return;
  done = true;
  uiqt::RegisterWidgetFactory([](plat::TControlBase& c, QWidget* parent) -> QWidget* {
    if (auto* x = dynamic_cast<plat::TDateTimePicker*>(&c)) return CreateDatePicker(*x, parent);
    if (auto* x = dynamic_cast<plat::TTabSet*>(&c)) return CreateTabSet(*x, parent);
    if (auto* x = dynamic_cast<plat::TProgressBar*>(&c)) return CreateProgressBar(*x, parent);
    if (auto* x = dynamic_cast<plat::TLinkLabel*>(&c)) return CreateLinkLabel(*x, parent);
    return nullptr;
  });
}

}  // namespace graphsqt
