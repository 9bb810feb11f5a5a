// The URI client against a Python fake server on a Unix socket that records the exact requests and
// scripts the answers: signed URLs recomputed with Python's hmac, time stamps across the tick wrap,
// re-authentication after 403, the ID of a Location header, login and logout, and batch bodies and
// answers.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "ClientTestSupport.h"
#include "lib/orm/KorCrypto.h"
#include "platform/Clock.h"
#include "testsupport/TestSupport.h"

namespace clienttest {

namespace {

// One line of the server's log. SigOk is "1" when the recomputed signature matched and "-" when
// the request carried none; Sep is the character in front of the signature parameter; Stamp stays
// 0 when none was logged.
struct Logged {
  std::string Method, Url, SigOk, Sep, Batch;
  uint64_t Stamp = 0;
};

// Quotes s as a JSON string. Only CR, LF, the quote and the backslash are escaped, which is enough
// for the headers and bodies scripted here; another control character would pass through raw and
// make the script invalid JSON.
std::string JsonText(const std::string& s) {
  std::string r = "\"";
  for (char c : s) {
    if (c == '\r') {
      r += "\\r";
    } else if (c == '\n') {
      r += "\\n";
    } else {
      if (c == '"' || c == '\\') r += '\\';
      r += c;
    }
  }
  return r + "\"";
}

struct Scripted {
  int Status;
  std::string Head, Body;
};

// Runs the Python process for one test. The socket folder is static state of
// TSQLRestServerNamedPipe, so two instances must not overlap: the second would redirect the folder
// and the first destructor to run would reset it for both.
class FakeServer {
 public:
  // Writes the script before starting Python, then waits for the socket file to appear. Password
  // must be the one the test logs in with, because the server is given only its salted hash. A
  // failed start is not reported here; Ready tells the test.
  explicit FakeServer(const std::vector<Scripted>& Answers, const std::string& Password = "secret") {
    name = UniqueName("Fake");
    TSQLRestServerNamedPipe::SetSocketFolder(dir.str());
    socketPath = TSQLRestServerNamedPipe::SocketPathOf(TSQLRestServerNamedPipe::PipeNameOf(name));
    std::string script = "{\"passwordHash\":" + JsonText(Sha256Hex("yarq" + Password)) + ",\"answers\":[";
    // Each answer becomes [status,7,head,body], where 7 is the same for all of them; a second
    // answer of 403 with empty texts adds ,[403,7,"",""].
    for (size_t i = 0; i < Answers.size(); ++i)
      script += (i ? "," : "") + std::string("[") + std::to_string(Answers[i].Status) + ",7," +
                JsonText(Answers[i].Head) + "," + JsonText(Answers[i].Body) + "]";
    qmtest::WriteFile(dir / "script.json", script + "]}");
    const std::string py = (qmtest::SourceDir() / "lib/orm/SQLite3/tests/fake_uri_server.py").string();
    // The shell puts Python in the background and echoes its process ID. Python's own output is
    // discarded so that the ID is the only text Run returns.
    const std::string cmd = "/usr/bin/python3 " + qmtest::ShellQuote(py) + " " + qmtest::ShellQuote(socketPath) + " " +
                            qmtest::ShellQuote((dir / "script.json").string()) + " " +
                            qmtest::ShellQuote((dir / "log.tsv").string()) + " >/dev/null 2>&1 & echo $!";
    pid = std::atoi(qmtest::Run(cmd).output.c_str());
    struct stat st;
    qmtest::WaitUntil([&] { return ::stat(socketPath.c_str(), &st) == 0; });
  }
  // The guard matters: atoi yields 0 when no ID was printed, and kill with 0 would signal the
  // whole process group of the test. The members go after this body, so the folder outlives the
  // kill request.
  ~FakeServer() {
    if (pid > 0) ::kill(pid, SIGTERM);
    TSQLRestServerNamedPipe::SetSocketFolder(std::string());
  }
  // Checked by each test with ASSERT_TRUE, since a constructor cannot use the fatal gtest
  // assertions.
  bool Ready() const {
    struct stat st;
    return pid > 0 && ::stat(socketPath.c_str(), &st) == 0;
  }
  // Reads the whole file again on each call, so the result covers the requests logged up to now;
  // take it after the last request that a test wants to see.
  std::vector<Logged> Log() const {
    std::vector<Logged> r;
    std::istringstream in(qmtest::ReadFile(dir / "log.tsv"));
    std::string line;
    while (std::getline(in, line)) {
      std::vector<std::string> f;
      std::stringstream ls(line);
      std::string part;
      while (std::getline(ls, part, '\t')) f.push_back(part);
      // Skips a line with fewer than six columns. A line that ends right after its fifth tab
      // counts as five, because getline yields no empty last part.
      if (f.size() < 6) continue;
      // The stamp is column 4, so Batch comes from column 5 and Stamp is filled in separately.
      Logged l{f[0], f[1], f[2], f[3], f[5]};
      l.Stamp = f[4] == "-" ? 0 : std::stoull(f[4]);
      r.push_back(l);
    }
    return r;
  }
  // The logged requests whose URL starts with Prefix.
  std::vector<Logged> Requests(const std::string& Prefix) const {
    std::vector<Logged> r;
    for (const Logged& l : Log())
      if (l.Url.starts_with(Prefix)) r.push_back(l);
    return r;
  }
  // Counts the second login step only: the first sends just the user name, and the logout sends
  // Session instead of Password.
  int Logins() const {
    int n = 0;
    for (const Logged& l : Log()) n += l.Url.find("Password=") != std::string::npos;
    return n;
  }

