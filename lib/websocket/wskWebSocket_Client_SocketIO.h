#pragma once
// The Socket.IO client (TwskWSClient_SocketIO): before the WebSocket opens it asks the server for
// a session over plain HTTP (the Engine.IO polling handshake), then opens the WebSocket on the
// session's path and keeps it alive with heartbeat packets. At ioAPI1 (Socket.IO 1.x over
// Engine.IO 2) it writes the upgrade packet "5" before the user's connect handler and passes every
// received text on unchanged; at ioAPI0 (Socket.IO 0.9) it also reads and writes that level's
// colon-separated packets and dispatches them to the OnMessage... events.
//
// Threads: the session request and the WebSocket opening run on the thread that sets Active; the
// ioAPI0 packet events, the echo of the first message and the heartbeat answer run on the reading
// thread; received texts otherwise go through the hand-over (the main thread); the "5" and the
// heartbeats run where the hand-over delivers them. FMsg* are touched by the reading thread only.

#include <functional>
#include <string>

#include "lib/websocket/wskWebSocket_Client.h"

namespace wsk {

using TwskWSMessageDisconnectEvent =
    std::function<void(TwskWSConnection* Connection, const std::string& Text, bool& Handled)>;
using TwskWSMessageHeartBeatEvent =
    std::function<void(TwskWSConnection* Connection, const std::string& Text, bool& Handled)>;
using TwskWSMessageConnectEvent =
    std::function<void(TwskWSConnection* Connection, const std::string& Text, const std::string& EndPoint)>;
using TwskWSMessageTextEvent = std::function<void(TwskWSConnection* Connection, const std::string& Text,
                                                  const std::string& MsgId, const std::string& MsgEndPoint,
                                                  const std::string& MsgText)>;
using TwskWSMessageJSONEvent = std::function<void(TwskWSConnection* Connection, const std::string& Text,
                                                  const std::string& MsgId, const std::string& MsgEndPoint,
                                                  const std::string& JSON)>;
using TwskWSMessageEventEvent = std::function<void(
    TwskWSConnection* Connection, const std::string& Text, const std::string& MsgId, const std::string& MsgEndPoint,
    const std::string& EventName, const std::string& EventArgs, const std::string& JSON)>;
using TwskWSMessageACKEvent =
    std::function<void(TwskWSConnection* Connection, const std::string& Text, const std::string& MsgData)>;
using TwskWSMessageErrorEvent = std::function<void(TwskWSConnection* Connection, const std::string& Text,
                                                   const std::string& MsgEndPoint, const std::string& MsgError)>;
using TwskWSMessageNoopEvent = std::function<void(TwskWSConnection* Connection, const std::string& Text)>;

class TwskWSClient_SocketIO : public TwskWSClient {
 public:
  TwskWSClient_SocketIO();
  ~TwskWSClient_SocketIO() override;

  // ---- properties ----
  bool RawMessages() const { return FRawMessages; }
  void SetRawMessages(bool v) { FRawMessages = v; }
  int IO_CloseTimeout() const;
  int IO_HeartBeatTimeout() const;
  std::string IO_SessionId() const;
  bool IO_HandShakeTimestamp() const { return FIO_HandShakeTimestamp; }
  void SetIO_HandShakeTimestamp(bool v) { FIO_HandShakeTimestamp = v; }
  TwsSocketIOAPI IO_API() const { return FIO_API; }
  void SetIO_API(TwsSocketIOAPI v) { FIO_API = v; }
  bool IO_Base64() const { return FIO_Base64; }
  void SetIO_Base64(bool v) { FIO_Base64 = v; }

  // Session handshake, then the WebSocket. A failure of the session request is raised.
  void SetActive(bool aValue) override;

  TwskWSMessageDisconnectEvent OnMessageDisconnect;
  TwskWSMessageHeartBeatEvent OnMessageHeartBeat;
  TwskWSMessageConnectEvent OnMessageConnect;
  TwskWSMessageEventEvent OnMessageEvent;
  TwskWSMessageTextEvent OnMessageText;
  TwskWSMessageJSONEvent OnMessageJSON;
  TwskWSMessageACKEvent OnMessageACK;
  TwskWSMessageErrorEvent OnMessageError;
  TwskWSMessageNoopEvent OnMessageNoop;

