#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "NetTestSupport.h"
#include "platform/MainThreadCall.h"
#include "platform/net/NetErrors.h"
#include "platform/net/TcpServer.h"
#include "platform/net/UdpServer.h"
#include "testsupport/TestSupport.h"

using namespace plat::net;
using namespace std::chrono_literals;

namespace {

// A frame of the tests: a 2-byte big-endian length and that many bytes.
std::string Frame(const std::string& payload) {
  std::string f;
  f += static_cast<char>(payload.size() >> 8);
  f += static_cast<char>(payload.size() & 0xFF);
  return f + payload;
}

std::string ReadFrame(TcpConnection& c) {
  uint8_t h[2];
  c.ReadBytes(h, 2);
  return c.ReadBytes(static_cast<size_t>(h[0] << 8 | h[1]));
}

}  // namespace

// An IPv6 address as a URL writes it ("[::1]", as the central-server settings hold it) connects like
// the bare address: the name service gets it without its brackets ("Cannot translate name" before).
TEST(TcpConnection, ABracketedIpv6AddressConnects) {
  TcpServer server;
  std::atomic<int> served{0};
  server.SetOnExecute([&](TcpConnection& c) {
    ++served;
    c.Write(Frame("hello"));
    ReadFrame(c);
  });
  server.Start(0, "::1");
  for (const char* host : {"[::1]", "::1"}) {
    SCOPED_TRACE(host);
    auto client = TcpConnection::Connect(host, server.Port());
    EXPECT_EQ(ReadFrame(*client), "hello");
    client->Write(Frame("bye"));
  }
  EXPECT_TRUE(nettest::WaitFor([&] { return served.load() == 2; }));
  server.Stop();
}

// Exact reads whatever the pieces the bytes arrive in; the buffered-input check; the peer's
// address; replies on the same connection.
TEST(TcpServer, ExactReadsOverPiecesAndBufferedInput) {
  TcpServer server;
  std::mutex m;
  std::vector<std::string> frames;
  std::vector<bool> bufferedAfter;
  std::string peer;
  server.SetOnExecute([&](TcpConnection& c) {
    for (;;) {
      std::string f = ReadFrame(c);
      {
        std::lock_guard lock(m);
        frames.push_back(f);
        bufferedAfter.push_back(!c.InputBufferEmpty());
        peer = c.PeerIP();
      }
      c.Write(Frame("echo:" + f));
    }
  });
  server.Start(0, "127.0.0.1");
  auto client = TcpConnection::Connect("127.0.0.1", server.Port());
  EXPECT_EQ(client->PeerPort(), server.Port());

  // Byte by byte: every piece a write of its own.
  for (char ch : Frame("slow")) client->Write(&ch, 1);
  EXPECT_EQ(ReadFrame(*client), "echo:slow");
  // Two frames in one write: after the first, the second is already buffered.
  client->Write(Frame(std::string(300, 'x')) + Frame("second"));
  EXPECT_EQ(ReadFrame(*client), "echo:" + std::string(300, 'x'));
  EXPECT_EQ(ReadFrame(*client), "echo:second");
  // A large frame crosses many reads.
  std::string big(60000, 'b');
  client->Write(Frame(big));
  EXPECT_EQ(ReadFrame(*client), "echo:" + big);

  std::lock_guard lock(m);
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[0], "slow");
  EXPECT_TRUE(bufferedAfter[1]);
  EXPECT_FALSE(bufferedAfter[2]);
  EXPECT_EQ(peer, "127.0.0.1");
}

