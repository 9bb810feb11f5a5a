#pragma once
// The JSON value model: every API object, request body, settings value and published event of the
// program is an IJsonObject. A value is shared through counted references; the empty reference
// stands for "no value" and is distinct from a null value.
//
// A document the parser reads (plain JSON) lives in memory of its own (TJsonDocument, in
// JsonDocument.h): its values, their members and elements are cut from it, and it goes as a whole
// with the last reference from outside to any of its values. Within it a value holds the others by
// links. Each value still counts what holds it (links and references alike), so a value that
// nothing reaches any more lets go at once of what it held from outside the document; what values
// hold of each other (a value built by hand that holds a member of the document and is put back
// into it, two documents holding values of each other) therefore never keeps a document that no
// one holds. Values built by hand are counted one by one. Values of one document may be edited by
// different threads, each value by one thread at a time, as values built by hand may.
//
// Texts are UTF-16 (member order, hashes and escapes are defined on UTF-16 code units). Objects keep
// their members ordered by a hash of the name (descending), never in insertion order; that order is
// the order in which they are enumerated and written.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json/JsonAlloc.h"
#include "lib/json/JsonDocument.h"
#include "platform/typeinfo/TypeInfoFwd.h"

namespace qmjson {

enum TJsonType : uint8_t {
  stNull, stBoolean, stDouble, stCurrency, stInt, stObject, stArray, stString, stMethod
};

enum TJsonFindOption : unsigned { foCreatePath = 1, foPutValue = 2, foDelete = 4, foCallMethod = 8 };
using TJsonFindOptions = unsigned;

enum TJsonCompareResult { cpLess, cpEqu, cpGreat, cpError };

enum TJsonValidateError {
  veRuleMalformated, veFieldIsRequired, veInvalidDataType, veFieldNotFound, veUnexpectedField,
  veDuplicateEntry, veValueNotInEnum, veInvalidLength, veInvalidRange
};

class TJsonObject;
class TJsonArray;
class TJsonTableString;
class TJsonBaseWriter;
class TJsonTextWriter;
class TStream;

// A counted reference to a value; empty when it holds none.
//
// Inside a parsed document the member tables and element lists of its values hold the document's
// other values by links (see TJsonDocument): such a slot reads as any reference, and a copy of it
// is a counted reference.
class IJsonObject {
 public:
  IJsonObject() noexcept = default;
  IJsonObject(std::nullptr_t) noexcept {}
  explicit IJsonObject(TJsonObject* p) noexcept;
  IJsonObject(const IJsonObject& o) noexcept;
  IJsonObject(IJsonObject&& o) noexcept : bits_(o.bits_) { o.bits_ = 0; }
  IJsonObject& operator=(const IJsonObject& o) noexcept;
  IJsonObject& operator=(IJsonObject&& o) noexcept;
  ~IJsonObject();

  TJsonObject* operator->() const noexcept { return Ptr(); }
  TJsonObject& operator*() const noexcept { return *Ptr(); }
  TJsonObject* get() const noexcept { return Ptr(); }
  explicit operator bool() const noexcept { return bits_ != 0; }
  void reset() noexcept;
  // Identity, not content (use Compare for content).
  friend bool operator==(const IJsonObject& a, const IJsonObject& b) { return a.Ptr() == b.Ptr(); }

 private:
  friend class TJsonObject;
  friend class TJsonArray;
  friend class TJsonAvlTree;
  friend class TJsonTableString;
  friend struct TJsonAvlEntry;
  friend class detail::TJsonDocument;
  template <class Unit>
  friend class TJsonFastReader;
  struct TAdopt {};
  // Takes over the reference that a new value was made with.
  IJsonObject(TJsonObject* p, TAdopt) noexcept : bits_(reinterpret_cast<uintptr_t>(p)) {}

