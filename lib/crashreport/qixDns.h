#pragma once
// The crash reporter's own DNS client: finds the mail exchanger of a recipient's domain over UDP,
// from the machine's name servers, or walking down from the root servers when none is configured.
//
// The name servers are the "nameserver" lines of /etc/resolv.conf, or of the file named by
// QIX_RESOLV_CONF; the root servers are a.root-servers.net and b.root-servers.net, or the
// comma-separated list in QIX_ROOT_SERVERS. An entry may carry a port: "127.0.0.1:5353" or
// "127.0.0.1#5353". Any thread may call these; nothing is kept between calls.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qix {

std::vector<std::string> GetDnsServers();

struct TDnsReply {
  std::vector<std::string> answers;      // MX: exchangers, lowest preference first; NS: name servers
  std::vector<std::string> authorities;  // NS referrals
};

// A name from a reply at `pos` (moved past it); false for a name over 255 bytes, a label or
// pointer outside the message, or a pointer loop.
bool ReadDnsName(std::string_view message, size_t& pos, std::string& name);
// The question for `name`: the message of `id`; empty for a name that is not a valid host name.
std::string BuildDnsQuery(uint16_t id, std::string_view name, uint16_t type);
// Reads a reply to the question (`id`, `name`, `type`); false when it is not one.
bool ParseDnsReply(std::string_view message, uint16_t id, std::string_view name, uint16_t type, TDnsReply& reply);
// One question to every server of the list at once; the first matching reply wins (5 s wait).
TDnsReply QueryDns(std::string_view name, const std::vector<std::string>& servers, uint16_t type);
// The mail exchanger of the address's domain (after its "@"), or empty.
std::string LookupMailExchangers(std::string_view address);

}  // namespace qix
