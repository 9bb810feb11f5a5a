#pragma once
// The socket library binding: loads the system's socket library at run time, looks its functions
// up by name and counts its users; the socket layer is started when the program starts (this
// unit's static initialisation) and stopped when it ends. On Linux the socket functions live in the
// C library: the POSIX names are found there, the Windows-only ones (WSAStartup, closesocket ...)
// stay empty, and name resolution is found, so no support library is opened.
//
// Load and Unload may run on any thread: one process-wide lock serialises them and the start-up
// record. Entries and the two name-resolution flags are atomics, read without the lock.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace kor {

inline constexpr int KorSockFunctionCount = 38;
// The names looked up, in lookup order.
extern const std::array<const char*, KorSockFunctionCount> KorSockFunctionNames;

// The start-up record of the socket layer, in its Windows layout (398 bytes of fields).
struct TWSAData {
  uint16_t wVersion;
  uint16_t wHighVersion;
  char szDescription[257];
  char szSystemStatus[129];
  uint16_t iMaxSockets;
  uint16_t iMaxUdpDg;
  uint32_t lpVendorInfo;
};

// The IPv6 unspecified address (16 zero bytes) and loopback address (15 zero bytes and 1).
extern const std::array<uint8_t, 16> KorIn6AddrAny;
extern const std::array<uint8_t, 16> KorIn6AddrLoopback;

// The first Load opens the library (empty name: the C library) and looks every name up; when the
// library lacks getaddrinfo, freeaddrinfo or getnameinfo, those three are taken from the support
// library (the C library) when it has them. False, with the count unchanged, when the library
// cannot be opened. Every successful call adds one to the count.
bool KorSockLoad(const std::string& LibName = {});
// Takes one from the count (never below 0); at 0 both libraries are released and every entry
// emptied. Always true.
bool KorSockUnload();
int32_t KorSockLoadCount();
// The function found for Name (one of KorSockFunctionNames); null when missing, not loaded or not
// a listed name.
void* KorSockFunction(std::string_view Name);
// The socket library itself offers the three name-resolution functions.
bool KorSockLibraryHasNameResolution();
// The support library offers them (looked at only when the socket library does not).
bool KorSockSupportHasNameResolution();

// Starting and stopping the socket layer, as the program's start and end do: Load with the default
// name and set the record's versions to 2.2 (0x0202), or zero-fill it when loading fails; stopping
// clears the record and gives back the reference that a successful start-up took.
void KorSockStartup();
void KorSockCleanup();
TWSAData KorSockStartupData();

}  // namespace kor
