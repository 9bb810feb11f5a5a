/*
 * Finds the host that takes mail for an address by building, sending and parsing DNS messages over
 * UDP. LookupMailExchangers takes its servers from GetDnsServers or, when that list is empty,
 * follows NS referrals down from RootServers, then asks for MX records. Each question goes through
 * QueryDns, which encodes it with BuildDnsQuery and checks every datagram with ParseDnsReply,
 * which in turn reads names with ReadDnsName. Failures surface as empty results rather than
 * errors, so a caller cannot tell a timeout from a domain without records.
 */
#include "lib/crashreport/qixDns.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

namespace qix {

namespace {

constexpr uint16_t kTypeNs = 2;
constexpr uint16_t kTypeMx = 15;
constexpr int kWaitMs = 5000;

// Reads a big-endian 16-bit value: bytes 01 02 give 258. There is no bounds check, so callers must
// first make sure that pos + 1 lies inside the message.
uint16_t Get16(std::string_view m, size_t pos) { return uint16_t((uint8_t(m[pos]) << 8) | uint8_t(m[pos + 1])); }

// Folds ASCII letters only, whatever the locale, and drops trailing dots, so "Example.COM." and
// "example.com" compare equal.
std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  while (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

bool ResolveServer(const std::string& entry, sockaddr_in& addr) {
  std::string host = entry;
  uint16_t port = 53;
  const size_t sep = entry.find_first_of(":#");
  if (sep != std::string::npos) {
    host = entry.substr(0, sep);
    port = uint16_t(std::atoi(entry.c_str() + sep + 1));
  }
  addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  // A numeric address is used directly; only a host name, such as a referral's name server, goes
  // through the system resolver.
  if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) == 1) return true;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return false;
  // Only the address is copied, so the port parsed from the entry stays in place.
  addr.sin_addr = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
  freeaddrinfo(found);
  return true;
}

std::vector<std::string> RootServers() {
  std::vector<std::string> out;
  const char* env = std::getenv("QIX_ROOT_SERVERS");
  std::string list = env && *env ? env : "a.root-servers.net,b.root-servers.net";
  std::stringstream in(list);
  for (std::string item; std::getline(in, item, ',');)
    if (!item.empty()) out.push_back(item);
  return out;
}

// Keeps the last three labels by counting dots from the right: "a.b.c.d" becomes "b.c.d", while
// "b.c.d" has only two dots and comes back unchanged.
std::string ShortDomain(const std::string& domain) {
  size_t dots = 0, pos = domain.size();
  while (pos > 0) {
    --pos;
    if (domain[pos] == '.' && ++dots == 3) return domain.substr(pos + 1);
  }
  return domain;
}

}  // namespace

// Duplicates are dropped and file order is kept. A file that can't be opened gives an empty list,
// just like one without name servers.
std::vector<std::string> GetDnsServers() {
  const char* env = std::getenv("QIX_RESOLV_CONF");
  std::ifstream in(env && *env ? env : "/etc/resolv.conf");
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string key, value;
    if (words >> key >> value && key == "nameserver" &&
        std::find(out.begin(), out.end(), value) == out.end())
      out.push_back(value);
  }
  return out;
}

bool ReadDnsName(std::string_view m, size_t& pos, std::string& name) {
  name.clear();
  size_t at = pos;
  bool jumped = false;
  int jumps = 0;
  for (;;) {
    if (at >= m.size()) return false;
    const auto len = uint8_t(m[at]);
    if ((len & 0xC0) == 0xC0) {
      if (at + 1 >= m.size()) return false;
      const size_t target = size_t((len & 0x3F) << 8) | uint8_t(m[at + 1]);
      // Only the first pointer sets the caller's position, because the record continues right
      // after those two bytes. For bytes C0 0C at offset 40, reading moves to offset 12 and pos
      // becomes 42.
      if (!jumped) pos = at + 2;
      jumped = true;
      // Each pointer must go backwards; that alone rules out loops.
      if (target >= at || ++jumps > 128) return false;
      at = target;
      continue;
    }
    // Length bytes with just one of the top two bits set are neither a label nor a pointer, so a
    // label here is at most 63 bytes.
    if (len & 0xC0) return false;
    if (len == 0) {
      if (!jumped) pos = at + 1;
      return true;
    }
    if (at + 1 + len > m.size()) return false;
    if (!name.empty()) name += '.';
    name.append(m.substr(at + 1, len));
    // 253 characters of text correspond to 255 bytes in the message, which also holds the first
    // length byte and the final zero.
    if (name.size() > 253) return false;
    at += 1 + len;
  }
}

