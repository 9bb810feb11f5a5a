#pragma once
// The run-time library's small container classes, registered with the reflection layer so that the
// JSON mapping, the storage layer and the serialiser recognise them by class:
// - TPersistent: the plain base of objects whose published properties are stored or copied;
// - TCollection and TCollectionItem: an owning list of items of one registered item class;
// - TStrings and TStringList: texts (UTF-8) each with an optional object, not owned;
// - TList (instances, not owned) and TObjectList (owning them unless told otherwise).
// None of them locks: an instance belongs to one thread at a time, as its owner arranges.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/typeinfo/TypeInfo.h"

namespace plat {

class TPersistent : public TObject {};
QM_DECLARE_TYPEINFO(TPersistent);

class TCollection;

class TCollectionItem : public TPersistent {
 public:
  TCollectionItem() = default;
  // An item freed by its owner's code leaves the collection first.
  ~TCollectionItem() override;
  TCollectionItem(const TCollectionItem&) = delete;
  TCollectionItem& operator=(const TCollectionItem&) = delete;

  TCollection* Collection() const { return fCollection; }
  // The position in the collection, -1 outside one.
  int32_t Index() const;
  // A number unique within the collection, given when the item is added (0 outside one).
  int32_t ID() const { return fID; }

 private:
  friend class TCollection;
  TCollection* fCollection = nullptr;
  int32_t fID = 0;
};
QM_DECLARE_TYPEINFO(TCollectionItem);

class TCollection : public TPersistent {
 public:
  // Items are made of aItemClass, which must be TCollectionItem or a registered descendant that
  // can be created; TCollectionItem when none is given.
  explicit TCollection(const TClassInfo* aItemClass = nullptr);
  ~TCollection() override;
  TCollection(const TCollection&) = delete;
  TCollection& operator=(const TCollection&) = delete;

  // A new item of the item class at the end; null when the class cannot be created.
  TCollectionItem* Add();
  // A new item at position Index (0..Count); null when the class cannot be created or Index is
  // outside that range.
  TCollectionItem* Insert(int32_t Index);
  // Swaps the items at two positions; nothing when either is outside the range.
  void Exchange(int32_t Index1, int32_t Index2);
  // Frees the item at that position; nothing outside the range.
  void Delete(int32_t Index);
  void Clear();
  int32_t Count() const { return static_cast<int32_t>(fItems.size()); }
  // Null outside the range.
  TCollectionItem* Items(int32_t Index) const;
  const TClassInfo* ItemClass() const { return fItemClass; }

  // Brackets a series of changes; Changed runs when the outermost bracket closes.
  void BeginUpdate() { ++fUpdateCount; }
  void EndUpdate();
  int32_t UpdateCount() const { return fUpdateCount; }

 protected:
  // Called after a change made outside an update bracket, and when the last bracket closes.
  virtual void Changed() {}

 private:
  friend class TCollectionItem;
  void Detach(TCollectionItem* Item);
  void NotifyChanged();

  const TClassInfo* fItemClass;
  std::vector<TCollectionItem*> fItems;
  int32_t fNextID = 0;
  int32_t fUpdateCount = 0;
};
QM_DECLARE_TYPEINFO(TCollection);

// Texts with an optional object each. The list never frees its objects.
class TStrings : public TPersistent {
 public:
  virtual int32_t Count() const = 0;
  // Empty / null outside the range; writes outside the range are ignored.
  virtual std::string Get(int32_t Index) const = 0;
  virtual void Put(int32_t Index, const std::string& Text) = 0;
  virtual TObject* GetObject(int32_t Index) const = 0;
  virtual void PutObject(int32_t Index, TObject* Object) = 0;
  // Inserts before Index (0..Count).
  virtual void InsertObject(int32_t Index, const std::string& Text, TObject* Object) = 0;
  virtual void Delete(int32_t Index) = 0;
  virtual void Clear() = 0;

  int32_t Add(const std::string& Text) { return AddObject(Text, nullptr); }
  int32_t AddObject(const std::string& Text, TObject* Object);
  void AddStrings(const TStrings& Source);
  // Replaces the lines with those of Source (a published list property's setter); nothing for
  // nullptr or the list itself.
  void Assign(const TStrings* Source);
  // The first text equal to Text (ASCII letter case ignored unless CaseSensitive); -1 when absent.
  int32_t IndexOf(std::string_view Text) const;
  int32_t IndexOfObject(const TObject* Object) const;
  // Every text followed by CR LF.
  std::string Text() const;
  // Replaces the content by the lines of Text (CR LF, LF or CR end a line; no empty last line).
  void SetText(std::string_view Text);

  void BeginUpdate() { ++fUpdateCount; }
  void EndUpdate() { if (fUpdateCount > 0) --fUpdateCount; }
  int32_t UpdateCount() const { return fUpdateCount; }
  bool CaseSensitive = false;

