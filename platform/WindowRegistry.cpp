/*
 * Looks up a form's factory by class name and runs it; names that differ only in ASCII case share
 * one entry of the single registry.
 */
#include "platform/WindowRegistry.h"

#include "platform/Format.h"
#include "platform/Forms.h"

namespace plat {

bool TWindowRegistry::Less::operator()(std::string_view a, std::string_view b) const {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    // Compared as unsigned, so that bytes above 127 sort the same whether char is signed or not.
    if (x != y) return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
  }
  // When one name begins the other, the shorter comes first.
  return a.size() < b.size();
}

void TWindowRegistry::Register(std::string aClassName, TFactory aFactory) {
  // Registering a name again in other case replaces the factory but keeps the key's first
  // spelling.
  factories_[std::move(aClassName)] = std::move(aFactory);
}

void TWindowRegistry::Unregister(std::string_view aClassName) {
  auto it = factories_.find(aClassName);
  if (it != factories_.end()) factories_.erase(it);
}

bool TWindowRegistry::Has(std::string_view aClassName) const { return factories_.find(aClassName) != factories_.end(); }

TForm* TWindowRegistry::Create(std::string_view aClassName, TComponent* AOwner) {
  auto it = factories_.find(aClassName);
  if (it == factories_.end() || !it->second) {
    FormLog(Format("Window not available: %s", std::string(aClassName)));
    return nullptr;
  }
  return it->second(AOwner);
}

TWindowRegistry& WindowRegistry() {
  static TWindowRegistry registry;
  return registry;
}

}  // namespace plat
