/*
 * Answers a crash reporter's questions about its own Linux process: system name, loaded ELF
 * modules and their exported symbols, threads, message queues, folders, stored settings and the
 * C++ class behind an object pointer. Module questions start from Modules(), which is either a
 * fresh snapshot of the loader's list or the list held by the thread's TModuleListCache scope;
 * symbol questions go on to ExportsOf and LoadExports. Object questions go through ReadObjectType,
 * which reads run-time type data by guarded reads. The symbol cache, the queue list and the
 * temporary folder list each have their own mutex, while the scoped module list is thread-local
 * and takes no lock.
 */
#include "lib/crashreport/qixTools.h"

#include <cxxabi.h>
#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <fenv.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <filesystem>
#include <map>
#include <mutex>
#include <typeinfo>

#include "lib/crashreport/qixDisAsm.h"
#include "lib/crashreport/qixWindowSide.h"
#include "platform/FileVersion.h"
#include "platform/Files.h"

namespace qix {
namespace fs = std::filesystem;

// ---- Operating system ---------------------------------------------------------------------------

const char16_t* OsEnumName(TOsEnum e) {
  // The enum value is the index here, so the order of these texts has to follow the order of
  // TOsEnum.
  static const char16_t* const kNames[] = {
      u"None", u"Windows 95", u"Windows 95 OSR-2", u"Windows 98", u"Windows 98 SE", u"Windows ME",
      u"Windows 9x New", u"Windows NT 3", u"Windows NT 4", u"Windows 2000", u"Windows XP", u"Windows 2003",
      u"Windows Vista", u"Windows 2008", u"Windows 7", u"Windows 2008 R2", u"Windows 8", u"Windows Server 8",
      u"Windows NT New"};
  // The unsigned comparison sends a negative value the same way as one that is too large: both
  // give "None" instead of reading outside the table.
  return unsigned(e) <= unsigned(osWinNtNew) ? kNames[e] : kNames[0];
}

namespace {

// The value of KEY=... in an os-release text, unquoted ("..." or '...', backslash escapes).
std::string OsReleaseValue(std::string_view text, std::string_view key) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == text.npos ? text.npos : nl - pos);
    pos = nl == text.npos ? text.size() : nl + 1;
    // The '=' directly after the key stops a longer key with the same beginning from matching. The
    // length test comes first because it guarantees that line[key.size()] exists.
    if (line.size() <= key.size() || line.substr(0, key.size()) != key || line[key.size()] != '=') continue;
    std::string_view v = line.substr(key.size() + 1);
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
      std::string out;
      for (size_t i = 1; i + 1 < v.size(); ++i) {
        // A backslash is dropped and the character after it is taken as it stands. The bound keeps
        // the closing quote from counting as escaped, so a backslash right before that quote is
        // copied as an ordinary character.
        if (v[i] == '\\' && i + 2 < v.size()) ++i;
        out += v[i];
      }
      return out;
    }
    return std::string(v);
  }
  return {};
}

}  // namespace

// Works only on the texts it is given; GetOsInfo does the system calls. The description is the
// distribution's PRETTY_NAME or, without one, the system name and release joined by a blank.
TOS MakeOsInfo(std::string_view sysname, std::string_view release, std::string_view machine,
               std::string_view osRelease) {
  TOS os;
  uint32_t* parts[] = {&os.major, &os.minor, &os.build};
  size_t i = 0;
  // Reads up to three numbers separated by dots and stops at the first other character.
  // "5.15.0-91-generic" gives 5, 15 and 0; "6.1-rc2" gives 6 and 1 and leaves the build at its
  // initial value.
  for (uint32_t* part : parts) {
    uint32_t v = 0;
    bool any = false;
    while (i < release.size() && release[i] >= '0' && release[i] <= '9') {
      v = v * 10 + uint32_t(release[i++] - '0');
      any = true;
    }
    if (!any) break;
    *part = v;
    if (i < release.size() && release[i] == '.') ++i;
    else break;
  }
  os.x64 = machine == "x86_64";
  std::string name = OsReleaseValue(osRelease, "PRETTY_NAME");
  if (name.empty()) name = std::string(sysname) + (release.empty() ? "" : " ") + std::string(release);
  os.description = Utf8ToWide(name);
  if (os.x64) os.description += u" x64";
  return os;
}

TOS GetOsInfo() {
  // Built once, on the first call; the language makes that initialisation thread-safe. Later calls
  // copy the stored result and read no files.
  static const TOS os = [] {
    // Zeroed first, so that a failing uname leaves empty strings and not undefined bytes.
    struct utsname u {};
    ::uname(&u);
    std::string osRelease = plat::ReadFileBytes("/etc/os-release").value_or("");
    if (osRelease.empty()) osRelease = plat::ReadFileBytes("/usr/lib/os-release").value_or("");
    return MakeOsInfo(u.sysname, u.release, u.machine, osRelease);
  }();
  return os;
}

// ---- Modules ------------------------------------------------------------------------------------

namespace {

// The values of one PT_LOAD program header, not yet relocated. memsz may exceed filesz: the rest
// is zero-filled memory with no bytes in the file, so address tests use memsz and file offset
// tests use filesz.
struct Segment {
  uint64_t vaddr, memsz, offset, filesz;
};

// The base serves as the module's handle, the bias turns addresses from the file into live ones,
// and the two can differ. A program linked for the fixed address 0x400000 has bias 0 and base
// 0x400000; for a library linked at 0 they are equal.
struct ModuleInfo {
  uintptr_t base = 0;  // where the ELF header is mapped
  uintptr_t bias = 0;  // added to the file's virtual addresses
  std::string path;
  WideString widePath;  // the same, as the interfaces hand it out
  std::vector<Segment> loads;
};
using ModuleList = std::shared_ptr<const std::vector<ModuleInfo>>;

std::string ProgramPath() { return plat::ProgramFile().string(); }

std::vector<ModuleInfo> LoadedModules();
struct ExportTable;

}  // namespace

