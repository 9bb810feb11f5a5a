#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "NetTestSupport.h"
#include "platform/MainThreadCall.h"
#include "platform/net/HttpServer.h"
#include "platform/net/NetErrors.h"
#include "testsupport/AllocatedBytes.h"
#include "testsupport/TestSupport.h"

using namespace plat::net;
using nettest::Exchange;

namespace {

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A context that counts how many were made, so tests see one per request.
struct CountingContext : HttpContext {
  explicit CountingContext(int n) : serial(n) {}
  int serial;
};

// A stream that makes its bytes as they are read: lines "<n>\n" for n up to 200,000, and with
// aFails a failure (an exception, the stream's bad bit) after line 100,000.
class MadeStream : public std::istream {
 public:
  explicit MadeStream(bool aFails) : std::istream(nullptr), fBuf(aFails) { rdbuf(&fBuf); }
  static std::string Lines(int aFrom, int aTo) {
    std::string text;
    for (int n = aFrom; n <= aTo; ++n) text += std::to_string(n) + "\n";
    return text;
  }

 private:
  class TBuf : public std::streambuf {
   public:
    explicit TBuf(bool aFails) : fFails(aFails) {}

   protected:
    int_type underflow() override {
      if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
      if (fNext > 200000) return traits_type::eof();
      if (fFails && fNext > 100000) throw std::runtime_error("the rows cannot be read");
      fText = Lines(fNext, fNext + 999);
      fNext += 1000;
      setg(fText.data(), fText.data(), fText.data() + fText.size());
      return traits_type::to_int_type(*gptr());
    }

   private:
    bool fFails;
    int fNext = 1;
    std::string fText;
  };
  TBuf fBuf;
};

class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = dir_ / "data.dis";
    std::string bytes;
    for (int i = 0; i < 200000; ++i) bytes += static_cast<char>((i * 7 + i / 256) & 0xFF);
    qmtest::WriteFile(file_, bytes);
    fileBytes_ = bytes;
    // Far more than the sockets' buffers hold, without blocks on the disk.
    big_ = dir_ / "big.his";
    qmtest::WriteFile(big_, "");
    std::filesystem::resize_file(big_, kBig);
  }
  // The server's threads touch the fixture's members: they end first.
  void TearDown() override {
    if (server_) server_->Stop();
  }

  // Starts a server on 127.0.0.1 with a free port and the handler of the web front's shape.
  void Start(std::function<void(HttpServerOptions&)> tweak = {}) {
    HttpServerOptions o;
    o.bindAddress = "127.0.0.1";
    o.port = 0;
    o.threads = 4;
    if (tweak) tweak(o);
    server_.emplace(o);
    server_->SetContextFactory([this] { return std::make_unique<CountingContext>(++contexts_); });
    server_->SetOnCommand([this](HttpContext& ctx, HttpRequest& req, HttpResponse& res) {
      ++calls_;
      {
        std::lock_guard lock(mutex_);
        remotePorts_.push_back(req.RemotePort());
        serials_.insert(static_cast<CountingContext&>(ctx).serial);
      }
      Front(req, res);
    });
    server_->Start();
    port_ = server_->Port();
    base_ = "http://127.0.0.1:" + std::to_string(port_);
  }

  void Front(HttpRequest& req, HttpResponse& res) {
    res.CustomHeaders().Set("Expires", "0");
    res.CustomHeaders().Set("Cache-Control", "No-Cache");
    res.SetContentType("text/html; charset=utf-8");
    const std::string& doc = req.Document();
    if (doc == "/auth") {
      if (!req.AuthExists() || Lower(req.AuthUsername()) != "quellmark" ||
          req.AuthPassword() != "quibfen") {
        res.SetContentText("<html>Access denied</html>");
        res.SetAuthRealm("Quellmark Web Interface");
        return;
      }
      res.SetContentText("welcome " + req.AuthUsername());
    } else if (doc == "/alarms") {
      res.Redirect("/alarms/");
    } else if (doc == "/raise") {
      throw std::runtime_error("Battery <1> failed & stopped");
    } else if (doc == "/file") {
      res.SetContentType("");
      res.ServeFile(file_);
    } else if (doc == "/big") {
      res.ServeFile(big_);
    } else if (doc == "/full") {
      throw DescriptorsExhausted();  // what a file answer meets when the room is taken
    } else if (doc == "/stream") {
      res.SetContentType("text/plain");
      res.SetContentStream(std::make_shared<std::istringstream>("streamed \xC3\xA9 bytes"));
    } else if (doc == "/short") {
      // A stream that ends before its announced length.
      res.SetContentStream(std::make_shared<std::istringstream>("12345"));
      res.SetContentLength(10);
    } else if (doc == "/made" || doc == "/made-fails") {
      // A body made as it is read, its length known only at its end: 200,000 numbered lines.
      res.SetContentType("text/plain");
      res.SetContentStream(std::make_shared<MadeStream>(doc == "/made-fails"));
      res.SetStreamedToEnd(true);
    } else if (doc == "/headlen") {
      res.SetContentType("application/octet-stream");
      res.SetContentLength(12345);  // what a HEAD answer for a file sets, without the file
    } else if (doc.starts_with("/inject/")) {
      // Header texts with a line break or NUL, as a careless handler could pass on from a URL.
      const std::string what = doc.substr(8), cookie = "\r\nSet-Cookie: session=attacker";
      res.SetContentText("injected");
      if (what == "location") res.Redirect("/a" + cookie);
      else if (what == "value") res.CustomHeaders().Set("X-Note", "a\nSet-Cookie: session=attacker");
      else if (what == "name") res.CustomHeaders().Set("X-A" + cookie, "1");
      else if (what == "nul") res.CustomHeaders().Set("X-Note", std::string("a\0Set-Cookie: b", 16));
      else if (what == "type") res.SetContentType("text/html" + cookie);
      else if (what == "charset") res.SetCharSet("utf-8" + cookie);
      else if (what == "disposition") res.SetContentDisposition("attachment" + cookie);
      else if (what == "reason") res.SetResponseText("OK" + cookie);
      else if (what == "realm") res.SetAuthRealm("R" + cookie);
      else if (what == "stream") {
        res.SetContentStream(std::make_shared<std::istringstream>("streamed"));
        res.CustomHeaders().Set("X-Note", "a" + cookie);
      }
    } else if (doc == "/echo") {
      std::string params;
      for (const auto& p : req.Params()) params += "[" + p + "]";
      res.SetContentText(req.Command() + " " + doc + " " + params + " body=" + req.PostData() +
                         " type=" + req.ContentType() + " from=" + req.RemoteIP());
    } else {
      res.SetContentText("page " + doc);
    }
  }

  std::string Curl(const std::string& args) {
    return qmtest::Run("curl -s -i --max-time 20 " + args).output;
  }

  static constexpr uintmax_t kBig = uintmax_t{64} << 20;
  qmtest::TempDir dir_;
  std::filesystem::path file_, big_;
  std::string fileBytes_;
  std::optional<HttpServer> server_;
  uint16_t port_ = 0;
  std::string base_;
  std::atomic<int> calls_{0}, contexts_{0};
  std::mutex mutex_;
  std::vector<uint16_t> remotePorts_;
  std::set<int> serials_;
};

}  // namespace

