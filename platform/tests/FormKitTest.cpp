// The form kit without a display: controls as named components of their form, bounds and anchors,
// forms shown through a scripted host or refused without one, the window registry, menus with
// their pop-up event, timers on a manual clock, tab layout, printers that record their jobs, number
// fields, radio groups, buttons that stay down and printed rich edits.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/Buttons.h"
#include "platform/Clock.h"
#include "platform/ComCtrls.h"
#include "platform/ExtCtrls.h"
#include "platform/Forms.h"
#include "platform/ImgList.h"
#include "platform/Menus.h"
#include "platform/Printers.h"
#include "platform/Spin.h"
#include "platform/StdCtrls.h"
#include "platform/Timers.h"
#include "platform/WindowRegistry.h"

using namespace plat;

namespace {

// The lines the form kit reports.
class ReportedLines {
 public:
  ReportedLines() {
    lines().clear();
    SetFormLogSink([](std::string_view l) { lines().emplace_back(l); });
  }
  ~ReportedLines() { SetFormLogSink(nullptr); }
  static std::vector<std::string>& lines() {
    static std::vector<std::string> l;
    return l;
  }
};

// A small form: a group box with an edit, an OK and a Cancel button.
class TTestForm : public TForm {
 public:
  explicit TTestForm(TComponent* AOwner) : TForm(AOwner) {
    SetName("TestForm");
    SetBounds(0, 0, 300, 200);
    box = new TGroupBox(this);
    box->SetName("box");
    box->SetParent(this);
    box->SetBounds(10, 10, 280, 100);
    box->SetAnchors(akAllSides);
    edit = new TEdit(this);
    edit->SetName("edit");
    edit->SetParent(box);
    edit->SetBounds(10, 20, 100, 21);
    edit->SetAnchors(akLeft | akTop | akRight);
    ok = new TButton(this);
    ok->SetName("ok");
    ok->SetParent(this);
    ok->ModalResult = mrOk;
    ok->SetBounds(120, 160, 75, 25);
    ok->SetAnchors(akRight | akBottom);
    cancel = new TButton(this);
    cancel->SetName("cancel");
    cancel->SetParent(this);
    cancel->ModalResult = mrCancel;
  }
  TGroupBox* box;
  TEdit* edit;
  TButton* ok;
  TButton* cancel;
};

TEST(FormKit, ControlsAreNamedComponentsOfTheirFormAndFollowAnchors) {
  auto* form = new TTestForm(nullptr);
  EXPECT_EQ(form->ComponentCount(), 4);
  EXPECT_EQ(form->FindComponent("EDIT"), form->edit);
  EXPECT_EQ(form->edit->Owner(), form);
  EXPECT_EQ(form->edit->Parent(), form->box);
  EXPECT_EQ(GetParentForm(form->edit), form);
  EXPECT_EQ(FormClassName(*form), "TTestForm");  // not registered: its C++ name
  EXPECT_EQ(form->edit->ClassName(), "TEdit");

  form->SetBounds(0, 0, 400, 260);  // 100 wider, 60 higher
  EXPECT_EQ(form->box->BoundsRect(), (TRect{10, 10, 390, 170}));    // stretched both ways
  EXPECT_EQ(form->edit->BoundsRect(), (TRect{10, 20, 210, 41}));    // stretched with the box
  EXPECT_EQ(form->ok->BoundsRect(), (TRect{220, 220, 295, 245}));   // moved with the corner
  EXPECT_EQ(form->cancel->BoundsRect(), (TRect{0, 0, 0, 0}));       // top-left stays

  // A view that watches a control is told when it goes, and a control freed by program leaves
  // its form and its parent.
  struct Watch final : IControlObserver {
    int destroyed = 0;
    void ControlChanged(TControlBase&, unsigned) override {}
    void ControlDestroying(TControlBase&) override { ++destroyed; }
  } watch;
  form->edit->AddObserver(&watch);
  delete form->edit;
  EXPECT_EQ(watch.destroyed, 1);
  EXPECT_EQ(form->ComponentCount(), 3);
  EXPECT_EQ(form->box->ControlCount(), 0);
  delete form;  // frees the rest
}

TEST(FormKit, FormsWithoutAViewAreRefusedWithALogLine) {
  ReportedLines lines;
  TTestForm form(nullptr);
  EXPECT_EQ(form.ShowModal(), mrCancel);
  form.Show();
  EXPECT_FALSE(form.Visible());
  EXPECT_EQ(ReportedLines::lines(), (std::vector<std::string>{"Window not available: TTestForm", "Window not available: TTestForm"}));
}

TEST(FormKit, ScriptedHostPlaysTheOperator) {
  ScriptedFormHost host;
  ScopedFormHost scoped(host);
  TTestForm form(nullptr);
  std::vector<std::string> events;
  form.OnShow = [&](TObject*) { events.push_back("show"); };
  form.OnHide = [&](TObject*) { events.push_back("hide"); };
  form.OnClose = [&](TObject*, TCloseAction& a) {
    events.push_back("close");
    if (form.edit->Text() == "keep") a = caNone;
  };

  host.Play("TTestForm", [](TForm& f) {
    auto& t = static_cast<TTestForm&>(f);
    t.edit->SetText("typed");
    t.ok->Click();
  });
  EXPECT_EQ(form.ShowModal(), mrOk);
  EXPECT_EQ(form.edit->Text(), "typed");
  EXPECT_EQ(events, (std::vector<std::string>{"show", "close", "hide"}));
  EXPECT_FALSE(form.Visible());

  // Close on a modal form is a cancel; the close action can keep the form open.
  events.clear();
  host.Play("", [](TForm& f) { f.Close(); });
  EXPECT_EQ(form.ShowModal(), mrCancel);
  host.Play("", [](TForm& f) {
    static_cast<TTestForm&>(f).edit->SetText("keep");
    EXPECT_FALSE(f.CloseModal());  // caNone: the run goes on
    EXPECT_EQ(f.ModalResult(), mrNone);
  }, mrAbort);
  EXPECT_EQ(form.ShowModal(), mrAbort);
  // No script left: the operator cancels.
  EXPECT_EQ(form.ShowModal(), mrCancel);

  // Modeless: shown, then hidden by Close; a visible form cannot be shown modally.
  form.edit->SetText("");
  form.Show();
  EXPECT_EQ(host.Showing(), (std::vector<TForm*>{&form}));
  EXPECT_THROW(form.ShowModal(), EInvalidOperation);
  bool canClose = false;
  form.OnCloseQuery = [&](TObject*, bool& c) { c = canClose; };
  form.Close();
  EXPECT_TRUE(form.Visible());
  canClose = true;
  form.Close();
  EXPECT_FALSE(form.Visible());
  EXPECT_TRUE(host.Showing().empty());
  auto shown = host.Take();
  ASSERT_EQ(shown.size(), 5u);
  EXPECT_TRUE(shown[0].Modal);
  EXPECT_EQ(shown[0].Result, mrOk);
  EXPECT_FALSE(shown[4].Modal);
}

TEST(FormKit, ReleasedFormIsFreedAfterTheEvent) {
  ScriptedFormHost host;
  ScopedFormHost scoped(host);
  auto* form = new TTestForm(nullptr);
  bool destroyed = false;
  form->OnDestroy = [&](TObject*) { destroyed = true; };
  form->OnClose = [](TObject*, TCloseAction& a) { a = caFree; };
  form->Show();
  form->Close();
  EXPECT_FALSE(destroyed);  // still inside the event
  host.FreeReleased();
  EXPECT_TRUE(destroyed);
}

// A form whose OnDestroy handler reads the derived form, as the windows' handlers do: the derived
// parts must still stand when it runs, however the form is freed.
class TFormWithParts : public TForm {
 public:
  using TForm::TForm;
  std::string title = std::string(64, 't');  // on the heap: its text goes with the derived part
};

TEST(FormKit, OnDestroyRunsOnceWhileTheDerivedFormStands) {
  using Owner = std::unique_ptr<TComponent>;
  const struct {
    const char* name;
    std::function<void(TFormWithParts*, Owner&, ScriptedFormHost&)> free;
  } roads[] = {
      {"delete as a form", [](TFormWithParts* f, Owner&, ScriptedFormHost&) { delete static_cast<TForm*>(f); }},
      {"delete as a component",
       [](TFormWithParts* f, Owner&, ScriptedFormHost&) { delete static_cast<TComponent*>(f); }},
      {"smart pointer", [](TFormWithParts* f, Owner&, ScriptedFormHost&) { std::unique_ptr<TFormWithParts>{f}; }},
      {"freed by its owner", [](TFormWithParts*, Owner& owner, ScriptedFormHost&) { owner.reset(); }},
      {"released, then freed by the host",
       [](TFormWithParts* f, Owner&, ScriptedFormHost& host) {
         f->Release();
         host.FreeReleased();
       }},
  };
  for (const auto& r : roads) {
    SCOPED_TRACE(r.name);
    ScriptedFormHost host;
    ScopedFormHost scoped(host);
    auto owner = std::make_unique<TComponent>();
    auto* form = new TFormWithParts(owner.get());
    std::vector<std::string> seen;
    form->OnDestroy = [&seen, form](TObject*) { seen.push_back(form->title); };
    r.free(form, owner, host);
    EXPECT_EQ(seen, std::vector<std::string>{std::string(64, 't')});
  }
}

TEST(FormKit, WindowRegistryMakesFormsByClassName) {
  ReportedLines lines;
  TComponent owner;
  WindowRegistry().Register("TTestForm", [](TComponent* o) { return new TTestForm(o); });
  TForm* f = WindowRegistry().Create("ttestform", &owner);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->Owner(), &owner);
  EXPECT_EQ(WindowRegistry().Create("TFrmRemoteConnect", &owner), nullptr);
  WindowRegistry().Unregister("TTestForm");
  EXPECT_FALSE(WindowRegistry().Has("TTestForm"));
  EXPECT_EQ(ReportedLines::lines(), (std::vector<std::string>{"Window not available: TFrmRemoteConnect"}));
}

