#pragma once
// The translation component and its text lookup.
//
// TlxCustomLang holds, in NumOfLanguages languages, the texts of its owner's translatable
// properties and the owner's table of message texts, in eleven lists of entry lines
// (key D text1 D ... textN D, D the character of code LangDelim). It keeps the active language,
// answers lookups of a text by key and, on a language change, applies the language to its owner.
// TlxLang publishes every property; TlxLangLinked (lxLngLnk.h) sits on each form. The one
// TlxLangDispatcher switches the language of every registered component at once.
//
// Threads: everything that changes a component (properties, lists, loading) runs on the main
// thread. Message lookups (GetTextOrDefault, GetText, GetTextOrDefined and their W/C forms on the
// Strings table) may run on any thread: they read an immutable snapshot of the ID table and the
// language state, which every change on the main thread replaces as a whole.
//
// Texts are UTF-8; the W and C forms answer UTF-16.

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "lib/localisation/lxComponentIndex.h"
#include "platform/Dialogs.h"
#include "platform/Format.h"
#include "platform/rtl/Classes.h"
#include "platform/typeinfo/TypeInfo.h"

class TlxCustomLang;
class TlxLangDispatcher;
class TlxMemIniFile;
class TLXBFileManager;
class TlxDialogForm;

class ELanguageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The most bytes a language file may have: far above any translation of this program's forms
// (its own file has a few hundred kilobytes), and a damaged or foreign file is refused before it
// is read into memory.
inline constexpr uint64_t kMaxLanguageFileBytes = 16u << 20;
// The bytes of a language file, checked before it is read whole: a file larger than
// kMaxLanguageFileBytes raises ELanguageError, and so does a binary one (ABinary) whose first bytes
// are not the binary header ("Unrecognized stream format!"). One that cannot be read raises
// plat::EFileError.
std::string ReadLanguageFile(const std::string& AFileName, bool ABinary);

// The eleven lists by kind (the ordinals are stored and passed as FPropForChange).
enum TStringsType {
  stCaptions, stHints, stDisplayLabels, stFonts, stMultiLines, stDlgsCaptions, stStrings,
  stOtherStrings, stLocales, stCollections, stCharSets, stListView_TreeView_Items
};
enum TTranslateType { ttNoChange, ttGetDefault };
enum TlxLangOption { loUseExtUDStrings, loUseExtCommonStrings };
using TlxLangOptions = plat::TSet<TlxLangOption>;
QM_DECLARE_TYPEINFO(TStringsType);
QM_DECLARE_TYPEINFO(TTranslateType);
QM_DECLARE_TYPEINFO(TlxLangOption);

using TLanguageChangingEvent = std::function<void(plat::TObject* Sender, int NewLanguage, bool& AllowChange)>;
using TNotifyEvent = std::function<void(plat::TObject* Sender)>;

// The published name of the list of each kind ("Captions", ..., "ListView_TreeView_Items").
std::string_view StringsTypeName(TStringsType Kind);

// Line breaks inside stored values: CR <-> U+0019, LF <-> U+001A.
std::string MaskLineBreaks(std::string_view Text);
std::string UnmaskLineBreaks(std::string_view Text);
// A text for a message: control characters and bytes that are not UTF-8 spelled out as \xNN.
std::string PrintableText(std::string_view Text);
// The writers of language files refuse a text that holds a NUL character where the file cannot
// carry it: a stored translation block ends at one, so the texts after it would be lost when the
// file is read, and the text form lost the entries after it. Raises ELanguageError naming the entry
// (`Where`).
void RefuseNulInText(std::string_view Text, const std::string& Where);
// The font character-set code of a CharSets name (exact match; 1 for anything else), and the
// ANSI code page of a character set (the system ANSI page when the set has none).
int32_t CharsetFromName(std::string_view Name);
int32_t CharsetCodePage(int32_t Charset);
// The table name of a character-set code; "DEFAULT_CHARSET" for a code outside the table.
std::string_view CharsetToName(int32_t Charset);
// Text <-> bytes of a character set's code page; undecodable bytes become U+FFFD.
std::string CharsetBytesToWide(std::string_view Bytes, int32_t Charset);
std::string WideToCharsetBytes(std::string_view Text, int32_t Charset);
// The process-wide slot through which one text language file, read once, serves many components:
// while it is set, every text loader takes its data from it instead of parsing its stream.
TlxMemIniFile*& SharedLangIni();
// A text language file's bytes as the loaders read them: UTF-8 or UTF-16 by byte-order mark, else
// ANSI, and read again as UTF-8 when the file says IsUTF8File.
std::unique_ptr<TlxMemIniFile> ReadLanguageTextFile(std::string_view Bytes);
// The bytes of a text language file holding INI data as the writers leave it: an empty first line,
// then ANSI, or UTF-8 after its byte-order mark (bytes that are not UTF-8 written as U+FFFD, so
// that a reader takes the file for the UTF-8 it says it is).
std::string LanguageTextFileBytes(const TlxMemIniFile& Ini, bool Utf8);
// Comma text as the UI library writes a string list's, and its items back.
std::string LxCommaText(const plat::TStrings& l);
std::vector<std::string> LxSplitCommaText(std::string_view t);

