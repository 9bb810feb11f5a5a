#pragma once
// The set of compression extensions of a component or a connection: writes the offer into the
// opening handshake, reads the peer's answer, tells the frame codec whether an extension is active,
// marks and recognises compressed messages by RSV1, and compresses and restores payloads.
// A connection's set is a copy of its component's; it belongs to that connection (see the
// extension base for which thread touches which direction).

#include <string>
#include <vector>

#include "lib/websocket/wskWebSocket_Extension_DeflateFrame.h"
#include "lib/websocket/wskWebSocket_Extension_PerMessage_Deflate.h"

namespace wsk {

class TwskWSExtensions {
 public:
  TwskWSExtensions() = default;

  void Assign(const TwskWSExtensions& source);

  // Appends the offer (client) or answer (other modes) to the handshake header lines.
  void WriteHeader(std::vector<std::string>& aHeader) const;
  // Reads the value of the peer's "Sec-WebSocket-Extensions" header.
  void DecodeExtensions(std::string_view aExtensions);
  void DecodeHeader(uint8_t aByte);
  void EncodeHeader(uint8_t& aByte);
  // Restores a compressed received message in place; raises "Error Deflating Frame." on failure
  // and TwskWSMessageTooBig when it would pass the message cap.
  void ReadStream(TMemoryStream& aStream);
  // Compresses an outgoing message in place; raises "Error Inflating Frame." on failure.
  void WriteStream(TMemoryStream& aStream);

  // Names of the active extensions, "permessage-deflate" first.
  std::vector<std::string> List() const;
  bool ExtensionNegotiated() const { return FExtensionNegotiated; }
  bool Compression() const { return FPerMessage_Deflate.Active() || FDeflateFrame.Active(); }
  TwsApplicationMode Mode() const { return FMode; }
  void SetMode(TwsApplicationMode mode);
  TwskWSExtension_DeflateFrame& DeflateFrame() { return FDeflateFrame; }
  TwskWSExtension_PerMessage_Deflate& PerMessage_Deflate() { return FPerMessage_Deflate; }
  const TwskWSExtension_DeflateFrame& DeflateFrame() const { return FDeflateFrame; }
  const TwskWSExtension_PerMessage_Deflate& PerMessage_Deflate() const { return FPerMessage_Deflate; }

 private:
  bool FExtensionNegotiated = false;
  TwskWSExtension_DeflateFrame FDeflateFrame;
  TwsApplicationMode FMode = appNone;
  TwskWSExtension_PerMessage_Deflate FPerMessage_Deflate;
};

}  // namespace wsk