TEST(FormKit, MenusRunOnPopupBeforeTheyAreShown) {
  TComponent form;
  auto* menu = new TPopupMenu(&form);
  auto* item = new TMenuItem(&form);
  item->Caption = "&Ping continuous";
  auto* sub = new TMenuItem(nullptr);  // no owner: freed by its parent item
  sub->Caption = "Sub";
  item->Add(sub);
  menu->Items()->Add(item);
  std::vector<std::string> order;
  menu->OnPopup = [&](TObject*) {
    order.push_back("popup");
    item->Enabled = false;
  };
  SetPopupPresenter([&](TPopupMenu& m, TPoint p) {
    order.push_back("shown " + std::to_string(p.X) + "," + std::to_string(p.Y) +
                    (m.Items()->Items(0)->Enabled ? " enabled" : " disabled"));
  });
  TPanel panel(&form);
  panel.SetPopupMenu(menu);
  menu->PopupComponent = &panel;
  menu->Popup(30, 40);
  SetPopupPresenter(nullptr);
  EXPECT_EQ(order, (std::vector<std::string>{"popup", "shown 30,40 disabled"}));
  EXPECT_EQ(menu->Items()->Find("Ping continuous"), item);
  item->AutoCheck = true;
  int clicks = 0;
  item->OnClick = [&](TObject*) { ++clicks; };
  item->Click();
  EXPECT_TRUE(item->Checked);
  EXPECT_EQ(clicks, 1);
  delete menu;  // the panel forgets the menu
  EXPECT_EQ(panel.PopupMenu(), nullptr);
  EXPECT_EQ(item->Parent(), nullptr);
  EXPECT_EQ(item->Count(), 1);
}