// The type-kind name of a property type ("tkInteger"), and back (-1 when unknown).
std::string_view TypeKindName(plat::TTypeKind Kind);
int32_t TypeKindFromName(std::string_view Name);
// The 86 dialog captions, the 15 captions a new component carries, and the 15 locale keys.
const std::array<std::string_view, 86>& DialogCaptionTable();
const std::array<std::string_view, 15>& DefaultDialogCaptions();
const std::array<std::string_view, 15>& LocaleKeys();

// ---- sorted collections ----------------------------------------------------------------------------

// Keys compare ignoring the case of ASCII letters, ordinally otherwise.
int CompareIDs(std::string_view a, std::string_view b);
// The text with its ASCII letters in upper case: two IDs that CompareIDs calls equal give the same.
std::string AsciiUpperText(std::string_view s);

class TlxStringsCollectionItem : public plat::TCollectionItem {
 public:
  std::string ID;
  plat::TStringList Values;  // line k-1: the text of language k
  void SetValues(const plat::TStrings& Source);
};
QM_DECLARE_TYPEINFO(TlxStringsCollectionItem);

class TlxSortCollection : public plat::TCollection {
 public:
  using TCompare = int (*)(plat::TCollectionItem* Item1, plat::TCollectionItem* Item2, TlxSortCollection* Collection);
  using plat::TCollection::TCollection;
  virtual void QuickSortItems(int32_t L, int32_t R, TCompare Compare, TlxSortCollection* Collection);
  void SortBy(TCompare Compare, TlxSortCollection* Collection);
};
QM_DECLARE_TYPEINFO(TlxSortCollection);

class TlxStringsCollection : public TlxSortCollection {
 public:
  TlxStringsCollection(const plat::TClassInfo* ItemClass, plat::TComponent* AOwner);
  TlxStringsCollectionItem* Add();
  // Appends (unsorted) or inserts at the sorted place; an ID already present in a sorted
  // collection returns the existing item.
  TlxStringsCollectionItem* Add(const std::string& ATextID);
  TlxStringsCollectionItem* Items(int32_t Index) const;
  plat::TComponent* GetOwner() const { return FOwner; }
  int32_t GetIDIndex(std::string_view TextID) const;
  void Sort(bool ForceSort);
  bool Sorted() const { return FSorted; }
  // Bisection by ID; text RetLang of the item found, empty when none or RetLang is outside the
  // item's texts.
  std::string GetTranslationByID(std::string_view ID, int32_t RetLang) const;
  // Bisection by the text of language SortID; LangValue itself when no item has it.
  std::string GetTranslationByLang(std::string_view LangValue, int32_t RetLang) const;
  // The same, empty when none; no test-mode marking.
  std::string GetTranslationByLang2(std::string_view LangValue, int32_t RetLang) const;

  int32_t SortID = 0;  // 0: ordered by ID; k >= 1: by the text of language k

 private:
  friend class TlxCustomLang;
  int32_t FindInsertIndex(std::string_view ID, bool& Found) const;
  // The item whose key matches, by the bisection of the look-ups; -1 when none.
  int32_t Bisect(std::string_view Key, bool ByID) const;

  plat::TComponent* FOwner;
  bool FSorted = false;
};
QM_DECLARE_TYPEINFO(TlxStringsCollection);

// A translation of a non-string property by path; its Values hold one text per language.
class TlxExtendedItem : public plat::TCollectionItem {
 public:
  std::string Identifier;
  plat::TStringList Values;
  plat::TTypeKind PropertyType = plat::tkUnknown;
  plat::TComponent* RelComponent = nullptr;  // not owned; the component the path starts at

  // Values as one text, each value followed by D.
  std::string ValuesText(char D) const;
  // Splits at D; text after the last D counts as one more value.
  void SetValuesText(std::string_view Text, char D);
  // The "ValuesEx" block: FF FE and the UTF-16LE text of Values; empty when Values is empty.
  std::string WriteValuesEx(char D) const;
  // Reads what WriteValuesEx wrote and the older forms (see the .cpp); never reads past the block.
  void ReadValuesEx(std::string_view Bytes, char D);
  bool HasValuesEx(const TlxExtendedItem* Ancestor, bool UseInheritedData, char D) const;
};
QM_DECLARE_TYPEINFO(TlxExtendedItem);

// ---- the snapshot that lookups on other threads read ----------------------------------------------

struct TlxTextSnapshot {
  struct Item {
    std::string ID;
    std::vector<std::string> Values;
  };
  std::vector<Item> Items;             // sorted by CompareIDs
  std::vector<int32_t> ByResourceText;  // item indexes sorted by the text of ResourceLanguage
  int32_t ResourceLanguage = 0;         // 0 when resource strings are not served
  // The dialog captions of the resource-string component (key, then one text per language): the
  // interface's own box titles and button captions are resource strings too.
  std::vector<Item> DialogCaptions;
  int32_t ActiveLanguage = 1;
  int32_t NumOfLanguages = 1;
  int32_t DefaultLanguage = 1;
  bool UseDefaultLanguage = false;
  bool TestMode = false;

  // The bisection of the ID table; -1 when no item carries the key.
  int32_t Find(std::string_view ID) const;
  // Text Lang of an item; empty outside its texts.
  const std::string& Text(int32_t Item, int32_t Lang) const;
  // The resource-string rule: the item whose ResourceLanguage text equals Text exactly.
  int32_t FindByResourceText(std::string_view Text) const;
  // The active language's text of the dialog caption whose ResourceLanguage text equals Text
  // exactly; nullptr when there is none or its text is empty.
  const std::string* DialogCaptionOf(std::string_view Text) const;
};

