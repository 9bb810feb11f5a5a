/*
 * Keeps the alerts in one vector sorted by level and paints them as list rows, while the list box
 * itself holds only empty placeholder strings. Add and Removed change the vector and the
 * placeholders together, so a row number is also an index into fAlerts. After a change the timer
 * state is worked out again and the view is invalidated, and DrawItem then asks each alert for its
 * level and texts. Mouse input takes the opposite path: a position becomes a row, the row an
 * alert, and its OnClick is called if the press lies in the action area.
 */
#include "ui/AlertsView.h"

#include <algorithm>

#include "core/base/dmLanguage.h"
#include "platform/Debug.h"

namespace {
// The English text is the starting value that GetLangText receives by reference and can overwrite.
std::string BaseText(const char* aKey, const char* aEnglish) {
  std::string text = aEnglish;
  GetLangText(aKey, false, text);
  return text;
}
}  // namespace

// -----------------------------------------------------------------------------------------------
// Alerts

TAlert::TAlert(TAlertType aType, TAlertNotify aOnClick) : OnClick(std::move(aOnClick)), fType(aType) {}

TAlert::~TAlert() { plat::OutputDebugString("Alert being destroyed"); }

std::string TAlert::GetActionText() const {
  switch (fType) {
    case alNotScanning: return BaseText("alertBaseStartScanning", "Start scanning");
    case alNotAutostart: return BaseText("alertBaseFix", "Fix");
    default: return BaseText("alertBaseUnknown", "Unknown");
  }
}

std::string TAlert::GetText(bool) const {
  switch (fType) {
    case alNotScanning: return BaseText("alertBaseNotScanning", "Not scanning");
    case alNotAutostart: return BaseText("alertBaseNotAutostart", "Autostart not enabled");
    default: return BaseText("alertBaseUnknown", "Unknown");
  }
}

// An alExtended alert equals nothing here, not even itself, so Add never merges two of them unless
// their class overrides this. Two alNotScanning alerts are equal, whatever their callbacks.
bool TAlert::Equals(const TAlert& aOther) const { return fType != alExtended && fType == aOther.fType; }

// -----------------------------------------------------------------------------------------------
// The view

TAlertsView::TAlertsView(plat::TComponent* AOwner) : plat::TCustomListBox(AOwner) {
  Style = plat::lbOwnerDrawFixed;
  // Created without an owner component, because the unique_ptr alone frees it.
  fTimer = std::make_unique<plat::TTimer>(nullptr);
  fTimer->SetEnabled(false);
  fTimer->SetInterval(1000);
  fTimer->OnTimer = [this](plat::TObject*) { Invalidate(); };
}

TAlertsView::~TAlertsView() {
  fAlerts.clear();
  Items().Clear();
  fTimer.reset();
}

// An index outside the list gives nullptr, so DrawItem and ClickableAt can pass on a row number
// without checking it first.
TAlert* TAlertsView::Alerts(int aIndex) const {
  if (aIndex < 0 || aIndex >= AlertCount()) return nullptr;
  return fAlerts[static_cast<size_t>(aIndex)].get();
}

void TAlertsView::Add(std::unique_ptr<TAlert> aAlert) {
  if (!aAlert) return;
  for (auto& existing : fAlerts) {
    // The existing alert keeps its own OnClick and its place. The callback of the new one is
    // dropped with it.
    if (existing->Equals(*aAlert)) {
      existing->SetDisabled(false);
      UpdateTimer();
      Invalidate();
      return;  // the new alert is freed here
    }
  }
  // An empty placeholder, since the row's content comes from fAlerts. It only keeps the number of
  // rows equal to the number of alerts.
  Items().Add("");
  fAlerts.push_back(std::move(aAlert));
  // A stable sort leaves alerts of the same level in the order they were added. With levels info
  // and critical present, adding a warning gives critical, warning, info.
  std::stable_sort(fAlerts.begin(), fAlerts.end(),
                   [](const auto& a, const auto& b) { return a->GetLevel() > b->GetLevel(); });
  UpdateTimer();
  Invalidate();
}

void TAlertsView::Removed(size_t aIndex) {
  // Holding the alert here delays its destructor until the function returns, when the vector and
  // the rows are both one shorter. The index must be valid. Callers update the timer and repaint
  // afterwards, once for all removals.
  std::unique_ptr<TAlert> gone = std::move(fAlerts[aIndex]);
  fAlerts.erase(fAlerts.begin() + static_cast<std::ptrdiff_t>(aIndex));
  // The placeholders are all alike, so dropping the last one serves for whichever alert went.
  if (Items().Count() > 0) Items().Delete(Items().Count() - 1);
}

