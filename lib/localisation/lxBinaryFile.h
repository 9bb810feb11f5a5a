#pragma once
// Binary language files (".lxb"): the complete translation data of any number of forms in one
// file, one entry per owner class holding a stored copy of that form's translation component.
// TLXBFileManager reads and writes the format; the dispatcher keeps one for its external file.
// Main thread only, like every change of a translation component.
//
// File layout (integers little-endian, "ANSI" the system single-byte page):
//   0        42  "LXB file: TlxLang binary translation data" and a 0 byte
//   42        2  C, number of entries
//   44        2  F, byte count of the fixed-languages text
//   46        F  fixed-languages text, ANSI, each name followed by CR LF
//   46+F         C times: u16 name length L, L bytes owner class name (ANSI), u32 absolute offset
//                of the entry's component stream
//   ...          the component streams, in directory order
//   end      2+2K  u16 byte length 2K of CommentsFileName, then K UTF-16LE characters
// Every count, length and offset is checked against the end of the data; a violation raises
// ELanguageError ("Unrecognized stream format!" for the header, "Invalid component stream: ..."
// for damaged entries, naming the entry and spelling out damaged names) before anything is
// changed. Reading every entry also refuses entries whose streams share bytes, so that a file is
// read once whatever its directory says.
//
// Component stream (a stored format; the tags never change):
//   "TPF0", class name, component name (each: u8 length + UTF-8 bytes), then properties, each
//   a name (u8 length 1..255 + bytes), a tag byte and the value; a 0 byte (empty name) ends them.
//   Tags: 1 list of texts (tag-20 values up to a 0 byte), 4 int32, 7 identifier (u8 length +
//   bytes: an enumeration member), 8 False, 9 True, 10 binary (u32 length + bytes), 11 set
//   (member names as identifiers up to an empty one), 14 collection (per item: tag 1, the
//   item's properties, a 0 byte; then a 0 byte), 19 int64, 20 UTF-8 text (u32 length + bytes),
//   21 double (8 bytes IEEE).
//   The published properties of the component's class come first (LangDispatcher and component
//   references are never stored), then "ExtendedTranslations" (items with "Identifier",
//   "PropertyType" and their "ValuesEx" block) and last "TranslationData" (the block of the
//   translation data format).

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lib/localisation/lxComp.h"

class TLXBFileManager : public plat::TPersistent {
 public:
  // More languages than any file of this program holds; the reader takes a larger count for damage.
  static constexpr int32_t MaxLanguages = 1000;

  TLXBFileManager();
  // Create, then ReadAllFromFile when the file exists.
  static std::unique_ptr<TLXBFileManager> CreateByName(const std::string& AFileName);
  ~TLXBFileManager() override;
  TLXBFileManager(const TLXBFileManager&) = delete;
  TLXBFileManager& operator=(const TLXBFileManager&) = delete;

  // Replaces the entry of the component's owner class (the old component is freed when the manager
  // made it) or appends; returns the index of the last entry.
  int32_t Add(TlxCustomLang* AComp);
  void Remove(int32_t Index);
  void Move(int32_t FromIndex, int32_t ToIndex);
  void Clear();

  // Fills AComp from the entry of AOwnerClassName; no entry leaves it as it was.
  void LoadFromStream(TlxCustomLang* AComp, const std::string& AOwnerClassName, std::string_view AStream);
  void LoadFromFile(TlxCustomLang* AComp, const std::string& AOwnerClassName, const std::string& AFileName);
  // Every entry; on an error the manager keeps what it held.
  void ReadAllFromStream(std::string_view AStream);
  void ReadAllFromFile(const std::string& AFileName);
  void LoadAllFromFile(const std::string& AFileName);
  std::string SaveToStream() const;
  // Atomic rewrite; raises plat::EFileError when the file cannot be written.
  void SaveToFile(const std::string& AFileName) const;
  void LoadPropFromFile(TStringsType PropType, const std::string& FileName, TlxCustomLang* AComp,
                        const std::string& AOwnerClassName);
  void Assign(const TLXBFileManager& Source);

  int32_t CompCount() const { return static_cast<int32_t>(lxList.size()); }
  std::string OwnerNames(int32_t Index) const { return Owners.Get(Index); }
  void SetOwnerNames(int32_t Index, const std::string& Name);
  TlxCustomLang* lxComponents(int32_t Index) const;
  const std::string& LXBHeader() const { return FLxbHeader; }
  // The entry of an owner class (exact match), -1 when none.
  int32_t IndexOfOwner(std::string_view OwnerClassName) const;
  // Copies the stored data of a component read from a file into AComp (lists, names, extended
  // translations); the component's collections and language are not touched.
  static void ApplyCopy(TlxCustomLang* AComp, TlxCustomLang* Copy);

  plat::TStringList FixedLanguages;
  std::string CommentsFileName;

  // The stored-component stream of one component, and a new component read from one.
  static std::string WriteComponent(const TlxCustomLang& AComp);
  static std::unique_ptr<TlxCustomLang> ReadComponent(std::string_view Bytes, size_t Offset,
                                                       const plat::TClassInfo* Class = nullptr,
                                                       size_t* End = nullptr);

 private:
  struct Entry {
    TlxCustomLang* comp = nullptr;
    std::unique_ptr<TlxCustomLang> owned;
  };
  // The first entry of an owner class without regard to ASCII letter case, -1 when none.
  int32_t IndexOfOwnerNoCase(const std::string& Name) const;

  std::vector<Entry> lxList;
  plat::TStringList Owners;
  std::string FLxbHeader;
  // The first entry of each owner class by its name in upper case, so that adding an entry does
  // not compare its name with every other entry's (made again after any other change of Owners).
  mutable std::unordered_map<std::string, int32_t> FOwnerIndex;
  mutable bool FOwnerIndexValid = false;
};
