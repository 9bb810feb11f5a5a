#include "ui/qt/widgets/Widgets.h"

#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QRegion>
#include <QStyleOptionButton>
#include <QStyleOptionTab>
#include <QStyleOptionTabWidgetFrame>
#include <QTabBar>
#include <QTimer>
#include <QWheelEvent>
#include <algorithm>

#include "core/model/ModelLock.h"
#include "platform/qt/QtFormKit.h"
#include "ui/qt/widgets/ControlText.h"

namespace uiqt {

using plat::qt::QtCanvas;
using plat::qt::ToQColor;

namespace {

QString WidgetText(const std::string& s) { return QString::fromStdString(s); }

// Draws on the widget's canvas and records the same, with the font and brush each drawing had.
class TeeCanvas final : public plat::TCanvas {
 public:
  explicit TeeCanvas(plat::TCanvas& aInner) : inner_(aInner) {
    Font = aInner.Font;
    Brush = aInner.Brush;
    ReachesScreen = aInner.ReachesScreen;
  }
  plat::TRecordingCanvas Record;
  void FillRect(const plat::TRect& r) override {
    Sync();
    inner_.FillRect(r);
    Record.FillRect(r);
  }
  void Draw(int x, int y, const plat::TIcon& icon) override {
    Sync();
    inner_.Draw(x, y, icon);
    Record.Draw(x, y, icon);
  }
  void DrawText(std::string_view text, const plat::TRect& r, unsigned flags) override {
    Sync();
    inner_.DrawText(text, r, flags);
    Record.DrawText(text, r, flags);
  }
  void Line(plat::TPoint from, plat::TPoint to, plat::TColor color) override {
    Sync();
    inner_.Line(from, to, color);
    Record.Line(from, to, color);
  }
  // The inner canvas's styles as the drawing left them.
  void Finish() { Sync(); }

