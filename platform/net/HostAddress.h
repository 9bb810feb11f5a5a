#pragma once
// The check of a host and port that a client is told to connect to, made before anything is stored:
// the central-server dialog and the REST API's "remote" route run this one check, so both refuse the
// same texts. A host goes into a URL and a line of the settings file, so it holds nothing that would
// change either. Any thread; no state.

#include <cstdint>
#include <string>
#include <string_view>

namespace plat::net {

// A DNS name or an IP address: 1 to 253 characters. A name or an IPv4 address holds letters, digits
// and ". - _" only; ':' and brackets belong to an IPv6 address, bare ("::1") or within one pair of
// brackets as a URL writes it ("[::1]"), and a text that holds them is taken only when it is one
// ("central.example:3000" is refused). Blanks, '/', '?', '#', '@', control characters (CR, LF) and
// everything else are refused.
bool IsHostName(std::string_view aHost);
// The host as the name service takes it: an IPv6 address without the brackets a URL puts around it.
std::string_view WithoutBrackets(std::string_view aHost);
// The host as a URL or a Host header line writes it, where a port may follow: an IPv6 address within
// brackets, whether it was given bare or in them; any other host as it is.
std::string UrlHost(std::string_view aHost);
// A port a client can connect to: 1 to 65535.
constexpr bool IsPortNumber(int64_t aPort) { return aPort >= 1 && aPort <= 65535; }

enum class TAddressFault {
  afNone,
  afHostMissing,  // no host, but one is needed (the connection is to be enabled)
  afHost,         // not a host name (IsHostName)
  afPort,         // not a port number (IsPortNumber)
};
// The host first, then the port. An empty host passes when aHostNeeded is false (a connection that
// stays off may keep no host).
TAddressFault CheckAddress(std::string_view aHost, int64_t aPort, bool aHostNeeded);

}  // namespace plat::net
