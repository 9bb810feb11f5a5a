#pragma once
// Records described to the reflection layer for the tests of dynamic arrays, record images and
// hashed arrays.

#include <cstdint>
#include <string>
#include <vector>

#include "lib/orm/KorTypes.h"
#include "platform/typeinfo/TypeInfo.h"

namespace kortest {

using kor::RawUTF8;

// A number then a text: image "05 00 00 00 03 'abc'".
struct TRecIntText {
  int32_t Id = 0;
  RawUTF8 Name;
};
QM_DECLARE_TYPEINFO(TRecIntText);

// Every kind the image holds: texts of both widths, a nested record, a nested array, padding.
struct TRecMixed {
  RawUTF8 Title;
  uint8_t Flag = 0;  // 3 padding bytes follow in the stored layout
  TRecIntText Inner;
  std::vector<int32_t> Values;
  std::u16string Wide;
  double Ratio = 0;
  std::vector<TRecIntText> Children;
};
QM_DECLARE_TYPEINFO(TRecMixed);

// Plain fields only, with padding: A at 0, B at 4, C at 8; 16 bytes.
struct TRecPlain {
  uint8_t A = 0;
  int32_t B = 0;
  double C = 0;
};
QM_DECLARE_TYPEINFO(TRecPlain);

// A field kind the image cannot hold.
struct TRecVariant {
  int32_t Id = 0;
  plat::TVariant V;
};
QM_DECLARE_TYPEINFO(TRecVariant);

// A text first: arrays of it are keyed by the text.
struct TRecTextFirst {
  RawUTF8 Key;
  int32_t Value = 0;
};
QM_DECLARE_TYPEINFO(TRecTextFirst);

// An object reference between plain fields: stored as four zero bytes, read back as null.
struct TRecReference {
  int32_t Id = 0;
  plat::TObject* Owner = nullptr;
  int32_t Next = 0;
};
QM_DECLARE_TYPEINFO(TRecReference);

}  // namespace kortest
