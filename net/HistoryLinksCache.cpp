/*
 * Keeps one process-wide text behind a mutex that readers, writers and the builder share.
 */
#include "net/HistoryLinksCache.h"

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

// The build runs with gLock held, so aBuild must not call this cache. An empty result is kept too.
std::string THistoryLinksCache::GetOrBuild(const std::function<std::string()>& aBuild) {
  std::lock_guard g(gLock);
  if (!gLinks) gLinks = aBuild();
  return *gLinks;
}
