// The member table of an object: the keys (a name's record), the entries, the height-balanced
// tree of a table built or edited, the flat table of a parsed object (its members in one array of
// the document, searched by halving) and the moment it becomes a tree, the many entries inserted at
// once (InsertEntries), the walks and the iterator, and the typed gets and puts of TJsonTableString.
//
// Table order: by the name's hash, descending, then by the names' UTF-16 units; every search, walk
// and insertion follows it. A table is edited by its object's thread. A table of a value of a parsed
// document reaches its document only through NoteOwnParts and TJsonDocument::IntoSlotOf (a value
// put into it becomes a link or a counted reference the document lets go of).

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "lib/json/Json.h"
#include "lib/json/JsonAlloc.h"
#include "lib/json/JsonFastRead.h"
#include "lib/json/JsonText.h"

namespace qmjson {

// ---- member table ------------------------------------------------------------------------------

namespace {

uint32_t NameLength(std::size_t n) {
  if (n > UINT32_MAX / sizeof(char16_t)) throw std::length_error("JSON member name too long");
  return static_cast<uint32_t>(n);
}

// The block of an entry made by Make: the entry, then its key.
std::size_t EntryBlockSize(std::size_t nameLength) {
  return sizeof(TJsonAvlEntry) + TJsonKey::BlockSize(nameLength);
}

}  // namespace

std::size_t TJsonKey::BlockSize(std::size_t n) { return sizeof(TJsonKey) + NameLength(n) * sizeof(char16_t); }

const TJsonKey* TJsonKey::Write(void* block, std::u16string_view name, uint32_t hash) noexcept {
  auto* k = static_cast<TJsonKey*>(block);
  k->FHash = hash;
  k->FSize = static_cast<uint32_t>(name.size());
  if (!name.empty()) std::memcpy(k + 1, name.data(), name.size() * sizeof(char16_t));
  return k;
}

TJsonAvlEntry::TJsonAvlEntry(std::u16string_view name, IJsonObject value) : FHome(kOwnName) {
  const uint32_t h = JsonNameHash(name);
  FKey = TJsonKey::Write(pool::Alloc(TJsonKey::BlockSize(name.size())), name, h);
  FPtr = std::move(value);
  FHash = h;
}

TJsonAvlEntry::~TJsonAvlEntry() {
  if (FHome == kOwnName && FKey) pool::Free(const_cast<TJsonKey*>(FKey), TJsonKey::BlockSize(FKey->FSize));
}

TJsonAvlEntry* TJsonAvlEntry::Make(std::u16string_view name, uint32_t hash, IJsonObject value) {
  void* block = pool::Alloc(EntryBlockSize(name.size()));
  auto* e = ::new (block) TJsonAvlEntry();
  e->FKey = TJsonKey::Write(e + 1, name, hash);
  e->FHash = hash;
  e->FHome = kNameInBlock;
  e->FPtr = std::move(value).Counted();
  return e;
}

void TJsonAvlEntry::Free(TJsonAvlEntry* entry) noexcept {
  switch (entry->FHome) {
    case kOwnName: delete entry; return;
    case kNameInBlock: {
      const std::size_t size = EntryBlockSize(entry->FKey->FSize);
      entry->~TJsonAvlEntry();
      pool::Free(entry, size);
      return;
    }
    default:  // the key stays with its document's memory
      entry->~TJsonAvlEntry();
      pool::Free(entry, sizeof(TJsonAvlEntry));
      return;
  }
}

#if QM_JSON_POOL
#define QM_JSON_ENTRY_ALLOC
#else
// Kept out of line: inlined, the compiler pairs the C++ allocator's new inside with this delete and
// reports a mismatch that is none.
#define QM_JSON_ENTRY_ALLOC [[gnu::noinline]]
#endif
QM_JSON_ENTRY_ALLOC void* TJsonAvlEntry::operator new(std::size_t size) { return pool::Alloc(size); }
QM_JSON_ENTRY_ALLOC void TJsonAvlEntry::operator delete(void* p, std::size_t size) noexcept {
  pool::Free(p, size);
}
#undef QM_JSON_ENTRY_ALLOC

TJsonAvlTree::~TJsonAvlTree() {
  if (FIsFlat)
    ReleaseFlat(false);
  else
    ReleaseAll([](TJsonAvlEntry* e) { TJsonAvlEntry::Free(e); });
}

namespace {
int CompareNames(std::u16string_view a, std::u16string_view b) { return detail::CompareUnits(a, b); }
}  // namespace

int detail::CompareMemberNames(std::u16string_view a, std::u16string_view b) { return detail::CompareUnits(a, b); }

namespace {

TJsonAvlEntry* RotateFix(TJsonAvlEntry* node) {
  if (node->FBf < 0) {
    TJsonAvlEntry* l = node->FLt;
    if (l->FBf <= 0) {
      node->FLt = l->FGt;
      l->FGt = node;
      if (l->FBf == 0) {
        l->FBf = 1;
        node->FBf = -1;
      } else {
        l->FBf = 0;
        node->FBf = 0;
      }
      return l;
    }
    TJsonAvlEntry* g = l->FGt;
    l->FGt = g->FLt;
    node->FLt = g->FGt;
    g->FLt = l;
    g->FGt = node;
    node->FBf = g->FBf == -1 ? 1 : 0;
    l->FBf = g->FBf == 1 ? -1 : 0;
    g->FBf = 0;
    return g;
  }
  TJsonAvlEntry* r = node->FGt;
  if (r->FBf >= 0) {
    node->FGt = r->FLt;
    r->FLt = node;
    if (r->FBf == 0) {
      r->FBf = -1;
      node->FBf = 1;
    } else {
      r->FBf = 0;
      node->FBf = 0;
    }
    return r;
  }
  TJsonAvlEntry* g = r->FLt;
  r->FLt = g->FGt;
  node->FGt = g->FLt;
  g->FGt = r;
  g->FLt = node;
  node->FBf = g->FBf == 1 ? -1 : 0;
  r->FBf = g->FBf == -1 ? 1 : 0;
  g->FBf = 0;
  return g;
}

// After a subtree below `n` became shorter and n's balance was adjusted: rebalance when needed and
// tell whether n's subtree is shorter too.
TJsonAvlEntry* FixShorter(TJsonAvlEntry* n, bool& shorter) {
  if (n->FBf == 1 || n->FBf == -1) {
    shorter = false;
    return n;
  }
  if (n->FBf == 0) return n;  // still shorter
  TJsonAvlEntry* child = n->FBf < 0 ? n->FLt : n->FGt;
  bool childBalanced = child->FBf == 0;
  n = RotateFix(n);
  if (childBalanced) shorter = false;
  return n;
}

TJsonAvlEntry* RemoveMin(TJsonAvlEntry* node, TJsonAvlEntry*& min, bool& shorter) {
  if (!node->FLt) {
    min = node;
    shorter = true;
    return node->FGt;
  }
  node->FLt = RemoveMin(node->FLt, min, shorter);
  if (!shorter) return node;
  node->FBf += 1;
  return FixShorter(node, shorter);
}

TJsonAvlEntry* RemoveMax(TJsonAvlEntry* node, TJsonAvlEntry*& max, bool& shorter) {
  if (!node->FGt) {
    max = node;
    shorter = true;
    return node->FLt;
  }
  node->FGt = RemoveMax(node->FGt, max, shorter);
  if (!shorter) return node;
  node->FBf -= 1;
  return FixShorter(node, shorter);
}

}  // namespace

int TJsonAvlTree::CompareEntries(const TJsonAvlEntry* a, const TJsonAvlEntry* b) {
  if (a->FHash != b->FHash) return a->FHash > b->FHash ? -1 : 1;
  return CompareNames(a->NameView(), b->NameView());
}

int TJsonAvlTree::CompareKeyToEntry(std::u16string_view k, uint32_t h, const TJsonAvlEntry* e) {
  if (h != e->FHash) return h > e->FHash ? -1 : 1;
  return CompareNames(k, e->NameView());
}

void TJsonAvlTree::Adopt(TJsonAvlEntry* entry) {
  TJsonObject* owner = Owner();
  try {
    owner->NoteOwnParts();  // the entry is a block of the store: the document frees it
    entry->FPtr = detail::TJsonDocument::IntoSlotOf(owner, std::move(entry->FPtr));
  } catch (...) {
    TJsonAvlEntry::Free(entry);
    throw;
  }
}

void TJsonAvlTree::Replace(TJsonMember& member, IJsonObject value) {
  IJsonObject slot = detail::TJsonDocument::IntoSlotOf(Owner(), std::move(value));
  // The old value goes after the new one is in: it may be the same value.
  IJsonObject old = std::exchange(member.FPtr, std::move(slot));
}

int TJsonAvlTree::FlatPlace(std::u16string_view k, uint32_t h) const {
  int lo = 0, hi = FCount;
  while (lo < hi) {
    const int mid = lo + (hi - lo) / 2;
    const TJsonKey* key = FFlat[mid].FKey;
    const int c = h != key->FHash ? (h > key->FHash ? -1 : 1) : CompareNames(k, key->View());
    if (c > 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

TJsonMember* TJsonAvlTree::InsertEntry(TJsonAvlEntry* entry) {
  if (FIsFlat) {
    const int at = FlatPlace(entry->NameView(), entry->FHash);
    if (at < FCount && FFlat[at].Hash() == entry->FHash && CompareNames(entry->NameView(), FFlat[at].NameView()) == 0) {
      // The member keeps its place and takes the new value; the entry goes.
      IJsonObject value = std::move(entry->FPtr);
      TJsonAvlEntry::Free(entry);
      Replace(FFlat[at], std::move(value));
      return &FFlat[at];
    }
    try {
      MakeTree();
    } catch (...) {
      TJsonAvlEntry::Free(entry);
      throw;
    }
  }
  if (Owner()->InDocument()) Adopt(entry);
  entry->FGt = entry->FLt = nullptr;
  entry->FBf = 0;
  // Down to the place of the entry, keeping the path; then back up, adjusting the balance until a
  // subtree keeps its height, with at most one rotation. An AVL tree of 2^31 entries is under 46
  // levels high.
  TJsonAvlEntry* path[64];
  bool left[64];
  int depth = 0;
  for (TJsonAvlEntry* node = FRoot; node;) {
    int c = entry->FHash != node->FHash ? (entry->FHash > node->FHash ? -1 : 1)
                                        : CompareNames(entry->NameView(), node->NameView());
    if (c == 0) {
      std::swap(node->FPtr, entry->FPtr);
      ReleaseEntry(entry, false);
      return node;
    }
    path[depth] = node;
    left[depth] = c < 0;
    ++depth;
    node = c < 0 ? node->FLt : node->FGt;
  }
  if (depth == 0)
    FRoot = entry;
  else if (left[depth - 1])
    path[depth - 1]->FLt = entry;
  else
    path[depth - 1]->FGt = entry;
  ++FCount;
  for (int i = depth - 1; i >= 0; --i) {
    TJsonAvlEntry* node = path[i];
    node->FBf += left[i] ? -1 : 1;
    if (node->FBf == 0) break;                     // as high as before
    if (node->FBf == 1 || node->FBf == -1) continue;  // one higher: the parent learns it
    TJsonAvlEntry* top = RotateFix(node);          // back to its height before the entry
    if (i == 0)
      FRoot = top;
    else if (left[i - 1])
      path[i - 1]->FLt = top;
    else
      path[i - 1]->FGt = top;
    break;
  }
  return entry;
}

namespace {

// The balanced tree over entries [a, a + n), n > 0, which are in table order. The middle entry is
// the root: the earlier side takes the larger half, so a side of m entries is bit_width(m) levels
// high and the two sides differ by at most one level.
TJsonAvlEntry* BuildBalanced(TJsonAvlEntry** a, int n) {
  if (n <= 3) {  // the leaves' level and the one above it, without calls
    for (int i = 0; i < n; ++i) {
      a[i]->FLt = a[i]->FGt = nullptr;
      a[i]->FBf = 0;
    }
    TJsonAvlEntry* root = a[n / 2];
    if (n >= 2) root->FLt = a[0];
    if (n == 3) root->FGt = a[2];
    if (n == 2) root->FBf = -1;
    return root;
  }
  const int before = n / 2;
  const int after = n - before - 1;
  TJsonAvlEntry* root = a[before];
  root->FLt = BuildBalanced(a, before);
  root->FGt = BuildBalanced(a + before + 1, after);
  root->FBf = static_cast<int8_t>(std::bit_width(static_cast<unsigned>(after)) -
                                  std::bit_width(static_cast<unsigned>(before)));
  return root;
}

// Table order of two entries whose hashes are equal (rare): by name.
[[gnu::noinline]] int CompareSameHash(const TJsonAvlEntry* a, const TJsonAvlEntry* b) {
  return CompareNames(a->NameView(), b->NameView());
}

}  // namespace

void TJsonAvlTree::InsertEntries(TJsonAvlEntry** entries, int n) {
  if (n <= 0) return;
  if (FCount) {
    for (int i = 0; i < n; ++i) InsertEntry(entries[i]);
    return;
  }
  FIsFlat = false;
  FRoot = nullptr;
  if (Owner()->InDocument()) {
    int i = 0;
    try {
      for (; i < n; ++i) Adopt(entries[i]);
    } catch (...) {
      // Adopt let go of the entry it failed on; none of the others is in the table.
      for (int j = 0; j < n; ++j)
        if (j != i) TJsonAvlEntry::Free(entries[j]);
      throw;
    }
  }
  // The hash decides almost always; the names only when the hashes are equal.
  auto before = [](const TJsonAvlEntry* a, const TJsonAvlEntry* b) {
    return a->FHash != b->FHash ? a->FHash > b->FHash : CompareSameHash(a, b) < 0;
  };
  // Stable, so that of entries with the same name the last one given stays the last of its run.
  // An object has mostly a few members: insertion sorts them without taking memory.
  constexpr int kInsertionSort = 24;
  bool sameHash = false;  // only entries of equal hashes can have the same name
  if (n <= kInsertionSort) {
    for (int i = 1; i < n; ++i) {
      TJsonAvlEntry* e = entries[i];
      int j = i;
      for (; j > 0 && before(e, entries[j - 1]); --j) entries[j] = entries[j - 1];
      entries[j] = e;
      if (j > 0 && entries[j - 1]->FHash == e->FHash) sameHash = true;
    }
  } else {
    std::stable_sort(entries, entries + n, before);
    for (int i = 1; i < n && !sameHash; ++i) sameHash = entries[i - 1]->FHash == entries[i]->FHash;
  }
  // A run of the same name keeps its first entry with the last one's value, as a put of each in
  // turn leaves it.
  int kept = sameHash ? 0 : n;
  for (int i = 0; i < n && sameHash;) {
    int j = i + 1;
    while (j < n && entries[j]->FHash == entries[i]->FHash && CompareSameHash(entries[i], entries[j]) == 0) ++j;
    if (j - i > 1) {
      std::swap(entries[i]->FPtr, entries[j - 1]->FPtr);
      for (int k = i + 1; k < j; ++k) ReleaseEntry(entries[k], false);
    }
    entries[kept++] = entries[i];
    i = j;
  }
  FRoot = BuildBalanced(entries, kept);
  FCount = kept;
}

TJsonMember* TJsonAvlTree::SearchEntry(std::u16string_view k, TJsonAvlSearchTypes st) const {
  uint32_t h = JsonNameHash(k);
  if (FIsFlat) {
    const int at = FlatPlace(k, h);
    const bool found = at < FCount && FFlat[at].Hash() == h && CompareNames(k, FFlat[at].NameView()) == 0;
    if (found && (st & stEQual)) return &FFlat[at];
    if (st & stLess) return at > 0 ? &FFlat[at - 1] : nullptr;
    const int after = found ? at + 1 : at;
    if (st & stGreater) return after < FCount ? &FFlat[after] : nullptr;
    return nullptr;
  }
  TJsonAvlEntry* e = FRoot;
  TJsonAvlEntry* before = nullptr;
  TJsonAvlEntry* after = nullptr;
  while (e) {
    int c = CompareKeyToEntry(k, h, e);
    if (c == 0) {
      if (st & stEQual) return e;
      TJsonAvlEntry* b = before;
      if (e->FLt) {
        b = e->FLt;
        while (b->FGt) b = b->FGt;
      }
      TJsonAvlEntry* a = after;
      if (e->FGt) {
        a = e->FGt;
        while (a->FLt) a = a->FLt;
      }
      before = b;
      after = a;
      break;
    }
    if (c < 0) {
      after = e;
      e = e->FLt;
    } else {
      before = e;
      e = e->FGt;
    }
  }
  if (st & stLess) return before;
  if (st & stGreater) return after;
  return nullptr;
}

TJsonAvlEntry* TJsonAvlTree::DeleteFrom(TJsonAvlEntry* node, std::u16string_view k, uint32_t h,
                                        TJsonAvlEntry*& removed, bool& shorter) {
  if (!node) {
    shorter = false;
    return nullptr;
  }
  int c = CompareKeyToEntry(k, h, node);
  if (c < 0) {
    node->FLt = DeleteFrom(node->FLt, k, h, removed, shorter);
    if (!shorter) return node;
    node->FBf += 1;
    return FixShorter(node, shorter);
  }
  if (c > 0) {
    node->FGt = DeleteFrom(node->FGt, k, h, removed, shorter);
    if (!shorter) return node;
    node->FBf -= 1;
    return FixShorter(node, shorter);
  }
  removed = node;
  if (!node->FLt || !node->FGt) {
    shorter = true;
    return node->FLt ? node->FLt : node->FGt;
  }
  // Two children: the in-order neighbour from the higher side takes the entry's place.
  TJsonAvlEntry* repl = nullptr;
  if (node->FBf < 0) {
    TJsonAvlEntry* lt = RemoveMax(node->FLt, repl, shorter);
    repl->FLt = lt;
    repl->FGt = node->FGt;
    repl->FBf = node->FBf;
    if (!shorter) return repl;
    repl->FBf += 1;
  } else {
    TJsonAvlEntry* gt = RemoveMin(node->FGt, repl, shorter);
    repl->FGt = gt;
    repl->FLt = node->FLt;
    repl->FBf = node->FBf;
    if (!shorter) return repl;
    repl->FBf -= 1;
  }
  return FixShorter(repl, shorter);
}

IJsonObject TJsonAvlTree::Delete(std::u16string_view k) {
  if (FIsFlat) {
    if (!SearchEntry(k, stEQual)) return {};
    MakeTree();
  }
  TJsonAvlEntry* removed = nullptr;
  bool shorter = false;
  FRoot = DeleteFrom(FRoot, k, JsonNameHash(k), removed, shorter);
  if (!removed) return {};
  IJsonObject v = std::move(removed->FPtr).Counted();
  ReleaseEntry(removed, false);
  --FCount;
  return v;
}

void TJsonAvlTree::ReleaseEntry(TJsonAvlEntry* entry, bool all) {
  if (entry->FPtr && all) entry->FPtr->Clear(true);
  TJsonAvlEntry::Free(entry);
}

void TJsonAvlTree::MakeTree() {
  const int n = FCount;
  // Every entry first, so that a failure leaves the table as it was.
  std::vector<TJsonAvlEntry*> entries(static_cast<std::size_t>(n));
  int made = 0;
  try {
    Owner()->NoteOwnParts();  // the entries are blocks of the store: the document frees them
    for (; made < n; ++made) entries[made] = ::new (pool::Alloc(sizeof(TJsonAvlEntry))) TJsonAvlEntry();
  } catch (...) {
    for (int i = 0; i < made; ++i) pool::Free(entries[i], sizeof(TJsonAvlEntry));
    throw;
  }
  for (int i = 0; i < n; ++i) {
    TJsonAvlEntry* e = entries[i];
    TJsonMember& m = FFlat[i];
    // The key stays where the document keeps it; the value's link or reference moves as it is.
    e->FKey = m.FKey;
    e->FHash = m.FKey->FHash;
    e->FHome = TJsonAvlEntry::kKeyElsewhere;
    e->FPtr = std::move(m.FPtr);
  }
  // The array stays in the document's memory, empty.
  FIsFlat = false;
  FRoot = n ? BuildBalanced(entries.data(), n) : nullptr;
  FCount = n;
}

void TJsonAvlTree::ReleaseFlat(bool all) noexcept {
  TJsonMember* members = FFlat;
  const int n = FCount;
  FIsFlat = false;
  FRoot = nullptr;
  FCount = 0;
  for (int i = 0; i < n; ++i) {
    if (i + 4 < n) __builtin_prefetch(members[i + 4].FPtr.get());
    if (all && members[i].FPtr) members[i].FPtr->Clear(true);
    members[i].FPtr.reset();
  }
}

TJsonObject* TJsonAvlTree::Owner() const noexcept {
  return reinterpret_cast<TJsonObject*>(reinterpret_cast<char*>(const_cast<TJsonAvlTree*>(this)) - sizeof(TJsonObject));
}

template <class Release>
void TJsonAvlTree::ReleaseAll(Release release) {
  TJsonAvlEntry* root = FRoot;
  const int count = FCount;
  FRoot = nullptr;
  FCount = 0;
  if (!root) return;
  // The entries and values of a large document are out of the cache. A table of ordinary size is
  // gathered level by level first, asking for each entry's children and value as it is reached, so
  // that the memory of a whole level arrives at once; then its entries are released.
  constexpr int kGathered = 128;
  if (count <= kGathered) {
    // The entries of a table mostly came from the block store one after the other, so they lie
    // around the root: asking for that neighbourhood at once saves waiting level by level.
    if (count > 2) {
      const int span = count < 12 ? count : 12;
      for (int k = -span; k <= span; ++k)
        __builtin_prefetch(reinterpret_cast<const char*>(root) + k * static_cast<int>(sizeof(TJsonAvlEntry)));
    }
    TJsonAvlEntry* level[kGathered];
    int n = 0;
    bool complete = true;
    level[n++] = root;
    for (int i = 0; i < n && complete; ++i) {
      TJsonAvlEntry* e = level[i];
      __builtin_prefetch(e->FPtr.get());
      for (TJsonAvlEntry* child : {e->FLt, e->FGt}) {
        if (!child) continue;
        if (n == kGathered) {
          complete = false;  // more entries than counted: the walk below takes them all
          break;
        }
        __builtin_prefetch(child);
        level[n++] = child;
      }
    }
    if (complete) {
      for (int i = 0; i < n; ++i) release(level[i]);
      return;
    }
  }
  // Iterative release so that a wide or deep table cannot exhaust the stack. The pending entries
  // are at most one per level of the tree (an AVL tree of 2^31 entries is under 46 levels high);
  // the vector only serves a tree deeper than the local room.
  TJsonAvlEntry* local[96];
  int n = 0;
  std::vector<TJsonAvlEntry*> more;
  auto push = [&](TJsonAvlEntry* e) {
    if (n < static_cast<int>(std::size(local)))
      local[n++] = e;
    else
      more.push_back(e);
  };
  push(root);
  while (n > 0 || !more.empty()) {
    TJsonAvlEntry* e;
    if (!more.empty()) {
      e = more.back();
      more.pop_back();
    } else {
      e = local[--n];
    }
    if (e->FLt) {
      __builtin_prefetch(e->FLt);
      push(e->FLt);
    }
    if (e->FGt) {
      __builtin_prefetch(e->FGt);
      push(e->FGt);
    }
    release(e);
  }
}

void TJsonAvlTree::Clear(bool all) {
  if (FIsFlat) {
    ReleaseFlat(all);
    return;
  }
  ReleaseAll([this, all](TJsonAvlEntry* e) { ReleaseEntry(e, all); });
}

void TJsonAvlTree::Pack(bool all) {
  std::vector<std::u16string> empty;
  ForEach([&](const TJsonMember* e) {
    if (!e->FPtr) empty.push_back(e->Name());
  });
  for (const auto& k : empty) Delete(k);
  if (all) ForEach([&](const TJsonMember* e) { e->FPtr->Pack(true); });
}

// ---- iterator ----------------------------------------------------------------------------------

TJsonMember* TJsonAvlIterator::GetIter() const {
  if (FDepth < 0) return nullptr;
  return FTree->FIsFlat ? &FTree->FFlat[FDepth] : FPath[FDepth];
}

void TJsonAvlIterator::First() {
  FStarted = true;
  FDepth = -1;
  if (!FTree) return;
  if (FTree->FIsFlat) {
    FDepth = FTree->FCount > 0 ? 0 : -1;
    return;
  }
  for (TJsonAvlEntry* e = FTree->FRoot; e && FDepth + 1 < kMaxDepth; e = e->FLt) FPath[++FDepth] = e;
}

void TJsonAvlIterator::Last() {
  FStarted = true;
  FDepth = -1;
  if (!FTree) return;
  if (FTree->FIsFlat) {
    FDepth = FTree->FCount - 1;
    return;
  }
  for (TJsonAvlEntry* e = FTree->FRoot; e && FDepth + 1 < kMaxDepth; e = e->FGt) FPath[++FDepth] = e;
}

void TJsonAvlIterator::Next() {
  if (FDepth < 0) return;
  if (FTree->FIsFlat) {
    if (++FDepth >= FTree->FCount) FDepth = -1;
    return;
  }
  TJsonAvlEntry* cur = FPath[FDepth];
  if (cur->FGt) {
    for (TJsonAvlEntry* e = cur->FGt; e && FDepth + 1 < kMaxDepth; e = e->FLt) FPath[++FDepth] = e;
    return;
  }
  for (;;) {
    TJsonAvlEntry* child = FPath[FDepth--];
    if (FDepth < 0) return;
    if (FPath[FDepth]->FLt == child) return;
  }
}

void TJsonAvlIterator::Prior() {
  if (FDepth < 0) return;
  if (FTree->FIsFlat) {
    --FDepth;
    return;
  }
  TJsonAvlEntry* cur = FPath[FDepth];
  if (cur->FLt) {
    for (TJsonAvlEntry* e = cur->FLt; e && FDepth + 1 < kMaxDepth; e = e->FGt) FPath[++FDepth] = e;
    return;
  }
  for (;;) {
    TJsonAvlEntry* child = FPath[FDepth--];
    if (FDepth < 0) return;
    if (FPath[FDepth]->FGt == child) return;
  }
}

void TJsonAvlIterator::Search(std::u16string_view k, TJsonAvlSearchTypes st) {
  FStarted = true;
  FDepth = -1;
  if (!FTree) return;
  TJsonMember* target = FTree->SearchEntry(k, st);
  if (!target) return;
  if (FTree->FIsFlat) {
    FDepth = static_cast<int>(target - FTree->FFlat);
    return;
  }
  const auto* t = static_cast<const TJsonAvlEntry*>(target);
  for (TJsonAvlEntry* e = FTree->FRoot; e && FDepth + 1 < kMaxDepth;) {
    FPath[++FDepth] = e;
    if (e == t) return;
    int c = t->FHash != e->FHash ? (t->FHash > e->FHash ? -1 : 1) : CompareNames(t->NameView(), e->NameView());
    e = c < 0 ? e->FLt : e->FGt;
  }
}

bool TJsonAvlIterator::MoveNext() {
  if (!FStarted)
    First();
  else
    Next();
  return GetIter() != nullptr;
}

// ---- table -------------------------------------------------------------------------------------

IJsonObject TJsonTableString::GetO(std::u16string_view k) const {
  TJsonMember* e = SearchEntry(k, stEQual);
  return e ? e->FPtr : IJsonObject();
}

void TJsonTableString::Put(std::u16string_view k, uint32_t hash, IJsonObject value) {
  if (FIsFlat) {
    // A value replaced keeps the parsed object's array; a new name needs the tree.
    const int at = FlatPlace(k, hash);
    if (at < FCount && FFlat[at].Hash() == hash && CompareNames(k, FFlat[at].NameView()) == 0) {
      Replace(FFlat[at], std::move(value));
      return;
    }
  }
  InsertEntry(TJsonAvlEntry::Make(k, hash, std::move(value)));
}

void TJsonTableString::PutO(std::u16string_view k, const IJsonObject& value) { Put(k, JsonNameHash(k), value); }

void TJsonTableString::PutOwned(std::u16string_view k, IJsonObject value) {
  Put(k, JsonNameHash(k), std::move(value));
}

void TJsonTableString::PutOwned(std::u16string_view k, uint32_t hash, IJsonObject value) {
  Put(k, hash, std::move(value));
}

bool TJsonTableString::GetB(std::u16string_view k) const {
  IJsonObject v = GetO(k);
  return v ? v->AsBoolean() : false;
}
void TJsonTableString::PutB(std::u16string_view k, bool v) { PutO(k, TJsonObject::Create(v)); }
int64_t TJsonTableString::GetI(std::u16string_view k) const {
  IJsonObject v = GetO(k);
  return v ? v->AsInteger() : 0;
}
void TJsonTableString::PutI(std::u16string_view k, int64_t v) {
  PutO(k, TJsonObject::Create(static_cast<long long>(v)));
}
double TJsonTableString::GetD(std::u16string_view k) const {
  IJsonObject v = GetO(k);
  return v ? v->AsDouble() : 0;
}
void TJsonTableString::PutD(std::u16string_view k, double v) { PutO(k, TJsonObject::Create(v)); }
int64_t TJsonTableString::GetC(std::u16string_view k) const {
  IJsonObject v = GetO(k);
  return v ? v->AsCurrency() : 0;
}
void TJsonTableString::PutC(std::u16string_view k, int64_t v) {
  PutO(k, TJsonObject::CreateCurrency(v));
}
std::u16string TJsonTableString::GetS(std::u16string_view k) const {
  IJsonObject v = GetO(k);
  return v ? v->AsString() : std::u16string();
}
void TJsonTableString::PutS(std::u16string_view k, std::u16string v) {
  PutO(k, TJsonObject::Create(std::move(v)));
}
TJsonMethod TJsonTableString::GetM(std::u16string_view k) const {
  IJsonObject v = GetO(k);
  return v ? v->AsMethod() : TJsonMethod();
}
void TJsonTableString::PutM(std::u16string_view k, TJsonMethod v) {
  PutO(k, TJsonObject::Create(std::move(v)));
}
IJsonObject TJsonTableString::GetN(std::u16string_view k) const {
  IJsonObject v = GetO(k);
  return v ? v : TJsonObject::Create(stNull);
}
void TJsonTableString::PutN(std::u16string_view k, const IJsonObject& value) {
  PutO(k, value ? value : TJsonObject::Create(stNull));
}

IJsonObject TJsonTableString::GetNames() const {
  IJsonObject r = TJsonObject::Create(stArray);
  ForEach([&](const TJsonMember* e) { r->AsArray()->Add(TJsonObject::Create(e->Name())); });
  return r;
}

IJsonObject TJsonTableString::GetValues() const {
  IJsonObject r = TJsonObject::Create(stArray);
  ForEach([&](const TJsonMember* e) { r->AsArray()->Add(e->FPtr); });
  return r;
}

}  // namespace qmjson
