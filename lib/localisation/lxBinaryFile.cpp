/*
 * Reads and writes translation components as one binary file: a header text, a block of fixed
 * language names, a directory of owner class names with offsets, a tagged stream per component and
 * the name of a comments file. Bytes pass through ReadLanguageFile, ReadHeader and ReadComponent;
 * SaveToStream goes the other way through WriteComponent. A manager keeps Owners and lxList in
 * parallel, index by index, and an entry either owns its component or just points at the caller's.
 * Loads build separate objects and throw before the live ones change. At the end, components and
 * their dispatcher use the manager, and the dispatcher lends its own to components that ask for
 * the same file.
 */
#include "lib/localisation/lxBinaryFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "lib/localisation/MemIni.h"
#include "lib/localisation/lxLngLnk.h"
#include "platform/CodePage.h"
#include "platform/Files.h"
#include "platform/Format.h"

namespace {

// Files name the classes of their components; the forms' class must be registered wherever files
// are read, also in a program that creates no form.
[[maybe_unused]] const plat::TClassInfo* const kLinkedClass = plat::ClassInfoFor<TlxLangLinked>();

// The length is given because the text ends in a 0 byte that belongs to the header: 41 characters
// and the 0 make 42. A view made from the literal alone would stop before that byte, and the
// comparison in ReadHeader would fail.
constexpr std::string_view kHeader("LXB file: TlxLang binary translation data\0", 42);

// One such byte stands before a value and tells how to read it. vaNull also closes lists and
// collections, and being 0 it equals the length byte of an empty short string, which ends a run of
// properties.
enum : uint8_t {
  vaNull = 0, vaList = 1, vaInt32 = 4, vaIdent = 7, vaFalse = 8, vaTrue = 9, vaBinary = 10, vaSet = 11,
  vaCollection = 14, vaInt64 = 19, vaUTF8String = 20, vaDouble = 21
};

[[noreturn]] void Damaged(const std::string& what) {
  throw ELanguageError("Invalid component stream: " + what);
}

// Reads little-endian values; every read is checked against the end of the data.
class Reader {
 public:
  // With header set, a failure gives the general message about an unrecognized format instead of
  // the detail. A start equal to the data size is accepted here; the first read then fails.
  Reader(std::string_view data, size_t pos, bool header = false) : d_(data), p_(pos), header_(header) {
    if (pos > data.size()) Fail("offset beyond the end");
  }
  size_t pos() const { return p_; }
  size_t left() const { return d_.size() - p_; }
  void seek(size_t p) {
    if (p > d_.size()) Fail("offset beyond the end");
    p_ = p;
  }
  // The count is compared with what is left, not added to the position, so a huge length cannot
  // wrap round. The result is a view into the data, which must outlive it.
  std::string_view bytes(size_t n) {
    if (n > left()) Fail("data end early");
    const std::string_view r = d_.substr(p_, n);
    p_ += n;
    return r;
  }
  uint8_t u8() { return static_cast<uint8_t>(bytes(1)[0]); }
  uint16_t u16() {
    const std::string_view b = bytes(2);
    return static_cast<uint16_t>(static_cast<uint8_t>(b[0]) | (static_cast<uint8_t>(b[1]) << 8));
  }
  // Runs from the highest byte down, so the bytes 01 02 00 00 give 0x201, which is 513.
  uint32_t u32() {
    const std::string_view b = bytes(4);
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(b[static_cast<size_t>(i)]);
    return v;
  }
  // The low half is read in a statement of its own, because the two operands of one expression
  // could be evaluated in either order.
  uint64_t u64() {
    const uint64_t lo = u32();
    return lo | (static_cast<uint64_t>(u32()) << 32);
  }
  // The length is one byte, so 255 at most. A length of 0 gives the empty string that the callers
  // take as an end mark.
  std::string shortString() { return std::string(bytes(u8())); }
  // bytes() checks the length before the string is built, so a wrong length throws and does not
  // allocate that much memory.
  std::string longString() { return std::string(bytes(u32())); }
  [[noreturn]] void Fail(const std::string& what) const {
    if (header_) throw ELanguageError("Unrecognized stream format!");
    Damaged(what);
  }

