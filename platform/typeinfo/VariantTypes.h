#pragma once
// Custom variant types: a TVariant type code handed out when a type registers, with the type's own
// copy and clear, and, for invokeable types, properties read and written by name at run time (late
// binding: `VarGetProperty(row, u"AlarmCount")`). A value of a custom type is a TVariant whose
// VType is the type's code; the type decides what the payload fields (i, d, s, p) mean.
//
// A type registers itself when it is constructed and leaves the registry when it is destroyed; its
// code is never handed out again. Types are built once (as a rule function-local statics) and then
// used from any thread: registering takes the registry's lock, looking a code up takes none.
//
// Also here: the text form of a variant (VarToStr), which the binders of the storage framework use
// for values that have no column type of their own.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/typeinfo/TypeInfo.h"

namespace plat {

// The codes handed out to custom types: the first one, and the last.
inline constexpr uint16_t varFirstCustom = 0x010F;
inline constexpr uint16_t varLastCustom = 0x0FFF;

// A variant operation that the value's type does not support.
class EVariantError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TCustomVariantType {
 public:
  virtual ~TCustomVariantType();
  TCustomVariantType(const TCustomVariantType&) = delete;
  TCustomVariantType& operator=(const TCustomVariantType&) = delete;

  // The code of the type's values.
  uint16_t VarType() const { return fVarType; }
  // Empties V; the base makes it varEmpty.
  virtual void Clear(TVariant& V) const;
  // Dest := Source. Indirect asks for a copy that refers to what Source refers to rather than a copy
  // of it; the payload of a value is plain data, so the base copies the fields in both cases.
  virtual void Copy(TVariant& Dest, const TVariant& Source, bool Indirect) const;

 protected:
  // Registers the type under the next free code; EVariantError when every code is taken.
  TCustomVariantType();

 private:
  uint16_t fVarType = 0;
};

// A custom type whose values have properties, read and written by name.
class TInvokeableVariantType : public TCustomVariantType {
 public:
  // Dest := the property Name of V; false when the type has no such property (the base has none).
  virtual bool GetProperty(TVariant& Dest, const TVariant& V, const std::u16string& Name) const;
  // Writes the property Name of the value V refers to; false when the type refuses (the base does).
  virtual bool SetProperty(const TVariant& V, const std::u16string& Name, const TVariant& Value) const;
};

// The registered type of a code; null for built-in and unknown codes.
const TCustomVariantType* FindCustomVariantType(uint16_t VType);

// Empties V through its custom type, if any.
void VarClear(TVariant& V);
// Dest := Source, through Source's custom type when it has one.
void VarCopy(TVariant& Dest, const TVariant& Source, bool Indirect = false);
// Late-bound property access. A value that is not of an invokeable type raises EVariantError
// "Invalid variant operation"; a property the type does not know raises EVariantError
// "Property %s not supported" (what the type itself raises passes unchanged).
TVariant VarGetProperty(const TVariant& V, std::u16string_view Name);
void VarSetProperty(const TVariant& V, std::u16string_view Name, const TVariant& Value);

// The text of a value: empty for empty and Null, integers in decimal, floats and currency as
// FloatToStr, dates as DateTimeToStr, Booleans "True" or "False", texts as they are. Arrays and
// custom values raise EVariantError "Invalid variant type conversion".
std::u16string VarToStr(const TVariant& V);

}  // namespace plat
