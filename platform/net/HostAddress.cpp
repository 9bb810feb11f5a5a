#include "platform/net/HostAddress.h"

namespace plat::net {

bool IsHostName(std::string_view aHost) {
  if (aHost.empty() || aHost.size() > 253) return false;
  for (const char c : aHost) {
    const bool letterOrDigit = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!letterOrDigit && std::string_view(".-_:[]").find(c) == std::string_view::npos) return false;
  }
  return true;
}

TAddressFault CheckAddress(std::string_view aHost, int64_t aPort, bool aHostNeeded) {
  if (aHost.empty()) {
    if (aHostNeeded) return TAddressFault::afHostMissing;
  } else if (!IsHostName(aHost)) {
    return TAddressFault::afHost;
  }
  return IsPortNumber(aPort) ? TAddressFault::afNone : TAddressFault::afPort;
}

}  // namespace plat::net
