/*
 * Forwards property reads and writes to the derived type's UTF-8 operations, whose only way to
 * report an unknown name is to raise.
 */
#include "lib/orm/KorVariants.h"

#include "lib/orm/KorUTF8.h"

namespace kor {

bool TKorInvokeableVariantType::GetProperty(plat::TVariant& Dest, const plat::TVariant& V,
                                            const std::u16string& Name) const {
  // A surrogate pair in the name arrives as six bytes, not standard UTF-8's four.
  GetPropertyUTF8(Dest, V, UnicodeBufferToUTF8(Name));
  return true;
}

bool TKorInvokeableVariantType::SetProperty(const plat::TVariant& V, const std::u16string& Name,
                                            const plat::TVariant& Value) const {
  SetPropertyUTF8(V, Value, UnicodeBufferToUTF8(Name));
  return true;
}

}  // namespace kor
