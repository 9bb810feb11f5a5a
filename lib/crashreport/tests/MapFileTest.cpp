// The debug information: the text map reader on fixture maps, the packed image (round trip, every
// bit flip and cut refused, seeded fuzz), look-ups at the edges, the minimal layout, a side file
// that changes on disk, and this program's own map beside addr2line.

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <map>
#include <sstream>
#include <thread>

#include "lib/crashreport/qixMapFile.h"
#include "lib/crashreport/qixStackTrace.h"
#include "lib/crashreport/qixTools.h"
#include "lib/crashreport/qixStrings.h"
#include "platform/Files.h"
#include "testsupport/Fuzz.h"
#include "testsupport/TestSupport.h"

using namespace qix;
namespace fs = std::filesystem;

extern "C" int QixMappedFirst(int);
extern "C" int QixMappedSecond(int);
extern "C" int QixMappedCall(int (*)(int), int);

namespace {

constexpr uintptr_t kBase = 0x10000000;

// A map as tools/qmmap writes it: virtual addresses, the code segment starting at the code base.
const char* const kFixtureMap =
    "\r\n Start         Length     Name                   Class\r\n"
    " 0001:00001000 00000400H .text                   CODE\r\n"
    " 0002:00004000 00000100H .data                   DATA\r\n"
    " 0004:00005000 00000100H .wrong                  DATA\r\n"
    "\r\n\r\nDetailed map of segments\r\n\r\n"
    " 0001:00001000 00000100 C=CODE     S=.text     G=(none)   M=Main.pas     ACBP=A9\r\n"
    " 0001:00001100 00000100 C=CODE     S=.text     G=(none)   M=Other        ACBP=A9\r\n"
    " 0001:00001200 00000100 C=CODE     S=.text     G=(none)   M=Third.DPR    ACBP=A9\r\n"
    " 0009:00001300 00000100 C=CODE     S=.text     G=(none)   M=NoSegment    ACBP=A9\r\n"
    " 0001:00001300 0000zz00 C=CODE     S=.text     G=(none)   M=BadLength    ACBP=A9\r\n"
    "\r\n\r\n  Address         Publics by Name\r\n\r\n"
    " 0001:00001000       ByName.NotAValue\r\n"
    "\r\n\r\n  Address             Publics by Value\r\n\r\n"
    " 0001:00001000       Main\r\n"
    " 0001:00001010       Main.TFoo.Bar\r\n"
    " 0001:00001100       Other.Run (x)\r\n"
    " 0001:00001180       Other.operator()\r\n"
    " 0001:00001200       Third.Go\r\n"
    " 0001:0000zz00       Third.Bad\r\n"
    "\r\n"
    "\r\nLine numbers for Main(Main.pas) segment .text\r\n\r\n"
    "    10 0001:00001000    12 0001:00001010    11 0001:00001008    14 0001:00001030\r\n"
    "    20 0001:00001040    2x 0001:00001050    30 0001:00001060\r\n"
    "\r\n"
    "\r\nLine numbers for Other(Other.cpp) segment .text\r\n\r\n"
    "    40 0001:00001100    41 0001:00001180\r\n"
    "\r\n"
    "Program entry point at 0001:00001010\r\n";

TMapFile FixtureMap() {
  TMapFile m(kBase, kBase + 0x400, true);
  EXPECT_TRUE(m.ImportMapText(kFixtureMap));
  m.SetValid(true);
  return m;
}

struct SegmentCase {
  uintptr_t offset;
  const char* unit;  // nullptr: no segment
};

TEST(MapFileText, SegmentsOfTheFixtureMap) {
  TMapFile m = FixtureMap();
  const SegmentCase cases[] = {
      {0x000, "Main"},    // ".pas" cut
      {0x0ff, "Main"},
      {0x100, "Other"},
      {0x200, "Third"},   // ".DPR" cut, any case
      {0x2ff, "Third"},
      {0x300, nullptr},   // unknown segment number and a bad length: both lines dropped
      {0x3000, nullptr},  // the data segment is not kept with codeOnly
  };
  for (const SegmentCase& c : cases) {
    TMfSegment s = m.FindSegment(true, kBase + c.offset);
    EXPECT_EQ(s.IsValid, c.unit != nullptr) << std::hex << c.offset;
    if (c.unit) {
      EXPECT_EQ(s.Unit_, c.unit) << std::hex << c.offset;
    }
  }
  EXPECT_EQ(m.Segments().size(), 3u);
  EXPECT_EQ(m.EntryPoint(), kBase + 0x10);
}

struct PublicCase {
  uintptr_t offset;
  const char* name;  // nullptr: none
};

// In a unit of a C or C++ source a function named like the unit is that function (main in
// main.cpp); only a Pascal unit's public of its own name is its initialization part.
TEST(MapFileText, AFunctionNamedLikeItsCppUnitKeepsItsName) {
  const char* const text =
      "\r\n Start         Length     Name                   Class\r\n"
      " 0001:00001000 00000200H .text                   CODE\r\n"
      "\r\n\r\nDetailed map of segments\r\n\r\n"
      " 0001:00001000 00000100 C=CODE     S=.text     G=(none)   M=main         ACBP=A9\r\n"
      " 0001:00001100 00000100 C=CODE     S=.text     G=(none)   M=Setup        ACBP=A9\r\n"
      "\r\n\r\n  Address             Publics by Value\r\n\r\n"
      " 0001:00001000       main.main\r\n"
      " 0001:00001100       Setup.Setup\r\n"
      "\r\n"
      "\r\nLine numbers for main(main.cpp) segment .text\r\n\r\n"
      "    10 0001:00001000\r\n\r\n"
      "\r\nLine numbers for Setup(Setup.pas) segment .text\r\n\r\n"
      "    20 0001:00001100\r\n\r\n";
  TMapFile m(kBase, kBase + 0x200, true);
  ASSERT_TRUE(m.ImportMapText(text));
  EXPECT_EQ(m.FindPublic(kBase + 0x10).Name, "main");
  EXPECT_EQ(m.FindPublic(kBase + 0x110).Name, "initialization");
}

TEST(MapFileText, PublicsOfTheFixtureMap) {
  TMapFile m = FixtureMap();
  const PublicCase cases[] = {
      {0x000, "initialization"},  // named exactly like its unit
      {0x00f, "initialization"},
      {0x010, "TFoo.Bar"},        // the unit and its dot removed
      {0x0ff, "TFoo.Bar"},
      {0x100, "Run"},             // a trailing "(x)" part removed
      {0x180, "operator()"},      // parentheses that belong to the name are kept
      {0x200, "Go"},
      {0x3ff, "Go"},              // the last public reaches the end of the code
      {0x400, nullptr},           // ... but not beyond it
  };
  for (const PublicCase& c : cases) {
    TMfPublic p = m.FindPublic(kBase + c.offset);
    EXPECT_EQ(p.IsValid, c.name != nullptr) << std::hex << c.offset;
    if (c.name) {
      EXPECT_EQ(p.Name, c.name) << std::hex << c.offset;
    }
  }
  // "Publics by Name" is not read, nor a line with a bad address.
  EXPECT_EQ(m.Publics().size(), 5u);
}

TEST(MapFileText, LinesOfTheFixtureMap) {
  TMapFile m = FixtureMap();
  struct {
    uintptr_t offset;
    int32_t line;
  } const cases[] = {
      {0x000, 10}, {0x00f, 10},  // 11 at 0x1008 is not higher than 0x1010: dropped
      {0x010, 12}, {0x030, 14}, {0x03f, 14},
      {0x040, 20},  // "2x" ends the line: 30 is not read
      {0x0ff, 20}, {0x100, 40}, {0x180, 41}, {0x1ff, 41},
      {0x200, 0},   // the line before lies in another segment
  };
  for (const auto& c : cases) EXPECT_EQ(m.FindLine(kBase + c.offset), c.line) << std::hex << c.offset;
  uintptr_t next = 0;
  EXPECT_EQ(m.FindLine(kBase + 0x12, next), 12);
  EXPECT_EQ(next, kBase + 0x30);
}

TEST(MapFileText, NameLookupByUnitWithAndWithoutExtension) {
  TMapFile m(kBase, kBase + 0x1000, true);
  m.AddSegmentItem(true, true, false, false, "System.cpp", 0x100, 0);
  m.AddSegmentItem(true, true, false, false, "Other", 0x100, 0x100);
  m.SortSegments();
  m.AddPublicItem(true, "@HandleFinally", false, 0x40);
  m.AddPublicItem(true, "@handlefinally", false, 0x80);
  m.AddPublicItem(true, "@HandleFinally", false, 0x140);
  m.SortPublics();
  m.SetValid(true);
  EXPECT_EQ(m.FindPublic(true, "System", "@HandleFinally", true), kBase + 0x40);
  EXPECT_EQ(m.FindPublic(true, "system.cpp", "@handlefinally", true), kBase + 0x80);
  EXPECT_EQ(m.FindPublic(true, "Other", "@HANDLEFINALLY", false), kBase + 0x140);
  EXPECT_EQ(m.FindPublic(true, "Other", "@HANDLEFINALLY", true), 0u);
  EXPECT_EQ(m.FindPublic(true, "System.pas", "@HandleFinally", true), 0u);
}

TEST(MapFileText, MergeSegmentsClosesGapsAndJoinsOneUnit) {
  TMapFile m(kBase, 0, true);
  m.AddSegmentItem(true, true, false, false, "A", 0x10, 0x00);
  m.AddSegmentItem(true, true, false, false, "a", 0x10, 0x20);  // same unit, any case
  m.AddSegmentItem(true, true, false, false, "B", 0x10, 0x80);
  m.AddSegmentItem(true, true, false, false, "C", 0x10, 0x90);
  m.SortSegments();
  m.MergeSegments(false);
  ASSERT_EQ(m.Segments().size(), 3u);
  EXPECT_EQ(m.Segments()[0].Length, 0x80u);  // "a" joined, then the gap up to B closed
  EXPECT_EQ(m.Segments()[1].Length, 0x10u);
}

// ---- packed images ---------------------------------------------------------------------------------

TEST(MapFilePacked, RoundTripKeepsEverything) {
  TMapFile m = FixtureMap();
  std::string image = m.ExportDebugInfo(0x12345678);
  ASSERT_FALSE(image.empty());
  EXPECT_EQ(image.size() % 4, 0u);
  EXPECT_EQ(image.substr(0, 14), kDebugInfoSignature);
  TMapFile r(kBase, kBase + 0x400, true);
  ASSERT_TRUE(r.ImportDebugInfo(image));
  ASSERT_EQ(r.Segments().size(), m.Segments().size());
  for (size_t i = 0; i < m.Segments().size(); ++i) {
    EXPECT_EQ(r.Segments()[i].StartAddress, m.Segments()[i].StartAddress);
    EXPECT_EQ(r.Segments()[i].Length, m.Segments()[i].Length);
    EXPECT_EQ(r.Segments()[i].Unit_, m.Segments()[i].Unit_);
  }
  ASSERT_EQ(r.Publics().size(), m.Publics().size());
  for (size_t i = 0; i < m.Publics().size(); ++i) {
    EXPECT_EQ(r.Publics()[i].Name, m.Publics()[i].Name);
    EXPECT_EQ(r.Publics()[i].Address, m.Publics()[i].Address);
  }
  ASSERT_EQ(r.Lines().size(), m.Lines().size());
  for (size_t i = 0; i < m.Lines().size(); ++i) {
    EXPECT_EQ(r.Lines()[i].Line, m.Lines()[i].Line);
    EXPECT_EQ(r.Lines()[i].Address, m.Lines()[i].Address);
  }
  EXPECT_EQ(r.EntryPoint(), m.EntryPoint());
  // Large steps between publics and lines take the full 32-bit form.
  TMapFile big(kBase, 0, true);
  big.AddSegmentItem(true, true, false, false, "Big", 0x200000, 0);
  big.AddPublicItem(true, "a", false, 0);
  big.AddPublicItem(true, "b", false, 0x100000);
  big.AddLineItem(1, kBase, false);
  big.AddLineItem(100000, kBase + 0x100000, false);
  TMapFile rb(kBase, 0, true);
  ASSERT_TRUE(rb.ImportDebugInfo(big.ExportDebugInfo(0)));
  EXPECT_EQ(rb.FindPublic(kBase + 0x100001).Name, "b");
  EXPECT_EQ(rb.FindLine(kBase + 0x100001), 100000);
}

TEST(MapFilePacked, EveryBitFlipAndCutIsRefused) {
  std::string image = FixtureMap().ExportDebugInfo(0x5a5a1234);
  size_t refused = 0, tried = 0;
  for (size_t i = 0; i < image.size(); ++i) {
    // The export time (offsets 22 to 25) is a note for the reader, not part of the data.
    if (i >= 22 && i < 26) continue;
    for (int bit = 0; bit < 8; ++bit) {
      std::string bad = image;
      bad[i] = char(bad[i] ^ (1 << bit));
      TMapFile r(kBase, 0, true);
      ++tried;
      if (!r.ImportDebugInfo(bad)) {
        ++refused;
        EXPECT_TRUE(r.Publics().empty());
      } else {
        ADD_FAILURE() << "flip of bit " << bit << " at " << i << " accepted";
      }
    }
  }
  EXPECT_EQ(refused, tried);
  for (size_t n = 0; n < image.size(); ++n) {
    TMapFile r(kBase, 0, true);
    EXPECT_FALSE(r.ImportDebugInfo(image.substr(0, n))) << n;
  }
}

TEST(MapFilePacked, SeededFuzzOfImagesAndMaps) {
  std::mt19937 rng(qmtest::FuzzSeed(4501));
  const std::string image = FixtureMap().ExportDebugInfo(7);
  for (int i = 0; i < 3000; ++i) {
    TMapFile r(kBase, kBase + 0x400, true);
    std::string bad = qmtest::Mutate(image, rng);
    if (r.ImportDebugInfo(bad)) {
      // Whatever was accepted answers look-ups inside its bounds.
      r.FindLine(kBase + 0x20);
      r.FindPublic(kBase + 0x20);
    }
  }
  for (int i = 0; i < 3000; ++i) {
    TMapFile r(kBase, kBase + 0x400, true);
    r.ImportMapText(qmtest::Mutate(kFixtureMap, rng, ":= ()H\r\n0123456789ABCDEF"));
    r.SetValid(true);
    r.FindSegment(true, kBase + 0x100);
    r.FindLine(kBase + 0x100);
    r.FindPublic(kBase + 0x100);
  }
}

TEST(MapFilePacked, KeyDependsOnTheLengthOnly) {
  EXPECT_EQ(MakeDebugInfoKey(100), MakeDebugInfoKey(100));
  EXPECT_NE(MakeDebugInfoKey(100), MakeDebugInfoKey(101));
  EXPECT_EQ(MakeDebugInfoKey(100).size(), 56u);
}

// ---- a side file beside a loaded module ----------------------------------------------------------------

// The side files of the test library lie beside it, where every test process finds them: a test
// that writes them holds the library's lock file, so tests run in parallel never see each other's.
struct SideFileLock {
  int fd = -1;
  explicit SideFileLock(const std::string& path) : fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (fd >= 0) ::flock(fd, LOCK_EX);
  }
  ~SideFileLock() {
    if (fd >= 0) ::close(fd);
  }
};