std::string BuildDnsQuery(uint16_t id, std::string_view name, uint16_t type) {
  std::string q(12, '\0');
  q[0] = char(id >> 8);
  q[1] = char(id & 0xFF);
  // Sets the "recursion desired" bit; the next line sets the question count to 1.
  q[2] = 0x01;
  q[5] = 1;
  std::string n(name);
  while (!n.empty() && n.back() == '.') n.pop_back();
  if (n.empty() || n.size() > 253) return {};
  size_t start = 0;
  // Writes each label behind its length, so "a.bc" becomes 1 'a' 2 'b' 'c'. An empty label, as in
  // "a..b", or one over 63 bytes rejects the whole name.
  while (start <= n.size()) {
    size_t end = n.find('.', start);
    if (end == std::string::npos) end = n.size();
    const size_t len = end - start;
    if (len == 0 || len > 63) return {};
    q += char(len);
    q.append(n, start, len);
    start = end + 1;
  }
  q += '\0';
  q += char(type >> 8);
  q += char(type & 0xFF);
  q += '\0';
  q += '\1';
  return q;
}

bool ParseDnsReply(std::string_view m, uint16_t id, std::string_view name, uint16_t type, TDnsReply& reply) {
  reply = {};
  if (m.size() < 12 || Get16(m, 0) != id || !(uint8_t(m[2]) & 0x80) || Get16(m, 4) != 1) return false;
  size_t pos = 12;
  std::string qname;
  if (!ReadDnsName(m, pos, qname) || pos + 4 > m.size()) return false;
  if (Lower(qname) != Lower(std::string(name)) || Get16(m, pos) != type || Get16(m, pos + 2) != 1) return false;
  pos += 4;
  // An error code still counts as a reply: true with both lists empty tells QueryDns that this
  // server has answered and has nothing to offer.
  if ((uint8_t(m[3]) & 0x0F) != 0) return true;
  const unsigned answers = Get16(m, 6), authorities = Get16(m, 8);
  std::vector<std::pair<uint16_t, std::string>> mx;
  // Answer and authority records follow each other in the message, so one loop reads both and the
  // index tells them apart. The additional section is not read.
  for (unsigned i = 0; i < answers + authorities; ++i) {
    std::string owner, data;
    if (!ReadDnsName(m, pos, owner) || pos + 10 > m.size()) return false;
    const uint16_t rtype = Get16(m, pos), rclass = Get16(m, pos + 2), rdlength = Get16(m, pos + 8);
    pos += 10;
    if (pos + rdlength > m.size()) return false;
    const size_t next = pos + rdlength;
    const bool inAnswer = i < answers;
    // Three bytes is the minimum: two of preference and at least one of name.
    if (rclass == 1 && rtype == kTypeMx && type == kTypeMx && inAnswer && rdlength >= 3) {
      size_t p = pos + 2;
      // The name is read against the whole message because it may point back into earlier parts; p
      // <= next then confirms that it ended within its own record. An empty name, the root, is
      // skipped.
      if (ReadDnsName(m, p, data) && p <= next && !data.empty()) mx.emplace_back(Get16(m, pos), data);
    } else if (rclass == 1 && rtype == kTypeNs && type == kTypeNs) {
      size_t p = pos;
      if (ReadDnsName(m, p, data) && p <= next && !data.empty())
        (inAnswer ? reply.answers : reply.authorities).push_back(data);
    }
    pos = next;
  }
  // Equal preferences keep their order in the reply: 10 b, 5 a, 10 c gives a, b, c.
  std::stable_sort(mx.begin(), mx.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [pref, host] : mx) reply.answers.push_back(host);
  return true;
}

