// The decoder's lengths beside independent decoders: objdump on 32-bit code (the 32-bit C library
// and a fixture with every opcode row), capstone on 64-bit code (this program and the C library),
// and capstone on random byte streams in both modes.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>

#include "lib/crashreport/qixDisAsm.h"
#include "lib/crashreport/qixDisAsmText.h"
#include "lib/crashreport/tests/DisAsmTestSupport.h"
#include "testsupport/Fuzz.h"
#include "testsupport/TestSupport.h"

namespace qix {
namespace {

using qmtest::ShellQuote;
using test::ElfFile;

const char* kPython = "/usr/bin/python3";

std::string PeerScript() { return (qmtest::SourceDir() / "lib/crashreport/tests/disasm/capstone_peer.py").string(); }

std::string Bytes(const uint8_t* p, size_t n) {
  std::string s;
  char buf[4];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, "%02x ", p[i]);
    s += buf;
  }
  return s;
}

// The opcode after the prefixes: "0f 38", "c4", "8b"...; with `vexKind` whether it is one of the
// extensions the IA-32 tables leave out (0F 38, 0F 3A, VEX, EVEX).
std::string OpcodeKey(const uint8_t* p, size_t n, bool& vexKind) {
  size_t i = 0;
  while (i < n && (p[i] == 0x66 || p[i] == 0x67 || p[i] == 0xF0 || p[i] == 0xF2 || p[i] == 0xF3 || p[i] == 0x26 ||
                   p[i] == 0x2E || p[i] == 0x36 || p[i] == 0x3E || p[i] == 0x64 || p[i] == 0x65))
    ++i;
  vexKind = false;
  if (i >= n) return "?";
  if (p[i] == 0x0F && i + 1 < n) {
    vexKind = p[i + 1] == 0x38 || p[i + 1] == 0x3A;
    return Bytes(p + i, 2);
  }
  if ((p[i] == 0xC4 || p[i] == 0xC5 || p[i] == 0x62) && i + 1 < n && p[i + 1] >= 0xC0) vexKind = true;
  return Bytes(p + i, 1);
}

struct Tally {
  long compared = 0, undecoded = 0, vexRefused = 0;
  std::vector<std::string> mismatches;
  std::map<std::string, long> undecodedByOpcode;

  void Check(const ElfFile& file, uint64_t vaddr, int peerLength, TDisAsmMode mode, bool ia32Extensions) {
    size_t avail = 0;
    const uint8_t* p = file.At(vaddr, avail);
    if (!p) return;
    TDecodedInstruction ins;
    DecodeBuffer(p, avail, uintptr_t(vaddr), ins, mode);
    bool vexKind = false;
    const std::string key = OpcodeKey(p, avail < 16 ? avail : 16, vexKind);
    if (ia32Extensions && vexKind) {
      if (ins.Decoded)
        mismatches.push_back("decoded an extension: " + Bytes(p, size_t(peerLength)));
      else
        ++vexRefused;
      return;
    }
    if (!ins.Decoded) {
      ++undecoded;
      ++undecodedByOpcode[key];
      return;
    }
    ++compared;
    if (int(ins.NextAddr - ins.StartAddr) != peerLength && mismatches.size() < 40) {
      std::ostringstream s;
      s << std::hex << vaddr << ": " << Bytes(p, size_t(peerLength)) << " peer " << std::dec << peerLength
        << " ours " << (ins.NextAddr - ins.StartAddr);
      mismatches.push_back(s.str());
    }
  }
  std::string Summary() const {
    std::ostringstream s;
    s << "compared " << compared << ", not decoded " << undecoded << ", extensions refused " << vexRefused << "\n";
    for (const auto& m : mismatches) s << "  " << m << "\n";
    std::vector<std::pair<long, std::string>> top;
    for (const auto& [k, v] : undecodedByOpcode) top.emplace_back(v, k);
    std::sort(top.rbegin(), top.rend());
    s << "  not decoded by opcode:";
    for (size_t i = 0; i < top.size() && i < 25; ++i) s << " [" << top[i].second << "] " << top[i].first;
    return s.str();
  }
};

