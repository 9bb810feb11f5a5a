/*
 * Trims a folder by listing the matching entries, dropping the folders among them, sorting the
 * rest by write time and deleting from the old end.
 */
#include "core/files/uDataFolder.h"

#include <algorithm>
#include <filesystem>
#include <tuple>
#include <vector>

#include "core/base/Log.h"
#include "platform/Files.h"

int TDataFolder::LimitFileCount(const std::string& aFolder, const std::string& aMask, int aFileLimit) {
  if (aFileLimit < 0) return 0;
  std::vector<plat::DirEntry> files = plat::ListDirectory(aFolder, "*" + aMask);
  std::erase_if(files, [](const plat::DirEntry& e) { return e.isDirectory; });
  if (static_cast<int>(files.size()) <= aFileLimit) return 0;
  // Oldest first by the time itself: texts of seconds would put times before September 2001
  // (nine digits) after newer ones.
  std::sort(files.begin(), files.end(), [](const plat::DirEntry& a, const plat::DirEntry& b) {
    return std::tie(a.modifiedSec, a.modifiedNsec, a.name) < std::tie(b.modifiedSec, b.modifiedNsec, b.name);
  });
  // With 12 files and a limit of 10, excess is 2 and indexes 0 and 1 go. A failed deletion is
  // logged and not counted, and no newer file is deleted in its place.
  const size_t excess = files.size() - static_cast<size_t>(aFileLimit);
  int deleted = 0;
  for (size_t i = 0; i < excess; ++i) {
    const std::string path = (std::filesystem::path(aFolder) / files[i].name).string();
    if (plat::DeleteFile(path)) ++deleted;
    else LogErrorFmt("Could not delete %s", path);
  }
  return deleted;
}
