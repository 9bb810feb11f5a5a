// Text language files: an INI file with one section per list kind, keys "owner class.ID", values
// one text per language each followed by the file's separator. Reading, writing, merging and
// loading one language by name. Files are rewritten through a temporary file and a rename.
// Main thread only.

#include <algorithm>
#include <memory>

#include "lib/localisation/MemIni.h"
#include "lib/localisation/lxBinaryFile.h"
#include "lib/localisation/lxComp.h"
#include "platform/CodePage.h"
#include "platform/Files.h"

namespace {

// Lists the file's languages as Language_1, Language_2 and so on; the readers stop at the first
// missing or empty name, so the numbers must have no gap.
constexpr const char* kNamesSection = "Language names - for internal use only!";
constexpr const char* kOldNamesSection = "Language names - for intenal use only!";
constexpr const char* kDefaultSeparator = "~!@#";
const std::string kUnset = "\xC3\xBF";  // U+00FF: the key has no value

// The process-wide slot through which one file read once serves many components.
TlxMemIniFile* g_sharedLangIni = nullptr;

constexpr int kLoadOrder[] = {stCharSets, stCaptions, stHints, stDisplayLabels, stFonts, stMultiLines,
                               stDlgsCaptions, stStrings, stOtherStrings, stLocales, stCollections,
                               stListView_TreeView_Items};

// In the IDs of these kinds, '[' and ']' are written to the file as '-' and '+': "Items[0]"
// becomes "Items-0+", and loading turns them back.
bool IsDashedKind(TStringsType k) { return k == stCollections || k == stListView_TreeView_Items; }

// Goes from left to right and never searches the inserted text again. An empty `from` would match
// at the same place forever, so the text is then returned unchanged.
std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to) {
  if (from.empty()) return std::string(text);
  std::string out;
  size_t p = 0;
  for (;;) {
    const size_t q = text.find(from, p);
    if (q == std::string_view::npos) break;
    out.append(text.substr(p, q - p));
    out.append(to);
    p = q + from.size();
  }
  out.append(text.substr(p));
  return out;
}

bool StartsNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && CompareIDs(text.substr(0, prefix.size()), prefix) == 0;
}

// Bytes of a text language file as an INI file: UTF-8 or UTF-16 by byte-order mark, else ANSI;
// a file that says IsUTF8File is read again as UTF-8.
std::unique_ptr<TlxMemIniFile> ParseLangFile(std::string_view bytes, bool honourUtf8Flag) {
  auto ini = std::make_unique<TlxMemIniFile>("");
  ini->LoadFromBytes(bytes);
  const bool bom = bytes.substr(0, 3) == "\xEF\xBB\xBF" || bytes.substr(0, 2) == "\xFF\xFE" ||
                   bytes.substr(0, 2) == "\xFE\xFF";
  // The flag is known only after a first parse. A mark put before the same bytes then makes
  // LoadFromBytes decode them as UTF-8.
  if (honourUtf8Flag && !bom && ini->ReadBool("OPTIONS", "IsUTF8File", false))
    ini->LoadFromBytes("\xEF\xBB\xBF" + std::string(bytes));
  return ini;
}

// The INI data of a loader: the shared one, or the stream parsed into `owned`.
TlxMemIniFile& IniOf(std::string_view stream, std::unique_ptr<TlxMemIniFile>& owned) {
  // While the shared slot is set, the stream is not looked at. Otherwise the data lives in
  // `owned`, which the caller must keep as long as it uses the reference.
  if (g_sharedLangIni) return *g_sharedLangIni;
  owned = ParseLangFile(stream, true);
  return *owned;
}

std::string FileBytes(const std::string& name) { return ReadLanguageFile(name, false); }

// Field n (1-based) of a value whose fields end with S; without a further S the rest stays.
std::string SeparatedField(std::string_view v, std::string_view S, int32_t n) {
  // Each round drops one field with its separator: for n = 2, "Save~!@#Speichern~!@#" becomes
  // "Speichern~!@#", which then gives "Speichern". Asking for more fields than there are gives an
  // empty text.
  for (int32_t i = 1; i < n; ++i) {
    const size_t p = v.find(S);
    if (p == std::string_view::npos) return {};
    v.remove_prefix(p + S.size());
  }
  const size_t p = v.find(S);
  return std::string(p == std::string_view::npos ? v : v.substr(0, p));
}

}  // namespace

// Returns the slot itself, so a caller can set it. The slot owns nothing: whoever fills it must
// empty it before the data is destroyed.
TlxMemIniFile*& SharedLangIni() { return g_sharedLangIni; }

std::unique_ptr<TlxMemIniFile> ReadLanguageTextFile(std::string_view Bytes) { return ParseLangFile(Bytes, true); }

std::string LanguageTextFileBytes(const TlxMemIniFile& Ini, bool Utf8) {
  plat::TStringList lines;
  Ini.GetStrings(lines);
  if (lines.Count() == 0 || !lines.Get(0).empty()) lines.InsertObject(0, "", nullptr);
  const std::string text = lines.Text();
  if (!Utf8) return plat::Utf8ToAnsi(text);
  // Bytes that are not UTF-8 (a damaged name read from a binary file) would make a reader take the
  // whole file for ANSI and encode every text of it once more.
  return "\xEF\xBB\xBF" + (plat::IsValidUtf8(text) ? text : plat::Utf16ToUtf8(plat::Utf8ToUtf16(text)));
}

