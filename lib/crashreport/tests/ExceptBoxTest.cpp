// The exception dialog without its window: layout with a fixed text measure, the keys and buttons,
// the countdown on a manual clock, the reshow with details, and the page of a web answer.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "lib/crashreport/qixExceptBox.h"
#include "lib/crashreport/qixGuiWindowSide.h"
#include "lib/crashreport/qixReport.h"
#include "platform/Clock.h"
#include "platform/MainThreadCall.h"
#include "platform/Messages.h"
#include "testsupport/TestSupport.h"

namespace qix {
namespace {

// 6 pixels a character ('&' takes none), lines of 13 pixels broken at spaces.
class FixedMeasure : public IQETextMeasure {
 public:
  int TextWidth(const std::u16string& text) override {
    int n = 0;
    for (char16_t c : text) n += c == u'&' ? 0 : 6;
    return n;
  }
  // Fills lines greedily, word by word; w is the widest line reached and h the number of lines
  // times 13. For "aaa bbb ccc" at width 45 the words are 18 wide: two of them make 18 + 6 + 18 =
  // 42, the third would make 66 and starts a new line, so w is 42 and h is 26. Empty text still
  // counts as one line.
  void WrappedSize(const std::u16string& text, int width, int& w, int& h) override {
    int lines = 1, line = 0;
    w = 0;
    size_t i = 0;
    while (i < text.size()) {
      size_t j = text.find(u' ', i);
      if (j == std::u16string::npos) j = text.size();
      int word = TextWidth(text.substr(i, j - i));
      int add = line == 0 ? word : line + 6 + word;
      // A word that opens a line is kept however wide it is, so w can exceed the given width and
      // no empty line is produced.
      if (line > 0 && add > width) {
        ++lines;
        line = word;
      } else {
        line = add;
      }
      w = std::max(w, line);
      i = j + 1;
    }
    h = lines * 13;
  }
};

// Global because the registered handler is a plain function and cannot reach the fixture. SetUp
// and Actions clear it, so that one test's actions do not show up in the next.
std::vector<TExceptAction> gActions;
void RecordAction(TExceptAction action, const std::shared_ptr<IQEException>&, bool& handled) {
  gActions.push_back(action);
  // Restart and close would end the test program.
  handled = true;
}

// The test thread is the GUI thread; dialog messages reach the open box.
class BoxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    plat::SetMainWindow(queue_);
    SetWindowSide(&side_);
    RegisterActionHandler(&RecordAction, stDontSync);
    gActions.clear();
  }
  // Undoes SetUp before the members die: the window side is a pointer to side_, and the main
  // window refers to queue_, so neither may stay registered after the fixture is gone. The handler
  // is removed by the same function pointer it was added with.
  void TearDown() override {
    UnregisterActionHandler(&RecordAction);
    SetWindowSide(nullptr);
    queue_->Shutdown();
    plat::SetMainWindow(nullptr);
  }
  std::shared_ptr<IQEException> Exc(const char* message = "boom", bool canContinue = true) {
    auto e = CreateExceptionObject(etNormal, nullptr, 0, canContinue, 0, 0, 0, nullptr, nullptr, esManual, nullptr,
                                   0, {}, true, std::make_exception_ptr(std::runtime_error(message)));
    e->Settings().SetPropStr("Plugins", u"");
    return e;
  }
  // Gives one input to a fresh box and returns what the handler recorded. A negative number asks
  // the box to close, any other is the ordinal of the button to click; simple chooses the small
  // box together with its details button.
  std::vector<TExceptAction> Actions(int ordinalOrClose, std::shared_ptr<IQEException> e, bool simple = false) {
    gActions.clear();
    TExceptionBox box(e, simple, simple, false, measure_, screen_);
    if (ordinalOrClose < 0)
      box.CloseRequest();
    else
      box.Click(ordinalOrClose);
    return gActions;
  }

  std::shared_ptr<plat::MessageQueue> queue_ =
      std::make_shared<plat::MessageQueue>([](const plat::Message& m) { plat::DispatchMainThreadCall(m); });
  TQEGuiWindowSide side_;
  FixedMeasure measure_;
  TQEScreen screen_;
};

