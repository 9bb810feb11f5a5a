// The local socket transport with real peers (Python's struct, hashlib and hmac; socat), and the
// message window answered in process.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "PipeTestClient.h"
#include "UriTestSupport.h"
#include "testsupport/Fuzz.h"
#include "platform/typeinfo/Describe.h"
#include "testsupport/TestSupport.h"

namespace uritest {

BOOST_DESCRIBE_STRUCT(TUriItem, (TSQLRecord), (Name, Qty, Data))
QM_TYPEINFO_CLASS(TUriItem, "uUriTest")
BOOST_DESCRIBE_STRUCT(TUriMem, (TSQLRecord), (Code, Qty))
QM_TYPEINFO_CLASS(TUriMem, "uUriTest")

namespace {

const char* const kPython = "/usr/bin/python3";

// The framing as a Python peer writes and reads it.
const char* const kPyClient = R"PY(
import socket, struct, sys, json, hashlib, hmac
MAGIC = 0xA5ABA5AB
def ps(b):
    return struct.pack('<I', len(b)) + b
def request(url, method, body=b''):
    return struct.pack('<I', MAGIC) + ps(url.encode()) + ps(method.encode()) + ps(body)
def recvall(s, n):
    b = b''
    while len(b) < n:
        c = s.recv(n - len(b))
        if not c:
            raise EOFError()
        b += c
    return b
def answer(s):
    status, state = struct.unpack('<II', recvall(s, 8))
    head = recvall(s, struct.unpack('<I', recvall(s, 4))[0])
    body = recvall(s, struct.unpack('<I', recvall(s, 4))[0])
    return status, state, head.decode(), body.decode()
def parse(data):
    out = []
    while data:
        status, state = struct.unpack('<II', data[:8]); data = data[8:]
        parts = []
        for _ in range(2):
            n = struct.unpack('<I', data[:4])[0]; parts.append(data[4:4 + n].decode()); data = data[4 + n:]
        out.append((status, state, parts[0], parts[1]))
    return out
def connect(path):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(path)
    s.settimeout(5)
    return s
def closed(s):
    try:
        return s.recv(1) == b''
    except (ConnectionResetError, socket.timeout):
        return True
)PY";

// Puts the shared framing helpers in front of Body, writes both as one script to a temporary
// folder and runs it with Args, which the script sees from sys.argv[1] on. Standard error is
// merged into the returned text, so a Python traceback shows up in the caller's failed comparison.
std::string RunPy(const std::string& Body, const std::vector<std::string>& Args, const std::string& Input = {}) {
  qmtest::TempDir d;
  qmtest::WriteFile(d / "peer.py", std::string(kPyClient) + Body);
  std::string cmd = std::string(kPython) + " " + qmtest::ShellQuote((d / "peer.py").string());
  for (const std::string& a : Args) cmd += " " + qmtest::ShellQuote(a);
  return qmtest::Run(cmd + " 2>&1", Input).output;
}

// Starts a server without authentication that holds three items and listens on a socket in the
// test's own folder. The tests reach it through path, either from Python or with the C++ pipe
// client.
class PipeServer : public UriServer {
 protected:
  void SetUp() override {
    // The folder is a static setting, so it is chosen before the export that creates the socket
    // there.
    TSQLRestServerNamedPipe::SetSocketFolder(dir.str());
    Open(false);
    // Row i gets the name "item" plus i and the quantity i, so on a new table the ID, name and
    // quantity agree: a GET of item 2 must give item2 with Qty 2.
    for (int i = 1; i <= 3; ++i) AddItem(FormatUTF8("item%", {i}), i);
    ASSERT_TRUE(server->ExportServerNamedPipe("Test"));
    path = (dir / "Sqlite3_Test").string();
  }
  void TearDown() override {
    UriServer::TearDown();
    // Both settings are static and outlive the fixture. Without these two lines the folder of a
    // finished test, or the short idle time of SilentAndIdleClientsAreClosed, would carry over to
    // the next test in the process.
    TSQLRestServerNamedPipe::SetSocketFolder(std::string());
    TSQLRestServerNamedPipe::SetIdleTimeout(0);
  }
  std::string path;
};

}  // namespace

