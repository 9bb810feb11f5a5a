#include "lib/websocket/wskWebSocket_Classes.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>

#include "platform/Clock.h"
#include "platform/CodePage.h"

namespace wsk {

std::string GetWebSocketAccept(std::string_view aKey) {
  const std::string text = std::string(aKey) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha1(), nullptr) != 1)
    throw TwskWSException("SHA-1 failed");
  static const char* digits = "0123456789ABCDEF";
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) {
    hex += digits[digest[i] >> 4];
    hex += digits[digest[i] & 15];
  }
  return GetBase64FromHex(hex);
}

// ---- message state --------------------------------------------------------------------------

TMemoryStream& TwskWSMsg::GetStream() {
  if (!Stream) {
    if (OpCode == opBinary)
      Stream = std::make_unique<TMemoryStream>();
    else
      Stream = std::make_unique<TwskStringStream>();
  }
  return *Stream;
}

void TwskWSMsg::Clear() {
  Stream.reset();
  Continuation = Fragmented = false;
  MaskIndex = 0;
  PayLoadLength = 0;
  PLState = 0;
  State = 0;
  OpCode = opNone;
  PayLoad = pa7bits;
  ReadMasked = false;
}

namespace {

// The strict table of RFC 6455 text: overlong forms and code points above U+10FFFF are refused;
// a lone F4 that ends the payload passes this table.
bool ValidUtf8Table(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    int follow;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c < 0x80) {
      ++i;
      continue;
    }
    if (c >= 0xC2 && c <= 0xDF) {
      follow = 1;
    } else if (c == 0xE0) {
      follow = 2;
      lo = 0xA0;
    } else if (c >= 0xE1 && c <= 0xEF) {
      follow = 2;
    } else if (c == 0xF0) {
      follow = 3;
      lo = 0x90;
    } else if (c >= 0xF1 && c <= 0xF3) {
      follow = 3;
    } else if (c == 0xF4) {
      if (i + 1 == n) return true;
      follow = 3;
      hi = 0x8F;
    } else {
      return false;
    }
    for (int k = 1; k <= follow; ++k) {
      if (i + static_cast<size_t>(k) >= n) return false;
      const auto b = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
      if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return false;
    }
    i += static_cast<size_t>(follow) + 1;
  }
  return true;
}

// Strict UTF-8 decoding of the payload: whole ASCII words first, the platform decoder after the
// first byte above 7F.
bool DecodesAsUtf8(std::string_view s) {
  size_t i = 0;
  while (i + 8 <= s.size()) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if (w & 0x8080808080808080ull) break;
    i += 8;
  }
  return plat::IsValidUtf8(s.substr(i));
}

void MaskBytes(char* data, size_t size, const uint8_t key[4], size_t offset) {
  uint8_t k[8];
  for (int i = 0; i < 8; ++i) k[i] = key[(offset + static_cast<size_t>(i)) % 4];
  uint64_t k64;
  std::memcpy(&k64, k, 8);
  size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    uint64_t w;
    std::memcpy(&w, data + i, 8);
    w ^= k64;
    std::memcpy(data + i, &w, 8);
  }
  for (; i < size; ++i) data[i] = static_cast<char>(data[i] ^ k[i % 8]);
}

// Four key bytes from the cryptographic source, each 0 to 254.
void NewMaskingKey(uint8_t key[4]) {
  int filled = 0;
  while (filled < 4) {
    uint8_t b[8];
    if (RAND_bytes(b, sizeof b) != 1) throw TwskWSException("No random bytes for a masking key");
    for (uint8_t v : b)
      if (v != 255 && filled < 4) key[filled++] = v;
  }
}

bool AcceptedCloseCode(int code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1011) || (code >= 3000 && code <= 4999);
}

}  // namespace

// ---- connection -----------------------------------------------------------------------------

// The extension set is made at once: the reading thread and writing threads both consult it, so
// it must not be created lazily by whichever comes first.
TwskWSConnection::TwskWSConnection() : FExtensions(std::make_unique<TwskWSExtensions>()) {}
TwskWSConnection::~TwskWSConnection() = default;

void TwskWSConnection::SetTCPConnection(std::shared_ptr<IwskTransport> aConnection) {
  FTCPConnection = std::move(aConnection);
  if (FTCPConnection) {
    try {
      FIP = FTCPConnection->PeerIP();
      FPort = FTCPConnection->PeerPort();
    } catch (...) {
      FIP.clear();
      FPort = 0;
    }
  }
}

std::shared_ptr<IwskTransport> TwskWSConnection::TCPConnection() const { return FTCPConnection; }

