// The quick road for plain JSON (see JsonFastRead.h). Every rule here mirrors what the tokenizer
// does with the same characters; where the two could differ, this reader gives up instead.

#include "lib/json/JsonFastRead.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "lib/json/JsonTokenizer.h"
#include "platform/CodePage.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qmjson {

namespace {

inline bool IsBlank(unsigned c) { return c == 32 || c == 10 || c == 13 || c == 9 || c == 8 || c == 12; }
inline bool IsDigit(unsigned c) { return c >= '0' && c <= '9'; }
inline bool IsAsciiLetter(unsigned c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline int HexValue(unsigned c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  return -1;
}

// The first byte of [p, e) that ends a run of plain string characters: a quote, a backslash, a
// NUL or a byte beyond ASCII (the start of a sequence to decode).
[[gnu::always_inline]] inline const char* PlainRunEnd(const char* p, const char* e) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), zero = _mm_setzero_si128();
  while (e - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                     _mm_cmpeq_epi8(v, zero));
    const int mask = _mm_movemask_epi8(hit) | _mm_movemask_epi8(v);
    if (mask) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  while (p < e) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c == 0 || c >= 0x80) break;
    ++p;
  }
  return p;
}

// The same for UTF-16 units, which are taken as they are whatever their value.
[[gnu::always_inline]] inline const char16_t* PlainRunEnd(const char16_t* p, const char16_t* e) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi16('"'), backslash = _mm_set1_epi16('\\'), zero = _mm_setzero_si128();
  while (e - p >= 8) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi16(v, quote), _mm_cmpeq_epi16(v, backslash)),
                                     _mm_cmpeq_epi16(v, zero));
    const int mask = _mm_movemask_epi8(hit);
    if (mask) return p + __builtin_ctz(static_cast<unsigned>(mask)) / 2;
    p += 8;
  }
#endif
  while (p < e && *p != u'"' && *p != u'\\' && *p != 0) ++p;
  return p;
}

}  // namespace

// The document is built in its own memory (TJsonDocument): values, member arrays, keys, element
// lists and texts cut one after the other, each container holding its members by links (each
// value is made counting the one link its container will hold). A text given up on takes its
// memory with it at once.
template <class Unit>
class TJsonFastReader {
 public:
  TJsonFastReader(const Unit* begin, const Unit* end)
      : b_(begin), p_(begin), e_(end), doc_(detail::TJsonDocument::Make()) {}
  ~TJsonFastReader() {
    if (doc_) detail::TJsonDocument::Discard(doc_);
  }
  TJsonFastReader(const TJsonFastReader&) = delete;
  TJsonFastReader& operator=(const TJsonFastReader&) = delete;

  // The document, or an empty reference where the tokenizer has to read it.
  IJsonObject Document() {
    if (!SkipBlanks()) return {};
    TJsonObject* v = Value(0);
    // After the value the tokenizer still eats blanks and comments; a comment may fail.
    if (!v || !SkipBlanks()) return {};
    detail::TJsonDocument* doc = doc_;
    doc_ = nullptr;
    doc->AddRef();
    return IJsonObject(v, IJsonObject::TAdopt{});
  }

 private:
  using Code = std::make_unsigned_t<Unit>;
  // The tokenizer's deepest level: values below a container on it are refused.
  static constexpr int kDeepest = TJsonTokenizer::kMaxDepth - 1;

  unsigned At(const Unit* q) const { return static_cast<Code>(*q); }
  unsigned Peek() const { return p_ < e_ ? At(p_) : 0u; }

  // Skips blanks; false where a comment starts. Between the tokens of a text without indentation
  // (what the program and its peers mostly send) there is nothing to skip: that case costs a
  // comparison, not a call.
  [[gnu::always_inline]] bool SkipBlanks() {
    if (p_ < e_ && At(p_) > ' ') return *p_ != '/';
    return SkipBlanksFrom();
  }
  [[gnu::noinline]] bool SkipBlanksFrom() {
    while (p_ < e_ && IsBlank(At(p_))) ++p_;
    return p_ == e_ || *p_ != '/';
  }