TEST_F(BoxTest, ThisProgramsFullBoxIsStackedWithSendFocused) {
  auto e = Exc();
  TExceptionBox box(e, false, false, true, measure_, screen_);
  EXPECT_EQ(box.Text(), u"An error occurred in the application.");
  EXPECT_FALSE(box.Sizeable());
  // Widths 39 + 6 a character: send/save/show 129, continue 159 (the widest), restart 153, close 141.
  EXPECT_EQ(box.ClientWidth(), 129 * 3 + 159 + 14);
  // Three rows at a step of 26 pixels, plus 7 and 8: 93 in all.
  EXPECT_EQ(box.ClientHeight(), 3 * 26 + 7 + 8);
  // A button is drawn 4 pixels narrower than its measured width, 125 for 129 and 155 for 159. The
  // report buttons share the bottom row at steps of 129 (6, 135, 264, and 393 for the next
  // column). The three action buttons are stacked there and all take the width of the widest,
  // though restart alone measures 153 and close 141.
  struct Row {
    int ordinal, x, y, w;
  } rows[] = {{bSendBugReport, 6, 59, 125},        {bSaveBugReport, 135, 59, 125},     {bShowBugReport, 264, 59, 125},
              {bContinueApplication, 393, 7, 155}, {bRestartApplication, 393, 33, 155}, {bCloseApplication, 393, 59, 155}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.ordinal);
    const TQEBoxButton& b = box.Button(r.ordinal);
    EXPECT_TRUE(b.visible);
    EXPECT_EQ(b.rect.x, r.x);
    EXPECT_EQ(b.rect.y, r.y);
    EXPECT_EQ(b.rect.w, r.w);
    EXPECT_EQ(b.rect.h, 22);
    EXPECT_EQ(b.isDefault, r.ordinal == bSendBugReport);
  }
  EXPECT_FALSE(box.Button(bPrintBugReport).visible);
  // The big icon: the text beside it, centred against 26 pixels.
  EXPECT_EQ(box.TextRect().x, 51);
  EXPECT_EQ(box.TextRect().y, 18);
  // -1 stands for no countdown; no automatic action has been set for this exception.
  EXPECT_EQ(box.TimerButton(), -1);
}

TEST_F(BoxTest, SimpleBoxesHaveCentredPlainButtonsOfAtLeast79) {
  auto e = Exc("boom");
  TExceptionBox details(e, true, true, true, measure_, screen_);
  EXPECT_EQ(details.Text(), u"boom.");  // the reporter ends a message with a dot
  // 12 + 39 is 51, which is raised to the minimum of 79. The details button lies just above that
  // minimum with 39 + 7 * 6 = 81 and keeps its own width.
  EXPECT_EQ(details.Button(bContinueApplication).width, 79);  // "&OK" measures 12 + 39
  EXPECT_EQ(details.Button(bShowBugReport).width, 81);
  // Both buttons with 2 pixels between them, and 26 for the two sides: 188.
  EXPECT_EQ(details.ClientWidth(), 79 + 26 + 2 + 81);
  EXPECT_EQ(details.Button(bContinueApplication).rect.x, 12);
  EXPECT_EQ(details.Button(bShowBugReport).rect.x, 12 + 79 + 2);
  EXPECT_EQ(details.Button(bContinueApplication).rect.y, 31 + 27);
  EXPECT_EQ(details.ClientHeight(), 31 + 54 + 13);
  EXPECT_TRUE(details.Button(bContinueApplication).isDefault);
  for (int i : {0, 1, 2, 5, 6}) EXPECT_FALSE(details.Button(i).visible) << i;
  // Without Details, OK alone in the middle.
  TExceptionBox simple(e, true, false, true, measure_, screen_);
  EXPECT_FALSE(simple.Button(bShowBugReport).visible);
  // Computed from the box's own width, so the check holds whatever width the text and the caption
  // lead to.
  EXPECT_EQ(simple.Button(bContinueApplication).rect.x, (simple.ClientWidth() - 79 + 4) / 2 - 3);
}

TEST_F(BoxTest, AnExceptionThatCannotContinueDisablesContinue) {
  auto e = Exc("boom", false);
  TExceptionBox box(e, false, false, true, measure_, screen_);
  // The button is not only disabled but also gets another id, and the image is looked up by id;
  // the two have to change together, or a disabled button would show the picture of a working one.
  EXPECT_FALSE(box.Button(bContinueApplication).enabled);
  EXPECT_EQ(box.Button(bContinueApplication).id, kCantContinueId);
  EXPECT_EQ(std::u16string(ButtonImageName(kCantContinueId)), u"cantContinue");
}

