#pragma once
// TKorInvokeableVariantType: the base of the framework's custom variant types whose properties are
// read and written by name. The platform hands the property name over as UTF-16; this base passes
// it on as UTF-8 to the two operations a derived type fills. Types are process-wide singletons,
// called from any thread; they keep no state of their own.

#include "lib/orm/KorTypes.h"
#include "platform/typeinfo/VariantTypes.h"

namespace kor {

class TKorInvokeableVariantType : public plat::TInvokeableVariantType {
 public:
  // Both convert the name to UTF-8, call the UTF-8 operation and answer true; what the derived
  // type raises passes to the caller.
  bool GetProperty(plat::TVariant& Dest, const plat::TVariant& V, const std::u16string& Name) const override;
  bool SetProperty(const plat::TVariant& V, const std::u16string& Name, const plat::TVariant& Value) const override;

  virtual void GetPropertyUTF8(plat::TVariant& Dest, const plat::TVariant& V, const RawUTF8& Name) const = 0;
  virtual void SetPropertyUTF8(const plat::TVariant& V, const plat::TVariant& Value, const RawUTF8& Name) const = 0;
};

}  // namespace kor
