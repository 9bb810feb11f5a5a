/*
 * Gives each distinct UTF-16 text one stored copy and an id, which is its position in the arrays
 * that run parallel by id. The header's Add answers from the recent slots and otherwise calls
 * AddSlow, which searches the hash buckets and appends a text it does not find. When the count
 * passes the resize limit, Rebuild picks new bucket and slot numbers and links the ids again from
 * their saved hashes, so the ids themselves stay as they are.
 */
#include "lib/XmlDom/XmlDom_Dictionary.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace xmldom {
namespace {

constexpr uint32_t kNone = 0xFFFFFFFF;

// Bucket counts for 2^6 to 2^30 strings: primes near each power of two.
constexpr uint32_t kPrimes[] = {97,       193,       389,       769,       1543,     3079,
                                6151,     12289,     24593,     49157,     98317,    196613,
                                393241,   786433,    1572869,   3145739,   6291469,  12582917,
                                25165843, 50331653,  100663319, 201326611, 402653189, 805306457,
                                1610612741};

// 64 strings give k = 6 and 97 buckets; 65 strings give k = 7 and 193.
uint32_t BucketCountFor(uint32_t n) {
  size_t k = 6;
  while (k < 30 && (uint64_t{1} << k) < n) ++k;
  return kPrimes[k - 6];
}

}  // namespace

TDictionary::TDictionary() { Rebuild(); }

TDictionary::~TDictionary() = default;

uint32_t TDictionary::Hash(std::u16string_view text) {
  // Four units at a time through a 64-bit multiply: names and values are short, and the hash only
  // spreads them over the buckets.
  const char16_t* p = text.data();
  size_t n = text.size();
  // The length is part of the seed, so a text and the same text with zero units added, which can
  // pack into equal words, start from different values.
  uint64_t h = 0x9E3779B97F4A7C15ull + n;
  while (n >= 4) {
    uint64_t w;
    std::memcpy(&w, p, sizeof w);
    h = (h ^ w) * 0xBF58476D1CE4E5B9ull;
    h ^= h >> 29;
    p += 4;
    n -= 4;
  }
  uint64_t w = 0;
  for (size_t i = 0; i < n; ++i) w |= static_cast<uint64_t>(p[i]) << (16 * i);
  h = (h ^ w) * 0x94D049BB133111EBull;
  return static_cast<uint32_t>(h ^ (h >> 32));
}

void TDictionary::Rebuild() {
  size_t slots = kMinRecentSlots;
  while (slots < kMaxRecentSlots && slots < size_t{2} * Count()) slots *= 2;
  // Slots are emptied only when their number changes: a rebuild keeps the ids, so the remembered
  // entries stay right.
  if (slots != fRecent.size()) {
    fRecent.assign(slots, TRecent{});
    fRecentShift = 64 - static_cast<unsigned>(__builtin_ctzll(slots));
  }
  uint32_t buckets = BucketCountFor(Count());
  fResizeLimit = static_cast<uint32_t>(uint64_t{buckets} * 2 / 3);
  fBuckets.assign(buckets, kNone);
  // BucketOf is a true modulo only with the factor of the current bucket count, so this must be
  // set before the loop links the ids.
  fBucketFactor = UINT64_MAX / buckets + 1;
  fNext.assign(fStrings.size(), kNone);
  for (uint32_t id = 0; id < Count(); ++id) {
    uint32_t b = BucketOf(fHashes[id]);
    fNext[id] = fBuckets[b];
    fBuckets[b] = id;
  }
}

bool TDictionary::Find(std::u16string_view text, uint32_t& id) const {
  uint32_t h = Hash(text);
  for (uint32_t i = fBuckets[BucketOf(h)]; i != kNone; i = fNext[i]) {
    if (Matches(i, h, text)) {
      id = i;
      return true;
    }
  }
  return false;
}

uint32_t TDictionary::AddSlow(std::u16string_view text, bool& aNewEntry) {
  uint32_t h = Hash(text);
  for (uint32_t i = fBuckets[BucketOf(h)]; i != kNone; i = fNext[i]) {
    if (Matches(i, h, text)) {
      aNewEntry = false;
      Remember(i, text);
      return i;
    }
  }
  aNewEntry = true;
  uint32_t id = Count();
  fStrings.emplace_back(text);
  fViews.emplace_back(fStrings.back());
  Remember(id, text);
  // The hash has to be stored before Rebuild, which reads one for each id.
  fHashes.push_back(h);
  fNext.push_back(kNone);
  if (Count() <= fResizeLimit) {
    uint32_t b = BucketOf(h);
    fNext[id] = fBuckets[b];
    fBuckets[b] = id;
  } else {
    Rebuild();
  }
  return id;
}

void TDictionary::SetObject(uint32_t id, void* object) {
  if (id >= Count()) return;
  if (fObjects.size() < Count()) fObjects.resize(Count(), nullptr);
  fObjects[id] = object;
}

void* TDictionary::GetObject(uint32_t id) const { return id < fObjects.size() ? fObjects[id] : nullptr; }

void TDictionary::SetPObject(uint32_t id, void* pointer) {
  if (id >= Count()) return;
  if (fPObjects.size() < Count()) fPObjects.resize(Count(), nullptr);
  fPObjects[id] = pointer;
}

void* TDictionary::GetPObject(uint32_t id) const {
  return id < fPObjects.size() ? fPObjects[id] : nullptr;
}

void TDictionary::Clear() {
  // Rebuild leaves the slots alone when their number stays the same, so without this they would
  // still answer with the ids of removed texts.
  std::fill(fRecent.begin(), fRecent.end(), TRecent{});
  fStrings.clear();
  fViews.clear();
  fHashes.clear();
  fObjects.clear();
  fPObjects.clear();
  Rebuild();
}

}  // namespace xmldom
