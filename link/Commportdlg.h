#pragma once
// The BMS port selection dialog ("Quellmark BMS port selection") as a headless form: the label, the
// combo box of the ports that are available now (the RS-485 port never among them) with "Disable
// BMS" last, and the OK and Cancel buttons that report the result through OnUserSelectPort. It is
// shown modally through the form host under its class name "TFrmCommportdlg", always on top and
// centred on the screen; its view (link/qt) shows the controls and hands the operator's choice and
// buttons back. Tests drive it with a scripted form host.
//
// Threads: the main thread only. Showing tests every port number, which opens and closes each
// device once. The captions come from the form's own translation component (keys of its class),
// the port texts from the language module ("IDS_218000" to "IDS_218002").

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/Forms.h"
#include "platform/StdCtrls.h"

class TlxLangLinked;

using TCommPortNotify = std::function<void(int aPortNo)>;

class TFrmCommportdlg : public plat::TForm {
 public:
  static constexpr int kClientWidth = 280, kClientHeight = 112;

  explicit TFrmCommportdlg(plat::TComponent* AOwner = nullptr);

  // Stores the BMS port and the RS-485 port and shows the form modally: the combo box is filled
  // anew when it shows. Returns the modal result (mrOk, or mrCancel).
  int ShowModal(uint8_t aBmsPort, int aCUPort);

  // The combo box: its list, the entry selected (-1 none) and its edit text.
  std::vector<std::string> Items() const;
  int ItemIndex() const { return ComboBox1->ItemIndex(); }
  // Selects an entry (-1 none); the edit text becomes the entry's text.
  void SetItemIndex(int aIndex);
  std::string Text() const { return ComboBox1->Text(); }

  // The buttons. OK: the port of the selected entry, or 0 when nothing or "Disable BMS" is
  // selected, reported through OnUserSelectPort when it is set; then the form closes. Cancel (and
  // Escape, and the close box) only closes it: nothing is reported.
  void OKBtnClick();
  void CancelBtnClick();

  TCommPortNotify OnUserSelectPort;

  // Controls (owned by the form).
  plat::TLabel* Label1;
  plat::TComboBox* ComboBox1;
  plat::TButton *OKBtn, *CancelBtn;
  TlxLangLinked* lxLang1;

  uint8_t FComm_number = 0;  // the BMS port given on opening; the chosen port after OK
  int fCU_Port = 0;           // the RS-485 port, never offered
  std::array<uint8_t, 16> ports_found{};  // the offered ports in list order, the rest 0
  int AvailablePorts = 0;                 // entries of ports_found in use

 private:
  void FormShow();
  void Finish(plat::TModalResult aResult, int aPort);
};
QM_DECLARE_TYPEINFO(TFrmCommportdlg);
