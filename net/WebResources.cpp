/*
 * Finds an embedded resource by comparing the normalised name with the table's entries in turn.
 */
#include "net/WebResources.h"

#include <utility>
#include <vector>

const std::vector<std::pair<std::string, std::string>>& WebClientResources();

const std::string* FindWebResource(std::string_view aName) {
  // "/alarms/index.html" is looked up as "ALARMS/INDEX.HTML".
  std::string upper(aName);
  while (!upper.empty() && upper.front() == '/') upper.erase(0, 1);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  for (const auto& [name, bytes] : WebClientResources())
    if (name == upper) return &bytes;
  return nullptr;
}