 private:
  std::string_view d_;
  size_t p_;
  bool header_;
};

// Takes more than 16 bits so that a value too large is seen here and not cut on the way in: 70000
// throws, where a uint16_t parameter would have received 4464.
void PutU16(std::string& o, uint32_t v) {
  if (v > 0xFFFF) throw ELanguageError("A value does not fit the binary language file format");
  o += static_cast<char>(v & 0xFF);
  o += static_cast<char>(v >> 8);
}
void PutU32(std::string& o, uint64_t v) {
  if (v > 0xFFFFFFFFu) throw ELanguageError("A value does not fit the binary language file format");
  for (int i = 0; i < 4; ++i) o += static_cast<char>((v >> (8 * i)) & 0xFF);
}
// The mask is needed because PutU32 refuses a value above 32 bits instead of dropping the upper
// half.
void PutU64(std::string& o, uint64_t v) {
  PutU32(o, v & 0xFFFFFFFFu);
  PutU32(o, v >> 32);
}
// Overwrites four bytes in place. The length of the text stays the same, so offsets already noted
// in it remain valid.
void PatchU32(std::string& o, size_t at, uint64_t v) {
  std::string b;
  PutU32(b, v);
  o.replace(at, 4, b);
}
void PutShort(std::string& o, std::string_view s) {
  if (s.size() > 255) throw ELanguageError("A name does not fit the binary language file format: " + std::string(s));
  o += static_cast<char>(s.size());
  o += s;
}
void PutLong(std::string& o, std::string_view s) {
  PutU32(o, s.size());
  o += s;
}

const plat::TObject* AsObject(const TlxCustomLang& c) { return &c; }

// ---- writing one component ----------------------------------------------------------------------

void WriteProperty(std::string& o, const plat::TObject* obj, const plat::TPropInfo& p) {
  const plat::TTypeInfo* t = p.PropType;
  // Name is left out because it is stored at the head of the component stream, and read-only
  // properties because ReadProperty refuses them.
  if (!t || !p.Stored || p.IsReadOnly() || plat::SameTextAscii(p.Name, "LangDispatcher") ||
      plat::SameTextAscii(p.Name, "Name"))
    return;
  plat::TTypedValue v(t);
  p.GetValue(obj, v.Data());
  std::string value;
  switch (t->Kind) {
    case plat::tkClass: {
      const auto* list = dynamic_cast<const plat::TStrings*>(t->ReadObject(v.Data()));
      if (!list) return;  // references to other components are not stored
      value += static_cast<char>(vaList);
      for (int32_t i = 0; i < list->Count(); ++i) {
        value += static_cast<char>(vaUTF8String);
        PutLong(value, list->Get(i));
      }
      value += static_cast<char>(vaNull);
      break;
    }
    // bool has the kind of an enumeration here, so it is told apart first and stored as a bare tag
    // with no bytes after it.
    case plat::tkEnumeration:
      if (t == plat::TypeInfoOf<bool>()) {
        value += static_cast<char>(*static_cast<const bool*>(v.Data()) ? vaTrue : vaFalse);
      } else {
        value += static_cast<char>(vaIdent);
        PutShort(value, t->Enum->GetEnumName(plat::ReadOrdinal(t, v.Data())));
      }
      break;
    case plat::tkInteger:
    case plat::tkChar:
    case plat::tkWChar:
      value += static_cast<char>(vaInt32);
      // The cast to 32 bits comes before PutU32: -1 becomes FF FF FF FF and reads back as -1,
      // while widened to 64 bits it would be refused as too large.
      PutU32(value, static_cast<uint32_t>(static_cast<int32_t>(plat::ReadOrdinal(t, v.Data()))));
      break;
    case plat::tkInt64:
      value += static_cast<char>(vaInt64);
      PutU64(value, static_cast<uint64_t>(plat::ReadOrdinal(t, v.Data())));
      break;
    case plat::tkSet: {
      value += static_cast<char>(vaSet);
      // Each set bit becomes the name of its element: a mask of 5 writes the names of elements 0
      // and 2. Names keep the data independent of the element numbers.
      const uint32_t mask = static_cast<uint32_t>(plat::ReadOrdinal(t, v.Data()));
      for (unsigned b = 0; b < 32; ++b)
        if (mask >> b & 1u) PutShort(value, t->SetElement->Enum->GetEnumName(b));
      // An empty short string, which ends the names for the reader; an empty set consists of the
      // tag and this byte.
      value += static_cast<char>(0);
      break;
    }
    case plat::tkFloat: {
      value += static_cast<char>(vaDouble);
      const double d = plat::ReadFloat(t, v.Data());
      uint64_t bits = 0;
      // The bits are copied as they are, so the number reads back exactly, without rounding
      // through text.
      std::memcpy(&bits, &d, 8);
      PutU64(value, bits);
      break;
    }
    case plat::tkLString:
    case plat::tkString:
      value += static_cast<char>(vaUTF8String);
      PutLong(value, *static_cast<const std::string*>(v.Data()));
      break;
    // UTF-16 text is stored as UTF-8 under the same tag as the other strings; the reader converts
    // it back by the kind of the property.
    case plat::tkUString:
    case plat::tkWString:
      value += static_cast<char>(vaUTF8String);
      PutLong(value, plat::Utf16ToUtf8(*static_cast<const std::u16string*>(v.Data())));
      break;
    default:
      return;
  }
  PutShort(o, p.Name);
  o += value;
}

// ---- reading one component ----------------------------------------------------------------------

std::vector<std::string> ReadList(Reader& r) {
  std::vector<std::string> lines;
  for (uint8_t tag = r.u8(); tag != vaNull; tag = r.u8()) {
    if (tag != vaUTF8String) Damaged("a list holds a value that is not text");
    lines.push_back(r.longString());
  }
  return lines;
}

// Name and tag have been read by the caller. The tag decides how many bytes are taken, and the
// kind of the property must agree with it. The value is collected in v and set at the very end, so
// a bad one leaves the property as it was.
void ReadProperty(Reader& r, plat::TObject* obj, const plat::TClassInfo* ci, const std::string& name, uint8_t tag) {
  const plat::TPropInfo* p = ci->FindProp(name);
  if (!p || !p->PropType || p->IsReadOnly()) Damaged("property " + PrintableText(name) + " does not exist");
  const plat::TTypeInfo* t = p->PropType;
  plat::TTypedValue v(t);
  // Leaves through the exception from Damaged, so the lines after a failed check need no return of
  // their own.
  auto bad = [&]() { Damaged("invalid value of property " + PrintableText(name)); };
  switch (tag) {
    case vaList: {
      const std::vector<std::string> lines = ReadList(r);
      if (t->Kind != plat::tkClass) bad();
      // tkClass covers other objects as well, so the present value is fetched to make sure that
      // the property really holds a string list.
      p->GetValue(obj, v.Data());
      auto* target = dynamic_cast<plat::TStrings*>(t->ReadObject(v.Data()));
      if (!target) bad();
      plat::TStringList list;
      for (const auto& l : lines) list.Add(l);
      plat::TStrings* ptr = &list;
      // The setter gets the address of a pointer, as for other class values. The list ends with
      // this case, so the setter has to take over the lines and not the pointer.
      p->SetValue(obj, &ptr);
      return;
    }
    case vaFalse:
    case vaTrue:
      if (t != plat::TypeInfoOf<bool>()) bad();
      *static_cast<bool*>(v.Data()) = tag == vaTrue;
      break;
    case vaIdent: {
      const std::string ident = r.shortString();
      if (t->Kind != plat::tkEnumeration || !t->Enum) bad();
      // The name is looked up in the type of the property; a negative result means that the type
      // has no such value.
      const int64_t e = t->Enum->GetEnumValue(ident);
      if (e < 0) bad();
      plat::WriteOrdinal(t, v.Data(), e);
      break;
    }
    case vaInt32: {
      const auto n = static_cast<int32_t>(r.u32());
      if (t->Kind != plat::tkInteger && t->Kind != plat::tkChar && t->Kind != plat::tkWChar) bad();
      // The limits of the declared type apply, so a number that fits 32 bits but not a narrower
      // property is refused, not cut.
      if (n < t->MinValue || n > t->MaxValue) bad();
      // A damaged count must not make the component build millions of language names.
      if (plat::SameTextAscii(name, "NumOfLanguages") && (n < 1 || n > TLXBFileManager::MaxLanguages)) bad();
      // Stored data separate values by a control character (1, or 9 in older data).
      if (plat::SameTextAscii(name, "LangDelim") && (n < 1 || n > 31)) bad();
      plat::WriteOrdinal(t, v.Data(), n);
      break;
    }
    case vaInt64: {
      const auto n = static_cast<int64_t>(r.u64());
      if (t->Kind != plat::tkInt64) bad();
      plat::WriteOrdinal(t, v.Data(), n);
      break;
    }
    case vaSet: {
      if (t->Kind != plat::tkSet || !t->SetElement || !t->SetElement->Enum) bad();
      uint32_t mask = 0;
      for (std::string m = r.shortString(); !m.empty(); m = r.shortString()) {
        const int64_t e = t->SetElement->Enum->GetEnumValue(m);
        // The mask has 32 bits, and a shift by more than 31 would be undefined. A name that occurs
        // twice just sets its bit again.
        if (e < 0 || e > 31) bad();
        mask |= 1u << e;
      }
      plat::WriteOrdinal(t, v.Data(), mask);
      break;
    }
    case vaDouble: {
      const uint64_t bits = r.u64();
      double d = 0;
      std::memcpy(&d, &bits, 8);
      if (t->Kind != plat::tkFloat) bad();
      plat::WriteFloat(t, v.Data(), d);
      break;
    }
    case vaUTF8String: {
      const std::string s = r.longString();
      if (t->Kind == plat::tkLString || t->Kind == plat::tkString)
        *static_cast<std::string*>(v.Data()) = s;
      else if (t->Kind == plat::tkUString || t->Kind == plat::tkWString)
        *static_cast<std::u16string*>(v.Data()) = plat::Utf8ToUtf16(s);
      else
        bad();
      break;
    }
    default:
      Damaged("unknown value tag of property " + PrintableText(name));
  }
  p->SetValue(obj, v.Data());
}

// The delimiter is taken from the component as it stands now, so the properties must come before
// this collection in the stream; WriteComponent keeps that order. Old items are cleared first, and
// the vaCollection tag has been read already.
void ReadExtended(Reader& r, TlxCustomLang& c) {
  c.ExtendedTranslations.Clear();
  const char D = c.Delim();
  for (uint8_t marker = r.u8(); marker != vaNull; marker = r.u8()) {
    if (marker != vaList) Damaged("a collection item does not start as one");
    auto* item = static_cast<TlxExtendedItem*>(c.ExtendedTranslations.Add());
    // The fields of an item may come in any order, and ValuesEx may be missing. The empty name
    // that ends them is the vaNull byte that WriteComponent puts after the item.
    for (std::string name = r.shortString(); !name.empty(); name = r.shortString()) {
      const uint8_t tag = r.u8();
      if (name == "Identifier" && tag == vaUTF8String) {
        item->Identifier = r.longString();
      } else if (name == "PropertyType" && tag == vaIdent) {
        const int32_t k = TypeKindFromName(r.shortString());
        if (k < 0) Damaged("unknown property type of an extended translation");
        item->PropertyType = static_cast<plat::TTypeKind>(k);
      } else if (name == "ValuesEx" && tag == vaBinary) {
        item->ReadValuesEx(r.longString(), D);
      } else {
        Damaged("unknown property " + PrintableText(name) + " of an extended translation");
      }
    }
  }
}

}  // namespace

