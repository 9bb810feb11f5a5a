/*
 * Builds a small dialog in code: a bevelled panel with four stacked labels, an OK button below it,
 * and a version text read from the running program's own file. Everything happens in the
 * constructor, and DoCreate comes last, when the controls and the version text are in place. The
 * panel, labels and button get the form as owner, while the version reader is a plain object that
 * the destructor deletes.
 */
#include "graphs/uAboutGraphBox.h"

#include "platform/CommandLine.h"
#include "platform/Format.h"
#include "platform/typeinfo/Describe.h"
#include "ui/FormLanguage.h"

BOOST_DESCRIBE_STRUCT(TAboutGraphBox, (plat::TForm), ())
QM_TYPEINFO_CLASS(TAboutGraphBox, "uAboutGraphBox")

namespace {
// The form owns the label, while aParent is the control it sits in. The callers pass 16, 48, 80
// and 112 as aTop, so the labels, 16 high, stand 32 apart.
plat::TLabel* NewLabel(TAboutGraphBox* aForm, plat::TControlBase* aParent, const char* aName, const char* aCaption,
                       int aTop) {
  auto* l = new plat::TLabel(aForm);
  l->SetName(aName);
  l->SetParent(aParent);
  l->SetCaption(aCaption);
  l->SetBounds(16, aTop, 250, 16);
  return l;
}
}  // namespace

TAboutGraphBox::TAboutGraphBox(plat::TComponent* AOwner) : plat::TForm(AOwner) {
  SetName("AboutGraphBox");
  SetCaption("About");
  BorderStyle = plat::bsDialog;
  BorderIcons = plat::biSystemMenu;
  Position = plat::poScreenCenter;
  SetBounds(0, 0, kClientWidth, kClientHeight);

  Panel1 = new plat::TPanel(this);
  Panel1->SetName("Panel1");
  Panel1->SetParent(this);
  Panel1->SetBevelOuter(plat::bvRaised);
  Panel1->SetBevelInner(plat::bvLowered);
  Panel1->SetBounds(8, 8, 282, 161);

  // The texts of the box are ours: the program's name and what its graphs show.
  ProductName = NewLabel(this, Panel1, "ProductName", "Quellmark graphs", 16);
  plat::TFont bold = ProductName->Font();
  bold.Bold = true;
  bold.Size = 10;
  ProductName->SetFont(bold);
  Version = NewLabel(this, Panel1, "Version", "", 48);
  Comments = NewLabel(this, Panel1, "Comments", "Cell readings and alarm limits", 80);
  Copyright = NewLabel(this, Panel1, "Copyright", "Battery monitoring system", 112);

  OKButton = new plat::TButton(this);
  OKButton->SetName("OKButton");
  OKButton->SetParent(this);
  OKButton->SetCaption("OK");
  OKButton->ModalResult = plat::mrOk;
  OKButton->Default = true;
  // Centred in the client width: (298 - 75) / 2 gives 111. The panel ends at 8 + 161 = 169, which
  // leaves 9 above the button.
  OKButton->SetBounds(111, 178, 75, 25);
  // Not modal: OK closes the box.
  OKButton->OnClick = [this](plat::TObject*) { Close(); };

  lxLang = CreateFormLanguage(*this, "lxLang");

  fFileVersion = new TrsFileVersion();
  std::string program = plat::ParamStr(0);
  // Without a program name, the Linux link to the running executable stands in.
  if (program.empty()) program = "/proc/self/exe";
  fFileVersion->GetFileVersion(program);
  Version->SetCaption(plat::Format("%d.%d.%d build %d", fFileVersion->Major(), fFileVersion->Minor(),
                                   fFileVersion->Release(), fFileVersion->Build()));
  DoCreate();
}

TAboutGraphBox::~TAboutGraphBox() { delete fFileVersion; }
