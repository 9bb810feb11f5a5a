#pragma once
// The components of an owner by name, for a pass over a translation list: the owner's own look-up
// walks every component for every line, so a form of a few hundred named controls spent most of a
// language switch comparing names. The index answers as the owner's look-up does (the first
// component of that name, ASCII case ignored) and asks the owner again when its components changed
// since the index was made. Main thread, like the lists it serves.

#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/rtl/Classes.h"
#include "platform/typeinfo/TypeInfo.h"

class TlxComponentIndex {
 public:
  explicit TlxComponentIndex(const plat::TComponent& aOwner) : owner_(aOwner) {}

  plat::TComponent* Find(std::string_view aName) const {
    if (aName.empty()) return nullptr;
    // Made at the first look-up: most lists of a form are empty.
    if (count_ < 0) {
      count_ = owner_.ComponentCount();
      index_.reserve(static_cast<size_t>(count_));
      for (int32_t i = 0; i < count_; ++i)
        if (const plat::TComponent* c = owner_.Components(i); c && !c->Name().empty())
          index_.emplace(Folded(c->Name()), i);  // the first of a name stays
    }
    if (owner_.ComponentCount() != count_) return owner_.FindComponent(aName);
    auto it = index_.find(Folded(aName));
    if (it == index_.end()) return owner_.FindComponent(aName);
    plat::TComponent* c = owner_.Components(it->second);
    // Renamed since: the owner knows.
    return c && plat::SameTextAscii(c->Name(), aName) ? c : owner_.FindComponent(aName);
  }

 private:
  static std::string Folded(std::string_view s) {
    std::string out(s);
    for (char& ch : out)
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    return out;
  }

  const plat::TComponent& owner_;
  mutable int32_t count_ = -1;
  mutable std::unordered_map<std::string, int32_t> index_;
};
