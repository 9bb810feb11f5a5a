// What the main window shows as the program builds it (the window created, shown and configured as
// the window program does, nothing switched on by hand): the battery and string tabs with their
// status icons, names and values, their hints under the mouse, rows and scroll buttons that reach
// every tab, the style's say over owner drawing, the running animation, the surveillance item, the
// discharge timer's colours, the caption at a language change, the status bar's panels, and the
// lines that say alarms are not recorded (their language, their width, how long they stay).

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "control/QMControl_type.h"
#include "core/base/dmLanguage.h"
#include "core/model/Battery_string.h"
#include "core/model/Battery_type.h"
#include "core/model/cell_type.h"
#include "core/model/ModelLock.h"
#include "core/model/tests/CellTestModel.h"
#include "core/model/tests/SystemTestModel.h"
#include "core/model/uQMSystem.h"
#include "lib/localisation/lxLngLnk.h"
#include "platform/Clock.h"
#include "platform/Dialogs.h"
#include "platform/Format.h"
#include "platform/Forms.h"
#include "platform/ImgList.h"
#include "platform/Menus.h"
#include "testsupport/TestSupport.h"
#include "ui/AlertsView.h"
#include "ui/AlwaysScrollListBox.h"
#include "ui/QMMainForm.h"
#include "ui/StatusImages.h"
#include "ui/tests/MainFormStart.h"

namespace {

using Op = plat::TRecordingCanvas::TOp;

// Counts the change notices of a control.
struct ChangeCounter : plat::IControlObserver {
  explicit ChangeCounter(plat::TControlBase& aControl) : control(aControl) { control.AddObserver(this); }
  ~ChangeCounter() override { control.RemoveObserver(this); }
  void ControlChanged(plat::TControlBase&, unsigned aWhat) override { count += (aWhat & plat::chAppearance) != 0; }
  // A part repainted alone counts as a repaint too.
  void ControlAreaChanged(plat::TControlBase&, const plat::TRect& aRect) override {
    ++count;
    areas.push_back(aRect);
  }
  void ControlDestroying(plat::TControlBase&) override {}
  plat::TControlBase& control;
  int count = 0;
  std::vector<plat::TRect> areas;
};

// Where the program asks the interface to open a hint at once.
std::vector<std::string>& OpenedHints() {
  static std::vector<std::string> hints;
  return hints;
}
void RecordHint(const plat::TControlBase&, plat::TPoint, const std::string& aText) { OpenedHints().push_back(aText); }

class MainDisplayTest : public ::testing::Test {
 protected:
  MainDisplayTest() {
    plat::SetDialogs(&dialogs_);
    plat::SetActivateHintHook(&RecordHint);
    OpenedHints().clear();
  }
  ~MainDisplayTest() override {
    form_.reset();
    plat::SetActivateHintHook(nullptr);
    plat::SetDialogs(nullptr);
  }

