/*
 * Hands a message to the desktop's mail program. The recipients, subject and body are escaped,
 * joined into one mailto URL, cut to a length limit and passed to a child process whose exit
 * status decides the result.
 */
#include "lib/crashreport/qixMailto.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>

#include "lib/crashreport/qixSmtp.h"

extern char** environ;

namespace qix {

bool IsOnline(bool) { return true; }

int SendViaMapi() { return 0; }

std::string EscapeBytes(std::string_view text, std::string_view set, char prefix) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (char ch : text) {
    const auto c = uint8_t(ch);
    if (set.find(ch) != std::string_view::npos) {
      out += prefix;
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

namespace {

// Builds the set of all bytes outside the kept ones, so every byte above 127 is escaped too: é
// becomes %C3%A9.
std::string EscapeUrlPart(std::string_view text) {
  std::string set;
  for (int c = 0; c < 256; ++c) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '@';
    if (!keep) set += char(c);
  }
  return EscapeBytes(text, set, '%');
}

}  // namespace

std::string MailtoUrl(const std::string& addresses, const std::string& subject, const std::string& body,
                      size_t limit) {
  std::string list = addresses;
  NormalizeMailList(list);
  std::string url = "mailto:" + EscapeUrlPart(list) + "?subject=" + EscapeUrlPart(subject) +
                    "&body=" + EscapeUrlPart(body);
  if (url.size() > limit) {
    // An escape takes three bytes. With limit 10, a "%" at index 9 cuts to 9 and one at index 8
    // cuts to 8.
    size_t cut = limit;
    if (cut >= 1 && url[cut - 1] == '%') cut -= 1;
    else if (cut >= 2 && url[cut - 2] == '%') cut -= 2;
    url.resize(cut);
  }
  return url;
}

bool SendViaMailto(const std::string& addresses, const std::string& subject, const std::string& body) {
  std::string url = MailtoUrl(addresses, subject, body);
  std::string program = "xdg-email";
  char* argv[] = {program.data(), url.data(), nullptr};
  pid_t pid = 0;
  // No shell is involved, so the URL arrives as one argument without quoting.
  if (posix_spawnp(&pid, "xdg-email", nullptr, nullptr, argv, environ) != 0) return false;
  int status = 0;
  // A wait interrupted by a signal is repeated.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace qix
