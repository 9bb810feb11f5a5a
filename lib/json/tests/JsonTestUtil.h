#pragma once
// Helpers shared by the JSON tests: UTF-8 views of values and texts.

#include <string>

#include "lib/json/Json.h"
#include "platform/CodePage.h"

namespace jt {

inline std::u16string U(std::string_view utf8) { return plat::Utf8ToUtf16(utf8); }
inline std::string U8(std::u16string_view s) { return plat::Utf16ToUtf8(s); }

// Parses lenient JSON given as UTF-8.
inline qmjson::IJsonObject J(std::string_view utf8) { return qmjson::ParseJson(U(utf8)); }

// The text that leaves the system (indent off, escaping on), "<none>" for an empty reference.
inline std::string W(const qmjson::IJsonObject& v, bool indent = false, bool escape = true) {
  if (!v) return "<none>";
  return U8(v->AsJSon(indent, escape));
}

// Structural equality: numbers by value whatever their type, objects by member names.
inline bool DeepEqual(const qmjson::IJsonObject& a, const qmjson::IJsonObject& b) {
  using namespace qmjson;
  if (!a || !b) return !a == !b || ValueTypeOf(a) == ValueTypeOf(b);
  TJsonType ta = a->DataType(), tb = b->DataType();
  auto numeric = [](TJsonType t) { return t == stDouble || t == stCurrency || t == stInt; };
  if (numeric(ta) && numeric(tb)) return a->Compare(b) == cpEqu;
  if (ta != tb) return false;
  switch (ta) {
    case stNull: return true;
    case stBoolean: return a->AsBoolean() == b->AsBoolean();
    case stString: return a->AsString() == b->AsString();
    case stArray: {
      TJsonArray *x = a->AsArray(), *y = b->AsArray();
      if (x->Length() != y->Length()) return false;
      for (int i = 0; i < x->Length(); ++i)
        if (!DeepEqual(x->GetO(i), y->GetO(i))) return false;
      return true;
    }
    case stObject: {
      TJsonTableString *x = a->AsObject(), *y = b->AsObject();
      if (x->count() != y->count()) return false;
      bool same = true;
      x->ForEach([&](const TJsonMember* e) {
        if (!y->SearchEntry(e->Name(), stEQual) || !DeepEqual(e->FPtr, y->GetO(e->Name()))) same = false;
      });
      return same;
    }
    default: return true;
  }
}

}  // namespace jt
