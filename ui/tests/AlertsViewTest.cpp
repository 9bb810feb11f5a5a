// The alerts view and its alerts (merging, order, the repaint timer, painting, the action area
// under the mouse), thermal alerts that outlive their string, and the thermal pop-up.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/model/Battery_string.h"
#include "core/model/Battery_type.h"
#include "core/model/tests/SystemTestModel.h"
#include "lib/localisation/lxComp.h"
#include "lib/localisation/lxLngLnk.h"
#include "lib/localisation/LangData.h"
#include "lib/localisation/MemIni.h"
#include "platform/Clock.h"
#include "platform/Debug.h"
#include "platform/Forms.h"
#include "platform/Timers.h"
#include "ui/AlertsView.h"
#include "ui/StatusImages.h"
#include "ui/frmThermalAlert.h"
#include "ui/tests/UiTestSupport.h"
#include "ui/uSystemAlert.h"
#include "ui/uThermalAlert.h"

using plat::TRecordingCanvas;
using plat::TRect;

namespace {

// The main window's translation component stand-in: a component named as the main window's class
// holds its texts.
class MainWindowTexts {
 public:
  MainWindowTexts() {
    owner.SetName("TFrmQMMain");
    // The raw pointer kept in lang is not deleted here; the object is created with owner, which
    // has to stay alive as long as the texts are used.
    lang = new TlxLang(&owner);
    TlxMemIniFile data("");
    // The texts are read from bytes held in memory, so LoadFromBytes has to run before
    // LoadAllFromIni takes them from data.
    data.LoadFromBytes(LanguageDataBytes());
    lang->LoadAllFromIni(data);
  }
  plat::TComponent owner;
  TlxLang* lang;
};

// Counts the alerts freed, through the debug output.
class FreedAlerts {
 public:
  // The sink captures this, so the counter must stay where it was built while it is installed. It
  // counts only lines equal to the whole message, and only those written between construction and
  // destruction.
  FreedAlerts() {
    plat::SetDebugOutputSink([this](std::string_view line) {
      if (line == "Alert being destroyed") ++count;
    });
  }
  // An empty sink has to replace the lambda here. The fixture's view outlives a counter local to
  // the test body, and freeing its remaining alerts would otherwise write to a count that no
  // longer exists.
  ~FreedAlerts() { plat::SetDebugOutputSink({}); }
  int count = 0;
};

// Members are built in the order declared and destroyed in reverse. The clock therefore comes
// before the timers built on it, and the view comes last, so that it and its alerts go first,
// while the images, texts, timers and model still exist.
class AlertsTest : public ::testing::Test {
 protected:
  AlertsTest() : model(systest::TwoBatteries()), timers(clock) {
    model.Build();
    // The width of 400 is what the pixel positions in the tests rest on: with the usual action
    // area of 90, the action begins at x = 310.
    view.SetBounds(0, 0, 400, 100);
    view.SetImages(images.get());
  }
  std::vector<std::string> Texts() {
    std::vector<std::string> out;
    for (int i = 0; i < view.AlertCount(); ++i) out.push_back(view.Alerts(i)->GetText(true));
    return out;
  }
  // Indexes count from zero here, while TAlertTarget counts from one: String(0, 0) is the string
  // that the tests remove as TAlertTarget::String(1, 1).
  TBattery_string& S1() { return model.String(0, 0); }  // on a thermal controller, with a clamp
  TBattery_string& S2() { return model.String(0, 1); }

