#include "tools/qmmap/ElfSymbols.h"

#include <dwarf.h>
#include <elfutils/libdw.h>
#include <fcntl.h>
#include <gelf.h>
// The C library declares basename itself.
#define HAVE_DECL_BASENAME 1
#include <libiberty/demangle.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <queue>

namespace elfsym {
namespace {

// Closes what ReadElfImage opened, in reverse order.
struct ElfFile {
  int fd = -1;
  Elf* elf = nullptr;
  Dwarf* dwarf = nullptr;
  ~ElfFile() {
    if (dwarf) dwarf_end(dwarf);
    if (elf) elf_end(elf);
    if (fd >= 0) close(fd);
  }
};

std::string Normal(const std::string& Path, const char* Dir) {
  std::filesystem::path p(Path);
  if (p.is_relative() && Dir) p = std::filesystem::path(Dir) / p;
  return p.lexically_normal().string();
}

void ReadSections(Elf* elf, ElfImage& Image) {
  size_t shstrndx = 0;
  elf_getshdrstrndx(elf, &shstrndx);
  size_t count = 0;
  elf_getshdrnum(elf, &count);
  Image.Sections.assign(count, Section{});
  for (Elf_Scn* scn = nullptr; (scn = elf_nextscn(elf, scn));) {
    GElf_Shdr sh;
    if (!gelf_getshdr(scn, &sh)) continue;
    Section& s = Image.Sections[elf_ndxscn(scn)];
    const char* name = elf_strptr(elf, shstrndx, sh.sh_name);
    s.Name = name ? name : "";
    s.Address = sh.sh_addr;
    s.Size = sh.sh_size;
    s.Code = (sh.sh_flags & SHF_ALLOC) && (sh.sh_flags & SHF_EXECINSTR);
    s.Writable = (sh.sh_flags & SHF_ALLOC) && (sh.sh_flags & SHF_WRITE);
    s.NoBits = sh.sh_type == SHT_NOBITS;
  }
}

bool ReadFunctions(Elf* elf, ElfImage& Image) {
  bool haveSymtab = false;
  std::vector<Function> all;
  for (Elf_Scn* scn = nullptr; (scn = elf_nextscn(elf, scn));) {
    GElf_Shdr sh;
    if (!gelf_getshdr(scn, &sh) || sh.sh_type != SHT_SYMTAB) continue;
    haveSymtab = true;
    Elf_Data* data = elf_getdata(scn, nullptr);
    if (!data || sh.sh_entsize == 0) continue;
    size_t n = sh.sh_size / sh.sh_entsize;
    for (size_t i = 0; i < n; ++i) {
      GElf_Sym sym;
      if (!gelf_getsym(data, static_cast<int>(i), &sym)) continue;
      int type = GELF_ST_TYPE(sym.st_info);
      if (type != STT_FUNC && type != STT_GNU_IFUNC) continue;
      if (sym.st_shndx == SHN_UNDEF || sym.st_shndx >= Image.Sections.size() || sym.st_value == 0) continue;
      if (!Image.Sections[sym.st_shndx].Code) continue;
      const char* name = elf_strptr(elf, sh.sh_link, sym.st_name);
      if (!name || !*name) continue;
      Function f;
      f.Address = sym.st_value;
      f.Size = sym.st_size;
      f.Symbol = name;
      f.Binding = GELF_ST_BIND(sym.st_info);
      f.Section = sym.st_shndx;
      all.push_back(std::move(f));
    }
  }
  // One name per address: global before weak before local, then the shorter symbol, then by text.
  auto rank = [](const Function& f) { return f.Binding == STB_GLOBAL ? 0 : f.Binding == STB_WEAK ? 1 : 2; };
  std::sort(all.begin(), all.end(), [&](const Function& a, const Function& b) {
    if (a.Address != b.Address) return a.Address < b.Address;
    if (rank(a) != rank(b)) return rank(a) < rank(b);
    if (a.Symbol.size() != b.Symbol.size()) return a.Symbol.size() < b.Symbol.size();
    return a.Symbol < b.Symbol;
  });
  for (Function& f : all) {
    if (!Image.Functions.empty() && Image.Functions.back().Address == f.Address) continue;
    f.Name = DemangleName(f.Symbol);
    Image.Functions.push_back(std::move(f));
  }
  return haveSymtab;
}

// The file CMake generates for a batch of sources compiled as one ("<target>.dir/Unity/unity_0_cxx.cxx").
bool IsBatchFile(const std::string& Path) {
  std::filesystem::path p(Path);
  const std::string name = p.filename().string();
  const std::string ext = p.extension().string();
  return p.parent_path().filename() == "Unity" && name.rfind("unity_", 0) == 0 && (ext == ".cxx" || ext == ".c");
}

// A source file rather than a header: what a batch includes.
bool IsSourceFile(const std::string& Path) {
  const std::string ext = std::filesystem::path(Path).extension().string();
  return ext == ".cpp" || ext == ".cc" || ext == ".cxx" || ext == ".c";
}

// The inlined calls below a DIE whose call sites lie in source files (the headers' own inlined calls
// never name a line of a unit). Depth counts the inlined calls around a DIE.
void ReadInlines(Dwarf_Die* parent, int depth, Dwarf_Files* files, size_t nfiles,
                 const std::function<int(const char*)>& FileIndex, std::vector<InlineSite>& out) {
  Dwarf_Die child;
  if (dwarf_child(parent, &child) != 0) return;
  do {
    const int tag = dwarf_tag(&child);
    int inner = depth;
    if (tag == DW_TAG_inlined_subroutine) {
      inner = depth + 1;
      Dwarf_Attribute attr;
      Dwarf_Word file = 0, line = 0;
      if (files && dwarf_formudata(dwarf_attr(&child, DW_AT_call_file, &attr), &file) == 0 && file < nfiles &&
          dwarf_formudata(dwarf_attr(&child, DW_AT_call_line, &attr), &line) == 0 && line > 0 && line <= INT32_MAX) {
        const char* name = dwarf_filesrc(files, file, nullptr, nullptr);
        if (name && IsSourceFile(name)) {
          const int index = FileIndex(name);
          Dwarf_Addr base = 0, start = 0, end = 0;
          for (ptrdiff_t off = 0; (off = dwarf_ranges(&child, off, &base, &start, &end)) > 0;)
            if (end > start) out.push_back(InlineSite{start, end, index, static_cast<int>(line), inner});
        }
      }
    }
    // Functions, blocks, namespaces and classes (member functions) may all hold inlined calls.
    if (dwarf_haschildren(&child) > 0) ReadInlines(&child, inner, files, nfiles, FileIndex, out);
  } while (dwarf_siblingof(&child, &child) == 0);
}

void ReadUnits(Dwarf* dw, ElfImage& Image) {
  Dwarf_CU* cu = nullptr;
  Dwarf_CU* next = nullptr;
  Dwarf_Die cudie;
  Dwarf_Die subdie;
  Dwarf_Half version = 0;
  uint8_t unitType = 0;
  for (; dwarf_get_units(dw, cu, &next, &version, &unitType, &cudie, &subdie) == 0; cu = next) {
    if (unitType != DW_UT_compile && unitType != DW_UT_partial) continue;
    CompilationUnit u;
    Dwarf_Attribute attr;
    const char* compDir = dwarf_formstring(dwarf_attr(&cudie, DW_AT_comp_dir, &attr));
    const char* name = dwarf_diename(&cudie);
    if (name) u.SourceFile = Normal(name, compDir);
    Dwarf_Addr base = 0, start = 0, end = 0;
    for (ptrdiff_t off = 0; (off = dwarf_ranges(&cudie, off, &base, &start, &end)) > 0;)
      if (end > start) u.Ranges.emplace_back(start, end);
    Dwarf_Lines* lines = nullptr;
    size_t nlines = 0;
    // Rows and inlined calls name their files through two tables; one index per file path, each
    // name normalised once.
    std::map<std::string, int> byName, byPath;
    auto fileIndex = [&](const char* src) {
      auto it = byName.find(src);
      if (it != byName.end()) return it->second;
      std::string path = Normal(src, compDir);
      auto at = byPath.find(path);
      if (at == byPath.end()) {
        at = byPath.emplace(path, static_cast<int>(u.Files.size())).first;
        u.Files.push_back(std::move(path));
      }
      return byName.emplace(src, at->second).first->second;
    };
    if (dwarf_getsrclines(&cudie, &lines, &nlines) == 0) {
      u.Lines.reserve(nlines);
      for (size_t i = 0; i < nlines; ++i) {
        Dwarf_Line* l = dwarf_onesrcline(lines, i);
        LineRow r;
        Dwarf_Addr addr = 0;
        int line = 0;
        bool endSeq = false;
        if (!l || dwarf_lineaddr(l, &addr) != 0 || dwarf_lineno(l, &line) != 0 || dwarf_lineendsequence(l, &endSeq) != 0)
          continue;
        r.Address = addr;
        r.Line = line;
        r.EndSequence = endSeq;
        const char* src = dwarf_linesrc(l, nullptr, nullptr);
        if (src) r.File = fileIndex(src);
        u.Lines.push_back(r);
      }
    }
    Dwarf_Files* srcFiles = nullptr;
    size_t nfiles = 0;
    if (dwarf_getsrcfiles(&cudie, &srcFiles, &nfiles) != 0) srcFiles = nullptr, nfiles = 0;
    ReadInlines(&cudie, 0, srcFiles, nfiles, fileIndex, u.Inlines);
    std::stable_sort(u.Inlines.begin(), u.Inlines.end(),
                     [](const InlineSite& a, const InlineSite& b) { return a.Low < b.Low; });
    u.Batch = IsBatchFile(u.SourceFile);
    for (const std::string& f : u.Files) u.BatchSource.push_back(u.Batch && f != u.SourceFile && IsSourceFile(f));
    Image.Units.push_back(std::move(u));
  }
}

// A unit name: the stem of a file, without characters the map readers take as separators.
std::string CleanUnitName(std::string Name) {
  for (char& c : Name)
    if (c == '.' || c == ' ' || c == '\t' || c == '=' || c == '(' || c == ')' || c == '|' || c == '\\') c = '_';
  return Name.empty() ? std::string("unit") : Name;
}

}  // namespace

// The symbol without the suffixes GCC gives the parts and copies it makes of a function
// ("foo.cold", "foo.part.0", "foo.isra.0", "foo.constprop.1"): they are that function's code.
std::string WithoutCloneSuffixes(std::string Symbol) {
  for (bool cut = true; cut;) {
    cut = false;
    size_t dot = Symbol.rfind('.');
    if (dot == std::string::npos || dot == 0) break;
    std::string tail = Symbol.substr(dot + 1);
    size_t stem = dot;
    if (!tail.empty() && std::all_of(tail.begin(), tail.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      size_t dot2 = Symbol.rfind('.', dot - 1);
      if (dot2 == std::string::npos || dot2 == 0) break;
      tail = Symbol.substr(dot2 + 1, dot - dot2 - 1);
      stem = dot2;
      if (tail == "cold") break;  // "cold" takes no number
    } else if (tail != "cold") {
      break;
    }
    if (tail == "cold" || tail == "part" || tail == "isra" || tail == "constprop") {
      Symbol.resize(stem);
      cut = true;
    }
  }
  return Symbol;
}

std::string DemangleName(const std::string& MangledSymbol) {
  const std::string Symbol = WithoutCloneSuffixes(MangledSymbol);
  std::string out;
  if (char* d = cplus_demangle(Symbol.c_str(), DMGL_ANSI)) {
    out = d;
    std::free(d);
  } else {
    out = Symbol;
  }
  out.erase(std::remove_if(out.begin(), out.end(), [](char c) { return c == ' ' || c == '\t'; }), out.end());
  return out;
}

bool ReadElfImage(const std::string& FileName, ElfImage& Image, std::string& Error) {
  Image = ElfImage{};
  elf_version(EV_CURRENT);
  ElfFile f;
  f.fd = open(FileName.c_str(), O_RDONLY | O_CLOEXEC);
  if (f.fd < 0) {
    Error = FileName + ": " + std::strerror(errno);
    return false;
  }
  f.elf = elf_begin(f.fd, ELF_C_READ_MMAP, nullptr);
  if (!f.elf || elf_kind(f.elf) != ELF_K_ELF) {
    Error = FileName + ": not an ELF file";
    return false;
  }
  GElf_Ehdr eh;
  if (!gelf_getehdr(f.elf, &eh)) {
    Error = FileName + ": " + elf_errmsg(-1);
    return false;
  }
  Image.Entry = eh.e_entry;
  size_t phnum = 0;
  if (elf_getphdrnum(f.elf, &phnum) == 0)
    for (size_t i = 0; i < phnum; ++i) {
      GElf_Phdr ph;
      if (gelf_getphdr(f.elf, static_cast<int>(i), &ph) && ph.p_type == PT_LOAD && (ph.p_flags & PF_X)) {
        Image.CodeBase = ph.p_vaddr;
        break;
      }
    }
  ReadSections(f.elf, Image);
  if (!ReadFunctions(f.elf, Image)) {
    Error = FileName + ": no symbol table (stripped?)";
    return false;
  }
  f.dwarf = dwarf_begin_elf(f.elf, DWARF_C_READ, nullptr);
  if (f.dwarf) ReadUnits(f.dwarf, Image);
  return true;
}

SymbolLayout BuildSymbolLayout(const ElfImage& Image) {
  SymbolLayout L;
  L.Entry = Image.Entry;

  // Segments: one code segment over every code section, then the data sections.
  uint64_t codeLo = UINT64_MAX, codeHi = 0;
  for (const Section& s : Image.Sections)
    if (s.Code && s.Size) {
      codeLo = std::min(codeLo, s.Address);
      codeHi = std::max(codeHi, s.Address + s.Size);
    }
  if (Image.CodeBase != 0 && Image.CodeBase < codeLo) codeLo = Image.CodeBase;
  if (codeLo < codeHi) L.Segments.push_back(Section{".text", codeLo, codeHi - codeLo, true, false, false});
  for (const char* name : {".data", ".bss"})
    for (const Section& s : Image.Sections)
      if (s.Name == name && s.Writable) L.Segments.push_back(s);

  // The compilation unit that claims each function: the first whose ranges hold its address.
  // Ranges below the code (discarded copies the linker moved to 0) claim nothing.
  struct Range {
    uint64_t lo, hi;
    int cu;
  };
  std::vector<Range> ranges;
  for (size_t i = 0; i < Image.Units.size(); ++i)
    for (auto [lo, hi] : Image.Units[i].Ranges)
      if (lo >= codeLo && hi > lo) ranges.push_back({lo, hi, static_cast<int>(i)});
  std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) { return a.lo < b.lo; });
  auto byCu = [](const Range& a, const Range& b) { return a.cu > b.cu; };
  std::priority_queue<Range, std::vector<Range>, decltype(byCu)> active(byCu);
  size_t nextRange = 0;
  const auto& fns = Image.Functions;
  std::vector<int> claim(fns.size(), -1);
  for (size_t i = 0; i < fns.size(); ++i) {
    uint64_t a = fns[i].Address;
    while (nextRange < ranges.size() && ranges[nextRange].lo <= a) active.push(ranges[nextRange++]);
    // An expired range never holds a later address again, so it can leave once it is on top.
    // The top is the active range of the lowest unit: expired ones hidden below it lose to it
    // anyway and leave once they reach the top.
    while (!active.empty() && active.top().hi <= a) active.pop();
    if (!active.empty()) claim[i] = active.top().cu;
  }

