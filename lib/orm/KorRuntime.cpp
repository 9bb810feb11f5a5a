/*
 * Holds largely independent runtime helpers: turning identifiers into captions, guessing a MIME
 * type, searching and sorting text arrays, routing messages to registered handlers, patching code
 * in memory, reading a file's version, growing a memory stream and coding variable-length
 * integers. The caption functions lead to UnCamelCase, and sorted lookup, insertion and sorting
 * rely on the caller passing the same comparison. Process-wide state sits in function-local
 * statics; the handler table and the class slots each carry their own mutex. The bounded varint
 * readers move the caller's pointer only on success.
 */
#include "lib/orm/KorRuntime.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "lib/orm/KorBase64.h"
#include "lib/orm/KorText.h"
#include "lib/orm/KorUTF8.h"
#include "platform/FileVersion.h"
#include "platform/typeinfo/Describe.h"

namespace kor {

// ---- names and captions ---------------------------------------------------------------------------

std::string GetEnumNameByIndex(const plat::TTypeInfo* aTypeInfo, int Index) {
  // Index counts positions in Values; one outside them gives an empty name, as does a type without
  // enum data.
  if (!aTypeInfo || !aTypeInfo->Enum || Index < 0) return {};
  const auto& values = aTypeInfo->Enum->Values;
  if (static_cast<size_t>(Index) >= values.size()) return {};
  return values[static_cast<size_t>(Index)].second;
}

// Drops the leading a to z letters, so "sftInteger" gives "Integer". A name made only of such
// letters is returned whole rather than as an empty text.
RawUTF8 TrimLeftLowerCaseShort(std::string_view Name) {
  size_t i = 0;
  while (i < Name.size() && Name[i] >= 'a' && Name[i] <= 'z') ++i;
  if (i == Name.size()) return RawUTF8(Name);
  return RawUTF8(Name.substr(i));
}

// Splits an identifier into words and lower-cases the capitals after the first word's initial:
// "OnLineTrades" gives "On line trades". No terminator is written; the returned length is the only
// mark of the end. D must not overlap P, because the output can grow past the read position.
size_t UnCamelCase(char* D, const char* P, size_t Len) {
  if (!P || !Len) return 0;
  const char* end = P + Len;
  char* start = D;
  char* mark = D;       // the word boundary mark
  char* lowerFrom = D;  // lower-casing starts after this position
  auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  for (;;) {
    *D++ = *P++;
    while (P < end && upper(*P)) *D++ = *P++;
    // This return skips the final lower-casing for the whole text, not just the last word:
    // "MyLineID" gives "My Line ID".
    if (P == end) return static_cast<size_t>(D - start);  // a word of capitals keeps its case
    while (P < end && ((*P >= '0' && *P <= '9') || (*P >= 'a' && *P <= 'z'))) *D++ = *P++;
    // A single underscore becomes " - " and a double one ": ". In "KLM_FlightNumber" no other word
    // boundary comes before the underscore, so lowerFrom moves to the "F" and the result is "KLM -
    // Flight number". In "OnLine_Trades" the boundary after "On" has already moved mark, lowerFrom
    // stays at the start and the result is "On line - trades".
    if (P < end && *P == '_') {
      if (P + 1 < end && P[1] == '_') {
        *D++ = ':';
        P += 2;
      } else {
        *D++ = ' ';
        *D++ = '-';
        ++P;
      }
      // The space written next separates the words; the text after it keeps its capital.
      if (mark == lowerFrom) lowerFrom = D + 1;
      mark = D + 1;
    } else {
      mark = D;
    }
    if (P >= end) break;
    *D++ = ' ';
  }
  // Starts one past lowerFrom so that the capital at that position survives. Adding 32 turns an
  // ASCII capital into its small letter.
  for (char* c = lowerFrom + 1; c < D; ++c)
    if (upper(*c)) *c = static_cast<char>(*c + 32);
  return static_cast<size_t>(D - start);
}

RawUTF8 UnCamelCase(std::string_view S) {
  // A byte gives at most two (an "_" between two words gives " - " with the space of the next).
  RawUTF8 out(S.size() * 2 + 2, '\0');
  // The buffer was sized for the worst case; this cuts it to the length actually written.
  out.resize(UnCamelCase(out.data(), S.data(), S.size()));
  return out;
}

std::function<void(std::u16string&)> CaptionTranslateHook;

std::u16string GetCaptionFromText(const char* P) {
  if (!P) return {};
  RawUTF8 text = UnCamelCase(std::string_view(P));
  std::u16string caption = UTF8BufferToString(text.data(), text.size());
  // Runs after the split into words, so the hook receives the spaced caption and may replace it in
  // place.
  if (CaptionTranslateHook) CaptionTranslateHook(caption);
  return caption;
}

std::u16string GetCaptionFromClass(const plat::TClassInfo* aClass) {
  return aClass ? GetCaptionFromClassName(aClass->ClassName) : std::u16string();
}

std::u16string GetCaptionFromClassName(std::string_view ClassName) {
  // The copy supplies the terminating zero that the calls below need and a string_view does not
  // promise.
  const std::string name(ClassName);
  size_t skip = 0;
  if (StartsWithUpper(name.c_str(), "TSQL") || StartsWithUpper(name.c_str(), "TKOR"))
    skip = 4;
  else if (!name.empty() && name[0] == 'T')
    skip = 1;
  return GetCaptionFromText(name.c_str() + std::min(skip, name.size()));
}

// The four-letter prefixes match in either case and only when something follows them; a lone "T"
// must be a capital. "TSQLRecordPeople" gives "People", "TSQLRecord" gives "Record", and "TSQL"
// itself falls through to the last rule and gives "SQL". GetCaptionFromClassName differs: it keeps
// "Record" in the caption.
RawUTF8 ClassNameWithoutPrefix(std::string_view Name) {
  auto sameUpper = [&](size_t from, std::string_view up) {
    if (Name.size() < from + up.size()) return false;
    for (size_t i = 0; i < up.size(); ++i)
      if (UpperAnsi7Table[static_cast<uint8_t>(Name[from + i])] != static_cast<uint8_t>(up[i])) return false;
    return true;
  };
  if (Name.size() > 4 && sameUpper(0, "TSQL")) {
    if (Name.size() > 10 && sameUpper(4, "RECORD")) return RawUTF8(Name.substr(10));
    return RawUTF8(Name.substr(4));
  }
  if (Name.size() > 4 && sameUpper(0, "TKOR")) return RawUTF8(Name.substr(4));
  if (!Name.empty() && Name[0] == 'T') return RawUTF8(Name.substr(1));
  return RawUTF8(Name);
}

RawUTF8 ClassNameWithoutPrefix(const plat::TClassInfo* aClass) {
  return aClass ? ClassNameWithoutPrefix(aClass->ClassName) : RawUTF8();
}

// ---- MIME type -------------------------------------------------------------------------------------

RawUTF8 GetMimeContentType(const void* Content, size_t Len, std::string_view FileName) {
  const auto* c = static_cast<const uint8_t*>(Content);
  // Content is examined before the file name, so a recognised signature wins over the extension.
  // At least five bytes are required, which lets the signatures of up to four bytes be compared
  // without further length checks.
  if (c && Len > 4) {
    auto starts = [&](std::initializer_list<uint8_t> bytes) {
      size_t i = 0;
      for (uint8_t b : bytes)
        if (c[i++] != b) return false;
      return true;
    };
    if (starts({0x49, 0x49, 0x2A, 0x00}) || starts({0x4D, 0x4D, 0x00, 0x2A}) ||
        starts({0x4D, 0x4D, 0x00, 0x2B}) || starts({0x49, 0x20, 0x49}))
      return "image/tiff";
    if (starts({0x50, 0x4B, 0x03, 0x04})) return "application/zip";
    if (starts({0x52, 0x61, 0x72, 0x21})) return "application/x-rar-compressed";
    if (starts({0x47, 0x49, 0x46, 0x38})) return "image/gif";
    if (starts({0x25, 0x50, 0x44, 0x46})) return "application/pdf";
    if (starts({0x89, 0x50, 0x4E, 0x47})) return "image/png";
    if (starts({0x30, 0x26, 0xB2, 0x75})) return "audio/x-ms-wma";
    if (starts({0xD7, 0xCD, 0xC6, 0x9A})) return "video/x-ms-wmv";
    if (starts({0x37, 0x7A, 0xBC, 0xAF})) return "application/x-7z-compressed";
    // This signature is shared by several document types, so bytes from offset 512 on decide
    // between them. The length test makes offsets 512 to 516 readable. When they settle nothing,
    // control goes on to the file name.
    if (starts({0xD0, 0xCF, 0x11, 0xE0}) && Len > 600) {
      // Little-endian read: the byte at 512 is the low half, the byte at 513 the high half.
      uint16_t w = static_cast<uint16_t>(c[512] | c[513] << 8);
      if (w == 0xA5EC) return "application/msword";
      if (w == 0xFFFD) {
        switch (c[516]) {
          case 14: case 28: case 67: return "application/vnd.ms-powerpoint";
          case 16: case 31: case 32: case 34: case 35: case 40: case 41: return "application/vnd.ms-excel";
          default: break;
        }
      }
    }
    if (starts({0x1F, 0x8B, 0x08})) return "application/gzip";
    if (starts({0x42, 0x5A, 0x68})) return "application/bzip2";
    if (starts({0xFF, 0xD8, 0xFF})) return "image/jpeg";
    if (starts({0x42, 0x4D})) return "image/bmp";
  }
  if (!FileName.empty()) {
    static const char* const kTypes[] = {"image/png", "image/gif", "image/tiff", "image/tiff",
                                         "image/jpeg", "image/jpeg", "image/bmp", "application/msword",
                                         "application/msword", "text/html", "text/html", "text/css",
                                         "application/x-javascript", "image/x-icon"};
    // The index returned here selects from kTypes, so the two lists must keep the same order and
    // length; an extension added to one needs its type at the same place in the other.
    int i = GetFileNameExtIndex(FileName, "png,gif,tiff,tif,jpg,jpeg,bmp,doc,docx,html,htm,css,js,ico");
    if (i >= 0) return kTypes[i];
    size_t dot = FileName.rfind('.');
    size_t slash = FileName.find_last_of("/\\");
    // The dot must come after the last path separator, so "a.b/readme" has no extension, and
    // something must follow it. An unlisted extension becomes part of the type: "x.XYZ" gives
    // "application/xyz".
    if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash) &&
        dot + 1 < FileName.size())
      return "application/" + LowerCaseRawUTF8(FileName.substr(dot + 1));
  }
  return "application/octet-stream";
}

