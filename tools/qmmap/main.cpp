// qmmap: writes the symbol map of a program ("<program>.map" beside it, or the named file) after it
// was linked, in the layout of a linker's detailed map, for the framework's log and the crash
// reporter to resolve code addresses to unit, function, source file and line.
//
//   qmmap <program> [<map file>]

#include <cstdio>
#include <string>

#include "platform/Files.h"
#include "tools/qmmap/ElfSymbols.h"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: qmmap <program> [<map file>]\n");
    return 2;
  }
  std::string program = argv[1];
  std::string mapFile = argc == 3 ? argv[2] : plat::ChangeFileExt(program, ".map");
  elfsym::ElfImage image;
  std::string error;
  if (!elfsym::ReadElfImage(program, image, error)) {
    std::fprintf(stderr, "qmmap: %s\n", error.c_str());
    return 1;
  }
  std::string text = elfsym::WriteMapText(elfsym::BuildSymbolLayout(image));
  if (!plat::TryAtomicWriteFile(mapFile, text, &error)) {
    std::fprintf(stderr, "qmmap: %s: %s\n", mapFile.c_str(), error.c_str());
    return 1;
  }
  return 0;
}
