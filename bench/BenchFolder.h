#pragma once
// A scratch folder of one benchmark process under the system's temporary folder, removed with
// everything in it when the process ends.

#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace qmbench {

inline const std::filesystem::path& BenchFolder(const char* prefix) {
  // Kept to the very end of the process, for the clean-up below.
  static const std::filesystem::path* dir = [prefix] {
    auto* d = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                        (std::string(prefix) + std::to_string(::getpid())));
    std::filesystem::create_directories(*d);
    static struct Cleanup {
      const std::filesystem::path* folder;
      ~Cleanup() {
        std::error_code ec;
        std::filesystem::remove_all(*folder, ec);
      }
    } cleanup{d};
    return d;
  }();
  return *dir;
}

}  // namespace qmbench