  systest::Model model;
  plat::ManualClock clock{1'700'000'000'000'000};
  plat::ScopedClock scoped{clock};
  plat::ManualTimers timers;
  std::unique_ptr<plat::TImageList> images{uiimages::CreateAlertLevelImages(nullptr)};
  MainWindowTexts texts;
  TAlertsView view{nullptr};
};

TEST_F(AlertsTest, EqualAlertIsMergedIntoTheGreyedOneAndFreed) {
  FreedAlerts freed;
  view.Add(std::make_unique<TSystemAlert>(texts.lang, [](TAlert*) {}, alNotScanning));
  view.DisableAlertType(alNotScanning);
  EXPECT_TRUE(view.Alerts(0)->Disabled());
  // Adding an equal alert while the first one is greyed brings the row back to life instead of
  // adding a second one: the count stays 1, Disabled turns false and exactly one alert object is
  // freed.
  view.Add(std::make_unique<TSystemAlert>(texts.lang, [](TAlert*) {}, alNotScanning));
  EXPECT_EQ(view.AlertCount(), 1);
  EXPECT_EQ(view.Count(), 1);  // one placeholder row per alert
  EXPECT_FALSE(view.Alerts(0)->Disabled());
  EXPECT_EQ(freed.count, 1);
  // The base alerts of the two kinds merge by type too, and go by type.
  view.WarnNotScanning(nullptr);
  // The scanning warning joined the alert already in the view, so the autostart one makes two
  // alerts and not three.
  view.WarnNotAutoStart(nullptr);
  EXPECT_EQ(view.AlertCount(), 2);
  view.ClearNotScanning();
  EXPECT_EQ(view.AlertCount(), 1);
  EXPECT_EQ(view.Count(), 1);
  EXPECT_EQ(view.Alerts(0)->GetText(false), "Autostart not enabled");
  // The action label is present although WarnNotAutoStart was given nullptr.
  EXPECT_EQ(view.Alerts(0)->GetActionText(), "Fix");
}

TEST_F(AlertsTest, ThermalAlertsMergeBySringAndSortBySeverity) {
  // The alerts go in as info, warn, critical, info, so the order checked below can only come from
  // sorting. Six are added and two of them match an earlier one, which leaves four.
  view.Add(std::make_unique<TSystemAlert>(texts.lang, nullptr, alNotAutostart));
  view.Add(std::make_unique<TThermalHardwareAlert>(3, [](TAlert*) {}));
  S1().ThermalDisconnect();  // trCutoff: critical
  view.Add(std::make_unique<TThermalAlert>(model.S(), S1(), [](TAlert*) {}));
  view.Add(std::make_unique<TThermalAlert>(model.S(), S2(), [](TAlert*) {}));
  view.Add(std::make_unique<TThermalAlert>(model.S(), S1(), [](TAlert*) {}));  // the same string
  view.Add(std::make_unique<TThermalHardwareAlert>(3, [](TAlert*) {}));      // the same unit
  ASSERT_EQ(view.AlertCount(), 4);
  EXPECT_EQ(view.Alerts(0)->GetLevel(), alCritical);
  EXPECT_EQ(view.Alerts(1)->GetLevel(), alWarn);
  EXPECT_EQ(view.Alerts(1)->GetText(true), "Thermal warning relay tripped on: CU 3");
  EXPECT_EQ(view.Alerts(1)->GetActionText(), "Clear relay");
  // The last two rows share a level; only the level is checked, not which of the two comes first.
  EXPECT_EQ(view.Alerts(2)->GetLevel(), alInfo);
  EXPECT_EQ(view.Alerts(3)->GetLevel(), alInfo);

  // An alert is removed by its class together with its target, so the critical and the warning row
  // go and the two info rows stay.
  view.RemoveAlert<TThermalAlert>(TAlertTarget::String(1, 1));
  view.RemoveAlert<TThermalHardwareAlert>(TAlertTarget::ControlUnit(3));
  ASSERT_EQ(view.AlertCount(), 2);
  EXPECT_EQ(view.Count(), 2);
}

// One alert is created once and asked again after each change of its string. Level, action, text
// and need for updates must therefore be worked out from the string at each call, not stored when
// the alert is made.
TEST_F(AlertsTest, ThermalAlertFollowsItsStringsState) {
  struct Case {
    std::function<void()> move;
    TAlertLevel level;
    std::string action;
    bool updates;
  };
  TBattery_string& s = S1();
  // The steps build on each other, since they all move the same string: detected, warning, cutoff,
  // then cleared. In the last one the string is still marked disconnected when the thermal state
  // is cleared, which is why the action is "Re-arm" and not the "Dismiss" of the first step.
  const Case cases[] = {
      {[&] {}, alInfo, "Dismiss", false},
      {[&] { s.ThermalDetected(); }, alInfo, "", true},
      {[&] { s.ThermalWarn(1.0, TThermalObject{}); }, alWarn, "Delay", true},
      {[&] { s.ThermalDisconnect(); }, alCritical, "", false},
      {[&] { s.SetDisconnected(true); s.ThermalClear(); }, alInfo, "Re-arm", false},
  };
  TThermalAlert alert(model.S(), s, [](TAlert*) {});
  for (const Case& c : cases) {
    c.move();
    // The state is cast to int so that a failure shows which step it belongs to.
    EXPECT_EQ(alert.GetLevel(), c.level) << int(s.ThermalState());
    EXPECT_EQ(alert.GetActionText(), c.action) << int(s.ThermalState());
    EXPECT_EQ(alert.GetRequiresUpdates(), c.updates) << int(s.ThermalState());
    EXPECT_EQ(alert.GetText(true), s.GetThermalStateText(true));
  }
}

TEST_F(AlertsTest, WarningStringRepaintsEverySecondUntilNoAlertNeedsIt) {
  uitest::ChangeCounter changes(view);
  S1().ThermalDetected();
  S1().ThermalWarn(1.0, TThermalObject{});
  view.Add(std::make_unique<TThermalAlert>(model.S(), S1(), [](TAlert*) {}));
  EXPECT_TRUE(view.Timer().Enabled());
  // The baseline is taken after the alert was added, so repaints caused by adding it are not
  // counted.
  const int before = changes.repaints;
  // Three seconds of manual time give three repaints, one per second, without any real waiting.
  timers.Advance(std::chrono::milliseconds(3000));
  EXPECT_EQ(changes.repaints - before, 3);
  view.RemoveAlert<TThermalAlert>(TAlertTarget::String(1, 1));
  EXPECT_FALSE(view.Timer().Enabled());
  // A hardware alert does not ask for updates, so adding one must leave the timer off.
  view.Add(std::make_unique<TThermalHardwareAlert>(1, nullptr));
  EXPECT_FALSE(view.Timer().Enabled());
}

TEST_F(AlertsTest, AlertOfAStringThatIsGoneKeepsItsNumbers) {
  FreedAlerts freed;
  // The alert is made while the string still exists, as this is when it can take down the numbers
  // it is later found by.
  view.Add(std::make_unique<TThermalAlert>(model.S(), S1(), [](TAlert*) {}));
  model.S().RemoveAllBatteries();  // a configuration reload frees the string
  TAlert* alert = view.Alerts(0);
  // While the string lived, in its initial state, the level would be info; once it is gone the
  // alert falls back to warn, a general text and "Dismiss", and asks for no more updates.
  EXPECT_EQ(alert->GetLevel(), alWarn);
  EXPECT_EQ(alert->GetText(true), "Thermal alert");
  EXPECT_EQ(alert->GetActionText(), "Dismiss");
  EXPECT_FALSE(alert->GetRequiresUpdates());
  EXPECT_EQ(static_cast<TThermalAlert*>(alert)->GetString(), nullptr);
  TRecordingCanvas c;
  // Painting goes through the same getters, so it too has to cope with a string that is gone.
  view.DrawItem(c, 0, view.ItemRect(0), 0);
  // The alert is still found by string 1 of battery 1, although there is no string left to ask for
  // its numbers.
  view.RemoveAlert<TThermalAlert>(TAlertTarget::String(1, 1));
  EXPECT_EQ(view.AlertCount(), 0);
  EXPECT_EQ(freed.count, 1);
}

TEST_F(AlertsTest, RowsArePaintedByLevelStateAndStyle) {
  view.Add(std::make_unique<TThermalHardwareAlert>(2, [](TAlert*) {}));               // warn, action
  view.Add(std::make_unique<TSystemAlert>(texts.lang, [](TAlert*) {}, alNotScanning));  // info, action
  view.Add(std::make_unique<TSystemAlert>(texts.lang, nullptr, alNotAutostart));        // info, none
  // Greying the third row gives the inactive colour to both its text and its action, and takes the
  // underline away.
  view.DisableAlertType(alNotAutostart);
  struct Row {
    plat::TColor background, textColor, actionColor;
    bool underlined;
    std::string icon;
  };
  // The expected rows are in display order: the warning sorts first, and the two info alerts
  // follow in the order they were added.
  const Row rows[] = {
      {plat::clRed, plat::clHighlightText, plat::clHighlightText, true, uiimages::kAlertWarn},
      {view.Color(), plat::clWindowText, plat::clHotLight, true, uiimages::kAlertInfo},
      {view.Color(), plat::clInactiveCaption, plat::clInactiveCaption, false, uiimages::kAlertInfo},
  };
  for (int i = 0; i < 3; ++i) {
    TRecordingCanvas c;
    const TRect r = view.ItemRect(i);
    view.DrawItem(c, i, r, 0);
    auto fills = c.OfKind(TRecordingCanvas::okFill);
    ASSERT_EQ(fills.size(), 1u);
    EXPECT_EQ(fills[0]->Color, rows[i].background) << i;
    auto texts = c.OfKind(TRecordingCanvas::okText);
    // Two texts are drawn for every row, the alert's text first and its action second, even when
    // the row has nothing to click.
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0]->Color, rows[i].textColor) << i;
    // The text starts 18 from the left, after a gap of 2 and an icon 16 wide, and ends where the
    // action area begins: from 18 to 310 in a row of 400.
    EXPECT_EQ(texts[0]->Rect, (TRect{r.Left + 18, r.Top, r.Right - 90, r.Bottom})) << i;
    // DT_NOPREFIX makes an ampersand in a text show as it is, instead of underlining the character
    // after it.
    EXPECT_EQ(texts[0]->Flags, plat::DT_SINGLELINE | plat::DT_VCENTER | plat::DT_NOPREFIX);
    EXPECT_EQ(texts[1]->Color, rows[i].actionColor) << i;
    EXPECT_EQ(texts[1]->Font.Underline, rows[i].underlined) << i;
    EXPECT_EQ(texts[1]->Rect, (TRect{r.Right - 90, r.Top, r.Right, r.Bottom})) << i;
    auto icons = c.OfKind(TRecordingCanvas::okIcon);
    ASSERT_EQ(icons.size(), 1u);
    EXPECT_EQ(icons[0]->Text, rows[i].icon);
    EXPECT_EQ(icons[0]->Rect.Left, r.Left + 2);
  }
  EXPECT_EQ(view.Alerts(1)->GetText(false), "Not Scanning");
  EXPECT_EQ(view.Alerts(1)->GetActionText(), "Start scanning");