// A peer that goes away mid-frame ends the handler's read with ConnectionClosed; the server's
// thread ends and the server keeps serving.
TEST(TcpServer, PeerDisconnectEndsTheConnectionThread) {
  // The counter outlives the server: the last client's close reaches the handler while the test ends.
  std::atomic<int> closedSeen{0};
  TcpServer server;
  server.SetOnExecute([&](TcpConnection& c) {
    try {
      for (;;) ReadFrame(c);
    } catch (const ConnectionClosed&) {
      ++closedSeen;
      throw;
    }
  });
  server.Start(0, "127.0.0.1");
  const size_t descriptors = nettest::OpenDescriptors();
  for (int i = 0; i < 3; ++i) {
    auto client = TcpConnection::Connect("127.0.0.1", server.Port());
    client->Write(std::string("\x00\x10half", 6));
    client.reset();  // closes
  }
  EXPECT_TRUE(nettest::WaitFor([&] { return closedSeen.load() == 3; }));
  EXPECT_TRUE(nettest::WaitFor([&] { return server.ConnectionCount() == 0; }));
  // The ended connections' sockets are freed then, not only when the next client comes.
  EXPECT_TRUE(nettest::WaitFor([&] { return nettest::OpenDescriptors() == descriptors; }))
      << nettest::OpenDescriptors() << " descriptors, " << descriptors << " before the clients";
  auto client = TcpConnection::Connect("127.0.0.1", server.Port());
  EXPECT_TRUE(nettest::WaitFor([&] { return server.ConnectionCount() == 1; }));
}

// Stop closes open connections (their blocked reads fail), fails a main-thread call that a
// connection waits for, joins every thread; then the port is free again.
TEST(TcpServer, StopClosesConnectionsAndFailsWaitingMainThreadCalls) {
  plat::MessageQueue mainLoop([](const plat::Message& m) { plat::DispatchMainThreadCall(m); });
  TcpServer server;
  std::atomic<int> started{0}, readsEnded{0}, callsFailed{0};
  std::atomic<bool> callRan{false};
  server.SetOnExecute([&](TcpConnection& c) {
    // Counted once the first byte is in: a stop before that would end this read, not the second.
    const char first = static_cast<char>(c.ReadByte());
    ++started;
    if (first == 'm') {
      try {
        plat::RunOnMainThread(mainLoop, [&] { callRan = true; }, plat::CurrentCallStopToken());
      } catch (const plat::MainThreadCallFailed&) {
        ++callsFailed;
      }
      return;
    }
    try {
      c.ReadByte();
    } catch (const ConnectionClosed&) {
      ++readsEnded;
    }
  });
  server.Start(0, "127.0.0.1");
  uint16_t port = server.Port();
  std::vector<std::shared_ptr<TcpConnection>> clients;
  for (char first : {'r', 'r', 'm'}) {
    clients.push_back(TcpConnection::Connect("127.0.0.1", port));
    clients.back()->Write(&first, 1);
  }
  ASSERT_TRUE(nettest::WaitFor([&] { return started.load() == 3 && mainLoop.Pending() == 1; }));
  server.Stop();  // the main thread is here, not in its loop: the call must give up
  EXPECT_EQ(readsEnded.load(), 2);
  EXPECT_EQ(callsFailed.load(), 1);
  EXPECT_EQ(server.ConnectionCount(), 0u);
  mainLoop.ProcessMessages();
  EXPECT_FALSE(callRan.load());
  for (auto& c : clients) {
    EXPECT_FALSE(c->WaitForData(10000));
    EXPECT_THROW(c->CheckForDisconnect(), ConnectionClosed);
  }
  server.Start(port, "127.0.0.1");
  EXPECT_EQ(server.Port(), port);
  TcpServer other;
  EXPECT_THROW(other.Start(port, "127.0.0.1"), CouldNotBindSocket);
}

// At most MaxConnections handlers run: a connection beyond them is closed as soon as it is
// accepted and reported; once a served one ends, the next is served again.
TEST(TcpServer, ConnectionsBeyondTheLimitAreClosedAtOnce) {
  TcpServer server;
  std::atomic<int> refused{0};
  server.SetMaxConnections(2, [&] { ++refused; });
  server.SetOnExecute([](TcpConnection& c) {
    for (;;) c.Write(Frame(ReadFrame(c)));
  });
  server.Start(0, "127.0.0.1");
  auto echo = [](TcpConnection& c, const std::string& text) {
    c.Write(Frame(text));
    return ReadFrame(c);
  };
  std::vector<std::shared_ptr<TcpConnection>> served;
  for (int i = 0; i < 2; ++i) {
    served.push_back(TcpConnection::Connect("127.0.0.1", server.Port()));
    served.back()->SetReadTimeout(qmtest::Scaled(60s));
    EXPECT_EQ(echo(*served.back(), "served"), "served");
  }
  for (int i = 1; i <= 3; ++i) {
    const int fd = nettest::ConnectLoopback(server.Port());
    ASSERT_GE(fd, 0);
    const nettest::Received r = nettest::ReadUntilClosed(fd);
    ::close(fd);
    EXPECT_TRUE(r.closed && r.bytes.empty()) << i;
    EXPECT_TRUE(nettest::WaitFor([&] { return refused.load() == i; })) << i;
  }
  EXPECT_EQ(server.ConnectionCount(), 2u);
  served.front()->Close();
  ASSERT_TRUE(nettest::WaitFor([&] { return server.ConnectionCount() == 1; }));
  auto next = TcpConnection::Connect("127.0.0.1", server.Port());
  next->SetReadTimeout(qmtest::Scaled(60s));
  EXPECT_EQ(echo(*next, "again"), "again");
  EXPECT_EQ(refused.load(), 3);
}