struct MappedLibrary {
  uintptr_t handle = 0;
  std::string path;
  TModuleRanges ranges;
  uintptr_t first = 0, second = 0;
  std::shared_ptr<SideFileLock> lock;
};

MappedLibrary Library() {
  MappedLibrary lib;
  lib.first = reinterpret_cast<uintptr_t>(&QixMappedFirst);
  lib.second = reinterpret_cast<uintptr_t>(&QixMappedSecond);
  WideString path;
  EXPECT_TRUE(ModuleOfAddress(lib.first, lib.handle, path));
  lib.path = WideToUtf8(path);
  lib.lock = std::make_shared<SideFileLock>(lib.path + ".lock");
  EXPECT_TRUE(ReadModuleRanges(lib.handle, lib.ranges));
  return lib;
}

std::string SideImage(const MappedLibrary& lib, const char* unit, const char* a, const char* b, bool minimal,
                      uint32_t time) {
  TMapFile m(lib.ranges.codeBegin, lib.ranges.codeEnd, true);
  const uintptr_t lo = std::min(lib.first, lib.second), hi = std::max(lib.first, lib.second);
  m.AddSegmentItem(true, false, false, false, unit, uint32_t(hi + 0x40 - lo), lo);
  m.AddPublicItem(true, a, false, lib.first - lib.ranges.codeBegin);
  m.AddPublicItem(true, b, false, lib.second - lib.ranges.codeBegin);
  m.SortPublics();
  m.AddLineItem(7, lo, false);
  m.AddLineItem(8, hi, false);
  return m.ExportDebugInfo(time, minimal);
}

