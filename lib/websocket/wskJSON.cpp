#include "lib/websocket/wskJSON.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>

#include "lib/websocket/wskWebSocket_Helpers.h"

namespace wsk {

// ---- items ----------------------------------------------------------------------------------

TwskObjectJSON::TwskObjectJSON() = default;
TwskObjectJSON::~TwskObjectJSON() = default;

TwskJSON& TwskObjectJSON::JSONObject() {
  if (!FJSONObject) {
    FJSONObject = std::make_unique<TwskJSON>();
    if (FJSONType != wskJSONList) FJSONType = wskJSONObject;
  }
  return *FJSONObject;
}

int TwskObjectJSON::Count() const { return FJSONObject ? FJSONObject->Count() : 0; }

std::string TwskObjectJSON::GetValue() const {
  switch (FJSONType) {
    case wskJSONObject: return FJSONObject ? FJSONObject->GetText() : std::string();
    case wskJSONString: return UnescapeQuotes(FValue);
    default: return FValue;
  }
}

TwskObjectJSON* TwskObjectJSON::GetItem(int index) const { return FJSONObject ? FJSONObject->GetItem(index) : nullptr; }
TwskObjectJSON* TwskObjectJSON::GetNode(std::string_view name) const {
  return FJSONObject ? FJSONObject->GetNode(name) : nullptr;
}

TwskObjectJSON* TwskObjectJSONList::GetNode(std::string_view name) const {
  for (const auto& item : FItems)
    if (item->FName == name) return item.get();
  return nullptr;
}

TwskObjectJSON* TwskObjectJSONList::GetItem(int index) const {
  return index >= 0 && index < Count() ? FItems[static_cast<size_t>(index)].get() : nullptr;
}

void TwskObjectJSONList::SetItem(int index, std::unique_ptr<TwskObjectJSON> item) {
  if (index >= 0 && index < Count()) FItems[static_cast<size_t>(index)] = std::move(item);
}

void TwskObjectJSONList::SetNode(std::string_view name, std::unique_ptr<TwskObjectJSON> item) {
  for (auto& it : FItems)
    if (it->FName == name) {
      it = std::move(item);
      return;
    }
}

TwskObjectJSON* TwskObjectJSONList::Add(std::unique_ptr<TwskObjectJSON> item) {
  FItems.push_back(std::move(item));
  return FItems.back().get();
}

// ---- reading --------------------------------------------------------------------------------

// Recursive descent over the text; every failure returns false with the position put back to
// where the object or list began. Nesting is bounded so that hostile text cannot exhaust the stack.
class TwskJSONReader {
 public:
  explicit TwskJSONReader(std::string_view text) : t_(text) {}

  bool ReadObject(TwskJSON& json, size_t depth) {
    const size_t start = p_;
    if (depth > kMaxDepth) return false;
    SkipBlanks();
    if (!Is('{')) return Fail(start);
    ++p_;
    while (true) {
      SkipBlanks();
      if (p_ >= t_.size()) return Fail(start);
      if (t_[p_] == '}') {
        ++p_;
        return true;
      }
      std::string name;
      if (!ReadString(name)) return Fail(start);
      json.FJSONName = name;
      SkipBlanks();
      if (!Is(':')) return Fail(start);
      ++p_;
      SkipBlanks();
      if (!ReadValue(json, name, depth)) return Fail(start);
      SkipBlanks();
      if (Is(',')) ++p_;
    }
  }

  bool ReadList(TwskJSON& json, size_t depth) {
    const size_t start = p_;
    if (depth > kMaxDepth) return false;
    SkipBlanks();
    if (!Is('[')) return Fail(start);
    ++p_;
    int index = 0;
    while (true) {
      SkipBlanks();
      if (p_ >= t_.size()) return Fail(start);
      if (t_[p_] == ']') {
        ++p_;
        return true;
      }
      if (!ReadValue(json, std::to_string(index++), depth)) return Fail(start);
      SkipBlanks();
      if (Is(',')) ++p_;
    }
  }

