/*
 * Offers, negotiates and applies per-message compression. In client mode GetHeaderExtension writes
 * the offer from the window sizes and takeover flags; DecodeExtension then updates the same fields
 * from the peer's header and builds the matching value in FHeaderExtension. DeflateFrame and
 * InflateFrame read these fields on each call, so the header must be decoded before the first
 * payload.
 */
#include "lib/websocket/wskWebSocket_Extension_PerMessage_Deflate.h"

namespace wsk {

void TwskWSExtension_PerMessage_Deflate::Assign(const TwskWSExtension_Base& source) {
  if (auto* s = dynamic_cast<const TwskWSExtension_PerMessage_Deflate*>(&source)) {
    FMode = s->FMode;
    FEnabled = s->FEnabled;
    FServerMaxWindowBits = s->FServerMaxWindowBits;
    FServerNoContextTakeOver = s->FServerNoContextTakeOver;
    FClientMaxWindowBits = s->FClientMaxWindowBits;
    FClientNoContextTakeOver = s->FClientNoContextTakeOver;
    FMemLevel = s->FMemLevel;
  } else {
    TwskWSExtension_Base::Assign(source);
  }
}

std::string TwskWSExtension_PerMessage_Deflate::GetHeaderExtension() const {
  if (FMode != appClient) return TwskWSExtension_Base::GetHeaderExtension();
  std::string v = "permessage-deflate";
  // A window of 15 is the default and is left out. Client bits 12 with no server takeover give
  // "permessage-deflate;client_max_window_bits=12;server_no_context_takeover".
  if (FClientMaxWindowBits != 15) v += ";client_max_window_bits=" + std::to_string(FClientMaxWindowBits);
  if (FClientNoContextTakeOver) v += ";client_no_context_takeover";
  if (FServerMaxWindowBits != 15) v += ";server_max_window_bits=" + std::to_string(FServerMaxWindowBits);
  if (FServerNoContextTakeOver) v += ";server_no_context_takeover";
  return "Sec-WebSocket-Extensions: " + v;
}

bool TwskWSExtension_PerMessage_Deflate::DecodeExtension(std::string_view aExtension) {
  if (!ContainsText(aExtension, "permessage-deflate")) return false;
  // Starts the value afresh, so decoding a second header does not add to the first one's
  // parameters.
  FHeaderExtension = "permessage-deflate";
  TwskDelimitedStringList parts;
  parts.Delimiter = ';';
  parts.SetDelimitedText(aExtension);
  for (const std::string& raw : parts.Items) {
    // The extension's own name is also among the parts; like unknown parameters, it matches no
    // branch and is skipped.
    const std::string part = Trim(raw);
    const size_t eq = part.find('=');
    const std::string name = eq == std::string::npos ? part : Trim(part.substr(0, eq));
    const bool hasValue = eq != std::string::npos;
    const std::string value = hasValue ? Trim(part.substr(eq + 1)) : std::string();
    if (name == "client_max_window_bits") {
      // Without a value the current size stays and is written out, so a bare name gives "=15" by
      // default. If the setter or StrToInt throws, parameters already read stay changed.
      if (hasValue) SetClientMaxWindowBits(StrToInt(value));
      FHeaderExtension += ";client_max_window_bits=" + std::to_string(FClientMaxWindowBits);
    } else if (name == "client_no_context_takeover" && !hasValue) {
      FClientNoContextTakeOver = true;
      FHeaderExtension += ";client_no_context_takeover";
    } else if (name == "server_max_window_bits") {
      if (hasValue) SetServerMaxWindowBits(StrToInt(value));
      FHeaderExtension += ";server_max_window_bits=" + std::to_string(FServerMaxWindowBits);
    } else if (name == "server_no_context_takeover" && !hasValue) {
      FServerNoContextTakeOver = true;
      FHeaderExtension += ";server_no_context_takeover";
    }
  }
  return true;
}

bool TwskWSExtension_PerMessage_Deflate::DeflateFrame(TMemoryStream& aStream) {
  const bool client = FMode == appClient;
  // Received data was compressed by the other side, so a client uses the server's parameters and
  // any other mode the client's.
  const bool takeover = client ? !FServerNoContextTakeOver : !FClientNoContextTakeOver;
  return Restore(aStream, FDefStream, takeover, client ? FServerMaxWindowBits : FClientMaxWindowBits);
}

bool TwskWSExtension_PerMessage_Deflate::InflateFrame(TMemoryStream& aStream) {
  const bool client = FMode == appClient;
  // The mirror of DeflateFrame: outgoing data follows this side's own parameters, so a client with
  // client bits 10 compresses with a window of 10.
  const bool takeover = client ? !FClientNoContextTakeOver : !FServerNoContextTakeOver;
  return Compress(aStream, FInfStream, takeover, client ? FClientMaxWindowBits : FServerMaxWindowBits,
                  FMemLevel);
}

}  // namespace wsk