// ---- the translation component ---------------------------------------------------------------------

class TlxCustomLang : public plat::TComponent {
 public:
  // Raises when the owner already owns a translation component.
  explicit TlxCustomLang(plat::TComponent* AOwner);
  ~TlxCustomLang() override;

  // -- lookups (Strings lookups from any thread, the others on the main thread)
  std::string GetTextOrDefault(std::string_view TextID) const;
  std::string GetText(std::string_view TextID) const;
  std::string GetTextbyInt(int32_t ID) const;
  std::string GetTextFrom(const plat::TStrings* AStrings, std::string_view TextID, bool GetDefault) const;
  std::string GetTextFromByIndex(const plat::TStrings* AStrings, int32_t ID, bool GetDefault) const;
  std::string GetStringValue(const plat::TStrings* AStrings, std::string_view AName, int32_t ALang) const;
  virtual void ReplaceStringValue(plat::TStrings* AStrings, const std::string& Value, std::string_view AName,
                                  int32_t ALang);
  // The text of a key in one language, without fallback; empty outside 1..NumOfLanguages. Any
  // thread (the language data module's default-language texts for log lines).
  std::string GetTextOfLanguage(std::string_view TextID, int32_t Lang) const;
  // The same in DefaultLanguage, read from the same snapshot as the text.
  std::string GetTextOfDefaultLanguage(std::string_view TextID) const;
  std::string GetStringID(int32_t Index) const;
  int32_t GetIDIndex(std::string_view ID) const;
  bool AddString(const std::string& Key, const std::vector<std::string>& Texts);
  bool DeleteString(std::string_view TextID);
  void ChangeLangDelim(uint8_t OldDelim, uint8_t NewDelim);

  // -- text access variants
  std::u16string GetTextW(std::string_view TextID) const;
  std::u16string GetTextOrDefaultW(std::string_view TextID) const;
  std::u16string GetTextFromW(const plat::TStrings* AStrings, std::string_view TextID, bool GetDefault) const;
  // Null for an empty text; otherwise the characters of a buffer of the calling thread, valid until
  // that thread's next call of either.
  const char16_t* GetTextC(std::string_view TextID) const;
  const char16_t* GetTextOrDefaultC(std::string_view TextID) const;
  std::string GetTextOrDefined(std::string_view TextID, int32_t ADefined) const;
  std::u16string GetTextOrDefinedW(std::string_view TextID, int32_t ADefined) const;

  // -- text language data already read into an INI file (UTF-8 layout): the entries of this
  // component's owner (keys "owner class.ID" or "owner name.ID") of one kind / of every kind, and
  // the language names. LoadFromIni returns the number of keys in the kind's section, -1 when the
  // component has no list of that kind.
  int32_t LoadFromIni(TStringsType Kind, TlxMemIniFile& Ini, bool CanRewrite);
  void LoadAllFromIni(TlxMemIniFile& Ini);

  // -- language columns
  void NormalizeList(plat::TStrings& AList) const;
  void NormalizeStoredLists();
  // Language numbers outside 1..NumOfLanguages raise ELanguageError (nothing is changed).
  void MoveLanguage(int32_t FromIndex, int32_t ToIndex);
  void DeleteLanguage(int32_t Index);
  void InsertLanguage(int32_t Index, const std::string& ALanguage);
  void ClearTranslations();
  std::string FieldWithDefault(std::string_view Entry, char Delimiter, int32_t Language) const;
  bool IsActionLinkedText(plat::TComponent* AComponent, int32_t Kind) const;
  static bool HasTaskDialogOS();
  static bool InitTaskDialogIndirect();

  // -- message and input boxes in the active language (lxDialogs.cpp). A default button of mbOK and
  // a cancel button of mbCancel express no preference. X or Y negative: where the box is placed by
  // itself. The results are modal results (task dialogs: the pressed button's id).
  int MessageDlg(const std::string& Msg, plat::TMsgDlgType DlgType, unsigned Buttons, int HelpCtx,
                 plat::TMsgDlgBtn DefaultBtn = plat::mbOK, plat::TMsgDlgBtn CancelBtn = plat::mbCancel) const;
  int MessageDlgPos(const std::string& Msg, plat::TMsgDlgType DlgType, unsigned Buttons, int HelpCtx, int X, int Y,
                    plat::TMsgDlgBtn DefaultBtn = plat::mbOK, plat::TMsgDlgBtn CancelBtn = plat::mbCancel) const;
  int MessageDlgPosHelp(const std::string& Msg, plat::TMsgDlgType DlgType, unsigned Buttons, int HelpCtx, int X,
                        int Y, const std::string& HelpFileName, plat::TMsgDlgBtn DefaultBtn = plat::mbOK,
                        plat::TMsgDlgBtn CancelBtn = plat::mbCancel) const;
  // The box's form, not shown yet; the caller owns it.
  std::unique_ptr<TlxDialogForm> CreateMessageDialog(const std::string& Msg, plat::TMsgDlgType DlgType,
                                                     unsigned Buttons, plat::TMsgDlgBtn DefaultBtn = plat::mbOK,
                                                     plat::TMsgDlgBtn CancelBtn = plat::mbCancel) const;
  void ShowMessage(const std::string& Msg) const { ShowMessagePos(Msg, -1, -1); }
  template <class... A>
  void ShowMessageFmt(std::string_view Pattern, const A&... Args) const {
    ShowMessage(plat::Format(Pattern, Args...));
  }
  void ShowMessagePos(const std::string& Msg, int X, int Y) const;
  int TaskMessageDlg(const std::string& Title, const std::string& Msg, plat::TMsgDlgType DlgType, unsigned Buttons,
                     int HelpCtx) const;
  int TaskMessageDlg(const std::string& Title, const std::string& Msg, plat::TMsgDlgType DlgType, unsigned Buttons,
                     int HelpCtx, plat::TMsgDlgBtn DefaultBtn) const;
  // True (and Value the text entered) when the operator confirmed.
  bool InputQuery(const std::string& ACaption, const std::string& APrompt, std::string& Value,
                  char32_t APasswordChar = 0) const;
  // The text entered, or ADefault when the operator cancelled.
  std::string InputBox(const std::string& ACaption, const std::string& APrompt, const std::string& ADefault,
                       char32_t APasswordChar = 0) const;
  // The input box's form, not shown yet (controls "Prompt", "Value", "OK", "Cancel").
  std::unique_ptr<TlxDialogForm> CreateInputForm(const std::string& ACaption, const std::string& APrompt,
                                                 const std::string& Value, char32_t APasswordChar) const;