// ---- sorted RawUTF8 arrays ----------------------------------------------------------------------

int FastFindSorted(const RawUTF8* Values, int R, const RawUTF8& Value, TUTF8Compare Compare) {
  // R is the index of the last item, not the count, so -1 means an empty array. The items must be
  // in ascending order under the same Compare; among equal items, whichever the bisection meets
  // first is returned.
  if (!Compare || !Values) return -1;
  int L = 0;
  while (L <= R) {
    int i = L + (R - L) / 2;
    int c = Compare(Values[i].c_str(), Value.c_str());
    if (c == 0) return i;
    if (c < 0)
      L = i + 1;
    else
      R = i - 1;
  }
  return -1;
}

// Returns where Value belongs, or -1 when it is already present. An empty range gives 0.
int SortedInsertIndexWith(const RawUTF8* Values, int R, const RawUTF8& Value, TUTF8Compare Compare) {
  if (R < 0 || !Compare || !Values) return 0;
  int L = 0, i = 0;
  while (L <= R) {
    i = L + (R - L) / 2;
    int c = Compare(Values[i].c_str(), Value.c_str());
    if (c == 0) return -1;
    if (c < 0)
      L = i + 1;
    else
      R = i - 1;
  }
  // i is the last item compared: the value belongs before the first item greater than it.
  while (i >= 0 && Compare(Values[i].c_str(), Value.c_str()) >= 0) --i;
  // In "a", "c", "e" with the value "d", the bisection compares "c", then "e", and ends with i at
  // 2. The step back stops at "c", index 1, so the result is 2.
  return i + 1;
}

