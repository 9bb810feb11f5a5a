// lxtool: converts language files between the text and the binary form and lists their languages.
//   lxtool to-lxb TEXT LXB    every owner class of a text language file into one binary file
//   lxtool to-text LXB TEXT   every entry of a binary language file into one text file
//   lxtool names FILE         the language names of a text or binary language file
// Files are written through a temporary file and a rename. A file that the other form cannot hold
// as it is (lib/localisation/lxConvert.h) is refused: exit 1 with a message naming the key, and
// nothing is written. Any other error exits with 1 and its message too.

#include <cstdio>
#include <exception>
#include <string>

#include "lib/localisation/lxComp.h"
#include "lib/localisation/lxConvert.h"
#include "platform/Files.h"

namespace {

std::string Read(const std::string& name) {
  std::string error;
  const auto bytes = plat::ReadFileBytes(name, &error);
  if (!bytes) throw plat::EFileError("Cannot open file \"" + name + "\". " + error);
  return *bytes;
}

int Usage() {
  std::fputs("usage: lxtool to-lxb TEXT LXB | to-text LXB TEXT | names FILE\n", stderr);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "to-lxb" && argc == 4) {
      plat::AtomicWriteFile(argv[3], TextFileToBinary(Read(argv[2])));
    } else if (command == "to-text" && argc == 4) {
      plat::AtomicWriteFile(argv[3], BinaryFileToText(Read(argv[2])));
    } else if (command == "names" && argc == 3) {
      for (const std::string& n : LanguageNamesOfFile(Read(argv[2]), TlxCustomLang::IsBinaryTranslationFile(argv[2])))
        std::printf("%s\n", n.c_str());
    } else {
      return Usage();
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "lxtool: %s\n", e.what());
    return 1;
  }
  return 0;
}
