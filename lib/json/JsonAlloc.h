#pragma once
// Block store for the small, short-lived pieces of the value model (values with their member table,
// element list or text, member entries, element storage). A 10 MB document is about a million of
// them, and the C library's allocator spends more time coalescing them on release than the parser
// spends reading the text.
//
// Blocks of up to kMaxPooled bytes come in 8-byte size classes, in 64 KB pages of one class each,
// taken from the system outside the C library's heap. Each thread keeps a short free list per
// class; longer lists go back to their pages in whole runs, so a block freed by another thread is
// reused too, and a thread that ends hands its lists over. A page whose blocks are all free serves
// any class again; up to 64 MB of such pages are kept for the next document, up to 1 GB more are
// kept mapped with their memory lent back to the system (MADV_FREE) in batches of a few MB, the
// rest are unmapped. The
// XML library takes its nodes from here too. Larger blocks go to the C++ allocator.
//
// Under AddressSanitizer every block goes to the C++ allocator, so that a use after release or a
// leaked value is still reported.
//
// TArena is the memory of one parsed document as a whole: blocks cut in order from whole pages of
// the store, never given back one by one, all given back at once when the document goes. Whoever
// holds a block's address finds the document it belongs to (OwnerOf). Under AddressSanitizer each
// block is a block of the C++ allocator of its own, all freed together, so that a use of a
// document's block after the document went is still reported.

#include <cstddef>
#include <cstdint>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#define QM_JSON_POOL 0
#else
#define QM_JSON_POOL 1
#endif

namespace qmjson::pool {

inline constexpr std::size_t kMaxPooled = 256;

// Bytes taken from the system for pooled blocks so far (0 when blocks are not pooled).
std::size_t ReservedBytes();

// The memory of one document (see the top). Not thread-safe: the thread that builds the document
// cuts its blocks; any thread may then destroy it.
class TArena {
 public:
  // Blocks of up to this many bytes are found again by OwnerOf; larger ones are plain room.
  static constexpr std::size_t kMaxOwned = 2048;

  explicit TArena(void* owner) noexcept : owner_(owner) {}
  ~TArena();
  TArena(const TArena&) = delete;
  TArena& operator=(const TArena&) = delete;

  // `size` bytes aligned to 8; never null (throws std::bad_alloc).
  void* Alloc(std::size_t size);
  // The owner of the arena that cut `block`: the first byte of a block of at most kMaxOwned
  // bytes from Alloc.
  static void* OwnerOf(const void* block) noexcept;
  // Bytes the arena holds (whole pages and its larger blocks).
  std::size_t Bytes() const noexcept { return bytes_; }

 private:
  void* AllocSlow(std::size_t size);