int SortedInsertIndex(const RawUTF8* Values, int R, const RawUTF8& Value) {
  return SortedInsertIndexWith(Values, R, Value, &StrComp);
}

// Values.size() is the capacity and ValuesCount the number in use. A ForcedIndex of 0 or more
// skips both the search and the duplicate check, so the caller then answers for the order. The
// CoValues entry at the returned index is not set here; only the entries after it are shifted.
int AddSortedRawUTF8(TRawUTF8DynArray& Values, int& ValuesCount, const RawUTF8& Value,
                     TIntegerDynArray* CoValues, int ForcedIndex, TUTF8Compare Compare) {
  if (!Compare) Compare = &StrComp;
  int index = ForcedIndex;
  if (index < 0) {
    index = SortedInsertIndexWith(Values.data(), ValuesCount - 1, Value, Compare);
    if (index < 0) return -1;
  }
  // Limits a forced index to the end, so no unused slot can end up between entries.
  if (index > ValuesCount) index = ValuesCount;
  if (ValuesCount >= static_cast<int>(Values.size())) {
    // Growth is an eighth plus 256, so 256 slots become 544; this leaves the free slot that the
    // shift below needs.
    size_t n = Values.size() + Values.size() / 8 + 256;
    Values.resize(n);
    if (CoValues) CoValues->resize(n);
  } else if (CoValues && CoValues->size() < Values.size()) {
    CoValues->resize(Values.size());
  }
  // Source and target overlap one place apart, so the move has to run from the end, or entries
  // would be overwritten before they were moved.
  std::move_backward(Values.begin() + index, Values.begin() + ValuesCount, Values.begin() + ValuesCount + 1);
  if (CoValues)
    std::move_backward(CoValues->begin() + index, CoValues->begin() + ValuesCount,
                       CoValues->begin() + ValuesCount + 1);
  Values[static_cast<size_t>(index)] = Value;
  ++ValuesCount;
  return index;
}