TEST(MapFileSide, MinimalAndChangedSideFiles) {
  MappedLibrary lib = Library();
  ASSERT_NE(lib.handle, 0u);
  const std::string qix = plat::ChangeFileExt(lib.path, ".qix");
  ASSERT_TRUE(lib.path.size() > 3 && lib.path.find("libqixtest_mapped") != std::string::npos) << lib.path;
  fs::remove(qix);
  ClearMapFileCache();
  EXPECT_FALSE(MapFileForAddress(lib.first)->Valid()) << "no debug information yet";
  EXPECT_EQ(AddressFunctionName(lib.first), "");

  // Minimal information: placeholder names, the module named after them; lines exist but are not
  // available.
  qmtest::WriteFile(qix, SideImage(lib, "Mapped", "First", "Second", true, 1));
  auto minimal = MapFileForAddress(lib.first);
  ASSERT_TRUE(minimal->Valid());
  EXPECT_FALSE(minimal->MinDebugInfo().empty());
  const std::string firstName = lib.first < lib.second ? "public%0" : "public%1";
  EXPECT_EQ(AddressFunctionName(lib.first), "segment%0." + firstName + " (libqixtest_mapped.so)");
  EXPECT_EQ(minimal->FindLine(std::min(lib.first, lib.second)), -1);
  EXPECT_EQ(minimal->FindLine(lib.ranges.codeBegin + 0), 0);

  // The file changes: the next request reads it again; the old object stays usable.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  qmtest::WriteFile(qix, SideImage(lib, "Mapped", "First", "Second", false, 2));
  auto full = MapFileForAddress(lib.first);
  EXPECT_NE(full.get(), minimal.get());
  EXPECT_EQ(AddressFunctionName(lib.first), "Mapped.First");
  EXPECT_EQ(AddressFunctionName(lib.second), "Mapped.Second");
  EXPECT_EQ(AddressFunctionName(lib.second + 1), "");
  EXPECT_EQ(minimal->FindPublic(lib.first).Name, firstName);
  std::string module, unit, name;
  int32_t line = -5;
  uintptr_t pub = 0;
  ASSERT_TRUE(AddressDebugInfo(lib.first + 1, module, unit, line, pub, name));
  EXPECT_EQ(module, lib.path);
  EXPECT_EQ(unit, "Mapped");
  EXPECT_EQ(name, "First");
  EXPECT_EQ(pub, lib.first);
  // The same object while nothing changes.
  EXPECT_EQ(MapFileForAddress(lib.second).get(), full.get());

  // A damaged file is not found.
  std::string bad = SideImage(lib, "Mapped", "First", "Second", false, 3);
  bad[40] = char(bad[40] ^ 4);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  qmtest::WriteFile(qix, bad);
  EXPECT_FALSE(MapFileForAddress(lib.first)->Valid());
  fs::remove(qix);
  ClearMapFileCache();
}

