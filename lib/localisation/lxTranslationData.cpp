// The stored translation data of a component: the TranslationData block (UTF-16LE lines, one
// header per list kind, masked line breaks), the ValuesEx block of an extended item, and the
// per-language code pages that older single-byte data and ANSI text language files are written in.
// Main thread, like every change of a translation component.

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <unordered_set>

#include "lib/localisation/MemIni.h"
#include "lib/localisation/lxComp.h"
#include "platform/CodePage.h"
#include "platform/typeinfo/Describe.h"

BOOST_DESCRIBE_STRUCT(TlxStandInFont, (plat::TPersistent), (Name, Charset))
QM_TYPEINFO_CLASS(TlxStandInFont, "lxComp")
BOOST_DESCRIBE_STRUCT(TlxStandInControl, (plat::TComponent), (Caption, Hint, DisplayLabel))
QM_TYPEINFO_CLASS_WITH(TlxStandInControl, "lxComp", [](auto& b) { b.template Property<&TlxStandInControl::Font>("Font"); })
BOOST_DESCRIBE_STRUCT(TlxFormStandIn, (plat::TComponent), (Caption, Hint))
QM_TYPEINFO_CLASS_WITH(TlxFormStandIn, "lxComp", [](auto& b) { b.template Property<&TlxFormStandIn::Font>("Font"); })

void TlxFormStandIn::AddControls(const std::vector<std::string>& Names) {
  // The names owned so far, gathered once: a search of the owned components for each name would
  // make a form of many entries cost the square of their number.
  std::unordered_set<std::string> owned;
  // Names go in upper-cased, so "Edit1" and "EDIT1" count as the same component.
  for (int32_t i = 0; i < ComponentCount(); ++i) owned.insert(AsciiUpperText(Components(i)->Name()));
  for (const std::string& name : Names) {
    // The insert doubles as the duplicate test: its second member is false for a name that is
    // already owned or came earlier in Names. A repeated call with the same names therefore adds
    // nothing. The form's own class name is skipped because it labels the form, not a control on
    // it.
    if (name.empty() || CompareIDs(name, FFormClassName) == 0 || !owned.insert(AsciiUpperText(name)).second) continue;
    (new TlxStandInControl(this))->SetName(name);  // owned by this stand-in
  }
}

namespace {

// The order must match TStringsType, since an index here is cast to that type and back.
// GetPropListByType also cuts the leading "st" to get the property name, so "stCaptions" leads to
// the property Captions.
constexpr std::array<std::string_view, 12> kMemberNames = {
    "stCaptions",     "stHints",   "stDisplayLabels", "stFonts",         "stMultiLines", "stDlgsCaptions",
    "stStrings",      "stOtherStrings", "stLocales",  "stCollections",   "stCharSets",   "stListView_TreeView_Items"};

struct CharsetName {
  std::string_view name;
  int32_t code;
};
// Searched in both directions, so names and codes must each stay unique.
constexpr std::array<CharsetName, 19> kCharsets = {{
    {"ANSI_CHARSET", 0},         {"DEFAULT_CHARSET", 1},      {"SYMBOL_CHARSET", 2},
    {"MAC_CHARSET", 77},         {"SHIFTJIS_CHARSET", 128},   {"HANGEUL_CHARSET", 129},
    {"JOHAB_CHARSET", 130},      {"GB2312_CHARSET", 134},     {"CHINESEBIG5_CHARSET", 136},
    {"GREEK_CHARSET", 161},      {"TURKISH_CHARSET", 162},    {"VIETNAMESE_CHARSET", 163},
    {"HEBREW_CHARSET", 177},     {"ARABIC_CHARSET", 178},     {"BALTIC_CHARSET", 186},
    {"RUSSIAN_CHARSET", 204},    {"THAI_CHARSET", 222},       {"EASTEUROPE_CHARSET", 238},
    {"OEM_CHARSET", 255},
}};

bool SameAscii(std::string_view a, std::string_view b) { return CompareIDs(a, b) == 0; }

// Writes each UTF-16 unit low byte first, so "A" becomes 41 00. A character beyond U+FFFF takes
// two units, four bytes in all.
void AppendUtf16Le(std::string& out, std::string_view utf8) {
  for (char16_t c : plat::Utf8ToUtf16(utf8)) {
    out += static_cast<char>(c & 0xFF);
    out += static_cast<char>(c >> 8);
  }
}

// UTF-16LE bytes as text; an odd last byte is a character whose high byte is 0.
std::string Utf16LeText(std::string_view bytes) {
  std::u16string u;
  u.reserve(bytes.size() / 2 + 1);
  for (size_t i = 0; i < bytes.size(); i += 2) {
    const auto lo = static_cast<unsigned char>(bytes[i]);
    const auto hi = i + 1 < bytes.size() ? static_cast<unsigned char>(bytes[i + 1]) : 0u;
    u += static_cast<char16_t>(lo | (hi << 8));
  }
  return plat::Utf16ToUtf8(u);
}

}  // namespace

