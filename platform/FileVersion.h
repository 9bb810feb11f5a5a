#pragma once
// The version record of a program file. Our executables carry it in the ELF section
// ".qm_fileversion" (magic "QMFV", then major, minor, release and build as 16-bit little-endian
// numbers); it stands in for the version resource of the original platform.

#include <cstdint>
#include <filesystem>

namespace plat {

struct FileVersionInfo {
  uint16_t major = 0, minor = 0, release = 0, build = 0;
};

// Reads the record from a file; false when the file is not ELF or has no record.
bool ReadFileVersionInfo(const std::filesystem::path& file, FileVersionInfo& out);
// The version this build was made with.
FileVersionInfo BuildVersion();

}  // namespace plat