TEST(MapFileSide, FunctionStartLineKeepsAnAnswerThatStillHolds) {
  MappedLibrary lib = Library();
  const std::string qix = plat::ChangeFileExt(lib.path, ".qix");
  qmtest::WriteFile(qix, SideImage(lib, "Mapped", "First", "Second", false, 4));
  ClearMapFileCache();
  const uintptr_t lo = std::min(lib.first, lib.second);
  int32_t line = 0;
  uintptr_t b = 0, e = 0;
  FunctionStartLine(lo + 2, line, b, e);
  EXPECT_EQ(line, 7);
  EXPECT_EQ(b, lo + 2);
  // Inside the range the caller's answer is kept as it is.
  line = 99;
  FunctionStartLine(lo + 3, line, b, e);
  EXPECT_EQ(line, 99);
  FunctionStartLine(0, line, b, e);
  EXPECT_EQ(line, 99);
  fs::remove(qix);
  ClearMapFileCache();
}

// A trace through a module with minimal information notes its fingerprint once and names its
// functions by number.
std::vector<std::string> gMinList;
std::string gMinText;

int TraceFromCallback(int v) {
  TTraceParams p;
  p.minDebugInfoList = &gMinList;
  p.ebp = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  TTraceOutput out;
  gMinText = TraceThreadStack(p, &out);
  TraceThreadStack(p, &out);  // the same module again: still one entry
  return v + 1;
}

