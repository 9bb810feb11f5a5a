// Random mutations of valid images, buffer-writer output and JSON texts fed to every loader. Each
// input sits in a heap block of exactly its size, so the address sanitizer reports any read beyond
// it; a loader may refuse the input (null, -1, false or EKorException) but must do nothing else.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "lib/orm/KorBase64.h"
#include "lib/orm/KorBuffers.h"
#include "lib/orm/KorDynArray.h"
#include "lib/orm/KorDynArrayHashed.h"
#include "lib/orm/KorJSONParse.h"
#include "lib/orm/KorNameValue.h"
#include "lib/orm/KorRuntime.h"
#include "lib/orm/tests/KorTestRecords.h"

using namespace kor;
using kortest::TRecIntText;
using kortest::TRecMixed;

namespace {

// A fixed seed by default; KOR_FUZZ_SEED runs another sequence (for longer runs by hand).
uint32_t Seed(uint32_t base) {
  // The variable is XORed with the test's base rather than replacing it, so the tests still run
  // different sequences under one setting. Text that is not a number parses as 0 and leaves the
  // base unchanged.
  const char* s = std::getenv("KOR_FUZZ_SEED");
  return s ? base ^ static_cast<uint32_t>(std::strtoul(s, nullptr, 10)) : base;
}

// Applies one to four random edits, each to the result of the one before. The input may therefore
// shrink to nothing on the way; after that only the insertion of a random byte (case 3) has an
// effect, as the other cases leave an empty string alone.
std::string Mutate(const std::string& in, std::mt19937& rng) {
  std::string s = in;
  int edits = 1 + int(rng() % 4);
  for (int e = 0; e < edits; ++e) {
    // An empty string has no valid index, and the modulo would divide by zero, so the position
    // falls back to 0, where insert and resize are still allowed.
    size_t at = s.empty() ? 0 : rng() % s.size();
    switch (rng() % 7) {
      case 0:
        if (!s.empty()) s[at] = char(s[at] ^ (1 << (rng() % 8)));
        break;
      case 1:
        if (!s.empty()) s[at] = char(rng());
        break;
      // The position is below the size, so cutting there drops at least the last byte; position 0
      // gives the empty input.
      case 2: s.resize(at); break;
      case 3: s.insert(at, 1, char(rng())); break;
      case 4:
        if (!s.empty()) s.erase(at, 1 + rng() % 4);
        // Up to four bytes go; erase stops at the end of the string when fewer are left.
        break;
      case 5:
        if (!s.empty()) s[at] = char(0xFF);
        break;
      default:
        // Repeats one to eight bytes in place. substr makes a separate copy first, so inserting
        // into the same string is sound.
        if (!s.empty()) s.insert(at, s.substr(at, 1 + rng() % 8));
        break;
    }
  }
  return s;
}

// Runs Load over an exact-size copy of the data.
void WithExactCopy(const std::string& data, const std::function<void(const uint8_t*, const uint8_t*)>& load) {
  // Empty data still gets a block of one byte, but the end pointer is computed from the real size.
  // The loader then sees begin equal to end and must not read even that byte.
  std::unique_ptr<uint8_t[]> block(new uint8_t[data.size() ? data.size() : 1]);
  std::memcpy(block.get(), data.data(), data.size());
  load(block.get(), block.get() + data.size());
}

// The three records fill different fields and leave the rest at their defaults, so one image holds
// both filled and empty text, arrays and nested records.
std::vector<TRecMixed> SampleRecords() {
  std::vector<TRecMixed> recs(3);
  recs[0].Title = "zero";
  recs[0].Children = {{1, "c"}, {2, "dd"}};
  recs[1].Values = {4, 5, 6000000};
  recs[1].Wide = u"\u20acx";
  recs[2].Inner = {3, "three"};
  recs[2].Ratio = 2.5;
  return recs;
}

}  // namespace