TEST(FormKit, TimersTickAsTheManualClockMoves) {
  ManualClock clock;
  ScopedClock scoped(clock);
  ManualTimers timers(clock);
  TTimer fast, slow, off;
  std::vector<std::string> ticks;
  fast.SetInterval(300);
  fast.OnTimer = [&](TObject*) { ticks.push_back("fast"); };
  slow.OnTimer = [&](TObject*) { ticks.push_back("slow"); };  // 1000 ms, enabled by default
  off.SetEnabled(false);
  off.OnTimer = [&](TObject*) { ticks.push_back("off"); };
  EXPECT_EQ(timers.Advance(std::chrono::milliseconds(1000)), 4u);
  EXPECT_EQ(ticks, (std::vector<std::string>{"fast", "fast", "fast", "slow"}));
  // Stopping in its own tick; a new interval starts the period again.
  ticks.clear();
  fast.OnTimer = [&](TObject* s) {
    ticks.push_back("fast");
    static_cast<TTimer*>(s)->SetEnabled(false);
  };
  slow.SetInterval(500);
  timers.Advance(std::chrono::milliseconds(1000));
  EXPECT_EQ(ticks, (std::vector<std::string>{"fast", "slow", "slow"}));
  // A timer freed by another's tick does not tick.
  ticks.clear();
  auto victim = std::make_unique<TTimer>();
  victim->SetInterval(500);
  victim->OnTimer = [&](TObject*) { ticks.push_back("victim"); };
  slow.OnTimer = [&](TObject*) {
    ticks.push_back("slow");
    victim.reset();
  };
  timers.Advance(std::chrono::milliseconds(500));
  EXPECT_EQ(ticks, (std::vector<std::string>{"slow"}));
}