  // A value of the document; nullptr where the text is given up on.
  TJsonObject* Value(int depth) {
    switch (Peek()) {
      case '{': return Object(depth);
      case '[': return Array(depth);
      case '"': {
        ++p_;
        // Mostly a run of plain characters up to the closing quote: straight into the value.
        const Unit* s = p_;
        const Unit* stop = PlainRunEnd(p_, e_);
        if (stop < e_ && *stop == '"') {
          char16_t* units;
          TJsonObject* v = TJsonObject::NewTextIn(*doc_, static_cast<size_t>(stop - s), units);
          Widen(units, s, stop);
          p_ = stop + 1;
          return v;
        }
        if (!ReadString()) return nullptr;
        char16_t* units;
        TJsonObject* v = TJsonObject::NewTextIn(*doc_, len_, units);
        if (len_) std::memcpy(units, text_.get(), len_ * sizeof(char16_t));
        return v;
      }
      case 't': return Word("true") ? Scalar(stBoolean, 1) : nullptr;
      case 'f': return Word("false") ? Scalar(stBoolean, 0) : nullptr;
      case 'n': return Word("null") ? Scalar(stNull, 0) : nullptr;
      case '-': case '0': case '1': case '2': case '3': case '4':
      case '5': case '6': case '7': case '8': case '9':
        return Number();
      default: return nullptr;
    }
  }

  // A value without payload; `bits` is the integer or currency value, or the boolean.
  TJsonObject* Scalar(TJsonType type, int64_t bits) {
    TJsonObject* v = TJsonObject::NewIn(*doc_, type);
    if (type == stBoolean)
      v->FO.c_boolean = bits != 0;
    else
      v->FO.c_int = bits;
    return v;
  }

  // true, false or null as a whole word: a letter, '.', '_' or anything beyond ASCII after it
  // makes a name of it.
  bool Word(std::string_view w) {
    if (static_cast<size_t>(e_ - p_) < w.size()) return false;
    for (size_t i = 0; i < w.size(); ++i)
      if (At(p_ + i) != static_cast<unsigned char>(w[i])) return false;
    p_ += w.size();
    if (p_ < e_) {
      const unsigned c = At(p_);
      if (c == '.' || c == '_' || IsAsciiLetter(c) || c >= 0x80) return false;
    }
    return true;
  }

  // JsonNameHash of the units [q, e), four units a step: h * 129^4 plus each unit (and the
  // constant) times its power of 129, so that a step waits for one multiplication of the hash
  // instead of four in a row.
  uint32_t NameHash(const Unit* q, const Unit* e) const {
    constexpr uint32_t kAdd = 0x9E370001u;
    constexpr uint32_t k1 = 129u, k2 = k1 * k1, k3 = k2 * k1, k4 = k3 * k1;
    constexpr uint32_t kAdd4 = kAdd * (k3 + k2 + k1 + 1u), kAdd2 = kAdd * (k1 + 1u);
    uint32_t h = 0;
    for (; e - q >= 4; q += 4) h = h * k4 + At(q) * k3 + At(q + 1) * k2 + At(q + 2) * k1 + At(q + 3) + kAdd4;
    if (e - q >= 2) {
      h = h * k2 + At(q) * k1 + At(q + 1) + kAdd2;
      q += 2;
    }
    if (q < e) h = h * k1 + At(q) + kAdd;
    return h;
  }

  // ---- names: the objects of a document mostly repeat a few names ----

  // The key of a plain name (its units as they stand in the text, `hash` their JsonNameHash): one
  // seen before in the document is shared, a new one is cut from the document's memory.
  const TJsonKey* PlainKey(const Unit* name, const Unit* stop, uint32_t hash) {
    const auto n = static_cast<std::size_t>(stop - name);
    if (const TJsonKey* seen = FindName(name, n, hash)) return seen;
    auto* key = static_cast<TJsonKey*>(doc_->Memory().Alloc(TJsonKey::BlockSize(n)));
    key->FHash = hash;
    key->FSize = static_cast<uint32_t>(n);
    Widen(const_cast<char16_t*>(key->Units()), name, stop);
    KeepName(key, name);
    return key;
  }

  // The key of an escaped name, read into text_: a key of its own (such names are rare, and the
  // table of names compares what stands in the text).
  const TJsonKey* EscapedKey() {
    const std::u16string_view name(text_.get(), len_);
    return TJsonKey::Write(doc_->Memory().Alloc(TJsonKey::BlockSize(len_)), name, JsonNameHash(name));
  }

  // A plain name, the place where it stands in the text (which lasts as long as the reading) and
  // its key.
  struct TNameSlot {
    const TJsonKey* key;  // nullptr: free
    const Unit* text;
  };
  static constexpr std::size_t kMaxNameSlots = 4096;  // a document of many names copies the rest

