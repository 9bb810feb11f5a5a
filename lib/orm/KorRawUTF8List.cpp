/*
 * Keeps texts in fList, whose size is the capacity, while fCount says how many slots are in use.
 * fObjects stays empty until an object is stored and from then on has the size of fList, so code
 * that resizes one must resize the other. Edits end in the virtual Changed, which fires the event,
 * or only records it between BeginUpdate and EndUpdate. The hashed list overrides Changed to mark
 * its index stale and rebuilds it at the next lookup, so a batch of edits costs one rebuild.
 */
#include "lib/orm/KorRawUTF8List.h"

#include <algorithm>
#include <cstring>

#include "lib/orm/KorBuffers.h"
#include "lib/orm/KorCase.h"
#include "platform/typeinfo/Describe.h"

namespace kor {

// Registered so that the storage layer and the serialiser recognise the class.
BOOST_DESCRIBE_STRUCT(TRawUTF8List, (plat::TObject), ())
QM_TYPEINFO_CLASS(TRawUTF8List, "KorCommons")
BOOST_DESCRIBE_STRUCT(TRawUTF8ListHashed, (TRawUTF8List), ())
QM_TYPEINFO_CLASS(TRawUTF8ListHashed, "KorCommons")

TRawUTF8List::~TRawUTF8List() = default;

void TRawUTF8List::Changed() {
  if (fOnChange) fOnChange(this);
}

// Nested calls only raise the level. The outermost one parks the real handler in fOnChangeHidden
// and installs a lambda that sets a flag, so Changed itself needs no test for suspension.
void TRawUTF8List::BeginUpdate() {
  if (++fOnChangeLevel == 1) {
    fOnChangeHidden = std::move(fOnChange);
    fOnChange = [this](plat::TObject*) { fOnChangeTrigerred = true; };
    fOnChangeTrigerred = false;
  }
}

void TRawUTF8List::EndUpdate() {
  if (fOnChangeLevel <= 0) return;
  if (--fOnChangeLevel == 0) {
    fOnChange = std::move(fOnChangeHidden);
    fOnChangeHidden = nullptr;
    // The handler must be restored before this call, or the call would only set the flag again.
    if (fOnChangeTrigerred && fOnChange) fOnChange(this);
    fOnChangeTrigerred = false;
  }
}

int32_t TRawUTF8List::AddObject(const RawUTF8& aText, plat::TObject* aObject) {
  if (fCount >= static_cast<int32_t>(fList.size())) {
    fList.resize(fList.size() + 256);
    if (!fObjects.empty() || aObject) fObjects.resize(fList.size());
  } else if (aObject && fObjects.empty()) {
    // First object in a list that still has room: the resize gives the earlier entries null
    // objects.
    fObjects.resize(fList.size());
  }
  fList[static_cast<size_t>(fCount)] = aText;
  if (!fObjects.empty()) fObjects[static_cast<size_t>(fCount)] = aObject;
  int32_t index = fCount++;
  Changed();
  return index;
}

void TRawUTF8List::AddRawUTF8List(const TRawUTF8List* List) {
  if (!List) return;
  BeginUpdate();
  for (int32_t i = 0; i < List->Count(); ++i) AddObject(List->fList[size_t(i)], List->GetObject(i));
  EndUpdate();
}

void TRawUTF8List::Delete(int32_t Index) {
  if (Index < 0 || Index >= fCount) return;
  auto i = static_cast<size_t>(Index);
  auto n = static_cast<size_t>(fCount);
  std::move(fList.begin() + i + 1, fList.begin() + n, fList.begin() + i);
  // The vacated last slot stays allocated, so it is emptied to leave no leftover text or object
  // past the count.
  fList[n - 1].clear();
  if (!fObjects.empty()) {
    std::move(fObjects.begin() + i + 1, fObjects.begin() + n, fObjects.begin() + i);
    fObjects[n - 1] = nullptr;
  }
  --fCount;
  Changed();
}

int32_t TRawUTF8List::DeleteFromName(const RawUTF8& Name) {
  int32_t i = IndexOfName(Name);
  if (i >= 0) Delete(i);
  return i;
}

void TRawUTF8List::Clear() {
  // Swapping with a temporary frees the memory, which clear() would keep as capacity.
  TRawUTF8DynArray().swap(fList);
  std::vector<plat::TObject*>().swap(fObjects);
  fCount = 0;
  Changed();
}

RawUTF8 TRawUTF8List::Get(int32_t Index) const {
  if (Index < 0 || Index >= fCount) return {};
  return fList[static_cast<size_t>(Index)];
}

void TRawUTF8List::Put(int32_t Index, const RawUTF8& Value) {
  if (Index < 0 || Index >= fCount) return;
  fList[static_cast<size_t>(Index)] = Value;
  Changed();
}

plat::TObject* TRawUTF8List::GetObject(int32_t Index) const {
  if (Index < 0 || Index >= fCount || fObjects.empty()) return nullptr;
  return fObjects[static_cast<size_t>(Index)];
}

void TRawUTF8List::PutObject(int32_t Index, plat::TObject* Value) {
  if (Index < 0 || Index >= fCount) return;
  if (fObjects.empty()) fObjects.resize(fList.size());
  fObjects[static_cast<size_t>(Index)] = Value;
  Changed();
}

void TRawUTF8List::SetCapacity(int32_t Value) {
  if (Value <= 0) {
    TRawUTF8DynArray().swap(fList);
    std::vector<plat::TObject*>().swap(fObjects);
    fCount = 0;
    return;
  }
  // Texts past the lowered count stay in their slots until later additions overwrite them.
  if (fCount > Value) fCount = Value;
  if (static_cast<int32_t>(fList.size()) < Value) {
    fList.resize(static_cast<size_t>(Value));
    if (!fObjects.empty()) fObjects.resize(static_cast<size_t>(Value));
  }
}

int32_t TRawUTF8List::IndexOf(const RawUTF8& aText) {
  for (int32_t i = 0; i < fCount; ++i)
    if (fList[static_cast<size_t>(i)] == aText) return i;
  return -1;
}

int32_t TRawUTF8List::IndexOfName(const RawUTF8& Name) const {
  char up[256];
  size_t len = static_cast<size_t>(UpperCopyBuffer(up, Name) - up);
  for (int32_t i = 0; i < fCount; ++i) {
    const RawUTF8& t = fList[static_cast<size_t>(i)];
    // For the name "ab", len is 2: "AB=1" has the separator at t[2] and goes on to the letter
    // comparison, "abc=1" does not. The size test keeps t[len] within the text.
    if (t.size() <= len || t[len] != fNameValueSep) continue;
    size_t k = 0;
    while (k < len && UpperAnsi7Table[static_cast<uint8_t>(t[k])] == static_cast<uint8_t>(up[k])) ++k;
    if (k == len) return i;
  }
  return -1;
}

int32_t TRawUTF8List::IndexOfObject(const plat::TObject* aObject) const {
  if (fObjects.empty()) return -1;
  for (int32_t i = 0; i < fCount; ++i)
    if (fObjects[static_cast<size_t>(i)] == aObject) return i;
  return -1;
}

RawUTF8 TRawUTF8List::GetName(int32_t Index) const {
  if (Index < 0 || Index >= fCount) return {};
  const RawUTF8& t = fList[static_cast<size_t>(Index)];
  size_t p = t.find(fNameValueSep);
  return p == RawUTF8::npos ? RawUTF8() : t.substr(0, p);
}

RawUTF8 TRawUTF8List::GetValueAt(int32_t Index) const {
  // Also handles the -1 that GetValue passes on when IndexOfName finds no entry.
  if (Index < 0 || Index >= fCount) return {};
  const RawUTF8& t = fList[static_cast<size_t>(Index)];
  size_t p = t.find(fNameValueSep);
  return p == RawUTF8::npos ? RawUTF8() : t.substr(p + 1);
}

void TRawUTF8List::SetValue(const RawUTF8& Name, const RawUTF8& Value) {
  RawUTF8 text = Name + fNameValueSep + Value;
  // A replaced entry keeps its index and its object, while its name takes the spelling given in
  // Name.
  int32_t i = IndexOfName(Name);
  if (i >= 0)
    Put(i, text);
  else
    Add(text);
}

bool TRawUTF8List::UpdateValue(const RawUTF8& Name, RawUTF8& Value, bool ThenDelete) {
  int32_t i = IndexOfName(Name);
  if (i < 0) return false;
  // Read before Delete, which shifts the next entry into position i.
  Value = GetValueAt(i);
  if (ThenDelete) Delete(i);
  return true;
}

RawUTF8 TRawUTF8List::GetText(std::string_view Delimiter) const {
  if (fCount == 0) return {};
  // Exact final size, so the appends need no reallocation: "a" and "bc" joined by CR LF take 2 * 1
  // + 3 = 5 bytes. The early return keeps fCount - 1 from being negative.
  size_t len = Delimiter.size() * static_cast<size_t>(fCount - 1);
  for (int32_t i = 0; i < fCount; ++i) len += fList[static_cast<size_t>(i)].size();
  RawUTF8 r;
  r.reserve(len);
  for (int32_t i = 0; i < fCount; ++i) {
    if (i) r.append(Delimiter);
    r.append(fList[static_cast<size_t>(i)]);
  }
  return r;
}

void TRawUTF8List::SetText(const RawUTF8& aText, std::string_view Delimiter) {
  BeginUpdate();
  Clear();
  if (!Delimiter.empty()) {
    std::string_view text(aText.c_str());  // up to the zero byte
    size_t from = 0;
    for (;;) {
      size_t at = text.find(Delimiter, from);
      if (at == std::string_view::npos) {
        Add(RawUTF8(text.substr(from)));
        break;
      }
      Add(RawUTF8(text.substr(from, at - from)));
      from = at + Delimiter.size();
      // With the text "a|b|" and the delimiter "|", from reaches 4, the text size, once "b" is
      // added, and the loop ends before an empty piece is added.
      if (from >= text.size()) break;
    }
  }
  EndUpdate();
}

void TRawUTF8List::LoadFromFile(const std::string& FileName) {
  TMemoryMap map;
  if (!map.Map(FileName)) return;
  const char* p = reinterpret_cast<const char*>(map.fBuf);
  size_t len = map.fBufSize;
  if (len > 3 && std::memcmp(p, "\xEF\xBB\xBF", 3) == 0) {
    p += 3;
    len -= 3;
  }
  // Copied because p points into the mapping, which is gone after UnMap.
  RawUTF8 text(p, len);
  map.UnMap();
  SetText(text, "\r\n");
}

// ---- hashed list -------------------------------------------------------------------------------

TRawUTF8ListHashed::TRawUTF8ListHashed() { fHash.Init(fList, nullptr, nullptr, nullptr, &fCount, false); }

void TRawUTF8ListHashed::SetCaseInsensitive(bool Value) {
  if (Value == fHashCaseInsensitive) return;
  fHashCaseInsensitive = Value;
  // Hash and comparison must agree on case, so they are switched together, and the index built
  // with the former pair is marked stale.
  fHash.SetHashElementFunc(DefaultHashOf(djRawUTF8, Value));
  fHash.SetCompare(DefaultCompareOf(djRawUTF8, Value));
  fChanged = true;
}

void TRawUTF8ListHashed::Changed() {
  // Set before the event fires, so a handler that calls IndexOf gets a rebuilt index. It is also
  // set while events are suspended.
  fChanged = true;
  TRawUTF8List::Changed();
}

int32_t TRawUTF8ListHashed::IndexOf(const RawUTF8& aText) {
  if (fChanged) {
    fHash.ReHash();
    fChanged = false;
  }
  int32_t i = fHash.FindHashed(&aText);
  // A position at or past the count is treated as absent; SetCapacity can lower the count without
  // marking the index stale.
  return i < fCount ? i : -1;
}

}  // namespace kor