 private:
  void Sync() {
    inner_.Font = Record.Font = Font;
    inner_.Brush = Record.Brush = Brush;
  }
  plat::TCanvas& inner_;
};

// Whether a paint keeps what it draws as the widget's drawn parts: while drawings are recorded, and
// only for the screen (a picture's drawing shows what the model holds, not what the screen does).
bool KeepsParts() { return plat::qt::RecordDrawing() && !plat::qt::TakingPicture(); }

// Runs aDraw on aCanvas, and, when the paint keeps its parts, keeps what it drew as a part named by
// aName() (the name is made only then: every paint of every tab, row and panel comes here).
template <class N, class F>
void DrawPart(plat::TCanvas& aCanvas, std::vector<TDrawnPart>& aParts, N&& aName, const plat::TRect& aRect,
              F&& aDraw) {
  if (!KeepsParts()) {
    aDraw(aCanvas);
    return;
  }
  TeeCanvas tee(aCanvas);
  aDraw(static_cast<plat::TCanvas&>(tee));
  tee.Finish();
  aParts.push_back(TDrawnPart{aName(), aRect, std::move(tee.Record.Ops)});
}

}  // namespace

// -----------------------------------------------------------------------------------------------
// Containers and panels

QmContainer::QmContainer(plat::TControlBase& aControl, QWidget* aParent)
    : QWidget(aParent), binding_(new ControlBinding(this, &aControl)) {
  // The controls on it that take their parent's font inherit it from here.
  binding_->OnChanged = [this](unsigned) {
    ShowFont(*this, *binding_);
  };
  ShowFont(*this, *binding_);
}

void QmContainer::paintEvent(QPaintEvent*) {
  const plat::TControlBase* c = binding_->Control();
  if (!c) return;
  QPainter p(this);
  p.fillRect(rect(), ToQColor(c->Color(), palette()));
}

QmPanel::QmPanel(plat::TPanelBase& aPanel, QWidget* aParent)
    : QWidget(aParent), binding_(new ControlBinding(this, &aPanel)) {
  binding_->OnChanged = [this](unsigned) {
    ShowFont(*this, *binding_);
  };
  ShowFont(*this, *binding_);
}

void QmPanel::paintEvent(QPaintEvent*) {
  auto* panel = static_cast<plat::TPanelBase*>(binding_->Control());
  if (!panel) return;
  QPainter p(this);
  TModelReadGuard guard;
  QtCanvas canvas(p, palette());
  panel->Paint(canvas);
}

// -----------------------------------------------------------------------------------------------
// Page control

QmPageControl::QmPageControl(plat::TPageControlBase& aControl, QWidget* aParent)
    : QWidget(aParent), control_(aControl), binding_(new ControlBinding(this, &aControl)) {
  // The control fills itself: a tab repainted leaves the group under it alone.
  setAttribute(Qt::WA_OpaquePaintEvent);
  binding_->OnChanged = [this](unsigned what) {
    if (what & (plat::chStructure | plat::chAppearance)) SyncPages();
  };
}

void QmPageControl::SyncPages() {
  // Only the active page shows; its widget goes on top.
  for (QObject* o : children()) {
    auto* w = qobject_cast<QWidget*>(o);
    if (ControlBinding* b = ControlBinding::Of(w)) b->ApplyAll();
  }
}

void QmPageControl::paintEvent(QPaintEvent* aEvent) {
  auto* pc = static_cast<plat::TPageControlBase*>(binding_->Control());
  if (!pc) return;
  QPainter p(this);
  TModelReadGuard guard;
  p.fillRect(rect(), palette().color(QPalette::Window));
  const plat::TRect d = pc->DisplayRect();
  QStyleOptionTabWidgetFrame frame;
  frame.initFrom(this);
  frame.rect = QRect(d.Left - 2, d.Top - 2, d.Width() + 4, d.Height() + 4);
  style()->drawPrimitive(QStyle::PE_FrameTabWidget, &frame, &p, this);

  const bool hooked = plat::CustomStyleActive() && pc->HasTabStyleHook();
  const int active = pc->ActivePageIndex();
  std::vector<int> order;
  for (int i = 0; i < pc->PageCount(); ++i)
    if (i != active) order.push_back(i);
  if (active >= 0) order.push_back(active);
  QtCanvas canvas(p, palette());
  // Only the tabs in the part to paint are drawn (a tab whose look changed asks for its own part):
  // a tab's drawing tells its control what the tab shows, which a tab outside the part does not.
  const QRegion& part = aEvent->region();
  const bool whole = QRegion(rect()).subtracted(part).isEmpty();
  const bool keep = KeepsParts();
  if (whole && keep) drawn_.clear();
  for (int i : order) {
    const plat::TRect r = pc->TabRect(i);
    if (r.Left < 0) continue;
    const QRect edges(r.Left - 2, r.Top - 2, r.Width() + 4, r.Height() + 4);
    if (!whole && !part.intersects(edges)) continue;
    const std::string name = "tab " + std::to_string(i) + (i == active ? " active" : "");
    // The tab's earlier part goes, whether it was drawn active or not then.
    const std::string tabName = "tab " + std::to_string(i);
    if (!whole && keep)
      std::erase_if(drawn_, [&](const TDrawnPart& d) { return d.Part == tabName || d.Part == tabName + " active"; });
    QStyleOptionTab tab;
    tab.initFrom(this);
    tab.shape = QTabBar::RoundedNorth;
    tab.rect = QRect(r.Left, r.Top, r.Width(), r.Height());
    plat::TRect content = r;
    if (hooked) {
      // The style hook: every tab gets the selected-tab background; the active one 2 pixels taller.
      if (i == active) tab.rect.adjust(0, -2, 0, 2);
      tab.state |= QStyle::State_Selected;
      style()->drawControl(QStyle::CE_TabBarTabShape, &tab, &p, this);
    } else {
      if (i == active) tab.state |= QStyle::State_Selected;
      style()->drawControl(QStyle::CE_TabBarTabShape, &tab, &p, this);
      // Owner drawing fills the tab's inside; the style's edges stay.
      content = plat::TRect{r.Left + 2, r.Top + 2, r.Right - 2, r.Bottom};
    }
    canvas.Font = pc->Font();
    canvas.Brush = plat::TBrush{pc->Color(), plat::bsSolid};
    p.save();
    p.setClipRect(QRect(r.Left, r.Top - 2, r.Width(), r.Height() + 4));
    DrawPart(canvas, drawn_, [&] { return name; }, content,
             [&](plat::TCanvas& c) { pc->DrawTab(c, i, content, i == active); });
    p.restore();
  }
  if (pc->TabsScroll()) PaintScrollButtons(p, *pc);
}

void QmPageControl::PaintScrollButtons(QPainter& aPainter, const plat::TPageControlBase& aControl) {
  for (int direction : {-1, 1}) {
    const plat::TRect r = aControl.ScrollButtonRect(direction);
    QStyleOptionButton button;
    button.initFrom(this);
    button.rect = QRect(r.Left, r.Top, r.Width(), r.Height());
    if (!aControl.CanScrollTabs(direction)) button.state &= ~QStyle::State_Enabled;
    style()->drawControl(QStyle::CE_PushButtonBevel, &button, &aPainter, this);
    QStyleOption arrow;
    arrow.initFrom(this);
    arrow.state = button.state;
    arrow.rect = button.rect.adjusted(3, 4, -3, -4);
    style()->drawPrimitive(direction < 0 ? QStyle::PE_IndicatorArrowLeft : QStyle::PE_IndicatorArrowRight, &arrow,
                           &aPainter, this);
  }
}

void QmPageControl::mousePressEvent(QMouseEvent* aEvent) {
  auto* pc = static_cast<plat::TPageControlBase*>(binding_->Control());
  if (pc && aEvent->button() == Qt::LeftButton) {
    const QPoint at = aEvent->position().toPoint();
    if (pc->TabsScroll()) {
      for (int direction : {-1, 1})
        if (pc->ScrollButtonRect(direction).Contains({at.x(), at.y()})) {
          pc->ScrollTabs(direction);
          return QWidget::mousePressEvent(aEvent);
        }
    }
    const int tab = pc->IndexOfTabAt(at.x(), at.y());
    if (tab >= 0) pc->SelectTab(tab);
  }
  QWidget::mousePressEvent(aEvent);
}

// -----------------------------------------------------------------------------------------------
// List box

QmListBox::QmListBox(plat::TCustomListBox& aControl, QWidget* aParent)
    : QWidget(aParent),
      control_(aControl),
      binding_(new ControlBinding(this, &aControl)),
      bar_(new QScrollBar(Qt::Vertical, this)) {
  binding_->ForwardClicks = false;  // a click selects the row first (ClickItem)
  // The rows cover the whole list (nothing of the group under it shows through), and a change of
  // the rows repaints the rows: the scroll bar repaints itself when its range or place changes.
  setAttribute(Qt::WA_OpaquePaintEvent);
  // Looked at once the event is over: a list cleared and filled again line by line is compared as
  // it ends up, not at each step.
  binding_->UpdateLook = [this] {
    if (lookPending_) return;
    lookPending_ = true;
    QTimer::singleShot(0, this, [this] {
      lookPending_ = false;
      if (!binding_->Control() || (shown_ && shown_ == RowsLook())) return;
      update(RowsArea());
    });
  };
  bar_->setObjectName("VerticalScrollBar");
  bar_->hide();
  QObject::connect(bar_, &QScrollBar::valueChanged, this, [this](int aValue) {
    if (binding_->Control() && control_.TopIndex() != aValue) control_.SetTopIndex(aValue);
  });
  binding_->OnChanged = [this](unsigned) { SyncScrollBar(); };
  SyncScrollBar();
}

QRect QmListBox::RowsArea() const { return QRect(0, 0, bar_->isVisible() ? bar_->x() : width(), height()); }

// The rows from the top one down to the list's bottom, each with its rect (ending where the scroll
// bar begins) and its state: what the paint draws and what RowsLook compares, so the two agree.
template <class F>
void QmListBox::ForEachShownRow(F&& aRow) const {
  const plat::TCustomListBox& list = control_;
  const int right = RowsArea().right() + 1;
  for (int i = list.TopIndex(); i < list.Count(); ++i) {
    plat::TRect r = list.ItemRect(i);
    r.Right = std::min(r.Right, right);
    if (r.Top >= height()) break;
    plat::TOwnerDrawState state = 0;
    if (list.Selected(i)) state |= plat::odSelected;
    if (list.MultiSelect() && i == list.ItemIndex()) state |= plat::odFocused;
    if (!list.Enabled()) state |= plat::odDisabled;
    aRow(i, r, state);
  }
}

std::optional<QmListBox::TRowsLook> QmListBox::RowsLook() const {
  const plat::TCustomListBox& list = control_;
  if (list.Style != plat::lbStandard || list.OnDrawItem) return std::nullopt;
  TRowsLook look;
  look.color = list.Color();
  look.font = list.Font();
  ForEachShownRow([&](int aIndex, const plat::TRect& aRect, plat::TOwnerDrawState aState) {
    look.rows.push_back(TRow{list.Items().Get(aIndex), aRect, aState});
  });
  return look;
}

int QmListBox::VisibleRows() const { return std::max(1, height() / std::max(1, control_.ItemHeight())); }

void QmListBox::SyncScrollBar() {
  if (!binding_->Control()) return;
  const int rows = VisibleRows();
  const int count = control_.Count();
  const bool needed = count > rows;
  const bool shown = needed || control_.DisableNoScroll;
  const int extent = style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, this);
  const QSignalBlocker block(bar_);
  bar_->setGeometry(width() - extent, 0, extent, height());
  bar_->setRange(0, needed ? count - rows : 0);
  bar_->setPageStep(rows);
  bar_->setValue(control_.TopIndex());
  bar_->setEnabled(needed);
  bar_->setVisible(shown);
}

