// The translation component's message and input boxes: their layout with a fixed text measure, the
// default and cancel buttons, captions in the active language, the copy to the clipboard, and the
// task dialog road.

#include <gtest/gtest.h>

#include "lib/localisation/lxComp.h"
#include "lib/localisation/lxDialogs.h"
#include "lib/localisation/tests/FiveLanguages.h"
#include "platform/Clipboard.h"
#include "platform/ExtCtrls.h"
#include "platform/Forms.h"
#include "platform/Screen.h"
#include "platform/StdCtrls.h"

namespace {

using plat::TMsgDlgType;

// Every character 7 pixels wide, every line 13 high: the average cell is 7 x 13.
struct FixedMeasure {
  // The width counts characters, not bytes, so a Chinese character is as wide as a Latin one and
  // the expected sizes can be worked out by hand.
  plat::TScopedTextWidthHook width{[](std::string_view t, const plat::TFont&) {
    return 7 * static_cast<int>(plat::Utf8Length(t));
  }};
  plat::TScopedTextHeightHook height{[](std::string_view, const plat::TFont&) { return 13; }};
};

// A five-language component on a form, the dialogs and forms played by scripts.
struct DialogFixture {
  // The scripted dialogs are installed before the form and its component are made. The platform
  // holds only a pointer to them, so the destructor withdraws it before the member goes away.
  DialogFixture() {
    plat::SetDialogs(&dialogs);
    owner = std::make_unique<plat::TForm>(nullptr);
    lang = lxtest::AddFiveLanguages(*owner);
  }
  ~DialogFixture() { plat::SetDialogs(nullptr); }
  // The order of the members matters: they are destroyed from the last to the first, so the form
  // goes while the host and the text measure are still in place, and scopedHost needs host to
  // exist before it.
  FixedMeasure measure;
  plat::ScriptedDialogs dialogs;
  plat::ScriptedFormHost host;
  plat::ScopedFormHost scopedHost{host};
  std::unique_ptr<plat::TForm> owner;
  TlxLang* lang = nullptr;
};

// Gives null when no component has the name or when it is no control.
plat::TControlBase* Control(plat::TForm& f, const char* name) {
  return dynamic_cast<plat::TControlBase*>(f.FindComponent(name));
}

// Finds a button by its component name, which stays the same in all languages, unlike its caption.
// Names have underscores where captions have spaces, as in "Yes_To_All".
plat::TButton* Button(plat::TForm& f, const char* name) { return dynamic_cast<plat::TButton*>(f.FindComponent(name)); }

// The sizes of the boxes come out of this rounding: 50 * 7 / 4 gives the button width 88, and 14 *
// 13 / 8 its height 23. A half goes away from zero on both sides, so -17.5 becomes -18, and a zero
// divisor gives -1 instead of a trap.
TEST(TlxDialogMetrics, MulDivRoundsHalfAwayFromZero) {
  EXPECT_EQ(lxdlg::MulDiv(50, 7, 4), 88);  // 87.5
  EXPECT_EQ(lxdlg::MulDiv(10, 13, 8), 16);  // 16.25
  EXPECT_EQ(lxdlg::MulDiv(14, 13, 8), 23);  // 22.75
  EXPECT_EQ(lxdlg::MulDiv(-10, 7, 4), -18);
  EXPECT_EQ(lxdlg::MulDiv(1, 1, 0), -1);
}

// The width is that of the widest line, the height 13 for each line. An empty text still takes one
// line, and "\r\n" is a single break.
TEST(TlxDialogMetrics, WrappedMeasure) {
  FixedMeasure m;
  const plat::TFont font;
  struct Case {
    const char* text;
    int maxWidth, width, height;
  } cases[] = {
      {"Hello", 500, 35, 13},
      {"", 500, 0, 13},
      {"a\r\nbb", 500, 14, 26},
      {"\tx", 500, 63, 13},               // the tab fills eight columns
      {"ab\tx", 500, 63, 13},             // to the next multiple of eight
      {"abcdefghij", 40, 70, 13},         // a word wider than the box widens it
      {"aa bb cc", 40, 35, 26},           // "aa bb" fits in 40, " cc" goes on
      {"aa bb cc", 56, 56, 13},           // exactly the width fits
  };
  for (const Case& c : cases) {
    const plat::TPoint p = lxdlg::MeasureWrapped(c.text, font, c.maxWidth);
    EXPECT_EQ(p.X, c.width) << c.text;
    EXPECT_EQ(p.Y, c.height) << c.text;
  }
  EXPECT_EQ(lxdlg::CaptionWidth("N&o to All", font), 7 * 9) << "the accelerator mark is not drawn";
  // A doubled mark is drawn as one ampersand, so "R&D" takes three characters.
  EXPECT_EQ(lxdlg::CaptionWidth("R&&D", font), 7 * 3);
}

// Two boxes show the two cases of the width: in the first the row of buttons decides (183 against
// 85 for icon and text), in the second the message.
TEST(TlxMessageDialog, LayoutByTheAverageCharacter) {
  DialogFixture fx;
  auto f = fx.lang->CreateMessageDialog("Hello", TMsgDlgType::mtConfirmation, plat::mbYesNo);
  // cx 7, cy 13: margins 14 / 13, spacings 18 / 16, buttons 88 x 23 set 7 apart, icon 32.
  EXPECT_EQ(f->ClientWidth(), 211);   // max(35 + 18 + 32, 2 * 88 + 7) + 2 * 14
  EXPECT_EQ(f->ClientHeight(), 97);   // 32 + 23 + 16 + 2 * 13
  // With no monitor hook set, the box is centred on a screen of 1024 x 768.
  EXPECT_EQ(f->Left(), (1024 - 211) / 2);
  EXPECT_EQ(f->Top(), (768 - 97) / 2);
  EXPECT_EQ(f->BorderStyle, plat::bsDialog);
  EXPECT_EQ(f->Caption(), "Confirm");
  auto* image = dynamic_cast<plat::TImage*>(f->FindComponent("Image"));
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->BoundsRect(), plat::TRect::Bounds(14, 13, 32, 32));
  EXPECT_EQ(image->Picture().Image, "system-question");
  auto* message = dynamic_cast<plat::TLabel*>(f->FindComponent("Message"));
  ASSERT_NE(message, nullptr);
  // The left edge is 14 + 32 + 18, the margin, the icon and the spacing. The label is as high as
  // the icon, because the single line of 13 is lower, and the text is centred in it.
  EXPECT_EQ(message->BoundsRect(), plat::TRect::Bounds(64, 13, 35, 32));
  EXPECT_TRUE(message->WordWrap);
  EXPECT_EQ(message->Layout, plat::tlCenter);
  // The top is 13 + 32 + 16. The second button starts at 14 + 88 + 7 = 109.
  EXPECT_EQ(Button(*f, "Yes")->BoundsRect(), plat::TRect::Bounds(14, 61, 88, 23));
  EXPECT_EQ(Button(*f, "No")->BoundsRect(), plat::TRect::Bounds(109, 61, 88, 23));

