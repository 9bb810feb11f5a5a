#pragma once
// TDynArrayHashed: a dynamic array with an open-addressing hash table over its elements (or, for
// records, over their first field), so that an element is found in constant time and added only
// when it is not there yet. Also the default compare and element hash functions by element kind.
//
// The table holds (hash, index) slots, a hash of 0 marking a free slot; it is empty until first
// needed, then built as a power of two of at least 256 slots and at least 64 more than the array's
// capacity, and rebuilt when an addition brings the capacity within one slot of its length.
// Lookups probe linearly from slot (hash - 1). Nothing keeps the table current by itself: after
// changing or deleting elements outside FindHashedForAdding and UpdateOrAddHashed, call ReHash.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "lib/orm/KorDynArray.h"

namespace kor {

// A byte hasher: a starting value, a buffer and its length to an unsigned 32-bit hash.
using THasher = uint32_t (*)(uint32_t Seed, const void* Buffer, size_t Len);
// The hash of one element through a byte hasher.
using TDynArrayHashOne = uint32_t (*)(const void* Elem, THasher Hasher);
// Equality of a stored element and a probed one (0 when equal), in place of the compare function.
using TEventDynArraySortCompare = std::function<int(const void* Stored, const void* Probed)>;

// The process-wide byte hasher that hashed arrays take when they are initialised: h := h x 31 + b
// until the storage layer starts, which sets CRC-32.
THasher DefaultHasher();
void SetDefaultHasher(THasher aHasher);

struct TKorHash {
  uint32_t Hash = 0;   // 0: a free slot
  uint32_t Index = 0;  // the element's position
};

// ---- default compare functions (two elements in, sign out) ---------------------------------------
int SortDynArrayByte(const void* A, const void* B);
int SortDynArrayWord(const void* A, const void* B);
int SortDynArrayInteger(const void* A, const void* B);
int SortDynArrayCardinal(const void* A, const void* B);
int SortDynArrayInt64(const void* A, const void* B);
int SortDynArrayDouble(const void* A, const void* B);
int SortDynArrayAnsiString(const void* A, const void* B);   // StrComp
int SortDynArrayAnsiStringI(const void* A, const void* B);  // StrIComp: ASCII letters folded
int SortDynArrayUnicodeString(const void* A, const void* B);
int SortDynArrayUnicodeStringI(const void* A, const void* B);

// ---- default element hash functions ------------------------------------------------------------
uint32_t HashByte(const void* Elem, THasher Hasher);
uint32_t HashWord(const void* Elem, THasher Hasher);
uint32_t HashInteger(const void* Elem, THasher Hasher);  // also cardinals
uint32_t HashInt64(const void* Elem, THasher Hasher);    // also doubles: the 8 bytes
uint32_t HashAnsiString(const void* Elem, THasher Hasher);
uint32_t HashAnsiStringI(const void* Elem, THasher Hasher);  // the first 250 bytes upper-cased
uint32_t HashUnicodeString(const void* Elem, THasher Hasher);
uint32_t HashUnicodeStringI(const void* Elem, THasher Hasher);  // first 250 units as upper bytes

// The default functions of a known kind (TDynArray::KnownType); null for kind 0.
TDynArraySortCompare DefaultCompareOf(uint8_t Kind, bool CaseInsensitive);
TDynArrayHashOne DefaultHashOf(uint8_t Kind, bool CaseInsensitive);

class TDynArrayHashed : public TDynArray {
 public:
  TDynArrayHashed() = default;

  // Binds the array as TDynArray::Init does, takes the given functions and chooses each one not
  // given from the element's known kind and the case flag; empties the table.
  void Init(const plat::TTypeInfo* aTypeInfo, void* aValue, TDynArrayHashOne aHashElement = nullptr,
            TDynArraySortCompare aCompare = nullptr, THasher aHasher = nullptr,
            int32_t* aCountPointer = nullptr, bool aCaseInsensitive = false);
  template <class T>
  void Init(std::vector<T>& aValue, TDynArrayHashOne aHashElement = nullptr,
            TDynArraySortCompare aCompare = nullptr, THasher aHasher = nullptr,
            int32_t* aCountPointer = nullptr, bool aCaseInsensitive = false) {
    TDynArray::Init(aValue, aCountPointer);
    InitFunctions(aHashElement, aCompare, aHasher, aCaseInsensitive);
  }