  void* owner_;
  std::size_t bytes_ = 0;
  struct Large;
  Large* large_ = nullptr;  // larger blocks (and under AddressSanitizer every block)
#if QM_JSON_POOL
  char* bump_ = nullptr;
  char* end_ = nullptr;
  struct Page;
  Page* pages_ = nullptr;
#endif
};

#if QM_JSON_POOL

namespace detail {
inline constexpr std::size_t kGrain = 8;
inline constexpr int kClasses = static_cast<int>(kMaxPooled / kGrain);  // class i: (i + 1) * 8 bytes
inline constexpr std::size_t kThreadListBytes = 16 * 1024;             // a thread's list per class

inline constexpr std::size_t kPageBytes = 64 * 1024;  // blocks of one class live in pages of this size

struct FreeBlock {
  FreeBlock* next;
};

// A block of 24 bytes or more on a thread's list also tells how far the run of blocks of its own
// page goes down the list, so that the list goes back to the pages run by run.
struct FreeRunBlock : FreeBlock {
  FreeBlock* runLast;  // the last block of the run that starts here
  uint32_t runLength;
};
inline constexpr int kFirstRunClass = static_cast<int>(sizeof(FreeRunBlock) + kGrain - 1) / static_cast<int>(kGrain) - 1;

inline bool SamePage(const void* a, const void* b) {
  return ((reinterpret_cast<uintptr_t>(a) ^ reinterpret_cast<uintptr_t>(b)) & ~(uintptr_t{kPageBytes} - 1)) == 0;
}

struct ThreadCache {
  FreeBlock* head[kClasses];
  uint32_t count[kClasses];
  // Released blocks of one page, taken by this thread as the page's list: used after the thread's
  // own list, never given back with it (their memory is cold until they are used).
  FreeBlock* page[kClasses];
  // Room of a page never handed out, taken by this thread: blocks are cut from it in address order
  // when the lists are empty, without writing a list through memory that is about to be used.
  char* bump[kClasses];
  char* bumpEnd[kClasses];
  bool registered;
  bool ended;  // the thread's destructors ran: blocks go to and come from the pages directly
};
extern constinit thread_local ThreadCache tc;

inline int ClassOf(std::size_t size) { return static_cast<int>((size + kGrain - 1) / kGrain) - 1; }
inline std::size_t ClassSize(int cls) { return static_cast<std::size_t>(cls + 1) * kGrain; }
// Read on every release: a table made at compile time, not a division each time.
struct ListLimits {
  uint32_t of[kClasses];
  constexpr ListLimits() : of() {
    for (int c = 0; c < kClasses; ++c) {
      const std::size_t n = kThreadListBytes / (static_cast<std::size_t>(c + 1) * kGrain);
      of[c] = static_cast<uint32_t>(n < 16 ? 16 : n);
    }
  }
};
inline constexpr ListLimits kListLimits{};
inline uint32_t ThreadListLimit(int cls) { return kListLimits.of[cls]; }

void* Refill(int cls);
// The thread's list of the class reached its limit, or the thread ended: back to the pages.
void Spill(int cls) noexcept;
void FreeEnded(void* p, int cls) noexcept;
}  // namespace detail

// `size` bytes aligned to 8; never null (throws std::bad_alloc).
inline void* Alloc(std::size_t size) {
  using namespace detail;
  if (size > kMaxPooled) return ::operator new(size);
  int cls = ClassOf(size == 0 ? 1 : size);
  FreeBlock* b = tc.head[cls];
  if (b) {
    tc.head[cls] = b->next;
    --tc.count[cls];
    return b;
  }
  b = tc.page[cls];
  if (b) {
    tc.page[cls] = b->next;
    return b;
  }
  char* fresh = tc.bump[cls];
  if (fresh != tc.bumpEnd[cls]) {
    const std::size_t bytes = ClassSize(cls);
    tc.bump[cls] = fresh + bytes;
    // Memory cut in order is written in order: have the lines ahead on their way. Every line of
    // the block as far ahead, or a block of several lines finds most of them cold (one line per
    // block would fall behind the cutting).
    for (std::size_t ahead = 0; ahead < bytes; ahead += 64) __builtin_prefetch(fresh + 512 + ahead, 1);
    return fresh;
  }
  return Refill(cls);
}

// Gives back a block from Alloc with the same size.
inline void Free(void* p, std::size_t size) noexcept {
  using namespace detail;
  if (!p) return;
  if (size > kMaxPooled) {
    ::operator delete(p, size);
    return;
  }
  int cls = ClassOf(size == 0 ? 1 : size);
  if (tc.ended) {
    FreeEnded(p, cls);
    return;
  }
  auto* b = static_cast<FreeBlock*>(p);
  FreeBlock* head = tc.head[cls];
  b->next = head;
  if (cls >= kFirstRunClass) {
    auto* r = static_cast<FreeRunBlock*>(b);
    if (head && SamePage(head, b)) {
      r->runLast = static_cast<FreeRunBlock*>(head)->runLast;
      r->runLength = static_cast<FreeRunBlock*>(head)->runLength + 1;
    } else {
      r->runLast = b;
      r->runLength = 1;
    }
  }
  tc.head[cls] = b;
  if (++tc.count[cls] >= ThreadListLimit(cls)) Spill(cls);
}

// The header of an arena's page (kPageBytes aligned): the arena's owner comes first.
inline void* TArena::OwnerOf(const void* block) noexcept {
  return *reinterpret_cast<void* const*>(reinterpret_cast<uintptr_t>(block) & ~(uintptr_t{detail::kPageBytes} - 1));
}

inline void* TArena::Alloc(std::size_t size) {
  size = (size + detail::kGrain - 1) & ~(detail::kGrain - 1);
  char* p = bump_;
  if (static_cast<std::size_t>(end_ - p) >= size) {
    bump_ = p + size;
    return p;
  }
  return AllocSlow(size);
}

#else  // not pooled

inline void* Alloc(std::size_t size) { return ::operator new(size == 0 ? 1 : size); }

inline void Free(void* p, std::size_t size) noexcept {
  if (p) ::operator delete(p, size == 0 ? 1 : size);
}

inline void* TArena::Alloc(std::size_t size) { return AllocSlow(size); }

#endif

}  // namespace qmjson::pool
