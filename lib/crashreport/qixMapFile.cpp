/*
 * Turns code addresses into unit, function and line. A TMapFile fills three tables (segments,
 * publics, lines) from a text map or from a packed, encrypted image, which lies in the module's
 * resources or in a file beside it. Lookups are binary searches, so an import ends by sorting the
 * tables. ExportDebugInfo writes the image that ImportDebugInfo reads, and the two must change
 * together. The free functions at the end find the module of an address, take its TMapFile from a
 * mutex-guarded cache of the process and serve callers and the disassembler hooks.
 */
#include "lib/crashreport/qixMapFile.h"

#include <elf.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <mutex>

#include "lib/crashreport/qixCrypt.h"
#include "lib/crashreport/qixDisAsm.h"
#include "lib/crashreport/qixStrings.h"
#include "lib/crashreport/qixTools.h"
#include "lib/crashreport/qixZip.h"

namespace qix {

// ---- TMiniStream ----------------------------------------------------------------------------------

int64_t TMiniStream::Read(void* buf, int64_t count) {
  // A read past the end is cut short, not refused: with 3 bytes left, a request for 4 copies and
  // returns 3. The packed readers below therefore compare the result with the size they asked for.
  if (count <= 0 || FPosition < 0 || FPosition >= Size()) return 0;
  int64_t n = std::min(count, Size() - FPosition);
  std::memcpy(buf, FData.data() + FPosition, size_t(n));
  FPosition += n;
  return n;
}

int64_t TMiniStream::Write(const void* buf, int64_t count) {
  if (count <= 0 || FPosition < 0) return 0;
  // The data grows only when the write ends behind it. If the position already lay behind the end,
  // resize fills the gap with zero bytes.
  if (FPosition + count > Size()) FData.resize(size_t(FPosition + count));
  std::memcpy(FData.data() + FPosition, buf, size_t(count));
  FPosition += count;
  return count;
}

void TMiniStream::SetSize(int64_t size) {
  if (size < 0) size = 0;
  FData.resize(size_t(size));
  if (FPosition > size) FPosition = size;
}

namespace {

bool ReadU32(TMiniStream& s, uint32_t& v) {
  uint8_t b[4];
  if (s.Read(b, 4) != 4) return false;
  // Put together byte by byte, lowest first, so the stored form does not depend on the processor:
  // 2C 01 00 00 is 300.
  v = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
  return true;
}

void WriteU32(TMiniStream& s, uint32_t v) {
  uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
  s.Write(b, 4);
}

// One signed byte; -128 announces a full 32-bit value.
bool ReadPackedInt(TMiniStream& s, int32_t& v) {
  int8_t b;
  if (s.Read(&b, 1) != 1) return false;
  if (b != -128) {
    v = b;
    return true;
  }
  uint32_t u;
  if (!ReadU32(s, u)) return false;
  v = int32_t(u);
  return true;
}

// Writes what ReadPackedInt reads; the value must fit 32 bits. Since -128 is the marker, it takes
// the long form itself: 127 becomes the byte 7F, 128 becomes 80 80 00 00 00 and -128 becomes 80 80
// FF FF FF.
void WritePackedInt(TMiniStream& s, int64_t v) {
  if (v > -128 && v < 128) {
    int8_t b = int8_t(v);
    s.Write(&b, 1);
    return;
  }
  int8_t m = -128;
  s.Write(&m, 1);
  WriteU32(s, uint32_t(int32_t(v)));
}

bool ReadPackedStr(TMiniStream& s, std::string& text) {
  uint8_t n;
  // The length byte is checked against what is left before the string is resized, so a damaged
  // length ends the import.
  if (s.Read(&n, 1) != 1 || n > s.Remaining()) return false;
  text.resize(n);
  return s.Read(text.data(), n) == n;
}

// A packed string holds at most 255 bytes: a longer name (deep template arguments) keeps its start
// and its end, where the function's own name is.
void WritePackedStr(TMiniStream& s, std::string_view text) {
  std::string shortened;
  if (text.size() > 255) {
    // 120 + 3 + 132 makes exactly 255, the largest value of the length byte. `shortened` is
    // declared outside the block because `text` goes on pointing into it.
    shortened = std::string(text.substr(0, 120)) + "..." + std::string(text.substr(text.size() - 132));
    text = shortened;
  }
  uint8_t n = uint8_t(text.size());
  s.Write(&n, 1);
  s.Write(text.data(), n);
}

// The caller must make sure that four bytes exist from `at` on.
uint32_t GetU32(std::string_view d, size_t at) {
  const auto* b = reinterpret_cast<const uint8_t*>(d.data() + at);
  return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

void PutU32(std::string& d, uint32_t v) {
  for (int i = 0; i < 4; ++i) d += char(uint8_t(v >> (8 * i)));
}

// The result has nine characters: 255 gives "$000000ff". Three of these joined by ", " make the 31
// characters of a fingerprint in ImportDebugInfo, so the width must not change.
std::string Dollar8(uint32_t v) {
  static const char* hex = "0123456789abcdef";
  std::string s = "$";
  for (int i = 7; i >= 0; --i) s += hex[(v >> (4 * i)) & 15];
  return s;
}

bool EqualNoCase(std::string_view a, std::string_view b) { return EqualText(a, b); }

bool StartsNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && EqualText(text.substr(0, prefix.size()), prefix);
}

// Everything from the last '.' of the file name on removed (a '.' in a folder name is kept).
std::string WithoutExt(const std::string& path) {
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return path;
  return path.substr(0, dot);
}

// A missing file and an empty one both give an empty string, which the importing code takes as "no
// such source".
std::string ReadWholeFile(const std::string& path) {
  std::string out;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
  }
  return out;
}

}  // namespace

// ---- Module ranges ----------------------------------------------------------------------------------