// ---- component streams ---------------------------------------------------------------------------

std::string TLXBFileManager::WriteComponent(const TlxCustomLang& AComp) {
  const plat::TClassInfo* ci = plat::ClassInfoOf(AsObject(AComp));
  if (!ci) throw ELanguageError("The translation component's class is not registered");
  std::string o = "TPF0";
  PutShort(o, ci->ClassName);
  PutShort(o, AComp.Name());
  for (const plat::TPropInfo* p : ci->AllProps()) WriteProperty(o, AsObject(AComp), *p);
  const char D = AComp.Delim();
  // The lists are stored as one block of lines that a reader ends at a NUL (the extended items'
  // identifiers and values have lengths of their own and carry one).
  const std::string owner = AComp.OwnerClassName();
  for (int k = stCaptions; k <= stListView_TreeView_Items; ++k)
    if (const plat::TStringList* list = AComp.GetPropListByType(static_cast<TStringsType>(k)))
      for (int32_t i = 0; i < list->Count(); ++i) {
        const std::string line = list->Get(i);
        // The message names the line by the text before its first delimiter. Without a delimiter,
        // find gives npos and substr takes the whole line.
        RefuseNulInText(line, "[" + std::string(StringsTypeName(static_cast<TStringsType>(k))) + "] " + owner + "." +
                                  PrintableText(line.substr(0, line.find(D))));
      }
  if (AComp.ExtendedTranslations.Count() > 0) {
    PutShort(o, "ExtendedTranslations");
    o += static_cast<char>(vaCollection);
    for (int32_t i = 0; i < AComp.ExtendedTranslations.Count(); ++i) {
      const auto* item = static_cast<const TlxExtendedItem*>(AComp.ExtendedTranslations.Items(i));
      o += static_cast<char>(vaList);
      PutShort(o, "Identifier");
      o += static_cast<char>(vaUTF8String);
      PutLong(o, item->Identifier);
      PutShort(o, "PropertyType");
      o += static_cast<char>(vaIdent);
      PutShort(o, TypeKindName(item->PropertyType));
      if (item->HasValuesEx(nullptr, false, D)) {
        PutShort(o, "ValuesEx");
        o += static_cast<char>(vaBinary);
        PutLong(o, item->WriteValuesEx(D));
      }
      o += static_cast<char>(vaNull);
    }
    o += static_cast<char>(vaNull);
  }
  // Comes last, so that a reader has set the properties and extended items by the time it reaches
  // the translation data.
  PutShort(o, "TranslationData");
  o += static_cast<char>(vaBinary);
  PutLong(o, AComp.WriteTranslationData());
  // Read back as an empty property name, which ends the loop in ReadComponent.
  o += static_cast<char>(vaNull);
  return o;
}

