#pragma once
// The file calls' hook, for tests: every system call by which the file writers of platform/Files
// (TryAtomicWriteFile, FileSetWrite, RecoverFileSet) change the disk or make a change durable asks
// the hook first. The hook lets the call run (0), fails it with an error number, which the writer
// then meets as the call's own failure, or ends the process right there (a test that forks a child
// for it: a kill between any two calls). Without a hook, the program's case, every call runs.
//
// The processor faults have their hook of their own (platform/FaultHook.h); this one is for file
// calls only. It is set from one thread while no file is being written, and read without a lock.

#include <cstdint>

namespace plat {

enum class FileCall : uint8_t {
  Create,      // a new file beside another (open with O_CREAT | O_EXCL)
  Open,        // an existing file opened to read it, or to sync or chmod it
  Write,       // bytes into a file
  Chmod,       // the mode of a file
  Chown,       // the owner and group of a file
  Sync,        // a file's bytes and mode to the disk (fsync)
  Close,       // a file closed after writing
  Rename,      // a name moved over another (the path is the new name)
  Unlink,      // a name removed
  SyncFolder,  // the names of a folder to the disk (fsync of the folder)
};
const char* FileCallName(FileCall aCall);

// Returns 0 to let the call run, else the error number the call fails with.
using FileCallHook = int (*)(FileCall aCall, const char* aPath, void* aContext);
// Installs the hook (nullptr removes it).
void SetFileCallHook(FileCallHook aHook, void* aContext);
// What the hook answers for a call (0 without a hook); the writers ask before each call.
int AskFileCallHook(FileCall aCall, const char* aPath);

}  // namespace plat