  // The source of each function of a batch (index into its compilation unit's files; -1: the
  // compilation unit's own source file). The batch's rows in its sources, by address, tell the
  // source of the code at an address; a function with no such row inside it (a template instance,
  // an inline function of a header) takes the source of the batch's function before it, or, at
  // the batch's start, of the one after it.
  std::vector<int> source(fns.size(), -1);
  {
    std::map<int, std::vector<std::pair<uint64_t, int>>> rowsOf;  // batch -> (address, file)
    std::map<int, int> lastSource;                                 // batch -> source of its last function
    std::map<int, std::vector<size_t>> waiting;                    // batch -> functions before its first source
    for (size_t i = 0; i < fns.size(); ++i) {
      if (claim[i] < 0) continue;
      const CompilationUnit& cu = Image.Units[static_cast<size_t>(claim[i])];
      if (!cu.Batch) continue;
      auto [at, fresh] = rowsOf.try_emplace(claim[i]);
      std::vector<std::pair<uint64_t, int>>& rows = at->second;
      if (fresh) {
        for (const LineRow& r : cu.Lines)
          if (!r.EndSequence && r.File >= 0 && cu.BatchSource[static_cast<size_t>(r.File)])
            rows.emplace_back(r.Address, r.File);
        std::stable_sort(rows.begin(), rows.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
      }
      uint64_t end = fns[i].Address + std::max<uint64_t>(fns[i].Size, 1);
      if (i + 1 < fns.size()) end = std::min(end, fns[i + 1].Address);
      auto row = std::lower_bound(rows.begin(), rows.end(), fns[i].Address,
                                  [](const auto& r, uint64_t a) { return r.first < a; });
      if (row != rows.end() && row->first < end) {
        source[i] = row->second;
        for (size_t w : waiting[claim[i]]) source[w] = row->second;
        waiting[claim[i]].clear();
        lastSource[claim[i]] = row->second;
      } else if (auto last = lastSource.find(claim[i]); last != lastSource.end()) {
        source[i] = last->second;
      } else {
        waiting[claim[i]].push_back(i);
      }
    }
  }

  // Units: runs of functions with the same claiming unit and source in the same section.
  for (size_t i = 0; i < fns.size();) {
    size_t j = i + 1;
    while (j < fns.size() && claim[j] == claim[i] && source[j] == source[i] && fns[j].Section == fns[i].Section)
      ++j;
    MapUnit u;
    const std::string& section = Image.Sections[static_cast<size_t>(fns[i].Section)].Name;
    u.Section = section;
    std::string stem;
    if (claim[i] >= 0) {
      const CompilationUnit& cu = Image.Units[static_cast<size_t>(claim[i])];
      std::filesystem::path src(source[i] >= 0 ? cu.Files[static_cast<size_t>(source[i])] : cu.SourceFile);
      u.FileName = src.filename().string();
      for (char& c : u.FileName)
        if (c == '(' || c == ')' || c == '\r' || c == '\n') c = '_';
      stem = src.stem().string();
    } else {
      stem = section;
      while (!stem.empty() && stem.front() == '.') stem.erase(0, 1);
    }
    u.Name = CleanUnitName(stem);
    u.Start = fns[i].Address;
    const Function& last = fns[j - 1];
    uint64_t end = last.Address + std::max<uint64_t>(last.Size, 1);
    if (j < fns.size()) end = std::min(end, fns[j].Address);
    u.Stop = end - 1;
    int unitIndex = static_cast<int>(L.Units.size());
    for (size_t k = i; k < j; ++k) L.Publics.push_back(MapPublic{fns[k].Address, fns[k].Name, unitIndex});

    if (claim[i] >= 0) {
      const CompilationUnit& cu = Image.Units[static_cast<size_t>(claim[i])];
      auto ownFile = [&](int file) {
        return file >= 0 && (source[i] >= 0 ? file == source[i] : cu.Files[static_cast<size_t>(file)] == cu.SourceFile);
      };
      // The rows inside the unit, by address; at one address a row of code wins over the end of a
      // sequence, and the last row of the table over earlier ones.
      std::vector<const LineRow*> rows;
      for (const LineRow& r : cu.Lines)
        if (r.Address >= u.Start && r.Address <= u.Stop) rows.push_back(&r);
      std::stable_sort(rows.begin(), rows.end(),
                       [](const LineRow* a, const LineRow* b) { return a->Address < b->Address; });
      std::vector<const LineRow*> atAddress;
      for (size_t k = 0; k < rows.size();) {
        size_t e = k;
        const LineRow* r = rows[k];
        for (; e < rows.size() && rows[e]->Address == rows[k]->Address; ++e)
          if (!rows[e]->EndSequence || r->EndSequence) r = rows[e];
        k = e;
        atAddress.push_back(r);
      }
      // The calls inlined from the unit's source inside the unit; where one begins or ends the line
      // may change between rows.
      std::vector<const InlineSite*> sites;
      auto site = std::lower_bound(cu.Inlines.begin(), cu.Inlines.end(), u.Start,
                                   [](const InlineSite& s, uint64_t a) { return s.Low < a; });
      for (; site != cu.Inlines.end() && site->Low <= u.Stop; ++site)
        if (ownFile(site->CallFile)) sites.push_back(&*site);
      std::vector<uint64_t> changes;
      for (const LineRow* r : atAddress) changes.push_back(r->Address);
      for (const InlineSite* s : sites) {
        changes.push_back(s->Low);
        if (s->High <= u.Stop) changes.push_back(s->High);
      }
      std::sort(changes.begin(), changes.end());
      changes.erase(std::unique(changes.begin(), changes.end()), changes.end());
      // At each change: the row's own line, else the innermost inlined call from the source that
      // holds the address, else 0. A line repeating the one before adds nothing and is left out.
      size_t row = 0, nextSite = 0;
      std::vector<const InlineSite*> open;
      for (uint64_t a : changes) {
        while (row + 1 < atAddress.size() && atAddress[row + 1]->Address <= a) ++row;
        if (atAddress.empty() || atAddress[row]->Address > a) continue;
        while (nextSite < sites.size() && sites[nextSite]->Low <= a) open.push_back(sites[nextSite++]);
        open.erase(std::remove_if(open.begin(), open.end(), [a](const InlineSite* s) { return s->High <= a; }),
                   open.end());
        const LineRow* r = atAddress[row];
        int line = 0;
        if (!r->EndSequence) {
          if (ownFile(r->File)) {
            line = r->Line;
          } else {
            const InlineSite* inner = nullptr;
            for (const InlineSite* s : open)
              if (!inner || s->Depth > inner->Depth) inner = s;
            if (inner) line = inner->CallLine;
          }
        }
        if (!u.Lines.empty() && u.Lines.back().second == line) continue;
        u.Lines.emplace_back(a, line);
      }
    }
    L.Units.push_back(std::move(u));
    i = j;
  }
  return L;
}

namespace {

void Appendf(std::string& out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void Appendf(std::string& out, const char* fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  if (static_cast<size_t>(n) < sizeof buf) {
    out.append(buf, static_cast<size_t>(n));
    return;
  }
  std::string big(static_cast<size_t>(n) + 1, '\0');
  va_start(ap, fmt);
  std::vsnprintf(big.data(), big.size(), fmt, ap);
  va_end(ap);
  big.pop_back();
  out += big;
}

unsigned Hex32(uint64_t v) { return static_cast<unsigned>(v & 0xFFFFFFFFu); }

}  // namespace

std::string WriteMapText(const SymbolLayout& L) {
  std::string out;
  out += "\r\n Start         Length     Name                   Class\r\n";
  for (size_t i = 0; i < L.Segments.size(); ++i) {
    const Section& s = L.Segments[i];
    const char* cls = s.Code ? "CODE" : s.NoBits ? "BSS" : "DATA";
    Appendf(out, " %04X:%08X %08XH %-23s %s\r\n", static_cast<unsigned>(i + 1), Hex32(s.Address), Hex32(s.Size),
            s.Name.c_str(), cls);
  }
  out += "\r\n\r\nDetailed map of segments\r\n\r\n";
  for (const MapUnit& u : L.Units)
    Appendf(out, " 0001:%08X %08X C=CODE     S=%-9s G=(none)   M=%-12s ACBP=A9\r\n", Hex32(u.Start),
            Hex32(u.Stop - u.Start + 1), u.Section.c_str(), u.Name.c_str());

  auto publicLine = [&](const MapPublic& p) {
    Appendf(out, " 0001:%08X       %s.%s\r\n", Hex32(p.Address), L.Units[static_cast<size_t>(p.Unit)].Name.c_str(),
            p.Name.c_str());
  };
  std::vector<const MapPublic*> byName;
  for (const MapPublic& p : L.Publics) byName.push_back(&p);
  std::stable_sort(byName.begin(), byName.end(), [&](const MapPublic* a, const MapPublic* b) {
    const std::string& ua = L.Units[static_cast<size_t>(a->Unit)].Name;
    const std::string& ub = L.Units[static_cast<size_t>(b->Unit)].Name;
    return ua != ub ? ua < ub : a->Name < b->Name;
  });
  out += "\r\n\r\n  Address         Publics by Name\r\n\r\n";
  for (const MapPublic* p : byName) publicLine(*p);
  out += "\r\n\r\n  Address             Publics by Value\r\n\r\n";
  for (const MapPublic& p : L.Publics) publicLine(p);
  out += "\r\n";

  for (const MapUnit& u : L.Units) {
    if (u.Lines.empty()) continue;
    Appendf(out, "\r\nLine numbers for %s(%s) segment %s\r\n\r\n", u.Name.c_str(), u.FileName.c_str(),
            u.Section.c_str());
    for (size_t k = 0; k < u.Lines.size(); ++k) {
      Appendf(out, "%6d 0001:%08X", u.Lines[k].second, Hex32(u.Lines[k].first));
      out += (k % 4 == 3 || k + 1 == u.Lines.size()) ? "\r\n" : "   ";
    }
    out += "\r\n";
  }
  Appendf(out, "\r\nProgram entry point at 0001:%08X\r\n", Hex32(L.Entry));
  return out;
}

}  // namespace elfsym
