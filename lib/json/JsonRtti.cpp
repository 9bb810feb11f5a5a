/*
 * Converts values described by run-time type information to JSON and back. Writing has two routes
 * that must agree: Convert builds a node tree, while WriteText sends simple kinds and containers
 * straight to a text writer and falls back on Convert for the rest. Reading goes through FromJson,
 * which recurses into fields and elements and reports failure by returning false. In both
 * directions a converter registered for the exact type goes before the switch on the type's kind.
 * Class instances are tracked in an index of finished nodes and in converting_, the stack of
 * instances being converted, so a context holds state during a call.
 */
#include "lib/json/JsonRtti.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <ctime>

#include "platform/CodePage.h"
#include "platform/Format.h"

namespace qmjson {

using plat::TTypeInfo;

// The reflection layer's view of IJsonObject fields.
const plat::TTypeInfo* QmTypeInfo(IJsonObject*) {
  // Built on first use and kept for the life of the program. Convert and FromJson recognise this
  // type by comparing addresses, so there has to be a single descriptor.
  static const plat::TTypeInfo* const ti = [] {
    auto* t = new plat::TTypeInfo;
    t->Kind = plat::tkInterface;
    t->Name = "IJsonObject";
    plat::typeinfo_detail::FillLifecycle<IJsonObject>(*t);
    return t;
  }();
  return ti;
}

namespace {

std::u16string FromDigits(const char* b, const char* e) { return std::u16string(b, e); }

// Restores a value to its type's empty value.
void ResetValue(const TTypeInfo* type, void* value) {
  // The storage must already hold a constructed value, because it is destroyed before a new one is
  // constructed in the same place.
  type->Destroy(value);
  type->Construct(value);
}

int64_t Int32Data(const TTypeInfo* type, const void* value) {
  // The 32-bit data, sign-extended: unsigned values from 2^31 up come out negative.
  return static_cast<int32_t>(static_cast<uint32_t>(plat::ReadOrdinal(type, value)));
}

// Stricter than the number parser it calls: blanks, tabs and the hex markers $ and x are refused,
// as are empty text and characters beyond ASCII. "42" passes, while "$2A" and " 42" do not. Use v
// only when the result is true.
bool ParseIntText(const std::u16string& s, int64_t& v) {
  std::string a;
  for (char16_t c : s) {
    if (c > 127) return false;
    a.push_back(static_cast<char>(c));
  }
  return plat::TryStrToInt64(a, v) && !a.empty() && a.find_first_of(" \t$xX") == std::string::npos;
}

// Keeps an instance on the converting stack for as long as the guard lives. The destructor pops
// the last entry, so guards must nest; it also runs when a getter or converter throws, which keeps
// a stale entry from hiding that instance later.
struct ConvertingGuard {
  std::vector<const plat::TObject*>& v;
  ConvertingGuard(std::vector<const plat::TObject*>& vec, const plat::TObject* o) : v(vec) { v.push_back(o); }
  ~ConvertingGuard() { v.pop_back(); }
};

// Frees the class instances held by a dynamic array that FromJson built and then discarded.
void FreeCreatedInstances(const TTypeInfo* arrayType, void* array) {
  const plat::TDynArrayInfo* da = arrayType->DynArray;
  if (da->ElType->Kind != plat::tkClass) return;
  size_t n = da->Length(array);
  for (size_t i = 0; i < n; ++i) {
    void* slot = da->Item(array, i);
    // Deleting null does nothing, so slots that were not reached before the failure need no test.
    // The slot is then cleared so that the discarded array is not left with a dangling pointer.
    delete da->ElType->ReadObject(slot);
    da->ElType->WriteObject(slot, nullptr);
  }
}

}  // namespace

// ---- dates, GUIDs, variants --------------------------------------------------------------------

int64_t DateTimeToUnixMillis(TDateTime dt) { return plat::LocalToUnixMillis(dt); }

TDateTime UnixMillisToDateTime(int64_t ms) { return plat::UnixMillisToLocal(ms); }

std::u16string GuidToText(const plat::TGUID& g) {
  char buf[40];
  // Gives lower-case hex without braces: 32 digits and 4 hyphens make the 36 characters copied
  // below, and the terminating zero still fits in the buffer.
  std::snprintf(buf, sizeof buf, "%.8x-%.4x-%.4x-%.2x%.2x-%.2x%.2x%.2x%.2x%.2x%.2x", g.D1, g.D2, g.D3,
                g.D4[0], g.D4[1], g.D4[2], g.D4[3], g.D4[4], g.D4[5], g.D4[6], g.D4[7]);
  return FromDigits(buf, buf + 36);
}

// Accepts exactly the 8-4-4-4-12 layout that GuidToText writes, with hex digits in either case.
// The digits are collected first and g is assigned after the whole text has passed, so a failure
// leaves g unchanged.
bool GuidFromText(std::u16string_view s, plat::TGUID& g) {
  if (s.size() != 36) return false;
  uint8_t nib[32];
  int n = 0;
  for (size_t i = 0; i < 36; ++i) {
    char16_t c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != u'-') return false;
      continue;
    }
    int v = (c >= u'0' && c <= u'9') ? c - u'0'
            : (c >= u'a' && c <= u'f') ? c - u'a' + 10
            : (c >= u'A' && c <= u'F') ? c - u'A' + 10
                                       : -1;
    if (v < 0) return false;
    nib[n++] = static_cast<uint8_t>(v);
  }
  // Joins count hex digits into a number, most significant first: the digits 1, a, 2, b give
  // 0x1a2b. The 32 digits are split as 0-7 for D1, 8-11 for D2, 12-15 for D3, and then two for
  // each byte of D4, so D4[1] comes from digits 18 and 19.
  auto take = [&](int from, int count) {
    uint32_t v = 0;
    for (int i = 0; i < count; ++i) v = (v << 4) | nib[from + i];
    return v;
  };
  g.D1 = take(0, 8);
  g.D2 = static_cast<uint16_t>(take(8, 4));
  g.D3 = static_cast<uint16_t>(take(12, 4));
  for (int i = 0; i < 8; ++i) g.D4[i] = static_cast<uint8_t>(take(16 + 2 * i, 2));
  return true;
}

