/*
 * Looks up equal items by plain comparison in short lists and through a table of hashes and list
 * positions in longer ones. Find and JustAdded reach the table through HashFind, which has
 * HashInit build it when empty. As the table stores positions, an owner that moves or removes
 * items must call Invalidate.
 */
#include "lib/orm/KorObjectHash.h"

namespace kor {

int32_t TObjectHash::Find(const plat::TObject* Item) {
  int32_t n = Count();
  if (n <= 32) {
    for (int32_t i = 0; i < n; ++i)
      if (Compare(Get(i), Item)) return i;
    return -1;
  }
  return HashFind(Hash(Item), Item);
}

void TObjectHash::HashInit(int32_t aCount) {
  if (!fHashs.empty()) throw EAssertionFailed("TObjectHash.HashInit on a table in use");
  uint32_t n = aCount > 0 ? static_cast<uint32_t>(aCount) : 0;
  // The added eighth and 64 keep free slots, which end a probe: 200 items need 289, so 256 doubles
  // to 512.
  size_t len = 256;
  while (len < n + n / 8 + 64) len <<= 1;
  fHashs.assign(len, TKorHash{});
  for (uint32_t i = 0; i < n; ++i) {
    const plat::TObject* item = Get(static_cast<int32_t>(i));
    uint32_t h = Hash(item);
    int32_t slot = HashFind(h, item);
    if (slot >= 0) throw EKorException("HashInit found dup");
    fHashs[static_cast<size_t>(-slot - 1)] = TKorHash{h, i};
  }
}

int32_t TObjectHash::HashFind(uint32_t aHash, const plat::TObject* Item) {
  if (fHashs.empty()) HashInit(Count());
  size_t mask = fHashs.size() - 1;
  size_t first = (aHash - 1) & mask;
  size_t i = first;
  do {
    const TKorHash& h = fHashs[i];
    // The extra 1 tells free slot 0, returned as -1, from list index 0.
    if (h.Hash == 0) return -static_cast<int32_t>(i) - 1;
    if (h.Hash == aHash && Compare(Get(static_cast<int32_t>(h.Index)), Item)) return static_cast<int32_t>(h.Index);
    i = (i + 1) & mask;
  } while (i != first);
  throw EKorException("HashFind");
}

bool TObjectHash::JustAdded() {
  int32_t n = Count() - 1;
  const plat::TObject* added = n >= 0 ? Get(n) : nullptr;
  if (!added) throw EKorException("Invalid JustAdded call");
  if (n < 32) {
    for (int32_t i = 0; i < n; ++i)
      if (Compare(Get(i), added)) return false;
    return true;
  }
  uint32_t u = static_cast<uint32_t>(n);
  if (fHashs.size() < u + 32 + u / 8) {
    // HashInit refuses a filled table. It gets only the n earlier items, otherwise the new one
    // would be found as its own duplicate.
    fHashs.clear();
    HashInit(n);
  }
  uint32_t h = Hash(added);
  int32_t slot = HashFind(h, added);
  if (slot >= 0) return false;
  fHashs[static_cast<size_t>(-slot - 1)] = TKorHash{h, u};
  return true;
}

}  // namespace kor
