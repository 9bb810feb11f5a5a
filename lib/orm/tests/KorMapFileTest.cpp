// The symbol-map reader: the layout of a linker's detailed map on fixture text, the compact ".mab"
// form beside and appended to a program, damaged input, and the map that tools/qmmap writes for
// this very program checked against addr2line and nm.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "lib/orm/KorBuffers.h"
#include "lib/orm/KorLZStream.h"
#include "lib/orm/KorMapFile.h"
#include "platform/Files.h"
#include "platform/StackTrace.h"
#include "testsupport/TestSupport.h"

using namespace kor;
namespace fs = std::filesystem;

// Functions with known names and lines for the generated map (kept out of line).
namespace mapprobe {
[[gnu::noinline]] int Leaf(void** frames, int* count) {
  *count = plat::CaptureStackTrace(frames, 16);
  return *count;
}
[[gnu::noinline]] int Middle(void** frames, int* count) { return Leaf(frames, count) + 1; }
[[gnu::noinline]] int Outer(void** frames, int* count) { return Middle(frames, count) + 1; }
}  // namespace mapprobe

namespace {

// A map in the layout of a linker's detailed map: two units, four publics, line numbers of one.
const char kFixtureMap[] =
    "\r\n"
    " Start         Length     Name                   Class\r\n"
    " 0001:00001000 00000200H .text                   CODE\r\n"
    "\r\n"
    "Detailed map of segments\r\n"
    "\r\n"
    " 0001:00001000 00000100 C=CODE     S=.text    G=(none)   M=MyUnit   ACBP=A9\r\n"
    " 0001:00001100 00000100 C=CODE     S=.text    G=(none)   M=Other    ACBP=A9\r\n"
    "\r\n"
    "\r\n"
    "  Address             Publics by Value\r\n"
    "\r\n"
    " 0001:00001000       MyUnit.MyUnit\r\n"
    " 0001:00001010       MyUnit.TFoo.Bar\r\n"
    " 0001:00001080       MyUnit.TFoo.Baz\r\n"
    " 0001:00001100       Other.Init\r\n"
    "\r\n"
    "\r\n"
    "Line numbers for MyUnit(MyUnit.src) segment .text\r\n"
    "\r\n"
    "   118 0001:00001000   120 0001:00001010   125 0001:00001030\r\n"
    "   130 0001:00001080\r\n"
    "\r\n"
    "Program entry point at 0001:00001000\r\n";

// A program name in a temporary folder with its map (and, by the tests, its other files).
struct Fixture {
  qmtest::TempDir dir;
  std::string exe = (dir / "app").string();
  std::string map = exe + ".map";
  std::string mab = exe + ".mab";
  explicit Fixture(const std::string& text = kFixtureMap) { qmtest::WriteFile(map, text); }
};

void SetTime(const std::string& file, int64_t secondsFromNow) {
  struct timespec t[2];
  clock_gettime(CLOCK_REALTIME, &t[0]);
  t[0].tv_sec += secondsFromNow;
  t[1] = t[0];
  ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), t, 0), 0);
}

void ExpectSameTables(const TKorMapFile& a, const TKorMapFile& b) {
  ASSERT_EQ(a.Symbols().size(), b.Symbols().size());
  for (size_t i = 0; i < a.Symbols().size(); ++i) {
    EXPECT_EQ(a.Symbols()[i].Name, b.Symbols()[i].Name);
    EXPECT_EQ(a.Symbols()[i].Start, b.Symbols()[i].Start);
    EXPECT_EQ(a.Symbols()[i].Stop, b.Symbols()[i].Stop);
  }
  ASSERT_EQ(a.Units().size(), b.Units().size());
  for (size_t i = 0; i < a.Units().size(); ++i) {
    const TKorMapUnit& x = a.Units()[i];
    const TKorMapUnit& y = b.Units()[i];
    EXPECT_EQ(x.Symbol.Name, y.Symbol.Name);
    EXPECT_EQ(x.Symbol.Start, y.Symbol.Start);
    EXPECT_EQ(x.Symbol.Stop, y.Symbol.Stop);
    EXPECT_EQ(x.FileName, y.FileName);
    EXPECT_EQ(x.Line, y.Line);
    EXPECT_EQ(x.Addr, y.Addr);
  }
}