// Gives the text-file code access to the protected state of a component.
struct TlxLangFileAccess {
  static bool& DontChange(TlxCustomLang& c) { return c.FDontChange; }
  static int32_t& NumLang(TlxCustomLang& c) { return c.FNumLang; }
  static void Publish(TlxCustomLang& c) { c.PublishSnapshot(); }
  static void Apply(TlxCustomLang& c) {
    c.FPropForChange = -1;
    c.ChangeLanguage();
  }
};

namespace {

// Sets FDontChange for its lifetime and gives back the value it found.
class DontChangeScope {
 public:
  explicit DontChangeScope(TlxCustomLang& c) : c_(c), old_(TlxLangFileAccess::DontChange(c)) {
    TlxLangFileAccess::DontChange(c) = true;
  }
  // Scopes may nest: an inner one finds true and gives back true, so changes stay off until the
  // outermost ends. This also runs when a load throws.
  ~DontChangeScope() { TlxLangFileAccess::DontChange(c_) = old_; }
  DontChangeScope(const DontChangeScope&) = delete;
  DontChangeScope& operator=(const DontChangeScope&) = delete;
  bool old() const { return old_; }

 private:
  TlxCustomLang& c_;
  bool old_;
};

// Keys of an older layout that named the owner instead of its class leave the kind's section when
// the owner's lists are written there.
void DeleteOlderLayoutKeys(TlxMemIniFile& ini, const std::string& section, const std::string& ownerName,
                           const std::string& ownerClass) {
  // If name and class are the same, both layouts share one prefix, and the loop below would delete
  // the keys just written.
  if (ownerName.empty() || CompareIDs(ownerName, ownerClass) == 0) return;
  TMemIniEntry* keys = ini.SectionKeys(section);
  if (!keys) return;
  const std::string prefix = ownerName + ".";
  // Runs backwards, because a deletion moves the later keys down.
  for (int32_t i = keys->Count() - 1; i >= 0; --i)
    if (keys->getKey(i).rfind(prefix, 0) == 0) keys->Delete(i);
}

// A text that holds the file's separator would come back as several: the writers refuse it.
void CheckNoSeparator(std::string_view texts, char D, const std::string& Delimiter, const std::string& key) {
  if (Delimiter.empty()) return;
  // Each text between two D is searched by itself. With ';' as D and "~!@#" as Delimiter,
  // "a;b~!@#c;" is refused for its second text; stored, it would read back as a, b and c.
  for (size_t from = 0;;) {
    const size_t end = texts.find(D, from);
    if (texts.substr(from, end == std::string_view::npos ? std::string_view::npos : end - from).find(Delimiter) !=
        std::string_view::npos)
      throw ELanguageError("A text of " + key + " holds the value separator " + Delimiter);
    if (end == std::string_view::npos) return;
    from = end + 1;
  }
}

void WriteNames(TlxMemIniFile& ini, const TlxCustomLang& c) {
  // The section is rebuilt whole, so that names of an earlier, longer list do not remain behind
  // it.
  ini.EraseSection(kNamesSection);
  for (int32_t n = 1; n <= c.NumOfLanguages(); ++n) {
    std::string name = n - 1 < c.LangNames()->Count() ? c.LangNames()->Get(n - 1) : std::string();
    // Readers stop at the first empty name, so a nameless language 2 is written as "Language N2"
    // and the ones after it stay reachable.
    if (name.empty()) name = "Language N" + std::to_string(n);
    ini.WriteString(kNamesSection, "Language_" + std::to_string(n), name);
  }
}

}  // namespace

bool TlxCustomLang::IsBinaryTranslationFile(std::string_view FileName) {
  return CompareIDs(plat::ExtractFileExt(FileName), ".LXB") == 0;
}

// ---- reading ------------------------------------------------------------------------------------