TEST_F(BoxTest, CloseAndButtonsChooseTheirAction) {
  // The rows with input -1 show the order of choice. A focused action button wins. With send
  // focused, which is no action, continue is taken if it is visible and the exception allows it,
  // then close, then restart; with none of them visible nothing happens. A click on a continue
  // button that is disabled is not ignored but turns into close, in the full box as in the simple
  // one.
  struct Case {
    const char* name;
    int focused;
    bool canContinue, continueVis, closeVis, restartVis, simple;
    int input;  // -1: the close box or Esc
    std::vector<TExceptAction> expected;
  } cases[] = {
      {"focused send, can continue", bSendBugReport, true, true, true, true, false, -1, {eaContinueApplication}},
      {"focused send, cannot continue", bSendBugReport, false, true, true, true, false, -1, {eaCloseApplication}},
      {"focused restart", bRestartApplication, true, true, true, true, false, -1, {eaRestartApplication}},
      {"focused close", bCloseApplication, true, true, true, true, false, -1, {eaCloseApplication}},
      {"only restart", bSendBugReport, true, false, false, true, false, -1, {eaRestartApplication}},
      {"no action button: the box stays", bSendBugReport, true, false, false, false, false, -1, {}},
      {"simple box OK, can continue", bSendBugReport, true, true, true, true, true, bContinueApplication,
       {eaContinueApplication}},
      {"simple box OK, cannot continue", bSendBugReport, false, true, true, true, true, bContinueApplication,
       {eaCloseApplication}},
      {"simple box close box, cannot continue", bSendBugReport, false, true, true, true, true, -1,
       {eaCloseApplication}},
      {"disabled continue clicked closes", bSendBugReport, false, true, true, true, false, bContinueApplication,
       {eaCloseApplication}},
      {"show fires its handlers", bSendBugReport, true, true, true, true, false, bShowBugReport, {eaShowBugReport}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new exception for each row, because the settings changed below belong to the exception and
    // would carry over.
    auto e = Exc("boom", c.canContinue);
    IQEModuleSettings& s = e->Settings();
    s.SetFocusedButton(TQEButton(c.focused));
    s.SetContinueBtnVisible(c.continueVis);
    s.SetCloseBtnVisible(c.closeVis);
    s.SetRestartBtnVisible(c.restartVis);
    EXPECT_EQ(Actions(c.input, e, c.simple), c.expected);
  }
}

// "%errorDetails%" in the box's message is what the report's section of that name holds (the
// user's words from the send assistant), never the exception message; without the section the
// variable stays for a later expansion.
TEST_F(BoxTest, ErrorDetailsComeFromTheReportsSection) {
  auto e = Exc("The exception message.");
  e->Settings().SetPropStr("ExceptMsg", u"%exceptMsg% Details: %errorDetails%");
  // Builds a new box at each call, so the second call expands the message again, now with the
  // section added to the same exception.
  auto text = [&] { return TExceptionBox(e, false, false, false, measure_, screen_).Text(); };
  EXPECT_EQ(text(), u"The exception message. Details: %errorDetails%");
  // The section's name is written in two words, while the variable is errorDetails.
  e->GetBugReportSections()->Add(u"error details", u"SVD pressed with letters in the field");
  EXPECT_EQ(text(), u"The exception message. Details: SVD pressed with letters in the field");
}

TEST_F(BoxTest, ContinueClosesTheBoxThroughItsDialogMessage) {
  auto e = Exc();
  TExceptionBox box(e, false, false, true, measure_, screen_);
  int closes = 0;
  // Counts the calls, so that a box which closed twice for one click would be noticed.
  box.OnClose = [&] { ++closes; };
  box.Click(bSendBugReport + 1);  // save: handled by the test's handler, the box stays
  EXPECT_FALSE(box.Closed());
  box.Click(bContinueApplication);
  EXPECT_TRUE(box.Closed());
  EXPECT_FALSE(box.Reshow());
  EXPECT_EQ(closes, 1);
  // The box object is still alive here, so it is the closing and not the destructor that takes it
  // out of the lookup.
  EXPECT_EQ(TExceptionBox::Find(e.get()), nullptr);
}

TEST_F(BoxTest, CountdownPressesItsButtonAfterAutoDelay) {
  plat::ManualClock clock;
  // Has to be in place before the box is made, so that the countdown starts on the manual clock.
  // Time then moves only by Advance, and the test neither sleeps nor depends on the machine's
  // speed.
  plat::ScopedClock scoped(clock);
  auto e = Exc();
  e->Settings().SetAutoContinue(true);
  e->Settings().SetAutoDelay(2);
  TExceptionBox box(e, false, false, true, measure_, screen_);
  ASSERT_EQ(box.TimerButton(), bContinueApplication);
  EXPECT_TRUE(box.Button(bContinueApplication).isDefault);  // the automatic action took the focus
  const int bw = box.Button(bContinueApplication).rect.w;   // 155
  clock.Advance(std::chrono::milliseconds(1000));
  EXPECT_TRUE(box.Tick());
  // Half of the 2000 ms has passed, so the mark stands at half of 155. Adding half the divisor
  // first rounds to the nearest pixel: 156000 / 2000 = 78, where plain division would give 77.
  EXPECT_EQ(box.CountdownX(), (1000 * bw + 1000) / 2000);
  EXPECT_FALSE(box.Tick());  // no move, no repaint
  clock.Advance(std::chrono::milliseconds(1000));
  box.Tick();
  // At exactly 2000 ms the button is not pressed yet; the delay must be exceeded, which the
  // further 10 ms do.
  EXPECT_FALSE(box.Closed());
  EXPECT_TRUE(gActions.empty());
  clock.Advance(std::chrono::milliseconds(10));
  box.Tick();
  EXPECT_TRUE(box.Closed());
  EXPECT_EQ(gActions, std::vector<TExceptAction>{eaContinueApplication});

  // A click stops it for good, also one that does not close the box.
  auto e2 = Exc();
  e2->Settings().SetAutoClose(1);
  e2->Settings().SetAutoDelay(1);
  TExceptionBox box2(e2, false, false, true, measure_, screen_);
  ASSERT_EQ(box2.TimerButton(), bCloseApplication);
  // The first box left its continue action here, and the count at the end must hold the save
  // alone.
  gActions.clear();
  box2.Click(bSaveBugReport);
  // Five times the delay: a countdown that was still running would have pressed close by now.
  clock.Advance(std::chrono::seconds(5));
  EXPECT_FALSE(box2.Tick());
  EXPECT_FALSE(box2.CountdownRunning());
  EXPECT_EQ(gActions.size(), 2u);  // the save's before and after handlers only
}

TEST_F(BoxTest, DetailsReshowsTheSizeableFullBoxWithoutSound) {
  auto e = Exc();
  e->Settings().SetAutoContinue(true);
  std::vector<std::tuple<bool, bool, bool>> shown;  // simple, sound, sizeable
  int round = 0;
  // The callback stands in for the window and runs once for each box shown. The first round clicks
  // show, which makes the dialog come back as a second, full box; the second round closes that one
  // and so ends the call.
  ShowExceptionDialog(e, TExceptionBox::kDetailBox, true, measure_, screen_, [&](TExceptionBox& box) {
    shown.emplace_back(box.DefaultMsgBox(), box.MakeSound(), box.Sizeable());
    if (round++ == 0)
      box.Click(bShowBugReport);
    else
      box.CloseRequest();
  });
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0], std::make_tuple(true, true, false));
  EXPECT_EQ(shown[1], std::make_tuple(false, false, true));
  EXPECT_TRUE(e->Settings().GetAutoShowBugReport());
  // Asking for the details switches the automatic continue off, so the second box does not close
  // itself while the report is being read.
  EXPECT_FALSE(e->Settings().GetAutoContinue());
  // Only the last action is compared, since the click on show was recorded before it.
  EXPECT_EQ(gActions.back(), eaContinueApplication);
}

