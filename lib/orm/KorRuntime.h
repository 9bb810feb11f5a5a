#pragma once
// Small runtime services of the framework: names and captions derived from identifiers, the MIME
// type of a block of bytes, sorted RawUTF8 arrays, internal message targets, code patching, the
// program file's version, a memory stream that grows in large steps, 7-bit variable-length
// integers, the record binary image, and the system facts gathered at start-up.
//
// Variable-length integers (varints): 7 bits a byte, least significant group first, bit 7 set
// while another byte follows; 1 to 5 bytes for 32-bit values, 1 to 10 for 64-bit ones. The signed
// form stores n > 0 as 2n - 1, n < 0 as -2n and 0 as 0 (in 32-bit arithmetic; -2147483648 is stored
// as FFFFFFFF, which reads back as itself).
//
// The readers that take SourceMax never read at or beyond it and report data cut short; the ones
// without it are for memory the program wrote itself.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/orm/KorCase.h"
#include "lib/orm/KorStreams.h"
#include "lib/orm/KorTypes.h"
#include "platform/DateTime.h"
#include "platform/typeinfo/TypeInfo.h"

namespace kor {

// ---- names and captions ---------------------------------------------------------------------------

// The Index-th name of an enumeration's values; empty for an index outside the type's names or a
// type that is not an enumeration.
std::string GetEnumNameByIndex(const plat::TTypeInfo* aTypeInfo, int Index);
// Without its leading bytes a..z: sftInteger gives Integer; a name of such bytes only stays whole.
RawUTF8 TrimLeftLowerCaseShort(std::string_view Name);
// FirstName gives "First name", Main_Value "Main - Value", ValueType_Name "Value type - name",
// A__B "A: B"; ID and other all-capital words stay.
RawUTF8 UnCamelCase(std::string_view S);
// Writes UnCamelCase of Len bytes at P into D, which must hold 2 x Len bytes; returns the length.
size_t UnCamelCase(char* D, const char* P, size_t Len);
// Called with every caption built from a text, to translate it; none by default.
extern std::function<void(std::u16string&)> CaptionTranslateHook;
std::u16string GetCaptionFromText(const char* P);
// The class name without "TSQL" or "TKOR" (any case), else without a leading "T", as a caption.
std::u16string GetCaptionFromClass(const plat::TClassInfo* aClass);
std::u16string GetCaptionFromClassName(std::string_view ClassName);
// The table name of a record class: TSQLRecordPeople gives People, TSQLFoo Foo, TMyClass MyClass.
RawUTF8 ClassNameWithoutPrefix(std::string_view ClassName);
RawUTF8 ClassNameWithoutPrefix(const plat::TClassInfo* aClass);

// ---- MIME type -------------------------------------------------------------------------------------

// By the first bytes of Content, else by the extension of FileName, else
// "application/octet-stream".
RawUTF8 GetMimeContentType(const void* Content, size_t Len, std::string_view FileName = {});

// ---- sorted RawUTF8 arrays ----------------------------------------------------------------------

// Binary search of Value among Values[0..R] sorted by Compare; -1 when absent or Compare is null.
int FastFindSorted(const RawUTF8* Values, int R, const RawUTF8& Value, TUTF8Compare Compare);
// Where Value belongs among Values[0..R]; -1 when an equal item exists; 0 for an empty array.
int SortedInsertIndex(const RawUTF8* Values, int R, const RawUTF8& Value);
int SortedInsertIndexWith(const RawUTF8* Values, int R, const RawUTF8& Value, TUTF8Compare Compare);
// Inserts Value at its place (or at ForcedIndex when that is 0 or more) and returns the index;
// -1 (nothing added) when the value is already there. The array grows by one eighth plus 256
// items when full (CoValues too); later items and their CoValues entries move up by one; the new
// CoValues entry is left to the caller.
int AddSortedRawUTF8(TRawUTF8DynArray& Values, int& ValuesCount, const RawUTF8& Value,
                     TIntegerDynArray* CoValues = nullptr, int ForcedIndex = -1,
                     TUTF8Compare Compare = nullptr);
void QuickSortRawUTF8(TRawUTF8DynArray& Values, int ValuesCount, TIntegerDynArray* CoValues = nullptr,
                      TUTF8Compare Compare = nullptr);

// ---- internal message targets --------------------------------------------------------------------
// A named, process-local target that receives messages for an object, in place of a hidden window.

struct TKorMessage {
  uint32_t Msg = 0;
  uint64_t WParam = 0;
  int64_t LParam = 0;
  int64_t Result = 0;
};

// An object that answers messages sent to its internal window.
class IKorMessageHandler {
 public:
  virtual ~IKorMessageHandler() = default;
  virtual void Dispatch(TKorMessage& Message) = 0;
};

using HWND = uintptr_t;

// 0 when a window of that class name exists already or the name is empty.
HWND CreateInternalWindow(const std::string& aClassName, IKorMessageHandler* aObject);
// The handler's answer (its Result); 0 for an unknown window or one without an object.
int64_t InternalWindowProc(HWND Window, uint32_t Msg, uint64_t WParam, int64_t LParam);
// False when either is empty or unknown; else releases the window and clears both.
bool ReleaseInternalWindow(std::string& aClassName, HWND& aWindow);
// The window of that class name; 0 when none exists.
HWND FindInternalWindow(const std::string& aClassName);

// ---- code patching -------------------------------------------------------------------------------

// Copies Size bytes of New over Old (code or data of this process), saving the old bytes into
// Backup when given; the pages are made writable for the copy and executable afterwards. False when
// their protection cannot be changed.
bool PatchCode(void* Old, const void* New, size_t Size, void* Backup = nullptr);
// The per-class pointer slot (the log family of a log class, the properties of a record class);
// null until set.
void* GetClassSlot(const plat::TClassInfo* aClass);
void SetClassSlot(const plat::TClassInfo* aClass, void* Value);

// ---- program file version ------------------------------------------------------------------------

class TFileVersion : public plat::TObject {
 public:
  TFileVersion() = default;
  // Major = DefaultVersion; the rest from the file's version record and last-write time.
  TFileVersion(const std::string& FileName, int DefaultVersion);
  uint32_t Version32() const { return (uint32_t(Major) << 16) + (uint32_t(Minor) << 8) + uint32_t(Release); }