  // -- the sorted ID collections
  void BuildStringsCollection(TlxStringsCollection& C, int32_t SortIDValue);
  void UpdateStrCollections();
  const TlxStringsCollection& StringsColl() const { return *FStringsColl; }
  const TlxStringsCollection& LangStringsColl() const { return *FLangStringsColl; }
  // The snapshot that lookups read (any thread).
  std::shared_ptr<const TlxTextSnapshot> Snapshot() const;

  // -- language state (published)
  int32_t ActiveLanguage() const { return FActLang; }
  void SetActiveLanguage(int32_t Value);
  int32_t NumOfLanguages() const { return FNumLang; }
  void SetNumOfLanguages(int32_t Value);
  const std::string& Language() const { return FLanguage; }
  void SetLanguage(const std::string& Value);
  plat::TStrings* LangNames() const { return FLangNames.get(); }
  void SetLangNames(plat::TStrings* Value);
  uint8_t LangDelim() const { return FLangDelim; }
  void SetLangDelim(uint8_t Value);
  char Delim() const { return static_cast<char>(FLangDelim); }
  TlxLangOptions Options() const { return FOptions; }
  void SetOptions(TlxLangOptions Value);
  bool NeedAllDlgs() const { return FNeedAllDlgs; }
  void SetNeedAllDlgs(bool Value);
  TlxLangDispatcher* LangDispatcher() const { return FLangDispatcher; }
  void SetLangDispatcher(TlxLangDispatcher* Value);
  std::string Version() const { return "6.5.4.7"; }
  void SetVersion(const std::string&) {}
  int32_t DefaultLanguage() const { return FDefaultLanguage; }
  void SetDefaultLanguage(int32_t Value);
  bool UseDefaultLanguage() const { return FUseDefaultLanguage; }
  void SetUseDefaultLanguage(bool Value);
  bool AutoSkipEmpties() const { return FAutoSkipEmpties; }
  void SetAutoSkipEmpties(bool Value);
  bool ChangeLocales() const { return FSysChange; }
  void SetChangeLocales(bool Value);
  bool HandleResourceStrings() const { return FHandleResourceStrings; }
  void SetHandleResourceStrings(bool Value) { FHandleResourceStrings = Value; }
  uint16_t ResourceLanguageIndex() const { return FResourceLanguageIndex; }
  void SetResourceLanguageIndex(uint16_t Value);

  // The lists by kind; null for stListView_TreeView_Items.
  plat::TStringList* List(TStringsType Kind) const;
  // Copies the content and applies that one list; a write of the list itself does nothing.
  void SetList(TStringsType Kind, plat::TStrings* Value);
  template <TStringsType K>
  void SetListOf(plat::TStrings* Value) {
    SetList(K, Value);
  }
  plat::TStringList* Captions() const { return List(stCaptions); }
  plat::TStringList* Hints() const { return List(stHints); }
  plat::TStringList* DisplayLabels() const { return List(stDisplayLabels); }
  plat::TStringList* Fonts() const { return List(stFonts); }
  plat::TStringList* MultiLines() const { return List(stMultiLines); }
  plat::TStringList* DlgsCaptions() const { return List(stDlgsCaptions); }
  plat::TStringList* Strings() const { return List(stStrings); }
  plat::TStringList* OtherStrings() const { return List(stOtherStrings); }
  plat::TStringList* Locales() const { return List(stLocales); }
  plat::TStringList* Collections() const { return List(stCollections); }
  plat::TStringList* CharSets() const { return List(stCharSets); }
  // Rebuilds the ID table and publishes it after Strings was changed directly.
  void StringsChanged() { UpdateStrCollections(); }

