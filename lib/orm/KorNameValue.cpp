/*
 * Provides a list of named values with hashed lookup and a stream over a byte string. The list
 * sets up its hashed array on the first Add or SetBlobData, and until then reading methods answer
 * as if it were empty. The stream keeps its position between 0 and the data's size, which its
 * reads and writes depend on.
 */
#include "lib/orm/KorNameValue.h"

#include <algorithm>
#include <cstring>

#include <boost/describe/class.hpp>

#include "platform/typeinfo/Describe.h"

namespace kor {

BOOST_DESCRIBE_STRUCT(TKorNameValueItem, (), (Name, Value, Tag))
QM_TYPEINFO_RECORD(TKorNameValueItem)

void TKorNameValue::Init(bool aCaseSensitive) {
  // The array works on List and Count directly, so both are shared state. Its last argument has
  // the opposite sense of aCaseSensitive.
  fDynArray.Init(List, nullptr, nullptr, nullptr, &Count, !aCaseSensitive);
}

void TKorNameValue::Add(const RawUTF8& aName, const RawUTF8& aValue, int64_t aTag) {
  if (!Initialized()) Init(false);
  bool added;
  // The list is keyed by the first field: the name alone stands for an item.
  int32_t i = fDynArray.FindHashedForAdding(&aName, added);
  // The index is a new slot or the existing item of that name, so adding a name twice replaces
  // value and tag.
  TKorNameValueItem& item = List[static_cast<size_t>(i)];
  if (added) item.Name = aName;
  item.Value = aValue;
  item.Tag = aTag;
}

int32_t TKorNameValue::Find(const RawUTF8& aName) const {
  if (!Initialized()) return -1;
  return fDynArray.FindHashed(&aName);
}

RawUTF8 TKorNameValue::Value(const RawUTF8& aName) const {
  int32_t i = Find(aName);
  return i < 0 ? RawUTF8() : List[static_cast<size_t>(i)].Value;
}

RawByteString TKorNameValue::GetBlobData() const {
  if (!Initialized()) return RawByteString();
  return fDynArray.SaveTo();
}

bool TKorNameValue::SetBlobData(const RawByteString& aImage) {
  if (!Initialized()) Init(false);
  bool ok = fDynArray.LoadFrom(aImage) != nullptr;
  // A failed load leaves an empty list, not a partial one. The hashes are rebuilt either way, as
  // the items changed underneath them.
  if (!ok) fDynArray.Clear();
  fDynArray.ReHash();
  return ok;
}

// ---- TRawByteStringStream ----------------------------------------------------------------------

int64_t TRawByteStringStream::Read(void* Buffer, int64_t Count) {
  if (Count <= 0) return 0;
  int64_t size = Size();
  if (fPosition >= size) return 0;
  int64_t n = std::min(Count, size - fPosition);
  std::memcpy(Buffer, fDataString.data() + fPosition, static_cast<size_t>(n));
  fPosition += n;
  return n;
}

// Writing in the middle drops the rest: "abcdef" at position 2 with "XY" becomes "abXY".
int64_t TRawByteStringStream::Write(const void* Buffer, int64_t Count) {
  if (Count <= 0) return 0;
  // The data ends after the bytes written: cut there, then append (no zero-filling of new room).
  if (fPosition < Size()) fDataString.resize(static_cast<size_t>(fPosition));
  fDataString.append(static_cast<const char*>(Buffer), static_cast<size_t>(Count));
  fPosition += Count;
  return Count;
}

int64_t TRawByteStringStream::Seek(int64_t Offset, TSeekOrigin Origin) {
  switch (Origin) {
    case soFromBeginning: fPosition = Offset; break;
    case soFromCurrent: fPosition += Offset; break;
    // Offset counts backwards here: 2 with size 10 gives 8.
    case soFromEnd: fPosition = Size() - Offset; break;
  }
  fPosition = std::clamp<int64_t>(fPosition, 0, Size());
  return fPosition;
}

void TRawByteStringStream::SetSize(int64_t NewSize) {
  if (NewSize < 0) NewSize = 0;
  fDataString.resize(static_cast<size_t>(NewSize));
  // Keeps the position inside data that became shorter.
  if (fPosition > NewSize) fPosition = NewSize;
}

}  // namespace kor
