#pragma once
// The stored layout of a type: what the binary images of records and dynamic arrays need to know
// about a type beyond its reflection descriptor (platform/typeinfo). The images keep the layout of
// the 32-bit program that defined them: each field at its 32-bit offset (fields aligned to their
// size, up to 8 bytes), texts, dynamic arrays and object references taking 4 bytes in place. Values
// are read from and written to the C++ objects field by field; memory is never copied as a block.
//
// References (objects, classes, pointers, method pointers) are stored as zero bytes and read back
// as null: an address has no meaning outside the process that wrote it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "lib/orm/KorTypes.h"
#include "platform/typeinfo/TypeInfo.h"

namespace kor {

enum class TLayoutClass : uint8_t {
  lcOrdinal,      // integers, characters, enumerations, sets, Booleans: 1, 2 or 4 bytes
  lcInt64,        // 8 bytes
  lcSingle,       // 4 bytes
  lcDouble,       // 8 bytes (dates too)
  lcExtended,     // 10 bytes, the x87 format
  lcComp,         // 8 bytes
  lcCurrency,     // 8 bytes, ten-thousandths
  lcGUID,         // 16 bytes
  lcReference,    // object, class, pointer (4 bytes) or method (8 bytes), stored as zeros
  lcAnsiText,     // byte string (std::string and its kor variants)
  lcWideText,     // UTF-16 string
  lcRecord,       // described record
  lcStaticArray,  // fixed number of elements
  lcDynArray,     // std::vector
  lcUnsupported   // variant, interface, unknown: cannot be stored
};

struct TKorLayout;

struct TKorField {
  const plat::TPropInfo* Prop = nullptr;
  const TKorLayout* Layout = nullptr;
  uint32_t Offset32 = 0;
};

struct TKorLayout {
  const plat::TTypeInfo* Info = nullptr;
  TLayoutClass Class = TLayoutClass::lcUnsupported;
  uint32_t Size32 = 0;   // size in the stored layout
  uint32_t Align32 = 1;
  // The element needs finalisation in the stored model: texts, dynamic arrays, variants,
  // interfaces, and records and static arrays holding one of them.
  bool Managed = false;
  // The record binary image can hold the value.
  bool Imageable = true;
  // Records: fields in declaration order; the first managed one (null when none).
  std::vector<TKorField> Fields;
  const TKorField* FirstManaged = nullptr;
  // Static and dynamic arrays: the element; static arrays: the number of elements.
  const TKorLayout* Elem = nullptr;
  uint32_t ElCount = 0;

  bool IsText() const { return Class == TLayoutClass::lcAnsiText || Class == TLayoutClass::lcWideText; }
  // The kind byte of an array image: the type's kind for managed elements, 0 for plain ones.
  uint8_t ImageKind() const { return Managed ? static_cast<uint8_t>(Info->Kind) : 0; }
};

// The layout of a descriptor, built on first use and kept for the process (thread-safe).
const TKorLayout* LayoutOf(const plat::TTypeInfo* Info);

// ---- values in the stored layout ------------------------------------------------------------------

// Plain values (not Managed): Size32 bytes at Dest from the C++ value at Value, and back.
void WritePlainValue(const TKorLayout* L, const void* Value, uint8_t* Dest);
void ReadPlainValue(const TKorLayout* L, void* Value, const uint8_t* Source);

// The record binary image of any value: plain values as their bytes, texts as a varint length and
// the bytes, records field by field, dynamic arrays as their array image. The length is 0, and the
// writer and reader give null, for a value that cannot be stored. The reader never reads at or
// beyond SourceMax.
size_t ValueImageLength(const TKorLayout* L, const void* Value);
uint8_t* ValueImageWrite(const TKorLayout* L, const void* Value, uint8_t* Dest);
const uint8_t* ValueImageRead(const TKorLayout* L, void* Value, const uint8_t* Source,
                              const uint8_t* SourceMax);

// The image of Count elements of a dynamic array whose first element is at Elements (C++ element
// size apart): element size, kind byte, count, hash and data. Length 0 and null for elements that
// cannot be stored.
size_t ArrayImageLength(const TKorLayout* ElemLayout, const void* Elements, size_t Count);
uint8_t* ArrayImageWrite(const TKorLayout* ElemLayout, const void* Elements, size_t Count, uint8_t* Dest);
// Reading an array image in two steps, so that the caller sizes its storage in between: the header
// (false when the element size or kind byte differs from ElemLayout, or when the count cannot fit
// in the bytes left or in the largest array), then the data of Count consecutive C++ elements
// (null on bad data or when the stored hash differs).
bool ReadArrayImageHeader(const TKorLayout* ElemLayout, const uint8_t*& Source, const uint8_t* SourceMax,
                          uint32_t& Count, uint32_t& Hash);
const uint8_t* ReadArrayImageData(const TKorLayout* ElemLayout, void* Elements, uint32_t Count, uint32_t Hash,
                                  const uint8_t* Source, const uint8_t* SourceMax);

// Equality of two values of a layout: texts by content, plain values by their stored bytes,
// records field by field (a record holding a dynamic array, variant or nested managed record
// never equals another one).
bool ValuesEqual(const TKorLayout* L, const void* A, const void* B);
// Releases the managed content (texts, arrays) of a value and leaves it empty; plain parts stay.
void ClearManaged(const TKorLayout* L, void* Value);

// The largest storage a dynamic array may take (element size x count + 8 header bytes).
inline constexpr uint64_t kMaxDynArrayBytes = 536870912;

}  // namespace kor
