#pragma once
// One WebSocket connection over a byte transport (TwskWSConnection): turns the bytes read into
// frames and messages (RFC 6455, the older Hixie-76 framing), hands whole text and binary messages
// to its owner, frames, masks and writes outgoing messages, answers pings and closes. Also the
// base of the opening-handshake reader and the RFC 6455 accept value.
//
// Threads: the owner's reading thread calls ReadData, one call at a time; every event, pong and
// close reply that reading causes runs there. Writes come from any thread; each frame is written
// whole under the connection's lock FCS, which also guards FPing and the protocol. No event handler
// runs under FCS.
// A connection is held by shared_ptr, so a thread still reading or writing keeps it alive.
//
// Messages are capped at kMaxMessageSize (16 MiB) gathered or restored: a longer one, or a frame
// declaring 2^31 bytes or more, is answered with close 1009 before anything is allocated for it.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/websocket/wskTransport.h"
#include "platform/Clock.h"
#include "lib/websocket/wskWebSocket_Extensions.h"
#include "lib/websocket/wskWebSocket_Helpers.h"
#include "lib/websocket/wskWebSocket_Types.h"
#include "platform/DateTime.h"

namespace wsk {

// The RFC 6455 accept value for a client's key: base64(SHA-1(key + GUID)).
std::string GetWebSocketAccept(std::string_view aKey);

// The reading state of one message.
class TwskWSMsg {
 public:
  bool Continuation = false;
  bool Fragmented = false;
  int MaskIndex = 0;
  TOpcode OpCode = opNone;
  TPayload PayLoad = pa7bits;
  // The frame's declared length; wide enough to see a 64-bit length before it is refused.
  uint64_t PayLoadLength = 0;
  int PLState = 0;
  bool ReadMasked = false;
  int State = 0;
  std::unique_ptr<TMemoryStream> Stream;  // created on first use
  uint8_t Mask[4] = {0, 0, 0, 0};

  // The payload stream: plain memory for binary messages, a text stream for every other opcode.
  TMemoryStream& GetStream();
  void Clear();
};

class TwskWSConnection;
using TwskWSConnectionPtr = std::shared_ptr<TwskWSConnection>;
using TwskWSMessageEvent = std::function<void(TwskWSConnection& Connection, const std::string& Text)>;
using TwskWSBinaryEvent = std::function<void(TwskWSConnection& Connection, TMemoryStream& Data)>;
using TwskWSUpdateEvent = std::function<void(TwskWSConnection& Connection, int aType)>;
using TwskWSSubscriptionEvent = std::function<void(TwskWSConnection& Connection, const std::string& Subscription)>;
using TwskWSHandshakeEvent = std::function<void(TwskWSConnection& Connection, std::vector<std::string>& Headers)>;

// An object the owner tags a connection with; freed with the connection.
class TwskConnectionData {
 public:
  virtual ~TwskConnectionData() = default;
};

class TwskWSConnection : public std::enable_shared_from_this<TwskWSConnection> {
 public:
  TwskWSConnection();
  virtual ~TwskWSConnection();
  TwskWSConnection(const TwskWSConnection&) = delete;
  TwskWSConnection& operator=(const TwskWSConnection&) = delete;

  // Attaches the transport and caches the peer's address.
  void SetTCPConnection(std::shared_ptr<IwskTransport> aConnection);
  std::shared_ptr<IwskTransport> TCPConnection() const;

  // Reads what the transport holds: the handshake step until Enabled, then frames until no byte
  // arrives within 10 ms. Protocol errors are answered with a close frame and raised as
  // TwskWSException; transport failures raise the transport's exception.
  void ReadData(bool aErrorIfNotMasked);
  // Sends a text message (RFC 6455 or Hixie-76 framing, or the event stream); nothing until Enabled.
  // True when the message was written; a failed write raises the transport's exception.
  bool WriteData(std::string_view aText);
  // Sends a binary message (RFC 6455 only); nothing until Enabled.
  bool WriteData(const TMemoryStream& aStream);
  // Remembers aText as the awaited pong and sends a ping carrying it.
  void Ping(std::string_view aText);
  // Sends close 1000 and closes the transport.
  void Disconnect();

  void DoSubscribe(std::string_view aChannels);
  void DoUnSubscribe(std::string_view aChannels);
  bool Subscribed(std::string_view aChannel) const;

  // ---- properties ----
  bool Active() const;
  virtual TwskWSExtensions& Extensions();
  virtual void SetExtensions(const TwskWSExtensions& aExtensions);
  virtual std::string IP() const;
  virtual int Port() const;
  virtual std::string Guid();
  virtual std::string URL() const = 0;
  std::string LocalIP() const;
  int LocalPort() const;

