/*
 * Implements the trimming filter, a text cache whose lookup also reserves a missing entry, and the
 * texts of elapsed times. Find and Add share fFindLastAddedIndex: a miss stores its slot there,
 * Add fills that slot and clears the index, and a hit or a Reset clears it too. The caller
 * therefore computes a missing value between Find and Add.
 */
#include "lib/orm/KorCache.h"

#include "lib/orm/KorText.h"

namespace kor {

void TKorFilterTrim::Process(int32_t, RawUTF8& Value) { Value = TrimRawUTF8(Value); }

TKorCache::TKorCache(uint32_t aMaxCacheRamUsed) : fMaxCacheRamUsed(aMaxCacheRamUsed) {
  fNameValue.Init(false);
  fNameValue.fDynArray.SetCapacity(200);
}

RawUTF8 TKorCache::Find(const RawUTF8& aKey, int64_t* aResultTag) {
  if (aKey.empty()) return {};
  bool added;
  int32_t i = fNameValue.fDynArray.FindHashedForAdding(&aKey, added);
  TKorNameValueItem& item = fNameValue.List[static_cast<size_t>(i)];
  if (!added) {
    if (aResultTag) *aResultTag = item.Tag;
    fFindLastAddedIndex = -1;
    return item.Value;
  }
  item.Name = aKey;
  item.Value.clear();
  item.Tag = 0;
  fFindLastAddedIndex = i;
  return {};
}

void TKorCache::Add(const RawUTF8& aValue, int64_t aTag) {
  if (fFindLastAddedIndex < 0) return;
  // Summed in 64 bits so that the addition cannot wrap; names are not counted. With a limit of 100
  // and 90 bytes held, adding 20 empties the cache and drops the new value as well.
  uint64_t size = static_cast<uint64_t>(fValueSize) + aValue.size();
  if (size > fMaxCacheRamUsed) {
    Reset();
  } else {
    fValueSize = static_cast<uint32_t>(size);
    TKorNameValueItem& item = fNameValue.List[static_cast<size_t>(fFindLastAddedIndex)];
    item.Tag = aTag;
    item.Value = aValue;
  }
  fFindLastAddedIndex = -1;
}

bool TKorCache::Reset() {
  bool had = fNameValue.Count > 0;
  if (fNameValue.Count > 9) {
    fNameValue.fDynArray.SetCapacity(0);
    fNameValue.fDynArray.SetCapacity(200);
  } else if (had) {
    fNameValue.Count = 0;  // the slots are emptied when they are reused
  }
  if (had) fNameValue.fDynArray.ReHash();
  fFindLastAddedIndex = -1;
  fValueSize = 0;
  return had;
}

void HundredthsToText(int64_t Value, RawUTF8& Text) {
  RawUTF8 digits = Int64ToUTF8(Value < 0 ? -Value : Value);
  if (digits.size() == 1)
    Text = "0.0" + digits;
  else if (digits.size() == 2)
    Text = "0." + digits;
  else
    Text = digits.substr(0, digits.size() - 2) + "." + digits.substr(digits.size() - 2);
  if (Value < 0) Text.insert(0, 1, '-');
}

RawUTF8 MicroSecToText(int64_t MicroSeconds) {
  if (MicroSeconds <= 0) return "0us";
  if (MicroSeconds < 1000) return Int64ToUTF8(MicroSeconds) + "us";
  RawUTF8 t;
  if (MicroSeconds < 1000000) {
    // The division cuts instead of rounding: 1239 gives 123 and so "1.23ms".
    HundredthsToText(MicroSeconds / 10, t);
    return t + "ms";
  }
  HundredthsToText(MicroSeconds / 10000, t);
  return t + "s";
}

}  // namespace kor
