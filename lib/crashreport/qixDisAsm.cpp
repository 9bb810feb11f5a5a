#include "lib/crashreport/qixDisAsm.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>

namespace qix {
namespace {

// Parses one line of /proc/self/maps: "begin-end perms ..."; false for a malformed line.
bool ParseMapsLine(const char* line, uintptr_t& begin, uintptr_t& end, uint8_t& kind) {
  unsigned long b = 0, e = 0;
  char perms[5] = {};
  if (std::sscanf(line, "%lx-%lx %4s", &b, &e, perms) != 3 || e <= b) return false;
  begin = b;
  end = e;
  kind = perms[0] == 'r' ? 2 : perms[2] == 'x' ? 1 : 0;
  return true;
}

void Append(TDATryRead& out, uintptr_t begin, uintptr_t end, uint8_t kind) {
  if (begin >= end) return;
  if (!out.empty() && out.back().flags == kind && out.back().areaEnd == begin) {
    out.back().areaEnd = end;
    return;
  }
  out.push_back(TTryRead{begin, end, kind});
}

}  // namespace

TDATryRead TakeReadSnapshot() {
  TDATryRead out;
  // Room is made before the file is read, so that the snapshot's own allocations change the
  // address space as little as possible after the picture was taken.
  out.reserve(1024);
  std::string text;
  text.reserve(size_t(1) << 17);
  int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, size_t(n));
  }
  ::close(fd);
  uintptr_t at = 0;
  for (size_t pos = 0; pos < text.size();) {
    size_t nl = text.find('\n', pos);
    if (nl == text.npos) nl = text.size();
    if (nl < text.size()) text[nl] = '\0';  // the line as a C string for sscanf
    uintptr_t b, e;
    uint8_t kind;
    const bool ok = ParseMapsLine(text.c_str() + pos, b, e, kind);
    pos = nl + 1;
    if (!ok || b < at) continue;
    Append(out, at, b, 0);
    Append(out, b, e, kind);
    at = e;
  }
  // The rest of the address space up to its last byte is unmapped.
  if (!out.empty()) Append(out, at, UINTPTR_MAX, 0);
  return out;
}

uint8_t SnapshotReadKind(const TDATryRead& snapshot, uintptr_t address, size_t length) {
  if (length == 0 || address > UINTPTR_MAX - length) return 0;
  auto it = std::upper_bound(snapshot.begin(), snapshot.end(), address,
                             [](uintptr_t a, const TTryRead& t) { return a < t.areaBegin; });
  if (it == snapshot.begin()) return 0;
  --it;
  return (address >= it->areaBegin && address + length <= it->areaEnd) ? it->flags : 0;
}

constexpr uintptr_t kCachePage = 4096;
constexpr size_t kCachePagesMax = 4096;  // 16 MB

struct TGuardedReadCache::Pages {
  // A page that could not be read is kept as null, so it is not asked for again.
  std::unordered_map<uintptr_t, std::unique_ptr<std::array<char, kCachePage>>> pages;
};

namespace {
thread_local TGuardedReadCache::Pages* t_readCache = nullptr;

bool ReadProcessMemory(const void* source, void* destination, size_t count) {
  iovec local{destination, count};
  iovec remote{const_cast<void*>(source), count};
  ssize_t n;
  do {
    n = ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0);
  } while (n < 0 && errno == EINTR);
  return n == ssize_t(count);
}

// The cached copy of the page at `page`, read now when it is not there yet; null when unreadable.
const char* CachedPage(TGuardedReadCache::Pages& cache, uintptr_t page) {
  auto it = cache.pages.find(page);
  if (it != cache.pages.end()) return it->second ? it->second->data() : nullptr;
  if (cache.pages.size() >= kCachePagesMax) return nullptr;
  auto copy = std::make_unique<std::array<char, kCachePage>>();
  if (!ReadProcessMemory(reinterpret_cast<const void*>(page), copy->data(), kCachePage)) copy.reset();
  const char* data = copy ? copy->data() : nullptr;
  cache.pages.emplace(page, std::move(copy));
  return data;
}