  // Under a custom style the style's list colours, selected rows highlighted.
  plat::SetCustomStyleActive(true);
  TRecordingCanvas plain, selected;
  view.DrawItem(plain, 0, view.ItemRect(0), 0);
  view.DrawItem(selected, 0, view.ItemRect(0), plat::odSelected);
  // The setting is not tied to a scope, so it has to be switched back by hand, or the painting
  // further down would still use the style's colours.
  plat::SetCustomStyleActive(false);
  // This is the warning row that was painted red above: with a custom style active, the level no
  // longer decides the background.
  EXPECT_EQ(plain.OfKind(TRecordingCanvas::okFill)[0]->Color, plat::clWindow);
  EXPECT_EQ(plain.OfKind(TRecordingCanvas::okText)[0]->Color, plat::clWindowText);
  EXPECT_EQ(selected.OfKind(TRecordingCanvas::okFill)[0]->Color, plat::clHighlight);
  EXPECT_EQ(selected.OfKind(TRecordingCanvas::okText)[0]->Color, plat::clHighlightText);

  // Without images, or with too few, no icon.
  plat::TImageList two;
  two.Add("a");
  two.Add("b");
  view.SetImages(&two);
  // The cutoff makes the new alert critical, so it sorts to row 0, the row drawn below. Its image
  // index 2 lies past the two images, 0 and 1, and the icon is left out.
  S1().ThermalDisconnect();
  view.Add(std::make_unique<TThermalAlert>(model.S(), S1(), nullptr));  // critical: image 2
  TRecordingCanvas none;
  view.DrawItem(none, 0, view.ItemRect(0), 0);
  EXPECT_TRUE(none.OfKind(TRecordingCanvas::okIcon).empty());
}