namespace {
// Sorts v[L..R] in place, both bounds included, and applies each swap to co as well, so a number
// stays with its text. Equal texts may change their relative order.
void QuickSortRange(RawUTF8* v, int32_t* co, int L, int R, TUTF8Compare compare) {
  while (L < R) {
    int I = L, J = R;
    // A copy, because the swaps below can move the middle item while it still serves as the pivot.
    RawUTF8 pivot = v[(L + R) / 2];
    do {
      while (compare(v[I].c_str(), pivot.c_str()) < 0) ++I;
      while (compare(v[J].c_str(), pivot.c_str()) > 0) --J;
      if (I <= J) {
        if (I != J) {
          std::swap(v[I], v[J]);
          if (co) std::swap(co[I], co[J]);
        }
        ++I;
        --J;
      }
    } while (I <= J);
    // Recurse into the smaller part, loop on the larger one: the depth stays logarithmic.
    if (J - L < R - I) {
      if (L < J) QuickSortRange(v, co, L, J, compare);
      L = I;
    } else {
      if (I < R) QuickSortRange(v, co, I, R, compare);
      R = J;
    }
  }
}
}  // namespace

void QuickSortRawUTF8(TRawUTF8DynArray& Values, int ValuesCount, TIntegerDynArray* CoValues,
                      TUTF8Compare Compare) {
  ValuesCount = std::min<int>(ValuesCount, static_cast<int>(Values.size()));
  if (ValuesCount < 2) return;
  // A CoValues array shorter than the count is ignored and keeps its order, which avoids swapping
  // past its end.
  int32_t* co = CoValues && CoValues->size() >= static_cast<size_t>(ValuesCount) ? CoValues->data() : nullptr;
  QuickSortRange(Values.data(), co, 0, ValuesCount - 1, Compare ? Compare : &StrComp);
}

