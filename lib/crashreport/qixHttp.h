#pragma once
// The crash reporter's HTTP client `TWinHttp`: one request at a time over its own connection
// (plain or TLS without a certificate check), Basic and Digest (RFC 7616) authentication towards
// the server and the proxy, the proxy of http_proxy / https_proxy / no_proxy, redirects opened in
// the browser; and the multipart/form-data upload of a report with its fields and files.
//
// A TWinHttp belongs to one send and one thread.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/crashreport/qixExcept.h"

namespace plat::net {
class TcpConnection;
}

namespace qix {

class IProgressAlert;

enum class TAuthScheme { None, Basic, Digest };

class TWinHttp {
 public:
  TWinHttp(const std::string& url, bool ssl, uint16_t port, bool ignoreRedirect, const std::string& httpAuthUser,
           const std::string& httpAuthPassword, const std::string& bugTrackerUser,
           const std::string& bugTrackerPassword, const std::string& proxyServer = {},
           const std::string& proxyBypass = {}, const std::string& proxyUser = {},
           const std::string& proxyPassword = {}, IQESettings* settings = nullptr,
           std::shared_ptr<IProgressAlert> pa = nullptr);
  virtual ~TWinHttp();
  TWinHttp(const TWinHttp&) = delete;
  TWinHttp& operator=(const TWinHttp&) = delete;

  bool Connect();
  bool OpenRequest(const std::string& url, const std::string& verb);
  bool AddHeaderData(const std::string& headerData);
  bool SendRequest(const std::string& sendData, uint64_t sizeOfAttachments);
  // Proxy of the environment for this server (http_proxy / https_proxy unless no_proxy names it).
  bool AutoConfigProxy();
  bool SendData(std::string_view data);
  bool ReceiveResponse(std::string& reply);
  bool SendFile(int fileHandle, uint64_t fileSize, bool base64);
  std::string Get(const std::string& url);
  bool InternalPost(const std::string& url, const std::string& mailFrom, const std::vector<int>& fileHandles,
                    const std::vector<uint64_t>& fileSizes, const std::vector<std::string>& fileSendAs,
                    const std::vector<std::string>& fileFields, IQEFields* fields, std::string& reply);
  bool Post(const std::string& mailFrom, IQEFields* fields, const std::vector<std::string>& attachFiles,
            const std::vector<std::string>& attachSendAs, const std::vector<std::string>& attachFields);

  // Bug trackers: file the report as a new case and attach the files.
  bool UploadBugToFogBugz(const std::string& title, const std::string& description, const std::string& project,
                          const std::string& area, const std::string& assignTo, const std::string& version,
                          const std::string& computer, const std::string& email, const std::string& crc,
                          IQEFields* fields, const std::vector<std::string>& attachFiles,
                          const std::vector<std::string>& attachSendAs, const std::vector<std::string>& attachFields);
  bool InitFogBugz();
  bool FogBugzCall(const std::string& command, std::string& reply, const std::vector<std::string>& names,
                   const std::vector<std::string>& values);
  bool UploadBugToBugZilla(const std::string& title, const std::string& description, const std::string& project,
                           const std::string& area, const std::string& assignTo, const std::string& version,
                           const std::string& os, const std::string& crc, const std::vector<std::string>& attachFiles,
                           const std::vector<std::string>& attachSendAs,
                           const std::vector<std::string>& attachFields);
  bool InitBugZilla();
  bool BugZillaCall(const std::string& command, std::string& reply, bool logon, const std::string& params,
                    int fileHandle = -1, uint64_t fileSize = 0);
  bool VerifyBugZillaUser(const std::string& user);
  bool UploadBugToMantis(const std::string& title, const std::string& description, const std::string& project,
                         const std::string& area, const std::string& assignTo, const std::string& version,
                         const std::string& os, const std::string& crc, const std::vector<std::string>& attachFiles,
                         const std::vector<std::string>& attachSendAs, const std::vector<std::string>& attachFields);
  bool InitMantis();
  bool MantisCall(const std::string& command, std::string& reply, bool logon, const std::string& paramsNs1,
                  const std::string& paramsNs2, int fileHandle = -1, uint64_t fileSize = 0);

  bool ServerOk() const { return FServerOk; }
  bool LogonOk() const { return FLogonOk; }
  const std::string& Version() const { return FVersion; }
  const std::vector<int>& ProgressTrail() const { return FProgressTrail; }
  IProgressAlert& ProgressAlert() const { return *FPA; }