// Builds a new component from the stream at Offset; the caller owns it. Given a Class, the object
// is of that class, and the class name in the stream serves just for messages. End, if wanted,
// receives the position after the closing 0 byte, and is left alone when reading fails.
std::unique_ptr<TlxCustomLang> TLXBFileManager::ReadComponent(std::string_view Bytes, size_t Offset,
                                                               const plat::TClassInfo* Class, size_t* End) {
  Reader r(Bytes, Offset);
  if (r.bytes(4) != "TPF0") Damaged("no component signature");
  const std::string className = r.shortString();
  const std::string compName = r.shortString();
  const plat::TClassInfo* ci = Class ? Class : plat::FindClass(className);
  const plat::TClassInfo* base = plat::ClassInfoFor<TlxCustomLang>();
  // The class must be known, descend from TlxCustomLang and have a way to create objects; the name
  // comes from the data and could be that of a quite different class.
  if (!ci || !ci->InheritsFrom(base) || !ci->Create)
    throw ELanguageError(plat::Format(
        "Unable to obtain %s class reference for %s! Please be sure you don't use the VCL and CLX units in the "
        "same application.",
        PrintableText(className), PrintableText(compName)));
  std::unique_ptr<TlxCustomLang> c(dynamic_cast<TlxCustomLang*>(ci->Create()));
  if (!c) Damaged("the class " + PrintableText(className) + " is not a translation component");
  c->SetName(compName);
  c->FLXBLoading = true;
  // A throw between this call and EndLoading destroys the half-read object with its pointer, so a
  // caller gets a finished component or none.
  c->BeginLoading();
  for (std::string name = r.shortString(); !name.empty(); name = r.shortString()) {
    const uint8_t tag = r.u8();
    if (name == "TranslationData") {
      if (tag != vaBinary) Damaged("TranslationData is not binary");
      c->ReadTranslationData(r.longString());
    } else if (name == "ExtendedTranslations") {
      if (tag != vaCollection) Damaged("ExtendedTranslations is not a collection");
      ReadExtended(r, *c);
    } else {
      ReadProperty(r, c.get(), ci, name, tag);
    }
  }
  c->EndLoading();
  if (End) *End = r.pos();
  return c;
}

// ---- the manager ------------------------------------------------------------------------------------

TLXBFileManager::TLXBFileManager() : FLxbHeader(kHeader) {}

TLXBFileManager::~TLXBFileManager() = default;

// A file that is not there gives an empty manager, ready for a first save. One that exists but
// cannot be read throws, so the save that follows in the callers does not replace it.
std::unique_ptr<TLXBFileManager> TLXBFileManager::CreateByName(const std::string& AFileName) {
  auto m = std::make_unique<TLXBFileManager>();
  if (plat::FileExists(AFileName)) m->ReadAllFromFile(AFileName);
  return m;
}

TlxCustomLang* TLXBFileManager::lxComponents(int32_t Index) const {
  return Index >= 0 && Index < CompCount() ? lxList[static_cast<size_t>(Index)].comp : nullptr;
}

// Compares case exactly, unlike IndexOfOwnerNoCase, and returns the first match or -1.
int32_t TLXBFileManager::IndexOfOwner(std::string_view OwnerClassName) const {
  for (int32_t i = 0; i < Owners.Count(); ++i)
    if (Owners.Get(i) == OwnerClassName) return i;
  return -1;
}

// Builds its table on the first search after a change of Owners. emplace keeps the entry already
// there, so of two names that differ just in case the lower index is found, as in a search from
// the front.
int32_t TLXBFileManager::IndexOfOwnerNoCase(const std::string& Name) const {
  if (!FOwnerIndexValid) {
    FOwnerIndex.clear();
    for (int32_t i = 0; i < Owners.Count(); ++i) FOwnerIndex.emplace(AsciiUpperText(Owners.Get(i)), i);
    FOwnerIndexValid = true;
  }
  const auto it = FOwnerIndex.find(AsciiUpperText(Name));
  return it == FOwnerIndex.end() ? -1 : it->second;
}

// The manager does not own AComp, which must live as long as the entry is used. The result is the
// last index, so after a replacement it need not be the entry that changed; a null added to an
// empty manager gives -1.
int32_t TLXBFileManager::Add(TlxCustomLang* AComp) {
  if (!AComp) return CompCount() - 1;
  const std::string name = AComp->Owner() ? AComp->OwnerClassName() : std::string();
  if (AComp->Owner()) {
    if (const int32_t i = IndexOfOwnerNoCase(name); i >= 0) {
      Entry& e = lxList[static_cast<size_t>(i)];
      // Adding the component that the entry holds already must change nothing: reset() would
      // destroy it if the manager owned it.
      if (e.comp != AComp) {
        e.owned.reset();
        e.comp = AComp;
      }
      return CompCount() - 1;
    }
  }
  Owners.Add(name);
  // Appending moves no other entry, so the table is extended and not thrown away.
  if (FOwnerIndexValid) FOwnerIndex.emplace(AsciiUpperText(name), Owners.Count() - 1);
  lxList.push_back(Entry{AComp, nullptr});
  return CompCount() - 1;
}

void TLXBFileManager::SetOwnerNames(int32_t Index, const std::string& Name) {
  Owners.Put(Index, Name);
  FOwnerIndexValid = false;
}

// Entries behind the removed one move down by one, in both lists, so the table of names has to be
// built anew.
void TLXBFileManager::Remove(int32_t Index) {
  if (Index < 0 || Index >= CompCount()) return;
  lxList.erase(lxList.begin() + Index);
  Owners.Delete(Index);
  FOwnerIndexValid = false;
}