// Every instruction capstone decodes linearly through the functions of a file, or through a seeded
// one in `oneIn` of them.
Tally CompareWithCapstone(const std::string& path, TDisAsmMode mode, int oneIn = 1) {
  Tally t;
  const ElfFile file(path);
  EXPECT_FALSE(file.empty()) << path;
  std::string sample;
  if (oneIn > 1) sample = " " + std::to_string(qmtest::FuzzSeed(6464)) + " " + std::to_string(oneIn);
  const auto r = qmtest::Run(std::string(kPython) + " " + ShellQuote(PeerScript()) + " functions " + ShellQuote(path) +
                     (mode == dmX64 ? " 64" : " 32") + sample);
  EXPECT_EQ(r.exitCode, 0);
  std::istringstream lines(r.output);
  std::string line;
  long functions = 0;
  while (std::getline(lines, line)) {
    std::istringstream f(line);
    std::string addrText, sizeText, lengths;
    f >> addrText >> sizeText >> lengths;
    uint64_t at = std::stoull(addrText, nullptr, 16);
    ++functions;
    for (char c : lengths) {
      const int len = c <= '9' ? c - '0' : c - 'a' + 10;
      if (len == 0) break;
      t.Check(file, at, len, mode, false);
      at += uint64_t(len);
    }
  }
  EXPECT_GT(functions, 100) << path;
  return t;
}

// Every instruction objdump lists in 32-bit code; `ranges` limits them to function bodies.
Tally CompareWithObjdump(const std::string& path, const std::string& objdumpOf, bool onlyFunctions) {
  Tally t;
  const ElfFile file(path);
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  if (onlyFunctions) {
    const auto f = qmtest::Run(std::string(kPython) + " " + ShellQuote(PeerScript()) + " functions " + ShellQuote(objdumpOf) + " 32");
    std::istringstream lines(f.output);
    std::string a, s, rest;
    while (lines >> a >> s >> rest) ranges.emplace_back(std::stoull(a, nullptr, 16), std::stoull(s, nullptr, 16));
    std::sort(ranges.begin(), ranges.end());
    EXPECT_GT(ranges.size(), 100u);
  }
  const auto r = qmtest::Run("objdump -d -m i386 --insn-width=16 " + ShellQuote(objdumpOf));
  EXPECT_EQ(r.exitCode, 0);
  // Lines "  addr:\tbytes \ttext", read by hand: a regular expression per line of a whole C library
  // takes a minute in the sanitizer build.
  std::istringstream lines(r.output);
  std::string line;
  while (std::getline(lines, line)) {
    const size_t tab1 = line.find(":\t");
    if (tab1 == std::string::npos || tab1 == 0) continue;
    const size_t tab2 = line.find('\t', tab1 + 2);
    if (tab2 == std::string::npos) continue;
    size_t first = line.find_first_not_of(' ');
    if (line.find_first_not_of("0123456789abcdef", first) != tab1) continue;
    // The bytes: pairs of hexadecimal digits, each followed by a blank.
    int count = 0;
    bool bytesOk = true;
    for (size_t i = tab1 + 2; i + 2 < tab2 + 1 && line[i] != ' ' && line[i] != '\t'; i += 3, ++count)
      if (!std::isxdigit(static_cast<unsigned char>(line[i])) || !std::isxdigit(static_cast<unsigned char>(line[i + 1])) ||
          line[i + 2] != ' ')
        bytesOk = false;
    if (!bytesOk || count == 0) continue;
    std::string text = line.substr(tab2 + 1);
    if (text.find("(bad)") != std::string::npos) continue;
    while (!text.empty() && text.back() == ' ') text.pop_back();
    // objdump lists a prefix that the next instruction does not use as a line of its own.
    static const std::set<std::string> kPrefixOnly = {"data16", "data32", "addr16", "addr32", "lock", "repz", "repnz",
                                                      "rep", "bnd", "notrack", "cs", "ds", "es", "fs", "gs", "ss"};
    if (kPrefixOnly.count(text)) continue;
    const uint64_t at = std::stoull(line.substr(first, tab1 - first), nullptr, 16);
    if (onlyFunctions) {
      auto it = std::upper_bound(ranges.begin(), ranges.end(), std::make_pair(at, UINT64_MAX));
      if (it == ranges.begin() || at >= std::prev(it)->first + std::prev(it)->second) continue;
    }
    t.Check(file, at, count, dmIA32, true);
  }
  return t;
}

