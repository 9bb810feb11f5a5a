/*
 * Keeps an open-addressed hash table beside a dynamic array, so that an element is found by its
 * key without a scan. A slot holds a non-zero hash and an element's index, plus a short copy of
 * the key for byte texts; the elements stay in the array. Init picks the hash and compare
 * functions, HashElement turns an element into a hash, and Probe walks the slots from there,
 * letting the compare settle equal hashes. FindHashedForAdding extends array and table together;
 * after elements are changed, moved or removed in other ways, ReHash must rebuild the table.
 */
#include "lib/orm/KorDynArrayHashed.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>

#include "lib/orm/KorCase.h"
#include "lib/orm/KorParse.h"
#include "lib/orm/KorText.h"
#include "lib/orm/KorTypeLayout.h"

namespace kor {

namespace {
// A function-local static, so the slot is initialised on first use even when that happens during
// the start-up of another unit.
std::atomic<THasher>& DefaultHasherSlot() {
  static std::atomic<THasher> h{&MultiplyBy31Hash};
  return h;
}
// Hash 0 marks a free slot, so a computed 0 becomes 1. Byte keys 0 and 1 therefore share hash 1
// and are told apart by the compare.
inline uint32_t NonZero(uint32_t h) { return h ? h : 1; }
// Equal bytes, compared as overlapping 8-byte words so that texts of up to 32 bytes (most keys)
// take no loop and no branch that depends on their exact length.
inline uint64_t Word(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}
inline bool SameBytes(const char* a, const char* b, size_t n) {
  // Below 8 bytes a word load would run past the text.
  if (n < 8) return std::memcmp(a, b, n) == 0;
  if (n <= 16) return ((Word(a) ^ Word(b)) | (Word(a + n - 8) ^ Word(b + n - 8))) == 0;
  // For 17 to 32 bytes the four words overlap but leave no gap: with n = 20 they start at 0, 8, 4
  // and 12 and cover bytes 0 to 19.
  if (n <= 32)
    return ((Word(a) ^ Word(b)) | (Word(a + 8) ^ Word(b + 8)) | (Word(a + n - 16) ^ Word(b + n - 16)) |
            (Word(a + n - 8) ^ Word(b + n - 8))) == 0;
  uint64_t diff = 0;
  for (size_t i = 0; i + 8 <= n; i += 8) diff |= Word(a + i) ^ Word(b + i);
  // The last word ends exactly at n and picks up the tail the loop left: with n = 45 the loop
  // covers bytes 0 to 39 and this word 37 to 44.
  return (diff | (Word(a + n - 8) ^ Word(b + n - 8))) == 0;
}
const std::string& Ansi(const void* p) { return *static_cast<const std::string*>(p); }
const std::u16string& Wide(const void* p) { return *static_cast<const std::u16string*>(p); }
}  // namespace

THasher DefaultHasher() { return DefaultHasherSlot().load(std::memory_order_acquire); }
// Null restores the built-in hasher. Arrays already initialised keep the hasher they took in
// InitFunctions, so their tables stay valid.
void SetDefaultHasher(THasher aHasher) {
  DefaultHasherSlot().store(aHasher ? aHasher : &MultiplyBy31Hash, std::memory_order_release);
}

// ---- compare functions -------------------------------------------------------------------------------

template <class T>
static int Order(const void* A, const void* B) {
  T a, b;
  std::memcpy(&a, A, sizeof a);
  std::memcpy(&b, B, sizeof b);
  return a < b ? -1 : (a > b ? 1 : 0);
}

int SortDynArrayByte(const void* A, const void* B) {
  // Both operands widen to int first, so the difference lies within -255..255 and keeps its sign.
  return static_cast<int>(*static_cast<const uint8_t*>(A)) - static_cast<int>(*static_cast<const uint8_t*>(B));
}
int SortDynArrayWord(const void* A, const void* B) {
  uint16_t a, b;
  std::memcpy(&a, A, 2);
  std::memcpy(&b, B, 2);
  return static_cast<int>(a) - static_cast<int>(b);
}
int SortDynArrayInteger(const void* A, const void* B) { return Order<int32_t>(A, B); }
int SortDynArrayCardinal(const void* A, const void* B) { return Order<uint32_t>(A, B); }
int SortDynArrayInt64(const void* A, const void* B) { return Order<int64_t>(A, B); }
int SortDynArrayDouble(const void* A, const void* B) { return Order<double>(A, B); }
int SortDynArrayAnsiString(const void* A, const void* B) { return StrComp(Ansi(A).c_str(), Ansi(B).c_str()); }
int SortDynArrayAnsiStringI(const void* A, const void* B) { return StrIComp(Ansi(A).c_str(), Ansi(B).c_str()); }
int SortDynArrayUnicodeString(const void* A, const void* B) {
  return StrCompW(Wide(A).c_str(), Wide(B).c_str());
}
int SortDynArrayUnicodeStringI(const void* A, const void* B) {
  return StrICompW(Wide(A).c_str(), Wide(B).c_str());
}

// ---- hash functions ----------------------------------------------------------------------------------

uint32_t HashByte(const void* Elem, THasher) { return *static_cast<const uint8_t*>(Elem); }
uint32_t HashWord(const void* Elem, THasher) {
  uint16_t v;
  std::memcpy(&v, Elem, 2);
  return v;
}
uint32_t HashInteger(const void* Elem, THasher) {
  uint32_t v;
  std::memcpy(&v, Elem, 4);
  return v;
}
uint32_t HashInt64(const void* Elem, THasher Hasher) { return Hasher(0, Elem, 8); }
uint32_t HashAnsiString(const void* Elem, THasher Hasher) {
  const std::string& s = Ansi(Elem);
  return s.empty() ? 1 : Hasher(0, s.data(), s.size());
}
// Hashes an upper-cased copy, so that keys differing only in letter case start at the same slot,
// as SortDynArrayAnsiStringI needs to find them equal.
uint32_t HashAnsiStringI(const void* Elem, THasher Hasher) {
  const std::string& s = Ansi(Elem);
  if (s.empty()) return 1;
  char tmp[256];
  char* end = UpperCopyBuffer(tmp, s);
  return Hasher(0, tmp, static_cast<size_t>(end - tmp));
}
uint32_t HashUnicodeString(const void* Elem, THasher Hasher) {
  const std::u16string& s = Wide(Elem);
  return s.empty() ? 1 : Hasher(0, s.data(), s.size() * 2);
}
uint32_t HashUnicodeStringI(const void* Elem, THasher Hasher) {
  const std::u16string& s = Wide(Elem);
  if (s.empty()) return 1;
  char tmp[256];
  char* end = UpperCopyWide(tmp, s);
  return Hasher(0, tmp, static_cast<size_t>(end - tmp));
}

// Must stay in step with DefaultHashOf: elements that compare equal here have to get the same hash
// there, or a probe ends at a free slot before it meets the match. That is why both take the same
// CaseInsensitive flag.
TDynArraySortCompare DefaultCompareOf(uint8_t Kind, bool CaseInsensitive) {
  switch (Kind) {
    case djByte: return &SortDynArrayByte;
    case djWord: return &SortDynArrayWord;
    case djInteger: return &SortDynArrayInteger;
    case djCardinal: return &SortDynArrayCardinal;
    case djInt64:
    case djCurrency:
    case djTimeLog: return &SortDynArrayInt64;
    case djDouble:
    case djDateTime: return &SortDynArrayDouble;
    case djRawUTF8:
    case djWinAnsi: return CaseInsensitive ? &SortDynArrayAnsiStringI : &SortDynArrayAnsiString;
    case djString:
    case djWideString:
    case djKorUnicode: return CaseInsensitive ? &SortDynArrayUnicodeStringI : &SortDynArrayUnicodeString;
    default: return nullptr;
  }
}

TDynArrayHashOne DefaultHashOf(uint8_t Kind, bool CaseInsensitive) {
  switch (Kind) {
    case djByte: return &HashByte;
    case djWord: return &HashWord;
    case djInteger:
    // Signed and unsigned share one function, since only the 32 bits matter for hashing, not their
    // order.
    case djCardinal: return &HashInteger;
    case djInt64:
    case djCurrency:
    case djTimeLog:
    case djDouble:
    case djDateTime: return &HashInt64;
    case djRawUTF8:
    case djWinAnsi: return CaseInsensitive ? &HashAnsiStringI : &HashAnsiString;
    case djString:
    case djWideString:
    case djKorUnicode: return CaseInsensitive ? &HashUnicodeStringI : &HashUnicodeString;
    default: return nullptr;
  }
}

// ---- TDynArrayHashed ---------------------------------------------------------------------------------

void TDynArrayHashed::Init(const plat::TTypeInfo* aTypeInfo, void* aValue, TDynArrayHashOne aHashElement,
                           TDynArraySortCompare aCompare, THasher aHasher, int32_t* aCountPointer,
                           bool aCaseInsensitive) {
  // The base Init has to run first: it clears the compare function and the cached kind, which
  // InitFunctions then sets and reads.
  TDynArray::Init(aTypeInfo, aValue, aCountPointer);
  InitFunctions(aHashElement, aCompare, aHasher, aCaseInsensitive);
}

void TDynArrayHashed::InitFunctions(TDynArrayHashOne aHashElement, TDynArraySortCompare aCompare,
                                    THasher aHasher, bool aCaseInsensitive) {
  // An event compare does not survive initialisation, so it has to be assigned afterwards.
  fEventCompare = nullptr;
  fHasher = aHasher ? aHasher : DefaultHasher();
  uint8_t kind = KnownType();
  fHashElement = aHashElement ? aHashElement : DefaultHashOf(kind, aCaseInsensitive);
  fCompare = aCompare ? aCompare : DefaultCompareOf(kind, aCaseInsensitive);
  // Old slots hold hashes of the previous functions or binding, so the table is dropped. Elements
  // already in the array stay unknown to FindHashed until ReHash enters them.
  fHashs.clear();
}

// Gives the hash that the table stores, never 0. Without a hash function for the kind it derives
// one from the element's layout, walking into nested records as long as the first field sits at
// the element's own address.
uint32_t TDynArrayHashed::HashElement(const void* Elem) const {
  if (fHashElement) return NonZero(fHashElement(Elem, fHasher));
  if (!fValue) return 1;
  // From the element's layout: a text by its characters, a record by its first text or by the
  // stored bytes before its first managed field, other elements by their stored bytes.
  const TKorLayout* L = fElemLayout;
  for (;;) {
    if (L->Class == TLayoutClass::lcAnsiText) return NonZero(HashAnsiString(Elem, fHasher));
    if (L->Class == TLayoutClass::lcWideText) return NonZero(HashUnicodeString(Elem, fHasher));
    if (L->Class == TLayoutClass::lcRecord && L->FirstManaged && L->FirstManaged->Offset32 == 0 &&
        L->FirstManaged->Prop->IsField() &&
        L->FirstManaged->Prop->GetFieldAddr(Elem) == Elem &&
        (L->FirstManaged->Layout->IsText() || L->FirstManaged->Layout->Class == TLayoutClass::lcRecord)) {
      L = L->FirstManaged->Layout;
      continue;
    }
    break;
  }
  uint32_t bytes = L->Size32;
  if (L->Class == TLayoutClass::lcRecord && L->FirstManaged) bytes = L->FirstManaged->Offset32;
  // Managed elements that are neither text nor record all share hash 1, so they form one run of
  // slots and only the compare separates them.
  if (L->Managed && L->Class != TLayoutClass::lcRecord) return 1;
  // Zero-filled, so bytes that no field writes are the same for each element and cannot make equal
  // keys hash differently.
  std::string image(L->Size32, '\0');
  if (L->Class == TLayoutClass::lcRecord && L->Managed) {
    // Only the plain fields before the first managed one.
    for (const TKorField& f : L->Fields) {
      if (f.Offset32 >= bytes) break;
      if (f.Prop->IsField())
        WritePlainValue(f.Layout, f.Prop->GetFieldAddr(Elem), reinterpret_cast<uint8_t*>(image.data()) + f.Offset32);
    }
  } else {
    WritePlainValue(L, Elem, reinterpret_cast<uint8_t*>(image.data()));
  }
  const auto* b = reinterpret_cast<const uint8_t*>(image.data());
  // Sizes 1, 2, 4 and 8 are folded directly without the hasher; other sizes go through it. A
  // record whose first managed field is at offset 12, for example, has its first 12 stored bytes
  // hashed.
  switch (bytes) {
    case 1: return NonZero(b[0]);
    case 2: return NonZero(static_cast<uint32_t>(b[0] | b[1] << 8));
    case 4: {
      uint32_t v;
      std::memcpy(&v, b, 4);
      return NonZero(v);
    }
    case 8: {
      uint32_t lo, hi;
      std::memcpy(&lo, b, 4);
      std::memcpy(&hi, b + 4, 4);
      return NonZero(lo ^ hi);
    }
    default: return NonZero(fHasher(0, b, bytes));
  }
}

// Makes an empty table of a power-of-two size, which the masks in the probes rely on, with at
// least 64 slots more than the storage length: length 192 gives 256 slots, 193 gives 512. It
// enters no elements; ReHashFirst does that.
void TDynArrayHashed::InitHashTable() {
  size_t n = 256;
  size_t need = StorageLength() + 64;
  while (n < need) n <<= 1;
  fHashs.assign(n, TKorHash{});
  // fKeys has the table's length exactly when keys are byte texts; other methods test the two
  // sizes for equality to learn whether copies are kept.
  if (TextKeys()) {
    fKeys = std::vector<TKeyCopy>(n);
  } else {
    fKeys.clear();
  }
}

bool TDynArrayHashed::Same(const void* Stored, const void* Probed) const {
  if (fEventCompare) return fEventCompare(Stored, Probed) == 0;
  if (fCompare == &SortDynArrayAnsiString) {
    // Texts of the same bytes are equal whatever the compare function; only texts that differ
    // need it (it stops at a zero byte inside a text).
    const std::string& a = Ansi(Stored);
    const std::string& b = Ansi(Probed);
    if (a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size()) == 0) return true;
  }
  // The compare function decides when there is one, so records may match on their key alone;
  // without one the whole element has to be equal.
  if (fCompare) return fCompare(Stored, Probed) == 0;
  return ElemEqual(Stored, Probed);
}

