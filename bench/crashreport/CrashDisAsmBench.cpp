// The reporter's decoder beside Zydis and capstone: linear decoding of the C library's .text in
// x86-64 mode (lengths only, no operand texts), in the same run. And ParseFunction over every
// function of quellmark, whose loadable segments are copied into memory at their layout.
// Counters: bytes per second ("bytes_per_second") and instructions per second ("insns").

#include <Zydis/Zydis.h>
#include <benchmark/benchmark.h>
#include <capstone/capstone.h>
#include <elf.h>
#include <sys/mman.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lib/crashreport/qixDisAsm.h"

namespace {

// A file that cannot be opened gives an empty string rather than an error; the callers find that
// out from the size or from what they fail to find in it.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Copies the bytes out, so the offset need not be aligned for T. A read that would run past the
// end leaves the value zeroed: with an empty file the section count reads as 0 and Sections
// returns an empty list.
template <class T>
T Get(const std::string& d, uint64_t at) {
  T v{};
  if (at + sizeof v <= d.size()) std::memcpy(&v, d.data() + at, sizeof v);
  return v;
}

struct Section {
  uint64_t addr = 0, offset = 0, size = 0;
  uint32_t link = 0, entsize = 0, type = 0;
  std::string name;
};

// Two passes: a name is an offset into the string table, itself a section whose place is known
// only once the headers have been read.
std::vector<Section> Sections(const std::string& d) {
  std::vector<Section> out;
  const auto shoff = Get<uint64_t>(d, 0x28);
  const auto shentsize = Get<uint16_t>(d, 0x3A), shnum = Get<uint16_t>(d, 0x3C), shstrndx = Get<uint16_t>(d, 0x3E);
  for (uint16_t i = 0; i < shnum; ++i) {
    const auto sh = Get<Elf64_Shdr>(d, shoff + uint64_t(i) * shentsize);
    out.push_back(Section{sh.sh_addr, sh.sh_offset, sh.sh_size, sh.sh_link, uint32_t(sh.sh_entsize), sh.sh_type, {}});
    // Holds the name's offset as decimal text until the second pass. An sh_name of 27 is kept as
    // "27", then looked up 27 bytes into the string table; without a valid string table index the
    // digits stay.
    out.back().name = std::to_string(sh.sh_name);
  }
  if (shstrndx < out.size()) {
    for (Section& s : out) {
      const uint64_t at = out[shstrndx].offset + std::stoull(s.name);
      s.name = at < d.size() ? std::string(d.c_str() + at) : std::string();
    }
  }
  return out;
}

const char* kLibc = "/lib/x86_64-linux-gnu/libc.so.6";

// The data pointer leads into the file string's own buffer, so a copy of this struct would still
// point into the original's.
struct Text {
  std::string file;
  const uint8_t* data = nullptr;
  size_t size = 0;
  uint64_t addr = 0;
};

// Read once and shared by the three decoders, which call it ahead of their timed loops. Without a
// .text section the size stays 0 and the loops have nothing to decode.
const Text& LibcText() {
  static const Text t = [] {
    Text t;
    t.file = ReadFile(kLibc);
    for (const Section& s : Sections(t.file))
      if (s.name == ".text" && s.offset + s.size <= t.file.size()) {
        t.data = reinterpret_cast<const uint8_t*>(t.file.data()) + s.offset;
        t.size = size_t(s.size);
        t.addr = s.addr;
      }
    return t;
  }();
  return t;
}

void BM_Decode_Qix(benchmark::State& state) {
  const Text& t = LibcText();
  size_t insns = 0;
  for (auto _ : state) {
    for (size_t at = 0; at < t.size;) {
      qix::TDecodedInstruction ins;
      qix::DecodeBuffer(t.data + at, t.size - at, uintptr_t(t.addr + at), ins, qix::dmX64);
      // The length is the distance to the next instruction; bytes that do not decode are stepped
      // over one at a time.
      const size_t len = ins.Decoded ? ins.NextAddr - ins.StartAddr : 1;
      // A length of 0 must still move on by one byte, or the loop would never end.
      at += len ? len : 1;
      ++insns;
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(t.size));
  state.counters["insns"] = benchmark::Counter(double(insns), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Decode_Qix)->Unit(benchmark::kMillisecond);

void BM_Decode_Zydis(benchmark::State& state) {
  const Text& t = LibcText();
  ZydisDecoder decoder;
  ZydisDecoderInit(&decoder, ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64);
  size_t insns = 0;
  for (auto _ : state) {
    for (size_t at = 0; at < t.size;) {
      ZydisDecodedInstruction ins;
      ZydisDecoderContext ctx;
      const bool ok = ZYAN_SUCCESS(ZydisDecoderDecodeInstruction(&decoder, &ctx, t.data + at, t.size - at, &ins));
      at += ok ? ins.length : 1;
      // A byte that failed to decode counts here too, as it does for the other two decoders, so
      // the rates compare like with like.
      ++insns;
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(t.size));
  state.counters["insns"] = benchmark::Counter(double(insns), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Decode_Zydis)->Unit(benchmark::kMillisecond);

void BM_Decode_Capstone(benchmark::State& state) {
  const Text& t = LibcText();
  csh handle;
  if (cs_open(CS_ARCH_X86, CS_MODE_64, &handle) != CS_ERR_OK) {
    state.SkipWithError("capstone");
    return;
  }
  // One instruction buffer serves the whole run, which keeps allocation out of the loop.
  cs_insn* insn = cs_malloc(handle);
  size_t insns = 0;
  for (auto _ : state) {
    const uint8_t* code = t.data;
    size_t size = t.size;
    uint64_t address = t.addr;
    while (size > 0) {
      // On success the call itself advances code, size and address; on failure it leaves them, so
      // the branch steps one byte by hand.
      if (!cs_disasm_iter(handle, &code, &size, &address, insn)) {
        ++code;
        --size;
        ++address;
      }
      ++insns;
    }
  }
  cs_free(insn, 1);
  cs_close(&handle);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(t.size));
  state.counters["insns"] = benchmark::Counter(double(insns), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Decode_Capstone)->Unit(benchmark::kMillisecond);

// quellmark's loadable segments copied to memory at their layout, and its function symbols.
struct Image {
  uint8_t* base = nullptr;
  size_t span = 0;
  // Addresses inside the mapping at base, usable only while it stays mapped.
  std::vector<uintptr_t> functions;
  ~Image() {
    if (base) munmap(base, span);
  }
};

// Built once and never deleted, so the mapping lasts until the process ends. Each early return
// leaves the function list empty, which the benchmark takes as its sign to skip.
const Image& Quellmark() {
  static const Image* image = [] {
    auto* img = new Image;
    const char* dir = std::getenv("QM_BINARY_DIR");
    const std::string path = std::string(dir ? dir : ".") + "/app/quellmark";
    const std::string d = ReadFile(path);
    // An ELF64 header takes 64 bytes; anything shorter has no program headers to look for.
    if (d.size() < 64) return img;
    const auto phoff = Get<uint64_t>(d, 0x20);
    const auto phnum = Get<uint16_t>(d, 0x38);
    uint64_t hi = 0;
    std::vector<Elf64_Phdr> loads;
    for (uint16_t i = 0; i < phnum; ++i) {
      const auto ph = Get<Elf64_Phdr>(d, phoff + uint64_t(i) * sizeof(Elf64_Phdr));
      if (ph.p_type != PT_LOAD) continue;
      loads.push_back(ph);
      hi = std::max<uint64_t>(hi, ph.p_vaddr + ph.p_memsz);
    }
    // Rounds up to whole pages of 4096 bytes: an end at 0x5234 gives a span of 0x6000.
    img->span = size_t((hi + 4095) & ~uint64_t(4095));
    // Anonymous pages start zeroed, so the part of a segment beyond its file size reads as zeros,
    // as it would when loaded. The pages are not executable, since the code is only decoded.
    void* p = mmap(nullptr, img->span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return img;
    img->base = static_cast<uint8_t*>(p);
    for (const Elf64_Phdr& ph : loads)
      if (ph.p_offset + ph.p_filesz <= d.size()) std::memcpy(img->base + ph.p_vaddr, d.data() + ph.p_offset, ph.p_filesz);
    for (const Section& s : Sections(d)) {
      // Functions come from the full symbol table alone; a stripped binary has none and yields no
      // functions.
      if (s.type != SHT_SYMTAB || s.entsize != sizeof(Elf64_Sym)) continue;
      for (uint64_t k = 0; k < s.size / sizeof(Elf64_Sym); ++k) {
        const auto sym = Get<Elf64_Sym>(d, s.offset + k * sizeof(Elf64_Sym));
        // Drops symbols without a size, such as imported functions, and those whose address would
        // fall outside the mapping.
        if (ELF64_ST_TYPE(sym.st_info) == STT_FUNC && sym.st_size > 0 && sym.st_value < img->span)
          img->functions.push_back(reinterpret_cast<uintptr_t>(img->base) + sym.st_value);
      }
    }
    return img;
  }();
  return *image;
}

void BM_ParseFunction_Quellmark(benchmark::State& state) {
  const Image& img = Quellmark();
  if (img.functions.empty()) {
    state.SkipWithError("app/quellmark not found (set QM_BINARY_DIR to the build folder)");
    return;
  }
  // Taken once the image is mapped, and outside the timed loop, then shared by every call.
  const qix::TDATryRead snapshot = qix::TakeReadSnapshot();
  size_t valid = 0, total = 0;
  for (auto _ : state) {
    for (uintptr_t f : img.functions) {
      qix::TFunctionInfo info;
      qix::ParseFunction(reinterpret_cast<const void*>(f), &snapshot, 0, 0, 0, 0, 0, info, qix::dmX64);
      valid += info.IsValid;
      ++total;
    }
  }
  state.counters["functions"] = benchmark::Counter(double(total), benchmark::Counter::kIsRate);
  // Both counts run over all iterations, so the share does not depend on how many there were: 2970
  // valid of 3000 parsed gives 99.
  state.counters["valid%"] = total ? 100.0 * double(valid) / double(total) : 0;
}
BENCHMARK(BM_ParseFunction_Quellmark)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