TEST_F(HttpServerTest, CurlSeesStatusesHeadersAndBodies) {
  NET_REQUIRE_TOOL("curl");
  Start();
  struct Case {
    std::string args;
    std::vector<std::string> expected;  // parts of curl's output, in any order
  } cases[] = {
      {"'" + base_ + "/hello%20world?a=1'",
       {"HTTP/1.1 200 OK\r\n", "Server: Quellmark Web Window\r\n",
        "Content-Type: text/html; charset=utf-8\r\n", "Expires: 0\r\n",
        "Cache-Control: No-Cache\r\n", "Content-Length: 17\r\n", "\r\n\r\npage /hello world"}},
      {base_ + "/auth",
       {"HTTP/1.1 401 Unauthorized\r\n",
        "WWW-Authenticate: Basic realm=\"Quellmark Web Interface\"\r\n",
        "\r\n\r\n<html>Access denied</html>"}},
      {"-u QuellMark:quibfen " + base_ + "/auth", {"HTTP/1.1 200 OK\r\n", "welcome QuellMark"}},
      {"-u quellmark:Quibfen " + base_ + "/auth", {"HTTP/1.1 401 Unauthorized\r\n"}},
      {base_ + "/alarms", {"HTTP/1.1 302 Found\r\n", "Location: /alarms/\r\n"}},
      {base_ + "/raise",
       {"HTTP/1.1 500 Internal Server Error\r\n", "Server: Quellmark Web Window\r\n",
        "\r\n\r\nBattery &lt;1&gt; failed &amp; stopped"}},
      {base_ + "/full",
       {"HTTP/1.1 503 Service Unavailable\r\n", "Connection: close\r\n", "Retry-After: 1\r\n"}},
      {base_ + "/stream",
       {"Content-Type: text/plain; charset=utf-8\r\n", "\r\n\r\nstreamed \xC3\xA9 bytes"}},
      {"-I " + base_ + "/file",
       {"HTTP/1.1 200 OK\r\n", "Content-Length: 200000\r\n",
        "Content-Type: application/octet-stream\r\n",
        "Content-Disposition: attachment; filename=\"data.dis\";\r\n"}},
      {"-I " + base_ + "/headlen",
       {"HTTP/1.1 200 OK\r\n", "Content-Length: 12345\r\n",
        "Content-Type: application/octet-stream; charset=utf-8\r\n"}},
      {"-X PUT " + base_ + "/echo", {"HTTP/1.1 200 OK\r\n", "Content-Length: 0\r\n"}},
      {"-X DELETE " + base_ + "/echo", {"HTTP/1.1 200 OK\r\n", "Content-Length: 0\r\n"}},
      {"--data-binary 'x=1&y=2' '" + base_ + "/echo?q=a+b'",
       {"\r\n\r\nPOST /echo [q=a b] body=x=1&y=2 type=application/x-www-form-urlencoded "
        "from=127.0.0.1"}},
  };
  int before = calls_.load();
  for (const auto& c : cases) {
    std::string out = Curl(c.args);
    for (const auto& part : c.expected)
      EXPECT_NE(out.find(part), std::string::npos) << c.args << "\n" << out << "\nno: " << part;
  }
  // PUT and DELETE are answered by the server alone.
  EXPECT_EQ(calls_.load() - before, static_cast<int>(std::size(cases)) - 2);
}

TEST_F(HttpServerTest, DownloadsAreByteForByteAndPostBodiesArriveWhole) {
  NET_REQUIRE_TOOL("curl");
  Start();
  auto out = dir_ / "download";
  auto r = qmtest::Run("curl -s -f --max-time 20 -o " + qmtest::ShellQuote(out.string()) + " " +
                       base_ + "/file");
  ASSERT_EQ(r.exitCode, 0);
  EXPECT_EQ(qmtest::ReadFile(out), fileBytes_);

  // A body near the limit, sent by curl with "Expect: 100-continue".
  std::string body(1000 * 1000, 'b');
  auto in = dir_ / "body";
  qmtest::WriteFile(in, body);
  std::string answer = Curl("-H 'Expect: 100-continue' --data-binary @" +
                            qmtest::ShellQuote(in.string()) + " " + base_ + "/echo");
  EXPECT_NE(answer.find("HTTP/1.1 100 Continue"), std::string::npos);
  EXPECT_NE(answer.find("body=" + body + " type="), std::string::npos);
}

// Requests that arrive together on one connection are answered in turn, each once: an answer that
// the socket takes at once goes on to the next request on the same thread, and a long row of them
// (here 3000) does not nest deeper and deeper.
TEST_F(HttpServerTest, ManyRequestsSentTogetherAreEachAnsweredInTurn) {
  Start();
  constexpr int kRequests = 3000;
  std::string requests;
  for (int i = 0; i < kRequests; ++i) requests += "GET /r" + std::to_string(i) + " HTTP/1.1\r\nHost: a\r\n\r\n";
  requests += "GET /last HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
  const int fd = nettest::ConnectLoopback(port_);
  ASSERT_GE(fd, 0);
  std::thread send([&] { nettest::SendAll(fd, requests); });
  const auto got = nettest::ReadUntilClosed(fd);
  send.join();
  ::close(fd);
  EXPECT_TRUE(got.closed);
  size_t at = 0;
  for (int i = 0; i < kRequests; ++i) {
    at = got.bytes.find("page /r" + std::to_string(i) + "HTTP/1.1 200", at);  // the next answer follows
    ASSERT_NE(at, std::string::npos) << "no answer, or one out of turn, to request " << i;
  }
  EXPECT_NE(got.bytes.find("page /last", at), std::string::npos);
}