std::string Replace(std::string s, const std::string& from, const std::string& to) {
  size_t at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

const void* Abs(uintptr_t rel) { return reinterpret_cast<const void*>(rel); }

}  // namespace

TEST(KorMapFile, ReadsTheLinkerMapLayout) {
  Fixture f;
  TKorMapFile m(f.exe);
  ASSERT_TRUE(m.HasDebugInfo());
  EXPECT_EQ(m.FileName(), f.map);
  EXPECT_EQ(m.ModuleBase(), 0u);
  ASSERT_EQ(m.Units().size(), 2u);
  EXPECT_EQ(m.Units()[0].Symbol.Name, "MyUnit");
  EXPECT_EQ(m.Units()[0].Symbol.Start, 0x1000u);
  EXPECT_EQ(m.Units()[0].Symbol.Stop, 0x10FFu);
  EXPECT_EQ(m.Units()[0].FileName, "MyUnit.src");
  ASSERT_EQ(m.Symbols().size(), 4u);
  EXPECT_EQ(m.Symbols()[1].Name, "TFoo.Bar");
  EXPECT_EQ(m.Symbols()[1].Start, 0x1010u);
  EXPECT_EQ(m.Symbols()[1].Stop, 0x107Fu);
  EXPECT_EQ(m.Symbols()[3].Stop, 0x11FFu);  // the last symbol ends with the last unit

  struct {
    uint32_t addr;
    int32_t symbol, unit, line;
    const char* location;
  } cases[] = {
      {0x0FFF, -1, -1, 0, ""},                                     // before the first symbol
      {0x1000, 0, 0, 118, "MyUnit.src - MyUnit (118)"},           // a symbol named like its unit
      {0x1010, 1, 0, 120, "MyUnit.src - MyUnit.TFoo.Bar (120)"},  // on a line entry
      {0x1020, 1, 0, 120, "MyUnit.src - MyUnit.TFoo.Bar (120)"},  // between two entries: the lower
      {0x10FF, 2, 0, 130, "MyUnit.src - MyUnit.TFoo.Baz (130)"},  // after the last entry
      {0x1100, 3, 1, 0, "Other.Init"},                            // a unit without file and lines
      {0x1200, -1, -1, 0, ""},                                    // after the last Stop
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    int32_t line = -1;
    EXPECT_EQ(m.FindSymbol(c.addr), c.symbol);
    EXPECT_EQ(m.FindUnit(c.addr, line), c.unit);
    EXPECT_EQ(line, c.line);
    EXPECT_EQ(m.FindLocation(Abs(c.addr)), c.location);
  }
  EXPECT_EQ(m.FindLocation(nullptr), "");

  std::vector<std::string> props;
  for (const plat::TPropInfo* p : plat::ClassInfoFor<TKorMapFile>()->AllProps()) props.push_back(p->Name);
  EXPECT_EQ(props, (std::vector<std::string>{"FileName", "HasDebugInfo"}));
}

