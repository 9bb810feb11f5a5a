/*
 * Embeds this build's version as a 12-byte record in the program and reads such a record back from
 * an ELF file. The reader goes from the ELF header to the section table, then to the section
 * names, and takes the first section with the record's name. Offsets and sizes come from the file,
 * so each read passes through ReadAt, which checks them against the file's size.
 */
#include "platform/FileVersion.h"

#include <elf.h>

#include <cstring>
#include <fstream>
#include <vector>

#include "platform/Version.h"

// The record itself, kept by the linker in every program that uses the platform layer.
extern "C" {
__attribute__((section(".qm_fileversion"), used)) const unsigned char qm_file_version_record[12] = {
    'Q', 'M', 'F', 'V',
    QM_VERSION_MAJOR & 0xFF, (QM_VERSION_MAJOR >> 8) & 0xFF,
    QM_VERSION_MINOR & 0xFF, (QM_VERSION_MINOR >> 8) & 0xFF,
    QM_VERSION_RELEASE & 0xFF, (QM_VERSION_RELEASE >> 8) & 0xFF,
    QM_VERSION_BUILD & 0xFF, (QM_VERSION_BUILD >> 8) & 0xFF};
}

namespace plat {
namespace {

bool ReadAt(std::ifstream& in, uint64_t offset, void* dst, size_t n, uint64_t fileSize) {
  // Subtracting instead of adding offset and n keeps a huge offset from wrapping round: with a
  // size of 100 and offset 90, n = 20 fails because only 10 bytes remain.
  if (offset > fileSize || n > fileSize - offset) return false;
  in.seekg(static_cast<std::streamoff>(offset));
  in.read(static_cast<char*>(dst), static_cast<std::streamsize>(n));
  return static_cast<size_t>(in.gcount()) == n;
}

}  // namespace

bool ReadFileVersionInfo(const std::filesystem::path& file, FileVersionInfo& out) {
  out = FileVersionInfo{};
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  in.seekg(0, std::ios::end);
  const uint64_t size = static_cast<uint64_t>(in.tellg());
  Elf64_Ehdr eh;
  if (!ReadAt(in, 0, &eh, sizeof eh, size)) return false;
  // The entry size must match because the table is read straight into an array of Elf64_Shdr, and
  // the name table's index must lie inside that array.
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
      eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shnum == 0 || eh.e_shstrndx >= eh.e_shnum)
    return false;
  std::vector<Elf64_Shdr> sections(eh.e_shnum);
  if (!ReadAt(in, eh.e_shoff, sections.data(), sections.size() * sizeof(Elf64_Shdr), size))
    return false;
  const Elf64_Shdr& strtab = sections[eh.e_shstrndx];
  // Limits the allocation below to 16 MiB, whatever size the file claims.
  if (strtab.sh_size > (1u << 24)) return false;
  // The extra zero byte ends the last name even if the table does not, so strcmp stays inside the
  // buffer.
  std::vector<char> names(strtab.sh_size + 1, '\0');
  if (!ReadAt(in, strtab.sh_offset, names.data(), strtab.sh_size, size)) return false;
  for (const auto& sh : sections) {
    if (sh.sh_name >= strtab.sh_size) continue;
    if (std::strcmp(names.data() + sh.sh_name, ".qm_fileversion") != 0) continue;
    unsigned char rec[12];
    if (sh.sh_size < sizeof rec || !ReadAt(in, sh.sh_offset, rec, sizeof rec, size)) return false;
    if (std::memcmp(rec, "QMFV", 4) != 0) return false;
    // Low byte first, as the record is written: bytes 0x02 0x01 give 0x0102, 258.
    auto u16 = [&](int i) { return static_cast<uint16_t>(rec[i] | (rec[i + 1] << 8)); };
    out.major = u16(4);
    out.minor = u16(6);
    out.release = u16(8);
    out.build = u16(10);
    return true;
  }
  return false;
}

FileVersionInfo BuildVersion() {
  return FileVersionInfo{QM_VERSION_MAJOR, QM_VERSION_MINOR, QM_VERSION_RELEASE, QM_VERSION_BUILD};
}

}  // namespace plat