TEST(MapFileSide, TraceThroughMinimalInformation) {
  MappedLibrary lib = Library();
  const uintptr_t call = reinterpret_cast<uintptr_t>(&QixMappedCall);
  TMapFile m(lib.ranges.codeBegin, lib.ranges.codeEnd, true);
  const uintptr_t lo = std::min({lib.first, lib.second, call}), hi = std::max({lib.first, lib.second, call});
  m.AddSegmentItem(true, false, false, false, "Mapped", uint32_t(hi + 0x80 - lo), lo);
  m.AddPublicItem(true, "Call", false, call - lib.ranges.codeBegin);
  m.SortPublics();
  const std::string image = m.ExportDebugInfo(0x12345678, true);
  const std::string qix = plat::ChangeFileExt(lib.path, ".qix");
  qmtest::WriteFile(qix, image);
  ClearMapFileCache();
  ClearTraceCaches();
  gMinList.clear();
  EXPECT_EQ(QixMappedCall(&TraceFromCallback, 1), 3);
  fs::remove(qix);
  ClearMapFileCache();
  ClearTraceCaches();
  ASSERT_EQ(gMinList.size(), 1u) << gMinText;
  EXPECT_EQ(gMinList[0].rfind("libqixtest_mapped.so|$", 0), 0u) << gMinList[0];
  EXPECT_EQ(gMinList[0].size(), std::string("libqixtest_mapped.so|").size() + 31);
  EXPECT_NE(gMinList[0].find(", $12345678, $"), std::string::npos) << gMinList[0];
  const size_t line = gMinText.find("libqixtest_mapped.so segment%0 ");
  ASSERT_NE(line, std::string::npos) << gMinText;
  EXPECT_EQ(gMinText.substr(line, gMinText.find('\r', line) - line).substr(gMinText.find('\r', line) - line - 8), "public%0")
      << gMinText;
}

