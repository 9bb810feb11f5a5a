#pragma once
// TKorMapFile: turns code addresses of our program into readable locations (unit, function,
// source file, line) for the framework's log, which writes them after every logged exception and
// stack-trace entry. It reads the program's symbol map "<program>.map" (written by tools/qmmap in
// the layout of a linker's detailed map), keeps what it needs in two sorted tables (symbols and
// units with their line numbers), and saves them in a compact LZ-compressed form (".mab", block
// magic 0xA5A5A5A5) beside the program or appended to it, from where it loads them when no newer
// map file is present.
//
// Addresses in the tables are relative to the program's load address (ELF virtual addresses);
// absolute addresses are converted with the load address of the running program.
//
// The log creates one process-wide instance with its first file header (CreateCurrent). After
// construction an instance is read-only, so any thread may look addresses up; construction and
// the Save routines run on one thread.
//
// Compact form (".mab"): one block of StreamKorLZ (KorLZStream.h) whose plain content is written
// with TFileBufferWriter (KorBuffers.h):
// 1. symbols: count (varint); when above 0: every name as text, the first Start (varint), each
//    further Start as its difference from the previous one (varint), then the last Stop - Start;
//    each other Stop is the next Start - 1;
// 2. units: the same for the units' symbol parts;
// 3. per unit: FileName as text, Line as an integer array in the wkOffsetI layout, Addr in the
//    wkOffsetU layout.

#include <cstdint>
#include <string>
#include <vector>

#include "lib/orm/KorStreams.h"
#include "lib/orm/KorTextWriter.h"
#include "lib/orm/KorTypes.h"
#include "platform/typeinfo/TypeInfo.h"

namespace kor {

// One public symbol: its name without unit, first and last address.
struct TKorMapSymbol {
  RawUTF8 Name;
  uint32_t Start = 0;
  uint32_t Stop = 0;
};
using TKorMapSymbolDynArray = std::vector<TKorMapSymbol>;

// One unit (a run of one source file's code): name and range, source file name, and its line
// numbers with their start addresses (increasing).
struct TKorMapUnit {
  TKorMapSymbol Symbol;
  RawUTF8 FileName;
  TIntegerDynArray Line;
  TIntegerDynArray Addr;
};
using TKorMapUnitDynArray = std::vector<TKorMapUnit>;

class TKorMapFile : public plat::TObject {
 public:
  // Loads the tables of aExeName (empty: the running program, whose load address then converts
  // absolute addresses): from "<name>.map" unless "<name>.mab" is newer, else from the ".mab" file,
  // else from a block appended to the executable. With MabCreate a ".mab" file is written after
  // the map file was parsed. A map whose units or symbols are out of order, and unreadable files,
  // leave the object without debug information (noted once on the debug output); never raises for
  // bad files.
  explicit TKorMapFile(const std::string& aExeName = std::string(), bool MabCreate = false);
  TKorMapFile(const TKorMapFile&) = delete;
  TKorMapFile& operator=(const TKorMapFile&) = delete;

  // The symbol whose Start <= aAddr <= Stop (relative address); -1 when none.
  int32_t FindSymbol(uint32_t aAddr) const;
  // The unit holding aAddr, and in LineNumber the line of the last line entry at or before it
  // (0 when none applies); -1 when no unit holds it.
  int32_t FindUnit(uint32_t aAddr, int32_t& LineNumber) const;
  // "File - Unit.Symbol (line)" of an absolute address (the file name part only when known, the
  // symbol only when it differs from the unit, the line only when above 0); empty for 0 or
  // without debug information.
  RawUTF8 FindLocation(const void* aAddr) const;
  // Writes the location of an absolute address into a log line through the process-wide instance:
  // without debug information the address in 16 hexadecimal digits and a space; else the relative
  // address in 8 digits, a space, "Unit.Symbol", a space and "(line) " when known. Frames of the
  // log's and the test framework's own classes, and addresses outside our program, write nothing.
  // A ReturnAddress (a stack trace's entry) is looked up one byte before it, in the call: a call
  // that never returns may end its function, and its return address is then the next one's start.
  static void Log(TTextWriter* W, const void* Addr, bool ReturnAddress = false);

  // The compact form as one block at the stream's position. Raises EKorException "too big %s"
  // when a table's address differences do not fit into the writer's 1 MB buffer.
  void SaveToStream(TStream* aStream) const;
  // Writes the compact form to a file (empty: the program's name with extension ".mab") through a
  // temporary file renamed over it; returns the name used. Raises when it cannot be written.
  std::string SaveToFile(const std::string& aFileName = std::string()) const;
  // Appends the compact form to an executable file, replacing a block appended before; the file is
  // rewritten through a temporary file and a rename, keeping its permissions. Nothing when the file
  // does not exist; raises EKorException when it is the running program (it cannot be rewritten
  // while it runs) or cannot be written.
  void SaveToExe(const std::string& aExeName) const;

  const std::string& FileName() const { return fMapFile; }
  bool HasDebugInfo() const { return fHasDebugInfo; }
  const TKorMapSymbolDynArray& Symbols() const { return fSymbol; }
  const TKorMapUnitDynArray& Units() const { return fUnit; }
  // The load address absolute addresses are taken relative to (0 for an explicit file).
  uintptr_t ModuleBase() const { return fGetModuleHandle; }

  // The process-wide instance, created for the running program (writing a ".mab" file when the
  // map file is newer) on the first call of CreateCurrent; null before.
  static TKorMapFile* Current();
  static TKorMapFile* CreateCurrent();

 private:
  bool ParseMapFile(const std::string& aFileName);
  bool LoadCompact(const uint8_t* Data, size_t Len);
  bool LoadCompactFile(const std::string& aFileName);
  bool Verify() const;
  void Clear();
  void Note(const std::string& Text) const;
  // Location of a relative address: symbol and unit indexes, line.
  void Locate(uint32_t Rel, int32_t& Sym, int32_t& Unit, int32_t& Line) const;
  void AddName(TTextWriter& W, int32_t Sym, int32_t Unit) const;
  bool Relative(const void* aAddr, uint32_t& Rel) const;

  std::string fMapFile;
  TKorMapSymbolDynArray fSymbol;
  TKorMapUnitDynArray fUnit;
  uintptr_t fGetModuleHandle = 0;
  bool fHasDebugInfo = false;
};
QM_DECLARE_TYPEINFO(TKorMapFile);

// The block magic of the compact form.
inline constexpr uint32_t KorMapMagic = 0xA5A5A5A5;

}  // namespace kor
