/*
 * Builds the About box in code, fills its texts from the language link and can roll the credits in
 * place of its panel. Shift with the right mouse button on the panel starts the roll; each timer
 * tick then advances fCreditStep and asks for a repaint, and PaintCredits derives the line
 * positions from that step. The last tick restores the panel and the input. Closing the box frees
 * it, and its destructor reports this through OnFreed.
 */
#include "ui/aboutquellmark.h"

#include <cmath>

#include "control/QMControl_type.h"
#include "core/base/dmLanguage.h"
#include "lib/localisation/lxLngLnk.h"
#include "platform/Dialogs.h"
#include "platform/Format.h"
#include "platform/typeinfo/Describe.h"
#include "ui/UrlOpener.h"

BOOST_DESCRIBE_STRUCT(TAboutBox, (plat::TForm), ())
QM_TYPEINFO_CLASS(TAboutBox, "aboutquellmark")

namespace {

TTextHeightFunc& TextHeightMeasure() {
  static TTextHeightFunc measure;
  return measure;
}

// Uses the installed measure if there is one, else an estimate from the font size: 12 points give
// 12 * 96 / 72 + 2 = 18 pixels, and 8 points give 12.67, rounded up to 13.
int TextHeightOf(std::string_view aText, const plat::TFont& aFont) {
  if (const TTextHeightFunc& m = TextHeightMeasure()) return m(aText, aFont);
  // A line of a font at 96 pixels per inch with its leading.
  return static_cast<int>(std::ceil(aFont.Size * 96.0 / 72.0 + 2.0));
}

// Blank credit lines are wide enough to cover what an earlier frame drew beneath them.
const std::string kBlankLine(50, ' ');

plat::TLabel* NewLabel(TAboutBox* aForm, plat::TControlBase* aParent, const char* aCaption, int aTop) {
  auto* l = new plat::TLabel(aForm);
  l->SetParent(aParent);
  l->SetCaption(aCaption);
  l->SetBounds(16, aTop, 250, 16);
  return l;
}

}  // namespace

// Returns the previous measure so that a caller can put it back; an empty function restores the
// estimate in TextHeightOf.
TTextHeightFunc SetAboutTextHeight(TTextHeightFunc aMeasure) {
  TTextHeightFunc previous = std::move(TextHeightMeasure());
  TextHeightMeasure() = std::move(aMeasure);
  return previous;
}

TAboutBox::TAboutBox(plat::TComponent* AOwner) : plat::TForm(AOwner) {
  SetName("AboutBox");
  SetCaption("About Quellmark");
  BorderStyle = plat::bsDialog;
  BorderIcons = plat::biSystemMenu;
  Position = plat::poScreenCenter;
  FormStyle = plat::fsStayOnTop;
  KeyPreview = true;
  SetBounds(0, 0, kClientWidth, kClientHeight);

  // Behind the panel: the roll shows when the panel hides.
  PaintBox_credits = new TCreditsPaintBox(this);
  PaintBox_credits->SetName("PaintBox_credits");
  PaintBox_credits->SetParent(this);
  PaintBox_credits->SetBounds(0, 0, 297, 201);
  PaintBox_credits->SetVisible(false);
  PaintBox_credits->OnPaint = [this](plat::TCanvas& c) { PaintCredits(c); };

  Panel1 = new plat::TPanel(this);
  Panel1->SetName("Panel1");
  Panel1->SetParent(this);
  Panel1->SetBevelOuter(plat::bvLowered);
  Panel1->SetBevelInner(plat::bvRaised);
  Panel1->SetBounds(8, 8, 281, 185);
  Panel1->OnMouseDown = [this](plat::TObject* s, plat::TMouseButton b, plat::TShiftState sh, int x, int y) {
    Panel1MouseDown(s, b, sh, x, y);
  };

  // The product's own texts.
  ProductName = NewLabel(this, Panel1, "Quellmark", 16);
  ProductName->SetName("ProductName");
  plat::TFont bold = ProductName->Font();
  bold.Bold = true;
  bold.Size = 12;
  ProductName->SetFont(bold);
  // The larger bold font needs more than the 16 pixels NewLabel gives; 16 + 22 = 38 still ends
  // above the next label at 42.
  ProductName->SetHeight(22);
  lblPatentPending = NewLabel(this, Panel1, "Patent pending", 42);
  lblPatentPending->SetName("lblPatentPending");
  // This caption is a placeholder until UpdateVersionLabel writes the version during DoCreate.
  lbl_version = NewLabel(this, Panel1, "Version : ", 66);
  lbl_version->SetName("lbl_version");
  Comments = NewLabel(this, Panel1, "Battery monitoring system", 90);
  Comments->SetName("Comments");
  Copyright = NewLabel(this, Panel1, "\xC2\xA9 The Quellmark developers", 114);
  Copyright->SetName("Copyright");
  Label1 = NewLabel(this, Panel1, "Online help", 146);
  Label1->SetName("Label1");
  Label1->SetCursor(plat::crHandPoint);
  plat::TFont link = Label1->Font();
  link.Underline = true;
  link.Color = plat::clHotLight;
  Label1->SetFont(link);
  Label1->SetHint(kHelpUrl);
  Label1->SetShowHint(true);
  Label1->OnClick = [this](plat::TObject* s) { Label1Click(s); };

  OKButton = new plat::TButton(this);
  OKButton->SetName("OKButton");
  OKButton->SetParent(this);
  OKButton->SetCaption("OK");
  OKButton->ModalResult = plat::mrOk;
  OKButton->Default = true;
  OKButton->SetBounds(114, 198, 75, 25);
  OKButton->OnClick = [this](plat::TObject* s) { OKButtonClick(s); };

  tmrCredits = new plat::TTimer(this);
  tmrCredits->SetName("tmrCredits");
  tmrCredits->SetEnabled(false);
  tmrCredits->SetInterval(kCreditFrameMs);
  tmrCredits->OnTimer = [this](plat::TObject*) { CreditsTick(); };

  // PaintCredits reads entries 0 to kCreditLineCount - 1, so this list and that count must change
  // together.
  fCredits = {"Quellmark",         kBlankLine,      "The development team:", kBlankLine,
              "Orla Fenwick-Tass", "Bram Quillon",  "Ines Marovath",         "Tobiah Kestrel",
              "Wen Lirado",        "Saskia Ondrell", "Kaito Vesparin",       "Lucia Brandholm",
              kBlankLine,          kBlankLine,      kBlankLine,              kBlankLine};

  lxLang1 = CreateFormLangLinked(*this);
  lxLang1->OnChangeLanguage = [this](plat::TObject* s) { lxLang1ChangeLanguage(s); };

  // The handlers must be in place before DoCreate, which runs FormCreate; that in turn needs
  // lxLang1 and the labels to exist already.
  OnCreate = [this](plat::TObject* s) { FormCreate(s); };
  OnClose = [this](plat::TObject* s, plat::TCloseAction& a) { FormClose(s, a); };
  OnKeyPress = [this](plat::TObject* s, char32_t& k) { FormKeyPress(s, k); };
  DoCreate();
}