// Keeps an entry of several lines on one line of the block: "a\r\nb" becomes a, 0x19, 0x1A, b.
// Working byte by byte is sound in UTF-8, where the bytes of a multi-byte character are all 0x80
// or above.
std::string MaskLineBreaks(std::string_view Text) {
  std::string out(Text);
  for (char& c : out) c = c == '\r' ? '\x19' : (c == '\n' ? '\x1A' : c);
  return out;
}

// Must run only after the block is split into lines, or the restored breaks would cut the entry
// apart.
std::string UnmaskLineBreaks(std::string_view Text) {
  std::string out(Text);
  for (char& c : out) c = c == '\x19' ? '\r' : (c == '\x1A' ? '\n' : c);
  return out;
}

// Shows control characters and malformed bytes as hex, so "a" followed by a line feed becomes
// a\x0A. A backslash passes through unchanged, so the result is for reading and cannot be turned
// back into the text.
std::string PrintableText(std::string_view Text) {
  std::string out;
  auto hex = [&out](unsigned char u) {
    char h[8];
    std::snprintf(h, sizeof h, "\\x%02X", u);
    out += h;
  };
  for (size_t i = 0; i < Text.size();) {
    const size_t from = i;
    // NextUtf8 moves i past what it read, so the bytes from "from" up to i are exactly the current
    // character or the malformed sequence.
    const int32_t cp = plat::NextUtf8(Text, i);
    if (cp < 0)
      for (size_t j = from; j < i; ++j) hex(static_cast<unsigned char>(Text[j]));
    else if (cp < 0x20 || cp == 0x7F)
      hex(static_cast<unsigned char>(cp));
    else
      out.append(Text.substr(from, i - from));
  }
  return out;
}

// The match is exact, including case. An unknown or empty name yields 1, the code of
// DEFAULT_CHARSET.
int32_t CharsetFromName(std::string_view Name) {
  for (const auto& c : kCharsets)
    if (c.name == Name) return c.code;
  return 1;
}

// A code outside the table comes back as DEFAULT_CHARSET, so it does not survive a trip through
// its name.
std::string_view CharsetToName(int32_t Charset) {
  for (const auto& c : kCharsets)
    if (c.code == Charset) return c.name;
  return "DEFAULT_CHARSET";
}

// Codes 1, 2 and 255 have no page of their own and use the system's ANSI page, as does an unknown
// code. For those the result depends on the machine.
int32_t CharsetCodePage(int32_t Charset) {
  switch (Charset) {
    case 0: return 1252;
    case 77: return 10000;
    case 128: return 932;
    case 129: return 949;
    case 130: return 1361;
    case 134: return 936;
    case 136: return 950;
    case 161: return 1253;
    case 162: return 1254;
    case 163: return 1258;
    case 177: return 1255;
    case 178: return 1256;
    case 186: return 1257;
    case 204: return 1251;
    case 222: return 874;
    case 238: return 1250;
    default: return plat::SystemAnsiCodePage();
  }
}

std::string CharsetBytesToWide(std::string_view Bytes, int32_t Charset) {
  return plat::CodePageToUtf8(Bytes, CharsetCodePage(Charset));
}

std::string WideToCharsetBytes(std::string_view Text, int32_t Charset) {
  return plat::Utf8ToCodePage(Text, CharsetCodePage(Charset));
}

// ---- extended items ---------------------------------------------------------------------------------

std::string TlxExtendedItem::ValuesText(char D) const {
  // The delimiter follows every value, the last one too: A and B with '|' give "A|B|". This keeps
  // one empty value, "|", distinct from no values at all.
  std::string out;
  for (int32_t i = 0; i < Values.Count(); ++i) {
    out += Values.Get(i);
    out += D;
  }
  return out;
}

