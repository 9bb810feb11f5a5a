// Byte and character streams under the parser and writer.

#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "lib/XmlDom/OBufferedStreams.h"
#include "lib/XmlDom/OTextReadWrite.h"
#include "platform/CodePage.h"
#include "testsupport/Fuzz.h"

using namespace xmldom;

namespace {

std::u16string ReadAll(TOTextReader& reader) {
  std::u16string text;
  char16_t c;
  while (reader.ReadNextChar(c)) text += c;
  return text;
}

// A source that cannot seek, like a pipe.
class PipeBuf : public std::streambuf {
 public:
  explicit PipeBuf(std::string data) : fData(std::move(data)) {
    setg(fData.data(), fData.data(), fData.data() + fData.size());
  }

 private:
  std::string fData;
};

}  // namespace

TEST(TextReader, EncodingFromByteOrderMark) {
  struct Case {
    const char* name;
    std::string bytes;
    int defaultCodePage;  // 0: none given
    int codePage;
    std::u16string text;
  } cases[] = {
      // Two bytes or fewer are never taken for a byte-order mark.
      {"two bytes FF FE", "\xFF\xFE", 0, 1252, u"\u00FF\u00FE"},
      {"one byte", "a", 0, 1252, u"a"},
      {"UTF-8 mark is not handed out", "\xEF\xBB\xBF" "a\xC3\xA9", 0, 65001, u"a\u00E9"},
      {"UTF-16 LE", std::string("\xFF\xFE" "a\0b\0", 6), 0, 1200, u"ab"},
      {"UTF-16 BE", std::string("\xFE\xFF\0a\0b", 6), 0, 1201, u"ab"},
      {"no mark, default single-byte page", "a\xE8z", 1250, 1250, u"a\u010Dz"},
      {"no mark, multi-byte default is not taken", "abc", 65001, 1252, u"abc"},
  };
  for (const Case& c : cases) {
    std::istringstream in(c.bytes);
    TOTextReader reader(in, c.defaultCodePage ? TEncoding::GetEncoding(c.defaultCodePage) : nullptr,
                        10240);
    EXPECT_EQ(reader.Encoding()->CodePage(), c.codePage) << c.name;
    EXPECT_EQ(ReadAll(reader), c.text) << c.name;
  }
}

TEST(TextReader, Utf8ChunkIsCompletedAtSequenceEnd) {
  // With 4-byte chunks the first chunk ends inside the euro sign (E2 opens three bytes), so the
  // chunk takes all six bytes.
  std::istringstream in("\xEF\xBB\xBF" "a\xC3\xA9\xE2\x82\xAC");
  TOTextReader reader(in, nullptr, 4);
  char16_t c;
  ASSERT_TRUE(reader.ReadNextChar(c));
  EXPECT_EQ(c, u'a');
  // Bytes decoded so far (after the mark) plus the index of the next character (1-based).
  EXPECT_EQ(reader.ApproxPosition(), 6 + 2);
  EXPECT_EQ(ReadAll(reader), u"\u00E9\u20AC");
}

TEST(TextReader, Utf8ReadsAsTheDecoderDecodesTheWholeText) {
  // Well-formed two- and three-byte sequences are decoded by the reader itself, everything else
  // by the decoder: mixed with cut, overlong, surrogate and four-byte sequences at every distance
  // from the chunk ends, the characters are the decoder's for the whole text at once. Runs of
  // ASCII long and short, in chunks large enough to widen sixteen bytes at once, put every other
  // sequence at every place of such a step.
  const std::string_view pieces[] = {"a",        "<",        "\xC3\xA9",     "\xE2\x9C\x93", "\xDF\xBF",
                                     "\xE0\xA0\x80", "\xEF\xBF\xBF", "\xE0\x80\xAF", "\xED\xA0\x80", "\xC0\xAF",
                                     "\xC2",      "\xE2\x82",  "\x80",     "\xF0\x9F\x98\x80", "\xFF",
                                     "0123456789abcdefghijk", "<cell id=\"7\">"};
  std::mt19937 rng(qmtest::FuzzSeed(7321));
  for (int round = 0; round < 600; ++round) {
    std::string bytes = "\xEF\xBB\xBF";
    const int count = static_cast<int>(rng() % 60);
    for (int i = 0; i < count; ++i) bytes += pieces[rng() % std::size(pieces)];
    const int bufferSize = round % 2 ? 2 + static_cast<int>(rng() % 12) : 16 + static_cast<int>(rng() % 80);
    std::istringstream in(bytes);
    TOTextReader reader(in, nullptr, bufferSize);
    ASSERT_EQ(ReadAll(reader), plat::CodePageToUtf16(std::string_view(bytes).substr(3), plat::CP_UTF8))
        << round << " with chunks of " << bufferSize;
  }
}

