// Arrays: the element slots (allocated with the first element, grown as the capacity rules say,
// or a parsed document's exact slots in its memory until a store goes beyond them), adding,
// inserting, deleting, clearing and packing elements, and the typed gets and puts by index.
//
// An array is edited by its value's thread. An element put into an array of a parsed document
// becomes a link or a counted reference the document lets go of (TJsonDocument::IntoSlotOf); slots
// of a block of their own are noted with the document (NoteOwnParts).

#include <cstddef>
#include <new>
#include <string>
#include <utility>

#include "lib/json/Json.h"
#include "lib/json/JsonAlloc.h"

namespace qmjson {

// ---- array -------------------------------------------------------------------------------------

TJsonArray::~TJsonArray() {
  Clear(false);
  FreeSlots();
}

TJsonObject* TJsonArray::Owner() const noexcept {
  return reinterpret_cast<TJsonObject*>(reinterpret_cast<char*>(const_cast<TJsonArray*>(this)) - sizeof(TJsonObject));
}

void TJsonArray::FreeSlots() noexcept {
  if (!FArray) return;
  for (int i = 0; i < FRoom; ++i) FArray[i].~IJsonObject();
  // The slots of a parsed document's array go with the document's memory.
  if (!FSlotsInDocument) pool::Free(FArray, static_cast<std::size_t>(FRoom) * sizeof(IJsonObject));
  FArray = nullptr;
  FRoom = 0;
  FSlotsInDocument = false;
}

void TJsonArray::Grow(int index) {
  if (index < FRoom) return;
  int cap = FSize;
  if (index >= FSize) cap = FSize * 2 > index + 1 ? FSize * 2 : index + 1;
  // Slots of a block of their own in an array of a parsed document: its document frees them.
  Owner()->NoteOwnParts();
  auto* n = static_cast<IJsonObject*>(pool::Alloc(static_cast<std::size_t>(cap) * sizeof(IJsonObject)));
  for (int i = 0; i < cap; ++i) new (&n[i]) IJsonObject();
  // Links stay links: the elements stay in the same array.
  for (int i = 0; i < FLength; ++i) n[i] = std::move(FArray[i]);
  FreeSlots();
  FArray = n;
  FRoom = FSize = cap;
}

void TJsonArray::Place(int i, IJsonObject v) { FArray[i] = detail::TJsonDocument::IntoSlotOf(Owner(), std::move(v)); }

void TJsonArray::PutO(int index, IJsonObject v) {
  if (index < 0) return;
  Grow(index);
  Place(index, std::move(v));
  if (index >= FLength) FLength = index + 1;
}

IJsonObject TJsonArray::GetO(int index) const {
  if (index < 0 || index >= FLength) return {};
  return FArray[index];
}

int TJsonArray::Add(IJsonObject v) {
  int i = FLength;
  PutO(i, std::move(v));
  return i;
}

void TJsonArray::Insert(int index, IJsonObject v) {
  if (index < 0) return;
  if (index >= FLength) {
    PutO(index, std::move(v));
    return;
  }
  Grow(FLength);
  for (int i = FLength; i > index; --i) FArray[i] = std::move(FArray[i - 1]);
  Place(index, std::move(v));
  ++FLength;
}

IJsonObject TJsonArray::Delete(int index) {
  if (index < 0 || index >= FLength) return {};
  IJsonObject r = std::move(FArray[index]).Counted();
  for (int i = index; i < FLength - 1; ++i) FArray[i] = std::move(FArray[i + 1]);
  FArray[FLength - 1].reset();
  --FLength;
  return r;
}

void TJsonArray::Clear(bool all) {
  for (int i = 0; i < FLength; ++i) {
    // The elements of a large array are out of the cache: ask for the ones a few steps ahead.
    if (i + 4 < FLength) __builtin_prefetch(FArray[i + 4].get());
    if (FArray[i] && all) FArray[i]->Clear(true);
    FArray[i].reset();
  }
  FLength = 0;
}

void TJsonArray::Pack(bool all) {
  int j = 0;
  for (int i = 0; i < FLength; ++i)
    if (FArray[i]) {
      if (i != j) FArray[j] = std::move(FArray[i]);
      ++j;
    }
  for (int i = j; i < FLength; ++i) FArray[i].reset();
  FLength = j;
  if (all)
    for (int i = 0; i < FLength; ++i) FArray[i]->Pack(true);
}

IJsonObject TJsonArray::GetN(int index) const {
  IJsonObject v = GetO(index);
  return v ? v : TJsonObject::Create(stNull);
}
void TJsonArray::PutN(int index, IJsonObject v) {
  PutO(index, v ? std::move(v) : TJsonObject::Create(stNull));
}
bool TJsonArray::GetB(int index) const {
  IJsonObject v = GetO(index);
  return v ? v->AsBoolean() : false;
}
void TJsonArray::PutB(int index, bool v) { PutO(index, TJsonObject::Create(v)); }
int64_t TJsonArray::GetI(int index) const {
  IJsonObject v = GetO(index);
  return v ? v->AsInteger() : 0;
}
void TJsonArray::PutI(int index, int64_t v) { PutO(index, TJsonObject::Create(static_cast<long long>(v))); }
double TJsonArray::GetD(int index) const {
  IJsonObject v = GetO(index);
  return v ? v->AsDouble() : 0;
}
void TJsonArray::PutD(int index, double v) { PutO(index, TJsonObject::Create(v)); }
int64_t TJsonArray::GetC(int index) const {
  IJsonObject v = GetO(index);
  return v ? v->AsCurrency() : 0;
}
void TJsonArray::PutC(int index, int64_t v) { PutO(index, TJsonObject::CreateCurrency(v)); }
std::u16string TJsonArray::GetS(int index) const {
  IJsonObject v = GetO(index);
  return v ? v->AsString() : std::u16string();
}
void TJsonArray::PutS(int index, std::u16string v) { PutO(index, TJsonObject::Create(std::move(v))); }
TJsonMethod TJsonArray::GetM(int index) const {
  IJsonObject v = GetO(index);
  return v ? v->AsMethod() : TJsonMethod();
}
void TJsonArray::PutM(int index, TJsonMethod v) { PutO(index, TJsonObject::Create(std::move(v))); }

}  // namespace qmjson
