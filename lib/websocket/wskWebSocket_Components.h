#pragma once
// The base of the WebSocket client components. TwskWSComponent_Base holds the user's events and
// hands what happens on a connection over from the thread that saw it to the user: at once
// (neNoSync), queued to the main thread (neAsynchronous), or on the main thread while the reporter
// waits (neSynchronous). TwskWSComponent adds the options, the heartbeat, heartbeat-timeout and
// watchdog timers, the opening-handshake event and the routing to sub-protocol objects.
//
// Threads: reporting threads (the reading thread, timer threads, writers) append to the pending
// lists under FCS; drains run on the main thread and take items out under FCS; FCS is never held
// while a user handler runs. Pending items hold their connection by shared_ptr, so the disconnect
// drain releases one that a reader or writer may still hold without freeing it under them.
// A drain item whose handler raises is removed before the handler runs, so it is never delivered
// again; the drain delivers the rest and then raises the first failure on the main thread.
// A synchronous hand-over or handshake wait gives up when the program is shutting down.
// Received messages are bounded: each one queued to the main thread is delivered by a drain of its
// own, so the main thread's other calls take their turns between them, and while kPendingLimit
// text or binary messages wait for the main thread, the reporting thread (the reader) waits before
// it hands over the next one, so the socket is not read and its peer is held back by TCP itself.
// That wait ends when the main thread takes one, when the reporter's stop token (the reading
// thread's) is set, when the program terminates, or when the component is detached.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/websocket/wskWebSocket_Classes.h"
#include "lib/websocket/wskWebSocket_Timer.h"

namespace wsk {

using TwskWSConnectEvent = std::function<void(TwskWSConnection* Connection)>;
using TwskWSDisconnectEvent = std::function<void(TwskWSConnection* Connection, int Code)>;
using TwskWSComponentMessageEvent = std::function<void(TwskWSConnection* Connection, const std::string& Text)>;
using TwskWSComponentBinaryEvent = std::function<void(TwskWSConnection* Connection, TMemoryStream& Data)>;
using TwskWSErrorEvent = std::function<void(TwskWSConnection* Connection, const std::string& Error)>;
using TwskExceptionEvent = std::function<void(TwskWSConnection* Connection, const std::exception& E)>;
using TwskWSComponentHandshakeEvent = std::function<void(TwskWSConnection* Connection, std::vector<std::string>& Headers)>;

// One pending notification.
class TwskNotifyObject {
 public:
  TwskWSConnectionPtr FConnection;
  int FInt = 0;
  std::unique_ptr<TMemoryStream> FStream;
  std::string FText, FText1;
  TMemoryStream& Stream() {
    if (!FStream) FStream = std::make_unique<TMemoryStream>();
    return *FStream;
  }
};

// A list that owns its notifications.
class TwskObjectList {
 public:
  void AddNotifyObject(TwskWSConnectionPtr aConnection);
  void AddNotifyObject(TwskWSConnectionPtr aConnection, std::string aText);
  void AddNotifyObject(TwskWSConnectionPtr aConnection, int aInt);
  void AddNotifyObject(TwskWSConnectionPtr aConnection, const TMemoryStream& aStream);
  void AddNotifyObject(TwskWSConnectionPtr aConnection, std::string aText, std::string aText1);
  void DeleteAll() { FItems.clear(); }
  size_t Count() const { return FItems.size(); }
  bool Empty() const { return FItems.empty(); }
  std::unique_ptr<TwskNotifyObject> TakeFirst();
  void DropLast() {
    if (!FItems.empty()) FItems.pop_back();
  }

 private:
  std::deque<std::unique_ptr<TwskNotifyObject>> FItems;
};

class TwskWSComponent_Base {
 public:
  TwskWSComponent_Base();
  virtual ~TwskWSComponent_Base();
  TwskWSComponent_Base(const TwskWSComponent_Base&) = delete;
  TwskWSComponent_Base& operator=(const TwskWSComponent_Base&) = delete;

  TwsNotifyEvent NotifyEvents() const { return FNotifyEvents; }
  virtual void SetNotifyEvents(TwsNotifyEvent aValue) { FNotifyEvents = aValue; }
  // Text or binary messages that may wait for the main thread at once (see above).
  static constexpr size_t kPendingLimit = 128;

  bool QueueMessages() const { return FQueueMessages; }
  virtual void SetQueueMessages(bool aValue);
  void QueueClear() { DoClearQueue(); }
  std::string Version() const { return "3.2"; }

  TwskWSConnectEvent OnConnect;
  TwskWSDisconnectEvent OnDisconnect;
  TwskWSComponentMessageEvent OnMessage;
  TwskWSComponentBinaryEvent OnBinary;
  TwskWSErrorEvent OnError;
  TwskExceptionEvent OnException;