  // -- plain published settings
  bool IsInheritedOwner = false;
  bool TranslateExtendedFirst = false;
  bool StoreAsUTF8 = false;
  bool UseTaskMsgDlg = true;
  bool DoRaiseExceptions = false;
  TTranslateType TranslateType = ttNoChange;
  int32_t ChangingCursor = -1;
  TLanguageChangingEvent OnLanguageChanging;
  TNotifyEvent OnChangeLanguage;
  plat::TStringList StringsTypes, SmartExcludeProps, DoNotTranslate, ExcludedProperties, FixedLanguages;
  plat::TCollection ExtendedTranslations;

  // -- public, not published
  bool OverrideActionsValues = false;
  bool UseInheritedData = false;
  TlxCustomLang* FontsInfoHolder = nullptr;
  bool BlockLanguageChanging = false;
  // While designing, a removed component keeps its lines.
  bool IgnoreRemoval = false;
  std::array<std::string, 15> MyLocales;

  // -- seams filled by the window layer and by the language-file issue
  // Applies the active language to the owner (FPropForChange: -1 all lists, else one kind).
  virtual void ChangeLanguage();
  // ---- list maintenance against the owner's published properties (lxListMaint.cpp)
  virtual void BuildList();
  virtual void DelOldNames(TStringsType Propty);
  virtual void ExcludeProperties();
  void ReBuildDoNotList();
  virtual void ComponentRenamed(const std::string& OldName, const std::string& NewName);
  // The check at the end of BuildList: lines of missing components or properties go.
  void ValidateLines();
  // Whether a property path of a component is excluded by ExcludedProperties / SmartExcludeProps.
  bool IsPropertyExcluded(const std::string& ComponentName, const std::string& PropPath) const;
  // Brings the extended translations in line with the current property values.
  void RefreshExtendedValues();
  // Fired when maintenance changed a stored text.
  TNotifyEvent OnDFMDataChangedEvent;
  virtual void UpdateCurrentCharset();

  // ---- stored translation data and per-language code pages (lxTranslationData.cpp)
  // The TranslationData block: UTF-16LE lines, a header per list kind the component publishes.
  std::string WriteTranslationData() const;
  void ReadTranslationData(std::string_view Bytes);
  // Ancestor: the translation component of the owner's ancestor form, null when it has none.
  bool HasTranslationData(const TlxCustomLang* Ancestor) const;
  // The same with the ancestor found from the owner's class: its parent class, when that is a form
  // class of its own (creatable, below TComponent), is created for the comparison.
  bool HasTranslationData() const;
  int32_t GetCharsetForLanguage(int32_t ALanguage);
  void FillCharsetArray();
  std::string DecodeLegacyEntry(std::string_view Text, bool ValuesOnly);
  void DecodeLegacyList(plat::TStrings& List);
  std::string EncodeLegacyEntry(std::string_view Text);
  std::vector<int32_t> CS_Array;
  int32_t CurrentCharset = 1;
  // The list that the class publishes for a kind (TlxLangLinked publishes no DlgsCaptions, Locales).
  plat::TStringList* GetPropListByType(TStringsType Kind) const;
  plat::TStringList* GetPropListByName(std::string_view AName) const;
  // The class name that keys the owner's entries; empty without owner.
  std::string OwnerClassName() const;

  // ---- text language files (lxTextFile.cpp). A stream is the file's bytes.
  int32_t LoadFromStream(TStringsType PropType, std::string_view AStream, bool CanRewrite);
  int32_t SaveToStream(TStringsType PropType, std::string& AStream, const std::string& Delimiter);
  void LoadAllFromStream(std::string_view AStream, bool CanRewrite, bool DontChangeLang);
  // Appends a complete file of every list and the extended translations to AStream.
  void SaveAllToStream(std::string& AStream, const std::string& Delimiter);
  void LoadExtendedFromStream(std::string_view AStream, bool CanRewrite);
  void SaveExtendedToStream(std::string& AStream, const std::string& Delimiter);
  // The two writers into INI data that the caller holds: the stream writers read the file and
  // produce it anew for each call, so a caller that writes many lists or components into one file
  // writes them here and produces the file once (LanguageTextFileBytes).
  int32_t SaveToIni(TStringsType PropType, TlxMemIniFile& Ini, const std::string& Delimiter);
  void SaveExtendedToIni(TlxMemIniFile& Ini, const std::string& Delimiter);
  void LoadExtendedFromFile(const std::string& FileName, bool CanRewrite);
  void SaveExtendedToFile(const std::string& FileName, const std::string& Delimiter);
  // Files are rewritten through a temporary file and a rename.
  virtual int32_t LoadFromFile(TStringsType PropType, const std::string& AFileName, bool CanRewrite);
  virtual void LoadAllFromFile(const std::string& AFileName, bool CanRewrite);
  virtual void LoadAllFromFileDNC(const std::string& AFileName, bool CanRewrite);
  virtual int32_t LoadStringsFromFile(const std::string& AFileName, bool CanRewrite);
  virtual int32_t SaveToFile(TStringsType PropType, const std::string& AFileName, const std::string& Delimiter);
  virtual void SaveAllToFile(const std::string& AFileName, const std::string& Delimiter);
  virtual int32_t SaveStringsToFile(const std::string& AFileName, const std::string& Delimiter);
  virtual bool MergeFromFile(TStringsType PropType, const std::string& AFileName);
  virtual bool MergeAllFromFileDNC(const std::string& AFileName);
  virtual bool MergeAllFromFile(const std::string& AFileName);
  static bool IsBinaryTranslationFile(std::string_view FileName);
  bool MergeFromStream(TStringsType PropType, std::string_view AStream);
  bool MergeAllFromStreamDNC(std::string_view AStream);
  bool MergeAllFromStream(std::string_view AStream);
  void LoadLanguage(const std::string& AFileName, const std::string& LangName);
  void LoadLanguageByProp(TStringsType PropType, const std::string& AFileName, const std::string& LangName);
  void LoadLanguageByExt(const std::string& AFileName, const std::string& LangName);
  void GetLanguageNamesFromFile(const std::string& FileName, plat::TStrings& LanguageList);