void TAlertsView::Remove(TAlert* aAlert) {
  // Going backwards keeps the indexes still to visit valid, because an erase shifts only the later
  // elements. The pointer is only compared, never followed, and it dangles once its alert is
  // removed.
  for (size_t i = fAlerts.size(); i-- > 0;)
    if (fAlerts[i].get() == aAlert) Removed(i);
  UpdateTimer();
  Invalidate();
}

void TAlertsView::RemoveAlert(const std::type_info& aClass, const TAlertTarget& aTarget) {
  for (size_t i = fAlerts.size(); i-- > 0;) {
    const TAlert& a = *fAlerts[i];
    // typeid compares the exact dynamic class, so an alert of a derived class does not match its
    // base. The target must agree in kind and in all its numbers.
    if (typeid(a) == aClass && a.Target() == aTarget) Removed(i);
  }
  UpdateTimer();
  Invalidate();
}

void TAlertsView::RemoveAlertType(TAlertType aType) {
  for (size_t i = fAlerts.size(); i-- > 0;)
    if (fAlerts[i]->Type() == aType) Removed(i);
  UpdateTimer();
  Invalidate();
}

void TAlertsView::DisableAlertType(TAlertType aType) {
  // The alerts stay in the list, and adding an equal one later through Add clears the flag again.
  for (auto& a : fAlerts)
    if (a->Type() == aType) a->SetDisabled(true);
  Invalidate();
}

void TAlertsView::WarnNotScanning(TAlertNotify aOnClick) {
  Add(std::make_unique<TAlert>(alNotScanning, std::move(aOnClick)));
}

void TAlertsView::WarnNotAutoStart(TAlertNotify aOnClick) {
  Add(std::make_unique<TAlert>(alNotAutostart, std::move(aOnClick)));
}

void TAlertsView::UpdateTimer() {
  // Asked afresh after each add or removal, so the timer stops when the last alert that needs
  // updates goes.
  const bool updates =
      std::any_of(fAlerts.begin(), fAlerts.end(), [](const auto& a) { return a->GetRequiresUpdates(); });
  fTimer->SetEnabled(updates);
}

int TAlertsView::ActionWidth() const {
  // As wide as the widest action text needs (another language says more: "Lancer la scrutation" was
  // cut to "Lancer la scrutat"), never narrower than the usual area, never more than half the row.
  constexpr int kActionMargin = 8;
  int width = kActionWidth;
  for (const auto& alert : fAlerts) {
    const std::string text = alert->GetActionText();
    if (!text.empty()) width = std::max(width, plat::TextWidth(text, Font()) + kActionMargin);
  }
  // In a view 300 wide, a widest text of 130 gives 138, below the limit of 150. In a view 160 wide
  // half would be 80, so the limit is the usual 90.
  return std::min(width, std::max(kActionWidth, Width() / 2));
}

TAlertsView::TRowAreas TAlertsView::RowAreas(const plat::TRect& aRow) const {
  TRowAreas out;
  // For a row from 0 to 300 and an action width of 90, left to right gives icon 2 to 18, text 18
  // to 210 and action 210 to 300. Mirrored, the action is 0 to 90, the text 90 to 282 and the icon
  // 282 to 298.
  const int action = ActionWidth();
  plat::TRect r = aRow;
  if (UseRightToLeftAlignment()) {
    r.Right -= kLeadingMargin;
    out.Icon = plat::TRect{r.Right - kIconWidth, r.Top, r.Right, r.Bottom};
    out.Action = plat::TRect{r.Left, r.Top, r.Left + action, r.Bottom};
    out.Text = plat::TRect{out.Action.Right, r.Top, out.Icon.Left, r.Bottom};
  } else {
    r.Left += kLeadingMargin;
    out.Icon = plat::TRect{r.Left, r.Top, r.Left + kIconWidth, r.Bottom};
    out.Action = plat::TRect{r.Right - action, r.Top, r.Right, r.Bottom};
    out.Text = plat::TRect{out.Icon.Right, r.Top, out.Action.Left, r.Bottom};
  }
  return out;
}