  const std::string& MsgReceived() const { return FMsgReceived; }
  void SetMsgReceived(std::string text) { FMsgReceived = std::move(text); }
  TMemoryStream& MsgBinaryReceived();
  const std::string& MsgError() const { return FMsgError; }
  void SetMsgError(std::string text) { FMsgError = std::move(text); }
  const std::string& MsgException() const { return FMsgException; }
  void SetMsgException(std::string text) { FMsgException = std::move(text); }
  TwsSpecification Specification() const { return FSpecification; }
  void SetSpecification(TwsSpecification s) { FSpecification = s; }
  bool ValidateUTF8() const { return FValidateUTF8; }
  void SetValidateUTF8(bool v) { FValidateUTF8 = v; }
  bool Masked() const { return FMasked; }
  void SetMasked(bool v) { FMasked = v; }
  // The handshake sets the protocol on the reading thread while a disconnect on another thread
  // may be asking which protocol's handlers to tell: both under FCS, and a copy is given.
  std::string Protocol() const {
    std::lock_guard lock(FCS);
    return FProtocol;
  }
  void SetProtocol(std::string p) {
    std::lock_guard lock(FCS);
    FProtocol = std::move(p);
  }
  int64_t RecBytes() const { return FRecBytes.load(); }
  int64_t SendBytes() const { return FSendBytes.load(); }
  TwsTransport Transport() const { return FTransport; }
  void SetTransport(TwsTransport t) { FTransport = t; }
  void SetURL(std::string url) { FURL = std::move(url); }
  TwskConnectionData* Data() const { return FData.get(); }
  void SetData(std::unique_ptr<TwskConnectionData> data) { FData = std::move(data); }
  const TwskDelimitedStringList& Subscriptions() const { return FSubscriptions; }
  const std::string& LastSubscription() const { return FLastSubscription; }
  const std::string& LastUnSubscription() const { return FLastUnSubscription; }
  plat::TDateTime LastPong() const;
  // When the last pong came on the monotonic clock (unset before the first): the heartbeat's
  // time-out compares it with the heartbeat's own tick, whatever the wall clock did between.
  plat::TTick LastPongTick() const;
  std::vector<std::string>& HeadersResponse() { return FHeadersResponse; }
  std::vector<std::string>& HeadersRequest() { return FHeadersRequest; }
  bool Enabled() const { return FEnabled.load(); }
  // The close code of the last close frame read (0 when none came).
  int ErrorCode() const { return FErrorCode.load(); }

  TwskWSUpdateEvent OnUpdate;
  TwskWSMessageEvent OnMessage;
  TwskWSBinaryEvent OnBinary;
  TwskWSHandshakeEvent OnHandshake;
  TwskWSSubscriptionEvent OnSubscription;
  TwskWSSubscriptionEvent OnUnSubscription;

 protected:
  // One step of the opening handshake; sets Enabled when it is complete.
  virtual void DoHandshake() = 0;
  void SetEnabled(bool enabled) { FEnabled = enabled; }
  // Payload bytes to a string (see the UTF-8 rules); may close with 1007.
  virtual std::string StreamToText(const TMemoryStream& aStream);
  // Sends a close frame with aCode, closes the transport and raises aText when it is not empty.
  void DoCloseReply(int aCode, const std::string& aText = {});

  mutable std::recursive_mutex FCS;
  std::string FURL;

 private:
  void ReadRFC6455(bool aErrorIfNotMasked);
  void ReadHixie76();
  void ReadPayload(TwskWSMsg& msg);
  void CheckLength(TwskWSMsg& msg);
  void FrameComplete(TwskWSMsg& msg);
  // Writes one frame (FCS held by the caller).
  void WriteFrame(TOpcode aOpCode, std::string_view aPayload, bool aCompressed);
  void WriteStreamMessage(TOpcode aOpCode, std::string_view aBytes);
  void WriteTextMessage(TOpcode aOpCode, std::string_view aText);
  void WriteHixie76(std::string_view aText);
  void WriteSSE(std::string_view aText);
  uint8_t ReadByte();

  std::shared_ptr<IwskTransport> FTCPConnection;
  std::unique_ptr<TwskWSExtensions> FExtensions;
  std::unique_ptr<TwskWSMsg> FWSMessage;
  std::unique_ptr<TwskWSMsg> FWSControlCode;
  TwskWSMsg* FWSMSG = nullptr;
  int FState = 0;
  std::atomic<int> FErrorCode{0};
  std::string FMsgReceived, FMsgError, FMsgException;
  TwsSpecification FSpecification = spRFC6455;
  std::string FStream;  // Hixie-76 payload
  std::unique_ptr<TMemoryStream> FMsgBinaryReceived;
  std::string FIP;
  int FPort = 0;
  bool FMasked = false;
  std::string FProtocol;  // guarded by FCS
  std::atomic<int64_t> FRecBytes{0}, FSendBytes{0};
  std::string FGuid;
  bool FValidateUTF8 = false;
  mutable std::string FLocalIP;
  mutable int FLocalPort = 0;
  mutable bool FLocalRead = false;
  TwsTransport FTransport = trpUndefined;
  std::unique_ptr<TwskConnectionData> FData;
  TwskDelimitedStringList FSubscriptions;
  std::string FLastSubscription, FLastUnSubscription;
  std::string FPing;  // guarded by FCS
  plat::TDateTime FLastPong;  // guarded by FCS
  plat::TTick FLastPongTick;  // guarded by FCS
  std::vector<std::string> FHeadersRequest, FHeadersResponse;
  std::atomic<bool> FEnabled{false};
  std::atomic<bool> FCloseSent{false};
};

// Reads the peer's opening-handshake headers; the client's reader derives from it.
class TwskWSHandshake {
 public:
  virtual ~TwskWSHandshake() = default;
  std::string FProtocols;   // the sub-protocol header received
  std::string FExtensions;  // the extensions header received

 protected:
  TwskWSHandshake(IwskTransport& aConnection, std::vector<std::string>& aHeaders) {}
};

}  // namespace wsk