  // The mark of a link between two values of one document (values are aligned to 8 bytes). A link
  // counts on its value but not on the document; it is made only from a reference (taking over
  // its count on the value) or moved, never copied.
  static constexpr uintptr_t kLink = 1;
  static IJsonObject Link(TJsonObject* p) noexcept {
    IJsonObject r;
    r.bits_ = reinterpret_cast<uintptr_t>(p) | kLink;
    return r;
  }
  bool IsLink() const noexcept { return (bits_ & kLink) != 0; }
  // The same reference counted: a link becomes a counted reference to its value.
  IJsonObject Counted() && noexcept;
  TJsonObject* Ptr() const noexcept { return reinterpret_cast<TJsonObject*>(bits_ & ~kLink); }
  static void Drop(uintptr_t bits) noexcept;

  uintptr_t bits_ = 0;
};

using TJsonMethod = std::function<void(const IJsonObject& This, const IJsonObject& Params,
                                       IJsonObject& Result)>;
using TJsonOnValidateError = void (*)(void* sender, TJsonValidateError error,
                                      const std::u16string& objpath);

// A native socket descriptor for SaveTo.
struct TSocketHandle {
  int fd = -1;
};

// Hash of a member name: h = h * 129 + unit + 0x9E370001 over the UTF-16 units, modulo 2^32.
uint32_t JsonNameHash(std::u16string_view name);

// ---- member table ------------------------------------------------------------------------------

// A member's name as a table keeps it: the hash, then the UTF-16 units right after this record.
// The members of a parsed document that bear the same name share one record.
struct TJsonKey {
  uint32_t FHash;
  uint32_t FSize;
  const char16_t* Units() const noexcept { return reinterpret_cast<const char16_t*>(this + 1); }
  std::u16string_view View() const noexcept { return {Units(), FSize}; }
  // Bytes of a record with `n` units.
  static std::size_t BlockSize(std::size_t n);
  // Writes the record of `name` into `block` (BlockSize(name.size()) bytes); `hash` is
  // JsonNameHash(name).
  static const TJsonKey* Write(void* block, std::u16string_view name, uint32_t hash) noexcept;
};

// One member of an object: its name and its value. A parsed object keeps its members in an array
// of these, in table order, in its document's memory; a table built or edited keeps them in the
// entries of its tree (TJsonAvlEntry, which is one of these too). Walks over a table, searches and
// iterators hand out members.
struct TJsonMember {
  const TJsonKey* FKey = nullptr;
  IJsonObject FPtr;

  // A copy of the name; NameView reads it in place.
  std::u16string Name() const { return std::u16string(NameView()); }
  std::u16string_view NameView() const noexcept { return FKey->View(); }
  uint32_t Hash() const noexcept { return FKey->FHash; }
  const IJsonObject& Value() const noexcept { return FPtr; }
};

struct TJsonAvlEntry : TJsonMember {
  TJsonAvlEntry* FGt = nullptr;
  TJsonAvlEntry* FLt = nullptr;
  uint32_t FHash = 0;  // the key's, kept beside the links for the walks down the tree
  int8_t FBf = 0;
  uint8_t FHome = kOwnName;  // where the entry and its key live (below)

  // An entry made on its own (with new), its key in a block of its own.
  TJsonAvlEntry(std::u16string_view name, IJsonObject value);
  ~TJsonAvlEntry();
  TJsonAvlEntry(const TJsonAvlEntry&) = delete;
  TJsonAvlEntry& operator=(const TJsonAvlEntry&) = delete;
  // An entry with its key in the same block, from the block store; `hash` is JsonNameHash(name).
  static TJsonAvlEntry* Make(std::u16string_view name, uint32_t hash, IJsonObject value);
  // Lets go of an entry however it was made.
  static void Free(TJsonAvlEntry* entry) noexcept;

  using TJsonMember::Hash;
  static uint32_t Hash(std::u16string_view k) { return JsonNameHash(k); }
  // Entries made with new come from the value model's block store.
  static void* operator new(std::size_t size);
  static void operator delete(void* p, std::size_t size) noexcept;