// ---- internal message targets --------------------------------------------------------------------

namespace {
// Table of message targets, reachable by name and by handle. Both maps must be changed together
// under the lock. Handles start at 1 because 0 means no window, and the handler objects are not
// owned.
struct InternalWindows {
  std::mutex lock;
  HWND next = 1;
  std::unordered_map<std::string, HWND> byName;
  std::unordered_map<HWND, IKorMessageHandler*> objects;
};
InternalWindows& Windows() {
  // Allocated once and never freed, so the table remains usable while other static objects are
  // destroyed at exit.
  static auto* w = new InternalWindows;
  return *w;
}
}  // namespace

HWND CreateInternalWindow(const std::string& aClassName, IKorMessageHandler* aObject) {
  if (aClassName.empty()) return 0;
  InternalWindows& w = Windows();
  std::lock_guard<std::mutex> lock(w.lock);
  // Names are unique: a second registration returns 0 and leaves the first in place.
  if (w.byName.count(aClassName)) return 0;
  HWND h = w.next++;
  w.byName.emplace(aClassName, h);
  w.objects.emplace(h, aObject);
  return h;
}

int64_t InternalWindowProc(HWND Window, uint32_t Msg, uint64_t WParam, int64_t LParam) {
  IKorMessageHandler* target = nullptr;
  {
    InternalWindows& w = Windows();
    std::lock_guard<std::mutex> lock(w.lock);
    auto it = w.objects.find(Window);
    // Only the lookup happens under the lock. The mutex is not recursive, so a handler that
    // creates, finds or releases a window from Dispatch would deadlock if it were still held. The
    // handler object must stay alive until Dispatch returns.
    if (it != w.objects.end()) target = it->second;
  }
  if (!target) return 0;
  TKorMessage m{Msg, WParam, LParam, 0};
  target->Dispatch(m);
  return m.Result;
}

HWND FindInternalWindow(const std::string& aClassName) {
  InternalWindows& w = Windows();
  std::lock_guard<std::mutex> lock(w.lock);
  auto it = w.byName.find(aClassName);
  return it == w.byName.end() ? 0 : it->second;
}

bool ReleaseInternalWindow(std::string& aClassName, HWND& aWindow) {
  if (aClassName.empty() || !aWindow) return false;
  InternalWindows& w = Windows();
  std::lock_guard<std::mutex> lock(w.lock);
  auto it = w.byName.find(aClassName);
  // Name and handle must belong together, so a caller cannot remove a registration by name alone.
  if (it == w.byName.end() || it->second != aWindow) return false;
  w.objects.erase(aWindow);
  w.byName.erase(it);
  // Resetting the caller's variables makes a repeated release return false at the first test.
  aClassName.clear();
  aWindow = 0;
  return true;
}

// ---- code patching -------------------------------------------------------------------------------