void QmListBox::resizeEvent(QResizeEvent* aEvent) {
  QWidget::resizeEvent(aEvent);
  SyncScrollBar();
}

void QmListBox::paintEvent(QPaintEvent* aEvent) {
  auto* list = static_cast<plat::TCustomListBox*>(binding_->Control());
  if (!list) return;
  // What a paint of all the rows shows; a paint of a part leaves the next change to repaint them.
  // A picture's paint shows nothing on the screen.
  if (!plat::qt::TakingPicture()) {
    if (QRegion(RowsArea()).subtracted(aEvent->region()).isEmpty())
      shown_ = RowsLook();
    else
      shown_.reset();
  }
  QPainter p(this);
  TModelReadGuard guard;
  p.fillRect(rect(), ToQColor(list->Color(), palette()));
  QtCanvas canvas(p, palette());
  if (KeepsParts()) drawn_.clear();
  ForEachShownRow([&](int aIndex, const plat::TRect& aRect, plat::TOwnerDrawState aState) {
    canvas.Font = list->Font();
    canvas.Brush = plat::TBrush{list->Color(), plat::bsSolid};
    p.save();
    p.setClipRect(QRect(aRect.Left, aRect.Top, aRect.Width(), aRect.Height()));
    DrawPart(canvas, drawn_, [&] { return "row " + std::to_string(aIndex); }, aRect,
             [&](plat::TCanvas& c) { list->DrawItem(c, aIndex, aRect, aState); });
    p.restore();
  });
}

