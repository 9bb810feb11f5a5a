/*
 * Lets the operator edit the central server settings and shows the state of the connection.
 * FormShow copies the stored settings into the fLast fields and the controls, and every edit is
 * compared with that copy to open or shut Apply. Apply checks the fields, writes the configuration
 * file and only then switches the connection, restoring the old settings if the write throws.
 * Connection state and queue length arrive separately as window messages, and a one-second timer
 * counts down while connecting.
 */
#include "ui/FrmRemoteConnect.h"

#include "core/base/Log.h"
#include "core/base/QMConfig.h"
#include "lib/localisation/lxLngLnk.h"
#include "net/uAppServerConnection.h"
#include "platform/DateTime.h"
#include "platform/Dialogs.h"
#include "platform/FieldName.h"
#include "platform/Format.h"
#include "platform/WindowRegistry.h"
#include "platform/net/HostAddress.h"
#include "platform/typeinfo/Describe.h"
#include "ui/FormLanguage.h"
#include "ui/passwordcheck.h"

BOOST_DESCRIBE_STRUCT(TFrmRemoteConnect, (plat::TForm), ())
QM_TYPEINFO_CLASS(TFrmRemoteConnect, "FrmRemoteConnect")

namespace {

// The port field as a decimal number: digits only (no sign, blanks or hexadecimal prefix).
bool TryDecimal(const std::string& aText, int& aValue) {
  // Ten characters are enough for INT32_MAX, 2147483647; longer text is refused unread. When the
  // text does not read, aValue keeps what the caller put in it.
  const auto v = aText.size() <= 10 ? plat::DigitsNumberIn(aText, 0, INT32_MAX) : std::nullopt;
  if (v) aValue = *v;
  return v.has_value();
}

}  // namespace

// The configuration is held by reference and must outlive the form. The connection may be nullptr:
// the settings can then still be edited and stored, and the state shows as disconnected.
TFrmRemoteConnect::TFrmRemoteConnect(TQMConfig& aConfig, TAppServerConnection* aConnection, plat::TComponent* AOwner)
    : plat::TForm(AOwner), fConfig(aConfig), fConnection(aConnection) {
  SetName("FrmRemoteConnect");
  SetCaption("Connect to Central Server");
  BorderStyle = plat::bsDialog;
  BorderIcons = plat::biSystemMenu;
  Position = plat::poMainFormCenter;
  SetBounds(0, 0, kClientWidth, kClientHeight);

  // Each control is created with the form as owner; this adds the parent and the bounds and
  // returns the control in its own type.
  const auto make = [this](auto* aControl, int aLeft, int aTop, int aWidth, int aHeight) {
    aControl->SetParent(this);
    aControl->SetBounds(aLeft, aTop, aWidth, aHeight);
    return aControl;
  };
  cbEnabled = make(new plat::TCheckBox(this), 16, 12, 200, 17);
  cbEnabled->SetName("cbEnabled");
  cbEnabled->SetCaption("Enabled");
  Label1 = make(new plat::TLabel(this), 16, 40, 30, 13);
  Label1->SetName("Label1");
  Label1->SetCaption("Host:");
  edtHost = make(new plat::TEdit(this), 56, 36, 250, 21);
  edtHost->SetName("edtHost");
  edtHost->SetCaption("");
  lblPort = make(new plat::TLabel(this), 320, 40, 26, 13);
  lblPort->SetName("lblPort");
  lblPort->SetCaption("Port:");
  edtPort = make(new plat::TSpinEdit(this), 356, 36, 105, 22);
  edtPort->SetName("edtPort");
  edtPort->SetValue(0);
  cbRemoteControl = make(new plat::TCheckBox(this), 16, 68, 445, 17);
  cbRemoteControl->SetName("cbRemoteControl");
  cbRemoteControl->SetCaption("Allow remote control of this eVRK");
  cbRemoteControl->SetHint(
      "Allows a remote user to set limits, start / stop scanning etc. from a remote system on your network.");
  cbRemoteControl->SetShowHint(true);
  // The help cursor tells the operator that resting on the control explains it.
  cbRemoteControl->SetCursor(plat::crHelp);
  lblProgress = make(new plat::TLabel(this), 16, 100, 445, 13);
  lblProgress->SetName("lblProgress");
  lblProgress->SetCaption("Not connected.");
  plat::TFont bold = lblProgress->Font();
  bold.Bold = true;
  lblProgress->SetFont(bold);
  lblQueueCount = make(new plat::TLabel(this), 16, 140, 280, 13);
  lblQueueCount->SetName("lblQueueCount");
  lblQueueCount->SetCaption("%d items queued for delivery");
  lblQueueCount->SetHint(
      "The server is unavailable and these items will be delivered when a connection is re-established.");
  lblQueueCount->SetShowHint(true);
  lblQueueCount->SetCursor(plat::crHelp);
  lblQueueCount->SetVisible(false);
  btnApply = make(new plat::TButton(this), 305, 132, 75, 25);
  btnApply->SetName("btnApply");
  btnApply->SetCaption("Apply");
  btnApply->SetEnabled(false);
  btnCancel = make(new plat::TButton(this), 386, 132, 75, 25);
  btnCancel->SetName("btnCancel");
  btnCancel->SetCaption("Close");
  btnCancel->Cancel = true;

  ConnectTimer = new plat::TTimer(this);
  ConnectTimer->SetName("ConnectTimer");
  // Stays off until ShowState meets csConnecting.
  ConnectTimer->SetEnabled(false);
  ConnectTimer->SetInterval(1000);
  ConnectTimer->OnTimer = [this](plat::TObject* s) { OnConnectTimer(s); };

  lxLang = CreateFormLanguage(*this, "lxLang");

  // One handler serves all four inputs and compares them all each time. It looks at the sender
  // only for the remote control box.
  const auto changed = [this](plat::TObject* s) { OnFormValueChange(s); };
  cbEnabled->OnClick = changed;
  edtHost->OnChange = changed;
  edtPort->OnChange = changed;
  cbRemoteControl->OnClick = changed;
  btnApply->OnClick = [this](plat::TObject* s) { btnApplyClick(s); };
  btnCancel->OnClick = [this](plat::TObject* s) { btnCancelClick(s); };
  OnCreate = [this](plat::TObject* s) { FormCreate(s); };
  OnShow = [this](plat::TObject* s) { FormShow(s); };
  // Comes last, when the controls, lxLang and the event handlers it may lead to are all in place.
  DoCreate();
}