  static constexpr uint8_t kOwnName = 0;      // made with new: the key in a block of its own
  static constexpr uint8_t kNameInBlock = 1;  // made by Make: entry and key in one block
  static constexpr uint8_t kKeyElsewhere = 2;  // a parsed object's member moved into a tree: the
                                               // key stays in the document's memory

 private:
  TJsonAvlEntry() = default;
  friend class TJsonAvlTree;
};
static_assert(sizeof(TJsonMember) == 16 && sizeof(TJsonAvlEntry) == 40);

enum TJsonAvlSearchType : unsigned { stEQual = 1, stLess = 2, stGreater = 4 };
using TJsonAvlSearchTypes = unsigned;

// The members of an object, in table order. A table built or edited is a height-balanced tree of
// entries. A parsed object's table is flat: its members lie in an array of the document, sorted in
// table order, and searches halve it; the tree is made, from the block store, only when an edit
// needs one (a new name, a removed member). A member's value replaced keeps the array.
class TJsonAvlTree {
 public:
  TJsonAvlTree(const TJsonAvlTree&) = delete;
  TJsonAvlTree& operator=(const TJsonAvlTree&) = delete;

  int count() const { return FCount; }
  bool IsEmpty() const { return FCount == 0; }
  // The members lie in a parsed document's array, not (yet) in a tree.
  bool IsFlat() const { return FIsFlat; }
  // Inserts the entry (taking it); an entry of the same name takes the new value instead and the new
  // entry is released. Returns the member that holds the value.
  TJsonMember* InsertEntry(TJsonAvlEntry* entry);
  // Inserts `n` entries at once (taking them), in the order given. Into an empty tree they are
  // sorted into table order and the balanced tree is built in one pass, without a walk from the
  // root and a rebalance per entry. The result is what inserting them one by one gives: of entries
  // with the same name one remains, holding the last one's value. The array is used as scratch
  // room.
  void InsertEntries(TJsonAvlEntry** entries, int n);
  TJsonMember* SearchEntry(std::u16string_view k, TJsonAvlSearchTypes st) const;
  // Removes the member; its value, or an empty reference when absent.
  IJsonObject Delete(std::u16string_view k);
  void Clear(bool all = false);
  void Pack(bool all);
  // The root of the tree; nullptr for a table that is empty or flat.
  TJsonAvlEntry* Root() const { return FIsFlat ? nullptr : FRoot; }

  // In table order.
  template <class F>
  void ForEach(F&& f) const {
    if (FIsFlat) {
      for (int i = 0; i < FCount; ++i) f(static_cast<TJsonMember*>(&FFlat[i]));
      return;
    }
    Walk(FRoot, f);
  }

 protected:
  // Trees live in the values that own them (a table is an object's payload).
  TJsonAvlTree() : FRoot(nullptr) {}
  ~TJsonAvlTree();
  // Lets go of an entry taken out of the tree: with `all` its value is cleared first.
  void ReleaseEntry(TJsonAvlEntry* entry, bool all);
  // The value this tree is the member table of.
  TJsonObject* Owner() const noexcept;
  // Makes the tree of a flat table.
  void MakeTree();
  // Stores `value` into the member (the member of a flat table keeps its place).
  void Replace(TJsonMember& member, IJsonObject value);
  // An entry that a table of a parsed document takes: its value as a slot of the document holds it.
  void Adopt(TJsonAvlEntry* entry);
  // Empties the tree, handing every entry to `release`.
  template <class Release>
  void ReleaseAll(Release release);
  // Empties a flat table; with `all` each value is cleared first.
  void ReleaseFlat(bool all) noexcept;
  // The position of `k` in a flat table: the index of the first member that does not come before
  // it.
  int FlatPlace(std::u16string_view k, uint32_t h) const;
  static int CompareEntries(const TJsonAvlEntry* a, const TJsonAvlEntry* b);
  static int CompareKeyToEntry(std::u16string_view k, uint32_t h, const TJsonAvlEntry* e);

  union {
    TJsonAvlEntry* FRoot;  // a tree
    TJsonMember* FFlat;    // a flat table: FCount members in table order, in its document's memory
  };
  int FCount = 0;
  bool FIsFlat = false;

