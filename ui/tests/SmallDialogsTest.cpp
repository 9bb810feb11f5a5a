// The small dialogs: the settings password (its ten-minute window on a manual clock, the warning,
// the auto-close, centring on the parent, the process-wide question), the blankable number field,
// the text dialog and the about box (language key, credits roll, freeing, help link).

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "core/base/dmLanguage.h"
#include "platform/Clock.h"
#include "platform/Dialogs.h"
#include "platform/Forms.h"
#include "platform/Timers.h"
#include "lib/localisation/lxLngLnk.h"
#include "platform/Debug.h"
#include "platform/Graphics.h"
#include "platform/IniFile.h"
#include "platform/Screen.h"
#include "testsupport/TestSupport.h"
#include "control/QMControl_type.h"
#include "ui/QMSpinEdit.h"
#include "ui/UrlOpener.h"
#include "ui/aboutquellmark.h"
#include "ui/frmQmDialog.h"
#include "ui/passwordcheck.h"

using namespace std::chrono_literals;

namespace {

// The clock, the operator's answers to boxes and the form host of every dialog test.
class DialogTest : public ::testing::Test {
 protected:
  // A constructor body runs after the members below are built, so the clock, the dialogs and the
  // form host are already in place when the language instance is created.
  DialogTest() { TdmLang::CreateInstance(); }
  // Declaration order matters here: timers and the scoped installers each take a reference to an
  // object declared above them, and members are destroyed in reverse, so the installer goes before
  // what it points to.
  plat::ManualClock clock{1'700'000'000'000'000};
  plat::ScopedClock scopedClock{clock};
  plat::ManualTimers timers{clock};
  plat::ScriptedDialogs dialogs;
  plat::ScriptedFormHost host;
  plat::ScopedFormHost scopedHost{host};
  // Being the last member, it is destroyed first and clears the global pointer while dialogs still
  // exists. It sets null rather than restoring an earlier value, so two of these must not be
  // nested.
  struct ScopedDialogs {
    explicit ScopedDialogs(plat::IDialogs& d) { plat::SetDialogs(&d); }
    ~ScopedDialogs() { plat::SetDialogs(nullptr); }
  } scopedDialogs{dialogs};
};

// ---------------------------------------------------------------------------------------------
// TFrm_pw_edit

class TFrm_pw_editTest : public DialogTest {
 protected:
  // What the operator does with the password form. None queues nothing and is meant for calls
  // where the form should not appear.
  enum class Act { None, TypeAndOk, TypeAndEnter, Cancel, CloseBox };
  // Must be called before the call that shows the form, because the host plays the queued action
  // during the showing. The lambda copies its arguments since it runs after Script has returned.
  void Script(Act aAct, std::string aTyped = {}) {
    if (aAct == Act::None) return;
    host.Play("TFrm_pw_edit", [aAct, aTyped](plat::TForm& f) {
      auto& d = static_cast<TFrm_pw_edit&>(f);
      EXPECT_EQ(d.Edt_pw_entry->Text(), "");  // cleared on every show
      switch (aAct) {
        case Act::TypeAndOk:
          d.Edt_pw_entry->SetText(aTyped);
          d.Btn_ok->Click();
          break;
        case Act::TypeAndEnter: {
          d.Edt_pw_entry->SetText(aTyped);
          // Carriage return, the Enter key. The handler gets it by reference and must set it to 0,
          // which marks the key as consumed.
          char32_t key = 13;
          d.Edt_pw_entry->OnKeyPress(d.Edt_pw_entry, key);
          EXPECT_EQ(key, 0u);
          break;
        }
        case Act::Cancel: d.Btn_cancel->Click(); break;
        case Act::CloseBox: d.Close(); break;
        case Act::None: break;
      }
    });
  }
};

// One form goes through the whole table, so each step starts from the state the one before left
// behind; reordering or removing a step changes what the later ones prove.
TEST_F(TFrm_pw_editTest, TenMinuteWindowRenewedByEveryUse) {
  TFrm_pw_edit form(nullptr);
  EXPECT_FALSE(form.fPasswordValidUntil.IsSet());
  const std::string warning = "Incorrect user password . . . \rThis facility disabled !";
  // later is added to the clock before the attempt. asked says whether the form must appear, valid
  // is the result of ValidatePassword, and an empty message means that no warning box may appear.
  struct Step {
    const char* what;
    std::chrono::seconds later;
    Act act;
    std::string typed;
    bool asked, valid;
    std::string message;
  };
  // Times count from the last successful use: the third step is 18 minutes after the entry but
  // only 9 after the second step, so nothing is asked. The next one, 10 minutes and 1 second
  // later, must ask. Letter case does not matter, while a missing last letter or a leading blank
  // is refused. Cancel and the close box give false without a warning.
  const Step steps[] = {
      {"correct entry", 0s, Act::TypeAndOk, "quibfen", true, true, ""},
      {"9 minutes later", 9min, Act::None, "", false, true, ""},
      {"9 minutes after that (renewed)", 9min, Act::None, "", false, true, ""},
      {"just over 10 minutes after the last use", 10min + 1s, Act::TypeAndOk, "QUIBFEN", true, true, ""},
      {"mixed case, by Enter", 10min + 1s, Act::TypeAndEnter, "QuibFEN", true, true, ""},
      {"wrong entry", 11min, Act::TypeAndOk, "quibfe", true, false, warning},
      {"wrong entry leaves the window closed: Cancel", 0s, Act::Cancel, "", true, false, ""},
      {"close box", 0s, Act::CloseBox, "", true, false, ""},
      {"a blank before it is wrong", 0s, Act::TypeAndOk, " quibfen", true, false, warning},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    clock.Advance(s.later);
    Script(s.act, s.typed);
    EXPECT_EQ(form.ValidatePassword(), s.valid);
    // Take also empties the record, so each step counts its own showings. This catches a form that
    // appears although the window is still open, which the result alone would not explain.
    EXPECT_EQ(host.Take().size(), s.asked ? 1u : 0u);
    const auto shown = dialogs.Take();
    if (s.message.empty()) {
      EXPECT_TRUE(shown.empty());
    } else {
      // ASSERT rather than EXPECT, because the lines below index the first box and would read past
      // the end of an empty list.
      ASSERT_EQ(shown.size(), 1u);
      EXPECT_EQ(shown[0].text, s.message);
      EXPECT_EQ(shown[0].type, plat::TMsgDlgType::mtWarning);
      EXPECT_EQ(shown[0].buttons, unsigned(plat::mbOK));
    }
  }
}

// The ten minutes run on the monotonic clock: the wall clock set back a day (or forward) after a
// correct entry neither keeps the window open past them nor closes it before.
TEST_F(TFrm_pw_editTest, TheWindowLastsTenMinutesWhateverTheWallClockDoes) {
  // Seconds by which the wall clock jumps: a day and an hour, back and forward.
  for (const int64_t step : {-86400, -3600, 3600, 86400}) {
    SCOPED_TRACE(step);
    TFrm_pw_edit form(nullptr);
    Script(Act::TypeAndOk, "quibfen");
    ASSERT_TRUE(form.ValidatePassword());
    host.Take();
    // Seconds to microseconds: a day is 86,400,000,000, which does not fit in 32 bits, hence the
    // int64_t loop variable.
    clock.SetUnixMicros(clock.UnixMicros() + step * 1'000'000);
    // Nine minutes after the entry the window must still be open. With the wall clock a day ahead,
    // a limit kept in wall time would already have passed.
    clock.Advance(9min);
    Script(Act::None, "");
    EXPECT_TRUE(form.ValidatePassword());  // renewed: ten minutes from now
    EXPECT_TRUE(host.Take().empty());
    clock.Advance(10min + 1s);
    // If the window were wrongly still open, the form would not be shown and this Cancel would
    // stay unplayed; the result and the count of showings below would both reveal it.
    Script(Act::Cancel, "");
    EXPECT_FALSE(form.ValidatePassword());
    EXPECT_EQ(host.Take().size(), 1u);
    dialogs.Take();
  }
}

// The window belongs to each form object and is not shared through the process.
TEST_F(TFrm_pw_editTest, AnotherInstanceStartsClosed) {
  TFrm_pw_edit first(nullptr);
  Script(Act::TypeAndOk, "quibfen");
  ASSERT_TRUE(first.ValidatePassword());
  host.Take();
  // The thermal settings dialog's own instance asks right after a correct entry on the first.
  TFrm_pw_edit own(nullptr);
  // Nothing is scripted for this showing; the host still records it and the answer is false.
  EXPECT_FALSE(own.ValidatePassword());
  EXPECT_EQ(host.Take().size(), 1u);
  // The refusal on the other instance leaves this window open, so no second question comes.
  EXPECT_TRUE(first.ValidatePassword());
  EXPECT_TRUE(host.Take().empty());
}

// Covers showing the form without ValidatePassword while the window is open: the show starts
// tmrClose, which ends the form with mrOk, so the caller gets the same answer as after a typed
// entry.
TEST_F(TFrm_pw_editTest, ShownDirectlyWhileValidClosesItselfAfter200ms) {
  TFrm_pw_edit form(nullptr);
  Script(Act::TypeAndOk, "quibfen");
  ASSERT_TRUE(form.ValidatePassword());
  // The timer must be idle until a show with an open window starts it.
  EXPECT_FALSE(form.tmrClose->Enabled());
  EXPECT_EQ(form.tmrClose->Interval(), 200u);
  // A caller that sets its own caption and shows the form itself.
  host.Play("TFrm_pw_edit", [this](plat::TForm& f) {
    auto& d = static_cast<TFrm_pw_edit&>(f);
    EXPECT_TRUE(d.valid_password());
    EXPECT_TRUE(d.tmrClose->Enabled());
    // 199 ms and then 1 ms pin the limit exactly: the form is still open just before 200 ms and
    // must close on the last one.
    timers.Advance(199ms);
    EXPECT_EQ(d.ModalResult(), plat::mrNone);
    timers.Advance(1ms);
  });
  clock.Advance(5min);
  form.SetCaption("Edit configuration");
  EXPECT_EQ(static_cast<plat::TForm&>(form).ShowModal(), plat::mrOk);
  EXPECT_TRUE(form.valid_password());
  // Closing has to stop the timer again, or it would go on ticking for a form that is no longer
  // shown.
  EXPECT_FALSE(form.tmrClose->Enabled());
  host.Take();
  // The use renewed the window past the first entry's ten minutes.
  clock.Advance(9min);
  // This is 14 minutes after the typed entry but 9 after the direct showing, so it passes only if
  // that showing renewed the window.
  EXPECT_TRUE(form.ValidatePassword());
  EXPECT_TRUE(host.Take().empty());
}

// The expected position is the parent's corner plus half the difference in size, rounded down.
// First case: left is 10 + floor((600 - 289) / 2) = 10 + 155 = 165 and top is 20 + (401 - 121) / 2
// = 160. Third case: (100 - 289) / 2 = -94.5 gives -95, where plain integer division would give
// -94.
TEST_F(TFrm_pw_editTest, FormActivateCentresOnTheParentRoundingDown) {
  TFrm_pw_edit form(nullptr);
  plat::TForm parent(nullptr);
  struct Case {
    plat::TRect parent;
    int width, height, left, top;
  };
  const Case cases[] = {
      {plat::TRect::Bounds(10, 20, 600, 401), 289, 121, 165, 160},
      {plat::TRect::Bounds(10, 20, 601, 400), 290, 121, 165, 159},
      // Smaller than the dialog: floor, not truncation towards zero.
      {plat::TRect::Bounds(0, 0, 100, 50), 289, 121, -95, -36},
      {plat::TRect::Bounds(7, 3, 289, 121), 289, 121, 7, 3},
  };
  for (const Case& c : cases) {
    parent.SetBounds(c.parent.Left, c.parent.Top, c.parent.Width(), c.parent.Height());
    // Back to 0, 0 before each case, so a position left by the previous one cannot pass for a
    // result.
    form.SetBounds(0, 0, c.width, c.height);
    form.SetParentForm(&parent);
    form.FormActivate(&form);
    EXPECT_EQ(form.Left(), c.left);
    EXPECT_EQ(form.Top(), c.top);
  }
  // Without a parent it stays where it is.
  form.SetParentForm(nullptr);
  // With no parent there is nothing to centre on, and the position set here must survive the
  // activation.
  form.SetBounds(3, 4, 289, 121);
  form.FormActivate(&form);
  EXPECT_EQ(form.Left(), 3);
  EXPECT_EQ(form.Top(), 4);
}

TEST_F(TFrm_pw_editTest, RequestPasswordOnTheProcessWideDialog) {
  // An empty sink swallows whatever the next call logs; the following null puts the default back.
  plat::SetFormLogSink([](std::string_view) {});
  EXPECT_FALSE(RequestPassword("", nullptr));  // none created yet
  plat::SetFormLogSink(nullptr);

  TFrm_pw_edit dialog(nullptr);
  // The global only points to this local object and does not own it, so it is set back to null at
  // the end of the test, before the object goes.
  Frm_pw_edit = &dialog;
  {
    // The owner lives in an inner block so that it is gone when the parent is checked below: the
    // dialog, which lives longer, must not keep a pointer to it.
    plat::TForm owner(nullptr);
    owner.SetBounds(100, 100, 400, 300);
    host.Play("TFrm_pw_edit", [&owner](plat::TForm& f) {
      auto& d = static_cast<TFrm_pw_edit&>(f);
      // The parent has to be set before the form is shown, since centring on activation depends on
      // it.
      EXPECT_EQ(d.ParentForm(), &owner);
      d.Edt_pw_entry->SetText("nope");
      d.Btn_ok->Click();
    });
    EXPECT_FALSE(RequestPassword("", &owner));
    // The wrong entry opened no window, so this second request asks again and needs its own
    // script.
    Script(Act::TypeAndOk, "quibfen");
    EXPECT_TRUE(RequestPassword("Reset all alarm limits", nullptr));
  }
  EXPECT_EQ(dialog.ParentForm(), nullptr);
  const auto shown = host.Take();
  ASSERT_EQ(shown.size(), 2u);
  // An empty caption selects the default text; a given one is shown as it stands.
  EXPECT_EQ(shown[0].Caption, "Password required");
  EXPECT_EQ(shown[1].Caption, "Reset all alarm limits");
  // The single warning comes from the wrong entry of the first request.
  EXPECT_EQ(dialogs.Take().size(), 1u);
  // In French the default caption follows.
  TdmLang::Instance()->lxLangDispatcher->SetActiveLanguage(2);
  // The correct entry above opened the window; eleven minutes close it, otherwise the form would
  // not appear and there would be no caption to check.
  clock.Advance(11min);
  EXPECT_FALSE(RequestPassword("", nullptr));
  TdmLang::Instance()->lxLangDispatcher->SetActiveLanguage(1);
  // The record holds the caption as it was during the showing, so it is still French after the
  // language has been switched back.
  EXPECT_EQ(host.Take().at(0).Caption, "Mot de passe requis");
  Frm_pw_edit = nullptr;
}

// ---------------------------------------------------------------------------------------------
// TQMSpinEdit

// Whether a control was asked to take the focus.
class FocusWatch final : public plat::IControlObserver {
 public:
  explicit FocusWatch(plat::TControlBase& c) : control_(&c) { c.AddObserver(this); }
  // Unregisters only while the control exists; ControlDestroying clears the pointer if the control
  // goes first.
  ~FocusWatch() override {
    if (control_) control_->RemoveObserver(this);
  }
  // what is a set of flags, so the focus bit is masked out; other changes, such as a new text, are
  // not counted.
  void ControlChanged(plat::TControlBase&, unsigned what) override { asked += (what & plat::chFocus) ? 1 : 0; }
  void ControlDestroying(plat::TControlBase&) override { control_ = nullptr; }
  int asked = 0;

