#include "link/Commportdlg.h"

#include "core/base/dmLanguage.h"
#include "platform/serial/EventSerialPort.h"

namespace {

constexpr int kHighestPort = 16;

std::string LangText(std::string_view aKey, std::string aEnglish) {
  GetLangText(aKey, false, aEnglish);
  return aEnglish;
}

std::string CommText() { return LangText("IDS_218000", "Comm "); }

}  // namespace

void TFrmCommportdlg::ShowModal(uint8_t aBmsPort, int aCUPort) {
  FComm_number = aBmsPort;
  fCU_Port = aCUPort;
  fModalResult = plat::mrNone;
  FormShow();
}

void TFrmCommportdlg::FormShow() {
  fItems.clear();
  fItemIndex = -1;
  fText = FComm_number != 0 ? CommText() + std::to_string(FComm_number) : LangText("IDS_218001", "No port selected");
  ports_found.fill(0);
  AvailablePorts = 0;
  for (int port = 1; port <= kHighestPort; ++port) {
    if (port == fCU_Port || !plat::EventSerialPort::IsPortAvailable(port)) continue;
    ports_found[static_cast<size_t>(AvailablePorts++)] = static_cast<uint8_t>(port);
    fItems.push_back(CommText() + std::to_string(port));
  }
  fItems.push_back(LangText("IDS_218002", "Disable BMS"));
}

void TFrmCommportdlg::SetItemIndex(int aIndex) {
  if (aIndex < -1 || aIndex >= static_cast<int>(fItems.size())) aIndex = -1;
  fItemIndex = aIndex;
  if (aIndex >= 0) fText = fItems[static_cast<size_t>(aIndex)];
}

void TFrmCommportdlg::OKBtnClick() {
  int port = 0;
  if (fItemIndex >= 0 && fItemIndex < AvailablePorts) port = ports_found[static_cast<size_t>(fItemIndex)];
  FComm_number = static_cast<uint8_t>(port);
  Close(plat::mrOk, port);
}

void TFrmCommportdlg::CancelBtnClick() { Close(plat::mrCancel, FComm_number); }

void TFrmCommportdlg::Close(plat::TModalResult aResult, int aPort) {
  if (OnUserSelectPort) OnUserSelectPort(aPort);
  fModalResult = aResult;
}
