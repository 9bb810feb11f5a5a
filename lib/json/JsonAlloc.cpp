#include "lib/json/JsonAlloc.h"

#include <algorithm>
#include <cstddef>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <new>

#include <sys/mman.h>

namespace qmjson::pool {

#if QM_JSON_POOL

using namespace detail;

constinit thread_local ThreadCache detail::tc{};

namespace {

// Blocks of one size class live in pages of 64 KB, each page with its own free list, so that the
// blocks handed out one after the other lie close together (a document walk then reads memory in
// order) however the blocks were released before.
constexpr std::size_t kPage = kPageBytes;
constexpr std::size_t kPageHeader = 64;
constexpr std::size_t kKeepEmptyPages = 1024;         // empty pages kept for reuse (64 MB)
// Past those, empty pages stay mapped but their memory is handed to the system lazily
// (MADV_FREE): it takes them back only when it needs memory, so that parsing the same large
// document again does not fault in and zero every page anew. Past this limit they are unmapped.
constexpr std::size_t kKeepLazyPages = 16384;         // 1 GB
constexpr std::size_t kLendBatch = 64;                // empty pages lent back together (4 MB)
constexpr std::size_t kPagesPerGroup = 32;            // pages taken from the system at once (2 MB)

struct Page {
  FreeBlock* free;  // released blocks of this page
  char* bump;       // the part of the page never handed out starts here
  char* end;
  uint32_t used;    // blocks out of the page (with callers or in threads' lists)
  int cls;
  bool listed;      // in its class's list of pages with room
  Page* prev;
  Page* next;
};
static_assert(sizeof(Page) <= kPageHeader);
using StorePage = Page;  // for the arenas, which have pages of their own kind

inline uint32_t RefillCount(int cls) { return ThreadListLimit(cls) / 2; }
inline Page* PageOf(void* block) {
  return reinterpret_cast<Page*>(reinterpret_cast<uintptr_t>(block) & ~(uintptr_t{kPage} - 1));
}

// Pages that hold no block, for any class.
struct EmptyPages {
  std::mutex lock;
  Page* head = nullptr;
  std::size_t count = 0;
  std::atomic<std::size_t> reserved{0};
  // Empty pages past the kept ones wait here, still resident, until a batch of them is lent back
  // to the system at once: every call that lends memory back flushes the address translations of
  // the whole process, and on a virtual machine one such flush costs as much as reading a
  // thousand elements. Sorted by address, a batch is lent in a few calls over adjoining pages
  // instead of one call per page.
  Page* waiting[kLendBatch];
  std::size_t waitingCount = 0;

  Page* Take() {
    {
      std::lock_guard<std::mutex> g(lock);
      if (head) {
        Page* p = head;
        head = p->next;
        --count;
        return p;
      }
      if (waitingCount) return waiting[--waitingCount];
    }
    // A group of pages straight from the system, aligned to the page size: the pages stay out of
    // the C library's heap (which they would cut into pieces) and each can be given back alone.
    const std::size_t span = kPagesPerGroup * kPage;
    void* raw = ::mmap(nullptr, span + kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    uintptr_t b = reinterpret_cast<uintptr_t>(raw);
    uintptr_t first = (b + kPage - 1) & ~(uintptr_t{kPage} - 1);
    if (first > b) ::munmap(raw, first - b);
    uintptr_t tail = first + span;
    if (b + span + kPage > tail) ::munmap(reinterpret_cast<void*>(tail), b + span + kPage - tail);
    reserved.fetch_add(span, std::memory_order_relaxed);
    {
      std::lock_guard<std::mutex> g(lock);
      for (std::size_t i = 1; i < kPagesPerGroup; ++i) {
        auto* p = reinterpret_cast<Page*>(first + i * kPage);
        p->next = head;
        head = p;
        ++count;
      }
    }
    return reinterpret_cast<Page*>(first);
  }
  void Give(Page* p) noexcept {
    Page* batch[kLendBatch];
    {
      std::lock_guard<std::mutex> g(lock);
      if (count < kKeepEmptyPages) {
        Push(p);
        return;
      }
      if (count + waitingCount < kKeepLazyPages) {
        waiting[waitingCount++] = p;
        if (waitingCount < kLendBatch) return;
        // The batch leaves the waiting room before it is lent, where no other thread can take a
        // page of it while its memory is being handed back.
        std::copy(waiting, waiting + kLendBatch, batch);
        waitingCount = 0;
        p = nullptr;
      }
    }
    if (p) {
      reserved.fetch_sub(kPage, std::memory_order_relaxed);
      ::munmap(p, kPage);
      return;
    }
    Lend(batch, kLendBatch);
    std::lock_guard<std::mutex> g(lock);
    for (std::size_t i = 0; i < kLendBatch; ++i) Push(batch[i]);
  }
  // Hands the memory of the pages to the system lazily (MADV_FREE), one call per run of adjoining
  // pages. Their headers are written again afterwards: a page written after the call stays as
  // written, so the list links survive even when the system took the page meanwhile.
  static void Lend(Page** pages, std::size_t n) noexcept {
    std::sort(pages, pages + n);
    for (std::size_t i = 0; i < n;) {
      std::size_t j = i + 1;
      while (j < n && reinterpret_cast<char*>(pages[j]) == reinterpret_cast<char*>(pages[j - 1]) + kPage) ++j;
      ::madvise(pages[i], (j - i) * kPage, MADV_FREE);
      i = j;
    }
  }
  void Push(Page* p) noexcept {
    p->next = head;
    head = p;
    ++count;
  }
};

// One size class: its pages with room, under one lock. Threads take and give back blocks in runs.
struct SizeClass {
  std::mutex lock;
  Page* avail = nullptr;  // pages with free blocks or unused room; the first is drained first