 private:
  friend class TJsonAvlIterator;
  template <class Unit>
  friend class TJsonFastReader;
  template <class F>
  static void Walk(TJsonAvlEntry* e, F& f) {
    while (e) {
      Walk(e->FLt, f);
      f(static_cast<TJsonMember*>(e));
      e = e->FGt;
    }
  }
  TJsonAvlEntry* DeleteFrom(TJsonAvlEntry* node, std::u16string_view k, uint32_t h,
                            TJsonAvlEntry*& removed, bool& shorter);
};

// A walk over a table in either direction. A flat table is walked by index (FDepth).
class TJsonAvlIterator {
 public:
  explicit TJsonAvlIterator(const TJsonAvlTree* tree) : FTree(tree) {}
  void First();
  void Last();
  void Next();
  void Prior();
  void Search(std::u16string_view k, TJsonAvlSearchTypes st);
  TJsonMember* GetIter() const;
  TJsonMember* Current() const { return GetIter(); }
  bool MoveNext();

 private:
  static constexpr int kMaxDepth = 64;
  const TJsonAvlTree* FTree;
  int FDepth = -1;
  bool FStarted = false;
  TJsonAvlEntry* FPath[kMaxDepth] = {};
};

class TJsonTableString : public TJsonAvlTree {
 public:
  IJsonObject GetO(std::u16string_view k) const;
  void PutO(std::u16string_view k, const IJsonObject& value);
  // The same, taking the reference (the parser's path).
  void PutOwned(std::u16string_view k, IJsonObject value);
  // The same with JsonNameHash(k) already computed.
  void PutOwned(std::u16string_view k, uint32_t hash, IJsonObject value);
  bool GetB(std::u16string_view k) const;
  void PutB(std::u16string_view k, bool v);
  int64_t GetI(std::u16string_view k) const;
  void PutI(std::u16string_view k, int64_t v);
  double GetD(std::u16string_view k) const;
  void PutD(std::u16string_view k, double v);
  int64_t GetC(std::u16string_view k) const;  // currency, scaled by 10,000
  void PutC(std::u16string_view k, int64_t v);
  std::u16string GetS(std::u16string_view k) const;
  void PutS(std::u16string_view k, std::u16string v);
  TJsonMethod GetM(std::u16string_view k) const;
  void PutM(std::u16string_view k, TJsonMethod v);
  IJsonObject GetN(std::u16string_view k) const;
  void PutN(std::u16string_view k, const IJsonObject& value);
  IJsonObject GetNames() const;
  IJsonObject GetValues() const;
  TJsonAvlIterator GetEnumerator() const { return TJsonAvlIterator(this); }

 private:
  TJsonTableString() = default;
  // Stores the value under the name (the puts end here).
  void Put(std::u16string_view k, uint32_t hash, IJsonObject value);
  friend class TJsonObject;
};

// ---- arrays ------------------------------------------------------------------------------------

class TJsonArray {
 public:
  ~TJsonArray();
  TJsonArray(const TJsonArray&) = delete;
  TJsonArray& operator=(const TJsonArray&) = delete;

  int Length() const { return FLength; }
  int Capacity() const { return FSize; }
  int Add(IJsonObject v);
  void Insert(int index, IJsonObject v);
  IJsonObject Delete(int index);
  void Clear(bool all = false);
  void Pack(bool all);
  IJsonObject GetO(int index) const;
  void PutO(int index, IJsonObject v);
  IJsonObject GetN(int index) const;
  void PutN(int index, IJsonObject v);
  bool GetB(int index) const;
  void PutB(int index, bool v);
  int64_t GetI(int index) const;
  void PutI(int index, int64_t v);
  double GetD(int index) const;
  void PutD(int index, double v);
  int64_t GetC(int index) const;
  void PutC(int index, int64_t v);
  std::u16string GetS(int index) const;
  void PutS(int index, std::u16string v);
  TJsonMethod GetM(int index) const;
  void PutM(int index, TJsonMethod v);
  // Direct read access for writers and walkers: element i, possibly empty.
  const IJsonObject& operator[](int i) const { return FArray[i]; }