// The snapshot is taken when the object is created, so modules loaded later stay invisible until
// the scope ends. The map needs no lock because it is reached only through the owning thread's
// t_moduleList.
struct TModuleListCache::List {
  std::shared_ptr<const std::vector<ModuleInfo>> modules =
      std::make_shared<const std::vector<ModuleInfo>>(LoadedModules());
  // The export tables of the files looked at in this scope.
  std::map<std::string, std::shared_ptr<const ExportTable>> exports;
};

namespace {

// Null outside a TModuleListCache scope; then every module query builds its own list.
thread_local TModuleListCache::List* t_moduleList = nullptr;

// Outside a scope the caller holds the only reference to the list, so pointers into it are valid
// just as long as the returned shared_ptr is kept.
std::shared_ptr<const std::vector<ModuleInfo>> Modules() {
  if (t_moduleList) return t_moduleList->modules;
  return std::make_shared<const std::vector<ModuleInfo>>(LoadedModules());
}

std::vector<ModuleInfo> LoadedModules() {
  std::vector<ModuleInfo> out;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) -> int {
        auto& list = *static_cast<std::vector<ModuleInfo>*>(data);
        ModuleInfo m;
        m.bias = info->dlpi_addr;
        bool haveBase = false;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& ph = info->dlpi_phdr[i];
          if (ph.p_type != PT_LOAD) continue;
          m.loads.push_back(Segment{ph.p_vaddr, ph.p_memsz, ph.p_offset, ph.p_filesz});
          // Keeps the lowest vaddr - offset of the loadable segments, which is where file offset 0
          // would be mapped. A segment with vaddr 0x3000 and offset 0x2000 proposes 0x1000 and
          // loses to one with vaddr 0 and offset 0.
          if (!haveBase || ph.p_vaddr - ph.p_offset < m.base - m.bias) {
            m.base = info->dlpi_addr + ph.p_vaddr - ph.p_offset;
            haveBase = true;
          }
        }
        // Returning 0 makes dl_iterate_phdr go on to the next module; any other value would end
        // the listing early.
        if (!haveBase) return 0;
        const char* name = info->dlpi_name;
        // The loader reports the program first and with an empty name, so an empty name counts as
        // the program only while the list is still empty. Later entries without a name are dropped
        // below, which keeps the program at the front.
        m.path = (name && *name) ? name : (list.empty() ? ProgramPath() : std::string());
        m.widePath = Utf8ToWide(m.path);
        if (!m.path.empty()) list.push_back(std::move(m));
        return 0;
      },
      &out);
  return out;
}

// The module (0: the program) in the list that `hold` keeps alive; null when there is none.
const ModuleInfo* FindModule(TModuleHandle module, ModuleList& hold) {
  // The list goes into the caller's `hold` before a pointer into it is returned. Without that, a
  // list made outside a scope would be freed on return and the result would dangle.
  hold = Modules();
  const std::vector<ModuleInfo>& all = *hold;
  if (all.empty()) return nullptr;
  if (module == 0) return &all.front();
  for (const ModuleInfo& m : all)
    if (m.base == module) return &m;
  return nullptr;
}

bool Contains(const ModuleInfo& m, uintptr_t address) {
  // Tests each segment by itself, so an address in a gap between two segments belongs to no
  // module. Comparing the distance with memsz avoids computing an end address that could overflow.
  for (const Segment& s : m.loads)
    if (address >= m.bias + s.vaddr && address - (m.bias + s.vaddr) < s.memsz) return true;
  return false;
}

// ---- ELF files, read with explicit bounds -------------------------------------------------------

class ElfFile {
 public:
  // A file that cannot be opened, read or accepted as 64-bit ELF leaves sections_ empty. The
  // lookups then return null, so callers test only the section pointer and not the construction.
  explicit ElfFile(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return;
    struct stat st;
    if (::fstat(fd_, &st) != 0) return;
    size_ = uint64_t(st.st_size);
    Elf64_Ehdr eh;
    // The read has to succeed before the fields are looked at. The entry size must equal
    // Elf64_Shdr because the section table is read straight into an array of that type, and the
    // name table's index must lie inside that array.
    if (!Read(0, &eh, sizeof eh) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
        eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shnum == 0 ||
        eh.e_shnum > 65000 || eh.e_shstrndx >= eh.e_shnum)
      return;
    sections_.resize(eh.e_shnum);
    if (!Read(eh.e_shoff, sections_.data(), sections_.size() * sizeof(Elf64_Shdr))) {
      sections_.clear();
      return;
    }
    names_ = Bytes(sections_[eh.e_shstrndx]);
  }
  ~ElfFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor a second time.
  ElfFile(const ElfFile&) = delete;
  ElfFile& operator=(const ElfFile&) = delete;

  // The offset is checked against the name table, and the string's own terminating zero ends a
  // name that runs to the table's end. The returned pointer refers into sections_ and lives no
  // longer than this object.
  const Elf64_Shdr* Section(std::string_view name) const {
    for (const Elf64_Shdr& sh : sections_)
      if (sh.sh_name < names_.size() && std::string_view(names_.c_str() + sh.sh_name) == name) return &sh;
    return nullptr;
  }
  const Elf64_Shdr* SectionOfType(uint32_t type) const {
    for (const Elf64_Shdr& sh : sections_)
      if (sh.sh_type == type) return &sh;
    return nullptr;
  }
  const Elf64_Shdr* SectionAt(uint32_t index) const { return index < sections_.size() ? &sections_[index] : nullptr; }
  // The section's bytes; empty for a section without file contents or one that leaves the file.
  std::string Bytes(const Elf64_Shdr& sh) const {
    // Lengths come from the file: checked against it before anything is allocated.
    if (sh.sh_type == SHT_NOBITS || sh.sh_offset > size_ || sh.sh_size > size_ - sh.sh_offset) return {};
    std::string out(size_t(sh.sh_size), '\0');
    if (!Read(sh.sh_offset, out.data(), out.size())) return {};
    return out;
  }