TEST(TextReader, MultiByteCodePagesAreNotSplitAtChunkEnds) {
  struct Case {
    int codePage;
    std::string bytes;
    std::u16string text;
  } cases[] = {
      {932, "a\x93\xFA\x96\x7B" "b\x8C\xEA", u"a\u65E5\u672Cb\u8A9E"},          // Shift-JIS
      {51932, "a\xC6\xFC\xCB\xDC" "b\xB8\xEC", u"a\u65E5\u672Cb\u8A9E"},        // EUC-JP
      {50220, "a\x1B$BF|K\\\x1B(Bb", u"a\u65E5\u672Cb"},                        // ISO-2022-JP
      {65001, "a\xF0\x9F\x94\x8B\xE6\x97\xA5" "b", u"a\U0001F50B\u65E5b"},      // UTF-8
      {1200, std::string("a\0\x3D\xD8\x0B\xDD" "b\0", 8), u"a\U0001F50Bb"},     // UTF-16 LE
  };
  for (const Case& c : cases) {
    for (int bufferSize = 2; bufferSize <= 7; ++bufferSize) {
      std::istringstream in(c.bytes);
      TOTextReader reader(in, nullptr, bufferSize);
      reader.SetEncoding(TEncoding::GetEncoding(c.codePage));
      EXPECT_EQ(ReadAll(reader), c.text) << c.codePage << " buffer " << bufferSize;
    }
  }
}

TEST(TextReader, OneCharacterOfUndo) {
  std::istringstream in("abc");
  TOTextReader reader(in, nullptr, 10240);
  char16_t c;
  ASSERT_TRUE(reader.ReadNextChar(c));
  ASSERT_TRUE(reader.ReadNextChar(c));
  reader.UndoRead();
  ASSERT_TRUE(reader.ReadNextChar(c));
  EXPECT_EQ(c, u'b');  // the last character again
  ASSERT_TRUE(reader.ReadNextChar(c));
  EXPECT_EQ(c, u'c');  // then the next new one
  reader.UndoRead();
  ASSERT_TRUE(reader.ReadNextChar(c));
  EXPECT_EQ(c, u'c');
  reader.UndoRead();
  try {
    reader.ReadNextChar(c);
    FAIL() << "a second undo in a row was allowed";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "You can't read previous char at this position.");
  }
  // After the end of the text there is nothing to take back.
  std::istringstream empty("");
  TOTextReader none(empty, nullptr, 10240);
  EXPECT_FALSE(none.ReadNextChar(c));
  EXPECT_EQ(c, 0);
  EXPECT_THROW(none.WriteLastCharToBuffer(), std::runtime_error);
}

TEST(TextReader, OutputBufferCollectsAndEmpties) {
  std::istringstream in("xy");
  TOTextReader reader(in, nullptr, 10240);
  std::u16string expected;
  for (int i = 0; i < 1000; ++i) {  // grows past its first 256 characters
    reader.WriteCharToBuffer(static_cast<char16_t>(u'a' + i % 26));
    expected += static_cast<char16_t>(u'a' + i % 26);
  }
  char16_t c;
  reader.ReadNextChar(c);
  reader.WriteLastCharToBuffer();
  expected += u'x';
  reader.RemoveLastCharFromBuffer();
  expected.pop_back();
  EXPECT_EQ(reader.CustomBufferLength(), 1000);
  EXPECT_EQ(reader.GetCustomBuffer(), expected);
  EXPECT_EQ(reader.CustomBufferLength(), 0);
}

TEST(TextReader, LongTextAcrossManyChunks) {
  // Decoded text is dropped in bulk while flushing is allowed; the characters stay right.
  std::string bytes;
  std::u16string expected;
  for (int i = 0; i < 50000; ++i) {
    bytes += i % 7 ? "\xC3\xA9" : "z";
    expected += i % 7 ? u'\u00E9' : u'z';
  }
  std::istringstream in(bytes);
  TOTextReader reader(in, TEncoding::UTF8(), 100);
  reader.SetEncoding(TEncoding::UTF8());
  EXPECT_EQ(ReadAll(reader), expected);
}