 private:
  friend class TJsonObject;
  template <class Unit>
  friend class TJsonFastReader;
  TJsonArray() = default;
  // The value this array is the payload of.
  TJsonObject* Owner() const noexcept;
  // Makes room for element `index` (growing the capacity as the rules say).
  void Grow(int index);
  // Puts a reference into slot i (as a link when it is a value of the array's own document).
  void Place(int i, IJsonObject v);
  void FreeSlots() noexcept;

  // The slots are allocated when the first element is stored; until then the capacity is the
  // initial one without storage. A parsed document's array has exactly its elements' slots, in
  // the document's memory (FSlotsInDocument), and the capacity that adding them one by one
  // would have reached; storing beyond them moves the slots to a block of their own.
  IJsonObject* FArray = nullptr;
  int FLength = 0;
  int FSize = 32;
  int FRoom = 0;  // slots at FArray
  bool FSlotsInDocument = false;
};

// ---- enumeration -------------------------------------------------------------------------------

class TJsonEnumerator {
 public:
  explicit TJsonEnumerator(const IJsonObject& obj);
  bool MoveNext();
  IJsonObject GetCurrent() const;

 private:
  IJsonObject FObj;
  TJsonAvlIterator FObjEnum;
  int FCount = -1;
};

// Walk over an object's members in table order.
struct TJsonObjectIter {
  std::u16string key;
  IJsonObject val;
  TJsonAvlIterator* Ite = nullptr;
};
bool FirstMember(const IJsonObject& obj, TJsonObjectIter& F);
bool NextMember(TJsonObjectIter& F);
void CloseMemberWalk(TJsonObjectIter& F);

// ---- the value ---------------------------------------------------------------------------------

class TJsonTokenizer;

class TJsonObject {
 public:
  static IJsonObject Create(TJsonType jt = stObject);
  static IJsonObject Create(bool b);
  static IJsonObject Create(long long i);
  static IJsonObject Create(int i) { return Create(static_cast<long long>(i)); }
  static IJsonObject Create(long i) { return Create(static_cast<long long>(i)); }
  static IJsonObject Create(double d);
  // A double read from a number text beyond a double's range (NumberOutOfRange): d is what the
  // conversion gives, an infinity for a number too large, 0 or a subnormal for one too small.
  static IJsonObject CreateOutOfRange(double d);
  static IJsonObject CreateCurrency(int64_t c);
  static IJsonObject Create(std::u16string s);
  static IJsonObject Create(const char16_t* s) { return Create(std::u16string(s)); }
  static IJsonObject Create(TJsonMethod m);

  // Parsing (the tokenizer): see the parser for the grammar. `This` turns on path mode.
  static IJsonObject ParseString(std::u16string_view s, bool strict = false, bool partial = true,
                                 const IJsonObject& This = {}, TJsonFindOptions options = 0,
                                 const IJsonObject& put = {}, TJsonType dt = stNull);
  static IJsonObject ParseStream(TStream& stream, bool strict = false, bool partial = true,
                                 const IJsonObject& This = {}, TJsonFindOptions options = 0,
                                 const IJsonObject& put = {}, TJsonType dt = stNull);
  static IJsonObject ParseFile(const std::string& FileName, bool strict = false,
                               bool partial = true, const IJsonObject& This = {},
                               TJsonFindOptions options = 0, const IJsonObject& put = {},
                               TJsonType dt = stNull);
  // Runs the tokenizer over `len` units of `str` (to the first NUL when len is -1), continuing
  // where the previous call on the same tokenizer stopped.
  static IJsonObject ParseEx(TJsonTokenizer& tok, const char16_t* str, int len, bool strict,
                             const IJsonObject& This = {}, TJsonFindOptions options = 0,
                             const IJsonObject& put = {}, TJsonType dt = stNull);