 private:
  static constexpr size_t kMaxDepth = 256;

  bool Fail(size_t start) {
    p_ = start;
    return false;
  }
  bool Is(char c) const { return p_ < t_.size() && t_[p_] == c; }
  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }

  void SkipBlanks() {
    while (p_ < t_.size()) {
      const char c = t_[p_];
      if (c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ') {
        ++p_;
      } else if (c == '#') {
        while (p_ < t_.size() && t_[p_] != '\n') ++p_;
      } else {
        break;
      }
    }
  }

  // A text in double quotes; the raw text between them (escapes skipped, not decoded).
  bool ReadString(std::string& out) {
    if (!Is('"')) return false;
    const size_t begin = ++p_;
    while (p_ < t_.size()) {
      const char c = t_[p_];
      if (c == '"') {
        out.assign(t_.substr(begin, p_ - begin));
        ++p_;
        return true;
      }
      if (c == '\\') {
        p_ += (p_ + 1 < t_.size() && t_[p_ + 1] == 'u') ? 6 : 2;
        continue;
      }
      ++p_;
    }
    return false;
  }

  bool ReadDigits() {
    const size_t begin = p_;
    while (p_ < t_.size() && IsDigit(t_[p_])) ++p_;
    return p_ > begin;
  }

  bool ReadNumber(std::string& out) {
    const size_t begin = p_;
    if (Is('+') || Is('-')) ++p_;
    if (!ReadDigits()) return false;
    if (Is('.')) {
      ++p_;
      if (!ReadDigits()) return false;
    }
    if (Is('e') || Is('E')) {
      ++p_;
      if (Is('+') || Is('-')) ++p_;
      if (!ReadDigits()) return false;
    }
    out.assign(t_.substr(begin, p_ - begin));
    return true;
  }

  bool ReadWord(std::string_view word) {
    const std::string found = LowerCase(t_.substr(p_, word.size()));
    p_ = std::min(t_.size(), p_ + word.size());
    return found == word;
  }

  bool ReadValue(TwskJSON& json, const std::string& name, size_t depth) {
    SkipBlanks();
    if (p_ >= t_.size()) return false;
    const char c = t_[p_];
    std::string value;
    if (c == '"') {
      if (!ReadString(value)) return false;
      json.AddValue(name, wskJSONString, std::move(value));
      return true;
    }
    if (c == '+' || c == '-' || IsDigit(c)) {
      if (!ReadNumber(value)) return false;
      json.AddValue(name, wskJSONNumber, std::move(value));
      return true;
    }
    if (c == 'f' || c == 'F' || c == 't' || c == 'T' || c == 'n' || c == 'N') {
      const std::string_view word = (c == 'f' || c == 'F') ? "false" : (c == 't' || c == 'T') ? "true" : "null";
      if (!ReadWord(word)) return false;
      json.AddValue(name, word == "null" ? wskJSONNull : wskJSONBoolean, std::string(word));
      return true;
    }
    if (c == '[' || c == '{') {
      TwskObjectJSON* item = json.AddValue(name, c == '[' ? wskJSONList : wskJSONObject, std::string());
      TwskJSON& nested = item->JSONObject();
      if (c == '[') {
        nested.SetListMode(true);
        return ReadList(nested, depth + 1);
      }
      return ReadObject(nested, depth + 1);
    }
    return false;
  }

  std::string_view t_;
  size_t p_ = 0;
};

TwskJSON::~TwskJSON() = default;

TwskObjectJSONList& TwskJSON::Data() {
  if (!FData) FData = std::make_unique<TwskObjectJSONList>();
  return *FData;
}

void TwskJSON::Clear() {
  if (FData) FData->Clear();
}

TwskObjectJSON* TwskJSON::AddValue(std::string_view aName, TwskJSONtype type, std::string value) {
  auto item = std::make_unique<TwskObjectJSON>();
  item->FName = std::string(aName);
  item->FJSONType = type;
  item->FValue = std::move(value);
  FJSONType = type;
  FJSONValue = item->FValue;
  return Data().Add(std::move(item));
}

