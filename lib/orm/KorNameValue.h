#pragma once
// TKorNameValue: a hashed list of name/value texts with a tag, to be kept as a member of another
// object. TRawByteStringStream: a stream whose storage is one byte string.

#include <cstdint>
#include <string>

#include "lib/orm/KorDynArrayHashed.h"
#include "lib/orm/KorStreams.h"
#include "lib/orm/KorTypes.h"

namespace kor {

struct TKorNameValueItem {
  RawUTF8 Name;  // first: the list is hashed on it
  RawUTF8 Value;
  int64_t Tag = 0;
};
QM_DECLARE_TYPEINFO(TKorNameValueItem);

struct TKorNameValue {
  TDynArrayHashed fDynArray;
  std::vector<TKorNameValueItem> List;  // its length is the capacity; Count items are in use
  int32_t Count = 0;

  TKorNameValue() = default;
  // The array is bound to this object's own List: copies would share it.
  TKorNameValue(const TKorNameValue&) = delete;
  TKorNameValue& operator=(const TKorNameValue&) = delete;

  // Binds the hashed array to List with Count as its count; names compare without regard to ASCII
  // letter case unless aCaseSensitive.
  void Init(bool aCaseSensitive);
  bool Initialized() const { return !fDynArray.IsVoid(); }
  // Sets the value and tag of the name, appending it when absent.
  void Add(const RawUTF8& aName, const RawUTF8& aValue, int64_t aTag = 0);
  // -1 when absent.
  int32_t Find(const RawUTF8& aName) const;
  // Empty when absent.
  RawUTF8 Value(const RawUTF8& aName) const;
  // The image of the Count items (TDynArray::SaveTo).
  RawByteString GetBlobData() const;
  // Replaces the items by those of the image and rebuilds the hash table; false (and no items) for
  // an image that cannot be read.
  bool SetBlobData(const RawByteString& aImage);
};

class TRawByteStringStream : public TStream {
 public:
  explicit TRawByteStringStream(RawByteString aString = RawByteString()) : fDataString(std::move(aString)) {}
  // Nothing for Count <= 0; else up to Count bytes from the position.
  int64_t Read(void* Buffer, int64_t Count) override;
  // The data ends after the bytes written (anything beyond is dropped).
  int64_t Write(const void* Buffer, int64_t Count) override;
  // Origin soFromEnd counts back from the end: the size minus Offset. The result is clamped to
  // 0 .. size.
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
  int64_t Size() override { return static_cast<int64_t>(fDataString.size()); }
  void SetSize(int64_t NewSize) override;

  const RawByteString& DataString() const { return fDataString; }
  void SetDataString(RawByteString aData) { fDataString = std::move(aData); }
  // Hands the data over, leaving the stream empty.
  RawByteString TakeDataString() {
    fPosition = 0;
    return std::move(fDataString);
  }

 private:
  RawByteString fDataString;
  int64_t fPosition = 0;
};

}  // namespace kor