int32_t TlxCustomLang::LoadFromStream(TStringsType PropType, std::string_view AStream, bool CanRewrite) {
  // Loads one kind from the section of its name. Beyond the list it also takes over the file's
  // language names, StoreAsUTF8 and FixedLanguages. The result counts the section's keys, those of
  // other owners included, or is -1 for a kind without a list.
  plat::TStringList* list = GetPropListByType(PropType);
  if (!list) return -1;
  if (CanRewrite) list->Clear();
  std::unique_ptr<TlxMemIniFile> owned;
  TlxMemIniFile& ini = IniOf(AStream, owned);
  const char D = Delim();
  const std::string S = ini.ReadString("OPTIONS", "DELIMITER", kDefaultSeparator);
  if (ini.SectionExists(kNamesSection)) {
    plat::TStringList names;
    for (int n = 1;; ++n) {
      const std::string name = ini.ReadString(kNamesSection, "Language_" + std::to_string(n), "");
      if (name.empty()) break;
      names.Add(name);
    }
    // A names section without names keeps the component's languages.
    if (names.Count() > 0) SetLangNames(&names);
  }
  // Decides how the values below are decoded and how a later save encodes them.
  StoreAsUTF8 = ini.ReadBool("OPTIONS", "IsUTF8File", false);
  // Fixed languages are kept by name, so they are looked up after the names of the file have been
  // taken over.
  FixedLanguages.Clear();
  for (int32_t n = 1; n <= FNumLang; ++n)
    if (ini.ReadBool("OPTIONS", "Language_Fixed" + std::to_string(n), false) && n - 1 < FLangNames->Count())
      FixedLanguages.Add(FLangNames->Get(n - 1));

  if (!StoreAsUTF8) FillCharsetArray();  // decode with the character sets the component has now
  const std::string section(StringsTypeName(PropType));
  plat::TStringList keys;
  ini.ReadSection(section, keys);
  const std::string ownerName = Owner() ? Owner()->Name() : std::string();
  const std::string ownerClass = OwnerClassName();
  std::string previous;
  int32_t collected = 0;
  for (int32_t i = 0; i < keys.Count(); ++i) {
    const std::string k = keys.Get(i);
    if (i > 0 && CompareIDs(k, previous) == 0) continue;  // a key counts once
    previous = k;
    ++collected;
    // With D appended the key already has the form of a list entry. Key "TfrmX.Label1" with value
    // "Save~!@#Speichern~!@#" ends as "Label1;Save;Speichern;" when D is ';'.
    std::string t = k + D;
    if (IsDashedKind(PropType)) {
      std::replace(t.begin(), t.end(), '-', '[');
      std::replace(t.begin(), t.end(), '+', ']');
    }
    bool byName = false;
    if (!ownerName.empty() && t.rfind(ownerName + ".", 0) == 0) {
      byName = true;
      t.erase(0, ownerName.size() + 1);
    } else if ((!ownerName.empty() && StartsNoCase(t, ownerName + ".")) ||
               (!ownerClass.empty() && StartsNoCase(t, ownerClass + "."))) {
      t.erase(0, ownerClass.size() + 1);
    } else {
      continue;
    }
    const std::string id = t.substr(0, t.find(D));
    // Excludes whole components: DoNotTranslate holding "Label1" drops "Label1.Caption", as only
    // the part before the first dot is looked up.
    if (DoNotTranslate.IndexOf(id.substr(0, id.find('.'))) >= 0) continue;
    // The default tells a missing value from an empty one; an empty value still becomes an entry.
    std::string v = ini.ReadString(section, k, kUnset);
    if (v == kUnset) continue;
    if (v.find(S) == std::string::npos) {
      // A hand-edited value without any separator is the text of language 1 only.
      t += UnmaskLineBreaks(v) + D;
    } else {
      if (!StoreAsUTF8) {
        // Decoding works on a whole entry, so the key goes in front and is cut off again. If no D
        // is found, npos + 1 wraps to 0 and the whole result is kept.
        std::string decoded = DecodeLegacyEntry(k + D + ReplaceAll(v, S, std::string(1, D)), false);
        v = decoded.substr(std::min(decoded.size(), decoded.find(D) + 1));
      }
      t += UnmaskLineBreaks(ReplaceAll(v, S, std::string(1, D)));
      if (t.back() != D) t += D;
    }
    // The owner's own entry, such as key "TfrmX.TfrmX", goes to the head of the list, while
    // entries of its components are added at the end.
    const bool own = StartsNoCase(t, ownerClass + D) || (byName && StartsNoCase(t, ownerName + D));
    if (own && !ownerClass.empty())
      list->InsertObject(0, t, nullptr);
    else
      list->Add(t);
  }
  // Under a DontChangeScope the caller does the cleaning up itself and applies the language once,
  // if at all, at the end.
  if (!FDontChange) {
    DelOldNames(PropType);
    if (PropType == stStrings) UpdateStrCollections();
    FPropForChange = -1;
    ChangeLanguage();
  }
  return collected;
}

void TlxCustomLang::LoadAllFromStream(std::string_view AStream, bool CanRewrite, bool DontChangeLang) {
  // Parses the bytes once and serves every kind from the shared slot. The scope keeps each single
  // load from changing the language, which is done once at the end unless DontChangeLang is set.
  DontChangeScope scope(*this);
  std::unique_ptr<TlxMemIniFile> owned;
  // Empties the slot on every way out, exceptions included. Being declared after `owned`, the
  // guard is destroyed before it, so the slot does not outlive the data it points to.
  struct SlotGuard {
    bool set = false;
    ~SlotGuard() {
      if (set) g_sharedLangIni = nullptr;
    }
  } slot;
  if (!g_sharedLangIni) {
    // The same reading as every other loader, so a UTF-8 file without byte-order mark that says
    // IsUTF8File is read as UTF-8 here too.
    owned = ParseLangFile(AStream, true);
    g_sharedLangIni = owned.get();
    slot.set = true;
  }
  // The character sets come first: the other lists of an ANSI file are decoded with them.
  for (int k : kLoadOrder)
    if (LoadFromStream(static_cast<TStringsType>(k), AStream, CanRewrite) > 0 &&
        GetPropListByType(static_cast<TStringsType>(k)))
      DelOldNames(static_cast<TStringsType>(k));
  LoadExtendedFromStream(AStream, CanRewrite);
  UpdateStrCollections();
  if (!DontChangeLang) {
    FPropForChange = -1;
    ChangeLanguage();
  }
}