void QmListBox::mouseReleaseEvent(QMouseEvent* aEvent) {
  auto* list = static_cast<plat::TCustomListBox*>(binding_->Control());
  const QPoint at = aEvent->position().toPoint();
  if (list && aEvent->button() == Qt::LeftButton && rect().contains(at)) {
    const int row = list->ItemAtPos({at.x(), at.y()}, true);
    if (row >= 0) list->ClickItem(row, ShiftOf(aEvent->modifiers(), Qt::NoButton));
  }
  QWidget::mouseReleaseEvent(aEvent);
}

void QmListBox::wheelEvent(QWheelEvent* aEvent) {
  auto* list = static_cast<plat::TCustomListBox*>(binding_->Control());
  if (list) {
    // Not past the row that shows the last one at the bottom, as the scroll bar goes.
    const int last = std::max(0, list->Count() - VisibleRows());
    list->SetTopIndex(std::clamp(list->TopIndex() + (aEvent->angleDelta().y() < 0 ? 1 : -1), 0, last));
  }
  aEvent->accept();
}

// -----------------------------------------------------------------------------------------------
// Status bar

QmStatusBar::QmStatusBar(plat::TStatusBar& aControl, QWidget* aParent)
    : QWidget(aParent), control_(aControl), binding_(new ControlBinding(this, &aControl)) {
  setAttribute(Qt::WA_OpaquePaintEvent);  // the panels cover the bar
}

