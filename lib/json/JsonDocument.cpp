// A parsed document's memory and links: the values made in the document's memory, what holds them
// (links, references, the document's count), the values that die while their document stays, the
// parts that edits give values of a document (noted, to be let go of before the memory goes), and
// the document's end. The rules are TJsonDocument's (JsonDocument.h); the value, its tables and
// arrays reach a document only through NoteOwnParts and TJsonDocument's few calls (ReleaseValue,
// DropLink, IntoSlotOf, Note).

#include <atomic>
#include <cstddef>
#include <mutex>
#include <new>
#include <utility>

#include "lib/json/Json.h"
#include "lib/json/JsonAlloc.h"
#include "lib/json/JsonDocument.h"
#include "lib/json/JsonText.h"

namespace qmjson {

TJsonObject* TJsonObject::NewIn(detail::TJsonDocument& doc, TJsonType jt) {
  auto* v = new (doc.Memory().Alloc(BlockSize(jt, 0))) TJsonObject(jt);
  v->FFlags = kInDocument;
  // Held by the link that the reader gives it, or by the reference to the top value.
  v->FRefCount.store(1, std::memory_order_relaxed);
  return v;
}

TJsonObject* TJsonObject::NewTextIn(detail::TJsonDocument& doc, std::size_t length, char16_t*& units) {
  const uint32_t n = detail::TextLength(length);
  // The value is found by its address (its document), so its block stays within what the
  // memory finds; a longer text has its characters in a block of their own.
  const bool inBlock = BlockSize(stString, n) <= pool::TArena::kMaxOwned;
  auto* v = new (doc.Memory().Alloc(BlockSize(stString, inBlock ? n : 0))) TJsonObject(stString);
  v->FFlags = kInDocument;
  v->FRefCount.store(1, std::memory_order_relaxed);
  TText* t = v->FO.c_string;
  if (inBlock) {
    t->inlineCap = n;
  } else {
    t->data = static_cast<char16_t*>(doc.Memory().Alloc(std::size_t{n} * sizeof(char16_t)));
  }
  t->cap = t->len = n;
  units = t->data;
  return v;
}

void TJsonObject::NoteOwnParts() {
  if (!(FFlags & kInDocument) || (FState & kNoted)) return;
  detail::TJsonDocument::Of(this)->Note(this);
  FState |= kNoted;
}

namespace detail {

TJsonDocument* TJsonDocument::Make() { return new TJsonDocument(); }

void TJsonDocument::Discard(TJsonDocument* doc) noexcept { Destroy(doc); }

void TJsonDocument::Note(TJsonObject* v) {
  // Values of one document are edited by different threads at once.
  std::lock_guard<std::mutex> hold(fNotedLock);
  fNoted.push_back(v);
}

void TJsonDocument::ReleaseValue(TJsonObject* v) noexcept {
  TJsonDocument* doc = Of(v);
  // Held by this reference alone, the document cannot be reached by another thread: it goes
  // whole, whatever its values count.
  if (doc->fRefs.load(std::memory_order_acquire) == 1) {
    Destroy(doc);
    return;
  }
  // The document stays meanwhile: this reference still counts on it.
  if (v->FRefCount.fetch_sub(1, std::memory_order_acq_rel) == 1) Die(v);
  doc->Release();
}

void TJsonDocument::DropLink(TJsonObject* v) noexcept {
  TJsonDocument* doc = Of(v);
  if (doc->fGoing) return;
  // The link that goes is held by a value being edited or dying, whose thread holds the document.
  // Held by this link alone, the value cannot be reached by another thread.
  if (v->FRefCount.load(std::memory_order_acquire) == 1 || v->FRefCount.fetch_sub(1, std::memory_order_acq_rel) == 1)
    Die(v);
}

void TJsonDocument::Die(TJsonObject* v) noexcept {
  // Its table, list, text or method goes: the links it held (values of the document that may die
  // in turn), its references to values elsewhere, its blocks. A value the document noted is
  // visited again at the end, empty then.
  const TJsonType type = v->FDataType;
  const uint8_t flags = v->FFlags;
  v->~TJsonObject();
  ::new (v) TJsonObject(type);
  v->FFlags = flags;
}

IJsonObject TJsonDocument::IntoSlotOf(TJsonObject* owner, IJsonObject v) {
  TJsonObject* p = v.get();
  if (!owner->InDocument() || !p) return std::move(v).Counted();
  if (p->InDocument() && Of(p) == Of(owner)) {
    if (v.IsLink()) return v;  // moved within the document
    // The reference's count on the value stays as the link's; the document counts one less. The
    // owner's holder holds the document meanwhile, so its count stays above 0.
    v.bits_ = 0;
    Of(owner)->fRefs.fetch_sub(1, std::memory_order_relaxed);
    return IJsonObject::Link(p);
  }
  owner->NoteOwnParts();  // a counted reference that the document lets go of when it goes
  return std::move(v).Counted();
}

void TJsonDocument::Destroy(TJsonDocument* doc) noexcept {
  // No one holds a value of the document: what edits gave values of their own (blocks, references
  // to values elsewhere) goes first, then the memory. The links between its values count nothing
  // now: the memory takes them all.
  doc->fGoing = true;
  for (TJsonObject* v : doc->fNoted) v->~TJsonObject();
  delete doc;
}

TJsonDocument::~TJsonDocument() = default;

}  // namespace detail

}  // namespace qmjson
