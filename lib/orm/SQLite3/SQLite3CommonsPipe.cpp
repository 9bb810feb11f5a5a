// The local transports of a server: the named pipe (a Unix stream socket with the pipe's framing)
// and the hidden message window (an internal window answering copy-data blocks).

#include "lib/orm/SQLite3/SQLite3CommonsPipe.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "lib/orm/KorParse.h"
#include "lib/orm/SQLite3/SQLite3CommonsServer.h"
#include "platform/Clock.h"
#include "platform/Files.h"

namespace kor {

namespace {

std::mutex gSocketFolderLock;
std::string gSocketFolder;
std::atomic<uint32_t> gIdleTimeout{1800000};

void PutLE32(uint8_t* P, uint32_t V) {
  P[0] = static_cast<uint8_t>(V);
  P[1] = static_cast<uint8_t>(V >> 8);
  P[2] = static_cast<uint8_t>(V >> 16);
  P[3] = static_cast<uint8_t>(V >> 24);
}

uint32_t GetLE32(const uint8_t* P) {
  return uint32_t(P[0]) | (uint32_t(P[1]) << 8) | (uint32_t(P[2]) << 16) | (uint32_t(P[3]) << 24);
}

// Waits up to Ms for bytes (or the peer's end); True when the socket is readable.
bool WaitReadable(int fd, int Ms) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    const int r = ::poll(&p, 1, Ms);
    if (r < 0 && errno == EINTR) continue;
    return r > 0;
  }
}

// Reads exactly Len bytes: a peer that closes, or a wait that stalls twice for 100 ms in a row,
// raises ECommunicationException "ReadString".
void ReadExactly(int fd, void* Buf, size_t Len) {
  uint8_t* p = static_cast<uint8_t*>(Buf);
  int stalls = 0;
  while (Len > 0) {
    if (!WaitReadable(fd, 100)) {
      if (++stalls >= 2) throw ECommunicationException("ReadString");
      continue;
    }
    const ssize_t n = ::recv(fd, p, Len, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw ECommunicationException("ReadString");
    stalls = 0;
    p += n;
    Len -= static_cast<size_t>(n);
  }
}

// Bytes of a socket path: sun_path holds 107 bytes and a terminator.
bool MakeAddress(const std::string& Path, sockaddr_un& Addr) {
  std::memset(&Addr, 0, sizeof Addr);
  Addr.sun_family = AF_UNIX;
  if (Path.empty() || Path.size() >= sizeof Addr.sun_path) return false;
  std::memcpy(Addr.sun_path, Path.data(), Path.size());
  return true;
}

void LogServer(TKorLogInfo Level, const RawUTF8& Text, const plat::TObject* Instance) {
  TKorLogFamily* f = TKorLog::FamilyOf<TSQLLog>();
  if (!f || !f->Level().Contains(Level)) return;
  if (TKorLog* log = f->KorLog()) log->Log(Level, Text, Instance);
}

}  // namespace

// ---- pipe strings ----------------------------------------------------------------------------------