  // The settings of the sample without the automatic start, and a grid of aBatteries batteries of
  // aStrings strings of two cells each (the sample's grid when aBatteries is 0).
  void WriteFolder(int aBatteries = 0, int aStrings = 0) {
    mainstart::WriteSampleSettings(home_.path());
    if (aBatteries == 0) {
      std::filesystem::copy_file(qmtest::SourceDir() / "app/sample/batconfig.cfg", home_ / "batconfig.cfg");
      return;
    }
    std::string grid = celltest::kHeader + "\r\n" + systest::UnitRow(1).Text() + "\r\n";
    int dcm = 1;
    for (int b = 1; b <= aBatteries; ++b)
      for (int s = 1; s <= aStrings; ++s, ++dcm)
        for (int c = 1; c <= 2; ++c) {
          systest::Row r = systest::CellRow(1, dcm, c, b, s, c);
          if (s == 1 && c == 1) r.battlbl = "Battery number " + std::to_string(b);
          if (c == 1) r.strlbl = "S" + std::to_string(s);
          grid += r.Text() + "\r\n";
        }
    qmtest::WriteFile(home_ / "batconfig.cfg", grid);
  }
  // The window as the program makes it: created, shown, configured.
  void Start() {
    mainstart::StartMainForm(form_);
    ASSERT_TRUE(form_->BatteryBuilt());
  }
  TBattery& Battery(int i) const { return *form_->Control()->System().Batteries().Items(i); }
  void Post(uint32_t aMsg, uint64_t aWParam, int64_t aLParam, std::unique_ptr<plat::MessagePayload> aPayload = nullptr) {
    form_->WindowQueue()->Post(aMsg, aWParam, aLParam, std::move(aPayload));
    form_->WindowQueue()->ProcessMessages();
  }
  // A row of the status list as the window draws it (its text ends where the scroll bar begins): its
  // line whole, or, wider than the row, cut with an ellipsis and shown whole in the hint that opens
  // over it at once.
  void ExpectRowShown(int aRow) {
    plat::TListBox& list = *form_->Lstb_system_status;
    const std::string line = list.Items().Get(aRow);
    plat::TRect r = list.ItemRect(aRow);
    r.Right -= 22;
    plat::TRecordingCanvas canvas;
    list.DrawItem(canvas, aRow, r, 0);
    const auto texts = canvas.OfKind(plat::TRecordingCanvas::okText);
    ASSERT_EQ(texts.size(), 1u) << line;
    const std::string& drawn = texts[0]->Text;
    EXPECT_LE(plat::TextWidth(drawn, list.Font()), r.Width() - 2) << drawn;
    OpenedHints().clear();
    list.MouseMove(0, 10, (r.Top + r.Bottom) / 2);
    if (drawn == line) {
      EXPECT_FALSE(list.ShowHint()) << line;
      return;
    }
    ++cutRows_;
    const std::string ellipsis = "\u2026";
    ASSERT_GT(drawn.size(), ellipsis.size()) << line;
    EXPECT_EQ(drawn.substr(drawn.size() - ellipsis.size()), ellipsis) << drawn;
    EXPECT_EQ(line.rfind(drawn.substr(0, drawn.size() - ellipsis.size()), 0), 0u) << drawn;
    EXPECT_EQ(OpenedHints(), std::vector<std::string>{line});
    EXPECT_TRUE(list.ShowHint());
    EXPECT_EQ(list.Hint(), line);
  }
  // The status list and the alerts beside it as the form lays them out, whatever the lines say.
  void ExpectLayout() {
    EXPECT_EQ(form_->Lstb_system_status->Width(), 404);
    EXPECT_EQ(form_->grpSystemStatus->Width(), 420);
    EXPECT_EQ(form_->grpAlerts->Left(), 428);
    EXPECT_EQ(form_->grpAlerts->Left() + form_->grpAlerts->Width(), form_->ClientWidth() - 4);
  }
  int cutRows_ = 0;  // rows ExpectRowShown found cut
  // Draws one tab of a page control as the window's view does and returns what it drew.
  static std::vector<Op> DrawnTab(plat::TPageControlBase& aPages, int aTab) {
    plat::TRecordingCanvas canvas;
    const plat::TRect r = aPages.TabRect(aTab);
    aPages.DrawTab(canvas, aTab, r, aPages.ActivePageIndex() == aTab);
    return canvas.Ops;
  }
  static std::vector<Op> Of(const std::vector<Op>& aOps, plat::TRecordingCanvas::TKind aKind) {
    std::vector<Op> out;
    for (const Op& op : aOps)
      if (op.Kind == aKind) out.push_back(op);
    return out;
  }
  // The centre of a tab.
  static plat::TPoint Centre(const plat::TPageControlBase& aPages, int aTab) {
    const plat::TRect r = aPages.TabRect(aTab);
    return {(r.Left + r.Right) / 2, (r.Top + r.Bottom) / 2};
  }

  qmtest::ScopedHome home_;
  plat::ScriptedDialogs dialogs_;
  std::unique_ptr<TFrmQMMain> form_;
};

// A battery tab with a value shows the status icon of its battery's status before its name (bold on
// the active tab) and its value; the string tabs below show the same with their own status.
TEST_F(MainDisplayTest, TabsShowTheStatusIconBeforeTheNameAndTheValue) {
  WriteFolder();
  ASSERT_NO_FATAL_FAILURE(Start());
  TBattery& battery = Battery(0);
  TBattery_string& string = *battery.Strings(0);
  {
    // Readings as a pass leaves them: a current on the battery, a voltage on the string.
    TModelWriteGuard g;
    string.SetCurrent(1.5);
    battery.ComputeCurrentFigures();
    for (int c = 0; c < string.CellCount(); ++c) string.GetCells(c)->SetVoltage(12.8, 5, 0);
    string.OnDataReady(smVoltage, ssNotStarted, 5);
  }
  // The string's status as its readings and flags make it.
  struct Case {
    TAlarmState battery;
    double fifthCell;  // volts; the high limit is 13.8
    bool disabled;
    const char* batteryIcon;
    const char* stringIcon;
  };
  const Case cases[] = {{asNoAlarm, 12.8, false, uiimages::kStatusGreen, uiimages::kStatusGreen},
                        {asAlarmed, 14.2, false, uiimages::kStatusRed, uiimages::kStatusRed},
                        {asAlarmed, 12.8, true, uiimages::kStatusRed, uiimages::kStatusGrey}};
  for (const Case& c : cases) {
    {
      TModelWriteGuard g;
      battery.SetStatus(c.battery);
      string.GetCells(4)->SetVoltage(c.fifthCell, 1, 0);
      string.Setdisabled(c.disabled);
      string.OnDataReady(smVoltage, ssNotStarted, 1);
    }
    const std::vector<Op> tab = DrawnTab(*form_->SystemPageControl, 0);
    const std::vector<Op> icons = Of(tab, plat::TRecordingCanvas::okIcon);
    ASSERT_EQ(icons.size(), 1u);
    EXPECT_EQ(icons[0].Text, c.batteryIcon);
    const std::vector<Op> texts = Of(tab, plat::TRecordingCanvas::okText);
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0].Text, battery.GetCaption());
    EXPECT_TRUE(texts[0].Font.Bold) << "the active tab's name";
    EXPECT_EQ(texts[1].Text, battery.GetSuffix());
    EXPECT_NE(texts[1].Text.find("1.50 A"), std::string::npos) << texts[1].Text;
    EXPECT_GT(texts[1].Rect.Left, icons[0].Rect.Left) << "the value after the icon and the name";

