#pragma once
// The bases of per-field filters and validators, the bounded cache of text values keyed by text,
// and the texts of elapsed times.

#include <cstdint>
#include <memory>
#include <string>

#include "lib/orm/KorNameValue.h"
#include "lib/orm/KorTypes.h"

namespace kor {

// A rule with a parameter text. Rules are made through Create, which hands the text to the virtual
// AssignParameters once the object is complete (descendants parse it there).
class TKorFilterOrValidate : public plat::TObject {
 public:
  template <class T>
  static std::unique_ptr<T> Create(const RawUTF8& aParameters = RawUTF8()) {
    auto rule = std::make_unique<T>();
    rule->AssignParameters(aParameters);
    return rule;
  }
  // Stores the text unchanged.
  virtual void AssignParameters(const RawUTF8& Value) { fParameters = Value; }
  const RawUTF8& Parameters() const { return fParameters; }

 protected:
  RawUTF8 fParameters;
};

class TKorValidate : public TKorFilterOrValidate {
 public:
  // True when the value of field FieldIndex is valid; else False with a message.
  virtual bool Process(int32_t FieldIndex, const RawUTF8& Value, std::u16string& ErrorMsg) = 0;
};

class TKorFilter : public TKorFilterOrValidate {
 public:
  // Rewrites the value in place.
  virtual void Process(int32_t aFieldIndex, RawUTF8& Value) = 0;
};

// Drops leading and trailing bytes up to space.
class TKorFilterTrim : public TKorFilter {
 public:
  void Process(int32_t aFieldIndex, RawUTF8& Value) override;
};

// A bounded cache of values keyed by text without regard to ASCII letter case. A computation
// caches its value by Find (a miss reserves the entry) followed by Add before any other Find. When
// the values added exceed the memory limit the whole cache is emptied. No lock: the owner calls it
// under its own.
class TKorCache : public plat::TObject {
 public:
  explicit TKorCache(uint32_t aMaxCacheRamUsed);
  // Found: the value (and its tag through aResultTag). Not found: empty, and an entry with that name
  // and an empty value is reserved for the next Add. Empty for an empty key.
  RawUTF8 Find(const RawUTF8& aKey, int64_t* aResultTag = nullptr);
  // Fills the entry reserved by the last missing Find; nothing without one.
  void Add(const RawUTF8& aValue, int64_t aTag = 0);
  // Empties the cache; false when it held nothing.
  bool Reset();
  int32_t Count() const { return fNameValue.Count; }
  uint32_t ValueSize() const { return fValueSize; }

 private:
  int32_t fFindLastAddedIndex = -1;
  TKorNameValue fNameValue;
  uint32_t fValueSize = 0;
  uint32_t fMaxCacheRamUsed;
};

// 0 or less: "0us"; below 1000 "<n>us"; below 1000000 the hundredths of milliseconds "<x.yy>ms";
// else "<x.yy>s".
RawUTF8 MicroSecToText(int64_t MicroSeconds);
// A count of hundredths with two decimals: 5 gives "0.05", 42 "0.42", 123 "1.23".
void HundredthsToText(int64_t Value, RawUTF8& Text);

}  // namespace kor