TEST_F(HttpServerTest, PythonKeepsOneConnectionForSeveralRequestsAndHeadHasNoBody) {
  Start();
  static const char* kScript = R"(
import http.client, sys
c = http.client.HTTPConnection('127.0.0.1', int(sys.argv[1]), timeout=20)
for method, path in [('GET', '/one'), ('HEAD', '/file'), ('GET', '/two'), ('POST', '/echo')]:
    c.request(method, path, body=b'abc' if method == 'POST' else None)
    r = c.getresponse()
    data = r.read()
    print(r.status, r.getheader('Content-Length'), len(data), c.sock.getsockname()[1], data[:40])
)";
  auto r = nettest::RunPython(kScript, {std::to_string(port_)});
  std::istringstream lines(r.output);
  std::vector<std::vector<std::string>> rows;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::vector<std::string> row;
    for (std::string w; words >> w;) row.push_back(w);
    rows.push_back(row);
  }
  ASSERT_EQ(rows.size(), 4u) << r.output;
  for (const auto& row : rows) {
    ASSERT_GE(row.size(), 4u) << r.output;
    EXPECT_EQ(row[0], "200");
    EXPECT_EQ(row[3], rows[0][3]) << "the client's port changed: a new connection";
  }
  EXPECT_EQ(rows[0][4], "b'page");
  EXPECT_EQ(rows[1][1], "200000");  // HEAD: the length of the GET answer ...
  EXPECT_EQ(rows[1][2], "0");       // ... and no body
  EXPECT_EQ(rows[2][2], "9");       // "page /two": the next answer was read cleanly
  EXPECT_EQ(rows[3][4], "b'POST");

  std::lock_guard lock(mutex_);
  ASSERT_EQ(remotePorts_.size(), 4u);
  for (auto p : remotePorts_) EXPECT_EQ(p, remotePorts_[0]);
  EXPECT_EQ(serials_.size(), 4u);  // a fresh context for every request
}

// Bad requests get their status, the connection closes, and no handler runs; requests at the
// limits are answered.
TEST_F(HttpServerTest, BadAndOversizedRequestsGetTheirStatusAndClose) {
  Start();
  static const char* kScript = R"(
import http.client, socket, sys
port = int(sys.argv[1])
def raw(data):
    s = socket.create_connection(('127.0.0.1', port), timeout=20)
    try:
        s.sendall(data)
    except OSError:
        pass
    got = b''
    try:
        while True:
            d = s.recv(65536)
            if not d:
                break
            got += d
        closed = 'closed'
    except socket.timeout:
        closed = 'open'
    except ConnectionResetError:
        closed = 'reset'
    s.close()
    return (got.split(b' ')[1].decode() if got.startswith(b'HTTP/1.1 ') else '-') + ' ' + closed
def client(method, path, headers, body):
    c = http.client.HTTPConnection('127.0.0.1', port, timeout=20)
    c.request(method, path, body=body, headers=headers)
    r = c.getresponse()
    r.read()
    state = 'closed' if r.will_close else 'open'
    c.close()
    return '%d %s' % (r.status, state)
H = b'Host: x\r\n'
print('bad_escape', raw(b'GET /a%zz HTTP/1.1\r\n' + H + b'\r\n'))
print('nul_escape', raw(b'GET /a%00b HTTP/1.1\r\n' + H + b'\r\n'))
print('bad_query', raw(b'GET /a?x=%4 HTTP/1.1\r\n' + H + b'\r\n'))
print('bad_line', raw(b'GET / HTTP/1.1 extra\r\n' + H + b'\r\n'))
print('bad_version', raw(b'GET / HTTQ/1.1\r\n' + H + b'\r\n'))
print('bad_header', raw(b'GET / HTTP/1.1\r\nBad Header: x\r\n\r\n'))
print('bad_length', raw(b'POST / HTTP/1.1\r\nContent-Length: abc\r\n\r\n'))
C = b'POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n'
print('bad_chunk', raw(C + b'zz\r\n'))
print('big_chunk', raw(C + b'100001\r\n' + b'a' * 5000))
print('headers_over', client('GET', '/h', {'X-Big': 'a' * 9000}, None))
print('body_over', client('POST', '/b', {}, b'b' * (1024 * 1024 + 1)))
print('headers_at', client('GET', '/h', {'X-Big': 'a' * 7000}, None))
print('body_at', client('POST', '/b', {}, b'b' * (1024 * 1024)))
)";
  auto r = nettest::RunPython(kScript, {std::to_string(port_)});
  const char* expected[] = {"bad_escape 400 closed", "nul_escape 400 closed",
                            "bad_query 400 closed",  "bad_line 400 closed",
                            "bad_version 400 closed", "bad_header 400 closed",
                            "bad_length 400 closed", "bad_chunk 400 closed",
                            "big_chunk 413 closed",  "headers_over 431 closed",
                            "body_over 413 closed",  "headers_at 200 open",
                            "body_at 200 open"};
  for (const char* line : expected)
    EXPECT_NE(r.output.find(line), std::string::npos) << line << "\n" << r.output;
  EXPECT_EQ(calls_.load(), 2);  // only the two requests at the limits
}

// A request line that has ended and cannot be one (its version cannot be read) gets 400 as soon as
// the line ends, however short it is, while the client waits with its connection open; a line that
// may still become a request waits for its bytes. The idle time-out is far beyond the wait.
TEST_F(HttpServerTest, ARequestLineThatCannotBeOneGets400AsItEnds) {
  Start([](HttpServerOptions& o) { o.idleTimeout = std::chrono::seconds(150); });
  struct Case {
    std::string first, then;  // `then` is sent once `first` has had no answer
    std::string expected;     // the status, or "-" for none before `then`
  } cases[] = {
      {"GET / 1.1\r\n", "", "400"},
      {"GET / .1\r\n", "", "400"},
      {"GET / 1.1\r\n\r\n", "", "400"},
      {"GET / H\r\n", "", "400"},
      {"GET / HTTP/1.1\n", "", "400"},
      {"GET / HTTP/9.1\r\n", "", "400"},
      {"\r\n", "", "400"},
      {"\n", "", "400"},
      {"POST /echo 1.0\r\nContent-Length: 3\r\n\r\nabc", "", "400"},
      // Lines that may still become requests.
      {"GET / HTTP/1.", "1\r\nHost: a\r\n\r\n", "200"},
      {"GET / HTTP/1.1\r\n", "Host: a\r\n\r\n", "200"},
      {"GET / HT", "TP/1.0\r\n\r\n", "200"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.first));
    const int fd = nettest::ConnectLoopback(port_);
    ASSERT_GE(fd, 0);
    nettest::SendAll(fd, c.first);
    if (!c.then.empty()) {
      // No answer yet: the server waits for the rest of the line. (A short look: an answer that
      // came now would be the fault.)
      EXPECT_EQ(nettest::ReadUntil(fd, "\r\n\r\n", 300).bytes, "");
      nettest::SendAll(fd, c.then);
    }
    const auto got = nettest::ReadUntil(fd, "\r\n\r\n", 20000);
    ::close(fd);
    ASSERT_GE(got.bytes.size(), 12u) << "no answer: " << got.bytes;
    EXPECT_EQ(got.bytes.substr(9, 3), c.expected) << got.bytes;
  }
}