 private:
  plat::TControlBase* control_;
};

// Inputs first, then the expected outcome. min and max both 0 mean no range at all. value is what
// the field reads as, which can differ from the text shown: letters stay on screen but read as
// min.
struct SpinCase {
  const char* what;
  bool clearOnZero;
  double min, max;
  int precision;
  // Continue leaves the handler's flag true; Stop sets it to false, which keeps the operator in
  // the field.
  enum { NoHandler, Continue, Stop } handler;
  const char* typed;
  enum { Leave, Up } act;
  const char* shown;
  double value;
  bool cleared;
  std::vector<std::pair<double, double>> calls;  // (Value, Limit) given to OnInvalidEntry
  bool focusBack;
};

// The cases of the number field, shared by the headless class and the view.
const std::vector<SpinCase>& SpinCases() {
  static const std::vector<SpinCase> cases = {
      {"0 with ClearOnZero is blanked", true, 0, 100, 2, SpinCase::Continue, "0", SpinCase::Leave, "", 0, true, {}, false},
      // An entry outside the range stays as typed, for the form's check to refuse with the range:
      // it used to be moved to the nearest limit, and a thermal voltage of -5 was saved as 0.001 V.
      {"150 asks with 150 and 100 and stays", true, 0, 100, 2, SpinCase::Continue, "150", SpinCase::Leave, "150", 150,
       false, {{150, 100}}, false},
      {"without a handler 150 stays", true, 0, 100, 2, SpinCase::NoHandler, "150", SpinCase::Leave, "150", 150, false,
       {}, false},
      {"without a handler -5 stays, not the lowest limit", true, 0, 60, 3, SpinCase::NoHandler, "-5", SpinCase::Leave,
       "-5", -5, false, {}, false},
      {"Continue = false keeps 150 and the focus", true, 0, 100, 2, SpinCase::Stop, "150", SpinCase::Leave, "150", 150,
       false, {{150, 100}}, true},
      {"blank without ClearOnZero reads MinValue", false, 2, 10, 1, SpinCase::Continue, "  ", SpinCase::Leave, "  ", 2,
       true, {}, false},
      {"letters read MinValue", false, 2, 10, 1, SpinCase::Continue, "abc", SpinCase::Leave, "abc", 2, false, {},
       false},
      {"no range accepts anything", false, 0, 0, 3, SpinCase::Continue, "-12345.5", SpinCase::Leave, "-12345.5",
       -12345.5, false, {}, false},
      {"Up on a blank ClearOnZero field gives 1", true, 0, 100, 2, SpinCase::Continue, "", SpinCase::Up, "1.00", 1,
       false, {}, false},
      {"a negative entry with 0..9999 asks with it and 0", false, 0, 9999, 0, SpinCase::Continue, "-5",
       SpinCase::Leave, "-5", -5, false, {{-5, 0}}, false},
      // Texts the fixed number format does not read: the lower limit.
      {"nan reads MinValue", false, 1, 5, 1, SpinCase::Continue, "nan", SpinCase::Leave, "nan", 1, false, {}, false},
      {"1e400 reads MinValue", false, 1, 5, 1, SpinCase::Continue, "1e400", SpinCase::Leave, "1e400", 1, false, {},
       false},
      {"a decimal comma reads MinValue", false, 1, 50, 1, SpinCase::Continue, "12,5", SpinCase::Leave, "12,5", 1,
       false, {}, false},
      {"Up stays in the range", false, 0, 10, 1, SpinCase::Continue, "9.5", SpinCase::Up, "10.0", 10, false, {},
       false},
  };
  return cases;
}

// The handler writes to calls through a reference, so the vector must exist as long as the control
// can still report an entry.
void ApplyCase(TQMSpinEdit& e, const SpinCase& c, std::vector<std::pair<double, double>>& calls) {
  e.SetClearOnZero(c.clearOnZero);
  e.SetMinValue(c.min);
  e.SetMaxValue(c.max);
  e.SetPrecision(c.precision);
  e.OnInvalidEntry = nullptr;
  if (c.handler != SpinCase::NoHandler) {
    const bool go = c.handler == SpinCase::Continue;
    e.OnInvalidEntry = [&calls, &e, go](plat::TObject* sender, double value, double limit, bool& cont) {
      EXPECT_EQ(sender, &e);
      // The flag arrives as true, so a handler that does not touch it lets the operator leave the
      // field.
      EXPECT_TRUE(cont);
      // The limit passed is the one that was crossed: 100 for an entry of 150 with 0..100, and 0
      // for -5 with 0..9999.
      calls.emplace_back(value, limit);
      cont = go;
    };
  }
}

TEST(TQMSpinEdit, EdgeCases) {
  for (const SpinCase& c : SpinCases()) {
    SCOPED_TRACE(c.what);
    TQMSpinEdit e(nullptr);
    std::vector<std::pair<double, double>> calls;
    ApplyCase(e, c, calls);
    // Setting the text does not yet judge it; the range check comes with leaving the field.
    e.SetText(c.typed);
    // Created after the set-up, so only a focus request made by leaving or by the arrow counts.
    FocusWatch focus(e);
    if (c.act == SpinCase::Leave)
      e.DoExit();
    else
      e.UpClick();
    EXPECT_EQ(e.Text(), c.shown);
    EXPECT_DOUBLE_EQ(e.Value(), c.value);
    EXPECT_DOUBLE_EQ(e.GetValue(), c.value);
    EXPECT_EQ(e.Cleared(), c.cleared);
    EXPECT_EQ(calls, c.calls);
    // Only whether the focus was requested matters, not how many times.
    EXPECT_EQ(focus.asked > 0, c.focusBack);
  }
}

// A value written by the program is limited to the range, unlike a typed entry, which stays as it
// is.
TEST(TQMSpinEdit, WritingValues) {
  TQMSpinEdit e(nullptr);
  EXPECT_EQ(e.Text(), "0");
  EXPECT_EQ(e.Increment, 1);
  e.SetMinValue(1);
  e.SetMaxValue(5);
  e.SetPrecision(3);
  struct Case {
    double written;
    bool clearOnZero;
    const char* shown;
  };
  // The blank is decided on the value as written: 0 with ClearOnZero gives an empty field although
  // the lower limit is 1, while 0.5 is raised to 1. Values that are not finite take the lower
  // limit, so even positive infinity shows 1.000 and not 5.000.
  const Case cases[] = {
      {2.5, false, "2.500"},
      {7, false, "5.000"},      // limited
      {0, true, ""},            // blank
      {0.5, true, "1.000"},     // limited, not blank
      {std::nan(""), false, "1.000"},
      {std::nan(""), true, "1.000"},
      {HUGE_VAL, false, "1.000"},
  };
  for (const Case& c : cases) {
    e.SetClearOnZero(c.clearOnZero);
    e.SetValue(c.written);
    EXPECT_EQ(e.Text(), c.shown) << c.written;
  }
  // A non-finite value with ClearOnZero and a lower limit of 0 is a blank field, never "nan".
  e.SetMinValue(0);
  e.SetClearOnZero(true);
  // The lower limit of 0 replaces the value, and ClearOnZero then blanks that 0.
  e.SetValue(-std::nan(""));
  EXPECT_EQ(e.Text(), "");
  EXPECT_TRUE(e.Cleared());
  // Seven significant digits at most.
  e.SetMinValue(0);
  // Both limits at 0 switch the range off; otherwise the large value below would be cut down.
  e.SetMaxValue(0);
  e.SetPrecision(4);
  // Rounded to seven significant digits this is 1234.568, then filled up to the four decimals of
  // the precision: 1234.5680.
  e.SetValue(1234.56789);
  EXPECT_EQ(e.Text(), "1234.5680");
  e.SetPrecision(0);
  e.SetValue(3);
  e.DownClick();
  EXPECT_EQ(e.Text(), "2");
}

TEST(TQMSpinEdit, ReadOnlyArrowsOnlyBeep) {
  std::vector<std::string> debug;
  // The beep is observed as a line on the debug output. The sink refers to the local vector, so it
  // is removed again before the test ends.
  plat::SetDebugOutputSink([&debug](std::string_view line) { debug.emplace_back(line); });
  TQMSpinEdit e(nullptr);
  e.SetText("3");
  e.ReadOnly = true;
  e.UpClick();
  e.DownClick();
  plat::SetDebugOutputSink({});
  EXPECT_EQ(e.Text(), "3");
  ASSERT_EQ(debug.size(), 2u);
  // rfind with position 0 is a starts-with test; the argument of the beep is left open.
  EXPECT_EQ(debug[0].rfind("MessageBeep(", 0), 0u);
}

// ---------------------------------------------------------------------------------------------
// TFrmQmDialog

TEST_F(DialogTest, TFrmQmDialogTitleTextAndOK) {
  TFrmQmDialog dialog(nullptr, "Cells disabled", "CU 3 stopped answering");
  EXPECT_EQ(dialog.Caption(), "Cells disabled");
  EXPECT_EQ(dialog.Text(), "CU 3 stopped answering");
  // The label reaches to 20 pixels from the right edge, whatever its left position, and wraps
  // longer texts inside that width.
  EXPECT_EQ(dialog.lblText->Width(), dialog.Width() - dialog.lblText->Left() - 20);
  EXPECT_TRUE(dialog.lblText->WordWrap);
  EXPECT_EQ(dialog.Image1->Picture().Image, plat::kSystemInformationIcon);
  dialog.SetText("CU 4 stopped answering");
  EXPECT_EQ(dialog.lblText->Caption(), "CU 4 stopped answering");
  std::vector<plat::TObject*> senders;
  dialog.OnOK = [&senders](plat::TObject* s) { senders.push_back(s); };
  // Queued before ShowModal, because the modal call itself plays the click and returns only
  // afterwards.
  host.Play("TFrmQmDialog", [](plat::TForm& f) { static_cast<TFrmQmDialog&>(f).btnOK->Click(); });
  EXPECT_EQ(dialog.ShowModal(), plat::mrOk);
  ASSERT_EQ(senders.size(), 1u);
  // The handler receives the button as sender, not the dialog.
  EXPECT_EQ(senders[0], dialog.btnOK);
  // Another language keeps the owner's title.
  TdmLang::Instance()->lxLangDispatcher->SetActiveLanguage(3);
  EXPECT_EQ(dialog.Caption(), "Cells disabled");
  // The button follows the language while the title, which the caller supplied, does not.
  EXPECT_EQ(dialog.btnOK->Caption(), "确定");
  TdmLang::Instance()->lxLangDispatcher->SetActiveLanguage(1);
  // Without a handler OK only closes.
  dialog.OnOK = nullptr;
  host.Play("TFrmQmDialog", [](plat::TForm& f) { static_cast<TFrmQmDialog&>(f).btnOK->Click(); });
  EXPECT_EQ(dialog.ShowModal(), plat::mrOk);
}

// ---------------------------------------------------------------------------------------------
// TAboutBox

class TAboutBoxTest : public DialogTest {
 protected:
  // Tests here change the active language of the shared instance. Restoring it in the destructor
  // also covers a test that stops early at a failed ASSERT.
  ~TAboutBoxTest() override { TdmLang::Instance()->lxLangDispatcher->SetActiveLanguage(1); }
  static void Key(TAboutBox& box, char32_t key) { box.KeyPress(key); }
};

TEST_F(TAboutBoxTest, CapitalLCyclesTheLanguageAndRebuildsTheVersion) {
  TAboutBox box(nullptr);
  EXPECT_EQ(box.ClientWidth(), 304);
  EXPECT_EQ(box.ClientHeight(), 229);
  EXPECT_EQ(box.FormStyle, plat::fsStayOnTop);
  EXPECT_EQ(box.Position, plat::poScreenCenter);
  EXPECT_TRUE(box.KeyPreview);
  const std::string version = TQMControl::GetVersionString();
  EXPECT_EQ(box.lbl_version->Caption(), "Version : " + version);
  auto* dispatcher = TdmLang::Instance()->lxLangDispatcher;
  ASSERT_EQ(dispatcher->NumOfLanguages(), 5);

  // The key is case sensitive: a small l changes nothing and shows no box.
  Key(box, U'l');
  EXPECT_EQ(dispatcher->ActiveLanguage(), 1);
  EXPECT_TRUE(dialogs.Take().empty());

  dispatcher->SetActiveLanguage(2);
  // Each L moves to the next number, here from 2 to 3. The switch comes before the message, so the
  // warning below already appears in the new language.
  Key(box, U'L');
  EXPECT_EQ(dispatcher->ActiveLanguage(), 3);
  EXPECT_EQ(box.lbl_version->Caption(), "版本：" + version);
  EXPECT_EQ(box.OKButton->Caption(), "确定");
  auto shown = dialogs.Take();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].text, "语言已更改。\r\n必须重新启动 Quellmark 才能正确显示。");
  EXPECT_EQ(shown[0].type, plat::TMsgDlgType::mtWarning);
  EXPECT_EQ(shown[0].buttons, unsigned(plat::mbOK));