 private:
  bool Read(uint64_t offset, void* dst, size_t n) const {
    // Comparing n with what remains after offset cannot overflow, whereas offset + n could with
    // values taken from a damaged header.
    if (fd_ < 0 || offset > size_ || n > size_ - offset) return false;
    size_t done = 0;
    while (done < n) {
      ssize_t r = ::pread(fd_, static_cast<char*>(dst) + done, n - done, off_t(offset + done));
      // An interrupted read is repeated. A result of 0 means that the file ended before the
      // expected length, and it fails the whole read, so callers never work with a partly filled
      // buffer.
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      done += size_t(r);
    }
    return true;
  }
  int fd_ = -1;
  uint64_t size_ = 0;
  std::vector<Elf64_Shdr> sections_;
  std::string names_;
};

// Data and untyped symbols are kept too, so they can be found by name or address; isFunction lets
// ExportedFunctions leave them out.
struct ExportSymbol {
  std::string name;
  uint64_t value;  // the file's virtual address
  bool isFunction = false;
};
struct ExportTable {
  std::vector<ExportSymbol> symbols;  // in the file's order
  std::vector<std::pair<uint64_t, size_t>> byAddress;  // (value, index into symbols), sorted
};

// The defined dynamic symbols of a file; kept per file and size, since the stack tracer asks for
// the same modules again and again. Inside a module-list scope a file is looked at once: the
// analyser asks for the names of thousands of addresses in one trace.
std::shared_ptr<const ExportTable> LoadExports(const std::string& path);
std::shared_ptr<const ExportTable> ExportsOf(const std::string& path) {
  if (t_moduleList)
    if (auto it = t_moduleList->exports.find(path); it != t_moduleList->exports.end()) return it->second;
  auto table = LoadExports(path);
  // A null table is stored as well, so a file that could not be examined is not tried again for
  // each address in the same scope.
  if (t_moduleList) t_moduleList->exports.emplace(path, table);
  return table;
}

std::shared_ptr<const ExportTable> LoadExports(const std::string& path) {
  static std::mutex mutex;
  static std::map<std::string, std::pair<uint64_t, std::shared_ptr<const ExportTable>>> cache;
  struct stat st {};
  // Null means that the file could not be examined at all. A file that exists but has no usable
  // symbol table gives an empty table instead.
  if (::stat(path.c_str(), &st) != 0) return nullptr;
  {
    std::lock_guard lock(mutex);
    auto it = cache.find(path);
    // The size is the check for a changed file: when it differs from the stored one, the file is
    // parsed again and the entry replaced.
    if (it != cache.end() && it->second.first == uint64_t(st.st_size)) return it->second.second;
  }
  // Parsing runs without the mutex, so a slow file does not hold up other threads. Two threads may
  // then parse the same file; the later one replaces the entry, and the earlier table lives on for
  // whoever holds its shared_ptr.
  auto table = std::make_shared<ExportTable>();
  ElfFile elf(path);
  const Elf64_Shdr* dynsym = elf.SectionOfType(SHT_DYNSYM);
  // The sh_link field of a dynamic symbol table is the index of the section that holds its names.
  const Elf64_Shdr* strtab = dynsym ? elf.SectionAt(dynsym->sh_link) : nullptr;
  if (dynsym && strtab && dynsym->sh_entsize == sizeof(Elf64_Sym)) {
    const std::string syms = elf.Bytes(*dynsym), strs = elf.Bytes(*strtab);
    for (size_t off = 0; off + sizeof(Elf64_Sym) <= syms.size(); off += sizeof(Elf64_Sym)) {
      Elf64_Sym s;
      std::memcpy(&s, syms.data() + off, sizeof s);
      const int type = ELF64_ST_TYPE(s.st_info);
      // Undefined entries are imports, whose code lies in another module. The name offset is
      // checked before it is used, and symbols such as sections and thread-local data are left
      // out.
      if (s.st_shndx == SHN_UNDEF || s.st_name >= strs.size() ||
          (type != STT_FUNC && type != STT_OBJECT && type != STT_GNU_IFUNC && type != STT_NOTYPE))
        continue;
      table->symbols.push_back(ExportSymbol{std::string(strs.c_str() + s.st_name), s.st_value,
                                            type == STT_FUNC || type == STT_GNU_IFUNC});
    }
  }
  table->byAddress.reserve(table->symbols.size());
  // With the index as second member, symbols that share an address sort in file order.
  // ExportNameOfAddress relies on this to find the first of them.
  for (size_t i = 0; i < table->symbols.size(); ++i) table->byAddress.emplace_back(table->symbols[i].value, i);
  std::sort(table->byAddress.begin(), table->byAddress.end());
  std::lock_guard lock(mutex);
  cache[path] = {uint64_t(st.st_size), table};
  return table;
}

// Empty when the name cannot be demangled. The demangler allocates its result with malloc, hence
// the free, which also accepts null.
std::string Demangled(const char* mangled) {
  int status = 0;
  char* d = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string out = (status == 0 && d) ? d : "";
  std::free(d);
  return out;
}

// The last component of a qualified C++ name ("std::runtime_error" -> "runtime_error"), template
// arguments left as they are.
std::string_view WithoutNamespace(std::string_view name) {
  // Only a "::" outside brackets moves the cut, so "std::vector<std::string>" becomes
  // "vector<std::string>" and not "string>".
  int depth = 0;
  size_t cut = 0;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c == '<' || c == '(') ++depth;
    if (c == '>' || c == ')') --depth;
    if (depth == 0 && c == ':' && i + 1 < name.size() && name[i + 1] == ':') cut = i + 2;
  }
  return name.substr(cut);
}

}  // namespace

// Only the outermost scope on a thread creates a list; a nested one finds it in place and shares
// it.
TModuleListCache::TModuleListCache() {
  if (!t_moduleList) t_moduleList = owned_ = new List;
}

// Has to run on the thread that ran the constructor, because it clears that thread's pointer. The
// pointer is cleared before the list is deleted, so it never refers to freed memory.
TModuleListCache::~TModuleListCache() {
  if (owned_) {
    t_moduleList = nullptr;
    delete owned_;
  }
}

