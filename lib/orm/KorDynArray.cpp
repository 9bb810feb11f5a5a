/*
 * Gives one untyped interface to dynamic arrays of different element types: a TDynArray is bound
 * by Init to an array variable it does not own, and reaches the elements through type info and the
 * stored layout. Two sizes run side by side, the element's size in C++ memory for stepping through
 * elements and its size in the stored layout for binary images. An optional external counter
 * separates the elements in use from the allocated ones. JSON input goes to a registered custom
 * reader, to a conversion chosen by element kind, or through Base64 to the binary loader. The
 * serialiser registry is shared by the whole process behind a mutex. The last functions search or
 * expose a binary image in place, without building an array.
 */
#include "lib/orm/KorDynArray.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "lib/orm/KorBase64.h"
#include "lib/orm/KorCase.h"
#include "lib/orm/KorDates.h"
#include "lib/orm/KorJSONParse.h"
#include "lib/orm/KorParse.h"
#include "lib/orm/KorRuntime.h"
#include "lib/orm/KorText.h"
#include "lib/orm/KorTypeLayout.h"
#include "lib/orm/KorUTF8.h"

namespace kor {

using plat::TTypeInfo;

// ---- kinds -----------------------------------------------------------------------------------------

uint8_t DynArrayKnownTypeOf(const TTypeInfo* aTypeInfo) {
  // The element type is matched by the address of its type info, so an enumeration, a float or a
  // record gives djNone here even when its size equals that of a listed type. KnownType adds a
  // fallback by layout for those.
  if (!aTypeInfo || aTypeInfo->Kind != plat::tkDynArray || !aTypeInfo->DynArray) return djNone;
  const TTypeInfo* e = aTypeInfo->DynArray->ElType;
  struct Entry {
    const TTypeInfo* type;
    uint8_t kind;
  };
  static const Entry table[] = {
      {plat::TypeInfoOf<uint8_t>(), djByte},
      {plat::TypeInfoOf<uint16_t>(), djWord},
      {plat::TypeInfoOf<int32_t>(), djInteger},
      {plat::TypeInfoOf<uint32_t>(), djCardinal},
      {plat::TypeInfoOf<int64_t>(), djInt64},
      {plat::TypeInfoOf<TTimeLog>(), djTimeLog},
      {plat::TypeInfoOf<double>(), djDouble},
      {plat::TypeInfoOf<plat::TCurrency>(), djCurrency},
      {plat::TypeInfoOf<TDateTime>(), djDateTime},
      {plat::TypeInfoOf<RawUTF8>(), djRawUTF8},
      {plat::TypeInfoOf<RawByteString>(), djRawUTF8},
      {plat::TypeInfoOf<WinAnsiString>(), djWinAnsi},
      {plat::TypeInfoOf<KorUnicode>(), djKorUnicode},
  };
  for (const Entry& t : table)
    if (t.type == e) return t.kind;
  return djNone;
}

// Gives the element type just for elements whose layout is managed. A null result therefore means
// either plain elements or a type that is not a dynamic array.
const TTypeInfo* DynArrayElementType(const TTypeInfo* aTypeInfo) {
  if (!aTypeInfo || aTypeInfo->Kind != plat::tkDynArray || !aTypeInfo->DynArray) return nullptr;
  const TKorLayout* L = LayoutOf(aTypeInfo->DynArray->ElType);
  return L && L->Managed ? aTypeInfo->DynArray->ElType : nullptr;
}

// ---- custom serialisers ------------------------------------------------------------------------------

namespace {
struct CustomRegistry {
  std::mutex lock;
  std::vector<TJSONCustomParser> entries;
};
CustomRegistry& Registry() {
  // Allocated on first use and not freed, so the registry can still be used while other static
  // objects are being destroyed at program exit.
  static auto* r = new CustomRegistry;
  return *r;
}
const TTypeInfo* ElementRecord(const TTypeInfo* arrayType) {
  if (!arrayType->DynArray) return nullptr;
  const TTypeInfo* e = arrayType->DynArray->ElType;
  return e && e->Kind == plat::tkRecord ? e : nullptr;
}
// Call with the registry lock held: the result points into the vector and becomes invalid when an
// entry is added. A record matches just an entry made for the record itself. An array type first
// looks for its own entry, then takes the first one with the same element record, whether made for
// the record or for another array type.
TJSONCustomParser* FindEntry(std::vector<TJSONCustomParser>& entries, const TTypeInfo* t) {
  if (t->Kind == plat::tkRecord) {
    for (auto& e : entries)
      if (!e.DynArrayTypeInfo && e.RecordTypeInfo == t) return &e;
    return nullptr;
  }
  for (auto& e : entries)
    if (e.DynArrayTypeInfo == t) return &e;
  if (const TTypeInfo* rec = ElementRecord(t))
    for (auto& e : entries)
      if (e.RecordTypeInfo == rec) return &e;
  return nullptr;
}
}  // namespace

void RegisterCustomJSONSerializer(const TTypeInfo* aTypeInfo, TDynArrayJSONCustomReader aReader,
                                  TDynArrayJSONCustomWriter aWriter) {
  if (!aTypeInfo || (aTypeInfo->Kind != plat::tkRecord && aTypeInfo->Kind != plat::tkDynArray))
    throw EKorException("Invalid TTextWriter.RegisterCustomJSONSerializer call");
  CustomRegistry& r = Registry();
  std::lock_guard<std::mutex> lock(r.lock);
  // An entry that is found gets both callbacks replaced at once. Passing two empty callbacks thus
  // switches a serialiser off: the entry stays in the list, but FindCustomJSONSerializer treats it
  // as absent.
  if (TJSONCustomParser* e = FindEntry(r.entries, aTypeInfo)) {
    e->Reader = std::move(aReader);
    e->Writer = std::move(aWriter);
    return;
  }
  if (!aReader && !aWriter) return;
  TJSONCustomParser e;
  if (aTypeInfo->Kind == plat::tkDynArray) {
    e.DynArrayTypeInfo = aTypeInfo;
    e.RecordTypeInfo = ElementRecord(aTypeInfo);
  } else {
    e.RecordTypeInfo = aTypeInfo;
  }
  e.Reader = std::move(aReader);
  e.Writer = std::move(aWriter);
  r.entries.push_back(std::move(e));
}

bool FindCustomJSONSerializer(const TTypeInfo* aTypeInfo, TJSONCustomParser& Entry) {
  if (!aTypeInfo || (aTypeInfo->Kind != plat::tkRecord && aTypeInfo->Kind != plat::tkDynArray)) return false;
  CustomRegistry& r = Registry();
  std::lock_guard<std::mutex> lock(r.lock);
  TJSONCustomParser* e = FindEntry(r.entries, aTypeInfo);
  if (!e || (!e->Reader && !e->Writer)) return false;
  // The entry is copied out under the lock, so the caller can run the callbacks after the lock is
  // released, while another thread registers or replaces a serialiser.
  Entry = *e;
  return true;
}

// ---- binding and size ------------------------------------------------------------------------------

TDynArray::TDynArray(const TDynArray& Other) { *this = Other; }

// Copies the binding, not the elements: both objects then work on the same array variable and the
// same external counter. The sorted flag and the cached kind are separate copies, so a later
// change made through one object does not update them in the other. The element held by
// LoadElement is not taken over.
TDynArray& TDynArray::operator=(const TDynArray& Other) {
  if (this == &Other) return *this;
  fValue = Other.fValue;
  fTypeInfo = Other.fTypeInfo;
  fElemSize = Other.fElemSize;
  fElemType = Other.fElemType;
  fCompare = Other.fCompare;
  fCountP = Other.fCountP;
  fSorted = Other.fSorted;
  fKnownType = Other.fKnownType;
  fKnownTypeSet = Other.fKnownTypeSet;
  fInfo = Other.fInfo;
  fElemLayout = Other.fElemLayout;
  fMove = Other.fMove;
  fSwap = Other.fSwap;
  fLoaded.reset();
  return *this;
}

TDynArray::~TDynArray() = default;

void TDynArray::Init(const TTypeInfo* aTypeInfo, void* aValue, int32_t* aCountPointer) {
  if (!aTypeInfo || aTypeInfo->Kind != plat::tkDynArray || !aTypeInfo->DynArray ||
      !aTypeInfo->DynArray->ElType)
    throw EKorException("%s is not a dynamic array", aTypeInfo ? aTypeInfo->Name : std::string("nil"));
  fLoaded.reset();
  fValue = aValue;
  fTypeInfo = aTypeInfo;
  fInfo = aTypeInfo->DynArray;
  fElemLayout = LayoutOf(fInfo->ElType);
  // This is the size in the stored layout, which can differ from the size in memory. Address
  // arithmetic on elements has to use CppElemSize.
  fElemSize = static_cast<int32_t>(fElemLayout->Size32);
  fElemType = fElemLayout->Managed ? fInfo->ElType : nullptr;
  fCompare = nullptr;
  fSorted = false;
  fKnownType = 0;
  fKnownTypeSet = false;
  fMove = nullptr;
  fSwap = nullptr;
  fCountP = aCountPointer;
  // Binding with an external counter starts at zero elements, whatever the array holds. Storage
  // already allocated is kept as capacity.
  if (fCountP) *fCountP = 0;
}

void TDynArray::SetVoid() { *this = TDynArray(); }

const TTypeInfo* TDynArray::ElemInfo() const { return fInfo ? fInfo->ElType : nullptr; }

size_t TDynArray::CppElemSize() const { return fInfo->ElType->Size; }

size_t TDynArray::StorageLength() const { return fValue ? fInfo->Length(fValue) : 0; }

// Null for an unbound or empty array. The address holds until the storage is resized, so fetch it
// again after SetCount, SetCapacity or Add.
uint8_t* TDynArray::Base() const {
  if (!fValue || !fInfo->Length(fValue)) return nullptr;
  return static_cast<uint8_t*>(fInfo->Item(fValue, 0));
}

int32_t TDynArray::Count() const {
  if (!fValue) return 0;
  // The external counter wins over the storage length, which is then just the capacity. The
  // counter belongs to the caller and may even exceed the storage, so methods that walk the
  // elements also check StorageLength.
  if (fCountP) return *fCountP;
  return static_cast<int32_t>(fInfo->Length(fValue));
}

void* TDynArray::ElemPtr(int32_t aIndex) const {
  if (!fValue || aIndex < 0 || aIndex >= Count() || static_cast<size_t>(aIndex) >= StorageLength())
    return nullptr;
  return Base() + static_cast<size_t>(aIndex) * CppElemSize();
}

// Empties a slot in place. Strings are cleared, which keeps their buffer for reuse; other types
// are destroyed and constructed again at the same address, so the slot holds a live object
// afterwards.
void TDynArray::ResetElem(void* Elem) const {
  if (fElemLayout->Class == TLayoutClass::lcAnsiText) {
    static_cast<std::string*>(Elem)->clear();
    return;
  }
  const TTypeInfo* t = fInfo->ElType;
  t->Destroy(Elem);
  t->Construct(Elem);
}

// Texts are moved, which leaves the source valid but with unspecified content. Other types without
// an fMove callback are assigned, so the source keeps its value. Callers must treat the source
// slot as stale in both cases.
void TDynArray::MoveElem(void* Dest, void* Source) const {
  if (fMove) {
    fMove(Dest, Source);
  } else if (fElemLayout->Class == TLayoutClass::lcAnsiText) {
    *static_cast<std::string*>(Dest) = std::move(*static_cast<std::string*>(Source));
  } else if (fElemLayout->Class == TLayoutClass::lcWideText) {
    *static_cast<std::u16string*>(Dest) = std::move(*static_cast<std::u16string*>(Source));
  } else {
    fInfo->ElType->Assign(Dest, Source);
  }
}

void TDynArray::SwapElem(void* A, void* B) const {
  if (A == B) return;
  if (fSwap) {
    fSwap(A, B);
  } else if (fElemLayout->Class == TLayoutClass::lcAnsiText) {
    static_cast<std::string*>(A)->swap(*static_cast<std::string*>(B));
  } else if (fElemLayout->Class == TLayoutClass::lcWideText) {
    static_cast<std::u16string*>(A)->swap(*static_cast<std::u16string*>(B));
  } else {
    // Without a swap callback or a text type, the exchange takes three assignments through a
    // temporary value of the element type.
    plat::TTypedValue tmp(fInfo->ElType);
    const TTypeInfo* t = fInfo->ElType;
    t->Assign(tmp.Data(), A);
    t->Assign(A, B);
    t->Assign(B, tmp.Data());
  }
}

void TDynArray::ResizeStorage(size_t N) {
  if (N == 0) {
    // Frees the storage, not only the elements.
    fTypeInfo->Destroy(fValue);
    fTypeInfo->Construct(fValue);
    return;
  }
  // The size is worked out in 64 bits and checked before anything is allocated, so an excessive
  // request raises ERangeError and leaves the array as it was. The INT32_MAX limit keeps counts
  // and indexes within int32_t.
  uint64_t bytes = static_cast<uint64_t>(CppElemSize()) * N + 8;
  if (bytes > kMaxDynArrayBytes || N > INT32_MAX)
    throw ERangeError(plat::Format("SetLength(%s,%d)", fTypeInfo->Name, static_cast<int64_t>(N)));
  fInfo->SetLength(fValue, N);
}

// Without an external count the storage is resized to exactly the count. With one, the storage
// stays while shrinking leaves less than an eighth of it free, and while growing fits into it;
// otherwise it grows by a quarter (at least to the count, at least 64 elements from none), or
// shrinks to the count. Slots leaving or entering use are emptied, so that a reused slot never
// shows an earlier element.
void TDynArray::SetCount(int32_t aCount) {
  // New or emptied slots could break the order, so each call drops the flag, even one that leaves
  // the count as it is. Delete saves and restores it around this call.
  fSorted = false;
  if (!fValue) return;
  if (aCount < 0) aCount = 0;
  if (!fCountP) {
    ResizeStorage(static_cast<size_t>(aCount));
    return;
  }
  int32_t old = *fCountP;
  if (aCount == old) return;
  size_t cap = StorageLength();
  size_t n = static_cast<size_t>(aCount);
  size_t o = static_cast<size_t>(std::max(old, 0));
  if (aCount < old) {
    // With 64 slots, shrinking to 57 leaves 7 free, less than 64 / 8 = 8, so the storage stays and
    // the dropped slots are emptied. Shrinking to 56 leaves 8 free and cuts the storage to 56.
    // Below 8 slots the quotient is 0, so the storage is cut each time.
    if (cap - std::min(n, cap) < cap / 8) {
      for (size_t i = n; i < std::min(o, cap); ++i) ResetElem(Base() + i * CppElemSize());
    } else {
      ResizeStorage(n);
    }
  } else {
    for (size_t i = o; i < std::min(n, cap); ++i) ResetElem(Base() + i * CppElemSize());
    // From 64 slots, a count of 65 gives max(80, 65) = 80 slots and a count of 200 gives 200. From
    // none, a count of 1 gives 64. The counter is written after this, so it keeps its old value if
    // the resize raises.
    if (cap < n) ResizeStorage(cap ? std::max(cap + cap / 4, n) : std::max<size_t>(64, n));
  }
  *fCountP = aCount;
}

int32_t TDynArray::Capacity() const { return static_cast<int32_t>(StorageLength()); }

void TDynArray::SetCapacity(int32_t aCapacity) {
  if (!fValue) return;
  if (aCapacity < 0) aCapacity = 0;
  // The counter is lowered before the storage shrinks, so that it does not point past the end.
  // Without an external counter, setting the capacity changes the count itself.
  if (fCountP && *fCountP > aCapacity) *fCountP = aCapacity;
  ResizeStorage(static_cast<size_t>(aCapacity));
}

// ---- changes -----------------------------------------------------------------------------------------

int32_t TDynArray::Add(const void* Elem) {
  // The result is the index of the new element, or 0 without any change when the array is unbound.
  int32_t n = Count();
  if (!fValue) return n;
  const TTypeInfo* t = fInfo->ElType;
  // An element of this very array would move when the storage grows: copy it first.
  const uint8_t* base = Base();
  const auto* e = static_cast<const uint8_t*>(Elem);
  std::unique_ptr<plat::TTypedValue> copy;
  if (base && e >= base && e < base + StorageLength() * CppElemSize()) {
    copy = std::make_unique<plat::TTypedValue>(t);
    t->Assign(copy->Data(), Elem);
    Elem = copy->Data();
  }
  SetCount(n + 1);
  // The base address is read again here because SetCount may have moved the storage.
  t->Assign(Base() + static_cast<size_t>(n) * CppElemSize(), Elem);
  return n;
}

void TDynArray::Delete(int32_t aIndex) {
  int32_t n = Count();
  if (!fValue || aIndex < 0 || aIndex >= n || static_cast<size_t>(n) > StorageLength()) return;
  size_t size = CppElemSize();
  uint8_t* base = Base();
  // Closes the gap by moving each later element down one slot: deleting index 1 of a, b, c, d
  // moves c to slot 1 and d to slot 2. Slot 3 then holds stale content, which is emptied below
  // before the array shrinks.
  for (int32_t j = aIndex; j < n - 1; ++j) MoveElem(base + size_t(j) * size, base + size_t(j + 1) * size);
  ResetElem(base + size_t(n - 1) * size);
  bool sorted = fSorted;  // removing an element keeps the order
  if (fCountP)
    SetCount(n - 1);
  else
    ResizeStorage(static_cast<size_t>(n - 1));
  // Needed because SetCount clears the flag in the branch with an external counter.
  fSorted = sorted;
}

void TDynArray::Copy(const TDynArray& Source) {
  // Both sides must be bound to the same type info. Copying an array onto itself is ignored, since
  // the resize below would act on the source as well.
  if (!fValue || !Source.fValue || fTypeInfo != Source.fTypeInfo || fValue == Source.fValue) return;
  int32_t n = Source.Count();
  // This resize also marks the target unsorted, even when the source was sorted.
  SetCount(n);
  const TTypeInfo* t = fInfo->ElType;
  for (int32_t i = 0; i < n; ++i) t->Assign(ElemPtr(i), Source.ElemPtr(i));
}

// ---- search and order --------------------------------------------------------------------------------

bool TDynArray::ExactEqual(const void* A, const void* B) const {
  // Plain values are compared by their bytes, so 0.0 and -0.0 differ, while two NaN values with
  // the same bits are equal. Texts, records and static arrays may own memory elsewhere or contain
  // padding, so they go through their layout.
  switch (fElemLayout->Class) {
    case TLayoutClass::lcOrdinal:
    case TLayoutClass::lcInt64:
    case TLayoutClass::lcSingle:
    case TLayoutClass::lcDouble:
    case TLayoutClass::lcComp:
    case TLayoutClass::lcCurrency:
    case TLayoutClass::lcReference:
    case TLayoutClass::lcGUID: return std::memcmp(A, B, CppElemSize()) == 0;
    // An 80-bit extended value takes 10 bytes; the padding that may follow it in the C++ object
    // has no defined content and must not take part.
    case TLayoutClass::lcExtended: return std::memcmp(A, B, 10) == 0;
    case TLayoutClass::lcAnsiText:
    case TLayoutClass::lcWideText:
    case TLayoutClass::lcRecord:
    case TLayoutClass::lcStaticArray: return ValuesEqual(fElemLayout, A, B);
    // Elements of any other class equal nothing, not even themselves, so FindExact gives -1 for
    // them.
    default: return false;
  }
}

int32_t TDynArray::Find(const void* Elem) const {
  // Without a comparison function the result is -1 even when an equal element exists; FindExact is
  // the search that does without one.
  if (!fCompare || !fValue) return -1;
  int32_t n = std::min<int32_t>(Count(), static_cast<int32_t>(StorageLength()));
  const uint8_t* base = Base();
  size_t size = fValue ? CppElemSize() : 0;
  // Up to 11 elements, or without the sorted flag, the array is scanned from the start. With
  // duplicates the scan gives the first match, but the binary search gives whichever it meets
  // first. Writing to an element through its address does not clear the flag, so a changed key
  // needs a new Sort.
  if (fSorted && n > 11) {
    int32_t L = 0, R = n - 1;
    while (L <= R) {
      int32_t mid = (L + R) >> 1;
      int c = fCompare(base + size_t(mid) * size, Elem);
      if (c == 0) return mid;
      if (c < 0)
        L = mid + 1;
      else
        R = mid - 1;
    }
    return -1;
  }
  for (int32_t i = 0; i < n; ++i)
    if (fCompare(base + size_t(i) * size, Elem) == 0) return i;
  return -1;
}

int32_t TDynArray::FindExact(const void* Elem) const {
  if (!fValue) return -1;
  int32_t n = std::min<int32_t>(Count(), static_cast<int32_t>(StorageLength()));
  const uint8_t* base = Base();
  size_t size = CppElemSize();
  for (int32_t i = 0; i < n; ++i)
    if (ExactEqual(base + size_t(i) * size, Elem)) return i;
  return -1;
}

// Sorts L to R in place, recursing into the left part and looping on the right. Equal elements may
// change their relative order. The inner scans have no bounds check: they stop because the
// comparison gives 0 for the pivot against itself, so fCompare must be a consistent ordering.
void TDynArray::QuickSort(int32_t L, int32_t R) {
  size_t size = CppElemSize();
  uint8_t* base = Base();
  auto at = [&](int32_t i) { return base + size_t(i) * size; };
  int32_t I;
  do {
    I = L;
    int32_t J = R, P = (L + R) >> 1;
    do {
      while (fCompare(at(I), at(P)) < 0) ++I;
      while (fCompare(at(J), at(P)) > 0) --J;
      if (I <= J) {
        if (I != J) SwapElem(at(I), at(J));
        // The pivot is tracked by index, since it is not copied out, and P must follow it when a
        // swap moves it. In 3, 1, 2 the pivot is the 1 at index 1; swapping indexes 0 and 1 gives
        // 1, 3, 2 and P becomes 0.
        if (P == I)
          P = J;
        else if (P == J)
          P = I;
        ++I;
        --J;
      }
    } while (I <= J);
    if (L < J) QuickSort(L, J);
    L = I;
  } while (I < R);
}

void TDynArray::Sort() {
  if (!fCompare || !fValue) return;
  int32_t n = std::min<int32_t>(Count(), static_cast<int32_t>(StorageLength()));
  if (n > 1) QuickSort(0, n - 1);
  // Set for zero or one element too, as these are in order already.
  fSorted = true;
}

bool TDynArray::ElemEqual(const void* A, const void* B) const {
  if (!fValue) return false;
  if (fCompare) return fCompare(A, B) == 0;
  return ExactEqual(A, B);
}

bool TDynArray::Equals(const TDynArray& B) const {
  if (!fValue || !B.fValue || fTypeInfo != B.fTypeInfo) return false;
  int32_t n = Count();
  if (n != B.Count()) return false;
  for (int32_t i = 0; i < n; ++i) {
    const void* a = ElemPtr(i);
    const void* b = B.ElemPtr(i);
    // A null address means an external counter exceeds its storage; the arrays then count as
    // different.
    if (!a || !b) return false;
    if (fCompare ? fCompare(a, b) != 0 : !ExactEqual(a, b)) return false;
  }
  return true;
}

// ---- known kind --------------------------------------------------------------------------------------

namespace {

// Picks a kind by width alone, for use as a bit pattern of that size; widths other than 1, 2, 4
// and 8 have none.
uint8_t KindBySize(size_t size) {
  switch (size) {
    case 1: return djByte;
    case 2: return djWord;
    case 4: return djInteger;
    case 8: return djInt64;
    default: return djNone;
  }
}

bool SameSizeInMemory(TLayoutClass c) {
  switch (c) {
    case TLayoutClass::lcOrdinal:
    case TLayoutClass::lcInt64:
    case TLayoutClass::lcSingle:
    case TLayoutClass::lcDouble:
    case TLayoutClass::lcComp:
    case TLayoutClass::lcCurrency: return true;
    default: return false;
  }
}

// The C++ offset of a field in a record instance, -1 for a property read through accessors.
ptrdiff_t CppOffset(const TKorField& f, void* rec) {
  if (!f.Prop->IsField()) return -1;
  return static_cast<uint8_t*>(f.Prop->GetFieldAddr(rec)) - static_cast<uint8_t*>(rec);
}

// True when the first Bytes bytes of the record hold in memory exactly what they hold in the
// stored layout: plain numeric fields one after the other at the same offsets, no padding.
bool PrefixMatchesMemory(const TKorLayout* R, void* rec, uint32_t Bytes) {
  // Here pos is the offset at which the next field must start. Two 4-byte fields at offsets 0 and
  // 4 bring it to 8, so a prefix of 8 matches. A byte followed by a 4-byte integer at stored
  // offset 1 fails when the compiler aligns the integer to offset 4.
  uint32_t pos = 0;
  for (const TKorField& f : R->Fields) {
    if (f.Offset32 >= Bytes) break;
    if (f.Offset32 != pos || !SameSizeInMemory(f.Layout->Class) || CppOffset(f, rec) != f.Offset32) return false;
    pos += f.Layout->Size32;
  }
  // The sum differs when a field reaches beyond the prefix or when the fields end before it.
  return pos == Bytes;
}

uint8_t RecordKind(const TKorLayout* R) {
  // Field addresses can be taken just from an instance, so a temporary record is built to measure
  // the C++ offsets.
  plat::TTypedValue tmp(R->Info);
  void* rec = tmp.Data();
  for (;;) {
    const TKorField* fm = R->FirstManaged;
    if (!fm) return PrefixMatchesMemory(R, rec, R->Size32) ? KindBySize(R->Size32) : uint8_t(djNone);
    if (fm->Offset32 == 0) {
      if (CppOffset(*fm, rec) != 0) return djNone;
      if (fm->Layout->Class == TLayoutClass::lcAnsiText) return djRawUTF8;
      if (fm->Layout->Class == TLayoutClass::lcWideText) return djKorUnicode;
      if (fm->Layout->Class == TLayoutClass::lcRecord) {
        // The nested record starts the element: its own first field decides (same address).
        R = fm->Layout;
        continue;
      }
      return djNone;
    }
    uint32_t off = fm->Offset32;
    // The plain fields before the first managed one serve as the key. A 4-byte integer followed by
    // a string has its first managed field at stored offset 4 and gives djInteger. Where the
    // string lies in memory does not matter, as just the prefix is compared.
    if ((off == 1 || off == 2 || off == 4 || off == 8) && PrefixMatchesMemory(R, rec, off)) return KindBySize(off);
    return djNone;
  }
}

}  // namespace

uint8_t TDynArray::KnownType() const {
  if (!fValue) return djNone;
  if (fKnownTypeSet) return fKnownType;
  // Exact types come first, then the layout decides, and the result is cached until the next
  // binding. The fallback reflects width, not meaning: a float array gives djInteger. LoadFromJSON
  // calls DynArrayKnownTypeOf directly, so it does not parse values by such a guess.
  uint8_t k = DynArrayKnownTypeOf(fTypeInfo);
  if (!k) {
    switch (fElemLayout->Class) {
      case TLayoutClass::lcAnsiText: k = djRawUTF8; break;
      case TLayoutClass::lcWideText: k = djKorUnicode; break;
      case TLayoutClass::lcRecord: k = RecordKind(fElemLayout); break;
      case TLayoutClass::lcOrdinal:
      case TLayoutClass::lcInt64:
      case TLayoutClass::lcSingle:
      case TLayoutClass::lcDouble:
      case TLayoutClass::lcComp:
      case TLayoutClass::lcCurrency:
      case TLayoutClass::lcReference: k = KindBySize(CppElemSize()); break;
      default: k = djNone; break;
    }
  }
  fKnownType = k;
  fKnownTypeSet = true;
  return k;
}

// ---- binary image ------------------------------------------------------------------------------------

size_t TDynArray::SaveToLength() const {
  if (!fValue) return 0;
  // The smaller of counter and storage is used, so a counter that is too high cannot make the
  // image read past the elements. SaveTo must apply the same limit for the two lengths to agree.
  size_t n = std::min<size_t>(static_cast<size_t>(std::max(Count(), 0)), StorageLength());
  return ArrayImageLength(fElemLayout, Base(), n);
}

uint8_t* TDynArray::SaveTo(uint8_t* Dest) const {
  // Dest must have room for SaveToLength bytes, as no end of buffer is passed on.
  if (!fValue || !Dest) return nullptr;
  size_t n = std::min<size_t>(static_cast<size_t>(std::max(Count(), 0)), StorageLength());
  return ArrayImageWrite(fElemLayout, Base(), n, Dest);
}

RawByteString TDynArray::SaveTo() const {
  if (!fValue) return RawByteString();
  size_t len = SaveToLength();
  RawByteString s;
  s.resize(len);
  auto* d = reinterpret_cast<uint8_t*>(s.data());
  uint8_t* end = len ? SaveTo(d) : nullptr;
  // The buffer was sized beforehand, so the writer must end exactly at its end; any difference
  // between measuring and writing raises here.
  if (!end || static_cast<size_t>(end - d) != len) throw EKorException("TDynArray.SaveTo");
  return s;
}

const uint8_t* TDynArray::LoadFrom(const uint8_t* Source, const uint8_t* SourceMax) {
  // A null source empties the array and still returns null, so callers cannot tell this case from
  // a failure by the result.
  if (!Source) {
    Clear();
    return nullptr;
  }
  if (!fValue || Source >= SourceMax) return nullptr;
  uint32_t count, hash;
  const uint8_t* p = Source;
  // The header is checked before the array is touched, so a rejected header leaves the old
  // elements in place.
  if (!ReadArrayImageHeader(fElemLayout, p, SourceMax, count, hash)) return nullptr;
  // Fresh storage: no element keeps content from before.
  SetCount(0);
  SetCount(static_cast<int32_t>(count));
  // By now the old elements are gone, so if reading the data fails, the array keeps the new count
  // and whatever was filled in.
  return ReadArrayImageData(fElemLayout, Base(), count, hash, p, SourceMax);
}

// ---- element images -----------------------------------------------------------------------------------

void TDynArray::ClearLoadedElement() { fLoaded.reset(); }

// Builds one element from its image outside the array. This object owns the result, which lasts
// until the next LoadElement, ClearLoadedElement, Init or assignment to this object; a null result
// means that nothing is held.
void* TDynArray::LoadElement(const uint8_t* Source, const uint8_t* SourceMax) {
  ClearLoadedElement();
  if (!fValue || !Source || Source > SourceMax) return nullptr;
  auto v = std::make_unique<plat::TTypedValue>(fInfo->ElType);
  const TKorLayout* L = fElemLayout;
  size_t left = static_cast<size_t>(SourceMax - Source);
  bool ok = false;
  if (L->IsText()) {
    int32_t len;
    if (left >= 4) {
      std::memcpy(&len, Source, 4);
      // The length counts characters, and wide ones take 2 bytes each: a length of 3 needs 6 bytes
      // after the 4-byte prefix. A negative length is refused on the next line, and the size is
      // checked before any memory is reserved.
      uint64_t bytes = L->Class == TLayoutClass::lcWideText ? uint64_t(uint32_t(len)) * 2 : uint32_t(len);
      if (len >= 0 && bytes <= left - 4) {
        if (L->Class == TLayoutClass::lcWideText) {
          auto& s = *static_cast<std::u16string*>(v->Data());
          s.resize(static_cast<size_t>(len));
          std::memcpy(s.data(), Source + 4, bytes);
        } else {
          static_cast<std::string*>(v->Data())->assign(reinterpret_cast<const char*>(Source + 4), size_t(len));
        }
        ok = true;
      }
    }
  } else if (L->Class == TLayoutClass::lcRecord) {
    ok = ValueImageRead(L, v->Data(), Source, SourceMax) != nullptr;
  } else if (!L->Managed && L->Imageable && left >= L->Size32) {
    ReadPlainValue(L, v->Data(), Source);
    ok = true;
  }
  if (!ok) return nullptr;
  fLoaded = std::move(v);
  return fLoaded->Data();
}

int32_t TDynArray::ElemLoadFind(const uint8_t* Source, const uint8_t* SourceMax) {
  void* e = LoadElement(Source, SourceMax);
  if (!e) return -1;
  // Uses the comparison function when there is one, so a match may rest on just the part of the
  // element that it compares; otherwise the whole value must be equal.
  int32_t r = fCompare ? Find(e) : FindExact(e);
  ClearLoadedElement();
  return r;
}

// ---- JSON ----------------------------------------------------------------------------------------------

int32_t CountJSONArrayItems(const char* P) {
  // P stands just after the opening bracket. Strings and nested arrays or objects are stepped over
  // whole, so 1,"a,b",[2,3]] counts 3 items. The text is not changed. The result is -1 when it
  // ends before the closing bracket; the values themselves are not validated.
  if (!P) return -1;
  auto white = [](char c) { return c >= 1 && c <= 32; };
  while (white(*P)) ++P;
  if (*P == ']') return 0;
  int32_t n = 0;
  for (;;) {
    while (white(*P)) ++P;
    switch (*P) {
      case 0: return -1;
      case '"':
        P = GotoEndOfJSONString(P);
        if (!P) return -1;
        ++P;
        break;
      case '[':
      case '{':
        P = JSONSkipObjectOrArray(P);
        if (!P) return -1;
        break;
      default: break;
    }
    while (*P && *P != ',' && *P != ']') ++P;
    if (!*P) return -1;
    ++n;
    if (*P++ == ']') return n;
  }
}

namespace {

// The kind must fit the type that e points to, since the address is cast without a check. Numbers
// too large for a byte or word lose their high bits: 300 stored in a byte gives 44. An invalid
// date text stores 0.
bool StoreJSONValue(uint8_t kind, void* e, const char* v) {
  switch (kind) {
    case djByte: *static_cast<uint8_t*>(e) = static_cast<uint8_t>(UTF8ToCardinal(v)); break;
    case djWord: *static_cast<uint16_t*>(e) = static_cast<uint16_t>(UTF8ToCardinal(v)); break;
    case djInteger: *static_cast<int32_t*>(e) = UTF8ToInteger(v); break;
    case djCardinal: *static_cast<uint32_t*>(e) = UTF8ToCardinal(v); break;
    case djInt64: *static_cast<int64_t*>(e) = UTF8ToInt64(v); break;
    case djDouble: *static_cast<double*>(e) = static_cast<double>(UTF8ToExtended(v)); break;
    case djCurrency: static_cast<plat::TCurrency*>(e)->scaled = StrToCurr64(v); break;
    case djTimeLog: *static_cast<TTimeLog*>(e) = Iso8601ToTimeLog(v); break;
    case djDateTime: *static_cast<TDateTime*>(e) = Iso8601ToDateTimeBuffer(v); break;
    case djRawUTF8: *static_cast<std::string*>(e) = v; break;
    case djWinAnsi: *static_cast<std::string*>(e) = WinAnsiEngine()->UTF8ToAnsi(v); break;
    case djString:
    case djWideString:
    case djKorUnicode: *static_cast<std::u16string*>(e) = UTF8BufferToString(v); break;
    default: return false;
  }
  return true;
}

// Byte by byte: the text may end (zero byte) before the marker's length.
bool StartsWithMagic(const char* P) {
  return P[0] == JSON_BASE64_MAGIC[0] && P[1] == JSON_BASE64_MAGIC[1] && P[2] == JSON_BASE64_MAGIC[2];
}
bool HasBase64Magic(const char* P) { return P[0] == '"' && StartsWithMagic(P + 1); }

}  // namespace

char* TDynArray::LoadFromJSON(char* P) {
  if (!P || !fValue) return nullptr;
  auto white = [](char c) { return c >= 1 && c <= 32; };
  while (white(*P)) ++P;
  if (*P != '[') return nullptr;
  ++P;
  while (*P == ' ') ++P;
  // Counting first lets the array be sized once, and unterminated text is refused before the array
  // changes.
  int32_t n = CountJSONArrayItems(P);
  if (n < 0) return nullptr;
  if (n == 0) {
    while (white(*P)) ++P;
    if (*P != ']') return nullptr;
    Clear();
    return P + 1;
  }
  TJSONCustomParser custom;
  // A registered serialiser takes precedence over the built-in conversion, even for a known
  // element type.
  uint8_t kind = FindCustomJSONSerializer(fTypeInfo, custom) ? uint8_t(djCustom) : DynArrayKnownTypeOf(fTypeInfo);
  char sep = 0;
  while (white(*P)) ++P;
  // The Base64 marker is tested before plain values are read, so an array whose first string
  // begins with it is taken as a binary image, whatever the element type.
  if (kind != djNone && !HasBase64Magic(P)) {
    // From here on a failure returns null but leaves the array resized to n, with the elements
    // read so far.
    SetCount(n);
    if (kind == djCustom) {
      if (!custom.Reader) return nullptr;
      for (int32_t i = 0; i < n; ++i) {
        bool valid = false;
        P = custom.Reader(P, ElemPtr(i), valid);
        if (!valid || !P) return nullptr;
        // The reader has to stop at the separator after its element. It is remembered for the
        // final test and then skipped, unless the text ends there.
        sep = *P;
        if (*P) ++P;
      }
    } else {
      for (int32_t i = 0; i < n; ++i) {
        char* next = nullptr;
        bool wasString = false;
        char* v = GetJSONFieldOrEnd(P, &next, &wasString, &sep);
        if (!v || !next) return nullptr;
        // This relies on the order of the kind constants: those below djTimeLog must be unquoted
        // and the others quoted. An integer array given as 1,"2" therefore fails at its second
        // item.
        if (wasString != (kind >= djTimeLog)) return nullptr;
        StoreJSONValue(kind, ElemPtr(i), v);
        P = next;
      }
    }
    // The separator after the last element must be the closing bracket; the result then points
    // just past it.
    return sep == ']' ? P : nullptr;
  }
  // The remaining form is an array with one string, the marker followed by the Base64 text of an
  // image as SaveTo writes it.
  if (n != 1) return nullptr;
  char* next = nullptr;
  bool wasString = false;
  char* v = GetJSONFieldOrEnd(P, &next, &wasString, &sep);
  if (!v || !next || !wasString || !StartsWithMagic(v)) return nullptr;
  RawByteString bin;
  if (!Base64ToBin(std::string_view(v + 3), bin)) return nullptr;
  if (!LoadFrom(bin) || sep != ']') return nullptr;
  return next;
}

// ---- records -------------------------------------------------------------------------------------------

const uint8_t* RecordLoadBinary(void* Rec, const uint8_t* Source, const uint8_t* SourceMax,
                                const TTypeInfo* aTypeInfo) {
  // As with TDynArray::LoadFrom, a null source clears the record and returns null, the same result
  // as a failure.
  if (!Source) {
    RecordClear(Rec, aTypeInfo);
    return nullptr;
  }
  const TKorLayout* L = LayoutOf(aTypeInfo);
  if (!Rec || !L || L->Class != TLayoutClass::lcRecord) return nullptr;
  return ValueImageRead(L, Rec, Source, SourceMax);
}

char* RecordLoadJSON(void* Rec, char* P, const TTypeInfo* aTypeInfo, char* EndOfObject) {
  // Wrong arguments raise only when there is text to read; a null text returns null whatever the
  // other arguments are.
  if (P && (!Rec || !aTypeInfo || aTypeInfo->Kind != plat::tkRecord))
    throw EKorException("Invalid RecordLoadJSON call");
  if (!P) return nullptr;
  while (*P == ' ') ++P;
  if (!*P) return nullptr;
  char sep = 0;
  char* next = nullptr;
  if (HasBase64Magic(P)) {
    bool wasString = false;
    char* v = GetJSONFieldOrEnd(P, &next, &wasString, &sep);
    if (!v || !wasString || !StartsWithMagic(v)) return nullptr;
    RawByteString bin;
    if (!Base64ToBin(std::string_view(v + 3), bin)) return nullptr;
    auto* b = reinterpret_cast<const uint8_t*>(bin.data());
    if (!RecordLoadBinary(Rec, b, b + bin.size(), aTypeInfo)) return nullptr;
    if (!next) {  // no separator: the text ends after the value
      next = v + std::strlen(v);
    }
  } else {
    TJSONCustomParser custom;
    // There is no built-in reading of fields by name: a record that is not given as a Base64 image
    // needs a registered reader.
    if (!FindCustomJSONSerializer(aTypeInfo, custom) || !custom.Reader) return nullptr;
    bool valid = false;
    char* end = custom.Reader(P, Rec, valid);
    if (!valid || !end) return nullptr;
    // EndOfObject receives the separator that follows the value, or 0 at the end of the text, so a
    // caller can see whether more items follow. The result points past that separator, or at the
    // final zero byte.
    sep = *end;
    next = *end ? end + 1 : end;
  }
  if (EndOfObject) *EndOfObject = sep;
  return next;
}

// ---- images read without loading ---------------------------------------------------------------------

const uint8_t* DynArrayBlobItems(const uint8_t* Source, const uint8_t* SourceMax, const TTypeInfo* aTypeInfo,
                                 int32_t& Count, int32_t& ElemSize) {
  // Both outputs are cleared first, so each failure below leaves them at 0 along with the null
  // result.
  Count = 0;
  ElemSize = 0;
  if (!Source || Source >= SourceMax || !aTypeInfo || aTypeInfo->Kind != plat::tkDynArray || !aTypeInfo->DynArray)
    return nullptr;
  const TKorLayout* E = LayoutOf(aTypeInfo->DynArray->ElType);
  // Just plain elements can be used in place, since managed ones are not stored as fixed-size
  // values. The size limit goes with the header test below, which expects the element size in a
  // single byte.
  if (!E || E->Managed || !E->Imageable || E->Size32 >= 128) return nullptr;
  const uint8_t* p = Source;
  if (SourceMax - p < 2 || p[0] != E->Size32 || p[1] != 0) return nullptr;
  p += 2;
  uint32_t count;
  if (!ReadVarUInt32(p, SourceMax, count) || count == 0 || count > INT32_MAX) return nullptr;
  // The product needs 64 bits, as a large count times the element size can exceed 32. On the next
  // line the test for 4 remaining bytes must come first, or the subtraction could go negative and
  // turn into a huge unsigned limit.
  uint64_t bytes = static_cast<uint64_t>(count) * E->Size32;
  if (SourceMax - p < 4 || bytes > static_cast<uint64_t>(SourceMax - p - 4)) return nullptr;
  uint32_t hash;
  std::memcpy(&hash, p, 4);
  p += 4;
  if (Hash32(p, static_cast<size_t>(bytes)) != hash) return nullptr;
  Count = static_cast<int32_t>(count);
  ElemSize = static_cast<int32_t>(E->Size32);
  // The result points into Source and lives as long as that buffer. With a one-byte count the
  // items start at offset 7 (2 header bytes, 1 for the count, 4 for the hash), so they may be
  // unaligned: read them with memcpy.
  return p;
}

const uint8_t* IntegerDynArrayBlobItems(const uint8_t* Source, const uint8_t* SourceMax, int32_t& Count) {
  int32_t size;
  return DynArrayBlobItems(Source, SourceMax, plat::TypeInfoOf<TIntegerDynArray>(), Count, size);
}

int32_t RawUTF8DynArrayBlobFind(const uint8_t* Source, const uint8_t* SourceMax, const char* Text,
                                size_t TextLen, bool CaseSensitive) {
  // An empty search text gives -1, even if the array holds an empty string.
  if (!Source || !Text || !TextLen || Source >= SourceMax) return -1;
  const uint8_t* p = Source;
  if (SourceMax - p < 2 || p[0] != 4 || p[1] != 10) return -1;
  p += 2;
  uint32_t count;
  if (!ReadVarUInt32(p, SourceMax, count) || count == 0 || SourceMax - p < 4) return -1;
  p += 4;  // the hash is not verified here
  // Walks the items in order, each a length followed by that many bytes, and returns the first
  // match. The INT32_MAX bound keeps the index within the return type.
  for (uint32_t i = 0; i < count && i <= INT32_MAX; ++i) {
    uint32_t len;
    // The length is checked against the bytes left before the item is read, so a count or length
    // too large for the buffer ends in -1.
    if (!ReadVarUInt32(p, SourceMax, len) || len > static_cast<size_t>(SourceMax - p)) return -1;
    const char* item = reinterpret_cast<const char*>(p);
    if (CaseSensitive ? (len == TextLen && std::memcmp(item, Text, len) == 0)
                      : UTF8ICompareLen(item, Text, len, TextLen) == 0)
      return static_cast<int32_t>(i);
    p += len;
  }
  return -1;
}

}  // namespace kor