// Empty and null variants give an empty handle. Dates become integer milliseconds, as the
// context's date converter writes them, and a type outside the list throws instead of being
// dropped.
IJsonObject VariantToJson(const plat::TVariant& v) {
  using namespace plat;
  switch (v.VType) {
    case varEmpty: case varNull: return {};
    case varSmallint: case varInteger: case varShortInt: case varByte: case varWord:
    case varLongWord: case varInt64: case varUInt64:
      return TJsonObject::Create(static_cast<long long>(v.i));
    case varSingle: case varDouble: return TJsonObject::Create(v.d);
    case varCurrency: return TJsonObject::CreateCurrency(v.i);
    case varDate: return TJsonObject::Create(static_cast<long long>(qmjson::DateTimeToUnixMillis(TDateTime(v.d))));
    case varOleStr: case varString: case varUString: return TJsonObject::Create(v.s);
    case varBoolean: return TJsonObject::Create(v.i != 0);
    default:
      throw EJsonException("Unsuported variant data type: " + std::to_string(v.VType));
  }
}

// ---- context -----------------------------------------------------------------------------------

TJsonRttiContext::TJsonRttiContext() {
  const TTypeInfo* tBool = plat::TypeInfoOf<bool>();
  const TTypeInfo* tDate = plat::TypeInfoOf<TDateTime>();
  const TTypeInfo* tGuid = plat::TypeInfoOf<plat::TGUID>();
  // Kept so that WriteText can recognise these types by comparing addresses, without a map lookup
  // for each value.
  fBoolType = tBool;
  fDateType = tDate;
  fGuidType = tGuid;

  SerialToJson[tBool] = [](TJsonRttiContext&, const void* v, const IJsonObject&) {
    // The byte is read as unsigned char because reading a bool whose storage holds something other
    // than 0 or 1 is undefined in C++.
    return TJsonObject::Create(*static_cast<const unsigned char*>(v) != 0);  // any non-zero byte
  };
  SerialFromJson[tBool] = [](TJsonRttiContext& ctx, const IJsonObject& o, void* v) -> bool {
    if (!o) return false;
    switch (o->DataType()) {
      case stBoolean: *static_cast<bool*>(v) = o->AsBoolean(); return true;
      case stInt: *static_cast<bool*>(v) = o->AsInteger() != 0; return true;
      case stString: {
        // Text such as "1" or "true" is parsed and the result converted by a second call. Text
        // that parses to another string is refused, so the second call cannot come back here and
        // the recursion ends after one step.
        IJsonObject p = ParseJson(o->AsString());
        if (!p || p->DataType() == stString) return false;
        return ctx.SerialFromJson[plat::TypeInfoOf<bool>()](ctx, p, v);
      }
      default: return false;
    }
  };
  SerialToJson[tDate] = [](TJsonRttiContext&, const void* v, const IJsonObject&) {
    return TJsonObject::Create(static_cast<long long>(qmjson::DateTimeToUnixMillis(*static_cast<const TDateTime*>(v))));
  };
  // An integer is taken as Unix milliseconds, the form the writer above produces; a string goes to
  // the date parser. An empty handle or another kind fails, and since FromJson resets the value
  // before calling a converter, the date is then left at its empty value.
  SerialFromJson[tDate] = [](TJsonRttiContext&, const IJsonObject& o, void* v) -> bool {
    if (!o) return false;
    if (o->DataType() == stInt) {
      *static_cast<TDateTime*>(v) = qmjson::UnixMillisToDateTime(o->AsInteger());
      return true;
    }
    if (o->DataType() == stString)
      return plat::TryStrToDateTime(plat::Utf16ToUtf8(o->AsString()), *static_cast<TDateTime*>(v));
    return false;
  };
  SerialToJson[tGuid] = [](TJsonRttiContext&, const void* v, const IJsonObject&) {
    return TJsonObject::Create(GuidToText(*static_cast<const plat::TGUID*>(v)));
  };
  SerialFromJson[tGuid] = [](TJsonRttiContext&, const IJsonObject& o, void* v) -> bool {
    auto* g = static_cast<plat::TGUID*>(v);
    // A missing or null member counts as success and gives a zeroed GUID, unlike the Boolean and
    // date converters, which fail on an empty handle.
    if (!o || o->DataType() == stNull) {
      *g = plat::TGUID{};
      return true;
    }
    if (o->DataType() == stString) return GuidFromText(o->AsString(), *g);
    return false;
  };
}