// The read time-out ends a connection whose peer says nothing, and one whose peer sends a frame
// so slowly that the frame is not whole within it; a steady peer stays.
TEST(TcpServer, ReadTimeOutEndsSilentAndTricklingPeers) {
  TcpServer server;
  server.SetReadTimeout(400ms);
  std::mutex m;
  std::vector<std::string> ended;
  server.SetOnExecute([&](TcpConnection& c) {
    try {
      for (;;) c.Write(Frame(ReadFrame(c)));
    } catch (const SocketError& e) {
      std::lock_guard l(m);
      ended.push_back(e.kind() == SocketError::Kind::kTimedOut ? "timed out" : e.what());
      throw;
    }
  });
  server.Start(0, "127.0.0.1");
  struct Case {
    const char* what;
    std::string bytes;       // sent one byte every `gap`
    std::chrono::milliseconds gap;
    bool answered;
  } cases[] = {
      {"silent", "", 0ms, false},
      {"a frame of one byte every 150 ms", Frame("trickle"), 150ms, false},
      {"a whole frame at once", Frame("whole"), 0ms, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int fd = nettest::ConnectLoopback(server.Port());
    ASSERT_GE(fd, 0);
    const auto start = std::chrono::steady_clock::now();
    if (c.gap.count() == 0) {
      nettest::SendAll(fd, c.bytes);
    } else {
      for (char ch : c.bytes) {
        nettest::SendAll(fd, std::string(1, ch));
        std::this_thread::sleep_for(c.gap);
      }
    }
    if (c.answered) {
      pollfd p{fd, POLLIN, 0};
      ASSERT_EQ(::poll(&p, 1, qmtest::ScaledMs(60000)), 1);
      char buf[64];
      EXPECT_EQ(::recv(fd, buf, sizeof buf, 0), static_cast<ssize_t>(c.bytes.size()));
    }
    const nettest::Received r = nettest::ReadUntilClosed(fd);
    ::close(fd);
    EXPECT_TRUE(r.closed);
    EXPECT_TRUE(r.bytes.empty()) << r.bytes;  // a frame not whole in time gets no answer
    EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);
  }
  ASSERT_TRUE(nettest::WaitFor([&] { return server.ConnectionCount() == 0; }));
  std::lock_guard l(m);
  EXPECT_EQ(ended, (std::vector<std::string>{"timed out", "timed out", "timed out"}));
}

TEST(TcpClient, ConnectFailuresAreTold) {
  uint16_t freePort;
  {
    TcpServer s;
    s.Start(0, "127.0.0.1");
    freePort = s.Port();
  }
  try {
    TcpConnection::Connect("127.0.0.1", freePort);
    FAIL();
  } catch (const SocketError& e) {
    EXPECT_EQ(e.kind(), SocketError::Kind::kRefused);
    EXPECT_EQ(e.SysError(), ECONNREFUSED);
  }
  ConnectOptions options;
  options.timeout = 5s;
  try {
    TcpConnection::Connect("no-such-host.invalid", 80, options);
    FAIL();
  } catch (const SocketError& e) {
    EXPECT_EQ(e.kind(), SocketError::Kind::kHostNotFound) << e.what();
  }
  // A listener that never accepts, with its queue full, drops further connection requests.
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), len), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  auto queued = TcpConnection::Connect("127.0.0.1", ntohs(a.sin_port));
  options.timeout = 300ms;
  try {
    TcpConnection::Connect("127.0.0.1", ntohs(a.sin_port), options);
    FAIL();
  } catch (const SocketError& e) {
    EXPECT_EQ(e.kind(), SocketError::Kind::kTimedOut);
    EXPECT_EQ(e.SysError(), ETIMEDOUT);
  }
  ::close(listener);
}

