// The one check of a client's host and port: what a host name may hold, the port's range, and that
// only a connection that is switched on needs a host.

#include <gtest/gtest.h>

#include <string>

#include "platform/net/HostAddress.h"

namespace {

using plat::net::CheckAddress;
using plat::net::TAddressFault;

TEST(HostAddress, HostsPortsAndTheNeedForAHost) {
  struct Case {
    std::string host;
    int64_t port;
    bool hostNeeded;
    TAddressFault fault;
  } cases[] = {
      {"central.example", 3000, true, TAddressFault::afNone},
      {"10.0.0.7", 1, true, TAddressFault::afNone},
      {"fe80::1", 65535, true, TAddressFault::afNone},
      {"[2001:db8::2]", 443, true, TAddressFault::afNone},
      {"my_host-2", 80, true, TAddressFault::afNone},
      {std::string(253, 'a'), 80, true, TAddressFault::afNone},
      {std::string(254, 'a'), 80, true, TAddressFault::afHost},
      // Nothing that changes the server's URL or ends a line of the settings file.
      {"host/path", 80, true, TAddressFault::afHost},
      {"host?x=1", 80, true, TAddressFault::afHost},
      {"host#frag", 80, true, TAddressFault::afHost},
      {"user@host", 80, true, TAddressFault::afHost},
      {"two words", 80, true, TAddressFault::afHost},
      {" central.example", 80, true, TAddressFault::afHost},
      {"central.example\r\nEnabled=1", 80, true, TAddressFault::afHost},
      {std::string("a\0b", 3), 80, true, TAddressFault::afHost},
      {"h\xC3\xA9te", 80, true, TAddressFault::afHost},
      // ':' and brackets belong to an IPv6 address, bare or in one pair of brackets as a URL has it;
      // anything else with them never connects (a port typed into the host, a stray bracket).
      {"[::1]", 3000, true, TAddressFault::afNone},
      {"::ffff:10.0.0.7", 3000, true, TAddressFault::afNone},
      {"central.example:3000", 3000, true, TAddressFault::afHost},
      {"10.0.0.7:3000", 3000, true, TAddressFault::afHost},
      {"[::1", 3000, true, TAddressFault::afHost},
      {"::1]", 3000, true, TAddressFault::afHost},
      {"[[::1]]", 3000, true, TAddressFault::afHost},
      {"[central.example]", 3000, true, TAddressFault::afHost},
      {"[10.0.0.7]", 3000, true, TAddressFault::afHost},
      {"[]", 3000, true, TAddressFault::afHost},
      {"[::1]:3000", 3000, true, TAddressFault::afHost},
      {"fe80::1%eth0", 3000, true, TAddressFault::afHost},
      {":::", 3000, true, TAddressFault::afHost},
      // The host is looked at first.
      {"bad host", 0, true, TAddressFault::afHost},
      {"central.example", 0, true, TAddressFault::afPort},
      {"central.example", 65536, true, TAddressFault::afPort},
      {"central.example", 70000, true, TAddressFault::afPort},
      {"central.example", 2147483647, true, TAddressFault::afPort},
      {"central.example", 99999999, false, TAddressFault::afPort},
      {"central.example", -1, true, TAddressFault::afPort},
      // No host: refused only where one is needed; the port still counts.
      {"", 3000, true, TAddressFault::afHostMissing},
      {"", 3000, false, TAddressFault::afNone},
      {"", 0, false, TAddressFault::afPort},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host.substr(0, 40) + ":" + std::to_string(c.port));
    EXPECT_EQ(CheckAddress(c.host, c.port, c.hostNeeded), c.fault);
  }
}

// The name service gets an IPv6 address without its brackets; a URL or a Host line, where a port may
// follow, gets it within them, however the host was written.
TEST(HostAddress, Ipv6AddressesWithAndWithoutBrackets) {
  struct Case {
    std::string host, withoutBrackets, inUrl;
  } cases[] = {
      {"[::1]", "::1", "[::1]"},
      {"::1", "::1", "[::1]"},
      {"fe80::2:3", "fe80::2:3", "[fe80::2:3]"},
      {"::ffff:10.0.0.7", "::ffff:10.0.0.7", "[::ffff:10.0.0.7]"},
      {"central.example", "central.example", "central.example"},
      {"10.0.0.7", "10.0.0.7", "10.0.0.7"},
      {"[x", "[x", "[x"},
      {"[]", "", "[]"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(plat::net::WithoutBrackets(c.host), c.withoutBrackets);
    EXPECT_EQ(plat::net::UrlHost(c.host), c.inUrl);
  }
}

}  // namespace
