#include "net/uEventPublishThread.h"

#include <algorithm>
#include <pthread.h>

#include <chrono>

#include "core/base/Log.h"
#include "lib/crashreport/QEReport.h"
#include "lib/websocket/wskWebSocket.h"
#include "net/uAppServerConnection.h"
#include "net/uWSHttpObjects.h"
#include "platform/Clock.h"
#include "platform/DateTime.h"
#include "platform/Format.h"
#include "platform/MainThreadCall.h"
#include "platform/net/NetErrors.h"

namespace {

// The pause between two turns that have work (events to send, a registration to retry).
constexpr auto kTurnPause = std::chrono::milliseconds(10);
// The least time between the starts of two connection attempts.
constexpr auto kRetryDelay = std::chrono::seconds(5);
// Seconds that TimeoutRemaining counts down from an attempt's start: the connect time-out.
constexpr int kConnectTimeoutSeconds = 20;
// The session of a text whose connection has ended: no session ever has this number.
constexpr uint64_t kNoSession = UINT64_MAX;

using TLevel = TQMLogConfig::TLevel;

// Local date-time of an event's time stamp (seconds since 1970 on the local clock).
TDateTime LocalTimeOf(int64_t aTimeStamp) { return plat::UnixToDateTime(aTimeStamp); }

}  // namespace

TEventPublishThread::TEventPublishThread(TAppServerConnection* aConnectionMgr, int aQueueLimit,
                                         const std::string& aHost, int aPort)
    : fQueueLimit(aQueueLimit),
      fConnection(std::make_unique<wsk::TwskWebSocketClient_SocketIO>()),
      fConnectionMgr(aConnectionMgr) {
  wsk::TwskWebSocketClient_SocketIO& c = *fConnection;
  c.WatchDog().Enabled = false;
  // A heartbeat every minute keeps proxies from closing an idle connection; no answer is awaited.
  c.HeartBeat().Enabled = true;
  c.HeartBeat().Interval = 60;
  c.SetIO_API(wsk::ioAPI1);
  c.SetHost(aHost);
  c.SetPort(aPort);
  // A server that accepts and never answers must not hold the loop: the session request and the
  // handshake answer have the connect time-out's limit.
  c.SetAnswerTimeout(kConnectTimeoutSeconds * 1000);
  c.OnConnect = [this](wsk::TwskWSConnection* connection) {
    // Notifications of different kinds reach the main thread by different drains: a message of an
    // ended connection may still come after the next one's connect. The connection tells them apart.
    fSessionConnection = connection;
    ClientConnect();
  };
  c.OnException = [this](wsk::TwskWSConnection* from, const std::exception& e) {
    if (!LateNotice(from)) ClientException(e);
  };
  c.OnError = [this](wsk::TwskWSConnection* from, const std::string& text) {
    if (!LateNotice(from)) ClientError(text);
  };
  c.OnDisconnect = [this](wsk::TwskWSConnection* from, int) {
    const bool late = LateNotice(from);
    // The close is the ended connection's last notice: after it, its address may be a new one's.
    if (from && from == fEndedConnection.load()) fEndedConnection = nullptr;
    if (!late) ClientDisconnect();
  };
  c.OnMessage = [this](wsk::TwskWSConnection* from, const std::string& text) { ClientMessage(text, from); };
}

TEventPublishThread::~TEventPublishThread() {
  // The stop request also ends a wait of the loop for the main thread (the handshake hand-over).
  if (fThread.joinable()) {
    fThread.request_stop();
    fThread.join();
  }
  if (fConnection) {
    try {
      if (fConnection->Active()) fConnection->SetActive(false);
    } catch (const std::exception&) {
      // Closing a connection that is going away anyway.
    }
    fConnection.reset();
  }
  std::lock_guard lock(fQueueLock);
  while (!fPendingEvents.empty()) fPendingEvents.pop_back();
  fInHand.reset();
}

void TEventPublishThread::Start() {
  if (!fThread.joinable()) fThread = std::jthread([this](std::stop_token stop) { Execute(stop); });
}