// A source file whose code lies in two places (its start-up code and cold paths apart from the
// rest, with another unit between) gives two units of one name: each keeps its range and its own
// lines, in the map and through the compact form.
TEST(KorMapFile, AUnitInSeveralRangesKeepsItsNameAndLinesInEach) {
  const std::string text =
      "\r\nDetailed map of segments\r\n\r\n"
      " 0001:00001000 00000100 C=CODE     S=.text    G=(none)   M=Main     ACBP=A9\r\n"
      " 0001:00001100 00000100 C=CODE     S=.text    G=(none)   M=Other    ACBP=A9\r\n"
      " 0001:00001200 00000080 C=CODE     S=.text.unlikely G=(none) M=Main ACBP=A9\r\n"
      "\r\n\r\n  Address             Publics by Value\r\n\r\n"
      " 0001:00001000       Main.Run\r\n"
      " 0001:00001100       Other.Init\r\n"
      " 0001:00001200       Main.Run.cold\r\n"
      "\r\n\r\n"
      "Line numbers for Main(main.cpp) segment .text\r\n\r\n"
      "    10 0001:00001000    12 0001:00001040\r\n\r\n"
      "Line numbers for Main(main.cpp) segment .text.unlikely\r\n\r\n"
      "    40 0001:00001200    44 0001:00001230\r\n\r\n";
  Fixture f(text);
  TKorMapFile m(f.exe);
  ASSERT_TRUE(m.HasDebugInfo());
  ASSERT_EQ(m.Units().size(), 3u);
  struct {
    uint32_t addr;
    int32_t unit, line;
    const char* location;
  } cases[] = {
      {0x1041, 0, 12, "main.cpp - Main.Run (12)"},
      {0x1100, 1, 0, "Other.Init"},
      {0x1201, 2, 40, "main.cpp - Main.Run.cold (40)"},
      {0x1250, 2, 44, "main.cpp - Main.Run.cold (44)"},
  };
  m.SaveToFile(f.mab);
  SetTime(f.mab, 10);
  TKorMapFile compact(f.exe);
  ASSERT_TRUE(compact.HasDebugInfo());
  ExpectSameTables(m, compact);
  for (const TKorMapFile* map : {&m, &compact})
    for (const auto& c : cases) {
      SCOPED_TRACE(c.location);
      int32_t line = -1;
      EXPECT_EQ(map->FindUnit(c.addr, line), c.unit);
      EXPECT_EQ(line, c.line);
      EXPECT_EQ(map->FindLocation(Abs(c.addr)), c.location);
    }
}

TEST(KorMapFile, BadMapsLeaveNoDebugInformation) {
  std::string text = kFixtureMap;
  struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"units out of order", Replace(Replace(text, "00001000 00000100 C=CODE     S=.text    G=(none)   M=MyUnit",
                                              "00001100 00000100 C=CODE     S=.text    G=(none)   M=MyUnit"),
                                      "00001100 00000100 C=CODE     S=.text    G=(none)   M=Other",
                                      "00001000 00000100 C=CODE     S=.text    G=(none)   M=Other")},
      {"symbols out of order", Replace(text, "00001080       MyUnit.TFoo.Baz", "00001008       MyUnit.TFoo.Baz")},
      {"no publics", text.substr(0, text.find("  Address"))},
      {"empty file", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(c.text);
    TKorMapFile m(f.exe, true);
    EXPECT_FALSE(m.HasDebugInfo());
    EXPECT_EQ(m.FileName(), "");
    EXPECT_EQ(m.FindSymbol(0x1010), -1);
    EXPECT_EQ(m.FindLocation(Abs(0x1010)), "");
    EXPECT_FALSE(fs::exists(f.mab));
  }
  TKorMapFile missing((qmtest::TempDir().path() / "none").string());
  EXPECT_FALSE(missing.HasDebugInfo());
}

TEST(KorMapFile, CompactFileRoundTripAndNewerFileWins) {
  Fixture f;
  SetTime(f.map, -100);
  TKorMapFile parsed(f.exe, true);  // writes the compact file
  ASSERT_TRUE(fs::exists(f.mab));
  std::string firstMab = qmtest::ReadFile(f.mab);
  EXPECT_EQ(firstMab.substr(0, 4), std::string(4, '\xA5'));

  // A newer ".mab" is read instead of the map, and not written again.
  qmtest::WriteFile(f.map, Replace(kFixtureMap, "MyUnit.TFoo.Bar", "MyUnit.TFoo.Qux"));
  SetTime(f.map, -50);
  struct stat before;
  ASSERT_EQ(stat(f.mab.c_str(), &before), 0);
  TKorMapFile compact(f.exe, true);
  ASSERT_TRUE(compact.HasDebugInfo());
  ExpectSameTables(parsed, compact);
  struct stat after;
  ASSERT_EQ(stat(f.mab.c_str(), &after), 0);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  EXPECT_EQ(qmtest::ReadFile(f.mab), firstMab);

  // A newer map is parsed again (and rewrites the compact file).
  SetTime(f.map, +100);
  TKorMapFile reparsed(f.exe, true);
  EXPECT_EQ(reparsed.Symbols()[1].Name, "TFoo.Qux");

  // SaveToFile names the file it wrote; loading it gives the same tables.
  std::string other = (f.dir / "other.mab").string();
  EXPECT_EQ(parsed.SaveToFile(other), other);
  fs::remove(f.map);
  fs::rename(other, f.mab);
  TKorMapFile loaded(f.exe);
  EXPECT_TRUE(loaded.HasDebugInfo());
  ExpectSameTables(parsed, loaded);
}

