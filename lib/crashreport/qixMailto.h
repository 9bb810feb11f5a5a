#pragma once
// Leaving the sending to the user's mail program: the "mailto:" hand-off through xdg-email (the
// desktop's registered mail program), the online check, and the MAPI entry, which has no
// counterpart on this system.

#include <string>
#include <string_view>

namespace qix {

// Always true: the network transports find out for themselves.
bool IsOnline(bool mayTryToConnect = true);
// 0: not sent (there is no MAPI here).
int SendViaMapi();
// Every byte of `set` becomes `prefix` and two upper-case hexadecimal digits.
std::string EscapeBytes(std::string_view text, std::string_view set, char prefix);
// "mailto:" + addresses + "?subject=" + subject + "&body=" + body, each UTF-8 escaped with "%"
// except A-Z, a-z, 0-9, "." and "@"; cut to `limit` bytes without splitting an escape.
std::string MailtoUrl(const std::string& addresses, const std::string& subject, const std::string& body,
                      size_t limit = 128 * 1024);
// Starts xdg-email with the URL; true when it ran and reported success.
bool SendViaMailto(const std::string& addresses, const std::string& subject, const std::string& body);

}  // namespace qix