TEST(DisAsmPeer, IA32LengthsMatchObjdumpOnEveryOpcodeRow) {
  QM_REQUIRE_TOOL("nasm");
  QM_REQUIRE_TOOL("objdump");
  QM_REQUIRE_TOOL("objcopy");
  qmtest::TempDir dir;
  const std::string src = (qmtest::SourceDir() / "lib/crashreport/tests/disasm/opcode_rows.asm").string();
  const std::string obj = (dir / "rows.o").string(), bin = (dir / "rows.bin").string();
  ASSERT_EQ(qmtest::Run("nasm -f elf32 " + ShellQuote(src) + " -o " + ShellQuote(obj)).exitCode, 0);
  ASSERT_EQ(qmtest::Run("objcopy -O binary -j .text " + ShellQuote(obj) + " " + ShellQuote(bin)).exitCode, 0);
  // The fixture's section starts at 0: objdump's addresses are offsets in the flat copy.
  const Tally t = CompareWithObjdump(bin, obj, false);
  EXPECT_TRUE(t.mismatches.empty()) << t.Summary();
  EXPECT_GT(t.compared, 5000) << t.Summary();
  // 0F 38, 0F 3A, VEX and EVEX instructions (and those of the rows objdump reads so) do not decode.
  EXPECT_GE(t.vexRefused, 8) << t.Summary();
  std::cout << t.Summary() << "\n";
}

TEST(DisAsmPeer, IA32LengthsMatchObjdumpOnTheCLibrary) {
  QM_REQUIRE_TOOL("objdump");
  const std::string lib = "/lib32/libc.so.6";
  ASSERT_TRUE(std::filesystem::exists(lib)) << "libc6-i386 (scripts/install-deps installs it)";
  const Tally t = CompareWithObjdump(lib, lib, true);
  EXPECT_TRUE(t.mismatches.empty()) << t.Summary();
  EXPECT_GT(t.compared, 50000) << t.Summary();
  std::cout << t.Summary() << "\n";
}

class DisAsmPeerX64 : public ::testing::TestWithParam<const char*> {};

TEST_P(DisAsmPeerX64, LengthsMatchCapstone) {
  const bool program = std::string(GetParam()) == "quellmark";
  const std::string path = program ? (qmtest::BinaryDir() / "app/quellmark").string() : std::string(GetParam());
  ASSERT_TRUE(std::filesystem::exists(path)) << path;
  // The sanitizer builds' program is three times the code and decodes slowly: a seeded tenth of
  // its functions (near a million instructions); the optimised build reads all of them.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  const int oneIn = program ? 10 : 1;
#else
  const int oneIn = 1;
#endif
  const Tally t = CompareWithCapstone(path, dmX64, oneIn);
  EXPECT_TRUE(t.mismatches.empty()) << t.Summary();
  // Everything the compiler emits decodes.
  EXPECT_LT(double(t.undecoded), 0.001 * double(t.compared)) << t.Summary();
  EXPECT_GT(t.compared, 50000) << t.Summary();
  std::cout << t.Summary() << "\n";
}

INSTANTIATE_TEST_SUITE_P(Files, DisAsmPeerX64,
                         ::testing::Values("quellmark", "/lib/x86_64-linux-gnu/libc.so.6"));

// Windows on which capstone 4 is not a fair judge, left out:
// - an F2 prefix cancels an earlier 66 (capstone takes F2 for a mandatory prefix, also on call, jmp
//   and push); the processor keeps the 16-bit operand size;
// - in x86-64 mode 66 shortens a near branch's displacement to 2 bytes when it stands alone
//   (66 E8) but not beside another prefix (66 64 E8); the processors differ here too (AMD
//   honours 66, Intel ignores it), and we keep the one rule of the operand size.
bool CapstoneQuirk(const uint8_t* p, TDisAsmMode mode) {
  bool p66 = false, f2 = false, other = false;
  int i = 0;
  for (; i < 15; ++i) {
    const uint8_t b = p[i];
    if (b == 0x66) p66 = true;
    else if (b == 0xF2) f2 = true;
    else if (b == 0x67 || b == 0xF0 || b == 0xF3 || b == 0x26 || b == 0x2E || b == 0x36 || b == 0x3E || b == 0x64 ||
             b == 0x65 || (mode == dmX64 && b >= 0x40 && b <= 0x4F))
      other = true;
    else
      break;
  }
  if (p66 && f2) return true;
  const uint8_t op = p[i], op2 = i < 15 ? p[i + 1] : 0;
  const bool nearBranch = op == 0xE8 || op == 0xE9 || op == 0xEB || (op >= 0x70 && op <= 0x7F) ||
                          (op >= 0xE0 && op <= 0xE3) || (op == 0x0F && op2 >= 0x80 && op2 <= 0x8F);
  return mode == dmX64 && p66 && other && nearBranch;
}

