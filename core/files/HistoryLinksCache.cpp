#include "core/files/HistoryLinksCache.h"

#include <mutex>

namespace {
std::mutex gLock;
std::optional<std::string> gLinks;
}  // namespace

std::optional<std::string> THistoryLinksCache::Get() {
  std::lock_guard g(gLock);
  return gLinks;
}

void THistoryLinksCache::Set(std::string aText) {
  std::lock_guard g(gLock);
  gLinks = std::move(aText);
}

void THistoryLinksCache::Clear() {
  std::lock_guard g(gLock);
  gLinks.reset();
}

std::string THistoryLinksCache::GetOrBuild(const std::function<std::string()>& aBuild) {
  std::lock_guard g(gLock);
  // An empty text (no history file yet) is built again at each use, so that the first history
  // file of the run shows up without a restart.
  if (!gLinks || gLinks->empty()) gLinks = aBuild();
  return *gLinks;
}
