/*
 * Carries what happens on a connection from the thread that saw it to the user's handlers, and
 * runs the timers and sub-protocol routing around that. A DoNotify call either runs the DoEvent
 * method at once (neNoSync) or packs the data into an item, which HandOver appends to the pending
 * list of its kind before asking the main thread for a drain. The drain takes items out and
 * Deliver calls the matching DoEvent method. FCS guards the lists, FRoomLock the wait for room,
 * FTimersCS the timers, and the shared guard tells a late drain that its component has gone.
 */
#include "lib/websocket/wskWebSocket_Components.h"

#include <algorithm>
#include <chrono>
#include <exception>

#include "platform/MainThreadCall.h"

namespace wsk {

// ---- notification lists ---------------------------------------------------------------------

void TwskObjectList::AddNotifyObject(TwskWSConnectionPtr aConnection) {
  // The list does no locking of its own; the component's methods hold FCS around their calls to
  // it.
  auto o = std::make_unique<TwskNotifyObject>();
  o->FConnection = std::move(aConnection);
  FItems.push_back(std::move(o));
}

void TwskObjectList::AddNotifyObject(TwskWSConnectionPtr aConnection, std::string aText) {
  auto o = std::make_unique<TwskNotifyObject>();
  o->FConnection = std::move(aConnection);
  o->FText = std::move(aText);
  FItems.push_back(std::move(o));
}

void TwskObjectList::AddNotifyObject(TwskWSConnectionPtr aConnection, int aInt) {
  auto o = std::make_unique<TwskNotifyObject>();
  o->FConnection = std::move(aConnection);
  o->FInt = aInt;
  o->FText.clear();
  FItems.push_back(std::move(o));
}

void TwskObjectList::AddNotifyObject(TwskWSConnectionPtr aConnection, const TMemoryStream& aStream) {
  auto o = std::make_unique<TwskNotifyObject>();
  o->FConnection = std::move(aConnection);
  o->Stream().Assign(aStream.Bytes());
  FItems.push_back(std::move(o));
}

void TwskObjectList::AddNotifyObject(TwskWSConnectionPtr aConnection, std::string aText, std::string aText1) {
  auto o = std::make_unique<TwskNotifyObject>();
  o->FConnection = std::move(aConnection);
  o->FText = std::move(aText);
  o->FText1 = std::move(aText1);
  FItems.push_back(std::move(o));
}

// Hands ownership to the caller, oldest item first; null means the list was empty, which the drain
// and replay loops use as their end.
std::unique_ptr<TwskNotifyObject> TwskObjectList::TakeFirst() {
  if (FItems.empty()) return nullptr;
  auto o = std::move(FItems.front());
  FItems.pop_front();
  return o;
}

// ---- component base -------------------------------------------------------------------------

TwskWSComponent_Base::TwskWSComponent_Base() : FGuard(std::make_shared<Guard>()) { FGuard->self = this; }

// Covers derived types without a destructor of their own, such as TwskWSProtocol; after an earlier
// DetachGuard the repeat changes nothing.
TwskWSComponent_Base::~TwskWSComponent_Base() { DetachGuard(); }

void TwskWSComponent_Base::DetachGuard() {
  {
    // A drain holds this mutex while it runs, so the lock waits out one running on another thread;
    // drains that come later find self null and return.
    std::lock_guard lock(FGuard->m);
    FGuard->self = nullptr;
  }
  // A reader waiting for room is let go: no drain will make it.
  FDetached = true;
  // The turn changes under FRoomLock, so a reader between its check and its sleep cannot miss the
  // wake-up.
  std::lock_guard room(FRoomLock);
  ++FRoomTurn;
  FRoom.notify_all();
}

// Callers hold FCS while they use the list returned here.
TwskObjectList& TwskWSComponent_Base::Pending(Kind kind) {
  switch (kind) {
    case Kind::kConnect: return FNotifyConnect;
    case Kind::kDisconnect: return FNotifyDisconnect;
    case Kind::kMessage: return FNotifyMessage;
    case Kind::kBinary: return FNotifyBinary;
    case Kind::kError: return FNotifyError;
    case Kind::kException: break;
  }
  return FNotifyException;
}

// Just MainThreadCallFailed is turned into false; another exception that comes out of the call
// passes on to the reporter.
bool TwskWSComponent_Base::RunSynchronized(const std::function<void()>& fn) {
  try {
    plat::RunOnMainThread(fn);
    return true;
  } catch (const plat::MainThreadCallFailed&) {
    // The program is ending (or there is no main loop): the reporter does not wait.
    return false;
  }
}

// Returns with room in the list or because waiting has become pointless, without telling which;
// HandOver appends the item in both cases. The limit counts per kind, so 128 waiting texts do not
// hold back a binary message.
void TwskWSComponent_Base::WaitForRoom(Kind kind) {
  const std::stop_token stop = plat::CurrentCallStopToken();
  std::unique_lock lock(FRoomLock);
  while (!stop.stop_requested() && !FDetached.load() && !plat::ApplicationTerminating()) {
    // Read before the count is checked, and under FRoomLock. A drain that takes an item after the
    // check must raise the turn while this thread sleeps, so the predicate sees the change.
    const uint64_t turn = FRoomTurn;
    {
      std::lock_guard l(FCS);
      // With 128 items pending the reader sleeps; one drain brings the count to 127, raises the
      // turn, and the next pass returns here.
      if (Pending(kind).Count() < kPendingLimit) return;
    }
    // Woken by a drain; the slices let the program's end be seen too.
    FRoom.wait_for(lock, stop, std::chrono::milliseconds(100), [&] { return FRoomTurn != turn; });
  }
}

void TwskWSComponent_Base::HandOver(Kind kind, std::unique_ptr<TwskNotifyObject> item) {
  const bool received = kind == Kind::kMessage || kind == Kind::kBinary;
  // Must come before FCS is taken, since the wait takes FRoomLock first and FCS inside it. A
  // synchronous reporter needs no such wait: it is held until its own drain has run.
  if (received && FNotifyEvents == neAsynchronous) WaitForRoom(kind);
  {
    // The item is in its list before the drain is requested, so the drain cannot run too early to
    // find it.
    std::lock_guard lock(FCS);
    // The list appends through its own forms; the item is complete already.
    TwskObjectList& list = Pending(kind);
    switch (kind) {
      // Each kind carries just the field that Deliver later reads: the code for a disconnection,
      // the stream for binary data, the text for messages and errors. A new field in the item must
      // be passed on here too, or it is lost.
      case Kind::kDisconnect: list.AddNotifyObject(std::move(item->FConnection), item->FInt); break;
      case Kind::kBinary: list.AddNotifyObject(std::move(item->FConnection), item->Stream()); break;
      case Kind::kMessage:
      case Kind::kError:
      case Kind::kException: list.AddNotifyObject(std::move(item->FConnection), std::move(item->FText)); break;
      case Kind::kConnect: list.AddNotifyObject(std::move(item->FConnection)); break;
    }
  }
  // The drain captures the guard and not the component, so the mutex it locks still exists when
  // the drain runs after the component's destruction.
  std::shared_ptr<Guard> guard = FGuard;
  auto drain = [guard, kind] {
    std::lock_guard lock(guard->m);
    if (guard->self) guard->self->Drain(kind);
  };
  const bool handed = FNotifyEvents == neAsynchronous ? plat::QueueToMainThread(drain) : RunSynchronized(drain);
  // A drain of a received kind takes exactly one item, so a leftover would be delivered in place
  // of the next message and put each later one a step behind. Other kinds may stay, because their
  // next drain empties the whole list.
  if (!handed && received) {
    // No main thread takes it: a message has no drain of its own any more, and is not kept.
    std::lock_guard lock(FCS);
    Pending(kind).DropLast();
  }
}

void TwskWSComponent_Base::Deliver(Kind kind, TwskNotifyObject& item) {
  TwskWSConnection* c = item.FConnection.get();
  switch (kind) {
    case Kind::kConnect: DoEventConnect(c); break;
    case Kind::kDisconnect: DoEventDisconnect(c, item.FInt); break;
    case Kind::kMessage: DoEventMessage(c, item.FText); break;
    case Kind::kBinary: DoEventBinary(c, item.Stream()); break;
    case Kind::kError: DoEventError(c, item.FText); break;
    case Kind::kException: DoEventException(c, item.FText); break;
  }
}

void TwskWSComponent_Base::Drain(Kind kind) {
  // Keeps the first exception until the loop is over, so one raising handler does not hold up the
  // items behind it.
  std::exception_ptr failure;
  // A received message has a drain of its own: one at a time, the main thread's other calls
  // queued meanwhile come between them, however fast the peer sends.
  const bool one = kind == Kind::kMessage || kind == Kind::kBinary;
  // The loop runs once for a received message and until the list is empty for the other kinds.
  for (bool more = true; more; more = !one) {
    std::unique_ptr<TwskNotifyObject> item;
    {
      std::lock_guard lock(FCS);
      item = Pending(kind).TakeFirst();
    }
    // Normal for the other kinds: with three connects queued, the first drain can deliver them
    // together and the two later drains find nothing.
    if (!item) break;
    if (one) {
      // Room is announced before the handler runs, so the reader can go on while a slow handler is
      // still busy. FCS has been released by now, which keeps the order of FRoomLock before FCS.
      std::lock_guard room(FRoomLock);
      ++FRoomTurn;
      FRoom.notify_all();
    }
    // Taken out before its handler runs: an item whose handler raises is not delivered again.
    try {
      Deliver(kind, *item);
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
    // For a disconnection this releases the component's hold on the connection.
  }
  if (failure) std::rethrow_exception(failure);
}

void TwskWSComponent_Base::DoNotifyConnect(const TwskWSConnectionPtr& aConnection) {
  if (!aConnection) return;
  // In this mode the handler runs on the calling thread, before the call returns, and no pending
  // list is involved.
  if (FNotifyEvents == neNoSync) return DoEventConnect(aConnection.get());
  auto item = std::make_unique<TwskNotifyObject>();
  item->FConnection = aConnection;
  HandOver(Kind::kConnect, std::move(item));
}

void TwskWSComponent_Base::DoNotifyDisconnect(TwskWSConnectionPtr aConnection) {
  if (!aConnection) return;
  if (FNotifyEvents == neNoSync) return DoEventDisconnect(aConnection.get(), aConnection->ErrorCode());
  auto item = std::make_unique<TwskNotifyObject>();
  // The code has to be read before the next line moves the connection away.
  item->FInt = aConnection->ErrorCode();
  item->FConnection = std::move(aConnection);
  HandOver(Kind::kDisconnect, std::move(item));
}

void TwskWSComponent_Base::DoNotifyMessage(const TwskWSConnectionPtr& aConnection) {
  if (!aConnection) return;
  if (FNotifyEvents == neNoSync) return DoEventMessage(aConnection.get(), aConnection->MsgReceived());
  auto item = std::make_unique<TwskNotifyObject>();
  item->FConnection = aConnection;
  // The item gets its own text, so what the connection holds by the time of delivery does not
  // matter.
  item->FText = aConnection->MsgReceived();
  HandOver(Kind::kMessage, std::move(item));
}

void TwskWSComponent_Base::DoNotifyBinary(const TwskWSConnectionPtr& aConnection) {
  if (!aConnection) return;
  if (FNotifyEvents == neNoSync) return DoEventBinary(aConnection.get(), aConnection->MsgBinaryReceived());
  auto item = std::make_unique<TwskNotifyObject>();
  item->FConnection = aConnection;
  item->Stream().Assign(aConnection->MsgBinaryReceived().Bytes());
  HandOver(Kind::kBinary, std::move(item));
}

void TwskWSComponent_Base::DoNotifyError(const TwskWSConnectionPtr& aConnection) {
  if (!aConnection) return;
  if (FNotifyEvents == neNoSync) return DoEventError(aConnection.get(), aConnection->MsgError());
  auto item = std::make_unique<TwskNotifyObject>();
  item->FConnection = aConnection;
  item->FText = aConnection->MsgError();
  HandOver(Kind::kError, std::move(item));
}

void TwskWSComponent_Base::DoNotifyException(const TwskWSConnectionPtr& aConnection) {
  if (!aConnection) return;
  if (FNotifyEvents == neNoSync) return DoEventException(aConnection.get(), aConnection->MsgException());
  auto item = std::make_unique<TwskNotifyObject>();
  item->FConnection = aConnection;
  item->FText = aConnection->MsgException();
  HandOver(Kind::kException, std::move(item));
}

void TwskWSComponent_Base::DoEventConnect(TwskWSConnection* aConnection) {
  if (OnConnect) OnConnect(aConnection);
}

void TwskWSComponent_Base::DoEventDisconnect(TwskWSConnection* aConnection, int aCode) {
  if (OnDisconnect) OnDisconnect(aConnection, aCode);
}

namespace {
// Handlers get a plain pointer, but a held message must keep its connection alive, so the shared
// owner is recovered here. The result is null for a null pointer or when no owner is left.
TwskWSConnectionPtr Shared(TwskWSConnection* c) { return c ? c->weak_from_this().lock() : nullptr; }
}  // namespace

void TwskWSComponent_Base::DoEventMessage(TwskWSConnection* aConnection, const std::string& aText) {
  // Without a handler the text is dropped, even while queueing is on.
  if (!OnMessage) return;
  {
    // The lock ends before OnMessage is called, so the handler runs without FCS.
    std::lock_guard lock(FCS);
    if (FQueueMessages) {
      FQueueMessage.AddNotifyObject(Shared(aConnection), aText);
      return;
    }
  }
  OnMessage(aConnection, aText);
}

void TwskWSComponent_Base::DoEventBinary(TwskWSConnection* aConnection, TMemoryStream& aData) {
  if (!OnBinary) return;
  {
    std::lock_guard lock(FCS);
    if (FQueueMessages) {
      FQueueBinary.AddNotifyObject(Shared(aConnection), aData);
      return;
    }
  }
  // Rewinds the stream so that the handler reads from the first byte.
  aData.SetPosition(0);
  OnBinary(aConnection, aData);
}

void TwskWSComponent_Base::DoEventError(TwskWSConnection* aConnection, const std::string& aError) {
  if (OnError) OnError(aConnection, aError);
}

void TwskWSComponent_Base::DoEventException(TwskWSConnection* aConnection, const std::string& aText) {
  if (!OnException) return;
  const TwskWSException e(aText);
  OnException(aConnection, e);
}

void TwskWSComponent_Base::SetQueueMessages(bool aValue) {
  {
    std::lock_guard lock(FCS);
    // Changes made during a replay are ignored. If a handler could turn queueing on there,
    // DoEventMessage would put each message back into the list being emptied and the replay would
    // not end.
    if (FQueueProcessing) return;
    FQueueMessages = aValue;
  }
  // Turning queueing off replays the held messages on the calling thread before this returns.
  if (!aValue) DoProcessQueue();
}

void TwskWSComponent_Base::DoProcessQueue() {
  {
    std::lock_guard lock(FCS);
    FQueueProcessing = true;
  }
  // Clears the flag even when a handler raises; otherwise SetQueueMessages would ignore later
  // calls. The message that raised is gone, while those behind it stay held for the next replay.
  struct Done {
    TwskWSComponent_Base& c;
    ~Done() {
      std::lock_guard lock(c.FCS);
      c.FQueueProcessing = false;
    }
  } done{*this};
  // Held texts go out before held binary data, so order is kept within a kind but not between the
  // two: text A, binary B, text C are replayed as A, C, B.
  for (auto* list : {&FQueueMessage, &FQueueBinary}) {
    while (true) {
      std::unique_ptr<TwskNotifyObject> item;
      {
        std::lock_guard lock(FCS);
        item = list->TakeFirst();
      }
      if (!item) break;
      if (list == &FQueueMessage)
        DoEventMessage(item->FConnection.get(), item->FText);
      else
        DoEventBinary(item->FConnection.get(), item->Stream());
    }
  }
}

void TwskWSComponent_Base::DoClearQueue() {
  // Drops the messages held by queueing without delivering them; notifications still waiting for
  // the main thread are in other lists and stay.
  std::lock_guard lock(FCS);
  FQueueMessage.DeleteAll();
  FQueueBinary.DeleteAll();
}

void TwskWSComponent_Base::DoError(const TwskWSConnectionPtr& aConnection, const std::string& aText) {
  try {
    if (OnError) {
      if (aConnection) {
        // The text is stored on the connection first, because DoNotifyError reads it back from
        // there.
        aConnection->SetMsgError(aText);
        DoNotifyError(aConnection);
        if (aConnection->Active()) aConnection->TCPConnection()->Close();
      } else {
        // With no connection there is nothing to route or hand over, so the handler runs directly
        // on the calling thread, whatever the mode.
        DoEventError(nullptr, aText);
      }
    } else if (aConnection && aConnection->Active()) {
      // A missing handler does not keep the connection open: it is closed without a report.
      aConnection->TCPConnection()->Close();
    }
  } catch (...) {
    // Reporting a failure never raises.
  }
}

// Follows the same steps as DoError, with the text wrapped in a TwskWSException when the handler
// is called.
void TwskWSComponent_Base::DoException(const TwskWSConnectionPtr& aConnection, const std::string& aText) {
  try {
    if (OnException) {
      if (aConnection) {
        aConnection->SetMsgException(aText);
        DoNotifyException(aConnection);
        if (aConnection->Active()) aConnection->TCPConnection()->Close();
      } else {
        DoEventException(nullptr, aText);
      }
    } else if (aConnection && aConnection->Active()) {
      aConnection->TCPConnection()->Close();
    }
  } catch (...) {
  }
}

// ---- sub-protocol objects -------------------------------------------------------------------

bool TwskWSProtocol::Matches(std::string_view aProtocol) const {
  // The short name matches even when a prefix is set: prefix "v1" and name "chat" accept both
  // "v1.chat" and "chat". An empty prefix is skipped, so ".chat" is not formed.
  return (!Prefix.empty() && SameText(aProtocol, Prefix + "." + Protocol)) || SameText(aProtocol, Protocol);
}

// ---- component ------------------------------------------------------------------------------

TwskWSComponent::TwskWSComponent() = default;

TwskWSComponent::~TwskWSComponent() {
  // Must come first: a drain calls virtual methods, which must not run once this part of the
  // object is being destroyed.
  DetachGuard();
  FDestroying = true;
  // Timer handlers call back into this object through a plain pointer, so the timers go before the
  // members they use.
  StopTimers();
}

void TwskWSComponent::SetNotifyEvents(TwsNotifyEvent aValue) {
  TwskWSComponent_Base::SetNotifyEvents(aValue);
  // Timers that already exist are switched here; one made later gets the mode in NewTimer.
  std::lock_guard lock(FTimersCS);
  for (auto* t : {FHeartBeatTimer.get(), FHeartBeatTimeoutTimer.get(), FWatchDogTimer.get()})
    if (t) t->SetNotifyEvents(aValue);
}

// Returns a copy of the matching pointers, so FCS is free again while the objects are being
// notified.
std::vector<TwskWSProtocol*> TwskWSComponent::Matching(const TwskWSConnection& aConnection) const {
  std::lock_guard lock(FCS);
  std::vector<TwskWSProtocol*> out;
  for (TwskWSProtocol* p : FProtocolObjects)
    if (p->Matches(aConnection.Protocol())) out.push_back(p);
  return out;
}

void TwskWSComponent::DoNotifyConnect(const TwskWSConnectionPtr& aConnection) {
  // An agreed protocol sends the notification to the matching objects instead of this component's
  // own handlers; if none matches, nobody is told. The other DoNotify overrides below choose in
  // the same way.
  if (aConnection && !aConnection->Protocol().empty()) {
    for (TwskWSProtocol* p : Matching(*aConnection)) p->DoNotifyConnect(aConnection);
    return;
  }
  TwskWSComponent_Base::DoNotifyConnect(aConnection);
}

void TwskWSComponent::DoNotifyDisconnect(TwskWSConnectionPtr aConnection) {
  if (aConnection && !aConnection->Protocol().empty()) {
    const auto matching = Matching(*aConnection);
    // The connection is handed over and can be moved just once, so the first matching object in
    // order of attachment gets the disconnection.
    if (!matching.empty()) matching.front()->DoNotifyDisconnect(std::move(aConnection));
    return;
  }
  TwskWSComponent_Base::DoNotifyDisconnect(std::move(aConnection));
}

void TwskWSComponent::DoNotifyMessage(const TwskWSConnectionPtr& aConnection) {
  if (aConnection && !aConnection->Protocol().empty()) {
    for (TwskWSProtocol* p : Matching(*aConnection)) p->DoNotifyMessage(aConnection);
    return;
  }
  TwskWSComponent_Base::DoNotifyMessage(aConnection);
}

void TwskWSComponent::DoNotifyBinary(const TwskWSConnectionPtr& aConnection) {
  if (aConnection && !aConnection->Protocol().empty()) {
    for (TwskWSProtocol* p : Matching(*aConnection)) p->DoNotifyBinary(aConnection);
    return;
  }
  TwskWSComponent_Base::DoNotifyBinary(aConnection);
}

void TwskWSComponent::DoNotifyError(const TwskWSConnectionPtr& aConnection) {
  if (aConnection && !aConnection->Protocol().empty()) {
    for (TwskWSProtocol* p : Matching(*aConnection)) p->DoNotifyError(aConnection);
    return;
  }
  TwskWSComponent_Base::DoNotifyError(aConnection);
}

void TwskWSComponent::DoNotifyException(const TwskWSConnectionPtr& aConnection) {
  if (aConnection && !aConnection->Protocol().empty()) {
    for (TwskWSProtocol* p : Matching(*aConnection)) p->DoNotifyException(aConnection);
    return;
  }
  TwskWSComponent_Base::DoNotifyException(aConnection);
}

void TwskWSComponent::AddProtocolObject(TwskWSProtocol* aObject) {
  if (!aObject) return;
  // The object takes over the mode the component has at this moment, replacing its own.
  aObject->SetNotifyEvents(NotifyEvents());
  std::lock_guard lock(FCS);
  FProtocolObjects.push_back(aObject);
}

void TwskWSComponent::RemoveProtocolObject(TwskWSProtocol* aObject) {
  std::lock_guard lock(FCS);
  // Removes the pointer wherever it occurs, so an object added twice is gone after one call. The
  // object is not freed; its owner must call this before destroying it.
  std::erase(FProtocolObjects, aObject);
}

std::string TwskWSComponent::GetProtocols() const {
  std::vector<std::string> names;
  {
    std::lock_guard lock(FCS);
    for (const TwskWSProtocol* p : FProtocolObjects) names.push_back(p->FullName());
  }
  std::sort(names.begin(), names.end());
  std::string out;
  // The comma goes in front of each name but the first: "v1.chat" and "echo" give "echo,v1.chat"
  // after sorting.
  for (const std::string& n : names) out += (out.empty() ? "" : ",") + n;
  return out;
}

void TwskWSComponent::DoEventConnect(TwskWSConnection* aConnection) {
  // Stopped before the user's handler, so a watchdog started inside that handler keeps running.
  DoStopWatchDog();
  TwskWSComponent_Base::DoEventConnect(aConnection);
  FWatchDogAttempts = 0;
}

void TwskWSComponent::DoEventDisconnect(TwskWSConnection* aConnection, int aCode) {
  TwskWSComponent_Base::DoEventDisconnect(aConnection, aCode);
  // During destruction this is left to StopTimers in the destructor.
  if (!FDestroying) DoStopHeartBeat();
}

void TwskWSComponent::DoEventHandshake(TwskWSConnection* aConnection, std::vector<std::string>& aHeaders) {
  if (OnHandshake) OnHandshake(aConnection, aHeaders);
}

void TwskWSComponent::DoNotifyHandshake(const TwskWSConnectionPtr& aConnection) {
  if (!aConnection) return;
  // The handler changes the connection's header list in place. The other two modes therefore both
  // wait for the main thread, even neAsynchronous, so that the caller goes on with the edited
  // list.
  if (NotifyEvents() == neNoSync) return DoEventHandshake(aConnection.get(), aConnection->HeadersResponse());
  {
    std::lock_guard lock(FCS);
    FSyncHandshake.push_back(aConnection);
  }
  std::shared_ptr<Guard> guard = FGuard;
  RunSynchronized([this, guard] {
    std::lock_guard lock(guard->m);
    // The captured this pointer may be used only after this check, made under the guard's mutex.
    if (!guard->self) return;
    while (true) {
      TwskWSConnectionPtr c;
      {
        std::lock_guard l(FCS);
        // One call serves the handshakes added by other threads as well; their own calls then find
        // the list empty and return.
        if (FSyncHandshake.empty()) break;
        c = std::move(FSyncHandshake.front());
        FSyncHandshake.pop_front();
      }
      DoEventHandshake(c.get(), c->HeadersResponse());
    }
  });
}

// The timer comes back without being enabled here; the callers set its interval first. Calling
// through the member pointer reaches the override in a concrete component.
std::unique_ptr<TwskTimer> TwskWSComponent::NewTimer(void (TwskWSComponent::*handler)(TwskTimer&)) {
  auto t = std::make_unique<TwskTimer>();
  t->SetNotifyEvents(NotifyEvents());
  t->SetOnTimer([this, handler](TwskTimer& sender) { (this->*handler)(sender); });
  return t;
}

void TwskWSComponent::DoStartHeartBeat() {
  if (!FHeartBeat.Enabled) return;
  std::lock_guard lock(FTimersCS);
  if (!FHeartBeatTimer) FHeartBeatTimer = NewTimer(&TwskWSComponent::OnHeartBeatTimer);
  // The option is in seconds and is multiplied by 1000: the default 300 becomes 300000. This also
  // updates a timer that already runs.
  FHeartBeatTimer->SetInterval(FHeartBeat.Interval * 1000);
  // An interval of 0 does not start the timer.
  if (FHeartBeatTimer->Interval() > 0 && !FHeartBeatTimer->Enabled()) FHeartBeatTimer->SetEnabled(true);
}

void TwskWSComponent::DoStartHeartBeatTimeout() {
  if (FHeartBeat.Timeout <= 0) return;
  std::lock_guard lock(FTimersCS);
  if (!FHeartBeatTimeoutTimer) {
    FHeartBeatTimeoutTimer = NewTimer(&TwskWSComponent::OnHeartBeatTimeoutTimer);
    // Set only when the timer is created, so a changed Timeout takes effect after
    // DoStopHeartBeatTimeout has freed the old timer.
    FHeartBeatTimeoutTimer->SetInterval(FHeartBeat.Timeout * 1000);
  }
  if (!FHeartBeatTimeoutTimer->Enabled()) FHeartBeatTimeoutTimer->SetEnabled(true);
}

void TwskWSComponent::DoStartWatchDog() {
  if (!FWatchDog.Enabled) return;
  std::lock_guard lock(FTimersCS);
  if (!FWatchDogTimer) FWatchDogTimer = NewTimer(&TwskWSComponent::OnWatchDogTimer);
  FWatchDogTimer->SetInterval(FWatchDog.Interval * 1000);
  if (FWatchDogTimer->Interval() > 0 && !FWatchDogTimer->Enabled()) FWatchDogTimer->SetEnabled(true);
}

namespace {
// Takes the timer out under the lock and frees it outside.
void StopAndFree(std::recursive_mutex& m, std::unique_ptr<TwskTimer>& timer) {
  std::unique_ptr<TwskTimer> old;
  {
    std::lock_guard lock(m);
    // Once the pointer is moved out, a second caller finds null and does nothing, so stopping
    // twice is harmless.
    old = std::move(timer);
  }
  if (old) old->SetEnabled(false);
}
}  // namespace

void TwskWSComponent::DoStopHeartBeat() { StopAndFree(FTimersCS, FHeartBeatTimer); }
void TwskWSComponent::DoStopHeartBeatTimeout() { StopAndFree(FTimersCS, FHeartBeatTimeoutTimer); }
void TwskWSComponent::DoStopWatchDog() { StopAndFree(FTimersCS, FWatchDogTimer); }

void TwskWSComponent::StopTimers() {
  DoStopHeartBeat();
  DoStopHeartBeatTimeout();
  DoStopWatchDog();
}

void TwskWSComponent::OnWatchDogTimer(TwskTimer&) {
  // With Attempts at 0 nothing is counted and the timer runs on. With 3, the ticks count 1, 2, 3
  // and the third stops it; a connection sets the count back to 0.
  if (FWatchDog.Attempts >= 1) {
    ++FWatchDogAttempts;
    // This frees the timer that was passed in, so an override that calls this method must not use
    // its sender afterwards.
    if (FWatchDogAttempts >= FWatchDog.Attempts) DoStopWatchDog();
  }
}

TwskWSComponent_Client::TwskWSComponent_Client() {
  // Replaces the base default of neNoSync, so a client's handlers run on the main thread unless
  // the user chooses another mode.
  SetNotifyEvents(neAsynchronous);
  // Shortens the default of 60 seconds to 10; the watchdog itself stays disabled until the user
  // enables it.
  WatchDog().Interval = 10;
}

}  // namespace wsk