TEST_F(PipeServer, NamesModeAndExclusivity) {
  // A short name such as Test gets the local pipe prefix and Sqlite3_ in front. A name that is
  // already a full pipe path is kept as it is, and only its last part, here Mine, becomes the file
  // name in the socket folder.
  EXPECT_EQ(server->ExportedNamedPipe()->PipeName(), "\\\\.\\pipe\\Sqlite3_Test");
  EXPECT_EQ(TSQLRestServerNamedPipe::PipeNameOf("\\\\server\\pipe\\Mine"), "\\\\server\\pipe\\Mine");
  EXPECT_EQ(TSQLRestServerNamedPipe::SocketPathOf("\\\\server\\pipe\\Mine"), dir.str() + "/Mine");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // The mask keeps the nine permission bits. 0600 leaves reading and writing to the owner alone,
  // so other ordinary accounts cannot connect.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(server->NoAJAXJSON());
  EXPECT_FALSE(server->ExportServerNamedPipe("Other"));  // one listener per server
  // An open pipe also rules out the two other ways to export the server, the message window and
  // the in-process one.
  EXPECT_FALSE(server->ExportServerMessage("QmPipeExclusive"));
  EXPECT_FALSE(server->ExportServer());
  EXPECT_TRUE(server->CloseServerNamedPipe());
  EXPECT_FALSE(server->CloseServerNamedPipe());
  EXPECT_NE(::stat(path.c_str(), &st), 0);  // the socket file went with the listener
}

TEST_F(PipeServer, TwoRequestsInOrderAndAnEmptyMethodThroughSocat) {
  QM_REQUIRE_TOOL("socat");
  ASSERT_TRUE(std::filesystem::exists(kPython));
  // socat sends the three requests back to back on one connection, so the server has to find their
  // borders from the length prefixes. Once its input ends, socat waits up to three seconds for the
  // answers, and parse() then cuts the collected bytes in the same way.
  const std::string out = RunPy(R"PY(
import subprocess
data = request('root/UriItem/2', 'GET') + request('root/UriItem/1', 'GET') + request('root/UriItem', '')
p = subprocess.run(['socat', '-t', '3', '-', 'UNIX-CONNECT:' + sys.argv[1]], input=data, capture_output=True)
for status, state, head, body in parse(p.stdout):
    print(status, body.replace('\r\n', ' '))
)PY",
                                {path});
  // Item 2 comes before item 1 because answers follow the order of the requests. The empty method
  // is refused with 400 and does not break the two answers before it. The spaces inside the error
  // object stand where the script replaced line breaks, which keeps each answer on one line.
  EXPECT_EQ(out,
            "200 {\"ID\":2,\"Name\":\"item2\",\"Qty\":2}\n"
            "200 {\"ID\":1,\"Name\":\"item1\",\"Qty\":1}\n"
            "400 { \"ErrorCode\":400, \"ErrorText\":\"Bad Request\" }\n");
}

TEST_F(PipeServer, BadClientsAreDroppedAloneAndOneInvalidCounted) {
  ASSERT_TRUE(std::filesystem::exists(kPython));
  // The counter is read first and compared as a difference, so the check does not depend on what
  // the fixture did before.
  const uint64_t invalid = server->Stats().Invalid();
  // The good connection is opened first and used again at the end, so it lives through both
  // failures. The first bad peer sends a wrong marker; the second sends a right marker and then a
  // URL length of 64 MiB plus one byte, with only four bytes behind it.
  const std::string out = RunPy(R"PY(
good = connect(sys.argv[1])
good.sendall(request('root/UriItem/1', 'GET'))
print('first', answer(good)[0])
bad = connect(sys.argv[1])
bad.sendall(struct.pack('<I', 0x12345678) + ps(b'root') + ps(b'GET') + ps(b''))
print('marker closed', closed(bad))
big = connect(sys.argv[1])
big.sendall(struct.pack('<I', MAGIC) + struct.pack('<I', 64 * 1024 * 1024 + 1) + b'root')
print('length closed', closed(big))
good.sendall(request('root/UriItem/3', 'GET'))
print('again', answer(good)[0])
)PY",
                                {path});
  EXPECT_EQ(out, "first 200\nmarker closed True\nlength closed True\nagain 200\n");
  // Two peers were turned away, yet the counter rises by one only, and the good peer's requests
  // add nothing to it.
  EXPECT_EQ(server->Stats().Invalid(), invalid + 1);
}