// Reverses ValuesText: "A|B|" gives two values and "A||" gives A and an empty one. A tail without
// a closing delimiter still counts, so "A|B" also gives two.
void TlxExtendedItem::SetValuesText(std::string_view Text, char D) {
  Values.Clear();
  size_t start = 0;
  for (;;) {
    const size_t end = Text.find(D, start);
    if (end == std::string_view::npos) break;
    Values.Add(std::string(Text.substr(start, end - start)));
    start = end + 1;
  }
  if (start < Text.size()) Values.Add(std::string(Text.substr(start)));
}

// ReadTranslationData cuts its text at the first NUL, so such a text would lose everything after
// it. Where only names the place in the message.
void RefuseNulInText(std::string_view Text, const std::string& Where) {
  if (Text.find('\0') != std::string_view::npos)
    throw ELanguageError("A text of " + Where + " holds a NUL character, which a language file cannot carry");
}

// No values give no bytes, not even the byte order mark, and ReadValuesEx turns an empty block
// back into an empty list.
std::string TlxExtendedItem::WriteValuesEx(char D) const {
  const std::string text = ValuesText(D);
  if (text.empty()) return {};
  std::string out = "\xFF\xFE";
  AppendUtf16Le(out, text);
  return out;
}

void TlxExtendedItem::ReadValuesEx(std::string_view Bytes, char D) {
  if (Bytes.empty()) {
    Values.Clear();
    return;
  }
  // Some older writers put a stray prefix of these bytes in front of the block.
  if (Bytes.substr(0, 4) == std::string_view("\x4F\x04\x4E\x00", 4))
    while (!Bytes.empty() && (Bytes[0] == '\x00' || Bytes[0] == '\x04' || Bytes[0] == '\x4E' || Bytes[0] == '\x4F'))
      Bytes.remove_prefix(1);
  // Either half of the byte order mark is enough to choose UTF-16LE. Two bytes are then skipped,
  // and the min keeps a block of a single byte within bounds. Without a mark the bytes are read in
  // the system ANSI page.
  if (!Bytes.empty() && (Bytes[0] == '\xFF' || (Bytes.size() >= 2 && Bytes[1] == '\xFE')))
    SetValuesText(Utf16LeText(Bytes.substr(std::min<size_t>(2, Bytes.size()))), D);
  else
    SetValuesText(plat::AnsiToUtf8(Bytes), D);
}

// With an ancestor, values count only when they are not inherited, not empty and differ from the
// ancestor's. Without one, any value counts.
bool TlxExtendedItem::HasValuesEx(const TlxExtendedItem* Ancestor, bool UseInheritedData, char D) const {
  const std::string text = ValuesText(D);
  if (!Ancestor) return !text.empty();
  if (UseInheritedData) return false;
  return !text.empty() && text != Ancestor->ValuesText(D);
}

// ---- lists by name -----------------------------------------------------------------------------------

plat::TStringList* TlxCustomLang::GetPropListByName(std::string_view AName) const {
  const plat::TClassInfo* ci = plat::ClassInfoOf(this);
  const plat::TPropInfo* p = ci ? ci->FindProp(AName) : nullptr;
  // The kind check comes before GetValue because the call below stores an object pointer into o.
  // Callers must expect null: for an unknown name, a property of another kind, or an object that
  // is no string list.
  if (!p || !p->PropType || p->PropType->Kind != plat::tkClass) return nullptr;
  plat::TObject* o = nullptr;
  p->GetValue(this, &o);
  return dynamic_cast<plat::TStringList*>(o);
}

plat::TStringList* TlxCustomLang::GetPropListByType(TStringsType Kind) const {
  const std::string_view name = kMemberNames[static_cast<size_t>(Kind)];
  return GetPropListByName(name.substr(2));
}

std::string TlxCustomLang::OwnerClassName() const {
  if (const auto* standIn = dynamic_cast<const TlxFormStandIn*>(Owner())) return standIn->FormClassName();
  return Owner() ? Owner()->ClassName() : std::string();
}

// ---- the TranslationData block -------------------------------------------------------------------

