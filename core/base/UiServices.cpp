/*
 * Turns the state of each battery and string into a tab on screen and repaints only the tabs that
 * changed. TabLook gathers what a tab shows into one look; DrawLook paints that look and remembers
 * it by tab index; RefreshTabs builds a fresh look and invalidates the tab where the two differ.
 * Anything new that a tab shows must therefore be part of the look, or its changes will not be
 * noticed. A refresh of the battery tabs passes on to the string tabs, whose blink timer uses the
 * same route. The autoset hook stands apart: a function stored under a lock and called outside it.
 */
#include "core/base/UiServices.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "core/base/Log.h"
#include "core/base/dmLanguage.h"
#include "platform/Clock.h"
#include "platform/DateTime.h"
#include "platform/Forms.h"

// The tolerance is absolute, not relative to the size of the values: 2.250001 and 2.250009 count
// as equal, 2.25 and 2.2501 do not. A NaN equals nothing, not even itself.
bool FloatsEqual(double a, double b) { return std::fabs(a - b) < 1e-5; }

namespace {
// Guards gTriggerAutoset, which one thread may install while another is about to call it.
std::mutex gAutosetLock;
TTriggerAutosetTimerFunc gTriggerAutoset;

// What the form kit reports goes into the program log.
void LogFormKitLine(std::string_view aLine) { Log(std::string(aLine)); }
// Runs during static initialisation; the comma expression makes the call and then yields true, so
// the constant exists only to carry it.
[[maybe_unused]] const bool gFormLogInstalled = (plat::SetFormLogSink(&LogFormKitLine), true);
}  // namespace

void SetTriggerAutosetTimer(TTriggerAutosetTimerFunc aFunc) {
  std::lock_guard g(gAutosetLock);
  gTriggerAutoset = std::move(aFunc);
}

void TriggerAutosetTimer(TQMDataGrid& aConfigGrid, plat::IMessageSink* aNotificationHandle,
                         TAutosetConfig& aAutosetConfig) {
  // The function is copied under the lock and called after its release, so a long calculation does
  // not hold up SetTriggerAutosetTimer, and the function may itself install another without
  // deadlocking on this non-recursive mutex.
  TTriggerAutosetTimerFunc f;
  {
    std::lock_guard g(gAutosetLock);
    f = gTriggerAutoset;
  }
  if (f) f(aConfigGrid, aNotificationHandle, aAutosetConfig);
}

// -----------------------------------------------------------------------------------------------
// Shared tab drawing

void TQMPageControl::GetStatusIcon(plat::TIcon& Icon, TAlarmState Status, TChargeState RechargeState) const {
  int index = static_cast<int>(Status);
  // Only ordinals 0 and 1 have a second image for a qualified recharge: 1 becomes 4, while 2 stays
  // 2.
  if (index < 2 && RechargeState == csQualified) index += 3;
  // Without an image list, or with an index outside it, Icon keeps what the caller passed in.
  if (Images() && index >= 0 && index < Images()->Count()) Images()->GetIcon(index, Icon);
}

int TQMPageControl::GetTextWidth(plat::TCanvas& Canvas, const std::string& Text, bool Active) const {
  // Only the bold flag is changed and put back, so measuring leaves the canvas as it was. An
  // inactive text is measured in the font as it stands, which may already be bold.
  const bool wasBold = Canvas.Font.Bold;
  if (Active) Canvas.Font.Bold = true;
  const int width = Canvas.TextWidth(Text);
  Canvas.Font.Bold = wasBold;
  return width;
}