void TEventPublishThread::QueueEvent(std::unique_ptr<TWSEvent> aAlarm) {
  if (!aAlarm) return;
  std::unique_ptr<TWSEvent> dropped;  // freed after the lock
  {
    std::lock_guard lock(fQueueLock);
    if (static_cast<int>(fPendingEvents.size()) >= fQueueLimit && !fPendingEvents.empty()) {
      dropped = std::move(fPendingEvents.front());
      fPendingEvents.pop_front();
    }
    fPendingEvents.push_back(std::move(aAlarm));
  }
  Wake();
}

void TEventPublishThread::RequestReconnect() {
  DoReconnect = true;
  Wake();
}

void TEventPublishThread::Wake() {
  {
    std::lock_guard lock(fWakeLock);
    fWoken = true;
  }
  fWakeUp.notify_one();
}

void TEventPublishThread::Sleep(std::stop_token& aStop, std::optional<TClock::time_point> aDue) {
  std::unique_lock lock(fWakeLock);
  const auto woken = [this] { return fWoken; };
  if (aDue)
    fWakeUp.wait_until(lock, aStop, *aDue, woken);
  else
    fWakeUp.wait(lock, aStop, woken);
  fWoken = false;
}

int TEventPublishThread::GetTimeoutRemaining() const {
  try {
    const int64_t elapsed =
        static_cast<int64_t>(std::min(1e9, plat::TTick::Now().SecondsSince(fLastConnectAttempt.load()) + 1e-6));
    const int64_t remaining = kConnectTimeoutSeconds - elapsed;
    return remaining > 0 ? static_cast<int>(remaining) : 0;
  } catch (const std::exception&) {
    return 0;
  }
}

int TEventPublishThread::QueueCount() const {
  std::lock_guard lock(fQueueLock);
  return static_cast<int>(fPendingEvents.size());
}

std::string TEventPublishThread::ConnectionHost() const { return fConnection->Host(); }
int TEventPublishThread::ConnectionPort() const { return fConnection->Port(); }

std::shared_ptr<plat::IMessageSink> TEventPublishThread::ParentHandle() const {
  std::lock_guard lock(fParentLock);
  return fParentHandle;
}

void TEventPublishThread::SetParentHandle(std::shared_ptr<plat::IMessageSink> aHandle) {
  std::lock_guard lock(fParentLock);
  fParentHandle = std::move(aHandle);
}

void TEventPublishThread::PostState(uint64_t aWParam, int64_t aLParam) {
  if (auto sink = ParentHandle()) sink->Post(WM_APP_SERVER_STATE, aWParam, aLParam);
}

// ---------------------------------------------------------------------------------------------
// The loop

void TEventPublishThread::Execute(std::stop_token aStop) {
  pthread_setname_np(pthread_self(), "qmEventPublish");
  // Waits of this thread for the main thread end when the thread is told to stop.
  plat::ScopedCallStopToken token(aStop);
  while (!aStop.stop_requested()) {
    std::optional<TClock::time_point> due = TClock::now() + kTurnPause;
    try {
      Turn();
      due = NextTurnDue();
    } catch (const std::exception& e) {
      Log(ExceptionClassName(e) + " with message: " + e.what());
      try {
        auto report = CreateExceptionObject();
        if (report) SaveReportOrKeep(report->GetBugReport());
      } catch (...) {
        // The report is a courtesy; the loop goes on.
      }
    }
    Sleep(aStop, due);
  }
}

std::optional<TEventPublishThread::TClock::time_point> TEventPublishThread::NextTurnDue() const {
  const auto now = TClock::now();
  if (!fConnectionMgr->Enabled()) return std::nullopt;
  const TConnectState state = fState;
  if (state == csConnected && !DoReconnect) {
    // A registration to try again, or events to send: one a turn.
    if (!fRegistered || fInHand || QueueCount() > 0) return now + kTurnPause;
    return std::nullopt;
  }
  // A reconnect request waits for the end of the attempt under way, which the client's notice tells.
  if (DoReconnect && state == csConnecting) return std::nullopt;
  // The next attempt; a notice of the client (connected, failed) wakes the loop before.
  return fLastAttemptAt ? std::max(now, *fLastAttemptAt + kRetryDelay) : now;
}