std::string TlxCustomLang::WriteTranslationData() const {
  const char D = Delim();
  (void)D;
  std::string out;
  for (size_t k = 0; k < kMemberNames.size(); ++k) {
    const plat::TStringList* list = GetPropListByType(static_cast<TStringsType>(k));
    // A kind without a list gets no header, while an empty list still gets one.
    if (!list) continue;
    // The "_Unicode" suffix tells ReadTranslationData that the texts need no decoding through the
    // code pages.
    AppendUtf16Le(out, std::string(kMemberNames[k]) + "_Unicode\r\n");
    std::string text;
    for (int32_t i = 0; i < list->Count(); ++i) text += MaskLineBreaks(list->Get(i)) + "\r\n";
    AppendUtf16Le(out, text);
  }
  return out;
}

// Compares list by list and stops at the first difference. A kind that either side lacks is passed
// over.
bool TlxCustomLang::HasTranslationData(const TlxCustomLang* Ancestor) const {
  if (!Ancestor) return true;
  if (UseInheritedData) return false;
  for (int k = stCaptions; k <= stListView_TreeView_Items; ++k) {
    const plat::TStringList* mine = GetPropListByType(static_cast<TStringsType>(k));
    const plat::TStringList* theirs = Ancestor->GetPropListByType(static_cast<TStringsType>(k));
    if (mine && theirs && mine->Text() != theirs->Text()) return true;
  }
  return false;
}

bool TlxCustomLang::HasTranslationData() const {
  const plat::TClassInfo* ownerClass = Owner() ? plat::ClassInfoOf(Owner()) : nullptr;
  const plat::TClassInfo* parent = ownerClass ? ownerClass->Parent : nullptr;
  const plat::TClassInfo* component = plat::ClassInfoFor<plat::TComponent>();
  // Without a parent form class that can be created there is nothing to compare with, and passing
  // null makes the answer true.
  if (!parent || parent == component || !parent->InheritsFrom(component) || !parent->Create ||
      dynamic_cast<const TlxFormStandIn*>(Owner()))
    return HasTranslationData(nullptr);
  // A temporary instance of the parent class supplies the inherited lists. It is destroyed on
  // return, so no pointer into it may be kept.
  std::unique_ptr<plat::TObject> ancestor(parent->Create());
  const auto* form = dynamic_cast<const plat::TComponent*>(ancestor.get());
  const TlxCustomLang* lang = nullptr;
  for (int32_t i = 0; form && i < form->ComponentCount() && !lang; ++i)
    lang = dynamic_cast<const TlxCustomLang*>(form->Components(i));
  if (!lang) return !UseInheritedData;  // an ancestor without translations has nothing to inherit
  return HasTranslationData(lang);
}