TEST_F(PipeServer, LoginScriptedInPython) {
  // A server with authentication behind the socket; the peer computes every hash itself.
  server.reset();
  // The server works on the model through a pointer, so it is released first and the model after
  // it. Open(true) then builds the pair again with authentication.
  model.reset();
  Open(true);
  AddItem("secret", 7);
  ASSERT_TRUE(server->ExportServerNamedPipe("Test"));
  // The login hash covers the root name, the server's nonce, the client's nonce, the user name and
  // the password hash. The answer's salt starts with the session number, and salt plus password
  // hash give the session key. A signature is three groups of eight hex digits: session, stamp,
  // and the start of an HMAC over stamp and URL. It is computed before session_signature is
  // appended, so the signed URL does not contain it.
  const std::string out = RunPy(R"PY(
s = connect(sys.argv[1])
def call(url, method='GET', body=b''):
    s.sendall(request(url, method, body))
    return answer(s)
print('unsigned', call('root/UriItem/1')[0])
nonce = json.loads(call('root/Auth?UserName=Admin')[3])['result']
hash = hashlib.sha256(b'yarq' + b'brindlo').hexdigest()
def login(password, nonce):
    pwd = hashlib.sha256(('root' + nonce + 'peer' + 'Admin' + password).encode()).hexdigest()
    return call('root/Auth?UserName=Admin&PassWord=' + pwd + '&ClientNonce=peer')
print('wrong password', login(hashlib.sha256(b'yarqnope').hexdigest(), nonce)[0])
print('stale nonce', login(hash, hashlib.sha256(b'old').hexdigest())[0])
status, state, head, body = login(hash, nonce)
salt = json.loads(body)['result']
session = int(salt.split('+')[0])
key = hashlib.sha256((salt + hash).encode()).digest()
def signed(url, stamp):
    ts = '%08X' % stamp
    sig = hmac.new(key, (ts + url).encode(), hashlib.sha256).hexdigest()[:8].upper()
    sep = '&' if '?' in url else '?'
    return url + sep + 'session_signature=' + ('%08X' % session) + ts + sig
print('signed', call(signed('root/UriItem/1', 5))[0])
print('replay', call(signed('root/UriItem/1', 5))[0])
print('same stamp', call(signed('root/UriItem', 5))[0])
print('lower', call(signed('root/UriItem/1', 4))[0])
print('logout', call(signed('root/Auth?UserName=Admin&Session=%d' % session, 6))[0])
print('after', call(signed('root/UriItem/1', 7))[0])
)PY",
                                {path});
  // Failed logins give 404, while unsigned or refused calls give 403. Stamp 5 works once for the
  // item and once more for another URL, but the same URL with the same stamp is a replay. Stamp 4
  // is lower than the last one and is refused. After the logout even the fresh stamp 7 fails,
  // because the session is gone.
  EXPECT_EQ(out,
            "unsigned 403\nwrong password 404\nstale nonce 404\nsigned 200\nreplay 403\nsame stamp 200\nlower 403\n"
            "logout 200\nafter 403\n");
}

TEST_F(PipeServer, SecondServerRefusedStaleFileReplaced) {
  ASSERT_TRUE(std::filesystem::exists(kPython));
  TSQLModel other({Cls<TUriItem>()}, "root");
  auto second = std::make_unique<TSQLRestServerDB>(&other, (dir / "second.db3").string());
  // This server has its own model and database file, so the only clash is the pipe name. The
  // refusal does not use the server up: the same object exports another name further down.
  EXPECT_FALSE(second->ExportServerNamedPipe("Test"));
  // The first server keeps serving.
  const int fd = PipeConnect(path);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, PipeRequest("root/UriItem/1", "GET")));
  EXPECT_EQ(PipeRead(fd).Status, 200u);
  ::close(fd);
  // A socket file whose server is gone is replaced.
  const std::string stale = (dir / "Sqlite3_Stale").string();
  // The script binds the socket and exits without removing it. A Unix socket file outlives its
  // process, which leaves exactly the stale file the test needs.
  EXPECT_EQ(RunPy("s = socket.socket(socket.AF_UNIX); s.bind(sys.argv[1]); print('bound')\n", {stale}), "bound\n");
  ASSERT_TRUE(std::filesystem::exists(stale));
  EXPECT_TRUE(second->ExportServerNamedPipe("Stale"));
  const int fd2 = PipeConnect(stale);
  ASSERT_GE(fd2, 0);
  // No tables were created for this server, so the probe asks for the statistics and not for a
  // record.
  ASSERT_TRUE(SendAll(fd2, PipeRequest("root/Stat", "GET")));
  EXPECT_EQ(PipeRead(fd2).Status, 200u);
  ::close(fd2);
  // A file that is no socket is never replaced.
  qmtest::WriteFile(dir / "Sqlite3_Plain", "data");
  TSQLModel third({Cls<TUriItem>()}, "root");
  TSQLRestServerDB s3(&third, (dir / "third.db3").string());
  EXPECT_FALSE(s3.ExportServerNamedPipe("Plain"));
  // The unchanged content shows that the refused export neither removed nor rewrote the file.
  EXPECT_EQ(qmtest::ReadFile(dir / "Sqlite3_Plain"), "data");
}

