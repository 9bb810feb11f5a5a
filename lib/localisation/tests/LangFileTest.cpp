// Stored translation data, binary and text language files, merging, loading one language and
// property paths, checked against Python's struct, codecs and configparser where bytes matter.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <numeric>
#include <random>

#include "lib/localisation/LangData.h"
#include "lib/localisation/MemIni.h"
#include "lib/localisation/lxBinaryFile.h"
#include "lib/localisation/lxComp.h"
#include "lib/localisation/lxConvert.h"
#include "lib/localisation/lxLngLnk.h"
#include "platform/CodePage.h"
#include "platform/Files.h"
#include "platform/typeinfo/Describe.h"
#include "testsupport/Fuzz.h"
#include "testsupport/TestSupport.h"

// ---- a small form with controls, described like the window layer's forms ----------------------

enum TFontStyle { fsBold, fsItalic, fsUnderline, fsStrikeOut };
using TFontStyles = plat::TSet<TFontStyle>;
QM_DECLARE_TYPEINFO(TFontStyle);

// Stands as the sub-object behind the Font property of the form and of the controls. Paths such as
// Panel1.Font.Size and Panel1.Font.Style run through it, so they test that a path can pass an
// object before it reaches a plain value.
class TTestFont : public plat::TPersistent {
 public:
  // BuildListCollectsAndKeepsTranslations relies on this default: the form's font is left
  // untouched there, and its Fonts line is expected to read Tahoma.
  std::string Name = "Tahoma";
  int32_t Size = 8;
  TFontStyles Style;
  int32_t Charset = 1;
};
QM_DECLARE_TYPEINFO(TTestFont);

class TTestColumn : public plat::TCollectionItem {
 public:
  std::string Caption;
  int32_t Width = 0;
};
QM_DECLARE_TYPEINFO(TTestColumn);

// Carries properties of several kinds: strings, a bool, a 32-bit and a 64-bit integer, a float,
// and through getters a font object, a string list and a collection. The property path and
// BuildList tests need them side by side on one control.
class TTestControl : public plat::TComponent {
 public:
  using plat::TComponent::TComponent;
  std::string Caption, Hint, DisplayLabel, Category;
  bool ParentFont = false;
  int32_t Width = 0;
  // 64 bits wide, so that a path can set 5000000000, which does not fit a 32-bit integer, and a
  // setter that cuts the value shows up.
  int64_t Big = 0;
  double Ratio = 0;
  // The getter is const but hands out a pointer to change the font through, because properties
  // that are objects are altered in place and not replaced. The cast is defined only as long as
  // the control itself was not created const.
  TTestFont* Font() const { return const_cast<TTestFont*>(&fFont); }
  plat::TStringList* Items() const { return const_cast<plat::TStringList*>(&fItems); }
  plat::TCollection* Columns() const { return const_cast<plat::TCollection*>(&fColumns); }

 private:
  TTestFont fFont;
  plat::TStringList fItems;
  // The collection learns its item class here. The cast of Add's result to TTestColumn in Form
  // depends on it.
  plat::TCollection fColumns{plat::ClassInfoFor<TTestColumn>()};
};
QM_DECLARE_TYPEINFO(TTestControl);

class TfrmFileTest : public plat::TComponent {
 public:
  using plat::TComponent::TComponent;
  std::string Caption, Hint;
  int32_t Width = 300;
  TTestFont* Font() const { return const_cast<TTestFont*>(&fFont); }

 private:
  TTestFont fFont;
};
QM_DECLARE_TYPEINFO(TfrmFileTest);

// These descriptions make the members visible to the code that looks properties up by name. A
// member missing from its list cannot be found by a path or collected into a list, so a new field
// of a test class has to be added here too.
BOOST_DESCRIBE_ENUM(TFontStyle, fsBold, fsItalic, fsUnderline, fsStrikeOut)
QM_TYPEINFO_ENUM(TFontStyle)
BOOST_DESCRIBE_STRUCT(TTestFont, (plat::TPersistent), (Name, Size, Style, Charset))
QM_TYPEINFO_CLASS(TTestFont, "LangFileTest")
BOOST_DESCRIBE_STRUCT(TTestColumn, (plat::TCollectionItem), (Caption, Width))
QM_TYPEINFO_CLASS(TTestColumn, "LangFileTest")
BOOST_DESCRIBE_STRUCT(TTestControl, (plat::TComponent), (Caption, Hint, DisplayLabel, Category, ParentFont, Width, Big,
                                                        Ratio))
QM_TYPEINFO_CLASS_WITH(TTestControl, "LangFileTest", [](auto& b) {
  // Font, Items and Columns are getters over private fields, so the list of described data members
  // cannot name them; each is registered by hand under its property name.
  b.template Property<&TTestControl::Font>("Font");
  b.template Property<&TTestControl::Items>("Items");
  b.template Property<&TTestControl::Columns>("Columns");
})
BOOST_DESCRIBE_STRUCT(TfrmFileTest, (plat::TComponent), (Caption, Hint, Width))
QM_TYPEINFO_CLASS_WITH(TfrmFileTest, "LangFileTest", [](auto& b) { b.template Property<&TfrmFileTest::Font>("Font"); })