bool PatchCode(void* Old, const void* New, size_t Size, void* Backup) {
  if (!Old || !New || !Size) return false;
  const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  // mprotect works on whole pages, so the range is widened to page bounds. With 4096-byte pages,
  // Old at 0x1FFE and Size 4, from is 0x1000 and to is 0x3000: the patch crosses a boundary and
  // both pages are opened.
  uintptr_t from = reinterpret_cast<uintptr_t>(Old) & ~(page - 1);
  uintptr_t to = (reinterpret_cast<uintptr_t>(Old) + Size + page - 1) & ~(page - 1);
  void* first = reinterpret_cast<void*>(from);
  if (::mprotect(first, to - from, PROT_READ | PROT_WRITE | PROT_EXEC) != 0) return false;
  // Must precede the overwrite; Backup needs room for Size bytes and can later be passed as New to
  // restore the code.
  if (Backup) std::memcpy(Backup, Old, Size);
  std::memcpy(Old, New, Size);
  ::mprotect(first, to - from, PROT_READ | PROT_EXEC);
  // Processors whose instruction cache does not follow data writes could otherwise keep running
  // the old bytes.
  __builtin___clear_cache(static_cast<char*>(Old), static_cast<char*>(Old) + Size);
  return true;
}

namespace {
// One pointer per class, guarded by the lock. The values are stored as given and not freed when
// replaced.
struct ClassSlots {
  std::mutex lock;
  std::unordered_map<const plat::TClassInfo*, void*> map;
};
ClassSlots& Slots() {
  static auto* s = new ClassSlots;
  return *s;
}
}  // namespace

void* GetClassSlot(const plat::TClassInfo* aClass) {
  ClassSlots& s = Slots();
  std::lock_guard<std::mutex> lock(s.lock);
  auto it = s.map.find(aClass);
  // Null stands for both a class without a slot and a slot that holds null.
  return it == s.map.end() ? nullptr : it->second;
}

void SetClassSlot(const plat::TClassInfo* aClass, void* Value) {
  ClassSlots& s = Slots();
  std::lock_guard<std::mutex> lock(s.lock);
  s.map[aClass] = Value;
}

// ---- program file version ------------------------------------------------------------------------

TFileVersion::TFileVersion(const std::string& FileName, int DefaultVersion) {
  // DefaultVersion stays as the major number when no version record can be read. An empty file
  // name returns before the version texts are built.
  Major = DefaultVersion;
  if (FileName.empty()) return;
  plat::FileVersionInfo info;
  if (plat::ReadFileVersionInfo(FileName, info)) {
    Major = info.major;
    Minor = info.minor;
    Release = info.release;
    Build = info.build;
    BuildYear = 2010;  // the version record carries no date
  }
  Main = Int32ToString(Major) + u"." + Int32ToString(Minor);
  fDetailed = Int32ToString(Major) + u"." + Int32ToString(Minor) + u"." + Int32ToString(Release) + u"." +
              Int32ToString(Build);
  // The file's own time stands in only while no build time has been set.
  if (fBuildDateTime.value == 0) fBuildDateTime = FileAgeToDateTime(FileName);
}

QM_TYPEINFO_CLASS_WITH(TFileVersion, "KorCommons", [](auto& b) {
  b.template Field<&TFileVersion::fDetailed>("Detailed");
  b.template Field<&TFileVersion::fBuildDateTime>("BuildDateTime");
})

// ---- THeapMemoryStream ----------------------------------------------------------------------------

void* THeapMemoryStream::Realloc(int64_t& NewCapacity) {
  // Capacity moves in steps of 32768 bytes, a power of two as the mask requires: a request for
  // 40000 becomes 65536. NewCapacity is passed by reference, so the caller sees the rounded
  // figure.
  constexpr int64_t kStep = 32768;
  if (NewCapacity > 0) {
    if (NewCapacity == fSize) return fMemory;
    NewCapacity = (NewCapacity + kStep - 1) & ~(kStep - 1);
  }
  if (NewCapacity == fCapacity) return fMemory;
  // Zero is the one request that gives the block back; smaller non-zero requests keep it.
  if (NewCapacity == 0) {
    std::free(fMemory);
    return nullptr;
  }
  if (NewCapacity < fCapacity) {
    // Never shrinks: the block and the capacity stay.
    NewCapacity = fCapacity;
    return fMemory;
  }
  // The result goes to a separate pointer because a failed realloc leaves the old block allocated,
  // and fMemory must still refer to it when the exception is thrown.
  void* p = std::realloc(fMemory, static_cast<size_t>(NewCapacity));
  if (!p) throw EStreamError("THeapMemoryStream");
  return p;
}