void TlxCustomLang::ReadTranslationData(std::string_view Bytes) {
  const char D = Delim();
  std::string text;
  // A block starts with an ASCII header, so a zero second byte means UTF-16LE. The mask drops an
  // odd last byte: 7 bytes are read as 6.
  if (Bytes.size() >= 2 && Bytes[1] == '\0') {
    text = Utf16LeText(Bytes.substr(0, Bytes.size() & ~size_t{1}));
  } else {
    if (StoreAsUTF8 && plat::IsValidUtf8(Bytes)) text.assign(Bytes);
    if (text.empty()) text = plat::AnsiToUtf8(Bytes);
  }
  if (const size_t nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
  // The lines are views into text, which must not change from here on. CR LF, a lone CR and a lone
  // LF each end a line; an empty line in the middle is kept.
  std::vector<std::string_view> lines;
  for (size_t p = 0; p < text.size();) {
    const size_t e = text.find_first_of("\r\n", p);
    if (e == std::string::npos) {
      lines.emplace_back(std::string_view(text).substr(p));
      break;
    }
    lines.emplace_back(std::string_view(text).substr(p, e - p));
    p = e + (text[e] == '\r' && e + 1 < text.size() && text[e + 1] == '\n' ? 2 : 1);
  }
  // Returns the list kind, or -1 for an ordinary line. The 8 is the length of "_Unicode".
  // Comparing whole lengths keeps an entry that merely begins with a header name from being taken
  // for one.
  auto headerKind = [](std::string_view line, bool& unicode) -> int {
    for (size_t k = 0; k < kMemberNames.size(); ++k) {
      if (SameAscii(line, kMemberNames[k])) {
        unicode = false;
        return static_cast<int>(k);
      }
      if (line.size() == kMemberNames[k].size() + 8 && SameAscii(line.substr(0, kMemberNames[k].size()), kMemberNames[k]) &&
          SameAscii(line.substr(kMemberNames[k].size()), "_Unicode")) {
        unicode = true;
        return static_cast<int>(k);
      }
    }
    return -1;
  };
  const std::string ownerClass = OwnerClassName();
  // An inherited form's block is laid over the lists already there, except while FLXBLoading is
  // set; otherwise the block replaces them.
  const bool replace = !IsInheritedOwner || FLXBLoading;
  bool anyUnicode = false;
  plat::TStringList* list = nullptr;
  bool inList = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    bool unicode = false;
    const int kind = headerKind(lines[i], unicode);
    if (kind >= 0) {
      if (i + 1 == lines.size()) break;  // a header on the last line opens nothing
      anyUnicode = anyUnicode || unicode;
      inList = true;
      list = GetPropListByType(static_cast<TStringsType>(kind));
      if (list && (Designing() || replace)) list->Clear();
      continue;
    }
    // Lines before the first header, or under a kind this class has no list for, are dropped.
    if (!inList || !list) continue;
    const std::string entry = UnmaskLineBreaks(lines[i]);
    // The delimiter in the prefix keeps TForm1 from matching TForm10. The form's own entry goes to
    // index 0, where GetCharsetForLanguage looks while loading.
    const bool own = !ownerClass.empty() && entry.rfind(ownerClass + D, 0) == 0;
    if (replace) {
      if (own)
        list->InsertObject(0, entry, nullptr);
      else
        list->Add(entry);
      continue;
    }
    // A descendant form's block over its ancestor's: same IDs merge value by value.
    const std::string id = GetDelimitedField(entry + D, D, 0);
    int32_t at = -1;
    for (int32_t j = 0; j < list->Count(); ++j)
      if (CompareIDs(GetDelimitedField(list->Get(j) + D, D, 0), id) == 0) {
        at = j;
        break;
      }
    if (at < 0) {
      if (own)
        list->InsertObject(0, entry, nullptr);
      else
        list->Add(entry);
      continue;
    }
    TlxExtendedItem fresh, old;
    const std::string existing = list->Get(at);
    // The first delimiter ends the ID; what follows it are the values. An entry without a
    // delimiter has none.
    const size_t newCut = entry.find(D), oldCut = existing.find(D);
    fresh.SetValuesText(newCut == std::string::npos ? std::string_view() : std::string_view(entry).substr(newCut + 1), D);
    old.SetValuesText(oldCut == std::string::npos ? std::string_view() : std::string_view(existing).substr(oldCut + 1), D);
    std::string merged = std::string(existing.substr(0, oldCut)) + D;
    const int32_t n = std::max(fresh.Values.Count(), old.Values.Count());
    // An empty or absent new value keeps the old one. With '|', old "Btn|Open|Close|" and new
    // "Btn||Shut|" merge to "Btn|Open|Shut|".
    for (int32_t k = 0; k < n; ++k) {
      const std::string v = k < fresh.Values.Count() ? fresh.Values.Get(k) : std::string();
      merged += (v.empty() && k < old.Values.Count() ? old.Values.Get(k) : v) + D;
    }
    list->Put(at, merged);
  }
  // Must come after the lists are read, since the character sets come from them, and before the
  // decoding below, which uses CS_Array.
  UpdateCurrentCharset();
  if (!anyUnicode && !StoreAsUTF8) {
    for (int k = stCaptions; k <= stListView_TreeView_Items; ++k) {
      // Font and character set entries are left as read; only the other lists are decoded by
      // language.
      if (k == stFonts || k == stCharSets) continue;
      if (plat::TStringList* l = GetPropListByType(static_cast<TStringsType>(k))) DecodeLegacyList(*l);
    }
    for (int32_t i = 0; i < ExtendedTranslations.Count(); ++i) {
      auto* item = static_cast<TlxExtendedItem*>(ExtendedTranslations.Items(i));
      // DecodeLegacyEntry expects an ID in front, which these values lack. A space and a delimiter
      // stand in for it, and those two characters are cut off again below.
      const std::string decoded = DecodeLegacyEntry(std::string(" ") + D + item->ValuesText(D), false);
      item->SetValuesText(std::string_view(decoded).substr(std::min<size_t>(2, decoded.size())), D);
    }
  }
}

// ---- character sets and per-language code pages --------------------------------------------------

