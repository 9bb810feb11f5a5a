#pragma once
// What the monitoring core relies on in the operator interface: the comparison of alarm limits,
// the tab-sheet bases of a battery and of a string, and the two levels of page controls that show
// them (the system's battery tabs, each battery's string tabs) with their own tab drawing: a status
// icon, the name (bold on the active tab), the live value at the right end and, on string tabs, a
// thermal icon; a disconnected string blinks "DISCONNECTED" in red. The model builds the battery
// page controls, so they live here; the Qt views only hand them a canvas per tab.
//
// Threads: page controls, their timer and their drawing belong to the main thread. The states and
// values a tab shows are written by the scan thread under the model lock; the drawing reads them
// through the sheets' accessors (each takes the read guard; a view may hold the guard around a
// whole paint) and writes back only the displayed status, which is an atomic of the sheet.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/QMTypes.h"
#include "platform/Clock.h"
#include "platform/Controls.h"
#include "platform/ImgList.h"
#include "platform/Timers.h"

// True when two values differ by less than 1e-5 (alarm-limit comparisons).
bool FloatsEqual(double a, double b);

class TBatteryPageControl;
class TQMStringTabSheet;

// Asked for a string tab's thermal icon: the handler may load a picture into aIcon or leave it empty.
using TStringIconNotify = std::function<void(TQMStringTabSheet* aString, plat::TIcon& aIcon)>;

// The tab-sheet base of a battery: the battery's string tabs live in ChildPageControl.
class TQMBatteryTabSheet : public plat::TTabSheetBase {
 public:
  using plat::TTabSheetBase::TTabSheetBase;

  TBatteryPageControl* ChildPageControl = nullptr;  // assigned while the model is built

  std::string Caption() const override { return GetCaption(); }

  // The battery's name.
  virtual std::string GetCaption() const = 0;
  // The value text for the tab's right end; empty when there is no value to show.
  virtual std::string GetSuffix() const = 0;
  virtual TAlarmState GetStatus() const = 0;
  virtual void SetStatus(TAlarmState value) = 0;
  // The status the tab showed when it was last drawn.
  virtual TAlarmState GetDisplayStatus() const = 0;
  virtual void SetDisplayStatus(TAlarmState value) = 0;
  virtual TChargeState GetRechargeState() const = 0;
  // The status the battery's tab shows: GetStatus, unless a string of the battery is not read while
  // its control unit's loop is healed (the status still says what it was).
  virtual TAlarmState ShownStatus() const { return GetStatus(); }
};

// The tab-sheet base of a string, as the battery page control reads it. Caption (inherited) is the
// display name alone, or the display name, the string voltage and its unit.
class TQMStringTabSheet : public plat::TTabSheetBase {
 public:
  using plat::TTabSheetBase::TTabSheetBase;

  // The display name: the word for string, a blank and the string's name.
  virtual std::string string_user_name() const = 0;
  virtual TAlarmState Status() const = 0;
  virtual TChargeState RechargeState() const = 0;
  // The string is thermally disconnected.
  virtual bool Disconnected() const = 0;
  // The string is not read while its control unit's loop is healed (its status still says what it
  // was): the tab shows it as not read.
  virtual bool NotRead() const { return false; }
  virtual void SetDisplayStatus(TAlarmState aStatus) = 0;
  // The caption's width in the bold font of the page control plus 15 pixels.
  virtual int GetTabWidth() const = 0;
};

// The drawing both levels of page control share. Both drawing modes (owner-drawn without a custom
// style; the style's selected-tab background under one) end in DrawTab with a canvas, so a tab looks
// the same apart from its background. Each control remembers what each of its tabs showed when it
// was last drawn, so that a change of the model repaints only the tabs that now look otherwise
// (RefreshTabs), not the control and the pages on it.
class TQMPageControl : public plat::TPageControlBase {
 public:
  using plat::TPageControlBase::TPageControlBase;

  bool HasTabStyleHook() const override { return true; }

  // Loads the status image into Icon: the image index is the ordinal of Status, plus 3 for
  // asNoAlarm and asAlarmed while the recharge is qualified; an index outside Images leaves Icon
  // empty.
  void GetStatusIcon(plat::TIcon& Icon, TAlarmState Status, TChargeState RechargeState) const;
  // The canvas's text width of Text, in bold when Active.
  int GetTextWidth(plat::TCanvas& Canvas, const std::string& Text, bool Active) const;
  // Draws one tab's content (fill without a custom style, status icon, caption, value, thermal
  // icon; ThermalIcon nullptr: none passed, an empty one still reserves its room) and widens
  // TabWidth to the content's needs; it never narrows it.
  void DrawTabContent(plat::TCanvas& Canvas, const plat::TIcon* ThermalIcon, bool Active, const std::string& Suffix,
                      const std::string& Caption, const plat::TIcon& StatusIcon, const plat::TRect& Rect);
  // The part of Caption after the first occurrence of UserName, less the one separator character
  // after the name; empty unless Caption differs from UserName and contains it.
  static std::string GetCaptionSuffix(const std::string& Caption, const std::string& UserName);