  // ---- packet texts (ioAPI0) ----
  virtual std::string GetMessageDisconnect(const std::string& aEndPoint);
  virtual std::string GetMessageConnect(const std::string& aEndPoint);
  virtual std::string GetMessageHeartBeat();
  virtual std::string GetMessageText(const std::string& aText, const std::string& aMessageId, const std::string& aEndPoint);
  virtual std::string GetMessageJSON(const std::string& aJSON, const std::string& aMessageId, const std::string& aEndPoint);
  virtual std::string GetMessageEvent(const std::string& aEventName, const std::string& aEventArgs,
                                      const std::string& aMessageId, const std::string& aEndPoint);
  virtual std::string GetMessageACK(const std::string& aMessageId, const std::string& aData);
  virtual std::string GetMessageError(const std::string& aReason, const std::string& aAdvice, const std::string& aEndPoint);
  virtual std::string GetMessageNoop();

  // ---- senders; all but SendHeartBeat raise "Method not supported by Socket.IO API: 1" at ioAPI1 ----
  virtual void SendDisconnect(const std::string& aEndPoint = {});
  virtual void SendConnect(const std::string& aEndPoint = {});
  virtual void SendHeartBeat();
  virtual void SendTextMessage(const std::string& aText, const std::string& aMessageId = {}, const std::string& aEndPoint = {});
  virtual void SendJSONMessage(const std::string& aJSON, const std::string& aMessageId = {}, const std::string& aEndPoint = {});
  virtual void SendEvent(const std::string& aEventName, const std::string& aEventArgs, const std::string& aMessageId = {},
                         const std::string& aEndPoint = {});
  virtual void SendACK(const std::string& aMessageId, const std::string& aData = {});
  virtual void SendError(const std::string& aReason, const std::string& aAdvice, const std::string& aEndPoint = {});
  virtual void SendNoop();

  std::string GetSessionURL() override;
  bool ReadSession(const std::string& aBody) override;

 protected:
  void DoEventConnect(TwskWSConnection* aConnection) override;
  void OnClientConnected() override;
  void OnClientMessage(TwskWSConnection& aConnection, const std::string& aText) override;
  void DoPing() override;

  // ---- receivers of packet types 0 to 8 (ioAPI0, reading thread) ----
  virtual void DoReceiveDisconnect(TwskWSConnection& aConnection, const std::string& aText);
  virtual void DoReceiveConnect(TwskWSConnection& aConnection, const std::string& aText);
  virtual void DoReceiveHeartBeat(TwskWSConnection& aConnection, const std::string& aText);
  virtual void DoReceiveText(TwskWSConnection& aConnection, const std::string& aText);
  virtual void DoReceiveJSON(TwskWSConnection& aConnection, const std::string& aText);
  virtual void DoReceiveEvent(TwskWSConnection& aConnection, const std::string& aText);
  virtual void DoReceiveACK(TwskWSConnection& aConnection, const std::string& aText);
  virtual void DoReceiveError(TwskWSConnection& aConnection, const std::string& aText);
  virtual void DoReceiveNoop(TwskWSConnection& aConnection, const std::string& aText);

 private:
  void CheckAPI0();
  void ParseMessage(const std::string& aText);

  std::atomic<bool> FIO_Parameters{false};
  int FIO_CloseTimeout = 0;      // guarded by FClientCS
  int FIO_HeartBeatTimeout = 0;  // guarded by FClientCS
  std::string FIO_SessionId;     // guarded by FClientCS
  std::string FIO_EchoParameters;  // the request path that activation restores; guarded by FClientCS
  bool FIO_HandShakeTimestamp = false;
  TwsSocketIOAPI FIO_API = ioAPI0;
  bool FIO_Base64 = false;
  bool FRawMessages = false;
  int FMsgType = -1;
  std::string FMsgId, FMsgEndPoint, FMsgData;
};

}  // namespace wsk