namespace {

// The value delimiter inside a list line, equal to the component's own default, which
// AnOlderDelimiterLoadsIntoTheCurrentOne checks as 1. Expected lines are built with it, so the two
// have to stay the same.
constexpr char D = '\1';
// The order gives the column numbers, counted from 1: English 1, French 2, Chinese 3, Korean 4,
// Japanese 5. Calls such as SetActiveLanguage(2) and the order of texts passed to E depend on it.
const std::vector<std::string> kNames = {"English", "French", "Chinese", "Korean", "Japanese"};

// Builds a list line with the delimiter after the key and after each text, the last one included:
// E("Label1", {"a", "b"}) gives "Label1\1a\1b\1". With an empty key, substr(1) drops the leading
// delimiter and leaves the bare values text that SetValuesText takes.
std::string E(const std::string& key, const std::vector<std::string>& texts) {
  std::string s = key + D;
  for (const auto& t : texts) s += t + D;
  return s;
}

// A line without a delimiter is returned whole, since find gives npos and substr then takes
// everything.
std::string KeyOfLine(const std::string& line) { return line.substr(0, line.find(D)); }

std::vector<std::string> Lines(const plat::TStrings& l) {
  std::vector<std::string> out;
  for (int32_t i = 0; i < l.Count(); ++i) out.push_back(l.Get(i));
  return out;
}

// A form of class TfrmFileTest with a Label1 and a Panel1 and its translation component.
struct Form {
  explicit Form(bool linked = false, const std::string& className = {}) {
    if (className.empty())
      owner = std::make_unique<TfrmFileTest>(nullptr);
    else
      owner = std::make_unique<TlxFormStandIn>(className);
    owner->SetName("frmFileTest");
    label = new TTestControl(owner.get());
    label->SetName("Label1");
    panel = new TTestControl(owner.get());
    panel->SetName("Panel1");
    // One column exists from the start, so Columns[0] resolves while the indexes 3 and 5 used by
    // the tests lie past the end.
    static_cast<TTestColumn*>(panel->Columns()->Add())->Caption = "First";
    // A linked component has no Dialogs or Locales lists, a TlxLang has them. Tests that compare
    // stored blocks byte for byte or fill those two lists depend on which one is chosen.
    lang = linked ? static_cast<TlxCustomLang*>(new TlxLangLinked(owner.get())) : new TlxLang(owner.get());
    lang->SetName("lxLang1");
    plat::TStringList names;
    for (const auto& n : kNames) names.Add(n);
    lang->SetLangNames(&names);
  }
  // Owns the two controls and the translation component; the raw pointers below are plain
  // references into it. A test that deletes label itself must not use that pointer afterwards.
  std::unique_ptr<plat::TComponent> owner;
  TTestControl* label = nullptr;
  TTestControl* panel = nullptr;
  TlxCustomLang* lang = nullptr;
};

// Gives two lower-case digits per byte, high half first, so 0x4F becomes "4f". That is the form of
// Python's bytes.hex(), so results compare directly and a mismatch in binary data stays readable.
std::string Hex(std::string_view b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  // The bytes are taken as unsigned: with a signed char, 0xFF would shift to a negative index into
  // the digit table.
  for (unsigned char c : b) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// Runs a Python program with Debian's interpreter; its standard output.
std::string Python(const std::string& program, const std::string& input = {}) {
  // The script lives in its own temporary folder, so runs do not disturb each other.
  qmtest::TempDir dir;
  qmtest::WriteFile(dir / "p.py", program);
  const auto r = qmtest::Run("/usr/bin/python3 " + qmtest::ShellQuote((dir / "p.py").string()), input);
  // An EXPECT and not an ASSERT, because gtest's ASSERT macros return without a value and cannot
  // stand in a function that returns a string. The caller goes on with whatever was printed, and
  // the output in the message shows Python's error.
  EXPECT_EQ(r.exitCode, 0) << r.output;
  return r.output;
}

// Everything a reader of a damaged file must leave alone.
struct State {
  std::vector<std::vector<std::string>> lists;
  std::vector<std::string> names;
  int32_t active = 0;
  std::string lookup;
  // Compares member by member, so a field added to State takes part in the checks without further
  // work.
  bool operator==(const State&) const = default;
};
// Takes copies of the lists from Captions to CharSets, the language names, the active language and
// one looked-up text. The lookup of IDS_1 is there to notice a component whose lists look right
// while its answers have changed.
State StateOf(TlxCustomLang& c) {
  State s;
  for (int k = stCaptions; k <= stCharSets; ++k) s.lists.push_back(Lines(*c.List(static_cast<TStringsType>(k))));
  s.names = Lines(*c.LangNames());
  s.active = c.ActiveLanguage();
  s.lookup = c.GetTextOrDefault("IDS_1");
  return s;
}

// Gives a component entries in four lists plus one extended translation, five texts each in the
// order of kNames. Hints mixes a CR LF break with a lone LF, and some texts are empty, so that a
// format which confuses breaks or drops empty columns is caught.
void Fill(TlxCustomLang& c) {
  c.Captions()->Add(E("TfrmFileTest", {"Form", "Fiche", "窗体", "폼", "フォーム"}));
  c.Captions()->Add(E("Label1", {"Hello", "Bonjour", "你好", "안녕", "こんにちは"}));
  c.Hints()->Add(E("Panel1", {"Two\r\nlines", "Deux\nlignes", "", "", ""}));
  c.Strings()->Add(E("IDS_1", {"Voltage", "Tension", "电压", "전압", "電圧"}));
  c.CharSets()->Add(E("TfrmFileTest", {"ANSI_CHARSET", "ANSI_CHARSET", "GB2312_CHARSET", "HANGEUL_CHARSET",
                                       "SHIFTJIS_CHARSET"}));
  auto* item = static_cast<TlxExtendedItem*>(c.ExtendedTranslations.Add());
  item->Identifier = "Panel1.Width";
  // The line built by E starts with the delimiter because the key is empty; after substr(1) the
  // values are 281, empty, 300, empty, empty.
  item->SetValuesText(E("", {"281", "", "300", "", ""}).substr(1), D);
  // The lines were put into the lists directly, so the component is told before a test looks up
  // IDS_1.
  c.StringsChanged();
}

}  // namespace

// ---- the TranslationData and ValuesEx blocks ---------------------------------------------------

TEST(TranslationData, BlockBytesMatchWhatPythonBuilds) {
  QM_REQUIRE_TOOL("/usr/bin/python3");
  Form f(true);
  // The line break inside the text must appear in the block as U+0019 and U+001A, since a real CR
  // LF there would end the entry's line.
  f.lang->Captions()->Add(E("Label1", {"Hé", "x\r\ny"}));
  f.lang->Strings()->Add(E("IDS_1", {"电压", ""}));
  // The raw string hands the backslash escapes to Python untouched. Python writes a header for
  // each list, also for the empty ones, ends each line with CR LF, encodes as UTF-16LE and prints
  // hex, so neither console encoding nor newline handling can alter the result.
  const std::string expected = Python(R"(
import sys
lines = []
for kind, entries in [("stCaptions", ["Label1\x01H\u00e9\x01x\x19\x1ay\x01"]), ("stHints", []),
                      ("stDisplayLabels", []), ("stFonts", []), ("stMultiLines", []),
                      ("stStrings", ["IDS_1\x01\u7535\u538b\x01\x01"]), ("stOtherStrings", []),
                      ("stCollections", []), ("stCharSets", [])]:
    lines.append(kind + "_Unicode")
    lines.extend(entries)
sys.stdout.write(("".join(l + "\r\n" for l in lines)).encode("utf-16-le").hex())
)");
  EXPECT_EQ(Hex(f.lang->WriteTranslationData()), expected) << "a linked component writes no Dialogs or Locales";
}

TEST(TranslationData, ReadingCases) {
  // Each case reads one stored block into a component that already holds a caption, then compares
  // the Captions list.
  struct Case {
    const char* name;
    std::string block;
    bool inherited;
    std::vector<std::string> captions;  // after reading
  };
  // Turns UTF-8 text into UTF-16LE bytes, low byte first, which is how the "_Unicode" blocks are
  // stored.
  auto u16 = [](const std::string& s) {
    std::string out;
    for (char16_t c : plat::Utf8ToUtf16(s)) {
      out += static_cast<char>(c & 0xFF);
      out += static_cast<char>(c >> 8);
    }
    return out;
  };
  // In the merging case the stored line label1 with the texts empty, Bonjour, empty, empty meets
  // Hello, Salut, x, y, z. Only the non-empty text replaces its column, the fifth column has no
  // counterpart and stays, and the component keeps its own spelling Label1. In the last case the
  // header has no line after it, so the list is not even cleared.
  const Case cases[] = {
      {"owner entry moves first", u16("stCaptions_Unicode\r\n" + E("Label1", {"A"}) + "\r\n" +
                                      E("TfrmFileTest", {"F"}) + "\r\nstHints_Unicode\r\n"),
       false, {E("TfrmFileTest", {"F"}), E("Label1", {"A"})}},
      {"masked breaks come back as CR and LF", u16("stCaptions_Unicode\r\nLabel1\1a\x19\x1A" "b\1\r\nstHints\r\n"),
       false, {"Label1\1a\r\nb\1"}},
      {"header case ignored, NUL ends the text", u16("STCAPTIONS_unicode\r\nLabel1\1A\1\r\n") + std::string("\0\0", 2) +
                                                     u16("Label2\1B\1\r\nstHints\r\n"),
       false, {"Label1\1A\1"}},
      {"descendant merges value by value", u16("stCaptions_Unicode\r\n" + E("label1", {"", "Bonjour", "", ""}) +
                                               "\r\nstHints\r\n"),
       true, {E("Label1", {"Hello", "Bonjour", "x", "y", "z"})}},
      {"a header on the last line opens nothing", u16("stHints_Unicode\r\nstCaptions_Unicode"), false, {"keep\1"}},
  };
  for (const auto& c : cases) {
    Form f;
    // Must be set before the read, because it decides whether a stored list replaces the
    // component's own or is merged into it.
    f.lang->IsInheritedOwner = c.inherited;
    // The list starts out filled on purpose: "keep" has to vanish where the block opens the
    // Captions section and has to survive where it does not.
    f.lang->Captions()->Add(c.inherited ? E("Label1", {"Hello", "Salut", "x", "y", "z"}) : "keep\1");
    f.lang->ReadTranslationData(c.block);
    EXPECT_EQ(Lines(*f.lang->Captions()), c.captions) << c.name;
  }
}

TEST(TranslationData, LegacyBlocksDecodePerLanguage) {
  QM_REQUIRE_TOOL("/usr/bin/python3");
  // A plain-header block of an older writer: each language's text in its own code page.
  const std::string block = Python(R"(
import sys
def e(t, cp): return t.encode(cp)
caps = b"Label1\x01" + e("Caf\u00e9", "cp1252") + b"\x01" + e("\u7535\u538b", "cp936") + b"\x01" + \
       e("\uc804\uc555", "cp949") + b"\x01" + e("\u96fb\u5727", "cp932") + b"\x01" + e("\u041f\u0440\u0438", "cp1251") + b"\x01"
cs = b"TfrmFileTest\x01ANSI_CHARSET\x01GB2312_CHARSET\x01HANGEUL_CHARSET\x01SHIFTJIS_CHARSET\x01RUSSIAN_CHARSET\x01"
sys.stdout.write((b"stCaptions\r\n" + caps + b"\r\nstCharSets\r\n" + cs + b"\r\nstHints\r\n").hex())
)");
  // Python prints the block as hex, since its bytes are no valid text in any single encoding. Two
  // digits make one byte, so "43" becomes C.
  std::string bytes;
  for (size_t i = 0; i + 1 < block.size(); i += 2) bytes += static_cast<char>(std::stoi(block.substr(i, 2), nullptr, 16));
  Form f;
  f.lang->ReadTranslationData(bytes);
  // Each column is decoded with the code page of the charset that stCharSets names for that
  // column. That section stands after the captions in the block, so the texts cannot be decoded
  // until the sections have been read.
  EXPECT_EQ(Lines(*f.lang->Captions()), (std::vector<std::string>{E("Label1", {"Café", "电压", "전압", "電圧", "При"})}));
  // 26 characters cover the key (12), its delimiter, the first charset name (12) and the delimiter
  // after it.
  EXPECT_EQ(f.lang->CharSets()->Get(0).substr(0, 26), "TfrmFileTest\1ANSI_CHARSET\1") << "CharSets stay as read";
  // One charset number per language in column order, taken from the names in the CharSets line:
  // ANSI 0, GB2312 134, HANGEUL 129, SHIFTJIS 128, RUSSIAN 204.
  EXPECT_EQ(f.lang->CS_Array, (std::vector<int32_t>{0, 134, 129, 128, 204}));

  // One "_Unicode" header among plain ones: nothing is decoded per language.
  Form g;
  // The two bytes B5 E7 would be one Chinese character in code page 936. Because one header in the
  // block ends in _Unicode, they are taken as two separate characters, U+00B5 and U+00E7, which
  // are C2 B5 and C3 A7 in UTF-8.
  g.lang->ReadTranslationData(std::string("stCaptions\r\nLabel1\1\xB5\xE7\1\r\nstHints_Unicode\r\nx\r\nstFonts\r\n"));
  EXPECT_EQ(g.lang->Captions()->Get(0), "Label1\1\xC2\xB5\xC3\xA7\1");
}

TEST(TranslationData, CharsetNamesAndValuesEx) {
  EXPECT_EQ(CharsetFromName("GB2312_CHARSET"), 134);
  // Charset names are compared with their letter case. A name that is not recognised, the empty
  // one included, gives 1, and the code page for that is 1252.
  EXPECT_EQ(CharsetFromName("gb2312_charset"), 1);
  EXPECT_EQ(CharsetFromName(""), 1);
  EXPECT_EQ(CharsetCodePage(1), 1252);
  EXPECT_EQ(CharsetBytesToWide("\xFF\xFF", 134), "\xEF\xBF\xBD\xEF\xBF\xBD") << "undecodable bytes become U+FFFD";

  // Strings holding NUL bytes are built with an explicit length, as the constructor would
  // otherwise stop at the first one. The cases show that reading starts after the bytes FF FE,
  // that bytes in front of them are skipped, and that a block without them is taken as older ANSI
  // text.
  struct Case {
    std::string bytes;
    std::string values;
  } cases[] = {
      {"", ""},
      {std::string("\xFF\xFE\x31\x00\x30\x00\x01\x00", 8), "10\1"},
      {std::string("\x4F\x04\x4E\x00\xFF\xFE\x35\x00\x01\x00", 10), "5\1"},
      {std::string("\xFF\xFE\x35", 3), "5\1"},  // an odd last byte is a character of its own
      {"7\1" "8\1", "7\1" "8\1"},               // older ANSI form
      {std::string("\xFF\xFE\x00\x00\x01\x00", 6), std::string("\0\1", 2)},  // stored NUL values load
  };
  for (const auto& c : cases) {
    TlxExtendedItem item;
    item.ReadValuesEx(c.bytes, D);
    EXPECT_EQ(item.ValuesText(D), c.values) << Hex(c.bytes);
  }
  TlxExtendedItem item;
  // Three values: 281, an empty one, and one with a line break inside. Both the empty column and
  // the break have to survive the trip through the stored block.
  item.SetValuesText("281\1\1x\r\ny\1", D);
  TlxExtendedItem back;
  back.ReadValuesEx(item.WriteValuesEx(D), D);
  EXPECT_EQ(back.ValuesText(D), item.ValuesText(D));
  EXPECT_EQ(TlxExtendedItem().WriteValuesEx(D), "") << "empty Values write no block";
}

TEST(TranslationData, WriteReadRoundTripAndAncestors) {
  Form a;
  Fill(*a.lang);
  // This text consists of the very characters that stand for CR and LF in the stored block. The
  // reader cannot tell them from a masked break, so they are the one entry that does not come back
  // as written.
  a.lang->Captions()->Add(E("Label2", {"\x19\x1A", "é"}));
  Form b;
  b.lang->ReadTranslationData(a.lang->WriteTranslationData());
  // The loop leaves out Captions, whose Label2 entry differs on purpose and is checked by itself
  // below.
  for (int k = stHints; k <= stCharSets; ++k) {
    EXPECT_EQ(Lines(*b.lang->List(static_cast<TStringsType>(k))), Lines(*a.lang->List(static_cast<TStringsType>(k)))) << k;
  }
  EXPECT_EQ(b.lang->Captions()->Get(2), E("Label2", {"\r\n", "é"})) << "stored U+0019/U+001A come back as CR LF";

  EXPECT_TRUE(a.lang->HasTranslationData(nullptr));
  // The component is compared with itself here, which stands for an ancestor with the same lists:
  // there is nothing of its own to store.
  EXPECT_FALSE(b.lang->HasTranslationData(b.lang)) << "same lists as the ancestor";
  // Here the lists differ, in Label2 at least: a holds U+0019 and U+001A where b now holds CR LF.
  EXPECT_TRUE(b.lang->HasTranslationData(a.lang));
  // With this flag the inherited data is used, so no block is written even though the lists
  // differ.
  b.lang->UseInheritedData = true;
  EXPECT_FALSE(b.lang->HasTranslationData(a.lang));
}

// There is nothing to compare: the readers have to take any damaged block without throwing, since
// an exception that leaves a test body makes gtest fail the test.
TEST(TranslationData, ReadersOfDamagedBlocksNeverCrash) {
  Form a;
  Fill(*a.lang);
  const std::string block = a.lang->WriteTranslationData();
  std::mt19937 rng(qmtest::FuzzSeed(42));
  for (int i = 0; i < 500; ++i) {
    // A new form each round, so one damaged block cannot influence the next read and a failure
    // depends on a single input.
    Form f;
    // The extra characters passed along are ones with a meaning in the block: line breaks, the
    // value delimiter, NUL and a masked CR. The length 5 is given because the string contains a
    // NUL.
    f.lang->ReadTranslationData(qmtest::Mutate(block, rng, std::string("\r\n\1\0\x19", 5)));
    TlxExtendedItem item;
    item.ReadValuesEx(qmtest::Mutate(std::string("\x4F\x04\x4E\x00\xFF\xFE\x35\x00\x01\x00", 10), rng), D);
  }
}

// ---- binary language files ---------------------------------------------------------------------

TEST(BinaryFile, HeaderChecks) {
  TLXBFileManager m;
  // The four inputs are an empty file, a header cut short, the 41 characters of the header without
  // the NUL that ends it, and a full-length file start with one letter in the wrong case. The last
  // shows that the header is compared exactly.
  for (std::string bytes : {std::string(), std::string("LXB file"), std::string("LXB file: TlxLang binary translation data", 41),
                            std::string("LXB file: TlxLang binary translation datA\0\0\0\0\0", 46)}) {
    try {
      m.ReadAllFromStream(bytes);
      // Reached only when the reader accepted the bytes; without it a missing exception would pass
      // unnoticed.
      ADD_FAILURE() << bytes;
    } catch (const ELanguageError& e) {
      EXPECT_STREQ(e.what(), "Unrecognized stream format!");
    }
  }
  // 41 characters of text and the closing NUL.
  EXPECT_EQ(m.LXBHeader().size(), 42u);
}

TEST(BinaryFile, SavingKeepsOtherFormsAndReplacesInPlace) {
  qmtest::TempDir dir;
  const std::string file = (dir / "forms.lxb").string();
  std::vector<std::unique_ptr<Form>> forms;
  // Each form saves into the same file in turn. A save must read what is there, keep the entries
  // of the other classes and add its own.
  for (const char* cls : {"TFormA", "TFormB", "TFormC"}) {
    forms.push_back(std::make_unique<Form>(true, cls));
    forms.back()->lang->Captions()->Add(E(cls, {std::string("caption of ") + cls}));
    forms.back()->lang->SaveAllToBinaryFile(file);
  }
  // The second form is saved again with a changed caption after all three are in the file. Its
  // entry must be replaced where it stands: four components are expected after TFormD, and TFormB
  // is still at index 1.
  forms[1]->lang->Captions()->Put(0, E("TFormB", {"changed"}));
  forms[1]->lang->SaveAllToBinaryFile(file);
  Form d(true, "TFormD");
  d.lang->SaveAllToBinaryFile(file);

  TLXBFileManager m;
  // Filled beforehand so that the empty name seen after reading proves the reader set it.
  m.CommentsFileName = "unused";
  m.ReadAllFromFile(file);
  ASSERT_EQ(m.CompCount(), 4);
  EXPECT_EQ(m.OwnerNames(0), "TFormA");
  EXPECT_EQ(m.OwnerNames(1), "TFormB");
  EXPECT_EQ(m.OwnerNames(3), "TFormD");
  EXPECT_EQ(m.lxComponents(1)->Captions()->Get(0), E("TFormB", {"changed"}));
  EXPECT_EQ(m.CommentsFileName, "") << "a zero trailer length reads as an empty name";
  EXPECT_STREQ(m.lxComponents(0)->ClassName().c_str(), "TlxLangLinked");
}

TEST(BinaryFile, LoadingOneComponent) {
  Form a;
  Fill(*a.lang);
  a.lang->Captions()->Add(E("Label9", {"x"}));
  // The owner's line stands third in the stored Captions.
  const std::string own = a.lang->Captions()->Get(0);
  // Moves the owner's line from the front to the end, so that finding it first after loading is
  // the reader's work and not the order of the file.
  a.lang->Captions()->Delete(0);
  a.lang->Captions()->Add(own);
  TLXBFileManager m;
  m.Add(a.lang);
  m.FixedLanguages.Add("Korean");
  m.CommentsFileName = "notes.txt";
  const std::string bytes = m.SaveToStream();

  Form b;
  // The receiving component uses a tab as its delimiter while the file was written with 1, so each
  // loaded line has to be converted.
  b.lang->SetLangDelim(9);
  TLXBFileManager r;
  r.LoadFromStream(b.lang, "TfrmFileTest", bytes);
  ASSERT_EQ(b.lang->Captions()->Count(), 3);
  EXPECT_EQ(b.lang->Captions()->Get(0).rfind("TfrmFileTest\t", 0), 0u) << "the owner's line comes first";
  EXPECT_EQ(b.lang->Captions()->Get(0), "TfrmFileTest\tForm\tFiche\t窗体\t폼\tフォーム\t") << "delimiter 1 becomes 9";
  EXPECT_EQ(Lines(*b.lang->LangNames()), kNames);
  ASSERT_EQ(b.lang->ExtendedTranslations.Count(), 1);
  auto* item = static_cast<TlxExtendedItem*>(b.lang->ExtendedTranslations.Items(0));
  EXPECT_EQ(item->Identifier, "Panel1.Width");
  // Fill sets an identifier and values but no type, so the stored item does not know it. The
  // loader finds it by resolving Panel1.Width on the receiving form, where Width is an integer.
  EXPECT_EQ(item->PropertyType, plat::tkInteger) << "recomputed from the path on this form";
  EXPECT_EQ(Lines(r.FixedLanguages), std::vector<std::string>{"Korean"});

  Form c;
  // The file holds TfrmFileTest only. Asking for another class has to leave the lists, the names,
  // the active language and the lookup as they were.
  const State before = StateOf(*c.lang);
  r.LoadFromStream(c.lang, "TOtherForm", bytes);
  EXPECT_EQ(StateOf(*c.lang), before) << "no entry leaves the component unchanged";

  TLXBFileManager all;
  all.ReadAllFromStream(bytes);
  EXPECT_EQ(all.CommentsFileName, "notes.txt");
}

TEST(BinaryFile, PythonReadsOursAndWeReadPythons) {
  QM_REQUIRE_TOOL("/usr/bin/python3");
  qmtest::TempDir dir;
  Form a;
  Fill(*a.lang);
  TLXBFileManager m;
  m.Add(a.lang);
  m.FixedLanguages.Add("Japanese");
  m.CommentsFileName = "c.txt";
  qmtest::WriteFile(dir / "ours.lxb", m.SaveToStream());
  // The framing read field by field with struct, the block found and decoded.
  const std::string out = Python(R"(
import struct, sys
b = open(sys.argv[1] if len(sys.argv) > 1 else ")" + (dir / "ours.lxb").string() + R"(", "rb").read()
assert b[:42] == b"LXB file: TlxLang binary translation data\0"
c, f = struct.unpack_from("<HH", b, 42)
fixed = b[46:46 + f].decode("cp1252")
p = 46 + f
l, = struct.unpack_from("<H", b, p); name = b[p + 2:p + 2 + l].decode(); off, = struct.unpack_from("<I", b, p + 2 + l)
assert b[off:off + 4] == b"TPF0"
key = bytes([15]) + b"TranslationData" + bytes([10])
i = b.index(key, off) + len(key)
n, = struct.unpack_from("<I", b, i)
block = b[i + 4:i + 4 + n].decode("utf-16-le")
end = i + 4 + n + 1
k, = struct.unpack_from("<H", b, end)
trailer = b[end + 2:end + 2 + k].decode("utf-16-le")
assert end + 2 + k == len(b)
print(c, repr(fixed), name, block.splitlines()[1].split("\x01")[1], trailer)
)");
  // The fixed languages are stored as lines, hence the line break after Japanese. Form is the
  // first text of the first caption entry, which shows the block was found at the right place.
  EXPECT_EQ(out, "1 'Japanese\\r\\n' TfrmFileTest Form c.txt\n");

  // A file built by Python alone: one entry with a few properties and a block.
  const std::string theirs = Python(R"(
import struct, sys
def s8(t): t = t.encode(); return bytes([len(t)]) + t
block = "stCaptions_Unicode\r\nLabel1\x01Hi\x01Salut\x01\r\nstStrings_Unicode\r\nIDS_1\x01One\x01Un\x01\r\n".encode("utf-16-le")
comp = b"TPF0" + s8("TlxLang") + s8("lxLang1") + s8("LangNames") + bytes([1]) + \
       b"".join(bytes([20]) + struct.pack("<I", len(n)) + n.encode() for n in ["English", "French"]) + b"\0" + \
       s8("StoreAsUTF8") + bytes([9]) + s8("TranslationData") + bytes([10]) + struct.pack("<I", len(block)) + block + b"\0"
fixed = b""
name = b"TfrmFileTest"
head = b"LXB file: TlxLang binary translation data\0" + struct.pack("<HH", 1, len(fixed)) + fixed
off = len(head) + 2 + len(name) + 4
data = head + struct.pack("<H", len(name)) + name + struct.pack("<I", off) + comp + struct.pack("<H", 0)
sys.stdout.write(data.hex())
)");
  // Python's offset for this file is 46 + 2 + 12 + 4 = 64: the header with its two numbers, the
  // name length, the 12 letters of the class name and the offset field itself. The component data
  // has to start exactly there.
  std::string bytes;
  for (size_t i = 0; i + 1 < theirs.size(); i += 2) bytes += static_cast<char>(std::stoi(theirs.substr(i, 2), nullptr, 16));
  Form b;
  b.lang->LoadAllFromBinaryStream(bytes);
  // The two stored names replace the five the form was created with, so language 2 below means the
  // second name of the file.
  EXPECT_EQ(Lines(*b.lang->LangNames()), (std::vector<std::string>{"English", "French"}));
  EXPECT_TRUE(b.lang->StoreAsUTF8);
  EXPECT_EQ(b.lang->Captions()->Get(0), E("Label1", {"Hi", "Salut"}));
  b.lang->SetActiveLanguage(2);
  EXPECT_EQ(b.lang->GetTextOrDefault("IDS_1"), "Un");
}

// ---- text language files -------------------------------------------------------------------------

TEST(TextFile, ReadingCases) {
  const std::string names = "[Language names - for internal use only!]\r\nLanguage_1=English\r\nLanguage_2=French\r\n";
  // Points the cases settle: the class prefix of a key matches in any letter case, the component
  // name frmFileTest works as a prefix too, and keys of other forms or without a prefix are
  // skipped. Columns-0+ in a key stands for Columns[0], and a value without a separator belongs to
  // language 1.
  struct Case {
    const char* name;
    std::string file;
    TStringsType kind;
    std::vector<std::string> lines;
  } cases[] = {
      {"UTF-8 without mark but IsUTF8File", "[OPTIONS]\r\nIsUTF8File=1\r\n" + names +
                                                "[Captions]\r\nTfrmFileTest.Label1=Grün~!@#Vert~!@#\r\n",
       stCaptions, {E("Label1", {"Grün", "Vert"})}},
      {"other forms and foreign keys ignored", "[OPTIONS]\r\nIsUTF8File=1\r\n[Captions]\r\nTOther.Label1=x~!@#\r\nLabel1=y~!@#\r\n"
                                               "tfrmfiletest.Panel1=z~!@#\r\nfrmFileTest.Label1=n~!@#\r\n",
       stCaptions, {"Label1\1n\1", "Panel1\1z\1"}},  // in the file's key order
      {"collection keys turn back into brackets", "[OPTIONS]\r\nIsUTF8File=1\r\n[Collections]\r\nTfrmFileTest.Panel1.Columns-0+.Caption=c~!@#\r\n",
       stCollections, {"Panel1.Columns[0].Caption\1c\1"}},
      {"a value without separator is language 1 only", "[OPTIONS]\r\nIsUTF8File=1\r\n[Hints]\r\nTfrmFileTest.Panel1=typed\r\n",
       stHints, {"Panel1\1typed\1"}},
      {"masked line breaks and own separator", "[OPTIONS]\r\nDELIMITER=|\r\nIsUTF8File=1\r\n[Strings]\r\n"
                                               "TfrmFileTest.IDS_1=a\x19\x1A" "b|c|\r\n",
       stStrings, {"IDS_1\1a\r\nb\1c\1"}},
      {"owner's own entry first", "[OPTIONS]\r\nIsUTF8File=1\r\n[Captions]\r\nTfrmFileTest.Label1=l~!@#\r\nTfrmFileTest.TfrmFileTest=f~!@#\r\n",
       stCaptions, {"TfrmFileTest\1f\1", "Label1\1l\1"}},
  };
  for (const auto& c : cases) {
    Form f;
    f.lang->DoNotTranslate.Add("Label9");
    EXPECT_GE(f.lang->LoadFromStream(c.kind, c.file, true), 0) << c.name;
    EXPECT_EQ(Lines(*f.lang->List(c.kind)), c.lines) << c.name;
  }
  // IsUTF8File without a byte-order mark is honoured by every loader, the all-lists one included.
  Form g;
  // The same bytes as in the first case, now through the loader for all lists, so that both ways
  // of loading treat the option alike.
  g.lang->LoadAllFromStream(cases[0].file, true, false);
  EXPECT_EQ(Lines(*g.lang->Captions()), cases[0].lines);
  EXPECT_EQ(Lines(*g.lang->LangNames()), (std::vector<std::string>{"English", "French"}));
  Form h;
  // A file that names no languages must not clear the component's own names.
  h.lang->LoadAllFromStream("[Captions]\r\nTfrmFileTest.Label1=a~!@#\r\n", true, false);
  EXPECT_EQ(Lines(*h.lang->LangNames()), kNames) << "no names section keeps the component's names";
}

TEST(TextFile, WritingKeepsOtherFormsAndHoldsEverySection) {
  // This form goes into the file first, so the later save of another form has something that it
  // could lose.
  Form other(false, "TOtherForm");
  other.lang->StoreAsUTF8 = true;
  other.lang->Captions()->Add(E("Button1", {"OK", "D'accord"}));
  other.lang->Collections()->Add(E("List1.Items[2].Caption", {"c"}));
  std::string file;
  // Returns the number of entries written. The text is added to the same string, and each later
  // save reads that string back in as the existing file.
  EXPECT_EQ(other.lang->SaveToStream(stCaptions, file, "~!@#"), 1);
  EXPECT_EQ(other.lang->SaveToStream(stCollections, file, "~!@#"), 1);
  EXPECT_NE(file.find("TOtherForm.List1.Items-2+.Caption=c~!@#"), std::string::npos);

  Form f;
  f.lang->StoreAsUTF8 = true;
  Fill(*f.lang);
  // Writes the same [Captions] section that the other form already used; both forms' keys have to
  // be in it afterwards.
  f.lang->SaveToStream(stCaptions, file, "~!@#");
  EXPECT_NE(file.find("TOtherForm.Button1=OK~!@#D'accord~!@#"), std::string::npos);
  EXPECT_NE(file.find("TfrmFileTest.Label1=Hello~!@#"), std::string::npos);
  EXPECT_EQ(file.substr(0, 5), "\xEF\xBB\xBF\r\n") << "mark, then an empty first line";

  std::string all;
  f.lang->SaveAllToStream(all, "~!@#");
  for (const char* section : {"[Captions]", "[Hints]", "[Strings]", "[CharSets]", "[Extended]", "[OPTIONS]",
                              "[Language names - for internal use only!]", "[Dialogs]"})
    EXPECT_NE(all.find(section), std::string::npos) << section;
  // Fill gives the item no property type, so the file states it as unknown.
  EXPECT_NE(all.find("TfrmFileTest.Panel1.Width_TypeKind=tkUnknown"), std::string::npos);
  // CR becomes U+0019 and LF becomes U+001A, each by itself: the CR LF in the first text gives
  // both characters, the lone LF in the second gives one.
  EXPECT_NE(all.find("TfrmFileTest.Panel1=Two\x19\x1Alines~!@#Deux\x1Alignes~!@#"), std::string::npos);

  Form back;
  back.lang->LoadAllFromStream(all, true, false);
  // A text file keeps its keys sorted: the lists come back with the same lines.
  auto sorted = [](const plat::TStrings& l) {
    // Sorts copies, leaving the lists themselves in their order.
    auto v = Lines(l);
    std::sort(v.begin(), v.end());
    return v;
  };
  for (int k = stCaptions; k <= stCharSets; ++k)
    EXPECT_EQ(sorted(*back.lang->List(static_cast<TStringsType>(k))), sorted(*f.lang->List(static_cast<TStringsType>(k)))) << k;
  ASSERT_EQ(back.lang->ExtendedTranslations.Count(), 1);
  // The literal is split because an octal escape takes up to three digits: unsplit, \1300 would be
  // read as the character \130 followed by 0.
  EXPECT_EQ(static_cast<TlxExtendedItem*>(back.lang->ExtendedTranslations.Items(0))->ValuesText(D), "281\1\1" "300\1\1\1");
}

TEST(TextFile, WritersRefuseATextHoldingTheSeparator) {
  // Written as it is, "b~!@#c" would come back as two texts, the second in another language.
  Form f;
  f.lang->StoreAsUTF8 = true;
  // The second text contains the separator used in the first attempts, so a reader would split it
  // into two columns.
  f.lang->Captions()->Add(E("Label1", {"a", "b~!@#c"}));
  auto* item = static_cast<TlxExtendedItem*>(f.lang->ExtendedTranslations.Add());
  item->Identifier = "Panel1.Hint";
  item->SetValuesText(E("", {"x~!@#y", "z"}).substr(1), D);
  std::string file;
  // Both writers must refuse, the one for lists and the one for extended translations, since each
  // joins texts with the separator.
  EXPECT_THROW(f.lang->SaveToStream(stCaptions, file, "~!@#"), ELanguageError);
  EXPECT_THROW(f.lang->SaveExtendedToStream(file, "~!@#"), ELanguageError);
  // Another separator holds them.
  EXPECT_EQ(f.lang->SaveToStream(stCaptions, file, "|"), 1);
  f.lang->SaveExtendedToStream(file, "|");
  Form back;
  // No separator is passed to the loader: the file has to name "|" itself, otherwise the texts
  // could not come back whole.
  back.lang->LoadAllFromStream(file, true, true);
  EXPECT_EQ(Lines(*back.lang->Captions()), (std::vector<std::string>{E("Label1", {"a", "b~!@#c"})}));
  ASSERT_EQ(back.lang->ExtendedTranslations.Count(), 1);
  EXPECT_EQ(static_cast<TlxExtendedItem*>(back.lang->ExtendedTranslations.Items(0))->ValuesText(D), E("", {"x~!@#y", "z"}).substr(1));
}

TEST(TextFile, AnsiFilesUsePerLanguageCodePages) {
  QM_REQUIRE_TOOL("/usr/bin/python3");
  qmtest::TempDir dir;
  // Python writes an ANSI file whose values are each in their language's code page.
  Python(R"(
v = "~!@#".join([u"Caf\u00e9".encode("cp1252").decode("latin-1"), u"\u7535\u538b".encode("cp936").decode("latin-1"),
                 u"\uc804\uc555".encode("cp949").decode("latin-1"), u"\u96fb\u5727".encode("cp932").decode("latin-1"),
                 u"\u041f\u0440\u0438".encode("cp1251").decode("latin-1")]) + "~!@#"
cs = "~!@#".join(["ANSI_CHARSET", "GB2312_CHARSET", "HANGEUL_CHARSET", "SHIFTJIS_CHARSET", "RUSSIAN_CHARSET"]) + "~!@#"
text = "\r\n[CharSets]\r\nTfrmFileTest.TfrmFileTest=" + cs + "\r\n\r\n[Captions]\r\nTfrmFileTest.Label1=" + v + "\r\n"
open(")" + (dir / "ansi.lng").string() + R"(", "wb").write(text.encode("latin-1"))
)");
  Form f;
  // The file has no byte-order mark and no IsUTF8File, so each text is decoded by the charset of
  // its column in the [CharSets] section.
  f.lang->LoadAllFromFile((dir / "ansi.lng").string(), true);
  ASSERT_EQ(f.lang->Captions()->Count(), 1);
  EXPECT_EQ(f.lang->Captions()->Get(0), E("Label1", {"Café", "电压", "전압", "電圧", "При"}));

  // Written back as ANSI, Python decodes each value with its language's code page.
  f.lang->SaveAllToFile((dir / "back.lng").string(), "~!@#");
  // Latin-1 maps each byte to the character of the same number, so Python can handle the file as
  // text and get the original bytes back with encode. The split leaves an empty piece after the
  // last separator, which zip drops because there are five code pages.
  const std::string out = Python(R"(
import configparser
p = configparser.ConfigParser(interpolation=None, strict=False)
p.optionxform = str
p.read_string(open(")" + (dir / "back.lng").string() + R"(", "rb").read().decode("latin-1"))
vals = p["Captions"]["TfrmFileTest.Label1"].split("~!@#")
cps = ["cp1252", "cp936", "cp949", "cp932", "cp1251"]
print("|".join(v.encode("latin-1").decode(cp) for v, cp in zip(vals, cps)))
)");
  EXPECT_EQ(out, "Café|电压|전압|電圧|При\n");
}

TEST(TextFile, ConfigParserReadsOursAndWeReadItsFiles) {
  QM_REQUIRE_TOOL("/usr/bin/python3");
  qmtest::TempDir dir;
  const std::string ours = (dir / "ours.lng").string();
  Form f;
  f.lang->StoreAsUTF8 = true;
  Fill(*f.lang);
  f.lang->SaveAllToFile(ours, "~!@#");
  f.lang->SaveAllToFile(ours, "~!@#");  // a second write reads and keeps the first
  // With strict=True the parser raises on a section or key that appears twice, so a second save
  // that appended instead of merging would fail here. Setting optionxform to str keeps the letter
  // case of the keys, and utf-8-sig removes the byte-order mark.
  const std::string read = Python(R"(
import configparser
p = configparser.ConfigParser(interpolation=None, strict=True)
p.optionxform = str
p.read(")" + ours + R"(", encoding="utf-8-sig")
print(p["OPTIONS"]["IsUTF8File"], p["Strings"]["TfrmFileTest.IDS_1"], p["Language names - for internal use only!"]["Language_3"])
)");
  // The value still ends with its separator; the space after it comes from print.
  EXPECT_EQ(read, "1 Voltage~!@#Tension~!@#电压~!@#전압~!@#電圧~!@# Chinese\n");

  const std::string theirs = (dir / "theirs.lng").string();
  // configparser writes its file without a byte-order mark. Spaces around the equals sign are
  // switched off so that they do not become part of a key or a text.
  Python(R"(
import configparser
p = configparser.ConfigParser(interpolation=None)
p.optionxform = str
p["OPTIONS"] = {"DELIMITER": "~!@#", "IsUTF8File": "1"}
p["Language names - for internal use only!"] = {"Language_1": "English", "Language_2": "Korean"}
p["Strings"] = {"TfrmFileTest.IDS_1": "One~!@#\ud558\ub098~!@#"}
with open(")" + theirs + R"(", "w", encoding="utf-8") as fh: p.write(fh, space_around_delimiters=False)
)");
  Form g;
  g.lang->LoadAllFromFile(theirs, true);
  // Korean is language 2 in this file although it is column 4 in kNames, so the lookup works only
  // when the names were taken from the file along with the texts.
  g.lang->SetActiveLanguage(2);
  EXPECT_EQ(g.lang->GetTextOrDefault("IDS_1"), "하나");
}

// ---- merging and loading one language -------------------------------------------------------------

TEST(Merging, ColumnsFollowTheLanguageNames) {
  qmtest::TempDir dir;
  const std::string file = (dir / "m.lng").string();
  // The file lists English, Korean and french, in another order than the component and with one
  // name in other letter case. Its columns therefore have to be matched by name and not by
  // position.
  qmtest::WriteFile(file, "\xEF\xBB\xBF[OPTIONS]\r\nIsUTF8File=1\r\n[Language names - for internal use only!]\r\n"
                          "Language_1=English\r\nLanguage_2=Korean\r\nLanguage_3=french\r\n[Captions]\r\n"
                          "TfrmFileTest.Label1=Hello~!@#안녕~!@#Salut~!@#\r\n");
  Form f;
  f.lang->Captions()->Add(E("Label1", {"old", "", "", "", ""}));
  // Panel1 does not occur in the file; merging must leave such a line alone, where a plain load
  // would replace the list.
  f.lang->Captions()->Add(E("Panel1", {"kept", "", "", "", ""}));
  EXPECT_TRUE(f.lang->MergeFromFile(stCaptions, file));
  // Salut is the file's third text and lands in column 2, French. The Korean text moves from
  // column 2 to column 4, and Chinese and Japanese stay empty.
  EXPECT_EQ(Lines(*f.lang->Captions()),
            (std::vector<std::string>{E("Label1", {"Hello", "Salut", "", "안녕", ""}), E("Panel1", {"kept", "", "", "", ""})}));
  EXPECT_EQ(Lines(*f.lang->LangNames()), kNames);

  Form linked(true);
  EXPECT_TRUE(linked.lang->MergeAllFromFile(file)) << "a linked component has no Dialogs or Locales to merge";
  Form g;
  g.lang->Captions()->Add(E("Label1", {"x"}));
  // A missing file is reported by the result, and the component keeps what it had.
  EXPECT_FALSE(g.lang->MergeAllFromFile((dir / "missing.lng").string()));
  EXPECT_EQ(Lines(*g.lang->Captions()), std::vector<std::string>{E("Label1", {"x"})});
}

TEST(Merging, StreamMergeKeepsOwnEntries) {
  Form f;
  f.lang->Strings()->Add(E("IDS_1", {"mine"}));
  f.lang->Strings()->Add(E("IDS_2", {"only mine"}));
  EXPECT_TRUE(f.lang->MergeFromStream(stStrings, "[OPTIONS]\r\nIsUTF8File=1\r\n[Strings]\r\nTfrmFileTest.ids_1=file~!@#\r\n"));
  // The keys match although their case differs. Unlike the merge of an inherited block, the line
  // here takes both the spelling and the text of the file.
  EXPECT_EQ(Lines(*f.lang->Strings()), (std::vector<std::string>{E("ids_1", {"file"}), E("IDS_2", {"only mine"})}));
  EXPECT_EQ(f.lang->GetTextOrDefault("IDS_2"), "only mine");
}

TEST(LoadLanguage, ByNameIntoTheMatchingColumn) {
  qmtest::TempDir dir;
  const std::string file = (dir / "fr.lng").string();
  qmtest::WriteFile(file, "\xEF\xBB\xBF[OPTIONS]\r\nIsUTF8File=1\r\n[Language names - for internal use only!]\r\n"
                          "Language_1=Spanish\r\nLanguage_2=French\r\n[Captions]\r\n"
                          "TfrmFileTest.Label1=Hola~!@#Deux\x19\x1Alignes~!@#\r\nTfrmFileTest.Panel1=Cinco~!@#Cinq~!@#\r\n"
                          "[Extended]\r\nTfrmFileTest.Panel1.Width=1~!@#2~!@#\r\nTfrmFileTest.Panel1.Width_TypeKind=tkInteger\r\n");
  Form f;
  f.lang->Captions()->Add(E("Label1", {"Hello", "", "", "", ""}));
  // Loads one column: French is the file's second language and the component's second name. The
  // English text Hello stays although the file has another first text, and Panel1, new to the
  // list, gets an empty English column.
  f.lang->LoadLanguage(file, "French");
  EXPECT_EQ(f.lang->Captions()->Get(0), E("Label1", {"Hello", "Deux\r\nlignes", "", "", ""}));
  EXPECT_EQ(f.lang->Captions()->Get(1), E("Panel1", {"", "Cinq", "", "", ""}));

  // The component has no such language, so the name is added as a sixth column. The file's first
  // column then goes there and not into column 1.
  f.lang->LoadLanguage(file, "Spanish");
  EXPECT_EQ(f.lang->NumOfLanguages(), 6);
  EXPECT_EQ(f.lang->LangNames()->Get(5), "Spanish");
  // Field 6 is the sixth text of the line; the key is not counted among them.
  EXPECT_EQ(GetDelimitedField(f.lang->Captions()->Get(0), D, 6), "Hola");
  auto* item = f.lang->FindExtended("Panel1.Width");
  ASSERT_NE(item, nullptr);
  // Values counts from 0, unlike the language numbers: French is at 1 and Spanish, the sixth
  // language, at 5.
  EXPECT_EQ(item->Values.Get(1), "2");
  EXPECT_EQ(item->Values.Get(5), "1");

  const State before = StateOf(*f.lang);
  // The file does not know German. By default this passes in silence and changes nothing; with
  // DoRaiseExceptions set it becomes an error that names the language and the file.
  f.lang->LoadLanguage(file, "German");
  EXPECT_EQ(StateOf(*f.lang), before);
  f.lang->DoRaiseExceptions = true;
  try {
    f.lang->LoadLanguageByProp(stCaptions, file, "German");
    ADD_FAILURE();
  } catch (const ELanguageError& e) {
    EXPECT_EQ(std::string(e.what()), "German not found in " + file);
  }
}

// ---- property paths ------------------------------------------------------------------------------

TEST(PropertyPaths, ValuesAsTextBothWays) {
  Form f;
  // Three lines are put in so that setting two below has to remove one.
  f.panel->Items()->Add("a");
  f.panel->Items()->Add("b c");
  f.panel->Items()->Add("d");
  // The paths cover a control, the form by its class name, a nested object, a set, a 64-bit and a
  // floating-point value, a string list as comma-separated text, an item of a collection, and a
  // component name in another letter case.
  struct Case {
    const char* path;
    const char* value;  // set, then read back
    const char* read;
  } cases[] = {
      {"Panel1.Width", "281", "281"},
      {"TfrmFileTest.Width", "640", "640"},
      {"Panel1.Font.Style", "fsBold,fsItalic", "fsBold,fsItalic"},
      {"Panel1.Font.Size", "12", "12"},
      {"Panel1.Big", "5000000000", "5000000000"},
      {"Panel1.Ratio", "1.5", "1.5"},
      {"Panel1.Items", "x,\"y z\"", "x,\"y z\""},
      {"Panel1.Columns[0].Caption", "Titre", "Titre"},
      {"label1.Caption", "Hi", "Hi"},
  };
  for (const auto& c : cases) {
    f.lang->SetPropValueByPath(c.path, c.value);
    EXPECT_EQ(f.lang->GetPropValueByPath(c.path), c.read) << c.path;
  }
  EXPECT_EQ(f.panel->Items()->Count(), 2) << "three lines set from two end with two";
  EXPECT_EQ(f.panel->Big, 5000000000) << "64-bit values are set whole";
  EXPECT_EQ(f.lang->GetPropTypeByPath("Panel1.Items"), plat::tkClass);
  EXPECT_EQ(f.lang->GetPropTypeByPath("Panel1.Font.Style"), plat::tkSet);
  EXPECT_EQ(f.lang->GetPropTypeByPath("Nothing.Width"), plat::tkUnknown);

  // Values that do not convert, and paths that do not resolve, change nothing.
  for (const char* bad : {"Panel1.Font.Style=fsBold,fsWide", "Panel1.Width=12x", "Panel1.Width=", "Panel1.Columns[5].Caption=x",
                          "Panel1.Columns[z].Caption=x", "Panel1.Font.Size=99999999999"}) {
    // Splits at the first equals sign, so "Panel1.Width=" tests an empty value.
    const std::string s(bad);
    const std::string path = s.substr(0, s.find('=')), value = s.substr(s.find('=') + 1);
    // Reads the value first and compares after the failed set. For a set such as fsBold,fsWide
    // this also shows that the valid name is not applied alone, and 99999999999 shows that a
    // number beyond 32 bits is not cut to fit.
    const std::string before = f.lang->GetPropValueByPath(path);
    f.lang->SetPropValueByPath(path, value);
    EXPECT_EQ(f.lang->GetPropValueByPath(path), before) << bad;
  }
  EXPECT_EQ(f.lang->GetPropValueByPath("Panel1.Columns[5].Caption"), "");
}

TEST(PropertyPaths, ApplyingTheActiveLanguage) {
  Form f;
  auto* item = static_cast<TlxExtendedItem*>(f.lang->ExtendedTranslations.Add());
  item->Identifier = "Panel1.Width";
  // Five columns with a text in the first one only, which the steps below use to tell an empty
  // column from a filled one.
  item->SetValuesText("281\1\1\1\1\1", D);
  f.lang->ChangeLangForExtended();
  EXPECT_EQ(f.panel->Width, 281);
  // A value that occurs in no column, so that a later assignment is visible.
  f.panel->Width = 7;
  // The Chinese column is empty. An empty text is not applied, so the width stays 7.
  f.lang->SetActiveLanguage(3);
  f.lang->ChangeLangForExtended();
  EXPECT_EQ(f.panel->Width, 7);
  // With the default language in use, an empty column falls back to the default text, and 281 is
  // applied again.
  f.lang->SetUseDefaultLanguage(true);
  f.lang->ChangeLangForExtended();
  EXPECT_EQ(f.panel->Width, 281);

  // The item is tied to the component while its identifier still has an old name. From here on the
  // component's current name counts, for the reported identifier as well as for the search.
  item->RelComponent = f.panel;
  item->Identifier = "OldName.Width";
  EXPECT_EQ(f.lang->ReportedIdentifier(*item), "Panel1.Width") << "reported with the component's current name";
  EXPECT_EQ(f.lang->FindExtended("panel1.width"), item);
}

// ---- the program's language data through both formats --------------------------------------------

TEST(LanguageData, TextToBinaryAndBackGivesTheSameBytes) {
  const std::string text(LanguageDataBytes());
  const std::string lxb = TextFileToBinary(text);
  // The text has to return byte for byte, so the program's own language data serves as a large
  // sample for both converters.
  EXPECT_EQ(BinaryFileToText(lxb), text);
  EXPECT_EQ(TextFileToBinary(BinaryFileToText(lxb)), lxb);
  std::vector<std::string> owners = OwnerClassesOfTextFile(text);
  EXPECT_NE(std::find(owners.begin(), owners.end(), "TdmLang"), owners.end());

  // The data module's entry read from the binary file answers the same lookups as the text.
  TlxFormStandIn a("TdmLang"), b("TdmLang");
  auto* fromText = new TlxLang(&a);
  auto* fromBinary = new TlxLang(&b);
  fromText->LoadAllFromStream(text, true, true);
  fromBinary->LoadAllFromBinaryStream(lxb);
  // Compared without sorting: both ways of loading must give the lines in the same order.
  for (int k = stCaptions; k <= stCharSets; ++k)
    EXPECT_EQ(Lines(*fromBinary->List(static_cast<TStringsType>(k))), Lines(*fromText->List(static_cast<TStringsType>(k))));
  EXPECT_EQ(LanguageNamesOfFile(lxb, true), kNames);
  EXPECT_EQ(LanguageNamesOfFile(text, false), kNames);
}

TEST(LanguageData, LxtoolConvertsAndReportsErrors) {
  const std::filesystem::path tool = qmtest::BinaryDir() / "tools/lxtool/lxtool";
  ASSERT_TRUE(std::filesystem::exists(tool)) << tool;
  qmtest::TempDir dir;
  const std::string src = (qmtest::SourceDir() / "lib/localisation/data/quellmark.lang").string();
  // Standard error is joined to the output, because the tool's error messages are part of what is
  // checked.
  auto run = [&](const std::string& args) { return qmtest::Run(qmtest::ShellQuote(tool.string()) + " " + args + " 2>&1"); };
  EXPECT_EQ(run("to-lxb " + qmtest::ShellQuote(src) + " " + (dir / "a.lxb").string()).exitCode, 0);
  EXPECT_EQ(run("to-text " + (dir / "a.lxb").string() + " " + (dir / "b.lang").string()).exitCode, 0);
  EXPECT_EQ(qmtest::ReadFile(dir / "b.lang"), qmtest::ReadFile(src));
  EXPECT_EQ(run("names " + (dir / "a.lxb").string()).output, "English\nFrench\nChinese\nKorean\nJapanese\n");
  qmtest::WriteFile(dir / "bad.lxb", "LXB file");
  const auto bad = run("to-text " + (dir / "bad.lxb").string() + " " + (dir / "c.lang").string());
  EXPECT_EQ(bad.exitCode, 1);
  EXPECT_EQ(bad.output, "lxtool: Unrecognized stream format!\n");
  // A failed conversion must not leave an output file behind that could be taken for a result.
  EXPECT_FALSE(std::filesystem::exists(dir / "c.lang"));
  // What the binary form cannot keep is refused, and nothing is written.
  qmtest::WriteFile(dir / "form.lang", "\xEF\xBB\xBF\r\n[OPTIONS]\r\nIsUTF8File=1\r\n[Dialogs]\r\nTfrmX.OK=OK~!@#\r\n");
  const auto refused = run("to-lxb " + (dir / "form.lang").string() + " " + (dir / "form.lxb").string());
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_EQ(refused.output,
            "lxtool: [Dialogs] TfrmX.OK: only the language data module (TdmLang) holds dialog captions and locales\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "form.lxb"));
  EXPECT_EQ(run("frobnicate").exitCode, 1);
}

// ---- conversions that keep everything or refuse ----------------------------------------------------

namespace {

// A text file read without the program's INI code: [section] -> key -> value, sections and keys
// compared in ASCII lower case; "utf8" when it starts with a byte-order mark.
struct RawLangFile {
  bool utf8 = false;
  // Holds when the file has no DELIMITER entry of its own.
  std::string separator = "~!@#";
  std::map<std::string, std::map<std::string, std::string>> sections;
};

// Changes ASCII letters only. Bytes from 0x80 up pass unchanged, so UTF-8 sequences stay whole and
// no locale plays a part.
std::string LowerAscii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}

RawLangFile ParseRaw(std::string_view bytes) {
  RawLangFile f;
  // The mark is noted and removed before the first line is read, or it would stick to that line.
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") f.utf8 = true, bytes.remove_prefix(3);
  std::string section;
  while (!bytes.empty()) {
    size_t end = bytes.find('\n');
    std::string_view line = bytes.substr(0, end);
    // The last line may have no line break: find then gives npos, the line is the whole rest, and
    // everything is removed, which ends the loop.
    bytes.remove_prefix(end == std::string_view::npos ? bytes.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line[0] == ';') continue;
    if (line.front() == '[' && line.back() == ']') {
      section = LowerAscii(std::string(line.substr(1, line.size() - 2)));
      continue;
    }
    const size_t eq = line.find('=');
    // A line without an equals sign becomes a key with an empty value. emplace keeps the first of
    // two equal keys, so a repeated key does not overwrite it.
    f.sections[section].emplace(LowerAscii(std::string(line.substr(0, eq))),
                                eq == std::string_view::npos ? std::string() : std::string(line.substr(eq + 1)));
  }
  // Looked up after the whole file is parsed, so [OPTIONS] may stand behind the sections whose
  // texts it concerns.
  if (auto o = f.sections.find("options"); o != f.sections.end())
    if (auto d = o->second.find("delimiter"); d != o->second.end()) f.separator = d->second;
  return f;
}

// The texts of an entry; empty ones at the end name languages without text.
std::vector<std::string> SplitValues(std::string_view v, const std::string& S) {
  std::vector<std::string> out;
  // Takes one text up to each separator and cuts it off together with the separator. S must not be
  // empty, as an empty one is found at 0 each time and the loop would not advance.
  for (size_t p; (p = v.find(S)) != std::string_view::npos; v.remove_prefix(p + S.size())) out.emplace_back(v.substr(0, p));
  // The rest after the last separator counts as a text too, so a value typed without a closing
  // separator is not lost. "a|b|" gives a, b and an empty rest that is dropped; "a" and "a|" give
  // the same result.
  out.emplace_back(v);
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

// Every entry of the lists and extended translations of one text file is in the other with the same
// values, and nothing more.
void ExpectSameEntries(const std::string& a, const std::string& b, const std::string& what) {
  const RawLangFile x = ParseRaw(a), y = ParseRaw(b);
  EXPECT_EQ(x.utf8, y.utf8) << what;
  auto entries = [](const RawLangFile& f) {
    std::map<std::string, std::vector<std::string>> out;
    for (const auto& [section, keys] : f.sections) {
      // Options and language names are left out, as a converted file may state them differently,
      // with another separator for instance. The separator still counts, since each file's values
      // are split with its own.
      if (section == "options" || section.rfind("language names", 0) == 0) continue;
      for (const auto& [key, value] : keys)
        if (key.size() < 9 || key.compare(key.size() - 9, 9, "_typekind") != 0)
          out[section + "|" + key] = SplitValues(value, f.separator);
    }
    return out;
  };
  EXPECT_EQ(entries(x), entries(y)) << what;
}

// An entry line without empty texts at the end (languages without text, named or not).
std::string Trimmed(const std::string& line) {
  // Keeps the key with its delimiter and rebuilds the texts: "IDS_1\1a\1\1" becomes "IDS_1\1a\1".
  const size_t cut = line.find(D);
  if (cut == std::string::npos) return line;
  std::string out = line.substr(0, cut + 1);
  for (const std::string& t : SplitValues(line.substr(cut + 1), std::string(1, D))) out += t + D;
  return out;
}

// What a binary file's entries hold, read with the binary reader alone; without empty texts at the
// end, or (aExact) as they stand.
std::map<std::string, std::vector<std::vector<std::string>>> EntriesOf(const std::string& lxb, bool aExact = false) {
  const auto trim = [aExact](const std::string& line) { return aExact ? line : Trimmed(line); };
  TLXBFileManager m;
  m.ReadAllFromStream(lxb);
  std::map<std::string, std::vector<std::vector<std::string>>> out;
  for (int32_t i = 0; i < m.CompCount(); ++i) {
    TlxCustomLang* c = m.lxComponents(i);
    // Keyed by owner class. Two components with the same owner would add their lists one after the
    // other under one key.
    auto& lists = out[m.OwnerNames(i)];
    for (int k = stCaptions; k <= stListView_TreeView_Items; ++k) {
      // Null for a list that this kind of component does not have. An empty entry is still stored,
      // so that the positions in the result mean the same list for every component.
      const plat::TStringList* l = c->GetPropListByType(static_cast<TStringsType>(k));
      std::vector<std::string> lines;
      if (l)
        for (const std::string& line : Lines(*l)) lines.push_back(trim(line));
      // The order of lines is not part of the comparison, because a text file stores its keys
      // sorted.
      std::sort(lines.begin(), lines.end());
      lists.push_back(lines);
    }
    // Not sorted: the position of a name is its column number.
    lists.push_back(Lines(*c->LangNames()));
    std::vector<std::string> extended;
    for (int32_t j = 0; j < c->ExtendedTranslations.Count(); ++j) {
      const auto* item = static_cast<const TlxExtendedItem*>(c->ExtendedTranslations.Items(j));
      // The delimiter is put in front of the values so that they look like an entry line without a
      // key, which is what Trimmed expects.
      extended.push_back(item->Identifier + trim(D + item->ValuesText(D)));
    }
    std::sort(extended.begin(), extended.end());
    lists.push_back(extended);
  }
  return out;
}

// A text file converts to a binary one and back with every entry kept, and a second round changes
// nothing: its text gives a binary of the same entries, that binary the same text.
void ExpectTextRoundTrip(const std::string& text, const std::string& what) {
  const std::string lxb = TextFileToBinary(text);
  const std::string back = BinaryFileToText(lxb);
  ExpectSameEntries(text, back, what);
  // A second round from the converted text shows whether the first one had settled: a converter
  // that adds or drops something each time would differ here.
  const std::string again = TextFileToBinary(back);
  // Each entry as it stands: no round adds an empty text ("a" + a line break came back with one).
  EXPECT_EQ(EntriesOf(again, true), EntriesOf(lxb, true)) << what;
  EXPECT_EQ(BinaryFileToText(again), back) << what;
}

// A binary file converts to text and back with the same entries; its text is stable.
void ExpectBinaryRoundTrip(const std::string& lxb, const std::string& what) {
  const std::string text = BinaryFileToText(lxb);
  const std::string back = TextFileToBinary(text);
  // Empty texts at the end are ignored in the first comparison, since the text form does not
  // distinguish a missing text from an empty one there. After one round they have to stay exactly
  // as they are.
  EXPECT_EQ(EntriesOf(back), EntriesOf(lxb)) << what;
  EXPECT_EQ(BinaryFileToText(back), text) << what;
  // From then on each entry stays as it stands.
  EXPECT_EQ(EntriesOf(TextFileToBinary(BinaryFileToText(back)), true), EntriesOf(back, true)) << what;
}

// The entries of a binary file, built the way the program's components are.
struct LxbEntry {
  std::string owner;
  bool common = false;  // a TlxLang, as the language data module has
  bool utf8 = true;
  // Each pair holds a list and a finished line as E builds it, so a test can also store lines that
  // a form would not produce.
  std::vector<std::pair<TStringsType, std::string>> lines;
  std::vector<std::pair<std::string, std::vector<std::string>>> extended;
};

std::string Lxb(const std::vector<LxbEntry>& entries, const std::vector<std::string>& fixed = {},
                const std::vector<std::string>& names = kNames) {
  TLXBFileManager m;
  // The owners have to live until SaveToStream has run, as they own the components that were added
  // to the manager.
  std::vector<std::unique_ptr<TlxFormStandIn>> owners;
  for (const LxbEntry& e : entries) {
    owners.push_back(std::make_unique<TlxFormStandIn>(e.owner));
    TlxCustomLang* c = e.common ? static_cast<TlxCustomLang*>(new TlxLang(owners.back().get()))
                                : new TlxLangLinked(owners.back().get());
    plat::TStringList n;
    for (const auto& name : names) n.Add(name);
    c->SetLangNames(&n);
    c->StoreAsUTF8 = e.utf8;
    // A linked component has no Dialogs or Locales, so an entry with lines for those two lists
    // must have common set.
    for (const auto& [kind, line] : e.lines) c->List(kind)->Add(line);
    for (const auto& [id, values] : e.extended) {
      auto* item = static_cast<TlxExtendedItem*>(c->ExtendedTranslations.Add());
      item->Identifier = id;
      for (const auto& v : values) item->Values.Add(v);
    }
    m.Add(c);
  }
  for (const auto& f : fixed) m.FixedLanguages.Add(f);
  return m.SaveToStream();
}

const std::string kUtf8Head = "\xEF\xBB\xBF\r\n[Language names - for internal use only!]\r\nLanguage_1=English\r\n"
                              "Language_2=French\r\n\r\n[OPTIONS]\r\nDELIMITER=~!@#\r\nIsUTF8File=1\r\n\r\n";

}  // namespace

TEST(LanguageConversion, EveryAcceptedFileComesBackTheSameTheRestIsRefused) {
  using namespace std::string_literals;
  const std::string fffd = "\xEF\xBF\xBD";
  // Two results are worth tracing. The text a~!@#b contains the usual separator, so the converter
  // picks ~!@#1 and writes a~!@#b~!@#1c~!@#1, which splits back into a~!@#b and c. A fixed
  // language is written with its column number: French, second of two names, gives
  // Language_Fixed2=1.
  struct Case {
    const char* name;
    std::string file;
    bool binary;
    const char* refusal;  // nullptr: accepted, and the round trips keep everything
    const char* inText;   // what the text form holds
  } cases[] = {
      // Text files.
      {"dialog captions of a form", kUtf8Head + "[Dialogs]\r\nTfrmX.OK=OK~!@#D'accord~!@#\r\n", false,
       "[Dialogs] TfrmX.OK: only the language data module (TdmLang) holds dialog captions and locales", nullptr},
      {"locales of a form", kUtf8Head + "[Locales]\r\nTfrmX.DecimalSeparator=.~!@#,~!@#\r\n", false,
       "only the language data module (TdmLang) holds", nullptr},
      {"the module's dialog captions and a form's multi-line texts",
       kUtf8Head + "[Dialogs]\r\nTdmLang.OK=OK~!@#D'accord~!@#\r\n[Multilines]\r\nTfrmX.Memo1.Lines=a\x19\x1A" "b~!@#c~!@#\r\n",
       false, nullptr, "TfrmX.Memo1.Lines=a\x19\x1A" "b~!@#c~!@#"},
      {"an identifier holding the value delimiter", kUtf8Head + "[Strings]\r\nTfrmX.IDS\x01x=a~!@#b~!@#\r\n", false,
       "[Strings] TfrmX.IDS\\x01x: an identifier cannot hold the control character 0x01", nullptr},
      {"an identifier holding NUL", kUtf8Head + "[Strings]\r\nTfrmX.IDS\0x=a~!@#b~!@#\r\n"s, false,
       "an identifier cannot hold the control character 0x00", nullptr},
      {"a value holding NUL", kUtf8Head + "[Strings]\r\nTfrmX.IDS=a\0b~!@#c~!@#\r\n"s, false,
       "[Strings] TfrmX.IDS: a value cannot hold the control character 0x00", nullptr},
      {"U+FFFD in a UTF-8 file", kUtf8Head + "[Strings]\r\nTfrmX.IDS=a" + fffd + "~!@#b~!@#\r\n", false, nullptr,
       "TfrmX.IDS=a\xEF\xBF\xBD~!@#b~!@#"},
      {"a text ending in a line break, for one language of two",
       kUtf8Head + "[Strings]\r\nTfrmX.Ll1=a\x19\x1A~!@#\r\n", false, nullptr, "TfrmX.Ll1=a\x19\x1A~!@#"},
      {"U+FFFD in a file that says its values are ANSI", "\xEF\xBB\xBF\r\n[Strings]\r\nTfrmX.IDS=a" + fffd + "~!@#\r\n",
       false, "[Strings] TfrmX.IDS does not convert to the binary form and back the same", nullptr},
      {"a byte that its language's code page cannot decode",
       "\r\n[CharSets]\r\nTfrmX.TfrmX=GB2312_CHARSET~!@#\r\n[Strings]\r\nTfrmX.IDS=a\x81~!@#\r\n", false,
       "[Strings] TfrmX.IDS does not convert", nullptr},
      {"a section that is no part of a language file", kUtf8Head + "[Notes]\r\nTfrmX.a=b\r\n", false,
       "The section [Notes] is no part of a language file", nullptr},
      {"a key without an owner", kUtf8Head + "[Captions]\r\nLabel1=a~!@#\r\n", false,
       "[Captions] Label1: the key names no owner class and entry", nullptr},
      // Binary files.
      {"a value holding the separator",
       Lxb({{"TfrmX", false, true, {{stCaptions, E("Label1", {"a~!@#b", "c"})}}, {}}}, {}, {"English", "French"}), true,
       nullptr, "TfrmX.Label1=a~!@#b~!@#1c~!@#1"},
      {"an extended identifier holding the value delimiter",
       Lxb({{"TfrmX", false, true, {}, {{"Label1.Width\x01x", {"1", "2"}}}}}), true,
       "TfrmX [Extended] Label1.Width\\x01x: an identifier cannot hold the control character 0x01", nullptr},
      {"an extended identifier holding NUL",
       Lxb({{"TfrmX", false, true, {}, {{"Label1\0Width"s, {"1", "2"}}}}}), true,
       "an identifier cannot hold the control character 0x00", nullptr},
      {"an extended value holding U+0019", Lxb({{"TfrmX", false, true, {}, {{"Label1.Width", {"1\x19", "2"}}}}}), true,
       "a value cannot hold the control character 0x19", nullptr},
      {"U+FFFD in an entry stored as ANSI",
       Lxb({{"TfrmX", false, false, {{stStrings, E("IDS", {"a" + fffd, "b"})}}, {}}}, {}, {"English", "French"}), true,
       nullptr, "TfrmX.IDS=a\xEF\xBF\xBD~!@#b~!@#"},
      {"dialog captions in a form's entry",
       Lxb({{"TfrmX", true, true, {{stDlgsCaptions, E("Details", {"Details", "Détails"})}}, {}}}), true,
       "[Dialogs] TfrmX.", nullptr},
      {"fixed languages", Lxb({{"TdmLang", true, true, {}, {}}}, {"French"}, {"English", "French"}), true, nullptr,
       "Language_Fixed2=1"},
      {"a section named twice", kUtf8Head + "[Strings]\r\nTfrmX.A=a~!@#\r\n[Captions]\r\nTfrmX.B=b~!@#\r\n[strings]\r\nTfrmX.C=c~!@#\r\n",
       false, "The section [strings] appears twice", nullptr},
      {"a key named twice", kUtf8Head + "[Strings]\r\nTfrmX.A=a~!@#\r\ntfrmx.a=b~!@#\r\n", false,
       "TfrmX.A: the key appears twice", nullptr},
      {"more languages than a binary file holds", [] {
         // Builds the names Language_1 to Language_1001, one more than the limit of 1000.
         std::string f = "\xEF\xBB\xBF\r\n[Language names - for internal use only!]\r\n";
         for (int n = 1; n <= 1001; ++n) f += "Language_" + std::to_string(n) + "=L" + std::to_string(n) + "\r\n";
         return f + "[Captions]\r\nTfrmX.Label1=a~!@#\r\n";
       }(),
       false, "The file names more than 1000 languages", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.refusal) {
      try {
        // The result is dropped; all that counts is whether the call throws. The check below looks
        // for a part of the message, so a case may name as much of it as matters.
        c.binary ? BinaryFileToText(c.file) : TextFileToBinary(c.file);
        ADD_FAILURE() << "accepted";
      } catch (const ELanguageError& e) {
        EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos) << e.what();
      }
      continue;
    }
    if (c.binary) {
      ExpectBinaryRoundTrip(c.file, c.name);
      // The round trip alone would not notice a text form that is stable but odd, so the expected
      // piece of text is looked for as well.
      EXPECT_NE(BinaryFileToText(c.file).find(c.inText), std::string::npos) << BinaryFileToText(c.file);
    } else {
      ExpectTextRoundTrip(c.file, c.name);
      EXPECT_NE(BinaryFileToText(TextFileToBinary(c.file)).find(c.inText), std::string::npos);
    }
  }
}

TEST(LanguageConversion, SeededRoundTripFuzz) {
  std::mt19937 rng(qmtest::FuzzSeed(8117));
  // Random choices use the generator modulo the count, and shuffle shares the same generator, so a
  // seed reproduces the whole run within one standard library.
  auto pick = [&](const std::vector<std::string>& from) { return from[rng() % from.size()]; };
  // Texts of words, other scripts, U+FFFD, separators and the characters that the formats give a
  // meaning; now and then a piece that no file can carry as it is (control characters, a line
  // break).
  const std::vector<std::string> pieces = {"OK", "Hello", "Caf\xC3\xA9", "\xE7\x94\xB5\xE5\x8E\x8B", "\xEF\xBF\xBD",
                                           "~!@#", "~!@", "#", "|", "=", " ", "a b", "[x]", "-", "+", ";", "\t",
                                           "\x19", "\x1A", "", "%s"};
  const std::vector<std::string> hostile = {"\x01", std::string(1, '\0'), "\x02", "\r\n", "\x7F"};
  // Joins n pieces; about one in 30 is a hostile one. As the empty string is among the pieces, the
  // result may be empty even for n above 0.
  auto text = [&](int n) {
    std::string t;
    for (int i = 0; i < n; ++i) t += rng() % 30 ? pick(pieces) : pick(hostile);
    return t;
  };
  // "tfrma" differs from "TfrmA" by letter case alone, so equal keys in different spelling can
  // occur.
  const std::vector<std::string> owners = {"TdmLang", "TfrmA", "TfrmB", "tfrma"};
  const std::vector<std::string> ids = {"Label1", "Panel1", "IDS_1", "OK", "Memo1.Lines", "List1.Items-0+.Caption",
                                        "TfrmA", "Yes"};
  int accepted[2] = {0, 0}, refused = 0;  // text, binary
  for (int round = 0; round < 160; ++round) {
    // A text file: a few sections of the lists, a few entries each.
    const std::string S = rng() % 4 ? "~!@#" : "|";
    // Three files in four are UTF-8; the rest have neither the mark nor the option, and their
    // texts are read as ANSI.
    const bool utf8 = rng() % 4 != 0;
    std::string file = utf8 ? "\xEF\xBB\xBF\r\n[OPTIONS]\r\nIsUTF8File=1\r\nDELIMITER=" + S + "\r\n"
                            : "\r\n[OPTIONS]\r\nDELIMITER=" + S + "\r\n";
    file += "[Language names - for internal use only!]\r\nLanguage_1=English\r\nLanguage_2=French\r\n";
    // The 13 section numbers are shuffled and taken from the front, so no section appears twice in
    // a file. A repeated section is refused, and drawing numbers at random would waste many rounds
    // on that.
    std::vector<int> kinds(13);  // the lists and the extended translations (12)
    std::iota(kinds.begin(), kinds.end(), 0);
    std::shuffle(kinds.begin(), kinds.end(), rng);
    for (int s = 0, n = 1 + int(rng() % 3); s < n; ++s) {
      const int kind = kinds[size_t(s)];
      file += "[" + (kind == 12 ? std::string("Extended") : std::string(StringsTypeName(TStringsType(kind)))) + "]\r\n";
      for (int e = 0, m = 1 + int(rng() % 3); e < m; ++e) {
        std::string value;
        // Up to two texts closed by the separator. One value in five then gets a piece without a
        // closing separator, as if typed by hand.
        for (int v = 0, k = int(rng() % 3); v < k; ++v) value += text(int(rng() % 3)) + S;
        if (rng() % 5 == 0) value += text(1);
        // One key in eight is random text instead of a known name, which brings control
        // characters, equals signs and brackets into keys.
        file += pick(owners) + "." + (rng() % 8 ? pick(ids) : text(1 + int(rng() % 2))) + "=" + value + "\r\n";
      }
    }
    const std::string what = "text " + std::to_string(round) + ": " + file;
    // Only an ELanguageError counts as a refusal; another exception leaves the test and fails it.
    // A file accepted here must then pass the full round trip.
    try {
      TextFileToBinary(file);
    } catch (const ELanguageError&) {
      ++refused;
      continue;
    }
    ++accepted[0];
    ExpectTextRoundTrip(file, what);
    // Stops at the first failing round, whose number and file are in the message, instead of
    // adding further failures.
    if (HasFailure()) return;
  }
  for (int round = 0; round < 160; ++round) {
    // A binary file: entries of forms and of the language data module with random texts.
    std::vector<LxbEntry> entries;
    const bool utf8 = rng() % 2;
    for (const std::string& owner : {std::string("TdmLang"), std::string("TfrmA"), std::string("TfrmB")}) {
      if (rng() % 2) continue;
      // The language data module gets the full component, and so does one form entry in eight.
      // Such a form may hold dialog captions, which the binary file can carry for it.
      LxbEntry e{owner, owner == "TdmLang" || rng() % 8 == 0, utf8, {}, {}};
      for (int l = 0, n = int(rng() % 4); l < n; ++l) {
        const auto kind = TStringsType(rng() % 11);
        // Skipped because a linked component does not have these two lists.
        if (!e.common && (kind == stDlgsCaptions || kind == stLocales)) continue;
        e.lines.emplace_back(kind, E(rng() % 4 ? pick(ids) : text(1), {text(1 + int(rng() % 2)), text(int(rng() % 2))}));
      }
      if (rng() % 3 == 0) e.extended.push_back({rng() % 4 ? std::string("Panel1.Width") : text(1), {text(1), text(1)}});
      entries.push_back(std::move(e));
    }
    std::string lxb;
    try {
      // The writer refuses a text that no file can carry (a NUL); the converter whatever the text
      // form cannot hold.
      lxb = Lxb(entries, rng() % 4 ? std::vector<std::string>{} : std::vector<std::string>{"French"},
                {"English", "French"});
      BinaryFileToText(lxb);
    } catch (const ELanguageError&) {
      ++refused;
      continue;
    }
    ++accepted[1];
    ExpectBinaryRoundTrip(lxb, "binary " + std::to_string(round));
    if (HasFailure()) return;
  }
  // Both outcomes occur: the generator is neither too tame nor too wild.
  EXPECT_GT(accepted[0], 20);
  // Below these counts the comparisons would hardly have run or the refusals would hardly have
  // been tried, and a passing test would say little.
  EXPECT_GT(accepted[1], 30);
  EXPECT_GT(refused, 60);

  // The components' own writers, binary and text: saved, read back and saved again, a file gives
  // the same bytes, or its save refuses a text it cannot carry (a NUL, which ended the stored block
  // and lost the texts after it; the separator in the text form). A NUL comes into a text now and
  // then; the component's own value delimiter (it separates the texts of an entry) and line breaks
  // (they come back in their coded form) never do.
  int saved[2] = {0, 0}, nulRefused[2] = {0, 0};
  for (int round = 0; round < 120; ++round) {
    Form f;
    f.lang->StoreAsUTF8 = true;
    // Keeps lines whose texts are all empty, so that the second save has the same entries as the
    // first.
    f.lang->SetAutoSkipEmpties(false);
    bool nulInList = false, nulInItem = false;
    // Makes five texts, of which the first two are drawn each time and the other three about half
    // of the time. It reports through its argument whether one of them contains a NUL, which
    // decides what the saves below may do.
    auto texts = [&](bool& nul) {
      std::vector<std::string> t;
      for (int n = 0; n < 5; ++n) t.push_back(n < 2 || rng() % 2 ? text(int(rng() % 3)) : std::string());
      // The delimiter, both line breaks and their coded forms are replaced by a question mark,
      // because they do not come back as they were and would spoil the byte comparison.
      for (std::string& one : t)
        std::replace_if(one.begin(), one.end(), [](char c) { return c == D || std::string_view("\r\n\x19\x1A").find(c) != std::string_view::npos; }, '?');
      // Added after the replacement and given with its length of 7, so the NUL stays in. It goes
      // into one of the first two texts, in about one call of six.
      if (rng() % 6 == 0) t[rng() % 2] += std::string("in\0side", 7);
      for (const std::string& one : t) nul = nul || one.find('\0') != std::string::npos;
      return t;
    };
    // The form's own components: a reader drops the entries of components the form does not have.
    for (const char* id : {"Label1", "Panel1"})
      if (rng() % 3) f.lang->Captions()->Add(E(id, texts(nulInList)));
    if (rng() % 3 == 0) {
      auto* item = static_cast<TlxExtendedItem*>(f.lang->ExtendedTranslations.Add());
      item->Identifier = "Panel1.Hint";
      // The type is written to the text file too. Setting it here matches what loading works out
      // from the path, so both saves state the same type.
      item->PropertyType = f.lang->GetPropTypeByPath(item->Identifier);
      item->SetValuesText(E("", texts(nulInItem)).substr(1), D);
    }
    const std::string what = "component " + std::to_string(round) + (nulInList || nulInItem ? " with a NUL" : "");
    for (int form = 0; form < 2; ++form) {
      // The binary form carries an extended item's NUL (its texts have a length of their own).
      const bool nul = nulInList || (form == 1 && nulInItem);
      SCOPED_TRACE(what + (form ? ", text" : ", binary"));
      std::string first;
      try {
        if (form == 0) {
          TLXBFileManager m;
          m.Add(f.lang);
          first = m.SaveToStream();
        } else {
          // The bar is also one of the random pieces, so some of these saves are refused because a
          // text holds the separator and not because of a NUL.
          f.lang->SaveToStream(stCaptions, first, "|");
          f.lang->SaveExtendedToStream(first, "|");
        }
      } catch (const ELanguageError& e) {
        const bool forNul = std::string(e.what()).find("NUL") != std::string::npos;
        // A refusal that speaks of a NUL is right only when there was one. Other refusals pass and
        // are not counted, so they cannot help to reach the minimum below.
        EXPECT_TRUE(!forNul || nul) << e.what();
        nulRefused[form] += forNul;
        continue;
      }
      // Reached when the save went through, which must not happen with a NUL in a text that this
      // form cannot carry.
      EXPECT_FALSE(nul) << "a text with a NUL was saved";
      ++saved[form];
      std::string again;
      if (form == 0) {
        TLXBFileManager r;
        r.ReadAllFromStream(first);
        again = r.SaveToStream();
      } else {
        // The second component needs the same two settings as the first, since both affect what is
        // written.
        Form back;
        back.lang->StoreAsUTF8 = true;
        back.lang->SetAutoSkipEmpties(false);
        back.lang->LoadAllFromStream(first, true, true);
        back.lang->SaveToStream(stCaptions, again, "|");
        back.lang->SaveExtendedToStream(again, "|");
      }
      EXPECT_EQ(Hex(again), Hex(first));
      if (HasFailure()) return;
    }
  }
  EXPECT_GT(saved[0], 60);
  // Lower than for the binary form, because texts holding the bar are refused here in addition.
  EXPECT_GT(saved[1], 30);
  EXPECT_GT(nulRefused[0], 5);
  EXPECT_GT(nulRefused[1], 5);
}

// ---- the dispatcher and damaged files ---------------------------------------------------------------

namespace {

// A small program: a data module that owns the dispatcher and the shared texts, and a form whose
// component is registered with the same dispatcher. Loading a file or changing the language
// through the dispatcher is expected to reach both components.
struct Program {
  Program() {
    module = std::make_unique<TlxFormStandIn>("TdmLang");
    dispatcher = new TlxLangDispatcher(module.get());
    plat::TStringList names;
    for (const auto& n : kNames) names.Add(n);
    dispatcher->SetLangNames(&names);
    shared = new TlxLang(module.get());
    shared->Strings()->Add(E("IDS_1", {"built-in", "intégré", "", "", ""}));
    shared->SetLangDispatcher(dispatcher);
    // The shared string was added to the list directly, so the component is told before it is
    // asked for IDS_1.
    shared->StringsChanged();
    form = std::make_unique<Form>(true);
    Fill(*form->lang);
    form->lang->SetLangDispatcher(dispatcher);
  }
  std::vector<State> States() { return {StateOf(*shared), StateOf(*form->lang)}; }
  // Declared before the form, so it is destroyed after it: the dispatcher still exists while the
  // form's registered component goes away.
  std::unique_ptr<TlxFormStandIn> module;
  TlxLangDispatcher* dispatcher = nullptr;
  TlxLang* shared = nullptr;
  std::unique_ptr<Form> form;
};

}  // namespace

TEST(Dispatcher, FileLoadsIntoEveryComponentAndLaterOnes) {
  qmtest::TempDir dir;
  Program p;
  p.shared->Strings()->Put(0, E("IDS_1", {"from file", "du fichier", "", "", ""}));
  const std::string file = (dir / "all.lxb").string();
  p.dispatcher->SaveAllToBinaryFile(file);
  // Puts other texts in place after saving, so the French "du fichier" found below can come from
  // the file alone.
  p.shared->Strings()->Put(0, E("IDS_1", {"built-in", "", "", "", ""}));
  p.shared->StringsChanged();
  // Loading the file serves the components registered now; the stored file name lets a form that
  // registers later fetch its own entry.
  p.dispatcher->SetFileName(file);
  p.dispatcher->LoadAllFromFile(file);
  p.dispatcher->SetActiveLanguage(2);
  EXPECT_EQ(p.shared->GetTextOrDefault("IDS_1"), "du fichier");
  // A form created later takes its entry when it registers.
  Form later(true);
  later.lang->SetLangDispatcher(p.dispatcher);
  EXPECT_EQ(later.lang->Captions()->Get(0), E("TfrmFileTest", {"Form", "Fiche", "窗体", "폼", "フォーム"}));
  EXPECT_EQ(later.lang->ActiveLanguage(), 2);

  const std::string text = (dir / "all.lng").string();
  p.dispatcher->SaveAllToFile(text, "~!@#");
  Form fromText(true);
  fromText.lang->LoadAllFromFile(text, true);
  EXPECT_EQ(Lines(*fromText.lang->Captions()), Lines(*p.form->lang->Captions()));
}

TEST(Dispatcher, DamagedFilesChangeNothing) {
  qmtest::FuzzTempFolders tmp;
  qmtest::TempDir dir;
  Program p;
  const std::string lxb = (dir / "ok.lxb").string();
  p.dispatcher->SaveAllToBinaryFile(lxb);
  const std::string lxbBytes = qmtest::ReadFile(lxb);
  const std::string txt = (dir / "ok.lng").string();
  p.dispatcher->SaveAllToFile(txt, "~!@#");
  const std::string txtBytes = qmtest::ReadFile(txt);
  // The state is taken with French active, so an attempt that resets the language shows up as well
  // as one that changes a list.
  p.dispatcher->SetActiveLanguage(2);
  const std::vector<State> before = p.States();

  std::mt19937 rng(qmtest::FuzzSeed(7));
  int raised = 0;
  // Loads one damaged file. If it raises, the components must be unchanged, and the next attempt
  // can start at once. If it loads, or a raise did change something, the known file is loaded
  // again first. Names end in .lxb or .lng, the endings that tell binary from text files.
  auto attempt = [&](const std::string& name, const std::string& bytes) {
    qmtest::WriteFile(dir / name, bytes);
    try {
      p.dispatcher->LoadAllFromFile((dir / name).string());
    } catch (const ELanguageError& e) {
      ++raised;
      EXPECT_FALSE(std::string(e.what()).empty());
      const bool same = p.States() == before;
      EXPECT_TRUE(same) << "a raise leaves every component as it was: " << e.what();
      if (same) return;
    }
    // A file that loaded changed the components: put the known state back for the next attempt.
    p.dispatcher->LoadAllFromFile(lxb);
    // Going through language 1 makes the step to 2 a real change, whatever language the damaged
    // file left active.
    p.dispatcher->SetActiveLanguage(1);
    p.dispatcher->SetActiveLanguage(2);
  };
  // Each possible length is tried, from the empty file to one byte short of the whole.
  for (size_t n = 0; n < lxbBytes.size(); ++n) attempt("cut.lxb", lxbBytes.substr(0, n));
  for (size_t n = 0; n < txtBytes.size(); ++n) attempt("cut.lng", txtBytes.substr(0, n));
  for (int i = 0; i < 1000; ++i) attempt("m.lxb", qmtest::Mutate(lxbBytes, rng, std::string("\0\1\x14\x0A", 4)));
  for (int i = 0; i < 1000; ++i) attempt("m.lng", qmtest::Mutate(txtBytes, rng, "[]=~!@#\r\n"));
  // Without a comments name the trailer is two bytes, so the cuts with 0 to size - 3 bytes all end
  // before it is reached: size - 2 files that must raise.
  EXPECT_GE(raised, static_cast<int>(lxbBytes.size()) - 2) << "a binary file cut anywhere before its trailer raises";
  EXPECT_EQ(p.States(), before);
}

// ---- list maintenance --------------------------------------------------------------------------------

TEST(ListMaintenance, BuildListCollectsAndKeepsTranslations) {
  Form f;
  f.lang->SetDesigning(true);
  auto* form = static_cast<TfrmFileTest*>(f.owner.get());
  form->Caption = "Settings";
  f.label->Caption = "Voltage";
  // Category is excluded by default, so this text must turn up in no list; the loop over all lists
  // below checks that.
  f.label->Category = "never";
  f.panel->Caption = "-";  // a menu separator
  f.panel->Hint = "Tip";
  f.panel->DisplayLabel = "Shown";
  f.panel->ParentFont = true;
  f.label->Font()->Name = "Arial";
  f.label->Font()->Charset = 134;
  f.panel->Items()->Add("a b");
  f.lang->BuildList();
  // The panel's caption is a lone dash and is left out, so only the form and the label have lines.
  // Collected texts go into column 1 and the other languages start empty.
  EXPECT_EQ(Lines(*f.lang->Captions()),
            (std::vector<std::string>{E("TfrmFileTest", {"Settings", "", "", "", ""}), E("Label1", {"Voltage", "", "", "", ""})}));
  EXPECT_EQ(Lines(*f.lang->Hints()), std::vector<std::string>{E("Panel1", {"Tip", "", "", "", ""})});
  EXPECT_EQ(Lines(*f.lang->DisplayLabels()), std::vector<std::string>{E("Panel1", {"Shown", "", "", "", ""})});
  EXPECT_EQ(Lines(*f.lang->Fonts()), (std::vector<std::string>{E("TfrmFileTest", {"Tahoma", "", "", "", ""}),
                                                               E("Label1", {"Arial", "", "", "", ""})}))
      << "a control with ParentFont has no Fonts line";
  EXPECT_EQ(f.lang->CharSets()->Get(1), E("Label1", {"GB2312_CHARSET", "", "", "", ""}));
  // The list is stored as comma-separated text, where a line with a space is put in quotes.
  EXPECT_EQ(f.lang->MultiLines()->Get(0), E("Panel1.Items", {"\"a b\"", "", "", "", ""}));
  EXPECT_EQ(f.lang->Collections()->Get(0), E("Panel1.Columns[0].Caption", {"First", "", "", "", ""}));
  for (int k = stCaptions; k <= stCharSets; ++k)
    for (const auto& line : Lines(*f.lang->List(static_cast<TStringsType>(k)))) {
      EXPECT_EQ(line.find("Category"), std::string::npos) << line;
      EXPECT_EQ(line.find(".Name"), std::string::npos) << line;
    }

  // Translations made stay; a new label with the caption of a deleted one takes its translations.
  f.lang->ReplaceStringValue(f.lang->Captions(), "Tension", "Label1", 2);
  // From here on f.label points to a deleted object; the test continues with label2.
  delete f.label;
  auto* label2 = new TTestControl(f.owner.get());
  label2->SetName("Label2");
  label2->Caption = "Voltage";
  // Label1 no longer exists, but its line held Voltage and Tension. The new label has the same
  // first text, so it takes over the French one under its own key.
  f.lang->BuildList();
  EXPECT_EQ(f.lang->Captions()->Get(1), E("Label2", {"Voltage", "Tension", "", "", ""}));

  // Renaming keeps the translations under the new key; the form's class keys follow the form.
  f.lang->ComponentRenamed("Label2", "lblVoltage");
  EXPECT_EQ(f.lang->Captions()->Get(1), E("lblVoltage", {"Voltage", "Tension", "", "", ""}));
  // The key of the form's own line is its class name, the form name with a T in front, so renaming
  // the form to frmOther has to turn it into TfrmOther.
  f.lang->ComponentRenamed("frmFileTest", "frmOther");
  EXPECT_EQ(KeyOfLine(f.lang->Captions()->Get(0)), "TfrmOther");
}

TEST(ListMaintenance, DelOldNamesCases) {
  // Each case fills one list, cleans it and compares. The panel has a single column, so Columns[0]
  // stays and Columns[3] goes; there are five languages, so a line with seven texts loses the last
  // two.
  struct Case {
    const char* name;
    TStringsType kind;
    std::vector<std::string> before, after;
    bool autoSkip;
  } cases[] = {
      {"a line of a missing component goes, the form's own stays", stDisplayLabels,
       {E("Gone1", {"x"}), E("Panel1", {"y"})}, {E("Panel1", {"y"})}, true},
      {"the form's caption line stays", stCaptions, {E("TfrmFileTest", {"F"}), E("Gone", {"x"})}, {E("TfrmFileTest", {"F"})}, true},
      {"all-empty lines go with AutoSkipEmpties", stHints, {E("Panel1", {"", "", "", "", ""}), E("Label1", {"h"})},
       {E("Label1", {"h"})}, true},
      {"and stay without it", stHints, {E("Panel1", {"", "", "", "", ""})}, {E("Panel1", {"", "", "", "", ""})}, false},
      {"values beyond the languages are cut", stHints, {E("Panel1", {"a", "b", "c", "d", "e", "", ""})},
       {E("Panel1", {"a", "b", "c", "d", "e"})}, true},
      {"collection items past the end go", stCollections,
       {E("Panel1.Columns[0].Caption", {"a"}), E("Panel1.Columns[3].Caption", {"b"}), E("Nope.Items[0].X", {"c"})},
       {E("Panel1.Columns[0].Caption", {"a"})}, true},
      {"dotted keys of the form's class stay", stOtherStrings, {E("TfrmFileTest.Title", {"t"}), E("Gone.Text", {"x"})},
       {E("TfrmFileTest.Title", {"t"})}, true},
      {"the owner's line stays in any place", stCharSets, {E("Label1", {"x"}), E("TfrmFileTest", {"ANSI_CHARSET"})},
       {E("Label1", {"x"}), E("TfrmFileTest", {"ANSI_CHARSET"})}, true},
      {"Strings are never touched", stStrings, {E("Anything", {""})}, {E("Anything", {""})}, true},
  };
  for (const auto& c : cases) {
    Form f;
    f.lang->SetAutoSkipEmpties(c.autoSkip);
    plat::TStringList* l = f.lang->List(c.kind);
    // Empties the list so that it holds exactly the lines of the case.
    l->Clear();
    for (const auto& line : c.before) l->Add(line);
    f.lang->DelOldNames(c.kind);
    EXPECT_EQ(Lines(*l), c.after) << c.name;
  }
}

TEST(ListMaintenance, ExcludedPropertiesLeaveTheLists) {
  Form f;
  f.lang->Captions()->Add(E("Label1", {"a"}));
  f.lang->MultiLines()->Add(E("Panel1.Items", {"a"}));
  f.lang->OtherStrings()->Add(E("Panel1.Category", {"c"}));
  // Names one property of one component, so only the Label1 line leaves Captions.
  f.lang->SmartExcludeProps.Add("Label1.Caption");
  f.lang->ExcludeProperties();
  EXPECT_EQ(f.lang->Captions()->Count(), 0);
  EXPECT_EQ(f.lang->MultiLines()->Count(), 1);
  EXPECT_EQ(f.lang->OtherStrings()->Count(), 0) << "Category is excluded by default";
  // The form with an exclamation mark goes by class instead of component name: Panel1 is a
  // TTestControl, so its Items line goes now, though it survived the first call.
  f.lang->SmartExcludeProps.Add("!TTestControl.Items");
  f.lang->ExcludeProperties();
  EXPECT_EQ(f.lang->MultiLines()->Count(), 0);
}

TEST(BinaryFile, AnOlderDelimiterLoadsIntoTheCurrentOne) {
  Form a;
  Fill(*a.lang);
  // Set after filling, so the lists already hold lines with the old delimiter and the file is
  // written with tabs.
  a.lang->SetLangDelim(9);
  TLXBFileManager m;
  m.Add(a.lang);
  Form b;
  b.lang->LoadAllFromBinaryStream(m.SaveToStream());
  EXPECT_EQ(b.lang->LangDelim(), 1);
  EXPECT_EQ(b.lang->Captions()->Get(1), E("Label1", {"Hello", "Bonjour", "你好", "안녕", "こんにちは"}));
  // Line breaks inside texts must survive the change of delimiter, the lone LF as well as the CR
  // LF.
  EXPECT_EQ(b.lang->Hints()->Get(0), E("Panel1", {"Two\r\nlines", "Deux\nlignes", "", "", ""}));
  b.lang->SetActiveLanguage(5);
  EXPECT_EQ(b.lang->GetTextOrDefault("IDS_1"), "電圧");
}

TEST(Dispatcher, RegisteringWithoutAFileTakesTheLanguage) {
  qmtest::TempDir dir;
  // No name at all, a missing binary file and a missing text file: with nothing to load,
  // registering must not raise or touch the form's own texts.
  for (const std::string& name : {std::string(), (dir / "missing.lxb").string(), (dir / "missing.lng").string()}) {
    Program p;
    // Set before the form exists, so the form can learn of language 3 only by registering.
    p.dispatcher->SetActiveLanguage(3);
    p.dispatcher->SetFileName(name);
    Form later(true);
    later.lang->Captions()->Add(E("Label1", {"mine"}));
    later.lang->SetLangDispatcher(p.dispatcher);
    EXPECT_EQ(later.lang->ActiveLanguage(), 3) << name;
    EXPECT_EQ(later.lang->Captions()->Get(0), E("Label1", {"mine"})) << name;
  }
  EXPECT_TRUE(TlxCustomLang::IsBinaryTranslationFile("x/forms.lxb"));
  // The ending is compared without regard to letter case, and it has to be the last one in the
  // name.
  EXPECT_TRUE(TlxCustomLang::IsBinaryTranslationFile("FORMS.LXB"));
  EXPECT_FALSE(TlxCustomLang::IsBinaryTranslationFile("forms.lxb.txt"));
}

TEST(PropertyPaths, RefreshFollowsTheForm) {
  Form f;
  for (const char* path : {"Panel1.Width", "Label1.Width"}) {
    auto* item = static_cast<TlxExtendedItem*>(f.lang->ExtendedTranslations.Add());
    item->Identifier = path;
    // Split because \120 would be one octal escape, the letter P, instead of the delimiter and the
    // number 20.
    item->SetValuesText("10\1" "20\1\1\1\1", D);
  }
  f.lang->SetActiveLanguage(2);
  f.panel->Width = 25;
  // Leaves the second item without a component, so refreshing has to remove it.
  delete f.label;
  f.lang->RefreshExtendedValues();
  ASSERT_EQ(f.lang->ExtendedTranslations.Count(), 1) << "the item of the deleted label is gone";
  // The form's current width 25 replaces the value of the active language, column 2; the English
  // 10 stays.
  EXPECT_EQ(static_cast<TlxExtendedItem*>(f.lang->ExtendedTranslations.Items(0))->ValuesText(D), "10\1" "25\1\1\1\1");
}

// ---- inherited forms ----------------------------------------------------------------------------

class TfrmBaseForm : public plat::TComponent {
 public:
  // The constructor fills the list, so a derived form starts with the same lines as its ancestor
  // and has nothing of its own to store until a test adds something.
  TfrmBaseForm() : plat::TComponent(nullptr) {
    lang = new TlxLangLinked(this);
    lang->Captions()->Add(E("TfrmBaseForm", {"Base"}));
  }
  TlxLangLinked* lang;
};
QM_DECLARE_TYPEINFO(TfrmBaseForm);
class TfrmDerivedForm : public TfrmBaseForm {};
QM_DECLARE_TYPEINFO(TfrmDerivedForm);
// The description names the base class, and this is what ties TfrmDerivedForm to TfrmBaseForm when
// the ancestor's data is looked for.
BOOST_DESCRIBE_STRUCT(TfrmBaseForm, (plat::TComponent), ())
QM_TYPEINFO_CLASS(TfrmBaseForm, "LangFileTest")
BOOST_DESCRIBE_STRUCT(TfrmDerivedForm, (TfrmBaseForm), ())
QM_TYPEINFO_CLASS(TfrmDerivedForm, "LangFileTest")

TEST(TranslationData, AncestorsComeFromTheOwnersClass) {
  TfrmBaseForm base;
  EXPECT_TRUE(base.lang->HasTranslationData()) << "a form without ancestor always writes its block";
  TfrmDerivedForm derived;
  // Called without an ancestor, the component finds one through its owner's class. That is what
  // differs from the earlier test, which passes the ancestor itself.
  EXPECT_FALSE(derived.lang->HasTranslationData()) << "the same lists as the ancestor's";
  derived.lang->Captions()->Add(E("Label1", {"More"}));
  EXPECT_TRUE(derived.lang->HasTranslationData());
  derived.lang->UseInheritedData = true;
  EXPECT_FALSE(derived.lang->HasTranslationData());
}

TEST(ListMaintenance, LinesOfMissingPropertiesGo) {
  Form f;
  f.lang->Captions()->Add(E("Label1", {"kept"}));
  f.lang->MultiLines()->Add(E("Panel1.Items", {"kept"}));
  f.lang->MultiLines()->Add(E("Panel1.Lines", {"no such property"}));
  // The property exists but is a plain string, and MultiLines takes lists of lines, so the type of
  // the property counts and not just its name.
  f.lang->MultiLines()->Add(E("Panel1.Caption", {"not a list"}));
  f.lang->OtherStrings()->Add(E("Panel1.Font.Name", {"kept"}));
  f.lang->OtherStrings()->Add(E("Panel1.Font.Face", {"no such property"}));
  f.lang->Collections()->Add(E("Panel1.Columns[0].Caption", {"kept"}));
  f.lang->Collections()->Add(E("Panel1.Rows[0].Caption", {"no such collection"}));
  // Checks each line's path against the form and removes those that do not lead to a fitting
  // property; every list here has one line that must stay.
  f.lang->ValidateLines();
  EXPECT_EQ(Lines(*f.lang->Captions()), std::vector<std::string>{E("Label1", {"kept"})});
  EXPECT_EQ(Lines(*f.lang->MultiLines()), std::vector<std::string>{E("Panel1.Items", {"kept"})});
  EXPECT_EQ(Lines(*f.lang->OtherStrings()), std::vector<std::string>{E("Panel1.Font.Name", {"kept"})});
  EXPECT_EQ(Lines(*f.lang->Collections()), std::vector<std::string>{E("Panel1.Columns[0].Caption", {"kept"})});
}

// A file read and saved again is the file that was read: the number of languages, their names and
// the active language's name come back as stored, also when the stored name of the active
// language is none of the language names (such a file is accepted; the name stays a name).
TEST(BinaryFile, ReadAndSavedAgainGivesTheSameBytes) {
  Form a;
  Fill(*a.lang);
  TLXBFileManager m;
  m.Add(a.lang);
  m.FixedLanguages.Add("French");
  m.CommentsFileName = "notes.txt";
  const std::string written = m.SaveToStream();
  // The stored text value of a property replaced (one entry: no offset moves but the trailer's).
  auto withText = [&](const std::string& property, const std::string& from, const std::string& to) {
    // A stored text is its length in four bytes, lowest first, followed by its characters. One
    // size byte and three zeros are enough, as the names used here are far shorter than 256
    // characters.
    auto value = [](const std::string& v) { return std::string(1, static_cast<char>(v.size())) + std::string(3, '\0') + v; };
    // The search key starts with the length byte of the property name, so Language is found as a
    // whole name and not as the tail of a longer one.
    const std::string key = static_cast<char>(property.size()) + property + static_cast<char>(20) + value(from);
    std::string s = written;
    const size_t at = s.find(key);
    EXPECT_NE(at, std::string::npos) << property;
    if (at != std::string::npos) s.replace(at, key.size(), static_cast<char>(property.size()) + property + static_cast<char>(20) + value(to));
    return s;
  };
  struct Case {
    const char* what;
    std::string bytes;
    std::string language;
  } cases[] = {
      {"as written", written, "English"},
      {"active language named outside the names", withText("Language", "English", "German"), "German"},
      {"active language named in other letter case", withText("Language", "English", "ENGLISH"), "ENGLISH"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TLXBFileManager r;
    r.ReadAllFromStream(c.bytes);
    ASSERT_EQ(r.CompCount(), 1);
    EXPECT_EQ(r.lxComponents(0)->NumOfLanguages(), 5);
    EXPECT_EQ(Lines(*r.lxComponents(0)->LangNames()), kNames);
    // The stored name is kept as it is, even when it is in none of the language names or differs
    // in letter case; replacing it by a known name would change the bytes saved below.
    EXPECT_EQ(r.lxComponents(0)->Language(), c.language);
    const std::string saved = r.SaveToStream();
    EXPECT_EQ(Hex(saved), Hex(c.bytes));
    TLXBFileManager again;
    again.ReadAllFromStream(saved);
    EXPECT_EQ(again.lxComponents(0)->NumOfLanguages(), 5);
  }

  // Whatever the reader accepts, saving it and reading that back changes nothing more.
  qmtest::FuzzTempFolders tmp;
  std::mt19937 rng(qmtest::FuzzSeed(9109));
  int accepted = 0;
  for (int i = 0; i < 1500; ++i) {
    // Damages each of the three files in turn, so the odd language names are among the starting
    // points too.
    const std::string bytes = qmtest::Mutate(cases[i % 3].bytes, rng, std::string("\0\1\x05\x14\x0A", 5));
    TLXBFileManager r;
    try {
      r.ReadAllFromStream(bytes);
    } catch (const ELanguageError&) {
      // A refused file is fine here; only what the reader accepts has to be stable.
      continue;
    }
    ++accepted;
    const std::string saved = r.SaveToStream();
    TLXBFileManager back;
    // Outside the try block on purpose: a file just written by the program must be readable, and
    // an exception here fails the test.
    back.ReadAllFromStream(saved);
    // An ASSERT, because the loop below uses the same index for both readers.
    ASSERT_EQ(back.CompCount(), r.CompCount()) << i;
    for (int32_t k = 0; k < r.CompCount(); ++k) {
      EXPECT_EQ(back.lxComponents(k)->NumOfLanguages(), r.lxComponents(k)->NumOfLanguages()) << i;
      EXPECT_EQ(Lines(*back.lxComponents(k)->LangNames()), Lines(*r.lxComponents(k)->LangNames())) << i;
    }
    // Compared inside EXPECT_TRUE, so a failure does not print two binary files.
    EXPECT_TRUE(back.SaveToStream() == saved) << i;
  }
  EXPECT_GT(accepted, 100);
}