void TQMPageControl::DrawTabContent(plat::TCanvas& Canvas, const plat::TIcon* ThermalIcon, bool Active,
                                    const std::string& Suffix, const std::string& Caption,
                                    const plat::TIcon& StatusIcon, const plat::TRect& Rect) {
  using plat::TRect;
  if (!plat::CustomStyleActive()) {
    const plat::TBrush brush = Canvas.Brush;
    Canvas.Brush.Color = Color();
    Canvas.Brush.Style = plat::bsSolid;
    Canvas.FillRect(Rect);
    Canvas.Brush = brush;
  }

  // The icon box starts with no width, so without a status icon the caption begins right at the
  // icon's place. With Rect.Top at 0 the icon's top is 1 on the active tab and 2 on the others;
  // the caption's offset below brings both to 3.
  TRect icon{Rect.Left + 5, Rect.Top + 5, Rect.Left + 5, Rect.Top + 5 + 16};
  icon.Offset(0, Active ? -4 : -3);
  if (!StatusIcon.Empty()) {
    Canvas.Draw(icon.Left, icon.Top, StatusIcon);
    icon.Right = icon.Left + 18;
  }

  // The width is taken before the font is changed below, so GetTextWidth has to be told whether
  // the tab is active.
  TRect caption{icon.Right, icon.Top, icon.Right + GetTextWidth(Canvas, Caption, Active), Rect.Bottom};
  caption.Offset(0, Active ? 2 : 1);

  // Texts are transparent and bold on the active tab only; the canvas gets its styles back after.
  const plat::TBrushStyle brushStyle = Canvas.Brush.Style;
  const plat::TFont font = Canvas.Font;
  Canvas.Brush.Style = plat::bsClear;
  Canvas.Font.Bold = Active;
  Canvas.Font.Italic = Canvas.Font.Underline = Canvas.Font.StrikeOut = false;
  Canvas.DrawText(Caption, caption, plat::DT_VCENTER);

  TRect value{caption.Right, caption.Top, caption.Right, caption.Bottom};
  if (!Active) value.Offset(0, -1);
  if (!Suffix.empty()) {
    value.Left = caption.Right + 15;
    value.Right = value.Left + GetTextWidth(Canvas, Suffix, Active) + 8;
    // The room the whole content takes, with the thermal icon's 4 pixels of gap and 16 of width.
    // If the icon starts at 5 and the value ends at 146, that is 153, or 173 with a thermal icon.
    // A tab 200 wide then moves the value 27 to the right, so it ends at 173.
    int content = value.Right - icon.Left + 12;
    if (ThermalIcon) content += 20;
    if (TabWidth() > content) value.Offset(TabWidth() - content, 0);
    Canvas.DrawText(Suffix, value, plat::DT_RIGHT | plat::DT_VCENTER);
  }
  Canvas.Brush.Style = brushStyle;
  Canvas.Font = font;

  // Starts as an empty box at the value's end, so without a thermal icon it adds nothing to the
  // width needed. Without a value it follows the caption.
  TRect thermal{value.Right, value.Top, value.Right, value.Top};
  if (ThermalIcon) {
    thermal.Left += 4;
    thermal.Right = thermal.Left + 16;
    thermal.Bottom = thermal.Top + 16;
    Canvas.Draw(thermal.Left, thermal.Top, *ThermalIcon);
  }

  // Uses the same sum as the value's shift above, so a tab that had room to spare comes out at
  // exactly its own width and is not widened. In the example, a tab 150 wide gets 173, and the
  // next drawing of the same content leaves it there.
  const int needed = thermal.Right - icon.Left + 12;
  if (TabWidth() < needed && Canvas.ReachesScreen) SetTabWidth(needed);
}

void TQMPageControl::DrawLook(plat::TCanvas& Canvas, int aIndex, const TTabLook& aLook, const plat::TRect& Rect,
                              bool Active) {
  // The font must be set before DrawTabContent, which measures the caption with the canvas's font.
  Canvas.Font = Font();
  if (aLook.FontColor != plat::clDefault) Canvas.Font.Color = aLook.FontColor;
  DrawTabContent(Canvas, aLook.HasThermalIcon ? &aLook.ThermalIcon : nullptr, Active, aLook.Suffix, aLook.Caption,
                 aLook.StatusIcon, Rect);
  // A drawing that does not reach the screen (a picture taken of the window) leaves what the tab
  // shows as it was: the next change of the model repaints it on the screen.
  if (aIndex < 0 || !Canvas.ReachesScreen) return;
  if (fShownLooks.size() <= static_cast<size_t>(aIndex)) fShownLooks.resize(static_cast<size_t>(aIndex) + 1);
  fShownLooks[static_cast<size_t>(aIndex)] = aLook;
}

void TQMPageControl::RefreshTabs() {
  for (int i = 0; i < PageCount(); ++i) {
    const std::optional<TTabLook> look = TabLook(i);
    const size_t at = static_cast<size_t>(i);
    // A tab not drawn so far has no remembered look and is invalidated. The look is stored when
    // drawn, not here, so a tab counts as changed until it has really been painted.
    if (at < fShownLooks.size() && fShownLooks[at] == look) continue;
    const plat::TRect r = TabRect(i);
    if (r.Left < 0) continue;  // not shown: drawn as it is when it shows
    // The tab with its edges (the style draws the active tab 2 pixels larger on every side).
    InvalidateRect(plat::TRect{r.Left - 3, r.Top - 3, r.Right + 3, r.Bottom + 3});
  }
}

