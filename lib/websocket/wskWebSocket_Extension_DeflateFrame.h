#pragma once
// The older per-frame compression extension "x-webkit-deflate-frame": no parameters, a window of
// WindowBits, memory level 1, and history kept as dictionary in both directions. Threads as its
// base: restoring on the reading thread, compressing under the connection's lock.

#include "lib/websocket/wskWebSocket_Extension_Base.h"

namespace wsk {

class TwskWSExtension_DeflateFrame : public TwskWSExtension_Base {
 public:
  TwskWSExtension_DeflateFrame() { FHeaderExtension = "x-webkit-deflate-frame"; }

  void Assign(const TwskWSExtension_Base& source) override;
  bool DecodeExtension(std::string_view aExtension) override;
  void DecodeHeader(uint8_t aByte) override { FMessageCompressed = (aByte & 0x40) != 0; }
  void EncodeHeader(uint8_t& aByte) override { aByte |= 0x40; }
  std::string GetName() const override { return "x-webkit-deflate-frame"; }

  // Restores (decompresses) a received payload in place; the name is kept from the wire library.
  bool DeflateFrame(TMemoryStream& aStream);
  // Compresses an outgoing payload in place.
  bool InflateFrame(TMemoryStream& aStream);

  int WindowBits() const { return FWindowBits; }
  void SetWindowBits(int bits) {
    CheckWindowBits(bits);
    FWindowBits = bits;
  }
  bool MessageCompressed() const { return FMessageCompressed; }
  void SetMessageCompressed(bool compressed) { FMessageCompressed = compressed; }
  TwskStringStream& InfStream() { return FetchHistory(FInfStream); }
  TwskStringStream& DefStream() { return FetchHistory(FDefStream); }

 private:
  int FWindowBits = 15;
  bool FMessageCompressed = false;
  TwskStringStream FInfStream;  // plain bytes of the messages sent so far
  TwskStringStream FDefStream;  // plain bytes of the messages received so far
};

}  // namespace wsk