TEST_F(AlertsTest, ActionAreaTakesTheClickAndShowsTheHandCursor) {
  std::vector<std::string> calls;
  view.Add(std::make_unique<TSystemAlert>(texts.lang, [&](TAlert*) { calls.push_back("scan"); }, alNotScanning));
  view.Add(std::make_unique<TSystemAlert>(texts.lang, nullptr, alNotAutostart));
  // With this height the first row covers y 0 to 15 and the second 16 to 31, so y = 20 hits the
  // second row and y = 60 falls below both.
  view.SetItemHeight(16);
  struct Case {
    int x, y;
    bool rtl;
    std::vector<std::string> calls;
    plat::TCursor cursor;
  };
  // The action area starts at 400 - 90 = 310, so x = 309 is still text and 320 is action. Right to
  // left it covers 0 to 90, which makes 10 a hit and 320 a miss.
  const Case cases[] = {
      {100, 5, false, {}, plat::crDefault},        // text area of the first row
      {320, 5, false, {"scan"}, plat::crHandPoint},  // its action area (the last 90 of 400)
      {309, 5, false, {}, plat::crDefault},        // just left of it
      {399, 20, false, {}, plat::crDefault},       // second row: no action, no hand
      {350, 60, false, {}, plat::crDefault},       // below the rows
      {10, 5, true, {"scan"}, plat::crHandPoint},    // right to left: the action area is on the left
      {320, 5, true, {}, plat::crDefault},
  };
  for (const Case& c : cases) {
    view.SetBiDiMode(c.rtl ? plat::bdRightToLeft : plat::bdLeftToRight);
    // The recorded calls are cleared for each case, so a click that should do nothing cannot pass
    // on the result of an earlier one.
    calls.clear();
    view.MouseMove(0, c.x, c.y);
    EXPECT_EQ(view.Cursor(), c.cursor) << c.x << "," << c.y << (c.rtl ? " rtl" : "");
    view.MouseDown(plat::mbLeft, plat::ssLeft, c.x, c.y);
    EXPECT_EQ(calls, c.calls) << c.x << "," << c.y << (c.rtl ? " rtl" : "");
  }
  // Right to left the row is mirrored: icon on the right, action on the left.
  view.SetBiDiMode(plat::bdRightToLeft);
  // Mirroring turns an icon at 2 to 18 into 400 - 18 = 382 to 400 - 2 = 398, and the text fills
  // what lies between action and icon.
  const auto areas = view.RowAreas(view.ItemRect(0));
  EXPECT_EQ(areas.Icon, (TRect{382, 0, 398, 16}));
  EXPECT_EQ(areas.Action, (TRect{0, 0, 90, 16}));
  EXPECT_EQ(areas.Text, (TRect{90, 0, 382, 16}));

  // A click never leaves a row selected; an action may remove its own alert.
  view.ClickItem(0);
  EXPECT_EQ(view.ItemIndex(), -1);
  view.SetBiDiMode(plat::bdLeftToRight);
  // The handler destroys the alert whose OnClick is running, so the view must not use that alert
  // once the call returns.
  view.Alerts(0)->OnClick = [&](TAlert* a) { view.Remove(a); };
  view.MouseDown(plat::mbLeft, plat::ssLeft, 350, 5);
  EXPECT_EQ(view.AlertCount(), 1);
}

