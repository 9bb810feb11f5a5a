/*
 * Maps code addresses to unit, symbol and source line, using two tables sorted by address. The
 * constructor fills them from the text map or from a compressed block, whichever the file times
 * favour, and falls back to the next source while no symbols were found. Both loaders end with the
 * same order check, because the lookups are binary searches that trust the sorting. A lookup turns
 * an absolute address into a relative one, searches both tables and formats the result as a string
 * or into a log line. Saving writes the tables as differences, compresses them and replaces the
 * target file by a rename.
 */
#include "lib/orm/KorMapFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "lib/orm/KorBuffers.h"
#include "lib/orm/KorLZStream.h"
#include "lib/orm/KorRuntime.h"
#include "platform/Debug.h"
#include "platform/Files.h"
#include "platform/StackTrace.h"
#include "platform/typeinfo/Describe.h"

namespace kor {

QM_TYPEINFO_CLASS_WITH(TKorMapFile, "KorCommons", [](auto& b) {
  b.template Property<&TKorMapFile::FileName>("FileName");
  b.template Property<&TKorMapFile::HasDebugInfo>("HasDebugInfo");
})

namespace {

// Serves two purposes in SaveToStream: the size of the writer's buffer and the upper limit for the
// encoded differences of one table.
constexpr int32_t kWriterBufferSize = 0x100000;

// Last-write time in nanoseconds; 0 when the file does not exist.
int64_t FileTimeNs(const std::string& Name) {
  struct stat st;
  // Any failure of stat counts as a missing file, which the constructor recognises by the time 0.
  if (Name.empty() || ::stat(Name.c_str(), &st) != 0) return 0;
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// ---- map text ------------------------------------------------------------------------------------

bool IsMapBlank(char c) { return c == ' ' || c == '\t'; }

// Value of one hexadecimal digit in either case, or -1, which Hex8 takes as the end of a valid
// number.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// One line of the map file, and reading positions inside it.
struct Line {
  const char* p;
  const char* end;
  bool Empty() const {
    for (const char* q = p; q < end; ++q)
      if (!IsMapBlank(*q)) return false;
    return true;
  }
  void SkipBlanks() {
    while (p < end && IsMapBlank(*p)) ++p;
  }
  // Needs exactly eight digits at p and moves p past them only on success; v may already be
  // changed when it fails. "0000012C" gives 300.
  bool Hex8(uint32_t& v) {
    if (end - p < 8) return false;
    v = 0;
    for (int i = 0; i < 8; ++i) {
      int d = HexDigit(p[i]);
      if (d < 0) return false;
      v = v << 4 | static_cast<uint32_t>(d);
    }
    p += 8;
    return true;
  }
  // "0001:" and 8 hexadecimal digits after optional blanks.
  bool CodeAddress(uint32_t& v) {
    SkipBlanks();
    if (end - p < 5 || std::memcmp(p, "0001:", 5) != 0) return false;
    p += 5;
    return Hex8(v);
  }
  // Stops after ten digits, so n cannot overflow its 64 bits before the range check: "9999999999"
  // is read whole and then refused as above INT32_MAX. No digit at all also fails, which is how
  // the line-number loop notices the end of a row.
  bool Decimal(int32_t& v) {
    SkipBlanks();
    const char* s = p;
    int64_t n = 0;
    while (p < end && *p >= '0' && *p <= '9' && p - s < 10) n = n * 10 + (*p++ - '0');
    if (p == s || n > INT32_MAX) return false;
    v = static_cast<int32_t>(n);
    return true;
  }
  // The characters up to the next blank, empty at the end of the line. The view points into the
  // map text, so it must be copied before the text is unmapped.
  std::string_view Word() {
    SkipBlanks();
    const char* s = p;
    while (p < end && !IsMapBlank(*p)) ++p;
    return std::string_view(s, static_cast<size_t>(p - s));
  }
};

// Splits a text into lines without copying it. The lines handed out point into the caller's
// buffer, which has to outlive them.
class LineReader {
 public:
  LineReader(const char* p, size_t len) : fP(p), fEnd(p + len) {}
  bool Next(Line& L) {
    if (fP >= fEnd) return false;
    const char* e = static_cast<const char*>(std::memchr(fP, '\n', static_cast<size_t>(fEnd - fP)));
    const char* next = e ? e + 1 : fEnd;
    // A last line without a line feed ends at the end of the text and is still delivered.
    if (!e) e = fEnd;
    // Drops the carriage return of a CR LF ending, so that a blank line is seen as empty and ends
    // a section.
    if (e > fP && e[-1] == '\r') --e;
    L = Line{fP, e};
    fP = next;
    return true;
  }
  void Skip(int n) {
    Line l;
    while (n-- > 0 && Next(l)) {
    }
  }
  // Skips empty lines; false at the end of the text.
  bool NextNonEmpty(Line& L) {
    while (Next(L))
      if (!L.Empty()) return true;
    return false;
  }

 private:
  const char* fP;
  const char* fEnd;
};

// The title at the start of the line (after blanks), letters in any case, any run of blanks in the
// line standing for a blank of the title; on success L points after it.
bool MatchTitle(Line& L, std::string_view Title) {
  // Works on a copy, so a failed match leaves L where it was and the next title can be tried on
  // the same line.
  Line l = L;
  l.SkipBlanks();
  for (size_t j = 0; j < Title.size(); ++j) {
    if (Title[j] == ' ') {
      if (l.p >= l.end || !IsMapBlank(*l.p)) return false;
      l.SkipBlanks();
      continue;
    }
    if (l.p >= l.end) return false;
    char c = *l.p++;
    // Only the line's letter is raised to upper case, therefore Title itself has to be passed in
    // capitals.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (c != Title[j]) return false;
  }
  L = l;
  return true;
}

// A symbol name without its unit prefix: everything up to and including the first run of '.'.
std::string_view WithoutUnit(std::string_view Name) {
  // "Unit.Class.Method" becomes "Class.Method" and "Unit..Name" becomes "Name". A name that ends
  // with its first run of dots becomes empty, and the parser drops it.
  size_t dot = Name.find('.');
  if (dot == std::string_view::npos) return Name;
  while (dot < Name.size() && Name[dot] == '.') ++dot;
  return Name.substr(dot);
}

// Number of bytes the values take as varints, so that SaveToStream can check a table's differences
// before writing them.
size_t SumVarLengths(const std::vector<uint32_t>& Values) {
  size_t n = 0;
  for (uint32_t v : Values) n += VarUInt32Length(v);
  return n;
}

// Set once by CreateCurrent after construction has finished, and read by Current without a lock.
std::atomic<TKorMapFile*> gCurrent{nullptr};

}  // namespace

// ---- construction --------------------------------------------------------------------------------

TKorMapFile::TKorMapFile(const std::string& aExeName, bool MabCreate) {
  std::string exe = aExeName;
  // Only the running program has a known load address. For a named file the base stays 0, so
  // addresses passed to the lookups are then taken as relative already.
  if (exe.empty()) {
    exe = plat::ProgramFile().string();
    fGetModuleHandle = plat::ProgramLoadAddress();
  }
  fMapFile = plat::ChangeFileExt(exe, ".map");
  std::string mab = plat::ChangeFileExt(exe, ".mab");
  int64_t mapTime = FileTimeNs(fMapFile);
  int64_t mabTime = FileTimeNs(mab);
  bool parsed = false;
  // Equal times favour the map, and a missing compact file has time 0, so the map is parsed then
  // too. With map time 200 and compact time 300 this step is skipped and the compact file is tried
  // first.
  if (mapTime && mabTime <= mapTime) {
    ParseMapFile(fMapFile);
    parsed = true;
  }
  bool compact = false;
  // Reached with an empty table either because the compact file is newer or because the map gave
  // no symbols.
  if (fSymbol.empty() && mabTime) compact = LoadCompactFile(mab);
  // A damaged compact file newer than the map must not hide the map.
  if (fSymbol.empty() && mapTime && !parsed) ParseMapFile(fMapFile);
  // Last source: a block appended to the executable itself, read by the same routine as a separate
  // compact file.
  if (fSymbol.empty() && !compact) compact = LoadCompactFile(exe);
  // The tables came from a compact block, so writing them out again would gain nothing; only a
  // parsed map leads to a new file.
  if (compact && !fSymbol.empty()) MabCreate = false;
  // No source gave symbols. Units without symbols are dropped as well, and fHasDebugInfo keeps its
  // false, which the lookups test first.
  if (fSymbol.empty()) {
    Clear();
    fMapFile.clear();
    return;
  }
  fSymbol.shrink_to_fit();
  fUnit.shrink_to_fit();
  if (MabCreate) {
    // The tables in memory are complete at this point, so a directory that cannot be written costs
    // only the cached file and is merely noted.
    try {
      SaveToFile(mab);
    } catch (const std::exception& e) {
      Note(std::string("cannot write ") + mab + ": " + e.what());
    }
  }
  fHasDebugInfo = true;
}

void TKorMapFile::Clear() {
  fSymbol.clear();
  fUnit.clear();
}

void TKorMapFile::Note(const std::string& Text) const { plat::OutputDebugString("TKorMapFile: " + Text); }

// Symbols and units increase and do not overlap; each unit's lines pair with addresses.
bool TKorMapFile::Verify() const {
  // Equal starts are accepted for symbols, as two names may share an address. Units are held to
  // more: each must begin after the previous one's last address, and gaps between them are
  // allowed.
  for (size_t i = 1; i < fSymbol.size(); ++i)
    if (fSymbol[i].Start < fSymbol[i - 1].Start) return false;
  for (size_t i = 0; i < fUnit.size(); ++i) {
    const TKorMapUnit& u = fUnit[i];
    if (u.Symbol.Stop < u.Symbol.Start || u.Line.size() != u.Addr.size()) return false;
    if (i && u.Symbol.Start <= fUnit[i - 1].Symbol.Stop) return false;
  }
  return true;
}

// Reads the sections in whatever order they come, then sorts the lines, drops units without a
// range, derives the symbols' last addresses and verifies. Returns true only when at least one
// symbol remains; a failed check leaves both tables empty.
bool TKorMapFile::ParseMapFile(const std::string& aFileName) {
  Clear();
  TMemoryMap map;
  if (!map.Map(aFileName)) {
    Note(aFileName + ": cannot be read");
    return false;
  }
  LineReader r(reinterpret_cast<const char*>(map.Buffer()), map.Size());
  // A unit may own several ranges (code the compiler placed apart: start-up code, cold paths); each
  // range is an entry of its own under the unit's name, and line numbers go to the range of that
  // name that holds their address.
  std::unordered_map<std::string, std::vector<size_t>> unitIndex;
  // Appends an entry and records its index under the name. Indexes are kept rather than pointers
  // because fUnit may move its elements when it grows.
  auto addUnit = [&](std::string_view name) -> size_t {
    fUnit.emplace_back();
    fUnit.back().Symbol.Name = std::string(name);
    unitIndex[std::string(name)].push_back(fUnit.size() - 1);
    return fUnit.size() - 1;
  };
  auto rangeNamed = [&](std::string_view name, uint32_t start) -> TKorMapUnit& {
    auto it = unitIndex.find(std::string(name));
    if (it == unitIndex.end()) return fUnit[addUnit(name)];
    for (size_t i : it->second)
      if (fUnit[i].Symbol.Start == start || (fUnit[i].Symbol.Start == 0 && fUnit[i].Symbol.Stop == 0)) return fUnit[i];
    return fUnit[addUnit(name)];
  };
  // The range of the named unit that holds the address, else its first one.
  auto rangeHolding = [&](const std::vector<size_t>& ranges, uint32_t addr) -> TKorMapUnit& {
    for (size_t i : ranges)
      if (fUnit[i].Symbol.Start <= addr && addr <= fUnit[i].Symbol.Stop) return fUnit[i];
    return fUnit[ranges.front()];
  };
  fSymbol.reserve(8000);
  Line L;
  while (r.Next(L)) {
    if (MatchTitle(L, "DETAILED MAP OF SEGMENTS")) {
      // The line after the title is passed over, then any empty lines before the rows; the next
      // empty line ends the section.
      r.Skip(1);
      bool more = r.NextNonEmpty(L);
      for (; more && !L.Empty(); more = r.Next(L)) {
        uint32_t start, len;
        Line l = L;
        if (!l.CodeAddress(start)) continue;
        l.SkipBlanks();
        if (!l.Hex8(len)) continue;
        std::string_view rest(l.p, static_cast<size_t>(l.end - l.p));
        size_t m = rest.find("M=");
        // A row with address and length but no "M=" ends the section, whereas rows that do not
        // begin with a code address are just passed over.
        if (m == std::string_view::npos) break;
        l.p += m + 2;
        std::string_view name;
        {
          const char* s = l.p;
          while (l.p < l.end && !IsMapBlank(*l.p)) ++l.p;
          name = std::string_view(s, static_cast<size_t>(l.p - s));
        }
        if (name.empty() || len == 0) continue;
        TKorMapUnit& u = rangeNamed(name, start);
        u.Symbol.Start = start;
        // Stop is the last address inside the range: start 0x100 with length 0x20 gives 0x11F.
        u.Symbol.Stop = start + len - 1;
        // The sum wrapped past 32 bits, so the range is cut at the highest address.
        if (u.Symbol.Stop < start) u.Symbol.Stop = UINT32_MAX;
      }
    } else if (MatchTitle(L, "ADDRESS PUBLICS BY VALUE")) {
      r.Skip(1);
      while (r.Next(L) && !L.Empty()) {
        uint32_t start;
        if (!L.CodeAddress(start)) continue;
        std::string_view name = WithoutUnit(L.Word());
        // Stop is a placeholder here; it depends on the following symbol and is filled in after
        // the whole text was read.
        if (!name.empty()) fSymbol.push_back(TKorMapSymbol{std::string(name), start, 0});
      }
    } else if (MatchTitle(L, "LINE NUMBERS FOR")) {
      std::string_view rest(L.p, static_cast<size_t>(L.end - L.p));
      size_t open = rest.find('(');
      if (open == std::string_view::npos) continue;
      std::string_view name = rest.substr(0, open);
      while (!name.empty() && IsMapBlank(name.front())) name.remove_prefix(1);
      while (!name.empty() && IsMapBlank(name.back())) name.remove_suffix(1);
      if (name.empty()) continue;
      // The block may name a unit that has no segment row so far. Adding it first guarantees that
      // ranges has a front element for rangeHolding.
      if (unitIndex.find(std::string(name)) == unitIndex.end()) addUnit(name);
      const std::vector<size_t>& ranges = unitIndex[std::string(name)];
      size_t close = rest.find(')', open + 1);
      std::string_view file =
          rest.substr(open + 1, close == std::string_view::npos ? std::string_view::npos : close - open - 1);
      // The file name goes to the unit's first range at once; its other ranges receive it when
      // their first line entry arrives.
      if (fUnit[ranges.front()].FileName.empty()) fUnit[ranges.front()].FileName = std::string(file);
      r.Skip(1);
      while (r.Next(L) && !L.Empty()) {
        // One row holds several pairs of line number and address; the loop takes them until one
        // cannot be read, normally at the end of the row.
        for (;;) {
          int32_t line;
          uint32_t addr;
          if (!L.Decimal(line) || !L.CodeAddress(addr)) break;
          // An entry with address 0 is left out, and reading goes on with the next pair of the
          // same row.
          if (addr == 0) continue;
          TKorMapUnit& u = rangeHolding(ranges, addr);
          if (u.FileName.empty()) u.FileName = std::string(file);
          u.Line.push_back(line);
          // The array holds signed integers, so addresses from 0x80000000 up are stored as
          // negative numbers. Every comparison has to cast back to unsigned, as the ordering check
          // and FindUnit do.
          u.Addr.push_back(static_cast<int32_t>(addr));
        }
      }
    }
  }
  // Lines of one range that came from several blocks are put in address order.
  for (TKorMapUnit& u : fUnit) {
    bool ordered = true;
    // Checked first so that the usual sorted unit needs no copy of its rows.
    for (size_t i = 1; i < u.Addr.size() && ordered; ++i) ordered = static_cast<uint32_t>(u.Addr[i - 1]) <= static_cast<uint32_t>(u.Addr[i]);
    if (ordered) continue;
    std::vector<std::pair<uint32_t, int32_t>> rows;
    for (size_t i = 0; i < u.Addr.size(); ++i) rows.emplace_back(static_cast<uint32_t>(u.Addr[i]), u.Line[i]);
    // Stable, so entries with the same address keep their order in the map; FindUnit then picks
    // the last of them.
    std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (size_t i = 0; i < rows.size(); ++i) {
      u.Addr[i] = static_cast<int32_t>(rows[i].first);
      u.Line[i] = rows[i].second;
    }
  }
  // Units named only by a line-number block have no range.
  for (size_t i = fUnit.size(); i-- > 0;)
    if (fUnit[i].Symbol.Start == 0 && fUnit[i].Symbol.Stop == 0) fUnit.erase(fUnit.begin() + static_cast<ptrdiff_t>(i));
  // A symbol reaches up to the next one, including any gap: starts 0x10 and 0x30 give the first a
  // Stop of 0x2F. If two share a start, the earlier gets a Stop below its Start, but Search lands
  // on the later one.
  for (size_t i = 0; i + 1 < fSymbol.size(); ++i) fSymbol[i].Stop = fSymbol[i + 1].Start - 1;
  // The last symbol has no successor and takes the end of the last unit, or just its own first
  // address when there are no units.
  if (!fSymbol.empty()) fSymbol.back().Stop = fUnit.empty() ? fSymbol.back().Start : fUnit.back().Symbol.Stop;
  if (!Verify()) {
    Note(aFileName + ": units or symbols out of order, no debug information");
    Clear();
    return false;
  }
  return !fSymbol.empty();
}

bool TKorMapFile::LoadCompactFile(const std::string& aFileName) {
  TMemoryMap map;
  // No note here: the constructor also tries files that may well have no compact block.
  if (!map.Map(aFileName)) return false;
  TKorMemoryStream s(map.Buffer(), map.Size());
  std::unique_ptr<THeapMemoryStream> plain = StreamUnKorLZ(&s, KorMapMagic);
  if (!plain) return false;
  return LoadCompact(static_cast<const uint8_t*>(plain->Memory()), static_cast<size_t>(plain->Size()));
}

bool TKorMapFile::LoadCompact(const uint8_t* Data, size_t Len) {
  Clear();
  if (!Data || Len == 0 || Len > UINT32_MAX) return false;
  TFileBufferReader R;
  R.OpenFrom(Data, static_cast<uint32_t>(Len));
  // Reads the part that symbols and units have in common; symbolOf picks the symbol inside an
  // entry. Mirrors writeTable in SaveToStream, so both must change together.
  auto readTable = [&R, Len](auto& table, auto symbolOf) {
    uint32_t count = R.ReadVarUInt32();
    if (count == 0) return;
    if (count > Len) throw EKorException("TKorMapFile: invalid content");  // every name takes a byte
    table.resize(count);
    for (auto& e : table) R.ReadRawUTF8(symbolOf(e).Name);
    // Summed in 64 bits so that damaged differences are caught by the range checks instead of
    // wrapping. Values 0x100, 0x20 and a final 0x0F give the ranges 0x100..0x11F and 0x120..0x12F.
    uint64_t start = R.ReadVarUInt32();
    for (uint32_t i = 0; i < count; ++i) {
      if (i) start += R.ReadVarUInt32();
      if (start > UINT32_MAX) throw EKorException("TKorMapFile: invalid content");
      symbolOf(table[i]).Start = static_cast<uint32_t>(start);
      if (i) symbolOf(table[i - 1]).Stop = static_cast<uint32_t>(start) - 1;
    }
    uint64_t stop = start + R.ReadVarUInt32();
    if (stop > UINT32_MAX) throw EKorException("TKorMapFile: invalid content");
    symbolOf(table.back()).Stop = static_cast<uint32_t>(stop);
  };
  try {
    readTable(fSymbol, [](TKorMapSymbol& s) -> TKorMapSymbol& { return s; });
    readTable(fUnit, [](TKorMapUnit& u) -> TKorMapSymbol& { return u.Symbol; });
    for (TKorMapUnit& u : fUnit) {
      R.ReadRawUTF8(u.FileName);
      // Counts are looked at before the arrays are made: a unit has at most one line per address.
      for (TIntegerDynArray* a : {&u.Line, &u.Addr}) {
        // The count is read once to be checked, then the position is put back, because
        // ReadVarUInt32Array reads it again itself.
        uint32_t at = R.fCurrentPos;
        uint64_t count = R.ReadVarUInt32();
        // A unit covering 0x100..0x10F may have at most 16 entries. The second limit ties the
        // allocation to the size of the data, since a damaged range could be huge.
        if (count > uint64_t(u.Symbol.Stop) - u.Symbol.Start + 1 || count > 16 * uint64_t(Len) + 1024)
          throw EKorException("TKorMapFile: invalid content");
        R.fCurrentPos = at;
        a->resize(static_cast<size_t>(R.ReadVarUInt32Array(*a)));
      }
    }
  } catch (const std::exception&) {
    // Partly filled tables are discarded, so the constructor sees no symbols and goes on to its
    // next source.
    Clear();
    return false;
  }
  // Decoding ensures rising starts but not that units stay apart or that Line and Addr have equal
  // lengths, on which FindUnit depends.
  if (!Verify()) {
    Clear();
    return false;
  }
  return !fSymbol.empty();
}

// ---- lookups ---------------------------------------------------------------------------------------

namespace {
template <class T, class Sym>
int32_t Search(const std::vector<T>& Table, uint32_t aAddr, Sym symbolOf) {
  // Rejects addresses outside the whole table before searching; an empty table has no front or
  // back to look at.
  if (Table.empty() || aAddr < symbolOf(Table.front()).Start || aAddr > symbolOf(Table.back()).Stop) return -1;
  // The last entry whose Start <= aAddr.
  auto it = std::upper_bound(Table.begin(), Table.end(), aAddr,
                             [&](uint32_t a, const T& e) { return a < symbolOf(e).Start; });
  if (it == Table.begin()) return -1;
  --it;
  // The address lies in a gap after the entry found, for instance between two units.
  if (aAddr > symbolOf(*it).Stop) return -1;
  return static_cast<int32_t>(it - Table.begin());
}
}  // namespace

int32_t TKorMapFile::FindSymbol(uint32_t aAddr) const {
  return Search(fSymbol, aAddr, [](const TKorMapSymbol& s) -> const TKorMapSymbol& { return s; });
}

int32_t TKorMapFile::FindUnit(uint32_t aAddr, int32_t& LineNumber) const {
  LineNumber = 0;
  int32_t i = Search(fUnit, aAddr, [](const TKorMapUnit& u) -> const TKorMapSymbol& { return u.Symbol; });
  if (i < 0) return -1;
  const TKorMapUnit& u = fUnit[static_cast<size_t>(i)];
  auto it = std::upper_bound(u.Addr.begin(), u.Addr.end(), aAddr,
                             [](uint32_t a, int32_t e) { return a < static_cast<uint32_t>(e); });
  if (it != u.Addr.begin()) LineNumber = u.Line[static_cast<size_t>(it - u.Addr.begin() - 1)];
  return i;
}

bool TKorMapFile::Relative(const void* aAddr, uint32_t& Rel) const {
  uintptr_t a = reinterpret_cast<uintptr_t>(aAddr);
  // The first test keeps the subtraction from wrapping, the second refuses distances that do not
  // fit the 32-bit tables. With base 0x400000, address 0x401234 becomes 0x1234.
  if (a < fGetModuleHandle || a - fGetModuleHandle > UINT32_MAX) return false;
  Rel = static_cast<uint32_t>(a - fGetModuleHandle);
  return true;
}

void TKorMapFile::Locate(uint32_t Rel, int32_t& Sym, int32_t& Unit, int32_t& Line) const {
  Sym = FindSymbol(Rel);
  Unit = FindUnit(Rel, Line);
}

RawUTF8 TKorMapFile::FindLocation(const void* aAddr) const {
  uint32_t rel;
  if (!aAddr || !fHasDebugInfo || !Relative(aAddr, rel)) return RawUTF8();
  int32_t sym, unit, line;
  Locate(rel, sym, unit, line);
  RawUTF8 r;
  if (unit >= 0) {
    const TKorMapUnit& u = fUnit[static_cast<size_t>(unit)];
    if (!u.FileName.empty()) r = u.FileName + " - ";
    r += u.Symbol.Name;
    if (sym >= 0 && fSymbol[static_cast<size_t>(sym)].Name != u.Symbol.Name) r += "." + fSymbol[static_cast<size_t>(sym)].Name;
  } else if (sym >= 0) {
    r = fSymbol[static_cast<size_t>(sym)].Name;
  }
  if (line > 0) r += " (" + std::to_string(line) + ")";
  return r;
}

// Joins the names by the same rule as FindLocation but without the source file. A unit whose
// symbol has the same name is written once, and two negative indexes write nothing.
void TKorMapFile::AddName(TTextWriter& W, int32_t Sym, int32_t Unit) const {
  const std::string* symbol = Sym >= 0 ? &fSymbol[static_cast<size_t>(Sym)].Name : nullptr;
  if (Unit >= 0) {
    const std::string& unit = fUnit[static_cast<size_t>(Unit)].Symbol.Name;
    W.AddString(unit);
    if (symbol && *symbol != unit) {
      W.Add('.');
      W.AddString(*symbol);
    }
  } else if (symbol) {
    W.AddString(*symbol);
  }
}

void TKorMapFile::Log(TTextWriter* W, const void* Addr, bool ReturnAddress) {
  TKorMapFile* m = Current();
  // Until CreateCurrent has finished there is no instance, and the call writes nothing.
  if (!W || !Addr || !m) return;
  uint32_t rel;
  if (!m->fHasDebugInfo) {
    W->AddPointer(Addr);
    W->Add(' ');
    return;
  }
  if (!m->Relative(Addr, rel)) return;
  int32_t sym, unit, line;
  // Address 0 is not lowered, as it would wrap to the highest address.
  m->Locate(ReturnAddress && rel > 0 ? rel - 1 : rel, sym, unit, line);
  if (sym < 0 && unit < 0) return;
  if (sym >= 0) {
    // Frames of the log and of the test framework's classes say nothing about the caller.
    std::string_view name = m->fSymbol[static_cast<size_t>(sym)].Name;
    // Names may carry the namespace or not; removing it lets one comparison cover both.
    if (name.substr(0, 5) == "kor::") name.remove_prefix(5);
    if (name.substr(0, 9) == "TKorLog::" || name.substr(0, 8) == "TKorTest") return;
  }
  // Shows the address as it was passed, not the one lowered by a byte for the lookup.
  W->AddBinToHexDisplay(&rel, 4);
  W->Add(' ');
  m->AddName(*W, sym, unit);
  W->Add(' ');
  if (line >= 1) {
    W->Add('(');
    W->Add(line);
    W->Add(')', ' ');
  }
}

// ---- saving ----------------------------------------------------------------------------------------

void TKorMapFile::SaveToStream(TStream* aStream) const {
  THeapMemoryStream plain;
  {
    // The inner block ends the writer's life before plain is compressed, so nothing can still sit
    // in its buffer.
    TFileBufferWriter W(&plain, kWriterBufferSize);
    auto writeTable = [&W](const auto& table, const char* typeName, auto symbolOf) {
      W.WriteVarUInt32(static_cast<uint32_t>(table.size()));
      if (table.empty()) return;
      for (const auto& e : table) W.Write(symbolOf(e).Name);
      std::vector<uint32_t> diffs;
      diffs.reserve(table.size() + 1);
      // Starts 0x100 and 0x120 with a last Stop of 0x12F are written as 0x100, 0x20, 0x0F. The
      // starts must be sorted, or the unsigned differences would wrap.
      diffs.push_back(symbolOf(table.front()).Start);
      for (size_t i = 1; i < table.size(); ++i) diffs.push_back(symbolOf(table[i]).Start - symbolOf(table[i - 1]).Start);
      diffs.push_back(symbolOf(table.back()).Stop - symbolOf(table.back()).Start);
      // Thrown before anything reached aStream, since compression into it comes last.
      if (SumVarLengths(diffs) > static_cast<size_t>(kWriterBufferSize)) throw EKorException("too big %s", typeName);
      for (uint32_t d : diffs) W.WriteVarUInt32(d);
    };
    writeTable(fSymbol, "TKorMapSymbolDynArray", [](const TKorMapSymbol& s) -> const TKorMapSymbol& { return s; });
    writeTable(fUnit, "TKorMapUnitDynArray", [](const TKorMapUnit& u) -> const TKorMapSymbol& { return u.Symbol; });
    for (const TKorMapUnit& u : fUnit) {
      W.Write(u.FileName);
      // Line, then Addr, each in its own layout; LoadCompact reads them back in this order.
      W.WriteVarUInt32Array(u.Line, wkOffsetI);
      W.WriteVarUInt32Array(u.Addr, wkOffsetU);
    }
    W.Flush();
  }
  StreamKorLZ(&plain, aStream, KorMapMagic);
}

namespace {
// Writes Bytes to a temporary file beside Name with the given permissions and renames it over Name.
void ReplaceFile(const std::string& Name, const std::string& Bytes, mode_t Mode) {
  // Beside the target, so the rename stays within one file system and replaces the file in one
  // step. The process id keeps two programs from sharing a temporary file.
  std::string tmp = Name + ".tmp" + std::to_string(::getpid());
  {
    TFileStream f(tmp, TFileStream::fmCreate);
    try {
      f.WriteBuffer(Bytes.data(), static_cast<int64_t>(Bytes.size()));
      // The mode is set explicitly because creation is subject to the umask. Syncing before the
      // rename keeps the final name from pointing to data not yet on disk.
      if (::fchmod(f.Handle(), Mode) != 0 || ::fsync(f.Handle()) != 0)
        throw EKorException("cannot write %s: %s", tmp, std::strerror(errno));
    } catch (...) {
      ::unlink(tmp.c_str());
      throw;
    }
  }
  if (::rename(tmp.c_str(), Name.c_str()) != 0) {
    // Saved first because unlink may change errno.
    int err = errno;
    ::unlink(tmp.c_str());
    throw EKorException("cannot replace %s: %s", Name, std::strerror(err));
  }
}

std::string CompactBytes(const TKorMapFile& Map) {
  THeapMemoryStream s;
  Map.SaveToStream(&s);
  return std::string(static_cast<const char*>(s.Memory()), static_cast<size_t>(s.Size()));
}

// Copies the bytes because the position need not be aligned. The caller has to ensure that four
// bytes exist at it.
uint32_t Le32(const std::string& s, size_t at) {
  uint32_t v;
  std::memcpy(&v, s.data() + at, 4);
  return v;
}
}  // namespace

std::string TKorMapFile::SaveToFile(const std::string& aFileName) const {
  std::string name = aFileName.empty() ? plat::ChangeFileExt(plat::ProgramFile().string(), ".mab") : aFileName;
  ReplaceFile(name, CompactBytes(*this), 0644);
  return name;
}

void TKorMapFile::SaveToExe(const std::string& aExeName) const {
  struct stat st;
  if (::stat(aExeName.c_str(), &st) != 0) return;
  struct stat self;
  // Compares device and inode rather than paths, so a link to the running program is recognised
  // too.
  if (::stat("/proc/self/exe", &self) == 0 && self.st_dev == st.st_dev && self.st_ino == st.st_ino)
    throw EKorException("SaveToExe: %s is the running program and cannot be rewritten", aExeName);
  std::string error;
  auto exe = plat::ReadFileBytes(aExeName, &error);
  if (!exe) throw EKorException("SaveToExe: cannot read %s: %s", aExeName, error);
  std::string& bytes = *exe;
  // A block appended before: magic at the end, its size before it, and the magic again at the
  // block's start.
  if (bytes.size() > 15 && Le32(bytes, bytes.size() - 4) == KorMapMagic) {
    uint32_t size = Le32(bytes, bytes.size() - 8);
    // The size covers the whole block with its trailer: in a file of 1000 bytes a size of 200
    // expects the magic at 800 and cuts the file there. Without this cut, repeated saving would
    // pile up blocks.
    if (size >= 8 && size < bytes.size() && Le32(bytes, bytes.size() - size) == KorMapMagic) bytes.resize(bytes.size() - size);
  }
  bytes += CompactBytes(*this);
  // Only the permission bits are passed on, without the file type that st_mode also holds.
  ReplaceFile(aExeName, bytes, st.st_mode & 07777);
}

// ---- the process-wide instance -------------------------------------------------------------------

TKorMapFile* TKorMapFile::Current() { return gCurrent.load(std::memory_order_acquire); }

TKorMapFile* TKorMapFile::CreateCurrent() {
  static std::mutex creation;
  std::lock_guard<std::mutex> l(creation);
  // Relaxed order is enough because the store happens under the same mutex. The release store
  // below pairs with the acquire in Current, so other threads see a fully built object.
  if (TKorMapFile* m = gCurrent.load(std::memory_order_relaxed)) return m;
  auto* m = new TKorMapFile(std::string(), true);  // kept to the end of the process
  gCurrent.store(m, std::memory_order_release);
  return m;
}

}  // namespace kor
