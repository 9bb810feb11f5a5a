#pragma once
// Code pages for the disassembler tests: bytes placed at a chosen address (0x00401000 for the
// IA-32 examples), with an unreadable page behind them.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qix::test {

inline std::vector<uint8_t> Hex(std::string_view text) {
  std::vector<uint8_t> out;
  int hi = -1;
  for (char c : text) {
    int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (v < 0) continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(uint8_t(hi * 16 + v));
      hi = -1;
    }
  }
  return out;
}

// `pages` readable and writable pages at `want` (0: anywhere), then one page without access.
class CodePages {
 public:
  explicit CodePages(uintptr_t want = 0, size_t pages = 4) : size_((pages + 1) * PageSize()) {
    void* p = ::mmap(reinterpret_cast<void*>(want), size_, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | (want ? MAP_FIXED_NOREPLACE : 0), -1, 0);
    if (p == MAP_FAILED || (want && reinterpret_cast<uintptr_t>(p) != want)) throw std::runtime_error("mmap");
    base_ = static_cast<uint8_t*>(p);
    std::memset(base_, 0xCC, size_ - PageSize());
    ::mprotect(base_ + size_ - PageSize(), PageSize(), PROT_NONE);
  }
  ~CodePages() { ::munmap(base_, size_); }
  CodePages(const CodePages&) = delete;
  CodePages& operator=(const CodePages&) = delete;

  static size_t PageSize() { return size_t(::sysconf(_SC_PAGESIZE)); }
  uint8_t* base() const { return base_; }
  uintptr_t addr() const { return reinterpret_cast<uintptr_t>(base_); }
  // The first byte of the unreadable page.
  uintptr_t end() const { return addr() + size_ - PageSize(); }
  uint8_t* Put(size_t offset, const std::vector<uint8_t>& bytes) {
    std::memcpy(base_ + offset, bytes.data(), bytes.size());
    return base_ + offset;
  }
  uint8_t* Put(size_t offset, std::string_view hex) { return Put(offset, Hex(hex)); }

 private:
  uint8_t* base_ = nullptr;
  size_t size_;
};

}  // namespace qix::test

#include <cstdio>
#include <fstream>
#include <sstream>

namespace qix::test {

// A file's bytes reached through the virtual addresses of its loadable segments (ELF, 32 or 64
// bits); a file without program headers (a flat binary) is addressed by offset.
class ElfFile {
 public:
  // Mapped, not read: the sanitizer build's program is hundreds of megabytes, of which a test
  // looks at a sample, and a copy on the heap would also be copied into every peer process that the
  // test forks.
  explicit ElfFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size > 0) {
      void* p = ::mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
      if (p != MAP_FAILED) data_ = std::string_view(static_cast<const char*>(p), size_t(st.st_size));
    }
    ::close(fd);
    if (data_.size() < 64 || data_.compare(0, 4, "\x7f" "ELF") != 0) return;
    const bool is64 = data_[4] == 2;
    const uint64_t phoff = is64 ? Get<uint64_t>(0x20) : Get<uint32_t>(0x1C);
    const uint16_t phentsize = Get<uint16_t>(is64 ? 0x36 : 0x2A), phnum = Get<uint16_t>(is64 ? 0x38 : 0x2C);
    for (uint16_t i = 0; i < phnum; ++i) {
      const uint64_t o = phoff + uint64_t(i) * phentsize;
      if (Get<uint32_t>(o) != 1) continue;  // PT_LOAD
      Load l;
      l.offset = is64 ? Get<uint64_t>(o + 8) : Get<uint32_t>(o + 4);
      l.vaddr = is64 ? Get<uint64_t>(o + 16) : Get<uint32_t>(o + 8);
      l.filesz = is64 ? Get<uint64_t>(o + 32) : Get<uint32_t>(o + 16);
      loads_.push_back(l);
    }
  }
  ~ElfFile() {
    if (!data_.empty()) ::munmap(const_cast<char*>(data_.data()), data_.size());
  }
  ElfFile(const ElfFile&) = delete;
  ElfFile& operator=(const ElfFile&) = delete;
  bool empty() const { return data_.empty(); }
  // The bytes at a virtual address and how many follow in the same segment (0: none).
  const uint8_t* At(uint64_t vaddr, size_t& avail) const {
    avail = 0;
    if (loads_.empty()) {
      if (vaddr >= data_.size()) return nullptr;
      avail = data_.size() - size_t(vaddr);
      return reinterpret_cast<const uint8_t*>(data_.data()) + vaddr;
    }
    for (const Load& l : loads_) {
      if (vaddr >= l.vaddr && vaddr < l.vaddr + l.filesz && l.offset + (vaddr - l.vaddr) < data_.size()) {
        avail = size_t(l.vaddr + l.filesz - vaddr);
        return reinterpret_cast<const uint8_t*>(data_.data()) + l.offset + (vaddr - l.vaddr);
      }
    }
    return nullptr;
  }

 private:
  struct Load {
    uint64_t offset, vaddr, filesz;
  };
  template <class T>
  T Get(uint64_t at) const {
    T v{};
    if (at + sizeof v <= data_.size()) std::memcpy(&v, data_.data() + at, sizeof v);
    return v;
  }
  std::string_view data_;
  std::vector<Load> loads_;
};

}  // namespace qix::test
