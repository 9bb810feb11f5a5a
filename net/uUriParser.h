#pragma once
// The parts of a request path that the web front's fallbacks use: the folder part, the last
// segment with and without its extension, and the extension. Any thread; no state.

#include <string>
#include <string_view>

struct TUriParts {
  std::string path;          // folder segments joined by "/", no leading or trailing "/"
  std::string fullFileName;  // last segment with its extension
  std::string fileName;      // that segment without the extension
  std::string fileExt;       // the extension without its dot
};

class TUriParser {
 public:
  // /alarms/app.js -> (alarms, app.js, app, js); /alarms/ -> (alarms); / -> all empty.
  static TUriParts Parse(std::string_view aUri);
};