bool TwskWSConnection::Active() const {
  try {
    return FTCPConnection && FTCPConnection->Connected();
  } catch (...) {
    return false;
  }
}

TwskWSExtensions& TwskWSConnection::Extensions() { return *FExtensions; }

void TwskWSConnection::SetExtensions(const TwskWSExtensions& aExtensions) { Extensions().Assign(aExtensions); }

std::string TwskWSConnection::IP() const { return FIP; }
int TwskWSConnection::Port() const { return FPort; }

std::string TwskWSConnection::LocalIP() const {
  if (!FLocalRead && FTCPConnection) {
    try {
      FLocalIP = FTCPConnection->LocalIP();
      FLocalPort = FTCPConnection->LocalPort();
    } catch (...) {
      FLocalIP.clear();
      FLocalPort = 0;
    }
    FLocalRead = true;
  }
  return FLocalIP;
}

int TwskWSConnection::LocalPort() const {
  LocalIP();
  return FLocalPort;
}

std::string TwskWSConnection::Guid() {
  if (FGuid.empty()) FGuid = NewGuidText();
  return FGuid;
}

TMemoryStream& TwskWSConnection::MsgBinaryReceived() {
  if (!FMsgBinaryReceived) FMsgBinaryReceived = std::make_unique<TMemoryStream>();
  return *FMsgBinaryReceived;
}

plat::TDateTime TwskWSConnection::LastPong() const {
  std::lock_guard lock(FCS);
  return FLastPong;
}

plat::TTick TwskWSConnection::LastPongTick() const {
  std::lock_guard lock(FCS);
  return FLastPongTick;
}

// ---- reading --------------------------------------------------------------------------------

uint8_t TwskWSConnection::ReadByte() {
  uint8_t b;
  FTCPConnection->ReadBytes(&b, 1);
  ++FRecBytes;
  return b;
}

void TwskWSConnection::ReadData(bool aErrorIfNotMasked) {
  if (!FTCPConnection) return;
  if (!FEnabled) {
    DoHandshake();
    FState = 0;
    return;
  }
  while (true) {
    if (FTCPConnection->InputBufferEmpty() && !FTCPConnection->WaitForData(10)) return;
    if (FSpecification == spHixie76)
      ReadHixie76();
    else
      ReadRFC6455(aErrorIfNotMasked);
  }
}

void TwskWSConnection::DoCloseReply(int aCode, const std::string& aText) {
  if (FTCPConnection) {
    try {
      // What is still buffered belongs to a connection that ends here.
      size_t left = FTCPConnection->InputBufferSize();
      std::string discard;
      while (left > 0) {
        discard.resize(left);
        FTCPConnection->ReadBytes(discard.data(), left);
        left = FTCPConnection->InputBufferSize();
      }
    } catch (...) {
    }
    if (!FCloseSent.exchange(true)) {
      const char payload[2] = {static_cast<char>((aCode >> 8) & 0xFF), static_cast<char>(aCode & 0xFF)};
      try {
        std::lock_guard lock(FCS);
        if (FSpecification == spHixie76)
          FTCPConnection->Write(std::string_view("\xFF\x00", 2));  // that framing's closing handshake
        else
          WriteStreamMessage(opClose, std::string_view(payload, 2));
      } catch (...) {
        // The peer may be gone already; the connection is closed below either way.
      }
    }
    FTCPConnection->Close();
  }
  if (!aText.empty()) throw TwskWSException(aText);
}