// An event compare may judge equality by its own rule, so matching by bytes is ruled out while one
// is set.
bool TDynArrayHashed::TextKeys() const {
  return !fEventCompare && (fCompare == &SortDynArrayAnsiString || fCompare == &SortDynArrayAnsiStringI);
}

TDynArrayHashed::TKeyCopy TDynArrayHashed::CopyOf(const std::string& Key) {
  TKeyCopy c;
  // A key too long for Bytes keeps this mark, and ProbeText then reads the text from the array
  // instead.
  c.Len = TKeyCopy::kNone;
  if (Key.size() <= sizeof c.Bytes) {
    std::memcpy(c.Bytes, Key.data(), Key.size());
    c.Len = static_cast<uint8_t>(Key.size());
  }
  return c;
}

// Finds a free slot without comparing keys, so the caller must already know that the key is
// absent. Coming back to the first slot means the table is full, which raises.
size_t TDynArrayHashed::FreeSlot(uint32_t aHashCode) const {
  const size_t mask = fHashs.size() - 1;
  const size_t first = (aHashCode - 1) & mask;
  size_t i = first;
  while (fHashs[i].Hash != 0) {
    i = (i + 1) & mask;
    if (i == first) throw EKorException("HashFind");
  }
  return i;
}

int32_t TDynArrayHashed::ProbeText(uint32_t aHashCode, const std::string& Key) const {
  const TKorHash* table = fHashs.data();
  const TKeyCopy* keys = fKeys.size() == fHashs.size() ? fKeys.data() : nullptr;
  const size_t mask = fHashs.size() - 1;
  // Hashes start at 1, so hash 1 maps to slot 0; with 256 slots hash 257 lands there too and moves
  // on to the next slot.
  const size_t first = (aHashCode - 1) & mask;
  // The array's layout is only looked up once a slot's hash matches.
  const uint8_t* base = nullptr;
  size_t size = 0, stored = 0;
  bool located = false;
  size_t i = first;
  for (;;) {
    const TKorHash s = table[i];
    // A free slot ends the path: the key is absent. The slot is returned as -i - 1, so slot 0
    // gives -1 and slot 5 gives -6, which keeps it apart from an index.
    if (s.Hash == 0) return -static_cast<int32_t>(i) - 1;
    if (s.Hash == aHashCode && !located) {
      base = Base();
      size = CppElemSize();
      stored = StorageLength();
      located = true;
    }
    // Slots may still name elements beyond the storage after the array shrank; the check keeps
    // those from being read.
    if (s.Hash == aHashCode && s.Index < stored) {
      // A match on the copy returns without reading the element, so a text changed in place is
      // still found under its old key until ReHash.
      if (keys && keys[i].Len == Key.size() && SameBytes(keys[i].Bytes, Key.data(), Key.size()))
        return static_cast<int32_t>(s.Index);
      const std::string& a = Ansi(base + size_t(s.Index) * size);
      if (a.size() == Key.size() && SameBytes(a.data(), Key.data(), a.size())) return static_cast<int32_t>(s.Index);
      // Bytes that differ may still be equal to the compare function (letter case, a zero byte).
      if (fCompare(&a, &Key) == 0) return static_cast<int32_t>(s.Index);
    }
    i = (i + 1) & mask;
    if (i == first) throw EKorException("HashFind");
  }
}