  // From the last of the five languages the key wraps round to 1.
  dispatcher->SetActiveLanguage(5);
  Key(box, U'L');
  EXPECT_EQ(dispatcher->ActiveLanguage(), 1);
  shown = dialogs.Take();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].text, "The language has been changed.\r\nYou must restart Quellmark to display correctly.");
  EXPECT_EQ(box.lbl_version->Caption(), "Version : " + version);
}

// The warning says that a restart shows the new language everywhere: the restart finds it in the
// settings file, and the box says so in the language chosen.
TEST_F(TAboutBoxTest, TheLanguageOfTheKeyIsKeptInTheSettings) {
  // Must come before the box and the key press, so that the settings are written under this
  // temporary home.
  qmtest::ScopedHome home;
  qmtest::WriteFile(home.path() / "quellmark.ini", "[Program settings]\r\nAuto start=1\r\n");
  TAboutBox box(nullptr);
  TdmLang::Instance()->lxLangDispatcher->SetActiveLanguage(1);
  Key(box, U'L');
  plat::TIniFile settings(home.path() / "quellmark.ini");
  // The default of 0 differs from the expected value, so a missing entry fails the check instead
  // of passing unnoticed.
  EXPECT_EQ(settings.ReadInteger("Program settings", "Language", 0), 2);
  // Writing the language must leave the other entries of the section as they were.
  EXPECT_TRUE(settings.ReadBool("Program settings", "Auto start", false));
  auto shown = dialogs.Take();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].text, "La langue a été changée.\r\nVous devez redémarrer Quellmark pour un affichage correct.");
  // The box's own title and button come from the interface in the new language.
  EXPECT_EQ(plat::LoadResString("Warning"), "Avertissement");
  Key(box, U'L');
  EXPECT_EQ(settings.ReadInteger("Program settings", "Language", 0), 3);
  EXPECT_EQ(plat::LoadResString("Warning"), "警告");
  EXPECT_EQ(plat::LoadResString("OK"), "确定");
}