  // Names are mostly short: compared in a load or two of each, without a call.
  static bool SameBytes(const void* a, const void* b, std::size_t n) {
    const auto* x = static_cast<const unsigned char*>(a);
    const auto* y = static_cast<const unsigned char*>(b);
    if (n > 16) return std::memcmp(x, y, n) == 0;
    if (n >= 8) return Load64(x) == Load64(y) && Load64(x + n - 8) == Load64(y + n - 8);
    if (n >= 4) return Load32(x) == Load32(y) && Load32(x + n - 4) == Load32(y + n - 4);
    for (std::size_t i = 0; i < n; ++i)
      if (x[i] != y[i]) return false;
    return true;
  }
  static uint64_t Load64(const unsigned char* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }
  static uint32_t Load32(const unsigned char* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }

  const TJsonKey* FindName(const Unit* name, std::size_t n, uint32_t hash) const {
    if (names_.empty()) return nullptr;
    const std::size_t mask = names_.size() - 1;
    for (std::size_t i = (hash ^ (hash >> 16)) & mask;; i = (i + 1) & mask) {
      const TNameSlot& slot = names_[i];
      if (!slot.key) return nullptr;
      if (slot.key->FHash == hash && slot.key->FSize == n && SameBytes(slot.text, name, n * sizeof(Unit)))
        return slot.key;
    }
  }

  void KeepName(const TJsonKey* key, const Unit* text) {
    if (names_.empty()) names_.resize(64);
    if ((count_ + 1) * 4 > names_.size() * 3) {
      if (names_.size() >= kMaxNameSlots) return;
      std::vector<TNameSlot> old(names_.size() * 2);
      old.swap(names_);
      count_ = 0;
      for (const TNameSlot& slot : old)
        if (slot.key) Insert(slot);
    }
    Insert({key, text});
  }

  void Insert(const TNameSlot& name) {
    const std::size_t mask = names_.size() - 1;
    std::size_t i = (name.key->FHash ^ (name.key->FHash >> 16)) & mask;
    while (names_[i].key) i = (i + 1) & mask;
    names_[i] = name;
    ++count_;
  }

  TJsonObject* Object(int depth) {
    ++p_;
    TJsonObject* obj = TJsonObject::NewIn(*doc_, stObject);
    if (!SkipBlanks()) return nullptr;
    if (Peek() == '}') {
      ++p_;
      return obj;
    }
    if (depth >= kDeepest) return nullptr;
    // The members wait in members_ (above those of the objects around this one) until the object
    // ends; then its array is cut at once, exactly as long.
    const std::size_t first = members_.size();
    for (;;) {
      if (Peek() != '"') return nullptr;
      ++p_;
      // Mostly a name of plain characters: hashed here, its key found or made straight from it.
      const Unit* name = p_;
      const Unit* stop = PlainRunEnd(p_, e_);
      const TJsonKey* key;
      if (stop < e_ && *stop == '"') {
        const uint32_t hash = NameHash(name, stop);
        p_ = stop + 1;
        key = PlainKey(name, stop, hash);
      } else {
        if (!ReadString()) return nullptr;
        key = EscapedKey();
      }
      if (!SkipBlanks() || Peek() != ':') return nullptr;
      ++p_;
      if (!SkipBlanks()) return nullptr;
      TJsonObject* v = Value(depth + 1);
      if (!v) return nullptr;
      members_.push_back({key->FHash, key, v});
      if (!SkipBlanks()) return nullptr;
      const unsigned c = Peek();
      if (c == '}') break;
      if (c != ',') return nullptr;
      ++p_;
      if (!SkipBlanks()) return nullptr;
      if (Peek() == '}') break;  // a comma before the end is allowed
    }
    ++p_;
    Members(obj, first);
    return obj;
  }

  // A member read, until its object ends.
  struct TPending {
    uint32_t hash;
    const TJsonKey* key;
    TJsonObject* value;
  };