void TlxCustomLang::LoadExtendedFromStream(std::string_view AStream, bool CanRewrite) {
  if (CanRewrite) ExtendedTranslations.Clear();
  std::unique_ptr<TlxMemIniFile> owned;
  TlxMemIniFile& ini = IniOf(AStream, owned);
  const char D = Delim();
  const bool utf8 = ini.ReadBool("OPTIONS", "IsUTF8File", false);
  const std::string S = ini.ReadString("Options", "Delimiter", kDefaultSeparator);
  const std::string prefix = OwnerClassName() + ".";
  plat::TStringList keys;
  ini.ReadSection("Extended", keys);
  for (int32_t i = 0; i < keys.Count(); ++i) {
    const std::string k = keys.Get(i);
    // "_TypeKind" keys stand beside the translations and carry only the name of a type. They are
    // recognised by their last nine characters.
    if (k.rfind(prefix, 0) != 0 || (k.size() >= 9 && k.compare(k.size() - 9, 9, "_TypeKind") == 0)) continue;
    const std::string id = k.substr(prefix.size());
    TlxExtendedItem* item = FindExtended(id);
    const bool fresh = !item;
    if (fresh) {
      item = static_cast<TlxExtendedItem*>(ExtendedTranslations.Add());
      item->Identifier = id;
    }
    std::string v = ReplaceAll(ini.ReadString("Extended", k, ""), S, std::string(1, D));
    if (!utf8) v = DecodeLegacyEntry(v, true);
    item->SetValuesText(UnmaskLineBreaks(v), D);
    // The type is read from the live property; the "_TypeKind" key is not used for it.
    if (fresh) item->PropertyType = GetPropTypeByPath(id);
  }
}

// ---- writing ------------------------------------------------------------------------------------

int32_t TlxCustomLang::SaveToStream(TStringsType PropType, std::string& AStream, const std::string& Delimiter) {
  // AStream goes in as the present file and comes out as the new one, so other sections and other
  // owners' keys survive. It is assigned only after SaveToIni has finished, so an exception there
  // leaves it unchanged.
  if (!GetPropListByType(PropType)) return -1;
  auto ini = ParseLangFile(AStream, false);
  const int32_t lines = SaveToIni(PropType, *ini, Delimiter);
  AStream = LanguageTextFileBytes(*ini, StoreAsUTF8);
  return lines;
}

int32_t TlxCustomLang::SaveToIni(TStringsType PropType, TlxMemIniFile& Ini, const std::string& Delimiter) {
  // Writes the entries of one kind and returns their number. Keys under the owner's class that
  // have no entry any more are not removed here.
  plat::TStringList* list = GetPropListByType(PropType);
  if (!list) return -1;
  const char D = Delim();
  // The separator holds for the whole file, so each save into one file needs the same Delimiter;
  // values already stored are not converted.
  Ini.WriteString("OPTIONS", "DELIMITER", Delimiter);
  Ini.WriteBool("OPTIONS", "IsUTF8File", StoreAsUTF8);
  WriteNames(Ini, *this);
  Ini.EraseSection(kOldNamesSection);
  const std::string section(StringsTypeName(PropType));
  const std::string ownerClass = OwnerClassName();
  for (int32_t i = 0; i < list->Count(); ++i) {
    const std::string line = StoreAsUTF8 ? list->Get(i) : EncodeLegacyEntry(list->Get(i));
    const size_t cut = line.find(D);
    std::string id = line.substr(0, cut);
    if (IsDashedKind(PropType)) {
      std::replace(id.begin(), id.end(), '[', '-');
      std::replace(id.begin(), id.end(), ']', '+');
    }
    const std::string key = ownerClass + "." + id;
    RefuseNulInText(line, "[" + section + "] " + PrintableText(key));
    if (cut != std::string::npos) CheckNoSeparator(std::string_view(line).substr(cut + 1), D, Delimiter, key);
    // The reverse of loading: "Label1;Save;Speichern;" is stored under "TfrmX.Label1" as
    // "Save~!@#Speichern~!@#". Line breaks are masked because an INI value has to fit on one line.
    const std::string value =
        cut == std::string::npos ? std::string() : MaskLineBreaks(ReplaceAll(line.substr(cut + 1), std::string(1, D), Delimiter));
    Ini.WriteString(section, key, value);
  }
  DeleteOlderLayoutKeys(Ini, section, Owner() ? Owner()->Name() : std::string(), ownerClass);
  return list->Count();
}

void TlxCustomLang::SaveExtendedToStream(std::string& AStream, const std::string& Delimiter) {
  auto ini = ParseLangFile(AStream, false);
  SaveExtendedToIni(*ini, Delimiter);
  AStream = LanguageTextFileBytes(*ini, StoreAsUTF8);
}

