#pragma once
// The crash reporter's system tools: a description of the operating system for the report header,
// the modules (the program and its shared objects) and threads of the process, readers of loaded
// ELF images (headers, exported symbols, resources, the version record), hidden per-thread message
// queues through which the reporter talks to a thread, file, folder, registry, time and clipboard
// routines, and careful looks at C++ objects that may be damaged.
//
// Any thread may call these. Most keep no state. Shared state: the system description (computed
// once, under a once-flag), the export tables of module files (a cache under its own mutex) and
// the list of per-thread message queues (under its own mutex); handlers are always called outside
// these locks. No routine raises: failures give an empty or zero result.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lib/crashreport/qixStrings.h"
#include "platform/Messages.h"
#include "platform/Registry.h"

namespace qix {

// A module is named by the address at which its ELF header is mapped; 0 names the program.
using TModuleHandle = uintptr_t;

// ---- Operating system -------------------------------------------------------------------------

// The families of the original platform; on Linux every value stays osNone.
enum TOsEnum {
  osNone, osWin95, osWin95osr2, osWin98, osWin98se, osWinME, osWin9xNew, osWinNtOld, osWinNt4, osWin2k,
  osWinXP, osWin2003, osWinVista, osWin2008, osWin7, osWin2008r2, osWin8, osWinServer8, osWinNtNew
};
const char16_t* OsEnumName(TOsEnum e);

struct TOS {
  uint32_t major = 0, minor = 0, build = 0;  // of the kernel release ("6.1.0-13" gives 6, 1, 0)
  WideString spStr;                          // no service packs: empty
  bool win9x = false, winNt = false;
  TOsEnum win9xEnum = osNone, winNtEnum = osNone, Enum = osNone;
  bool x64 = false;  // the machine is x86_64
  uint32_t spNo = 0;
  // PRETTY_NAME of /etc/os-release (else the kernel's name and release), then " x64" when x64.
  WideString description;
};
// Computed on the first call from uname and /etc/os-release, then copied.
TOS GetOsInfo();
// The same from given sources, for callers that read them elsewhere.
TOS MakeOsInfo(std::string_view sysname, std::string_view release, std::string_view machine,
               std::string_view osRelease);

// ---- Modules and images -----------------------------------------------------------------------

struct TModule {
  TModuleHandle handle = 0;
  WideString fileName;  // without folder
};
using TDAModule = std::vector<TModule>;

// While an object of this class lives, the module lookups of its thread (module of an address,
// path, program module, list) use the list of loaded modules taken when it was made, instead of
// walking the loader's list at every call: for one trace, during which no module comes or goes.
// Scopes nest; the outermost one owns the list.
class TModuleListCache {
 public:
  TModuleListCache();
  ~TModuleListCache();
  TModuleListCache(const TModuleListCache&) = delete;
  TModuleListCache& operator=(const TModuleListCache&) = delete;
  struct List;

 private:
  List* owned_ = nullptr;
};

// The program first, then the shared objects in load order.
TDAModule ListModules();
// Full path of a module's file (0: the program); empty for an unknown module.
WideString GetModulePath(TModuleHandle module);
// The module whose loaded segments hold the address, with its full path.
bool ModuleOfAddress(uintptr_t address, TModuleHandle& module, WideString& fileName);
// The program's handle (the address of its ELF header).
TModuleHandle ProgramModule();

// The mapped ELF header of a module, checked to be one (magic, 64-bit, x86-64 program headers);
// nullptr otherwise. The pointer stays valid while the module stays loaded.
const void* GetImageHeaders(TModuleHandle module);
// The span of the module's loadable segments in bytes (0 when unknown).
uint64_t ImageSize(TModuleHandle module);
// The file offset of a module-relative address, through the loadable segments; -1 when no
// segment holds it in the file.
int64_t RvaToFileOffset(TModuleHandle module, uint64_t rva);

// A read-only view of a module's file; empty when it cannot be mapped.
class TModuleFileView {
 public:
  TModuleFileView() = default;
  explicit TModuleFileView(const std::string& path);
  ~TModuleFileView();
  TModuleFileView(const TModuleFileView&) = delete;
  TModuleFileView& operator=(const TModuleFileView&) = delete;
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return data_ == nullptr; }

 private:
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};
std::unique_ptr<TModuleFileView> MapModuleFile(TModuleHandle module);

// Address of the exported (dynamic) symbol of that name, 0 when none. The table comes from the
// module's file, so exports that other code redirected in memory do not mislead it.
uintptr_t ExportAddress(TModuleHandle module, std::string_view name);
// The name of the export whose address is exactly `address`; empty when none. With `withUnit` a
// C++ name is given demangled.
WideString ExportNameOfAddress(TModuleHandle module, uintptr_t address, bool withUnit);
// The exported (dynamic) functions of a module as (address, symbol name), by address; from its file.
std::vector<std::pair<uintptr_t, std::string>> ExportedFunctions(TModuleHandle module);
// Demangles a C++ symbol name in place: the parameter list is cut, and the first namespace or
// class of a qualified name becomes `unitName`. False (name unchanged) for a name that is not a
// mangled C++ name.
bool DemangleName(std::string& name, std::string& unitName);

// The bytes of a resource: the ELF section ".qixres.<type>.<name>" of the module's file. Empty
// when missing.
std::string ResourceToString(TModuleHandle module, std::string_view type, std::string_view name);
// The same from a file.
std::string ElfSectionOfFile(const std::string& path, std::string_view section);
// Where a section lies in a file's link-time addresses and how long it is; false without one.
bool ElfSectionPlace(const std::string& path, std::string_view section, uintptr_t& address, size_t& size);

