#pragma once
// The text types of the storage framework and its base exception.
//
// All text inside the framework is UTF-8 (`RawUTF8`, the program's std::string). The other byte-string
// types are distinct types over std::string so that the type itself says what the bytes are (the
// property layer tells columns apart by it): `WinAnsiString` holds Windows-1252 bytes, `RawUnicode`
// holds UTF-16LE units followed by one extra zero byte, `RawByteString` holds any bytes. Each converts
// to std::string implicitly and is built from one explicitly. `KorUnicode` is the UTF-16 string of
// the platform edge; `WideString` the OLE wide string, UTF-16 as well but a type of its own.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/Format.h"
#include "platform/typeinfo/TypeInfoFwd.h"

namespace kor {

using RawUTF8 = std::string;
using KorUnicode = std::u16string;
using PUTF8Char = const char*;

struct RawByteString : std::string {
  RawByteString() = default;
  explicit RawByteString(std::string s) : std::string(std::move(s)) {}
  RawByteString(const char* p, size_t n) : std::string(p, n) {}
  explicit RawByteString(std::string_view s) : std::string(s) {}
  explicit RawByteString(const char* s) : std::string(s) {}
};

struct WinAnsiString : std::string {
  WinAnsiString() = default;
  explicit WinAnsiString(std::string s) : std::string(std::move(s)) {}
  WinAnsiString(const char* p, size_t n) : std::string(p, n) {}
  explicit WinAnsiString(std::string_view s) : std::string(s) {}
  explicit WinAnsiString(const char* s) : std::string(s) {}
};

// The OLE wide string of the platform edge (a Variant's varOleStr, BindTextW): UTF-16 units like
// KorUnicode, but a type of its own, so that overloads and type information tell the two apart.
struct WideString : std::u16string {
  WideString() = default;
  explicit WideString(std::u16string s) : std::u16string(std::move(s)) {}
  WideString(const char16_t* p, size_t n) : std::u16string(p, n) {}
  explicit WideString(std::u16string_view s) : std::u16string(s) {}
  explicit WideString(const char16_t* s) : std::u16string(s) {}
};
// A tkWString type of its own (service arguments tell it from KorUnicode).
QM_DECLARE_TYPEINFO(WideString);

// UTF-16LE bytes of N units carried in a byte string of 2 x N + 1 bytes: the extra zero byte and the
// string's own closing zero byte make a zero 16-bit terminator.
struct RawUnicode : std::string {
  RawUnicode() = default;
  explicit RawUnicode(std::string s) : std::string(std::move(s)) {}
  RawUnicode(const char* p, size_t n) : std::string(p, n) {}
  // The number of UTF-16 units held (the extra zero byte is not counted).
  size_t Units() const { return size() / 2; }
};

// Type descriptors of the byte-string types (the reflection layer knows RawUTF8 and the UTF-16
// string itself): kind tkLString with the code page 65535 (RawByteString), 1252 (WinAnsiString)
// and 1200 (RawUnicode).
QM_DECLARE_TYPEINFO(RawByteString);
QM_DECLARE_TYPEINFO(WinAnsiString);
QM_DECLARE_TYPEINFO(RawUnicode);

// ---- distinct integer types ---------------------------------------------------------------------

// An integer with an identity of its own for the reflection layer (the storage layer picks a column
// kind by it) that converts to and from its underlying integer implicitly, so that arithmetic,
// comparisons and every routine taking the integer work on it unchanged.
template <class T, class Tag>
struct TDistinctInt {
  T Value = 0;
  constexpr TDistinctInt() = default;
  constexpr TDistinctInt(T v) : Value(v) {}
  // Between distinct types of the same width (a modification time is a time-log value).
  template <class OtherTag>
  constexpr TDistinctInt(TDistinctInt<T, OtherTag> v) : Value(v.Value) {}
  constexpr operator T() const { return Value; }
  constexpr TDistinctInt& operator+=(T v) { Value += v; return *this; }
  constexpr TDistinctInt& operator-=(T v) { Value -= v; return *this; }
  constexpr TDistinctInt& operator|=(T v) { Value |= v; return *this; }
  constexpr TDistinctInt& operator&=(T v) { Value &= v; return *this; }
};

struct TTimeLogTag;
struct TModTimeTag;
struct TCreateTimeTag;
struct TRecordReferenceTag;
// A packed date and time (see KorDates.h) in 64 bits.
using TTimeLog = TDistinctInt<int64_t, TTimeLogTag>;
// Time-log values the storage layer stamps itself: at every write, and at the first write only.
using TModTime = TDistinctInt<int64_t, TModTimeTag>;
using TCreateTime = TDistinctInt<int64_t, TCreateTimeTag>;
// One integer naming a table of a model and a row of it: row ID x 64 + table index.
using TRecordReference = TDistinctInt<int32_t, TRecordReferenceTag>;

// Type descriptors: kind tkInt64 named TTimeLog, TModTime and TCreateTime; TRecordReference is a
// signed 32-bit tkInteger.
QM_DECLARE_TYPEINFO(TTimeLog);
QM_DECLARE_TYPEINFO(TModTime);
QM_DECLARE_TYPEINFO(TCreateTime);
QM_DECLARE_TYPEINFO(TRecordReference);

using TWordDynArray = std::vector<uint16_t>;
using TByteDynArray = std::vector<uint8_t>;
using TIntegerDynArray = std::vector<int32_t>;
using TCardinalDynArray = std::vector<uint32_t>;
using TInt64DynArray = std::vector<int64_t>;
using TDoubleDynArray = std::vector<double>;
using TRawUTF8DynArray = std::vector<RawUTF8>;
using TRawByteStringDynArray = std::vector<RawByteString>;
using TWinAnsiDynArray = std::vector<WinAnsiString>;
using TKorUnicodeDynArray = std::vector<KorUnicode>;

// Base class of every exception the framework raises for misuse and for corrupt or inconsistent data.
class EKorException : public std::runtime_error {
 public:
  explicit EKorException(const std::string& message) : std::runtime_error(message) {}
  // The message built from a pattern ("%s", "%d", ...) by the platform's formatting routine.
  template <class A, class... R>
  EKorException(std::string_view pattern, const A& first, const R&... rest)
      : std::runtime_error(plat::Format(pattern, first, rest...)) {}
};

// The run-time library's exceptions that the framework raises besides its own.
// A stream that cannot read, write, map or grow.
class EStreamError : public std::runtime_error {
 public:
  explicit EStreamError(const std::string& message) : std::runtime_error(message) {}
};
// A size or index outside the range a container can hold ("SetLength(%s,%d)").
class ERangeError : public std::out_of_range {
 public:
  explicit ERangeError(const std::string& message) : std::out_of_range(message) {}
};
// A call that the object does not support in its state (reading a write-only stream).
class EAssertionFailed : public std::logic_error {
 public:
  explicit EAssertionFailed(const std::string& message) : std::logic_error(message) {}
};

}  // namespace kor
