/*
 * Forwards the steps of WebSocket compression to two extension objects, permessage-deflate first
 * and deflate-frame second. Negotiation in DecodeExtensions sets which of them is active, and the
 * frame header, stream and name methods then act only on active ones. Incoming streams are changed
 * only when the extension also reports the message as compressed, while outgoing ones go through
 * each active extension. A stream call that returns false becomes a TwskWSException.
 */
#include "lib/websocket/wskWebSocket_Extensions.h"

namespace wsk {

// FExtensionNegotiated is not copied: the target keeps its own value until its next
// DecodeExtensions.
void TwskWSExtensions::Assign(const TwskWSExtensions& source) {
  SetMode(source.FMode);
  FDeflateFrame.Assign(source.FDeflateFrame);
  FPerMessage_Deflate.Assign(source.FPerMessage_Deflate);
}

void TwskWSExtensions::SetMode(TwsApplicationMode mode) {
  FMode = mode;
  FDeflateFrame.SetMode(mode);
  FPerMessage_Deflate.SetMode(mode);
}

void TwskWSExtensions::WriteHeader(std::vector<std::string>& aHeader) const {
  // A client offers what is enabled, as nothing is agreed yet; the other modes answer only with
  // what became active.
  const bool client = FMode == appClient;
  if (client ? FPerMessage_Deflate.Enabled() : FPerMessage_Deflate.Active())
    aHeader.push_back(FPerMessage_Deflate.GetHeaderExtension());
  if (client ? FDeflateFrame.Enabled() : FDeflateFrame.Active())
    aHeader.push_back(FDeflateFrame.GetHeaderExtension());
}

void TwskWSExtensions::DecodeExtensions(std::string_view aExtensions) {
  TwskDelimitedStringList entries;
  entries.SetDelimitedText(aExtensions);
  for (const std::string& entry : entries.Items) {
    // The first entry accepted here ends the search for both extensions, since both conditions
    // need permessage-deflate to be inactive. Entries are split at commas only, so a blank after a
    // comma is still part of the text.
    if (FPerMessage_Deflate.Enabled() && !FPerMessage_Deflate.Active())
      FPerMessage_Deflate.SetActive(FPerMessage_Deflate.DecodeExtension(entry));
    if (FDeflateFrame.Enabled() && !FPerMessage_Deflate.Active())
      FDeflateFrame.SetActive(FDeflateFrame.DecodeExtension(entry));
  }
  FExtensionNegotiated = Compression();
}

void TwskWSExtensions::DecodeHeader(uint8_t aByte) {
  if (FPerMessage_Deflate.Active()) FPerMessage_Deflate.DecodeHeader(aByte);
  if (FDeflateFrame.Active()) FDeflateFrame.DecodeHeader(aByte);
}

void TwskWSExtensions::EncodeHeader(uint8_t& aByte) {
  if (FPerMessage_Deflate.Active()) FPerMessage_Deflate.EncodeHeader(aByte);
  if (FDeflateFrame.Active()) FDeflateFrame.EncodeHeader(aByte);
}

void TwskWSExtensions::ReadStream(TMemoryStream& aStream) {
  // Despite its name, DeflateFrame restores the payload here, and InflateFrame compresses it in
  // WriteStream.
  if (FPerMessage_Deflate.Active() && FPerMessage_Deflate.MessageCompressed() &&
      !FPerMessage_Deflate.DeflateFrame(aStream))
    throw TwskWSException("Error Deflating Frame.");
  if (FDeflateFrame.Active() && FDeflateFrame.MessageCompressed() && !FDeflateFrame.DeflateFrame(aStream))
    throw TwskWSException("Error Deflating Frame.");
}

void TwskWSExtensions::WriteStream(TMemoryStream& aStream) {
  if (FPerMessage_Deflate.Active() && !FPerMessage_Deflate.InflateFrame(aStream))
    throw TwskWSException("Error Inflating Frame.");
  if (FDeflateFrame.Active() && !FDeflateFrame.InflateFrame(aStream))
    throw TwskWSException("Error Inflating Frame.");
}

std::vector<std::string> TwskWSExtensions::List() const {
  std::vector<std::string> names;
  if (FPerMessage_Deflate.Active()) names.push_back(FPerMessage_Deflate.GetName());
  if (FDeflateFrame.Active()) names.push_back(FDeflateFrame.GetName());
  return names;
}

}  // namespace wsk