TEST(FormKit, TimersMoveToTheDriverInstalledLater) {
  ManualClock clock;
  ScopedClock scoped(clock);
  TTimer t;
  int ticks = 0;
  t.OnTimer = [&](TObject*) { ++ticks; };
  clock.Advance(std::chrono::milliseconds(1500));
  EXPECT_EQ(ProcessTimers(), 1u);  // the default driver, polled on the process clock
  {
    ManualTimers timers(clock);
    EXPECT_EQ(ProcessTimers(), 0u);
    timers.Advance(std::chrono::milliseconds(2000));
  }
  EXPECT_EQ(ticks, 3);
}

TEST(FormKit, TabsLieInRowsAndTheOperatorsChoiceCanBeRefused) {
  TPageControl pc(nullptr);
  pc.SetBounds(0, 0, 204, 200);
  pc.SetTabWidth(50);
  pc.SetMultiLine(true);
  std::vector<std::unique_ptr<TTabSheet>> sheets;
  for (int i = 0; i < 6; ++i) {
    sheets.push_back(std::make_unique<TTabSheet>(nullptr));
    sheets.back()->SetPageControl(&pc);
  }
  EXPECT_EQ(pc.RowCount(), 2);
  EXPECT_EQ(pc.TabRect(5), TRect::Bounds(52, 24, 50, 22));
  EXPECT_EQ(pc.DisplayRect(), (TRect{2, 48, 202, 198}));
  EXPECT_EQ(sheets[0]->BoundsRect(), pc.DisplayRect());
  pc.SetActivePageIndex(5);
  EXPECT_EQ(pc.TabRect(5), (TRect{50, 22, 104, 46}));  // the active tab stands out
  EXPECT_EQ(pc.IndexOfTabAt(60, 30), 5);
  pc.SetTabWidth(40000);  // a 16-bit width
  EXPECT_EQ(pc.TabWidth(), 32767);
  pc.SetTabWidth(50);

  int changes = 0;
  bool allow = false;
  pc.OnChanging = [&](TObject*, bool& a) { a = allow; };
  pc.OnChange = [&](TObject*) { ++changes; };
  pc.SelectTab(1);
  EXPECT_EQ(pc.ActivePageIndex(), 5);
  allow = true;
  pc.SelectTab(1);
  EXPECT_EQ(pc.ActivePageIndex(), 1);
  EXPECT_EQ(changes, 1);
  sheets[1]->SetPageIndex(0);
  EXPECT_EQ(pc.Page(0), sheets[1].get());
  sheets.erase(sheets.begin() + 1);  // the active sheet goes
  EXPECT_EQ(pc.PageCount(), 5);
  EXPECT_EQ(pc.ActivePage(), sheets[0].get());
}

