/*
 * Keeps the translations of a form as lists of lines, each a key followed by one value per
 * language and separated by a delimiter byte, and switches, looks up and edits them. At run time
 * the Strings list is copied into sorted collections and from there into an immutable snapshot,
 * which the lookups read without touching the lists; a change of texts or language therefore
 * reaches them only once PublishSnapshot has run. A dispatcher joins the components of several
 * forms and passes its language state on to them. One component in the process can also answer
 * resource strings through a hook, which reads a second reference to that component's snapshot.
 * Loaded puts the stored lists in order, builds the collections, joins the dispatcher and only
 * then installs the hook.
 */
#include "lib/localisation/lxComp.h"

#include <algorithm>
#include <numeric>

#include "lib/localisation/MemIni.h"
#include "lib/localisation/lxBinaryFile.h"
#include "lib/localisation/lxListPasses.h"
#include "platform/ChangeBatch.h"
#include "platform/CodePage.h"
#include "platform/Dialogs.h"
#include "platform/Format.h"
#include "platform/Graphics.h"
#include "platform/Screen.h"
#include "platform/typeinfo/Describe.h"

#include <unicode/uchar.h>
#include <unicode/unistr.h>

BOOST_DESCRIBE_ENUM(TStringsType, stCaptions, stHints, stDisplayLabels, stFonts, stMultiLines, stDlgsCaptions,
                    stStrings, stOtherStrings, stLocales, stCollections, stCharSets, stListView_TreeView_Items)
QM_TYPEINFO_ENUM(TStringsType)
BOOST_DESCRIBE_ENUM(TTranslateType, ttNoChange, ttGetDefault)
QM_TYPEINFO_ENUM(TTranslateType)
BOOST_DESCRIBE_ENUM(TlxLangOption, loUseExtUDStrings, loUseExtCommonStrings)
QM_TYPEINFO_ENUM(TlxLangOption)

BOOST_DESCRIBE_STRUCT(TlxStringsCollectionItem, (plat::TCollectionItem), (ID))
QM_TYPEINFO_CLASS(TlxStringsCollectionItem, "lxComp")
BOOST_DESCRIBE_STRUCT(TlxExtendedItem, (plat::TCollectionItem), (Identifier))
QM_TYPEINFO_CLASS(TlxExtendedItem, "lxComp")
BOOST_DESCRIBE_STRUCT(TlxSortCollection, (plat::TCollection), ())
QM_TYPEINFO_CLASS(TlxSortCollection, "lxComp")
BOOST_DESCRIBE_STRUCT(TlxStringsCollection, (TlxSortCollection), ())
QM_TYPEINFO_CLASS(TlxStringsCollection, "lxComp")

namespace {

// Indexed by TStringsType, so the order must match the enumeration: stDlgsCaptions, the sixth
// member, gives "Dialogs". LoadFromIni uses the same words as section names, so changing one makes
// existing text files lose that section.
constexpr std::array<std::string_view, 12> kKindNames = {
    "Captions", "Hints",   "DisplayLabels", "Fonts",       "Multilines", "Dialogs",
    "Strings",  "Other",   "Locales",       "Collections", "CharSets",   "ListView_TreeView_Items"};

// Position matters. The first 15 entries are the message box captions and run parallel to
// kDefaultDialogCaptions, and AdjustDialogCaptions continues a shorter list from its line count.
// The key of a caption line is the entry without its ampersands, so "&Yes" is stored under "Yes".
// The size 86 is also written out in AdjustDialogCaptions.
constexpr std::array<std::string_view, 86> kDialogCaptions = {
    "Warning", "Error", "Information", "Confirm", "&Yes", "&No", "OK", "Cancel", "&Abort", "&Retry",
    "&Ignore", "&All", "N&o To All", "Y&es To All", "&Help", "&Open", "Look &in:", "File &name:",
    "Files of &type:", "&Read-only", "&Save", "&Drives:", "Save &in:", "Save as &type:", "&Basic colors:",
    "&Custom colors:", "&Define Custom Colors >>", "Color", "|S&olid", "Hu&e:", "&Sat:", "&Lum:", "&Red:",
    "&Green:", "Bl&ue:", "&Add to Custom Colors", "&Font:", "Font st&yle:", "Si&ze:", "&Color:", "&Apply",
    "Effects", "Stri&keout", "&Underline", "Sample", "Sc&ript:", "Printer", "&Name:", "&Properties",
    "Status:", "Type:", "Where:", "Comment:", "Paper", "&Source:", "Orientation", "P&ortrait", "L&andscape",
    "Print to f&ile", "Print", "Pa&ges", "&Selection", "&from:", "&to:", "Copies", "Number of &copies:",
    "C&ollate", "Fi&nd what:", "Match &whole words only", "Match &case", "Direction", "&Up", "&Down",
    "&Find Next", "&Replace", "Replace &All", "Re&place with:", "Picture:", "Preview", "New Folder",
    "Folder:", "(None)", "Close", "Network", "Print Setup", "Find"};

// First-language texts for the first 15 keys. They differ from the table above in two places: key
// "No To All" gets "N&o to All" and key "Yes To All" gets "Yes to &All".
constexpr std::array<std::string_view, 15> kDefaultDialogCaptions = {
    "Warning", "Error", "Information", "Confirm", "&Yes", "&No", "OK", "Cancel",
    "&Abort", "&Retry", "&Ignore", "&All", "N&o to All", "Yes to &All", "&Help"};

// Same order as the array from CurrentLocales, which is paired with it by index. Entries 11 to 14,
// the month and day names, are the ones Loaded adds to a list that has only 11 lines.
constexpr std::array<std::string_view, 15> kLocaleKeys = {
    "Currency String",   "Thousand Separator", "Decimal Separator", "Date Separator",    "Short Date Format",
    "Long Date Format",  "Time Separator",     "Time AM String",    "Time PM String",    "Short Time Format",
    "Long Time Format",  "Short Month Names",  "Long Month Names",  "Short Day Names",   "Long Day Names"};

// Every new component starts with the names of this table and the next one in ExcludedProperties;
// the constructor adds them before a stored component is read into it.
constexpr std::array<std::string_view, 20> kStoredExcludedProperties = {
    "Category", "SecondaryShortCuts", "HelpKeyword", "InitialDir", "HelpKeyword", "ActivePage", "ImeName",
    "DefaultExt", "FileName", "FieldName", "PickList", "DisplayFormat", "EditMask", "KeyList",
    "LookupDisplayFields", "DropDownSpecRow", "TableName", "DatabaseName", "IndexName", "MasterFields"};
constexpr std::array<std::string_view, 10> kMoreExcludedProperties = {
    "SQL", "DeleteSQL", "UpdateSQL", "ModifySQL", "KeyFields", "LookupKeyFields", "LookupResultField",
    "DataField", "KeyField", "ListField"};

// Makes the key of a dialog caption. Every ampersand goes, a doubled one as well, so "Print to
// f&ile" becomes "Print to file".
std::string WithoutAmpersands(std::string_view s) {
  std::string out;
  for (char c : s)
    if (c != '&') out += c;
  return out;
}

// Folds ASCII letters only. Bytes of multi-byte UTF-8 characters pass unchanged and the length
// stays the same, which PlainListSearch needs when it uses a position found in an upper-case copy
// on the original text.
char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

// An empty prefix matches any text, so callers that build the prefix from a name check first that
// the name is not empty or append a separator to it.
bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && CompareIDs(text.substr(0, prefix.size()), prefix) == 0;
}

// Gives one comma-separated text, such as "Jan,Feb,Mar", so that a whole set of names fits into a
// single value of a locale line.
std::string JoinNames(const auto& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) out += (i ? "," : "") + names[i];
  return out;
}

// The elements must stay in the order of kLocaleKeys, because SetChangeLocales and Loaded combine
// key and value by index.
std::array<std::string, 15> CurrentLocales() {
  const plat::FormatSettings& f = plat::RegionalFormatSettings();
  return {f.CurrencyString, f.ThousandSeparator, f.DecimalSeparator,
          f.DateSeparator, f.ShortDateFormat, f.LongDateFormat, f.TimeSeparator,
          f.TimeAMString, f.TimePMString, f.ShortTimeFormat, f.LongTimeFormat, JoinNames(f.ShortMonthNames),
          JoinNames(f.LongMonthNames), JoinNames(f.ShortDayNames), JoinNames(f.LongDayNames)};
}

// Splits an entry line into its key and the values closed by D; text after the last D is `rest`.
struct SplitLine {
  std::string key;
  std::vector<std::string> values;
  // Empty for a line that ends with D. Join writes it back, so an unclosed last value survives an
  // edit of the line.
  std::string rest;
  // Tells a line without any D, which is kept whole in rest, from a line whose key is empty: "K"
  // gives false with rest "K", while "|a|" gives true with key "" and one value.
  bool hasKey = false;
};

// With | for D, "Save|Save|Speichern|" gives key "Save", values "Save" and "Speichern" and an
// empty rest; without the last | the second value would land in rest instead. Only closed values
// can be moved or deleted by language number, which is why the language operations run
// NormalizeList first.
SplitLine Split(std::string_view line, char D) {
  SplitLine s;
  size_t start = 0;
  bool first = true;
  for (;;) {
    const size_t end = line.find(D, start);
    if (end == std::string_view::npos) break;
    std::string field(line.substr(start, end - start));
    if (first) {
      s.key = std::move(field);
      s.hasKey = true;
      first = false;
    } else {
      s.values.push_back(std::move(field));
    }
    start = end + 1;
  }
  s.rest.assign(line.substr(start));
  return s;
}

// The inverse of Split: an unchanged SplitLine gives back the same line byte for byte, including
// one that had no D.
std::string Join(const SplitLine& s, char D) {
  if (!s.hasKey) return s.rest;
  std::string out = s.key;
  out += D;
  for (const std::string& v : s.values) {
    out += v;
    out += D;
  }
  out += s.rest;
  return out;
}

// Both positions are language numbers from 1, and the target is the position after the removal.
// Moving 1 to 3 in a, b, c first leaves b, c and then inserts at index 2, giving b, c, a. A
// position outside the values changes nothing.
void MoveValue(std::vector<std::string>& values, int32_t from, int32_t to) {
  if (from < 1 || to < 1 || from > static_cast<int32_t>(values.size()) || to > static_cast<int32_t>(values.size()))
    return;
  std::string v = std::move(values[static_cast<size_t>(from - 1)]);
  values.erase(values.begin() + (from - 1));
  values.insert(values.begin() + (to - 1), std::move(v));
}

void CopyList(plat::TStrings& to, const plat::TStrings& from) {
  // Without this check a list assigned to itself would be cleared before it is read.
  if (&to == &from) return;
  to.Clear();
  to.AddStrings(from);
}

// The key of a line: the text before the first D, the whole line when there is none.
std::string_view LineKey(std::string_view line, char D) {
  const size_t p = line.find(D);
  return p == std::string_view::npos ? line : line.substr(0, p);
}

// Process-wide: the resource-string component and the snapshot its hook reads.
TlxCustomLang* g_resourceComponent = nullptr;
// Guards only the pointer below. The snapshot it points to is not changed after publication, so
// the hook holds the lock just long enough to take a reference.
std::mutex g_resourceLock;
std::shared_ptr<const TlxTextSnapshot> g_resourceSnapshot;

// Translates one resource text, or returns it as it came when there is no snapshot, when source
// and active language are the same, or when the translation is empty. The local reference keeps
// the snapshot alive even if another one is published during the search.
std::string ResourceStringHook(std::string_view text) {
  std::shared_ptr<const TlxTextSnapshot> s;
  {
    std::lock_guard lock(g_resourceLock);
    s = g_resourceSnapshot;
  }
  if (!s || s->ResourceLanguage == 0 || s->ResourceLanguage == s->ActiveLanguage) return std::string(text);
  // A box's title or button ("Warning", "&Yes") is a dialog caption before it is any message text
  // of the same wording (the link result "OK" is not the button "OK").
  if (const std::string* caption = s->DialogCaptionOf(text)) return *caption;
  // Reached also when a dialog caption matched but has no text in the active language, since
  // DialogCaptionOf answers null for both cases.
  const int32_t i = s->FindByResourceText(text);
  if (i < 0) return std::string(text);
  const std::string& t = s->Text(i, s->ActiveLanguage);
  return t.empty() ? std::string(text) : t;
}

