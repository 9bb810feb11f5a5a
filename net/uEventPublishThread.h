#pragma once
// The worker behind the central-server connection: one thread that owns a Socket.IO client and runs
// a loop of turns. It connects when the front is enabled (one attempt every 5 s at most), writes the
// "register" frame once per connection, then sends the queued events one at a time as Socket.IO
// event frames, oldest first, 10 ms apart, and reconnects when the host or port setting changes.
// Between turns it sleeps until there is something to do: an event queued, the switch or the
// address changed, a reconnect request, a notice of the client, or the time of the next attempt;
// with nothing to send and no connection wanted it does not wake at all.
// Connection state and queue length go to the parent window as WM_APP_SERVER_STATE (1137).
//
// Threads: the loop, Connect, Disconnect, Register and the sending routines run on the publishing
// thread; the client's notifications (ClientConnect, ClientDisconnect, ClientError,
// ClientMessage, ClientException) arrive on the main thread, except an exception raised while the
// client is being activated, which reaches ClientException on the publishing thread. QueueEvent
// from any thread. Locks: the queue's lock (held only to append, drop, take, count or clear) and
// the parent handle's lock; neither is held while the other is taken or while anything else runs.
// The state, the reconnect request, the session number and the last attempt's time are atomics. The thread carries its
// stop token for its waits on the main thread, so destroying it never waits for a main thread that
// is itself waiting for the destruction.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "core/base/AlarmEvent.h"
#include "core/base/QMTypes.h"
#include "platform/Clock.h"
#include "platform/Messages.h"

namespace wsk {
class TwskWebSocketClient_SocketIO;
class TwskWSConnection;
}  // namespace wsk

class TAppServerConnection;

using TConnectErrorNotify = std::function<void(const std::string& aErrStr)>;
using TEvent = std::function<void()>;
using TGetHostFunc = std::function<std::string()>;
using TGetPortFunc = std::function<int()>;

class TEventPublishThread {
 public:
  // Created suspended (Start runs the loop). The client is set up but not connected.
  TEventPublishThread(TAppServerConnection* aConnectionMgr, int aQueueLimit, const std::string& aHost, int aPort);
  // Ends the loop and waits for it, then deactivates and frees the client (its notifications still
  // waiting for the main thread are dropped) and frees every queued event and the one in hand.
  ~TEventPublishThread();
  TEventPublishThread(const TEventPublishThread&) = delete;
  TEventPublishThread& operator=(const TEventPublishThread&) = delete;

  void Start();

  // Appends the event; when the queue already holds the limit, the oldest queued event is freed.
  void QueueEvent(std::unique_ptr<TWSEvent> aAlarm);
  // 20 minus the whole seconds since the latest attempt began, never below 0.
  int GetTimeoutRemaining() const;
  TConnectState State() const { return fState.load(); }
  int QueueCount() const;
  std::string ConnectionHost() const;
  int ConnectionPort() const;
  std::shared_ptr<plat::IMessageSink> ParentHandle() const;
  void SetParentHandle(std::shared_ptr<plat::IMessageSink> aHandle);

  // Set before Start; not changed afterwards.
  TConnectErrorNotify OnConnectionError;
  TEvent OnAfterConnect, OnBeforeConnect, OnAfterDisconnect;
  TGetHostFunc OnGetHost;
  TGetPortFunc OnGetPort;

  std::atomic<bool> DoReconnect{false};
  // Sets DoReconnect and wakes the loop.
  void RequestReconnect();
  // A turn comes now: something the loop reads has changed (the front's switch, the address).
  void Wake();

  // The client's notifications (main thread; ClientException also on the publishing thread).
  void ClientConnect();
  void ClientDisconnect();
  void ClientError(const std::string& aError);
  void ClientException(const std::exception& aException);
  // aFrom: the WebSocket connection the text came on (null: the current session's).
  void ClientMessage(const std::string& aText, const wsk::TwskWSConnection* aFrom = nullptr);