  qmtest::TempDir dir;
  std::string name, socketPath;
  int pid = 0;
};

class Fake : public ::testing::Test {
 protected:
  // The client gets a raw model pointer, so the fixture owns the model and outlives the clients
  // local to a test. Holding unique_ptr keeps the address stable when the vector grows.
  std::unique_ptr<TSQLRestClientURINamedPipe> Connect(FakeServer& f) {
    models.push_back(std::make_unique<TSQLModel>(AllTables(), "root"));
    return std::make_unique<TSQLRestClientURINamedPipe>(models.back().get(), f.name);
  }
  std::vector<std::unique_ptr<TSQLModel>> models;
};

TEST_F(Fake, SignedUrlsCheckedWithPythonHmac) {
  FakeServer f({});
  ASSERT_TRUE(f.Ready());
  auto client = Connect(f);
  int setUser = 0;
  client->OnSetUser = [&](plat::TObject* Sender) { setUser += Sender == client.get(); };
  ASSERT_TRUE(client->SetUser("User", "secret"));
  EXPECT_EQ(setUser, 1);
  EXPECT_EQ(client->SessionID(), 1234u);
  // 1234 is 0x4D2, padded to eight digits.
  EXPECT_EQ(client->SessionIDHexa8(), "000004D2");
  EXPECT_TRUE(client->EngineDelete(Cls<TClientItem>(), 5));
  EXPECT_TRUE(client->EngineDeleteWhere(Cls<TClientItem>(), "Qty>1", {}));
  EXPECT_TRUE(client->EngineDelete(Cls<TClientItem>(), 5));  // the same URL again
  client.reset();  // logs out, signed
  const std::vector<Logged> log = f.Log();
  ASSERT_GE(log.size(), 6u);
  // The first request asked the server time (unanswered here), then the two login steps.
  EXPECT_EQ(log[0].Url, "root/TimeStamp");
  EXPECT_EQ(log[1].Url, "root/auth?UserName=User");
  EXPECT_EQ(log[2].SigOk, "-");
  std::vector<Logged> signedOnes;
  for (const Logged& l : log)
    if (l.SigOk != "-") signedOnes.push_back(l);
  // Three deletes and the logout.
  ASSERT_EQ(signedOnes.size(), 4u);
  EXPECT_TRUE(signedOnes[0].Url.starts_with("root/ClientItem/5?session_signature="));
  EXPECT_EQ(signedOnes[0].Method, "DELETE");
  EXPECT_TRUE(signedOnes[1].Url.starts_with("root/ClientItem?Qty%3E1&session_signature=")) << signedOnes[1].Url;
  // The first 36 characters end just after 1234; the signature that follows varies.
  EXPECT_EQ(signedOnes[3].Url.substr(0, 36), "root/auth?UserName=User&Session=1234");
  for (size_t i = 0; i < signedOnes.size(); ++i) {
    EXPECT_EQ(signedOnes[i].SigOk, "1") << signedOnes[i].Url;
    // Requests 0 and 2 have no query of their own, so the signature starts one with "?"; the where
    // clause and the logout parameters already did, so it is appended with "&".
    EXPECT_EQ(signedOnes[i].Sep, i == 0 || i == 2 ? "?" : "&");
    if (i) {
      EXPECT_GT(signedOnes[i].Stamp, signedOnes[i - 1].Stamp);  // never twice the same
    }
  }
}

TEST_F(Fake, TimeStampsGrowAcrossTheTickWrap) {
  FakeServer f({});
  ASSERT_TRUE(f.Ready());
  // The 32-bit millisecond tick is 1.5 s before its wrap.
  plat::ManualClock clock(1700000000000000LL, (int64_t(1) << 32) * 1'000'000 * 3 - int64_t(1500) * 1'000'000);
  plat::ScopedClock scoped(clock);
  auto client = Connect(f);
  ASSERT_TRUE(client->SetUser("User", "secret"));
  EXPECT_TRUE(client->EngineDelete(Cls<TClientItem>(), 1));
  // Moves the tick from 1500 ms before the wrap to 1500 ms after it.
  clock.Advance(std::chrono::milliseconds(3000));
  EXPECT_TRUE(client->EngineDelete(Cls<TClientItem>(), 2));
  client->SetUser("", "");
  const std::vector<Logged> d1 = f.Requests("root/ClientItem/1?"), d2 = f.Requests("root/ClientItem/2?");
  ASSERT_EQ(d1.size(), 1u);
  ASSERT_EQ(d2.size(), 1u);
  EXPECT_EQ(d1[0].SigOk, "1");
  EXPECT_EQ(d2[0].SigOk, "1");
  // A stamp is the tick shifted right by 8, so before the wrap it stays below 2^32 >> 8 =
  // 0x1000000.
  EXPECT_LT(d1[0].Stamp, 0x1000000u);
  // 1500 >> 8 is 5, so the stamp is 0x1000005; without the offset it would fall back to 5, below
  // the earlier one.
  EXPECT_EQ(d2[0].Stamp, 0x1000000u + (1500 >> 8));  // the shifted tick plus the wrap offset
}

TEST_F(Fake, ReauthenticationIsBoundedByMaximumAuthentificationRetry) {
  // Every 403 raises the event, and each accepted event logs in, even after the last send. With
  // Maximum 2 that makes 4 sends, 4 events and 4 logins, so the sends are Maximum + 2; a refused
  // event stops after the first send.
  const struct {
    int32_t Maximum;
    bool Answer;
    size_t Sends;
    int Events;
  } cases[] = {{0, true, 2, 2}, {2, true, 4, 4}, {2, false, 1, 1}};
  for (const auto& c : cases) {
    // Six refusals exceed the four sends of the longest case, so a client that retried too often
    // would still get 403 and show up in the count.
    FakeServer f(std::vector<Scripted>(6, Scripted{403, "", ""}));
    ASSERT_TRUE(f.Ready());
    auto client = Connect(f);
    client->SetMaximumAuthentificationRetry(c.Maximum);
    int events = 0;
    std::vector<int32_t> retries;
    client->OnAuthentificationFailed = [&](int32_t Retry, std::u16string& User, std::u16string& Password) {
      ++events;
      retries.push_back(Retry);
      User = u"User";
      Password = u"secret";
      return c.Answer;
    };
    EXPECT_EQ(client->URI("root/ClientItem/1", "GET").Lo, 403u);
    // The prefix has no "?" because the first send is unsigned and the later ones carry a
    // signature.
    const std::vector<Logged> sends = f.Requests("root/ClientItem/1");
    EXPECT_EQ(sends.size(), c.Sends) << c.Maximum;
    EXPECT_EQ(events, c.Events);
    EXPECT_EQ(f.Logins(), c.Answer ? c.Events : 0);
    EXPECT_EQ(retries.front(), 1);
    // After a login the next send is signed with the new session.
    if (c.Answer) {
      EXPECT_EQ(sends.back().SigOk, "1");
    }
  }
}

TEST_F(Fake, EngineAddReadsTheLocationLine) {
  FakeServer f({{201, "Content-Type: x\r\nLocation: root/ClientItem/12\r\n", ""}, {200, "Location: root/ClientItem/13", ""},
                {201, "", ""}});
  ASSERT_TRUE(f.Ready());
  auto client = Connect(f);
  EXPECT_EQ(client->EngineAdd(Cls<TClientItem>(), "{\"Name\":\"a\"}"), 12);
  // The second answer has a Location but status 200, and the third has status 201 but no Location;
  // neither gives an ID.
  EXPECT_EQ(client->EngineAdd(Cls<TClientItem>(), "{}"), 0);
  EXPECT_EQ(client->EngineAdd(Cls<TClientItem>(), "{}"), 0);
  // The header name matches in any case, and a negative number is read as it stands.
  EXPECT_EQ(TSQLRestClientURI::LocationID("location: x/-7\r\n"), -7);
  // 99999999999 does not fit in 32 bits, so it gives 0 and not a truncated ID.
  EXPECT_EQ(TSQLRestClientURI::LocationID("X: 1\r\nLOCATION: a/99999999999"), 0);
  // A list of IDs of one table asks the bare table URI; other selects and wheres are parameters.
  client->List({Cls<TClientItem>()}, "rowid");
  client->List({Cls<TClientItem>()}, "Name", "Qty>1");
  client->List({Cls<TClientItem>()}, "ID", "Qty>1");
  const std::vector<Logged> sent = f.Requests("root/ClientItem");
  // Three adds, then the three lists at index 3 to 5.
  ASSERT_EQ(sent.size(), 6u);
  EXPECT_EQ(sent[0].Method, "POST");
  EXPECT_EQ(sent[3].Url, "root/ClientItem");
  EXPECT_EQ(sent[3].Method, "GET");
  EXPECT_EQ(sent[4].Url, "root/ClientItem?select=Name&where=Qty%3E1");
  EXPECT_EQ(sent[5].Url, "root/ClientItem?where=Qty%3E1");
}

TEST_F(Fake, SetUserWithAnEmptyNameForgetsTheSession) {
  FakeServer f({});
  ASSERT_TRUE(f.Ready());
  auto client = Connect(f);
  int events = 0;
  client->OnSetUser = [&](plat::TObject*) { ++events; };
  ASSERT_TRUE(client->SetUser("User", "secret"));
  // Returns False although the session is dropped as asked: the result tells whether a user is
  // logged in, and the event fires for the logout too.
  EXPECT_FALSE(client->SetUser("", "secret"));
  EXPECT_EQ(events, 2);
  EXPECT_EQ(client->SessionID(), 0u);
  EXPECT_EQ(client->SessionUser(), nullptr);
  EXPECT_TRUE(client->EngineDelete(Cls<TClientItem>(), 3));
  const std::vector<Logged> d = f.Requests("root/ClientItem/3");
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].Url, "root/ClientItem/3");  // no longer signed
}