bool ReadModuleRanges(uintptr_t module, TModuleRanges& r) {
  // Works on the loaded image in memory, not on the file: the ELF header is read at the module's
  // address, then the program headers. The result is reset first, because a zero codeBegin or
  // dataBegin means "not found yet" below.
  r = {};
  Elf64_Ehdr eh;
  if (module == 0 || !GuardedRead(reinterpret_cast<const void*>(module), &eh, sizeof eh)) return false;
  // e_phentsize must match the structure that the headers are read into, and the cap of 256 bounds
  // the allocation when the header is damaged.
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
      eh.e_phentsize != sizeof(Elf64_Phdr) || eh.e_phnum == 0 || eh.e_phnum > 256)
    return false;
  std::vector<Elf64_Phdr> ph(eh.e_phnum);
  if (!GuardedRead(reinterpret_cast<const void*>(module + eh.e_phoff), ph.data(), ph.size() * sizeof(Elf64_Phdr)))
    return false;
  // The ELF header lies at file offset 0, inside the first loaded segment.
  uintptr_t bias = 0;
  bool haveBias = false;
  for (const Elf64_Phdr& p : ph)
    if (p.p_type == PT_LOAD) {
      // The bias is what must be added to a p_vaddr to get the address in memory. A module with
      // p_vaddr 0 loaded at 0x7f0000000000 has that address as bias; a program linked to 0x400000
      // and loaded there has bias 0. Since 0 is a valid result, haveBias is kept apart from it.
      bias = module - (p.p_vaddr - p.p_offset);
      haveBias = true;
      break;
    }
  if (!haveBias) return false;
  for (size_t i = 0; i < ph.size(); ++i) {
    const Elf64_Phdr& p = ph[i];
    if (p.p_type != PT_LOAD) continue;
    if ((p.p_flags & PF_X) && r.codeBegin == 0) {
      r.codeBegin = bias + p.p_vaddr;
      r.codeEnd = r.codeBegin + p.p_memsz;
      // Code may be split over two neighbouring loaded segments. Only the next PT_LOAD entry is
      // looked at: when it is executable too, the range is stretched to its end.
      for (size_t j = i + 1; j < ph.size(); ++j)
        if (ph[j].p_type == PT_LOAD) {
          if (ph[j].p_flags & PF_X) r.codeEnd = bias + ph[j].p_vaddr + ph[j].p_memsz;
          break;
        }
    }
    if ((p.p_flags & PF_W) && r.dataBegin == 0) {
      r.dataBegin = bias + p.p_vaddr;
      r.dataEnd = r.dataBegin + p.p_memsz;
    }
  }
  if (r.codeBegin == 0) return false;
  // A module without a writable segment gets an empty data range at the end of its code.
  if (r.dataBegin == 0) r.dataBegin = r.dataEnd = r.codeEnd;
  return true;
}

// ---- TMapFile ----------------------------------------------------------------------------------------

std::string MakeDebugInfoKey(uint32_t length) {
  // The word is placed character by character so that the key never stands in the file as a whole.
  std::string word;
  word += 'K';
  word += 'r';
  word += 'a';
  word += 'n';
  word += 'i';
  word += 'c';
  static const char* hex = "0123456789ABCDEF";
  // Seven hexadecimal digits of the length follow the "$": 300 gives $000012C.
  std::string h = "$";
  for (int i = 6; i >= 0; --i) h += hex[(length >> (4 * i)) & 15];
  // The remainder keeps the decimal form within eight digits, so 8 - d.size() cannot go below
  // zero: 300 gives 00000300.
  std::string d = std::to_string(length % 100000000u);
  d.insert(0, 8 - d.size(), '0');
  std::string key = word + h + word + d;
  // The text is doubled and then encrypted with itself as the password. Writer and reader derive
  // the key from the body length alone, so a change here makes existing images unreadable.
  key += key;
  std::string password = key;
  BlowfishEncryptStr(key, password);
  return key;
}

// Sets the ranges and loads nothing; the data range is empty at the end of the code.
TMapFile::TMapFile(uintptr_t baseOfCode, uintptr_t topOfCode, bool codeOnly)
    : FCodeOnly(codeOnly), FBaseOfCode(baseOfCode), FTopOfCode(topOfCode) {
  FBaseOfData = FTopOfData = topOfCode;
}

TMapFile::TMapFile(bool valid, const std::string& moduleFileName, uintptr_t hInstance, bool codeOnly,
                   bool onlyAcceptQixFile) {
  if (!valid) return;
  FCodeOnly = codeOnly;
  // ImportDebugInfo uses the file name and the module handle to find the settings and the .qix
  // file, so both are set before it runs.
  FMapFileName = moduleFileName;
  FHInstance = hInstance;
  FModuleFileName = moduleFileName;
  TModuleRanges r;
  const bool image = hInstance != 0 && ReadModuleRanges(hInstance, r);
  // The ranges must be known before an import, because the imports store addresses made from these
  // bases.
  if (image) {
    FBaseOfCode = r.codeBegin;
    FTopOfCode = r.codeEnd;
    FBaseOfData = r.dataBegin;
    FTopOfData = r.dataEnd;
  }
  const std::string name = WithoutExt(FMapFileName);
  bool ok = false;
  if (image) {
    std::string res = ResourceToString(hInstance, "QIX", "EXCEPT");
    ok = !res.empty() && ImportDebugInfo(res);
  }
  if (!ok && !onlyAcceptQixFile) {
    std::string text = ReadWholeFile(name + ".map");
    ok = !text.empty() && ImportMapText(text);
  }
  if (!ok) {
    std::string qix = ReadWholeFile(name + ".qix");
    ok = !qix.empty() && ImportDebugInfo(qix);
  }
  FValid = ok;
  SortLines();
}

TMfSegment TMapFile::FindSegment(bool code, uintptr_t address) const {
  // During an import FValid is not set yet, but AddPublicItem already searches the segments, so
  // they are searched whenever there are some.
  if (!FValid && FSItems.empty()) return {};
  // The segments of the kind form one run (code before data), by start.
  auto kindBegin = std::partition_point(FSItems.begin(), FSItems.end(), [](const TMfSegment& s) { return s.Code; });
  auto lo = code ? FSItems.begin() : kindBegin;
  auto hi = code ? kindBegin : FSItems.end();
  auto it = std::upper_bound(lo, hi, address, [](uintptr_t a, const TMfSegment& s) { return a < s.StartAddress; });
  if (it == lo) return {};
  // Steps back to the last segment that starts at or below the address; the length test then
  // rejects an address in a gap. With segments at 0x1000 (length 0x100) and 0x2000, 0x10ff lies in
  // the first and 0x1100 in neither.
  --it;
  // Equal starts keep the longer segment first, so the last one starting at or below the address
  // is the innermost candidate.
  return address - it->StartAddress < it->Length ? *it : TMfSegment{};
  return {};
}

// Publics have no length, so an address belongs to the nearest public at or below it, and of
// several at one address the last in sorted order is taken. Behind the last public the address is
// also checked against the end of the code, if that is known.
TMfPublic TMapFile::FindPublic(uintptr_t address) const {
  auto it = std::upper_bound(FPItems.begin(), FPItems.end(), address,
                             [](uintptr_t a, const TMfPublic& p) { return a < p.Address; });
  if (it == FPItems.begin()) return {};
  if (it == FPItems.end() && FTopOfCode != 0 && FTopOfCode <= address) return {};
  return *(it - 1);
}