// Returns the index of the equal element, or -slot - 1 for the free slot where the key would go.
// The table must exist, since the mask comes from its size.
int32_t TDynArrayHashed::Probe(uint32_t aHashCode, const void* Elem) const {
  if (TextKeys()) return ProbeText(aHashCode, Ansi(Elem));
  const TKorHash* table = fHashs.data();
  const size_t mask = fHashs.size() - 1;
  const size_t first = (aHashCode - 1) & mask;
  // The array's layout is only looked up once a slot's hash matches (most probes end at the
  // first slot or at a free one).
  const uint8_t* base = nullptr;
  size_t size = 0, stored = 0;
  bool located = false;
  size_t i = first;
  for (;;) {
    const TKorHash s = table[i];
    if (s.Hash == 0) return -static_cast<int32_t>(i) - 1;
    if (s.Hash == aHashCode) {
      if (!located) {
        base = Base();
        size = CppElemSize();
        stored = StorageLength();
        located = true;
      }
      if (s.Index < stored && Same(base + size_t(s.Index) * size, Elem)) return static_cast<int32_t>(s.Index);
    }
    i = (i + 1) & mask;
    if (i == first) throw EKorException("HashFind");
  }
}

int32_t TDynArrayHashed::HashFind(uint32_t aHashCode, const void* Elem) {
  if (!fValue) return -1;
  // Only an empty table is made here; elements added to the array by other means are not entered.
  if (fHashs.empty()) InitHashTable();
  return Probe(aHashCode, Elem);
}

