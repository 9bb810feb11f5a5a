#pragma once
// The central-server dialog: the operator edits the connection's settings (Enabled, Host, Port,
// RemoteControl of [CentralServer]), applies them to the running connection and watches its state,
// the connect time-out counting down and the events waiting to be sent. The main window makes it
// once, at its first show, keeps it until the end and hands it every WM_APP_SERVER_STATE it gets,
// shown or not. Main thread only; the settings are read and written through their locked
// accessors, because request threads write them too.

#include <string>

#include "core/base/QMTypes.h"
#include "platform/Forms.h"
#include "platform/Messages.h"
#include "platform/Spin.h"
#include "platform/StdCtrls.h"
#include "platform/Timers.h"

class TQMConfig;
class TAppServerConnection;
class TlxLangLinked;

class TFrmRemoteConnect : public plat::TForm {
 public:
  static constexpr int kClientWidth = 477;
  static constexpr int kClientHeight = 168;

  // The settings and the connection outlive the dialog; a null connection reads as disconnected
  // and is not switched.
  TFrmRemoteConnect(TQMConfig& aConfig, TAppServerConnection* aConnection, plat::TComponent* AOwner = nullptr);
  ~TFrmRemoteConnect() override;

  plat::TCheckBox* cbEnabled;
  plat::TLabel* Label1;
  plat::TEdit* edtHost;
  plat::TLabel* lblPort;
  plat::TSpinEdit* edtPort;
  plat::TCheckBox* cbRemoteControl;
  plat::TLabel* lblProgress;
  plat::TLabel* lblQueueCount;
  plat::TButton* btnApply;
  plat::TButton* btnCancel;
  plat::TTimer* ConnectTimer;
  TlxLangLinked* lxLang;

  // WM_APP_SERVER_STATE: wParam 0 carries the state in lParam's low byte, 1 the queue length.
  void WMAppServerState(const plat::Message& aMessage);

  void FormCreate(plat::TObject* Sender);
  void FormShow(plat::TObject* Sender);
  // Any of the four value controls: the password for remote control, then whether Apply is open.
  void OnFormValueChange(plat::TObject* Sender);
  // Stores the fields in the settings, writes the settings file and switches the connection. A
  // host or port that the REST API would refuse too (a port outside 1 to 65535 or no number, "-1"
  // among them, a host with blanks, '/', '?', '#' or a line break, no host for an enabled connection)
  // is refused with one box naming the field, before anything changes; a file that cannot be written
  // keeps the old settings. The port field drops nothing that is typed into it, so what it shows is
  // what Apply judges.
  void btnApplyClick(plat::TObject* Sender);
  void btnCancelClick(plat::TObject* Sender);
  void OnConnectTimer(plat::TObject* Sender);

  void ShowState(TConnectState aState);
  void ShowQueueCount(int64_t aCount);
  TConnectState LocalState() const { return fLocalState; }

 private:
  void LoadLastValues();
  // Host and port as Apply stores them; false after the box that names the field refused.
  bool CheckFields(std::string& aHost, int& aPort);
  std::string Text(const char* aKey) const;

  TQMConfig& fConfig;
  TAppServerConnection* fConnection;
  bool fLastEnabled = false;
  std::string fLastHost;
  int fLastPort = 0;
  bool fLastRemoteControl = false;
  bool fInitialized = false;
  TConnectState fLocalState = csDisconnected;
};
QM_DECLARE_TYPEINFO(TFrmRemoteConnect);

// The window registry's factory for "TFrmRemoteConnect" on these settings and this connection
// (the main window installs it once both exist).
void RegisterRemoteConnectWindow(TQMConfig& aConfig, TAppServerConnection* aConnection);
void UnregisterRemoteConnectWindow();