// Finds a public by unit and name; 0 means not found. A unit without a dot is tried as it stands
// and then with .cpp, .h and .c, so "main" also finds "main.cpp".
uintptr_t TMapFile::FindPublic(bool code, std::string_view unit_, std::string_view name, bool caseSensitive) const {
  auto search = [&](std::string_view unit) -> uintptr_t {
    for (const TMfSegment& s : FSItems) {
      if (s.Code != code || !EqualNoCase(s.Unit_, unit)) continue;
      // Publics are sorted by address, so the scan starts at the first one in the segment and
      // stops once past its end. A unit may own several segments; the loop goes on to the next
      // when one has no match.
      auto it = std::lower_bound(FPItems.begin(), FPItems.end(), s.StartAddress,
                                 [](const TMfPublic& p, uintptr_t a) { return p.Address < a; });
      for (; it != FPItems.end() && it->Address <= s.StartAddress + s.Length; ++it)
        if (it->Code == code && (caseSensitive ? it->Name == name : EqualNoCase(it->Name, name))) return it->Address;
    }
    return 0;
  };
  uintptr_t a = search(unit_);
  if (a == 0 && unit_.find('.') == std::string_view::npos)
    for (const char* ext : {".cpp", ".h", ".c"})
      if ((a = search(std::string(unit_) + ext)) != 0) break;
  return a;
}

int32_t TMapFile::FindLine(uintptr_t address) const {
  uintptr_t next;
  return FindLine(address, next);
}

int32_t TMapFile::FindLine(uintptr_t address, uintptr_t& next) const {
  if (FLItems.empty()) {
    // Without line entries, -1 says that the segment is marked as having lines that are not stored
    // here, as in minimal information; 0 says that nothing is known.
    TMfSegment s = FindSegment(true, address);
    return s.IsValid && s.LineNumbers ? -1 : 0;
  }
  // Until a following entry is found, the answer holds for this address alone.
  next = address + 1;
  auto it = std::upper_bound(FLItems.begin(), FLItems.end(), address,
                             [](uintptr_t a, const TMfLine& l) { return a < l.Address; });
  if (it == FLItems.begin()) return 0;
  if (it == FLItems.end() && FTopOfCode != 0 && FTopOfCode <= address) return 0;
  const TMfLine& l = *(it - 1);
  TMfSegment s = FindSegment(true, address);
  // The entry must lie in the address's own segment. Otherwise code without line information would
  // get the last line of the unit in front of it.
  if (!s.IsValid || l.Address < s.StartAddress || l.Address > s.StartAddress + s.Length) return 0;
  if (it != FLItems.end()) next = it->Address;
  return l.Line;
}

// `start` is an offset when addBase is set, else an address. With mergeAdjacent the piece may just
// lengthen the segment remembered in FSLastAdded for its kind. If sorted is set as well, a new
// segment goes to its place, which needs a list already in the order of SortSegments; otherwise it
// is appended.
void TMapFile::AddSegmentItem(bool code, bool addBase, bool sorted, bool mergeAdjacent, std::string unit,
                              uint32_t length, uintptr_t start) {
  if (FCodeOnly && !code) return;
  // A .pas or .dpr ending is taken off, so Main.pas becomes Main. Endings such as .cpp stay in the
  // unit name, which is why FindPublic tries them.
  if (unit.size() > 4 && unit[unit.size() - 4] == '.') {
    std::string_view ext(unit.data() + unit.size() - 3, 3);
    if (EqualNoCase(ext, "dpr") || EqualNoCase(ext, "pas")) unit.resize(unit.size() - 4);
  }
  if (addBase) start += code ? FBaseOfCode : FBaseOfData;
  TMfSegment seg{true, code, start, length, std::move(unit), false};
  int& last = FSLastAdded[code ? 1 : 0];
  if (mergeAdjacent) {
    if (last >= 0 && size_t(last) < FSItems.size()) {
      TMfSegment& L = FSItems[size_t(last)];
      // A gap of up to two bytes still counts as adjacent. A segment at 0x1000 of length 0x10 and
      // a new piece of the same unit at 0x1012 of length 8 become one of length 0x1a.
      if (L.Unit_ == seg.Unit_ && L.StartAddress <= start && start <= L.StartAddress + L.Length + 2) {
        L.Length = uint32_t(start + length - L.StartAddress);
        return;
      }
    }
    if (sorted) {
      auto before = [](const TMfSegment& a, const TMfSegment& b) {
        if (a.Code != b.Code) return a.Code;
        if (a.StartAddress != b.StartAddress) return a.StartAddress < b.StartAddress;
        return a.Length > b.Length;
      };
      auto it = std::upper_bound(FSItems.begin(), FSItems.end(), seg, before);
      // The index is taken before the insertion, which may move the storage and make the iterator
      // invalid.
      last = int(it - FSItems.begin());
      FSItems.insert(it, std::move(seg));
    } else {
      last = int(FSItems.size());
      FSItems.push_back(std::move(seg));
    }
    return;
  }
  FSItems.push_back(std::move(seg));
}

namespace {
std::string LowerAscii(std::string s);
}  // namespace

// Brings a name into the form relative to its unit and stores it; `start` is an offset from the
// code or data base. The owner of the address is looked up with FindSegment, so the segments must
// already be sorted.
void TMapFile::AddPublicItem(bool code, std::string name, bool fromTd32, uintptr_t start) {
  if (FCodeOnly && !code) return;
  if (name.size() >= 6 && name[0] == '@' && name[1] == '$' && name[2] == 'x' && name[4] == '$') return;
  std::string unit;
  DemangleName(name, unit);
  if (name.size() > 2 && name[0] == '@' && name[1] == '@') name.erase(0, 2);
  start += code ? FBaseOfCode : FBaseOfData;
  TMfSegment s = FindSegment(code, start);
  if (s.IsValid) {
    const std::string& su = s.Unit_;
    // The segment's own unit is taken off the front: in unit Main, Main.Run becomes Run.
    if (unit.empty() && !su.empty() && su.size() < name.size() && StartsNoCase(name, su) && name[su.size()] == '.') {
      unit = su;
      name.erase(0, su.size() + 1);
    }
    if (name == su && !FPlainCodeUnits.count(LowerAscii(su))) {
      name = "initialization";
    } else if (!unit.empty() && !EqualNoCase(unit, su)) {
      // The name's unit differs from the segment's, so it stays visible in the name. Unit
      // System.Classes and name TList in a segment of System give System.Classes.TList, and
      // without the shared front Classes.TList.
      name = unit + "." + name;
      unit = su;
      if (!su.empty() && name.size() > su.size() && StartsNoCase(name, su) && name[su.size()] == '.')
        name.erase(0, su.size() + 1);
    }
  }
  FPItems.push_back(TMfPublic{true, code, name, start});
  // Here the publics also build up the segment list. The last segment of the kind is stretched up
  // to this public, but not over a following segment that starts before it. A public of another
  // unit outside the known segments opens a new one of length 1, which later publics stretch.
  if (fromTd32) {
    int last = FSLastAdded[code ? 1 : 0];
    bool covered = false;
    if (last >= 0 && size_t(last) < FSItems.size()) {
      TMfSegment& L = FSItems[size_t(last)];
      if (start == L.StartAddress) {
        covered = true;
      } else if (L.StartAddress + L.Length < start) {
        uintptr_t end = start;
        if (size_t(last) + 1 < FSItems.size()) {
          const TMfSegment& n = FSItems[size_t(last) + 1];
          if (n.Code == L.Code && n.StartAddress < start) end = n.StartAddress;
        }
        L.Length = uint32_t(end - L.StartAddress);
      }
    }
    // The lookup made before the stretching still holds: the segment grows up to `start` at most,
    // and its end is exclusive.
    if (!s.IsValid && !covered &&
        (last < 0 || size_t(last) >= FSItems.size() || !EqualNoCase(FSItems[size_t(last)].Unit_, unit)))
      AddSegmentItem(code, false, true, true, unit, 1, start);
  }
}

