#pragma once
// TDynArray: list behaviour over a dynamic array (a std::vector of any described element type),
// known through its type descriptor: add, delete, an optional external count with amortised growth,
// search (binary once sorted), sort, equality and copy; a self-checking binary image of the whole
// array; loading from a JSON array; and the element images that hashed arrays and the storage layer
// pass around.
//
// With an external count variable the vector's length is the capacity and the variable holds the
// number of elements in use.
//
// Binary image of an array: the element's stored size (varint), one kind byte (10 byte string,
// 11 wide string, 14 record, 17 dynamic array, 18 UTF-16 string, ... for elements that need
// finalisation; 0 for plain ones), the count (varint), and when the count is above 0 the Hash32 of
// the element data (4 bytes, little-endian) followed by the data: plain elements as their stored
// bytes, texts as a varint byte length and the bytes, records as their record binary image
// (KorRuntime.h); other managed elements have no data.
//
// Element images: plain elements as their stored bytes; texts as a signed 32-bit length (bytes, or
// UTF-16 units for wide texts) followed by the text; records as their record binary image.
//
// Every loader takes the end of its data and answers null for data that is cut short, announces
// more than it holds, or fails its hash.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/orm/KorTypes.h"
#include "platform/typeinfo/TypeInfo.h"

namespace kor {

struct TKorLayout;
class TTextWriter;

// Negative, 0 or positive, as A is before, equal to or after B.
using TDynArraySortCompare = int (*)(const void* A, const void* B);

// The known element kinds of dynamic arrays.
enum TDynArrayKind : uint8_t {
  djNone = 0, djByte = 1, djWord = 2, djInteger = 3, djCardinal = 4, djInt64 = 5, djDouble = 6,
  djCurrency = 7, djTimeLog = 8, djDateTime = 9, djRawUTF8 = 10, djWinAnsi = 11, djString = 12,
  djWideString = 13, djKorUnicode = 14, djCustom = 15
};

// The kind of an array type by its element type alone: vector<uint8_t> 1, <uint16_t> 2, <int32_t> 3,
// <uint32_t> 4, <int64_t> 5, <double> 6, <TCurrency> 7, <TTimeLog> 8, <TDateTime> 9, <RawUTF8> and
// <RawByteString> 10, <WinAnsiString> 11, <std::u16string> 14; else 0.
uint8_t DynArrayKnownTypeOf(const plat::TTypeInfo* aTypeInfo);
// The element descriptor of an array type whose elements need finalisation; null for plain
// elements or a type that is not a dynamic array.
const plat::TTypeInfo* DynArrayElementType(const plat::TTypeInfo* aTypeInfo);

// ---- custom JSON serialisers of record and array types --------------------------------------------

// Reads one value at P into aValue; returns the position of the separator after it and sets aValid.
using TDynArrayJSONCustomReader = std::function<char*(char* P, void* aValue, bool& aValid)>;
using TDynArrayJSONCustomWriter = std::function<void(TTextWriter& aWriter, const void* aValue)>;

struct TJSONCustomParser {
  const plat::TTypeInfo* DynArrayTypeInfo = nullptr;  // null for a record entry
  const plat::TTypeInfo* RecordTypeInfo = nullptr;
  TDynArrayJSONCustomReader Reader;
  TDynArrayJSONCustomWriter Writer;
};

// Registers or replaces the reader and writer of a record type or of a dynamic array type (found
// by the array type, else by its record element type); nil callbacks unregister. Raises
// EKorException "Invalid TTextWriter.RegisterCustomJSONSerializer call" for a type that is neither.
void RegisterCustomJSONSerializer(const plat::TTypeInfo* aTypeInfo, TDynArrayJSONCustomReader aReader,
                                  TDynArrayJSONCustomWriter aWriter);
// The entry of a type, false when none has a reader or a writer.
bool FindCustomJSONSerializer(const plat::TTypeInfo* aTypeInfo, TJSONCustomParser& Entry);

// ---- TDynArray ---------------------------------------------------------------------------------

class TDynArray {
 public:
  TDynArray() = default;
  TDynArray(const plat::TTypeInfo* aTypeInfo, void* aValue, int32_t* aCountPointer = nullptr) {
    Init(aTypeInfo, aValue, aCountPointer);
  }
  template <class T>
  explicit TDynArray(std::vector<T>& aValue, int32_t* aCountPointer = nullptr) {
    Init(aValue, aCountPointer);
  }
  // Copies the binding (not a loaded element).
  TDynArray(const TDynArray& Other);
  TDynArray& operator=(const TDynArray& Other);
  virtual ~TDynArray();

