/*
 * Links the program to a publishing thread that lives as long as the connection object. Events,
 * wake-ups and reconnect requests go in to the thread; its connect states come back through
 * callbacks and are posted to the parent sink as messages. The settings are asked for host and
 * port whenever the thread wants them. The lock covers only the sink and the two outside
 * callbacks, which are copied out under it and used after it is released.
 */
#include "net/uAppServerConnection.h"

#include <cerrno>

#include "core/base/Log.h"
#include "core/base/QMConfig.h"
#include "net/uEventPublishThread.h"
#include "platform/Format.h"

std::string SocketErrorText(int aErrorCode) {
  std::string text;
  switch (aErrorCode) {
    case 10060: text = "Timed out (host may not exist)"; break;
    case 10061: text = "Connection refused (server not running on host)"; break;
    case 10062: text = "Cannot translate name (ensure host name entered correctly)"; break;
    default: break;
  }
  // An unknown code keeps its number with nothing after it: 113 gives "(113) ".
  return plat::Format("(%d) %s", aErrorCode, text);
}

// The kind and the errno value are both looked at, so a refusal reported only as ECONNREFUSED
// still becomes 10061.
int SocketErrorCode(const plat::net::SocketError& aError) {
  using Kind = plat::net::SocketError::Kind;
  if (aError.kind() == Kind::kTimedOut || aError.SysError() == ETIMEDOUT) return 10060;
  if (aError.kind() == Kind::kRefused || aError.SysError() == ECONNREFUSED) return 10061;
  if (aError.kind() == Kind::kHostNotFound) return 10062;
  return aError.SysError();
}

TAppServerConnection::TAppServerConnection(TQMConfig& aConfig) : fConfig(aConfig) {
  // Comes before the address watch, whose callback uses the thread without testing for null.
  StartPublishThread();
  // The thread sleeps until something changes: a new address while connected is one such change.
  fAddressWatch = fConfig.AppServer().AddAddressWatch([this] { fThread->Wake(); });
}

TAppServerConnection::~TAppServerConnection() {
  // Removed first, because the watch's callback would otherwise reach for a thread that is gone.
  fConfig.AppServer().RemoveAddressWatch(fAddressWatch);
  // The thread is ended and freed while the front it reads is still whole.
  fThread.reset();
}

void TAppServerConnection::SetEnabled(bool aValue) {
  // Stored before the wake-up, so that the woken thread finds the new value.
  fEnabled = aValue;
  if (fThread) fThread->Wake();
}

void TAppServerConnection::StartPublishThread() {
  fThread = std::make_unique<TEventPublishThread>(this, fConfig.AppServer().QueueLimit(), fConfig.AppServer().Host(),
                                                  fConfig.AppServer().Port());
  fThread->SetParentHandle(ParentHandle());
  // The callbacks are set before Start, so the running thread never sees them half assigned. They
  // capture this object, which is why the destructor ends the thread first.
  fThread->OnConnectionError = [this](const std::string& text) { DoConnectionError(text); };
  fThread->OnAfterConnect = [this] { DoAfterConnect(); };
  fThread->OnAfterDisconnect = [this] { DoAfterDisconnect(); };
  fThread->OnBeforeConnect = [this] { DoBeforeConnect(); };
  fThread->OnGetHost = [this] { return GetHost(); };
  fThread->OnGetPort = [this] { return GetPort(); };
  // The thread takes no messages: it runs at once, without a start handshake.
  fThread->Start();
}

void TAppServerConnection::QueueEvent(std::unique_ptr<TWSEvent> aAlarmStart) {
  // The setting decides, not the switch: events made before the main window switches the
  // connection on wait in the queue.
  if (fThread && fConfig.AppServer().Enabled()) fThread->QueueEvent(std::move(aAlarmStart));
}

void TAppServerConnection::SendTestMessage() {
  Log("Queing user initiated API test message ('evrk-test')");
  // Passes the same check of the setting as any other event.
  QueueEvent(std::make_unique<TInfoEvent>(etTestMessage, "{success:true}"));
}

void TAppServerConnection::Reconnect() {
  if (fThread) fThread->RequestReconnect();
}

TConnectState TAppServerConnection::GetConnectState() const { return fThread ? fThread->State() : csDisconnected; }
int TAppServerConnection::GetTimeoutRemaining() const { return fThread ? fThread->GetTimeoutRemaining() : 0; }
int TAppServerConnection::QueueCount() const { return fThread ? fThread->QueueCount() : 0; }

std::shared_ptr<plat::IMessageSink> TAppServerConnection::ParentHandle() const {
  std::lock_guard lock(fLock);
  return fParentHandle;
}

void TAppServerConnection::SetParentHandle(std::shared_ptr<plat::IMessageSink> aHandle) {
  {
    std::lock_guard lock(fLock);
    fParentHandle = aHandle;
  }
  // Called after the lock is released; the sink was copied above, so it can be moved here.
  if (fThread) fThread->SetParentHandle(std::move(aHandle));
}

void TAppServerConnection::SetOnGetSimpleSystemJSON(TStringNotify aProc) {
  std::lock_guard lock(fLock);
  fOnGetSimpleSystemJSON = std::move(aProc);
}

void TAppServerConnection::SetOnWSRequest(TWSRequestProc aProc) {
  std::lock_guard lock(fLock);
  fOnWSRequest = std::move(aProc);
}

std::string TAppServerConnection::GetSimpleSystemJSON() const {
  TStringNotify proc;
  {
    std::lock_guard lock(fLock);
    proc = fOnGetSimpleSystemJSON;
  }
  // Runs without the lock, so the callback may itself use this object's accessors; the mutex is
  // not recursive.
  return proc ? proc() : std::string();
}

TWSRequestProc TAppServerConnection::OnWSRequest() const {
  std::lock_guard lock(fLock);
  return fOnWSRequest;
}

std::string TAppServerConnection::GetHost() const { return fConfig.AppServer().Host(); }
int TAppServerConnection::GetPort() const { return fConfig.AppServer().Port(); }

void TAppServerConnection::PostState(int64_t aState) {
  // The copied pointer keeps the sink alive during the call. Without a sink the state is dropped.
  if (auto sink = ParentHandle()) sink->Post(WM_APP_SERVER_STATE, 0, aState);
}

void TAppServerConnection::DoBeforeConnect() { PostState(csConnecting); }
void TAppServerConnection::DoAfterConnect() { PostState(csConnected); }
void TAppServerConnection::DoAfterDisconnect() { PostState(csDisconnected); }

void TAppServerConnection::DoConnectionError(const std::string& aErrStr) {
  // Ends the "connecting" state that DoBeforeConnect posted, since a failed attempt never reaches
  // DoAfterConnect.
  PostState(csDisconnected);
  LogFmt("Error connecting to server: %s", aErrStr);
}