TDAModule ListModules() {
  TDAModule out;
  const auto modules = Modules();
  for (const ModuleInfo& m : *modules)
    out.push_back(TModule{m.base, PathFileName(Utf8ToWide(m.path))});
  return out;
}

WideString GetModulePath(TModuleHandle module) {
  ModuleList hold;
  const ModuleInfo* m = FindModule(module, hold);
  return m ? m->widePath : WideString();
}

// On false both output arguments keep their earlier values.
bool ModuleOfAddress(uintptr_t address, TModuleHandle& module, WideString& fileName) {
  const auto modules = Modules();
  for (const ModuleInfo& m : *modules)
    if (Contains(m, address)) {
      module = m.base;
      fileName = m.widePath;
      return true;
    }
  return false;
}

TModuleHandle ProgramModule() {
  ModuleList hold;
  const ModuleInfo* m = FindModule(0, hold);
  return m ? m->base : 0;
}

// The checks run on a copy obtained by a guarded read, so an unmapped header gives null and no
// fault. The result is the live address in the module, and the entry size test allows its program
// headers to be stepped through as Elf64_Phdr.
const void* GetImageHeaders(TModuleHandle module) {
  ModuleList hold;
  const ModuleInfo* m = FindModule(module, hold);
  if (!m) return nullptr;
  Elf64_Ehdr eh;
  if (!GuardedRead(reinterpret_cast<const void*>(m->base), &eh, sizeof eh)) return nullptr;
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
      eh.e_machine != EM_X86_64 || eh.e_phentsize != sizeof(Elf64_Phdr))
    return nullptr;
  return reinterpret_cast<const void*>(m->base);
}

uint64_t ImageSize(TModuleHandle module) {
  ModuleList hold;
  const ModuleInfo* m = FindModule(module, hold);
  if (!m || m->loads.empty()) return 0;
  // Measures from the lowest segment start to the highest segment end, gaps included: segments at
  // 0 with 0x1000 bytes and at 0x3000 with 0x800 bytes give 0x3800.
  uint64_t lo = UINT64_MAX, hi = 0;
  for (const Segment& s : m->loads) {
    lo = std::min(lo, s.vaddr);
    hi = std::max(hi, s.vaddr + s.memsz);
  }
  return hi - lo;
}

int64_t RvaToFileOffset(TModuleHandle module, uint64_t rva) {
  ModuleList hold;
  const ModuleInfo* m = FindModule(module, hold);
  if (!m) return -1;
  // The rva counts from the module's base, the segments from the file's own addresses. With base
  // 0x400000 and bias 0, rva 0x1234 becomes 0x401234; a segment with vaddr 0x401000 and offset
  // 0x1000 turns that into file offset 0x1234. An address in the zero-filled part of a segment
  // gives -1.
  const uint64_t vaddr = m->base + rva - m->bias;
  for (const Segment& s : m->loads)
    if (vaddr >= s.vaddr && vaddr - s.vaddr < s.filesz) return int64_t(s.offset + (vaddr - s.vaddr));
  return -1;
}

TModuleFileView::TModuleFileView(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st;
  // Only a regular file with contents is mapped, since mmap rejects a length of 0. The mapping
  // outlives the descriptor, which is therefore closed on every path.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    void* p = ::mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    if (p != MAP_FAILED) {
      data_ = static_cast<const uint8_t*>(p);
      size_ = size_t(st.st_size);
    }
  }
  ::close(fd);
}

TModuleFileView::~TModuleFileView() {
  if (data_) ::munmap(const_cast<uint8_t*>(data_), size_);
}

// Maps the file on disk, not the loaded image, so positions in it are file offsets such as
// RvaToFileOffset returns. Null when the module is unknown or its file cannot be mapped.
std::unique_ptr<TModuleFileView> MapModuleFile(TModuleHandle module) {
  ModuleList hold;
  const ModuleInfo* m = FindModule(module, hold);
  if (!m) return nullptr;
  auto view = std::make_unique<TModuleFileView>(m->path);
  return view->empty() ? nullptr : std::move(view);
}

// Compares with the name exactly as the symbol table has it, so a C++ function needs its mangled
// name. The first match in file order wins; 0 stands for not found.
uintptr_t ExportAddress(TModuleHandle module, std::string_view name) {
  ModuleList hold;
  const ModuleInfo* m = name.empty() ? nullptr : FindModule(module, hold);
  if (!m) return 0;
  auto table = ExportsOf(m->path);
  if (!table) return 0;
  for (const ExportSymbol& s : table->symbols)
    if (s.name == name) return m->bias + s.value;
  return 0;
}

WideString ExportNameOfAddress(TModuleHandle module, uintptr_t address, bool withUnit) {
  ModuleList hold;
  const ModuleInfo* m = FindModule(module, hold);
  if (!m) return {};
  auto table = ExportsOf(m->path);
  if (!table) return {};
  // The first symbol of the table at that address.
  const uint64_t value = uint64_t(address - m->bias);
  // Index 0 sorts before any other at the same value, so the search lands on the first symbol in
  // file order. Only an exact start address counts; one inside a function gives an empty text.
  auto it = std::lower_bound(table->byAddress.begin(), table->byAddress.end(), std::make_pair(value, size_t(0)));
  if (it == table->byAddress.end() || it->first != value) return {};
  std::string name = table->symbols[it->second].name, unit;
  // DemangleName rewrites `name` even when it finds no unit, so the result is then the demangled
  // name alone. If it fails, the mangled name is returned.
  if (withUnit && DemangleName(name, unit) && !unit.empty()) name = unit + "::" + name;
  return Utf8ToWide(name);
}

// Sorted by live address and then by name; several names for one address all stay in the list.
std::vector<std::pair<uintptr_t, std::string>> ExportedFunctions(TModuleHandle module) {
  std::vector<std::pair<uintptr_t, std::string>> out;
  ModuleList hold;
  const ModuleInfo* m = FindModule(module, hold);
  if (!m) return out;
  auto table = ExportsOf(m->path);
  if (!table) return out;
  for (const ExportSymbol& s : table->symbols)
    if (s.isFunction) out.emplace_back(m->bias + s.value, s.name);
  std::sort(out.begin(), out.end());
  return out;
}

