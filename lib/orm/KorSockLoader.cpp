#include "lib/orm/KorSockLoader.h"

#include <dlfcn.h>
#include <gnu/lib-names.h>

#include <atomic>
#include <cstring>
#include <mutex>

namespace kor {

const std::array<const char*, KorSockFunctionCount> KorSockFunctionNames = {
    "WSAIoctl",      "__WSAFDIsSet",   "closesocket",    "ioctlsocket",      "WSAGetLastError",
    "WSAStartup",    "WSACleanup",     "accept",         "bind",             "connect",
    "getpeername",   "getsockname",    "getsockopt",     "htonl",            "htons",
    "inet_addr",     "inet_ntoa",      "listen",         "ntohl",            "ntohs",
    "recv",          "recvfrom",       "select",         "send",             "sendto",
    "setsockopt",    "shutdown",       "socket",         "gethostbyaddr",    "gethostbyname",
    "getprotobyname", "getprotobynumber", "getservbyname", "getservbyport",  "gethostname",
    "getaddrinfo",   "freeaddrinfo",   "getnameinfo"};

const std::array<uint8_t, 16> KorIn6AddrAny{};
const std::array<uint8_t, 16> KorIn6AddrLoopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

namespace {

constexpr int kFirstNameResolution = KorSockFunctionCount - 3;  // getaddrinfo, freeaddrinfo, getnameinfo

// Process-wide state; every member is constant-initialised, so the lock exists before any
// static constructor of the program runs.
struct TSockState {
  std::mutex Lock;
  int32_t Count = 0;
  void* Library = nullptr;
  void* Support = nullptr;
  std::atomic<bool> LibraryHasNames{false};
  std::atomic<bool> SupportHasNames{false};
  std::atomic<void*> Entries[KorSockFunctionCount] = {};
  TWSAData Data{};
};
TSockState gSock;

// Under the lock.
void Release() {
  for (auto& e : gSock.Entries) e.store(nullptr, std::memory_order_relaxed);
  if (gSock.Support) dlclose(gSock.Support);
  if (gSock.Library) dlclose(gSock.Library);
  gSock.Support = gSock.Library = nullptr;
}

// Takes the names from First on from Handle; true when every one was found.
bool LookUp(void* Handle, int First) {
  bool all = true;
  for (int i = First; i < KorSockFunctionCount; ++i) {
    void* f = dlsym(Handle, KorSockFunctionNames[size_t(i)]);
    gSock.Entries[i].store(f, std::memory_order_release);
    all = all && f;
  }
  return all;
}

}  // namespace

bool KorSockLoad(const std::string& LibName) {
  std::lock_guard lock(gSock.Lock);
  if (gSock.Count == 0) {
    gSock.LibraryHasNames = false;
    gSock.SupportHasNames = false;
    gSock.Library = dlopen(LibName.empty() ? LIBC_SO : LibName.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!gSock.Library) return false;
    LookUp(gSock.Library, 0);
    bool names = true;
    for (int i = kFirstNameResolution; i < KorSockFunctionCount; ++i)
      names = names && gSock.Entries[i].load(std::memory_order_relaxed);
    gSock.LibraryHasNames = names;
    if (!names) {
      gSock.Support = dlopen(LIBC_SO, RTLD_NOW | RTLD_LOCAL);
      if (gSock.Support) gSock.SupportHasNames = LookUp(gSock.Support, kFirstNameResolution);
    }
  }
  ++gSock.Count;
  return true;
}

bool KorSockUnload() {
  std::lock_guard lock(gSock.Lock);
  if (--gSock.Count <= 0) {
    gSock.Count = 0;
    Release();
  }
  return true;
}

int32_t KorSockLoadCount() {
  std::lock_guard lock(gSock.Lock);
  return gSock.Count;
}

void* KorSockFunction(std::string_view Name) {
  for (int i = 0; i < KorSockFunctionCount; ++i)
    if (Name == KorSockFunctionNames[size_t(i)]) return gSock.Entries[i].load(std::memory_order_acquire);
  return nullptr;
}

bool KorSockLibraryHasNameResolution() { return gSock.LibraryHasNames; }
bool KorSockSupportHasNameResolution() { return gSock.SupportHasNames; }

void KorSockStartup() {
  const bool loaded = KorSockLoad();
  std::lock_guard lock(gSock.Lock);
  gSock.Data = TWSAData{};
  // The C library needs no start-up call: once it is bound the layer is ready at version 2.2.
  if (loaded) gSock.Data.wVersion = gSock.Data.wHighVersion = 0x0202;
}

void KorSockCleanup() {
  bool started;
  {
    std::lock_guard lock(gSock.Lock);
    started = gSock.Data.wVersion != 0;
    gSock.Data = TWSAData{};
  }
  // Only a start-up that loaded holds a reference; giving back one it never took would release
  // the library under another user.
  if (started) KorSockUnload();
}

TWSAData KorSockStartupData() {
  std::lock_guard lock(gSock.Lock);
  return gSock.Data;
}

namespace {

// Program start and end. Statics of one file are destroyed in reverse order: the socket layer
// stops first, then the loader forces the count down and releases both libraries.
struct TLoaderUnit {
  ~TLoaderUnit() {
    std::lock_guard lock(gSock.Lock);
    gSock.Count = 0;
    Release();
  }
} gLoaderUnit;

struct TSocketUnit {
  TSocketUnit() { KorSockStartup(); }
  ~TSocketUnit() { KorSockCleanup(); }
} gSocketUnit;

}  // namespace

// Named on the link line of every program that uses the framework (lib/orm/CMakeLists.txt), so
// that this unit, which nothing calls, still starts and ends with the program.
extern "C" const int KorSockLoaderUnit = 1;

}  // namespace kor
