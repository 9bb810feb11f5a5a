/*
 * Cuts the query off a request URI and sorts the rest into folder and file parts, depending on
 * whether the last segment has an extension.
 */
#include "net/uUriParser.h"

#include "net/qmHTTPRouter.h"

TUriParts TUriParser::Parse(std::string_view aUri) {
  TUriParts parts;
  std::string_view uri = aUri.substr(0, aUri.find('?'));
  // The path is the first piece of the text split like delimited text (blanks end it too).
  const auto firstPieces = SplitDelimited(uri, '?');
  std::string path = firstPieces.empty() ? std::string() : firstPieces.front();
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path.empty()) return parts;
  std::vector<std::string> segments = SplitDelimited(path, '/');
  if (segments.empty()) return parts;
  const std::string& last = segments.back();
  const size_t dot = last.rfind('.');
  const size_t sep = last.find_last_of("\\:");
  // A dot counts when it stands after the last backslash or colon: "a.b:c" stays part of the
  // folder path, while ".txt" gives an empty fileName and the extension "txt".
  if (dot != std::string::npos && (sep == std::string::npos || dot > sep)) {
    parts.fullFileName = last;
    parts.fileExt = last.substr(dot + 1);
    parts.fileName = last.substr(0, dot);
    segments.pop_back();
    std::string joined;
    for (size_t i = 0; i < segments.size(); ++i) {
      if (i) joined += '/';
      joined += segments[i];
    }
    parts.path = joined;
  } else {
    parts.path = path;
  }
  return parts;
}