// Splits a mangled name into its first scope and the rest: "_ZNK3foo3Bar3bazEi" demangles to
// "foo::Bar::baz(int) const" and ends as unit "foo" and name "Bar::baz". On false the name is
// untouched, but the unit has been cleared.
bool DemangleName(std::string& name, std::string& unitName) {
  unitName.clear();
  if (name.rfind("_Z", 0) != 0) return false;
  std::string d = Demangled(name.c_str());
  if (d.empty()) return false;
  // Cut the qualifiers of a member function and then its parameter list.
  for (bool cut = true; cut;) {
    // Runs again after each cut because qualifiers can stack: " const &" loses " &" first and "
    // const" in the next round.
    cut = false;
    for (std::string_view q : {" const", " volatile", " &&", " &"})
      if (d.size() > q.size() && d.compare(d.size() - q.size(), q.size(), q) == 0) {
        d.resize(d.size() - q.size());
        cut = true;
      }
  }
  if (!d.empty() && d.back() == ')') {
    int depth = 0;
    // Walks back from the last bracket to its partner, so brackets inside the parameters do not
    // end the search: "f(void (*)(int))" is cut to "f".
    for (size_t i = d.size(); i-- > 0;) {
      if (d[i] == ')') ++depth;
      if (d[i] == '(' && --depth == 0) {
        d.resize(i);
        break;
      }
    }
  }
  // A function template names its return type first: keep what follows the last blank outside
  // brackets.
  int depth = 0;
  size_t start = 0;
  for (size_t i = 0; i < d.size(); ++i) {
    if (d[i] == '<' || d[i] == '(') ++depth;
    if (d[i] == '>' || d[i] == ')') --depth;
    // The blank in a conversion operator such as "A::operator bool" is part of the name and must
    // not become the cut. In "int ns::pick<int>" the blank after the return type is the cut,
    // leaving "ns::pick<int>".
    if (depth == 0 && d[i] == ' ' && d.compare(i >= 8 ? i - 8 : 0, 8, "operator") != 0) start = i + 1;
  }
  d.erase(0, start);
  // The first namespace or class is the unit when more follows it.
  depth = 0;
  for (size_t i = 0; i + 1 < d.size(); ++i) {
    if (d[i] == '<' || d[i] == '(') ++depth;
    if (d[i] == '>' || d[i] == ')') --depth;
    if (depth == 0 && d[i] == ':' && d[i + 1] == ':') {
      unitName = d.substr(0, i);
      d.erase(0, i + 2);
      break;
    }
  }
  // A name of which nothing remains is given as "?", so that success never comes with an empty
  // name.
  name = d.empty() ? "?" : d;
  return true;
}

std::string ElfSectionOfFile(const std::string& path, std::string_view section) {
  ElfFile elf(path);
  const Elf64_Shdr* sh = elf.Section(section);
  // An absent section and one without bytes in the file both give an empty string; ElfSectionPlace
  // can tell whether the section exists.
  return sh ? elf.Bytes(*sh) : std::string();
}

bool ElfSectionPlace(const std::string& path, std::string_view section, uintptr_t& address, size_t& size) {
  ElfFile elf(path);
  const Elf64_Shdr* sh = elf.Section(section);
  if (!sh) return false;
  // This is the address written in the file. For a loaded module that was relocated, the caller
  // still has to add the load bias.
  address = uintptr_t(sh->sh_addr);
  size = size_t(sh->sh_size);
  return true;
}

std::string ResourceToString(TModuleHandle module, std::string_view type, std::string_view name) {
  ModuleList hold;
  const ModuleInfo* m = FindModule(module, hold);
  if (!m) return {};
  // Resources are ELF sections whose name joins type and name: type "A" and name "B" are looked up
  // as ".qixres.A.B" in the module's file.
  return ElfSectionOfFile(m->path, ".qixres." + std::string(type) + "." + std::string(name));
}

WideString VersionNumberText(uint32_t most, uint32_t least) {
  return IntToDecTextW(most >> 16) + u"." + IntToDecTextW(most & 0xFFFF) + u"." + IntToDecTextW(least >> 16) + u"." +
         IntToDecTextW(least & 0xFFFF);
}

WideString FileVersionText(const WideString& fileName) {
  plat::FileVersionInfo v;
  if (!plat::ReadFileVersionInfo(WideToUtf8(fileName), v)) return {};
  if ((v.major | v.minor | v.release | v.build) == 0) return {};
  return VersionNumberText(uint32_t(v.major) << 16 | v.minor, uint32_t(v.release) << 16 | v.build);
}

// ---- Threads ------------------------------------------------------------------------------------

std::vector<pid_t> ListProcessThreads() {
  std::vector<pid_t> ids;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(dir)) {
      char* end = nullptr;
      long id = std::strtol(e->d_name, &end, 10);
      // Takes only names that are a positive number from start to end, which skips "." and "..".
      if (end != e->d_name && *end == '\0' && id > 0) ids.push_back(pid_t(id));
    }
    ::closedir(dir);
  }
  const pid_t main = ::getpid();
  // The main thread's id equals the process id, and it is sorted to the front; the others follow
  // in ascending order. In process 100 with threads 103, 100 and 101 the result is 100, 101, 103.
  std::sort(ids.begin(), ids.end(), [&](pid_t a, pid_t b) { return (a == main) != (b == main) ? a == main : a < b; });
  return ids;
}

// The handle is the thread id itself, or 0 when this process has no such thread. It holds nothing
// open, so the thread may still end after the check.
pid_t OpenThreadHandle(pid_t threadId) {
  if (threadId <= 0) return 0;
  struct stat st;
  return ::stat(("/proc/self/task/" + std::to_string(threadId)).c_str(), &st) == 0 ? threadId : 0;
}

bool ProcessLocksHeld(int) { return false; }

bool WriteAllToFd(int fd, const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  // write may accept fewer bytes than asked, so the rest is offered again, also after an
  // interruption. A result of 0 counts as failure, because repeating it could loop for ever. On
  // false, part of the data may already have been written.
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}