bool WriteAll(int aHandle, const void* Data, size_t Len) {
  const uint8_t* p = static_cast<const uint8_t*>(Data);
  while (Len > 0) {
    const ssize_t n = ::send(aHandle, p, Len, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    Len -= static_cast<size_t>(n);
  }
  return true;
}

RawUTF8 ReadPipeString(int aHandle, uint32_t MaxLength) {
  uint8_t head[4];
  size_t got = 0;
  // Fewer than 4 bytes: an empty string (the peer is gone or silent).
  while (got < 4) {
    if (!WaitReadable(aHandle, 100)) return RawUTF8();
    const ssize_t n = ::recv(aHandle, head + got, 4 - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return RawUTF8();
    got += static_cast<size_t>(n);
  }
  const uint32_t len = GetLE32(head);
  if (len == 0) return RawUTF8();
  if (len > MaxLength) throw ECommunicationException("ReadString: too long");
  RawUTF8 s(len, '\0');
  ReadExactly(aHandle, s.data(), len);
  return s;
}

bool WritePipeString(int aHandle, const RawUTF8& Text) {
  RawUTF8 buf(4 + Text.size(), '\0');
  PutLE32(reinterpret_cast<uint8_t*>(buf.data()), static_cast<uint32_t>(Text.size()));
  std::memcpy(buf.data() + 4, Text.data(), Text.size());
  return WriteAll(aHandle, buf.data(), buf.size());
}

// ---- response threads -------------------------------------------------------------------------------

TSQLRestServerNamedPipeResponse::TSQLRestServerNamedPipeResponse(TSQLRestServer* aServer,
                                                                 TSQLRestServerNamedPipe* aMasterThread, int aPipe)
    : fServer(aServer), fMasterThread(aMasterThread), fPipe(aPipe) {
  fThread = std::thread([this] { Execute(); });
}

TSQLRestServerNamedPipeResponse::~TSQLRestServerNamedPipeResponse() {
  Terminate();
  if (fThread.joinable()) fThread.join();
  if (fPipe >= 0) ::close(fPipe);
}

void TSQLRestServerNamedPipeResponse::Terminate() {
  fTerminated.store(true);
  // Wakes the thread's wait; the descriptor stays open until the thread is joined.
  if (fPipe >= 0) ::shutdown(fPipe, SHUT_RDWR);
}

void TSQLRestServerNamedPipeResponse::Execute() {
  if (fPipe >= 0 && fServer) {
    fServer->BeginCurrentThread(this);
    uint64_t deadline = plat::GetTickCount64() + TSQLRestServerNamedPipe::IdleTimeout();
    try {
      while (!fTerminated.load()) {
        const uint64_t now = plat::GetTickCount64();
        if (now >= deadline) break;  // idle too long
        const uint64_t left = deadline - now;
        // Waits for the next request without spinning; Terminate wakes it with a shutdown.
        if (!WaitReadable(fPipe, static_cast<int>(left > 1000 ? 1000 : left))) continue;
        uint8_t magic[4];
        ReadExactly(fPipe, magic, 4);
        if (fTerminated.load() || GetLE32(magic) != COPYDATA_MAGIC) break;
        const RawUTF8 url = ReadPipeString(fPipe);
        const RawUTF8 method = ReadPipeString(fPipe);
        const RawUTF8 body = ReadPipeString(fPipe);
        RawUTF8 resp, head;
        const Int64Rec r = fServer->URI(url, method, body, resp, head, &FULL_ACCESS_RIGHTS_SERVICE);
        uint8_t result[8];
        PutLE32(result, r.Lo);
        PutLE32(result + 4, r.Hi);
        if (!WriteAll(fPipe, result, 8) || !WritePipeString(fPipe, head) || !WritePipeString(fPipe, resp)) break;
        deadline = plat::GetTickCount64() + TSQLRestServerNamedPipe::IdleTimeout();
      }
    } catch (const ECommunicationException& E) {
      // A broken, stalled or oversized request ends this client only; an oversized one is counted.
      if (std::strcmp(E.what(), "ReadString") != 0) fServer->Stats().AddInvalid();
      LogServer(sllServer, FormatUTF8("Named pipe client dropped: %", {E.what()}), fServer);
    } catch (const std::exception& E) {
      LogServer(sllError, FormatUTF8("Named pipe client failed: %", {E.what()}), fServer);
    }
    fServer->EndCurrentThread(this);
    fServer->Stats().ClientDisconnect();
  }
  // The peer sees the end now; the descriptor is closed once the thread is joined.
  if (fPipe >= 0) ::shutdown(fPipe, SHUT_RDWR);
  if (fMasterThread) fMasterThread->fChildCount.fetch_sub(1);
  fFinished.store(true);
}

// ---- listener ------------------------------------------------------------------------------------------

TSQLRestServerNamedPipe::TSQLRestServerNamedPipe(TSQLRestServer* aServer, const RawUTF8& aPipeName,
                                                 const std::string& aSocketPath, int aListenSocket)
    : fServer(aServer), fPipeName(aPipeName), fSocketPath(aSocketPath), fListen(aListenSocket) {
  fThread = std::thread([this] { Execute(); });
}

TSQLRestServerNamedPipe::~TSQLRestServerNamedPipe() {
  Terminate();
  if (fThread.joinable()) fThread.join();
  ReapChildren(true);
  ::close(fListen);
  ::unlink(fSocketPath.c_str());
}

void TSQLRestServerNamedPipe::Terminate() { fTerminated.store(true); }

void TSQLRestServerNamedPipe::ReapChildren(bool All) {
  std::vector<std::unique_ptr<TSQLRestServerNamedPipeResponse>> done;
  {
    std::lock_guard<std::mutex> lock(fChildLock);
    for (auto& c : fChild)
      if (c && (All || c->Finished())) done.push_back(std::move(c));
    std::erase(fChild, nullptr);
  }
  done.clear();  // each destructor stops and joins its thread
}

void TSQLRestServerNamedPipe::Execute() {
  while (!fTerminated.load()) {
    ReapChildren(false);
    if (!WaitReadable(fListen, FirstBytesTimeoutMs)) continue;
    const int c = ::accept4(fListen, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    // The first 4 bytes must come within the poll period, else the client is dropped.
    bool ready = false;
    if (WaitReadable(c, FirstBytesTimeoutMs)) {
      const uint64_t until = plat::GetTickCount64() + FirstBytesTimeoutMs;
      for (;;) {
        uint8_t peek[4];
        const ssize_t n = ::recv(c, peek, 4, MSG_PEEK | MSG_DONTWAIT);
        if (n >= 4) {
          ready = true;
          break;
        }
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
        const uint64_t now = plat::GetTickCount64();
        if (now >= until) break;
        ::usleep(2000);
      }
    }
    if (!ready) {
      ::close(c);
      continue;
    }
    fServer->Stats().ClientConnect();
    fChildCount.fetch_add(1);
    auto child = std::make_unique<TSQLRestServerNamedPipeResponse>(fServer, this, c);
    std::lock_guard<std::mutex> lock(fChildLock);
    fChild.push_back(std::move(child));
  }
}

RawUTF8 TSQLRestServerNamedPipe::PipeNameOf(const RawUTF8& ServerApplicationName) {
  if (ServerApplicationName.starts_with("\\\\")) return ServerApplicationName;
  return "\\\\.\\pipe\\Sqlite3_" + ServerApplicationName;
}

std::string TSQLRestServerNamedPipe::SocketPathOf(const RawUTF8& aPipeName) {
  const size_t slash = aPipeName.rfind('\\');
  const std::string name = slash == RawUTF8::npos ? aPipeName : aPipeName.substr(slash + 1);
  if (name.empty()) return std::string();
  return SocketFolder() + "/" + name;
}

void TSQLRestServerNamedPipe::SetSocketFolder(const std::string& aFolder) {
  std::lock_guard<std::mutex> lock(gSocketFolderLock);
  gSocketFolder = aFolder;
  while (gSocketFolder.size() > 1 && gSocketFolder.back() == '/') gSocketFolder.pop_back();
}

std::string TSQLRestServerNamedPipe::SocketFolder() {
  {
    std::lock_guard<std::mutex> lock(gSocketFolderLock);
    if (!gSocketFolder.empty()) return gSocketFolder;
  }
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run) return run;
  return plat::ProgramFolder().string();
}

void TSQLRestServerNamedPipe::SetIdleTimeout(uint32_t Milliseconds) {
  gIdleTimeout.store(Milliseconds ? Milliseconds : 1800000);
}

uint32_t TSQLRestServerNamedPipe::IdleTimeout() { return gIdleTimeout.load(); }

// ---- server side -----------------------------------------------------------------------------------------

bool TSQLRestServer::ExportServerNamedPipe(const RawUTF8& ServerApplicationName) {
  if (fExportServerNamedPipeThread) return false;
  const RawUTF8 pipeName = TSQLRestServerNamedPipe::PipeNameOf(ServerApplicationName);
  const std::string path = TSQLRestServerNamedPipe::SocketPathOf(pipeName);
  sockaddr_un addr;
  if (!MakeAddress(path, addr)) return false;
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return false;  // never replace what is not a socket
    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) return false;
    if (::connect(probe, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
      // Another server answers on the name: it reads an empty pipe string, a client it drops.
      WritePipeString(probe, RawUTF8());
      ::close(probe);
      return false;
    }
    const int err = errno;
    ::close(probe);
    if (err != ECONNREFUSED) return false;
    ::unlink(path.c_str());  // a stale file of a server that is gone
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Owner only from the start: the mode is set before anyone may connect.
  const mode_t old = ::umask(0077);
  const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  ::umask(old);
  if (bound != 0 || ::chmod(path.c_str(), 0600) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    if (bound == 0) ::unlink(path.c_str());
    ::close(fd);
    return false;
  }
  fExportServerNamedPipeThread = std::make_unique<TSQLRestServerNamedPipe>(this, pipeName, path, fd);
  SetNoAJAXJSON(true);  // pipe clients get the compact layout
  return true;
}

bool TSQLRestServer::CloseServerNamedPipe() {
  if (!fExportServerNamedPipeThread) return false;
  fExportServerNamedPipeThread->Terminate();
  fExportServerNamedPipeThread.reset();  // waits for the listener and every client thread
  return true;
}

// ---- message window -----------------------------------------------------------------------------------

bool TSQLRestServer::ExportServerMessage(const RawUTF8& ServerWindowName) {
  if (fServerWindow != 0 || ExportedServer() == this || fExportServerNamedPipeThread) return false;
  const HWND w = CreateInternalWindow(ServerWindowName, this);
  if (w == 0) return false;
  fServerWindow = w;
  fServerWindowName = ServerWindowName;
  return true;
}

bool TSQLRestServer::CloseServerMessage() {
  if (fServerWindow == 0) return false;
  return ReleaseInternalWindow(fServerWindowName, fServerWindow);
}

void TSQLRestServer::Dispatch(TKorMessage& Message) {
  if (Message.Msg == WM_COPYDATA) AnswerToMessage(Message);
}

void TSQLRestServer::AnswerToMessage(TKorMessage& Message) {
  Message.Result = 404;
  const HWND sender = static_cast<HWND>(Message.WParam);
  const auto* data = reinterpret_cast<const TCopyDataStruct*>(static_cast<intptr_t>(Message.LParam));
  if (sender == 0 || !data || !data->lpData || data->cbData <= 7) return;
  const char* block = static_cast<const char*>(data->lpData);
  if (GetLE32(reinterpret_cast<const uint8_t*>(block)) != COPYDATA_MAGIC) return;
  Message.Result = 200;
  // URI, method and header end at a character 1; the body is the rest of the block.
  const std::string_view text(block + 4, data->cbData - 4);
  std::string_view rest = text;
  std::string_view parts[3];
  for (std::string_view& part : parts) {
    const size_t sep = rest.find('\x01');
    part = rest.substr(0, sep);
    rest = sep == std::string_view::npos ? std::string_view() : rest.substr(sep + 1);
  }
  RawUTF8 resp, head;
  const Int64Rec r = URI(RawUTF8(parts[0]), RawUTF8(parts[1]), RawUTF8(rest), resp, head, &FULL_ACCESS_RIGHTS_SERVICE);
  RawUTF8 answer(12, '\0');
  PutLE32(reinterpret_cast<uint8_t*>(answer.data()), COPYDATA_MAGIC);
  PutLE32(reinterpret_cast<uint8_t*>(answer.data()) + 4, r.Lo);
  PutLE32(reinterpret_cast<uint8_t*>(answer.data()) + 8, r.Hi);
  answer += head;
  answer += '\x01';
  answer += resp;
  TCopyDataStruct cds;
  cds.dwData = fServerWindow;
  cds.cbData = static_cast<uint32_t>(answer.size());
  cds.lpData = answer.data();
  InternalWindowProc(sender, WM_COPYDATA, fServerWindow, static_cast<int64_t>(reinterpret_cast<intptr_t>(&cds)));
}

}  // namespace kor