  void Link(Page* p) {
    p->prev = nullptr;
    p->next = avail;
    if (avail) avail->prev = p;
    avail = p;
    p->listed = true;
  }
  void Unlink(Page* p) {
    if (p->prev)
      p->prev->next = p->next;
    else
      avail = p->next;
    if (p->next) p->next->prev = p->prev;
    p->listed = false;
  }
};

// Shared by every thread and never destroyed: values may be released by static destructors and by
// threads that outlive the thread that made them.
struct Store {
  SizeClass classes[kClasses];
  EmptyPages empty;
};

Store& TheStore() {
  static Store* s = new Store();
  return *s;
}

// Takes up to `want` blocks of the class, all from one page: the page's fresh room as the range
// [runBegin, runEnd) when it has any, else released blocks as a chain in `head`. Returns the count
// (at least 1).
uint32_t TakeRun(int cls, uint32_t want, FreeBlock*& head, char*& runBegin, char*& runEnd) {
  Store& s = TheStore();
  SizeClass& sc = s.classes[cls];
  const std::size_t size = ClassSize(cls);
  std::unique_lock<std::mutex> g(sc.lock);
  Page* p = sc.avail;
  if (!p) {
    g.unlock();
    Page* fresh = s.empty.Take();
    fresh->free = nullptr;
    fresh->bump = reinterpret_cast<char*>(fresh) + kPageHeader;
    fresh->end = reinterpret_cast<char*>(fresh) + kPage;
    fresh->used = 0;
    fresh->cls = cls;
    g.lock();
    sc.Link(fresh);
    p = fresh;
  }
  uint32_t n = 0;
  head = nullptr;
  runBegin = runEnd = nullptr;
  const auto room = static_cast<std::size_t>(p->end - p->bump) / size;
  if (room > 0) {
    n = room < want ? static_cast<uint32_t>(room) : want;
    runBegin = p->bump;
    p->bump += n * size;
    runEnd = p->bump;
  } else if (want == 1) {
    head = p->free;
    p->free = head->next;
    head->next = nullptr;
    n = 1;
  } else {
    // The page's whole list as it is: walking it here would wait for every block's memory, which
    // the thread's allocations read anyway when they take the blocks one by one.
    head = p->free;
    p->free = nullptr;
    const auto cut = static_cast<std::size_t>(p->bump - (reinterpret_cast<char*>(p) + kPageHeader)) / size;
    n = static_cast<uint32_t>(cut - p->used);
  }
  p->used += n;
  if (!p->free && static_cast<std::size_t>(p->end - p->bump) < size) sc.Unlink(p);
  return n;
}

// Gives a chain of blocks of the class back to their pages. With `runs`, the chain is a thread's
// list whose blocks tell their runs (FreeRunBlock); otherwise runs are found block by block.
void GiveRun(int cls, FreeBlock* chain, bool runs = false) noexcept {
  Store& s = TheStore();
  SizeClass& sc = s.classes[cls];
  Page* emptied = nullptr;
  {
    std::lock_guard<std::mutex> g(sc.lock);
    while (chain) {
      // Blocks released one after the other mostly share a page: such a run goes onto the page's
      // list as it is linked.
      FreeBlock* first = chain;
      Page* p = PageOf(first);
      FreeBlock* last;
      uint32_t n;
      if (runs) {
        last = static_cast<FreeRunBlock*>(first)->runLast;
        n = static_cast<FreeRunBlock*>(first)->runLength;
      } else {
        last = first;
        n = 1;
        while (last->next && PageOf(last->next) == p) {
          last = last->next;
          ++n;
        }
      }
      chain = last->next;
      last->next = p->free;
      p->free = first;
      p->used -= n;
      if (p->used == 0 && sc.avail != p) {
        // Keep the page being drained; any other empty page goes back for any class.
        if (p->listed) sc.Unlink(p);
        p->next = emptied;
        emptied = p;
      } else if (!p->listed) {
        sc.Link(p);
      }
    }
  }
  while (emptied) {
    Page* p = emptied;
    emptied = p->next;
    s.empty.Give(p);
  }
}

void FlushThread() noexcept {
  for (int c = 0; c < kClasses; ++c) {
    if (tc.page[c]) GiveRun(c, tc.page[c]);
    tc.page[c] = nullptr;
    // The room not cut yet goes back as blocks, so that its page can empty.
    const std::size_t size = ClassSize(c);
    FreeBlock* uncut = nullptr;
    for (char* b = tc.bump[c]; b != tc.bumpEnd[c]; b += size) {
      auto* f = reinterpret_cast<FreeBlock*>(b);
      f->next = uncut;
      uncut = f;
    }
    tc.bump[c] = tc.bumpEnd[c] = nullptr;
    if (uncut) GiveRun(c, uncut);
    if (tc.head[c]) GiveRun(c, tc.head[c], c >= kFirstRunClass);
    tc.head[c] = nullptr;
    tc.count[c] = 0;
  }
  tc.ended = true;
}

struct ThreadExit {
  ~ThreadExit() { FlushThread(); }
};

void Register() noexcept {
  tc.registered = true;
  try {
    static thread_local ThreadExit atExit;
    (void)&atExit;
  } catch (...) {
    // Without the exit hook the thread's short lists stay unused after it ends.
  }
}

}  // namespace

void* detail::Refill(int cls) {
  if (!tc.registered) Register();
  FreeBlock* chain = nullptr;
  char* runBegin = nullptr;
  char* runEnd = nullptr;
  TakeRun(cls, tc.ended ? 1 : RefillCount(cls), chain, runBegin, runEnd);
  if (runBegin) {
    tc.bump[cls] = runBegin + ClassSize(cls);
    tc.bumpEnd[cls] = runEnd;
    return runBegin;
  }
  tc.page[cls] = chain->next;
  return chain;
}

void detail::Spill(int cls) noexcept {
  if (!tc.registered) Register();
  GiveRun(cls, tc.head[cls], cls >= kFirstRunClass);
  tc.head[cls] = nullptr;
  tc.count[cls] = 0;
}

void detail::FreeEnded(void* p, int cls) noexcept {
  auto* b = static_cast<FreeBlock*>(p);
  b->next = nullptr;
  GiveRun(cls, b);
}

std::size_t ReservedBytes() { return TheStore().empty.reserved.load(std::memory_order_relaxed); }

#else  // not pooled

std::size_t ReservedBytes() { return 0; }

#endif

// ---- arenas ------------------------------------------------------------------------------------

// A block of an arena outside its pages (every block under AddressSanitizer): a header, then the
// block, 16-byte aligned.
struct TArena::Large {
  Large* next;
  void* owner;
};

#if QM_JSON_POOL

struct TArena::Page {
  void* owner;  // first: OwnerOf reads it
  Page* next;
};

namespace {
// Larger blocks than this get room of their own rather than the rest of a page.
constexpr std::size_t kLargeBlock = 16 * 1024;
}  // namespace

void* TArena::AllocSlow(std::size_t size) {
  if (size > kLargeBlock) {
    auto* l = static_cast<Large*>(::operator new(sizeof(Large) + size));
    l->next = large_;
    l->owner = owner_;
    large_ = l;
    bytes_ += sizeof(Large) + size;
    return l + 1;
  }
  auto* page = reinterpret_cast<Page*>(TheStore().empty.Take());
  page->owner = owner_;
  page->next = pages_;
  pages_ = page;
  bytes_ += kPage;
  bump_ = reinterpret_cast<char*>(page) + kPageHeader + size;
  end_ = reinterpret_cast<char*>(page) + kPage;
  return reinterpret_cast<char*>(page) + kPageHeader;
}

TArena::~TArena() {
  for (Large* l = large_; l;) {
    Large* next = l->next;
    ::operator delete(l);
    l = next;
  }
  EmptyPages& empty = TheStore().empty;
  for (Page* p = pages_; p;) {
    Page* next = p->next;
    empty.Give(reinterpret_cast<StorePage*>(p));
    p = next;
  }
}

#else  // not pooled: every block on its own

void* TArena::AllocSlow(std::size_t size) {
  auto* l = static_cast<Large*>(::operator new(sizeof(Large) + (size == 0 ? 1 : size)));
  l->next = large_;
  l->owner = owner_;
  large_ = l;
  bytes_ += sizeof(Large) + size;
  return l + 1;
}

void* TArena::OwnerOf(const void* block) noexcept { return (static_cast<const Large*>(block) - 1)->owner; }

TArena::~TArena() {
  for (Large* l = large_; l;) {
    Large* next = l->next;
    ::operator delete(l);
    l = next;
  }
}

#endif

}  // namespace qmjson::pool