// ---- the section that the build adds to quellmark ---------------------------------------------------------

TEST(MapFileOfQuellmark, SectionHoldsWhatTheMapSays) {
  const std::string program = (qmtest::BinaryDir() / "app" / "quellmark").string();
  const std::string section = ElfSectionOfFile(program, ".qixres.QIX.EXCEPT");
  ASSERT_FALSE(section.empty()) << "qix_add_debug_info adds it after linking";
  TMapFile packed(0, 0, true), text(0, 0, true);
  ASSERT_TRUE(packed.ImportDebugInfo(section));
  ASSERT_TRUE(text.ImportMapText(qmtest::ReadFile(program + ".map")));
  ASSERT_GT(text.Publics().size(), 100u);
  ASSERT_EQ(packed.Segments().size(), text.Segments().size());
  for (size_t i = 0; i < text.Segments().size(); ++i) {
    EXPECT_EQ(packed.Segments()[i].Unit_, text.Segments()[i].Unit_);
    EXPECT_EQ(packed.Segments()[i].StartAddress, text.Segments()[i].StartAddress);
    EXPECT_EQ(packed.Segments()[i].Length, text.Segments()[i].Length);
  }
  ASSERT_EQ(packed.Publics().size(), text.Publics().size());
  for (size_t i = 0; i < text.Publics().size(); ++i) {
    const std::string& full = text.Publics()[i].Name;
    // Names longer than a packed string keep their start and their end.
    if (full.size() > 255)
      EXPECT_EQ(packed.Publics()[i].Name, full.substr(0, 120) + "..." + full.substr(full.size() - 132));
    else
      EXPECT_EQ(packed.Publics()[i].Name, full);
    EXPECT_EQ(packed.Publics()[i].Address, text.Publics()[i].Address);
  }
  ASSERT_EQ(packed.Lines().size(), text.Lines().size());
  for (size_t i = 0; i < text.Lines().size(); ++i) {
    EXPECT_EQ(packed.Lines()[i].Line, text.Lines()[i].Line);
    EXPECT_EQ(packed.Lines()[i].Address, text.Lines()[i].Address);
  }
  EXPECT_EQ(packed.EntryPoint(), text.EntryPoint());
  // The entry as an offset from the code base (the first executable segment), from the ELF header:
  // 0 where the linker puts the entry first in the code (lld).
  const std::string elf = qmtest::ReadFile(program);
  ASSERT_GE(elf.size(), sizeof(Elf64_Ehdr));
  Elf64_Ehdr eh;
  std::memcpy(&eh, elf.data(), sizeof eh);
  uint64_t codeBase = 0;
  for (int i = 0; i < eh.e_phnum; ++i) {
    Elf64_Phdr ph;
    ASSERT_LE(eh.e_phoff + (i + 1) * sizeof ph, elf.size());
    std::memcpy(&ph, elf.data() + eh.e_phoff + i * sizeof ph, sizeof ph);
    if (ph.p_type == PT_LOAD && (ph.p_flags & PF_X)) {
      codeBase = ph.p_vaddr;
      break;
    }
  }
  EXPECT_EQ(text.EntryPoint(), eh.e_entry - codeBase);
}