// The timer belongs to the form as a component and is freed after this body, so it is stopped
// here, before its callback could reach a form being torn down.
TFrmRemoteConnect::~TFrmRemoteConnect() { ConnectTimer->SetEnabled(false); }

std::string TFrmRemoteConnect::Text(const char* aKey) const {
  // An empty answer counts as no translation and falls through to the English list. A key that is
  // not in the list comes back as its own name. Callers pass several of these texts to Format, so
  // a text must keep the placeholder its caller fills: %d for a number, %s for a string.
  std::string text = lxLang ? lxLang->GetTextOrDefault(aKey) : std::string();
  if (!text.empty()) return text;
  // Without the language data the English texts stand.
  const std::string_view key(aKey);
  if (key == "lblNotConnected") return "Not connected.";
  if (key == "lblConnected") return "Connected to server.";
  if (key == "lblConnectTimeout") return "Connecting (timeout in %d seconds)..";
  if (key == "textEventsPending") return "%d events pending to send";
  if (key == "dlgWarnHostNeeded") return "A host name or IP address is needed to enable the connection.";
  if (key == "dlgWarnHostName") return "The value you just entered (%s) is not a host name or IP address.";
  if (key == "dlgWarnPortRange") return "The value you just entered (%s) is not a port number from 1 to 65535.";
  return std::string(aKey);
}

// Matches the "Not connected." caption set in the constructor. ShowState ignores a state equal to
// this one, so the caption stands until the state differs.
void TFrmRemoteConnect::FormCreate(plat::TObject*) { fLocalState = csDisconnected; }

// Takes the stored settings as the new baseline for OnFormValueChange. With nothing changed
// against it, Apply is shut.
void TFrmRemoteConnect::LoadLastValues() {
  TCentralServerConfig& settings = fConfig.AppServer();
  fLastEnabled = settings.Enabled();
  fLastPort = settings.Port();
  fLastHost = settings.Host();
  fLastRemoteControl = settings.RemoteControl();
  btnApply->SetEnabled(false);
}