// ToIndex is the place after the move: with A, B, C, moving 0 to 2 gives B, C, A. The entry is
// taken out first, so the last index becomes the end of the shortened list, where insert is still
// allowed.
void TLXBFileManager::Move(int32_t FromIndex, int32_t ToIndex) {
  if (FromIndex < 0 || FromIndex >= CompCount() || ToIndex < 0 || ToIndex >= CompCount() || FromIndex == ToIndex)
    return;
  Entry e = std::move(lxList[static_cast<size_t>(FromIndex)]);
  lxList.erase(lxList.begin() + FromIndex);
  lxList.insert(lxList.begin() + ToIndex, std::move(e));
  const std::string name = Owners.Get(FromIndex);
  Owners.Delete(FromIndex);
  Owners.InsertObject(ToIndex, name, nullptr);
  FOwnerIndexValid = false;
}

// Destroys the components that the manager owns; those added by a caller live on. FixedLanguages
// and CommentsFileName stay.
void TLXBFileManager::Clear() {
  lxList.clear();
  Owners.Clear();
  FOwnerIndexValid = false;
}

namespace {

struct ParsedHeader {
  std::vector<std::string> fixed;
  struct Dir {
    std::string name;
    uint32_t offset;
  };
  std::vector<Dir> dir;
};

// After the header text come two 16-bit numbers, the count of entries and the byte length of the
// fixed names, then that block, then for each entry a name length, the name and a 32-bit offset
// from the start of the data. Names are ANSI in the file and UTF-8 in the result.
ParsedHeader ReadHeader(std::string_view data) {
  Reader h(data, 0, true);
  // The header text ends at its 0 byte or two bytes before the end of the data.
  std::string header;
  while (h.left() > 2) {
    const char c = static_cast<char>(h.u8());
    header += c;
    if (c == '\0') break;
  }
  if (header != kHeader) h.Fail("");
  ParsedHeader out;
  const uint16_t count = h.u16();
  const uint16_t fixedLength = h.u16();
  plat::TStringList fixed;
  fixed.SetText(plat::AnsiToUtf8(h.bytes(fixedLength)));
  for (int32_t i = 0; i < fixed.Count(); ++i) out.fixed.push_back(fixed.Get(i));
  for (uint16_t i = 0; i < count; ++i) {
    const uint16_t length = h.u16();
    ParsedHeader::Dir d;
    d.name = plat::AnsiToUtf8(h.bytes(length));
    d.offset = h.u32();
    // An offset equal to the size passes here and fails when ReadComponent looks for the
    // signature.
    if (d.offset > data.size()) h.Fail("");
    out.dir.push_back(std::move(d));
  }
  return out;
}

// Keeps the first of equal names and the order of the rest.
void SetFixed(plat::TStringList& target, const std::vector<std::string>& names) {
  target.Clear();
  for (const auto& n : names)
    if (target.IndexOf(n) < 0) target.Add(n);
}

}  // namespace

// Faults of the file system throw EFileError, wrong contents or size ELanguageError. With ABinary
// the header is checked as well; a text file goes through the size check alone.
std::string ReadLanguageFile(const std::string& AFileName, bool ABinary) {
  const int fd = open(AFileName.c_str(), O_RDONLY | O_CLOEXEC);
  auto cannot = [&](const char* what) {
    // The text is fetched before close(), which may change errno.
    const std::string why = std::strerror(errno);
    if (fd >= 0) close(fd);
    throw plat::EFileError("Cannot " + std::string(what) + " file \"" + AFileName + "\". " + why);
  };
  if (fd < 0) cannot("open");
  struct stat st {};
  if (fstat(fd, &st) != 0) cannot("read");
  // From here on the descriptor is closed on each way out. cannot() closes it too, so it must not
  // be called below this point.
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  // A directory can be opened for reading as well, and the size of other kinds of file says
  // nothing about their contents.
  if (!S_ISREG(st.st_mode)) throw plat::EFileError("Cannot read file \"" + AFileName + "\". It is not a file");
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  // The header first, then the size: a file is refused before the rest of it is read.
  std::string bytes(static_cast<size_t>(std::min(size, uint64_t(kHeader.size() + 2))), '\0');
  size_t done = 0;
  // Goes on from where the last call stopped, since done is shared by both calls, and repeats
  // after short or interrupted reads.
  auto readUpTo = [&](size_t end) {
    while (done < end) {
      const ssize_t n = pread(fd, bytes.data() + done, end - done, static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        const std::string why = std::strerror(errno);
        throw plat::EFileError("Cannot read file \"" + AFileName + "\". " + why);
      }
      if (n == 0) break;  // the file shrank meanwhile
      done += static_cast<size_t>(n);
    }
  };
  if (ABinary) {
    readUpTo(bytes.size());
    // The header text and the 16-bit count after it are the least a file must have, 44 bytes.
    if (done < kHeader.size() + 2 || std::string_view(bytes).substr(0, kHeader.size()) != kHeader)
      throw ELanguageError("Unrecognized stream format!");
  }
  // Stands before the resize, so that no memory is taken for a file that is too large.
  if (size > kMaxLanguageFileBytes)
    throw ELanguageError(plat::Format("The file holds %d bytes, more than a language file may have (%d)",
                                      static_cast<int64_t>(size), static_cast<int64_t>(kMaxLanguageFileBytes)));
  bytes.resize(static_cast<size_t>(size));
  readUpTo(bytes.size());
  // Cuts off the zero bytes left over when fewer bytes came than the size had promised.
  bytes.resize(done);
  return bytes;
}