// 10^6 random 16-byte windows in each mode: where both decode, the lengths agree.
TEST(DisAsmPeer, RandomWindowsMatchCapstone) {
  const int windows = 1000000;
  for (TDisAsmMode mode : {dmIA32, dmX64}) {
    SCOPED_TRACE(mode == dmX64 ? "x86-64" : "IA-32");
    std::mt19937 rng(qmtest::FuzzSeed(mode == dmX64 ? 4464 : 4432));
    std::string data(size_t(windows) * 16, '\0');
    for (auto& c : data) c = char(rng());
    qmtest::TempDir dir;
    qmtest::WriteFile(dir / "windows.bin", data);
    const auto r = qmtest::Run(std::string(kPython) + " " + ShellQuote(PeerScript()) + " windows " +
                       (mode == dmX64 ? "64 " : "32 ") + ShellQuote((dir / "windows.bin").string()));
    ASSERT_EQ(r.exitCode, 0);
    ASSERT_GE(r.output.size(), size_t(windows));
    long both = 0, differ = 0;
    std::string examples;
    for (int i = 0; i < windows; ++i) {
      const auto* p = reinterpret_cast<const uint8_t*>(data.data()) + size_t(i) * 16;
      TDecodedInstruction ins;
      DecodeBuffer(p, 16, 0x10000000, ins, mode);
      const size_t ours = ins.NextAddr - ins.StartAddr;
      ASSERT_LE(ours, 15u);
      const char c = r.output[size_t(i)];
      const int peer = c <= '9' ? c - '0' : c - 'a' + 10;
      if (!ins.Decoded || peer == 0 || CapstoneQuirk(p, mode)) continue;
      ++both;
      if (int(ours) != peer) {
        ++differ;
        if (differ <= 30) examples += Bytes(p, 16) + " peer " + std::to_string(peer) + " ours " + std::to_string(ours) + "\n";
      }
    }
    EXPECT_EQ(differ, 0) << "of " << both << "\n" << examples;
    EXPECT_GT(both, windows / 2);
  }
}