void TFrmRemoteConnect::FormShow(plat::TObject*) {
  LoadLastValues();
  // While this is false, ticking the remote control box from the stored setting does not ask for a
  // password.
  fInitialized = false;
  cbEnabled->SetChecked(fLastEnabled);
  cbRemoteControl->SetChecked(fLastRemoteControl);
  edtHost->SetText(fLastHost);
  edtPort->SetText(std::to_string(fLastPort));
  fInitialized = true;
  // Filling the fields ran the change handler against the values just loaded: Apply stays shut.
  btnApply->SetEnabled(false);
  ShowState(fConnection ? fConnection->GetConnectState() : csDisconnected);
}

void TFrmRemoteConnect::OnFormValueChange(plat::TObject* Sender) {
  if (Sender == cbRemoteControl && fInitialized && cbRemoteControl->Checked()) {
    // Only turning remote control on needs the password; turning it off does not. On refusal the
    // box is cleared, and if that runs this handler again, the box is no longer checked and no
    // second prompt appears.
    if (!RequestPassword("", this)) cbRemoteControl->SetChecked(false);
  }
  // A port field that does not read as the applied port is a change, a text that is no port too
  // ("-1"): Apply opens and names what it cannot store, rather than the field showing a port that
  // is not the one kept.
  int port = 0;
  const bool portChanged = !TryDecimal(edtPort->Text(), port) || port != fLastPort;
  btnApply->SetEnabled(cbEnabled->Checked() != fLastEnabled || portChanged || edtHost->Text() != fLastHost ||
                       cbRemoteControl->Checked() != fLastRemoteControl);
}

bool TFrmRemoteConnect::CheckFields(std::string& aHost, int& aPort) {
  aHost = edtHost->Text();
  const std::string portText = edtPort->Text();
  const bool portRead = TryDecimal(portText, aPort);
  std::string text;
  plat::TEdit* field = edtHost;
  // A port that does not read goes in as 0, outside the 1 to 65535 named in the message. The check
  // also learns whether the connection is to be enabled.
  switch (plat::net::CheckAddress(aHost, portRead ? aPort : 0, cbEnabled->Checked())) {
    case plat::net::TAddressFault::afNone: return true;
    case plat::net::TAddressFault::afHostMissing: text = Text("dlgWarnHostNeeded"); break;
    case plat::net::TAddressFault::afHost: text = plat::Format(Text("dlgWarnHostName"), aHost); break;
    case plat::net::TAddressFault::afPort:
      // Quotes the text as typed, so "-1" appears as "-1" and not as the 0 that was checked.
      text = plat::Format(Text("dlgWarnPortRange"), portText);
      field = edtPort;
      break;
  }
  // The label beside the refused field supplies the field name for the message.
  const plat::TLabel* label = field == edtHost ? Label1 : lblPort;
  plat::RefuseEntry(*field, plat::FieldName({label->Caption()}), text);
  return false;
}

void TFrmRemoteConnect::btnApplyClick(plat::TObject*) {
  // Host and port pass the REST API's own check before anything changes: nothing is stored that
  // the connection cannot use or the settings file cannot hold.
  std::string host;
  int port = 0;
  if (!CheckFields(host, port)) return;
  TCentralServerConfig& settings = fConfig.AppServer();
  // Copies of the old values, taken before the setters below change the same settings object. They
  // are what the catch block puts back.
  const std::string oldHost = settings.Host();
  const int oldPort = settings.Port();
  const bool oldEnabled = settings.Enabled();
  const bool oldRemote = settings.RemoteControl();
  const bool enabled = cbEnabled->Checked();
  const bool remote = cbRemoteControl->Checked();
  settings.SetHost(host);
  settings.SetPort(port);
  settings.SetEnabled(enabled);
  // Written only if the operator changed it since the values were loaded; otherwise the setting is
  // left as it stands.
  if (remote != fLastRemoteControl) settings.SetRemoteControl(remote);
  // The file first: settings it does not take are not kept, and the connection is not switched.
  try {
    fConfig.Write();
  } catch (const std::exception& e) {
    settings.SetHost(oldHost);
    settings.SetPort(oldPort);
    settings.SetEnabled(oldEnabled);
    settings.SetRemoteControl(oldRemote);
    plat::Dialogs().MessageDlg(e.what(), plat::TMsgDlgType::mtError, plat::mbOK);
    // Leaves before LoadLastValues, so the baseline is still the old settings and the operator's
    // entries stay in the fields.
    return;
  }
  // Logged only here, after the write, so a change that was rolled back leaves no entry.
  if (remote != fLastRemoteControl)
    LogFmt("User %s remote control of Quellmark", std::string(remote ? "enabled" : "disabled"));
  if (enabled) {
    if (fConnection) fConnection->SetEnabled(true);
    // fLastEnabled still tells how things stood before this Apply. A connection that was already
    // on is reconnected, so that it takes up the new host and port; one just switched on needs
    // only SetEnabled.
    if (fLastEnabled) {
      if (fConnection) fConnection->Reconnect();
    } else {
      Log("User enabled server connection.");
    }
  } else {
    if (fConnection) fConnection->SetEnabled(false);
    if (fLastEnabled) Log("User disabled server connection.");
    // Switched off, nothing connects: a countdown of the last attempt ends here.
    ShowState(csDisconnected);
  }
  // Must come after the uses of the fLast fields above. It makes the applied values the new
  // baseline and shuts Apply.
  LoadLastValues();
}