 private:
  int32_t fUpdateCount = 0;
};
QM_DECLARE_TYPEINFO(TStrings);

class TStringList : public TStrings {
 public:
  int32_t Count() const override { return static_cast<int32_t>(fItems.size()); }
  std::string Get(int32_t Index) const override;
  // The text where the list keeps it, for reading it without a copy (empty outside the range);
  // valid until the list changes.
  std::string_view View(int32_t Index) const {
    return InRange(Index) ? std::string_view(fItems[Index].first) : std::string_view();
  }
  void Put(int32_t Index, const std::string& Text) override;
  TObject* GetObject(int32_t Index) const override;
  void PutObject(int32_t Index, TObject* Object) override;
  void InsertObject(int32_t Index, const std::string& Text, TObject* Object) override;
  void Delete(int32_t Index) override;
  void Clear() override { fItems.clear(); }

 private:
  bool InRange(int32_t Index) const { return Index >= 0 && Index < Count(); }
  std::vector<std::pair<std::string, TObject*>> fItems;
};
QM_DECLARE_TYPEINFO(TStringList);

// Instances the list does not own.
class TList : public TObject {
 public:
  TList() = default;
  TList(const TList&) = delete;
  TList& operator=(const TList&) = delete;

  int32_t Add(TObject* Item);
  void Insert(int32_t Index, TObject* Item);
  // Removes the entry at that position (freeing it when the list owns its objects).
  void Delete(int32_t Index);
  // Removes the first entry holding Item; its former position, -1 when absent.
  int32_t Remove(TObject* Item);
  // Removes the first entry holding Item without freeing it; Item, or null when absent.
  TObject* Extract(TObject* Item);
  void Clear();
  int32_t Count() const { return static_cast<int32_t>(fItems.size()); }
  TObject* Items(int32_t Index) const;
  int32_t IndexOf(const TObject* Item) const;
  ~TList() override;

 protected:
  // Called for an entry leaving the list through Delete, Remove, Clear or destruction.
  virtual void Released(TObject* Item) {}
  std::vector<TObject*> fItems;
};
QM_DECLARE_TYPEINFO(TList);

class TObjectList : public TList {
 public:
  explicit TObjectList(bool aOwnsObjects = true) : OwnsObjects(aOwnsObjects) {}
  ~TObjectList() override;
  bool OwnsObjects;

 protected:
  void Released(TObject* Item) override;
};
QM_DECLARE_TYPEINFO(TObjectList);

// ---- components ---------------------------------------------------------------------------------

enum TComponentStateItem { csLoading, csReading, csWriting, csDestroying, csDesigning };
enum TOperation { opInsert, opRemove };

// A named object with an owner: the owner frees what it owns, and components that asked for it are
// told (Notification) when another component is inserted into their owner or is being destroyed.
// Loading is a state the form reader brackets with BeginLoading/EndLoading; EndLoading calls Loaded
// on the component and everything it owns. Main thread only.
class TComponent : public TPersistent {
 public:
  explicit TComponent(TComponent* AOwner = nullptr);
  // Notifies, frees the owned components (last first) and leaves the owner.
  ~TComponent() override;
  TComponent(const TComponent&) = delete;
  TComponent& operator=(const TComponent&) = delete;

  TComponent* Owner() const { return fOwner; }
  const std::string& Name() const { return fName; }
  void SetName(const std::string& NewName) { fName = NewName; }
  int32_t ComponentCount() const { return static_cast<int32_t>(fComponents.size()); }
  TComponent* Components(int32_t Index) const;
  // An owned component by name (ASCII case ignored); null when none.
  TComponent* FindComponent(std::string_view AName) const;

  bool HasState(TComponentStateItem s) const { return (fState >> s) & 1u; }
  void SetDesigning(bool Value);
  // Puts this component and every owned one into the loading state / takes them out and calls Loaded.
  void BeginLoading();
  void EndLoading();

  // Asks to be told when AComponent is destroyed; undone by RemoveFreeNotification.
  void FreeNotification(TComponent* AComponent);
  void RemoveFreeNotification(TComponent* AComponent);

 protected:
  virtual void Loaded();
  virtual void Notification(TComponent* AComponent, TOperation Operation);
  void SetState(TComponentStateItem s, bool on) {
    if (on) fState |= 1u << s; else fState &= ~(1u << s);
  }

 private:
  void InsertComponent(TComponent* AComponent);
  void RemoveComponent(TComponent* AComponent);

  TComponent* fOwner = nullptr;
  std::string fName;
  std::vector<TComponent*> fComponents;
  std::vector<TComponent*> fFreeNotifies;
  uint32_t fState = 0;
};
QM_DECLARE_TYPEINFO(TComponent);

}  // namespace plat