TJsonRttiContext::~TJsonRttiContext() = default;

IJsonObject TJsonRttiContext::ToJson(const TTypeInfo* type, const void* value, const IJsonObject& index) {
  bool omit = false;
  // The omit flag is dropped here, so a caller sees an omitted value as an empty handle.
  return Convert(type, value, index, omit);
}

// Builds the tree node for one value. An empty handle alone does not mean that the value is to be
// left out, since a null class reference gives one too; omit tells the two apart, and containers
// skip an item only when it is set. The index may be empty, in which case instances reached twice
// are converted twice.
IJsonObject TJsonRttiContext::Convert(const TTypeInfo* type, const void* value, const IJsonObject& index,
                                      bool& omit) {
  using namespace plat;
  omit = false;
  if (!type) return {};
  auto conv = SerialToJson.find(type);
  if (conv != SerialToJson.end()) return conv->second(*this, value, index);
  switch (type->Kind) {
    case tkInteger:
    case tkEnumeration:
    case tkSet:
      return TJsonObject::Create(static_cast<long long>(Int32Data(type, value)));
    case tkInt64:
      return TJsonObject::Create(static_cast<long long>(ReadOrdinal(type, value)));
    case tkChar: {
      // One byte in code page 1252 becomes UTF-16 text; FromJson uses the same code page for the
      // way back.
      char ch = *static_cast<const char*>(value);
      return TJsonObject::Create(CodePageToUtf16(std::string_view(&ch, 1), 1252));
    }
    case tkWChar:
      return TJsonObject::Create(std::u16string(1, *static_cast<const char16_t*>(value)));
    case tkFloat:
      switch (type->FloatType) {
        case ftComp: return TJsonObject::Create(static_cast<long long>(static_cast<const TComp*>(value)->value));
        case ftCurr: return TJsonObject::CreateCurrency(static_cast<const TCurrency*>(value)->scaled);
        default: return TJsonObject::Create(ReadFloat(type, value));
      }
    case tkLString: {
      const auto& s = *static_cast<const std::string*>(value);
      // Code page 0 is treated as UTF-8, like 65001. WriteText and FromJson make the same choice,
      // so the three places must change together.
      return TJsonObject::Create(type->CodePage == 65001 || type->CodePage == 0 ? Utf8ToUtf16(s)
                                                                                : CodePageToUtf16(s, type->CodePage));
    }
    case tkUString:
    case tkWString:
    case tkString:
      return TJsonObject::Create(*static_cast<const std::u16string*>(value));
    case tkClass: {
      const TObject* obj = type->ReadObject(value);
      if (!obj) return {};
      return InstanceNode(type, obj, index, omit);
    }
    case tkRecord: {
      IJsonObject node = TJsonObject::Create(stObject);
      TJsonTableString* t = node->AsObject();
      for (const TPropInfo& f : type->Record->Fields) {
        bool skip = false;
        IJsonObject v;
        if (const void* addr = f.GetFieldAddr(value)) {
          v = Convert(f.PropType, addr, index, skip);
        } else {
          // Without a field address the value has to come from the getter, so it is read into a
          // temporary of the property's type, which lives until its node is built.
          TTypedValue tmp(f.PropType);
          f.GetValue(value, tmp.Data());
          v = Convert(f.PropType, tmp.Data(), index, skip);
        }
        if (!skip) t->PutO(Utf8ToUtf16(f.Name), v);
      }
      return node;
    }
    case tkArray: {
      IJsonObject node = TJsonObject::Create(stArray);
      const TArrayInfo* ai = type->Array;
      for (size_t i = 0; i < ai->ElCount; ++i) {
        bool skip = false;
        // Elements lie next to each other, so the address is the start plus the index times the
        // element size: with a size of 4, element 2 is at offset 8.
        IJsonObject v = Convert(ai->ElType, static_cast<const char*>(value) + i * ai->ElType->Size, index, skip);
        if (!skip) node->AsArray()->Add(v);
      }
      return node;
    }
    case tkDynArray: {
      IJsonObject node = TJsonObject::Create(stArray);
      const TDynArrayInfo* da = type->DynArray;
      size_t n = da->Length(value);
      for (size_t i = 0; i < n; ++i) {
        bool skip = false;
        IJsonObject v = Convert(da->ElType, da->ItemAt(value, i), index, skip);
        if (!skip) node->AsArray()->Add(v);
      }
      return node;
    }
    case tkInterface:
      // A JSON field is passed through as the node it holds. Other interface types have no JSON
      // form and give an empty handle, which the containers still store.
      if (type == TypeInfoOf<IJsonObject>()) return *static_cast<const IJsonObject*>(value);
      return {};
    case tkClassRef: {
      const TClassInfo* cls = *static_cast<const TClassInfo* const*>(value);
      if (!cls) return {};
      return TJsonObject::Create(Utf8ToUtf16(cls->QualifiedName()));
    }
    case tkVariant:
      return VariantToJson(*static_cast<const TVariant*>(value));
    default:
      return {};
  }
}

