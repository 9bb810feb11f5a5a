#include "lib/crashreport/qixZip.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>

#include "lib/crashreport/qixStrings.h"
#include "lib/crashreport/qixTools.h"

namespace qix {
namespace {

// ---------------------------------------------------------------------------------------------
// Tables of RFC 1951.

constexpr int kLengthCodes = 29, kDistCodes = 30, kLitCodes = 286, kBlCodes = 19, kMaxBits = 15;
constexpr int kEndBlock = 256;
constexpr std::array<uint16_t, kLengthCodes> kLengthBase = {
    3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 15, 17, 19, 23, 27, 31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::array<uint8_t, kLengthCodes> kLengthExtra = {
    0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::array<uint16_t, kDistCodes> kDistBase = {
    1, 2, 3, 4, 5, 7, 9, 13, 17, 25, 33, 49, 65, 97, 129, 193, 257, 385, 513, 769, 1025, 1537, 2049, 3073,
    4097, 6145, 8193, 12289, 16385, 24577};
constexpr std::array<uint8_t, kDistCodes> kDistExtra = {
    0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
constexpr std::array<uint8_t, kBlCodes> kBlOrder = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// Length code index (0..28) of a match length minus 3.
constexpr std::array<uint8_t, 256> MakeLengthCode() {
  std::array<uint8_t, 256> t{};
  for (int code = 0; code < kLengthCodes - 1; ++code)
    for (int n = 0; n < (1 << kLengthExtra[code]); ++n) {
      int lc = kLengthBase[code] - 3 + n;
      if (lc < 256) t[lc] = uint8_t(code);
    }
  t[255] = kLengthCodes - 1;  // 258 has a code of its own
  return t;
}
constexpr std::array<uint8_t, 256> kLengthCode = MakeLengthCode();

inline int DistCode(unsigned dist) {  // dist 1..32768
  unsigned v = dist - 1;
  if (v < 4) return int(v);
  int nbits = 31 - __builtin_clz(v);
  return 2 * nbits + int((v >> (nbits - 1)) & 1);
}

constexpr std::array<uint8_t, 288> MakeFixedLitLengths() {
  std::array<uint8_t, 288> t{};
  for (int i = 0; i < 288; ++i) t[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
  return t;
}
constexpr std::array<uint8_t, 288> kFixedLitLengths = MakeFixedLitLengths();

inline uint32_t ReverseBits(uint32_t code, int len) {
  uint32_t r = 0;
  for (int i = 0; i < len; ++i) {
    r = (r << 1) | (code & 1);
    code >>= 1;
  }
  return r;
}

// Canonical codes, bit-reversed for the LSB-first stream.
void CanonicalCodes(const uint8_t* lengths, int n, uint16_t* codes) {
  int count[kMaxBits + 1] = {};
  for (int i = 0; i < n; ++i) count[lengths[i]]++;
  count[0] = 0;
  uint32_t next[kMaxBits + 2] = {};
  uint32_t code = 0;
  for (int bits = 1; bits <= kMaxBits; ++bits) {
    code = (code + uint32_t(count[bits - 1])) << 1;
    next[bits] = code;
  }
  for (int i = 0; i < n; ++i)
    codes[i] = lengths[i] ? uint16_t(ReverseBits(next[lengths[i]]++, lengths[i])) : 0;
}

// Huffman code lengths of at most maxBits for the frequencies. Ties go to the shallower subtree.
// When the tree gets too deep the frequencies are halved and the tree built again, which always
// ends (equal frequencies give a balanced tree). At least two symbols get a length, so every
// inflater accepts the code as complete.
void BuildLengths(const uint32_t* freqIn, int n, int maxBits, uint8_t* lengths) {
  std::fill(lengths, lengths + n, uint8_t(0));
  std::vector<uint32_t> freq(freqIn, freqIn + n);
  std::vector<int> leaves;
  for (int i = 0; i < n; ++i)
    if (freq[i]) leaves.push_back(i);
  if (leaves.empty()) return;
  if (leaves.size() == 1) {
    lengths[leaves[0]] = 1;
    lengths[leaves[0] == 0 ? 1 : 0] = 1;
    return;
  }
  for (;;) {
    std::vector<int> order = leaves;
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return freq[a] < freq[b]; });
    // Two-queue construction: leaves in order of frequency, inner nodes in order of creation.
    const size_t L = order.size();
    std::vector<uint64_t> weight(2 * L);
    std::vector<uint8_t> depth(2 * L, 0);
    std::vector<int> parent(2 * L, -1);
    for (size_t i = 0; i < L; ++i) weight[i] = freq[size_t(order[i])];
    size_t leafNext = 0, innerNext = L, innerEnd = L;
    auto takeMin = [&]() -> size_t {
      bool useLeaf = leafNext < L &&
                     (innerNext >= innerEnd || weight[leafNext] < weight[innerNext] ||
                      (weight[leafNext] == weight[innerNext] && depth[leafNext] <= depth[innerNext]));
      return useLeaf ? leafNext++ : innerNext++;
    };
    for (size_t k = 0; k + 1 < L; ++k) {
      size_t a = takeMin(), b = takeMin();
      weight[innerEnd] = weight[a] + weight[b];
      depth[innerEnd] = uint8_t(std::max(depth[a], depth[b]) + 1);
      parent[a] = parent[b] = int(innerEnd);
      ++innerEnd;
    }
    // Depths from the root (the last inner node) downwards.
    std::vector<int> level(innerEnd, 0);
    int maxLevel = 0;
    for (size_t i = innerEnd - 1; i-- > 0;) {
      level[i] = level[size_t(parent[i])] + 1;
      if (i < L) maxLevel = std::max(maxLevel, level[i]);
    }
    if (maxLevel <= maxBits) {
      for (size_t i = 0; i < L; ++i) lengths[order[i]] = uint8_t(level[i]);
      return;
    }
    for (int s : leaves) freq[size_t(s)] = (freq[size_t(s)] >> 1) | 1;
  }
}

// ---------------------------------------------------------------------------------------------
// Compressor.

constexpr int kWSize = 32768, kWMask = kWSize - 1;
constexpr int kHashBits = 15, kHashMask = (1 << kHashBits) - 1;
constexpr int kMinMatch = 3, kMaxMatch = 258, kMinLookahead = kMaxMatch + kMinMatch + 1;
constexpr int kMaxDist = kWSize - kMinLookahead;
constexpr int kGoodMatch = 4, kMaxInsert = 5, kNiceMatch = 16, kMaxChain = 8;
constexpr int kSymbols = 16384;

class BitWriter {
 public:
  BitWriter(uint8_t* dest, int64_t capacity) : out_(dest), cap_(capacity) {}
  void Put(uint32_t bits, int n) {
    acc_ |= uint64_t(bits) << count_;
    count_ += n;
    if (count_ >= 32) {
      for (int i = 0; i < 4; ++i) Byte(uint8_t(acc_ >> (8 * i)));
      acc_ >>= 32;
      count_ -= 32;
    }
  }
  void Align() {
    while (count_ > 0) {
      Byte(uint8_t(acc_));
      acc_ >>= 8;
      count_ = count_ > 8 ? count_ - 8 : 0;
    }
    acc_ = 0;
  }
  void Bytes(const uint8_t* p, size_t n) {
    if (pos_ + int64_t(n) > cap_) {
      failed_ = true;
      return;
    }
    std::memcpy(out_ + pos_, p, n);
    pos_ += int64_t(n);
  }
  int64_t Written() const { return pos_; }
  bool Failed() const { return failed_; }

 private:
  void Byte(uint8_t b) {
    if (pos_ >= cap_) {
      failed_ = true;
      return;
    }
    out_[pos_++] = b;
  }
  uint8_t* out_;
  int64_t cap_;
  int64_t pos_ = 0;
  uint64_t acc_ = 0;
  int count_ = 0;
  bool failed_ = false;
};

class Deflater {
 public:
  Deflater(const uint8_t* src, int32_t len, BitWriter& out)
      : src_(src), srcLen_(len), out_(out), window_(2 * kWSize), head_(1 << kHashBits, 0), prev_(kWSize, 0) {
    dist_.reserve(kSymbols);
    lc_.reserve(kSymbols);
  }

  void Run() {
    for (;;) {
      if (lookahead_ < kMinLookahead) {
        Fill();
        if (lookahead_ == 0) break;
      }
      unsigned cand = 0;
      if (lookahead_ >= kMinMatch) cand = Insert(strstart_);
      int matchLen = 0;
      if (cand != 0 && strstart_ - int(cand) <= kMaxDist) matchLen = LongestMatch(cand);
      if (matchLen >= kMinMatch) {
        Record(unsigned(strstart_ - matchStart_), unsigned(matchLen - kMinMatch));
        lookahead_ -= matchLen;
        if (matchLen <= kMaxInsert && lookahead_ >= kMinMatch) {
          for (int k = 1; k < matchLen; ++k) Insert(strstart_ + k);
        }
        strstart_ += matchLen;
      } else {
        Record(0, window_[size_t(strstart_)]);
        --lookahead_;
        ++strstart_;
      }
      prevMatch_ = matchLen >= kMinMatch ? matchLen : 0;
      if (int(lc_.size()) == kSymbols - 1) FlushBlock(false);
    }
    FlushBlock(true);
    out_.Align();
  }

 private:
  unsigned Hash(int pos) const {
    const uint8_t* w = &window_[size_t(pos)];
    return ((unsigned(w[0]) << 10) ^ (unsigned(w[1]) << 5) ^ w[2]) & kHashMask;
  }
  // Links the string at pos into its hash chain; returns the previous head (0 = none).
  unsigned Insert(int pos) {
    unsigned h = Hash(pos);
    unsigned old = head_[h];
    prev_[size_t(pos & kWMask)] = uint16_t(old);
    head_[h] = uint16_t(pos);
    return old;
  }

  void Fill() {
    if (strstart_ >= kWSize + kMaxDist) {
      std::memcpy(window_.data(), window_.data() + kWSize, kWSize);
      strstart_ -= kWSize;
      matchStart_ -= kWSize;
      windowBase_ += kWSize;
      for (auto& v : head_) v = uint16_t(v >= kWSize ? v - kWSize : 0);
      for (auto& v : prev_) v = uint16_t(v >= kWSize ? v - kWSize : 0);
    }
    int room = 2 * kWSize - lookahead_ - strstart_;
    int n = std::min<int64_t>(room, int64_t(srcLen_) - srcPos_);
    if (n > 0) {
      std::memcpy(window_.data() + strstart_ + lookahead_, src_ + srcPos_, size_t(n));
      srcPos_ += n;
      lookahead_ += n;
    }
  }

  int LongestMatch(unsigned cur) {
    int chain = kMaxChain;
    if (prevMatch_ >= kGoodMatch) chain >>= 2;
    const int limit = strstart_ > kMaxDist ? strstart_ - kMaxDist : 0;
    const int maxLen = std::min(kMaxMatch, lookahead_);
    const int nice = std::min(kNiceMatch, maxLen);
    const uint8_t* scan = &window_[size_t(strstart_)];
    int best = kMinMatch - 1;
    do {
      const uint8_t* m = &window_[cur];
      if (m[best] != scan[best] || m[0] != scan[0] || m[1] != scan[1]) continue;
      int len = 2;
      while (len < maxLen && m[len] == scan[len]) ++len;
      if (len > best) {
        best = len;
        matchStart_ = int(cur);
        if (len >= nice) break;
      }
    } while ((cur = prev_[cur & kWMask]) > unsigned(limit) && --chain != 0);
    return best >= kMinMatch ? std::min(best, lookahead_) : 0;
  }

  void Record(unsigned dist, unsigned lc) {
    dist_.push_back(uint16_t(dist));
    lc_.push_back(uint8_t(lc));
    if (dist == 0) {
      litFreq_[lc]++;
    } else {
      litFreq_[257 + kLengthCode[lc]]++;
      distFreq_[DistCode(dist)]++;
    }
  }

  // Bits of the block's symbols with the given code lengths (end of block included).
  uint64_t SymbolBits(const uint8_t* litLen, const uint8_t* distLen) const {
    uint64_t bits = litLen[kEndBlock];
    for (int i = 0; i < 256; ++i) bits += uint64_t(litFreq_[i]) * litLen[i];
    for (int c = 0; c < kLengthCodes; ++c) bits += uint64_t(litFreq_[257 + c]) * (litLen[257 + c] + kLengthExtra[c]);
    for (int c = 0; c < kDistCodes; ++c) bits += uint64_t(distFreq_[c]) * (distLen[c] + kDistExtra[c]);
    return bits;
  }

  struct RleSymbol {
    uint8_t sym, extra;
  };
  static std::vector<RleSymbol> RunLengths(const uint8_t* lens, int n) {
    std::vector<RleSymbol> out;
    for (int i = 0; i < n;) {
      const uint8_t cur = lens[i];
      int run = 1;
      while (i + run < n && lens[i + run] == cur) ++run;
      i += run;
      if (cur == 0) {
        while (run >= 11) {
          int r = std::min(run, 138);
          out.push_back({18, uint8_t(r - 11)});
          run -= r;
        }
        if (run >= 3) {
          out.push_back({17, uint8_t(run - 3)});
          run = 0;
        }
      } else {
        out.push_back({cur, 0});
        --run;
        while (run >= 3) {
          int r = std::min(run, 6);
          out.push_back({16, uint8_t(r - 3)});
          run -= r;
        }
      }
      for (; run > 0; --run) out.push_back({cur, 0});
    }
    return out;
  }

  void FlushBlock(bool last) {
    litFreq_[kEndBlock] = 1;
    uint8_t litLen[kLitCodes], distLen[kDistCodes];
    BuildLengths(litFreq_.data(), kLitCodes, kMaxBits, litLen);
    BuildLengths(distFreq_.data(), kDistCodes, kMaxBits, distLen);
    int hlit = kLitCodes, hdist = kDistCodes;
    while (hlit > 257 && litLen[hlit - 1] == 0) --hlit;
    while (hdist > 1 && distLen[hdist - 1] == 0) --hdist;
    uint8_t all[kLitCodes + kDistCodes];
    std::memcpy(all, litLen, size_t(hlit));
    std::memcpy(all + hlit, distLen, size_t(hdist));
    const std::vector<RleSymbol> rle = RunLengths(all, hlit + hdist);
    uint32_t blFreq[kBlCodes] = {};
    for (auto r : rle) blFreq[r.sym]++;
    uint8_t blLen[kBlCodes];
    BuildLengths(blFreq, kBlCodes, 7, blLen);
    int hclen = kBlCodes;
    while (hclen > 4 && blLen[kBlOrder[size_t(hclen - 1)]] == 0) --hclen;

    uint64_t dynBits = 3 + 14 + 3 * uint64_t(hclen) + SymbolBits(litLen, distLen);
    for (auto r : rle) dynBits += blLen[r.sym] + (r.sym == 16 ? 2 : r.sym == 17 ? 3 : r.sym == 18 ? 7 : 0);
    static constexpr std::array<uint8_t, kDistCodes> kFixedDist = [] {
      std::array<uint8_t, kDistCodes> a{};
      a.fill(5);
      return a;
    }();
    const uint64_t fixBits = 3 + SymbolBits(kFixedLitLengths.data(), kFixedDist.data());
    const int64_t blockEnd = windowBase_ + strstart_;
    const int64_t storedLen = blockEnd - blockStart_;
    const int64_t chunks = std::max<int64_t>(1, (storedLen + 65534) / 65535);
    const int64_t storedBytes = storedLen + 4 + 5 * (chunks - 1);
    const int64_t dynBytes = int64_t((dynBits + 7) / 8), fixBytes = int64_t((fixBits + 7) / 8);

    if (storedBytes <= std::min(dynBytes, fixBytes)) {
      const uint8_t* p = src_ + blockStart_;
      int64_t left = storedLen;
      do {
        const int64_t n = std::min<int64_t>(left, 65535);
        left -= n;
        out_.Put((last && left == 0) ? 1 : 0, 3);
        out_.Align();
        const uint8_t hdr[4] = {uint8_t(n), uint8_t(n >> 8), uint8_t(~n), uint8_t(~n >> 8)};
        out_.Bytes(hdr, 4);
        out_.Bytes(p, size_t(n));
        p += n;
      } while (left > 0);
    } else if (fixBytes <= dynBytes) {
      out_.Put(last ? 3 : 2, 3);
      uint16_t litCode[288], distCode[kDistCodes];
      CanonicalCodes(kFixedLitLengths.data(), 288, litCode);
      CanonicalCodes(kFixedDist.data(), kDistCodes, distCode);
      EmitSymbols(kFixedLitLengths.data(), litCode, kFixedDist.data(), distCode);
    } else {
      out_.Put(last ? 5 : 4, 3);
      out_.Put(uint32_t(hlit - 257), 5);
      out_.Put(uint32_t(hdist - 1), 5);
      out_.Put(uint32_t(hclen - 4), 4);
      for (int i = 0; i < hclen; ++i) out_.Put(blLen[kBlOrder[size_t(i)]], 3);
      uint16_t blCode[kBlCodes];
      CanonicalCodes(blLen, kBlCodes, blCode);
      for (auto r : rle) {
        out_.Put(blCode[r.sym], blLen[r.sym]);
        if (r.sym == 16) out_.Put(r.extra, 2);
        if (r.sym == 17) out_.Put(r.extra, 3);
        if (r.sym == 18) out_.Put(r.extra, 7);
      }
      uint16_t litCode[kLitCodes], distCode[kDistCodes];
      CanonicalCodes(litLen, kLitCodes, litCode);
      CanonicalCodes(distLen, kDistCodes, distCode);
      EmitSymbols(litLen, litCode, distLen, distCode);
    }
    dist_.clear();
    lc_.clear();
    litFreq_.fill(0);
    distFreq_.fill(0);
    blockStart_ = blockEnd;
  }

  void EmitSymbols(const uint8_t* litLen, const uint16_t* litCode, const uint8_t* distLen, const uint16_t* distCode) {
    for (size_t i = 0; i < lc_.size(); ++i) {
      const unsigned dist = dist_[i], lc = lc_[i];
      if (dist == 0) {
        out_.Put(litCode[lc], litLen[lc]);
        continue;
      }
      const int code = kLengthCode[lc];
      out_.Put(litCode[257 + code], litLen[257 + code]);
      if (kLengthExtra[size_t(code)]) out_.Put(lc + 3 - kLengthBase[size_t(code)], kLengthExtra[size_t(code)]);
      const int dc = DistCode(dist);
      out_.Put(distCode[dc], distLen[dc]);
      if (kDistExtra[size_t(dc)]) out_.Put(dist - kDistBase[size_t(dc)], kDistExtra[size_t(dc)]);
    }
    out_.Put(litCode[kEndBlock], litLen[kEndBlock]);
  }

  const uint8_t* src_;
  int32_t srcLen_;
  BitWriter& out_;
  std::vector<uint8_t> window_;
  std::vector<uint16_t> head_, prev_;
  std::vector<uint16_t> dist_;
  std::vector<uint8_t> lc_;
  std::array<uint32_t, kLitCodes> litFreq_{};
  std::array<uint32_t, kDistCodes> distFreq_{};
  int64_t srcPos_ = 0, windowBase_ = 0, blockStart_ = 0;
  int strstart_ = 0, lookahead_ = 0, matchStart_ = 0, prevMatch_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Inflater.

struct HuffEntry {
  uint16_t value;  // symbol, or the offset of a sub-table
  uint8_t bits;    // code length, or the index width of a sub-table
  uint8_t kind;    // 0 invalid, 1 symbol, 2 sub-table
};

// Decoding table: the first `root` bits index the primary table; longer codes continue in a
// sub-table per prefix, sized for the longest code with that prefix.
class HuffTable {
 public:
  // False for an over-subscribed set, or an incomplete one unless allowed (a single code of
  // length 1 is always allowed, as every inflater does).
  bool Build(const uint8_t* lengths, int n, int root, bool allowIncomplete) {
    root_ = root;
    int count[kMaxBits + 1] = {};
    int maxLen = 0, used = 0;
    for (int i = 0; i < n; ++i) {
      count[lengths[i]]++;
      if (lengths[i]) {
        ++used;
        maxLen = std::max<int>(maxLen, lengths[i]);
      }
    }
    count[0] = 0;
    int left = 1;
    for (int len = 1; len <= kMaxBits; ++len) {
      left = (left << 1) - count[len];
      if (left < 0) return false;
    }
    if (left > 0 && !allowIncomplete && !(used == 1 && maxLen == 1)) return false;
    uint16_t codes[320];
    CanonicalCodes(lengths, n, codes);
    const uint32_t rootSize = 1u << root, rootMask = rootSize - 1;
    table_.assign(rootSize, HuffEntry{0, 0, 0});
    if (maxLen > root) {
      std::vector<uint8_t> subBits(rootSize, 0);
      for (int s = 0; s < n; ++s)
        if (lengths[s] > root) {
          uint32_t prefix = codes[s] & rootMask;
          subBits[prefix] = std::max<uint8_t>(subBits[prefix], uint8_t(lengths[s] - root));
        }
      for (uint32_t p = 0; p < rootSize; ++p)
        if (subBits[p]) {
          table_[p] = HuffEntry{uint16_t(table_.size()), subBits[p], 2};
          table_.resize(table_.size() + (size_t(1) << subBits[p]), HuffEntry{0, 0, 0});
        }
    }
    for (int s = 0; s < n; ++s) {
      const int len = lengths[s];
      if (!len) continue;
      const uint32_t code = codes[s];
      if (len <= root) {
        for (uint32_t k = code; k < rootSize; k += 1u << len) table_[k] = HuffEntry{uint16_t(s), uint8_t(len), 1};
      } else {
        const HuffEntry link = table_[code & rootMask];
        const uint32_t subSize = 1u << link.bits;
        for (uint32_t k = code >> root; k < subSize; k += 1u << (len - root))
          table_[link.value + k] = HuffEntry{uint16_t(s), uint8_t(len), 1};
      }
    }
    return true;
  }
  // The entry for the next bits of the stream (kind 1 with the full code length, or invalid).
  HuffEntry Lookup(uint64_t bits) const {
    HuffEntry e = table_[bits & ((1u << root_) - 1)];
    if (e.kind == 2) e = table_[e.value + ((bits >> root_) & ((1u << e.bits) - 1))];
    return e;
  }

 private:
  std::vector<HuffEntry> table_;
  int root_ = 0;
};

struct FixedTables {
  HuffTable lit, dist;
  FixedTables() {
    lit.Build(kFixedLitLengths.data(), 288, 9, true);
    uint8_t d[32];
    std::fill(d, d + 32, uint8_t(5));
    dist.Build(d, 32, 5, true);
  }
};

const FixedTables& Fixed() {
  static const FixedTables tables;
  return tables;
}

enum class Status { kDone, kError, kNeedInput };

class Inflater {
 public:
  Inflater(const uint8_t* in, size_t inLen, uint8_t* out, size_t outLen)
      : in_(in), end_(in + inLen), out_(out), outPos_(out), outEnd_(out + outLen) {}

  Status Run() {
    for (;;) {
      uint32_t hdr;
      if (!Need(3)) return Status::kNeedInput;
      hdr = Take(3);
      const bool final = hdr & 1;
      Status s;
      switch (hdr >> 1) {
        case 0: s = Stored(); break;
        case 1: s = Codes(Fixed().lit, Fixed().dist); break;
        case 2: s = Dynamic(); break;
        default: return Status::kError;
      }
      if (s != Status::kDone) return s;
      if (final) return Status::kDone;
    }
  }
  size_t Produced() const { return size_t(outPos_ - out_); }
  // Source bytes not yet consumed (whole bytes still in the bit buffer count as unread).
  size_t Unread() const { return size_t(end_ - in_) + count_ / 8; }

 private:
  void Refill() {
    if (end_ - in_ >= 8) {
      uint64_t w;
      std::memcpy(&w, in_, 8);
      bits_ |= w << count_;
      in_ += (63 - count_) >> 3;
      count_ |= 56;
    } else {
      while (count_ <= 56 && in_ < end_) {
        bits_ |= uint64_t(*in_++) << count_;
        count_ += 8;
      }
    }
  }
  bool Need(unsigned n) {
    if (count_ < n) Refill();
    return count_ >= n;
  }
  uint32_t Take(unsigned n) {
    uint32_t v = uint32_t(bits_ & ((uint64_t(1) << n) - 1));
    bits_ >>= n;
    count_ -= n;
    return v;
  }
  // Decodes one symbol; -1 on a bad code, -2 when the input ended.
  int Decode(const HuffTable& t) {
    if (count_ < kMaxBits) Refill();
    HuffEntry e = t.Lookup(bits_);
    if (e.kind != 1) return count_ >= kMaxBits ? -1 : -2;
    if (e.bits > count_) return -2;
    bits_ >>= e.bits;
    count_ -= e.bits;
    return e.value;
  }

  Status Stored() {
    // Back to the byte boundary: the rest of the current byte is padding.
    Take(count_ & 7);
    in_ -= count_ / 8;
    bits_ = 0;
    count_ = 0;
    if (end_ - in_ < 4) return Status::kNeedInput;
    const unsigned len = in_[0] | (unsigned(in_[1]) << 8), nlen = in_[2] | (unsigned(in_[3]) << 8);
    in_ += 4;
    if ((len ^ 0xFFFF) != nlen) return Status::kError;
    if (size_t(end_ - in_) < len) return Status::kNeedInput;
    if (size_t(outEnd_ - outPos_) < len) return Status::kError;
    std::memcpy(outPos_, in_, len);
    outPos_ += len;
    in_ += len;
    return Status::kDone;
  }

  Status Dynamic() {
    if (!Need(14)) return Status::kNeedInput;
    const int hlit = int(Take(5)) + 257, hdist = int(Take(5)) + 1, hclen = int(Take(4)) + 4;
    if (hlit > kLitCodes || hdist > kDistCodes) return Status::kError;
    uint8_t blLen[kBlCodes] = {};
    for (int i = 0; i < hclen; ++i) {
      if (!Need(3)) return Status::kNeedInput;
      blLen[kBlOrder[size_t(i)]] = uint8_t(Take(3));
    }
    HuffTable bl;
    if (!bl.Build(blLen, kBlCodes, 7, false)) return Status::kError;
    uint8_t lens[kLitCodes + kDistCodes] = {};
    for (int i = 0; i < hlit + hdist;) {
      const int sym = Decode(bl);
      if (sym < 0) return sym == -1 ? Status::kError : Status::kNeedInput;
      if (sym < 16) {
        lens[i++] = uint8_t(sym);
        continue;
      }
      uint8_t value = 0;
      int repeat;
      if (!Need(7)) return Status::kNeedInput;
      if (sym == 16) {
        if (i == 0) return Status::kError;
        value = lens[i - 1];
        repeat = 3 + int(Take(2));
      } else if (sym == 17) {
        repeat = 3 + int(Take(3));
      } else {
        repeat = 11 + int(Take(7));
      }
      if (i + repeat > hlit + hdist) return Status::kError;
      while (repeat--) lens[i++] = value;
    }
    if (lens[kEndBlock] == 0) return Status::kError;
    HuffTable lit, dist;
    if (!lit.Build(lens, hlit, 9, false)) return Status::kError;
    // A block of literals only may carry no distance codes at all.
    bool anyDist = std::any_of(lens + hlit, lens + hlit + hdist, [](uint8_t l) { return l != 0; });
    if (!dist.Build(lens + hlit, hdist, 6, !anyDist)) return Status::kError;
    return Codes(lit, dist);
  }

  Status Codes(const HuffTable& lit, const HuffTable& dist) {
    for (;;) {
      const int sym = Decode(lit);
      if (sym < 0) return sym == -1 ? Status::kError : Status::kNeedInput;
      if (sym < 256) {
        if (outPos_ == outEnd_) return Status::kError;
        *outPos_++ = uint8_t(sym);
        continue;
      }
      if (sym == kEndBlock) return Status::kDone;
      const int lcode = sym - 257;
      if (lcode >= kLengthCodes) return Status::kError;
      if (!Need(kLengthExtra[size_t(lcode)])) return Status::kNeedInput;
      const size_t len = kLengthBase[size_t(lcode)] + Take(kLengthExtra[size_t(lcode)]);
      const int dcode = Decode(dist);
      if (dcode < 0) return dcode == -1 ? Status::kError : Status::kNeedInput;
      if (dcode >= kDistCodes) return Status::kError;
      if (!Need(kDistExtra[size_t(dcode)])) return Status::kNeedInput;
      const size_t d = kDistBase[size_t(dcode)] + Take(kDistExtra[size_t(dcode)]);
      if (d > size_t(outPos_ - out_) || len > size_t(outEnd_ - outPos_)) return Status::kError;
      const uint8_t* from = outPos_ - d;
      if (d >= len) {
        std::memcpy(outPos_, from, len);
        outPos_ += len;
      } else {
        for (size_t k = 0; k < len; ++k) *outPos_++ = from[k];
      }
    }
  }

  const uint8_t* in_;
  const uint8_t* end_;
  uint8_t* out_;
  uint8_t* outPos_;
  uint8_t* outEnd_;
  uint64_t bits_ = 0;
  unsigned count_ = 0;
};

constexpr std::array<uint32_t, 256> MakeCrcTable() {
  std::array<uint32_t, 256> t{};
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[n] = c;
  }
  return t;
}
constexpr std::array<uint32_t, 256> kCrcTable = MakeCrcTable();

// Deflate never expands more than 1032 to 1 (a 258-byte match in two bits).
constexpr int64_t kMaxInflateRatio = 1032;

void PutLE(std::string& s, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) s += char(uint8_t(v >> (8 * i)));
}

uint64_t GetLE(const char* p, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= uint64_t(uint8_t(p[i])) << (8 * i);
  return v;
}

bool ReadWholeFile(const std::string& path, std::string& out, mode_t& mode, time_t& mtime) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size < (int64_t(1) << 31);
  if (ok) {
    mode = st.st_mode;
    mtime = st.st_mtime;
    try {
      out.resize(size_t(st.st_size));
    } catch (const std::bad_alloc&) {
      ok = false;
    }
    size_t done = 0;
    while (ok && done < out.size()) {
      ssize_t r = ::read(fd, out.data() + done, out.size() - done);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) ok = false;
      else done += size_t(r);
    }
  }
  ::close(fd);
  return ok;
}

// MS-DOS time and date of a moment in local time; moments before 1980 become 1 January 1980.
void DosDateTime(time_t t, uint16_t& time, uint16_t& date) {
  struct tm lt {};
  localtime_r(&t, &lt);
  if (lt.tm_year < 80) {
    time = 0;
    date = uint16_t((0 << 9) | (1 << 5) | 1);
    return;
  }
  time = uint16_t((lt.tm_hour << 11) | (lt.tm_min << 5) | (lt.tm_sec / 2));
  date = uint16_t(((lt.tm_year - 80) << 9) | ((lt.tm_mon + 1) << 5) | lt.tm_mday);
}

}  // namespace

