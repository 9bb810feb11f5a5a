// The socket library binding: the reference taken at program start, nested loads, a library that
// cannot be opened, which names are found in the C library, the support library, the start-up
// record and the IPv6 constants.

#include <arpa/inet.h>
#include <gnu/lib-names.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>

#include "lib/orm/KorSockLoader.h"

using namespace kor;

namespace {

const char* const kWindowsOnly[] = {"WSAIoctl", "__WSAFDIsSet", "closesocket", "ioctlsocket",
                                    "WSAGetLastError", "WSAStartup", "WSACleanup"};

bool WindowsOnly(const char* name) {
  for (const char* w : kWindowsOnly)
    if (std::strcmp(w, name) == 0) return true;
  return false;
}

}  // namespace

TEST(KorSockLoader, ProgramStartLoadsTheCLibrary) {
  EXPECT_EQ(KorSockLoadCount(), 1);
  TWSAData d = KorSockStartupData();
  EXPECT_EQ(d.wVersion, 0x0202);
  EXPECT_EQ(d.wHighVersion, 0x0202);
  EXPECT_TRUE(KorSockLibraryHasNameResolution());
  EXPECT_FALSE(KorSockSupportHasNameResolution());
  for (const char* name : KorSockFunctionNames) {
    if (WindowsOnly(name))
      EXPECT_EQ(KorSockFunction(name), nullptr) << name;
    else
      EXPECT_NE(KorSockFunction(name), nullptr) << name;
  }
  EXPECT_EQ(KorSockFunction("sendmsg"), nullptr);  // not a listed name
  // The entries are the C library's functions.
  auto htons_ = reinterpret_cast<uint16_t (*)(uint16_t)>(KorSockFunction("htons"));
  EXPECT_EQ(htons_(0x1234), htons(0x1234));
  auto inet_addr_ = reinterpret_cast<in_addr_t (*)(const char*)>(KorSockFunction("inet_addr"));
  EXPECT_EQ(inet_addr_("127.0.0.1"), inet_addr("127.0.0.1"));
}

TEST(KorSockLoader, CountsOverNestedLoadsAndUnloads) {
  const int32_t base = KorSockLoadCount();
  for (int i = 1; i <= 3; ++i) {
    EXPECT_TRUE(KorSockLoad());
    EXPECT_EQ(KorSockLoadCount(), base + i);
  }
  // While loaded, another name only adds to the count.
  EXPECT_TRUE(KorSockLoad("libquellmark-no-such-library.so"));
  EXPECT_EQ(KorSockLoadCount(), base + 4);
  for (int i = 3; i >= 0; --i) {
    EXPECT_TRUE(KorSockUnload());
    EXPECT_EQ(KorSockLoadCount(), base + i);
    EXPECT_NE(KorSockFunction("socket"), nullptr);
  }
}

TEST(KorSockLoader, AtZeroTheLibraryIsReleasedAndMissingLibrariesFail) {
  // Give back the program's own reference.
  KorSockCleanup();
  EXPECT_EQ(KorSockLoadCount(), 0);
  EXPECT_EQ(KorSockStartupData().wVersion, 0);
  EXPECT_EQ(KorSockFunction("socket"), nullptr);
  EXPECT_TRUE(KorSockUnload());  // never below 0
  EXPECT_EQ(KorSockLoadCount(), 0);

  EXPECT_FALSE(KorSockLoad("libquellmark-no-such-library.so"));
  EXPECT_EQ(KorSockLoadCount(), 0);
  EXPECT_EQ(KorSockFunction("socket"), nullptr);

  // A library without name resolution: the three functions come from the support library.
  ASSERT_TRUE(KorSockLoad(LD_SO));
  EXPECT_EQ(KorSockLoadCount(), 1);
  EXPECT_EQ(KorSockFunction("socket"), nullptr);
  EXPECT_FALSE(KorSockLibraryHasNameResolution());
  EXPECT_TRUE(KorSockSupportHasNameResolution());
  EXPECT_NE(KorSockFunction("getaddrinfo"), nullptr);
  EXPECT_NE(KorSockFunction("getnameinfo"), nullptr);
  KorSockUnload();

  // Started again, as at program start.
  KorSockStartup();
  EXPECT_EQ(KorSockLoadCount(), 1);
  EXPECT_EQ(KorSockStartupData().wVersion, 0x0202);
  EXPECT_TRUE(KorSockLibraryHasNameResolution());
  EXPECT_FALSE(KorSockSupportHasNameResolution());
  EXPECT_NE(KorSockFunction("socket"), nullptr);
}

TEST(KorSockLoader, IPv6Constants) {
  EXPECT_EQ(std::memcmp(KorIn6AddrAny.data(), &in6addr_any, 16), 0);
  EXPECT_EQ(std::memcmp(KorIn6AddrLoopback.data(), &in6addr_loopback, 16), 0);
}