namespace {

// A record's fields in the order its JSON object lists its members (the member table's order,
// not the declaration's), worked out once per record type and thread, with each name as the text
// writer writes it (quoted, then ':'; without and with escapes), so that a record written many
// times does not quote its names anew each time.
struct TMember {
  const plat::TPropInfo* field;
  std::string key[2];  // [escape]; empty for a name beyond ASCII, written the long way
};

// Finds the order by putting the field names into a real JSON table and walking it, so the text
// route lists members as the tree route does. The cache keeps pointers into record->Fields, so the
// record's type information must outlive the thread's use of it and its field list must not
// change.
const std::vector<TMember>& MemberOrder(const plat::TRecordInfo* record) {
  thread_local std::unordered_map<const plat::TRecordInfo*, std::vector<TMember>> orders;
  auto found = orders.find(record);
  // WriteText holds this reference while nested records add entries of their own. That works
  // because an unordered_map does not move its elements when it grows; a container that does would
  // break the loop and the key views taken from it.
  if (found != orders.end()) return found->second;
  IJsonObject table = TJsonObject::Create(stObject);
  std::unordered_map<std::u16string, const plat::TPropInfo*> byName;
  for (const plat::TPropInfo& f : record->Fields) {
    std::u16string name = plat::Utf8ToUtf16(f.Name);
    table->AsObject()->PutO(name, {});
    byName[name] = &f;  // a repeated name holds the last field's value in its first place
  }
  std::vector<TMember> order;
  table->AsObject()->ForEach([&](const TJsonMember* e) {
    TMember m{byName[e->Name()], {}};
    const std::string& name = m.field->Name;
    if (std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 128; })) {
      for (int escape = 0; escape < 2; ++escape) {
        TJsonTextWriter key(escape != 0);
        key.StringUtf8(name, 0, ':');
        m.key[escape] = key.Take();
      }
    }
    order.push_back(std::move(m));
  });
  return orders.emplace(record, std::move(order)).first->second;
}

}  // namespace