    const std::vector<Op> stringTab = DrawnTab(*battery.ChildPageControl, 0);
    const std::vector<Op> stringIcons = Of(stringTab, plat::TRecordingCanvas::okIcon);
    ASSERT_FALSE(stringIcons.empty());
    EXPECT_EQ(stringIcons[0].Text, c.stringIcon);
    const std::vector<Op> stringTexts = Of(stringTab, plat::TRecordingCanvas::okText);
    ASSERT_EQ(stringTexts.size(), 2u);
    EXPECT_EQ(stringTexts[0].Text, string.string_user_name());
    EXPECT_EQ(stringTexts[1].Text, TQMPageControl::GetCaptionSuffix(string.Caption(), string.string_user_name()));
    EXPECT_NE(stringTexts[1].Text.find(" V"), std::string::npos) << stringTexts[1].Text;
  }
}

// A string disconnected by its thermal protection blinks "DISCONNECTED" in red on its tab, about
// every second, the status icon staying: the string's notice starts its page control's timer, whose
// ticks turn the word on and off.
TEST_F(MainDisplayTest, ADisconnectedStringsTabBlinksInRed) {
  WriteFolder();
  ASSERT_NO_FATAL_FAILURE(Start());
  plat::ManualClock clock(1'700'000'000'000'000);
  plat::ScopedClock scopedClock(clock);
  plat::ManualTimers timers(clock);
  TBattery& battery = Battery(0);
  TBattery_string& string = *battery.Strings(0);
  TBatteryPageControl& strings = *battery.ChildPageControl;
  EXPECT_FALSE(strings.LabelTimer().Enabled()) << "no string is disconnected";
  {
    TModelWriteGuard g;
    for (int c = 0; c < string.CellCount(); ++c) string.GetCells(c)->SetVoltage(12.8, 5, 0);
    string.OnDataReady(smVoltage, ssNotStarted, 5);
    string.SetDisconnected(true);
  }
  Post(WM_SYSTEM_EVENT, seStringDataReady, 0, plat::MakePayload(TModelRef{battery.battery_id(), 1, 0}));
  EXPECT_TRUE(strings.LabelTimer().Enabled());
  EXPECT_EQ(strings.LabelTimer().Interval(), 1000u);
  std::vector<bool> shown;
  for (int tick = 0; tick < 4; ++tick) {
    const std::vector<Op> tab = DrawnTab(strings, 0);
    const std::vector<Op> texts = Of(tab, plat::TRecordingCanvas::okText);
    ASSERT_EQ(texts.size(), 2u);
    ASSERT_EQ(Of(tab, plat::TRecordingCanvas::okIcon).front().Text, uiimages::kStatusGreen) << "the icon stays";
    const bool word = texts[0].Text == "DISCONNECTED";
    shown.push_back(word);
    if (word) {
      EXPECT_EQ(texts[0].Color, plat::clRed);
      EXPECT_EQ(texts[1].Text, " ") << "the value gives way";
    } else {
      EXPECT_EQ(texts[0].Text, string.string_user_name());
    }
    timers.Advance(std::chrono::milliseconds(1000));
  }
  EXPECT_EQ(shown, (std::vector<bool>{true, false, true, false}));
}

// Notices repaint what they changed and nothing else. With the tabs and cells drawn, a string's
// notice, a current and temperature scan's and a cell's that change nothing drawn repaint nothing;
// a string voltage that changed repaints that string's tab, a battery current the battery's tab,
// and a cell's new colour the cell (before: every such notice repainted the whole page control with
// the cells on it, and every cell notice its cell).
TEST_F(MainDisplayTest, NoticesRepaintOnlyWhatChanged) {
  WriteFolder();
  ASSERT_NO_FATAL_FAILURE(Start());
  TBattery& battery = Battery(0);
  TBattery_string& string = *battery.Strings(0);
  TCell_panel& cell = *string.GetCells(0);
  plat::TPageControlBase& batteries = *form_->SystemPageControl;
  plat::TPageControlBase& strings = *battery.ChildPageControl;
  auto readings = [&](double aVolts, double aAmps) {
    TModelWriteGuard g;
    string.SetCurrent(aAmps);
    battery.ComputeCurrentFigures();
    for (int c = 0; c < string.CellCount(); ++c) string.GetCells(c)->SetVoltage(aVolts, 5, 0);
    string.OnDataReady(smVoltage, ssNotStarted, 5);
  };
  // What the window's view draws once the notices of the readings are in.
  auto drawAll = [&] {
    form_->WindowQueue()->ProcessMessages();
    for (plat::TPageControlBase* pages : {&batteries, &strings})
      for (int i = 0; i < pages->PageCount(); ++i) DrawnTab(*pages, i);
  };
  // Repaints since the last call: whole controls, and the parts repainted alone (each once).
  struct Repaints {
    int whole = 0;
    std::vector<plat::TRect> parts;
    bool operator==(const Repaints&) const = default;
  };
  auto take = [](ChangeCounter& aCounter) {
    Repaints r;
    for (const plat::TRect& a : aCounter.areas)
      if (std::find(r.parts.begin(), r.parts.end(), a) == r.parts.end()) r.parts.push_back(a);
    r.whole = aCounter.count - static_cast<int>(aCounter.areas.size());
    aCounter.count = 0;
    aCounter.areas.clear();
    return r;
  };
  auto tabArea = [](const plat::TPageControlBase& aPages, int aIndex) {
    const plat::TRect r = aPages.TabRect(aIndex);
    return plat::TRect{r.Left - 3, r.Top - 3, r.Right + 3, r.Bottom + 3};
  };
  readings(12.8, 1.5);
  drawAll();
  ChangeCounter batteryRepaints(batteries), stringRepaints(strings), cellRepaints(cell);
  const TModelRef stringRef{battery.battery_id(), string.string_id(), 0};
  const TModelRef batteryRef{battery.battery_id(), 0, 0};
  const TModelRef cellRef = cell.ModelRef();
  auto notices = [&] {
    Post(WM_SYSTEM_EVENT, seStringDataReady, 0, plat::MakePayload(stringRef));
    Post(WM_SYSTEM_EVENT, seBatteryDataReady, 0, plat::MakePayload(batteryRef));
    Post(WM_SYSTEM_EVENT, seAfterCurrentTempScan, 0);
    Post(WM_SYSTEM_EVENT, seCellStateChange, 0, plat::MakePayload(cellRef));
  };
  const Repaints none;
  readings(12.8, 1.5);
  notices();
  EXPECT_EQ(take(batteryRepaints), none);
  EXPECT_EQ(take(stringRepaints), none);
  EXPECT_EQ(take(cellRepaints), none);

  readings(12.9, 1.5);  // the string's voltage changed, the battery's current did not
  notices();
  EXPECT_EQ(take(stringRepaints), (Repaints{0, {tabArea(strings, 0)}})) << "the string's tab alone";
  EXPECT_EQ(take(batteryRepaints), none);
  EXPECT_EQ(take(cellRepaints), none);
  drawAll();

  readings(12.9, 2.5);  // the current changed: the battery's tab
  notices();
  EXPECT_EQ(take(batteryRepaints), (Repaints{0, {tabArea(batteries, 0)}}));
  drawAll();

  {
    TModelWriteGuard g;
    cell.SetState(clCellMeasuring);
  }
  notices();
  EXPECT_EQ(take(cellRepaints).whole, 1) << "a new colour";
}

// A status notice repaints the page control that draws the battery's or the string's tab.
TEST_F(MainDisplayTest, AStatusNoticeRepaintsThePageControlThatDrawsTheTab) {
  WriteFolder();
  ASSERT_NO_FATAL_FAILURE(Start());
  TBattery& battery = Battery(0);
  ChangeCounter batteries(*form_->SystemPageControl), strings(*battery.ChildPageControl);
  {
    TModelWriteGuard g;
    battery.SetStatus(asAlarmed);
    battery.Strings(0)->Setdisabled(true);
    battery.Strings(0)->UpdateStatus();
  }
  Post(WM_SYSTEM_EVENT, seBatteryDataReady, 0, plat::MakePayload(TModelRef{battery.battery_id(), 0, 0}));
  EXPECT_GE(batteries.count, 1);
  EXPECT_EQ(battery.GetDisplayStatus(), asAlarmed);
  strings.count = 0;
  Post(WM_SYSTEM_EVENT, seStringDataReady, 0, plat::MakePayload(TModelRef{battery.battery_id(), 1, 0}));
  EXPECT_GE(strings.count, 1);
}

// The link losing a control unit's strings (or getting them back) changes their statuses at once:
// the battery's tab shows it with the unit's notice, before the notice's box opens, and again when
// the strings are back (before: the green square stayed some twenty seconds beside a grey string).
TEST_F(MainDisplayTest, TabsFollowTheStringsTheLinkLostOrGotBackAtOnce) {
  WriteFolder();
  ASSERT_NO_FATAL_FAILURE(Start());
  plat::ScriptedFormHost host;
  plat::ScopedFormHost scopedHost{host};
  TBattery& battery = Battery(0);
  TBattery_string& string = *battery.Strings(0);
  // What the scan controller does to the unit's strings, statuses included, before its notice.
  auto lose = [&](bool aLost) {
    TModelWriteGuard g;
    if (aLost)
      string.disable_all_cells();
    else
      string.EnableAllCells();
    string.UpdateStatus();
    battery.CheckPresentStatus();
  };
  ChangeCounter batteries(*form_->SystemPageControl);
  lose(true);
  ASSERT_EQ(battery.GetStatus(), asDisabled);
  TAlarmState shownWithNotice = asNoAlarm;
  int repaintsWithNotice = 0;
  host.Play("TFrmQmDialog", [&](plat::TForm&) {
    shownWithNotice = battery.GetDisplayStatus();
    repaintsWithNotice = batteries.count;
  });
  Post(WM_SYSTEM_EVENT, seCUDisabled, string.ctrl_number());
  ASSERT_EQ(host.Take().size(), 1u) << "the unit's notice";
  EXPECT_EQ(shownWithNotice, asDisabled);
  EXPECT_GE(repaintsWithNotice, 1);

  batteries.count = 0;
  lose(false);
  ASSERT_NE(battery.GetStatus(), asDisabled);
  Post(WM_SYSTEM_EVENT, seCommsStringEnabled, 0,
       plat::MakePayload(TModelRef{battery.battery_id(), string.string_id(), 0}));
  EXPECT_EQ(battery.GetDisplayStatus(), battery.GetStatus());
  EXPECT_GE(batteries.count, 1);
}

// Texts the window wrote at run time follow a language switch as the caption does: the status and
// information panels and the status line of the list (before: they kept the previous language
// until the next status change).
TEST_F(MainDisplayTest, RunTimeTextsFollowTheLanguage) {
  WriteFolder();
  ASSERT_NO_FATAL_FAILURE(Start());
  // A scan that ended: the information panel says so and the status is the idle one.
  Post(WM_SYSTEM_EVENT, seScanEndStyle, 0);
  const plat::TStatusBar& bar = *form_->StatusBar;
  plat::TStrings& lines = form_->Lstb_system_status->Items();
  ASSERT_EQ(bar.Panel(0).Text, "Status : Quellmark system is stopped . . .");
  ASSERT_EQ(bar.Panel(1).Text, "Last Quellmark operation completed");
  ASSERT_EQ(lines.Get(0), bar.Panel(0).Text);
  TlxLangDispatcher& dispatcher = *TdmLang::Instance()->lxLangDispatcher;
  dispatcher.SetActiveLanguage(2);
  const std::string status = bar.Panel(0).Text, info = bar.Panel(1).Text, line = lines.Get(0);
  dispatcher.SetActiveLanguage(1);
  EXPECT_EQ(status, "État : Le système Quellmark est arrêté . . .");
  EXPECT_EQ(info, "Dernière opération Quellmark terminée");
  EXPECT_EQ(line, status);
  EXPECT_EQ(form_->StatusText(), "Quellmark system is stopped . . .") << "and back in English";
  EXPECT_EQ(bar.Panel(1).Text, "Last Quellmark operation completed");
}

// The mouse over a battery tab shows the battery's hint, over a string tab the string's, and the
// hint window opens at once when the text changes; off the tabs there is no hint.
TEST_F(MainDisplayTest, TabHintsFollowTheMouse) {
  WriteFolder();
  ASSERT_NO_FATAL_FAILURE(Start());
  TBattery& battery = Battery(0);
  plat::TPageControlBase& batteries = *form_->SystemPageControl;
  plat::TPageControlBase& strings = *battery.ChildPageControl;

  plat::TPoint at = Centre(batteries, 0);
  batteries.MouseMove(0, at.X, at.Y);
  EXPECT_TRUE(batteries.ShowHint());
  EXPECT_EQ(batteries.Hint(), battery.Hint());
  EXPECT_NE(batteries.Hint().find(battery.GetBatteryName(false)), std::string::npos) << batteries.Hint();
  batteries.MouseMove(0, at.X + 1, at.Y);
  EXPECT_EQ(OpenedHints(), (std::vector<std::string>{battery.Hint()})) << "opened once for the same text";

  at = Centre(strings, 0);
  strings.MouseMove(0, at.X, at.Y);
  EXPECT_TRUE(strings.ShowHint());
  EXPECT_EQ(strings.Hint(), battery.Strings(0)->Hint());
  ASSERT_EQ(OpenedHints().size(), 2u);
  EXPECT_EQ(OpenedHints()[1], battery.Strings(0)->Hint());

  // Below the tabs: no hint.
  strings.MouseMove(0, at.X, strings.Height() - 5);
  EXPECT_FALSE(strings.ShowHint());
  EXPECT_EQ(plat::HintHidePause(), 30000) << "hints stay up for half a minute";
}

// Many batteries lie in rows; choosing a tab in an upper row brings it to the last row. A battery
// with more strings than its single line of tabs holds gets scroll buttons, and every string tab can
// be reached through them.
TEST_F(MainDisplayTest, EveryTabCanBeReachedWithManyBatteriesAndStrings) {
  WriteFolder(12, 14);
  ASSERT_NO_FATAL_FAILURE(Start());
  TQMSystemPageControl& batteries = *form_->SystemPageControl;
  ASSERT_EQ(batteries.PageCount(), 12);
  // The tabs take the width their content needs, as they are first drawn.
  for (int i = 0; i < batteries.PageCount(); ++i) DrawnTab(batteries, i);
  ASSERT_GT(batteries.RowCount(), 1);
  for (int i = 0; i < batteries.PageCount(); ++i) EXPECT_GE(batteries.TabRect(i).Left, 0) << "battery tab " << i;
  ASSERT_EQ(batteries.ActivePageIndex(), 0) << "the first battery shows";
  TBattery* first = &Battery(1);
  ASSERT_LT(batteries.TabRect(1).Bottom, batteries.TabRect(11).Bottom);
  batteries.SelectTab(1);
  EXPECT_EQ(batteries.ActivePage(), first);
  EXPECT_EQ(batteries.TabRect(first->PageIndex()).Bottom, batteries.TabRect(batteries.PageCount() - 1).Bottom)
      << "the chosen tab lies in the last row";

  plat::TPageControlBase& strings = *first->ChildPageControl;
  ASSERT_EQ(strings.PageCount(), 14);
  for (int i = 0; i < strings.PageCount(); ++i) DrawnTab(strings, i);
  ASSERT_TRUE(strings.TabsScroll());
  EXPECT_GT(strings.TabRect(13).Right, strings.ScrollButtonRect(-1).Left) << "the last string's tab lies past the buttons";
  EXPECT_FALSE(strings.CanScrollTabs(-1));
  for (int i = 0; i < 20 && strings.CanScrollTabs(1); ++i) strings.ScrollTabs(1);
  const plat::TRect last = strings.TabRect(13);
  ASSERT_GE(last.Left, 0);
  EXPECT_LE(last.Right, strings.ScrollButtonRect(-1).Left) << "the last tab shows whole beside the buttons";
  const plat::TPoint at = Centre(strings, 13);
  EXPECT_EQ(strings.IndexOfTabAt(at.X, at.Y), 13);
  strings.SelectTab(13);
  EXPECT_EQ(strings.ActivePageIndex(), 13);
  // Choosing a string by program (the scan shows the string it reads) scrolls its tab into view.
  form_->SystemPageControl->SwitchToString(first->PageIndex(), 0);
  EXPECT_GE(strings.TabRect(0).Left, 0);
}

// The style applied as the window is made: the one "Theme" names under "UseThemes", else the
// plain "Windows"; it decides who draws the battery tabs: the window itself without a custom style,
// the style's tab hooks under one.
TEST_F(MainDisplayTest, TheWindowAppliesTheConfiguredStyleAndItsTabsDrawThemselvesExactlyWithoutACustomStyle) {
  struct PlainStyleAfter {
    ~PlainStyleAfter() {
      TQmMainHooks::ApplyStyle() = [](const std::string&) { return false; };
      plat::SetCustomStyleActive(false);
    }
  } plainAfter;
  struct Case {
    const char* settings;  // the keys added to "Program settings"
    const char* applied;   // the style the window asks for
    bool custom;           // what the style engine answers
  } cases[] = {
      {"", "Windows", false},
      {"UseThemes=0\nTheme=Slate Classico\n", "Windows", false},
      {"UseThemes=1\n", "Slate Classico", true},
      {"UseThemes=1\nTheme=Windows\n", "Windows", false},
      {"UseThemes=1\nTheme=Carbon\n", "Carbon", false},  // a style the program does not carry
  };
  WriteFolder();
  const std::string sample = qmtest::ReadFile(home_ / "quellmark.ini");
  const std::string section = "[Program settings]\n";
  ASSERT_NE(sample.find(section), std::string::npos);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    form_.reset();
    std::string ini = sample;
    ini.insert(ini.find(section) + section.size(), c.settings);
    qmtest::WriteFile(home_ / "quellmark.ini", ini);
    std::vector<std::string> asked;
    TQmMainHooks::ApplyStyle() = [&asked, custom = c.custom](const std::string& aStyle) {
      asked.push_back(aStyle);
      return custom;
    };
    ASSERT_NO_FATAL_FAILURE(Start());
    EXPECT_EQ(asked, std::vector<std::string>{c.applied});
    EXPECT_EQ(plat::CustomStyleActive(), c.custom);
    EXPECT_EQ(form_->SystemPageControl->OwnerDraw(), !c.custom);
    EXPECT_EQ(Battery(0).ChildPageControl->OwnerDraw(), !c.custom) << "the string tabs as the battery tabs";
  }
}

