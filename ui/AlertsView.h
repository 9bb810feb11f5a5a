#pragma once
// The alerts view: the conditions that need the operator's attention (not scanning, auto-start off,
// thermal runaway on a string, a tripped thermal warning relay) as rows of an owner-drawn list, most
// severe first. A row shows the level's icon, a text and, at its end, a clickable action that calls
// back into the main window. Alerts whose text counts down are redrawn every second. The main
// window decides when alerts are added, greyed and removed; this is the view and the alert base.
//
// Main thread only (worker threads reach it through the main window's messages).

#include <functional>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "platform/ImgList.h"
#include "platform/StdCtrls.h"
#include "platform/Timers.h"

// The ordinal is also the image index of the level's icon.
enum TAlertLevel { alInfo, alWarn, alCritical };
enum TAlertType { alNotScanning, alNotAutostart, alExtended };

class TAlert;
using TAlertNotify = std::function<void(TAlert* aAlert)>;
using TGetScanningFunc = std::function<bool()>;

// What an alert is about: nothing, a string (by its battery and string numbers, so that an alert
// outlives a rebuilt model), or a control unit.
struct TAlertTarget {
  enum TKind { atNone, atString, atControlUnit } Kind = atNone;
  int BatteryNo = 0, StringNo = 0, CUNo = 0;
  bool operator==(const TAlertTarget&) const = default;
  static TAlertTarget String(int aBatteryNo, int aStringNo) { return {atString, aBatteryNo, aStringNo, 0}; }
  static TAlertTarget ControlUnit(int aCUNo) { return {atControlUnit, 0, 0, aCUNo}; }
};

class TAlert {
 public:
  TAlert(TAlertType aType, TAlertNotify aOnClick);
  // Writes "Alert being destroyed" to the debug output.
  virtual ~TAlert();
  TAlert(const TAlert&) = delete;
  TAlert& operator=(const TAlert&) = delete;

  virtual TAlertLevel GetLevel() const { return fLevel; }
  // Base: "Start scanning" (alNotScanning), "Fix" (alNotAutostart), else "Unknown".
  virtual std::string GetActionText() const;
  virtual bool GetRequiresUpdates() const { return false; }
  // Base: "Not scanning", "Autostart not enabled", else "Unknown".
  virtual std::string GetText(bool aScanning) const;
  // Base: not alExtended and of the same type.
  virtual bool Equals(const TAlert& aOther) const;

  TAlertType Type() const { return fType; }
  virtual TAlertTarget Target() const { return {}; }
  bool Disabled() const { return fDisabled; }
  void SetDisabled(bool aDisabled) { fDisabled = aDisabled; }

  TAlertNotify OnClick;

 protected:
  TAlertLevel fLevel = alInfo;
  TAlertType fType;
  bool fDisabled = false;
};

class TAlertsView : public plat::TCustomListBox {
 public:
  // The least width of a row's action area, the width of its icon area, and the margin on its
  // leading side.
  static constexpr int kActionWidth = 90;
  static constexpr int kIconWidth = 16;
  static constexpr int kLeadingMargin = 2;

  explicit TAlertsView(plat::TComponent* AOwner);
  // Frees the alerts, then the list and the timer.
  ~TAlertsView() override;

  // Adds the alert, or, when an existing one equals it, re-enables that one and frees the new one.
  // The list stays ordered by level, highest first; the timer runs exactly while an alert needs
  // updates.
  void Add(std::unique_ptr<TAlert> aAlert);
  // Remove, free and repaint: the same object; every alert of a class with that target; every
  // alert of a type.
  void Remove(TAlert* aAlert);
  void RemoveAlert(const std::type_info& aClass, const TAlertTarget& aTarget);
  template <class A>
  void RemoveAlert(const TAlertTarget& aTarget) { RemoveAlert(typeid(A), aTarget); }
  void RemoveAlertType(TAlertType aType);
  // Greys every alert of the type.
  void DisableAlertType(TAlertType aType);
  // Base alerts of the two kinds (the main window uses TSystemAlert instead).
  void WarnNotScanning(TAlertNotify aOnClick);
  void WarnNotAutoStart(TAlertNotify aOnClick);
  void ClearNotScanning() { RemoveAlertType(alNotScanning); }
  void ClearNotAutostart() { RemoveAlertType(alNotAutostart); }

  int AlertCount() const { return static_cast<int>(fAlerts.size()); }
  TAlert* Alerts(int aIndex) const;
  plat::TImageList* Images() const { return fImages; }
  void SetImages(plat::TImageList* aImages) { fImages = aImages; Invalidate(); }
  plat::TTimer& Timer() const { return *fTimer; }
  TGetScanningFunc GetScanning;

  // The areas of a row: icon, text and action (mirrored right to left).
  struct TRowAreas {
    plat::TRect Icon, Text, Action;
  };
  TRowAreas RowAreas(const plat::TRect& aRow) const;
  // The width of every row's action area: the widest action text of the alerts shown, in the
  // view's font, at least kActionWidth, at most half the view.
  int ActionWidth() const;
  void DrawItem(plat::TCanvas& aCanvas, int aIndex, const plat::TRect& aRect, plat::TOwnerDrawState aState) override;
  // A press in the action area of a row whose alert has a click action calls it.
  void MouseDown(plat::TMouseButton aButton, plat::TShiftState aShift, int aX, int aY) override;
  // The hand cursor over an action that can be clicked, else the default one.
  void MouseMove(plat::TShiftState aShift, int aX, int aY) override;
  // A click deselects: the view never shows a selection.
  void Click() override;

 private:
  bool InActionArea(int aX) const;
  TAlert* ClickableAt(int aX, int aY) const;
  void Removed(size_t aIndex);
  void UpdateTimer();

  std::vector<std::unique_ptr<TAlert>> fAlerts;
  plat::TImageList* fImages = nullptr;
  std::unique_ptr<plat::TTimer> fTimer;
};
