#pragma once
// Plain published classes of the object serialiser's tests: a shape with a property of every
// written kind, a nested object, a collection, a string list and a UTF-8 list.

#include <cstdint>
#include <string>
#include <vector>

#include "lib/orm/KorRawUTF8List.h"
#include "lib/orm/SQLite3/SQLite3Commons.h"
#include "platform/rtl/Classes.h"

namespace sertest {

enum TColour : uint8_t { clRed, clGreen, clBlue };
QM_DECLARE_TYPEINFO(TColour);

class TPoint3 : public plat::TPersistent {
 public:
  int32_t X = 0;
  int32_t Y = 0;
};
QM_DECLARE_TYPEINFO(TPoint3);

class TPart : public plat::TCollectionItem {
 public:
  kor::RawUTF8 Name;
  double Weight = 0;
};
QM_DECLARE_TYPEINFO(TPart);

class TShape : public plat::TPersistent {
 public:
  TShape();
  ~TShape() override;
  kor::RawUTF8 Title;
  int32_t Count = 7;  // declared default 7
  bool Visible = false;
  TColour Colour = clRed;
  plat::TSet<TColour> Colours;
  TDateTime Created;
  plat::TCurrency Price;
  double Ratio = 0;
  std::u16string Wide;
  int64_t Big = 0;
  std::vector<int32_t> Ints;
  TPoint3* Origin = nullptr;
  plat::TCollection* Parts = nullptr;
  plat::TStringList* Tags = nullptr;
  kor::TRawUTF8List* Labels = nullptr;
};
QM_DECLARE_TYPEINFO(TShape);

// A class with its own registered JSON form.
class TVersion : public plat::TObject {
 public:
  int32_t Major = 0, Minor = 0;
};
QM_DECLARE_TYPEINFO(TVersion);

}  // namespace sertest