// Each sign of life from the scan thread shows the next frame of the running animation, back to the
// first after the last; the surveillance item is checked while a recording runs.
TEST_F(MainDisplayTest, TheRunningAnimationTurnsAndTheSurveillanceItemFollowsTheRecording) {
  WriteFolder();
  ASSERT_NO_FATAL_FAILURE(Start());
  std::vector<std::string> frames;
  for (int i = 0; i < uiimages::kRunningFrameCount + 1; ++i) {
    Post(WM_SYSTEM_EVENT, seAlive, 0);
    frames.push_back(form_->imRunning->Picture().Image);
  }
  EXPECT_EQ(frames.front(), uiimages::RunningFrame(1));
  EXPECT_EQ(frames[uiimages::kRunningFrameCount - 2], uiimages::RunningFrame(uiimages::kRunningFrameCount - 1));
  EXPECT_EQ(frames[uiimages::kRunningFrameCount - 1], uiimages::RunningFrame(0)) << "back to the first";

  Post(WM_RECORDING_STATE, 0, 0);
  EXPECT_TRUE(form_->mnuSurveillance->Checked);
  Post(WM_RECORDING_STATE, 1, 0);
  EXPECT_FALSE(form_->mnuSurveillance->Checked);
}

// The discharge timer's text shows on both colours its panel blinks in, and in green at the end.
TEST_F(MainDisplayTest, TheDischargeTimerIsReadableOnEveryColour) {
  WriteFolder();
  ASSERT_NO_FATAL_FAILURE(Start());
  for (const plat::TColor colour : {plat::clBlack, plat::clRed, plat::clGreen}) {
    form_->pnlDischargeTimer->SetColor(colour);
    plat::TRecordingCanvas canvas;
    form_->pnlDischargeTimer->Paint(canvas);
    const std::vector<Op> texts = Of(canvas.Ops, plat::TRecordingCanvas::okText);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0].Text, "00:00.00");
    EXPECT_NE(texts[0].Color, colour) << "the text in the panel's own colour";
    EXPECT_EQ(texts[0].Color, plat::clWhite);
  }
}