  // ---- binary language files (lxBinaryFile.cpp)
  void LoadAllFromBinaryFile(const std::string& FileName);
  void LoadAllFromBinaryStream(std::string_view AStream);
  void SaveAllToBinaryFile(const std::string& FileName);
  void LoadPropFromBinaryFile(TStringsType PropType, const std::string& FileName);

  // ---- extended translations by property path (lxPropPath.cpp)
  plat::TObject* GetObjByPath(const std::string& Path) const;
  plat::TTypeKind GetPropTypeByPath(const std::string& Path) const;
  std::string GetPropValueByPath(const std::string& Path) const;
  void SetPropValueByPath(const std::string& Path, const std::string& Value);
  void ChangeLangForExtended();
  TlxExtendedItem* FindExtended(std::string_view Identifier) const;
  std::string ReportedIdentifier(const TlxExtendedItem& Item) const;

  // The process's resource-string component, null when none.
  static TlxCustomLang* ResourceStringComponent();

 protected:
  void Loaded() override;
  void Notification(plat::TComponent* AComponent, plat::TOperation Operation) override;
  // The value a list line gives its target: the active language's text (default-language fallback),
  // the test-mode marking of an untranslated text (Markable), language 1 under ttGetDefault.
  std::string AppliedValue(std::string_view Line, bool Markable) const;
  bool TestModeOn() const;
  // The owner's caption or hint from line 1 of its list when that line is keyed by its class.
  void ApplyOwnerText(TStringsType Kind, std::string_view PropName);
  void ApplyOwnerFont();
  // One list of kind K onto the owner and its components.
  void ApplyList(TStringsType K);
  void ApplyCollections();
  // Publishes a new snapshot of the ID table and the language state.
  void PublishSnapshot();
  bool Loading() const { return HasState(plat::csLoading); }
  bool Designing() const { return HasState(plat::csDesigning); }
  void AdjustDialogCaptions();
  void InstallResourceStrings();

  int32_t FPropForChange = -1;
  bool FDontFireChanging = false;
  bool FLXBLoading = false;
  bool FDontChange = false;
  bool FDontHandleFonts = true;
  TlxComponentIndex FComponentIndex;  // the owner's components by name, for the list passes
  // What the pass that drops the lines of gone components learned of each list (lxListPasses.h):
  // the list as it left it and the component of each line, so that a switch neither repeats the
  // pass over a list that has not changed since nor looks up its names again.
  struct TListPasses;
  std::unique_ptr<TListPasses> FListPasses;
  TListPasses& ListPasses();
  // Whether a list is as that pass left it, its components where it found them.
  bool StillAsKept(TStringsType Propty, const plat::TStringList& L);
  plat::TStringList FTmpStrings;  // lines parked by maintenance, whose translations a new line may take

 private:
  friend class TlxLangDispatcher;
  friend class TLXBFileManager;
  friend struct TlxLangFileAccess;
  // The lookup of step 3 of GetTextFrom through a snapshot with an explicit language.
  std::string LookupStrings(const TlxTextSnapshot& s, std::string_view TextID, int32_t Lang, bool GetDefault) const;
  std::string PlainListSearch(const plat::TStrings& List, std::string_view TextID, int32_t Lang,
                              bool GetDefault, char D) const;
  // The list of the same kind in another component of the dispatcher that has lines, or null.
  const plat::TStrings* SharedList(const plat::TStrings* AStrings) const;
  void CheckLanguageNumber(int32_t Index) const;
  void CutLists(int32_t Languages);
  void PadLangNames(int32_t Count);

  std::array<std::unique_ptr<plat::TStringList>, 11> FLists;
  std::unique_ptr<plat::TStringList> FLangNames;
  std::unique_ptr<TlxStringsCollection> FStringsColl, FLangStringsColl;
  int32_t FActLang = 1;
  int32_t FNumLang = 1;
  std::string FLanguage = "Language N1";
  uint8_t FLangDelim = 1;
  TlxLangOptions FOptions;
  bool FNeedAllDlgs = false;
  TlxLangDispatcher* FLangDispatcher = nullptr;
  int32_t FDefaultLanguage = 1;
  bool FUseDefaultLanguage = false;
  bool FAutoSkipEmpties = true;
  bool FSysChange = false;
  bool FHandleResourceStrings = false;
  uint16_t FResourceLanguageIndex = 1;

  mutable std::mutex FSnapshotLock;
  std::shared_ptr<const TlxTextSnapshot> FSnapshot;
  std::atomic<uint64_t> FSnapshotGen{0};
};
QM_DECLARE_TYPEINFO(TlxCustomLang);