  // The table of the object whose members are members_[first, end): sorted into table order, of
  // a repeated name one member with the last value, as putting them one by one leaves it.
  void Members(TJsonObject* obj, std::size_t first) {
    TPending* m = members_.data() + first;
    const int n = static_cast<int>(members_.size() - first);
    // The hash decides almost always; the names only when the hashes are equal.
    auto before = [](const TPending& a, const TPending& b) {
      return a.hash != b.hash ? a.hash > b.hash : SameHashBefore(a, b);
    };
    // Stable, so that of members with the same name the last one given stays the last of its run.
    // An object has mostly a few members: insertion sorts them without taking memory.
    constexpr int kInsertionSort = 24;
    bool sameHash = false;  // only members of equal hashes can have the same name
    if (n <= kInsertionSort) {
      for (int i = 1; i < n; ++i) {
        const TPending e = m[i];
        int j = i;
        for (; j > 0 && before(e, m[j - 1]); --j) m[j] = m[j - 1];
        m[j] = e;
        if (j > 0 && m[j - 1].hash == e.hash) sameHash = true;
      }
    } else {
      std::stable_sort(m, m + n, before);
      for (int i = 1; i < n && !sameHash; ++i) sameHash = m[i - 1].hash == m[i].hash;
    }
    int kept = n;
    if (sameHash) {
      // A run of the same name keeps its first key with the last value; the values before it stay
      // unlinked in the memory, reached by nothing.
      kept = 0;
      for (int i = 0; i < n;) {
        int j = i + 1;
        while (j < n && m[j].hash == m[i].hash && SameName(m[i], m[j])) ++j;
        m[kept] = m[i];
        m[kept].value = m[j - 1].value;
        ++kept;
        i = j;
      }
    }
    auto* flat = static_cast<TJsonMember*>(doc_->Memory().Alloc(static_cast<std::size_t>(kept) * sizeof(TJsonMember)));
    for (int i = 0; i < kept; ++i) ::new (&flat[i]) TJsonMember{m[i].key, IJsonObject::Link(m[i].value)};
    members_.resize(first);
    TJsonTableString* t = obj->FO.c_object;
    t->FFlat = flat;
    t->FCount = kept;
    t->FIsFlat = true;
  }
  // Table order of two members whose hashes are equal (rare): by name.
  [[gnu::noinline]] static bool SameHashBefore(const TPending& a, const TPending& b) {
    return detail::CompareMemberNames(a.key->View(), b.key->View()) < 0;
  }
  [[gnu::noinline]] static bool SameName(const TPending& a, const TPending& b) {
    return detail::CompareMemberNames(a.key->View(), b.key->View()) == 0;
  }

  TJsonObject* Array(int depth) {
    ++p_;
    TJsonObject* arr = TJsonObject::NewIn(*doc_, stArray);
    if (!SkipBlanks()) return nullptr;
    if (Peek() == ']') {
      ++p_;
      return arr;
    }
    if (depth >= kDeepest) return nullptr;
    // The elements wait in items_ (above those of the arrays around this one) until the array
    // ends; then its slots are cut at once, exactly as many.
    const std::size_t first = items_.size();
    for (;;) {
      TJsonObject* v = Value(depth + 1);
      if (!v) return nullptr;
      items_.push_back(v);
      if (!SkipBlanks()) return nullptr;
      const unsigned c = Peek();
      if (c == ']') break;
      if (c != ',') return nullptr;
      ++p_;
      if (!SkipBlanks()) return nullptr;
      if (Peek() == ']') break;
    }
    ++p_;
    const std::size_t n = items_.size() - first;
    if (n > static_cast<std::size_t>(INT32_MAX / 2)) throw std::length_error("JSON array too long");
    auto* slots = static_cast<IJsonObject*>(doc_->Memory().Alloc(n * sizeof(IJsonObject)));
    for (std::size_t i = 0; i < n; ++i) new (&slots[i]) IJsonObject(IJsonObject::Link(items_[first + i]));
    items_.resize(first);
    TJsonArray* a = arr->FO.c_array;
    a->FArray = slots;
    a->FLength = a->FRoom = static_cast<int>(n);
    // The capacity that adding the elements one by one reaches.
    while (a->FSize < a->FLength) a->FSize *= 2;
    a->FSlotsInDocument = true;
    return arr;
  }

  // ---- strings: the units go to text_ ----

  void Reserve(size_t more) {
    if (len_ + more <= cap_) return;
    size_t cap = cap_ * 2 > len_ + more ? cap_ * 2 : len_ + more;
    auto grown = std::make_unique_for_overwrite<char16_t[]>(cap);
    if (len_) std::memcpy(grown.get(), text_.get(), len_ * sizeof(char16_t));
    text_ = std::move(grown);
    cap_ = cap;
  }
  void Push(unsigned u) {
    Reserve(1);
    text_[len_++] = static_cast<char16_t>(u);
  }
  void Append(const Unit* s, const Unit* e) {
    const auto n = static_cast<size_t>(e - s);
    Reserve(n);
    Widen(text_.get() + len_, s, e);
    len_ += n;
  }

