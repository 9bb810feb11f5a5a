/*
 * Builds the port selection form in code and turns the operator's choice into a port number.
 * ShowModal stores the two ports, the OnShow handler fills the list from them, and OK maps the
 * selected entry back to a port. The list and ports_found are filled in step, so an entry's index
 * is also the index of its port. Only OK reports a port, with 0 standing for none.
 */
#include "link/Commportdlg.h"

#include "core/base/dmLanguage.h"
#include "lib/localisation/lxLngLnk.h"
#include "platform/serial/EventSerialPort.h"
#include "platform/typeinfo/Describe.h"

BOOST_DESCRIBE_STRUCT(TFrmCommportdlg, (plat::TForm), ())
QM_TYPEINFO_CLASS(TFrmCommportdlg, "Commportdlg")

namespace {

// Must not exceed the 16 elements of ports_found, as each port up to here may take one.
constexpr int kHighestPort = 16;

std::string LangText(std::string_view aKey, std::string aEnglish) {
  GetLangText(aKey, false, aEnglish);
  return aEnglish;
}

std::string CommText() { return LangText("IDS_218000", "Comm "); }

template <class C>
C* Make(plat::TForm* aForm, const char* aName, int aLeft, int aTop, int aWidth, int aHeight) {
  // The form owns the control through the constructor argument, so nothing here deletes it.
  auto* c = new C(aForm);
  c->SetName(aName);
  c->SetParent(aForm);
  c->SetBounds(aLeft, aTop, aWidth, aHeight);
  return c;
}

}  // namespace

TFrmCommportdlg::TFrmCommportdlg(plat::TComponent* AOwner) : plat::TForm(AOwner) {
  SetName("FrmCommportdlg");
  SetCaption("Quellmark BMS port selection");
  BorderStyle = plat::bsDialog;
  BorderIcons = plat::biSystemMenu;
  Position = plat::poScreenCenter;
  FormStyle = plat::fsStayOnTop;
  SetBounds(0, 0, kClientWidth, kClientHeight);
  Label1 = Make<plat::TLabel>(this, "Label1", 16, 14, 248, 17);
  Label1->SetCaption("Select comm port");
  ComboBox1 = Make<plat::TComboBox>(this, "ComboBox1", 16, 34, 248, 23);
  OKBtn = Make<plat::TButton>(this, "OKBtn", 56, 74, 96, 27);
  OKBtn->SetCaption("OK");
  OKBtn->Default = true;
  OKBtn->OnClick = [this](plat::TObject*) { OKBtnClick(); };
  CancelBtn = Make<plat::TButton>(this, "CancelBtn", 168, 74, 96, 27);
  CancelBtn->SetCaption("Cancel");
  CancelBtn->Cancel = true;
  CancelBtn->OnClick = [this](plat::TObject*) { CancelBtnClick(); };
  // The helper applies the active language to the controls now and on every switch.
  lxLang1 = CreateFormLangLinked(*this);
  OnShow = [this](plat::TObject*) { FormShow(); };
  DoCreate();
}

int TFrmCommportdlg::ShowModal(uint8_t aBmsPort, int aCUPort) {
  // Both values must be stored before the form is shown, because FormShow reads them.
  FComm_number = aBmsPort;
  fCU_Port = aCUPort;
  return plat::TForm::ShowModal();
}

void TFrmCommportdlg::FormShow() {
  ComboBox1->Items().Clear();
  // The selection is cleared before the text is set, since selecting an entry also changes the
  // edit text.
  ComboBox1->SetItemIndex(-1);
  ComboBox1->SetText(FComm_number != 0 ? CommText() + std::to_string(FComm_number)
                                       : LangText("IDS_218001", "No port selected"));
  ports_found.fill(0);
  AvailablePorts = 0;
  for (int port = 1; port <= kHighestPort; ++port) {
    // The RS-485 port is compared first, so it is skipped without being opened for the test.
    if (port == fCU_Port || !plat::EventSerialPort::IsPortAvailable(port)) continue;
    // With ports 1, 3 and 5 available and 3 as the RS-485 port, ports_found starts with 1 and 5,
    // AvailablePorts is 2, and "Disable BMS" gets index 2.
    ports_found[static_cast<size_t>(AvailablePorts++)] = static_cast<uint8_t>(port);
    ComboBox1->Items().Add(CommText() + std::to_string(port));
  }
  ComboBox1->Items().Add(LangText("IDS_218002", "Disable BMS"));
}

std::vector<std::string> TFrmCommportdlg::Items() const {
  std::vector<std::string> items;
  for (int i = 0; i < ComboBox1->Items().Count(); ++i) items.push_back(ComboBox1->Items().Get(i));
  return items;
}

void TFrmCommportdlg::SetItemIndex(int aIndex) { ComboBox1->SetItemIndex(aIndex); }

void TFrmCommportdlg::OKBtnClick() {
  const int index = ComboBox1->ItemIndex();
  int port = 0;
  // "Disable BMS" has the index AvailablePorts and no selection has -1; both fail this test and
  // leave port at 0.
  if (index >= 0 && index < AvailablePorts) port = ports_found[static_cast<size_t>(index)];
  FComm_number = static_cast<uint8_t>(port);
  Finish(plat::mrOk, port);
}

// Cancel leaves the link as it was: no port is reported, so nothing is switched or logged.
void TFrmCommportdlg::CancelBtnClick() { SetModalResult(plat::mrCancel); }

void TFrmCommportdlg::Finish(plat::TModalResult aResult, int aPort) {
  // The handler runs before the modal result is set, and FComm_number already holds the new port
  // by then.
  if (OnUserSelectPort) OnUserSelectPort(aPort);
  SetModalResult(aResult);
}