void TlxCustomLang::SaveExtendedToIni(TlxMemIniFile& Ini, const std::string& Delimiter) {
  const char D = Delim();
  Ini.WriteString("Options", "Delimiter", Delimiter);
  WriteNames(Ini, *this);
  const std::string ownerClass = OwnerClassName();
  for (int32_t i = 0; i < ExtendedTranslations.Count(); ++i) {
    const auto* item = static_cast<const TlxExtendedItem*>(ExtendedTranslations.Items(i));
    std::string values = item->ValuesText(D);
    if (!StoreAsUTF8) {
      // The encoder works on an entry that begins with an ID, so a blank and D go in front and the
      // first two bytes are dropped again.
      const std::string enc = EncodeLegacyEntry(std::string(" ") + D + values);
      values = enc.substr(std::min<size_t>(2, enc.size()));
    }
    // Uses the present component name: an item for the Left of Label1 is stored as
    // "TfrmX.Label1.Left", with its type under "TfrmX.Label1.Left_TypeKind".
    const std::string key = ownerClass + "." + ReportedIdentifier(*item);
    RefuseNulInText(key + D + values, "[Extended] " + PrintableText(key));
    CheckNoSeparator(values, D, Delimiter, key);
    Ini.WriteString("Extended", key, MaskLineBreaks(ReplaceAll(values, std::string(1, D), Delimiter)));
    Ini.WriteString("Extended", key + "_TypeKind", std::string(TypeKindName(item->PropertyType)));
  }
}

void TlxCustomLang::SaveAllToStream(std::string& AStream, const std::string& Delimiter) {
  // Builds a complete file of its own and appends it; what AStream already holds stays in front
  // and is not merged.
  std::string file;
  // Counts through the enumerators, so the kinds to be saved must lie between these two. A kind
  // without a list is skipped by SaveToStream.
  for (int k = stCaptions; k <= stListView_TreeView_Items; ++k)
    SaveToStream(static_cast<TStringsType>(k), file, Delimiter);
  SaveExtendedToStream(file, Delimiter);
  AStream += file;
}

// ---- files --------------------------------------------------------------------------------------

int32_t TlxCustomLang::LoadFromFile(TStringsType PropType, const std::string& AFileName, bool CanRewrite) {
  if (!plat::FileExists(AFileName)) return -1;
  return LoadFromStream(PropType, FileBytes(AFileName), CanRewrite);
}

void TlxCustomLang::LoadAllFromFile(const std::string& AFileName, bool CanRewrite) {
  if (!plat::FileExists(AFileName)) return;
  LoadAllFromStream(FileBytes(AFileName), CanRewrite, false);
}

void TlxCustomLang::LoadAllFromFileDNC(const std::string& AFileName, bool CanRewrite) {
  if (!plat::FileExists(AFileName)) return;
  const std::string bytes = FileBytes(AFileName);
  // The lists and items are loaded but no language is applied; the caller has to do that.
  DontChangeScope scope(*this);
  for (int k : kLoadOrder) {
    LoadFromStream(static_cast<TStringsType>(k), bytes, CanRewrite);
    if (GetPropListByType(static_cast<TStringsType>(k))) DelOldNames(static_cast<TStringsType>(k));
  }
  LoadExtendedFromStream(bytes, CanRewrite);
  UpdateStrCollections();
}

int32_t TlxCustomLang::LoadStringsFromFile(const std::string& AFileName, bool CanRewrite) {
  return LoadFromFile(stStrings, AFileName, CanRewrite);
}

void TlxCustomLang::LoadExtendedFromFile(const std::string& FileName, bool CanRewrite) {
  if (!plat::FileExists(FileName)) return;
  LoadExtendedFromStream(FileBytes(FileName), CanRewrite);
}

int32_t TlxCustomLang::SaveToFile(TStringsType PropType, const std::string& AFileName, const std::string& Delimiter) {
  // The present content is read first, because the other kinds and owners in it must be written
  // back.
  std::string bytes = plat::FileExists(AFileName) ? FileBytes(AFileName) : std::string();
  const int32_t r = SaveToStream(PropType, bytes, Delimiter);
  if (r >= 0) plat::AtomicWriteFile(AFileName, bytes);
  return r;
}

void TlxCustomLang::SaveAllToFile(const std::string& AFileName, const std::string& Delimiter) {
  // Every kind and the extended translations go into the file's content, written once.
  std::string bytes = plat::FileExists(AFileName) ? FileBytes(AFileName) : std::string();
  // Works in memory only: if one kind is refused, the exception leaves before the write and the
  // file on disk stays as it was.
  for (int k = stCaptions; k <= stListView_TreeView_Items; ++k) SaveToStream(static_cast<TStringsType>(k), bytes, Delimiter);
  SaveExtendedToStream(bytes, Delimiter);
  plat::AtomicWriteFile(AFileName, bytes);
}

int32_t TlxCustomLang::SaveStringsToFile(const std::string& AFileName, const std::string& Delimiter) {
  return SaveToFile(stStrings, AFileName, Delimiter);
}