// One counter for all components, because the per-thread cache compares only the generation and
// not the component it came from. With a counter per component, two of them could share a number
// and a thread would read the wrong form's texts.
std::atomic<uint64_t> g_snapshotGeneration{0};

// Names the owner's class when there is one, so that the message tells which form refused the
// number. The valid range is 1 to n.
std::string ValueErrorText(const TlxCustomLang& c, int32_t value, int32_t n) {
  if (c.Owner())
    return plat::Format("%s: %d - is not a valid property value!\rValue must be within [1..%d]!",
                        c.Owner()->ClassName(), value, n);
  return plat::Format("%d - is not a valid property value!\rValue must be within [1..%d]!", value, n);
}

}  // namespace

std::string_view StringsTypeName(TStringsType Kind) {
  // A value outside the enumeration gives an empty view instead of an index beyond the table.
  return Kind >= stCaptions && Kind <= stListView_TreeView_Items ? kKindNames[Kind] : std::string_view();
}
const std::array<std::string_view, 86>& DialogCaptionTable() { return kDialogCaptions; }
const std::array<std::string_view, 15>& DefaultDialogCaptions() { return kDefaultDialogCaptions; }
const std::array<std::string_view, 15>& LocaleKeys() { return kLocaleKeys; }

// ---- sorted collections ----------------------------------------------------------------------------

