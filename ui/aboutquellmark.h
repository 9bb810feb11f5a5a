#pragma once
// The about box of the main window: the product, the program's version, a help link and a hidden
// credits roll (right button with Shift on the panel); a capital "L" moves every window to the next
// language. Not modal; closing frees it, and the opener's reference is cleared through OnFreed so
// that the next About makes a new box. Main thread.
//
// The roll draws the same frames as the original one but one per 30 ms timer tick instead of in a
// loop with pauses: the main thread stays free for the scan thread's redraws and the Modbus coil
// requests, and the box takes no input until the roll is over.

#include <array>
#include <functional>
#include <string>
#include <string_view>

#include "platform/ExtCtrls.h"
#include "platform/Forms.h"
#include "platform/StdCtrls.h"
#include "platform/Timers.h"

class TlxLangLinked;

// The surface the credits roll on: the interface paints it through OnPaint.
class TCreditsPaintBox : public plat::TControlBase {
 public:
  explicit TCreditsPaintBox(plat::TComponent* AOwner) : plat::TControlBase(AOwner, nullptr) {}
  std::function<void(plat::TCanvas& aCanvas)> OnPaint;
  void Paint(plat::TCanvas& aCanvas) const {
    if (OnPaint) OnPaint(aCanvas);
  }
};

// The height of a text in a font, as the interface measures it; without the interface an estimate
// from the font's size (13 pixels for 8 points).
using TTextHeightFunc = std::function<int(std::string_view aText, const plat::TFont& aFont)>;
TTextHeightFunc SetAboutTextHeight(TTextHeightFunc aMeasure);

class TAboutBox : public plat::TForm {
 public:
  static constexpr int kClientWidth = 304;
  static constexpr int kClientHeight = 229;
  static constexpr int kCreditLineCount = 16;
  static constexpr int kCreditLeft = 60;
  static constexpr int kCreditTopOffset = 100;
  static constexpr uint32_t kCreditFrameMs = 30;
  // Our help page (a reserved example domain until the product has one).
  static constexpr const char* kHelpUrl = "https://help.quellmark.example/";

  explicit TAboutBox(plat::TComponent* AOwner);
  ~TAboutBox() override;

  plat::TPanel* Panel1;
  plat::TLabel* ProductName;
  plat::TLabel* lblPatentPending;
  plat::TLabel* lbl_version;
  plat::TLabel* Label1;
  plat::TLabel* Comments;
  plat::TLabel* Copyright;
  TCreditsPaintBox* PaintBox_credits;
  plat::TButton* OKButton;
  plat::TTimer* tmrCredits;
  TlxLangLinked* lxLang1;

  const std::array<std::string, kCreditLineCount>& CreditLines() const { return fCredits; }
  // Told when the box is being destroyed (the opener forgets it).
  std::function<void()> OnFreed;

  void FormCreate(plat::TObject* Sender);
  void FormClose(plat::TObject* Sender, plat::TCloseAction& Action);
  void FormDestroy(plat::TObject* Sender);
  // "L" (capital): the next language, and the warning that a restart is needed.
  void FormKeyPress(plat::TObject* Sender, char32_t& Key);
  void OKButtonClick(plat::TObject* Sender);
  void Label1Click(plat::TObject* Sender);
  // Right button with Shift: the credits roll.
  void Panel1MouseDown(plat::TObject* Sender, plat::TMouseButton Button, plat::TShiftState Shift, int X, int Y);
  void lxLang1ChangeLanguage(plat::TObject* Sender);
  // "Version : %s" with the program's four version numbers, in the active language.
  void UpdateVersionLabel();

  // The roll: whether it runs, the frame shown (s) and the last one (10 h + 100).
  bool Rolling() const { return fCreditStep >= 0; }
  int CreditStep() const { return fCreditStep; }
  int LastCreditStep() const { return 10 * fLineHeight + kCreditTopOffset; }
  int LineHeight() const { return fLineHeight; }
  // Draws the frame shown: line i at x 60, y = h i - s + 100.
  void PaintCredits(plat::TCanvas& aCanvas) const;

 private:
  void CreditsTick();
  std::array<std::string, kCreditLineCount> fCredits;
  int fCreditStep = -1;
  int fLineHeight = 13;
};
QM_DECLARE_TYPEINFO(TAboutBox);