TDnsReply QueryDns(std::string_view name, const std::vector<std::string>& servers, uint16_t type) {
  TDnsReply result;
  static thread_local std::mt19937 random{std::random_device{}()};
  const auto id = uint16_t(random());
  const std::string query = BuildDnsQuery(id, name, type);
  if (query.empty()) return result;
  // One unconnected socket serves all the servers, so the sender of each datagram has to be
  // compared with the asked list below.
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return result;
  std::vector<sockaddr_in> asked;
  for (const std::string& server : servers) {
    sockaddr_in addr{};
    if (!ResolveServer(server, addr)) continue;
    if (sendto(fd, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr) ==
        ssize_t(query.size()))
      asked.push_back(addr);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  size_t left = asked.size();
  while (left) {
    // Rounds up, so a remaining fraction of a millisecond still polls for 1 ms instead of ending
    // the wait early. The deadline is shared by all replies and stray datagrams do not extend it.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (ms.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, int(ms.count())) != 1) break;
    char buf[512];
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    const ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n <= 0) continue;
    // Only a datagram from a server we asked, answering our question, counts.
    const bool known = std::any_of(asked.begin(), asked.end(), [&](const sockaddr_in& a) {
      return a.sin_addr.s_addr == from.sin_addr.s_addr && a.sin_port == from.sin_port;
    });
    TDnsReply reply;
    if (!known || !ParseDnsReply(std::string_view(buf, size_t(n)), id, name, type, reply)) continue;
    // A matching reply without records uses up one expected answer. If all three of three servers
    // reply that way, the loop ends at once instead of waiting out the deadline.
    --left;
    if (!reply.answers.empty() || !reply.authorities.empty()) {
      result = reply;
      break;
    }
  }
  close(fd);
  return result;
}

std::string LookupMailExchangers(std::string_view address) {
  const size_t at = address.find('@');
  std::string domain(at == std::string_view::npos ? std::string_view() : address.substr(at + 1));
  // Allows for an address written as "Name <user@host>".
  if (!domain.empty() && domain.back() == '>') domain.pop_back();
  if (domain.empty()) return {};
  const std::string shortDomain = ShortDomain(domain);
  std::vector<std::string> servers = GetDnsServers();
  if (servers.empty()) {
    TDnsReply r = QueryDns(shortDomain, RootServers(), kTypeNs);
    std::vector<std::string> referrals = r.authorities;
    if (referrals.empty() && r.answers.empty()) return {};
    std::vector<std::string> answer = r.answers;
    // Each round asks the servers named by the previous one, until some reply holds NS answers,
    // nothing new comes back or ten rounds have passed. If no answer was found, the latest
    // referrals serve as the name servers.
    for (int i = 0; i < 10 && answer.empty() && !referrals.empty(); ++i) {
      r = QueryDns(shortDomain, referrals, kTypeNs);
      answer = r.answers;
      if (!r.authorities.empty()) referrals = r.authorities;
      else if (answer.empty()) break;
    }
    servers = answer.empty() ? referrals : answer;
  }
  TDnsReply mx = QueryDns(domain, servers, kTypeMx);
  // A deep host name may have no MX record of its own, so the shortened domain is tried as well,
  // unless it is the same name.
  if (mx.answers.empty() && shortDomain != domain) mx = QueryDns(shortDomain, servers, kTypeMx);
  return mx.answers.empty() ? std::string() : mx.answers.front();
}

}  // namespace qix