// ---- Texts beside objdump -M intel ---------------------------------------------------------------
// A small normalisation table makes the two spellings comparable (no regular expressions: this
// runs over every instruction of the program, in the sanitizer build):
// - case: lower case everywhere;
// - size words ("qword ptr "): dropped on both sides, the reporter shows them only where its
//   tables ask;
// - numbers: "$1f" (ours), "0x1f" (objdump) and decimals become "#1f"; objdump's displacements
//   written as 64-bit two's complement ("rip+0xffffffffffffff9a") become "-#66";
// - blanks: one after the mnemonic, none after commas; objdump's "*1" and "+0x0" dropped;
// - segments: cs: and ds: (ignored in 64-bit code) dropped; "fs:[#28]" written as "fs:#28";
// - mnemonics: our condition names z, nz, nb as e, ne, ae; movabs as mov; "int     3" as int3;
// - branches: both sides reduced to the target address.
std::string Canonical(const std::string& in) {
  std::string s;
  for (char c : in) s += char(std::tolower(static_cast<unsigned char>(c)));
  // Size words.
  for (size_t at; (at = s.find(" ptr ")) != std::string::npos;) {
    size_t from = at;
    while (from > 0 && std::isalpha(static_cast<unsigned char>(s[from - 1]))) --from;
    s.erase(from, at + 5 - from);
  }
  // An absolute address without base and index: objdump writes "ds:0x10", the reporter "[0x10]".
  for (size_t at = s.find("ds:0x"); at != std::string::npos; at = s.find("ds:0x", at + 1)) {
    size_t end = at + 5;
    while (end < s.size() && std::isxdigit(static_cast<unsigned char>(s[end]))) ++end;
    s.insert(end, "]");
    s.replace(at, 3, "[");
  }
  // Segments that do nothing in 64-bit code.
  for (const char* seg : {"cs:", "ds:"})
    for (size_t at; (at = s.find(seg)) != std::string::npos;) s.erase(at, 3);
  // Numbers.
  std::string out;
  for (size_t i = 0; i < s.size();) {
    const bool boundary = i == 0 || !(std::isalnum(static_cast<unsigned char>(s[i - 1])) || s[i - 1] == '_');
    const bool dollar = s[i] == '$' && i + 1 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1]));
    if (boundary && (std::isdigit(static_cast<unsigned char>(s[i])) || dollar)) {
      uint64_t v = 0;
      if (s.compare(i, 2, "0x") == 0 || dollar) {
        i += dollar ? 1 : 2;
        for (; i < s.size() && std::isxdigit(static_cast<unsigned char>(s[i])); ++i)
          v = v * 16 + uint64_t(std::isdigit(static_cast<unsigned char>(s[i])) ? s[i] - '0' : s[i] - 'a' + 10);
      } else {
        for (; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); ++i) v = v * 10 + uint64_t(s[i] - '0');
      }
      if (!out.empty() && out.back() == '+' && v >= (uint64_t(1) << 63)) {
        out.back() = '-';
        v = ~v + 1;
      }
      char buf[24];
      std::snprintf(buf, sizeof buf, "#%llx", static_cast<unsigned long long>(v));
      out += buf;
      continue;
    }
    out += s[i++];
  }
  // Blanks.
  s.clear();
  for (char c : out) {
    if (c == ' ' || c == '\t') {
      if (!s.empty() && s.back() != ' ' && s.back() != ',') s += ' ';
      continue;
    }
    s += c;
  }
  while (!s.empty() && s.back() == ' ') s.pop_back();
  for (size_t at; (at = s.find("*#1")) != std::string::npos && (at + 3 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[at + 3])));)
    s.erase(at, 3);
  for (size_t at; (at = s.find("+#0]")) != std::string::npos;) s.erase(at, 3);
  // "fs:[#28]" as "fs:#28".
  for (size_t at = s.find(":[#"); at != std::string::npos; at = s.find(":[#", at + 1)) {
    const size_t close = s.find(']', at);
    if (close != std::string::npos && s.find_first_of("+-*", at + 3) > close) {
      s.erase(close, 1);
      s.erase(at + 1, 1);
    }
  }
  return s;
}

std::string ObjdumpMnemonic(const std::string& m) {
  for (const char* stem : {"j", "set", "cmov"}) {
    if (m.rfind(stem, 0) != 0) continue;
    const std::string cc = m.substr(std::strlen(stem));
    if (cc == "z") return std::string(stem) + "e";
    if (cc == "nz") return std::string(stem) + "ne";
    if (cc == "nb") return std::string(stem) + "ae";
  }
  if (m == "int     3") return "int3";
  return m;
}

bool StartsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// "op a,b" as "op b,a" (a canonical text of two operands; anything else comes back unchanged).
std::string SwappedOperands(const std::string& text) {
  const size_t space = text.find(' ');
  const size_t comma = text.find(',', space == std::string::npos ? 0 : space);
  if (space == std::string::npos || comma == std::string::npos || text.find(',', comma + 1) != std::string::npos)
    return text;
  return text.substr(0, space + 1) + text.substr(comma + 1) + "," + text.substr(space + 1, comma - space - 1);
}

