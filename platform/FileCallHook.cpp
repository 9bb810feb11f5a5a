/*
 * Holds one process-wide hook and its context in two atomics, and answers 0 when no hook is set.
 */
#include "platform/FileCallHook.h"

#include <atomic>

namespace plat {
namespace {

std::atomic<FileCallHook> gHook{nullptr};
std::atomic<void*> gContext{nullptr};

}  // namespace

const char* FileCallName(FileCall aCall) {
  switch (aCall) {
    case FileCall::Create: return "create";
    case FileCall::Open: return "open";
    case FileCall::Write: return "write";
    case FileCall::Chmod: return "chmod";
    case FileCall::Chown: return "chown";
    case FileCall::Sync: return "sync";
    case FileCall::Close: return "close";
    case FileCall::Rename: return "rename";
    case FileCall::Unlink: return "unlink";
    case FileCall::SyncFolder: return "sync folder";
  }
  return "?";
}

void SetFileCallHook(FileCallHook aHook, void* aContext) {
  // The hook is cleared before the context changes and set last, so a call that starts in between
  // finds no hook rather than the old hook with the new context.
  gHook.store(nullptr);
  gContext.store(aContext);
  gHook.store(aHook);
}

int AskFileCallHook(FileCall aCall, const char* aPath) {
  const FileCallHook hook = gHook.load();
  return hook ? hook(aCall, aPath, gContext.load()) : 0;
}

}  // namespace plat