// ---- varints -------------------------------------------------------------------------------------

uint8_t* ToVarUInt32(uint32_t Value, uint8_t* Dest) {
  // Writes seven bits per byte, lowest first, with the high bit set while more follow: 300 becomes
  // 0xAC 0x02. Dest needs room for up to 5 bytes and the return value points past the last one
  // written.
  while (Value >= 0x80) {
    *Dest++ = static_cast<uint8_t>(Value | 0x80);
    Value >>= 7;
  }
  *Dest++ = static_cast<uint8_t>(Value);
  return Dest;
}

// Zigzag coding maps small numbers of either sign to small unsigned ones, so -1 takes one byte
// rather than five.
uint8_t* ToVarInt32(int32_t Value, uint8_t* Dest) { return ToVarUInt32(ZigZag32(Value), Dest); }

uint8_t* ToVarUInt64(uint64_t Value, uint8_t* Dest) {
  // Small values take the 32-bit path, which writes the same bytes. Larger ones can need up to 10
  // bytes.
  if (Value < 0x80000000u) return ToVarUInt32(static_cast<uint32_t>(Value), Dest);
  while (Value >= 0x80) {
    *Dest++ = static_cast<uint8_t>(Value | 0x80);
    Value >>= 7;
  }
  *Dest++ = static_cast<uint8_t>(Value);
  return Dest;
}

uint8_t* ToVarInt64(int64_t Value, uint8_t* Dest) { return ToVarUInt64(ZigZag64(Value), Dest); }

uint32_t FromVarUInt32(const uint8_t*& Source) {
  uint32_t result = 0;
  // Starts at shift 7 because the caller has already consumed the first byte; at most four more
  // are read. There is no end pointer, so the caller must know that the value is complete.
  for (int shift = 7; shift <= 28; shift += 7) {
    uint8_t b = *Source++;
    result += static_cast<uint32_t>(b & 0x7F) << shift;
    if (!(b & 0x80)) break;
  }
  return result;
}

uint32_t ReadVarUInt32(const uint8_t*& Source) {
  uint8_t b = *Source++;
  if (b < 0x80) return b;
  // For 0xAC 0x02 the first byte gives 44 and the rest 2 << 7 = 256, together 300.
  return (b & 0x7Fu) + FromVarUInt32(Source);
}

bool ReadVarUInt32(const uint8_t*& Source, const uint8_t* SourceMax, uint32_t& Value) {
  const uint8_t* p = Source;
  uint32_t v = 0;
  // Reads at most five bytes through the local p, so Source and Value keep their contents when the
  // data ends early.
  for (int shift = 0; shift <= 28; shift += 7) {
    if (p >= SourceMax) return false;
    uint8_t b = *p++;
    v |= static_cast<uint32_t>(b & 0x7F) << shift;
    if (!(b & 0x80)) break;
  }
  Value = v;
  Source = p;
  return true;
}

bool ReadVarInt32(const uint8_t*& Source, const uint8_t* SourceMax, int32_t& Value) {
  uint32_t u;
  if (!ReadVarUInt32(Source, SourceMax, u)) return false;
  Value = UnZigZag32(u);
  return true;
}

bool ReadVarUInt64(const uint8_t*& Source, const uint8_t* SourceMax, uint64_t& Value) {
  const uint8_t* p = Source;
  uint64_t v = 0;
  // Ten bytes at most; at shift 63 only the lowest bit of the tenth still fits into the result.
  for (int shift = 0; shift <= 63; shift += 7) {
    if (p >= SourceMax) return false;
    uint8_t b = *p++;
    v |= static_cast<uint64_t>(b & 0x7F) << shift;
    if (!(b & 0x80)) break;
  }
  Value = v;
  Source = p;
  return true;
}

