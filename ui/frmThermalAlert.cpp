/*
 * Builds the thermal notice and turns it to whatever state SetState is given. A warning or a
 * cut-off changes icon, caption and text, which are looked up through lxLang1 at that moment; the
 * other two states close the form. SetState never shows the form, so that is left to the caller.
 */
#include "ui/frmThermalAlert.h"

#include "lib/localisation/lxLngLnk.h"
#include "platform/typeinfo/Describe.h"
#include "ui/FormLanguage.h"

BOOST_DESCRIBE_STRUCT(TFormThermalAlert, (plat::TForm), ())
QM_TYPEINFO_CLASS(TFormThermalAlert, "frmThermalAlert")

TFormThermalAlert::TFormThermalAlert(plat::TComponent* AOwner) : plat::TForm(AOwner) {
  SetName("FormThermalAlert");
  BorderStyle = plat::bsDialog;
  Position = plat::poOwnerFormCenter;
  BorderIcons = plat::biSystemMenu;
  SetBounds(0, 0, kClientWidth, kClientHeight);

  Image1 = new plat::TImage(this);
  Image1->SetName("Image1");
  Image1->SetParent(this);
  Image1->SetBounds(16, 24, 33, 33);

  lblText = new plat::TLabel(this);
  lblText->SetName("lblText");
  lblText->SetParent(this);
  lblText->WordWrap = true;
  lblText->AutoSize = false;
  lblText->SetBounds(64, 24, 351, 78);

  btnOK = new plat::TButton(this);
  btnOK->SetName("btnOK");
  btnOK->SetParent(this);
  btnOK->SetCaption("OK");
  btnOK->ModalResult = plat::mrOk;
  btnOK->Default = true;
  btnOK->SetBounds(180, 112, 75, 25);

  lxLang1 = CreateFormLanguage(*this);

  OnCreate = [this](plat::TObject* s) { FormCreate(s); };
  OnResize = [this](plat::TObject* s) { FormResize(s); };
  DoCreate();
}

std::string TFormThermalAlert::Text(const char* aKey) const { return lxLang1->GetTextOrDefault(aKey); }

void TFormThermalAlert::FormCreate(plat::TObject*) { Image1->SetPicture({plat::kSystemInformationIcon}); }

void TFormThermalAlert::FormResize(plat::TObject*) {
  // At a Width() of 435 this gives 435 - 64 - 20 = 351, the width the constructor sets.
  lblText->SetWidth(Width() - lblText->Left() - 20);
}

void TFormThermalAlert::SetState(TThermalState aState) {
  // Recorded before the switch, so fState also follows the states that close the form.
  fState = aState;
  switch (aState) {
    case trNotStarted:
    case trDetected: Close(); break;
    case trWarn:
      Image1->SetPicture({plat::kSystemInformationIcon});
      SetCaption(Text("titleStringWarn"));
      lblText->SetCaption(Text("textStringWarn"));
      break;
    case trCutoff:
      Image1->SetPicture({plat::kSystemWarningIcon});
      SetCaption(Text("titleStringDisconnect"));
      lblText->SetCaption(Text("textStringDisconnect"));
      break;
  }
  // Reached after every case, the closing ones too, since each break leaves only the switch.
  FormResize(this);
}
