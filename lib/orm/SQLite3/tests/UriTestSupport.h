#pragma once
// Shared by the URI, session and transport tests: two small record classes (one stored in SQLite,
// one for an in-memory static table), a server over a temporary file, and a helper that routes one
// request and keeps status, state, header and body.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "lib/orm/SQLite3/SQLite3.h"
#include "lib/orm/SQLite3/SQLite3Commons.h"
#include "testsupport/TestSupport.h"

namespace uritest {

using namespace kor;

class TUriItem : public TSQLRecord {
 public:
  RawUTF8 Name;
  int32_t Qty = 0;
  TSQLRawBlob Data;
};
QM_DECLARE_TYPEINFO(TUriItem);

class TUriMem : public TSQLRecord {
 public:
  RawUTF8 Code;
  int32_t Qty = 0;
};
QM_DECLARE_TYPEINFO(TUriMem);

template <class T>
TSQLRecordClass Cls() {
  return plat::ClassInfoFor<T>();
}

struct Answer {
  int32_t Status = 0;
  uint32_t State = 0;
  RawUTF8 Resp;
  RawUTF8 Head;
};

inline Answer Call(TSQLRestServer& Server, const RawUTF8& Url, const RawUTF8& Method, const RawUTF8& Body = RawUTF8(),
                   const TSQLAccessRights* Rights = &FULL_ACCESS_RIGHTS_SQL) {
  Answer a;
  const Int64Rec r = Server.URI(Url, Method, Body, a.Resp, a.Head, Rights);
  a.Status = static_cast<int32_t>(r.Lo);
  a.State = r.Hi;
  return a;
}

// True when jq accepts the text as JSON and the filter holds.
inline bool JqTrue(const std::string& Json, const std::string& Filter = ".") {
  return qmtest::Run("jq -e " + qmtest::ShellQuote(Filter) + " >/dev/null 2>&1", Json).exitCode == 0;
}

// A server over a temporary SQLite file: TUriItem in SQLite, TUriMem in memory, root "root".
class UriServer : public ::testing::Test {
 protected:
  void Open(bool Authentication) {
    model = std::make_unique<TSQLModel>(std::vector<TSQLRecordClass>{Cls<TUriItem>(), Cls<TUriMem>()}, "root");
    server = std::make_unique<TSQLRestServerDB>(model.get(), (dir / "uri.db3").string(), Authentication);
    server->StaticDataCreate(Cls<TUriMem>(), std::string());
    server->CreateMissingTables();
  }
  void SetUp() override { Open(false); }
  void TearDown() override {
    server.reset();
    model.reset();
  }
  int32_t AddItem(const RawUTF8& Name, int32_t Qty) {
    TUriItem i;
    i.Name = Name;
    i.Qty = Qty;
    return server->Add(&i, true);
  }

  qmtest::TempDir dir;
  std::unique_ptr<TSQLModel> model;
  std::unique_ptr<TSQLRestServerDB> server;
};

}  // namespace uritest
