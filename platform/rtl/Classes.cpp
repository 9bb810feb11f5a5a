/*
 * Provides containers and ownership trees built on plain pointers: a collection that creates and
 * deletes its own items, string lists with an object beside each text, object lists, and
 * components that own other components. Collection items and components unlink themselves in their
 * destructors, so their owners empty themselves by deleting the last entry until none is left. A
 * collection reports changes through Changed, held back while its update count is above zero. The
 * text operations of TStrings rest on primitives that TStringList implements over a vector, and
 * components hear of each other's arrival and departure through Notification.
 */
#include "platform/rtl/Classes.h"

#include <algorithm>

#include "platform/typeinfo/Describe.h"

namespace plat {

BOOST_DESCRIBE_STRUCT(TPersistent, (TObject), ())
QM_TYPEINFO_CLASS(TPersistent, "Classes")
BOOST_DESCRIBE_STRUCT(TCollectionItem, (TPersistent), ())
QM_TYPEINFO_CLASS(TCollectionItem, "Classes")
BOOST_DESCRIBE_STRUCT(TCollection, (TPersistent), ())
QM_TYPEINFO_CLASS(TCollection, "Classes")
BOOST_DESCRIBE_STRUCT(TStrings, (TPersistent), ())
QM_TYPEINFO_CLASS(TStrings, "Classes")
BOOST_DESCRIBE_STRUCT(TStringList, (TStrings), ())
QM_TYPEINFO_CLASS(TStringList, "Classes")
BOOST_DESCRIBE_STRUCT(TList, (TObject), ())
QM_TYPEINFO_CLASS(TList, "Classes")
BOOST_DESCRIBE_STRUCT(TObjectList, (TList), ())
QM_TYPEINFO_CLASS(TObjectList, "Classes")
BOOST_DESCRIBE_STRUCT(TComponent, (TPersistent), ())
QM_TYPEINFO_CLASS_WITH(TComponent, "Classes", [](auto& b) {
  b.template Property<&TComponent::Name, &TComponent::SetName>("Name");
})

// ---- collections --------------------------------------------------------------------------------

TCollectionItem::~TCollectionItem() {
  if (fCollection) fCollection->Detach(this);
}

// The position is searched for on each call, since Exchange, Insert and Detach move items without
// telling them. An item outside a collection gives -1.
int32_t TCollectionItem::Index() const {
  if (!fCollection) return -1;
  const auto& items = fCollection->fItems;
  auto it = std::find(items.begin(), items.end(), this);
  return it == items.end() ? -1 : static_cast<int32_t>(it - items.begin());
}

TCollection::TCollection(const TClassInfo* aItemClass)
    : fItemClass(aItemClass ? aItemClass : ClassInfoFor<TCollectionItem>()) {}

TCollection::~TCollection() {
  ++fUpdateCount;  // no change notifications while being destroyed
  Clear();
}

// Creates the item through the class info, so the collection can hold a descendant chosen at run
// time. Gives nullptr, with the list unchanged, when the class has no Create or does not descend
// from TCollectionItem.
TCollectionItem* TCollection::Add() {
  if (!fItemClass->Create || !fItemClass->InheritsFrom(ClassInfoFor<TCollectionItem>())) return nullptr;
  auto* item = dynamic_cast<TCollectionItem*>(fItemClass->Create());
  if (!item) return nullptr;
  item->fCollection = this;
  // The counter is not turned back by Delete or Clear, so an ID is not an index: add three items,
  // delete the first, and the next has index 2 but an ID three above the deleted one's.
  item->fID = fNextID++;
  fItems.push_back(item);
  NotifyChanged();
  return item;
}

TCollectionItem* TCollection::Insert(int32_t Index) {
  if (Index < 0 || Index > Count()) return nullptr;
  TCollectionItem* item = Add();
  if (!item) return nullptr;
  // Add has put the new item last, so it is taken off there and put in at Index: with A, B and
  // Index 1 the list goes from A, B, N to A, N, B. Index equal to Count() leaves it last.
  fItems.pop_back();
  fItems.insert(fItems.begin() + Index, item);
  return item;
}

void TCollection::Exchange(int32_t Index1, int32_t Index2) {
  if (Index1 < 0 || Index1 >= Count() || Index2 < 0 || Index2 >= Count()) return;
  std::swap(fItems[Index1], fItems[Index2]);
}

void TCollection::Delete(int32_t Index) {
  if (Index < 0 || Index >= Count()) return;
  delete fItems[Index];  // the item detaches itself
}

void TCollection::Clear() {
  if (fItems.empty()) return;
  // Each delete comes back through Detach, which shortens fItems and so ends the loop. The raised
  // count folds their notifications into the one from EndUpdate; in the destructor the count goes
  // 1, 2, 1 and Changed is not called at all.
  ++fUpdateCount;
  while (!fItems.empty()) delete fItems.back();
  EndUpdate();
}

TCollectionItem* TCollection::Items(int32_t Index) const {
  return Index >= 0 && Index < Count() ? fItems[Index] : nullptr;
}

// Only the outermost call reports, whether or not anything changed in between. A call without a
// matching begin is ignored, so the count cannot drop below zero here.
void TCollection::EndUpdate() {
  if (fUpdateCount <= 0) return;
  if (--fUpdateCount == 0) Changed();
}

// Unlinks without deleting. The cleared back pointer keeps the item's destructor from detaching it
// a second time.
void TCollection::Detach(TCollectionItem* Item) {
  auto it = std::find(fItems.begin(), fItems.end(), Item);
  if (it == fItems.end()) return;
  fItems.erase(it);
  Item->fCollection = nullptr;
  NotifyChanged();
}

void TCollection::NotifyChanged() {
  if (fUpdateCount == 0) Changed();
}

// ---- strings ------------------------------------------------------------------------------------

int32_t TStrings::AddObject(const std::string& Text, TObject* Object) {
  int32_t index = Count();
  InsertObject(index, Text, Object);
  return index;
}

void TStrings::AddStrings(const TStrings& Source) {
  BeginUpdate();
  for (int32_t i = 0; i < Source.Count(); ++i) AddObject(Source.Get(i), Source.GetObject(i));
  EndUpdate();
}

// Assigning a list to itself must stop here, as Clear would empty the source before it is copied.
// Objects are carried over as pointers, so both lists then refer to the same ones.
void TStrings::Assign(const TStrings* Source) {
  if (!Source || Source == this) return;
  Clear();
  AddStrings(*Source);
}

int32_t TStrings::IndexOf(std::string_view Text) const {
  for (int32_t i = 0; i < Count(); ++i) {
    std::string s = Get(i);
    if (CaseSensitive ? s == Text : SameTextAscii(s, Text)) return i;
  }
  return -1;
}

int32_t TStrings::IndexOfObject(const TObject* Object) const {
  for (int32_t i = 0; i < Count(); ++i)
    if (GetObject(i) == Object) return i;
  return -1;
}

// The last line gets its line end too, which lets SetText tell an empty list ("") from a list of
// one empty line ("\r\n").
std::string TStrings::Text() const {
  std::string out;
  for (int32_t i = 0; i < Count(); ++i) {
    out += Get(i);
    out += "\r\n";
  }
  return out;
}

void TStrings::SetText(std::string_view Text) {
  BeginUpdate();
  Clear();
  size_t i = 0;
  while (i < Text.size()) {
    size_t j = i;
    while (j < Text.size() && Text[j] != '\r' && Text[j] != '\n') ++j;
    Add(std::string(Text.substr(i, j - i)));
    // Takes \r\n, a lone \r or a lone \n as one line end. "a\r\n\nb" gives "a", "" and "b"; a line
    // end at the very end of the text adds no empty line.
    if (j < Text.size() && Text[j] == '\r') ++j;
    if (j < Text.size() && Text[j] == '\n') ++j;
    i = j;
  }
  EndUpdate();
}

std::string TStringList::Get(int32_t Index) const {
  return InRange(Index) ? fItems[Index].first : std::string();
}

void TStringList::Put(int32_t Index, const std::string& Text) {
  if (InRange(Index)) fItems[Index].first = Text;
}

TObject* TStringList::GetObject(int32_t Index) const {
  return InRange(Index) ? fItems[Index].second : nullptr;
}

void TStringList::PutObject(int32_t Index, TObject* Object) {
  if (InRange(Index)) fItems[Index].second = Object;
}

// Out-of-range positions are moved to the nearest end, unlike in Put and PutObject, which ignore
// them.
void TStringList::InsertObject(int32_t Index, const std::string& Text, TObject* Object) {
  Index = std::clamp(Index, 0, Count());
  fItems.insert(fItems.begin() + Index, {Text, Object});
}

void TStringList::Delete(int32_t Index) {
  if (InRange(Index)) fItems.erase(fItems.begin() + Index);
}

// ---- lists --------------------------------------------------------------------------------------

int32_t TList::Add(TObject* Item) {
  fItems.push_back(Item);
  return Count() - 1;
}

void TList::Insert(int32_t Index, TObject* Item) {
  Index = std::clamp(Index, 0, Count());
  fItems.insert(fItems.begin() + Index, Item);
}

void TList::Delete(int32_t Index) {
  if (Index < 0 || Index >= Count()) return;
  TObject* item = fItems[Index];
  // The entry leaves the list before Released, which may delete the object, so code run by its
  // destructor no longer finds it here.
  fItems.erase(fItems.begin() + Index);
  Released(item);
}

int32_t TList::Remove(TObject* Item) {
  int32_t i = IndexOf(Item);
  Delete(i);
  return i;
}

// Skips Released, so even an owning list hands the object over undeleted and the caller must see
// to it.
TObject* TList::Extract(TObject* Item) {
  int32_t i = IndexOf(Item);
  if (i < 0) return nullptr;
  fItems.erase(fItems.begin() + i);
  return Item;
}

void TList::Clear() {
  // The list is already empty while the items are released, so a destructor that looks into it
  // meets no half-deleted contents.
  std::vector<TObject*> items;
  items.swap(fItems);
  for (TObject* item : items) Released(item);
}

TObject* TList::Items(int32_t Index) const {
  return Index >= 0 && Index < Count() ? fItems[Index] : nullptr;
}

int32_t TList::IndexOf(const TObject* Item) const {
  auto it = std::find(fItems.begin(), fItems.end(), Item);
  return it == fItems.end() ? -1 : static_cast<int32_t>(it - fItems.begin());
}

TList::~TList() = default;

// Clear has to run here: once the base destructor runs, calls to Released no longer reach the
// override below that deletes.
TObjectList::~TObjectList() { Clear(); }

void TObjectList::Released(TObject* Item) {
  if (OwnsObjects) delete Item;
}

// ---- components ---------------------------------------------------------------------------------

TComponent::TComponent(TComponent* AOwner) {
  // Runs before any derived constructor body, so those notified of the insertion see an object
  // that is still only a TComponent.
  if (AOwner) AOwner->InsertComponent(this);
}

TComponent::~TComponent() {
  SetState(csDestroying, true);
  // Everyone who asked is told first, while this object is still whole.
  while (!fFreeNotifies.empty()) {
    // Both sides of the link are cut before the call, so c may itself be destroyed in response
    // without reaching back here. Taking the last entry anew each time lets the list change
    // meanwhile.
    TComponent* c = fFreeNotifies.back();
    fFreeNotifies.pop_back();
    auto& back = c->fFreeNotifies;
    back.erase(std::remove(back.begin(), back.end(), this), back.end());
    c->Notification(this, opRemove);
  }
  while (!fComponents.empty()) delete fComponents.back();
  // The owner then tells the remaining siblings as well, so a sibling that was also linked by
  // FreeNotification hears opRemove twice.
  if (fOwner) fOwner->RemoveComponent(this);
}

TComponent* TComponent::Components(int32_t Index) const {
  return Index >= 0 && Index < ComponentCount() ? fComponents[static_cast<size_t>(Index)] : nullptr;
}

TComponent* TComponent::FindComponent(std::string_view AName) const {
  // Unnamed components have an empty name and would otherwise match.
  if (AName.empty()) return nullptr;
  for (TComponent* c : fComponents)
    if (SameTextAscii(c->fName, AName)) return c;
  return nullptr;
}

void TComponent::InsertComponent(TComponent* AComponent) {
  fComponents.push_back(AComponent);
  AComponent->fOwner = this;
  for (TComponent* c : fComponents)
    if (c != AComponent) c->Notification(AComponent, opInsert);
  Notification(AComponent, opInsert);
}

// Ends ownership without deleting. The owner hears of it first, then the components still in the
// list; the removed one is not told.
void TComponent::RemoveComponent(TComponent* AComponent) {
  fComponents.erase(std::remove(fComponents.begin(), fComponents.end(), AComponent), fComponents.end());
  AComponent->fOwner = nullptr;
  Notification(AComponent, opRemove);
  for (TComponent* c : fComponents) c->Notification(AComponent, opRemove);
}

void TComponent::SetDesigning(bool Value) {
  SetState(csDesigning, Value);
  for (TComponent* c : fComponents) c->SetDesigning(Value);
}

void TComponent::BeginLoading() {
  SetState(csLoading, true);
  for (TComponent* c : fComponents) c->BeginLoading();
}

void TComponent::EndLoading() {
  // Owned components finish first, so Loaded can rely on them being loaded, and it runs with this
  // component's own csLoading already cleared.
  for (TComponent* c : fComponents) c->EndLoading();
  SetState(csLoading, false);
  Loaded();
}

void TComponent::Loaded() {}
void TComponent::Notification(TComponent*, TOperation) {}

// The link is kept on both sides, once each: whichever of the two is destroyed first notifies the
// other and removes itself from its list, so no dangling pointer stays behind.
void TComponent::FreeNotification(TComponent* AComponent) {
  if (!AComponent || AComponent == this) return;
  if (std::find(fFreeNotifies.begin(), fFreeNotifies.end(), AComponent) == fFreeNotifies.end())
    fFreeNotifies.push_back(AComponent);
  auto& back = AComponent->fFreeNotifies;
  if (std::find(back.begin(), back.end(), this) == back.end()) back.push_back(this);
}

void TComponent::RemoveFreeNotification(TComponent* AComponent) {
  if (!AComponent) return;
  fFreeNotifies.erase(std::remove(fFreeNotifies.begin(), fFreeNotifies.end(), AComponent), fFreeNotifies.end());
  auto& back = AComponent->fFreeNotifies;
  back.erase(std::remove(back.begin(), back.end(), this), back.end());
}

}  // namespace plat