// "a.b.c.d" of the high and low words of two 32-bit halves.
WideString VersionNumberText(uint32_t most, uint32_t least);
// The version record (".qm_fileversion") of a file as "major.minor.release.build"; empty without
// one.
WideString FileVersionText(const WideString& fileName);

// ---- Threads --------------------------------------------------------------------------------

// The thread ids of the process: the main thread first, then the others in ascending order.
std::vector<pid_t> ListProcessThreads();
// The id when that thread of this process exists, else 0 (Linux threads need no handle).
pid_t OpenThreadHandle(pid_t threadId);
// No loader lock can be probed on Linux: always false.
bool ProcessLocksHeld(int maxWaitMs);
// Writes n bytes to a descriptor whole, on through short writes and signals, with no lock or buffer
// of the C library's (also for a handler of a fault); false when the descriptor takes no more.
bool WriteAllToFd(int fd, const void* data, size_t n);

// ---- Per-thread message queues ------------------------------------------------------------------
// The hidden message window of a thread: a platform message queue owned by that thread, which
// the thread drains itself (ProcessMessages). Handlers of single message numbers are added to it.

// The queue of a thread (0: the calling thread). Only the calling thread's queue is created here.
std::shared_ptr<plat::MessageQueue> ThreadMessageWindow(pid_t threadId = 0);
// Adds `handler` for `message` on the thread's queue (created for the calling thread); message 0
// picks the lowest free number from WM_USER. Returns the number, or 0 when there is no queue or
// the same key already handles that number.
uint32_t AddMessageHandler(const void* key, plat::NumberedMessageHandler handler, uint32_t message = 0,
                           pid_t threadId = 0);
// Removes the key's handlers (of `message` only, unless 0). When the queue has none left its
// record is dropped and the queue returned, for its owner to let go; otherwise nullptr.
std::shared_ptr<plat::MessageQueue> RemoveMessageHandler(const void* key, uint32_t message = 0, pid_t threadId = 0);

// ---- Files, folders, registry, time, clipboard ---------------------------------------------------

// Everything from the last '.' of the whole text on removed.
WideString RemoveFileExt(std::u16string_view name);
// A relative path is put behind the program folder; "/./" and "/../" are resolved.
WideString MakeAbsolutePath(std::u16string_view path);

// A new folder (mode 0700) for one report's temporary files, "<program>.qixExcept.<pid>.XXXXXX"
// under $XDG_RUNTIME_DIR, else $TMPDIR or /tmp; ends with '/'. Empty when none can be made.
WideString GetReportTempFolder();
// Removes the folders this process made with GetReportTempFolder, with their files; folders of
// other processes are never touched.
void ClearReportTempFolder();

// Shell folders of the original platform, as XDG folders.
inline constexpr int CSIDL_DESKTOP = 16;
inline constexpr int CSIDL_APPDATA = 26;
inline constexpr int CSIDL_COMMON_APPDATA = 35;
// The folder (desktop: XDG_DESKTOP_DIR; application data: $XDG_DATA_HOME or ~/.local/share;
// common application data: the first of $XDG_DATA_DIRS) when it exists, else the program's
// folder; with exactly one trailing '/' when asked.
WideString ShellFolderPath(int folderId, bool withBackslash);
WideString GetComputerNameStr();

// The registry (the key file of the platform): a path from the root, '\' between keys.
WideString ReadRegistryString(plat::RootKey root, std::string_view path, std::string_view valueName);
bool WriteRegistryString(plat::RootKey root, std::string_view path, std::string_view valueName,
                         std::u16string_view text);
bool DeleteRegistryValue(plat::RootKey root, std::string_view path, std::string_view valueName);

// Whole seconds since 1 January 1601, UTC.
int64_t UtcSeconds();
// Milliseconds of the monotonic clock.
uint64_t TickCount64();
// Milliseconds since `start` (a TickCount64 value); a counter that wrapped still gives the
// distance.
uint64_t TicksSince(uint64_t start);
uint64_t TicksBetween(uint64_t start, uint64_t now);
// Through the window side; false without one.
bool CopyTextToClipboard(std::u16string_view text);

// ---- Objects and exceptions ---------------------------------------------------------------------
// An "object" here is the address of a polymorphic C++ object: its first word points into a
// virtual table whose type information names its class. Every read is guarded.

// The address holds a plausible polymorphic object: its virtual table and type information are
// readable, the type information is one of the C++ run time's class kinds, and its name is a
// valid mangled name.
bool LooksLikeObject(const void* address);
// The object's class or one of its bases is named `className` (names compared without
// namespace).
bool InheritsFromClassName(const void* object, std::string_view className);
// The class name (demangled, without namespace); "Unknown" for nil or an unreadable object.
WideString ExceptionClassName(const void* object);
// what() of a std::exception, else the class name; controls other than CR and LF removed,
// trimmed; "Unknown" when empty.
WideString ExceptionMessageText(const void* object);
// Trailing '.' and '!' removed, one '.' appended.
WideString NormalizeExceptMessage(std::u16string_view text);
bool ZeroOrInRange(uint64_t value, uint64_t low, uint64_t high);
// Back to the default floating-point environment (rounding, exception masks).
void ResetFloatingPoint();

// Takes a (recursive) timed mutex within `wait` by polling try_lock. try_lock_for waits inside
// pthread_mutex_clocklock, which ThreadSanitizer does not intercept: it then takes the unlock for
// a misuse. True when locked.
template <class Mutex>
bool TryLockWithin(Mutex& mutex, std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  while (!mutex.try_lock()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

}  // namespace qix