TEST_F(BoxTest, SizeableBoxGrowsByTheTabsAndResizesOnlyUpwards) {
  auto e = Exc();
  e->Settings().SetAutoShowBugReport(true);
  TExceptionBox box(e, false, false, false, measure_, screen_);
  ASSERT_TRUE(box.Sizeable());
  EXPECT_FALSE(box.Button(bShowBugReport).visible);
  EXPECT_EQ(box.ClientWidth(), 664);
  const int base = 3 * 26 + 7 + 8;
  EXPECT_EQ(box.ClientHeight(), base + 491);
  EXPECT_EQ(box.TabsRect().x, 5);
  // With base at 93 the tabs start at 89 and are 664 - 15 = 649 by 491 - 6 = 485, the sizes from
  // which the growth below is reckoned.
  EXPECT_EQ(box.TabsRect().y, base - 4);
  EXPECT_EQ(box.TabsRect().w, 664 - 15);
  EXPECT_EQ(box.TabsRect().h, 491 - 6);
  const int continueX = box.Button(bContinueApplication).rect.x, sendX = box.Button(bSendBugReport).rect.x;
  // The first size, 664 by 584, is also the least. One pixel short in either direction refuses the
  // whole request, even when the other direction would grow, as with 800 by 583.
  EXPECT_FALSE(box.Resize(663, base + 491));
  EXPECT_FALSE(box.Resize(800, base + 490));
  // 100 wider and 50 higher. The tabs take up all of it, 649 to 749 and 485 to 535; the action
  // buttons follow the right edge while the report buttons stay on the left.
  EXPECT_TRUE(box.Resize(764, base + 541));
  EXPECT_EQ(box.Button(bContinueApplication).rect.x, continueX + 100);
  EXPECT_EQ(box.Button(bCloseApplication).rect.x, continueX + 100);
  EXPECT_EQ(box.Button(bSendBugReport).rect.x, sendX);
  EXPECT_EQ(box.TabsRect().w, 749);
  EXPECT_EQ(box.TabsRect().h, 535);
  // The screen limits the height.
  TQEScreen small = screen_;
  small.height = 400;
  TExceptionBox limited(e, false, false, false, measure_, small);
  // The box would like 584 pixels, more than this screen has, so the height comes from the screen
  // less five caption heights.
  EXPECT_EQ(limited.ClientHeight(), 400 - 5 * small.captionHeight);
  // Ctrl+C copies the report here, the message without details.
  EXPECT_NE(box.CopyText().find(u"exception message"), std::u16string::npos);
  auto plain = Exc("plain message");
  TExceptionBox without(plain, false, false, false, measure_, screen_);
  EXPECT_EQ(without.CopyText(), u"plain message.");
}