  // The element's hash (never 0).
  uint32_t HashElement(const void* Elem) const;
  // Empties the table and allocates it: 256 slots, doubled while below capacity + 64.
  void InitHashTable();
  // The index of an equal element, or -(slot + 1) for the free slot where it belongs. Allocates an
  // empty table when there is none; raises EKorException "HashFind" when the table is full.
  int32_t HashFind(uint32_t aHashCode, const void* Elem);
  // -1 when the table has not been built or the element is absent.
  int32_t FindHashed(const void* Elem) const;
  // Present: its index, wasAdded False. Absent: a new slot at the end (count + 1, the element is
  // not copied: the caller fills the slot), its index, wasAdded True.
  int32_t FindHashedForAdding(const void* Elem, bool& wasAdded, uint32_t aHashCode = 0);
  // Overwrites an equal element with a copy of Elem (and rebuilds the table), or appends a copy when
  // absent and AddIfNotExisting; -1 otherwise.
  int32_t UpdateOrAddHashed(const void* Elem, bool AddIfNotExisting);
  // Rebuilds the table over all elements; an element equal to an earlier one is left out.
  void ReHash(const std::function<uint32_t(const void* Elem)>& aHashFunc = nullptr);

  TDynArrayHashOne HashElementFunc() const { return fHashElement; }
  void SetHashElementFunc(TDynArrayHashOne aHashElement) { fHashElement = aHashElement; }
  THasher Hasher() const { return fHasher; }
  void SetEventCompare(TEventDynArraySortCompare aEventCompare) { fEventCompare = std::move(aEventCompare); }
  const std::vector<TKorHash>& HashTable() const { return fHashs; }

 private:
  void InitFunctions(TDynArrayHashOne aHashElement, TDynArraySortCompare aCompare, THasher aHasher,
                     bool aCaseInsensitive);
  bool Same(const void* Stored, const void* Probed) const;
  // The probe over the built table; -(slot + 1) when absent.
  int32_t Probe(uint32_t aHashCode, const void* Elem) const;
  void ReHashFirst(int32_t aCount, const std::function<uint32_t(const void*)>& aHashFunc);
  // Texts compared by the two text compare functions: identical bytes are equal for both.
  bool TextKeys() const;
  // The first free slot on the probe path of a hash.
  size_t FreeSlot(uint32_t aHashCode) const;
  int32_t ProbeText(uint32_t aHashCode, const std::string& Key) const;

  TDynArrayHashOne fHashElement = nullptr;
  THasher fHasher = nullptr;
  std::vector<TKorHash> fHashs;
  // Beside each slot of a text array, a copy of the text stored there when it is short (most keys
  // are), so that a lookup that finds its key needs neither the element nor the text's own bytes
  // elsewhere in memory: the slot and its copy are fetched side by side. Longer texts, and copies
  // that differ from the probed key, are compared against the element as before.
  // A copy is only read at a slot in use, and written whenever a slot is taken, so a new table's
  // copies are left unwritten (its memory untouched until used).
  struct alignas(32) TKeyCopy {
    static constexpr uint8_t kNone = 0xFF;  // no copy: the text is longer than Bytes
    char Bytes[31];
    uint8_t Len;
    TKeyCopy() {}  // NOLINT: deliberately uninitialised, see above
  };
  std::vector<TKeyCopy> fKeys;  // empty, or as long as fHashs
  static TKeyCopy CopyOf(const std::string& Key);
  TEventDynArraySortCompare fEventCompare;
};

}  // namespace kor
