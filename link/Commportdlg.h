#pragma once
// The BMS port selection dialog as a headless form: its texts, the combo box of ports that are
// available now (the RS-485 port never among them), "Disable BMS" last, and the OK and Cancel
// actions that report the result through OnUserSelectPort. The operator interface's window shows
// this form and forwards the operator's choice and buttons; tests drive it directly.
//
// Threads: the main thread only. Showing tests every port number, which opens and closes each
// device once.

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/Dialogs.h"

using TCommPortNotify = std::function<void(int aPortNo)>;

class TFrmCommportdlg {
 public:
  TFrmCommportdlg() = default;

  std::string Caption() const { return "Quellmark BMS port selection"; }
  std::string LabelCaption() const { return "Select comm port"; }

  // Stores the BMS port and the RS-485 port and shows the form: the combo box is filled anew.
  // The form stays shown until OK or Cancel.
  void ShowModal(uint8_t aBmsPort, int aCUPort);
  // mrNone while shown, mrOk or mrCancel after the form closed.
  plat::TModalResult ModalResult() const { return fModalResult; }

  // The combo box: its list, the entry selected (-1 none) and its edit text.
  const std::vector<std::string>& Items() const { return fItems; }
  int ItemIndex() const { return fItemIndex; }
  // Selects an entry (-1 none); the edit text becomes the entry's text.
  void SetItemIndex(int aIndex);
  const std::string& Text() const { return fText; }

  // The buttons. OK: the port of the selected entry, or 0 when nothing or "Disable BMS" is
  // selected. Cancel: the port given on opening. Each reports the result through
  // OnUserSelectPort when it is set, then closes the form.
  void OKBtnClick();
  void CancelBtnClick();

  TCommPortNotify OnUserSelectPort;

  uint8_t FComm_number = 0;  // the BMS port given on opening; the chosen port after OK
  int fCU_Port = 0;           // the RS-485 port, never offered
  std::array<uint8_t, 16> ports_found{};  // the offered ports in list order, the rest 0
  int AvailablePorts = 0;                 // entries of ports_found in use

 private:
  void FormShow();
  void Close(plat::TModalResult aResult, int aPort);

  std::vector<std::string> fItems;
  int fItemIndex = -1;
  std::string fText;
  plat::TModalResult fModalResult = plat::mrNone;
};