// An action text wider than the usual action area (a translation: "Lancer la scrutation") widens the
// action area of every row, its click area with it, so that the text shows whole and the texts of
// the rows end where it begins; never past half the view. Before, the area was the last 90 pixels
// whatever it said: "Lancer la scrutat".
TEST_F(AlertsTest, AWiderActionTextWidensTheActionAreaOfEveryRow) {
  // Text widths are fixed at 7 per byte for this test, so the expected sizes do not depend on the
  // fonts of the machine.
  plat::TScopedTextWidthHook widths([](std::string_view aText, const plat::TFont&) { return 7 * static_cast<int>(aText.size()); });
  class LongAction final : public TAlert {
   public:
    LongAction(std::string aText, TAlertNotify aOnClick) : TAlert(alExtended, std::move(aOnClick)), fText(std::move(aText)) {}
    std::string GetActionText() const override { return fText; }
    std::string GetText(bool) const override { return "alert"; }
    std::string fText;
  };
  std::vector<std::string> calls;
  view.Add(std::make_unique<TSystemAlert>(texts.lang, nullptr, alNotAutostart));
  EXPECT_EQ(view.ActionWidth(), TAlertsView::kActionWidth) << "short texts: the usual area";
  view.Add(std::make_unique<LongAction>("Lancer la scrutation", [&](TAlert*) { calls.push_back("scan"); }));
  // The label has 20 characters: 20 * 7 = 140, plus the 8 the view adds, gives 148, more than the
  // usual 90.
  const int wide = 7 * 20 + 8;
  EXPECT_EQ(view.ActionWidth(), wide);
  for (int i = 0; i < view.AlertCount(); ++i) {
    TRecordingCanvas c;
    const TRect r = view.ItemRect(i);
    view.DrawItem(c, i, r, 0);
    const auto drawn = c.OfKind(TRecordingCanvas::okText);
    ASSERT_EQ(drawn.size(), 2u);
    // The widened area applies to the autostart row as well, although its own action text would
    // fit the usual one.
    EXPECT_EQ(drawn[0]->Rect.Right, r.Right - wide) << i;
    EXPECT_EQ(drawn[1]->Rect, (TRect{r.Right - wide, r.Top, r.Right, r.Bottom})) << i;
  }
  // The row is looked up by its action text, so the test does not depend on how the two alerts are
  // sorted.
  const int row = view.Alerts(0)->GetActionText() == "Lancer la scrutation" ? 0 : 1;
  const TRect r = view.ItemRect(row);
  // The click lands at 400 - 148 + 2 = 254, well left of the usual start at 310, so it is only
  // taken if the click area has grown along with the painted one.
  view.MouseDown(plat::mbLeft, plat::ssLeft, view.Width() - wide + 2, (r.Top + r.Bottom) / 2);
  EXPECT_EQ(calls, std::vector<std::string>{"scan"}) << "a click on the text's beginning";
  // Sixty characters would need 60 * 7 + 8 = 428, more than the whole view, so the width stops at
  // half of it, 200.
  view.Add(std::make_unique<LongAction>(std::string(60, 'x'), nullptr));
  EXPECT_EQ(view.ActionWidth(), view.Width() / 2);
}

