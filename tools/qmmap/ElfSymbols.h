#pragma once
// Reading the symbols of our own ELF programs for the symbol map (tools/qmmap) and the crash
// reporter's packer: the sections, the function symbols of .symtab, and per compilation unit its
// source file, address ranges and line table (DWARF, through elfutils). From these it builds the
// layout that a linker's detailed map describes: code units, publics and line numbers.
//
// Addresses are ELF virtual addresses, i.e. offsets from the load address of a position-independent
// program. Build tools only; one thread, no shared state.
//
// Units: a unit is a maximal run of consecutive functions (by address) that one compilation unit
// claims, named after the stem of its source file. A batch (several sources compiled as one
// compilation unit) names each function after the source its line rows come from: the first row
// at or after its entry, within the function, that lies in one of the batch's sources; code of
// headers alone (template instances) belongs to the source of the batch's function before it. Code claimed by several compilation units
// (inline and template functions merged by the linker) belongs to the first of them. A source file
// whose code lies in several places (start-up code in ".text.startup", cold paths in
// ".text.unlikely", or functions of another unit between its own) gives several units of the same
// name, each with its own range and line block; readers tell them apart by address. Ranges never
// overlap. Functions no compilation unit claims (start-up files, libraries without debug
// information) form units named after their section ("text", "init"). Unit names hold no '.',
// blank, '=', '(' or ')'.
//
// Publics: the function symbols, one per address (a global name before a weak one before a local
// one), demangled without parameters, return type and blanks.
//
// Lines: a unit's line-table rows within its range. A row of another file than the unit's source
// file (a header's or another source's code that the compiler put into the function) carries the
// line of the unit's source from which that code was put in: the call site of the innermost inlined
// call made from the source (DW_TAG_inlined_subroutine). So a frame that waits inside inlined
// library code (std::condition_variable::wait_for) names the line of its function that waits. Code
// of other files that no call of the source holds (a template instance of a header) carries line
// 0, so it reports no line rather than a wrong one.

#include <cstdint>
#include <string>
#include <vector>

namespace elfsym {

struct Section {
  std::string Name;
  uint64_t Address = 0;
  uint64_t Size = 0;
  bool Code = false;      // allocated and executable
  bool Writable = false;  // allocated and writable
  bool NoBits = false;    // .bss-like
};

struct Function {
  uint64_t Address = 0;
  uint64_t Size = 0;
  std::string Symbol;  // as in .symtab (mangled)
  std::string Name;    // DemangleName(Symbol)
  int Binding = 0;     // STB_LOCAL, STB_GLOBAL, STB_WEAK
  int Section = -1;    // index into ElfImage::Sections
};

struct LineRow {
  uint64_t Address = 0;
  int Line = 0;
  bool EndSequence = false;  // first address after a sequence of code
  int File = -1;             // index into CompilationUnit::Files
};

// One address range of code that the compiler put into a function for an inlined call, and the
// place of that call.
struct InlineSite {
  uint64_t Low = 0, High = 0;  // [Low, High)
  int CallFile = -1;           // index into CompilationUnit::Files
  int CallLine = 0;
  int Depth = 0;               // 1 for a call in a function's own code, 2 for one inside that, ...
};

struct CompilationUnit {
  std::string SourceFile;  // full path of its source file
  std::vector<std::pair<uint64_t, uint64_t>> Ranges;  // [start, end) of its code
  std::vector<LineRow> Lines;  // in table order
  std::vector<std::string> Files;  // full paths of the files its rows name
  // A batch: a generated file that only includes several sources ("Unity/unity_0_cxx.cxx"), so
  // that they compile as one. Its functions belong to the sources, not to it.
  bool Batch = false;
  std::vector<bool> BatchSource;  // per file: one of the batch's sources (not a header)
  // The inlined calls made from source files (not from headers), by Low.
  std::vector<InlineSite> Inlines;
};

struct ElfImage {
  std::vector<Section> Sections;
  std::vector<Function> Functions;  // by address, one per address
  std::vector<CompilationUnit> Units;
  uint64_t Entry = 0;
  uint64_t CodeBase = 0;  // virtual address of the first executable PT_LOAD segment (0: none)
};

// Reads a program or shared library; false with a message when the file is not a readable ELF file
// or has no symbol table. A file without DWARF gives no compilation units.
bool ReadElfImage(const std::string& FileName, ElfImage& Image, std::string& Error);

// A C++ symbol demangled without parameters, return type and blanks ("ns::TFoo::Bar",
// "std::vector<int,std::allocator<int>>::push_back"); other symbols as they are. The parts and
// copies GCC makes of a function (".cold", ".part.N", ".isra.N", ".constprop.N") carry its name.
std::string DemangleName(const std::string& Symbol);

struct MapUnit {
  std::string Name;      // unique, see above
  std::string FileName;  // source file name without folder; empty for units without one
  std::string Section;   // the section of its code (".text")
  uint64_t Start = 0;
  uint64_t Stop = 0;     // last address (inclusive)
  std::vector<std::pair<uint64_t, int>> Lines;  // (address, line), increasing addresses
};

struct MapPublic {
  uint64_t Address = 0;
  std::string Name;  // without the unit
  int Unit = -1;     // index into SymbolLayout::Units
};

struct SymbolLayout {
  std::vector<Section> Segments;  // code first (one segment over all code sections), then data
  std::vector<MapUnit> Units;     // by address
  std::vector<MapPublic> Publics; // by address
  uint64_t Entry = 0;
};

SymbolLayout BuildSymbolLayout(const ElfImage& Image);

// The layout as a linker's detailed text map. The code segment of the segment table starts at the
// module's code base (its first executable PT_LOAD), so that a reader finds offsets from the code
// base as the virtual address minus that start.
// (lines ended by CR LF): the segment table, the
// detailed map of segments (one line per unit), publics by name and by value ("Unit.name"), line
// numbers per unit and the entry point. Code addresses are written "0001:" + 8 hexadecimal digits
// of the virtual address; data segments are numbered from 0002.
std::string WriteMapText(const SymbolLayout& Layout);

}  // namespace elfsym