  // Binds the wrapper; raises EKorException "%s is not a dynamic array". Clears the sorted flag,
  // the compare function and the known kind, and sets the external count to 0.
  void Init(const plat::TTypeInfo* aTypeInfo, void* aValue, int32_t* aCountPointer = nullptr);
  template <class T>
  void Init(std::vector<T>& aValue, int32_t* aCountPointer = nullptr) {
    Init(plat::TypeInfoOf<std::vector<T>>(), &aValue, aCountPointer);
    fMove = [](void* d, void* s) { *static_cast<T*>(d) = std::move(*static_cast<T*>(s)); };
    fSwap = [](void* a, void* b) {
      using std::swap;
      swap(*static_cast<T*>(a), *static_cast<T*>(b));
    };
  }
  // Binds nothing: operations do nothing and report 0 or -1.
  void SetVoid();
  bool IsVoid() const { return fValue == nullptr; }

  int32_t Count() const;
  // Clears the sorted flag, then sets the number of elements. Without an external count the vector
  // takes exactly that length. With one, the storage stays while shrinking leaves less than an
  // eighth of it free and while growing fits into it; otherwise it grows by a quarter (at least to
  // the count, and to 64 elements from none) or shrinks to the count. Slots leaving or entering use
  // are emptied. Storage above 512 MiB raises ERangeError "SetLength(%s,%d)".
  void SetCount(int32_t aCount);
  int32_t Capacity() const;
  // Sets the storage length exactly, lowering an external count first when it is larger.
  void SetCapacity(int32_t aCapacity);
  void Clear() { SetCount(0); }

  // Appends a copy of the element (of the array's element type) and returns its index; the count
  // without adding when unbound.
  int32_t Add(const void* Elem);
  // Nothing for an index outside 0..Count-1.
  void Delete(int32_t aIndex);
  // Same type: takes the source's count and copies of its elements.
  void Copy(const TDynArray& Source);

  // With a compare function: binary search when sorted and 12 elements or more, else a linear scan.
  // -1 when absent or without a compare function.
  int32_t Find(const void* Elem) const;
  // Linear search by exact equality (texts case-sensitive, records by record equality, plain
  // elements by value); other managed elements never match.
  int32_t FindExact(const void* Elem) const;
  // Quick sort with the compare function; sets the sorted flag.
  void Sort();
  bool ElemEqual(const void* A, const void* B) const;
  bool Equals(const TDynArray& B) const;

  // The exact size of the binary image; 0 when unbound.
  size_t SaveToLength() const;
  // Raises EKorException "TDynArray.SaveTo" when the image cannot be written in full.
  RawByteString SaveTo() const;
  // Dest holds SaveToLength bytes; returns the position after the image, null when the elements
  // cannot be stored.
  uint8_t* SaveTo(uint8_t* Dest) const;
  // Reads an image; returns the position after it, null for bad data (the array may then hold part
  // of it). A null Source clears the array.
  const uint8_t* LoadFrom(const uint8_t* Source, const uint8_t* SourceMax);
  const uint8_t* LoadFrom(std::string_view Image) {
    auto* p = reinterpret_cast<const uint8_t*>(Image.data());
    return LoadFrom(p, p + Image.size());
  }
  // Fills the array from the JSON array at P (the text is changed in place); returns the position
  // after the closing ']' (the end of the text when it ends there), or null.
  char* LoadFromJSON(char* P);

  // A temporary element read from an element image (null on bad data); it lives until
  // ClearLoadedElement or the next LoadElement.
  void* LoadElement(const uint8_t* Source, const uint8_t* SourceMax);
  void ClearLoadedElement();
  // The index of the element of that image (Find with a compare function, else FindExact); -1 when
  // absent or when nothing could be read.
  int32_t ElemLoadFind(const uint8_t* Source, const uint8_t* SourceMax);

