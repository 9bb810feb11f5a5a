// The value: making values (a value, its payload and its text in one block), conversions between
// the types, the whole-value operations (clear, pack, clone, merge, compare, format), the free
// operations and the enumeration of a value's members or elements. Paths and parsing are the
// parser's (JsonParser.cpp), writing the writer's (JsonWriter.cpp); the member table lives in
// JsonTable.cpp, arrays in JsonArray.cpp, and the values made in a parsed document's memory with
// the document (JsonDocument.cpp).
//
// A value is edited by one thread at a time; FProcessing guards a clear or pack that reaches the
// value again through its own members.

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "lib/json/Json.h"
#include "lib/json/JsonAlloc.h"
#include "lib/json/JsonText.h"
#include "lib/json/JsonWriter.h"

namespace qmjson {

namespace {

// Sets the processing flag for a scope, lowering it on every exit.
class ProcessingGuard {
 public:
  explicit ProcessingGuard(bool& flag) : flag_(flag) { flag_ = true; }
  ~ProcessingGuard() { flag_ = false; }

 private:
  // Bound to the value's own FProcessing, so a guard must not outlive the value whose flag it
  // raises.
  bool& flag_;
};

constexpr double kInt64Max = 9223372036854775807.0;  // 2^63, rounds up

// Nearest integer, halves to even; NaN gives 0 and values beyond the 64-bit range saturate.
int64_t RoundToInt64(double v) {
  if (std::isnan(v)) return 0;
  // Under the default rounding mode halves go to the even neighbour: 2.5 gives 2 and 3.5 gives 4.
  double r = std::nearbyint(v);
  // The limits are tested differently on purpose: 2^63 itself does not fit an int64_t, so equality
  // already saturates, while -2^63 fits exactly and may go on to the cast.
  if (r >= kInt64Max) return INT64_MAX;
  if (r < -kInt64Max) return INT64_MIN;
  return static_cast<int64_t>(r);
}

// Currency to the nearest integer, halves to even.
int64_t CurrencyToInteger(int64_t c) {
  // Division truncates toward zero and the remainder takes the sign of c, so each sign has its own
  // correction. 25000 (2.5) has q = 2, which is even, and stays 2; 35000 has q = 3 and becomes 4;
  // -35000 has q = -3 and becomes -4.
  int64_t q = c / 10000, r = c % 10000;
  if (r > 5000 || (r == 5000 && (q & 1))) ++q;
  if (r < -5000 || (r == -5000 && (q & 1))) --q;
  return q;
}

// ASCII copy of a text made only of number characters; false for anything else.
bool NumberAscii(std::u16string_view s, std::string& out) {
  out.clear();
  for (char16_t c : s) {
    // The text ends at its first NUL, so whatever follows one does not count against the number.
    if (c == 0) break;
    // The range is the one thing tested here. Letters and blanks pass into the copy, and the
    // callers refuse them by requiring their scan to reach the end.
    if (c > 127) return false;
    out.push_back(static_cast<char>(c));
  }
  return true;
}

// Whole text an integer: optional sign and at least one digit.
bool TextToInt(std::u16string_view s, int64_t& v) {
  // Reads the sign by hand and the digits as an unsigned magnitude, because the magnitude of the
  // smallest value, 9223372036854775808, does not fit a signed 64-bit integer. `v` is set only on
  // success.
  std::string a;
  if (!NumberAscii(s, a) || a.empty()) return false;
  const char* p = a.data();
  const char* e = p + a.size();
  bool neg = false;
  // Compares the sign and steps over it in one expression; a '+' leaves `neg` false.
  if (*p == '+' || *p == '-') neg = *p++ == '-';
  if (p == e) return false;
  uint64_t u = 0;
  auto [end, ec] = std::from_chars(p, e, u);
  // The unsigned conversion accepts no second sign, and `end != e` refuses a tail, so "--5", "12x"
  // and "12.0" all fail, as does a magnitude beyond 64 bits.
  if (ec != std::errc() || end != e) return false;
  if (neg) {
    if (u > 9223372036854775808ULL) return false;
    // Negated in unsigned arithmetic, which wraps by definition: u = 2^63 becomes INT64_MIN
    // without a signed overflow.
    v = static_cast<int64_t>(0 - u);
  } else {
    if (u > 9223372036854775807ULL) return false;
    v = static_cast<int64_t>(u);
  }
  return true;
}

// Whole text a decimal number: sign, digits, one '.', exponent; '.' whatever the locale.
bool TextToDouble(std::u16string_view s, double& v) {
  // Checks the grammar first and converts afterwards. The conversion alone would also take "inf"
  // and "nan" and stop quietly before a tail.
  std::string a;
  if (!NumberAscii(s, a) || a.empty()) return false;
  size_t i = 0, n = a.size();
  if (a[i] == '+' || a[i] == '-') ++i;
  // Counts the digits on both sides of the point together, so ".5" and "5." are numbers while "."
  // and "-" are not.
  size_t digits = 0;
  while (i < n && a[i] >= '0' && a[i] <= '9') ++i, ++digits;
  if (i < n && a[i] == '.') {
    ++i;
    while (i < n && a[i] >= '0' && a[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < n && (a[i] == 'e' || a[i] == 'E')) {
    ++i;
    if (i < n && (a[i] == '+' || a[i] == '-')) ++i;
    size_t ed = 0;
    while (i < n && a[i] >= '0' && a[i] <= '9') ++i, ++ed;
    if (ed == 0) return false;
  }
  if (i != n) return false;
  const char* p = a.data();
  // std::from_chars accepts a leading '-' but no '+'.
  if (*p == '+') ++p;
  auto res = std::from_chars(p, a.data() + n, v);
  // std::from_chars leaves `v` untouched when the result is out of range, so the value has to come
  // from strtod.
  if (res.ec == std::errc::result_out_of_range) {
    v = std::strtod(a.c_str(), nullptr);  // overflow to infinity, underflow to 0
    return true;
  }
  return res.ec == std::errc();
}

// A boolean counts as a number, which lets Compare find true equal to 1. Strings do not count,
// even when they hold digits.
bool IsNumeric(TJsonType t) { return t == stBoolean || t == stDouble || t == stCurrency || t == stInt; }

TJsonCompareResult FromSign(int s) { return s < 0 ? cpLess : (s > 0 ? cpGreat : cpEqu); }

}  // namespace

// ---- value -------------------------------------------------------------------------------------

static_assert(sizeof(TJsonObject) == 24, "a value's header is three words");
// The payload starts right behind the 24-byte header. As 24 is a multiple of 8, a block aligned to
// 8 keeps payloads of these alignments correctly aligned.
static_assert(alignof(TJsonTableString) <= 8 && alignof(TJsonArray) <= 8 && alignof(TJsonMethod) <= 8);

// The one formula for a block's size: header, payload and, for a string, its units. The pool is
// given the size on freeing too, so allocation and release must both come through here with the
// same type and length.
std::size_t TJsonObject::BlockSize(TJsonType jt, std::size_t textLength) {
  std::size_t payload = 0;
  switch (jt) {
    case stObject: payload = sizeof(TJsonTableString); break;
    case stArray: payload = sizeof(TJsonArray); break;
    case stMethod: payload = sizeof(TJsonMethod); break;
    case stString: payload = sizeof(TText) + textLength * sizeof(char16_t); break;
    default: break;
  }
  return sizeof(TJsonObject) + payload;
}

// Builds the payload in place behind the header, so the memory must have been sized by BlockSize
// for the same type. Numbers and booleans have no payload and start from the zeroed FO.
TJsonObject::TJsonObject(TJsonType jt) : FDataType(jt) {
  FO.c_int = 0;
  void* payload = reinterpret_cast<char*>(this) + sizeof(TJsonObject);
  switch (jt) {
    case stObject: FO.c_object = new (payload) TJsonTableString(); break;
    case stArray: FO.c_array = new (payload) TJsonArray(); break;
    case stMethod: FO.c_method = new (payload) TJsonMethod(); break;
    case stString: {
      auto* t = static_cast<TText*>(payload);
      // The text starts on the units inside the block with a capacity of 0; New and NewText then
      // raise the capacities to what they reserved.
      t->data = t->Inline();
      t->len = t->cap = t->inlineCap = 0;
      t->ownsData = false;
      FO.c_string = t;
      break;
    }
    default: break;
  }
}

// Ends the payload but does not release the block, which is left to DestroyWithPayload. A string
// frees a buffer here only when SetText has moved its text out of the block.
TJsonObject::~TJsonObject() {
  switch (FDataType) {
    case stObject: FO.c_object->~TJsonTableString(); break;
    case stArray: FO.c_array->~TJsonArray(); break;
    case stMethod: FO.c_method->~TJsonMethod(); break;
    case stString:
      if (FO.c_string->ownsData) pool::Free(FO.c_string->data, FO.c_string->cap * sizeof(char16_t));
      break;
    default: break;
  }
}

// Returns a bare value that the Create functions hand to Own. `text` is copied into the block and
// is not read for types other than stString.
TJsonObject* TJsonObject::New(TJsonType jt, const char16_t* text, std::size_t length) {
  uint32_t n = jt == stString ? detail::TextLength(length) : 0;
  void* mem = pool::Alloc(BlockSize(jt, n));
  auto* v = new (mem) TJsonObject(jt);
  if (jt == stString) {
    TText* t = v->FO.c_string;
    // `inlineCap` records the units reserved in the block and keeps that number when the text
    // later outgrows them; `cap` follows the buffer in use.
    t->cap = t->inlineCap = t->len = n;
    if (n) std::memcpy(t->data, text, n * sizeof(char16_t));
  }
  return v;
}

// Reserves a string of the given length without filling it, sparing a copy. The caller must write
// all the units through `units` before the text is read.
TJsonObject* TJsonObject::NewText(std::size_t length, char16_t*& units) {
  uint32_t n = detail::TextLength(length);
  void* mem = pool::Alloc(BlockSize(stString, n));
  auto* v = new (mem) TJsonObject(stString);
  TText* t = v->FO.c_string;
  t->cap = t->inlineCap = t->len = n;
  units = t->data;
  return v;
}

// Values living in a document's memory have no count of their own to report, so the document's
// count stands for them. The relaxed load is a snapshot and orders nothing between threads.
int TJsonObject::RefCount() const {
  if (FFlags & kInDocument) return detail::TJsonDocument::Of(this)->Refs();
  return FRefCount.load(std::memory_order_relaxed);
}

// The size is worked out before the destructor runs, since the type and the payload it depends on
// are inside the block. `inlineCap` is used because `cap` may describe a separate, larger buffer.
void TJsonObject::DestroyWithPayload(TJsonObject* v) noexcept {
  std::size_t size = BlockSize(v->FDataType, v->FDataType == stString ? v->FO.c_string->inlineCap : 0);
  v->~TJsonObject();
  pool::Free(v, size);
}

// The view points into the value's buffer, so it lasts only until the text is changed or the value
// goes away. Other types give an empty view.
std::u16string_view TJsonObject::Text() const {
  return FDataType == stString ? std::u16string_view(FO.c_string->data, FO.c_string->len)
                               : std::u16string_view();
}

// Writes over the present buffer when the text fits, otherwise moves to a new one of exactly the
// needed size. A capacity of 3 given 4 units gets a buffer of 4; a later text of 2 units stays
// there with len = 2 and cap = 4.
void TJsonObject::SetText(std::u16string_view s) {
  TText* t = FO.c_string;
  uint32_t n = detail::TextLength(s.size());
  if (n <= t->cap) {
    // `s` may be a view into this same buffer, so the copy has to tolerate overlap.
    if (n) std::memmove(t->data, s.data(), n * sizeof(char16_t));
    t->len = n;
    return;
  }
  NoteOwnParts();  // before the block, which its document must free
  auto* d = static_cast<char16_t*>(pool::Alloc(n * sizeof(char16_t)));
  std::memcpy(d, s.data(), n * sizeof(char16_t));
  // The old buffer goes only after the copy, because `s` may still point into it. Units inside the
  // block are not freed separately; they stay unused until the block is released.
  if (t->ownsData) pool::Free(t->data, t->cap * sizeof(char16_t));
  t->data = d;
  t->ownsData = true;
  t->cap = t->len = n;
}

IJsonObject TJsonObject::Create(TJsonType jt) { return Own(New(jt)); }
IJsonObject TJsonObject::Create(bool b) {
  auto* o = New(stBoolean);
  o->FO.c_boolean = b;
  return Own(o);
}
IJsonObject TJsonObject::Create(long long i) {
  auto* o = New(stInt);
  o->FO.c_int = i;
  return Own(o);
}
IJsonObject TJsonObject::Create(double d) {
  auto* o = New(stDouble);
  o->FO.c_double = d;
  return Own(o);
}
// `d` is what the conversion yielded for a number no double can hold, such as infinity or 0. The
// flag keeps it apart from a real 0, and AsString and Clone look at it.
IJsonObject TJsonObject::CreateOutOfRange(double d) {
  auto* o = New(stDouble);
  o->FO.c_double = d;
  o->FFlags |= kOutOfRange;
  return Own(o);
}
// `c` counts ten-thousandths: 15000 is 1.5.
IJsonObject TJsonObject::CreateCurrency(int64_t c) {
  auto* o = New(stCurrency);
  o->FO.c_currency = c;
  return Own(o);
}
IJsonObject TJsonObject::Create(std::u16string s) { return Own(New(stString, s.data(), s.size())); }
IJsonObject TJsonObject::Create(TJsonMethod m) {
  IJsonObject o = Own(New(stMethod));
  *o->FO.c_method = std::move(m);
  return o;
}

// A string is true when it has any text, so "false" and "0" are true. Objects, arrays and methods
// are true even when empty, and so is a NaN.
bool TJsonObject::AsBoolean() const {
  switch (FDataType) {
    case stNull: return false;
    case stBoolean: return FO.c_boolean;
    case stDouble: return FO.c_double != 0;
    case stCurrency: return FO.c_currency != 0;
    case stInt: return FO.c_int != 0;
    case stString: return FO.c_string->len != 0;
    default: return true;
  }
}

// A string must be an integer from end to end: "12" gives 12, but "12.5" gives 0 rather than 12.
// Null, containers and methods give 0.
int64_t TJsonObject::AsInteger() const {
  switch (FDataType) {
    case stBoolean: return FO.c_boolean ? 1 : 0;
    case stDouble: return RoundToInt64(FO.c_double);
    case stCurrency: return CurrencyToInteger(FO.c_currency);
    case stInt: return FO.c_int;
    case stString: {
      int64_t v;
      return TextToInt(Text(), v) ? v : 0;
    }
    default: return 0;
  }
}

double TJsonObject::AsDouble() const {
  switch (FDataType) {
    case stBoolean: return FO.c_boolean ? 1 : 0;
    case stDouble: return FO.c_double;
    case stCurrency: return static_cast<double>(FO.c_currency) / 10000.0;
    // Integers beyond 2^53 may lose their lowest digits here.
    case stInt: return static_cast<double>(FO.c_int);
    case stString: {
      double v;
      return TextToDouble(Text(), v) ? v : 0;
    }
    default: return 0;
  }
}

int64_t TJsonObject::AsCurrency() const {
  switch (FDataType) {
    case stBoolean: return FO.c_boolean ? 10000 : 0;
    // Scaled first and rounded afterwards: 1.23456 becomes 12345.6 and then 12346, which is
    // 1.2346.
    case stDouble: return RoundToInt64(FO.c_double * 10000.0);
    case stCurrency: return FO.c_currency;
    case stInt: {
      // Saturates instead of wrapping for integers beyond the currency range.
      __int128 v = static_cast<__int128>(FO.c_int) * 10000;
      if (v > INT64_MAX) return INT64_MAX;
      if (v < INT64_MIN) return INT64_MIN;
      return static_cast<int64_t>(v);
    }
    case stString: {
      double v;
      return TextToDouble(Text(), v) ? RoundToInt64(v * 10000.0) : 0;
    }
    default: return 0;
  }
}

// A string comes back bare, without quotes or escapes, while containers and methods are written as
// JSON. The cast is needed because AsJSon is not const.
std::u16string TJsonObject::AsString() const {
  switch (FDataType) {
    case stNull: return u"null";
    case stBoolean: return FO.c_boolean ? u"true" : u"false";
    case stString: return std::u16string(Text());
    case stDouble: return NumberOutOfRange() ? OutOfRangeJsonText(FO.c_double) : DoubleToJsonText(FO.c_double);
    case stCurrency: return CurrencyToJsonText(FO.c_currency);
    case stInt: {
      // The longest result, -9223372036854775808, takes 20 characters.
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, FO.c_int);
      return std::u16string(buf, r.ptr);
    }
    default: return const_cast<TJsonObject*>(this)->AsJSon(false, false);
  }
}

TJsonMethod TJsonObject::AsMethod() const {
  return FDataType == stMethod ? *FO.c_method : TJsonMethod();
}

// Empties the value but keeps its type. A string only drops its length, so the buffer is there for
// the next SetText.
void TJsonObject::Clear(bool all) {
  if (FProcessing) return;
  ProcessingGuard guard(FProcessing);
  switch (FDataType) {
    case stBoolean: FO.c_boolean = false; break;
    case stDouble: FO.c_double = 0; break;
    case stCurrency: FO.c_currency = 0; break;
    case stInt: FO.c_int = 0; break;
    case stString: FO.c_string->len = 0; break;
    case stMethod: *FO.c_method = nullptr; break;
    case stObject: FO.c_object->Clear(all); break;
    case stArray: FO.c_array->Clear(all); break;
    default: break;
  }
}

void TJsonObject::Pack(bool all) {
  if (FProcessing) return;
  ProcessingGuard guard(FProcessing);
  if (FDataType == stObject)
    FO.c_object->Pack(all);
  else if (FDataType == stArray)
    FO.c_array->Pack(all);
}

// Copies in depth. A null value comes back as an empty reference, inside containers as well. The
// recursion ends at the leaves and uses no processing flag, so a value must not contain itself.
IJsonObject TJsonObject::Clone() const {
  switch (FDataType) {
    case stNull: return {};
    case stBoolean: return Create(FO.c_boolean);
    case stDouble: return NumberOutOfRange() ? CreateOutOfRange(FO.c_double) : Create(FO.c_double);
    case stCurrency: return CreateCurrency(FO.c_currency);
    case stInt: return Create(static_cast<long long>(FO.c_int));
    case stString: {
      std::u16string_view t = Text();
      return Own(New(stString, t.data(), t.size()));
    }
    case stMethod: return Create(*FO.c_method);
    case stObject: {
      IJsonObject r = Create(stObject);
      TJsonTableString* t = r->FO.c_object;
      FO.c_object->ForEach([&](const TJsonMember* e) {
        // Passes on the hash stored with the member, which spares computing it again for the same
        // name.
        t->PutOwned(e->NameView(), e->Hash(), e->FPtr ? e->FPtr->Clone() : IJsonObject());
      });
      return r;
    }
    case stArray: {
      IJsonObject r = Create(stArray);
      TJsonArray* a = r->FO.c_array;
      for (int i = 0; i < FO.c_array->Length(); ++i) {
        const IJsonObject& v = (*FO.c_array)[i];
        a->Add(v ? v->Clone() : IJsonObject());
      }
      return r;
    }
  }
  return {};
}

// Does nothing unless both sides have the same type: an integer is not merged into a double, nor
// an array into an object. The separate test of `obj` is for a null value, whose type equals that
// of an empty reference.
void TJsonObject::Merge(const IJsonObject& obj, bool reference) {
  TJsonType t = obj ? obj->FDataType : stNull;
  if (t != FDataType || !obj) return;
  MergeInto(*obj, reference);
}

// `obj` must already have this value's type, because the container branches use its payload
// pointer without asking.
void TJsonObject::MergeInto(const TJsonObject& obj, bool reference) {
  switch (FDataType) {
    case stBoolean: FO.c_boolean = obj.AsBoolean(); break;
    case stDouble: FO.c_double = obj.AsDouble(); break;
    case stCurrency: FO.c_currency = obj.AsCurrency(); break;
    case stInt: FO.c_int = obj.AsInteger(); break;
    case stString: SetText(obj.AsString()); break;
    case stMethod: *FO.c_method = obj.AsMethod(); break;
    case stObject: {
      // Collect first: merging an object into itself must not walk a table it changes.
      std::vector<std::pair<std::u16string, IJsonObject>> items;
      obj.FO.c_object->ForEach([&](const TJsonMember* e) { items.emplace_back(e->Name(), e->FPtr); });
      for (auto& [name, v] : items) {
        // Members of equal type are merged in place, others replaced: {"a":{"x":1}} merged with
        // {"a":{"y":2}} keeps x and gains y, whereas merging {"a":5} puts 5 in the object's place.
        // `reference` decides whether a replacement is shared or cloned; the nested merge is given
        // false and so clones.
        IJsonObject cur = FO.c_object->GetO(name);
        if (cur && v && cur->FDataType == v->FDataType)
          cur->Merge(v, false);
        else
          FO.c_object->PutO(name, reference ? v : (v ? v->Clone() : IJsonObject()));
      }
      break;
    }
    // Arrays merge by position, so [1,2,3] merged with [9] gives [9,2,3].
    case stArray: {
      TJsonArray* src = obj.FO.c_array;
      int n = src->Length();
      for (int i = 0; i < n; ++i) {
        IJsonObject v = src->GetO(i);
        IJsonObject cur = FO.c_array->GetO(i);
        if (cur && v && cur->FDataType == v->FDataType)
          cur->Merge(v, false);
        else
          FO.c_array->PutO(i, reference ? v : (v ? v->Clone() : IJsonObject()));
      }
      break;
    }
    default: break;
  }
}

// The parsed value belongs to nobody else, so its parts can be taken over by reference instead of
// being cloned. A text that fails to parse gives an empty reference and changes nothing.
void TJsonObject::Merge(std::u16string_view str) { Merge(ParseJson(str), true); }

TJsonCompareResult TJsonObject::Compare(const IJsonObject& obj) const {
  if (!obj) return cpError;
  TJsonType l = FDataType, r = obj->FDataType;
  if (IsNumeric(l) && IsNumeric(r)) {
    // One double is enough to compare both sides as doubles. A NaN has no order and gives cpError.
    if (l == stDouble || r == stDouble) {
      double a = AsDouble(), b = obj->AsDouble();
      if (std::isnan(a) || std::isnan(b)) return cpError;
      return a < b ? cpLess : (a > b ? cpGreat : cpEqu);
    }
    // Exact comparison (the difference of two 64-bit values can overflow, so compare directly).
    __int128 a = l == stCurrency ? FO.c_currency : static_cast<__int128>(AsInteger());
    __int128 b = r == stCurrency ? obj->FO.c_currency : static_cast<__int128>(obj->AsInteger());
    // Brings both sides to ten-thousandths: the integer 1 against the currency 1.5 is 10000
    // against 15000. The 128-bit type leaves room for any 64-bit integer times 10000.
    if (l == stCurrency || r == stCurrency) {
      if (l != stCurrency) a *= 10000;
      if (r != stCurrency) b *= 10000;
    }
    return a < b ? cpLess : (a > b ? cpGreat : cpEqu);
  }
  // With a string on either side the texts are compared, so a number counts by its written form
  // and not by its size.
  if ((IsNumeric(l) || l == stString) && (IsNumeric(r) || r == stString))
    return FromSign(detail::CompareUnits(AsString(), obj->AsString()));
  return cpError;
}

// The text is parsed leniently, so a bare word such as abc is compared as a string. A text that
// does not parse gives cpError.
TJsonCompareResult TJsonObject::Compare(std::u16string_view str) const { return Compare(ParseJson(str)); }

// Replaces each path between the separators by its value's text. With '%' for both, "Hi %name%!"
// looks up name and gives "Hi Ann!" when that holds "Ann". A path that finds nothing adds nothing,
// and inserted text is not searched for separators again.
std::u16string TJsonObject::Format(std::u16string_view str, char16_t BeginSep, char16_t EndSep) {
  size_t nul = str.find(u'\0');
  if (nul != std::u16string_view::npos) str = str.substr(0, nul);
  std::u16string out;
  size_t i = 0;
  while (i < str.size()) {
    size_t b = str.find(BeginSep, i);
    if (b == std::u16string_view::npos) {
      out.append(str.substr(i));
      break;
    }
    out.append(str.substr(i, b - i));
    size_t e = str.find(EndSep, b + 1);
    if (e == std::u16string_view::npos) break;  // unterminated: the rest is dropped
    out.append(GetS(str.substr(b + 1, e - b - 1)));
    i = e + 1;
  }
  return out;
}

TJsonEnumerator TJsonObject::GetEnumerator() { return TJsonEnumerator(Self()); }

// ---- free operations ---------------------------------------------------------------------------

IJsonObject ParseJson(std::u16string_view text) { return TJsonObject::ParseString(text, false, true); }

bool IsValueOfType(const IJsonObject& value, TJsonType t) { return ValueTypeOf(value) == t; }

// An empty reference counts as stNull, so callers need not test for it first.
TJsonType ValueTypeOf(const IJsonObject& value) { return value ? value->DataType() : stNull; }

// The arithmetic wraps at 32 bits. An empty name gives 0 and "a" gives 97 + 0x9E370001 =
// 0x9E370062. Tables keep this hash with their members, so a change must reach all the places that
// compute or store it.
uint32_t JsonNameHash(std::u16string_view name) {
  uint32_t h = 0;
  for (char16_t c : name) h = h * 129u + c + 0x9E370001u;
  return h;
}

// ---- enumeration -------------------------------------------------------------------------------

TJsonEnumerator::TJsonEnumerator(const IJsonObject& obj)
    : FObj(obj), FObjEnum(obj && obj->AsObject() ? obj->AsObject() : nullptr) {}

// Steps first and tests afterwards, so the position may be read only after a true result. An
// array's length is asked for again at each step, so elements added during the walk are visited
// too.
bool TJsonEnumerator::MoveNext() {
  if (!FObj) return false;
  if (FObj->DataType() == stObject) return FObjEnum.MoveNext();
  if (FObj->DataType() == stArray) {
    ++FCount;
    return FCount < FObj->AsArray()->Length();
  }
  return false;
}

// Anything that is not an object is read as an array, so call it only after MoveNext has returned
// true, which it does for no other type.
IJsonObject TJsonEnumerator::GetCurrent() const {
  if (FObj->DataType() == stObject) {
    TJsonMember* e = FObjEnum.GetIter();
    return e ? e->FPtr : IJsonObject();
  }
  return FObj->AsArray()->GetO(FCount);
}

// Starts a walk whose iterator CloseMemberWalk must free, even after a false result: an object
// without members fails once the iterator has been made. A walk still open in F has to be closed
// first, because F.Ite is overwritten.
bool FirstMember(const IJsonObject& obj, TJsonObjectIter& F) {
  F.Ite = nullptr;
  if (!obj || !obj->AsObject()) return false;
  F.Ite = new TJsonAvlIterator(obj->AsObject());
  F.Ite->First();
  TJsonMember* e = F.Ite->GetIter();
  if (!e) return false;
  F.key = e->Name();
  F.val = e->FPtr;
  return true;
}

// At the end of the walk `key` and `val` still hold the last member, so the result must be tested
// before they are used.
bool NextMember(TJsonObjectIter& F) {
  if (!F.Ite) return false;
  F.Ite->Next();
  TJsonMember* e = F.Ite->GetIter();
  if (!e) return false;
  F.key = e->Name();
  F.val = e->FPtr;
  return true;
}

// Deleting a null pointer does nothing, so closing twice, or after a walk that never began, is
// harmless.
void CloseMemberWalk(TJsonObjectIter& F) {
  delete F.Ite;
  F.Ite = nullptr;
}

}  // namespace qmjson
