#pragma once
// Shared by the client tests: record classes (items with a BLOB, notes, shapes whose BLOB holds a
// box, and the R-tree of those boxes), a server over a temporary file, and clients of it over the
// local socket, the message window or an in-process call.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "lib/orm/SQLite3/SQLite3.h"
#include "lib/orm/SQLite3/SQLite3Commons.h"
#include "testsupport/TestSupport.h"

namespace clienttest {

using namespace kor;

class TClientItem : public TSQLRecord {
 public:
  RawUTF8 Name;
  int32_t Qty = 0;
  TSQLRawBlob Data;
};
QM_DECLARE_TYPEINFO(TClientItem);

class TClientNote : public TSQLRecord {
 public:
  RawUTF8 Text;
};
QM_DECLARE_TYPEINFO(TClientNote);

class TClientShape : public TSQLRecord {
 public:
  RawUTF8 Name;
  TSQLRawBlob Box;
};
QM_DECLARE_TYPEINFO(TClientShape);

class TClientBox : public TSQLRecordRTree {
 public:
  double MinX = 0, MaxX = 0, MinY = 0, MaxY = 0;
};
QM_DECLARE_TYPEINFO(TClientBox);

// Items linked to notes.
class TClientLink : public TSQLRecordMany {
 public:
  TSQLRecordSlot<TClientItem> Source;
  TSQLRecordSlot<TClientNote> Dest;
};
QM_DECLARE_TYPEINFO(TClientLink);

template <class T>
TSQLRecordClass Cls() {
  return plat::ClassInfoFor<T>();
}

inline TClasses AllTables() {
  return {Cls<TClientItem>(), Cls<TClientNote>(), Cls<TClientShape>(), Cls<TClientBox>(), Cls<TClientLink>()};
}

// The blob of a 2-D box: minX, maxX, minY, maxY as little-endian doubles.
TSQLRawBlob BoxBlob(double MinX, double MaxX, double MinY, double MaxY);

enum class Transport { Socket, Message, InProcess };
inline const char* TransportName(Transport t) {
  return t == Transport::Socket ? "Socket" : t == Transport::Message ? "Message" : "InProcess";
}

// A unique name per export in this process.
std::string UniqueName(const char* Prefix);

// A server on a temporary SQLite file with the client tables; Connect makes a client of it.
struct ServerFixture {
  explicit ServerFixture(bool Authentication = false);
  ~ServerFixture();
  // Exports the server for the transport (once) and returns a client on its own model.
  std::unique_ptr<TSQLRestClientURI> Connect(Transport t);
  // The output of the sqlite3 tool for a statement on the database file, without the last LF.
  std::string Sql(const std::string& Statement) const;
  TSQLModel* NewClientModel();

  qmtest::TempDir dir;
  std::string file;
  std::unique_ptr<TSQLModel> model;
  std::unique_ptr<TSQLRestServerDB> server;
  std::vector<std::unique_ptr<TSQLModel>> clientModels;
  std::string pipeName, windowName;
};

}  // namespace clienttest