  // No icon for a custom box; a long message wraps at half the screen (512): 14 words of "word " a line.
  std::string words;
  for (int i = 0; i < 100; ++i) words += i ? " word" : "word";
  auto g = fx.lang->CreateMessageDialog(words, TMsgDlgType::mtCustom, plat::mbOK);
  EXPECT_EQ(g->FindComponent("Image"), nullptr);
  // 14 words take 14 * 5 - 1 = 69 characters, 483 pixels; a fifteenth would make 518, more than
  // 512. So 100 words need 8 lines. Without an icon the text starts at the margin.
  EXPECT_EQ(Control(*g, "Message")->BoundsRect(), plat::TRect::Bounds(14, 13, 7 * 69, 8 * 13));
  EXPECT_EQ(g->ClientWidth(), 7 * 69 + 28);
  EXPECT_EQ(g->Caption(), plat::ApplicationTitle());
  EXPECT_EQ(Button(*g, "OK")->Left(), (g->ClientWidth() - 88) / 2);
}

// The box comes up on the monitor of the active form (the operator's window on the second
// monitor), not on the primary one; with no active form on the primary one.
TEST(TlxMessageDialog, CentredOnTheActiveFormsMonitor) {
  DialogFixture fx;
  // Static members serve as plain function pointers, which is what the hooks are given here.
  struct Monitors {
    static plat::TRect Of(const plat::TRect* aWindow) {
      return aWindow ? plat::TRect::Bounds(1920, 0, 1280, 1024) : plat::TRect::Bounds(0, 0, 1920, 1080);
    }
    static plat::TRect Active() { return plat::TRect::Bounds(1920, 0, 1280, 1024); }
  };
  // The hooks are global and would reach the following tests, so both are taken back below. The
  // checks between are EXPECT and not ASSERT, which would return before that.
  plat::SetMonitorHook(&Monitors::Of);
  plat::SetActiveMonitorHook(&Monitors::Active);
  auto f = fx.lang->CreateMessageDialog("Hello", TMsgDlgType::mtConfirmation, plat::mbYesNo);
  // The second monitor starts at 1920, so its origin is added to the centred offset; its top is 0.
  EXPECT_EQ(f->Left(), 1920 + (1280 - f->Width()) / 2);
  EXPECT_EQ(f->Top(), (1024 - f->Height()) / 2);
  // Only the active monitor is withdrawn; the other hook stays and answers with the primary
  // monitor of 1920 x 1080.
  plat::SetActiveMonitorHook(nullptr);
  auto g = fx.lang->CreateMessageDialog("Hello", TMsgDlgType::mtConfirmation, plat::mbYesNo);
  EXPECT_EQ(g->Left(), (1920 - g->Width()) / 2);
  EXPECT_EQ(g->Top(), (1080 - g->Height()) / 2);
  plat::SetMonitorHook(nullptr);
}