// ---- this program's own map beside addr2line ------------------------------------------------------------

// The function's own name: "std::string ns::f<int>(int) const" -> "f" (names from the symbol table
// come without their parameters). The debugger's names and the
// symbol table's spell scopes, template arguments and return types differently.
// A thunk ("non-virtual thunk to X", by its symbol) is the entry of X that adjusts `this`; its line
// rows are X's, and addr2line names it by X's unqualified name.
bool SameThunkTarget(std::string ours, const std::string& theirs) {
  ours.erase(std::remove(ours.begin(), ours.end(), ' '), ours.end());
  bool thunk = false;
  for (const char* prefix : {"non-virtualthunkto", "virtualthunkto"})
    if (ours.rfind(prefix, 0) == 0) {
      ours.erase(0, strlen(prefix));
      thunk = true;
      break;
    }
  if (!thunk) return false;
  const size_t open = ours.find('(');
  if (open != std::string::npos) ours.resize(open);
  const size_t colons = ours.rfind("::");
  if (colons != std::string::npos) ours.erase(0, colons + 2);
  return ours == theirs;
}

std::string BaseName(std::string name, bool withParameters) {
  name.erase(std::remove(name.begin(), name.end(), ' '), name.end());
  // The parts and copies GCC makes of a function ("[clone .cold]", "[clone .constprop.0]") are
  // that function's code: the map names them after it.
  for (size_t at; (at = name.rfind("[clone.")) != std::string::npos && name.back() == ']';) name.resize(at);
  for (const char* q : {"const", "volatile", "&&", "&"})
    if (name.size() > strlen(q) && name.compare(name.size() - strlen(q), strlen(q), q) == 0 &&
        name[name.size() - strlen(q) - 1] == ')')
      name.resize(name.size() - strlen(q));
  const bool bareCallOperator = name.size() >= 10 && name.compare(name.size() - 10, 10, "operator()") == 0;
  if (withParameters && !bareCallOperator && !name.empty() && name.back() == ')') {
    int depth = 0;
    for (size_t i = name.size(); i-- > 0;) {
      if (name[i] == ')') ++depth;
      if (name[i] == '(' && --depth == 0) {
        name.resize(i);
        break;
      }
    }
  }
  std::string out;
  int depth = 0;
  for (char c : name) {
    if (c == '<') ++depth;
    else if (c == '>') --depth;
    else if (depth == 0) out += c;
  }
  size_t colon = out.rfind("::");
  if (colon != std::string::npos) out.erase(0, colon + 2);
  return out;
}

// The unit the map names after the source file of an addr2line location ("/x/src/Foo.cpp:12" ->
// "Foo"); empty for a header.
std::string UnitOfLocation(const std::string& loc) {
  const fs::path file(loc.substr(0, loc.rfind(':')));
  const std::string ext = file.extension().string();
  if (ext != ".cpp" && ext != ".cc" && ext != ".cxx" && ext != ".c") return {};
  std::string stem = file.stem().string();
  for (char& c : stem)
    if (c == '.' || c == ' ' || c == '\t' || c == '=' || c == '(' || c == ')' || c == '|' || c == '\\') c = '_';
  return stem;
}

