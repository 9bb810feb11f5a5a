#pragma once
// SQLite3Commons, the transports of the URI client: the server's local socket (its named pipe),
// its message window (copy-data blocks between two internal windows), and a call of a server's
// URI in the same process. Each passes the method word, URL and body unchanged and gives back the
// status, the state, the header lines and the body; a server that cannot be reached answers 503.
//
// Threads: a client and its transport are used by one thread at a time.

#include <cstdint>
#include <string>

#include "lib/orm/KorRuntime.h"
#include "lib/orm/SQLite3/SQLite3CommonsClient.h"

namespace kor {

// The named pipe of a server (ExportServerNamedPipe), found from the same application name. One
// connection serves successive requests; a broken one is opened again once.
class TSQLRestClientURINamedPipe : public TSQLRestClientURI {
 public:
  TSQLRestClientURINamedPipe(TSQLModel* aModel, const RawUTF8& ServerApplicationName);
  ~TSQLRestClientURINamedPipe() override;
  Int64Rec TransportRequest(const RawUTF8& url, const RawUTF8& method, RawUTF8* Resp, RawUTF8* Head,
                            const RawUTF8& SendData) override;
  const RawUTF8& PipeName() const { return fPipeName; }
  // How long an answer may take (30 s).
  void SetTimeOut(int32_t Milliseconds) { fTimeOut = Milliseconds; }

 private:
  bool Connect();
  void Close();
  // One request on the open connection; False when the connection broke.
  bool Exchange(const RawUTF8& url, const RawUTF8& method, const RawUTF8& SendData, Int64Rec& Result, RawUTF8& Resp,
                RawUTF8& Head);

  RawUTF8 fPipeName;
  std::string fSocketPath;
  int fSocket = -1;
  int32_t fTimeOut = 30000;
};
QM_DECLARE_TYPEINFO(TSQLRestClientURINamedPipe);

// The message window of a server (ExportServerMessage): each request is a copy-data block sent to
// it; the answer comes back to the client's own internal window, named ClientWindowName.
class TSQLRestClientURIMessage : public TSQLRestClientURI, public IKorMessageHandler {
 public:
  TSQLRestClientURIMessage(TSQLModel* aModel, const RawUTF8& ServerWindowName, const RawUTF8& ClientWindowName);
  ~TSQLRestClientURIMessage() override;
  Int64Rec TransportRequest(const RawUTF8& url, const RawUTF8& method, RawUTF8* Resp, RawUTF8* Head,
                            const RawUTF8& SendData) override;
  void Dispatch(TKorMessage& Message) override;
  HWND ClientWindow() const { return fClientWindow; }

 private:
  std::string fServerWindowName;
  std::string fClientWindowName;
  HWND fClientWindow = 0;
  // The answer block received during the current request.
  bool fAnswered = false;
  RawUTF8 fAnswer;
};
QM_DECLARE_TYPEINFO(TSQLRestClientURIMessage);

// A server of this process called directly: the one given, else the exported server (ExportServer).
class TSQLRestClientURIInProcess : public TSQLRestClientURI {
 public:
  explicit TSQLRestClientURIInProcess(TSQLModel* aModel, TSQLRestServer* aServer = nullptr);
  ~TSQLRestClientURIInProcess() override;
  Int64Rec TransportRequest(const RawUTF8& url, const RawUTF8& method, RawUTF8* Resp, RawUTF8* Head,
                            const RawUTF8& SendData) override;
  // The rights of the requests (those of the local transports unless set).
  const TSQLAccessRights& Rights() const { return fRights; }
  void SetRights(const TSQLAccessRights& Value) { fRights = Value; }

 private:
  TSQLRestServer* fServer;
  TSQLAccessRights fRights = FULL_ACCESS_RIGHTS_SERVICE;
};
QM_DECLARE_TYPEINFO(TSQLRestClientURIInProcess);

}  // namespace kor