void QmStatusBar::paintEvent(QPaintEvent*) {
  auto* bar = static_cast<plat::TStatusBar*>(binding_->Control());
  if (!bar) return;
  QPainter p(this);
  TModelReadGuard guard;
  p.fillRect(rect(), ToQColor(bar->Color(), palette()));
  QtCanvas canvas(p, palette());
  if (bar->SimplePanel) {
    canvas.Font = bar->Font();
    canvas.Brush.Style = plat::bsClear;
    canvas.DrawText(bar->SimpleText(), plat::TRect{2, 0, width() - 2, height()},
                    plat::DT_SINGLELINE | plat::DT_VCENTER | plat::DT_NOPREFIX);
    return;
  }
  if (KeepsParts()) drawn_.clear();
  for (int i = 0; i < bar->PanelCount(); ++i) {
    const plat::TRect r = bar->PanelRect(i);
    QStyleOption frame;
    frame.initFrom(this);
    frame.rect = QRect(r.Left, r.Top, r.Width(), r.Height());
    style()->drawPrimitive(QStyle::PE_FrameStatusBarItem, &frame, &p, this);
    DrawPart(canvas, drawn_, [&] { return "panel " + std::to_string(i); }, r,
             [&](plat::TCanvas& c) { bar->DrawPanel(c, i, r); });
  }
}

// -----------------------------------------------------------------------------------------------
// Standard controls

QWidget* CreateLabel(plat::TLabel& aLabel, QWidget* aParent) {
  auto* w = new QLabel(aParent);
  auto* b = new ControlBinding(w, &aLabel);
  // Two pointers only: the function keeps them in place, one memory trip less per label at a switch.
  const auto sync = [w, b](unsigned what) {
    auto* l = static_cast<plat::TLabel*>(b->Control());
    if (!l) return;
    // Each setter lays the label out again, some even when nothing changed: only what differs.
    std::string caption = l->Caption();
    if (caption != b->ShownCaption) {
      // QLabel compares the text itself; asking it first would copy its text for nothing. Carriage
      // returns are looked for in the caption's bytes: a search of the wide text cost more.
      QString text = WidgetText(caption);
      if (caption.find('\r') != std::string::npos) text.remove(u'\r');
      w->setText(text);
      b->ShownCaption = std::move(caption);
    }
    if (w->wordWrap() != l->WordWrap) w->setWordWrap(l->WordWrap);
    Qt::Alignment a = l->Alignment == plat::taCenter         ? Qt::AlignHCenter
                      : l->Alignment == plat::taRightJustify ? Qt::AlignRight
                                                             : Qt::AlignLeft;
    a |= l->Layout == plat::tlCenter ? Qt::AlignVCenter : l->Layout == plat::tlBottom ? Qt::AlignBottom : Qt::AlignTop;
    if (w->alignment() != a) w->setAlignment(a);
    // Font and colours change by notices of their own; after a caption alone only what may have
    // changed without one (a parent-font flag, Transparent: plain fields) sends the label there.
    const bool captionOnly = (what & plat::chCaption) != 0;
    if (!captionOnly || b->UsesParentFont() != b->Shown.parentFont) ShowFont(*w, *b);
    if (!captionOnly || b->Shown.background == l->Transparent) ShowColours(*w, *b, !l->Transparent);
    if (w->autoFillBackground() == l->Transparent) w->setAutoFillBackground(!l->Transparent);
  };
  b->OnChanged = sync;
  sync(plat::chAppearance);
  return w;
}

QWidget* CreateButton(plat::TButton& aButton, QWidget* aParent) {
  auto* w = new QPushButton(aParent);
  auto* b = new ControlBinding(w, &aButton);
  b->ForwardClicks = false;
  QObject::connect(w, &QPushButton::clicked, w, [b] {
    if (auto* c = b->Control()) c->Click();
  });
  const auto sync = [w, b](unsigned) {
    auto* c = static_cast<plat::TButton*>(b->Control());
    if (!c) return;
    w->setText(CaptionText(c->Caption()));
    w->setDefault(c->Default);
    w->setAutoDefault(c->Default);
    ShowFont(*w, *b);
  };
  b->OnChanged = sync;
  sync(plat::chAppearance);
  return w;
}

