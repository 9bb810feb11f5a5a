#pragma once
// The WebSocket library's own small JSON reader and writer (the Socket.IO client reads the
// session answer and event packets with it). Values are kept as the text they were read from;
// only the writer turns numbers into numbers. Reading never raises: text that does not parse
// leaves the items read before the failure. One object per thread; no locks.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace wsk {

enum class TwskJSONtype {
  wskJSONUndefined,
  wskJSONObject,
  wskJSONList,
  wskJSONString,
  wskJSONNumber,
  wskJSONBoolean,
  wskJSONNull
};
using enum TwskJSONtype;

class TwskJSON;

// One member or list element.
class TwskObjectJSON {
 public:
  TwskObjectJSON();
  ~TwskObjectJSON();

  TwskJSONtype FJSONType = wskJSONUndefined;
  std::string FName;   // for list elements their position "0", "1", ...
  std::string FValue;  // the text read: string between quotes (escapes untouched), number digits, word

  // The nested object or list, created on first request (which makes the type an object unless
  // it is a list).
  TwskJSON& JSONObject();
  bool HasJSONObject() const { return FJSONObject != nullptr; }
  const TwskJSON* NestedJSON() const { return FJSONObject.get(); }
  int Count() const;
  TwskJSONtype JSONType() const { return FJSONType; }
  const std::string& Name() const { return FName; }
  // Object: the nested text; string: the stored text with \" turned into "; otherwise as read.
  std::string GetValue() const;
  std::string Value() const { return GetValue(); }
  TwskObjectJSON* GetItem(int index) const;
  TwskObjectJSON* GetNode(std::string_view name) const;

 private:
  std::unique_ptr<TwskJSON> FJSONObject;
};

// An owning list of items.
class TwskObjectJSONList {
 public:
  int Count() const { return static_cast<int>(FItems.size()); }
  // The first item with exactly this name; nullptr when there is none.
  TwskObjectJSON* GetNode(std::string_view name) const;
  // nullptr at or beyond the count.
  TwskObjectJSON* GetItem(int index) const;
  // Replaces (and frees) the item at index; nothing beyond the count.
  void SetItem(int index, std::unique_ptr<TwskObjectJSON> item);
  // Replaces the first item of that name; nothing when there is none.
  void SetNode(std::string_view name, std::unique_ptr<TwskObjectJSON> item);
  TwskObjectJSON* Add(std::unique_ptr<TwskObjectJSON> item);
  void Clear() { FItems.clear(); }

 private:
  std::vector<std::unique_ptr<TwskObjectJSON>> FItems;
};

class TwskJSON {
 public:
  TwskJSON() = default;
  ~TwskJSON();

  // Clears the items and parses the text; never raises.
  void Read(std::string_view aText);
  // The JSON text of the items; empty without items.
  std::string GetText() const;
  std::string Text() const { return GetText(); }

  int Count() const { return FData ? FData->Count() : 0; }
  bool ListMode() const { return FListMode; }
  void SetListMode(bool listMode) { FListMode = listMode; }
  TwskObjectJSON* GetNode(std::string_view name) const { return FData ? FData->GetNode(name) : nullptr; }
  TwskObjectJSON* GetItem(int index) const { return FData ? FData->GetItem(index) : nullptr; }
  void SetNode(std::string_view name, std::unique_ptr<TwskObjectJSON> item) { Data().SetNode(name, std::move(item)); }
  void SetItem(int index, std::unique_ptr<TwskObjectJSON> item) { Data().SetItem(index, std::move(item)); }

  // Appends a member, or replaces the value of the member of that name.
  TwskObjectJSON* Add(std::string_view aName, std::string_view aValue);
  TwskObjectJSON* Add(std::string_view aName, const char* aValue) { return Add(aName, std::string_view(aValue)); }
  TwskObjectJSON* Add(std::string_view aName, int aValue);
  TwskObjectJSON* Add(std::string_view aName, double aValue);
  TwskObjectJSON* Add(std::string_view aName, bool aValue);
  // Appends an unnamed object member.
  TwskObjectJSON* Add();
  void Clear();

  // The member being read.
  std::string FJSONName;
  TwskJSONtype FJSONType = wskJSONUndefined;
  std::string FJSONValue;

 private:
  friend class TwskJSONReader;
  TwskObjectJSONList& Data();
  TwskObjectJSON* AddValue(std::string_view aName, TwskJSONtype type, std::string value);
  std::string ItemText(const TwskObjectJSON& item) const;

  std::unique_ptr<TwskObjectJSONList> FData;
  bool FListMode = false;
};

}  // namespace wsk