void TlxCustomLang::SaveExtendedToFile(const std::string& FileName, const std::string& Delimiter) {
  std::string bytes = plat::FileExists(FileName) ? FileBytes(FileName) : std::string();
  SaveExtendedToStream(bytes, Delimiter);
  plat::AtomicWriteFile(FileName, bytes);
}

// ---- merging --------------------------------------------------------------------------------------

namespace {

// Compares the whole ID up to D, so "Label1" is not taken for "Label10".
bool HasEntryWithID(const plat::TStrings& list, std::string_view id, char D) {
  for (int32_t i = 0; i < list.Count(); ++i) {
    const std::string l = list.Get(i);
    if (CompareIDs(std::string_view(l).substr(0, l.find(D)), id) == 0) return true;
  }
  return false;
}

std::string EntryIDOf(const std::string& line, char D) { return line.substr(0, line.find(D)); }

// Gives N fields with the text in field T: "Ja" for T = 2 and N = 3 gives ";Ja;;" when D is ';'.
std::string BuildValuesForLanguage(const std::string& text, int32_t T, int32_t N, char D) {
  std::string out;
  for (int32_t n = 1; n <= N; ++n) {
    if (n == T) out += text;
    out += D;
  }
  return out;
}

std::string JoinedTrimmed(const plat::TStrings& l) {
  std::string s;
  for (int32_t i = 0; i < l.Count(); ++i) s += l.Get(i) + "\r\n";
  const size_t a = s.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return {};
  return s.substr(a, s.find_last_not_of(" \t\r\n") - a + 1);
}

}  // namespace

bool TlxCustomLang::MergeFromStream(TStringsType PropType, std::string_view AStream) {
  plat::TStringList* list = GetPropListByType(PropType);
  if (!list) return false;
  plat::TStringList kept;
  // The load below clears the list, so the old entries are set aside, both for filling gaps and
  // for putting back if it fails.
  kept.AddStrings(*list);
  const char D = Delim();
  const bool wasSet = FDontChange;
  try {
    {
      DontChangeScope scope(*this);
      LoadFromStream(PropType, AStream, true);
    }
    // The stream wins: old entries return only if it has none with their ID. With old entries A
    // and B and a stream with B and C, the result is the new B and C, then the old A.
    for (int32_t i = 0; i < kept.Count(); ++i)
      if (!HasEntryWithID(*list, EntryIDOf(kept.Get(i), D), D)) list->Add(kept.Get(i));
  } catch (...) {
    list->Clear();
    list->AddStrings(kept);
    FDontChange = wasSet;
    return false;
  }
  if (!FDontChange) {
    DelOldNames(PropType);
    if (PropType == stStrings) UpdateStrCollections();
    FPropForChange = -1;
    ChangeLanguage();
  }
  return true;
}

bool TlxCustomLang::MergeAllFromStreamDNC(std::string_view AStream) {
  DontChangeScope scope(*this);
  for (int k = stCaptions; k <= stListView_TreeView_Items; ++k) {
    if (!GetPropListByType(static_cast<TStringsType>(k))) continue;
    // A failed kind ends the merge; kinds merged before it keep their new entries.
    if (!MergeFromStream(static_cast<TStringsType>(k), AStream)) return false;
    DelOldNames(static_cast<TStringsType>(k));
  }
  UpdateStrCollections();
  return true;
}

bool TlxCustomLang::MergeAllFromStream(std::string_view AStream) {
  MergeAllFromStreamDNC(AStream);
  FPropForChange = -1;
  ChangeLanguage();
  return true;
}

