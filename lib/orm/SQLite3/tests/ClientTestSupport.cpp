/*
 * Provides the record classes' type descriptions and a server fixture for client tests.
 * ServerFixture opens a server on a temporary file, and Connect exports it on first use of a
 * transport and returns a client with its own model. Sql looks at the same file from outside
 * through the sqlite3 tool.
 */
#include "ClientTestSupport.h"

#include <unistd.h>

#include <cstring>

#include "platform/typeinfo/Describe.h"

namespace clienttest {

// The last list names the fields visible to reflection; a field added to the class must be added
// here too.
BOOST_DESCRIBE_STRUCT(TClientItem, (TSQLRecord), (Name, Qty, Data))
QM_TYPEINFO_CLASS(TClientItem, "uClientTest")
BOOST_DESCRIBE_STRUCT(TClientNote, (TSQLRecord), (Text))
QM_TYPEINFO_CLASS(TClientNote, "uClientTest")
BOOST_DESCRIBE_STRUCT(TClientShape, (TSQLRecord), (Name, Box))
QM_TYPEINFO_CLASS(TClientShape, "uClientTest")
BOOST_DESCRIBE_STRUCT(TClientBox, (TSQLRecordRTree), (MinX, MaxX, MinY, MaxY))
QM_TYPEINFO_CLASS(TClientBox, "uClientTest")
BOOST_DESCRIBE_STRUCT(TClientLink, (TSQLRecordMany), (Source, Dest))
QM_TYPEINFO_CLASS(TClientLink, "uClientTest")

TSQLRawBlob BoxBlob(double MinX, double MaxX, double MinY, double MaxY) {
  // Four doubles of 8 bytes make 32, so MinY starts at byte 16.
  TSQLRawBlob b(std::string(32, '\0'));
  const double v[4] = {MinX, MaxX, MinY, MaxY};
  std::memcpy(b.data(), v, sizeof v);  // x86-64 stores doubles little-endian
  return b;
}

std::string UniqueName(const char* Prefix) {
  // The process id separates parallel test runs, the counter names within one: process 42 gets
  // "ClientTest42_0" first.
  static std::atomic<int> counter{0};
  return std::string(Prefix) + std::to_string(::getpid()) + "_" + std::to_string(counter.fetch_add(1));
}

ServerFixture::ServerFixture(bool Authentication) {
  file = (dir / "client.db3").string();
  // The server receives a raw pointer, so the model must exist first and outlive it.
  model = std::make_unique<TSQLModel>(AllTables(), "root");
  server = std::make_unique<TSQLRestServerDB>(model.get(), file, Authentication);
  server->CreateMissingTables();
  TSQLRestServerNamedPipe::SetSocketFolder(dir.str());
}

ServerFixture::~ServerFixture() {
  // The server goes before the socket folder setting is cleared.
  server.reset();
  TSQLRestServerNamedPipe::SetSocketFolder(std::string());
}

TSQLModel* ServerFixture::NewClientModel() {
  // The client keeps its own model: its record locks are its own, not the server's.
  TClasses tables = AllTables();
  // With authentication the client's table list also needs the user and group tables.
  if (server->HandleAuthentication()) {
    tables.push_back(Cls<TSQLAuthUser>());
    tables.push_back(Cls<TSQLAuthGroup>());
  }
  clientModels.push_back(std::make_unique<TSQLModel>(tables, "root"));
  return clientModels.back().get();
}

std::unique_ptr<TSQLRestClientURI> ServerFixture::Connect(Transport t) {
  TSQLModel* m = NewClientModel();
  switch (t) {
    case Transport::Socket:
      // A name already set means an earlier call made the export, which is reused.
      if (pipeName.empty()) {
        pipeName = UniqueName("ClientTest");
        if (!server->ExportServerNamedPipe(pipeName)) return nullptr;
      }
      return std::make_unique<TSQLRestClientURINamedPipe>(m, pipeName);
    case Transport::Message:
      if (windowName.empty()) {
        windowName = UniqueName("ClientWindow");
        if (!server->ExportServerMessage(windowName)) return nullptr;
      }
      return std::make_unique<TSQLRestClientURIMessage>(m, windowName, UniqueName("ClientOwnWindow"));
    case Transport::InProcess:
      return std::make_unique<TSQLRestClientURIInProcess>(m, server.get());
  }
  return nullptr;
}

std::string ServerFixture::Sql(const std::string& Statement) const {
  // It waits for a lock the server may still hold for its last write, as another program would.
  std::string out =
      qmtest::Run("sqlite3 -cmd '.timeout 60000' " + qmtest::ShellQuote(file) + " " + qmtest::ShellQuote(Statement) + " 2>&1")
          .output;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

}  // namespace clienttest