std::string TQMPageControl::GetCaptionSuffix(const std::string& Caption, const std::string& UserName) {
  if (Caption == UserName) return {};
  const size_t at = Caption.find(UserName);
  if (at == std::string::npos) return {};
  // "String 1 2.25 V" with the name "String 1" gives 9, and so "2.25 V". When the caption ends
  // with the name, this lies one past its end, where substr would throw; the test below returns an
  // empty text instead.
  const size_t from = at + UserName.size() + 1;
  return from < Caption.size() ? Caption.substr(from) : std::string();
}

// -----------------------------------------------------------------------------------------------
// Battery tabs

TQMSystemPageControl::TQMSystemPageControl(plat::TComponent* AOwner) : TQMPageControl(AOwner, nullptr) {
  OnDrawTab = [this](plat::TPageControlBase*, plat::TCanvas& c, int i, const plat::TRect& r, bool a) {
    DrawTab(c, i, r, a);
  };
}

void TQMSystemPageControl::DrawTab(plat::TCanvas& Canvas, int TabIndex, const plat::TRect& Rect, bool Active) {
  const std::optional<TTabLook> look = TabLook(TabIndex);
  if (!look) return;
  DrawLook(Canvas, TabIndex, *look, Rect, Active);
  // The cast needs no check: TabLook returns a look only for a page that is a TQMBatteryTabSheet.
  if (Canvas.ReachesScreen) static_cast<TQMBatteryTabSheet*>(Page(TabIndex))->SetDisplayStatus(look->Status);
}

std::optional<TQMPageControl::TTabLook> TQMSystemPageControl::TabLook(int aIndex) const {
  auto* sheet = dynamic_cast<TQMBatteryTabSheet*>(Page(aIndex));
  if (!sheet) return std::nullopt;
  TTabLook look;
  look.Status = sheet->ShownStatus();
  look.Suffix = sheet->GetSuffix();
  // A battery without a value text shows no status icon.
  if (!look.Suffix.empty()) GetStatusIcon(look.StatusIcon, look.Status, sheet->GetRechargeState());
  look.Caption = sheet->GetCaption();
  return look;
}

void TQMSystemPageControl::RefreshTabs() {
  TQMPageControl::RefreshTabs();
  for (int i = 0; i < PageCount(); ++i)
    if (auto* battery = dynamic_cast<TQMBatteryTabSheet*>(Page(i)); battery && battery->ChildPageControl)
      battery->ChildPageControl->RefreshTabs();
}

void TQMSystemPageControl::OnChange(plat::TObject* Sender) {
  auto* pc = dynamic_cast<plat::TPageControlBase*>(Sender);
  if (!pc) return;
  if (plat::CustomStyleActive()) {
    pc->Invalidate();
    return;
  }
  const int A = pc->ActivePageIndex();
  const int P = pc->PageCount();
  if (A < 0 || P <= 0) return;
  int L, C;
  if (pc->TabWidth() > 0) {
    // L is the number of tabs in the last row and C the active tab's column, both counted from 1
    // and read from the tabs' positions.
    L = pc->TabRect(P - 1).Left / pc->TabWidth() + 1;
    C = pc->TabRect(A).Left / pc->TabWidth() + 1;
  } else {
    const int rows = std::max(1, pc->RowCount());
    L = P / rows;
    const int N = P / rows + (P % rows != 0 ? 1 : 0);
    C = A % N;
  }
  if (A > P - L) return;
  // Each move brings the last page to the front and so shifts the active one up by one. Ten tabs
  // in rows of 4, 4 and 2 give L = 2. Active page 4 (C = 1) needs 4 moves and lands at 8, the
  // first of the last row; page 6 (C = 3) has no such column there, needs 3 and lands at 9, the
  // last tab.
  const int moves = C >= L ? P - 1 - A : P - 1 - (L - C) - A;
  for (int i = 0; i < moves; ++i) pc->Page(P - 1)->SetPageIndex(0);
  pc->Invalidate();
}

void TQMSystemPageControl::SwitchToString(int aBatteryIdx, int aStringIdx) {
  // The battery comes first, because the string control is then taken from the active page.
  if (aBatteryIdx != ActivePageIndex()) SetActivePageIndex(aBatteryIdx);
  auto* battery = dynamic_cast<TQMBatteryTabSheet*>(ActivePage());
  if (!battery || !battery->ChildPageControl) return;
  if (battery->ChildPageControl->ActivePageIndex() != aStringIdx)
    battery->ChildPageControl->SetActivePageIndex(aStringIdx);
}

int TQMSystemPageControl::GetTabWidth(const std::string& aCaption, bool aActive) const {
  plat::TFont font = Font();
  if (aActive) font.Bold = true;
  return plat::TextWidth(aCaption, font) + 56;
}

// -----------------------------------------------------------------------------------------------
// String tabs