// Writes text directly, building nodes just for the kinds that need them. If the top value itself
// is left out, nothing is written for it.
std::string TJsonRttiContext::ToJsonText(const TTypeInfo* type, const void* value, bool escape) {
  TJsonTextWriter w(escape);
  IJsonObject index;
  // True when the map holds exactly the three types the constructor registered. WriteText can then
  // skip the lookup for other types. Adding a converter for a fourth type before the call turns
  // the shortcut off.
  fOwnConvertersOnly = SerialToJson.size() == 3 && SerialToJson.count(fBoolType) && SerialToJson.count(fDateType) &&
                       SerialToJson.count(fGuidType);
  // A converter registered meanwhile (by one of them) is looked up again.
  struct TReset {
    bool& flag;
    // Runs on an exception as well, so the shortcut does not outlast the call. With the flag
    // false, WriteText looks types up in the map whenever it is not empty.
    ~TReset() { flag = false; }
  } reset{fOwnConvertersOnly};
  WriteText(w, type, value, index, nullptr, true);
  return w.Take();
}

// Returns whether anything was written. The comma and key belong to the value and are written by
// this call, so a value left out leaves no trace, and the caller clears its "first" flag only
// after a true result. If the first of two members is omitted, the second is still written without
// a comma.
bool TJsonRttiContext::WriteText(TJsonTextWriter& w, const TTypeInfo* type, const void* value, IJsonObject& index,
                                 const std::string* name, bool first, std::string_view key) {
  using namespace plat;
  // Must run once, and only when the value is certain to follow, because the writer's output is
  // not taken back. An empty key means the name has no prepared form and is quoted here, with the
  // comma before it and the colon after it.
  auto head = [&] {
    if (name && key.empty()) {
      w.StringUtf8(*name, first ? 0 : ',', ':');
      return;
    }
    if (!first) w.Put(',');
    if (name) w.Raw(key);
  };
  // The tree's way, for what has no direct form here.
  auto viaTree = [&](const std::function<IJsonObject()>& make) {
    // The index is created at the first value that needs it, so plain data costs no table. It has
    // to exist before make runs, because the converter receives it, and it is shared by the rest
    // of the text so that a repeated instance finds its node.
    if (!index) index = TJsonObject::Create(stObject);
    IJsonObject v = make();
    // A method node, or one whose processing flag is set, is left out like a back reference. The
    // test comes before head, so no comma or key has been written yet.
    if (v && (v->DataType() == stMethod || v->GetProcessing())) return false;
    head();
    w.Value(v.get());
    return true;
  };
  if (!type) {
    head();
    w.Null();
    return true;
  }
  if (fOwnConvertersOnly ? type == fBoolType || type == fDateType || type == fGuidType : !SerialToJson.empty()) {
    // The constructor's Boolean and date converters are written here, whatever function they hold.
    auto conv = type == fGuidType || !fOwnConvertersOnly ? SerialToJson.find(type) : SerialToJson.end();
    if (fOwnConvertersOnly || conv != SerialToJson.end()) {
      if (type == fBoolType) {
        head();
        w.Bool(*static_cast<const unsigned char*>(value) != 0);
        return true;
      }
      if (type == fDateType) {
        head();
        w.Int(qmjson::DateTimeToUnixMillis(*static_cast<const TDateTime*>(value)));
        return true;
      }
      return viaTree([&] { return conv->second(*this, value, index); });
    }
  }
  switch (type->Kind) {
    case tkInteger:
    case tkEnumeration:
    case tkSet:
      head();
      w.Int(Int32Data(type, value));
      return true;
    case tkInt64:
      head();
      w.Int(static_cast<long long>(ReadOrdinal(type, value)));
      return true;
    case tkFloat:
      head();
      switch (type->FloatType) {
        case ftComp: w.Int(static_cast<const TComp*>(value)->value); break;
        case ftCurr: w.Currency(static_cast<const TCurrency*>(value)->scaled); break;
        default: w.Double(ReadFloat(type, value)); break;
      }
      return true;
    case tkLString: {
      const auto& s = *static_cast<const std::string*>(value);
      head();
      if (type->CodePage == 65001 || type->CodePage == 0)
        w.StringUtf8(s);
      else
        w.String(CodePageToUtf16(s, type->CodePage));
      return true;
    }
    case tkUString:
    case tkWString:
    case tkString:
      head();
      w.String(*static_cast<const std::u16string*>(value));
      return true;
    case tkRecord: {
      head();
      w.Put('{');
      bool none = true;
      const bool escapes = w.Escapes();
      for (const TMember& m : MemberOrder(type->Record)) {
        const TPropInfo* f = m.field;
        // A view into the cached member, picked by the writer's escape setting. It is empty for a
        // name beyond ASCII, which makes head quote the name itself.
        const std::string_view key = m.key[escapes ? 1 : 0];
        bool written;
        if (const void* addr = f->GetFieldAddr(value)) {
          written = WriteText(w, f->PropType, addr, index, &f->Name, none, key);
        } else {
          TTypedValue tmp(f->PropType);
          f->GetValue(value, tmp.Data());
          written = WriteText(w, f->PropType, tmp.Data(), index, &f->Name, none, key);
        }
        if (written) none = false;
      }
      w.Put('}');
      return true;
    }
    case tkArray: {
      head();
      w.Put('[');
      const TArrayInfo* ai = type->Array;
      bool none = true;
      for (size_t i = 0; i < ai->ElCount; ++i)
        if (WriteText(w, ai->ElType, static_cast<const char*>(value) + i * ai->ElType->Size, index, nullptr, none))
          none = false;
      w.Put(']');
      return true;
    }
    case tkDynArray: {
      head();
      w.Put('[');
      const TDynArrayInfo* da = type->DynArray;
      bool none = true;
      for (size_t i = 0, n = da->Length(value); i < n; ++i)
        if (WriteText(w, da->ElType, da->ItemAt(value, i), index, nullptr, none)) none = false;
      w.Put(']');
      return true;
    }
    // Characters, class instances, interfaces, class references and variants come here. Everything
    // below an instance is then built as a tree, not written directly.
    default: {
      bool omit = false;
      IJsonObject v;
      if (!index) index = TJsonObject::Create(stObject);
      // Convert runs before viaTree because an omitted value and a null one both come back as an
      // empty handle: the first must write nothing, the second goes on to the writer.
      v = Convert(type, value, index, omit);
      if (omit) return false;
      return viaTree([&] { return v; });
    }
  }
}