int64_t DeflateBuffer(const void* source, void* dest, int32_t sourceLen, int32_t destCapacity) {
  if (sourceLen < 0 || destCapacity <= 0 || (!source && sourceLen > 0) || !dest) return 0;
  try {
    BitWriter out(static_cast<uint8_t*>(dest), destCapacity);
    Deflater d(static_cast<const uint8_t*>(source), sourceLen, out);
    d.Run();
    if (out.Failed() || out.Written() >= destCapacity) return 0;
    return out.Written();
  } catch (...) {
    return 0;
  }
}

int64_t InflateBuffer(const void* source, void* dest, int32_t sourceLen, int32_t destLen) {
  if (sourceLen <= 0 || destLen < 0 || !source || (!dest && destLen > 0)) return 0;
  try {
    Inflater inf(static_cast<const uint8_t*>(source), size_t(sourceLen), static_cast<uint8_t*>(dest), size_t(destLen));
    const Status s = inf.Run();
    if (s == Status::kError || inf.Unread() != 0 || inf.Produced() != size_t(destLen)) return 0;
    return destLen;
  } catch (...) {
    return 0;
  }
}

uint32_t AccumulateCrc32(uint32_t crc, const void* buffer, int64_t length) {
  const uint8_t* p = static_cast<const uint8_t*>(buffer);
  for (int64_t i = 0; i < length; ++i) crc = kCrcTable[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  return crc;
}

uint32_t Crc32Of(std::string_view data) {
  return ~AccumulateCrc32(0xFFFFFFFFu, data.data(), int64_t(data.size()));
}

std::string PackString(std::string_view data, bool onlyIfSmaller) {
  if (data.size() > 0x7FFFFFFFu) return {};
  const int64_t n = int64_t(data.size());
  std::string out;
  PutLE(out, uint64_t(n), 8);
  PutLE(out, Crc32Of(data), 4);
  const int64_t cap = n * 11 / 10 + 12;
  out.resize(size_t(12 + cap));
  const int64_t packed = DeflateBuffer(data.data(), out.data() + 12, int32_t(n), int32_t(std::min<int64_t>(cap, 0x7FFFFFFF)));
  if (packed <= 0 || (onlyIfSmaller && 12 + packed >= n)) return {};
  out.resize(size_t(12 + packed));
  return out;
}

std::string UnpackString(std::string_view packed) {
  if (packed.size() <= 12 || packed.size() - 12 > 0x7FFFFFFFu) return {};
  const int64_t stored = int64_t(GetLE(packed.data(), 8));
  const int64_t body = int64_t(packed.size()) - 12;
  // A claimed length is checked before anything is allocated for it.
  if (stored <= 0 || stored > 0x7FFFFFFF || stored > body * kMaxInflateRatio) return {};
  std::string out(size_t(stored), '\0');
  if (InflateBuffer(packed.data() + 12, out.data(), int32_t(body), int32_t(stored)) != stored) return {};
  if (Crc32Of(out) != uint32_t(GetLE(packed.data() + 8, 4))) return {};
  return out;
}

bool WriteZipArchive(const std::u16string& archive, const std::vector<std::u16string>& files,
                     const std::vector<std::u16string>& sendAsNames) {
  const std::string archivePath = WideToUtf8(archive);
  int fd = ::open(archivePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  struct Central {
    std::string name;
    uint32_t crc;
    uint64_t packed, size, offset;
    uint16_t time, date;
    uint32_t attributes;
    // The fields that the local header and the central record share, up to the extra length.
    void PutCommon(std::string& out) const {
      PutLE(out, 20, 2);      // version needed
      PutLE(out, 0x0800, 2);  // the name is UTF-8
      PutLE(out, 8, 2);       // deflate
      PutLE(out, time, 2);
      PutLE(out, date, 2);
      PutLE(out, crc, 4);
      PutLE(out, packed, 4);
      PutLE(out, size, 4);
      PutLE(out, name.size(), 2);
      PutLE(out, 0, 2);  // no extra field
    }
  };
  std::vector<Central> entries;
  uint64_t offset = 0;
  bool ok = true;
  for (size_t i = 0; i < files.size() && ok; ++i) {
    std::u16string entryName = i < sendAsNames.size() && !sendAsNames[i].empty() ? sendAsNames[i] : PathFileName(files[i]);
    std::string contents;
    mode_t mode = 0;
    time_t mtime = 0;
    if (!ReadWholeFile(WideToUtf8(files[i]), contents, mode, mtime)) continue;
    std::string packed;
    try {
      packed.resize(contents.size() * 11 / 10 + 12);
    } catch (const std::bad_alloc&) {
      continue;
    }
    const int64_t n = DeflateBuffer(contents.data(), packed.data(), int32_t(contents.size()),
                                    int32_t(std::min<uint64_t>(packed.size(), 0x7FFFFFFF)));
    if (n <= 0) continue;
    Central c;
    c.name = WideToUtf8(entryName);
    c.crc = Crc32Of(contents);
    c.packed = uint64_t(n);
    c.size = contents.size();
    c.offset = offset;
    DosDateTime(mtime, c.time, c.date);
    // DOS attribute bits: archive, and read-only when the owner may not write.
    c.attributes = 0x20 | ((mode & S_IWUSR) ? 0 : 0x01);
    // The archive has no 64-bit extension: it must stay addressable with 32-bit offsets.
    if (offset + 30 + c.name.size() + c.packed > 0xFFFFFFFFu) {
      ok = false;
      break;
    }
    std::string hdr;
    PutLE(hdr, 0x04034B50, 4);
    c.PutCommon(hdr);
    hdr += c.name;
    ok = WriteAllToFd(fd, hdr.data(), hdr.size()) && WriteAllToFd(fd, packed.data(), size_t(n));
    offset += hdr.size() + uint64_t(n);
    entries.push_back(std::move(c));
  }
  if (ok && !entries.empty()) {
    std::string dir;
    for (const Central& c : entries) {
      PutLE(dir, 0x02014B50, 4);
      PutLE(dir, 20, 2);  // made by: MS-DOS attributes, version 2.0
      c.PutCommon(dir);
      PutLE(dir, 0, 2);  // comment length
      PutLE(dir, 0, 2);  // disk number
      PutLE(dir, 0, 2);  // internal attributes
      PutLE(dir, c.attributes, 4);
      PutLE(dir, c.offset, 4);
      dir += c.name;
    }
    std::string end;
    PutLE(end, 0x06054B50, 4);
    PutLE(end, 0, 2);
    PutLE(end, 0, 2);
    PutLE(end, entries.size(), 2);
    PutLE(end, entries.size(), 2);
    PutLE(end, dir.size(), 4);
    PutLE(end, offset, 4);
    PutLE(end, 0, 2);
    ok = entries.size() <= 0xFFFF && offset + dir.size() <= 0xFFFFFFFFu && WriteAllToFd(fd, dir.data(), dir.size()) &&
         WriteAllToFd(fd, end.data(), end.size());
  } else {
    ok = false;
  }
  if (::close(fd) != 0) ok = false;
  if (!ok) ::unlink(archivePath.c_str());
  return ok;
}

}  // namespace qix