// Reads with a time-out, lines, the wait for data, and a Close from another thread that wakes a
// blocked reader.
TEST(TcpClient, TimeoutsLinesAndCloseFromAnotherThread) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  auto a = TcpConnection::Adopt(sv[0]);
  auto b = TcpConnection::Adopt(sv[1]);

  a->SetReadTimeout(50ms);
  try {
    a->ReadByte();
    FAIL();
  } catch (const SocketError& e) {
    EXPECT_EQ(e.kind(), SocketError::Kind::kTimedOut);
  }
  EXPECT_FALSE(a->WaitForData(20));
  b->Write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\n\r\nrest");
  EXPECT_TRUE(a->WaitForData(10000));
  EXPECT_EQ(a->ReadLn(), "HTTP/1.1 101 Switching Protocols");
  EXPECT_EQ(a->ReadLn(), "Upgrade: websocket");
  EXPECT_EQ(a->ReadLn(), "");
  EXPECT_EQ(a->InputBufferSize(), 4u);
  EXPECT_EQ(a->ReadBytes(4), "rest");
  b->Write(std::string(100, 'L'));
  EXPECT_THROW(a->ReadLn(50), SocketError);  // no line feed within the limit

  a->SetReadTimeout(0ms);
  std::atomic<bool> readerEnded{false};
  std::thread reader([&] {
    try {
      for (;;) a->ReadByte();
    } catch (const ConnectionClosed&) {
      readerEnded = true;
    }
  });
  a->Close();  // from this thread while the reader waits
  reader.join();
  EXPECT_TRUE(readerEnded.load());
  EXPECT_FALSE(a->Connected());
  EXPECT_THROW(a->Write("x"), ConnectionClosed);
  // The peer sees the close.
  EXPECT_FALSE(b->WaitForData(10000));
  EXPECT_THROW(b->CheckForDisconnect(), ConnectionClosed);
}

// Writers on several threads: every frame arrives whole, none interleaved with another.
TEST(TcpClient, ConcurrentWritesStayWhole) {
  TcpServer server;
  std::atomic<int> good{0}, bad{0};
  server.SetOnExecute([&](TcpConnection& c) {
    for (;;) {
      std::string f = ReadFrame(c);
      bool uniform = !f.empty() && f.find_first_not_of(f[0]) == std::string::npos;
      ++(uniform ? good : bad);
    }
  });
  server.Start(0, "127.0.0.1");
  auto client = TcpConnection::Connect("127.0.0.1", server.Port());
  constexpr int kThreads = 4, kFrames = 200;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([&, t] {
      for (int i = 0; i < kFrames; ++i)
        client->Write(Frame(std::string(1000 + 37 * i, static_cast<char>('a' + t))));
    });
  for (auto& w : writers) w.join();
  EXPECT_TRUE(nettest::WaitFor([&] { return good.load() + bad.load() == kThreads * kFrames; }));
  EXPECT_EQ(bad.load(), 0);
}

TEST(UdpServer, DatagramsBothWaysWithTruncationBroadcastAndBindFailure) {
  UdpServer server;
  std::mutex m;
  std::vector<std::string> seen;
  server.SetOnRead([&](UdpServer& s, std::string_view data, const std::string& ip, uint16_t port) {
    {
      std::lock_guard lock(m);
      seen.emplace_back(data);
    }
    if (data.find("?QM?") != std::string_view::npos) s.SendTo(ip, port, "!QM!");
  });
  server.Start(0);  // every interface
  ASSERT_TRUE(server.Active());
  uint16_t port = server.Port();

  UdpServer client;
  std::mutex cm;
  std::vector<std::string> replies;
  client.SetOnRead([&](UdpServer&, std::string_view data, const std::string& ip, uint16_t from) {
    std::lock_guard lock(cm);
    replies.push_back(std::string(data) + "@" + ip + ":" + std::to_string(from));
  });
  client.Start(0, "127.0.0.1");
  client.SendTo("127.0.0.1", port, "x?QM?y");
  client.SendTo("127.0.0.1", port, std::string(1500, 'z'));
  client.SendTo("127.255.255.255", port, "?QM?");  // broadcast on the loopback net
  ASSERT_TRUE(nettest::WaitFor([&] {
    std::lock_guard lock(cm);
    return replies.size() == 2;
  }));
  {
    std::lock_guard lock(cm);
    EXPECT_EQ(replies[0], "!QM!@127.0.0.1:" + std::to_string(port));  // from the server's port
  }
  {
    std::lock_guard lock(m);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[1], std::string(1024, 'z'));  // cut to the buffer
  }

  // A port held by a socket without SO_REUSEADDR cannot be bound.
  int holder = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len);
  UdpServer taken;
  try {
    taken.Start(ntohs(a.sin_port));
    FAIL();
  } catch (const CouldNotBindSocket& e) {
    EXPECT_EQ(e.Port(), ntohs(a.sin_port));
  }
  EXPECT_FALSE(taken.Active());
  ::close(holder);
  server.Stop();
  EXPECT_FALSE(server.Active());
}