// Changes both objects: Copy may get another delimiter before its lines move to AComp. The callers
// set FLXBLoading around the call and clear it also when this throws.
void TLXBFileManager::ApplyCopy(TlxCustomLang* AComp, TlxCustomLang* Copy) {
  AComp->StoreAsUTF8 = Copy->StoreAsUTF8;
  // The lines contain the delimiter, so the copy is converted first; otherwise AComp would hold
  // lines split by a character it does not use.
  if (Copy->LangDelim() != AComp->LangDelim()) Copy->SetLangDelim(AComp->LangDelim());
  const char D = AComp->Delim();
  const std::string owner = AComp->OwnerClassName();
  for (int k = stCaptions; k <= stListView_TreeView_Items; ++k) {
    plat::TStringList* mine = AComp->GetPropListByType(static_cast<TStringsType>(k));
    const plat::TStringList* theirs = Copy->GetPropListByType(static_cast<TStringsType>(k));
    if (!mine || !theirs) continue;
    mine->Clear();
    mine->AddStrings(*theirs);
    // In these four lists the line of the owner itself goes to the front and the others keep their
    // order: for owner TForm1, the lines of Button1, TForm1, Label1 become TForm1, Button1,
    // Label1. The search starts at 1 because a line at 0 is in place.
    if ((k == stCaptions || k == stHints || k == stFonts || k == stCharSets) && mine->Count() >= 2 && !owner.empty())
      for (int32_t i = 1; i < mine->Count(); ++i)
        if (mine->Get(i).rfind(owner + D, 0) == 0) {
          const std::string line = mine->Get(i);
          mine->Delete(i);
          mine->InsertObject(0, line, nullptr);
          break;
        }
  }
  AComp->SetLangNames(Copy->LangNames());
  AComp->ExtendedTranslations.Clear();
  for (int32_t i = 0; i < Copy->ExtendedTranslations.Count(); ++i) {
    const auto* from = static_cast<const TlxExtendedItem*>(Copy->ExtendedTranslations.Items(i));
    auto* to = static_cast<TlxExtendedItem*>(AComp->ExtendedTranslations.Add());
    to->Identifier = Copy->ReportedIdentifier(*from);
    // The type is determined anew from the live component; the one stored in the file is not used.
    to->PropertyType = AComp->GetPropTypeByPath(to->Identifier);
    to->Values.AddStrings(from->Values);
  }
}

// The first entry with exactly this owner name is used. Without one the component stays unchanged,
// though FixedLanguages of the manager has been replaced by then.
void TLXBFileManager::LoadFromStream(TlxCustomLang* AComp, const std::string& AOwnerClassName,
                                     std::string_view AStream) {
  const ParsedHeader h = ReadHeader(AStream);
  SetFixed(FixedLanguages, h.fixed);
  for (const auto& d : h.dir) {
    if (d.name != AOwnerClassName) continue;
    // The copy is read whole before the component changes.
    std::unique_ptr<TlxCustomLang> copy = ReadComponent(AStream, d.offset, plat::ClassInfoOf(AComp));
    AComp->FLXBLoading = true;
    try {
      ApplyCopy(AComp, copy.get());
    } catch (...) {
      AComp->FLXBLoading = false;
      throw;
    }
    AComp->FLXBLoading = false;
    return;
  }
}

void TLXBFileManager::LoadFromFile(TlxCustomLang* AComp, const std::string& AOwnerClassName,
                                   const std::string& AFileName) {
  // The temporary string lives until the call returns, so the view made from it stays valid
  // throughout.
  LoadFromStream(AComp, AOwnerClassName, ReadLanguageFile(AFileName, true));
}

// Everything is collected in local variables and moved into the manager at the end, so a throw
// leaves its earlier contents in place.
void TLXBFileManager::ReadAllFromStream(std::string_view AStream) {
  const ParsedHeader h = ReadHeader(AStream);
  std::vector<Entry> entries;
  plat::TStringList owners;
  size_t after = 0;
  // The bytes each entry's stream took, by its start: entries that share bytes would have them read
  // once for each (a damaged directory can point thousands of entries at one stream).
  std::map<size_t, std::pair<size_t, std::string>> taken;
  for (const auto& d : h.dir) {
    const std::string entry = "the entry " + PrintableText(d.name) + " at byte " + std::to_string(d.offset);
    // The ranges taken so far do not overlap, so just two can collide: the last one starting at or
    // before this offset and the first one starting after it.
    auto next = taken.upper_bound(d.offset);
    // Suppose bytes 100 to 180 are taken. An entry at 150 is caught by the first test, as 180 lies
    // beyond its start; one from 60 to 120 by the second, as 100 lies before its end.
    auto overlaps = [&](size_t end) -> const std::string* {
      if (next != taken.begin() && std::prev(next)->second.first > d.offset) return &std::prev(next)->second.second;
      if (next != taken.end() && next->first < end) return &next->second.second;
      return nullptr;
    };
    // Before the end is known, a range of one byte is enough to find a start inside a taken range,
    // two equal offsets included. It spares reading the same stream again.
    if (const std::string* other = overlaps(d.offset + 1)) Damaged(entry + " lies inside " + *other);
    std::unique_ptr<TlxCustomLang> c;
    try {
      c = ReadComponent(AStream, d.offset, nullptr, &after);
    } catch (const ELanguageError& e) {
      throw ELanguageError(std::string(e.what()) + " (" + entry + ")");
    }
    if (const std::string* other = overlaps(after)) Damaged(entry + " runs into " + *other);
    taken.emplace(d.offset, std::make_pair(after, entry));
    owners.Add(d.name);
    entries.push_back(Entry{c.get(), std::move(c)});
  }
  std::string comments;
  // The comments file name follows the component read last. It is a byte length and UTF-16 text,
  // low byte first; data that end with the component leave the name empty.
  if (!h.dir.empty() && after < AStream.size()) {
    Reader t(AStream, after);
    const uint16_t length = t.u16();
    if (length % 2) t.Fail("odd length of the comments file name");
    std::u16string u;
    const std::string_view b = t.bytes(length);
    for (size_t i = 0; i + 1 < b.size(); i += 2)
      u += static_cast<char16_t>(static_cast<uint8_t>(b[i]) | (static_cast<uint8_t>(b[i + 1]) << 8));
    comments = plat::Utf16ToUtf8(u);
  }
  // Nothing can be refused as wrong data from here on, so the old contents are given up now.
  lxList = std::move(entries);
  Owners.Clear();
  Owners.AddStrings(owners);
  FOwnerIndexValid = false;
  SetFixed(FixedLanguages, h.fixed);
  CommentsFileName = comments;
}