  // Asks the interface to draw again the tabs whose look (texts, icons, colour) differs from what
  // they showed when last drawn; nothing else is drawn again. Main thread; the notices of the model's
  // changes call it (a string's or battery's data, the values after a current and temperature scan).
  virtual void RefreshTabs();

 protected:
  // What one tab shows: DrawTab draws exactly this.
  struct TTabLook {
    std::string Caption, Suffix;
    plat::TIcon StatusIcon, ThermalIcon;
    bool HasThermalIcon = false;  // an (empty or not) icon is passed: its room is reserved
    plat::TColor FontColor = plat::clDefault;  // clDefault: the control's font colour
    TAlarmState Status = asNoAlarm;
    bool operator==(const TTabLook&) const = default;
  };
  // The look of tab aIndex as the model is now; none for a page that is not drawn.
  virtual std::optional<TTabLook> TabLook(int aIndex) const = 0;
  // Draws aLook and, when the canvas reaches the screen, remembers it as what tab aIndex shows.
  void DrawLook(plat::TCanvas& Canvas, int aIndex, const TTabLook& aLook, const plat::TRect& Rect, bool Active);

 private:
  std::vector<std::optional<TTabLook>> fShownLooks;  // per tab index, as last drawn
};

// The main window's battery tabs; its pages are the batteries (TQMBatteryTabSheet). When the tabs
// take several rows, selecting a tab in an upper row rotates the pages so that it lands in the last
// row at its column.
class TQMSystemPageControl : public TQMPageControl {
 public:
  explicit TQMSystemPageControl(plat::TComponent* AOwner);

  // One battery tab (the name and value; a status icon only with a value). A page that is not a
  // battery is left undrawn.
  void DrawTab(plat::TCanvas& Canvas, int TabIndex, const plat::TRect& Rect, bool Active) override;
  // Repaints the battery tabs whose look changed, and the string tabs of every battery.
  void RefreshTabs() override;
  // The main window's change handler calls it: keeps the active tab in the last row of tabs.
  void OnChange(plat::TObject* Sender);
  // Shows battery page aBatteryIdx and its string page aStringIdx (0-based positions).
  void SwitchToString(int aBatteryIdx, int aStringIdx);
  // The width of aCaption in the control's font (bold when aActive) plus 56.
  int GetTabWidth(const std::string& aCaption, bool aActive) const;

 protected:
  std::optional<TTabLook> TabLook(int aIndex) const override;
};

// The string tabs of one battery; every page is a string (TQMStringTabSheet). While one of its
// strings is disconnected, a one-second timer makes that string's tab blink: each tick turns the
// word "DISCONNECTED" on or off and repaints the tabs whose look that changes. With no string
// disconnected the timer stops (the word off), so a battery whose strings are all connected costs
// no tick and no repaint.
class TBatteryPageControl : public TQMPageControl {
 public:
  // On aParent (the battery's sheet), without a component owner: the battery owns it.
  explicit TBatteryPageControl(plat::TControlBase* aParent = nullptr);
  ~TBatteryPageControl() override;

  // One string tab.
  void DrawTab(plat::TCanvas& Canvas, int TabIndex, const plat::TRect& Rect, bool Active) override;
  // Under a custom style a change repaints every tab.
  void OnTabChange(plat::TObject* Sender);
  // TabWidth := the widest string tab's GetTabWidth, never narrower than now.
  void SizeTabs();
  // Starts the blink when a string is disconnected, stops it when none is, then repaints the tabs
  // whose look changed.
  void RefreshTabs() override;
  plat::TTimer& LabelTimer() const { return *fLabelTimer; }
  bool ShowingDisconnect() const { return fShowingDisconnect; }

  TStringIconNotify GetStringThermalIcon;

 protected:
  std::optional<TTabLook> TabLook(int aIndex) const override;

 private:
  // The timer runs exactly while a string is disconnected; the word shows from its start.
  void UpdateBlink();
  bool fShowingDisconnect = false;
  std::unique_ptr<plat::TTimer> fLabelTimer;
};

// The operator interface's timed automatic alarm-level calculation (TCalculateAlarmsForm), given
// its chance at every daily rollover on the scan thread: it runs when it is due and posts its
// outcome to aNotificationHandle as WM_AUTOSET_RESULT. Nothing happens until the operator
// interface installs it.
class TQMDataGrid;
class TAutosetConfig;
namespace plat {
class IMessageSink;
}
using TTriggerAutosetTimerFunc = std::function<void(TQMDataGrid& aConfigGrid, plat::IMessageSink* aNotificationHandle,
                                                    TAutosetConfig& aAutosetConfig)>;
void SetTriggerAutosetTimer(TTriggerAutosetTimerFunc aFunc);
void TriggerAutosetTimer(TQMDataGrid& aConfigGrid, plat::IMessageSink* aNotificationHandle,
                         TAutosetConfig& aAutosetConfig);