  // Units of [s, e) to o, which has room for exactly e - s.
  void Widen(char16_t* o, const Unit* s, const Unit* e) const {
    auto n = static_cast<size_t>(e - s);
    if constexpr (std::is_same_v<Unit, char>) {
#if defined(__SSE2__)
      const __m128i zero = _mm_setzero_si128();
      while (n >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_unpacklo_epi8(v, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 8), _mm_unpackhi_epi8(v, zero));
        s += 16;
        o += 16;
        n -= 16;
      }
      if (n >= 8) {
        const __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(s));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_unpacklo_epi8(v, zero));
        s += 8;
        o += 8;
        n -= 8;
      }
#endif
      for (size_t i = 0; i < n; ++i) o[i] = static_cast<unsigned char>(s[i]);
    } else {
      if (n) std::memcpy(o, s, n * sizeof(char16_t));
    }
  }

  // After the opening quote, up to and past the closing one.
  bool ReadString() {
    len_ = 0;
    for (;;) {
      const Unit* s = p_;
      p_ = PlainRunEnd(p_, e_);
      Append(s, p_);
      if (p_ == e_) return false;
      const unsigned c = At(p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c == '\\') {
        ++p_;
        if (!Escape()) return false;
        continue;
      }
      if (c == 0) return false;
      DecodeSequence();
    }
  }

  // A sequence beyond ASCII, decoded as ParseJson decodes UTF-8.
  void DecodeSequence() {
    if constexpr (std::is_same_v<Unit, char>) {
      const std::string_view whole(b_, static_cast<size_t>(e_ - b_));
      size_t i = static_cast<size_t>(p_ - b_);
      const int32_t cp = plat::NextUtf8(whole, i);
      p_ = b_ + i;
      if (cp < 0) {
        Push(0xFFFD);
      } else if (cp >= 0x10000) {
        const uint32_t v = static_cast<uint32_t>(cp) - 0x10000;
        Push(0xD800 + (v >> 10));
        Push(0xDC00 + (v & 0x3FF));
      } else {
        Push(static_cast<unsigned>(cp));
      }
    } else {
      Push(At(p_++));  // not reached: UTF-16 runs stop only at '"', '\\' and NUL
    }
  }

  bool Escape() {
    if (p_ == e_) return false;
    const unsigned c = At(p_++);
    switch (c) {
      case 'b': Push(8); return true;
      case 't': Push(9); return true;
      case 'n': Push(10); return true;
      case 'f': Push(12); return true;
      case 'r': Push(13); return true;
      case 'u': return HexUnit(4);
      case 'x': return HexUnit(2);
      default:
        if (c == 0 || c >= 0x80) return false;
        Push(c);
        return true;
    }
  }

  bool HexUnit(int digits) {
    if (e_ - p_ < digits) return false;
    unsigned v = 0;
    for (int i = 0; i < digits; ++i) {
      const int h = HexValue(At(p_ + i));
      if (h < 0) return false;
      v = v * 16 + static_cast<unsigned>(h);
    }
    p_ += digits;
    Push(v);
    return true;
  }

  // ---- numbers ----

  // The powers of ten that a double holds exactly, and the integer up to which every integer is
  // one.
  static constexpr double kPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                            1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                            1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  static constexpr uint64_t kExactInDouble = uint64_t{1} << 53;

  // A number token: [-+0-9.eE]*, the rest of it read by NumberTokenValue as the tokenizer does.
  static bool IsNumberChar(unsigned c) {
    return IsDigit(c) || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
  }

  TJsonObject* Number() {
    // The common forms directly: an integer of up to 18 digits, and a decimal of up to 14 digits
    // with at most four after the point (a currency value).
    const Unit* s = p_;
    const bool negative = At(p_) == '-';
    if (negative) ++p_;
    const Unit* digits = p_;
    uint64_t v = 0;  // wraps harmlessly past 18 digits, where it is not used
    while (p_ < e_ && IsDigit(At(p_))) v = v * 10 + (At(p_++) - '0');
    const auto wholeDigits = p_ - digits;
    if (p_ == e_ || !IsNumberChar(At(p_))) {
      if (wholeDigits >= 1 && wholeDigits <= 18) {
        const auto i = static_cast<int64_t>(v);
        return Scalar(stInt, negative ? -i : i);
      }
    } else if (At(p_) == '.' && wholeDigits >= 1 && wholeDigits <= 14) {
      const Unit* f = p_ + 1;
      int decimals = 0;
      while (f < e_ && IsDigit(At(f)) && decimals < 5) {
        v = v * 10 + (At(f++) - '0');
        ++decimals;
      }
      if (decimals <= 4 && wholeDigits + decimals <= 14 && (f == e_ || !IsNumberChar(At(f)))) {
        for (int i = decimals; i < 4; ++i) v *= 10;
        p_ = f;
        const auto c = static_cast<int64_t>(v);
        return Scalar(stCurrency, negative ? -c : c);
      }
      if constexpr (std::is_same_v<Unit, char>) {
        // More decimals and nothing else: a double. The digits go on into v while it holds them.
        bool exact = true;
        for (; f < e_ && IsDigit(At(f)); ++f) {
          if (wholeDigits + decimals < 19) {
            v = v * 10 + (At(f) - '0');
            ++decimals;
          } else {
            exact = false;
          }
        }
        if (decimals > 4 && (f == e_ || !IsNumberChar(At(f)))) {
          double d = 0;
          if (exact && v <= kExactInDouble && decimals < static_cast<int>(std::size(kPowersOfTen))) {
            // Both the digits and the power of ten are exact doubles, so the one rounding of the
            // division gives the double nearest to the text, as the full conversion does, at a
            // tenth of its cost.
            d = static_cast<double>(v) / kPowersOfTen[decimals];
            if (negative) d = -d;
          } else {
            const auto r = std::from_chars(s, f, d);
            if (r.ec != std::errc() || r.ptr != f) {
              p_ = s;
              return General();
            }
          }
          p_ = f;
          TJsonObject* value = TJsonObject::NewIn(*doc_, stDouble);
          value->FO.c_double = d;
          return value;
        }
      }
    }
    p_ = s;
    return General();
  }

  // Every other number, with the tokenizer's account of the token.
  TJsonObject* General() {
    const Unit* s = p_;
    int isDouble = 0, floatCount = -1;
    for (; p_ < e_; ++p_) {
      const unsigned d = At(p_);
      if (IsDigit(d)) {
        if (floatCount >= 0 && ++floatCount > 4) floatCount = -1;
      } else if (d == '.') {
        isDouble = 1;
        floatCount = 0;
      } else if (d == 'e' || d == 'E') {
        isDouble = 1;
        floatCount = -1;
      } else if (d != '+' && d != '-') {
        break;
      }
    }
    const auto n = static_cast<size_t>(p_ - s);
    char local[64];
    std::string heap;
    char* narrow = local;
    if (n > sizeof local) {
      heap.resize(n);
      narrow = heap.data();
    }
    for (size_t i = 0; i < n; ++i) narrow[i] = static_cast<char>(At(s + i));
    bool isInt = false;
    int64_t intValue = 0;
    const IJsonObject read = detail::NumberTokenValue(narrow, narrow + n, isDouble, floatCount, isInt, intValue);
    // The tokenizer's value, as a value of the document.
    TJsonObject* v = TJsonObject::NewIn(*doc_, read->FDataType);
    v->FO = read->FO;
    v->FFlags |= read->FFlags & TJsonObject::kOutOfRange;
    return v;
  }

  const Unit* b_;
  const Unit* p_;
  const Unit* e_;
  detail::TJsonDocument* doc_;  // until the document is handed out
  std::unique_ptr<char16_t[]> text_;
  std::vector<TPending> members_;        // of the objects being read, innermost last
  std::vector<TJsonObject*> items_;      // of the arrays being read, innermost last
  std::vector<TNameSlot> names_;         // the document's names so far (open addressing)
  std::size_t count_ = 0;                // of names_
  size_t len_ = 0, cap_ = 0;
};

namespace detail {

IJsonObject ReadPlainJson(std::string_view utf8) {
  return TJsonFastReader<char>(utf8.data(), utf8.data() + utf8.size()).Document();
}

IJsonObject ReadPlainJson(std::u16string_view text) {
  return TJsonFastReader<char16_t>(text.data(), text.data() + text.size()).Document();
}

}  // namespace detail

}  // namespace qmjson
