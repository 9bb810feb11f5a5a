#pragma once
// TRawUTF8List: a list of UTF-8 texts with an optional object per text, name=value access through a
// separator byte, import and export of delimited text, and a change event that can be suspended
// while several changes are made. TRawUTF8ListHashed adds a hash index for exact lookups.
//
// The list does not own its objects: deleting, clearing or freeing it never frees them.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/orm/KorDynArrayHashed.h"
#include "lib/orm/KorTypes.h"

namespace kor {

using TNotifyEvent = std::function<void(plat::TObject* Sender)>;

class TRawUTF8List : public plat::TObject {
 public:
  TRawUTF8List() = default;
  ~TRawUTF8List() override;
  TRawUTF8List(const TRawUTF8List&) = delete;
  TRawUTF8List& operator=(const TRawUTF8List&) = delete;

  int32_t Add(const RawUTF8& aText) { return AddObject(aText, nullptr); }
  // Grows the storage by 256 entries when full; returns the new index.
  int32_t AddObject(const RawUTF8& aText, plat::TObject* aObject);
  // Every text of List with its object, as one change.
  void AddRawUTF8List(const TRawUTF8List* List);
  // Nothing for an index outside 0..Count-1.
  void Delete(int32_t Index);
  // Deletes the entry IndexOfName finds; its former index, -1 when absent.
  int32_t DeleteFromName(const RawUTF8& Name);
  // Releases all storage.
  void Clear();

  // Empty / null outside the range; writes outside the range are ignored.
  RawUTF8 Get(int32_t Index) const;
  void Put(int32_t Index, const RawUTF8& Value);
  plat::TObject* GetObject(int32_t Index) const;
  void PutObject(int32_t Index, plat::TObject* Value);

  int32_t Count() const { return fCount; }
  const TRawUTF8DynArray& ListPtr() const { return fList; }
  // Empty until an object is stored.
  const std::vector<plat::TObject*>& ObjectPtr() const { return fObjects; }
  int32_t Capacity() const { return static_cast<int32_t>(fList.size()); }
  // Above 0: lowers the count to it and grows (never shrinks) the storage; 0 or less releases it.
  // No change event.
  void SetCapacity(int32_t Value);

  // First index of exactly that text (case-sensitive), -1 when absent.
  virtual int32_t IndexOf(const RawUTF8& aText);
  // First text starting with the name (ASCII case ignored, first 250 bytes) and the separator.
  int32_t IndexOfName(const RawUTF8& Name) const;
  int32_t IndexOfObject(const plat::TObject* aObject) const;
  // The text before / after the first separator; empty without one or outside the range.
  RawUTF8 GetName(int32_t Index) const;
  RawUTF8 GetValueAt(int32_t Index) const;
  RawUTF8 GetValue(const RawUTF8& Name) const { return GetValueAt(IndexOfName(Name)); }
  // Replaces the entry of that name by Name + separator + Value, or adds it.
  void SetValue(const RawUTF8& Name, const RawUTF8& Value);
  // When the name exists: Value gets its value (and the entry goes with ThenDelete); true.
  bool UpdateValue(const RawUTF8& Name, RawUTF8& Value, bool ThenDelete);

  // The texts joined by Delimiter (none after the last).
  RawUTF8 GetText(std::string_view Delimiter = "\r\n") const;
  // Replaces the content by the pieces of aText (up to its zero byte) between delimiters: a
  // delimiter at the very end gives no empty last piece, an empty text one empty piece; an empty
  // delimiter only clears.
  void SetText(const RawUTF8& aText, std::string_view Delimiter = "\r\n");
  RawUTF8 Text() const { return GetText(); }
  // The file's lines (CR LF), a leading UTF-8 byte-order mark skipped; a file that cannot be read
  // or is empty leaves the list unchanged.
  void LoadFromFile(const std::string& FileName);

  // Nested pairs give one change event, at the outermost EndUpdate, when something changed.
  void BeginUpdate();
  void EndUpdate();
  const TNotifyEvent& OnChange() const { return fOnChange; }
  void SetOnChange(TNotifyEvent aOnChange) { fOnChange = std::move(aOnChange); }
  char NameValueSep() const { return fNameValueSep; }
  void SetNameValueSep(char aSep) { fNameValueSep = aSep; }

 protected:
  // After every modification: fires OnChange.
  virtual void Changed();

  TNotifyEvent fOnChange;
  TNotifyEvent fOnChangeHidden;
  bool fOnChangeTrigerred = false;
  int32_t fOnChangeLevel = 0;
  int32_t fCount = 0;
  TRawUTF8DynArray fList;
  std::vector<plat::TObject*> fObjects;
  char fNameValueSep = '=';
};
QM_DECLARE_TYPEINFO(TRawUTF8List);

class TRawUTF8ListHashed : public TRawUTF8List {
 public:
  TRawUTF8ListHashed();
  bool CaseInsensitive() const { return fHashCaseInsensitive; }
  void SetCaseInsensitive(bool Value);
  // Rebuilds the index when the list changed since the last lookup, then looks the text up.
  int32_t IndexOf(const RawUTF8& aText) override;

 protected:
  void Changed() override;

 private:
  TDynArrayHashed fHash;
  bool fChanged = true;
  bool fHashCaseInsensitive = false;
};
QM_DECLARE_TYPEINFO(TRawUTF8ListHashed);

}  // namespace kor