  TJsonType DataType() const { return FDataType; }
  // The value is a number whose text lay beyond a double's range ("1e400", "1e-400"). Conversions to
  // numbers treat its value as any other double; a reader for which such a number is no value (an
  // alarm limit) asks here, since the value alone cannot tell 1e-400 from 0. Written as text it stays
  // beyond the range (OutOfRangeJsonText), so a text that is written and read again keeps the flag.
  bool NumberOutOfRange() const { return (FFlags & kOutOfRange) != 0; }
  TJsonType GetDataType() const { return FDataType; }
  bool IsType(TJsonType t) const { return FDataType == t; }
  bool GetProcessing() const { return FProcessing; }
  void SetProcessing(bool v) { FProcessing = v; }
  void* GetDataPtr() const { return FDataPtr; }
  void SetDataPtr(void* p) { FDataPtr = p; }
  // The references counted on the value: for a value of a parsed document, those counted on the
  // document (a reference to any of its values keeps the whole).
  int RefCount() const;
  // The value lives in a parsed document's memory (see TJsonDocument).
  bool InDocument() const { return (FFlags & kInDocument) != 0; }

  // Conversions.
  bool AsBoolean() const;
  int64_t AsInteger() const;
  double AsDouble() const;
  int64_t AsCurrency() const;  // scaled by 10,000
  std::u16string AsString() const;
  TJsonArray* AsArray() const { return FDataType == stArray ? FO.c_array : nullptr; }
  TJsonTableString* AsObject() const { return FDataType == stObject ? FO.c_object : nullptr; }
  TJsonMethod AsMethod() const;

  // Paths (a.b[2].c and the rest of the path grammar).
  IJsonObject GetO(std::u16string_view path);
  void PutO(std::u16string_view path, const IJsonObject& value);
  bool GetB(std::u16string_view path);
  void PutB(std::u16string_view path, bool v);
  int64_t GetI(std::u16string_view path);
  void PutI(std::u16string_view path, int64_t v);
  double GetD(std::u16string_view path);
  void PutD(std::u16string_view path, double v);
  int64_t GetC(std::u16string_view path);
  void PutC(std::u16string_view path, int64_t v);
  std::u16string GetS(std::u16string_view path);
  void PutS(std::u16string_view path, std::u16string v);
  TJsonMethod GetM(std::u16string_view path);
  void PutM(std::u16string_view path, TJsonMethod v);
  TJsonArray* GetA(std::u16string_view path);
  IJsonObject GetN(std::u16string_view path);
  void PutN(std::u16string_view path, const IJsonObject& value);
  IJsonObject ForcePath(std::u16string_view path, TJsonType dataType = stObject);
  IJsonObject Delete(std::u16string_view path);
  IJsonObject call(std::u16string_view path, const IJsonObject& param = {});
  IJsonObject call(std::u16string_view path, std::u16string_view param);

  // Writing.
  int WriteJson(TJsonBaseWriter& writer, bool indent, bool escape, int level = 0);
  std::u16string AsJSon(bool indent = false, bool escape = true);
  // The same text as UTF-8 (with escaping on it is pure ASCII).
  std::string AsJSonUtf8(bool indent = false, bool escape = true);
  int64_t SaveTo(TStream& stream, bool indent = false, bool escape = true);
  int64_t SaveTo(const std::string& FileName, bool indent = false, bool escape = true);
  int64_t SaveTo(TSocketHandle socket, bool indent = false, bool escape = true);
  int64_t CalcSize(bool indent = false, bool escape = true);

  // Whole-value operations.
  void Clear(bool all = false);
  void Pack(bool all = false);
  IJsonObject Clone() const;
  void Merge(const IJsonObject& obj, bool reference = false);
  void Merge(std::u16string_view str);
  TJsonCompareResult Compare(const IJsonObject& obj) const;
  TJsonCompareResult Compare(std::u16string_view str) const;
  bool Validate(const IJsonObject& rules, const IJsonObject& defs = {},
                TJsonOnValidateError callback = nullptr, void* sender = nullptr);
  bool Validate(std::u16string_view rules, std::u16string_view defs = {},
                TJsonOnValidateError callback = nullptr, void* sender = nullptr);
  std::u16string Format(std::u16string_view str, char16_t BeginSep = u'%', char16_t EndSep = u'%');
  TJsonEnumerator GetEnumerator();