TEST_F(TAboutBoxTest, CreditsRollOneFramePerTickWithoutInput) {
  // A fixed text height of 13 makes the positions below independent of the fonts on the machine.
  SetAboutTextHeight([](std::string_view, const plat::TFont&) { return 13; });
  TAboutBox box(nullptr);
  // Only the right button with Shift.
  const std::pair<plat::TMouseButton, plat::TShiftState> refused[] = {
      {plat::mbLeft, plat::ssShift}, {plat::mbRight, 0}, {plat::mbLeft, 0}};
  for (const auto& [button, shift] : refused) {
    box.Panel1->MouseDown(button, shift, 5, 5);
    EXPECT_FALSE(box.Rolling());
    EXPECT_TRUE(box.Panel1->Visible());
  }
  // The pressed button's own flag comes along with Shift and must not prevent the start.
  box.Panel1->MouseDown(plat::mbRight, plat::ssShift | plat::ssRight, 5, 5);
  ASSERT_TRUE(box.Rolling());
  EXPECT_FALSE(box.Panel1->Visible());
  EXPECT_TRUE(box.PaintBox_credits->Visible());
  EXPECT_FALSE(box.Enabled());
  // With a height of 13 this is 10 * 13 + 100 = 230.
  EXPECT_EQ(box.LastCreditStep(), 230);  // 10 h + 100
  // Paints the current frame on a recording canvas and returns copies of its text operations,
  // because the canvas is gone when the lambda returns.
  const auto frame = [&box] {
    plat::TRecordingCanvas canvas;
    box.PaintBox_credits->Paint(canvas);
    std::vector<plat::TRecordingCanvas::TOp> texts;
    for (const auto* op : canvas.OfKind(plat::TRecordingCanvas::okText)) texts.push_back(*op);
    return texts;
  };
  auto texts = frame();
  ASSERT_EQ(texts.size(), 16u);
  EXPECT_EQ(texts[0].Text, "Quellmark");
  EXPECT_EQ(texts[0].Rect.Left, 60);
  EXPECT_EQ(texts[0].Rect.Top, 100);
  // The top of row i at step s is 13 * i - s + 100. At step 0 the first row is at 100 and the
  // sixteenth at 295.
  EXPECT_EQ(texts[15].Rect.Top, 13 * 15 + 100);
  EXPECT_EQ(texts[1].Text, std::string(50, ' '));
  // A key meanwhile does nothing.
  Key(box, U'L');
  EXPECT_EQ(TdmLang::Instance()->lxLangDispatcher->ActiveLanguage(), 1);
  EXPECT_TRUE(dialogs.Take().empty());

  // One step every 30 ms, and Advance returns the number of ticks: 100 ticks bring the first row
  // from 100 to 0 and the fifth to 52.
  EXPECT_EQ(timers.Advance(30ms * 100), 100u);
  texts = frame();
  EXPECT_EQ(box.CreditStep(), 100);
  EXPECT_EQ(texts[0].Rect.Top, 0);
  EXPECT_EQ(texts[4].Rect.Top, 13 * 4 - 100 + 100);
  // 130 more ticks reach step 230, the last one. That frame is still drawn, with the sixteenth row
  // at 65, and the roll is not over yet.
  timers.Advance(30ms * 130);
  EXPECT_EQ(box.CreditStep(), 230);
  EXPECT_EQ(frame()[15].Rect.Top, 13 * 15 - 230 + 100);
  EXPECT_TRUE(box.Rolling());
  // The tick after the last frame brings the panel back.
  timers.Advance(30ms);
  EXPECT_FALSE(box.Rolling());
  EXPECT_TRUE(box.Panel1->Visible());
  EXPECT_FALSE(box.PaintBox_credits->Visible());
  EXPECT_TRUE(box.Enabled());
  EXPECT_FALSE(box.tmrCredits->Enabled());
  // The height function is set for the whole process, so null takes the fixed one out before other
  // tests run.
  SetAboutTextHeight(nullptr);
}

