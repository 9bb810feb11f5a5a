/*
 * Checks the buffered binary writer, its reader and the memory-mapped streams. Written runs a
 * lambda over a writer on a memory stream and returns the bytes, which are then compared as hex
 * through WrittenHex or read back through ReaderOf. The golden tests pin the stored format byte by
 * byte, the refusal tests feed damaged data, and the random test covers combinations of array
 * shape and buffer size. Since the format is pinned, a change to an expected hex string means that
 * data written earlier may no longer be readable.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "lib/orm/KorBase64.h"
#include "lib/orm/KorBuffers.h"
#include "lib/orm/KorNameValue.h"
#include "lib/orm/KorRawUTF8List.h"
#include "testsupport/TestSupport.h"

using namespace kor;

namespace {
// Two digits per byte, with the result sized beforehand because BinToHex fills a buffer that the
// caller supplies.
std::string WrittenHex(const std::string& s) {
  std::string h(s.size() * 2, '\0');
  BinToHex(s.data(), h.data(), s.size());
  return h;
}

// What a writer over a memory stream produced, with its buffer size.
template <class Fn>
std::string Written(Fn&& fn, int32_t bufLen = 4096) {
  // The stream is declared before the writer so that it outlives it. Without the Flush the result
  // would lack whatever still sits in the buffer.
  TRawByteStringStream out;
  TFileBufferWriter w(&out, bufLen);
  fn(w);
  w.Flush();
  return out.DataString();
}

// The reader is handed only an address and a size, so callers keep the string in a variable that
// lives as long as the reader.
TFileBufferReader ReaderOf(const std::string& data) {
  TFileBufferReader r;
  r.OpenFrom(data.data(), static_cast<uint32_t>(data.size()));
  return r;
}

// A destination that fails every write.
class TFailingStream : public TStream {
 public:
  int64_t Read(void*, int64_t) override { return 0; }
  // Reports failure by a count of 0 and raises nothing itself; the EStreamError expected later has
  // to come from the writer's side.
  int64_t Write(const void*, int64_t) override { return 0; }
  int64_t Seek(int64_t, TSeekOrigin) override { return 0; }
};
}  // namespace

// Arrays start with a variable-length count and a layout byte; chunks then carry a 4-byte
// little-endian length. In the sorted layout a chunk opens with a full 4-byte value followed by
// steps: 5, 7, 300 gives 05000000, then 02, then 00 2501, where 00 announces a 16-bit step (293 =
// 0x0125). FF and a count stand for a run of +1 steps, so 10 to 13 ends in FF03, while two such
// steps stay 0101.
TEST(KorBufferWriter, GoldenLayouts) {
  // The offset layouts store the first value and then a common step, so 10, 11, 12, 13 needs just
  // 0A 01 and no chunk. A step byte of 00 says that the differences follow one by one: 10, 12, 13
  // gives 0A 00 and a chunk with 02 01. Signed numbers map 0, 1, -1, 2 to 0, 1, 2, 3, so the
  // difference -2 in {3, 1} is stored as 04.
  auto ints = [](std::vector<int32_t> v, TFileBufferWriterKind k) {
    return WrittenHex(Written([&](TFileBufferWriter& w) { w.WriteVarUInt32Array(v, k); }));
  };
  struct {
    std::string got, expect;
  } cases[] = {
      {ints({10, 11, 12, 13}, wkSorted), "0403" "06000000" "0A000000" "FF03"},
      {ints({10, 11, 12, 13}, wkOffsetU), "04040A01"},
      {ints({10, 12, 13}, wkOffsetU), "03040A00" "02000000" "0201"},
      {ints({7, 7}, wkSorted), "0203" "07000000" "07000000" "000000"},
      {ints({5, 7, 300, 301, 302, 600}, wkSorted), "0603" "0D000000" "05000000" "02" "002501" "0101" "002A01"},
      {ints({1, -1, 0, 2}, wkVarInt32), "0402" "04000000" "01020003"},
      {ints({1, 300}, wkVarUInt32), "0201" "03000000" "01AC02"},
      {ints({3, 1}, wkOffsetI), "02050300" "01000000" "04"},
      {ints({1, 2}, wkUInt32), "0200" "0100000002000000"},
      {ints({42}, wkOffsetU), "01042A"},
      {ints({}, wkSorted), "00"},
      {WrittenHex(Written([](TFileBufferWriter& w) { w.WriteRawUTF8DynArray(TRawUTF8DynArray{"ab", "cd"}); })),
       "0202" "04000000" "61626364"},
      {WrittenHex(Written([](TFileBufferWriter& w) { w.WriteRawUTF8DynArray(TRawUTF8DynArray{"a", "bc"}); })),
       "0200" "05000000" "0161026263"},
      {WrittenHex(Written([](TFileBufferWriter& w) { w.WriteRawUTF8DynArray(TRawUTF8DynArray{"", "x"}); })),
       "0200" "03000000" "000178"},
      {WrittenHex(Written([](TFileBufferWriter& w) {
         w.WriteVarInt32(1);
         w.WriteVarInt32(-1);
         w.WriteVarInt32(0);
         w.WriteVarInt32(2);
         w.Write(RawUTF8("hi"));
       })),
       "010200030268 69"},
      {WrittenHex(Written([](TFileBufferWriter& w) { w.WriteVarUInt64DynArray(TInt64DynArray{5, 10, 15}, true); })),
       "030105" "05"},
      {WrittenHex(Written([](TFileBufferWriter& w) { w.WriteVarUInt64DynArray(TInt64DynArray{1, 0x100000000ll}, false); })),
       "0200" "06000000" "01" "8080808010"},
  };
  for (auto& c : cases) {
    std::string expect = c.expect;
    // Blanks in the expected strings are only for legibility.
    expect.erase(std::remove(expect.begin(), expect.end(), ' '), expect.end());
    EXPECT_EQ(c.got, expect);
  }
  // The sorted layout has no way to store a step down, so the writer refuses the array.
  EXPECT_THROW(Written([](TFileBufferWriter& w) { w.WriteVarUInt32Array(TIntegerDynArray{5, 4}, wkSorted); }),
               EKorException);

  TRawUTF8List list;
  list.Add("a");
  // A number cast to a pointer, with no object behind it. It must only be stored and written out
  // as the number 07, never followed or freed.
  plat::TObject* seven = reinterpret_cast<plat::TObject*>(uintptr_t(7));
  list.AddObject("b", seven);
  EXPECT_EQ(WrittenHex(Written([&](TFileBufferWriter& w) { w.WriteRawUTF8List(&list, true); })),
            "0201" "02000000" "6162" "01" "0007");
  // Without objects the flag after the texts is 00 and nothing follows it; a null list is written
  // as a count of 0.
  EXPECT_EQ(WrittenHex(Written([&](TFileBufferWriter& w) { w.WriteRawUTF8List(&list, false); })), "020102000000616200");
  EXPECT_EQ(WrittenHex(Written([&](TFileBufferWriter& w) { w.WriteRawUTF8List(nullptr); })), "00");
}

TEST(KorBufferWriter, BufferingAndStreams) {
  TRawByteStringStream out;
  TFileBufferWriter w(&out, 64);
  w.Write("0123456789", 10);
  EXPECT_EQ(out.Size(), 0) << "still buffered";
  EXPECT_EQ(w.Flush(), 10);
  EXPECT_EQ(w.Flush(), 0);
  EXPECT_EQ(out.DataString(), "0123456789");
  std::string big(1000, 'z');
  w.Write(big.data(), 1000);  // larger than the buffer: straight through
  EXPECT_EQ(out.Size(), 1010);
  // Flush returns the bytes written since the previous Flush, including those that went past the
  // buffer straight to the stream.
  EXPECT_EQ(w.Flush(), 1000);
  std::string streamData = "stream";
  TKorMemoryStream view(streamData);
  w.WriteStream(&view);
  // Writes "str" although the call before has already read the view to its end, so the copy starts
  // at the beginning and not at the current position. A null stream is written as length 0.
  w.WriteStream(&view, 3);
  w.WriteStream(nullptr);
  w.Flush();
  EXPECT_EQ(out.DataString().substr(1010), "\x06stream\x03str" + std::string(1, '\0'));

  auto owned = TFileBufferWriter::CreateInMemoryStream();
  owned->Write(RawUTF8("abc"));
  // One length byte plus three characters.
  EXPECT_EQ(owned->Flush(), 4);
  // An unchecked cast, valid only because CreateInMemoryStream made the stream.
  EXPECT_EQ(static_cast<THeapMemoryStream*>(owned->Stream())->DataString(), "\x03" "abc");

  qmtest::TempDir dir;
  std::string file = (dir / "out.bin").string();
  {
    // The inner scope destroys the writer before the file is read back. 300 is stored as AC 02:
    // the low seven bits 0x2C with the continuation bit set, then 300 >> 7 = 2.
    TFileBufferWriter f(file, 1048576);
    f.WriteVarUInt32(300);
    f.Flush();
  }
  EXPECT_EQ(qmtest::ReadFile(file), "\xAC\x02");

  // A failing destination raises and the bytes stay in the buffer.
  TFailingStream failing;
  TFileBufferWriter bad(&failing, 64);
  bad.Write("abc", 3);
  EXPECT_THROW(bad.Flush(), EStreamError);
  EXPECT_EQ(bad.TotalWritten(), 3);

  std::string readOnly = "fixed";
  TKorMemoryStream ro(readOnly);
  char buf[8] = {};
  // Asks for 8 and gets the 5 there are; the zeroed buf supplies the terminator for the
  // comparison.
  EXPECT_EQ(ro.Read(buf, 8), 5);
  EXPECT_STREQ(buf, "fixed");
  EXPECT_THROW(ro.Write("x", 1), EStreamError);
}

TEST(KorBufferReader, ReadsAndRefusals) {
  std::string data = Written([](TFileBufferWriter& w) {
    w.Write(RawUTF8("hello"));
    w.WriteVarUInt32(0xFFFFFFFF);
    w.Write("raw!", 4);
  });
  TFileBufferReader r = ReaderOf(data);
  RawUTF8 text;
  EXPECT_EQ(r.ReadRawUTF8(text), 5u);
  EXPECT_EQ(text, "hello");
  EXPECT_EQ(r.ReadVarUInt32(), 0xFFFFFFFFu);
  // Asking for more than is left returns null and consumes nothing, so the next call still gets
  // the 4 bytes.
  EXPECT_EQ(r.ReadPointer(5), nullptr);
  const uint8_t* raw = r.ReadPointer(4);
  ASSERT_NE(raw, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(raw), 4), "raw!");
  // Null marks the end of the data, which the random test uses to prove that everything was read.
  EXPECT_EQ(r.CurrentMemory(), nullptr);
  EXPECT_EQ(r.ReadVarUInt32(), 0u) << "past the end every byte counts as 0";
  char buf[4];
  EXPECT_EQ(r.Read(buf, 4), 0);

  // Rows with zero bytes give their length explicitly, as a plain literal would end at the first
  // one. When editing such a row, adjust the number too.
  struct {
    std::string data;
    int what;  // 0 text, 1 chunk, 2 integer array, 3 text array, 4 64-bit array
  } invalid[] = {
      {"\x05" "abc", 0},                                       // announces 5 bytes, holds 3
      {std::string("\x03\x00\x00", 3), 1},                      // short chunk header
      {std::string("\xFF\xFF\xFF\xFF", 4), 1},                  // negative length
      {std::string("\x09\x00\x00\x00" "ab", 6), 1},             // data missing
      {std::string("\x02\x07", 2), 2},                          // unknown layout
      {std::string("\x03\x00\x01\x00\x00\x00\x02\x00\x00\x00", 10), 2},  // 3 raw values, 2 there
      {std::string("\x02\x01\x01\x00\x00\x00\x05", 7), 2},      // one value in the chunks, 2 announced
      {std::string("\x01\x01\x02\x00\x00\x00\x05\x06", 8), 2},  // more values than announced
      {std::string("\x05\x03\x05\x00\x00\x00\x01\x00\x00\x00\xFF", 11), 2},  // run cut by the chunk end
      {std::string("\x02\x03\x06\x00\x00\x00\x01\x00\x00\x00\xFF\x05", 12), 2},  // run beyond the count
      {std::string("\xFF\xFF\xFF\xFF\x07\x01", 6), 2},          // 2^31-1 values from 1 byte
      {std::string("\x02\x00\x02\x00\x00\x00\x01\x61", 8), 3},  // text array, one text short
      {std::string("\x80\x80\x80\x80\x01\x00", 6), 3},          // huge count
      {std::string("\x02\x00\x01\x00\x00\x00\x05", 7), 3},      // text longer than its chunk
      {std::string("\x02\x00\x03\x00\x00\x00\x01\x61\x80", 9), 4},  // varint cut by the chunk end
  };
  int row = 0;
  for (auto& c : invalid) {
    TFileBufferReader rr = ReaderOf(c.data);
    try {
      RawUTF8 t;
      const uint8_t *s, *e;
      TIntegerDynArray iv;
      TRawUTF8DynArray tv;
      TInt64DynArray lv;
      switch (c.what) {
        case 0: rr.ReadRawUTF8(t); break;
        case 1: rr.ReadChunk(s, e); break;
        case 2: rr.ReadVarUInt32Array(iv); break;
        case 3: rr.ReadRawUTF8DynArray(tv); break;
        default: rr.ReadVarUInt64DynArray(lv); break;
      }
      // Records the failure without leaving the loop, so the remaining rows still run.
      ADD_FAILURE() << "row " << row << " was accepted";
    } catch (const EKorException& e) {
      // The refusals share one message, so only the row number tells which input behaved
      // differently.
      EXPECT_STREQ(e.what(), "TFileBufferReader: invalid content") << row;
    }
    ++row;
  }
  // Arrays are enlarged, never shrunk, and a count of 0 leaves them.
  std::string two = Written([](TFileBufferWriter& w) { w.WriteVarUInt32Array(TIntegerDynArray{4, 5}, wkVarUInt32); });
  // Longer than the stored array on purpose: two values overwrite the first two and the 9 remains.
  // Callers must go by the returned count, not by size().
  TIntegerDynArray values{9, 9, 9};
  TFileBufferReader rv = ReaderOf(two);
  EXPECT_EQ(rv.ReadVarUInt32Array(values), 2);
  EXPECT_EQ(values, (TIntegerDynArray{4, 5, 9}));
  std::string zeroCount(1, '\0');
  TFileBufferReader zero = ReaderOf(zeroCount);
  EXPECT_EQ(zero.ReadVarUInt32Array(values), 0);
  EXPECT_EQ(values.size(), 3u);
}

TEST(KorBufferWriter, RandomRoundTripsOfEveryLayout) {
  // The fixed seed makes a failing round repeat on the next run.
  std::mt19937 rng(21);
  auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
  for (int round = 0; round < 300; ++round) {
    // Small buffers force the arrays into many chunks, while 65536 lets most of them fit into a
    // few.
    int32_t bufLen = round % 3 == 0 ? 64 : round % 3 == 1 ? 200 : 65536;
    // A quarter of the rounds use 0 to 2 values, to hit the empty and single-value cases often.
    uint32_t n = pick(4) == 0 ? pick(3) : pick(3000);
    TIntegerDynArray values(n);
    // Values of every size: small steps, large gaps, repeats, runs, the whole 32-bit range.
    uint32_t shape = pick(5);
    // Unsigned, so that an overflowing sum would wrap instead of being undefined.
    uint32_t v = pick(1000);
    for (auto& x : values) {
      switch (shape) {
        case 0: v += pick(3) == 0 ? 1 : pick(4); break;
        case 1: v += pick(300); break;
        case 2: v += pick(4) == 0 ? pick(200000) : 1; break;
        case 3: v = static_cast<uint32_t>(rng()); break;
        default: v += pick(2) ? 1 : 0; break;
      }
      x = static_cast<int32_t>(v);
    }
    TIntegerDynArray sorted(values);
    // Ordered as unsigned numbers, because the sorted layout compares them so: -1 counts as
    // 4294967295 and belongs last.
    std::sort(sorted.begin(), sorted.end(), [](int32_t a, int32_t b) { return uint32_t(a) < uint32_t(b); });
    TRawUTF8DynArray texts(pick(400));
    // In a third of the rounds all texts share one length from 1 to 5, which selects the layout
    // that stores the length once.
    size_t fixed = pick(3) == 0 ? pick(5) + 1 : 0;
    for (auto& t : texts) {
      size_t len = fixed ? fixed : pick(8) == 0 ? pick(300) : pick(12);
      t.resize(len);
      // Any byte value may occur, zero included, so the texts must be handled by length.
      for (char& c : t) c = char(rng());
    }
    TInt64DynArray longs(pick(500));
    uint64_t lv = uint64_t(rng()) << pick(40);
    for (auto& x : longs) x = static_cast<int64_t>(lv += pick(3) == 0 ? uint64_t(rng()) << pick(31) : pick(1000));

    std::string data = Written(
        [&](TFileBufferWriter& w) {
          // The sections follow each other without separators, so the reads below must keep
          // exactly this order. The layout is not passed to the reader, which takes it from the
          // data.
          for (auto k : {wkUInt32, wkVarUInt32, wkVarInt32, wkOffsetU, wkOffsetI}) w.WriteVarUInt32Array(values, k);
          w.WriteVarUInt32Array(sorted, wkSorted);
          w.WriteRawUTF8DynArray(texts);
          w.WriteVarUInt64DynArray(longs, false);
          w.WriteVarUInt64DynArray(longs, true);
        },
        bufLen);
    TFileBufferReader r = ReaderOf(data);
    for (int k = 0; k < 5; ++k) {
      TIntegerDynArray back;
      // Stops at the first mismatch, since later reads would start at a wrong position.
      ASSERT_EQ(r.ReadVarUInt32Array(back), int32_t(n)) << round << " layout " << k;
      ASSERT_EQ(back, values) << round << " layout " << k;
    }
    TIntegerDynArray sortedBack;
    ASSERT_EQ(r.ReadVarUInt32Array(sortedBack), int32_t(n));
    ASSERT_EQ(sortedBack, sorted) << round;
    TRawUTF8DynArray textsBack;
    ASSERT_EQ(r.ReadRawUTF8DynArray(textsBack), int32_t(texts.size()));
    ASSERT_EQ(textsBack, texts) << round;
    for (int k = 0; k < 2; ++k) {
      TInt64DynArray back;
      ASSERT_EQ(r.ReadVarUInt64DynArray(back), int32_t(longs.size()));
      ASSERT_EQ(back, longs) << round << " offsets " << k;
    }
    EXPECT_EQ(r.CurrentMemory(), nullptr) << "everything read";
  }
}

TEST(KorBufferWriter, WideGapsAndLongTexts) {
  // Gaps above 65535 between sorted values start a new chunk and read back exactly.
  TIntegerDynArray gaps{1, 70000, 70001, 70002, 5000000, 5000000, 2000000000, int32_t(4000000000u)};
  std::string data = Written([&](TFileBufferWriter& w) { w.WriteVarUInt32Array(gaps, wkSorted); });
  TFileBufferReader r = ReaderOf(data);
  TIntegerDynArray back;
  r.ReadVarUInt32Array(back);
  EXPECT_EQ(back, gaps);
  // The gap 70000 - 1 = 69999 does not fit a 16-bit step, so the chunk ends after its 4-byte first
  // value.
  EXPECT_EQ(WrittenHex(data.substr(0, 2 + 4 + 4)), "0803" "04000000" "01000000") << "the first chunk holds 1 alone";

  // A value below its predecessor is refused wherever it falls, chunk boundaries included.
  for (int drop = 1; drop < 80; ++drop) {
    TIntegerDynArray v;
    // Puts 2 * drop - 3 after 2 * drop - 2, one too low. For drop = 1 the value is -1, which is
    // huge when unsigned, so there the following 4 is the one out of order.
    for (int i = 0; i < 80; ++i) v.push_back(i == drop ? 2 * i - 3 : 2 * i);
    EXPECT_THROW(Written([&](TFileBufferWriter& w) { w.WriteVarUInt32Array(v, wkSorted); }, 64), EKorException)
        << drop;
  }

  // A run longer than 65535 values.
  TIntegerDynArray run(140000);
  for (size_t i = 0; i < run.size(); ++i) run[i] = int32_t(i + 10);
  data = Written([&](TFileBufferWriter& w) { w.WriteVarUInt32Array(run, wkSorted); });
  // Skips the three count bytes and the layout byte. FE takes a 16-bit run length: 65535 + 65535 +
  // 0x22E1 (8929) = 139999 steps after the first value, 10.
  EXPECT_EQ(WrittenHex(data.substr(4)), "0D000000" "0A000000" "FEFFFF" "FEFFFF" "FEE122");
  TFileBufferReader rr = ReaderOf(data);
  TIntegerDynArray runBack;
  rr.ReadVarUInt32Array(runBack);
  EXPECT_EQ(runBack, run);

  // 64-bit offsets keep their upper halves, in steps and in differences.
  TInt64DynArray offsets{0, 0x100000000ll, 0x200000000ll, 0x300000000ll};
  // Falls from a large positive value to -3, so the last difference must survive as a full 64-bit
  // pattern.
  TInt64DynArray uneven{5, 0x100000005ll, 0x100000006ll, -3};
  for (auto* v : {&offsets, &uneven}) {
    std::string d = Written([&](TFileBufferWriter& w) { w.WriteVarUInt64DynArray(*v, true); });
    TFileBufferReader r64 = ReaderOf(d);
    TInt64DynArray b;
    r64.ReadVarUInt64DynArray(b);
    EXPECT_EQ(b, *v);
  }

  // A text longer than the whole buffer goes into a chunk of its own.
  TRawUTF8DynArray texts{"short", std::string(500, 'L'), "", "tail"};
  data = Written([&](TFileBufferWriter& w) { w.WriteRawUTF8DynArray(texts); }, 64);
  TFileBufferReader rt = ReaderOf(data);
  TRawUTF8DynArray textsBack;
  rt.ReadRawUTF8DynArray(textsBack);
  EXPECT_EQ(textsBack, texts);
}

TEST(KorMemoryMap, FilesAndStreams) {
  qmtest::TempDir dir;
  std::string file = (dir / "data.bin").string();
  std::string empty = (dir / "empty.bin").string();
  qmtest::WriteFile(file, "mapped bytes");
  qmtest::WriteFile(empty, "");

  TMemoryMap map;
  ASSERT_TRUE(map.Map(file));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(map.Buffer()), map.Size()), "mapped bytes");
  EXPECT_EQ(map.fFileSize, 12);
  map.UnMap();
  EXPECT_EQ(map.Buffer(), nullptr);
  // An empty file is refused just like a missing one, so false does not tell them apart.
  EXPECT_FALSE(map.Map(empty));
  EXPECT_FALSE(map.Map((dir / "missing").string()));

  TKorMemoryStreamMapped mapped(file);
  EXPECT_EQ(mapped.Size(), 12);
  char buf[6] = {};
  // Offset 7 is just past "mapped ".
  mapped.Seek(7, soFromBeginning);
  EXPECT_EQ(mapped.Read(buf, 5), 5);
  EXPECT_STREQ(buf, "bytes");
  try {
    // The constructor has no result to return, so the failed mapping that Map reports as false
    // arrives as an exception.
    TKorMemoryStreamMapped none(empty);
    FAIL();
  } catch (const EKorException& e) {
    EXPECT_STREQ(e.what(), "TKorMemoryStreamMapped mapping error");
  }
  int fd = ::open(file.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  {
    // The scope ends the stream while fd stays open: the seeks below show that the handle still
    // belongs to the caller.
    TKorMemoryStreamMapped byHandle(fd);
    EXPECT_EQ(byHandle.Size(), 12);
  }
  EXPECT_EQ(SeekFile64(fd, 3, soFromBeginning), 3);
  EXPECT_EQ(SeekFile64(fd, 0, soFromEnd), 12);
  ::close(fd);
  EXPECT_EQ(SeekFile64(-1, 0, soFromBeginning), -1);

  TFileBufferReader r;
  ASSERT_TRUE(r.Open(file));
  // Fills all of buf and leaves no terminator, so only the count is compared.
  EXPECT_EQ(r.Read(buf, 6), 6);
  r.Close();

  EXPECT_EQ(CompareTextLen("abcX", "ABCY", 3), 0);
  // The fourth argument is the result for equal texts and is ignored here, as X and Y differ. The
  // case of letters does not count.
  EXPECT_EQ(CompareTextLen("abcX", "ABCY", 4, 7), 'X' - 'Y');
  EXPECT_EQ(CompareTextLen("b", "A", 1), 'b' - 'A');
  EXPECT_EQ(CompareTextLen("same", "SAME", 4, 5), 5);
}