bool TlxCustomLang::MergeFromFile(TStringsType PropType, const std::string& AFileName) {
  if (!plat::FileExists(AFileName)) return false;
  plat::TStringList* list = GetPropListByType(PropType);
  // Counts as success, unlike in MergeFromStream, so that MergeAllFromFileDNC can pass through all
  // kinds without testing for a list.
  if (!list) return true;
  const char D = Delim();
  plat::TStringList kept;
  kept.AddStrings(*list);
  // The load below takes the file's names and options; the component keeps its own.
  plat::TStringList ownNames;
  ownNames.AddStrings(*FLangNames);
  const int32_t ownCount = FNumLang, ownActive = FActLang;
  const bool ownUtf8 = StoreAsUTF8;
  auto restoreNames = [&] {
    SetLangNames(&ownNames);
    FNumLang = ownCount;
    FActLang = ownActive;
    StoreAsUTF8 = ownUtf8;
    PublishSnapshot();
  };
  try {
    plat::TStringList fileNames;
    {
      DontChangeScope scope(*this);
      GetLanguageNamesFromFile(AFileName, fileNames);
      if (IsBinaryTranslationFile(AFileName))
        LoadPropFromBinaryFile(PropType, AFileName);
      else
        LoadFromFile(PropType, AFileName, true);
    }
    // Has to come before the matching, which sizes the lines by the component's own FNumLang.
    restoreNames();
    // Columns matched by name; a file without names keeps its columns as they are.
    if (fileNames.Count() > 0 && CompareIDs(JoinedTrimmed(fileNames), JoinedTrimmed(ownNames)) != 0) {
      // from[j] is the file's column, counted from 1, for own language j, or 0 if the file lacks
      // it. Own English, German, French against German, English in the file gives 2, 1, 0.
      std::vector<int32_t> from(static_cast<size_t>(FNumLang), 0);
      for (int32_t j = 0; j < FNumLang && j < ownNames.Count(); ++j)
        for (int32_t f = 0; f < fileNames.Count(); ++f)
          if (CompareIDs(fileNames.Get(f), ownNames.Get(j)) == 0) {
            from[static_cast<size_t>(j)] = f + 1;
            break;
          }
      // Each line is rebuilt in the component's order; a language missing from the file gets an
      // empty field, and one that only the file has is dropped.
      for (int32_t i = 0; i < list->Count(); ++i) {
        const std::string line = list->Get(i);
        std::string out = EntryIDOf(line, D) + D;
        for (int32_t j = 0; j < FNumLang; ++j)
          out += (from[static_cast<size_t>(j)] ? GetDelimitedField(line, D, from[static_cast<size_t>(j)]) : std::string()) + D;
        list->Put(i, out);
      }
    }
    // Done only after the reordering: the kept lines already have the component's columns and must
    // not be moved.
    for (int32_t i = 0; i < kept.Count(); ++i)
      if (!HasEntryWithID(*list, EntryIDOf(kept.Get(i), D), D)) list->Add(kept.Get(i));
  } catch (...) {
    list->Clear();
    list->AddStrings(kept);
    restoreNames();
    return false;
  }
  if (!FDontChange) {
    DelOldNames(PropType);
    if (PropType == stStrings) UpdateStrCollections();
    FPropForChange = -1;
    ChangeLanguage();
  }
  return true;
}

bool TlxCustomLang::MergeAllFromFileDNC(const std::string& AFileName) {
  DontChangeScope scope(*this);
  for (int k = stCaptions; k <= stListView_TreeView_Items; ++k) {
    if (!MergeFromFile(static_cast<TStringsType>(k), AFileName)) return false;
    if (GetPropListByType(static_cast<TStringsType>(k))) DelOldNames(static_cast<TStringsType>(k));
  }
  UpdateStrCollections();
  return true;
}

bool TlxCustomLang::MergeAllFromFile(const std::string& AFileName) {
  // The language is applied even after a failure, since some kinds may have changed by then.
  const bool r = MergeAllFromFileDNC(AFileName);
  FPropForChange = -1;
  ChangeLanguage();
  return r;
}

// ---- one language by name -------------------------------------------------------------------------

namespace {

// The file's number of a language, 0 when absent (raising with DoRaiseExceptions).
int32_t FileLanguageNumber(TlxMemIniFile& ini, const std::string& LangName, const std::string& file, bool raise) {
  for (int32_t n = 1;; ++n) {
    const std::string name = ini.ReadString(kNamesSection, "Language_" + std::to_string(n), "");
    // Compared exactly, while TlxLanguageColumn::Of uses CompareIDs. Callers have to rule out an
    // empty name first, as it would match the end of the list.
    if (name == LangName) return n;
    if (name.empty()) break;
  }
  if (raise) throw ELanguageError(LangName + " not found in " + file);
  return 0;
}

}  // namespace

struct TlxLanguageColumn {
  // The component's number of a language; a new language is appended.
  static int32_t Of(TlxCustomLang& c, const std::string& LangName) {
    for (int32_t i = 0; i < c.LangNames()->Count(); ++i)
      if (CompareIDs(c.LangNames()->Get(i), LangName) == 0) return i + 1;
    // Name, count and snapshot change together. Existing entries are not widened here; the loaders
    // add the missing fields to the entries they touch.
    c.LangNames()->Add(LangName);
    ++TlxLangFileAccess::NumLang(c);
    TlxLangFileAccess::Publish(c);
    return TlxLangFileAccess::NumLang(c);
  }
};