bool ReadVarInt64(const uint8_t*& Source, const uint8_t* SourceMax, int64_t& Value) {
  uint64_t u;
  if (!ReadVarUInt64(Source, SourceMax, u)) return false;
  Value = UnZigZag64(u);
  return true;
}

bool FromVarString(const uint8_t*& Source, const uint8_t* SourceMax, RawUTF8& Value) {
  const uint8_t* p = Source;
  uint32_t len;
  // The length is compared with the bytes left after its own prefix, by subtraction, so a huge
  // length cannot push a pointer past the end. Source has not moved yet, so a failed read can be
  // retried from the same place.
  if (!ReadVarUInt32(p, SourceMax, len) || len > static_cast<size_t>(SourceMax - p)) return false;
  Value.assign(reinterpret_cast<const char*>(p), len);
  Source = p + len;
  return true;
}

// ---- start-up facts ------------------------------------------------------------------------------

struct TFinalizationObjectList::Impl {
  std::mutex lock;
  std::vector<std::unique_ptr<plat::TObject>> objects;
};

// Defined here rather than in the class because Impl is a complete type only from this point on.
TFinalizationObjectList::TFinalizationObjectList() = default;

void TFinalizationObjectList::Add(std::unique_ptr<plat::TObject> Object) {
  // Guards the first creation of fImpl, which cannot be protected by a lock that lives inside it.
  static std::mutex creation;
  {
    std::lock_guard<std::mutex> lock(creation);
    if (!fImpl) fImpl = std::make_unique<Impl>();
  }
  std::lock_guard<std::mutex> lock(fImpl->lock);
  fImpl->objects.push_back(std::move(Object));
}

size_t TFinalizationObjectList::Count() const {
  if (!fImpl) return 0;
  std::lock_guard<std::mutex> lock(fImpl->lock);
  return fImpl->objects.size();
}

TFinalizationObjectList::~TFinalizationObjectList() {
  // Destroys the objects in reverse order of addition, so a later object may still use an earlier
  // one in its destructor.
  if (!fImpl) return;
  while (!fImpl->objects.empty()) fImpl->objects.pop_back();
}

TFinalizationObjectList& FinalizationObjectList() {
  // Built at the first call and destroyed at normal program exit, which is when the collected
  // objects are freed.
  static TFinalizationObjectList list;
  return list;
}

const bool RunningUnderWow64 = false;

const TSystemInfo& SystemInfo() {
  // Filled once, on first use; C++ makes this initialisation thread-safe, and later calls return
  // the same record.
  static const TSystemInfo info = [] {
    TSystemInfo i;
#if defined(__x86_64__)
    i.wProcessorArchitecture = 9;
#elif defined(__aarch64__)
    i.wProcessorArchitecture = 12;
#endif
    i.dwPageSize = static_cast<uint32_t>(::sysconf(_SC_PAGESIZE));
    i.dwAllocationGranularity = i.dwPageSize;
    // sysconf returns -1 when the count is unknown, so at least one processor is reported.
    i.dwNumberOfProcessors = static_cast<uint32_t>(std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN)));
    i.lpMinimumApplicationAddress = 0x100000;  // nothing is mapped below 1 MiB
    // Highest address of a 47-bit space, 0x7FFFFFFFFFFF.
    i.lpMaximumApplicationAddress = (uintptr_t(1) << 47) - 1;
    return i;
  }();
  return info;
}

// Relies on the 9 that SystemInfo stores for x86-64 builds: the result is 1 there and 0 for the
// ARM64 value 12.
uint8_t OSVersionCode() { return SystemInfo().wProcessorArchitecture == 9 ? 1 : 0; }

}  // namespace kor
