#include <gtest/gtest.h>

#include "platform/Registry.h"
#include "testsupport/TestSupport.h"

using namespace plat;

TEST(Registry, KeysAndValuesLiveInTheKeyFile) {
  qmtest::ScopedHome home;
  {
    TRegistry reg(RootKey::HKEY_LOCAL_MACHINE);
    EXPECT_FALSE(reg.OpenKey("\\Software\\Tarnholm Data Systems\\Quellmark\\1.0", false));
    ASSERT_TRUE(reg.OpenKey("\\Software\\Tarnholm Data Systems\\Quellmark\\1.0", true));
    reg.WriteInteger("BMS port", 3);
    reg.WriteString("Name", "Room A");
  }
  TRegistry reg(RootKey::HKEY_LOCAL_MACHINE);
  // Key names are matched without regard to case, as the original registry does.
  ASSERT_TRUE(reg.OpenKeyReadOnly("\\software\\Tarnholm Data Systems\\Quellmark\\1.0"));
  EXPECT_EQ(reg.ReadInteger("BMS port"), 3);
  EXPECT_EQ(reg.ReadString("name"), "Room A");
  EXPECT_EQ(reg.ReadString("missing"), "");
  EXPECT_THROW(reg.ReadInteger("missing"), ERegistryException);
  EXPECT_THROW(reg.WriteString("x", "y"), ERegistryException);  // opened read-only
  reg.CloseKey();
  EXPECT_TRUE(reg.KeyExists("\\Software\\Tarnholm Data Systems\\Quellmark"));
  EXPECT_FALSE(reg.KeyExists("\\Software\\Other"));
  EXPECT_TRUE(qmtest::ReadFile(home / "registry.ini")
                  .find("[HKEY_LOCAL_MACHINE\\Software\\Tarnholm Data Systems\\Quellmark\\1.0]") !=
              std::string::npos);
}

TEST(Registry, DeleteValueAndKey) {
  qmtest::ScopedHome home;
  TRegistry reg(RootKey::HKEY_CURRENT_USER);
  ASSERT_TRUE(reg.OpenKey("\\A\\B", true));
  reg.WriteBool("Flag", true);
  EXPECT_TRUE(reg.ReadBool("Flag"));
  EXPECT_TRUE(reg.DeleteValue("flag"));
  EXPECT_FALSE(reg.ValueExists("Flag"));
  reg.CloseKey();
  EXPECT_TRUE(reg.DeleteKey("\\A"));
  EXPECT_FALSE(reg.KeyExists("\\A\\B"));
}
