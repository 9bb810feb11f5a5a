#pragma once
// The WebSocket client component (TwskWSClient): opens a TCP connection (directly or through an
// HTTP CONNECT proxy, optionally under TLS), writes the RFC 6455 opening handshake, checks the
// server's answer and then reads frames on its reading thread and writes frames for its callers.
// What happens reaches the user through the component base's hand-over. Also its connection
// (TwskWSConnectionClient), the reader of the handshake answer (TwskWSHandShakeClient), the option
// classes, and the optional session request over HTTP (GetSession).
//
// Threads: SetActive, the TCP connect and the handshake request run on the activating thread
// (which waits for the main thread while the handshake event runs there); the handshake answer,
// frames and the read-exception handler run on the reading thread; WriteData on any thread;
// DoPing where the heartbeat timer delivers. The connection of the moment is held by shared_ptr
// under FClientCS and taken out exactly once when the connection ends: whoever takes it hands the
// disconnection over, so each connection is reported lost once and no write meets a freed one.
// Host, port and the option objects are read and written under FClientCS.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/websocket/wskWebSocket_Components.h"
#include "lib/websocket/wskWebSocket_CustomClient.h"

namespace wsk {

// The parsed answer to the opening handshake. The constructor checks each header line and
// throws TwskWSException with the failure's text.
class TwskWSHandShakeClient : public TwskWSHandshake {
 public:
  TwskWSHandShakeClient(IwskTransport& aConnection, std::vector<std::string>& aHeaders);
  std::string FAccept;
};

class TwskWSOptionsClient {
 public:
  std::string Origin;
  bool ValidateUTF8 = false;
  // Path and query of the request; reading it puts a "/" in front when missing and keeps that.
  std::string Parameters();
  void SetParameters(std::string aValue) { FParameters = std::move(aValue); }
  void Assign(const TwskWSOptionsClient& aSource) { *this = aSource; }

 private:
  std::string FParameters;
};

struct TwskWSProxy_Options {
  bool Enabled = false;
  std::string Host;
  std::string Password;
  int Port = 8080;
  std::string Username;
  void Assign(const TwskWSProxy_Options& aSource) { *this = aSource; }
};

struct TwskWSAuthenticationClient_URL : TwskWSAuthentication_URL {};
struct TwskWSAuthenticationClient_Basic : TwskWSAuthentication_Basic {};
struct TwskWSAuthenticationClient_Session : TwskWSAuthentication_Session {
  std::string FExtensions, FProtocols, FID;  // filled by the session request
};

class TwskWSAuthenticationClient_Options : public TwskWSAuthentication_Options {
 public:
  TwskWSAuthenticationClient_Options() {
    URL.Enabled = true;
    Session.Enabled = true;
  }
  TwskWSAuthenticationClient_URL URL;
  std::string Password;
  TwskWSAuthenticationClient_Session Session;
  TwskWSAuthenticationClient_Basic Basic;
  std::string User;
  // Copies Enabled, User, Password and the switches of the three methods.
  void Assign(const TwskWSAuthenticationClient_Options& aSource);
};

class TwskWSConnectionClient : public TwskWSConnection {
 public:
  TwskWSConnectionClient();

  std::string FHost;
  int FPort = 80;
  TwskWSOptionsClient FOptions;
  TwskWSAuthenticationClient_Options FAuthentication;
  std::string FKey;
  int FAnswerTimeout = 20000;  // milliseconds for the whole handshake answer
  int FReadTimeout = 0;  // the client's read time-out, in force after the handshake
  std::unique_ptr<TwskWSHandShakeClient> FHandshake;
  std::function<void(TwskWSConnection&)> FOnEnabled;

  std::string URL() const override;
  // Attaches the transport and writes the handshake request.
  void DoInitialize(std::shared_ptr<IwskTransport> aConnection);
  // The handshake answer must be complete by then (the reading thread checks).
  std::chrono::steady_clock::time_point HandshakeDeadline() const { return FHandshakeDeadline; }

  // 16 bytes from the cryptographic source, each 0 to 254, as 24 Base64 characters.
  static std::string NewKey();

 protected:
  void DoHandshake() override;

 private:
  std::chrono::steady_clock::time_point FHandshakeDeadline;
};

class TwskWSClient : public TwskWSComponent_Client {
 public:
  TwskWSClient();
  ~TwskWSClient() override;