void TwskWSConnection::ReadRFC6455(bool aErrorIfNotMasked) {
  if (!FWSMessage) FWSMessage = std::make_unique<TwskWSMsg>();
  if (!FWSControlCode) FWSControlCode = std::make_unique<TwskWSMsg>();
  if (!FWSMSG) FWSMSG = FWSMessage.get();
  TwskWSMsg* msg = FWSMSG;

  switch (msg->State) {
    case 0: {
      const uint8_t b = ReadByte();
      FErrorCode = 0;
      msg->Continuation = false;
      const int opcode = b & 0x0F;
      switch (opcode) {
        case 0:
          FWSMSG = msg = FWSMessage.get();
          msg->Continuation = true;
          if (msg->OpCode == opNone) DoCloseReply(1002, "Unfragmented message after continuation frame with FIN");
          break;
        case 1:
        case 2:
          if (FWSMessage->Fragmented)
            DoCloseReply(1002, opcode == 1 ? "OpCode error, received opText after Continuation not finished"
                                           : "OpCode error, received opBinary after Continuation not finished");
          FWSMessage->OpCode = opcode == 1 ? opText : opBinary;
          FWSMSG = msg = FWSMessage.get();
          break;
        case 8:
        case 9:
        case 10:
          FWSControlCode->OpCode = opcode == 8 ? opClose : opcode == 9 ? opPing : opPong;
          FWSMSG = msg = FWSControlCode.get();
          break;
        default: DoCloseReply(1002, "Invalid Control OptCode");
      }
      msg->Fragmented = (b & 0x80) == 0;
      if (!msg->Continuation && (b & 0x70) != 0 && !Extensions().ExtensionNegotiated())
        DoCloseReply(1002, "Invalid value of RSV while no Extension Negotiated");
      const bool control = IsControlOpcode(msg->OpCode);
      if (!msg->Continuation && !control) Extensions().DecodeHeader(b);
      if (control && msg->Fragmented) DoCloseReply(1002, "Control Message must not be fragmented");
      msg->State = 1;
      break;
    }
    case 1: {
      const uint8_t b = ReadByte();
      msg->ReadMasked = (b & 0x80) != 0;
      if (!msg->ReadMasked && aErrorIfNotMasked) DoCloseReply(1002, "Message is not masked");
      msg->MaskIndex = 0;
      msg->PayLoadLength = b & 0x7F;
      if (msg->PayLoadLength < 126) {
        msg->PayLoad = pa7bits;
        CheckLength(*msg);
        if (msg->ReadMasked) {
          msg->State = 3;
        } else if (msg->PayLoadLength == 0) {
          FrameComplete(*msg);
          return;
        } else {
          msg->State = 4;
        }
      } else {
        msg->PayLoad = msg->PayLoadLength == 126 ? pa16bits : pa64bits;
        msg->PayLoadLength = 0;
        msg->PLState = 0;
        msg->State = 2;
      }
      if (IsControlOpcode(msg->OpCode) && msg->PayLoad != pa7bits)
        DoCloseReply(1002, "Control frames are only allowed to have payload up to and including 125 octets");
      break;
    }
    case 2: {
      const uint8_t b = ReadByte();
      msg->PayLoadLength = msg->PLState == 0 ? b : (msg->PayLoadLength << 8) + b;
      ++msg->PLState;
      if (msg->PLState == (msg->PayLoad == pa16bits ? 2 : 8)) {
        CheckLength(*msg);
        if (msg->ReadMasked) {
          msg->State = 3;
        } else if (msg->PayLoadLength == 0) {
          FrameComplete(*msg);
          return;
        } else {
          msg->State = 4;
        }
      }
      break;
    }
    case 3: {
      msg->Mask[msg->MaskIndex++] = ReadByte();
      if (msg->MaskIndex == 4) {
        if (msg->PayLoadLength == 0) {
          FrameComplete(*msg);
          return;
        }
        msg->State = 4;
      }
      break;
    }
    case 4: ReadPayload(*msg); break;
    default: msg->State = 0; break;
  }
}

void TwskWSConnection::CheckLength(TwskWSMsg& msg) {
  // Nothing is allocated for a declared length before it passes here.
  if (msg.PayLoadLength >= (uint64_t{1} << 31)) DoCloseReply(1009, "Message too big");
  const size_t gathered = msg.Stream ? msg.Stream->Size() : 0;
  if (gathered + msg.PayLoadLength > kMaxMessageSize) DoCloseReply(1009, "Message too big");
}

void TwskWSConnection::ReadPayload(TwskWSMsg& msg) {
  const size_t length = static_cast<size_t>(msg.PayLoadLength);
  if (msg.OpCode == opClose) {
    std::string payload(length, '\0');
    FTCPConnection->ReadBytes(payload.data(), length);
    FRecBytes += static_cast<int64_t>(length);
    if (msg.ReadMasked) MaskBytes(payload.data(), length, msg.Mask, 0);
    if (length == 1) DoCloseReply(1002, "Invalid Payload length for close code");
    if (length >= 2) {
      const int code = (static_cast<uint8_t>(payload[0]) << 8) | static_cast<uint8_t>(payload[1]);
      FErrorCode = code;
      if (!AcceptedCloseCode(code)) DoCloseReply(1002, "Invalid close code");
      TMemoryStream& s = msg.GetStream();
      s.Write(std::string_view(payload).substr(2));
      StreamToText(s);
    }
  } else {
    TMemoryStream& s = msg.GetStream();
    std::string& bytes = s.Bytes();
    const size_t old = bytes.size();
    bytes.resize(old + length);
    FTCPConnection->ReadBytes(bytes.data() + old, length);
    FRecBytes += static_cast<int64_t>(length);
    if (msg.ReadMasked) MaskBytes(bytes.data() + old, length, msg.Mask, 0);
    s.SetPosition(bytes.size());
  }
  msg.PayLoadLength = 0;
  FrameComplete(msg);
}