void TEventPublishThread::Turn() {
  TakeNextEvent();
  if (fState == csConnected) {
    const std::string host = OnGetHost ? OnGetHost() : std::string();
    const int port = OnGetPort ? OnGetPort() : 0;
    if (host != fConnection->Host() || port != fConnection->Port()) {
      Log("Server: detected change in host name, re-connecting.");
      Disconnect();
    }
  }
  if (!fConnectionMgr->Enabled()) {
    if (fState == csConnected) {
      LogAtLevel(TQMLogConfig::llVerbose, "[WS] Connection disabled, about to disconnect from server");
      Log("Disconnection requested from server.");
      Disconnect();
    }
    DoReconnect = false;
  } else if (DoReconnect) {
    if (fState == csConnected) {
      LogAtLevel(TQMLogConfig::llVerbose, "[WS] Request to connect, but already connected. Disconnecting...");
      Disconnect();
    } else if (fState == csConnecting) {
      // An attempt is under way with the settings as they were: the request waits for its end and
      // then disconnects it, so that the server hears the settings as they are now (remote control
      // switched off must not stay on at the server).
    } else {
      Log("Reconnecting to server (usually due to settings change)");
      DoReconnect = false;
    }
  } else if (fState == csConnected) {
    if (!fRegistered) {
      LogAtLevel(TQMLogConfig::llVerbose, "[WS] Not registered, will attempt to register..");
      fRegistered = Register();
    }
    if (fRegistered && fInHand) SendEvent();
  } else if (!fLastAttemptAt || TClock::now() - *fLastAttemptAt >= kRetryDelay) {
    // The address of this attempt, as the settings give it now: the line names what is tried.
    const std::string host = OnGetHost ? OnGetHost() : std::string();
    const int port = OnGetPort ? OnGetPort() : 0;
    // Another address begins a series of attempts of its own: its first attempt and first failure
    // are told as the first ones after a start are.
    if (!fTriedAddress || fTriedAddress->first != host || fTriedAddress->second != port) {
      fTriedAddress.emplace(host, port);
      fConnectRetryCount = 0;
    }
    LogAtLevel(TQMLogConfig::llVerbose, "[WS] Attempting to connect..");
    if (fConnectRetryCount == 0) LogFmt("Connecting to server: %s on port: %d...", host, port);
    const int attempt = ++fConnectRetryCount;
    LogAtLevelFmt(TQMLogConfig::llVerbose, "[WS] Attempt #%d to connnect to server", attempt);
    Connect(host, port);
  }
}

void TEventPublishThread::TakeNextEvent() {
  int count;
  {
    std::lock_guard lock(fQueueLock);
    count = static_cast<int>(fPendingEvents.size());
    if (count > 0 && !fInHand) {
      fInHand = std::move(fPendingEvents.front());
      fPendingEvents.pop_front();
    }
  }
  if (count != fLastQueueCount) {
    LogAtLevelFmt(TQMLogConfig::llVerbose, "Outbound event queue size is %d (was %d)", count, fLastQueueCount);
    if (count > 1 || fLastQueueCount > 1) PostState(1, count);
  }
  fLastQueueCount = count;
}

void TEventPublishThread::Connect(const std::string& aHost, int aPort) {
  fState = csConnecting;
  try {
    fLastConnectAttempt = plat::TTick::Now();
    fLastAttemptAt = TClock::now();
    fRegistered = false;
    fConnection->SetHost(aHost);
    fConnection->SetPort(aPort);
    if (OnBeforeConnect) OnBeforeConnect();
    LogAtLevelFmt(TQMLogConfig::llVerbose, "[WS] Connect() Attempting to connect to: %s:%d", fConnection->Host(),
                  fConnection->Port());
    fConnection->SetActive(true);
    LogAtLevelFmt(TQMLogConfig::llVerbose, "[WS] Connect() Finished attempting. State is %s",
                  std::string(fState == csConnected ? "connected" : "disconnected"));
  } catch (const std::exception& e) {
    fState = csDisconnected;
    LogAtLevelFmt(TQMLogConfig::llVerbose, "[WS] Connect()  %s with message %s", ExceptionClassName(e),
                  std::string(e.what()));
    if (OnConnectionError && fConnectRetryCount <= 1) {
      if (const auto* socketError = dynamic_cast<const plat::net::SocketError*>(&e))
        OnConnectionError(SocketErrorText(SocketErrorCode(*socketError)));
      else
        OnConnectionError(plat::Format("[%s] (Unexpected)", ExceptionClassName(e)));
    }
  }
}

bool TEventPublishThread::LateNotice(const wsk::TwskWSConnection* aConnection) const {
  const TConnectState state = fState;
  return aConnection && aConnection == fEndedConnection.load() && (state == csConnecting || state == csConnected);
}