TEST(ExceptBoxText, MessagesBreakAtDotsAwayFromTheirEnds) {
  struct Case {
    std::u16string in, out;
  } cases[] = {
      {u"Abc. def. ghi. jkl. mno. pqrstu", u"Abc. def. ghi. jkl. mno. pqrstu"},  // 31: no ". " from 20 to 21
      {u"Short one. Still short. Yes.", u"Short one. Still short. Yes."},          // 28 characters
      {u"First part. Second part here. Third part. End.", u"First part. Second part here.\r\nThird part. End."},
  };
  // A break needs a dot and a space at least 20 characters from the start and some way before the
  // end. In the last text, 46 characters long, the dots stand at 10, 28 and 40; only the one at 28
  // lies far enough from both ends, and its space is replaced by the line break.
  for (const Case& c : cases) EXPECT_EQ(BreakExceptMessage(c.in), c.out);
}

TEST_F(BoxTest, HtmlPageKeepsReportTextAsText) {
  // The message tries to end a text area and start a script, which would work if the report went
  // into the page unescaped.
  auto e = Exc("</textarea><script>alert(1)</script>");
  std::string page = BuildExceptionHtmlPage(e->GetBugReport(false), e->Settings());
  EXPECT_EQ(page.find("<script>"), std::string::npos);
  EXPECT_NE(page.find("&lt;/textarea&gt;&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
  EXPECT_NE(page.find("visibility:hidden;"), std::string::npos);
  EXPECT_NE(page.find("getElementById('bugReport')"), std::string::npos);
  // The first line feed must follow a carriage return. A page without line breaks fails as well:
  // find gives npos on both sides, and npos + 1 is 0.
  EXPECT_EQ(page.find("\n"), page.find("\r\n") + 1);
  const std::string path = ::testing::TempDir() + "exception-page.html";
  // The unnamed stream is destroyed at the end of the statement, so the file is complete before
  // xmllint opens it.
  std::ofstream(path, std::ios::binary) << page;
  EXPECT_EQ(std::system(("xmllint --html --noout " + path + " 2>" + path + ".err").c_str()), 0);
  std::ifstream err(path + ".err");
  std::string errors((std::istreambuf_iterator<char>(err)), std::istreambuf_iterator<char>());
  // xmllint can complain and still return 0, so its error output must be empty too.
  EXPECT_EQ(errors, "");
  std::remove(path.c_str());
  std::remove((path + ".err").c_str());
}

}  // namespace
}  // namespace qix
