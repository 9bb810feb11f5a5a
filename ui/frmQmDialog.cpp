/*
 * Builds a small information box in code and keeps its window caption in the owner's hands. The
 * constructor creates the controls, connects the language object and the create handler, and calls
 * DoCreate last, when everything FormCreate touches exists. Each language change applies the
 * form's texts again and then puts fTitle back as the caption.
 */
#include "ui/frmQmDialog.h"

#include "core/base/dmLanguage.h"
#include "lib/localisation/lxLngLnk.h"
#include "platform/typeinfo/Describe.h"

BOOST_DESCRIBE_STRUCT(TFrmQmDialog, (plat::TForm), ())
QM_TYPEINFO_CLASS(TFrmQmDialog, "frmQmDialog")

TFrmQmDialog::TFrmQmDialog(plat::TComponent* Owner, std::string Title, std::string Caption)
    : plat::TForm(Owner), fTitle(std::move(Title)) {
  SetName("FrmQmDialog");
  SetCaption("QmDialog");
  BorderStyle = plat::bsDialog;
  BorderIcons = plat::biSystemMenu;
  Position = plat::poOwnerFormCenter;
  SetBounds(0, 0, kClientWidth, kClientHeight);

  Image1 = new plat::TImage(this);
  Image1->SetName("Image1");
  Image1->SetParent(this);
  Image1->SetBounds(16, 16, 32, 32);

  lblText = new plat::TLabel(this);
  lblText->SetName("lblText");
  lblText->SetParent(this);
  lblText->WordWrap = true;
  lblText->AutoSize = false;
  lblText->SetBounds(64, 16, 200, 72);
  lblText->SetCaption(std::move(Caption));

  btnOK = new plat::TButton(this);
  btnOK->SetName("btnOK");
  btnOK->SetParent(this);
  btnOK->SetCaption("OK");
  btnOK->ModalResult = plat::mrOk;
  btnOK->Default = true;
  btnOK->SetBounds(151, 100, 75, 25);
  btnOK->OnClick = [this](plat::TObject* s) { btnOKClick(s); };

  lxLang1 = CreateFormLangLinked(*this);
  lxLang1->OnChangeLanguage = [this](plat::TObject*) { ApplyTexts(); };

  OnCreate = [this](plat::TObject* s) { FormCreate(s); };
  DoCreate();
}

void TFrmQmDialog::ApplyTexts() {
  // The window caption is the title the owner gave, in whatever language it chose.
  ApplyFormLangTexts(*lxLang1, *this, "TFrmQmDialog");
  SetCaption(fTitle);
}

void TFrmQmDialog::FormCreate(plat::TObject*) {
  Image1->SetPicture({plat::kSystemInformationIcon});
  ApplyTexts();
  // Replaces the 200 set in the constructor: at a Width() of 377 the label gets 377 - 64 - 20 =
  // 293.
  lblText->SetWidth(Width() - lblText->Left() - 20);
}

void TFrmQmDialog::btnOKClick(plat::TObject*) {
  // Calling an empty std::function throws, so the test lets the box run without a handler.
  if (OnOK) OnOK(btnOK);
}