void TlxCustomLang::LoadLanguageByProp(TStringsType PropType, const std::string& AFileName, const std::string& LangName) {
  // Copies one language and leaves the others alone. L is its number in the file and T the one in
  // the component; German may be 3 there and 2 here.
  plat::TStringList* list = GetPropListByType(PropType);
  if (!plat::FileExists(AFileName) || LangName.empty() || !list) return;
  auto ini = ParseLangFile(FileBytes(AFileName), true);
  const int32_t L = FileLanguageNumber(*ini, LangName, AFileName, DoRaiseExceptions);
  if (L == 0) return;
  const int32_t T = TlxLanguageColumn::Of(*this, LangName);
  const char D = Delim();
  const std::string S = ini->ReadString("OPTIONS", "DELIMITER", kDefaultSeparator);
  const std::string section(StringsTypeName(PropType));
  const std::string prefix = OwnerClassName() + ".";
  plat::TStringList keys;
  ini->ReadSection(section, keys);
  for (int32_t i = 0; i < keys.Count(); ++i) {
    std::string k = keys.Get(i);
    if (k.rfind(prefix, 0) != 0) continue;
    // Read before the dashes are turned back, since the section knows the key only in its stored
    // form.
    const std::string v = UnmaskLineBreaks(SeparatedField(ini->ReadString(section, k, ""), S, L));
    if (IsDashedKind(PropType)) {
      std::replace(k.begin(), k.end(), '-', '[');
      std::replace(k.begin(), k.end(), '+', ']');
    }
    const std::string id = k.substr(prefix.size());
    bool found = false;
    for (int32_t j = 0; j < list->Count(); ++j)
      if (list->Get(j).rfind(id + D, 0) == 0) {
        found = true;
        std::string line = list->Get(j);
        // A line short of the new column gets its delimiters first.
        const auto delims = static_cast<int32_t>(std::count(line.begin(), line.end(), D));
        // The ID and T fields need T + 1 delimiters: "Label1;Save;" has two, so for T = 2 one is
        // added and field 2 exists, empty, for ReplaceStringValue.
        if (delims < T + 1) line.append(static_cast<size_t>(T + 1 - delims), D);
        list->Put(j, line);
        ReplaceStringValue(list, v, id, T);
        break;
      }
    if (!found) list->Add(id + D + BuildValuesForLanguage(v, T, FNumLang, D));
  }
  if (!FDontChange) {
    DelOldNames(PropType);
    if (PropType == stStrings) UpdateStrCollections();
    FPropForChange = -1;
    ChangeLanguage();
  }
}

void TlxCustomLang::LoadLanguageByExt(const std::string& AFileName, const std::string& LangName) {
  // The counterpart of LoadLanguageByProp for extended items, which hold their values in a list
  // rather than in one line.
  if (!plat::FileExists(AFileName) || LangName.empty()) return;
  auto ini = ParseLangFile(FileBytes(AFileName), true);
  const int32_t L = FileLanguageNumber(*ini, LangName, AFileName, DoRaiseExceptions);
  if (L == 0) return;
  const int32_t T = TlxLanguageColumn::Of(*this, LangName);
  const std::string S = ini->ReadString("OPTIONS", "DELIMITER", kDefaultSeparator);
  const std::string prefix = OwnerClassName() + ".";
  plat::TStringList keys;
  ini->ReadSection("Extended", keys);
  for (int32_t i = 0; i < keys.Count(); ++i) {
    const std::string k = keys.Get(i);
    if (k.rfind(prefix, 0) != 0 || (k.size() >= 9 && k.compare(k.size() - 9, 9, "_TypeKind") == 0)) continue;
    const std::string v = UnmaskLineBreaks(SeparatedField(ini->ReadString("Extended", k, ""), S, L));
    const std::string id = k.substr(prefix.size());
    if (TlxExtendedItem* item = FindExtended(id)) {
      while (item->Values.Count() < FNumLang) item->Values.Add("");
      // Values counts from 0 and T from 1; the padding above comes first so that the place exists.
      item->Values.Put(T - 1, v);
    } else {
      item = static_cast<TlxExtendedItem*>(ExtendedTranslations.Add());
      item->Identifier = id;
      for (int32_t n = 1; n <= FNumLang; ++n) item->Values.Add(n == T ? v : std::string());
      item->PropertyType = GetPropTypeByPath(id);
    }
  }
  if (!FDontChange) {
    FPropForChange = -1;
    ChangeLanguage();
  }
}

void TlxCustomLang::LoadLanguage(const std::string& AFileName, const std::string& LangName) {
  {
    // The block ends the scope before ChangeLanguage below, which therefore runs with the caller's
    // own FDontChange.
    DontChangeScope scope(*this);
    for (int k = stCaptions; k <= stListView_TreeView_Items; ++k) {
      LoadLanguageByProp(static_cast<TStringsType>(k), AFileName, LangName);
      if (GetPropListByType(static_cast<TStringsType>(k))) DelOldNames(static_cast<TStringsType>(k));
    }
    LoadLanguageByExt(AFileName, LangName);
    UpdateStrCollections();
  }
  FPropForChange = -1;
  ChangeLanguage();
}

void TlxCustomLang::GetLanguageNamesFromFile(const std::string& FileName, plat::TStrings& LanguageList) {
  // Cleared first, so a missing file or one without names gives an empty list; MergeFromFile then
  // leaves the columns as they are.
  LanguageList.Clear();
  if (!plat::FileExists(FileName)) return;
  const std::string bytes = FileBytes(FileName);
  if (IsBinaryTranslationFile(FileName)) {
    TLXBFileManager m;
    m.ReadAllFromStream(bytes);
    // A binary file keeps names per owner, so only those under the owner's class are taken; an
    // unknown class leaves the list empty.
    const int32_t i = m.IndexOfOwner(OwnerClassName());
    if (i >= 0) LanguageList.AddStrings(*m.lxComponents(i)->LangNames());
    return;
  }
  auto ini = ParseLangFile(bytes, true);
  for (int n = 1;; ++n) {
    const std::string name = ini->ReadString(kNamesSection, "Language_" + std::to_string(n), "");
    if (name.empty()) break;
    LanguageList.Add(name);
  }
}
