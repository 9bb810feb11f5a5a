#pragma once
// SQLite3Commons, the named-pipe transport: other processes of the machine reach a server's URI
// through a local stream socket named after the pipe. A request is the magic word COPYDATA_MAGIC,
// then the URI, the method and the body, each a pipe string (32-bit little-endian byte count and
// the bytes); the answer is the 8-byte result of URI (status, state), the header and the body as
// pipe strings. A client may send any number of requests on one connection.
//
// The pipe name "\\.\pipe\Sqlite3_Test" is served as the socket "Sqlite3_Test" (the text after
// the last backslash) in the socket folder ($XDG_RUNTIME_DIR, else the program folder, unless
// SetSocketFolder names another), with mode 0600.
//
// Threads: one listener thread accepts clients and hands each to a response thread of its own;
// the response threads call URI concurrently. The child list is guarded by its own mutex and
// fChildCount is atomic. Closing the listener stops and joins every response thread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/orm/KorTypes.h"
#include "platform/rtl/Classes.h"

namespace kor {

class TSQLRestServer;
class TSQLRestServerNamedPipe;

// The largest pipe string a server reads: a longer one closes the client before any allocation.
inline constexpr uint32_t MaxPipeStringLength = 64u * 1024 * 1024;

// Reads a pipe string from a connected socket: empty when fewer than 4 bytes arrive or the count
// is 0. A count above MaxLength raises ECommunicationException "ReadString: too long"; a peer
// that closes, or stalls twice for 100 ms, raises ECommunicationException "ReadString".
RawUTF8 ReadPipeString(int aHandle, uint32_t MaxLength = MaxPipeStringLength);
// One write of the 4-byte count followed by the bytes; False when the peer is gone.
bool WritePipeString(int aHandle, const RawUTF8& Text);
// Writes every byte (no SIGPIPE); False when the peer is gone.
bool WriteAll(int aHandle, const void* Data, size_t Len);

// One client's thread: reads requests, answers them, and ends on a wrong marker, a broken
// connection, a too long string, after the idle time, or when the listener closes.
class TSQLRestServerNamedPipeResponse : public plat::TObject {
 public:
  TSQLRestServerNamedPipeResponse(TSQLRestServer* aServer, TSQLRestServerNamedPipe* aMasterThread, int aPipe);
  // Stops the thread (closes the connection) and joins it.
  ~TSQLRestServerNamedPipeResponse() override;
  void Terminate();
  bool Finished() const { return fFinished.load(); }

 private:
  void Execute();

  TSQLRestServer* fServer;
  TSQLRestServerNamedPipe* fMasterThread;
  int fPipe;
  std::atomic<bool> fTerminated{false};
  std::atomic<bool> fFinished{false};
  std::thread fThread;
};

class TSQLRestServerNamedPipe : public plat::TObject {
 public:
  // Starts listening on an already bound and listening socket.
  TSQLRestServerNamedPipe(TSQLRestServer* aServer, const RawUTF8& aPipeName, const std::string& aSocketPath,
                          int aListenSocket);
  // Stops the listener and every response thread, waits for them, removes the socket file.
  ~TSQLRestServerNamedPipe() override;
  void Terminate();

  const RawUTF8& PipeName() const { return fPipeName; }
  const std::string& SocketPath() const { return fSocketPath; }
  int32_t ChildCount() const { return fChildCount.load(); }

  // The pipe name of an application name: itself when it starts with two backslashes, else
  // "\\.\pipe\Sqlite3_" + it.
  static RawUTF8 PipeNameOf(const RawUTF8& ServerApplicationName);
  // The socket file of a pipe name in the socket folder.
  static std::string SocketPathOf(const RawUTF8& aPipeName);
  // The folder of the sockets; empty restores the default.
  static void SetSocketFolder(const std::string& aFolder);
  static std::string SocketFolder();
  // How long a connection may stay without a request (30 minutes; tests shorten it).
  static void SetIdleTimeout(uint32_t Milliseconds);
  static uint32_t IdleTimeout();
  // How long a new client has to send its first 4 bytes (128 ms).
  static constexpr int FirstBytesTimeoutMs = 128;

 private:
  friend class TSQLRestServerNamedPipeResponse;
  void Execute();
  // Joins and frees the response threads that ended.
  void ReapChildren(bool All);

  TSQLRestServer* fServer;
  RawUTF8 fPipeName;
  std::string fSocketPath;
  int fListen;
  std::atomic<bool> fTerminated{false};
  std::mutex fChildLock;
  std::vector<std::unique_ptr<TSQLRestServerNamedPipeResponse>> fChild;
  std::atomic<int32_t> fChildCount{0};
  std::thread fThread;
};

}  // namespace kor