TEST(TlxMessageDialog, ButtonsInOrderWithTheirResults) {
  DialogFixture fx;
  fx.lang->SetNeedAllDlgs(false);
  // The twelve lowest bits, one for each row of the table below.
  auto f = fx.lang->CreateMessageDialog("m", TMsgDlgType::mtWarning, ~0u & 0xFFFu);
  // The rows stand in the order of the buttons from left to right. Help has the result 0, so a
  // click on it does not close the box.
  struct Expect {
    const char* name;
    int result;
    const char* caption;
  } expected[] = {{"Yes", 6, "&Yes"},      {"No", 7, "&No"},        {"OK", 1, "OK"},
                  {"Cancel", 2, "Cancel"}, {"Abort", 3, "&Abort"},  {"Retry", 4, "&Retry"},
                  {"Ignore", 5, "&Ignore"}, {"All", 12, "&All"},    {"No_To_All", 13, "N&o to All"},
                  {"Yes_To_All", 14, "Yes to &All"}, {"Help", 0, "&Help"}, {"Close", 8, ""}};
  // Starts below any valid position, so the first button passes; from then on each must stand to
  // the right of the one before.
  int lastLeft = -1;
  for (const Expect& e : expected) {
    plat::TButton* b = Button(*f, e.name);
    ASSERT_NE(b, nullptr) << e.name;
    EXPECT_EQ(b->ModalResult, e.result) << e.name;
    EXPECT_EQ(b->Caption(), e.caption) << e.name << ": a caption the list lacks is empty";
    EXPECT_GT(b->Left(), lastLeft) << e.name;
    lastLeft = b->Left();
  }
  EXPECT_EQ(f->Caption(), "Warning");
}

// A wanted button that is in the box is taken. Otherwise the default goes to OK, Yes or Retry,
// whichever the box has, and cancel to No or, in a box with OK alone, to OK. Abort, Retry and
// Ignore leave no cancel button at all.
TEST(TlxMessageDialog, DefaultAndCancelRules) {
  DialogFixture fx;
  struct Case {
    unsigned buttons;
    plat::TMsgDlgBtn defaultArg, cancelArg;
    const char *isDefault, *isCancel;
  } cases[] = {
      {plat::mbYesNo, plat::mbOK, plat::mbCancel, "Yes", "No"},
      {plat::mbOKCancel, plat::mbOK, plat::mbCancel, "OK", "Cancel"},
      {plat::mbYesNoCancel, plat::mbOK, plat::mbCancel, "Yes", "Cancel"},
      {plat::mbAbort | plat::mbRetry | plat::mbIgnore, plat::mbOK, plat::mbCancel, "Retry", ""},
      {plat::mbOK, plat::mbOK, plat::mbCancel, "OK", "OK"},
      {plat::mbYesNoCancel, plat::mbNo, plat::mbYes, "No", "Yes"},
  };
  for (const Case& c : cases) {
    auto f = fx.lang->CreateMessageDialog("m", TMsgDlgType::mtInformation, c.buttons, c.defaultArg, c.cancelArg);
    // Names are appended, so two default buttons would read "YesNo" and fail the comparison.
    std::string isDefault, isCancel;
    for (int i = 0; i < f->ComponentCount(); ++i)
      if (auto* b = dynamic_cast<plat::TButton*>(f->Components(i))) {
        if (b->Default) isDefault += b->Name();
        if (b->Cancel) isCancel += b->Name();
      }
    EXPECT_EQ(isDefault, c.isDefault) << c.buttons;
    EXPECT_EQ(isCancel, c.isCancel) << c.buttons;
  }
}