void TwskJSON::Read(std::string_view aText) {
  Clear();
  TwskJSONReader reader(aText);
  if (!aText.empty() && aText[0] == '[') {
    FListMode = true;
    reader.ReadList(*this, 0);
  } else {
    FListMode = false;
    reader.ReadObject(*this, 0);
  }
}

// ---- writing --------------------------------------------------------------------------------

namespace {
// The number with at most four decimals, '.' as separator, no trailing zeros ("0.####").
std::string FormatNumber(const std::string& text) {
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  if (!std::isfinite(v)) v = 0;
  std::string s = fmt::format("{:.4f}", v);
  while (!s.empty() && s.back() == '0') s.pop_back();
  if (!s.empty() && s.back() == '.') s.pop_back();
  if (s == "-0") s = "0";
  return s;
}
}  // namespace

std::string TwskJSON::ItemText(const TwskObjectJSON& item) const {
  std::string out;
  if (!FListMode) out = "\"" + item.FName + "\":";
  switch (item.FJSONType) {
    case wskJSONString: {
      const std::string v = EscapeQuotes(UnescapeQuotes(item.FValue));
      if (!v.empty() && (v[0] == '{' || v[0] == '[' || v[0] == '"'))
        out += v;
      else
        out += "\"" + v + "\"";
      break;
    }
    case wskJSONNumber: out += FormatNumber(item.FValue); break;
    case wskJSONObject: {
      const std::string nested = item.HasJSONObject() ? item.NestedJSON()->GetText() : std::string();
      if (!FListMode && nested.empty())
        out += "\"\"";
      else
        out += nested;
      break;
    }
    case wskJSONList: {
      out += "[";
      const int n = item.Count();
      for (int i = 0; i < n; ++i) {
        if (i) out += ",";
        out += item.GetItem(i)->GetValue();
      }
      out += "]";
      break;
    }
    default: out += item.FValue; break;
  }
  return out;
}

std::string TwskJSON::GetText() const {
  const int n = Count();
  if (n == 0) return std::string();
  std::string out = FListMode ? "[" : "{";
  for (int i = 0; i < n; ++i) {
    out += ItemText(*FData->GetItem(i));
    if (i + 1 < n && out.back() != ',') out += ",";
  }
  out += FListMode ? "]" : "}";
  return out;
}

// ---- adding ---------------------------------------------------------------------------------

TwskObjectJSON* TwskJSON::Add(std::string_view aName, std::string_view aValue) {
  std::string v = EscapeQuotes(UnescapeQuotes(aValue));
  if (TwskObjectJSON* item = GetNode(aName)) {
    item->FValue = std::move(v);
    return item;
  }
  return AddValue(aName, wskJSONString, std::move(v));
}

TwskObjectJSON* TwskJSON::Add(std::string_view aName, int aValue) {
  if (TwskObjectJSON* item = GetNode(aName)) {
    item->FValue = std::to_string(aValue);
    return item;
  }
  return AddValue(aName, wskJSONNumber, std::to_string(aValue));
}

TwskObjectJSON* TwskJSON::Add(std::string_view aName, double aValue) {
  std::string v = fmt::format("{}", aValue);
  if (TwskObjectJSON* item = GetNode(aName)) {
    item->FValue = std::move(v);
    return item;
  }
  return AddValue(aName, wskJSONNumber, std::move(v));
}

TwskObjectJSON* TwskJSON::Add(std::string_view aName, bool aValue) {
  std::string v = aValue ? "true" : "false";
  if (TwskObjectJSON* item = GetNode(aName)) {
    item->FValue = std::move(v);
    return item;
  }
  return AddValue(aName, wskJSONBoolean, std::move(v));
}

TwskObjectJSON* TwskJSON::Add() {
  TwskObjectJSON* item = AddValue("", wskJSONObject, std::string());
  item->JSONObject();
  return item;
}

}  // namespace wsk
