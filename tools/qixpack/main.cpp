// qixpack: packs the debug information of a program for its crash reporter. It reads the text map
// that tools/qmmap wrote ("<program>.map") through the reporter's own map reader and writes the
// packed and enciphered image (".qix"), which the build then adds to the program as the section
// ".qixres.QIX.EXCEPT".
//
//   qixpack <map file> <packed file>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <ctime>
#include <string>

#include "lib/crashreport/qixMapFile.h"
#include "platform/Files.h"

namespace {

// DOS date in the low half, DOS time in the high half; SOURCE_DATE_EPOCH (reproducible builds)
// stands for now when it is set.
uint32_t DosNow() {
  time_t now = std::time(nullptr);
  if (const char* e = std::getenv("SOURCE_DATE_EPOCH")) now = time_t(std::strtoll(e, nullptr, 10));
  tm t{};
  gmtime_r(&now, &t);
  const uint32_t date = uint32_t(((t.tm_year - 80) & 0x7F) << 9 | (t.tm_mon + 1) << 5 | t.tm_mday);
  const uint32_t time = uint32_t(t.tm_hour << 11 | t.tm_min << 5 | t.tm_sec / 2);
  return date | time << 16;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: qixpack <map file> <packed file>\n");
    return 2;
  }
  std::string error;
  std::optional<std::string> text = plat::ReadFileBytes(argv[1], &error);
  if (!text || text->empty()) {
    std::fprintf(stderr, "qixpack: %s: %s\n", argv[1], error.empty() ? "empty" : error.c_str());
    return 1;
  }
  // Offsets from the code base: the object's code base is 0.
  qix::TMapFile map(0, 0, true);
  if (!map.ImportMapText(*text) || map.Publics().empty()) {
    std::fprintf(stderr, "qixpack: %s: no publics in the map\n", argv[1]);
    return 1;
  }
  const std::string image = map.ExportDebugInfo(DosNow());
  if (image.empty() || !plat::TryAtomicWriteFile(argv[2], image, &error)) {
    std::fprintf(stderr, "qixpack: %s: %s\n", argv[2], error.empty() ? "cannot pack" : error.c_str());
    return 1;
  }
  return 0;
}
