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
  [[gnu::always_inline]] uint32_t Add(std::u16string_view text) {
    bool isNew;
    return Add(text, isNew);
  }
  // Inlined at every call: the parser asks for two texts per attribute, and a call costs as much
  // as the answer from the recent texts.
  [[gnu::always_inline]] uint32_t Add(std::u16string_view text, bool& aNewEntry) {
    return Add(text, KeyOf(text), aNewEntry);
  }
  // A text's first four and last four units (overlapping when it is shorter than eight; a text
  // of fewer than four units packed into `first`): for a text of up to eight units, equal keys and
  // lengths mean equal texts.
  struct TKey {
    uint64_t first;
    uint64_t last;
  };
  [[gnu::always_inline]] static TKey KeyOf(std::u16string_view text) {
    const char16_t* p = text.data();
    const size_t n = text.size();
    TKey key{0, 0};
    if (n >= 4) {
      std::memcpy(&key.first, p, sizeof key.first);
      std::memcpy(&key.last, p + n - 4, sizeof key.last);
    } else {
      for (size_t i = 0; i < n; ++i) key.first |= static_cast<uint64_t>(p[i]) << (16 * i);
    }
    return key;
  }
  // The same with the text's key, which a caller that read the text from other bytes made
  // without reading the units back.
  [[gnu::always_inline]] uint32_t Add(std::u16string_view text, const TKey& key) {
    bool isNew;
    return Add(text, key, isNew);
  }
  [[gnu::always_inline]] uint32_t Add(std::u16string_view text, const TKey& key, bool& aNewEntry) {
    // Most texts of a document were seen a moment ago: their slot of recent texts answers from
    // the text's first and last units alone, without hashing it or reading the table's copy.
    const TRecent& recent = fRecent[RecentSlot(key, text.size())];
    if (recent.length == text.size() && text.size() < kNoLength && recent.first == key.first &&
        recent.last == key.last &&
        (text.size() <= 8 || SameUnits(fViews[recent.id].data() + 4, text.data() + 4, text.size() - 8))) {
      aNewEntry = false;
      return recent.id;
    }
    return AddSlow(text, aNewEntry);
  }
  // Asks for the line of recent texts that Add reads first, so that two lookups in a row wait for
  // their lines together.
  [[gnu::always_inline]] void Prefetch(const TKey& key, size_t length) const {
    __builtin_prefetch(&fRecent[RecentSlot(key, length)]);
  }
  // The id of a known text; false when the table does not hold it.
  bool Find(std::u16string_view text, uint32_t& id) const;
  // The text of an id. The reference stays valid as long as the table lives.
  const std::u16string& Get(uint32_t id) const { return fStrings[id]; }
  // The same as a view, read without going through the entries' storage.
  std::u16string_view View(uint32_t id) const { return fViews[id]; }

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
  // Names and values come back again and again: the entry last found for a slot is tried before
  // the buckets, a small table that stays in the cache while the buckets and the texts do not.
  // It grows with the table (twice the texts, in a power of two of slots, within these bounds): a
  // document's recurring values number in the thousands, and more of them than slots would push
  // each other out; a small document needs few.
  static constexpr size_t kMinRecentSlots = 256;
  static constexpr size_t kMaxRecentSlots = 8192;

  std::deque<std::u16string> fStrings;  // a deque keeps the entries in place while it grows
  std::vector<std::u16string_view> fViews;  // the same texts, for comparing without the deque
  std::vector<uint32_t> fHashes;
  std::vector<uint32_t> fNext;     // next id in the same bucket
  std::vector<uint32_t> fBuckets;  // first id of each bucket
  uint32_t fResizeLimit = 0;
  [[gnu::always_inline]] size_t RecentSlot(const TKey& key, size_t length) const {
    const uint64_t h = (key.first * 0x9E3779B97F4A7C15ull) ^ ((key.last + length) * 0xC2B2AE3D27D4EB4Full);
    return static_cast<size_t>(h >> fRecentShift);
  }
  uint32_t AddSlow(std::u16string_view text, bool& aNewEntry);
  void Remember(uint32_t id, std::u16string_view text) {
    if (text.size() >= kNoLength) return;
    const TKey key = KeyOf(text);
    fRecent[RecentSlot(key, text.size())] = {key.first, key.last, static_cast<uint32_t>(text.size()), id};
  }

  static constexpr uint32_t kNoLength = 0xFFFFFFFF;  // a slot that holds no text
  struct TRecent {
    uint64_t first = 0;
    uint64_t last = 0;
    uint32_t length = kNoLength;
    uint32_t id = 0;
  };
  std::vector<TRecent> fRecent;
  unsigned fRecentShift = 56;  // a slot is the top bits of the key's mix (set by Rebuild)
  std::vector<void*> fObjects;
  std::vector<void*> fPObjects;
};

}  // namespace xmldom