TEST(FormKit, ScriptedPrintersRecordTextJobs) {
  ScriptedPrinters printers({"Office", "Lab"});
  SetPrinters(&printers);
  EXPECT_EQ(Printers().CurrentPrinterIndex(), 0);
  printers.AnswerDialog(true, [](TPrintDialogOptions& o) { o.Orientation = poLandscape; });
  printers.AnswerDialog(false);
  TPrintDialogOptions options;
  EXPECT_TRUE(Printers().ExecutePrintDialog(options));
  EXPECT_EQ(options.Orientation, poLandscape);
  EXPECT_FALSE(Printers().ExecutePrintDialog(options));
  Printers().SetPrinterIndex(1);
  auto job = Printers().BeginDoc({"Diagnostics print 1.0.0.0", poLandscape});
  ASSERT_NE(job, nullptr);
  EXPECT_GT(job->PageWidth(), job->PageHeight());
  EXPECT_EQ(job->MillimetresToPixels(25.4), 96);
  job->TextOut(10, 20, "line 1");
  job->NewPage();
  job->TextOut(10, 20, "line 2");
  EXPECT_EQ(job->PageNumber(), 2);
  EXPECT_TRUE(job->EndDoc());
  printers.FailNextJob();
  auto failing = Printers().BeginDoc({"second"});
  EXPECT_FALSE(failing->EndDoc());
  SetPrinters(nullptr);
  EXPECT_EQ(Printers().BeginDoc({"none"}), nullptr);  // no printer without one installed
  ASSERT_EQ(printers.Jobs().size(), 2u);
  const auto& j = printers.Jobs()[0];
  EXPECT_EQ(j.Printer, "Lab");
  EXPECT_EQ(j.Pages, 2);
  ASSERT_EQ(j.Lines.size(), 2u);
  EXPECT_EQ(j.Lines[1].Page, 2);
  EXPECT_EQ(j.Lines[1].Text, "line 2");
  EXPECT_TRUE(printers.Jobs()[1].Aborted);
}

// Number fields: a text that is no number reads as MinValue; writes and arrows stay in the range;
// a read-only field ignores its arrows.
TEST(FormKit, SpinEditKeepsItsRange) {
  TComponent owner;
  auto* e = new TSpinEdit(&owner);
  EXPECT_EQ(e->Text(), "0");
  e->MinValue = 1;
  e->MaxValue = 16;
  int changes = 0;
  e->OnChange = [&](TObject*) { ++changes; };
  struct Step {
    const char* text;
    void (TSpinEdit::*arrow)();
    const char* after;
  };
  const Step steps[] = {{"15", &TSpinEdit::UpClick, "16"}, {"16", &TSpinEdit::UpClick, "16"},
                        {"abc", &TSpinEdit::UpClick, "2"},  {" 7 ", &TSpinEdit::DownClick, "6"},
                        {"0", &TSpinEdit::DownClick, "1"},  {"40", &TSpinEdit::DownClick, "16"}};
  for (const Step& s : steps) {
    e->SetText(s.text);
    (e->*s.arrow)();
    EXPECT_EQ(e->Text(), s.after) << s.text;
  }
  EXPECT_GE(changes, 6);
  e->SetText("abc");
  EXPECT_EQ(e->Value(), 1);
  e->SetValue(99);
  EXPECT_EQ(e->Text(), "16");
  e->ReadOnly = true;
  e->UpClick();
  EXPECT_EQ(e->Text(), "16");
  e->MinValue = e->MaxValue = 0;  // no range
  e->ReadOnly = false;
  e->SetValue(-5);
  EXPECT_EQ(e->Value(), -5);
}