void TLXBFileManager::ReadAllFromFile(const std::string& AFileName) { ReadAllFromStream(ReadLanguageFile(AFileName, true)); }

// Clears first, so a failed read leaves no components, whereas ReadAllFromFile keeps the old ones.
void TLXBFileManager::LoadAllFromFile(const std::string& AFileName) {
  Clear();
  ReadAllFromFile(AFileName);
}

// The directory stands before the streams whose offsets it holds, so each offset is first written
// as 0, its place noted in slots, and filled in when the stream's start is known.
std::string TLXBFileManager::SaveToStream() const {
  std::string o(kHeader);
  std::string fixed;
  for (int32_t i = 0; i < FixedLanguages.Count(); ++i) fixed += FixedLanguages.Get(i) + "\r\n";
  // Converted before its size is taken, because the length in the file counts ANSI bytes.
  fixed = plat::Utf8ToAnsi(fixed);
  PutU16(o, static_cast<uint32_t>(lxList.size()));
  PutU16(o, static_cast<uint32_t>(fixed.size()));
  o += fixed;
  std::vector<size_t> slots;
  for (int32_t i = 0; i < CompCount(); ++i) {
    const std::string name = plat::Utf8ToAnsi(Owners.Get(i));
    PutU16(o, static_cast<uint32_t>(name.size()));
    o += name;
    slots.push_back(o.size());
    PutU32(o, 0);
  }
  for (int32_t i = 0; i < CompCount(); ++i) {
    TlxCustomLang* c = lxList[static_cast<size_t>(i)].comp;
    // Must come before the stream is appended: the present size is the offset at which that stream
    // will start.
    PatchU32(o, slots[static_cast<size_t>(i)], o.size());
    o += WriteComponent(*c);  // the dispatcher reference is never part of the stream
  }
  const std::u16string comments = plat::Utf8ToUtf16(CommentsFileName);
  // The length counts bytes, not characters: a name of 5 UTF-16 units is stored as 10.
  PutU16(o, static_cast<uint32_t>(comments.size() * 2));
  for (char16_t ch : comments) {
    o += static_cast<char>(ch & 0xFF);
    o += static_cast<char>(ch >> 8);
  }
  return o;
}

// The whole stream is made before the write begins, so a value that does not fit the format throws
// while the old file is untouched.
void TLXBFileManager::SaveToFile(const std::string& AFileName) const { plat::AtomicWriteFile(AFileName, SaveToStream()); }

// Replaces a single list and leaves the other lists, the language names and the manager's own
// fields alone. An owner missing from the directory changes nothing.
void TLXBFileManager::LoadPropFromFile(TStringsType PropType, const std::string& FileName, TlxCustomLang* AComp,
                                       const std::string& AOwnerClassName) {
  const std::string bytes = ReadLanguageFile(FileName, true);
  const ParsedHeader h = ReadHeader(bytes);
  for (const auto& d : h.dir) {
    if (d.name != AOwnerClassName) continue;
    std::unique_ptr<TlxCustomLang> copy = ReadComponent(bytes, d.offset, plat::ClassInfoOf(AComp));
    if (copy->LangDelim() != AComp->LangDelim()) copy->SetLangDelim(AComp->LangDelim());
    plat::TStringList* mine = AComp->GetPropListByType(PropType);
    const plat::TStringList* theirs = copy->GetPropListByType(PropType);
    if (mine && theirs) {
      mine->Clear();
      mine->AddStrings(*theirs);
    }
    return;
  }
}

// Copies each component by writing it to a stream and reading it back, so this manager owns all
// its entries even where Source just points at someone else's. The old entries are dropped once
// all copies exist.
void TLXBFileManager::Assign(const TLXBFileManager& Source) {
  if (&Source == this) return;
  std::vector<Entry> entries;
  for (const Entry& e : Source.lxList) {
    const std::string stream = WriteComponent(*e.comp);
    std::unique_ptr<TlxCustomLang> c = ReadComponent(stream, 0);
    entries.push_back(Entry{c.get(), std::move(c)});
  }
  lxList = std::move(entries);
  Owners.Clear();
  Owners.AddStrings(Source.Owners);
  FOwnerIndexValid = false;
  FixedLanguages.Clear();
  FixedLanguages.AddStrings(Source.FixedLanguages);
  CommentsFileName = Source.CommentsFileName;
}

// ---- component operations -------------------------------------------------------------------------

void TlxCustomLang::LoadAllFromBinaryFile(const std::string& FileName) {
  if (!Owner()) return;
  TLXBFileManager* shared = FLangDispatcher && FLangDispatcher->FLXBManager &&
                                    CompareIDs(FLangDispatcher->FileName(), FileName) == 0
                                ? FLangDispatcher->FLXBManager.get()
                                : nullptr;
  // Once the shared manager holds components, it stands for the file: an owner it does not list
  // keeps its data, and the file is not opened again. The steps after the branches run in that
  // case too.
  if (shared && shared->CompCount() > 0) {
    const int32_t i = shared->IndexOfOwner(OwnerClassName());
    if (i >= 0) {
      // The shared reader holds the file as read; a fresh copy keeps its components unchanged.
      std::unique_ptr<TlxCustomLang> copy =
          TLXBFileManager::ReadComponent(TLXBFileManager::WriteComponent(*shared->lxComponents(i)), 0,
                                         plat::ClassInfoOf(this));
      FLXBLoading = true;
      try {
        TLXBFileManager::ApplyCopy(this, copy.get());
      } catch (...) {
        FLXBLoading = false;
        throw;
      }
      FLXBLoading = false;
    }
  } else {
    TLXBFileManager m;
    m.LoadFromFile(this, OwnerClassName(), FileName);
  }
  UpdateStrCollections();
  FPropForChange = -1;
  ChangeLanguage();
}

void TlxCustomLang::LoadAllFromBinaryStream(std::string_view AStream) {
  TLXBFileManager m;
  m.LoadFromStream(this, OwnerClassName(), AStream);
  UpdateStrCollections();
  FPropForChange = -1;
  ChangeLanguage();
}