int32_t TDynArrayHashed::FindHashed(const void* Elem) const {
  // Being const, it builds no table and reports absence until one exists.
  if (!fValue || fHashs.empty()) return -1;
  uint32_t h;
  if (fHashElement == &HashAnsiString) {
    // Texts, the common key: hashed here rather than through two calls by address.
    const std::string& s = Ansi(Elem);
    // Has to give the same value as HashElement, including 1 for an empty text, or stored keys
    // would be missed.
    h = s.empty() ? 1 : NonZero(fHasher == &MultiplyBy31Hash ? MultiplyBy31Hash(0, s.data(), s.size())
                                                            : fHasher(0, s.data(), s.size()));
  } else {
    h = HashElement(Elem);
  }
  int32_t r = Probe(h, Elem);
  // The encoded free slot is of no use to a caller that only searches, so it becomes -1.
  return r >= 0 ? r : -1;
}

// Returns the index of the equal element, or appends an empty one, enters it under this key and
// sets wasAdded. The caller must then store an element with the same key there, because later
// rebuilds hash what the array holds. An aHashCode of 0 means that the hash is computed here.
int32_t TDynArrayHashed::FindHashedForAdding(const void* Elem, bool& wasAdded, uint32_t aHashCode) {
  wasAdded = false;
  if (!fValue) return -1;
  uint32_t h = aHashCode ? aHashCode : HashElement(Elem);
  int32_t r = HashFind(h, Elem);
  if (r >= 0) return r;
  size_t slot = static_cast<size_t>(-r - 1);
  // The caller fills the new element with this key; it is copied before the storage may move (it
  // may be an element of this very array).
  TKeyCopy key;
  if (fKeys.size() == fHashs.size()) key = CopyOf(Ansi(Elem));
  int32_t n = Count();
  SetCount(n + 1);
  // Keeps free slots in the table, without which a probe for an absent key would come full circle
  // and raise. With 256 slots, reaching a capacity of 255 triggers the rebuild, which needs 319
  // and so makes 512.
  if (static_cast<size_t>(Capacity()) + 1 >= fHashs.size()) {
    // The table is rebuilt for the new capacity over the elements that were there before; the
    // key is absent from them, so its slot is the first free one on its path.
    ReHashFirst(n, nullptr);
    slot = FreeSlot(h);
  }
  fHashs[slot] = TKorHash{h, static_cast<uint32_t>(n)};
  if (fKeys.size() == fHashs.size()) fKeys[slot] = key;
  wasAdded = true;
  return n;
}