// A body made as it is read goes out without a length: in chunks to a HTTP/1.1 client (curl and
// Python read it whole, and the connection is kept), up to the connection's end to a HTTP/1.0
// client; one that fails on the way ends the connection without the last chunk, which the client
// sees as a body cut short, never as a whole one.
TEST_F(HttpServerTest, ABodyMadeAsItIsReadIsSentInChunksToItsEnd) {
  QM_REQUIRE_TOOL("curl");
  Start();
  const std::string whole = MadeStream::Lines(1, 200000);
  const std::string out = (dir_ / "made.txt").string();
  auto got = qmtest::Run("curl -s -D - -o " + out + " " + base_ + "/made");
  EXPECT_EQ(got.exitCode, 0);
  EXPECT_NE(got.output.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << got.output;
  EXPECT_EQ(got.output.find("Content-Length"), std::string::npos) << got.output;
  EXPECT_TRUE(qmtest::ReadFile(out) == whole);
  got = qmtest::Run("curl -s -0 -D - -o " + out + " " + base_ + "/made");
  EXPECT_EQ(got.exitCode, 0);
  EXPECT_EQ(got.output.find("Transfer-Encoding"), std::string::npos) << got.output;
  EXPECT_TRUE(qmtest::ReadFile(out) == whole);
  got = qmtest::Run("curl -s -o " + out + " " + base_ + "/made-fails");
  EXPECT_NE(got.exitCode, 0);
  const std::string cut = qmtest::ReadFile(out);
  EXPECT_LT(cut.size(), whole.size());
  EXPECT_TRUE(whole.compare(0, cut.size(), cut) == 0);
  // Two answers on one connection: the first one's end is its last chunk.
  const auto both = nettest::RunPython(R"PY(
import http.client, sys
c = http.client.HTTPConnection("127.0.0.1", int(sys.argv[1]))
for _ in range(2):
    c.request("GET", "/made")
    r = c.getresponse()
    body = r.read()
    print(r.status, r.getheader("Transfer-Encoding"), len(body), body.endswith(b"200000\n"))
)PY", {std::to_string(port_)});
  EXPECT_EQ(both.output, "200 chunked " + std::to_string(whole.size()) + " True\n200 chunked " +
                             std::to_string(whole.size()) + " True\n");
}

TEST_F(HttpServerTest, ShortStreamAndIdleConnectionEndTheConnection) {
  Start([](HttpServerOptions& o) { o.idleTimeout = std::chrono::milliseconds(300); });
  // The announced length cannot be met: the connection closes after the bytes there are.
  auto got = Exchange(port_, "GET /short HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(got.closed);
  EXPECT_NE(got.bytes.find("Content-Length: 10\r\n"), std::string::npos);
  EXPECT_EQ(got.bytes.substr(got.bytes.size() - 5), "12345");

  // A connection that sends nothing is closed after the idle time-out.
  int fd = nettest::ConnectLoopback(port_);
  ASSERT_GE(fd, 0);
  auto idle = nettest::ReadUntilClosed(fd);
  ::close(fd);
  EXPECT_TRUE(idle.closed);
  EXPECT_EQ(idle.bytes, "");
}

// Idle clients under a low descriptor limit: the server never fills the table (the connections
// that would take its last descriptors are closed at once; a full table used to end the sanitizer
// build in the accept retry), says so once in the log, and answers again once the clients are gone.
TEST_F(HttpServerTest, IdleClientsNeverFillTheDescriptorTable) {
  // The server may log until it stops (after this body): the lines outlive the body.
  struct Lines {
    std::mutex lock;
    std::vector<std::string> lines;
  };
  auto log = std::make_shared<Lines>();
  auto count = [log](const std::string& text) {
    std::lock_guard lock(log->lock);
    return std::count_if(log->lines.begin(), log->lines.end(),
                         [&](const std::string& l) { return l.find(text) != std::string::npos; });
  };
  Start([log](HttpServerOptions& o) {
    o.onLog = [log](const std::string& line) {
      std::lock_guard lock(log->lock);
      log->lines.push_back(line);
    };
  });
  // A first request: the server's threads are past their start.
  EXPECT_NE(Exchange(port_, "GET /before HTTP/1.0\r\n\r\n").bytes.find("page /before"), std::string::npos);
  // A soft limit 64 above the descriptors open now, restored whatever happens.
  nettest::ScopedDescriptorLimit limit(64);
  ASSERT_TRUE(limit.ok());
  {
    // 200 idle clients in another process: the server keeps what its table allows and closes the
    // rest at once (they read the end of their stream).
    auto clients = nettest::IdleClients(port_, 200);
    const std::string out = clients->WaitForOutput(" clients", 60000);
    const size_t at = out.find("closed ");
    ASSERT_NE(at, std::string::npos) << "the clients did not finish: " << out;
    EXPECT_GT(std::stoi(out.substr(at + 7)), 0) << out;
    // The line follows the close that the clients saw, on the accepting thread.
    const std::string line =
        "HTTP server on port " + std::to_string(port_) + ": cannot accept connections (Too many open files); trying again";
    EXPECT_TRUE(nettest::WaitFor([&] { return count(line) > 0; }));
    EXPECT_EQ(count(line), 1);
  }
  // The clients are gone: once the server has closed their connections a request is answered
  // again, and the end of the episode is told.
  const auto deadline = std::chrono::steady_clock::now() + qmtest::Scaled(std::chrono::seconds(60));
  bool answered = false;
  while (!answered && std::chrono::steady_clock::now() < deadline)
    answered = Exchange(port_, "GET /after HTTP/1.0\r\n\r\n").bytes.find("page /after") != std::string::npos;
  EXPECT_TRUE(answered);
  // Each episode is told once as it begins and once as it ends (the clients' connections that
  // waited in the backlog may make a few more).
  EXPECT_GE(count("accepting connections again"), 1);
  EXPECT_EQ(count("accepting connections again"), count("cannot accept connections"));
}

// A server that leaves more descriptors free keeps room for another one: under a low descriptor
// limit the clients of the first fill only its share, and the second, which leaves the common
// reserve alone, answers while they hold on. Clients that ask for a large file and read nothing of
// it hold two descriptors each: the file's counts against the first server's room as the socket's
// does (an answer whose file would take what it leaves free is refused with 503).
TEST_F(HttpServerTest, SpareDescriptorsKeepRoomForAnotherServer) {
  struct Case {
    const char* what;
    int clients;
    std::string request;
    int spare;  // above the common reserve
  } cases[] = {
      {"idle clients", 200, "", 24},
      {"clients of a file", 60, "GET /big HTTP/1.1\r\nHost: a\r\n\r\n", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (server_) server_->Stop();
    Start([&c](HttpServerOptions& o) {
      o.spareDescriptors = kFreeDescriptors + c.spare;
      o.idleTimeout = std::chrono::seconds(150);  // the clients hold on as long as the test needs
      o.writeTimeout = std::chrono::seconds(150);
    });
    HttpServerOptions o;
    o.bindAddress = "127.0.0.1";
    o.port = 0;
    o.threads = 2;
    HttpServer other(o);
    other.SetOnCommand([](HttpContext&, HttpRequest& req, HttpResponse& res) { res.SetContentText("page " + req.Document()); });
    other.Start();
    // Both are past their start, and a file was answered, before the limit comes down.
    EXPECT_EQ(Exchange(port_, "HEAD /big HTTP/1.0\r\n\r\n").bytes.rfind("HTTP/1.0 200", 0), 0u);
    EXPECT_NE(Exchange(other.Port(), "GET /before HTTP/1.0\r\n\r\n").bytes.find("page /before"), std::string::npos);
    nettest::ScopedDescriptorLimit limit(64);
    ASSERT_TRUE(limit.ok());
    auto clients = nettest::IdleClients(port_, c.clients, c.request);
    const std::string out = clients->WaitForOutput(" clients", 60000);
    ASSERT_NE(out.find("closed "), std::string::npos) << "the clients did not finish: " << out;
    // One request, with a wait generous for a busy machine: it is answered while the clients of the
    // first server hold every descriptor that server may take.
    const auto got = Exchange(other.Port(), "GET /other HTTP/1.0\r\n\r\n", 30000);
    EXPECT_NE(got.bytes.find("page /other"), std::string::npos) << got.bytes;
    EXPECT_GT(server_->ConnectionCount(), 0u);
    other.Stop();
  }
}

// At most maxConnections at once, and at most maxConnectionsPerAddress of one client address: a
// connection accepted beyond either is closed at once (its client reads the end of its stream) and
// told through onRefused with what was full; the ones kept are served, a client of another address
// still finds room while one address holds its share, and once the kept ones have gone a new
// connection of the first address is served again.
TEST_F(HttpServerTest, ConnectionsBeyondTheLimitOrTheirAddressShareAreClosedAtOnce) {
  struct Refusals {
    std::mutex lock;
    std::vector<std::string> told;  // "share 127.0.0.1" or "full 127.0.0.3"
  };
  auto refusals = std::make_shared<Refusals>();  // the server may outlive this body
  auto told = [refusals] {
    std::lock_guard lock(refusals->lock);
    return refusals->told;
  };
  Start([refusals](HttpServerOptions& o) {
    o.maxConnections = 4;
    o.maxConnectionsPerAddress = 2;
    o.idleTimeout = std::chrono::seconds(150);
    o.onRefused = [refusals](HttpRefusal aWhy, const std::string& aAddress) {
      std::lock_guard lock(refusals->lock);
      refusals->told.push_back((aWhy == HttpRefusal::kAddressShare ? "share " : "full ") + aAddress);
    };
  });
  struct Attempt {
    const char* from;
    bool kept;
  } attempts[] = {
      {"127.0.0.1", true},  {"127.0.0.1", true},  {"127.0.0.1", false}, {"127.0.0.1", false},
      {"127.0.0.2", true},  {"127.0.0.2", true},  {"127.0.0.3", false},
  };
  std::vector<int> kept;
  std::vector<std::string> expectedRefusals;
  for (const Attempt& a : attempts) {
    SCOPED_TRACE(std::string(a.from) + " " + std::to_string(kept.size()) + " kept");
    const int fd = nettest::ConnectLoopback(port_, a.from);
    ASSERT_GE(fd, 0);
    if (a.kept) {
      kept.push_back(fd);
      ASSERT_TRUE(nettest::WaitFor([&] { return server_->ConnectionCount() == kept.size(); }));
      continue;
    }
    const auto got = nettest::ReadUntilClosed(fd, 60000);
    ::close(fd);
    EXPECT_TRUE(got.closed);
    EXPECT_EQ(got.bytes, "");
    expectedRefusals.push_back((kept.size() == 4 ? "full " : "share ") + std::string(a.from));
  }
  // Told after the close, on the accepting thread.
  EXPECT_TRUE(nettest::WaitFor([&] { return told().size() == expectedRefusals.size(); })) << told().size();
  EXPECT_EQ(told(), expectedRefusals);
  EXPECT_EQ(server_->ConnectionCount(), 4u);
  for (int fd : kept) {
    nettest::SendAll(fd, "GET /kept HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    const auto got = nettest::ReadUntilClosed(fd, 60000);
    ::close(fd);
    EXPECT_NE(got.bytes.find("page /kept"), std::string::npos) << got.bytes;
  }
  ASSERT_TRUE(nettest::WaitFor([&] { return server_->ConnectionCount() == 0; }));
  for (int i = 0; i < 3; ++i) {
    const int fd = nettest::ConnectLoopback(port_, "127.0.0.1");
    ASSERT_GE(fd, 0);
    nettest::SendAll(fd, "GET /again HTTP/1.0\r\n\r\n");
    EXPECT_NE(nettest::ReadUntilClosed(fd, 60000).bytes.find("page /again"), std::string::npos);
    ::close(fd);
    // The server counts a connection until its own end of it is done, which may come after the
    // client has read the close: the next one of this address waits for that, or two that are
    // ending could hold the address's share.
    ASSERT_TRUE(nettest::WaitFor([&] { return server_->ConnectionCount() == 0; }));
  }
  EXPECT_EQ(told().size(), expectedRefusals.size());
}

// onTick comes after a refused connection, about once a second for as long as it says that
// something is held back, and again after the next refusal; once more, with `stopping`, as the
// server stops: after that no refusal can come. A server that refuses nothing has no tick to wake
// for: no tick comes before the first refusal, nor after one that held nothing back.
TEST_F(HttpServerTest, TicksWhileARefusalIsHeldBackAndOnceMoreAtTheStop) {
  struct Ticks {
    std::atomic<int> running{0}, stopping{0}, refused{0}, holdFor{0};
    std::atomic<bool> afterStop{false};
  };
  auto ticks = std::make_shared<Ticks>();
  Start([ticks](HttpServerOptions& o) {
    o.maxConnections = 1;
    o.idleTimeout = std::chrono::seconds(150);
    o.onRefused = [ticks](HttpRefusal, const std::string&) { ++ticks->refused; };
    o.onTick = [ticks](bool aStopping) {
      if (ticks->stopping.load() > 0) ticks->afterStop = true;
      ++(aStopping ? ticks->stopping : ticks->running);
      // Held back for the number of ticks the test asks for.
      return !aStopping && ticks->running.load() < ticks->holdFor.load();
    };
  });
  // Answers without a refusal bring no tick.
  for (int i = 0; i < 3; ++i) {
    EXPECT_NE(Exchange(port_, "GET /plain HTTP/1.0\r\n\r\n").bytes.find("page /plain"), std::string::npos);
    ASSERT_TRUE(nettest::WaitFor([&] { return server_->ConnectionCount() == 0; }));
  }
  EXPECT_EQ(ticks->running.load(), 0);
  const int held = nettest::ConnectLoopback(port_);
  ASSERT_GE(held, 0);
  ASSERT_TRUE(nettest::WaitFor([&] { return server_->ConnectionCount() == 1; }));
  const auto refuse = [&] {
    const int fd = nettest::ConnectLoopback(port_);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(nettest::ReadUntilClosed(fd, 60000).closed);
    ::close(fd);
  };
  // Held back for two ticks: they come, and the tick that says nothing is held is the last.
  ticks->holdFor = 2;
  refuse();
  EXPECT_TRUE(nettest::WaitFor([&] { return ticks->running.load() >= 2; })) << ticks->running.load();
  // The next refusal arms the tick again.
  ticks->holdFor = 4;
  refuse();
  EXPECT_TRUE(nettest::WaitFor([&] { return ticks->running.load() >= 4; })) << ticks->running.load();
  EXPECT_EQ(ticks->refused.load(), 2);
  EXPECT_EQ(ticks->stopping.load(), 0);
  ::close(held);
  server_->Stop();
  EXPECT_EQ(ticks->stopping.load(), 1);
  server_->Stop();
  EXPECT_EQ(ticks->stopping.load(), 1) << "a server that is not running does not stop again";
  EXPECT_FALSE(ticks->afterStop.load());
}

// The length that a client declares reserves nothing: a client that announces 512 MiB and sends
// 4 MiB of it costs the server about what it sent. (The server's buffers for reading stay far below
// 4 MiB, so the growth that the wait looks for comes from the body alone.)
TEST_F(HttpServerTest, ADeclaredBodyLengthReservesNothing) {
  Start([](HttpServerOptions& o) {
    o.bodyLimit = size_t{1} << 30;
    o.idleTimeout = std::chrono::seconds(150);
  });
  EXPECT_NE(Exchange(port_, "GET /before HTTP/1.0\r\n\r\n").bytes.find("page /before"), std::string::npos);
  constexpr size_t kMiB = 1024 * 1024;
  const double before = static_cast<double>(qmtest::AllocatedBytes());
  const auto grown = [&] { return (static_cast<double>(qmtest::AllocatedBytes()) - before) / kMiB; };
  const int fd = nettest::ConnectLoopback(port_);
  ASSERT_GE(fd, 0);
  nettest::SendAll(fd, "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(512 * kMiB) + "\r\n\r\n" +
                           std::string(4 * kMiB, 'b'));
  ASSERT_TRUE(nettest::WaitFor([&] { return grown() >= 4; })) << "the server did not take the body: " << grown();
  const double mib = grown();
  ::close(fd);
  EXPECT_LT(mib, 64) << "MiB held for 4 MiB sent";
}

// A body is read as it arrives: each piece gives the client the idle time-out again, so a body that
// keeps coming, slowly, is answered whole, while one that stops coming is closed unanswered.
TEST_F(HttpServerTest, ABodyThatKeepsComingOutlivesTheIdleTimeOut) {
  Start([](HttpServerOptions& o) {
    o.idleTimeout = std::chrono::seconds(2);
    o.leastRate = 200;  // bytes a second: the body comes at 500
  });
  constexpr int kPieces = 20;  // 200 ms apart: four seconds in all, a tenth of the time-out each
  std::string body;
  for (int i = 0; i < kPieces; ++i) body += std::string(100, static_cast<char>('a' + i));
  const std::string header =
      "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  const int slow = nettest::ConnectLoopback(port_);
  ASSERT_GE(slow, 0);
  nettest::SendAll(slow, header);
  for (int i = 0; i < kPieces; ++i) {
    ::poll(nullptr, 0, 200);  // the client's pace, not a wait for the server
    nettest::SendAll(slow, body.substr(static_cast<size_t>(i) * 100, 100));
  }
  const auto got = nettest::ReadUntil(slow, " type=", 60000);
  ::close(slow);
  EXPECT_NE(got.bytes.find("body=" + body + " type="), std::string::npos) << got.bytes.substr(0, 200);

  const int stopped = nettest::ConnectLoopback(port_);
  ASSERT_GE(stopped, 0);
  nettest::SendAll(stopped, header + body.substr(0, body.size() / 2));
  const auto none = nettest::ReadUntilClosed(stopped, 60000);
  ::close(stopped);
  EXPECT_TRUE(none.closed);
  EXPECT_EQ(none.bytes, "");
}

// A body must come at the least rate, after a grace of the idle time-out and over the recent rate
// window: one that trickles a byte every 200 ms, each piece well within the idle time-out, is closed
// unanswered once it falls behind, though it never stops; so is one that sent 600 KB at once before
// it began to trickle (counted from the end of the header, that head start bought it ten minutes).
TEST_F(HttpServerTest, ABodyBelowTheLeastRateIsClosedThoughItKeepsComing) {
  Start([](HttpServerOptions& o) {
    o.idleTimeout = std::chrono::seconds(1);
    o.leastRate = 1000;
    o.rateWindow = std::chrono::seconds(2);
  });
  for (const size_t atOnce : {size_t{0}, size_t{600} * 1000}) {
    SCOPED_TRACE(std::to_string(atOnce) + " bytes at once");
    const int fd = nettest::ConnectLoopback(port_);
    ASSERT_GE(fd, 0);
    nettest::SendAll(fd, "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 1000000\r\n\r\n" +
                             std::string(atOnce, 'a'));
    // A minute of trickling at most, far more than the window.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    nettest::Received got;
    int sent = 0;
    while (!got.closed && std::chrono::steady_clock::now() < until) {
      nettest::SendAll(fd, "b");
      ++sent;
      got = nettest::ReadUntilClosed(fd, 200);  // also the client's pace
    }
    ::close(fd);
    EXPECT_TRUE(got.closed) << sent << " bytes sent";
    EXPECT_EQ(got.bytes, "");
  }
}

// An answer must be taken at the least rate, after a grace of the idle time-out and over the recent
// rate window, and without a pause longer than the write time-out: the server ends the connection
// of a client that reads too slowly, or stops reading for a while, before it has the answer (what
// the sockets' buffers hold still reaches the client, slowly: the server's own count tells the
// end), also when it took megabytes at once before it began to trickle (counted from the answer's
// start, that head start bought it minutes); one that reads at pace has it whole, and one that reads
// steadily above the rate is served on, though the socket's queue, full, takes the server's writes
// only now and then.
TEST_F(HttpServerTest, AnAnswerTakenTooSlowlyIsCut) {
  Start([](HttpServerOptions& o) {
    o.idleTimeout = std::chrono::seconds(1);
    o.leastRate = 20 * 1000;
    o.rateWindow = std::chrono::seconds(2);
    o.writeTimeout = std::chrono::seconds(2);
  });
  enum Outcome { kCut, kWhole, kServedOn };
  struct Case {
    const char* what;
    size_t atOnce;  // bytes read as fast as they come before the pace below
    int pauseMs;    // before the first read at that pace
    int everyMs;    // between reads, 0: none
    size_t piece;   // bytes a read takes at most
    int readMs;     // how long the client reads, 0: until the end
    Outcome outcome;
  } cases[] = {
      {"reads at most 4 KB a second", 0, 0, 200, 800, 0, kCut},
      {"pauses 5 s", 0, 5000, 0, 65536, 0, kCut},
      {"reads at once", 0, 0, 0, 65536, 0, kWhole},
      {"reads up to 200 KB a second for 6 s", 0, 0, 20, 4096, 6000, kServedOn},
      // 8 MB at 20 KB/s is 400 s ahead of the rate; the client then reads 4 KB a second, and reads
      // for no longer than a minute.
      {"reads 8 MB at once, then at most 4 KB a second", 8u << 20, 0, 200, 800, 60000, kCut},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(nettest::WaitFor([&] { return server_->ConnectionCount() == 0; }));
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    nettest::SendAll(fd, "GET /big HTTP/1.1\r\nHost: a\r\n\r\n");
    ASSERT_TRUE(nettest::WaitFor([&] { return server_->ConnectionCount() == 1; }));
    std::vector<char> buffer(std::max<size_t>(c.piece, 65536));
    uintmax_t total = 0;
    while (total < c.atOnce && server_->ConnectionCount() > 0) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
      if (n <= 0) break;
      total += static_cast<uintmax_t>(n);
    }
    ASSERT_GE(total, c.atOnce);
    buffer.resize(c.piece);
    ::poll(nullptr, 0, c.pauseMs);  // the client's pace, not a wait for the server
    const auto start = std::chrono::steady_clock::now();
    const auto until = start + qmtest::Scaled(std::chrono::seconds(120));
    while (server_->ConnectionCount() > 0 && total < kBig && std::chrono::steady_clock::now() < until) {
      if (c.readMs > 0 && std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(c.readMs)) break;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
      if (n <= 0) break;
      total += static_cast<uintmax_t>(n);  // the header too: the whole body and more is the whole answer
      if (c.everyMs > 0) ::poll(nullptr, 0, c.everyMs);
    }
    const size_t served = server_->ConnectionCount();
    ::close(fd);
    switch (c.outcome) {
      case kWhole:
        EXPECT_GE(total, kBig);
        break;
      case kCut:
        EXPECT_EQ(served, 0u) << "the server still serves it, " << total << " bytes read";
        EXPECT_LT(total, kBig);
        break;
      case kServedOn:
        EXPECT_EQ(served, 1u) << "the server ended it, " << total << " bytes read";
        EXPECT_GT(total, 6u * 20 * 1000) << "read more slowly than meant";
        break;
    }
  }
}

TEST_F(HttpServerTest, PortInUseAndBadAddressAreBindFailures) {
  Start();
  HttpServerOptions o;
  o.bindAddress = "127.0.0.1";
  o.port = port_;
  HttpServer second(o);
  try {
    second.Start();
    FAIL() << "bound a port in use";
  } catch (const CouldNotBindSocket& e) {
    EXPECT_EQ(e.Port(), port_);
    EXPECT_EQ(e.SysError(), EADDRINUSE);
  }
  EXPECT_FALSE(second.Active());
  o.bindAddress = "not-an-address";
  HttpServer third(o);
  EXPECT_THROW(third.Start(), CouldNotBindSocket);
  // The first server still serves; Stop and Start again work.
  EXPECT_EQ(Exchange(port_, "GET /x HTTP/1.0\r\n\r\n").bytes.substr(0, 12), "HTTP/1.0 200");
  server_->Stop();
  EXPECT_FALSE(server_->Active());
  server_->Stop();
  server_->Start();
  auto again = Exchange(server_->Port(), "GET /x HTTP/1.0\r\n\r\n");
  EXPECT_EQ(again.bytes.substr(0, 12), "HTTP/1.0 200");
}

// Stop while handlers run: one waits for the main thread (which is busy stopping the server) and
// must give up; another is finishing work and must be waited for.
TEST_F(HttpServerTest, StopFailsWaitingMainThreadCallsAndWaitsForRunningHandlers) {
  plat::MessageQueue mainLoop([](const plat::Message& m) { plat::DispatchMainThreadCall(m); });
  std::mutex m;
  std::condition_variable cv;
  int entered = 0;
  bool stopBegun = false, release = false;
  std::atomic<bool> mainCallRan{false}, mainCallFailed{false}, workFinished{false};

  HttpServerOptions o;
  o.bindAddress = "127.0.0.1";
  o.port = 0;
  HttpServer server(o);
  server.SetOnCommand([&](HttpContext&, HttpRequest& req, HttpResponse& res) {
    {
      std::lock_guard lock(m);
      ++entered;
    }
    cv.notify_all();
    if (req.Document() == "/main") {
      try {
        plat::RunOnMainThread(mainLoop, [&] { mainCallRan = true; }, plat::CurrentCallStopToken());
      } catch (const plat::MainThreadCallFailed&) {
        mainCallFailed = true;
        throw;
      }
    } else {
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return release; });
      workFinished = true;
    }
    res.SetContentText("done");
  });
  server.Start();
  std::thread c1([&] { Exchange(server.Port(), "GET /main HTTP/1.1\r\n\r\n"); });
  std::thread c2([&] { Exchange(server.Port(), "GET /work HTTP/1.1\r\n\r\n"); });
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return entered == 2; });
  }
  // Releases the working handler only once Stop has begun.
  std::thread releaser([&] {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return stopBegun; });
    release = true;
    cv.notify_all();
  });
  {
    std::lock_guard lock(m);
    stopBegun = true;
  }
  cv.notify_all();
  server.Stop();
  EXPECT_TRUE(workFinished.load());  // Stop waited for it
  EXPECT_TRUE(mainCallFailed.load());
  mainLoop.ProcessMessages();
  EXPECT_FALSE(mainCallRan.load());  // the cancelled call never runs
  releaser.join();
  c1.join();
  c2.join();
}