TEST(KorMapFile, DamagedCompactFileIsIgnored) {
  Fixture f;
  TKorMapFile parsed(f.exe, true);
  std::string mab = qmtest::ReadFile(f.mab);
  for (size_t at : {size_t(4), size_t(12), mab.size() / 2, mab.size() - 1}) {
    SCOPED_TRACE(at);
    std::string bad = mab;
    bad[at] = static_cast<char>(bad[at] ^ 0x55);
    qmtest::WriteFile(f.mab, bad);
    SetTime(f.mab, +100);
    TKorMapFile m(f.exe);  // the newer but damaged compact file does not hide the map
    ASSERT_TRUE(m.HasDebugInfo());
    ExpectSameTables(parsed, m);
    fs::rename(f.map, f.map + ".away");
    TKorMapFile none(f.exe);
    EXPECT_FALSE(none.HasDebugInfo());
    fs::rename(f.map + ".away", f.map);
  }
}

TEST(KorMapFile, SaveToExeAppendsOneBlock) {
  Fixture f;
  TKorMapFile parsed(f.exe);
  std::string program = "\x7F" "ELF program bytes, not run by this test";
  std::string copy = (f.dir / "copy").string();
  qmtest::WriteFile(copy, program);
  ASSERT_EQ(chmod(copy.c_str(), 0751), 0);
  parsed.SaveToExe(copy);
  std::string once = qmtest::ReadFile(copy);
  parsed.SaveToExe(copy);
  std::string twice = qmtest::ReadFile(copy);
  EXPECT_EQ(once, twice);
  EXPECT_EQ(twice.substr(0, program.size()), program);
  EXPECT_GT(twice.size(), program.size() + 28);
  struct stat st;
  ASSERT_EQ(stat(copy.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0751u);
  TKorMapFile appended(copy);  // no map or compact file beside it: the appended block
  ASSERT_TRUE(appended.HasDebugInfo());
  ExpectSameTables(parsed, appended);

  parsed.SaveToExe((f.dir / "missing").string());
  EXPECT_FALSE(fs::exists(f.dir / "missing"));
  EXPECT_THROW(parsed.SaveToExe(plat::ProgramFile().string()), EKorException);
}

// Mutated map texts, and compact blocks with mutated contents: no crash, and whatever loads keeps
// the tables' order.
TEST(KorMapFile, FuzzedMapsAndCompactFiles) {
  Fixture f;
  TKorMapFile parsed(f.exe);
  THeapMemoryStream block;
  parsed.SaveToStream(&block);
  block.SetPosition(0);
  auto plain = StreamUnKorLZ(&block, KorMapMagic);
  ASSERT_TRUE(plain);
  std::string content(static_cast<const char*>(plain->Memory()), static_cast<size_t>(plain->Size()));

  std::mt19937 rng(4242);
  const char alphabet[] = "0123456789ABCDEF:. ()=M\r\n";
  auto mutate = [&](std::string s, bool text) {
    int edits = 1 + static_cast<int>(rng() % 6);
    for (int e = 0; e < edits && !s.empty(); ++e) {
      size_t at = rng() % s.size();
      switch (rng() % 3) {
        case 0: s[at] = text ? alphabet[rng() % (sizeof alphabet - 1)] : static_cast<char>(rng()); break;
        case 1: s.erase(at, 1 + rng() % 8); break;
        default: s.insert(at, s.substr(rng() % s.size(), 1 + rng() % 16)); break;
      }
    }
    return s;
  };
  auto check = [](const TKorMapFile& m) {
    if (!m.HasDebugInfo()) return;
    for (size_t i = 1; i < m.Symbols().size(); ++i) ASSERT_LE(m.Symbols()[i - 1].Start, m.Symbols()[i].Start);
    for (const TKorMapUnit& u : m.Units()) ASSERT_EQ(u.Line.size(), u.Addr.size());
    for (uint32_t a = 0xF00; a < 0x1300; a += 7) m.FindLocation(Abs(a));
  };
  for (int i = 0; i < 1000; ++i) {
    qmtest::WriteFile(f.map, mutate(kFixtureMap, true));
    TKorMapFile m(f.exe);
    check(m);
  }
  fs::remove(f.map);
  for (int i = 0; i < 1000; ++i) {
    std::string c = mutate(content, false);
    TKorMemoryStream src(c.data(), static_cast<int64_t>(c.size()));
    THeapMemoryStream out;
    StreamKorLZ(&src, &out, KorMapMagic);
    qmtest::WriteFile(f.mab, std::string(static_cast<const char*>(out.Memory()), static_cast<size_t>(out.Size())));
    TKorMapFile m(f.exe);
    check(m);
  }
}

// ---- the map of this program, written by tools/qmmap after linking ----------------------------------

namespace {

std::string NoBlanks(std::string s) {
  s.erase(std::remove(s.begin(), s.end(), ' '), s.end());
  return s;
}

// addr2line's function and line for virtual addresses of a program: the function that holds the
// address (the outermost of addr2line's inline chain, as optimised code inlines calls) and the
// line of the innermost entry in the address's source file, named in aSources (code that a header
// put into a function answers with the line of the function's call into the header, as the map does);
// addr2line names some rows of a batch's sources after the batch's generated file, which counts
// as the source.
std::vector<std::pair<std::string, int>> Addr2Line(const std::string& program, const std::vector<uint32_t>& addrs,
                                                   const std::vector<std::string>& aSources) {
  std::string args;
  char buf[32];
  for (uint32_t a : addrs) {
    std::snprintf(buf, sizeof buf, " 0x%x", a);
    args += buf;
  }
  qmtest::CommandResult r = qmtest::Run("addr2line -a -i -f -C -e " + qmtest::ShellQuote(program) + args);
  EXPECT_EQ(r.exitCode, 0);
  std::vector<std::pair<std::string, int>> out;
  std::istringstream in(r.output);
  std::string l;
  std::vector<std::vector<std::string>> groups;  // per address: function, place, function, place ...
  while (std::getline(in, l)) {
    if (l.rfind("0x", 0) == 0) groups.emplace_back();
    else if (!groups.empty()) groups.back().push_back(l);
  }
  for (size_t i = 0; i < groups.size(); ++i) {
    const auto& g = groups[i];
    if (g.size() < 2) {
      out.emplace_back("", 0);
      continue;
    }
    int line = 0;
    for (size_t k = 1; k < g.size(); k += 2) {
      const std::string& place = g[k];
      const size_t colon = place.rfind(':');
      const std::string file = std::filesystem::path(place.substr(0, colon)).filename().string();
      if (colon != std::string::npos && (file == aSources.at(i) || place.find("/Unity/unity_") != std::string::npos)) {
        line = std::atoi(place.c_str() + colon + 1);
        break;
      }
    }
    out.emplace_back(g[g.size() - 2], line);
  }
  return out;
}

// The symbol of a location "File - Unit.Symbol (line)": Symbol, and the line.
std::pair<std::string, int> SymbolAndLine(const std::string& location) {
  std::string s = location;
  int line = 0;
  size_t paren = s.rfind(" (");
  if (paren != std::string::npos && s.back() == ')') {
    line = std::atoi(s.c_str() + paren + 2);
    s.resize(paren);
  }
  size_t dash = s.find(" - ");
  if (dash != std::string::npos) s = s.substr(dash + 3);
  size_t dot = s.find('.');
  return {dot == std::string::npos ? s : s.substr(dot + 1), line};
}

// Every public of a program's map lies at the address of a function symbol that nm names alike.
void ExpectPublicsAgreeWithNm(const std::string& program) {
  SCOPED_TRACE(program);
  ASSERT_TRUE(fs::exists(program + ".map")) << "qm_add_symbol_map writes it after linking";
  TKorMapFile m(program);
  ASSERT_TRUE(m.HasDebugInfo());
  qmtest::CommandResult r = qmtest::Run("nm -C --defined-only " + qmtest::ShellQuote(program));
  ASSERT_EQ(r.exitCode, 0) << "nm is needed (binutils)";
  std::map<uint32_t, std::vector<std::string>> names;
  std::istringstream in(r.output);
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() < 20 || line[16] != ' ' || line[18] != ' ') continue;
    char type = line[17];
    if (type != 'T' && type != 't' && type != 'W' && type != 'w' && type != 'i') continue;
    names[static_cast<uint32_t>(std::stoull(line.substr(0, 16), nullptr, 16))].push_back(NoBlanks(line.substr(19)));
  }
  ASSERT_GT(m.Symbols().size(), 10u);
  int checked = 0;
  for (const TKorMapSymbol& s : m.Symbols()) {
    auto it = names.find(s.Start);
    ASSERT_NE(it, names.end()) << s.Name;
    // nm leaves a few names it cannot demangle (decltype in a return type) as they are.
    bool named = false;
    for (const std::string& n : it->second) named = named || n.find(s.Name) != std::string::npos || n.rfind("_Z", 0) == 0;
    EXPECT_TRUE(named) << s.Name << " at " << std::hex << s.Start;
    ++checked;
  }
  EXPECT_EQ(checked, static_cast<int>(m.Symbols().size()));
}

}  // namespace