int CompareIDs(std::string_view a, std::string_view b) {
  // Compares the common part byte by byte in upper case and lets the shorter text come first on a
  // tie: "abc" against "ABD" gives -1, "ab" against "ABC" gives -1, "ok" against "OK" gives 0.
  // This is the order of the collections and snapshots, so a change here must hold for sorting and
  // searching alike.
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    // Compared as unsigned, so that bytes from 128 up sort after ASCII whatever the signedness of
    // char on the platform.
    const auto x = static_cast<unsigned char>(AsciiUpper(a[i]));
    const auto y = static_cast<unsigned char>(AsciiUpper(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

std::string AsciiUpperText(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiUpper(c);
  return out;
}

void TlxStringsCollectionItem::SetValues(const plat::TStrings& Source) { CopyList(Values, Source); }

// Sorts the range L to R in place through Exchange. The left part is done by recursion and the
// right part by the outer loop. Items that compare equal may change places, so the sort is not
// stable. The range must not be empty, which SortBy checks.
void TlxSortCollection::QuickSortItems(int32_t L, int32_t R, TCompare Compare, TlxSortCollection* Collection) {
  int32_t I;
  do {
    I = L;
    int32_t J = R;
    plat::TCollectionItem* pivot = Items((L + R) / 2);  // the item, not its position
    do {
      while (Compare(Items(I), pivot, Collection) < 0) ++I;
      while (Compare(Items(J), pivot, Collection) > 0) --J;
      if (I <= J) {
        Exchange(I, J);
        ++I;
        --J;
      }
    } while (I <= J);
    if (L < J) QuickSortItems(L, J, Compare, Collection);
    L = I;
  } while (I < R);
}

void TlxSortCollection::SortBy(TCompare Compare, TlxSortCollection* Collection) {
  if (Count() == 0) return;
  // The update bracket is closed on the error path too. A comparison that throws would otherwise
  // leave the collection in its updating state.
  BeginUpdate();
  try {
    QuickSortItems(0, Count() - 1, Compare, Collection);
  } catch (...) {
    EndUpdate();
    throw;
  }
  EndUpdate();
}

namespace {

// Language numbers start at 1, so language 1 is value 0; a number outside the stored values gives
// an empty text. The returned reference is the caller's buffer, and a second call with the same
// buffer overwrites the first answer, which is why the comparison below uses two.
const std::string& ItemText(const TlxStringsCollectionItem* item, int32_t lang, std::string& buffer) {
  buffer = lang >= 1 && lang <= item->Values.Count() ? item->Values.Get(lang - 1) : std::string();
  return buffer;
}

int CompareByID(plat::TCollectionItem* a, plat::TCollectionItem* b, TlxSortCollection*) {
  return CompareIDs(static_cast<TlxStringsCollectionItem*>(a)->ID, static_cast<TlxStringsCollectionItem*>(b)->ID);
}

// Orders by the text in the collection's SortID language, bytewise and with regard to case. Bisect
// compares texts the same way; if the two differed, it would miss existing entries. The collection
// passed in must be a TlxStringsCollection.
int CompareSortTexts(plat::TCollectionItem* a, plat::TCollectionItem* b, TlxSortCollection* c) {
  const int32_t k = static_cast<TlxStringsCollection*>(c)->SortID;
  std::string x, y;
  ItemText(static_cast<TlxStringsCollectionItem*>(a), k, x);
  ItemText(static_cast<TlxStringsCollectionItem*>(b), k, y);
  return x.compare(y) < 0 ? -1 : (x == y ? 0 : 1);
}

}  // namespace

// A null ItemClass selects the plain string item. The owner is kept for GetTranslationByLang,
// which reaches the dispatcher's test mode through it.
TlxStringsCollection::TlxStringsCollection(const plat::TClassInfo* ItemClass, plat::TComponent* AOwner)
    : TlxSortCollection(ItemClass ? ItemClass : plat::ClassInfoFor<TlxStringsCollectionItem>()), FOwner(AOwner) {}

TlxStringsCollectionItem* TlxStringsCollection::Add() {
  return static_cast<TlxStringsCollectionItem*>(TlxSortCollection::Add());
}

TlxStringsCollectionItem* TlxStringsCollection::Items(int32_t Index) const {
  return static_cast<TlxStringsCollectionItem*>(TlxSortCollection::Items(Index));
}

// Binary search in ID order. On a hit it returns that item; otherwise it returns the position
// where the ID belongs, which is Count() when it is greater than all the others. The result means
// something only while the collection is sorted by ID.
int32_t TlxStringsCollection::FindInsertIndex(std::string_view ID, bool& Found) const {
  int32_t lo = 0, hi = Count() - 1;
  Found = false;
  while (lo <= hi) {
    const int32_t mid = (lo + hi) / 2;
    const int c = CompareIDs(Items(mid)->ID, ID);
    if (c < 0) {
      lo = mid + 1;
    } else if (c == 0) {
      Found = true;
      return mid;
    } else {
      hi = mid - 1;
    }
  }
  return lo;
}

TlxStringsCollectionItem* TlxStringsCollection::Add(const std::string& ATextID) {
  // An unsorted collection takes the item at the end without looking for a duplicate. A sorted one
  // returns the existing item of that ID, whose values the caller then replaces, as AddString
  // does.
  if (!FSorted) {
    TlxStringsCollectionItem* item = Add();
    item->ID = ATextID;
    return item;
  }
  bool found = false;
  const int32_t at = FindInsertIndex(ATextID, found);
  if (found) return Items(at);
  // Inserted at the searched position, so the order holds once the ID is set and no new sort is
  // needed.
  auto* item = static_cast<TlxStringsCollectionItem*>(Insert(at));
  item->ID = ATextID;
  return item;
}

// Walks through all items and so works in any order. ReplaceStringValue needs that for the
// collection sorted by text, where a binary search by ID would not work.
int32_t TlxStringsCollection::GetIDIndex(std::string_view TextID) const {
  for (int32_t i = 0; i < Count(); ++i)
    if (CompareIDs(Items(i)->ID, TextID) == 0) return i;
  return -1;
}

// A SortID of 0 means order by ID, any other number the text of that language. ForceSort is for
// cases where FSorted is true but the order is out of date: after SortID has changed or a text of
// the sort language was edited.
void TlxStringsCollection::Sort(bool ForceSort) {
  if (FSorted && !ForceSort) return;
  SortBy(SortID == 0 ? &CompareByID : &CompareSortTexts, this);
  FSorted = true;
}

// Halves the range and returns the index of a match or -1. ByID must agree with the current order,
// so true needs a collection sorted by ID and false one sorted by the SortID text. Among equal
// keys it returns whichever it meets first.
int32_t TlxStringsCollection::Bisect(std::string_view Key, bool ByID) const {
  if (Count() == 0) return -1;
  std::string buffer;
  auto cmp = [&](int32_t i) {
    if (ByID) return CompareIDs(Items(i)->ID, Key);
    const std::string& t = ItemText(Items(i), SortID, buffer);
    return t.compare(Key) < 0 ? -1 : (t == Key ? 0 : 1);
  };
  int32_t lo = 0, hi = Count() - 1;
  do {
    const int32_t mid = (lo + hi) / 2;
    const int c = cmp(mid);
    if (c == 0) return mid;
    if (c > 0) {
      hi = mid;
    } else if (lo == mid) {
      // With lo equal to mid the range cannot shrink further from the left, so the right neighbour
      // is tested directly. With two items and the key in the second, mid is 0 and the match is
      // found here as index 1.
      return mid + 1 < Count() && cmp(mid + 1) == 0 ? mid + 1 : -1;
    } else {
      lo = mid;
    }
  } while (lo < hi);
  return -1;
}

// Needs the order by ID. An unknown ID and an empty translation both give an empty text.
std::string TlxStringsCollection::GetTranslationByID(std::string_view ID, int32_t RetLang) const {
  const int32_t i = Bisect(ID, true);
  std::string buffer;
  return i < 0 ? std::string() : ItemText(Items(i), RetLang, buffer);
}

std::string TlxStringsCollection::GetTranslationByLang(std::string_view LangValue, int32_t RetLang) const {
  const int32_t i = Bisect(LangValue, false);
  // An unknown text comes back unchanged, so the caller can show the result without a check.
  // GetTranslationByLang2 gives an empty text in this case.
  if (i < 0) return std::string(LangValue);
  std::string text;
  ItemText(Items(i), RetLang, text);
  // In test mode a missing translation is shown as the marked text of language 1. Language 1
  // itself is not marked, being the source of the mark.
  if (text.empty() && RetLang > 1) {
    const auto* owner = dynamic_cast<const TlxCustomLang*>(FOwner);
    if (owner && owner->LangDispatcher() && owner->LangDispatcher()->TestModeActive()) {
      std::string first;
      ItemText(Items(i), 1, first);
      text = owner->LangDispatcher()->MarkUntranslated(const_cast<TlxCustomLang*>(owner), first);
    }
  }
  return text;
}

// The strict form of GetTranslationByLang: an empty result tells the caller that there is no
// translation, and nothing is marked in test mode.
std::string TlxStringsCollection::GetTranslationByLang2(std::string_view LangValue, int32_t RetLang) const {
  const int32_t i = Bisect(LangValue, false);
  std::string buffer;
  return i < 0 ? std::string() : ItemText(Items(i), RetLang, buffer);
}

// ---- snapshot --------------------------------------------------------------------------------------

int32_t TlxTextSnapshot::Find(std::string_view ID) const {
  // The same halving as TlxStringsCollection::Bisect, on the copied items. It relies on
  // PublishSnapshot having left Items in CompareIDs order.
  const auto count = static_cast<int32_t>(Items.size());
  if (count == 0) return -1;
  int32_t lo = 0, hi = count - 1;
  do {
    const int32_t mid = (lo + hi) / 2;
    const int c = CompareIDs(Items[static_cast<size_t>(mid)].ID, ID);
    if (c == 0) return mid;
    if (c > 0) {
      hi = mid;
    } else if (lo == mid) {
      return mid + 1 < count && CompareIDs(Items[static_cast<size_t>(mid + 1)].ID, ID) == 0 ? mid + 1 : -1;
    } else {
      lo = mid;
    }
  } while (lo < hi);
  return -1;
}

const std::string& TlxTextSnapshot::Text(int32_t Item, int32_t Lang) const {
  // A static object, so that the reference returned for a bad index or language stays valid after
  // the call.
  static const std::string empty;
  if (Item < 0 || Item >= static_cast<int32_t>(Items.size())) return empty;
  const auto& v = Items[static_cast<size_t>(Item)].Values;
  return Lang >= 1 && Lang <= static_cast<int32_t>(v.size()) ? v[static_cast<size_t>(Lang - 1)] : empty;
}

int32_t TlxTextSnapshot::FindByResourceText(std::string_view T) const {
  // ByResourceText holds item indexes ordered by their text in the resource language. As it is
  // made with a stable sort from items in ID order, several items with the same text resolve to
  // the one whose ID comes first. The match is exact, including case.
  auto it = std::lower_bound(ByResourceText.begin(), ByResourceText.end(), T,
                             [&](int32_t i, std::string_view t) { return Text(i, ResourceLanguage) < t; });
  return it != ByResourceText.end() && Text(*it, ResourceLanguage) == T ? *it : -1;
}

// Finds the caption by its text in the resource language, not by its key. The first caption with
// that text decides; when its active translation is empty the answer is null and the caller goes
// on to the message texts.
const std::string* TlxTextSnapshot::DialogCaptionOf(std::string_view T) const {
  const auto at = [](const Item& aItem, int32_t aLang) -> const std::string* {
    return aLang >= 1 && aLang <= static_cast<int32_t>(aItem.Values.size()) ? &aItem.Values[static_cast<size_t>(aLang - 1)]
                                                                           : nullptr;
  };
  for (const Item& c : DialogCaptions) {
    const std::string* source = at(c, ResourceLanguage);
    if (!source || *source != T) continue;
    const std::string* shown = at(c, ActiveLanguage);
    return shown && !shown->empty() ? shown : nullptr;
  }
  return nullptr;
}

// ---- the translation component ---------------------------------------------------------------------

namespace {

// Runs while the base class is being initialised, so the new component is not yet among the
// owner's components and the loop sees only earlier ones. Throwing here stops the construction
// before anything is registered with the owner.
plat::TComponent* CheckSingleComponent(plat::TComponent* AOwner) {
  if (AOwner)
    for (int32_t i = 0; i < AOwner->ComponentCount(); ++i)
      if (dynamic_cast<TlxCustomLang*>(AOwner->Components(i)))
        throw std::runtime_error("Only one TlxCustomLang component per Form/DataModule allowed!");
  return AOwner;
}

}  // namespace

// Gives a new component one language, the default dialog captions and empty collections. The lists
// come first because the captions are written into one of them, and both collections must exist
// before the snapshot is made.
TlxCustomLang::TlxCustomLang(plat::TComponent* AOwner)
    : plat::TComponent(CheckSingleComponent(AOwner)),
      ExtendedTranslations(plat::ClassInfoFor<TlxExtendedItem>()) {
  for (auto& l : FLists) l = std::make_unique<plat::TStringList>();
  FLangNames = std::make_unique<plat::TStringList>();
  FLangNames->Add("Language N1");
  StringsTypes.Add("TIB_STRINGLIST");
  StringsTypes.Add("TSTRINGLIST");
  for (auto n : kStoredExcludedProperties) ExcludedProperties.Add(std::string(n));
  for (auto n : kMoreExcludedProperties) ExcludedProperties.Add(std::string(n));
  for (size_t i = 0; i < kDefaultDialogCaptions.size(); ++i)
    DlgsCaptions()->Add(WithoutAmpersands(kDialogCaptions[i]) + Delim() + std::string(kDefaultDialogCaptions[i]) + Delim());
  MyLocales = CurrentLocales();
  FStringsColl = std::make_unique<TlxStringsCollection>(plat::ClassInfoFor<TlxStringsCollectionItem>(), this);
  FLangStringsColl = std::make_unique<TlxStringsCollection>(plat::ClassInfoFor<TlxStringsCollectionItem>(), this);
  FLangStringsColl->SortID = FResourceLanguageIndex;
  if (AOwner) {
    const plat::TClassInfo* ci = plat::ClassInfoOf(AOwner);
    // Fonts are left alone when the owner's class has no "Font" property or no type information at
    // all.
    FDontHandleFonts = !(ci && ci->FindProp("Font"));
  }
  // From here on a snapshot is present. The lookups dereference it without a null test, so the
  // constructor must not end without this call.
  PublishSnapshot();
}

// Made on first use, so a component that never needs the passes does not carry them.
TlxCustomLang::TListPasses& TlxCustomLang::ListPasses() {
  if (!FListPasses) FListPasses = std::make_unique<TListPasses>();
  return *FListPasses;
}

// Gives up the resource role first, so the hook can no longer start on this component's texts; a
// thread already inside the hook holds its own reference. Then the dispatcher drops its plain
// pointer to this object. Once the role is free, a component loaded later can take it.
TlxCustomLang::~TlxCustomLang() {
  if (g_resourceComponent == this) {
    g_resourceComponent = nullptr;
    std::lock_guard lock(g_resourceLock);
    g_resourceSnapshot.reset();  // the hook stays and answers untranslated texts
  }
  if (FLangDispatcher) FLangDispatcher->RemoveLxLang(this);
}

TlxCustomLang* TlxCustomLang::ResourceStringComponent() { return g_resourceComponent; }

plat::TStringList* TlxCustomLang::List(TStringsType Kind) const {
  // stListView_TreeView_Items has no list and gives null, so callers that pass any kind must test
  // the result.
  return Kind >= stCaptions && Kind <= stCharSets ? FLists[Kind].get() : nullptr;
}

// -- snapshot

void TlxCustomLang::PublishSnapshot() {
  // Copies everything a lookup needs into a new object and swaps it in at the end. Readers keep
  // the old one until their next lookup, so they never see a half-changed state. Nothing may write
  // to the object after it is published.
  auto s = std::make_shared<TlxTextSnapshot>();
  s->Items.reserve(static_cast<size_t>(FStringsColl->Count()));
  for (int32_t i = 0; i < FStringsColl->Count(); ++i) {
    const TlxStringsCollectionItem* item = FStringsColl->Items(i);
    TlxTextSnapshot::Item copy{item->ID, {}};
    for (int32_t k = 0; k < item->Values.Count(); ++k) copy.Values.push_back(item->Values.Get(k));
    s->Items.push_back(std::move(copy));
  }
  // Find works by halving, so the copy must be in ID order even when the collection is not. Only
  // the copy is sorted; the collection keeps its order.
  if (!FStringsColl->Sorted())
    std::stable_sort(s->Items.begin(), s->Items.end(),
                     [](const auto& a, const auto& b) { return CompareIDs(a.ID, b.ID) < 0; });
  s->ActiveLanguage = FActLang;
  s->NumOfLanguages = FNumLang;
  s->DefaultLanguage = FDefaultLanguage;
  s->UseDefaultLanguage = FUseDefaultLanguage;
  s->TestMode = FLangDispatcher && FLangDispatcher->TestModeActive();
  // Captions and the text index are made only for the component that serves the hook.
  // InstallResourceStrings must therefore set g_resourceComponent before it publishes.
  if (g_resourceComponent == this) {
    const char D = Delim();
    for (int32_t i = 0; i < DlgsCaptions()->Count(); ++i) {
      const std::string line = DlgsCaptions()->Get(i);
      TlxTextSnapshot::Item caption{GetDelimitedField(line, D, 0), {}};
      for (int32_t k = 1; k <= FNumLang; ++k) caption.Values.push_back(GetDelimitedField(line, D, k));
      s->DialogCaptions.push_back(std::move(caption));
    }
    s->ResourceLanguage = FResourceLanguageIndex;
    s->ByResourceText.resize(s->Items.size());
    // Starts as 0, 1, 2 and so on and is then sorted by text, so the items stay in ID order while
    // the hook gets a second order over them.
    std::iota(s->ByResourceText.begin(), s->ByResourceText.end(), 0);
    const TlxTextSnapshot& r = *s;
    std::stable_sort(s->ByResourceText.begin(), s->ByResourceText.end(), [&](int32_t a, int32_t b) {
      return r.Text(a, r.ResourceLanguage) < r.Text(b, r.ResourceLanguage);
    });
  }
  std::shared_ptr<const TlxTextSnapshot> published = s;
  if (g_resourceComponent == this) {
    std::lock_guard lock(g_resourceLock);
    g_resourceSnapshot = published;
  }
  std::lock_guard lock(FSnapshotLock);
  FSnapshot = std::move(published);
  // The generation is stored after the pointer and inside the same lock. A thread that misses its
  // cache reads both under this lock, so it cannot pair the new number with the old snapshot. The
  // first number given out is 1.
  FSnapshotGen.store(g_snapshotGeneration.fetch_add(1, std::memory_order_relaxed) + 1, std::memory_order_release);
}

std::shared_ptr<const TlxTextSnapshot> TlxCustomLang::Snapshot() const {
  std::lock_guard lock(FSnapshotLock);
  return FSnapshot;
}

namespace {

// Each thread keeps the snapshots it read last, so a lookup costs one atomic load and no lock or
// reference count while nothing changes. Generations are unique in the process.
struct SnapshotCache {
  struct Slot {
    // 0 marks a slot not yet used, as published generations start at 1.
    uint64_t gen = 0;
    // Keeps the snapshot alive for this thread even after the component has published another one
    // or is gone, until the slot is used again.
    std::shared_ptr<const TlxTextSnapshot> snap;
  };
  std::array<Slot, 4> slots;
  // Counts the misses. Taken modulo the number of slots it names the one to replace, so the slots
  // are refilled in turn: misses 0 to 3 fill slots 0 to 3 and miss 4 replaces slot 0.
  size_t next = 0;
};
thread_local SnapshotCache t_cache;

}  // namespace

// Binds var to the current snapshot. On a hit it costs one atomic load; on a miss the generation
// is read again under the lock, since it may have moved on since the first read. The reference
// points into this thread's cache without a count of its own, so it must not be stored beyond the
// function, where a later miss could replace the slot.
#define QM_LX_SNAPSHOT(var)                                                                  \
  const TlxTextSnapshot* var##_ptr = nullptr;                                                \
  {                                                                                          \
    const uint64_t gen = FSnapshotGen.load(std::memory_order_acquire);                       \
    for (auto& slot : t_cache.slots)                                                         \
      if (slot.gen == gen && slot.snap) var##_ptr = slot.snap.get();                         \
    if (!var##_ptr) {                                                                        \
      auto& slot = t_cache.slots[t_cache.next++ % t_cache.slots.size()];                     \
      std::lock_guard lock(FSnapshotLock);                                                   \
      slot.gen = FSnapshotGen.load(std::memory_order_relaxed);                               \
      slot.snap = FSnapshot;                                                                 \
      var##_ptr = slot.snap.get();                                                           \
    }                                                                                        \
  }                                                                                          \
  const TlxTextSnapshot& var = *var##_ptr

// -- lookups

std::string TlxCustomLang::PlainListSearch(const plat::TStrings& List, std::string_view TextID, int32_t Lang,
                                           bool GetDefault, char D) const {
  // Searches the whole list as one text. A line's key is matched by looking for a line break, the
  // ID and the delimiter, so "Open" does not match "OpenAll" or an ID in the middle of a line. The
  // delimiter at the end is what excludes longer keys.
  const std::string T = List.Text();
  std::string head(TextID);
  head += D;
  size_t pos = std::string::npos;
  // The first line has no line break before it and is tested on its own. For later lines the two
  // bytes of the break are skipped, so that R starts at the key.
  if (StartsWithNoCase(T, head)) {
    pos = 0;
  } else {
    const size_t p = AsciiUpperText(T).find("\r\n" + AsciiUpperText(head));
    if (p != std::string::npos) pos = p + 2;
  }
  if (pos == std::string::npos) {
    if (DoRaiseExceptions) throw ELanguageError(plat::Format("String identifier \"%s\" not found!", std::string(TextID)));
    return {};
  }
  const std::string_view R = std::string_view(T).substr(pos);
  std::string result = GetDelimitedField(R, D, Lang);
  // The test-mode mark comes before the fallback to language 1; the other way round, a missing
  // translation would be replaced by plain text and no longer stand out.
  if (result.empty() && Lang > 1 && FLangDispatcher && FLangDispatcher->TestModeActive()) {
    const std::string first = GetDelimitedField(R, D, 1);
    if (!first.empty()) result = FLangDispatcher->MarkUntranslated(const_cast<TlxCustomLang*>(this), first);
  }
  if (result.empty() && GetDefault) result = GetDelimitedField(R, D, 1);
  return result;
}

// Returns the list of another component of the dispatcher when the options ask for shared texts,
// otherwise null. The first other component with a non-empty list of that kind wins, so the order
// in which components joined decides. AStrings is recognised by its address and must be one of
// this component's own lists.
const plat::TStrings* TlxCustomLang::SharedList(const plat::TStrings* AStrings) const {
  if (!FLangDispatcher) return nullptr;
  const bool common = FOptions.Contains(loUseExtCommonStrings) && (AStrings == DlgsCaptions() || AStrings == Locales());
  const bool ud = FOptions.Contains(loUseExtUDStrings) && AStrings == Strings();
  if (!common && !ud) return nullptr;
  const TStringsType kind = AStrings == DlgsCaptions() ? stDlgsCaptions : (AStrings == Locales() ? stLocales : stStrings);
  for (int32_t i = 0; i < FLangDispatcher->LxLangsCount(); ++i) {
    const TlxCustomLang* other = FLangDispatcher->LxLangs(i);
    if (other && other != this && other->List(kind)->Count() > 0) return other->List(kind);
  }
  return nullptr;
}

std::string TlxCustomLang::LookupStrings(const TlxTextSnapshot& s, std::string_view TextID, int32_t Lang,
                                         bool GetDefault) const {
  // With DoRaiseExceptions an unknown ID raises an error. An ID that exists but has an empty text
  // does not; it goes on to the fallbacks below.
  if (DoRaiseExceptions) {
    bool any = false;
    for (const auto& item : s.Items)
      if (CompareIDs(item.ID, TextID) == 0) {
        any = true;
        break;
      }
    if (!any) throw ELanguageError(plat::Format("String identifier \"%s\" not found!", std::string(TextID)));
  }
  const int32_t i = s.Find(TextID);
  if (i < 0) return {};
  std::string result = s.Text(i, Lang);
  // The snapshot's flag is tested before the dispatcher pointer, so nothing outside the snapshot
  // is read while test mode is off.
  if (result.empty() && Lang > 1 && s.TestMode && FLangDispatcher)
    result = FLangDispatcher->MarkUntranslated(const_cast<TlxCustomLang*>(this), s.Text(i, 1));
  if (result.empty() && GetDefault) result = s.Text(i, 1);
  return result;
}

std::string TlxCustomLang::GetTextFrom(const plat::TStrings* AStrings, std::string_view TextID, bool GetDefault) const {
  // Chooses the source by the address of the list. The component's own Strings at run time come
  // from the snapshot. Shared lists and the remaining lists are searched line by line, with the
  // language taken from the component itself rather than from a snapshot.
  if (!AStrings) return {};
  if (AStrings == Strings() && !Designing() && !FOptions.Contains(loUseExtUDStrings)) {
    QM_LX_SNAPSHOT(s);
    return LookupStrings(s, TextID, s.ActiveLanguage, GetDefault);
  }
  const bool common = FOptions.Contains(loUseExtCommonStrings) && (AStrings == DlgsCaptions() || AStrings == Locales());
  // With shared common texts the component's own captions and locales have been emptied in Loaded,
  // so without a dispatcher there is nothing to search.
  if (common && !FLangDispatcher) return {};
  if (const plat::TStrings* shared = SharedList(AStrings))
    return PlainListSearch(*shared, TextID, FActLang, GetDefault, Delim());
  // Shared strings were asked for but no other component has any, so the component's own snapshot
  // answers.
  if (AStrings == Strings() && !Designing()) {
    QM_LX_SNAPSHOT(s);
    return LookupStrings(s, TextID, s.ActiveLanguage, GetDefault);
  }
  return PlainListSearch(*AStrings, TextID, FActLang, GetDefault, Delim());
}

std::string TlxCustomLang::GetText(std::string_view TextID) const {
  return GetTextFrom(Strings(), TextID, TranslateType == ttGetDefault);
}

std::string TlxCustomLang::GetTextbyInt(int32_t ID) const { return GetText(std::to_string(ID)); }

std::string TlxCustomLang::GetTextOrDefault(std::string_view TextID) const {
  // While designing or with shared strings the snapshot is not the source, so the general path is
  // taken with the fallback to language 1 switched on.
  if (Designing() || FOptions.Contains(loUseExtUDStrings)) return GetTextFrom(Strings(), TextID, true);
  QM_LX_SNAPSHOT(s);
  // Without a default language the order is active language, then language 1. With one it is
  // active, default, then language 1: for active 3 and default 2 an ID with only a first text is
  // asked for in 3, in 2 and then in 1. Under ttGetDefault the first lookup already falls back to
  // language 1.
  if (!s.UseDefaultLanguage) return LookupStrings(s, TextID, s.ActiveLanguage, true);
  // The default language is passed to the lookup rather than written into the component, so
  // lookups on other threads never see a borrowed active language.
  std::string r = LookupStrings(s, TextID, s.ActiveLanguage, TranslateType == ttGetDefault);
  if (!r.empty()) return r;
  r = LookupStrings(s, TextID, s.DefaultLanguage, TranslateType == ttGetDefault);
  if (!r.empty()) return r;
  return LookupStrings(s, TextID, s.DefaultLanguage, true);
}

std::string TlxCustomLang::GetTextOrDefined(std::string_view TextID, int32_t ADefined) const {
  // The language ADefined is tried only when GetText gives nothing, so under ttGetDefault a filled
  // language 1 comes before it. A number outside 1 to NumOfLanguages leaves the empty result.
  std::string r = GetText(TextID);
  if (!r.empty() || Designing()) return r;
  QM_LX_SNAPSHOT(s);
  if (ADefined < 1 || ADefined > s.NumOfLanguages) return r;
  return LookupStrings(s, TextID, ADefined, TranslateType == ttGetDefault);
}

std::u16string TlxCustomLang::GetTextW(std::string_view TextID) const { return plat::Utf8ToUtf16(GetText(TextID)); }
std::u16string TlxCustomLang::GetTextOrDefaultW(std::string_view TextID) const {
  return plat::Utf8ToUtf16(GetTextOrDefault(TextID));
}
std::u16string TlxCustomLang::GetTextFromW(const plat::TStrings* AStrings, std::string_view TextID, bool GetDefault) const {
  return plat::Utf8ToUtf16(GetTextFrom(AStrings, TextID, GetDefault));
}
std::u16string TlxCustomLang::GetTextOrDefinedW(std::string_view TextID, int32_t ADefined) const {
  return plat::Utf8ToUtf16(GetTextOrDefined(TextID, ADefined));
}

namespace {
// One buffer per thread: a pointer handed out stays valid until the same thread asks again, and
// successive answers use the same storage.
thread_local std::u16string t_textBuffer;

// Copies the text into the thread's buffer. The reserve keeps the storage in place for texts of up
// to 1024 units; a longer one may move it. The content is overwritten in either case, so a caller
// that needs two texts must copy the first.
const char16_t* KeepInBuffer(const std::u16string& t) {
  if (t_textBuffer.capacity() < 1024) t_textBuffer.reserve(1024);
  t_textBuffer.assign(t);
  return t_textBuffer.c_str();
}
}  // namespace

// Null instead of a pointer to an empty text, so a caller can tell a missing translation without
// reading the buffer. The buffer keeps its former content in that case.
const char16_t* TlxCustomLang::GetTextC(std::string_view TextID) const {
  const std::u16string t = GetTextW(TextID);
  return t.empty() ? nullptr : KeepInBuffer(t);
}

const char16_t* TlxCustomLang::GetTextOrDefaultC(std::string_view TextID) const {
  const std::u16string t = GetTextOrDefaultW(TextID);
  return t.empty() ? nullptr : KeepInBuffer(t);
}

// ID is the line number from 0, not a key. With shared common texts the number counts lines of the
// other component's list, so both must hold their lines in the same order. A number outside the
// list gives an empty text.
std::string TlxCustomLang::GetTextFromByIndex(const plat::TStrings* AStrings, int32_t ID, bool GetDefault) const {
  if (!AStrings) return {};
  const bool common = FOptions.Contains(loUseExtCommonStrings) && (AStrings == DlgsCaptions() || AStrings == Locales());
  if (common) {
    if (!FLangDispatcher) return {};
    if (const plat::TStrings* shared = SharedList(AStrings)) AStrings = shared;
  }
  if (ID < 0 || ID >= AStrings->Count()) return {};
  const std::string line = AStrings->Get(ID);
  std::string r = GetDelimitedField(line, Delim(), FActLang);
  if (r.empty() && GetDefault) r = GetDelimitedField(line, Delim(), 1);
  return r;
}

std::string TlxCustomLang::GetStringValue(const plat::TStrings* AStrings, std::string_view AName, int32_t ALang) const {
  std::string result;
  // Language 0 is allowed here and returns the key as it is written in the list, which serves to
  // look up its spelling.
  if (!AStrings || ALang < 0 || ALang > FNumLang) return result;
  // Decides which of several lines with the same key counts: the first one for UTF-8 data outside
  // the CharSets and Fonts lists, otherwise the last, because the loop then runs on and overwrites
  // the result.
  const bool firstWins = StoreAsUTF8 && AStrings != CharSets() && AStrings != Fonts();
  for (int32_t i = 0; i < AStrings->Count(); ++i) {
    const std::string line = AStrings->Get(i);
    if (CompareIDs(GetDelimitedField(line, Delim(), 0), AName) != 0) continue;
    result = GetDelimitedField(line, Delim(), ALang);
    if (firstWins) break;
  }
  return result;
}

// Gives the stored text and nothing else: no fallback to another language, no test-mode mark and
// no error for an unknown ID. An empty result can mean any of these.
std::string TlxCustomLang::GetTextOfLanguage(std::string_view TextID, int32_t Lang) const {
  QM_LX_SNAPSHOT(s);
  if (Lang < 1 || Lang > s.NumOfLanguages) return {};
  const int32_t i = s.Find(TextID);
  return i < 0 ? std::string() : s.Text(i, Lang);
}

std::string TlxCustomLang::GetTextOfDefaultLanguage(std::string_view TextID) const {
  QM_LX_SNAPSHOT(s);
  const int32_t i = s.Find(TextID);
  return i < 0 ? std::string() : s.Text(i, s.DefaultLanguage);
}

// Writes one value into the collections, the snapshot and the stored line. Language 0, the key,
// cannot be changed this way.
void TlxCustomLang::ReplaceStringValue(plat::TStrings* AStrings, const std::string& Value, std::string_view AName,
                                       int32_t ALang) {
  if (!AStrings || ALang < 1 || ALang > FNumLang) return;
  const char D = Delim();
  // The lookups read the snapshot and not the line, so for Strings at run time the collections are
  // changed and published as well. An item with fewer values is filled up with empty ones first,
  // so that language 3 is not written into position 1.
  if (AStrings == Strings() && !Designing()) {
    for (TlxStringsCollection* c : {FStringsColl.get(), FLangStringsColl.get()}) {
      const int32_t i = c->GetIDIndex(AName);
      if (i < 0) continue;
      TlxStringsCollectionItem* item = c->Items(i);
      while (item->Values.Count() < ALang) item->Values.Add("");
      item->Values.Put(ALang - 1, Value);
    }
    if (FLangStringsColl->Sorted()) FLangStringsColl->Sort(true);  // a text of its sort language may have moved
    PublishSnapshot();
  }
  for (int32_t i = 0; i < AStrings->Count(); ++i) {
    const std::string line = AStrings->Get(i);
    if (CompareIDs(LineKey(line, D), AName) != 0) continue;
    // Field ALang starts after the ALang-th D and ends at the next D (or the end of the line).
    size_t start = 0;
    int32_t seen = 0;
    while (seen < ALang) {
      const size_t p = line.find(D, start);
      if (p == std::string::npos) return;  // fewer delimiters than the language number
      start = p + 1;
      ++seen;
    }
    const size_t end = line.find(D, start);
    // With | for D, "Key|a|b|" and language 2, start is just after the second | and end is the one
    // after b. The result is "Key|a|", the new value and "|". Without a closing delimiter the
    // value runs to the end of the line.
    std::string rebuilt = line.substr(0, start) + Value;
    if (end != std::string::npos) rebuilt += line.substr(end);
    AStrings->Put(i, rebuilt);
    return;
  }
}

std::string TlxCustomLang::GetStringID(int32_t Index) const {
  if (Index < 0 || Index >= Strings()->Count()) throw std::out_of_range("List index is out of bounds!");
  // Unlike the text lookups, a bad index raises an error here.
  return std::string(LineKey(Strings()->Get(Index), Delim()));
}

int32_t TlxCustomLang::GetIDIndex(std::string_view ID) const {
  for (int32_t i = 0; i < Strings()->Count(); ++i)
    if (CompareIDs(LineKey(Strings()->Get(i), Delim()), ID) == 0) return i;
  return -1;
}

// Replaces the line of Key, or adds one, and publishes the result. Missing texts become empty
// values and surplus ones are dropped, so the line always has FNumLang closed values. The replaced
// line moves to the end of the list. Failures are reported as false and not thrown.
bool TlxCustomLang::AddString(const std::string& Key, const std::vector<std::string>& Texts) {
  const char D = Delim();
  plat::TStringList* list = Strings();
  // The delimiter belongs to the search text, so adding "Open" does not replace the line of
  // "OpenAll".
  const std::string head = Key + D;
  int32_t oldIndex = -1;
  std::string oldLine;
  try {
    // The new line and texts are made first, so a failure leaves the old line in place.
    std::string line = head;
    std::vector<std::string> values;
    for (int32_t k = 0; k < FNumLang; ++k) {
      const std::string t = k < static_cast<int32_t>(Texts.size()) ? Texts[static_cast<size_t>(k)] : std::string();
      line += t;
      line += D;
      values.push_back(t);
    }
    for (int32_t i = 0; i < list->Count(); ++i)
      if (list->Get(i).rfind(head, 0) == 0) {
        oldIndex = i;
        oldLine = list->Get(i);
        break;
      }
    if (oldIndex >= 0) list->Delete(oldIndex);
    list->Add(line);
    TlxStringsCollectionItem* item = FStringsColl->Add(Key);
    item->Values.Clear();
    for (const std::string& v : values) item->Values.Add(v);
    // A sorted collection has already put the item in its place; only an unsorted one needs the
    // sort before it is published.
    if (!FStringsColl->Sorted()) FStringsColl->Sort(false);
    PublishSnapshot();
    return true;
  } catch (...) {
    // The old line goes back to its former position, or to the end if the list has become shorter.
    // The IndexOf test avoids a second copy when the failure came before the deletion.
    if (oldIndex >= 0 && list->IndexOf(oldLine) < 0) list->InsertObject(std::min(oldIndex, list->Count()), oldLine, nullptr);
    return false;
  }
}

bool TlxCustomLang::DeleteString(std::string_view TextID) {
  const std::string head = std::string(TextID) + Delim();
  for (int32_t i = 0; i < Strings()->Count(); ++i)
    if (Strings()->Get(i).rfind(head, 0) == 0) {
      Strings()->Delete(i);
      return true;
    }
  return false;
}

// Replaces the delimiter byte in all lists and extended translations, without changing FLangDelim
// itself. The new byte must not occur in the texts, as it would split a value from then on.
void TlxCustomLang::ChangeLangDelim(uint8_t OldDelim, uint8_t NewDelim) {
  const char from = static_cast<char>(OldDelim), to = static_cast<char>(NewDelim);
  auto convert = [&](plat::TStrings& l) {
    for (int32_t i = 0; i < l.Count(); ++i) {
      std::string s = l.Get(i);
      if (s.find(from) == std::string::npos) continue;
      std::replace(s.begin(), s.end(), from, to);
      l.Put(i, s);
    }
  };
  for (auto& l : FLists) convert(*l);
  for (int32_t i = 0; i < ExtendedTranslations.Count(); ++i)
    convert(static_cast<TlxExtendedItem*>(ExtendedTranslations.Items(i))->Values);
}

// -- collections built from Strings

void TlxCustomLang::BuildStringsCollection(TlxStringsCollection& C, int32_t SortIDValue) {
  // Rebuilt from nothing rather than updated, so IDs deleted from Strings disappear as well. Each
  // item gets exactly FNumLang values, whatever the number of delimiters in its line.
  C.Clear();
  C.FSorted = false;
  const char D = Delim();
  for (int32_t i = 0; i < Strings()->Count(); ++i) {
    const std::string line = Strings()->Get(i);
    TlxStringsCollectionItem* item = C.Add();
    item->ID = GetDelimitedField(line, D, 0);
    for (int32_t k = 1; k <= FNumLang; ++k) item->Values.Add(GetDelimitedField(line, D, k));
  }
  // SortID has to be set before the sort, which reads it to choose between ID and text order.
  C.SortID = SortIDValue;
  C.Sort(true);
}

void TlxCustomLang::UpdateStrCollections() {
  // At design time the lists themselves are the source and GetTextFrom searches them directly, so
  // the collections are not kept up.
  if (Designing()) return;
  BuildStringsCollection(*FStringsColl, 0);
  // The collection ordered by resource text is made only for components that handle resource
  // strings and have an owner, the same conditions under which InstallResourceStrings accepts one.
  if (FHandleResourceStrings && Owner()) BuildStringsCollection(*FLangStringsColl, FResourceLanguageIndex);
  PublishSnapshot();
}

// -- language state

void TlxCustomLang::SetActiveLanguage(int32_t Value) {
  if (Value == FActLang) return;
  if (Value < 1 || Value > FNumLang) {
    // While loading, an impossible number is ignored instead of stopping the loading of the form.
    if (Loading()) return;
    throw ELanguageError(ValueErrorText(*this, Value, FNumLang));
  }
  FPropForChange = -1;
  // Restores the cursor on every way out, also when the handler refuses or ChangeLanguage throws.
  // It acts only if this call set the cursor, so an outer wait cursor is left alone.
  struct CursorGuard {
    bool active = false;
    ~CursorGuard() {
      if (active) plat::SetScreenCursor(plat::crDefault);
    }
  } cursor;
  if (ChangingCursor != -1 && !Designing() && plat::ScreenCursor() == plat::crDefault) {
    plat::SetScreenCursor(ChangingCursor);
    cursor.active = true;
  }
  // BuildList must run while FActLang still holds the old number, so it stands before the change.
  if (Designing() && (FLangDispatcher || !Loading())) BuildList();
  // The dispatcher sets FDontFireChanging during its own switch, because it has already asked this
  // handler; it is not asked twice.
  if (!Loading() && !FDontFireChanging && OnLanguageChanging) {
    bool allow = true;
    OnLanguageChanging(this, Value, allow);
    if (!allow) return;
  }
  FActLang = Value;
  // Published before ChangeLanguage, because the run-time lookups take the language from the
  // snapshot. In the other order a text fetched during the change would still come in the old
  // language.
  PublishSnapshot();
  if (!Loading()) {
    if (Value - 1 < FLangNames->Count()) FLanguage = FLangNames->Get(Value - 1);
    // The widgets show the switch once it is whole (still under the wait cursor), not per write.
    const plat::TChangeBatch batch;
    ChangeLanguage();
  }
}

// Cuts each line after the delimiter that closes the last remaining value. With | for D,
// "K|a|b|c|" and 2 languages, the third | is at position 5 and "K|a|b|" is left. Shorter lines are
// not touched.
void TlxCustomLang::CutLists(int32_t Languages) {
  const char D = Delim();
  for (auto& l : FLists) {
    for (int32_t i = 0; i < l->Count(); ++i) {
      const std::string line = l->Get(i);
      size_t p = 0;
      int32_t seen = 0;
      for (; p < line.size(); ++p)
        if (line[p] == D && ++seen == Languages + 1) break;
      if (seen == Languages + 1 && p + 1 < line.size()) l->Put(i, line.substr(0, p + 1));
    }
  }
}

// Brings the names to exactly Count entries. Missing ones are named by their position, so the
// third becomes "Language N3"; surplus ones go from the end, which keeps the remaining names with
// their columns.
void TlxCustomLang::PadLangNames(int32_t Count) {
  while (FLangNames->Count() < Count) FLangNames->Add("Language N" + std::to_string(FLangNames->Count() + 1));
  while (FLangNames->Count() > Count) FLangNames->Delete(FLangNames->Count() - 1);
}

void TlxCustomLang::SetNumOfLanguages(int32_t Value) {
  if (Value == FNumLang) return;
  if (Value < 1)
    throw ELanguageError(std::to_string(Value) + " - is not a valid property value !\r" + "Value must be more than ZERO !");
  // Reducing the number discards the texts of the dropped languages; raising it again later gives
  // empty values.
  if (Value < FNumLang) CutLists(Value);
  FNumLang = Value;
  PadLangNames(Value);
  // The active and default languages stay numbers of existing languages.
  if (FActLang > FNumLang) FActLang = FNumLang;
  if (FDefaultLanguage > FNumLang) FDefaultLanguage = 1;
  if (FResourceLanguageIndex > FNumLang) FResourceLanguageIndex = 1;
  if (!Loading()) {
    // Uses the new FNumLang and so comes after it is set. It gives the lines the delimiters of
    // added languages, without which ReplaceStringValue would find no field to write to.
    NormalizeStoredLists();
    if (!Designing()) UpdateStrCollections();
  }
  // Needed also when the block above is skipped, as during loading or design time.
  PublishSnapshot();
}

// Selects a language by its name, without regard to ASCII case. While a form is loading, an
// unknown name is added to the names; at other times it is an error.
void TlxCustomLang::SetLanguage(const std::string& Value) {
  if (Value == FLanguage) return;
  int32_t index = -1;
  for (int32_t i = 0; i < FLangNames->Count(); ++i)
    if (CompareIDs(FLangNames->Get(i), Value) == 0) {
      index = i;
      break;
    }
  if (index < 0) {
    if (!Loading()) throw ELanguageError("Language name shall be included in LangNames property!");
    // A stored copy read from a binary language file keeps the names it was stored with, so that
    // saving it writes what was read (one more name would be one more language after the next read).
    if (!FLXBLoading) index = FLangNames->Add(Value);
  }
  FLanguage = Value;
  // The name and the number are kept together by SetActiveLanguage. While loading only the name is
  // noted, as the number is a property of its own.
  if (!Loading() && !FLXBLoading) SetActiveLanguage(index + 1);
}

void TlxCustomLang::SetLangNames(plat::TStrings* Value) {
  if (!Value || Value == FLangNames.get()) return;
  CopyList(*FLangNames, *Value);
  // The names decide the number of languages here, unlike in SetNumOfLanguages, where the number
  // decides the names. An empty list still leaves one language, with its standard name put back.
  FNumLang = std::max(1, FLangNames->Count());
  if (FLangNames->Count() == 0) FLangNames->Add("Language N1");
  if (FActLang > FNumLang) FActLang = FNumLang;
  if (FDefaultLanguage > FNumLang) FDefaultLanguage = 1;
  if (FActLang - 1 < FLangNames->Count()) FLanguage = FLangNames->Get(FActLang - 1);
  PublishSnapshot();
}

void TlxCustomLang::SetLangDelim(uint8_t Value) {
  if (Value == FLangDelim) return;
  // Converts the lines before the delimiter is exchanged. While loading they are left alone and
  // only the number is taken over.
  if (!Loading()) ChangeLangDelim(FLangDelim, Value);
  FLangDelim = Value;
}

void TlxCustomLang::SetList(TStringsType Kind, plat::TStrings* Value) {
  plat::TStringList* list = List(Kind);
  if (!list || !Value || Value == list) return;
  CopyList(*list, *Value);
  // Dialog captions do not start a ChangeLanguage; the other lists do, with FPropForChange telling
  // which one has changed.
  if (Kind == stDlgsCaptions) return;
  FPropForChange = Kind;
  ChangeLanguage();
}

void TlxCustomLang::SetOptions(TlxLangOptions Value) {
  if (Value == FOptions) return;
  FOptions = Value;
  // The captions and locales are to come from another component, so the component's own copies are
  // emptied. For a run-time form Loaded does the same.
  if (Value.Contains(loUseExtCommonStrings) && Designing()) {
    DlgsCaptions()->Clear();
    Locales()->Clear();
  }
}

void TlxCustomLang::AdjustDialogCaptions() {
  plat::TStringList* d = DlgsCaptions();
  const char D = Delim();
  // Assumes that the present lines are the first ones of the table: a list of 15 lines gets
  // entries 15 to 85. The first 15 take their text from the shorter table, so key "Yes To All"
  // gets the same text as in the constructor.
  if (FNeedAllDlgs && d->Count() < 86) {
    for (int32_t i = d->Count(); i < 86; ++i) {
      const std::string_view text = i < 15 ? kDefaultDialogCaptions[static_cast<size_t>(i)] : kDialogCaptions[static_cast<size_t>(i)];
      d->Add(WithoutAmpersands(kDialogCaptions[static_cast<size_t>(i)]) + D + std::string(text) + D);
    }
  } else if (!FNeedAllDlgs && d->Count() == 86) {
    // Reduces only a list of exactly 86 lines, keeping those whose key is one of the first 15,
    // with their translations. It runs backwards, so a deletion does not shift the lines still to
    // be checked.
    for (int32_t i = d->Count() - 1; i >= 0; --i) {
      const std::string line = d->Get(i);
      const std::string_view key = LineKey(line, D);
      bool keep = false;
      for (size_t k = 0; k < 15; ++k)
        if (WithoutAmpersands(kDialogCaptions[k]) == key) keep = true;
      if (!keep) d->Delete(i);
    }
  }
}

void TlxCustomLang::SetNeedAllDlgs(bool Value) {
  if (Value == FNeedAllDlgs) return;
  FNeedAllDlgs = Value;
  // Put off while loading, since the captions may not have been read yet; Loaded makes the
  // adjustment.
  if (!Loading()) AdjustDialogCaptions();
}

// Leaves the old dispatcher completely before joining the new one: off its list and without its
// removal notice. Passing null only leaves. The dispatcher's destructor relies on this to empty
// its list.
void TlxCustomLang::SetLangDispatcher(TlxLangDispatcher* Value) {
  if (FLangDispatcher && FLangDispatcher != Value) {
    FLangDispatcher->RemoveLxLang(this);
    RemoveFreeNotification(FLangDispatcher);
  }
  FLangDispatcher = Value;
  if (!Value) return;
  // Asks to be told when the dispatcher is freed; Notification then clears the pointer.
  FreeNotification(Value);
  // While loading only the numbers are taken over. Joining the list waits for Loaded, because
  // AddLxLang changes the number of languages and may load texts into the component.
  if (Loading()) {
    FNumLang = Value->NumOfLanguages();
    FDefaultLanguage = Value->DefaultLanguage();
    FUseDefaultLanguage = Value->UseDefaultLanguage();
  } else if (Owner() && !FLXBLoading) {
    Value->AddLxLang(this);
  }
  PublishSnapshot();
}

void TlxCustomLang::SetDefaultLanguage(int32_t Value) {
  // A number outside the present languages is ignored without an error; the dispatcher passes its
  // own number on without knowing this component's count.
  if (Value < 1 || Value > FNumLang) return;
  FDefaultLanguage = Value;
  PublishSnapshot();
}

void TlxCustomLang::SetUseDefaultLanguage(bool Value) {
  FUseDefaultLanguage = Value;
  PublishSnapshot();
}

void TlxCustomLang::SetAutoSkipEmpties(bool Value) {
  if (Value == FAutoSkipEmpties) return;
  FAutoSkipEmpties = Value;
  if (Value && !Loading()) BuildList();
}

void TlxCustomLang::SetChangeLocales(bool Value) {
  if (Value == FSysChange) return;
  FSysChange = Value;
  // Fills an empty list with the current regional settings as the text of language 1. A list with
  // lines is left alone, so switching the option off and on does not lose edited formats.
  if (Value && Locales()->Count() == 0) {
    const auto current = CurrentLocales();
    for (size_t i = 0; i < kLocaleKeys.size(); ++i)
      Locales()->Add(std::string(kLocaleKeys[i]) + Delim() + current[i] + Delim());
  }
}

void TlxCustomLang::SetResourceLanguageIndex(uint16_t Value) {
  if (Value == FResourceLanguageIndex) return;
  // Taken without a check while loading, because FNumLang may not have its final value yet.
  if (Loading()) {
    FResourceLanguageIndex = Value;
    return;
  }
  if (Value < 1 || Value > FNumLang)
    throw ELanguageError(plat::Format("%d - is not a valid property value!\rValue must be within [1..%d]!",
                                      static_cast<int32_t>(Value), FNumLang));
  FResourceLanguageIndex = Value;
  if (!Designing()) {
    // The collection is searched by the text of its SortID language, so a new number is useless
    // until it is sorted again; the snapshot makes its own text index anew when published.
    FLangStringsColl->SortID = Value;
    FLangStringsColl->Sort(true);
    PublishSnapshot();
  }
}

// -- text language data

int32_t TlxCustomLang::LoadFromIni(TStringsType Kind, TlxMemIniFile& Ini, bool CanRewrite) {
  // Reads one kind of list from a text file and returns the number of different keys in its
  // section, which may be more than the lines taken over. A kind without a list gives -1. Without
  // CanRewrite the lines are added to the present ones.
  plat::TStringList* list = List(Kind);
  if (!list) return -1;
  if (CanRewrite) list->Clear();
  const char D = Delim();
  const std::string S = Ini.ReadString("OPTIONS", "DELIMITER", "~!@#");
  const std::string namesSection = "Language names - for internal use only!";
  // Read before anything that uses FNumLang: the names in the file set the number of languages,
  // and the loop for the fixed languages below runs up to it. The first missing number ends the
  // list, so names after a gap are not read.
  if (Ini.SectionExists(namesSection)) {
    plat::TStringList names;
    for (int n = 1;; ++n) {
      const std::string name = Ini.ReadString(namesSection, "Language_" + std::to_string(n), "");
      if (name.empty()) break;
      names.Add(name);
    }
    if (names.Count() > 0) {
      CopyList(*FLangNames, names);
      FNumLang = names.Count();
      if (FActLang > FNumLang) FActLang = FNumLang;
      if (FDefaultLanguage > FNumLang) FDefaultLanguage = 1;
    }
  }
  StoreAsUTF8 = Ini.ReadBool("OPTIONS", "IsUTF8File", false);
  FixedLanguages.Clear();
  for (int32_t n = 1; n <= FNumLang; ++n)
    if (Ini.ReadBool("OPTIONS", "Language_Fixed" + std::to_string(n), false) && n - 1 < FLangNames->Count())
      FixedLanguages.Add(FLangNames->Get(n - 1));

  const std::string section(StringsTypeName(Kind));
  plat::TStringList keys;
  Ini.ReadSection(section, keys);
  const std::string ownerName = Owner() ? Owner()->Name() : std::string();
  const std::string ownerClass = Owner() ? Owner()->ClassName() : std::string();
  std::string previous;
  int32_t collected = 0;
  for (int32_t i = 0; i < keys.Count(); ++i) {
    const std::string k = keys.Get(i);
    // Compares only with the key before, so repeats are caught when they follow one another.
    if (i > 0 && CompareIDs(k, previous) == 0) continue;  // repeated keys count once
    previous = k;
    ++collected;
    std::string t = k + D;
    // Keys of collections carry - and + in the file in place of brackets: "Items-0+.Text" becomes
    // "Items[0].Text".
    if (Kind == stCollections || Kind == stListView_TreeView_Items) {
      std::replace(t.begin(), t.end(), '-', '[');
      std::replace(t.begin(), t.end(), '+', ']');
    }
    bool byName = false;
    size_t prefix = 0;
    // Keys start with the form's name or class and a dot, and this part is removed:
    // "Form1.Button1" loses 6 characters and becomes "Button1". Keys of other forms are passed
    // over, so one file can serve many forms.
    if (!ownerName.empty() && t.rfind(ownerName + ".", 0) == 0) {
      byName = true;
      prefix = ownerName.size() + 1;
    } else if ((!ownerName.empty() && StartsWithNoCase(t, ownerName + ".")) ||
               (!ownerClass.empty() && StartsWithNoCase(t, ownerClass + "."))) {
      prefix = ownerClass.size() + 1;
    } else {
      continue;
    }
    t.erase(0, prefix);
    const std::string id(LineKey(t, D));
    // The part before the first dot names the component, "Grid1" for "Grid1.Items[0].Text", so one
    // entry in DoNotTranslate excludes all its texts.
    const std::string component = id.substr(0, id.find('.'));
    if (DoNotTranslate.IndexOf(component) >= 0) continue;
    std::string v = Ini.ReadString(section, k, "\xC3\xBF");
    // The default passed to ReadString marks a key without a value. A text that equals it is
    // skipped in the same way.
    if (v == "\xC3\xBF") continue;
    // Separators become delimiters; masked line breaks become real ones.
    std::string values;
    for (size_t p = 0; p < v.size();) {
      if (!S.empty() && v.compare(p, S.size(), S) == 0) {
        values += D;
        p += S.size();
      } else {
        const char c = v[p++];
        values += c == '\x19' ? '\r' : (c == '\x1A' ? '\n' : c);
      }
    }
    t += values;
    // Closes the last value, which Split would otherwise report as rest. A file value "Save", the
    // separator and "Speichern" for Button1 becomes "Button1|Save|Speichern|", with | for D.
    if (t.empty() || t.back() != D) t += D;
    // The form's own line goes to the top of the list, ahead of those of its components.
    const bool own = StartsWithNoCase(t, ownerClass + D) || (byName && StartsWithNoCase(t, ownerName + D));
    if (own)
      list->InsertObject(0, t, nullptr);
    else
      list->Add(t);
  }
  // LoadAllFromIni sets FDontChange to have these steps done once after the last kind rather than
  // after each one.
  if (!FDontChange) {
    DelOldNames(Kind);
    if (Kind == stStrings) UpdateStrCollections();
    FPropForChange = -1;
    ChangeLanguage();
  }
  return collected;
}

void TlxCustomLang::LoadAllFromIni(TlxMemIniFile& Ini) {
  // Must be reset on every way out, or later single loads would store their lines without showing
  // them. Lists read before an error keep their new lines.
  FDontChange = true;
  try {
    for (int k = stCaptions; k <= stListView_TreeView_Items; ++k)
      if (LoadFromIni(static_cast<TStringsType>(k), Ini, true) > 0) DelOldNames(static_cast<TStringsType>(k));
  } catch (...) {
    FDontChange = false;
    throw;
  }
  FDontChange = false;
  UpdateStrCollections();
  FPropForChange = -1;
  ChangeLanguage();
}

// -- language columns

void TlxCustomLang::CheckLanguageNumber(int32_t Index) const {
  if (Index < 1 || Index > FNumLang)
    throw ELanguageError(plat::Format("%d - is not a valid property value!\rValue must be within [1..%d]!", Index, FNumLang));
}

// Gives each line at least FNumLang + 1 delimiters, one after the key and one after each value.
// With 3 languages "K|a|" has two, so two more are added and "K|a|||" has three closed values.
// Longer lines are left as they are.
void TlxCustomLang::NormalizeList(plat::TStrings& AList) const {
  const char D = Delim();
  for (int32_t i = 0; i < AList.Count(); ++i) {
    std::string line = AList.Get(i);
    const auto count = static_cast<int32_t>(std::count(line.begin(), line.end(), D));
    if (count > FNumLang) continue;
    line.append(static_cast<size_t>(FNumLang + 1 - count), D);
    AList.Put(i, line);
  }
}

void TlxCustomLang::NormalizeStoredLists() {
  NormalizeList(*Strings());
  NormalizeList(*DlgsCaptions());
  NormalizeList(*Locales());
}

// Moves one column in every list, in the extended translations and in the names. The lists are
// normalised first, because MoveValue does nothing when a line has fewer values than the position
// asks for.
void TlxCustomLang::MoveLanguage(int32_t FromIndex, int32_t ToIndex) {
  CheckLanguageNumber(FromIndex);
  CheckLanguageNumber(ToIndex);
  const char D = Delim();
  for (auto& l : FLists) {
    NormalizeList(*l);
    for (int32_t i = 0; i < l->Count(); ++i) {
      SplitLine s = Split(l->Get(i), D);
      MoveValue(s.values, FromIndex, ToIndex);
      l->Put(i, Join(s, D));
    }
  }
  if (!Designing()) UpdateStrCollections();
  for (int32_t i = 0; i < ExtendedTranslations.Count(); ++i) {
    auto& v = static_cast<TlxExtendedItem*>(ExtendedTranslations.Items(i))->Values;
    std::vector<std::string> values;
    for (int32_t k = 0; k < v.Count(); ++k) values.push_back(v.Get(k));
    MoveValue(values, FromIndex, ToIndex);
    v.Clear();
    for (auto& t : values) v.Add(t);
  }
  std::vector<std::string> names;
  for (int32_t k = 0; k < FLangNames->Count(); ++k) names.push_back(FLangNames->Get(k));
  MoveValue(names, FromIndex, ToIndex);
  FLangNames->Clear();
  for (auto& n : names) FLangNames->Add(n);
  // FActLang keeps its number although another language may now stand there, so the name is read
  // again from the names.
  if (FActLang - 1 < FLangNames->Count()) FLanguage = FLangNames->Get(FActLang - 1);
}

// Removes one column everywhere and refuses the last remaining language. With | for D, deleting
// language 2 turns "K|a|b|c|" into "K|a|c|".
void TlxCustomLang::DeleteLanguage(int32_t Index) {
  CheckLanguageNumber(Index);
  if (FNumLang == 1)
    throw ELanguageError("0 - is not a valid property value !\rValue must be more than ZERO !");
  const char D = Delim();
  for (auto& l : FLists) {
    NormalizeList(*l);
    for (int32_t i = 0; i < l->Count(); ++i) {
      SplitLine s = Split(l->Get(i), D);
      if (Index <= static_cast<int32_t>(s.values.size())) s.values.erase(s.values.begin() + (Index - 1));
      l->Put(i, Join(s, D));
    }
  }
  for (int32_t i = 0; i < ExtendedTranslations.Count(); ++i) {
    auto& v = static_cast<TlxExtendedItem*>(ExtendedTranslations.Items(i))->Values;
    if (Index - 1 < v.Count()) v.Delete(Index - 1);
  }
  if (Index - 1 < FLangNames->Count()) FLangNames->Delete(Index - 1);
  // Only now, since NormalizeList above needs the old number; the collections are rebuilt below
  // with the new one.
  --FNumLang;
  // The active and default languages stay within the remaining languages.
  if (FActLang > FNumLang) FActLang = FNumLang;
  if (FDefaultLanguage > FNumLang) FDefaultLanguage = 1;
  if (FResourceLanguageIndex > FNumLang) FResourceLanguageIndex = 1;
  if (FActLang - 1 < FLangNames->Count()) FLanguage = FLangNames->Get(FActLang - 1);
  if (!Designing()) UpdateStrCollections();
  PublishSnapshot();
}

void TlxCustomLang::InsertLanguage(int32_t Index, const std::string& ALanguage) {
  if (Index < 1 || Index > FNumLang + 1)
    throw ELanguageError(plat::Format("%d - is not a valid property value!\rValue must be within [1..%d]!", Index,
                                      FNumLang + 1));
  const int32_t n = FNumLang;
  // Adds an empty language at the end and then moves it into place. With 2 languages and Index 1
  // the new one is number 3 and moves to 1, so the former 1 and 2 become 2 and 3. Index n + 1
  // leaves it at the end.
  SetNumOfLanguages(n + 1);
  FLangNames->Put(FLangNames->Count() - 1, ALanguage);
  MoveLanguage(n + 1, Index);
}

// Empties the texts only; the languages, their names and the active number stay.
void TlxCustomLang::ClearTranslations() {
  for (auto& l : FLists) l->Clear();
  ExtendedTranslations.Clear();
  if (!Designing()) UpdateStrCollections();
}

// Reads a value from a single line and tries the default language when it is empty. If that is
// empty too the result is empty; there is no further step to language 1.
std::string TlxCustomLang::FieldWithDefault(std::string_view Entry, char Delimiter, int32_t Language) const {
  std::string r = GetDelimitedField(Entry, Delimiter, Language);
  if (r.empty() && FUseDefaultLanguage && Language != FDefaultLanguage)
    r = GetDelimitedField(Entry, Delimiter, FDefaultLanguage);
  return r;
}

bool TlxCustomLang::IsActionLinkedText(plat::TComponent* AComponent, int32_t Kind) const {
  // No class publishes an Action yet, so no text is linked to one; this is asked for every line of
  // the caption and hint lists at every switch, so it asks the class registry nothing until a
  // control with actions comes.
  (void)AComponent;
  (void)Kind;
  return false;
}

bool TlxCustomLang::HasTaskDialogOS() { return plat::Dialogs().HasTaskDialog(); }
bool TlxCustomLang::InitTaskDialogIndirect() { return plat::Dialogs().HasTaskDialog(); }

// -- applying and completing

void TlxCustomLang::InstallResourceStrings() {
  // The first suitable component takes the role and keeps it until it is destroyed; later ones are
  // turned away here.
  if (g_resourceComponent || !FHandleResourceStrings || !Owner() || Designing()) return;
  // Set before publishing, since PublishSnapshot fills in the hook's part only for this component.
  // The hook itself is installed last, when there is a snapshot to read.
  g_resourceComponent = this;
  FLangStringsColl->SortID = FResourceLanguageIndex;
  BuildStringsCollection(*FLangStringsColl, FResourceLanguageIndex);
  PublishSnapshot();
  plat::SetResStringHook(&ResourceStringHook);
}

// Finishes a component after it has been read. The steps depend on each other: first the lines are
// brought to the right delimiter and completed, then the collections are built from them, and only
// then do the dispatcher and the hook get to use them. A copy read from a binary language file
// stops after the base call.
void TlxCustomLang::Loaded() {
  plat::TComponent::Loaded();
  if (FLXBLoading || !Owner()) return;
  AdjustDialogCaptions();
  if (FOptions.Contains(loUseExtCommonStrings)) {
    DlgsCaptions()->Clear();
    Locales()->Clear();
  }
  // A tab as delimiter is replaced by byte 1, and the call converts the lines along with it.
  if (FLangDelim == 9) SetLangDelim(1);
  // Counts the tabs in the first line only, -1 for an empty list. A complete tabbed line has one
  // more tab than there are languages, three for two languages, which is how data still delimited
  // by tabs is told from texts with a stray tab.
  auto tabs = [](const plat::TStrings& l) {
    if (l.Count() == 0) return -1L;
    const std::string s = l.Get(0);
    return static_cast<long>(std::count(s.begin(), s.end(), '\t'));
  };
  const bool tabbed = tabs(*DlgsCaptions()) > 0 || tabs(*Locales()) > 0 || tabs(*Captions()) == FNumLang + 1 ||
                      tabs(*Locales()) == FNumLang + 1 || tabs(*Hints()) == FNumLang + 1;
  if (tabbed && FLangDelim != 9) ChangeLangDelim(9, FLangDelim);
  // A list of 11 lines lacks the month and day names; entries 11 to 14 are added from the settings
  // taken in the constructor, as the text of language 1.
  if (Locales()->Count() == 11)
    for (size_t k = 11; k < 15; ++k) Locales()->Add(std::string(kLocaleKeys[k]) + Delim() + MyLocales[k] + Delim());
  ExcludeProperties();
  if (Designing())
    NormalizeStoredLists();
  else
    UpdateStrCollections();
  // After the collections exist, because joining can change the number of languages and publishes
  // a new snapshot.
  if (FLangDispatcher && Owner() && !FLXBLoading) FLangDispatcher->AddLxLang(this);
  if (IsInheritedOwner)
    ChangeLanguage();
  else
    UpdateCurrentCharset();
  if (!Designing()) InstallResourceStrings();
}

// Reacts to a component being removed. Pointers to it are cleared in any case; the stored lines
// that name it are taken out only at design time.
void TlxCustomLang::Notification(plat::TComponent* AComponent, plat::TOperation Operation) {
  plat::TComponent::Notification(AComponent, Operation);
  if (Operation != plat::opRemove) return;
  if (AComponent == FLangDispatcher) {
    FLangDispatcher = nullptr;
    // The test-mode flag in the snapshot depends on the dispatcher, so it is published again once
    // the pointer is gone.
    PublishSnapshot();
  }
  if (AComponent == FontsInfoHolder) FontsInfoHolder = nullptr;
  if (dynamic_cast<TlxCustomLang*>(AComponent) || AComponent == FLangDispatcher) return;
  if (Designing() && IgnoreRemoval) return;
  const std::string name = AComponent->Name();
  const int32_t i = DoNotTranslate.IndexOf(name);
  if (i >= 0) DoNotTranslate.Delete(i);
  if (Designing() && !name.empty()) {
    const char D = Delim();
    // Takes out the lines of the removed component. With dotted set only the part before the first
    // dot is compared, so "Memo1.Lines" belongs to "Memo1"; otherwise the whole key must match. It
    // runs backwards because lines are deleted on the way.
    auto dropLines = [&](plat::TStrings& l, bool dotted) {
      for (int32_t k = l.Count() - 1; k >= 0; --k) {
        const std::string key = GetDelimitedField(l.Get(k), D, 0);
        const std::string owner = dotted ? key.substr(0, key.find('.')) : key;
        if (CompareIDs(owner, name) != 0) continue;
        // Parked, so that a component added in its place takes over its translations.
        FTmpStrings.Add(l.Get(k));
        l.Delete(k);
      }
    };
    for (TStringsType k : {stCaptions, stHints, stDisplayLabels, stFonts, stCharSets}) dropLines(*List(k), false);
    for (TStringsType k : {stMultiLines, stOtherStrings, stCollections}) dropLines(*List(k), true);
    for (int32_t k = SmartExcludeProps.Count() - 1; k >= 0; --k) {
      const std::string e = SmartExcludeProps.Get(k);
      if (CompareIDs(e.substr(0, e.find('.')), name) == 0) SmartExcludeProps.Delete(k);
    }
  }
  // Extended translations of the removed component go with it.
  for (int32_t k = ExtendedTranslations.Count() - 1; k >= 0; --k) {
    // An item belongs to the component by pointer or by its identifier. The character after the
    // name must be a dot, so removing "Button1" takes "Button1.Hint" but not "Button10.Hint".
    auto* item = static_cast<TlxExtendedItem*>(ExtendedTranslations.Items(k));
    if (item->RelComponent == AComponent ||
        (!name.empty() && item->Identifier.size() > name.size() && item->Identifier[name.size()] == '.' &&
         CompareIDs(std::string_view(item->Identifier).substr(0, name.size()), name) == 0))
      delete item;
  }
}

// ---- the dispatcher --------------------------------------------------------------------------------

TlxLangDispatcher::TlxLangDispatcher(plat::TComponent* AOwner)
    : plat::TComponent(AOwner),
      FLangNames(std::make_unique<plat::TStringList>()),
      FTestModeInfo(std::make_unique<TTestModeInfo>()) {
  FLangNames->Add("Language N1");
}

// Each turn must shorten the list: SetLangDispatcher calls RemoveLxLang on this object, which
// erases the entry. That works only while each listed component has this dispatcher as its own,
// otherwise the loop would not end.
TlxLangDispatcher::~TlxLangDispatcher() {
  while (!FLXComponents.empty()) FLXComponents.back()->SetLangDispatcher(nullptr);
}

TlxCustomLang* TlxLangDispatcher::LxLangs(int32_t Index) const {
  return Index >= 0 && Index < LxLangsCount() ? FLXComponents[static_cast<size_t>(Index)] : nullptr;
}

// Takes a component in once and gives it the dispatcher's languages. The number is set before the
// names are copied, since SetNumOfLanguages fills up or cuts the names itself. The fields are
// written directly, so one snapshot at the end covers them.
void TlxLangDispatcher::AddLxLang(TlxCustomLang* ALxLang) {
  if (!ALxLang || std::find(FLXComponents.begin(), FLXComponents.end(), ALxLang) != FLXComponents.end()) return;
  FLXComponents.push_back(ALxLang);
  ALxLang->SetNumOfLanguages(FNumOfLanguages);
  CopyList(*ALxLang->FLangNames, *FLangNames);
  ALxLang->FLanguage = FLanguage;
  ALxLang->FDefaultLanguage = FDefaultLanguage <= ALxLang->FNumLang ? FDefaultLanguage : 1;
  ALxLang->FUseDefaultLanguage = FUseDefaultLanguage;
  if (!HasState(plat::csDesigning) && OnLinkToDispatcher) OnLinkToDispatcher(this, ALxLang);
  if (HasState(plat::csDesigning))
    ALxLang->SetActiveLanguage(FActiveLanguage);
  else
    LoadFileIntoNewComponent(ALxLang);
  ALxLang->PublishSnapshot();
  ALxLang->UpdateCurrentCharset();
}

void TlxLangDispatcher::RemoveLxLang(TlxCustomLang* ALxLang) {
  auto it = std::find(FLXComponents.begin(), FLXComponents.end(), ALxLang);
  if (it != FLXComponents.end()) FLXComponents.erase(it);
}

// Switches all joined components together. All handlers are asked before anything is changed, so
// one refusal leaves every form in the old language.
void TlxLangDispatcher::SetActiveLanguage(int32_t Value) {
  if (Value == FActiveLanguage) return;
  if (Value < 1 || Value > FNumOfLanguages)
    throw ELanguageError(plat::Format("%d - is not a valid property value!\rValue must be within [1..%d]!", Value,
                                      FNumOfLanguages));
  if (OnLanguageChanging) {
    bool allow = true;
    OnLanguageChanging(this, Value, allow);
    if (!allow) return;
  }
  for (TlxCustomLang* c : FLXComponents)
    if (c->OnLanguageChanging) {
      bool allow = true;
      c->OnLanguageChanging(c, Value, allow);
      if (!allow) return;
    }
  FActiveLanguage = Value;
  // Every form switches before any widget is brought up to date.
  const plat::TChangeBatch batch;
  // A copy, because code run during the switch may add or remove components and would disturb a
  // loop over the list itself.
  const std::vector<TlxCustomLang*> components = FLXComponents;
  for (TlxCustomLang* c : components) {
    // The handler of this component has already agreed above. The flag is reset on an error too;
    // otherwise the component would not ask its handler at later switches. Components switched
    // before the error stay switched.
    c->FDontFireChanging = true;
    try {
      c->SetActiveLanguage(Value);
    } catch (...) {
      c->FDontFireChanging = false;
      throw;
    }
    c->FDontFireChanging = false;
  }
  if (!HasState(plat::csLoading) && FLangNames->Count() >= Value) FLanguage = FLangNames->Get(Value - 1);
  if (OnLanguageChanged) OnLanguageChanged(this);
}

void TlxLangDispatcher::SetNumOfLanguages(int32_t Value) {
  if (Value < 1) throw ELanguageError(std::to_string(Value) + " - is not a valid property value !\r" + "Value must be more than ZERO !");
  // There is no early exit for an unchanged number, so the names are brought to length and the
  // number is passed on each time; components that already have it return at once. SetLangNames
  // depends on this.
  FNumOfLanguages = Value;
  while (FLangNames->Count() < Value) FLangNames->Add("Language N" + std::to_string(FLangNames->Count() + 1));
  while (FLangNames->Count() > Value) FLangNames->Delete(FLangNames->Count() - 1);
  if (FActiveLanguage > Value) FActiveLanguage = Value;
  if (FDefaultLanguage > Value) FDefaultLanguage = 1;
  for (TlxCustomLang* c : FLXComponents) c->SetNumOfLanguages(Value);
}

void TlxLangDispatcher::SetLanguage(const std::string& Value) {
  if (Value == FLanguage) return;
  int32_t index = -1;
  for (int32_t i = 0; i < FLangNames->Count(); ++i)
    if (CompareIDs(FLangNames->Get(i), Value) == 0) {
      index = i;
      break;
    }
  // An unknown name is refused only when there are names to compare with. With an empty list it is
  // just stored, and no switch follows.
  if (index < 0 && FLangNames->Count() > 0)
    throw ELanguageError("Language name shall be included in LangNames property!");
  FLanguage = Value;
  if (!HasState(plat::csLoading) && index >= 0) SetActiveLanguage(index + 1);
}

void TlxLangDispatcher::SetLangNames(plat::TStrings* Value) {
  if (!Value || Value == FLangNames.get()) return;
  CopyList(*FLangNames, *Value);
  if (FActiveLanguage - 1 < FLangNames->Count()) FLanguage = FLangNames->Get(FActiveLanguage - 1);
  // The names go to the components before the number, so that their SetNumOfLanguages finds a list
  // of the right length and adds no standard names.
  for (TlxCustomLang* c : FLXComponents) {
    CopyList(*c->FLangNames, *FLangNames);
    if (c->FLangNames->Count() == 0) c->FLangNames->Add("Language N1");
    c->FLanguage = FLanguage;
  }
  SetNumOfLanguages(std::max(1, FLangNames->Count()));
}

void TlxLangDispatcher::SetDefaultLanguage(int32_t Value) {
  if (Value < 1 || Value > FNumOfLanguages || Value == FDefaultLanguage) return;
  FDefaultLanguage = Value;
  for (TlxCustomLang* c : FLXComponents) c->SetDefaultLanguage(Value);
}

void TlxLangDispatcher::SetUseDefaultLanguage(bool Value) {
  if (Value == FUseDefaultLanguage) return;
  FUseDefaultLanguage = Value;
  for (TlxCustomLang* c : FLXComponents) c->SetUseDefaultLanguage(Value);
}

void TlxLangDispatcher::SetTestModeInfo(TTestModeInfo* Value) {
  // The contents are copied into the dispatcher's own object by the assignment that follows; the
  // caller keeps ownership of what it passed.
  if (!Value || Value == FTestModeInfo.get()) return;
  *FTestModeInfo = *Value;
}

namespace {

icu::UnicodeString ToUnicode(const std::string& t) { return icu::UnicodeString::fromUTF8(t); }
std::string FromUnicode(const icu::UnicodeString& u) {
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace

// Makes a missing translation visible by changing the first-language text. The component argument
// is not used, so null is allowed, as MarkedFirstValue passes.
std::string TlxLangDispatcher::MarkUntranslated(TlxCustomLang*, const std::string& Text) const {
  const TTestModeInfo& t = *FTestModeInfo;
  // Through unsigned char first, so that a byte above 127 becomes a code from 128 to 255 and not a
  // negative number.
  const icu::UnicodeString pad(static_cast<UChar32>(static_cast<unsigned char>(t.PaddingChar)));
  switch (t.Kind) {
    case tmkExpandWidth: {
      icu::UnicodeString r = ToUnicode(Text);
      r.toUpper();
      plat::TFont font;
      font.Name = "Tahoma";
      font.Size = 8;
      const int w = plat::TextWidth(Text, font);
      // Measured from the original text, while the loop starts from the upper-case width. A text
      // 100 wide with 30 percent aims at 130; if upper case already takes 115, padding supplies
      // the remaining 15.
      const int target = w + w * t.ExpandWidthPercent / 100;
      int32_t p = r.length();
      int width = plat::TextWidth(FromUnicode(r), font);
      // A padding character that adds no width would never get there: stop when an insertion
      // does not widen the text.
      while (width < target) {
        // Padding is spread from the end backwards: with 6 characters it goes in at positions 5, 3
        // and 1. Then p falls to 0 and starts again near the end of the text, now 9 long.
        r.insert(std::max(0, p - 1), pad);
        const int now = plat::TextWidth(FromUnicode(r), font);
        if (now <= width) break;
        width = now;
        p -= 2;
        if (p <= 1) p = r.length() - 1;
      }
      return FromUnicode(r);
    }
    case tmkFlipCase: {
      const icu::UnicodeString u = ToUnicode(Text);
      icu::UnicodeString r;
      for (int32_t i = 0; i < u.length();) {
        // Works on whole code points and advances by one or two units, so a character outside the
        // basic plane is not taken apart. Characters without case stay as they are.
        const UChar32 c = u.char32At(i);
        r.append(u_isupper(c) ? u_tolower(c) : u_toupper(c));
        i += U16_LENGTH(c);
      }
      return FromUnicode(r);
    }
    case tmkExpandChars: {
      // A text with a percent sign may be a format string, and padding inside a placeholder such
      // as %s would break it, so it is left unchanged.
      if (Text.find('%') != std::string::npos) return Text;
      const icu::UnicodeString u = ToUnicode(Text);
      const int32_t n = u.length();
      int64_t rest = static_cast<int64_t>(n) * t.ExpandCharsPercent / 100;
      icu::UnicodeString r;
      for (int32_t i = 1; i <= n; ++i) {
        r.append(u.charAt(i - 1));
        // Spreads the padding by dividing what is left by the characters left. "Save" with 50
        // percent has 2 to place: 2/4 and 2/3 give none, 2/2 gives one after v and 1/1 one after
        // e. The last division is by 1, so the full number is placed.
        const int64_t count = rest / (n - i + 1);
        for (int64_t k = 0; k < count; ++k) r.append(pad);
        rest -= count;
      }
      return FromUnicode(r);
    }
  }
  return Text;
}

std::string TlxLangDispatcher::MarkedFirstValue(std::string_view Entry, char Delimiter) const {
  const std::string first = GetDelimitedField(Entry, Delimiter, 1);
  // An empty first text stays empty, so there is no mark where there is nothing to translate.
  return first.empty() ? first : MarkUntranslated(nullptr, first);
}

void TlxLangDispatcher::Notification(plat::TComponent* AComponent, plat::TOperation Operation) {
  plat::TComponent::Notification(AComponent, Operation);
  if (Operation == plat::opRemove)
    if (auto* c = dynamic_cast<TlxCustomLang*>(AComponent)) RemoveLxLang(c);
}

// ---- published properties ----------------------------------------------------------------------


BOOST_DESCRIBE_STRUCT(TlxCustomLang, (plat::TComponent), ())
QM_TYPEINFO_CLASS(TlxCustomLang, "lxComp")
BOOST_DESCRIBE_STRUCT(TlxLang, (TlxCustomLang), ())
QM_TYPEINFO_CLASS_WITH(TlxLang, "lxComp", [](auto& b) { RegisterLangProperties(b, true); })

BOOST_DESCRIBE_ENUM(TTestModeKind, tmkExpandWidth, tmkFlipCase, tmkExpandChars)
QM_TYPEINFO_ENUM(TTestModeKind)
BOOST_DESCRIBE_STRUCT(TTestModeInfo, (plat::TPersistent), ())
QM_TYPEINFO_CLASS_WITH(TTestModeInfo, "lxComp", [](auto& b) {
  // These names are what the type information knows the fields by. They are plain strings, so
  // renaming a member in C++ does not change them.
  b.template Field<&TTestModeInfo::Active>("Active");
  b.template Field<&TTestModeInfo::Kind>("Kind");
  b.template Field<&TTestModeInfo::ExpandWidthPercent>("ExpandWidthPercent");
  b.template Field<&TTestModeInfo::ExpandCharsPercent>("ExpandCharsPercent");
  b.template Field<&TTestModeInfo::PaddingChar>("PaddingChar");
})

BOOST_DESCRIBE_STRUCT(TlxLangDispatcher, (plat::TComponent), ())
QM_TYPEINFO_CLASS_WITH(TlxLangDispatcher, "lxComp", [](auto& b) {
  // Registered with the setters and not the bare fields, so a value set through the type
  // information passes the same range checks and reaches the joined components just like a direct
  // call.
  b.template Property<&TlxLangDispatcher::ActiveLanguage, &TlxLangDispatcher::SetActiveLanguage>("ActiveLanguage");
  b.template Property<&TlxLangDispatcher::NumOfLanguages, &TlxLangDispatcher::SetNumOfLanguages>("NumOfLanguages");
  b.template Property<&TlxLangDispatcher::Language, &TlxLangDispatcher::SetLanguage>("Language");
  b.template Property<&TlxLangDispatcher::LangNames, &TlxLangDispatcher::SetLangNames>("LangNames");
  b.template Property<&TlxLangDispatcher::FileName, &TlxLangDispatcher::SetFileName>("FileName");
  b.template Property<&TlxLangDispatcher::UseDefaultLanguage, &TlxLangDispatcher::SetUseDefaultLanguage>("UseDefaultLanguage");
  b.template Property<&TlxLangDispatcher::DefaultLanguage, &TlxLangDispatcher::SetDefaultLanguage>("DefaultLanguage");
  b.template Property<&TlxLangDispatcher::TestModeInfo, &TlxLangDispatcher::SetTestModeInfo>("TestModeInfo");
})
