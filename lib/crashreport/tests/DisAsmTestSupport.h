#pragma once
// Code pages for the disassembler tests: bytes placed at a chosen address (0x00401000 for the
// IA-32 examples), with an unreadable page behind them.

#include <sys/mman.h>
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