// Turns an instance into an object node. For A holding B holding A, the stack is A, B when A is
// met again, so B's member is left out. An instance reached twice side by side is not on the stack
// the second time and gets the node already in the index.
IJsonObject TJsonRttiContext::InstanceNode(const TTypeInfo* type, const plat::TObject* obj,
                                           const IJsonObject& index, bool& omit) {
  // This test has to come before the index lookup: the index already holds the unfinished node of
  // an instance being converted, and returning it would make the tree contain itself.
  for (const plat::TObject* o : converting_)
    if (o == obj) {
      omit = true;  // a back reference to an instance still being converted
      return {};
    }
  char key[24];
  // The key is the address in decimal; 24 characters hold the 20 digits of the largest 64-bit
  // value. An index is therefore valid only while its instances live, since a new instance at a
  // reused address would get the old node.
  auto r = std::to_chars(key, key + sizeof key, reinterpret_cast<uintptr_t>(obj));
  std::u16string k(key, r.ptr);
  TJsonTableString* map = index ? index->AsObject() : nullptr;
  if (map) {
    IJsonObject seen = map->GetO(k);
    if (seen) return seen;
  }
  IJsonObject node = TJsonObject::Create(stObject);
  if (map) map->PutO(k, node);
  // The run-time class is preferred, so a derived instance in a base-class field is written with
  // its own properties. The declared class is used when no run-time information is found.
  const plat::TClassInfo* cls = plat::ClassInfoOf(obj);
  if (!cls) cls = type->Class;
  ConvertingGuard guard(converting_, obj);
  TJsonTableString* t = node->AsObject();
  for (const plat::TPropInfo* p : cls->AllProps()) {
    bool skip = false;
    IJsonObject v;
    if (const void* addr = p->GetFieldAddr(static_cast<const void*>(obj))) {
      v = Convert(p->PropType, addr, index, skip);
    } else {
      plat::TTypedValue tmp(p->PropType);
      p->GetValue(static_cast<const void*>(obj), tmp.Data());
      v = Convert(p->PropType, tmp.Data(), index, skip);
    }
    if (!skip) t->PutO(plat::Utf8ToUtf16(p->Name), v);
  }
  return node;
}

// Stops at the first member that fails, and fields filled before it keep their new values. A
// member that is not in the object is still passed to FromJson, so the field's type decides
// whether its absence is an error.
bool TJsonRttiContext::FillFields(const std::vector<const plat::TPropInfo*>& props, void* inst,
                                  const IJsonObject& obj) {
  TJsonTableString* t = obj->AsObject();
  for (const plat::TPropInfo* p : props) {
    IJsonObject member = t->GetO(plat::Utf8ToUtf16(p->Name));
    if (void* addr = p->GetFieldAddr(inst)) {
      if (!FromJson(p->PropType, member, addr)) return false;
      continue;
    }
    if (!p->SetFn) continue;  // read-only: nothing to fill
    plat::TTypedValue tmp(p->PropType);
    // The current value is loaded first so that a class-typed property fills the instance it
    // already holds instead of creating another. The setter runs only after the conversion
    // succeeds.
    p->GetValue(inst, tmp.Data());
    if (!FromJson(p->PropType, member, tmp.Data())) return false;
    p->SetValue(inst, tmp.Data());
  }
  return true;
}