// The listing of objdump over the program: all of it in an optimised build; in the sanitizer builds
// (three times the code, and the comparison itself runs slowly there) four seeded windows of
// consecutive functions, about a hundredth of the code (near a hundred thousand instructions):
// each run of objdump reads the whole program's code first, which costs more than its window.
// Sets `sampled`.
std::string ObjdumpListing(const std::string& path, bool& sampled) {
  const std::string objdump = "objdump -d -M intel --insn-width=16 ";
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  sampled = true;
#else
  sampled = false;
#endif
  if (!sampled) {
    const auto r = qmtest::Run(objdump + ShellQuote(path));
    EXPECT_EQ(r.exitCode, 0);
    return r.output;
  }
  const auto nm = qmtest::Run("nm -n --defined-only " + ShellQuote(path));
  EXPECT_EQ(nm.exitCode, 0);
  std::vector<uint64_t> starts;
  std::istringstream in(nm.output);
  std::string address, kind, name;
  while (in >> address >> kind && std::getline(in, name))
    if ((kind == "T" || kind == "t" || kind == "W") && (starts.empty() || starts.back() != std::stoull(address, nullptr, 16)))
      starts.push_back(std::stoull(address, nullptr, 16));
  if (starts.size() < 1000) {
    ADD_FAILURE() << "too few functions in " << path;
    return {};
  }
  std::mt19937 rng(qmtest::FuzzSeed(357));
  const uint64_t span = (starts.back() - starts.front()) / 400;
  std::string listing;
  for (int w = 0; w < 4; ++w) {
    const size_t first = rng() % (starts.size() - 1);
    const auto last = std::lower_bound(starts.begin() + ptrdiff_t(first) + 1, starts.end(), starts[first] + span);
    const uint64_t stop = last == starts.end() ? starts.back() : *last;
    char range[80];
    std::snprintf(range, sizeof range, "--start-address=0x%llx --stop-address=0x%llx ",
                  static_cast<unsigned long long>(starts[first]), static_cast<unsigned long long>(stop));
    const auto r = qmtest::Run(objdump + range + ShellQuote(path));
    EXPECT_EQ(r.exitCode, 0);
    listing += r.output;
  }
  return listing;
}