// A language change composes the caption again.
TEST_F(MainDisplayTest, TheCaptionFollowsTheLanguage) {
  WriteFolder();
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string english = form_->Caption();
  EXPECT_EQ(english, "Quellmark - Battery monitoring system");
  TlxLangDispatcher& dispatcher = *TdmLang::Instance()->lxLangDispatcher;
  dispatcher.SetActiveLanguage(4);
  const std::string other = form_->Caption();
  dispatcher.SetActiveLanguage(1);
  EXPECT_NE(other, english);
  EXPECT_EQ(other.rfind("Quellmark - ", 0), 0u) << other;
  EXPECT_EQ(form_->Caption(), english);
}

}  // namespace

// The status bar's panels share the window's width from the start, not only after a resize: the
// information panel is as wide as the status panel (before: 50 pixels, "Last Quellmark operation
// completed" cut to "Last Que" in a window that was never resized).
TEST_F(MainDisplayTest, TheStatusBarsPanelsShareTheWidthFromTheStart) {
  WriteFolder();
  ASSERT_NO_FATAL_FAILURE(Start());
  plat::TStatusBar& bar = *form_->StatusBar;
  ASSERT_EQ(bar.PanelCount(), 5);
  EXPECT_GT(bar.Panel(1).Width, 300);
  EXPECT_EQ(bar.Panel(1).Width, bar.Panel(0).Width);
  EXPECT_EQ(bar.Panel(2).Width, 20);
  int total = 0;
  for (int i = 0; i < bar.PanelCount(); ++i) total += bar.Panel(i).Width;
  EXPECT_EQ(total, form_->ClientWidth());
}

