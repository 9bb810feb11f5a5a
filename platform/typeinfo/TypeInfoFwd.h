#pragma once
// The smallest include for a header that makes its own types known to the reflection layer: it
// declares the type-information hook of a class, record or enumeration without pulling in the
// reflection machinery. The hook is defined in the type's .cpp file with the macros of
// platform/typeinfo/Describe.h.

namespace plat {
struct TTypeInfo;
class TObject;
}  // namespace plat

// Declares the hook that the reflection layer finds by argument-dependent lookup. Place it in the
// namespace of the type, after the type's declaration.
#define QM_DECLARE_TYPEINFO(T) const ::plat::TTypeInfo* QmTypeInfo(T*)