  // ---- pieces of the loop, public so that tests can drive them on a thread that was not started ----
  // One turn of the loop (the loop runs them one after another).
  void RunTurn() { Turn(); }
  // Takes the oldest queued event into the hand when the hand is empty; logs and posts the length.
  void TakeNextEvent();
  bool HasEventInHand() const { return fInHand != nullptr; }
  // The Socket.IO event frame: 42["<name>", "<argument>"].
  static std::string EventFrame(std::string_view aName, std::string_view aArgument);
  // The event name of an information event's type ("unknown" for any other value).
  static std::string EventName(TEventType aType);
  // The frame that carries the event. Alarm events go as their published JSON inside a JSON string
  // (every character that a JSON string cannot hold escaped, backslash first); information events
  // with their text unchanged. Raises for an event of any other class.
  static std::string FrameOf(const TWSEvent& aEvent);
  // The client, for settings that tests change before the connection is enabled (heartbeat, time-outs).
  wsk::TwskWebSocketClient_SocketIO& Client() { return *fConnection; }

 private:
  // What became of one send attempt.
  enum class TSendResult { srSent, srNotWritten, srFailed };

  using TClock = std::chrono::steady_clock;
  void Execute(std::stop_token aStop);
  void Turn();
  // When the next turn is due if nothing wakes the loop before (none: only a wake brings it).
  std::optional<TClock::time_point> NextTurnDue() const;
  // Sleeps until woken, until aDue, or the stop.
  void Sleep(std::stop_token& aStop, std::optional<TClock::time_point> aDue);
  // One attempt at aHost:aPort.
  void Connect(const std::string& aHost, int aPort);
  void Disconnect();
  bool Register();
  bool SendEvent();
  TSendResult SendAlarmStart(const TAlarmStartEvent& aEvent);
  TSendResult SendAlarmEnd(const TAlarmEndEvent& aEvent);
  TSendResult SendInfoEvent(const TInfoEvent& aEvent);
  void PostState(uint64_t aWParam, int64_t aLParam);

  int fQueueLimit;
  std::unique_ptr<wsk::TwskWebSocketClient_SocketIO> fConnection;
  TAppServerConnection* fConnectionMgr;
  // Attempts since the start, since the last connection or since the address changed.
  std::atomic<int> fConnectRetryCount{0};
  std::optional<std::pair<std::string, int>> fTriedAddress;  // publishing thread: the last attempt's host and port
  mutable std::mutex fQueueLock;
  std::deque<std::unique_ptr<TWSEvent>> fPendingEvents;  // guarded by fQueueLock
  bool fRegistered = false;                                // publishing thread
  std::atomic<TConnectState> fState{csDisconnected};
  int fLastQueueCount = 0;                                 // publishing thread
  // The last attempt to connect: the retry delay and the time-out run on the monotonic clock.
  std::atomic<plat::TTick> fLastConnectAttempt{};
  // When the latest attempt began, for the time of the next one (none before the first).
  std::optional<TClock::time_point> fLastAttemptAt;        // publishing thread
  std::mutex fWakeLock;
  std::condition_variable_any fWakeUp;
  bool fWoken = false;                                     // guarded by fWakeLock
  std::unique_ptr<TWSEvent> fInHand;                       // publishing thread
  // The current central-server session: a number counted up at every connection the client
  // reports open. A relayed request carries the session it came in, and its answer is dropped
  // once that session has ended.
  std::atomic<uint64_t> fSession{0};
  // The connection of the current session (set on the main thread), and the one the loop ended
  // last: a notice of the ended one that comes once the next attempt is under way is late and
  // changes no state.
  std::atomic<const wsk::TwskWSConnection*> fSessionConnection{nullptr};
  std::atomic<const wsk::TwskWSConnection*> fEndedConnection{nullptr};
  // Whether a notice of `aConnection` that it closed or failed is late (see above).
  bool LateNotice(const wsk::TwskWSConnection* aConnection) const;
  mutable std::mutex fParentLock;
  std::shared_ptr<plat::IMessageSink> fParentHandle;       // guarded by fParentLock
  std::jthread fThread;
};