  // ---- what a concrete component calls (from the thread where it happens) ----
  virtual void DoNotifyConnect(const TwskWSConnectionPtr& aConnection);
  // Takes over the connection: it is released after the disconnection has been delivered.
  virtual void DoNotifyDisconnect(TwskWSConnectionPtr aConnection);
  virtual void DoNotifyMessage(const TwskWSConnectionPtr& aConnection);
  virtual void DoNotifyBinary(const TwskWSConnectionPtr& aConnection);
  virtual void DoNotifyError(const TwskWSConnectionPtr& aConnection);
  virtual void DoNotifyException(const TwskWSConnectionPtr& aConnection);
  // Report a failure; never raise. An active connection is closed.
  void DoError(const TwskWSConnectionPtr& aConnection, const std::string& aText);
  virtual void DoException(const TwskWSConnectionPtr& aConnection, const std::string& aText);

 protected:
  virtual void DoEventConnect(TwskWSConnection* aConnection);
  virtual void DoEventDisconnect(TwskWSConnection* aConnection, int aCode);
  virtual void DoEventMessage(TwskWSConnection* aConnection, const std::string& aText);
  virtual void DoEventBinary(TwskWSConnection* aConnection, TMemoryStream& aData);
  virtual void DoEventError(TwskWSConnection* aConnection, const std::string& aError);
  virtual void DoEventException(TwskWSConnection* aConnection, const std::string& aText);
  virtual void DoProcessQueue();
  virtual void DoClearQueue();

  enum class Kind { kConnect, kDisconnect, kMessage, kBinary, kError, kException };
  // Appends the notification to its pending list and runs or queues that list's drain.
  void HandOver(Kind kind, std::unique_ptr<TwskNotifyObject> item);
  // Runs a call on the main thread and waits, unless the program is ending; false when it did not run.
  static bool RunSynchronized(const std::function<void()>& fn);
  // Delivers on the main thread: one received message, or every pending item of another kind.
  void Drain(Kind kind);
  // Waits while kPendingLimit items of the kind wait for the main thread (see above).
  void WaitForRoom(Kind kind);

  // Makes drains that are still queued do nothing; the most derived destructor calls it first.
  void DetachGuard();

  mutable std::recursive_mutex FCS;
  std::atomic<bool> FDestroying{false};
  // Lets queued drains find out that the component is gone.
  struct Guard {
    std::recursive_mutex m;
    TwskWSComponent_Base* self = nullptr;
  };
  std::shared_ptr<Guard> FGuard;

 private:
  void Deliver(Kind kind, TwskNotifyObject& item);
  TwskObjectList& Pending(Kind kind);

  TwsNotifyEvent FNotifyEvents = neNoSync;
  // The wait for room: FRoomLock is taken before FCS, never while FCS is held.
  std::mutex FRoomLock;
  std::condition_variable_any FRoom;
  uint64_t FRoomTurn = 0;  // counts the drains that made room; under FRoomLock
  std::atomic<bool> FDetached{false};
  TwskObjectList FNotifyConnect, FNotifyDisconnect, FNotifyMessage, FNotifyBinary, FNotifyError, FNotifyException;
  bool FQueueMessages = false;
  TwskObjectList FQueueMessage, FQueueBinary;
  bool FQueueProcessing = false;

};

// ---- options ----
struct TwskWSHeartBeat_Options {
  bool Enabled = false;
  int Interval = 300;  // seconds
  int Timeout = 0;     // seconds; 0: no check
  void Assign(const TwskWSHeartBeat_Options& s) { *this = s; }
};
struct TwskWSWatchDog_Options {
  bool Enabled = false;
  int Interval = 60;  // seconds
  int Attempts = 0;   // 0: no limit
  void Assign(const TwskWSWatchDog_Options& s) { *this = s; }
};
struct TwskWSDrafts {
  bool Hixie76 = true;
};
struct TwskWSSpecifications {
  TwskWSDrafts Drafts;
  bool RFC6455 = true;
  void Assign(const TwskWSSpecifications& s) { *this = s; }
};
struct TwskWSLogFile {
  bool Enabled = false;
  std::string FileName;
  void Assign(const TwskWSLogFile& s) { *this = s; }
};
struct TwskWSThrottle {
  int BitsPerSec = 0;
  bool Enabled = false;
  void Assign(const TwskWSThrottle& s) { *this = s; }
};
struct TwskWSAuthentication_Options {
  bool Enabled = false;
};
struct TwskWSAuthentication_Session {
  bool Enabled = false;
};
struct TwskWSAuthentication_URL {
  bool Enabled = false;
};
struct TwskWSAuthentication_Basic {
  bool Enabled = false;
};

class TwskWSComponent;

// A sub-protocol object: gets the notifications of connections whose agreed protocol is its own.
class TwskWSProtocol : public TwskWSComponent_Base {
 public:
  std::string Protocol;  // its name
  std::string Prefix;    // optional
  // The protocol as offered: prefix, a point and the name, or the name alone.
  std::string FullName() const { return Prefix.empty() ? Protocol : Prefix + "." + Protocol; }
  bool Matches(std::string_view aProtocol) const;
};

class TwskWSComponent : public TwskWSComponent_Base {
 public:
  TwskWSComponent();
  ~TwskWSComponent() override;