  // The handshake answer and the session request must come within this time (milliseconds).
  static constexpr int kAnswerTimeout = 20000;
  int AnswerTimeout() const { return FAnswerTimeout.load(); }
  void SetAnswerTimeout(int aMilliseconds) { FAnswerTimeout = aMilliseconds; }

  // ---- properties ----
  bool Active() const { return GetActive(); }
  // Connects or disconnects; a failure of the activation goes to the exception event.
  virtual void SetActive(bool aValue);
  std::string Host() const;
  void SetHost(std::string aValue);
  int Port() const;
  void SetPort(int aValue);
  bool TLS() const;
  virtual void SetTLS(bool aValue);
  TwskWSProxy_Options Proxy() const;
  virtual void SetProxy(const TwskWSProxy_Options& aValue);
  TwskWSAuthenticationClient_Options Authentication() const;
  void SetAuthentication(const TwskWSAuthenticationClient_Options& aValue);
  TwskWSOptionsClient Options() const;
  virtual void SetOptions(const TwskWSOptionsClient& aValue);
  // Milliseconds; these are the current TCP client's, which every activation replaces.
  int ConnectTimeout() const { return GetConnectTimeout(); }
  int ReadTimeout() const { return GetReadTimeout(); }
  virtual void SetConnectTimeout(int aValue);
  virtual void SetReadTimeout(int aValue);
  std::shared_ptr<TwskWSConnectionClient> Connection() const;
  std::string Protocol() const { return GetProtocol(); }

  // Writes one text or binary message. True only when the frame was written to an open
  // WebSocket; without one nothing is sent. A failure goes to the error event (which closes the
  // connection) and is never raised.
  bool WriteData(std::string_view aText) override;
  bool WriteData(const TMemoryStream& aStream) override;
  void Ping();

  // Session request over HTTP; true when the answer gave a session. HTTP failures are raised.
  virtual bool GetSession();
  virtual std::string GetSessionURL();
  virtual bool ReadSession(const std::string& aBody);
  virtual TwskWSSpecifications GetSpecifications();

  // As read from the component (design-time loading).
  void Loaded();

 protected:
  void DoEventDisconnect(TwskWSConnection* aConnection, int aCode) override;
  void OnHeartBeatTimeoutTimer(TwskTimer& Sender) override;
  void OnHeartBeatTimer(TwskTimer& Sender) override;
  void OnWatchDogTimer(TwskTimer& Sender) override;
  virtual bool GetActive() const;
  virtual std::string GetProtocol() const;
  virtual int GetConnectTimeout() const;
  virtual int GetReadTimeout() const;
  virtual void OnClientConnected();
  virtual void OnClientMessage(TwskWSConnection& aConnection, const std::string& aText);
  virtual void OnClientBinary(TwskWSConnection& aConnection, TMemoryStream& aData);
  virtual void OnClientDisconnected();
  virtual void OnClientEnabled(TwskWSConnection& aConnection);
  virtual void OnClientHandshake(TwskWSConnection& aConnection, std::vector<std::string>& aHeaders);
  virtual void DoPing();

  // Frees the TCP client of the previous activation (waits for its reading thread).
  void FreeTCPClient();
  // Takes the connection of the moment out (once).
  std::shared_ptr<TwskWSConnectionClient> TakeConnection();
  // Options.Parameters under the lock.
  std::string OptionsParameters();
  void SetOptionsParameters(std::string aValue);
  // Called by the most derived destructor first.
  void Shutdown();

  bool FActive = false;  // kept while the component is designed or loaded
  bool FDesigning = false;
  bool FLoading = false;
  std::atomic<bool> FWatchDogEnabled{false};
  std::atomic<int> FAnswerTimeout{kAnswerTimeout};
  plat::TTick FHearBeatLast;  // guarded by FClientCS
  mutable std::recursive_mutex FClientCS;

 private:
  void ReadHandler();
  void ReadExceptionHandler(const std::exception& E, TwskReadEnd aEnd);
  void IdleHandler();

  std::shared_ptr<TwskWSCustomClient> FTCPClient;
  std::shared_ptr<TwskWSConnectionClient> FWSConnection;
  std::shared_ptr<TwskTrafficLog> FInterceptLogFile;
  TwskWSProxy_Options FProxy;
  TwskWSAuthenticationClient_Options FAuthentication;
  std::string FHost;
  int FPort = 80;
  TwskWSOptionsClient FOptions;
  bool FTLS = false;
  bool FShutdown = false;
};

}  // namespace wsk
