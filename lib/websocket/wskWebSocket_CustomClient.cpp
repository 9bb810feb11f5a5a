/*
 * Opens a TCP or TLS connection, directly or through a proxy, and pumps its input on a thread of
 * its own. Connect builds the socket, wraps it in a transport published under a mutex, and starts
 * the thread last. That thread waits for bytes and calls back into the client's DoRead, while
 * reads and writes pass through the transport, which logs them and then sleeps for the throttle.
 * Disconnect requests the stop before it closes the socket, so an error provoked by the close
 * counts as an ordered end and is not reported.
 */
#include "lib/websocket/wskWebSocket_CustomClient.h"

#include "platform/Clock.h"
#include "platform/Format.h"
#include "platform/MainThreadCall.h"

namespace wsk {

// ---- traffic log ----------------------------------------------------------------------------

TwskTrafficLog::TwskTrafficLog(std::string aFileName) : FFileName(std::move(aFileName)) {
  // Append mode keeps earlier entries. A failed open is not reported: FFile stays null, and both
  // Write and the destructor test for that.
  FFile = std::fopen(FFileName.c_str(), "ab");
}

TwskTrafficLog::~TwskTrafficLog() {
  if (FFile) std::fclose(FFile);
}

void TwskTrafficLog::Status(std::string_view aText) { Write("Stat", aText); }

void TwskTrafficLog::Write(std::string_view aWhat, std::string_view aBytes) {
  // The reading thread and writing threads can log at once; the lock keeps the head, bytes and
  // line end of one entry together.
  std::lock_guard lock(FCS);
  if (!FFile) return;
  const std::string head =
      plat::FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", plat::Now()) + " " + std::string(aWhat) + " ";
  std::fwrite(head.data(), 1, head.size(), FFile);
  std::fwrite(aBytes.data(), 1, aBytes.size(), FFile);
  std::fputs("\n", FFile);
  // Flushing after each entry hands it to the system at once, so it is not lost in the buffer if
  // the process dies.
  std::fflush(FFile);
}

// ---- transport ------------------------------------------------------------------------------

void TwskClientTransport::Throttle(size_t aBytes) const {
  const int bps = FBitsPerSec.load();
  if (bps <= 0 || aBytes == 0) return;
  // Sleeps for the time the bytes would take at the set rate: 1000 bytes at 64000 bits per second
  // give 125000 microseconds. The cast comes first because the product, here 8000000000, does not
  // fit in 32 bits.
  std::this_thread::sleep_for(std::chrono::microseconds(static_cast<int64_t>(aBytes) * 8 * 1000000 / bps));
}

void TwskClientTransport::ReadBytes(void* dest, size_t count) {
  FConnection->ReadBytes(dest, count);
  if (FLog) FLog->Received(std::string_view(static_cast<const char*>(dest), count));
  Throttle(count);
}

std::string TwskClientTransport::ReadLn(size_t maxLength) {
  std::string line = FConnection->ReadLn(maxLength);
  if (FLog) FLog->Received(line);
  // Two bytes are added for the line end, so even an empty line counts against the rate.
  Throttle(line.size() + 2);
  return line;
}

void TwskClientTransport::Write(std::string_view bytes) {
  FConnection->Write(bytes);
  if (FLog) FLog->Sent(bytes);
  Throttle(bytes.size());
}

void TwskClientTransport::Close() {
  // The exchange lets just the first call write the status line. The flag is set before the socket
  // closes, so a reading thread woken by the close already sees ClosedHere as true.
  if (!FClosedHere.exchange(true) && FLog) FLog->Status("Disconnected.");
  FConnection->Close();
}

// ---- reading thread -------------------------------------------------------------------------

TwskTCPReadThread::TwskTCPReadThread(TwskWSCustomClient& aClient, std::function<void()> aOnReadMessage,
                                     TwskReadThreadExceptionEvent aOnReadException, std::function<void()> aOnIdle)
    : FClient(aClient),
      FOnReadMessage(std::move(aOnReadMessage)),
      FOnReadException(std::move(aOnReadException)),
      FOnIdle(std::move(aOnIdle)) {
  // Started in the body, after the callbacks are in place, because Execute may call them at once.
  FThread = std::jthread([this](std::stop_token stop) { Execute(stop); });
}

TwskTCPReadThread::~TwskTCPReadThread() {
  Terminate();
  // A thread cannot join itself, so when a callback running on this thread leads here, the thread
  // is detached instead.
  if (OnThisThread())
    FThread.detach();
  else if (FThread.joinable())
    FThread.join();
}

void TwskTCPReadThread::WaitFor() {
  if (!OnThisThread() && FThread.joinable()) FThread.join();
}

bool TwskTCPReadThread::Run(const std::stop_token& aStop) {
  // The local shared_ptr keeps this transport alive for the whole turn, even if the client
  // replaces its own. No transport ends the loop.
  auto transport = FClient.Transport();
  if (!transport) return false;
  // Input already buffered skips the wait. Otherwise the 10 ms limit sets how soon a stop is
  // noticed and how often FOnIdle runs on a quiet connection.
  if (transport->InputBufferEmpty()) transport->WaitForData(10);
  // Checked again after the wait, so that input arriving once the thread was told to end is not
  // handed over.
  if (aStop.stop_requested()) return false;
  if (!transport->InputBufferEmpty()) {
    std::lock_guard lock(FCS);
    if (FOnReadMessage) FOnReadMessage();
  } else if (FOnIdle) {
    FOnIdle();
  }
  // A callback may itself have led to a stop; the connection is then left alone.
  if (!aStop.stop_requested()) transport->Connection().CheckForDisconnect();
  return !aStop.stop_requested();
}

void TwskTCPReadThread::Execute(std::stop_token aStop) {
  // Waits of this thread for the main thread (a hand-over) end when the thread is told to end.
  plat::ScopedCallStopToken token(aStop);
  try {
    while (Run(aStop)) {
    }
  } catch (const std::exception& e) {
    // Ending because we were told to is no failure.
    if (aStop.stop_requested()) return;
    auto transport = FClient.Transport();
    TwskReadEnd end = TwskReadEnd::reFailed;
    // Only a ConnectionClosed error is sorted by who closed the connection; other exceptions are
    // reported as reFailed, whichever side closed.
    if (dynamic_cast<const plat::net::ConnectionClosed*>(&e))
      end = transport && transport->ClosedHere() ? TwskReadEnd::reClosedHere : TwskReadEnd::reClosedByPeer;
    try {
      if (FOnReadException) FOnReadException(e, end);
    } catch (...) {
      // The handler reports; nothing is left to tell about a failing report.
    }
  }
}

// ---- TCP client -----------------------------------------------------------------------------

TwskWSCustomClient::~TwskWSCustomClient() {
  std::unique_ptr<TwskTCPReadThread> thread;
  {
    // The thread object is moved out under the lock but joined without it: the reading thread
    // takes FCS in Transport(), so joining while holding it could deadlock.
    std::lock_guard lock(FCS);
    thread = std::move(FTCPRead);
  }
  if (thread) thread->Terminate();
  // Closed before the join, because with ReadTimeout 0 a read has no time limit of its own to end
  // it.
  if (auto t = Transport()) t->Close();
  thread.reset();  // waits for it
}

std::shared_ptr<TwskClientTransport> TwskWSCustomClient::Transport() const {
  std::lock_guard lock(FCS);
  return FTransport;
}

bool TwskWSCustomClient::Connected() const {
  auto t = Transport();
  return t && t->Connected();
}

void TwskWSCustomClient::Connect() {
  std::unique_ptr<TwskTCPReadThread> old;
  {
    std::lock_guard lock(FCS);
    old = std::move(FTCPRead);
  }
  // Must finish before the new transport is published: Run fetches the transport anew on each
  // turn, so an old thread still running could take input from the new connection.
  old.reset();  // waits for the reading thread left from before

  const auto timeout = std::chrono::milliseconds(ConnectTimeout > 0 ? ConnectTimeout : 20000);
  std::shared_ptr<plat::net::TcpConnection> tcp;
  if (UseProxy) {
    const auto start = std::chrono::steady_clock::now();
    tcp = plat::net::ConnectThroughProxy(Proxy, Host, Port, timeout);
    if (UseTLS) {
      // The proxy tunnel and the handshake share one time budget: of 20000 ms, a tunnel that took
      // 5000 leaves 15000 for TLS. At least 1 ms is passed, so the value is never zero or
      // negative.
      auto left = timeout - std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      tcp->StartTls({Host, false, {}}, std::max(left, std::chrono::milliseconds(1)));
    }
  } else {
    plat::net::ConnectOptions options;
    options.timeout = timeout;
    options.tls = UseTLS;
    tcp = plat::net::TcpConnection::Connect(Host, Port, options);
  }
  tcp->SetReadTimeout(std::chrono::milliseconds(ReadTimeout));
  auto transport = std::make_shared<TwskClientTransport>(tcp);
  transport->SetThrottle(ThrottleBitsPerSec);
  if (LogFile) {
    transport->SetLog(LogFile);
    LogFile->Status("Connected.");
  }
  {
    // Published before OnConnected, so that the callback can already use Transport(), with no
    // reading thread yet to compete for the input.
    std::lock_guard lock(FCS);
    FTransport = transport;
  }
  if (OnConnected) OnConnected();
  try {
    auto thread = std::make_unique<TwskTCPReadThread>(
        *this, [this] { DoRead(); }, [this](const std::exception& e, TwskReadEnd end) { DoReadException(e, end); },
        [this] {
          if (FOnIdle) FOnIdle();
        });
    std::lock_guard lock(FCS);
    FTCPRead = std::move(thread);
  } catch (...) {
    // If the thread cannot be started, the open connection is closed and OnDisconnected called,
    // before the caller gets the exception.
    Disconnect(true);
    throw;
  }
}

void TwskWSCustomClient::Disconnect(bool) {
  {
    std::lock_guard lock(FCS);
    // The thread object stays in FTCPRead for the next Connect or the destructor to join. As
    // nothing waits here, the reading thread itself may call Disconnect.
    if (FTCPRead) FTCPRead->Terminate();
  }
  auto t = Transport();
  if (!t) return;
  t->Close();
  if (OnDisconnected) OnDisconnected();
}

void TwskWSCustomClient::DoRead() {
  if (FOnRead) FOnRead();
}

void TwskWSCustomClient::DoReadException(const std::exception& E, TwskReadEnd aEnd) {
  if (FOnReadException) FOnReadException(E, aEnd);
}

}  // namespace wsk
