#pragma once
// Names of the program's folders, looked up without regard to case, from listings that are kept
// until something in a listed folder changes (a kernel change watch on each listed folder, read
// before every lookup, so a change made before the lookup is always seen; a listing is also read
// again after two seconds, for links above it that turn elsewhere). A web request looks up
// folders such as "www" on every answer; without the listing that is a directory read each time.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

class TFolderNames {
 public:
  // The process-wide listings.
  static TFolderNames& Instance();

  // The path of the entry of aFolder named aName: the entry of that very name when it exists, else
  // the first entry in directory order whose name is the same text without regard to ASCII case.
  // An empty path when no entry has the name; nothing when aFolder cannot be listed or watched
  // (the caller then looks on the disk itself).
  std::optional<std::filesystem::path> Find(const std::filesystem::path& aFolder, std::string_view aName);

  TFolderNames();
  ~TFolderNames();
  TFolderNames(const TFolderNames&) = delete;
  TFolderNames& operator=(const TFolderNames&) = delete;

 private:
  struct TState;
  TState* fState;
};