QWidget* CreateEdit(plat::TEdit& aEdit, QWidget* aParent) {
  auto* w = new QLineEdit(aParent);
  auto* b = new ControlBinding(w, &aEdit);
  b->ForwardClicks = false;
  QObject::connect(w, &QLineEdit::textEdited, w, [b](const QString& text) {
    if (auto* c = static_cast<plat::TEdit*>(b->Control())) c->SetText(text.toStdString());
  });
  const auto sync = [w, b](unsigned) {
    auto* c = static_cast<plat::TEdit*>(b->Control());
    if (!c) return;
    const QString text = WidgetText(c->Text());
    if (w->text() != text) w->setText(text);
    w->setReadOnly(c->ReadOnly);
    w->setMaxLength(c->MaxLength > 0 ? c->MaxLength : 32767);
    w->setEchoMode(c->PasswordChar ? QLineEdit::Password : QLineEdit::Normal);
    ShowFont(*w, *b);
  };
  b->OnChanged = sync;
  sync(plat::chAppearance);
  return w;
}

QWidget* CreateCheckBox(plat::TCheckBox& aBox, QWidget* aParent) {
  auto* w = new QCheckBox(aParent);
  auto* b = new ControlBinding(w, &aBox);
  b->ForwardClicks = false;
  const auto sync = [w, b](unsigned) {
    auto* c = static_cast<plat::TCheckBox*>(b->Control());
    if (!c) return;
    w->setText(CaptionText(c->Caption()));
    w->setTristate(c->AllowGrayed);
    w->setCheckState(c->State() == plat::cbChecked   ? Qt::Checked
                     : c->State() == plat::cbGrayed ? Qt::PartiallyChecked
                                                    : Qt::Unchecked);
    ShowFont(*w, *b);
  };
  QObject::connect(w, &QCheckBox::clicked, w, [b, sync] {
    if (auto* c = static_cast<plat::TCheckBox*>(b->Control())) c->Toggle();
    sync(plat::chAppearance);
  });
  b->OnChanged = sync;
  sync(plat::chAppearance);
  return w;
}

QWidget* CreateComboBox(plat::TComboBox& aBox, QWidget* aParent) {
  auto* w = new QComboBox(aParent);
  auto* b = new ControlBinding(w, &aBox);
  b->ForwardClicks = false;
  const auto sync = [w, b](unsigned what) {
    auto* c = static_cast<plat::TComboBox*>(b->Control());
    if (!c) return;
    const QSignalBlocker block(w);
    w->setEditable(c->Style != plat::csDropDownList);
    if ((what & plat::chStructure) || w->count() != c->Items().Count()) ShowItems(*w, c->Items());
    if (w->currentIndex() != c->ItemIndex()) w->setCurrentIndex(c->ItemIndex());
    if (w->isEditable() && w->currentText() != WidgetText(c->Text())) w->setEditText(WidgetText(c->Text()));
    w->setMaxVisibleItems(c->DropDownCount);
    ShowFont(*w, *b);
  };
  QObject::connect(w, &QComboBox::activated, w, [b](int index) {
    if (auto* c = static_cast<plat::TComboBox*>(b->Control())) c->SelectItem(index);
  });
  b->OnChanged = sync;
  sync(plat::chStructure);
  return w;
}

QWidget* CreateGroupBox(plat::TGroupBox& aBox, QWidget* aParent) {
  auto* w = new QGroupBox(aParent);
  auto* b = new ControlBinding(w, &aBox);
  const auto sync = [w, b](unsigned) {
    if (auto* c = b->Control()) {
      w->setTitle(CaptionText(c->Caption()));
      ShowFont(*w, *b);
    }
  };
  b->OnChanged = sync;
  sync(plat::chAppearance);
  return w;
}

QWidget* CreateImage(plat::TImage& aImage, QWidget* aParent) {
  auto* w = new QLabel(aParent);
  auto* b = new ControlBinding(w, &aImage);
  const auto sync = [w, b](unsigned) {
    auto* c = static_cast<plat::TImage*>(b->Control());
    if (!c) return;
    const int size = std::max(1, std::min(c->Width(), c->Height()));
    w->setPixmap(plat::qt::IconPixmap(c->Picture().Image, c->Stretch ? size : std::min(size, 32)));
    w->setAlignment(c->Center ? Qt::AlignCenter : Qt::AlignLeft | Qt::AlignTop);
  };
  b->OnChanged = sync;
  sync(plat::chAppearance);
  return w;
}

}  // namespace uiqt