TEST_F(Fake, BatchBodiesAndAnswers) {
  FakeServer f({{200, "", "[\"ok\"]"},
                {200, "", "[12,200]"},
                {200, "", "[12, 200, 200, 5]"},
                {200, "", "no list"},
                {200, "", "[12,x]"},
                {403, "", ""},
                {200, "", "[\"OK\"]"}});
  ASSERT_TRUE(f.Ready());
  auto client = Connect(f);
  // Row by row for the first six answers. A single "ok", in either case, stands for 200 on every
  // command; a short list is filled with 0; a list longer than the three commands, or one that
  // does not parse, turns the status into 400; a 403 passes through. The seventh answer serves the
  // batch over several tables below.
  const struct {
    int32_t Status;
    std::vector<int32_t> Results;
  } expected[] = {{200, {200, 200, 200}}, {200, {12, 200, 0}}, {400, {}}, {400, {}}, {400, {}}, {403, {}}};
  for (const auto& e : expected) {
    ASSERT_TRUE(client->BatchStart(Cls<TClientItem>()));
    TClientItem add;
    add.Name = "a";
    // The batch calls return the position of the command, which is also its index in the results.
    EXPECT_EQ(client->BatchAdd(&add, true), 0);
    TClientItem upd;
    upd.SetID(4);
    upd.Qty = 2;
    EXPECT_EQ(client->BatchUpdate(&upd), 1);
    EXPECT_EQ(client->BatchDelete(5), 2);
    std::vector<int32_t> results;
    EXPECT_EQ(client->BatchSend(results), e.Status);
    if (!e.Results.empty()) {
      EXPECT_EQ(results, e.Results);
    }
    // Sending closes the batch even when it failed, so the next round can start a new one.
    EXPECT_EQ(client->BatchCount(), 0);
  }
  const std::vector<Logged> sent = f.Requests("root/ClientItem/0");
  ASSERT_EQ(sent.size(), 6u);
  EXPECT_EQ(sent[0].Method, "POST");
  // Python read the body: one member named after the table, three name/value pairs in its array.
  EXPECT_EQ(sent[0].Batch, "ClientItem|POST,PUT,DELETE");
  // Over several tables: the bare array, PUT to root/Batch, each name with its table.
  ASSERT_TRUE(client->BatchStart(nullptr));
  TClientNote note;
  EXPECT_EQ(client->BatchAdd(&note, false), 0);
  // Without a class the delete has no table in this batch; it is refused and takes no position, so
  // the next command gets 1.
  EXPECT_EQ(client->BatchDelete(7), -1);
  EXPECT_EQ(client->BatchDelete(Cls<TClientItem>(), 7), 1);
  std::vector<int32_t> results;
  EXPECT_EQ(client->BatchSend(results), 200);
  const std::vector<Logged> multi = f.Requests("root/Batch");
  ASSERT_EQ(multi.size(), 1u);
  EXPECT_EQ(multi[0].Method, "PUT");
}

TEST_F(Fake, NoServerAnswers503) {
  qmtest::TempDir dir;
  // An empty folder guarantees that no socket exists under the name.
  TSQLRestServerNamedPipe::SetSocketFolder(dir.str());
  models.push_back(std::make_unique<TSQLModel>(AllTables(), "root"));
  TSQLRestClientURINamedPipe client(models.back().get(), "Nobody");
  EXPECT_EQ(client.URI("root", "STATE").Lo, 503u);
  TClientItem i;
  EXPECT_EQ(client.Add(&i, true), 0);
  EXPECT_FALSE(client.SetUser("User", "x"));
  // No FakeServer exists in this test to reset the folder in its destructor.
  TSQLRestServerNamedPipe::SetSocketFolder(std::string());
}

}  // namespace

}  // namespace clienttest
