#pragma once
// Mapping typed values to JSON and back through the reflection layer: a class instance or record
// becomes an object with one member per field (named like the field), arrays become arrays, dates
// become integer milliseconds since 1970-01-01 UTC.

#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lib/json/Json.h"
#include "lib/json/JsonWriter.h"
#include "platform/typeinfo/TypeInfo.h"

namespace qmjson {

class EJsonException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TJsonRttiContext;

// Converters for one exact type. `value` points at a value of the registered type.
using TSerialToJson =
    std::function<IJsonObject(TJsonRttiContext& ctx, const void* value, const IJsonObject& index)>;
using TSerialFromJson = std::function<bool(TJsonRttiContext& ctx, const IJsonObject& obj, void* Value)>;

class TJsonRttiContext {
 public:
  // Registers the converters of Boolean, TDateTime and TGUID.
  TJsonRttiContext();
  virtual ~TJsonRttiContext();
  TJsonRttiContext(const TJsonRttiContext&) = delete;
  TJsonRttiContext& operator=(const TJsonRttiContext&) = delete;

  std::unordered_map<const plat::TTypeInfo*, TSerialFromJson> SerialFromJson;
  std::unordered_map<const plat::TTypeInfo*, TSerialToJson> SerialToJson;

  // The JSON value of a typed value; an empty reference for kinds without a JSON form. `index`
  // (an object, or empty) maps the class instances converted so far to their JSON objects.
  virtual IJsonObject ToJson(const plat::TTypeInfo* type, const void* value, const IJsonObject& index);
  // Fills `Value` (storage of `TypeInfo`) from the JSON value; false when it does not fit.
  virtual bool FromJson(const plat::TTypeInfo* TypeInfo, const IJsonObject& obj, void* Value);

  // ToJson of a value of a static type, with a new identity map when none is given.
  template <class T>
  IJsonObject AsJson(const T& obj, IJsonObject index = {}) {
    if (!index) index = TJsonObject::Create(stObject);
    return ToJson(plat::TypeInfoOf<T>(), &obj, index);
  }
  // The JSON text of a typed value, as AsJson(obj)->AsJSonUtf8(false, escape) gives it, written
  // straight from the value: records, arrays, numbers and texts go to text without a tree of JSON
  // values in between; other kinds (instances, interfaces, variants) and converters registered
  // beyond the constructor's are converted by ToJson's way and written from there. Overrides of
  // ToJson are not consulted.
  template <class T>
  std::string AsJsonText(const T& obj, bool escape) {
    return ToJsonText(plat::TypeInfoOf<T>(), &obj, escape);
  }
  std::string ToJsonText(const plat::TTypeInfo* type, const void* value, bool escape);
  template <class T>
  bool AsType(const IJsonObject& obj, T& out) {
    return FromJson(plat::TypeInfoOf<T>(), obj, &out);
  }

 private:
  IJsonObject Convert(const plat::TTypeInfo* type, const void* value, const IJsonObject& index, bool& omit);
  IJsonObject InstanceNode(const plat::TTypeInfo* type, const plat::TObject* obj, const IJsonObject& index,
                           bool& omit);
  bool FillInstance(const plat::TClassInfo* cls, plat::TObject* inst, const IJsonObject& obj);
  // Writes the value, behind `name` (when given) and a ',' unless `first`; false when the value is
  // left out as ToJson's writer leaves it out (nothing written then). `key`, when not empty, is the
  // name as the writer writes it, quoted and followed by ':'.
  bool WriteText(TJsonTextWriter& w, const plat::TTypeInfo* type, const void* value, IJsonObject& index,
                 const std::string* name, bool first, std::string_view key = {});
  bool FillFields(const std::vector<const plat::TPropInfo*>& props, void* inst, const IJsonObject& obj);

  // Instances being converted on the way down: a field that leads back to one of them is left out,
  // so the JSON built never contains itself.
  std::vector<const plat::TObject*> converting_;
  // The types whose constructor-registered converters the text writer does itself.
  const plat::TTypeInfo* fBoolType = nullptr;
  const plat::TTypeInfo* fDateType = nullptr;
  const plat::TTypeInfo* fGuidType = nullptr;
  // Set by ToJsonText while the converters are the constructor's three (whatever their functions):
  // a value's type is then compared with those three instead of looked up.
  bool fOwnConvertersOnly = false;
};

// ToJson of an object as a class instance with a new identity map; a temporary context when none is
// given.
IJsonObject ObjectToJson(const plat::TObject* obj, TJsonRttiContext* ctx = nullptr);

// Local date-time to milliseconds since 1970-01-01 UTC and back, through the process time zone (TZ).
int64_t DateTimeToUnixMillis(TDateTime dt);
TDateTime UnixMillisToDateTime(int64_t ms);

std::u16string GuidToText(const plat::TGUID& g);  // 36 lower-case characters, no braces
bool GuidFromText(std::u16string_view s, plat::TGUID& g);

// Raises EJsonException "Unsuported variant data type: %d" for types without a JSON form.
IJsonObject VariantToJson(const plat::TVariant& v);

}  // namespace qmjson