// Another program holds the event database locked: the status list says since when alarms are not
// recorded, in the operator's language, for as long as that lasts, and every text of it fits its
// panel and its list in every language. Before: the timed line stayed in the language it was
// written in after a switch, left the scan passes' lists after a minute while the lock lasted, and
// the French status text was cut at the panel's edge (a sixth of the window).
TEST_F(MainDisplayTest, TheNotRecordedLinesFollowTheLanguageFitAndStayWhileTheStateLasts) {
  QM_REQUIRE_TOOL("sqlite3");
  WriteFolder();
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open((home_ / "quellmark.db3").c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr), SQLITE_OK);
  ASSERT_NO_FATAL_FAILURE(Start());
  // The operator works in French when the window first sees the lock (English again at the end).
  TlxLangDispatcher& dispatcher = *TdmLang::Instance()->lxLangDispatcher;
  dispatcher.SetActiveLanguage(2);
  struct TEnglishAtTheEnd {
    TlxLangDispatcher& d;
    ~TEnglishAtTheEnd() { d.SetActiveLanguage(1); }
  } englishAtTheEnd{dispatcher};
  form_->ConnectStatusTimer->Tick();
  ASSERT_STREQ(form_->UnrecordedKey(), "statAlarmsNotRecordedLocked");
  const plat::TStatusBar& bar = *form_->StatusBar;
  const plat::TStrings& lines = form_->Lstb_system_status->Items();
  const auto timedLine = [&](const std::string& aText) -> std::string {
    for (int i = 0; i < lines.Count(); ++i)
      if (lines.Get(i).rfind(aText + " @ ", 0) == 0) return lines.Get(i);
    return {};
  };
  const auto shown = [&] {
    std::string all;
    for (int i = 0; i < lines.Count(); ++i) all += lines.Get(i) + "\n";
    return all;
  };
  // Each text where it belongs: the status panel as wide as its text, the panels together as wide as
  // the window, each line of the list whole or cut and shown whole on hover, the list and the alerts
  // as the form lays them out.
  const auto fits = [&](const char* aLanguage) {
    SCOPED_TRACE(aLanguage);
    EXPECT_GE(bar.Panel(0).Width, plat::TextWidth(bar.Panel(0).Text, bar.Font()) + 4) << bar.Panel(0).Text;
    for (int i = 0; i < lines.Count(); ++i) ExpectRowShown(i);
    int total = 0;
    for (int i = 0; i < bar.PanelCount(); ++i) total += bar.Panel(i).Width;
    EXPECT_EQ(total, form_->ClientWidth());
    ExpectLayout();
  };
  const std::string frenchText = "Alarmes non enregistrées : base de données verrouillée par un autre programme";
  const std::string englishText = "Alarms not recorded: database locked by another program";
  const std::string french = timedLine(frenchText);
  ASSERT_FALSE(french.empty()) << shown();
  const std::string time = french.substr(french.size() - 8);
  EXPECT_EQ(bar.Panel(0).Text, "État : " + frenchText);
  fits("French");

  // Switched to English: the line of when it began, with its time, and the status in English.
  dispatcher.SetActiveLanguage(1);
  EXPECT_EQ(timedLine(englishText), englishText + " @ " + time) << shown();
  EXPECT_TRUE(timedLine(frenchText).empty()) << shown();
  EXPECT_EQ(bar.Panel(0).Text, "Status : " + englishText);
  fits("English");

  // Two minutes later, while the lock lasts, a scan pass's list still says since when.
  plat::ManualClock clock(plat::Clock().UnixMicros());
  {
    plat::ScopedClock scoped(clock);
    clock.Advance(std::chrono::minutes(2));
    Post(WM_SYSTEM_EVENT, seBeforeScanLoop, 0);
    EXPECT_EQ(timedLine(englishText), englishText + " @ " + time) << shown();
    fits("English, a later pass");
  }
  dispatcher.SetActiveLanguage(2);
  EXPECT_EQ(timedLine(frenchText), french) << shown();
  fits("French again");
  dispatcher.SetActiveLanguage(1);

  // The lock goes: recorded again, said with its time.
  sqlite3_exec(other, "ROLLBACK;", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  ASSERT_TRUE(qmtest::WaitUntil([&] {
    form_->ConnectStatusTimer->Tick();
    return form_->UnrecordedKey() == nullptr;
  }, std::chrono::seconds(120), std::chrono::milliseconds(50)));
  EXPECT_FALSE(timedLine("Alarms recorded again; those that waited are written").empty()) << shown();
}