TEST_F(PipeServer, SilentAndIdleClientsAreClosed) {
  // The listener is already running here, since SetUp exported it, so the new limit has to reach a
  // pipe that is open.
  TSQLRestServerNamedPipe::SetIdleTimeout(300);
  // No first bytes within the poll period: closed.
  const int silent = PipeConnect(path);
  ASSERT_GE(silent, 0);
  EXPECT_TRUE(PipeClosed(silent));
  ::close(silent);
  // After a request, nothing for longer than the idle time: closed.
  const int fd = PipeConnect(path);
  ASSERT_TRUE(SendAll(fd, PipeRequest("root/UriItem/1", "GET")));
  EXPECT_EQ(PipeRead(fd).Status, 200u);
  EXPECT_TRUE(PipeClosed(fd, 5000));
  ::close(fd);
  // The clients are served apart from this thread, so their count may drop a little after the
  // socket closes. The wait gives it time, and the checks below report a count that never reached
  // zero.
  qmtest::WaitUntil([&] { return server->ExportedNamedPipe()->ChildCount() == 0; });
  EXPECT_EQ(server->ExportedNamedPipe()->ChildCount(), 0);
  EXPECT_EQ(server->Stats().ClientsCurrent(), 0u);
  // Only a lower bound is sure: whether the two connections overlapped depends on how soon the
  // first one was taken down.
  EXPECT_GE(server->Stats().ClientsMax(), 1u);
}

TEST_F(PipeServer, ReadPipeStringFuzzNeverCrashes) {
  // Random bytes after a valid marker: the client is answered or dropped, the server keeps going.
  std::mt19937 rng(qmtest::FuzzSeed(37));
  const std::string valid = PipeRequest("root/UriItem/1", "GET", "{}");
  for (int i = 0; i < 40; ++i) {
    const int fd = PipeConnect(path);
    ASSERT_GE(fd, 0);
    // The result is ignored because the server may drop a damaged request while it is still being
    // sent. Closing the sending side afterwards tells the server that no more bytes will come, so
    // a changed length that promises too much ends at the end of the stream.
    SendAll(fd, qmtest::Mutate(valid, rng));
    ::shutdown(fd, SHUT_WR);
    PipeClosed(fd, 2000);
    ::close(fd);
  }
  // After forty damaged requests a well-formed one on a new connection must still get its answer.
  const int fd = PipeConnect(path);
  ASSERT_TRUE(SendAll(fd, PipeRequest("root/UriItem/1", "GET")));
  EXPECT_EQ(PipeRead(fd).Status, 200u);
  ::close(fd);
}

// ---- message window ----------------------------------------------------------------------------------

namespace {

// The sender's window: keeps the answer block.
class TAnswerWindow : public IKorMessageHandler {
 public:
  // Copies the bytes out at once, because a WM_COPYDATA block belongs to the sender and may be
  // read only while the message is handled. WParam names the sending window, which the test
  // compares with the server's.
  void Dispatch(TKorMessage& Message) override {
    if (Message.Msg != WM_COPYDATA) return;
    const auto* cds = reinterpret_cast<const TCopyDataStruct*>(static_cast<intptr_t>(Message.LParam));
    Block.assign(static_cast<const char*>(cds->lpData), cds->cbData);
    From = static_cast<HWND>(Message.WParam);
  }
  std::string Block;
  HWND From = 0;
};

// The address of cds travels as an integer in LParam, so both cds and Block must live until
// InternalWindowProc returns. The tests look at the answer right after this call, so the server
// has to send it back before the call ends.
int64_t SendBlock(HWND To, HWND From, const std::string& Block) {
  TCopyDataStruct cds;
  cds.cbData = static_cast<uint32_t>(Block.size());
  cds.lpData = Block.data();
  return InternalWindowProc(To, WM_COPYDATA, From, static_cast<int64_t>(reinterpret_cast<intptr_t>(&cds)));
}

}  // namespace