void TwskWSConnection::FrameComplete(TwskWSMsg& msg) {
  if (msg.Fragmented) {
    msg.State = 0;
    msg.PLState = 0;
    return;
  }
  // The message is taken out and the state cleared first, so that a handler that raises leaves a
  // clean reader behind.
  const TOpcode opcode = msg.OpCode;
  std::unique_ptr<TMemoryStream> stream = std::move(msg.Stream);
  msg.Clear();
  if (!stream) stream = std::make_unique<TMemoryStream>();
  if (opcode == opText || opcode == opBinary) {
    try {
      Extensions().ReadStream(*stream);
    } catch (const TwskWSMessageTooBig&) {
      DoCloseReply(1009, "Message too big");
    }
  }
  stream->SetPosition(0);
  switch (opcode) {
    case opText: {
      const std::string text = StreamToText(*stream);
      if (OnMessage) OnMessage(*this, text);
      break;
    }
    case opBinary:
      if (OnBinary) OnBinary(*this, *stream);
      break;
    case opClose: DoCloseReply(1000); break;
    case opPing: {
      std::lock_guard lock(FCS);
      WriteStreamMessage(opPong, stream->Bytes());
      break;
    }
    case opPong: {
      std::unique_lock lock(FCS);
      if (FPing.empty()) {
        FLastPong = plat::Now();
        FLastPongTick = plat::TTick::Now();
      } else {
        lock.unlock();
        const std::string text = StreamToText(*stream);
        lock.lock();
        if (text == FPing) {
          FLastPong = plat::Now();
          FLastPongTick = plat::TTick::Now();
          FPing.clear();
        } else {
          lock.unlock();
          DoCloseReply(1000, "Received Pong is different from Sent Ping");
        }
      }
      break;
    }
    default: break;
  }
}

std::string TwskWSConnection::StreamToText(const TMemoryStream& aStream) {
  const std::string& bytes = aStream.Bytes();
  if (FValidateUTF8 && !ValidUtf8Table(bytes)) DoCloseReply(1007, "Invalid UTF8 message");
  if (bytes.empty() || DecodesAsUtf8(bytes)) return bytes;
  if (static_cast<uint8_t>(bytes.back()) != 0xF4) DoCloseReply(1007, "Invalid UTF8 message");
  return std::string();
}

void TwskWSConnection::ReadHixie76() {
  const uint8_t b = ReadByte();
  if (FState == 0) {
    if (b == 0x00) {
      FState = 1;
      FStream.clear();
    } else if (b == 0xFF) {
      if (ReadByte() == 0x00) {
        std::lock_guard lock(FCS);
        const char bye[2] = {static_cast<char>(0xFF), 0x00};
        FTCPConnection->Write(std::string_view(bye, 2));
        FSendBytes += 2;
      }
    }
    return;
  }
  if (b == 0xFF) {
    FState = 0;
    const std::string text = plat::IsValidUtf8(FStream) ? FStream : std::string();
    FStream.clear();
    if (OnMessage) OnMessage(*this, text);
    return;
  }
  if (FStream.size() >= kMaxMessageSize) DoCloseReply(1009, "Message too big");
  FStream += static_cast<char>(b);
}

// ---- writing --------------------------------------------------------------------------------

void TwskWSConnection::WriteFrame(TOpcode aOpCode, std::string_view aPayload, bool aCompressed) {
  uint8_t first = static_cast<uint8_t>(0x80 | kWireOpcode[static_cast<size_t>(aOpCode)]);
  if (aCompressed) Extensions().EncodeHeader(first);
  const size_t size = aPayload.size();
  const uint8_t maskBit = FMasked ? 0x80 : 0x00;
  std::string frame;
  frame.reserve(size + 14);
  frame += static_cast<char>(first);
  if (size < 126) {
    frame += static_cast<char>(maskBit | size);
  } else if (size <= 0xFFFF) {
    frame += static_cast<char>(maskBit | 126);
    frame += static_cast<char>(size >> 8);
    frame += static_cast<char>(size & 0xFF);
  } else {
    frame += static_cast<char>(maskBit | 127);
    for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((uint64_t{size} >> shift) & 0xFF);
  }
  uint8_t key[4];
  if (FMasked) {
    NewMaskingKey(key);
    frame.append(reinterpret_cast<const char*>(key), 4);
  }
  const size_t headerSize = frame.size();
  frame.append(aPayload);
  if (FMasked) MaskBytes(frame.data() + headerSize, size, key, 0);
  FTCPConnection->Write(frame);
  FSendBytes += static_cast<int64_t>(frame.size());
}