// Another program puts its own database in quellmark.db3's place (a copy renamed over it) while
// the window runs and nothing is written: within the window's looks at the store the store opens
// the new file, and the status list says so with the time, in the operator's language. (Before,
// nothing was said, and the rows that came waited, refused by the old file, until a restart.)
TEST_F(MainDisplayTest, ADatabasePutInTheStoresPlaceIsSaidInTheStatusList) {
  QM_REQUIRE_TOOL("sqlite3");
  WriteFolder();
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::filesystem::path live = home_ / "quellmark.db3", copy = home_ / "restored.db3";
  const auto tool = qmtest::Sqlite3(live, ".backup " + copy.string());
  ASSERT_EQ(tool.exitCode, 0) << tool.output;
  std::filesystem::rename(copy, live);
  const plat::TStrings& lines = form_->Lstb_system_status->Items();
  const std::string text = "Database replaced by another program; alarms recorded in the new one";
  const auto timedLine = [&]() -> std::string {
    for (int i = 0; i < lines.Count(); ++i)
      if (lines.Get(i).rfind(text + " @ ", 0) == 0) return lines.Get(i);
    return {};
  };
  ASSERT_TRUE(qmtest::WaitUntil([&] {
    form_->ConnectStatusTimer->Tick();
    return !timedLine().empty();
  }, qmtest::kWaitLimit, std::chrono::milliseconds(50)));
  EXPECT_EQ(timedLine(), text + " @ " + plat::FormatDateTime("hh:nn:ss", form_->Control()->StoreReplacedAt()));
  EXPECT_EQ(form_->UnrecordedKey(), nullptr);
  TlxLangDispatcher& dispatcher = *TdmLang::Instance()->lxLangDispatcher;
  dispatcher.SetActiveLanguage(2);
  bool french = false;
  for (int i = 0; i < lines.Count(); ++i)
    french = french || lines.Get(i).rfind("Base de données remplacée par un autre programme", 0) == 0;
  dispatcher.SetActiveLanguage(1);
  EXPECT_TRUE(french);
}