TEST(MapFileOfThisProgram, ThousandAddressesAgreeWithAddr2line) {
  QM_REQUIRE_TOOL("addr2line");
  auto map = MapFileForAddress(0);
  ASSERT_TRUE(map->Valid()) << "qm_add_symbol_map writes the map beside the test";
  const std::string program = map->ModuleFileName();
  const uintptr_t bias = ProgramModule();  // a position-independent program: its header is at vaddr 0

  // Addresses inside line rows of our own sources.
  std::vector<uintptr_t> addrs;
  const auto& lines = map->Lines();
  ASSERT_GT(lines.size(), 1u) << "the program carries line tables";
  std::mt19937 rng(qmtest::FuzzSeed(1000));
  for (int guard = 0; addrs.size() < 1000 && guard < 100000; ++guard) {
    size_t i = rng() % (lines.size() - 1);
    if (lines[i].Line <= 0 || lines[i + 1].Address <= lines[i].Address) continue;
    uintptr_t a = lines[i].Address + rng() % (lines[i + 1].Address - lines[i].Address);
    if (!map->FindPublic(a).IsValid) continue;
    addrs.push_back(a);
  }
  ASSERT_EQ(addrs.size(), 1000u);
  std::ostringstream cmd;
  cmd << "addr2line -a -f -C -i -e " << qmtest::ShellQuote(program);
  for (uintptr_t a : addrs) cmd << " 0x" << std::hex << (a - bias);
  qmtest::CommandResult r = qmtest::Run(cmd.str());
  ASSERT_EQ(r.exitCode, 0);
  // Per address: "0x...", then (function, file:line) pairs from the innermost inlined frame out.
  std::istringstream in(r.output);
  std::string l;
  std::vector<std::vector<std::string>> groups;
  while (std::getline(in, l)) {
    if (l.rfind("0x", 0) == 0) groups.emplace_back();
    else if (!groups.empty()) groups.back().push_back(l);
  }
  ASSERT_EQ(groups.size(), addrs.size());
  // Code no symbol names (a weak definition overridden by another unit's stays in the program, its
  // symbol gone) cannot be named by the map; such addresses are left out, and must stay rare.
  std::multimap<std::string, uintptr_t> symbols;
  for (const TMfPublic& p : map->Publics()) {
    std::string n = BaseName(p.Name, false);
    symbols.emplace(n, p.Address);
    const size_t colons = n.rfind("::");
    if (colons != std::string::npos) symbols.emplace(n.substr(colons + 2), p.Address);
  }
  // The map would be wrong only if a symbol of addr2line's function began between the public the
  // map chose and the address.
  auto namedBetween = [&](const std::string& fn, uintptr_t from, uintptr_t to) {
    auto [b, e] = symbols.equal_range(fn);
    for (auto it = b; it != e; ++it)
      if (it->second >= from && it->second <= to) return true;
    return false;
  };
  int functionsAgree = 0, linesAgree = 0, withLine = 0, unnamed = 0;
  for (size_t i = 0; i < addrs.size(); ++i) {
    const auto& g = groups[i];
    ASSERT_GE(g.size(), 2u);
    std::string unit, module, name;
    int32_t line = 0;
    uintptr_t pub = 0;
    ASSERT_TRUE(AddressDebugInfo(addrs[i], module, unit, line, pub, name));
    const std::string outer = BaseName(g[g.size() - 2], true);
    if (outer != BaseName(name, false) && !SameThunkTarget(name, outer) &&
        !namedBetween(outer, map->FindPublic(addrs[i]).Address, addrs[i])) {
      ++unnamed;
      continue;
    }
    if (outer == BaseName(name, false) || SameThunkTarget(name, outer))
      ++functionsAgree;
    else
      ADD_FAILURE() << std::hex << addrs[i] - bias << ": ours " << name << ", addr2line " << outer;
    if (line > 0) {
      ++withLine;
      // The line in the unit's own source: of the innermost frame addr2line places there (code that
      // a header put into the function answers with the line of the source that put it in).
      std::string loc;
      // addr2line names some rows of a batch's sources after the batch's generated file; the
      // map, reading the same rows with elfutils, names the source.
      for (size_t k = 1; k < g.size() && loc.empty(); k += 2)
        if (UnitOfLocation(g[k]) == unit || g[k].find("/Unity/unity_") != std::string::npos) loc = g[k];
      const int theirs = loc.empty() ? -1 : std::atoi(loc.substr(loc.rfind(':') + 1).c_str());
      if (theirs == line) ++linesAgree;
      else ADD_FAILURE() << std::hex << addrs[i] - bias << std::dec << ": line " << line << " in " << unit
                         << ", addr2line " << g[1] << (loc.empty() ? "" : ", in the unit " + loc);
    }
  }
  EXPECT_LT(unnamed, 20);
  EXPECT_EQ(functionsAgree, 1000 - unnamed);
  EXPECT_EQ(linesAgree, withLine);
  EXPECT_GT(withLine, 880);
}

}  // namespace