  // Reference counting (IJsonObject does this): on the value itself, or on its document.
  void AddRef() noexcept;
  void Release() noexcept;

 private:
  friend class detail::TJsonDocument;
  friend class TJsonArray;
  friend class TJsonAvlTree;
  friend class TJsonTableString;
  // FFlags, set as the value is made and never changed after, so that any thread holding a
  // reference may read them while the value's own thread edits it.
  static constexpr uint8_t kInDocument = 1;  // cut from a parsed document's memory
  static constexpr uint8_t kOutOfRange = 2;  // NumberOutOfRange
  // FState, the value's own thread's.
  static constexpr uint8_t kNoted = 1;  // its document lets go of its parts before its memory goes
  // A value of a parsed document, made in its memory; the caller fills the payload.
  static TJsonObject* NewIn(detail::TJsonDocument& doc, TJsonType jt);
  static TJsonObject* NewTextIn(detail::TJsonDocument& doc, std::size_t length, char16_t*& units);
  // A value of a document got a part of its own (a block, a counted reference) that the document
  // must let go of before its memory goes.
  void NoteOwnParts();
  // A value, its payload and (for a text) its characters are one block: New makes it, Destroy
  // frees it.
  struct TText;
  static TJsonObject* New(TJsonType jt, const char16_t* text = nullptr, std::size_t length = 0);
  // A text value with room for `length` units, which the caller fills (`units`).
  static TJsonObject* NewText(std::size_t length, char16_t*& units);
  // A value without payload (null, boolean, number) from the block store; the caller sets FO.
  static TJsonObject* NewScalar(TJsonType jt);
  // The first reference to a value from New, without an atomic step.
  static IJsonObject Own(TJsonObject* v) noexcept {
    v->FRefCount.store(1, std::memory_order_relaxed);
    return IJsonObject(v, IJsonObject::TAdopt{});
  }
  static void Destroy(TJsonObject* v) noexcept {
    // Null, booleans and numbers have no payload: their block goes back at once.
    if (v->FDataType <= stInt)
      pool::Free(v, sizeof(TJsonObject));
    else
      DestroyWithPayload(v);
  }
  static void DestroyWithPayload(TJsonObject* v) noexcept;
  static std::size_t BlockSize(TJsonType jt, std::size_t textLength);
  explicit TJsonObject(TJsonType jt);
  struct TScalarTag {};
  TJsonObject(TJsonType jt, TScalarTag) noexcept : FDataType(jt) { FO.c_int = 0; }
  ~TJsonObject();
  std::u16string_view Text() const;
  void SetText(std::u16string_view s);
  TJsonObject(const TJsonObject&) = delete;
  TJsonObject& operator=(const TJsonObject&) = delete;
  IJsonObject Self() { return IJsonObject(this); }
  IJsonObject Path(std::u16string_view path, bool strict, bool partial, TJsonFindOptions options,
                   const IJsonObject& put, TJsonType dt);
  // The writer's walk over the value, into one of its outputs (UTF-16 units or UTF-8 bytes).
  template <class Out>
  void WriteTo(Out& out, int level) const;
  void MergeInto(const TJsonObject& obj, bool reference);

  // References and, for a value of a document, links that hold the value.
  std::atomic<int32_t> FRefCount{0};
  bool FProcessing = false;
  TJsonType FDataType;
  uint8_t FFlags = 0;
  uint8_t FState = 0;
  void* FDataPtr = nullptr;
  union {
    bool c_boolean;
    double c_double;
    int64_t c_currency;
    int64_t c_int;
    TJsonTableString* c_object;
    TJsonArray* c_array;
    TJsonMethod* c_method;
    TText* c_string;
  } FO;