TEST(TlxMessageDialog, CaptionsInTheActiveLanguageFallBackToTheFirst) {
  DialogFixture fx;
  fx.lang->SetActiveLanguage(3);
  auto f = fx.lang->CreateMessageDialog("m", TMsgDlgType::mtConfirmation, plat::mbOKCancel | plat::mbYes);
  EXPECT_EQ(f->Caption(), "确认");
  EXPECT_EQ(Button(*f, "OK")->Caption(), "确定");
  EXPECT_EQ(Button(*f, "Yes")->Caption(), "是");
  EXPECT_EQ(Button(*f, "Cancel")->Caption(), "Cancel") << "no Chinese text: the first language's";
  // A caption wider than the standard button widens every button.
  plat::TStringList* d = fx.lang->DlgsCaptions();
  // An entry is the key followed by the texts of the five languages, each part ended by \1. Only
  // the Chinese text, the third, is replaced here by 14 characters; French, Korean and Japanese
  // stay empty.
  for (int i = 0; i < d->Count(); ++i)
    if (d->Get(i).rfind("Cancel\1", 0) == 0) d->Put(i, "Cancel\1Cancel\1\1取消取消取消取消取消取消取消\1\1\1");
  auto g = fx.lang->CreateMessageDialog("m", TMsgDlgType::mtConfirmation, plat::mbOKCancel);
  // 14 characters of 7 pixels and 8 more make 106, above the standard 88. OK gets the same width,
  // though its own caption is short.
  EXPECT_EQ(Button(*g, "OK")->Width(), 14 * 7 + 8);
  EXPECT_EQ(Button(*g, "Cancel")->Width(), 14 * 7 + 8);
}

TEST(TlxMessageDialog, FontCharsetFromTheOwnerForm) {
  DialogFixture fx;
  // The font is copied, changed and set again as a whole.
  plat::TFont chinese = fx.owner->Font();
  chinese.Charset = 134;
  fx.owner->SetFont(chinese);
  EXPECT_EQ(fx.lang->CreateMessageDialog("m", TMsgDlgType::mtCustom, plat::mbOK)->Font().Charset, 134);

  // A component whose owner is no form takes the holder's form.
  plat::TComponent plain(nullptr);
  // Owned by plain and declared after it, so it is destroyed first.
  TlxLang other(&plain);
  EXPECT_EQ(other.CreateMessageDialog("m", TMsgDlgType::mtCustom, plat::mbOK)->Font().Charset, plat::DEFAULT_CHARSET);
  // The holder is asked only for its form here: the charset set on that form above reaches the
  // other component's box.
  other.FontsInfoHolder = fx.lang;
  EXPECT_EQ(other.CreateMessageDialog("m", TMsgDlgType::mtCustom, plat::mbOK)->Font().Charset, 134);
}

TEST(TlxMessageDialog, CtrlCCopiesTheBoxAsText) {
  DialogFixture fx;
  auto f = fx.lang->CreateMessageDialog("Disk full", TMsgDlgType::mtWarning, plat::mbOKCancel);
  // A known text first, so that a copy made too early shows.
  plat::SetClipboardText("before");
  // The form must see the key before the focused button does, or Ctrl+C would not reach it.
  EXPECT_TRUE(f->KeyPreview);
  uint16_t key = 'C';
  f->KeyDown(key, plat::ssShift | plat::ssCtrl);
  EXPECT_EQ(plat::ClipboardText(), "before") << "only Ctrl alone with C copies";
  f->KeyDown(key, plat::ssCtrl);
  const std::string dashes(27, '-');
  // Each caption is followed by a tab, the last one too, and the closing line of dashes has no
  // line break.
  EXPECT_EQ(plat::ClipboardText(), dashes + "\r\nWarning\r\n" + dashes + "\r\nDisk full\r\n" + dashes +
                                       "\r\nOK\tCancel\t\r\n" + dashes);
}