TEST_F(UriServer, MessageWindowAnswersTheSender) {
  AddItem("w", 4);
  ASSERT_TRUE(server->ExportServerMessage("QmTestServerWindow"));
  EXPECT_FALSE(server->ExportServerMessage("QmTestServerWindow2"));
  EXPECT_FALSE(server->ExportServer());
  TAnswerWindow client;
  HWND me = CreateInternalWindow("QmTestClientWindow", &client);
  ASSERT_NE(me, 0u);
  const HWND srv = server->ServerWindow();
  // Behind the marker come four fields parted by the byte 1: the URL, the method, a third field
  // that has no effect here, and an empty last one.
  EXPECT_EQ(SendBlock(srv, me, Le32(0xA5ABA5ABu) + "root/UriItem/1\x01GET\x01ignored\x01"), 200);
  // The answer starts with three little-endian 32-bit words at offsets 0, 4 and 8: marker, status
  // and internal state. Checking for 12 bytes first keeps the reads below inside the block.
  ASSERT_GE(client.Block.size(), 12u);
  EXPECT_EQ(client.From, srv);
  EXPECT_EQ(GetLe32(client.Block), 0xA5ABA5ABu);
  EXPECT_EQ(GetLe32(client.Block, 4), 200u);
  EXPECT_EQ(GetLe32(client.Block, 8), server->InternalState.load());
  const std::string rest = client.Block.substr(12);
  EXPECT_EQ(rest.substr(0, 1), "\x01");  // no header, then the body
  EXPECT_TRUE(JqTrue(rest.substr(1), ".Name == \"w\"")) << rest;
  // A short block, a wrong marker or no sender: 404 without calling the server.
  const uint64_t responses = server->Stats().Responses();
  // The old answer is cleared so that an empty block afterwards proves that none of the three
  // refused messages was answered.
  client.Block.clear();
  EXPECT_EQ(SendBlock(srv, me, Le32(0xA5ABA5ABu) + "abc"), 404);
  EXPECT_EQ(SendBlock(srv, me, Le32(0x12345678u) + "root/UriItem/1\x01GET\x01\x01"), 404);
  EXPECT_EQ(SendBlock(srv, 0, Le32(0xA5ABA5ABu) + "root/UriItem/1\x01GET\x01\x01"), 404);
  EXPECT_TRUE(client.Block.empty());
  EXPECT_EQ(server->Stats().Responses(), responses);
  // Random blocks: accepted (200) or refused (404), never more.
  std::mt19937 rng(qmtest::FuzzSeed(1962));
  const std::string valid = Le32(0xA5ABA5ABu) + "root/UriItem/1\x01GET\x01\x01";
  for (int i = 0; i < 200; ++i) {
    const int64_t r = SendBlock(srv, me, qmtest::Mutate(valid, rng, "\x01/"));
    ASSERT_TRUE(r == 200 || r == 404) << r;
  }
  std::string name = "QmTestClientWindow";
  // The window was created with the address of the local client object, so it is released before
  // that object goes out of scope.
  EXPECT_TRUE(ReleaseInternalWindow(name, me));
  EXPECT_TRUE(server->CloseServerMessage());
  EXPECT_FALSE(server->CloseServerMessage());
  // The process-wide exported server: one at a time, released with the server.
  EXPECT_TRUE(server->ExportServer());
  // Exporting the same server a second time succeeds as well and leaves it the exported one.
  EXPECT_TRUE(server->ExportServer());
  EXPECT_EQ(TSQLRestServer::ExportedServer(), server.get());
  EXPECT_FALSE(server->ExportServerMessage("QmTestServerWindow"));
  server.reset();
  EXPECT_EQ(TSQLRestServer::ExportedServer(), nullptr);
}

}  // namespace uritest