TEST(TextReader, NewEncodingDecodesAgainFromTheStart) {
  std::istringstream in("\xE9t\xE9");
  TOTextReader reader(in, nullptr, 10240);
  reader.BlockFlushTempString();
  char16_t c;
  reader.ReadNextChar(c);
  EXPECT_EQ(c, u'\u00E9');
  reader.SetEncoding(TEncoding::GetEncoding(1251));
  EXPECT_EQ(ReadAll(reader), u"\u0439t\u0439");
  reader.SetEncoding(TEncoding::GetEncoding(1251));  // the same again: nothing changes
  EXPECT_FALSE(reader.ReadNextChar(c));
}

TEST(TextReader, SourceThatCannotSeek) {
  PipeBuf pipe("\xEF\xBB\xBF<a>\xC3\xA9</a>");
  std::istream in(&pipe);
  TOTextReader reader(in, nullptr, 10240);
  EXPECT_EQ(reader.Encoding()->CodePage(), 65001);
  EXPECT_EQ(ReadAll(reader), u"<a>\u00E9</a>");
}

TEST(BufferedReadStream, ReadSeekAndRefusals) {
  try {
    TOBufferedReadStream none(nullptr, 16);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "TOBufferedReadStream.Create: nil aStream parameter!");
  }
  std::istringstream in("0123456789abcdefghij");
  in.seekg(2);  // the stream starts where the source stands
  TOBufferedReadStream s(&in, 4);
  EXPECT_EQ(s.Size(), 20);
  EXPECT_EQ(s.Position(), 2);
  char buf[8] = {};
  EXPECT_EQ(s.Read(buf, 3), 3);
  EXPECT_EQ(std::string(buf, 3), "234");
  EXPECT_EQ(s.Seek(0, soCurrent), 5);
  EXPECT_EQ(s.Seek(-2, soCurrent), 3);  // back inside the buffered bytes
  EXPECT_EQ(s.Read(buf, 5), 5);
  EXPECT_EQ(std::string(buf, 5), "34567");
  EXPECT_EQ(s.Seek(-3, soEnd), 17);  // outside: the source is seeked
  EXPECT_EQ(s.Read(buf, 8), 3);
  EXPECT_EQ(std::string(buf, 3), "hij");
  EXPECT_EQ(s.Read(buf, 8), 0);
  try {
    s.Write(buf, 1);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "TOBufferedReadStream.Write: You can't write to TOBufferedReadStream!");
  }
}

TEST(TextWriter, ByteOrderMarkAndOrder) {
  struct Case {
    const char* name;
    TEncodingPtr encoding;
    bool writeBOM;
    std::string bytes;
  } cases[] = {
      {"UTF-16 LE with mark, written once", TEncoding::Unicode(), true,
       std::string("\xFF\xFE" "a\0\xE9\0b\0", 8)},
      {"UTF-8 without mark", TEncoding::UTF8(), false, "a\xC3\xA9" "b"},
      {"UTF-8 with mark", TEncoding::UTF8(), true, "\xEF\xBB\xBF" "a\xC3\xA9" "b"},
      {"code page has no mark", TEncoding::GetEncoding(1252), true, "a\xE9" "b"},
  };
  for (const Case& c : cases) {
    std::ostringstream out;
    {
      TOTextWriter writer(out, 10240);
      writer.SetEncoding(c.encoding);
      writer.SetWriteBOM(c.writeBOM);
      writer.WriteString(u"a\u00E9");
      writer.EnsureEverythingWritten();
      writer.SetWriteBOM(!c.writeBOM);  // too late: the first bytes are out
      writer.WriteString(u"b");
    }
    EXPECT_EQ(out.str(), c.bytes) << c.name;
  }
}

TEST(TextWriter, LongStringFollowsBufferedText) {
  std::ostringstream out;
  std::u16string longText(50, u'L');
  {
    TOTextWriter writer(out, 8);
    writer.SetEncoding(TEncoding::UTF8());
    writer.SetWriteBOM(false);
    writer.WriteString(u"abc");
    writer.WriteString(longText);
    writer.WriteString(u"xyz");
    for (int i = 0; i < 10; ++i) writer.WriteString(u"12345");
  }
  std::string expected = "abc" + std::string(50, 'L') + "xyz";
  for (int i = 0; i < 10; ++i) expected += "12345";
  EXPECT_EQ(out.str(), expected);
}

TEST(TextWriter, WriteErrorIsReported) {
  std::ostringstream out;
  out.setstate(std::ios::badbit);
  TOTextWriter writer(out, 16);
  writer.SetEncoding(TEncoding::UTF8());
  writer.WriteString(u"abc");
  EXPECT_THROW(writer.EnsureEverythingWritten(), std::runtime_error);
}
