/*
 * Obtains a session id over HTTP, opens the WebSocket on a path built from it, and builds, sends
 * and parses Socket.IO packets. Activation runs in a fixed order: GetSession uses GetSessionURL
 * and ReadSession, then the request path is replaced for the base activation and put back
 * afterwards. At ioAPI0 each incoming text is split by ParseMessage into the FMsg fields, which
 * the DoReceive methods read straight away, so parsing must come before dispatch. Outgoing packets
 * are composed by the GetMessage methods and leave through WriteData. Session values are shared
 * between threads under FClientCS.
 */
#include "lib/websocket/wskWebSocket_Client_SocketIO.h"

#include <cmath>
#include <optional>
#include <stdexcept>

#include "lib/websocket/wskJSON.h"
#include "platform/Clock.h"
#include "platform/net/HostAddress.h"

namespace wsk {

namespace {

// A decimal member value, or nothing when it is not one.
std::optional<int> IntValue(const TwskJSON& json, std::string_view name) {
  // A missing member and one that is not an integer both give nullopt, which lets ReadSession
  // leave the matching timeout as it was.
  const TwskObjectJSON* node = json.GetNode(name);
  if (!node) return std::nullopt;
  try {
    return StrToInt(node->Value());
  } catch (const EConvertError&) {
    return std::nullopt;
  }
}

// Turns the conversion exception into nullopt. ReadSession then keeps the old timeout, and
// ParseMessage falls back to type -1.
std::optional<int> IntText(std::string_view text) {
  try {
    return StrToInt(text);
  } catch (const EConvertError&) {
    return std::nullopt;
  }
}

}  // namespace

TwskWSClient_SocketIO::TwskWSClient_SocketIO() = default;

// Shutdown has to run while this class's fields and overrides still exist: once the base
// destructor starts, virtual calls no longer reach them. A class derived from this one must make
// the same call in its own destructor.
TwskWSClient_SocketIO::~TwskWSClient_SocketIO() { Shutdown(); }

int TwskWSClient_SocketIO::IO_CloseTimeout() const {
  std::lock_guard lock(FClientCS);
  return FIO_CloseTimeout;
}
int TwskWSClient_SocketIO::IO_HeartBeatTimeout() const {
  std::lock_guard lock(FClientCS);
  return FIO_HeartBeatTimeout;
}
// Returns a copy taken under the lock, because ReadSession may replace the string during a later
// activation.
std::string TwskWSClient_SocketIO::IO_SessionId() const {
  std::lock_guard lock(FClientCS);
  return FIO_SessionId;
}

// ---- session --------------------------------------------------------------------------------

void TwskWSClient_SocketIO::SetActive(bool aValue) {
  // Only a real activation needs a session. Switching off, designing, loading and a client that is
  // already active go straight to the base, so no second session is requested for an open
  // connection.
  if (!aValue || FDesigning || FLoading || GetActive()) return TwskWSClient::SetActive(aValue);
  const std::string saved = OptionsParameters();
  {
    // The reading thread may take the first message before this thread has put the path back.
    std::lock_guard lock(FClientCS);
    FIO_EchoParameters = saved;
  }
  // Puts the user's path back on every exit, including a failed session request or an exception.
  // Without it the next activation would save the used session path as if it were the user's. The
  // reference to saved stays valid because saved is declared earlier and so destroyed later.
  struct Restore {
    TwskWSClient_SocketIO& c;
    const std::string& parameters;
    ~Restore() { c.SetOptionsParameters(parameters); }
  } restore{*this, saved};
  // GetSession raises HTTP failures itself; this covers an answer that arrived but was not
  // accepted by ReadSession.
  if (!GetSession()) throw std::runtime_error("Unable to Get Session Id from socket.io server");
  const std::string sid = IO_SessionId();
  // The path carries the session id, which is how the server links the WebSocket to the HTTP
  // handshake. With id abc, ioAPI0 gives /socket.io/1/websocket/abc, and ioAPI1 gives
  // /socket.io/?EIO=2&transport=websocket&sid=abc, plus &b64=true when Base64 is on.
  if (FIO_API == ioAPI0)
    SetOptionsParameters("/socket.io/1/websocket/" + sid);
  else
    SetOptionsParameters("/socket.io/?EIO=2&transport=websocket&sid=" + sid + (FIO_Base64 ? "&b64=true" : ""));
  TwskWSClient::SetActive(true);
}

std::string TwskWSClient_SocketIO::GetSessionURL() {
  // Whole days since 1970 on the local clock, rounded, in seconds.
  const double days = std::nearbyint(plat::Now().Days() - 25569.0);
  // With the default rounding, 20000.6 days becomes 20001 and the stamp 1728086400, so the value
  // changes around noon, not midnight. The 64-bit cast comes before the multiplication because a
  // 32-bit product would overflow from day 24856.
  const std::string stamp = std::to_string(static_cast<int64_t>(days) * 86400);
  std::string url =
      std::string(TLS() ? "https://" : "http://") + plat::net::UrlHost(Host()) + ":" + std::to_string(Port());
  if (FIO_API == ioAPI0) {
    url += "/socket.io/1";
    if (FIO_HandShakeTimestamp) url += "/?t=" + stamp;
  } else {
    url += "/socket.io/?EIO=2&transport=polling&b64=true&t=" + stamp + "-0";
  }
  return url;
}

// Accepts an answer only if it offers the websocket transport, and returns false before touching
// any session field otherwise. Timeouts are stored as the server sent them, with no unit
// conversion.
bool TwskWSClient_SocketIO::ReadSession(const std::string& aBody) {
  if (FIO_API == ioAPI1) {
    if (!ContainsText(aBody, "websocket")) return false;
    // The polling answer has framing characters in front of the JSON object, so reading starts at
    // the first brace.
    const size_t brace = aBody.find('{');
    TwskJSON json;
    if (brace != std::string::npos) json.Read(std::string_view(aBody).substr(brace));
    std::lock_guard lock(FClientCS);
    if (const TwskObjectJSON* sid = json.GetNode("sid")) FIO_SessionId = sid->Value();
    if (auto v = IntValue(json, "pingInterval")) FIO_HeartBeatTimeout = *v;
    if (auto v = IntValue(json, "pingTimeout")) FIO_CloseTimeout = *v;
    return true;
  }
  TwskDelimitedStringList parts;
  parts.Delimiter = ':';
  parts.SetDelimitedText(aBody);
  // The ioAPI0 answer is id:heartbeat:close:transports. For abc:60:25:websocket,xhr-polling the id
  // is abc, the heartbeat timeout 60 and the close timeout 25. The count is tested first so that
  // parts[3] exists.
  if (parts.Count() < 4 || !ContainsText(parts[3], "websocket")) return false;
  std::lock_guard lock(FClientCS);
  FIO_SessionId = parts[0];
  if (auto v = IntText(parts[1])) FIO_HeartBeatTimeout = *v;
  if (auto v = IntText(parts[2])) FIO_CloseTimeout = *v;
  return true;
}

// ---- connection -----------------------------------------------------------------------------

void TwskWSClient_SocketIO::OnClientConnected() {
  TwskWSClient::OnClientConnected();
  // Arms the echo that OnClientMessage performs once, on the first text of this connection at
  // ioAPI0.
  FIO_Parameters = OptionsParameters() != "/";
}

void TwskWSClient_SocketIO::DoEventConnect(TwskWSConnection* aConnection) {
  // The upgrade packet goes first, so that nothing of the user's can precede it.
  if (FIO_API == ioAPI1) WriteData(std::string_view("5"));
  TwskWSClient::DoEventConnect(aConnection);
}

// Keeps the connection alive with a Socket.IO packet, "2::" at ioAPI0 or "2" at ioAPI1.
void TwskWSClient_SocketIO::DoPing() { SendHeartBeat(); }

// ---- packets --------------------------------------------------------------------------------

void TwskWSClient_SocketIO::CheckAPI0() {
  if (FIO_API != ioAPI0) throw TwskWSException("Method not supported by Socket.IO API: 1");
}

std::string TwskWSClient_SocketIO::GetMessageDisconnect(const std::string& aEndPoint) { return "0:0:" + aEndPoint; }
std::string TwskWSClient_SocketIO::GetMessageConnect(const std::string& aEndPoint) { return "1::" + aEndPoint; }
std::string TwskWSClient_SocketIO::GetMessageHeartBeat() { return FIO_API == ioAPI0 ? "2::" : "2"; }
// The layout is type:id:endpoint:data, and empty fields keep their colons: the text hi with no id
// or endpoint becomes 3:::hi. ParseMessage relies on these positions.
std::string TwskWSClient_SocketIO::GetMessageText(const std::string& aText, const std::string& aMessageId,
                                                  const std::string& aEndPoint) {
  return "3:" + aMessageId + ":" + aEndPoint + ":" + aText;
}
std::string TwskWSClient_SocketIO::GetMessageJSON(const std::string& aJSON, const std::string& aMessageId,
                                                  const std::string& aEndPoint) {
  return "4:" + aMessageId + ":" + aEndPoint + ":" + aJSON;
}
std::string TwskWSClient_SocketIO::GetMessageEvent(const std::string& aEventName, const std::string& aEventArgs,
                                                   const std::string& aMessageId, const std::string& aEndPoint) {
  std::string event = "{\"name\":\"" + aEventName + "\"";
  if (!aEventArgs.empty()) {
    // Wraps the arguments in a JSON array unless they already are an array of objects. {"a":1}
    // becomes [{"a":1}], [{"a":1}] stays as it is, and hello becomes ["hello"]. Nothing is escaped
    // here, so the caller passes text that is already valid inside a JSON string.
    std::string args = aEventArgs;
    if (args.starts_with("{"))
      args.insert(0, "[");
    else if (!args.starts_with("[{"))
      args.insert(0, "[\"");
    if (args.ends_with("}"))
      args += "]";
    else if (!args.ends_with("}]"))
      args += "\"]";
    event += ",\"args\":" + args;
  }
  event += "}";
  return "5:" + aMessageId + ":" + aEndPoint + ":" + event;
}
std::string TwskWSClient_SocketIO::GetMessageACK(const std::string& aMessageId, const std::string& aData) {
  // The acknowledged id travels in the data field, not the id field: id 4 with data A gives
  // 6:::4+A, and without data 6:::4.
  return "6:::" + aMessageId + (aData.empty() ? "" : "+" + aData);
}
std::string TwskWSClient_SocketIO::GetMessageError(const std::string& aReason, const std::string& aAdvice,
                                                   const std::string& aEndPoint) {
  return "7::" + aEndPoint + ":" + aReason + "+" + aAdvice;
}
std::string TwskWSClient_SocketIO::GetMessageNoop() { return "8"; }

// Like the other senders, it drops WriteData's result: without an open WebSocket nothing is sent,
// and a write failure goes to the error event instead of the caller.
void TwskWSClient_SocketIO::SendDisconnect(const std::string& aEndPoint) {
  CheckAPI0();
  WriteData(GetMessageDisconnect(aEndPoint));
}
void TwskWSClient_SocketIO::SendConnect(const std::string& aEndPoint) {
  CheckAPI0();
  WriteData(GetMessageConnect(aEndPoint));
}
void TwskWSClient_SocketIO::SendHeartBeat() { WriteData(GetMessageHeartBeat()); }
void TwskWSClient_SocketIO::SendTextMessage(const std::string& aText, const std::string& aMessageId,
                                            const std::string& aEndPoint) {
  CheckAPI0();
  WriteData(GetMessageText(aText, aMessageId, aEndPoint));
}
void TwskWSClient_SocketIO::SendJSONMessage(const std::string& aJSON, const std::string& aMessageId,
                                            const std::string& aEndPoint) {
  CheckAPI0();
  WriteData(GetMessageJSON(aJSON, aMessageId, aEndPoint));
}
void TwskWSClient_SocketIO::SendEvent(const std::string& aEventName, const std::string& aEventArgs,
                                      const std::string& aMessageId, const std::string& aEndPoint) {
  CheckAPI0();
  WriteData(GetMessageEvent(aEventName, aEventArgs, aMessageId, aEndPoint));
}
void TwskWSClient_SocketIO::SendACK(const std::string& aMessageId, const std::string& aData) {
  CheckAPI0();
  WriteData(GetMessageACK(aMessageId, aData));
}
void TwskWSClient_SocketIO::SendError(const std::string& aReason, const std::string& aAdvice,
                                      const std::string& aEndPoint) {
  CheckAPI0();
  WriteData(GetMessageError(aReason, aAdvice, aEndPoint));
}
void TwskWSClient_SocketIO::SendNoop() {
  CheckAPI0();
  WriteData(GetMessageNoop());
}

// ---- received texts -------------------------------------------------------------------------

void TwskWSClient_SocketIO::ParseMessage(const std::string& aText) {
  // Cleared first, so that a shorter packet cannot show fields left over from the previous one.
  FMsgType = -1;
  FMsgId.clear();
  FMsgEndPoint.clear();
  FMsgData.clear();
  size_t colons[3];
  int found = 0;
  // Stops at the third colon, so colons inside the data survive. 5:1:/chat:{"name":"x"} gives type
  // 5, id 1, endpoint /chat and the whole JSON as data.
  for (size_t at = aText.find(':'); at != std::string::npos && found < 3; at = aText.find(':', at + 1))
    colons[found++] = at;
  const std::string type = found > 0 ? aText.substr(0, colons[0]) : aText;
  FMsgType = IntText(type).value_or(-1);
  if (found == 3) {
    FMsgId = aText.substr(colons[0] + 1, colons[1] - colons[0] - 1);
    FMsgEndPoint = aText.substr(colons[1] + 1, colons[2] - colons[1] - 1);
    FMsgData = aText.substr(colons[2] + 1);
  } else if (found > 0) {
    if (found == 2) FMsgId = aText.substr(colons[0] + 1, colons[1] - colons[0] - 1);
    FMsgEndPoint = aText.substr(colons[found - 1] + 1);
  }
}

void TwskWSClient_SocketIO::OnClientMessage(TwskWSConnection& aConnection, const std::string& aText) {
  if (FIO_API == ioAPI1) return TwskWSClient::OnClientMessage(aConnection, aText);
  // The exchange tests and clears the flag in one step, so only the first text is echoed. With the
  // user's path /chat, a first text of 1:: is answered with 1::/chat, which connects to that
  // endpoint. This precedes the raw check, so it happens in raw mode too.
  if (FIO_Parameters.exchange(false)) {
    std::string parameters;
    {
      std::lock_guard lock(FClientCS);
      parameters = FIO_EchoParameters;
    }
    WriteData(aText + parameters);
  }
  // Raw mode skips the dispatch, so heartbeats are not answered and disconnect packets are not
  // acted on here; that is left to the receiver of the raw texts.
  if (FRawMessages) return TwskWSClient::OnClientMessage(aConnection, aText);
  ParseMessage(aText);
  switch (FMsgType) {
    case 0: DoReceiveDisconnect(aConnection, aText); break;
    case 1: DoReceiveConnect(aConnection, aText); break;
    case 2: DoReceiveHeartBeat(aConnection, aText); break;
    case 3: DoReceiveText(aConnection, aText); break;
    case 4: DoReceiveJSON(aConnection, aText); break;
    case 5: DoReceiveEvent(aConnection, aText); break;
    case 6: DoReceiveACK(aConnection, aText); break;
    case 7: DoReceiveError(aConnection, aText); break;
    case 8: DoReceiveNoop(aConnection, aText); break;
    // Texts whose type is not 0 to 8, or not a number, still reach the user as ordinary messages.
    default: TwskWSClient::OnClientMessage(aConnection, aText);
  }
}

void TwskWSClient_SocketIO::DoReceiveDisconnect(TwskWSConnection& aConnection, const std::string& aText) {
  bool handled = false;
  if (OnMessageDisconnect) OnMessageDisconnect(&aConnection, aText, handled);
  // Closes the connection unless the handler set handled; with no handler assigned it always
  // closes.
  if (!handled) aConnection.Disconnect();
}
void TwskWSClient_SocketIO::DoReceiveConnect(TwskWSConnection& aConnection, const std::string& aText) {
  if (OnMessageConnect) OnMessageConnect(&aConnection, aText, FMsgEndPoint);
}
void TwskWSClient_SocketIO::DoReceiveHeartBeat(TwskWSConnection& aConnection, const std::string& aText) {
  bool handled = false;
  if (OnMessageHeartBeat) OnMessageHeartBeat(&aConnection, aText, handled);
  // Answers the server's heartbeat unless the handler took that over by setting handled.
  if (!handled) SendHeartBeat();
}
void TwskWSClient_SocketIO::DoReceiveText(TwskWSConnection& aConnection, const std::string& aText) {
  if (OnMessageText) OnMessageText(&aConnection, aText, FMsgId, FMsgEndPoint, FMsgData);
}
void TwskWSClient_SocketIO::DoReceiveJSON(TwskWSConnection& aConnection, const std::string& aText) {
  if (OnMessageJSON) OnMessageJSON(&aConnection, aText, FMsgId, FMsgEndPoint, FMsgData);
}
void TwskWSClient_SocketIO::DoReceiveEvent(TwskWSConnection& aConnection, const std::string& aText) {
  if (!OnMessageEvent) return;
  TwskJSON json;
  json.Read(FMsgData);
  std::string name, args;
  if (const TwskObjectJSON* n = json.GetNode("name")) name = n->Value();
  // args stays empty when the member is missing or holds no nested JSON. The handler also receives
  // the unparsed FMsgData, so it can still read the original.
  if (TwskObjectJSON* a = json.GetNode("args"); a && a->HasJSONObject()) {
    TwskJSON& list = a->JSONObject();
    list.SetListMode(true);
    args = list.GetText();
  }
  OnMessageEvent(&aConnection, aText, FMsgId, FMsgEndPoint, name, args, FMsgData);
}
void TwskWSClient_SocketIO::DoReceiveACK(TwskWSConnection& aConnection, const std::string& aText) {
  // FMsgData holds id and data unseparated, such as 4+A, and the handler has to split them at the
  // plus sign.
  if (OnMessageACK) OnMessageACK(&aConnection, aText, FMsgData);
}
void TwskWSClient_SocketIO::DoReceiveError(TwskWSConnection& aConnection, const std::string& aText) {
  if (OnMessageError) OnMessageError(&aConnection, aText, FMsgEndPoint, FMsgData);
}
void TwskWSClient_SocketIO::DoReceiveNoop(TwskWSConnection& aConnection, const std::string& aText) {
  if (OnMessageNoop) OnMessageNoop(&aConnection, aText);
}

}  // namespace wsk