  friend class TJsonTokenizer;
  friend class TJsonTextWriter;
  template <class Unit>
  friend class TJsonFastReader;
};

inline void TJsonObject::AddRef() noexcept {
  FRefCount.fetch_add(1, std::memory_order_relaxed);
  if (FFlags & kInDocument) detail::TJsonDocument::Of(this)->AddRef();
}

inline void TJsonObject::Release() noexcept {
  if (FFlags & kInDocument) {
    detail::TJsonDocument::ReleaseValue(this);
    return;
  }
  // Held by this reference alone, the value cannot be reached by another thread: it goes without
  // an atomic step (most values built by hand are released so).
  if (FRefCount.load(std::memory_order_acquire) == 1 || FRefCount.fetch_sub(1, std::memory_order_acq_rel) == 1)
    Destroy(this);
}

inline void IJsonObject::Drop(uintptr_t bits) noexcept {
  if (!bits) return;
  if (bits & kLink)
    detail::TJsonDocument::DropLink(reinterpret_cast<TJsonObject*>(bits & ~kLink));
  else
    reinterpret_cast<TJsonObject*>(bits)->Release();
}
inline IJsonObject::IJsonObject(TJsonObject* p) noexcept : bits_(reinterpret_cast<uintptr_t>(p)) {
  if (p) p->AddRef();
}
inline IJsonObject::IJsonObject(const IJsonObject& o) noexcept : bits_(o.bits_ & ~kLink) {
  if (bits_) Ptr()->AddRef();
}
inline IJsonObject& IJsonObject::operator=(const IJsonObject& o) noexcept {
  TJsonObject* p = o.Ptr();
  if (p) p->AddRef();
  const uintptr_t old = bits_;
  bits_ = reinterpret_cast<uintptr_t>(p);
  Drop(old);
  return *this;
}
inline IJsonObject& IJsonObject::operator=(IJsonObject&& o) noexcept {
  if (this != &o) {
    const uintptr_t old = bits_;
    bits_ = o.bits_;
    o.bits_ = 0;
    Drop(old);
  }
  return *this;
}
inline IJsonObject::~IJsonObject() { Drop(bits_); }
inline IJsonObject IJsonObject::Counted() && noexcept {
  if (!IsLink()) return std::move(*this);
  // The link's count on the value stays, as the reference's; the document counts one more.
  TJsonObject* p = Ptr();
  bits_ = 0;
  detail::TJsonDocument::Of(p)->AddRef();
  return IJsonObject(p, TAdopt{});
}
inline TJsonObject* TJsonObject::NewScalar(TJsonType jt) {
  static_assert(sizeof(TJsonObject) == 24);
  return new (pool::Alloc(sizeof(TJsonObject))) TJsonObject(jt, TScalarTag{});
}

inline void IJsonObject::reset() noexcept {
  const uintptr_t old = bits_;
  bits_ = 0;
  Drop(old);
}

// ---- free operations ---------------------------------------------------------------------------

// Lenient, partial parse of a text; an empty reference on a parse error.
IJsonObject ParseJson(std::u16string_view text);
// The same for UTF-8 text.
IJsonObject ParseJson(std::string_view utf8);
// Type tests that count an empty reference as stNull.
bool IsValueOfType(const IJsonObject& value, TJsonType t);
TJsonType ValueTypeOf(const IJsonObject& value);

// Number texts as the writer produces them.
std::u16string DoubleToJsonText(double d);
// The text the writer gives a number that was read from a text beyond a double's range
// (NumberOutOfRange): beyond the range again on the side it lay ("1E400", "-1E-400"), so that what
// is written and read again is again a number no double holds, not null (no limit) or 0 ("not set").
std::u16string OutOfRangeJsonText(double d);
std::u16string CurrencyToJsonText(int64_t c);

// Lets the reflection layer map IJsonObject fields (kind tkInterface).
QM_DECLARE_TYPEINFO(IJsonObject);

}  // namespace qmjson