void TMapFile::AddLineItem(int32_t line, uintptr_t address, bool mustBeHigher) {
  // Equal or falling addresses are dropped, so the first line given for an address wins.
  if (mustBeHigher && !FLItems.empty() && FLItems.back().Address >= address) return;
  FLItems.push_back(TMfLine{line, address});
}

// Expects sorted segments and closes the gaps between them. A segment of length zero, or one that
// starts where the next does, gives way to the next. With touchingOnly, gaps stay and only
// segments that reach their follower are joined or trimmed.
void TMapFile::MergeSegments(bool touchingOnly) {
  if (FSItems.empty()) return;
  std::vector<TMfSegment> kept;
  TMfSegment c = FSItems[0];
  for (size_t i = 1; i < FSItems.size(); ++i) {
    const TMfSegment& n = FSItems[i];
    if (c.Length != 0 && c.StartAddress != n.StartAddress) {
      if (c.Code == n.Code && (!touchingOnly || c.StartAddress + c.Length >= n.StartAddress)) {
        // Two pieces of one unit, 0x1000 of length 0x30 and 0x1040 of length 0x20, become one of
        // 0x40 + 0x20 = 0x60 bytes. With touchingOnly they stay apart, since 0x1030 does not reach
        // 0x1040.
        c.Length = uint32_t(n.StartAddress - c.StartAddress);
        if (EqualNoCase(c.Unit_, n.Unit_)) {
          c.Length += n.Length;
          continue;
        }
      }
      kept.push_back(std::move(c));
      c = n;
    } else {
      c = n;
    }
  }
  kept.push_back(std::move(c));
  FSItems = std::move(kept);
  // Positions have changed, so the remembered indexes are dropped; the next merging add then
  // starts a new segment.
  FSLastAdded[0] = FSLastAdded[1] = -1;
}

// FindSegment depends on this order: code before data, then by start. The comparison in
// AddSegmentItem must stay the same as this one.
void TMapFile::SortSegments() {
  std::stable_sort(FSItems.begin(), FSItems.end(), [](const TMfSegment& a, const TMfSegment& b) {
    if (a.Code != b.Code) return a.Code;
    if (a.StartAddress != b.StartAddress) return a.StartAddress < b.StartAddress;
    return a.Length > b.Length;
  });
  FSLastAdded[0] = FSLastAdded[1] = -1;
}

// The sort is stable, so publics at one address keep the order in which they were added.
void TMapFile::SortPublics() {
  std::stable_sort(FPItems.begin(), FPItems.end(),
                   [](const TMfPublic& a, const TMfPublic& b) { return a.Address < b.Address; });
}

void TMapFile::SortLines() {
  std::stable_sort(FLItems.begin(), FLItems.end(), [](const TMfLine& a, const TMfLine& b) { return a.Address < b.Address; });
}

// ---- The text map of tools/qmmap ----------------------------------------------------------------------
// The layout of a linker's detailed map, with one difference: "ssss:oooooooo" holds the ELF virtual
// address, not the offset in segment ssss. The reader subtracts the segment's start from the
// segment table and adds the segment's start relative to the first code (or data) segment, which
// gives the offset from the module's code (or data) base.

namespace {

// One row of the segment table. finishTable sets `code` and relStart, the start counted from the
// first segment of the same kind.
struct MapSegment {
  uint32_t number = 0;
  uint64_t start = 0, length = 0;
  std::string name;
  bool code = false;
  int64_t relStart = 0;
};

// Characters from..to (1-based, inclusive) as a hexadecimal number.
bool HexField(std::string_view l, size_t from, size_t to, uint64_t& v) {
  // Columns count from 1. In 0001:00401000, columns 1 to 4 give 1 and 6 to 13 give 0x401000. A
  // short line or a character that is no digit gives false, by which the callers skip rows of
  // another form.
  if (l.size() < to || from < 1 || to < from) return false;
  v = 0;
  for (size_t i = from - 1; i < to; ++i) {
    char c = l[i];
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (d < 0) return false;
    v = v << 4 | uint64_t(d);
  }
  return true;
}

std::string LowerAscii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}

// A column behind the end gives NUL, so the column tests below fail on short lines without a
// length check.
char At(std::string_view l, size_t pos) { return pos >= 1 && pos <= l.size() ? l[pos - 1] : '\0'; }

}  // namespace