TBatteryPageControl::TBatteryPageControl(plat::TControlBase* aParent) : TQMPageControl(aParent) {
  OnDrawTab = [this](plat::TPageControlBase*, plat::TCanvas& c, int i, const plat::TRect& r, bool a) {
    DrawTab(c, i, r, a);
  };
  OnChange = [this](plat::TObject* s) { OnTabChange(s); };
  fLabelTimer = std::make_unique<plat::TTimer>(nullptr);
  fLabelTimer->SetEnabled(false);
  fLabelTimer->SetInterval(1000);
  fLabelTimer->OnTimer = [this](plat::TObject*) {
    // RefreshTabs calls UpdateBlink first, so if the last disconnected string has come back since
    // the previous tick, this flip is overruled and the timer stops.
    fShowingDisconnect = !fShowingDisconnect;
    RefreshTabs();
  };
}

TBatteryPageControl::~TBatteryPageControl() {
  // The timer's handler captures this object, so the timer is stopped and destroyed before the
  // members go.
  fLabelTimer->SetEnabled(false);
  fLabelTimer.reset();
}

void TBatteryPageControl::UpdateBlink() {
  bool disconnected = false;
  for (int i = 0; i < PageCount() && !disconnected; ++i)
    if (auto* sheet = dynamic_cast<TQMStringTabSheet*>(Page(i))) disconnected = sheet->Disconnected();
  // While nothing has changed the flag is left alone; otherwise every refresh would restart the
  // blink and the word would stay on.
  if (disconnected == fLabelTimer->Enabled()) return;
  fShowingDisconnect = disconnected;
  fLabelTimer->SetEnabled(disconnected);
}

void TBatteryPageControl::RefreshTabs() {
  // Must precede the comparison, because TabLook reads the flag that this may change.
  UpdateBlink();
  TQMPageControl::RefreshTabs();
}

std::optional<TQMPageControl::TTabLook> TBatteryPageControl::TabLook(int aIndex) const {
  auto* sheet = dynamic_cast<TQMStringTabSheet*>(Page(aIndex));
  if (!sheet) return std::nullopt;
  TTabLook look;
  look.Caption = sheet->Caption();
  const std::string userName = sheet->string_user_name();
  look.Suffix = GetCaptionSuffix(look.Caption, userName);
  // Not read while its unit's loop is healed: the icon of a string that is not monitored.
  look.Status = sheet->NotRead() ? asDisabled : sheet->Status();
  // A caption with a value is split into name and value; one without keeps its text whole and gets
  // no status icon.
  if (!look.Suffix.empty()) {
    look.Caption = userName;
    GetStatusIcon(look.StatusIcon, look.Status, sheet->RechargeState());
  }
  // Comes after the status icon is chosen, since that depends on the real value text.
  if (fShowingDisconnect && sheet->Disconnected()) {
    std::string text = "DISCONNECTED";
    // GetLangText leaves the text untouched while there is no language module, so the English word
    // remains.
    GetLangText("tabCapDisconnected", false, text);
    look.Caption = text;
    look.Suffix = " ";  // the value gives way; the status icon stays
    look.FontColor = plat::clRed;
  }
  if (GetStringThermalIcon) {
    look.HasThermalIcon = true;
    GetStringThermalIcon(sheet, look.ThermalIcon);
  }
  return look;
}

void TBatteryPageControl::DrawTab(plat::TCanvas& Canvas, int TabIndex, const plat::TRect& Rect, bool Active) {
  auto* sheet = dynamic_cast<TQMStringTabSheet*>(Page(TabIndex));
  if (!sheet) return;
  // A string found disconnected when its tab is drawn starts the blink (the word shows at once).
  if (!fLabelTimer->Enabled() && sheet->Disconnected()) UpdateBlink();
  // Always holds a look here, as TabLook makes the same cast that succeeded above.
  const std::optional<TTabLook> look = TabLook(TabIndex);
  DrawLook(Canvas, TabIndex, *look, Rect, Active);
  if (Canvas.ReachesScreen) sheet->SetDisplayStatus(look->Status);
}

void TBatteryPageControl::OnTabChange(plat::TObject* Sender) {
  if (!plat::CustomStyleActive()) return;
  if (auto* pc = dynamic_cast<plat::TControlBase*>(Sender)) pc->Invalidate();
}

void TBatteryPageControl::SizeTabs() {
  // Pages that are not strings are passed over, so without any string the width stays as it is.
  int width = TabWidth();
  for (int i = 0; i < PageCount(); ++i)
    if (auto* s = dynamic_cast<TQMStringTabSheet*>(Page(i))) width = std::max(width, s->GetTabWidth());
  SetTabWidth(width);
}
