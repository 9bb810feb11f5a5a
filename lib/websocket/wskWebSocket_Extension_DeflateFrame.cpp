/*
 * Applies the base's raw-deflate routines with takeover fixed on and a separate history for
 * received and sent bytes.
 */
#include "lib/websocket/wskWebSocket_Extension_DeflateFrame.h"

namespace wsk {

void TwskWSExtension_DeflateFrame::Assign(const TwskWSExtension_Base& source) {
  if (auto* s = dynamic_cast<const TwskWSExtension_DeflateFrame*>(&source)) {
    // Copies settings only: the histories, the active flag and the compressed flag belong to one
    // connection and stay as they are.
    FMode = s->FMode;
    FEnabled = s->FEnabled;
    FWindowBits = s->FWindowBits;
  } else {
    TwskWSExtension_Base::Assign(source);
  }
}

bool TwskWSExtension_DeflateFrame::DecodeExtension(std::string_view aExtension) {
  return ContainsText(aExtension, "x-webkit-deflate-frame");
}

bool TwskWSExtension_DeflateFrame::DeflateFrame(TMemoryStream& aStream) {
  return Restore(aStream, FDefStream, true, FWindowBits);
}

bool TwskWSExtension_DeflateFrame::InflateFrame(TMemoryStream& aStream) {
  return Compress(aStream, FInfStream, true, FWindowBits, 1);
}

}  // namespace wsk