TEST(KorMapFileOfThisProgram, LocationsAgreeWithAddr2line) {
  std::string program = plat::ProgramFile().string();
  TKorMapFile m;  // the running program: absolute addresses
  ASSERT_TRUE(m.HasDebugInfo());
  EXPECT_EQ(m.ModuleBase(), plat::ProgramLoadAddress());
  void* frames[16];
  int count = 0;
  mapprobe::Outer(frames, &count);
  ASSERT_GE(count, 4);

  std::vector<const void*> addrs = {reinterpret_cast<const void*>(&mapprobe::Leaf),
                                    reinterpret_cast<const void*>(&mapprobe::Middle),
                                    reinterpret_cast<const void*>(&mapprobe::Outer)};
  for (int i = 0; i < count; ++i) addrs.push_back(frames[i]);
  std::vector<uint32_t> rel;
  std::vector<std::string> ours;
  for (const void* a : addrs) {
    uintptr_t v = reinterpret_cast<uintptr_t>(a) - m.ModuleBase();
    if (v > UINT32_MAX || m.FindLocation(a).empty()) continue;  // frames in libraries
    rel.push_back(static_cast<uint32_t>(v));
    ours.push_back(m.FindLocation(a));
  }
  ASSERT_GE(rel.size(), 6u);  // three functions and at least the three frames inside them
  std::vector<std::string> sources;  // "File - Unit.Symbol (line)"
  for (const std::string& o : ours) sources.push_back(o.substr(0, o.find(" - ")));
  auto theirs = Addr2Line(program, rel, sources);
  ASSERT_EQ(theirs.size(), rel.size());
  int named = 0;
  for (size_t i = 0; i < rel.size(); ++i) {
    SCOPED_TRACE(ours[i]);
    auto [symbol, line] = SymbolAndLine(ours[i]);
    EXPECT_NE(NoBlanks(theirs[i].first).find(symbol), std::string::npos) << theirs[i].first;
    if (line) {
      EXPECT_EQ(line, theirs[i].second);
    }
    named += symbol.find("mapprobe::") == 0;
  }
  EXPECT_GE(named, 6);
  EXPECT_NE(ours[0].find("KorMapFileTest.cpp - KorMapFileTest.mapprobe::Leaf ("), std::string::npos) << ours[0];

  // The log's form of a location: relative address, unit and symbol, line.
  auto w = TTextWriter::CreateOwnedStream();
  TKorMapFile::CreateCurrent();
  TKorMapFile::Log(w.get(), addrs[0]);
  char hex[16];
  std::snprintf(hex, sizeof hex, "%08X ", rel[0]);
  EXPECT_EQ(w->Text(), hex + std::string("KorMapFileTest.mapprobe::Leaf (") + std::to_string(SymbolAndLine(ours[0]).second) + ") ");
}

TEST(KorMapFileOfThisProgram, PublicsAgreeWithNm) { ExpectPublicsAgreeWithNm(plat::ProgramFile().string()); }

TEST(KorMapFileOfThisProgram, QuellmarkMapAgreesWithNm) {
  ExpectPublicsAgreeWithNm((qmtest::BinaryDir() / "app" / "quellmark").string());
}
