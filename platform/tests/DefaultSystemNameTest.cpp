// The system is named after the computer, as an independent reader of the host name sees it.

#include <gtest/gtest.h>

#include "core/model/uQMSystem.h"
#include "platform/DefaultSystemName.h"
#include "testsupport/TestSupport.h"

namespace {

std::string PeerHostName() {
  const auto r = qmtest::Run("/usr/bin/python3 -c 'import socket; print(socket.gethostname(), end=\"\")'");
  EXPECT_EQ(r.exitCode, 0) << "/usr/bin/python3 is needed to read the host name";
  return r.output;
}

TEST(GetDefaultSystemName, IsTheHostNameThePeerReads) {
  const std::string host = PeerHostName();
  ASSERT_FALSE(host.empty());
  EXPECT_EQ(plat::GetDefaultSystemName("Quellmark"), host);
}

TEST(GetDefaultSystemName, NamesTheSystemOnceInstalled) {
  SetDefaultSystemNameFunc(nullptr);
  EXPECT_EQ(TQMSystem().Name(), "Quellmark");
  SetDefaultSystemNameFunc(&plat::GetDefaultSystemName);
  EXPECT_EQ(TQMSystem().Name(), PeerHostName());
  SetDefaultSystemNameFunc(nullptr);
}

}  // namespace