// Reads the file first so that entries of other owners are kept, then replaces or appends its own.
// The entry for this component is not owned, so it survives the end of the manager.
void TlxCustomLang::SaveAllToBinaryFile(const std::string& FileName) {
  std::unique_ptr<TLXBFileManager> m = TLXBFileManager::CreateByName(FileName);
  m->Add(this);
  m->SaveToFile(FileName);
}

void TlxCustomLang::LoadPropFromBinaryFile(TStringsType PropType, const std::string& FileName) {
  TLXBFileManager m;
  m.LoadPropFromFile(PropType, FileName, this, OwnerClassName());
  if (PropType == stStrings) UpdateStrCollections();
}

// ---- the dispatcher's file half ---------------------------------------------------------------------

namespace {
bool IsLxb(const std::string& name) { return TlxCustomLang::IsBinaryTranslationFile(name); }
}  // namespace

void TlxLangDispatcher::LoadAllFromFile(const std::string& AFileName) {
  if (IsLxb(AFileName)) {
    // Read and check the whole file first; only then change the components.
    auto m = std::make_unique<TLXBFileManager>();
    m->ReadAllFromFile(AFileName);
    FLXBManager = std::move(m);
    // LoadAllFromBinaryFile uses the shared manager just when the dispatcher's file name matches,
    // so the name is set for the length of the loop; otherwise each component would read the file
    // anew.
    const std::string previous = FFileName;
    FFileName = AFileName;
    try {
      // Walks over a copy of the list, so the loop stays valid if loading adds or removes a
      // component.
      for (TlxCustomLang* c : std::vector<TlxCustomLang*>(FLXComponents)) c->LoadAllFromBinaryFile(AFileName);
    } catch (...) {
      FFileName = previous;
      throw;
    }
    FFileName = previous;
  } else {
    const std::string bytes = ReadLanguageFile(AFileName, false);
    const std::vector<TlxCustomLang*> components = FLXComponents;
    // Read once into one INI file that every component takes its data from.
    std::unique_ptr<TlxMemIniFile> ini = ReadLanguageTextFile(bytes);
    // Declared after ini and therefore destroyed before it, so the shared pointer is cleared
    // before the file object goes, also when a load throws.
    struct Slot {
      explicit Slot(TlxMemIniFile* i) { SharedLangIni() = i; }
      ~Slot() { SharedLangIni() = nullptr; }
    } slot(ini.get());
    for (TlxCustomLang* c : components) c->LoadAllFromStream(bytes, true, true);
    // A second pass, so that no component switches its language before all have loaded.
    for (TlxCustomLang* c : components) {
      c->ExcludeProperties();
      c->FPropForChange = -1;
      c->ChangeLanguage();
    }
  }
  if (!FLXComponents.empty()) {
    TlxCustomLang* first = FLXComponents.front();
    // A list of its own, so that SetLangNames does not work from the first component's list while
    // it may be changing it.
    plat::TStringList names;
    names.AddStrings(*first->LangNames());
    SetLangNames(&names);
    SetNumOfLanguages(first->NumOfLanguages());
  }
  for (TlxCustomLang* c : std::vector<TlxCustomLang*>(FLXComponents)) c->Loaded();
}

void TlxLangDispatcher::LoadAllFromStream(std::string_view AStream) {
  // Checked whole before any component changes.
  TLXBFileManager check;
  check.ReadAllFromStream(AStream);
  // The check above is discarded; each component reads its own entry from the stream again.
  for (TlxCustomLang* c : std::vector<TlxCustomLang*>(FLXComponents)) c->LoadAllFromBinaryStream(AStream);
  if (!FLXComponents.empty()) {
    TlxCustomLang* first = FLXComponents.front();
    FNumOfLanguages = first->NumOfLanguages();
    FLangNames->Clear();
    FLangNames->AddStrings(*first->LangNames());
  }
}

void TlxLangDispatcher::SaveAllToFile(const std::string& FileName, const std::string& Delimiter) {
  for (TlxCustomLang* c : FLXComponents) c->SaveAllToFile(FileName, Delimiter);
}

void TlxLangDispatcher::SaveAllToBinaryFile(const std::string& FileName) {
  // One file with every registered component, written once.
  std::unique_ptr<TLXBFileManager> m = TLXBFileManager::CreateByName(FileName);
  // Replaces an entry read from the old file if its owner name matches without regard to case;
  // entries of owners not registered here are written back.
  for (TlxCustomLang* c : FLXComponents) m->Add(c);
  m->SaveToFile(FileName);
}

// Gives a component that has just joined the data of the dispatcher's file. When no file is named
// or found, it takes over the active language and nothing else.
void TlxLangDispatcher::LoadFileIntoNewComponent(TlxCustomLang* ALxLang) {
  std::string name = FFileName;
  if (!name.empty() && !plat::FileExists(name)) name = std::filesystem::absolute(name).string();
  if (name.empty() || !plat::FileExists(name)) {
    ALxLang->SetActiveLanguage(FActiveLanguage);
    return;
  }
  // Set directly, before the load, with 1 in place of a number outside the component's present
  // range: language 5 of 3 becomes 1.
  ALxLang->FActLang = FActiveLanguage >= 1 && FActiveLanguage <= ALxLang->FNumLang ? FActiveLanguage : 1;
  if (IsLxb(name)) {
    // The first component to need the file has it read; later ones take their data from the same
    // manager.
    if (!FLXBManager) {
      auto m = std::make_unique<TLXBFileManager>();
      m->ReadAllFromFile(name);
      FLXBManager = std::move(m);
    }
    ALxLang->LoadAllFromBinaryFile(name);
  } else {
    ALxLang->LoadAllFromFile(name, true);
  }
  // The dispatcher follows the component loaded last in its names and number of languages.
  FLangNames->Clear();
  FLangNames->AddStrings(*ALxLang->LangNames());
  FNumOfLanguages = ALxLang->NumOfLanguages();
}
