// The answers that a test gives the real program: in order, by button name, only buttons the box
// offers, files by "file:", and the cautious default when the script has run out.

#include <gtest/gtest.h>

#include "platform/DialogScript.h"

using namespace plat;

TEST(DialogScript, AnswersInOrderAndFallsBackToTheCautiousDefault) {
  TDialogScript script(" No, yes ,Ignore,file:/tmp/a b.cfg,OK,cancel");
  const struct {
    unsigned buttons;
    int expected;
  } boxes[] = {
      {mbYesNoCancel, mrNo},
      {mbYesNo, mrYes},
      {mbOK | mbIgnore, mrIgnore},
  };
  for (const auto& b : boxes) EXPECT_EQ(script.MessageDlg("text", TMsgDlgType::mtWarning, b.buttons), b.expected);
  EXPECT_EQ(script.PromptForOpenFile({"Open", "", "", "", ""}), std::optional<std::string>("/tmp/a b.cfg"));
  // "OK" on a box without OK is not a choice the operator could make: the cautious answer.
  EXPECT_EQ(script.MessageDlg("text", TMsgDlgType::mtWarning, mbYesNo), mrNo);
  EXPECT_EQ(script.PromptForSaveFile({"Save", "", "", "", ""}), std::nullopt);
  EXPECT_EQ(script.Remaining(), 0u);
  EXPECT_EQ(script.MessageDlg("text", TMsgDlgType::mtWarning, mbAbort | mbIgnore), mrAbort);
  EXPECT_EQ(script.MessageDlg("text", TMsgDlgType::mtInformation, mbOK), mrOk);
  EXPECT_EQ(script.PromptForOpenFile({"Open", "", "", "", ""}), std::nullopt);
}

TEST(DialogScript, AnEmptyScriptAnswersEverythingCautiously) {
  TDialogScript script(",, ,");
  EXPECT_EQ(script.Remaining(), 0u);
  EXPECT_EQ(script.MessageDlg("t", TMsgDlgType::mtWarning, mbYesNoCancel), mrCancel);
  EXPECT_EQ(ModalResultOfName("IGNORE"), mrIgnore);
  EXPECT_EQ(ModalResultOfName("maybe"), mrNone);
}