TEST(TlxMessageDialog, RunsModallyAndReturnsTheButtonsResult) {
  DialogFixture fx;
  plat::TRect shownAt;
  // The script must be in place before the box is opened, as the call returns only after the box
  // has closed. It plays the operator and notes where the box stood.
  fx.host.Play("TlxDialogForm", [&](plat::TForm& f) {
    shownAt = f.BoundsRect();
    Button(f, "Yes_To_All")->Click();
  });
  EXPECT_EQ(fx.lang->MessageDlgPos("m", TMsgDlgType::mtConfirmation, plat::mbYes | plat::mbYesToAll, 0, 20, 30),
            plat::mrYesToAll);
  EXPECT_EQ(shownAt.Left, 20);
  EXPECT_EQ(shownAt.Top, 30);
  // No answer: the operator closed it.
  EXPECT_EQ(fx.lang->MessageDlg("m", TMsgDlgType::mtError, plat::mbYesNo, 0), plat::mrCancel);
  // The help button reports that there is no help and leaves the box open.
  fx.host.Play("TlxDialogForm", [&](plat::TForm& f) {
    Button(f, "Help")->Click();
    EXPECT_EQ(f.ModalResult(), plat::mrNone);
    Button(f, "OK")->Click();
  });
  EXPECT_EQ(fx.lang->MessageDlg("m", TMsgDlgType::mtError, plat::mbOK | plat::mbHelp, 12), plat::mrOk);
  // The notice about missing help goes through the platform's dialogs, not through the form host,
  // so it is the only entry here.
  auto shown = fx.dialogs.Take();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].type, TMsgDlgType::mtError);
  EXPECT_EQ(shown[0].caption, plat::ApplicationTitle());
  EXPECT_EQ(shown[0].text.back(), '.');
}

TEST(TlxMessageDialog, TaskDialogWhenOfferedAndWanted) {
  DialogFixture fx;
  fx.lang->SetActiveLanguage(3);
  fx.dialogs.TaskDialogAvailable = true;
  // The scripted reply is the number of the pressed button, here No, and MessageDlgPos hands it
  // back as its result.
  fx.dialogs.AnswerTask(7);
  EXPECT_EQ(fx.lang->MessageDlgPos("Go on?", TMsgDlgType::mtConfirmation, plat::mbYesNo | plat::mbHelp, 5, 10, -1,
                                   plat::mbNo),
            7);
  auto tasks = fx.dialogs.TakeTaskDialogs();
  ASSERT_EQ(tasks.size(), 1u);
  const plat::TTaskDialogParams& t = tasks[0];
  EXPECT_EQ(t.Title, "确认");
  EXPECT_EQ(t.Instruction, "") << "a message box has no main line";
  EXPECT_EQ(t.Content, "Go on?");
  // The button numbers are the modal results, except for Help, which gets -1. The captions follow
  // the active language, and Help falls back to English.
  EXPECT_EQ(t.Buttons, (std::vector<plat::TTaskDialogButton>{{6, "是"}, {7, "否"}, {-1, "&Help"}}));
  EXPECT_EQ(t.DefaultButton, 7);
  EXPECT_EQ(t.X, 10);
  EXPECT_EQ(t.Y, -1);
  EXPECT_EQ(t.HelpContext, 5);
  EXPECT_TRUE(fx.host.Take().empty());

  // The task message's default: OK, else Yes, else Retry; its title is the main line.
  struct Case {
    // With neither OK nor Yes the default is Retry's number 4, even in the last case, whose box
    // has no Retry button.
    unsigned buttons;
    int defaultId;
  } cases[] = {{plat::mbOKCancel | plat::mbYes, 1}, {plat::mbYesNo, 6}, {plat::mbAbort | plat::mbIgnore, 4}};
  for (const Case& c : cases) {
    fx.lang->TaskMessageDlg("Title", "Body", TMsgDlgType::mtCustom, c.buttons, 0);
    // Taking the list also empties it, so each round finds exactly its own dialog.
    tasks = fx.dialogs.TakeTaskDialogs();
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks[0].DefaultButton, c.defaultId) << c.buttons;
    EXPECT_EQ(tasks[0].Instruction, "Title");
    EXPECT_EQ(tasks[0].Title, plat::ApplicationTitle());
  }

  // Not wanted: the form, though the system offers task dialogs; TaskMessageDlg ignores the wish.
  fx.lang->UseTaskMsgDlg = false;
  fx.lang->ShowMessage("plain");
  EXPECT_TRUE(fx.dialogs.TakeTaskDialogs().empty());
  EXPECT_EQ(fx.host.Take().size(), 1u);
  // UseTaskMsgDlg is still false here, yet the task dialog comes up.
  fx.lang->TaskMessageDlg("Title", "Body", TMsgDlgType::mtCustom, plat::mbOK, 0);
  EXPECT_EQ(fx.dialogs.TakeTaskDialogs().size(), 1u);
}

