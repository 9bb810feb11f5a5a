/*
 * Sorts hosts by their characters: a text with a colon or brackets must parse as an IPv6 address,
 * any other must pass a list of allowed characters. IsHostName and UrlHost both compare sizes
 * after WithoutBrackets to see whether a pair was taken off.
 */
#include "platform/net/HostAddress.h"

#include <arpa/inet.h>

#include <string>

namespace plat::net {

std::string_view WithoutBrackets(std::string_view aHost) {
  if (aHost.size() >= 2 && aHost.front() == '[' && aHost.back() == ']') return aHost.substr(1, aHost.size() - 2);
  return aHost;
}

std::string UrlHost(std::string_view aHost) {
  // Only an IPv6 address holds a colon; one already within brackets keeps them.
  if (aHost.find(':') == std::string_view::npos || WithoutBrackets(aHost).size() != aHost.size())
    return std::string(aHost);
  return "[" + std::string(aHost) + "]";
}

bool IsHostName(std::string_view aHost) {
  if (aHost.empty() || aHost.size() > 253) return false;
  const std::string_view bare = WithoutBrackets(aHost);
  // "[::1]" shrinks from 5 characters to 3 and goes to the IPv6 parser; so does "[example]", which
  // fails there.
  if (bare.size() != aHost.size() || aHost.find_first_of(":[]") != std::string_view::npos) {
    in6_addr address{};
    return bare.find_first_of("[]") == std::string_view::npos &&
           ::inet_pton(AF_INET6, std::string(bare).c_str(), &address) == 1;
  }
  for (const char c : aHost) {
    const bool letterOrDigit = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!letterOrDigit && std::string_view(".-_").find(c) == std::string_view::npos) return false;
  }
  return true;
}

TAddressFault CheckAddress(std::string_view aHost, int64_t aPort, bool aHostNeeded) {
  if (aHost.empty()) {
    if (aHostNeeded) return TAddressFault::afHostMissing;
  } else if (!IsHostName(aHost)) {
    return TAddressFault::afHost;
  }
  // Reached with an empty host too, so a port of 0 gives afPort even when no host is needed.
  return IsPortNumber(aPort) ? TAddressFault::afNone : TAddressFault::afPort;
}

}  // namespace plat::net