bool TJsonRttiContext::FillInstance(const plat::TClassInfo* cls, plat::TObject* inst, const IJsonObject& obj) {
  return FillFields(cls->AllProps(), static_cast<void*>(inst), obj);
}

// Reads one value and returns false when the JSON does not fit the type. What a failure leaves
// behind depends on the kind: plain numbers and dynamic arrays keep their old value, records and
// types with a converter are reset first, and fixed arrays and instances may be partly filled.
bool TJsonRttiContext::FromJson(const TTypeInfo* type, const IJsonObject& obj, void* value) {
  using namespace plat;
  if (!type) return false;
  auto conv = SerialFromJson.find(type);
  if (conv != SerialFromJson.end()) {
    ResetValue(type, value);
    return conv->second(*this, obj, value);
  }
  TJsonType jt = ValueTypeOf(obj);
  // A string holding JSON of a scalar kind is parsed and converted again (a string result fails).
  auto fromText = [&]() -> bool {
    IJsonObject p = ParseJson(obj->AsString());
    if (!p || p->DataType() == stString) return false;
    return FromJson(type, p, value);
  };
  switch (type->Kind) {
    case tkInteger:
    case tkEnumeration: {
      if (jt == stBoolean || jt == stInt) {
        int64_t i = obj->AsInteger();
        // Checked before writing, so a number outside the type's bounds fails instead of wrapping:
        // with bounds 0 to 255, 300 is refused and the old value stays.
        if (i < type->MinValue || i > type->MaxValue) return false;
        WriteOrdinal(type, value, i);
        return true;
      }
      return jt == stString && fromText();
    }
    case tkInt64: {
      if (jt == stInt) {
        WriteOrdinal(type, value, obj->AsInteger());
        return true;
      }
      int64_t i;
      if (jt == stString && ParseIntText(obj->AsString(), i)) {
        WriteOrdinal(type, value, i);
        return true;
      }
      return false;
    }
    case tkFloat: {
      if (jt == stDouble || jt == stCurrency || jt == stInt) {
        switch (type->FloatType) {
          case ftComp: static_cast<TComp*>(value)->value = obj->AsInteger(); break;
          case ftCurr: static_cast<TCurrency*>(value)->scaled = obj->AsCurrency(); break;
          default: WriteFloat(type, value, obj->AsDouble()); break;
        }
        return true;
      }
      return jt == stString && fromText();
    }
    case tkSet:
      if (jt != stInt) return false;
      // Undoes the sign extension used when writing. A set with just bit 31 is written as
      // -2147483648, and the cast turns that back into 2147483648, the same 32 bits.
      WriteOrdinal(type, value, static_cast<uint32_t>(obj->AsInteger()));
      return true;
    case tkChar: {
      if (jt != stString) return false;
      std::u16string s = obj->AsString();
      // Exactly one UTF-16 unit is required, so empty text and a character stored as a surrogate
      // pair are both refused.
      if (s.size() != 1) return false;
      std::string b = Utf16ToCodePage(s, 1252);
      *static_cast<char*>(value) = b.empty() ? '?' : b[0];
      return true;
    }
    case tkWChar: {
      if (jt != stString) return false;
      std::u16string s = obj->AsString();
      if (s.size() != 1) return false;
      *static_cast<char16_t*>(value) = s[0];
      return true;
    }
    case tkLString:
    case tkUString:
    case tkWString:
    case tkString: {
      if (jt == stObject || jt == stArray) return false;
      // Null gives an empty string, and numbers and Booleans are taken in their text form; only
      // objects and arrays are refused.
      std::u16string s = jt == stNull ? std::u16string() : obj->AsString();
      if (type->Kind == tkLString)
        *static_cast<std::string*>(value) =
            type->CodePage == 65001 || type->CodePage == 0 ? Utf16ToUtf8(s) : Utf16ToCodePage(s, type->CodePage);
      else
        *static_cast<std::u16string*>(value) = std::move(s);
      return true;
    }
    case tkClass: {
      if (jt == stNull) {
        type->WriteObject(value, nullptr);
        return true;
      }
      if (jt != stObject) return false;  // an instance already held stays with its owner
      TObject* inst = type->ReadObject(value);
      if (!inst) {
        if (!type->Class->Create) return false;
        inst = type->Class->Create();
        // Stored before it is filled, so that after a failure the new instance can still be
        // reached through the slot. FreeCreatedInstances depends on this.
        type->WriteObject(value, inst);
      }
      const TClassInfo* cls = ClassInfoOf(inst);
      return FillInstance(cls ? cls : type->Class, inst, obj);
    }
    case tkRecord: {
      ResetValue(type, value);
      if (jt != stObject) return false;
      std::vector<const TPropInfo*> fields;
      for (const TPropInfo& f : type->Record->Fields) fields.push_back(&f);
      return FillFields(fields, value, obj);
    }
    case tkArray: {
      const TArrayInfo* ai = type->Array;
      // A fixed array needs exactly as many JSON elements as it has; a shorter or longer one fails
      // before any element is changed.
      if (jt != stArray || obj->AsArray()->Length() != static_cast<int>(ai->ElCount)) return false;
      for (size_t i = 0; i < ai->ElCount; ++i)
        if (!FromJson(ai->ElType, obj->AsArray()->GetO(static_cast<int>(i)),
                      static_cast<char*>(value) + i * ai->ElType->Size))
          return false;
      return true;
    }
    case tkDynArray: {
      const TDynArrayInfo* da = type->DynArray;
      if (jt == stNull) {
        da->SetLength(value, 0);
        return true;
      }
      // The elements are built in a temporary and assigned at the end, so a failure halfway leaves
      // the caller's array as it was. The temporary starts out empty, so class instances found in
      // it were created by this call and may be deleted on failure.
      TTypedValue tmp(type);
      if (jt == stArray) {
        TJsonArray* a = obj->AsArray();
        da->SetLength(tmp.Data(), static_cast<size_t>(a->Length()));
        for (int i = 0; i < a->Length(); ++i)
          if (!FromJson(da->ElType, a->GetO(i), da->Item(tmp.Data(), static_cast<size_t>(i)))) {
            FreeCreatedInstances(type, tmp.Data());
            return false;
          }
      } else {
        // A single value that is not an array is read as an array of one: 7 gives the same result
        // as [7].
        da->SetLength(tmp.Data(), 1);
        if (!FromJson(da->ElType, obj, da->Item(tmp.Data(), 0))) {
          FreeCreatedInstances(type, tmp.Data());
          return false;
        }
      }
      type->Assign(value, tmp.Data());
      return true;
    }
    case tkInterface:
      if (type != TypeInfoOf<IJsonObject>()) return false;
      *static_cast<IJsonObject*>(value) = obj ? obj : TJsonObject::Create(stNull);
      return true;
    case tkClassRef: {
      if (jt != stString) return false;
      // The reverse of writing a class reference, which stores the qualified name; a name that
      // finds no class fails and leaves the old reference in place.
      const TClassInfo* cls = FindQualifiedClass(Utf16ToUtf8(obj->AsString()));
      if (!cls) return false;
      *static_cast<const TClassInfo**>(value) = cls;
      return true;
    }
    case tkVariant: {
      auto* v = static_cast<TVariant*>(value);
      switch (jt) {
        case stBoolean: *v = TVariant::Of(obj->AsBoolean()); return true;
        case stDouble: case stCurrency: *v = TVariant::Of(obj->AsDouble()); return true;
        case stInt: *v = TVariant::Of(static_cast<int64_t>(obj->AsInteger())); return true;
        case stString: *v = TVariant::Of(obj->AsString()); return true;
        // Null, objects and arrays clear the variant and still report failure, which also stops
        // the filling of a record or instance that holds it.
        default: *v = TVariant(); return false;
      }
    }
    default:
      return false;
  }
}

IJsonObject ObjectToJson(const plat::TObject* obj, TJsonRttiContext* ctx) {
  TJsonRttiContext local;
  TJsonRttiContext& c = ctx ? *ctx : local;
  // A new index for each call, so instances are shared within one result but not between calls,
  // even when the caller passes the same context again.
  IJsonObject index = TJsonObject::Create(stObject);
  if (!obj) return {};
  // The declared type is plain TObject, and InstanceNode finds the actual class at run time. The
  // address of the local pointer is passed because Convert expects the place that holds the
  // reference, not the instance.
  return c.ToJson(plat::TypeInfoOf<plat::TObject*>(), &obj, index);
}

}  // namespace qmjson