TEST(DisAsmPeer, TextsMatchObjdumpOnQuellmark) {
  QM_REQUIRE_TOOL("objdump");
  QM_REQUIRE_TOOL("nm");
  const std::string path = (qmtest::BinaryDir() / "app/quellmark").string();
  const ElfFile file(path);
  ASSERT_FALSE(file.empty());
  bool sampled = false;
  const std::string listing = ObjdumpListing(path, sampled);
  ASSERT_FALSE(listing.empty());
  std::istringstream lines(listing);
  std::string line;
  long equal = 0;
  std::map<std::string, long> explained;
  std::map<std::string, std::string> explainedExample;
  std::vector<std::string> unexplained;
  long unexplainedCount = 0;
  while (std::getline(lines, line)) {
    // "  addr:\tbytes \ttext"
    const size_t tab1 = line.find('\t');
    const size_t tab2 = tab1 == std::string::npos ? tab1 : line.find('\t', tab1 + 1);
    if (tab2 == std::string::npos || tab1 == 0 || line[tab1 - 1] != ':') continue;
    std::string theirs = line.substr(tab2 + 1);
    if (theirs.find("(bad)") != std::string::npos) continue;
    const uint64_t at = std::stoull(line.substr(0, tab1 - 1), nullptr, 16);
    size_t avail = 0;
    const uint8_t* p = file.At(at, avail);
    if (!p) continue;
    TDecodedInstruction ins;
    TInstructionDetail d;
    DecodeBuffer(p, avail, uintptr_t(at), ins, dmX64, &d);
    if (!ins.Decoded) continue;  // lengths and validity are the other tests' business
    // Theirs: comment and symbol cut, prefixes that only annotate dropped.
    if (const size_t hash = theirs.find("  #"); hash != std::string::npos) theirs.resize(hash);
    // Prefixes that only pad (multi-byte nops: "data16 cs nop ...") or annotate, in any number.
    for (bool cut = true; cut;) {
      cut = false;
      for (const char* annotation : {"bnd ", "notrack ", "ds ", "cs ", "data16 "})
        if (StartsWith(theirs, annotation)) {
          theirs.erase(0, std::strlen(annotation));
          cut = true;
        }
    }
    const std::string theirMnemonic = theirs.substr(0, theirs.find(' '));
    std::string theirsCanon;
    const size_t lt = theirs.find(" <");
    const bool branchText = lt != std::string::npos && (theirMnemonic[0] == 'j' || theirMnemonic == "call" ||
                                                        StartsWith(theirMnemonic, "loop") || theirMnemonic == "xbegin");
    if (branchText) {
      const size_t sp = theirs.rfind(' ', lt - 1);
      theirsCanon = theirMnemonic + " T" + theirs.substr(sp + 1, lt - sp - 1);
    } else {
      theirsCanon = Canonical(theirs);
    }
    if (StartsWith(theirsCanon, "movabs ")) theirsCanon.replace(0, 6, "mov");
    // Ours.
    std::string ours;
    if (d.lock) ours += "lock ";
    if (d.map == 0 && d.opcode < 0xFF && !d.vex) ours += d.repne ? "repnz " : d.rep ? "rep " : "";
    ours += ObjdumpMnemonic(InstructionMnemonic(d));
    std::string oursCanon;
    if (ins.RelativeTarget && ins.TargetAddr) {
      char buf[32];
      std::snprintf(buf, sizeof buf, " T%llx", static_cast<unsigned long long>(ins.TargetAddr));
      oursCanon = ObjdumpMnemonic(InstructionMnemonic(d)) + buf;
    } else {
      auto ops = InstructionOperands(d, ins);
      // Signed immediates of 69, 6B, 80-83: the reporter writes "-n", objdump the two's
      // complement at the operand size.
      const uint8_t op = d.opcode;
      if (d.map == 0 && (op == 0x69 || op == 0x6B || (op >= 0x80 && op <= 0x83)) && d.imm < 0 && !ops.empty()) {
        const int size = (op == 0x80 || op == 0x82) ? 1 : d.opSize;
        const uint64_t v = size == 8 ? uint64_t(d.imm) : uint64_t(d.imm) & ((uint64_t(1) << (8 * size)) - 1);
        char buf[24];
        std::snprintf(buf, sizeof buf, "$%llx", static_cast<unsigned long long>(v));
        ops.back() = buf;
      }
      for (size_t i = 0; i < ops.size(); ++i) ours += (i ? ", " : " ") + ops[i];
      oursCanon = Canonical(ours);
    }
    if (oursCanon == theirsCanon) {
      ++equal;
      continue;
    }
    // The differences with a reason.
    std::string reason;
    const std::string tm = theirMnemonic;
    if (d.vex) {
      reason = "VEX and EVEX instructions are decoded to their length only";
    } else if (d.map >= 2) {
      reason = "the 0F 38 and 0F 3A maps are decoded to their length only";
    } else if (tm == "stos" || tm == "movs" || tm == "lods" || tm == "scas" || tm == "cmps" || tm == "ins" ||
               tm == "outs" || ((tm == "rep" || tm == "repz" || tm == "repnz") && theirs.find(" es:[") != std::string::npos)) {
      reason = "string instructions: objdump names the implicit operands, the reporter the size in the mnemonic";
    } else if (d.map == 0 && d.opcode == 0x90 && d.opSizePrefix) {
      reason = "66 90: objdump writes xchg ax,ax, the reporter nop";
    } else if (d.map == 0 && d.opcode >= 0x91 && d.opcode <= 0x97 && SwappedOperands(oursCanon) == theirsCanon) {
      reason = "91-97: the reporter writes the accumulator first in xchg, objdump last";
    } else if (d.map == 0 && d.opcode == 0x90 && tm == "pause") {
      reason = "f3 90: objdump writes pause, the reporter rep nop";
    } else if (d.map == 1 && d.opcode == 0xC2) {
      reason = "SSE compares: objdump folds the predicate into the mnemonic, the reporter keeps it as the immediate";
    } else if (ins.RelativeTarget && !ins.TargetAddr && branchText) {
      reason = "a branch to the next instruction: the reporter keeps no target, as for call +0";
    } else if (theirsCanon.find("st(#0)") != std::string::npos) {
      reason = "x87 register 0: objdump writes st(0), the reporter st";
    }
    if (reason.empty()) {
      ++unexplainedCount;
      if (unexplained.size() < 40)
        unexplained.push_back(Bytes(p, ins.NextAddr - ins.StartAddr) + "| ours '" + oursCanon + "' objdump '" + theirsCanon + "'");
    } else {
      ++explained[reason];
      explainedExample.emplace(reason, "ours '" + oursCanon + "' objdump '" + theirsCanon + "'");
    }
  }
  std::ostringstream report;
  report << "equal " << equal << "\n";
  for (const auto& [reason, n] : explained) report << "  " << n << " x " << reason << ", e.g. " << explainedExample[reason] << "\n";
  report << "  unexplained " << unexplainedCount << "\n";
  for (const auto& u : unexplained) report << "    " << u << "\n";
  std::cout << report.str();
  EXPECT_GT(equal, sampled ? 20000 : 50000);
  EXPECT_EQ(unexplainedCount, 0) << report.str();
}

}  // namespace
}  // namespace qix
