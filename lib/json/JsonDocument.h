#pragma once
// A parsed document: the memory its values are cut from, and the links between them. Json.h
// includes this header (a value's reference counts on its document); the value's side of it (the
// link mark of IJsonObject, a value's flags, NewIn and NoteOwnParts) is declared with the value.
//
// Any thread: the document's count and its list of noted values are shared by the threads that edit
// its values (each value by one thread at a time).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "lib/json/JsonAlloc.h"

namespace qmjson {

class IJsonObject;
class TJsonObject;

namespace detail {

// The memory of a parsed document and the links between its values (JsonDocument.cpp).
//
// The document's values, member arrays, element lists, keys and texts are cut in order from one
// arena; the arena goes as a whole when the last reference from outside to any of its values goes
// (fRefs counts them), without a walk over the values. Only values that an edit gave a part of
// their own (a block, a counted reference to a value elsewhere) are visited first, and those were
// noted as the edit happened; edits of different values may happen on different threads at once.
//
// Each value also counts what holds it (FRefCount: its links and its references). A value whose
// count falls to 0 while the document stays is reached by no one: it dies, letting go at once of
// its links (which may let more values die) and of what it held from outside the document. So a
// value that holds, from outside, a value of the document and is held by it alone goes when the
// document's other holders go, and takes its reference with it: no document is kept by what its
// values hold of each other. Only that dying walks values; a document released by its last holder
// goes without it.
class TJsonDocument {
 public:
  // A new document's memory, no reference taken yet.
  static TJsonDocument* Make();
  // Gives up a document that no reference reached (a text given up on).
  static void Discard(TJsonDocument* doc) noexcept;
  static TJsonDocument* Of(const TJsonObject* v) noexcept {
    return static_cast<TJsonDocument*>(pool::TArena::OwnerOf(v));
  }

  pool::TArena& Memory() noexcept { return fMemory; }
  void AddRef() noexcept { fRefs.fetch_add(1, std::memory_order_relaxed); }
  int32_t Refs() const noexcept { return fRefs.load(std::memory_order_relaxed); }
  // A reference to the value `v` of a document goes.
  static void ReleaseValue(TJsonObject* v) noexcept;
  // A link to `v` goes (nothing once the document's memory is going).
  static void DropLink(TJsonObject* v) noexcept;
  // The reference `v` as a slot of `owner` keeps it: a link when it is a value of owner's document
  // (its count on the document taken off), else a counted reference that owner's document lets go
  // of when it goes.
  static IJsonObject IntoSlotOf(TJsonObject* owner, IJsonObject v);
  // Keeps `v` for the visit before the memory goes (once per value; any thread).
  void Note(TJsonObject* v);
  // Bytes of memory the document holds.
  std::size_t Bytes() const noexcept { return fMemory.Bytes(); }

 private:
  TJsonDocument() noexcept : fMemory(this) {}
  ~TJsonDocument();
  static void Destroy(TJsonDocument* doc) noexcept;
  void Release() noexcept {
    // Held by this reference alone, the document cannot be reached by another thread.
    if (fRefs.load(std::memory_order_acquire) == 1 || fRefs.fetch_sub(1, std::memory_order_acq_rel) == 1)
      Destroy(this);
  }
  // `v` is held by nothing: it lets go of its parts and stays an empty value.
  static void Die(TJsonObject* v) noexcept;

  std::atomic<int32_t> fRefs{0};
  bool fGoing = false;  // the memory is going: links no longer count
  pool::TArena fMemory;
  std::mutex fNotedLock;
  std::vector<TJsonObject*> fNoted;
};

}  // namespace detail

}  // namespace qmjson