int32_t TlxCustomLang::GetCharsetForLanguage(int32_t ALanguage) {
  const char D = Delim();
  std::string name;
  if (!Owner() || FLXBLoading) {
    // Field 0 is the ID, so a language number, counted from 1, is also its field index.
    if (CharSets()->Count() > 0) name = GetDelimitedField(CharSets()->Get(0) + D, D, ALanguage);
  } else {
    name = GetStringValue(CharSets(), OwnerClassName(), ALanguage);
  }
  // Falls back on another owned translation component. The loop does not stop at a match, so the
  // last one wins, and it is kept for later calls.
  if (name.empty() && !FontsInfoHolder && FLangDispatcher) {
    for (int32_t i = 0; i < FLangDispatcher->LxLangsCount(); ++i) {
      TlxCustomLang* c = FLangDispatcher->LxLangs(i);
      if (c && c != this && c->Owner()) FontsInfoHolder = c;
    }
    if (FontsInfoHolder) FreeNotification(FontsInfoHolder);
  }
  if (name.empty() && FontsInfoHolder)
    name = FontsInfoHolder->GetStringValue(FontsInfoHolder->CharSets(), FontsInfoHolder->OwnerClassName(), ALanguage);
  return CharsetFromName(name);
}

// Language k sits at index k - 1. A negative language count gives an empty array.
void TlxCustomLang::FillCharsetArray() {
  CS_Array.assign(static_cast<size_t>(std::max(0, FNumLang)), 1);
  for (int32_t k = 1; k <= FNumLang; ++k) CS_Array[static_cast<size_t>(k - 1)] = GetCharsetForLanguage(k);
}

// An active language outside 1 to FNumLang gets 1, DEFAULT_CHARSET.
void TlxCustomLang::UpdateCurrentCharset() {
  FillCharsetArray();
  CurrentCharset = FActLang >= 1 && FActLang <= static_cast<int32_t>(CS_Array.size())
                       ? CS_Array[static_cast<size_t>(FActLang - 1)]
                       : 1;
}

// Turns the text back into its stored bytes, then reads each value in its language's page. On a
// 1252 system a stored C6 arrives as "Æ"; with RUSSIAN_CHARSET it becomes "Ж". Fields beyond
// FNumLang are dropped. With ValuesOnly the text has no ID and its first field is language 1.
std::string TlxCustomLang::DecodeLegacyEntry(std::string_view Text, bool ValuesOnly) {
  // The size check keeps the index lang - 1 in range after the number of languages has changed.
  if (static_cast<int32_t>(CS_Array.size()) != FNumLang) FillCharsetArray();
  const char D = Delim();
  // The text carries the stored bytes one per character in the system ANSI page.
  std::string bytes = plat::Utf8ToAnsi(Text);
  bytes.erase(std::remove(bytes.begin(), bytes.end(), '\0'), bytes.end());
  auto decode = [&](const std::string& field, int32_t lang) {
    if (StoreAsUTF8) return plat::Utf16ToUtf8(plat::Utf8ToUtf16(field));
    return CharsetBytesToWide(field, CS_Array[static_cast<size_t>(lang - 1)]);
  };
  std::string out;
  const int first = ValuesOnly ? 0 : 1;
  if (!ValuesOnly) out = plat::AnsiToUtf8(GetDelimitedField(bytes, D, 0)) + D;
  for (int32_t k = 1; k <= FNumLang; ++k) out += decode(GetDelimitedField(bytes, D, k - 1 + first), k) + D;
  return out;
}

// Run it once per loaded list: a second pass would treat decoded text as stored bytes.
void TlxCustomLang::DecodeLegacyList(plat::TStrings& List) {
  for (int32_t i = 0; i < List.Count(); ++i) List.Put(i, DecodeLegacyEntry(List.Get(i), false));
}

// The reverse of DecodeLegacyEntry. Each value is turned into bytes of its language's page, and
// those bytes are then read as system ANSI characters so the entry stays text. The ID passes
// unchanged.
std::string TlxCustomLang::EncodeLegacyEntry(std::string_view Text) {
  if (static_cast<int32_t>(CS_Array.size()) != FNumLang) FillCharsetArray();
  const char D = Delim();
  const std::string entry(Text);
  std::string out = GetDelimitedField(entry, D, 0) + D;
  for (int32_t k = 1; k <= FNumLang; ++k) {
    const std::string v = GetDelimitedField(entry, D, k);
    const std::string bytes = StoreAsUTF8 ? v : WideToCharsetBytes(v, CS_Array[static_cast<size_t>(k - 1)]);
    out += plat::AnsiToUtf8(bytes) + D;
  }
  return out;
}