// Radio buttons on one parent: checking one unchecks the others and runs its OnClick; another
// parent's buttons are a group of their own.
TEST(FormKit, RadioButtonsAreGroupedByParent) {
  TTestForm form(nullptr);
  TRadioButton* a[3];
  std::vector<std::string> clicks;
  for (int i = 0; i < 3; ++i) {
    a[i] = new TRadioButton(&form);
    a[i]->SetName("r" + std::to_string(i));
    a[i]->SetParent(i < 2 ? static_cast<TControlBase*>(form.box) : &form);
    a[i]->OnClick = [&, i](TObject*) { clicks.push_back("r" + std::to_string(i)); };
  }
  a[0]->SetChecked(true);
  a[1]->SetChecked(true);
  a[2]->SetChecked(true);
  a[1]->SetChecked(true);  // no change: no click
  EXPECT_FALSE(a[0]->Checked());
  EXPECT_TRUE(a[1]->Checked());
  EXPECT_TRUE(a[2]->Checked());
  EXPECT_EQ(clicks, (std::vector<std::string>{"r0", "r1", "r2"}));
}

// A button of a group stays down when clicked; AllowAllUp lets a click raise it; a button of the
// same group on the same parent goes up when another goes down.
TEST(FormKit, SpeedButtonsStayDown) {
  TTestForm form(nullptr);
  auto* a = new TSpeedButton(&form);
  auto* b = new TSpeedButton(&form);
  auto* plain = new TSpeedButton(&form);
  for (TSpeedButton* s : {a, b, plain}) s->SetParent(&form);
  a->GroupIndex = b->GroupIndex = 1;
  int clicks = 0;
  a->OnClick = [&](TObject*) { ++clicks; };
  a->Click();
  EXPECT_TRUE(a->Down());
  a->Click();
  EXPECT_TRUE(a->Down()) << "without AllowAllUp the group keeps one down";
  b->Click();
  EXPECT_TRUE(b->Down());
  EXPECT_FALSE(a->Down());
  b->AllowAllUp = true;
  b->Click();
  EXPECT_FALSE(b->Down());
  plain->Click();
  EXPECT_FALSE(plain->Down()) << "no group: an ordinary button";
  EXPECT_EQ(clicks, 2);
}

// A rich edit prints its lines as a text job, a new page where the next line would pass the bottom
// margin; no printer or a failed job raises EPrinter.
TEST(FormKit, RichEditPrintsItsLines) {
  TComponent owner;
  auto* pane = new TRichEdit(&owner);
  for (int i = 1; i <= 100; ++i) pane->Lines().Add("line " + std::to_string(i));
  EXPECT_THROW(pane->Print("none"), EPrinter);
  ScriptedPrinters printers;
  SetPrinters(&printers);
  pane->Print("Diagnostics print 1.0");
  printers.FailNextJob();
  EXPECT_THROW(pane->Print("failing"), EPrinter);
  SetPrinters(nullptr);
  ASSERT_EQ(printers.Jobs().size(), 2u);
  const auto& job = printers.Jobs()[0];
  EXPECT_EQ(job.Options.Title, "Diagnostics print 1.0");
  ASSERT_EQ(job.Lines.size(), 100u);
  // A4 at 96 dpi is 1123 pixels high; 10 mm margins are 38 pixels; 8-point lines are 13 high.
  const int perPage = (1123 - 2 * 38) / 13;
  EXPECT_EQ(job.Pages, 2);
  EXPECT_EQ(job.Lines[static_cast<size_t>(perPage - 1)].Page, 1);
  EXPECT_EQ(job.Lines[static_cast<size_t>(perPage)].Page, 2);
  EXPECT_EQ(job.Lines[static_cast<size_t>(perPage)].Y, 38);
  EXPECT_EQ(job.Lines[static_cast<size_t>(perPage)].Text, "line " + std::to_string(perPage + 1));
  for (const auto& l : job.Lines) EXPECT_EQ(l.X, 38);
  EXPECT_TRUE(job.Ended);
}

}  // namespace
