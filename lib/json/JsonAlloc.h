#pragma once
// Block store for the small, short-lived pieces of the value model (values with their member table,
// element list or text, member entries, element storage). A 10 MB document is about a million of
// them, and the C library's allocator spends more time coalescing them on release than the parser
// spends reading the text.
//
// Blocks of up to kMaxPooled bytes come in 8-byte size classes. Each thread keeps a short free list
// per class; longer lists go to a shared store in whole runs and are taken back from there, so a
// block freed by another thread is reused too, and a thread that ends hands its lists over. Memory
// taken for blocks is kept for reuse, not given back to the system. Larger blocks go to the C++
// allocator.
//
// Under AddressSanitizer every block goes to the C++ allocator, so that a use after release or a
// leaked value is still reported.

#include <cstddef>

namespace qmjson::pool {

inline constexpr std::size_t kMaxPooled = 256;

// `size` bytes aligned to 8; never null (throws std::bad_alloc).
void* Alloc(std::size_t size);
// Gives back a block from Alloc with the same size.
void Free(void* p, std::size_t size) noexcept;

// Bytes taken from the system for pooled blocks so far (0 when blocks are not pooled).
std::size_t ReservedBytes();

}  // namespace qmjson::pool