TEST(KorLoaderFuzz, BinaryImages) {
  std::mt19937 rng(Seed(23));
  std::vector<int32_t> ints{1, -2, 300000, 4};
  std::vector<std::string> texts{"ab", "", "Caf\xC3\xA9", std::string(200, 'x')};
  std::vector<std::u16string> wide{u"a", u"", u"\u00e9\u00e9"};
  std::vector<TRecMixed> recs = SampleRecords();
  TKorNameValue nv;
  nv.Init(false);
  for (int i = 0; i < 20; ++i) nv.Add("n" + std::to_string(i), std::string(size_t(i), 'v'), i);
  TRecMixed one = recs[0];
  // RecordSaveBinary receives no end pointer, so the buffer must already have the length computed
  // for the same record and type.
  std::string recImage(RecordSaveBinaryLength(&one, plat::TypeInfoOf<TRecMixed>()), '\0');
  RecordSaveBinary(&one, reinterpret_cast<uint8_t*>(recImage.data()), plat::TypeInfoOf<TRecMixed>());
  // Seven valid starting points. The last one needs its explicit length of 9: built from the bare
  // literal, the string would end at the first zero byte.
  std::vector<std::string> seeds{TDynArray(ints).SaveTo(), TDynArray(texts).SaveTo(), TDynArray(wide).SaveTo(),
                                 TDynArray(recs).SaveTo(), nv.GetBlobData(), recImage,
                                 std::string("\x05\0\0\0hello", 9)};

  for (int iteration = 0; iteration < 6000; ++iteration) {
    // The seeds take turns, about 857 mutations each. An image goes to the loaders of the other
    // types as well, so a type mismatch is tested along with the damage.
    std::string data = Mutate(seeds[size_t(iteration) % seeds.size()], rng);
    WithExactCopy(data, [&](const uint8_t* p, const uint8_t* end) {
      std::vector<int32_t> i2;
      std::vector<std::string> t2;
      std::vector<std::u16string> w2;
      std::vector<TRecMixed> r2;
      int32_t count = 0;
      std::vector<TRecIntText> ri;
      const uint8_t* results[] = {TDynArray(i2).LoadFrom(p, end), TDynArray(t2).LoadFrom(p, end),
                                  TDynArray(w2).LoadFrom(p, end), TDynArray(r2, &count).LoadFrom(p, end),
                                  TDynArray(ri).LoadFrom(p, end)};
      // A loader that accepts the input must have consumed at least one byte and stopped no later
      // than the end. For empty input null is therefore the one possible answer. The record loader
      // below is held to the upper bound alone.
      for (const uint8_t* r : results) EXPECT_TRUE(r == nullptr || (r > p && r <= end));
      TRecMixed rec;
      const uint8_t* r = RecordLoadBinary(&rec, p, end, plat::TypeInfoOf<TRecMixed>());
      EXPECT_TRUE(r == nullptr || r <= end);
      int32_t n, size;
      // From here on the results are ignored: what counts is that the calls stay inside the block,
      // whatever they answer.
      DynArrayBlobItems(p, end, plat::TypeInfoOf<std::vector<int32_t>>(), n, size);
      IntegerDynArrayBlobItems(p, end, n);
      RawUTF8DynArrayBlobFind(p, end, "Caf\xC3\xA9", 5, false);
      RawUTF8DynArrayBlobFind(p, end, "zz", 2, true);
      TDynArray(t2).ElemLoadFind(p, end);
      TDynArray(w2).ElemLoadFind(p, end);
      TDynArray(ri).ElemLoadFind(p, end);
      RawUTF8 s;
      // The readers work on a copy of the pointer, which is set back to the start before the
      // second one, so both decode from the first byte.
      const uint8_t* q = p;
      FromVarString(q, end, s);
      uint64_t u;
      q = p;
      ReadVarUInt64(q, end, u);
    });
    // The blob is passed as a string here, not as a pointer pair. Find runs whether or not the
    // blob was accepted, so a refused one must leave a list that can still be searched; "n3" is
    // among the names of the undamaged blob.
    TKorNameValue back;
    back.Init(false);
    back.SetBlobData(RawByteString(data));
    back.Find("n3");
  }
}