// Headings select a block, and each row is read by the rules of its block; rows that do not fit
// are skipped. The blocks build on each other: the table gives the segments their starts, the
// detailed map gives the units, and the publics look up those units.
bool TMapFile::ImportMapText(std::string_view text) {
  if (text.empty()) return false;
  // Units of C and C++ sources (their line blocks name the file): a function there that is named
  // like its unit (main in main.cpp) is that function, not the unit's initialization part.
  FPlainCodeUnits.clear();
  for (size_t at = text.find("Line numbers for "); at != std::string_view::npos;
       at = text.find("Line numbers for ", at + 1)) {
    // 17 is the length of the searched phrase. When "main(main.cpp)" follows it, the unit main
    // enters the set because of the file's extension.
    const size_t from = at + 17, open = text.find('(', from), close = text.find(')', from),
                 eol = text.find('\n', from);
    if (open == std::string_view::npos || close == std::string_view::npos || close < open || close > eol) continue;
    std::string unit(text.substr(from, open - from));
    while (!unit.empty() && unit.back() == ' ') unit.pop_back();
    const std::string file = LowerAscii(std::string(text.substr(open + 1, close - open - 1)));
    const size_t dot = file.rfind('.');
    const std::string ext = dot == std::string::npos ? std::string() : file.substr(dot);
    if (ext == ".c" || ext == ".cc" || ext == ".cpp" || ext == ".cxx" || ext == ".h" || ext == ".hpp")
      FPlainCodeUnits.insert(LowerAscii(unit));
  }
  std::vector<MapSegment> table;
  enum Block { bNone, bTable, bDetailed, bPublics, bLines } block = bNone;
  bool started = false, firstLine = true;
  const MapSegment* lineSeg = nullptr;
  auto segOf = [&](uint64_t number) -> const MapSegment* {
    for (const MapSegment& s : table)
      if (s.number == number) return &s;
    return nullptr;
  };
  // The offset from the code or data base of a virtual address in segment s.
  auto offsetOf = [](const MapSegment& s, uint64_t va) -> uintptr_t { return uintptr_t(int64_t(va - s.start) + s.relStart); };
  auto finishTable = [&] {
    // The first segment with "data" in its name and those behind it count as data, the ones before
    // it as code.
    size_t firstData = table.size();
    for (size_t i = 0; i < table.size(); ++i)
      if (LowerAscii(table[i].name).find("data") != std::string::npos) {
        firstData = i;
        break;
      }
    for (size_t i = 0; i < table.size(); ++i) table[i].code = i < firstData;
    // A start below that of the first segment ends the usable table; rows that refer to the
    // segments cut off here find none and are skipped.
    for (size_t i = 1; i < table.size(); ++i)
      if (table[i].start < table[0].start) {
        table.resize(i);
        break;
      }
    const MapSegment* fd = nullptr;
    for (const MapSegment& s : table)
      if (!s.code) {
        fd = &s;
        break;
      }
    uint64_t codeStart = table.empty() ? 0 : table[0].start, dataStart = fd ? fd->start : 0;
    // With code from 0x401000 and data segments at 0x404000 and 0x405000, the second data segment
    // gets relStart 0x1000, and offsetOf turns 0x405010 into 0x1010 from the data base.
    for (MapSegment& s : table) s.relStart = int64_t(s.start - (s.code ? codeStart : dataStart));
  };

  size_t pos = 0;
  while (pos < text.size()) {
    size_t e = text.find('\n', pos);
    std::string_view raw = text.substr(pos, e == std::string_view::npos ? std::string_view::npos : e - pos);
    pos = e == std::string_view::npos ? text.size() : e + 1;
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    size_t lead = 0;
    while (lead < raw.size() && (raw[lead] == ' ' || raw[lead] == '\t')) ++lead;
    std::string_view l = raw.substr(lead);

    if (raw.find("Start         Length     Name                   Class") != std::string_view::npos) {
      if (block == bTable) finishTable();
      table.clear();
      block = bTable;
      started = false;
      continue;
    }
    auto enter = [&](Block b) {
      // Leaving a block completes it: the table needs its kinds and relative starts before a row
      // refers to it, and the detailed segments must be sorted before the publics search them.
      if (block == bTable) finishTable();
      if (block == bDetailed) SortSegments();
      block = b;
      started = false;
      firstLine = true;
    };
    if (raw.find("Detailed map of segments") != std::string_view::npos) {
      enter(bDetailed);
      continue;
    }
    if (raw.find("Publics by Value") != std::string_view::npos) {
      enter(bPublics);
      continue;
    }
    if (size_t at = raw.find("Line numbers for "); at != std::string_view::npos) {
      size_t open = raw.find('(', at), close = open == std::string_view::npos ? open : raw.find(')', open);
      if (close != std::string_view::npos) {
        enter(bLines);
        continue;
      }
    }
    if (raw.find("Program entry point at ") != std::string_view::npos) {
      enter(bNone);
      uint64_t n, off;
      // The phrase takes 23 columns, so the segment number stands in 24 to 27 and the address from
      // 29 on.
      if (l.size() >= 35 && At(l, 28) == ':' && HexField(l, 24, 27, n) && HexField(l, 29, 36, off))
        if (const MapSegment* s = segOf(n)) FEntryPoint = FBaseOfCode + offsetOf(*s, off);
      continue;
    }
    if (block == bNone) continue;
    if (l.empty()) {
      // A blank line between a heading and its first row does not end the block; one after a row
      // does.
      if (started) enter(bNone);
      continue;
    }
    started = true;

    switch (block) {
      case bTable: {
        uint64_t n, start, len;
        // A row looks like "0001:00401000 00002000H .text": number, start, length and, from column
        // 25 on, the name.
        if (At(l, 5) != ':' || At(l, 14) != ' ' || At(l, 23) != 'H') break;
        if (!HexField(l, 1, 4, n) || !HexField(l, 6, 13, start) || !HexField(l, 15, 22, len)) break;
        // Numbers must run from 1 without a gap; another row is ignored.
        if (n != table.size() + 1) break;
        std::string name(l.size() >= 25 ? l.substr(24, 23) : std::string_view());
        while (!name.empty() && name.back() == ' ') name.pop_back();
        table.push_back(MapSegment{uint32_t(n), start, len, name, false, 0});
        break;
      }
      case bDetailed: {
        if (l.size() <= 72 || At(l, 5) != ':' || At(l, 14) != ' ' || At(l, 23) != ' ' || At(l, 24) != 'C' ||
            At(l, 25) != '=')
          break;
        uint64_t n, start, len;
        if (!HexField(l, 1, 4, n) || !HexField(l, 6, 13, start) || !HexField(l, 15, 22, len)) break;
        const MapSegment* s = segOf(n);
        if (!s) break;
        // The last word of the row is dropped, and the unit is what then follows the last "=", "\"
        // or "|". A row with M=main.cpp before its last word gives main.cpp.
        std::string_view rest = l;
        while (!rest.empty() && rest.back() == ' ') rest.remove_suffix(1);
        size_t sp = rest.find_last_of(' ');
        if (sp == std::string_view::npos) break;
        rest = rest.substr(0, sp);
        while (!rest.empty() && rest.back() == ' ') rest.remove_suffix(1);
        size_t cut = rest.find_last_of("=\\|");
        std::string unit(cut == std::string_view::npos ? rest : rest.substr(cut + 1));
        // Added without sorting; the whole list is sorted once when the block is left.
        AddSegmentItem(s->code, true, false, false, unit, uint32_t(len), offsetOf(*s, start));
        break;
      }
      case bPublics: {
        if (l.size() <= 13 || At(l, 5) != ':') break;
        uint64_t n, addr;
        if (!HexField(l, 1, 4, n) || !HexField(l, 6, 13, addr)) break;
        const MapSegment* s = segOf(n);
        if (!s) break;
        std::string_view rest = l;
        while (!rest.empty() && rest.back() == ' ') rest.remove_suffix(1);
        // A bracketed remark set off by a blank is dropped, so that the last word is the name;
        // brackets joined to the name stay.
        if (!rest.empty() && rest.back() == ')') {
          size_t open = rest.find_last_of('(');
          if (open != std::string_view::npos && open > 0 && rest[open - 1] == ' ') {
            rest = rest.substr(0, open);
            while (!rest.empty() && rest.back() == ' ') rest.remove_suffix(1);
          }
        }
        size_t sp = rest.find_last_of(' ');
        size_t from = sp == std::string_view::npos ? 0 : sp + 1;
        if (from < 13 || from >= rest.size()) break;
        std::string name(rest.substr(from));
        const uintptr_t off = offsetOf(*s, addr);
        if (s->code) {
          // FindSegment takes an address but AddPublicItem an offset, so the base is added for the
          // lookup alone.
          TMfSegment seg = FindSegment(true, FBaseOfCode + off);
          if (seg.IsValid && !seg.Unit_.empty() && name.size() > seg.Unit_.size() &&
              name.compare(0, seg.Unit_.size(), seg.Unit_) == 0 && name[seg.Unit_.size()] == '.')
            name.erase(0, seg.Unit_.size() + 1);
        }
        AddPublicItem(s->code, std::move(name), false, off);
        break;
      }
      case bLines: {
        size_t i = 0;
        auto skip = [&] {
          while (i < l.size() && l[i] == ' ') ++i;
        };
        // Reads as many pairs as the row holds, such as "12 0001:00401010 13 0001:00401018"; the
        // first text of another form ends the row. At most ten digits are taken, which fit
        // int64_t, before the test against INT32_MAX.
        for (;;) {
          skip();
          size_t d = i;
          int64_t line = 0;
          while (i < l.size() && l[i] >= '0' && l[i] <= '9' && i - d < 10) line = line * 10 + (l[i++] - '0');
          if (i == d || line > INT32_MAX || i >= l.size() || l[i] != ' ') break;
          ++i;
          std::string_view pair = l.substr(i);
          uint64_t n, off;
          if (At(pair, 5) != ':' || !HexField(pair, 1, 4, n) || !HexField(pair, 6, 13, off)) break;
          i += 13;
          lineSeg = segOf(n);
          if (!lineSeg || !lineSeg->code) continue;
          // The first line of a block is accepted at any address, because units need not follow
          // each other by address; within the block the addresses must rise.
          AddLineItem(int32_t(line), FBaseOfCode + offsetOf(*lineSeg, off), !firstLine);
          firstLine = false;
        }
        break;
      }
      default:
        break;
    }
  }
  // The text may end inside the table, with no blank line or heading to close it.
  if (block == bTable) finishTable();
  SortSegments();
  SortPublics();
  SortLines();
  return true;
}