// Each connection stays on one pool thread: while a handler is busy, new connections go to the
// other threads and are answered; the busy one answers once its handler ends.
TEST_F(HttpServerTest, ASlowHandlerHoldsUpNoNewConnection) {
  std::mutex m;
  std::condition_variable cv;
  bool entered = false, release = false;
  HttpServerOptions o;
  o.bindAddress = "127.0.0.1";
  o.port = 0;
  o.threads = 3;
  HttpServer server(o);
  server.SetOnCommand([&](HttpContext&, HttpRequest& req, HttpResponse& res) {
    if (req.Document() == "/slow") {
      std::unique_lock lock(m);
      entered = true;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
    }
    res.SetContentText("page " + req.Document());
  });
  server.Start();
  nettest::Received slow;
  std::thread c1([&] { slow = Exchange(server.Port(), "GET /slow HTTP/1.1\r\n\r\n"); });
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return entered; });
  }
  for (int i = 0; i < 10; ++i) {
    auto quick = Exchange(server.Port(), "GET /quick HTTP/1.1\r\n\r\n");
    ASSERT_EQ(quick.bytes.substr(0, 15), "HTTP/1.1 200 OK") << "connection " << i;
    EXPECT_NE(quick.bytes.find("page /quick"), std::string::npos);
  }
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  c1.join();
  EXPECT_EQ(slow.bytes.substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_NE(slow.bytes.find("page /slow"), std::string::npos);
  server.Stop();
}