int32_t TDynArrayHashed::UpdateOrAddHashed(const void* Elem, bool AddIfNotExisting) {
  if (!fValue) return -1;
  uint32_t h = HashElement(Elem);
  int32_t r = HashFind(h, Elem);
  if (r >= 0) {
    ElemInfo()->Assign(ElemPtr(r), Elem);
    // The new value may hash differently when an event or custom compare matched it, and its key
    // copy may differ in letter case, so the whole table is rebuilt. Updating thus costs time in
    // proportion to the array.
    ReHash();
    return r;
  }
  if (!AddIfNotExisting) return -1;
  bool added;
  // Passes on the hash already computed; the new element is empty until the Assign below.
  int32_t i = FindHashedForAdding(Elem, added, h);
  ElemInfo()->Assign(ElemPtr(i), Elem);
  return i;
}

// Rebuilds the table from the first aCount elements. Of several equal elements only the first is
// entered, so searches return the lowest index. Hashes from aHashFunc must agree with HashElement,
// which later searches use.
void TDynArrayHashed::ReHashFirst(int32_t aCount, const std::function<uint32_t(const void*)>& aHashFunc) {
  InitHashTable();
  const uint8_t* base = Base();
  size_t size = CppElemSize();
  for (int32_t i = 0; i < aCount; ++i) {
    const void* e = base + size_t(i) * size;
    uint32_t h = NonZero(aHashFunc ? aHashFunc(e) : HashElement(e));
    int32_t r = Probe(h, e);
    if (r < 0) {
      fHashs[static_cast<size_t>(-r - 1)] = TKorHash{h, static_cast<uint32_t>(i)};
      if (fKeys.size() == fHashs.size()) fKeys[static_cast<size_t>(-r - 1)] = CopyOf(Ansi(e));
    }
  }
}

void TDynArrayHashed::ReHash(const std::function<uint32_t(const void*)>& aHashFunc) {
  if (!fValue) return;
  // An external count can exceed the vector's length, so the smaller of the two limits the
  // elements read.
  ReHashFirst(std::min<int32_t>(Count(), static_cast<int32_t>(StorageLength())), aHashFunc);
}

}  // namespace kor