// An owner known only by its class name: it stands in for a form whose class the program does not
// have here (the language-file tool), so that its translation component reads and writes the
// entries of that class.
// The owner and its controls publish what a form's list maintenance looks at (Caption, Hint,
// DisplayLabel, a Font with Name and Charset), so the entries of the stand-in's controls are kept.
class TlxStandInFont : public plat::TPersistent {
 public:
  std::string Name = "Tahoma";
  int32_t Charset = 1;
};
QM_DECLARE_TYPEINFO(TlxStandInFont);

class TlxStandInControl : public plat::TComponent {
 public:
  using plat::TComponent::TComponent;
  std::string Caption, Hint, DisplayLabel;
  TlxStandInFont* Font() const { return const_cast<TlxStandInFont*>(&FFont); }

 private:
  TlxStandInFont FFont;
};
QM_DECLARE_TYPEINFO(TlxStandInControl);

class TlxFormStandIn : public plat::TComponent {
 public:
  explicit TlxFormStandIn(std::string AFormClassName = {}) : FFormClassName(std::move(AFormClassName)) {}
  const std::string& FormClassName() const { return FFormClassName; }
  std::string Caption, Hint;
  TlxStandInFont* Font() const { return const_cast<TlxStandInFont*>(&FFont); }
  // A stand-in control for each name the owner does not own yet.
  void AddControls(const std::vector<std::string>& Names);

 private:
  std::string FFormClassName;
  TlxStandInFont FFont;
};
QM_DECLARE_TYPEINFO(TlxFormStandIn);

class TlxLang : public TlxCustomLang {
 public:
  explicit TlxLang(plat::TComponent* AOwner = nullptr) : TlxCustomLang(AOwner) {}
};
QM_DECLARE_TYPEINFO(TlxLang);

// The published properties of TlxLang and TlxLangLinked (the latter without the two common lists),
// for the class registrations of both units.
template <class B>
void RegisterLangProperties(B& b, bool withCommonLists) {
  b.template Property<&TlxCustomLang::Version, &TlxCustomLang::SetVersion>("Version");
  b.template Field<&TlxCustomLang::IsInheritedOwner>("IsInheritedOwner");
  b.template Property<&TlxCustomLang::HandleResourceStrings, &TlxCustomLang::SetHandleResourceStrings>("HandleResourceStrings");
  b.template Property<&TlxCustomLang::ResourceLanguageIndex, &TlxCustomLang::SetResourceLanguageIndex>("ResourceLanguageIndex");
  b.template Field<&TlxCustomLang::TranslateExtendedFirst>("TranslateExtendedFirst");
  b.template Property<&TlxCustomLang::UseDefaultLanguage, &TlxCustomLang::SetUseDefaultLanguage>("UseDefaultLanguage");
  b.template Property<&TlxCustomLang::DefaultLanguage, &TlxCustomLang::SetDefaultLanguage>("DefaultLanguage");
  b.template Property<&TlxCustomLang::AutoSkipEmpties, &TlxCustomLang::SetAutoSkipEmpties>("AutoSkipEmpties");
  b.template Field<&TlxCustomLang::StoreAsUTF8>("StoreAsUTF8");
  b.template Field<&TlxCustomLang::UseTaskMsgDlg>("UseTaskMsgDlg");
  b.template Property<&TlxCustomLang::NumOfLanguages, &TlxCustomLang::SetNumOfLanguages>("NumOfLanguages");
  b.template Property<&TlxCustomLang::ActiveLanguage, &TlxCustomLang::SetActiveLanguage>("ActiveLanguage");
  b.template Property<&TlxCustomLang::ChangeLocales, &TlxCustomLang::SetChangeLocales>("ChangeLocales");
  b.template Property<&TlxCustomLang::LangDispatcher, &TlxCustomLang::SetLangDispatcher>("LangDispatcher");
  b.template Property<&TlxCustomLang::LangDelim, &TlxCustomLang::SetLangDelim>("LangDelim").Default(9);
  b.template Property<&TlxCustomLang::LangNames, &TlxCustomLang::SetLangNames>("LangNames");
  b.template Property<&TlxCustomLang::Language, &TlxCustomLang::SetLanguage>("Language");
  b.template Field<&TlxCustomLang::TranslateType>("TranslateType");
  b.template Property<&TlxCustomLang::Options, &TlxCustomLang::SetOptions>("Options");
  b.template Property<&TlxCustomLang::NeedAllDlgs, &TlxCustomLang::SetNeedAllDlgs>("NeedAllDlgs");
  b.template Field<&TlxCustomLang::ChangingCursor>("ChangingCursor");
  b.template Field<&TlxCustomLang::DoRaiseExceptions>("DoRaiseExceptions");
  // The lists are published for the operations that find a list by its kind's name; their content
  // is stored as the translation data block, not as properties.
  b.template Property<&TlxCustomLang::Captions, &TlxCustomLang::SetListOf<stCaptions>>("Captions").NotStored();
  b.template Property<&TlxCustomLang::Hints, &TlxCustomLang::SetListOf<stHints>>("Hints").NotStored();
  b.template Property<&TlxCustomLang::DisplayLabels, &TlxCustomLang::SetListOf<stDisplayLabels>>("DisplayLabels").NotStored();
  b.template Property<&TlxCustomLang::Fonts, &TlxCustomLang::SetListOf<stFonts>>("Fonts").NotStored();
  b.template Property<&TlxCustomLang::MultiLines, &TlxCustomLang::SetListOf<stMultiLines>>("MultiLines").NotStored();
  if (withCommonLists)
    b.template Property<&TlxCustomLang::DlgsCaptions, &TlxCustomLang::SetListOf<stDlgsCaptions>>("DlgsCaptions").NotStored();
  b.template Property<&TlxCustomLang::Strings, &TlxCustomLang::SetListOf<stStrings>>("Strings").NotStored();
  b.template Property<&TlxCustomLang::OtherStrings, &TlxCustomLang::SetListOf<stOtherStrings>>("OtherStrings").NotStored();
  if (withCommonLists)
    b.template Property<&TlxCustomLang::Locales, &TlxCustomLang::SetListOf<stLocales>>("Locales").NotStored();
  b.template Property<&TlxCustomLang::Collections, &TlxCustomLang::SetListOf<stCollections>>("Collections").NotStored();
  b.template Property<&TlxCustomLang::CharSets, &TlxCustomLang::SetListOf<stCharSets>>("CharSets").NotStored();
}