void TEventPublishThread::Disconnect() {
  fEndedConnection = fSessionConnection.load();
  fState = csDisconnecting;
  fConnection->SetActive(false);
}

// ---------------------------------------------------------------------------------------------
// Client notifications

void TEventPublishThread::ClientConnect() {
  ++fSession;
  fState = csConnected;
  fConnectRetryCount = 0;
  LogFmt("Connected to server: %s on port: %d", fConnection->Host(), fConnection->Port());
  if (OnAfterConnect) OnAfterConnect();
  Wake();
}

void TEventPublishThread::ClientDisconnect() {
  fState = csDisconnected;
  LogFmt("Lost connection to server (%s:%d).", fConnection->Host(), fConnection->Port());
  if (OnAfterDisconnect) OnAfterDisconnect();
  Wake();
}

void TEventPublishThread::ClientError(const std::string& aError) {
  fState = csDisconnected;
  LogAtLevel(TQMLogConfig::llError, "[WS] Error: " + aError);
  Wake();
}

void TEventPublishThread::ClientException(const std::exception& aException) {
  fState = csDisconnected;
  LogAtLevelFmt(TQMLogConfig::llError, "[WS] %s with message %s", ExceptionClassName(aException),
                std::string(aException.what()));
  Wake();
}

void TEventPublishThread::ClientMessage(const std::string& aText, const wsk::TwskWSConnection* aFrom) {
  LogAtLevel(TQMLogConfig::llVerbose, "WS Message");
  LogAtLevel(TQMLogConfig::llVerbose, "Message: " + aText);
  auto request = std::make_unique<TWSRequest>();
  if (!request->Parse(aText)) return;
  // A text of a connection that has ended belongs to no session that could take its answer.
  request->SetSession(!aFrom || aFrom == fSessionConnection ? fSession.load() : kNoSession);
  const TWSRequestProc handler = fConnectionMgr->OnWSRequest();
  if (!handler) return;
  // A request that fails past the route table's own answer (code 500) is logged; it must not end
  // the main thread's delivery of the client's other messages.
  try {
    handler(*request);
  } catch (const std::exception& e) {
    LogAtLevelFmt(TQMLogConfig::llError, "[WS] %s with message %s", ExceptionClassName(e), std::string(e.what()));
  }
}

// ---------------------------------------------------------------------------------------------
// Frames

std::string TEventPublishThread::EventFrame(std::string_view aName, std::string_view aArgument) {
  std::string frame;
  frame.reserve(aName.size() + aArgument.size() + 10);
  frame += "42[\"";
  frame += aName;
  frame += "\", \"";
  frame += aArgument;
  frame += "\"]";
  return frame;
}

std::string TEventPublishThread::EventName(TEventType aType) {
  switch (aType) {
    case etTestMessage: return "evrk-test";
    case etSystemChange: return "evrk-change";
    case etBatteryChange: return "battery-change";
    case etStringChange: return "string-change";
    case etCommandResult: return "evrk-command-result";
    case etHttpResponse: return "http-response";
  }
  return "unknown";
}

std::string TEventPublishThread::FrameOf(const TWSEvent& aEvent) {
  if (const auto* start = dynamic_cast<const TAlarmStartEvent*>(&aEvent))
    return EventFrame("alarm-start", JsonEscapeString(start->ToPublishedJSON()));
  if (const auto* end = dynamic_cast<const TAlarmEndEvent*>(&aEvent))
    return EventFrame("alarm-end", JsonEscapeString(end->ToPublishedJSON()));
  if (const auto* info = dynamic_cast<const TInfoEvent*>(&aEvent))
    return EventFrame(EventName(info->EventType()), info->JSONStr());
  throw std::invalid_argument("No frame for this event class");
}

bool TEventPublishThread::Register() {
  try {
    Log("Registering with remote server");
    const std::string system = fConnectionMgr->GetSimpleSystemJSON();
    // Only a frame written to the open WebSocket registers the system on this connection.
    if (!fConnection->WriteData(std::string_view(EventFrame("register", system)))) return false;
    LogAtLevel(TQMLogConfig::llVerbose, "[WS] Registration successfull");
    return true;
  } catch (const std::exception& e) {
    Log(std::string("Exception registering with server: ") + e.what());
    return false;
  }
}