// ---------------------------------------------------------------------------------------------
// The thermal pop-up

class ThermalPopupTest : public ::testing::Test {
 protected:
  systest::Model model{systest::TwoBatteries()};  // the language module with it
  plat::ScriptedFormHost host;
  // Declared after host, so it is destroyed before the host it refers to.
  plat::ScopedFormHost scoped{host};
};

TEST_F(ThermalPopupTest, StatesSetIconCaptionAndTextOrClose) {
  TFormThermalAlert form(nullptr);
  EXPECT_EQ(form.ClientWidth(), 435);
  EXPECT_EQ(form.ClientHeight(), 150);
  EXPECT_EQ(form.Name(), "FormThermalAlert");
  EXPECT_EQ(form.Image1->Picture().Image, plat::kSystemInformationIcon);  // from its creation
  // The label takes what the form's width leaves after 64 and 20: 435 - 84 = 351.
  EXPECT_EQ(form.lblText->Width(), 435 - 64 - 20);
  struct Case {
    TThermalState state;
    std::string icon, caption, textStart;
  };
  const Case cases[] = {
      {trWarn, plat::kSystemInformationIcon, "Thermal runaway conditions detected",
       "A thermal warning condition has been detected on one or more strings.\r\n\r\nPlease see"},
      {trCutoff, plat::kSystemWarningIcon, "A string was disconnected due to thermal runaway",
       "Quellmark has attempted to disconnect one or more of your strings from the charger.\r\n\r\nPlease see"},
  };
  for (const Case& c : cases) {
    form.SetState(c.state);
    EXPECT_EQ(form.fState, c.state);
    EXPECT_EQ(form.Image1->Picture().Image, c.icon);
    EXPECT_EQ(form.Caption(), c.caption);
    // Only the beginning of the text is compared, so the rest of the wording may change without
    // breaking the test.
    EXPECT_EQ(form.lblText->Caption().substr(0, c.textStart.size()), c.textStart);
  }
  // Shown modally, trDetected closes it (the operator has not answered).
  host.Play("TFormThermalAlert", [](plat::TForm& f) {
    auto& popup = static_cast<TFormThermalAlert&>(f);
    EXPECT_TRUE(popup.Visible());
    popup.SetState(trDetected);
  });
  // Closing through SetState counts as a cancel, so a caller can tell it from the operator
  // pressing OK.
  EXPECT_EQ(form.ShowModal(), plat::mrCancel);
  EXPECT_FALSE(form.Visible());
  // The OK button ends the modal run with OK.
  host.Play("TFormThermalAlert", [](plat::TForm& f) { static_cast<TFormThermalAlert&>(f).btnOK->Click(); });
  EXPECT_EQ(form.ShowModal(), plat::mrOk);
  auto shown = host.Take();
  // Both modal runs used the same form object, and each is recorded as a showing of its own.
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].ClassName, "TFormThermalAlert");
  EXPECT_TRUE(shown[0].Modal);
}

TEST_F(ThermalPopupTest, FollowsTheActiveLanguage) {
  // The language is chosen before the form exists, so the form starts out in it.
  TdmLang::Instance()->lxLangDispatcher->SetActiveLanguage(2);
  TFormThermalAlert form(nullptr);
  form.SetState(trWarn);
  EXPECT_EQ(form.Caption(), "Conditions d'emballement thermique détectées");
  TdmLang::Instance()->lxLangDispatcher->SetActiveLanguage(1);
  // The state is the same as before, yet the caption changes: SetState must fetch its texts at
  // every call and may not return early when the state is unchanged.
  form.SetState(trWarn);
  EXPECT_EQ(form.Caption(), "Thermal runaway conditions detected");
}

}  // namespace
