#pragma once
// The permessage-deflate extension (RFC 7692): the offer a client writes, the parameters of the
// peer's answer, and per-message raw deflate with the earlier messages as preset dictionary unless
// a side asked for no context takeover. Threads as its base.

#include "lib/websocket/wskWebSocket_Extension_Base.h"

namespace wsk {

class TwskWSExtension_PerMessage_Deflate : public TwskWSExtension_Base {
 public:
  TwskWSExtension_PerMessage_Deflate() { FHeaderExtension = "permessage-deflate"; }

  void Assign(const TwskWSExtension_Base& source) override;
  std::string GetHeaderExtension() const override;
  // Reads the answer's parameters; raises "Invalid Value for WindowBits %d" for a size outside
  // 8 to 15 and EConvertError for a size that is not a number.
  bool DecodeExtension(std::string_view aExtension) override;
  void DecodeHeader(uint8_t aByte) override { FMessageCompressed = (aByte & 0x40) != 0; }
  void EncodeHeader(uint8_t& aByte) override { aByte |= 0x40; }
  std::string GetName() const override { return "permessage-deflate"; }

  // Restores (decompresses) a received payload in place; the name is kept from the wire library.
  bool DeflateFrame(TMemoryStream& aStream);
  // Compresses an outgoing payload in place.
  bool InflateFrame(TMemoryStream& aStream);

  int ServerMaxWindowBits() const { return FServerMaxWindowBits; }
  void SetServerMaxWindowBits(int bits) {
    CheckWindowBits(bits);
    FServerMaxWindowBits = bits;
  }
  bool ServerNoContextTakeOver() const { return FServerNoContextTakeOver; }
  void SetServerNoContextTakeOver(bool v) { FServerNoContextTakeOver = v; }
  int ClientMaxWindowBits() const { return FClientMaxWindowBits; }
  void SetClientMaxWindowBits(int bits) {
    CheckWindowBits(bits);
    FClientMaxWindowBits = bits;
  }
  bool ClientNoContextTakeOver() const { return FClientNoContextTakeOver; }
  void SetClientNoContextTakeOver(bool v) { FClientNoContextTakeOver = v; }
  int MemLevel() const { return FMemLevel; }
  void SetMemLevel(int level) { FMemLevel = level; }
  bool MessageCompressed() const { return FMessageCompressed; }
  void SetMessageCompressed(bool compressed) { FMessageCompressed = compressed; }
  TwskStringStream& InfStream() { return FetchHistory(FInfStream); }
  TwskStringStream& DefStream() { return FetchHistory(FDefStream); }
  // The header value an answer built (server side).
  const std::string& HeaderExtension() const { return FHeaderExtension; }

 private:
  bool FMessageCompressed = false;
  TwskStringStream FInfStream;
  TwskStringStream FDefStream;
  int FServerMaxWindowBits = 15;
  bool FServerNoContextTakeOver = false;
  int FClientMaxWindowBits = 15;
  bool FClientNoContextTakeOver = false;
  int FMemLevel = 1;
};

}  // namespace wsk