TAboutBox::~TAboutBox() {
  // Run here, not from the base class's destroy event, while the box is whole.
  FormDestroy(this);
}

void TAboutBox::FormCreate(plat::TObject* Sender) { lxLang1ChangeLanguage(Sender); }

// The version label comes last because the form's language texts may replace its caption with one
// that lacks the version.
void TAboutBox::lxLang1ChangeLanguage(plat::TObject*) {
  ApplyFormLangTexts(*lxLang1, *this, "TAboutBox");
  UpdateVersionLabel();
}

void TAboutBox::UpdateVersionLabel() {
  std::string pattern = lxLang1->GetTextOrDefault("IDS_400000");
  // A missing or empty translation falls back to English; a translated pattern needs its own %s to
  // show the version.
  if (pattern.empty()) pattern = "Version : %s";
  lbl_version->SetCaption(plat::Format(pattern, TQMControl::GetVersionString()));
}

// The box is released once closed, so a holder must drop its pointer when OnFreed is called.
void TAboutBox::FormClose(plat::TObject*, plat::TCloseAction& Action) { Action = plat::caFree; }

void TAboutBox::FormDestroy(plat::TObject*) {
  if (OnFreed) OnFreed();
}

// A capital L steps to the next language and warns about a restart; other keys, and any key during
// the roll, are ignored.
void TAboutBox::FormKeyPress(plat::TObject*, char32_t& Key) {
  if (Key != U'L' || Rolling()) return;
  TlxLangDispatcher* dispatcher = lxLang1->LangDispatcher();
  if (!dispatcher || dispatcher->NumOfLanguages() < 1) return;
  // Language numbers start at 1 and wrap: with three languages 1 becomes 2, and 3 becomes 3 % 3 +
  // 1 = 1. The check above also keeps the divisor from being zero.
  dispatcher->SetActiveLanguage(dispatcher->ActiveLanguage() % dispatcher->NumOfLanguages() + 1);
  plat::Dialogs().MessageDlg(lxLang1->GetTextOrDefault("dlgLangWarnRestart"), plat::TMsgDlgType::mtWarning,
                             plat::mbOK);
}

void TAboutBox::OKButtonClick(plat::TObject*) { Close(); }

void TAboutBox::Label1Click(plat::TObject*) { OpenUrl(kHelpUrl); }

void TAboutBox::Panel1MouseDown(plat::TObject*, plat::TMouseButton Button, plat::TShiftState Shift, int, int) {
  if (Button != plat::mbRight || !(Shift & plat::ssShift) || Rolling()) return;
  // Measured at each start, before the first paint, because PaintCredits spaces the lines by it.
  fLineHeight = TextHeightOf("0", PaintBox_credits->Font());
  // The step leaves its idle value before the paint box is shown, since PaintCredits draws nothing
  // unless the credits roll.
  fCreditStep = 0;
  // No input while the credits roll: the box is disabled until the last frame.
  SetEnabled(false);
  Panel1->Hide();
  PaintBox_credits->Show();
  PaintBox_credits->Invalidate();
  tmrCredits->SetEnabled(true);
}

// Moves the credits by one step per tick. The tick after the last step undoes what Panel1MouseDown
// did: timer off, step back to -1, panel in front and the box enabled again, without which it
// would take no input.
void TAboutBox::CreditsTick() {
  if (fCreditStep < LastCreditStep()) {
    ++fCreditStep;
    PaintBox_credits->Invalidate();
    return;
  }
  tmrCredits->SetEnabled(false);
  fCreditStep = -1;
  PaintBox_credits->Hide();
  Panel1->Show();
  SetEnabled(true);
}

void TAboutBox::PaintCredits(plat::TCanvas& aCanvas) const {
  if (!Rolling()) return;
  aCanvas.Font = PaintBox_credits->Font();
  aCanvas.Brush.Color = PaintBox_credits->Color();
  // The solid brush fills the background behind each text, which is how a line wipes what the
  // previous frame left there.
  aCanvas.Brush.Style = plat::bsSolid;
  for (int i = 0; i < kCreditLineCount; ++i) {
    const int y = fLineHeight * i - fCreditStep + kCreditTopOffset;
    aCanvas.DrawText(fCredits[static_cast<size_t>(i)],
                     plat::TRect{kCreditLeft, y, PaintBox_credits->Width(), y + fLineHeight},
                     plat::DT_SINGLELINE | plat::DT_NOPREFIX);
  }
}