// TLS against `openssl s_server` with a self-signed certificate made by `openssl req`.
TEST(TcpClient, TlsAgainstOpenSslServer) {
  NET_REQUIRE_TOOL("openssl");
  qmtest::TempDir dir;
  std::string key = (dir / "key.pem").string(), cert = (dir / "cert.pem").string();
  auto made = qmtest::Run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost "
                          "-addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout " +
                          qmtest::ShellQuote(key) + " -out " + qmtest::ShellQuote(cert) +
                          " 2>/dev/null");
  ASSERT_EQ(made.exitCode, 0);
  // -rev answers every line reversed; it serves one client after another.
  nettest::Child server({"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", cert, "-key",
                         key, "-rev"});
  ASSERT_TRUE(server.Running());
  std::string line = server.WaitForOutput("ACCEPT");
  ASSERT_FALSE(line.empty());
  uint16_t port = static_cast<uint16_t>(std::stoi(line.substr(line.rfind(':') + 1)));

  ConnectOptions plain;
  plain.tls = true;  // the default: the certificate is not checked
  auto c = TcpConnection::Connect("127.0.0.1", port, plain);
  EXPECT_TRUE(c->IsTls());
  c->Write("hello quellmark\n");
  EXPECT_EQ(c->ReadLn(), "kramlleuq olleh");
  // A reader blocked in a TLS read wakes when another thread closes.
  std::atomic<bool> ended{false};
  std::thread reader([&] {
    try {
      c->ReadByte();
    } catch (const ConnectionClosed&) {
      ended = true;
    }
  });
  c->Close();
  reader.join();
  EXPECT_TRUE(ended.load());

  ConnectOptions checked;
  checked.tls = true;
  checked.tlsOptions.verifyPeer = true;
  checked.tlsOptions.caFile = cert;
  auto v = TcpConnection::Connect("localhost", port, checked);
  v->Write("abc\n");
  EXPECT_EQ(v->ReadLn(), "cba");
  v.reset();

  // The same server checked against the system's store, or under another name, is refused.
  checked.tlsOptions.caFile.clear();
  try {
    TcpConnection::Connect("127.0.0.1", port, checked);
    FAIL();
  } catch (const SocketError& e) {
    EXPECT_EQ(e.kind(), SocketError::Kind::kTls) << e.what();
  }
  checked.tlsOptions.caFile = cert;
  checked.tlsOptions.serverName = "other.example";
  EXPECT_THROW(TcpConnection::Connect("127.0.0.1", port, checked), SocketError);
}

// Random bytes from a peer into the exact and line reads: data or a clean failure.
TEST(TcpClient, FuzzedPeerBytes) {
  std::mt19937 rng(99);
  for (int i = 0; i < 300; ++i) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    auto a = TcpConnection::Adopt(sv[0]);
    auto b = TcpConnection::Adopt(sv[1]);
    std::string junk(rng() % 2000, '\0');
    for (char& ch : junk) ch = static_cast<char>(rng() % 256);
    b->Write(junk);
    b->Close();
    size_t got = 0;
    try {
      for (;;) {
        if (rng() % 2) got += a->ReadLn(64).size() + 1;
        else got += a->ReadBytes(1 + rng() % 100).size();
      }
    } catch (const SocketError&) {
    }
    ASSERT_LE(got, junk.size() + 1);
  }
}