TEST(KorLoaderFuzz, BufferReader) {
  std::mt19937 rng(Seed(29));
  TIntegerDynArray values{10, 11, 12, 13, 20, 300, 70000, 70001, 5, 5};
  TIntegerDynArray sorted(values);
  // The array written as wkSorted needs ascending values; the unsorted original, with its jumps
  // and the repeated 5, goes through the other kinds.
  std::sort(sorted.begin(), sorted.end());
  TRawUTF8DynArray texts{"ab", "cd", "", "longer text"};
  TInt64DynArray longs{1, 0x100000000ll, 7, -5};
  std::vector<std::string> seeds;
  // One seed for each of the five kinds, so each kind gets 1200 of the 6000 mutations.
  for (auto k : {wkUInt32, wkVarUInt32, wkVarInt32, wkOffsetU, wkOffsetI}) {
    TRawByteStringStream out;
    TFileBufferWriter w(&out, 64);
    w.WriteVarUInt32Array(values, k);
    w.WriteVarUInt32Array(sorted, wkSorted);
    w.WriteRawUTF8DynArray(texts);
    w.WriteVarUInt64DynArray(longs, k == wkOffsetU);
    w.Write(RawUTF8("tail"));
    // Flush has to come before DataString, so that bytes still held in the writer's 64-byte buffer
    // are part of the seed.
    w.Flush();
    seeds.push_back(out.DataString());
  }
  int refused = 0;
  for (int iteration = 0; iteration < 6000; ++iteration) {
    std::string data = Mutate(seeds[size_t(iteration) % seeds.size()], rng);
    WithExactCopy(data, [&](const uint8_t* p, const uint8_t* end) {
      TFileBufferReader r;
      r.OpenFrom(p, uint32_t(end - p));
      try {
        TIntegerDynArray a, b;
        TRawUTF8DynArray t;
        TInt64DynArray l;
        RawUTF8 s;
        // The reads follow the order of the writes above. The first refusal throws and skips the
        // rest, so one input adds at most 1 to the count.
        r.ReadVarUInt32Array(a);
        r.ReadVarUInt32Array(b);
        r.ReadRawUTF8DynArray(t);
        r.ReadVarUInt64DynArray(l);
        r.ReadRawUTF8(s);
        const uint8_t *cs, *ce;
        r.ReadChunk(cs, ce);
      } catch (const EKorException&) {
        ++refused;
      }
    });
  }
  // A reader that accepted whatever it was given would pass the loop unnoticed; this floor, a
  // sixth of the 6000 inputs, would catch it.
  EXPECT_GT(refused, 1000) << "most mutations are noticed";
}

TEST(KorLoaderFuzz, JSONTexts) {
  std::mt19937 rng(Seed(31));
  std::vector<TRecIntText> recs{{1, "x"}, {2, "y"}};
  // The fourth seed carries a binary image as Base64 text inside the JSON, so mutations can also
  // reach the binary loader by way of the text.
  std::vector<std::string> seeds{
      "[1,2,3,-4]", "[\"a\\\"b\",\"\\u00e9\",\"\"]", "[true,false,null]",
      "[\"" + std::string(BinToBase64WithMagic(TDynArray(recs).SaveTo())) + "\"]",
      "{\"a\":[1,{\"b\":\"c\\\\\"}],\"d\":null}", "[1.5e3,\"2024-02-29T12:30:00\"]"};
  for (int iteration = 0; iteration < 6000; ++iteration) {
    std::string text = Mutate(seeds[size_t(iteration) % seeds.size()], rng);
    // Zero-terminated copies of exactly the text's size.
    auto run = [&](const std::function<void(char*)>& fn) {
      // Each loader gets a fresh copy because it takes a writable pointer and may change the text
      // while parsing. Copying size plus one takes the terminator along, even when a mutation has
      // put a zero byte in the middle.
      std::unique_ptr<char[]> block(new char[text.size() + 1]);
      std::memcpy(block.get(), text.c_str(), text.size() + 1);
      fn(block.get());
    };
    run([](char* p) {
      std::vector<int32_t> v;
      TDynArray(v).LoadFromJSON(p);
    });
    run([](char* p) {
      std::vector<std::string> v;
      TDynArray(v).LoadFromJSON(p);
    });
    run([](char* p) {
      std::vector<TRecIntText> v;
      TDynArray(v).LoadFromJSON(p);
    });
    run([](char* p) {
      std::vector<TDateTime> v;
      TDynArray(v).LoadFromJSON(p);
    });
    run([](char* p) {
      JSONSkipObjectOrArray(p);
      // Steps over the first character, normally the opening bracket, but stays put on empty text,
      // where one step would pass the terminator.
      CountJSONArrayItems(p + (*p ? 1 : 0));
      char* next = p;
      // Stops when no next field is reported; the limit of 8 ends the loop even if the position no
      // longer advances.
      for (int i = 0; i < 8 && next; ++i) GetJSONField(next, &next);
    });
    run([](char* p) {
      TRecIntText r;
      RecordLoadJSON(&r, p, plat::TypeInfoOf<TRecIntText>());
    });
  }
}
