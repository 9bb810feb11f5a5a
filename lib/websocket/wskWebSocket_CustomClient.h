#pragma once
// The TCP side of the WebSocket client. TwskWSCustomClient opens one TCP connection (directly or
// through an HTTP CONNECT proxy, plain or TLS 1.2+) with a connect time-out of its own, and runs
// a reading thread (TwskTCPReadThread) that waits for input and hands it to the owner.
// TwskClientTransport is the byte transport the WebSocket connection reads and writes: it writes
// a traffic log when asked, throttles to a bit rate when asked, and remembers whether the
// connection was closed from this side (a close of ours is not a peer's disconnection).
//
// Threads: Connect and Disconnect run on the activating thread; the reading thread calls the
// owner's FOnRead and FOnReadException, carrying its stop token for its waits on the main thread
// (so Disconnect ends a hand-over that waits for room); Connected from any thread. Freeing the client waits for
// its reading thread unless the reading thread itself frees it. The transport is shared
// (shared_ptr) with the connection object, so a late write never meets a freed socket.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "lib/websocket/wskTransport.h"
#include "platform/net/HttpClient.h"

namespace wsk {

// A traffic log: every byte sent and received, as it went, each piece on a line of its own
// beginning with the time and "Sent" or "Recv"; line ends inside the data are kept as they are.
class TwskTrafficLog {
 public:
  explicit TwskTrafficLog(std::string aFileName);
  ~TwskTrafficLog();
  TwskTrafficLog(const TwskTrafficLog&) = delete;
  TwskTrafficLog& operator=(const TwskTrafficLog&) = delete;
  const std::string& FileName() const { return FFileName; }
  void Status(std::string_view aText);
  void Sent(std::string_view aBytes) { Write("Sent", aBytes); }
  void Received(std::string_view aBytes) { Write("Recv", aBytes); }

 private:
  void Write(std::string_view aWhat, std::string_view aBytes);
  std::mutex FCS;
  std::string FFileName;
  std::FILE* FFile = nullptr;
};

class TwskClientTransport final : public IwskTransport {
 public:
  explicit TwskClientTransport(std::shared_ptr<plat::net::TcpConnection> aConnection)
      : FConnection(std::move(aConnection)) {}

  void SetLog(std::shared_ptr<TwskTrafficLog> aLog) { FLog = std::move(aLog); }
  // 0: no limit.
  void SetThrottle(int aBitsPerSec) { FBitsPerSec = aBitsPerSec; }

  void ReadBytes(void* dest, size_t count) override;
  std::string ReadLn(size_t maxLength) override;
  bool InputBufferEmpty() const override { return FConnection->InputBufferEmpty(); }
  size_t InputBufferSize() const override { return FConnection->InputBufferSize(); }
  bool WaitForData(int timeoutMs) override { return FConnection->WaitForData(timeoutMs); }
  void Write(std::string_view bytes) override;
  void Close() override;
  bool Connected() const override { return FConnection->Connected(); }
  std::string PeerIP() const override { return FConnection->PeerIP(); }
  int PeerPort() const override { return FConnection->PeerPort(); }
  std::string LocalIP() const override { return FConnection->LocalIP(); }
  int LocalPort() const override { return FConnection->LocalPort(); }

  bool ClosedHere() const { return FClosedHere.load(); }
  plat::net::TcpConnection& Connection() { return *FConnection; }

 private:
  void Throttle(size_t aBytes) const;

  std::shared_ptr<plat::net::TcpConnection> FConnection;
  std::shared_ptr<TwskTrafficLog> FLog;
  std::atomic<int> FBitsPerSec{0};
  std::atomic<bool> FClosedHere{false};
};

// Why the reading thread stopped, for the read-exception handler.
enum class TwskReadEnd { reClosedHere, reClosedByPeer, reFailed };
using TwskReadThreadExceptionEvent = std::function<void(const std::exception& E, TwskReadEnd aEnd)>;

class TwskWSCustomClient;

class TwskTCPReadThread {
 public:
  TwskTCPReadThread(TwskWSCustomClient& aClient, std::function<void()> aOnReadMessage,
                    TwskReadThreadExceptionEvent aOnReadException, std::function<void()> aOnIdle);
  ~TwskTCPReadThread();
  // Asks the thread to end without waiting.
  void Terminate() { FThread.request_stop(); }
  // Waits for the end (not from the thread itself, which is then left to end by itself).
  void WaitFor();
  bool OnThisThread() const { return std::this_thread::get_id() == FThread.get_id(); }

 private:
  void Execute(std::stop_token aStop);
  // One turn; false once the thread should end.
  bool Run(const std::stop_token& aStop);

  std::mutex FCS;  // brackets each read
  TwskWSCustomClient& FClient;
  std::function<void()> FOnReadMessage;
  TwskReadThreadExceptionEvent FOnReadException;
  std::function<void()> FOnIdle;
  std::jthread FThread;
};

class TwskWSCustomClient {
 public:
  TwskWSCustomClient() = default;
  virtual ~TwskWSCustomClient();
  TwskWSCustomClient(const TwskWSCustomClient&) = delete;
  TwskWSCustomClient& operator=(const TwskWSCustomClient&) = delete;

  std::string Host;
  uint16_t Port = 80;
  // Milliseconds. Name lookup, connect, proxy tunnel and TLS handshake together.
  int ConnectTimeout = 20000;
  // Milliseconds for each read that waits for more of a started frame; 0: no limit.
  int ReadTimeout = 0;
  bool UseTLS = false;
  bool UseProxy = false;
  plat::net::HttpProxy Proxy;
  std::shared_ptr<TwskTrafficLog> LogFile;
  int ThrottleBitsPerSec = 0;

  // Called on the connecting thread once the socket is open, before the reading thread starts.
  std::function<void()> OnConnected;
  // Called on the thread that closes the connection through Disconnect.
  std::function<void()> OnDisconnected;
  std::function<void()> FOnRead;
  TwskReadThreadExceptionEvent FOnReadException;
  // Called by the reading thread on every turn without input.
  std::function<void()> FOnIdle;

  // Connects, calls OnConnected and starts the reading thread. Throws plat::net::SocketError.
  virtual void Connect();
  // Ends the reading thread (without waiting), closes the connection and calls OnDisconnected.
  virtual void Disconnect(bool aNotifyPeer = true);
  bool Connected() const;
  std::shared_ptr<TwskClientTransport> Transport() const;

 protected:
  virtual void DoRead();
  virtual void DoReadException(const std::exception& E, TwskReadEnd aEnd);

 private:
  friend class TwskTCPReadThread;
  mutable std::mutex FCS;  // guards FTransport
  std::shared_ptr<TwskClientTransport> FTransport;
  std::unique_ptr<TwskTCPReadThread> FTCPRead;
};

}  // namespace wsk