void TwskWSConnection::WriteStreamMessage(TOpcode aOpCode, std::string_view aBytes) {
  if (IsControlOpcode(aOpCode) || !Extensions().Compression()) {
    WriteFrame(aOpCode, aBytes, false);
    return;
  }
  TMemoryStream copy{std::string(aBytes)};
  Extensions().WriteStream(copy);
  WriteFrame(aOpCode, copy.Bytes(), true);
}

void TwskWSConnection::WriteTextMessage(TOpcode aOpCode, std::string_view aText) {
  // Text goes out as its UTF-8 bytes; with compression through the stream message.
  WriteStreamMessage(aOpCode, aText);
}

void TwskWSConnection::WriteHixie76(std::string_view aText) {
  std::string frame;
  frame.reserve(aText.size() + 2);
  frame += '\0';
  frame.append(aText);
  frame += static_cast<char>(0xFF);
  FTCPConnection->Write(frame);
  FSendBytes += static_cast<int64_t>(frame.size());
}

void TwskWSConnection::WriteSSE(std::string_view aText) {
  std::string out =
      "HTTP/1.1 200 OK\r\n"
      "Content-Type: text/event-stream\r\n"
      "Cache-Control: no-cache, no-store, max-age=0, must-revalidate\r\n"
      "Expires: Fri, 01 Jan 1990 00:00:00 GMT\r\n"
      "Pragma: no-cache\r\n"
      "Connection: close\r\n"
      "\r\n";
  const bool prefixed = aText.starts_with("data:") || aText.starts_with("retry:") || aText.starts_with("event:") ||
                        aText.starts_with("id:");
  if (!prefixed) out += "data: ";
  out.append(aText);
  out += "\r\n";
  FTCPConnection->Write(out);
  FSendBytes += static_cast<int64_t>(out.size());
}

bool TwskWSConnection::WriteData(std::string_view aText) {
  std::lock_guard lock(FCS);
  if (!FEnabled || !FTCPConnection) return false;
  if (FTransport == trpSSE)
    WriteSSE(aText);
  else if (FSpecification == spRFC6455)
    WriteTextMessage(opText, aText);
  else
    WriteHixie76(aText);
  return true;
}

bool TwskWSConnection::WriteData(const TMemoryStream& aStream) {
  std::lock_guard lock(FCS);
  if (!FEnabled || !FTCPConnection) return false;
  if (FSpecification != spRFC6455) return false;
  WriteStreamMessage(opBinary, aStream.Bytes());
  return true;
}

void TwskWSConnection::Ping(std::string_view aText) {
  std::lock_guard lock(FCS);
  FPing = std::string(aText);
  if (!FEnabled || !FTCPConnection) return;
  if (FTransport == trpRFC6455 || FTransport == trpFlash)
    WriteTextMessage(opPing, aText);
  else if (FTransport == trpSSE)
    WriteSSE("event: ping\ndata: " + std::string(aText));
}

void TwskWSConnection::Disconnect() { DoCloseReply(1000); }

// ---- channels -------------------------------------------------------------------------------

void TwskWSConnection::DoSubscribe(std::string_view aChannels) {
  TwskDelimitedStringList list;
  list.SetDelimitedText(aChannels);
  for (const std::string& channel : list.Items) {
    if (FSubscriptions.IndexOf(channel) >= 0) continue;
    FSubscriptions.Add(channel);
    FLastSubscription = channel;
    if (OnUpdate) OnUpdate(*this, 0);
    if (OnSubscription) OnSubscription(*this, channel);
  }
}

void TwskWSConnection::DoUnSubscribe(std::string_view aChannels) {
  TwskDelimitedStringList list;
  list.SetDelimitedText(aChannels);
  for (const std::string& channel : list.Items) {
    const int at = FSubscriptions.IndexOf(channel);
    if (at < 0) continue;
    FSubscriptions.Delete(static_cast<size_t>(at));
    FLastUnSubscription = channel;
    if (OnUpdate) OnUpdate(*this, 0);
    if (OnUnSubscription) OnUnSubscription(*this, channel);
  }
}

bool TwskWSConnection::Subscribed(std::string_view aChannel) const {
  if (aChannel.empty()) return true;
  TwskDelimitedStringList list;
  list.SetDelimitedText(aChannel);
  for (const std::string& channel : list.Items)
    if (FSubscriptions.IndexOf(channel) >= 0) return true;
  return false;
}

}  // namespace wsk
