#pragma once
// The debug information of one loaded module: the code ranges of its units, its public symbols and
// its source lines, with lookups from an address to unit, function and line and from a unit and
// function name to an address. It comes from the module's ELF section ".qixres.QIX.EXCEPT" (a
// packed and enciphered image that tools/qixpack writes), else from "<name>.map" (the text map that
// tools/qmmap writes) or "<name>.qix" (the packed image) beside the module.
//
// Addresses are absolute. Offsets in the packed image count from the module's code base: the
// address of its first executable PT_LOAD segment.
//
// A TMapFile is filled once by its constructor and read-only afterwards, so any thread may look up
// addresses in it. MapFileForAddress keeps one object per module file in a process-wide cache under
// its own mutex; the cache hands out shared pointers, so a file that changed on disk is loaded
// again and replaces the cached object without freeing one that a trace still holds.

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qix {

struct TMfSegment {
  bool IsValid = false;
  bool Code = false;
  uintptr_t StartAddress = 0;
  uint32_t Length = 0;
  std::string Unit_;
  bool LineNumbers = false;
};

struct TMfPublic {
  bool IsValid = false;
  bool Code = false;
  std::string Name;
  uintptr_t Address = 0;
};

struct TMfLine {
  int32_t Line = 0;
  uintptr_t Address = 0;
};

// A minimal memory stream over the unpacked body.
class TMiniStream {
 public:
  TMiniStream() = default;
  explicit TMiniStream(std::string data) : FData(std::move(data)) {}
  // Copies min(count, size - position) bytes and advances; 0 for a negative count.
  int64_t Read(void* buf, int64_t count);
  int64_t Write(const void* buf, int64_t count);
  int64_t Size() const { return int64_t(FData.size()); }
  int64_t Position() const { return FPosition; }
  void SetPosition(int64_t p) { FPosition = p; }
  int64_t Remaining() const { return FPosition < Size() ? Size() - FPosition : 0; }
  // Moves the position back when it lies beyond the new size.
  void SetSize(int64_t size);
  const std::string& Data() const { return FData; }

 private:
  std::string FData;
  int64_t FPosition = 0;
};

// The 14 characters that open a packed image.
inline constexpr std::string_view kDebugInfoSignature = "QuellmarkDbgNf";
inline constexpr uint32_t kDebugInfoHeadV3 = 34;
inline constexpr uint32_t kDebugInfoHeadV2 = 22;

class TMapFile {
 public:
  // With valid false an empty invalid object; otherwise the debug information of the module whose
  // ELF header is mapped at hInstance (0: no loaded image, only the side files are read).
  TMapFile(bool valid, const std::string& moduleFileName, uintptr_t hInstance, bool codeOnly,
           bool onlyAcceptQixFile);
  // An empty object over a given code and data range, for the build tool and tests that fill it
  // through the readers.
  TMapFile(uintptr_t baseOfCode, uintptr_t topOfCode, bool codeOnly);

  TMfSegment FindSegment(bool code, uintptr_t address) const;
  TMfPublic FindPublic(uintptr_t address) const;
  uintptr_t FindPublic(bool code, std::string_view unit_, std::string_view name, bool caseSensitive) const;
  int32_t FindLine(uintptr_t address) const;
  int32_t FindLine(uintptr_t address, uintptr_t& next) const;

  // The item operations of the readers.
  void AddSegmentItem(bool code, bool addBase, bool sorted, bool mergeAdjacent, std::string unit, uint32_t length,
                      uintptr_t start);
  void AddPublicItem(bool code, std::string name, bool fromTd32, uintptr_t start);
  void AddLineItem(int32_t line, uintptr_t address, bool mustBeHigher);
  void MergeSegments(bool touchingOnly);
  void SortSegments();
  void SortPublics();
  void SortLines();

  // Reads the text map of tools/qmmap; false when the text is empty.
  bool ImportMapText(std::string_view text);
  // Reads a packed image; false (nothing changed that a lookup sees) when it is damaged.
  bool ImportDebugInfo(std::string_view image);
  // The packed image of what this object holds (version 3; flags bit 0 with minimal), for the build
  // tool; exportTime is the DOS date (low half) and time (high half).
  std::string ExportDebugInfo(uint32_t exportTime, bool minimal = false) const;

  bool Valid() const { return FValid; }
  void SetValid(bool v) { FValid = v; }
  const std::string& ModuleFileName() const { return FModuleFileName; }
  const std::string& MinDebugInfo() const { return FMinDebugInfo; }
  uintptr_t BaseOfCode() const { return FBaseOfCode; }
  uintptr_t TopOfCode() const { return FTopOfCode; }
  uintptr_t EntryPoint() const { return FEntryPoint; }
  const std::vector<TMfSegment>& Segments() const { return FSItems; }
  const std::vector<TMfPublic>& Publics() const { return FPItems; }
  const std::vector<TMfLine>& Lines() const { return FLItems; }

 private:
  bool ReadBody(TMiniStream& s);

  bool FCodeOnly = true;
  std::vector<TMfSegment> FSItems;
  std::vector<TMfPublic> FPItems;
  std::vector<TMfLine> FLItems;
  uintptr_t FEntryPoint = 0;
  uintptr_t FBaseOfData = 0, FTopOfData = 0;
  uintptr_t FHInstance = 0;
  bool FValid = false;
  uintptr_t FBaseOfCode = 0, FTopOfCode = 0;
  std::string FModuleFileName;
  std::string FMapFileName;
  std::string FMinDebugInfo;
  int FSLastAdded[2] = {-1, -1};  // [data, code]
  std::set<std::string> FPlainCodeUnits;  // units of C and C++ sources, in lower case
};

// The code and data ranges of a loaded module (ELF header mapped at `module`): code from the first
// executable PT_LOAD, extended over a second one that follows it; data from the first writable one.
struct TModuleRanges {
  uintptr_t codeBegin = 0, codeEnd = 0, dataBegin = 0, dataEnd = 0;
};
bool ReadModuleRanges(uintptr_t module, TModuleRanges& ranges);

// The cipher key of a packed body of that length.
std::string MakeDebugInfoKey(uint32_t length);

// The debug information of the module holding the address (0: the program). Never null; an
// object without debug information is not cached.
std::shared_ptr<const TMapFile> MapFileForAddress(uintptr_t address);
// Drops the cache (the end of the process, and tests).
void ClearMapFileCache();

// Module (full path), unit, line, function start and name of an address; false without debug
// information.
bool AddressDebugInfo(uintptr_t address, std::string& moduleName, std::string& unitName, int32_t& line,
                      uintptr_t& publicAddr, std::string& publicName);
// "Unit.function" when a function starts exactly at the address, else empty.
std::string AddressFunctionName(uintptr_t address);
// The line of an address and the range [rangeBegin, rangeEnd) it answers for; an answer that still
// holds (line not 0 and the address inside the range) is kept without a look-up.
void FunctionStartLine(uintptr_t address, int32_t& line, uintptr_t& rangeBegin, uintptr_t& rangeEnd);

// Fills the disassembler's naming hooks. Only the call does (not linking this unit), as with
// LinkDisAsm: a program that disassembles calls both at start-up.
void LinkMapFile();

}  // namespace qix