// ---- Packed images ------------------------------------------------------------------------------------

bool TMapFile::ReadBody(TMiniStream& s) {
  // Reads segments, publics, lines and perhaps an entry point from the unpacked body. A
  // fingerprint in FMinDebugInfo selects the layout without names. A failure can leave the tables
  // half replaced, so ImportDebugInfo calls this on a copy.
  const bool minimal = !FMinDebugInfo.empty();
  uint32_t count;
  // Segments: at least 9 bytes each.
  if (!ReadU32(s, count) || count > s.Remaining() / 9) return false;
  FSItems.clear();
  // The count was checked against the bytes left, so a damaged one cannot ask for a huge
  // allocation.
  FSItems.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t start, length;
    if (!ReadU32(s, start) || !ReadU32(s, length)) return false;
    TMfSegment seg{true, true, FBaseOfCode + start, length, {}, false};
    if (minimal) {
      uint8_t b;
      if (s.Read(&b, 1) != 1 || b > 1) return false;
      seg.LineNumbers = b != 0;
      // The number is the position in the exported list, which is the same in a full export of the
      // same tables.
      seg.Unit_ = "segment%" + std::to_string(i);
    } else if (!ReadPackedStr(s, seg.Unit_)) {
      return false;
    }
    FSItems.push_back(std::move(seg));
  }
  // Publics: at least 1 byte each (a name's length byte, or a packed address).
  if (!ReadU32(s, count) || count > s.Remaining()) return false;
  FPItems.clear();
  FPItems.reserve(count);
  int64_t addr = 0;
  for (uint32_t i = 0; i < count; ++i) {
    TMfPublic p{true, true, {}, 0};
    if (minimal)
      p.Name = "public%" + std::to_string(i);
    else if (!ReadPackedStr(s, p.Name))
      return false;
    // The first address is a full offset, the later ones are differences: 0x100, 0x140 and 0x340
    // are stored as 0x100, +0x40 in one byte and +0x200 in five.
    if (i == 0) {
      uint32_t a;
      if (!ReadU32(s, a)) return false;
      addr = a;
    } else {
      int32_t d;
      if (!ReadPackedInt(s, d)) return false;
      addr += d;
    }
    // The sum is kept in 64 bits so that leaving the 32-bit range can be noticed and refused.
    if (addr < 0 || addr > int64_t(UINT32_MAX)) return false;
    p.Address = FBaseOfCode + uintptr_t(addr);
    FPItems.push_back(std::move(p));
  }
  // Lines: 8 bytes for the first, at least 2 for every further one.
  if (!ReadU32(s, count)) return false;
  FLItems.clear();
  if (count > 0) {
    // With 20 bytes left there can be at most 1 + (20 - 8) / 2 = 7 lines.
    if (count - 1 > (s.Remaining() < 8 ? 0 : (s.Remaining() - 8) / 2)) return false;
    uint32_t line0, a0;
    if (!ReadU32(s, line0) || !ReadU32(s, a0)) return false;
    FLItems.reserve(count);
    int64_t line = int32_t(line0);
    addr = a0;
    FLItems.push_back(TMfLine{int32_t(line), FBaseOfCode + uintptr_t(addr)});
    for (uint32_t i = 1; i < count; ++i) {
      int32_t dl, da;
      if (!ReadPackedInt(s, dl) || !ReadPackedInt(s, da)) return false;
      line += dl;
      addr += da;
      if (addr < 0 || addr > int64_t(UINT32_MAX) || line < INT32_MIN || line > INT32_MAX) return false;
      FLItems.push_back(TMfLine{int32_t(line), FBaseOfCode + uintptr_t(addr)});
    }
  }
  // The entry point is optional and has no mark of its own: four bytes left are the entry point,
  // none means there is none, and another rest means a damaged image.
  if (s.Remaining() == 4) {
    uint32_t e;
    ReadU32(s, e);
    FEntryPoint = FBaseOfCode + e;
  } else if (s.Remaining() != 0) {
    return false;
  }
  SortSegments();
  SortPublics();
  SortLines();
  return true;
}

