#pragma once
// The components of an owner by name, for the passes over the translation lists: the owner's own
// look-up walks every component for every line, so a form of a few hundred named controls spent
// most of a language switch comparing names. The index answers as the owner's look-up does (the
// first component of that name, ASCII case ignored): a hit is checked against the component now at
// that place, and anything the index does not know, or knew before the owner's components changed
// in number, is asked of the owner, which rebuilds the index once it has other components.
// A translation component keeps one for its owner. Main thread, like the lists it serves.

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/rtl/Classes.h"
#include "platform/typeinfo/TypeInfo.h"

class TlxComponentIndex {
 public:
  plat::TComponent* Find(const plat::TComponent& aOwner, std::string_view aName) {
    int32_t at = -1;
    return Find(aOwner, aName, at);
  }
  // The same, with the component's place among the owner's components in aAt (-1 when it was not
  // found, or found by the owner's own look-up).
  plat::TComponent* Find(const plat::TComponent& aOwner, std::string_view aName, int32_t& aAt) {
    aAt = -1;
    if (aName.empty()) return nullptr;
    if (&aOwner != owner_ || aOwner.ComponentCount() != count_) Build(aOwner);
    auto it = index_.find(aName);
    if (it != index_.end())
      if (plat::TComponent* c = aOwner.Components(it->second); c && Same(c->Name(), aName)) {
        aAt = it->second;
        return c;
      }
    return aOwner.FindComponent(aName);
  }

  // A component found before, if it still stands at its place under that name (the names of a
  // list pass found once serve the pass that follows it); nullptr when anything moved.
  static plat::TComponent* StillAt(const plat::TComponent& aOwner, int32_t aAt, const plat::TComponent* aFound,
                                   std::string_view aName) {
    if (aAt < 0 || aAt >= aOwner.ComponentCount()) return nullptr;
    plat::TComponent* c = aOwner.Components(aAt);
    return c == aFound && Same(c->Name(), aName) ? c : nullptr;
  }

 private:
  static char Fold(char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch; }
  struct FoldedHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const {
      size_t h = 14695981039346656037ull;
      for (char ch : s) h = (h ^ static_cast<unsigned char>(Fold(ch))) * 1099511628211ull;
      return h;
    }
  };
  // The data writes names as the form does, so the exact comparison answers nearly every time.
  static bool Same(std::string_view a, std::string_view b) { return a == b || plat::SameTextAscii(a, b); }
  struct FoldedEqual {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return Same(a, b); }
  };

  void Build(const plat::TComponent& aOwner) {
    owner_ = &aOwner;
    count_ = aOwner.ComponentCount();
    index_.clear();
    index_.reserve(static_cast<size_t>(count_));
    for (int32_t i = 0; i < count_; ++i)
      if (const plat::TComponent* c = aOwner.Components(i); c && !c->Name().empty())
        index_.emplace(c->Name(), i);  // the first of a name stays
  }

  const plat::TComponent* owner_ = nullptr;
  int32_t count_ = -1;
  std::unordered_map<std::string, int32_t, FoldedHash, FoldedEqual> index_;
};