// The box frees itself after OK, so there is no delete here; the caller learns of it through
// OnFreed and must drop its pointer there, or the next About would use a dead object.
TEST_F(TAboutBoxTest, OKFreesTheBoxAndTheNextAboutMakesANewOne) {
  TAboutBox* about = nullptr;
  int made = 0;
  const auto openAbout = [&] {
    if (!about) {
      about = new TAboutBox(nullptr);
      about->OnFreed = [&about] { about = nullptr; };
      ++made;
    }
    about->Show();
  };
  openAbout();
  ASSERT_NE(about, nullptr);
  openAbout();  // already open: the same box
  EXPECT_EQ(made, 1);
  about->OKButton->Click();
  // The click only releases the box. It is destroyed here, after the button's handler has
  // returned, and only then is the pointer cleared.
  host.FreeReleased();
  EXPECT_EQ(about, nullptr);
  openAbout();
  EXPECT_EQ(made, 2);
  about->OKButton->Click();
  host.FreeReleased();
  EXPECT_EQ(about, nullptr);
}

TEST_F(TAboutBoxTest, HelpLinkOpensOurExampleAddress) {
  std::vector<std::string> opened;
  // The recorder takes the place of the real opener, so no browser starts; true reports the
  // address as opened.
  const TUrlOpener previous = SetUrlOpener([&opened](const std::string& url) {
    opened.push_back(url);
    return true;
  });
  TAboutBox box(nullptr);
  EXPECT_EQ(box.Label1->Cursor(), plat::crHandPoint);
  box.Label1->Click();
  // Restored before the checks, since the recorder refers to a local vector and the ASSERT below
  // may leave the test early.
  SetUrlOpener(previous);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_NE(opened[0].find(".example/"), std::string::npos);
  EXPECT_EQ(opened[0].rfind("https://", 0), 0u);
}

}  // namespace
