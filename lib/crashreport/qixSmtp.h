#pragma once
// Mailing a bug report: the SMTP client `TSmtp` (plain or TLS, implicit or STARTTLS, AUTH LOGIN)
// and the MIME multipart message it writes, with the report's files as Base64 attachments.
//
// Texts are UTF-8. A text "needs Unicode" when it holds a character that ISO-8859-1 cannot carry
// as a printable byte (above U+00FF, or U+0080..U+009F); such texts go as UTF-8, the others as
// ISO-8859-1 bytes.
//
// A `TSmtp` belongs to one call and one thread; the free functions keep no state.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace qix {

class IProgressAlert;
class IQESettings;

// The boundary of every multipart body we write (mail and form uploads).
extern const char* const kMultipartBoundary;

// ";" becomes ","; blanks and empty items are dropped; the number of addresses.
int NormalizeMailList(std::string& list);
// "<address>", or the part from "<" on, with the display name before it when asked (quoted when
// it holds reserved characters, RFC 2047 encoded when it needs Unicode).
std::string MailAddressText(std::string_view address, bool withName);
std::string MimeTypeOf(std::string_view fileName);
std::string MailDateText();
std::string NewMessageId();
// The Subject header value: "=?UTF-8?B?...?=" or "=?ISO-8859-1?Q?...?=".
std::string EncodedSubject(std::string_view subject);
bool NeedsUnicode(std::string_view utf8);
// The port of a transfer: the configured one, or for 0: 465 (implicit TLS), 587 (STARTTLS with an
// account or password), else 25.
uint16_t SmtpPortFor(uint16_t port, bool ssl, bool tls, std::string_view user, std::string_view password);

class TSmtp {
 public:
  TSmtp(const std::string& server, uint16_t port, bool ssl, bool tls, const std::string& userName,
        const std::string& password);
  virtual ~TSmtp();
  TSmtp(const TSmtp&) = delete;
  TSmtp& operator=(const TSmtp&) = delete;

  bool SendMail(const std::string& mailFrom, const std::string& rcptTo, const std::string& subject,
                const std::string& body);
  // One attachment part from an open file (read from its start); the box's position follows the
  // share sent, and its area is done afterwards whatever the outcome.
  bool SendFile(int fileHandle, uint64_t fileSize, const std::string& fileName, IProgressAlert* pa = nullptr);
  bool Finalize();

  bool ServerOk() const { return FServerOk; }
  bool TlsOk() const { return FTlsOk; }
  bool SslOk() const { return FSslOk; }
  bool AuthNeeded() const { return FAuthNeeded; }
  bool AuthOk() const { return FAuthOk; }
  const std::string& LastError() const { return FLastErrorStr; }

 private:
  bool SendRaw(const char* data, size_t length);
  bool SendCommand(std::string_view command);
  // The data of an open message: lines beginning with "." get a second one (RFC 5321).
  bool SendData(std::string_view text);
  bool ReadReply(std::string& reply);
  bool Expect(std::string_view code, std::string* reply = nullptr);
  bool Command(std::string_view command, std::string_view code, std::string* reply = nullptr);
  bool Greet(std::string& reply);
  bool StartTls();
  long Receive(char* buffer, size_t size);

  std::string FServer;
  int FSocket = -1;
  SSL_CTX* FSslCtx = nullptr;
  SSL* FSsl = nullptr;
  std::string FPending;  // bytes received beyond the last reply
  bool FLineStart = true;
  bool FServerOk = false;
  bool FSslOk = false;
  bool FTlsSupported = false;
  bool FTlsNeeded = false;
  bool FTlsOk = false;
  bool FAuthNeeded = false;
  bool FAuthOk = false;
  bool FFinalNeeded = false;
  bool FFinalDone = false;
  bool FQuitDone = false;
  std::string FLastErrorStr;
};

struct TMailTransfer {
  std::string server;  // empty: straight to each recipient's mail exchanger
  uint16_t port = 0;
  bool ssl = false;
  bool tls = false;
  std::string account, password, sender;
  std::string subject, body;
  std::vector<std::string> files, sendAs;
  // The send box and the settings its area texts come from; either may be missing.
  IProgressAlert* progress = nullptr;
  IQESettings* settings = nullptr;
};

// Lays out the send box's areas for a transfer (preparing, the mail exchanger's lookup when asked,
// connecting, the mail itself when mailing, one area per opened file weighted by its size, the
// end) and opens the files for reading; a file that does not open gets handle -1 and no area. The
// preparing area is done on return. False when there were files and none of them opened.
bool OpenAttachmentFiles(IProgressAlert* pa, IQESettings* settings, const std::vector<std::string>& files,
                         bool mxLookup, bool mail, std::vector<int>& handles, std::vector<uint64_t>& sizes);
void CloseAttachmentFiles(std::vector<int>& handles);

// One message to `recipients` (a mail list); true when the server accepted it.
bool SendMailMessage(const std::string& recipients, const std::vector<int>& handles,
                     const std::vector<uint64_t>& sizes, const TMailTransfer& transfer, std::string* error = nullptr);
// The whole transfer; true when at least one message reached a server. Files that do not open
// are left out.
bool SendViaSmtp(const std::string& recipients, const TMailTransfer& transfer, std::string* error = nullptr);

}  // namespace qix