// A read of at most two pages from the cache; false when a page is missing (the caller then reads
// directly, so a read that starts just before an unreadable page still gets its bytes).
bool ReadFromCache(TGuardedReadCache::Pages& cache, uintptr_t from, char* to, size_t count) {
  const uintptr_t first = from & ~(kCachePage - 1), last = (from + count - 1) & ~(kCachePage - 1);
  if (last - first > kCachePage) return false;
  size_t done = 0;
  for (uintptr_t page = first; done < count; page += kCachePage) {
    const char* data = CachedPage(cache, page);
    if (!data) return false;
    const size_t at = size_t(from + done - page);
    const size_t n = std::min(count - done, size_t(kCachePage) - at);
    std::memcpy(to + done, data + at, n);
    done += n;
  }
  return true;
}
}  // namespace

TGuardedReadCache::TGuardedReadCache() {
  if (!t_readCache) t_readCache = owned_ = new Pages;
}

TGuardedReadCache::~TGuardedReadCache() {
  if (owned_) {
    t_readCache = nullptr;
    delete owned_;
  }
}

namespace {
thread_local const TGuardedReadOverlay* t_readOverlay = nullptr;
}

TGuardedReadOverlay::TGuardedReadOverlay(uintptr_t base, const void* copy, size_t size)
    : base_(base), copy_(static_cast<const char*>(copy)), size_(size), outer_(t_readOverlay) {
  t_readOverlay = this;
}

TGuardedReadOverlay::~TGuardedReadOverlay() { t_readOverlay = outer_; }

bool TGuardedReadOverlay::Holds(uintptr_t address, size_t length) {
  const TGuardedReadOverlay* o = t_readOverlay;
  return o && address >= o->base_ && length <= o->size_ && address - o->base_ <= o->size_ - length;
}

bool GuardedRead(const void* source, void* destination, size_t count, const TDATryRead* snapshot) {
  if (count == 0) return true;
  if (!destination) return false;
  if (const TGuardedReadOverlay* o = t_readOverlay) {
    const uintptr_t from = reinterpret_cast<uintptr_t>(source);
    const uintptr_t end = from + count;
    if (end < from) return false;
    if (from < o->base_ + o->size_ && end > o->base_) {
      if (!TGuardedReadOverlay::Holds(from, count)) return false;
      std::memcpy(destination, o->copy_ + (from - o->base_), count);
      return true;
    }
  }
  if (snapshot && SnapshotReadKind(*snapshot, reinterpret_cast<uintptr_t>(source), count) == 0) return false;
  const uintptr_t from = reinterpret_cast<uintptr_t>(source);
  if (t_readCache && count <= 256 && from <= UINTPTR_MAX - count) {
    char small[256];
    if (ReadFromCache(*t_readCache, from, small, count)) {
      std::memcpy(destination, small, count);
      return true;
    }
  }
  // Copy into a buffer of our own first, so that a read that fails halfway leaves the
  // destination unchanged.
  char small[256];
  std::string large;
  char* buf = small;
  if (count > sizeof small) {
    large.resize(count);
    buf = large.data();
  }
  iovec local{buf, count};
  iovec remote{const_cast<void*>(source), count};
  ssize_t n;
  do {
    n = ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0);
  } while (n < 0 && errno == EINTR);
  if (n != ssize_t(count)) return false;
  std::memcpy(destination, buf, count);
  return true;
}

std::string GuardedCString(uintptr_t p, size_t max) {
  std::string out;
  char buf[64];
  while (p != 0 && out.size() < max) {
    if (GuardedRead(reinterpret_cast<const void*>(p + out.size()), buf, sizeof buf)) {
      const size_t n = strnlen(buf, sizeof buf);
      out.append(buf, n);
      if (n < sizeof buf) break;
      continue;
    }
    char c;
    if (!GuardedRead(reinterpret_cast<const void*>(p + out.size()), &c, 1) || c == '\0') break;
    out += c;
  }
  if (out.size() > max) out.resize(max);
  return out;
}

uint32_t ThreadIdObfuscator() { return 0; }
bool ThreadIdObfuscatorIs95() { return false; }

}  // namespace qix