  std::u16string fDetailed;   // Major.Minor.Release.Build
  TDateTime fBuildDateTime;
  int32_t Major = 0, Minor = 0, Release = 0, Build = 0, BuildYear = 0;
  std::u16string Main;  // Major.Minor
};
QM_DECLARE_TYPEINFO(TFileVersion);

// ---- memory stream growing in 32 KiB steps ----------------------------------------------------

// Never shrinks; raises EStreamError "THeapMemoryStream" when memory runs out.
class THeapMemoryStream : public TMemoryStream {
 protected:
  void* Realloc(int64_t& NewCapacity) override;
};

// ---- varints -------------------------------------------------------------------------------------

// Writers return the position after the value.
uint8_t* ToVarUInt32(uint32_t Value, uint8_t* Dest);
uint8_t* ToVarInt32(int32_t Value, uint8_t* Dest);
uint8_t* ToVarUInt64(uint64_t Value, uint8_t* Dest);
uint8_t* ToVarInt64(int64_t Value, uint8_t* Dest);
inline size_t VarUInt32Length(uint32_t Value) {
  size_t n = 1;
  while (Value >= 0x80) Value >>= 7, ++n;
  return n;
}
inline size_t VarUInt64Length(uint64_t Value) {
  size_t n = 1;
  while (Value >= 0x80) Value >>= 7, ++n;
  return n;
}
// The signed mapping: n > 0 -> 2n - 1, n < 0 -> -2n, 0 -> 0 (32-bit wrap), and back.
inline uint32_t ZigZag32(int32_t n) {
  uint32_t u = static_cast<uint32_t>(n);
  if (n == INT32_MIN) return 0xFFFFFFFFu;  // -2n does not fit: the odd code that reads back as n
  return n < 0 ? 0u - 2u * u : (n > 0 ? 2u * u - 1u : 0u);
}
inline int32_t UnZigZag32(uint32_t u) {
  return static_cast<int32_t>((u & 1) ? (u >> 1) + 1u : 0u - (u >> 1));
}
inline uint64_t ZigZag64(int64_t n) {
  uint64_t u = static_cast<uint64_t>(n);
  if (n == INT64_MIN) return UINT64_MAX;
  return n < 0 ? 0ull - 2ull * u : (n > 0 ? 2ull * u - 1ull : 0ull);
}
inline int64_t UnZigZag64(uint64_t u) {
  return static_cast<int64_t>((u & 1) ? (u >> 1) + 1ull : 0ull - (u >> 1));
}

// Unbounded primitives for varints in memory the program wrote itself, where 5 bytes are known to
// be readable. Source just past a first byte with bit 7 set: the value of the bytes that follow (at
// most four; bits beyond 32 dropped); the caller adds the 7 low bits of the first byte.
uint32_t FromVarUInt32(const uint8_t*& Source);
// The whole value.
uint32_t ReadVarUInt32(const uint8_t*& Source);

// Bounded readers, for everything read from outside: False (Source unchanged) when the value runs
// into SourceMax. FromVarString reads a varint length and that many bytes.
bool ReadVarUInt32(const uint8_t*& Source, const uint8_t* SourceMax, uint32_t& Value);
bool ReadVarInt32(const uint8_t*& Source, const uint8_t* SourceMax, int32_t& Value);
bool ReadVarUInt64(const uint8_t*& Source, const uint8_t* SourceMax, uint64_t& Value);
bool ReadVarInt64(const uint8_t*& Source, const uint8_t* SourceMax, int64_t& Value);
bool FromVarString(const uint8_t*& Source, const uint8_t* SourceMax, RawUTF8& Value);

// ---- record binary image ---------------------------------------------------------------------------
// The record's fields in order at their stored offsets, plain fields as their bytes (padding as
// zeros), each text replaced by a varint byte length and its bytes (UTF-16 texts: 2 bytes a unit),
// nested records by their own image, dynamic arrays by their array image (KorDynArray.h). Records
// holding variants or other kinds that cannot be stored have no image.

// 0 when the type is not a record or cannot be stored.
size_t RecordSaveBinaryLength(const void* Rec, const plat::TTypeInfo* aTypeInfo);
// Dest holds RecordSaveBinaryLength bytes; returns the position after the image, null when the
// record cannot be stored.
uint8_t* RecordSaveBinary(const void* Rec, uint8_t* Dest, const plat::TTypeInfo* aTypeInfo);
// True for the same address; texts compare by content, plain fields by value; a record holding a
// nested record with texts, a dynamic array or a variant never equals another one.
bool RecordBinaryEquals(const void* A, const void* B, const plat::TTypeInfo* aTypeInfo);
// Empties the texts and arrays of a record.
void RecordClear(void* Rec, const plat::TTypeInfo* aTypeInfo);

// ---- start-up facts ------------------------------------------------------------------------------

// Objects freed when the program ends, in reverse order of registration.
class TFinalizationObjectList {
 public:
  TFinalizationObjectList();
  void Add(std::unique_ptr<plat::TObject> Object);
  size_t Count() const;
  ~TFinalizationObjectList();

 private:
  struct Impl;
  std::unique_ptr<Impl> fImpl;
};
TFinalizationObjectList& FinalizationObjectList();

struct TSystemInfo {
  uint16_t wProcessorArchitecture = 0;  // 9: x86-64, 0: x86, 12: ARM64
  uint32_t dwPageSize = 0;
  uintptr_t lpMinimumApplicationAddress = 0;
  uintptr_t lpMaximumApplicationAddress = 0;
  uint32_t dwNumberOfProcessors = 0;
  uint32_t dwAllocationGranularity = 0;
};
// A 32-bit program on a 64-bit system (never on this platform).
extern const bool RunningUnderWow64;
const TSystemInfo& SystemInfo();
// The Windows version code of the running system: 0 for any other system, plus 1 on x86-64.
uint8_t OSVersionCode();

}  // namespace kor
