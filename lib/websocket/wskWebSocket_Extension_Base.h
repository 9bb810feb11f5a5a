#pragma once
// The base of a WebSocket compression extension: whether it may be offered (Enabled) and whether it
// was negotiated on this connection (Active), the side it plays, and its handshake header value.
// Also the raw-deflate routines that both extensions share. An extension object belongs to one
// connection: restoring runs on its reading thread, compressing on writing threads one at a time
// under the connection's lock; the two directions keep separate history, so they share no state.

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/websocket/wskWebSocket_Helpers.h"
#include "lib/websocket/wskWebSocket_Types.h"

namespace wsk {

// History kept per direction as preset dictionary, and the output step of restoring.
inline constexpr size_t kExtensionHistory = 524288;
// The largest message the library gathers or restores.
inline constexpr size_t kMaxMessageSize = 16u * 1024 * 1024;

// A restored payload grew beyond kMaxMessageSize.
class TwskWSMessageTooBig : public TwskWSException {
 public:
  TwskWSMessageTooBig() : TwskWSException("Message too big") {}
};

class TwskWSExtension_Base {
 public:
  TwskWSExtension_Base() = default;
  virtual ~TwskWSExtension_Base() = default;

  virtual void Assign(const TwskWSExtension_Base& source) { FEnabled = source.FEnabled; }
  // "Sec-WebSocket-Extensions: " and the header value.
  virtual std::string GetHeaderExtension() const;
  // Reads one entry of the peer's header; true when it names this extension.
  virtual bool DecodeExtension(std::string_view aExtension) { return false; }
  // Takes the compressed flag of a message from a frame's first byte (RSV1).
  virtual void DecodeHeader(uint8_t aByte) = 0;
  // Marks a frame's first byte as compressed.
  virtual void EncodeHeader(uint8_t& aByte) = 0;
  virtual std::string GetName() const = 0;

  TwsApplicationMode Mode() const { return FMode; }
  void SetMode(TwsApplicationMode mode) { FMode = mode; }
  bool Active() const { return FActive; }
  void SetActive(bool active) { FActive = active; }
  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool enabled) { FEnabled = enabled; }

 protected:
  // Checks a window size (8 to 15); raises "Invalid Value for WindowBits %d".
  static void CheckWindowBits(int bits);
  // Compresses `stream` in place as one raw deflate message: history as dictionary unless
  // `takeover` is off, sync flush, then the flush marker and empty final block cut off.
  // The plain bytes are appended to `history`. False on any failure.
  static bool Compress(TMemoryStream& stream, TwskStringStream& history, bool takeover, int windowBits,
                       int memLevel);
  // Restores a payload compressed by the peer in place (00 00 FF FF 03 00 appended, inflated in
  // pieces of 4096 bytes). False on any zlib failure; raises TwskWSMessageTooBig when the output
  // passes kMaxMessageSize, before it grows further.
  static bool Restore(TMemoryStream& stream, TwskStringStream& history, bool takeover, int windowBits);

  bool FActive = false;
  bool FEnabled = false;
  TwsApplicationMode FMode = appNone;
  std::string FHeaderExtension;
};

// The history stream of one direction, cut to its last kExtensionHistory bytes whenever fetched.
TwskStringStream& FetchHistory(TwskStringStream& stream);

}  // namespace wsk
