#pragma once
// The program's one connection to a central server, as the rest of the program sees it: the
// controller owns it as its event queue (every alarm, change and relayed answer is handed to it),
// the remote-settings handler switches it, and the main window reads its state and receives
// WM_APP_SERVER_STATE (1137) from it. The work happens on its publishing thread
// (TEventPublishThread), which it starts when it is created and ends when it is destroyed.
// Settings ("CentralServer": Host, Port, Enabled, QueueLimit) are read through the settings
// object's accessors, which take the settings lock.
//
// Threads: QueueEvent from any thread; the switches and accessors from any thread (Enabled and
// the reconnect request are atomics); the callbacks that the main window sets are kept under a
// lock of their own and called outside it. Destroy it on the main thread or any other; it does
// not wait for the main thread.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/base/EventQueue.h"
#include "core/base/QMTypes.h"
#include "net/uRestApi.h"
#include "platform/net/NetErrors.h"
#include "platform/Messages.h"

class TQMConfig;
class TEventPublishThread;
class TWSRequest;

using TStringNotify = std::function<std::string()>;
using TWSRequestProc = std::function<void(const TWSRequest& aRequest)>;

// "(code) text" of a socket error code: 10060 "Timed out (host may not exist)", 10061
// "Connection refused (server not running on host)", 10062 "Cannot translate name (ensure host
// name entered correctly)", any other code with an empty text.
std::string SocketErrorText(int aErrorCode);
// The code that SocketErrorText knows for a failure of the network layer: a time-out 10060, a
// refusal 10061, a name that cannot be resolved 10062; otherwise the errno value behind it.
int SocketErrorCode(const plat::net::SocketError& aError);

class TAppServerConnection final : public IEventQueue, public IRemoteConnection {
 public:
  // Keeps the settings object and starts the publishing thread (idle until Enabled is set).
  explicit TAppServerConnection(TQMConfig& aConfig);
  ~TAppServerConnection() override;
  TAppServerConnection(const TAppServerConnection&) = delete;
  TAppServerConnection& operator=(const TAppServerConnection&) = delete;

  // Queued when the "Enabled" setting is on, else freed at once: events queued before the
  // connection is switched on wait in the queue.
  void QueueEvent(std::unique_ptr<TWSEvent> aAlarmStart) override;
  // Queues an "evrk-test" event with the text {success:true}.
  void SendTestMessage();
  void Reconnect() override;

  // The switch the publishing thread obeys (false at creation).
  bool Enabled() const override { return fEnabled.load(); }
  void SetEnabled(bool aValue) override;
  bool Connected() const override { return GetConnectState() == csConnected; }
  TConnectState GetConnectState() const;
  int GetTimeoutRemaining() const;
  int QueueCount() const;

  std::shared_ptr<plat::IMessageSink> ParentHandle() const;
  void SetParentHandle(std::shared_ptr<plat::IMessageSink> aHandle);
  // The registration payload (the controller's system summary, escaped to travel in a string).
  void SetOnGetSimpleSystemJSON(TStringNotify aProc);
  // Where requests relayed by the central server go (main thread).
  void SetOnWSRequest(TWSRequestProc aProc);

  // ---- what the publishing thread uses ----
  std::string GetSimpleSystemJSON() const;
  TWSRequestProc OnWSRequest() const;
  std::string GetHost() const;
  int GetPort() const;

  // The publishing thread, for tests (its client's heartbeat and time-outs).
  TEventPublishThread& PublishThread() { return *fThread; }

 private:
  void StartPublishThread();
  void PostState(int64_t aState);
  void DoBeforeConnect();
  void DoAfterConnect();
  void DoAfterDisconnect();
  void DoConnectionError(const std::string& aErrStr);

  std::unique_ptr<TEventPublishThread> fThread;
  TQMConfig& fConfig;
  mutable std::mutex fLock;
  std::shared_ptr<plat::IMessageSink> fParentHandle;  // guarded by fLock
  TStringNotify fOnGetSimpleSystemJSON;               // guarded by fLock
  TWSRequestProc fOnWSRequest;                        // guarded by fLock
  std::atomic<bool> fEnabled{false};
  int fAddressWatch = 0;  // the settings' watch that wakes the thread
};