void TAlertsView::DrawItem(plat::TCanvas& aCanvas, int aIndex, const plat::TRect& aRect, plat::TOwnerDrawState aState) {
  TAlert* alert = Alerts(aIndex);
  if (!alert) return;
  const TAlertLevel level = alert->GetLevel();
  aCanvas.Font = Font();
  aCanvas.Brush.Style = plat::bsSolid;
  if (plat::CustomStyleActive()) {
    const bool selected = aState & plat::odSelected;
    aCanvas.Brush.Color = selected ? plat::clHighlight : plat::clWindow;
    aCanvas.Font.Color = selected ? plat::clHighlightText : plat::clWindowText;
  } else if (level > alInfo) {
    aCanvas.Brush.Color = plat::clRed;
    aCanvas.Font.Color = plat::clHighlightText;
  } else {
    aCanvas.Brush.Color = (aState & plat::odSelected) ? plat::clHighlight : Color();
    if (aState & plat::odSelected) aCanvas.Font.Color = plat::clHighlightText;
  }
  aCanvas.FillRect(aRect);

  const TRowAreas areas = RowAreas(aRect);
  const bool rtl = UseRightToLeftAlignment();
  const unsigned flags = plat::DT_SINGLELINE | plat::DT_VCENTER | plat::DT_NOPREFIX |
                         (rtl ? plat::DT_RIGHT | plat::DT_RTLREADING : 0u);
  // Remembered because a disabled alert greys the font for its text, and the action starts again
  // from the row's own colour.
  const plat::TColor textColor = aCanvas.Font.Color;
  aCanvas.Brush.Style = plat::bsClear;
  if (alert->Disabled()) aCanvas.Font.Color = plat::clInactiveCaption;
  aCanvas.DrawText(alert->GetText(GetScanning ? GetScanning() : false), areas.Text, flags);

  aCanvas.Font.Color = textColor;
  if (alert->OnClick) {
    aCanvas.Font.Underline = true;
    aCanvas.Font.Color = level > alInfo ? plat::clHighlightText : plat::clHotLight;
  }
  // Set after the link colour so that grey wins on a disabled alert. The underline stays.
  if (alert->Disabled()) aCanvas.Font.Color = plat::clInactiveCaption;
  aCanvas.DrawText(alert->GetActionText(), areas.Action, flags);
  aCanvas.Font.Underline = false;

  // The level is the image index, so alCritical (2) needs at least three images. With fewer the
  // row is drawn without an icon.
  if (fImages && fImages->Count() > static_cast<int>(level)) {
    plat::TIcon icon;
    fImages->GetIcon(static_cast<int>(level), icon);
    aCanvas.Draw(areas.Icon.Left, areas.Icon.Top, icon);
  }
}

bool TAlertsView::InActionArea(int aX) const {
  // Uses the same width as RowAreas, so the clickable part matches the drawn one. The left edge
  // belongs to the area and the right edge does not.
  const int action = ActionWidth();
  return UseRightToLeftAlignment() ? aX >= 0 && aX < action : aX >= Width() - action && aX < Width();
}

TAlert* TAlertsView::ClickableAt(int aX, int aY) const {
  const int row = ItemAtPos({aX, aY}, true);
  TAlert* alert = Alerts(row);
  if (!alert || !alert->OnClick || !InActionArea(aX)) return nullptr;
  return alert;
}

void TAlertsView::MouseDown(plat::TMouseButton aButton, plat::TShiftState aShift, int aX, int aY) {
  plat::TCustomListBox::MouseDown(aButton, aShift, aX, aY);
  if (TAlert* alert = ClickableAt(aX, aY)) {
    // Calling through a copy keeps the function object alive even if the action frees the alert
    // that holds the original. Nothing may touch the alert after the call.
    const TAlertNotify action = alert->OnClick;  // the action may remove the alert
    action(alert);
  }
}

void TAlertsView::MouseMove(plat::TShiftState aShift, int aX, int aY) {
  plat::TCustomListBox::MouseMove(aShift, aX, aY);
  const TAlert* alert = ClickableAt(aX, aY);
  SetCursor(alert && !alert->GetActionText().empty() ? plat::crHandPoint : plat::crDefault);
}

void TAlertsView::Click() {
  // Cleared before the inherited Click, so whatever that calls already finds no selected row.
  SetItemIndex(-1);
  plat::TCustomListBox::Click();
}