// ---- Per-thread message queues ------------------------------------------------------------------

namespace {
struct ThreadWindow {
  pid_t threadId;
  std::shared_ptr<plat::MessageQueue> queue;
};
std::mutex g_windowsMutex;
std::vector<ThreadWindow> g_windows;
}  // namespace

// Finds the queue of a thread, where 0 means the caller's own. A missing queue is made only for
// the calling thread, because a queue belongs to the thread that constructs it; for another thread
// the result is null. The shared_ptr keeps the queue usable after the mutex is released.
std::shared_ptr<plat::MessageQueue> ThreadMessageWindow(pid_t threadId) {
  const pid_t self = ::gettid();
  if (threadId == 0) threadId = self;
  std::lock_guard lock(g_windowsMutex);
  for (const ThreadWindow& w : g_windows)
    if (w.threadId == threadId) return w.queue;
  if (threadId != self) return nullptr;
  auto queue = std::make_shared<plat::MessageQueue>(nullptr);  // owned by the calling thread
  g_windows.push_back(ThreadWindow{threadId, queue});
  return queue;
}

uint32_t AddMessageHandler(const void* key, plat::NumberedMessageHandler handler, uint32_t message, pid_t threadId) {
  // The lookup has released the list's mutex by the time the handler is added, so this call does
  // not hold it while working on the queue.
  auto queue = ThreadMessageWindow(threadId);
  return queue ? queue->AddMessageHandler(key, message, std::move(handler)) : 0;
}

// Drops the thread's queue from the list once the queue answers the removal with 0, and hands it
// to the caller; otherwise returns null. ThreadMessageWindow makes a new queue if the thread asks
// again.
std::shared_ptr<plat::MessageQueue> RemoveMessageHandler(const void* key, uint32_t message, pid_t threadId) {
  if (threadId == 0) threadId = ::gettid();
  std::lock_guard lock(g_windowsMutex);
  for (auto it = g_windows.begin(); it != g_windows.end(); ++it) {
    if (it->threadId != threadId) continue;
    if (it->queue->RemoveMessageHandler(key, message) != 0) return nullptr;
    // Copied before the erase, which destroys the entry. Returning it also means that a last
    // reference is released by the caller, after the mutex has been unlocked.
    auto queue = it->queue;
    g_windows.erase(it);
    return queue;
  }
  return nullptr;
}

// ---- Files and folders --------------------------------------------------------------------------

WideString RemoveFileExt(std::u16string_view name) {
  // Cuts at the last dot of the whole text, so it is meant for a bare file name: "a.tar.gz" gives
  // "a.tar", and ".profile" gives an empty text.
  size_t p = name.rfind(u'.');
  return WideString(p == name.npos ? name : name.substr(0, p));
}

// Works on the text alone: nothing has to exist and symbolic links are not resolved. A relative
// path starts at the program's folder, not at the current directory. "/a/./b/../c/" becomes
// "/a/c/", keeping the final slash.
WideString MakeAbsolutePath(std::u16string_view path) {
  WideString full(path);
  if (full.empty() || full[0] != u'/') full = Utf8ToWide(plat::ProgramFolder().string()) + u"/" + full;
  const bool trailing = full.back() == u'/';
  std::vector<WideString> parts;
  for (size_t pos = 1; pos <= full.size();) {
    size_t slash = full.find(u'/', pos);
    if (slash == full.npos) slash = full.size();
    WideString part = full.substr(pos, slash - pos);
    pos = slash + 1;
    if (part.empty() || part == u".") continue;
    if (part == u"..") {
      // A ".." at the root has nothing to remove and is ignored, so the result never rises above
      // "/".
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(std::move(part));
  }
  WideString out;
  for (const WideString& p : parts) out += u"/" + p;
  // No parts left means the root itself. The single condition adds one slash even when the input
  // also ended in one.
  if (out.empty() || trailing) out += u"/";
  return out;
}

namespace {
std::mutex g_tempMutex;
std::vector<std::string> g_tempFolders;  // made by this process
}  // namespace

// Each call makes a new folder, named after the program and process id, under the first of the two
// variables that names an existing directory, else under /tmp. The result ends in a slash; it is
// empty when the folder could not be made.
WideString GetReportTempFolder() {
  std::string base;
  for (const char* var : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
    const char* v = std::getenv(var);
    std::error_code ec;
    if (v && *v && fs::is_directory(v, ec)) {
      base = v;
      break;
    }
  }
  if (base.empty()) base = "/tmp";
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  std::string program = WideToUtf8(RemoveFileExt(PathFileName(Utf8ToWide(ProgramPath()))));
  if (program.empty()) program = "program";
  std::string tmpl = base + "/" + program + ".qixExcept." + std::to_string(::getpid()) + ".XXXXXX";
  // mkdtemp replaces the six X characters inside tmpl and creates the folder for the owner alone.
  // From here on tmpl holds the real path, which is what gets remembered for the clean-up.
  if (!::mkdtemp(tmpl.data())) return {};
  std::lock_guard lock(g_tempMutex);
  g_tempFolders.push_back(tmpl);
  return Utf8ToWide(tmpl) + u"/";
}

void ClearReportTempFolder() {
  std::vector<std::string> folders;
  {
    std::lock_guard lock(g_tempMutex);
    // Taking the whole list under the mutex lets the slow deletion run without it. A folder made
    // meanwhile goes into the emptied list and waits for the next call.
    folders.swap(g_tempFolders);
  }
  for (const std::string& f : folders) {
    std::error_code ec;
    fs::remove_all(f, ec);  // symbolic links inside are removed, never followed
  }
}

namespace {

std::string HomeFolder() {
  const char* h = std::getenv("HOME");
  return h ? h : "";
}

// XDG_DESKTOP_DIR of user-dirs.dirs, with $HOME expanded.
std::string XdgDesktop() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  std::string file = (config && *config ? std::string(config) : HomeFolder() + "/.config") + "/user-dirs.dirs";
  std::string text = plat::ReadFileBytes(file).value_or("");
  // This file consists of KEY="value" lines like os-release, so the same parser serves both.
  std::string v = OsReleaseValue(text, "XDG_DESKTOP_DIR");
  // Replaces the five characters of "$HOME": with HOME set to /home/u, "$HOME/Desk" becomes
  // "/home/u/Desk".
  if (v.rfind("$HOME", 0) == 0) v = HomeFolder() + v.substr(5);
  return v.empty() ? HomeFolder() + "/Desktop" : v;
}

}  // namespace

