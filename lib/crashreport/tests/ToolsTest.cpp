// The reporter's system tools and guarded reads: memory that is not there, modules and their
// files, exports, C++ objects, the system description, folders, registry and time.

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <stdexcept>

#include "lib/crashreport/qixDisAsm.h"
#include "lib/crashreport/qixTools.h"
#include "lib/crashreport/qixWindowSide.h"
#include "platform/FileVersion.h"
#include "platform/Files.h"
#include "testsupport/TestSupport.h"

namespace qix {
namespace {

// Compares the reporter's helpers with answers obtained another way: the kernel's memory map, the
// dynamic linker, the shell, or bytes in the program's own memory. The memory tests shape
// anonymous pages first and take a snapshot afterwards, since a snapshot describes the mappings at
// the moment it is taken. Bad input is expected to give an ordinary result, such as false, zero,
// null or an empty text, and no signal. Tests that depend on home, runtime or configuration
// folders set up replacements before their first call, because the results are compared with those
// paths.
const size_t kPage = size_t(::sysconf(_SC_PAGESIZE));

// Pages of our own: `total` pages mapped, then the caller shapes them.
struct Pages {
  explicit Pages(size_t total) : size(total * kPage) {
    base = static_cast<char*>(::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    // A known fill lets a test tell a real read from an untouched buffer: four bytes read from
    // here come back as "rrrr".
    std::memset(base, 'r', size);
  }
  // Unmaps `size` bytes from `base`, whatever the test did in between. A test that gives back
  // pages at the end itself must lower `size` first, or this would unmap addresses that something
  // else may hold by then.
  ~Pages() { ::munmap(base, size); }
  char* base;
  size_t size;
};

// The three pages become a readable one, a PROT_NONE one and a hole, so each border between
// readable and unreadable memory lies at a known address. The plain read and the read through a
// snapshot must agree on them.
TEST(QixGuardedRead, MissingAndProtectedMemoryIsFalseWithoutSignal) {
  Pages p(3);
  ASSERT_EQ(::mprotect(p.base + kPage, kPage, PROT_NONE), 0);
  ASSERT_EQ(::munmap(p.base + 2 * kPage, kPage), 0);
  // The third page is already gone, so the destructor may give back two pages only.
  p.size = 2 * kPage;
  char dest[8] = "unset!";
  EXPECT_TRUE(GuardedRead(p.base, dest, 4));
  EXPECT_EQ(std::string(dest, 4), "rrrr");
  // The successful read replaced the first four bytes. Copying seven restores the text with its
  // terminator, so the comparison after the failed reads sees a change in any of them.
  std::memcpy(dest, "unset!", 7);
  EXPECT_FALSE(GuardedRead(p.base + kPage, dest, 4));      // PROT_NONE
  EXPECT_FALSE(GuardedRead(p.base + 2 * kPage, dest, 4));  // unmapped
  // Two bytes are readable and two are not. The read must fail as a whole and must not leave the
  // two good bytes in `dest`.
  EXPECT_FALSE(GuardedRead(p.base + kPage - 2, dest, 4));  // runs into PROT_NONE
  EXPECT_FALSE(GuardedRead(nullptr, dest, 4));
  EXPECT_STREQ(dest, "unset!");  // left unchanged

  // Taken after the protections were changed; an earlier snapshot would still list the second page
  // as readable.
  const TDATryRead snap = TakeReadSnapshot();
  // Kinds are 2 for readable, 1 for executable but not readable, and 0 for neither or unmapped,
  // the same numbers the Python script further down computes from the permission letters.
  EXPECT_EQ(SnapshotReadKind(snap, uintptr_t(p.base), 4), 2);
  EXPECT_EQ(SnapshotReadKind(snap, uintptr_t(p.base + kPage), 4), 0);
  EXPECT_FALSE(GuardedRead(p.base + kPage - 2, dest, 4, &snap));
  // These are the last four bytes of the readable page, ending exactly at the border, so an end
  // check that is off by one would refuse them.
  EXPECT_TRUE(GuardedRead(p.base + kPage - 4, dest, 4, &snap));
  // Adding 8 to UINTPTR_MAX - 2 gives 5 in unsigned arithmetic. A check that compared just the
  // computed end would take this range for a small one at the bottom of memory.
  EXPECT_EQ(SnapshotReadKind(snap, UINTPTR_MAX - 2, 8), 0);  // wraps around
  EXPECT_EQ(ThreadIdObfuscator(), 0u);
  EXPECT_FALSE(ThreadIdObfuscatorIs95());
}

TEST(QixGuardedRead, NeighbouringReadableRegionsFormOneEntry) {
  Pages p(2);
  ASSERT_EQ(::mprotect(p.base + kPage, kPage, PROT_READ), 0);  // r-- after rw-: two mappings
  const TDATryRead snap = TakeReadSnapshot();
  char dest[8];
  // Eight bytes starting four before the page border lie half in each mapping. They count as
  // readable because the snapshot joins touching areas of one kind, even though the kernel lists
  // two mappings.
  EXPECT_EQ(SnapshotReadKind(snap, uintptr_t(p.base + kPage - 4), 8), 2);
  EXPECT_TRUE(GuardedRead(p.base + kPage - 4, dest, 8, &snap));
  // The snapshot has no gaps and is ordered.
  ASSERT_FALSE(snap.empty());
  EXPECT_EQ(snap.front().areaBegin, 0u);
  EXPECT_EQ(snap.back().areaEnd, UINTPTR_MAX);
  // Each entry must begin where the previous one ends and differ from it in kind. Two equal
  // neighbours would mean a merge was missed, and a range across their border could be refused.
  for (size_t i = 1; i < snap.size(); ++i) {
    EXPECT_EQ(snap[i - 1].areaEnd, snap[i].areaBegin);
    EXPECT_NE(snap[i - 1].flags, snap[i].flags);
  }
}

// Python reads the child's /proc/PID/maps and merges neighbours of the same kind, as the
// snapshot must. The child's allocator may map more memory between its snapshot and Python's look,
// so a mismatch is looked at again (a few rounds at most).
TEST(QixGuardedRead, ChildSnapshotMatchesItsMaps) {
  qmtest::TempDir dir;
  const std::string out = (dir / "snapshot.txt").string();
  // Two pipes keep the processes in step: a byte on `ready` says that a snapshot file is complete,
  // a byte on `go` asks for another. Between the two the child is blocked in read, so its mappings
  // hold still while Python looks at them.
  int ready[2], go[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(go), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child closes its copy of the write end of `go`; if it kept it, its read would never see
  // the end of the pipe when the parent closes its own.
  if (child == 0) {
    ::close(ready[0]);
    ::close(go[1]);
    std::string text;
    // Room for the text is taken before the first snapshot, so that appending the lines does not
    // map new memory between the snapshot and Python's look.
    text.reserve(1 << 20);
    for (char command = 'a'; command == 'a';) {
      const TDATryRead snap = TakeReadSnapshot();
      text.clear();
      char line[80];
      for (const TTryRead& t : snap) {
        int n = std::snprintf(line, sizeof line, "%lx %lx %d\n", (unsigned long)t.areaBegin,
                              (unsigned long)t.areaEnd, t.flags);
        text.append(line, size_t(n));
      }
      int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      (void)!::write(fd, text.data(), text.size());
      ::close(fd);
      (void)!::write(ready[1], "r", 1);
      // A result of 0 means the parent closed its end without asking for another round, which is
      // the normal way out of the loop.
      if (::read(go[0], &command, 1) != 1) break;  // 'a': again, else done
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(go[0]);
  // The script walks the maps in address order and keeps the end of the last one in `at`. The
  // space up to the next mapping is added as kind 0, and `add` drops empty ranges and extends the
  // previous entry when kind and border match.
  const std::string script =
      "import sys\n"
      "areas, at = [], 0\n"
      "def add(b, e, k):\n"
      "    if b >= e: return\n"
      "    if areas and areas[-1][2] == k and areas[-1][1] == b: areas[-1][1] = e\n"
      "    else: areas.append([b, e, k])\n"
      "for line in open('/proc/%s/maps' % sys.argv[1]):\n"
      "    rng, perms = line.split()[:2]\n"
      "    b, e = (int(x, 16) for x in rng.split('-'))\n"
      "    add(at, b, 0)\n"
      "    add(b, e, 2 if perms[0] == 'r' else 1 if perms[2] == 'x' else 0)\n"
      "    at = e\n"
      "add(at, 2**64 - 1, 0)\n"
      "for b, e, k in areas: print('%x %x %d' % (b, e, k))\n";
  std::string ours, theirs;
  for (int round = 0; round < 5; ++round) {
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    auto py = qmtest::Run("/usr/bin/python3 -c " + qmtest::ShellQuote(script) + " " + std::to_string(child));
    ASSERT_EQ(py.exitCode, 0);
    ours = qmtest::ReadFile(out);
    theirs = py.output;
    // Leaving on a match sends no 'a', so the child stays in its read until the pipe is closed
    // below.
    if (ours == theirs) break;
    (void)!::write(go[1], "a", 1);
  }
  ::close(go[1]);
  ::close(ready[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(ours, theirs);
}

// Gives the module test an address that surely lies in the program's own code.
int LocalFunction() { return 42; }

TEST(QixTools, ModulesAndTheirFiles) {
  const TDAModule modules = ListModules();
  ASSERT_GE(modules.size(), 2u);
  EXPECT_EQ(modules[0].fileName, Utf8ToWide(plat::ProgramFile().filename().string()));
  EXPECT_EQ(modules[0].handle, ProgramModule());
  // Handle 0 stands for the program itself, here and in the calls for headers, image size and file
  // mapping below.
  EXPECT_EQ(GetModulePath(0), Utf8ToWide(plat::ProgramFile().string()));
  bool libc = false;
  for (const TModule& m : modules) libc |= m.fileName == u"libc.so.6";
  EXPECT_TRUE(libc);

  TModuleHandle module = 0;
  WideString file;
  ASSERT_TRUE(ModuleOfAddress(reinterpret_cast<uintptr_t>(&LocalFunction), module, file));
  EXPECT_EQ(module, ProgramModule());
  // A routine of the C library that the sanitizers do not intercept.
  void* libcAddress = ::dlsym(RTLD_DEFAULT, "gnu_get_libc_version");
  ASSERT_TRUE(ModuleOfAddress(reinterpret_cast<uintptr_t>(libcAddress), module, file));
  EXPECT_EQ(PathFileName(file), u"libc.so.6");
  // The lines below go on using `module` as the C library, so a failed lookup has to leave the
  // handle from the previous call in place.
  EXPECT_FALSE(ModuleOfAddress(0x10, module, file));

  // Exports come from the file and match the dynamic linker's answer.
  EXPECT_EQ(ExportAddress(module, "gnu_get_libc_version"), reinterpret_cast<uintptr_t>(libcAddress));
  EXPECT_EQ(ExportAddress(module, "no_such_symbol_here"), 0u);
  // Several exported names may share one address, so the name found is not compared as text but
  // looked up again, and must lead back to the same address.
  const WideString name = ExportNameOfAddress(module, reinterpret_cast<uintptr_t>(libcAddress), false);
  EXPECT_EQ(::dlsym(RTLD_DEFAULT, WideToUtf8(name).c_str()), libcAddress) << WideToUtf8(name);
  // With the last argument false, only the exact start of an export has a name; one byte further
  // gives an empty text.
  EXPECT_EQ(ExportNameOfAddress(module, reinterpret_cast<uintptr_t>(libcAddress) + 1, false), u"");

  // Headers and the file agree: code bytes read at the file offset of an address equal memory.
  EXPECT_NE(GetImageHeaders(0), nullptr);
  EXPECT_EQ(GetImageHeaders(0x1000), nullptr);
  EXPECT_GT(ImageSize(0), 0u);
  const uintptr_t code = reinterpret_cast<uintptr_t>(&LocalFunction);
  // An address relative to the module is the absolute one minus the module's load address. The
  // file offset may differ from it, because segments need not lie in the file at the distance they
  // have in memory.
  const int64_t offset = RvaToFileOffset(ProgramModule(), code - ProgramModule());
  ASSERT_GT(offset, 0);
  auto view = MapModuleFile(0);
  ASSERT_TRUE(view);
  // Sixteen bytes are compared next, so the view must reach that far past the offset.
  ASSERT_LT(size_t(offset) + 16, view->size());
  EXPECT_EQ(std::memcmp(view->data() + offset, reinterpret_cast<const void*>(code), 16), 0);
}

// Module files are outside bytes: a damaged file yields no section, never a fault.
TEST(QixTools, DamagedElfFilesAreReadSafely) {
  qmtest::TempDir dir;
  const std::string library = WideToUtf8(PathFolder(GetModulePath(0))) + "libqixtest_other.so";
  const std::string elf = qmtest::ReadFile(library);
  // The undamaged library must yield the section first; otherwise the empty results in the loop
  // would prove nothing.
  ASSERT_FALSE(ElfSectionOfFile(library, ".qixres.RCDATA.TQIXEXCEPT").empty());
  // The fixed seed gives the same sequence of damage on each run, so a failing round can be
  // repeated.
  std::mt19937 rng(1005);
  const std::string copy = (dir / "damaged.so").string();
  for (int iter = 0; iter < 400; ++iter) {
    std::string bytes = elf;
    // Damage the header and the section table, where the reader takes its lengths from.
    for (int k = 0; k < 1 + int(rng() % 8); ++k) {
      // About half the hits fall in the first 64 bytes, the size of a 64-bit ELF header, the
      // others in the last 4096 bytes. The remainder is below the file size, so the position
      // cannot drop under zero.
      const size_t at = rng() % 2 ? rng() % 64 : bytes.size() - 1 - rng() % std::min<size_t>(bytes.size(), 4096);
      bytes[at] = char(rng());
    }
    // One copy in ten is also cut to a random length, which may be zero.
    if (iter % 10 == 0) bytes.resize(rng() % bytes.size());
    qmtest::WriteFile(copy, bytes);
    const std::string section = ElfSectionOfFile(copy, ".qixres.RCDATA.TQIXEXCEPT");
    // What a damaged file yields is left open; the text just may not be longer than the file it
    // came from.
    ASSERT_LE(section.size(), bytes.size());
  }
  EXPECT_EQ(ElfSectionOfFile(copy + ".missing", ".text"), "");

  // os-release texts likewise.
  for (int iter = 0; iter < 2000; ++iter) {
    std::string text(rng() % 80, '\0');
    // The literal has 17 characters, so the index never reaches its terminator. Drawing from the
    // key's own letters, quotes, backslash and line break brings the parser to its quoting and
    // line handling far more often than arbitrary bytes would.
    for (char& c : text) c = "PRETTY_NAME=\"'\\\nx"[rng() % 17];
    MakeOsInfo("Linux", text.substr(0, rng() % 8), "x86_64", text);
  }
}

TEST(QixTools, DemangledNames) {
  // The outermost scope becomes the unit and the rest stays in the name, without parameters or
  // return type: plat::TIniFile::Load() splits into "plat" and "TIniFile::Load". A text that
  // cannot be demangled stays as it is, with an empty unit and a false result.
  struct Case {
    const char *mangled, *name, *unit;
    bool ok;
  } cases[] = {
      {"_ZN4plat8TIniFile4LoadEv", "TIniFile::Load", "plat", true},
      {"_ZNK3qix10TIQEFields7GetItemEi", "TIQEFields::GetItem", "qix", true},
      {"_Z3fooIiEvT_", "foo<int>", "", true},
      {"_ZN12_GLOBAL__N_13barEv", "bar", "(anonymous namespace)", true},
      {"_ZN3fooplERKS_", "operator+", "foo", true},
      {"main", "main", "", false},
      {"_Znot_valid", "_Znot_valid", "", false},
  };
  for (const auto& c : cases) {
    // `name` is both input and output. `unit` starts as "x" to show that it is overwritten even
    // when demangling fails.
    std::string name = c.mangled, unit = "x";
    EXPECT_EQ(DemangleName(name, unit), c.ok) << c.mangled;
    EXPECT_EQ(name, c.name) << c.mangled;
    EXPECT_EQ(unit, c.unit) << c.mangled;
  }
}

TEST(QixTools, VersionTextsFromTheVersionRecord) {
  // Each 32-bit word carries two parts, the high half first: 0x00010002 gives 1.2 and 0x00030004
  // gives 3.4.
  EXPECT_EQ(VersionNumberText(0x00010002, 0x00030004), u"1.2.3.4");
  const plat::FileVersionInfo v = plat::BuildVersion();
  EXPECT_EQ(FileVersionText(GetModulePath(0)),
            VersionNumberText(uint32_t(v.major) << 16 | v.minor, uint32_t(v.release) << 16 | v.build));
  EXPECT_EQ(FileVersionText(u"/nonexistent"), u"");
}

// The virtual destructor gives the class a vtable and type information, without making it an
// exception.
struct Base {
  virtual ~Base() = default;
};
struct Other {
  virtual ~Other() = default;
  int x = 0;
};
// Other is the second base and so does not lie at the start of the object. The message mixes
// control characters with a line break to show which of them survive.
struct Both : std::runtime_error, Other {
  Both() : std::runtime_error("both\x01 kinds\t of\r\nbase!") {}
};
// Without a virtual function there is no vtable pointer; the object begins with the ints 1 and 2,
// which must not be followed as an address.
struct Plain {
  int a = 1, b = 2;
};

TEST(QixTools, ObjectsReadThroughTheirTypeInformation) {
  const std::runtime_error re("line one\n\tline two");
  const Both both;
  const Base base;
  const Plain plain;
  EXPECT_TRUE(LooksLikeObject(&re));
  EXPECT_TRUE(LooksLikeObject(&both));
  EXPECT_FALSE(LooksLikeObject(&plain));
  EXPECT_FALSE(LooksLikeObject(nullptr));
  // This memory is readable, but its first word, taken as a vtable pointer, leads nowhere. The
  // protected page below covers the other case, where the object itself cannot be read.
  std::vector<uintptr_t> junk(8, 0x4141414141414141);
  EXPECT_FALSE(LooksLikeObject(junk.data()));
  Pages p(1);
  ::mprotect(p.base, kPage, PROT_NONE);
  EXPECT_FALSE(LooksLikeObject(p.base));

  // A class matches through its bases, with or without its namespace: runtime_error derives from
  // std::exception, so both spellings are found.
  EXPECT_TRUE(InheritsFromClassName(&re, "exception"));
  EXPECT_TRUE(InheritsFromClassName(&re, "std::exception"));
  EXPECT_FALSE(InheritsFromClassName(&re, "logic_error"));
  EXPECT_TRUE(InheritsFromClassName(&both, "Other"));
  EXPECT_TRUE(InheritsFromClassName(&both, "runtime_error"));
  EXPECT_FALSE(InheritsFromClassName(&base, "exception"));
  EXPECT_FALSE(InheritsFromClassName(nullptr, "exception"));

  EXPECT_EQ(ExceptionClassName(&re), u"std::runtime_error");
  EXPECT_EQ(ExceptionClassName(nullptr), u"Unknown");
  // A line break stays, tabs and other controls go.
  EXPECT_EQ(ExceptionMessageText(&re), u"line one\nline two");
  EXPECT_EQ(ExceptionMessageText(&both), u"both kinds of\r\nbase!");
  // The second base of a class with two: the object is found from its start.
  const Other* asOther = &both;
  EXPECT_EQ(ExceptionMessageText(asOther), u"both kinds of\r\nbase!");
  // An object that is no exception has no message, so its class name serves as the text; memory
  // that holds no object gives "Unknown".
  EXPECT_EQ(ExceptionMessageText(&base), ExceptionClassName(&base));
  EXPECT_EQ(ExceptionMessageText(junk.data()), u"Unknown");

  // A trailing run of periods and exclamation marks becomes one period, and a text without one
  // gets it: "x.!." ends as "x.".
  EXPECT_EQ(NormalizeExceptMessage(u"Oops!!"), u"Oops.");
  EXPECT_EQ(NormalizeExceptMessage(u"Disk full"), u"Disk full.");
  EXPECT_EQ(NormalizeExceptMessage(u"x.!."), u"x.");
  // Zero passes although it lies below 5, and the upper bound is included.
  EXPECT_TRUE(ZeroOrInRange(0, 5, 10));
  EXPECT_TRUE(ZeroOrInRange(10, 5, 10));
  EXPECT_FALSE(ZeroOrInRange(4, 5, 10));
}

TEST(QixTools, SystemDescription) {
  // Missing release parts count as 0, and text after the third number is ignored. x86_64 adds "
  // x64", aarch64 adds nothing, and without a PRETTY_NAME the system name and release number take
  // its place.
  struct Case {
    const char *release, *machine, *osRelease;
    uint32_t major, minor, build;
    const char16_t* description;
  } cases[] = {
      {"6.1.0-13-amd64", "x86_64", "NAME=x\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n", 6, 1, 0,
       u"Debian GNU/Linux 12 (bookworm) x64"},
      {"5.15.7", "aarch64", "PRETTY_NAME='Some \\\"OS\\\"'", 5, 15, 7, u"Some \"OS\""},
      {"10", "x86_64", "", 10, 0, 0, u"Linux 10 x64"},
  };
  for (const auto& c : cases) {
    TOS os = MakeOsInfo("Linux", c.release, c.machine, c.osRelease);
    EXPECT_EQ(os.major, c.major) << c.release;
    EXPECT_EQ(os.minor, c.minor) << c.release;
    EXPECT_EQ(os.build, c.build) << c.release;
    EXPECT_EQ(os.description, c.description) << c.release;
    EXPECT_EQ(os.Enum, osNone);
    EXPECT_FALSE(os.winNt || os.win9x);
  }
  // The shell applies its own quoting rules to the file, and printf adds no line break.
  auto pretty = qmtest::Run(". /etc/os-release && printf %s \"$PRETTY_NAME\"");
  EXPECT_EQ(GetOsInfo().description, Utf8ToWide(pretty.output) + u" x64");
  EXPECT_STREQ(reinterpret_cast<const char*>(OsEnumName(osWin7)), reinterpret_cast<const char*>(u"Windows 7"));
  auto host = qmtest::Run("hostname");
  EXPECT_EQ(GetComputerNameStr() + u"\n", Utf8ToWide(host.output));
}

TEST(QixTools, PathsAndFolders) {
  qmtest::ScopedHome home;
  const WideString folder = Utf8ToWide(home.path().string());
  // A relative path is resolved against the home folder and ".." is folded away; a trailing slash
  // is kept, as the third case shows.
  EXPECT_EQ(MakeAbsolutePath(u"logs/../report.txt"), folder + u"/report.txt");
  EXPECT_EQ(MakeAbsolutePath(u"/x/./y/../z"), u"/x/z");
  EXPECT_EQ(MakeAbsolutePath(u"/x/y/"), u"/x/y/");
  EXPECT_EQ(RemoveFileExt(u"a.b.c"), u"a.b");
  EXPECT_EQ(RemoveFileExt(u"abc"), u"abc");

  qmtest::TempDir xdg;
  std::filesystem::create_directories(xdg.path() / "data");
  // A desktop folder not called "Desktop" shows that the name is taken from user-dirs.dirs, with
  // $HOME replaced by the value set below.
  std::filesystem::create_directories(xdg.path() / "home/Schreibtisch");
  std::filesystem::create_directories(xdg.path() / "config");
  qmtest::WriteFile(xdg.path() / "config/user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n");
  qmtest::ScopedEnv dataHome("XDG_DATA_HOME", (xdg.path() / "data").string());
  qmtest::ScopedEnv configHome("XDG_CONFIG_HOME", (xdg.path() / "config").string());
  qmtest::ScopedEnv homeVar("HOME", (xdg.path() / "home").string());
  qmtest::ScopedEnv dataDirs("XDG_DATA_DIRS", (xdg.path() / "missing").string() + ":/usr/share");
  // The second argument decides whether the path ends in a slash.
  EXPECT_EQ(ShellFolderPath(CSIDL_APPDATA, true), Utf8ToWide((xdg.path() / "data").string()) + u"/");
  EXPECT_EQ(ShellFolderPath(CSIDL_APPDATA, false), Utf8ToWide((xdg.path() / "data").string()));
  EXPECT_EQ(ShellFolderPath(CSIDL_DESKTOP, false), Utf8ToWide((xdg.path() / "home/Schreibtisch").string()));
  // The search does not go on to /usr/share, the second entry; the result falls back to the home
  // folder.
  EXPECT_EQ(ShellFolderPath(CSIDL_COMMON_APPDATA, false), folder);  // the first folder is missing
}

TEST(QixTools, EveryReportGetsAFolderOfItsOwn) {
  qmtest::TempDir runtime;
  qmtest::ScopedEnv env("XDG_RUNTIME_DIR", runtime.str());
  // A folder of another instance of the program beside ours.
  const auto foreign = runtime.path() / "other.qixExcept.1.abcdef";
  std::filesystem::create_directories(foreign);
  qmtest::WriteFile(foreign / "keep.txt", "x");

  const WideString a = GetReportTempFolder(), b = GetReportTempFolder();
  ASSERT_FALSE(a.empty());
  EXPECT_NE(a, b);
  EXPECT_EQ(a.back(), u'/');
  // The trailing slash is cut off first, so that PathFolder gives the parent and not the folder
  // itself.
  EXPECT_EQ(PathFolder(a.substr(0, a.size() - 1)), Utf8ToWide(runtime.str()) + u"/");
  EXPECT_NE(a.find(u".qixExcept." + IntToDecTextW(::getpid()) + u"."), WideString::npos);
  struct stat st;
  ASSERT_EQ(::stat(WideToUtf8(a).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A file inside makes sure that clearing also removes folders that are not empty.
  qmtest::WriteFile(WideToUtf8(a) + "screenShot.bmp", "bmp");
  // One call removes the folders of both reports made by this process.
  ClearReportTempFolder();
  EXPECT_FALSE(plat::DirectoryExists(WideToUtf8(a)));
  EXPECT_FALSE(plat::DirectoryExists(WideToUtf8(b)));
  EXPECT_TRUE(plat::FileExists(foreign / "keep.txt"));
}

TEST(QixTools, RegistryValuesRoundTrip) {
  qmtest::ScopedHome home;
  const char* key = "\\Software\\Tarnholm Data Systems\\qixExcept";
  // A value that was never written reads as empty, and so does a deleted one, so readers cannot
  // tell the two apart.
  EXPECT_EQ(ReadRegistryString(plat::RootKey::HKEY_CURRENT_USER, key, "RememberName"), u"");
  EXPECT_TRUE(WriteRegistryString(plat::RootKey::HKEY_CURRENT_USER, key, "RememberName", u"J\u00FCrgen M\u00FCller"));
  EXPECT_EQ(ReadRegistryString(plat::RootKey::HKEY_CURRENT_USER, key, "RememberName"), u"J\u00FCrgen M\u00FCller");
  EXPECT_TRUE(DeleteRegistryValue(plat::RootKey::HKEY_CURRENT_USER, key, "RememberName"));
  EXPECT_EQ(ReadRegistryString(plat::RootKey::HKEY_CURRENT_USER, key, "RememberName"), u"");
  EXPECT_FALSE(DeleteRegistryValue(plat::RootKey::HKEY_CURRENT_USER, "\\No\\Such\\Key", "x"));
}

TEST(QixTools, TimeAndClipboard) {
  EXPECT_EQ(TicksBetween(UINT64_MAX - 5, 10), 15u);  // across the wrap
  EXPECT_EQ(TicksBetween(100, 250), 150u);
  const uint64_t start = TickCount64();
  EXPECT_LT(TicksSince(start), uint64_t(60000));
  // UtcSeconds counts from a start that lies 11644473600 seconds before the Unix epoch. The minute
  // allowed below keeps a slow machine from failing the test.
  const int64_t before = int64_t(::time(nullptr)) + 11644473600;
  const int64_t now = UtcSeconds();
  EXPECT_GE(now, before);
  EXPECT_LE(now, before + 60);

  EXPECT_FALSE(CopyTextToClipboard(u"report"));  // headless: no clipboard
  struct Side : IQEWindowSide {
    std::u16string copied;
    bool CopyTextToClipboard(const std::u16string& text) override {
      copied = text;
      return true;
    }
  } side;
  SetWindowSide(&side);
  EXPECT_TRUE(CopyTextToClipboard(u"report \u20AC"));
  // `side` lives on this function's stack and was registered by address, so it must be taken out
  // before the function returns.
  SetWindowSide(nullptr);
  EXPECT_EQ(side.copied, u"report \u20AC");
  EXPECT_FALSE(ProcessLocksHeld(250));
}

}  // namespace
}  // namespace qix