  void SetNotifyEvents(TwsNotifyEvent aValue) override;
  void DoNotifyConnect(const TwskWSConnectionPtr& aConnection) override;
  void DoNotifyDisconnect(TwskWSConnectionPtr aConnection) override;
  void DoNotifyMessage(const TwskWSConnectionPtr& aConnection) override;
  void DoNotifyBinary(const TwskWSConnectionPtr& aConnection) override;
  void DoNotifyError(const TwskWSConnectionPtr& aConnection) override;
  void DoNotifyException(const TwskWSConnectionPtr& aConnection) override;

  void AddProtocolObject(TwskWSProtocol* aObject);
  void RemoveProtocolObject(TwskWSProtocol* aObject);
  // The sorted, comma-separated protocols of the attached objects.
  std::string GetProtocols() const;

  TwskWSSpecifications& Specifications() { return FSpecifications; }
  void SetSpecifications(const TwskWSSpecifications& v) { FSpecifications.Assign(v); }
  TwskWSLogFile& LogFile() { return FLogFile; }
  void SetLogFile(const TwskWSLogFile& v) { FLogFile.Assign(v); }
  TwskWSThrottle& Throttle() { return FThrottle; }
  void SetThrottle(const TwskWSThrottle& v) { FThrottle.Assign(v); }
  TwskWSWatchDog_Options& WatchDog() { return FWatchDog; }
  void SetWatchDog(const TwskWSWatchDog_Options& v) { FWatchDog.Assign(v); }
  TwskWSHeartBeat_Options& HeartBeat() { return FHeartBeat; }
  void SetHeartBeat(const TwskWSHeartBeat_Options& v) { FHeartBeat.Assign(v); }
  TwskWSExtensions& Extensions() { return FExtensions; }
  void SetExtensions(const TwskWSExtensions& v) { FExtensions.Assign(v); }
  TwskWSComponentHandshakeEvent OnHandshake;

  // ---- timer control ----
  void DoStartHeartBeat();
  void DoStopHeartBeat();
  void DoStartHeartBeatTimeout();
  void DoStopHeartBeatTimeout();
  void DoStartWatchDog();
  void DoStopWatchDog();
  int WatchDogAttempts() const { return FWatchDogAttempts; }
  TwskTimer* HeartBeatTimer() const { return FHeartBeatTimer.get(); }
  TwskTimer* WatchDogTimer() const { return FWatchDogTimer.get(); }

  // Lets the user see and change the handshake's header list; waits for the main thread unless
  // neNoSync, and gives up when the program is shutting down.
  virtual void DoNotifyHandshake(const TwskWSConnectionPtr& aConnection);

 protected:
  void DoEventConnect(TwskWSConnection* aConnection) override;
  void DoEventDisconnect(TwskWSConnection* aConnection, int aCode) override;
  virtual void DoEventHandshake(TwskWSConnection* aConnection, std::vector<std::string>& aHeaders);
  virtual void OnHeartBeatTimer(TwskTimer& Sender) = 0;
  virtual void OnHeartBeatTimeoutTimer(TwskTimer& Sender) = 0;
  virtual void OnWatchDogTimer(TwskTimer& Sender);
  // Stops every timer (a concrete component calls it before it is destroyed).
  void StopTimers();

  int FWatchDogAttempts = 0;

 private:
  std::vector<TwskWSProtocol*> Matching(const TwskWSConnection& aConnection) const;
  std::unique_ptr<TwskTimer> NewTimer(void (TwskWSComponent::*handler)(TwskTimer&));

  std::vector<TwskWSProtocol*> FProtocolObjects;  // not owned
  TwskWSWatchDog_Options FWatchDog;
  TwskWSHeartBeat_Options FHeartBeat;
  TwskWSSpecifications FSpecifications;
  TwskWSLogFile FLogFile;
  TwskWSThrottle FThrottle;
  TwskWSExtensions FExtensions;
  // Guards the three timer pointers; a timer is always freed outside it, since freeing waits for
  // a handler that may start or stop timers itself.
  mutable std::recursive_mutex FTimersCS;
  std::unique_ptr<TwskTimer> FHeartBeatTimer, FHeartBeatTimeoutTimer, FWatchDogTimer;
  std::deque<TwskWSConnectionPtr> FSyncHandshake;
};

class TwskWSComponent_Client : public TwskWSComponent {
 public:
  TwskWSComponent_Client();
  // True when the message was written to an open connection.
  virtual bool WriteData(std::string_view aText) = 0;
  virtual bool WriteData(const TMemoryStream& aStream) = 0;
};

}  // namespace wsk