// Checks, decrypts and unpacks an image. The work is done on copies, so a failure leaves this
// object as it was. In version 3 the head holds the body length at offset 14, the version at 18,
// the export time at 22, the checksum at 26 and the flags at 30.
bool TMapFile::ImportDebugInfo(std::string_view image) {
  if (image.size() <= kDebugInfoHeadV2 || image.substr(0, kDebugInfoSignature.size()) != kDebugInfoSignature)
    return false;
  const uint32_t version = GetU32(image, 18);
  if (version != 2 && version != 3) return false;
  const uint32_t head = version == 3 ? kDebugInfoHeadV3 : kDebugInfoHeadV2;
  if (image.size() < head) return false;
  const uint32_t bodyLen = GetU32(image, 14);
  // The body fills the image up to a padding of zero bytes to a multiple of 4.
  if (bodyLen == 0 || bodyLen > image.size() - head) return false;
  const size_t end = size_t(head) + bodyLen;
  if (image.size() - end > 3 || image.size() % 4 != 0) return false;
  for (size_t i = end; i < image.size(); ++i)
    if (image[i] != 0) return false;
  const uint32_t exportTime = version == 3 ? GetU32(image, 22) : 0;
  const uint32_t checksum = version == 3 ? GetU32(image, 26) : 0;
  const uint32_t flags = version == 3 ? GetU32(image, 30) : 0;
  // Bit 0 marks minimal information; an image with other bits set is refused rather than misread.
  if (flags & ~1u) return false;
  const std::string fingerprint =
      Dollar8(uint32_t(image.size())) + ", " + Dollar8(exportTime) + ", " + Dollar8(checksum);
  // A fingerprint set beforehand names the one image that may be read, by size, export time and
  // checksum. Version 2 stores neither time nor checksum and cannot match.
  if (!FMinDebugInfo.empty() && (version == 2 || fingerprint != FMinDebugInfo)) return false;

  TMapFile work(*this);
  if (version == 3 && (flags & 1)) {
    // For a minimal image, the module's settings may name the fingerprint of the full one. If the
    // .qix file beside the module has that fingerprint, its real names and lines are used instead.
    std::string settings = FHInstance ? ResourceToString(FHInstance, "RCDATA", "TQIXEXCEPT") : std::string();
    // A length byte (0x0c is 12), the 12 characters of the name, one more byte and the 32-bit
    // length 31 make 1 + 12 + 1 + 4 = 18 bytes. The size is given because the text contains zero
    // bytes.
    static const std::string kProp = std::string("\x0cMinDebugInfo\x0c\x1f\0\0\0", 18);
    size_t at = settings.find(kProp);
    if (at != std::string::npos && settings.size() - at - kProp.size() >= 31) {
      TMapFile side(*this);
      side.FMinDebugInfo = settings.substr(at + kProp.size(), 31);
      std::string qix = ReadWholeFile(WithoutExt(FMapFileName) + ".qix");
      if (!qix.empty() && side.ImportDebugInfo(qix)) {
        *this = std::move(side);
        return true;
      }
    }
    // Without the full information beside it, the image itself is read in its minimal layout.
    work.FMinDebugInfo = fingerprint;
  } else {
    work.FMinDebugInfo.clear();
  }
  std::string body(image.substr(head, bodyLen));
  BlowfishDecryptStr(body, MakeDebugInfoKey(bodyLen));
  // The checksum in the head is the word at offset 8 of the packed data itself, so a wrongly
  // decrypted body is noticed before it is unpacked.
  if (version == 3 && (body.size() < 12 || GetU32(body, 8) != checksum)) return false;
  std::string plain = UnpackString(body);
  if (plain.empty()) return false;
  // The last byte of the deflate stream may end in unused bits, which the writer leaves 0: a set one
  // is damage that the checksum cannot see. When clearing the highest set bit still unpacks to the
  // same data, that bit was unused.
  if (const uint8_t last = uint8_t(body.back()); last != 0) {
    std::string probe = body;
    // Clears the highest set bit: 0x28 has two leading zeros in its byte, 0x80 >> 2 is 0x20, and
    // 0x08 remains.
    probe.back() = char(last & ~(0x80u >> __builtin_clz(uint32_t(last) << 24)));
    if (UnpackString(probe) == plain) return false;
  }
  TMiniStream s(std::move(plain));
  if (!work.ReadBody(s)) return false;
  *this = std::move(work);
  return true;
}

// Writes the code part of the tables as a version 3 image; data entries are left out. Addresses
// are stored relative to FBaseOfCode, so the image fits wherever the module is loaded. An empty
// result means that no image could be made.
std::string TMapFile::ExportDebugInfo(uint32_t exportTime, bool minimal) const {
  TMiniStream s;
  std::vector<const TMfSegment*> segs;
  for (const TMfSegment& g : FSItems)
    if (g.Code) segs.push_back(&g);
  WriteU32(s, uint32_t(segs.size()));
  for (const TMfSegment* g : segs) {
    WriteU32(s, uint32_t(g->StartAddress - FBaseOfCode));
    WriteU32(s, g->Length);
    if (minimal) {
      // Lines are sorted, so the first one at or behind the segment's start decides: the segment
      // has lines when that one lies before its end.
      auto it = std::lower_bound(FLItems.begin(), FLItems.end(), g->StartAddress,
                                 [](const TMfLine& l, uintptr_t a) { return l.Address < a; });
      uint8_t has = it != FLItems.end() && it->Address < g->StartAddress + g->Length;
      s.Write(&has, 1);
    } else {
      WritePackedStr(s, g->Unit_);
    }
  }
  std::vector<const TMfPublic*> pubs;
  for (const TMfPublic& p : FPItems)
    if (p.Code && p.Address >= FBaseOfCode) pubs.push_back(&p);
  WriteU32(s, uint32_t(pubs.size()));
  uintptr_t prev = 0;
  for (size_t i = 0; i < pubs.size(); ++i) {
    if (!minimal) WritePackedStr(s, pubs[i]->Name);
    uintptr_t off = pubs[i]->Address - FBaseOfCode;
    if (i == 0)
      WriteU32(s, uint32_t(off));
    else
      WritePackedInt(s, int64_t(off) - int64_t(prev));
    prev = off;
  }
  std::vector<const TMfLine*> lines;
  // Minimal information carries no lines, only whether a segment has them.
  if (!minimal)
    for (const TMfLine& l : FLItems)
      if (l.Address >= FBaseOfCode) lines.push_back(&l);
  WriteU32(s, uint32_t(lines.size()));
  for (size_t i = 0; i < lines.size(); ++i) {
    uintptr_t off = lines[i]->Address - FBaseOfCode;
    if (i == 0) {
      WriteU32(s, uint32_t(lines[i]->Line));
      WriteU32(s, uint32_t(off));
    } else {
      WritePackedInt(s, int64_t(lines[i]->Line) - lines[i - 1]->Line);
      WritePackedInt(s, int64_t(off) - int64_t(lines[i - 1]->Address - FBaseOfCode));
    }
  }
  // This must stay the last item, since the reader recognizes it by the four bytes left over.
  if (FEntryPoint >= FBaseOfCode && FEntryPoint != 0) WriteU32(s, uint32_t(FEntryPoint - FBaseOfCode));

  std::string body = PackString(s.Data(), false);
  // The checksum is bytes 8 to 11 of the packed data, so a shorter result cannot be stored.
  if (body.size() < 12) return {};
  // Unused bits at the end of the deflate stream are cleared, so that the reader can refuse an
  // image in which one of them is set.
  while (const uint8_t last = uint8_t(body.back())) {
    std::string probe = body;
    probe.back() = char(last & ~(0x80u >> __builtin_clz(uint32_t(last) << 24)));
    // The loop ends when the last byte is zero or when the bit just cleared turns out to carry
    // data.
    if (UnpackString(probe) != s.Data()) break;
    body = std::move(probe);
  }
  // Must be read before the encryption, since the reader compares it with the decrypted body.
  const uint32_t checksum = GetU32(body, 8);
  // The key comes from the size before the encryption, but the head stores the size after it and
  // the reader derives its key from that. The encryption must therefore keep the length.
  BlowfishEncryptStr(body, MakeDebugInfoKey(uint32_t(body.size())));
  std::string image(kDebugInfoSignature);
  PutU32(image, uint32_t(body.size()));
  PutU32(image, 3);
  PutU32(image, exportTime);
  PutU32(image, checksum);
  PutU32(image, minimal ? 1 : 0);
  image += body;
  while (image.size() % 4) image += '\0';
  return image;
}

