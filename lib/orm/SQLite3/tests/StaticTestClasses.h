#pragma once
// Record classes of the static and virtual table tests: an item with a unique code, an ordinal
// stored in one byte, a float and a blob; the same shape as a virtual-table record.

#include <cstdint>

#include "lib/orm/SQLite3/SQLite3Commons.h"

namespace stattest {

enum TShade : uint8_t { shNone, shLight, shDark };
QM_DECLARE_TYPEINFO(TShade);

class TStaticItem : public kor::TSQLRecord {
 public:
  kor::RawUTF8 Code;  // unique
  int32_t Qty = 0;
  TShade Shade = shNone;
  double Price = 0;
  kor::TSQLRawBlob Data;
};
QM_DECLARE_TYPEINFO(TStaticItem);

// Rows kept by a JSON or binary virtual table.
class TVirtualItem : public kor::TSQLRecordVirtual {
 public:
  kor::RawUTF8 Code;  // unique
  int32_t Qty = 0;
  kor::RawUTF8 Note;
};
QM_DECLARE_TYPEINFO(TVirtualItem);

class TVirtualBin : public kor::TSQLRecordVirtual {
 public:
  kor::RawUTF8 Code;  // unique
  int32_t Qty = 0;
};
QM_DECLARE_TYPEINFO(TVirtualBin);

// Rows of a JSON virtual table whose cursor counts the rows it walks.
class TVirtualCount : public kor::TSQLRecordVirtual {
 public:
  kor::RawUTF8 Code;  // unique
  int32_t Qty = 0;
};
QM_DECLARE_TYPEINFO(TVirtualCount);

template <class T>
kor::TSQLRecordClass Cls() {
  return plat::ClassInfoFor<T>();
}

}  // namespace stattest