// A header text with CR, LF or NUL never goes out: the answer is a 500 without the injected line,
// one log line names the field, and the connection serves the next request.
TEST_F(HttpServerTest, HeaderTextsWithLineBreaksAreNeverSent) {
  std::mutex logMutex;
  std::vector<std::string> log;
  Start([&](HttpServerOptions& o) {
    o.onLog = [&](const std::string& line) {
      std::lock_guard lock(logMutex);
      log.push_back(line);
    };
  });
  const std::pair<const char*, const char*> cases[] = {
      {"location", "Location"},          {"value", "X-Note"}, {"name", "(custom name)"},
      {"nul", "X-Note"},                 {"type", "Content-Type"}, {"charset", "Content-Type"},
      {"disposition", "Content-Disposition"}, {"reason", "Status"}, {"realm", "WWW-Authenticate"},
      {"stream", "X-Note"},
  };
  for (const auto& [what, field] : cases) {
    SCOPED_TRACE(what);
    const auto got = Exchange(port_, "GET /inject/" + std::string(what) +
                                         " HTTP/1.1\r\nHost: a\r\n\r\nGET /after HTTP/1.1\r\n\r\n");
    EXPECT_EQ(got.bytes.rfind("HTTP/1.1 500 Internal Server Error\r\n", 0), 0u) << got.bytes;
    EXPECT_EQ(got.bytes.find("Set-Cookie"), std::string::npos) << got.bytes;
    EXPECT_EQ(got.bytes.find("injected"), std::string::npos);
    EXPECT_NE(got.bytes.find("page /after"), std::string::npos) << "the connection goes on";
    std::lock_guard lock(logMutex);
    ASSERT_FALSE(log.empty());
    EXPECT_NE(log.back().find(std::string("header field ") + field + " holds CR, LF or NUL"), std::string::npos)
        << log.back();
    EXPECT_NE(log.back().find("/inject/"), std::string::npos) << log.back();
  }
  std::lock_guard lock(logMutex);
  EXPECT_EQ(log.size(), std::size(cases));
}

