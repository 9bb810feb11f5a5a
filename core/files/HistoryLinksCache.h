#pragma once
// The server-rendered pages' list of links to the history files, built on first use and kept for
// the process. The HTTP threads fill and read it; the controller empties it on the scan thread when
// a new year's history file is started, so that the pages build it again. One mutex guards it.

#include <functional>
#include <optional>
#include <string>

class THistoryLinksCache {
 public:
  // The cached text, or nothing when it has to be built.
  static std::optional<std::string> Get();
  static void Set(std::string aText);
  static void Clear();
  // The cached text, built by aBuild under the lock when there is none or it is empty, so that two threads
  // never build it at once and a Clear never interleaves with a build.
  static std::string GetOrBuild(const std::function<std::string()>& aBuild);
};
