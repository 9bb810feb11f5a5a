#pragma once
// The string table of a document: every distinct tag name, attribute name and attribute value is
// held once and known by its id, its position in the table. Ids never change and entries stay for
// the life of the table.

#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace xmldom {

class TDictionary {
 public:
  TDictionary();
  ~TDictionary();
  TDictionary(const TDictionary&) = delete;
  TDictionary& operator=(const TDictionary&) = delete;

  // The id of the text, adding it when it is new.
  uint32_t Add(std::u16string_view text);
  uint32_t Add(std::u16string_view text, bool& aNewEntry);
  // The id of a known text; false when the table does not hold it.
  bool Find(std::u16string_view text, uint32_t& id) const;
  // The text of an id. The reference stays valid as long as the table lives.
  const std::u16string& Get(uint32_t id) const { return fStrings[id]; }

  // An object and a pointer kept per id for the table's users.
  void SetObject(uint32_t id, void* object);
  void* GetObject(uint32_t id) const;
  void SetPObject(uint32_t id, void* pointer);
  void* GetPObject(uint32_t id) const;

  uint32_t Count() const { return static_cast<uint32_t>(fStrings.size()); }
  void Clear();
  uint32_t BucketCount() const { return static_cast<uint32_t>(fBuckets.size()); }

 private:
  static uint32_t Hash(std::u16string_view text);
  void Rebuild();
  // h modulo the bucket count, by multiplication (the count is a prime, fixed between rebuilds).
  uint32_t BucketOf(uint32_t h) const {
    return static_cast<uint32_t>((static_cast<unsigned __int128>(fBucketFactor * h) * fBuckets.size()) >> 64);
  }

  uint64_t fBucketFactor = 0;  // 2^64 / bucket count, rounded up

  static bool SameUnits(const char16_t* a, const char16_t* b, size_t n) {
    if (n > 8) return std::memcmp(a, b, n * sizeof(char16_t)) == 0;
    for (size_t i = 0; i < n; ++i)
      if (a[i] != b[i]) return false;
    return true;
  }
  // The id's entry matches the text.
  bool Matches(uint32_t id, uint32_t hash, std::u16string_view text) const {
    const std::u16string_view e = fViews[id];
    return fHashes[id] == hash && e.size() == text.size() && SameUnits(e.data(), text.data(), text.size());
  }
  // Names and values come back again and again: the entry last found for a hash slot is tried
  // before the buckets, a small table that stays in the cache while the buckets do not.
  static constexpr size_t kRecentSlots = 1024;

  std::deque<std::u16string> fStrings;  // a deque keeps the entries in place while it grows
  std::vector<std::u16string_view> fViews;  // the same texts, for comparing without the deque
  std::vector<uint32_t> fHashes;
  std::vector<uint32_t> fNext;     // next id in the same bucket
  std::vector<uint32_t> fBuckets;  // first id of each bucket
  uint32_t fResizeLimit = 0;
  struct TRecent {
    const char16_t* data = nullptr;  // the entry's text
    uint32_t length = 0;
    uint32_t id = 0;
  };
  TRecent fRecent[kRecentSlots];
  std::vector<void*> fObjects;
  std::vector<void*> fPObjects;
};

}  // namespace xmldom