// Mutated requests over raw sockets: a status line or a close, never a crash; afterwards a good
// request is answered.
TEST_F(HttpServerTest, FuzzedRawRequests) {
  Start([](HttpServerOptions& o) { o.idleTimeout = std::chrono::milliseconds(2000); });
  const std::vector<std::string> seeds = {
      "GET /api/v1/system?x=1 HTTP/1.1\r\nHost: a\r\n"
      "Authorization: Basic cXVlbGxtYXJrOnF1aWJmZW4=\r\n\r\n",
      "POST /echo HTTP/1.1\r\nContent-Type: application/json; charset=utf-8\r\n"
      "Content-Length: 7\r\n\r\n{\"a\":1}",
      "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
      "HEAD /file HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET / HTTP/1.1\r\n\r\n",
  };
  const std::string tokens[] = {"\r\n", "%", "%0", "%00", " ", ":", "\xff", std::string(1, '\0'),
                                "9999999999999999", "Content-Length: 5\r\n",
                                "Transfer-Encoding: chunked\r\n", "?", "/.."};
  std::mt19937 rng(4242);
  for (int i = 0; i < 400; ++i) {
    std::string req = seeds[rng() % seeds.size()];
    for (int e = 0, n = 1 + static_cast<int>(rng() % 4); e < n; ++e) {
      size_t pos = rng() % (req.size() + 1);
      switch (rng() % 4) {
        case 0: req.insert(pos, tokens[rng() % std::size(tokens)]); break;
        case 1: if (pos < req.size()) req.erase(pos, 1 + rng() % 8); break;
        case 2: if (pos < req.size()) req[pos] = static_cast<char>(rng() % 256); break;
        default: req.insert(pos, std::string(rng() % 3000, static_cast<char>('A' + rng() % 26)));
      }
    }
    auto got = Exchange(port_, req);
    ASSERT_TRUE(got.closed) << "no close for: " << req;
    if (!got.bytes.empty()) {
      ASSERT_TRUE(got.bytes.rfind("HTTP/1.", 0) == 0 && got.bytes.size() >= 12 &&
                  std::isdigit(static_cast<unsigned char>(got.bytes[9])))
          << got.bytes.substr(0, 80);
    }
  }
  auto good = Exchange(port_, "GET /after HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(good.bytes.substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_NE(good.bytes.find("page /after"), std::string::npos);
}