  // The known kind of the elements (cached): DynArrayKnownTypeOf, else by the element: byte text
  // 10, UTF-16 text 14, a record by its first managed field (a text at the start 10 or 14, a
  // nested record examined likewise, a field at byte 1, 2, 4 or 8 gives 1, 2, 3 or 5 for the plain
  // fields before it), other elements by their size 1, 2, 4 or 8 (1, 2, 3, 5); else 0.
  uint8_t KnownType() const;

  // The address of an element, null outside 0..Count-1.
  void* ElemPtr(int32_t aIndex) const;
  void* Value() const { return fValue; }
  const plat::TTypeInfo* ArrayType() const { return fTypeInfo; }
  // The element descriptor when elements need finalisation, else null.
  const plat::TTypeInfo* ElemType() const { return fElemType; }
  // The descriptor of the element, plain or not.
  const plat::TTypeInfo* ElemInfo() const;
  // The element's size in the stored layout.
  int32_t ElemSize() const { return fElemSize; }
  TDynArraySortCompare Compare() const { return fCompare; }
  void SetCompare(TDynArraySortCompare aCompare) { fCompare = aCompare; }
  bool Sorted() const { return fSorted; }
  void SetSorted(bool aSorted) { fSorted = aSorted; }

 protected:
  // The C++ storage length (capacity with an external count).
  size_t StorageLength() const;
  // Resizes the storage to exactly N elements.
  void ResizeStorage(size_t N);
  uint8_t* Base() const;
  size_t CppElemSize() const;
  void ResetElem(void* Elem) const;
  void MoveElem(void* Dest, void* Source) const;
  void SwapElem(void* A, void* B) const;
  void QuickSort(int32_t L, int32_t R);
  bool ExactEqual(const void* A, const void* B) const;

  void* fValue = nullptr;
  const plat::TTypeInfo* fTypeInfo = nullptr;
  int32_t fElemSize = 0;
  const plat::TTypeInfo* fElemType = nullptr;
  TDynArraySortCompare fCompare = nullptr;
  int32_t* fCountP = nullptr;
  bool fSorted = false;
  mutable uint8_t fKnownType = 0;
  mutable bool fKnownTypeSet = false;

  const plat::TDynArrayInfo* fInfo = nullptr;
  const TKorLayout* fElemLayout = nullptr;
  void (*fMove)(void* Dest, void* Source) = nullptr;
  void (*fSwap)(void* A, void* B) = nullptr;
  std::unique_ptr<plat::TTypedValue> fLoaded;
};

// ---- records -------------------------------------------------------------------------------------

// Reads a record binary image into Rec; returns the position after it, null for bad data. A null
// Source empties the record's texts and arrays and returns null.
const uint8_t* RecordLoadBinary(void* Rec, const uint8_t* Source, const uint8_t* SourceMax,
                                const plat::TTypeInfo* aTypeInfo);
// Loads a record from JSON at P: a Base64 image string with its marker, else through the reader
// registered for the type. Returns the position after the separator that followed (stored in
// EndOfObject), or null. Raises EKorException "Invalid RecordLoadJSON call" when P is given but the
// record or its descriptor is missing or not a record.
char* RecordLoadJSON(void* Rec, char* P, const plat::TTypeInfo* aTypeInfo, char* EndOfObject = nullptr);

// ---- images read without loading ---------------------------------------------------------------

// For an array of plain elements smaller than 128 bytes: checks the image's size and kind bytes,
// its count and the hash over the data; returns the first element's stored bytes, null when the
// image is empty or invalid.
const uint8_t* DynArrayBlobItems(const uint8_t* Source, const uint8_t* SourceMax,
                                 const plat::TTypeInfo* aTypeInfo, int32_t& Count, int32_t& ElemSize);
// The same for an image of 32-bit integers.
const uint8_t* IntegerDynArrayBlobItems(const uint8_t* Source, const uint8_t* SourceMax, int32_t& Count);
// Index of the first item of a RawUTF8 array image equal to Text (by bytes, or by the
// case-insensitive UTF-8 comparison); -1 when absent, for a null text or a length of 0.
int32_t RawUTF8DynArrayBlobFind(const uint8_t* Source, const uint8_t* SourceMax, const char* Text,
                                size_t TextLen, bool CaseSensitive);

// ---- JSON arrays ---------------------------------------------------------------------------------

// The number of items of the JSON array whose first item starts at P (after its '['); 0 for "]",
// -1 when malformed or unterminated.
int32_t CountJSONArrayItems(const char* P);

}  // namespace kor