TEST(TlxMessageDialog, WithoutTaskDialogsTheFormIsUsed) {
  DialogFixture fx;  // the scripted dialogs offer none, as an old system
  // The wish is on by default, so it is the missing offer that leads to the form.
  ASSERT_TRUE(fx.lang->UseTaskMsgDlg);
  fx.lang->ShowMessage("plain");
  // The form has no place for a main line: the title is dropped, and the caption comes from the
  // type of the message.
  fx.lang->TaskMessageDlg("dropped title", "Body", TMsgDlgType::mtWarning, plat::mbOK, 0);
  auto shown = fx.host.Take();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].Caption, plat::ApplicationTitle());
  EXPECT_EQ(shown[1].Caption, "Warning");
  EXPECT_TRUE(fx.dialogs.TakeTaskDialogs().empty());
}

TEST(TlxInputQuery, LayoutByTheAverageCharacter) {
  DialogFixture fx;
  auto f = fx.lang->CreateInputForm("Rename", "Name:", "old", U'*');
  EXPECT_EQ(f->Caption(), "Rename");
  // The smallest width, 212. The prompt would need only 35 + 28 + 36 = 99.
  EXPECT_EQ(f->ClientWidth(), 2 * 88 + 36);
  EXPECT_EQ(Control(*f, "Prompt")->BoundsRect(), plat::TRect::Bounds(14, 13, 35, 13));
  auto* edit = dynamic_cast<plat::TEdit*>(f->FindComponent("Value"));
  ASSERT_NE(edit, nullptr);
  // The field starts 5 below the prompt, 13 + 13 + 5, and fills the width between the margins.
  EXPECT_EQ(edit->BoundsRect(), plat::TRect::Bounds(14, 31, 212 - 28, 21));
  EXPECT_EQ(edit->Text(), "old");
  EXPECT_EQ(edit->MaxLength, 255);
  EXPECT_EQ(edit->PasswordChar, U'*');
  // The old text is selected as a whole, so typing replaces it.
  EXPECT_EQ(edit->SelLength(), 3);
  // The buttons stand 4 pixels to either side of the middle, 106. Their top is 31 + 21 + 15.
  EXPECT_EQ(Button(*f, "OK")->BoundsRect(), plat::TRect::Bounds(106 - 4 - 88, 67, 88, 23));
  EXPECT_EQ(Button(*f, "Cancel")->BoundsRect(), plat::TRect::Bounds(106 + 4, 67, 88, 23));
  EXPECT_TRUE(Button(*f, "OK")->Default);
  EXPECT_TRUE(Button(*f, "Cancel")->Cancel);
  EXPECT_EQ(f->ClientHeight(), 67 + 23 + 13);

  // A long prompt widens the box to its measure plus the margins plus 36.
  auto g = fx.lang->CreateInputForm("c", std::string(60, 'x'), "", 0);
  EXPECT_EQ(g->ClientWidth(), 420 + 28 + 36);
}

TEST(TlxInputQuery, ConfirmTakesTheTextCancelKeepsTheDefault) {
  DialogFixture fx;
  // Makes a script that types a text and presses a button. It captures by value, because it runs
  // later, when the parameters of this call are gone.
  auto type = [](const char* text, const char* button) {
    return [=](plat::TForm& f) {
      dynamic_cast<plat::TEdit*>(f.FindComponent("Value"))->SetText(text);
      Button(f, button)->Click();
    };
  };
  fx.host.Play("TlxDialogForm", type("new", "OK"));
  std::string value = "old";
  EXPECT_TRUE(fx.lang->InputQuery("c", "p", value));
  EXPECT_EQ(value, "new");
  // The field holds "typed" when Cancel is pressed, yet the caller's string must keep "new": it is
  // written only on OK.
  fx.host.Play("TlxDialogForm", type("typed", "Cancel"));
  EXPECT_FALSE(fx.lang->InputQuery("c", "p", value));
  EXPECT_EQ(value, "new");
  // InputBox reports no cancel of its own; the caller gets the default back, the same as if it had
  // been confirmed unchanged.
  fx.host.Play("TlxDialogForm", type("typed", "Cancel"));
  EXPECT_EQ(fx.lang->InputBox("c", "p", "default"), "default");
  fx.host.Play("TlxDialogForm", type("typed", "OK"));
  EXPECT_EQ(fx.lang->InputBox("c", "p", "default"), "typed");
}

}  // namespace