void TFrmRemoteConnect::btnCancelClick(plat::TObject*) { Close(); }

void TFrmRemoteConnect::WMAppServerState(const plat::Message& aMessage) {
  // The low byte of wParam tells what the message carries: 0 a connection state in the low byte of
  // lParam, 1 the queue length in the whole of lParam. Other values are ignored.
  switch (aMessage.wParam & 0xFF) {
    case 0: ShowState(static_cast<TConnectState>(aMessage.lParam & 0xFF)); break;
    case 1: ShowQueueCount(aMessage.lParam); break;
    default: break;
  }
}

void TFrmRemoteConnect::ShowState(TConnectState aState) {
  if (aState == fLocalState) return;
  // Stored before the switch, because the csConnecting branch calls OnConnectTimer, which can call
  // back into this method.
  fLocalState = aState;
  switch (aState) {
    case csDisconnected:
      ConnectTimer->SetEnabled(false);
      lblProgress->SetCaption(Text("lblNotConnected"));
      break;
    case csConnecting:
      // Called directly so that the countdown shows at once and not only after the first interval
      // of 1000 ms.
      OnConnectTimer(ConnectTimer);
      ConnectTimer->SetEnabled(true);
      break;
    case csConnected:
      ConnectTimer->SetEnabled(false);
      lblProgress->SetCaption(Text("lblConnected"));
      break;
    default: break;
  }
}

void TFrmRemoteConnect::OnConnectTimer(plat::TObject*) {
  try {
    // A connection switched off attempts nothing more, whatever state its last attempt left.
    if (fConnection && !fConnection->Enabled()) {
      ShowState(csDisconnected);
      return;
    }
    // Without a connection there is no time left, so the timer stops and the caption stays as it
    // is.
    const int remaining = fConnection ? fConnection->GetTimeoutRemaining() : 0;
    if (remaining <= 0) {
      ConnectTimer->SetEnabled(false);
      return;
    }
    lblProgress->SetCaption(plat::Format(Text("lblConnectTimeout"), remaining));
  } catch (const std::exception& e) {
    // Caught here so that the exception does not leave the timer callback.
    LogException(e);
  }
}

void TFrmRemoteConnect::ShowQueueCount(int64_t aCount) {
  // The label shows from two items up: 0 and 1 hide it, and 2 gives "2 events pending to send" in
  // English.
  if (aCount < 2) {
    lblQueueCount->SetVisible(false);
    return;
  }
  lblQueueCount->SetCaption(plat::Format(Text("textEventsPending"), static_cast<int>(aCount)));
  lblQueueCount->SetVisible(true);
}

void RegisterRemoteConnectWindow(TQMConfig& aConfig, TAppServerConnection* aConnection) {
  // The factory keeps a reference to the configuration and the bare connection pointer, so both
  // must stay valid while the window is registered and while a form made here exists. Each call
  // creates a new form owned by AOwner.
  plat::WindowRegistry().Register("TFrmRemoteConnect", [&aConfig, aConnection](plat::TComponent* AOwner) {
    return new TFrmRemoteConnect(aConfig, aConnection, AOwner);
  });
}

// The name must be the one used to register. Call this before the configuration or the connection
// is destroyed, so that no later request builds a form on them.
void UnregisterRemoteConnectWindow() { plat::WindowRegistry().Unregister("TFrmRemoteConnect"); }
