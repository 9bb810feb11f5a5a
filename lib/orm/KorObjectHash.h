#pragma once
// TObjectHash: an index over a list of objects owned by a descendant, used to keep a field unique.
// Up to 32 items it compares linearly; beyond that it keeps an open-addressing table (power of two,
// linear probing) of hashes and list positions, built on first need.

#include <cstdint>
#include <vector>

#include "lib/orm/KorDynArrayHashed.h"  // TKorHash: a hash (0 for a free slot) and a list position
#include "lib/orm/KorTypes.h"

namespace kor {

class TObjectHash {
 public:
  virtual ~TObjectHash() = default;

  // Index of an equal item, -1 (or, through the table, any negative number) when absent.
  int32_t Find(const plat::TObject* Item);
  // Empties the table; it is rebuilt on its next hashed use.
  void Invalidate() { fHashs.clear(); }
  // To be called right after the owner appended an item: False when an equal item was already in
  // the list (the table is then left as it was), True when the new item was indexed.
  // Raises EKorException "Invalid JustAdded call" when the last item is null.
  bool JustAdded();

  const std::vector<TKorHash>& Hashs() const { return fHashs; }

 protected:
  // Never 0 (a descendant maps a computed 0 to 1).
  virtual uint32_t Hash(const plat::TObject* Item) = 0;
  virtual bool Compare(const plat::TObject* Item1, const plat::TObject* Item2) = 0;
  // Null outside the list.
  virtual const plat::TObject* Get(int32_t Index) = 0;
  virtual int32_t Count() = 0;

  // The index of an equal item, else -(free slot + 1). Builds the table first when it is empty.
  int32_t HashFind(uint32_t aHash, const plat::TObject* Item);
  // Fills an empty table with the first N items; raises "HashInit found dup" for equal items.
  void HashInit(int32_t aCount);

  std::vector<TKorHash> fHashs;
};

}  // namespace kor