// An id other than the three handled here leaves the path empty and so ends at the program's
// folder, as does a path that is relative or not an existing directory.
WideString ShellFolderPath(int folderId, bool withBackslash) {
  std::string path;
  if (folderId == CSIDL_DESKTOP) {
    path = XdgDesktop();
  } else if (folderId == CSIDL_APPDATA) {
    const char* v = std::getenv("XDG_DATA_HOME");
    path = v && *v ? v : HomeFolder() + "/.local/share";
  } else if (folderId == CSIDL_COMMON_APPDATA) {
    const char* v = std::getenv("XDG_DATA_DIRS");
    std::string dirs = v && *v ? v : "/usr/local/share:/usr/share";
    // Only the first entry of the colon-separated list is used; without a colon, substr takes the
    // whole text.
    path = dirs.substr(0, dirs.find(':'));
  }
  std::error_code ec;
  if (path.empty() || path[0] != '/' || !fs::is_directory(path, ec)) path = plat::ProgramFolder().string();
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // The root already ends in its slash and must not become "//".
  if (withBackslash && path != "/") path += '/';
  return Utf8ToWide(path);
}

WideString GetComputerNameStr() {
  // Zero-filled and passed one byte short, so the text is terminated even if gethostname truncates
  // it without writing a zero.
  char name[261] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return Utf8ToWide(name);
}

// ---- Registry -----------------------------------------------------------------------------------

WideString ReadRegistryString(plat::RootKey root, std::string_view path, std::string_view valueName) {
  // Exceptions end here, so a caller in the middle of a report gets an empty text; a missing key
  // and a failed read look the same.
  try {
    plat::TRegistry reg(root);
    if (!reg.OpenKeyReadOnly(path)) return {};
    return Utf8ToWide(reg.ReadString(valueName));
  } catch (...) {
    return {};
  }
}

bool WriteRegistryString(plat::RootKey root, std::string_view path, std::string_view valueName,
                         std::u16string_view text) {
  try {
    plat::TRegistry reg(root);
    if (!reg.OpenKey(path, true)) return false;
    reg.WriteString(valueName, WideToUtf8(text));
    return true;
  } catch (...) {
    return false;
  }
}

bool DeleteRegistryValue(plat::RootKey root, std::string_view path, std::string_view valueName) {
  try {
    plat::TRegistry reg(root);
    return reg.OpenKey(path, false) && reg.DeleteValue(valueName);
  } catch (...) {
    return false;
  }
}

// ---- Time and clipboard -------------------------------------------------------------------------

int64_t UtcSeconds() { return int64_t(::time(nullptr)) + 11644473600; }

uint64_t TickCount64() {
  // The monotonic clock ignores changes to the system time, so differences stay meaningful. 12 s
  // and 345678900 ns give 12345.
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000;
}

uint64_t TicksBetween(uint64_t start, uint64_t now) { return now >= start ? now - start : UINT64_MAX - start + now; }
uint64_t TicksSince(uint64_t start) { return TicksBetween(start, TickCount64()); }

bool CopyTextToClipboard(std::u16string_view text) { return WindowSide().CopyTextToClipboard(WideString(text)); }

// ---- Objects ------------------------------------------------------------------------------------