bool TEventPublishThread::SendEvent() {
  if (!fInHand) return false;
  if (const auto* answer = dynamic_cast<const TWSAnswerEvent*>(fInHand.get());
      answer && answer->Session() != 0 && answer->Session() != fSession.load()) {
    // The server that asked is gone, or is another one now: the answer goes nowhere.
    LogAtLevel(TQMLogConfig::llVerbose, "[WS] Answer of an ended session dropped");
    fInHand.reset();
    return false;
  }
  LogAtLevel(TQMLogConfig::llVerbose, "[WS] About to send event..");
  ++fInHand->SendAttemptCount;
  TSendResult result = TSendResult::srFailed;
  try {
    if (const auto* start = dynamic_cast<const TAlarmStartEvent*>(fInHand.get())) result = SendAlarmStart(*start);
    else if (const auto* end = dynamic_cast<const TAlarmEndEvent*>(fInHand.get())) result = SendAlarmEnd(*end);
    else if (const auto* info = dynamic_cast<const TInfoEvent*>(fInHand.get())) result = SendInfoEvent(*info);
  } catch (const std::exception& e) {
    LogAtLevel(TQMLogConfig::llError, std::string("Exception sending event:") + e.what());
    result = TSendResult::srFailed;
  }
  switch (result) {
    case TSendResult::srSent:
      fInHand.reset();
      return true;
    case TSendResult::srNotWritten:
      // No open WebSocket took the frame: the event waits for the next connection, and this was
      // not one of the attempts that drop it.
      --fInHand->SendAttemptCount;
      return false;
    case TSendResult::srFailed:
      if (fInHand->SendAttemptCount > 2) {
        LogAtLevelFmt(TQMLogConfig::llWarn, "%d failed attempts, removing message from queue.",
                      fInHand->SendAttemptCount);
        fInHand.reset();
      }
      return false;
  }
  return false;
}

TEventPublishThread::TSendResult TEventPublishThread::SendAlarmStart(const TAlarmStartEvent& aEvent) {
  std::string frame;
  try {
    LogFmt("Sending %s alarm start on Battery:%s, String:%s, Probe:%d, Label:%s (High=%.3f,Low=%.3f,Value=%.3f) @ %s",
           aEvent.AlarmType, aEvent.BatteryLabel, aEvent.StringLabel, aEvent.ProbeNumber, aEvent.CellLabel,
           static_cast<double>(aEvent.HighLimit), static_cast<double>(aEvent.LowLimit),
           static_cast<double>(aEvent.Value), plat::FormatDateTime("c", LocalTimeOf(aEvent.TimeStamp)));
    frame = FrameOf(aEvent);
  } catch (const std::exception& e) {
    LogAtLevel(TQMLogConfig::llError, std::string("Exception writing alarm start:") + e.what());
    return TSendResult::srFailed;
  }
  return fConnection->WriteData(std::string_view(frame)) ? TSendResult::srSent : TSendResult::srNotWritten;
}

TEventPublishThread::TSendResult TEventPublishThread::SendAlarmEnd(const TAlarmEndEvent& aEvent) {
  std::string frame;
  try {
    LogFmt("Sending %s alarm end on Battery:%s, String:%s, Label:%s @ %s", aEvent.AlarmType, aEvent.BatteryLabel,
           aEvent.StringLabel, aEvent.CellLabel, plat::FormatDateTime("c", LocalTimeOf(aEvent.TimeStamp)));
    frame = FrameOf(aEvent);
  } catch (const std::exception& e) {
    Log(std::string("Exception sending alarm end:") + e.what());
    return TSendResult::srFailed;
  }
  return fConnection->WriteData(std::string_view(frame)) ? TSendResult::srSent : TSendResult::srNotWritten;
}

TEventPublishThread::TSendResult TEventPublishThread::SendInfoEvent(const TInfoEvent& aEvent) {
  const std::string name = EventName(aEvent.EventType());
  std::string frame;
  try {
    frame = EventFrame(name, aEvent.JSONStr());
  } catch (const std::exception& e) {
    LogFmt("Exception sending info event: %s (%s)", name, std::string(e.what()));
    return TSendResult::srFailed;
  }
  return fConnection->WriteData(std::string_view(frame)) ? TSendResult::srSent : TSendResult::srNotWritten;
}