// ---- The process-wide cache -------------------------------------------------------------------------

namespace {

struct FileTimes {
  // -1 stands for a file that cannot be found, so a .map or .qix file that appears or vanishes
  // makes a cached entry stale just as a changed one does.
  int64_t module = -1, map = -1, qix = -1;
  bool operator==(const FileTimes&) const = default;
};

int64_t FileTime(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return -1;
  return int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

FileTimes TimesOf(const std::string& module) {
  const std::string name = WithoutExt(module);
  return FileTimes{FileTime(module), FileTime(name + ".map"), FileTime(name + ".qix")};
}

struct CacheEntry {
  std::string fileName;
  FileTimes times;
  std::shared_ptr<const TMapFile> map;
};

std::mutex gCacheMutex;
// Created on first use and never destroyed, so lookups during process exit still find it. Access
// needs gCacheMutex.
std::vector<CacheEntry>& Cache() {
  static auto* cache = new std::vector<CacheEntry>();
  return *cache;
}

// Gives callers an object whose Valid() is false, so they need no test for a null pointer.
std::shared_ptr<const TMapFile> Invalid() { return std::make_shared<const TMapFile>(false, std::string(), 0, true, false); }

}  // namespace

// Returns the map of the module that holds the address, or of the program itself for 0. Callers
// test Valid(). The shared pointer keeps a map usable after its cache entry was replaced or
// cleared.
std::shared_ptr<const TMapFile> MapFileForAddress(uintptr_t address) {
  try {
    TModuleHandle module = 0;
    WideString wide;
    if (address == 0) {
      module = ProgramModule();
      wide = GetModulePath(0);
    } else if (!ModuleOfAddress(address, module, wide)) {
      return Invalid();
    }
    if (module == 0 || wide.empty()) return Invalid();
    const std::string fileName = WideToUtf8(wide);
    // Taken before loading: if a file changes while it is read, its times differ at the next
    // lookup and it is loaded again.
    const FileTimes times = TimesOf(fileName);
    {
      std::lock_guard<std::mutex> lock(gCacheMutex);
      auto& cache = Cache();
      for (size_t i = 0; i < cache.size(); ++i) {
        if (cache[i].fileName != fileName) continue;
        if (cache[i].times == times) return cache[i].map;
        // The order of the entries does not matter, so the stale one is overwritten with the last
        // and the list shortened.
        cache[i] = std::move(cache.back());
        cache.pop_back();
        break;
      }
    }
    // Loading runs outside the lock; two threads that load the same file at once both keep theirs
    // for their own use and the cache keeps one.
    auto map = std::make_shared<const TMapFile>(true, fileName, module, true, false);
    // A failed load is not cached, so the next lookup in this module tries the files again.
    if (!map->Valid()) return map;
    std::lock_guard<std::mutex> lock(gCacheMutex);
    auto& cache = Cache();
    for (CacheEntry& e : cache)
      if (e.fileName == fileName) {
        e = CacheEntry{fileName, times, map};
        return map;
      }
    cache.push_back(CacheEntry{fileName, times, map});
    return map;
  } catch (...) {
    return Invalid();
  }
}

void ClearMapFileCache() {
  std::lock_guard<std::mutex> lock(gCacheMutex);
  Cache().clear();
}

// Returns false when the module has no debug information; the outputs then keep their values. True
// promises no more than that there is some: unit and name may be empty, and an unknown line is 0.
bool AddressDebugInfo(uintptr_t address, std::string& moduleName, std::string& unitName, int32_t& line,
                      uintptr_t& publicAddr, std::string& publicName) {
  // 0 stands for the place of the call. The return address belongs to the instruction behind the
  // call, so 1 is taken off to land inside the call and get its line.
  if (address == 0) address = reinterpret_cast<uintptr_t>(__builtin_return_address(0)) - 1;
  auto map = MapFileForAddress(address);
  if (!map->Valid()) return false;
  moduleName = map->ModuleFileName();
  unitName = map->FindSegment(true, address).Unit_;
  TMfPublic p = map->FindPublic(address);
  publicName = p.IsValid ? p.Name : std::string();
  publicAddr = p.IsValid ? p.Address : 0;
  line = std::max(0, map->FindLine(address));
  return true;
}

std::string AddressFunctionName(uintptr_t address) {
  auto map = MapFileForAddress(address);
  if (!map->Valid()) return {};
  TMfPublic p = map->FindPublic(address);
  // A name is given for the exact start of a function; an address inside one gives an empty
  // string.
  if (!p.IsValid || p.Address != address) return {};
  std::string unit = map->FindSegment(true, address).Unit_;
  std::string result = unit.empty() ? p.Name : unit + "." + p.Name;
  // Names from minimal information contain "%" and are numbered anew in each module, so the
  // module's file name is added: segment%3.public%12 (app).
  if (result.find('%') != std::string::npos) {
    const std::string& m = map->ModuleFileName();
    result += " (" + m.substr(m.rfind('/') == std::string::npos ? 0 : m.rfind('/') + 1) + ")";
  }
  return result;
}

void FunctionStartLine(uintptr_t address, int32_t& line, uintptr_t& rangeBegin, uintptr_t& rangeEnd) {
  // The caller keeps line and range between calls, so going through the instructions of one line
  // needs one lookup. The search is repeated when the address leaves the range or no line is
  // known.
  if (address == 0 || (line != 0 && rangeBegin <= address && address < rangeEnd)) return;
  auto map = MapFileForAddress(address);
  if (!map->Valid()) return;
  uintptr_t next = address + 1;
  line = std::max(0, map->FindLine(address, next));
  rangeBegin = address;
  rangeEnd = next;
}

namespace {

// Adapts FunctionStartLine to the hook's form, where the end is the last address inside: 0x1000 to
// 0x1008 is passed on as 0x1000 to 0x1007. The fresh zeros make each call search anew.
bool StartLineHook(uintptr_t address, int& line, uintptr_t& rangeBegin, uintptr_t& rangeEnd) {
  int32_t l = 0;
  uintptr_t b = 0, e = 0;
  FunctionStartLine(address, l, b, e);
  line = l;
  rangeBegin = b;
  rangeEnd = e > b ? e - 1 : b;
  return l > 0;
}

}  // namespace

// Hands both lookups to the disassembler as its sources of function names and start lines.
void LinkMapFile() { SetDisAsmHooks(&AddressFunctionName, &StartLineHook); }

}  // namespace qix