  const std::string& Server() const { return FServer; }
  const std::string& Url() const { return FUrl; }
  uint16_t Port() const { return FPort; }
  const std::string& LastError() const { return FLastErrorStr; }
  int LastStatus() const { return FLastStatus; }
  bool AuthRequested() const { return FAuthRequested; }
  bool AuthAccepted() const { return FAuthAccepted; }
  bool RetrySend() const { return FRetrySend; }
  const std::string& BugTrackerUser() const { return FBugTrackerUser; }
  const std::string& BugTrackerPassword() const { return FBugTrackerPassword; }

 protected:
  std::string FServer, FUrl;
  bool FSsl = false;
  uint16_t FPort = 80;
  bool FIgnoreRedirect = false;
  std::string FBugTrackerUser, FBugTrackerPassword;
  std::string FHttpAuthUser, FHttpAuthPassword;
  std::string FProxyUser, FProxyPassword;
  std::string FProxyServer, FProxyBypass;
  bool FProxyDone = false;
  IQESettings* FSettings = nullptr;
  std::shared_ptr<plat::net::TcpConnection> FConnection;
  std::string FVerb, FPath, FHeaders;
  bool FRetrySend = false;
  bool FServerAuthDone = false, FProxyAuthDone = false;
  TAuthScheme FServerAuthScheme = TAuthScheme::None, FProxyAuthScheme = TAuthScheme::None;
  std::string FServerChallenge, FProxyChallenge;
  unsigned FNonceCount = 0;
  bool FAuthRequested = false, FAuthAccepted = false;
  int FLastStatus = 0;
  std::string FLastErrorStr;
  std::string FLastBody;  // the body of the last answer that was not a success
  // Trackers.
  std::string FScript;
  bool FServerOk = false, FLogonOk = false;
  std::string FVersion;
  std::vector<std::string> FProjects, FProjectIds, FAreas, FAreaProjects, FCategories, FPriorities, FPriorityIds,
      FSeverities, FSeverityIds, FOss, FPlatforms, FVersions, FVersionProjects, FUsers, FUserIds, FUserProjects;
  bool FSendingFile = false;
  std::vector<int> FProgressTrail;  // the progress positions set, in thousandths
  // The send box (an unshown one of a single area when the caller gave none); closed with us.
  std::shared_ptr<IProgressAlert> FPA;
  void SetProgress(int progress);

 private:
  std::string AuthorizationLine(TAuthScheme scheme, const std::string& challenge, const std::string& user,
                                const std::string& password, bool proxy);
  bool UsesHttpProxy() const;
};

// The target of the last redirect (any TWinHttp of the process).
std::string LastRedirectTarget();

// Every byte of `text` outside A-Z, a-z and 0-9 as "%" and two upper-case hexadecimal digits.
std::string UrlEscape(std::string_view text);

// "=?UTF-8?B?...?=" when the text needs Unicode, else its ISO-8859-1 bytes.
std::string EncodeFieldName(std::string_view text);
// The five predefined XML entities replaced, one kind after the other, letter case ignored.
std::string DecodeXmlEntities(std::string text);
// Escapes "&", "<", ">", '"' and "'" for XML text and attribute values.
std::string EscapeXml(std::string_view text);

// One element found by its start text: the whole element and its content.
struct TXmlElement {
  size_t start, end;
  size_t contentStart, contentEnd;
};
// The elements with that start text ("<member>", "<item") between `from` and `to`, outermost
// only (nested ones of the same start text are inside them); letter case ignored.
std::vector<TXmlElement> FindXmlElements(const std::string& data, size_t from, size_t to, const std::string& startText);
// The content of an element without surrounding blanks and without a CDATA wrapper.
std::string XmlContent(const std::string& data, const TXmlElement& element);

// A text search over XML, not a parser: `elements` is a "|"-separated path of element start texts
// ("<struct>|<member>"); see the form of the arguments at each caller.
std::string ExtractXml(const std::string& data, const std::string& elements, int extractIndex,
                       const std::string& nameElement, const std::string& name, bool resolveName,
                       std::vector<std::string>* names);
bool CheckListValue(std::string& value, const std::vector<std::string>& list, const std::vector<std::string>& ids);
bool CheckDoubleListValue(std::string& value1, const std::vector<std::string>& list1, const std::string& value2,
                          const std::vector<std::string>& list2, const std::vector<std::string>& ids);

}  // namespace qix