// ---- the dispatcher --------------------------------------------------------------------------------

enum TTestModeKind { tmkExpandWidth, tmkFlipCase, tmkExpandChars };
QM_DECLARE_TYPEINFO(TTestModeKind);

// The dispatcher's test-mode settings.
class TTestModeInfo : public plat::TPersistent {
 public:
  bool Active = false;
  TTestModeKind Kind = tmkExpandWidth;
  int32_t ExpandWidthPercent = 100;
  int32_t ExpandCharsPercent = 100;
  char PaddingChar = '*';
};
QM_DECLARE_TYPEINFO(TTestModeInfo);

using TLinkToDispatcherEvent = std::function<void(plat::TObject* Sender, TlxCustomLang* ALxLang)>;

class TlxLangDispatcher : public plat::TComponent {
 public:
  explicit TlxLangDispatcher(plat::TComponent* AOwner = nullptr);
  ~TlxLangDispatcher() override;

  void AddLxLang(TlxCustomLang* ALxLang);
  void RemoveLxLang(TlxCustomLang* ALxLang);
  TlxCustomLang* LxLangs(int32_t Index) const;
  int32_t LxLangsCount() const { return static_cast<int32_t>(FLXComponents.size()); }

  int32_t ActiveLanguage() const { return FActiveLanguage; }
  // A number outside 1..NumOfLanguages raises ELanguageError before anything is stored.
  void SetActiveLanguage(int32_t Value);
  int32_t NumOfLanguages() const { return FNumOfLanguages; }
  void SetNumOfLanguages(int32_t Value);
  const std::string& Language() const { return FLanguage; }
  void SetLanguage(const std::string& Value);
  plat::TStrings* LangNames() const { return FLangNames.get(); }
  void SetLangNames(plat::TStrings* Value);
  int32_t DefaultLanguage() const { return FDefaultLanguage; }
  void SetDefaultLanguage(int32_t Value);
  bool UseDefaultLanguage() const { return FUseDefaultLanguage; }
  void SetUseDefaultLanguage(bool Value);
  const std::string& FileName() const { return FFileName; }
  void SetFileName(const std::string& Value) { FFileName = Value; }

  // Test mode marks every text that lacks a translation (TestModeInfo->Active).
  TTestModeInfo* TestModeInfo() const { return FTestModeInfo.get(); }
  void SetTestModeInfo(TTestModeInfo* Value);
  bool TestModeActive() const { return FTestModeInfo->Active; }
  // Text marked as the test mode's kind asks.
  std::string MarkUntranslated(TlxCustomLang* Component, const std::string& Text) const;
  // Field 1 (language 1) of an entry, marked; empty when that text is empty.
  std::string MarkedFirstValue(std::string_view Entry, char Delimiter) const;
  // Public, not used by the runtime.
  bool TestMode = false;
  int32_t TestPercentage = 0;

  TLanguageChangingEvent OnLanguageChanging;
  TNotifyEvent OnLanguageChanged;
  TLinkToDispatcherEvent OnLinkToDispatcher;

  // -- language files (lxBinaryFile.cpp). LoadAllFromFile reads and checks the whole file before it
  // changes any component: a file that fails to load leaves every component as it was.
  void LoadAllFromFile(const std::string& AFileName);
  // A binary language stream into every registered component.
  void LoadAllFromStream(std::string_view AStream);
  void SaveAllToFile(const std::string& FileName, const std::string& Delimiter);
  void SaveAllToBinaryFile(const std::string& FileName);

 protected:
  void Notification(plat::TComponent* AComponent, plat::TOperation Operation) override;

 private:
  friend class TlxCustomLang;
  // Steps 4 and 5 of registering at run time: the external file into the new component.
  void LoadFileIntoNewComponent(TlxCustomLang* ALxLang);
  std::unique_ptr<TLXBFileManager> FLXBManager;
  std::vector<TlxCustomLang*> FLXComponents;
  int32_t FActiveLanguage = 1;
  int32_t FNumOfLanguages = 1;
  std::string FLanguage;
  std::unique_ptr<plat::TStringList> FLangNames;
  int32_t FDefaultLanguage = 1;
  bool FUseDefaultLanguage = false;
  std::string FFileName;
  std::unique_ptr<TTestModeInfo> FTestModeInfo;
};
QM_DECLARE_TYPEINFO(TlxLangDispatcher);
