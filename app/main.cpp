// The quellmark program.

#include <cstdio>
#include <cstring>

#include "platform/FileVersion.h"
#include "platform/Files.h"
#include "platform/Format.h"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) {
      plat::FileVersionInfo v;
      plat::ReadFileVersionInfo(plat::ProgramFile(), v);
      std::printf("%s\n", plat::Format("Quellmark %d.%d.%d.%d", v.major, v.minor, v.release, v.build).c_str());
      return 0;
    }
  }
  std::fprintf(stderr, "usage: quellmark --version\n");
  return 2;
}
