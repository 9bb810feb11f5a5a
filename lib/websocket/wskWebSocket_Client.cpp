/*
 * Runs the client end of a WebSocket connection, from building the HTTP upgrade request to
 * reporting messages, errors and disconnects to the owner. Activating makes a fresh TCP client.
 * Once it connects, a new connection object sends the request, and incoming bytes go through that
 * object, first as the server's answer and then as frames. FClientCS guards the settings and the
 * two shared pointers for the TCP client and the connection. Code copies what it needs under the
 * lock and does slow work (connecting, disconnecting, HTTP) after releasing it, because the
 * reading thread takes the same lock.
 */
#include "lib/websocket/wskWebSocket_Client.h"

#include <openssl/rand.h>

#include "platform/Clock.h"
#include "platform/Format.h"
#include "platform/net/HostAddress.h"

namespace wsk {

namespace {

// Lines as a text list splits them: at CR LF, LF or CR; a final line break adds no empty line.
std::vector<std::string> SplitLines(std::string_view text) {
  // "a\r\n\nb\n" gives "a", "" and "b": the CR LF pair counts as one break, the lone LF after it
  // makes an empty line, and the last LF ends the loop without adding another.
  std::vector<std::string> lines;
  size_t i = 0;
  while (i < text.size()) {
    const size_t end = text.find_first_of("\r\n", i);
    if (end == std::string_view::npos) {
      lines.emplace_back(text.substr(i));
      break;
    }
    lines.emplace_back(text.substr(i, end - i));
    i = end + 1;
    // Steps over the LF of a CR LF pair, which would otherwise show up as an extra empty line.
    if (text[end] == '\r' && i < text.size() && text[i] == '\n') ++i;
  }
  return lines;
}

// Limits on the server's answer, so that a peer cannot make DoHandshake gather header lines
// without end. 100 lines are accepted; the 101st raises.
constexpr size_t kMaxHeaderLine = 16 * 1024;
constexpr size_t kMaxHeaderLines = 100;

}  // namespace

// ---- handshake answer -----------------------------------------------------------------------

TwskWSHandShakeClient::TwskWSHandShakeClient(IwskTransport& aConnection, std::vector<std::string>& aHeaders)
    : TwskWSHandshake(aConnection, aHeaders) {
  // Raises on a bad status, Upgrade or Connection line and keeps the other values for DoHandshake
  // to judge. A missing accept line leaves FAccept empty, which fails the comparison there. If a
  // header is repeated, the last one counts.
  for (const std::string& line : aHeaders) {
    if (MatchesMask(line, "HTTP/*")) {
      // Skips the 9 characters of "HTTP/1.1 ", so "HTTP/1.1 101 Switching Protocols" is tested
      // from "101" on. The size test matters because substr raises when the start lies beyond the
      // end of the line.
      if (!MatchesMask(line.size() > 9 ? std::string_view(line).substr(9) : std::string_view(), "*101*"))
        throw TwskWSException("Error Decoding Header: Switching Protocols");
    } else if (MatchesMask(line, "Upgrade: *")) {
      if (!MatchesMask(line, "* websocket")) throw TwskWSException("Error Decoding Header: Upgrade");
    } else if (MatchesMask(line, "Connection: *")) {
      if (!MatchesMask(line, "*Upgrade*")) throw TwskWSException("Error Decoding Header: Upgrade");
    } else if (MatchesMask(line, "Sec-WebSocket-Accept: *")) {
      // 22 is the length of "Sec-WebSocket-Accept: " with its blank; the offsets 24 and 26 below
      // are counted the same way and must change with their masks.
      FAccept = line.substr(22);
    } else if (MatchesMask(line, "Sec-WebSocket-Protocol: *")) {
      FProtocols = line.substr(24);
    } else if (MatchesMask(line, "Sec-WebSocket-Extensions: *")) {
      FExtensions = line.substr(26);
    }
  }
}

// ---- options --------------------------------------------------------------------------------

std::string TwskWSOptionsClient::Parameters() {
  // Repairs the stored path as well as returning it: "" becomes "/" and "chat" becomes "/chat", so
  // the request line has a valid target.
  if (FParameters.empty() || FParameters.front() != '/') FParameters.insert(0, "/");
  return FParameters;
}

// Copies the settings but not the session values that ReadSession stored, so assigning new options
// leaves the target's session id as it was.
void TwskWSAuthenticationClient_Options::Assign(const TwskWSAuthenticationClient_Options& aSource) {
  Enabled = aSource.Enabled;
  User = aSource.User;
  Password = aSource.Password;
  URL.Enabled = aSource.URL.Enabled;
  Session.Enabled = aSource.Session.Enabled;
  Basic.Enabled = aSource.Basic.Enabled;
}

// ---- connection -----------------------------------------------------------------------------

TwskWSConnectionClient::TwskWSConnectionClient() = default;

std::string TwskWSConnectionClient::URL() const {
  // Works on a copy because Parameters() may change the options it is called on, and this method
  // is const.
  TwskWSOptionsClient options = FOptions;
  return options.Parameters();
}

// Makes the 16-byte nonce RFC 6455 asks for, as 32 hex digits turned into base64. Bytes of value
// 255 are skipped, so one draw of 32 bytes normally suffices; the outer loop draws again if too
// few remain.
std::string TwskWSConnectionClient::NewKey() {
  static const char* digits = "0123456789ABCDEF";
  std::string hex;
  while (hex.size() < 32) {
    uint8_t bytes[32];
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw TwskWSException("No random bytes for a handshake key");
    for (uint8_t b : bytes) {
      if (b == 255 || hex.size() >= 32) continue;
      hex += digits[b >> 4];
      hex += digits[b & 15];
    }
  }
  return GetBase64FromHex(hex);
}

// Builds and sends the upgrade request. The names are seen from the server's side: HeadersResponse
// holds the lines sent here, and HeadersRequest later holds the server's answer.
void TwskWSConnectionClient::DoInitialize(std::shared_ptr<IwskTransport> aConnection) {
  SetTCPConnection(aConnection);
  std::vector<std::string>& h = HeadersResponse();
  h.clear();
  h.push_back("GET " + FOptions.Parameters() + " HTTP/1.1");
  // An IPv6 address goes in brackets, so that its colons are not taken for the port's.
  h.push_back("Host: " + plat::net::UrlHost(FHost) +
              (FPort != 80 && FPort != 443 ? ":" + std::to_string(FPort) : std::string()));
  h.push_back("Upgrade: websocket");
  h.push_back("Connection: Upgrade");
  // A new key for each connection, kept because DoHandshake computes the expected accept value
  // from it.
  FKey = NewKey();
  h.push_back("Sec-WebSocket-Key: " + FKey);
  h.push_back("Origin: " + (FOptions.Origin.empty() ? FHost : FOptions.Origin));
  if (!Protocol().empty()) h.push_back("Sec-WebSocket-Protocol: " + Protocol());
  // Only the Basic scheme travels as a header. The session and URL schemes have already been put
  // into the request path by SetActive.
  if (FAuthentication.Enabled && FAuthentication.Basic.Enabled)
    h.push_back("Authorization: Basic " + EncodeBase64(FAuthentication.User + ":" + FAuthentication.Password));
  Extensions().WriteHeader(h);
  h.push_back("Sec-WebSocket-Version: 13");
  // The handler may add or change lines, since h is the connection's own header list. It runs
  // before the line break test below, so its lines are tested too.
  if (OnHandshake) OnHandshake(*this, h);
  std::string request;
  for (const std::string& line : h) {
    // A line break inside a value (a session id from the server, say) would add header lines.
    if (line.find_first_of("\r\n") != std::string::npos)
      throw TwskWSException("Line break in a handshake header line");
    request += line + "\r\n";
  }
  request += "\r\n";
  // Set before the write, so the time spent sending counts towards the wait. IdleHandler enforces
  // it until the answer begins, DoHandshake from then on.
  FHandshakeDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(FAnswerTimeout);
  aConnection->Write(request);
}

// Reads the whole answer up to its empty line in one call, checks it, and then enables the
// connection. Any failure raises and leaves the connection not enabled, so WriteData still sends
// nothing.
void TwskWSConnectionClient::DoHandshake() {
  auto t = TCPConnection();
  auto* client = dynamic_cast<TwskClientTransport*>(t.get());
  // The answer has begun; the rest of it must come within the handshake's time too.
  if (client) {
    // Rounds up and allows at least 1 ms: 0.4 ms left gives 1, and a deadline already passed gives
    // 1 instead of a negative timeout.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(FHandshakeDeadline - std::chrono::steady_clock::now());
    client->Connection().SetReadTimeout(std::max(left, std::chrono::milliseconds(1)));
  }
  std::vector<std::string>& lines = HeadersRequest();
  lines.clear();
  while (true) {
    std::string line = t->ReadLn(kMaxHeaderLine);
    if (line.empty()) break;
    if (lines.size() >= kMaxHeaderLines) throw TwskWSException("Error Decoding Header: too many lines");
    lines.push_back(std::move(line));
  }
  // The short handshake limit must not stay in force for the frames that follow.
  if (client) client->Connection().SetReadTimeout(std::chrono::milliseconds(FReadTimeout));
  FHandshake = std::make_unique<TwskWSHandShakeClient>(*t, lines);
  // A match shows that the peer worked from this request's key, and so that it speaks RFC 6455 and
  // is not replaying an old answer.
  if (FHandshake->FAccept != GetWebSocketAccept(FKey)) throw TwskWSException("Handshake Error: Invalid Accept Key");
  // Protocol() still holds the list that was offered, and the server's choice must be one of its
  // entries. The test has to come before SetProtocol, which replaces the list with that choice.
  if (!Protocol().empty()) {
    TwskDelimitedStringList offered;
    offered.SetDelimitedText(Protocol());
    if (offered.IndexOf(FHandshake->FProtocols) < 0) throw TwskWSException("Protocol not supported.");
  }
  SetProtocol(FHandshake->FProtocols);
  Extensions().DecodeExtensions(FHandshake->FExtensions);
  // Enabled is set before the event, so that a connect handler can already send.
  SetEnabled(true);
  if (FOnEnabled) FOnEnabled(*this);
}

// ---- client ---------------------------------------------------------------------------------

TwskWSClient::TwskWSClient() = default;

TwskWSClient::~TwskWSClient() { Shutdown(); }

// Ends everything once; later calls, including the destructor's, return at the flag. FDestroying
// is set before the link is closed so that the events this causes return early, and the watchdog
// and timers are stopped first so that nothing reconnects meanwhile.
void TwskWSClient::Shutdown() {
  {
    std::lock_guard lock(FClientCS);
    if (FShutdown) return;
    FShutdown = true;
  }
  DetachGuard();
  FDestroying = true;
  FWatchDogEnabled = false;
  StopTimers();
  std::shared_ptr<TwskWSCustomClient> tcp;
  {
    std::lock_guard lock(FClientCS);
    tcp = FTCPClient;
  }
  // Called without the lock held, because the reading thread may need it in order to finish.
  if (tcp && tcp->Connected()) tcp->Disconnect();
  TakeConnection();
  FreeTCPClient();
}

// The settings accessors take the lock and return copies, since the reading thread uses the same
// fields. A new host, port or proxy takes effect at the next activation, which copies them into a
// fresh TCP client.
std::string TwskWSClient::Host() const {
  std::lock_guard lock(FClientCS);
  return FHost;
}
void TwskWSClient::SetHost(std::string aValue) {
  std::lock_guard lock(FClientCS);
  FHost = std::move(aValue);
}
int TwskWSClient::Port() const {
  std::lock_guard lock(FClientCS);
  return FPort;
}
void TwskWSClient::SetPort(int aValue) {
  std::lock_guard lock(FClientCS);
  FPort = aValue;
}
bool TwskWSClient::TLS() const {
  std::lock_guard lock(FClientCS);
  return FTLS;
}
void TwskWSClient::SetTLS(bool aValue) {
  std::lock_guard lock(FClientCS);
  FTLS = aValue;
  // In design mode, switching TLS on also moves the port to 443; switching it off leaves the port
  // alone.
  if (FDesigning && aValue) FPort = 443;
}
TwskWSProxy_Options TwskWSClient::Proxy() const {
  std::lock_guard lock(FClientCS);
  return FProxy;
}
void TwskWSClient::SetProxy(const TwskWSProxy_Options& aValue) {
  std::lock_guard lock(FClientCS);
  FProxy.Assign(aValue);
}
TwskWSAuthenticationClient_Options TwskWSClient::Authentication() const {
  std::lock_guard lock(FClientCS);
  return FAuthentication;
}
void TwskWSClient::SetAuthentication(const TwskWSAuthenticationClient_Options& aValue) {
  std::lock_guard lock(FClientCS);
  FAuthentication.Assign(aValue);
}
TwskWSOptionsClient TwskWSClient::Options() const {
  std::lock_guard lock(FClientCS);
  return FOptions;
}
void TwskWSClient::SetOptions(const TwskWSOptionsClient& aValue) {
  std::lock_guard lock(FClientCS);
  FOptions.Assign(aValue);
}
// Not const, because reading the path may add the leading slash to the stored options.
std::string TwskWSClient::OptionsParameters() {
  std::lock_guard lock(FClientCS);
  return FOptions.Parameters();
}
void TwskWSClient::SetOptionsParameters(std::string aValue) {
  std::lock_guard lock(FClientCS);
  FOptions.SetParameters(std::move(aValue));
}

// The caller gets a share of the connection, so it stays alive during use even if another thread
// takes it out of the client meanwhile.
std::shared_ptr<TwskWSConnectionClient> TwskWSClient::Connection() const {
  std::lock_guard lock(FClientCS);
  return FWSConnection;
}

// Leaves the member null, so of several threads ending the same connection just one receives it.
// That is what keeps the disconnect from being reported twice.
std::shared_ptr<TwskWSConnectionClient> TwskWSClient::TakeConnection() {
  std::lock_guard lock(FClientCS);
  return std::move(FWSConnection);
}

namespace {
// The TCP client of the moment, made when first asked for.
std::shared_ptr<TwskWSCustomClient> CurrentTCPClient(std::recursive_mutex& m, std::shared_ptr<TwskWSCustomClient>& c) {
  std::lock_guard lock(m);
  if (!c) c = std::make_shared<TwskWSCustomClient>();
  return c;
}
}  // namespace

int TwskWSClient::GetConnectTimeout() const {
  std::lock_guard lock(FClientCS);
  return FTCPClient ? FTCPClient->ConnectTimeout : TwskWSCustomClient().ConnectTimeout;
}
int TwskWSClient::GetReadTimeout() const {
  std::lock_guard lock(FClientCS);
  return FTCPClient ? FTCPClient->ReadTimeout : 0;
}
void TwskWSClient::SetConnectTimeout(int aValue) { CurrentTCPClient(FClientCS, FTCPClient)->ConnectTimeout = aValue; }
void TwskWSClient::SetReadTimeout(int aValue) { CurrentTCPClient(FClientCS, FTCPClient)->ReadTimeout = aValue; }

// While designing or loading this is the stored wish. Otherwise it is the state of the TCP link,
// which can be true before the handshake has finished.
bool TwskWSClient::GetActive() const {
  if (FDesigning || FLoading) return FActive;
  std::lock_guard lock(FClientCS);
  return FTCPClient && FTCPClient->Connected();
}

std::string TwskWSClient::GetProtocol() const { return GetProtocols(); }

TwskWSSpecifications TwskWSClient::GetSpecifications() {
  // Changes a copy: the client speaks RFC 6455, so the older draft is reported as off whatever the
  // settings say.
  TwskWSSpecifications s = Specifications();
  s.Drafts.Hixie76 = false;
  return s;
}

void TwskWSClient::Loaded() {
  // Cleared first, because until then GetActive and SetActive deal only with the stored wish. An
  // activation requested during loading is carried out here.
  FLoading = false;
  if (Active() != FActive) SetActive(FActive);
}

void TwskWSClient::FreeTCPClient() {
  std::shared_ptr<TwskWSCustomClient> old;
  {
    std::lock_guard lock(FClientCS);
    old = std::move(FTCPClient);
  }
  // Freed outside the lock: it waits for its reading thread, which takes the lock.
  old.reset();
}

// Opens or closes the link. Failures while opening are reported through DoException and not
// raised, so a caller must look at the active state to learn the result.
void TwskWSClient::SetActive(bool aValue) {
  if (FDesigning || FLoading) {
    FActive = aValue;
    return;
  }
  if (!aValue) {
    // Switched off before disconnecting; otherwise DoEventDisconnect would start the watchdog and
    // undo a wanted close.
    FWatchDogEnabled = false;
    std::shared_ptr<TwskWSCustomClient> tcp;
    {
      std::lock_guard lock(FClientCS);
      tcp = FTCPClient;
    }
    if (tcp && tcp->Connected()) tcp->Disconnect();
    return;
  }
  try {
    if (GetActive()) return;
    FreeTCPClient();
    auto tcp = std::make_shared<TwskWSCustomClient>();
    tcp->OnConnected = [this] { OnClientConnected(); };
    tcp->OnDisconnected = [this] { OnClientDisconnected(); };
    tcp->FOnRead = [this] { ReadHandler(); };
    tcp->FOnReadException = [this](const std::exception& e, TwskReadEnd end) { ReadExceptionHandler(e, end); };
    tcp->FOnIdle = [this] { IdleHandler(); };
    TwskWSAuthenticationClient_Options auth;
    {
      std::lock_guard lock(FClientCS);
      tcp->Host = FHost;
      tcp->Port = static_cast<uint16_t>(FPort);
      tcp->UseTLS = FTLS;
      if (FProxy.Enabled) {
        tcp->UseProxy = true;
        tcp->Proxy = {FProxy.Host, static_cast<uint16_t>(FProxy.Port), FProxy.Username, FProxy.Password};
      }
      auth = FAuthentication;
    }
    if (Throttle().Enabled) tcp->ThrottleBitsPerSec = Throttle().BitsPerSec;
    if (LogFile().Enabled && !LogFile().FileName.empty()) {
      // The log object is kept across reconnects and replaced only when the file name changes.
      if (!FInterceptLogFile || FInterceptLogFile->FileName() != LogFile().FileName)
        FInterceptLogFile = std::make_shared<TwskTrafficLog>(LogFile().FileName);
      tcp->LogFile = FInterceptLogFile;
    }
    FWatchDogEnabled = WatchDog().Enabled;
    // Session takes precedence over URL. Both replace the path in the stored options: a session id
    // "s1" gives "/wsk/auth/session/s1", and if no id came the path stays as it was. This must
    // precede Connect, since OnClientConnected copies those options.
    if (auth.Enabled) {
      if (auth.Session.Enabled) {
        if (GetSession()) {
          std::lock_guard lock(FClientCS);
          FOptions.SetParameters("/wsk/auth/session/" + FAuthentication.Session.FID);
        }
      } else if (auth.URL.Enabled) {
        SetOptionsParameters("/wsk/auth/url/" + auth.User + "/" + auth.Password);
      }
    }
    {
      std::lock_guard lock(FClientCS);
      // Published before Connect, because OnClientConnected fetches the TCP client from this
      // member.
      FTCPClient = tcp;
    }
    tcp->Connect();
  } catch (const std::exception& e) {
    DoException(Connection(), e.what());
  }
}

// Gives the new TCP link its own connection object, with copies of the settings, so later changes
// to the client do not touch a handshake in progress. Declaring c outside the try block lets the
// error report name the connection that failed.
void TwskWSClient::OnClientConnected() {
  if (FDestroying) return;
  std::shared_ptr<TwskWSConnectionClient> c;
  try {
    std::shared_ptr<TwskWSCustomClient> tcp;
    {
      std::lock_guard lock(FClientCS);
      tcp = FTCPClient;
    }
    c = std::make_shared<TwskWSConnectionClient>();
    c->SetSpecification(spRFC6455);
    c->SetTransport(trpRFC6455);
    c->SetExtensions(Extensions());
    c->Extensions().SetMode(appClient);
    // RFC 6455 requires a client to mask every frame it sends.
    c->SetMasked(true);
    c->SetProtocol(GetProtocol());
    {
      std::lock_guard lock(FClientCS);
      c->FHost = tcp->Host;
      c->FPort = tcp->Port;
      c->FOptions.Assign(FOptions);
      c->FAuthentication.Assign(FAuthentication);
      c->SetValidateUTF8(FOptions.ValidateUTF8);
      c->FReadTimeout = tcp->ReadTimeout;
      c->FAnswerTimeout = FAnswerTimeout;
      FWSConnection = c;
    }
    // Must be set before DoInitialize, which raises this event while building the request.
    c->OnHandshake = [this](TwskWSConnection& conn, std::vector<std::string>& headers) {
      OnClientHandshake(conn, headers);
    };
    c->DoInitialize(tcp->Transport());
    c->OnMessage = [this](TwskWSConnection& conn, const std::string& text) { OnClientMessage(conn, text); };
    c->OnBinary = [this](TwskWSConnection& conn, TMemoryStream& data) { OnClientBinary(conn, data); };
    c->FOnEnabled = [this](TwskWSConnection& conn) { OnClientEnabled(conn); };
    DoStartHeartBeat();
  } catch (const std::exception& e) {
    DoError(c, e.what());
  }
}

// Serves both phases, since ReadData performs the handshake until the connection is enabled. False
// is passed because servers send their frames unmasked.
void TwskWSClient::ReadHandler() {
  auto c = Connection();
  if (!c) return;
  try {
    c->ReadData(false);
  } catch (const std::exception& e) {
    DoError(c, e.what());
  }
}

// Catches a server that accepts the TCP link but sends nothing; without any bytes DoHandshake
// would not run and its own time limit would not apply.
void TwskWSClient::IdleHandler() {
  auto c = Connection();
  if (c && !c->Enabled() && std::chrono::steady_clock::now() >= c->HandshakeDeadline())
    DoError(c, "Handshake Error: No answer from the server in time");
}

// Ends the connection after reading has stopped. The error is reported first, while Connection()
// still returns the connection it concerns.
void TwskWSClient::ReadExceptionHandler(const std::exception& E, TwskReadEnd aEnd) {
  if (FDestroying) return;
  // A close of ours was reported where it was made; the peer's close and failures are news.
  if (aEnd != TwskReadEnd::reClosedHere) {
    const std::string text = aEnd == TwskReadEnd::reClosedByPeer ? "Connection Closed Gracefully." : E.what();
    DoException(Connection(), text);
  }
  // Null when OnClientDisconnected or Shutdown was quicker; the disconnect is then not reported
  // from here.
  auto c = TakeConnection();
  if (!c) return;
  if (auto t = c->TCPConnection()) {
    // The connection is being given up anyway, so a failing close must not prevent the disconnect
    // report below.
    try {
      t->Close();
    } catch (...) {
    }
  }
  DoNotifyDisconnect(std::move(c));
}

void TwskWSClient::OnClientDisconnected() {
  if (FDestroying) return;
  if (auto c = TakeConnection()) DoNotifyDisconnect(std::move(c));
}

// Stores the text on the connection before notifying, so handlers read it from there. An exception
// from a handler becomes an error report and does not break into the frame reading.
void TwskWSClient::OnClientMessage(TwskWSConnection& aConnection, const std::string& aText) {
  if (FDestroying) return;
  try {
    aConnection.SetMsgReceived(aText);
    DoNotifyMessage(aConnection.shared_from_this());
  } catch (const std::exception& e) {
    DoError(Connection(), e.what());
  }
}

void TwskWSClient::OnClientBinary(TwskWSConnection& aConnection, TMemoryStream& aData) {
  if (FDestroying) return;
  try {
    aConnection.MsgBinaryReceived().Assign(aData.Bytes());
    DoNotifyBinary(aConnection.shared_from_this());
  } catch (const std::exception& e) {
    DoError(Connection(), e.what());
  }
}

void TwskWSClient::OnClientEnabled(TwskWSConnection& aConnection) {
  if (FDestroying) return;
  try {
    DoNotifyConnect(aConnection.shared_from_this());
  } catch (const std::exception& e) {
    DoError(Connection(), e.what());
  }
}

// Has no catch of its own: an exception from a handler passes through DoInitialize to
// OnClientConnected, and the request is not sent.
void TwskWSClient::OnClientHandshake(TwskWSConnection& aConnection, std::vector<std::string>&) {
  if (FDestroying) return;
  DoNotifyHandshake(aConnection.shared_from_this());
}

// Starts the watchdog after the disconnect has been handled. A close through SetActive(false) has
// cleared the flag by then, so only unplanned disconnects lead to reconnecting.
void TwskWSClient::DoEventDisconnect(TwskWSConnection* aConnection, int aCode) {
  TwskWSComponent::DoEventDisconnect(aConnection, aCode);
  if (FWatchDogEnabled && !FDestroying) DoStartWatchDog();
}

// False means no connection, a handshake not yet finished, or a failed write; only the last is
// also reported, through DoError.
bool TwskWSClient::WriteData(std::string_view aText) {
  auto c = Connection();
  if (!c) return false;
  try {
    return c->WriteData(aText);
  } catch (const std::exception& e) {
    DoError(c, e.what());
    return false;
  }
}

bool TwskWSClient::WriteData(const TMemoryStream& aStream) {
  auto c = Connection();
  if (!c) return false;
  try {
    return c->WriteData(aStream);
  } catch (const std::exception& e) {
    DoError(c, e.what());
    return false;
  }
}

void TwskWSClient::Ping() {
  auto c = Connection();
  if (!c) return;
  try {
    DoPing();
  } catch (const std::exception& e) {
    DoError(c, e.what());
  }
}

void TwskWSClient::DoPing() {
  // The payload is the current time as 17 digits, down to the millisecond, well within the 125
  // bytes a control frame may carry. It lets the connection tell the awaited pong from an older
  // one.
  if (auto c = Connection()) c->Ping(plat::FormatDateTime("yyyymmddhhnnsszzz", plat::Now()));
}

void TwskWSClient::OnHeartBeatTimer(TwskTimer&) {
  if (!Active()) return;
  Ping();
  DoStartHeartBeatTimeout();
  std::lock_guard lock(FClientCS);
  FHearBeatLast = plat::TTick::Now();
}

// Late: no pong has come since the heartbeat that started this wait.
void TwskWSClient::OnHeartBeatTimeoutTimer(TwskTimer&) {
  DoStopHeartBeatTimeout();
  auto c = Connection();
  if (!c) return;
  plat::TTick last;
  {
    std::lock_guard lock(FClientCS);
    last = FHearBeatLast;
  }
  // With the heartbeat at tick 1000, a last pong at 900 is reported and one at 1040 is not. The
  // link is not closed here.
  if (c->LastPongTick() < last) DoException(c, "HeartBeat Timeout exceeded.");
}

void TwskWSClient::OnWatchDogTimer(TwskTimer&) {
  // A tick that arrives after the link is back does nothing. A failed attempt is reported inside
  // SetActive and does not raise into the timer.
  if (!Active()) SetActive(true);
}

// Asks the server for a session id over plain HTTP(S), through the same proxy as the WebSocket
// link. It blocks the activating thread for the request, with FAnswerTimeout as its limit, and
// holds no lock meanwhile.
bool TwskWSClient::GetSession() {
  plat::net::HttpClientOptions options;
  options.timeout = std::chrono::milliseconds(FAnswerTimeout.load());
  {
    std::lock_guard lock(FClientCS);
    if (FProxy.Enabled) {
      options.useProxy = true;
      options.proxy = {FProxy.Host, static_cast<uint16_t>(FProxy.Port), FProxy.Username, FProxy.Password};
    }
  }
  const auto answer = plat::net::HttpGet(GetSessionURL(), options);
  return ReadSession(answer.body);
}

std::string TwskWSClient::GetSessionURL() {
  std::lock_guard lock(FClientCS);
  return std::string(FTLS ? "https://" : "http://") + FHost + ":" + std::to_string(FPort) + "/wsk/req/auth/session/" +
         FAuthentication.User + "/" + FAuthentication.Password;
}

// Expects the id, the extensions and the protocols on the first three lines. "s1\n\n\n" is enough,
// with the last two empty; "s1\n" is one line, so it returns false and the earlier session values
// stay. An empty id is stored but also returns false.
bool TwskWSClient::ReadSession(const std::string& aBody) {
  const auto lines = SplitLines(aBody);
  if (lines.size() < 3) return false;
  std::lock_guard lock(FClientCS);
  FAuthentication.Session.FID = lines[0];
  FAuthentication.Session.FExtensions = lines[1];
  FAuthentication.Session.FProtocols = lines[2];
  return !FAuthentication.Session.FID.empty();
}

}  // namespace wsk
