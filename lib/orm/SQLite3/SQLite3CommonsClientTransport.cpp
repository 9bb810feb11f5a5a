// The transports of the URI client: local socket, message window, in-process call.

#include "lib/orm/SQLite3/SQLite3CommonsClientTransport.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lib/orm/SQLite3/SQLite3CommonsPipe.h"
#include "platform/typeinfo/Describe.h"

namespace kor {

// Carries the URI client's requests to a server in three ways: over a Unix socket, through a
// window message, or by a direct call in the same process. Each TransportRequest returns the
// status in Lo and the server state in Hi, and when it finds no server it answers 503 with Resp
// and Head emptied. The socket puts a length before each string, while the message form separates
// its strings with a 0x01 byte; both write their numbers with the low byte first. Each destructor
// calls Shutdown before it gives up its own transport, because ending the session is itself a
// request.
BOOST_DESCRIBE_STRUCT(TSQLRestClientURINamedPipe, (TSQLRestClientURI), ())
QM_TYPEINFO_CLASS(TSQLRestClientURINamedPipe, "SQLite3Commons")
BOOST_DESCRIBE_STRUCT(TSQLRestClientURIMessage, (TSQLRestClientURI), ())
QM_TYPEINFO_CLASS(TSQLRestClientURIMessage, "SQLite3Commons")
BOOST_DESCRIBE_STRUCT(TSQLRestClientURIInProcess, (TSQLRestClientURI), ())
QM_TYPEINFO_CLASS(TSQLRestClientURIInProcess, "SQLite3Commons")

namespace {

// Shifting makes the byte order independent of the machine: 0x01020304 is appended as 04 03 02 01.
void PutLE32(RawUTF8& S, uint32_t V) {
  for (int i = 0; i < 4; ++i) S += static_cast<char>(V >> (8 * i));
}

uint32_t GetLE32(const char* P) {
  // The bytes must be read as unsigned: a signed 0xFF would widen to 0xFFFFFFFF and spoil the
  // higher bytes.
  const auto* b = reinterpret_cast<const uint8_t*>(P);
  return uint32_t(b[0]) | (uint32_t(b[1]) << 8) | (uint32_t(b[2]) << 16) | (uint32_t(b[3]) << 24);
}

// Reads exactly Len bytes within TimeOut ms of silence; False when the peer closed or stalled.
bool ReadAll(int fd, char* Buf, size_t Len, int TimeOut) {
  while (Len > 0) {
    pollfd p{fd, POLLIN, 0};
    // The wait starts afresh for each piece received, so a long answer may take more than TimeOut
    // in total as long as bytes keep coming.
    const int r = ::poll(&p, 1, TimeOut);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    const ssize_t n = ::recv(fd, Buf, Len, 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero means that the peer closed the connection in an orderly way; with bytes still due, that
    // is a failure as well.
    if (n <= 0) return false;
    Buf += n;
    Len -= static_cast<size_t>(n);
  }
  return true;
}

// An answer string: 32-bit length and bytes; longer than the server's own bound is a broken peer.
bool ReadString(int fd, RawUTF8& Out, int TimeOut) {
  char head[4];
  if (!ReadAll(fd, head, 4, TimeOut)) return false;
  const uint32_t len = GetLE32(head);
  // Tested before the buffer is allocated, so a garbled length cannot ask for gigabytes.
  if (len > MaxPipeStringLength) return false;
  Out.assign(len, '\0');
  return len == 0 || ReadAll(fd, Out.data(), len, TimeOut);
}

}  // namespace

// ---- local socket -----------------------------------------------------------------------------------

TSQLRestClientURINamedPipe::TSQLRestClientURINamedPipe(TSQLModel* aModel, const RawUTF8& ServerApplicationName)
    : TSQLRestClientURI(aModel),
      fPipeName(TSQLRestServerNamedPipe::PipeNameOf(ServerApplicationName)),
      fSocketPath(TSQLRestServerNamedPipe::SocketPathOf(fPipeName)) {}

TSQLRestClientURINamedPipe::~TSQLRestClientURINamedPipe() {
  // The session ends while the connection still exists.
  Shutdown();
  // Has to follow Shutdown, whose requests may open the socket again through Connect.
  Close();
}

bool TSQLRestClientURINamedPipe::Connect() {
  if (fSocket >= 0) return true;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must leave room for the closing zero that the cleared structure supplies. On Linux
  // sun_path has 108 bytes, so 107 characters are the most that fit.
  if (fSocketPath.empty() || fSocketPath.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, fSocketPath.data(), fSocketPath.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return false;
  }
  // Stored after connect has succeeded, so a non-negative fSocket stands for a connection that was
  // made.
  fSocket = fd;
  return true;
}

void TSQLRestClientURINamedPipe::Close() {
  if (fSocket >= 0) ::close(fSocket);
  fSocket = -1;
}

// Writes the whole request, then reads the answer in its fixed order: status, state, header lines,
// body. After False the outputs may be half filled, and the caller must close the socket.
bool TSQLRestClientURINamedPipe::Exchange(const RawUTF8& url, const RawUTF8& method, const RawUTF8& SendData,
                                          Int64Rec& Result, RawUTF8& Resp, RawUTF8& Head) {
  RawUTF8 request;
  // The 16 bytes are the leading magic number and three lengths of 4 bytes each. With a 9-byte
  // URL, "GET" and no data, the request takes 28 bytes.
  request.reserve(16 + url.size() + method.size() + SendData.size());
  PutLE32(request, COPYDATA_MAGIC);
  for (const RawUTF8* s : {&url, &method, &SendData}) {
    PutLE32(request, static_cast<uint32_t>(s->size()));
    request += *s;
  }
  if (!WriteAll(fSocket, request.data(), request.size())) return false;
  char result[8];
  if (!ReadAll(fSocket, result, 8, fTimeOut)) return false;
  Result.Lo = GetLE32(result);
  Result.Hi = GetLE32(result + 4);
  return ReadString(fSocket, Head, fTimeOut) && ReadString(fSocket, Resp, fTimeOut);
}

Int64Rec TSQLRestClientURINamedPipe::TransportRequest(const RawUTF8& url, const RawUTF8& method, RawUTF8* Resp,
                                                      RawUTF8* Head, const RawUTF8& SendData) {
  Int64Rec r;
  r.Lo = 503;
  RawUTF8 resp, head;
  // A connection the server closed (idle, or restarted) is opened again once.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Taken before Connect, which would hide the difference: a failure on a connection that was
    // already open earns a second attempt, one on a fresh connection does not.
    const bool reused = fSocket >= 0;
    if (!Connect()) break;
    Int64Rec got;
    if (Exchange(url, method, SendData, got, resp, head)) {
      r = got;
      if (Resp) *Resp = std::move(resp);
      if (Head) *Head = std::move(head);
      return r;
    }
    // A failed exchange may leave part of an answer in the stream, which the next request would
    // take for its own. Closing discards it.
    Close();
    if (!reused) break;
  }
  if (Resp) Resp->clear();
  if (Head) Head->clear();
  return r;
}

// ---- message window ------------------------------------------------------------------------------------

TSQLRestClientURIMessage::TSQLRestClientURIMessage(TSQLModel* aModel, const RawUTF8& ServerWindowName,
                                                   const RawUTF8& ClientWindowName)
    : TSQLRestClientURI(aModel), fServerWindowName(ServerWindowName), fClientWindowName(ClientWindowName) {
  fClientWindow = CreateInternalWindow(fClientWindowName, this);
}

TSQLRestClientURIMessage::~TSQLRestClientURIMessage() {
  // Shutdown needs the client window, since TransportRequest answers 503 without one; the window
  // is released afterwards.
  Shutdown();
  if (fClientWindow) ReleaseInternalWindow(fClientWindowName, fClientWindow);
}

// Receives the server's answer while TransportRequest is still inside its InternalWindowProc call,
// and leaves it in fAnswer. Messages of another kind, or without the magic number, are ignored.
void TSQLRestClientURIMessage::Dispatch(TKorMessage& Message) {
  if (Message.Msg != WM_COPYDATA) return;
  const auto* data = reinterpret_cast<const TCopyDataStruct*>(static_cast<intptr_t>(Message.LParam));
  // Twelve bytes hold the magic number, status and state; TransportRequest reads them at fixed
  // offsets and relies on this test.
  if (!data || !data->lpData || data->cbData < 12) return;
  const char* block = static_cast<const char*>(data->lpData);
  if (GetLE32(block) != COPYDATA_MAGIC) return;
  // Copied, because the data of a WM_COPYDATA message may be used only while the message is being
  // handled.
  fAnswer.assign(block, data->cbData);
  fAnswered = true;
  Message.Result = 1;
}

Int64Rec TSQLRestClientURIMessage::TransportRequest(const RawUTF8& url, const RawUTF8& method, RawUTF8* Resp,
                                                    RawUTF8* Head, const RawUTF8& SendData) {
  Int64Rec r;
  r.Lo = 503;
  if (Resp) Resp->clear();
  // Head carries lines both ways, so the outgoing ones are saved before it is emptied for the
  // answer.
  const RawUTF8 sentHead = Head ? *Head : RawUTF8();
  if (Head) Head->clear();
  const HWND server = FindInternalWindow(fServerWindowName);
  if (!server || !fClientWindow) return r;
  RawUTF8 block;
  PutLE32(block, COPYDATA_MAGIC);
  block += url;
  block += '\x01';
  block += method;
  block += '\x01';
  block += sentHead;
  block += '\x01';
  block += SendData;
  TCopyDataStruct cds;
  cds.dwData = fClientWindow;
  cds.cbData = static_cast<uint32_t>(block.size());
  cds.lpData = block.data();
  // Must be reset before the message goes out, because Dispatch sets both fields during that call.
  fAnswered = false;
  fAnswer.clear();
  const int64_t accepted = InternalWindowProc(server, WM_COPYDATA, fClientWindow,
                                              static_cast<int64_t>(reinterpret_cast<intptr_t>(&cds)));
  if (accepted != 200 || !fAnswered) {
    // A result of 0 counts as an unreachable server; another value is passed on as the status.
    r.Lo = accepted == 0 ? 503 : static_cast<uint32_t>(accepted);
    return r;
  }
  r.Lo = GetLE32(fAnswer.data() + 4);
  r.Hi = GetLE32(fAnswer.data() + 8);
  // The search starts behind the numbers, as they may contain the separator byte themselves: state
  // 1 is stored as 01 00 00 00. The first separator ends the header lines, so later ones belong to
  // the body. With none at all, the rest is header and Resp stays empty.
  const size_t sep = fAnswer.find('\x01', 12);
  if (Head) *Head = fAnswer.substr(12, sep == RawUTF8::npos ? RawUTF8::npos : sep - 12);
  if (Resp && sep != RawUTF8::npos) *Resp = fAnswer.substr(sep + 1);
  fAnswer.clear();
  return r;
}

// ---- in process ---------------------------------------------------------------------------------------------

TSQLRestClientURIInProcess::TSQLRestClientURIInProcess(TSQLModel* aModel, TSQLRestServer* aServer)
    : TSQLRestClientURI(aModel), fServer(aServer) {}

TSQLRestClientURIInProcess::~TSQLRestClientURIInProcess() { Shutdown(); }

Int64Rec TSQLRestClientURIInProcess::TransportRequest(const RawUTF8& url, const RawUTF8& method, RawUTF8* Resp,
                                                      RawUTF8* Head, const RawUTF8& SendData) {
  // Without a server of its own, the client looks up the exported one at each request, so one
  // exported later is still found.
  TSQLRestServer* server = fServer ? fServer : TSQLRestServer::ExportedServer();
  if (!server) {
    Int64Rec r;
    r.Lo = 503;
    if (Resp) Resp->clear();
    if (Head) Head->clear();
    return r;
  }
  // The server writes into locals, which lets the caller pass null for Resp or Head.
  RawUTF8 resp, head;
  const Int64Rec r = server->URI(url, method, SendData, resp, head, &fRights);
  if (Resp) *Resp = std::move(resp);
  if (Head) *Head = std::move(head);
  return r;
}

}  // namespace kor