namespace {

// Classes whose type information shows the three kinds of class type_info of the C++ run time.
struct KindPlain {
  virtual ~KindPlain() = default;
};
struct KindSingle : KindPlain {};
struct KindOther {
  virtual ~KindOther() = default;
};
// The shapes matter, not the contents: no base, one plain base and two bases make the compiler
// choose three different type_info classes. Giving KindSingle a virtual base, for example, would
// move it to the third kind.
struct KindMulti : KindPlain, KindOther {};

// A type_info is itself a polymorphic object, so its first word is a virtual table pointer that
// tells which type_info class it has.
uintptr_t VtableOf(const std::type_info& ti) { return *reinterpret_cast<const uintptr_t*>(&ti); }

enum class TiKind { kNone, kPlain, kSingle, kMulti };

TiKind KindOfTypeInfo(uintptr_t ti) {
  static const uintptr_t plain = VtableOf(typeid(KindPlain)), single = VtableOf(typeid(KindSingle)),
                         multi = VtableOf(typeid(KindMulti));
  uintptr_t vt = 0;
  // The candidate may be any number found in memory, so null, misaligned and unreadable addresses
  // are sorted out before the comparison.
  if (ti == 0 || ti % alignof(void*) != 0 || !GuardedRead(reinterpret_cast<const void*>(ti), &vt, sizeof vt))
    return TiKind::kNone;
  return vt == plain ? TiKind::kPlain : vt == single ? TiKind::kSingle : vt == multi ? TiKind::kMulti : TiKind::kNone;
}

// The mangled name of a type_info (the '*' that marks local types dropped).
std::string TypeInfoName(uintptr_t ti) {
  // The name pointer is the second word of a type_info, after its virtual table pointer.
  uintptr_t namePtr = 0;
  if (!GuardedRead(reinterpret_cast<const void*>(ti + sizeof(void*)), &namePtr, sizeof namePtr)) return {};
  std::string name = GuardedCString(namePtr, 1024);
  if (!name.empty() && name[0] == '*') name.erase(0, 1);
  return name;
}

struct ObjectType {
  uintptr_t complete = 0;  // the object's own address (offset to top applied)
  uintptr_t typeInfo = 0;
  std::string name;  // demangled
};

// Follows the chain from object to virtual table to type_info to name and gives up at the first
// link that does not fit. `out` is filled only after every check has passed.
bool ReadObjectType(const void* address, ObjectType& out) {
  const uintptr_t a = reinterpret_cast<uintptr_t>(address);
  uintptr_t vptr = 0;
  if (a == 0 || a % alignof(void*) != 0 || !GuardedRead(address, &vptr, sizeof vptr)) return false;
  if (vptr < 2 * sizeof(void*) || vptr % alignof(void*) != 0) return false;
  // The two words just before the address an object's table pointer refers to; hence the earlier
  // test that vptr is at least two words.
  intptr_t prefix[2];  // offset to top, type_info
  if (!GuardedRead(reinterpret_cast<const void*>(vptr - 2 * sizeof(void*)), prefix, sizeof prefix)) return false;
  const intptr_t offsetToTop = prefix[0];
  // The offset is zero for a complete object and negative for a base part further in. Positive
  // values, or distances beyond 1 MiB, are taken as a sign that this is not a virtual table.
  if (offsetToTop > 0 || offsetToTop < -(intptr_t(1) << 20)) return false;
  const uintptr_t ti = uintptr_t(prefix[1]);
  if (KindOfTypeInfo(ti) == TiKind::kNone) return false;
  std::string mangled = TypeInfoName(ti);
  if (mangled.empty()) return false;
  std::string name = Demangled(mangled.c_str());
  if (name.empty()) return false;
  // Moves from a base part to the whole object: address 0x1010 with offset -16 gives 0x1000.
  out.complete = uintptr_t(intptr_t(a) + offsetToTop);
  out.typeInfo = ti;
  out.name = std::move(name);
  return true;
}

// Walks a class and its bases (depth first), calling visit with each demangled name until it
// returns true. Bounded, so damaged type information cannot make it loop.
bool WalkClasses(uintptr_t ti, const std::function<bool(const std::string&)>& visit, int& budget) {
  // The budget is shared by the entire walk, so it limits the number of classes visited and not
  // just the depth. A base reached by two paths counts twice.
  if (--budget < 0) return false;
  const TiKind kind = KindOfTypeInfo(ti);
  if (kind == TiKind::kNone) return false;
  std::string name = Demangled(TypeInfoName(ti).c_str());
  if (name.empty()) return false;
  if (visit(name)) return true;
  if (kind == TiKind::kSingle) {
    // With a single base, the pointer to its type_info is the third word, after the table pointer
    // and the name.
    uintptr_t base = 0;
    return GuardedRead(reinterpret_cast<const void*>(ti + 2 * sizeof(void*)), &base, sizeof base) &&
           WalkClasses(base, visit, budget);
  }
  if (kind == TiKind::kMulti) {
    uint32_t flagsCount[2];  // __flags, __base_count
    if (!GuardedRead(reinterpret_cast<const void*>(ti + 2 * sizeof(void*)), flagsCount, sizeof flagsCount)) return false;
    const uint32_t count = std::min<uint32_t>(flagsCount[1], 64);
    for (uint32_t i = 0; i < count; ++i) {
      uintptr_t base = 0;  // each base entry: type_info pointer, then offset and flags
      // Two words and 8 bytes of flags and count come before the entries, which are 16 bytes each:
      // entry 0 is at ti + 24, entry 1 at ti + 40.
      if (!GuardedRead(reinterpret_cast<const void*>(ti + 2 * sizeof(void*) + 8 + 16 * i), &base, sizeof base)) return false;
      if (WalkClasses(base, visit, budget)) return true;
    }
  }
  return false;
}

}  // namespace

bool LooksLikeObject(const void* address) {
  ObjectType t;
  return ReadObjectType(address, t);
}

bool InheritsFromClassName(const void* object, std::string_view className) {
  ObjectType t;
  if (className.empty() || !ReadObjectType(object, t)) return false;
  // Both sides are reduced to their last component, so "runtime_error" and "std::runtime_error"
  // ask the same question, and a class of that name in any namespace matches.
  const std::string_view wanted = WithoutNamespace(className);
  int budget = 256;
  return WalkClasses(t.typeInfo, [&](const std::string& n) { return WithoutNamespace(n) == wanted; }, budget);
}

WideString ExceptionClassName(const void* object) {
  ObjectType t;
  return ReadObjectType(object, t) ? Utf8ToWide(t.name) : WideString(u"Unknown");
}

WideString ExceptionMessageText(const void* object) {
  ObjectType t;
  if (!ReadObjectType(object, t)) return u"Unknown";
  WideString text;
  void* p = reinterpret_cast<void*>(t.complete);
  const auto* dynamicType = reinterpret_cast<const std::type_info*>(t.typeInfo);
  // Asks the run time what a catch clause for std::exception would decide. On a match it also
  // moves p from the whole object to its std::exception part, which need not be at the start; the
  // cast below depends on that.
  if (typeid(std::exception).__do_catch(dynamicType, &p, 1)) {
    const char* what = static_cast<const std::exception*>(p)->what();
    text = Utf8ToWide(GuardedCString(reinterpret_cast<uintptr_t>(what), 65536));
  } else {
    // An object that is not a std::exception has no message, so its class name takes that place.
    text = Utf8ToWide(t.name);
  }
  // Line breaks stay, while other control characters, tabs included, are removed. Trimming comes
  // afterwards, so a text made only of these ends as "Unknown".
  std::erase_if(text, [](char16_t ch) { return ch < 32 && ch != u'\r' && ch != u'\n'; });
  TrimText(text);
  return text.empty() ? WideString(u"Unknown") : text;
}

WideString NormalizeExceptMessage(std::u16string_view text) {
  // Ends the message in exactly one full stop: "Failed!.." becomes "Failed.", and an empty text
  // becomes ".".
  size_t n = text.size();
  while (n > 0 && (text[n - 1] == u'.' || text[n - 1] == u'!')) --n;
  return WideString(text.substr(0, n)) + u".";
}

bool ZeroOrInRange(uint64_t value, uint64_t low, uint64_t high) { return value == 0 || (low <= value && value <= high); }

// Restores the default rounding mode and exception masks and clears the exception flags, for the
// calling thread only.
void ResetFloatingPoint() { ::fesetenv(FE_DFL_ENV); }

}  // namespace qix