// The status panel is as wide as the texts that say alarms are not recorded, in every language
// (before: the French status text was cut at the panel's edge, a sixth of the window). Their lines in
// the status list, and the longer lines of a unit not monitored, are drawn whole or cut with an
// ellipsis and shown whole on hover, and the list and the alerts keep the form's widths (before, the
// list grew with its longest line and squeezed the alerts: "Start scanning" read "Lancer la
// scrutat").
TEST_F(MainDisplayTest, TheStatusPanelFitsTheNotRecordedTextsAndTheListKeepsItsWidthInEveryLanguage) {
  WriteFolder();
  ASSERT_NO_FATAL_FAILURE(Start());
  TlxLangDispatcher& dispatcher = *TdmLang::Instance()->lxLangDispatcher;
  const plat::TStatusBar& bar = *form_->StatusBar;
  for (int language = 1; language <= 5; ++language) {
    SCOPED_TRACE(language);
    dispatcher.SetActiveLanguage(language);
    for (const char* key : {"statAlarmsNotRecordedLocked", "statAlarmsNotRecorded", "statAlarmsNotRecordedDiskFull",
                            "statUnitsDisabled"}) {
      form_->SetStatusText(form_->Text(key));
      form_->AddSystemStatusLine(form_->Text("IDS_20180") + form_->Text(key) + " @ 12:00:00");
      EXPECT_GE(bar.Panel(0).Width, plat::TextWidth(bar.Panel(0).Text, bar.Font()) + 4) << bar.Panel(0).Text;
      ExpectRowShown(form_->Lstb_system_status->Items().Count() - 1);
      int total = 0;
      for (int i = 0; i < bar.PanelCount(); ++i) total += bar.Panel(i).Width;
      EXPECT_EQ(total, form_->ClientWidth());
      ExpectLayout();
    }
  }
  EXPECT_GT(cutRows_, 0) << "some line longer than its row";
  dispatcher.SetActiveLanguage(1);
}
